#!/usr/bin/env python3
"""End-to-end cases of MP4 and QuickTime files written by korvid: MJPEG + PCM
AVI (made by GStreamer's jpegenc and avimux) copied into MOV, MP4 and 3GP
flavours, compared packet by packet with what GStreamer's avidemux reads
from the source and qtdemux from the copy; metadata and moov_size read by
mediainfo; and the refusals with their messages and exit status 1.

    mov_cases.py --list
    mov_cases.py --korvid PATH --work DIR --case NAME
"""
import base64
import os
import random
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402

TOOLS = ["gst-launch-1.0", "mediainfo", "sox", "lame"]
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


class Ctx:
    def __init__(self, korvid, work):
        self.korvid = korvid
        self.work = work

    def path(self, name):
        return os.path.join(self.work, name)


def korvid(ctx, *args):
    return subprocess.run([ctx.korvid, "-y", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


def gst(*pipeline):
    return subprocess.run(["gst-launch-1.0", *pipeline], capture_output=True, check=True, timeout=60).stdout.decode()


def mjpeg_pcm_avi(ctx, name="in.avi"):
    path = ctx.path(name)
    gst("-q", "videotestsrc", "num-buffers=25", "pattern=ball", "!",
        "video/x-raw,width=160,height=120,framerate=25/1", "!", "jpegenc", "!", "avimux", "name=m", "!",
        "filesink", "location=" + path, "audiotestsrc", "num-buffers=10", "samplesperbuffer=800", "!",
        "audio/x-raw,format=S16LE,rate=8000,channels=2", "!", "m.")
    return path


BUFFER = re.compile(r"chain.*?\((\d+) bytes, dts: ([^,]+), pts: ([^,]+),.*?flags: ([0-9a-f]+)")


def buffers(path, demuxer, pad):
    """(size, pts, key) of every buffer the demuxer hands out on pad."""
    text = gst("filesrc", "location=" + path, "!", demuxer, "name=d", "d." + pad, "!", "fakesink",
               "silent=false", "-v")
    return [(int(m[0]), m[2], not int(m[3], 16) & 0x2000) for m in BUFFER.findall(text)]


def payload(ctx, path, demuxer, pad):
    dst = ctx.path(os.path.basename(path) + "." + pad + ".bin")
    gst("-q", "filesrc", "location=" + path, "!", demuxer, "name=d", "d." + pad, "!", "filesink", "location=" + dst)
    with open(dst, "rb") as f:
        return f.read()


def mediainfo(path, inform):
    return subprocess.run(["mediainfo", "--Inform=" + inform, path], capture_output=True, check=True,
                          timeout=30).stdout.decode().strip()


@case
def avi_mjpeg_pcm_to_mov(ctx):
    src = mjpeg_pcm_avi(ctx)
    for ext in ("mov",):
        out = ctx.path("out." + ext)
        r = korvid(ctx, "-i", src, "-c", "copy", out)
        expect(r.returncode == 0, r.stderr.decode()[-800:])
        v_src, v_out = buffers(src, "avidemux", "video_0"), buffers(out, "qtdemux", "video_0")
        expect(len(v_src) == 25 and v_src == v_out, f"video packets differ:\n{v_src[:4]}\n{v_out[:4]}")
        expect(payload(ctx, src, "avidemux", "video_0") == payload(ctx, out, "qtdemux", "video_0"),
               "video payloads differ")
        a_src = payload(ctx, src, "avidemux", "audio_0")
        expect(len(a_src) == 32000 and a_src == payload(ctx, out, "qtdemux", "audio_0"), "PCM differs")
        expect(mediainfo(out, "Video;%CodecID%|%Width%x%Height%|%FrameCount%") == "jpeg|160x120|25",
               mediainfo(out, "Video;%CodecID%|%Width%x%Height%|%FrameCount%"))
        expect(mediainfo(out, "Audio;%CodecID%|%SamplingRate%|%Channels%") == "sowt|8000|2",
               mediainfo(out, "Audio;%CodecID%|%SamplingRate%|%Channels%"))
        expect(mediainfo(out, "General;%Format%|%CodecID%") == "MPEG-4|qt", mediainfo(out, "General;%Format%|%CodecID%"))
    # MPEG-4 flavours keep the video (PCM has no object type there).
    for ext in ("mp4", "3g2"):
        out = ctx.path("video." + ext)
        r = korvid(ctx, "-i", src, "-c", "copy", "-an", out)
        if ext == "3g2":
            expect(r.returncode == 1, f"mjpeg into 3g2 gave status {r.returncode}")
            continue
        expect(r.returncode == 0, r.stderr.decode()[-800:])
        expect(buffers(out, "qtdemux", "video_0") == buffers(src, "avidemux", "video_0"), f"{ext}: packets differ")
        expect(payload(ctx, src, "avidemux", "video_0") == payload(ctx, out, "qtdemux", "video_0"),
               f"{ext}: payloads differ")


@case
def metadata_and_moov_size(ctx):
    src = mjpeg_pcm_avi(ctx)
    out = ctx.path("tagged.mov")
    r = korvid(ctx, "-i", src, "-c", "copy", "-metadata", "title=Korvid test", "-metadata", "artist=Someone",
               "-moov_size", "4000", out)
    expect(r.returncode == 0, r.stderr.decode()[-800:])
    expect(mediainfo(out, "General;%Title%|%Performer%") == "Korvid test|Someone",
           mediainfo(out, "General;%Title%|%Performer%"))
    with open(out, "rb") as f:
        head = f.read(64)
    # ftyp, then the movie box in the reserved space.
    ftyp = int.from_bytes(head[0:4], "big")
    expect(head[ftyp + 4:ftyp + 8] == b"moov", f"no moov after ftyp: {head[ftyp:ftyp + 8]!r}")
    expect(len(buffers(out, "qtdemux", "video_0")) == 25, "qtdemux lost frames")

    small = ctx.path("small.mov")
    r = korvid(ctx, "-i", src, "-c", "copy", "-moov_size", "100", small)
    expect(r.returncode == 1, f"too small moov_size gave status {r.returncode}")
    expect(b"reserved_moov_size is too small, needed" in r.stderr, r.stderr[-400:])

    # Exactly the movie box and an 8-byte "free" box fit; one byte less does
    # not, and the movie box goes behind the samples.
    plain = ctx.path("plain.mov")
    r = korvid(ctx, "-i", src, "-c", "copy", plain)
    expect(r.returncode == 0, r.stderr.decode()[-800:])
    with open(plain, "rb") as f:
        data = f.read()
    moov_size = next(e - s + 8 for k, s, e in boxes(data) if k == b"moov")
    for reserve in (moov_size + 8, moov_size + 7):
        out = ctx.path(f"reserved{reserve}.mov")
        r = korvid(ctx, "-i", src, "-c", "copy", "-moov_size", str(reserve), out)
        with open(out, "rb") as f:
            top = [(k, e - s + 8) for k, s, e in boxes(f.read())]
        if reserve == moov_size + 8:
            expect(r.returncode == 0, r.stderr.decode()[-800:])
            expect([k for k, _ in top[:3]] == [b"ftyp", b"moov", b"free"] and top[2][1] == 8, f"boxes {top}")
        else:
            expect(r.returncode == 1, f"one byte short gave status {r.returncode}")
            expect(b"reserved_moov_size is too small, needed 1 additional" in r.stderr, r.stderr[-400:])
            expect(top[1] == (b"free", reserve) and top[-1][0] == b"moov", f"boxes {top}")
        expect(len(buffers(out, "qtdemux", "video_0")) == 25, f"{reserve}: qtdemux lost frames")


@case
def refusals(ctx):
    src = mjpeg_pcm_avi(ctx)
    wav = ctx.path("low.wav")
    subprocess.run(["sox", "-R", "-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "440"],
                   check=True)
    mp3 = ctx.path("low.mp3")
    subprocess.run(["lame", "--quiet", "-b", "32", wav, mp3], check=True, timeout=30)
    rows = [
        (["-i", src, "-c", "copy", "-f", "mov", "-"], "muxer does not support non seekable output"),
        (["-i", mp3, "-c", "copy", ctx.path("low.mp4")], "track 0: muxing mp3 at 8000hz is not supported"),
        (["-i", src, "-c", "copy", "-metadata", "timecode=not a timecode", ctx.path("tc.mov")],
         "invalid timecode"),
        (["-i", src, "-c", "copy", "-an", ctx.path("v.psp")], "PSP mode need one video and one audio stream"),
        (["-i", src, "-c", "copy", "-an", ctx.path("v.3gp")],
         "could not find tag, codec not currently supported in container"),
    ]
    for args, message in rows:
        r = korvid(ctx, *args)
        expect(r.returncode == 1, f"{args}: status {r.returncode}")
        expect(message.encode() in r.stderr, f"{args}: {r.stderr[-400:]!r}")
    # QuickTime takes MP3 at any rate, and a timecode that parses.
    r = korvid(ctx, "-i", mp3, "-c", "copy", ctx.path("low.mov"))
    expect(r.returncode == 0, r.stderr.decode()[-800:])
    r = korvid(ctx, "-i", src, "-c", "copy", "-metadata", "timecode=01:00:00:00", ctx.path("tc.mov"))
    expect(r.returncode == 0 and "01:00:00:00" in mediainfo(ctx.path("tc.mov"), "Other;%TimeCode_FirstFrame%"),
           r.stderr.decode()[-800:])


# ---------------------------------------------------------------------------
# A reader of the sample tables and RTP hint tracks (ISO/IEC 14496-12 8.5 to
# 8.7, 10.3), written from the standard for these tests.

CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl", b"edts", b"dinf", b"udta", b"tref", b"hnti"}


def boxes(data, start=0, end=None):
    """(type, payload start, payload end) of the boxes in data[start:end]."""
    end = len(data) if end is None else end
    pos = start
    while pos + 8 <= end:
        size, kind = struct.unpack(">I4s", data[pos:pos + 8])
        head = 8
        if size == 1:
            size = struct.unpack(">Q", data[pos + 8:pos + 16])[0]
            head = 16
        elif size == 0:
            size = end - pos
        if size < head or pos + size > end:
            raise Failure(f"box {kind!r} at {pos} runs past its parent")
        yield kind, pos + head, pos + size
        pos += size


def child(data, parent, *path):
    """Payload range of the first box along path inside parent (a range)."""
    start, end = parent
    for kind in path:
        for k, s, e in boxes(data, start, end):
            if k == kind:
                start, end = s, e
                break
        else:
            return None
    return start, end


def full_box(data, rng):
    """Version, and the payload after the version and flags."""
    return data[rng[0]], rng[0] + 4


class Track:
    def __init__(self, data, trak):
        self.data = data
        tkhd = child(data, trak, b"tkhd")
        version, p = full_box(data, tkhd)
        p += 16 if version else 8
        self.id = struct.unpack(">I", data[p:p + 4])[0]
        mdhd = child(data, trak, b"mdia", b"mdhd")
        version, p = full_box(data, mdhd)
        p += 16 if version else 8
        self.timescale = struct.unpack(">I", data[p:p + 4])[0]
        hdlr = child(data, trak, b"mdia", b"hdlr")
        self.handler = data[hdlr[0] + 8:hdlr[0] + 12]
        tref = child(data, trak, b"tref", b"hint")
        self.hint_refs = list(struct.unpack(f">{(tref[1] - tref[0]) // 4}I", data[tref[0]:tref[1]])) if tref else []
        sdp = child(data, trak, b"udta", b"hnti", b"sdp ")
        self.sdp = data[sdp[0]:sdp[1]].decode() if sdp else None
        stbl = child(data, trak, b"mdia", b"minf", b"stbl")
        stsd = child(data, stbl, b"stsd")
        self.entry = data[stsd[0] + 8 + 4:stsd[0] + 8 + 8]
        self.entry_body = data[stsd[0] + 8:stsd[1]]
        self.samples = self._samples(data, stbl)

    def _table(self, data, stbl, kind, fmt):
        rng = child(data, stbl, kind)
        if rng is None:
            return None
        p = rng[0] + 4
        n = struct.unpack(">I", data[p:p + 4])[0]
        size = struct.calcsize(fmt)
        return [struct.unpack(fmt, data[p + 4 + i * size:p + 4 + (i + 1) * size]) for i in range(n)]

    def _samples(self, data, stbl):
        stsz = child(data, stbl, b"stsz")
        p = stsz[0] + 4
        fixed, count = struct.unpack(">II", data[p:p + 8])
        sizes = [fixed] * count if fixed else list(struct.unpack(f">{count}I", data[p + 8:p + 8 + 4 * count]))
        offsets = [o for (o,) in (self._table(data, stbl, b"stco", ">I") or self._table(data, stbl, b"co64", ">Q"))]
        stsc = self._table(data, stbl, b"stsc", ">III")
        per_chunk = []
        for i, (first, n, _) in enumerate(stsc):
            last = stsc[i + 1][0] if i + 1 < len(stsc) else len(offsets) + 1
            per_chunk += [n] * (last - first)
        positions = []
        for chunk, n in zip(offsets, per_chunk):
            for _ in range(n):
                positions.append(chunk)
                chunk += sizes[len(positions) - 1]
        dts, t = [], 0
        for n, d in self._table(data, stbl, b"stts", ">II"):
            for _ in range(n):
                dts.append(t)
                t += d
        cts = []
        for n, off in self._table(data, stbl, b"ctts", ">Ii") or [(len(sizes), 0)]:
            cts += [off] * n
        if not len(positions) == len(sizes) == len(dts) == len(cts):
            raise Failure(f"track {self.id}: sample tables disagree: {len(positions)} {len(sizes)} {len(dts)} "
                          f"{len(cts)}")
        return [(positions[i], sizes[i], dts[i], dts[i] + cts[i]) for i in range(len(sizes))]

    def payload(self, n):
        pos, size, _, _ = self.samples[n]
        return self.data[pos:pos + size]


def tracks(data):
    moov = next((s, e) for k, s, e in boxes(data) if k == b"moov")
    return [Track(data, (s, e)) for k, s, e in boxes(data, *moov) if k == b"trak"]


def rtp_from_hints(hint, sources):
    """The RTP packets a server rebuilds from a hint track (ISO/IEC 14496-12
    10.3.2): the header from the packet entry, the timestamp from the hint
    sample's composition time, the payload from the constructors."""
    packets = []
    for n in range(len(hint.samples)):
        body = hint.payload(n)
        rtp_time = hint.samples[n][3]
        count = struct.unpack(">H", body[0:2])[0]
        p = 4
        for _ in range(count):
            _rel, b0, b1, seq, flags, entries = struct.unpack(">iBBHHH", body[p:p + 12])
            p += 12
            if flags & 4:
                raise Failure("extra information TLVs are not written by this muxer")
            payload = b""
            for _ in range(entries):
                e = body[p:p + 16]
                p += 16
                if e[0] == 1:
                    if e[1] > 14:
                        raise Failure(f"immediate entry of {e[1]} bytes")
                    payload += e[2:2 + e[1]]
                elif e[0] == 2:
                    ref, length, number, offset = struct.unpack(">bHII", e[1:12])
                    src = hint if ref == -1 else sources[hint.hint_refs[ref]]
                    sample = src.payload(number - 1)
                    if offset + length > len(sample):
                        raise Failure(f"sample entry past sample {number}")
                    payload += sample[offset:offset + length]
                elif e[0] != 0:
                    raise Failure(f"constructor type {e[0]}")
            packets.append(bytes([b0, b1]) + struct.pack(">HII", seq, rtp_time & 0xFFFFFFFF, 0x4B525644) + payload)
    return packets


def sdp_caps(sdp, media_kind):
    """GStreamer RTP caps from the rtpmap and fmtp lines of the SDP."""
    rtpmap = re.search(r"a=rtpmap:(\d+) ([^/\r]+)/(\d+)", sdp)
    caps = f"application/x-rtp-stream,media={media_kind},payload={rtpmap[1]},encoding-name={rtpmap[2]}," \
           f"clock-rate={rtpmap[3]}"
    fmtp = re.search(r"a=fmtp:\d+ ([^\r]*)", sdp)
    if fmtp:
        for param in re.split(r";\s*", fmtp[1]):
            key, _, value = param.partition("=")
            if key in ("mode", "sizelength", "indexlength", "indexdeltalength", "config"):
                caps += f",{key}=(string){value}"
    return caps


def depay(ctx, packets, caps, depayloader, name):
    """Packets in RFC 4571 framing through rtpstreamdepay and a depayloader;
    the buffers it gives, in order."""
    stream = ctx.path(name + ".rtp")
    with open(stream, "wb") as f:
        for pkt in packets:
            f.write(struct.pack(">H", len(pkt)) + pkt)
    out = ctx.path(name + ".depay")
    text = gst("filesrc", "location=" + stream, "!", caps, "!", "rtpstreamdepay", "!", *depayloader, "!",
               "fakesink", "silent=false", "-v")
    sizes = [int(m) for m in re.findall(r"chain.*?\((\d+) bytes", text)]
    gst("-q", "filesrc", "location=" + stream, "!", caps, "!", "rtpstreamdepay", "!", *depayloader, "!",
        "filesink", "location=" + out)
    with open(out, "rb") as f:
        return sizes, f.read()


def length_prefixed_units(sample):
    units, p = [], 0
    while p + 4 <= len(sample):
        n = struct.unpack(">I", sample[p:p + 4])[0]
        units.append(sample[p + 4:p + 4 + n])
        p += 4 + n
    return units


def annexb_units(stream):
    return [u.rstrip(b"\0") for u in re.split(b"\0\0\1", stream) if u.strip(b"\0")]


class NoisePictures(media.Video):
    """bgr24 noise from a fixed seed with a grey band moving down: an intra
    picture whose NAL units need FU-A, and small pictures between that the
    encoder makes B-frames of."""

    def packets(self, index):
        noise = random.Random(29).randbytes(self.width * self.height * 3)
        row = self.width * 3
        out = []
        for n in range(self.frames):
            top = (4 * n % self.height) * row
            out.append((b"%02ddb" % index, noise[:top] + bytes([128]) * 4 * row + noise[top + 4 * row:]))
        return out


@case
def rtp_hint_tracks(ctx):
    """-movflags rtphint: H.264 (with B-frames and units larger than a
    packet) and AAC hint tracks whose packets, rebuilt from the constructors
    and the SDP of the file, come back through GStreamer's depayloaders as
    the units stored in the source tracks; with the RTP times of the
    pictures. Encoded into MP4 and MOV, and copied from Matroska."""
    media.write_avi(ctx.path("noise.avi"), [NoisePictures(160, 120, 12)])
    media.sox_wav(ctx.path("tone.wav"), seconds=0.5, rate=44100, channels=2)
    x264 = ["-c:v", "libx264", "-qp", "20", "-bf", "2", "-g", "6"]
    r = korvid(ctx, "-i", ctx.path("noise.avi"), *x264, ctx.path("in.mkv"))
    expect(r.returncode == 0, r.stderr.decode()[-800:])
    runs = [("hinted.mp4", "noise.avi", x264), ("hinted.mov", "noise.avi", x264), ("copied.mp4", "in.mkv", ["-c:v", "copy"])]
    for name, video, codec in runs:
        out = ctx.path(name)
        r = korvid(ctx, "-i", ctx.path(video), "-i", ctx.path("tone.wav"), *codec, "-c:a", "libvo_aacenc", "-movflags",
                   "rtphint", out)
        expect(r.returncode == 0, r.stderr.decode()[-800:])
        with open(out, "rb") as f:
            data = f.read()
        all_tracks = tracks(data)
        by_id = {t.id: t for t in all_tracks}
        hints = [t for t in all_tracks if t.handler == b"hint"]
        expect(len(hints) == 2 and all(t.entry == b"rtp " for t in hints), f"{name}: hint tracks {hints}")
        for hint in hints:
            src = by_id[hint.hint_refs[0]]
            expect(f"a=control:streamid={hint.id}\r\n" in hint.sdp, f"{name}: SDP {hint.sdp!r}")
            packets = rtp_from_hints(hint, by_id)
            expect(max(len(p) for p in packets) <= 1450, f"{name}: packet over 1450 bytes")
            if src.handler == b"vide":
                expect(hint.timescale == 90000, f"{name}: video hint timescale {hint.timescale}")
                sizes, stream = depay(ctx, packets, sdp_caps(hint.sdp, "video"),
                                      ["rtph264depay", "!", "video/x-h264,stream-format=byte-stream,alignment=au"],
                                      name + ".v")
                expect(len(sizes) == len(src.samples), f"{name}: {len(sizes)} access units of {len(src.samples)}")
                want = [u for n in range(len(src.samples)) for u in length_prefixed_units(src.payload(n))]
                got = annexb_units(stream)
                expect(got == want, f"{name}: {len(got)} NAL units back, {len(want)} stored")
                expect(any(len(u) > 1438 for u in want), "no NAL unit needed FU-A")
                # The SDP carries the parameter sets of the avcC record.
                avcc = src.entry_body[src.entry_body.index(b"avcC") + 4:]
                sps_len = struct.unpack(">H", avcc[6:8])[0]
                sps = avcc[8:8 + sps_len]
                pps = avcc[8 + sps_len + 3:8 + sps_len + 3 + struct.unpack(">H", avcc[9 + sps_len:11 + sps_len])[0]]
                sprop = re.search(r"sprop-parameter-sets=([^;\r]+)", hint.sdp)[1].split(",")
                expect([base64.b64decode(x) for x in sprop] == [sps, pps] and
                       f"profile-level-id={sps[1:4].hex().upper()}" in hint.sdp, f"{name}: SDP {hint.sdp!r}")
                if name.startswith("hinted"):
                    # RTP times are the presentation times of the pictures,
                    # which come in decoding order.
                    times = [struct.unpack(">I", p[4:8])[0] for p in packets]
                    expect(sorted(set(times)) == [times[0] + 3600 * n for n in range(12)] and times != sorted(times),
                           f"{name}: RTP times {times}")
            else:
                expect(hint.timescale == 44100, f"{name}: audio hint timescale {hint.timescale}")
                sizes, stream = depay(ctx, packets, sdp_caps(hint.sdp, "audio"), ["rtpmp4gdepay"], name + ".a")
                want = [src.payload(n) for n in range(len(src.samples))]
                expect(sizes == [len(w) for w in want] and stream == b"".join(want),
                       f"{name}: {len(sizes)} AAC frames back of {len(want)}")
    # The media tracks are what they are without hinting.
    plain = ctx.path("plain.mp4")
    r = korvid(ctx, "-i", ctx.path("in.mkv"), "-c:v", "copy", plain)
    expect(r.returncode == 0, r.stderr.decode()[-800:])
    out = ctx.path("copied.mp4")
    expect(buffers(out, "qtdemux", "video_0") == buffers(plain, "qtdemux", "video_0") and
           payload(ctx, out, "qtdemux", "video_0") == payload(ctx, plain, "qtdemux", "video_0"),
           "hinting changed the video track")

def main():
    return media.case_main(CASES, TOOLS, Ctx, Failure)


if __name__ == "__main__":
    sys.exit(main())
