#!/usr/bin/env python3
"""End-to-end cases of transcoding: decoding, the simple and complex filter
graphs, video frame-rate synchronisation, audio timing, encoding, two-pass
log files and the errors of each.

Inputs are made by sox and by media.write_avi. PCM results are checked with
soxi, against the same conversion through libpxresample alone (the
pxr_reference helper, byte for byte) and against sox's own conversion
within a stated tolerance; raw video with mediainfo and picture by picture.

    transcode_cases.py --list
    transcode_cases.py --korvid PATH --pxr-reference PATH --work DIR --case NAME
"""
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import Context, Failure, expect, shown  # noqa: E402

PXR_REFERENCE = None
PXS_REFERENCE = None
KORVID_TESTCODECS = None


def setup_inputs(ctx):
    w = ctx.work
    media.sox_wav(os.path.join(w, "in.wav"), seconds=0.5, rate=44100, channels=2)
    media.sox_wav(os.path.join(w, "mono8k.wav"), seconds=1.0, rate=8000, channels=1)
    media.write_avi(os.path.join(w, "v.avi"), [media.Video(32, 24, 10), media.Audio(2)])
    media.write_avi(os.path.join(w, "two.avi"), [media.Video(32, 24, 10), media.Video(16, 8, 10), media.Audio(2)])


def path(ctx, name):
    return os.path.join(ctx.work, name)


def ok(ctx, args, **kw):
    r = ctx.run(args, **kw)
    expect(r.status == 0, f"{args}: status {r.status}\n{shown(r.err)}")
    return r


def fails(ctx, args, messages, **kw):
    r = ctx.run(args, **kw)
    expect(r.status == 1, f"{args}: status {r.status}, expected 1\n{shown(r.err)}")
    for m in messages:
        expect(m in r.err, f"{args}: no {m!r} in\n{shown(r.err)}")
    expect(b"AddressSanitizer" not in r.err and b"runtime error" not in r.err, shown(r.err))
    return r


def wav_data(name):
    """The payload of the data chunk of a WAV file."""
    with open(name, "rb") as f:
        blob = f.read()
    pos = 12
    while pos + 8 <= len(blob):
        tag, size = blob[pos:pos + 4], struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        if tag == b"data":
            return blob[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    raise Failure(f"{name}: no data chunk")


def reference(ctx, src, conv, block=1024):
    """The samples of src converted by libpxresample alone; conv is
    (in_layout, in_fmt, in_rate, out_layout, out_fmt, out_rate)."""
    args = [PXR_REFERENCE] + [str(v) for v in conv] + [str(block)]
    return subprocess.run(args, input=wav_data(path(ctx, src)), capture_output=True, check=True, timeout=30).stdout


def mapping(r):
    return re.findall(rb"^  (\S.*(?:->).*)$", r.err, re.M)


# ---- Audio -----------------------------------------------------------------

# Output options, what soxi reports (encoding, bits, rate, channels) and the
# reference conversion of in.wav (44.1 kHz s16 stereo).
PCM_CASES = [
    (["-c:a", "pcm_f32le"], ("Floating Point PCM", "32", "44100", "2"), (3, "s16", 44100, 3, "flt", 44100)),
    (["-c:a", "pcm_f32le", "-ar", "48000"], ("Floating Point PCM", "32", "48000", "2"),
     (3, "s16", 44100, 3, "flt", 48000)),
    (["-sample_fmt", "s32", "-c:a", "pcm_s32le"], ("Signed Integer PCM", "32", "44100", "2"),
     (3, "s16", 44100, 3, "s32", 44100)),
    (["-ac", "1"], ("Signed Integer PCM", "16", "44100", "1"), (3, "s16", 44100, 4, "s16", 44100)),
    (["-ar", "22050", "-ac", "1", "-c:a", "pcm_u8"], ("Unsigned Integer PCM", "8", "22050", "1"),
     (3, "s16", 44100, 4, "u8", 22050)),
    (["-af", "aresample=16000"], ("Signed Integer PCM", "16", "16000", "2"), (3, "s16", 44100, 3, "s16", 16000)),
    (["-af", "aformat=sample_fmts=dbl", "-c:a", "pcm_f64le"], ("Floating Point PCM", "64", "44100", "2"),
     (3, "s16", 44100, 3, "dbl", 44100)),
]


def case_pcm_conversions(ctx):
    for n, (opts, info, conv) in enumerate(PCM_CASES):
        out = f"pcm{n}.wav"
        ok(ctx, ["-i", "in.wav"] + opts + ["-y", out])
        got = tuple(media.soxi(path(ctx, out), flag) for flag in ("-e", "-b", "-r", "-c"))
        expect(got == info, f"{opts}: soxi says {got}, expected {info}")
        want = reference(ctx, "in.wav", conv)
        data = wav_data(path(ctx, out))
        expect(data == want, f"{opts}: {len(data)} bytes differ from libpxresample's {len(want)}")


def case_rate_change_agrees_with_sox(ctx):
    """48 kHz float from 44.1 kHz s16: sox's own rate conversion agrees to
    within 1e-3 RMS (-60 dB) away from the ends, where the filters'
    delays and windows differ."""
    import numpy
    ok(ctx, ["-i", "in.wav", "-c:a", "pcm_f32le", "-ar", "48000", "-y", "k.wav"])
    subprocess.run([media.tool("sox"), "-R", "-D", path(ctx, "in.wav"), "-e", "floating-point", "-b", "32",
                    path(ctx, "s.wav"), "rate", "48000"], check=True, capture_output=True, timeout=30)
    ours = numpy.frombuffer(wav_data(path(ctx, "k.wav")), "<f4")
    theirs = numpy.frombuffer(wav_data(path(ctx, "s.wav")), "<f4")
    expect(abs(len(ours) - len(theirs)) <= 2 * 2, f"{len(ours)} against sox's {len(theirs)} values")
    n = min(len(ours), len(theirs))
    cut = 2 * 2000
    rms = float(numpy.sqrt(numpy.mean((ours[cut:n - cut] - theirs[cut:n - cut]) ** 2)))
    expect(rms < 1e-3, f"RMS difference {rms} from sox")


def case_volume(ctx):
    import numpy
    src = numpy.frombuffer(wav_data(path(ctx, "in.wav")), "<i2").astype(numpy.int64)
    for opts, factor, text in ((["-af", "volume=0.5"], 0.5, None),
                               (["-vol", "512"], 2.0, b"-vol is forwarded to lmxfi similarly to -af volume=2.000000.\n")):
        r = ok(ctx, ["-i", "in.wav"] + opts + ["-y", "vol.wav"])
        if text:
            expect(text in r.err, shown(r.err))
        got = numpy.frombuffer(wav_data(path(ctx, "vol.wav")), "<i2").astype(numpy.int64)
        want = numpy.clip(numpy.round(src * factor), -32768, 32767)
        expect(len(got) == len(src) and int(numpy.max(numpy.abs(got - want))) <= 1, f"{opts}: samples")


def case_async_corrects_drift(ctx):
    """-itsscale 2 spreads the timestamps of 1 s of sound over 2 s: plain
    conversion keeps the 8000 samples, -async 1 fills the gaps."""
    r = ok(ctx, ["-itsscale", "2", "-i", "mono8k.wav", "-y", "plain.wav"])
    expect(media.soxi(path(ctx, "plain.wav"), "-s") == "8000", "without -async")
    r = ok(ctx, ["-itsscale", "2", "-i", "mono8k.wav", "-async", "1", "-y", "async.wav"])
    expect(b"-async is forwarded to lmxfi similarly to -af aresample=min_comp=0.001:min_hard_comp=0.100000.\n"
           in r.err, shown(r.err))
    n = int(media.soxi(path(ctx, "async.wav"), "-s"))
    expect(13000 <= n <= 16500, f"{n} samples with -async 1")
    r = ok(ctx, ["-i", "mono8k.wav", "-async", "2", "-y", "async2.wav"])
    expect(b"aresample=min_comp=0.001:min_hard_comp=0.100000:max_soft_comp=0.000250.\n" in r.err, shown(r.err))
    expect(media.soxi(path(ctx, "async2.wav"), "-s") == "8000", "no drift, nothing changed")


# ---- Video -----------------------------------------------------------------

def pictures(ctx, name, stream=0):
    return [payload for index, payload in media.avi_packets(path(ctx, name)) if index == stream]


def decoded(ctx, name, width, height):
    """The pictures of a bottom-up bgr24 AVI stream as the decoder gives them
    (top line first), which is how korvid writes raw video (negative height)."""
    row = width * 3
    return [b"".join(p[i * row:(i + 1) * row] for i in reversed(range(height))) for p in pictures(ctx, name)]


def case_raw_video(ctx):
    r = ok(ctx, ["-i", "v.avi", "-c:v", "rawvideo", "-c:a", "pcm_s16le", "-y", "raw.avi"])
    expect(mapping(r) == [b"Stream #0:0 -> #0:0 (rawvideo -> rawvideo)", b"Stream #0:1 -> #0:1 (pcm_s16le -> pcm_s16le)"],
           shown(r.err))
    info = media.mediainfo(path(ctx, "raw.avi"), "Video;%Width%x%Height% %FrameCount% %FrameRate%")
    expect(info == "32x24 10 25.000", f"mediainfo: {info}")
    expect(media.mediainfo(path(ctx, "raw.avi"), "Audio;%SamplingRate% %Channel(s)%") == "8000 2", "audio")
    # bgr24 to bgr24 at the same size: the pictures pass unchanged.
    src = decoded(ctx, "v.avi", 32, 24)
    out = pictures(ctx, "raw.avi")
    expect(len(out) == 10 and out == src, f"{len(out)} pictures, equal: {out == src}")
    # -pix_fmt with the same format adds only "format" to the graph.
    ok(ctx, ["-i", "v.avi", "-an", "-c:v", "rawvideo", "-pix_fmt", "bgr24", "-y", "same.avi"])
    expect(pictures(ctx, "same.avi") == src, "-pix_fmt bgr24")


# Output options, the size and format they ask for, and what mediainfo says.
SCALE_CASES = [
    (["-pix_fmt", "yuv420p"], 32, 24, "yuv420p"),
    (["-s", "16x12"], 16, 12, "bgr24"),
    (["-vf", "scale=16:12"], 16, 12, "bgr24"),
    (["-s", "48x36", "-pix_fmt", "yuv420p"], 48, 36, "yuv420p"),
]


def case_scaled_video(ctx):
    """Size and format conversions go through "scale" (given, or inserted
    for a format) with the tool's scaler flags (bicubic, 0x4): the pictures
    equal libpxscale's own result with those flags."""
    with open(path(ctx, "picture.bgr"), "wb") as f:
        f.write(decoded(ctx, "v.avi", 32, 24)[0])
    for n, (opts, w, h, fmt) in enumerate(SCALE_CASES):
        r = ctx.run(["-i", "v.avi", "-an", "-c:v", "rawvideo"] + opts + ["-y", f"s{n}.avi"])
        if b"No such filter: 'scale'" in r.err or b"'scale' filter not present" in r.err:
            # A build without the scale filter says so and stops.
            expect(r.status == 1 and b"Error opening filters!\n" in r.err, shown(r.err))
            continue
        expect(r.status == 0, f"{opts}: {shown(r.err)}")
        info = media.mediainfo(path(ctx, f"s{n}.avi"), "Video;%Width%x%Height% %FrameCount%")
        expect(info == f"{w}x{h} 10", f"{opts}: mediainfo {info}")
        subprocess.run([PXS_REFERENCE, "scale", "bgr24", "32", "24", fmt, str(w), str(h), "4", "0", "1",
                        path(ctx, "picture.bgr"), path(ctx, "want.raw")], check=True, capture_output=True, timeout=30)
        with open(path(ctx, "want.raw"), "rb") as f:
            want = f.read()
        expect(pictures(ctx, f"s{n}.avi")[0] == want, f"{opts}: the first picture differs from pxs_scale's")


# Mode, -r, expected frame count, dup and drop on the final status line.
VSYNC_CASES = [
    ("1", "50", 19, 9, 0),     # every frame after the first once more
    ("1", "10", 7, 0, 3),      # 25 to 10 fps: drops once a frame is more than 1.1 late
    ("2", "50", 10, 0, 0),     # variable rate: never duplicates
    ("0", "50", 10, 0, 0),     # passthrough: every frame once
    ("-1", "50", 19, 9, 0),    # AVI has a constant rate: mode 1
    ("255", "50", 10, 0, 0),   # timestamps dropped: every frame once
]


def case_vsync_modes(ctx):
    for mode, rate, frames, dup, drop in VSYNC_CASES:
        r = ok(ctx, ["-v", "verbose", "-i", "v.avi", "-an", "-c:v", "rawvideo", "-vsync", mode, "-r", rate,
                     "-y", "sync.avi"])
        # AVI keeps its constant rate with empty chunks where a variable
        # rate leaves gaps: pictures are the chunks that carry one.
        got = len([p for p in pictures(ctx, "sync.avi") if p])
        expect(got == frames, f"vsync {mode} -r {rate}: {got} pictures, expected {frames}")
        if mode in ("1", "-1"):
            info = media.mediainfo(path(ctx, "sync.avi"), "Video;%FrameCount%")
            expect(info == str(frames), f"vsync {mode} -r {rate}: mediainfo counts {info} frames")
        status = r.err.rsplit(b"\r", 2)[-2] if b"\r" in r.err else r.err
        if dup or drop:
            expect(f"dup={dup} drop={drop}".encode() in status, f"vsync {mode} -r {rate}: {shown(status)}")
            expect((b"*** drop!\n" in r.err) == bool(drop) and (b"*** 1 dup!\n" in r.err) == bool(dup), shown(r.err))
        else:
            expect(b"dup=" not in status, f"vsync {mode} -r {rate}: {shown(status)}")
    for value in ("7", "3", "-2"):
        fails(ctx, ["-vsync", value, "-i", "v.avi", "-an", "-c:v", "rawvideo", "-y", "bad.avi"],
              [f"Invalid video sync method {value}: use -1 (auto), 0 (passthrough), 1 (cfr), 2 (vfr) or "
               f"255 (drop).\n".encode()])
        expect(not os.path.exists(path(ctx, "bad.avi")), "no output for a bad -vsync")


def case_frames_and_duration_limits(ctx):
    ok(ctx, ["-i", "v.avi", "-an", "-c:v", "rawvideo", "-frames:v", "3", "-y", "three.avi"])
    expect(media.mediainfo(path(ctx, "three.avi"), "Video;%FrameCount%") == "3", "-frames:v 3")
    # -t on encoded streams: whole pictures, and samples to the sample.
    ok(ctx, ["-i", "v.avi", "-an", "-c:v", "rawvideo", "-t", "0.2", "-y", "short.avi"])
    expect(media.mediainfo(path(ctx, "short.avi"), "Video;%FrameCount%") == "5", "-t 0.2 at 25 fps")
    ok(ctx, ["-i", "in.wav", "-t", "0.2", "-y", "short.wav"])
    expect(media.soxi(path(ctx, "short.wav"), "-s") == "8820", "-t 0.2 at 44.1 kHz")
    expect(wav_data(path(ctx, "short.wav")) == wav_data(path(ctx, "in.wav"))[:8820 * 4], "the first 0.2 s")
    ok(ctx, ["-i", "in.wav", "-t", "0.2", "-ar", "8000", "-y", "short8k.wav"])
    expect(media.soxi(path(ctx, "short8k.wav"), "-s") == "1600", "-t 0.2 after resampling")


def case_two_pass_logs(ctx):
    prefix = path(ctx, "stats")
    args = ["-i", "v.avi", "-an", "-c:v", "rawvideo", "-passlogfile", prefix]
    fails(ctx, args + ["-pass", "2", "-y", "p2.avi"],
          [f"Error reading log file '{prefix}-0.log' for pass-2 encoding\n".encode()])
    ok(ctx, args + ["-pass", "1", "-y", "p1.avi"])
    expect(os.path.exists(prefix + "-0.log"), "pass 1 writes %s-%d.log")
    ok(ctx, args + ["-pass", "2", "-y", "p2.avi"])
    expect(media.mediainfo(path(ctx, "p2.avi"), "Video;%FrameCount%") == "10", "pass 2 output")
    # The default prefix, and the index in the list of all output streams.
    ok(ctx, ["-i", "v.avi", "-c:a", "pcm_s16le", "-c:v", "rawvideo", "-map", "0:1", "-map", "0:0", "-pass", "1",
             "-y", "p3.avi"])
    expect(os.path.exists(path(ctx, "korvid2pass-1.log")), os.listdir(ctx.work))
    fails(ctx, args[:-1] + ["/nonexistent/dir/stats", "-pass", "1", "-y", "p4.avi"],
          [b"Cannot write log file '/nonexistent/dir/stats-0.log' for pass-1 encoding: No such file or directory\n"])


def case_vstats(ctx):
    ok(ctx, ["-i", "v.avi", "-an", "-c:v", "rawvideo", "-vstats_file", "vs.log", "-y", "vs.avi"])
    with open(path(ctx, "vs.log")) as f:
        lines = f.read().splitlines()
    expect(len(lines) == 10 and all(re.match(r"frame= +\d+ q= [-\d.]+ f_size= +2304 s_size= .* type= .$", ln)
                                    for ln in lines), "\n".join(lines))


def case_frames_change_mid_stream(ctx):
    """Decoded frames that change format or size rebuild the graphs; the
    encoder keeps what it was opened with."""
    test = Context(KORVID_TESTCODECS, ctx.work, None)
    r = test.run(["-c:a", "kvtest_fmt_switch", "-i", "in.wav", "-y", "switch.wav"])
    expect(r.status == 0, shown(r.err))
    expect(b"Input stream #0:0 frame changed from rate:44100 fmt:s16 ch:2 chl:stereo to rate:44100 fmt:flt ch:2 "
           b"chl:stereo\n" in r.err, shown(r.err))
    expect(media.soxi(path(ctx, "switch.wav"), "-e") == "Signed Integer PCM", "still s16")
    expect(wav_data(path(ctx, "switch.wav")) == wav_data(path(ctx, "in.wav")), "s16 -> float -> s16 is exact")
    # The size decoder renders into the tool's picture pool, whose pictures
    # enter the graph without a copy: before its switch they arrive whole.
    r = test.run(["-c:v", "kvtest_size_switch", "-i", "v.avi", "-an", "-c:v", "rawvideo", "-frames:v", "4",
                  "-y", "pool.avi"])
    expect(r.status == 0, shown(r.err))
    expect(pictures(ctx, "pool.avi") == pictures(ctx, "v.avi")[:4], "pictures through the pool")
    # A picture size change inserts "scale" to the encoder's size.
    r = test.run(["-c:v", "kvtest_size_switch", "-i", "v.avi", "-an", "-c:v", "rawvideo", "-y", "shrink.avi"])
    expect(b"Input stream #0:0 frame changed from size:32x24 fmt:bgr24 to size:16x12 fmt:bgr24\n" in r.err,
           shown(r.err))
    if b"No such filter: 'scale'" in r.err:
        expect(r.status == 1 and b"Error reinitializing filters!\n" in r.err, shown(r.err))
    else:
        expect(r.status == 0, shown(r.err))
        info = media.mediainfo(path(ctx, "shrink.avi"), "Video;%Width%x%Height% %FrameCount%")
        expect(info == "32x24 10", f"mediainfo: {info}")


# ---- Complex graphs --------------------------------------------------------

def case_complex_split_to_two_outputs(ctx):
    r = ok(ctx, ["-i", "v.avi", "-filter_complex", "[0:v]split[a][b]", "-map", "[a]", "-c:v", "rawvideo",
                 "-y", "a.avi", "-map", "[b]", "-c:v", "rawvideo", "-y", "b.avi"])
    expect(mapping(r) == [b"Stream #0:0 (rawvideo) -> Parsed_split_0",
                          b"Parsed_split_0:output0 -> Stream #0:0 (rawvideo)",
                          b"Parsed_split_0:output1 -> Stream #1:0 (rawvideo)"], shown(r.err))
    src = decoded(ctx, "v.avi", 32, 24)
    for name in ("a.avi", "b.avi"):
        expect(pictures(ctx, name) == src, f"{name}: pictures")
    # Sound split to two files, each with its own conversion after the graph.
    ok(ctx, ["-i", "in.wav", "-filter_complex", "[0:a]asplit[x][y]", "-map", "[x]", "-y", "x.wav",
             "-map", "[y]", "-ar", "8000", "-c:a", "pcm_f32le", "-y", "y.wav"])
    expect(wav_data(path(ctx, "x.wav")) == wav_data(path(ctx, "in.wav")), "x.wav: the samples as they were")
    expect(wav_data(path(ctx, "y.wav")) == reference(ctx, "in.wav", (3, "s16", 44100, 3, "flt", 8000)),
           "y.wav: the reference conversion")


def case_pictures_shared_with_the_graphs(ctx):
    """Raw pictures go into the graphs by reference to their packet: one
    packet feeds two graphs, and an output that is finished early leaves its
    pictures queued in its sink until the end. Each file still gets its own
    pictures, and nothing is freed twice or kept (sanitizers)."""
    src = decoded(ctx, "v.avi", 32, 24)
    ok(ctx, ["-i", "v.avi", "-filter_complex", "[0:v]split[a][b]", "-map", "[a]", "-c:v", "rawvideo",
             "-y", "all.avi", "-map", "[b]", "-c:v", "rawvideo", "-frames:v", "2", "-y", "two.avi"])
    expect(pictures(ctx, "all.avi") == src, "all.avi: every picture")
    expect(pictures(ctx, "two.avi") == src[:2], "two.avi: the first two pictures")
    ok(ctx, ["-i", "v.avi", "-map", "0:v", "-c:v", "rawvideo", "-y", "same.avi",
             "-map", "0:v", "-c:v", "rawvideo", "-pix_fmt", "rgb24", "-frames:v", "3", "-y", "rgb.avi"])
    expect(pictures(ctx, "same.avi") == src, "same.avi: every picture")
    rgb = [bytes(b for i in range(0, len(p), 3) for b in (p[i + 2], p[i + 1], p[i])) for p in src[:3]]
    expect(pictures(ctx, "rgb.avi") == rgb, "rgb.avi: the first three pictures as rgb24")


def case_complex_unlabelled(ctx):
    # Unlabelled ends: the first unused audio stream, and a stream of the
    # next output file, which then chooses no audio of its own.
    r = ok(ctx, ["-i", "v.avi", "-filter_complex", "volume=0.5", "-c:v", "rawvideo", "-c:a", "pcm_s16le",
                 "-y", "u.avi"])
    # The video stream's simple graph is the second graph.
    expect(mapping(r) == [b"Stream #0:1 (pcm_s16le) -> Parsed_volume_0 (graph 0)",
                          b"Parsed_volume_0 (graph 0) -> Stream #0:0 (pcm_s16le)",
                          b"Stream #0:0 -> #0:1 (rawvideo -> rawvideo)"], shown(r.err))
    expect(media.mediainfo(path(ctx, "u.avi"), "General;%AudioCount% %VideoCount%") == "1 1", "one of each")
    # Labels: 0:v:1 is the second video stream, "0" the first of the pad's type.
    r = ok(ctx, ["-i", "two.avi", "-filter_complex", "[0:v:1]null[x];[0]anull[y]", "-map", "[x]", "-map", "[y]",
                 "-c:v", "rawvideo", "-c:a", "pcm_s16le", "-y", "l.avi"])
    expect(b"  Stream #0:1 (rawvideo) -> x\n" in r.err or b"  Stream #0:1 (rawvideo) -> Parsed_null_0\n" in r.err,
           shown(r.err))
    expect(media.mediainfo(path(ctx, "l.avi"), "Video;%Width%x%Height%") == "16x8", "the second video stream")
    # Two unlabelled audio inputs with one audio stream.
    fails(ctx, ["-i", "v.avi", "-filter_complex", "anull;anull", "-y", "n.avi"],
          [b"Cannot find a matching stream for unlabeled input pad 0 on filter Parsed_anull_1\n"])


def case_complex_errors(ctx):
    base = ["-i", "v.avi"]
    for graph, extra, messages in (
            ("[3:v]null", [], [b"Invalid file index 3 in filtergraph description [3:v]null.\n"]),
            ("[0:s]null", [], [b"Stream specifier 's' in filtergraph description [0:s]null matches no streams.\n"]),
            ("[0:v]nosuch", [], [b"No such filter: 'nosuch'", b"Error configuring filters.\n"]),
            ("[0:a]anull[x]", ["-map", "[nolabel]"],
             [b"Output with label 'nolabel' does not exist in any defined filter graph.\n"]),
            ("[0:a]anull[x]", ["-map", "[x]", "-c:a", "copy"],
             [b"Streamcopy requested for output stream 0:0, which is fed from a complex filtergraph. Filtering and "
              b"streamcopy cannot be used together.\n"]),
            ("[0:a]anull[x]", ["-map", "[x]", "-async", "1"],
             [b"-async has been deprecated. Used the asyncts audio filter instead.\n", b"Error configuring filter.\n"]),
            ("[0:a]volume=abc[x]", ["-map", "[x]"], [b"Invalid volume argument 'abc'", b"Error configuring filters.\n"]),
            ("[0:v]format=uyyvyy411[x]", ["-map", "[x]"],
             [b"Impossible to convert between the formats supported by the filter '0:v' and the filter "
              b"'Parsed_format_0'"]),
            ("[0:a]asplit[x][y]", ["-map", "[x]"],
             [b'Output pad "output1" for the filter "Parsed_asplit_0" of type "asplit" not connected to any '
              b'destination'])):
        fails(ctx, base + ["-filter_complex", graph] + extra + ["-c:v", "rawvideo", "-y", "e.avi"], messages)


# ---- Errors of simple graphs and commands ----------------------------------

def case_simple_graph_errors(ctx):
    for opts, messages in (
            (["-af", "nosuch"], [b"No such filter: 'nosuch'\n"]),
            (["-af", "volume=abc"], [b"Invalid volume argument 'abc'"]),
            (["-af", "aformat=sample_fmts=nosuch"], [b"nosuch"]),
            (["-af", "anull[x]"], [])):
        r = fails(ctx, ["-i", "in.wav"] + opts + ["-y", "e.wav"], messages + [b"Error opening filters!\n"])
        expect(b"Press [q]" not in r.err, "no transcoding after a failed graph")
    # A picture format that nothing can convert to.
    fails(ctx, ["-i", "v.avi", "-an", "-c:v", "rawvideo", "-vf", "format=uyyvyy411", "-y", "e.avi"],
          [b"Impossible to convert between the formats supported by the filter 'src' and the filter "
           b"'Parsed_format_0'\n", b"Error opening filters!\n"])


def case_ping_command(ctx):
    """The c key sends a command now (time -1) and prints each reply."""
    media.sox_wav(path(ctx, "long.wav"), seconds=3, rate=8000, channels=1)
    r = ok(ctx, ["-re", "-i", "long.wav", "-y", "ping.wav"], stdin=b"call -1 ping\nq")
    expect(b"Enter command: <target> <time> <command>[ <argument>]\n" in r.err, shown(r.err))
    expect(re.search(rb"Command reply for stream 0: ret:0 res:pong from:\w+ \w+\n", r.err), shown(r.err))
    r = ok(ctx, ["-re", "-i", "long.wav", "-y", "ping.wav"], stdin=b"cbad\nq")
    expect(b"Parse error, at least 3 arguments were expected, only 1 given in string 'bad'\n" in r.err, shown(r.err))


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    global PXR_REFERENCE, PXS_REFERENCE, KORVID_TESTCODECS
    a = media.case_args(CASES, "--pxr-reference", "--korvid-testcodecs", "--pxs-reference")
    PXR_REFERENCE = os.path.abspath(a.pxr_reference)
    KORVID_TESTCODECS = os.path.abspath(a.korvid_testcodecs)
    PXS_REFERENCE = os.path.abspath(a.pxs_reference)
    work = media.case_work(a)
    ctx = Context(os.path.abspath(a.korvid), work, None)

    def body():
        setup_inputs(ctx)
        CASES[a.case](ctx)
    return media.run_case(a.case, body, (Failure, media.ToolMissing, ImportError))


if __name__ == "__main__":
    sys.exit(main())
