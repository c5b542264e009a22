#!/usr/bin/env python3
"""Whole-command timings of korvid: start-up, help, and a long command line.

    run_commands.py PATH/TO/korvid [repeats]

Prints the best wall-clock time of each command; asserts nothing.
"""
import subprocess
import sys
import time

COMMANDS = {
    "version": ["-version"],
    "help": ["-h"],
    "usage": ["-loglevel", "quiet"],
    "per_stream_x50000": ["-loglevel", "quiet"] + ["-c:v", "copy"] * 50000 + ["-i", "in", "-y", "out"],
}


def main():
    korvid = sys.argv[1]
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    for name, args in COMMANDS.items():
        best = None
        for _ in range(repeats):
            start = time.perf_counter()
            subprocess.run([korvid] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            best = elapsed if best is None else min(best, elapsed)
        print(f"{name:20s} {best * 1000:9.2f} ms")


if __name__ == "__main__":
    main()
