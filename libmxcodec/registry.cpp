/* The process-wide list of codecs and the lookups over it. The list is
 * appended at start-up and only read afterwards, so lookups take no lock. */
#include <cstring>

#include "libmxcodec/codec.h"

namespace {

MxCodec *g_first_codec = nullptr;
MxCodec **g_last_codec = &g_first_codec;

bool is_experimental(const MxCodec *c)
{
    return (c->capabilities & MX_CODEC_CAP_EXPERIMENTAL) != 0;
}

// The first non-experimental match; an experimental match is returned only
// when no other codec of the same kind follows it.
template <typename Pred> MxCodec *find_codec(MxCodecID id, Pred is_kind)
{
    MxCodec *experimental = nullptr;
    for (MxCodec *p = g_first_codec; p; p = p->next) {
        if (!is_kind(p) || p->id != id)
            continue;
        if (experimental || !is_experimental(p))
            return p;
        experimental = p;
    }
    return experimental;
}

template <typename Pred> MxCodec *find_codec_by_name(const char *name, Pred is_kind)
{
    if (!name)
        return nullptr;
    for (MxCodec *p = g_first_codec; p; p = p->next)
        if (is_kind(p) && std::strcmp(name, p->name) == 0)
            return p;
    return nullptr;
}

} // namespace

extern "C" void mxcodec_register(MxCodec *codec)
{
    if (!codec)
        return;
    // A record registered twice would link to itself and make every walk of
    // the list endless; the second registration is ignored.
    for (const MxCodec *p = g_first_codec; p; p = p->next)
        if (p == codec)
            return;
    codec->next = nullptr;
    *g_last_codec = codec;
    g_last_codec = &codec->next;
    if (codec->init_static_data)
        codec->init_static_data(codec);
}

extern "C" MxCodec *mx_codec_next(const MxCodec *c)
{
    return c ? c->next : g_first_codec;
}

extern "C" int mxcodec_is_encoder(const MxCodec *codec)
{
    return codec && (codec->encode || codec->encode2);
}

extern "C" int mxcodec_is_decoder(const MxCodec *codec)
{
    return codec && codec->decode;
}

extern "C" MxCodec *mxcodec_find_decoder(enum MxCodecID id)
{
    return find_codec(id, mxcodec_is_decoder);
}

extern "C" MxCodec *mxcodec_find_encoder(enum MxCodecID id)
{
    return find_codec(id, mxcodec_is_encoder);
}

extern "C" MxCodec *mxcodec_find_decoder_by_name(const char *name)
{
    return find_codec_by_name(name, mxcodec_is_decoder);
}

extern "C" MxCodec *mxcodec_find_encoder_by_name(const char *name)
{
    return find_codec_by_name(name, mxcodec_is_encoder);
}
