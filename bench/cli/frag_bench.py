#!/usr/bin/env python3
"""Whole-command fragmented MP4 and Smooth Streaming output: korvid next to
GStreamer's mp4mux (fragment-duration, streamable) and ismlmux.

    frag_bench.py PATH/TO/korvid [size_mib] [rounds] [workdir]

Inputs, written into workdir (default /dev/shm): a segment of 1280x720
noise encoded by GStreamer's x264enc (20 Mb/s, a key frame every 2 s) with
MP3 from lame, appended by mkvmerge up to about size_mib MiB (default
1024); the same with the audio converted to AAC by korvid (vo-aacenc).

Cases, each pair alternating once per round (A B A B ...), so that a slow
moment of the shared machine hits both:
  - fragmented copy of the H.264 + MP3 file: korvid -c copy -movflags
    frag_keyframe+empty_moov next to matroskademux ! mp4mux
    fragment-duration=2000 streamable=true;
  - ISMV of the H.264 + AAC file: korvid -c copy -f ismv next to
    matroskademux ! ismlmux;
  - peak memory of the fragmented copy for 10 and 60 minutes of a small
    (320x240, 300 kb/s) input: it must not grow with the input.
Prints the median, minimum and maximum wall-clock time, MB/s of input, the
ratio of GStreamer's time to korvid's, and the peak resident memory
(/usr/bin/time -v). Asserts nothing.
"""
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_bench import run_once  # noqa: E402

MIB = 1 << 20


def sh(argv, **kw):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def segment(work, name, seconds, size, bitrate, pattern, korvid=None):
    """seconds of H.264 from x264enc and MP3 from lame, in Matroska; with
    korvid also the same video with AAC (name.aac.mkv)."""
    video, wav, mp3, out = (os.path.join(work, f"{name}.{ext}") for ext in ("v.mkv", "wav", "mp3", "mkv"))
    w, h = size
    sh(["gst-launch-1.0", "-q", "videotestsrc", f"pattern={pattern}", f"num-buffers={seconds * 25}", "!",
        f"video/x-raw,format=I420,width={w},height={h},framerate=25/1", "!", "x264enc", "speed-preset=ultrafast",
        f"bitrate={bitrate}", "key-int-max=50", "!", "matroskamux", "!", "filesink", f"location={video}"])
    sh(["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", str(seconds), "sine", "300-3000"])
    sh(["lame", "--quiet", "-b", "128", wav, mp3])
    sh(["mkvmerge", "-q", "-o", out, video, "--disable-lacing", mp3])
    if korvid:
        sh([korvid, "-loglevel", "error", "-nostats", "-y", "-i", video, "-i", wav, "-map", "0:v", "-map", "1:a",
            "-c:v", "copy", "-c:a", "libvo_aacenc", "-b:a", "128k", os.path.join(work, name + ".aac.mkv")])
    for p in (video, wav, mp3):
        os.unlink(p)
    return out


def appended(work, name, seg, copies):
    out = os.path.join(work, name + ".mkv")
    argv = ["mkvmerge", "-q", "-o", out, seg]
    for _ in range(copies - 1):
        argv += ["+", seg]
    sh(argv)
    return out


def bench_pair(name, src, cmds, rounds, outputs):
    size_mb = os.path.getsize(src) / 1e6
    times = {label: [] for label, _ in cmds}
    rss = {label: 0 for label, _ in cmds}
    for _ in range(rounds):
        for label, argv in cmds:
            for o in outputs:
                if os.path.exists(o):
                    os.unlink(o)
            t, kb = run_once(argv)
            times[label].append(t)
            rss[label] = max(rss[label], kb)
    print(f"{name} ({size_mb:.0f} MB in):")
    med = {}
    for label, _ in cmds:
        if None in times[label]:
            print(f"  {label:40s} failed")
            continue
        med[label] = statistics.median(times[label])
        print(f"  {label:40s} median {med[label]:7.3f} s  min {min(times[label]):7.3f}  max {max(times[label]):7.3f}"
              f"  {size_mb / med[label]:8.1f} MB/s  peak {rss[label] / 1024:8.1f} MiB")
    labels = [label for label, _ in cmds]
    if len(med) == 2:
        print(f"  {labels[1]} / {labels[0]} time: {med[labels[1]] / med[labels[0]]:.2f}x")


def main():
    korvid = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = os.path.join(sys.argv[4] if len(sys.argv) > 4 else "/dev/shm", f"korvid-frag-{os.getpid()}")
    os.makedirs(work)
    quiet = [korvid, "-loglevel", "error", "-nostats", "-y"]
    try:
        seg = segment(work, "seg", 20, (1280, 720), 20000, "snow", korvid)
        copies = max(1, round(size * MIB / os.path.getsize(seg)))
        mp3 = appended(work, "big_mp3", seg, copies)
        aac = appended(work, "big_aac", os.path.join(work, "seg.aac.mkv"), copies)
        os.unlink(seg)
        os.unlink(os.path.join(work, "seg.aac.mkv"))
        out = os.path.join(work, "out")
        bench_pair("fragmented copy, H.264 + MP3", mp3, [
            ("korvid -c copy frag_keyframe+empty_moov",
             quiet + ["-i", mp3, "-c", "copy", "-movflags", "frag_keyframe+empty_moov", out + ".mp4"]),
            ("gst mp4mux fragment-duration=2000",
             ["gst-launch-1.0", "-q", "mp4mux", "name=m", "fragment-duration=2000", "streamable=true", "!",
              "filesink", f"location={out}.gst.mp4", "filesrc", f"location={mp3}", "!", "matroskademux", "name=d",
              "d.video_0", "!", "queue", "!", "m.video_0", "d.audio_0", "!", "queue", "!", "mpegaudioparse", "!",
              "m.audio_0"]),
        ], rounds, [out + ".mp4", out + ".gst.mp4"])
        bench_pair("ISMV, H.264 + AAC", aac, [
            ("korvid -c copy -f ismv (2 s)",
             quiet + ["-i", aac, "-c", "copy", "-frag_duration", "2000000", "-f", "ismv", out + ".ismv"]),
            ("gst ismlmux fragment-duration=2000",
             ["gst-launch-1.0", "-q", "ismlmux", "name=m", "fragment-duration=2000", "!", "filesink",
              f"location={out}.gst.ismv", "filesrc", f"location={aac}", "!", "matroskademux", "name=d", "d.video_0",
              "!", "queue", "!", "m.video_0", "d.audio_0", "!", "queue", "!", "aacparse", "!", "m.audio_0"]),
        ], rounds, [out + ".ismv", out + ".gst.ismv"])
        for p in (mp3, aac):
            os.unlink(p)
        small = segment(work, "small", 60, (320, 240), 300, "ball")
        for minutes in (10, 60):
            src = appended(work, f"long{minutes}", small, minutes)
            t, kb = run_once(quiet + ["-i", src, "-c", "copy", "-movflags", "frag_keyframe+empty_moov",
                                      out + ".long.mp4"])
            print(f"fragmented copy of {minutes} minutes ({os.path.getsize(src) / 1e6:.0f} MB): "
                  f"{t:.2f} s, peak {kb / 1024:.1f} MiB")
            os.unlink(src)
    finally:
        for f in os.listdir(work):
            os.unlink(os.path.join(work, f))
        os.rmdir(work)


if __name__ == "__main__":
    main()
