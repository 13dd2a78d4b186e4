"""TIMs inside other data: vola.scan() and vola.replace() (vola_scan.h)."""
import ctypes
import os

import numpy as np

from . import _lib

_u32, _i32, _u64, _i64 = ctypes.c_uint32, ctypes.c_int32, ctypes.c_uint64, ctypes.c_int64

CONTAINERS = {0: "bytes", 1: "iso", 2: "raw-cd"}
SECTOR_KINDS = {0: None, 1: "mode1", 2: "mode2-form1", 3: "mode2-form2", 4: "iso"}
QUIRKS = ((1, "clut-length+2"), (2, "pixel-length+2"), (4, "pixel-length-short"))
SCAN_PLAIN = 1
EXTRACT_AS_STORED = 1
REPLACE_NEW_CLUT = 1


class ScanOptions(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("flags", _u32), ("max_hits", _u64), ("threads", _i32), ("reserved", _i32)]


class ScanHit(ctypes.Structure):
    _fields_ = [
        ("struct_size", _u32), ("quirks", _u32), ("offset", _u64), ("length", _u64), ("data_offset", _u64),
        ("sector", _i64), ("sector_offset", _u32), ("sector_kind", _i32), ("sectors", _u64), ("file_offset", _u64),
        ("tim_flags", _u32), ("bits_per_pixel", _i32), ("width", _i32), ("height", _i32), ("tim_x", _i32),
        ("tim_y", _i32), ("tim_word_width", _i32), ("tim_has_clut", _i32), ("tim_clut_x", _i32),
        ("tim_clut_y", _i32), ("tim_clut_width", _i32), ("tim_clut_height", _i32), ("path", ctypes.c_char * 256),
    ]


class ScanResultRecord(ctypes.Structure):
    _fields_ = [
        ("struct_size", _u32), ("container", _i32), ("size", _u64), ("data_size", _u64), ("sectors", _u64),
        ("has_iso9660", _i32), ("truncated", _i32), ("hit_count", _u64), ("hit_size", _u64), ("hits", ctypes.c_void_p),
    ]


class ReplaceOptions(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("flags", _u32), ("clut_row", _i32), ("reserved", _i32),
                ("save", ctypes.POINTER(_lib.SaveOptions))]


_declared = {}


def _library():
    lib = _lib.library()
    if not _declared:
        P = ctypes.POINTER
        c_char_p, c_size_t, c_int, ptr = ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_void_p
        signatures = {
            "vola_scan": (c_int, [c_char_p, P(ScanOptions), P(P(ScanResultRecord)), P(_lib.Message)]),
            "vola_scan_memory": (c_int, [ptr, c_size_t, P(ScanOptions), P(P(ScanResultRecord)), P(_lib.Message)]),
            "vola_scan_hit_at": (P(ScanHit), [P(ScanResultRecord), _u64]),
            "vola_scan_free": (None, [P(ScanResultRecord)]),
            "vola_extract": (c_int, [c_char_p, _u64, _u32, P(ScanOptions), P(ptr), P(c_size_t), P(_lib.Message)]),
            "vola_extract_memory": (c_int, [ptr, c_size_t, _u64, _u32, P(ScanOptions), P(ptr), P(c_size_t),
                                            P(_lib.Message)]),
            "vola_replace": (c_int, [c_char_p, _u64, ptr, c_size_t, c_char_p, P(ReplaceOptions), P(ScanOptions),
                                     P(_lib.Message)]),
            "vola_replace_memory": (c_int, [ptr, c_size_t, _u64, ptr, c_size_t, P(ReplaceOptions), P(ScanOptions),
                                            P(_lib.Message)]),
        }
        for name, (restype, argtypes) in signatures.items():
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        _declared["done"] = True
    return lib


def _raise(status, msg, filename=None):
    from . import _raise as raise_status
    raise_status(status, msg, filename)


def _scan_options(plain, threads=0):
    o = ScanOptions()
    o.struct_size = ctypes.sizeof(ScanOptions)
    o.flags = SCAN_PLAIN if plain else 0
    o.threads = threads
    return o


def _bytes_of(source):
    """A path (str or os.PathLike), or the bytes of a bytes-like object or binary file."""
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source), None
    if hasattr(source, "read"):
        source = source.read()
    try:
        return None, np.frombuffer(source, np.uint8)
    except (TypeError, ValueError):
        return None, np.frombuffer(memoryview(source).tobytes(), np.uint8)


class Hit:
    """One TIM found by vola.scan(): where it is and what it is.

    offset: its first byte in the image as given (the offset vola.replace
    takes); length; data_offset: in the sectors' user data; sector and
    sector_offset (None for plain bytes); sector_kind; path and file_offset:
    the ISO 9660 file it lies in (path None when none); bits_per_pixel,
    width, height, pos, clut_pos, clut_size (entries, rows) or None; quirks:
    how its block lengths are off. data() gives its bytes, open() loads it,
    and so does vola.open(hit)."""

    def __init__(self, c, source, plain):
        self.offset = c.offset
        self.length = c.length
        self.data_offset = c.data_offset
        self.sector = c.sector if c.sector >= 0 else None
        self.sector_offset = c.sector_offset if c.sector >= 0 else None
        self.sector_kind = SECTOR_KINDS.get(c.sector_kind)
        self.sectors = c.sectors
        self.path = c.path.decode("utf-8", "replace") or None
        self.file_offset = c.file_offset if self.path else None
        self.bits_per_pixel = c.bits_per_pixel
        self.width, self.height = c.width, c.height
        self.pos = (c.tim_x, c.tim_y)
        self.word_width = c.tim_word_width
        self.tim_flags = c.tim_flags
        self.clut_pos = (c.tim_clut_x, c.tim_clut_y) if c.tim_has_clut else None
        self.clut_size = (c.tim_clut_width, c.tim_clut_height) if c.tim_has_clut else None
        self.quirks = tuple(name for bit, name in QUIRKS if c.quirks & bit)
        self._source, self._plain = source, plain

    def __repr__(self):
        where = f" in {self.path}+{self.file_offset}" if self.path else ""
        return (f"<vola.Hit at {self.offset}: {self.bits_per_pixel}-bit {self.width} x {self.height} "
                f"at {self.pos[0]},{self.pos[1]}{where}>")

    def data(self, as_stored=False):
        """The TIM's bytes; block lengths that are off are set right unless as_stored."""
        lib = _library()
        buf, size, msg = ctypes.c_void_p(), ctypes.c_size_t(), _lib.Message()
        opts = _scan_options(self._plain)
        flags = EXTRACT_AS_STORED if as_stored else 0
        path, data = self._source
        if path is not None:
            status = lib.vola_extract(os.fsencode(path), self.offset, flags, ctypes.byref(opts), ctypes.byref(buf),
                                      ctypes.byref(size), ctypes.byref(msg))
        else:
            status = lib.vola_extract_memory(data.ctypes.data if data.size else None, data.size, self.offset, flags,
                                             ctypes.byref(opts), ctypes.byref(buf), ctypes.byref(size),
                                             ctypes.byref(msg))
        if status != _lib.STATUS_OK:
            _raise(status, msg, path)
        try:
            return ctypes.string_at(buf.value, size.value)
        finally:
            lib.vola_free(buf)

    def read(self):
        """The TIM's bytes, so that vola.open(hit) loads it as it loads a file."""
        return self.data()

    @property
    def name(self):
        where = self._source[0] or "data"
        return f"{where} at {self.offset}"

    def open(self, **options):
        """The TIM as a vola.Picture (vola.open's keyword options)."""
        from . import open as open_picture
        return open_picture(self.data(), **options)


class ScanResult(list):
    """The hits of vola.scan(), in order of offset, with what the data is:
    container ("bytes", "iso" or "raw-cd"), size, data_size, sectors,
    iso9660 (hits name their files), truncated (more than max_hits)."""


def scan(source, *, plain=False, max_hits=0, threads=0):
    """Every TIM inside a file (a path), a bytes-like object or a binary file,
    whatever it is: archives, executables, memory dumps, raw CD images
    (2352-byte Mode 1 and Mode 2 sectors) and ISO images. plain: read it as
    plain bytes, never as a disc image. Returns a ScanResult of Hit."""
    lib = _library()
    path, data = _bytes_of(source)
    opts = _scan_options(plain, threads)
    opts.max_hits = max_hits
    result = ctypes.POINTER(ScanResultRecord)()
    msg = _lib.Message()
    if path is not None:
        status = lib.vola_scan(os.fsencode(path), ctypes.byref(opts), ctypes.byref(result), ctypes.byref(msg))
    else:
        status = lib.vola_scan_memory(data.ctypes.data if data.size else None, data.size, ctypes.byref(opts),
                                      ctypes.byref(result), ctypes.byref(msg))
    if status != _lib.STATUS_OK:
        _raise(status, msg, path)
    try:
        r = result.contents
        out = ScanResult(Hit(lib.vola_scan_hit_at(result, i).contents, (path, data), plain)
                         for i in range(r.hit_count))
        out.container = CONTAINERS.get(r.container, "bytes")
        out.size, out.data_size, out.sectors = r.size, r.data_size, r.sectors
        out.iso9660, out.truncated = bool(r.has_iso9660), bool(r.truncated)
        return out
    finally:
        lib.vola_scan_free(result)


def _picture_bytes(new):
    from . import Picture, save
    if isinstance(new, Picture) or isinstance(new, np.ndarray):
        fmt = "tim" if isinstance(new, Picture) and new.format == "TIM" else "png"
        return np.frombuffer(save(new, None, format=fmt), np.uint8)
    path, data = _bytes_of(new)
    if path is not None:
        with open(path, "rb") as f:
            return np.frombuffer(f.read(), np.uint8)
    return data


def replace(source, offset, new, out=None, *, in_place=False, new_clut=False, clut_row=0, plain=False,
            **save_options):
    """Put new (a path, bytes, a binary file, a vola.Picture or an array) in
    place of the TIM that starts at offset (a Hit's offset) in source.

    A path: written to out (a copy renamed into place when complete; by
    default the name with -new before its extension, which must not exist),
    whose path is returned, or with in_place=True changed where it must be
    only, after every check.
    Bytes: the changed copy is returned. new is a TIM of the same depth,
    size, positions and CLUT, or any picture of the same size, made a TIM
    of that layout by the TIM rules (save_options: stp, black,
    alpha_threshold, semi_threshold, transparent, transparent_index,
    dither). new_clut: a new CLUT row (clut_row) instead of mapping onto the
    old one. Every touched raw CD sector gets its EDC and ECC recomputed."""
    from . import save_options as make_save_options
    lib = _library()
    pic = _picture_bytes(new)
    keep = []
    so = make_save_options(0, keep, **save_options)
    ro = ReplaceOptions()
    ro.struct_size = ctypes.sizeof(ReplaceOptions)
    ro.flags = REPLACE_NEW_CLUT if new_clut else 0
    ro.clut_row = clut_row
    ro.save = ctypes.pointer(so)
    opts = _scan_options(plain)
    msg = _lib.Message()
    path, data = _bytes_of(source)
    pic_ptr = pic.ctypes.data if pic.size else None
    if path is not None:
        if in_place and out is not None:
            raise ValueError("vola.replace: give out or in_place=True, not both")
        if not in_place and out is None:
            # As the tool does: the name with -new before its extension, not yet taken.
            stem, ext = os.path.splitext(path)
            out = stem + "-new" + ext
            if os.path.lexists(out):
                raise FileExistsError(f"vola.replace: {out} exists already; give out= to replace it, or in_place=True")
        target = None if in_place else os.fsencode(out)
        status = lib.vola_replace(os.fsencode(path), offset, pic_ptr, pic.size, target, ctypes.byref(ro),
                                  ctypes.byref(opts), ctypes.byref(msg))
        if status != _lib.STATUS_OK:
            _raise(status, msg, path)
        return None if in_place else os.fspath(out)
    if in_place or out is not None:
        raise ValueError("vola.replace: bytes are not rewritten in place; the changed copy is returned")
    image = bytearray(data.tobytes())
    buf = (ctypes.c_uint8 * len(image)).from_buffer(image) if image else None
    status = lib.vola_replace_memory(ctypes.addressof(buf) if buf is not None else None, len(image), offset,
                                     pic_ptr, pic.size, ctypes.byref(ro), ctypes.byref(opts), ctypes.byref(msg))
    del buf
    if status != _lib.STATUS_OK:
        _raise(status, msg)
    return bytes(image)
