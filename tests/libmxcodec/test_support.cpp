/*
 * Collects the library's log messages for inspection and registers ten small codecs whose
 * callbacks do little more than count, wait or fail. A LogCapture swaps in its own log callback,
 * which appends to a shared list under a mutex, and puts the default one back when it ends. The
 * codec records are filled in and registered on the first call of register_test_codecs(), and
 * later calls return the same pointers. The counters and the slow hook are process-wide, so their
 * values carry over from one test to the next.
 */
#include "test_support.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "libmxutil/channel_layout.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/samplefmt.h"

namespace kvtest {

// Closing comes first because it still needs the context that mx_free then gives back.
void ContextDeleter::operator()(MxCodecContext *c) const
{
    mxcodec_close(c);
    mx_free(c);
}

// The log callback is a static function, so the list it writes to is static too. Only one
// LogCapture may therefore be alive at a time.
std::mutex LogCapture::s_mutex;
std::vector<LogLine> *LogCapture::s_lines = nullptr;

// The old level is read in the initialiser, before the body raises it to debug, so that the
// destructor can restore it.
LogCapture::LogCapture() : m_saved_level(mx_log_get_level())
{
    std::lock_guard lock(s_mutex);
    s_lines = new std::vector<LogLine>;
    mx_log_set_callback(callback);
    mx_log_set_level(MX_LOG_DEBUG);
}

// The callback is replaced before the list is deleted. A message already on its way then finds a
// null list under the lock and is dropped. It is the default callback that returns, not one set
// before the capture.
LogCapture::~LogCapture()
{
    mx_log_set_callback(mx_log_default_callback);
    mx_log_set_level(m_saved_level);
    std::lock_guard lock(s_mutex);
    delete s_lines;
    s_lines = nullptr;
}

// Formatting happens before the lock is taken. Text beyond 1023 characters is cut, so an expected
// message must be shorter than that to match.
void LogCapture::callback(void *, int level, const char *fmt, va_list vl)
{
    char text[1024];
    std::vsnprintf(text, sizeof(text), fmt, vl);
    std::lock_guard lock(s_mutex);
    if (s_lines)
        s_lines->push_back({level, text});
}

// Returns a copy made under the lock, so callers can walk it while other threads go on logging.
std::vector<LogLine> LogCapture::lines() const
{
    std::lock_guard lock(s_mutex);
    return *s_lines;
}

// The whole message must match, including its trailing newline; a part of it is not enough.
bool LogCapture::contains(const std::string &text) const
{
    for (const LogLine &l : lines())
        if (l.text == text)
            return true;
    return false;
}

bool LogCapture::contains(int level, const std::string &text) const
{
    for (const LogLine &l : lines())
        if (l.level == level && l.text == text)
            return true;
    return false;
}

namespace {

std::atomic<int> g_init_calls{0};
std::atomic<int> g_close_calls{0};
std::atomic<void (*)()> g_slow_hook{nullptr};

int count_init(MxCodecContext *)
{
    g_init_calls++;
    return 0;
}

int count_close(MxCodecContext *)
{
    g_close_calls++;
    return 0;
}

// The call is counted before the hook runs, so a hook that blocks can already be seen in
// init_calls(). The hook is loaded once, so resetting it to null meanwhile cannot come between the
// test and the call.
int slow_init(MxCodecContext *)
{
    g_init_calls++;
    if (auto hook = g_slow_hook.load())
        hook();
    return 0;
}

// Returns without counting, so a failed init does not show in init_calls().
int failing_init(MxCodecContext *)
{
    return MXERROR(EIO);
}

// Reports success without output, for tests that care about the calls around a codec and not about
// pictures or sound.
int fake_decode(MxCodecContext *, void *, int *got, MxPacket *)
{
    *got = 0;
    return 0;
}

int fake_encode2(MxCodecContext *, MxPacket *, const MxFrame *, int *got)
{
    *got = 0;
    return 0;
}

// The offsets point into VideoPriv, and the empty last entry ends the list.
const MxOption kVideoPrivOptions[] = {
    {.name = "kvt_depth", .help = "test depth", .offset = offsetof(VideoPriv, depth), .type = MX_OPT_TYPE_INT,
     .default_val = {.dbl = 7}, .min = 0, .max = 100, .flags = MX_OPT_FLAG_DECODING_PARAM | MX_OPT_FLAG_VIDEO_PARAM},
    {.name = "kvt_name", .help = "test name", .offset = offsetof(VideoPriv, name), .type = MX_OPT_TYPE_STRING,
     .default_val = {.str = nullptr}, .min = 0, .max = 0,
     .flags = MX_OPT_FLAG_DECODING_PARAM | MX_OPT_FLAG_VIDEO_PARAM},
    {},
};

const MxClass kVideoPrivClass = {
    .class_name = "kvt_video decoder",
    .item_name = mx_default_item_name,
    .options = kVideoPrivOptions,
    .version = MX_CLASS_VERSION,
};

// Each list has its own end mark: -1 for formats, 0 for rates and layouts, the unknown profile,
// and a pair of null pointers.
const MxProfile kVideoProfiles[] = {{66, "Baseline"}, {100, "High"}, {MX_PROFILE_UNKNOWN, nullptr}};
const int kYuv420Only[] = {MX_PIX_FMT_YUV420P, -1};
const int kS16Only[] = {MX_SAMPLE_FMT_S16, -1};
const int kRates[] = {44100, 48000, 0};
const uint64_t kLayouts[] = {MX_CH_LAYOUT_MONO, MX_CH_LAYOUT_STEREO, 0};
const MxCodecDefault kAudioDefaults[] = {{"b", "64000"}, {"frame_size", "1152"}, {nullptr, nullptr}};

// Sets just one of decode and encode2 and leaves the other null, which keeps each record to one
// kind.
MxCodec make(const char *name, MxMediaType type, MxCodecID id, bool decoder)
{
    MxCodec c{};
    c.name = name;
    c.long_name = name;
    c.type = type;
    c.id = id;
    c.init = count_init;
    c.close = count_close;
    if (decoder)
        c.decode = fake_decode;
    else
        c.encode2 = fake_encode2;
    return c;
}

// The registry links these records themselves through their next field, so they need to live as
// long as the process.
MxCodec g_video_dec, g_video_enc, g_audio_enc, g_audio_dec, g_exp_enc, g_aac_enc, g_exp_dec, g_sub_dec,
    g_slow_dec, g_fail_dec;

// Must run only once: assigning a fresh record over a registered one would clear its next link and
// cut the list. The order matters too, since exp_enc has to precede aac_enc for the lookup that
// passes over experimental codecs.
TestCodecs build_and_register()
{
    g_video_dec = make("kvt_video", MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_H264, true);
    g_video_dec.capabilities = MX_CODEC_CAP_FRAME_THREADS | MX_CODEC_CAP_SLICE_THREADS | MX_CODEC_CAP_DR1;
    g_video_dec.max_lowres = 2;
    g_video_dec.priv_class = &kVideoPrivClass;
    g_video_dec.priv_data_size = sizeof(VideoPriv);
    g_video_dec.profiles = kVideoProfiles;

    g_video_enc = make("kvt_video", MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_MPEG4, false);
    g_video_enc.capabilities = MX_CODEC_CAP_SLICE_THREADS;
    g_video_enc.pix_fmts = kYuv420Only;

    g_audio_enc = make("kvt_audio", MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, false);
    g_audio_enc.sample_fmts = kS16Only;
    g_audio_enc.supported_samplerates = kRates;
    g_audio_enc.channel_layouts = kLayouts;
    g_audio_enc.defaults = kAudioDefaults;

    g_audio_dec = make("kvt_audio", MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_PCM_S16LE, true);

    g_exp_enc = make("kvt_exp", MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC, false);
    g_exp_enc.capabilities = MX_CODEC_CAP_EXPERIMENTAL;
    g_aac_enc = make("kvt_aaclib", MXMEDIA_TYPE_AUDIO, MX_CODEC_ID_AAC, false);

    g_exp_dec = make("kvt_expdec", MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_J2K, true);
    g_exp_dec.capabilities = MX_CODEC_CAP_EXPERIMENTAL;

    g_sub_dec = make("kvt_sub", MXMEDIA_TYPE_SUBTITLE, MX_CODEC_ID_SRT, true);

    g_slow_dec = make("kvt_slow", MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_VP8, true);
    g_slow_dec.init = slow_init;

    // Shares the private class and size of video_dec, so a failing open has private options to
    // deal with.
    g_fail_dec = make("kvt_fail", MXMEDIA_TYPE_VIDEO, MX_CODEC_ID_THEORA, true);
    g_fail_dec.init = failing_init;
    g_fail_dec.priv_class = &kVideoPrivClass;
    g_fail_dec.priv_data_size = sizeof(VideoPriv);

    TestCodecs t{&g_video_dec, &g_video_enc, &g_audio_enc, &g_audio_dec, &g_exp_enc,
                 &g_aac_enc,   &g_exp_dec,   &g_sub_dec,   &g_slow_dec,  &g_fail_dec};
    for (MxCodec *c : {t.video_dec, t.video_enc, t.audio_enc, t.audio_dec, t.exp_enc, t.aac_enc, t.exp_dec,
                       t.sub_dec, t.slow_dec, t.fail_dec})
        mxcodec_register(c);
    return t;
}

} // namespace

// The static local is initialised once even when several threads make the first call together.
const TestCodecs &register_test_codecs()
{
    static const TestCodecs codecs = build_and_register();
    return codecs;
}

int init_calls()
{
    return g_init_calls;
}

int close_calls()
{
    return g_close_calls;
}

// The hook stays set until it is replaced; null switches it off.
void set_slow_hook(void (*hook)())
{
    g_slow_hook = hook;
}

} // namespace kvtest
