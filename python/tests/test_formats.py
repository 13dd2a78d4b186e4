"""Reading and writing every format through the package: what is written
reads back, facts and options arrive where they belong, and a TIM saved
from its loaded picture is the same file."""
import numpy as np
import pytest

import vola

from conftest import few_colours, ilbm_bytes, pattern, pillow_bytes, tim_bytes, tim_word, tpx_bytes

RGB, INDICES, PALETTE = few_colours(8, 12, 14)
RGBA = np.concatenate([RGB, np.full((8, 12, 1), 255, np.uint8)], axis=2)
RGBA[1, 2, 3] = 0
RGBA[3, 5, 3] = 128


def top5(a):
    return np.asarray(a) >> 3


# name, format, the picture to save, options, how it must read back:
#   "exact": rgba equals the picture's rgba
#   "indexed": indices and palette equal the picture's
#   "16": samples16 equals the picture's 16-bit samples
ROUND_TRIPS = [
    ("tim 16-bit", "TIM", RGB, {"bpp": 16}, "exact"),
    ("tim 8-bit", "TIM", vola.Picture.from_indexed(INDICES, PALETTE), {"bpp": 8}, "indexed"),
    ("tim 4-bit", "TIM", vola.Picture.from_indexed(INDICES, PALETTE), {"bpp": 4}, "indexed"),
    ("tim 24-bit", "TIM", pattern(4, 6, 3), {"bpp": 24}, "exact"),
    ("bmp 24-bit", "BMP", pattern(5, 7, 3), {}, "exact"),
    ("bmp 8-bit", "BMP", vola.Picture.from_indexed(INDICES, PALETTE), {"bpp": 8}, "indexed"),
    ("bmp 4-bit", "BMP", vola.Picture.from_indexed(INDICES, PALETTE), {"bpp": 4}, "indexed"),
    ("bmp 1-bit", "BMP", vola.Picture.from_indexed(INDICES % 2, PALETTE[:2]), {"bpp": 1}, "indexed"),
    ("sgi rgb", "SGI", pattern(5, 7, 3), {}, "exact"),
    ("sgi rgba", "SGI", RGBA, {}, "exact"),
    ("sgi grey", "SGI", pattern(5, 7, 1), {}, "exact"),
    ("sgi 16-bit", "SGI", pattern(5, 7, 3, np.uint16), {"bits": 16}, "16"),
    ("tiff rgb", "TIFF", pattern(5, 7, 3), {}, "exact"),
    ("tiff rgba", "TIFF", RGBA, {}, "exact"),
    ("tiff 16-bit", "TIFF", pattern(5, 7, 4, np.uint16), {"bits": 16}, "16"),
    ("ilbm 8 planes", "ILBM", vola.Picture.from_indexed(INDICES, PALETTE), {"bpp": 8}, "indexed"),
    ("ilbm 4 planes", "ILBM", vola.Picture.from_indexed(INDICES, PALETTE), {"bpp": 4}, "indexed"),
    ("tpx rgb", "TPX", pattern(6, 7, 3), {}, "exact"),
    ("png rgba", "PNG", RGBA, {}, "exact"),
    ("png grey", "PNG", pattern(5, 7, 1), {"compression": 9}, "exact"),
    ("png 16-bit", "PNG", pattern(5, 7, 4, np.uint16), {"bits": 16}, "16"),
]


@pytest.mark.parametrize("name, fmt, source, options, check", ROUND_TRIPS, ids=[r[0] for r in ROUND_TRIPS])
def test_round_trip(name, fmt, source, options, check):
    pic = source if isinstance(source, vola.Picture) else vola.Picture.from_array(source)
    data = vola.save(source, None, format=fmt, **options)
    got = vola.open(data)
    assert got.format == fmt
    assert (got.width, got.height) == (pic.width, pic.height)
    assert got.rgba.shape == (pic.height, pic.width, 4) and got.rgba.dtype == np.uint8
    if fmt == "TIM" and options["bpp"] != 24:
        # TIM colour words hold 5 bits a channel.
        np.testing.assert_array_equal(top5(got.rgba[:, :, :3]), top5(pic.rgba[:, :, :3]))
    elif check == "16":
        assert got.samples16 is not None and got.bits_per_sample == 16
        np.testing.assert_array_equal(got.samples16, pic.samples16)
    else:
        np.testing.assert_array_equal(got.rgba, pic.rgba)
    if check == "indexed":
        assert got.indices is not None
        np.testing.assert_array_equal(got.indices, pic.indices)
        used = int(pic.indices.max()) + 1
        if fmt == "TIM":
            np.testing.assert_array_equal(top5(got.palette[:used, :3]), top5(pic.palette[:used, :3]))
        else:
            np.testing.assert_array_equal(got.palette[:used, :3], pic.palette[:used, :3])
    assert got.bits_per_pixel == options.get("bpp", got.bits_per_pixel)
    # Probing gives the same facts, and no pixels.
    head = vola.probe(data)
    assert (head.format, head.width, head.height, head.bits_per_pixel) == \
        (got.format, got.width, got.height, got.bits_per_pixel)
    assert head.rgba is head.indices is head.palette is head.samples16 is None


# ---- TIM ----

CLUT2 = np.array([[tim_word(8 * i, 255 - 8 * i, 64, stp=i % 2) for i in range(16)],
                  [tim_word(255 - 8 * i, 0, 8 * i) for i in range(16)]], np.uint16)
CLUT2[0, 0] = 0  # a transparent black entry
IDX4 = (np.arange(8 * 8).reshape(8, 8) * 5 % 16).astype(np.uint8)
WORDS16 = np.array([[tim_word(8 * x, 8 * y, 8 * (x ^ y), stp=(x + y) % 3 == 0) for x in range(6)]
                    for y in range(4)], np.uint16)
WORDS16[0, 0] = 0
WORDS16[0, 1] = 0x8000  # black with STP: drawn black
TIMS = {
    "4-bit, two CLUT rows": tim_bytes(0, IDX4, CLUT2, pos=(640, 16), clut_pos=(0, 481)),
    "8-bit": tim_bytes(1, IDX4 * 3, np.concatenate([CLUT2.ravel()] * 8)[None, :256], pos=(320, 0)),
    "16-bit with STP": tim_bytes(2, WORDS16, pos=(8, 256)),
    "24-bit": tim_bytes(3, pattern(3, 4, 3).reshape(3, 12)),
}


@pytest.mark.parametrize("name", TIMS)
def test_tim_saved_from_its_picture_is_the_same_file(name):
    data = TIMS[name]
    assert vola.save(vola.open(data), None) == data


@pytest.mark.parametrize("name", TIMS)
def test_tim_through_a_png_comes_back_the_same_file(name):
    # The PNG keeps the TIM's facts (its vola-tim text chunk): positions,
    # depth and every CLUT row come back.
    data = TIMS[name]
    png = vola.open(vola.save(vola.open(data), None, format="png"))
    assert png.format == "PNG" and png.tim["x"] == vola.open(data).tim["x"]
    assert vola.save(png, None, format="tim") == data


def test_tim_facts():
    pic = vola.open(TIMS["4-bit, two CLUT rows"])
    assert pic.format == "TIM" and pic.bits_per_pixel == 4
    assert pic.tim == {"x": 640, "y": 16, "clut_x": 0, "clut_y": 481, "clut_width": 16, "clut_height": 2,
                       "flags": 8, "word_width": 2, "has_clut": True, "clut_row": 0}
    assert pic.palette.shape == (32, 4) and pic.palette_rows == 2
    np.testing.assert_array_equal(pic.indices, IDX4)
    np.testing.assert_array_equal(pic.tim_clut_words, CLUT2)
    np.testing.assert_array_equal(pic.palette_stp, (CLUT2.ravel() >> 15) == 1)
    assert pic.palette[0].tolist() == [0, 0, 0, 0]  # 0x0000 is transparent
    assert pic.stp is None and pic.tpx_field is None and pic.ilbm is None
    # The second CLUT row colours the pixels when asked.
    row1 = vola.open(TIMS["4-bit, two CLUT rows"], clut_row=1)
    np.testing.assert_array_equal(row1.rgba, pic.palette[16:][IDX4])
    np.testing.assert_array_equal(pic.rgba, pic.palette[:16][IDX4])


CLUT3 = np.array([[tim_word(8 * i, 8 * r, 255 - 8 * i, stp=(i + r) % 3 == 0) for i in range(16)]
                  for r in range(3)], np.uint16)


def test_edited_tim_keeps_its_depth_clut_rows_and_positions():
    data = tim_bytes(0, IDX4, CLUT3, pos=(704, 256), clut_pos=(16, 490))
    pic = vola.open(data)
    assert pic.bits_per_pixel == 4 and pic.palette_rows == 3
    edited = pic.indices.copy()
    edited[0, :4] = [15, 14, 13, 12]
    back = vola.open(vola.save(vola.Picture.from_indexed(edited, pic.palette, like=pic), None))
    assert back.bits_per_pixel == 4 and back.palette_rows == 3
    assert back.tim == pic.tim
    np.testing.assert_array_equal(back.indices, edited)
    np.testing.assert_array_equal(back.tim_clut_words, CLUT3)
    # Unedited, the same file; without like=, the picture is a plain palette.
    assert vola.save(vola.Picture.from_indexed(pic.indices, pic.palette, like=pic), None) == data
    plain = vola.open(vola.save(vola.Picture.from_indexed(edited, pic.palette), None, format="tim"))
    assert plain.palette_rows == 1 and plain.tim["x"] == 0


def test_edited_tim_takes_given_stp_bits_and_rows():
    pic = vola.open(tim_bytes(0, IDX4, CLUT3, pos=(64, 0), clut_pos=(0, 500)))
    stp = np.zeros(48, bool)
    stp[5] = True
    back = vola.open(vola.save(vola.Picture.from_indexed(pic.indices, pic.palette, like=pic, palette_stp=stp),
                               None))
    np.testing.assert_array_equal(back.palette_stp, stp)
    # Fewer rows, at the picture's place; their STP bits given, since like's
    # are for another number of entries.
    two = vola.open(vola.save(vola.Picture.from_indexed(pic.indices, pic.palette[:32], like=pic, palette_rows=2,
                                                        palette_stp=pic.palette_stp[:32]), None))
    assert (two.palette_rows, two.bits_per_pixel, two.tim["clut_y"]) == (2, 4, 500)
    np.testing.assert_array_equal(two.tim_clut_words, CLUT3[:2])


def test_tim_16_bit_words_and_stp():
    pic = vola.open(TIMS["16-bit with STP"])
    assert pic.indices is None and pic.palette is None and pic.tim["has_clut"] is False
    np.testing.assert_array_equal(pic.tim_words, WORDS16)
    np.testing.assert_array_equal(pic.stp, (WORDS16 >> 15) == 1)
    assert pic.rgba[0, 0].tolist() == [0, 0, 0, 0]
    assert pic.rgba[0, 1].tolist() == [0, 0, 0, 255]
    raw = vola.open(TIMS["16-bit with STP"], raw_tim=True)
    assert raw.rgba[0, 0].tolist() == [0, 0, 0, 255]


def test_tim_positions_from_the_options():
    pic = vola.open(vola.save(vola.Picture.from_indexed(INDICES, PALETTE), None, format="tim", bpp=8,
                              pos=(704, 256), clut_pos=(16, 490)))
    assert (pic.tim["x"], pic.tim["y"], pic.tim["clut_x"], pic.tim["clut_y"]) == (704, 256, 16, 490)
    assert pic.tim["word_width"] == 6
    # A loaded TIM keeps its own positions unless the options move it.
    again = vola.open(vola.save(pic, None))
    assert again.tim == pic.tim
    moved = vola.open(vola.save(pic, None, pos=(0, 0)))
    assert (moved.tim["x"], moved.tim["y"], moved.tim["clut_y"]) == (0, 0, 490)


@pytest.mark.parametrize("rule, colours, black", [
    ("none", False, None),
    ("all", True, True),
    ("black", False, True),
    ("colours", True, None),
])
def test_tim_stp_rules(rule, colours, black):
    """The STP bit of colours and, where the rule says, of black (otherwise
    black follows the black rule)."""
    rgb = pattern(4, 6, 3) & 0xF8
    rgb[0, :2] = 0
    is_black = (rgb == 0).all(axis=2)
    pic = vola.open(vola.save(rgb, None, format="tim", bpp=16, stp=rule))
    assert (pic.stp[~is_black] == colours).all()
    if black is not None:
        assert (pic.stp[is_black] == black).all()


# ---- Other formats' facts and options ----


def test_ilbm_facts():
    palette = PALETTE[:, :3]
    pic = vola.open(ilbm_bytes(INDICES, palette, 4))
    assert pic.format == "ILBM" and pic.ilbm["planes"] == 4 and pic.ilbm["compression"] == 0
    np.testing.assert_array_equal(pic.indices, INDICES)
    np.testing.assert_array_equal(pic.palette[:, :3], palette)
    np.testing.assert_array_equal(pic.rgba[:, :, :3], palette[INDICES])


@pytest.mark.parametrize("field, marker", [(0, " B"), (1, " O"), (2, " E")])
def test_tpx_fields(field, marker):
    samples = pattern(3, 5, 4)
    pic = vola.open(tpx_bytes(samples, marker, y=1 if marker == " O" else 0))
    assert pic.format == "TPX" and pic.tpx_field == field
    if field == 0:
        np.testing.assert_array_equal(pic.rgba, samples)
    back = vola.open(vola.save(samples, None, format="tpx", field=("frame", "odd", "even")[field]))
    assert back.tpx_field == field


def test_tiff_pages():
    from PIL import Image
    import io
    buf = io.BytesIO()
    first, second = pattern(4, 5, 3, seed=1), pattern(4, 5, 3, seed=2)
    Image.fromarray(first).save(buf, "TIFF", save_all=True, append_images=[Image.fromarray(second)])
    pic = vola.open(buf.getvalue(), page=1)
    assert pic.page_count == 2
    np.testing.assert_array_equal(pic.rgba[:, :, :3], second)
    np.testing.assert_array_equal(vola.open(buf.getvalue()).rgba[:, :, :3], first)


@pytest.mark.parametrize("fmt", ["BMP", "SGI", "TIFF", "PNG"])
def test_files_that_pillow_writes_read(fmt):
    rgb = pattern(6, 9, 3)
    got = vola.open(pillow_bytes(rgb, fmt))
    assert got.format == fmt
    np.testing.assert_array_equal(got.rgba[:, :, :3], rgb)
    assert (got.rgba[:, :, 3] == 255).all()


def test_jpeg_reads_and_is_not_written():
    pic = vola.open(pillow_bytes(np.full((8, 8, 3), 128, np.uint8), "JPEG", quality=95))
    assert pic.format == "JPEG" and (abs(pic.rgba[:, :, :3].astype(int) - 128) <= 2).all()
    with pytest.raises(vola.UnsupportedError):
        vola.save(pic, None)


# ---- TIM authoring options ----


def test_tim_colour_and_index_keys():
    rgb = few_colours(4, 8, 6)[0]
    key = rgb[0, 0]
    pic = vola.open(vola.save(rgb, None, format="tim", bpp=16, transparent=tuple(int(c) for c in key)))
    keyed = (rgb == key).all(axis=2)
    assert (pic.tim_words[keyed] == 0).all() and (pic.tim_words[~keyed] != 0).all()
    assert (pic.rgba[keyed][:, 3] == 0).all()
    indexed = vola.open(vola.save(vola.Picture.from_indexed(INDICES, PALETTE), None, format="tim", bpp=8,
                                  transparent_index=2))
    assert indexed.tim_clut_words[0, 2] == 0
    assert (indexed.rgba[INDICES == 2][:, 3] == 0).all()


def test_tim_alpha_bands():
    rgba = np.zeros((1, 4, 4), np.uint8)
    rgba[0, :, 0] = 248
    rgba[0, :, 3] = [0, 100, 150, 255]
    words = vola.open(vola.save(rgba, None, format="tim", bpp=16, alpha_threshold=120,
                                semi_threshold=200)).tim_words[0]
    assert words.tolist() == [0, 0, 0x801F, 0x001F]


def test_tim_mapped_onto_given_palettes(tmp_path):
    rows = np.zeros((2, 16, 4), np.uint8)
    rows[:, :, 3] = 255
    rows[0, :, 0] = np.arange(16) * 16
    rows[1, :, 1] = np.arange(16) * 16
    rgb = np.zeros((2, 4, 3), np.uint8)
    rgb[:, :, 0] = [[0, 64, 128, 240], [16, 32, 48, 80]]
    pic = vola.open(vola.save(rgb, None, format="tim", bpp=4, palette=rows, clut_row=0))
    assert pic.palette_rows == 2 and pic.tim["clut_height"] == 2
    np.testing.assert_array_equal(top5(pic.palette.reshape(2, 16, 4)[:, :, :3]), top5(rows[:, :, :3]))
    np.testing.assert_array_equal(pic.indices, rgb[:, :, 0] // 16)
    # A palette file gives the row.
    gpl = tmp_path / "reds.gpl"
    gpl.write_text("GIMP Palette\nName: reds\n#\n" + "".join(f"{16 * i} 0 0 red{i}\n" for i in range(16)))
    np.testing.assert_array_equal(vola.load_palette(gpl), rows[0])
    from_file = vola.open(vola.save(rgb, None, format="tim", bpp=4, palette=gpl))
    np.testing.assert_array_equal(from_file.indices, pic.indices)
