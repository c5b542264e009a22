"""The scaler's colour conversions against Python's PIL: full-range
yuvj444p -> rgb24 within +-2 of PIL's YCbCr conversion, and
rgb24 -> yuv444p -> rgb24 within +-3, on pictures whose chroma is constant
over 2x2 blocks."""
import os
import subprocess
import sys
import tempfile
import unittest

try:
    import numpy as np
    from PIL import Image
except ImportError as e:  # the test fails, naming what is missing
    sys.exit("colour_test needs python3-numpy and python3-pil (%s)" % e)

TOOL = os.environ.get("PXS_MODEL_TOOL", "")
W, H = 96, 64


def blocky_chroma(rng):
    c = rng.integers(0, 256, size=(H // 2, W // 2), dtype=np.uint8)
    return np.repeat(np.repeat(c, 2, axis=0), 2, axis=1)


class Colour(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pxs_colour_%d_" % os.getpid())

    def convert(self, src_fmt, dst_fmt, data, ranges=("0", "0")):
        src = os.path.join(self.tmp, "in.raw")
        dst = os.path.join(self.tmp, "out.raw")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run([TOOL, "convert", src_fmt, str(W), str(H), dst_fmt, src, dst] + list(ranges), check=True)
        with open(dst, "rb") as f:
            return f.read()

    def test_yuvj444p_to_rgb24_matches_pil(self):
        rng = np.random.default_rng(19)
        y = rng.integers(0, 256, size=(H, W), dtype=np.uint8)
        cb, cr = blocky_chroma(rng), blocky_chroma(rng)
        got = np.frombuffer(self.convert("yuvj444p", "rgb24", y.tobytes() + cb.tobytes() + cr.tobytes(),
                                         ranges=("1", "0")),
                            dtype=np.uint8).reshape(H, W, 3)
        ref = np.asarray(Image.merge("YCbCr", [Image.fromarray(p) for p in (y, cb, cr)]).convert("RGB"))
        diff = np.abs(got.astype(int) - ref.astype(int))
        self.assertLessEqual(int(diff.max()), 2, "largest difference %d" % diff.max())

    def test_rgb24_round_trip_through_yuv444p(self):
        rng = np.random.default_rng(20)
        # Colours that stay inside the YCbCr gamut: blocks of one chroma.
        y = rng.integers(0, 256, size=(H, W), dtype=np.uint8)
        cb, cr = blocky_chroma(rng), blocky_chroma(rng)
        rgb = np.asarray(Image.merge("YCbCr", [Image.fromarray(p) for p in (y, cb, cr)]).convert("RGB"))
        yuv = self.convert("rgb24", "yuv444p", rgb.tobytes())
        back = np.frombuffer(self.convert("yuv444p", "rgb24", yuv), dtype=np.uint8).reshape(H, W, 3)
        diff = np.abs(back.astype(int) - rgb.astype(int))
        self.assertLessEqual(int(diff.max()), 3, "largest difference %d" % diff.max())


if __name__ == "__main__":
    if not TOOL or not os.path.exists(TOOL):
        sys.exit("PXS_MODEL_TOOL must name the built pxs_model_tool")
    unittest.main()
