/* Built outside the tree against the installed libmxutil. */
#include <libmxutil/mxutil.h>
#include <stdio.h>
#include <string.h>

/* Incremented by the callback and compared with exactly 1 in main, so a lost message and one
   delivered twice both fail. */
static int seen;

static void count_lines(void *ctx, int level, const char *fmt, va_list vl)
{
    (void)ctx;
    (void)level;
    (void)fmt;
    (void)vl;
    seen++;
}

int main(void)
{
    char msg[128];
    if (mx_strerror(MXERROR_EOF, msg, sizeof(msg)) != 0 || strcmp(msg, "End of file") != 0) {
        fprintf(stderr, "mx_strerror: unexpected '%s'\n", msg);
        return 1;
    }
    /* Has to be installed before mx_log below, since the check relies on that one message passing
       through count_lines. */
    mx_log_set_callback(count_lines);
    mx_log(NULL, MX_LOG_ERROR, "hello %d\n", 1);
    if (seen != 1) {
        fprintf(stderr, "mx_log did not reach the callback\n");
        return 1;
    }
    printf("consumer ok: mxutil %u.%u.%u\n", MX_VERSION_MAJOR(mxutil_version()),
           MX_VERSION_MINOR(mxutil_version()), MX_VERSION_MICRO(mxutil_version()));
    return 0;
}
