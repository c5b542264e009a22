// Logging: level filtering, the context prefixes, repeated-line suppression
// and coloured output on standard error.
#include "libmxutil/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libmxutil/log_internal.h"

namespace kv {
namespace {

constexpr int line_size = 1024;

// Context prefixes and the message use separate colours: one byte per
// "type" index. Entries 0..6 are the level colours (panic .. debug), 16..24
// the class categories. Values are 4-bit console attributes: bit 0 blue,
// bit 1 green, bit 2 red, bit 3 intensity.
constexpr uint8_t colours[25] = {
    12, 12, 12, 14, 7, 10, 10,          // levels
    0, 0, 0, 0, 0, 0, 0, 0, 0,          // unused
    7, 13, 5, 13, 5, 11, 3, 1, 9,       // categories
};
constexpr int category_type_base = 16;

// Codec threads log too: the settings are atomic, and the default callback
// formats and prints one line at a time under its lock.
struct LogState {
    std::atomic<int> level{MX_LOG_INFO};
    std::atomic<int> flags{0};
    std::atomic<MxLogCallback> callback{mx_log_default_callback};
    std::mutex print_lock;
    int print_prefix = 1;
    int repeat_count = 0;
    char prev[line_size] = {};
    int is_atty = 0;    // 0 undecided, 1 terminal, -1 not a terminal
    int use_colour = -1; // -1 undecided, 1 coloured, 0 plain
};

constinit LogState state;

const MxClass *class_of(void *ctx)
{
    return ctx ? *static_cast<const MxClass **>(ctx) : nullptr;
}

const char *item_name(void *ctx, const MxClass *cls)
{
    const char *name = cls->item_name ? cls->item_name(ctx) : cls->class_name;
    return name ? name : "(null)";
}

int category_type(void *ctx)
{
    const MxClass *cls = class_of(ctx);
    if (!cls || (cls->version & 0xFF) < 100 || cls->version < 0x333B00 ||
        static_cast<unsigned>(cls->category) >= MX_CLASS_CATEGORY_NB)
        return category_type_base + MX_CLASS_CATEGORY_NA;
    // A category outside the table, from the class or from get_category,
    // shows in the colour of "no category".
    unsigned cat = static_cast<unsigned>(cls->get_category ? cls->get_category(ctx) : cls->category);
    if (cat >= MX_CLASS_CATEGORY_NB)
        cat = MX_CLASS_CATEGORY_NA;
    return category_type_base + static_cast<int>(cat);
}

struct Parts {
    char part[3][line_size];
    int type[2];
};

void format_parts(void *ctx, const char *fmt, va_list vl, Parts &p, int *print_prefix)
{
    p.part[0][0] = p.part[1][0] = p.part[2][0] = 0;
    p.type[0] = p.type[1] = category_type_base + MX_CLASS_CATEGORY_NA;
    const MxClass *cls = class_of(ctx);
    if (*print_prefix && cls) {
        if (cls->parent_context_field) {
            void *parent;
            std::memcpy(&parent, static_cast<char *>(ctx) + cls->parent_context_field, sizeof(parent));
            const MxClass *pcls = class_of(parent);
            if (pcls) {
                std::snprintf(p.part[0], line_size, "[%s @ %p] ", item_name(parent, pcls), parent);
                p.type[0] = category_type(parent);
            }
        }
        std::snprintf(p.part[1], line_size, "[%s @ %p] ", item_name(ctx, cls), ctx);
        p.type[1] = category_type(ctx);
    }
    std::vsnprintf(p.part[2], line_size, fmt, vl);
    size_t len = std::strlen(p.part[2]);
    *print_prefix = len && p.part[2][len - 1] == '\n';
}

void join_parts(const Parts &p, char *line, int size)
{
    if (size > 0)
        std::snprintf(line, static_cast<size_t>(size), "%s%s%s", p.part[0], p.part[1], p.part[2]);
}

// Control bytes other than backspace, tab, line feed, vertical tab, form
// feed and carriage return would drive the terminal; show them as '?'.
void sanitize(char *s)
{
    for (; *s; s++) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x08 || (c > 0x0D && c < 0x20))
            *s = '?';
    }
}

int decide_colour()
{
    if (std::getenv("NO_COLOR") || std::getenv("MX_LOG_FORCE_NOCOLOR"))
        return 0;
    if (std::getenv("MX_LOG_FORCE_COLOR"))
        return 1;
    return isatty(STDERR_FILENO) ? 1 : 0;
}

// The ANSI form of a console attribute: red, green and blue bits map to the
// eight basic foreground colours, the intensity bit to bold.
void colored_fputs(int type, const char *str)
{
    if (!*str)
        return;
    if (state.use_colour < 0)
        state.use_colour = decide_colour();
    if (!state.use_colour) {
        std::fputs(str, stderr);
        return;
    }
    unsigned attr = colours[type];
    int fg = 30 + ((attr & 4) ? 1 : 0) + ((attr & 2) ? 2 : 0) + ((attr & 1) ? 4 : 0);
    std::fprintf(stderr, "\033[%d;%dm%s\033[0m", (attr & 8) ? 1 : 0, fg, str);
}

int clip_level_type(int level)
{
    int t = level >> 3;
    return t < 0 ? 0 : t > 6 ? 6 : t;
}

} // namespace

void log_reset_state()
{
    std::lock_guard hold(state.print_lock);
    state.level = MX_LOG_INFO;
    state.flags = 0;
    state.callback = mx_log_default_callback;
    state.print_prefix = 1;
    state.repeat_count = 0;
    std::memset(state.prev, 0, sizeof(state.prev));
    state.is_atty = 0;
    state.use_colour = -1;
}

} // namespace kv

extern "C" const char *mx_default_item_name(void *ctx)
{
    return kv::class_of(ctx)->class_name;
}

extern "C" MxClassCategory mx_default_get_category(void *ctx)
{
    return kv::class_of(ctx)->category;
}

extern "C" void mx_log_format_line(void *ctx, int level, const char *fmt, va_list vl, char *line, int line_size,
                                   int *print_prefix)
{
    (void)level;
    kv::Parts p;
    kv::format_parts(ctx, fmt, vl, p, print_prefix);
    kv::join_parts(p, line, line_size);
}

extern "C" void mx_log_default_callback(void *ctx, int level, const char *fmt, va_list vl)
{
    using kv::state;
    if (level > state.level)
        return;
    std::lock_guard hold(state.print_lock);
    kv::Parts p;
    char line[kv::line_size];
    kv::format_parts(ctx, fmt, vl, p, &state.print_prefix);
    kv::join_parts(p, line, sizeof(line));

    if (!state.is_atty)
        state.is_atty = isatty(STDERR_FILENO) ? 1 : -1;

    if (state.print_prefix && (state.flags & MX_LOG_SKIP_REPEATED) && !std::strcmp(line, state.prev)) {
        state.repeat_count++;
        if (state.is_atty == 1)
            std::fprintf(stderr, "    Last message repeated %d times\r", state.repeat_count);
        return;
    }
    if (state.repeat_count > 0) {
        std::fprintf(stderr, "    Last message repeated %d times\n", state.repeat_count);
        state.repeat_count = 0;
    }
    std::memcpy(state.prev, line, sizeof(line));

    kv::sanitize(p.part[0]);
    kv::colored_fputs(p.type[0], p.part[0]);
    kv::sanitize(p.part[1]);
    kv::colored_fputs(p.type[1], p.part[1]);
    kv::sanitize(p.part[2]);
    kv::colored_fputs(kv::clip_level_type(level), p.part[2]);
}

extern "C" void mx_log(void *ctx, int level, const char *fmt, ...)
{
    const MxClass *cls = kv::class_of(ctx);
    if (cls && cls->version > 0x320F01 && cls->log_level_offset_field && level >= MX_LOG_FATAL) {
        int offset;
        std::memcpy(&offset, static_cast<char *>(ctx) + cls->log_level_offset_field, sizeof(offset));
        int64_t shifted = static_cast<int64_t>(level) + offset;
        level = shifted > INT32_MAX ? INT32_MAX : shifted < INT32_MIN ? INT32_MIN : static_cast<int>(shifted);
    }
    va_list vl;
    va_start(vl, fmt);
    mx_vlog(ctx, level, fmt, vl);
    va_end(vl);
}

extern "C" void mx_vlog(void *ctx, int level, const char *fmt, va_list vl)
{
    if (MxLogCallback callback = kv::state.callback.load())
        callback(ctx, level, fmt, vl);
}

extern "C" int mx_log_get_level(void)
{
    return kv::state.level;
}

extern "C" void mx_log_set_level(int level)
{
    kv::state.level = level;
}

extern "C" void mx_log_set_flags(int flags)
{
    kv::state.flags = flags;
}

extern "C" int mx_log_get_flags(void)
{
    return kv::state.flags;
}

extern "C" void mx_log_set_callback(MxLogCallback callback)
{
    kv::state.callback = callback;
}
