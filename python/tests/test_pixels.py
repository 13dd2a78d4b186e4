"""The arrays and facts of vola.open are, byte for byte, what a C program
sees through vola_load (tests/dump_picture.c)."""
import numpy as np
import pytest

import vola

from conftest import dump_picture, few_colours, ilbm_bytes, pattern, pillow_bytes, tim_bytes, tim_word, \
    tpx_bytes

_, IDX, PAL = few_colours(6, 8, 16)
CLUT = np.array([[tim_word(*c[:3], stp=i % 2) for i, c in enumerate(PAL)]] * 2, np.uint16)
CLUT[1] ^= 0x0421


def files():
    rgb = pattern(6, 10, 3)
    rgba = pattern(6, 10, 4)
    words = (np.arange(60, dtype=np.uint16).reshape(6, 10) * 1093)
    return [
        ("TIM", "tim 4-bit", tim_bytes(0, IDX, CLUT, pos=(64, 8), clut_pos=(0, 500)), 1),
        ("TIM", "tim 16-bit", tim_bytes(2, words), 0),
        ("BMP", "bmp 24-bit", pillow_bytes(rgb, "BMP"), 0),
        ("BMP", "bmp 8-bit", pillow_bytes(IDX, "BMP"), 0),
        ("SGI", "sgi rgba", pillow_bytes(rgba, "SGI"), 0),
        ("TIFF", "tiff rgba", pillow_bytes(rgba, "TIFF"), 0),
        ("TIFF", "tiff 16-bit grey", pillow_bytes(pattern(6, 10, 1, np.uint16).astype(np.uint16), "TIFF"), 0),
        ("PNG", "png rgba", pillow_bytes(rgba, "PNG"), 0),
        ("ILBM", "ilbm 4 planes", ilbm_bytes(IDX, PAL[:, :3], 4), 0),
        ("TPX", "tpx rgb", tpx_bytes(rgb), 0),
    ]


FILES = files()

# Python attribute: (C buffer name, NumPy type of its elements)
BUFFERS = {
    "rgba": ("rgba", np.uint8),
    "samples16": ("rgba16", np.uint16),
    "indices": ("indices", np.uint8),
    "palette": ("palette", np.uint8),
    "stp": ("stp", np.uint8),
    "palette_stp": ("palette_stp", np.uint8),
    "tim_words": ("tim_words", np.uint16),
    "tim_clut_words": ("tim_clut_words", np.uint16),
}


@pytest.mark.parametrize("fmt, name, data, clut_row", FILES, ids=[f[1] for f in FILES])
def test_arrays_are_the_c_buffers(tmp_path, fmt, name, data, clut_row):
    facts, buffers = dump_picture(tmp_path, data, clut_row)
    pic = vola.open(data, clut_row=clut_row)
    for attr, (c_name, dtype) in BUFFERS.items():
        mine = getattr(pic, attr)
        if c_name not in buffers:
            assert mine is None, f"{attr} is an array where C has NULL"
            continue
        assert mine is not None, f"{attr} is None where C has a buffer"
        assert np.ascontiguousarray(mine, dtype).tobytes() == buffers[c_name], attr
    assert vola.FORMATS[facts["format"] - 1] == pic.format
    assert (facts["width"], facts["height"]) == (pic.width, pic.height)
    assert pic.rgba.shape == (pic.height, pic.width, 4)
    for key in ("bits_per_pixel", "bits_per_sample", "channels", "page_count"):
        assert facts[key] == getattr(pic, key), key
    assert bool(facts["has_alpha"]) == pic.has_alpha
    assert facts["detail"] == pic.detail
    assert facts["palette_size"] == (0 if pic.palette is None else len(pic.palette))
    assert facts["palette_rows"] == pic.palette_rows
    assert (facts["tpx_field"] if facts["tpx_field"] >= 0 else None) == pic.tpx_field
    if pic.tim is not None:
        for key in ("x", "y", "clut_x", "clut_y", "clut_width", "clut_height", "flags", "word_width"):
            assert facts["tim_" + key] == pic.tim[key], key
        assert bool(facts["tim_has_clut"]) == pic.tim["has_clut"]
    if pic.ilbm is not None:
        for key in ("planes", "masking", "transparent", "compression", "camg"):
            assert facts["ilbm_" + key] == pic.ilbm[key], key


def test_a_picture_from_python_saves_as_c_would_see_it(tmp_path):
    """vola.save hands C the pixels it was given: what C loads back from
    the saved file is the array."""
    rgba = pattern(5, 9, 4)
    path = tmp_path / "a.png"
    vola.save(rgba, path)
    _, buffers = dump_picture(tmp_path, path.read_bytes())
    assert buffers["rgba"] == rgba.tobytes()
