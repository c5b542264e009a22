// Fuzz entry point of the image sequence helpers: the input is a frame
// number (4 bytes), a buffer size (2 bytes) and a file-name pattern; the
// pattern is expanded, tested and looked up, and the same bytes are read as
// the header of every picture kind whose size the reader knows.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libmxformat/format.h"
#include "libmxformat/image2/img2_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 6)
        return 0;
    int number;
    std::memcpy(&number, data, 4);
    const int buf_size = 1 + (data[4] | data[5] << 8) % 2048;
    const std::string pattern(reinterpret_cast<const char *>(data + 6), size - 6);

    std::vector<char> buf(static_cast<size_t>(buf_size));
    if (mx_get_frame_filename(buf.data(), buf_size, pattern.c_str(), number) == 0 &&
        std::strlen(buf.data()) >= static_cast<size_t>(buf_size))
        __builtin_trap(); // a result longer than its buffer
    if (std::strlen(buf.data()) >= static_cast<size_t>(buf_size))
        __builtin_trap();
    mx_filename_number_test(pattern.c_str());
    kv_guess_image2_codec(pattern.c_str());

    for (MxCodecID id : {MX_CODEC_ID_PNG, MX_CODEC_ID_PPM, MX_CODEC_ID_PGMYUV, MX_CODEC_ID_PAM, MX_CODEC_ID_BMP,
                         MX_CODEC_ID_MJPEG, MX_CODEC_ID_J2K}) {
        int w = 0, h = 0;
        if (kv::img2::read_picture_size(data + 6, static_cast<int>(size - 6), id, &w, &h) && (w <= 0 || h <= 0))
            __builtin_trap();
    }
    return 0;
}
