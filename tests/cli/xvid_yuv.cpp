// xvidcore's own decoder over an MPEG-4 part 2 elementary stream (VOL
// headers and VOPs one after another), for the Xvid end-to-end cases: the
// pictures go to OUT.yuv as I420 and a summary line to standard output:
// "pictures N WxH par A:B" (the pixel aspect ratio of the first VOL, 1:1
// when square or absent).
//
//     xvid_yuv IN.m4v OUT.yuv
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <xvid.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: xvid_yuv IN.m4v OUT.yuv\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<unsigned char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t end = data.size();
    data.resize(end + 64, 0);
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    xvid_dec_create_t create{};
    create.version = XVID_VERSION;
    if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) {
        std::fprintf(stderr, "xvidcore's decoder cannot be made\n");
        return 1;
    }
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out) {
        std::perror(argv[2]);
        return 1;
    }
    int w = 0, h = 0, pictures = 0, par_w = 0, par_h = 0;
    std::vector<unsigned char> y, u, v;
    size_t pos = 0;
    // Past the end, calls without a bitstream give out a held-back picture.
    for (int flushes = 0; flushes < 4;) {
        const bool flushing = pos >= end;
        flushes += flushing;
        xvid_dec_frame_t f{};
        f.version = XVID_VERSION;
        f.bitstream = flushing ? nullptr : data.data() + pos;
        f.length = flushing ? -1 : static_cast<int>(end - pos);
        if (w) {
            f.output.csp = XVID_CSP_PLANAR;
            f.output.plane[0] = y.data();
            f.output.plane[1] = u.data();
            f.output.plane[2] = v.data();
            f.output.stride[0] = w;
            f.output.stride[1] = f.output.stride[2] = (w + 1) / 2;
        } else {
            f.output.csp = XVID_CSP_NULL;
        }
        xvid_dec_stats_t stats{};
        stats.version = XVID_VERSION;
        const int used = xvid_decore(create.handle, XVID_DEC_DECODE, &f, &stats);
        if (!flushing && used <= 0)
            break;
        if (!flushing)
            pos += static_cast<size_t>(used);
        else if (stats.type <= 0)
            break;
        if (stats.type == XVID_TYPE_VOL) {
            // The aspect ratio codes of ISO/IEC 14496-2 table 6-12.
            static const int kPar[6][2] = {{1, 1}, {1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};
            if (!par_w) {
                const int code = stats.data.vol.par;
                par_w = code == XVID_PAR_EXT ? stats.data.vol.par_width : code < 6 ? kPar[code][0] : 0;
                par_h = code == XVID_PAR_EXT ? stats.data.vol.par_height : code < 6 ? kPar[code][1] : 0;
            }
            if (!w) {
                w = stats.data.vol.width;
                h = stats.data.vol.height;
                y.resize(static_cast<size_t>(w) * h);
                u.resize(static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2));
                v.resize(u.size());
            }
        } else if (stats.type > 0 && w) {
            std::fwrite(y.data(), 1, y.size(), out);
            std::fwrite(u.data(), 1, u.size(), out);
            std::fwrite(v.data(), 1, v.size(), out);
            pictures++;
        }
    }
    xvid_decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
    std::fclose(out);
    std::printf("pictures %d %dx%d par %d:%d\n", pictures, w, h, par_w ? par_w : 1, par_h ? par_h : 1);
    return 0;
}
