#!/usr/bin/env python3
"""Whole-command codec runs: korvid's library wrappers next to the tools that
drive the same libraries themselves, at equal settings.

    codec_bench.py PATH/TO/korvid [--rounds N] [--seconds S] [--frames F]
                   [--j2k-frames J] [--work DIR] [--only audio|video|modules]
                   [--modplug-render PATH]

Inputs are made here: a sox sine sweep (sox -R, so the same on every run) of
S seconds (default 600) at 44.1 kHz stereo (Vorbis), 16 kHz mono (Speex
wideband) and 8 kHz mono (Speex narrowband, AMR-NB, GSM); F frames (default
60) of 1280x720 moving gradients with seeded noise, turned into raw yuv420p
by korvid and written as AVI (korvid, GStreamer), raw I420 (vpxenc), Y4M
(theora_encoder_example) and one raw file per picture for the first J
pictures (opj_compress; default 10); a ProTracker module of about S seconds
(korvid's module demuxer next to libmodplug's own loop, openmpt123, xmp).

Every command of a group runs once per round, the group's commands one after
another (A B C A B C ...), `rounds` rounds (default 3), under
/usr/bin/time -v. Printed per command: the median wall-clock time, the
median user+system CPU time, the largest peak resident set; per group: the
fastest peer's median wall time over korvid's (goal >= 1.00). Decoders
write their pictures or samples: korvid raw video to a pipe read by nobody,
samples to WAV files like its peers; vpxdec --noblit writes nothing.
(libtheora is an encoder only here: there is no Theora decoding pair.)
Asserts nothing.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "cli"))
import media  # noqa: E402

W, H = 1280, 720
PLANE = W * H * 3 // 2


class Pictures(media.Video):
    def packets(self, index):
        rnd = numpy.random.default_rng(32)
        y, x = numpy.mgrid[0:self.height, 0:self.width]
        out = []
        for n in range(self.frames):
            base = (x + 3 * n + (y >> 1)) & 0xFF
            noise = rnd.integers(0, 6, size=(self.height, self.width))
            frame = numpy.stack([(base + noise) & 0xFF, (y + n + noise) & 0xFF, (255 - base + noise) & 0xFF], axis=2)
            out.append((b"%02ddb" % index, frame.astype(numpy.uint8).tobytes()))
        return out


def measure(argv, cwd):
    """(wall seconds, user+system seconds, peak RSS in KiB) of one run."""
    stats = os.path.join(cwd, ".time")
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-v", "-o", stats] + argv, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode:
        sys.stderr.write(proc.stderr.decode(errors="replace")[-2000:])
        raise SystemExit(f"failed: {' '.join(argv)}")
    fields = {}
    with open(stats) as f:
        for line in f:
            key, _, value = line.strip().rpartition(": ")
            fields[key] = value
    cpu = float(fields["User time (seconds)"]) + float(fields["System time (seconds)"])
    return wall, cpu, int(fields["Maximum resident set size (kbytes)"])


def group(title, commands, rounds, cwd, table):
    """commands: (label, argv, role): True for korvid's command, False for a
    peer on the same library, None for one on another library (shown, not
    compared unless there is no same-library peer)."""
    runs = {label: [] for label, _, _ in commands}
    for _ in range(rounds):
        for label, argv, _ in commands:
            runs[label].append(measure(argv, cwd))
    print(f"-- {title}")
    med, cpu = {}, {}
    for label, _, _ in commands:
        r = runs[label]
        med[label] = statistics.median(w for w, _, _ in r)
        cpu[label] = statistics.median(c for _, c, _ in r)
        print(f"   {label:34s} wall {med[label]:8.3f} s (min {min(w for w, _, _ in r):.3f} max "
              f"{max(w for w, _, _ in r):.3f})  cpu {statistics.median(c for _, c, _ in r):8.3f} s  "
              f"peak {max(m for _, _, m in r) / 1024:7.1f} MiB")
    ours = [label for label, _, o in commands if o][0]
    peers = [label for label, _, o in commands if o is False] or [label for label, _, o in commands if not o]
    fastest = min(peers, key=lambda p: med[p])
    ratio = med[fastest] / med[ours]
    cpu_ratio = cpu[fastest] / cpu[ours] if cpu[ours] > 0 else float("nan")
    print(f"   korvid / fastest same-library peer ({fastest}): {ratio:.2f}x  {'meets' if ratio >= 1.0 else 'BELOW'} "
          f"goal 1.00x (CPU time {cpu_ratio:.2f}x)")
    table.append((title, fastest, ratio, cpu_ratio))
    sys.stdout.flush()


def make_video(korvid, work, frames, j2k_frames):
    src, avi = os.path.join(work, "src.avi"), os.path.join(work, "in.avi")
    media.write_avi(src, [Pictures(W, H, frames)])
    subprocess.run([korvid, "-v", "error", "-i", src, "-pix_fmt", "yuv420p", "-c:v", "rawvideo", "-y", avi],
                   check=True)
    os.remove(src)
    pictures = [p for i, p in media.avi_packets(avi) if i == 0]
    assert len(pictures) == frames and all(len(p) == PLANE for p in pictures)
    with open(os.path.join(work, "in.yuv"), "wb") as f:
        f.write(b"".join(pictures))
    with open(os.path.join(work, "in.y4m"), "wb") as f:
        f.write(b"YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n" % (W, H))
        for p in pictures:
            f.write(b"FRAME\n" + p)
    # A shorter AVI and one raw file per picture for JPEG 2000.
    media.write_avi(os.path.join(work, "j2k_src.avi"), [Pictures(W, H, j2k_frames)])
    subprocess.run([korvid, "-v", "error", "-i", os.path.join(work, "j2k_src.avi"), "-pix_fmt", "yuv420p",
                    "-c:v", "rawvideo", "-y", os.path.join(work, "j2k.avi")], check=True)
    os.remove(os.path.join(work, "j2k_src.avi"))
    for i, p in enumerate(pictures[:j2k_frames]):
        with open(os.path.join(work, "opj_in", f"f{i:03d}.raw"), "wb") as f:
            f.write(p)


def fresh(work, name):
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


# The libvpx settings korvid sends by default (200 kb/s, qmin 2, qmax 31,
# g 12, one thread, good deadline, cpu-used 3, lag 25, arnr 0/3/3), as
# vpxenc and vp8enc ask them.
VPXENC = ["--codec=vp8", "--good", "--cpu-used=3", "--lag-in-frames=25", "--arnr-maxframes=0",
          "--arnr-strength=3", "--arnr-type=3", "--target-bitrate=200", "--bias-pct=50",
          "--buf-optimal-sz=5000", "--undershoot-pct=100", "--min-q=2", "--max-q=31", "--kf-max-dist=12",
          "--threads=1", "--noise-sensitivity=0", "--token-parts=0", "--static-thresh=0", "--cq-level=0",
          "--timebase=1/25", "--fps=25/1", f"--width={W}", f"--height={H}"]
VP8ENC = ["deadline=1000000", "cpu-used=3", "lag-in-frames=25", "arnr-maxframes=0", "arnr-strength=3",
          "target-bitrate=200000", "buffer-optimal-size=5000", "undershoot=100", "min-quantizer=2",
          "max-quantizer=31", "keyframe-max-dist=12", "threads=1", "noise-sensitivity=0", "token-partitions=0",
          "static-threshold=0", "end-usage=vbr", "twopass-vbr-bias=50"]


def video(korvid, gst, work, rounds, frames, j2k_frames, table):
    os.makedirs(os.path.join(work, "opj_in"), exist_ok=True)
    make_video(korvid, work, frames, j2k_frames)
    print(f"video: {frames} frames of {W}x{H} yuv420p (JPEG 2000: {j2k_frames}), {rounds} rounds")
    k = [korvid, "-v", "error"]
    group("VP8 encode (libvpx)", [
        ("korvid -c:v libvpx", k + ["-i", "in.avi", "-c:v", "libvpx", "-y", "k.webm"], True),
        ("vpxenc", ["vpxenc", "-q", *VPXENC, "--webm", "-o", "v.webm", "in.yuv"], False),
        ("gst vp8enc", [gst, "-q", "filesrc", "location=in.avi", "!", "avidemux", "!", "vp8enc", *VP8ENC,
                        "!", "webmmux", "!", "filesink", "location=g.webm"], False),
    ], rounds, work, table)
    group("VP8 decode (libvpx)", [
        ("korvid (vpxenc's WebM) -> raw", k + ["-i", "v.webm", "-c:v", "rawvideo", "-f", "avi", "-"], True),
        ("vpxdec --noblit", ["vpxdec", "--noblit", "v.webm"], False),
        ("vpxdec --i420 -o /dev/null", ["vpxdec", "--i420", "-o", "/dev/null", "v.webm"], False),
    ], rounds, work, table)
    group("Theora encode -q:v 10 -g 12 (libtheora)", [
        ("korvid -c:v libtheora", k + ["-i", "in.avi", "-c:v", "libtheora", "-q:v", "10", "-g", "12",
                                       "-y", "k.mkv"], True),
        ("theora_encoder_example -v 10 -k 12", ["theora_encoder_example", "-v", "10", "-k", "12", "-o", "t.ogv",
                                                "in.y4m"], False),
        ("gst theoraenc quality=63", [gst, "-q", "filesrc", "location=in.avi", "!", "avidemux", "!", "theoraenc",
                                      "quality=63", "keyframe-freq=12", "!", "oggmux", "!", "filesink",
                                      "location=g.ogv"], False),
    ], rounds, work, table)
    fmt = f"{W},{H},3,8,u@1x1:2x2:2x2"
    # korvid's pictures are JP2 files (the wrapper's default format), opj_compress's bare codestreams:
    # the coding parameters are the same.
    fresh(work, "kj2k")
    group("JPEG 2000 encode, lossless (libopenjpeg)", [
        ("korvid -c:v libopenjpeg", k + ["-i", "j2k.avi", "-c:v", "libopenjpeg", "-y", "kj2k/f%03d.j2k"], True),
        ("opj_compress -ImgDir", ["opj_compress", "-ImgDir", "opj_in", "-OutFor", "J2K", "-F", fmt], False),
    ], rounds, work, table)
    group("JPEG 2000 decode (libopenjpeg)", [
        ("korvid (own .j2k) -> raw", k + ["-i", "kj2k/f%03d.j2k", "-c:v", "rawvideo", "-f", "avi", "-"], True),
        # opj_decompress writes its .raw pictures beside the codestreams and skips them on the next round.
        ("opj_decompress -ImgDir", ["opj_decompress", "-quiet", "-ImgDir", "kj2k", "-OutFor", "RAW"], False),
    ], rounds, work, table)


def audio(korvid, gst, work, rounds, seconds, table):
    for name, rate, channels in (("a44", 44100, 2), ("a16", 16000, 1), ("a8", 8000, 1)):
        media.sox_wav(os.path.join(work, name + ".wav"), seconds, rate, channels)
    subprocess.run(["sox", "-R", "a8.wav", "-t", "raw", "a8.sw"], cwd=work, check=True)
    print(f"audio: {seconds:g} s sox sweeps (44.1 kHz stereo, 16 kHz and 8 kHz mono), {rounds} rounds")
    k = [korvid, "-v", "error"]
    group("Vorbis encode q3 (libvorbis), 44.1 kHz stereo", [
        ("korvid -c:a libvorbis", k + ["-i", "a44.wav", "-c:a", "libvorbis", "-y", "k.mka"], True),
        ("oggenc -q 3", ["oggenc", "-Q", "-q", "3", "-o", "o.ogg", "a44.wav"], False),
        ("gst vorbisenc quality=0.3", [gst, "-q", "filesrc", "location=a44.wav", "!", "wavparse", "!",
                                       "audioconvert", "!", "vorbisenc", "quality=0.3", "!", "oggmux", "!", "filesink",
                                       "location=g.ogg"], False),
    ], rounds, work, table)
    group("Vorbis decode (libvorbis)", [
        ("korvid (own MKA) -> WAV", k + ["-i", "k.mka", "-y", "kd.wav"], True),
        ("oggdec", ["oggdec", "-Q", "-o", "od.wav", "o.ogg"], False),
    ], rounds, work, table)
    for mode, wav, spx, gmode in (("nb", "a8.wav", "--narrowband", "nb"), ("wb", "a16.wav", "--wideband", "wb")):
        group(f"Speex {mode} encode q8 (libspeex)", [
            ("korvid -c:a libspeex", k + ["-i", wav, "-c:a", "libspeex", "-y", f"k{mode}.mkv"], True),
            (f"speexenc {spx}", ["speexenc", spx, wav, f"s{mode}.spx"], False),
            (f"gst speexenc mode={gmode}", [gst, "-q", "filesrc", f"location={wav}", "!", "wavparse", "!",
                                            "speexenc", f"mode={gmode}", "quality=8", "!", "oggmux", "!",
                                            "filesink", f"location=g{mode}.spx"], False),
        ], rounds, work, table)
        group(f"Speex {mode} decode (libspeex)", [
            ("korvid (own MKV) -> WAV", k + ["-i", f"k{mode}.mkv", "-y", f"k{mode}d.wav"], True),
            ("speexdec", ["speexdec", f"s{mode}.spx", f"s{mode}d.wav"], False),
        ], rounds, work, table)
    group("AMR-NB encode 12.2k (libopencore_amrnb)", [
        ("korvid -c:a libopencore_amrnb", k + ["-i", "a8.wav", "-c:a", "libopencore_amrnb", "-b:a", "12.2k",
                                               "-y", "k.3gp"], True),
        ("sox -C 7 -t amr-nb", ["sox", "-R", "a8.wav", "-C", "7", "-t", "amr-nb", "s.amr"], False),
        ("gst amrnbenc band-mode=7", [gst, "-q", "filesrc", "location=a8.wav", "!", "wavparse", "!", "amrnbenc",
                                      "band-mode=7", "!", "filesink", "location=g.amr"], False),
    ], rounds, work, table)
    subprocess.run(k + ["-i", "a8.wav", "-c:a", "libopencore_amrnb", "-b:a", "12.2k", "-y", "k_amr.mkv"],
                   cwd=work, check=True)
    group("AMR-NB decode (libopencore_amrnb)", [
        ("korvid (own MKV) -> WAV", k + ["-i", "k_amr.mkv", "-y", "kamr.wav"], True),
        ("sox .amr -> WAV", ["sox", "-R", "s.amr", "samr.wav"], False),
    ], rounds, work, table)
    group("GSM encode (libgsm)", [
        ("korvid -c:a libgsm -> MOV", k + ["-i", "a8.wav", "-c:a", "libgsm", "-b:a", "13k", "-y", "k.mov"], True),
        ("korvid -c:a libgsm_ms -> WAV", k + ["-i", "a8.wav", "-c:a", "libgsm_ms", "-b:a", "13k", "-y",
                                              "kms.wav"], None),
        ("toast -l -c", ["sh", "-c", "toast -l -c a8.sw > t.gsm"], False),
        ("sox -t gsm", ["sox", "-R", "a8.wav", "-t", "gsm", "s.gsm"], False),
        ("sox -e gsm-full-rate (WAV)", ["sox", "-R", "a8.wav", "-e", "gsm-full-rate", "sms.wav"], False),
    ], rounds, work, table)
    group("GSM decode (libgsm)", [
        ("korvid (sox's GSM WAV) -> WAV", k + ["-i", "sms.wav", "-y", "kgsm.wav"], True),
        ("sox (GSM WAV) -> WAV", ["sox", "-R", "sms.wav", "-e", "signed-integer", "sgsm.wav"], False),
        ("untoast -c", ["sh", "-c", "untoast -l -c t.gsm > t.sw"], False),
    ], rounds, work, table)


def modules(korvid, render, work, rounds, seconds, table):
    """A ProTracker module of about `seconds` (one 7.7 s pattern played
    up to 128 times), rendered by korvid's libmodplug demuxer, by
    libmodplug's own loop (modplug_render, built with the tests) and by
    two players of their own, openmpt123 and xmp, all to 44.1 kHz s16."""
    import module_cases
    song = bytearray(module_cases.make_mod("bench", ["square lead", "low square"]))
    song[950] = max(1, min(128, round(seconds / 7.68)))
    with open(os.path.join(work, "song.mod"), "wb") as f:
        f.write(song)
    k = [korvid, "-v", "error"]
    commands = [("korvid -i song.mod out.wav", k + ["-i", "song.mod", "-y", "km.wav"], True)]
    if render:
        commands.append(("modplug_render (libmodplug loop)", [render, "song.mod", "mp.raw"], False))
    commands += [
        ("openmpt123 --render", ["openmpt123", "-q", "--render", "--samplerate", "44100", "--no-float", "--force",
                                 "song.mod"], None),
        ("xmp -d wav", ["xmp", "-q", "-d", "wav", "-o", "xm.wav", "song.mod"], None),
    ]
    print(f"module: ProTracker, {song[950]} orders of one pattern")
    group("MOD render (libmodplug)", commands, rounds, work, table)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("korvid")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--frames", type=int, default=60)
    ap.add_argument("--j2k-frames", type=int, default=10)
    ap.add_argument("--work", default="codec_bench_work")
    ap.add_argument("--only", choices=("audio", "video", "modules"))
    ap.add_argument("--modplug-render", help="tests/cli/modplug_render of the same build (default: beside korvid)")
    a = ap.parse_args()
    korvid = os.path.abspath(a.korvid)
    gst = media.tool("gst-launch-1.0")
    os.makedirs(a.work, exist_ok=True)
    table = []
    if a.only in (None, "video"):
        video(korvid, gst, a.work, a.rounds, a.frames, a.j2k_frames, table)
    if a.only in (None, "audio"):
        audio(korvid, gst, a.work, a.rounds, a.seconds, table)
    if a.only in (None, "modules"):
        render = a.modplug_render or os.path.join(os.path.dirname(korvid), "tests", "cli", "modplug_render")
        modules(korvid, os.path.abspath(render) if os.path.exists(render) else None, a.work, a.rounds, a.seconds,
                table)
    print("\nratio = fastest same-library peer's median wall time / korvid's (goal >= 1.00); the same of CPU time")
    for title, fastest, ratio, cpu_ratio in table:
        print(f"  {title:48s} {ratio:5.2f}x  cpu {cpu_ratio:5.2f}x  vs {fastest}")


if __name__ == "__main__":
    main()
