// Checks every codec the build registers, and the test codecs with them:
// unique names per kind, consistent lookups, and private option defaults in
// range.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libmxcodec/codec.h"
#include "libmxutil/opt.h"
#include "test_support.h"

namespace {

TEST(CodecConformance, EveryRegisteredCodec)
{
    kvtest::register_test_codecs();
    mxcodec_register_all();
    // Kept apart by kind, since a decoder and an encoder may share a name. The second member of
    // the insert result is false when the name is already in the set.
    std::set<std::string> decoders, encoders;
    for (MxCodec *c = mx_codec_next(nullptr); c; c = mx_codec_next(c)) {
        SCOPED_TRACE(c->name ? c->name : "(null)");
        // Has to stop the test, because a std::string is built from the name below and must not
        // get null.
        ASSERT_NE(c->name, nullptr);
        EXPECT_NE(c->long_name, nullptr);
        EXPECT_TRUE(mxcodec_is_decoder(c) || mxcodec_is_encoder(c)) << "a record that neither decodes nor encodes";
        if (mxcodec_is_decoder(c)) {
            EXPECT_TRUE(decoders.insert(c->name).second) << "decoder name used twice";
            // Several codecs may share an identifier, so any decoder will do here, while the
            // lookup by name must return this very record.
            EXPECT_NE(mxcodec_find_decoder(c->id), nullptr);
            EXPECT_EQ(mxcodec_find_decoder_by_name(c->name), c);
        }
        if (mxcodec_is_encoder(c)) {
            EXPECT_TRUE(encoders.insert(c->name).second) << "encoder name used twice";
            EXPECT_NE(mxcodec_find_encoder(c->id), nullptr);
            EXPECT_EQ(mxcodec_find_encoder_by_name(c->name), c);
        }
        if (c->priv_class) {
            // Private data with options starts with a pointer to its class, so it cannot be
            // smaller than that pointer.
            EXPECT_GE(c->priv_data_size, static_cast<int>(sizeof(const MxClass *)));
            for (const MxOption *o = c->priv_class->options; o && o->name; o++) {
                // These types have no numeric default to compare with min and max.
                if (o->type == MX_OPT_TYPE_CONST || o->type == MX_OPT_TYPE_STRING || o->type == MX_OPT_TYPE_BINARY)
                    continue;
                EXPECT_GE(o->default_val.dbl, o->min) << o->name;
                EXPECT_LE(o->default_val.dbl, o->max) << o->name;
            }
        }
    }
}

} // namespace
