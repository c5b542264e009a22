#!/usr/bin/env python3
"""Runs examples/remux on WAV inputs made by sox and checks the copies with
tools we did not write: sox reads the samples back (they must be the very
same), mediainfo describes the AVI copy, pieces of a file read through the concat
protocol and a pipe read through the cache protocol give the same samples,
and the errors for an input that does not exist, an output name no muxer takes and a directory that does not
exist end the program with status 1 and a message."""

import os
import subprocess
import sys
import tempfile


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


def main():
    example = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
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
