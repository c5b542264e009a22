#!/usr/bin/python3
"""Model of the polyphase resampler, written from its description rather
than from the C++ code: a Kaiser-windowed sinc bank (beta 9), fixed-point
positions, mirroring before the first sample and at the flush, linear
interpolation between phases, and the rounding of each sample type.

usage: resample_model.py FMT CHANNELS IN_RATE OUT_RATE LINEAR INPUT OUTPUT TAPS
FMT is s16p, fltp or dblp; INPUT holds the planes one after the other; the
output is written the same way, the taps as float64 rows.
"""
import math
import sys

import numpy as np

FILTER_SIZE, PHASE_SHIFT, CUTOFF, BETA = 16, 10, 0.8, 9.0
TYPES = {"s16p": np.int16, "fltp": np.float32, "dblp": np.float64}


def bessel_i0(z):
    v, last, t, k = 1.0, 0.0, 1.0, 1
    x = z * z / 4
    while v != last:
        last = v
        t *= x / (float(k) * k)
        v += t
        k += 1
    return v


def bank(fmt, in_rate, out_rate):
    factor = min(out_rate * CUTOFF / in_rate, 1.0)
    length = max(int(math.ceil(FILTER_SIZE / factor)), 1)
    phases = 1 << PHASE_SHIFT
    centre = (length - 1) // 2
    rows = []
    for p in range(phases):
        tab, norm = [], 0.0
        for i in range(length):
            x = math.pi * factor * (float(i - centre) - p / phases)
            y = 1.0 if x == 0 else math.sin(x) / x
            u = 2.0 * x / (math.pi * factor * length)
            if 1 - u * u > 0:
                y *= bessel_i0(BETA * math.sqrt(1 - u * u))
            tab.append(y)
            norm += y
        if fmt == "s16p":
            row = [min(max(int(np.rint(v / norm * 32768)), -32768), 32767) for v in tab]
        elif fmt == "fltp":
            row = [float(np.float32(v / norm * 1)) for v in tab]
        else:
            row = [v / norm * 1 for v in tab]
        rows.append(row)
    rows.append([rows[0][length - 1]] + rows[0][:length - 1])  # row 0 one tap later
    return rows, length


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def run(x, fmt, rows, length, in_rate, out_rate, linear):
    """All outputs whose window fits, then the flush's mirrored tail."""
    phases = 1 << PHASE_SHIFT
    g = math.gcd(out_rate, in_rate * phases)
    src_incr, dst_incr = out_rate // g, in_rate * phases // g
    step, step_frac = dst_incr // src_incr, dst_incr % src_incr
    taps = np.array(rows, dtype=np.int64 if fmt == "s16p" else np.float64)
    out = []

    def filter_over(buf, index, frac):
        n = len(buf)
        while True:
            pos, ph = index >> PHASE_SHIFT, index & (phases - 1)
            if pos + length > n or -pos >= n:
                return index, frac
            idx = np.abs(np.arange(pos, pos + length))
            win = buf[idx]
            if fmt == "s16p":
                val = int(np.dot(win.astype(np.int64), taps[ph]))
                if linear:
                    v2 = int(np.dot(win.astype(np.int64), taps[ph + 1]))
                    val += trunc_div((v2 - val) * frac, src_incr)
                out.append(min(max((val + (1 << 14)) >> 15, -32768), 32767))
            else:
                val = float(np.dot(win.astype(np.float64), taps[ph]))
                if linear:
                    v2 = float(np.dot(win.astype(np.float64), taps[ph + 1]))
                    val += (v2 - val) * frac / src_incr
                out.append(val)
            frac += step_frac
            index += step
            if frac >= src_incr:
                frac -= src_incr
                index += 1

    index = -phases * ((length - 1) // 2)
    index, frac = filter_over(x, index, 0)
    # Flush: what was not consumed yet, followed by half of it mirrored.
    start = max(index, 0) >> PHASE_SHIFT
    rest = x[start:]
    count = len(rest)
    if count:
        tail = np.concatenate([rest, rest[::-1]])[:count + (count + 1) // 2]
        if index >= 0:
            index &= phases - 1
        filter_over(tail, index, frac)
    return out


def main():
    fmt, channels, in_rate, out_rate, linear = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(
        sys.argv[4]), int(sys.argv[5])
    data = np.fromfile(sys.argv[6], dtype=TYPES[fmt]).reshape(channels, -1)
    rows, length = bank(fmt, in_rate, out_rate)
    planes = [run(data[c], fmt, rows, length, in_rate, out_rate, linear) for c in range(channels)]
    np.array(planes, dtype=TYPES[fmt] if fmt == "s16p" else np.float64).tofile(sys.argv[7])
    np.array(rows, dtype=np.float64).tofile(sys.argv[8])


if __name__ == "__main__":
    main()
