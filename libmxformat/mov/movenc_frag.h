/* Movie fragments of the MP4/QuickTime muxer (ISO/IEC 14496-12 8.8): the
 * "moof"/"mdat" pairs, "mvex", the "mfra" index, and for Smooth Streaming
 * the "tfxd"/"tfrf" boxes and the live manifest. The muxer (movenc.cpp)
 * keeps the sample records; it hands them over through Host. C++ only. */
#ifndef LIBMXFORMAT_MOV_MOVENC_FRAG_H
#define LIBMXFORMAT_MOV_MOVENC_FRAG_H

#ifdef __cplusplus

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/context.h"

namespace kv::movfrag {

/** Writes a four-character code. */
void put_tag(MxIOContext *pb, const char *tag);
/** Opens a box: a size placeholder and the type; returns its position. */
int64_t start_box(MxIOContext *pb, const char *tag);
/** Writes the size of the box opened at pos (seeking back) and returns it. */
int64_t end_box(MxIOContext *pb, int64_t pos);

/** movflags bits the fragment writer reads. */
constexpr int kFlagEmptyMoov = 4;
constexpr int kFlagFragKeyframe = 8;
constexpr int kFlagSeparateMoof = 16;
constexpr int kFlagFragCustom = 32;
constexpr int kFlagIsml = 64;

/** Sample flag words of "trun"/"tfhd" (ISO/IEC 14496-12 8.8.3.1). */
constexpr uint32_t kKeySampleFlags = 0x02000000;
constexpr uint32_t kDeltaSampleFlags = 0x01010000;

/** Bytes a fragment may buffer before it is written whatever the triggers
 * say: memory buffers stop growing at 1 GiB, and the "mdat" size and
 * "trun" data offsets are 32-bit. */
constexpr uint64_t kMaxBufferedBytes = 0x3FF00000;

struct DynBufCloser {
    void operator()(MxIOContext *pb) const;
};
using DynBuf = std::unique_ptr<MxIOContext, DynBufCloser>;

/** Samples of the fragment being assembled, appended whole through a byte
 * I/O context; the memory is kept for the next fragment, so that a long
 * stream does not allocate (and fault in) every fragment anew. */
class SampleBuffer {
public:
    SampleBuffer() = default;
    SampleBuffer(SampleBuffer &&other) noexcept;
    SampleBuffer &operator=(SampleBuffer &&) = delete;
    ~SampleBuffer();

    /** The context to append to (opened on demand), or nullptr on failure. */
    MxIOContext *io();
    explicit operator bool() const { return m_io != nullptr; }
    int64_t size() const { return static_cast<int64_t>(m_bytes.size()); }
    const uint8_t *data() const { return m_bytes.data(); }
    /** First failure of an append, 0 if none. */
    int error() const;
    /** Closes the context and forgets the bytes (not the memory). */
    void reset();
    /** Forgets all but the last n bytes, which move to the front; new bytes
     * follow them. */
    int keep_tail(int64_t n);

private:
    static int append(void *opaque, const uint8_t *buf, int size);
    std::vector<uint8_t> m_bytes;
    MxIOContext *m_io = nullptr;
};

/** One "moof" opened by a track. */
struct Record {
    int64_t moof_offset = 0;
    int64_t time = 0;
    int64_t duration = 0;
    int64_t tfrf_pos = 0; ///< look-ahead placeholder, 0 = none
};

/** Fragment state of one track. */
struct TrackFrag {
    SampleBuffer buf;        ///< samples of the fragment being assembled
    int64_t data_offset = 0; ///< added to the sample positions in the movie box / moof
    int64_t frag_start = 0;  ///< decode time at which the current fragment begins
    int64_t tfrf_pos = 0;    ///< look-ahead placeholder of the current moof
    /** The last sample came without duration: its end is not known until the
     * next packet of the track. */
    bool open_end = false;
    /** The fragment being written leaves that last sample for the next one,
     * whose first packet tells its duration. */
    bool hold = false;
    std::vector<Record> records;
};

/** Muxer-wide fragment state. */
struct State {
    SampleBuffer shared; ///< samples before the first fragment (no empty_moov)
    int64_t fragments = 0; ///< moof sequence counter
    int64_t moov_pos = -1; ///< where the movie box went
};

/** A buffered sample as the fragment writer needs it. */
struct Sample {
    uint64_t pos; ///< offset inside the track's (or the shared) buffer
    int64_t dts;
    uint32_t size;
    int32_t cts;
    bool sync;
};

/** A track as the fragment writer needs it. */
struct TrackInfo {
    TrackFrag *frag;
    int track_id;
    bool video;
    bool ctts;
    bool stream; ///< the track of a stream (not a chapter or timecode track)
    int64_t start_dts;
    int64_t duration;
    size_t nb_samples;
};

/** What the muxer gives the fragment writer. */
class Host {
public:
    virtual size_t nb_tracks() const = 0;
    virtual TrackInfo track(size_t i) = 0;
    virtual Sample sample(size_t i, size_t k) const = 0;
    /** Forgets the first count sample records of track i (they went out in
     * a fragment); the positions of the others count from the first of them. */
    virtual void drop_samples(size_t i, size_t count) = 0;
    /** Lengthens track i by this many ticks (the last sample's duration). */
    virtual void extend(size_t i, int64_t ticks) = 0;
    /** Writes the movie box (with the buffered samples when with_samples). */
    virtual int write_moov(MxIOContext *pb, bool with_samples) = 0;
    /** Bytes buffered for the fragment being assembled (all tracks). */
    virtual uint64_t &buffered() = 0;

protected:
    ~Host() = default;
};

struct Options {
    int flags = 0;        ///< movflags (with the internal fragment bit)
    bool ism = false;     ///< Smooth Streaming mode
    int lookahead = 0;    ///< ism_lookahead
    int max_duration = 0; ///< frag_duration, microseconds
    int min_duration = 0; ///< min_frag_duration, microseconds
    int max_size = 0;     ///< frag_size, bytes
};

/**
 * The buffer a new sample of this track goes to: the shared one while no
 * fragment was written, else the track's own (created on demand).
 *
 * @return the buffer, or nullptr when it cannot be created
 */
MxIOContext *sample_buffer(State &st, TrackFrag &t);

/**
 * Runs the fragment triggers for a packet about to be written to track i
 * (with time base tb and media type type) and flushes when they say so.
 *
 * @return 0 or a negative error code
 */
int before_packet(MxFormatContext *s, Host &h, State &st, const Options &o, size_t i, MxRational tb,
                  MxMediaType type, const MxPacket *pkt);

/**
 * Writes what is buffered as one fragment (one per track with
 * separate_moof). Without force, the first fragment waits until every track
 * holds a sample (its samples are described by the movie box).
 *
 * @return 0 or a negative error code
 */
int flush(MxFormatContext *s, Host &h, State &st, const Options &o, bool force);

/** "mvex" with one "trex" per track id. */
void write_mvex(MxIOContext *pb, std::span<const int> track_ids);

/**
 * The trailer of fragmented output: the last fragment and "mfra".
 *
 * @return 0 or a negative error code
 */
int finish(MxFormatContext *s, Host &h, State &st, const Options &o);

/** A track as the live manifest describes it. */
struct ManifestTrack {
    const MxCodecContext *codec;
    std::span<const uint8_t> setup; ///< the track's setup data
};

/** The manifest text of a live Smooth Streaming feed. */
std::string manifest_text(std::span<const ManifestTrack> tracks);

/** The "uuid" box carrying the manifest text, written whole. */
void write_manifest(MxIOContext *pb, std::span<const ManifestTrack> tracks);

/** Setup data in start-code form: an AVC configuration record becomes its
 * parameter sets, each behind 00 00 00 01; Annex B stays as it is; empty
 * when a record cannot be read. */
std::vector<uint8_t> h264_private_data(std::span<const uint8_t> setup);

} // namespace kv::movfrag

#endif

#endif
