"""Test media for the end-to-end cases, and readers of what korvid writes.

WAV files come from sox; AVI files with raw video are written here by hand
(RIFF AVI as documented in Microsoft's "AVI RIFF File Reference"), so that
the streams, their sizes and rates are known exactly. The checks go through
outside tools (sox, soxi, mediainfo) and through the chunk reader below,
which compares packet payloads byte for byte.
"""
import os
import shutil
import struct
import subprocess


class ToolMissing(Exception):
    pass


def tool(name):
    path = shutil.which(name)
    if not path:
        raise ToolMissing(f"outside tool '{name}' is not installed (scripts/install-deps.sh)")
    return path


def sox_wav(path, seconds=1.0, rate=8000, channels=2, bits=16, encoding=None, extra=()):
    """A sine sweep written by sox; -R keeps its dither the same on every run."""
    args = [tool("sox"), "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", str(bits)]
    if encoding:
        args += ["-e", encoding]
    args += list(extra) + [path, "synth", str(seconds), "sine", "300-3000"]
    subprocess.run(args, check=True, capture_output=True, timeout=30)


def sox_raw(path, ignore_length=False):
    """The samples of an audio file as sox decodes them (its own native format)."""
    args = [tool("sox")] + (["--ignore-length"] if ignore_length else []) + [path, "-t", "raw", "-"]
    return subprocess.run(args, check=True, capture_output=True, timeout=30).stdout


def soxi(path, flag):
    return subprocess.run([tool("soxi"), flag, path], check=True, capture_output=True,
                          timeout=30).stdout.decode().strip()


def mediainfo(path, inform):
    """One mediainfo --Inform template, e.g. "Audio;%Channels%|"."""
    return subprocess.run([tool("mediainfo"), "--Inform=" + inform, path], check=True, capture_output=True,
                          timeout=30).stdout.decode().strip()


def _chunk(fourcc, payload):
    return fourcc + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) & 1 else b"")


def _list(kind, payload):
    return _chunk(b"LIST", kind + payload)


class Video:
    def __init__(self, width, height, frames, scale=1, rate=25):
        self.width, self.height, self.frames, self.scale, self.rate = width, height, frames, scale, rate

    def header(self):
        size = self.width * self.height * 3
        strh = b"vids" + b"\0\0\0\0" + struct.pack("<IHHIIIIIIII4h", 0, 0, 0, 0, self.scale, self.rate, 0,
                                                   self.frames, size, 0xFFFFFFFF, 0, 0, 0, self.width, self.height)
        strf = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, 24, 0, size, 0, 0, 0, 0)
        return _list(b"strl", _chunk(b"strh", strh) + _chunk(b"strf", strf))

    def packets(self, index):
        size = self.width * self.height * 3
        # A different picture each frame: the packets can be told apart.
        return [(b"%02ddb" % index, bytes((index * 50 + n * 7 + i) & 0xFF for i in range(size)))
                for n in range(self.frames)]


class Audio:
    def __init__(self, channels, rate=8000, seconds=1.0, chunk=800):
        self.channels, self.rate, self.seconds, self.chunk = channels, rate, seconds, chunk

    def header(self):
        align = 2 * self.channels
        total = int(self.rate * self.seconds)
        strh = b"auds" + b"\0\0\0\0" + struct.pack("<IHHIIIIIIII4h", 0, 0, 0, 0, align, self.rate * align, 0,
                                                   total, self.chunk * align, 0xFFFFFFFF, align, 0, 0, 0, 0)
        strf = struct.pack("<HHIIHH", 1, self.channels, self.rate, self.rate * align, align, 16)
        return _list(b"strl", _chunk(b"strh", strh) + _chunk(b"strf", strf))

    def packets(self, index):
        align = 2 * self.channels
        total = int(self.rate * self.seconds)
        out = []
        for start in range(0, total, self.chunk):
            n = min(self.chunk, total - start)
            out.append((b"%02dwb" % index, bytes(((start + i) * 13 + index) & 0xFF for i in range(n * align))))
        return out


def write_avi(path, streams):
    """An AVI with the given streams, interleaved in turn, with an idx1 index."""
    per_stream = [s.packets(i) for i, s in enumerate(streams)]
    order = []
    longest = max(len(p) for p in per_stream)
    for n in range(longest):
        for p in per_stream:
            if n < len(p):
                order.append(p[n])
    videos = [s for s in streams if isinstance(s, Video)]
    frames = max((v.frames for v in videos), default=0)
    width = max((v.width for v in videos), default=0)
    height = max((v.height for v in videos), default=0)
    avih = struct.pack("<IIIIIIIIII4I", 40000, 0, 0, 0x10, frames, 0, len(streams), 0, width, height, 0, 0, 0, 0)
    hdrl = _list(b"hdrl", _chunk(b"avih", avih) + b"".join(s.header() for s in streams))
    movi_body = b""
    index = b""
    for fourcc, data in order:
        index += fourcc + struct.pack("<III", 0x10, 4 + len(movi_body), len(data))
        movi_body += _chunk(fourcc, data)
    body = b"AVI " + hdrl + _list(b"movi", movi_body) + _chunk(b"idx1", index)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def avi_packets(path):
    """The chunks of the movi list as (stream index, payload), in file order."""
    with open(path, "rb") as f:
        data = f.read()
    out = []

    def walk(pos, end):
        while pos + 8 <= end:
            fourcc, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
            if fourcc in (b"LIST", b"RIFF"):
                kind = data[pos + 8:pos + 12]
                if kind in (b"movi", b"AVI ", b"AVIX", b"rec "):
                    walk(pos + 12, min(end, pos + 8 + size))
            elif fourcc[:2].isdigit() and fourcc[2:] in (b"dc", b"db", b"wb"):
                out.append((int(fourcc[:2]), data[pos + 8:pos + 8 + size]))
            pos += 8 + size + (size & 1)

    walk(0, len(data))
    return out




def case_args(names, *options):
    """The command line every case script takes (--korvid, --work, --case and
    the script's own OPTIONS); --list prints NAMES and ends the script."""
    import argparse

    p = argparse.ArgumentParser()
    p.add_argument("--list", action="store_true")
    for name in ("--korvid", "--work", "--case") + options:
        p.add_argument(name)
    a = p.parse_args()
    if a.list:
        print("\n".join(names))
        raise SystemExit(0)
    return a


def case_work(a):
    """A fresh work folder for the case named on the command line."""
    work = os.path.join(a.work, a.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    return work


def case_main(cases, tools, make_ctx, failure):
    """Runs the case named on the command line after checking the outside
    tools; prints its verdict ("ok NAME" or "FAIL NAME: why")."""
    a = case_args(cases)
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        print("missing tools (run scripts/install-deps.sh): " + " ".join(missing))
        return 1
    work = case_work(a)
    return run_case(a.case, lambda: cases[a.case](make_ctx(a.korvid, work)), failure)


def run_case(name, body, failures):
    """Runs one case and prints its verdict; the exit status of the script."""
    try:
        body()
    except failures as e:
        print(f"FAIL {name}: {e}")
        return 1
    print(f"ok {name}")
    return 0


def ogg_packets(data):
    """The packets of an Ogg stream of one logical stream, pages in order
    (RFC 3533: a segment shorter than 255 bytes ends a packet)."""
    packets, cur, pos = [], b"", 0
    while pos + 27 <= len(data):
        if data[pos:pos + 4] != b"OggS":
            raise ValueError(f"no Ogg page at {pos}")
        nseg = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + nseg]
        pos += 27 + nseg
        for lace in lacing:
            cur += data[pos:pos + lace]
            pos += lace
            if lace < 255:
                packets.append(cur)
                cur = b""
    return packets


def wav_data(path):
    """The payload of the data chunk of a RIFF WAVE file."""
    with open(path, "rb") as f:
        data = f.read()
    pos = 12
    while pos + 8 <= len(data):
        fourcc, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if fourcc == b"data":
            return data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    raise ValueError(f"{path}: no data chunk")
