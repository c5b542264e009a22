#!/usr/bin/env python3
"""Whole-process throughput and peak memory of remuxing large WAV and AVI
files through examples/remux, next to cp of the same file.

    remux_bench.py PATH/TO/remux [size_mib] [workdir]

Writes a WAV (16-bit stereo PCM) and an AVI (raw 640x480 RGB video) of about
size_mib MiB each (default 1024), then for each prints the wall-clock time,
the throughput in MB/s and the peak resident memory of the child, for cp and
for remux. A second run at a quarter of the size shows whether the peak
memory grows with the file. Asserts nothing.
"""
import os
import struct
import sys
import tempfile
import time

MIB = 1 << 20


def write_wav(path, size):
    data = size - 44
    data -= data % 4
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE")
        f.write(b"fmt " + struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16))
        f.write(b"data" + struct.pack("<I", data))
        block = bytes(range(256)) * (MIB // 256)
        left = data
        while left:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n


def write_avi(path, size):
    """A plain AVI (no OpenDML) of raw frames: RIFF hdrl, movi, idx1."""
    w, h = 640, 480
    frame = w * h * 3
    frames = max(1, min(size // (frame + 24), ((1 << 30) - 8192) // (frame + 8)))
    strh = struct.pack("<4s4sIHHIIIIIIIIHHHH", b"vids", b"\0\0\0\0", 0, 0, 0, 0, 1, 25, 0, frames, 0,
                       0xFFFFFFFF, 0, 0, 0, w, h)
    strf = struct.pack("<IiiHHIIiiII", 40, w, -h, 1, 24, 0, frame, 0, 0, 0, 0)
    strl = b"strl" + b"strh" + struct.pack("<I", len(strh)) + strh + b"strf" + struct.pack("<I", len(strf)) + strf
    avih = struct.pack("<IIIIIIIIII16x", 40000, frame * 25, 0, 0x910, frames, 0, 1, frame, w, h)
    hdrl = b"hdrl" + b"avih" + struct.pack("<I", len(avih)) + avih + b"LIST" + struct.pack("<I", len(strl)) + strl
    movi_size = 4 + frames * (8 + frame)
    idx1_size = 16 * frames
    riff_size = 4 + 8 + len(hdrl) + 8 + movi_size + 8 + idx1_size
    payload = (bytes(range(256)) * (frame // 256 + 1))[:frame]
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", riff_size) + b"AVI ")
        f.write(b"LIST" + struct.pack("<I", len(hdrl)) + hdrl)
        f.write(b"LIST" + struct.pack("<I", movi_size) + b"movi")
        chunk = b"00dc" + struct.pack("<I", frame) + payload
        for _ in range(frames):
            f.write(chunk)
        f.write(b"idx1" + struct.pack("<I", idx1_size))
        for i in range(frames):
            f.write(b"00dc" + struct.pack("<III", 0x10, 4 + i * (8 + frame), frame))


def run(argv):
    """Runs a child and returns (seconds, peak resident MiB)."""
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        try:
            os.execvp(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{' '.join(argv)} failed with status {status}")
    return elapsed, usage.ru_maxrss / 1024.0


def bench(remux, workdir, size_mib):
    for kind, writer in (("wav", write_wav), ("avi", write_avi)):
        src = os.path.join(workdir, f"bench_in.{kind}")
        writer(src, size_mib * MIB)
        size = os.path.getsize(src)
        for name, argv in (("cp", ["cp", src, os.path.join(workdir, f"bench_cp.{kind}")]),
                           ("remux", [remux, src, os.path.join(workdir, f"bench_out.{kind}")])):
            run(argv)  # warm the page cache
            best, peak = min(run(argv) for _ in range(2))
            print(f"{kind} {size / MIB:7.0f} MiB {name:6s} {best:7.2f} s {size / best / 1e6:8.0f} MB/s"
                  f"  peak {peak:7.1f} MiB")
        for f in ("bench_in", "bench_cp", "bench_out"):
            try:
                os.remove(os.path.join(workdir, f"{f}.{kind}"))
            except FileNotFoundError:
                pass


def main():
    remux = sys.argv[1]
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    workdir = sys.argv[3] if len(sys.argv) > 3 else tempfile.gettempdir()
    bench(remux, workdir, size_mib)
    bench(remux, workdir, max(1, size_mib // 4))


if __name__ == "__main__":
    main()
