/* The tool's small platform layer on POSIX: process times and memory,
 * the executable's directory, terminal checks and the run-time limit. */
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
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

namespace {

struct termios saved_termios;
volatile sig_atomic_t termios_saved = 0;
bool stdin_at_end = false;

/* A job in the background that touches its terminal is stopped by
 * SIGTTOU or SIGTTIN: it leaves the keyboard alone. */
bool terminal_in_background()
{
    return isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) != getpgrp();
}

} // namespace

void cmd_raw_terminal()
{
    if (termios_saved || !isatty(STDIN_FILENO) || terminal_in_background())
        return;
    struct termios tty;
    if (tcgetattr(STDIN_FILENO, &tty) != 0)
        return;
    saved_termios = tty;
    termios_saved = 1;
    /* Single keys without echo; signals from the keyboard keep working. */
    tty.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tty.c_oflag |= OPOST;
    tty.c_lflag &= ~(ECHO | ECHONL | ICANON | IEXTEN);
    tty.c_cflag &= ~(CSIZE | PARENB);
    tty.c_cflag |= CS8;
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &tty);
}

void cmd_restore_terminal()
{
    /* Async-signal-safe: also called from the termination handler. */
    if (termios_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
        termios_saved = 0;
    }
}

int cmd_read_key()
{
    if (terminal_in_background())
        return -1;
    struct pollfd pfd = { STDIN_FILENO, POLLIN, 0 };
    if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & POLLIN))
        return -1;
    unsigned char ch;
    /* A hang-up with nothing to read, or end of input, is no key. */
    ssize_t n = read(STDIN_FILENO, &ch, 1);
    if (n == 0)
        stdin_at_end = true;
    if (n != 1)
        return -1;
    return ch;
}

int cmd_stdin_open()
{
    return !stdin_at_end;
}
