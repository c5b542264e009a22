// Movie fragments of the MP4/QuickTime muxer (ISO/IEC 14496-12 8.8) and the
// Smooth Streaming additions (PIFF 1.1: "tfxd", "tfrf", the live manifest).
//
// Every box that needs a size or an offset patched ("moov", "moof", "mfra",
// the manifest) is built in memory and written whole, so the output never
// has to seek back: a pipe gets the same bytes as a file. Only the
// look-ahead boxes of Smooth Streaming are patched into earlier fragments,
// which the header allows on seekable outputs alone.

#include "libmxformat/mov/movenc_frag.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "libmxformat/avc_internal.h"
#include "libmxformat/mxio.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"

namespace kv::movfrag {

// Closing the memory buffer hands its bytes to the caller, so a buffer dropped on an error path
// must free them here. take() releases the pointer first and keeps the bytes instead.
void DynBufCloser::operator()(MxIOContext *pb) const
{
    uint8_t *bytes = nullptr;
    mxio_close_dyn_buf(pb, &bytes);
    mx_free(bytes);
}

// The I/O context carries a raw pointer to its SampleBuffer for append(). A move therefore has to
// repoint it at the new object, and clear the old object's pointer so that the context is freed
// once.
SampleBuffer::SampleBuffer(SampleBuffer &&other) noexcept : m_bytes(std::move(other.m_bytes)), m_io(other.m_io)
{
    other.m_io = nullptr;
    if (m_io)
        m_io->opaque = this;
}

SampleBuffer::~SampleBuffer()
{
    reset();
}

// Write callback of the context made in io(). It returns the number of bytes taken or a negative
// error, and turns a failed vector growth into an error code so that no exception passes through
// the I/O layer.
int SampleBuffer::append(void *opaque, const uint8_t *buf, int size)
{
    auto *self = static_cast<SampleBuffer *>(opaque);
    // The sign is tested first, because a negative size cast to unsigned would become a huge
    // number.
    if (size < 0 || static_cast<uint64_t>(self->m_bytes.size()) + static_cast<uint64_t>(size) > kMaxBufferedBytes)
        return MXERROR(ENOMEM);
    try {
        self->m_bytes.insert(self->m_bytes.end(), buf, buf + size);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
    return size;
}

// Creates the context on first use and again after reset(). Returns null when memory runs out;
// otherwise the context belongs to this object.
MxIOContext *SampleBuffer::io()
{
    if (m_io)
        return m_io;
    constexpr int kIoSize = 4096;
    auto *iobuf = static_cast<unsigned char *>(mx_malloc(kIoSize));
    if (!iobuf)
        return nullptr;
    m_io = mxio_alloc_context(iobuf, kIoSize, 1, this, nullptr, append, nullptr);
    if (!m_io) {
        // No context has taken over the I/O buffer yet, so it has to be freed by hand.
        mx_free(iobuf);
        return nullptr;
    }
    // Samples are appended whole, past the I/O buffer.
    m_io->direct = 1;
    return m_io;
}

// Flushes first, so that a failure in append() for bytes still waiting in the context shows up in
// the result. A buffer that has no context has no error to report.
int SampleBuffer::error() const
{
    if (!m_io)
        return 0;
    mxio_flush(m_io);
    return m_io->error;
}

// Drops everything but the last n bytes, where n must lie between 0 and the buffer's size. The
// tail is copied out before reset() clears the vector, and a fresh context takes the place of the
// old one.
int SampleBuffer::keep_tail(int64_t n)
{
    std::vector<uint8_t> tail(m_bytes.end() - n, m_bytes.end());
    reset();
    m_bytes = std::move(tail);
    if (!io()) {
        m_bytes.clear();
        return MXERROR(ENOMEM);
    }
    // The new context starts at position 0 although n bytes are already stored; moving it on keeps
    // its position in step with the vector.
    m_io->pos = n;
    return 0;
}

// Frees the context without flushing it, so callers that need the bytes or the error state must
// read them before.
void SampleBuffer::reset()
{
    if (m_io) {
        mx_free(m_io->buffer);
        mx_free(m_io);
        m_io = nullptr;
    }
    m_bytes.clear();
}

// The tag must have at least four characters; exactly four are written, without a terminator.
void put_tag(MxIOContext *pb, const char *tag)
{
    mxio_write(pb, reinterpret_cast<const unsigned char *>(tag), 4);
}

// Writes a zero size as a placeholder and returns the box position, which the caller must hand to
// end_box() once the content is written.
int64_t start_box(MxIOContext *pb, const char *tag)
{
    const int64_t pos = mxio_tell(pb);
    mxio_wb32(pb, 0);
    put_tag(pb, tag);
    return pos;
}

// Seeks back to fill in the size, which counts the 8 header bytes too, then returns to the end so
// that an enclosing box can go on. The output must allow seeking, as the memory buffers do.
int64_t end_box(MxIOContext *pb, int64_t pos)
{
    const int64_t cur = mxio_tell(pb);
    mxio_seek(pb, pos, SEEK_SET);
    mxio_wb32(pb, static_cast<uint32_t>(cur - pos));
    mxio_seek(pb, cur, SEEK_SET);
    return cur - pos;
}

namespace {

// Bit tested in flush(): without it no fragment is written by any trigger.
constexpr int kFlagFragment = 2;
constexpr const char *kEncoderId = "Lmxf54.11.100";

// Each of these 16-byte identifiers follows the "uuid" tag directly, ahead of the version and
// flags.
constexpr uint8_t kTfxdUuid[16] = {0x6D, 0x1D, 0x9B, 0x05, 0x42, 0xD5, 0x44, 0xE6,
                                   0x80, 0xE2, 0x14, 0x1D, 0xAF, 0xF7, 0x57, 0xB2};
constexpr uint8_t kTfrfUuid[16] = {0xD4, 0x80, 0x7E, 0xF2, 0xCA, 0x39, 0x46, 0x95,
                                   0x8E, 0x54, 0x26, 0xCB, 0x9E, 0x46, 0xA7, 0x9F};
constexpr uint8_t kManifestUuid[16] = {0xA5, 0xD4, 0x0B, 0x30, 0xE8, 0x14, 0x11, 0xDD,
                                       0xBA, 0x2F, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// Works in chunks of up to 256 bytes: 300 zeros go out as 256 and then 44. A count of zero or less
// writes nothing.
void put_zeros(MxIOContext *pb, int64_t n)
{
    static constexpr uint8_t kZeros[256] = {};
    while (n > 0) {
        const int chunk = static_cast<int>(std::min<int64_t>(n, sizeof kZeros));
        mxio_write(pb, kZeros, chunk);
        n -= chunk;
    }
}

// Hands the buffer to its owner only on success; after a failure b is unchanged.
int open_buf(DynBuf &b)
{
    MxIOContext *pb = nullptr;
    const int ret = mxio_open_dyn_buf(&pb);
    if (ret < 0)
        return ret;
    b.reset(pb);
    return 0;
}

// The bytes of a memory buffer, which is closed.
struct Taken {
    // Owned by this object and freed in the destructor. Copying is deleted because two owners
    // would free the same bytes twice.
    uint8_t *data = nullptr;
    int size = 0;
    Taken() = default;
    Taken(const Taken &) = delete;
    Taken &operator=(const Taken &) = delete;
    ~Taken() { mx_free(data); }
};

// Gives up ownership before closing, or the deleter would close the buffer a second time. The
// target must be empty, since its old pointer is overwritten without being freed. A negative size
// is the error code.
int take(DynBuf &b, Taken &out)
{
    out.size = mxio_close_dyn_buf(b.release(), &out.data);
    return out.size < 0 ? out.size : 0;
}

// Writes the first bytes of the samples out and keeps the rest (a held
// sample) for the next fragment; a failed append fails the fragment.
int write_samples(MxIOContext *pb, SampleBuffer &b, int64_t bytes)
{
    // Checked before the first byte goes out, so samples missing from the buffer are not passed
    // off as a full payload.
    const int ret = b.error();
    if (ret < 0)
        return ret;
    mxio_write(pb, b.data(), static_cast<int>(bytes));
    if (bytes < b.size())
        return b.keep_tail(b.size() - bytes);
    b.reset();
    return 0;
}

uint32_t flag_word(const Sample &smp)
{
    return smp.sync ? kKeySampleFlags : kDeltaSampleFlags;
}

// Decode duration of sample k of track i: up to the next sample, the last
// up to the end of the track.
int64_t sample_duration(const Host &h, size_t i, const TrackInfo &t, size_t k)
{
    // With samples at 0 and 1024 in a track that starts at 0 and lasts 2048, both get a duration
    // of 1024: the first from its neighbour, the second from the track's end.
    const int64_t next = k + 1 < t.nb_samples ? h.sample(i, k + 1).dts : t.start_dts + t.duration;
    return next - h.sample(i, k).dts;
}

// Samples of the track that go out in this fragment.
size_t going_out(const TrackInfo &t)
{
    // A held sample is the last one of the track. With a single sample that is held the result is
    // 0 and the track sits this fragment out; an empty track gives 0 without wrapping around.
    return t.nb_samples - (t.frag->hold && t.nb_samples ? 1 : 0);
}

// Bytes of those samples at the front of the track's buffer.
int64_t bytes_out(const Host &h, size_t i, const TrackInfo &t)
{
    // Relies on the buffer holding exactly the samples the host lists, in the same order. With
    // 5000 bytes buffered and a held last sample of 700, 4300 bytes go out.
    return t.frag->buf.size() - (going_out(t) < t.nb_samples ? h.sample(i, t.nb_samples - 1).size : 0);
}

// Ends at the decode time of the held sample if there is one, so that adding this duration to
// frag_start lands on the first sample of the next fragment.
int64_t fragment_duration(const Host &h, size_t i, const TrackInfo &t)
{
    const size_t n = going_out(t);
    if (!n)
        return 0;
    const int64_t end = n < t.nb_samples ? h.sample(i, n).dts : t.start_dts + t.duration;
    return end - h.sample(i, 0).dts;
}

// Where a "trun" data offset field sits inside the moof being built, and
// the track's place inside the following "mdat" payload.
struct OffsetPatch {
    // Position inside the moof buffer, not in the output file.
    int64_t field;
    int64_t data_offset;
};

// Describes one track's samples compactly: it picks defaults for "tfhd", scans the samples for
// values that differ, and gives "trun" a per-sample column only for those. At least one sample
// must be going out, as sample 0 is read unconditionally. The data offset stays zero here and is
// queued in patches.
void write_traf(MxIOContext *moof, int64_t moof_offset, Host &h, size_t i, const Options &o,
                std::vector<OffsetPatch> &patches)
{
    const TrackInfo t = h.track(i);
    const size_t n = going_out(t);
    const int64_t traf = start_box(moof, "traf");

    const uint32_t default_flags = t.video ? kDeltaSampleFlags : kKeySampleFlags;
    // Smooth Streaming writes no default duration or size; the comparison
    // below then uses values no sample has.
    int64_t default_duration = 0, default_size = -1;
    // 0x01 announces the base data offset and 0x20 the default sample flags; 0x08 and 0x10 below
    // announce default duration and size. Each bit must match a field written after the track id,
    // in this order.
    uint32_t tfhd_flags = 0x01 | 0x20;
    if (!o.ism) {
        tfhd_flags |= 0x08 | 0x10;
        default_duration = sample_duration(h, i, t, 0);
        default_size = h.sample(i, 0).size;
    }
    const int64_t tfhd = start_box(moof, "tfhd");
    mxio_w8(moof, 0);
    mxio_wb24(moof, tfhd_flags);
    mxio_wb32(moof, static_cast<uint32_t>(t.track_id));
    // Using the moof's own position as the base makes the "trun" data offset relative to the start
    // of the moof, which is what build_moof() fills in.
    mxio_wb64(moof, static_cast<uint64_t>(moof_offset));
    if (tfhd_flags & 0x08)
        mxio_wb32(moof, static_cast<uint32_t>(default_duration));
    if (tfhd_flags & 0x10)
        mxio_wb32(moof, static_cast<uint32_t>(default_size));
    mxio_wb32(moof, default_flags);
    end_box(moof, tfhd);

    uint32_t trun_flags = 0x001;
    for (size_t k = 0; k < n; k++) {
        const Sample smp = h.sample(i, k);
        // One sample that differs is enough to add the column for all. Durations of 1024, 1024 and
        // 500 set 0x100, while three times 1024 leave it out and save 4 bytes a sample.
        if (sample_duration(h, i, t, k) != default_duration)
            trun_flags |= 0x100;
        if (static_cast<int64_t>(smp.size) != default_size)
            trun_flags |= 0x200;
        // Sample 0 is left out because a single first-sample field can carry its flags. A video
        // keyframe followed by deltas thus needs no flags column, but a second keyframe does.
        if (k > 0 && flag_word(smp) != default_flags)
            trun_flags |= 0x400;
    }
    // The first-sample flags and the per-sample flags exclude each other; with the column present,
    // sample 0 has its flags there.
    if (!(trun_flags & 0x400))
        trun_flags |= 0x004;
    if (t.ctts)
        trun_flags |= 0x800;
    const int64_t trun = start_box(moof, "trun");
    mxio_w8(moof, 0);
    mxio_wb24(moof, trun_flags);
    mxio_wb32(moof, static_cast<uint32_t>(n));
    // The field's position is noted before its placeholder is written, since the final value
    // depends on the size of the complete moof.
    patches.push_back({mxio_tell(moof), t.frag->data_offset});
    mxio_wb32(moof, 0);
    if (trun_flags & 0x004)
        mxio_wb32(moof, flag_word(h.sample(i, 0)));
    // The columns must come in the order duration, size, flags, composition offset, and match the
    // bits in trun_flags exactly, or a reader would lose its place.
    for (size_t k = 0; k < n; k++) {
        const Sample smp = h.sample(i, k);
        if (trun_flags & 0x100)
            mxio_wb32(moof, static_cast<uint32_t>(sample_duration(h, i, t, k)));
        if (trun_flags & 0x200)
            mxio_wb32(moof, smp.size);
        if (trun_flags & 0x400)
            mxio_wb32(moof, flag_word(smp));
        if (trun_flags & 0x800)
            mxio_wb32(moof, static_cast<uint32_t>(smp.cts));
    }
    end_box(moof, trun);

    if (o.ism) {
        // 44 is 8 bytes of header, 16 of identifier, 4 of version and flags, and two 64-bit
        // values, the start time and the duration.
        mxio_wb32(moof, 44);
        put_tag(moof, "uuid");
        mxio_write(moof, kTfxdUuid, 16);
        mxio_w8(moof, 1);
        mxio_wb24(moof, 0);
        mxio_wb64(moof, static_cast<uint64_t>(t.frag->frag_start));
        mxio_wb64(moof, static_cast<uint64_t>(fragment_duration(h, i, t)));
        if (o.lookahead > 0) {
            // Room for the look-ahead box written once the next fragments
            // are known.
            t.frag->tfrf_pos = moof_offset + mxio_tell(moof);
            // Large enough for a look-ahead box with all its entries: 29 fixed bytes and 16 for
            // each entry, so 61 for a look-ahead of 2. Until it is patched, the "free" tag makes
            // readers skip it.
            const int64_t size = 16 * static_cast<int64_t>(o.lookahead) + 29;
            mxio_wb32(moof, static_cast<uint32_t>(size));
            put_tag(moof, "free");
            put_zeros(moof, size - 8);
        }
    }
    end_box(moof, traf);
}

// The "moof" of track only (or of every track with samples when only < 0),
// built in memory with its data offsets pointing into the "mdat" payload
// that follows it.
int build_moof(Host &h, const State &st, const Options &o, int64_t moof_offset, int only, Taken &out)
{
    DynBuf buf;
    int ret = open_buf(buf);
    if (ret < 0)
        return ret;
    MxIOContext *moof = buf.get();
    const int64_t pos = start_box(moof, "moof");
    mxio_wb32(moof, 16);
    put_tag(moof, "mfhd");
    mxio_wb32(moof, 0);
    // The sequence number is the count of fragments already written, so it has to be read before
    // flush_later() raises it.
    mxio_wb32(moof, static_cast<uint32_t>(st.fragments));
    std::vector<OffsetPatch> patches;
    for (size_t i = 0; i < h.nb_tracks(); i++) {
        if (only >= 0 && i != static_cast<size_t>(only))
            continue;
        if (going_out(h.track(i)))
            write_traf(moof, moof_offset, h, i, o, patches);
    }
    // The offsets can be filled in only now, because they depend on the size of all the track
    // boxes together.
    const int64_t size = mxio_tell(moof) - pos;
    for (const OffsetPatch &p : patches) {
        mxio_seek(moof, p.field, SEEK_SET);
        // The 8 skips the "mdat" header. With a moof of 400 bytes and a track 1000 bytes into the
        // payload, the offset is 1408.
        mxio_wb32(moof, static_cast<uint32_t>(size + 8 + p.data_offset));
    }
    // end_box() measures up to the current position, so the position must be back at the end after
    // the patches.
    mxio_seek(moof, pos + size, SEEK_SET);
    end_box(moof, pos);
    return take(buf, out);
}

// Rewrites the look-ahead boxes of this track's earlier fragments now that
// one more fragment (the last record) is known: fragment k lists the times
// and durations of the fragments after it, at most lookahead of them.
void patch_lookahead(MxIOContext *pb, const TrackFrag &t, int lookahead)
{
    // Saved and restored around the patches, so that the next moof still lands at the offset the
    // caller has already recorded.
    const int64_t back = mxio_tell(pb);
    const int64_t n = static_cast<int64_t>(t.records.size());
    for (int64_t j = 0; j < lookahead; j++) {
        // The newest record is n - 1, and fragment k has j + 1 fragments after it. With 4 records
        // and a look-ahead of 2, record 2 lists record 3, then record 1 lists records 2 and 3.
        const int64_t k = n - j - 2;
        if (k < 0)
            break;
        const Record &r = t.records[static_cast<size_t>(k)];
        // Zero marks a record for which no room was reserved.
        if (!r.tfrf_pos)
            continue;
        mxio_seek(pb, r.tfrf_pos, SEEK_SET);
        // 45 bytes hold one entry and each further one adds 16. The box overwrites the start of
        // the reserved room and must not grow past it.
        mxio_wb32(pb, static_cast<uint32_t>(16 * j + 45));
        put_tag(pb, "uuid");
        mxio_write(pb, kTfrfUuid, 16);
        mxio_w8(pb, 1);
        mxio_wb24(pb, 0);
        mxio_w8(pb, static_cast<int>(j + 1));
        for (int64_t m = 0; m <= j; m++) {
            const Record &next = t.records[static_cast<size_t>(k + m + 1)];
            mxio_wb64(pb, static_cast<uint64_t>(next.time));
            mxio_wb64(pb, static_cast<uint64_t>(next.duration));
        }
        // The unused room becomes a "free" box again, so that the boxes still fill the track box
        // exactly. For a look-ahead of 2 and one entry, 45 + 16 gives the reserved 61.
        if (j + 1 < lookahead) {
            const int64_t rest = (lookahead - j - 1) * 16;
            mxio_wb32(pb, static_cast<uint32_t>(rest));
            put_tag(pb, "free");
            put_zeros(pb, rest - 8);
        }
    }
    mxio_seek(pb, back, SEEK_SET);
}

// A fragment is written before the next packet of a track may have told
// the duration of its last sample; a sample without duration takes that of
// the sample before it, so that the next fragment starts where the next
// packet is (at a constant rate) instead of on top of the last one.
void close_open_ends(Host &h)
{
    for (size_t i = 0; i < h.nb_tracks(); i++) {
        const TrackInfo t = h.track(i);
        if (!t.frag->open_end)
            continue;
        t.frag->open_end = false;
        // A lone sample has no predecessor whose duration it could take.
        if (t.nb_samples < 2)
            continue;
        const int64_t last = h.sample(i, t.nb_samples - 1).dts;
        const int64_t before = h.sample(i, t.nb_samples - 2).dts;
        // Extends only when the track still ends at the last sample's start, meaning that sample
        // has no duration yet. With samples at 0, 40 and 80 and a track end of 80, the end moves
        // to 120.
        if (last > before && t.start_dts + t.duration == last)
            h.extend(i, last - before);
    }
}

// The first fragment without empty_moov: its samples are described by the
// movie box, which goes out before them.
int flush_first(MxFormatContext *s, Host &h, State &st, bool force)
{
    MxIOContext *pb = s->pb;
    // Unless forced, waits until every track has a sample. Returning 0 leaves all samples
    // buffered, and a later call tries again.
    bool all = true;
    for (size_t i = 0; i < h.nb_tracks(); i++)
        all &= h.track(i).nb_samples > 0;
    if (!all && !force)
        return 0;
    close_open_ends(h);
    const int64_t shared = st.shared.size();
    const int64_t here = mxio_tell(pb);
    // The chunk offsets depend on the movie box size, which (through
    // "co64") may depend on the offsets: measure until it holds still.
    Taken moov;
    int64_t size = 0;
    // Each pass lays the movie box out with offsets based on the size from the pass before. If the
    // first pass measures 900 bytes, the second uses 900, and if it measures 900 again the offsets
    // are right. A third pass leaves room for one change of size.
    for (int pass = 0; pass < 3; pass++) {
        // All tracks get the same start, the first payload byte after the movie box and the 8-byte
        // "mdat" header, because their samples share one buffer here.
        for (size_t i = 0; i < h.nb_tracks(); i++)
            h.track(i).frag->data_offset = here + size + 8;
        DynBuf buf;
        int ret = open_buf(buf);
        if (ret < 0)
            return ret;
        ret = h.write_moov(buf.get(), true);
        if (ret < 0)
            return ret;
        Taken measured;
        if ((ret = take(buf, measured)) < 0)
            return ret;
        const bool settled = measured.size == size;
        size = measured.size;
        // Keeps the newest bytes; the previous attempt moves into measured and is freed at the end
        // of the pass.
        std::swap(moov.data, measured.data);
        std::swap(moov.size, measured.size);
        if (settled)
            break;
    }
    st.moov_pos = here;
    mxio_write(pb, moov.data, moov.size);
    if (st.shared) {
        mxio_wb32(pb, static_cast<uint32_t>(shared + 8));
        put_tag(pb, "mdat");
        const int ret = write_samples(pb, st.shared, shared);
        if (ret < 0)
            return ret;
    }
    // From here on flush() takes the flush_later() path and sample_buffer() hands out a buffer for
    // each track.
    st.fragments++;
    h.buffered() = 0;
    for (size_t i = 0; i < h.nb_tracks(); i++) {
        const TrackInfo t = h.track(i);
        if (!t.nb_samples)
            continue;
        // The duration is computed from the samples, so this must come before they are dropped.
        t.frag->frag_start += fragment_duration(h, i, t);
        h.drop_samples(i, t.nb_samples);
    }
    return mxio_flush(pb);
}

// A later fragment. Unless forced (trailer, memory ceiling), a track whose
// last sample came without duration keeps that sample for the next
// fragment; forced, the sample takes the duration of the one before it.
int flush_later(MxFormatContext *s, Host &h, State &st, const Options &o, bool force)
{
    MxIOContext *pb = s->pb;
    const bool separate = o.flags & kFlagSeparateMoof;
    if (force)
        close_open_ends(h);
    int64_t total = 0, held = 0;
    int first = -1;
    // First pass: settles for every track what is held and where its bytes will lie, before
    // anything is written, because a shared moof describes all tracks at once. Tracks sending 3000
    // and 500 bytes get offsets 0 and 3000 and a total of 3500.
    for (size_t i = 0; i < h.nb_tracks(); i++) {
        const TrackInfo t = h.track(i);
        TrackFrag &f = *t.frag;
        // Chapter and timecode tracks get no later packet to wait for.
        f.hold = f.open_end && !force && t.stream;
        if (!f.buf)
            continue;
        const int64_t out = bytes_out(h, i, t);
        f.data_offset = separate ? 0 : total;
        total += out;
        held += f.buf.size() - out;
        if (first < 0 && out)
            first = static_cast<int>(i);
    }
    if (!total)
        return 0;
    // Second pass: writes. In shared mode the first track with bytes writes the moof and the
    // "mdat" header for all, and the tracks then append their samples in the order the offsets
    // were given out.
    for (size_t i = 0; i < h.nb_tracks(); i++) {
        const TrackInfo t = h.track(i);
        TrackFrag &f = *t.frag;
        const int64_t duration = fragment_duration(h, i, t);
        // Taken before the samples are dropped, since it looks up the size of the held sample in
        // the host.
        const int64_t out = f.buf ? bytes_out(h, i, t) : 0;
        bool opens_moof;
        int only = -1;
        int64_t mdat_size = total;
        if (separate) {
            if (!out)
                continue;
            opens_moof = true;
            only = static_cast<int>(i);
            mdat_size = out;
        } else {
            opens_moof = static_cast<int>(i) == first;
        }
        if (opens_moof) {
            const int64_t moof_offset = mxio_tell(pb);
            // Recorded before anything is written: a failed allocation
            // leaves no half-recorded fragment behind.
            f.records.push_back({moof_offset, f.frag_start, duration, 0});
            if (o.ism && o.lookahead > 0)
                patch_lookahead(pb, f, o.lookahead);
            Taken moof;
            int ret = build_moof(h, st, o, moof_offset, only, moof);
            if (ret < 0) {
                f.records.pop_back();
                return ret;
            }
            mxio_write(pb, moof.data, moof.size);
            // Known only after build_moof() has laid out this track's box; the record was pushed
            // with 0 until then.
            f.records.back().tfrf_pos = o.ism && o.lookahead > 0 ? f.tfrf_pos : 0;
            st.fragments++;
            mxio_wb32(pb, static_cast<uint32_t>(mdat_size + 8));
            put_tag(pb, "mdat");
        }
        if (going_out(t)) {
            f.frag_start += duration;
            h.drop_samples(i, going_out(t));
        }
        // Also runs for a track that sends nothing in shared mode: zero bytes are written and its
        // held sample stays in the buffer.
        if (f.buf) {
            const int ret = write_samples(pb, f.buf, out);
            if (ret < 0)
                return ret;
        }
        // Cleared once the fragment is out, so that the sample kept back counts as an ordinary one
        // again.
        f.hold = false;
    }
    // Held samples are still in memory and keep counting towards the size trigger and the memory
    // ceiling.
    h.buffered() = static_cast<uint64_t>(held);
    return mxio_flush(pb);
}

} // namespace

// Until the first fragment is out, all tracks write into one shared buffer, so their samples lie
// in order of arrival. The result is null if the context cannot be allocated.
MxIOContext *sample_buffer(State &st, TrackFrag &t)
{
    return (st.fragments ? t.buf : st.shared).io();
}

int flush(MxFormatContext *s, Host &h, State &st, const Options &o, bool force)
{
    if (!(o.flags & kFlagFragment))
        return 0;
    if (!st.fragments)
        return flush_first(s, h, st, force);
    return flush_later(s, h, st, o, force);
}

// Must run before the packet is added to its track: it decides whether the samples already
// buffered go out first, so that the packet opens the next fragment.
int before_packet(MxFormatContext *s, Host &h, State &st, const Options &o, size_t i, MxRational tb,
                  MxMediaType type, const MxPacket *pkt)
{
    const TrackInfo t = h.track(i);
    int64_t duration = 0;
    if (t.nb_samples && t.stream && pkt->dts != MX_NOPTS_VALUE) {
        int64_t delta;
        // A difference overflows only when the two times have opposite signs, so the sign of the
        // packet's time tells which limit to clamp to.
        if (__builtin_sub_overflow(pkt->dts, h.sample(i, 0).dts, &delta))
            delta = pkt->dts > 0 ? INT64_MAX : INT64_MIN;
        duration = mx_rescale_q(delta, tb, MX_TIME_BASE_Q);
    }
    const uint64_t size = static_cast<uint64_t>(std::max(pkt->size, 0));
    // A maximum of 0 switches its trigger off. With a limit of 1000 bytes and 900 buffered, a
    // packet of 100 sets off a flush. The keyframe trigger needs a buffered sample, so a track's
    // first keyframe causes none.
    const bool wanted = (o.max_duration && duration >= o.max_duration) ||
                        (o.max_size && h.buffered() + size >= static_cast<uint64_t>(o.max_size)) ||
                        ((o.flags & kFlagFragKeyframe) && type == MXMEDIA_TYPE_VIDEO && t.nb_samples &&
                         (pkt->flags & MX_PKT_FLAG_KEY));
    // The minimum duration holds back all three triggers alike, but not the memory ceiling below,
    // which is forced.
    if (wanted && duration >= o.min_duration) {
        const int ret = flush(s, h, st, o, false);
        if (ret < 0)
            return ret;
    }
    if (size > kMaxBufferedBytes) {
        mx_log(s, MX_LOG_ERROR, "packet of %d bytes is larger than a fragment can hold\n", pkt->size);
        return MXERROR(EINVAL);
    }
    // Memory buffers end at 1 GiB: write what is there before that, whatever
    // the triggers said.
    if (h.buffered() + size > kMaxBufferedBytes)
        return flush(s, h, st, o, true);
    return 0;
}

void write_mvex(MxIOContext *pb, std::span<const int> track_ids)
{
    // Each "trex" takes 32 bytes: 8 of header, 4 of version and flags, and five 32-bit fields.
    mxio_wb32(pb, static_cast<uint32_t>(8 + 32 * track_ids.size()));
    put_tag(pb, "mvex");
    for (int id : track_ids) {
        mxio_wb32(pb, 32);
        put_tag(pb, "trex");
        mxio_wb32(pb, 0);
        mxio_wb32(pb, static_cast<uint32_t>(id));
        // Sample description index 1 takes effect for every fragment, because "tfhd" carries none
        // of its own. The zeros after it are default duration, size and flags, which the fragments
        // state themselves.
        mxio_wb32(pb, 1);
        mxio_wb32(pb, 0);
        mxio_wb32(pb, 0);
        mxio_wb32(pb, 0);
    }
}

// Forces out what is left, held samples included, and only then builds the random access index,
// which needs the complete list of records. With kFlagIsml the index box is written empty.
int finish(MxFormatContext *s, Host &h, State &st, const Options &o)
{
    MxIOContext *pb = s->pb;
    int ret = flush(s, h, st, o, true);
    if (ret < 0)
        return ret;
    DynBuf buf;
    if ((ret = open_buf(buf)) < 0)
        return ret;
    MxIOContext *mfra = buf.get();
    const int64_t pos = start_box(mfra, "mfra");
    if (!(o.flags & kFlagIsml)) {
        for (size_t i = 0; i < h.nb_tracks(); i++) {
            const TrackInfo t = h.track(i);
            const std::vector<Record> &records = t.frag->records;
            if (records.empty())
                continue;
            // 24 fixed bytes and 19 for each entry: two 64-bit values and three single bytes. Two
            // records make 62.
            mxio_wb32(mfra, static_cast<uint32_t>(24 + 19 * records.size()));
            put_tag(mfra, "tfra");
            mxio_w8(mfra, 1);
            mxio_wb24(mfra, 0);
            mxio_wb32(mfra, static_cast<uint32_t>(t.track_id));
            // Zero length codes mean that the three numbers ending each entry take one byte
            // apiece.
            mxio_wb32(mfra, 0);
            mxio_wb32(mfra, static_cast<uint32_t>(records.size()));
            for (const Record &r : records) {
                mxio_wb64(mfra, static_cast<uint64_t>(r.time));
                mxio_wb64(mfra, static_cast<uint64_t>(r.moof_offset));
                // Track box, run and sample number, all counted from 1. They hold because a record
                // belongs to the track that opened its moof, which is the first one described in
                // it.
                mxio_w8(mfra, 1);
                mxio_w8(mfra, 1);
                mxio_w8(mfra, 1);
            }
        }
        mxio_wb32(mfra, 16);
        put_tag(mfra, "mfro");
        mxio_wb32(mfra, 0);
        // The size of the whole index box: the bytes so far plus the 4 of this field. As the last
        // field of the file it lets a reader find the start of the index from the end.
        mxio_wb32(mfra, static_cast<uint32_t>(mxio_tell(mfra) - pos + 4));
    }
    end_box(mfra, pos);
    Taken bytes;
    if ((ret = take(buf, bytes)) < 0)
        return ret;
    mxio_write(pb, bytes.data, bytes.size);
    return mxio_flush(pb);
}

// Returns the parameter sets with start codes in front. Annex B input is passed through unchanged;
// a configuration record is unpacked, and one that is truncated or lacks either kind of set gives
// an empty result rather than a partial one.
std::vector<uint8_t> h264_private_data(std::span<const uint8_t> setup)
{
    if (setup.empty())
        return {};
    if (avc::is_annexb(setup))
        return {setup.begin(), setup.end()};
    // AVC decoder configuration record (ISO/IEC 14496-15 5.2.4.1).
    if (setup.size() < 7 || setup[0] != 1)
        return {};
    std::vector<uint8_t> out;
    // Byte 5 holds the number of sequence parameter sets, after version, profile, compatibility,
    // level and length size.
    size_t p = 5;
    for (int kind = 0; kind < 2; kind++) {
        if (p >= setup.size())
            return {};
        // The sequence count uses only the low 5 bits, so 0xE1 means one set; the picture count in
        // the second round uses the full byte.
        const unsigned count = kind ? setup[p] : setup[p] & 0x1F;
        p++;
        if (!count)
            return {};
        for (unsigned n = 0; n < count; n++) {
            if (p + 2 > setup.size())
                return {};
            // Lengths are 16-bit big-endian: the bytes 0x00 0x19 announce 25 bytes.
            const size_t len = static_cast<size_t>(setup[p]) << 8 | setup[p + 1];
            p += 2;
            if (!len || p + len > setup.size())
                return {};
            static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
            out.insert(out.end(), kStart, kStart + 4);
            out.insert(out.end(), setup.begin() + static_cast<long>(p), setup.begin() + static_cast<long>(p + len));
            p += len;
        }
    }
    return out;
}

namespace {

// Writes two uppercase digits for each byte, high half first: 0x0A becomes "0A".
std::string hex(std::span<const uint8_t> d)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(d.size() * 2);
    for (uint8_t b : d) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

void param(std::string &out, const char *name, int64_t value)
{
    // Long enough for the short fixed names passed below and any 64-bit number; snprintf would cut
    // off a longer line.
    char line[160];
    std::snprintf(line, sizeof line, "<param name=\"%s\" value=\"%" PRId64 "\" valuetype=\"data\"/>\n", name, value);
    out += line;
}

// The value goes in without XML escaping, so it must not contain quotes or markup. The callers
// pass hex digits and fixed codes.
void param(std::string &out, const char *name, const std::string &value)
{
    out += "<param name=\"";
    out += name;
    out += "\" value=\"";
    out += value;
    out += "\" valuetype=\"data\"/>\n";
}

} // namespace

std::string manifest_text(std::span<const ManifestTrack> tracks)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    out += "<smil xmlns=\"http://www.w3.org/2001/SMIL20/Language\">\n";
    out += "<head>\n";
    out += "<meta name=\"creator\" content=\"";
    out += kEncoderId;
    out += "\" />\n";
    out += "</head>\n<body>\n<switch>\n";
    for (size_t i = 0; i < tracks.size(); i++) {
        const MxCodecContext *c = tracks[i].codec;
        if (c->codec_type != MXMEDIA_TYPE_VIDEO && c->codec_type != MXMEDIA_TYPE_AUDIO)
            continue;
        const char *name = c->codec_type == MXMEDIA_TYPE_VIDEO ? "video" : "audio";
        out += "<";
        out += name;
        out += " systemBitrate=\"" + std::to_string(c->bit_rate) + "\">\n";
        param(out, "systemBitrate", c->bit_rate);
        // Counts all tracks, including those skipped above, so the third track keeps id 3 even
        // when the second is neither audio nor video.
        param(out, "trackID", static_cast<int64_t>(i) + 1);
        if (c->codec_type == MXMEDIA_TYPE_AUDIO) {
            if (c->codec_id == MX_CODEC_ID_AAC)
                param(out, "FourCC", std::string("AACL"));
            else if (c->codec_id == MX_CODEC_ID_WMAPRO)
                param(out, "FourCC", std::string("WMAP"));
            param(out, "CodecPrivateData", hex(tracks[i].setup));
            param(out, "AudioTag", kv_codec_get_tag(kv_codec_wav_tags, c->codec_id));
            param(out, "Channels", c->channels);
            param(out, "SamplingRate", c->sample_rate);
            param(out, "BitsPerSample", 16);
            // Falls back to 4 when the codec gives no block size.
            param(out, "PacketSize", c->block_align ? c->block_align : 4);
        } else {
            if (c->codec_id == MX_CODEC_ID_H264) {
                const std::vector<uint8_t> priv = h264_private_data(tracks[i].setup);
                // Setup data that cannot be converted leaves the parameter out, while the code and
                // the dimensions are still written.
                if (!priv.empty())
                    param(out, "CodecPrivateData", hex(priv));
                param(out, "FourCC", std::string("H264"));
            } else if (c->codec_id == MX_CODEC_ID_VC1) {
                param(out, "FourCC", std::string("WVC1"));
                param(out, "CodecPrivateData", hex(tracks[i].setup));
            }
            param(out, "MaxWidth", c->width);
            param(out, "MaxHeight", c->height);
            param(out, "DisplayWidth", c->width);
            param(out, "DisplayHeight", c->height);
        }
        out += "</";
        out += name;
        out += ">\n";
    }
    out += "</switch>\n</body>\n</smil>\n";
    return out;
}

void write_manifest(MxIOContext *pb, std::span<const ManifestTrack> tracks)
{
    const std::string text = manifest_text(tracks);
    // 28 is 8 bytes of header, 16 of identifier and 4 of version and flags. The text is complete
    // before the size is written, so nothing has to be patched, and it is stored without a
    // terminating zero.
    mxio_wb32(pb, static_cast<uint32_t>(28 + text.size()));
    put_tag(pb, "uuid");
    mxio_write(pb, kManifestUuid, 16);
    mxio_wb32(pb, 0);
    mxio_write(pb, reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
}

} // namespace kv::movfrag
