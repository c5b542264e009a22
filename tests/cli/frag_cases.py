#!/usr/bin/env python3
"""End-to-end cases of fragmented MP4 and Smooth Streaming output written by
korvid. Inputs are Matroska files with H.264 (libx264) and AAC (vo-aacenc)
that the tool makes from its "graph" input; mkvinfo -s lists their frames
(size, timestamp, key flag, Adler-32). What korvid writes is read by
GStreamer's qtdemux, by mp4box and codem-isoboxer from npm
(tests/cli/node/isocheck.js), by mediainfo and, for the live manifest, by
xmllint; the bytes each "trun" points at are checked against mkvinfo's
Adler-32 of the frames.

    frag_cases.py --list
    frag_cases.py --korvid PATH --work DIR --case NAME
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from mov_cases import Ctx, Failure, expect  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ISOCHECK = os.path.join(HERE, "node", "isocheck.js")
TOOLS = ["gst-launch-1.0", "lame", "mediainfo", "mkvinfo", "mkvmerge", "node", "sox", "xmllint"]
CASES = {}

KEY, DELTA = 0x02000000, 0x01010000


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def korvid(ctx, *args, **kw):
    return subprocess.run([ctx.korvid, "-y", "-loglevel", "error", *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=110, **kw)


def ok(ctx, *args):
    r = korvid(ctx, *args)
    expect(r.returncode == 0, f"korvid {' '.join(args)}: status {r.returncode}\n"
                              f"{r.stderr.decode(errors='replace')[-800:]}")
    return r


def make_mkv(ctx, name, seconds, size="160x120", gop=25):
    """H.264 from korvid's libx264 without B-frames (stream copy keeps
    dts = pts) and MP3 from lame (a sox sweep, no dither), put together by
    mkvmerge."""
    path = ctx.path(name)
    video, wav, mp3 = ctx.path(name + ".v.mkv"), ctx.path(name + ".wav"), ctx.path(name + ".mp3")
    ok(ctx, "-f", "graph", "-i", f"testsrc=s={size}:r=25:d={seconds}", "-c:v", "libx264", "-bf", "0", "-g",
       str(gop), "-threads", "1", video)
    media.sox_wav(wav, seconds=seconds, rate=44100, channels=2)
    subprocess.run(["lame", "--quiet", "-b", "128", "--resample", "44.1", wav, mp3], check=True, timeout=120)
    subprocess.run(["mkvmerge", "-q", "-o", path, video, "--disable-lacing", mp3], check=True, timeout=120)
    return path


FRAME = re.compile(r"^(\w) frame, track (\d+), timestamp (-?)(\d+):(\d+):(\d+)\.(\d+), size (\d+), adler 0x([0-9a-f]+)")


def mkv_frames(path):
    """Per Matroska track number: (key, timestamp in ns, size, adler32) of each frame, in order."""
    text = subprocess.run(["mkvinfo", "-s", path], capture_output=True, check=True, text=True, timeout=60).stdout
    out = {}
    for line in text.splitlines():
        m = FRAME.match(line)
        if not m:
            continue
        ns = ((int(m[4]) * 60 + int(m[5])) * 60 + int(m[6])) * 1000000000 + int(m[7])
        out.setdefault(int(m[2]), []).append((m[1] == "I", -ns if m[3] else ns, int(m[8]), int(m[9], 16)))
    return out


def iso(path):
    r = subprocess.run(["node", ISOCHECK, path], capture_output=True, timeout=60)
    expect(r.returncode == 0, f"isocheck {path}: {r.stderr.decode(errors='replace')[-600:]}")
    return json.loads(r.stdout)


BUFFER = re.compile(r"chain.*?\((\d+) bytes, dts: ([^,]+), pts: ([^,]+),.*?flags: ([0-9a-f]+)")


def gst_ns(text):
    h, m, s = text.split(":")
    sec, frac = s.split(".")
    return ((int(h) * 60 + int(m)) * 60 + int(sec)) * 1000000000 + int(frac)


def qtdemux(path, pad):
    """(size, pts ns, key) of every buffer qtdemux hands out on pad."""
    text = subprocess.run(["gst-launch-1.0", "filesrc", "location=" + path, "!", "qtdemux", "name=d", "d." + pad,
                           "!", "fakesink", "silent=false", "-v"], capture_output=True, check=True, text=True,
                          timeout=60).stdout
    return [(int(m[0]), gst_ns(m[2]), not int(m[3], 16) & 0x2000) for m in BUFFER.findall(text)]


def fragment_samples(info, data):
    """Per track id, the samples of every trun in file order: (moof index,
    decode time, duration, size, flags, cts, adler32 of the bytes the data
    offset locates); and per track the decode time at each moof it opens."""
    trex = {t[0]: t for t in info["iso"]["trex"]}
    times, out = {}, {}
    for n, moof in enumerate(info["iso"]["moofs"]):
        for traf in moof["trafs"]:
            h, r = traf["tfhd"], traf["trun"]
            tid = h["track_ID"]
            d_dur = h["default_sample_duration"] if h["flags"] & 0x08 else trex[tid][2]
            d_size = h["default_sample_size"] if h["flags"] & 0x10 else trex[tid][3]
            d_flags = h["default_sample_flags"] if h["flags"] & 0x20 else trex[tid][4]
            pos = h["base_data_offset"] + r["data_offset"]
            for k, (dur, size, flags, cts) in enumerate(r["samples"]):
                dur = d_dur if dur is None else dur
                size = d_size if size is None else size
                if flags is None:
                    flags = r["first_sample_flags"] if k == 0 and r["flags"] & 0x004 else d_flags
                t = times.get(tid, 0)
                out.setdefault(tid, []).append((n, t, dur, size, flags, cts or 0, zlib.adler32(data[pos:pos + size])))
                times[tid] = t + dur
                pos += size
    return out


def check_fragments(path, mkv, video_scale=1000, separate=False, empty_moov=True, need_moof=True):
    """The structure of a fragmented file, read by codem-isoboxer and mp4box,
    against the Matroska frames it was copied from (video track 1 = mkv 1,
    audio track 2 = mkv 2)."""
    with open(path, "rb") as f:
        data = f.read()
    info = iso(path)
    top = info["iso"]["top"]
    kinds = [b["type"] for b in top]
    expect(kinds[0] == "ftyp" and kinds[1] == "moov" and kinds[-1] == "mfra", f"top-level boxes {kinds}")
    expect(sum(b["size"] for b in top) == len(data), "top-level boxes do not cover the file")
    moofs = info["iso"]["moofs"]
    expect(moofs or not need_moof, "no moof")
    # mfhd counts up from 1 (the first fragment of a movie box without
    # empty_moov is fragment 0 and has no moof).
    expect([m["sequence"] for m in moofs] == list(range(1, len(moofs) + 1)), "mfhd sequence numbers")
    expect(info["iso"]["trex"] == [[1, 1, 0, 0, 0], [2, 1, 0, 0, 0]], f"trex {info['iso']['trex']}")
    expect(info["iso"]["mvhd"]["next_track_ID"] == 3, f"mvhd {info['iso']['mvhd']}")
    offsets = [b["offset"] for b in top if b["type"] == "moof"]
    for m, off in zip(moofs, offsets):
        expect(m["offset"] == off, "moof offsets")
        expect(len(m["trafs"]) == 1 if separate else m["trafs"], f"trafs of moof at {off}")
        for traf in m["trafs"]:
            h, r = traf["tfhd"], traf["trun"]
            expect(h["flags"] == 0x39 and h["base_data_offset"] == off, f"tfhd {h} of moof at {off}")
            expect(h["default_sample_flags"] == (DELTA if h["track_ID"] == 1 else KEY), f"default flags {h}")
            # Defaults: the first sample's size and duration.
            s0 = r["samples"][0]
            expect(s0[1] is None or s0[1] == h["default_sample_size"], f"default size {h} {s0}")
            if r["flags"] & 0x600 == 0 and r["flags"] & 0x100 == 0:
                expect(r["flags"] == 0x005, f"trun flags {r['flags']:#x} with every value default")
            expect(r["flags"] & 0x001, "trun without data offset")
            expect(bool(r["flags"] & 0x004) != bool(r["flags"] & 0x400), f"trun flags {r['flags']:#x}")
    per_track = fragment_samples(info, data)
    # Every sample's bytes, size, time and key flag, against mkvinfo.
    for tid in (1, 2):
        got, want = per_track.get(tid, []), mkv[tid]
        expect(len(got) + (0 if empty_moov else first_fragment_count(info, tid)) == len(want),
               f"track {tid}: {len(got)} fragment samples for {len(want)} frames")
        skip = len(want) - len(got)
        for k, (g, w) in enumerate(zip(got, want[skip:])):
            n, t, dur, size, flags, cts, adler = g
            expect(size == w[2] and adler == w[3], f"track {tid} sample {k + skip}: bytes differ")
            expect((flags == KEY) == w[0] if tid == 1 else flags == KEY, f"track {tid} sample {k}: flags {flags:#x}")
    # mp4box reads the whole file: every frame with its timestamp (counted
    # from the track's first, as fragments carry no edit list) and key flag.
    # Its reader starts the first moof at time 0 when samples of the movie
    # box came before, so times are compared with empty_moov only (qtdemux
    # checks the others).
    for tid, scale in ((1, video_scale), (2, 44100)):
        got, want = info["mp4box"]["samples"][str(tid)], mkv[tid]
        expect(len(got) == len(want), f"mp4box: track {tid} has {len(got)} samples for {len(want)}")
        for k, (g, w) in enumerate(zip(got, want)):
            expect(g[0] == w[2] and bool(g[3]) == w[0], f"mp4box: track {tid} sample {k} {g} != {w}")
            ms, want_ms = g[2] * 1000 / scale, (w[1] - want[0][1]) / 1e6
            expect(not empty_moov or abs(ms - want_ms) <= (0 if tid == 1 else 1),
                   f"mp4box: track {tid} sample {k} at {ms} ms, mkv {want_ms} ms")
    # tfra: the track that opens each moof, its decode time there, mfro.
    tfra = {t["track_ID"]: t for t in info["iso"]["tfra"]}
    openers = {}
    for n, m in enumerate(moofs):
        tid = m["trafs"][0]["tfhd"]["track_ID"]
        start = next(s[1] for s in per_track[tid] if s[0] == n)
        openers.setdefault(tid, []).append([start + first_fragment_duration(info, mkv, tid, empty_moov), offsets[n]])
    expect(sorted(tfra) == sorted(openers), f"tfra tracks {sorted(tfra)}, moof openers {sorted(openers)}")
    for tid, entries in openers.items():
        expect([e[:2] for e in tfra[tid]["entries"]] == entries, f"tfra of track {tid}")
        expect(all(e[2:] == [1, 1, 1] for e in tfra[tid]["entries"]), "tfra numbers")
    mfra = top[-1]
    expect(info["iso"]["mfro"] == [mfra["size"]], f"mfro {info['iso']['mfro']} for mfra of {mfra['size']}")
    return info, per_track


def first_fragment_count(info, tid):
    return info["mp4box"]["samples"][str(tid)] and next(
        t["nb_samples"] for t in info["mp4box"]["tracks"] if t["id"] == tid) - sum(
        m["trafs"][i]["trun"]["sample_count"] for m in info["iso"]["moofs"] for i in range(len(m["trafs"]))
        if m["trafs"][i]["tfhd"]["track_ID"] == tid)


def first_fragment_duration(info, mkv, tid, empty_moov):
    """Decode time covered by the samples of the movie box (no empty_moov),
    from the Matroska timestamps (milliseconds) in the track's timescale."""
    if empty_moov:
        return 0
    n = first_fragment_count(info, tid)
    scale = next(t["timescale"] for t in info["mp4box"]["tracks"] if t["id"] == tid)
    return round((mkv[tid][n][1] - mkv[tid][0][1]) / 1e6 * scale / 1000)


def opens_on_key_frames(per_track):
    """Whether each fragment of the video opens on a key frame."""
    firsts = {}
    for n, _t, _d, _s, flags, _c, _a in per_track[1]:
        firsts.setdefault(n, flags)
    return all(v == KEY for v in firsts.values())


def check_qtdemux(path, mkv):
    v = qtdemux(path, "video_0")
    want = [(w[2], w[1], w[0]) for w in mkv[1]]
    expect(v == want, f"qtdemux video differs: {v[:3]} ... for {want[:3]}")
    a = qtdemux(path, "audio_0")
    expect([x[0] for x in a] == [w[2] for w in mkv[2]], "qtdemux audio sizes differ")
    start = mkv[2][0][1]
    expect(all(abs(x[1] - (w[1] - start)) <= 1000000 for x, w in zip(a, mkv[2])), "qtdemux audio times differ")


@case
def pipe_equals_file(ctx):
    """frag_keyframe+empty_moov into a pipe gives the bytes of the same run
    into a file; also with one big moof (over 32 KiB) written at the end."""
    src = make_mkv(ctx, "in.mkv", 100, size="64x48", gop=50)
    mkv = mkv_frames(src)
    for flags in ("frag_keyframe+empty_moov", "empty_moov"):
        out = ctx.path(flags + ".mp4")
        ok(ctx, "-i", src, "-c", "copy", "-movflags", flags, out)
        piped = subprocess.run(f"'{ctx.korvid}' -loglevel error -i '{src}' -c copy -movflags {flags} -f mp4 - | cat",
                               shell=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=110)
        expect(piped.returncode == 0 and piped.stderr == b"", f"{flags}: pipe run: {piped.stderr[-400:]!r}")
        with open(out, "rb") as f:
            expect(f.read() == piped.stdout, f"{flags}: the pipe's bytes differ from the file's")
        info, per_track = check_fragments(out, mkv)
        biggest = max(m["size"] for m in info["iso"]["moofs"])
        if flags == "empty_moov":
            expect(len(info["iso"]["moofs"]) == 1 and biggest > 32768, f"one moof of {biggest} bytes")
        else:
            expect(len(info["iso"]["moofs"]) >= 50 and opens_on_key_frames(per_track), "one fragment per key frame")
        check_qtdemux(out, mkv)


# movflags and options; whether the first fragment is in the movie box;
# separate moofs; what the fragments must show.
OPTION_SETS = [
    ("keyframe", ["-movflags", "frag_keyframe+empty_moov"], True, False, "gop"),
    ("min_duration", ["-movflags", "frag_keyframe+empty_moov", "-min_frag_duration", "2500000"], True, False, "min"),
    ("duration", ["-movflags", "empty_moov", "-frag_duration", "1500000"], True, False, "duration"),
    ("size", ["-movflags", "empty_moov", "-frag_size", "30000"], True, False, "size"),
    ("separate", ["-movflags", "frag_keyframe+empty_moov+separate_moof"], True, True, "gop"),
    ("moov_first", ["-movflags", "frag_keyframe"], False, False, "gop"),
    ("custom", ["-movflags", "frag_custom"], False, False, "custom"),
]


@case
def option_sets(ctx):
    src = make_mkv(ctx, "in.mkv", 8, gop=25)
    mkv = mkv_frames(src)
    for name, args, empty_moov, separate, what in OPTION_SETS:
        out = ctx.path(name + ".mp4")
        ok(ctx, "-i", src, "-c", "copy", *args, out)
        try:
            info, per_track = check_fragments(out, mkv, separate=separate, empty_moov=empty_moov,
                                              need_moof=what != "custom")
            check_qtdemux(out, mkv)
        except Failure as e:
            raise Failure(f"{name}: {e}")
        moofs = info["iso"]["moofs"]
        video = per_track.get(1, [])
        starts = sorted({s[0] for s in video})
        durations = [sum(s[2] for s in video if s[0] == n) for n in starts]
        if what in ("gop", "min"):
            expect(opens_on_key_frames(per_track), f"{name}: a fragment opens without a key frame")
        if what == "gop":
            keys = sum(1 for f in mkv[1] if f[0])
            expect(len(starts) == keys - (0 if empty_moov else 1), f"{name}: {len(starts)} video fragments for "
                                                                    f"{keys} key frames")
        elif what == "min":
            expect(all(d >= 2500 for d in durations[:-1]), f"{name}: fragments of {durations} ms")
            expect(len(starts) == 3, f"{name}: {len(starts)} fragments")
        elif what == "duration":
            # Cut before the packet that reaches 1.5 s (a frame without
            # duration waits for the next fragment): 1.5 s within a frame.
            expect(all(1460 <= d <= 1540 for d in durations[:-1]), f"{name}: fragments of {durations} ms")
        elif what == "size":
            sizes = [os.path.getsize(out)]
            mdats = [b["size"] - 8 for b in info["iso"]["top"] if b["type"] == "mdat"]
            expect(all(s < 30000 + 2000 for s in mdats), f"{name}: mdat payloads {mdats} {sizes}")
        elif what == "custom":
            # Nobody asked for a flush: the trailer writes the one fragment,
            # inside the movie box.
            expect(not moofs and [b["type"] for b in info["iso"]["top"]] == ["ftyp", "moov", "mdat", "mfra"],
                   f"{name}: {[b['type'] for b in info['iso']['top']]}")
        if separate:
            expect(any(m["trafs"][0]["tfhd"]["track_ID"] == 2 for m in moofs), f"{name}: no audio moof")


@case
def track_without_packets(ctx):
    """The audio of the input starts at 5 s (mkvmerge --sync) and the output
    stops at 3 s: the audio track gets no packet. The trailer still writes
    the buffered fragment (inside the movie box), and the silent track keeps
    its trak and trex."""
    make_mkv(ctx, "in.mkv", 4)
    src = ctx.path("delayed.mkv")
    subprocess.run(["mkvmerge", "-q", "-o", src, ctx.path("in.mkv.v.mkv"), "--sync", "0:5000",
                    ctx.path("in.mkv.mp3")], check=True, timeout=60)
    out = ctx.path("out.mp4")
    ok(ctx, "-i", src, "-c", "copy", "-t", "3", "-movflags", "frag_keyframe", out)
    info = iso(out)
    top = [b["type"] for b in info["iso"]["top"]]
    expect(top == ["ftyp", "moov", "mdat", "mfra"], f"top-level boxes {top}")
    expect(info["iso"]["trex"] == [[1, 1, 0, 0, 0], [2, 1, 0, 0, 0]], f"trex {info['iso']['trex']}")
    expect(info["iso"]["mvhd"]["next_track_ID"] == 3, f"mvhd {info['iso']['mvhd']}")
    want = mkv_frames(src)[1][:75]
    got = info["mp4box"]["samples"]["1"]
    expect([(g[0], bool(g[3])) for g in got] == [(w[2], w[0]) for w in want], "video samples differ")
    expect(info["mp4box"]["samples"]["2"] == [], "audio samples in the silent track")
    v = qtdemux(out, "video_0")
    expect(v == [(w[2], w[1], w[0]) for w in want], f"qtdemux reads {len(v)} frames: {v[-2:]}")


def avcc_parameter_sets(data):
    """SPS and PPS of the first avcC box, each behind 00 00 00 01."""
    at = data.find(b"avcC") + 4
    expect(at > 4, "no avcC")
    out, p = b"", at + 5
    for kind in range(2):
        count = data[p] & (0x1F if kind == 0 else 0xFF)
        p += 1
        for _ in range(count):
            n = int.from_bytes(data[p:p + 2], "big")
            out += b"\0\0\0\1" + data[p + 2:p + 2 + n]
            p += 2 + n
    return out


@case
def ismv_live(ctx):
    src = ctx.path("in.mkv")
    ok(ctx, "-f", "graph", "-i", "testsrc=s=160x120:r=25:d=16", "-f", "graph", "-i",
       "aevalsrc=0.5*sin(440*2*PI*t)|0.25*sin(880*2*PI*t):s=44100:d=16", "-c:v", "rawvideo", "-c:a", "pcm_s16le",
       src)
    out = ctx.path("out.ismv")
    ok(ctx, "-i", src, "-c:v", "libx264", "-g", "50", "-threads", "1", "-b:v", "200k", "-c:a", "libvo_aacenc",
       "-b:a", "64k", "-ism_lookahead", "2", "-movflags", "isml", "-f", "ismv", out)
    with open(out, "rb") as f:
        data = f.read()
    info = iso(out)
    top = info["iso"]["top"]
    expect([b["type"] for b in top[:3]] == ["ftyp", "uuid", "moov"], f"head {[b['type'] for b in top[:3]]}")
    expect(data[8:12] == b"isml" and data[16:24] == b"piffiso2", f"ftyp {data[:24]!r}")
    expect(top[-1]["type"] == "mfra" and top[-1]["size"] == 8, f"mfra {top[-1]}")
    expect(all(m[0] == 10000000 and m[1] == 1 for m in info["iso"]["mdhd"]), f"mdhd {info['iso']['mdhd']}")
    expect(all(t[1] == 1 for t in info["iso"]["tkhd"]), f"tkhd {info['iso']['tkhd']}")
    moofs = info["iso"]["moofs"]
    expect(len(moofs) >= 6, f"{len(moofs)} moofs")
    records = {}
    for m in moofs:
        expect(len(m["trafs"]) == 1, "one traf per moof")
        traf = m["trafs"][0]
        h, r = traf["tfhd"], traf["trun"]
        expect(h["flags"] == 0x21 and h["base_data_offset"] == m["offset"], f"tfhd {h}")
        expect(r["flags"] & 0x301 == 0x301, f"trun flags {r['flags']:#x}")
        expect(traf["children"][2] == "uuid:6d1d9b0542d544e680e2141daff757b2", f"traf children {traf['children']}")
        dur = sum(s[0] for s in r["samples"])
        records.setdefault(h["track_ID"], []).append(dur)
    # tfxd: each fragment's start and duration; tfrf: the next ones (at most 2).
    uuids = info["mp4box"]["uuids"]
    expect(len(uuids) == len(moofs), "mp4box found other trafs")
    for tid, durations in records.items():
        mine = [u for u in uuids if u["track"] == tid]
        starts = [sum(durations[:k]) for k in range(len(durations))]
        expect([u["tfxd"] for u in mine] == [[s, d] for s, d in zip(starts, durations)], f"tfxd of track {tid}")
        for k, u in enumerate(mine):
            want = [[starts[j], durations[j]] for j in range(k + 1, min(k + 3, len(durations)))]
            expect(u["tfrf"] == (want or None), f"tfrf of track {tid} fragment {k}: {u['tfrf']} for {want}")
    # The manifest: SMIL 2.0 with one element per track.
    manifest = data[top[1]["offset"] + 28:top[1]["offset"] + top[1]["size"]]
    expect(top[1]["usertype"] == "a5d40b30e81411ddba2f0800200c9a66", f"manifest uuid {top[1]['usertype']}")
    xml = ctx.path("manifest.xml")
    with open(xml, "wb") as f:
        f.write(manifest)
    lint = subprocess.run(["xmllint", "--noout", xml], capture_output=True, timeout=30)
    expect(lint.returncode == 0, f"xmllint: {lint.stderr.decode()}")
    root = ET.fromstring(manifest)
    ns = "{http://www.w3.org/2001/SMIL20/Language}"
    expect(root.tag == ns + "smil", f"root {root.tag}")
    tracks = root.findall(f"{ns}body/{ns}switch/*")
    expect([t.tag for t in tracks] == [ns + "video", ns + "audio"], f"manifest tracks {[t.tag for t in tracks]}")
    params = [{p.get("name"): p.get("value") for p in t.findall(ns + "param")} for t in tracks]
    v, a = params
    expect(v["trackID"] == "1" and v["FourCC"] == "H264" and v["MaxWidth"] == "160" and v["DisplayHeight"] == "120",
           f"video params {v}")
    expect(v["systemBitrate"] == "200000" == tracks[0].get("systemBitrate"), f"video bit rate {v}")
    expect(bytes.fromhex(v["CodecPrivateData"]) == avcc_parameter_sets(data), "CodecPrivateData of the video")
    # AAC-LC, 44100 Hz (index 4), two channels.
    expect(a == {"systemBitrate": "64000", "trackID": "2", "FourCC": "AACL", "CodecPrivateData": "1210",
                 "AudioTag": "255", "Channels": "2", "SamplingRate": "44100", "BitsPerSample": "16",
                 "PacketSize": "4"}, f"audio params {a}")
    # qtdemux and mediainfo read it.
    expect(media.mediainfo(out, "Video;%Format%|%Width%") == "AVC|160", media.mediainfo(out, "Video;%Format%|%Width%"))
    expect(len(qtdemux(out, "video_0")) == 400, "qtdemux video frames")


@case
def refusals(ctx):
    src = make_mkv(ctx, "in.mkv", 1)
    rows = [
        (["-ism_lookahead", "2", "-f", "ismv", "-"], "muxer does not support non seekable output"),
        (["-ism_lookahead", "256", "-f", "ismv", ctx.path("x.ismv")], "ism_lookahead 256 is more than"),
        (["-f", "mp4", "-"], "muxer does not support non seekable output"),
    ]
    for args, message in rows:
        r = subprocess.run([ctx.korvid, "-y", "-i", src, "-c", "copy", *args], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        expect(r.returncode == 1, f"{args}: status {r.returncode}")
        expect(message.encode() in r.stderr, f"{args}: {r.stderr[-400:]!r}")
        expect(r.stdout == b"", f"{args}: wrote {len(r.stdout)} bytes")


def main():
    return media.case_main(CASES, TOOLS, Ctx, Failure)


if __name__ == "__main__":
    sys.exit(main())
