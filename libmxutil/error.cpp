// Messages of the framework error codes.
#include "libmxutil/error.h"

#include <cstdio>

#include "libmxutil/mxstring.h"

namespace kv {
namespace {

// Maps framework error codes to fixed English messages through a constant table that mx_strerror
// scans from the top. A code found there yields its text and 0; any other value, negated errno
// values included, yields a generic numbered message and -1.
struct ErrorEntry {
    int num;
    const char *tag;
    const char *str;
};

// Searched in this order; the first match wins.
constexpr ErrorEntry error_entries[] = {
    {MXERROR_BSF_NOT_FOUND, "BSF_NOT_FOUND", "Bitstream filter not found"},
    {MXERROR_BUG, "BUG", "Internal bug, should not have happened"},
    {MXERROR_BUG2, "BUG2", "Internal bug, should not have happened"},
    {MXERROR_DECODER_NOT_FOUND, "DECODER_NOT_FOUND", "Decoder not found"},
    {MXERROR_DEMUXER_NOT_FOUND, "DEMUXER_NOT_FOUND", "Demuxer not found"},
    {MXERROR_ENCODER_NOT_FOUND, "ENCODER_NOT_FOUND", "Encoder not found"},
    {MXERROR_EOF, "EOF", "End of file"},
    {MXERROR_EXIT, "EXIT", "Immediate exit requested"},
    {MXERROR_FILTER_NOT_FOUND, "FILTER_NOT_FOUND", "Filter not found"},
    {MXERROR_INVALIDDATA, "INVALIDDATA", "Invalid data found when processing input"},
    {MXERROR_MUXER_NOT_FOUND, "MUXER_NOT_FOUND", "Muxer not found"},
    {MXERROR_OPTION_NOT_FOUND, "OPTION_NOT_FOUND", "Option not found"},
    {MXERROR_PATCHWELCOME, "PATCHWELCOME", "Not yet implemented in Korvid, patches welcome"},
    {MXERROR_PROTOCOL_NOT_FOUND, "PROTOCOL_NOT_FOUND", "Protocol not found"},
    {MXERROR_STREAM_NOT_FOUND, "STREAM_NOT_FOUND", "Stream not found"},
    {MXERROR_UNKNOWN, "UNKNOWN", "Unknown error occurred"},
};

// The tag 0xF8, 'B', 'S', 'F' packs to 0x465342F8, or 1179861752, before negation; a change of
// byte order in MKTAG would alter the public codes and stops the build here.
static_assert(MXERROR_BSF_NOT_FOUND == -1179861752 && MXERROR_UNKNOWN == -1313558101,
              "error tags are built with the first byte lowest");

} // namespace
} // namespace kv

extern "C" int mx_strerror(int errnum, char *buf, size_t size)
{
    for (const auto &e : kv::error_entries) {
        if (e.num == errnum) {
            mx_strlcpy(buf, e.str, size);
            return 0;
        }
    }
    // With size 0, buf may be null, so nothing is written; the result is -1 all the same.
    if (size)
        std::snprintf(buf, size, "Error number %d occurred", errnum);
    return -1;
}
