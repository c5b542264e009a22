// MP3 files: an ID3v2 tag (with the attached pictures), a Xing/Info frame
// with frame and byte counts and a seek table (seekable outputs only), the
// audio frames as they come, and optionally an ID3v1 tag.
#include <algorithm>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <type_traits>
#include <vector>

#include "libmxcodec/mxpacket.h"
#include "libmxcodec/parsers/mpegaudio_header.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mp3/id3v1_internal.h"
#include "libmxformat/mxio.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/opt.h"
#include "libmxutil/version.h"

namespace kv {
namespace {

constexpr int kXingToc = 100;
// Must be even: xing_add_frame halves the full sampler and goes on at kXingSamples / 2.
constexpr int kXingSamples = 400;
// Side-information bytes between the header and the Xing tag: [MPEG-2/2.5][mono].
constexpr int kXingOffset[2][2] = {{32, 17}, {17, 9}};

struct Mp3MuxState {
    MxID3v2EncContext id3{};
    // True from a successful kv_id3v2_start until flush_queue finishes the tag. Pictures are
    // accepted only while it is set, and the destructor discards a tag still open.
    bool tag_open = false;
    int audio_stream = -1;
    // Picture streams that have not delivered yet; audio is queued while this is not 0.
    int pics_to_write = 0;
    std::deque<MxPacket> queue; // audio held back until the pictures are in the tag
    std::vector<bool> pic_written;

    // Xing frame: where its frame count is (0: none), the counters and the
    // sampler of cumulative byte counts behind the seek table.
    int64_t xing_frames_pos = 0;
    uint32_t frames = 0;
    // Bytes from the start of the Xing frame, that frame included, while frames counts audio
    // frames only.
    uint64_t size = 0;
    int initial_bitrate = 0;
    bool has_variable_bitrate = false;
    // One sample is taken per want frames; seen counts frames since the last sample and pos is the
    // number of bag entries in use.
    int want = 1, seen = 0, pos = 0;
    uint64_t bag[kXingSamples] = {};

    ~Mp3MuxState()
    {
        for (MxPacket &p : queue)
            mx_free_packet(&p);
        if (tag_open)
            kv_id3v2_discard(&id3);
    }
};

// The options are written through offsetof and the core handles this block as plain memory, so
// members with constructors belong in Mp3MuxState behind the pointer.
struct Mp3MuxPriv {
    const MxClass *mx_class;
    int id3v2_version;
    int write_id3v1;
    Mp3MuxState *state;
};
static_assert(std::is_standard_layout_v<Mp3MuxPriv> && std::is_trivially_copyable_v<Mp3MuxPriv>);

Mp3MuxState *state_of(MxFormatContext *s)
{
    return static_cast<Mp3MuxPriv *>(s->priv_data)->state;
}

// The first frame, empty of audio, with room for the counts and a seek table.
void write_xing(MxFormatContext *s)
{
    // Each early return leaves xing_frames_pos at 0, which turns off the counting in write_audio
    // and the patching in the trailer.
    Mp3MuxState *m = state_of(s);
    MxCodecContext *codec = s->streams[m->audio_stream]->codec;
    if (!s->pb->seekable)
        return;

    struct RateRow {
        int rate;
        int lsf, mpeg25, index;
    };
    // index is the two-bit sample rate field of the header, which repeats for each MPEG version;
    // lsf is set for MPEG-2.5 too.
    static constexpr RateRow kRates[] = {
        {44100, 0, 0, 0}, {48000, 0, 0, 1}, {32000, 0, 0, 2}, {22050, 1, 0, 0}, {24000, 1, 0, 1},
        {16000, 1, 0, 2}, {11025, 1, 1, 0}, {12000, 1, 1, 1}, {8000, 1, 1, 2},
    };
    const RateRow *row = nullptr;
    for (const RateRow &r : kRates)
        if (r.rate == codec->sample_rate)
            row = &r;
    if (!row) {
        mx_log(s, MX_LOG_WARNING, "Unsupported sample rate, not writing Xing header.\n");
        return;
    }
    if (codec->channels != 1 && codec->channels != 2) {
        mx_log(s, MX_LOG_WARNING, "Unsupported number of channels, not writing Xing header.\n");
        return;
    }
    const bool mono = codec->channels == 1;
    // Sync, version (11 MPEG-1, 10 MPEG-2, 00 MPEG-2.5), layer III, no CRC.
    const uint32_t version_bits = row->mpeg25 ? 0u : row->lsf ? 2u : 3u;
    // For 44100 Hz this gives 0xFFFB0000, with the bit rate bits (12 to 15) left at 0 for the
    // loops below to try.
    uint32_t header = 0xFFE00000u | version_bits << 19 | 1u << 17 | 1u << 16 |
                      static_cast<uint32_t>(row->index) << 10;
    if (mono)
        header |= 0xC0;

    // The bit rate nearest to the stream's, then the first one from there
    // whose frame holds the Xing data.
    int best = 1;
    int best_delta = INT32_MAX;
    // Index 0 is free format and 15 is invalid, so neither is tried. On a tie the strict
    // comparison below keeps the lower rate.
    for (int i = 1; i < 15; i++) {
        KvMpaHeader h;
        if (kv_mpa_decode_header(header | static_cast<uint32_t>(i) << 12, &h) < 0)
            continue;
        const int delta = std::abs(codec->bit_rate - h.bit_rate);
        if (delta < best_delta) {
            best_delta = delta;
            best = i;
        }
    }
    const int offset = kXingOffset[row->lsf][mono];
    // MPEG-1 stereo needs 32 + 4 + 120 = 156 bytes. Header, side information, tag, flags, two
    // counts and table take 152 of them. At 44100 Hz a 32 kbit/s frame has only 104 bytes, so the
    // search moves up to 48 kbit/s, which has 156.
    const int need = offset + 4 + 120;
    int frame_size = 0;
    for (int i = best; i < 15; i++) {
        KvMpaHeader h;
        if (kv_mpa_decode_header(header | static_cast<uint32_t>(i) << 12, &h) == 0 && h.frame_size >= need) {
            header |= static_cast<uint32_t>(i) << 12;
            frame_size = h.frame_size;
            break;
        }
    }
    if (!frame_size)
        return;

    MxIOContext *pb = s->pb;
    const int64_t start = mxio_tell(pb);
    mxio_wb32(pb, header);
    for (int i = 0; i < offset; i++)
        mxio_w8(pb, 0);
    mxio_write(pb, reinterpret_cast<const unsigned char *>("Xing"), 4);
    mxio_wb32(pb, 0x01 | 0x02 | 0x04); // frames, bytes, seek table
    // The trailer seeks back here for the counts, and 8 bytes further back, over flags and tag, to
    // change the tag.
    m->xing_frames_pos = mxio_tell(pb);
    mxio_wb32(pb, 0); // frames
    mxio_wb32(pb, 0); // bytes
    // A straight line as a placeholder (entry 50 is 127), which stays if the trailer never gets to
    // replace it.
    for (int i = 0; i < kXingToc; i++)
        mxio_w8(pb, i * 255 / kXingToc);
    // The frame must be as long as its header says, or a decoder would look for the first audio
    // frame in the wrong place.
    while (mxio_tell(pb) < start + frame_size)
        mxio_w8(pb, 0);
    m->frames = 0;
    m->size = static_cast<uint64_t>(frame_size);
    m->want = 1;
    m->seen = 0;
    m->pos = 0;
    mxio_flush(pb);
}

void xing_add_frame(Mp3MuxState *m, int size)
{
    m->frames++;
    m->size += static_cast<uint64_t>(size);
    // bag[k] holds the byte count after frame (k + 1) * want. When frame 400 fills the bag, the
    // counts after frames 2, 4, ... 400 move to entries 0 to 199, want becomes 2, and the next
    // sample is due at frame 402.
    if (++m->seen == m->want) {
        m->seen = 0;
        m->bag[m->pos++] = m->size;
        if (m->pos == kXingSamples) {
            // Keep every other sample and sample half as often from now on.
            for (int i = 1; i < kXingSamples; i += 2)
                m->bag[i >> 1] = m->bag[i];
            m->pos = kXingSamples / 2;
            m->want *= 2;
        }
    }
}

int write_audio(MxFormatContext *s, MxPacket *pkt)
{
    Mp3MuxState *m = state_of(s);
    // A packet is taken as one frame. One too short for a header is still written but not counted.
    if (pkt->size > 3) {
        const uint32_t h = static_cast<uint32_t>(pkt->data[0]) << 24 | static_cast<uint32_t>(pkt->data[1]) << 16 |
                           static_cast<uint32_t>(pkt->data[2]) << 8 | pkt->data[3];
        KvMpaHeader mpa;
        if (kv_mpa_decode_header(h, &mpa) == 0) {
            // The first frame with a readable header sets the reference; a later one that differs
            // makes the trailer keep "Xing" instead of "Info".
            if (!m->initial_bitrate)
                m->initial_bitrate = mpa.bit_rate;
            else if (mpa.bit_rate == 0 || mpa.bit_rate != m->initial_bitrate)
                m->has_variable_bitrate = true;
        } else {
            m->has_variable_bitrate = true; // free format: no bit rate in the header
        }
        if (m->xing_frames_pos)
            xing_add_frame(m, pkt->size);
    }
    mxio_write(s->pb, pkt->data, pkt->size);
    return s->pb->error;
}

// Finishes the tag, writes the Xing frame and then the audio held back.
int flush_queue(MxFormatContext *s)
{
    // Reached from the header when there are no pictures, from the packet that brings the last
    // picture, or from the trailer when some never came. tag_open makes sure that the tag and the
    // Xing frame are written once, ahead of the audio.
    Mp3MuxState *m = state_of(s);
    int ret = 0;
    if (m->tag_open) {
        // Cleared before finishing, so that after a failure the destructor does not discard a tag
        // already passed to kv_id3v2_finish.
        m->tag_open = false;
        ret = kv_id3v2_finish(&m->id3, s->pb);
        if (ret < 0)
            return ret;
        write_xing(s);
    }
    // After a write error the loop goes on without writing, so that the remaining packets are
    // still freed.
    while (!m->queue.empty()) {
        MxPacket pkt = m->queue.front();
        m->queue.pop_front();
        if (ret >= 0)
            ret = write_audio(s, &pkt);
        mx_free_packet(&pkt);
    }
    return ret;
}

int mp3_write_header(MxFormatContext *s)
{
    auto *priv = static_cast<Mp3MuxPriv *>(s->priv_data);
    // Stored in priv at once, so when a later step fails mp3_deinit can still find and delete it.
    priv->state = new (std::nothrow) Mp3MuxState;
    if (!priv->state)
        return MXERROR(ENOMEM);
    Mp3MuxState *m = priv->state;

    for (unsigned i = 0; i < s->nb_streams; i++) {
        MxStream *st = s->streams[i];
        if (st->codec->codec_type == MXMEDIA_TYPE_AUDIO) {
            if (m->audio_stream >= 0 || st->codec->codec_id != MX_CODEC_ID_MP3) {
                mx_log(s, MX_LOG_ERROR, "Invalid audio stream. Exactly one MP3 audio stream is required.\n");
                return MXERROR(EINVAL);
            }
            m->audio_stream = static_cast<int>(i);
        } else if (st->codec->codec_type != MXMEDIA_TYPE_VIDEO) {
            mx_log(s, MX_LOG_ERROR, "Only audio streams and pictures are allowed in MP3.\n");
            return MXERROR(EINVAL);
        }
    }
    if (m->audio_stream < 0) {
        mx_log(s, MX_LOG_ERROR, "No audio stream present.\n");
        return MXERROR(EINVAL);
    }
    // The loop let through one audio stream and otherwise only video, so the rest are pictures: 3
    // streams make 2.
    m->pics_to_write = static_cast<int>(s->nb_streams) - 1;
    m->pic_written.assign(s->nb_streams, false);

    int ret = kv_id3v2_start(&m->id3, priv->id3v2_version, ID3v2_DEFAULT_MAGIC);
    if (ret < 0)
        return ret;
    m->tag_open = true;
    ret = kv_id3v2_write_metadata(s, &m->id3);
    if (ret < 0)
        return ret;
    if (!m->pics_to_write)
        return flush_queue(s);
    return 0;
}

int mp3_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    Mp3MuxState *m = state_of(s);
    if (pkt->stream_index == m->audio_stream) {
        if (m->pics_to_write) {
            // Audio waits until every picture is in the tag.
            MxPacket copy = *pkt;
            // Drops the links to the caller's packet, so that freeing the copy cannot release its
            // data or side data.
            copy.destruct = nullptr;
            copy.side_data = nullptr;
            copy.side_data_elems = 0;
            if (mx_new_packet(&copy, pkt->size) < 0)
                return MXERROR(ENOMEM);
            // Set after mx_new_packet, so the values hold whatever the allocation did to these
            // fields.
            copy.pts = pkt->pts;
            copy.dts = pkt->dts;
            copy.duration = pkt->duration;
            copy.flags = pkt->flags;
            copy.stream_index = pkt->stream_index;
            copy.pos = pkt->pos;
            std::memcpy(copy.data, pkt->data, static_cast<size_t>(pkt->size));
            try {
                m->queue.push_back(copy);
            } catch (const std::bad_alloc &) {
                // The queue did not take the packet, so its buffer is freed here; the exception
                // must not leave this callback.
                mx_free_packet(&copy);
                return MXERROR(ENOMEM);
            }
            return 0;
        }
        return write_audio(s, pkt);
    }

    // A picture: the first packet of its stream goes into the tag.
    if (!m->tag_open || m->pic_written[static_cast<size_t>(pkt->stream_index)]) {
        // Also reached once the tag is finished, when no picture can be added. Returning 0 drops
        // the packet and lets muxing go on.
        mx_log(s, MX_LOG_WARNING, "Got more than one picture in stream %d, ignoring.\n", pkt->stream_index);
        return 0;
    }
    int ret = kv_id3v2_write_apic(s, &m->id3, pkt);
    if (ret < 0)
        return ret;
    // Marked only after the picture is written, so a failed write leaves both the flag and the
    // count as they were.
    m->pic_written[static_cast<size_t>(pkt->stream_index)] = true;
    if (--m->pics_to_write == 0)
        return flush_queue(s);
    return 0;
}

int mp3_write_trailer(MxFormatContext *s)
{
    auto *priv = static_cast<Mp3MuxPriv *>(s->priv_data);
    Mp3MuxState *m = priv->state;
    MxIOContext *pb = s->pb;

    if (m->pics_to_write) {
        mx_log(s, MX_LOG_WARNING, "No packets were sent for some of the attached pictures.\n");
        // Given up on, so that flush_queue can close the tag and write the audio that was waiting
        // for them.
        m->pics_to_write = 0;
        int ret = flush_queue(s);
        if (ret < 0)
            return ret;
    }

    // Goes after the last audio frame, since readers look for it in the final 128 bytes; its size
    // is not added to the Xing byte count.
    if (priv->write_id3v1) {
        uint8_t tag[ID3v1_TAG_SIZE];
        if (kv_id3v1_fill(s->metadata, tag))
            mxio_write(pb, tag, ID3v1_TAG_SIZE);
    }

    if (m->xing_frames_pos && pb->seekable) {
        mxio_flush(pb);
        const int64_t end = mxio_tell(pb);
        // "Info" is the customary tag for constant bit rate. Flags and table have the same layout
        // under both names.
        if (!m->has_variable_bitrate) {
            mxio_seek(pb, m->xing_frames_pos - 8, SEEK_SET);
            mxio_write(pb, reinterpret_cast<const unsigned char *>("Info"), 4);
        }
        mxio_seek(pb, m->xing_frames_pos, SEEK_SET);
        mxio_wb32(pb, m->frames);
        mxio_wb32(pb, static_cast<uint32_t>(std::min<uint64_t>(m->size, UINT32_MAX)));
        mxio_w8(pb, 0);
        for (int i = 1; i < kXingToc; i++) {
            // With 1000 frames, want has grown to 4 and pos is 250, so entry 50 reads bag[125],
            // the bytes after frame 504. As i stays below 100, j stays below pos; with no frames
            // it is 0 and reads a zero.
            const int j = i * m->pos / kXingToc;
            const uint64_t v = m->size ? m->bag[j] * 256 / m->size : 0;
            // A single frame makes bag[0] equal to size, which gives 256 and has to be cut to fit
            // the byte.
            mxio_w8(pb, static_cast<int>(std::min<uint64_t>(v, 255)));
        }
        mxio_flush(pb);
        // Back to the end, so that the output is not left positioned inside the first frame.
        mxio_seek(pb, end, SEEK_SET);
    }
    // The muxing core frees the private data after the trailer.
    delete m;
    // mp3_deinit deletes this pointer too, so it must be null once the state is gone.
    priv->state = nullptr;
    return mxio_flush(pb);
}

void mp3_deinit(MxFormatContext *s)
{
    auto *priv = static_cast<Mp3MuxPriv *>(s->priv_data);
    if (!priv)
        return;
    delete priv->state;
    priv->state = nullptr;
}

constexpr MxOption kMp3MuxOptions[] = {
    {.name = "id3v2_version",
     .help = "Select ID3v2 version to write. Currently 3 and 4 are supported.",
     .offset = offsetof(Mp3MuxPriv, id3v2_version),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 4},
     .min = 3,
     .max = 4,
     .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "write_id3v1",
     .help = "Enable ID3v1 writing. ID3v1 tags are written in UTF-8 which may not be supported by most software.",
     .offset = offsetof(Mp3MuxPriv, write_id3v1),
     .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 0},
     .min = 0,
     .max = 1,
     .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {},
};

constexpr MxClass kMp3MuxClass = {
    .class_name = "MP3 muxer",
    .item_name = mx_default_item_name,
    .options = kMp3MuxOptions,
    .version = LIBMXUTIL_VERSION_INT,
};

} // namespace
} // namespace kv

// PNG is only the default for pictures; mp3_write_header checks that their streams are video, not
// which codec they use.
extern constinit const MxOutputFormat kv_mp3_muxer = {
    .name = "mp3",
    .long_name = "MPEG audio layer 3",
    .mime_type = "audio/x-mpeg",
    .extensions = "mp3",
    .audio_codec = MX_CODEC_ID_MP3,
    .video_codec = MX_CODEC_ID_PNG,
    .subtitle_codec = MX_CODEC_ID_NONE,
    .flags = MXFMT_NOTIMESTAMPS,
    .priv_class = &kv::kMp3MuxClass,
    .priv_data_size = sizeof(kv::Mp3MuxPriv),
    .write_header = kv::mp3_write_header,
    .write_packet = kv::mp3_write_packet,
    .write_trailer = kv::mp3_write_trailer,
    .deinit = kv::mp3_deinit,
};
