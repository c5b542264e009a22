#!/usr/bin/env python3
"""End-to-end cases of the libvorbis encoder at the end of a conversion: the
encoder is drained whole (no frame left in its queue when it closes) and the
last samples reach the file at their time. The stream is taken out with
mkvextract and decoded by oggdec; mkvinfo shows the block times.

    vorbis_cases.py --list
    vorbis_cases.py --korvid PATH --work DIR --case NAME
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402

TOOLS = ["mkvextract", "mkvinfo", "oggdec", "mediainfo", "/usr/bin/python3"]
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


def path(ctx, name):
    return os.path.join(ctx.work, name)


def korvid(ctx, *args):
    # The default log level: warnings are part of what is checked.
    r = subprocess.run([ctx.korvid, "-y", *args], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=100)
    err = r.stderr.decode(errors="replace")
    expect(r.returncode == 0, f"korvid {' '.join(args)}: status {r.returncode}: {err}")
    expect("left in que" not in err and "que empty" not in err, f"frame queue warning: {err}")
    return err


# Stereo 44.1 kHz silence with loud single-sample marks; the last mark 8
# samples before the end.
MARKED_WAV = r"""
import sys, wave, numpy as np
n = int(sys.argv[2]); marks = [int(m) for m in sys.argv[3].split(',')]
d = np.zeros((n, 2), np.int16); d[marks, :] = 24000
w = wave.open(sys.argv[1], 'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(44100)
w.writeframes(d.tobytes()); w.close()
"""

# Every mark is the loudest sample within 20 of it in both channels, and the
# decoding is at least as long as the input.
MARKS_AT_PLACE = r"""
import sys, wave, numpy as np
w = wave.open(sys.argv[1]); d = np.frombuffer(w.readframes(w.getnframes()), '<i2').reshape(-1, 2)
n = int(sys.argv[2]); marks = [int(m) for m in sys.argv[3].split(',')]
if len(d) < n:
    print('decoded', len(d), 'of', n); sys.exit(1)
for m in marks:
    for c in range(2):
        at = m - 20 + int(np.argmax(np.abs(d[m - 20:m + 21, c].astype(int))))
        if at != m or abs(int(d[at, c])) < 8000:
            print('mark', m, 'channel', c, 'found at', at, 'value', int(d[at, c])); sys.exit(1)
"""


def python(script, *args):
    r = subprocess.run(["/usr/bin/python3", "-c", script, *args], capture_output=True, text=True, timeout=60)
    expect(r.returncode == 0, f"{r.stdout}{r.stderr}")


@case
def graph_to_h264_and_vorbis_drains_quietly(ctx):
    """The quick start's conversion: no queue warning, audio as long as the
    tone."""
    out = path(ctx, "out.mkv")
    korvid(ctx, "-f", "graph", "-i", "testsrc=duration=2", "-f", "graph", "-i", "aevalsrc=sin(440*2*PI*t):d=2",
           "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "libvorbis", out)
    duration = float(media.mediainfo(out, "Audio;%Duration%"))
    expect(abs(duration - 2000) <= 5, f"audio lasts {duration} ms")


@case
def last_samples_arrive_at_their_time(ctx):
    """Lengths that are and are not whole frames of the encoder: every mark
    comes back from oggdec where it was, the last one too; the blocks start
    at 0 and never go back in time."""
    for n in (44100, 44137, 3000):
        marks = f"{n // 3},{n - 8}"
        wav, mka, ogg, dec = (path(ctx, f"{n}.{e}") for e in ("wav", "mka", "ogg", "dec.wav"))
        python(MARKED_WAV, wav, str(n), marks)
        korvid(ctx, "-i", wav, "-c:a", "libvorbis", mka)
        subprocess.run(["mkvextract", mka, "tracks", f"0:{ogg}"], check=True, capture_output=True, timeout=60)
        subprocess.run(["oggdec", "-Q", "-o", dec, ogg], check=True, capture_output=True, timeout=60)
        python(MARKS_AT_PLACE, dec, str(n), marks)
        info = subprocess.run(["mkvinfo", "-v", mka], capture_output=True, text=True, check=True).stdout
        expect("timestamp -" not in info, f"{n}: a block before 0:\n{info}")
        times = [int(h) * 3600 + int(m) * 60 + float(x)
                 for h, m, x in re.findall(r"frame\(s\), timestamp (\d+):(\d+):([\d.]+)", info)]
        expect(times and times[0] == 0 and times == sorted(times), f"{n}: block times {times}")


def main():
    return media.case_main(CASES, TOOLS, Ctx, Failure)


if __name__ == "__main__":
    sys.exit(main())
