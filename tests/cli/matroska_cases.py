#!/usr/bin/env python3
"""End-to-end cases of Matroska and WebM read and written by korvid.

Inputs come from sox, oggenc, vpxenc (via GStreamer's y4menc), mkvmerge and
media.write_avi; what korvid reads is compared with mkvmerge -J, mkvextract
and mediainfo, what it writes is checked with mkvmerge -J, mkvinfo,
mkvextract, mediainfo, gst-discoverer-1.0, GStreamer's matroskademux,
vpxdec --md5 and sox.

    matroska_cases.py --list
    matroska_cases.py --korvid PATH --work DIR --case NAME
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402

TOOLS = ["sox", "oggenc", "vpxenc", "vpxdec", "mkvmerge", "mkvinfo", "mkvextract", "mediainfo", "gst-launch-1.0",
         "gst-discoverer-1.0"]
CASES = {}
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:")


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
        self.korvid = os.path.abspath(korvid)
        self.work = work

    def path(self, name):
        return os.path.join(self.work, name)


def out(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, check=True, timeout=60, **kw).stdout


def korvid(ctx, *args, status=0):
    r = subprocess.run([ctx.korvid, "-y", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                       cwd=ctx.work)
    for mark in SANITIZER_MARKS:
        expect(mark not in r.stderr, f"{args}: sanitizer report\n{r.stderr.decode(errors='replace')[-3000:]}")
    expect(r.returncode == status,
           f"{args}: status {r.returncode}, expected {status}\n{r.stderr.decode(errors='replace')[-3000:]}")
    return r


def mkvmerge_json(path):
    return json.loads(out(["mkvmerge", "-J", path]))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def extract(ctx, path, *specs):
    """Tracks of path as mkvextract writes them, by track id."""
    files = {tid: ctx.path(f"{os.path.basename(path)}.{tid}.{ext}") for tid, ext in specs}
    out(["mkvextract", path, "tracks"] + [f"{tid}:{name}" for tid, name in files.items()])
    return {tid: read(name) for tid, name in files.items()}


def mediainfo(path, *sections):
    """One mediainfo template per section, all frames counted, joined by "|"."""
    return "|".join(out(["mediainfo", "--ParseSpeed=1", "--Inform=" + t, path]).decode().strip() for t in sections)


def discoverer(path):
    return out(["gst-discoverer-1.0", path]).decode()


# ---- Inputs ----------------------------------------------------------------

def vp8_webm(ctx, frames=25):
    """VP8 from vpxenc, on GStreamer's test pictures (its y4menc)."""
    y4m, webm = ctx.path("v.y4m"), ctx.path("v.webm")
    out(["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={frames}", "pattern=ball", "!",
         "video/x-raw,format=I420,width=64,height=48,framerate=25/1", "!", "y4menc", "!", "filesink",
         "location=" + y4m])
    out(["vpxenc", "-q", "--codec=vp8", f"--limit={frames}", "--kf-max-dist=10", "-o", webm, y4m])
    return webm


def vorbis_ogg(ctx):
    wav, ogg = ctx.path("a.wav"), ctx.path("a.ogg")
    media.sox_wav(wav, seconds=1.0, rate=44100, channels=2)
    out(["oggenc", "-Q", "--serial", "7", "-o", ogg, wav])
    return ogg


def rich_mkv(ctx):
    """mkvmerge's VP8, Vorbis and SRT with title, languages, flags,
    chapters, an attachment and global tags."""
    srt, chapters, font, tags = (ctx.path(n) for n in ("s.srt", "ch.txt", "f.ttf", "tags.xml"))
    with open(srt, "w") as f:
        f.write("1\n00:00:00,200 --> 00:00:00,700\nHello\n\n")
    with open(chapters, "w") as f:
        f.write("CHAPTER01=00:00:00.000\nCHAPTER01NAME=Start\nCHAPTER02=00:00:00.500\nCHAPTER02NAME=Middle\n")
    with open(font, "wb") as f:
        f.write(bytes(range(200)))
    with open(tags, "w") as f:
        f.write('<?xml version="1.0"?>\n<Tags><Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets>'
                "<Simple><Name>ARTIST</Name><String>Someone</String></Simple></Tag></Tags>\n")
    mkv = ctx.path("src.mkv")
    out(["mkvmerge", "-q", "-o", mkv, "--title", "Test title", "--chapters", chapters, "--global-tags", tags,
         "--attachment-mime-type", "application/x-truetype-font", "--attach-file", font, vp8_webm(ctx),
         "--language", "0:fre", vorbis_ogg(ctx), "--language", "0:ger", "--default-track-flag", "0:0", srt])
    return mkv


def raw_avi(ctx):
    """Raw BGR pictures (bottom-up, as AVI stores them) and 16-bit stereo PCM."""
    avi = ctx.path("in.avi")
    media.write_avi(avi, [media.Video(32, 24, 10), media.Audio(2)])
    return avi


# ---- Reading ---------------------------------------------------------------

STREAM = re.compile(r"Stream #0:(\d+)(?:\((\w+)\))?: (Video|Audio|Subtitle|Attachment): (\w+)(.*)")
CODECS = {"V_VP8": "vp8", "A_VORBIS": "vorbis", "S_TEXT/UTF8": "text"}
KINDS = {"video": "Video", "audio": "Audio", "subtitles": "Subtitle"}


@case
def info_matches_mkvmerge_and_mediainfo(ctx):
    """korvid -i shows what mkvmerge -J, mkvextract and mediainfo report:
    codecs, sizes, rates, languages, default flags, duration, title,
    chapters, attachments and tags."""
    mkv = rich_mkv(ctx)
    text = korvid(ctx, "-i", mkv, status=1).stderr.decode()
    j = mkvmerge_json(mkv)
    streams = [m.groups() for m in STREAM.finditer(text)]
    expect(len(streams) == len(j["tracks"]) + len(j["attachments"]), f"streams {streams}")
    for (index, lang, kind, codec, rest), t in zip(streams, j["tracks"]):
        p = t["properties"]
        what = f"stream {index}: {kind} {codec} {lang}{rest} vs {t}"
        expect(kind == KINDS[t["type"]] and codec == CODECS[p["codec_id"]], what)
        expect(lang == p["language"], what)
        expect(("(default)" in rest) == p["default_track"], what)
        if t["type"] == "video":
            expect(p["pixel_dimensions"] in rest, what)
        if t["type"] == "audio":
            expect(f"{p['audio_sampling_frequency']} Hz" in rest and "stereo" in rest, what)
    expect("Attachment: ttf" in text and "filename        : f.ttf" in text and
           "mimetype        : application/x-truetype-font" in text, "attachment\n" + text)
    expect(re.search(r"title\s+: Test title", text) and re.search(r"ARTIST\s+: Someone", text), "title, tags\n" + text)
    m = re.search(r"Duration: (\d+):(\d+):(\d+\.\d+)", text)
    seconds = int(m[1]) * 3600 + int(m[2]) * 60 + float(m[3])
    expect(abs(seconds - j["container"]["properties"]["duration"] / 1e9) < 0.011, f"duration {m[0]}")
    chapters = out(["mkvextract", mkv, "chapters", "--simple", "-"]).decode()
    starts = re.findall(r"CHAPTER\d+=00:00:(\d+\.\d+)", chapters)
    names = re.findall(r"CHAPTER\d+NAME=(.*)", chapters)
    got = re.findall(r"Chapter #0\.\d+: start (\d+\.\d+).*\n\s+Metadata:\n\s+title\s+: (.*)", text)
    expect([(float(s), n) for s, n in got] == [(float(s), n) for s, n in zip(starts, names)],
           f"chapters {got} vs\n{chapters}")
    info = mediainfo(mkv, "Video;%Format% %Width%x%Height%", "Audio;%Format% %SamplingRate% %Channels%")
    expect(info == "VP8 64x48|Vorbis 44100 2", info)
    expect("Video: vp8" in text and "Audio: vorbis, 44100 Hz" in text, text)


@case
def pcm_copies_to_wav(ctx):
    """sox PCM (16 and 24 bits) muxed by mkvmerge: -c copy to WAV gives sox
    the source samples."""
    for bits in (16, 24):
        wav, mkv, copy = (ctx.path(f"{n}{bits}.{e}") for n, e in (("s", "wav"), ("s", "mkv"), ("c", "wav")))
        media.sox_wav(wav, seconds=0.5, rate=22050, channels=2, bits=bits)
        out(["mkvmerge", "-q", "-o", mkv, wav])
        korvid(ctx, "-i", mkv, "-c", "copy", copy)
        expect(media.soxi(copy, "-b") == str(bits), f"{bits}: soxi -b {media.soxi(copy, '-b')}")
        expect(media.sox_raw(copy) == media.sox_raw(wav), f"{bits} bits: samples differ")


# ---- Writing ---------------------------------------------------------------

@case
def wav_to_mka_pcm(ctx):
    """-c:a pcm_s16le to .mka: tracks, rate, size and duration as mkvmerge,
    mkvinfo, mediainfo and gst-discoverer see them; mkvextract gives back
    sox's samples."""
    wav, mka = ctx.path("in.wav"), ctx.path("out.mka")
    media.sox_wav(wav, seconds=1.0, rate=8000, channels=2)
    korvid(ctx, "-i", wav, "-c:a", "pcm_s16le", mka)
    j = mkvmerge_json(mka)
    expect(j["container"]["recognized"] and len(j["tracks"]) == 1, str(j["container"]))
    p = j["tracks"][0]["properties"]
    expect((p["codec_id"], p["audio_sampling_frequency"], p["audio_channels"], p["audio_bits_per_sample"]) ==
           ("A_PCM/INT/LIT", 8000, 2, 16), str(p))
    info = out(["mkvinfo", mka]).decode()
    expect(re.search(r"\+ Duration: 00:00:01\.0\d*", info) and "Document type: matroska" in info, info)
    mi = mediainfo(mka, "General;%Format% %Duration%", "Audio;%Format% %SamplingRate% %Channels% %BitDepth%")
    expect(mi == "Matroska 1000|PCM 8000 2 16", mi)
    d = discoverer(mka)
    expect("container #0: Matroska" in d and "Raw 16-bit PCM audio" in d and "Sample rate: 8000" in d and
           "Duration: 0:00:01.0" in d, d)
    extract(ctx, mka, (0, "wav"))  # mkvextract writes PCM as WAV
    expect(media.sox_raw(ctx.path("out.mka.0.wav")) == media.sox_raw(wav), "mkvextract: samples differ")


def flipped(frame, row):
    return b"".join(frame[i:i + row] for i in range(len(frame) - row, -1, -row))


@case
def avi_to_mkv_rawvideo_and_pcm_s24le(ctx):
    """-c:v rawvideo -c:a pcm_s24le from AVI: V_UNCOMPRESSED with its pixel
    format and 24-bit PCM as the tools see them; matroskademux gives the
    pictures (turned top-down), mkvextract the samples sox makes 24-bit."""
    avi, mkv = raw_avi(ctx), ctx.path("out.mkv")
    korvid(ctx, "-i", avi, "-c:v", "rawvideo", "-c:a", "pcm_s24le", mkv)
    j = mkvmerge_json(mkv)
    v, a = (t["properties"] for t in j["tracks"])
    expect((v["codec_id"], v["pixel_dimensions"]) == ("V_UNCOMPRESSED", "32x24"), str(v))
    expect((a["codec_id"], a["audio_bits_per_sample"], a["audio_channels"]) == ("A_PCM/INT/LIT", 24, 2), str(a))
    info = out(["mkvinfo", mkv]).decode()
    expect("+ Default duration: 00:00:00.040000000" in info and "+ Bit depth: 24" in info, info)
    mi = mediainfo(mkv, "Video;%Format% %Width%x%Height%", "Audio;%Format% %BitDepth% %SamplingRate%")
    expect(mi == "RGB 32x24|PCM 24 8000", mi)
    blocks = re.findall(r"frame, track (\d)", out(["mkvinfo", "-s", mkv]).decode())
    expect(blocks.count("1") == 10 and blocks.count("2") == 10, f"blocks per track {blocks}")
    d = discoverer(mkv)
    expect("Uncompressed" in d and "Width: 32" in d and "Raw 24-bit PCM audio" in d, d)
    src = media.avi_packets(avi)
    pictures = out(["gst-launch-1.0", "-q", "filesrc", "location=" + mkv, "!", "matroskademux", "!",
                    "video/x-raw,format=BGR", "!", "fdsink"])
    expect(pictures == b"".join(flipped(p, 32 * 3) for i, p in src if i == 0), "pictures differ")
    pcm16 = ctx.path("a16.raw")
    with open(pcm16, "wb") as f:
        f.write(b"".join(p for i, p in src if i == 1))
    want = out(["sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "2", pcm16,
                "-t", "raw", "-b", "24", "-"])
    extract(ctx, mkv, (1, "wav"))
    expect(media.sox_raw(ctx.path("out.mkv.1.wav")) == want, "24-bit samples differ")


@case
def avi_to_mkv_libx264(ctx):
    """-c:v libx264: an AVC track every tool reads, with all its frames."""
    avi, mkv = raw_avi(ctx), ctx.path("x.mkv")
    korvid(ctx, "-i", avi, "-c:v", "libx264", "-c:a", "pcm_s16le", mkv)
    j = mkvmerge_json(mkv)
    v = j["tracks"][0]["properties"]
    expect((v["codec_id"], v["pixel_dimensions"]) == ("V_MPEG4/ISO/AVC", "32x24") and v["codec_private_length"] > 7,
           str(v))
    info = out(["mkvinfo", mkv]).decode()
    expect(re.search(r"\+ Duration: 00:00:0(0\.9|1\.0)", info) and "Codec ID: V_MPEG4/ISO/AVC" in info, info)
    mi = mediainfo(mkv, "Video;%Format% %Width%x%Height% %FrameCount%")
    expect(mi == "AVC 32x24 10", mi)
    d = discoverer(mkv)
    expect("H.264" in d and "Width: 32" in d and "Height: 24" in d, d)
    h264 = extract(ctx, mkv, (0, "h264"))[0]
    expect(h264.startswith(b"\0\0\0\1") and h264.count(b"\0\0\1\x65") >= 1, "mkvextract: no H.264 key frame")
    es = ctx.path("x.mkv.0.h264")
    mi = mediainfo(es, "Video;%Format% %FrameCount%")
    expect(mi == "AVC 10", mi)


def decoded_vorbis(path):
    return out(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "matroskademux", "!", "vorbisdec", "!",
                "audio/x-raw,format=F32LE", "!", "fdsink"])


@case
def webm_copy_of_vp8_and_vorbis(ctx):
    """-map 0 -c copy of mkvmerge's VP8 + Vorbis WebM to .webm: a WebM
    document whose VP8 decodes to the same pictures (vpxdec --md5), whose
    Vorbis decodes alike, and whose frames mkvextract gives back equal."""
    src, dst = ctx.path("src.webm"), ctx.path("out.webm")
    out(["mkvmerge", "-q", "--webm", "-o", src, vp8_webm(ctx), vorbis_ogg(ctx)])
    korvid(ctx, "-i", src, "-map", "0", "-c", "copy", dst)
    expect("Document type: webm" in out(["mkvinfo", dst]).decode(), "not a WebM document")
    md5 = [out(["vpxdec", "--md5", p]).split()[0] for p in (src, dst)]
    expect(md5[0] == md5[1], f"vpxdec --md5 {md5}")
    expect(decoded_vorbis(src) == decoded_vorbis(dst), "Vorbis decodes differently")
    a, b = (extract(ctx, p, (0, "ivf")) for p in (src, dst))
    expect(a[0] == b[0], "VP8 frames differ")
    pa, pb = (mkvmerge_json(p)["tracks"][1]["properties"]["codec_private_data"] for p in (src, dst))
    expect(pa == pb, "Vorbis CodecPrivate differs")


@case
def copy_into_a_pipe(ctx):
    """-map 0 -c copy -f matroska - : mkvmerge and korvid find every track,
    the attachment, the chapters and the tags of the piped file; the VP8
    and SRT tracks come out equal."""
    src = rich_mkv(ctx)
    piped = ctx.path("piped.mkv")
    with open(piped, "wb") as f:
        f.write(korvid(ctx, "-i", src, "-map", "0", "-c", "copy", "-f", "matroska", "-").stdout)
    j, s = mkvmerge_json(piped), mkvmerge_json(src)
    expect(not j["errors"] and [t["codec"] for t in j["tracks"]] == [t["codec"] for t in s["tracks"]],
           f"{j['errors']} {j['tracks']}")
    expect([(a["file_name"], a["content_type"], a["size"]) for a in j["attachments"]] ==
           [(a["file_name"], a["content_type"], a["size"]) for a in s["attachments"]], str(j["attachments"]))
    expect(j["chapters"] == [{"num_entries": 2}] and j["global_tags"], f"{j['chapters']} {j['global_tags']}")
    expect("Someone" in out(["mkvextract", piped, "tags", "-"]).decode(), "ARTIST tag lost")
    a, b = (extract(ctx, p, (0, "ivf"), (2, "srt")) for p in (src, piped))
    expect(a == b, "tracks differ")
    text = korvid(ctx, "-i", piped, status=1).stderr.decode()
    expect(len(STREAM.findall(text)) == 4 and "Attachment: ttf" in text and re.search(r"ARTIST\s+: Someone", text),
           text)


def payloads(path, demuxer):
    """The payloads of the one track a GStreamer demuxer hands out, joined
    (matroskademux leaves V_QUICKTIME without caps)."""
    return out(["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", demuxer, "!", "fdsink"])


@case
def quicktime_track_from_mkvmerge(ctx):
    """A MOV of korvid's remuxed by mkvmerge has a V_QUICKTIME track, read
    as MJPEG; copied to MKV it stays V_QUICKTIME with the same sample
    description, copied to MOV it is JPEG again, the frames intact."""
    avi, mov, mkv = ctx.path("in.avi"), ctx.path("k.mov"), ctx.path("q.mkv")
    out(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=12", "pattern=ball", "!",
         "video/x-raw,width=160,height=120,framerate=25/1", "!", "jpegenc", "!", "avimux", "!", "filesink",
         "location=" + avi])
    korvid(ctx, "-i", avi, "-c", "copy", mov)
    out(["mkvmerge", "-q", "-o", mkv, mov])
    src = mkvmerge_json(mkv)["tracks"][0]["properties"]
    expect(src["codec_id"] == "V_QUICKTIME" and src["codec_private_data"][8:16] == b"jpeg".hex(), str(src))
    text = korvid(ctx, "-i", mkv, status=1).stderr.decode()
    expect(re.search(r"Video: mjpeg \(jpeg / 0x6765706A\), 160x120", text), text)
    korvid(ctx, "-i", mkv, "-c", "copy", ctx.path("copy.mkv"), "-c", "copy", ctx.path("copy.mov"))
    got = mkvmerge_json(ctx.path("copy.mkv"))["tracks"][0]["properties"]
    expect((got["codec_id"], got["codec_private_data"], got["pixel_dimensions"]) ==
           ("V_QUICKTIME", src["codec_private_data"], "160x120"), str(got))
    info = out(["mkvinfo", ctx.path("copy.mkv")]).decode()
    expect("Codec ID: V_QUICKTIME" in info, info)
    mi = mediainfo(ctx.path("copy.mov"), "Video;%Format% %CodecID% %Width%x%Height% %FrameCount%")
    expect(mi == "JPEG jpeg 160x120 12", mi)
    frames = payloads(avi, "avidemux")
    expect(len(frames) > 0 and payloads(mkv, "matroskademux") == frames, "mkvmerge's frames differ")
    expect(payloads(ctx.path("copy.mkv"), "matroskademux") == frames, "frames of the MKV copy differ")
    # The last frame keeps the duration of its block, so qtdemux hands it
    # out too.
    expect(payloads(ctx.path("copy.mov"), "qtdemux") == frames, "frames of the MOV copy differ")


@case
def header_errors(ctx):
    """Header refusals give their message and status 1, and leave no file."""
    avi = raw_avi(ctx)
    rows = [
        (["-c:v", "libx264", "-an", "h264.webm"], "Only VP8 video and Vorbis audio are supported for WebM."),
        (["-c:v", "rawvideo", "-an", "-metadata:s:v:0", "stereo_mode=sideways", "stereo.mkv"],
         "The specified stereo mode is not valid."),
        (["-c:v", "libvpx", "-an", "-metadata:s:v:0", "stereo_mode=block_lr", "stereo.webm"],
         "The specified stereo mode is not valid."),
    ]
    for args, message in rows:
        r = korvid(ctx, "-i", avi, *args, status=1)
        expect(message.encode() in r.stderr, f"{args}: no {message!r}\n{r.stderr.decode(errors='replace')[-2000:]}")
        expect(not os.path.exists(ctx.path(args[-1])) or os.path.getsize(ctx.path(args[-1])) == 0,
               f"{args}: a file was left")


def main():
    return media.case_main(CASES, TOOLS, Ctx, Failure)


if __name__ == "__main__":
    sys.exit(main())
