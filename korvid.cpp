/* korvid: the console program. Start-up, the termination signals and the
 * single exit path. */
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "korvid.h"

#include "libmxutil/error.h"
#include "libmxutil/log.h"
#include "libmxcodec/codec.h"
#include "libmxfilter/mxfilter.h"
#include "libmxformat/format.h"
#include "libmxformat/mxio.h"

namespace {

/* The record that collects the options in front of each file. */
FileOptions file_options;

extern "C" void sigterm_handler(int sig)
{
    received_sigterm = sig;
    received_nb_signals = received_nb_signals + 1;
    /* Only async-signal-safe calls here: the fourth signal ends the
     * process at once, without running any exit handlers. */
    if (received_nb_signals > 3)
        _exit(123);
}

/* Transcoding of the inputs into the outputs. */
int transcode()
{
    mx_log(nullptr, MX_LOG_FATAL, "Transcoding is not available in this build yet.\n");
    return MXERROR(ENOSYS);
}

} // namespace

void tool_term_init()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sigterm_handler;
    sigemptyset(&sa.sa_mask);
    /* Blocking reads continue; the transcoding loop and the I/O interrupt
     * callback look at the signal count. */
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void tool_exit(int status)
{
    tool_free_filtergraphs();
    tool_free_file_lists();
    tool_reset_file_options(&file_options, 0);
    cmd_free_generic();
    mxfilter_uninit();
    mxformat_network_deinit();

    if (received_sigterm) {
        mx_log(nullptr, MX_LOG_INFO, "Received signal %d: terminating.\n", received_sigterm);
        status = 255;
    }
    exit(status);
}

int main(int argc, char **argv)
{
    tool_reset_file_options(&file_options, 0);

    mx_log_set_flags(MX_LOG_SKIP_REPEATED);
    /* Every message passes the password filter on its way to the console. */
    mx_log_set_callback(cmd_log_callback);
    cmd_early_setup(argc, argv, tool_options);

    /* The daemon switch: no logging and no keyboard. */
    if (argc > 1 && !strcmp(argv[1], "-d")) {
        mx_log_set_callback(cmd_quiet_log_callback);
        stdin_interaction = 0;
        argv[1] = argv[0];
        argv++;
        argc--;
    }

    mxcodec_register_all();
    /* FIXME: register the capture devices once that registry exists. */
    mxfilter_register_all();
    mx_register_all();
    mxformat_network_init();

    cmd_print_banner(argc, argv, tool_options);

    /* Protocols that need the network start it themselves. */
    mxformat_network_deinit();
    tool_term_init();

    int idx = cmd_find_arg(argc, argv, tool_options, "cpuflags");
    if (idx && idx + 1 < argc)
        cmd_opt_cpuflags("cpuflags", argv[idx + 1]);

    cmd_parse_argv(&file_options, argc, argv, tool_options, tool_open_output);

    if (nb_output_files <= 0) {
        if (nb_input_files == 0) {
            cmd_print_usage();
            mx_log(nullptr, MX_LOG_INFO, "\n");
            mx_log(nullptr, MX_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", "korvid");
        } else {
            mx_log(nullptr, MX_LOG_FATAL, "At least one output file must be specified\n");
        }
        tool_exit(1);
    }
    if (nb_input_files == 0) {
        mx_log(nullptr, MX_LOG_FATAL, "At least one input file must be specified\n");
        tool_exit(1);
    }

    int64_t ti = cmd_user_time_us();
    if (transcode() < 0)
        tool_exit(1);
    if (do_benchmark) {
        ti = cmd_user_time_us() - ti;
        printf("bench: utime=%0.3fs maxrss=%ikB\n", ti / 1000000.0,
               static_cast<int>(cmd_peak_memory_bytes() / 1024));
    }
    tool_exit(0);
}
