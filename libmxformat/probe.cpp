// Input probing: every demuxer scores the first bytes and the file name;
// opened inputs are probed with doubling amounts of data, each byte read once.

#include <algorithm>
#include <cstring>
#include <string_view>

#include "libmxformat/format.h"
#include "libmxformat/format_internal.h"
#include "libmxformat/id3v2_internal.h"
#include "libmxformat/mxio.h"
#include "libmxformat/mxio_internal.h"
#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"

namespace kv {
namespace {

constexpr int kProbeMin = 2048;
constexpr unsigned kProbeMax = 1 << 20;
constexpr int kLowScore = MXPROBE_SCORE_MAX / 4;
// Floor of a probe function's score when the extension matches but the data
// holds nothing past an ID3v2 tag.
constexpr int kNoDataExtensionScore = MXPROBE_SCORE_MAX / 4 - 1;

struct CodecOfFormat {
    std::string_view format;
    MxCodecID codec_id;
    MxMediaType type;
};

// Raw elementary-stream demuxers and the codec of their streams.
constexpr CodecOfFormat kCodecOfFormat[] = {
    {"aac", MX_CODEC_ID_AAC, MXMEDIA_TYPE_AUDIO},         {"ac3", MX_CODEC_ID_AC3, MXMEDIA_TYPE_AUDIO},
    {"dts", MX_CODEC_ID_DTS, MXMEDIA_TYPE_AUDIO},         {"eac3", MX_CODEC_ID_EAC3, MXMEDIA_TYPE_AUDIO},
    {"h264", MX_CODEC_ID_H264, MXMEDIA_TYPE_VIDEO},       {"loas", MX_CODEC_ID_AAC_LATM, MXMEDIA_TYPE_AUDIO},
    {"m4v", MX_CODEC_ID_MPEG4, MXMEDIA_TYPE_VIDEO},       {"mp3", MX_CODEC_ID_MP3, MXMEDIA_TYPE_AUDIO},
    {"mpegvideo", MX_CODEC_ID_MPEG2VIDEO, MXMEDIA_TYPE_VIDEO},
};

// The identifiers are part of the stored and exchanged vocabulary.
static_assert(MX_CODEC_ID_AAC == 0x15002 && MX_CODEC_ID_AC3 == 0x15003 && MX_CODEC_ID_DTS == 0x15004);
static_assert(MX_CODEC_ID_EAC3 == 0x15029 && MX_CODEC_ID_AAC_LATM == 0x15032 && MX_CODEC_ID_MP3 == 0x15001);
static_assert(MX_CODEC_ID_H264 == 0x1C && MX_CODEC_ID_MPEG4 == 0x0D && MX_CODEC_ID_MPEG2VIDEO == 0x02);

} // namespace
} // namespace kv

extern "C" {

int kv_probe_codec_of_format(const char *format_name, enum MxCodecID *codec_id, enum MxMediaType *type)
{
    if (!format_name)
        return 0;
    for (const kv::CodecOfFormat &c : kv::kCodecOfFormat)
        if (c.format == format_name) {
            *codec_id = c.codec_id;
            *type = c.type;
            return 1;
        }
    return 0;
}

const MxInputFormat *mx_probe_input_format3(MxProbeData *pd, int is_opened, int *score_ret)
{
    // Probe functions may always look at the padding, also without data.
    unsigned char no_data_buf[MXPROBE_PADDING_SIZE] = {};
    MxProbeData lpd = *pd;
    if (!lpd.filename)
        lpd.filename = "";
    if (!lpd.buf) {
        lpd.buf = no_data_buf;
        lpd.buf_size = 0;
    }
    // Look behind every ID3v2 tag in front of the data: taggers append a
    // new tag instead of rewriting the old one, so several may follow each
    // other, and the demuxing core reads them all.
    bool no_data = false;
    while (lpd.buf_size > 10 && kv_id3v2_match(lpd.buf, ID3v2_DEFAULT_MAGIC)) {
        const int tag = kv_id3v2_tag_len(lpd.buf);
        if (lpd.buf_size <= tag + 16) {
            no_data = true;
            break;
        }
        lpd.buf += tag;
        lpd.buf_size -= tag;
    }

    const MxInputFormat *best = nullptr;
    int best_score = 0;
    for (const MxInputFormat *f = nullptr; (f = mx_iformat_next(f));) {
        const bool nofile = f->flags & MXFMT_NOFILE;
        if (is_opened == nofile)
            continue;
        const bool ext = f->extensions && mx_match_ext(lpd.filename, f->extensions);
        int score = 0;
        if (f->read_probe) {
            score = f->read_probe(&lpd);
            if (ext)
                score = std::max(score, no_data ? kv::kNoDataExtensionScore : 1);
        } else if (ext) {
            score = MXPROBE_SCORE_EXTENSION;
        }
        if (score > best_score) {
            best_score = score;
            best = f;
        } else if (score == best_score) {
            best = nullptr; // a tie decides nothing
        }
    }
    if (score_ret)
        *score_ret = best_score;
    return best;
}

const MxInputFormat *mx_probe_input_format2(MxProbeData *pd, int is_opened, int *score_max)
{
    int score = 0;
    const MxInputFormat *f = mx_probe_input_format3(pd, is_opened, &score);
    if (score > *score_max) {
        *score_max = score;
        return f;
    }
    return nullptr;
}

const MxInputFormat *mx_probe_input_format(MxProbeData *pd, int is_opened)
{
    int score = 0;
    return mx_probe_input_format2(pd, is_opened, &score);
}

int mx_probe_input_buffer(MxIOContext *pb, const MxInputFormat **fmt, const char *filename, void *logctx,
                          unsigned int offset, unsigned int max_probe_size)
{
    if (!pb || !fmt)
        return MXERROR(EINVAL);
    *fmt = nullptr;
    if (!max_probe_size || max_probe_size > kv::kProbeMax)
        max_probe_size = kv::kProbeMax;
    else if (max_probe_size < static_cast<unsigned>(kv::kProbeMin))
        return MXERROR(EINVAL);
    if (offset >= max_probe_size)
        return MXERROR(EINVAL);

    MxProbeData pd = {filename ? filename : "", nullptr, 0};
    unsigned char *buf = nullptr;
    int have = 0; // bytes read so far, all at the start of buf
    bool at_end = false;
    unsigned size = kv::kProbeMin;
    for (; size <= max_probe_size && !*fmt && !at_end;
         size = std::min(size << 1, std::max(max_probe_size, size + 1))) {
        if (size < offset)
            continue;
        auto *grown = static_cast<unsigned char *>(mx_realloc(buf, size + MXPROBE_PADDING_SIZE));
        if (!grown) {
            mx_free(buf);
            return MXERROR(ENOMEM);
        }
        buf = grown;
        // Each step appends only the bytes it adds, so every byte is read once.
        int score = size < max_probe_size ? kv::kLowScore : 0;
        const int r = mxio_read(pb, buf + have, static_cast<int>(size) - have);
        if (r < 0) {
            if (r != MXERROR_EOF) {
                mx_free(buf);
                return r;
            }
            at_end = true;
        } else {
            have += r;
            if (have < static_cast<int>(size)) {
                // A short count is end of input, or a failure the next read
                // would report.
                if (pb->error < 0 && pb->error != MXERROR_EOF) {
                    mx_free(buf);
                    return pb->error;
                }
                at_end = true;
            }
        }
        if (at_end)
            score = 0;
        pd.buf = buf + offset;
        pd.buf_size = std::max(have - static_cast<int>(offset), 0);
        std::memset(pd.buf + pd.buf_size, 0, MXPROBE_PADDING_SIZE);

        *fmt = mx_probe_input_format2(&pd, 1, &score);
        if (*fmt) {
            if (score <= kv::kLowScore)
                mx_log(logctx, MX_LOG_WARNING, "Format %s detected only with low score of %d, misdetection possible!\n",
                       (*fmt)->name, score);
            else
                mx_log(logctx, MX_LOG_DEBUG, "Format %s probed with size=%d and score=%d\n", (*fmt)->name,
                       static_cast<int>(size), score);
        }
    }

    if (!*fmt) {
        mx_free(buf);
        return MXERROR_INVALIDDATA;
    }
    const int r = kvio_reuse_probe_buffer(pb, buf, have);
    if (r < 0) {
        mx_free(buf);
        return r;
    }
    return 0;
}

} // extern "C"
