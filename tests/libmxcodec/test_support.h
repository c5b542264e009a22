// Shared pieces of the codec layer tests: a log recorder and a set of small
// codec records registered once per test process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libmxcodec/codec.h"

namespace kvtest {

// Owns a context: closes it, then frees it.
struct ContextDeleter {
    void operator()(MxCodecContext *c) const;
};
using ContextPtr = std::unique_ptr<MxCodecContext, ContextDeleter>;

struct LogLine {
    int level;
    std::string text;
};

// Records every message while alive (and prints nothing).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<LogLine> lines() const;
    bool contains(const std::string &text) const;
    bool contains(int level, const std::string &text) const;

private:
    static void callback(void *ctx, int level, const char *fmt, va_list vl);
    static std::mutex s_mutex;
    static std::vector<LogLine> *s_lines;
    int m_saved_level;
};

// The test codecs, registered in this order by register_test_codecs():
//   video_dec    "kvt_video"   decoder  h264, frame+slice threads, lowres <= 2, private class
//   video_enc    "kvt_video"   encoder  mpeg4, yuv420p only, slice threads
//   audio_enc    "kvt_audio"   encoder  pcm_s16le, s16, 44100/48000, mono/stereo
//   audio_dec    "kvt_audio"   decoder  pcm_s16le
//   exp_enc      "kvt_exp"     encoder  aac, experimental
//   aac_enc      "kvt_aaclib"  encoder  aac
//   exp_dec      "kvt_expdec"  decoder  j2k, experimental, the only one of j2k
//   sub_dec      "kvt_sub"     decoder  srt
//   slow_dec     "kvt_slow"    decoder  vp8; init waits on slow_gate()
//   fail_dec     "kvt_fail"    decoder  theora; init fails with MXERROR(EIO)
struct TestCodecs {
    MxCodec *video_dec, *video_enc, *audio_enc, *audio_dec, *exp_enc, *aac_enc, *exp_dec, *sub_dec, *slow_dec,
        *fail_dec;
};

const TestCodecs &register_test_codecs();

// Private data of "kvt_video": the class pointer, then one int option
// "kvt_depth" (default 7) and one string option "kvt_name".
struct VideoPriv {
    const MxClass *cls;
    int depth;
    char *name;
};

// Calls of the init and close of every test codec since start-up.
int init_calls();
int close_calls();

// The hook that "kvt_slow"'s init runs while it is inside the open.
void set_slow_hook(void (*hook)());

} // namespace kvtest
