#!/usr/bin/env python3
"""End-to-end cases of H.264 encoding through libx264 by the tool: options
against mediainfo's "Encoding settings", profile and level; identical
reruns; the stream that GStreamer's avidemux takes from the AVI, decoded by
libopenh264 (h264_yuv), against x264's own reconstruction; B-frames and
timestamps in AVI and Matroska; two-pass rate control; the refusals.

Inputs are raw yuv420p AVIs converted by the tool from bgr24 pictures that
media.write_avi writes (moving gradients and seeded noise).

    x264_cases.py --list
    x264_cases.py --korvid PATH --h264-yuv PATH --work DIR --case NAME
"""
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import Context, Failure, expect, shown  # noqa: E402

H264_YUV = None


class Pictures(media.Video):
    """bgr24 pictures: a gradient that moves two pixels a frame, a square
    that moves across it, and noise from a fixed seed (so that the rate
    control has work to do)."""

    def __init__(self, width, height, frames, noise=16, seed=26):
        super().__init__(width, height, frames)
        self.noise, self.seed = noise, seed

    def packets(self, index):
        rnd = random.Random(self.seed)
        out = []
        for n in range(self.frames):
            data = bytearray(self.width * self.height * 3)
            for y in range(self.height):
                for x in range(self.width):
                    inside = (x - 3 * n) % self.width < self.width // 4 and self.height // 4 <= y < self.height // 2
                    base = 220 if inside else (x * 3 + y * 2 + n * 2) & 0xFF
                    o = (y * self.width + x) * 3
                    jitter = rnd.randrange(self.noise) if self.noise else 0
                    data[o] = (base + jitter) & 0xFF
                    data[o + 1] = (base // 2 + y + jitter) & 0xFF
                    data[o + 2] = (255 - base + jitter) & 0xFF
            out.append((b"%02ddb" % index, bytes(data)))
        return out


def path(ctx, name):
    return os.path.join(ctx.work, name)


def ok(ctx, args, **kw):
    r = ctx.run(args, **kw)
    expect(r.status == 0, f"{args}: status {r.status}\n{shown(r.err)}")
    return r


# libx264 (build 164) loses what it copied of the parameters when its own
# checks refuse them inside x264_encoder_open (odd sizes, an unreadable
# statistics file); leaks from its frames are let pass for those commands
# only.
X264_OPEN_LEAKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libx264_open_leaks.supp")


def fails(ctx, args, messages, x264_leaks=False):
    env = {"LSAN_OPTIONS": "suppressions=" + X264_OPEN_LEAKS} if x264_leaks else None
    r = ctx.run(args, env=env)
    expect(r.status == 1, f"{args}: status {r.status}, expected 1\n{shown(r.err)}")
    for m in messages:
        expect(m in r.err, f"{args}: no {m!r} in\n{shown(r.err)}")
    expect(b"Press [q]" not in r.err, f"{args}: transcoding started\n{shown(r.err)}")
    return r


def yuv_avi(ctx, name, width, height, frames, noise=16):
    """A raw yuv420p AVI of the tool's own muxer, from bgr24 pictures."""
    media.write_avi(path(ctx, name + ".bgr.avi"), [Pictures(width, height, frames, noise)])
    ok(ctx, ["-i", name + ".bgr.avi", "-pix_fmt", "yuv420p", "-c:v", "rawvideo", "-y", name])
    got = media.mediainfo(path(ctx, name), "Video;%CodecID% %Width%x%Height% %FrameCount%")
    expect(got == f"I420 {width}x{height} {frames}", f"{name}: mediainfo says {got!r}")


def setup_inputs(ctx):
    yuv_avi(ctx, "in.avi", 64, 48, 10)


def encoding_settings(ctx, name):
    text = media.mediainfo(path(ctx, name), "Video;%Encoded_Library_Settings%")
    expect(text, f"{name}: mediainfo finds no Encoding settings")
    return dict(item.strip().split("=", 1) for item in text.split("/") if "=" in item)


# ---- Options and the encoder's settings ------------------------------------

# Output options; fields of mediainfo's "Encoding settings" they must give;
# mediainfo's "Format_Profile" (profile@level) or None.
SETTINGS_CASES = [
    ([], {"subme": "7", "ref": "3", "bframes": "3", "rc": "crf", "crf": "23.0", "cabac": "1"}, None),
    (["-preset", "ultrafast"], {"cabac": "0", "ref": "1", "subme": "0", "bframes": "0", "me": "dia"},
     "Constrained Baseline@L1"),
    (["-preset", "veryslow"], {"subme": "10", "me": "umh", "trellis": "2", "bframes": "8"}, None),
    (["-tune", "zerolatency"], {"bframes": "0", "mbtree": "0"}, None),
    (["-tune", "film"], {"deblock": "1:-1:-1", "psy_rd": "1.00:0.15"}, None),
    (["-tune", "psnr"], {"psy": "0", "aq": "1:0.00"}, None),
    (["-crf", "30"], {"rc": "crf", "crf": "30.0"}, None),
    (["-qp", "20"], {"rc": "cqp", "qp": "20"}, None),
    (["-b:v", "300k"], {"rc": "abr", "bitrate": "300"}, None),
    (["-g", "50"], {"keyint": "50"}, None),
    (["-bf", "0"], {"bframes": "0"}, None),
    (["-bf", "1"], {"bframes": "1", "b_pyramid": "0"}, None),
    (["-refs", "2"], {"ref": "2"}, None),
    (["-profile", "baseline"], {"cabac": "0", "bframes": "0", "8x8dct": "0"}, "Constrained Baseline@L1"),
    (["-profile", "main"], {"8x8dct": "0"}, "Main@L1"),
    (["-profile", "high", "-level", "31"], {}, "High@L3.1"),
    (["-level", "4.1"], {}, "High@L4.1"),
    (["-x264opts", "keyint=30:no-8x8dct:ref=5"], {"keyint": "30", "8x8dct": "0", "ref": "5"}, None),
    (["-threads", "1"], {"threads": "1", "lookahead_threads": "1"}, None),
    (["-threads", "3"], {"threads": "3"}, None),
    (["-threads", "2", "-thread_type", "slice"], {"threads": "2", "sliced_threads": "1"}, None),
    (["-preset", "fast", "-tune", "animation", "-crf", "18"], {"ref": "4", "crf": "18.0", "bframes": "5"}, None),
]


def case_settings(ctx):
    # Tall enough for x264 to give two slice threads eight rows.
    yuv_avi(ctx, "tall.avi", 64, 128, 10)
    for n, (opts, fields, profile) in enumerate(SETTINGS_CASES):
        out = f"s{n}.avi"
        ok(ctx, ["-i", "tall.avi", "-c:v", "libx264"] + opts + ["-y", out])
        got = encoding_settings(ctx, out)
        for key, want in fields.items():
            expect(got.get(key) == want, f"{opts}: {key}={got.get(key)!r}, expected {want!r} in {got}")
        if profile:
            p = media.mediainfo(path(ctx, out), "Video;%Format_Profile%")
            expect(p == profile, f"{opts}: profile {p!r}, expected {profile!r}")
        frames = media.mediainfo(path(ctx, out), "Video;%Format% %FrameCount%")
        expect(frames == "AVC 10", f"{opts}: mediainfo says {frames!r}")


def case_reruns_identical(ctx):
    """Fixed settings, x264's own threads included, give the same bytes
    (Matroska's random segment UID is left out with +bitexact)."""
    for ext, opts in ((".avi", []), (".mkv", ["-flags", "+bitexact"]),
                      (".avi", ["-threads", "4", "-bf", "3", "-b:v", "200k"]),
                      (".mkv", ["-flags", "+bitexact", "-thread_type", "slice", "-threads", "3"])):
        files = []
        for run in range(2):
            out = f"r{run}{ext}"
            ok(ctx, ["-i", "in.avi", "-c:v", "libx264"] + opts + ["-y", out])
            with open(path(ctx, out), "rb") as f:
                files.append(f.read())
        expect(files[0] == files[1], f"{ext} {opts}: two runs differ ({len(files[0])} / {len(files[1])} bytes)")


# ---- The bitstream through outside tools ------------------------------------

def avidemux_stream(ctx, avi, h264):
    """The video stream as GStreamer's avidemux takes it from the file."""
    subprocess.run([media.tool("gst-launch-1.0"), "-q", "filesrc", "location=" + path(ctx, avi), "!", "avidemux",
                    "!", "filesink", "location=" + path(ctx, h264)], check=True, capture_output=True, timeout=60)


def openh264_decode(ctx, h264, yuv):
    r = subprocess.run([H264_YUV, path(ctx, h264), path(ctx, yuv)], capture_output=True, timeout=60)
    expect(r.returncode == 0, f"h264_yuv {h264}: status {r.returncode}\n{shown(r.stderr)}")
    m = re.match(rb"pictures (\d+) failures (\d+) (\d+)x(\d+)", r.stdout)
    expect(m, f"h264_yuv: {r.stdout!r}")
    return tuple(int(v) for v in m.groups())


# With -bf 0 every variant decodes to x264's reconstruction, frame for frame.
BITSTREAM_CASES = [
    ("cabac", []),
    ("cavlc", ["-coder", "0"]),
    ("slices", ["-slices", "4"]),
    ("sliced_threads", ["-thread_type", "slice", "-threads", "3"]),
    ("intra_refresh", ["-intra-refresh", "1", "-g", "6"]),
    ("aud", ["-aud", "1"]),
    ("baseline", ["-profile", "baseline", "-preset", "ultrafast"]),
]


def case_bitstream_matches_reconstruction(ctx):
    yuv_avi(ctx, "bs.avi", 96, 64, 12)
    frame = 96 * 64 * 3 // 2
    for name, opts in BITSTREAM_CASES:
        out, rec = f"{name}.avi", f"{name}.rec.yuv"
        ok(ctx, ["-i", "bs.avi", "-c:v", "libx264", "-bf", "0"] + opts + ["-x264opts", "dump-yuv=" + rec,
                                                                         "-y", out])
        avidemux_stream(ctx, out, f"{name}.h264")
        pictures, failures, w, h = openh264_decode(ctx, f"{name}.h264", f"{name}.dec.yuv")
        expect((pictures, failures, w, h) == (12, 0, 96, 64),
               f"{name}: libopenh264 gives {pictures} pictures of {w}x{h}, {failures} failures")
        with open(path(ctx, rec), "rb") as f:
            want = f.read()
        with open(path(ctx, f"{name}.dec.yuv"), "rb") as f:
            got = f.read()
        expect(len(want) == 12 * frame, f"{name}: reconstruction of {len(want)} bytes")
        for n in range(12):
            expect(got[n * frame:(n + 1) * frame] == want[n * frame:(n + 1) * frame],
                   f"{name}: frame {n} differs from x264's reconstruction")


def case_lossless_and_psnr(ctx):
    """At -qp 0 the reconstruction equals the source; with -flags +psnr x264's logged mean PSNR of each plane equals
    the mean of the per-picture PSNR of libopenh264's decoding against the
    source, to 0.01 dB."""
    import numpy
    src = b"".join(payload for _, payload in media.avi_packets(path(ctx, "in.avi")))
    ok(ctx, ["-i", "in.avi", "-c:v", "libx264", "-qp", "0", "-bf", "0", "-x264opts", "dump-yuv=q0.yuv",
             "-y", "q0.avi"])
    with open(path(ctx, "q0.yuv"), "rb") as f:
        expect(f.read() == src, "the reconstruction at -qp 0 differs from the source")
    # Lossless coding needs the High 4:4:4 Predictive profile, which
    # libopenh264 does not decode.
    got = media.mediainfo(path(ctx, "q0.avi"), "Video;%Format_Profile%")
    expect(got == "High 4:4:4 Predictive@L1", f"-qp 0: profile {got!r}")

    r = ok(ctx, ["-i", "in.avi", "-c:v", "libx264", "-crf", "32", "-bf", "0", "-flags", "+psnr", "-y", "p.avi"])
    # The summary of the whole stream, after the lines of each picture type.
    m = re.search(rb"\] PSNR Mean Y:([\d.]+) U:([\d.]+) V:([\d.]+) Avg:[\d.]+ Global:[\d.]+ kb/s", r.err)
    expect(m, f"no PSNR summary from libx264\n{shown(r.err)}")
    logged = [float(v) for v in m.groups()]
    avidemux_stream(ctx, "p.avi", "p.h264")
    expect(openh264_decode(ctx, "p.h264", "p.dec.yuv") == (10, 0, 64, 48), "libopenh264 at -crf 32")
    with open(path(ctx, "p.dec.yuv"), "rb") as f:
        dec = numpy.frombuffer(f.read(), numpy.uint8).astype(numpy.float64).reshape(10, -1)
    ref = numpy.frombuffer(src, numpy.uint8).astype(numpy.float64).reshape(10, -1)
    y, c = 64 * 48, 32 * 24
    for name, (lo, hi), want in zip("YUV", ((0, y), (y, y + c), (y + c, y + 2 * c)), logged):
        mse = ((dec[:, lo:hi] - ref[:, lo:hi]) ** 2).mean(axis=1)
        ours = float(numpy.mean(10 * numpy.log10(255.0 ** 2 / mse)))
        expect(abs(ours - want) < 0.01, f"PSNR {name}: libx264 logs {want}, libopenh264's decoding gives {ours:.3f}")


def case_rgb_lossless(ctx):
    """libx264rgb takes bgr24 as it is; at -qp 0 its reconstruction holds
    the source's G, B and R planes, in that order."""
    import numpy
    ok(ctx, ["-i", "in.avi.bgr.avi", "-c:v", "libx264rgb", "-qp", "0", "-x264opts", "dump-yuv=rgb.rec", "-y",
             "rgb.mkv"])
    got = media.mediainfo(path(ctx, "rgb.mkv"), "Video;%Format_Profile% %ColorSpace% %FrameCount%")
    expect(got == "High 4:4:4 Predictive@L1 RGB 10", f"mediainfo says {got!r}")
    # Bottom-up rows in the AVI: the first row of the picture comes last.
    src = numpy.stack([numpy.frombuffer(data, numpy.uint8).reshape(48, 64, 3)[::-1]
                       for _, data in media.avi_packets(path(ctx, "in.avi.bgr.avi"))])
    with open(path(ctx, "rgb.rec"), "rb") as f:
        rec = numpy.frombuffer(f.read(), numpy.uint8).reshape(10, 3, 48, 64)
    for plane, channel in zip("GBR", (1, 0, 2)):
        expect(numpy.array_equal(rec[:, "GBR".index(plane)], src[..., channel]), f"plane {plane} differs")


def case_b_frames_avi(ctx):
    """Packets in decoding order, one chunk a frame; libopenh264 decodes
    all of them cleanly (its B-frame output is not compared)."""
    ok(ctx, ["-i", "in.avi", "-c:v", "libx264", "-bf", "3", "-b-pyramid", "normal", "-y", "b.avi"])
    expect(encoding_settings(ctx, "b.avi").get("bframes") == "3", "bframes")
    got = media.mediainfo(path(ctx, "b.avi"), "Video;%FrameCount% %FrameRate% %Duration%")
    expect(got == "10 25.000 400", f"mediainfo says {got!r}")
    avidemux_stream(ctx, "b.avi", "b.h264")
    pictures, failures, w, h = openh264_decode(ctx, "b.h264", "b.yuv")
    expect((pictures, failures, w, h) == (10, 0, 64, 48), f"libopenh264: {pictures} pictures, {failures} failures")


def mkv_blocks(ctx, mkv):
    """Timestamps (ms) of the blocks in file order, and the line mkvinfo
    gives for CodecPrivate."""
    out = subprocess.run([media.tool("mkvinfo"), "-v", path(ctx, mkv)], check=True, capture_output=True,
                         timeout=30).stdout.decode()
    times = [int(h) * 3600000 + int(m) * 60000 + int(sec) * 1000 + int(ns) // 1000000 for h, m, sec, ns in
             re.findall(r"block: .*timestamp (\d+):(\d+):(\d+)\.(\d+)", out)]
    private = re.findall(r"Codec's private data: .*", out)
    return times, private


def case_matroska_global_header(ctx):
    """Matroska asks for global headers: SPS and PPS go into CodecPrivate,
    the first frame alone carries x264's SEI, and B-frames keep their
    presentation times."""
    ok(ctx, ["-i", "in.avi", "-c:v", "libx264", "-bf", "3", "-y", "g.mkv"])
    got = media.mediainfo(path(ctx, "g.mkv"), "Video;%Format% %Format_Profile% %FrameCount% %Width%x%Height%")
    expect(got == "AVC High@L1 10 64x48", f"mediainfo says {got!r}")
    expect(encoding_settings(ctx, "g.mkv").get("bframes") == "3", "no Encoding settings from the first frame's SEI")
    ts, private = mkv_blocks(ctx, "g.mkv")
    expect(private and "H.264 profile: High @L1.0" in private[0], f"CodecPrivate: {private}")
    expect(sorted(ts) == [40 * n for n in range(10)], f"presentation times {ts}")
    expect(ts != sorted(ts), f"B-frames are stored in decoding order: {ts}")
    # The frames as mkvextract gives them (the stream as AVC with the
    # CodecPrivate parameter sets in front): the SEI's banner comes once.
    h264 = path(ctx, "g.h264")
    subprocess.run([media.tool("mkvextract"), path(ctx, "g.mkv"), "tracks", "0:" + h264], check=True,
                   capture_output=True, timeout=30)
    with open(h264, "rb") as f:
        stream = f.read()
    expect(stream.count(b"x264 - core") == 1, f"{stream.count(b'x264 - core')} SEI banners in the stream")
    pictures, failures, w, h = openh264_decode(ctx, "g.h264", "g.yuv")
    expect((pictures, failures, w, h) == (10, 0, 64, 48), f"libopenh264: {pictures} pictures, {failures} failures")


def case_two_pass(ctx):
    """-pass 1, then -pass 2 -b:v 500k: within 5 % of the rate."""
    yuv_avi(ctx, "tp.avi", 160, 120, 50, noise=64)
    ok(ctx, ["-i", "tp.avi", "-c:v", "libx264", "-pass", "1", "-b:v", "500k", "-f", "avi", "-y", "/dev/null"])
    expect(os.path.exists(path(ctx, "korvid2pass-0.log")), "no korvid2pass-0.log after the first pass")
    ok(ctx, ["-i", "tp.avi", "-c:v", "libx264", "-pass", "2", "-b:v", "500k", "-y", "tp2.avi"])
    settings = encoding_settings(ctx, "tp2.avi")
    expect(settings.get("rc") == "2pass" and settings.get("bitrate") == "500", f"settings {settings}")
    rate = int(media.mediainfo(path(ctx, "tp2.avi"), "Video;%BitRate%"))
    expect(abs(rate - 500000) <= 25000, f"second pass at {rate} b/s, not within 5 % of 500 kb/s")
    # The same from the chunks themselves (50 frames at 25 per second).
    payload = sum(len(data) for _, data in media.avi_packets(path(ctx, "tp2.avi"))) * 8 / 2.0
    expect(abs(payload - 500000) <= 25000, f"the chunks hold {payload} b/s, not within 5 % of 500 kb/s")
    # The prefix of -passlogfile names the log.
    ok(ctx, ["-i", "tp.avi", "-c:v", "libx264", "-pass", "1", "-passlogfile", "mine", "-b:v", "500k", "-f", "avi",
             "-y", "/dev/null"])
    expect(os.path.exists(path(ctx, "mine-0.log")), "no mine-0.log")


# ---- Refusals ----------------------------------------------------------------

OPEN_FAILED = b"Error while opening encoder for output stream #0:0"

ERROR_CASES = [
    (["-preset", "nosuch"], [b"Error setting preset/tune nosuch/(null).\n"]),
    (["-tune", "nosuch"], [b"Error setting preset/tune medium/nosuch.\n"]),
    (["-profile", "nosuch"], [b"Error setting profile nosuch.\n"]),
    (["-x264opts", "keyint=30:nosuchopt=1"], [b"bad option 'nosuchopt': '1'\n"]),
    (["-x264opts", "keyint=abc"], [b"bad value for 'keyint': 'abc'\n"]),
    (["-deblock", "x"], [b"Error parsing option 'deblock' with value 'x'.\n"]),
    (["-pix_fmt", "yuv444p", "-profile", "baseline"],
     [b"baseline profile doesn't support 4:4:4\n", b"Error setting profile baseline.\n"]),
    (["-preset", "nosuch", "-tune", "film"], [b"Error setting preset/tune nosuch/film.\n"]),
]


def case_errors(ctx):
    for opts, messages in ERROR_CASES:
        fails(ctx, ["-i", "in.avi", "-c:v", "libx264"] + opts + ["-y", "e.avi"], messages + [OPEN_FAILED])
    # 4:2:0 needs even sizes.
    yuv_avi(ctx, "odd.avi", 33, 24, 2)
    fails(ctx, ["-i", "odd.avi", "-c:v", "libx264", "-y", "e.avi"],
          [b"width not divisible by 2 (33x24)\n", OPEN_FAILED], x264_leaks=True)
    # A second pass without the first pass's statistics.
    fails(ctx, ["-i", "in.avi", "-c:v", "libx264", "-pass", "2", "-b:v", "100k", "-passlogfile", "absent", "-y",
                "e.avi"], [b"ratecontrol_init: can't open stats file\n", OPEN_FAILED], x264_leaks=True)


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    global H264_YUV
    a = media.case_args(CASES, "--h264-yuv")
    H264_YUV = os.path.abspath(a.h264_yuv)
    work = media.case_work(a)
    ctx = Context(os.path.abspath(a.korvid), work, None)

    def body():
        setup_inputs(ctx)
        CASES[a.case](ctx)
    return media.run_case(a.case, body, (Failure, media.ToolMissing, subprocess.CalledProcessError))


if __name__ == "__main__":
    sys.exit(main())
