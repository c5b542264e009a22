// Test filters standing at the ends of the graphs under test: sources that
// push scripted pictures or sound, a bare pass-through, a sink that needs
// write permission, and sinks that record what reaches them. Each instance
// takes its settings from the opaque pointer of its init call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libmxfilter/filter_internal.h"

namespace kvtest {

// Settings of a source instance (the init opaque; it must outlive the graph).
struct SourceScript {
    MxMediaType type = MXMEDIA_TYPE_VIDEO;
    int w = 33, h = 17;            // video; 0 leaves the size unset
    int format = 0;                // the only format offered (yuv420p, or s16 for sound)
    MxRational time_base{1, 25};
    int sample_rate = 8000;        // sound
    uint64_t channel_layout = 0x4; // mono
    int nb_samples = 64;
    std::vector<int64_t> pts;      // one frame per entry, then MXERROR_EOF
    int perms = MX_PERM_WRITE;     // permissions of the pushed references
    int slice_lines = 5;           // pictures are pushed in slices of this height
    bool bottom_up = false;        // the slices from the bottom up (slice_dir -1)
    int pic_w = 0, pic_h = 0;      // size of the pushed pictures; 0: the link's
    bool set_props = true;         // false: the output pad's config_props leaves the link alone
    // Called with the sink link on every request, before anything is pushed.
    std::function<void(MxFilterLink *)> on_request;
    // The buffers pushed, each still held once by the source until it goes.
    std::vector<MxBufferRef *> kept;
    int requests = 0;

    SourceScript() = default;
    SourceScript(const SourceScript &) = delete;
    SourceScript &operator=(const SourceScript &) = delete;
    // The pool of a freed link stays until its last picture comes back, so
    // the script may outlive the graph or go before it.
    ~SourceScript()
    {
        for (MxBufferRef *ref : kept)
            mxfilter_unref_buffer(ref);
    }
};

// What a recording sink saw, one entry per picture or block.
struct Received {
    int64_t pts;
    const MxFilterBuffer *buf; // the buffer delivered
    const MxFilterBuffer *src_buf; // the buffer received before a copy, or null
    std::vector<uint8_t> lines; // the picture's visible bytes, plane after plane
};

struct SinkLog {
    // What the sink accepts; an empty list leaves the default (everything).
    std::vector<int> formats, rates;
    std::vector<int64_t> layouts;
    std::vector<Received> frames;
    std::vector<std::string> commands; // "cmd arg@pts" in execution order
    MxFilterLink *link = nullptr;
};

// The private block of the filters above, and of a test's own filters that
// take their settings the same way: keep_opaque as init (refusing NULL),
// opaque_of to read them back, sink_formats to accept what log lists.
struct Priv {
    void *opaque;
};
template <typename T> T *opaque_of(MxFilterContext *ctx)
{
    return static_cast<T *>(static_cast<Priv *>(ctx->priv)->opaque);
}
int keep_opaque(MxFilterContext *ctx, const char *args, void *opaque);
int sink_formats(MxFilterContext *ctx, const SinkLog &log);

// The visible bytes of a picture of format, plane after plane.
std::vector<uint8_t> picture_bytes(const MxBufferRef *ref, int format);

// Registered names: "kvt_vsrc" and "kvt_asrc" (opaque: SourceScript), "kvt_pass"
// (bare video pass-through without config_props), "kvt_vsink" and "kvt_asink"
// (opaque: SinkLog), "kvt_wsink" (a video sink whose input needs MX_PERM_WRITE).
const MxFilter &vsrc_filter();
const MxFilter &asrc_filter();
const MxFilter &pass_filter();
const MxFilter &vsink_filter();
const MxFilter &asink_filter();
const MxFilter &wsink_filter();

// Stand-ins for the converters that negotiation inserts, registered as
// "scale" (video) and "aresample" (audio): they accept every format, rate
// and layout on their input and offer them all, in separate lists, on their
// output. Every instance records its name and init arguments here.
const MxFilter &scale_stand_in();
const MxFilter &aresample_stand_in();
std::vector<std::string> &converter_inits(); // "name|args"

// The numpy models of tests/libmxfilter/gain_model.py: jobs are queued
// with their input samples, then run() runs them all under /usr/bin/python3
// and fails the test (naming python3 and numpy) when it cannot. Files are
// exchanged in a temporary directory of the instance's own.
class GainModel {
public:
    GainModel();
    ~GainModel();
    GainModel(const GainModel &) = delete;
    GainModel &operator=(const GainModel &) = delete;
    // args: the job without its file names ("volume s16 2"). @return its index
    size_t add(const std::string &args, const std::vector<uint8_t> &in);
    // Asserts success; call with ASSERT_NO_FATAL_FAILURE.
    void run() const;
    // The expected output of job k.
    std::vector<uint8_t> out(size_t k) const;
    const std::string &args(size_t k) const { return m_jobs[k]; }
    size_t size() const { return m_jobs.size(); }

private:
    std::string path(const char *kind, size_t k) const;
    std::string m_dir;
    std::vector<std::string> m_jobs;
};

// Random bytes of n samples of fmt (packed or planar alike) from seed;
// floats stay finite and reach past full scale (-2..2).
std::vector<uint8_t> random_samples(int fmt, size_t n, uint32_t seed);

// Builds "abuffer=...,<filters>,abuffersink_old" (8000 Hz) in a graph of
// its own, pushes one block of nb_samples samples of fmt and in_layout (the
// bytes as the buffer holds them: interleaved, or plane after plane) and
// stores the bytes of the block that comes out, in the same shape.
// @return 0, or the first error of building, configuring or reading
int run_audio_chain(const std::string &filters, int fmt, uint64_t in_layout, const std::vector<uint8_t> &in,
                    int nb_samples, std::vector<uint8_t> *out);

// Registers the filters above once per process (the stand-ins included).
void register_test_filters();

// Creates an instance in graph and fails the test when that fails.
MxFilterContext *create(MxFilterGraph *graph, const MxFilter &filter, const char *name, void *opaque,
                        const char *args = nullptr);

// A source of script's type linked to a sink (the recording sink of that
// type unless given), in graph; configured unless configure is false.
struct Chain {
    MxFilterContext *src = nullptr, *sink = nullptr;
};
Chain source_to_sink(MxFilterGraph *graph, SourceScript &script, SinkLog &log, const MxFilter *sink = nullptr,
                     bool configure = true);

} // namespace kvtest
