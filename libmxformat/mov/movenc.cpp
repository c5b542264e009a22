// MP4, QuickTime, 3GPP/3GPP2, PSP and iPod muxer (ISO/IEC 14496-12 and
// 14496-14, the QuickTime File Format, 3GPP TS 26.244). The file is laid out
// as "ftyp", [PSP "uuid"], [reserved movie-box space], "wide"/"free",
// "mdat" with every sample, and the "moov" movie box built at the end from
// the sample tables kept in memory.

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxformat/avc_internal.h"
#include "libmxformat/context.h"
#include "libmxformat/mov/isom_internal.h"
#include "libmxformat/mov/movenc_frag.h"
#include "libmxformat/mov/movenc_hint.h"
#include "libmxformat/mov/movenc_vc1.h"
#include "libmxformat/mux_internal.h"
#include "libmxformat/riff/riff_internal.h"
#include "libmxutil/common.h"
#include "libmxutil/dict.h"
#include "libmxutil/error.h"
#include "libmxutil/mathematics.h"
#include "libmxutil/mem.h"
#include "libmxutil/opt.h"
#include "libmxutil/pixfmt.h"
#include "libmxutil/timecode.h"
#include "libmxutil/version.h"

namespace kv {
namespace {

using riff::fourcc;

// A four-character code as a big-endian number, for tables written with
// mxio_wb32.
constexpr uint32_t fourcc_be(std::string_view s)
{
    // The codes in the shared tables are little-endian numbers, so this is kept apart for constant
    // tables that go out word by word in big-endian order: "MTDT" becomes 0x4D544454. Each
    // character passes through uint8_t first, because a byte of 0x80 or more in a signed char
    // would otherwise smear ones over the higher bytes. The string must hold at least four
    // characters.
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint8_t>(s[3]);
}

// Each mode is a bit, so several formats can be tested with one mask, such as MODE_MP4 | MODE_PSP
// | MODE_ISM in find_codec_tag.
constexpr int MODE_MP4 = 0x01;
constexpr int MODE_MOV = 0x02;
constexpr int MODE_3GP = 0x04;
constexpr int MODE_PSP = 0x08;
// Contains the MODE_3GP bit (0x14 = 0x10 | 0x04), so "mode & MODE_3GP" matches both phone formats
// while "mode == MODE_3GP" matches the first one alone. Choose between the two tests with care:
// write_ftyp depends on the equality test coming before the mask test.
constexpr int MODE_3G2 = 0x14;
constexpr int MODE_IPOD = 0x20;
constexpr int MODE_ISM = 0x40;

// These values are the "movflags" option bits. kMovOptions repeats them as plain numbers and
// frag_options hands the whole word to the fragment writer, so a changed value has to change in
// all of those places.
constexpr int FLAG_RTPHINT = 1;
// Has no option name of its own. mov_write_header_impl sets it when a fragment limit or one of the
// fragmenting flags is given, and for Smooth Streaming in every case. Later code tests this one
// bit to learn whether samples go to memory or straight to the file.
constexpr int FLAG_FRAGMENT = 2;
constexpr int FLAG_EMPTY_MOOV = 4;
constexpr int FLAG_FRAG_KEYFRAME = 8;
constexpr int FLAG_SEPARATE_MOOF = 16;
constexpr int FLAG_FRAG_CUSTOM = 32;
constexpr int FLAG_ISML = 64;

// Bits of Sample::flags. A sample carries one or the other: full sync samples are listed in
// "stss", partial ones in "stps".
constexpr uint32_t SYNC_SAMPLE = 1;
constexpr uint32_t PARTIAL_SYNC_SAMPLE = 2;
// Bits of Track::flags, set once a sample needs the matching table: TRACK_CTTS when a pts differs
// from its dts, TRACK_STPS when a partial sync sample was stored. write_stbl leaves the tables out
// otherwise.
constexpr int TRACK_CTTS = 1;
constexpr int TRACK_STPS = 2;

// Upper bound in bytes, 1048575, for the samples that build_chunks joins. A single larger sample
// still gets a chunk of its own, since the bound is tested when a further sample is added.
constexpr int64_t kMaxChunkSize = 0xFFFFF;
constexpr const char *kEncoderId = "Lmxf54.11.100";

// One call of write_sample, which may stand for many media samples: a packet of PCM is one element
// here but "entries" samples in the tables. The chunk fields are provisional until build_chunks
// runs.
struct Sample {
    // A file offset in an ordinary file, but an offset inside the track's memory buffer in a
    // fragmented one. write_stco adds the track's data offset to cover the second case.
    uint64_t pos;
    int64_t dts;
    uint32_t size;
    // Counts entries, not elements of the cluster. On the first element of a chunk build_chunks
    // raises it to the total of the whole chunk; on the others it is not read by the table
    // writers.
    uint32_t samples_in_chunk;
    // One-based chunk number on the element that opens a chunk, zero on an element that continues
    // one. write_stsc and write_stco skip the zero ones.
    uint32_t chunk_num;
    // Number of media samples in this element. A 4096-byte packet of 16-bit stereo PCM has 4-byte
    // samples, hence 1024 entries.
    uint32_t entries;
    // Composition offset, pts minus dts in track ticks, not an absolute time.
    int32_t cts;
    uint32_t flags;
};

// Everything needed to write one "trak" box. The vector holds the streams first, under their own
// indices, then the chapter track, the hint tracks and the timecode tracks. Code that tests an
// index against nb_streams relies on that order.
struct Track {
    int mode = 0;
    // Ticks per second for all times of this track. setup_stream_track announces the same value to
    // the caller, so packet times arrive in these ticks and are stored without conversion.
    int timescale = 0;
    int64_t track_duration = 0;
    int64_t sample_count = 0;
    // Bytes of one constant-size sample (for ADPCM and iLBC, of one block), or zero when sizes
    // vary. A nonzero value makes write_sample cut packets to whole samples, ADPCM excepted.
    int sample_size = 0;
    int chunk_count = 0;
    // A count rather than a yes or no: write_stbl compares it with the number of samples to decide
    // whether a sync table is needed.
    int has_keyframes = 0;
    int flags = 0;
    uint32_t timecode_flags = 0;
    int language = 0;
    // Index in the vector plus one, assigned by write_moov for the tracks it writes. It stays zero
    // before that, so references between tracks can be filled in only after the ids are.
    int track_id = 0;
    // Four-character code as a little-endian number, first letter in the lowest byte. put_fourcc
    // writes it back in reading order, and setup_stream_track reads the last letter with a shift
    // by 24.
    uint32_t tag = 0;
    // The stream's codec context, or null for chapter and timecode tracks.
    MxCodecContext *enc = nullptr;
    MxMediaType type = MXMEDIA_TYPE_DATA;
    MxCodecID codec_id = MX_CODEC_ID_NONE;
    MxRational time_base{0, 1};
    // Codec setup bytes. They start as the stream's extradata, and H.264, AC-3 and DNxHD may take
    // them from the first packet instead. The chapter track keeps its text sample entry body here,
    // and a hint track is given its source's bytes when its "udta" is written.
    std::vector<uint8_t> vos;
    bool vos_from_packet = false;
    std::vector<Sample> cluster;
    bool audio_vbr = false;
    int height = 0;
    // Kind of the single track reference, or zero for none. tref_id is the track id it points to.
    uint32_t tref_tag = 0;
    int tref_id = 0;
    // Decoding time of the first sample ever stored. It survives the dropping of written
    // fragments, so start_dts + track_duration is the end of the track at any moment after the
    // first sample.
    int64_t start_dts = MX_NOPTS_VALUE;
    // Index of the stream a hint or timecode track belongs to, -1 for the rest.
    int src_track = -1;
    uint64_t total_bytes = 0;
    // RTP hinting: the hint track of a source track, the packetizer and
    // sample queue of a hint track.
    int hint_track = -1;
    std::unique_ptr<movhint::Hinter> hinter;
    // VC-1: what the packets showed, and where the "dvc1" bytes went.
    movvc1::State vc1;
    // Negative until write_video_entry has written a "dvc1" box. The value is a position in the
    // context being written, which counts from the start of the movie box when that box is built
    // in memory.
    int64_t vc1_info_pos = -1;
    movfrag::TrackFrag frag;
};

// Working state between header and trailer. It holds vectors and unique pointers, so it lives
// behind a pointer in MovMuxContext instead of inside it.
struct MovState {
    int mode = MODE_MP4;
    int64_t time = 0;
    // Index of the chapter track, with zero meaning none. That works because the streams take the
    // first indices, so the chapter track cannot be track 0 in a file that has a stream.
    int chapter_track = 0;
    // File position of the size field of "mdat". In files that are not fragmented, the eight bytes
    // before it are a filler box that the trailer may absorb.
    int64_t mdat_pos = 0;
    // Payload bytes collected so far, without the box header. In fragmented output the fragment
    // writer reaches it through FragHost::buffered().
    uint64_t mdat_size = 0;
    std::vector<Track> tracks;
    int64_t reserved_moov_pos = 0;
    // Borrowed from the format context's metadata. It overrides a timecode set on a single stream.
    const MxDictionaryEntry *global_tcr = nullptr;
    movfrag::State frag;
};

// The private data of the muxer as the framework sees it: allocated by priv_data_size and filled
// by the option code through the offsets in kMovOptions. Members with constructors do not belong
// here; they go into MovState.
struct MovMuxContext {
    const MxClass *mx_class;
    int flags;
    int reserved_moov_size;
    int rtp_flags;
    int iods_skip;
    int iods_audio_profile;
    int iods_video_profile;
    int max_fragment_duration;
    int min_fragment_duration;
    int max_fragment_size;
    int ism_lookahead;
    // Owned. Created in mov_write_header and deleted by mov_free; null before and after, which the
    // packet, flush and trailer entry points check.
    MovState *state;
};
// offsetof in the option table needs standard layout, and memory obtained by size alone runs no
// constructor. The assertion stops a member that would break either.
static_assert(std::is_standard_layout_v<MovMuxContext> && std::is_trivially_copyable_v<MovMuxContext>);

// ---------------------------------------------------------------------------
// Box primitives (movenc_frag.cpp)

using movfrag::end_box;
using movfrag::put_tag;
using movfrag::start_box;

// Writing the little-endian number low byte first puts the letters into the file in reading order,
// so this pairs with fourcc() and the tag tables, while put_tag takes the text itself.
void put_fourcc(MxIOContext *pb, uint32_t tag)
{
    mxio_wl32(pb, tag);
}

// The ISO/IEC 14496-1 expandable size: four bytes, 0x80-continued.
void put_descr(MxIOContext *pb, int tag, unsigned size)
{
    // The size is always spread over four bytes, even when one would do, so a descriptor header is
    // five bytes and write_esds can add up its lengths in advance. A size of 200 (1 * 128 + 72)
    // goes out as 0x80 0x80 0x81 0x48. Sizes must stay below 2^28.
    mxio_w8(pb, tag);
    for (int i = 3; i > 0; i--)
        mxio_w8(pb, static_cast<int>((size >> (7 * i)) | 0x80));
    mxio_w8(pb, static_cast<int>(size & 0x7F));
}

std::vector<uint8_t> take_dyn(MxIOContext *dyn)
{
    // Closes the dynamic buffer, copies its bytes into a vector and frees the C allocation, so
    // callers never handle the raw pointer. The context must not be used afterwards. An empty or
    // failed buffer gives an empty vector.
    uint8_t *buf = nullptr;
    const int n = mxio_close_dyn_buf(dyn, &buf);
    std::vector<uint8_t> out;
    if (n > 0 && buf)
        out.assign(buf, buf + n);
    mx_free(buf);
    return out;
}

// ---------------------------------------------------------------------------
// H.264 (ISO/IEC 14496-15)

using avc::is_annexb;

// The SPS and PPS of an Annex B buffer, each behind a 4-byte start code;
// empty when either is missing.
std::vector<uint8_t> parameter_sets(std::span<const uint8_t> data)
{
    std::vector<uint8_t> out;
    bool sps = false, pps = false;
    for (const auto &nal : avc::split_annexb(data)) {
        if (nal.empty())
            continue;
        // The low five bits of the first byte are the NAL unit type: 0x67 gives 7, a sequence
        // parameter set, and 0x68 gives 8, a picture parameter set.
        const int type = nal[0] & 0x1F;
        if (type != 7 && type != 8)
            continue;
        (type == 7 ? sps : pps) = true;
        // The start codes are kept on purpose. The result begins with a zero byte, which later
        // tells write_sample that packets are in Annex B form and must be converted, and tells
        // write_avcc_record to build a record.
        static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
        out.insert(out.end(), kStart, kStart + 4);
        out.insert(out.end(), nal.begin(), nal.end());
    }
    // A configuration record needs both kinds, so half a result counts as none and the caller
    // reports the missing setup data.
    if (!sps || !pps)
        out.clear();
    return out;
}

// The AVC decoder configuration record (ISO/IEC 14496-15 5.2.4.1) from a
// record or from Annex B parameter sets.
int write_avcc_record(MxIOContext *pb, std::span<const uint8_t> vos)
{
    // Seven bytes is the least a record can have: six before the sequence parameter sets and the
    // count byte of the picture parameter sets.
    if (vos.size() < 7)
        return MXERROR_INVALIDDATA;
    // Setup data that is not Annex B is taken to be a finished record and copied unchanged. Its
    // NAL length size then has to match the packets, which write_sample passes through as they
    // are.
    if (!is_annexb(vos)) {
        mxio_write(pb, vos.data(), static_cast<int>(vos.size()));
        return 0;
    }
    std::vector<std::span<const uint8_t>> sps, pps;
    for (const auto &nal : avc::split_annexb(vos)) {
        // Each set is stored behind a 16-bit length, so a longer one cannot be represented and is
        // left out.
        if (nal.empty() || nal.size() >= 65536)
            continue;
        // The record repeats bytes 1 to 3 of the first sequence parameter set (profile,
        // compatibility, level), hence the four-byte minimum.
        if ((nal[0] & 0x1F) == 7 && nal.size() >= 4)
            sps.push_back(nal);
        else if ((nal[0] & 0x1F) == 8)
            pps.push_back(nal);
    }
    // The counts are stored in 5 and 8 bits, which gives the limits of 31 and 255. Nothing has
    // been written at this point, so a failure leaves no partial record behind.
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255)
        return MXERROR_INVALIDDATA;
    mxio_w8(pb, 1);
    mxio_w8(pb, sps[0][1]);
    mxio_w8(pb, sps[0][2]);
    mxio_w8(pb, sps[0][3]);
    // Six reserved one bits, then 3 for "length size minus one": samples carry 4-byte NAL lengths.
    // This has to agree with the length prefix used when packets are rewritten.
    mxio_w8(pb, 0xFF);
    // Three reserved one bits above the 5-bit count, so one sequence parameter set gives 0xE1.
    mxio_w8(pb, static_cast<int>(0xE0 | sps.size()));
    for (const auto &n : sps) {
        mxio_wb16(pb, static_cast<unsigned>(n.size()));
        mxio_write(pb, n.data(), static_cast<int>(n.size()));
    }
    mxio_w8(pb, static_cast<int>(pps.size()));
    for (const auto &n : pps) {
        mxio_wb16(pb, static_cast<unsigned>(n.size()));
        mxio_write(pb, n.data(), static_cast<int>(n.size()));
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Languages (ISO/IEC 14496-12 8.4.2.3; QuickTime Macintosh language codes)

constexpr const char *kMacLangs[] = {
    "eng", "fra", "ger", "ita", "dut", "sve", "spa", "dan", "por", "nor", "heb", "jpn", "ara", "fin", "gre", "ice",
    "mlt", "tur", "hr ", "chi", "urd", "hin", "tha", "kor", "lit", "pol", "hun", "est", "lav", "",    "fo ", "",
    "rus", "chi", "",    "iri", "alb", "ron", "ces", "slk", "slv", "yid", "sr ", "mac", "bul", "ukr", "bel", "uzb",
    "kaz", "aze", "aze", "arm", "geo", "mol", "kir", "tgk", "tuk", "mon", "",    "pus", "kur", "kas", "snd", "tib",
    "nep", "san", "mar", "ben", "asm", "guj", "pa ", "ori", "mal", "kan", "tam", "tel", "",    "bur", "khm", "lao",
    "vie", "ind", "tgl", "may", "may", "amh", "tir", "orm", "som", "swa", "",    "run", "",    "mlg", "epo", "",
};
// Continues the Macintosh codes at 128: "wel" is 128 and "cat" is 130. Like the first table, the
// position is the code, so entries must not be moved, and unused codes need an empty placeholder.
constexpr const char *kMacLangs2[] = {"wel", "baq", "cat", "lat", "que", "grn", "aym", "tat", "uig", "dzo", "jav"};

} // namespace
} // namespace kv

// Serves two unrelated numberings. The Macintosh form is a table position ("fra" is 1, "jpn" is
// 11), the ISO form is computed from the letters. Missing text is an error in the first form but
// means "und" in the second.
extern "C" int kv_iso639_to_lang(const char *lang, int iso_form)
{
    if (!iso_form) {
        if (!lang || !*lang)
            return -1;
        for (size_t i = 0; i < std::size(kv::kMacLangs); i++)
            if (*kv::kMacLangs[i] && !std::strcmp(lang, kv::kMacLangs[i]))
                return static_cast<int>(i);
        for (size_t i = 0; i < std::size(kv::kMacLangs2); i++)
            if (!std::strcmp(lang, kv::kMacLangs2[i]))
                return static_cast<int>(128 + i);
        return -1;
    }
    if (!lang || !*lang)
        lang = "und";
    int code = 0;
    // Each letter becomes its distance from 0x60 in 5 bits. "eng" is 5, 14, 7, so 5 * 1024 + 14 *
    // 32 + 7 = 0x15C7. A text shorter than three letters stops at its terminating zero, which is
    // below 0x60, so nothing past the end is read. Letters after the third are not looked at.
    for (int i = 0; i < 3; i++) {
        const unsigned char c = static_cast<unsigned char>(lang[i]);
        if (c < 0x60 || c > 0x7F)
            return -1;
        code = (code << 5) | (c - 0x60);
    }
    return code;
}

namespace kv {
namespace {

// ---------------------------------------------------------------------------
// Codec tags

unsigned table_tag(const MxCodecTag *tags, MxCodecID id)
{
    // The first entry of a codec wins, so the order inside a table decides which tag is written. A
    // codec that is not listed gives zero, which callers treat as "not supported".
    for (int i = 0; tags[i].id != MX_CODEC_ID_NONE; i++)
        if (tags[i].id == id)
            return tags[i].tag;
    return 0;
}

// Maps an uncompressed pixel format to its QuickTime code and the depth to record with it.
struct RawTag {
    int pix_fmt;
    const char *tag;
    int bps;
};

// Several formats share the code "raw " and differ only in depth (16, 24 or 32), so the depth has
// to reach the sample description along with the tag. A depth of zero makes write_video_entry fall
// back to 24.
constexpr RawTag kRawTags[] = {
    {MX_PIX_FMT_YUYV422, "yuvs", 0},  {MX_PIX_FMT_UYVY422, "2vuy", 0},  {MX_PIX_FMT_RGB555BE, "raw ", 16},
    {MX_PIX_FMT_RGB555LE, "L555", 16}, {MX_PIX_FMT_RGB565LE, "L565", 16}, {MX_PIX_FMT_RGB565BE, "B565", 16},
    {MX_PIX_FMT_GRAY16BE, "b16g", 16}, {MX_PIX_FMT_RGB24, "raw ", 24},    {MX_PIX_FMT_BGR24, "24BG", 24},
    {MX_PIX_FMT_ARGB, "raw ", 32},     {MX_PIX_FMT_BGRA, "BGRA", 32},     {MX_PIX_FMT_RGBA, "RGBA", 32},
    {MX_PIX_FMT_ABGR, "ABGR", 32},     {MX_PIX_FMT_RGB48BE, "b48r", 48},
};

bool is_pcm_like(MxCodecID id)
{
    return mx_get_bits_per_sample(id) > 0;
}

unsigned mov_tag_for_mov(MxFormatContext *s, MxCodecContext *c)
{
    unsigned tag = c->codec_tag;
    // A tag chosen by the caller is kept, except for codecs whose correct tag follows from the
    // picture or sample format: DV, raw video, H.263 and PCM. For those it is recomputed unless
    // the caller relaxed standard compliance below zero.
    if (tag && (c->strict_std_compliance < 0 ||
                (c->codec_id != MX_CODEC_ID_DVVIDEO && c->codec_id != MX_CODEC_ID_RAWVIDEO &&
                 c->codec_id != MX_CODEC_ID_H263 && !is_pcm_like(c->codec_id))))
        return tag;
    // The DV variant is not in the codec id. It is worked out from frame size and chroma format,
    // and for the HD sizes from the time base: 1080 lines with a denominator of 25 give "dvh5",
    // other rates "dvh6".
    if (c->codec_id == MX_CODEC_ID_DVVIDEO) {
        if (c->width == 720 && c->height == 480)
            return fourcc(c->pix_fmt == MX_PIX_FMT_YUV422P ? "dv5n" : "dvc ");
        if (c->width == 720)
            return fourcc(c->pix_fmt == MX_PIX_FMT_YUV422P ? "dv5p"
                          : c->pix_fmt == MX_PIX_FMT_YUV420P ? "dvcp"
                                                             : "dvpp");
        if (c->height == 720)
            return fourcc(c->time_base.den == 50 ? "dvhq" : "dvhp");
        if (c->height == 1080)
            return fourcc(c->time_base.den == 25 ? "dvh5" : "dvh6");
        mx_log(s, MX_LOG_ERROR, "unsupported height for dv codec\n");
        return 0;
    }
    if (c->codec_id == MX_CODEC_ID_RAWVIDEO) {
        for (const RawTag &r : kRawTags)
            if (r.pix_fmt == c->pix_fmt) {
                // Changes the caller's codec context: write_video_entry later takes the depth of
                // the sample description from this field.
                c->bits_per_coded_sample = r.bps;
                return fourcc(r.tag);
            }
        // An unlisted pixel format keeps whatever tag the caller gave. If that is zero,
        // setup_stream_track rejects the stream.
        return tag;
    }
    if (c->codec_type == MXMEDIA_TYPE_VIDEO) {
        tag = table_tag(kv_codec_movvideo_tags, c->codec_id);
        if (!tag) {
            // With no QuickTime code for the codec, the AVI one is better than refusing the
            // stream, but players may not know it, hence the warning.
            tag = kv_codec_get_tag(kv_codec_bmp_tags, c->codec_id);
            if (tag)
                mx_log(s, MX_LOG_WARNING, "Using MS style video codec tag, the file may be unplayable!\n");
        }
        return tag;
    }
    if (c->codec_type == MXMEDIA_TYPE_AUDIO) {
        tag = table_tag(kv_codec_movaudio_tags, c->codec_id);
        if (!tag) {
            const unsigned t = kv_codec_get_tag(kv_codec_wav_tags, c->codec_id);
            if (t) {
                // Builds the QuickTime form of a WAVE format number: the letters "ms" followed by
                // the number, high byte first. Format 0x0055 becomes 'm', 's', 0x00, 0x55.
                tag = MKTAG('m', 's', (t >> 8) & 0xFF, t & 0xFF);
                mx_log(s, MX_LOG_WARNING, "Using MS style audio codec tag, the file may be unplayable!\n");
            }
        }
        return tag;
    }
    if (c->codec_type == MXMEDIA_TYPE_SUBTITLE)
        return table_tag(kv_codec_movsubtitle_tags, c->codec_id);
    return tag;
}

unsigned find_codec_tag(MxFormatContext *s, int mode, MxCodecContext *c)
{
    // Smooth Streaming also carries WMA Pro, which has no MPEG-4 object type.
    if (mode == MODE_ISM && c->codec_id == MX_CODEC_ID_WMAPRO)
        return fourcc("wma ");
    // The MPEG-4 family accepts a codec only if it has an object type indication, even where the
    // sample entry has a name of its own. Zero makes the header fail for that stream.
    if (mode & (MODE_MP4 | MODE_PSP | MODE_ISM)) {
        if (!table_tag(kv_mp4_obj_type, c->codec_id))
            return 0;
        switch (c->codec_id) {
        case MX_CODEC_ID_H264: return fourcc("avc1");
        case MX_CODEC_ID_VC1: return fourcc("vc-1");
        case MX_CODEC_ID_DIRAC: return fourcc("drac");
        case MX_CODEC_ID_AC3: return fourcc("ac-3");
        case MX_CODEC_ID_MOV_TEXT: return fourcc("tx3g");
        default: break;
        }
        if (c->codec_type == MXMEDIA_TYPE_VIDEO)
            return fourcc("mp4v");
        if (c->codec_type == MXMEDIA_TYPE_AUDIO)
            return fourcc("mp4a");
        return c->codec_tag;
    }
    // Timed text keeps the caller's choice between "tx3g" and "text", since both are valid here
    // and the table could give just one. The choice also decides the handler type and media header
    // later.
    if (mode & MODE_IPOD) {
        if (c->codec_type == MXMEDIA_TYPE_SUBTITLE && (c->codec_tag == fourcc("tx3g") || c->codec_tag == fourcc("text")))
            return c->codec_tag;
        const unsigned tag = table_tag(kv_codec_ipod_tags, c->codec_id);
        if (!mx_match_ext(s->filename, "m4a") && !mx_match_ext(s->filename, "m4v"))
            mx_log(s, MX_LOG_WARNING,
                   "Warning, extension is not .m4a nor .m4v Quicktime/Ipod might not play the file\n");
        return tag;
    }
    // The mask also matches MODE_3G2, so both phone formats use the same table.
    if (mode & MODE_3GP)
        return table_tag(kv_codec_3gp_tags, c->codec_id);
    return mov_tag_for_mov(s, c);
}

// ---------------------------------------------------------------------------
// Sample descriptions

void write_esds(MxIOContext *pb, const Track &t)
{
    // Descriptors are nested but sizes are written up front, so the numbers below must follow any
    // change in the fields. ES descriptor (3 bytes of fields), decoder configuration (13),
    // optional decoder specific info, and sync layer configuration (1), each with a 5-byte header.
    const int64_t pos = start_box(pb, "esds");
    const unsigned dsi = static_cast<unsigned>(t.vos.size());
    mxio_wb32(pb, 0);
    // With setup data: 3 + (5 + 13) + (5 + dsi) + (5 + 1) = 32 + dsi. Without it the third part
    // disappears, leaving 27.
    put_descr(pb, 0x03, dsi ? 32 + dsi : 27);
    mxio_wb16(pb, static_cast<unsigned>(t.track_id));
    mxio_w8(pb, 0);
    put_descr(pb, 0x04, dsi ? 18 + dsi : 13);
    const MxCodecContext *c = t.enc;
    // MPEG-1 audio and the low-rate MPEG-2 extension have different object types. The extension
    // ends at 24000 Hz, so a higher rate is signalled as 0x6B and the others take the table's
    // value.
    if ((t.codec_id == MX_CODEC_ID_MP2 || t.codec_id == MX_CODEC_ID_MP3) && c && c->sample_rate > 24000)
        mxio_w8(pb, 0x6B);
    else
        mxio_w8(pb, static_cast<int>(table_tag(kv_mp4_obj_type, t.codec_id)));
    // Stream type in the upper six bits, then a zero bit and a reserved one bit: audio is 5 << 2 |
    // 1 = 0x15, visual is 4 << 2 | 1 = 0x11.
    mxio_w8(pb, t.type == MXMEDIA_TYPE_AUDIO ? 0x15 : 0x11);
    mxio_wb24(pb, c ? static_cast<unsigned>(c->rc_buffer_size >> 3) : 0);
    // Bits per second from what was really stored: 48000 bytes over 96000 ticks at 48000 per
    // second is 48000 * 8 * 48000 / 96000 = 192000. A track without duration, as in an empty movie
    // box, gives zero instead of dividing by it.
    const int64_t avg = t.track_duration > 0
                            ? static_cast<int64_t>(t.total_bytes * 8 * static_cast<uint64_t>(t.timescale) /
                                                   static_cast<uint64_t>(t.track_duration))
                            : 0;
    int64_t maxrate = avg;
    if (c) {
        // The configured rates may be unset or lower than reality, so the maximum never goes below
        // the measured average.
        maxrate = std::max<int64_t>(maxrate, c->rc_max_rate);
        maxrate = std::max<int64_t>(maxrate, c->bit_rate);
    }
    mxio_wb32(pb, static_cast<uint32_t>(maxrate));
    mxio_wb32(pb, static_cast<uint32_t>(avg));
    if (dsi) {
        put_descr(pb, 0x05, dsi);
        mxio_write(pb, t.vos.data(), static_cast<int>(dsi));
    }
    // Sync layer configuration with the predefined value 2, the one reserved for MP4 files.
    put_descr(pb, 0x06, 1);
    mxio_w8(pb, 0x02);
    end_box(pb, pos);
}

void write_glbl(MxIOContext *pb, const Track &t)
{
    // Generic box for codecs without one of their own: the setup bytes go in unchanged. Callers
    // check that there are any.
    const int64_t pos = start_box(pb, "glbl");
    mxio_write(pb, t.vos.data(), static_cast<int>(t.vos.size()));
    end_box(pb, pos);
}

// The AC-3 specific box (ETSI TS 102 366 F.4) from the first sync frame.
void write_dac3(MxIOContext *pb, const Track &t)
{
    // The stored bytes must begin with the AC-3 sync word 0x0B77 and reach the byte that holds
    // acmod. Otherwise no box is written and the sample entry simply lacks it.
    if (t.vos.size() < 7 || t.vos[0] != 0x0B || t.vos[1] != 0x77)
        return;
    const uint8_t *p = t.vos.data();
    const int fscod = p[4] >> 6, frmsizecod = p[4] & 0x3F;
    const int bsid = p[5] >> 3, bsmod = p[5] & 7;
    // acmod and the optional mix levels before lfeon (ATSC A/52 5.3.2).
    uint32_t bits = (static_cast<uint32_t>(p[6]) << 8) | (t.vos.size() > 7 ? p[7] : 0);
    const int acmod = bits >> 13;
    int used = 3;
    // Optional two-bit fields sit between acmod and lfeon: a centre mix level with three front
    // channels, a surround mix level when surround channels exist, and a surround mode for plain
    // stereo. For 3/2 audio (acmod 7) that is 3 + 2 + 2 = 7 bits, so lfeon is bit 8 of the 16.
    if ((acmod & 1) && acmod != 1)
        used += 2;
    if (acmod & 4)
        used += 2;
    if (acmod == 2)
        used += 2;
    const int lfeon = (bits >> (15 - used)) & 1;
    const int64_t pos = start_box(pb, "dac3");
    // Packs 2 + 5 + 3 + 3 + 1 + 5 bits, leaving five reserved zero bits at the end. The lowest bit
    // of frmsizecod only separates frame lengths of the same bit rate, so 28 and 29 both give bit
    // rate code 14.
    const uint32_t v = (static_cast<uint32_t>(fscod) << 22) | (static_cast<uint32_t>(bsid) << 17) |
                       (static_cast<uint32_t>(bsmod) << 14) | (static_cast<uint32_t>(acmod) << 11) |
                       (static_cast<uint32_t>(lfeon) << 10) | (static_cast<uint32_t>(frmsizecod >> 1) << 5);
    mxio_wb24(pb, v);
    end_box(pb, pos);
}

void write_amr_box(MxIOContext *pb, int mode)
{
    // Size of the whole box: 4 + 4 + 4 + 1 + 2 + 1 + 1 = 17 bytes. The name differs by format, the
    // body does not.
    mxio_wb32(pb, 0x11);
    put_tag(pb, (mode & MODE_MOV) ? "samr" : "damr");
    put_tag(pb, "KRVD");
    mxio_w8(pb, 0);
    mxio_wb16(pb, 0x81FF);
    mxio_w8(pb, 0);
    // One frame per sample. write_sample keeps this true by refusing AMR packets that hold more
    // than one frame.
    mxio_w8(pb, 1);
}

int lpcm_flags(MxCodecID id)
{
    // Core Audio format bits: 1 float, 2 big-endian, 4 signed integer, 8 packed. Signed
    // little-endian is 4 + 8 = 12, big-endian float is 1 + 2 + 8 = 11. Zero means the codec is not
    // linear PCM, which write_audio_entry uses as a test.
    switch (id) {
    case MX_CODEC_ID_PCM_S16LE: case MX_CODEC_ID_PCM_S8: case MX_CODEC_ID_PCM_S32LE: case MX_CODEC_ID_PCM_S24LE:
        return 12;
    case MX_CODEC_ID_PCM_S16BE: case MX_CODEC_ID_PCM_S32BE: case MX_CODEC_ID_PCM_S24BE: return 14;
    case MX_CODEC_ID_PCM_U8: return 10;
    case MX_CODEC_ID_PCM_F32BE: case MX_CODEC_ID_PCM_F64BE: return 11;
    case MX_CODEC_ID_PCM_F32LE: case MX_CODEC_ID_PCM_F64LE: return 9;
    default: return 0;
    }
}

bool is_le_pcm_v1(MxCodecID id)
{
    // Little-endian formats that need a version 1 sound description and an "enda" atom in MOV,
    // because their tag alone does not tell the byte order.
    return id == MX_CODEC_ID_PCM_S24LE || id == MX_CODEC_ID_PCM_S32LE || id == MX_CODEC_ID_PCM_F32LE ||
           id == MX_CODEC_ID_PCM_F64LE;
}

// The common duration of every sample of a variable-rate track, or 0.
int common_duration(const Track &t)
{
    if (t.cluster.empty())
        return 0;
    // -1 stands for "no duration seen yet". The last sample has no successor, so its end is taken
    // from the end of the track. One differing duration makes the answer zero, meaning no common
    // value.
    int64_t d = -1;
    for (size_t i = 0; i < t.cluster.size(); i++) {
        const int64_t next = i + 1 < t.cluster.size() ? t.cluster[i + 1].dts : t.start_dts + t.track_duration;
        const int64_t di = next - t.cluster[i].dts;
        if (d >= 0 && di != d)
            return 0;
        d = di;
    }
    return d > 0 && d <= INT_MAX ? static_cast<int>(d) : 0;
}

// Core Audio channel layouts ("chan", QuickTime File Format).
struct LayoutEntry {
    // The layout number that goes into the upper half of the written tag. Its channel count fills
    // the lower half.
    uint16_t tag;
    // Speaker positions as bits, in the same form as the codec context's channel_layout.
    uint64_t mask;
};
// Many tags share one mask, because they name the same speakers in a different channel order. The
// mask alone therefore cannot pick a tag: write_chan narrows the choice by the orders each codec
// uses.
constexpr LayoutEntry kLayouts[] = {
    {100, 0x4},       {101, 0x3},        {102, 0x3},       {106, 0x3},       {104, 0x3},         {105, 0x3},
    {103, 0x60000000}, {149, 0xC},       {113, 0x7},       {114, 0x7},       {150, 0x7},         {131, 0x103},
    {133, 0xB},       {107, 0x0},        {108, 0x33},      {115, 0x107},     {116, 0x107},       {151, 0x107},
    {132, 0x603},     {134, 0x10B},      {153, 0x10B},     {136, 0xF},       {152, 0xF},         {168, 0xF},
    {109, 0x37},      {117, 0x607},      {118, 0x607},     {119, 0x607},     {120, 0x607},       {135, 0x60B},
    {138, 0x60B},     {137, 0x10F},      {154, 0x10F},     {169, 0x10F},     {110, 0x137},       {172, 0x137},
    {121, 0x60F},     {122, 0x60F},      {123, 0x60F},     {124, 0x60F},     {139, 0x707},       {141, 0x707},
    {155, 0x707},     {170, 0x6C3},      {171, 0x837},     {125, 0x70F},     {142, 0x70F},       {157, 0x70F},
    {182, 0x70F},     {140, 0x637},      {143, 0x637},     {156, 0x637},     {148, 0x6C7},       {176, 0x6C7},
    {158, 0xE0F},     {159, 0x260F},     {173, 0x6CB},     {174, 0x83F},     {175, 0x13F},       {111, 0x737},
    {144, 0x737},     {112, 0x2D033},    {126, 0x6CF},     {127, 0x6CF},     {129, 0x6CF},       {161, 0x6CF},
    {177, 0x6CF},     {128, 0x63F},      {160, 0x63F},     {130, 0x6000060F}, {162, 0x60000060F}, {163, 0x18000060F},
    {164, 0x560F},    {165, 0xF0F},      {166, 0x270F},    {167, 0x2E0F},    {178, 0x6F3},       {179, 0x7C7},
    {180, 0x6FB},     {181, 0x7CF},
};
// Channel count of each layout tag (the low 16 bits of the written tag).
int layout_channels(uint16_t tag)
{
    // Kept beside kLayouts so that write_chan can reject tags by channel count first. A tag added
    // to one table needs its entry in the other, as an unknown tag counts as zero channels and
    // will not match a real layout.
    static constexpr std::pair<uint16_t, int> kCounts[] = {
        {100, 1}, {101, 2}, {102, 2}, {103, 2}, {104, 2}, {105, 2}, {106, 2}, {149, 2}, {113, 3}, {114, 3}, {131, 3},
        {133, 3}, {150, 3}, {107, 4}, {108, 4}, {115, 4}, {116, 4}, {132, 4}, {134, 4}, {136, 4}, {151, 4}, {152, 4},
        {153, 4}, {168, 4}, {109, 5}, {117, 5}, {118, 5}, {119, 5}, {120, 5}, {135, 5}, {137, 5}, {138, 5}, {154, 5},
        {169, 5}, {110, 6}, {121, 6}, {122, 6}, {123, 6}, {124, 6}, {139, 6}, {141, 6}, {155, 6}, {170, 6}, {171, 6},
        {172, 6}, {125, 7}, {140, 7}, {142, 7}, {143, 7}, {148, 7}, {156, 7}, {157, 7}, {158, 7}, {159, 7}, {173, 7},
        {174, 7}, {175, 7}, {176, 7}, {182, 7}, {111, 8}, {112, 8}, {126, 8}, {127, 8}, {128, 8}, {129, 8}, {130, 8},
        {144, 8}, {160, 8}, {161, 8}, {162, 8}, {163, 8}, {164, 8}, {165, 8}, {166, 8}, {167, 8}, {177, 8}, {178, 8},
        {179, 8}, {180, 9}, {181, 9},
    };
    for (const auto &[t, n] : kCounts)
        if (t == tag)
            return n;
    return 0;
}

void write_chan(MxFormatContext *s, MxIOContext *pb, const MxCodecContext *c)
{
    // Tags whose channel order is the one the codec itself delivers, tried in this order. Codecs
    // without a list go straight to the bitmap form.
    static constexpr uint16_t kAac[] = {100, 101, 149, 114, 131, 133, 108, 116, 132, 153, 168, 120,
                                        138, 169, 124, 141, 170, 142, 143, 173, 144, 127, 178};
    static constexpr uint16_t kAc3[] = {100, 101, 149, 150, 131, 133, 151, 132, 153, 152, 119, 138, 154, 123};
    static constexpr uint16_t kAlac[] = {100, 101, 114, 116, 120, 124, 142, 127};
    std::span<const uint16_t> allowed;
    if (c->codec_id == MX_CODEC_ID_AAC)
        allowed = kAac;
    else if (c->codec_id == MX_CODEC_ID_AC3)
        allowed = kAc3;
    else if (c->codec_id == MX_CODEC_ID_ALAC)
        allowed = kAlac;
    const uint64_t layout = c->channel_layout;
    const int channels = std::popcount(layout);
    uint32_t tag = 0, bitmap = 0;
    if (channels < 10) {
        for (uint16_t a : allowed) {
            if (layout_channels(a) != channels)
                continue;
            for (const LayoutEntry &e : kLayouts)
                if (e.tag == a && e.mask == layout) {
                    // Layout number in the upper half, channel count in the lower. AAC stereo
                    // (mask 0x3) skips tag 100, which has one channel, and matches 101, giving 101
                    // << 16 | 2 = 0x650002.
                    tag = (static_cast<uint32_t>(a) << 16) | static_cast<uint32_t>(channels);
                    break;
                }
            if (tag)
                break;
        }
    }
    // Tag 0x10000 says that the speakers are given by the bitmap. Only the low 18 mask bits are
    // passed on this way; a layout with a higher bit set, or no layout at all, gets no box.
    if (!tag && layout && layout < 0x40000) {
        tag = 0x10000;
        bitmap = static_cast<uint32_t>(layout);
    }
    if (!tag) {
        mx_log(s, MX_LOG_WARNING, "not writing 'chan' tag due to lack of channel information\n");
        return;
    }
    // Six words: size, name, version and flags, tag, bitmap, and a zero count of channel
    // descriptions.
    mxio_wb32(pb, 24);
    put_tag(pb, "chan");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, tag);
    mxio_wb32(pb, bitmap);
    mxio_wb32(pb, 0);
}

void write_audio_entry(MxFormatContext *s, MxIOContext *pb, Track &t)
{
    MxCodecContext *c = t.enc;
    const int64_t pos = mxio_tell(pb);
    const bool mov = t.mode & MODE_MOV;
    int version = 0;
    uint32_t tag = t.tag;
    if (mov) {
        // Version 2 exists for rates the 16.16 field of the older layouts cannot hold, for example
        // 96000 Hz. Version 1 adds packet sizes for compressed, ADPCM and little-endian audio.
        // Formats other than MOV stay at version 0.
        if (c->sample_rate > 65535)
            version = 2;
        else if (t.audio_vbr || is_le_pcm_v1(t.codec_id) || t.codec_id == MX_CODEC_ID_ADPCM_MS ||
                 t.codec_id == MX_CODEC_ID_ADPCM_IMA_WAV)
            version = 1;
    }
    // The version 2 layout describes linear PCM completely through its flags, so the codec's own
    // tag gives way to the general "lpcm". The same tag is used in "frma" below.
    if (version == 2 && lpcm_flags(t.codec_id))
        tag = fourcc("lpcm");
    mxio_wb32(pb, 0);
    put_fourcc(pb, tag);
    mxio_wb32(pb, 0);
    mxio_wb16(pb, 0);
    mxio_wb16(pb, 1);
    mxio_wb16(pb, static_cast<unsigned>(version));
    mxio_wb16(pb, 0);
    mxio_wb32(pb, 0);
    if (version == 2) {
        // Fixed values the version 2 layout requires in the old fields, so that readers of version
        // 0 do not misread them. The real rate and channel count follow as a 64-bit float and a
        // 32-bit number. 72 is the size of the structure up to the extensions.
        mxio_wb16(pb, 3);
        mxio_wb16(pb, 16);
        mxio_wb16(pb, 0xFFFE);
        mxio_wb16(pb, 0);
        mxio_wb32(pb, 0x00010000);
        mxio_wb32(pb, 72);
        double rate = c->sample_rate;
        uint64_t bits;
        // Copies the bits of the double so they can be written big-endian; a cast would convert
        // the value to an integer.
        std::memcpy(&bits, &rate, 8);
        mxio_wb64(pb, bits);
        mxio_wb32(pb, static_cast<uint32_t>(c->channels));
        mxio_wb32(pb, 0x7F000000);
        mxio_wb32(pb, static_cast<uint32_t>(mx_get_bits_per_sample(t.codec_id)));
        mxio_wb32(pb, static_cast<uint32_t>(lpcm_flags(t.codec_id)));
        mxio_wb32(pb, static_cast<uint32_t>(t.sample_size));
        // Samples per packet: one for PCM, the shared packet duration for compressed audio, or
        // zero when the durations differ.
        mxio_wb32(pb, t.audio_vbr ? static_cast<uint32_t>(common_duration(t)) : 1);
    } else {
        if (mov) {
            mxio_wb16(pb, static_cast<unsigned>(c->channels));
            mxio_wb16(pb, (t.codec_id == MX_CODEC_ID_PCM_U8 || t.codec_id == MX_CODEC_ID_PCM_S8) ? 8 : 16);
            // 0xFFFE is -2 as a signed number, QuickTime's mark for compressed audio with variable
            // packets.
            mxio_wb16(pb, t.audio_vbr ? 0xFFFE : 0);
        } else {
            // Outside MOV these fields are fixed at two channels and 16 bits whatever the stream
            // has; the codec's own configuration carries the true figures.
            mxio_wb16(pb, 2);
            mxio_wb16(pb, 16);
            mxio_wb16(pb, 0);
        }
        mxio_wb16(pb, 0);
        // 16.16 fixed point, so 48000 Hz is written as 0xBB800000. A rate that does not fit is
        // written as zero.
        mxio_wb32(pb, c->sample_rate <= 65535 ? static_cast<uint32_t>(c->sample_rate) << 16 : 0);
        if (version == 1) {
            // The version 1 extension: samples per packet, bytes per packet and channel, bytes per
            // frame, bytes per sample. For variable-size audio sample_size is zero and so are the
            // two fields taken from it.
            mxio_wb32(pb, static_cast<uint32_t>(c->frame_size));
            mxio_wb32(pb, c->channels ? static_cast<uint32_t>(t.sample_size / c->channels) : 0);
            mxio_wb32(pb, static_cast<uint32_t>(t.sample_size));
            mxio_wb32(pb, 2);
        }
    }
    const MxCodecID id = t.codec_id;
    // In MOV these codecs keep their setup inside a "wave" atom, which starts with the original
    // format and ends with an empty terminator. Everything else, and every other format, has its
    // setup box directly in the sample entry.
    if (mov && (id == MX_CODEC_ID_ADPCM_IMA_WAV || id == MX_CODEC_ID_ADPCM_MS || id == MX_CODEC_ID_AMR_NB ||
                id == MX_CODEC_ID_AAC || id == MX_CODEC_ID_AC3 || id == MX_CODEC_ID_ALAC ||
                (version == 1 && is_le_pcm_v1(id)))) {
        const int64_t wave = start_box(pb, "wave");
        mxio_wb32(pb, 12);
        put_tag(pb, "frma");
        put_fourcc(pb, tag);
        if (id == MX_CODEC_ID_AAC) {
            // Inside "wave" the "esds" box is preceded by a small "mp4a" atom holding four zero
            // bytes.
            mxio_wb32(pb, 12);
            put_tag(pb, "mp4a");
            mxio_wb32(pb, 0);
            write_esds(pb, t);
        } else if (is_le_pcm_v1(id)) {
            mxio_wb32(pb, 10);
            put_tag(pb, "enda");
            // A value of 1 declares little-endian samples.
            mxio_wb16(pb, 1);
        } else if (id == MX_CODEC_ID_AMR_NB) {
            write_amr_box(pb, t.mode);
        } else if (id == MX_CODEC_ID_AC3) {
            write_dac3(pb, t);
        } else if (id == MX_CODEC_ID_ALAC) {
            mxio_write(pb, t.vos.data(), static_cast<int>(t.vos.size()));
        } else {
            // ADPCM gets an atom named like the format whose body is a WAVE header. The size is a
            // placeholder that end_box fills in.
            const int64_t b = mxio_tell(pb);
            mxio_wb32(pb, 0);
            put_fourcc(pb, tag);
            kv_put_wav_header(pb, c);
            end_box(pb, b);
        }
        // Terminator of the "wave" atom list: eight bytes long with a type of zero.
        mxio_wb32(pb, 8);
        mxio_wb32(pb, 0);
        end_box(pb, wave);
    } else if (tag == fourcc("mp4a")) {
        write_esds(pb, t);
    } else if (id == MX_CODEC_ID_AMR_NB) {
        write_amr_box(pb, t.mode);
    } else if (id == MX_CODEC_ID_AC3) {
        write_dac3(pb, t);
    } else if (id == MX_CODEC_ID_ALAC) {
        mxio_write(pb, t.vos.data(), static_cast<int>(t.vos.size()));
    } else if (id == MX_CODEC_ID_WMAPRO) {
        const int64_t b = start_box(pb, "wfex");
        kv_put_wav_header(pb, c);
        end_box(pb, b);
    } else if (!t.vos.empty()) {
        write_glbl(pb, t);
    }
    if (mov)
        write_chan(s, pb, c);
    end_box(pb, pos);
}

// Avid's DNxHD extensions (ACLR, APRG, ARES) from the first frame's header
// (SMPTE VC-3: compression id at bytes 40..43, interlace at byte 5 bit 1).
void write_avid_boxes(MxIOContext *pb, const Track &t)
{
    // The last field read from the header is the four-byte compression id at offset 40.
    // write_sample already refuses a first DNxHD packet under 44 bytes, while setup bytes from the
    // stream are checked only here.
    if (t.vos.size() < 44)
        return;
    static constexpr uint32_t kAclr[] = {24, fourcc_be("ACLR"), fourcc_be("0001"), 2, 0};
    static constexpr uint32_t kAprg[] = {24, fourcc_be("APRG"), fourcc_be("0001"), 1, 0};
    for (uint32_t v : kAclr)
        mxio_wb32(pb, v);
    for (uint32_t v : kAprg)
        mxio_wb32(pb, v);
    const bool interlaced = (t.vos[5] & 2) != 0;
    mxio_wb32(pb, 120);
    put_tag(pb, "ARES");
    put_tag(pb, "0001");
    mxio_wb32(pb, MX_RB32(t.vos.data() + 40));
    mxio_wb32(pb, static_cast<uint32_t>(t.enc->width));
    // An interlaced picture is described by the height of one field and two fields per frame, so
    // 1080 lines are written as 540.
    if (interlaced) {
        mxio_wb32(pb, static_cast<uint32_t>(t.enc->height / 2));
        mxio_wb32(pb, 2);
        mxio_wb32(pb, 0);
        mxio_wb32(pb, 4);
    } else {
        mxio_wb32(pb, static_cast<uint32_t>(t.enc->height));
        mxio_wb32(pb, 1);
        mxio_wb32(pb, 0);
        mxio_wb32(pb, t.enc->height == 1080 ? 5 : 6);
    }
    // Pads the box to its declared 120 bytes: nine words were written (36 bytes) and 21 zero words
    // add 84.
    for (int i = 0; i < 21; i++)
        mxio_wb32(pb, 0);
}

int write_video_entry(MxFormatContext *s, MxIOContext *pb, Track &t)
{
    MxCodecContext *c = t.enc;
    const bool mov = t.mode & MODE_MOV;
    const int64_t pos = mxio_tell(pb);
    // Placeholder for the entry size. It is patched by end_box at the bottom, after the codec and
    // aspect boxes have been added to the entry.
    mxio_wb32(pb, 0);
    put_fourcc(pb, t.tag);
    mxio_wb32(pb, 0);
    mxio_wb16(pb, 0);
    mxio_wb16(pb, 1);
    mxio_wb16(pb, 0);
    mxio_wb16(pb, 0);
    if (mov) {
        put_tag(pb, "KRVD");
        // The two quality fields: compressed video declares normal quality (0x200) twice, raw
        // video declares no temporal compression and lossless spatial quality (0x400).
        if (t.codec_id == MX_CODEC_ID_RAWVIDEO) {
            mxio_wb32(pb, 0);
            mxio_wb32(pb, 0x400);
        } else {
            mxio_wb32(pb, 0x200);
            mxio_wb32(pb, 0x200);
        }
    } else {
        mxio_wb32(pb, 0);
        mxio_wb32(pb, 0);
        mxio_wb32(pb, 0);
    }
    mxio_wb16(pb, static_cast<unsigned>(c->width));
    // Uses the track's height, not the codec's. For D-10 the two differ, because the coded picture
    // carries extra lines that are not shown.
    mxio_wb16(pb, static_cast<unsigned>(t.height));
    // 72 dots per inch in 16.16 fixed point, horizontally and vertically.
    mxio_wb32(pb, 0x00480000);
    mxio_wb32(pb, 0x00480000);
    mxio_wb32(pb, 0);
    mxio_wb16(pb, 1);
    // A counted string in a fixed 32-byte field, so at most 31 characters of the codec name fit
    // after the length byte. Other formats leave it all zero.
    uint8_t name[32] = {};
    if (mov && c->codec && c->codec->name) {
        const size_t n = std::min<size_t>(31, std::strlen(c->codec->name));
        name[0] = static_cast<uint8_t>(n);
        std::memcpy(name + 1, c->codec->name, n);
    }
    mxio_write(pb, name, 32);
    mxio_wb16(pb, mov && c->bits_per_coded_sample ? static_cast<unsigned>(c->bits_per_coded_sample) : 24);
    // -1 means that no colour table follows.
    mxio_wb16(pb, 0xFFFF);
    if (t.tag == fourcc("mp4v")) {
        write_esds(pb, t);
    } else if (t.codec_id == MX_CODEC_ID_H263) {
        mxio_wb32(pb, 0xF);
        put_tag(pb, "d263");
        put_tag(pb, "KRVD");
        mxio_w8(pb, 0);
        mxio_w8(pb, 10);
        mxio_w8(pb, 0);
    } else if (t.codec_id == MX_CODEC_ID_H264) {
        const int64_t b = start_box(pb, "avcC");
        // An invalid record aborts the whole movie box: the open boxes are not closed and the
        // error climbs through write_stbl, write_minf, write_mdia and write_trak to write_moov.
        if (write_avcc_record(pb, t.vos) < 0) {
            mx_log(s, MX_LOG_ERROR, "track %d: invalid H.264 setup data, no avcC\n", t.track_id);
            return MXERROR_INVALIDDATA;
        }
        end_box(pb, b);
        if (t.mode == MODE_IPOD) {
            static constexpr uint8_t kUuid[16] = {0x6b, 0x68, 0x40, 0xf2, 0x5f, 0x24, 0x4f, 0xc5,
                                                  0xba, 0x39, 0xa5, 0x1b, 0xcf, 0x03, 0x23, 0xf3};
            // A fixed identification box after "avcC" in iPod files: 8 bytes of header, the
            // 16-byte id and one zero word make 28.
            mxio_wb32(pb, 28);
            put_tag(pb, "uuid");
            mxio_write(pb, kUuid, 16);
            mxio_wb32(pb, 0);
        }
    } else if (t.codec_id == MX_CODEC_ID_SVQ3) {
        // The size field says 21; four zero bytes follow (25 in all), as
        // QuickTime's own SVQ3 movies carry it.
        mxio_wb32(pb, 0x15);
        put_tag(pb, "SMI ");
        put_tag(pb, "SEQH");
        mxio_wb32(pb, 0x5);
        mxio_wb32(pb, 0xE2C0211D);
        mxio_wb32(pb, 0xC0000000);
        mxio_w8(pb, 0);
    } else if (t.codec_id == MX_CODEC_ID_DNXHD) {
        write_avid_boxes(pb, t);
    } else if (t.codec_id == MX_CODEC_ID_AVUI) {
        mxio_write(pb, t.vos.data(), static_cast<int>(t.vos.size()));
    } else if (t.codec_id == MX_CODEC_ID_VC1) {
        std::array<uint8_t, 7> info;
        // The seven leading bytes depend on what the packets have shown so far. When the header is
        // written before any packet they are provisional, and vc1_info_pos remembers where
        // rewrite_dvc1 must put the final ones.
        if (!t.vos.empty() && movvc1::dvc1_header(t.vos, t.vc1, static_cast<uint32_t>(c->time_base.den), info)) {
            const int64_t b = start_box(pb, "dvc1");
            t.vc1_info_pos = mxio_tell(pb);
            mxio_write(pb, info.data(), static_cast<int>(info.size()));
            mxio_write(pb, t.vos.data(), static_cast<int>(t.vos.size()));
            end_box(pb, b);
        }
    } else if (!t.vos.empty()) {
        write_glbl(pb, t);
    }
    const MxRational sar = c->sample_aspect_ratio;
    // Square or unknown pixels need no box. The ratio is reduced first, so 128:90 is stored as
    // 64:45.
    if (sar.num && sar.den && sar.num != sar.den) {
        int num = 0, den = 0;
        mx_reduce(&num, &den, sar.num, sar.den, 0x7FFFFFFF);
        mxio_wb32(pb, 16);
        put_tag(pb, "pasp");
        mxio_wb32(pb, static_cast<uint32_t>(num));
        mxio_wb32(pb, static_cast<uint32_t>(den));
    }
    end_box(pb, pos);
    return 0;
}

// The 3GPP TS 26.245 text sample entry body of the chapter track.
constexpr uint8_t kTextStub[] = {
    0, 0, 0, 1,                                    // display flags
    0, 0,                                          // justification
    0, 0, 0, 0,                                    // background colour
    0, 0, 0, 0, 0, 0, 0, 0,                        // default text box
    0, 0, 0, 0, 0, 1, 0, 0,                        // style record: chars, font id, face, size
    0, 0, 0, 0,                                    // text colour
    0, 0, 0, 13, 'f', 't', 'a', 'b', 0, 1, 0, 1, 0, // font table
};

int write_stsd(MxFormatContext *s, MxIOContext *pb, Track &t)
{
    // Holds one sample description for the whole track, which is why every "stsc" entry refers to
    // description 1. A codec setup that changes in mid-stream has no place here.
    const int64_t pos = start_box(pb, "stsd");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 1);
    int ret = 0;
    if (t.type == MXMEDIA_TYPE_VIDEO) {
        ret = write_video_entry(s, pb, t);
    } else if (t.type == MXMEDIA_TYPE_AUDIO) {
        write_audio_entry(s, pb, t);
    } else if (t.type == MXMEDIA_TYPE_SUBTITLE) {
        const int64_t e = mxio_tell(pb);
        mxio_wb32(pb, 0);
        put_fourcc(pb, t.tag);
        mxio_wb32(pb, 0);
        mxio_wb16(pb, 0);
        mxio_wb16(pb, 1);
        // For subtitles the setup bytes are the body of the sample entry itself. The chapter track
        // supplies kTextStub through the same field.
        mxio_write(pb, t.vos.data(), static_cast<int>(t.vos.size()));
        end_box(pb, e);
    } else if (t.tag == fourcc("tmcd")) {
        const int64_t e = start_box(pb, "tmcd");
        // Two words cover six reserved bytes and the 16-bit data reference index 1.
        mxio_wb32(pb, 0);
        mxio_wb32(pb, 1);
        mxio_wb32(pb, 0);
        mxio_wb32(pb, t.timecode_flags);
        mxio_wb32(pb, static_cast<uint32_t>(t.timescale));
        mxio_wb32(pb, static_cast<uint32_t>(t.time_base.num));
        // Frames per second as a whole number, rounded to nearest. For 30000/1001 this is (500 +
        // 30000) / 1001 = 30, the count a timecode display needs.
        mxio_w8(pb, t.time_base.num ? (t.time_base.num / 2 + t.timescale) / t.time_base.num : 0);
        mxio_wb24(pb, 0);
        end_box(pb, e);
    } else if (t.hinter) {
        t.hinter->write_sample_entry(pb, t.timescale);
    }
    end_box(pb, pos);
    return ret;
}

// ---------------------------------------------------------------------------
// Sample tables

void write_stts(MxIOContext *pb, const Track &t)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    // Constant-rate audio stores one cluster element per packet but counts single samples, so the
    // whole track is one run of sample_count samples lasting one tick each.
    if (t.type == MXMEDIA_TYPE_AUDIO && !t.audio_vbr) {
        runs.emplace_back(static_cast<uint32_t>(t.sample_count), 1);
    } else {
        // Durations come from the distance between neighbouring decoding times, not from the
        // packets' own durations; the last one ends where the track ends. Times 0, 1, 2, 4 with
        // the end at 5 give the runs 2 x 1, 1 x 2, 1 x 1.
        for (size_t i = 0; i < t.cluster.size(); i++) {
            const int64_t next = i + 1 < t.cluster.size() ? t.cluster[i + 1].dts : t.start_dts + t.track_duration;
            const uint32_t d = static_cast<uint32_t>(next - t.cluster[i].dts);
            if (!runs.empty() && runs.back().second == d)
                runs.back().first++;
            else
                runs.emplace_back(1, d);
        }
    }
    const int64_t pos = start_box(pb, "stts");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, static_cast<uint32_t>(runs.size()));
    for (auto [n, d] : runs) {
        mxio_wb32(pb, n);
        mxio_wb32(pb, d);
    }
    end_box(pb, pos);
}

void write_sync_box(MxIOContext *pb, const Track &t, const char *tag, uint32_t flag)
{
    const int64_t pos = start_box(pb, tag);
    mxio_wb32(pb, 0);
    const int64_t count_pos = mxio_tell(pb);
    // The count is known only after the scan, so a zero holds its place and is overwritten
    // afterwards. The position then has to return to the end of the table, or end_box and the next
    // box would start in the middle.
    mxio_wb32(pb, 0);
    uint32_t n = 0;
    for (size_t i = 0; i < t.cluster.size(); i++)
        if (t.cluster[i].flags & flag) {
            // Sample numbers in this table start at 1. Using the element index is right because
            // the tracks that get this table store one sample per element.
            mxio_wb32(pb, static_cast<uint32_t>(i + 1));
            n++;
        }
    const int64_t cur = mxio_tell(pb);
    mxio_seek(pb, count_pos, SEEK_SET);
    mxio_wb32(pb, n);
    mxio_seek(pb, cur, SEEK_SET);
    end_box(pb, pos);
}

void write_ctts(MxIOContext *pb, const Track &t)
{
    // Run-length coding as in "stts". The offset is kept signed for the comparison and written as
    // its 32-bit pattern.
    std::vector<std::pair<uint32_t, int32_t>> runs;
    for (const Sample &smp : t.cluster) {
        if (!runs.empty() && runs.back().second == smp.cts)
            runs.back().first++;
        else
            runs.emplace_back(1, smp.cts);
    }
    const int64_t pos = start_box(pb, "ctts");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, static_cast<uint32_t>(runs.size()));
    for (auto [n, off] : runs) {
        mxio_wb32(pb, n);
        mxio_wb32(pb, static_cast<uint32_t>(off));
    }
    end_box(pb, pos);
}

void write_stsc(MxIOContext *pb, const Track &t)
{
    const int64_t pos = start_box(pb, "stsc");
    mxio_wb32(pb, 0);
    const int64_t count_pos = mxio_tell(pb);
    mxio_wb32(pb, 0);
    uint32_t n = 0, last = 0;
    for (const Sample &smp : t.cluster) {
        if (!smp.chunk_num)
            continue;
        // An entry holds until the next one, so it is written only when the number of samples per
        // chunk changes. Chunks 1 to 4 with 10, 10, 10 and 4 samples need just (1, 10) and (4, 4).
        if (n == 0 || smp.samples_in_chunk != last) {
            mxio_wb32(pb, smp.chunk_num);
            mxio_wb32(pb, smp.samples_in_chunk);
            mxio_wb32(pb, 1);
            last = smp.samples_in_chunk;
            n++;
        }
    }
    const int64_t cur = mxio_tell(pb);
    mxio_seek(pb, count_pos, SEEK_SET);
    mxio_wb32(pb, n);
    mxio_seek(pb, cur, SEEK_SET);
    end_box(pb, pos);
}

void write_stsz(MxIOContext *pb, const Track &t)
{
    bool equal = true;
    uint32_t unit = 0;
    uint64_t count = 0;
    for (size_t i = 0; i < t.cluster.size(); i++) {
        const Sample &smp = t.cluster[i];
        // Size of one media sample: a 4096-byte element with 1024 entries has 4-byte samples.
        const uint32_t per = smp.entries ? smp.size / smp.entries : smp.size;
        if (i == 0)
            unit = per;
        else if (per != unit)
            equal = false;
        count += smp.entries;
    }
    const int64_t pos = start_box(pb, "stsz");
    mxio_wb32(pb, 0);
    if (equal && !t.cluster.empty()) {
        // A nonzero size here replaces the table, which saves four bytes per sample. Zero means
        // "table follows", so a uniform size of zero is raised to 1 to keep readers from looking
        // for a table that is not there.
        mxio_wb32(pb, std::max<uint32_t>(1, unit));
        mxio_wb32(pb, static_cast<uint32_t>(count));
    } else {
        mxio_wb32(pb, 0);
        mxio_wb32(pb, static_cast<uint32_t>(count));
        for (const Sample &smp : t.cluster) {
            const uint32_t per = smp.entries ? smp.size / smp.entries : smp.size;
            for (uint32_t k = 0; k < smp.entries; k++)
                mxio_wb32(pb, per);
        }
    }
    end_box(pb, pos);
}

void write_stco(MxIOContext *pb, const Track &t)
{
    // Decides for the whole table between 32-bit and 64-bit offsets, since the two cannot be
    // mixed. One chunk beyond 4 GiB is enough for "co64", and so is a table that would itself end
    // beyond it.
    bool wide = mxio_tell(pb) + 16 + 4 * static_cast<int64_t>(t.chunk_count) > INT64_C(0xFFFFFFFF);
    // Sample positions in a fragmented file count from the start of the track's buffer. This
    // offset moves them to where that buffer lands in the file.
    const uint64_t base = static_cast<uint64_t>(t.frag.data_offset);
    for (const Sample &smp : t.cluster)
        if (smp.chunk_num && smp.pos + base > 0xFFFFFFFFu)
            wide = true;
    const int64_t pos = start_box(pb, wide ? "co64" : "stco");
    mxio_wb32(pb, 0);
    // The count must equal the number of elements with a chunk number, because the loop below
    // writes one offset for each of those. build_chunks keeps the two in step and has to run
    // first.
    mxio_wb32(pb, static_cast<uint32_t>(t.chunk_count));
    for (const Sample &smp : t.cluster) {
        if (!smp.chunk_num)
            continue;
        if (wide)
            mxio_wb64(pb, smp.pos + base);
        else
            mxio_wb32(pb, static_cast<uint32_t>(smp.pos + base));
    }
    end_box(pb, pos);
}

int write_stbl(MxFormatContext *s, MxIOContext *pb, Track &t)
{
    // The sample description comes first, because it can fail while the tables cannot. The tables
    // all read the same cluster, so nothing may be added to it between them.
    const int64_t pos = start_box(pb, "stbl");
    int ret = write_stsd(s, pb, t);
    if (ret < 0)
        return ret;
    write_stts(pb, t);
    // Without "stss" every sample counts as a sync sample. The table is therefore written when
    // some samples are key frames but not all, and saved when all of them are.
    if ((t.type == MXMEDIA_TYPE_VIDEO || t.tag == fourcc("rtp ")) && t.has_keyframes &&
        static_cast<size_t>(t.has_keyframes) < t.cluster.size())
        write_sync_box(pb, t, "stss", SYNC_SAMPLE);
    if ((t.mode & MODE_MOV) && (t.flags & TRACK_STPS))
        write_sync_box(pb, t, "stps", PARTIAL_SYNC_SAMPLE);
    // Hint samples carry the RTP time of reordered pictures as composition
    // offsets, like their source.
    if ((t.type == MXMEDIA_TYPE_VIDEO || t.tag == fourcc("rtp ")) && (t.flags & TRACK_CTTS))
        write_ctts(pb, t);
    write_stsc(pb, t);
    write_stsz(pb, t);
    write_stco(pb, t);
    end_box(pb, pos);
    return 0;
}

// Merges contiguous samples into chunks of at most kMaxChunkSize bytes.
void build_chunks(Track &t)
{
    // Does nothing on a track that already has its chunks, so repeated calls are harmless.
    // FragHost::drop_samples resets the count to zero to allow a new grouping.
    if (t.cluster.empty() || t.chunk_count)
        return;
    Sample *chunk = &t.cluster[0];
    uint64_t chunk_size = chunk->size;
    chunk->chunk_num = 1;
    t.chunk_count = 1;
    for (size_t i = 1; i < t.cluster.size(); i++) {
        Sample &smp = t.cluster[i];
        // A sample joins when it starts exactly where the chunk ends. With a chunk at 100 holding
        // 50 bytes, a sample at 150 joins; one at 400, after another track's data, opens a new
        // chunk.
        if (chunk->pos + chunk_size == smp.pos && chunk_size + smp.size <= kMaxChunkSize) {
            chunk_size += smp.size;
            // Adds entries rather than 1, as the "stsc" box counts media samples.
            chunk->samples_in_chunk += smp.entries;
        } else {
            smp.chunk_num = static_cast<uint32_t>(chunk->chunk_num + 1);
            chunk = &smp;
            chunk_size = smp.size;
            t.chunk_count++;
        }
    }
}

// ---------------------------------------------------------------------------
// Track boxes

void write_matrix(MxIOContext *pb)
{
    // The identity transformation. The last column uses 2.30 fixed point, so its 1.0 is 0x40000000
    // where the others use 0x10000.
    static constexpr uint32_t kMatrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (uint32_t v : kMatrix)
        mxio_wb32(pb, v);
}

// Creation and modification time of a full box of this version.
void put_times(MxIOContext *pb, int version, int64_t creation)
{
    for (int i = 0; i < 2; i++) {
        if (version)
            mxio_wb64(pb, static_cast<uint64_t>(creation));
        else
            mxio_wb32(pb, static_cast<uint32_t>(creation));
    }
}

int64_t track_duration_ms(const Track &t)
{
    // Milliseconds, the movie time scale, rounded up so that the end of the last sample is not cut
    // off: 1001 ticks at 30000 per second are 33.4 ms and give 34.
    return mx_rescale_rnd(t.track_duration, 1000, t.timescale, MX_ROUND_UP);
}

void write_tkhd(MxIOContext *pb, const Track &t, int64_t creation, MxStream *st)
{
    const int64_t duration = track_duration_ms(t);
    // Version 1 has 64-bit times and durations. Each header box makes this choice by itself, with
    // its own limit, and Smooth Streaming uses version 1 throughout the track.
    const int version = (duration >= INT32_MAX || t.mode == MODE_ISM) ? 1 : 0;
    mxio_wb32(pb, version ? 104 : 92);
    put_tag(pb, "tkhd");
    mxio_w8(pb, version);
    // The track is enabled and used in the movie, its preview and its poster.
    mxio_wb24(pb, 0xF);
    put_times(pb, version, creation);
    mxio_wb32(pb, static_cast<uint32_t>(t.track_id));
    mxio_wb32(pb, 0);
    // All ones means an unknown duration. This is what the tracks of an empty movie box get,
    // because their samples are held back while it is written.
    if (version)
        mxio_wb64(pb, t.cluster.empty() ? UINT64_MAX : static_cast<uint64_t>(duration));
    else
        mxio_wb32(pb, t.cluster.empty() ? 0xFFFFFFFF : static_cast<uint32_t>(duration));
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0);
    mxio_wb16(pb, 0);
    // The media type doubles as the alternate group, which puts tracks of one type in the same
    // group so that players choose between them. Extra tracks get group zero, which means no
    // group.
    mxio_wb16(pb, st ? static_cast<unsigned>(st->codec->codec_type) : 0);
    mxio_wb16(pb, t.type == MXMEDIA_TYPE_AUDIO ? 0x0100 : 0);
    mxio_wb16(pb, 0);
    write_matrix(pb);
    if (st && (t.type == MXMEDIA_TYPE_VIDEO || t.type == MXMEDIA_TYPE_SUBTITLE)) {
        double sar = 1;
        // Outside MOV the display width includes the pixel shape: 720 pixels at 64:45 become 720 *
        // 64 / 45 = 1024. MOV keeps the stored width and describes the shape in "pasp" and "tapt"
        // instead. Tracks whose height was adjusted are left unscaled.
        if (!(t.mode & MODE_MOV) && st->sample_aspect_ratio.num && st->sample_aspect_ratio.den &&
            st->codec->height == t.height)
            sar = static_cast<double>(st->sample_aspect_ratio.num) / st->sample_aspect_ratio.den;
        // 16.16 fixed point; a width the field cannot hold saturates.
        const double width = sar * st->codec->width * 65536;
        mxio_wb32(pb, width >= 0 && width < 4294967296.0 ? static_cast<uint32_t>(width) : 0xFFFFFFFFu);
        mxio_wb32(pb, static_cast<uint32_t>(t.height) * 65536u);
    } else {
        mxio_wb32(pb, 0);
        mxio_wb32(pb, 0);
    }
}

void write_edts(MxIOContext *pb, const Track &t)
{
    const int64_t duration = track_duration_ms(t);
    const int32_t start_ct = t.cluster.empty() ? 0 : t.cluster[0].cts;
    const int64_t first = t.cluster.empty() ? 0 : t.cluster[0].dts;
    // When the first picture is to appear, in movie milliseconds. If the first sample has dts 0
    // and a composition offset of 2 ticks at 25 per second, this is 80 ms.
    const int64_t delay = mx_rescale_rnd(first + start_ct, 1000, t.timescale, MX_ROUND_DOWN);
    const int version = (delay >= INT32_MAX || duration >= INT32_MAX) ? 1 : 0;
    const int entry = version ? 20 : 12;
    const int entries = delay > 0 ? 2 : 1;
    // Two box headers and the fixed part of "elst" take 8 + 16 bytes; each entry adds 12 or 20.
    // Sizes are computed because both boxes are written without end_box.
    mxio_wb32(pb, static_cast<uint32_t>(8 + 16 + entry * entries));
    put_tag(pb, "edts");
    mxio_wb32(pb, static_cast<uint32_t>(16 + entry * entries));
    put_tag(pb, "elst");
    mxio_w8(pb, version);
    mxio_wb24(pb, 0);
    mxio_wb32(pb, static_cast<uint32_t>(entries));
    auto put = [&](int64_t dur, int64_t media) {
        if (version) {
            mxio_wb64(pb, static_cast<uint64_t>(dur));
            mxio_wb64(pb, static_cast<uint64_t>(media));
        } else {
            mxio_wb32(pb, static_cast<uint32_t>(dur));
            mxio_wb32(pb, static_cast<uint32_t>(media));
        }
        mxio_wb32(pb, 0x00010000);
    };
    // An empty edit, marked by media time -1, holds the track back until its first picture is due.
    // Then the media plays from the first sample's composition offset, so that picture comes at
    // once.
    if (delay > 0)
        put(delay, -1);
    put(duration, start_ct);
}

void write_hdlr(MxIOContext *pb, const Track *t, int mode)
{
    const char *comp = (mode & MODE_MOV) ? "mhlr" : nullptr;
    const char *htype = "url ", *name = "DataHandler";
    // A null track asks for the data handler that MOV files repeat inside "minf". With a track,
    // the component type follows the format and the subtype the kind of media.
    if (!t) {
        comp = "dhlr";
    } else if (t->type == MXMEDIA_TYPE_VIDEO) {
        htype = "vide";
        name = "VideoHandler";
    } else if (t->type == MXMEDIA_TYPE_AUDIO) {
        htype = "soun";
        name = "SoundHandler";
    } else if (t->type == MXMEDIA_TYPE_SUBTITLE) {
        htype = t->tag == fourcc("tx3g") ? "sbtl" : "text";
        name = "SubtitleHandler";
    } else if (t->tag == fourcc("tmcd")) {
        htype = "tmcd";
        name = "TimeCodeHandler";
    } else if (t->tag == fourcc("rtp ")) {
        htype = "hint";
        name = "HintHandler";
    } else {
        comp = "dhlr";
    }
    const int64_t pos = start_box(pb, "hdlr");
    mxio_wb32(pb, 0);
    if (comp)
        put_tag(pb, comp);
    else
        mxio_wb32(pb, 0);
    put_tag(pb, htype);
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0);
    const size_t n = std::strlen(name);
    // QuickTime expects a length byte before the name, the ISO format a terminating zero after it.
    // The extra byte in the second call is that zero from the C string.
    if (mode & MODE_MOV) {
        mxio_w8(pb, static_cast<int>(n));
        mxio_write(pb, reinterpret_cast<const unsigned char *>(name), static_cast<int>(n));
    } else {
        mxio_write(pb, reinterpret_cast<const unsigned char *>(name), static_cast<int>(n) + 1);
    }
    end_box(pb, pos);
}

void write_gmhd(MxIOContext *pb, const Track &t)
{
    const int64_t pos = start_box(pb, "gmhd");
    mxio_wb32(pb, 24);
    put_tag(pb, "gmin");
    mxio_wb32(pb, 0);
    // Graphics mode 0x40 (dither copy) with a mid-grey operation colour, followed by a zero sound
    // balance.
    mxio_wb16(pb, 0x40);
    mxio_wb16(pb, 0x8000);
    mxio_wb16(pb, 0x8000);
    mxio_wb16(pb, 0x8000);
    mxio_wb16(pb, 0);
    mxio_wb16(pb, 0);
    if (t.tag == fourcc("tmcd")) {
        const int64_t tm = start_box(pb, "tmcd");
        const int64_t ti = start_box(pb, "tcmi");
        mxio_wb32(pb, 0);
        mxio_wb16(pb, 0);
        mxio_wb16(pb, 0);
        // Text size; the colours after it are black on white, and the font name is a counted
        // string.
        mxio_wb16(pb, 12);
        mxio_wb16(pb, 0);
        mxio_wb16(pb, 0);
        mxio_wb16(pb, 0);
        mxio_wb16(pb, 0);
        mxio_wb16(pb, 0xFFFF);
        mxio_wb16(pb, 0xFFFF);
        mxio_wb16(pb, 0xFFFF);
        mxio_w8(pb, 13);
        mxio_write(pb, reinterpret_cast<const unsigned char *>("Lucida Grande"), 13);
        end_box(pb, ti);
        end_box(pb, tm);
    } else {
        mxio_wb32(pb, 44);
        put_tag(pb, "text");
        // Together these values form an identity matrix that starts two bytes earlier than the
        // 32-bit words of the table. The leading 0x0001 and the upper half of the next word make
        // 0x00010000, and the closing 0x4000 with the 16-bit zero makes 0x40000000.
        mxio_wb16(pb, 1);
        static constexpr uint32_t kText[] = {0, 0, 0, 1, 0, 0, 0, 0x4000};
        for (uint32_t v : kText)
            mxio_wb32(pb, v);
        mxio_wb16(pb, 0);
    }
    end_box(pb, pos);
}

int write_minf(MxFormatContext *s, MxIOContext *pb, Track &t)
{
    const int64_t pos = start_box(pb, "minf");
    if (t.type == MXMEDIA_TYPE_AUDIO) {
        mxio_wb32(pb, 16);
        put_tag(pb, "smhd");
        mxio_wb32(pb, 0);
        mxio_wb32(pb, 0);
    } else if (t.type == MXMEDIA_TYPE_SUBTITLE) {
        // QuickTime text needs the general media header with its text part, while the other
        // subtitle kinds take the empty "nmhd".
        if (t.tag == fourcc("text")) {
            write_gmhd(pb, t);
        } else {
            mxio_wb32(pb, 12);
            put_tag(pb, "nmhd");
            mxio_wb32(pb, 0);
        }
    } else if (t.tag == fourcc("tmcd")) {
        write_gmhd(pb, t);
    } else if (t.tag == fourcc("rtp ")) {
        mxio_wb32(pb, 28);
        put_tag(pb, "hmhd");
        for (int i = 0; i < 5; i++)
            mxio_wb32(pb, 0);
    } else if (t.type == MXMEDIA_TYPE_VIDEO) {
        mxio_wb32(pb, 20);
        put_tag(pb, "vmhd");
        // Flags value 1, which the format prescribes for this box, followed by copy mode and a
        // zero colour.
        mxio_wb32(pb, 1);
        mxio_wb64(pb, 0);
    }
    if (t.mode & MODE_MOV)
        write_hdlr(pb, nullptr, t.mode);
    // Fixed boxes that name a single data source. The flag 1 on "url " says that the media is in
    // this same file, so no address follows. The sizes nest as 12 inside 28 inside 36.
    mxio_wb32(pb, 36);
    put_tag(pb, "dinf");
    mxio_wb32(pb, 28);
    put_tag(pb, "dref");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 1);
    mxio_wb32(pb, 12);
    put_tag(pb, "url ");
    mxio_wb32(pb, 1);
    const int ret = write_stbl(s, pb, t);
    if (ret < 0)
        return ret;
    end_box(pb, pos);
    return 0;
}

int write_mdia(MxFormatContext *s, MxIOContext *pb, Track &t, int64_t creation)
{
    const int64_t pos = start_box(pb, "mdia");
    // Uses the duration in track ticks, whereas write_tkhd uses milliseconds, so the two boxes can
    // end up with different versions.
    const int version = (t.track_duration >= INT32_MAX || t.mode == MODE_ISM) ? 1 : 0;
    mxio_wb32(pb, version ? 44 : 32);
    put_tag(pb, "mdhd");
    mxio_w8(pb, version);
    mxio_wb24(pb, 0);
    put_times(pb, version, creation);
    mxio_wb32(pb, static_cast<uint32_t>(t.timescale));
    if (version)
        mxio_wb64(pb, t.cluster.empty() ? UINT64_MAX : static_cast<uint64_t>(t.track_duration));
    else
        mxio_wb32(pb, t.cluster.empty() ? 0xFFFFFFFF : static_cast<uint32_t>(t.track_duration));
    mxio_wb16(pb, static_cast<unsigned>(t.language));
    mxio_wb16(pb, 0);
    // Reports the problem and goes on: the box is valid, but QuickTime does not read the 64-bit
    // form.
    if (version && (t.mode & MODE_MOV))
        mx_log(s, MX_LOG_ERROR,
               "FATAL error, file duration too long for timebase, this file will not be\n"
               "playable with quicktime. Choose a different timebase or a different\n"
               "container format\n");
    write_hdlr(pb, &t, t.mode);
    const int ret = write_minf(s, pb, t);
    if (ret < 0)
        return ret;
    end_box(pb, pos);
    return 0;
}

constexpr uint8_t kPspUuid[16] = {'U', 'S', 'M', 'T', 0x21, 0xd2, 0x4f, 0xce,
                                  0xbb, 0x88, 0x69, 0x5c, 0xfa, 0xc9, 0xc7, 0x40};

int write_trak(MxFormatContext *s, MxIOContext *pb, Track &t, int64_t creation, MxStream *st,
               std::span<const uint8_t> src_setup)
{
    const int64_t pos = start_box(pb, "trak");
    write_tkhd(pb, t, creation, st);
    // Fragmented tracks start at their first fragment; no edit list.
    if (!(static_cast<MovMuxContext *>(s->priv_data)->flags & FLAG_FRAGMENT))
        write_edts(pb, t);
    // One reference with one target: an outer header of 8 bytes and a 12-byte entry. write_moov
    // has filled in both fields by now.
    if (t.tref_tag) {
        mxio_wb32(pb, 20);
        put_tag(pb, "tref");
        mxio_wb32(pb, 12);
        put_fourcc(pb, t.tref_tag);
        mxio_wb32(pb, static_cast<uint32_t>(t.tref_id));
    }
    const int ret = write_mdia(s, pb, t, creation);
    if (ret < 0)
        return ret;
    if (t.mode == MODE_PSP) {
        // PSP track box: 8 bytes of header, the 16-byte id and a 28-byte "MTDT" body of seven
        // words.
        mxio_wb32(pb, 52);
        put_tag(pb, "uuid");
        mxio_write(pb, kPspUuid, 16);
        static constexpr uint32_t kBody[] = {28, fourcc_be("MTDT"), 0x00010012, 10, 0x55C40000, 1, 0};
        for (uint32_t v : kBody)
            mxio_wb32(pb, v);
    }
    // The source track's setup bytes come in as a parameter, because a hint track has none of its
    // own.
    if (t.hinter)
        t.hinter->write_udta(pb, t.track_id, src_setup);
    if ((t.mode & MODE_MOV) && st && t.type == MXMEDIA_TYPE_VIDEO && st->sample_aspect_ratio.num &&
        st->sample_aspect_ratio.den && st->sample_aspect_ratio.num != st->sample_aspect_ratio.den) {
        const MxCodecContext *c = t.enc;
        // Width in square pixels, for "clef"; "enof" keeps the stored size. A 720-pixel line at
        // 64:45 gives 1024 and 720.
        const int64_t clean = mx_rescale(c->sample_aspect_ratio.num, c->width, c->sample_aspect_ratio.den);
        const int64_t tp = start_box(pb, "tapt");
        mxio_wb32(pb, 20);
        put_tag(pb, "clef");
        mxio_wb32(pb, 0);
        mxio_wb32(pb, static_cast<uint32_t>(clean * 65536));
        mxio_wb32(pb, static_cast<uint32_t>(c->height) << 16);
        mxio_wb32(pb, 20);
        put_tag(pb, "enof");
        mxio_wb32(pb, 0);
        mxio_wb32(pb, static_cast<uint32_t>(c->width) << 16);
        mxio_wb32(pb, static_cast<uint32_t>(c->height) << 16);
        end_box(pb, tp);
    }
    end_box(pb, pos);
    return 0;
}

// ---------------------------------------------------------------------------
// Metadata

const char *meta_value(const MxDictionary *m, const char *key)
{
    const MxDictionaryEntry *e = mx_dict_get(m, key, nullptr, 0);
    // An empty value counts as missing, so callers never write a tag with no text.
    return e && e->value && *e->value ? e->value : nullptr;
}

void write_string_data(MxIOContext *pb, const char *tag, const char *value)
{
    const int n = static_cast<int>(std::strlen(value));
    // Two box headers plus a type word and a locale word make 24 bytes around the text; the inner
    // box is 8 less. Type 1 marks the text as UTF-8, and no terminating zero is written.
    mxio_wb32(pb, static_cast<uint32_t>(n + 24));
    put_tag(pb, tag);
    mxio_wb32(pb, static_cast<uint32_t>(n + 16));
    put_tag(pb, "data");
    mxio_wb32(pb, 1);
    mxio_wb32(pb, 0);
    mxio_write(pb, reinterpret_cast<const unsigned char *>(value), n);
}

void write_ilst_meta(MxFormatContext *s, MxIOContext *pb)
{
    const int64_t meta = start_box(pb, "meta");
    mxio_wb32(pb, 0);
    // 33 bytes: a header, six words and the empty name's single zero byte.
    mxio_wb32(pb, 33);
    put_tag(pb, "hdlr");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0);
    put_tag(pb, "mdir");
    put_tag(pb, "appl");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0);
    mxio_w8(pb, 0);
    const int64_t ilst = start_box(pb, "ilst");
    // Literals such as "\xA9" "ART" are split because a hexadecimal escape swallows every
    // following hexadecimal digit, and letters A to F are digits. A null key marks the encoder
    // entry, whose value is the fixed kEncoderId.
    static constexpr std::pair<const char *, const char *> kItems[] = {
        {"\xA9nam", "title"},        {"\xA9" "ART", "artist"},   {"aART", "album_artist"}, {"\xA9wrt", "composer"},
        {"\xA9" "alb", "album"},     {"\xA9" "day", "date"},     {"\xA9too", nullptr},     {"\xA9" "cmt", "comment"},
        {"\xA9gen", "genre"},        {"\xA9" "cpy", "copyright"}, {"\xA9grp", "grouping"},  {"\xA9lyr", "lyrics"},
        {"desc", "description"},     {"ldes", "synopsis"},       {"tvsh", "show"},         {"tven", "episode_id"},
        {"tvnn", "network"},
    };
    for (const auto &[tag, key] : kItems) {
        const char *v = key ? meta_value(s->metadata, key) : kEncoderId;
        if (v)
            write_string_data(pb, tag, v);
    }
    if (const char *trk = meta_value(s->metadata, "track")) {
        // Reads the leading number, so "3/12" gives track 3. The total is written as zero, and
        // text that does not start with a number leaves the entry out.
        const int n = std::atoi(trk);
        if (n) {
            mxio_wb32(pb, 32);
            put_tag(pb, "trkn");
            mxio_wb32(pb, 24);
            put_tag(pb, "data");
            mxio_wb32(pb, 0);
            mxio_wb32(pb, 0);
            mxio_wb16(pb, 0);
            mxio_wb16(pb, static_cast<unsigned>(n));
            mxio_wb16(pb, 0);
            mxio_wb16(pb, 0);
        }
    }
    end_box(pb, ilst);
    end_box(pb, meta);
}

void write_mov_text_meta(MxFormatContext *s, MxIOContext *pb)
{
    static constexpr std::pair<const char *, const char *> kItems[] = {
        {"\xA9" "ART", "artist"}, {"\xA9nam", "title"},  {"\xA9" "aut", "author"}, {"\xA9" "alb", "album"},
        {"\xA9" "day", "date"},   {"\xA9swr", "encoder"}, {"\xA9" "des", "comment"}, {"\xA9gen", "genre"},
        {"\xA9" "cpy", "copyright"},
    };
    for (const auto &[tag, key] : kItems) {
        const char *v = meta_value(s->metadata, key);
        if (!v)
            continue;
        int lang = 0x55C4;
        // Translations are stored under keys such as "title-eng". The plain value has no language
        // of its own, so the language is taken from the translation with the same text, and "und"
        // remains if there is none.
        const std::string prefix = std::string(key) + "-";
        for (const MxDictionaryEntry *e = nullptr; (e = mx_dict_get(s->metadata, prefix.c_str(), e, MX_DICT_IGNORE_SUFFIX));) {
            if (std::strlen(e->key) == prefix.size() + 3 && !std::strcmp(e->value, v)) {
                const int l = kv_iso639_to_lang(e->key + prefix.size(), 1);
                if (l >= 0) {
                    lang = l;
                    break;
                }
            }
        }
        const int n = static_cast<int>(std::strlen(v));
        // Header of 8 bytes, a 16-bit text length and a 16-bit language code before the text.
        mxio_wb32(pb, static_cast<uint32_t>(n + 12));
        put_tag(pb, tag);
        mxio_wb16(pb, static_cast<unsigned>(n));
        mxio_wb16(pb, static_cast<unsigned>(lang));
        mxio_write(pb, reinterpret_cast<const unsigned char *>(v), n);
    }
}

void write_3gp_meta(MxFormatContext *s, MxIOContext *pb)
{
    static constexpr std::pair<const char *, const char *> kItems[] = {
        {"perf", "artist"}, {"titl", "title"},   {"auth", "author"},    {"gnre", "genre"},
        {"dscp", "comment"}, {"albm", "album"},  {"cprt", "copyright"}, {"yrrc", "date"},
    };
    for (const auto &[tag, key] : kItems) {
        const char *v = meta_value(s->metadata, key);
        if (!v)
            continue;
        const int64_t pos = start_box(pb, tag);
        mxio_wb32(pb, 0);
        // The recording year is the exception: a 16-bit number without language or terminator.
        if (!std::strcmp(tag, "yrrc")) {
            mxio_wb16(pb, static_cast<unsigned>(std::atoi(v)));
        } else {
            // The packed code for "eng", used for all texts here.
            mxio_wb16(pb, 0x15C7);
            mxio_write(pb, reinterpret_cast<const unsigned char *>(v), static_cast<int>(std::strlen(v)) + 1);
            // The album box has an optional track number byte after the text, so it is added only
            // when the metadata has a track.
            if (!std::strcmp(tag, "albm"))
                if (const MxDictionaryEntry *trk = mx_dict_get(s->metadata, "track", nullptr, 0))
                    mxio_w8(pb, std::atoi(trk->value));
        }
        end_box(pb, pos);
    }
}

void write_chpl(MxFormatContext *s, MxIOContext *pb)
{
    const int64_t pos = start_box(pb, "chpl");
    mxio_wb32(pb, 0x01000000);
    mxio_wb32(pb, 0);
    // The count is one byte, so chapters after the 255th are not listed. Title lengths are limited
    // in the same way below.
    const unsigned n = std::min(s->nb_chapters, 255u);
    mxio_w8(pb, static_cast<int>(n));
    for (unsigned i = 0; i < n; i++) {
        const MxChapter *c = s->chapters[i];
        // Start times are in units of 100 ns: a chapter at 1.5 s is written as 15000000.
        mxio_wb64(pb, static_cast<uint64_t>(mx_rescale_q(c->start, c->time_base, MxRational{1, 10000000})));
        const MxDictionaryEntry *t = mx_dict_get(c->metadata, "title", nullptr, 0);
        const int len = t ? static_cast<int>(std::min<size_t>(std::strlen(t->value), 255)) : 0;
        mxio_w8(pb, len);
        if (len)
            mxio_write(pb, reinterpret_cast<const unsigned char *>(t->value), len);
    }
    end_box(pb, pos);
}

void write_udta(MxFormatContext *s, MxIOContext *pb, int mode)
{
    MxIOContext *dyn = nullptr;
    // The content is collected in memory first, so that a file without metadata gets no empty box.
    // If the buffer cannot be opened, the metadata is left out and the file is still finished.
    if (mxio_open_dyn_buf(&dyn) < 0)
        return;
    if (mode & MODE_3GP)
        write_3gp_meta(s, dyn);
    else if (mode & MODE_MOV)
        write_mov_text_meta(s, dyn);
    else
        write_ilst_meta(s, dyn);
    if (s->nb_chapters)
        write_chpl(s, dyn);
    const std::vector<uint8_t> body = take_dyn(dyn);
    if (body.empty())
        return;
    mxio_wb32(pb, static_cast<uint32_t>(body.size() + 8));
    put_tag(pb, "udta");
    mxio_write(pb, body.data(), static_cast<int>(body.size()));
}

// An "MTDT" string entry: UTF-8 text as UTF-16BE.
void write_psp_string(MxIOContext *pb, const char *text, const char *lang, int type)
{
    // The text is decoded completely before the first byte is written, because the entry starts
    // with its size. Malformed UTF-8 therefore leaves the output untouched.
    std::vector<uint16_t> units;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        uint32_t cp;
        int extra;
        if (*p < 0x80) {
            cp = *p;
            extra = 0;
        } else if ((*p & 0xE0) == 0xC0) {
            cp = *p & 0x1F;
            extra = 1;
        } else if ((*p & 0xF0) == 0xE0) {
            cp = *p & 0x0F;
            extra = 2;
        } else if ((*p & 0xF8) == 0xF0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            return;
        }
        p++;
        for (int i = 0; i < extra; i++, p++) {
            // The terminating zero also fails this test, so a sequence cut off at the end of the
            // text is not read past.
            if ((*p & 0xC0) != 0x80)
                return;
            cp = (cp << 6) | (*p & 0x3F);
        }
        // Code points outside the basic plane become a surrogate pair: U+1F600 minus 0x10000 is
        // 0xF600, which gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 | (cp >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
    }
    // Ten bytes of header (size, type, language, encoding), then two for each unit and for the
    // terminating zero.
    mxio_wb16(pb, static_cast<unsigned>((units.size() + 1) * 2 + 10));
    mxio_wb32(pb, static_cast<uint32_t>(type));
    mxio_wb16(pb, static_cast<unsigned>(kv_iso639_to_lang(lang, 1)));
    mxio_wb16(pb, 1);
    for (uint16_t u : units)
        mxio_wb16(pb, u);
    mxio_wb16(pb, 0);
}

void write_psp_meta(MxFormatContext *s, MxIOContext *pb)
{
    const char *title = meta_value(s->metadata, "title");
    if (!title)
        return;
    const int64_t pos = start_box(pb, "uuid");
    mxio_write(pb, kPspUuid, 16);
    const int64_t mt = start_box(pb, "MTDT");
    // Four entries follow: a fixed one of 12 bytes, starting with its own size, and three strings
    // for encoder, title and date.
    mxio_wb16(pb, 4);
    mxio_wb16(pb, 12);
    mxio_wb32(pb, 11);
    mxio_wb16(pb, 0x55C4);
    mxio_wb16(pb, 0);
    mxio_wb16(pb, 0x021C);
    write_psp_string(pb, "Lmxc54.29.100", "eng", 4);
    write_psp_string(pb, title, "eng", 1);
    write_psp_string(pb, "2006/04/01 11:11:11", "und", 3);
    end_box(pb, mt);
    end_box(pb, pos);
}

// ---------------------------------------------------------------------------
// Movie box

MovState *state_of(MxFormatContext *s)
{
    return static_cast<MovMuxContext *>(s->priv_data)->state;
}

int write_moov(MxIOContext *pb, MovMuxContext *mux, MxFormatContext *s)
{
    // Runs in passes, and their order matters. Ids and chunks are settled first, then the
    // references that copy those ids, and only then are boxes written. It works on the tracks in
    // place, so the ids stay set for the fragments that follow.
    MovState *mov = mux->state;
    std::vector<Track> &tracks = mov->tracks;
    // Fragmented: every track has a "trak", samples or not.
    const bool every = mux->flags & FLAG_FRAGMENT;
    for (size_t i = 0; i < tracks.size(); i++) {
        Track &t = tracks[i];
        if (t.cluster.empty() && !every)
            continue;
        // The id follows the position even if earlier tracks are empty and left out, so ids can
        // have gaps but do not shift.
        t.track_id = static_cast<int>(i) + 1;
        build_chunks(t);
    }
    if (mov->chapter_track)
        for (unsigned i = 0; i < s->nb_streams; i++) {
            tracks[i].tref_tag = fourcc("chap");
            tracks[i].tref_id = tracks[static_cast<size_t>(mov->chapter_track)].track_id;
        }
    for (Track &t : tracks)
        if (t.hinter) {
            t.tref_tag = fourcc("hint");
            t.tref_id = tracks[static_cast<size_t>(t.src_track)].track_id;
        }
    for (Track &t : tracks)
        if (t.tag == fourcc("tmcd") && t.src_track >= 0) {
            Track &src = tracks[static_cast<size_t>(t.src_track)];
            src.tref_tag = fourcc("tmcd");
            src.tref_id = t.track_id;
            // The single timecode sample was stored with no duration, since the length of the
            // video was not known. It is made to last as long as its source, converted to the
            // timecode track's own ticks.
            t.track_duration = mx_rescale(src.track_duration, t.timescale, src.timescale);
        }

    const int64_t moov = start_box(pb, "moov");
    int64_t max_ms = 0;
    int max_id = 0;
    for (const Track &t : tracks) {
        if (!t.cluster.empty())
            max_ms = std::max(max_ms, track_duration_ms(t));
        if (!t.cluster.empty() || every)
            max_id = std::max(max_id, t.track_id);
    }
    // Has to be above every id in use; 2 is the answer for a movie without tracks.
    const int64_t next_id = max_id ? max_id + 1 : 2;
    const int version = max_ms >= INT64_C(0xFFFFFFFF) ? 1 : 0;
    mxio_wb32(pb, version ? 120 : 108);
    put_tag(pb, "mvhd");
    mxio_w8(pb, version);
    mxio_wb24(pb, 0);
    put_times(pb, version, mov->time);
    // The movie time scale. track_duration_ms and the edit lists assume this value, so it cannot
    // change alone.
    mxio_wb32(pb, 1000);
    if (version)
        mxio_wb64(pb, static_cast<uint64_t>(max_ms));
    else
        mxio_wb32(pb, static_cast<uint32_t>(max_ms));
    mxio_wb32(pb, 0x00010000);
    mxio_wb16(pb, 0x0100);
    mxio_wb16(pb, 0);
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0);
    write_matrix(pb);
    for (int i = 0; i < 6; i++)
        mxio_wb32(pb, 0);
    mxio_wb32(pb, static_cast<uint32_t>(next_id));

    if (!(mov->mode & MODE_MOV) && !mux->iods_skip) {
        bool audio = false, video = false;
        for (const Track &t : tracks)
            if (!t.cluster.empty()) {
                audio |= t.type == MXMEDIA_TYPE_AUDIO;
                video |= t.type == MXMEDIA_TYPE_VIDEO;
            }
        mxio_wb32(pb, 0x18);
        put_tag(pb, "iods");
        mxio_wb32(pb, 0);
        put_descr(pb, 0x10, 7);
        mxio_wb16(pb, 0x004F);
        mxio_w8(pb, 0xFF);
        mxio_w8(pb, 0xFF);
        // A profile given by option wins. Otherwise 0xFE says that the kind of media is present
        // with no profile specified, and 0xFF that none is needed.
        mxio_w8(pb, mux->iods_audio_profile >= 0 ? mux->iods_audio_profile : audio ? 0xFE : 0xFF);
        mxio_w8(pb, mux->iods_video_profile >= 0 ? mux->iods_video_profile : video ? 0xFE : 0xFF);
        mxio_w8(pb, 0xFF);
    }
    for (size_t i = 0; i < tracks.size(); i++) {
        if (tracks[i].cluster.empty() && !every)
            continue;
        // Chapter, hint and timecode tracks lie behind the streams and have no MxStream; the track
        // writers accept null for them.
        MxStream *st = i < s->nb_streams ? s->streams[i] : nullptr;
        const Track &t = tracks[i];
        const std::span<const uint8_t> src_setup =
            t.hinter ? std::span<const uint8_t>(tracks[static_cast<size_t>(t.src_track)].vos) : std::span<const uint8_t>();
        const int ret = write_trak(s, pb, tracks[i], mov->time, st, src_setup);
        if (ret < 0)
            return ret;
    }
    if (every) {
        // "mvex" announces the tracks whose samples will arrive in fragments, so all of them are
        // listed.
        std::vector<int> ids;
        for (const Track &t : tracks)
            ids.push_back(t.track_id);
        movfrag::write_mvex(pb, ids);
    }
    if (mov->mode == MODE_PSP) {
        write_psp_meta(s, pb);
    } else {
        bool bitexact = false;
        for (unsigned i = 0; i < s->nb_streams; i++)
            bitexact |= (s->streams[i]->codec->flags & MX_CODEC_FLAG_BITEXACT) != 0;
        // Bit-exact output must not depend on the library version, and the metadata would carry
        // the encoder string.
        if (!bitexact)
            write_udta(s, pb, mov->mode);
    }
    end_box(pb, moov);
    return 0;
}

// ---------------------------------------------------------------------------
// Fragments: the writer of movenc_frag.cpp sees the tracks through this.

class FragHost final : public movfrag::Host {
public:
    FragHost(MxFormatContext *s, MovMuxContext *mux) : s_(s), mux_(mux), mov_(mux->state) {}
    size_t nb_tracks() const override { return mov_->tracks.size(); }
    movfrag::TrackInfo track(size_t i) override
    {
        // A snapshot taken for each call, apart from the fragment state, which is passed by
        // pointer so the writer can change it. The fifth field tells real streams from the added
        // tracks.
        Track &t = mov_->tracks[i];
        return {&t.frag,       t.track_id,        t.type == MXMEDIA_TYPE_VIDEO, (t.flags & TRACK_CTTS) != 0,
                i < s_->nb_streams, t.start_dts, t.track_duration,            t.cluster.size()};
    }
    movfrag::Sample sample(size_t i, size_t k) const override
    {
        const Sample &x = mov_->tracks[i].cluster[k];
        return {x.pos, x.dts, x.size, x.cts, (x.flags & SYNC_SAMPLE) != 0};
    }
    void drop_samples(size_t i, size_t count) override
    {
        Track &t = mov_->tracks[i];
        t.cluster.erase(t.cluster.begin(), t.cluster.begin() + static_cast<std::ptrdiff_t>(count));
        // The remaining samples now start the buffer, so their offsets are moved down by the first
        // one's position. With samples left at 500 and 700, they become 0 and 200.
        const uint64_t base = t.cluster.empty() ? 0 : t.cluster[0].pos;
        // Recounted from the samples that are left, since the dropped ones no longer belong to
        // this count. Start time and duration are not touched: the next sample has to continue
        // from the track's end.
        t.has_keyframes = 0;
        for (Sample &smp : t.cluster) {
            smp.pos -= base;
            t.has_keyframes += (smp.flags & SYNC_SAMPLE) ? 1 : 0;
        }
        t.chunk_count = 0;
    }
    void extend(size_t i, int64_t ticks) override { mov_->tracks[i].track_duration += ticks; }
    int write_moov(MxIOContext *pb, bool with_samples) override;
    // Returned by reference, so the fragment writer can adjust the same counter that write_sample
    // increases.
    uint64_t &buffered() override { return mov_->mdat_size; }

private:
    MxFormatContext *s_;
    MovMuxContext *mux_;
    MovState *mov_;
};

// The movie box of empty_moov: every track, none of the samples buffered so
// far (they go out in the first fragment).
int write_empty_moov(MxIOContext *pb, MovMuxContext *mux, MxFormatContext *s)
{
    std::vector<Track> &tracks = mux->state->tracks;
    std::vector<std::vector<Sample>> held(tracks.size());
    // Takes the samples away without copying them, so write_moov sees every track as empty. They
    // must come back before any return, and the error check stands below the second swap for that
    // reason.
    for (size_t i = 0; i < tracks.size(); i++)
        std::swap(held[i], tracks[i].cluster);
    // Built in memory, which makes positions taken during writing, such as vc1_info_pos, count
    // from the start of the movie box.
    MxIOContext *dyn = nullptr;
    int ret = mxio_open_dyn_buf(&dyn);
    if (ret >= 0)
        ret = write_moov(dyn, mux, s);
    const std::vector<uint8_t> box = dyn ? take_dyn(dyn) : std::vector<uint8_t>{};
    for (size_t i = 0; i < tracks.size(); i++)
        std::swap(held[i], tracks[i].cluster);
    if (ret < 0)
        return ret;
    // rewrite_dvc1 adds this to the recorded positions to find the bytes in the file.
    mux->state->frag.moov_pos = mxio_tell(pb);
    mxio_write(pb, box.data(), static_cast<int>(box.size()));
    return 0;
}

// The "dvc1" bytes of a movie box written before the packets showed whether
// they repeat sequence headers and entry points, or carry slices: rebuilt
// in place at the end (positions count from the start of the movie box).
int rewrite_dvc1(MxFormatContext *s, MovState *mov)
{
    MxIOContext *pb = s->pb;
    const int64_t end = mxio_tell(pb);
    for (Track &t : mov->tracks) {
        std::array<uint8_t, 7> info;
        if (t.codec_id != MX_CODEC_ID_VC1 || t.vc1_info_pos < 0 || !t.enc ||
            !movvc1::dvc1_header(t.vos, t.vc1, static_cast<uint32_t>(t.enc->time_base.den), info))
            continue;
        // The replacement is again seven bytes, the same as before, so no box size changes. The
        // caller has checked that the output can seek and that a movie box was written.
        mxio_seek(pb, mov->frag.moov_pos + t.vc1_info_pos, SEEK_SET);
        mxio_write(pb, info.data(), static_cast<int>(info.size()));
    }
    mxio_seek(pb, end, SEEK_SET);
    return mxio_flush(pb);
}

int FragHost::write_moov(MxIOContext *pb, bool with_samples)
{
    return with_samples ? kv::write_moov(pb, mux_, s_) : write_empty_moov(pb, mux_, s_);
}

movfrag::Options frag_options(const MovMuxContext *mux)
{
    // Rebuilt from the options for every call, so the fragment writer keeps no link to the option
    // structure.
    movfrag::Options o;
    o.flags = mux->flags;
    o.ism = mux->state->mode == MODE_ISM;
    o.lookahead = mux->ism_lookahead;
    o.max_duration = mux->max_fragment_duration;
    o.min_duration = mux->min_fragment_duration;
    o.max_size = mux->max_fragment_size;
    return o;
}

// ---------------------------------------------------------------------------
// Samples

int amr_frames_in(std::span<const uint8_t> d)
{
    // Whole frame length, including the leading type byte, indexed by the frame type in bits 3 to
    // 6 of that byte. 0x3C gives type 7, a frame of 32 bytes. A zero marks types that end the
    // count.
    static constexpr uint8_t kFrameSize[16] = {13, 14, 16, 18, 20, 21, 27, 32, 6, 0, 0, 0, 0, 0, 0, 1};
    int frames = 0;
    size_t pos = 0;
    while (pos < d.size() && frames < 100) {
        const int len = kFrameSize[(d[pos] >> 3) & 0x0F];
        if (!len)
            break;
        pos += static_cast<size_t>(len);
        frames++;
    }
    return frames;
}

// Declared ahead because the two functions call each other: storing a source sample produces its
// hint sample, which is stored by write_sample again.
int write_hint_sample(MxFormatContext *s, MovState *mov, size_t index, std::span<const uint8_t> stored,
                      uint32_t number, int64_t dts, int64_t pts, int duration, bool key);

int write_sample(MxFormatContext *s, MovState *mov, size_t index, const uint8_t *data, int size, int64_t dts,
                 int64_t pts, int duration, bool key)
{
    MxIOContext *pb = s->pb;
    // All samples pass through here: packets, chapter titles, timecodes and hints. The order is to
    // settle the payload, write it, and only then extend the tables, so a rejected packet leaves
    // the sample list and the counters unchanged.
    Track &t = mov->tracks[index];
    std::span<const uint8_t> payload(data, static_cast<size_t>(size));
    unsigned entries = 1;
    // One ADPCM block decodes to frame_size samples, and that number is what the tables count.
    if (t.codec_id == MX_CODEC_ID_ADPCM_IMA_WAV || t.codec_id == MX_CODEC_ID_ADPCM_MS) {
        entries = t.enc ? static_cast<unsigned>(std::max(1, t.enc->frame_size)) : 1;
    } else if (t.codec_id == MX_CODEC_ID_AMR_NB) {
        if (amr_frames_in(payload) > 1) {
            mx_log(s, MX_LOG_ERROR, "fatal error, input is not a single packet, implement a MxParser for it\n");
            return -1;
        }
    } else if (t.sample_size) {
        // Constant-size samples: only whole ones are written, or the chunk
        // offsets of every later sample would be off.
        const unsigned whole = static_cast<unsigned>(size / t.sample_size);
        if (!whole) {
            mx_log(s, MX_LOG_WARNING, "track %d: packet of %d bytes holds no whole sample of %d bytes, dropped\n",
                   static_cast<int>(index), size, t.sample_size);
            return 0;
        }
        if (whole * static_cast<unsigned>(t.sample_size) != static_cast<unsigned>(size)) {
            mx_log(s, MX_LOG_WARNING, "track %d: %d trailing bytes of a packet are not a whole sample, dropped\n",
                   static_cast<int>(index), size - static_cast<int>(whole) * t.sample_size);
            payload = payload.first(whole * static_cast<size_t>(t.sample_size));
        }
        entries = whole;
    }
    // Some encoders deliver their setup data only after the header was written, so it is picked up
    // here if the track still has none.
    if (t.vos.empty() && t.enc && t.enc->extradata_size > 0)
        t.vos.assign(t.enc->extradata, t.enc->extradata + t.enc->extradata_size);

    std::vector<uint8_t> rewritten;
    if (t.codec_id == MX_CODEC_ID_H264) {
        if (t.vos.empty()) {
            // No setup data: the parameter sets of the first access unit
            // become the configuration record.
            if (is_annexb(payload))
                t.vos = parameter_sets(payload);
            if (t.vos.empty()) {
                mx_log(s, MX_LOG_ERROR, "track %d: h264 without SPS/PPS in the setup data or the first packet\n",
                       static_cast<int>(index));
                return MXERROR_INVALIDDATA;
            }
            t.vos_from_packet = true;
        }
        // A configuration record starts with version 1, and packets that come with one already
        // have length prefixes. Annex B setup data starts with a zero byte, so the start codes of
        // its packets are replaced by lengths.
        if (t.vos[0] != 1) {
            rewritten = avc::to_length_prefixed(payload);
            payload = rewritten;
        }
    } else if (t.codec_id == MX_CODEC_ID_AAC && payload.size() > 2 && (MX_RB16(payload.data()) & 0xFFF0) == 0xFFF0) {
        // The first twelve bits are an ADTS sync word. Those headers do not belong in this
        // container and the setup data would be missing, so the packet is refused instead of
        // stored.
        mx_log(s, MX_LOG_ERROR, "malformated aac bitstream, use -absf aac_adtstoasc\n");
        return -1;
    }
    if ((t.codec_id == MX_CODEC_ID_AC3 || t.codec_id == MX_CODEC_ID_DNXHD) && t.vos.empty()) {
        if (t.codec_id == MX_CODEC_ID_DNXHD && payload.size() < 44) {
            mx_log(s, MX_LOG_ERROR, "track %d: dnxhd first packet too short for its header\n", static_cast<int>(index));
            return MXERROR_INVALIDDATA;
        }
        // write_dac3 and write_avid_boxes read their values from a frame header, so the first
        // packet is kept as setup data.
        t.vos.assign(payload.begin(), payload.end());
    }
    // Sample numbers and counts are 32 bits wide in the file.
    if (t.cluster.size() >= UINT32_MAX - 1) {
        mx_log(s, MX_LOG_ERROR, "track %d: too many samples\n", static_cast<int>(index));
        return -1;
    }
    if (t.cluster.size() == t.cluster.capacity())
        t.cluster.reserve(t.cluster.size() + 16384);
    // Fragmented: the samples wait in memory for their fragment, and their
    // positions are offsets inside that buffer.
    if (static_cast<MovMuxContext *>(s->priv_data)->flags & FLAG_FRAGMENT) {
        // From here on pb is the track's own memory buffer, so the position below is an offset in
        // it and not in the file.
        pb = movfrag::sample_buffer(mov->frag, t.frag);
        if (!pb)
            return MXERROR(ENOMEM);
    }
    mxio_write(pb, payload.data(), static_cast<int>(payload.size()));
    Sample smp{};
    smp.size = static_cast<uint32_t>(payload.size());
    // Taken after the write and moved back by the size, which gives the start of the sample.
    smp.pos = static_cast<uint64_t>(mxio_tell(pb)) - smp.size;
    smp.dts = dts;
    // The first sample of a later fragment continues where the track ended.
    if (t.cluster.empty() && t.start_dts != MX_NOPTS_VALUE)
        smp.dts = t.start_dts + t.track_duration;
    smp.samples_in_chunk = smp.entries = entries;
    if (t.start_dts == MX_NOPTS_VALUE)
        t.start_dts = dts;
    // Recomputed from this packet instead of added up, so gaps between packets count as part of
    // the track. It needs start_dts to be set first.
    t.track_duration = dts - t.start_dts + duration;
    // Marks a last sample with no known length. The next packet closes it in fragmented files, the
    // trailer in ordinary ones.
    t.frag.open_end = duration <= 0;
    if (pts == MX_NOPTS_VALUE) {
        mx_log(s, MX_LOG_WARNING, "pts has no value\n");
        pts = dts;
    }
    // A picture decoded at 1001 and shown at 3003 gets an offset of 2002. One differing sample is
    // enough to give the track its "ctts" table.
    smp.cts = static_cast<int32_t>(pts - dts);
    if (pts != dts)
        t.flags |= TRACK_CTTS;
    if (t.codec_id == MX_CODEC_ID_VC1) {
        // True when the count of packets seen equals the samples held, so the very first packet is
        // still in the list and its flag can still be changed.
        const bool first_held = t.vc1.packets == t.cluster.size();
        const movvc1::Decision d = movvc1::on_packet(t.vc1, payload, key, first_held);
        // A VC-1 packet can show that the sync marks given so far were wrong. All earlier marks
        // are then removed, with the count, and the first sample may get its mark back.
        if (d.resync != movvc1::Resync::kNone) {
            for (Sample &earlier : t.cluster)
                earlier.flags &= ~SYNC_SAMPLE;
            t.has_keyframes = 0;
            if (d.resync == movvc1::Resync::kClearAllKeepFirst && !t.cluster.empty()) {
                t.cluster[0].flags |= SYNC_SAMPLE;
                t.has_keyframes = 1;
            }
        }
        key = d.key;
    }
    if (key) {
        smp.flags = SYNC_SAMPLE;
        t.has_keyframes++;
    }
    // The sample enters the list only now, after its flags are final. The VC-1 test above depends
    // on the list not yet containing it.
    t.cluster.push_back(smp);
    t.sample_count += entries;
    t.total_bytes += smp.size;
    mov->mdat_size += smp.size;
    mxio_flush(pb);
    // Hint tracks have no hint track themselves, so the mutual call ends after one level. The
    // hinter gets the bytes as stored and the sample's one-based number, because hint samples
    // refer to their source by it.
    if (t.hint_track >= 0)
        return write_hint_sample(s, mov, static_cast<size_t>(t.hint_track), payload,
                                 static_cast<uint32_t>(t.cluster.size()), dts, pts, duration, key);
    return 0;
}

// The hint sample of the source sample just written.
int write_hint_sample(MxFormatContext *s, MovState *mov, size_t index, std::span<const uint8_t> stored,
                      uint32_t number, int64_t dts, int64_t pts, int duration, bool key)
{
    Track &t = mov->tracks[index];
    movhint::HintSample h;
    const int ret = t.hinter->hint(stored, number, dts, pts, duration, h);
    // Zero means that there is nothing to store for this sample yet, a negative value is an error;
    // the caller gets either one back.
    if (ret <= 0)
        return ret;
    return write_sample(s, mov, index, h.data.data(), static_cast<int>(h.data.size()), h.dts, h.pts,
                        static_cast<int>(std::clamp<int64_t>(h.duration, 0, INT_MAX)), key);
}

// MPEG-2 key frames of open GOPs (ISO/IEC 13818-2 6.2.2.6, 6.2.3) are only
// partial sync samples in QuickTime.
uint32_t mpeg2_sync_flag(std::span<const uint8_t> d)
{
    bool closed = false;
    for (size_t i = 0; i + 5 < d.size(); i++) {
        if (d[i] || d[i + 1] || d[i + 2] != 1)
            continue;
        // In a group header the closed_gop bit follows the 25-bit time code, which places it at
        // bit 6 of the fourth byte after the start code.
        if (d[i + 3] == 0xB8 && i + 7 < d.size()) {
            closed = (d[i + 7] >> 6) & 1;
        } else if (d[i + 3] == 0x00) {
            // The 10-bit temporal reference: eight bits from one byte and the top two of the next.
            const int temp_ref = (d[i + 4] << 2) | (d[i + 5] >> 6);
            // A nonzero value means that pictures shown earlier follow in the stream. In an open
            // group they may refer to the previous group, so decoding cannot start cleanly here
            // and the sample is only a partial sync point.
            return temp_ref && !closed ? PARTIAL_SYNC_SAMPLE : SYNC_SAMPLE;
        }
    }
    return SYNC_SAMPLE;
}

// ---------------------------------------------------------------------------
// Header

void write_ftyp(MxFormatContext *s, int mode)
{
    MxIOContext *pb = s->pb;
    bool has_h264 = false, has_video = false;
    for (unsigned i = 0; i < s->nb_streams; i++) {
        has_h264 |= s->streams[i]->codec->codec_id == MX_CODEC_ID_H264;
        has_video |= s->streams[i]->codec->codec_type == MXMEDIA_TYPE_VIDEO;
    }
    const int64_t pos = start_box(pb, "ftyp");
    const char *major = "isom";
    uint32_t minor = 0x200;
    // Tested by equality first; the mask test after it would match this mode as well, through the
    // shared bit.
    if (mode == MODE_3GP) {
        major = has_h264 ? "3gp6" : "3gp4";
        minor = has_h264 ? 0x100 : 0x200;
    } else if (mode & MODE_3G2) {
        major = has_h264 ? "3g2b" : "3g2a";
        minor = has_h264 ? 0x20000 : 0x10000;
    } else if (mode == MODE_PSP) {
        major = "MSNV";
    } else if (mode == MODE_IPOD) {
        major = has_video ? "M4V " : "M4A ";
    } else if (mode == MODE_MOV) {
        major = "qt  ";
    } else if (mode == MODE_ISM) {
        major = "isml";
    }
    put_tag(pb, major);
    mxio_wb32(pb, minor);
    // The compatible brands. QuickTime and Smooth Streaming have lists of their own, the rest
    // share the ISO brands and add one for H.264 and one for the format.
    if (mode == MODE_MOV) {
        put_tag(pb, "qt  ");
    } else if (mode == MODE_ISM) {
        put_tag(pb, "piff");
        put_tag(pb, "iso2");
    } else {
        put_tag(pb, "isom");
        put_tag(pb, "iso2");
        if (has_h264)
            put_tag(pb, "avc1");
        if (mode == MODE_3GP)
            put_tag(pb, major);
        else if (mode & MODE_3G2)
            put_tag(pb, major);
        else if (mode == MODE_PSP)
            put_tag(pb, "MSNV");
        else if (mode == MODE_MP4)
            put_tag(pb, "mp41");
    }
    end_box(pb, pos);
}

int write_psp_prof(MxFormatContext *s)
{
    MxIOContext *pb = s->pb;
    // The profile box describes stream 0 as video and stream 1 as audio by position, so any other
    // arrangement is refused.
    if (s->nb_streams != 2 || s->streams[0]->codec->codec_type != MXMEDIA_TYPE_VIDEO ||
        s->streams[1]->codec->codec_type != MXMEDIA_TYPE_AUDIO) {
        mx_log(s, MX_LOG_ERROR, "PSP mode need one video and one audio stream\n");
        return -1;
    }
    const MxCodecContext *v = s->streams[0]->codec, *a = s->streams[1]->codec;
    const int audio_kbps = a->bit_rate / 1000;
    // Limits the declared video rate so that audio and video together stay within 800 kbit/s. With
    // 128 for audio, a 1000 kbit/s video is declared as 672.
    const int video_kbps = std::min(v->bit_rate / 1000, 800 - audio_kbps);
    const uint32_t frame_rate =
        v->time_base.num ? static_cast<uint32_t>(static_cast<int64_t>(v->time_base.den) * 0x10000 / v->time_base.num) : 0;
    // 148 bytes: 32 up to the section count, then the three sections of 20, 44 and 52. Each
    // section begins with its own size.
    mxio_wb32(pb, 0x94);
    put_tag(pb, "uuid");
    put_tag(pb, "PROF");
    static constexpr uint8_t kId[12] = {0x21, 0xd2, 0x4f, 0xce, 0xbb, 0x88, 0x69, 0x5c, 0xfa, 0xc9, 0xc7, 0x40};
    mxio_write(pb, kId, 12);
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 3);
    mxio_wb32(pb, 0x14);
    put_tag(pb, "FPRF");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 0x2C);
    put_tag(pb, "APRF");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 2);
    put_tag(pb, "mp4a");
    mxio_wb32(pb, 0x20F);
    mxio_wb32(pb, 0);
    mxio_wb32(pb, static_cast<uint32_t>(audio_kbps));
    mxio_wb32(pb, static_cast<uint32_t>(audio_kbps));
    mxio_wb32(pb, static_cast<uint32_t>(a->sample_rate));
    mxio_wb32(pb, static_cast<uint32_t>(a->channels));
    mxio_wb32(pb, 0x34);
    put_tag(pb, "VPRF");
    mxio_wb32(pb, 0);
    mxio_wb32(pb, 1);
    const bool h264 = v->codec_id == MX_CODEC_ID_H264;
    put_tag(pb, h264 ? "avc1" : "mp4v");
    mxio_wb16(pb, h264 ? 0x014D : 0);
    mxio_wb16(pb, h264 ? 0x0015 : 0x0103);
    mxio_wb32(pb, 0);
    mxio_wb32(pb, static_cast<uint32_t>(video_kbps));
    mxio_wb32(pb, static_cast<uint32_t>(video_kbps));
    mxio_wb32(pb, frame_rate);
    mxio_wb32(pb, frame_rate);
    mxio_wb16(pb, static_cast<unsigned>(v->width));
    mxio_wb16(pb, static_cast<unsigned>(v->height));
    mxio_wb32(pb, 0x010001);
    return 0;
}

bool is_d10(uint32_t tag)
{
    // The last letter tells the system: 'n' for 525 lines, 'p' for 625. setup_stream_track uses it
    // to choose the visible height.
    for (const char *t : {"mx3n", "mx4n", "mx5n", "mx3p", "mx4p", "mx5p"})
        if (tag == fourcc(t))
            return true;
    return false;
}

int setup_stream_track(MxFormatContext *s, MovState *mov, unsigned i)
{
    MxStream *st = s->streams[i];
    MxCodecContext *c = st->codec;
    Track &t = mov->tracks[i];
    const MxDictionaryEntry *lang = mx_dict_get(st->metadata, "language", nullptr, 0);
    t.mode = mov->mode;
    // MOV takes Macintosh codes, all other formats the packed ISO form. An unknown language falls
    // back to zero, which is English in the Macintosh numbering.
    t.language = kv_iso639_to_lang(lang ? lang->value : "und", !(mov->mode & MODE_MOV));
    if (t.language < 0)
        t.language = 0;
    t.enc = c;
    t.type = c->codec_type;
    t.codec_id = c->codec_id;
    t.time_base = c->time_base;
    t.tag = find_codec_tag(s, mov->mode, c);
    if (!t.tag) {
        mx_log(s, MX_LOG_ERROR, "track %u: could not find tag, codec not currently supported in container\n", i);
        return -1;
    }
    if (c->codec_type == MXMEDIA_TYPE_AUDIO) {
        t.timescale = c->sample_rate;
        // The audio cases, in order: unknown frame size means variable packets, ADPCM and iLBC use
        // their block size, a frame size above one means compressed packets, and the rest is PCM.
        // Either audio_vbr or sample_size gets set, and the table writers depend on which.
        if (!c->frame_size && !mx_get_bits_per_sample(c->codec_id)) {
            mx_log(s, MX_LOG_WARNING, "track %u: codec frame size is not set\n", i);
            t.audio_vbr = true;
        } else if (c->codec_id == MX_CODEC_ID_ADPCM_MS || c->codec_id == MX_CODEC_ID_ADPCM_IMA_WAV ||
                   c->codec_id == MX_CODEC_ID_ILBC) {
            if (!c->block_align) {
                mx_log(s, MX_LOG_ERROR, "track %u: codec block align is not set for adpcm\n", i);
                return -1;
            }
            t.sample_size = c->block_align;
        } else if (c->frame_size > 1) {
            t.audio_vbr = true;
        } else {
            // Bytes of one sample across all channels: 16-bit stereo gives 2 * 2 = 4.
            t.sample_size = (mx_get_bits_per_sample(c->codec_id) >> 3) * c->channels;
        }
        if (!(mov->mode & MODE_MOV) && c->codec_id == MX_CODEC_ID_MP3 && c->sample_rate < 16000) {
            mx_log(s, MX_LOG_ERROR, "track %u: muxing mp3 at %dhz is not supported\n", i, c->sample_rate);
            return -1;
        }
        if (t.timescale <= 0) {
            mx_log(s, MX_LOG_ERROR, "track %u: sample rate is not set\n", i);
            return -1;
        }
    } else if (c->codec_type == MXMEDIA_TYPE_VIDEO) {
        t.height = c->height;
        if (is_d10(t.tag)) {
            // D-10 pictures are coded with extra lines above the image, 608 or 512 in all. The
            // track declares the visible 576 or 486 lines.
            if (c->width != 720 || (c->height != 608 && c->height != 512)) {
                mx_log(s, MX_LOG_ERROR, "D-10/IMX must use 720x608 or 720x512 video resolution\n");
                return -1;
            }
            t.height = ((t.tag >> 24) == 'n') ? 486 : 576;
        }
        t.timescale = c->time_base.den;
        if ((mov->mode & MODE_MOV) && t.timescale > 100000)
            mx_log(s, MX_LOG_WARNING,
                   "WARNING codec timebase is very high. If duration is too long,\n"
                   "file may not be playable by quicktime. Specify a shorter timebase\n"
                   "or choose different container.\n");
    } else if (c->codec_type == MXMEDIA_TYPE_SUBTITLE) {
        t.timescale = c->time_base.den;
    } else {
        t.timescale = 1000;
    }
    if (t.timescale <= 0) {
        mx_log(s, MX_LOG_ERROR, "track %u: time base is not set\n", i);
        return -1;
    }
    // Smooth Streaming counts in units of 100 ns. This comes after the check above, so a stream
    // without a valid time base is still refused.
    if (mov->mode == MODE_ISM)
        t.timescale = 10000000;
    // Tells the caller to deliver times in track ticks. It has to happen in the header, before the
    // first packet is scaled.
    mx_set_pts_info(st, 64, 1, static_cast<unsigned>(t.timescale));
    if (c->extradata_size > 0)
        t.vos.assign(c->extradata, c->extradata + c->extradata_size);
    return 0;
}

// An RTP hint track for stream src; left without samples (and so out of
// the file) when the stream's codec has no RTP payload format.
void setup_hint_track(MxFormatContext *s, const MovMuxContext *mux, MovState *mov, unsigned src, size_t index)
{
    Track &t = mov->tracks[index];
    t.mode = mov->mode;
    t.tag = fourcc("rtp ");
    t.type = MXMEDIA_TYPE_DATA;
    t.src_track = static_cast<int>(src);
    t.timescale = 90000;
    Track &source = mov->tracks[src];
    t.language = source.language;
    // A stream that cannot be hinted returns before it is linked to this track. Its samples then
    // produce no hints and the header still succeeds.
    t.hinter = movhint::Hinter::open(s, s->streams[src]->codec, src, source.timescale, mux->rtp_flags);
    if (!t.hinter) {
        mx_log(s, MX_LOG_WARNING, "Unable to initialize hinting of stream %u\n", src);
        return;
    }
    t.timescale = t.hinter->timescale();
    t.time_base = {1, t.timescale};
    // Set last, since this link is what makes write_sample call the hinter.
    source.hint_track = static_cast<int>(index);
}

int mov_write_header_impl(MxFormatContext *s, MovMuxContext *mux, MovState *mov)
{
    MxIOContext *pb = s->pb;
    // Any limit or trigger for fragments implies fragmented output, so users need not ask for it
    // separately.
    if (mux->max_fragment_duration || mux->max_fragment_size ||
        (mux->flags & (FLAG_EMPTY_MOOV | FLAG_FRAG_KEYFRAME | FLAG_FRAG_CUSTOM)))
        mux->flags |= FLAG_FRAGMENT;
    const std::string_view name = s->oformat->name;
    // Fragments go out whole; only the look-ahead boxes are patched later.
    if (!pb->seekable && (!((mux->flags & FLAG_FRAGMENT) || name == "ismv") || mux->ism_lookahead)) {
        mx_log(s, MX_LOG_ERROR, "muxer does not support non seekable output\n");
        return -1;
    }
    // The count of entries in a look-ahead box is one byte.
    if (mux->ism_lookahead > 255) {
        mx_log(s, MX_LOG_ERROR, "ism_lookahead %d is more than the 255 entries a look-ahead box counts\n",
               mux->ism_lookahead);
        return -1;
    }
    // The muxers share all code and differ by name alone. An unlisted name is treated as plain
    // MP4.
    mov->mode = name == "3gp" ? MODE_3GP : name == "3g2" ? MODE_3G2 : name == "mov" ? MODE_MOV
              : name == "psp" ? MODE_PSP : name == "ipod" ? MODE_IPOD : name == "ismv" ? MODE_ISM : MODE_MP4;
    mov->global_tcr = mx_dict_get(s->metadata, "timecode", nullptr, 0);

    write_ftyp(s, mov->mode);
    if (mov->mode == MODE_PSP && write_psp_prof(s) < 0)
        return -1;

    // All extra tracks are counted before the vector is sized. It is not resized again, so
    // references to tracks stay valid, and the indices handed out below must use the same order:
    // streams, chapters, hints, timecodes.
    size_t nb_tracks = s->nb_streams;
    if ((mov->mode & (MODE_MOV | MODE_IPOD)) && s->nb_chapters) {
        mov->chapter_track = static_cast<int>(nb_tracks);
        nb_tracks++;
    }
    std::vector<unsigned> hint_sources;
    if (mux->flags & FLAG_RTPHINT)
        for (unsigned i = 0; i < s->nb_streams; i++)
            if (s->streams[i]->codec->codec_type == MXMEDIA_TYPE_VIDEO ||
                s->streams[i]->codec->codec_type == MXMEDIA_TYPE_AUDIO)
                hint_sources.push_back(i);
    nb_tracks += hint_sources.size();
    std::vector<unsigned> tmcd_sources;
    if (mov->mode == MODE_MOV)
        for (unsigned i = 0; i < s->nb_streams; i++)
            if (s->streams[i]->codec->codec_type == MXMEDIA_TYPE_VIDEO &&
                (mov->global_tcr || mx_dict_get(s->streams[i]->metadata, "timecode", nullptr, 0)))
                tmcd_sources.push_back(i);
    nb_tracks += tmcd_sources.size();
    mov->tracks.resize(nb_tracks);

    for (unsigned i = 0; i < s->nb_streams; i++)
        if (setup_stream_track(s, mov, i) < 0)
            return -1;
    if (mov->mode == MODE_ISM) {
        // Smooth Streaming cannot do without fragments, so a duration limit is supplied when the
        // user gave no rule for ending them.
        if (!(mux->flags & (FLAG_FRAG_KEYFRAME | FLAG_FRAG_CUSTOM)) && !mux->max_fragment_duration &&
            !mux->max_fragment_size)
            mux->max_fragment_duration = 5000000;
        mux->flags |= FLAG_FRAGMENT | FLAG_EMPTY_MOOV | FLAG_SEPARATE_MOOF;
    }

    if (mux->reserved_moov_size) {
        // The space is a "free" box until the movie box takes it, so the
        // file stays parseable even when the movie box does not fit.
        if (mux->reserved_moov_size < 8) {
            mx_log(s, MX_LOG_ERROR, "moov_size %d cannot hold any box, at least 8 is needed\n",
                   mux->reserved_moov_size);
            return -1;
        }
        mov->reserved_moov_pos = mxio_tell(pb);
        mxio_wb32(pb, static_cast<uint32_t>(mux->reserved_moov_size));
        put_tag(pb, "free");
        std::vector<uint8_t> zeros(static_cast<size_t>(mux->reserved_moov_size - 8), 0);
        mxio_write(pb, zeros.data(), static_cast<int>(zeros.size()));
    }
    if (!(mux->flags & FLAG_FRAGMENT)) {
        // An 8-byte filler directly before "mdat". If the data outgrows a 32-bit size, the trailer
        // turns filler and header into one 16-byte header without moving a sample, so nothing may
        // be written between the two.
        mxio_wb32(pb, 8);
        put_tag(pb, mov->mode == MODE_MOV ? "wide" : "free");
        mov->mdat_pos = mxio_tell(pb);
        // The size is filled in by the trailer.
        mxio_wb32(pb, 0);
        put_tag(pb, "mdat");
    } else if (mux->flags & FLAG_EMPTY_MOOV) {
        // The movie box goes out below without samples; the chapter and
        // timecode samples belong to the first fragment.
        mov->frag.fragments = 1;
    }

    if (const MxDictionaryEntry *ct = mx_dict_get(s->metadata, "creation_time", nullptr, 0)) {
        const int64_t t = kv_iso8601_to_unix_time(ct->value);
        // Seconds between the format's epoch, the start of 1904, and the Unix epoch of 1970. A
        // date that cannot be used leaves the time at zero.
        if (t)
            mov->time = t + INT64_C(2082844800);
    }

    if (mov->chapter_track) {
        Track &t = mov->tracks[static_cast<size_t>(mov->chapter_track)];
        t.mode = mov->mode;
        t.tag = fourcc("text");
        t.timescale = 1000;
        t.type = MXMEDIA_TYPE_SUBTITLE;
        t.codec_id = MX_CODEC_ID_MOV_TEXT;
        t.time_base = {1, 1000};
        // The chapter track has no codec context, so the body of its text description comes from
        // the constant above.
        t.vos.assign(kTextStub, kTextStub + sizeof(kTextStub));
        for (unsigned i = 0; i < s->nb_chapters; i++) {
            const MxChapter *c = s->chapters[i];
            const MxDictionaryEntry *title = mx_dict_get(c->metadata, "title", nullptr, 0);
            if (!title)
                continue;
            const int64_t start = mx_rescale_q(c->start, c->time_base, MxRational{1, 1000});
            const int64_t end = mx_rescale_q(c->end, c->time_base, MxRational{1, 1000});
            const size_t len = std::min<size_t>(std::strlen(title->value), 0xFFFF);
            // A text sample is a 16-bit length followed by the text. Chapters without a title
            // store nothing and leave the previous sample to last until the next one.
            std::vector<uint8_t> body(len + 2);
            body[0] = static_cast<uint8_t>(len >> 8);
            body[1] = static_cast<uint8_t>(len);
            std::memcpy(body.data() + 2, title->value, len);
            // These samples go out in the header, before any packet, so "mdat" or the fragment
            // buffers must already be set up. A chapter that ends before it starts gets a duration
            // of zero.
            const int ret = write_sample(s, mov, static_cast<size_t>(mov->chapter_track), body.data(),
                                         static_cast<int>(body.size()), start, start,
                                         static_cast<int>(std::clamp<int64_t>(end - start, 0, INT_MAX)), true);
            if (ret < 0)
                return ret;
        }
    }

    size_t hint_index = s->nb_streams + (mov->chapter_track ? 1 : 0);
    for (unsigned src : hint_sources)
        setup_hint_track(s, mux, mov, src, hint_index++);

    size_t tmcd_index = hint_index;
    for (unsigned src : tmcd_sources) {
        MxStream *st = s->streams[src];
        const MxDictionaryEntry *tcr = mov->global_tcr ? mov->global_tcr : mx_dict_get(st->metadata, "timecode", nullptr, 0);
        MxTimecode tc{};
        // A time base is the length of a frame, so its inverse is the frame rate.
        const MxRational rate{st->codec->time_base.den, st->codec->time_base.num};
        if (mx_timecode_init_from_string(&tc, rate, tcr->value, s) < 0) {
            mx_log(s, MX_LOG_ERROR, "track %u: invalid timecode \"%s\"\n", src, tcr->value);
            return -1;
        }
        Track &t = mov->tracks[tmcd_index];
        t.mode = mov->mode;
        t.tag = fourcc("tmcd");
        t.src_track = static_cast<int>(src);
        t.timescale = st->codec->time_base.den;
        t.time_base = st->codec->time_base;
        t.timecode_flags = static_cast<uint32_t>(tc.flags & MX_TIMECODE_FLAG_DROPFRAME);
        t.type = MXMEDIA_TYPE_DATA;
        t.language = mov->tracks[src].language;
        // The only timecode sample is the number of the first frame as a 32-bit big-endian value;
        // players count on from there. It is stored with no duration, which write_moov supplies
        // later.
        const uint8_t frame[4] = {static_cast<uint8_t>(tc.start >> 24), static_cast<uint8_t>(tc.start >> 16),
                                  static_cast<uint8_t>(tc.start >> 8), static_cast<uint8_t>(tc.start)};
        const int ret = write_sample(s, mov, tmcd_index, frame, 4, 0, 0, 0, true);
        if (ret < 0)
            return ret;
        tmcd_index++;
    }
    if (mux->flags & FLAG_ISML) {
        std::vector<movfrag::ManifestTrack> manifest;
        for (unsigned i = 0; i < s->nb_streams; i++)
            manifest.push_back({s->streams[i]->codec, mov->tracks[i].vos});
        movfrag::write_manifest(pb, manifest);
    }
    if (mux->flags & FLAG_EMPTY_MOOV) {
        // Comes after all tracks are filled in, because the movie box describes every one of them,
        // and after the manifest, which has to precede it.
        const int ret = write_empty_moov(pb, mux, s);
        if (ret < 0)
            return ret;
    }
    return mxio_flush(pb);
}

void mov_free(MxFormatContext *s)
{
    auto *mux = static_cast<MovMuxContext *>(s->priv_data);
    if (!mux)
        return;
    // Safe to call twice, as the trailer and the framework's deinit hook both do: the pointer is
    // cleared and deleting null has no effect.
    delete mux->state;
    mux->state = nullptr;
}

int mov_write_header(MxFormatContext *s)
{
    auto *mux = static_cast<MovMuxContext *>(s->priv_data);
    try {
        // Stored in the context before any work is done, so a header that fails halfway still
        // leaves the state where deinit finds it. The catch keeps exceptions from leaving through
        // the C callback.
        mux->state = new MovState;
        return mov_write_header_impl(s, mux, mux->state);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

// A caller's flush request (frag_custom): the buffered samples become a
// fragment; answers 1.
int mov_flush_request(MxFormatContext *s)
{
    auto *mux = static_cast<MovMuxContext *>(s->priv_data);
    // A flush before the header or after the trailer has nothing to do and counts as success.
    if (!mux->state)
        return 1;
    try {
        FragHost host(s, mux);
        const int ret = movfrag::flush(s, host, mux->state->frag, frag_options(mux), false);
        return ret < 0 ? ret : 1;
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

// The fragment triggers, before the packet joins the fragment.
int mov_frag_before_packet(MxFormatContext *s, MovMuxContext *mux, const MxPacket *pkt)
{
    MovState *mov = mux->state;
    const size_t index = static_cast<size_t>(pkt->stream_index);
    Track &t = mov->tracks[index];
    // A packet without duration leaves its sample open until the next one
    // arrives; close it here, as the fragment may end before this packet.
    if (!t.cluster.empty() && pkt->dts != MX_NOPTS_VALUE && t.start_dts != MX_NOPTS_VALUE &&
        pkt->dts > t.start_dts + t.track_duration)
        t.track_duration = pkt->dts - t.start_dts;
    t.frag.open_end = false;
    FragHost host(s, mux);
    return movfrag::before_packet(s, host, mov->frag, frag_options(mux), index, s->streams[index]->time_base, t.type,
                                  pkt);
}

int mov_write_packet(MxFormatContext *s, MxPacket *pkt)
{
    if (!pkt)
        return mov_flush_request(s);
    // A packet without data would become an empty sample, so it is passed over as success.
    if (!pkt->size)
        return 0;
    MovState *mov = state_of(s);
    if (!mov || static_cast<size_t>(pkt->stream_index) >= s->nb_streams)
        return MXERROR(EINVAL);
    try {
        auto *mux = static_cast<MovMuxContext *>(s->priv_data);
        if (mux->flags & FLAG_FRAGMENT) {
            // The check runs before the packet is stored, so a key frame that triggers a new
            // fragment becomes the first sample of it and not the last of the old one.
            const int ret = mov_frag_before_packet(s, mux, pkt);
            if (ret < 0)
                return ret;
        }
        const Track &t = mov->tracks[static_cast<size_t>(pkt->stream_index)];
        bool key = pkt->flags & MX_PKT_FLAG_KEY;
        // The first sample held is exempt, as there are no earlier pictures it could depend on,
        // and it is marked as a full sync point.
        if (key && t.codec_id == MX_CODEC_ID_MPEG2VIDEO && (mov->mode & MODE_MOV) && !t.cluster.empty()) {
            const uint32_t f = mpeg2_sync_flag({pkt->data, static_cast<size_t>(pkt->size)});
            if (f == PARTIAL_SYNC_SAMPLE) {
                // Stored as a non-key sample, so it is not counted in has_keyframes and stays out
                // of "stss". The partial mark is added to the stored sample afterwards, if storing
                // it worked.
                const int ret = write_sample(s, mov, static_cast<size_t>(pkt->stream_index), pkt->data, pkt->size,
                                             pkt->dts, pkt->pts, pkt->duration, false);
                if (ret >= 0) {
                    Track &tw = mov->tracks[static_cast<size_t>(pkt->stream_index)];
                    if (!tw.cluster.empty()) {
                        tw.cluster.back().flags |= PARTIAL_SYNC_SAMPLE;
                        tw.flags |= TRACK_STPS;
                    }
                }
                return ret;
            }
        }
        return write_sample(s, mov, static_cast<size_t>(pkt->stream_index), pkt->data, pkt->size, pkt->dts, pkt->pts,
                            pkt->duration, key);
    } catch (const std::bad_alloc &) {
        return MXERROR(ENOMEM);
    }
}

int mov_write_trailer_impl(MxFormatContext *s, MovMuxContext *mux, MovState *mov)
{
    MxIOContext *pb = s->pb;
    if (mux->flags & FLAG_FRAGMENT) {
        FragHost host(s, mux);
        const int ret = movfrag::finish(s, host, mov->frag, frag_options(mux));
        // The correction of the "dvc1" bytes needs to seek back, and needs a movie box that was
        // written earlier.
        if (ret < 0 || !pb->seekable || mov->frag.moov_pos < 0)
            return ret;
        return rewrite_dvc1(s, mov);
    }
    // A last sample that came without a duration (audio copied from a
    // container that stores none) lasts as long as the one before it;
    // otherwise it would end where it starts, outside the edit list.
    for (Track &t : mov->tracks) {
        const size_t n = t.cluster.size();
        if (!t.frag.open_end || n < 2)
            continue;
        t.frag.open_end = false;
        const int64_t last = t.cluster[n - 1].dts, before = t.cluster[n - 2].dts;
        // With samples at 1024 and 2048 and the track ending at 2048, the end moves to 3072. The
        // test makes sure the last sample really has no length before it is extended.
        if (last > before && t.start_dts + t.track_duration == last)
            t.track_duration += last - before;
    }
    const int64_t end = mxio_tell(pb);
    // The size includes the 8-byte header, so the sum and not the payload alone must fit in 32
    // bits.
    if (mov->mdat_size + 8 <= 0xFFFFFFFFu) {
        mxio_seek(pb, mov->mdat_pos, SEEK_SET);
        mxio_wb32(pb, static_cast<uint32_t>(mov->mdat_size + 8));
    } else {
        // The 8-byte "wide"/"free" box before it becomes part of a 64-bit
        // header (ISO/IEC 14496-12 4.2 largesize).
        mxio_seek(pb, mov->mdat_pos - 8, SEEK_SET);
        // A size of 1 announces a 64-bit size after the name. The header now takes 16 bytes,
        // filler included, and the samples stay where they were.
        mxio_wb32(pb, 1);
        put_tag(pb, "mdat");
        mxio_wb64(pb, mov->mdat_size + 16);
    }
    if (mux->reserved_moov_size) {
        MxIOContext *dyn = nullptr;
        if (mxio_open_dyn_buf(&dyn) < 0)
            return MXERROR(ENOMEM);
        // Measured in memory; it goes before the samples, so every chunk
        // offset it holds is already known.
        const int ret = write_moov(dyn, mux, s);
        const std::vector<uint8_t> box = take_dyn(dyn);
        if (ret < 0)
            return ret;
        const int64_t size = static_cast<int64_t>(box.size());
        // What is left of the reserved space must hold at least the header of a "free" box, so a
        // movie box of 1000 bytes needs 1008 reserved.
        if (size + 8 > mux->reserved_moov_size) {
            mx_log(s, MX_LOG_ERROR, "reserved_moov_size is too small, needed %" PRId64 " additional\n",
                   size + 8 - mux->reserved_moov_size);
            // The movie box still goes at the end, so the file stays playable.
            mxio_seek(pb, end, SEEK_SET);
            // The reserved space keeps its "free" box in this case. The error is still returned,
            // because the file does not have the layout that was asked for.
            mxio_write(pb, box.data(), static_cast<int>(box.size()));
            mxio_flush(pb);
            return -1;
        }
        mxio_seek(pb, mov->reserved_moov_pos, SEEK_SET);
        mxio_write(pb, box.data(), static_cast<int>(box.size()));
        // The rest is at least 8 by the check above, so the subtraction below cannot go negative.
        // The new "free" box ends exactly where the reserved one did.
        const int64_t left = mux->reserved_moov_size - size;
        mxio_wb32(pb, static_cast<uint32_t>(left));
        put_tag(pb, "free");
        std::vector<uint8_t> zeros(static_cast<size_t>(left - 8), 0);
        mxio_write(pb, zeros.data(), static_cast<int>(zeros.size()));
        mxio_seek(pb, end, SEEK_SET);
    } else {
        // Needed because the size of "mdat" was just patched and the position is back at the front
        // of the file.
        mxio_seek(pb, end, SEEK_SET);
        const int ret = write_moov(pb, mux, s);
        if (ret < 0)
            return ret;
    }
    return mxio_flush(pb);
}

int mov_write_trailer(MxFormatContext *s)
{
    auto *mux = static_cast<MovMuxContext *>(s->priv_data);
    if (!mux->state)
        return -1;
    int ret;
    try {
        ret = mov_write_trailer_impl(s, mux, mux->state);
    } catch (const std::bad_alloc &) {
        ret = MXERROR(ENOMEM);
    }
    // The state is released on success and on failure, so no packet can be written after the
    // trailer; mov_write_packet then answers with an error.
    mov_free(s);
    return ret;
}

// Options are stored through offsets into MovMuxContext. The constants of "movflags" repeat the
// FLAG_ values; 2 is absent because the header derives it. The "rtpflags" bits are handed to the
// hinter unchanged. An empty entry ends the table.
constexpr MxOption kMovOptions[] = {
    {.name = "movflags", .help = "MOV muxer flags", .offset = offsetof(MovMuxContext, flags),
     .type = MX_OPT_TYPE_FLAGS, .default_val = {.dbl = 0}, .min = INT_MIN, .max = INT_MAX,
     .flags = MX_OPT_FLAG_ENCODING_PARAM, .unit = "movflags"},
    {.name = "rtphint", .help = "Add RTP hint tracks", .type = MX_OPT_TYPE_CONST, .default_val = {.dbl = 1},
     .min = INT_MIN, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM, .unit = "movflags"},
    {.name = "empty_moov", .help = "Make the initial moov atom empty (not supported by QuickTime)",
     .type = MX_OPT_TYPE_CONST, .default_val = {.dbl = 4}, .min = INT_MIN, .max = INT_MAX,
     .flags = MX_OPT_FLAG_ENCODING_PARAM, .unit = "movflags"},
    {.name = "frag_keyframe", .help = "Fragment at video keyframes", .type = MX_OPT_TYPE_CONST,
     .default_val = {.dbl = 8}, .min = INT_MIN, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM,
     .unit = "movflags"},
    {.name = "separate_moof", .help = "Write separate moof/mdat atoms for each track", .type = MX_OPT_TYPE_CONST,
     .default_val = {.dbl = 16}, .min = INT_MIN, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM,
     .unit = "movflags"},
    {.name = "frag_custom", .help = "Flush fragments on caller requests", .type = MX_OPT_TYPE_CONST,
     .default_val = {.dbl = 32}, .min = INT_MIN, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM,
     .unit = "movflags"},
    {.name = "isml", .help = "Create a live smooth streaming feed (for pushing to a publishing point)",
     .type = MX_OPT_TYPE_CONST, .default_val = {.dbl = 64}, .min = INT_MIN, .max = INT_MAX,
     .flags = MX_OPT_FLAG_ENCODING_PARAM, .unit = "movflags"},
    {.name = "moov_size", .help = "maximum moov size so it can be placed at the begin",
     .offset = offsetof(MovMuxContext, reserved_moov_size), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 0},
     .min = 0, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "rtpflags", .help = "RTP muxer flags", .offset = offsetof(MovMuxContext, rtp_flags),
     .type = MX_OPT_TYPE_FLAGS, .default_val = {.dbl = 0}, .min = INT_MIN, .max = INT_MAX,
     .flags = MX_OPT_FLAG_ENCODING_PARAM, .unit = "rtpflags"},
    {.name = "latm", .help = "Use MP4A-LATM packetization instead of MPEG4-GENERIC for AAC",
     .type = MX_OPT_TYPE_CONST, .default_val = {.dbl = 1}, .min = INT_MIN, .max = INT_MAX,
     .flags = MX_OPT_FLAG_ENCODING_PARAM, .unit = "rtpflags"},
    {.name = "rfc2190", .help = "Use RFC 2190 packetization instead of RFC 4629 for H.263",
     .type = MX_OPT_TYPE_CONST, .default_val = {.dbl = 2}, .min = INT_MIN, .max = INT_MAX,
     .flags = MX_OPT_FLAG_ENCODING_PARAM, .unit = "rtpflags"},
    {.name = "skip_rtcp", .help = "Don't send RTCP sender reports", .type = MX_OPT_TYPE_CONST,
     .default_val = {.dbl = 4}, .min = INT_MIN, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM,
     .unit = "rtpflags"},
    {.name = "h264_mode0", .help = "Use mode 0 for H264 in RTP", .type = MX_OPT_TYPE_CONST,
     .default_val = {.dbl = 8}, .min = INT_MIN, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM,
     .unit = "rtpflags"},
    {.name = "skip_iods", .help = "Skip writing iods atom.", .offset = offsetof(MovMuxContext, iods_skip),
     .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 1}, .min = 0, .max = 1, .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "iods_audio_profile", .help = "iods audio profile atom.",
     .offset = offsetof(MovMuxContext, iods_audio_profile), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = -1},
     .min = -1, .max = 255, .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "iods_video_profile", .help = "iods video profile atom.",
     .offset = offsetof(MovMuxContext, iods_video_profile), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = -1},
     .min = -1, .max = 255, .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "frag_duration", .help = "Maximum fragment duration",
     .offset = offsetof(MovMuxContext, max_fragment_duration), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 0},
     .min = 0, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "min_frag_duration", .help = "Minimum fragment duration",
     .offset = offsetof(MovMuxContext, min_fragment_duration), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 0},
     .min = 0, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "frag_size", .help = "Maximum fragment size", .offset = offsetof(MovMuxContext, max_fragment_size),
     .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 0}, .min = 0, .max = INT_MAX,
     .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {.name = "ism_lookahead", .help = "Number of lookahead entries for ISM files",
     .offset = offsetof(MovMuxContext, ism_lookahead), .type = MX_OPT_TYPE_INT, .default_val = {.dbl = 0},
     .min = 0, .max = INT_MAX, .flags = MX_OPT_FLAG_ENCODING_PARAM},
    {},
};

// Each muxer gets its own class name for logs and option lookup, while all of them share one
// option table and one private structure.
#define MOV_CLASS(var, cname)                                                                                          \
    constexpr MxClass var = {                                                                                          \
        .class_name = cname, .item_name = mx_default_item_name, .options = kMovOptions, .version = LIBMXUTIL_VERSION_INT}
MOV_CLASS(kMovClass, "mov muxer");
MOV_CLASS(kMp4Class, "mp4 muxer");
MOV_CLASS(kIpodClass, "ipod muxer");
MOV_CLASS(kTgpClass, "tgp muxer");
MOV_CLASS(kTg2Class, "tg2 muxer");
MOV_CLASS(kPspClass, "psp muxer");
MOV_CLASS(kIsmvClass, "ismv muxer");
#undef MOV_CLASS

// Lists of tag tables, each ended by null. MOV has separate tables for video and audio; the others
// use one table for everything.
const MxCodecTag *const kMovTagLists[] = {kv_codec_movvideo_tags, kv_codec_movaudio_tags, nullptr};
const MxCodecTag *const kMp4TagLists[] = {kv_mp4_obj_type, nullptr};
const MxCodecTag *const kIpodTagLists[] = {kv_codec_ipod_tags, nullptr};
const MxCodecTag *const k3gpTagLists[] = {kv_codec_3gp_tags, nullptr};

} // namespace
} // namespace kv

// One set of callbacks serves all formats. MXFMT_ALLOW_FLUSH lets the caller pass a null packet,
// which mov_write_packet turns into a flush, and priv_data_size must stay the size of the
// structure the options point into.
#define MOV_MUXER(var, fname, lname, mime, exts, acodec, vcodec, tags, cls)                                            \
    extern constinit const MxOutputFormat var = {                                                                      \
        .name = fname,                                                                                                 \
        .long_name = lname,                                                                                            \
        .mime_type = mime,                                                                                             \
        .extensions = exts,                                                                                            \
        .audio_codec = acodec,                                                                                         \
        .video_codec = vcodec,                                                                                         \
        .subtitle_codec = MX_CODEC_ID_NONE,                                                                            \
        .flags = MXFMT_GLOBALHEADER | MXFMT_ALLOW_FLUSH,                                                               \
        .codec_tag = tags,                                                                                             \
        .priv_class = &cls,                                                                                            \
        .priv_data_size = sizeof(kv::MovMuxContext),                                                                   \
        .write_header = kv::mov_write_header,                                                                          \
        .write_packet = kv::mov_write_packet,                                                                          \
        .write_trailer = kv::mov_write_trailer,                                                                        \
        .deinit = kv::mov_free,                                                                                        \
    }

// The short name is more than a label: mov_write_header_impl compares it to choose the mode, so
// renaming a muxer here without changing that comparison would make it write plain MP4.
MOV_MUXER(kv_mov_muxer, "mov", "MOV format", nullptr, "mov", MX_CODEC_ID_AAC, MX_CODEC_ID_H264, kv::kMovTagLists,
          kv::kMovClass);
MOV_MUXER(kv_mp4_muxer, "mp4", "MP4 format", "application/mp4", "mp4", MX_CODEC_ID_AAC, MX_CODEC_ID_H264,
          kv::kMp4TagLists, kv::kMp4Class);
MOV_MUXER(kv_ipod_muxer, "ipod", "iPod H.264 MP4 format", "application/mp4", "m4v,m4a", MX_CODEC_ID_AAC,
          MX_CODEC_ID_H264, kv::kIpodTagLists, kv::kIpodClass);
MOV_MUXER(kv_tgp_muxer, "3gp", "3GP format", nullptr, "3gp", MX_CODEC_ID_AMR_NB, MX_CODEC_ID_H263, kv::k3gpTagLists,
          kv::kTgpClass);
MOV_MUXER(kv_tg2_muxer, "3g2", "3GP2 format", nullptr, "3g2", MX_CODEC_ID_AMR_NB, MX_CODEC_ID_H263, kv::k3gpTagLists,
          kv::kTg2Class);
MOV_MUXER(kv_psp_muxer, "psp", "PSP MP4 format", nullptr, "mp4,psp", MX_CODEC_ID_AAC, MX_CODEC_ID_H264,
          kv::kMp4TagLists, kv::kPspClass);
MOV_MUXER(kv_ismv_muxer, "ismv", "ISMV/ISMA (Smooth Streaming) format", "application/mp4", "ismv,isma",
          MX_CODEC_ID_AAC, MX_CODEC_ID_H264, kv::kMp4TagLists, kv::kIsmvClass);
