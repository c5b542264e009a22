#!/usr/bin/env python3
"""Whole-command transcoding: korvid next to sox (audio) and next to the
scaler's own benchmark (video).

    transcode_bench.py PATH/TO/korvid [minutes] [rounds] [workdir] [PATH/TO/pxscale_bench]

Audio: a WAV of `minutes` (default 10) of a 997 Hz sine, 44.1 kHz s16 stereo,
converted to 48 kHz float by korvid (-c:a pcm_f32le -ar 48000) and by sox with
its default "rate" effect (sox -D, no dither), each command once per round,
alternating. Prints the median, minimum and maximum wall-clock time, the
ratio to sox, and each output's quality: the level of everything that is not
the 997 Hz tone, relative to the tone (dB, lower is better), measured on one
second from the middle of the file.

Video: 1080p raw yuv420p (in a raw AVI, 250 frames) scaled to 720p
(bicubic, the tool's default) by korvid. With the path of scale_bench, its
BM_pxs_bicubic_720p case runs in the same rounds, alternating with korvid,
and the tool's time per picture is set against the scaler's alone.

With KORVID_BASELINE set to another korvid, that one runs alternating too
(before/after figures from one run). Asserts nothing.
"""
import json
import os
import statistics
import subprocess
import sys
import time

import numpy


def run(argv):
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode:
        sys.stderr.write(proc.stderr.decode(errors="replace")[-2000:])
        return None
    return time.perf_counter() - start


def wav_samples(path):
    blob = open(path, "rb").read()
    pos = 12
    while pos + 8 <= len(blob):
        tag, size = blob[pos:pos + 4], int.from_bytes(blob[pos + 4:pos + 8], "little")
        if tag == b"data":
            return numpy.frombuffer(blob[pos + 8:pos + 8 + size], "<f4")
        pos += 8 + size + (size & 1)
    raise SystemExit(f"{path}: no data chunk")


def residual_db(path, rate=48000, freq=997.0):
    """Everything but the tone in one second of the middle of the left channel."""
    x = wav_samples(path)[0::2].astype(numpy.float64)
    mid = len(x) // 2
    seg = x[mid:mid + rate]
    t = numpy.arange(len(seg)) / rate
    basis = numpy.stack([numpy.sin(2 * numpy.pi * freq * t), numpy.cos(2 * numpy.pi * freq * t)], axis=1)
    coef, *_ = numpy.linalg.lstsq(basis, seg, rcond=None)
    rest = seg - basis @ coef
    return 10 * numpy.log10(numpy.mean(rest ** 2) / numpy.mean((basis @ coef) ** 2))


def bench(name, cmds, rounds, outputs, base_label):
    times = {label: [] for label, _ in cmds}
    for _ in range(rounds):
        for label, argv in cmds:
            for o in outputs:
                if o in argv and os.path.exists(o):
                    os.unlink(o)
            times[label].append(run(argv))
    print(f"{name}:")
    base = statistics.median(times[base_label]) if None not in times[base_label] else None
    for label, _ in cmds:
        if None in times[label]:
            print(f"  {label:28s} failed")
            continue
        med = statistics.median(times[label])
        ratio = f"{base / med:5.2f}x as fast as {base_label}" if base else ""
        print(f"  {label:28s} median {med:7.3f} s  min {min(times[label]):7.3f}  max {max(times[label]):7.3f}  {ratio}")


def write_yuv_avi(path, frames):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "cli"))
    w, h = 1920, 1080
    size = w * h * 3 // 2
    rng = numpy.random.default_rng(7)
    picture = rng.integers(0, 256, size, dtype=numpy.uint8).tobytes()
    import struct
    def chunk(fourcc, payload):
        return fourcc + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) & 1 else b"")
    strh = b"vids" + b"I420" + struct.pack("<IHHIIIIIIII4h", 0, 0, 0, 0, 1, 25, 0, frames, size, 0xFFFFFFFF, 0, 0, 0,
                                           w, h)
    strf = struct.pack("<IiiHH4sIiiII", 40, w, h, 1, 12, b"I420", size, 0, 0, 0, 0)
    avih = struct.pack("<IIIIIIIIII4I", 40000, 0, 0, 0x10, frames, 0, 1, 0, w, h, 0, 0, 0, 0)
    hdrl = chunk(b"LIST", b"hdrl" + chunk(b"avih", avih) + chunk(b"LIST", b"strl" + chunk(b"strh", strh) +
                                                                 chunk(b"strf", strf)))
    with open(path, "wb") as f:
        movi_size = 4 + frames * (8 + size)
        index = b""
        f.write(b"RIFF" + struct.pack("<I", 4 + len(hdrl) + 8 + movi_size + 8 + 16 * frames) + b"AVI " + hdrl)
        f.write(b"LIST" + struct.pack("<I", movi_size) + b"movi")
        for n in range(frames):
            index += b"00dc" + struct.pack("<III", 0x10, 4 + n * (8 + size), size)
            f.write(chunk(b"00dc", picture))
        f.write(chunk(b"idx1", index))


def scaler_ms(scale_bench):
    """Milliseconds per picture of the scaler alone (bicubic 1080p -> 720p)."""
    proc = subprocess.run([scale_bench, "--benchmark_filter=^BM_pxs_bicubic_720p$", "--benchmark_format=json"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    run = json.loads(proc.stdout)["benchmarks"][0]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[run.get("time_unit", "ns")]
    return run["real_time"] * scale


def video_bench(korvid, avi, avi_out, frames, rounds, scale_bench):
    tools = [("korvid", korvid)]
    if os.environ.get("KORVID_BASELINE"):
        tools.append(("korvid (baseline)", os.path.abspath(os.environ["KORVID_BASELINE"])))
    times = {label: [] for label, _ in tools}
    scaler = []
    for _ in range(rounds):
        for label, exe in tools:
            if os.path.exists(avi_out):
                os.unlink(avi_out)
            times[label].append(run([exe, "-loglevel", "error", "-nostats", "-y", "-i", avi, "-c:v", "rawvideo",
                                     "-s", "1280x720", avi_out]))
        if scale_bench:
            scaler.append(scaler_ms(scale_bench))
    print(f"{frames} frames 1080p yuv420p -> 720p (raw AVI), ms per picture:")
    base = statistics.median(scaler) if scaler else None
    if base:
        print(f"  {'scaler alone':28s} median {base:7.3f}  min {min(scaler):7.3f}  max {max(scaler):7.3f}")
    for label, _ in tools:
        if None in times[label]:
            print(f"  {label:28s} failed")
            continue
        per = [t * 1000 / frames for t in times[label]]
        med = statistics.median(per)
        extra = f"  the tool adds {100 * (med / base - 1):5.1f} % over the scaler" if base else ""
        print(f"  {label:28s} median {med:7.3f}  min {min(per):7.3f}  max {max(per):7.3f}{extra}")


def main():
    korvid = os.path.abspath(sys.argv[1])
    minutes = float(sys.argv[2]) if len(sys.argv) > 2 else 10
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = sys.argv[4] if len(sys.argv) > 4 else "/dev/shm"
    scale_bench = sys.argv[5] if len(sys.argv) > 5 else None
    tag = os.path.join(work, f"korvid-transcode-{os.getpid()}")
    src, ours, theirs = tag + ".wav", tag + "-korvid.wav", tag + "-sox.wav"
    avi, avi_out = tag + ".avi", tag + "-720p.avi"
    try:
        subprocess.run(["sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", src, "synth", str(minutes * 60),
                        "sine", "997", "vol", "0.5"], check=True)
        cmds = [("sox rate (default)", ["sox", "-R", "-D", src, "-e", "floating-point", "-b", "32", theirs,
                                        "rate", "48000"]),
                ("korvid pcm_f32le -ar 48000", [korvid, "-loglevel", "error", "-nostats", "-y", "-i", src,
                                                "-c:a", "pcm_f32le", "-ar", "48000", ours])]
        bench(f"{minutes:g} min 44.1 kHz s16 stereo -> 48 kHz float", cmds, rounds, [ours, theirs],
              "sox rate (default)")
        for label, out in (("sox", theirs), ("korvid", ours)):
            if os.path.exists(out):
                print(f"  quality {label:8s} residual {residual_db(out):7.1f} dB below the tone")

        frames = 250
        write_yuv_avi(avi, frames)
        video_bench(korvid, avi, avi_out, frames, rounds, scale_bench)
    finally:
        for p in (src, ours, theirs, avi, avi_out):
            if os.path.exists(p):
                os.unlink(p)


if __name__ == "__main__":
    main()
