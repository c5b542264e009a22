#!/usr/bin/env python3
"""Whole-process Matroska reads and remuxes: korvid next to GStreamer and
mkvtoolnix, on files this script makes.

    matroska_bench.py BUILD_DIR [large_mib] [rounds] [workdir]

BUILD_DIR holds korvid and bench/read_packets (a Release tree configured with
-DKORVID_BENCH=ON). Inputs, in workdir (default /dev/shm, tmpfs):
  - large.mkv: about large_mib MiB (default 1024) of VP8 (vpxenc, 640x360
    noise at 8 Mbit/s, frames of about 40 kB), Vorbis
    (oggenc) and MP3 (lame), muxed by mkvmerge: a ten-second seed appended
    to itself;
  - laced.mka: 160 000 MP3 frames (about 48 MB) laced by mkvmerge.
Reads: read_packets (every packet through mx_read_frame, as the tool reads)
next to gst-launch-1.0 matroskademux ! fakesink and mkvextract tracks into
workdir. Remuxes: korvid -map 0 -c copy next to mkvmerge -o and
matroskademux ! queue ! matroskamux with unbounded queues. Every command of
a group runs once per round, the group's commands alternating, so that the
load of the shared machine falls on all alike; the median, minimum and
maximum wall-clock times, the MiB/s, the ratio to the fastest peer and the
peak resident memory (/usr/bin/time -v) are printed. Asserts nothing.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


def sh(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_seed(work):
    """Ten seconds of 640x360 VP8 at 8 Mbit/s, Vorbis and MP3, in one file."""
    y4m, webm = os.path.join(work, "v.y4m"), os.path.join(work, "v.webm")
    wav, ogg, mp3 = (os.path.join(work, n) for n in ("a.wav", "a.ogg", "a.mp3"))
    sh(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=250", "pattern=snow", "!",
        "video/x-raw,format=I420,width=640,height=360,framerate=25/1", "!", "y4menc", "!", "filesink",
        "location=" + y4m])
    sh(["vpxenc", "-q", "--codec=vp8", "--rt", "--cpu-used=8", "--end-usage=cbr", "--target-bitrate=8000",
        "--kf-max-dist=50", "-o", webm, y4m])
    sh(["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "10", "sine", "300-3000"])
    sh(["oggenc", "-Q", "--serial", "7", "-o", ogg, wav])
    sh(["lame", "--quiet", "-b", "128", "-t", wav, mp3])
    seed = os.path.join(work, "seed.mkv")
    sh(["mkvmerge", "-q", "-o", seed, webm, ogg, mp3])
    return seed


def make_large(work, seed, size_mib):
    copies = max(1, round(size_mib * MIB / os.path.getsize(seed)))
    large = os.path.join(work, "large.mkv")
    argv = ["mkvmerge", "-q", "-o", large, seed]
    for _ in range(copies - 1):
        argv += ["+", seed]
    sh(argv)
    return large


def make_laced(work, frames=160000):
    """160 000 MP3 frames of 96 kbit/s (about 313 bytes each) laced by mkvmerge."""
    wav, mp3 = os.path.join(work, "l.wav"), os.path.join(work, "l.mp3")
    sh(["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "60", "sine", "440"])
    sh(["lame", "--quiet", "--cbr", "-b", "96", "-t", wav, mp3])
    data = open(mp3, "rb").read()
    # Whole frames from the first sync word on: 1152 samples each, 96 kbit/s.
    start = data.find(b"\xff\xfb")
    body = data[start:]
    big = os.path.join(work, "laced.mp3")
    frame_bytes = 144 * 96000 / 44100  # an MPEG-1 layer III frame at 96 kbit/s
    with open(big, "wb") as f:
        written = 0
        while written / frame_bytes < frames:
            f.write(body)
            written += len(body)
    laced = os.path.join(work, "laced.mka")
    sh(["mkvmerge", "-q", "-o", laced, big])
    return laced


def run(argv):
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v", *argv], capture_output=True, text=True)
    dt = time.perf_counter() - t0
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    if r.returncode:
        print(f"  {os.path.basename(argv[0])} failed: {r.stderr[:300]}")
        return None, 0
    return dt, int(m.group(1)) if m else 0


def remove_outputs(work):
    """The outputs go after every command, so that tmpfs holds one at a time."""
    for name in os.listdir(work):
        if name.startswith("out."):
            os.remove(os.path.join(work, name))


def group(title, src, cmds, rounds, ours):
    times = {label: [] for label, _ in cmds}
    peak = {label: 0 for label, _ in cmds}
    for _ in range(rounds):
        for label, argv in cmds:
            dt, rss = run(argv)
            remove_outputs(os.path.dirname(src))
            if dt is not None:
                times[label].append(dt)
            peak[label] = max(peak[label], rss)
    size = os.path.getsize(src) / MIB
    med = {label: statistics.median(t) for label, t in times.items() if t}
    fastest_peer = min((v for k, v in med.items() if k != ours), default=float("nan"))
    print(f"{title}: {size:.0f} MiB, {rounds} rounds")
    for label, _ in cmds:
        if label not in med:
            print(f"  {label:34s} failed")
            continue
        print(f"  {label:34s} median {med[label]:7.3f} s ({size / med[label]:7.1f} MiB/s), "
              f"min {min(times[label]):.3f}, max {max(times[label]):.3f}, "
              f"{fastest_peer / med[label]:5.2f}x the fastest peer, peak {peak[label] / 1024:.1f} MiB")


def demux_all(src, pads):
    """matroskademux with every pad into its own sink."""
    argv = ["gst-launch-1.0", "-q", "filesrc", "location=" + src, "!", "matroskademux", "name=d"]
    for _ in range(pads):
        argv += ["d.", "!", "queue", "!", "fakesink"]
    return argv


def remux_all(src, dst, pads):
    """matroskademux into matroskamux, each pad through an unbounded queue
    (bounded ones deadlock); the muxer's pads are asked for by name."""
    argv = ["gst-launch-1.0", "-q", "filesrc", "location=" + src, "!", "matroskademux", "name=d", "matroskamux",
            "name=m", "!", "filesink", "location=" + dst]
    for pad in pads:
        argv += ["d." + pad, "!", "queue", "max-size-buffers=0", "max-size-bytes=0", "max-size-time=0", "!",
                 "m." + pad]
    return argv


def main():
    build = sys.argv[1]
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = os.path.join(sys.argv[4] if len(sys.argv) > 4 else "/dev/shm", f"kv_mkv_bench_{os.getpid()}")
    korvid = os.path.join(build, "korvid")
    reader = os.path.join(build, "bench", "read_packets")
    os.makedirs(work)
    try:
        large = make_large(work, make_seed(work), size_mib)
        laced = make_laced(work)
        for name in os.listdir(work):
            if name not in ("large.mkv", "laced.mka"):
                os.remove(os.path.join(work, name))
        out = os.path.join(work, "out")
        for name, src, pads in (("laced audio", laced, ["audio_0"]),
                                ("VP8 + Vorbis + MP3", large, ["video_0", "audio_0", "audio_1"])):
            tracks = len(pads)
            extract = ["mkvextract", src, "tracks"] + [f"{t}:{out}.track{t}" for t in range(tracks)]
            group(f"Read all packets of {name}", src,
                  [("korvid read_packets", [reader, src]),
                   ("gst matroskademux ! fakesink", demux_all(src, tracks)),
                   ("mkvextract tracks", extract)], rounds, "korvid read_packets")
            group(f"Remux -map 0 -c copy of {name}", src,
                  [("korvid -map 0 -c copy", [korvid, "-loglevel", "error", "-y", "-i", src, "-map", "0", "-c",
                                              "copy", out + ".korvid.mkv"]),
                   ("mkvmerge -o", ["mkvmerge", "-q", "-o", out + ".mkvmerge.mkv", src]),
                   ("gst demux ! queue ! matroskamux", remux_all(src, out + ".gst.mkv", pads))],
                  rounds, "korvid -map 0 -c copy")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
