#!/usr/bin/env python3
"""Writes the built-in sample input of the quick start: 3 seconds of a
stereo 44.1 kHz 16-bit WAV, a 440 Hz tone on the left and a rising tone on
the right. The same bytes every time.

    make_sample.py OUT.wav
"""
import math
import struct
import sys
import wave


def main():
    rate, seconds = 44100, 3
    frames = bytearray()
    for n in range(rate * seconds):
        t = n / rate
        left = 0.4 * math.sin(2 * math.pi * 440 * t)
        right = 0.4 * math.sin(2 * math.pi * (220 * t + 110 * t * t))
        frames += struct.pack("<hh", round(left * 32767), round(right * 32767))
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


if __name__ == "__main__":
    main()
