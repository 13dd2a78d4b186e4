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


def test_the_frame_buffer_rules_hold_through_python_and_pillow(tmp_path):
    # A block past 1024 x 512 or a CLUT x off the 16-word grid is refused in
    # the tool's words; any_place=True writes it for a program that places
    # it later.
    rgba = np.zeros((16, 32, 4), np.uint8)
    rgba[..., 0] = np.arange(32, dtype=np.uint8) * 8
    rgba[..., 3] = 255
    with pytest.raises(vola.ArgumentError, match="the pixel block at 1020,0 .8 x 16 words. ends past the 1024 x 512"):
        vola.save(rgba, None, format="tim", bpp=4, pos=(1020, 0))
    with pytest.raises(vola.ArgumentError, match="starts at x 8, which is not a multiple of 16"):
        Image.fromarray(rgba).save(tmp_path / "a.tim", bpp=4, clut_pos=(8, 480))
    assert not (tmp_path / "a.tim").exists()
    data = vola.save(rgba, None, format="tim", bpp=4, pos=(1020, 0), any_place=True)
    assert vola.open(data).tim["x"] == 1020
    Image.fromarray(rgba).save(tmp_path / "b.tim", bpp=4, clut_pos=(8, 480), any_place=True)
    assert vola.open(str(tmp_path / "b.tim")).tim["clut_x"] == 8


def test_a_tim_clut_row_keeps_its_stp_bits_as_a_palette():
    # Two palette entries of one colour, the second with STP: the flags give
    # the bit, and the pixels meet the entries by colour.
    palette = np.array([[0, 0, 0, 0], [248, 0, 0, 255], [0, 248, 0, 255]], np.uint8)
    rgba = np.array([[[248, 0, 0, 255], [0, 248, 0, 255], [0, 0, 0, 0], [0, 248, 0, 255]]], np.uint8)
    data = vola.save(rgba, None, format="tim", bpp=4, palette=palette, palette_stp=[0, 0, 1])
    pic = vola.open(data)
    assert list(pic.tim_clut_words[0][:3]) == [0x0000, 0x001F, 0x83E0]
    assert list(pic.indices[0]) == [1, 2, 0, 2]
    with pytest.raises(ValueError, match="one flag for each palette entry"):
        vola.save(rgba, None, format="tim", bpp=4, palette=palette, palette_stp=[0, 1])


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
