#!/usr/bin/python3
"""Independent numpy models of the "volume" and "pan" filters.

usage: gain_model.py JOBS

JOBS is a file with one job a line, either of
  volume FMT GAIN IN OUT
  pan FMT NB_IN NB_OUT PURE MATRIX IN OUT

FMT is a sample format name (u8 s16 s32 flt dbl, or their planar forms
with a trailing p). IN holds the samples as the filter receives them (one
block), OUT receives the expected result in the same layout. MATRIX is
NB_OUT rows of NB_IN comma-separated gains joined by ';'.

"volume": integer gain g = floor(gain * 256 + 0.5); u8
((g * (x - 128) + 128) >> 8) + 128, 16 and 32 bit (g * x + 128) >> 8, all
clipped; float and double x * gain. "pan" goes through the resampler: u8 and
s16 are mixed as s16 with gains rounded to 1/32768, (sum + 2^14) >> 15;
s32 and float as float, double as double; a pure mapping copies channels
(s32 through float).
"""
import math
import sys

import numpy as np

DTYPES = {"u8": np.uint8, "s16": np.int16, "s32": np.int32, "flt": np.float32, "dbl": np.float64}


def read(path, fmt, nb_ch):
    planar = fmt.endswith("p")
    base = fmt[:-1] if planar else fmt
    x = np.fromfile(path, dtype=DTYPES[base])
    n = x.size // nb_ch
    x = x.reshape(nb_ch, n).T if planar else x.reshape(n, nb_ch)
    return base, planar, x


def write(path, y, planar):
    (y.T if planar else y).copy().tofile(path)


def volume(fmt, gain, src, dst):
    base, planar, x = read(src, fmt, 1)
    g = math.floor(gain * 256 + 0.5)
    if g == 256:
        y = x
    elif base == "u8":
        v = ((g * (x.astype(np.int64) - 128) + 128) >> 8) + 128
        y = np.clip(v, 0, 255).astype(np.uint8)
    elif base in ("s16", "s32"):
        info = np.iinfo(DTYPES[base])
        v = (g * x.astype(np.int64) + 128) >> 8
        y = np.clip(v, info.min, info.max).astype(DTYPES[base])
    elif base == "flt":
        y = (x.astype(np.float64) * gain).astype(np.float32)
    else:
        y = x * gain
    write(dst, y, planar)


def to_internal(base, x):
    if base == "u8":
        return (x.astype(np.int64) - 128) * 256
    if base == "s16":
        return x.astype(np.int64)
    if base == "s32":
        return x.astype(np.float32) * np.float32(2.0 ** -31)
    return x


def from_internal(base, v):
    if base == "u8":
        return ((v >> 8) + 128).astype(np.uint8)
    if base == "s16":
        return v.astype(np.int16)
    if base == "s32":
        w = np.rint(v.astype(np.float64) * 2.0 ** 31)
        return np.clip(w, -2.0 ** 31, 2.0 ** 31 - 1).astype(np.int32)
    return v.astype(DTYPES[base])


def pan(fmt, nb_in, nb_out, pure, matrix, src, dst):
    base, planar, x = read(src, fmt, nb_in)
    m = np.array([[float(g) for g in row.split(",")] for row in matrix.split(";")], dtype=np.float64)
    assert m.shape == (nb_out, nb_in)
    xi = to_internal(base, x)
    if pure:
        out = np.zeros((x.shape[0], nb_out), dtype=xi.dtype)
        for o in range(nb_out):
            src_ch = [i for i in range(nb_in) if m[o, i] != 0]
            if src_ch:
                out[:, o] = xi[:, src_ch[0]]
    elif base in ("u8", "s16"):
        c = np.rint(m.astype(np.float32).astype(np.float64) * 32768).astype(np.int64)
        s = xi @ c.T
        out = np.clip((s + 16384) >> 15, -32768, 32767)
    elif base in ("s32", "flt"):
        c = m.astype(np.float32)
        out = np.zeros((x.shape[0], nb_out), dtype=np.float32)
        for o in range(nb_out):
            for i in range(nb_in):
                if c[o, i] != 0:
                    out[:, o] += xi[:, i].astype(np.float32) * c[o, i]
    else:
        c = m.astype(np.float32).astype(np.float64)
        out = xi @ c.T
    write(dst, from_internal(base, out), planar)


def job(argv):
    if argv[0] == "volume":
        volume(argv[1], float(argv[2]), argv[3], argv[4])
    elif argv[0] == "pan":
        pan(argv[1], int(argv[2]), int(argv[3]), argv[4] == "1", argv[5], argv[6], argv[7])
    else:
        raise SystemExit(__doc__)


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    with open(argv[1]) as f:
        for line in f:
            if line.strip():
                job(line.split())


if __name__ == "__main__":
    main(sys.argv)
