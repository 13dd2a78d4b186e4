"""vola.scan and vola.replace: TIMs inside other bytes and files."""
import os

import numpy as np
import pytest

import vola
from conftest import tim_bytes


def _tim(seed=1, mode=0):
    rng = np.random.default_rng(seed)
    if mode == 2:
        return tim_bytes(2, rng.integers(1, 0x7FFF, size=(4, 6), dtype=np.uint16), pos=(320, 8))
    clut = rng.integers(0, 0x7FFF, size=(2, 16), dtype=np.uint16)
    return tim_bytes(0, rng.integers(0, 16, size=(4, 8), dtype=np.uint8), clut=clut, pos=(640, 0))


def _inside(*tims, gap=33):
    data = bytearray(b"\x7f" * gap)
    at = []
    for t in tims:
        at.append(len(data))
        data += t + b"\x7f" * gap
    return bytes(data), at


def test_scan_finds_each_tim_with_its_facts_and_loads_it():
    a, b = _tim(1), _tim(2, mode=2)
    data, at = _inside(a, b)
    hits = vola.scan(data)
    assert hits.container == "bytes" and not hits.iso9660 and not hits.truncated
    assert [h.offset for h in hits] == at
    first, second = hits
    assert (first.bits_per_pixel, first.width, first.height, first.pos) == (4, 8, 4, (640, 0))
    assert (first.clut_pos, first.clut_size, first.sector, first.path) == ((0, 480), (16, 2), None, None)
    assert (second.bits_per_pixel, second.width, second.pos, second.clut_size) == (16, 6, (320, 8), None)
    assert first.data() == a and second.data(as_stored=True) == b
    assert np.array_equal(first.open().rgba, vola.open(a).rgba)
    assert np.array_equal(vola.open(second).rgba, vola.open(b).rgba)
    assert np.array_equal(first.open(clut_row=1).rgba, vola.open(a, clut_row=1).rgba)


def test_scan_reads_paths_and_binary_files(tmp_path):
    data, at = _inside(_tim(3))
    p = tmp_path / "archive.bin"
    p.write_bytes(data)
    assert [h.offset for h in vola.scan(p)] == at
    with open(p, "rb") as f:
        assert [h.offset for h in vola.scan(f)] == at
    assert vola.scan(p)[0].data() == _tim(3)


def test_replace_puts_a_picture_back_and_an_unedited_one_changes_nothing(tmp_path):
    a = _tim(4)
    data, at = _inside(a)
    hit = vola.scan(data)[0]
    png = vola.save(hit.open(), None, format="png")
    assert vola.replace(data, hit.offset, png) == data
    # An edited picture: the new TIM's pixels, every other byte kept.
    new = _tim(5)
    out = vola.replace(data, hit.offset, new)
    assert out[:at[0]] == data[:at[0]] and out[at[0]:at[0] + len(new)] == new
    assert out[at[0] + len(new):] == data[at[0] + len(new):]
    # A file, into a copy and in place.
    p = tmp_path / "game.bin"
    p.write_bytes(data)
    vola.replace(p, hit.offset, new, tmp_path / "copy.bin")
    assert (tmp_path / "copy.bin").read_bytes() == out and p.read_bytes() == data
    vola.replace(p, hit.offset, new, in_place=True)
    assert p.read_bytes() == out
    assert sorted(os.listdir(tmp_path)) == ["copy.bin", "game.bin"]


def test_refusals_name_what_differs(tmp_path):
    data, at = _inside(_tim(6))
    wide = np.zeros((4, 16, 4), np.uint8)
    with pytest.raises(vola.ArgumentError, match="the new picture is 16 × 4, the TIM in the file is 8 × 4"):
        vola.replace(data, at[0], wide)
    with pytest.raises(vola.ArgumentError, match="the new TIM is 16-bit, the TIM in the file is 4-bit"):
        vola.replace(data, at[0], _tim(7, mode=2))
    with pytest.raises(vola.UnknownFormatError, match=f"no TIM starts at offset {at[0] + 1}"):
        vola.replace(data, at[0] + 1, _tim(7))
    p = tmp_path / "game.bin"
    p.write_bytes(data)
    assert vola.replace(p, at[0], _tim(7)) == str(tmp_path / "game-new.bin")
    with pytest.raises(FileExistsError, match="game-new.bin exists already"):
        vola.replace(p, at[0], _tim(8))
    with pytest.raises(vola.ArgumentError, match="the new picture is 16 × 4"):
        vola.replace(p, at[0], wide, in_place=True)
    assert p.read_bytes() == data
