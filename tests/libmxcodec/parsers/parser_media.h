// Streams for the parser and bitstream filter tests, made by the codec
// libraries or by hand, and a driver that feeds a parser.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libmxcodec/parser.h"
#include "tests/tool_support.h"

namespace kvtest {

using Bytes = std::vector<uint8_t>;

// One H.264 picture as x264 handed it out.
struct EncodedFrame {
    Bytes data;
    bool key = false;
};

struct H264Stream {
    std::vector<EncodedFrame> frames;
    Bytes sps, pps; // without start codes or length prefixes
};

// Encodes frame_count synthetic 64x48 pictures with B-frames and an IDR every
// keyint pictures. annexb: start codes and headers before every key frame;
// otherwise 4-byte length prefixes and the parameter sets apart.
H264Stream encode_h264(int frame_count, int keyint, bool annexb, bool aud);

// AAC-LC from vo-aacenc: ADTS frames when adts, else raw frames.
std::vector<Bytes> encode_aac(int sample_rate, int channels, int frame_count, bool adts);

// Vorbis from libvorbis (vorbis_media.cpp): the three headers Xiph-laced as extradata, and
// the audio packets with their granule positions.
struct VorbisStream {
    Bytes extradata;
    std::vector<Bytes> packets;
    std::vector<int64_t> granules;
};
VorbisStream encode_vorbis(int sample_rate, int channels, int samples);

// An MP3 file made by the lame command from a generated tone; empty when
// lame cannot be run.
Bytes lame_mp3(int sample_rate, int bit_rate_kbps, double seconds, const std::string &extra_args = {});

Bytes concat(const std::vector<Bytes> &parts);

// A directory of this process under the build tree (created; the caller removes it).
std::string work_dir(const std::string &name);

struct ParsedFrame {
    Bytes data;
    int64_t pts;
    int duration;
    int key_frame;
    int pict_type;
};

// Feeds data to a new parser for codec_id in chunks of chunk bytes, each
// chunk in an exact-size heap block; pts_of gives the pts of the chunk at a
// byte offset (MX_NOPTS_VALUE when null). Ends with flushes until no frame.
struct FeedResult {
    std::vector<ParsedFrame> frames;
    int error = 0; // first negative parse result
};
FeedResult feed_parser(int codec_id, const Bytes &data, size_t chunk, const std::function<int64_t(size_t)> &pts_of = {},
                       MxCodecContext *avctx = nullptr, int flags = 0);

// Checks (with gtest) that a feed gave exactly these frames and, when
// pict_types is not empty, these picture types, the I frames being the key
// frames; what names the feed in the messages.
void expect_frames(const FeedResult &r, const std::vector<Bytes> &frames, const std::vector<int> &pict_types,
                   const std::string &what);

} // namespace kvtest
