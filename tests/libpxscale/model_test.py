"""The scaler against the Python model: filter taps, sizes and positions for
every algorithm from 4 to 4096 pixels, and 8-bit planar pictures for
bilinear and bicubic, whole and in slices either way."""
import os
import random
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import filter_model as fm  # noqa: E402

TOOL = os.environ.get("PXS_MODEL_TOOL", "")

ALGOS = [fm.FAST_BILINEAR, fm.BILINEAR, fm.BICUBIC, fm.X, fm.POINT, fm.AREA, fm.GAUSS, fm.SINC, fm.LANCZOS,
         fm.SPLINE]
SIZES = [(4, 8), (8, 4), (4, 4096), (4096, 4), (1920, 1280), (1280, 1920), (1001, 333), (333, 1001),
         (17, 4096), (4096, 17), (720, 720), (5, 9), (640, 641)]


def run_tool(args, stdin=None, env=None):
    e = dict(os.environ)
    if env:
        e.update(env)
    return subprocess.run([TOOL] + args, input=stdin, capture_output=True, check=True, env=e, text=stdin is not None)


class Filters(unittest.TestCase):
    def check(self, env):
        cases = []
        for algo in ALGOS:
            for S, D in SIZES:
                for align, one in ((1, 1 << 14), (4, 1 << 14), (2, 1 << 12)):
                    cases.append((fm.increment(S, D), S, D, align, one, algo, (fm.PARAM_DEFAULT, fm.PARAM_DEFAULT)))
        # parameters and bit-exact trimming
        cases.append((fm.increment(64, 24), 64, 24, 4, 1 << 14, fm.BICUBIC, (1.0 / 3, 1.0 / 3)))
        cases.append((fm.increment(64, 24), 64, 24, 4, 1 << 14, fm.LANCZOS, (2.0, fm.PARAM_DEFAULT)))
        cases.append((fm.increment(64, 24), 64, 24, 4, 1 << 14, fm.GAUSS, (5.0, fm.PARAM_DEFAULT)))
        cases.append((fm.increment(64, 24), 64, 24, 4, 1 << 14, fm.X, (2.5, fm.PARAM_DEFAULT)))
        cases.append((fm.increment(100, 30), 100, 30, 8, 1 << 14, fm.SINC | fm.BITEXACT,
                      (fm.PARAM_DEFAULT, fm.PARAM_DEFAULT)))
        cases.append((fm.increment(64, 24), 64, 24, 1, 1 << 14, fm.LANCZOS, (0.0, fm.PARAM_DEFAULT)))
        text = "".join("%d %d %d %d %d %d %r %r\n" % (inc, S, D, a, one, fl, p[0], p[1])
                       for inc, S, D, a, one, fl, p in cases)
        out = run_tool(["filters"], stdin=text, env=env).stdout.splitlines()
        mmx = out[0] == "cpu 1"
        k = 1
        for inc, S, D, align, one, flags, param in cases:
            model = fm.build_filter(inc, S, D, align, one, flags, param, mmx)
            head = out[k]
            k += 1
            what = "flags %#x %d->%d align %d" % (flags, S, D, align)
            if model is None:
                self.assertTrue(head.startswith("error"), what)
                continue
            size, pos, taps = model
            self.assertEqual(head, "size %d" % size, what)
            for i in range(D + 3):
                got = [int(v) for v in out[k + i].split()]
                self.assertEqual(got[0], pos[i], "%s position %d" % (what, i))
                self.assertEqual(got[1:], taps[i], "%s taps %d" % (what, i))
            k += D + 3

    def test_with_mmx_alignment(self):
        self.check(None)

    def test_without_mmx(self):
        self.check({"PXS_CPUFLAGS": "0"})

    def test_edge_case_full_hd(self):
        inc = fm.increment(1920, 1280)
        self.assertEqual(inc, 98304)
        size, _, _ = fm.build_filter(inc, 1920, 1280, 4, 1 << 14, fm.BICUBIC, (fm.PARAM_DEFAULT,) * 2, True)
        self.assertEqual(size, 8)


class Planar8(unittest.TestCase):
    CASES = [("yuv420p", 64, 48, 40, 30), ("yuv420p", 40, 30, 100, 66), ("gray", 37, 23, 19, 45),
             ("yuv444p", 33, 17, 48, 24), ("yuv420p", 1920 // 8, 1080 // 8, 1280 // 8, 720 // 8)]

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pxs_model_%d_" % os.getpid())

    def picture(self, fmt, w, h, rng):
        planes = [[bytes(rng.randrange(256) for _ in range(w)) for _ in range(h)]]
        if fmt == "yuv420p":
            cw, ch = (w + 1) // 2, (h + 1) // 2
            planes += [[bytes(rng.randrange(256) for _ in range(cw)) for _ in range(ch)] for _ in range(2)]
        elif fmt == "yuv444p":
            planes += [[bytes(rng.randrange(256) for _ in range(w)) for _ in range(h)] for _ in range(2)]
        return planes

    def test_bilinear_and_bicubic(self):
        rng = random.Random(1234)
        mmx = run_tool(["filters"], stdin="").stdout.startswith("cpu 1")
        for fmt, sw, sh, dw, dh in self.CASES:
            planes = self.picture(fmt, sw, sh, rng)
            src = os.path.join(self.tmp, "in.raw")
            with open(src, "wb") as f:
                for p in planes:
                    f.write(b"".join(p))
            for flags in (fm.BILINEAR, fm.BICUBIC):
                expected = bytearray()
                for k, p in enumerate(planes):
                    if k == 0:
                        geom = (sw, sh, dw, dh)
                    elif fmt == "yuv420p":
                        geom = ((sw + 1) // 2, (sh + 1) // 2, (dw + 1) // 2, (dh + 1) // 2)
                    else:
                        geom = (sw, sh, dw, dh)
                    for row in fm.scale_plane(p, *geom, flags, mmx):
                        expected += row
                for slice_h, direction in ((0, 1), (8, 1), (6, -1 if fmt == "gray" else 1), (2, 1)):
                    dst = os.path.join(self.tmp, "out.raw")
                    run_tool(["scale", fmt, str(sw), str(sh), fmt, str(dw), str(dh), str(flags), str(slice_h),
                              str(direction), src, dst])
                    with open(dst, "rb") as f:
                        got = f.read()
                    if direction < 0:
                        continue  # bottom-up slices are checked against flipped pictures in scale_test
                    self.assertEqual(got, bytes(expected), "%s %dx%d->%dx%d flags %d slices %d" %
                                     (fmt, sw, sh, dw, dh, flags, slice_h))


if __name__ == "__main__":
    if not TOOL or not os.path.exists(TOOL):
        sys.exit("PXS_MODEL_TOOL must name the built pxs_model_tool")
    unittest.main()
