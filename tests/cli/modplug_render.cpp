// libmodplug's own rendering of a module, for the module cases: stereo
// signed 16-bit at 44100 Hz with FIR resampling and no looping, written raw
// to OUT, then the library's view of the song on standard output.
//
//     modplug_render MODULE OUT.raw
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <libmodplug/modplug.h>
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: modplug_render MODULE OUT.raw\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ModPlug_Settings settings;
    ModPlug_GetSettings(&settings);
    settings.mChannels = 2;
    settings.mBits = 16;
    settings.mFrequency = 44100;
    settings.mResamplingMode = MODPLUG_RESAMPLE_FIR;
    settings.mLoopCount = 0;
    ModPlug_SetSettings(&settings);
    ModPlugFile *f = ModPlug_Load(data.data(), static_cast<int>(data.size()));
    if (!f) {
        std::fprintf(stderr, "%s: libmodplug does not load it\n", argv[1]);
        return 1;
    }
    std::FILE *out = std::fopen(argv[2], "wb");
    if (!out) {
        ModPlug_Unload(f);
        std::perror(argv[2]);
        return 1;
    }
    char buf[512]; // the demuxer's read size
    int n;
    while ((n = ModPlug_Read(f, buf, sizeof(buf))) > 0)
        std::fwrite(buf, 1, static_cast<size_t>(n), out);
    std::fclose(out);
    std::printf("name %s\nlength_ms %d\npatterns %d\nchannels %d\ninstruments %u\nsamples %u\n", ModPlug_GetName(f),
                ModPlug_GetLength(f), ModPlug_NumPatterns(f), ModPlug_NumChannels(f), ModPlug_NumInstruments(f),
                ModPlug_NumSamples(f));
    ModPlug_Unload(f);
    return 0;
}
