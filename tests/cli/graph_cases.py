#!/usr/bin/env python3
"""End-to-end cases of the filter-graph input "graph" and the test sources:
conversions without an input file, checked with mediainfo and numpy, and
refusals of bad descriptions.

    graph_cases.py --list
    graph_cases.py --korvid PATH --work DIR --case NAME
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402

TOOLS = ["mediainfo", "/usr/bin/python3"]
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def korvid(ctx, *args):
    return subprocess.run([ctx.korvid, "-y", "-loglevel", "error", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=100)


def converted(ctx, *args):
    r = korvid(ctx, *args)
    expect(r.returncode == 0, f"korvid {' '.join(args)} failed: {r.stderr.decode(errors='replace')}")


def info(path, section, fields):
    text = subprocess.run(["mediainfo", f"--Inform={section};" + "|".join(f"%{f}%" for f in fields) + "\\n", path],
                          capture_output=True, check=True, text=True).stdout.strip()
    return text.split("|")


def numpy_check(script, *args):
    r = subprocess.run(["/usr/bin/python3", "-c", script, *args], capture_output=True, text=True)
    expect(r.returncode == 0, f"numpy check: {r.stdout}{r.stderr}")


@case
def readme_avi(ctx):
    out = os.path.join(ctx.work, "out.avi")
    converted(ctx, "-f", "graph", "-i", "testsrc=duration=5", "-f", "graph", "-i", "aevalsrc=sin(440*2*PI*t):d=5",
              "-c:v", "rawvideo", "-c:a", "pcm_s16le", out)
    v = info(out, "Video", ["Duration", "Width", "Height", "FrameRate", "FrameCount"])
    expect(v == ["5000", "320", "240", "25.000", "125"], f"video {v}")
    a = info(out, "Audio", ["Duration", "SamplingRate", "Channels"])
    expect(a == ["5000", "44100", "1"], f"audio {a}")


MODEL = r"""
import sys, wave, numpy as np
w = wave.open(sys.argv[1]); ch = w.getnchannels(); rate = w.getframerate()
d = np.frombuffer(w.readframes(w.getnframes()), '<i2').astype(np.int64).reshape(-1, ch)
n = np.arange(int(sys.argv[2])); t = n / rate
exprs = sys.argv[3].split('|')
for c, e in enumerate(exprs):
    x = eval(e, {'sin': np.sin, 'PI': np.pi, 't': t, 'n': n, 's': rate})
    m = np.clip(np.round(x * 32768), -32768, 32767)
    if len(d) != len(m) or np.abs(d[:, c] - m).max() != 0:
        print('channel', c, 'differs', len(d), len(m)); sys.exit(1)
"""


@case
def sine_wav_model(ctx):
    out = os.path.join(ctx.work, "sine.wav")
    converted(ctx, "-f", "graph", "-i", "aevalsrc=sin(440*2*PI*t):d=5", "-c:a", "pcm_s16le", out)
    numpy_check(MODEL, out, "220500", "sin(440*2*PI*t)")


@case
def aevalsrc_two_channels(ctx):
    # n and s, 8 kHz, blocks of 100, a duration that is not a whole block.
    out = os.path.join(ctx.work, "two.wav")
    converted(ctx, "-f", "graph", "-i", "aevalsrc=0.5*sin(n*2*PI*300/s)|0.25*sin(2*PI*1000*t):s=8000:n=100:d=1.2345",
              "-c:a", "pcm_s16le", out)
    expect(info(out, "Audio", ["Channels", "SamplingRate"]) == ["2", "8000"], "two channels at 8 kHz")
    numpy_check(MODEL, out, "9876", "0.5*sin(n*2*PI*300/s)|0.25*sin(2*PI*1000*t)")


@case
def anullsrc_silence(ctx):
    out = os.path.join(ctx.work, "null.wav")
    converted(ctx, "-f", "graph", "-i", "anullsrc=r=22050:cl=mono:d=0.5", "-c:a", "pcm_s16le", out)
    numpy_check("import sys, wave, numpy as np\nw = wave.open(sys.argv[1])\n"
                "d = np.frombuffer(w.readframes(w.getnframes()), '<i2')\n"
                "assert w.getnchannels() == 1 and w.getframerate() == 22050 and len(d) == 11025 and not d.any(), len(d)",
                out)


# The pictures of a rawvideo AVI: the "00dc" chunks of one picture's size.
READ = r"""
import sys, struct, numpy as np
def frames(path, size):
    data = open(path, 'rb').read(); out = []; i = data.find(b'movi')
    while (i := data.find(b'00dc', i)) >= 0:
        if struct.unpack('<I', data[i + 4:i + 8])[0] == size:
            out.append(np.frombuffer(data[i + 8:i + 8 + size], np.uint8))
        i += 4
    return np.array(out)
"""

FRAMES = READ + r"""
w, h = int(sys.argv[3]), int(sys.argv[4]); size = w * h * 3 // 2
a = frames(sys.argv[1], size); b = frames(sys.argv[2], size)
assert (a == b).all(), 'runs differ'
assert len(a) == int(sys.argv[5]), len(a)
assert all((a[i] != a[i + 1]).any() for i in range(len(a) - 1)), 'two frames are equal'
"""


@case
def testsrc_frames(ctx):
    # 7 frames at 10 fps start before 0.65 s; the pattern moves and repeats between runs.
    runs = []
    for i in range(2):
        out = os.path.join(ctx.work, f"t{i}.avi")
        converted(ctx, "-f", "graph", "-i", "testsrc=s=160x120:r=10:d=0.65", "-c:v", "rawvideo", out)
        runs.append(out)
    numpy_check(FRAMES, runs[0], runs[1], "160", "120", "7")


COLOR = READ + r"""
w, h = 64, 48; a = frames(sys.argv[1], w * h * 3 // 2)
y, u, v = (int(x) for x in sys.argv[3:6])
assert len(a) == int(sys.argv[2]), len(a)
assert (a[:, :w * h] == y).all() and (a[:, w * h:w * h * 5 // 4] == u).all() and (a[:, w * h * 5 // 4:] == v).all()
"""


@case
def color_name_and_hex(ctx):
    # BT.601 limited range: red (82, 90, 240), 0x00ff00 (144, 54, 34), nullsrc black (16, 128, 128).
    for name, desc, yuv, frames in [("red", "color=c=red:s=64x48:d=0.2", (82, 90, 240), 5),
                                    ("hex", "color=color=0x00ff00:size=64x48:rate=5:duration=1", (144, 54, 34), 5),
                                    ("null", "nullsrc=s=64x48:d=0.12", (16, 128, 128), 3)]:
        out = os.path.join(ctx.work, name + ".avi")
        converted(ctx, "-f", "graph", "-i", desc, "-c:v", "rawvideo", out)
        numpy_check(COLOR, out, str(frames), *map(str, yuv))


@case
def two_outputs(ctx):
    out = os.path.join(ctx.work, "both.mkv")
    converted(ctx, "-f", "graph", "-i", "testsrc=d=1:s=96x64 [out0]; aevalsrc=0:d=1 [out1]", "-c:v", "rawvideo",
              "-c:a", "pcm_s16le", out)
    v = info(out, "Video", ["Width", "Height"])
    a = info(out, "Audio", ["SamplingRate"])
    expect(v == ["96", "64"] and a == ["44100"], f"{v} {a}")


@case
def endless_stopped_by_t(ctx):
    out = os.path.join(ctx.work, "t.wav")
    converted(ctx, "-f", "graph", "-i", "anullsrc", "-t", "1", "-c:a", "pcm_s16le", out)
    expect(info(out, "Audio", ["Duration"]) == ["1000"], "one second")
    out = os.path.join(ctx.work, "t.avi")
    converted(ctx, "-f", "graph", "-i", "testsrc=s=64x48", "-t", "1", "-c:v", "rawvideo", out)
    expect(info(out, "Video", ["Duration", "FrameCount"]) == ["1000", "25"], "25 pictures")


@case
def endless_stopped_by_signal(ctx):
    # Interrupted once the file has grown; the header must then describe
    # exactly the samples written.
    out = os.path.join(ctx.work, "sig.wav")
    p = subprocess.Popen([ctx.korvid, "-y", "-loglevel", "error", "-f", "graph", "-i", "anullsrc", "-c:a",
                          "pcm_s16le", out], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while not os.path.exists(out) or os.path.getsize(out) < 200000:
            expect(p.poll() is None and time.monotonic() < deadline, "korvid ended or stalled before the signal")
            time.sleep(0.02)
        p.send_signal(signal.SIGINT)
        err = p.communicate(timeout=60)[1].decode(errors="replace")
    finally:
        if p.poll() is None:
            p.kill()
    expect("Sanitizer" not in err, err)
    numpy_check("import sys, os, wave\nw = wave.open(sys.argv[1])\n"
                "start = open(sys.argv[1], 'rb').read().find(b'data') + 8\n"
                "n = w.getnframes()\nassert n > 0 and n * 4 == os.path.getsize(sys.argv[1]) - start, n", out)


@case
def listings(ctx):
    r = subprocess.run([ctx.korvid, "-formats"], capture_output=True, text=True)
    expect(any(line.split()[:2] == ["D", "graph"] for line in r.stdout.splitlines()), "graph in -formats")
    r = subprocess.run([ctx.korvid, "-filters"], capture_output=True, text=True)
    names = {line.split()[0]: line.split()[1] for line in r.stdout.splitlines()[1:] if len(line.split()) > 1}
    for f, pads in [("nullsrc", "|->V"), ("color", "|->V"), ("testsrc", "|->V"), ("anullsrc", "|->A"),
                    ("aevalsrc", "|->A")]:
        expect(names.get(f) == pads, f"{f} in -filters")


@case
def refusals(ctx):
    for desc in ["testsrc=s=0x10", "testsrc=size=huge", "testsrc=r=0", "testsrc=r=-5", "color=c=nosuchcolor",
                 "color=c=0xGG0000", "aevalsrc=sin(", "aevalsrc=", "aevalsrc=1|1:c=mono", "anullsrc=r=0",
                 "anullsrc=n=0", "nosuchfilter", "testsrc=d=1[x]", "[in] null", "testsrc,,null", "testsrc=bogus=1",
                 "testsrc=d=-3"]:
        r = korvid(ctx, "-f", "graph", "-i", desc, "-f", "null", "-")
        err = r.stderr.decode(errors="replace")
        expect(r.returncode == 1 and err.strip() and "Sanitizer" not in err, f"'{desc}': {r.returncode} {err}")


class Ctx:
    def __init__(self, korvid_path, work):
        self.korvid = korvid_path
        self.work = work


def main():
    return media.case_main(CASES, TOOLS, Ctx, Failure)


if __name__ == "__main__":
    sys.exit(main())
