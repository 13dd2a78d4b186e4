"""The binding itself: records laid out as C lays them out, the library
found where it lives, statuses raised as the right exceptions, arguments
checked before they reach C."""
import ctypes
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import vola
from vola import _lib

from conftest import dump_program, few_colours, tim_bytes, tim_word

RECORDS = {
    "vola_message": _lib.Message,
    "vola_load_options": _lib.LoadOptions,
    "vola_save_options": _lib.SaveOptions,
    "vola_picture": _lib.Picture,
}


def test_records_match_the_c_layout():
    out = subprocess.run([dump_program(), "layout"], check=True, capture_output=True, text=True).stdout
    seen = {name: set() for name in RECORDS}
    for line in out.splitlines():
        record, field, offset, size = line.split()
        struct = RECORDS[record]
        if field == "size":
            assert ctypes.sizeof(struct) == int(size), (
                f"{record} is {size} bytes in C but {ctypes.sizeof(struct)} here: a field was "
                "added to the header; add it to python/vola/_lib.py (save options: one row of SAVE_OPTIONS)")
            continue
        seen[record].add(field)
        declared = getattr(struct, field, None)
        assert declared is not None, f"{record}.{field} is missing from python/vola/_lib.py"
        assert (declared.offset, declared.size) == (int(offset), int(size)), f"{record}.{field}"
    for record in RECORDS:
        assert seen[record], f"dump_picture lists no field of {record}"


def test_save_options_record_is_built_from_the_table():
    names = [f[0] for f in _lib.SaveOptions._fields_]
    assert names[:3] == ["struct_size", "flags", "format"]
    assert names[3:] == [f for o in _lib.SAVE_OPTIONS for f, _ in o.fields]


def test_the_tools_other_spellings():
    assert vola.save_options(5, planes=6).bits_per_pixel == 6
    assert vola.save_options(3, bpc=2).bits_per_sample == 16
    assert vola.save_options(3, bpc=None).bits_per_sample == 0
    with pytest.raises(TypeError, match="both"):
        vola.save_options(3, bpc=2, bits=16)
    with pytest.raises(TypeError):
        vola.save_options(3, bpc="2")


def test_every_save_option_is_documented():
    for o in _lib.SAVE_OPTIONS:
        assert o.doc and f"\n      {o.name} " in vola.save.__doc__, o.name


def test_save_options_fill_their_fields():
    o = vola.save_options(4, bpp=8, bits=16, channels=3, pos=(640, 8), clut_pos=(16, 481),
                          stp="black", field="odd", compression=9)
    assert (o.format, o.bits_per_pixel, o.bits_per_sample, o.channels) == (4, 8, 16, 3)
    assert (o.tim_x, o.tim_y, o.clut_x, o.clut_y) == (640, 8, 16, 481)
    assert (o.stp_rule, o.tpx_field, o.compression) == (2, 1, 9)
    assert o.flags == _lib.SAVE_TIM_POS | _lib.SAVE_TIM_CLUT_POS
    assert o.struct_size == ctypes.sizeof(_lib.SaveOptions)
    d = vola.save_options()
    assert (d.flags, d.compression, d.stp_rule, d.palettes) == (0, -1, 0, None)
    keep = []
    rows = np.arange(2 * 16 * 3, dtype=np.uint8).reshape(2, 16, 3)
    t = vola.save_options(1, keep, alpha_threshold=-1, semi_threshold=100, transparent=(255, 0, 128),
                          transparent_index=3, black="nudge", dither="floyd-steinberg", palette=rows,
                          clut_row=1)
    assert (t.alpha_threshold, t.semi_threshold, t.transparent_colour) == (-1, 100, 0xFF0080)
    assert (t.transparent_index, t.black_rule, t.dither, t.clut_row) == (3, 1, 2, 1)
    assert t.flags == _lib.SAVE_COLOUR_KEY | _lib.SAVE_INDEX_KEY
    assert (t.palette_length, t.palette_count) == (16, 2)
    given = np.ctypeslib.as_array((ctypes.c_uint8 * (2 * 16 * 4)).from_address(t.palettes))
    assert given.reshape(2, 16, 4)[:, :, :3].tolist() == rows.tolist()
    assert (given.reshape(2, 16, 4)[:, :, 3] == 255).all()
    assert any(k.ctypes.data == t.palettes for k in keep)


@pytest.mark.parametrize("options, error", [
    ({"bogus": 1}, TypeError),
    ({"bpp": "8"}, TypeError),
    ({"bpp": 8.0}, TypeError),
    ({"pos": 640}, TypeError),
    ({"pos": (1, 2, 3)}, TypeError),
    ({"stp": "sometimes"}, ValueError),
    ({"field": "third"}, ValueError),
    ({"black": "grey"}, ValueError),
    ({"dither": True}, ValueError),
    ({"transparent": 0x1000000}, ValueError),
    ({"transparent": "pink"}, TypeError),
    ({"palette": np.zeros((4, 4), np.int32)}, TypeError),
    ({"palette": np.zeros((300, 4), np.uint8)}, ValueError),
])
def test_bad_save_options_raise_before_any_call(options, error):
    with pytest.raises(error):
        vola.save(np.zeros((2, 4, 4), np.uint8), None, format="tim", **options)


@pytest.mark.parametrize("array, error", [
    (np.zeros((2, 4, 5), np.uint8), ValueError),
    (np.zeros((2, 4, 4, 1), np.uint8), ValueError),
    (np.zeros(8, np.uint8), ValueError),
    (np.zeros((2, 4, 4), np.float32), TypeError),
    (np.zeros((2, 4, 4), np.int16), TypeError),
])
def test_bad_arrays_are_refused(array, error):
    with pytest.raises(error):
        vola.save(array, None, format="png")


def _clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "VOLA_LIBRARY"}
    env.update(extra)
    return env


def _library_seen(env, cwd="/"):
    return subprocess.run([sys.executable, "-c", "import vola; print(vola.library_path())"],
                          env=env, cwd=cwd, capture_output=True, text=True)


def test_library_found_in_the_build_tree_without_vola_library():
    build = os.environ.get("VOLA_BUILD_DIR")
    if not build:
        pytest.skip("VOLA_BUILD_DIR is not set (run through ctest)")
    r = _library_seen(_clean_env())
    assert r.returncode == 0, r.stderr
    assert os.path.samefile(r.stdout.strip(), os.environ["VOLA_LIBRARY"])


def test_vola_library_that_does_not_exist_is_an_import_error():
    r = _library_seen(_clean_env(VOLA_LIBRARY="/nonexistent/libvola.so.1"))
    assert r.returncode != 0
    assert "ImportError" in r.stderr and "/nonexistent/libvola.so.1" in r.stderr


def test_installed_package_finds_the_installed_library(tmp_path):
    build = os.environ.get("VOLA_BUILD_DIR")
    if not build:
        pytest.skip("VOLA_BUILD_DIR is not set (run through ctest)")
    prefix = tmp_path / "prefix"
    for component in ("python", "Unspecified"):
        subprocess.run(["cmake", "--install", build, "--prefix", str(prefix), "--component", component],
                       check=True, capture_output=True)
    packages = list(prefix.glob("lib*/python3*/*-packages/vola/__init__.py"))
    assert len(packages) == 1, list(prefix.rglob("__init__.py"))
    assert (packages[0].parent / "pillow.py").exists()
    # Moved as a whole, the tree still finds its own library.
    moved = tmp_path / "moved"
    prefix.rename(moved)
    site = moved / packages[0].parent.parent.relative_to(prefix)
    r = _library_seen(_clean_env(PYTHONPATH=str(site)))
    assert r.returncode == 0, r.stderr
    found = pathlib.Path(r.stdout.strip())
    assert found.name == "libvola.so.1" and moved in found.parents


def test_source_tree_package_takes_vola_library():
    source = os.environ.get("VOLA_SOURCE_DIR")
    if not source:
        pytest.skip("VOLA_SOURCE_DIR is not set (run through ctest)")
    env = dict(os.environ, PYTHONPATH=os.path.join(source, "python"))
    r = _library_seen(env)
    assert r.returncode == 0, r.stderr
    assert os.path.samefile(r.stdout.strip(), os.environ["VOLA_LIBRARY"])


# ---- Statuses as exceptions ----


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(vola.IOError) as e:
        vola.open(tmp_path / "missing.tim")
    assert isinstance(e.value, OSError) and isinstance(e.value, vola.Error)
    assert e.value.status == 1 and "No such file" in str(e.value)
    assert e.value.filename == str(tmp_path / "missing.tim")


def test_directory_is_an_os_error(tmp_path):
    with pytest.raises(vola.IOError, match="directory"):
        vola.open(tmp_path)


@pytest.mark.parametrize("data, message", [
    (b"", "empty"),
    (b"GIF89a" + bytes(20), "not a picture format"),
    (bytearray(b"\0" * 64), "not a picture format"),
])
def test_unknown_data_is_unknown_format(data, message):
    with pytest.raises(vola.UnknownFormatError, match=message) as e:
        vola.open(data)
    assert e.value.status == 2
    with pytest.raises(vola.UnknownFormatError):
        vola.probe(data)


def test_save_without_a_format_is_an_argument_error(tmp_path):
    with pytest.raises(vola.ArgumentError, match="no target format") as e:
        vola.save(np.zeros((2, 2, 3), np.uint8), tmp_path / "x.unknown")
    assert isinstance(e.value, ValueError)
    with pytest.raises(ValueError, match="format="):
        vola.save(np.zeros((2, 2, 3), np.uint8), None)
    with pytest.raises(ValueError, match="unknown format"):
        vola.save(np.zeros((2, 2, 3), np.uint8), None, format="gif")


def test_every_status_has_its_class():
    assert {s: c.status for s, c in vola._ERRORS.items()} == {s: s for s in range(1, 8)}
    assert issubclass(vola.NoMemoryError, MemoryError)
    for cls in vola._ERRORS.values():
        assert issubclass(cls, vola.Error)


def test_text_mode_file_is_a_type_error(tmp_path):
    p = tmp_path / "t.txt"
    p.write_text("hello")
    with p.open() as f, pytest.raises(TypeError, match="text mode"):
        vola.open(f)
    with pytest.raises(TypeError):
        vola.open(12)
    with pytest.raises(TypeError):
        vola.save(np.zeros((2, 2, 3), np.uint8), 12, format="png")


# ---- Sources and targets of every kind ----

TIM8 = tim_bytes(1, np.arange(32, dtype=np.uint8).reshape(4, 8) % 3,
                 clut=[[tim_word(255, 0, 0), tim_word(0, 255, 0), tim_word(0, 0, 255)] + [0] * 253])


def test_every_kind_of_source_gives_the_same_picture(tmp_path):
    path = tmp_path / "a.tim"
    path.write_bytes(TIM8)
    want = vola.open(TIM8)
    with path.open("rb") as f:
        from_file = vola.open(f)
    for got in (vola.open(str(path)), vola.open(path), vola.open(bytearray(TIM8)),
                vola.open(memoryview(TIM8)), vola.open(np.frombuffer(TIM8, np.uint8)), from_file):
        np.testing.assert_array_equal(got.rgba, want.rgba)
        np.testing.assert_array_equal(got.indices, want.indices)
    assert want.indices.shape == (4, 8) and want.rgba[0, 1].tolist() == [0, 255, 0, 255]


def test_loaded_arrays_are_read_only_copies():
    pic = vola.open(TIM8)
    for a in (pic.rgba, pic.indices, pic.palette):
        assert a.flags.owndata  # not a view of the library's memory
        assert not a.flags.writeable
        with pytest.raises(ValueError):
            a[0] = 0
    edited = pic.rgba.copy()
    edited[0, 0] = (1, 2, 3, 255)
    assert edited[0, 0].tolist() == [1, 2, 3, 255]


def test_every_kind_of_target_gets_the_same_bytes(tmp_path):
    array = few_colours(6, 8, 5)[0]
    data = vola.save(array, None, format="png")
    vola.save(array, tmp_path / "a.png")
    with (tmp_path / "b.png").open("wb") as f:
        assert vola.save(array, f) is None  # format from the file's name
    import io
    buf = io.BytesIO()
    vola.save(array, buf, format="png")
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "a.png").read_bytes() == data == (tmp_path / "b.png").read_bytes() == buf.getvalue()


def test_failed_save_leaves_the_existing_file(tmp_path):
    target = tmp_path / "keep.tim"
    target.write_bytes(b"old contents")
    with pytest.raises(vola.Error):
        # A 4-bit TIM row is whole 16-bit words: 6 pixels do not fill them.
        vola.save(np.zeros((2, 6, 3), np.uint8), target, bpp=4)
    assert target.read_bytes() == b"old contents"
    assert [p.name for p in tmp_path.iterdir()] == ["keep.tim"]


def test_save_into_a_missing_directory_is_an_os_error(tmp_path):
    with pytest.raises(vola.IOError):
        vola.save(np.zeros((2, 2, 3), np.uint8), tmp_path / "no" / "such.png")


def test_colour_reduction_is_a_save_note():
    many = np.zeros((16, 32, 3), np.uint8)
    many[:, :, 0] = np.arange(32)[None, :] * 8
    many[:, :, 1] = np.arange(16)[:, None] * 16
    with pytest.warns(vola.SaveNote, match="reduced|colours"):
        data = vola.save(many, None, format="tim", bpp=4)
    assert len(vola.open(data).palette) == 16


def test_loads_on_many_threads_agree():
    want = vola.open(TIM8).rgba
    results, errors = [], []

    def work():
        try:
            for _ in range(50):
                results.append(vola.open(TIM8).rgba)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 400 and all(np.array_equal(r, want) for r in results)


def test_limits_are_limit_errors():
    with pytest.raises(vola.LimitError):
        vola.open(TIM8, max_pixels=31)
    with pytest.raises(vola.LimitError):
        vola.open(TIM8, max_bytes=64)
    assert vola.open(TIM8, max_pixels=32).width == 8
    with pytest.raises(ValueError):
        vola.open(TIM8, max_pixels=-1)


def test_calls_release_the_gil():
    # ctypes drops the GIL around every call through a CDLL (a PyDLL would keep it).
    lib = _lib.library()
    assert isinstance(lib, ctypes.CDLL) and not isinstance(lib, ctypes.PyDLL)
    assert not lib._func_flags_ & ctypes._FUNCFLAG_PYTHONAPI
