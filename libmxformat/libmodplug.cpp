// The tracker-music demuxer "libmodplug": the whole module is loaded into
// libmodplug, which renders it to 16-bit stereo PCM at 44.1 kHz in packets
// of 512 bytes. On request a second stream of text-mode pictures (the
// "xbin" cells of 8x8 pixels) shows the player's position, coloured by an
// expression.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libmodplug/modplug.h>
}

#include "libmxcodec/mxpacket.h"
#include "libmxformat/context.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/eval.h"
#include "libmxutil/log.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/opt_internal.h"

namespace {

namespace opt = kv::opt;

// In bytes, 5242880. It is the default of the max_size option, and read_header compares against it
// to decide whether its warning should mention that option.
constexpr int kDefaultMaxSize = 5 * 1024 * 1024;
// 128 stereo frames of 4 bytes, about 2.9 ms of sound. Packet timestamps and seeking count in this
// unit.
constexpr int kAudioPacketBytes = 512;
constexpr int kSampleRate = 44100;
// Milliseconds of one audio packet: 512 bytes of 16-bit stereo.
constexpr double kMsPerPacket = 1000.0 * kAudioPacketBytes / (4.0 * kSampleRate);
// The names and positions of the colour expression's variables.
const char *const kVarNames[] = {"x", "y", "w", "h", "t", "speed", "tempo", "order", "pattern", "row", nullptr};
// The order must match kVarNames, because the parsed expression finds its variables by position.
// VAR_COUNT sizes the value arrays and must stay last.
enum { VAR_X, VAR_Y, VAR_W, VAR_H, VAR_TIME, VAR_SPEED, VAR_TEMPO, VAR_ORDER, VAR_PATTERN, VAR_ROW, VAR_COUNT };

// Per-file state of the demuxer. The option fields are filled through the offsets in kOptions, so
// each one's type must match its option there.
struct ModPlugContext {
    const MxClass *mx_class;
    ModPlugFile *f;
    uint8_t *buf;
    MxExpr *expr;
    // Audio packets handed out so far, counted only while the video stream is on. It is the clock
    // for both streams.
    int64_t packet_count;
    // Flipped on each read while the video stream is on: 1 means a picture is due, 0 means audio.
    int video_switch;
    int w, h;           // text cells
    int linesize;       // bytes of a row of cells
    int fsize;          // bytes of a picture
    // options
    int noise_reduction;
    int reverb_depth;
    int reverb_delay;
    int bass_amount;
    int bass_range;
    int surround_depth;
    int surround_delay;
    // 0 means no limit, but then a file of unknown size can't be opened.
    int max_size;
    char *color_eval;
    int video_stream;
    int video_stream_w;
    int video_stream_h;
    int print_textinfo;
};

// One xbin cell per character: repeat count - 1, character, attribute.
void write_text(uint8_t *dst, const char *s, int linesize, int x, int y, int width)
{
    // With 30 cells per row (linesize 90), x = 11 and y = 1 start at byte 90 + 33 = 123.
    dst += y * linesize + x * 3;
    // Text is cut at the right edge of the picture. The row is not checked, so the caller must
    // pass one inside the picture.
    for (int i = 0; s[i] && x + i < width; i++, dst += 3) {
        dst[0] = 0;
        dst[1] = static_cast<uint8_t>(s[i]);
        // Foreground colour 15 on background 0. The background bits are left clear for the colour
        // expression to fill in.
        dst[2] = 0x0F;
    }
}

// Joins the non-empty names under key, one per line, and appends a count to extra. With a total of
// 0, neither the metadata nor extra changes.
void add_names(MxFormatContext *s, const char *key, const char *plural_key, unsigned total,
               unsigned (*name_of)(ModPlugFile *, unsigned, char *), std::string &extra)
{
    auto *m = static_cast<ModPlugContext *>(s->priv_data);
    if (!total)
        return;
    unsigned named = 0;
    // libmodplug numbers instruments and samples from 1 (its name 0 is the
    // song's title).
    for (unsigned i = 1; i <= total; i++) {
        char name[64] = {0};
        name_of(m->f, i, name);
        name[sizeof(name) - 1] = 0;
        if (!*name)
            continue;
        // The separator goes before a name, and named counts only non-empty ones, so blank entries
        // leave no empty lines.
        if (named)
            mx_dict_set(&s->metadata, key, "\n", MX_DICT_APPEND);
        mx_dict_set(&s->metadata, key, name, MX_DICT_APPEND);
        named++;
    }
    char text[64];
    // With 3 of 4 instruments named this gives ", 3/4 instruments"; a single named sample gives ",
    // 1/1 sample".
    std::snprintf(text, sizeof(text), ", %u/%u %s", named, total, total > 1 ? plural_key : key);
    extra += text;
}

unsigned instrument_name(ModPlugFile *f, unsigned i, char *buf)
{
    return ModPlug_InstrumentName(f, i, buf);
}
unsigned sample_name(ModPlugFile *f, unsigned i, char *buf)
{
    return ModPlug_SampleName(f, i, buf);
}

// Also runs after a failed header read, when the module may not have been loaded yet.
int modplug_read_close(MxFormatContext *s)
{
    auto *m = static_cast<ModPlugContext *>(s->priv_data);
    if (m->f)
        ModPlug_Unload(m->f);
    m->f = nullptr;
    mx_expr_free(m->expr);
    m->expr = nullptr;
    mx_freep(&m->buf);
    return 0;
}

// Reads the file, loads the module and sets up streams and metadata. On an error it returns at
// once and leaves what it has allocated to modplug_read_header.
int read_header(MxFormatContext *s)
{
    auto *m = static_cast<ModPlugContext *>(s->priv_data);
    int64_t size = mxio_size(s->pb);
    if (size < 0) {
        mx_log(s, MX_LOG_WARNING, "Could not determine file size\n");
        // With no known size, the limit becomes the buffer size. Without a limit there is nothing
        // to allocate by, hence the error below.
        size = m->max_size;
        if (!size)
            return MXERROR(EINVAL);
    }
    // An 8 MiB file under the default limit is cut to its first 5 MiB and still offered to
    // libmodplug.
    if (m->max_size && m->max_size < size) {
        size = m->max_size;
        mx_log(s, MX_LOG_WARNING,
               "Max file size reach%s, allocating %dB but demuxing is likely to fail due to incomplete buffer\n",
               m->max_size == kDefaultMaxSize ? " (see -max_size)" : "", static_cast<int>(size));
    }
    // The read and load calls below take an int length. Only max_size 0 can lead here, as the
    // option itself stops at 100 MiB.
    if (size > INT_MAX)
        return MXERROR(ENOMEM);
    // An empty file still asks for one byte, so a null result means that memory ran out.
    m->buf = static_cast<uint8_t *>(mx_malloc(size ? static_cast<size_t>(size) : 1));
    if (!m->buf)
        return MXERROR(ENOMEM);
    int got = size ? mxio_read(s->pb, m->buf, static_cast<int>(size)) : 0;
    // End of file counts as zero bytes read, which leaves the verdict on the data to ModPlug_Load.
    if (got == MXERROR_EOF)
        got = 0;
    if (got < 0)
        return got;

    // Parsed once here, then evaluated for each cell of each picture.
    if (m->color_eval) {
        if (int ret = mx_expr_parse(&m->expr, m->color_eval, kVarNames, nullptr, nullptr, nullptr, nullptr, 0, s);
            ret < 0)
            return ret;
    }

    ModPlug_Settings settings;
    // Starts from the library's current settings, so fields not assigned below keep their values.
    ModPlug_GetSettings(&settings);
    // Channels, bits and rate must agree with the stream parameters below and with the 4 bytes per
    // frame in kMsPerPacket.
    settings.mChannels = 2;
    settings.mBits = 16;
    settings.mFrequency = kSampleRate;
    settings.mResamplingMode = MODPLUG_RESAMPLE_FIR;
    // No repeats, so that ModPlug_Read runs dry at the end of the song and the demuxer can report
    // the end of the file.
    settings.mLoopCount = 0;
    if (m->noise_reduction)
        settings.mFlags |= MODPLUG_ENABLE_NOISE_REDUCTION;
    // Either value alone turns the effect on, and both are then passed, even if one is 0. Bass and
    // surround work the same way.
    if (m->reverb_depth || m->reverb_delay) {
        settings.mFlags |= MODPLUG_ENABLE_REVERB;
        settings.mReverbDepth = m->reverb_depth;
        settings.mReverbDelay = m->reverb_delay;
    }
    if (m->bass_amount || m->bass_range) {
        settings.mFlags |= MODPLUG_ENABLE_MEGABASS;
        settings.mBassAmount = m->bass_amount;
        settings.mBassRange = m->bass_range;
    }
    if (m->surround_depth || m->surround_delay) {
        settings.mFlags |= MODPLUG_ENABLE_SURROUND;
        settings.mSurroundDepth = m->surround_depth;
        settings.mSurroundDelay = m->surround_delay;
    }
    // Must come before ModPlug_Load: channels, bits, rate and loop count take effect only when a
    // module is loaded.
    ModPlug_SetSettings(&settings);

    // Only the bytes that were read: a file shorter than its reported size
    // leaves the rest of the buffer undefined.
    m->f = ModPlug_Load(m->buf, got);
    if (!m->f)
        return MXERROR_INVALIDDATA;

    // Audio is created first and the pictures second, matching the stream indexes 0 and 1 that
    // modplug_read_packet writes.
    MxStream *st = mxformat_new_stream(s, nullptr);
    if (!st)
        return MXERROR(ENOMEM);
    // Time base of 1 ms, the unit of ModPlug_GetLength and ModPlug_Seek, so durations and seek
    // targets need no conversion.
    mx_set_pts_info(st, 64, 1, 1000);
    st->duration = ModPlug_GetLength(m->f);
    st->codec->codec_type = MXMEDIA_TYPE_AUDIO;
    st->codec->codec_id = MX_CODEC_ID_PCM_S16LE;
    st->codec->channels = settings.mChannels;
    st->codec->sample_rate = settings.mFrequency;

    if (m->video_stream) {
        MxStream *vst = mxformat_new_stream(s, nullptr);
        if (!vst)
            return MXERROR(ENOMEM);
        mx_set_pts_info(vst, 64, 1, 1000);
        vst->duration = st->duration;
        vst->codec->codec_type = MXMEDIA_TYPE_VIDEO;
        vst->codec->codec_id = MX_CODEC_ID_XBIN;
        vst->codec->width = m->video_stream_w * 8;
        vst->codec->height = m->video_stream_h * 8;
        m->w = m->video_stream_w;
        m->h = m->video_stream_h;
        // Three bytes per cell: the default 30x30 cells give rows of 90 bytes and pictures of 2700
        // bytes.
        m->linesize = m->w * 3;
        m->fsize = m->linesize * m->h;
    }

    const char *name = ModPlug_GetName(m->f);
    if (name && *name)
        mx_dict_set(&s->metadata, "name", name, 0);
    const char *message = ModPlug_GetMessage(m->f);
    if (message && *message)
        mx_dict_set(&s->metadata, "message", message, 0);
    const unsigned patterns = ModPlug_NumPatterns(m->f), channels = ModPlug_NumChannels(m->f);
    char text[64];
    std::snprintf(text, sizeof(text), "%u pattern%s, %u channel%s", patterns, patterns > 1 ? "s" : "", channels,
                  channels > 1 ? "s" : "");
    // The summary grows in call order, for example "12 patterns, 4 channels, 3/4 instruments, 8/9
    // samples".
    std::string extra = text;
    add_names(s, "instrument", "instruments", ModPlug_NumInstruments(m->f), instrument_name, extra);
    add_names(s, "sample", "samples", ModPlug_NumSamples(m->f), sample_name, extra);
    mx_dict_set(&s->metadata, "extra info", extra.c_str(), 0);
    return 0;
}

// Wraps read_header so that its early error returns share one cleanup.
int modplug_read_header(MxFormatContext *s)
{
    const int ret = read_header(s);
    if (ret < 0)
        modplug_read_close(s);
    return ret;
}

// Without the video stream each call renders audio. With it, calls alternate between a picture and
// an audio packet, and a picture carries the same timestamp as the audio after it, since
// packet_count advances only on audio.
int modplug_read_packet(MxFormatContext *s, MxPacket *pkt)
{
    auto *m = static_cast<ModPlugContext *>(s->priv_data);
    if (m->video_stream) {
        m->video_switch ^= 1;
        if (m->video_switch) {
            const double t = static_cast<double>(m->packet_count) * kMsPerPacket;
            if (int ret = mx_new_packet(pkt, m->fsize); ret < 0)
                return ret;
            // Blanks all cells. The colour step ORs into the attribute bytes, so they must start
            // at 0.
            std::memset(pkt->data, 0, static_cast<size_t>(m->fsize));
            // Listed in the order of the VAR_ enum. The zeros for x and y are placeholders,
            // replaced for each cell below.
            const double var[VAR_COUNT] = {
                0, 0, static_cast<double>(m->w), static_cast<double>(m->h), t,
                static_cast<double>(ModPlug_GetCurrentSpeed(m->f)), static_cast<double>(ModPlug_GetCurrentTempo(m->f)),
                static_cast<double>(ModPlug_GetCurrentOrder(m->f)),
                static_cast<double>(ModPlug_GetCurrentPattern(m->f)), static_cast<double>(ModPlug_GetCurrentRow(m->f)),
            };
            if (m->print_textinfo) {
                static const char *const labels[] = {"speed:", "tempo:", "order:", "pattern:", "row:", "ts:"};
                const double values[] = {var[VAR_SPEED], var[VAR_TEMPO], var[VAR_ORDER],
                                         var[VAR_PATTERN], var[VAR_ROW], t};
                // Labels start at column 1 and values at column 11, on rows 1 to 6. The minimum
                // height of 20 cells keeps those rows inside the picture.
                for (int i = 0; i < 6; i++) {
                    char value[32];
                    std::snprintf(value, sizeof(value), "%.0f", values[i]);
                    write_text(pkt->data, labels[i], m->linesize, 1, i + 1, m->w);
                    write_text(pkt->data, value, m->linesize, 11, i + 1, m->w);
                }
            }
            // Must follow the text, because write_text overwrites the whole attribute byte and
            // would erase the background.
            if (m->expr) {
                double v[VAR_COUNT];
                std::memcpy(v, var, sizeof(v));
                for (int y = 0; y < m->h; y++) {
                    for (int x = 0; x < m->w; x++) {
                        v[VAR_X] = x;
                        v[VAR_Y] = y;
                        // Clipped as a double: NaN and huge values must not
                        // reach the integer conversion.
                        double color = mx_expr_eval(m->expr, v, nullptr);
                        color = std::isnan(color) ? 0.0 : std::clamp(color, 0.0, 15.0);
                        // The colour is truncated and put in the high four bits: 9.7 becomes 9, so
                        // a blank cell gets 0x90 and a text cell 0x9F.
                        pkt->data[y * m->linesize + x * 3 + 2] |= static_cast<uint8_t>(static_cast<int>(color) << 4);
                    }
                }
            }
            pkt->stream_index = 1;
            pkt->pts = pkt->dts = static_cast<int64_t>(t);
            // Each picture is drawn from scratch and depends on no earlier one.
            pkt->flags |= MX_PKT_FLAG_KEY;
            return 0;
        }
    }
    if (int ret = mx_new_packet(pkt, kAudioPacketBytes); ret < 0)
        return ret;
    if (m->video_stream) {
        // Packet 1000 starts at 2902.49 ms and gets timestamp 2902. The count advances afterwards,
        // so the next picture shows the next packet's time.
        pkt->pts = pkt->dts = static_cast<int64_t>(static_cast<double>(m->packet_count) * kMsPerPacket);
        m->packet_count++;
    }
    // The last packet may be shorter than 512 bytes. A result of zero or less ends the file, and
    // the unused packet is freed first.
    pkt->size = ModPlug_Read(m->f, pkt->data, kAudioPacketBytes);
    if (pkt->size <= 0) {
        mx_free_packet(pkt);
        return MXERROR_EOF;
    }
    pkt->stream_index = 0;
    return 0;
}

// The stream index and flags are ignored, since both streams share the millisecond clock and one
// player.
int modplug_read_seek(MxFormatContext *s, int, int64_t ts, int)
{
    auto *m = static_cast<ModPlugContext *>(s->priv_data);
    // ModPlug_Seek takes an int, so negative targets become 0 and oversized ones INT_MAX.
    const int ms = static_cast<int>(std::clamp<int64_t>(ts, 0, INT_MAX));
    ModPlug_Seek(m->f, ms);
    // Realigns the packet clock with the player: 10000 ms gives packet 3445, whose timestamp is
    // 9999.
    if (m->video_stream)
        m->packet_count = static_cast<int64_t>(ms / kMsPerPacket);
    return 0;
}

constexpr int D = MX_OPT_FLAG_DECODING_PARAM;
#define OFF(field) static_cast<int>(offsetof(ModPlugContext, field))

// The numbers after each offset are default, minimum and maximum. The empty entry ends the table.
const MxOption kOptions[] = {
    opt::integer("noise_reduction", "Enable noise reduction 0(off)-1(on)", OFF(noise_reduction), 0, 0, 1, D),
    opt::integer("reverb_depth", "Reverb level 0(quiet)-100(loud)", OFF(reverb_depth), 0, 0, 100, D),
    opt::integer("reverb_delay", "Reverb delay in ms, usually 40-200ms", OFF(reverb_delay), 0, 0, INT_MAX, D),
    opt::integer("bass_amount", "XBass level 0(quiet)-100(loud)", OFF(bass_amount), 0, 0, 100, D),
    opt::integer("bass_range", "XBass cutoff in Hz 10-100", OFF(bass_range), 0, 0, 100, D),
    opt::integer("surround_depth", "Surround level 0(quiet)-100(heavy)", OFF(surround_depth), 0, 0, 100, D),
    opt::integer("surround_delay", "Surround delay in ms, usually 5-40ms", OFF(surround_delay), 0, 0, INT_MAX, D),
    opt::integer("max_size",
                 "Max file size supported (in bytes). Default is 5MB. Set to 0 for no limit (not recommended)",
                 OFF(max_size), kDefaultMaxSize, 0, 100 * 1024 * 1024, D),
    opt::string("video_stream_expr", "Color formula", OFF(color_eval), D),
    opt::integer("video_stream", "Make demuxer output a video stream", OFF(video_stream), 0, 0, 1, D),
    opt::integer("video_stream_w", "Video stream width in char (one char = 8x8px)", OFF(video_stream_w), 30, 20, 512,
                 D),
    opt::integer("video_stream_h", "Video stream height in char (one char = 8x8px)", OFF(video_stream_h), 30, 20,
                 512, D),
    opt::integer("video_stream_ptxt", "Print speed, tempo, order, ... in video stream", OFF(print_textinfo), 1, 0, 1,
                 D),
    {},
};

#undef OFF

constinit const MxClass kModPlugClass = {
    .class_name = "ModPlug demuxer",
    .item_name = mx_default_item_name,
    .options = kOptions,
    .version = MX_CLASS_VERSION,
};

} // namespace

// The explicit extern is needed because a const object at namespace scope would otherwise be local
// to this source file.
extern constinit const MxInputFormat kv_libmodplug_demuxer = {
    .name = "libmodplug",
    .long_name = "ModPlug demuxer",
    .extensions = "669,abc,amf,ams,dbm,dmf,dsm,far,it,mdl,med,mid,mod,mt2,mtm,okt,psm,ptm,s3m,stm,ult,umx,xm,"
                  "itgz,itr,itz,mdgz,mdr,mdz,s3gz,s3r,s3z,xmgz,xmr,xmz",
    .priv_class = &kModPlugClass,
    .priv_data_size = sizeof(ModPlugContext),
    .read_header = modplug_read_header,
    .read_packet = modplug_read_packet,
    .read_close = modplug_read_close,
    .read_seek = modplug_read_seek,
};
