"""Files that vola writes, decoded by Pillow's own BMP, SGI, TIFF and PNG
readers, hold the pixels vola was given."""
import io

import numpy as np
import pytest
from PIL import Image

import vola

from conftest import few_colours, pattern

RGB, IDX, PAL = few_colours(9, 14, 13)
RGBA = pattern(9, 14, 4)
RGBA[0, 0, 3] = 0

# name, format, picture, options, Pillow mode to compare in, expected array
CASES = [
    ("bmp 24-bit", "BMP", pattern(9, 13, 3), {}, "RGB", pattern(9, 13, 3)),
    ("bmp 8-bit", "BMP", vola.Picture.from_indexed(IDX, PAL), {"bpp": 8}, "RGB", PAL[:, :3][IDX]),
    ("bmp 4-bit", "BMP", vola.Picture.from_indexed(IDX, PAL), {"bpp": 4}, "RGB", PAL[:, :3][IDX]),
    ("bmp 1-bit", "BMP", vola.Picture.from_indexed(IDX % 2, PAL[:2]), {"bpp": 1}, "RGB", PAL[:2, :3][IDX % 2]),
    ("sgi rgb", "SGI", pattern(9, 13, 3), {}, "RGB", pattern(9, 13, 3)),
    ("sgi rgba", "SGI", RGBA, {}, "RGBA", RGBA),
    ("sgi grey", "SGI", pattern(9, 13, 1), {"channels": 1}, "L", pattern(9, 13, 1)),
    ("tiff rgb", "TIFF", pattern(9, 13, 3), {}, "RGB", pattern(9, 13, 3)),
    ("tiff rgba", "TIFF", RGBA, {}, "RGBA", RGBA),
    ("tiff grey", "TIFF", pattern(9, 13, 1), {}, "L", pattern(9, 13, 1)),
    ("png rgba", "PNG", RGBA, {}, "RGBA", RGBA),
    ("png rgb", "PNG", pattern(9, 13, 3), {"compression": 1}, "RGB", pattern(9, 13, 3)),
    ("png grey", "PNG", pattern(9, 13, 1), {}, "L", pattern(9, 13, 1)),
]


@pytest.mark.parametrize("name, fmt, picture, options, mode, want", CASES, ids=[c[0] for c in CASES])
def test_pillow_decodes_what_vola_wrote(name, fmt, picture, options, mode, want):
    data = vola.save(picture, None, format=fmt, **options)
    with Image.open(io.BytesIO(data)) as img:
        assert img.format == fmt
        np.testing.assert_array_equal(np.asarray(img.convert(mode)), want)


@pytest.mark.parametrize("fmt", ["TIFF", "PNG", "SGI"])
def test_pillow_decodes_vola_16_bit_grey(fmt):
    grey = pattern(6, 11, 1, np.uint16)
    data = vola.save(grey, None, format=fmt, bits=16, channels=1 if fmt == "SGI" else None)
    with Image.open(io.BytesIO(data)) as img:
        if fmt == "SGI":
            # Pillow reads 16-bit SGI samples into mode L, keeping the high byte.
            assert img.mode == "L"
            np.testing.assert_array_equal(np.asarray(img), grey >> 8)
        else:
            assert img.mode.startswith("I")
            np.testing.assert_array_equal(np.asarray(img).astype(np.uint16), grey)
