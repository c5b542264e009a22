// Decodes an H.264 Annex B elementary stream with libopenh264 (a decoder
// independent of x264) and writes the pictures as raw 4:2:0 planes.
//
//     h264_yuv IN.h264 OUT.yuv
//
// Prints "pictures N failures F WxH" on standard output; status 2 when the
// decoder cannot be created or the files cannot be used.
#include <cstdio>
#include <vector>

#include "tests/libmxcodec/wrappers/openh264_reference.h"

namespace {

// Offsets of the NAL units (just past their start codes) and their ends.
struct Unit {
    size_t start, end, payload;
};

std::vector<Unit> split_units(const std::vector<uint8_t> &s)
{
    std::vector<Unit> units;
    size_t i = 0;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
            if (!units.empty())
                units.back().end = start;
            units.push_back({start, s.size(), i + 3});
            i += 3;
        } else {
            i++;
        }
    }
    return units;
}

// Whether the unit opens a new access unit (ITU-T H.264 7.4.1.2.3): an
// access unit delimiter, parameter sets or SEI after a picture's slices,
// or a slice whose first_mb_in_slice is 0 (ue(v) of 0 is a single 1 bit).
bool opens_access_unit(const std::vector<uint8_t> &s, const Unit &u, bool in_picture)
{
    if (u.payload >= u.end)
        return false;
    const int type = s[u.payload] & 0x1f;
    if (type == 9 || ((type == 6 || type == 7 || type == 8) && in_picture))
        return true;
    if ((type == 1 || type == 5) && u.payload + 1 < u.end)
        return (s[u.payload + 1] & 0x80) != 0 && in_picture;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: h264_yuv IN.h264 OUT.yuv\n");
        return 2;
    }
    FILE *in = std::fopen(argv[1], "rb");
    if (!in) {
        std::perror(argv[1]);
        return 2;
    }
    std::vector<uint8_t> stream;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0)
        stream.insert(stream.end(), buf, buf + n);
    std::fclose(in);

    kvtest::OpenH264Decoder decoder;
    if (!decoder.error().empty()) {
        std::fprintf(stderr, "%s\n", decoder.error().c_str());
        return 2;
    }
    const std::vector<Unit> units = split_units(stream);
    size_t au_start = units.empty() ? 0 : units[0].start;
    bool in_picture = false;
    uint64_t index = 0;
    for (const Unit &u : units) {
        if (opens_access_unit(stream, u, in_picture)) {
            decoder.decode({stream.data() + au_start, u.start - au_start}, index++);
            au_start = u.start;
            in_picture = false;
        }
        const int type = u.payload < u.end ? stream[u.payload] & 0x1f : 0;
        if (type == 1 || type == 5)
            in_picture = true;
    }
    if (!units.empty() && au_start < stream.size())
        decoder.decode({stream.data() + au_start, stream.size() - au_start}, index++);
    decoder.flush();

    FILE *out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 2;
    }
    int width = 0, height = 0;
    for (const kvtest::DecodedPicture &pic : decoder.pictures()) {
        width = pic.width;
        height = pic.height;
        for (const auto &plane : pic.planes)
            std::fwrite(plane.data(), 1, plane.size(), out);
    }
    std::fclose(out);
    std::printf("pictures %zu failures %d %dx%d\n", decoder.pictures().size(), decoder.failures(), width, height);
    return 0;
}
