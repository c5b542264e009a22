// url_cat URL: reads a whole URL through the byte I/O layer and throws the
// bytes away; the bare protocol speed for the whole-command benchmarks.

#include <cstdio>

#include "libmxformat/format.h"
#include "libmxformat/mxio.h"
#include "libmxutil/error.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s URL\n", argv[0]);
        return 2;
    }
    mx_register_all();
    mxformat_network_init();
    MxIOContext *pb = nullptr;
    if (mxio_open(&pb, argv[1], MXIO_FLAG_READ) < 0) {
        std::fprintf(stderr, "url_cat: cannot open the URL\n");
        return 1;
    }
    static unsigned char buf[1 << 20];
    long long total = 0;
    for (int n; (n = mxio_read(pb, buf, sizeof(buf))) > 0;)
        total += n;
    const int err = pb->error;
    mxio_close(pb);
    std::printf("%lld\n", total);
    return err < 0 && err != MXERROR_EOF ? 1 : 0;
}
