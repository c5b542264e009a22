#!/usr/bin/env python3
"""Runs examples/probe_streams on inputs made by sox and id3v2 and checks
what it prints against those tools: the stream description, packets that
follow each other without gaps and add up to sox's sample count, the tag
that id3v2 wrote, and the error for an input that does not exist."""

import os
import re
import subprocess
import sys
import tempfile

PACKET = re.compile(r"packet stream=(\d+) size=(\d+)( key)? pts=(-?\d+) \S+ dts=(-?\d+) \S+ duration=(\d+)$")


def run(example, *args):
    return subprocess.run([example, *args], capture_output=True, text=True, timeout=60)


def check_wav(example, path, samples, expect_title=None):
    res = run(example, path)
    assert res.returncode == 0, res.stderr
    lines = res.stdout.splitlines()
    assert "stream 0: audio pcm_s16le, time base 1/8000, 8000 Hz, 1 channel(s)" in lines, res.stdout
    if expect_title is not None:
        assert f"  metadata title={expect_title}" in lines, res.stdout
    packets = [PACKET.match(line) for line in lines if line.startswith("packet ")]
    assert packets and all(packets), res.stdout
    pts = 0
    for m in packets:
        assert int(m.group(4)) == pts and int(m.group(5)) == pts, m.group(0)
        assert m.group(3), "audio packets are key frames"
        pts += int(m.group(6))
    assert pts == samples, (pts, samples)
    assert lines[-1] == f"{len(packets)} packet(s)", lines[-1]


def main():
    example = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "tone.wav")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", "0.7", "sine", "440"],
                       check=True)
        samples = int(subprocess.run(["soxi", "-s", wav], capture_output=True, text=True, check=True).stdout)
        check_wav(example, wav, samples)

        tagged = os.path.join(tmp, "tagged.wav")
        with open(wav, "rb") as src, open(tagged, "wb") as dst:
            dst.write(src.read())
        subprocess.run(["id3v2", "-2", "-t", "Tone", "-a", "Generator", tagged], check=True,
                       stdout=subprocess.DEVNULL)
        check_wav(example, tagged, samples, expect_title="Tone")

        res = run(example, os.path.join(tmp, "missing.wav"))
        assert res.returncode == 1, res
        assert "cannot open" in res.stderr and "No such file or directory" in res.stderr, res.stderr

        res = run(example)
        assert res.returncode == 2 and res.stderr.startswith("usage:"), res
    print("ok")


if __name__ == "__main__":
    main()
