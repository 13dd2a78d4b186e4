"""examples/png_folder_to_tims.py: PNGs in, TIMs sharing one CLUT out."""
import os
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import vola

from conftest import few_colours


def test_png_folder_becomes_tims_with_one_palette(tmp_path):
    source = os.environ.get("VOLA_SOURCE_DIR")
    if not source:
        pytest.skip("VOLA_SOURCE_DIR is not set (run through ctest)")
    rgb, _, _ = few_colours(24, 40, 60)
    pngs = tmp_path / "png"
    pngs.mkdir()
    # Three pictures, each with some of the 60 colours.
    parts = {"a": rgb[:8, :16], "b": rgb[8:20, 4:36], "c": rgb[20:, :]}
    for name, part in parts.items():
        Image.fromarray(np.ascontiguousarray(part)).save(pngs / f"{name}.png")
    out = tmp_path / "tim"
    r = subprocess.run([sys.executable, os.path.join(source, "examples", "png_folder_to_tims.py"),
                        str(pngs), str(out), "--pos", "320,0", "--clut-pos", "0,500"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    tims = {name: vola.open(out / f"{name}.tim") for name in parts}
    first = tims["a"]
    for name, pic in tims.items():
        assert pic.bits_per_pixel == 8 and (pic.tim["x"], pic.tim["clut_y"]) == (320, 500)
        np.testing.assert_array_equal(pic.tim_clut_words, first.tim_clut_words)
        # Few enough colours: each picture is exact at TIM's 5 bits a channel.
        np.testing.assert_array_equal(pic.rgba[:, :, :3] >> 3, parts[name] >> 3)
