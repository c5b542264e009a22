#!/usr/bin/env python3
"""End-to-end cases of writing MPEG transport streams with stream copy:
`korvid -i in.avi -c copy out.ts` in variable and constant rate, m2ts, audio
only, and the refusals.

The input AVI holds H.264 from x264enc and MP3 from lamemp3enc, muxed by
GStreamer's avimux; the outputs are read by tshark (section CRCs, continuity,
PCRs), tstools (tsinfo, ts2es), mediainfo and mkvmerge, and the elementary
streams that ts2es extracts are compared with the ones GStreamer's avidemux
reads from the input.

    mpegts_cases.py --list
    mpegts_cases.py --korvid PATH --work DIR --case NAME
"""
import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media  # noqa: E402
from cli_cases import Context, Failure, expect, shown  # noqa: E402

AUD = bytes([0, 0, 0, 1, 9])


def tool_run(args, timeout=60):
    return subprocess.run([media.tool(args[0])] + args[1:], check=True, capture_output=True, timeout=timeout).stdout


def setup_inputs(ctx):
    """2 s of 160x120 H.264 at 25 fps (key frame every 10, B-frames) and MP3."""
    tool_run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=50", "pattern=ball", "!",
              "video/x-raw,width=160,height=120,framerate=25/1", "!", "x264enc", "key-int-max=10", "bframes=2", "!",
              "video/x-h264,stream-format=byte-stream", "!", "avimux", "name=m", "!", "filesink",
              "location=" + path(ctx, "in.avi"), "audiotestsrc", "num-buffers=84", "samplesperbuffer=1152", "!",
              "audio/x-raw,rate=48000,channels=2", "!", "lamemp3enc", "!", "m."])


def path(ctx, name):
    return os.path.join(ctx.work, name)


def ok(ctx, args):
    r = ctx.run(["-v", "error"] + args)
    expect(r.status == 0, f"{args}: status {r.status}\n{shown(r.err)}")
    return r


def fails(ctx, args, message, created=()):
    r = ctx.run(args)
    expect(r.status == 1, f"{args}: status {r.status}, expected 1\n{shown(r.err)}")
    expect(message in r.err, f"{args}: no {message!r} in\n{shown(r.err)}")
    for name in created:
        expect(not os.path.exists(path(ctx, name)), f"{args}: {name} was created")


def source_streams(ctx):
    """The H.264 and MP3 of in.avi as GStreamer's avidemux hands them out."""
    out = {}
    for caps, name in (("video/x-h264", "src.h264"), ("audio/mpeg", "src.mp3")):
        tool_run(["gst-launch-1.0", "-q", "filesrc", "location=" + path(ctx, "in.avi"), "!", "avidemux", "!", caps,
                  "!", "filesink", "location=" + path(ctx, name)])
        with open(path(ctx, name), "rb") as f:
            out[caps] = f.read()
    return out


def ts2es(ctx, ts, pid, m2ts=False):
    name = f"{os.path.basename(ts)}.{pid}.es"
    tool_run(["ts2es", "-pid", str(pid)] + (["-m2ts"] if m2ts else []) + [ts, path(ctx, name)])
    with open(path(ctx, name), "rb") as f:
        return f.read()


def tshark_fields(ts, fields, display=None):
    args = ["tshark", "-r", ts, "-o", "mpeg_sect.verify_crc:TRUE", "-T", "fields"]
    if display:
        args += ["-Y", display]
    for f in fields:
        args += ["-e", f]
    rows = []
    for line in tool_run(args).decode().splitlines():
        rows.append(line.split("\t"))
    return rows


def check_transport(ts, m2ts=False):
    """Every section CRC good, no expert complaint (continuity drops among
    them), PCRs rising; returns the PCRs as (packet number, value)."""
    crcs = [r[0] for r in tshark_fields(ts, ["mpeg_sect.crc.status"], "mpeg_sect.crc.status")]
    expect(crcs and all(c == "1" for c in crcs), f"{ts}: section CRC states {crcs}")
    expert = [r for r in tshark_fields(ts, ["_ws.expert.message"], "_ws.expert") if r[0]]
    expect(not expert, f"{ts}: tshark reports {expert[:5]}")
    pcrs = [(int(n), int(v, 16)) for n, v in tshark_fields(ts, ["frame.number", "mp2t.af.pcr"], "mp2t.af.pcr")]
    expect(len(pcrs) > 3, f"{ts}: {len(pcrs)} PCRs")
    expect(all(b[1] > a[1] for a, b in zip(pcrs, pcrs[1:])), f"{ts}: PCRs not rising")
    # PES timestamps: DTS rising per PID, PTS never before DTS.
    last = {}
    for pid, pts, dts in tshark_fields(ts, ["mp2t.pid", "mpeg-pes.pts", "mpeg-pes.dts"], "mpeg-pes.pts"):
        p = float(pts)
        d = float(dts) if dts else p
        expect(p >= d, f"{ts}: pts {p} < dts {d}")
        expect(d > last.get(pid, -1), f"{ts}: dts {d} not rising on {pid}")
        last[pid] = d
    return pcrs


def tsinfo(ts, lines=()):
    """What tsinfo says of the file, which must hold each of the lines."""
    info = tool_run(["tsinfo", ts]).decode()
    for line in lines:
        expect(line in info, f"tsinfo: no {line!r} in\n{info}")
    return info


def case_copy_h264_mp3(ctx):
    ok(ctx, ["-i", "in.avi", "-c", "copy", "-metadata", "service_name=Kanal", "-metadata", "service_provider=Korvid TV",
             "-metadata:s:a:0", "language=fra", "out.ts"])
    ts = path(ctx, "out.ts")
    expect(os.path.getsize(ts) % 188 == 0, "whole packets")
    check_transport(ts)
    tsinfo(ts, ("PCR PID 0100 (256)", "PID 0100 ( 256) -> Stream type 1b ( 27) H.264",
                "PID 0101 ( 257) -> Stream type 03 (  3) 11172-3 audio"))
    expect(media.mediainfo(ts, "Video;%Format%|%Width%x%Height%|%ID%") == "AVC|160x120|256", "mediainfo video")
    expect(media.mediainfo(ts, "Audio;%Format%|%Format_Profile%|%Language%") == "MPEG Audio|Layer 3|fr",
           media.mediainfo(ts, "Audio;%Format%|%Format_Profile%|%Language%"))
    mkv = json.loads(tool_run(["mkvmerge", "-J", ts]))
    expect(mkv["container"]["recognized"], "mkvmerge recognises it")
    expect(mkv["container"]["properties"]["programs"] == [{"program_number": 1, "service_name": "Kanal",
                                                            "service_provider": "Korvid TV"}], str(mkv["container"]))
    expect([t["codec"] for t in mkv["tracks"]] == ["AVC/H.264/MPEG-4p10", "MP3"], str(mkv["tracks"]))
    # Byte for byte: x264enc writes its own delimiters, so none are added.
    src = source_streams(ctx)
    h264 = ts2es(ctx, ts, 256)
    expect(h264 == src["video/x-h264"], f"H.264: {len(h264)} bytes against {len(src['video/x-h264'])}")
    expect(h264.count(AUD) == 50, "one delimiter per picture")
    expect(ts2es(ctx, ts, 257) == src["audio/mpeg"], "MP3 frames")
    # The muxer never seeks: a pipe gets the same bytes as the file.
    r = ok(ctx, ["-i", "in.avi", "-c", "copy", "-metadata", "service_name=Kanal", "-metadata",
                 "service_provider=Korvid TV", "-metadata:s:a:0", "language=fra", "-f", "mpegts", "-"])
    with open(ts, "rb") as f:
        expect(r.out == f.read(), f"standard output: {len(r.out)} bytes against {os.path.getsize(ts)}")


def case_h264_gains_delimiters(ctx):
    """x264 without its own delimiters: each picture gains 00 00 00 01 09 F0
    in front, and nothing else changes."""
    tool_run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=30", "pattern=ball", "!",
              "video/x-raw,width=160,height=120,framerate=25/1", "!", "x264enc", "aud=false", "key-int-max=10", "!",
              "video/x-h264,stream-format=byte-stream", "!", "avimux", "!", "filesink",
              "location=" + path(ctx, "noaud.avi")])
    ok(ctx, ["-i", "noaud.avi", "-c", "copy", "noaud.ts"])
    ts = path(ctx, "noaud.ts")
    check_transport(ts)
    tool_run(["gst-launch-1.0", "-q", "filesrc", "location=" + path(ctx, "noaud.avi"), "!", "avidemux", "!",
              "video/x-h264", "!", "filesink", "location=" + path(ctx, "noaud.h264")])
    with open(path(ctx, "noaud.h264"), "rb") as f:
        src = f.read()
    out = ts2es(ctx, ts, 256)
    delimiter = bytes([0, 0, 0, 1, 9, 0xF0])
    expect(AUD not in src, "x264enc wrote delimiters")
    expect(out.count(delimiter) == 30 and out.startswith(delimiter), f"{out.count(delimiter)} delimiters")
    expect(out.replace(delimiter, b"") == src, "the rest is x264's")


def case_stream_ids_and_audio_only(ctx):
    ok(ctx, ["-i", "in.avi", "-c", "copy", "-streamid", "0:0x300", "-streamid", "1:0x301", "-mpegts_service_id", "7",
             "-mpegts_pmt_start_pid", "0x40", "ids.ts"])
    tsinfo(path(ctx, "ids.ts"), ("Program 7 -> PID 0040 (64)", "PCR PID 0300 (768)", "PID 0301 ( 769)"))
    # Audio only: the PCR rides on the audio PID.
    ok(ctx, ["-i", "in.avi", "-vn", "-c", "copy", "audio.ts"])
    ts = path(ctx, "audio.ts")
    check_transport(ts)
    info = tsinfo(ts)
    expect("PCR PID 0100 (256)" in info and "Stream type 03" in info and "Stream type 1b" not in info, info)
    expect(ts2es(ctx, ts, 256) == source_streams(ctx)["audio/mpeg"], "MP3 frames")


def case_mp2_grouped(ctx):
    """MP2 frames from twolame (384 bytes at 128 kb/s) share PES packets of at
    most 2930 bytes: seven to a packet."""
    tool_run(["gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=100", "samplesperbuffer=1152", "!",
              "audio/x-raw,rate=48000,channels=2", "!", "twolamemp2enc", "bitrate=128", "!", "avimux", "!",
              "filesink", "location=" + path(ctx, "mp2.avi")])
    ok(ctx, ["-i", "mp2.avi", "-c", "copy", "mp2.ts"])
    ts = path(ctx, "mp2.ts")
    check_transport(ts)
    lengths = [int(r[0]) for r in tshark_fields(ts, ["mpeg-pes.length"], "mpeg-pes.pts")]
    # PES_packet_length counts the 8 bytes of header after it.
    expect(all(n - 8 <= 2930 for n in lengths), f"PES lengths {lengths}")
    expect(lengths.count(7 * 384 + 8) == len(lengths) - 1, f"PES lengths {lengths}")
    expect(media.mediainfo(ts, "Audio;%Format%|%Format_Profile%") == "MPEG Audio|Layer 2", "mediainfo")
    tool_run(["gst-launch-1.0", "-q", "filesrc", "location=" + path(ctx, "mp2.avi"), "!", "avidemux", "!",
              "audio/mpeg", "!", "filesink", "location=" + path(ctx, "src.mp2")])
    with open(path(ctx, "src.mp2"), "rb") as f:
        expect(ts2es(ctx, ts, 256) == f.read(), "MP2 frames")


def check_constant_rate(ts, rate, seconds):
    """PCRs that follow the bytes at rate b/s, one every 20 ms of bytes at
    most, null-packet padding, and about the given seconds of bytes."""
    pcrs = check_transport(ts)
    size = os.path.getsize(ts)
    # The PCR follows the bytes (the packet number counts from 1, the PCR
    # base ends 11 bytes into its packet).
    n0, p0 = pcrs[0]
    for n, p in pcrs:
        want = p0 + ((n - n0) * 188) * 8 * 27000000 // rate
        expect(abs(p - want) <= 1, f"PCR {p} at packet {n}, expected {want}")
    gaps = [b[0] - a[0] for a, b in zip(pcrs, pcrs[1:])]
    expect(max(gaps) <= rate // 75200, f"PCR gaps up to {max(gaps)} packets: more than 20 ms")
    nulls = tshark_fields(ts, ["frame.number"], "mp2t.pid == 0x1fff")
    expect(len(nulls) > size // 188 // 2, f"{len(nulls)} null packets of {size // 188}")
    expect(seconds - 0.1 < size * 8 / rate < seconds + 1.0, f"{size * 8 / rate} s of bytes")
    expect(media.mediainfo(ts, "General;%OverallBitRate_Mode%") == "CBR", "mediainfo sees a constant rate")


def case_constant_rate(ctx):
    ok(ctx, ["-i", "in.avi", "-c", "copy", "-muxrate", "2M", "cbr.ts"])
    ts = path(ctx, "cbr.ts")
    # The content keeps its timing: about 2 s of 2 Mb/s.
    check_constant_rate(ts, 2000000, 2.0)
    expect(ts2es(ctx, ts, 256) == source_streams(ctx)["video/x-h264"], "H.264 unchanged")


def check_m2ts(ctx, name):
    """192-byte units whose 30-bit arrival stamps rise (mod 2^30), read by
    mkvmerge and mediainfo; the packets behind them form a sound stream."""
    m2ts = path(ctx, name)
    with open(m2ts, "rb") as f:
        data = f.read()
    expect(len(data) % 192 == 0, f"{name}: 192-byte units")
    stamps = [struct.unpack(">I", data[i:i + 4])[0] for i in range(0, len(data), 192)]
    expect(all(data[i + 4] == 0x47 for i in range(0, len(data), 192)), f"{name}: sync after every stamp")
    expect(all(s >> 30 == 0 for s in stamps), f"{name}: 30-bit stamps")
    steps = [(b - a) & 0x3FFFFFFF for a, b in zip(stamps, stamps[1:])]
    expect(all(s < 1 << 29 for s in steps), f"{name}: arrival stamps fall")
    expect(stamps[-1] != stamps[0], f"{name}: arrival stamps stand still")
    mkv = json.loads(tool_run(["mkvmerge", "-J", m2ts]))
    expect(mkv["container"]["recognized"] and len(mkv["tracks"]) == 2, f"{name}: mkvmerge {mkv['container']}")
    expect(media.mediainfo(m2ts, "General;%Format%") == "BDAV", f"{name}: mediainfo")
    expect(media.mediainfo(m2ts, "Video;%Format%") == "AVC", f"{name}: mediainfo video")
    stripped = path(ctx, name + ".ts")
    with open(stripped, "wb") as f:
        f.write(b"".join(data[i + 4:i + 192] for i in range(0, len(data), 192)))
    check_transport(stripped)


def case_m2ts(ctx):
    for rate in (None, "3M"):
        name = "vbr.m2ts" if rate is None else "cbr.m2ts"
        ok(ctx, ["-i", "in.avi", "-c", "copy"] + (["-muxrate", rate] if rate else []) + [name])
        check_m2ts(ctx, name)


def case_encoded_h264_aac(ctx):
    """Pictures and a tone from the graph input encoded by libx264 and
    libvo_aacenc into TS, m2ts and constant-rate TS: H.264 and ADTS AAC
    stream types, one delimiter per picture, ADTS frames that faad decodes
    to the 2 s, and the transport checks of each mode."""
    enc = ["-f", "graph", "-i", "testsrc=s=160x120:d=2", "-f", "graph", "-i", "aevalsrc=0.5*sin(440*2*PI*t):s=48000:d=2",
           "-c:v", "libx264", "-g", "10", "-c:a", "libvo_aacenc", "-ac", "2"]
    ok(ctx, enc + ["enc.ts"])
    ts = path(ctx, "enc.ts")
    check_transport(ts)
    tsinfo(ts, ("PCR PID 0100 (256)", "PID 0100 ( 256) -> Stream type 1b ( 27) H.264",
                "PID 0101 ( 257) -> Stream type 0f ( 15) 13818-7 Audio with ADTS transport syntax"))
    expect(media.mediainfo(ts, "Video;%Format%|%Width%x%Height%") == "AVC|160x120", "mediainfo video")
    audio = media.mediainfo(ts, "Audio;%Format%|%MuxingMode%|%Channels%|%SamplingRate%")
    expect(audio == "AAC|ADTS|2|48000", f"mediainfo audio: {audio}")
    h264 = ts2es(ctx, ts, 256)
    expect(h264.startswith(AUD) and h264.count(AUD) == 50, f"{h264.count(AUD)} delimiters for 50 pictures")
    aac = ts2es(ctx, ts, 257)
    frames, pos = 0, 0
    while pos + 7 <= len(aac):
        expect(aac[pos] == 0xFF and aac[pos + 1] & 0xF6 == 0xF0, f"no ADTS header at {pos}")
        pos += ((aac[pos + 3] & 3) << 11) | (aac[pos + 4] << 3) | (aac[pos + 5] >> 5)
        frames += 1
    expect(pos == len(aac) and 94 <= frames <= 96, f"{frames} ADTS frames, {len(aac) - pos} bytes left")
    with open(path(ctx, "enc.aac"), "wb") as f:
        f.write(aac)
    subprocess.run([media.tool("faad"), "-q", "-o", path(ctx, "enc.wav"), path(ctx, "enc.aac")], check=True,
                   capture_output=True, timeout=60)
    seconds = float(media.soxi(path(ctx, "enc.wav"), "-D"))
    expect(1.95 < seconds < 2.1, f"faad decodes {seconds} s")

    ok(ctx, enc + ["enc.m2ts"])
    check_m2ts(ctx, "enc.m2ts")
    ok(ctx, enc + ["-muxrate", "1M", "enc_cbr.ts"])
    check_constant_rate(path(ctx, "enc_cbr.ts"), 1000000, 2.0)


def case_refusals(ctx):
    # (H.264 without start codes cannot come out of the AVI reader, whose
    # parser needs them; the muxer's own tests feed such packets.)
    fails(ctx, ["-i", "in.avi", "-c", "copy", "-streamid", "0:300", "-streamid", "1:300", "dup.ts"],
          b"Duplicate stream id 300\n")
    fails(ctx, ["-i", "in.avi", "-c", "copy", "-streamid", "1:17", "sdt.ts"], b"Duplicate stream id 17\n")
    for option, value in (("-muxrate", "-5"), ("-pes_payload_size", "3000000000"), ("-mpegts_start_pid", "100"),
                          ("-mpegts_m2ts_mode", "2")):
        r = ctx.run(["-i", "in.avi", "-c", "copy", option, value, "-y", "range.ts"])
        expect(r.status == 1 and b"out of range" in r.err or b"Error" in r.err,
               f"{option} {value}: status {r.status}\n{shown(r.err)}")
        expect(r.status == 1, f"{option} {value}: status {r.status}")


CASES = {name[5:]: f for name, f in sorted(globals().items()) if name.startswith("case_")}


def main():
    a = media.case_args(CASES)
    work = media.case_work(a)
    ctx = Context(os.path.abspath(a.korvid), work, None)

    def body():
        setup_inputs(ctx)
        CASES[a.case](ctx)
    return media.run_case(a.case, body, (Failure, media.ToolMissing, subprocess.CalledProcessError))


if __name__ == "__main__":
    sys.exit(main())
