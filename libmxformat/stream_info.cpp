/* Stream analysis: reading ahead until every stream is described, frame-rate
 * measurement, and the estimation of start times, durations and bit rate. */
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "libmxcodec/codec.h"
#include "libmxcodec/mxpacket.h"
#include "libmxcodec/parser.h"
#include "libmxcodec/raw.h"
#include "libmxcodec/pcm/raw_internal.h"
#include "libmxformat/analysis.h"
#include "libmxformat/context.h"
#include "libmxformat/demux_internal.h"
#include "libmxformat/url_internal.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/frame.h"
#include "libmxutil/log.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/rational.h"
#include "libmxutil/samplefmt.h"

namespace kv {
namespace {

/* Frames of duration samples wanted for streams with a coarse time base. */
constexpr int kFpsAnalyzeFrameCount = 20;
/* Bytes read near the end of a file per pass of the pts-based duration
 * estimation, doubled per retry. */
constexpr int64_t kDurationMaxReadSize = 250000;
// With the doubling, pass 0 starts 250,000 bytes before the end and the last retry starts
// 4,000,000 bytes before it, so there are at most five passes.
constexpr int kDurationMaxRetry = 4;
/* Largest extradata the split of a parser may produce. */
constexpr int kMaxExtradataSize = 0x0FFFFFF0;

/* Values of MxCodecContext.audio_service_type (ATSC A/52). */
enum AudioServiceType {
    kServiceEffects = 1,
    kServiceVisuallyImpaired = 2,
    kServiceHearingImpaired = 3,
    kServiceCommentary = 5,
    kServiceKaraoke = 8,
};

/* Candidate frame rate j in units of 1/12012 frames per second. */
constexpr int std_framerate(int j)
{
    constexpr int ntsc[] = {24, 30, 60, 12, 15, 48};
    // The lower 720 candidates step by 1/12 fps: j = 299 gives 300 * 1001 = 300300, and 300300 /
    // 12012 is 25 fps. The six after them are the 1000/1001 rates: j = 720 gives 24 * 12000 =
    // 288000, about 23.976 fps. The unit 1/12012 keeps both families in exact integers. A j of 726
    // or more would read past the table.
    return j < 60 * 12 ? (j + 1) * 1001 : ntsc[j - 60 * 12] * 1000 * 12;
}

// Tells whether the codec time base is a poor witness for the frame rate, so that finish_video
// measures the rate from timestamps and the read loop waits for enough of them. Rates of 101 fps
// and up or below 5 fps are taken as implausible; for example 1/90000 is a clock tick, not a frame
// period. MPEG-2 and H.264 are distrusted whatever their time base says.
bool tb_unreliable(const MxCodecContext *c)
{
    return c->time_base.den >= 101LL * c->time_base.num || c->time_base.den < 5LL * c->time_base.num ||
           c->codec_id == MX_CODEC_ID_MPEG2VIDEO || c->codec_id == MX_CODEC_ID_H264;
}

// Decides when a stream is described well enough; the read loop, try_decode_frame and the final
// flush all stop on its answer. It tolerates a missing info, which then counts as "decoder not
// tried yet".
bool has_codec_parameters(const MxStream *st)
{
    const MxCodecContext *c = st->codec;
    const int found_decoder = st->info ? st->info->found_decoder : 0;
    bool val;
    switch (c->codec_type) {
    case MXMEDIA_TYPE_AUDIO:
        val = c->sample_rate && c->channels;
        // For MPEG audio a zero frame_size means that the parameters are not complete yet, even if
        // rate and channels are set.
        if (!c->frame_size && (c->codec_id == MX_CODEC_ID_MP1 || c->codec_id == MX_CODEC_ID_MP2 ||
                               c->codec_id == MX_CODEC_ID_MP3))
            return false;
        // Sample and pixel formats come from the decoder, so they are demanded while one may still
        // deliver them. Once found_decoder is -1 nothing more will arrive, and waiting for them
        // would read on to the probe limit.
        if (found_decoder >= 0 && c->sample_fmt == MX_SAMPLE_FMT_NONE)
            return false;
        break;
    case MXMEDIA_TYPE_VIDEO:
        val = c->width != 0;
        if (found_decoder >= 0 && c->pix_fmt == MX_PIX_FMT_NONE)
            return false;
        break;
    case MXMEDIA_TYPE_DATA:
        // Data streams count as complete even with MX_CODEC_ID_NONE, which the common return below
        // rejects for the other types.
        return true;
    default:
        val = true;
        break;
    }
    return c->codec_id != MX_CODEC_ID_NONE && val;
}

// H.264 streams must yield six decoded frames before decoding may stop, because the reordering
// delay shows itself only over several frames. The caller must have set st->info.
bool decode_delay_guessed(const MxStream *st)
{
    return st->codec->codec_id != MX_CODEC_ID_H264 || st->info->nb_decoded_frames >= 6;
}

/* Opens the stream's decoder on first use and decodes pkt while the stream
 * still lacks parameters. Returns the last got-frame value, an error, or -1
 * when a flush packet gave nothing. */
int try_decode_frame(MxStream *st, const MxPacket *avpkt, MxDictionary **options)
{
    MxCodecContext *c = st->codec;
    int got_picture = 1, ret = 0;
    // The loop below advances data and size in this shallow copy, so the caller's packet, which
    // stays in the packet buffer, keeps its full extent.
    MxPacket pkt = *avpkt;

    // found_decoder is 0 until the first attempt, then 1 for an open decoder or -1 for none found
    // or a failed open. The -1 sticks, so later packets of the stream return early instead of
    // trying to open the decoder again.
    if (!mxcodec_is_open(c) && !st->info->found_decoder) {
        const MxCodec *codec = c->codec ? c->codec : mxcodec_find_decoder(c->codec_id);
        if (!codec) {
            st->info->found_decoder = -1;
            return -1;
        }
        /* Threaded decoders hold their first frames back, and the analysis
         * needs them now. */
        MxDictionary *thread_opt = nullptr;
        // With caller options the thread setting goes into the caller's dictionary; without them
        // it goes into thread_opt, which is freed right after the open. In the first case
        // thread_opt is still null when it is freed.
        MxDictionary **opts = options ? options : &thread_opt;
        mx_dict_set(opts, "threads", "1", 0);
        ret = mxcodec_open2(c, codec, opts);
        mx_dict_free(&thread_opt);
        if (ret < 0) {
            st->info->found_decoder = -1;
            return ret;
        }
        st->info->found_decoder = 1;
    } else if (!st->info->found_decoder) {
        // The decoder was opened elsewhere, for instance by the set-up loop of
        // mxformat_find_stream_info, so its state is just recorded.
        st->info->found_decoder = 1;
    }
    if (st->info->found_decoder < 0)
        return -1;
    if (c->codec_type != MXMEDIA_TYPE_VIDEO && c->codec_type != MXMEDIA_TYPE_AUDIO)
        return 0;

    MxFrame *frame = mxcodec_alloc_frame();
    if (!frame)
        return MXERROR(ENOMEM);
    // A data packet is decoded until its bytes are used up. A flush packet has null data and
    // repeats as long as frames come out; got_picture starts at 1 to let its first round in. Both
    // stop early once parameters and delay are known, except that a decoder with
    // MX_CODEC_CAP_CHANNEL_CONF still gets the stream's first packet, since decoding can correct
    // the channel setup the container gave.
    while ((pkt.size > 0 || (!pkt.data && got_picture)) && ret >= 0 &&
           (!has_codec_parameters(st) || !decode_delay_guessed(st) ||
            (!st->codec_info_nb_frames && c->codec && (c->codec->capabilities & MX_CODEC_CAP_CHANNEL_CONF)))) {
        got_picture = 0;
        mxcodec_get_frame_defaults(frame);
        if (c->codec_type == MXMEDIA_TYPE_VIDEO)
            ret = mxcodec_decode_video2(c, frame, &got_picture, &pkt);
        else
            ret = mxcodec_decode_audio4(c, frame, &got_picture, &pkt);
        if (ret < 0)
            break;
        if (got_picture)
            st->info->nb_decoded_frames++;
        /* A decoder that neither consumes nor outputs would spin here. */
        const bool stuck = ret == 0 && !got_picture && pkt.size > 0;
        // A flush packet's data must stay null, as the loop condition and the final -1 return
        // recognise it by that.
        pkt.data = pkt.data ? pkt.data + ret : nullptr;
        pkt.size -= ret;
        // From here ret no longer holds the consumed bytes but whether a frame came out, which is
        // what the caller's flush loop tests with err > 0.
        ret = got_picture;
        if (stuck)
            break;
    }
    mx_free(frame);
    if (!pkt.data && !got_picture)
        return -1;
    return ret;
}

/* Rounding errors of the packet's dts against every candidate rate. */
void update_rate_stats(MxStream *st, const MxPacket *pkt)
{
    MxStreamInfo *info = st->info;
    const int64_t last = info->last_dts;
    if (pkt->dts != MX_NOPTS_VALUE && last != MX_NOPTS_VALUE && pkt->dts > last) {
        // Relative timestamps are offset by a huge base. It is removed before the conversion to
        // double, where it would swallow the fractions that the error sums depend on.
        const int64_t rel = kv_is_relative(pkt->dts) ? pkt->dts - RELATIVE_TS_BASE : pkt->dts;
        const double dts = static_cast<double>(rel) * mx_q2d(st->time_base);
        const int64_t duration = static_cast<int64_t>(static_cast<uint64_t>(pkt->dts) - static_cast<uint64_t>(last));
        // For each candidate rate the dts is expressed in frames, and its distance from the
        // nearest whole frame is summed, plain and squared, for guess_std_rate to turn into a
        // variance.
        for (int j = 0; j < MX_MAX_STD_TIMEBASES; j++) {
            const double sdts = dts * std_framerate(j) / (1001 * 12);
            // The second pass shifts the grid by half a frame. Positions 3.49 and 4.51 give errors
            // of 0.49 and -0.49 on the plain grid, which looks like heavy jitter, but -0.01 and
            // 0.01 on the shifted one, so a constant offset near one half does not spoil a
            // matching rate.
            for (int k = 0; k < 2; k++) {
                const double ticks = std::nearbyint(sdts + k * 0.5);
                const double error = sdts - ticks + k * 0.5;
                info->duration_error[k][0][j] += error;
                info->duration_error[k][1][j] += error * error;
            }
        }
        info->duration_count++;
        // The first three distances are left out because early timestamps often jitter, and a
        // single odd value would pull the divisor down for good. A zero duration_gcd takes the
        // first distance as it is.
        if (info->duration_count > 3)
            info->duration_gcd = mx_gcd(info->duration_gcd, duration);
    }
    // last_dts stops moving after the second timestamp, so later distances are measured from that
    // anchor. With 3600 ticks per frame the fifth packet gives 10800 and the sixth 14400, whose
    // greatest common divisor is again 3600.
    if (last == MX_NOPTS_VALUE || info->duration_count <= 1)
        info->last_dts = pkt->dts;
}

/* The standard rate whose rounding errors vary least. */
void guess_std_rate(MxStream *st)
{
    const MxStreamInfo *info = st->info;
    // A candidate has to beat a variance of 0.01 square frames. If none does, num stays 0 and
    // r_frame_rate is left untouched.
    double best_error = 0.01;
    int num = 0;
    for (int j = 0; j < MX_MAX_STD_TIMEBASES; j++) {
        const double period = 1001 * 12.0 / std_framerate(j);
        // Skips rates whose frame period is longer than the time measured, as less than one whole
        // frame of evidence says nothing about them. With no measured duration, rates below 1 fps
        // are skipped instead.
        if (info->codec_info_duration && info->codec_info_duration * mx_q2d(st->time_base) < period)
            continue;
        if (!info->codec_info_duration && 1.0 < period)
            continue;
        for (int k = 0; k < 2; k++) {
            const double mean = info->duration_error[k][0][j] / info->duration_count;
            // Variance as the mean of squares minus the square of the mean, so a constant offset
            // from the grid costs nothing. duration_count must not be zero, which finish_video
            // checks before the call.
            const double error = info->duration_error[k][1][j] / info->duration_count - mean * mean;
            // Multiples of the true rate fit equally well: 25 fps timestamps also fall on the 50
            // fps grid. Once the best error is practically zero no later candidate replaces it, so
            // the lower rate, which comes first in the list, wins.
            if (error < best_error && best_error > 0.000000001) {
                best_error = error;
                num = std_framerate(j);
            }
            if (error < 0.02)
                mx_log(nullptr, MX_LOG_DEBUG, "rfps: %f %f\n", std_framerate(j) / 12.0 / 1001, error);
        }
    }
    if (num && (!st->r_frame_rate.num || static_cast<double>(num) / (12 * 1001) < 1.01 * mx_q2d(st->r_frame_rate)))
        mx_reduce(&st->r_frame_rate.num, &st->r_frame_rate.den, num, 12 * 1001, INT_MAX);
}

// Fills in what is still missing of the raw video tag and the two frame rates. Values that are
// already set are kept. It needs the measurements in st->info, so it has to run before free_infos.
void finish_video(MxStream *st)
{
    MxCodecContext *c = st->codec;
    const MxStreamInfo *info = st->info;
    if (c->codec_id == MX_CODEC_ID_RAWVIDEO && !c->codec_tag && !c->bits_per_coded_sample) {
        const unsigned tag = mxcodec_pix_fmt_to_codec_tag(c->pix_fmt);
        // The tag is stored only if looking it up leads back to the same pixel format; otherwise a
        // reader of the tag would pick a different layout.
        if (kv_find_pix_fmt(kv_raw_pix_fmt_tags, tag) == c->pix_fmt)
            c->codec_tag = tag;
    }
    // codec_info_duration starts with the third packet, hence the minus 2. With 27 packets of 3600
    // ticks at 1/90000 the sum is 90000, and 25 * 90000 / 90000 gives 25 fps.
    if (st->codec_info_nb_frames > 2 && !st->avg_frame_rate.num && info->codec_info_duration)
        mx_reduce(&st->avg_frame_rate.num, &st->avg_frame_rate.den,
                  (st->codec_info_nb_frames - 2) * static_cast<int64_t>(st->time_base.den),
                  info->codec_info_duration * static_cast<int64_t>(st->time_base.num), 60000);
    if (!st->r_frame_rate.num) {
        // The common divisor of the distances serves as the frame period once more than 15 were
        // seen, and only if it means less than about 500 fps. At 1/90000 it must exceed 180 ticks;
        // 3600 passes and gives 90000 / 3600 = 25 fps. A smaller divisor is a sign of jitter, and
        // the standard rates are tried next.
        if (tb_unreliable(c) && info->duration_count > 15 &&
            info->duration_gcd > MXMAX(1, st->time_base.den / (500LL * st->time_base.num)))
            mx_reduce(&st->r_frame_rate.num, &st->r_frame_rate.den, st->time_base.den,
                      st->time_base.num * info->duration_gcd, INT_MAX);
        if (!st->r_frame_rate.num && tb_unreliable(c) && info->duration_count)
            guess_std_rate(st);
    }
    if (!st->r_frame_rate.num) {
        // The last resort takes the coarser of the two clocks, compared by cross-multiplication in
        // 64 bits. A codec time base of 1/50 with two ticks per frame against a stream time base
        // of 1/90000 gives 50 <= 180000, so the rate becomes 50/2.
        if (static_cast<int64_t>(c->time_base.den) * st->time_base.num <=
            static_cast<int64_t>(c->time_base.num) * c->ticks_per_frame * st->time_base.den) {
            st->r_frame_rate.num = c->time_base.den;
            st->r_frame_rate.den = c->time_base.num * c->ticks_per_frame;
        } else {
            st->r_frame_rate.num = st->time_base.den;
            st->r_frame_rate.den = st->time_base.num;
        }
    }
}

void finish_audio(MxStream *st)
{
    MxCodecContext *c = st->codec;
    if (!c->bits_per_coded_sample)
        c->bits_per_coded_sample = mx_get_bits_per_sample(c->codec_id);
    switch (c->audio_service_type) {
    case kServiceEffects: st->disposition = MX_DISPOSITION_CLEAN_EFFECTS; break;
    case kServiceVisuallyImpaired: st->disposition = MX_DISPOSITION_VISUAL_IMPAIRED; break;
    case kServiceHearingImpaired: st->disposition = MX_DISPOSITION_HEARING_IMPAIRED; break;
    case kServiceCommentary: st->disposition = MX_DISPOSITION_COMMENT; break;
    case kServiceKaraoke: st->disposition = MX_DISPOSITION_KARAOKE; break;
    default: break;
    }
}

/* ---- Timing estimation ---------------------------------------------------- */

bool has_duration(const MxFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++)
        if (ic->streams[i]->duration != MX_NOPTS_VALUE)
            return true;
    return ic->duration != MX_NOPTS_VALUE;
}

// Derives the file's start, duration and bit rate from its streams. It may run repeatedly: a known
// ic->duration is not replaced, while start_time and bit_rate are computed anew whenever their
// inputs are available.
void update_stream_timings(MxFormatContext *ic)
{
    int64_t start_time = INT64_MAX, start_time_text = INT64_MAX, end_time = INT64_MIN, duration = INT64_MIN;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const MxStream *st = ic->streams[i];
        if (st->start_time != MX_NOPTS_VALUE && st->time_base.den) {
            const int64_t start1 = mx_rescale_q(st->start_time, st->time_base, MX_TIME_BASE_Q);
            const MxMediaType type = st->codec->codec_type;
            // Subtitle and data starts are kept apart, since a stray early one would move the
            // start of the whole file.
            if (type == MXMEDIA_TYPE_SUBTITLE || type == MXMEDIA_TYPE_DATA)
                start_time_text = MXMIN(start_time_text, start1);
            else
                start_time = MXMIN(start_time, start1);
            int64_t end1;
            // If start plus duration overflows, the stream gives no end time, but its plain
            // duration still counts below.
            if (st->duration != MX_NOPTS_VALUE &&
                !__builtin_add_overflow(start1, mx_rescale_q(st->duration, st->time_base, MX_TIME_BASE_Q), &end1))
                end_time = MXMAX(end_time, end1);
        }
        if (st->duration != MX_NOPTS_VALUE && st->time_base.den)
            duration = MXMAX(duration, mx_rescale_q(st->duration, st->time_base, MX_TIME_BASE_Q));
    }
    // A text start is used when no other stream has one, or when it is less than a second earlier.
    // With video at 1.4 s, a subtitle at 1.0 s makes the file start at 1.0 s, while one at 0.2 s
    // is logged and ignored.
    if (start_time == INT64_MAX || (start_time > start_time_text && start_time - start_time_text < MX_TIME_BASE))
        start_time = start_time_text;
    else if (start_time > start_time_text)
        mx_log(ic, MX_LOG_VERBOSE, "Ignoring outlier non primary stream starttime %f\n",
               start_time_text / static_cast<double>(MX_TIME_BASE));
    if (start_time != INT64_MAX) {
        ic->start_time = start_time;
        int64_t span;
        // The span from first start to last end can exceed every single duration: streams covering
        // 0 to 10 s and 2 to 11 s last 10 s and 9 s, but the file lasts 11 s.
        if (end_time != INT64_MIN && !__builtin_sub_overflow(end_time, start_time, &span))
            duration = MXMAX(duration, span);
    }
    if (duration != INT64_MIN && ic->duration == MX_NOPTS_VALUE)
        ic->duration = duration;
    int64_t filesize;
    if (ic->pb && (filesize = mxio_size(ic->pb)) > 0 && ic->duration != MX_NOPTS_VALUE && ic->duration > 0) {
        // File size over duration, so container overhead is included: 1,000,000 bytes over 8 s
        // give 1,000,000 bits per second. Doubles avoid overflow in the product, and the result is
        // capped to fit an int.
        const double rate = static_cast<double>(filesize) * 8.0 * MX_TIME_BASE / static_cast<double>(ic->duration);
        ic->bit_rate = rate < INT_MAX ? static_cast<int>(rate) : INT_MAX;
    }
}

// Gives streams without a start time the start and duration of the whole file, converted to their
// time base. The file's values must exist first, hence the update at the top. A stream with its
// own start is skipped entirely, even if its duration is unknown.
void fill_all_stream_timings(MxFormatContext *ic)
{
    update_stream_timings(ic);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        MxStream *st = ic->streams[i];
        if (st->start_time != MX_NOPTS_VALUE)
            continue;
        if (ic->start_time != MX_NOPTS_VALUE)
            st->start_time = mx_rescale_q(ic->start_time, MX_TIME_BASE_Q, st->time_base);
        if (ic->duration != MX_NOPTS_VALUE)
            st->duration = mx_rescale_q(ic->duration, MX_TIME_BASE_Q, st->time_base);
    }
}

// Sums the known stream bit rates if the container gives none, then turns the file size into a
// duration for each stream that lacks one. At 1,000,000 bits per second, 1,000,000 bytes last 8 s,
// or 720000 ticks of 1/90000. Without a usable size or rate the durations stay unknown. The
// update_stream_timings call in estimate_timings carries the result over to the file.
void estimate_timings_from_bit_rate(MxFormatContext *ic)
{
    if (ic->bit_rate <= 0) {
        int64_t bit_rate = 0;
        for (unsigned i = 0; i < ic->nb_streams; i++)
            if (ic->streams[i]->codec->bit_rate > 0)
                bit_rate += ic->streams[i]->codec->bit_rate;
        ic->bit_rate = static_cast<int>(MXMIN(bit_rate, static_cast<int64_t>(INT_MAX)));
    }
    if (ic->duration != MX_NOPTS_VALUE || ic->bit_rate <= 0)
        return;
    const int64_t filesize = ic->pb ? mxio_size(ic->pb) : 0;
    if (filesize <= 0)
        return;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        MxStream *st = ic->streams[i];
        if (st->duration == MX_NOPTS_VALUE && st->time_base.num > 0 && st->time_base.den > 0)
            st->duration = mx_rescale(8 * filesize, st->time_base.den, ic->bit_rate * static_cast<int64_t>(st->time_base.num));
    }
}

/* MPEG streams carry no duration: read timestamps near the end instead. */
void estimate_timings_from_pts(MxFormatContext *ic, int64_t old_offset)
{
    // The packets buffered by the analysis are dropped because the file position goes back to
    // old_offset at the end; keeping them would deliver the same data twice. Parsers are closed
    // below since the jump to the end breaks the continuity of their input.
    kv_packet_list_free(&ic->packet_buffer, &ic->packet_buffer_end);
    kv_packet_list_free(&ic->raw_packet_buffer, &ic->raw_packet_buffer_end);
    kv_packet_list_free(&ic->parse_queue, &ic->parse_queue_end);
    ic->raw_packet_buffer_remaining_size = MX_RAW_PACKET_BUFFER_SIZE;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        MxStream *st = ic->streams[i];
        if (st->start_time == MX_NOPTS_VALUE && st->first_dts == MX_NOPTS_VALUE)
            mx_log(st->codec, MX_LOG_WARNING, "start time is not set in estimate_timings_from_pts\n");
        if (st->parser) {
            mx_parser_close(st->parser);
            st->parser = nullptr;
        }
    }

    const int64_t filesize = ic->pb ? mxio_size(ic->pb) : 0;
    int64_t end_time = MX_NOPTS_VALUE;
    int retry = 0;
    do {
        int64_t offset = MXMAX(filesize - (kDurationMaxReadSize << retry), 0);
        mxio_seek(ic->pb, offset, SEEK_SET);
        int64_t read_size = 0;
        // Each retry reads just the stretch that earlier passes did not cover. The first starts
        // 250,000 bytes before the end and reads up to there; retry 1 starts at 500,000 and reads
        // 250,000, retry 2 starts at 1,000,000 and reads 500,000.
        while (read_size < kDurationMaxReadSize << MXMAX(retry - 1, 0)) {
            MxPacket pkt;
            int ret;
            do {
                ret = kv_read_packet(ic, &pkt);
            } while (ret == MXERROR(EAGAIN));
            if (ret != 0)
                break;
            read_size += pkt.size;
            const MxStream *st = ic->streams[pkt.stream_index];
            if (pkt.pts != MX_NOPTS_VALUE && (st->start_time != MX_NOPTS_VALUE || st->first_dts != MX_NOPTS_VALUE)) {
                end_time = pkt.pts;
                int64_t duration;
                if (__builtin_sub_overflow(end_time, st->start_time != MX_NOPTS_VALUE ? st->start_time : st->first_dts,
                                           &duration))
                    duration = 0;
                // The timestamp counter wrapped between start and end. With 33 bits, a start of
                // 8589930000 and an end of 90000 differ by -8589840000; adding 2^33 gives 94592
                // ticks. The range check on the bit count keeps the shift defined.
                if (duration < 0 && st->pts_wrap_bits > 0 && st->pts_wrap_bits < 63)
                    duration += INT64_C(1) << st->pts_wrap_bits;
                // The largest value is kept, as packets near the end need not come in pts order.
                if (duration > 0 && (ic->streams[pkt.stream_index]->duration == MX_NOPTS_VALUE ||
                                     ic->streams[pkt.stream_index]->duration < duration))
                    ic->streams[pkt.stream_index]->duration = duration;
            }
            mx_free_packet(&pkt);
        }
    } while (end_time == MX_NOPTS_VALUE && filesize > (kDurationMaxReadSize << retry) && ++retry <= kDurationMaxRetry);

    fill_all_stream_timings(ic);
    mxio_seek(ic->pb, old_offset, SEEK_SET);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        MxStream *st = ic->streams[i];
        // Reading resumes at old_offset, so the dts prediction has to go back to the stream's
        // beginning instead of continuing from the state reached near the end.
        st->cur_dts = st->first_dts;
        st->last_IP_pts = MX_NOPTS_VALUE;
        st->reference_dts = MX_NOPTS_VALUE;
    }
}

void estimate_timings(MxFormatContext *ic, int64_t old_offset)
{
    int64_t file_size = 0;
    if (!(ic->iformat->flags & MXFMT_NOFILE) && ic->pb)
        file_size = MXMAX(0, mxio_size(ic->pb));
    const char *name = ic->iformat->name;
    // Chooses the most direct source available: timestamps near the end for seekable MPEG files,
    // then durations the demuxer supplied, then the bit rate. duration_estimation_method records
    // the choice as 0, 1 or 2.
    if ((!strcmp(name, "mpeg") || !strcmp(name, "mpegts")) && file_size && ic->pb->seekable) {
        estimate_timings_from_pts(ic, old_offset);
        ic->duration_estimation_method = 0;
    } else if (has_duration(ic)) {
        fill_all_stream_timings(ic);
        ic->duration_estimation_method = 1;
    } else {
        mx_log(ic, MX_LOG_WARNING, "Estimating duration from bitrate, this may be inaccurate\n");
        estimate_timings_from_bit_rate(ic);
        ic->duration_estimation_method = 2;
    }
    update_stream_timings(ic);
}

// Closes each open-ended chapter at the nearest later chapter start or the end of the file,
// whichever comes first. Chapters starting at 0, 60 and 120 s in a 180 s file end at 60, 120 and
// 180 s. It relies on the duration and start time from estimate_timings.
void compute_chapters_end(MxFormatContext *s)
{
    /* Without a known duration the next chapter's start is the only end. */
    int64_t max_time = 0;
    if (s->duration != MX_NOPTS_VALUE)
        max_time = s->duration + (s->start_time == MX_NOPTS_VALUE ? 0 : s->start_time);
    for (unsigned i = 0; i < s->nb_chapters; i++) {
        MxChapter *ch = s->chapters[i];
        if (ch->end != MX_NOPTS_VALUE)
            continue;
        int64_t end = max_time ? mx_rescale_q(max_time, MX_TIME_BASE_Q, ch->time_base) : INT64_MAX;
        // All chapters are compared, so the list need not be sorted, and starts are converted
        // because chapters may have different time bases.
        for (unsigned j = 0; j < s->nb_chapters; j++) {
            const MxChapter *ch1 = s->chapters[j];
            const int64_t next_start = mx_rescale_q(ch1->start, ch1->time_base, ch->time_base);
            if (j != i && next_start > ch->start && next_start < end)
                end = next_start;
        }
        // With neither a later chapter nor a file duration, the chapter gets zero length.
        ch->end = end == INT64_MAX ? ch->start : end;
    }
}

// Returns the stream's measuring state, creating it on the first call, or null when out of memory.
// last_dts needs explicit setting because a zeroed field would pass for a real timestamp of 0 and
// yield a false first distance.
MxStreamInfo *ensure_info(MxStream *st)
{
    if (!st->info) {
        st->info = static_cast<MxStreamInfo *>(mx_mallocz(sizeof(MxStreamInfo)));
        if (st->info)
            st->info->last_dts = MX_NOPTS_VALUE;
    }
    return st->info;
}

// Closes every open decoder, including those the caller had opened beforehand.
void end_analysis(MxFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        MxStream *st = ic->streams[i];
        if (mxcodec_is_open(st->codec))
            mxcodec_close(st->codec);
    }
}

void free_infos(MxFormatContext *ic)
{
    for (unsigned i = 0; i < ic->nb_streams; i++)
        mx_freep(&ic->streams[i]->info);
}

} // namespace
} // namespace kv

using namespace kv;

// Reads packets until the streams are described or a limit is hit, flushes the decoders, then
// derives rates and timings. Returns the number of packets analysed when everything was found
// early. Otherwise it returns 0 if at least one stream has its parameters, -1 if none has, or an
// error code. A non-null options must hold one dictionary per stream present on entry.
extern "C" int mxformat_find_stream_info(MxFormatContext *ic, MxDictionary **options)
{
    if (!ic || !ic->iformat)
        return MXERROR(EINVAL);
    const int64_t old_offset = ic->pb ? mxio_tell(ic->pb) : 0;
    const unsigned orig_nb_streams = ic->nb_streams;
    // A negative fps_probe_size selects the default, while 0 is a valid setting that turns off the
    // wait for frame-rate samples.
    const int fps_analyze_framecount = ic->fps_probe_size >= 0 ? ic->fps_probe_size : kFpsAnalyzeFrameCount;
    int ret = 0;
    bool flush_codecs = true;
    int count = 0;
    int64_t read_size = 0;

    mx_log(ic, MX_LOG_DEBUG, "File position before mxformat_find_stream_info() is %" PRId64 "\n", old_offset);

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        MxStream *st = ic->streams[i];
        MxCodecContext *c = st->codec;
        if (!ensure_info(st)) {
            ret = MXERROR(ENOMEM);
            goto fail;
        }
        if ((c->codec_type == MXMEDIA_TYPE_VIDEO || c->codec_type == MXMEDIA_TYPE_SUBTITLE) && !c->time_base.num)
            c->time_base = st->time_base;
        if (!st->parser && !(ic->flags & MXFMT_FLAG_NOPARSE)) {
            st->parser = mx_parser_init(c->codec_id);
            if (st->parser) {
                if (st->need_parsing == MXSTREAM_PARSE_HEADERS)
                    st->parser->flags |= MX_PARSER_FLAG_COMPLETE_FRAMES;
                else if (st->need_parsing == MXSTREAM_PARSE_FULL_RAW)
                    st->parser->flags |= MX_PARSER_FLAG_USE_CODEC_TS;
            } else if (st->need_parsing) {
                mx_log(ic, MX_LOG_VERBOSE, "parser not found for codec %s, packets or times may be invalid.\n",
                       mxcodec_get_name(c->codec_id));
            }
        }
        const MxCodec *codec = c->codec ? c->codec : mxcodec_find_decoder(c->codec_id);
        MxDictionary **opts = options ? &options[i] : nullptr;
        if (opts)
            mx_dict_set(opts, "threads", nullptr, 0);
        /* Subtitle decoders set the subtitle header when opened. */
        if (c->codec_type == MXMEDIA_TYPE_SUBTITLE && codec && !mxcodec_is_open(c))
            mxcodec_open2(c, codec, opts);
        if (!has_codec_parameters(st) && codec && !mxcodec_is_open(c))
            mxcodec_open2(c, codec, opts);
    }
    for (unsigned i = 0; i < ic->nb_streams; i++)
        ic->streams[i]->info->last_dts = MX_NOPTS_VALUE;

    for (;;) {
        if (kv_check_interrupt(&ic->interrupt_callback)) {
            mx_log(ic, MX_LOG_DEBUG, "interrupted\n");
            break;
        }
        unsigned i;
        // Looks for the first stream that still needs data; reaching nb_streams means that none
        // does.
        for (i = 0; i < ic->nb_streams; i++) {
            const MxStream *st = ic->streams[i];
            const MxCodecContext *c = st->codec;
            if (!has_codec_parameters(st))
                break;
            if (c->codec_type == MXMEDIA_TYPE_VIDEO && tb_unreliable(c) &&
                !(st->r_frame_rate.num && st->avg_frame_rate.num) &&
                st->info->duration_count < fps_analyze_framecount)
                break;
            // The parser can cut the codec headers out of a packet, so reading goes on until one
            // has supplied them.
            if (st->parser && st->parser->parser->split && !c->extradata)
                break;
            if (st->first_dts == MX_NOPTS_VALUE &&
                (c->codec_type == MXMEDIA_TYPE_VIDEO || c->codec_type == MXMEDIA_TYPE_AUDIO))
                break;
        }
        // Formats flagged MXFMTCTX_NOHEADER may reveal further streams at any time, so for them
        // complete information does not end the loop; a limit or the end of the input does.
        if (i == ic->nb_streams && !(ic->ctx_flags & MXFMTCTX_NOHEADER)) {
            ret = count;
            mx_log(ic, MX_LOG_DEBUG, "All info found\n");
            flush_codecs = false;
            break;
        }
        if (read_size >= ic->probesize) {
            mx_log(ic, MX_LOG_DEBUG, "Probe buffer size limit %d reached\n", static_cast<int>(ic->probesize));
            for (unsigned j = 0; j < ic->nb_streams; j++)
                if (!ic->streams[j]->r_frame_rate.num && ic->streams[j]->info->duration_count <= 1)
                    mx_log(ic, MX_LOG_WARNING,
                           "Stream #%u: not enough frames to estimate rate; consider increasing probesize\n", j);
            break;
        }

        MxPacket pkt1;
        ret = kv_read_frame_internal(ic, &pkt1);
        if (ret == MXERROR(EAGAIN))
            continue;
        if (ret < 0)
            break; /* end of the input */

        // Analysed packets are queued rather than freed, so that the data read here is not lost to
        // the later reading of the file.
        MxPacketList *node = kv_packet_list_append(&ic->packet_buffer, &ic->packet_buffer_end, &pkt1);
        if (!node) {
            mx_free_packet(&pkt1);
            ret = MXERROR(ENOMEM);
            goto fail;
        }
        MxPacket *pkt = &node->pkt;
        // The packet has to own its data, because it stays queued while further packets are read.
        if ((ret = mx_dup_packet(pkt)) < 0)
            goto fail;
        /* An empty packet still counts, so that an endless run of them
         * cannot keep the analysis going. */
        read_size += MXMAX(pkt->size, 1);

        if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= ic->nb_streams)
            continue;
        MxStream *st = ic->streams[pkt->stream_index];
        if (!ensure_info(st)) {
            ret = MXERROR(ENOMEM);
            goto fail;
        }
        if (st->codec_info_nb_frames > 1) {
            int64_t t = 0;
            if (st->time_base.den > 0)
                t = mx_rescale_q(st->info->codec_info_duration, st->time_base, MX_TIME_BASE_Q);
            // Packet durations may be missing or zero, so the frame count gives a second estimate
            // of the time covered and the larger one counts: 50 frames at 25 fps are 2 s.
            if (st->avg_frame_rate.num > 0)
                t = MXMAX(t, mx_rescale_q(st->codec_info_nb_frames, MxRational{st->avg_frame_rate.den, st->avg_frame_rate.num},
                                          MX_TIME_BASE_Q));
            if (t >= ic->max_analyze_duration) {
                mx_log(ic, MX_LOG_WARNING, "max_analyze_duration %d reached at %" PRId64 "\n", ic->max_analyze_duration, t);
                break;
            }
            st->info->codec_info_duration += pkt->duration;
        }
        update_rate_stats(st, pkt);

        if (st->parser && st->parser->parser->split && !st->codec->extradata) {
            // The split returns the length of the headers at the packet's start, and just that
            // many bytes are copied. The zeroed padding is there because bitstream readers may
            // read past the end.
            const int n = st->parser->parser->split(st->codec, pkt->data, pkt->size);
            if (n > 0 && n < kMaxExtradataSize) {
                st->codec->extradata =
                    static_cast<uint8_t *>(mx_malloc(static_cast<size_t>(n) + MX_INPUT_BUFFER_PADDING_SIZE));
                if (!st->codec->extradata) {
                    ret = MXERROR(ENOMEM);
                    goto fail;
                }
                std::memcpy(st->codec->extradata, pkt->data, static_cast<size_t>(n));
                std::memset(st->codec->extradata + n, 0, MX_INPUT_BUFFER_PADDING_SIZE);
                st->codec->extradata_size = n;
            }
        }

        const unsigned si = static_cast<unsigned>(pkt->stream_index);
        // The result is ignored on purpose, since one bad packet must not end the analysis.
        // Streams discovered while reading get no options, because the caller's array covers only
        // those present on entry.
        try_decode_frame(st, pkt, options && si < orig_nb_streams ? &options[si] : nullptr);
        st->codec_info_nb_frames++;
        count++;
    }

    if (flush_codecs) {
        MxPacket empty;
        mx_init_packet(&empty);
        empty.data = nullptr;
        empty.size = 0;
        // One described stream is enough for success; the others merely cause a warning.
        ret = -1;
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            MxStream *st = ic->streams[i];
            if (st->info->found_decoder == 1) {
                int err;
                // An empty packet makes the decoder hand out frames it held back. Repeating stops
                // when the parameters are complete or nothing more comes out.
                do {
                    err = try_decode_frame(st, &empty, options && i < orig_nb_streams ? &options[i] : nullptr);
                } while (err > 0 && !has_codec_parameters(st));
                if (err < 0)
                    mx_log(ic, MX_LOG_INFO, "decoding for stream %u failed\n", i);
            }
            if (!has_codec_parameters(st)) {
                char buf[256];
                mxcodec_string(buf, sizeof(buf), st->codec, 0);
                mx_log(ic, MX_LOG_WARNING, "Could not find codec parameters (%s)\n", buf);
            } else {
                ret = 0;
            }
        }
    }

    // The order from here on matters: finish_video reads the statistics that free_infos releases,
    // and the chapter ends need the duration that estimate_timings provides.
    end_analysis(ic);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        MxStream *st = ic->streams[i];
        if (st->codec->codec_type == MXMEDIA_TYPE_VIDEO)
            finish_video(st);
        else if (st->codec->codec_type == MXMEDIA_TYPE_AUDIO)
            finish_audio(st);
    }
    estimate_timings(ic, old_offset);
    compute_chapters_end(ic);
    free_infos(ic);
    mx_log(ic, MX_LOG_DEBUG, "File position after mxformat_find_stream_info() is %" PRId64 "\n",
           ic->pb ? mxio_tell(ic->pb) : 0);
    return ret;

fail:
    // Errors leave rates, timings and chapters unset, but decoders and measuring state are
    // released as on success. Packets already queued stay in the context.
    end_analysis(ic);
    free_infos(ic);
    return ret;
}
