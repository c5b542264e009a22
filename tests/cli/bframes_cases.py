#!/usr/bin/env python3
"""End-to-end cases of H.264 with B-frames copied out of Matroska, which
stores presentation times only: the decoding times korvid derives must rise,
so MP4 and MPEG-TS copies keep every frame with its presentation time and
key flag. The inputs are made by korvid's libx264 encoder; the reference
timestamps are mkvinfo's, the copies are read by qtdemux (MP4, MOV) and by
a PES header walk here (TS). The last frame of a Matroska to MOV copy keeps
the block's duration, so qtdemux hands it out too.

    bframes_cases.py --list
    bframes_cases.py --korvid PATH --work DIR --case NAME
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import Failure, expect  # noqa: E402

TOOLS = ["gst-launch-1.0", "mkvinfo"]
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Ctx:
    def __init__(self, korvid, work):
        self.korvid = korvid
        self.work = work

    def path(self, name):
        return os.path.join(self.work, name)


def korvid(ctx, *args):
    r = subprocess.run([ctx.korvid, "-y", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    err = r.stderr.decode(errors="replace")
    expect(r.returncode == 0, f"{args}: status {r.returncode}\n{err[-1500:]}")
    expect("invalid dropping" not in err and "Non-monotonous" not in err, f"{args}:\n{err[-1500:]}")
    return err


def gst(*pipeline):
    return subprocess.run(["gst-launch-1.0", *pipeline], capture_output=True, check=True, timeout=60).stdout.decode()


BLOCK = re.compile(r"(I|P|B) frame, track 1, timestamp (\d+):(\d+):(\d+)\.(\d{9}), size (\d+)")


def mkv_frames(path):
    """(pts in ms, key, size) of each block of track 1, as mkvinfo -s lists them."""
    text = subprocess.run(["mkvinfo", "-s", path], capture_output=True, check=True, timeout=60).stdout.decode()
    rows = []
    for m in BLOCK.findall(text):
        ns = ((int(m[1]) * 60 + int(m[2])) * 60 + int(m[3])) * 1000000000 + int(m[4])
        rows.append((ns // 1000000, m[0] == "I", int(m[5])))
    return rows


BUFFER = re.compile(r"chain.*?\((\d+) bytes, dts: ([^,]+), pts: ([^,]+),.*?flags: ([0-9a-f]+)")


def clock_ns(text):
    if text.strip() == "none":
        return None
    h, m, s = text.strip().split(":")
    sec, frac = s.split(".")
    return ((int(h) * 60 + int(m)) * 60 + int(sec)) * 1000000000 + int(frac)


def qt_buffers(path):
    """(dts ns, pts ns, key) of each video buffer qtdemux hands out."""
    text = gst("filesrc", "location=" + path, "!", "qtdemux", "name=d", "d.video_0", "!", "fakesink",
               "silent=false", "-v")
    return [(clock_ns(m[1]), clock_ns(m[2]), not int(m[3], 16) & 0x2000) for m in BUFFER.findall(text)]


def ts_pes_times(path):
    """(pts, dts) in 90 kHz ticks of each video PES (stream id 0xE0) of a TS."""
    data = open(path, "rb").read()
    expect(len(data) % 188 == 0, "TS size is not a multiple of 188")
    times = []

    def stamp(b):
        return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1

    for off in range(0, len(data), 188):
        p = data[off:off + 188]
        expect(p[0] == 0x47, "lost TS sync")
        if not p[1] & 0x40:
            continue
        pos = 4
        if p[3] & 0x20:
            pos += 1 + p[4]
        if not p[3] & 0x10 or p[pos:pos + 4] != b"\0\0\1\xe0":
            continue
        flags = p[pos + 7] >> 6
        pts = stamp(p[pos + 9:pos + 14]) if flags & 2 else None
        dts = stamp(p[pos + 14:pos + 19]) if flags == 3 else pts
        times.append((pts, dts))
    return times


def bframe_mkv(ctx, name, *x264):
    path = ctx.path(name)
    korvid(ctx, "-f", "graph", "-i", "testsrc=s=320x240:r=25:d=2", "-c:v", "libx264", *x264, path)
    frames = mkv_frames(path)
    expect(len(frames) == 50, f"{name}: {len(frames)} blocks")
    pts = [f[0] for f in frames]
    expect(pts != sorted(pts), f"{name}: no reordered frames")
    return path, frames


INPUTS = [("bf2.mkv", ("-bf", "2")), ("bf3.mkv", ("-bf", "3", "-x264opts", "b-pyramid=normal"))]


@case
def bframes_matroska_to_mp4(ctx):
    """Every frame reaches the MP4 with mkvinfo's pts and key flag; the dts
    rise and never pass the pts; MOV keeps the last frame too."""
    for name, opts in INPUTS:
        src, frames = bframe_mkv(ctx, name, *opts)
        for ext in ("mp4", "mov"):
            dst = ctx.path(name + "." + ext)
            korvid(ctx, "-i", src, "-c", "copy", dst)
            got = qt_buffers(dst)
            expect(len(got) == len(frames), f"{dst}: {len(got)} buffers of {len(frames)}")
            first = got[0][1]
            for i, ((dts, pts, key), (ms, mkey, _)) in enumerate(zip(got, frames)):
                expect(pts - first == ms * 1000000, f"{dst} frame {i}: pts {pts - first} ns, mkvinfo {ms} ms")
                expect(key == mkey, f"{dst} frame {i}: key {key}, mkvinfo {mkey}")
                expect(dts is not None and dts <= pts, f"{dst} frame {i}: dts {dts} pts {pts}")
            dts = [g[0] for g in got]
            expect(all(a < b for a, b in zip(dts, dts[1:])), f"{dst}: dts do not rise: {dts[:8]}")


@case
def bframes_matroska_to_ts(ctx):
    """The TS copy has one PES per frame with mkvinfo's pts, and rising dts."""
    for name, opts in INPUTS:
        src, frames = bframe_mkv(ctx, name, *opts)
        dst = ctx.path(name + ".ts")
        korvid(ctx, "-i", src, "-c", "copy", "-bsf:v", "h264_mp4toannexb", dst)
        times = ts_pes_times(dst)
        expect(len(times) == len(frames), f"{dst}: {len(times)} PES of {len(frames)}")
        first = times[0][0]
        for i, ((pts, dts), (ms, _, _)) in enumerate(zip(times, frames)):
            expect(pts - first == ms * 90, f"{dst} PES {i}: pts {pts - first}, mkvinfo {ms} ms")
            expect(dts <= pts, f"{dst} PES {i}: dts {dts} above pts {pts}")
        dts = [t[1] for t in times]
        expect(all(a < b for a, b in zip(dts, dts[1:])), f"{dst}: dts do not rise: {dts[:8]}")


@case
def last_frame_matroska_to_mov(ctx):
    """Without B-frames too, the last block's duration reaches the MOV, so
    qtdemux counts every frame."""
    src = ctx.path("p.mkv")
    korvid(ctx, "-f", "graph", "-i", "testsrc=s=160x120:r=25:d=1", "-c:v", "libx264", "-bf", "0", src)
    frames = mkv_frames(src)
    dst = ctx.path("p.mov")
    korvid(ctx, "-i", src, "-c", "copy", dst)
    got = qt_buffers(dst)
    expect(len(frames) == 25 and len(got) == 25, f"{len(got)} buffers of {len(frames)}")


def main():
    return media.case_main(CASES, TOOLS, Ctx, Failure)


if __name__ == "__main__":
    sys.exit(main())
