#!/usr/bin/env python3
"""End-to-end cases of image sequences: numbered files and piped pictures
copied into AVI, into other sequences and into pipes, the options of the
image2 reader and writer, and the faults a user meets.

Pictures are made by PIL (Debian's /usr/bin/python3), ImageMagick, netpbm
and opj_compress; copies are compared byte for byte and AVI files checked
with mediainfo.

    image2_cases.py --list
    image2_cases.py --korvid PATH --work DIR --case NAME
"""
import glob
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import Context, Failure, expect, shown  # noqa: E402
from remux_cases import run_on_terminal  # noqa: E402

PIL_PYTHON = "/usr/bin/python3"

# Writes count pictures of w x h named by pattern % number, from first on;
# every picture differs (colour and one moving dot).
PIL_SCRIPT = r"""
import sys
from PIL import Image
pattern, fmt, first, count, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
mode = {"PPM": "RGB", "PNG": "RGB", "JPEG": "RGB", "BMP": "RGB", "GRAY": "L"}[fmt]
for n in range(first, first + count):
    im = Image.new(mode, (w, h), (n * 2 % 256, n * 5 % 256, n * 7 % 256) if mode == "RGB" else n % 256)
    im.putpixel((n % w, n % h), (255, 255, 255) if mode == "RGB" else 255)
    if fmt == "GRAY":
        open(pattern % n, "wb").write(im.tobytes())
    else:
        im.save(pattern % n, fmt, **({"quality": 90} if fmt == "JPEG" else {}))
"""


def path(ctx, name):
    return os.path.join(ctx.work, name)


def pil(ctx, pattern, fmt, count, first=1, size=(32, 24)):
    if not os.path.exists(PIL_PYTHON):
        raise media.ToolMissing("python3-pil for /usr/bin/python3 is not installed (scripts/install-deps.sh)")
    subprocess.run([PIL_PYTHON, "-c", PIL_SCRIPT, path(ctx, pattern), fmt, str(first), str(count), str(size[0]),
                    str(size[1])], check=True, capture_output=True, timeout=60)


def tool_run(ctx, args, stdout=None):
    subprocess.run([media.tool(args[0])] + args[1:], cwd=ctx.work, check=True, stdout=stdout,
                   stderr=subprocess.PIPE, timeout=60)


def read(ctx, name):
    with open(path(ctx, name), "rb") as f:
        return f.read()


def ok(ctx, args, **kw):
    r = ctx.run(args, **kw)
    expect(r.status == 0, f"{args}: status {r.status}\n{shown(r.err)}")
    return r


def fails(ctx, args, message, stdin=b""):
    r = ctx.run(args, stdin=stdin)
    expect(r.status == 1, f"{args}: status {r.status}, expected 1\n{shown(r.err)}")
    expect(message in r.err, f"{args}: no {message!r} in\n{shown(r.err)}")
    return r


def same_files(ctx, sources, copies):
    expect(len(sources) == len(copies), f"{len(copies)} files written, expected {len(sources)}")
    for s, c in zip(sources, copies):
        expect(read(ctx, s) == read(ctx, c), f"{c} differs from {s}")


def names(pattern, first, count):
    return [pattern % n for n in range(first, first + count)]


# ---- Sequences through AVI and back ----------------------------------------

def case_png_sequence_through_avi(ctx):
    """120 PIL pictures at 10 fps: an AVI of 120 frames and 12 s whose
    pictures come back identical; the missing img000.png does no harm."""
    pil(ctx, "img%03d.png", "PNG", 120)
    r = ok(ctx, ["-framerate", "10", "-i", "img%03d.png", "-c", "copy", "seq.avi"])
    expect(b"Duration: 00:00:12.00" in r.err, shown(r.err))
    info = media.mediainfo(path(ctx, "seq.avi"), "Video;%FrameCount%|%Duration%|%Format%|%Width%x%Height%")
    expect(info == "120|12000|PNG|32x24", f"mediainfo: {info}")
    ok(ctx, ["-i", "seq.avi", "-c", "copy", "out%03d.png"])
    same_files(ctx, names("img%03d.png", 1, 120), sorted(glob.glob(path(ctx, "out*.png"))))


def case_jpeg_sequence_through_avi(ctx):
    """ImageMagick JPEG pictures keep their size and bytes through AVI."""
    for n in range(1, 6):
        tool_run(ctx, ["convert", "-size", "40x30", f"plasma:", "-seed", str(n), "-quality", "85",
                       "pic%02d.jpg" % n])
    ok(ctx, ["-i", "pic%02d.jpg", "-c", "copy", "seq.avi"])
    info = media.mediainfo(path(ctx, "seq.avi"), "Video;%FrameCount%|%Format%|%Width%x%Height%")
    expect(info == "5|JPEG|40x30", f"mediainfo: {info}")
    ok(ctx, ["-i", "seq.avi", "-c", "copy", "back%02d.jpg"])
    same_files(ctx, names("pic%02d.jpg", 1, 5), names("back%02d.jpg", 1, 5))


def case_sequences_copied_to_sequences(ctx):
    """PPM from netpbm, BMP from ImageMagick, PGM and PAM: each copy equals
    its source, the numbers starting at -start_number."""
    for n in range(1, 5):
        with open(path(ctx, "net%d.ppm" % n), "wb") as f:
            tool_run(ctx, ["ppmpat", "-gingham2", "-randomseed=%d" % n, "24", "16"], stdout=f)
        tool_run(ctx, ["convert", "-size", "20x10", "xc:rgb(%d,40,200)" % (n * 50), "im%d.bmp" % n])
        with open(path(ctx, "g%d.pgm" % n), "wb") as f:
            tool_run(ctx, ["pgmramp", "-lr", str(8 + n), "6"], stdout=f)
        with open(path(ctx, "a%d.pam" % n), "wb") as f:
            subprocess.run([media.tool("pamtopam")], stdin=open(path(ctx, "net%d.ppm" % n), "rb"), stdout=f,
                           check=True, timeout=30)
    for src, dst in (("net%d.ppm", "c%03d.ppm"), ("im%d.bmp", "c%03d.bmp"), ("g%d.pgm", "c%03d.pgm"),
                     ("a%d.pam", "c%03d.pam")):
        ok(ctx, ["-i", src, "-c", "copy", "-start_number", "7", dst])
        same_files(ctx, names(src, 1, 4), names(dst, 7, 4))
        expect(not os.path.exists(path(ctx, dst % 6)), "no file before the start number")


def case_jpeg2000_copies(ctx):
    """opj_compress codestreams and JP2 files copy unchanged; a PNG named
    .jp2 is refused with its first bytes."""
    pil(ctx, "src%d.ppm", "PPM", 3)
    for n in range(1, 4):
        tool_run(ctx, ["opj_compress", "-i", "src%d.ppm" % n, "-o", "j%d.j2k" % n, "-n", "3"])
        tool_run(ctx, ["opj_compress", "-i", "src%d.ppm" % n, "-o", "j%d.jp2" % n, "-n", "3"])
    ok(ctx, ["-i", "j%d.j2k", "-c", "copy", "k%d.j2k"])
    same_files(ctx, names("j%d.j2k", 1, 3), names("k%d.j2k", 1, 3))
    r = ok(ctx, ["-i", "j%d.jp2", "-c", "copy", "k%d.jp2"])
    expect(b"32x24" in r.err, "size from the JP2 header\n" + shown(r.err))
    same_files(ctx, names("j%d.jp2", 1, 3), names("k%d.jp2", 1, 3))
    tool_run(ctx, ["opj_dump", "-i", "k1.jp2"], stdout=subprocess.DEVNULL)

    pil(ctx, "p%d.png", "PNG", 2)
    fails(ctx, ["-i", "p%d.png", "-c", "copy", "bad%d.jp2"], b"malformed JPEG 2000 codestream 89504E47\n")
    expect(not os.path.exists(path(ctx, "bad1.jp2")), "no file for a refused packet")


def case_split_planes(ctx):
    """Raw planes frame.y, .U, .V: 352x288 guessed from the luma size, or
    given by -video_size; the copies equal the planes."""
    import random
    rnd = random.Random(37)
    for n in range(1, 4):
        for ext, size in (("y", 352 * 288), ("U", 176 * 144), ("V", 176 * 144)):
            with open(path(ctx, "f%03d.%s" % (n, ext)), "wb") as f:
                f.write(bytes(rnd.getrandbits(8) for _ in range(size)))
    r = ok(ctx, ["-i", "f%03d.y", "-c", "copy", "o%03d.y"])
    expect(b"352x288" in r.err, shown(r.err))
    for ext in ("y", "U", "V"):
        same_files(ctx, names("f%03d." + ext, 1, 3), names("o%03d." + ext, 1, 3))
    tool_run(ctx, ["rawtopgm", "352", "288", "o001.y"], stdout=subprocess.DEVNULL)

    # PIL's raw grey frames of another size need -video_size.
    pil(ctx, "g%03d.raw", "GRAY", 3, size=(64, 50))
    r = ok(ctx, ["-video_size", "64x50", "-pixel_format", "gray", "-i", "g%03d.raw", "-c", "copy", "h%03d.raw"])
    expect(b"64x50" in r.err, shown(r.err))
    same_files(ctx, names("g%03d.raw", 1, 3), names("h%03d.raw", 1, 3))


# ---- Pipes -------------------------------------------------------------------

def case_pipes(ctx):
    """Concatenated PNG, JPEG and PPM pictures on stdin, their codec named by
    -c:v (no decoder needed for a copy), are cut by the parsers into the
    original files, status 0 at the end of the pipe; to image2pipe they give
    the concatenation."""
    pil(ctx, "s%03d.png", "PNG", 12)
    pil(ctx, "s%03d.jpg", "JPEG", 12)
    pil(ctx, "s%03d.ppm", "PPM", 12)
    for ext, codec in (("png", "png"), ("jpg", "mjpeg"), ("ppm", "ppm")):
        src = names("s%03d." + ext, 1, 12)
        data = b"".join(read(ctx, n) for n in src)
        ok(ctx, ["-f", "image2pipe", "-c:v", codec, "-i", "-", "-c", "copy", "p%03d." + ext], stdin=data)
        same_files(ctx, src, names("p%03d." + ext, 1, 12))
        r = ok(ctx, ["-f", "image2pipe", "-vcodec", codec, "-i", "-", "-c", "copy", "-f", "image2pipe", "-"],
               stdin=data)
        expect(r.out == data, f"{ext}: image2pipe output is not the concatenation")
    # The extension of the pipe's name names the codec too.
    data = b"".join(read(ctx, n) for n in names("s%03d.png", 1, 12))
    ok(ctx, ["-f", "image2pipe", "-i", "pipe:.png", "-c", "copy", "-y", "p%03d.png"], stdin=data)
    same_files(ctx, names("s%03d.png", 1, 12), names("p%03d.png", 1, 12))
    # A numbered sequence to a pipe.
    r = ok(ctx, ["-i", "s%03d.png", "-c", "copy", "-f", "image2pipe", "pipe:"])
    expect(r.out == data, "sequence to a pipe")
    fails(ctx, ["-f", "image2pipe", "-c:v", "nosuch", "-i", "-", "-c", "copy", "x%03d.png"],
          b"Unknown decoder 'nosuch'\n", stdin=data)


# ---- Options -------------------------------------------------------------------

def case_updatefirst_and_single_names(ctx):
    """snapshot.png is one picture; writing several to it needs updatefirst."""
    pil(ctx, "i%d.png", "PNG", 5)
    shutil.copy(path(ctx, "i3.png"), path(ctx, "snapshot.png"))
    r = ok(ctx, ["-i", "snapshot.png", "-c", "copy", "one%d.png"])
    expect(b"Input #0, image2" in r.err, shown(r.err))
    same_files(ctx, ["i3.png"], sorted(glob.glob(path(ctx, "one*.png"))))

    fails(ctx, ["-i", "i%d.png", "-c", "copy", "last.png"],
          b"Could not get frame filename number 2 from pattern 'last.png'\n")
    same_files(ctx, ["i1.png"], ["last.png"])  # the first picture stays written
    ok(ctx, ["-i", "i%d.png", "-c", "copy", "-updatefirst", "1", "-y", "last.png"])
    same_files(ctx, ["i5.png"], ["last.png"])


def case_loop(ctx):
    """-loop 1 restarts at the first picture; -frames:v ends the run."""
    pil(ctx, "l%03d.png", "PNG", 20)
    ok(ctx, ["-loop", "1", "-i", "l%03d.png", "-c", "copy", "-frames:v", "250", "loop.avi"])
    info = media.mediainfo(path(ctx, "loop.avi"), "Video;%FrameCount%|%Duration%")
    expect(info == "250|10000", f"mediainfo: {info}")
    packets = media.avi_packets(path(ctx, "loop.avi"))
    src = [read(ctx, n) for n in names("l%03d.png", 1, 20)]
    expect([p for _, p in packets] == [src[i % 20] for i in range(250)], "looped pictures")


# ---- Edge cases and faults ---------------------------------------------------

def case_hole_in_sequence(ctx):
    """img001..img010 and img012..img030: ten pictures, the message, status 1."""
    pil(ctx, "h%03d.png", "PNG", 30)
    os.remove(path(ctx, "h011.png"))
    r = fails(ctx, ["-i", "h%03d.png", "-c", "copy", "c%03d.png"], b"Could not open file : h011.png\n")
    expect(b"Duration: 00:00:01.20" in r.err, shown(r.err))  # the range is 1..30
    same_files(ctx, names("h%03d.png", 1, 10), sorted(glob.glob(path(ctx, "c*.png"))))


def case_patterns(ctx):
    """%% is a percent sign, a width of 5 pads to 00007, two numbers are no
    pattern, and a huge width is refused without overflow."""
    pil(ctx, "a%%d%d.png", "PNG", 3)  # PIL expands to a%d1.png, ...
    ok(ctx, ["-i", "a%%d%d.png", "-c", "copy", "b%%%05d.png"])
    same_files(ctx, ["a%d1.png", "a%d2.png", "a%d3.png"], ["b%00001.png", "b%00002.png", "b%00003.png"])
    ok(ctx, ["-i", "a%%d%d.png", "-c", "copy", "-start_number", "7", "w%05d.png"])
    expect(os.path.exists(path(ctx, "w00007.png")), "7 as 00007")

    fails(ctx, ["-i", "a%d%d.png", "-c", "copy", "x%d.png"], b"a%d%d.png: No such file or directory")
    # A width that cannot fit is no pattern: the name is one picture, and
    # writing a second picture to it fails.
    fails(ctx, ["-i", "a%99999999999d.png", "-c", "copy", "x%d.png"], b"a%99999999999d.png: No such file or directory")
    fails(ctx, ["-i", "a%%d%d.png", "-c", "copy", "x%99999999999d.png"],
          b"Could not get frame filename number 2 from pattern 'x%99999999999d.png'\n")
    same_files(ctx, ["a%d1.png"], ["x%99999999999d.png"])


def case_bad_inputs(ctx):
    pil(ctx, "q%d.png", "PNG", 2)
    for args, message in (
            (["-i", "none%03d.png"], b"none%03d.png: No such file or directory"),
            (["-pixel_format", "nosuch", "-i", "q%d.png"], b"No such pixel format: nosuch.\n"),
            (["-video_size", "12xfoo", "-i", "q%d.png"], b"Could not parse video size: 12xfoo.\n"),
            (["-framerate", "-3", "-i", "q%d.png"], b"Could not parse framerate: -3.\n"),
            (["-f", "image2", "-i", "missing.png"], b"missing.png: No such file or directory")):
        fails(ctx, args + ["-c", "copy", "out%d.png"], message)
    expect(not glob.glob(path(ctx, "out*")), "no output for a refused input")

    # An empty picture file inside the range.
    open(path(ctx, "e1.png"), "wb").close()
    fails(ctx, ["-i", "e%d.png", "-c", "copy", "out%d.png"], b"Could not read image 1\n")
    # A raw frame whose planes do not fill its picture.
    with open(path(ctx, "s1.y"), "wb") as f:
        f.write(bytes(100))
    fails(ctx, ["-video_size", "16x16", "-i", "s1.y", "-c", "copy", "t%d.y"],
          b"Packet of 100 bytes does not split into the planes of a 16x16 picture\n")
    expect(not glob.glob(path(ctx, "t1.*")), "no plane files for a refused packet")


def case_encoding_is_refused(ctx):
    """Without -c copy the missing encoder ends the run with status 1."""
    pil(ctx, "n%d.png", "PNG", 2)
    r = ctx.run(["-i", "n%d.png", "e%d.png"])
    expect(r.status == 1, f"status {r.status}\n{shown(r.err)}")


# ---- Pictures from the graph input -------------------------------------------

def case_graph_split_planes(ctx):
    """testsrc as raw yuv420p to f%03d.y: three plane files a picture, which
    rawtopgm and ImageMagick read and whose bytes are the frames of the same
    conversion to AVI; read back (size guessed or given) they copy unchanged."""
    ok(ctx, ["-v", "error", "-f", "graph", "-i", "testsrc=s=352x288:d=2", "-pix_fmt", "yuv420p", "-c:v", "rawvideo",
             "f%03d.y"])
    ok(ctx, ["-v", "error", "-f", "graph", "-i", "testsrc=s=352x288:d=2", "-pix_fmt", "yuv420p", "-c:v", "rawvideo",
             "src.avi"])
    frames = [p for _, p in media.avi_packets(path(ctx, "src.avi"))]
    expect(len(frames) == 50 and not os.path.exists(path(ctx, "f051.y")), f"{len(frames)} frames")
    for n, frame in enumerate(frames, 1):
        planes = [read(ctx, "f%03d.%s" % (n, ext)) for ext in ("y", "U", "V")]
        expect([len(p) for p in planes] == [352 * 288, 176 * 144, 176 * 144], f"picture {n}: plane sizes")
        expect(b"".join(planes) == frame, f"picture {n} differs from frame {n} of the AVI")
    with open(path(ctx, "f001.pgm"), "wb") as f:
        tool_run(ctx, ["rawtopgm", "352", "288", "f001.y"], stdout=f)
    expect(read(ctx, "f001.pgm").endswith(read(ctx, "f001.y")), "rawtopgm")
    tool_run(ctx, ["convert", "-size", "176x144", "-depth", "8", "gray:f001.U", "u.pgm"])
    expect(read(ctx, "u.pgm").endswith(read(ctx, "f001.U")), "ImageMagick")

    r = ok(ctx, ["-i", "f%03d.y", "-c", "copy", "g%03d.y"])
    expect(b"352x288" in r.err, shown(r.err))
    for ext in ("y", "U", "V"):
        same_files(ctx, names("f%03d." + ext, 1, 50), names("g%03d." + ext, 1, 50))
    ok(ctx, ["-video_size", "352x288", "-pixel_format", "yuv420p", "-i", "f%03d.y", "-c", "copy", "back.avi"])
    expect([p for _, p in media.avi_packets(path(ctx, "back.avi"))] == frames, "read back into AVI")


def pnm_pixels(ctx, name):
    """The pixels of a PPM or PGM file as PIL reads them."""
    script = "import sys\nfrom PIL import Image\nsys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())"
    return subprocess.run([PIL_PYTHON, "-c", script, path(ctx, name)], check=True, capture_output=True,
                          timeout=30).stdout


def case_libopenjpeg_sequence(ctx):
    """-c:v libopenjpeg out%03d.jp2: JP2 files that opj_dump accepts and
    opj_decompress decodes to the very pixels of the raw frames (the
    encoder is reversible by default); yuv420p keeps its subsampling."""
    for fmt, ext in (("rgb24", "ppm"), ("gray", "pgm")):
        ok(ctx, ["-v", "error", "-f", "graph", "-i", "testsrc=s=64x48:d=0.4", "-pix_fmt", fmt, "-c:v", "libopenjpeg",
                 fmt + "%03d.jp2"])
        ok(ctx, ["-v", "error", "-f", "graph", "-i", "testsrc=s=64x48:d=0.4", "-pix_fmt", fmt, "-c:v", "rawvideo",
                 fmt + "%03d.raw"])
        expect(not os.path.exists(path(ctx, fmt + "011.jp2")), "10 pictures")
        for n in range(1, 11):
            name = fmt + "%03d" % n
            expect(read(ctx, name + ".jp2")[:12] == b"\0\0\0\x0cjP  \r\n\x87\n", f"{name}.jp2: JP2 signature")
            tool_run(ctx, ["opj_dump", "-i", name + ".jp2"], stdout=subprocess.DEVNULL)
            tool_run(ctx, ["opj_decompress", "-i", name + ".jp2", "-o", name + "." + ext], stdout=subprocess.DEVNULL)
            expect(pnm_pixels(ctx, name + "." + ext) == read(ctx, name + ".raw"), f"{name}: decoded pixels differ")
    ok(ctx, ["-v", "error", "-f", "graph", "-i", "testsrc=s=64x48:d=0.4", "-c:v", "libopenjpeg", "yuv%03d.jp2"])
    dump = subprocess.run([media.tool("opj_dump"), "-i", path(ctx, "yuv001.jp2")], capture_output=True,
                          timeout=30).stdout.decode()
    expect("numcomps=3" in dump and dump.count("dx=2, dy=2") == 2, dump)
    # The copy of an encoded sequence is the same files.
    ok(ctx, ["-i", "rgb24%03d.jp2", "-c", "copy", "copy%03d.jp2"])
    same_files(ctx, names("rgb24%03d.jp2", 1, 10), names("copy%03d.jp2", 1, 10))


# ---- Overwriting ---------------------------------------------------------------

def case_overwrite_of_sequences(ctx):
    """The first file an image2 output would write is asked about like any
    output file: -n refuses, an answer of no keeps it, -y and yes write;
    the start number and a name without number pick the file asked about."""
    pil(ctx, "i%d.png", "PNG", 3)
    src = [read(ctx, n) for n in names("i%d.png", 1, 3)]
    open(path(ctx, "o001.png"), "wb").write(b"keep me")
    fails(ctx, ["-i", "i%d.png", "-c", "copy", "-n", "o%03d.png"], b"File 'o001.png' already exists. Exiting.\n")
    fails(ctx, ["-i", "i%d.png", "-c", "copy", "o%03d.png"], b"Not overwriting - exiting\n", stdin=b"n\n")
    r = fails(ctx, ["-i", "i%d.png", "-c", "copy", "o%03d.png"], b"Not overwriting - exiting\n", stdin=b"")
    expect(b"File 'o001.png' already exists. Overwrite ? [y/N] " in r.err, shown(r.err))
    expect(read(ctx, "o001.png") == b"keep me" and not os.path.exists(path(ctx, "o002.png")), "nothing written")
    # Read from standard input, nobody can answer.
    fails(ctx, ["-f", "image2pipe", "-c:v", "png", "-i", "-", "-c", "copy", "o%03d.png"],
          b"File 'o001.png' already exists. Exiting.\n", stdin=b"".join(src))
    # Another start number asks about another file.
    ok(ctx, ["-i", "i%d.png", "-c", "copy", "-start_number", "2", "o%03d.png"], stdin=b"")
    same_files(ctx, names("i%d.png", 1, 3), names("o%03d.png", 2, 3))
    fails(ctx, ["-i", "i%d.png", "-c", "copy", "-start_number", "3", "-n", "o%03d.png"],
          b"File 'o003.png' already exists. Exiting.\n")
    ok(ctx, ["-i", "i%d.png", "-c", "copy", "o%03d.png"], stdin=b"y\n")
    same_files(ctx, names("i%d.png", 1, 3), names("o%03d.png", 1, 3))
    ok(ctx, ["-i", "i%d.png", "-c", "copy", "-y", "-start_number", "3", "o%03d.png"])
    same_files(ctx, names("i%d.png", 1, 3), names("o%03d.png", 3, 3))
    # A name without a number is the file itself; split planes ask about the .y.
    open(path(ctx, "snap.png"), "wb").write(b"keep me")
    fails(ctx, ["-i", "i1.png", "-c", "copy", "-n", "snap.png"], b"File 'snap.png' already exists. Exiting.\n")
    open(path(ctx, "p001.y"), "wb").write(b"keep me")
    fails(ctx, ["-f", "graph", "-i", "testsrc=s=32x32:d=0.2", "-pix_fmt", "yuv420p", "-c:v", "rawvideo", "-n",
                "p%03d.y"], b"File 'p001.y' already exists. Exiting.\n")
    expect(read(ctx, "p001.y") == b"keep me" and not os.path.exists(path(ctx, "p001.U")), "planes kept")

    # On a terminal: the prompt, then the answer typed.
    open(path(ctx, "t001.png"), "wb").write(b"keep me")
    status, out = run_on_terminal(ctx, ["-i", "i%d.png", "-c", "copy", "t%03d.png"], answer=b"n\n")
    expect(status == 1 and b"File 't001.png' already exists. Overwrite ? [y/N] " in out and
           b"Not overwriting - exiting" in out, f"status {status}\n{shown(out)}")
    expect(read(ctx, "t001.png") == b"keep me", "answer n left the file alone")
    status, out = run_on_terminal(ctx, ["-i", "i%d.png", "-c", "copy", "t%03d.png"], answer=b"y\n")
    expect(status == 0, f"status {status}\n{shown(out)}")
    same_files(ctx, names("i%d.png", 1, 3), names("t%03d.png", 1, 3))


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    a = media.case_args(CASES)
    work = media.case_work(a)
    ctx = Context(os.path.abspath(a.korvid), work, None)
    return media.run_case(a.case, lambda: CASES[a.case](ctx), (Failure, media.ToolMissing))


if __name__ == "__main__":
    sys.exit(main())
