#!/usr/bin/env python3
"""End-to-end cases of one input stream feeding a copied and an encoded
output stream in the same run, in one file or in two: each output must hold
exactly what a run with that output alone writes. Audio is checked through
sox and mkvextract, video through the AVI chunk reader and mediainfo. Also
the exit path of an encoder that cannot be had: status 1, the message, and
nothing from the sanitizers (the test build leak-checks every run).

    fanout_cases.py --list
    fanout_cases.py --korvid PATH --work DIR --case NAME
"""
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import SANITIZER_MARKS, Context, Failure, expect  # noqa: E402

TOOLS = ["sox", "soxi", "mediainfo", "mkvextract"]
CASES = {}


def path(ctx, name):
    return os.path.join(ctx.work, name)


def run(ctx, *args, env=None):
    r = subprocess.run([ctx.korvid, "-y", *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=100,
                       cwd=ctx.work, env=env)
    for mark in SANITIZER_MARKS:
        expect(mark not in r.stderr, f"korvid {' '.join(args)}: sanitizer report:\n"
               + r.stderr.decode(errors="replace")[-3000:])
    err = r.stderr.decode(errors="replace")
    return r.returncode, err


def ok(ctx, *args):
    rc, err = run(ctx, *args)
    expect(rc == 0, f"korvid {' '.join(args)}: status {rc}: {err[-2000:]}")
    return err


def mkv_track(ctx, mkv, track):
    out = path(ctx, f"{os.path.basename(mkv)}.{track}.wav")
    subprocess.run([media.tool("mkvextract"), mkv, "tracks", f"{track}:{out}"], check=True, capture_output=True,
                   timeout=60)
    with open(out, "rb") as f:
        return f.read(), out


# Where the cut lies: none, a start, a length, both (output options). The
# starts lie on boundaries of the 25 fps frames.
CUTS = {
    "whole": [],
    "ss": ["-ss", "0.28"],
    "t": ["-t", "0.5"],
    "ss_t": ["-ss", "0.2", "-t", "0.4"],
}


def case(fn):
    for cut in CUTS:
        CASES[f"{fn.__name__}_{cut}"] = (lambda c, cut=cut: fn(c, CUTS[cut]))
    return fn


def audio_input(ctx):
    wav = path(ctx, "in.wav")
    media.sox_wav(wav, seconds=1.0, rate=8000, channels=2)
    return wav


@case
def audio_two_files(ctx, cut):
    wav = audio_input(ctx)
    ok(ctx, "-i", wav, *cut, "-c", "copy", "plain_copy.wav")
    ok(ctx, "-i", wav, *cut, "-c:a", "pcm_s24le", "plain_enc.wav")
    ok(ctx, "-i", wav, *cut, "-c", "copy", "copy.wav", *cut, "-c:a", "pcm_s24le", "enc.wav")
    # The other order of the outputs: the encode first, then the copy.
    ok(ctx, "-i", wav, *cut, "-c:a", "pcm_s24le", "enc2.wav", *cut, "-c", "copy", "copy2.wav")
    for got, want in (("copy.wav", "plain_copy.wav"), ("enc.wav", "plain_enc.wav"),
                      ("copy2.wav", "plain_copy.wav"), ("enc2.wav", "plain_enc.wav")):
        g, w = media.wav_data(path(ctx, got)), media.wav_data(path(ctx, want))
        expect(len(w) > 0, f"{want}: no samples")
        expect(g == w, f"{got}: {len(g)} bytes of samples, {want} has {len(w)} (or they differ)")
        expect(media.sox_raw(path(ctx, got)) == media.sox_raw(path(ctx, want)), f"{got}: sox reads other samples")
        expect(media.soxi(path(ctx, got), "-s") == media.soxi(path(ctx, want), "-s"), f"{got}: sample count")
    expect(media.soxi(path(ctx, "enc.wav"), "-b") == "24", "enc.wav is not 24-bit")


@case
def audio_one_file(ctx, cut):
    wav = audio_input(ctx)
    ok(ctx, "-i", wav, *cut, "-c:a", "copy", "plain_copy.mkv")
    ok(ctx, "-i", wav, *cut, "-c:a", "pcm_s24le", "plain_enc.mkv")
    ok(ctx, "-i", wav, *cut, "-map", "0:a", "-map", "0:a", "-c:a:0", "copy", "-c:a:1", "pcm_s24le", "both.mkv")
    depths = media.mediainfo(path(ctx, "both.mkv"), "Audio;%BitDepth%|")
    expect(depths == "16|24|", f"both.mkv: bit depths {depths}")
    for track, want in ((0, "plain_copy.mkv"), (1, "plain_enc.mkv")):
        g, gpath = mkv_track(ctx, path(ctx, "both.mkv"), track)
        w, wpath = mkv_track(ctx, path(ctx, want), 0)
        expect(len(w) > 100, f"{want}: nothing extracted")
        expect(g == w, f"both.mkv track {track}: {len(g)} bytes, {want} gives {len(w)} (or they differ)")
        expect(media.sox_raw(gpath) == media.sox_raw(wpath), f"both.mkv track {track}: sox reads other samples")


FRAMES = 25


def video_input(ctx):
    avi = path(ctx, "in.avi")
    media.write_avi(avi, [media.Video(32, 16, FRAMES)])
    return avi


def packets_of(ctx, name, stream=0):
    return [p for s, p in media.avi_packets(path(ctx, name)) if s == stream]


def pictures_of(ctx, name, stream=0):
    # Without the empty chunks that keep the time of a late first frame.
    return [p for p in packets_of(ctx, name, stream) if p]


def expected_frames(cut):
    """First frame and frame count of the cut at 25 frames a second."""
    # Starts lie on frame boundaries.
    start = round(float(cut[cut.index("-ss") + 1]) * 25) if "-ss" in cut else 0
    # Every frame that starts before the end of the cut.
    length = math.ceil(float(cut[cut.index("-t") + 1]) * 25) if "-t" in cut else FRAMES - start
    return start, length


VIDEO_ENC = ["-c:v", "rawvideo", "-pix_fmt", "yuv444p"]


@case
def video_two_files(ctx, cut):
    avi = video_input(ctx)
    ok(ctx, "-i", avi, *cut, "-c:v", "copy", "plain_copy.avi")
    ok(ctx, "-i", avi, *cut, *VIDEO_ENC, "plain_enc.avi")
    ok(ctx, "-i", avi, *cut, "-c:v", "copy", "copy.avi", *cut, *VIDEO_ENC, "enc.avi")
    ok(ctx, "-i", avi, *cut, *VIDEO_ENC, "enc2.avi", *cut, "-c:v", "copy", "copy2.avi")
    start, n = expected_frames(cut)
    for got, want in (("copy.avi", "plain_copy.avi"), ("enc.avi", "plain_enc.avi"),
                      ("copy2.avi", "plain_copy.avi"), ("enc2.avi", "plain_enc.avi")):
        g, w = packets_of(ctx, got), packets_of(ctx, want)
        expect(len(pictures_of(ctx, want)) == n, f"{want}: {len(pictures_of(ctx, want))} frames, {n} expected")
        expect(g == w, f"{got}: {len(g)} chunks, {want} has {len(w)} (or they differ)")
        frames = media.mediainfo(path(ctx, got), "Video;%FrameCount%")
        want_frames = media.mediainfo(path(ctx, want), "Video;%FrameCount%")
        expect(frames == want_frames, f"{got}: mediainfo counts {frames} frames, {want_frames} in {want}")
    expect(packets_of(ctx, "enc.avi")[0] != packets_of(ctx, "copy.avi")[0], "enc.avi holds the input's pictures")
    # The copy holds the input's own pictures of the cut, in order.
    expect(pictures_of(ctx, "copy.avi") == packets_of(ctx, "in.avi")[start:start + n],
           f"copy.avi: not the input's frames {start} to {start + n - 1}")


@case
def video_one_file(ctx, cut):
    avi = video_input(ctx)
    ok(ctx, "-i", avi, *cut, "-c:v", "copy", "plain_copy.avi")
    ok(ctx, "-i", avi, *cut, *VIDEO_ENC, "plain_enc.avi")
    ok(ctx, "-i", avi, *cut, "-map", "0:v", "-map", "0:v", "-c:v:0", "copy", "-c:v:1", "rawvideo",
       "-pix_fmt:v:1", "yuv444p", "both.avi")
    _, n = expected_frames(cut)
    for stream, want in ((0, "plain_copy.avi"), (1, "plain_enc.avi")):
        g, w = packets_of(ctx, "both.avi", stream), packets_of(ctx, want)
        expect(len(pictures_of(ctx, want)) == n, f"{want}: {len(pictures_of(ctx, want))} frames, {n} expected")
        expect(g == w, f"both.avi stream {stream}: {len(g)} chunks, {want} has {len(w)} (or they differ)")
    counts = media.mediainfo(path(ctx, "both.avi"), "Video;%FrameCount%|")
    want_counts = "".join(media.mediainfo(path(ctx, f), "Video;%FrameCount%|") for f in ("plain_copy.avi", "plain_enc.avi"))
    expect(counts == want_counts, f"both.avi: mediainfo counts {counts}, the plain runs {want_counts}")


class ShortFrame(media.Video):
    """Raw video whose sixth picture is cut to 100 bytes."""

    def packets(self, index):
        out = super().packets(index)
        out[5] = (out[5][0], out[5][1][:100])
        return out


def rejected_packet(ctx):
    # The decoder rejects the short picture; the copy still carries it, the
    # encode goes on as it does alone.
    avi = path(ctx, "in.avi")
    media.write_avi(avi, [ShortFrame(32, 16, FRAMES)])
    ok(ctx, "-i", avi, *VIDEO_ENC, "plain_enc.avi")
    err = ok(ctx, "-i", avi, "-c:v", "copy", "copy.avi", *VIDEO_ENC, "enc.avi")
    expect("Error while decoding stream #0:0" in err, f"the short picture decoded:\n{err[-2000:]}")
    expect(packets_of(ctx, "copy.avi") == packets_of(ctx, "in.avi"), "copy.avi: not the input's chunks")
    expect(packets_of(ctx, "enc.avi") == packets_of(ctx, "plain_enc.avi"), "enc.avi differs from plain_enc.avi")


CASES["video_rejected_packet"] = rejected_packet


# A codec that cannot be had, and what the tool says about it. The program
# ends while the context being set up is still on the stack: the leak check
# runs without looking at stacks, or that context would count as reachable.
NO_CODEC = {
    "unknown_video": (["-f", "graph", "-i", "testsrc", "-c:v", "nosuchcodec", "out.mkv"],
                      "Unknown encoder 'nosuchcodec'"),
    "unknown_audio": (["-i", "{wav}", "-c:a", "nosuch", "out.mkv"], "Unknown encoder 'nosuch'"),
    "unknown_after_copy": (["-i", "{wav}", "-map", "0:a", "-map", "0:a", "-c:a:0", "copy", "-c:a:1", "nosuch",
                            "out.mkv"], "Unknown encoder 'nosuch'"),
    "unknown_second_file": (["-i", "{wav}", "-c", "copy", "a.wav", "-c:a", "nosuch", "b.wav"],
                            "Unknown encoder 'nosuch'"),
    "unknown_complex": (["-f", "graph", "-i", "testsrc", "-filter_complex", "[0:v]split[o][p]", "-map", "[o]",
                         "-c:v", "rawvideo", "y.mkv", "-map", "[p]", "-c:v", "nosuch", "x.mkv"],
                        "Unknown encoder 'nosuch'"),
    "wrong_type": (["-i", "{wav}", "-c:a", "rawvideo", "out.mkv"], "Invalid encoder type 'rawvideo'"),
    # A codec the build decodes but cannot encode, chosen by the format.
    "decoder_only": (["-i", "{wav}", "-c", "copy", "a.wav", "-af", "volume=2", "out.mp3"],
                     "Encoder (codec mp3) not found for output stream #1:0"),
    # The same for the decoders an input forces, once it is open and before.
    "unknown_decoder": (["-c:a", "nosuch", "-i", "{wav}", "out.wav"], "Unknown decoder 'nosuch'"),
    "wrong_type_decoder": (["-c:a", "rawvideo", "-i", "{wav}", "out.wav"], "Invalid decoder type 'rawvideo'"),
    "unknown_acodec": (["-acodec", "nosuch", "-i", "{wav}", "out.wav"], "Unknown decoder 'nosuch'"),
    "unknown_scodec": (["-scodec", "nosuch", "-i", "{wav}", "out.wav"], "Unknown decoder 'nosuch'"),
}


def no_codec(name):
    def body(ctx):
        wav = audio_input(ctx)
        args, message = NO_CODEC[name]
        env = dict(os.environ, LSAN_OPTIONS="use_stacks=0:use_registers=0")
        rc, err = run(ctx, *[a.replace("{wav}", wav) for a in args], env=env)
        expect(rc == 1, f"{name}: status {rc}: {err[-2000:]}")
        expect(message in err, f"{name}: no '{message}' in:\n{err[-2000:]}")
    return body


for _name in NO_CODEC:
    CASES[f"no_codec_{_name}"] = no_codec(_name)


def main():
    return media.case_main(CASES, TOOLS, lambda korvid, work: Context(korvid, work, None), Failure)


if __name__ == "__main__":
    sys.exit(main())
