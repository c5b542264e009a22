// Wall clock and sleeping on top of the POSIX clock and nanosleep.
#include "libmxutil/mxtime.h"

#include <cerrno>
#include <ctime>

#include "libmxutil/error.h"

extern "C" {

int64_t mx_gettime(void)
{
    timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int mx_usleep(unsigned us)
{
    // Whole milliseconds, as the callers expect; nanosleep takes any length,
    // so long pauses are not refused.
    const unsigned ms = us / 1000;
    timespec req { static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L };
    timespec rem {};
    while (nanosleep(&req, &rem) != 0) {
        if (errno != EINTR)
            return MXERROR(errno);
        req = rem;
    }
    return 0;
}

} // extern "C"
