/* The tool's small platform layer on POSIX: process times and memory,
 * the executable's directory, terminal checks and the run-time limit. */
#include <climits>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "cmdutils.h"

#include "libmxutil/log.h"

int64_t cmd_user_time_us()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return 0;
    return static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec;
}

int64_t cmd_peak_memory_bytes()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return 0;
    /* Linux reports the peak resident set size in kilobytes. */
    return static_cast<int64_t>(ru.ru_maxrss) * 1024;
}

int cmd_exe_dir(char *buf, size_t size)
{
    if (!size)
        return 0;
    buf[0] = '\0';
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash)
        return 0;
    *slash = '\0';
    size_t len = strlen(path);
    if (len >= size)
        return 0;
    memcpy(buf, path, len + 1);
    return static_cast<int>(len);
}

int cmd_stderr_is_terminal()
{
    return isatty(STDERR_FILENO);
}

int cmd_opt_timelimit(const char *opt, const char *arg)
{
    /* A limit on processor time: the kernel ends the process with SIGXCPU. */
    int lim = static_cast<int>(cmd_number_or_exit(opt, arg, CMDF_INT64, 0, INT_MAX));
    struct rlimit rl = { static_cast<rlim_t>(lim), static_cast<rlim_t>(lim) + 1 };
    if (setrlimit(RLIMIT_CPU, &rl) != 0)
        mx_log(nullptr, MX_LOG_WARNING, "-%s not implemented on this OS\n", opt);
    return 0;
}
