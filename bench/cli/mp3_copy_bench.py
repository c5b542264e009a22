#!/usr/bin/env python3
"""Whole-command MP3 stream copy: korvid -c copy next to cp, mkvmerge and
GStreamer's mpegaudioparse ! xingmux.

    mp3_copy_bench.py PATH/TO/korvid [size_mib] [rounds] [workdir]

A lame file of a few seconds is made, and its frames (after the Xing frame)
are repeated up to about size_mib MiB (default 1024) into workdir (default
/dev/shm). Each command runs once per round, alternating, and the median,
minimum and maximum wall-clock times, the ratio to cp and the peak resident
memory (/usr/bin/time -v) are printed. Asserts nothing. GStreamer's xingmux
rewrites its output as it goes and takes minutes per GiB: use a smaller size
to include it.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20




def make_input(work, size_mib):
    wav = os.path.join(work, "seed.wav")
    mp3 = os.path.join(work, "seed.mp3")
    subprocess.run(["sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "30", "sine", "440"],
                   check=True)
    subprocess.run(["lame", "--quiet", "-b", "128", "-t", wav, mp3], check=True)
    frames = open(mp3, "rb").read()
    big = os.path.join(work, "big.mp3")
    with open(big, "wb") as f:
        written = 0
        while written < size_mib * MIB:
            f.write(frames)
            written += len(frames)
    return big


def run(argv):
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v", *argv], capture_output=True, text=True)
    dt = time.perf_counter() - t0
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    if r.returncode:
        print(f"  {argv[0]} failed: {r.stderr[-300:]}")
    return dt, int(m.group(1)) if m else 0


def main():
    korvid = sys.argv[1]
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = sys.argv[4] if len(sys.argv) > 4 else "/dev/shm"
    work = os.path.join(work, f"kv_mp3_bench_{os.getpid()}")
    os.makedirs(work)
    try:
        src = make_input(work, size_mib)
        out = os.path.join(work, "out")
        cmds = [("cp", ["cp", src, out + ".cp.mp3"]),
                ("korvid -c copy", [korvid, "-loglevel", "error", "-y", "-i", src, "-c", "copy", out + ".mp3"]),
                ("mkvmerge to mka", ["mkvmerge", "-q", "-o", out + ".mka", src]),
                ("gst mpegaudioparse!xingmux", ["gst-launch-1.0", "-q", "filesrc", f"location={src}", "!",
                                                "mpegaudioparse", "!", "xingmux", "!", "filesink",
                                                f"location={out}.gst.mp3"])]
        cmds = [c for c in cmds if shutil.which(c[1][0]) or print(f"  ({c[1][0]} missing)")]
        times = {label: [] for label, _ in cmds}
        peak = {label: 0 for label, _ in cmds}
        for _ in range(rounds):
            for label, argv in cmds:
                dt, rss = run(argv)
                times[label].append(dt)
                peak[label] = max(peak[label], rss)
        base = statistics.median(times["cp"])
        size = os.path.getsize(src) / MIB
        print(f"MP3 stream copy of {size:.0f} MiB, {rounds} rounds")
        for label, _ in cmds:
            med = statistics.median(times[label])
            print(f"  {label:30s} median {med:7.3f} s ({size / med:7.1f} MiB/s), min {min(times[label]):.3f}, "
                  f"max {max(times[label]):.3f}, {med / base:5.2f}x cp, peak {peak[label] / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
