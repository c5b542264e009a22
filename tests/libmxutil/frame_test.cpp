/*
 * Checks the frame record, its defaults, accessors and option table, and then its conversion to
 * and from buffer references. The conversion tests build a frame over vectors, wrap it in a
 * reference, copy the properties into a second frame and compare pointers, which shows that planes
 * are shared, not copied. Ownership is the thread through these tests: the vectors keep the
 * samples, the reference is released with mxfilter_unref_buffer, and a frame may receive a plane
 * list of its own that the test has to free. The last tests cover refused input and an assertion
 * that ends the process.
 */
#include "libmxutil/frame.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libmxutil/buffer.h"
#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mediatype.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"

namespace {

// The members mxcodec_get_frame_defaults sets to something other than zero
// are compared one by one; zeroing them must leave an all-zero record.
void expect_defaults(const MxFrame &frame)
{
    EXPECT_EQ(frame.format, -1);
    EXPECT_EQ(frame.key_frame, 1);
    EXPECT_EQ(frame.pkt_pos, -1);
    EXPECT_EQ(frame.sample_aspect_ratio.num, 0);
    EXPECT_EQ(frame.sample_aspect_ratio.den, 1);
    EXPECT_EQ(frame.pts, MX_NOPTS_VALUE);
    EXPECT_EQ(frame.pkt_pts, MX_NOPTS_VALUE);
    EXPECT_EQ(frame.pkt_dts, MX_NOPTS_VALUE);
    EXPECT_EQ(frame.best_effort_timestamp, MX_NOPTS_VALUE);
    // Works on a copy because the frame is const; the members with non-zero defaults are cleared
    // in it before the comparison.
    MxFrame rest = frame;
    rest.format = rest.key_frame = 0;
    rest.pkt_pos = rest.pts = rest.pkt_pts = rest.pkt_dts = rest.best_effort_timestamp = 0;
    rest.sample_aspect_ratio.den = 0;
    // Comparing the full sizeof(MxFrame) also covers members not named here. A new member with a
    // non-zero default fails this check until it is added to the lists above.
    const std::vector<unsigned char> zero(sizeof(MxFrame), 0);
    EXPECT_EQ(0, std::memcmp(&rest, zero.data(), sizeof(MxFrame)));
}

TEST(FrameTest, NewFrameHasTheDefaults)
{
    MxFrame *frame = mxcodec_alloc_frame();
    ASSERT_NE(frame, nullptr);
    expect_defaults(*frame);
    mx_free(frame);
}

TEST(FrameTest, GetDefaultsResetsAUsedFrame)
{
    MxFrame frame;
    // The non-zero fill exposes a member that the reset leaves alone; in zeroed memory it would go
    // unnoticed.
    std::memset(&frame, 0x5A, sizeof(frame));
    mxcodec_get_frame_defaults(&frame);
    expect_defaults(frame);
    // Null must be accepted and do nothing.
    mxcodec_get_frame_defaults(nullptr);
}

TEST(FrameTest, PictureTypeLetters)
{
    // Indexed by t + 1, so the first and last letters stand for the out-of-range types -1 and 8: t
    // = 1 reads index 2, 'I', and t = 8 reads index 9, '?'.
    const std::string letters = "??IPBSipb?";
    for (int t = -1; t <= 8; t++)
        EXPECT_EQ(mx_get_picture_type_char(t), letters[static_cast<size_t>(t + 1)]) << t;
}

TEST(FrameTest, MediaTypeNames)
{
    EXPECT_STREQ(mx_get_media_type_string(MXMEDIA_TYPE_VIDEO), "video");
    EXPECT_STREQ(mx_get_media_type_string(MXMEDIA_TYPE_AUDIO), "audio");
    EXPECT_STREQ(mx_get_media_type_string(MXMEDIA_TYPE_DATA), "data");
    EXPECT_STREQ(mx_get_media_type_string(MXMEDIA_TYPE_SUBTITLE), "subtitle");
    EXPECT_STREQ(mx_get_media_type_string(MXMEDIA_TYPE_ATTACHMENT), "attachment");
    // Values outside the named types give null, not a placeholder text, so callers must check
    // before printing.
    EXPECT_EQ(mx_get_media_type_string(MXMEDIA_TYPE_UNKNOWN), nullptr);
    EXPECT_EQ(mx_get_media_type_string(MXMEDIA_TYPE_NB), nullptr);
}

TEST(FrameTest, AccessorsReachTheirMembers)
{
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    // Different values per member reveal a setter that writes to the wrong place. The members are
    // read directly before the getters are tried, so a setter and getter that share the same
    // mistake cannot hide it.
    mx_frame_set_best_effort_timestamp(&frame, 11);
    mx_frame_set_pkt_duration(&frame, 22);
    mx_frame_set_pkt_pos(&frame, 33);
    mx_frame_set_channel_layout(&frame, MX_CH_LAYOUT_5POINT1);
    mx_frame_set_sample_rate(&frame, 44100);
    EXPECT_EQ(frame.best_effort_timestamp, 11);
    EXPECT_EQ(frame.pkt_duration, 22);
    EXPECT_EQ(frame.pkt_pos, 33);
    EXPECT_EQ(frame.channel_layout, MX_CH_LAYOUT_5POINT1);
    EXPECT_EQ(frame.sample_rate, 44100);
    EXPECT_EQ(mx_frame_get_best_effort_timestamp(&frame), 11);
    EXPECT_EQ(mx_frame_get_pkt_duration(&frame), 22);
    EXPECT_EQ(mx_frame_get_pkt_pos(&frame), 33);
    EXPECT_EQ(mx_frame_get_channel_layout(&frame), MX_CH_LAYOUT_5POINT1);
    EXPECT_EQ(mx_frame_get_sample_rate(&frame), 44100);
}

TEST(FrameTest, ClassShowsItsEightOptionsAtTheirMembers)
{
    const MxClass *cls = mxcodec_get_frame_class();
    ASSERT_NE(cls, nullptr);
    EXPECT_STREQ(cls->class_name, "MxFrame");
    EXPECT_EQ(cls->version, MX_CLASS_VERSION);
    struct Expected {
        const char *name;
        size_t offset;
        MxOptionType type;
    };
    // Listed in the order of the class's option table, since the loop below walks both side by
    // side.
    const Expected expected[] = {
        {"best_effort_timestamp", offsetof(MxFrame, best_effort_timestamp), MX_OPT_TYPE_INT64},
        {"pkt_pos", offsetof(MxFrame, pkt_pos), MX_OPT_TYPE_INT64},
        {"sample_aspect_ratio", offsetof(MxFrame, sample_aspect_ratio), MX_OPT_TYPE_RATIONAL},
        {"width", offsetof(MxFrame, width), MX_OPT_TYPE_INT},
        {"height", offsetof(MxFrame, height), MX_OPT_TYPE_INT},
        {"format", offsetof(MxFrame, format), MX_OPT_TYPE_INT},
        {"channel_layout", offsetof(MxFrame, channel_layout), MX_OPT_TYPE_INT64},
        {"sample_rate", offsetof(MxFrame, sample_rate), MX_OPT_TYPE_INT},
    };
    const MxOption *o = cls->options;
    ASSERT_NE(o, nullptr);
    for (const Expected &e : expected) {
        // Stops at an early terminator, which would otherwise let o run past the end of the table.
        ASSERT_NE(o->name, nullptr);
        EXPECT_STREQ(o->name, e.name);
        EXPECT_EQ(static_cast<size_t>(o->offset), e.offset) << e.name;
        EXPECT_EQ(o->type, e.type) << e.name;
        // Reads the default as dbl whatever the option type, so the table has to fill that member
        // with a value inside its own bounds.
        EXPECT_GE(o->default_val.dbl, o->min) << e.name;
        EXPECT_LE(o->default_val.dbl, o->max) << e.name;
        o++;
    }
    // The entry after the eighth must be the null-named terminator, so an option added to the
    // class needs a row here as well.
    EXPECT_EQ(o->name, nullptr);

    // The option system finds each value inside a frame through the class.
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    for (const Expected &e : expected) {
        EXPECT_EQ(mx_opt_ptr(cls, &frame, e.name), reinterpret_cast<char *>(&frame) + e.offset) << e.name;
    }
    // pts is a member of the frame but not an option, so looking it up by name finds nothing.
    EXPECT_EQ(mx_opt_ptr(cls, &frame, "pts"), nullptr);
}

// A 4x4 picture in caller memory; the reference leaves the plane to the caller.
MxBufferRef *wrap_gray_picture(std::vector<uint8_t> &plane)
{
    uint8_t *data[4] = {plane.data()};
    int linesize[4] = {4};
    MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, 0, 4, 4, MX_PIX_FMT_GRAY8);
    // Cleared so that releasing the buffer does not try to free memory that belongs to the vector.
    if (ref)
        ref->buf->data[0] = nullptr;
    return ref;
}

// Frame to reference and back, video: the planes are shared and the
// properties travel both ways.
TEST(FrameConversionTest, VideoRoundTripSharesPlanes)
{
    // Each plane is its line size times its number of lines: 64 * 8 for luma, and half of both, 32
    // * 4, for the two chroma planes.
    std::vector<uint8_t> y(64 * 8), u(32 * 4), v(32 * 4);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.data[0] = y.data();
    frame.data[1] = u.data();
    frame.data[2] = v.data();
    frame.linesize[0] = 64;
    frame.linesize[1] = frame.linesize[2] = 32;
    // Differs from the line size of 64, so mixing up width and stride would show.
    frame.width = 50;
    frame.height = 8;
    frame.format = MX_PIX_FMT_YUV420P;
    frame.pts = 900;
    frame.pkt_pos = 4096;
    frame.sample_aspect_ratio = mx_make_q(16, 15);
    frame.interlaced_frame = 1;
    frame.top_field_first = 1;
    // The default is 1, so a 0 in the reference and in the second frame proves that the flag was
    // copied.
    frame.key_frame = 0;
    frame.pict_type = MX_PICTURE_TYPE_B;

    MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_frame(&frame, MX_PERM_WRITE);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->data[0], y.data());
    EXPECT_EQ(ref->data[2], v.data());
    // Only write permission was requested; read permission is added by the conversion.
    EXPECT_EQ(ref->perms, MX_PERM_READ | MX_PERM_WRITE);
    EXPECT_EQ(ref->pts, 900);
    EXPECT_EQ(ref->pos, 4096);
    EXPECT_EQ(ref->format, MX_PIX_FMT_YUV420P);
    EXPECT_EQ(ref->video->w, 50);
    EXPECT_EQ(ref->video->h, 8);
    EXPECT_EQ(ref->video->sample_aspect_ratio.num, 16);
    EXPECT_EQ(ref->video->interlaced, 1);
    EXPECT_EQ(ref->video->top_field_first, 1);
    EXPECT_EQ(ref->video->key_frame, 0);
    EXPECT_EQ(ref->video->pict_type, MX_PICTURE_TYPE_B);

    MxFrame back;
    mxcodec_get_frame_defaults(&back);
    ASSERT_EQ(mxfilter_copy_buf_props(&back, ref), 0);
    // Includes the unused fourth entry, which must be null with line size 0 on both sides.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(back.data[i], frame.data[i]);
        EXPECT_EQ(back.linesize[i], frame.linesize[i]);
    }
    EXPECT_EQ(back.width, 50);
    EXPECT_EQ(back.height, 8);
    EXPECT_EQ(back.pts, 900);
    EXPECT_EQ(back.pkt_pos, 4096);
    EXPECT_EQ(back.format, MX_PIX_FMT_YUV420P);
    EXPECT_EQ(back.sample_aspect_ratio.den, 15);
    EXPECT_EQ(back.interlaced_frame, 1);
    EXPECT_EQ(back.top_field_first, 1);
    EXPECT_EQ(back.key_frame, 0);
    EXPECT_EQ(back.pict_type, MX_PICTURE_TYPE_B);
    // The frame keeps its planes: they live in the vectors above, and freeing
    // them here would be caught by the sanitizer.
    mxfilter_unref_buffer(ref);
}

TEST(FrameConversionTest, AudioWithSixPlanesGetsItsOwnFramePlaneList)
{
    // 16 float samples of 4 bytes make 64 bytes per channel, which is the line size set below.
    std::vector<std::vector<uint8_t>> channels(6, std::vector<uint8_t>(4 * 16));
    std::vector<uint8_t *> planes;
    for (auto &c : channels)
        planes.push_back(c.data());
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    // A frame's data holds four pointers, so channels five and six can be reached only through
    // extended_data.
    for (int i = 0; i < 4; i++)
        frame.data[i] = planes[static_cast<size_t>(i)];
    frame.extended_data = planes.data();
    frame.linesize[0] = 64;
    frame.nb_samples = 16;
    frame.format = MX_SAMPLE_FMT_FLTP;
    frame.channel_layout = MX_CH_LAYOUT_5POINT1;
    frame.sample_rate = 48000;
    frame.pts = 5;

    MxBufferRef *ref = mxfilter_get_audio_buffer_ref_from_frame(&frame, 0);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->type, MXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(ref->audio->nb_samples, 16);
    EXPECT_EQ(ref->audio->sample_rate, 48000);
    EXPECT_EQ(ref->audio->channel_layout, MX_CH_LAYOUT_5POINT1);
    EXPECT_EQ(ref->linesize[0], 64);
    EXPECT_EQ(ref->extended_data, ref->data); // six planes fit into data
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ref->data[i], planes[static_cast<size_t>(i)]);

    MxFrame back;
    mxcodec_get_frame_defaults(&back);
    ASSERT_EQ(mxfilter_copy_buf_props(&back, ref), 0);
    // Six planes do not fit into the four entries of the frame's data, so the copy allocates a
    // separate list.
    ASSERT_NE(back.extended_data, back.data);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(back.extended_data[i], planes[static_cast<size_t>(i)]);
    EXPECT_EQ(back.nb_samples, 16);
    EXPECT_EQ(back.sample_rate, 48000);
    EXPECT_EQ(back.channel_layout, MX_CH_LAYOUT_5POINT1);
    EXPECT_EQ(back.format, MX_SAMPLE_FMT_FLTP);
    EXPECT_EQ(back.pts, 5);
    // Frees only the list of pointers; the samples still belong to the channel vectors.
    mx_free(back.extended_data);
    // Unlike a reference built from arrays, this one needs no clearing of data[0] first: made from
    // a frame, it leaves the samples to their owner.
    mxfilter_unref_buffer(ref);
}

TEST(FrameConversionTest, FewPlanesPointTheFrameAtItsOwnData)
{
    std::vector<uint8_t> samples(2 * 2 * 32);
    uint8_t *planes[1] = {samples.data()};
    MxBufferRef *ref = mxfilter_get_audio_buffer_ref_from_arrays(planes, 128, 0, 32, MX_SAMPLE_FMT_S16,
                                                                 MX_CH_LAYOUT_5POINT1);
    ASSERT_NE(ref, nullptr);
    ref->buf->data[0] = nullptr; // the vector keeps the samples
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    ASSERT_EQ(mxfilter_copy_buf_props(&frame, ref), 0);
    // S16 is interleaved, so even six channels form a single plane. That fits into data, nothing
    // is allocated, and there is no list to free.
    EXPECT_EQ(frame.extended_data, frame.data);
    EXPECT_EQ(frame.data[0], samples.data());
    mxfilter_unref_buffer(ref);
}

TEST(FrameConversionTest, RejectsWhatCannotBeConverted)
{
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    frame.format = MX_SAMPLE_FMT_S16P;
    frame.channel_layout = MX_CH_LAYOUT_5POINT1;
    frame.nb_samples = 4;
    // Six planar channels, but only the four of data: nothing to read the
    // other two from.
    frame.extended_data = frame.data;
    EXPECT_EQ(mxfilter_get_audio_buffer_ref_from_frame(&frame, 0), nullptr);
    EXPECT_EQ(mxfilter_get_audio_buffer_ref_from_frame(nullptr, 0), nullptr);
    EXPECT_EQ(mxfilter_get_video_buffer_ref_from_frame(nullptr, 0), nullptr);

    std::vector<uint8_t> plane(16);
    MxBufferRef *ref = wrap_gray_picture(plane);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(mxfilter_copy_buf_props(nullptr, ref), MXERROR(EINVAL));
    EXPECT_EQ(mxfilter_copy_buf_props(&frame, nullptr), MXERROR(EINVAL));
    // A type that is neither audio nor video is refused. The frame's pts of 3 differs from the
    // reference's MX_NOPTS_VALUE, so a timestamp written before the type check would be seen.
    ref->type = MXMEDIA_TYPE_DATA;
    frame.pts = 3;
    EXPECT_EQ(mxfilter_copy_frame_props(ref, &frame), MXERROR(EINVAL));
    EXPECT_EQ(ref->pts, MX_NOPTS_VALUE); // untouched after the failure
    // With the type restored the same call succeeds, so the type alone caused the refusal.
    ref->type = MXMEDIA_TYPE_VIDEO;
    EXPECT_EQ(mxfilter_copy_frame_props(ref, &frame), 0);
    EXPECT_EQ(ref->pts, 3);
    mxfilter_unref_buffer(ref);
}

using FrameConversionDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST_F(FrameConversionDeathTest, ReferenceWithoutItsPropertiesAborts)
{
    // This style starts the test program afresh for the child process instead of continuing in a
    // plain fork, which is more reliable if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<uint8_t> plane(16);
    MxBufferRef *ref = wrap_gray_picture(plane);
    ASSERT_NE(ref, nullptr);
    MxFrame frame;
    mxcodec_get_frame_defaults(&frame);
    // The statement runs in the child process only. There the video properties are freed and
    // nulled before the copy meets the assertion; the parent's reference stays complete and can be
    // released normally afterwards.
    EXPECT_DEATH(
        {
            mx_freep(&ref->video);
            mxfilter_copy_buf_props(&frame, ref);
        },
        "Assertion src->video failed at");
    mxfilter_unref_buffer(ref);
}

} // namespace
