// The error table: values built from tags, messages and unknown codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "libmxutil/error.h"

namespace {

// One row of the table: code comes from the header's macro, while tag and value spell the same
// number in two independent ways, so a changed macro cannot go unnoticed.
struct ErrorCase {
    int code;
    unsigned char tag[4];
    int value;
    const char *message;
};

// Values and messages as published; the tag bytes are checked separately
// against an independent little-endian packing.
const ErrorCase error_cases[] = {
    {MXERROR_BSF_NOT_FOUND, {0xF8, 'B', 'S', 'F'}, -1179861752, "Bitstream filter not found"},
    {MXERROR_BUG, {'B', 'U', 'G', '!'}, -558323010, "Internal bug, should not have happened"},
    {MXERROR_BUG2, {'B', 'U', 'G', ' '}, -541545794, "Internal bug, should not have happened"},
    {MXERROR_DECODER_NOT_FOUND, {0xF8, 'D', 'E', 'C'}, -1128613112, "Decoder not found"},
    {MXERROR_DEMUXER_NOT_FOUND, {0xF8, 'D', 'E', 'M'}, -1296385272, "Demuxer not found"},
    {MXERROR_ENCODER_NOT_FOUND, {0xF8, 'E', 'N', 'C'}, -1129203192, "Encoder not found"},
    {MXERROR_EOF, {'E', 'O', 'F', ' '}, -541478725, "End of file"},
    {MXERROR_EXIT, {'E', 'X', 'I', 'T'}, -1414092869, "Immediate exit requested"},
    {MXERROR_FILTER_NOT_FOUND, {0xF8, 'F', 'I', 'L'}, -1279870712, "Filter not found"},
    {MXERROR_INVALIDDATA, {'I', 'N', 'D', 'A'}, -1094995529, "Invalid data found when processing input"},
    {MXERROR_MUXER_NOT_FOUND, {0xF8, 'M', 'U', 'X'}, -1481985528, "Muxer not found"},
    {MXERROR_OPTION_NOT_FOUND, {0xF8, 'O', 'P', 'T'}, -1414549496, "Option not found"},
    {MXERROR_PATCHWELCOME, {'P', 'A', 'W', 'E'}, -1163346256, "Not yet implemented in Korvid, patches welcome"},
    {MXERROR_PROTOCOL_NOT_FOUND, {0xF8, 'P', 'R', 'O'}, -1330794744, "Protocol not found"},
    {MXERROR_STREAM_NOT_FOUND, {0xF8, 'S', 'T', 'R'}, -1381258232, "Stream not found"},
    {MXERROR_UNKNOWN, {'U', 'N', 'K', 'N'}, -1313558101, "Unknown error occurred"},
};

TEST(ErrorTable, EveryCodeHasItsValueAndMessage)
{
    for (const auto &c : error_cases) {
        // Adds the message to any failure in this pass, since the checks below do not name the
        // entry.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.code, c.value);
        int32_t tag;
        std::memcpy(&tag, c.tag, 4); // x86-64 is little endian: byte 0 lowest
        // For the end-of-file code the bytes 45 4F 46 20 read as 0x20464F45, which is 541478725,
        // and the code is its negative. The fourth byte is below 0x80 in each row, so the tag is
        // positive and the code negative.
        EXPECT_EQ(c.code, -tag);
        char buf[MX_ERROR_MAX_STRING_SIZE];
        EXPECT_EQ(mx_strerror(c.code, buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, c.message);
    }
}

TEST(ErrorTable, SystemErrorsUseTheirErrnoValue)
{
    // System errors are the negated errno number, here with Linux values; MXUNERROR turns the sign
    // back.
    EXPECT_EQ(MXERROR(EINVAL), -22);
    EXPECT_EQ(MXERROR(ENOMEM), -12);
    EXPECT_EQ(MXERROR(EAGAIN), -11);
    EXPECT_EQ(MXUNERROR(MXERROR(EPIPE)), EPIPE);
}

TEST(ErrorTable, CodesOutsideTheTableAreReportedByNumber)
{
    // A code without a table entry still fills the buffer, and only the return value -1 tells the
    // difference. System errors belong here too: mx_strerror gives their number, not the system's
    // text.
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {MXERROR(EINVAL), "Error number -22 occurred"},
        {0, "Error number 0 occurred"},
        {-1, "Error number -1 occurred"},
        {MXERRTAG('N', 'O', 'P', 'E'), "Error number -1162891086 occurred"},
    };
    for (const auto &c : cases) {
        char buf[64];
        EXPECT_EQ(mx_strerror(c.code, buf, sizeof(buf)), -1);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(ErrorTable, MessagesAreTruncatedAndTerminated)
{
    char buf[8];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(mx_strerror(MXERROR_EOF, buf, 4), 0);
    EXPECT_STREQ(buf, "End");
    // Size 4 leaves room for three characters and the terminator in buf[0] to buf[3]; the byte
    // behind them has to keep its fill value.
    EXPECT_EQ(buf[4], 'x');

    // Truncation does not alter the result: an unknown code returns -1 whether or not its text
    // fits.
    EXPECT_EQ(mx_strerror(MXERROR(ENOENT), buf, 6), -1);
    EXPECT_STREQ(buf, "Error");

    // With size 0 nothing may be written, not even a terminator, and the buffer may be null. The
    // return value still tells known codes from unknown ones.
    buf[0] = 'x';
    EXPECT_EQ(mx_strerror(MXERROR_EOF, buf, 0), 0);
    EXPECT_EQ(mx_strerror(MXERROR(EIO), nullptr, 0), -1);
    EXPECT_EQ(buf[0], 'x');
}

} // namespace
