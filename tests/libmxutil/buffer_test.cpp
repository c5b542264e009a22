/*
 * Tests counted references to picture and sound buffers, and the pool that recycles pictures.
 * Wrapping plane arrays gives a buffer with one reference; further references share its planes but
 * own their properties and permissions. When the last reference goes, a buffer with a free
 * callback is released through it, while a pooled picture is parked for reuse. TestLink stands for
 * the pool's owner in the pool tests, and counted_picture swaps in a counting callback so that
 * tests can see when a release happens. The counter and the saved callback are globals that
 * counted_picture sets anew, so counts run from the latest such picture.
 */
#include "libmxutil/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libmxutil/channel_layout.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Lets the last pool test ask the leak checker directly; without the address sanitizer that step
// is left out.
#define KV_TEST_HAVE_LSAN 1
#endif

namespace {

// The smallest owner of a pool that a filter link would be: its negotiated
// format and the pool it hands to the default allocator.
struct TestLink {
    // Read at each request, so a test can change it between two calls to ask the same pool for
    // another kind of picture.
    int format = MX_PIX_FMT_YUV420P;
    // Null until the first request, which creates the pool through the pointer's address.
    MxBufferPool *pool = nullptr;

    MxBufferRef *get_video_buffer(int perms, int w, int h)
    {
        return kv_pool_get_video_buffer(&pool, perms, w, h, format);
    }
    // Gives up the link's own hold on the pool. The pool itself can live on while pictures are in
    // use, so the pointer is cleared here to keep TearDown from releasing it a second time.
    void free_link()
    {
        kv_free_pool(pool);
        pool = nullptr;
    }
};

// Counts the releases of wrapped buffers and then does the default release.
int g_releases = 0;
// The callback found in the buffer before it was replaced. counting_free has to pass the buffer on
// to it, or the planes would leak.
void (*g_default_free)(MxFilterBuffer *) = nullptr;
void counting_free(MxFilterBuffer *buf)
{
    g_releases++;
    g_default_free(buf);
}

// Makes a one-plane grey picture of w * h bytes with no padding, so the line size equals the
// width. The buffer takes over the mx_malloc block and frees it on the last release. The callback
// is swapped after creation, when the default one is already in place to be saved.
MxBufferRef *counted_picture(int w, int h)
{
    uint8_t *data[4] = {};
    int linesize[4] = {w, 0, 0, 0};
    data[0] = static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(w * h)));
    MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, MX_PERM_WRITE, w, h, MX_PIX_FMT_GRAY8);
    EXPECT_NE(ref, nullptr);
    g_default_free = ref->buf->free;
    ref->buf->free = counting_free;
    g_releases = 0;
    return ref;
}

// The planes share one block: 1024 bytes of luma, then two chroma planes of 256 bytes each at
// offsets 1024 and 1280. The width of 60 is less than the line size of 64, so the two values
// cannot be mixed up unnoticed. Releasing the buffer frees the block through its first plane.
TEST(BufferRefTest, VideoFromArraysFillsBufferAndReference)
{
    uint8_t *data[4] = {};
    data[0] = static_cast<uint8_t *>(mx_malloc(64 * 16 + 2 * 32 * 8));
    data[1] = data[0] + 64 * 16;
    data[2] = data[1] + 32 * 8;
    int linesize[4] = {64, 32, 32, 0};
    MxBufferRef *ref = mxfilter_get_video_buffer_ref_from_arrays(data, linesize, MX_PERM_WRITE, 60, 16,
                                                                 MX_PIX_FMT_YUV420P);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->buf->refcount, 1u);
    EXPECT_EQ(ref->buf->w, 60);
    EXPECT_EQ(ref->buf->h, 16);
    EXPECT_EQ(ref->buf->format, MX_PIX_FMT_YUV420P);
    // With few planes, extended_data is just a second way to reach the object's own data array.
    // Buffer and reference each point to their own array, not to one another's.
    EXPECT_EQ(ref->buf->extended_data, ref->buf->data);
    EXPECT_EQ(ref->extended_data, ref->data);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(ref->buf->data[i], data[i]);
        EXPECT_EQ(ref->data[i], data[i]);
        EXPECT_EQ(ref->linesize[i], linesize[i]);
    }
    for (int i = 4; i < MX_BUFFER_NUM_DATA_POINTERS; i++)
        EXPECT_EQ(ref->data[i], nullptr);
    // Only writing was asked for; read permission is added by the call.
    EXPECT_EQ(ref->perms, MX_PERM_READ | MX_PERM_WRITE);
    EXPECT_EQ(ref->type, MXMEDIA_TYPE_VIDEO);
    EXPECT_EQ(ref->pts, INT64_MIN);
    EXPECT_EQ(ref->pos, 0);
    ASSERT_NE(ref->video, nullptr);
    EXPECT_EQ(ref->video->w, 60);
    EXPECT_EQ(ref->video->h, 16);
    EXPECT_EQ(ref->audio, nullptr);
    mxfilter_unref_bufferp(&ref); // frees the planes with the buffer
    EXPECT_EQ(ref, nullptr);
    // Both release calls accept a missing reference, so cleanup code needs no check of its own.
    mxfilter_unref_buffer(nullptr);
    mxfilter_unref_bufferp(&ref);
}

TEST(BufferRefTest, SecondReferenceKeepsTheDataUntilItGoes)
{
    MxBufferRef *first = counted_picture(16, 4);
    first->pts = 42;
    // The second argument is a mask on the permissions, so ~0 keeps them all.
    MxBufferRef *second = mxfilter_ref_buffer(first, ~0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->buf, first->buf);
    EXPECT_EQ(first->buf->refcount, 2u);
    EXPECT_EQ(second->pts, 42);
    // A plain copy of the structure would still point into the first reference, which is released
    // below while the second stays in use. The video properties need their own copy for the same
    // reason.
    EXPECT_EQ(second->extended_data, second->data);
    EXPECT_NE(second->video, first->video);

    mxfilter_unref_buffer(first);
    EXPECT_EQ(g_releases, 0);
    EXPECT_EQ(second->buf->refcount, 1u);
    std::memset(second->data[0], 7, 16 * 4); // still owned: the sanitizer would object otherwise
    mxfilter_unref_buffer(second);
    EXPECT_EQ(g_releases, 1);
}

// A new reference gets the old permissions ANDed with the mask: read, write and preserve with
// write masked out leaves read and preserve. The mask can take permissions away but not add them,
// and the source keeps its own. Changing the width on one reference must not show on the other.
TEST(BufferRefTest, NewReferenceHasItsOwnPropertiesAndMaskedPermissions)
{
    MxBufferRef *ref = counted_picture(8, 8);
    ref->perms |= MX_PERM_PRESERVE;
    ref->video->sample_aspect_ratio = mx_make_q(4, 3);
    MxBufferRef *ro = mxfilter_ref_buffer(ref, ~MX_PERM_WRITE);
    ASSERT_NE(ro, nullptr);
    EXPECT_EQ(ro->perms, MX_PERM_READ | MX_PERM_PRESERVE);
    EXPECT_EQ(ref->perms, MX_PERM_READ | MX_PERM_WRITE | MX_PERM_PRESERVE);
    EXPECT_EQ(ro->video->sample_aspect_ratio.num, 4);
    ro->video->w = 2;
    EXPECT_EQ(ref->video->w, 8);
    mxfilter_unref_buffer(ro);
    mxfilter_unref_buffer(ref);
    EXPECT_EQ(g_releases, 1);
}

// The properties go into b's existing structure, which stays separate so that the two releases do
// not free the same one. The width is copied too: b then says 8 although its plane was allocated
// as 4 by 4, so a caller copying between different sizes has to set the size again.
TEST(BufferRefTest, CopyPropsCopiesTimestampsAndProperties)
{
    MxBufferRef *a = counted_picture(8, 8);
    MxBufferRef *b = counted_picture(4, 4);
    a->pts = 1234;
    a->pos = 99;
    a->video->interlaced = 1;
    a->video->pict_type = 2;
    mxfilter_copy_buffer_ref_props(b, a);
    EXPECT_EQ(b->pts, 1234);
    EXPECT_EQ(b->pos, 99);
    EXPECT_EQ(b->video->w, 8);
    EXPECT_EQ(b->video->interlaced, 1);
    EXPECT_EQ(b->video->pict_type, 2);
    EXPECT_NE(b->video, a->video);
    mxfilter_unref_buffer(a);
    mxfilter_unref_buffer(b);
}

TEST(BufferRefTest, AudioWithTenChannelsHasItsOwnPlaneList)
{
    // The layout of 8 channels gains two more bits, which makes one plane more than the data array
    // can hold for two of the channels.
    const uint64_t layout = MX_CH_LAYOUT_7POINT1 | 0x3000; // 10 channels
    ASSERT_EQ(mx_get_channel_layout_nb_channels(layout), 10);
    // One zeroed block for all planes, 64 bytes each: 32 samples of two bytes. Plane 0 is its
    // start, so freeing that plane frees the lot.
    uint8_t *block = static_cast<uint8_t *>(mx_mallocz(10 * 64));
    std::vector<uint8_t *> planes(10);
    for (int i = 0; i < 10; i++)
        planes[static_cast<size_t>(i)] = block + 64 * i;

    MxBufferRef *ref =
        mxfilter_get_audio_buffer_ref_from_arrays(planes.data(), 64, 0, 32, MX_SAMPLE_FMT_S16P, layout);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->type, MXMEDIA_TYPE_AUDIO);
    EXPECT_EQ(ref->perms, MX_PERM_READ);
    EXPECT_EQ(ref->linesize[0], 64);
    EXPECT_EQ(ref->buf->linesize[0], 64);
    EXPECT_EQ(ref->audio->nb_samples, 32);
    EXPECT_EQ(ref->audio->channel_layout, layout);
    // Ten pointers do not fit in the fixed array, so buffer and reference each allocate a list of
    // their own. data still repeats the first eight entries for code that looks no further.
    ASSERT_NE(ref->extended_data, ref->data);
    ASSERT_NE(ref->buf->extended_data, ref->buf->data);
    EXPECT_NE(ref->extended_data, ref->buf->extended_data);
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(ref->extended_data[i], planes[static_cast<size_t>(i)]);
        EXPECT_EQ(ref->buf->extended_data[i], planes[static_cast<size_t>(i)]);
    }
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(ref->data[i], planes[static_cast<size_t>(i)]);

    // The copy needs a third list, because the reference it came from is released first and takes
    // its own list with it.
    MxBufferRef *copy = mxfilter_ref_buffer(ref, ~0);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->extended_data, ref->extended_data);
    ASSERT_NE(copy->extended_data, copy->data);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(copy->extended_data[i], planes[static_cast<size_t>(i)]);
    mxfilter_unref_buffer(ref);
    mxfilter_unref_buffer(copy);
}

// A packed format interleaves its channels in one plane, so six channels still fill just data[0].
// A planar format needs one plane per channel, so an empty layout leaves nothing to wrap and is
// refused, as are an unknown sample format and missing plane pointers.
TEST(BufferRefTest, AudioPlaneCountFollowsThePlanarity)
{
    uint8_t *block = static_cast<uint8_t *>(mx_mallocz(256));
    uint8_t *one[1] = {block};
    MxBufferRef *packed =
        mxfilter_get_audio_buffer_ref_from_arrays(one, 256, 0, 32, MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_5POINT1);
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->extended_data, packed->data);
    EXPECT_EQ(packed->data[0], block);
    EXPECT_EQ(packed->data[1], nullptr);
    mxfilter_unref_buffer(packed);

    EXPECT_EQ(mxfilter_get_audio_buffer_ref_from_arrays(one, 256, 0, 32, MX_SAMPLE_FMT_S16P, 0), nullptr);
    EXPECT_EQ(mxfilter_get_audio_buffer_ref_from_arrays(one, 256, 0, 32, MX_SAMPLE_FMT_NONE, MX_CH_LAYOUT_MONO),
              nullptr);
    EXPECT_EQ(mxfilter_get_audio_buffer_ref_from_arrays(nullptr, 256, 0, 32, MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_MONO),
              nullptr);
}

TEST(BufferRefTest, DefaultAudioBufferIsPlanarAndNotPooled)
{
    MxBufferRef *ref = kv_get_audio_buffer(MX_PERM_WRITE, 100, MX_SAMPLE_FMT_S16P, MX_CH_LAYOUT_STEREO);
    ASSERT_NE(ref, nullptr);
    // The callback is what tells this buffer from a pooled picture, where it is null.
    EXPECT_NE(ref->buf->free, nullptr);
    // Two bytes per sample give 256 bytes per plane, and the second channel follows directly after
    // the first.
    EXPECT_EQ(ref->linesize[0], 128 * 2); // 100 samples rounded up to 128
    EXPECT_EQ(ref->data[1] - ref->data[0], 128 * 2);
    EXPECT_EQ(ref->perms, MX_PERM_READ | MX_PERM_WRITE);
    std::memset(ref->data[1], 1, 256);
    mxfilter_unref_buffer(ref);
    // A layout without channels and a sample count of zero are both refused with null.
    EXPECT_EQ(kv_get_audio_buffer(0, 100, MX_SAMPLE_FMT_S16P, 0), nullptr);
    EXPECT_EQ(kv_get_audio_buffer(0, 0, MX_SAMPLE_FMT_S16, MX_CH_LAYOUT_STEREO), nullptr);
}

// Letters come out in a fixed order whatever the order in the expression, and the alignment bit
// has none. In a buffer of 3 the text stops after two letters to leave room for the terminator.
TEST(BufferRefTest, PermissionLetters)
{
    struct Case {
        int perms;
        const char *text;
    };
    char buf[16];
    for (const Case &c : {Case{0, ""}, Case{MX_PERM_READ, "r"}, Case{0x3F, "rwpuUn"},
                          Case{MX_PERM_READ | MX_PERM_REUSE2, "rU"}, Case{MX_PERM_ALIGN | MX_PERM_WRITE, "w"},
                          Case{MX_PERM_NEG_LINESIZES | MX_PERM_PRESERVE, "pn"}}) {
        EXPECT_STREQ(kv_get_ref_perms_string(buf, sizeof(buf), c.perms), c.text) << c.perms;
    }
    EXPECT_STREQ(kv_get_ref_perms_string(buf, 3, 0x3F), "rw");
}

// A copy is needed when a required permission is missing or a rejected one is present. The picture
// can be read and written, so asking for preserve needs a copy, and so does rejecting write, while
// rejecting a permission it lacks does not. Line direction joins the test as a permission taken
// from the sign of the line size.
TEST(BufferRefTest, CopyIsNeededForAMissingOrARejectedPermission)
{
    MxBufferRef *ref = counted_picture(8, 8); // read and write
    struct Case {
        int min_perms, rej_perms;
        bool flipped;
        int needs_copy;
    };
    for (const Case &c : {
             Case{MX_PERM_READ, 0, false, 0},
             Case{MX_PERM_READ | MX_PERM_WRITE, 0, false, 0},
             Case{MX_PERM_READ | MX_PERM_PRESERVE, 0, false, 1},
             Case{MX_PERM_READ, MX_PERM_REUSE2, false, 0},
             Case{MX_PERM_READ, MX_PERM_WRITE, false, 1},
             // A bottom-up view counts as having MX_PERM_NEG_LINESIZES.
             Case{MX_PERM_READ, MX_PERM_NEG_LINESIZES, false, 0},
             Case{MX_PERM_READ, MX_PERM_NEG_LINESIZES, true, 1},
             Case{MX_PERM_READ | MX_PERM_NEG_LINESIZES, 0, true, 0},
             Case{MX_PERM_READ | MX_PERM_NEG_LINESIZES, 0, false, 1},
         }) {
        SCOPED_TRACE(testing::Message() << c.min_perms << " " << c.rej_perms << " " << c.flipped);
        // Only the sign matters here, so the data pointer is not moved to the last row; no pixels
        // are read through this reference.
        ref->linesize[0] = c.flipped ? -8 : 8;
        EXPECT_EQ(kv_ref_effective_perms(ref),
                  MX_PERM_READ | MX_PERM_WRITE | (c.flipped ? MX_PERM_NEG_LINESIZES : 0));
        EXPECT_EQ(kv_ref_needs_copy(ref, c.min_perms, c.rej_perms), c.needs_copy);
    }
    mxfilter_unref_buffer(ref);
}

using BufferRefDeathTest = ::testing::Test;

// The statement runs in a child process, so the count is set to zero there and stays 1 in this
// one. That is why the reference can still be released normally at the end. The threadsafe style
// starts the test program again for the child instead of continuing from a plain fork.
TEST_F(BufferRefDeathTest, ReleasingABufferWithoutReferencesAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MxBufferRef *ref = counted_picture(8, 8);
    EXPECT_DEATH(
        {
            ref->buf->refcount = 0;
            mxfilter_unref_buffer(ref);
        },
        "Assertion buf->refcount > 0 failed at .*buffer.cpp:[0-9]+");
    mxfilter_unref_buffer(ref);
}

// A new fixture is built for each test, so the pool starts out null. TearDown frees what is still
// parked, unless the test has already let the pool go.
class BufferPoolTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (link.pool)
            link.free_link();
    }
    TestLink link;
};

TEST_F(BufferPoolTest, NewPictureIsGreyAlignedAndPooled)
{
    MxBufferRef *ref = link.get_video_buffer(MX_PERM_WRITE, 33, 17);
    ASSERT_NE(ref, nullptr);
    ASSERT_NE(link.pool, nullptr);
    // One hold belongs to the link and one to the picture in use. A parked picture has none, so
    // the count is back at 1 after the release.
    EXPECT_EQ(link.pool->refcount, 2);
    // A null callback sends the last release to the pool, which is found through priv.
    EXPECT_EQ(ref->buf->free, nullptr);
    EXPECT_EQ(ref->buf->priv, link.pool);
    EXPECT_EQ(ref->perms, MX_PERM_READ | MX_PERM_WRITE);
    EXPECT_EQ(ref->video->w, 33);
    EXPECT_EQ(ref->video->h, 17);
    // Chroma rows are rounded up: 17 luma rows need 9 chroma rows. A plain 17 / 2 would leave the
    // last one out.
    const int heights[3] = {17, 9, 9};
    for (int p = 0; p < 3; p++) {
        SCOPED_TRACE(p);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ref->data[p]) % 32, 0u);
        EXPECT_EQ(ref->linesize[p] % 32, 0);
        // Covers whole lines with their padding, so grey is expected beyond the visible 33 pixels
        // as well.
        const std::vector<uint8_t> plane(ref->data[p], ref->data[p] + ref->linesize[p] * heights[p]);
        EXPECT_EQ(plane, std::vector<uint8_t>(plane.size(), 128));
    }
    mxfilter_unref_buffer(ref);
    EXPECT_EQ(link.pool->count, 1);
    EXPECT_EQ(link.pool->refcount, 1);
}

TEST_F(BufferPoolTest, TwoReferencesParkThePictureOnlyWhenBothGo)
{
    MxBufferRef *a = link.get_video_buffer(MX_PERM_WRITE, 16, 16);
    ASSERT_NE(a, nullptr);
    MxBufferRef *b = mxfilter_ref_buffer(a, ~MX_PERM_WRITE);
    ASSERT_NE(b, nullptr);
    mxfilter_unref_buffer(a);
    EXPECT_EQ(link.pool->count, 0);
    // Two references to one picture count as one hold on the pool, so this stays at the link plus
    // the picture.
    EXPECT_EQ(link.pool->refcount, 2);
    mxfilter_unref_buffer(b);
    EXPECT_EQ(link.pool->count, 1);
    EXPECT_EQ(link.pool->pic[0], b); // the last reference is the one parked
    EXPECT_EQ(link.pool->refcount, 1);
}

TEST_F(BufferPoolTest, ParkedPictureIsReusedForTheSameSizeAndFormat)
{
    MxBufferRef *ref = link.get_video_buffer(MX_PERM_WRITE, 64, 48);
    ASSERT_NE(ref, nullptr);
    MxFilterBuffer *const buf = ref->buf;
    uint8_t *const plane = buf->data[0];
    ref->pts = 77;
    // Moves to the last of the 48 rows and walks upwards. Reuse must undo this from the values
    // kept in the buffer, or the next user would get an upside-down picture.
    ref->data[0] += ref->linesize[0] * 47; // a flipped view
    ref->linesize[0] = -ref->linesize[0];
    mxfilter_unref_buffer(ref);

    // A request of another size misses the parked picture and leaves it in the pool. The same must
    // hold for another format at the same size, tried next.
    MxBufferRef *other = link.get_video_buffer(0, 32, 32);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other->buf, buf);
    EXPECT_EQ(link.pool->count, 1);
    link.format = MX_PIX_FMT_RGB24;
    MxBufferRef *rgb = link.get_video_buffer(0, 64, 48);
    ASSERT_NE(rgb, nullptr);
    EXPECT_NE(rgb->buf, buf);
    EXPECT_EQ(link.pool->count, 1);
    link.format = MX_PIX_FMT_YUV420P;

    // The match brings back the very same reference object with its count set to 1 again. Planes
    // and line sizes are restored and the permissions are those of the new request plus read, but
    // the old timestamp stays.
    MxBufferRef *again = link.get_video_buffer(MX_PERM_PRESERVE, 64, 48);
    ASSERT_EQ(again, ref);
    EXPECT_EQ(again->buf, buf);
    EXPECT_EQ(link.pool->count, 0);
    EXPECT_EQ(buf->refcount, 1u);
    EXPECT_EQ(again->data[0], plane);
    EXPECT_EQ(again->linesize[0], buf->linesize[0]);
    EXPECT_EQ(again->perms, MX_PERM_READ | MX_PERM_PRESERVE);
    EXPECT_EQ(again->pts, 77); // left for the caller to set
    // The link and three pictures in use: again, other and rgb.
    EXPECT_EQ(link.pool->refcount, 4);
    mxfilter_unref_buffer(again);
    mxfilter_unref_buffer(other);
    mxfilter_unref_buffer(rgb);
    EXPECT_EQ(link.pool->count, 3);
    EXPECT_EQ(link.pool->refcount, 1);
}

// The pool keeps at most 32 spare pictures. The 33rd release frees refs[0], the first one parked,
// and moves the rest down one place, so slot i holds refs[i + 1]. With all pictures out, the count
// is 33 plus one for the link.
TEST_F(BufferPoolTest, ThirtyThirdReleaseDropsTheOldestSparePicture)
{
    std::vector<MxBufferRef *> refs;
    for (int i = 0; i < 33; i++) {
        refs.push_back(link.get_video_buffer(MX_PERM_WRITE, 16, 16));
        ASSERT_NE(refs.back(), nullptr);
    }
    EXPECT_EQ(link.pool->refcount, 34);
    for (MxBufferRef *ref : refs)
        mxfilter_unref_buffer(ref);
    EXPECT_EQ(link.pool->count, 32);
    EXPECT_EQ(link.pool->refcount, 1);
    for (int i = 0; i < 32; i++)
        EXPECT_EQ(link.pool->pic[i], refs[static_cast<size_t>(i) + 1]) << i;
}

TEST_F(BufferPoolTest, PoolOutlivesItsLinkWhilePicturesAreInUse)
{
    MxBufferRef *kept = link.get_video_buffer(MX_PERM_WRITE, 32, 32);
    MxBufferRef *spare = link.get_video_buffer(MX_PERM_WRITE, 32, 32);
    MxBufferRef *kept2 = link.get_video_buffer(MX_PERM_WRITE, 32, 32);
    ASSERT_TRUE(kept && spare && kept2);
    mxfilter_unref_buffer(spare);
    // free_link clears the link's pointer, so a separate one is needed to watch the pool
    // afterwards.
    MxBufferPool *const pool = link.pool;
    EXPECT_EQ(pool->refcount, 3);

    // Spare pictures are freed at once and the link's hold goes, which takes the count from 3 to
    // 2. The pool stays for the two pictures still out, whose memory must remain writable.
    link.free_link();
    EXPECT_EQ(pool->draining, 1);
    EXPECT_EQ(pool->count, 0);
    EXPECT_EQ(pool->refcount, 2);
    std::memset(kept->data[0], 1, static_cast<size_t>(kept->linesize[0]) * 32);

    // While draining, a returned picture is freed and not parked, so count stays 0.
    mxfilter_unref_buffer(kept);
    EXPECT_EQ(pool->refcount, 1);
    EXPECT_EQ(pool->count, 0);
    // From here on pool points to freed memory and must not be read, so the leak checker has to
    // confirm that nothing was left behind.
    mxfilter_unref_buffer(kept2); // the last picture frees the pool
#ifdef KV_TEST_HAVE_LSAN
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

} // namespace
