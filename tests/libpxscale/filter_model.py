"""Model of the scaler's filter construction and of its 8-bit planar path,
written from the fixed-point rules: 16.16 increments, taps in 2^-54 units,
reduction at 0.2 %, border folding and error-diffusing normalisation."""
import math

FONE = 1 << 54
PARAM_DEFAULT = 123456
FAST_BILINEAR, BILINEAR, BICUBIC, X, POINT, AREA = 0x1, 0x2, 0x4, 0x8, 0x10, 0x20
BICUBLIN, GAUSS, SINC, LANCZOS, SPLINE, BITEXACT = 0x40, 0x80, 0x100, 0x200, 0x400, 0x80000
TAP_LIMIT = 1 << 55


def tdiv(a, b):
    """C integer division (truncates toward zero)."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def fixed(v):
    if v != v:
        return 0
    if v > TAP_LIMIT:
        return TAP_LIMIT
    if v < -TAP_LIMIT:
        return -TAP_LIMIT
    return int(v)


def spline(a, b, c, d, dist):
    while dist > 1.0:
        a, b, c, d = a + b + c + d, b + 2 * c + 3 * d, c + 3 * d, -b - 3 * c - 6 * d
        dist -= 1.0
    return a + dist * (b + dist * (c + d * dist))


def coefficient(flags, d, x_inc, param):
    fd = d * (1.0 / (1 << 30))
    if flags & BICUBIC:
        B = int((param[0] if param[0] != PARAM_DEFAULT else 0) * (1 << 24))
        C = int((param[1] if param[1] != PARAM_DEFAULT else 0.6) * (1 << 24))
        if d >= 1 << 31:
            return 0
        dd = (d * d) >> 30
        ddd = (dd * d) >> 30
        if d < 1 << 30:
            v = (12 * (1 << 24) - 9 * B - 6 * C) * ddd + (-18 * (1 << 24) + 12 * B + 6 * C) * dd + \
                (6 * (1 << 24) - 2 * B) * (1 << 30)
        else:
            v = (-B - 6 * C) * ddd + (6 * B + 30 * C) * dd + (-12 * B - 48 * C) * d + (8 * B + 24 * C) * (1 << 30)
        return max(-TAP_LIMIT, min(TAP_LIMIT, v)) * (FONE >> 54)
    if flags & X:
        A = param[0] if param[0] != PARAM_DEFAULT else 1.0
        c = math.cos(fd * math.pi) if fd < 1.0 else -1.0
        c = -math.pow(-c, A) if c < 0.0 else math.pow(c, A)
        return fixed((c * 0.5 + 0.5) * FONE)
    if flags & AREA:
        d2 = d - (1 << 29)
        if d2 * x_inc < -(1 << 45):
            v = 1 << 46
        elif d2 * x_inc < (1 << 45):
            v = -d2 * x_inc + (1 << 45)
        else:
            v = 0
        return v * (FONE >> 46)
    if flags & GAUSS:
        p = param[0] if param[0] != PARAM_DEFAULT else 3.0
        return fixed(math.pow(2.0, -p * fd * fd) * FONE)
    if flags & SINC:
        return fixed((math.sin(fd * math.pi) / (fd * math.pi) if d else 1.0) * FONE)
    if flags & LANCZOS:
        p = param[0] if param[0] != PARAM_DEFAULT else 3.0
        if fd > p:
            return 0
        return fixed((math.sin(fd * math.pi) * math.sin(fd * math.pi / p) / (fd * fd * math.pi * math.pi / p)
                      if d else 1.0) * FONE)
    if flags & SPLINE:
        p = -2.196152422706632
        return fixed(spline(1.0, 0.0, p, -p - 1.0, fd) * FONE)
    return max(0, (1 << 30) - d) * (FONE >> 30)  # bilinear


def build_filter(x_inc, S, D, align, one, flags, param, mmx):
    """Returns (size, positions[D + 3], taps[D + 3][size]) or None."""
    if abs(x_inc - 0x10000) < 10:
        size = 1
        pos = list(range(D))
        taps = [[FONE] for _ in range(D)]
    elif flags & POINT:
        size = 1
        x = tdiv(x_inc, 2) - 0x8000
        pos, taps = [], []
        for _ in range(D):
            pos.append((x + (1 << 15)) >> 16)
            taps.append([FONE])
            x += x_inc
    elif (x_inc <= 1 << 16 and flags & AREA) or flags & FAST_BILINEAR:
        size = 2
        x = tdiv(x_inc, 2) - 0x8000
        pos, taps = [], []
        for _ in range(D):
            xx = x >> 16
            pos.append(xx)
            taps.append([max(0, FONE - abs(((xx + j) << 16) - x) * (FONE >> 16)) for j in range(2)])
            x += x_inc
    else:
        if flags & BICUBIC:
            factor = 4
        elif flags & X:
            factor = 8
        elif flags & AREA:
            factor = 1
        elif flags & GAUSS:
            factor = 8
        elif flags & LANCZOS:
            factor = int(math.ceil(2 * param[0])) if param[0] != PARAM_DEFAULT else 6
        elif flags & (SINC | SPLINE):
            factor = 20
        else:
            factor = 2
        size = 1 + factor if x_inc <= 1 << 16 else 1 + tdiv(factor * S + D - 1, D)
        size = max(min(size, S - 2), 1)
        x = x_inc - 0x10000
        pos, taps = [], []
        for _ in range(D):
            xx = tdiv(x - ((size - 2) << 16), 1 << 17)
            pos.append(xx)
            row = []
            for j in range(size):
                d = abs(((xx + j) << 17) - x) << 13
                if x_inc > 1 << 16:
                    d = tdiv(d * D, S)
                row.append(coefficient(flags, d, x_inc, param))
            taps.append(row)
            x += 2 * x_inc
    size2 = size

    # reduction
    cutoff = 0.002 * FONE
    min_size = 0
    for i in range(D - 1, -1, -1):
        row = taps[i]
        acc = 0
        shift = 0
        for j in range(size2):
            acc += abs(row[j])
            if acc > cutoff:
                break
            if i < D - 1 and pos[i] + shift >= pos[i + 1]:
                break
            shift += 1
        if shift:
            row = row[shift:] + [0] * shift
            pos[i] += shift
        taps[i] = row
        acc = 0
        m = size2
        for j in range(size2 - 1, 0, -1):
            acc += abs(row[j])
            if acc > cutoff:
                break
            m -= 1
        min_size = max(min_size, m)
    if mmx and min_size == 1 and align == 2:
        align = 1
    size = (min_size + align - 1) & ~(align - 1)
    if size > 255:
        return None
    out = []
    for i in range(D):
        row = [(taps[i][j] if j < size2 else 0) for j in range(size)]
        if flags & BITEXACT:
            row = [v if j < min_size else 0 for j, v in enumerate(row)]
        out.append(row)
    # borders
    for i in range(D):
        f = out[i]
        if pos[i] < 0:
            for j in range(1, size):
                left = max(j + pos[i], 0)
                f[left] += f[j]
                f[j] = 0
            pos[i] = 0
        if pos[i] + size > S:
            shift = pos[i] + size - S
            for j in range(size - 2, -1, -1):
                right = min(j + shift, size - 1)
                f[right] += f[j]
                f[j] = 0
            pos[i] = S - size
    # normalisation
    result = []
    for i in range(D):
        f = out[i]
        total = tdiv(sum(f) + one // 2, one)
        if total == 0:
            return None
        err = 0
        row = []
        for v0 in f:
            v = v0 + err
            half = tdiv(total, 2)
            iv = tdiv(v + half, total) if v > 0 else tdiv(v - half, total)
            row.append(iv)
            err = v - iv * total
        result.append(row)
    pos = pos + [pos[D - 1]] * 3
    result = result + [result[D - 1]] * 3
    return size, pos, result


def increment(S, D):
    return tdiv((S << 16) + D // 2, D)


def hscale8(line, size, pos, taps, out_w):
    res = []
    for i in range(out_w):
        v = sum(line[pos[i] + j] * taps[i][j] for j in range(size))
        res.append(max(-32768, min(v >> 7, 32767)))
    return res


def vscale8(lines, coeffs):
    """lines: the tap lines (15-bit), coeffs: the vertical taps; plain rounding."""
    n = len(lines[0])
    out = bytearray(n)
    if len(coeffs) == 1:
        for i in range(n):
            out[i] = max(0, min(255, (lines[0][i] + 64) >> 7))
        return out
    for i in range(n):
        v = 64 << 12
        for line, c in zip(lines, coeffs):
            v += line[i] * c
        out[i] = max(0, min(255, v >> 19))
    return out


def scale_plane(plane, SW, SH, DW, DH, flags, mmx):
    """8-bit plane (list of bytes rows) through the horizontal then vertical filters."""
    param = (PARAM_DEFAULT, PARAM_DEFAULT)
    hs, hp, ht = build_filter(increment(SW, DW), SW, DW, 4 if mmx else 1, 1 << 14, flags, param, mmx)
    vs, vp, vt = build_filter(increment(SH, DH), SH, DH, 2 if mmx else 1, 1 << 12, flags, param, mmx)
    rows = [hscale8(plane[y], hs, hp, ht, DW) for y in range(SH)]
    out = []
    for y in range(DH):
        first = max(1 - vs, vp[y])
        taps = [rows[min(max(first + j, 0), SH - 1)] for j in range(vs)]
        out.append(vscale8(taps, vt[y]))
    return out
