#!/usr/bin/env python3
"""End-to-end cases of the wrapped codec libraries through the tool: VP8,
Theora, Xvid and JPEG 2000 video, Vorbis, Speex, AMR, AAC and GSM audio,
written into the containers that take them and read back by tools we did
not write: vpxenc/vpxdec, theora_encoder_example/theora_dump_video, ogginfo,
oggenc/oggdec, speexenc/speexdec, sox, toast, faad, opj_decompress,
mkvextract/mkvinfo/mkvmerge, mediainfo, GStreamer's demuxers and decoders,
and xvidcore's decoder (xvid_yuv).

Video inputs are raw yuv420p AVIs converted by the tool from the bgr24
pictures of x264_cases (moving gradients and seeded noise), or the "graph"
input; audio inputs are sox sweeps (-R: no random dither).

    codec_cases.py --list
    codec_cases.py --korvid PATH --xvid-yuv PATH --work DIR --case NAME
"""
import hashlib
import math
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import Context, Failure, expect, shown  # noqa: E402
from x264_cases import fails, ok, path, yuv_avi  # noqa: E402

XVID_YUV = None
VORBIS_LEAKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libvorbis_setup_leaks.supp")


def tool(ctx, name, *args, timeout=120):
    r = subprocess.run([media.tool(name), *args], cwd=ctx.work, capture_output=True, timeout=timeout)
    expect(r.returncode == 0, f"{name} {' '.join(args)}: status {r.returncode}\n{shown(r.stdout + r.stderr)}")
    return (r.stdout + r.stderr).decode(errors="replace")


def read(ctx, name):
    with open(path(ctx, name), "rb") as f:
        return f.read()


def write(ctx, name, data):
    with open(path(ctx, name), "wb") as f:
        f.write(data)


def raw_frames(ctx, avi):
    """The pictures of a raw-video AVI, in order."""
    return [d for _, d in media.avi_packets(path(ctx, avi))]


def gst(ctx, *pipeline):
    tool(ctx, "gst-launch-1.0", "-q", *pipeline)


# ---- VP8 -------------------------------------------------------------------

def ivf_frames(data):
    """(payload, pts, key) of each frame of an IVF file (vpxenc's container)."""
    expect(data[:4] == b"DKIF", "not an IVF file")
    out, pos = [], struct.unpack("<H", data[6:8])[0]
    while pos + 12 <= len(data):
        size, pts = struct.unpack("<IQ", data[pos:pos + 12])
        frame = data[pos + 12:pos + 12 + size]
        out.append((frame, pts, not frame[0] & 1))
        pos += 12 + size
    return out


# What the wrapper sends at the tool's defaults (200 kb/s, qmin 2, qmax 31,
# g 12, one thread) and its private defaults, as vpxenc arguments.
VPXENC_DEFAULTS = ["--codec=vp8", "--good", "--cpu-used=3", "--lag-in-frames=25", "--arnr-maxframes=0",
                   "--arnr-strength=3", "--arnr-type=3", "--target-bitrate=200", "--bias-pct=50",
                   "--buf-optimal-sz=5000", "--undershoot-pct=100", "--min-q=2", "--max-q=31", "--kf-max-dist=12",
                   "--threads=1", "--noise-sensitivity=0", "--token-parts=0", "--static-thresh=0", "--cq-level=0",
                   "--timebase=1/25", "--fps=25/1", "--ivf"]


def vpxenc(ctx, avi, w, h, args, out):
    write(ctx, out + ".yuv", b"".join(raw_frames(ctx, avi)))
    tool(ctx, "vpxenc", *VPXENC_DEFAULTS, *args, f"--width={w}", f"--height={h}", "-o", out, out + ".yuv")
    return ivf_frames(read(ctx, out))


def webm_frames(ctx, webm):
    tool(ctx, "mkvextract", webm, "tracks", f"0:{webm}.ivf")
    return ivf_frames(read(ctx, webm + ".ivf"))


def korvid_pictures(ctx, src, out):
    """The tool's own decoding of SRC as raw I420 pictures."""
    ok(ctx, ["-i", src, "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-y", out])
    return b"".join(raw_frames(ctx, out))


def vpxdec_md5(ctx, ivf):
    return tool(ctx, "vpxdec", "--md5", "--i420", ivf).split()[0]


def same_frames(what, ours, theirs):
    expect(len(ours) == len(theirs), f"{what}: {len(ours)} frames, the reference has {len(theirs)}")
    for i, (a, b) in enumerate(zip(ours, theirs)):
        expect(a == b, f"{what}: frame {i} differs ({len(a[0])} / {len(b[0])} bytes)")


# Tool options; the vpxenc arguments that ask the same; input size.
VP8_CASES = [
    ("defaults", [], [], (64, 48)),
    ("odd_size", [], [], (45, 35)),
    ("crf", ["-crf", "10"], ["--end-usage=cq", "--cq-level=10"], (64, 48)),
    ("cbr", ["-minrate", "200k", "-maxrate", "200k"], ["--end-usage=cbr", "--maxsection-pct=100",
                                                       "--minsection-pct=100"], (64, 48)),
    ("gop", ["-g", "5"], ["--kf-max-dist=5"], (64, 48)),
    ("slices", ["-slices", "4"], ["--token-parts=2"], (64, 64)),
    ("threads", ["-threads", "4"], ["--threads=4"], (64, 64)),
]


def case_vp8_webm_equals_vpxenc(ctx):
    """The frames that mkvextract takes from the tool's WebM equal vpxenc's,
    byte for byte; vpxdec decodes them to the pictures the tool decodes."""
    for w, h in sorted({c[3] for c in VP8_CASES}):
        yuv_avi(ctx, f"{w}x{h}.avi", w, h, 12)
    for name, opts, args, (w, h) in VP8_CASES:
        src = f"{w}x{h}.avi"
        ok(ctx, ["-i", src, "-c:v", "libvpx"] + opts + ["-y", name + ".webm"])
        ours = webm_frames(ctx, name + ".webm")
        same_frames(name, ours, vpxenc(ctx, src, w, h, args, name + ".ref.ivf"))
        expect(ours[0][2], f"{name}: the first frame is no key frame")
        if name in ("defaults", "odd_size"):
            pictures = korvid_pictures(ctx, name + ".webm", name + ".dec.avi")
            expect(hashlib.md5(pictures).hexdigest() == vpxdec_md5(ctx, name + ".webm.ivf"),
                   f"{name}: the tool's decoding differs from vpxdec's")
    got = media.mediainfo(path(ctx, "odd_size.webm"), "Video;%Format% %Width%x%Height% %FrameCount%")
    expect(got == "VP8 45x35 12", f"mediainfo: {got!r}")


def case_vp8_two_pass(ctx):
    yuv_avi(ctx, "in.avi", 64, 48, 15)
    for n in (1, 2):
        ok(ctx, ["-i", "in.avi", "-c:v", "libvpx", "-pass", str(n), "-passlogfile", "vp8", "-y", f"p{n}.webm"])
    expect(os.path.getsize(path(ctx, "vp8-0.log")) > 0, "no first-pass statistics")
    same_frames("two passes", webm_frames(ctx, "p2.webm"), vpxenc(ctx, "in.avi", 64, 48, ["--passes=2"], "ref.ivf"))


def case_vp8_decodes_vpxenc_webm(ctx):
    """vpxenc's stream, put into WebM by mkvmerge, decodes in the tool to
    vpxdec's pictures (odd size too)."""
    for w, h in ((64, 48), (45, 35)):
        yuv_avi(ctx, f"{w}.avi", w, h, 10)
        vpxenc(ctx, f"{w}.avi", w, h, [], f"{w}.ivf")
        tool(ctx, "mkvmerge", "-q", "-o", f"{w}.webm", f"{w}.ivf")
        tool(ctx, "vpxdec", "--i420", "-o", f"{w}.ref.yuv", f"{w}.ivf")
        expect(korvid_pictures(ctx, f"{w}.webm", f"{w}.dec.avi") == read(ctx, f"{w}.ref.yuv"),
               f"{w}x{h}: the tool's pictures differ from vpxdec's")


def case_vp8_size_change(ctx):
    """A WebM (mkvmerge) whose VP8 frames change from 64x48 to 45x35: the
    decoder logs the change, the tool scales the later pictures to the
    first size, and the first ones are vpxdec's."""
    frames = []
    for w, h in ((64, 48), (45, 35)):
        yuv_avi(ctx, f"{w}.avi", w, h, 5)
        frames += [f for f, _, _ in vpxenc(ctx, f"{w}.avi", w, h, [], f"{w}.ivf")]
    mixed = bytearray(read(ctx, "64.ivf")[:32])
    mixed[24:28] = struct.pack("<I", len(frames))
    for n, f in enumerate(frames):
        mixed += struct.pack("<IQ", len(f), n) + f
    write(ctx, "mix.ivf", bytes(mixed))
    tool(ctx, "mkvmerge", "-q", "-o", "mix.webm", "mix.ivf")
    r = ok(ctx, ["-i", "mix.webm", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-y", "mix.avi"])
    expect(b"dimension change! 64x48 -> 45x35\n" in r.err, shown(r.err))
    pictures = raw_frames(ctx, "mix.avi")
    expect(len(pictures) == 10 and {len(p) for p in pictures} == {64 * 48 * 3 // 2},
           f"{len(pictures)} pictures of {sorted({len(p) for p in pictures})} bytes")
    tool(ctx, "vpxdec", "--i420", "--limit=5", "-o", "first.yuv", "mix.ivf")
    expect(b"".join(pictures[:5]) == read(ctx, "first.yuv"), "the first pictures differ from vpxdec's")


def case_vp8_vorbis_webm_from_graph(ctx):
    """Test pictures and a tone from the graph input to VP8 and Vorbis in
    WebM: mkvinfo sees both tracks; GStreamer's matroskademux with vp8dec
    and vorbisdec decodes them; vp8dec's pictures are vpxdec's."""
    ok(ctx, ["-f", "graph", "-i", "testsrc=size=96x64:rate=25:duration=2", "-f", "graph", "-i",
             "aevalsrc=sin(440*2*PI*t):s=44100:d=2", "-c:v", "libvpx", "-c:a", "libvorbis", "-y", "av.webm"])
    info = tool(ctx, "mkvinfo", "av.webm")
    for text in ("Codec ID: V_VP8", "Codec ID: A_VORBIS", "Pixel width: 96", "Sampling frequency: 44100",
                 "Document type: webm"):
        expect(text in info, f"mkvinfo lacks {text!r}:\n{info}")
    gst(ctx, "filesrc", "location=av.webm", "!", "matroskademux", "name=d", "d.video_0", "!", "queue", "!",
        "vp8dec", "!", "video/x-raw,format=I420", "!", "filesink", "location=gst.yuv", "d.audio_0", "!", "queue", "!",
        "vorbisdec", "!", "audioconvert", "!", "audio/x-raw,format=S16LE", "!", "filesink", "location=gst.raw")
    tool(ctx, "mkvextract", "av.webm", "tracks", "0:av.ivf", "1:av.ogg")
    expect(hashlib.md5(read(ctx, "gst.yuv")).hexdigest() == vpxdec_md5(ctx, "av.ivf"),
           "vp8dec's pictures differ from vpxdec's")
    expect(len(read(ctx, "gst.yuv")) == 50 * 96 * 64 * 3 // 2, f"vp8dec: {len(read(ctx, 'gst.yuv'))} bytes")
    samples = len(read(ctx, "gst.raw")) // 2
    expect(abs(samples - 88200) <= 1024, f"vorbisdec gives {samples} samples")
    tool(ctx, "ogginfo", "av.ogg")


# ---- Theora ----------------------------------------------------------------

def y4m(ctx, avi, w, h, out):
    write(ctx, out, f"YUV4MPEG2 W{w} H{h} F25:1 Ip A1:1 C420jpeg\n".encode() +
          b"".join(b"FRAME\n" + f for f in raw_frames(ctx, avi)))


def theora_packets(ctx, mkv):
    tool(ctx, "mkvextract", mkv, "tracks", f"0:{mkv}.ogg")
    return media.ogg_packets(read(ctx, mkv + ".ogg"))


def case_theora_equals_encoder_example(ctx):
    """-q:v 10 into Matroska: the data packets equal libtheora's
    theora_encoder_example -v 10 -k 12; ogginfo takes mkvextract's Ogg and
    theora_dump_video decodes it. (For sizes that are not multiples of 16
    the example centres the picture in the frame, the wrapper puts it at the
    origin: those are only decoded.)"""
    for w, h in ((64, 48), (45, 35)):
        yuv_avi(ctx, f"{w}.avi", w, h, 12)
        ok(ctx, ["-i", f"{w}.avi", "-c:v", "libtheora", "-q:v", "10", "-y", f"{w}.mkv"])
        ours = theora_packets(ctx, f"{w}.mkv")
        expect(len(ours) == 15, f"{w}x{h}: {len(ours)} packets")
        if w % 16 == 0 and h % 16 == 0:
            y4m(ctx, f"{w}.avi", w, h, f"{w}.y4m")
            tool(ctx, "theora_encoder_example", "-v", "10", "-k", "12", "-o", f"{w}.ref.ogv", f"{w}.y4m")
            theirs = media.ogg_packets(read(ctx, f"{w}.ref.ogv"))
            expect(ours[3:] == theirs[3:], f"{w}x{h}: the data packets differ from theora_encoder_example's")
        info = tool(ctx, "ogginfo", f"{w}.mkv.ogg")
        expect(f"Width: {w}\n" in info and f"Height: {h}\n" in info and "Nominal quality setting (0-63): 63" in info,
               info)
        tool(ctx, "theora_dump_video", "-o", f"{w}.dump.y4m", f"{w}.mkv.ogg")
        dump = read(ctx, f"{w}.dump.y4m")
        # theora_dump_video writes the whole frame (sizes rounded up to 16).
        fw, fh = (w + 15) // 16 * 16, (h + 15) // 16 * 16
        expect(f" W{fw} H{fh} ".encode() in dump.split(b"\n")[0] and dump.count(b"FRAME") == 12,
               f"{w}x{h}: theora_dump_video gives {dump[:40]!r}, {dump.count(b'FRAME')} frames")


def case_theora_1080p_frame(ctx):
    """A 1920x1080 picture travels in a 1920x1088 frame."""
    ok(ctx, ["-f", "graph", "-i", "testsrc=size=1920x1080:rate=25:duration=0.12", "-c:v", "libtheora", "-y",
             "hd.mkv"])
    theora_packets(ctx, "hd.mkv")
    info = tool(ctx, "ogginfo", "hd.mkv.ogg")
    # ogginfo gives the header's offset, counted from the bottom.
    expect("Width: 1920\nHeight: 1080\nTotal image: 1920 by 1088, crop offset (0, 8)\n" in info, info)


def key_flags(ctx, mkv):
    info = tool(ctx, "mkvinfo", "-v", mkv)
    return [m.group(1) == "key" for m in re.finditer(r"Simple block: (key|P-frame|B-frame|discardable)?[^\n]*", info)
            if "track number 1" in m.group(0)]


def case_theora_keyframes_on_a_still_scene(ctx):
    """-g 250 widens libtheora's granule shift beyond 6 bits: on a still
    scene of 80 pictures only the first is a key frame (a 64-frame mask
    would mark frame 64)."""
    media.write_avi(path(ctx, "still.bgr.avi"), [Still(64, 48, 80)])
    ok(ctx, ["-i", "still.bgr.avi", "-pix_fmt", "yuv420p", "-c:v", "libtheora", "-g", "250", "-y", "still.mkv"])
    flags = key_flags(ctx, "still.mkv")
    expect(len(flags) == 80 and flags[0] and not any(flags[1:]),
           f"key frames at {[i for i, k in enumerate(flags) if k]} of {len(flags)}")


class Still(media.Video):
    def packets(self, index):
        picture = bytes((x * 3 + y * 5) & 0xFF for y in range(self.height) for x in range(self.width * 3))
        return [(b"%02ddb" % index, picture)] * self.frames


def data_rate(packets, frames, fps=25):
    return sum(len(p) for p in packets) * 8 * fps / frames


def theora_example_rate(ctx, ogv):
    """The target bit rate in the identification header (24 bits at byte 37)."""
    header = media.ogg_packets(read(ctx, ogv))[0]
    return int.from_bytes(header[37:40], "big")


def case_theora_rate_and_two_pass(ctx):
    """One and two passes at a bit rate: the packets equal
    theora_encoder_example's at the rate it puts in its header (-g 64, the
    key-frame spacing of libtheora's default granule shift, sizes its rate
    buffer alike); over 20 s the rate lands within 5 % of the target."""
    yuv_avi(ctx, "short.avi", 96, 64, 50)
    y4m(ctx, "short.avi", 96, 64, "short.y4m")
    for name, example_args in (("abr", []), ("two_pass", ["--two-pass"])):
        tool(ctx, "theora_encoder_example", *example_args, "-V", "300", "-k", "64", "-o", name + ".ref.ogv",
             "short.y4m")
        rate = str(theora_example_rate(ctx, name + ".ref.ogv"))
        opts = ["-i", "short.avi", "-c:v", "libtheora", "-b:v", rate, "-g", "64"]
        if example_args:
            ok(ctx, opts + ["-pass", "1", "-passlogfile", "short", "-y", "p1.mkv"])
            opts += ["-pass", "2", "-passlogfile", "short"]
        ok(ctx, opts + ["-y", name + ".mkv"])
        expect(theora_packets(ctx, name + ".mkv") == media.ogg_packets(read(ctx, name + ".ref.ogv")),
               f"{name}: the packets differ from theora_encoder_example's at {rate} b/s")

    yuv_avi(ctx, "long.avi", 96, 64, 500)
    ok(ctx, ["-i", "long.avi", "-c:v", "libtheora", "-b:v", "300k", "-y", "long.mkv"])
    for n in (1, 2):
        ok(ctx, ["-i", "long.avi", "-c:v", "libtheora", "-b:v", "300k", "-pass", str(n), "-passlogfile", "long",
                 "-y", f"long{n}.mkv"])
    for name in ("long.mkv", "long2.mkv"):
        rate = data_rate(theora_packets(ctx, name)[3:], 500)
        expect(abs(rate - 300000) <= 0.05 * 300000, f"{name}: {rate:.0f} b/s for 300 kb/s")


# ---- Xvid ------------------------------------------------------------------

def codec_private(mkv):
    """The CodecPrivate of the first track (element 0x63A2, after its EBML
    size) of a Matroska file."""
    pos = mkv.find(b"\x63\xa2")
    expect(pos > 0, "no CodecPrivate")
    first = mkv[pos + 2]
    length = next(n for n in range(1, 9) if first & (0x80 >> (n - 1)))
    size = first & (0xFF >> length)
    for b in mkv[pos + 3:pos + 2 + length]:
        size = size << 8 | b
    return mkv[pos + 2 + length:pos + 2 + length + size]


def esds_config(mp4):
    """The DecoderSpecificInfo (the VOL) of the first esds box of an MP4
    file (ISO/IEC 14496-1 descriptors with their expandable sizes)."""
    pos = mp4.find(b"esds")
    expect(pos > 0, "no esds box")
    pos += 8  # type, version and flags

    def descriptor(pos):
        tag, size, pos = mp4[pos], 0, pos + 1
        while True:
            size = size << 7 | (mp4[pos] & 0x7F)
            pos += 1
            if not mp4[pos - 1] & 0x80:
                return tag, size, pos

    tag, _, pos = descriptor(pos)
    expect(tag == 3, "no ES descriptor")
    flags = mp4[pos + 2]
    pos += 3 + (2 if flags & 0x80 else 0) + (1 + mp4[pos + 3] if flags & 0x40 else 0) + (2 if flags & 0x20 else 0)
    tag, _, pos = descriptor(pos)
    expect(tag == 4, "no decoder config descriptor")
    tag, size, pos = descriptor(pos + 13)
    expect(tag == 5, "no decoder specific info")
    return mp4[pos:pos + size]


def xvid_decode(ctx, m4v):
    r = subprocess.run([XVID_YUV, path(ctx, m4v), path(ctx, m4v + ".yuv")], capture_output=True, timeout=60)
    expect(r.returncode == 0, f"xvid_yuv {m4v}: {shown(r.stderr)}")
    m = re.match(rb"pictures (\d+) (\d+)x(\d+) par (\d+):(\d+)", r.stdout)
    expect(m, f"xvid_yuv: {r.stdout!r}")
    return tuple(int(v) for v in m.groups())


def psnr(a, b):
    diff = sum((x - y) ** 2 for x, y in zip(a, b)) / max(1, len(a))
    return 99.0 if diff == 0 else 10 * math.log10(255 * 255 / diff)


# Tool options; mediainfo fields they must give.
XVID_CASES = [
    ([], {"Format_Settings_BVOP": "No", "Format_Settings_QPel": "No", "Format_Settings_GMC": "0",
          "Format_Settings_Matrix": "Default (H.263)", "PixelAspectRatio": "1.000"}),
    # mediainfo tells that B-VOPs are there ("1" in AVI, "Yes" elsewhere),
    # not how many follow each other.
    (["-bf", "2"], {"Format_Settings_BVOP": ("1", "Yes")}),
    (["-flags", "+qpel"], {"Format_Settings_QPel": "Yes"}),
    # GMC as mediainfo counts it: the sprite warping points of the VOL.
    (["-flags", "+gmc"], {"Format_Settings_GMC": "3"}),
    (["-mpeg_quant", "1"], {"Format_Settings_Matrix": "Default (MPEG)"}),
    # Matroska keeps whole display sizes: 85x48.
    (["-aspect", "16:9"], {"DisplayAspectRatio": ("1.778", "1.771")}),
]


def case_xvid_containers(ctx):
    """libxvid into AVI, MP4 and Matroska: mediainfo shows what was asked;
    xvidcore's decoder reads the streams of all three."""
    yuv_avi(ctx, "in.avi", 64, 48, 12)
    src = raw_frames(ctx, "in.avi")
    # The wrapper's own tag is "xvid", which mediainfo does not take for
    # MPEG-4 Visual: the AVIs for mediainfo are tagged "XVID".
    ok(ctx, ["-i", "in.avi", "-c:v", "libxvid", "-y", "tag.avi"])
    got = media.mediainfo(path(ctx, "tag.avi"), "Video;%CodecID%")
    expect(got == "xvid", f"AVI tag {got!r}")
    for n, (opts, fields) in enumerate(XVID_CASES):
        for ext in ("avi", "mp4", "mkv"):
            out = f"x{n}.{ext}"
            ok(ctx, ["-i", "in.avi", "-c:v", "libxvid"] + opts + (["-vtag", "XVID"] if ext == "avi" else []) +
                ["-y", out])
            got = media.mediainfo(path(ctx, out), "Video;" + "|".join(f"%{k}%" for k in fields) + "|%FrameCount%")
            values = got.split("|")
            # Held-back B-frames leave a gap in the Matroska timestamps,
            # which mediainfo counts as a frame: there the decoder counts.
            expect(len(values) == len(fields) + 1 and (values[-1] == "12" or ext == "mkv") and
                   all(v == want if isinstance(want, str) else v in want for v, want in zip(values, fields.values())),
                   f"{opts} {ext}: mediainfo {got!r}, expected {list(fields.values())} and 12 frames")
        # The elementary stream as xvidcore's decoder sees it.
        write(ctx, f"x{n}.avi.m4v", b"".join(d for _, d in media.avi_packets(path(ctx, f"x{n}.avi"))))
        # mkvextract does not extract MPEG-4 part 2: matroskademux gives the
        # frames, the Matroska CodecPrivate the VOL.
        gst(ctx, "filesrc", f"location=x{n}.mkv", "!", "matroskademux", "!", "filesink", f"location=x{n}.frames")
        write(ctx, f"x{n}.mkv.m4v", codec_private(read(ctx, f"x{n}.mkv")) + read(ctx, f"x{n}.frames"))
        # MP4 likewise: qtdemux gives the frames, the esds box the VOL.
        write(ctx, f"x{n}.mp4.m4v", esds_config(read(ctx, f"x{n}.mp4")) +
              qt_track(ctx, f"x{n}.mp4", f"x{n}.mp4.frames"))
        for m4v in (f"x{n}.avi.m4v", f"x{n}.mkv.m4v", f"x{n}.mp4.m4v"):
            pictures, w, h, pw, ph = xvid_decode(ctx, m4v)
            # AVI without global headers packs B-frames; in that mode
            # xvidcore answers the end of the input with XVID_ERR_END while
            # it still holds the last B-frame, which is lost: a plain
            # xvidcore loop over the same pictures and settings does so too.
            packed_b = "-bf" in opts and m4v.endswith(".avi.m4v")
            expect((pictures, w, h) == (12, 64, 48) or (packed_b and (pictures, w, h) == (11, 64, 48)),
                   f"{opts} {m4v}: {pictures} pictures of {w}x{h}")
            if "-aspect" in opts:
                expect(pw * 64 * 9 == ph * 48 * 16, f"{m4v}: pixel aspect {pw}:{ph}")
            else:
                expect((pw, ph) == (1, 1), f"{opts} {m4v}: pixel aspect {pw}:{ph}, expected square")
            dec = read(ctx, m4v + ".yuv")
            size = 64 * 48 * 3 // 2
            quality = min(psnr(dec[i * size:i * size + 64 * 48], src[i][:64 * 48]) for i in range(12))
            expect(quality > 25, f"{opts} {m4v}: luma PSNR {quality:.1f} dB")


def case_xvid_two_pass(ctx):
    """Two passes at 400 kb/s: the rate lands near the target and the
    temporary statistics file of the second pass is gone after the run."""
    yuv_avi(ctx, "in.avi", 96, 64, 50)
    tmp = path(ctx, "tmp")
    os.makedirs(tmp)
    env = {"TMPDIR": tmp}
    for n in (1, 2):
        r = ctx.run(["-i", "in.avi", "-c:v", "libxvid", "-b:v", "400k", "-pass", str(n), "-passlogfile", "xv", "-y",
                     f"p{n}.avi"], env=env)
        expect(r.status == 0, f"pass {n}: status {r.status}\n{shown(r.err)}")
    expect(read(ctx, "xv-0.log").startswith(b"# korvid 2-pass log file, using xvid codec\n"), "first-pass log")
    packets = [d for _, d in media.avi_packets(path(ctx, "p2.avi"))]
    rate = data_rate(packets, 50)
    expect(abs(rate - 400000) <= 0.15 * 400000, f"second pass: {rate:.0f} b/s for 400 kb/s")
    expect(os.listdir(tmp) == [], f"left in TMPDIR: {os.listdir(tmp)}")
    write(ctx, "p2.m4v", b"".join(packets))
    expect(xvid_decode(ctx, "p2.m4v")[:3] == (50, 96, 64), "xvidcore does not decode the second pass")


def case_xvid_frame_rates(ctx):
    """NTSC's 30000/1001 stays; 89999/3000 has a term above 65000 and is
    re-estimated to 30/1, with the debug message, in the written AVI too."""
    from x264_cases import Pictures
    for scale, rate, message, shown_rate in ((1001, 30000, None, "29.970"),
                                             (3000, 89999, b"Xvid: framerate re-estimated: 30.00, 0.001% correction\n",
                                              "30.000")):
        v = Pictures(32, 32, 3)
        v.scale, v.rate = scale, rate
        media.write_avi(path(ctx, "in.avi"), [v])
        r = ok(ctx, ["-v", "debug", "-i", "in.avi", "-pix_fmt", "yuv420p", "-c:v", "libxvid", "-y", "out.avi"])
        expect((message in r.err) if message else b"re-estimated" not in r.err, f"{rate}/{scale}:\n{shown(r.err)}")
        got = media.mediainfo(path(ctx, "out.avi"), "Video;%FrameRate%")
        expect(got == shown_rate, f"{rate}/{scale}: mediainfo gives {got}")


# ---- JPEG 2000 -------------------------------------------------------------

def opj_components(ctx, jp2, count):
    out = b""
    for c in range(count):
        tool(ctx, "opj_decompress", "-quiet", "-i", jp2, "-o", f"{jp2}.{c}.raw", "-c", str(c))
        out += read(ctx, f"{jp2}.{c}.raw")
    return out


def case_jpeg2000_lossless_everywhere(ctx):
    """libopenjpeg's default output is lossless: .jp2 pictures of image2 and
    the packets that GStreamer's matroskademux and qtdemux take out of
    Matroska and QuickTime decode in opj_decompress to the input planes."""
    yuv_avi(ctx, "in.avi", 45, 35, 4)
    src = raw_frames(ctx, "in.avi")
    ok(ctx, ["-i", "in.avi", "-c:v", "libopenjpeg", "-y", "f%02d.jp2"])
    ok(ctx, ["-i", "in.avi", "-c:v", "libopenjpeg", "-y", "j.mkv"])
    ok(ctx, ["-i", "in.avi", "-c:v", "libopenjpeg", "-y", "j.mov"])
    gst(ctx, "filesrc", "location=j.mkv", "!", "matroskademux", "!", "multifilesink", "location=m%02d.jp2")
    gst(ctx, "filesrc", "location=j.mov", "!", "qtdemux", "!", "multifilesink", "location=q%02d.jp2")
    for i in range(4):
        for name in (f"f{i + 1:02d}.jp2", f"m{i:02d}.jp2", f"q{i:02d}.jp2"):
            expect(opj_components(ctx, name, 3) == src[i], f"{name}: not the input picture {i}")
    # The tool's own decoder gives the input back, with frame threads too.
    for threads in ("1", "4"):
        ok(ctx, ["-threads", threads, "-i", "j.mkv", "-c:v", "rawvideo", "-pix_fmt", "yuv420p", "-y",
                 f"dec{threads}.avi"])
        expect(raw_frames(ctx, f"dec{threads}.avi") == src, f"-threads {threads}: the tool decodes other pictures")
    got = media.mediainfo(path(ctx, "j.mov"), "Video;%Format% %Width%x%Height% %FrameCount%")
    expect(got == "JPEG 2000 45x35 4", f"mediainfo: {got!r}")
    # Options reach the code stream: opj_dump shows them.
    ok(ctx, ["-i", "in.avi", "-c:v", "libopenjpeg", "-numresolution", "3", "-prog_order", "rpcl", "-numlayers", "2",
             "-format", "j2k", "-frames:v", "1", "-y", "o%d.j2k"])
    dump = tool(ctx, "opj_dump", "-i", "o1.j2k")
    for text in (" numresolutions=3\n", " numlayers=2\n", " prg=0x2\n"):
        expect(text in dump, f"opj_dump lacks {text!r}:\n{dump[-1500:]}")
    expect(read(ctx, "o1.j2k")[:4] == b"\xff\x4f\xff\x51", "-format j2k writes no raw code stream")


# ---- Vorbis ----------------------------------------------------------------

def sox_input(ctx, name, rate, channels, seconds=2.0, synth=None):
    args = [media.tool("sox"), "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path(ctx, name),
            "synth", str(seconds)] + (synth or ["sine", "300-3000"])
    subprocess.run(args, check=True, capture_output=True, timeout=30)


def case_vorbis_mka_equals_oggenc(ctx):
    """The audio packets of the tool's .mka (taken out by mkvextract) equal
    oggenc's at the same setting but the first (the encoder's look-ahead)
    and the last two (the tool pads the last frame of 64 samples with
    silence); ogginfo passes and oggdec decodes the input's length (up to
    the block that mkvextract's granule positions end on)."""
    sox_input(ctx, "in.wav", 44100, 2)
    # (At -q 5 and 6 the packets part from packet 2 on: libvorbis's block
    # choice may follow how much input each write brings, 64 samples from
    # the tool and 1024 from oggenc.)
    for name, opts, oggenc_args in (("default", [], ["-q", "3"]), ("q4", ["-q:a", "4"], ["-q", "4"]),
                                    ("q7", ["-q:a", "7"], ["-q", "7"]), ("b128", ["-b:a", "128k"], ["-b", "128"])):
        ok(ctx, ["-i", "in.wav", "-c:a", "libvorbis"] + opts + ["-y", name + ".mka"])
        tool(ctx, "mkvextract", name + ".mka", "tracks", f"0:{name}.ogg")
        tool(ctx, "ogginfo", name + ".ogg")
        tool(ctx, "oggenc", "-Q", *oggenc_args, "-o", name + ".ref.ogg", "in.wav")
        ours = media.ogg_packets(read(ctx, name + ".ogg"))[3:]
        theirs = media.ogg_packets(read(ctx, name + ".ref.ogg"))[3:]
        expect(len(ours) == len(theirs) > 50, f"{name}: {len(ours)} packets, oggenc {len(theirs)}")
        for i in range(1, len(ours) - 2):
            expect(ours[i] == theirs[i], f"{name}: audio packet {i} differs from oggenc's")
        tool(ctx, "oggdec", "-Q", "-o", name + ".dec.wav", name + ".ogg")
        samples = int(media.soxi(path(ctx, name + ".dec.wav"), "-s"))
        expect(88200 <= samples < 88200 + 2048, f"{name}: oggdec decodes {samples} samples")


def tone_channels(ctx, wav, freqs):
    """The strongest of FREQS in each channel of a 16-bit WAV."""
    import numpy as np
    ch = len(freqs)
    d = np.frombuffer(media.wav_data(path(ctx, wav)), "<i2").astype(float).reshape(-1, ch)
    rate = int(media.soxi(path(ctx, wav), "-r"))
    t = np.arange(len(d)) / rate
    out = []
    for c in range(ch):
        power = [abs(np.sum(d[:, c] * np.exp(-2j * np.pi * f * t))) for f in freqs]
        out.append(freqs[int(np.argmax(power))])
    return out


def case_vorbis_51_channel_order(ctx):
    """5.1 in WAV order goes into Vorbis order as oggenc puts it: oggdec
    gives each channel of the tool's stream the tone of the same channel
    of oggenc's (every channel its own tone)."""
    freqs = [300, 500, 700, 900, 1100, 1300]
    sox_input(ctx, "in.wav", 48000, 6, 1.0, [x for f in freqs for x in ("sine", str(f))])
    expect(tone_channels(ctx, "in.wav", freqs) == freqs, "the input's tones")
    ok(ctx, ["-i", "in.wav", "-c:a", "libvorbis", "-y", "six.mka"], env={"LSAN_OPTIONS": "suppressions=" + VORBIS_LEAKS})
    tool(ctx, "mkvextract", "six.mka", "tracks", "0:six.ogg")
    tool(ctx, "oggdec", "-Q", "-o", "six.wav", "six.ogg")
    tool(ctx, "oggenc", "-Q", "-o", "ref.ogg", "in.wav")
    tool(ctx, "oggdec", "-Q", "-o", "ref.wav", "ref.ogg")
    got, want = tone_channels(ctx, "six.wav", freqs), tone_channels(ctx, "ref.wav", freqs)
    expect(got == want and sorted(got) == freqs, f"oggdec's channels carry {got}, of oggenc's stream {want}")


def case_vorbis_decodes_oggenc_files(ctx):
    """oggenc's files, put into .mka by mkvmerge, decode in the tool within
    two steps of oggdec's samples: the decoder scales by 32767 and cuts
    toward zero, oggdec scales by 32768 and rounds. Matroska keeps no
    granule position: the tool gives the whole last block, oggdec stops at
    the stream's end."""
    import numpy as np
    # (Six channels come out in Vorbis order, not in the framework's: an
    # open fault of the decoder.)
    for rate, channels in ((8000, 1), (22050, 1), (44100, 2), (48000, 2)):
        name = f"{rate}-{channels}"
        sox_input(ctx, name + ".wav", rate, channels, 1.0)
        tool(ctx, "oggenc", "-Q", "-q", "3", "-o", name + ".ogg", name + ".wav")
        tool(ctx, "mkvmerge", "-q", "-o", name + ".mka", name + ".ogg")
        tool(ctx, "oggdec", "-Q", "-o", name + ".ref.wav", name + ".ogg")
        ok(ctx, ["-i", name + ".mka", "-y", name + ".dec.wav"])
        a = np.frombuffer(media.wav_data(path(ctx, name + ".dec.wav")), "<i2").astype(int)
        b = np.frombuffer(media.wav_data(path(ctx, name + ".ref.wav")), "<i2").astype(int)
        expect(len(b) <= len(a) < len(b) + 2048 * channels, f"{name}: {len(a)} samples, oggdec {len(b)}")
        diff = np.abs(a[:len(b)] - b).max()
        expect(diff <= 2, f"{name}: differs from oggdec by {diff}")


# ---- Speex -----------------------------------------------------------------

def mkv_packets(ctx, mkv):
    """The frames of track 1 of a Matroska file: their sizes from mkvinfo,
    their bytes from mkvextract --raw."""
    sizes = [int(s) for s in re.findall(r"Frame with size (\d+)", tool(ctx, "mkvinfo", "-v", mkv))]
    tool(ctx, "mkvextract", mkv, "tracks", "--raw", f"0:{mkv}.raw")
    data, out, pos = read(ctx, mkv + ".raw"), [], 0
    for s in sizes:
        out.append(data[pos:pos + s])
        pos += s
    expect(pos == len(data), f"{mkv}: frame sizes add up to {pos} of {len(data)} bytes")
    return out


SPEEX_CASES = [
    ("nb", 8000, 1, [], ["--narrowband"]),
    ("wb_stereo", 16000, 2, [], ["--wideband"]),
    ("uwb", 32000, 1, [], ["--ultra-wideband", "--quality", "8"]),
    ("vbr", 16000, 1, ["-q:a", "6"], ["--wideband", "--vbr", "--quality", "6"]),
    ("nframes", 8000, 1, ["-frames_per_packet", "3"], ["--narrowband", "--nframes", "3"]),
]


def case_speex_mkv_equals_speexenc(ctx):
    """The tool's Speex packets in Matroska equal speexenc's (speexenc ends
    its stream its own way: all but the last); the tool decodes its file to
    speexdec's samples of speexenc's file, after the look-ahead."""
    import numpy as np
    for name, rate, channels, opts, args in SPEEX_CASES:
        sox_input(ctx, name + ".wav", rate, channels, 1.0)
        ok(ctx, ["-i", name + ".wav", "-c:a", "libspeex"] + opts + ["-y", name + ".mkv"])
        ours = mkv_packets(ctx, name + ".mkv")
        tool(ctx, "speexenc", *args, name + ".wav", name + ".spx")
        theirs = media.ogg_packets(read(ctx, name + ".spx"))[2:]
        expect(len(ours) >= len(theirs) - 1, f"{name}: {len(ours)} packets, speexenc {len(theirs)}")
        for i in range(len(theirs) - 1):
            expect(ours[i] == theirs[i], f"{name}: packet {i} differs from speexenc's")
        tool(ctx, "speexdec", name + ".spx", name + ".ref.wav")
        ok(ctx, ["-i", name + ".mkv", "-y", name + ".dec.wav"])
        a = np.frombuffer(media.wav_data(path(ctx, name + ".dec.wav")), "<i2")
        b = np.frombuffer(media.wav_data(path(ctx, name + ".ref.wav")), "<i2")
        found = [s for s in range(0, 1024 * channels, channels)
                 if len(b) - s > len(b) // 2 and np.array_equal(a[:len(b) - s], b[s:s + len(a)][:len(b) - s])]
        expect(found, f"{name}: no look-ahead makes the tool's samples speexdec's")


# ---- AMR -------------------------------------------------------------------

def qt_track(ctx, mov, out):
    gst(ctx, "filesrc", "location=" + mov, "!", "qtdemux", "!", "filesink", "location=" + out)
    return read(ctx, out)


def case_amr_3gp(ctx):
    """AMR-NB in 3GP: the frames qtdemux takes out equal sox's at the same
    mode, with one silent frame more at the end; amrnbdec decodes the file
    and the tool decodes its Matroska form to sox's samples. AMR-WB frames
    as .awb decode in sox; amrwbdec decodes the 3GP."""
    import numpy as np
    sox_input(ctx, "nb.wav", 8000, 1, 1.0)
    for mode, rate in ((0, "4.75k"), (7, "12.2k")):
        ok(ctx, ["-i", "nb.wav", "-c:a", "libopencore_amrnb", "-b:a", rate, "-y", f"nb{mode}.3gp"])
        ours = qt_track(ctx, f"nb{mode}.3gp", f"nb{mode}.frames")
        tool(ctx, "sox", "-R", "nb.wav", "-C", str(mode), "-t", "amr-nb", f"nb{mode}.amr")
        theirs = read(ctx, f"nb{mode}.amr")[6:]
        frame = len(theirs) // 50
        expect(ours[:len(theirs)] == theirs and len(ours) == len(theirs) + frame,
               f"mode {mode}: {len(ours)} bytes of frames, sox {len(theirs)}")
        gst(ctx, "filesrc", f"location=nb{mode}.3gp", "!", "qtdemux", "!", "amrnbdec", "!", "wavenc", "!",
            "filesink", f"location=nb{mode}.gst.wav")
        samples = int(media.soxi(path(ctx, f"nb{mode}.gst.wav"), "-s"))
        expect(abs(samples - 8000) <= 160, f"amrnbdec decodes {samples} samples")
        ok(ctx, ["-i", "nb.wav", "-c:a", "libopencore_amrnb", "-b:a", rate, "-y", f"nb{mode}.mkv"])
        ok(ctx, ["-i", f"nb{mode}.mkv", "-y", f"nb{mode}.dec.wav"])
        a = np.frombuffer(media.wav_data(path(ctx, f"nb{mode}.dec.wav")), "<i2")
        b = np.frombuffer(media.sox_raw(path(ctx, f"nb{mode}.amr")), "<i2")
        expect(np.array_equal(a[:len(b)], b), f"mode {mode}: the tool's samples differ from sox's")
    sox_input(ctx, "wb.wav", 16000, 1, 1.0)
    ok(ctx, ["-i", "wb.wav", "-c:a", "libvo_amrwbenc", "-b:a", "23.85k", "-y", "wb.3gp"])
    write(ctx, "wb.awb", b"#!AMR-WB\n" + qt_track(ctx, "wb.3gp", "wb.frames"))
    expect(media.soxi(path(ctx, "wb.awb"), "-s") == "16000", "sox's length of the .awb")
    gst(ctx, "filesrc", "location=wb.3gp", "!", "qtdemux", "!", "amrwbdec", "!", "wavenc", "!", "filesink",
        "location=wb.gst.wav")
    samples = int(media.soxi(path(ctx, "wb.gst.wav"), "-s"))
    expect(abs(samples - 16000) <= 320, f"amrwbdec decodes {samples} samples")
    r = ctx.run(["-i", "nb.wav", "-c:a", "libopencore_amrnb", "-b:a", "12k", "-y", "warn.3gp"])
    expect(r.status == 0 and b"bitrate not supported: use one of 4.75k, 5.15k, 5.90k, 6.70k, 7.40k, 7.95k, 10.20k, "
           b"12.20k, using 12.20k\n" in r.err, shown(r.err))


# ---- AAC -------------------------------------------------------------------

def faad_info(ctx, name):
    return tool(ctx, "faad", "-i", name)


def case_aac_containers(ctx):
    """AAC into .m4a, .mp4, .3gp and .mka (ADTS by mkvextract): faad reads
    each with the rate, channels and length of the input."""
    for rate, channels in ((44100, 2), (48000, 1), (32000, 2)):
        src = f"{rate}-{channels}.wav"
        sox_input(ctx, src, rate, channels, 2.0)
        for ext in ("m4a", "mp4", "3gp", "mka"):
            if ext == "3gp" and channels > 2:
                continue
            out = f"{rate}-{channels}.{ext}"
            ok(ctx, ["-i", src, "-c:a", "libvo_aacenc", "-b:a", "96k", "-y", out])
            if ext == "mka":
                tool(ctx, "mkvextract", out, "tracks", f"0:{out}.aac")
                out += ".aac"
            got = media.mediainfo(path(ctx, out), "Audio;%Format% %Channels% %SamplingRate%")
            expect(got == f"AAC {channels} {rate}", f"{out}: mediainfo {got!r}")
            # faad takes mono for parametric stereo and gives two channels.
            faad_channels = 2 if channels == 1 else channels
            info = faad_info(ctx, out)
            want = (f"ADTS, .*, {rate} Hz" if out.endswith(".aac")
                    else f"LC AAC\t.* secs, {faad_channels} ch, {rate} Hz")
            expect(re.search(want, info), f"{out}: faad -i says\n{info}")
            tool(ctx, "faad", "-q", "-o", out + ".wav", out)
            got = (media.soxi(path(ctx, out + ".wav"), "-r"), media.soxi(path(ctx, out + ".wav"), "-c"))
            expect(got == (str(rate), str(faad_channels)), f"{out}: faad decodes {got}")
            frames = int(media.soxi(path(ctx, out + ".wav"), "-s"))
            expect(abs(frames - 2 * rate) <= 3 * 1024, f"{out}: faad decodes {frames} samples per channel")
    # The sampling-frequency table (vo-aacenc codes no 7350 Hz): the .m4a
    # has the rate for mediainfo and GStreamer's qtdemux; faad decodes the
    # ADTS of the .mka (it doubles rates up to 24 kHz, taking them for
    # implicit SBR). faad's own MP4 reader refuses the .m4a where every
    # frame has one size (a constant stsz, as at 16000 and 11025 Hz).
    for rate in (96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000):
        sox_input(ctx, f"r{rate}.wav", rate, 1, 1.0)
        for ext in ("m4a", "mka"):
            ok(ctx, ["-i", f"r{rate}.wav", "-c:a", "libvo_aacenc", "-b:a", "48k", "-y", f"r{rate}.{ext}"])
        got = media.mediainfo(path(ctx, f"r{rate}.m4a"), "Audio;%SamplingRate%")
        expect(got == str(rate), f"{rate} Hz: mediainfo {got}")
        gst(ctx, "filesrc", f"location=r{rate}.m4a", "!", "qtdemux", "!", "fakesink")
        tool(ctx, "mkvextract", f"r{rate}.mka", "tracks", f"0:r{rate}.aac")
        tool(ctx, "faad", "-q", "-o", f"r{rate}.aac.wav", f"r{rate}.aac")
        out_rate = int(media.soxi(path(ctx, f"r{rate}.aac.wav"), "-r"))
        seconds = float(media.soxi(path(ctx, f"r{rate}.aac.wav"), "-D"))
        expect(out_rate == (2 * rate if rate <= 24000 else rate) and 1.0 <= seconds <= 1.0 + 3 * 1024 / rate,
               f"{rate} Hz: faad gives {out_rate} Hz, {seconds} s")
    sox_input(ctx, "r7350.wav", 7350, 1, 0.5)
    fails(ctx, ["-i", "r7350.wav", "-c:a", "libvo_aacenc", "-y", "r7350.m4a"], [b"Unable to set encoding parameters\n"])
    # vo-aacenc codes mono and stereo only.
    sox_input(ctx, "six.wav", 48000, 6, 0.5)
    fails(ctx, ["-i", "six.wav", "-c:a", "libvo_aacenc", "-y", "six.m4a"], [b"Unable to set encoding parameters\n"])


# ---- GSM -------------------------------------------------------------------

def case_gsm(ctx):
    """GSM in Microsoft framing into WAV: sox reads it and its GSM blocks
    equal sox's own; plain GSM frames (QuickTime, taken out by qtdemux)
    equal toast's; sox's GSM WAV decodes in the tool to sox's samples; the
    default bit rate is refused."""
    sox_input(ctx, "in.wav", 8000, 1, 1.0)
    ok(ctx, ["-i", "in.wav", "-c:a", "libgsm_ms", "-b:a", "13k", "-y", "ms.wav"])
    expect(media.soxi(path(ctx, "ms.wav"), "-e") == "GSM", "sox does not see GSM")
    tool(ctx, "sox", "-R", "in.wav", "-e", "gsm-full-rate", "sox.wav")
    # sox keeps the data chunk even with a zero byte inside it.
    ours, theirs = media.wav_data(path(ctx, "ms.wav")), media.wav_data(path(ctx, "sox.wav"))
    blocks = len(theirs) // 65 * 65
    expect(len(ours) >= blocks > 0 and ours[:blocks] == theirs[:blocks],
           f"GSM blocks differ from sox's ({len(ours)} / {len(theirs)} bytes)")
    ok(ctx, ["-i", "in.wav", "-c:a", "libgsm", "-b:a", "13k", "-y", "plain.mov"])
    tool(ctx, "sox", "-R", "in.wav", "-t", "raw", "in.sw")
    tool(ctx, "toast", "-l", "in.sw")
    theirs = read(ctx, "in.sw.gsm")
    expect(qt_track(ctx, "plain.mov", "plain.gsm")[:len(theirs)] == theirs, "GSM frames differ from toast's")
    ok(ctx, ["-i", "sox.wav", "-y", "dec.wav"])
    expect(media.wav_data(path(ctx, "dec.wav")) == media.sox_raw(path(ctx, "sox.wav")),
           "the tool's decoding differs from sox's")
    fails(ctx, ["-i", "in.wav", "-c:a", "libgsm", "-y", "e.mov"],
          [b"Bitrate 13000bps required for GSM, got 128000bps\n"])


# ---- Refusals and damage ---------------------------------------------------

def case_second_pass_without_statistics(ctx):
    yuv_avi(ctx, "in.avi", 64, 48, 3)
    for codec in ("libvpx", "libtheora", "libxvid"):
        fails(ctx, ["-i", "in.avi", "-c:v", codec, "-pass", "2", "-passlogfile", "absent", "-y", "e.mkv"],
              [b"Cannot read file 'absent-0.log': No such file or directory\n",
               b"Error reading log file 'absent-0.log' for pass-2 encoding\n"])


def case_damaged_streams_decode_safely(ctx):
    """Cut and damaged Matroska files of each decoder: the tool ends with
    status 0 or 1, never a crash, a hang or a sanitizer report (ctx.run),
    and a cut file keeps the pictures or samples before the cut."""
    import random
    yuv_avi(ctx, "in.avi", 64, 48, 12)
    sox_input(ctx, "nb.wav", 8000, 1, 1.0)
    sox_input(ctx, "st.wav", 44100, 2, 1.0)
    sources = [("vp8.webm", ["-i", "in.avi", "-c:v", "libvpx"], ["-c:v", "rawvideo"], ".avi"),
               ("j2k.mkv", ["-i", "in.avi", "-c:v", "libopenjpeg"], ["-c:v", "rawvideo"], ".avi"),
               ("vorbis.mka", ["-i", "st.wav", "-c:a", "libvorbis"], [], ".wav"),
               ("speex.mka", ["-i", "nb.wav", "-c:a", "libspeex"], [], ".wav"),
               ("amr.mka", ["-i", "nb.wav", "-c:a", "libopencore_amrnb", "-b:a", "12.2k"], [], ".wav")]
    rnd = random.Random(3233)
    for name, make, decode, ext in sources:
        ok(ctx, make + ["-y", name])
        data = read(ctx, name)
        whole = ok(ctx, ["-i", name] + decode + ["-y", "whole" + ext])
        expect(b"Error" not in whole.err, f"{name}: {shown(whole.err)}")
        # The first cut leaves the headers (Vorbis's take kilobytes) whole.
        for n, tenths in enumerate((7, 4, 5, 6, 8, 9)):
            bad = bytearray(data[:len(data) * tenths // 10])
            for _ in range(n * 4):
                bad[rnd.randrange(len(bad) // 4, len(bad))] ^= rnd.randrange(1, 256)
            write(ctx, "bad-" + name, bytes(bad))
            r = ctx.run(["-i", "bad-" + name] + decode + ["-y", "bad" + ext])
            expect(r.status in (0, 1), f"{name} {n}: status {r.status}\n{shown(r.err)}")
            if n == 0:
                expect(r.status == 0 and os.path.getsize(path(ctx, "bad" + ext)) > 1000,
                       f"{name}: nothing kept of a cut file\n{shown(r.err)}")


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    global XVID_YUV
    a = media.case_args(CASES, "--xvid-yuv")
    XVID_YUV = os.path.abspath(a.xvid_yuv)
    work = media.case_work(a)
    ctx = Context(os.path.abspath(a.korvid), work, None)
    return media.run_case(a.case, lambda: CASES[a.case](ctx),
                          (Failure, media.ToolMissing, subprocess.CalledProcessError, ValueError))


if __name__ == "__main__":
    sys.exit(main())
