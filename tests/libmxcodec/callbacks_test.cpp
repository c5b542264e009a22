// The default context callbacks and the messages for unsupported input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libmxcodec/codec.h"
#include "libmxutil/pixfmt.h"
#include "test_support.h"

namespace {

// Each list ends with -1. The callback returns the first entry that is not a hardware format, so
// NV12 is chosen although VAAPI stands before it. With nothing usable before the end mark the
// result is -1, the same value as the mark.
TEST(DefaultCallbacks, GetFormatSkipsHardwareFormats)
{
    MxCodecContext ctx{};
    const int software[] = {MX_PIX_FMT_YUV420P, MX_PIX_FMT_RGB24, -1};
    EXPECT_EQ(mxcodec_default_get_format(&ctx, software), MX_PIX_FMT_YUV420P);
    const int hardware_first[] = {MX_PIX_FMT_VAAPI_VLD, MX_PIX_FMT_NV12, -1};
    EXPECT_EQ(mxcodec_default_get_format(&ctx, hardware_first), MX_PIX_FMT_NV12);
    const int hardware_only[] = {MX_PIX_FMT_VAAPI_VLD, -1};
    EXPECT_EQ(mxcodec_default_get_format(&ctx, hardware_only), -1);
    const int empty[] = {-1};
    EXPECT_EQ(mxcodec_default_get_format(&ctx, empty), -1);
}

TEST(DefaultCallbacks, ExecuteRunsEveryJobInOrder)
{
    MxCodecContext ctx{};
    // The padding makes an item larger than its int, so stepping by anything but the size passed
    // to the call would give a job the wrong value.
    struct Item {
        int value;
        int pad[3];
    } items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    int results[4] = {};
    auto job = [](MxCodecContext *, void *arg) { return static_cast<Item *>(arg)->value * 10; };
    EXPECT_EQ(mxcodec_default_execute(&ctx, job, items, results, 4, sizeof(Item)), 0);
    EXPECT_EQ(results[0], 10);
    EXPECT_EQ(results[3], 40);
    // The result array is optional; the jobs still run without it.
    EXPECT_EQ(mxcodec_default_execute(&ctx, job, items, nullptr, 4, sizeof(Item)), 0);

    std::vector<int> seen;
    auto job2 = [](MxCodecContext *, void *arg, int jobnr, int threadnr) {
        // Folds both numbers into one value: job 2 on thread 0 records 200. The expected list
        // therefore pins the order of the jobs and a thread number of 0.
        static_cast<std::vector<int> *>(arg)->push_back(jobnr * 100 + threadnr);
        return jobnr;
    };
    int results2[3] = {-1, -1, -1};
    EXPECT_EQ(mxcodec_default_execute2(&ctx, job2, &seen, results2, 3), 0);
    EXPECT_EQ(seen, (std::vector<int>{0, 100, 200}));
    EXPECT_EQ(results2[2], 2);
}

TEST(MissingFeature, MessagesAreWarnings)
{
    kvtest::LogCapture log;
    mx_log_missing_feature(nullptr, "Interlaced slices", 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, MX_LOG_WARNING);
    // A match at position 0 ties the text to the start of the line and leaves its end open.
    EXPECT_EQ(log.lines()[0].text.rfind("Interlaced slices not implemented. Update your Korvid version", 0), 0u);

    mx_log_missing_feature(nullptr, "Palette", 1);
    ASSERT_EQ(log.lines().size(), 3u) << "the request for a sample follows";
    mx_log_ask_for_sample(nullptr, "odd block %d\n", 7);
    // A request for a sample logs the caller's message and then a second line, so the count goes
    // from 3 to 5 and the message sits at index 3.
    ASSERT_EQ(log.lines().size(), 5u);
    EXPECT_EQ(log.lines()[3].text, "odd block 7\n");
    EXPECT_EQ(log.lines()[4].level, MX_LOG_WARNING);
}

} // namespace
