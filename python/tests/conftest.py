"""Shared helpers of the Python package's tests: pictures built in code,
files made by Pillow while the tests run, and the C program that shows the
records as C sees them."""
import io
import os
import struct
import subprocess

import numpy as np
import pytest


# ---- Pictures built in code ----


def pattern(h, w, channels=4, dtype=np.uint8, seed=1):
    """A picture of distinct-looking samples, the same for the same arguments."""
    rng = np.random.default_rng(seed)
    top = np.iinfo(dtype).max
    a = rng.integers(0, top, size=(h, w, channels), endpoint=True, dtype=np.uint64).astype(dtype)
    return a[:, :, 0] if channels == 1 else a


def few_colours(h, w, count, seed=2):
    """An RGB picture of count colours, each on 5-bit boundaries (so a TIM
    keeps them), with its indices and palette."""
    rng = np.random.default_rng(seed)
    palette = np.zeros((count, 4), np.uint8)
    palette[:, 3] = 255
    palette[:, :3] = rng.permutation(32 * 32 * 32)[:count, None] >> np.array([10, 5, 0]) & 31
    palette[:, :3] = palette[:, :3] << 3
    indices = (np.arange(h * w).reshape(h, w) * 7 % count).astype(np.uint8)
    return palette[indices][:, :, :3].copy(), indices, palette


def tim_bytes(mode, pixels, clut=None, pos=(0, 0), clut_pos=(0, 480)):
    """A TIM file: mode 0 (4-bit), 1 (8-bit), 2 (16-bit) or 3 (24-bit).
    pixels: H x W indices (4/8-bit), H x W words (16-bit) or H x W x 3 bytes
    (24-bit). clut: rows x entries 16-bit colour words."""
    out = struct.pack("<II", 0x10, mode | (8 if clut is not None else 0))
    if clut is not None:
        clut = np.asarray(clut, np.uint16)
        words = clut.astype("<u2").tobytes()
        out += struct.pack("<IHHHH", 12 + len(words), clut_pos[0], clut_pos[1],
                           clut.shape[1], clut.shape[0]) + words
    pixels = np.asarray(pixels)
    h = pixels.shape[0]
    if mode == 0:
        p = pixels.astype(np.uint8)
        data = (p[:, 0::2] | (p[:, 1::2] << 4)).astype(np.uint8).tobytes()
    elif mode == 1:
        data = pixels.astype(np.uint8).tobytes()
    elif mode == 2:
        data = pixels.astype("<u2").tobytes()
    else:
        data = pixels.astype(np.uint8).tobytes()
    word_width = len(data) // h // 2
    out += struct.pack("<IHHHH", 12 + len(data), pos[0], pos[1], word_width, h) + data
    return out


def tim_word(r, g, b, stp=0):
    return (stp << 15) | (b >> 3) << 10 | (g >> 3) << 5 | (r >> 3)


def _chunk(tag, body):
    return tag + struct.pack(">I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def ilbm_bytes(indices, palette_rgb, planes):
    """An uncompressed ILBM of H x W indices and its CMAP (N x 3 bytes)."""
    indices = np.asarray(indices, np.uint8)
    h, w = indices.shape
    bmhd = struct.pack(">HHhhBBBBHBBhh", w, h, 0, 0, planes, 0, 0, 0, 0, 1, 1, w, h)
    row_bytes = (w + 15) // 16 * 2
    body = bytearray()
    for y in range(h):
        for p in range(planes):
            bits = ((indices[y] >> p) & 1).astype(np.uint8)
            packed = np.packbits(bits)
            body += packed.tobytes() + bytes(row_bytes - len(packed))
    form = b"ILBM" + _chunk(b"BMHD", bmhd) + _chunk(b"CMAP", np.asarray(palette_rgb, np.uint8).tobytes()) \
        + _chunk(b"BODY", bytes(body))
    return b"FORM" + struct.pack(">I", len(form)) + form


def tpx_bytes(samples, field=" B", y=0):
    """A TPX file of H x W x (1, 3 or 4) 8-bit samples."""
    samples = np.asarray(samples, np.uint8)
    if samples.ndim == 2:
        samples = samples[:, :, None]
    h, w, n = samples.shape
    bpp, code = {1: (8, 2), 3: (24, 4), 4: (32, 6)}[n]
    lines = h if field == " B" else 2 * h - 1
    header = (b"2Bpx16  " + b"%8d%8d%8d%8d%8d" % (bpp, 0, y, w, lines) + b"  100000  100000"
              + field.encode() + b" 0x" + b"%2d" % code)
    return header.ljust(128, b" ") + samples.tobytes()


def pillow_bytes(array, fmt, **params):
    """array saved by Pillow as fmt."""
    from PIL import Image
    buf = io.BytesIO()
    Image.fromarray(array).save(buf, fmt, **params)
    return buf.getvalue()


# ---- The C program that shows the records as C sees them ----


def dump_program():
    path = os.environ.get("VOLA_DUMP_PICTURE")
    if not path or not os.path.exists(path):
        pytest.skip("VOLA_DUMP_PICTURE does not name the dump_picture program (run through ctest)")
    return path


def dump_picture(tmp_path, data, clut_row=0):
    """(facts, buffers) of data as the C interface loads it."""
    src = tmp_path / "in.bin"
    src.write_bytes(data)
    out = tmp_path / "dump"
    out.mkdir(exist_ok=True)
    subprocess.run([dump_program(), "load", str(src), str(out), str(clut_row)], check=True)
    facts = {}
    for line in (out / "facts.txt").read_text().splitlines():
        key, _, value = line.partition(" ")
        facts[key] = value if key == "detail" else int(value)
    buffers = {p.stem: p.read_bytes() for p in out.glob("*.bin")}
    return facts, buffers


def pytest_configure(config):
    # Notes of what a save did (colours reduced, black kept visible) are the
    # library's to word; tests that want one ask with pytest.warns.
    config.addinivalue_line("filterwarnings", "ignore::vola.SaveNote")
