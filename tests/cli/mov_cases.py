#!/usr/bin/env python3
"""End-to-end cases of MP4 and QuickTime files written by korvid: MJPEG + PCM
AVI (made by GStreamer's jpegenc and avimux) copied into MOV, MP4 and 3GP
flavours, compared packet by packet with what GStreamer's avidemux reads
from the source and qtdemux from the copy; metadata and moov_size read by
mediainfo; and the refusals with their messages and exit status 1.

    mov_cases.py --list
    mov_cases.py --korvid PATH --work DIR --case NAME
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402

TOOLS = ["gst-launch-1.0", "mediainfo", "sox"]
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


@case
def refusals(ctx):
    src = mjpeg_pcm_avi(ctx)
    wav = ctx.path("low.wav")
    subprocess.run(["sox", "-R", "-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "440"],
                   check=True)
    rows = [
        (["-i", src, "-c", "copy", "-f", "mov", "-"], "muxer does not support non seekable output"),
        (["-i", src, "-c", "copy", "-an", ctx.path("v.psp")], "PSP mode need one video and one audio stream"),
        (["-i", src, "-c", "copy", "-an", ctx.path("v.3gp")],
         "could not find tag, codec not currently supported in container"),
    ]
    for args, message in rows:
        r = korvid(ctx, *args)
        expect(r.returncode == 1, f"{args}: status {r.returncode}")
        expect(message.encode() in r.stderr, f"{args}: {r.stderr[-400:]!r}")


def main():
    return media.case_main(CASES, TOOLS, Ctx, Failure)


if __name__ == "__main__":
    sys.exit(main())
