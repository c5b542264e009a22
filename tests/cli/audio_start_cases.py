#!/usr/bin/env python3
"""End-to-end cases of audio whose first packets lie before time 0 (the
encoder delay of AAC), copied out of Matroska: `korvid -i a.mkv -c copy`
into Matroska, MP4 and MPEG-TS.

The input is 2 s of a tone encoded by libvo_aacenc into Matroska, whose
first two blocks sit at -33 ms and -12 ms (mkvinfo reads them so). Every
output must keep every packet, byte for byte and in order, at strictly
rising times 1024 samples apart: mkvinfo reads the Matroska output,
GStreamer's qtdemux and faad the MP4, tshark and ts2es the transport stream.

    audio_start_cases.py --list
    audio_start_cases.py --korvid PATH --work DIR --case NAME
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402

from cli_cases import Context, Failure, expect, shown  # noqa: E402

TOOLS = ["mkvinfo", "gst-launch-1.0", "faad", "tshark", "ts2es", "soxi"]
RATE = 48000
FRAME = 1024 / RATE


def path(ctx, name):
    return os.path.join(ctx.work, name)


def out(cmd):
    return subprocess.run(cmd, capture_output=True, check=True, timeout=60).stdout.decode(errors="replace")


def korvid(ctx, *args):
    r = ctx.run(["-y", "-loglevel", "error", *args])
    expect(r.status == 0, f"korvid {' '.join(args)}: status {r.status}\n{shown(r.err)}")


def mkv_blocks(path):
    """(time in seconds, size, adler) of every block, in file order, as mkvinfo reads them."""
    blocks = []
    for line in out(["mkvinfo", "-s", path]).splitlines():
        m = re.search(r"timestamp (-?)(\d+):(\d+):([\d.]+), size (\d+), adler (0x[0-9a-f]+)", line)
        if m:
            t = int(m.group(2)) * 3600 + int(m.group(3)) * 60 + float(m.group(4))
            blocks.append((-t if m.group(1) else t, int(m.group(5)), m.group(6)))
    return blocks


def aac_input(ctx):
    korvid(ctx, "-f", "graph", "-i", f"aevalsrc=0.5*sin(440*2*PI*t):s={RATE}:d=2", "-c:a", "libvo_aacenc", "a.mkv")
    blocks = mkv_blocks(path(ctx, "a.mkv"))
    expect(len(blocks) >= 94, f"{len(blocks)} blocks in the input")
    expect(blocks[0][0] < 0 and blocks[1][0] < 0 and blocks[2][0] > 0,
           f"the input does not start before 0: {blocks[:3]}")
    return blocks


def expect_spacing(times, first, what):
    """Strictly rising, and packet k at first + k frames (the millisecond
    clock of Matroska rounds every time by up to half a millisecond)."""
    expect(all(b > a for a, b in zip(times, times[1:])), f"{what}: times not strictly rising: {times[:6]}")
    for k, t in enumerate(times):
        expect(abs(t - (first + k * FRAME)) <= 0.0011, f"{what}: packet {k} at {t}, expected {first + k * FRAME}")


def case_mkv_to_mkv(ctx):
    """Matroska stores times before 0: the copy holds the very same blocks."""
    blocks = aac_input(ctx)
    korvid(ctx, "-i", "a.mkv", "-c", "copy", "out.mkv")
    copied = mkv_blocks(path(ctx, "out.mkv"))
    expect(copied == blocks, f"blocks differ: {copied[:4]} against {blocks[:4]}")
    expect_spacing([b[0] for b in copied], blocks[0][0], "out.mkv")


def case_mkv_to_mp4(ctx):
    """MP4 sample times start at 0: the whole track moves by the delay, every
    sample keeps its size and its 1024-sample spacing, faad decodes it."""
    blocks = aac_input(ctx)
    korvid(ctx, "-i", "a.mkv", "-c", "copy", "out.mp4")
    log = out(["gst-launch-1.0", "filesrc", "location=" + path(ctx, "out.mp4"), "!", "qtdemux", "!",
               "fakesink", "silent=false", "-v"])
    samples = []
    for m in re.finditer(r"chain.*?\((\d+) bytes, dts: ([\d:.]+), pts: ([\d:.]+)", log):
        h, mi, s = m.group(3).split(":")
        samples.append((int(m.group(1)), int(h) * 3600 + int(mi) * 60 + float(s)))
    expect([s for s, _ in samples] == [b[1] for b in blocks],
           f"{len(samples)} samples of sizes {[s for s, _ in samples][:6]}, input {[b[1] for b in blocks][:6]}")
    expect_spacing([t for _, t in samples], 0.0, "out.mp4")
    subprocess.run(["faad", "-q", "-o", path(ctx, "out.wav"), path(ctx, "out.mp4")], check=True, capture_output=True,
                   timeout=60)
    seconds = float(media.soxi(path(ctx, "out.wav"), "-D"))
    expect(1.95 < seconds < 2.1, f"faad decodes {seconds} s")


def case_mkv_to_ts(ctx):
    """Transport stream: every AAC frame in its ADTS frame, the PES times
    rising with the frames they carry, the first one the delay earlier than
    where the first frame of time 0 would be."""
    blocks = aac_input(ctx)
    korvid(ctx, "-i", "a.mkv", "-c", "copy", "out.ts")
    ts = path(ctx, "out.ts")
    subprocess.run(["ts2es", "-pid", "256", ts, path(ctx, "out.aac")], check=True, capture_output=True, timeout=60)
    with open(path(ctx, "out.aac"), "rb") as f:
        aac = f.read()
    sizes, pos = [], 0
    while pos + 7 <= len(aac):
        expect(aac[pos] == 0xFF and aac[pos + 1] & 0xF6 == 0xF0, f"no ADTS header at {pos}")
        n = ((aac[pos + 3] & 3) << 11) | (aac[pos + 4] << 3) | (aac[pos + 5] >> 5)
        sizes.append(n - 7)
        pos += n
    expect(pos == len(aac), f"{len(aac) - pos} bytes after the last ADTS frame")
    expect(sizes == [b[1] for b in blocks], f"ADTS payload sizes {sizes[:6]}, input {[b[1] for b in blocks][:6]}")
    # Each PES carries whole ADTS frames: its pts is the time of its first.
    rows = out(["tshark", "-r", ts, "-T", "fields", "-e", "mpeg-pes.pts", "-e", "mpeg-pes.length", "-e",
                "mpeg-pes.header_data_length", "-Y", "mpeg-pes.pts"]).split("\n")
    pes = [(float(p), int(n) - 3 - int(h)) for p, n, h in (r.split("\t") for r in rows if r)]
    expect(sum(n for _, n in pes) == len(aac), f"PES payloads {sum(n for _, n in pes)} bytes, ADTS {len(aac)}")
    first = pes[0][0]
    frame, used = 0, 0
    for k, (pts, length) in enumerate(pes):
        expected = first + (blocks[frame][0] - blocks[0][0])
        expect(abs(pts - expected) <= 0.0011, f"PES {k} at {pts}, its first frame {frame} belongs at {expected}")
        end = used + length
        while used < end:
            used += sizes[frame] + 7
            frame += 1
        expect(used == end, f"PES {k} ends inside an ADTS frame")
    expect_spacing([first + (b[0] - blocks[0][0]) for b in blocks], first, "input times")


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    return media.case_main(CASES, TOOLS, lambda korvid, work: Context(os.path.abspath(korvid), work, None),
                           (Failure, media.ToolMissing, subprocess.CalledProcessError))


if __name__ == "__main__":
    sys.exit(main())
