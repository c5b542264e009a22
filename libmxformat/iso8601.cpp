// Date texts of metadata ("creation_time") as Unix time, for the muxers that
// store a date (ISO 8601 calendar dates and times, read as UTC).

#include <cstring>
#include <initializer_list>
#include <ctime>

#include "libmxformat/mux_internal.h"
#include "libmxutil/log.h"

extern "C" int64_t kv_iso8601_to_unix_time(const char *datestr)
{
    if (!datestr)
        return 0;
    for (const char *format : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"}) {
        struct tm time1 {};
        const char *rest = strptime(datestr, format, &time1);
        if (!rest)
            continue;
        // A fraction of a second and the UTC designator may follow.
        if (*rest == '.')
            rest += 1 + std::strspn(rest + 1, "0123456789");
        if (*rest == 'Z')
            rest++;
        if (*rest)
            continue;
        return static_cast<int64_t>(timegm(&time1));
    }
    mx_log(nullptr, MX_LOG_WARNING, "Cannot convert the date string '%s' (expected YYYY-MM-DD HH:MM:SS).\n", datestr);
    return 0;
}
