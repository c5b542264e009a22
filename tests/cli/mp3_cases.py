#!/usr/bin/env python3
"""End-to-end cases of MP3 files copied by korvid: tags by -metadata with
both ID3v2 versions and ID3v1, the cover picture to a file and a pipe, cuts
with -ss, and refusals. Inputs are made by sox and lame; outputs are checked
with mp3val, mpg123, mutagen-inspect, id3v2 and mediainfo.

    mp3_cases.py --list
    mp3_cases.py --korvid PATH --work DIR --case NAME
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402

TOOLS = ["sox", "lame", "mp3val", "mpg123", "mutagen-inspect", "id3v2", "mediainfo"]
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def out(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, check=True, **kw).stdout


def korvid(ctx, *args, stdout=None):
    return subprocess.run([ctx.korvid, "-y", *args], stdin=subprocess.DEVNULL, stdout=stdout or subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


def lame_file(ctx, name, *options, cover=False):
    wav = os.path.join(ctx.work, name + ".wav")
    mp3 = os.path.join(ctx.work, name + ".mp3")
    subprocess.run(["sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "3", "sine", "440",
                    "sine", "660"], check=True)
    extra = []
    if cover:
        jpg = os.path.join(ctx.work, "cover.jpg")
        subprocess.run(["/usr/bin/python3", "-c",
                        "import sys; from PIL import Image; Image.new('RGB', (320, 240), (200, 30, 40))"
                        ".save(sys.argv[1], quality=95)", jpg], check=True)
        extra = ["--ti", jpg]
    subprocess.run(["lame", "--quiet", *options, *extra, wav, mp3], check=True)
    return mp3


def decoded(path):
    return out(["mpg123", "-q", "--no-gapless", "-s", path])


def mediainfo(path, what):
    return out(["mediainfo", "--Inform=Audio;" + what, path]).decode().strip()


class Ctx:
    def __init__(self, korvid, work):
        self.korvid = korvid
        self.work = work


@case
def tags_v3_and_id3v1(ctx):
    src = lame_file(ctx, "src", "-b", "128")
    dst = os.path.join(ctx.work, "v3.mp3")
    r = korvid(ctx, "-i", src, "-c", "copy", "-metadata", "title=Ünïcode title", "-metadata", "artist=Plain",
               "-metadata", "date=2011-04-05", "-metadata", "track=4", "-metadata", "genre=Jazz",
               "-id3v2_version", "3", "-write_id3v1", "1", dst)
    expect(r.returncode == 0, r.stderr.decode())
    tags = out(["mutagen-inspect", dst]).decode()
    # mutagen reads TYER and TDAT of version 3 back as one TDRC.
    for want in ("TIT2=Ünïcode title", "TPE1=Plain", "TDRC=2011-04-05", "TRCK=4"):
        expect(want in tags, f"{want} not in {tags}")
    raw = open(dst, "rb").read()
    expect(raw[3] == 3, "an ID3v2.3 tag")
    expect(b"TYER\0\0\0\x06\0\0\x002011" in raw and b"TDAT\0\0\0\x06\0\0\x000504" in raw, "TYER and TDAT")
    expect(b"TIT2" in raw and raw[raw.index(b"TIT2") + 10:raw.index(b"TIT2") + 13] == b"\x01\xff\xfe",
           "the non-ASCII title is UTF-16 with FF FE")
    v1 = out(["id3v2", "-l", dst]).decode("latin-1")
    expect("id3v1 tag info" in v1 and "Year: 2011" in v1 and "Track: 4" in v1 and "Genre: Jazz" in v1, v1)
    check = out(["mp3val", dst]).decode()
    expect("WARNING" not in check and "CBR" in check, check)
    expect(decoded(dst) == decoded(src), "the copy decodes to other samples")


@case
def tags_v4(ctx):
    src = lame_file(ctx, "src", "-V", "2")
    dst = os.path.join(ctx.work, "v4.mp3")
    r = korvid(ctx, "-i", src, "-c", "copy", "-metadata", "title=Ünïcode", "-metadata", "date=2011-04-05",
               "-metadata", "mood=calm", dst)
    expect(r.returncode == 0, r.stderr.decode())
    tags = out(["mutagen-inspect", dst]).decode()
    for want in ("TIT2=Ünïcode", "TDRL=2011-04-05", "TXXX=mood=calm"):
        expect(want in tags, f"{want} not in {tags}")
    raw = open(dst, "rb").read()
    expect(raw[3] == 4 and raw[raw.index(b"TIT2") + 10] == 3, "version 4 with UTF-8 text")
    expect(b"Xing" in raw and b"Info" not in raw[:4096], "a VBR copy keeps Xing")
    check = out(["mp3val", dst]).decode()
    expect("WARNING" not in check, check)
    expect(decoded(dst) == decoded(src), "the copy decodes to other samples")


@case
def cover_to_file_and_pipe(ctx):
    src = lame_file(ctx, "src", "-b", "128", cover=True)
    dst = os.path.join(ctx.work, "cover.mp3")
    r = korvid(ctx, "-i", src, "-map", "0", "-c", "copy", dst)
    expect(r.returncode == 0, r.stderr.decode())
    piped = os.path.join(ctx.work, "piped.mp3")
    with open(piped, "wb") as f:
        r = korvid(ctx, "-i", src, "-map", "0", "-c", "copy", "-f", "mp3", "-", stdout=f)
    expect(r.returncode == 0, r.stderr.decode())
    size = os.path.getsize(os.path.join(ctx.work, "cover.jpg"))
    for path in (dst, piped):
        tags = out(["mutagen-inspect", path]).decode()
        expect(f"(image/jpeg, {size} bytes)" in tags, tags)
        expect(decoded(path) == decoded(src), f"{path} decodes to other samples")


@case
def seek_lands_within_a_frame(ctx):
    src = lame_file(ctx, "src", "-b", "128")
    dst = os.path.join(ctx.work, "cut.mp3")
    r = korvid(ctx, "-ss", "1", "-i", src, "-c", "copy", dst)
    expect(r.returncode == 0, r.stderr.decode())
    whole = float(mediainfo(src, "%Duration%"))
    cut = float(mediainfo(dst, "%Duration%"))
    expect(abs((whole - cut) - 1000) <= 27, f"{whole} ms cut to {cut} ms")


@case
def refusals(ctx):
    wav = os.path.join(ctx.work, "in.wav")
    subprocess.run(["sox", "-D", "-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.5", "sine", "440"],
                   check=True)
    dst = os.path.join(ctx.work, "never.mp3")
    r = korvid(ctx, "-i", wav, "-c", "copy", dst)
    expect(r.returncode == 1, f"status {r.returncode}")
    expect(b"Invalid audio stream. Exactly one MP3 audio stream is required." in r.stderr, r.stderr.decode())
    src = lame_file(ctx, "src", "-b", "128")
    r = korvid(ctx, "-i", src, "-c", "copy", "-id3v2_version", "2", dst)
    expect(r.returncode == 1, f"status {r.returncode}")


def main():
    return media.case_main(CASES, TOOLS, Ctx, Failure)


if __name__ == "__main__":
    sys.exit(main())
