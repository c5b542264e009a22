#!/usr/bin/env python3
"""Runs examples/remux on WAV inputs made by sox and checks the copies with
tools we did not write: sox reads the samples back (they must be the very
same), mediainfo describes the AVI copy, pieces of a file read through the
concat protocol and a pipe read through the cache protocol give the same
samples, and the errors for an input that does not exist, an output name no
muxer takes and a directory that does not exist end the program with status
1 and a message.

Then files made by sox and GStreamer, checked with those tools, mediainfo
and our own demuxer (examples/probe_streams):

- IMA ADPCM and GSM 6.10 WAV (sox): copied to WAV and AVI and back, sox
  reads the same samples and sample count, mediainfo the same format and a
  duration within one block;
- H.264 + MP3 AVI (GStreamer avimux, the MP3 stored per frame and stored by
  bytes) and raw I420 AVI: copied to AVI, mediainfo and our demuxer agree
  with the input (packet counts, last times, formats), GStreamer decodes the
  I420 copy to the very same pictures; copied to WAV, refused with a message
  and no file left behind;
- damaged AVI and WAV files (gigabytes of zeros after the movie list as a
  sparse file, an idx1 with an impossible size, impossible wave headers, an
  empty AVI) end within seconds with a clear message."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def run(example, *args):
    return subprocess.run([example, *args], capture_output=True, text=True, timeout=60)


def raw_samples(path):
    """The samples of an audio file as signed 16-bit raw data, read by sox."""
    return subprocess.run(["sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-"], capture_output=True,
                          check=True).stdout


def soxi(path, flag):
    return subprocess.run(["soxi", flag, path], capture_output=True, text=True, check=True).stdout.strip()


def mediainfo(path, field):
    return subprocess.run(["mediainfo", f"--Inform=Audio;%{field}%", path], capture_output=True, text=True,
                          check=True).stdout.strip()


TOOLS = ["sox", "soxi", "mediainfo", "gst-launch-1.0"]


def run_tool(*args, timeout=60):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)


def check(cond, *what):
    if not cond:
        raise AssertionError(" ".join(str(w) for w in what))


class Probe:
    """What our demuxer reads: per stream the time base, packet count, last
    pts and the end (last pts + duration), in seconds."""

    def __init__(self, probe, path, pipe=False):
        if pipe:
            with open(path, "rb") as f:
                res = subprocess.run([probe, "pipe:0"], stdin=f, capture_output=True, text=True, timeout=60)
        else:
            res = run_tool(probe, path)
        check(res.returncode == 0, "probe_streams failed on", path, res.stderr)
        self.tb, self.count, self.last, self.end, self.codec = {}, {}, {}, {}, {}
        for line in res.stdout.splitlines():
            m = re.match(r"stream (\d+): \w+ (\S+), time base (\d+)/(\d+)", line)
            if m:
                i = int(m.group(1))
                self.codec[i] = m.group(2)
                self.tb[i] = int(m.group(3)) / int(m.group(4))
                self.count[i] = 0
            m = re.match(r"packet stream=(\d+) size=\d+ .*pts=(-?\d+) .*duration=(\d+)", line)
            if m:
                i = int(m.group(1))
                self.count[i] += 1
                self.last[i] = int(m.group(2)) * self.tb[i]
                self.end[i] = self.last[i] + int(m.group(3)) * self.tb[i]


def mediainfo_of(path, kind, field):
    return run_tool("mediainfo", f"--Inform={kind};%{field}%", path).stdout.strip()


def samples(path):
    return run_tool("soxi", "-s", path).stdout.strip()


def remux(example, src, dst):
    res = run_tool(example, src, dst)
    check(res.returncode == 0, "remux", src, "->", dst, res.stderr)


def sox_audio(example, probe, tmp):
    """IMA ADPCM (505 samples per block) and GSM 6.10 (320 per 65 bytes)."""
    for name, enc, secs, block in [("ima", "ima-adpcm", 2, 505), ("gsm", "gsm-full-rate", 6, 320)]:
        src = os.path.join(tmp, f"{name}.wav")
        subprocess.run(["sox", "-R", "-n", "-r", "8000", "-c", "1", "-e", enc, src, "synth", str(secs), "sine",
                        "440"], check=True)
        frame_ms = 1000 * block / 8000
        want = raw_samples(src)
        pin = Probe(probe, src)
        wav, avi, back = (os.path.join(tmp, f"{name}-copy.{x}") for x in ("wav", "avi", "back.wav"))
        remux(example, src, wav)
        remux(example, src, avi)
        remux(example, avi, back)
        check(samples(wav) == samples(src) == samples(back), name, "sample counts", samples(src), samples(wav),
              samples(back))
        check(raw_samples(wav) == want and raw_samples(back) == want, name, "copies decode to other samples")
        for out in (wav, avi, back):
            check(mediainfo_of(out, "Audio", "Format") == mediainfo_of(src, "Audio", "Format"), name, out,
                  mediainfo_of(out, "Audio", "Format"))
            d_in, d_out = int(mediainfo_of(src, "General", "Duration")), int(mediainfo_of(out, "General", "Duration"))
            check(abs(d_in - d_out) <= frame_ms, name, out, "duration", d_out, "for", d_in)
            p = Probe(probe, out)
            check(abs(p.end[0] - pin.end[0]) < 1e-6, name, out, "ends at", p.end[0], "for", pin.end[0])
        # WAV to WAV keeps the packets as they are.
        pw = Probe(probe, wav)
        check(pw.count == pin.count and abs(pw.last[0] - pin.last[0]) < 1e-6, name, "packets", pw.count, pin.count)
        # AVI chunks are blocks of the stream; read back they keep it.
        pa = Probe(probe, avi)
        check(pa.count[0] * block == int(samples(src)), name, "AVI chunks", pa.count[0])


def gst(*pipeline):
    res = subprocess.run(["gst-launch-1.0", "-q", *pipeline], capture_output=True, text=True, timeout=60)
    check(res.returncode == 0, "gst-launch-1.0", " ".join(pipeline), res.stderr)


def gst_avi(example, probe, tmp):
    video = ["videotestsrc", "num-buffers=50", "!", "video/x-raw,width=160,height=120,framerate=25/1", "!",
             "x264enc", "!", "video/x-h264,stream-format=byte-stream", "!", "m."]
    audio = ["audiotestsrc", "num-buffers=87", "!", "audio/x-raw,rate=44100,channels=2", "!", "lamemp3enc"]
    kinds = {
        # With the parser avimux stores one frame per chunk (scale 1152,
        # rate 44100); without it, the frames timed by their bytes.
        "mp3-frames": audio + ["!", "mpegaudioparse", "!", "m."],
        "mp3-bytes": audio + ["!", "m."],
    }
    for name, branch in kinds.items():
        src = os.path.join(tmp, f"{name}.avi")
        gst("avimux", "name=m", "!", "filesink", f"location={src}", *video, *branch)
        check_avi_copy(example, probe, tmp, name, src, 1152 / 44100)
        refused_as_wav(example, tmp, src)

    # MP3 alone: the WAV copy holds the same frames and states their true
    # average byte rate (the header's came from one frame's bit rate).
    src = os.path.join(tmp, "mp3.avi")
    gst(*audio, "!", "mpegaudioparse", "!", "avimux", "!", "filesink", f"location={src}")
    wav = os.path.join(tmp, "mp3.wav")
    remux(example, src, wav)
    pin, pout = Probe(probe, src), Probe(probe, wav)
    check(pin.count == pout.count and abs(pin.last[0] - pout.last[0]) < 1e-6, "mp3 WAV", pout.count, pout.last)
    data = open(wav, "rb").read()
    byte_rate = struct.unpack_from("<I", data, data.index(b"fmt ") + 16)[0]
    payload = struct.unpack_from("<I", data, data.index(b"data") + 4)[0]
    check(abs(byte_rate - payload / pout.end[0]) <= 1, "mp3 WAV byte rate", byte_rate, payload / pout.end[0])
    check(mediainfo_of(wav, "Audio", "Format") == "MPEG Audio", mediainfo_of(wav, "Audio", "Format"))

    src = os.path.join(tmp, "i420.avi")
    gst("videotestsrc", "num-buffers=10", "!", "video/x-raw,format=I420,width=160,height=120,framerate=25/1", "!",
        "avimux", "!", "filesink", f"location={src}")
    out = check_avi_copy(example, probe, tmp, "i420", src, 0)
    check(mediainfo_of(out, "Video", "CodecID") == "I420", "I420 copy has the tag", mediainfo_of(out, "Video", "CodecID"))
    pictures = []
    for path in (src, out):
        raw = path + ".yuv"
        gst("filesrc", f"location={path}", "!", "avidemux", "!", "video/x-raw,format=I420", "!", "filesink",
            f"location={raw}")
        pictures.append(open(raw, "rb").read())
    check(len(pictures[0]) == 10 * 160 * 120 * 3 // 2 and pictures[0] == pictures[1], "I420 pictures differ")
    refused_as_wav(example, tmp, src)


def check_avi_copy(example, probe, tmp, name, src, audio_frame):
    out = os.path.join(tmp, f"{name}-copy.avi")
    remux(example, src, out)
    pin, pout = Probe(probe, src), Probe(probe, out)
    check(pin.count == pout.count and pin.codec == pout.codec, name, "packets", pin.count, pout.count)
    # Read from a pipe (no seeking back, no index) the chunks are the same.
    piped = Probe(probe, out, pipe=True)
    check(piped.count == pout.count and piped.last == pout.last, name, "from a pipe", piped.count, pout.count)
    for i in pin.last:
        frame = audio_frame if pin.codec[i] in ("mp3",) else 1 / 25
        check(abs(pin.last[i] - pout.last[i]) <= frame + 1e-6, name, "stream", i, "last pts", pout.last[i], "for",
              pin.last[i])
    for kind in ("Video", "Audio"):
        check(mediainfo_of(out, kind, "Format") == mediainfo_of(src, kind, "Format"), name, kind, "format",
              mediainfo_of(out, kind, "Format"))
        d_in, d_out = mediainfo_of(src, kind, "Duration"), mediainfo_of(out, kind, "Duration")
        frame_ms = 1000 * (audio_frame if kind == "Audio" else 1 / 25)
        check(d_in == d_out or abs(float(d_in) - float(d_out)) <= frame_ms + 0.5, name, kind, "duration", d_out,
              "for", d_in)
    return out


def refused_as_wav(example, tmp, src):
    dst = os.path.join(tmp, "refused.wav")
    res = run_tool(example, src, dst)
    check(res.returncode == 1 and "WAV can hold only one audio stream" in res.stderr, "WAV refusal", res.stderr)
    check("Operation not permitted" not in res.stderr, res.stderr)
    check(not os.path.exists(dst), "the refused WAV output was left behind")


def damaged(example, probe, tmp):
    src = os.path.join(tmp, "gsm.wav")
    avi = os.path.join(tmp, "gsm-copy.avi")
    good = Probe(probe, avi)
    data = open(avi, "rb").read()
    idx1 = data.rindex(b"idx1")

    # 2 GiB of zeros after the movie list, the index after them; sparse.
    zeros = os.path.join(tmp, "zeros.avi")
    with open(zeros, "wb") as f:
        f.write(data[:idx1])
        f.seek(idx1 + (2 << 30))
        f.write(data[idx1:])
    start = time.monotonic()
    res = run_tool(probe, zeros, timeout=30)
    check(time.monotonic() - start < 20, "the scan through the zeros is slow")
    check(res.returncode == 0 and "no chunk found in the" in res.stderr, res.stderr[-500:])
    check(res.stdout.count("\npacket ") == good.count[0], "zeros: packets", res.stdout.count("\npacket "))
    out = os.path.join(tmp, "zeros.wav")
    remux(example, zeros, out)
    check(raw_samples(out) == raw_samples(src), "zeros: the copy lost samples")

    # An idx1 that claims almost 4 GiB.
    bad = bytearray(data)
    struct.pack_into("<I", bad, idx1 + 4, 0xFFFFFFF0)
    path = os.path.join(tmp, "idx1.avi")
    open(path, "wb").write(bad)
    p = Probe(probe, path)
    check(p.count == good.count and p.last == good.last, "idx1: packets", p.count, good.count)

    # Impossible wave format headers, in WAV and in AVI, and an empty AVI.
    wav = open(os.path.join(tmp, "ima-copy.wav"), "rb").read()
    cases = []
    for name, blob, tag in (("wav", wav, b"fmt "), ("avi", data, b"strf")):
        at = blob.index(tag) + 8
        for what, off, fmt, value, msg in [
                ("channels", 2, "<H", 65535, "invalid channel count 65535"),
                ("rate", 4, "<I", 0xFFFFFFFF, "invalid sample rate 4294967295"),
                ("extensible", 0, "<H", 0xFFFE, "WAVE_FORMAT_EXTENSIBLE header without its extension")]:
            b = bytearray(blob)
            struct.pack_into(fmt, b, at + off, value)
            cases.append((f"{what}.{name}", bytes(b), msg))
    cases.append(("empty.avi", b"RIFF\x04\x00\x00\x00AVI ", "the AVI header ends before its movie list"))
    for name, blob, msg in cases:
        path = os.path.join(tmp, "bad-" + name)
        open(path, "wb").write(blob)
        dst = os.path.join(tmp, "bad-out.wav")
        res = run_tool(example, path, dst)
        check(res.returncode == 1 and msg in res.stderr and "remux: cannot open input" in res.stderr, name,
              res.stderr)
        check(not os.path.exists(dst), name, "left an output")


def main():
    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        sys.exit("missing tools (run scripts/install-deps.sh): " + " ".join(missing))
    example, probe = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        sox_audio(example, probe, tmp)
        gst_avi(example, probe, tmp)
        damaged(example, probe, tmp)

        src = os.path.join(tmp, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "22050", "-c", "2", "-b", "16", src, "synth", "1.3", "sine", "440",
                        "sine", "660"], check=True)
        want = raw_samples(src)

        wav = os.path.join(tmp, "copy.wav")
        res = run(example, src, wav)
        assert res.returncode == 0, res.stderr
        assert "Input #0, wav, from '" in res.stderr and "Output #0, wav, to '" in res.stderr, res.stderr
        assert soxi(wav, "-r") == "22050" and soxi(wav, "-c") == "2", soxi(wav, "-r")
        assert raw_samples(wav) == want, "the WAV copy changed the samples"

        avi = os.path.join(tmp, "copy.avi")
        res = run(example, src, avi)
        assert res.returncode == 0, res.stderr
        assert mediainfo(avi, "Format") == "PCM", mediainfo(avi, "Format")
        assert mediainfo(avi, "Channel(s)") == "2" and mediainfo(avi, "SamplingRate") == "22050"
        # And back again: the AVI's audio is still the same samples.
        back = os.path.join(tmp, "back.wav")
        res = run(example, avi, back)
        assert res.returncode == 0, res.stderr
        assert raw_samples(back) == want, "the AVI round trip changed the samples"

        # A 20-second WAV written by sox into a pipe (no length in its header):
        # the analysis stops at its duration bound and nothing it read ahead
        # is lost from the copy.
        synth = ["-D", "-n", "-r", "22050", "-c", "2", "-b", "16"]
        piped = os.path.join(tmp, "piped.wav")
        sox = subprocess.Popen(["sox", *synth, "-t", "wav", "-", "synth", "20", "sine", "440"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        res = subprocess.run([example, "pipe:0", piped], stdin=sox.stdout, capture_output=True, text=True,
                             timeout=120)
        sox.stdout.close()
        sox.wait()
        assert res.returncode == 0, res.stderr
        assert "max_analyze_duration 5000000 reached at" in res.stderr, res.stderr
        raw = subprocess.run(["sox", *synth, "-t", "raw", "-", "synth", "20", "sine", "440"], capture_output=True,
                             check=True).stdout
        assert raw_samples(piped) == raw, "the piped copy lost or changed samples"

        # The file cut in three, the first cut inside the RIFF header, read as
        # one input through "concat:".
        data = open(src, "rb").read()
        cuts = [0, 20, len(data) // 2, len(data)]
        parts = []
        for i in range(3):
            parts.append(os.path.join(tmp, f"part{i}"))
            with open(parts[-1], "wb") as f:
                f.write(data[cuts[i]:cuts[i + 1]])
        joined = os.path.join(tmp, "joined.wav")
        res = run(example, "concat:" + "|".join(parts), joined)
        assert res.returncode == 0, res.stderr
        assert raw_samples(joined) == want, "the concat copy changed the samples"

        # The file through a pipe, made seekable by "cache:".
        cached = os.path.join(tmp, "cached.wav")
        cat = subprocess.Popen(["cat", src], stdout=subprocess.PIPE)
        res = subprocess.run([example, "cache:pipe:0", cached], stdin=cat.stdout, capture_output=True, text=True,
                             timeout=60)
        cat.stdout.close()
        cat.wait()
        assert res.returncode == 0, res.stderr
        assert raw_samples(cached) == want, "the cached copy changed the samples"

        res = run(example, os.path.join(tmp, "missing.wav"), wav)
        assert res.returncode == 1 and "remux: cannot open input" in res.stderr, res

        res = run(example, src, os.path.join(tmp, "copy.nosuchformat"))
        assert res.returncode == 1, res
        assert "Unable to find a suitable output format for" in res.stderr, res.stderr

        res = run(example, src, os.path.join(tmp, "no", "such", "dir.wav"))
        assert res.returncode == 1 and "remux: cannot create" in res.stderr, res

        res = run(example, src)
        assert res.returncode == 2 and res.stderr.startswith("usage:"), res
    print("ok")


if __name__ == "__main__":
    main()
