#!/usr/bin/env python3
"""Whole-command image sequences: korvid -c copy next to cp, GStreamer and netpbm.

    image2_bench.py PATH/TO/korvid [files] [ppm_mib] [workdir]

Case 1: files (default 10000) small PNG pictures made by PIL are copied to
a new numbered sequence by korvid, by cp and by GStreamer's multifilesrc !
multifilesink; the figure is files per second. Case 2: a stream of about
ppm_mib MiB (default 1024) of 640x480 PPM pictures is split into files by
korvid's image2pipe reader and by netpbm's pnmsplit. Every command runs once,
in workdir (default /dev/shm); wall-clock time and peak resident memory come
from /usr/bin/time -v. Asserts nothing; a missing peer is left out with a note.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import time

PIL_PYTHON = "/usr/bin/python3"


def run_once(argv, stdin=None, cwd=None):
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-v"] + argv, stdin=stdin, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, cwd=cwd)
    elapsed = time.perf_counter() - start
    m = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", proc.stderr)
    if proc.returncode != 0:
        print(f"  {argv[0]} failed: {proc.stderr[-300:]!r}")
        return None, 0
    return elapsed, int(m.group(1)) if m else -1


def clean(pattern):
    for f in glob.glob(pattern):
        os.remove(f)


def main():
    korvid = os.path.abspath(sys.argv[1])
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    ppm_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    work = os.path.join(sys.argv[4] if len(sys.argv) > 4 else "/dev/shm", f"kv_image2_bench_{os.getpid()}")
    os.makedirs(work)
    try:
        subprocess.run([PIL_PYTHON, "-c", f"""
from PIL import Image
for n in range(1, {files} + 1):
    im = Image.new("RGB", (64, 48), (n % 256, n // 256 % 256, 90))
    im.putpixel((n % 64, n % 48), (255, 255, 255))
    im.save("{work}/in%05d.png" % n)
"""], check=True)
        print(f"{files} PNG files of 64x48")
        os.makedirs(os.path.join(work, "cp"))
        cmds = [("korvid -c copy", [korvid, "-y", "-loglevel", "error", "-i", "in%05d.png", "-c", "copy",
                                    "out%05d.png"]),
                ("cp", ["sh", "-c", "cp in*.png cp/"]),
                ("gst multifilesrc!multifilesink",
                 ["gst-launch-1.0", "-q", "multifilesrc", "location=in%05d.png", "index=1",
                  "caps=image/png,framerate=25/1", "!", "multifilesink", "location=gst%05d.png", "index=1"])]
        for label, argv in cmds:
            if not shutil.which(argv[0]):
                print(f"  ({argv[0]} missing)")
                continue
            t, rss = run_once(argv, cwd=work)
            if t:
                print(f"  {label:34s} {files / t:9.0f} files/s  {t:7.2f} s  peak {rss / 1024:6.1f} MiB")
        clean(os.path.join(work, "*.png"))
        shutil.rmtree(os.path.join(work, "cp"))

        # One 640x480 picture repeated with a changing first row.
        header = b"P6\n640 480\n255\n"
        body = bytes(range(256)) * (640 * 480 * 3 // 256)
        count = ppm_mib * (1 << 20) // (len(header) + len(body))
        with open(os.path.join(work, "big.ppm"), "wb") as f:
            for n in range(count):
                f.write(header + bytes([n % 256]) * 64 + body[64:])
        print(f"{count} PPM pictures, {count * (len(header) + len(body)) / (1 << 20):.0f} MiB")
        cmds = [("korvid image2pipe", [korvid, "-y", "-loglevel", "error", "-f", "image2pipe", "-c:v", "ppm", "-i",
                                       "-", "-c", "copy", "k%05d.ppm"]),
                ("pnmsplit", ["pnmsplit", "-", "p%d.ppm"])]
        for label, argv in cmds:
            if not shutil.which(argv[0]):
                print(f"  ({argv[0]} missing)")
                continue
            with open(os.path.join(work, "big.ppm"), "rb") as src:
                t, rss = run_once(argv, stdin=src, cwd=work)
            if t:
                print(f"  {label:34s} {ppm_mib / t:9.0f} MiB/s    {t:7.2f} s  peak {rss / 1024:6.1f} MiB")
            clean(os.path.join(work, "[kp]*.ppm"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
