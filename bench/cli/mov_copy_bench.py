#!/usr/bin/env python3
"""Whole-command stream copy into MP4 and QuickTime: korvid -c copy next to
GStreamer doing the same remux, each pair in one run.

    mov_copy_bench.py PATH/TO/korvid [size_mib] [rounds] [workdir]

Two inputs of about size_mib MiB each (default 1024) are made by GStreamer
in workdir (default /dev/shm): H.264 (x264enc) with MP3 (lamemp3enc) in
Matroska, and MJPEG (jpegenc) with PCM in AVI. Then, alternating in each
round, korvid copies the Matroska file to MP4 next to
"matroskademux ! mp4mux", and the AVI file to MOV next to
"avidemux ! qtmux". For every command the median, minimum and maximum
wall-clock time, the input MiB/s, the ratio to its GStreamer pair and the
peak resident memory (/usr/bin/time -v) are printed. Outputs are removed
after each run. Asserts nothing.
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


# Queues that hold a few seconds whatever the bit rate: with the default
# byte limit a fast video stream fills its queue before the muxer has seen
# the audio it waits for, and the pipeline stalls.
QUEUE = ["queue", "max-size-bytes=0", "max-size-buffers=0", "max-size-time=5000000000"]


def gst(*pipeline):
    subprocess.run(["gst-launch-1.0", "-q", *pipeline], check=True, capture_output=True)


def make_inputs(work, size_mib):
    """Snow pictures keep every frame at the rate asked, so the sizes are
    known in advance."""
    mkv = os.path.join(work, "h264_mp3.mkv")
    seconds = 60
    kbps = size_mib * 8 * 1024 // seconds
    gst("videotestsrc", "pattern=snow", f"num-buffers={25 * seconds}", "!",
        "video/x-raw,format=I420,width=1280,height=720,framerate=25/1", "!", "x264enc", f"bitrate={kbps}", "speed-preset=ultrafast",
        "key-int-max=50", "!", "matroskamux", "name=m", "!", "filesink", f"location={mkv}",
        "audiotestsrc", f"num-buffers={seconds * 44100 // 1152}", "samplesperbuffer=1152", "!",
        "audio/x-raw,rate=44100,channels=2", "!", "lamemp3enc", "target=bitrate", "bitrate=192", "!", "m.")
    avi = os.path.join(work, "mjpeg_pcm.avi")
    # jpegenc at quality 90 gives about 0.9 MiB per 1280x720 snow picture.
    probe = os.path.join(work, "probe.jpg")
    gst("videotestsrc", "pattern=snow", "num-buffers=1", "!", "video/x-raw,width=1280,height=720", "!", "jpegenc",
        "quality=90", "!", "filesink", f"location={probe}")
    frames = max(25, size_mib * MIB // os.path.getsize(probe))
    os.remove(probe)
    gst("videotestsrc", "pattern=snow", f"num-buffers={frames}", "!",
        "video/x-raw,width=1280,height=720,framerate=25/1", "!", "jpegenc", "quality=90", "!", "avimux", "name=m", "!",
        "filesink", f"location={avi}", "audiotestsrc", f"num-buffers={frames * 48000 // 25 // 1920}",
        "samplesperbuffer=1920", "!", "audio/x-raw,format=S16LE,rate=48000,channels=2", "!", "m.")
    return mkv, avi


def run(argv):
    t0 = time.perf_counter()
    r = subprocess.run(["/usr/bin/time", "-v", *argv], capture_output=True, text=True)
    dt = time.perf_counter() - t0
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
    if r.returncode:
        raise SystemExit(f"{argv[0]} failed: {r.stderr[-600:]}")
    return dt, int(m.group(1)) if m else 0


def main():
    korvid = sys.argv[1]
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = sys.argv[4] if len(sys.argv) > 4 else "/dev/shm"
    for tool in ("gst-launch-1.0", "/usr/bin/time"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing (scripts/install-deps.sh)")
    work = os.path.join(work, f"kv_mov_bench_{os.getpid()}")
    os.makedirs(work)
    try:
        mkv, avi = make_inputs(work, size_mib)
        out = os.path.join(work, "out")
        pairs = [
            (mkv, "H.264 + MP3 Matroska to MP4",
             ("korvid -c copy", [korvid, "-loglevel", "error", "-y", "-i", mkv, "-c", "copy", out + ".mp4"]),
             ("gst matroskademux ! mp4mux",
              ["gst-launch-1.0", "-q", "filesrc", f"location={mkv}", "!", "matroskademux", "name=d", "mp4mux",
               "name=m", "!", "filesink", f"location={out}.gst.mp4", "d.video_0", "!", *QUEUE, "!", "m.video_0",
               "d.audio_0", "!", *QUEUE, "!", "mpegaudioparse", "!", "m.audio_0"])),
            (avi, "MJPEG + PCM AVI to MOV",
             ("korvid -c copy", [korvid, "-loglevel", "error", "-y", "-i", avi, "-c", "copy", out + ".mov"]),
             ("gst avidemux ! qtmux",
              ["gst-launch-1.0", "-q", "filesrc", f"location={avi}", "!", "avidemux", "name=d", "qtmux", "name=m",
               "!", "filesink", f"location={out}.gst.mov", "d.video_0", "!", *QUEUE, "!", "m.video_0", "d.audio_0",
               "!", *QUEUE, "!", "m.audio_0"])),
        ]
        for src, title, ours, theirs in pairs:
            times = {ours[0]: [], theirs[0]: []}
            peak = {ours[0]: 0, theirs[0]: 0}
            for _ in range(rounds):
                for label, argv in (ours, theirs):
                    dt, rss = run(argv)
                    times[label].append(dt)
                    peak[label] = max(peak[label], rss)
                    for f in os.listdir(work):
                        if f.startswith("out"):
                            os.remove(os.path.join(work, f))
            size = os.path.getsize(src) / MIB
            base = statistics.median(times[theirs[0]])
            print(f"{title}: {size:.0f} MiB, {rounds} rounds (pairs alternating)")
            for label in (ours[0], theirs[0]):
                med = statistics.median(times[label])
                print(f"  {label:30s} median {med:7.3f} s ({size / med:7.1f} MiB/s), min {min(times[label]):.3f}, "
                      f"max {max(times[label]):.3f}, {base / med:5.2f}x GStreamer, peak {peak[label] / 1024:.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
