#!/usr/bin/env python3
"""Writes the seeds of the audio decoder fuzz targets into regress/<decoder>_dec/
from streams that outside encoders made: oggenc (Vorbis), speexenc (Speex),
sox (AMR-NB, GSM in WAV) and toast (GSM). Debian's sox has no AMR-WB
encoder: those frames are vo-amrwbenc's through korvid's 3GP output, taken
out by GStreamer's qtdemux. Each seed is the input
layout of fuzz/audio_decoder_fuzzer.cpp: a byte with the channel count (low
two bits) and the sample-rate index, then 16-bit big-endian length records:
the extradata, then the packets.

    make_audio_seeds.py KORVID [OUTDIR]     (default: regress/ beside this script)

The seeds are kept in the tree; run this again only to renew them.
"""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
from media import ogg_packets, wav_data  # noqa: E402

RATES = [0, 8000, 16000, 32000, 44100, 48000, 11025, 22050]


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=60)


def wav(path, rate, channels, seconds=0.12):
    run("sox", "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path, "synth", str(seconds),
        "sine", "300-3000")


def seed(channels, rate, extradata, packets):
    out = bytes([RATES.index(rate) << 2 | channels])
    for rec in [extradata] + packets:
        out += struct.pack(">H", len(rec)) + rec
    return out


def xiph_extradata(headers):
    """Byte 2, the Xiph lacing of the first two sizes, the three headers."""
    out = b"\x02"
    for h in headers[:2]:
        out += b"\xff" * (len(h) // 255) + bytes([len(h) % 255])
    return out + b"".join(headers)


def amr_frames(data, magic, sizes):
    assert data.startswith(magic)
    pos, frames = len(magic), []
    while pos < len(data):
        size = 1 + sizes[(data[pos] >> 3) & 0xF]
        frames.append(data[pos:pos + size])
        pos += size
    return frames


AMRNB_SIZES = [12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0]
AMRWB_SIZES = [17, 23, 32, 36, 40, 46, 50, 58, 60, 5, 5, 0, 0, 0, 0, 0]


def main():
    korvid = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "regress")
    seeds = {}
    with tempfile.TemporaryDirectory() as tmp:
        t = lambda name: os.path.join(tmp, name)  # noqa: E731

        for name, rate, channels in (("mono-8k", 8000, 1), ("stereo-44k", 44100, 2)):
            wav(t("v.wav"), rate, channels)
            run("oggenc", "-Q", "-q", "0", "-o", t("v.ogg"), t("v.wav"))
            p = ogg_packets(open(t("v.ogg"), "rb").read())
            seeds[("libvorbis", name)] = seed(0, 0, xiph_extradata(p[:3]), p[3:9])
        # The other extradata layout: three headers after 16-bit lengths.
        two_byte = b"".join(struct.pack(">H", len(h)) + h for h in p[:3])
        seeds[("libvorbis", "stereo-44k-16bit-lengths")] = seed(0, 0, two_byte, p[3:6])

        for name, rate, channels, mode in (("nb", 8000, 1, "--narrowband"), ("uwb-stereo", 32000, 2,
                                                                               "--ultra-wideband")):
            wav(t("s.wav"), rate, channels)
            run("speexenc", mode, "--nframes", "2", t("s.wav"), t("s.spx"))
            p = ogg_packets(open(t("s.spx"), "rb").read())
            seeds[("libspeex", name)] = seed(0, 0, p[0], p[2:8])
        # Without the header: the decoder assumes defaults from the rate.
        seeds[("libspeex", "uwb-stereo-no-header")] = seed(2, 32000, b"", p[2:6])

        wav(t("n.wav"), 8000, 1)
        for mode in ("0", "7"):
            run("sox", "-R", t("n.wav"), "-C", mode, "-t", "amr-nb", t("n.amr"))
            frames = amr_frames(open(t("n.amr"), "rb").read(), b"#!AMR\n", AMRNB_SIZES)
            seeds[("libopencore_amrnb", "mode" + mode)] = seed(1, 8000, b"", frames[:5])
        wav(t("w.wav"), 16000, 1)
        for mode, rate in (("0", "6.6k"), ("8", "23.85k")):
            run(korvid, "-v", "error", "-y", "-i", t("w.wav"), "-c:a", "libvo_amrwbenc", "-b:a", rate, t("w.3gp"))
            run("gst-launch-1.0", "-q", "filesrc", "location=" + t("w.3gp"), "!", "qtdemux", "!", "filesink",
                "location=" + t("w.awb"))
            frames = amr_frames(b"#!AMR-WB\n" + open(t("w.awb"), "rb").read(), b"#!AMR-WB\n", AMRWB_SIZES)
            seeds[("libopencore_amrwb", "mode" + mode)] = seed(1, 16000, b"", frames[:5])

        run("sox", "-R", t("n.wav"), "-t", "raw", t("n.sw"))
        run("toast", "-l", t("n.sw"))  # writes n.sw.gsm
        data = open(t("n.sw.gsm"), "rb").read()
        seeds[("libgsm", "toast")] = seed(1, 8000, b"", [data[i:i + 33] for i in range(0, 33 * 5, 33)])
        run("sox", "-R", t("n.wav"), "-e", "gsm-full-rate", t("g.wav"))
        data = wav_data(t("g.wav"))
        seeds[("libgsm_ms", "sox-wav")] = seed(1, 8000, b"", [data[i:i + 65] for i in range(0, 65 * 4, 65)])

    for (decoder, name), data in seeds.items():
        folder = os.path.join(out, decoder + "_dec")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
