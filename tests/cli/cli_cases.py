#!/usr/bin/env python3
"""End-to-end cases of the korvid tool.

Each case runs the built korvid and checks its exit status, its standard
output and standard error, and the files it writes. Table rows cover the
plain cases; functions cover the ones that need a set-up (reports, signals).

    cli_cases.py --list
    cli_cases.py --korvid PATH --work DIR --table option_table.txt --case NAME
"""
import glob
import io
import os
import re
import signal
import struct
import subprocess
import sys
import threading
import time
import wave

import media

SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"AddressSanitizer:DEADLYSIGNAL")

USAGE = b"usage: korvid [options] [[infile options] -i infile]... {[outfile options] outfile}...\n"

# name: (arguments, expected status, {check: value})
# Checks: out/err = exact text, out_has/err_has = substrings, err_lacks = substrings that must not appear.
TABLE = {
    "no_arguments": ([], 1, {"err_has": [b"Hyper fast Audio and Video encoder\n", USAGE,
                                         b"Use -h to get full help or, even better, run 'man korvid'\n"]}),
    "quiet_no_arguments": (["-loglevel", "quiet"], 1, {"err": b""}),
    "unknown_option": (["-foo", "bar"], 1, {"err_has": [b"Unrecognized option 'foo'\n",
                                                        b"Failed to set value 'bar' for option 'foo'\n"]}),
    "unknown_option_last": (["-foo"], 1, {"err_has": [b"Missing argument for option 'foo'\n"]}),
    "missing_argument": (["-i"], 1, {"err_has": [b"Missing argument for option 'i'\n"]}),
    "loglevel_number": (["-loglevel", "99", "-i", "in.wav"], 1,
                        {"err_has": [b"At least one output file must be specified\n"]}),
    "loglevel_name_is_case_sensitive": (
        ["-loglevel", "Info"], 1,
        {"err_has": [b'Invalid loglevel "Info". Possible levels are numbers or:\n"quiet"\n"panic"\n"fatal"\n'
                     b'"error"\n"warning"\n"info"\n"verbose"\n"debug"\n'],
         "err_lacks": [b"korvid version"]}),
    "loglevel_not_a_number": (["-v", "12x"], 1, {"err_has": [b'Invalid loglevel "12x".']}),
    "loglevel_error_hides_the_banner": (["-v", "error", "-i", "in.wav"], 1,
                                        {"err": b"At least one output file must be specified\n"}),
    "no_input": (["out.wav"], 1, {"err_has": [b"At least one input file must be specified\n"]}),
    "encoding_by_default": (["-i", "in.wav", "-y", "out.wav"], 0, {"err_has": [
        b"Stream mapping:\n  Stream #0:0 -> #0:0 (pcm_s16le -> pcm_s16le)\n"]}),
    "double_dash_makes_the_rest_files": (["--", "-i"], 1,
                                         {"err_has": [b"Unable to find a suitable output format for '-i'\n"]}),
    "double_dash_help": (["--help"], 0, {"out_has": [b"Main options:\n"]}),
    "daemon_switch_discards_logging": (["-d", "-foo", "bar"], 1, {"err": b"", "out": b""}),
    "max_alloc_invalid": (["-max_alloc", "12x"], 1, {"err_has": [b'Invalid max_alloc "12x".\n']}),
    "number_invalid": (["-vsync", "abc"], 1, {"err_has": [b"Expected number for vsync but found: abc\n"]}),
    "number_not_integer": (["-vsync", "1.5"], 1, {"err_has": [b"Expected int64 for vsync but found 1.5\n"]}),
    "number_out_of_range": (["-dc", "3000000000"], 1, {"err_has": [
        b"The value for dc was 3000000000 which is not within -2147483648.000000 - 2147483647.000000\n"]}),
    "duration_invalid": (["-t", "abc"], 1, {"err_has": [b"Invalid duration specification for t: abc\n"]}),
    "removed_crop_option": (["-croptop", "4"], 1, {"err_has": [
        b"Option 'croptop' has been removed, use the crop filter instead\n",
        b"Failed to set value '4' for option 'croptop'\n"]}),
    "streamid_range": (["-streamid", "1024:1"], 1, {"err_has": [
        b"The value for streamid was 1024 which is not within 0.000000 - 1023.000000\n"]}),
    "timelimit": (["-timelimit", "100", "-i", "in.wav"], 1, {"err_has": [b"At least one output file must be specified"]}),
    "no_prefix_on_non_boolean": (["-nof", "no_such_format", "-i", "in.wav"], 1,
                                 {"err_has": [b"Unknown input format: 'no_such_format'\n"]}),
    "generic_codec_options": (["-g", "12", "-vb", "1M", "-i", "in.wav", "-c", "copy", "-y", "out.wav"], 0,
                              {"err_has": [b"Stream #0:0 -> #0:0 (copy)\n"]}),
    "unknown_input_format": (["-f", "no_such_format", "-i", "in.wav"], 1,
                             {"err_has": [b"Unknown input format: 'no_such_format'\n"]}),
    "cpuflags_invalid": (["-cpuflags", "+bogus"], 1,
                         {"err_has": [b"Failed to set value '+bogus' for option 'cpuflags'\n"]}),
    "cpuflags_accepted": (["-cpuflags", "-sse2+mmx", "-i", "in.wav"], 1,
                          {"err_has": [b"At least one output file must be specified\n"]}),
    "license": (["-L"], 0, {"out_has": [b"GNU General Public License"]}),
    "bsfs": (["-bsfs"], 0, {"out": b"Bitstream filters:\naac_adtstoasc\nchomp\ndump_extra\nh264_mp4toannexb\n"
                                   b"imxdump\nmjpeg2jpeg\nmjpegadump\nmp3comp\nmp3decomp\nmov2textsub\nnoise\n"
                                   b"remove_extra\n\n"}),
    "protocols": (["-protocols"], 0, {"out": b"Supported file protocols:\nInput:\ncache\nconcat\ncrypto\nfile\nhttp\n"
                                             b"httpproxy\npipe\ntcp\nudp\n"
                                             b"Output:\nfile\nhttp\nhttpproxy\nmd5\npipe\ntcp\nudp\n"}),
    "filters": (["-filters"], 0, {"out_re": rb"^Filters:\n(?:.*\n)*?"
                                            rb"anull            A->A       Pass the source unchanged to the output\.\n"
                                            rb"(?:.*\n)*?"
                                            rb"null             V->V       Pass the source unchanged to the output\.\n"}),
    "pix_fmts": (["-pix_fmts"], 0, {"out_has": [b"Pixel formats:\nI.... = Supported Input  format for conversion\n",
                                                b"FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL\n-----\n",
                                                b"\nIO... yuv420p                3            12\n",
                                                b"\nI..P. pal8                   1             8\n",
                                                b"\n.O..B bgr4                   3             4\n"]}),
    "scaler_option_accepted": (["-pxs_flags", "lanczos+accurate_rnd"], 1,
                               {"err_lacks": [b"Unrecognized option", b"Error setting option"]}),
    "scaler_option_bad_value": (["-pxs_flags", "nosuchflag"], 1,
                                {"err_has": [b"Error setting option pxs_flags.\n"]}),
    "sample_fmts": (["-sample_fmts"], 0, {"out_has": [b"name   depth\n", b"\ndblp     64"]}),
    "password_hidden_in_log_lines": (
        ["-t", "http://user:secret@example.com/a"], 1,
        {"err_has": [b"Invalid duration specification for t: http://user:***@example.com/a\n"],
         "err_lacks": [b"secret"]}),
    "password_hidden_in_long_log_lines": (
        ["-foo" + "x" * 3000 + "rtsp://u:hunter2@h/" + "y" * 3000, "v"], 1, {"err_lacks": [b"hunter2"]}),
    "very_long_option_name": (["-" + "a" * 100000, "x"], 1, {"err_has": [b"Unrecognized option 'aaaa"]}),
    "very_long_number": (["-vsync", "9" * 100000], 1, {"err_has": [b"The value for vsync was 9999"]}),
    "very_long_file_name": (["-i", "in.wav", "o" * 100000 + ".wav"], 1, {"err_has": [b"ooooooooooooooooooooooooooo"]}),
    "file_name_too_long": (["-i", "in.wav", "o" * 300 + ".wav"], 1, {"err_has": [b".wav: File name too long\n"]}),
    "invalid_utf8_option": ([b"-\xff\xfe\x80", b"x"], 1, {"err_has": [b"Unrecognized option '\xff\xfe\x80'\n"]}),
    "invalid_utf8_value": ([b"-ss", b"\xc3\x28\xff"], 1, {"err_has": [b"Invalid duration specification for ss: "]}),
    "per_stream_option_repeated": (["-c:v", "copy"] * 40000 + ["-metadata:s:a", "k=v"] * 20000 + ["-i", "in.wav", "-c:a",
                                   "copy", "-y", "out.wav"], 0, {"err_has": [b"Stream #0:0 -> #0:0 (copy)\n"]}),
    "overwrite_refused_with_n": (["-i", "in.wav", "-n", "existing.wav"], 1,
                                 {"err_has": [b"File 'existing.wav' already exists. Exiting.\n"]}),
    "overwrite_impossible_after_stdin_input": (["-i", "-", "existing.wav"], 1,
                                               {"stdin": "in.wav",
                                                "err_has": [b"File 'existing.wav' already exists. Exiting.\n"]}),
    "overwrite_answer_no": (["-i", "in.wav", "existing.wav"], 1,
                            {"stdin": b"n\n", "err_has": [b"File 'existing.wav' already exists. Overwrite ? [y/N] ",
                                                          b"Not overwriting - exiting\n"]}),
    "overwrite_answer_yes": (["-i", "in.wav", "-c", "copy", "existing.wav"], 0,
                             {"stdin": b"yes please\n", "err_has": [b"Stream #0:0 -> #0:0 (copy)\n"]}),
    "overwrite_end_of_input": (["-i", "in.wav", "existing.wav"], 1,
                               {"stdin": b"", "err_has": [b"Not overwriting - exiting\n"]}),
    "preset_not_found": (["-vpre", "nothing"], 1, {"err_has": [b"File for preset 'nothing' not found\n"]}),
    "preset_invalid_line": (["-fpre", "bad.kvpreset"], 1, {"err_has": [b"bad.kvpreset: Invalid syntax: 'novalue'\n"]}),
}


class Run:
    def __init__(self, proc, out, err):
        self.status = proc.returncode
        self.out = out
        self.err = err


class Context:
    def __init__(self, korvid, work, table):
        self.korvid = korvid
        self.work = work
        self.table = table

    def run(self, args, stdin=b"", env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.Popen([self.korvid.encode()] + [a if isinstance(a, bytes) else a.encode() for a in args],
                                cwd=self.work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env)
        out, err = proc.communicate(stdin, timeout=50)
        r = Run(proc, out, err)
        check_no_sanitizer_report(r)
        return r


class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


def check_no_sanitizer_report(r):
    for mark in SANITIZER_MARKS:
        expect(mark not in r.err, "sanitizer report:\n" + r.err.decode(errors="replace")[-4000:])


def shown(b):
    text = b.decode(errors="replace")
    return text if len(text) < 3000 else text[:1500] + "\n[...]\n" + text[-1500:]


def small_wav(frames=4410, channels=2, rate=44100):
    """A short 16-bit WAV file (a ramp), written by Python's wave module."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", (i * 37) % 65536 - 32768) * channels for i in range(frames)))
    return buf.getvalue()


def run_table_case(ctx, name):
    args, status, checks = TABLE[name]
    open(os.path.join(ctx.work, "existing.wav"), "wb").close()
    with open(os.path.join(ctx.work, "in.wav"), "wb") as f:
        f.write(small_wav())
    with open(os.path.join(ctx.work, "bad.kvpreset"), "w") as f:
        f.write("# a comment\n\nnovalue\n")
    stdin = checks.get("stdin", b"")
    if isinstance(stdin, str):  # the contents of a file of the work directory
        with open(os.path.join(ctx.work, stdin), "rb") as f:
            stdin = f.read()
    r = ctx.run(args, stdin=stdin)
    expect(r.status == status, f"status {r.status}, expected {status}\nstderr:\n{shown(r.err)}")
    for key, stream in (("out", r.out), ("err", r.err)):
        if key in checks:
            expect(stream == checks[key], f"{key} is\n{shown(stream)}\nexpected\n{shown(checks[key])}")
        for s in checks.get(key + "_has", []):
            expect(s in stream, f"{key} lacks {s!r}:\n{shown(stream)}")
        if key + "_re" in checks:
            expect(re.search(checks[key + "_re"], stream), f"{key} does not match {checks[key + '_re']!r}:\n{shown(stream)}")
        for s in checks.get(key + "_lacks", []):
            expect(s not in stream, f"{key} contains {s!r}:\n{shown(stream)}")


def read_table(path):
    records = []
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, flags = line.split()
                records.append((name, int(flags, 16)))
    return records


HELP_SECTIONS = [("Main options:", 0x274, 0x0), ("Advanced options:", 0x274, 0x4),
                 ("Video options:", 0x74, 0x10), ("Advanced Video options:", 0x74, 0x14),
                 ("Audio options:", 0x74, 0x20), ("Advanced Audio options:", 0x74, 0x24),
                 ("Subtitle options:", 0x240, 0x200), ("Audio/Video grab options:", 0x40, 0x40)]


def case_help_layout(ctx):
    """-h prints the sections in order, each option of a section in table order."""
    records = read_table(ctx.table)
    for flag in ("-h", "-?", "-help", "--help"):
        r = ctx.run([flag])
        expect(r.status == 0, f"{flag}: status {r.status}")
        lines = r.out.decode().split("\n")
        expect(lines[:3] == ["Hyper fast Audio and Video encoder", USAGE.decode().rstrip("\n"), ""],
               f"{flag}: head {lines[:3]}")
        expected = []
        for header, mask, value in HELP_SECTIONS:
            members = [(n, f) for n, f in records if f & mask == value]
            if not members:
                continue
            if expected:
                expected.append("")
            expected.append(header)
            expected.extend(members)
        expected.append("")  # an empty line after the table; the option classes follow
        body = lines[3:3 + len(expected)]
        expect(len(body) == len(expected), f"{flag}: {len(body)} lines, expected {len(expected)}")
        rest = lines[3 + len(expected):]
        expect(rest == [""] or rest[0].endswith(" MxOptions:"), f"{flag}: after the table: {rest[:2]}")
        for got, want in zip(body, expected):
            if isinstance(want, str):
                expect(got == want, f"{flag}: {got!r} where {want!r} belongs")
                continue
            name, flags = want
            field = got[1:].split("  ")[0].rstrip()
            expect(got.startswith("-" + name), f"{flag}: {got!r} where -{name} belongs")
            m = re.match(r"^-(.{17,}?)  (\S.*)$", got)
            expect(m, f"{flag}: layout of {got!r}")
            if flags & 0x1:
                expect(m.group(1).startswith(name + " "), f"{flag}: -{name} shows no argument name: {got!r}")
            else:
                expect(m.group(1).rstrip() == name, f"{flag}: -{name} shows an argument name: {got!r}")
            expect(len(field) <= 63, f"{flag}: name field longer than 63: {got!r}")
    names = [line.split()[0] for line in r.out.decode().split("\n") if line.startswith("-")]
    grab = r.out.decode().split("Audio/Video grab options:\n")[1]
    expect([n for n in names if n in ("-vc", "-tvstd", "-isync")] == ["-vc", "-tvstd", "-isync"],
           "grab options appear once")
    expect(all(n in grab for n in ("-vc channel", "-tvstd standard", "-isync")), "grab section")
    expect("-default" not in names, "-default is in no section")


LIB_VERSIONS = [("mxutil", (51, 61, 100)), ("mxcodec", (54, 29, 100)), ("mxformat", (54, 11, 100)),
                ("mxdevice", (54, 0, 100)), ("mxfilter", (2, 82, 100)), ("pxscale", (2, 1, 100)), ("pxresample", (0, 15, 100))]


def lib_lines(indent):
    return ["%slib%-11s %2d.%3d.%3d / %2d.%3d.%3d" % ((indent, name) + v + v) for name, v in LIB_VERSIONS]


def case_version(ctx):
    """-version alone prints the version block to standard output and no banner."""
    r = ctx.run(["-version"])
    expect(r.status == 0, f"status {r.status}")
    expect(r.err == b"", f"stderr: {shown(r.err)}")
    lines = r.out.decode().split("\n")
    expect(re.fullmatch(r"korvid version \S+", lines[0]), f"line 1: {lines[0]!r}")
    expect(re.fullmatch(r"built on \w{3} [ \d]\d \d{4} \d\d:\d\d:\d\d with \S+ \S+", lines[1]), f"line 2: {lines[1]!r}")
    expect(lines[2].startswith("configuration: --"), f"line 3: {lines[2]!r}")
    expect(lines[3:] == lib_lines("") + [""], f"library lines: {lines[3:]}")
    # Later options are not looked at: the version ends the program.
    r = ctx.run(["-version", "-foo"])
    expect(r.status == 0 and b"Unrecognized" not in r.err, "-version ends the run")


def case_banner(ctx):
    """Without -version the banner goes to standard error at the info level."""
    r = ctx.run(["-i", "in.wav"])
    lines = r.err.decode().split("\n")
    expect(re.fullmatch(r"korvid version \S+, Copyright .*", lines[0]), f"line 1: {lines[0]!r}")
    expect(lines[1].startswith("  built on ") and lines[2].startswith("  configuration: "), "build lines")
    expect(lines[3:3 + len(LIB_VERSIONS)] == lib_lines("  "), f"library lines: {lines[3:3 + len(LIB_VERSIONS)]}")
    expect(b"WARNING: library configuration mismatch" not in r.err, "configurations agree")


# Configure flag of each outside library and the shared objects it stands for.
OUTSIDE_LIBRARIES = {
    "zlib": ["libz"], "bzlib": ["libbz2"], "libx264": ["libx264"], "libvpx": ["libvpx"],
    "libxvid": ["libxvidcore"], "libtheora": ["libtheoraenc", "libtheoradec", "libtheora"],
    "libopenjpeg": ["libopenjp2"], "libvorbis": ["libvorbis", "libvorbisenc"], "libspeex": ["libspeex"],
    "libopencore-amrnb": ["libopencore-amrnb"], "libopencore-amrwb": ["libopencore-amrwb"],
    "libvo-amrwbenc": ["libvo-amrwbenc"], "libvo-aacenc": ["libvo-aacenc"], "libgsm": ["libgsm"],
    "libmodplug": ["libmodplug"],
}
BUILD_FLAGS = {"gpl", "version3", "sanitizers", "static", "shared"}


def case_configuration_names_linked_libraries(ctx):
    """The configuration line names exactly the outside libraries korvid is
    linked with, as ldd lists them."""
    r = ctx.run(["-version"])
    expect(r.status == 0, f"status {r.status}")
    line = r.out.decode().split("\n")[2]
    expect(line.startswith("configuration: "), f"line 3: {line!r}")
    named = set()
    for word in line.split()[1:]:
        m = re.fullmatch(r"--enable-(\S+)", word)
        if not m or m.group(1) in BUILD_FLAGS:
            continue
        expect(m.group(1) in OUTSIDE_LIBRARIES, f"unknown library flag {word}")
        named.add(m.group(1))
    try:
        ldd = subprocess.run(["ldd", ctx.korvid], capture_output=True, text=True, timeout=30)
    except OSError as e:
        raise Failure(f"ldd is missing: {e}")
    expect(ldd.returncode == 0, f"ldd failed:\n{ldd.stderr}")
    objects = {re.split(r"\.so", l.split()[0])[0] for l in ldd.stdout.splitlines() if l.split()}
    linked = {flag for flag, libs in OUTSIDE_LIBRARIES.items() if objects & set(libs)}
    expect(named == linked, f"configuration names {sorted(named)}, korvid links {sorted(linked)}:\n{line}")
    expect("zlib" in linked, "korvid links zlib")


def quote_for_report(arg):
    """The report's quoting, written independently of the tool."""
    safe = set(range(0x2B, 0x3B)) | set(range(0x40, 0x5B)) | set(range(0x61, 0x7B)) | {0x5F}
    if all(b in safe for b in arg):
        return arg
    out = bytearray(b'"')
    for b in arg:
        if b < 0x20 or b >= 0x7F:
            out += b"\\x%02x" % b
        elif b in b'"$\\`':
            out += b"\\" + bytes([b])
        else:
            out.append(b)
    return bytes(out + b'"')


def only_report(ctx):
    logs = glob.glob(os.path.join(ctx.work, "korvid-*.log"))
    expect(len(logs) == 1, f"report files: {logs}")
    expect(re.fullmatch(r"korvid-\d{8}-\d{6}\.log", os.path.basename(logs[0])), f"name {logs[0]}")
    with open(logs[0], "rb") as f:
        return os.path.basename(logs[0]), f.read()


def case_report(ctx):
    """-report writes the command line with its quoting rules, then every message."""
    args = [b"-report", b"-metadata", b"title=a b", b"-metadata", b"tab=x\ty", b"-metadata", b'q="$\\`',
            b"-metadata", b"http://user:secret@example.com/in.wav", b"-f", b"\xc3\xa9\xff", b"-v", b"info", b"-foo", b"bar"]
    r = ctx.run(args)
    expect(r.status == 1, f"status {r.status}")
    name, report = only_report(ctx)
    lines = report.split(b"\n")
    expect(re.match(rb"korvid started on \d{4}-\d\d-\d\d at \d\d:\d\d:\d\d$", lines[0]), f"line 1: {lines[0]!r}")
    expect(lines[1] == b'Report written to "' + name.encode() + b'"', f"line 2: {lines[1]!r}")
    expect(lines[2] == b"Command line:", f"line 3: {lines[2]!r}")
    shown_args = [ctx.korvid.encode()] + args
    shown_args[shown_args.index(b"http://user:secret@example.com/in.wav")] = b"http://user:***@example.com/in.wav"
    want = b" ".join(quote_for_report(a) for a in shown_args)
    expect(lines[3] == want, f"command line\n{lines[3]!r}\nexpected\n{want!r}")
    expect(b"Unrecognized option 'foo'\n" in report and b"Failed to set value 'bar' for option 'foo'\n" in report,
           "messages in the report")
    expect(b"secret" not in report and b"secret" not in r.err, "password in the clear")
    expect(b"korvid version" in report, "the banner is in the report")


def case_report_from_environment(ctx):
    """KVREPORT set to any value, even empty, writes a report."""
    r = ctx.run(["-loglevel", "error"], env={"KVREPORT": ""})
    expect(r.status == 1, f"status {r.status}")
    _, report = only_report(ctx)
    expect(b"Command line:\n" + ctx.korvid.encode() + b" -loglevel error\n" in report, shown(report))
    expect(b"Hyper fast Audio and Video encoder\n" in report, "info messages reach the report")
    # The report raises the level to verbose until the parser applies -loglevel again.
    expect(b"korvid version" in r.err, "the banner is shown while the report raises the level")
    expect(b"Hyper fast Audio and Video encoder\n" not in r.err, "-loglevel applies after the banner")


def case_report_cannot_be_created(ctx):
    """A report that cannot be opened is an error message. Asked for by the
    environment, logging goes on on the console; asked for by -report, the
    option fails."""
    def run(args, env):
        proc = subprocess.run([ctx.korvid] + args, cwd="/proc", stdin=subprocess.DEVNULL, capture_output=True,
                              env=dict(os.environ, **env), timeout=50)
        r = Run(proc, proc.stdout, proc.stderr)
        check_no_sanitizer_report(r)
        expect(r.status == 1, f"status {r.status}")
        expect(re.search(rb'Failed to open report "korvid-\d{8}-\d{6}\.log": ', r.err), shown(r.err))
        return r
    r = run(["-i", os.path.join(ctx.work, "in.wav")], {"KVREPORT": "1"})
    expect(b"At least one output file must be specified" in r.err, shown(r.err))
    r = run(["-report"], {})
    expect(b"for option 'report'" in r.err, shown(r.err))


class Blocked:
    """A korvid that is blocked reading; the reader side is given by the set-up."""

    def __init__(self, ctx, args, stdin=subprocess.DEVNULL):
        self.proc = subprocess.Popen([ctx.korvid] + args, cwd=ctx.work, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.err = b""
        self.reader = threading.Thread(target=self._read_err, daemon=True)
        self.reader.start()

    def _read_err(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            self.err += chunk

    def wait_for(self, text, timeout=20):
        end = time.time() + timeout
        while text not in self.err:
            expect(time.time() < end and self.proc.poll() is None, f"never printed {text!r}:\n{shown(self.err)}")
            time.sleep(0.02)

    def wait_blocked(self, timeout=20):
        """Until the process sleeps in the kernel."""
        end = time.time() + timeout
        while True:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state == "S":
                time.sleep(0.2)
                return
            expect(time.time() < end, f"state {state}")
            time.sleep(0.02)

    def signal(self, sig, times=1):
        for _ in range(times):
            self.proc.send_signal(sig)
            time.sleep(0.05)

    def finish(self, timeout=30):
        status = self.proc.wait(timeout=timeout)
        self.reader.join(timeout=5)
        self.proc.stdout.close()
        r = Run(self.proc, b"", self.err)
        check_no_sanitizer_report(r)
        return status


def blocked_on_preset(ctx):
    """korvid blocked reading a preset file from a pipe (a FIFO): a read
    after the termination handler is installed."""
    fifo = os.path.join(ctx.work, "preset.fifo")
    os.mkfifo(fifo)
    b = Blocked(ctx, ["-fpre", fifo])
    end = time.time() + 20
    while True:  # a writer can open only once korvid has opened the reading end
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:
            expect(time.time() < end and b.proc.poll() is None, f"korvid never opened the preset:\n{shown(b.err)}")
            time.sleep(0.02)
    os.set_blocking(fd, True)
    writer = os.fdopen(fd, "wb")
    b.wait_blocked()
    return b, writer


def case_signal_fourth_ends_at_once(ctx):
    for sig in (signal.SIGINT, signal.SIGTERM):
        b, writer = blocked_on_preset(ctx)
        b.signal(sig, 3)
        expect(b.proc.poll() is None, "three signals let the run go on")
        b.signal(sig)
        status = b.finish()
        writer.close()
        os.unlink(os.path.join(ctx.work, "preset.fifo"))
        expect(status == 123, f"{sig.name}: status {status}\n{shown(b.err)}")


def case_signal_one_finishes_with_255(ctx):
    for sig in (signal.SIGINT, signal.SIGTERM):
        b, writer = blocked_on_preset(ctx)
        b.signal(sig)
        writer.write(b"# nothing to set\n")
        writer.close()
        status = b.finish()
        os.unlink(os.path.join(ctx.work, "preset.fifo"))
        expect(status == 255, f"{sig.name}: status {status}\n{shown(b.err)}")
        expect(b"Received signal %d: terminating.\n" % sig.value in b.err, shown(b.err))
        expect(b"Use -h to get full help" in b.err, "the run went on after the signal")


def case_signal_at_overwrite_prompt(ctx):
    """The prompt gives SIGINT its default action; SIGTERM still counts."""
    open(os.path.join(ctx.work, "existing.wav"), "wb").close()
    prompt = b"File 'existing.wav' already exists. Overwrite ? [y/N] "
    b = Blocked(ctx, ["-i", "in.wav", "existing.wav"], stdin=subprocess.PIPE)
    b.wait_for(prompt)
    b.wait_blocked()
    b.signal(signal.SIGINT)
    status = b.finish()
    b.proc.stdin.close()
    expect(status == -signal.SIGINT, f"SIGINT at the prompt: status {status}")

    b = Blocked(ctx, ["-i", "in.wav", "existing.wav"], stdin=subprocess.PIPE)
    b.wait_for(prompt)
    b.wait_blocked()
    b.signal(signal.SIGTERM)
    b.proc.stdin.write(b"y\n")
    b.proc.stdin.close()
    status = b.finish()
    expect(status == 255, f"SIGTERM then yes: status {status}\n{shown(b.err)}")
    expect(b"Received signal 15: terminating.\n" in b.err, shown(b.err))


def listing_entries(out, header, footer=b""):
    expect(out.startswith(header), f"header:\n{shown(out)}")
    expect(out.endswith(footer), f"footer:\n{shown(out)}")
    body = out[len(header):len(out) - len(footer)].decode()
    return [line for line in body.split("\n") if line]


def case_listings_sorted(ctx):
    """-formats and -codecs list every name once, in ascending byte order."""
    r = ctx.run(["-formats"])
    expect(r.status == 0, f"status {r.status}")
    lines = listing_entries(r.out, b"File formats:\n D. = Demuxing supported\n .E = Muxing supported\n --\n")
    names = []
    for line in lines:
        m = re.fullmatch(r" ([D ])([E ]) (\S+) *( .*)", line)
        expect(m and (m.group(1) == "D" or m.group(2) == "E"), f"format line {line!r}")
        names.append(m.group(3))
    expect(names == sorted(set(names)), f"format names out of order: {names}")

    r = ctx.run(["-codecs"])
    expect(r.status == 0, f"status {r.status}")
    lines = listing_entries(
        r.out, b"Codecs:\n D...... = Decoding supported\n .E..... = Encoding supported\n ..V.... = Video codec\n"
        b" ..A.... = Audio codec\n ..S.... = Subtitle codec\n ...S... = Supports draw_horiz_band\n"
        b" ....D.. = Supports direct rendering method 1\n .....T. = Supports weird frame truncation\n"
        b" ......F = Supports frame-based multi-threading\n ......S = Supports slice-based multi-threading\n"
        b" ......B = Supports both frame-based and slice-based multi-threading\n --------\n",
        b"\nNote, the names of encoders and decoders do not always match, so there are\n"
        b"several cases where the above table shows encoder only or decoder only entries\n"
        b"even though both encoding and decoding are supported. For example, the h263\n"
        b"decoder corresponds to the h263 and h263p encoders, for file formats it is even\nworse.\n")
    names = []
    for line in lines:
        m = re.fullmatch(r" ([D ])([E ])([VADST?])([S ])([D ])([T ])([BFS ]) (\S+) *(.*)", line)
        expect(m and (m.group(1) == "D" or m.group(2) == "E"), f"codec line {line!r}")
        names.append(m.group(8))
    expect(names == sorted(set(names)), f"codec names out of order: {names}")


FUNCTIONS = {
    "listings_sorted": case_listings_sorted,
    "help_layout": case_help_layout,
    "version": case_version,
    "banner": case_banner,
    "configuration_names_linked_libraries": case_configuration_names_linked_libraries,
    "report": case_report,
    "report_from_environment": case_report_from_environment,
    "report_cannot_be_created": case_report_cannot_be_created,
    "signal_fourth_ends_at_once": case_signal_fourth_ends_at_once,
    "signal_one_finishes_with_255": case_signal_one_finishes_with_255,
    "signal_at_overwrite_prompt": case_signal_at_overwrite_prompt,
}


def main():
    a = media.case_args(list(TABLE) + list(FUNCTIONS), "--table")
    work = media.case_work(a)
    with open(os.path.join(work, "in.wav"), "wb") as f:
        f.write(small_wav())
    ctx = Context(os.path.abspath(a.korvid), work, a.table)
    return media.run_case(a.case, lambda: run_table_case(ctx, a.case) if a.case in TABLE else FUNCTIONS[a.case](ctx),
                          (Failure,))


if __name__ == "__main__":
    sys.exit(main())
