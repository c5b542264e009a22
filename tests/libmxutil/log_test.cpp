// Logging: prefixes, level offsets, repeat suppression, control bytes and
// colour, observed on the real standard error (a file or a terminal).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libmxutil/log.h"
#include "libmxutil/log_internal.h"

namespace {

// Sends descriptor 2 to a temporary file, or to the slave side of a
// pseudo-terminal, and collects what was written.
class StderrCapture {
public:
    // Keeps a duplicate of the real standard error in m_saved, then puts the file or terminal in
    // its place. The flush comes first so that text buffered earlier does not end up in the
    // capture.
    explicit StderrCapture(bool terminal)
    {
        std::fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        if (terminal) {
            int slave;
            if (openpty(&m_master, &slave, nullptr, nullptr, nullptr) == 0) {
                termios t;
                tcgetattr(slave, &t);
                cfmakeraw(&t); // no "\n" -> "\r\n" translation
                tcsetattr(slave, TCSANOW, &t);
                // Lets the read loop in finish() stop once the terminal is drained; a blocking
                // read could wait forever.
                fcntl(m_master, F_SETFL, O_NONBLOCK);
                dup2(slave, STDERR_FILENO);
                close(slave);
            }
        } else {
            m_file = std::tmpfile();
            dup2(fileno(m_file), STDERR_FILENO);
        }
    }

    // Also covers a capture that was never finished: standard error is put back before the file or
    // terminal is closed.
    ~StderrCapture()
    {
        restore();
        if (m_file)
            std::fclose(m_file);
        if (m_master >= 0)
            close(m_master);
    }

    bool ok() const { return m_file || m_master >= 0; }

    // Puts standard error back first, since the flush in restore() pushes the last buffered text
    // into the capture. Nothing reads the terminal before this point, so the text of one capture
    // has to fit in its buffer.
    std::string finish()
    {
        restore();
        std::string out;
        char buf[4096];
        if (m_file) {
            // The duplicated descriptor shares its file position with m_file, so the writes have
            // left it at the end.
            std::rewind(m_file);
            size_t n;
            while ((n = std::fread(buf, 1, sizeof(buf), m_file)) > 0)
                out.append(buf, n);
        } else {
            ssize_t n;
            while ((n = read(m_master, buf, sizeof(buf))) > 0)
                out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    // Flushes while descriptor 2 still points at the capture, then swaps it back. Setting m_saved
    // to -1 makes a second call, from the destructor after finish(), do nothing.
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
            m_saved = -1;
        }
    }

    int m_saved = -1;
    int m_master = -1;
    FILE *m_file = nullptr;
};

// Sets or removes an environment variable for the life of the object.
class EnvSetting {
public:
    // A null value removes the variable. The old value is copied because setenv may invalidate the
    // string that getenv returned. The name is kept as a bare pointer and has to outlive the
    // object; the tests pass literals.
    EnvSetting(const char *name, const char *value) : m_name(name)
    {
        if (const char *old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // A variable that was not set before is removed again, as opposed to being left empty.
    ~EnvSetting()
    {
        if (m_old)
            setenv(m_name, m_old->c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char *m_name;
    std::optional<std::string> m_old;
};

// A minimal object that can log. The class pointer has to be the first member, because the logger
// gets the object as a void pointer and reads the class from its start. The other two members are
// found through the offsets in child_class.
struct Context {
    const MxClass *cls;
    int level_offset;
    void *parent;
};

// Overrides the static category of parent_class: the colour test expects encoder colours although
// the class itself says filter.
MxClassCategory encoder_category(void *)
{
    return MX_CLASS_CATEGORY_ENCODER;
}

// Returns a value outside the known categories, for which the colour test expects plain grey.
MxClassCategory bogus_category(void *)
{
    return static_cast<MxClassCategory>(200);
}

// The one class here that names both fields, so its objects can shift their message levels and
// show a parent in the prefix.
const MxClass child_class = {
    .class_name = "Child",
    .item_name = mx_default_item_name,
    .version = MX_CLASS_VERSION,
    .log_level_offset_field = offsetof(Context, level_offset),
    .parent_context_field = offsetof(Context, parent),
    .category = MX_CLASS_CATEGORY_DECODER,
};

// Leaves both field offsets at zero, which means that the object has no level offset and no
// parent.
const MxClass parent_class = {
    .class_name = "Parent",
    .item_name = mx_default_item_name,
    .version = MX_CLASS_VERSION,
    .category = MX_CLASS_CATEGORY_FILTER,
    .get_category = encoder_category,
};

const MxClass bogus_class = {
    .class_name = "Bogus",
    .item_name = mx_default_item_name,
    .version = MX_CLASS_VERSION,
    .category = MX_CLASS_CATEGORY_DEMUXER,
    .get_category = bogus_category,
};

// Builds the expected prefix with the same %p conversion, so the address text matches on the
// platform that runs the test.
std::string prefix(const char *name, const void *obj)
{
    char buf[128];
    std::snprintf(buf, sizeof(buf), "[%s @ %p] ", name, obj);
    return buf;
}

// Some sandboxes have no pseudo-terminals; the terminal cases skip there.
bool have_pty()
{
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return false;
    close(master);
    close(slave);
    return true;
}

// The tests change the level, flags, callback and colour decision, which are global to the
// process. Resetting on both sides keeps a test independent of what ran before it and leaves
// nothing behind.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { kv::log_reset_state(); }
    void TearDown() override { kv::log_reset_state(); }
};

// Runs fn with standard error captured and returns what it printed.
template <typename Fn>
std::string printed(Fn fn, bool terminal = false)
{
    StderrCapture cap(terminal);
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(cap.ok());
    fn();
    return cap.finish();
}

TEST_F(LogTest, PrefixesNameTheContextAndItsParent)
{
    Context parent{&parent_class, 0, nullptr};
    Context child{&child_class, 0, &parent};
    Context orphan{&child_class, 0, nullptr};
    // One call for each case: a parent named ahead of the child, an object whose parent pointer is
    // null, and no context, which prints no prefix.
    std::string out = printed([&] {
        mx_log(&child, MX_LOG_INFO, "opened %d streams\n", 2);
        mx_log(&orphan, MX_LOG_ERROR, "alone\n");
        mx_log(nullptr, MX_LOG_WARNING, "no context\n");
    });
    EXPECT_EQ(out, prefix("Parent", &parent) + prefix("Child", &child) + "opened 2 streams\n" +
                       prefix("Child", &orphan) + "alone\nno context\n");
}

// The initial level lets info through and drops verbose, and the quiet level drops even a panic
// message.
TEST_F(LogTest, MessagesAboveTheLevelAreDropped)
{
    std::string out = printed([] {
        mx_log(nullptr, MX_LOG_VERBOSE, "verbose\n");
        mx_log(nullptr, MX_LOG_INFO, "info\n");
        mx_log_set_level(MX_LOG_ERROR);
        mx_log(nullptr, MX_LOG_WARNING, "warning\n");
        mx_log(nullptr, MX_LOG_ERROR, "error\n");
        mx_log_set_level(MX_LOG_QUIET);
        mx_log(nullptr, MX_LOG_PANIC, "panic\n");
    });
    EXPECT_EQ(out, "info\nerror\n");
}

// The prefix appears only at the start of a line, so "second" follows "first " directly, while
// "third" comes after a line feed and gets a new prefix.
TEST_F(LogTest, TextWithoutFinalNewlineContinuesTheLine)
{
    Context ctx{&child_class, 0, nullptr};
    std::string out = printed([&] {
        mx_log(&ctx, MX_LOG_INFO, "first ");
        mx_log(&ctx, MX_LOG_INFO, "second\n");
        mx_log(&ctx, MX_LOG_INFO, "third\n");
    });
    EXPECT_EQ(out, prefix("Child", &ctx) + "first second\n" + prefix("Child", &ctx) + "third\n");
}

TEST_F(LogTest, ControlBytesAreShownAsQuestionMarks)
{
    std::string out = printed([] {
        // The two bytes passed through %s are replaced as well, so the replacement works on the
        // formatted text and not just on the format string. Tab, carriage return, 0x7F and the
        // UTF-8 bytes stay as they are.
        mx_log(nullptr, MX_LOG_INFO, "esc\x1b[31m bell\a tab\t cr\r del\x7f utf8 \xc3\xa9 %s\n", "\x01\x1f");
    });
    EXPECT_EQ(out, "esc?[31m bell? tab\t cr\r del\x7f utf8 \xc3\xa9 ??\n");
}

struct Seen {
    int level;
    std::string text;
};
std::vector<Seen> seen;

// Formats at once, because the argument list is valid only during the call. The results go to a
// global vector, as the first parameter is the logging object and not user data.
void record(void *, int level, const char *fmt, va_list vl)
{
    char buf[256];
    std::vsnprintf(buf, sizeof(buf), fmt, vl);
    seen.push_back({level, buf});
}

TEST_F(LogTest, LevelOffsetShiftsAllButPanicMessages)
{
    MxClass old_class = child_class;
    // The logger goes by the version of the class: with this one the offset of 8 is expected to be
    // ignored.
    old_class.version = 0x320F01;
    MxClass no_field = child_class;
    // A field offset of zero stands for "no such field", so the 8 stored in the object is not
    // applied.
    no_field.log_level_offset_field = 0;
    Context ctx{&child_class, 8, nullptr};
    Context old_ctx{&old_class, 8, nullptr};
    Context plain_ctx{&no_field, 8, nullptr};
    // With an offset of 8 a warning becomes info and a fatal message an error, while panic and
    // level 7 pass unchanged.
    const struct {
        void *ctx;
        int level;
        int expect;
    } cases[] = {
        {&ctx, MX_LOG_WARNING, MX_LOG_INFO},
        {&ctx, MX_LOG_FATAL, MX_LOG_ERROR},
        {&ctx, MX_LOG_PANIC, MX_LOG_PANIC},
        {&ctx, 7, 7},
        {&old_ctx, MX_LOG_WARNING, MX_LOG_WARNING},
        {&plain_ctx, MX_LOG_WARNING, MX_LOG_WARNING},
        {nullptr, MX_LOG_WARNING, MX_LOG_WARNING},
    };
    mx_log_set_callback(record);
    for (const auto &c : cases) {
        seen.clear();
        mx_log(c.ctx, c.level, "x %d", 1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].level, c.expect) << "level " << c.level;
        EXPECT_EQ(seen[0].text, "x 1");
    }

    // mx_vlog passes the level through untouched.
    seen.clear();
    // mx_vlog takes a va_list, which only a variadic function can provide, hence the lambda that
    // is called on the spot.
    [&](int level, ...) {
        va_list vl;
        va_start(vl, level);
        mx_vlog(&ctx, level, "y", vl);
        va_end(vl);
    }(MX_LOG_WARNING);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, MX_LOG_WARNING);

    // An offset that would overflow the level saturates.
    Context huge{&child_class, 0x7FFFFFFF, nullptr};
    seen.clear();
    mx_log(&huge, MX_LOG_DEBUG, "z");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, 0x7FFFFFFF);

    // A null callback silences everything.
    mx_log_set_callback(nullptr);
    seen.clear();
    mx_log(nullptr, MX_LOG_PANIC, "gone");
    EXPECT_TRUE(seen.empty());
}

TEST_F(LogTest, OffsetMessagesAreFilteredAtTheirShiftedLevel)
{
    // An offset of 8 turns a warning into info, so 16 pushes it past the initial level, and it is
    // dropped. The fatal message still lands within the limit.
    Context quiet{&child_class, 16, nullptr};
    std::string out = printed([&] {
        mx_log(&quiet, MX_LOG_WARNING, "hidden\n");
        mx_log(&quiet, MX_LOG_FATAL, "shown\n");
    });
    EXPECT_EQ(out, prefix("Child", &quiet) + "shown\n");
}

TEST_F(LogTest, RepeatedLinesOnAFileGetOneSummary)
{
    std::string out = printed([] {
        mx_log_set_flags(MX_LOG_SKIP_REPEATED);
        // The first "same" is printed and the next two are only counted. The summary comes out
        // when a different line arrives, which is why the test ends with "last": it releases the
        // count for "other".
        for (int i = 0; i < 3; i++)
            mx_log(nullptr, MX_LOG_INFO, "same\n");
        mx_log(nullptr, MX_LOG_INFO, "other\n");
        mx_log(nullptr, MX_LOG_INFO, "other\n");
        mx_log(nullptr, MX_LOG_INFO, "last\n");
    });
    EXPECT_EQ(out, "same\n    Last message repeated 2 times\nother\n"
                   "    Last message repeated 1 times\nlast\n");
}

TEST_F(LogTest, RepeatedLinesOnATerminalShowARunningCount)
{
    if (!have_pty())
        GTEST_SKIP() << "no pseudo-terminal";
    // Keeps colour sequences, which a terminal would otherwise get, out of the expected text.
    EnvSetting no_colour("NO_COLOR", "1");
    std::string out = printed(
        [] {
            mx_log_set_flags(MX_LOG_SKIP_REPEATED);
            // On a terminal each repeat rewrites the count in place, ending in a carriage return.
            // The next different line prints the final count once more with a line feed, so the 2
            // appears twice.
            for (int i = 0; i < 3; i++)
                mx_log(nullptr, MX_LOG_INFO, "same\n");
            mx_log(nullptr, MX_LOG_INFO, "next\n");
        },
        true);
    EXPECT_EQ(out, "same\n    Last message repeated 1 times\r    Last message repeated 2 times\r"
                   "    Last message repeated 2 times\nnext\n");
}

TEST_F(LogTest, RepeatsAreKeptWithoutTheFlag)
{
    std::string out = printed([] {
        mx_log(nullptr, MX_LOG_INFO, "same\n");
        mx_log(nullptr, MX_LOG_INFO, "same\n");
    });
    EXPECT_EQ(out, "same\nsame\n");
}

// In the console attributes 8 means bright, and the low bits are blue 1, green 2 and red 4,
// whereas ANSI numbers red 1, green 2 and blue 4. So 11 = 8 + 2 + 1 becomes "1;36" and 12 = 8 + 4
// becomes "1;31".
TEST_F(LogTest, ColourFollowsTheEnvironmentAndTheTerminal)
{
    Context parent{&parent_class, 0, nullptr};
    Context child{&child_class, 0, &parent};
    Context bogus{&bogus_class, 0, nullptr};
    auto emit = [&] {
        mx_log(&child, MX_LOG_ERROR, "bad\n");
        mx_log(nullptr, MX_LOG_WARNING, "careful\n");
        mx_log(&bogus, MX_LOG_INFO, "odd\n");
    };
    // Console attributes: parent encoder 11 (bright cyan), child decoder 3
    // (cyan), error 12 (bright red), warning 14 (bright yellow), the unknown
    // category and info 7 (grey).
    std::string coloured = "\033[1;36m" + prefix("Parent", &parent) + "\033[0m" + "\033[0;36m" +
                           prefix("Child", &child) + "\033[0m" + "\033[1;31mbad\n\033[0m" +
                           "\033[1;33mcareful\n\033[0m" + "\033[0;37m" + prefix("Bogus", &bogus) + "\033[0m" +
                           "\033[0;37modd\n\033[0m";
    std::string plain = prefix("Parent", &parent) + prefix("Child", &child) + "bad\ncareful\n" +
                        prefix("Bogus", &bogus) + "odd\n";

    // Colour is on for a terminal and off for a file. MX_LOG_FORCE_COLOR turns it on for a file,
    // but either of the two variables against colour wins over it.
    const struct {
        const char *no_color;
        const char *force_nocolor;
        const char *force_color;
        bool terminal;
        bool expect_colour;
    } cases[] = {
        {nullptr, nullptr, nullptr, false, false},
        {nullptr, nullptr, "1", false, true},
        {nullptr, nullptr, nullptr, true, true},
        {"1", nullptr, nullptr, true, false},
        {"1", nullptr, "1", false, false},
        {nullptr, "1", "1", true, false},
    };
    bool pty = have_pty();
    for (const auto &c : cases) {
        if (c.terminal && !pty)
            continue;
        SCOPED_TRACE(testing::Message() << "NO_COLOR=" << (c.no_color ? c.no_color : "-") << " FORCE_NOCOLOR="
                                        << (c.force_nocolor ? c.force_nocolor : "-") << " FORCE_COLOR="
                                        << (c.force_color ? c.force_color : "-") << " terminal=" << c.terminal);
        EnvSetting a("NO_COLOR", c.no_color);
        EnvSetting b("MX_LOG_FORCE_NOCOLOR", c.force_nocolor);
        EnvSetting d("MX_LOG_FORCE_COLOR", c.force_color);
        // Needed after the variables are set: the colour decision is kept once made, so without
        // the reset each case would repeat the first one's result.
        kv::log_reset_state();
        std::string out = printed(emit, c.terminal);
        EXPECT_EQ(out, c.expect_colour ? coloured : plain);
    }
}

TEST_F(LogTest, ColourIsDecidedOnce)
{
    std::string first = printed([] { mx_log(nullptr, MX_LOG_INFO, "a\n"); });
    EnvSetting force("MX_LOG_FORCE_COLOR", "1");
    // Removes NO_COLOR so that it cannot be the reason why the second message is plain; what
    // remains is the decision made at the first message.
    EnvSetting no("NO_COLOR", nullptr);
    std::string second = printed([] { mx_log(nullptr, MX_LOG_INFO, "b\n"); });
    EXPECT_EQ(first + second, "a\nb\n");
}

// Turns a variable argument list into the va_list that mx_log_format_line takes.
void format_line(void *ctx, int *print_prefix, char *line, int size, const char *fmt, ...)
{
    va_list vl;
    va_start(vl, fmt);
    mx_log_format_line(ctx, MX_LOG_INFO, fmt, vl, line, size, print_prefix);
    va_end(vl);
}

TEST_F(LogTest, FormatLineUsesTheCallersPrefixState)
{
    Context parent{&parent_class, 0, nullptr};
    Context child{&child_class, 0, &parent};
    char line[1024];
    // 1 means that the next text starts a line. The call adds the prefix, then stores 0 because
    // "part one" has no line feed; " two\n" sets it to 1 again.
    int pp = 1;
    format_line(&child, &pp, line, sizeof(line), "part %s", "one");
    EXPECT_EQ(line, prefix("Parent", &parent) + prefix("Child", &child) + "part one");
    EXPECT_EQ(pp, 0);
    format_line(&child, &pp, line, sizeof(line), " two\n");
    EXPECT_STREQ(line, " two\n");
    EXPECT_EQ(pp, 1);

    // Control bytes are left alone and the global state is not touched.
    format_line(nullptr, &pp, line, sizeof(line), "\x1b\n");
    EXPECT_STREQ(line, "\x1b\n");
    std::string out = printed([&] { mx_log(&child, MX_LOG_INFO, "global\n"); });
    EXPECT_EQ(out, prefix("Parent", &parent) + prefix("Child", &child) + "global\n");

    // Truncation to the caller's size.
    char small[8];
    pp = 1;
    // Seven characters and the terminator fit. The line feed is cut off, yet the state stays 1, so
    // it follows the full text and not the shortened one.
    format_line(nullptr, &pp, small, sizeof(small), "0123456789\n");
    EXPECT_STREQ(small, "0123456");
    EXPECT_EQ(pp, 1);
    // Even with no room for output the state is updated: "x" does not end a line, so it becomes 0.
    format_line(nullptr, &pp, small, 0, "x");
    EXPECT_EQ(pp, 0);
}

TEST_F(LogTest, LongMessagesAreCutAt1023Bytes)
{
    std::string big(2000, 'a');
    std::string out = printed([&] {
        mx_log(nullptr, MX_LOG_INFO, "%s\n", big.c_str());
        mx_log(nullptr, MX_LOG_INFO, "tail\n");
    });
    // The cut text has no final line feed, so the next message continues it.
    EXPECT_EQ(out, std::string(1023, 'a') + "tail\n");
}

TEST_F(LogTest, DefaultHelpersReadTheClass)
{
    Context ctx{&parent_class, 0, nullptr};
    EXPECT_STREQ(mx_default_item_name(&ctx), "Parent");
    // The helper reads the static category field, so it reports filter although get_category of
    // the same class returns encoder.
    EXPECT_EQ(mx_default_get_category(&ctx), MX_CLASS_CATEGORY_FILTER);
    EXPECT_EQ(mx_log_get_level(), MX_LOG_INFO);
    mx_log_set_level(MX_LOG_DEBUG);
    EXPECT_EQ(mx_log_get_level(), MX_LOG_DEBUG);
}

} // namespace
