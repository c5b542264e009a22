#!/usr/bin/env python3
"""End-to-end cases of opening inputs, creating outputs and remuxing with
stream copy: stream selection and maps, metadata, the overwrite rules, the
cuts (-t, -ss, -fs, -frames, -shortest), signals and the keyboard.

Inputs are made by sox and by media.write_avi; outputs are checked with sox,
soxi and mediainfo and, for AVI, packet by packet.

    remux_cases.py --list
    remux_cases.py --korvid PATH --work DIR --case NAME
"""
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import Blocked, Context, Failure, expect, shown  # noqa: E402


def setup_inputs(ctx):
    w = ctx.work
    media.sox_wav(os.path.join(w, "in.wav"), seconds=1.0, rate=8000, channels=2)
    media.write_avi(os.path.join(w, "multi.avi"),
                    [media.Video(32, 24, 10), media.Video(64, 48, 10), media.Audio(2), media.Audio(6)])


def path(ctx, name):
    return os.path.join(ctx.work, name)


def ok(ctx, args, **kw):
    r = ctx.run(args, **kw)
    expect(r.status == 0, f"{args}: status {r.status}\n{shown(r.err)}")
    return r


def fails(ctx, args, message, created=(), stdin=b"", env=None):
    """Status 1 with the message, and none of the named files created."""
    r = ctx.run(args, stdin=stdin, env=env)
    expect(r.status == 1, f"{args}: status {r.status}, expected 1\n{shown(r.err)}")
    expect(message in r.err, f"{args}: no {message!r} in\n{shown(r.err)}")
    for name in created:
        expect(not os.path.exists(path(ctx, name)), f"{args}: {name} was created")
    return r


def mapping(r):
    return re.findall(rb"^  (Stream #\d+:\d+ -> #\d+:\d+.*)$", r.err, re.M)


# ---- Stream choice ---------------------------------------------------------

def case_automatic_selection(ctx):
    """The largest picture and the most channels; ties go to the earlier stream."""
    r = ok(ctx, ["-i", "multi.avi", "-c", "copy", "out.avi"])
    expect(mapping(r) == [b"Stream #0:1 -> #0:0 (copy)", b"Stream #0:3 -> #0:1 (copy)"], shown(r.err))
    expect(media.mediainfo(path(ctx, "out.avi"), "Video;%Width%x%Height%") == "64x48", "picture size")
    expect(media.mediainfo(path(ctx, "out.avi"), "Audio;%Channels%") == "6", "channels")

    media.write_avi(path(ctx, "ties.avi"), [media.Video(32, 24, 4), media.Video(24, 32, 4), media.Audio(2),
                                            media.Audio(2)])
    r = ok(ctx, ["-i", "ties.avi", "-c", "copy", "ties_out.avi"])
    expect(mapping(r) == [b"Stream #0:0 -> #0:0 (copy)", b"Stream #0:2 -> #0:1 (copy)"], shown(r.err))

    # Across inputs: the second file's larger picture wins.
    media.write_avi(path(ctx, "small.avi"), [media.Video(16, 16, 4)])
    r = ok(ctx, ["-i", "small.avi", "-i", "multi.avi", "-c", "copy", "two.avi"])
    expect(mapping(r) == [b"Stream #1:1 -> #0:0 (copy)", b"Stream #1:3 -> #0:1 (copy)"], shown(r.err))


def case_no_video_for_one_file(ctx):
    r = ok(ctx, ["-i", "multi.avi", "-c", "copy", "-vn", "a.avi", "-c", "copy", "b.avi"])
    expect(media.mediainfo(path(ctx, "a.avi"), "General;%VideoCount%|%AudioCount%") == "|1", "a.avi: audio only")
    expect(media.mediainfo(path(ctx, "b.avi"), "General;%VideoCount%|%AudioCount%") == "1|1", "b.avi: both")
    expect(mapping(r)[0] == b"Stream #0:3 -> #0:0 (copy)", shown(r.err))


def case_maps(ctx):
    """map, negative map and sync streams."""
    r = ok(ctx, ["-i", "multi.avi", "-map", "0", "-map", "-0:1", "-c", "copy", "all.avi"])
    expect(mapping(r) == [b"Stream #0:0 -> #0:0 (copy)", b"Stream #0:2 -> #0:1 (copy)",
                          b"Stream #0:3 -> #0:2 (copy)"], shown(r.err))
    expect(media.mediainfo(path(ctx, "all.avi"), "General;%VideoCount%|%AudioCount%") == "1|2", "streams")

    r = ok(ctx, ["-i", "multi.avi", "-i", "in.wav", "-map", "0:v:1,1:0", "-map", "1:a", "-c", "copy", "sync.avi"])
    expect(mapping(r) == [b"Stream #0:1 -> #0:0 [sync #1:0] (copy)", b"Stream #1:0 -> #0:1 (copy)"], shown(r.err))

    # The packets are the input's, byte for byte, in each stream's order.
    src = media.avi_packets(path(ctx, "multi.avi"))
    out = media.avi_packets(path(ctx, "all.avi"))
    for i_in, i_out in ((0, 0), (2, 1), (3, 2)):
        expect([p for i, p in src if i == i_in] == [p for i, p in out if i == i_out], f"stream {i_in} payloads")


def case_bad_maps(ctx):
    for args, message in (
            (["-map", "0:9"], b"Stream map '0:9' matches no streams.\n"),
            (["-map", "-0:1"], b"Stream map '0:1' matches no streams.\n"),
            (["-map", "3"], b"Invalid input file index: 3.\n"),
            (["-map", "0:1,4"], b"Invalid sync file index: 4.\n"),
            (["-map", "0:1,0:s"], b"Sync stream specification in map 0:1,0:s does not match any streams.\n"),
            (["-map", "0:x"], b"Invalid stream specifier: x.\n"),
            (["-map", "[nolabel]"], b"Output with label 'nolabel' does not exist in any defined filter graph.\n"),
            (["-map_channel", "0.2.5"], b"mapchan: invalid audio channel #0.2.5\n"),
            (["-map_channel", "0.0.0"], b"mapchan: stream #0.0 is not an audio stream.\n"),
            (["-map_channel", "0.1"], b"Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]\n")):
        fails(ctx, ["-i", "multi.avi"] + args + ["-c", "copy", "out.avi"], message, created=["out.avi"])


# ---- Options of the record -------------------------------------------------

def case_duration_and_start(ctx):
    """-t before -i is kept for the output; -ss before -i seeks the input,
    after it is the output's start."""
    def seconds(name):
        return float(media.soxi(path(ctx, name), "-D"))
    ok(ctx, ["-t", "0.5", "-i", "in.wav", "-c", "copy", "t_before.wav"])
    ok(ctx, ["-i", "in.wav", "-t", "0.25", "-c", "copy", "t_after.wav"])
    ok(ctx, ["-ss", "0.75", "-i", "in.wav", "-c", "copy", "ss_before.wav"])
    r = ok(ctx, ["-i", "in.wav", "-ss", "0.5", "-c", "copy", "ss_after.wav"])
    # PCM packets of the WAV reader hold 1024 frames here: 0.128 s at 8 kHz.
    for name, want in (("t_before.wav", 0.5), ("t_after.wav", 0.25), ("ss_before.wav", 0.25),
                       ("ss_after.wav", 0.5)):
        got = seconds(name)
        expect(abs(got - want) <= 0.13, f"{name}: {got} s, expected {want} within a packet")
    whole = media.sox_raw(path(ctx, "in.wav"))
    tail = media.sox_raw(path(ctx, "ss_after.wav"))
    expect(whole.endswith(tail), "the samples after the start position are the input's")
    expect(b"Duration" in r.err, "input dump")


def case_stream_id_and_frames(ctx):
    """-frames:a limits the packets of a copied stream; -streamid checks its range."""
    ok(ctx, ["-i", "multi.avi", "-frames:a", "3", "-frames:v", "4", "-c", "copy", "out.avi"])
    counts = {}
    for i, _ in media.avi_packets(path(ctx, "out.avi")):
        counts[i] = counts.get(i, 0) + 1
    expect(counts == {0: 4, 1: 3}, f"packets per stream {counts}")
    expect(media.mediainfo(path(ctx, "out.avi"), "Video;%FrameCount%") == "4", "mediainfo frame count")
    fails(ctx, ["-i", "in.wav", "-streamid", "1024:5", "-c", "copy", "x.wav"],
          b"The value for streamid was 1024 which is not within 0.000000 - 1023.000000\n", created=["x.wav"])
    fails(ctx, ["-i", "in.wav", "-streamid", "33", "-c", "copy", "x.wav"],
          b"Invalid value '33' for option 'streamid', required syntax is 'index:value'\n", created=["x.wav"])


def case_presets(ctx):
    with open(path(ctx, "codecs.kvpreset"), "w") as f:
        f.write("# audio as 24-bit\nacodec=pcm_s24le\nb=1M\n")
    r = ok(ctx, ["-v", "debug", "-i", "in.wav", "-fpre", "codecs.kvpreset", "-y", "out.wav"])
    expect(media.soxi(path(ctx, "out.wav"), "-b") == "24", "the preset's codec was not used")
    expect(b"Stream #0:0 -> #0:0 (pcm_s16le -> pcm_s24le)" in r.err, shown(r.err))
    expect(b"kvpreset[codecs.kvpreset]: set 'b' = '1M'\n" in r.err, shown(r.err))
    # A named preset from KORVID_DATADIR, with the codec in its name.
    datadir = path(ctx, "data")
    os.makedirs(datadir)
    with open(os.path.join(datadir, "rawvideo-fast.kvpreset"), "w") as f:
        f.write("vcodec=rawvideo\n")
    r = ok(ctx, ["-vcodec", "rawvideo", "-i", "multi.avi", "-an", "-vpre", "fast", "-y", "out.avi"],
           env={"KORVID_DATADIR": datadir})
    expect(b"Stream #0:1 -> #0:0 (rawvideo -> rawvideo)" in r.err, shown(r.err))


def case_target(ctx):
    # pal-dv needs no input: its settings reach the output's format choice.
    fails(ctx, ["-target", "pal-dv", "out.dv"], b"Requested output format 'dv' is not a suitable output format")
    fails(ctx, ["-target", "pal-vhs", "out.dv"], b"Unknown target: vhs\n")
    media.write_avi(path(ctx, "ntsc.avi"), [media.Video(32, 24, 3, scale=1001, rate=30000)])
    r = fails(ctx, ["-i", "ntsc.avi", "-target", "dv", "out.dv"],
              b"Requested output format 'dv' is not a suitable output format")
    expect(b"Assuming NTSC for target.\n" in r.err, shown(r.err))
    fails(ctx, ["-i", "in.wav", "-target", "dv", "out.dv"],
          b"Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n")


def case_demuxer_options(ctx):
    """ar before an input reaches the demuxer as sample_rate, whatever its
    specifier; ac only with a forced demuxer that has a channels option."""
    fails(ctx, ["-ar:a", "22050", "-i", "in.wav", "-c", "copy", "out.wav"], b"Option sample_rate not found.\n",
          created=["out.wav"])
    ok(ctx, ["-ac", "1", "-i", "in.wav", "-c", "copy", "out.wav"])
    ok(ctx, ["-f", "wav", "-ac", "1", "-i", "in.wav", "-c", "copy", "-y", "out.wav"])


def case_metadata(ctx):
    ok(ctx, ["-i", "in.wav", "-metadata", "title=Sweep", "-metadata", "artist=Korvid", "-c", "copy", "a.avi"])
    # mediainfo calls INAM the title and IART the director.
    expect(media.mediainfo(path(ctx, "a.avi"), "General;%Title%|%Director%") == "Sweep|Korvid",
           media.mediainfo(path(ctx, "a.avi"), "General;%Title%|%Director%"))
    # An empty value removes the key; -map_metadata -1 drops what the input had.
    ok(ctx, ["-i", "in.wav", "-metadata", "title=Sweep", "-metadata", "title=", "-c", "copy", "b.avi"])
    expect(media.mediainfo(path(ctx, "b.avi"), "General;%Title%") == "", "title removed")
    # A WAV with a LIST INFO chunk after its data (title and artist).
    with open(path(ctx, "in.wav"), "rb") as f:
        wav = f.read()
    info = b"INFO" + b"INAM" + struct.pack("<I", 6) + b"Title\0" + b"IART" + struct.pack("<I", 4) + b"Art\0"
    tagged = wav + b"LIST" + struct.pack("<I", len(info)) + info
    write(ctx, "tagged.wav", tagged[:4] + struct.pack("<I", len(tagged) - 8) + tagged[8:])
    tags = "General;%Title%|%Director%"
    for args, want in (([], "Title|Art"),  # copied from the first input
                       (["-map_metadata", "-1"], "|"),
                       (["-metadata", "title=New"], "New|Art"),
                       (["-map_metadata", "1", "-metadata:g", "artist="], "Title|")):
        name = f"meta{len(args)}.avi"
        first = ["-i", "tagged.wav"] if not args or args[1] != "1" else ["-i", "in.wav", "-i", "tagged.wav"]
        ok(ctx, first + ["-map", "0"] + args + ["-c", "copy", "-y", name])
        expect(media.mediainfo(path(ctx, name), tags) == want, f"{args}: {media.mediainfo(path(ctx, name), tags)}")
    for args, message in (
            (["-metadata", "notitle"], b"No '=' character in metadata string notitle.\n"),
            (["-metadata:x", "a=b"], b"Invalid metadata type x.\n"),
            (["-metadata:sx", "a=b"], b"Invalid metadata specifier sx.\n"),
            (["-metadata:p", "a=b"], b"Invalid metadata specifier p.\n"),
            (["-metadata:c:3", "a=b"], b"Invalid chapter index 3 in metadata specifier.\n"),
            (["-map_metadata", "5"], b"Invalid input file index 5 while processing metadata maps\n"),
            (["-map_metadata", "0,s:9"], b"Stream specifier 9 does not match  any streams.\n"),
            (["-map_metadata:c:2", "0"], b"Invalid chapter index 2 while processing metadata maps.\n")):
        fails(ctx, ["-i", "in.wav"] + args + ["-c", "copy", "-y", "bad.wav"], message)


def case_bad_input(ctx):
    for args, message in (
            (["-i", "missing.wav"], b"missing.wav: No such file or directory\n"),
            (["-f", "nosuch", "-i", "in.wav"], b"Unknown input format: 'nosuch'\n"),
            (["-i", "in.wav", "-c:a", "nosuch"], b"Unknown encoder 'nosuch'\n"),
            (["-i", "in.wav", "-c:a", "rawvideo"], b"Invalid encoder type 'rawvideo'\n"),
            (["-c:a", "rawvideo", "-i", "in.wav"], b"Invalid decoder type 'rawvideo'\n"),
            (["-acodec", "nosuch", "-i", "in.wav"], b"Unknown decoder 'nosuch'\n"),
            (["-i", "in.wav", "-attach", "nothere.bin"], b"Could not open attachment file nothere.bin.\n"),
            (["-i", "in.wav", "-bsf:a", "nosuch"], b"Unknown bitstream filter nosuch\n"),
            (["-i", "multi.avi", "-c:v", "rawvideo", "-intra_matrix", "1,2,3"],
             b'Syntax error in matrix "1,2,3" at coeff 2\n'),
            (["-i", "multi.avi", "-c:v", "rawvideo", "-pix_fmt", "nosuch"],
             b"Unknown pixel format requested: nosuch.\n"),
            (["-i", "multi.avi", "-c:v", "rawvideo", "-s", "huge"], b"Invalid frame size: huge.\n"),
            (["-i", "multi.avi", "-c:v", "rawvideo", "-aspect", "0:1"], b"Invalid aspect ratio: 0:1\n"),
            (["-i", "multi.avi", "-c:a", "pcm_s16le", "-sample_fmt", "nosuch"], b"Invalid sample format 'nosuch'\n"),
            (["-i", "in.wav", "-filter_complex", "nosuch"], b"Error configuring filters.\n"),
            (["-i", "in.wav", "-c", "copy", "-f", "nosuch"], b"Requested output format 'nosuch' is not")):
        fails(ctx, args + ["out.avi"], message, created=["out.avi"])
    # A damaged file (only a RIFF header) is an input error, not a crash.
    with open(path(ctx, "cut.wav"), "wb") as f, open(path(ctx, "in.wav"), "rb") as src:
        f.write(src.read(20))
    r = ctx.run(["-i", "cut.wav", "-c", "copy", "out.wav"])
    expect(r.status == 1 and b"cut.wav: " in r.err, shown(r.err))


def case_encoder_missing(ctx):
    r = ok(ctx, ["-i", "in.wav", "out.wav"])
    expect(b"Stream mapping:\n  Stream #0:0 -> #0:0 (pcm_s16le -> pcm_s16le)\n" in r.err, shown(r.err))
    # AVI's default audio codec has no encoder in this build.
    r = fails(ctx, ["-i", "in.wav", "out.avi"], b"Encoder (codec mp2) not found for output stream #0:0\n")
    expect(b"  Stream #0:0 -> #0:0 (pcm_s16le -> ?)\n" in r.err, shown(r.err))
    fails(ctx, ["-i", "in.wav", "-c", "copy", "-vol", "512", "-y", "out.avi"],
          b"-acodec copy and -vol are incompatible (frames are not decoded)\n")
    r = fails(ctx, ["-i", "in.wav", "-an", "-y", "none.wav"], b"Output file #0 does not contain any stream\n")
    expect(b"Output #0, wav, to 'none.wav':" in r.err, shown(r.err))
    # A muxer that refuses its streams leaves no file behind: the tool
    # removes what it created for the output.
    fails(ctx, ["-i", "in.wav", "-i", "in.wav", "-map", "0", "-map", "1", "-c", "copy", "two.wav"],
          b"WAV can hold only one audio stream", created=["two.wav"])
    # MP3's default codec has no encoder in this build.
    fails(ctx, ["-i", "in.wav", "out.mp3"], b"Encoder (codec mp3) not found for output stream #0:0\n",
          created=["out.mp3"])
    # A stream with no decoder in the build cannot be converted: the message
    # names the decoder, not the graph that could not be built.
    ok(ctx, ["-f", "graph", "-i", "testsrc=s=64x48:r=25:d=0.2", "-c:v", "libtheora", "theora.mkv"])
    fails(ctx, ["-i", "theora.mkv", "-c:v", "rawvideo", "raw.avi"],
          b"Decoder (codec theora) not found for input stream #0:0\n", created=["raw.avi"])
    # Only a file the run made goes: a link, the file it names, a file that
    # stood there before and a device stay where they are.
    write(ctx, "target.wav", b"kept")
    os.symlink("target.wav", path(ctx, "link.wav"))
    write(ctx, "old.wav", b"old")
    refused = ["-i", "in.wav", "-i", "in.wav", "-map", "0", "-map", "1", "-c", "copy", "-y"]
    for name in ("link.wav", "old.wav"):
        fails(ctx, refused + [name], b"WAV can hold only one audio stream")
    expect(os.path.islink(path(ctx, "link.wav")), "the link was removed")
    expect(os.path.exists(path(ctx, "target.wav")), "the file the link names was removed")
    expect(os.path.exists(path(ctx, "old.wav")), "a file that stood before was removed")
    # A device: a link to /dev/null shows it without risking the real one.
    os.symlink("/dev/null", path(ctx, "null.wav"))
    fails(ctx, refused + ["-f", "wav", "null.wav"], b"WAV can hold only one audio stream")
    expect(os.path.islink(path(ctx, "null.wav")), "the link to /dev/null was removed")
    expect(os.path.exists("/dev/null"), "/dev/null was removed")


# ---- Overwriting -----------------------------------------------------------

def write(ctx, name, data):
    with open(path(ctx, name), "wb") as f:
        f.write(data)


def content(ctx, name):
    with open(path(ctx, name), "rb") as f:
        return f.read()


def case_overwrite_rules(ctx):
    write(ctx, "old.wav", b"keep me")
    fails(ctx, ["-i", "in.wav", "-n", "-c", "copy", "old.wav"], b"File 'old.wav' already exists. Exiting.\n")
    expect(content(ctx, "old.wav") == b"keep me", "-n left the file alone")
    with open(path(ctx, "in.wav"), "rb") as f:
        wav = f.read()
    fails(ctx, ["-i", "-", "-c", "copy", "old.wav"], b"File 'old.wav' already exists. Exiting.\n", stdin=wav)
    fails(ctx, ["-i", "in.wav", "-c", "copy", "file:old.wav"], b"Not overwriting - exiting\n", stdin=b"n\n")
    expect(content(ctx, "old.wav") == b"keep me", "answer no left the file alone")
    ok(ctx, ["-i", "in.wav", "-y", "-c", "copy", "old.wav"])
    expect(media.sox_raw(path(ctx, "old.wav")) == media.sox_raw(path(ctx, "in.wav")), "-y overwrote")
    # Standard output is never asked about, even with -n and a file named "pipe:".
    write(ctx, "pipe:", b"")
    r = ok(ctx, ["-i", "in.wav", "-n", "-c", "copy", "-f", "wav", "-"])
    expect(r.out[:4] == b"RIFF" and b"Overwrite" not in r.err, "written to standard output")
    ok(ctx, ["-i", "in.wav", "-n", "-c", "copy", "-f", "wav", "pipe:"])


def run_on_terminal(ctx, args, keys=(), answer=None, wait_for=b"", timeout=30, then_modes=False):
    """korvid on a pseudo terminal: types the answer after the prompt, or the
    keys once wait_for was printed; returns (status, everything printed).
    With then_modes, stty prints the terminal's modes after korvid ended
    (korvid's status then follows "status=")."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(ctx.work)
        if then_modes:
            # The shell ignores the keyboard's SIGINT; korvid sets its own handler.
            script = "trap '' INT; \"$0\" \"$@\"; echo status=$?; stty -a"
            os.execv("/bin/sh", ["/bin/sh", "-c", script, ctx.korvid] + args)
        os.execv(ctx.korvid, [ctx.korvid] + args)
    out = b""
    sent = False
    end = time.time() + timeout
    status = None
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                break
            out += chunk
        if not sent and answer is not None and b"Overwrite ? [y/N] " in out:
            os.write(fd, answer)
            sent = True
        if not sent and keys and wait_for in out:
            for k in keys:
                time.sleep(0.25)
                os.write(fd, k)
            sent = True
        done, st = os.waitpid(pid, os.WNOHANG)
        if done:
            status = st
            break
    if status is None:
        try:
            while True:
                chunk = os.read(fd, 4096)
                if not chunk:
                    break
                out += chunk
        except OSError:
            pass
        _, status = os.waitpid(pid, 0)
    os.close(fd)
    for mark in (b"ERROR: AddressSanitizer", b"runtime error:"):
        expect(mark not in out, shown(out))
    return os.waitstatus_to_exitcode(status), out


def case_overwrite_prompt_on_terminal(ctx):
    write(ctx, "old.wav", b"keep me")
    status, out = run_on_terminal(ctx, ["-i", "in.wav", "-c", "copy", "old.wav"], answer=b"n\n")
    expect(status == 1 and b"Not overwriting - exiting" in out, f"status {status}\n{shown(out)}")
    expect(content(ctx, "old.wav") == b"keep me", "answer n left the file alone")
    status, out = run_on_terminal(ctx, ["-i", "in.wav", "-c", "copy", "old.wav"], answer=b"y\n")
    expect(status == 0, f"status {status}\n{shown(out)}")
    expect(media.sox_raw(path(ctx, "old.wav")) == media.sox_raw(path(ctx, "in.wav")), "answer y overwrote")


# ---- Remuxing --------------------------------------------------------------

WAV_KINDS = [("u8", 8, None), ("s16", 16, None), ("s24", 24, None), ("s32", 32, None),
             ("f32", 32, "floating-point"), ("alaw", 8, "a-law"), ("mulaw", 8, "mu-law")]


def case_copy_wav_kinds(ctx):
    """WAV -> WAV and WAV -> AVI -> WAV keep every sample of every kind."""
    kinds = WAV_KINDS + [("six", 16, None)]
    for name, bits, encoding in kinds:
        src = path(ctx, name + ".wav")
        media.sox_wav(src, seconds=0.5, rate=11025, channels=6 if name == "six" else 2, bits=bits,
                      encoding=encoding)
        ok(ctx, ["-i", name + ".wav", "-c", "copy", name + "_copy.wav"])
        ok(ctx, ["-i", name + ".wav", "-c", "copy", name + ".avi"])
        ok(ctx, ["-i", name + ".avi", "-c", "copy", name + "_back.wav"])
        want = media.sox_raw(src)
        for out in (name + "_copy.wav", name + "_back.wav"):
            expect(media.sox_raw(path(ctx, out)) == want, f"{out}: samples differ")
            expect(media.soxi(path(ctx, out), "-e") == media.soxi(src, "-e"), f"{out}: encoding")
            expect(media.soxi(path(ctx, out), "-c") == media.soxi(src, "-c"), f"{out}: channels")
        info = "Audio;%Duration% %Channels% %SamplingRate% %BitDepth%"
        expect(media.mediainfo(path(ctx, name + "_copy.wav"), info) == media.mediainfo(src, info),
               f"{name}_copy.wav: {media.mediainfo(path(ctx, name + '_copy.wav'), info)}")
        got = int(media.mediainfo(path(ctx, name + ".avi"), "Audio;%Duration%"))
        expect(abs(got - 500) <= 10, f"{name}.avi: mediainfo duration {got} ms")


def case_copy_avi_video(ctx):
    """AVI -> AVI with raw video and PCM: the same streams, frame counts and packets."""
    ok(ctx, ["-i", "multi.avi", "-map", "0", "-c", "copy", "out.avi"])
    info = "Video;%Width%x%Height% %FrameCount% %FrameRate%|"
    expect(media.mediainfo(path(ctx, "out.avi"), info) == media.mediainfo(path(ctx, "multi.avi"), info),
           media.mediainfo(path(ctx, "out.avi"), info))
    src, out = media.avi_packets(path(ctx, "multi.avi")), media.avi_packets(path(ctx, "out.avi"))
    for n in range(4):  # interleaved by time, each stream in its own order
        expect([p for i, p in out if i == n] == [p for i, p in src if i == n], f"stream {n}: packets differ")
    expect(media.mediainfo(path(ctx, "out.avi"), "Audio;%Channels%|") == "2|6|", "audio streams")


def case_copy_h264_from_matroska(ctx):
    """H.264 in Matroska (length-prefixed, avcC setup) keeps its key frames
    through the parser, so a copy starts at once and drops no picture."""
    h264, mkv = path(ctx, "k.h264"), path(ctx, "k.mkv")
    subprocess.run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=40", "!",
                    "video/x-raw,width=96,height=64,framerate=25/1", "!", "x264enc", "key-int-max=10", "bframes=2",
                    "!", "video/x-h264,stream-format=byte-stream", "!", "filesink", f"location={h264}"], check=True)
    subprocess.run(["mkvmerge", "-q", "-o", mkv, h264], check=True)
    for out in ("copy.mkv", "copy.mp4"):
        ok(ctx, ["-i", "k.mkv", "-c", "copy", out])
        frames = subprocess.run(["mediainfo", "--Inform=Video;%FrameCount%", path(ctx, out)], capture_output=True,
                                text=True, check=True).stdout.strip()
        expect(frames == "40", f"{out}: {frames} frames of 40")


def case_encoded_audio_keeps_its_duration(ctx):
    """Packet durations of an encoder reach the muxer in the stream's time
    base: a 1 s WAV encoded to Vorbis in Matroska lasts 1 s, not longer."""
    for codec, out in (("libvorbis", "v.mka"), ("pcm_f32le", "f.mka")):
        ok(ctx, ["-i", "in.wav", "-c:a", codec, out])
        info = subprocess.run(["mkvinfo", path(ctx, out)], capture_output=True, text=True, check=True).stdout
        m = re.search(r"\+ Duration: 00:00:(\d+\.\d+)", info)
        expect(m and abs(float(m.group(1)) - 1.0) < 0.03, f"{codec}: {m.group(0) if m else info}")


def case_pipe_to_pipe(ctx):
    with open(path(ctx, "in.wav"), "rb") as f:
        r = ok(ctx, ["-i", "-", "-c", "copy", "-f", "wav", "-"], stdin=f.read())
    write(ctx, "piped.wav", r.out)
    expect(media.sox_raw(path(ctx, "piped.wav"), ignore_length=True) == media.sox_raw(path(ctx, "in.wav")),
           "samples through pipes")
    expect(b"Press [q] to stop" not in r.err, "no keyboard with standard input as input")


def case_input_choice(ctx):
    """The input whose stream is furthest behind is read next; on a tie the
    earlier stream. The order is read back from the -debug_ts lines."""
    for offset in ("0", "0.5"):
        r = ok(ctx, ["-debug_ts", "-i", "in.wav", "-itsoffset", offset, "-i", "in.wav", "-map", "0", "-map", "1",
                     "-c", "copy", "-y", "two.avi"])
        reads = [(int(i), float(t)) for i, t in
                 re.findall(rb"demuxer -> ist_index:(\d+) .* pkt_dts_time:([\d.]+) off:", r.err)]
        expect(len(reads) >= 16, shown(r.err))
        last = [0.0, 0.0]
        done = [False, False]
        for n, (ist, dts) in enumerate(reads):
            candidates = [k for k in (0, 1) if not done[k]]
            want = min(candidates, key=lambda k: (last[k], k))
            expect(ist == want, f"offset {offset}: read {n} from {ist}, expected {want} ({last})")
            last[ist] = dts
            done[ist] = n + 1 < len(reads) and all(i != ist for i, _ in reads[n + 1:])
        expect(reads[2][0] == 1 and reads[3][0] == (1 if offset == "0" else 0), f"offset {offset}: {reads[:6]}")


def case_bitstream_filters(ctx):
    """A filter that fails leaves the packet as it was, unless -xerror."""
    r = ok(ctx, ["-i", "in.wav", "-bsf:a", "mp3decomp", "-c", "copy", "kept.wav"])
    expect(b"Failed to open bitstream filter mp3decomp for stream 0 with codec copy: " in r.err, shown(r.err))
    expect(media.sox_raw(path(ctx, "kept.wav")) == media.sox_raw(path(ctx, "in.wav")), "unfiltered packets")
    fails(ctx, ["-xerror", "-i", "in.wav", "-bsf:a", "mp3decomp", "-c", "copy", "x.wav"],
          b"Failed to open bitstream filter mp3decomp")
    # A chain: the noise filter changes bytes, never the sizes.
    ok(ctx, ["-i", "in.wav", "-bsf:a", "noise,noise", "-c", "copy", "noisy.wav"])
    noisy, clean = media.sox_raw(path(ctx, "noisy.wav")), media.sox_raw(path(ctx, "in.wav"))
    expect(len(noisy) == len(clean) and noisy != clean, "the chain ran")


def case_size_limit_and_shortest(ctx):
    ok(ctx, ["-i", "in.wav", "-fs", "10000", "-c", "copy", "fs.wav"])
    size = os.path.getsize(path(ctx, "fs.wav"))
    expect(10000 <= size <= 10000 + 4096 + 100, f"-fs: {size} bytes")
    # The limit is the file's own: another output goes on to the end.
    ok(ctx, ["-i", "in.wav", "-fs", "10000", "-c", "copy", "fs1.wav", "-c", "copy", "full.wav"])
    expect(os.path.getsize(path(ctx, "fs1.wav")) == size, "the same cut with a second output")
    expect(media.sox_raw(path(ctx, "full.wav")) == media.sox_raw(path(ctx, "in.wav")), "the second output is whole")
    media.sox_wav(path(ctx, "short.wav"), seconds=0.3, rate=8000, channels=1)
    ok(ctx, ["-i", "in.wav", "-i", "short.wav", "-map", "0", "-map", "1", "-shortest", "-c", "copy", "s.avi"])
    durations = [int(d) for d in media.mediainfo(path(ctx, "s.avi"), "Audio;%Duration%|").strip("|").split("|")]
    expect(durations[1] == 300 and durations[0] <= 300 + 260, f"-shortest durations {durations}")


def case_status_and_summary(ctx):
    r = ok(ctx, ["-i", "multi.avi", "-c", "copy", "out.avi"])
    size = os.path.getsize(path(ctx, "out.avi"))
    m = re.search(rb"frame=\s*(\d+) fps=\s*[\d.]+ q=-1\.0 Lsize=\s*(\d+)kB time=(\d\d):(\d\d):(\d\d)\.(\d\d) "
                  rb"bitrate=\s*[\d.]+kbits/s    \r\n", r.err)
    expect(m, shown(r.err))
    expect(int(m.group(1)) == 10 and int(m.group(2)) == round(size / 1024), f"status line {m.group(0)!r}")
    m = re.search(rb"\nvideo:(\d+)kB audio:(\d+)kB subtitle:0 global headers:0kB muxing overhead [\d.]+%\n", r.err)
    expect(m and int(m.group(1)) == round(10 * 64 * 48 * 3 / 1024) and int(m.group(2)) == round(16000 * 6 / 1024),
           shown(r.err))
    r = ok(ctx, ["-i", "in.wav", "-ss", "5", "-c", "copy", "empty.wav"])
    expect(b"Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)\n" in r.err,
           shown(r.err))
    r = ok(ctx, ["-nostats", "-i", "in.wav", "-c", "copy", "-y", "empty.wav"])
    expect(b"muxing overhead" in r.err, "the summary also without -stats")
    r = ok(ctx, ["-debug_ts", "-benchmark", "-i", "in.wav", "-c", "copy", "-y", "ts.wav"])
    expect(re.search(rb"demuxer -> ist_index:0 type:audio next_dts:\d+ next_dts_time:[\d.]+ next_pts:\d+ "
                     rb"next_pts_time:[\d.]+  pkt_pts:\d+ pkt_pts_time:[\d.]+ pkt_dts:\d+ pkt_dts_time:[\d.]+ "
                     rb"off:0\n", r.err), shown(r.err))
    expect(re.fullmatch(rb"bench: utime=\d+\.\d{3}s maxrss=\d+kB\n", r.out), r.out)


def case_native_rate(ctx):
    media.sox_wav(path(ctx, "half.wav"), seconds=0.6, rate=8000, channels=1)
    start = time.time()
    ok(ctx, ["-re", "-i", "half.wav", "-c", "copy", "re.wav"])
    expect(time.time() - start >= 0.45, "-re reads at the input's rate")


def case_signals_end_the_remux(ctx):
    media.sox_wav(path(ctx, "long.wav"), seconds=30, rate=8000, channels=1)
    for sig in (signal.SIGINT, signal.SIGTERM):
        b = Blocked(ctx, ["-re", "-i", "long.wav", "-c", "copy", "-y", "cut.wav"])
        b.wait_for(b"Press [q] to stop")
        time.sleep(0.6)
        b.signal(sig)
        status = b.finish()
        expect(status == 255, f"{sig.name}: status {status}\n{shown(b.err)}")
        expect(b"Received signal %d: terminating.\n" % sig.value in b.err, shown(b.err))
        secs = float(media.soxi(path(ctx, "cut.wav"), "-D"))
        expect(0 < secs < 10, f"{sig.name}: {secs} s written")
        expect(media.mediainfo(path(ctx, "cut.wav"), "General;%Format%") == "Wave", "mediainfo reads it")
    # Blocked writing to a pipe nobody reads: the first signal cannot finish
    # the run, the fourth ends it at once.
    b = Blocked(ctx, ["-i", "long.wav", "-c", "copy", "-f", "wav", "-"])
    b.wait_for(b"Press [q] to stop")
    b.wait_blocked()
    b.signal(signal.SIGTERM, 4)
    status = b.finish()
    expect(status == 123, f"four signals: status {status}")


def case_timelimit(ctx):
    """-timelimit sets a processor-time limit whose expiry ends the run like
    a termination signal."""
    media.sox_wav(path(ctx, "long.wav"), seconds=30, rate=8000, channels=1)
    b = Blocked(ctx, ["-timelimit", "7", "-re", "-i", "long.wav", "-c", "copy", "-y", "cut.wav"])
    b.wait_for(b"Press [q] to stop")
    with open(f"/proc/{b.proc.pid}/limits") as f:
        limits = f.read()
    expect(re.search(r"Max cpu time\s+7\s+8\s+seconds", limits), limits)
    time.sleep(0.3)
    b.signal(signal.SIGXCPU)  # what the kernel sends when the limit is reached
    status = b.finish()
    expect(status == 255, f"status {status}\n{shown(b.err)}")
    expect(b"Received signal %d: terminating.\n" % signal.SIGXCPU.value in b.err, shown(b.err))
    expect(float(media.soxi(path(ctx, "cut.wav"), "-D")) > 0, "the file was finished")


def case_damaged_input(ctx):
    """The packets before the damage are written into a finished file; no crash."""
    with open(path(ctx, "multi.avi"), "rb") as f:
        avi = f.read()
    with open(path(ctx, "in.wav"), "rb") as f:
        wav = f.read()
    chunk = avi.find(b"00db", avi.find(b"movi") + 4 + 3 * 2400)
    damaged = {
        "cut.avi": avi[:100000],
        "size.avi": avi[:chunk + 4] + (10 ** 8).to_bytes(4, "little") + avi[chunk + 8:],
        "garbage.avi": avi[:chunk] + bytes((i * 7) & 0xFF for i in range(3000)) + avi[chunk + 3000:],
        "cut.wav": wav[:20000],
        "size.wav": wav[:40] + (10 ** 9).to_bytes(4, "little") + wav[44:],
        "garbage.wav": wav[:44] + b"\xff" * 3 + wav[47:],
    }
    src = media.avi_packets(path(ctx, "multi.avi"))
    for name, data in damaged.items():
        write(ctx, name, data)
        out = "out_" + name
        r = ctx.run(["-i", name, "-map", "0", "-c", "copy", out])
        expect(r.status in (0, 1), f"{name}: status {r.status}\n{shown(r.err)}")
        expect(os.path.exists(path(ctx, out)), f"{name}: no output\n{shown(r.err)}")
        if name.endswith(".avi"):
            got = media.avi_packets(path(ctx, out))
            for n in range(4):
                # Every packet written is one of the input's, in order (the
                # last one may be cut short); the damaged ones may be gone.
                mine, theirs = [p for i, p in got if i == n], iter(p for i, p in src if i == n)
                expect(mine and mine[0] == next(iter(p for i, p in src if i == n)), f"{name}: stream {n} starts")
                expect(all(any(p == q or (p is mine[-1] and q.startswith(p)) for q in theirs) for p in mine),
                       f"{name}: stream {n} packets are not the input's")
            expect(media.mediainfo(path(ctx, out), "General;%Format%") == "AVI", f"{name}: mediainfo")
        else:
            # What sox reads from the damaged file, as far as korvid got.
            samples = media.sox_raw(path(ctx, out))
            expect(samples and media.sox_raw(path(ctx, name)).startswith(samples), f"{name}: samples")


def case_keyboard_on_a_pipe(ctx):
    """On a pipe only bytes already there are keys, and its end is no key."""
    media.sox_wav(path(ctx, "long.wav"), seconds=30, rate=8000, channels=1)
    start = time.time()
    r = ok(ctx, ["-re", "-i", "long.wav", "-c", "copy", "-y", "q.wav"], stdin=b"?q")
    expect(time.time() - start < 15, "q on a pipe stops the run")
    expect(b"key    function\n" in r.err, shown(r.err))
    media.sox_wav(path(ctx, "short.wav"), seconds=0.6, rate=8000, channels=1)
    ok(ctx, ["-re", "-i", "short.wav", "-c", "copy", "-y", "eof.wav"], stdin=b"")
    expect(abs(float(media.soxi(path(ctx, "eof.wav"), "-D")) - 0.6) < 0.01, "the end of input is no key")


def case_background_job_on_terminal(ctx):
    """Started in the background of a terminal, korvid leaves the terminal
    alone instead of being stopped for touching it."""
    media.sox_wav(path(ctx, "short.wav"), seconds=0.6, rate=8000, channels=1)
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(ctx.work)
        script = "set -m; \"$0\" \"$@\" & wait $!; echo status=$?"
        os.execv("/bin/sh", ["/bin/sh", "-c", script, ctx.korvid, "-re", "-i", "short.wav", "-c", "copy", "bg.wav"])
    out = b""
    end = time.time() + 20
    while time.time() < end and b"status=" not in out:
        if select.select([fd], [], [], 0.1)[0]:
            try:
                out += os.read(fd, 4096)
            except OSError:
                break
    os.kill(pid, signal.SIGKILL) if b"status=" not in out else None
    os.waitpid(pid, 0)
    os.close(fd)
    expect(b"status=0" in out, f"the background run did not finish:\n{shown(out)}")
    expect(abs(float(media.soxi(path(ctx, "bg.wav"), "-D")) - 0.6) < 0.01, "bg.wav")


def case_keyboard_on_terminal(ctx):
    media.sox_wav(path(ctx, "long.wav"), seconds=30, rate=8000, channels=1)
    status, out = run_on_terminal(ctx, ["-re", "-i", "long.wav", "-c", "copy", "-y", "k.wav"],
                                  keys=[b"?", b"+", b"h", b"h", b"h", b"-", b"q"], wait_for=b"Press [q] to stop")
    expect(status == 0, f"q: status {status}\n{shown(out)}")
    expect(b"key    function\r\n?      show this help\r\n" in out, shown(out))
    expect(b"muxing overhead" in out, "the outputs were finished")
    expect(b"stream #0:\r\n  keyframe=1\r\n" in out, "h dumps packets")
    expect(re.search(rb"00000000  [0-9a-f]{2} ", out), "a second h adds the payload")
    secs = float(media.soxi(path(ctx, "k.wav"), "-D"))
    expect(0 < secs < 10, f"{secs} s written")
    # The terminal is back in its normal mode: stty on the same kind of
    # terminal would show; here korvid's own echo of typed keys is checked.
    expect(b"?+q" not in out, "keys were not echoed while running")

    # The terminal's modes are restored, also when a signal ends the run.
    for keys, status_text in (([b"q"], b"status=0"), ([b"\x03"], b"status=255")):
        _, out = run_on_terminal(ctx, ["-re", "-i", "long.wav", "-c", "copy", "-y", "k.wav"], keys=keys,
                                 wait_for=b"Press [q] to stop", then_modes=True)
        expect(status_text in out, f"{keys}: {shown(out)}")
        modes = out.split(status_text, 1)[1]
        expect(re.search(rb"(?<!-)icanon", modes) and re.search(rb"(?<!-)echo ", modes), f"{keys}: {shown(modes)}")


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    a = media.case_args(CASES)
    work = media.case_work(a)
    ctx = Context(os.path.abspath(a.korvid), work, None)

    def body():
        setup_inputs(ctx)
        CASES[a.case](ctx)
    return media.run_case(a.case, body, (Failure, media.ToolMissing))


if __name__ == "__main__":
    sys.exit(main())
