"""vola: read and write TIM, BMP, SGI, TIFF, ILBM, TPX and PNG pictures.

    import vola
    pic = vola.open("tex.tim")          # path, bytes-like object or binary file
    pic.rgba                            # H x W x 4 uint8 NumPy array
    pic.indices, pic.palette, pic.tim   # indexed sources and TIM facts
    vola.save(pic, "tex.png")           # format from the extension
    data = vola.save(array, None, format="tim", bpp=4, pos=(640, 0))

The package calls libvola's picture layer through ctypes. Calls release the
GIL, so pictures load and save on several threads at once. Failures raise
vola.Error subclasses carrying the library's message.
"""
import builtins
import ctypes
import errno as _errno
import os
import warnings

import numpy as np

from . import _lib

# open and the OSError subclasses stay out of a star import, which would
# hide the builtins of those names.
__all__ = [
    "probe", "save", "Picture", "Error", "UnknownFormatError", "CorruptError",
    "UnsupportedError", "LimitError", "NoMemoryError", "ArgumentError", "SaveNote",
    "FORMATS", "library_path", "load_palette", "scan", "replace", "Hit", "ScanResult",
]
_NOT_STARRED = ["open", "save_options", "IOError", "FileNotFoundError", "IsADirectoryError",
                "NotADirectoryError", "PermissionError", "__version__"]

__version__ = _lib.version()

FORMATS = tuple(_lib.FILE_FORMATS)
_FORMAT_NAMES = {v: k for k, v in _lib.FILE_FORMATS.items()}

library_path = _lib.library_path

# ---- Errors ----


class Error(Exception):
    """A failure reported by libvola: message is its text (naming the file
    when there is one), status its code."""

    status = None

    def __init__(self, message, status=None, filename=None):
        super().__init__(message)
        self.message = message
        if status is not None:
            self.status = status
        self.filename = filename

    def __str__(self):
        return self.message


class IOError(Error, OSError):  # noqa: A001 - vola.IOError, as the statuses name it
    """The file could not be opened, read or written. errno and strerror are
    the system's when the library named the cause, else None."""
    status = _lib.STATUS_IO

    def __init__(self, message, status=None, filename=None, errno=None):
        Error.__init__(self, message, status, filename)
        self.errno = errno
        self.strerror = os.strerror(errno) if errno is not None else None
        self.filename = filename


class FileNotFoundError(IOError, builtins.FileNotFoundError):  # noqa: A001
    """The file, or a directory on its path, does not exist."""


class IsADirectoryError(IOError, builtins.IsADirectoryError):  # noqa: A001
    """The path names a directory where a file belongs."""


class NotADirectoryError(IOError, builtins.NotADirectoryError):  # noqa: A001
    """A part of the path that must be a directory is a file."""


class PermissionError(IOError, builtins.PermissionError):  # noqa: A001
    """The file or its directory may not be read or written."""


class UnknownFormatError(Error):
    """No reader recognises the data."""
    status = _lib.STATUS_UNKNOWN_FORMAT


class CorruptError(Error):
    """Cut short, contradictory or undecodable data."""
    status = _lib.STATUS_CORRUPT


class UnsupportedError(Error):
    """A well-formed file or request using a feature vola lacks."""
    status = _lib.STATUS_UNSUPPORTED


class LimitError(Error):
    """The picture exceeds the limits (max_pixels, max_bytes)."""
    status = _lib.STATUS_LIMIT


class NoMemoryError(Error, MemoryError):
    """An allocation failed."""
    status = _lib.STATUS_NO_MEMORY


class ArgumentError(Error, ValueError):
    """A bad option or an inconsistent picture."""
    status = _lib.STATUS_ARGUMENT


_ERRORS = {cls.status: cls for cls in (IOError, UnknownFormatError, CorruptError, UnsupportedError,
                                        LimitError, NoMemoryError, ArgumentError)}
_OS_ERRORS = {
    _errno.ENOENT: FileNotFoundError, _errno.EISDIR: IsADirectoryError,
    _errno.ENOTDIR: NotADirectoryError, _errno.EACCES: PermissionError, _errno.EPERM: PermissionError,
}


class SaveNote(UserWarning):
    """What a save did to the picture on the way, e.g. how colours were reduced."""


_strerrors = None


def _errno_of(text):
    """The errno behind an I/O message of the library, or None. The library
    words a system error as "...: " and strerror's text; strerror here is the
    same C library's in the same process, so the text names one errno."""
    global _strerrors
    if _strerrors is None:
        # Made whole before it is shared, so threads never see half of it;
        # of two codes with one text (EAGAIN, EWOULDBLOCK) the lower wins.
        _strerrors = {os.strerror(code): code for code in sorted(_errno.errorcode, reverse=True)}
    if text == "is a directory" or text.endswith(": is a directory"):
        return _errno.EISDIR
    # "cannot open: TEXT", or TEXT with the reason after it in parentheses.
    tail = text.rpartition(": ")[2]
    return _strerrors.get(tail, _strerrors.get(tail.partition(" (")[0]))


def _raise(status, message, filename=None):
    lib = _lib.library()
    text = message.value() or lib.vola_status_text(status).decode("ascii", "replace")
    if isinstance(filename, (str, bytes)):
        filename = os.fsdecode(filename)
        shown = f"{filename}: {text}"
    else:
        filename, shown = None, text
    if status == _lib.STATUS_IO:
        code = _errno_of(text)
        raise _OS_ERRORS.get(code, IOError)(shown, status, filename, code)
    raise _ERRORS.get(status, Error)(shown, status, filename)


# ---- Pictures ----


def _copy(address, shape, dtype):
    """A NumPy copy of the C buffer at address, read-only; None for NULL."""
    if not address:
        return None
    arr = np.empty(shape, dtype)
    if arr.nbytes:
        ctypes.memmove(arr.ctypes.data, address, arr.nbytes)
    arr.flags.writeable = False
    return arr


class Picture:
    """A picture: its pixels as NumPy arrays and the facts of its file.

    A loaded picture's arrays are copies that Python owns, marked read-only
    so that saving the picture never pairs edited pixels with the file's
    stale facts (a TIM's stored words, say). To change pixels, copy an array
    and save that, or make a picture with Picture.from_array or
    Picture.from_indexed.
    """

    __slots__ = ("width", "height", "format", "rgba", "samples16", "indices", "palette",
                 "palette_rows", "stp", "palette_stp", "tim_words", "tim_clut_words", "tim",
                 "tpx_field", "ilbm", "detail", "bits_per_pixel", "bits_per_sample", "channels",
                 "has_alpha", "page_count")

    def __init__(self):
        self.width = self.height = 0
        self.format = None
        self.rgba = self.samples16 = self.indices = self.palette = None
        self.palette_rows = 0
        self.stp = self.palette_stp = self.tim_words = self.tim_clut_words = None
        self.tim = self.tpx_field = self.ilbm = None
        self.detail = ""
        self.bits_per_pixel = self.bits_per_sample = self.channels = 0
        self.has_alpha = False
        self.page_count = 1

    @classmethod
    def _from_c(cls, c):
        p = cls()
        get = c.get
        p.width, p.height = max(get("width"), 0), max(get("height"), 0)
        p.format = _FORMAT_NAMES.get(get("format"))
        p.bits_per_pixel = get("bits_per_pixel")
        p.bits_per_sample = get("bits_per_sample")
        p.channels = get("channels")
        p.has_alpha = bool(get("has_alpha"))
        h, w = p.height, p.width
        p.rgba = _copy(get("rgba", None), (h, w, 4), np.uint8)
        p.samples16 = _copy(get("rgba16", None), (h, w, 4), np.uint16)
        p.indices = _copy(get("indices", None), (h, w), np.uint8)
        entries = max(get("palette_size"), 0)
        p.palette = _copy(get("palette", None), (entries, 4), np.uint8)
        p.palette_rows = get("palette_rows") if p.palette is not None else 0
        stp = _copy(get("stp", None), (h, w), np.uint8)
        p.stp = None if stp is None else _read_only(stp != 0)
        pstp = _copy(get("palette_stp", None), (entries,), np.uint8)
        p.palette_stp = None if pstp is None else _read_only(pstp != 0)
        # A PNG made from a TIM carries the TIM's facts (its vola-tim chunk).
        if p.format == "TIM" or (p.format == "PNG" and get("tim_word_width") > 0):
            p.tim = {
                "x": get("tim_x"), "y": get("tim_y"),
                "clut_x": get("tim_clut_x"), "clut_y": get("tim_clut_y"),
                "clut_width": get("tim_clut_width"), "clut_height": get("tim_clut_height"),
                "flags": get("tim_flags"), "word_width": get("tim_word_width"),
                "has_clut": bool(get("tim_has_clut")), "clut_row": get("tim_clut_row"),
            }
            p.tim_words = _copy(get("tim_words", None), (h, w), np.uint16)
            cw, ch = max(get("tim_clut_width"), 0), max(get("tim_clut_height"), 0)
            p.tim_clut_words = _copy(get("tim_clut_words", None), (ch, cw), np.uint16)
        field = get("tpx_field", -1)
        p.tpx_field = field if field >= 0 else None
        if p.format == "ILBM":
            p.ilbm = {
                "planes": get("ilbm_planes"), "masking": get("ilbm_masking"),
                "transparent": get("ilbm_transparent"), "compression": get("ilbm_compression"),
                "camg": get("ilbm_camg"),
            }
        p.page_count = get("page_count", 1)
        p.detail = get("detail", b"").decode("utf-8", "replace")
        return p

    @classmethod
    def from_array(cls, array):
        """A picture of an array: H x W x 4 RGBA, H x W x 3 RGB, H x W x 2 grey
        and alpha, or H x W grey; uint8, or uint16 for 16-bit samples. An alpha
        channel that is 255 (65535) everywhere counts as none."""
        a = _as_array(array, "a picture")
        if a.dtype not in (np.uint8, np.uint16):
            raise TypeError(f"vola: pixel arrays hold uint8 or uint16 samples, not {a.dtype}")
        shape = a.shape
        if a.ndim == 3 and a.shape[2] == 1:
            a = a[:, :, 0]
        if a.ndim == 2:
            channels = 1
        elif a.ndim == 3 and a.shape[2] in (2, 3, 4):
            channels = a.shape[2]
        else:
            raise ValueError(f"vola: a picture array is H x W or H x W x 1-4, not of shape {shape}")
        if a.shape[0] == 0 or a.shape[1] == 0:
            raise ValueError(f"vola: an array of shape {shape} has no pixels")
        h, w = a.shape[:2]
        full = np.empty((h, w, 4), a.dtype)
        top = np.iinfo(a.dtype).max
        if channels <= 2:
            grey = a if channels == 1 else a[:, :, 0]
            full[:, :, 0] = full[:, :, 1] = full[:, :, 2] = grey
        else:
            full[:, :, :3] = a[:, :, :3]
        if channels in (2, 4):
            full[:, :, 3] = a[:, :, -1]
        else:
            full[:, :, 3] = top
        p = cls()
        p.height, p.width = h, w
        p.has_alpha = channels in (2, 4) and bool((full[:, :, 3] != top).any())
        if channels in (2, 4) and not p.has_alpha:
            channels -= 1
        p.channels = channels
        if a.dtype == np.uint16:
            p.samples16 = _read_only(full)
            p.rgba = _read_only(((full.astype(np.uint32) * 255 + 32767) // 65535).astype(np.uint8))
            p.bits_per_sample = 16
        else:
            p.rgba = _read_only(full)
            p.bits_per_sample = 8
        p.bits_per_pixel = p.bits_per_sample * channels
        return p

    @classmethod
    def from_indexed(cls, indices, palette, palette_rows=None, *, like=None, palette_stp=None):
        """A picture of H x W uint8 indices into palette, N x 4 RGBA (or N x 3 RGB)
        uint8 entries; palette_rows > 1 for a TIM CLUT of several rows, whose
        first row colours the pixels (default 1).

        like: the Picture these pixels came from. The new picture takes its
        format, CLUT rows (unless palette_rows is given), depth, TIM positions
        and ILBM and TPX facts, and the STP bits of its CLUT entries when the
        palette has as many entries, so an edited 4-bit TIM with three CLUT
        rows saves as a 4-bit TIM with three rows at the same places. Its
        stored words are not taken: they would not match edited pixels.

        palette_stp: one bool per palette entry, the STP bit of each TIM CLUT
        entry (default like's, else none)."""
        idx = _as_array(indices, "indices")
        pal = _as_array(palette, "a palette")
        if idx.dtype != np.uint8 or idx.ndim != 2:
            raise TypeError(f"vola: indices are an H x W uint8 array, not {idx.dtype} of shape {idx.shape}")
        if idx.size == 0:
            raise ValueError(f"vola: an array of shape {idx.shape} has no pixels")
        if pal.dtype != np.uint8 or pal.ndim != 2 or pal.shape[1] not in (3, 4):
            raise TypeError("vola: a palette is an N x 4 (or N x 3) uint8 array, "
                            f"not {pal.dtype} of shape {pal.shape}")
        if like is not None and not isinstance(like, Picture):
            raise TypeError(f"vola: like= takes a vola.Picture, not {type(like).__name__}")
        if pal.shape[1] == 3:
            pal = np.concatenate([pal, np.full((len(pal), 1), 255, np.uint8)], axis=1)
        if palette_rows is None:
            palette_rows = like.palette_rows if like is not None and like.palette_rows else 1
        if isinstance(palette_rows, bool) or not isinstance(palette_rows, int):
            raise TypeError(f"vola: palette_rows is an int, not {type(palette_rows).__name__}")
        if not 1 <= len(pal) <= 256 * palette_rows or palette_rows < 1 or len(pal) % palette_rows:
            raise ValueError(f"vola: a palette of {len(pal)} entries cannot be {palette_rows} CLUT rows: "
                             "each row holds 1 to 256 entries, the same number")
        if palette_stp is None and like is not None and like.palette_stp is not None \
                and len(like.palette_stp) == len(pal):
            palette_stp = like.palette_stp
        if palette_stp is not None:
            palette_stp = np.asarray(palette_stp)
            if palette_stp.shape != (len(pal),):
                raise ValueError(f"vola: palette_stp holds one bit per palette entry ({len(pal)}), "
                                 f"not an array of shape {palette_stp.shape}")
            palette_stp = _read_only(palette_stp != 0)
        row = pal[: len(pal) // palette_rows]
        lookup = np.zeros((256, 4), np.uint8)
        lookup[:, 3] = 255
        lookup[: min(len(row), 256)] = row[:256]
        p = cls()
        p.height, p.width = idx.shape
        p.indices = _read_only(idx.copy())
        p.palette = _read_only(pal.copy())
        p.palette_rows = palette_rows
        p.palette_stp = palette_stp
        p.rgba = _read_only(lookup[idx])
        p.has_alpha = bool((row[:, 3] != 255).any())
        p.channels = 4 if p.has_alpha else 3
        p.bits_per_sample = 8
        p.bits_per_pixel = 8
        if like is not None:
            p.format = like.format
            if like.indices is not None and like.bits_per_pixel in (1, 2, 4, 8):
                p.bits_per_pixel = like.bits_per_pixel
            if like.tim is not None:
                p.tim = dict(like.tim)
            if like.ilbm is not None:
                p.ilbm = dict(like.ilbm)
            p.tpx_field = like.tpx_field
        return p

    def __array__(self, dtype=None):
        return self.rgba if dtype is None else self.rgba.astype(dtype)

    def __repr__(self):
        kind = "" if self.rgba is None else " indexed" if self.indices is not None else " direct"
        return (f"<vola.Picture {self.format or 'array'} {self.width}x{self.height} "
                f"{self.bits_per_pixel}-bit{kind}{', ' + self.detail if self.detail else ''}>")

    def _to_c(self, keep):
        """The C record of this picture; keep collects what its pointers point into."""
        c = _lib.Picture()
        c.struct_size = ctypes.sizeof(_lib.Picture)
        c.format = _lib.FILE_FORMATS.get(self.format, 0)
        c.width, c.height = self.width, self.height
        c.bits_per_pixel, c.bits_per_sample = self.bits_per_pixel, self.bits_per_sample
        c.channels, c.has_alpha = self.channels, int(self.has_alpha)

        def point(array, shape, dtype):
            if array is None:
                return None
            a = np.ascontiguousarray(array, dtype)
            if a.shape != shape:
                raise ValueError(f"vola: an array of shape {a.shape} where {shape} belongs")
            keep.append(a)
            return a.ctypes.data

        h, w = self.height, self.width
        c.rgba = point(self.rgba, (h, w, 4), np.uint8)
        c.rgba16 = point(self.samples16, (h, w, 4), np.uint16)
        c.indices = point(self.indices, (h, w), np.uint8)
        if self.palette is not None:
            n = len(self.palette)
            c.palette = point(self.palette, (n, 4), np.uint8)
            c.palette_size, c.palette_rows = n, self.palette_rows or 1
            c.palette_stp = point(self.palette_stp, (n,), np.uint8)
        c.stp = point(self.stp, (h, w), np.uint8)
        t = self.tim
        if t:
            c.tim_flags, c.tim_x, c.tim_y = t["flags"], t["x"], t["y"]
            c.tim_word_width, c.tim_has_clut = t["word_width"], int(t["has_clut"])
            c.tim_clut_x, c.tim_clut_y = t["clut_x"], t["clut_y"]
            c.tim_clut_width, c.tim_clut_height = t["clut_width"], t["clut_height"]
            c.tim_clut_row = t.get("clut_row", 0)
            c.tim_words = point(self.tim_words, (h, w), np.uint16)
            if self.tim_clut_words is not None:
                c.tim_clut_words = point(self.tim_clut_words,
                                         (t["clut_height"], t["clut_width"]), np.uint16)
        c.tpx_field = -1 if self.tpx_field is None else self.tpx_field
        i = self.ilbm
        if i:
            c.ilbm_planes, c.ilbm_masking = i["planes"], i["masking"]
            c.ilbm_transparent, c.ilbm_compression = i["transparent"], i["compression"]
            c.ilbm_camg = i["camg"]
        c.page_count = self.page_count
        c.detail = self.detail.encode("utf-8")[:95]
        return c


def _read_only(a):
    a.flags.writeable = False
    return a


def _as_array(value, what):
    """value as a NumPy array; TypeError, naming what it was for, when it is none."""
    try:
        a = np.asarray(value)
    except (TypeError, ValueError) as e:
        raise TypeError(f"vola: {what} must be an array: {e}") from None
    if a.dtype == object:
        raise TypeError(f"vola: {what} must be an array of numbers, not of {type(value).__name__}")
    return a


# ---- Loading ----


def _load_options(page, clut_row, raw_tim, max_pixels, max_bytes):
    o = _lib.default_load_options()
    for name, value in (("page", page), ("clut_row", clut_row), ("max_pixels", max_pixels),
                        ("max_bytes", max_bytes)):
        _lib._int(name, value)
        if value < 0:
            raise ValueError(f"vola: {name} must not be negative")
    o.page, o.clut_row = page, clut_row
    if max_pixels:
        o.max_pixels = max_pixels
    if max_bytes:
        o.max_bytes = max_bytes
    if raw_tim:
        o.flags |= _lib.LOAD_TIM_RAW
    return o


def _is_path(source):
    return isinstance(source, (str, os.PathLike))


def _call_load(source, options, header_only):
    lib = _lib.library()
    result = ctypes.POINTER(_lib.Picture)()
    msg = _lib.Message()
    filename = None
    if _is_path(source):
        filename = os.fspath(source)
        fn = lib.vola_probe if header_only else lib.vola_load
        status = fn(os.fsencode(source), ctypes.byref(options), ctypes.byref(result), ctypes.byref(msg))
    else:
        if hasattr(source, "read"):
            filename = getattr(source, "name", None)
            source = source.read()
            if isinstance(source, str):
                raise TypeError("vola: the file is open in text mode; open it with 'rb'")
        try:
            data = np.frombuffer(source, np.uint8)
        except (TypeError, ValueError):
            try:
                data = np.frombuffer(memoryview(source).tobytes(), np.uint8)
            except TypeError:
                raise TypeError("vola: open a path, a bytes-like object or a binary file, not "
                                f"{type(source).__name__}") from None
        fn = lib.vola_probe_memory if header_only else lib.vola_load_memory
        status = fn(data.ctypes.data if data.size else None, data.size, ctypes.byref(options),
                    ctypes.byref(result), ctypes.byref(msg))
    if status != _lib.STATUS_OK:
        if result:
            lib.vola_picture_free(result)
        _raise(status, msg, filename)
    try:
        return Picture._from_c(result.contents)
    finally:
        lib.vola_picture_free(result)


def open(source, *, page=0, clut_row=0, raw_tim=False, max_pixels=0, max_bytes=0):  # noqa: A001
    """Load a picture from a path, a bytes-like object or a binary file.

    page: the TIFF directory to load. clut_row: the TIM CLUT row that colours
    rgba. raw_tim: a TIM colour word 0x0000 loads as opaque black, not as
    alpha 0. max_pixels, max_bytes: limits on the picture (0: the library's
    defaults, 2^28 pixels and 4 GiB)."""
    options = _load_options(page, clut_row, raw_tim, max_pixels, max_bytes)
    return _call_load(source, options, header_only=False)


def probe(source, *, page=0, clut_row=0, raw_tim=False, max_pixels=0, max_bytes=0):
    """The facts of a picture (format, size, depth, each format's fields)
    from its headers, without decoding pixels: every array is None."""
    options = _load_options(page, clut_row, raw_tim, max_pixels, max_bytes)
    return _call_load(source, options, header_only=True)


# ---- Saving ----


def _format_id(format):
    if isinstance(format, int) and not isinstance(format, bool):
        if format not in _FORMAT_NAMES:
            raise ValueError(f"vola: no file format numbered {format}")
        return format
    if isinstance(format, str):
        fid = _lib.library().vola_format_from_name(format.encode("utf-8"))
        if fid == 0:
            raise ValueError(f"vola: unknown format {format!r}; formats: {', '.join(FORMATS)}")
        return fid
    raise TypeError(f"vola: format is a name such as 'tim' or None, not {type(format).__name__}")


load_palette = _lib.load_palette


def save_options(format_id=0, keep=None, **options):
    """The vola_save_options record for save()'s keyword options; keep
    collects the arrays its pointers point into."""
    keep = [] if keep is None else keep
    sizes = {}
    o = _lib.default_save_options()
    o.format = format_id
    for name, value in options.items():
        if name in _lib.SAVE_OPTION_ALIASES and value is not None:
            canonical, convert = _lib.SAVE_OPTION_ALIASES[name]
            if options.get(canonical) is not None:
                raise TypeError(f"vola.save() got both {name!r} and {canonical!r}")
            name, value = canonical, convert(value)
        row = _lib.SAVE_OPTION_NAMES.get(name)
        if row is None and name not in _lib.SAVE_OPTION_ALIASES:
            raise TypeError(f"vola.save() got an unexpected keyword argument {name!r}; "
                            f"options: {', '.join(_lib.SAVE_OPTION_NAMES)}")
        if value is None:
            continue
        values = row.convert(name, value)
        for (field, _), v in zip(row.fields, values):
            if isinstance(v, np.ndarray):
                keep.append(v)
                sizes[field] = v.size
                v = v.ctypes.data
            setattr(o, field, v)
        if row.fields or value:  # a flag alone is set by True
            o.flags |= row.flag
    if "palette_stp" in sizes and sizes["palette_stp"] != o.palette_length * o.palette_count:
        raise ValueError("vola.save(): palette_stp needs one flag for each palette entry "
                         f"({o.palette_count} x {o.palette_length}), not {sizes['palette_stp']}")
    return o


def save(picture, path=None, format=None, **options):
    """Save a Picture or an array (see Picture.from_array).

    path: a file name (written to a temporary file and renamed into place),
    a binary file object (the bytes are written to it), or None (the bytes
    are returned). format: a name ("tim", "png"...); None takes it from the
    path's extension, else from the file object's name, else from the
    picture's own format. Notes the library hands back (how colours were
    reduced) are issued as SaveNote warnings. The options, from
    vola_save_options (None leaves one at its default):"""
    if not isinstance(picture, Picture):
        picture = Picture.from_array(picture)
    to_file = path is not None and not _is_path(path)
    if to_file and not hasattr(path, "write"):
        raise TypeError(f"vola: save to a path, a binary file or None, not {type(path).__name__}")
    fid = 0
    if format is not None:
        fid = _format_id(format)
    elif path is None or to_file:
        name = getattr(path, "name", None) if to_file else None
        if isinstance(name, (str, bytes)) and _lib.library().vola_format_from_name(os.fsencode(name)):
            fid = _lib.library().vola_format_from_name(os.fsencode(name))
        elif picture.format is not None:
            fid = _lib.FILE_FORMATS[picture.format]
        else:
            raise ValueError("vola: give format= (e.g. format='tim') to save without a file name")
    keep = []
    opts = save_options(fid, keep, **options)
    c = picture._to_c(keep)
    lib = _lib.library()
    msg = _lib.Message()
    filename = None
    if path is not None and not to_file:
        filename = os.fspath(path)
        status = lib.vola_save(ctypes.byref(c), os.fsencode(path), ctypes.byref(opts), ctypes.byref(msg))
        data = None
    else:
        buf = ctypes.c_void_p()
        size = ctypes.c_size_t()
        status = lib.vola_save_memory(ctypes.byref(c), ctypes.byref(opts), ctypes.byref(buf),
                                      ctypes.byref(size), ctypes.byref(msg))
        data = None
        if status == _lib.STATUS_OK:
            try:
                data = ctypes.string_at(buf.value, size.value) if size.value else b""
            finally:
                lib.vola_free(buf)
    if status != _lib.STATUS_OK:
        _raise(status, msg, filename)
    notes = msg.value()
    for line in filter(None, notes.split("\n")):
        warnings.warn(line, SaveNote, stacklevel=2)
    if to_file:
        path.write(data)
        return None
    return data


if save.__doc__:  # python -OO strips docstrings
    save.__doc__ += "".join(f"\n      {o.name:18} {o.doc}" for o in _lib.SAVE_OPTIONS)
    save.__doc__ += "\n    planes=N is bpp=N (ILBM) and bpc=N is bits=8*N (SGI), as in the vola tool."


# TIMs inside other data (after save_options and _raise, which it uses).
from ._scan import Hit, ScanResult, replace, scan  # noqa: E402


def __dir__():
    # The package's own names only: not the modules it uses (ctypes, os,
    # numpy), nor its private parts. Submodules appear once imported.
    own = [n for n in globals() if n.startswith("__") and n.endswith("__")]
    subs = [n for n in ("pillow",) if n in globals()]
    return sorted(set(__all__ + _NOT_STARRED + own + subs))
