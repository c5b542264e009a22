#!/usr/bin/env python3
"""Whole-command stream copy: korvid -c copy next to cp, GStreamer and mkvmerge.

    copy_bench.py PATH/TO/korvid [size_mib] [rounds] [workdir]

For a WAV of about size_mib MiB (default 1024) and a raw-video AVI of the same
size, written into workdir (default /dev/shm, so that input and output share
one tmpfs), each command of a case runs once per round, the commands of a case
alternating (A B C A B C ...), so that a slow moment of the machine is shared
by all of them. Prints the median, minimum and maximum wall-clock time of
each command, its ratio to cp, and its peak resident memory as /usr/bin/time
-v reports it for the command itself. Asserts nothing; a peer that is not
installed is left out with a note. With KORVID_BASELINE set to another
korvid, that one runs in the same rounds too (before/after from one run).
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from remux_bench import write_avi, write_wav  # noqa: E402

MIB = 1 << 20


def peers(kind, src, out):
    """(label, argv) of every command of one case."""
    cmds = [("cp", ["cp", src, out + ".cp"])]
    if kind == "wav":
        cmds.append(("gst wavparse!wavenc", ["gst-launch-1.0", "-q", "filesrc", f"location={src}", "!", "wavparse",
                                             "!", "wavenc", "!", "filesink", f"location={out}.gst.wav"]))
    else:
        cmds.append(("gst avidemux!avimux", ["gst-launch-1.0", "-q", "filesrc", f"location={src}", "!", "avidemux",
                                             "name=d", "d.video_00", "!", "queue", "!", "avimux", "!", "filesink",
                                             f"location={out}.gst.avi"]))
    cmds.append(("mkvmerge to mkv", ["mkvmerge", "-q", "-o", out + ".mkv", src]))
    return [(label, argv) for label, argv in cmds if shutil.which(argv[0]) or print(f"  ({argv[0]} missing)")]


def run_once(argv):
    """Wall-clock seconds and peak resident kilobytes of one command."""
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", proc.stderr)
    if proc.returncode != 0:
        return None, 0
    return elapsed, int(m.group(1)) if m else -1


def bench_case(name, cmds, rounds, outputs):
    times = {label: [] for label, _ in cmds}
    rss = {label: 0 for label, _ in cmds}
    for _ in range(rounds):
        for label, argv in cmds:
            for o in outputs:
                for suffix in ("", ".cp", ".gst.wav", ".gst.avi", ".mkv"):
                    if os.path.exists(o + suffix):
                        os.unlink(o + suffix)
            t, kb = run_once(argv)
            times[label].append(t)
            rss[label] = max(rss[label], kb)
    base = statistics.median(times["cp"])
    print(f"{name}:")
    for label, _ in cmds:
        if None in times[label]:
            print(f"  {label:24s} failed")
            continue
        med = statistics.median(times[label])
        print(f"  {label:24s} median {med:7.3f} s  min {min(times[label]):7.3f}  max {max(times[label]):7.3f}  "
              f"{med / base:5.2f}x cp  peak {rss[label] / 1024:8.1f} MiB")


def main():
    korvid = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) * MIB if len(sys.argv) > 2 else 1024 * MIB
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = sys.argv[4] if len(sys.argv) > 4 else "/dev/shm"
    tag = f"korvid-copy-{os.getpid()}"
    wav, avi = os.path.join(work, tag + ".wav"), os.path.join(work, tag + ".avi")
    out = os.path.join(work, tag + "-out")
    try:
        write_wav(wav, size)
        write_avi(avi, size)
        quiet = [korvid, "-loglevel", "error", "-nostats", "-y"]
        for name, src, target, kind in (("WAV -> WAV", wav, out + ".wav", "wav"),
                                        ("WAV -> AVI", wav, out + ".avi", "wav"),
                                        ("raw-video AVI -> AVI", avi, out + ".avi", "avi")):
            cmds = peers(kind, src, out)
            cmds.insert(1, ("korvid -c copy", quiet + ["-i", src, "-c", "copy", target]))
            if os.environ.get("KORVID_BASELINE"):
                cmds.insert(2, ("korvid (baseline)", [os.path.abspath(os.environ["KORVID_BASELINE"])] + quiet[1:] +
                                ["-i", src, "-c", "copy", target]))
            bench_case(name, cmds, rounds, [out, out + ".wav", out + ".avi"])
    finally:
        for p in (wav, avi, out, out + ".wav", out + ".avi", out + ".cp", out + ".gst.wav", out + ".gst.avi",
                  out + ".mkv"):
            if os.path.exists(p):
                os.unlink(p)


if __name__ == "__main__":
    main()
