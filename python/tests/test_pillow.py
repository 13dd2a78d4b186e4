"""The Pillow plugin: TIM, ILBM and TPX open in Pillow as vola reads them,
TIM and ILBM save through vola, and Pillow's own formats keep their own
plugins."""
import io

import numpy as np
import pytest
from PIL import BmpImagePlugin, Image, PngImagePlugin, SgiImagePlugin, TiffImagePlugin

import vola
import vola.pillow

from conftest import few_colours, ilbm_bytes, pattern, tim_bytes, tim_word, tpx_bytes

_, IDX, PAL = few_colours(8, 12, 16)
CLUT = [[tim_word(*c[:3]) for c in PAL]]
TIM4 = tim_bytes(0, IDX, CLUT, pos=(640, 0), clut_pos=(0, 481))


def test_pillows_own_formats_keep_their_plugins():
    Image.init()
    assert Image.OPEN["BMP"][0] is BmpImagePlugin.BmpImageFile
    assert Image.OPEN["PNG"][0] is PngImagePlugin.PngImageFile
    assert Image.OPEN["SGI"][0] is SgiImagePlugin.SgiImageFile
    assert Image.OPEN["TIFF"][0] is TiffImagePlugin.TiffImageFile
    assert Image.SAVE["PNG"] is PngImagePlugin._save
    assert Image.registered_extensions()[".png"] == "PNG"
    assert Image.registered_extensions()[".tim"] == "TIM"
    assert Image.registered_extensions()[".lbm"] == "ILBM"
    assert Image.registered_extensions()[".tpx"] == "TPX"
    assert "TPX" not in Image.SAVE


def test_indexed_tim_opens_as_p(tmp_path):
    path = tmp_path / "tex.tim"
    path.write_bytes(TIM4)
    with Image.open(path) as img:
        assert (img.format, img.mode, img.size) == ("TIM", "P", (12, 8))
        np.testing.assert_array_equal(np.asarray(img), IDX)
        pic = vola.open(TIM4)
        np.testing.assert_array_equal(np.asarray(img.convert("RGBA")), pic.rgba)
        assert img.info["tim"]["x"] == 640 and img.info["tim"]["clut_y"] == 481
        palette = np.array(img.getpalette("RGBA"), np.uint8).reshape(-1, 4)
        np.testing.assert_array_equal(palette[:16], pic.palette)


def test_direct_colour_tim_opens_as_rgba():
    words = np.array([[tim_word(8 * x, 8 * y, 40) for x in range(6)] for y in range(3)], np.uint16)
    data = tim_bytes(2, words)
    with Image.open(io.BytesIO(data)) as img:
        assert img.mode == "RGBA"
        np.testing.assert_array_equal(np.asarray(img), vola.open(data).rgba)


def test_tim_saves_with_vola_options(tmp_path):
    palette = PAL[:, :3].ravel().tolist()
    img = Image.fromarray(IDX, "P")
    img.putpalette(palette)
    img.save(tmp_path / "out.tim", bpp=4, pos=(640, 0))
    pic = vola.open(tmp_path / "out.tim")
    assert pic.bits_per_pixel == 4 and (pic.tim["x"], pic.tim["y"]) == (640, 0)
    np.testing.assert_array_equal(pic.indices, IDX)
    np.testing.assert_array_equal(pic.palette[:16, :3] >> 3, PAL[:, :3] >> 3)
    with pytest.raises(TypeError):
        img.save(tmp_path / "bad.tim", bpp=4, bogus=1)


def test_opened_tim_saves_back_at_its_positions(tmp_path):
    with Image.open(io.BytesIO(TIM4)) as img:
        img.save(tmp_path / "again.tim")
    again = vola.open(tmp_path / "again.tim")
    assert again.tim == vola.open(TIM4).tim
    np.testing.assert_array_equal(again.indices, IDX)


def test_rgb_image_saves_as_tim(tmp_path):
    rgb = pattern(4, 8, 3) & 0xF8
    Image.fromarray(rgb).save(tmp_path / "rgb.tim", bpp=16)
    got = vola.open(tmp_path / "rgb.tim")
    np.testing.assert_array_equal(got.rgba[:, :, :3] >> 3, rgb >> 3)


def test_ilbm_reads_and_writes(tmp_path):
    data = ilbm_bytes(IDX, PAL[:, :3], 4)
    with Image.open(io.BytesIO(data)) as img:
        assert (img.format, img.mode) == ("ILBM", "P")
        np.testing.assert_array_equal(np.asarray(img), IDX)
        np.testing.assert_array_equal(np.asarray(img.convert("RGB")), PAL[:, :3][IDX])
        img.save(tmp_path / "out.lbm")
    back = vola.open(tmp_path / "out.lbm")
    assert back.format == "ILBM"
    np.testing.assert_array_equal(back.indices, IDX)
    rgb = pattern(4, 16, 3)
    Image.fromarray(rgb).save(tmp_path / "rgb.iff")
    assert vola.open(tmp_path / "rgb.iff").format == "ILBM"


def test_tpx_reads():
    rgba = pattern(5, 7, 4)
    with Image.open(io.BytesIO(tpx_bytes(rgba))) as img:
        assert (img.format, img.mode, img.size) == ("TPX", "RGBA", (7, 5))
        np.testing.assert_array_equal(np.asarray(img), vola.open(tpx_bytes(rgba)).rgba)
        assert img.info["tpx_field"] == 0


def test_hostile_tim_raises_the_vola_error():
    with pytest.raises(vola.CorruptError, match="^TIM"):
        Image.open(io.BytesIO(TIM4[:40]))


def test_damaged_tim_is_an_os_error_for_pillow(tmp_path):
    damaged = tmp_path / "damaged.tim"
    damaged.write_bytes(TIM4[:40])
    try:
        Image.open(damaged)
    except OSError as e:
        assert isinstance(e, vola.CorruptError)
        assert str(e).startswith(f"{damaged}: TIM")
    else:
        pytest.fail("a damaged TIM opened")


def test_refused_save_is_an_os_error_for_pillow(tmp_path):
    img = Image.fromarray(pattern(2, 6, 3))
    # A 4-bit TIM row is whole 16-bit words: 6 pixels do not fill them.
    with pytest.raises(OSError) as e:
        img.save(tmp_path / "odd.tim", bpp=4)
    assert isinstance(e.value, vola.UnsupportedError) and "multiple of 4" in str(e.value)
