#!/usr/bin/env python3
"""End-to-end cases of tracker modules read by the tool: ProTracker (MOD),
Scream Tracker 3 (S3M) and FastTracker 2 (XM) modules built here byte by
byte, converted by `korvid -i song.xx out.wav`; the samples must equal
libmodplug's own rendering (modplug_render) and the names and length must
agree with openmpt123 --info and xmp --load-only, players of their own.

    module_cases.py --list
    module_cases.py --korvid PATH --modplug-render PATH --work DIR --case NAME
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import Context, Failure, expect, shown  # noqa: E402

RENDER = None


def square(length, period):
    """Signed 8-bit square wave samples."""
    return bytes(0x50 if (i // period) % 2 else 0xB0 for i in range(length))


def pad(text, width):
    raw = text.encode()
    return raw[:width] + b"\0" * (width - min(width, len(raw)))


# ---- ProTracker ----------------------------------------------------------

def make_mod(title, samples):
    """4 channels, "M.K.", one pattern: notes of sample 1 and 2 every 16 rows."""
    out = pad(title, 20)
    for i in range(31):
        name = samples[i] if i < len(samples) else ""
        words = 128 if i < len(samples) else 0
        out += pad(name, 22) + struct.pack(">HBBHH", words, 0, 64 if words else 0, 0, words or 1)
    out += bytes([1, 0x7F]) + bytes(128) + b"M.K."
    for row in range(64):
        for ch in range(4):
            if row % 16 == 0 and ch < 2:
                smp, period = ch + 1, 428 if ch == 0 else 856
                out += bytes([(smp & 0xF0) | period >> 8, period & 0xFF, (smp & 0x0F) << 4, 0])
            else:
                out += bytes(4)
    for i in range(len(samples)):
        out += square(256, 8 << i)
    return out


# ---- Scream Tracker 3 ------------------------------------------------------

def make_s3m(title, samples):
    """Four channels, one pattern; each sample a looped square wave."""
    orders = bytes([0, 255])
    n_ins, n_pat = len(samples), 1
    header_end = 0x60 + len(orders) + 2 * n_ins + 2 * n_pat
    para = lambda off: off // 16  # noqa: E731
    align = lambda off: (off + 15) & ~15  # noqa: E731
    ins_offsets, pos = [], align(header_end)
    for _ in samples:
        ins_offsets.append(pos)
        pos = align(pos + 0x50)
    pat_offset = pos
    # Packed pattern: channel 0 plays C-5 of sample 1 on row 0 and 32,
    # channel 1 plays G-4 of sample 2 on rows 16 and 48; speed 6 tempo 125.
    rows = b""
    for row in range(64):
        if row % 32 == 0:
            rows += bytes([0x20 | 0, 0x50, 1])
        if row % 32 == 16:
            rows += bytes([0x20 | 1, 0x47, 2 if n_ins > 1 else 1])
        rows += b"\0"
    pattern = struct.pack("<H", len(rows) + 2) + rows
    pos = align(pat_offset + len(pattern))
    data_offsets = []
    for i, _ in enumerate(samples):
        data_offsets.append(pos)
        pos = align(pos + 512)
    out = bytearray(pos)
    head = pad(title, 28) + bytes([0x1A, 16, 0, 0]) + struct.pack("<HHHHHH", len(orders), n_ins, n_pat, 0, 0x1320, 2)
    head += b"SCRM" + bytes([64, 6, 125, 0xB0, 16, 0]) + bytes(8) + struct.pack("<H", 0)
    # Four channels (libmodplug counts no fewer for S3M): left, right, left, right.
    head += bytes([0, 8, 1, 9] + [255] * 28)
    assert len(head) == 0x60
    head += orders + b"".join(struct.pack("<H", para(o)) for o in ins_offsets) + struct.pack("<H", para(pat_offset))
    out[0:len(head)] = head
    for i, name in enumerate(samples):
        seg = para(data_offsets[i])
        ins = bytes([1]) + pad(f"smp{i}.raw", 12) + bytes([seg >> 16, seg & 0xFF, (seg >> 8) & 0xFF])
        ins += struct.pack("<IIIBBBBI", 512, 0, 512, 64, 0, 0, 1, 8363) + bytes(12) + pad(name, 28) + b"SCRS"
        assert len(ins) == 0x50
        out[ins_offsets[i]:ins_offsets[i] + 0x50] = ins
        # Unsigned samples (the header's format 2).
        out[data_offsets[i]:data_offsets[i] + 512] = bytes((b + 128) & 0xFF for b in square(512, 4 << i))
    out[pat_offset:pat_offset + len(pattern)] = pattern
    return bytes(out)


# ---- FastTracker 2 ----------------------------------------------------------

def make_xm(title, instruments):
    """Two channels, one pattern of 64 rows; instrument i has one sample
    named after it ("<name> wave")."""
    out = b"Extended Module: " + pad(title, 20) + b"\x1a" + pad("korvid tests", 20) + struct.pack("<H", 0x0104)
    out += struct.pack("<IHHHHHHHH", 276, 1, 0, 2, 1, len(instruments), 1, 6, 125) + bytes(256)
    rows = b""
    for row in range(64):
        for ch in range(2):
            if row % 16 == 0 and (ch == 0 or row % 32 == 16):
                rows += bytes([0x80 | 0x03, 49 + 7 * ch, 1 + ch % len(instruments)])
            else:
                rows += bytes([0x80])
    out += struct.pack("<IBHH", 9, 0, 64, len(rows)) + rows
    for i, name in enumerate(instruments):
        ins = struct.pack("<I", 263) + pad(name, 22) + bytes([0]) + struct.pack("<HI", 1, 40)
        ins += bytes(96 + 48 + 48) + bytes(16) + struct.pack("<H", 0)
        ins += bytes(263 - len(ins))
        samples = square(256, 8 << i)
        sample_header = struct.pack("<IIIBbBBbB", len(samples), 0, len(samples), 64, 0, 1, 128, 0, 0)
        sample_header += pad(name + " wave", 22)
        deltas, prev = bytearray(), 0
        for b in samples:
            v = b - 256 if b > 127 else b
            deltas.append((v - prev) & 0xFF)
            prev = v
        out += ins + sample_header + bytes(deltas)
    return out


# ---- Checks ---------------------------------------------------------------

def path(ctx, name):
    return os.path.join(ctx.work, name)


def reference(ctx, name):
    r = subprocess.run([RENDER, path(ctx, name), path(ctx, name + ".raw")], capture_output=True, timeout=60)
    expect(r.returncode == 0, f"modplug_render {name}: {shown(r.stderr)}")
    info = dict(line.split(" ", 1) for line in r.stdout.decode().splitlines() if " " in line)
    with open(path(ctx, name + ".raw"), "rb") as f:
        return f.read(), info


def openmpt_info(ctx, name):
    out = subprocess.run([media.tool("openmpt123"), "--info", path(ctx, name)], capture_output=True, timeout=60,
                         check=True).stdout.decode(errors="replace")
    fields = {}
    for line in out.splitlines():
        m = re.match(r"^(\w[\w ]*?)\.*: (.*)$", line)
        if m:
            fields[m.group(1).strip()] = m.group(2).strip()
    return fields, out


def xmp_info(ctx, name):
    r = subprocess.run([media.tool("xmp"), "--load-only", "-v", path(ctx, name)], capture_output=True, timeout=60)
    return (r.stdout + r.stderr).decode(errors="replace")


def metadata(ctx, name):
    """The file metadata the tool prints for the input (-i only, status 1)."""
    r = ctx.run(["-i", name])
    expect(r.status == 1, f"-i {name}: status {r.status}\n{shown(r.err)}")
    return r.err.decode(errors="replace")


def convert_and_compare(ctx, name, module, title, names, kind, channels, player_names):
    """The tool's WAV against libmodplug's rendering; its metadata against
    openmpt123 and xmp (which list PLAYER_NAMES as instruments)."""
    with open(path(ctx, name), "wb") as f:
        f.write(module)
    want, info = reference(ctx, name)
    expect(len(want) > 44100, f"{name}: libmodplug renders only {len(want)} bytes")
    r = ctx.run(["-i", name, "-y", "out.wav"])
    expect(r.status == 0, f"{name}: status {r.status}\n{shown(r.err)}")
    expect(b"(pcm_s16le -> pcm_s16le)" in r.err, f"{name}: mapping\n{shown(r.err)}")
    got = media.wav_data(path(ctx, "out.wav"))
    expect(got == want, f"{name}: {len(got)} bytes from korvid, {len(want)} from libmodplug; first difference at "
                        f"{next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))}")
    expect(media.soxi(path(ctx, "out.wav"), "-r") == "44100" and media.soxi(path(ctx, "out.wav"), "-c") == "2",
           f"{name}: soxi")

    # What the tool shows of the module against the two players.
    shown_meta = metadata(ctx, name)
    expect(f"name            : {title}" in shown_meta, f"{name}: no name in\n{shown_meta}")
    for n in names:
        expect(n in shown_meta, f"{name}: {kind} name {n!r} missing in\n{shown_meta}")
    fields, text = openmpt_info(ctx, name)
    expect(fields.get("Title") == title, f"openmpt123 title {fields.get('Title')!r}\n{text}")
    expect(fields.get("Channels") == str(channels) == info["channels"],
           f"channels: openmpt123 {fields.get('Channels')}, libmodplug {info['channels']}\n{text}")
    m = re.match(r"(\d+):(\d+)\.(\d+)", fields.get("Duration", ""))
    expect(m, f"openmpt123 duration\n{text}")
    openmpt_ms = (int(m.group(1)) * 60 + int(m.group(2))) * 1000 + int(m.group(3).ljust(3, "0")[:3])
    duration_ms = len(got) / (4 * 44.1)
    expect(abs(openmpt_ms - duration_ms) <= 1000, f"{name}: korvid {duration_ms:.0f} ms, openmpt123 {openmpt_ms} ms")
    expect(abs(int(info["length_ms"]) - openmpt_ms) <= 1000, f"{name}: libmodplug length {info['length_ms']} ms")
    xmp = xmp_info(ctx, name)
    expect(f"Module name  : {title}\n" in xmp, f"xmp does not show the title {title!r}:\n{xmp}")
    expect(re.search(rf"^Channels\s*: {channels} ", xmp, re.M), f"xmp channels:\n{xmp}")
    for i, n in enumerate(player_names):
        expect(re.search(rf"^{i + 1:02d} {re.escape(n)} ", xmp, re.M), f"xmp instrument {i + 1} is not {n!r}:\n{xmp}")
    m = re.search(r"Duration\s*:\s*(\d+)min(\d+)s", xmp)
    expect(m, f"xmp duration:\n{xmp}")
    expect(abs((int(m.group(1)) * 60 + int(m.group(2))) * 1000 - duration_ms) <= 1000,
           f"{name}: xmp duration {m.group(0)}, korvid {duration_ms:.0f} ms")
    return shown_meta


def case_mod(ctx):
    meta = convert_and_compare(ctx, "song.mod", make_mod("mod title", ["square lead", "low square"]), "mod title",
                               ["square lead", "low square"], "sample", 4, ["square lead", "low square"])
    expect("extra info      : 1 pattern, 4 channels, 2/31 samples" in meta, meta)


def case_s3m(ctx):
    meta = convert_and_compare(ctx, "song.s3m", make_s3m("s3m title", ["bright square", "dull square"]), "s3m title",
                               ["bright square", "dull square"], "sample", 4, ["bright square", "dull square"])
    expect("extra info      : 1 pattern, 4 channels, 2/2 samples" in meta, meta)


def case_xm(ctx):
    meta = convert_and_compare(ctx, "song.xm", make_xm("xm title", ["lead", "bass"]), "xm title",
                               ["lead", "bass", "lead wave", "bass wave"], "instrument", 2, ["lead", "bass"])
    expect("extra info      : 1 pattern, 2 channels, 2/2 instruments, 2/2 samples" in meta, meta)


def case_video_stream_leaves_the_audio(ctx):
    """With -video_stream 1 the demuxer alternates text pictures and audio;
    the audio the tool writes (-vn) is still libmodplug's rendering."""
    with open(path(ctx, "song.s3m"), "wb") as f:
        f.write(make_s3m("video", ["a", "b"]))
    want, _ = reference(ctx, "song.s3m")
    r = ctx.run(["-video_stream", "1", "-video_stream_expr", "x+y", "-i", "song.s3m", "-vn", "-y", "out.wav"])
    expect(r.status == 0, f"status {r.status}\n{shown(r.err)}")
    expect(b"Stream #0:1: Video: xbin, 240x240" in r.err and b"Stream #0:0 -> #0:0 (pcm_s16le -> pcm_s16le)"
           in r.err, shown(r.err))
    expect(media.wav_data(path(ctx, "out.wav")) == want, "audio differs from libmodplug's rendering")


def case_damaged_modules(ctx):
    """Cut and damaged modules: an error status with a message, or a
    conversion, never a crash or a sanitizer report (ctx.run checks)."""
    seed = 33
    for name, module in (("cut.s3m", make_s3m("cut", ["a", "b"])), ("cut.xm", make_xm("cut", ["a", "b"]))):
        for n in range(8):
            data = bytearray(module)
            for _ in range(20):
                seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
                data[seed % len(data)] ^= (seed >> 16) & 0xFF
            del data[len(data) - (seed % (len(data) // 2)):]
            with open(path(ctx, name), "wb") as f:
                f.write(data)
            r = ctx.run(["-i", name, "-t", "5", "-y", "out.wav"])
            if r.status != 0:
                expect(r.status == 1 and name.encode() in r.err, f"{name} {n}: status {r.status}\n{shown(r.err)}")
    with open(path(ctx, "junk.xm"), "wb") as f:
        f.write(b"\x11" * 300)
    r = ctx.run(["-i", "junk.xm", "-y", "out.wav"])
    expect(r.status == 1 and b"junk.xm: Invalid data found when processing input" in r.err, shown(r.err))


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    global RENDER
    a = media.case_args(CASES, "--modplug-render")
    RENDER = os.path.abspath(a.modplug_render)
    work = media.case_work(a)
    ctx = Context(os.path.abspath(a.korvid), work, None)
    return media.run_case(a.case, lambda: CASES[a.case](ctx),
                          (Failure, media.ToolMissing, subprocess.CalledProcessError, ValueError))


if __name__ == "__main__":
    sys.exit(main())
