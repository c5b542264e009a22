// SMPTE timecodes: set-up, drop-frame numbering and the text forms.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxutil/timecode.h"

namespace {

// Collects the messages logged during a test.
class TimecodeTest : public ::testing::Test {
protected:
    // The log callback is a static function and gets no pointer to the test object, so the
    // messages are kept in one list shared by all tests of the fixture.
    static std::vector<std::string> &messages()
    {
        static std::vector<std::string> m;
        return m;
    }
    static void capture(void *, int level, const char *fmt, va_list vl)
    {
        char line[256];
        std::vsnprintf(line, sizeof(line), fmt, vl);
        // The level goes in front of the text, so an expected message such as "16 Timecode..."
        // checks both at once.
        messages().push_back(std::to_string(level) + " " + line);
    }
    void SetUp() override
    {
        // The shared list outlives a test, so what an earlier one logged must be removed first.
        messages().clear();
        mx_log_set_callback(capture);
    }
    // Without this, later tests in the same program would go on logging into the list.
    void TearDown() override { mx_log_set_callback(mx_log_default_callback); }

    // The frame is counted from the start of the timecode. The text is copied into the returned
    // string before the local buffer goes away.
    std::string text(const MxTimecode &tc, int frame)
    {
        char buf[MX_TIMECODE_STR_SIZE];
        return mx_timecode_make_string(&tc, buf, frame);
    }
};

TEST_F(TimecodeTest, InitChecksTheRate)
{
    struct Case {
        MxRational rate;
        int flags;
        int want;
        const char *message;
    };
    // Drop frame needs exactly 30000/1001, so 25/1 is refused with that flag although it is valid
    // without it. For 25/0 the same drop-frame message is expected.
    const Case cases[] = {
        { { 25, 1 }, 0, 0, nullptr },
        { { 24000, 1001 }, 0, 0, nullptr },
        { { 30000, 1001 }, MX_TIMECODE_FLAG_DROPFRAME, 0, nullptr },
        { { 30, 1 }, 0, 0, nullptr },
        { { 50, 1 }, 0, MXERROR_PATCHWELCOME, "16 Timecode frame rate not supported\n" },
        { { 25, 1 }, MX_TIMECODE_FLAG_DROPFRAME, MXERROR(EINVAL), "16 Drop frame is only allowed with 30000/1001 FPS\n" },
        { { 1, 3 }, 0, MXERROR(EINVAL), "16 Timecode frame rate must be specified\n" },
        { { 0, 1 }, 0, MXERROR_PATCHWELCOME, "16 Timecode frame rate not supported\n" },
        { { 25, 0 }, MX_TIMECODE_FLAG_DROPFRAME, MXERROR(EINVAL), "16 Drop frame is only allowed with 30000/1001 FPS\n" },
        { { -30, 1 }, 0, MXERROR_PATCHWELCOME, "16 Timecode frame rate not supported\n" },
        { { INT_MAX, 2 }, 0, MXERROR_PATCHWELCOME, "16 Timecode frame rate not supported\n" },
    };
    for (const Case &c : cases) {
        messages().clear();
        MxTimecode tc;
        EXPECT_EQ(mx_timecode_init(&tc, c.rate, c.flags, 7, nullptr), c.want) << c.rate.num << "/" << c.rate.den;
        // The start, flags and rate are filled in even when the rate is refused.
        EXPECT_EQ(tc.start, 7);
        EXPECT_EQ(tc.flags, c.flags);
        EXPECT_EQ(tc.rate_num, c.rate.num);
        if (c.message) {
            // A refusal logs exactly one message and a success logs none.
            ASSERT_EQ(messages().size(), 1u);
            EXPECT_EQ(messages()[0], c.message);
        } else {
            EXPECT_TRUE(messages().empty());
        }
    }
}

TEST_F(TimecodeTest, FromString)
{
    MxTimecode tc;
    ASSERT_EQ(mx_timecode_init_from_string(&tc, mx_make_q(30000, 1001), "01:00:00;00", nullptr), 0);
    // One hour at 30 numbers a second is 108000. Two numbers are skipped in 54 of the 60 minutes,
    // so 108000 - 108 = 107892 real frames.
    EXPECT_EQ(tc.start, 107892);
    EXPECT_EQ(tc.flags, MX_TIMECODE_FLAG_DROPFRAME);
    // 30000/1001 is rounded to 30, the count used for numbering.
    EXPECT_EQ(tc.fps, 30);
    EXPECT_EQ(text(tc, 0), "01:00:00;00");

    ASSERT_EQ(mx_timecode_init_from_string(&tc, mx_make_q(25, 1), "10:20:30:12", nullptr), 0);
    EXPECT_EQ(tc.start, 25 * (10 * 3600 + 20 * 60 + 30) + 12);
    EXPECT_EQ(tc.flags, 0);
    EXPECT_EQ(text(tc, 0), "10:20:30:12");
    // Frame 12 plus 13 is 25, which carries into the next second at 25 frames a second.
    EXPECT_EQ(text(tc, 13), "10:20:31:00");

    // A period before the frames means drop frame just as a semicolon does. Nine of the ten
    // minutes skip two numbers, hence the 18 taken off below.
    ASSERT_EQ(mx_timecode_init_from_string(&tc, mx_make_q(30000, 1001), "00:10:00.00", nullptr), 0);
    EXPECT_EQ(tc.flags, MX_TIMECODE_FLAG_DROPFRAME);
    EXPECT_EQ(tc.start, 30 * 600 - 18);

    messages().clear();
    // The text is well formed here, so the error comes from the rate check and is passed on.
    EXPECT_EQ(mx_timecode_init_from_string(&tc, mx_make_q(50, 1), "00:00:00:00", nullptr), MXERROR_PATCHWELCOME);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(messages()[0], "16 Timecode frame rate not supported\n");
}

TEST_F(TimecodeTest, FromStringRefusesBadText)
{
    // The rows cover missing fields, wrong separators, letters and numbers too large for int. In
    // the last one each field fits in int, but the frame count computed from them does not.
    const char *bad[] = { "", "01:00", "01:00:00", "01:00:00;", "aa:bb:cc:dd", "1-2-3-4", "01:00:00;x",
                          "99999999999:00:00:00", "00:00:00:99999999999", "2147483647:59:59:29" };
    for (const char *s : bad) {
        messages().clear();
        MxTimecode tc;
        EXPECT_EQ(mx_timecode_init_from_string(&tc, mx_make_q(30, 1), s, nullptr), MXERROR_INVALIDDATA) << s;
        ASSERT_EQ(messages().size(), 1u) << s;
        EXPECT_EQ(messages()[0], "16 Unable to parse timecode, syntax: hh:mm:ss[:;.]ff\n");
    }
}

TEST_F(TimecodeTest, DropFrameSkipsTwoNumbersPerMinute)
{
    MxTimecode tc;
    ASSERT_EQ(mx_timecode_init(&tc, mx_make_q(30000, 1001), MX_TIMECODE_FLAG_DROPFRAME, 0, nullptr), 0);
    // Frame 1799 is the last of the first minute. The next one skips the numbers 00 and 01, so no
    // frame is lost, only its label moves.
    EXPECT_EQ(text(tc, 1799), "00:00:59;29");
    EXPECT_EQ(text(tc, 1800), "00:01:00;02");
    // Every tenth minute keeps its first two numbers.
    EXPECT_EQ(text(tc, 17982), "00:10:00;00");
    EXPECT_EQ(text(tc, 17981), "00:09:59;29");
    EXPECT_EQ(mx_timecode_adjust_ntsc_framenum(0), 0);
    // The adjustment adds the skipped numbers: 1800 + 2 = 1802, and after ten minutes 17982 + 18 =
    // 18000, which then divides evenly by 30 frames and 60 seconds.
    EXPECT_EQ(mx_timecode_adjust_ntsc_framenum(1800), 1802);
    EXPECT_EQ(mx_timecode_adjust_ntsc_framenum(17982), 18000);
}

TEST_F(TimecodeTest, NegativeAndWrappingHours)
{
    MxTimecode tc;
    ASSERT_EQ(mx_timecode_init(&tc, mx_make_q(25, 1), MX_TIMECODE_FLAG_ALLOWNEGATIVE, -26, nullptr), 0);
    // 26 frames before zero is one second and one frame at 25 frames a second. Without the flag
    // the same magnitude is printed with no sign, as the next case shows.
    EXPECT_EQ(text(tc, 0), "-00:00:01:01");
    ASSERT_EQ(mx_timecode_init(&tc, mx_make_q(25, 1), 0, -26, nullptr), 0);
    EXPECT_EQ(text(tc, 0), "00:00:01:01");
    // 25 hours wrap to 01 with this flag and are printed as 25 without it.
    ASSERT_EQ(mx_timecode_init(&tc, mx_make_q(25, 1), MX_TIMECODE_FLAG_24HOURSMAX, 25 * 3600 * 25, nullptr), 0);
    EXPECT_EQ(text(tc, 0), "01:00:00:00");
    ASSERT_EQ(mx_timecode_init(&tc, mx_make_q(25, 1), 0, 25 * 3600 * 25, nullptr), 0);
    EXPECT_EQ(text(tc, 0), "25:00:00:00");
    // Extreme frame numbers stay within the 16-byte buffer.
    ASSERT_EQ(mx_timecode_init(&tc, mx_make_q(24, 1), MX_TIMECODE_FLAG_ALLOWNEGATIVE, INT_MIN, nullptr), 0);
    // The start and the frame number add up to -2^32, which does not fit in 32 bits.
    EXPECT_LT(text(tc, INT_MIN).size(), size_t(MX_TIMECODE_STR_SIZE));
}

TEST_F(TimecodeTest, RefusedRecordPrintsNothing)
{
    MxTimecode tc;
    ASSERT_LT(mx_timecode_init(&tc, mx_make_q(1, 3), 0, 0, nullptr), 0);
    // A refused record must still be harmless to print: the text is empty and the binary form is
    // 0.
    EXPECT_EQ(text(tc, 10), "");
    EXPECT_EQ(mx_timecode_get_smpte_from_framenum(&tc, 10), 0u);
}

TEST_F(TimecodeTest, SmpteBinaryForm)
{
    MxTimecode tc;
    ASSERT_EQ(mx_timecode_init(&tc, mx_make_q(30000, 1001), MX_TIMECODE_FLAG_DROPFRAME, 0, nullptr), 0);
    // 12:34:56;07 -> frame tens 0, units 7, ...
    const uint32_t packed = mx_timecode_get_smpte_from_framenum(&tc, 0);
    // At frame 0 all digits are zero, so only the drop-frame flag in bit 30 remains.
    EXPECT_EQ(packed, 1u << 30);
    char buf[MX_TIMECODE_STR_SIZE];
    // Each byte holds two decimal digits, with frames in the top byte, then seconds, minutes and
    // hours. In 0x47 bit 30 is the drop flag and the rest is frame 07.
    EXPECT_STREQ(mx_timecode_make_smpte_tc_string(buf, 0x47563412u | 1u << 30, 0), "12:34:56;07");
    // The last argument makes the function ignore the drop flag, so a colon is printed.
    EXPECT_STREQ(mx_timecode_make_smpte_tc_string(buf, 0x07563412u | 1u << 30, 1), "12:34:56:07");
    // The hours byte 0x1A has a digit that is not decimal, and the field is printed as 00.
    EXPECT_STREQ(mx_timecode_make_smpte_tc_string(buf, 0x0756341Au, 0), "00:34:56:07");
    // The text of the binary form equals the direct text, frame by frame.
    ASSERT_EQ(mx_timecode_init(&tc, mx_make_q(30000, 1001), MX_TIMECODE_FLAG_DROPFRAME, 0, nullptr), 0);
    // The step of 997 shares no factor with 30 or 60, so the frame and second fields keep changing
    // instead of repeating.
    for (int frame = 0; frame < 30 * 3600 * 24; frame += 997) {
        char direct[MX_TIMECODE_STR_SIZE], smpte[MX_TIMECODE_STR_SIZE];
        mx_timecode_make_string(&tc, direct, frame);
        mx_timecode_make_smpte_tc_string(smpte, mx_timecode_get_smpte_from_framenum(&tc, frame), 0);
        ASSERT_STREQ(smpte, direct) << frame;
    }
}

TEST_F(TimecodeTest, MpegGroupOfPicturesForm)
{
    char buf[MX_TIMECODE_STR_SIZE];
    // Frames take bits 0 to 5, seconds start at bit 6, minutes at 13 and hours at 19. Bit 24,
    // added below, selects the semicolon.
    const uint32_t tc = 13u << 19 | 45u << 13 | 1u << 12 /* marker */ | 59u << 6 | 24u;
    EXPECT_STREQ(mx_timecode_make_mpeg_tc_string(buf, tc), "13:45:59:24");
    EXPECT_STREQ(mx_timecode_make_mpeg_tc_string(buf, tc | 1u << 24), "13:45:59;24");
    // With all bits set each field shows its largest value, 31 for five bits and 63 for six;
    // nothing is limited to real clock times.
    EXPECT_STREQ(mx_timecode_make_mpeg_tc_string(buf, 0xFFFFFFFFu), "31:63:63;63");
}

} // namespace
