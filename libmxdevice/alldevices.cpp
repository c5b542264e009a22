// The devices of the build, registered as input formats.

#include "libmxdevice/mxdevice.h"

#include "libmxformat/format.h"

extern const MxInputFormat kv_graph_demuxer;

extern "C" void mxdevice_register_all(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    mx_register_input_format(&kv_graph_demuxer);
}
