"""Hostile input: cut-short files, wrong magic, sizes that would need huge
buffers and random damage raise vola.Error subclasses; nothing crashes."""
import numpy as np
import pytest

import vola

from conftest import few_colours, ilbm_bytes, pattern, pillow_bytes, tim_bytes, tim_word, tpx_bytes

_, IDX, PAL = few_colours(8, 16, 12)


def samples():
    """(format, a valid file of it)."""
    rgb = pattern(8, 16, 3)
    return [
        ("TIM", tim_bytes(0, IDX, [[tim_word(*c[:3]) for c in PAL] + [0] * 4])),
        ("TIM", tim_bytes(2, np.arange(8 * 16, dtype=np.uint16).reshape(8, 16) * 251)),
        ("BMP", pillow_bytes(rgb, "BMP")),
        ("SGI", pillow_bytes(rgb, "SGI")),
        ("TIFF", pillow_bytes(rgb, "TIFF")),
        ("TIFF", pillow_bytes(rgb, "TIFF", compression="tiff_lzw")),
        ("PNG", pillow_bytes(rgb, "PNG")),
        ("JPEG", pillow_bytes(rgb, "JPEG")),
        ("ILBM", ilbm_bytes(IDX, PAL[:, :3], 4)),
        ("TPX", tpx_bytes(rgb)),
    ]


SAMPLES = samples()
IDS = [f"{fmt}-{i}" for i, (fmt, _) in enumerate(SAMPLES)]


def load_or_error(data, **options):
    """A Picture, or the vola.Error the data raised; anything else fails."""
    try:
        pic = vola.open(data, **options)
    except vola.Error as e:
        assert str(e), "an error without a message"
        return e
    assert pic.rgba.shape == (pic.height, pic.width, 4)
    return pic


@pytest.mark.parametrize("fmt, data", SAMPLES, ids=IDS)
def test_cut_short_files_are_refused(fmt, data):
    assert isinstance(load_or_error(data), vola.Picture)
    # Header cut: always an error. Pixel data cut by half: an error, never a
    # picture with invented pixels.
    for cut in (len(data) // 2, 12, 4):
        got = load_or_error(data[:cut])
        assert isinstance(got, vola.Error), f"{fmt} cut to {cut} of {len(data)} bytes loaded"
        assert isinstance(got, (vola.CorruptError, vola.UnknownFormatError, vola.UnsupportedError))
    # Every other length: a picture or an error, and nothing else.
    for cut in range(len(data)):
        load_or_error(data[:cut])
        try:
            vola.probe(data[:cut])
        except vola.Error:
            pass


@pytest.mark.parametrize("fmt, data", SAMPLES, ids=IDS)
def test_wrong_magic_is_unknown_format(fmt, data):
    bad = bytes([data[0] ^ 0x55]) + data[1:]
    with pytest.raises(vola.UnknownFormatError):
        vola.open(bad)


@pytest.mark.parametrize("fmt, data", SAMPLES, ids=IDS)
def test_random_damage_never_crashes(fmt, data):
    rng = np.random.default_rng(len(data))
    header = min(len(data), 160)
    for n in range(1000):
        # Mostly the headers, where the sizes and offsets are; now and then anywhere.
        end = header if n % 4 else len(data)
        damaged = bytearray(data)
        for at in rng.integers(4, end, size=rng.integers(1, 6)):
            damaged[at] = rng.integers(0, 256)
        load_or_error(bytes(damaged))


@pytest.mark.parametrize("fmt, data", SAMPLES, ids=IDS)
def test_limits_refuse_before_decoding(fmt, data):
    with pytest.raises(vola.LimitError):
        vola.open(data, max_pixels=100)
    with pytest.raises(vola.LimitError):
        vola.open(data, max_bytes=100)


def huge_files():
    """Headers that claim pictures far larger than the file."""
    tim = bytearray(tim_bytes(2, np.zeros((2, 2), np.uint16)))
    tim[8:20] = (12 + 2 * 65535 * 65535 & 0xFFFFFFFF).to_bytes(4, "little") + bytes(4) + \
        (65535).to_bytes(2, "little") + (65535).to_bytes(2, "little")
    bmp = bytearray(pillow_bytes(pattern(2, 2, 3), "BMP"))
    bmp[18:26] = (1 << 30).to_bytes(4, "little") + (1 << 30).to_bytes(4, "little")
    sgi = bytearray(pillow_bytes(pattern(2, 2, 3), "SGI"))
    sgi[6:10] = (65535).to_bytes(2, "big") + (65535).to_bytes(2, "big")
    tpx = tpx_bytes(pattern(2, 2, 3))
    tpx = tpx[:32] + b"99999999" + b"99999999" + tpx[48:]
    ilbm = bytearray(ilbm_bytes(np.zeros((2, 2), np.uint8), PAL[:2, :3], 1))
    ilbm[20:24] = (65535).to_bytes(2, "big") * 2
    return [("TIM", bytes(tim)), ("BMP", bytes(bmp)), ("SGI", bytes(sgi)), ("TPX", tpx),
            ("ILBM", bytes(ilbm))]


@pytest.mark.parametrize("fmt, data", huge_files(), ids=[f for f, _ in huge_files()])
def test_huge_sizes_are_refused(fmt, data):
    # Past the default limit of pixels, and far past the data: refused
    # either way, before a buffer of that size is made.
    for load in (vola.open, vola.probe):
        with pytest.raises((vola.CorruptError, vola.LimitError, vola.UnsupportedError)):
            load(data)
