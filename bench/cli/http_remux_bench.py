#!/usr/bin/env python3
"""Whole-process throughput and peak memory of reading a large WAV over
http:// from lighttpd on loopback: the remux from the URL next to the local
remux, curl -o, and a bare read of the URL through our byte I/O (url_cat).

    http_remux_bench.py PATH/TO/remux PATH/TO/url_cat [size_mib] [workdir] [rounds]

The commands run interleaved, one of each per round (default 5 rounds), so
that a busy moment of a shared machine hits all of them alike. Prints the
median and the range of the wall-clock time, the median MB/s and the largest
peak resident memory of the child for each, the HTTP remux as a fraction of
the local one, at the given size (default 1024 MiB) and a quarter of it, to
show that the memory stays flat. Asserts nothing.
"""
import statistics
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from remux_bench import MIB, run, write_wav  # noqa: E402


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    remux, url_cat = sys.argv[1], sys.argv[2]
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    workdir = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    curl = shutil.which("curl")
    with tempfile.TemporaryDirectory(prefix="kvhttpbench_", dir=workdir) as tmp:
        port = free_port()
        conf = os.path.join(tmp, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write(f'server.document-root = "{tmp}"\nserver.port = {port}\nserver.bind = "127.0.0.1"\n'
                    f'server.errorlog = "{tmp}/error.log"\n')
        web = subprocess.Popen([lighttpd, "-D", "-f", conf])
        try:
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.02)
            for size in (size_mib, max(1, size_mib // 4)):
                src = os.path.join(tmp, "in.wav")
                write_wav(src, size * MIB)
                url = f"http://127.0.0.1:{port}/in.wav"
                out = os.path.join(tmp, "out.wav")
                rows = [
                    ("local remux", [remux, src, out]),
                    ("http remux", [remux, url, out]),
                    ("curl -o", [curl, "-s", "-o", out, url]),
                    ("url_cat", [url_cat, url]),
                ]
                times = {name: [] for name, _ in rows}
                peaks = {name: 0.0 for name, _ in rows}
                for _ in range(rounds):
                    for name, argv in rows:
                        secs, rss = run(argv)
                        times[name].append(secs)
                        peaks[name] = max(peaks[name], rss)
                        if os.path.exists(out):
                            os.remove(out)
                print(f"{size} MiB WAV, {rounds} interleaved rounds")
                for name, _ in rows:
                    med = statistics.median(times[name])
                    mbs = size * MIB / med / 1e6
                    print(f"  {name:12s} {med:7.2f} s ({min(times[name]):.2f}..{max(times[name]):.2f})"
                          f" {mbs:8.1f} MB/s  peak {peaks[name]:7.1f} MiB")
                ratio = statistics.median(times["local remux"]) / statistics.median(times["http remux"])
                print(f"  http remux at {ratio:.2f}x the local remux")
                os.remove(src)
        finally:
            web.terminate()
            web.wait()


if __name__ == "__main__":
    main()
