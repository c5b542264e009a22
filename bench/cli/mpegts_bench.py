#!/usr/bin/env python3
"""Whole-command transport stream writing: korvid -c copy from Matroska into
TS (variable and constant rate) next to esmerge (tstools) on the same
elementary streams and mkvmerge writing them to Matroska, with peak memory
on a short and a long input.

    mpegts_bench.py PATH/TO/korvid [size_mib] [rounds] [workdir]

A 10 s clip of 720p H.264 (x264enc at 8 Mb/s, noise) and MP2 (twolame) from GStreamer is
appended to itself by mkvmerge until the input holds about size_mib MiB
(default 1024), and a quarter of that is made the same way; mkvextract
gives esmerge its H.264 and MP2 files. The constant rate is a quarter
above the content's. In every round each command runs
once, the commands alternating, so that a slow moment of the shared machine
falls on all of them. Prints the median, minimum and maximum wall-clock
time, the input megabytes per second, the ratio to esmerge, and the peak
resident memory (/usr/bin/time -v) of each command on both inputs: flat
memory means the same peak for both. Asserts nothing; a missing peer is
left out with a note.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


def run_once(argv):
    """Wall-clock seconds and peak resident kilobytes, or (None, 0)."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode(errors="replace")[-1500:])
        return None, 0
    m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", proc.stderr)
    return elapsed, int(m.group(1)) if m else -1


def make_input(tag, size):
    clip = tag + "-clip.mkv"
    if not os.path.exists(clip):
        subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=250", "pattern=snow", "!",
                        "video/x-raw,format=I420,width=1280,height=720,framerate=25/1", "!", "x264enc",
                        "bitrate=8000", "speed-preset=ultrafast", "key-int-max=50", "!", "matroskamux", "name=m", "!",
                        "filesink", f"location={clip}", "audiotestsrc", "num-buffers=235", "samplesperbuffer=2048",
                        "!", "audio/x-raw,rate=48000,channels=2", "!", "twolamemp2enc", "!", "m."], check=True)
    copies = max(1, round(size / os.path.getsize(clip)))
    out = f"{tag}-{copies}.mkv"
    args = ["mkvmerge", "-q", "-o", out, clip]
    for _ in range(copies - 1):
        args += ["+", clip]
    subprocess.run(args, check=True)
    subprocess.run(["mkvextract", "-q", out, "tracks", f"0:{out}.h264", f"1:{out}.mp2"], check=True)
    return out, copies * 10.0


def commands(korvid, src, out, rate):
    cmds = [
        ("korvid -c copy (VBR)", [korvid, "-loglevel", "error", "-nostats", "-y", "-i", src, "-c", "copy",
                                  "-bsf:v", "h264_mp4toannexb", out + ".vbr.ts"]),
        (f"korvid -muxrate {rate // 1000}k", [korvid, "-loglevel", "error", "-nostats", "-y", "-i", src, "-c",
                                              "copy", "-bsf:v", "h264_mp4toannexb", "-muxrate", str(rate),
                                              out + ".cbr.ts"]),
        ("esmerge (tstools)", ["esmerge", "-q", "-l2", "-dat", src + ".h264", src + ".mp2", out + ".es.ts"]),
        ("mkvmerge to mkv", ["mkvmerge", "-q", "-o", out + ".mkv", src]),
    ]
    return [(label, argv) for label, argv in cmds if shutil.which(argv[0]) or print(f"  ({argv[0]} missing)")]


def main():
    korvid = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) * MIB if len(sys.argv) > 2 else 1024 * MIB
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = sys.argv[4] if len(sys.argv) > 4 else "/dev/shm"
    tag = os.path.join(work, f"korvid-mpegts-{os.getpid()}")
    try:
        for src, seconds in (make_input(tag, size // 4), make_input(tag, size)):
            mib = os.path.getsize(src) / MIB
            # Constant rate a quarter above the content's rate.
            rate = int(os.path.getsize(src) * 8 / seconds * 1.25)
            cmds = commands(korvid, src, tag + "-out", rate)
            times = {label: [] for label, _ in cmds}
            rss = {label: 0 for label, _ in cmds}
            for _ in range(rounds):
                for label, argv in cmds:
                    t, kb = run_once(argv)
                    times[label].append(t)
                    rss[label] = max(rss[label], kb)
            print(f"{os.path.basename(src)}: {mib:.0f} MiB of H.264 + MP2, {rounds} rounds")
            base = statistics.median(times["esmerge (tstools)"]) if None not in times.get("esmerge (tstools)",
                                                                                        [None]) else None
            for label, _ in cmds:
                if None in times[label]:
                    print(f"  {label:24s} failed")
                    continue
                med = statistics.median(times[label])
                ratio = f"{base / med:5.2f}x esmerge" if base else ""
                print(f"  {label:24s} median {med:7.3f} s  min {min(times[label]):7.3f}  max {max(times[label]):7.3f}"
                      f"  {mib / med:7.1f} MiB/s  {ratio}  peak {rss[label] / 1024:7.1f} MiB")
    finally:
        for name in os.listdir(work):
            if name.startswith(os.path.basename(tag)):
                os.unlink(os.path.join(work, name))


if __name__ == "__main__":
    main()
