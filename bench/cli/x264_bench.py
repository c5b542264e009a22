#!/usr/bin/env python3
"""Whole-command H.264 encoding: korvid's libx264 next to GStreamer's
x264enc on the same raw 720p AVI, at the presets ultrafast and medium.

    x264_bench.py PATH/TO/korvid [frames] [rounds] [workdir] [threads]

The input (default 120 frames of moving gradients with seeded noise, bgr24
written here, converted to raw yuv420p by korvid) is encoded by

    korvid -i in.avi -c:v libx264 -preset P -threads T -f avi out.avi
    gst-launch-1.0 filesrc ! avidemux ! x264enc ! avimux ! filesink

alternating A B A B for `rounds` rounds (default 3). x264enc is set to the
same rate control (constant quality 23, threads T) and korvid is given
x264enc's default VBV (2048 kb/s, a buffer of 600 ms); both outputs' "Encoding settings" (from
mediainfo) are compared and every field that differs is printed. Prints
the median, minimum and maximum wall-clock time and the frame rates.
Asserts nothing.
"""
import os
import statistics
import subprocess
import sys
import time

import numpy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli"))
import media  # noqa: E402


class Pictures(media.Video):
    def packets(self, index):
        rnd = numpy.random.default_rng(26)
        y, x = numpy.mgrid[0:self.height, 0:self.width]
        out = []
        for n in range(self.frames):
            base = (x + 3 * n + (y >> 1)) & 0xFF
            noise = rnd.integers(0, 6, size=(self.height, self.width))
            frame = numpy.stack([(base + noise) & 0xFF, (y + n + noise) & 0xFF, (255 - base + noise) & 0xFF], axis=2)
            out.append((b"%02ddb" % index, frame.astype(numpy.uint8).tobytes()))
        return out


def run(argv):
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode:
        sys.stderr.write(proc.stderr.decode(errors="replace")[-2000:])
        raise SystemExit(f"failed: {' '.join(argv)}")
    return time.perf_counter() - start


def settings(path):
    text = media.mediainfo(path, "Video;%Encoded_Library_Settings%")
    return dict(item.strip().split("=", 1) for item in text.split("/") if "=" in item)


def main():
    korvid = os.path.abspath(sys.argv[1])
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 120
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = sys.argv[4] if len(sys.argv) > 4 else "x264_bench_work"
    threads = int(sys.argv[5]) if len(sys.argv) > 5 else min(os.cpu_count() or 1, 8)
    os.makedirs(work, exist_ok=True)
    src, yuv = os.path.join(work, "src.avi"), os.path.join(work, "in.avi")
    media.write_avi(src, [Pictures(1280, 720, frames)])
    subprocess.run([korvid, "-v", "error", "-i", src, "-pix_fmt", "yuv420p", "-c:v", "rawvideo", "-y", yuv],
                   check=True)
    os.remove(src)
    gst = media.tool("gst-launch-1.0")
    print(f"{frames} frames of 1280x720 yuv420p, {threads} threads, {rounds} rounds A B A B")
    for preset in ("ultrafast", "medium"):
        ours, theirs = os.path.join(work, f"korvid_{preset}.avi"), os.path.join(work, f"gst_{preset}.avi")
        a = [korvid, "-v", "error", "-i", yuv, "-c:v", "libx264", "-preset", preset, "-crf", "23",
             "-maxrate", "2048k", "-bufsize", "1228000", "-threads", str(threads), "-f", "avi", "-y", ours]
        b = [gst, "-q", "filesrc", f"location={yuv}", "!", "avidemux", "!", "x264enc", f"speed-preset={preset}",
             "pass=qual", "quantizer=23", f"threads={threads}",
             "!", "avimux", "!", "filesink", f"location={theirs}"]
        times = {"korvid": [], "gst x264enc": []}
        for _ in range(rounds):
            times["korvid"].append(run(a))
            times["gst x264enc"].append(run(b))
        sa, sb = settings(ours), settings(theirs)
        diff = {k: (sa.get(k), sb.get(k)) for k in sorted(set(sa) | set(sb)) if sa.get(k) != sb.get(k)}
        print(f"-- preset {preset}: settings that differ (korvid, x264enc): {diff or 'none'}")
        med = {}
        for name, t in times.items():
            med[name] = statistics.median(t)
            print(f"   {name:12s} median {med[name]:.3f} s  min {min(t):.3f}  max {max(t):.3f}  "
                  f"{frames / med[name]:.1f} fps")
        print(f"   korvid / x264enc frame rate: {med['gst x264enc'] / med['korvid']:.2f}x")


if __name__ == "__main__":
    main()
