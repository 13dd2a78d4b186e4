"""The C records of vola_picture.h as ctypes structures, and the loaded library.

Every record is declared field for field in the header's order. The records
that may grow carry struct_size, so this package tells the library how much
of each record it knows, and reads no further than the library says a
picture it made holds.
"""
import ctypes
import ctypes.util
import os
import threading

# ---- Statuses and formats (enum vola_status, enum vola_file_format) ----

STATUS_OK = 0
STATUS_IO = 1
STATUS_UNKNOWN_FORMAT = 2
STATUS_CORRUPT = 3
STATUS_UNSUPPORTED = 4
STATUS_LIMIT = 5
STATUS_NO_MEMORY = 6
STATUS_ARGUMENT = 7

FILE_FORMATS = {
    "TIM": 1, "BMP": 2, "SGI": 3, "TIFF": 4, "ILBM": 5, "TPX": 6, "PNG": 7, "JPEG": 8,
}

LOAD_TIM_RAW = 1
SAVE_TIM_POS = 1
SAVE_TIM_CLUT_POS = 2
SAVE_COLOUR_KEY = 4
SAVE_INDEX_KEY = 8
SAVE_TIM_ANY_PLACE = 64
SAVE_TIM_PAD = 128

# ---- Records ----

_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_u64 = ctypes.c_uint64
_ptr = ctypes.c_void_p


class Message(ctypes.Structure):
    _fields_ = [("text", ctypes.c_char * 1024)]

    def value(self):
        return self.text.decode("utf-8", "replace")


class LoadOptions(ctypes.Structure):
    _fields_ = [
        ("struct_size", _u32),
        ("flags", _u32),
        ("max_pixels", _u64),
        ("max_bytes", _u64),
        ("page", _i32),
        ("clut_row", _i32),
    ]


class Picture(ctypes.Structure):
    _fields_ = [
        ("struct_size", _u32),
        ("format", _i32),
        ("width", _i32),
        ("height", _i32),
        ("bits_per_pixel", _i32),
        ("bits_per_sample", _i32),
        ("channels", _i32),
        ("has_alpha", _i32),
        ("rgba", _ptr),
        ("rgba16", _ptr),
        ("indices", _ptr),
        ("palette", _ptr),
        ("palette_size", _i32),
        ("palette_rows", _i32),
        ("stp", _ptr),
        ("palette_stp", _ptr),
        ("tim_flags", _i32),
        ("tim_x", _i32),
        ("tim_y", _i32),
        ("tim_word_width", _i32),
        ("tim_has_clut", _i32),
        ("tim_clut_x", _i32),
        ("tim_clut_y", _i32),
        ("tim_clut_width", _i32),
        ("tim_clut_height", _i32),
        ("tim_words", _ptr),
        ("tim_clut_words", _ptr),
        ("tpx_field", _i32),
        ("ilbm_planes", _i32),
        ("ilbm_masking", _i32),
        ("ilbm_transparent", _i32),
        ("ilbm_compression", _i32),
        ("ilbm_camg", _u32),
        ("page_count", _i32),
        ("detail", ctypes.c_char * 96),
        ("tim_clut_row", _i32),
    ]

    def get(self, name, default=0):
        """A field, or default when the library's record ends before it."""
        field = getattr(Picture, name)
        if field.offset + field.size > self.struct_size:
            return default
        return getattr(self, name)


# ---- Save options: one row an option ----
#
# A row names the keyword of vola.save(), the fields of vola_save_options it
# fills (in the header's order: the rows follow the record), the converter
# from the keyword's value to those fields' values, and the flag bit that
# says the fields were given. The record itself is built from the rows, so a
# field appended to vola_save_options is one row appended here. A converter
# may give a NumPy array for a pointer field; it is kept alive for the call.


def _int(name, value):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    return (value,)


def _pair(name, value):
    try:
        x, y = value
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a pair (x, y), not {value!r}") from None
    return _int(name, x) + _int(name, y)


def _flag(name, value):
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return ()


def _choice(table):
    def convert(name, value):
        if isinstance(value, str):
            key = value.lower()
            if key not in table:
                raise ValueError(f"{name} must be one of {', '.join(table)}, not {value!r}")
            return (table[key],)
        if isinstance(value, int) and not isinstance(value, bool) and value in table.values():
            return (value,)
        raise ValueError(f"{name} must be one of {', '.join(table)}, not {value!r}")
    return convert


def _colour(name, value):
    """0xRRGGBB from an int of that form or an (r, g, b) triple."""
    if isinstance(value, int) and not isinstance(value, bool):
        if not 0 <= value <= 0xFFFFFF:
            raise ValueError(f"{name} must be 0xRRGGBB or (r, g, b), not {value:#x}")
        return (value,)
    try:
        r, g, b = (int(c) for c in value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be 0xRRGGBB or (r, g, b), not {value!r}") from None
    if not all(0 <= c <= 255 for c in (r, g, b)):
        raise ValueError(f"{name}: colour samples run from 0 to 255, not {value!r}")
    return (r << 16 | g << 8 | b,)


def _palettes(name, value):
    """(RGBA rows, entries a row, rows) from an N x 3|4 or R x N x 3|4 uint8
    array, or from a palette file (GIMP, JASC, Adobe, or any picture)."""
    import numpy as np
    if isinstance(value, (str, os.PathLike)):
        value = load_palette(value)
    a = np.asarray(value)
    if a.dtype != np.uint8 or a.ndim not in (2, 3) or a.shape[-1] not in (3, 4):
        raise TypeError(f"{name} is an N x 4 (or N x 3) uint8 array, R x N x 4 for R CLUT rows, "
                        "or a palette file's path")
    if a.ndim == 2:
        a = a[None]
    if a.shape[-1] == 3:
        a = np.concatenate([a, np.full(a.shape[:2] + (1,), 255, np.uint8)], axis=2)
    if not 1 <= a.shape[1] <= 256 or a.shape[0] < 1:
        raise ValueError(f"{name}: a palette row holds 1 to 256 entries")
    return np.ascontiguousarray(a), a.shape[1], a.shape[0]


def _entry_bits(name, value):
    import numpy as np
    a = np.asarray(value)
    if a.dtype.kind not in "biu" or a.ndim not in (1, 2):
        raise TypeError(f"{name} is an N or R x N array of flags, one for each palette entry")
    return (np.ascontiguousarray(a != 0, dtype=np.uint8),)


STP_RULES = {"keep": 0, "none": 1, "black": 2, "colours": 3, "all": 4}
TPX_FIELDS = {"frame": 0, "odd": 1, "even": 2}
BLACK_RULES = {"visible": 0, "nudge": 1, "transparent": 2}
DITHERS = {"none": 0, "ordered": 1, "floyd-steinberg": 2}


class SaveOption:
    __slots__ = ("name", "fields", "convert", "flag", "doc")

    def __init__(self, name, fields, convert, flag=0, doc=""):
        self.name, self.fields, self.convert, self.flag, self.doc = name, fields, convert, flag, doc


SAVE_OPTIONS = (
    SaveOption("bpp", (("bits_per_pixel", _i32),), _int,
               doc="TIM 4, 8, 16, 24; BMP 1, 4, 8, 24; ILBM planes 1-8"),
    SaveOption("bits", (("bits_per_sample", _i32),), _int, doc="SGI, TIFF and PNG samples: 8 or 16"),
    SaveOption("channels", (("channels", _i32),), _int, doc="SGI 1, 3 or 4"),
    SaveOption("pos", (("tim_x", _i32), ("tim_y", _i32)), _pair, SAVE_TIM_POS,
               doc="TIM pixel block position (x, y)"),
    SaveOption("clut_pos", (("clut_x", _i32), ("clut_y", _i32)), _pair, SAVE_TIM_CLUT_POS,
               doc="TIM CLUT position (x, y)"),
    SaveOption("stp", (("stp_rule", _i32),), _choice(STP_RULES),
               doc='TIM STP bits: "keep", "none", "black", "colours", "all"'),
    SaveOption("field", (("tpx_field", _i32),), _choice(TPX_FIELDS), doc='TPX "frame", "odd" or "even"'),
    SaveOption("compression", (("compression", _i32),), _int, doc="PNG zlib level 0-9"),
    SaveOption("alpha_threshold", (("alpha_threshold", _i32),), _int,
               doc="TIM: alpha below this is not drawn (0x0000); -1 never"),
    SaveOption("semi_threshold", (("semi_threshold", _i32),), _int,
               doc="TIM: alpha below this gets the STP bit; -1 never"),
    SaveOption("transparent", (("transparent_colour", _u32),), _colour, SAVE_COLOUR_KEY,
               doc="TIM: this colour, 0xRRGGBB or (r, g, b), is not drawn"),
    SaveOption("transparent_index", (("transparent_index", _i32),), _int, SAVE_INDEX_KEY,
               doc="TIM: this palette index is not drawn"),
    SaveOption("black", (("black_rule", _i32),), _choice(BLACK_RULES),
               doc='TIM opaque black: "visible", "nudge", "transparent"'),
    SaveOption("dither", (("dither", _i32),), _choice(DITHERS),
               doc='"none", "ordered", "floyd-steinberg"'),
    SaveOption("palette", (("palettes", _ptr), ("palette_length", _i32), ("palette_count", _i32)),
               _palettes, doc="TIM: map onto these colours: N x 4 uint8, R x N x 4 for R CLUT rows, "
                              "or a palette file's path"),
    SaveOption("clut_row", (("clut_row", _i32),), _int, doc="TIM: the row of palette the pixels take"),
    SaveOption("max_pixels", (("max_pixels", _u64),), _int, doc="the largest width x height the save takes"),
    SaveOption("max_bytes", (("max_bytes", _u64),), _int, doc="the largest total allocation the save makes"),
    SaveOption("any_place", (), _flag, SAVE_TIM_ANY_PLACE,
               doc="TIM: True writes blocks past the 1024 x 512 frame buffer (placed later)"),
    SaveOption("pad", (), _flag, SAVE_TIM_PAD,
               doc="TIM: True pads a width the depth cannot store with transparent pixels"),
    SaveOption("palette_stp", (("palette_stp", _ptr),), _entry_bits,
               doc="TIM: with palette, R x N (or N) flags: nonzero gives that CLUT entry STP"),
)
SAVE_OPTION_NAMES = {o.name: o for o in SAVE_OPTIONS}

# The tool's other spellings: ILBM --planes is bpp, SGI --bpc (bytes) is bits.
SAVE_OPTION_ALIASES = {
    "planes": ("bpp", lambda v: v),
    "bpc": ("bits", lambda v: v * 8 if isinstance(v, int) and not isinstance(v, bool) else v),
}


class SaveOptions(ctypes.Structure):
    _fields_ = [("struct_size", _u32), ("flags", _u32), ("format", _i32)] + [
        field for option in SAVE_OPTIONS for field in option.fields
    ]


# vola_*_options_init writes the library's whole record, which may be longer
# than the one declared here when the library is newer; the padding takes it.
class _PaddedLoadOptions(ctypes.Structure):
    _fields_ = [("options", LoadOptions), ("padding", ctypes.c_uint8 * 4096)]


class _PaddedSaveOptions(ctypes.Structure):
    _fields_ = [("options", SaveOptions), ("padding", ctypes.c_uint8 * 4096)]


# ---- Finding and loading the library ----

LIBRARY_NAME = "libvola.so.1"


def _build_config():
    """The module CMake or setup.py wrote beside the package, or None in a
    source checkout."""
    try:
        from . import _build_config as config
    except ImportError:
        return None
    return config


def _project_version(cmake_lists):
    """The VERSION of the project() call in a CMakeLists.txt, or None."""
    import re
    try:
        with open(cmake_lists, encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return None
    m = re.search(r"^\s*project\s*\(\s*vola\b[^)]*?\bVERSION\s+([0-9][0-9A-Za-z.]*)", text, re.M | re.I)
    return m.group(1) if m else None


def version():
    """The package's version, which is the library's: CMake's project
    version, written beside the package when it is built or installed, or
    read from the project's CMakeLists.txt in a source checkout."""
    config = _build_config()
    found = getattr(config, "VERSION", None) if config is not None else None
    if not found:
        here = os.path.dirname(os.path.abspath(__file__))
        found = _project_version(os.path.join(here, os.pardir, os.pardir, "CMakeLists.txt"))
    return found or "0+unknown"


def _candidates():
    """(where, path) pairs in the order they are tried."""
    here = os.path.dirname(os.path.abspath(__file__))
    config = _build_config()
    if config is not None and getattr(config, "LIBDIR_FROM_PACKAGE", None):
        yield "installed", os.path.normpath(os.path.join(here, config.LIBDIR_FROM_PACKAGE, LIBRARY_NAME))
    if config is not None and getattr(config, "BUILD_LIBRARY", None):
        yield "build tree", config.BUILD_LIBRARY
    # The dynamic linker's own search (LD_LIBRARY_PATH, its cache, /lib and
    # /usr/lib), then ldconfig's list as ctypes reads it.
    yield "system", LIBRARY_NAME
    found = ctypes.util.find_library("vola")
    if found and found != LIBRARY_NAME:
        yield "system", found


def _declare(lib):
    P = ctypes.POINTER
    c_char_p, c_size_t, c_int = ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int
    signatures = {
        "vola_load_options_init": (None, [P(LoadOptions)]),
        "vola_save_options_init": (None, [P(SaveOptions)]),
        "vola_load": (c_int, [c_char_p, P(LoadOptions), P(P(Picture)), P(Message)]),
        "vola_load_memory": (c_int, [_ptr, c_size_t, P(LoadOptions), P(P(Picture)), P(Message)]),
        "vola_probe": (c_int, [c_char_p, P(LoadOptions), P(P(Picture)), P(Message)]),
        "vola_probe_memory": (c_int, [_ptr, c_size_t, P(LoadOptions), P(P(Picture)), P(Message)]),
        "vola_save": (c_int, [P(Picture), c_char_p, P(SaveOptions), P(Message)]),
        "vola_save_memory": (c_int, [P(Picture), P(SaveOptions), P(_ptr), P(c_size_t), P(Message)]),
        "vola_picture_free": (None, [P(Picture)]),
        "vola_free": (None, [_ptr]),
        "vola_status_text": (c_char_p, [c_int]),
        "vola_format_name": (c_char_p, [c_int]),
        "vola_format_from_name": (c_int, [c_char_p]),
        "vola_load_palette": (c_int, [c_char_p, _ptr, P(c_int), P(Message)]),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes


def _loaded_file(name):
    """The file the dynamic linker loaded for name, from the process's
    mappings; name itself where they do not say."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            for line in f:
                path = line.rstrip("\n").partition("/")[2]
                if path and os.path.basename("/" + path).startswith(LIBRARY_NAME):
                    return "/" + path
    except OSError:
        pass
    return name


def _open_library():
    env = os.environ.get("VOLA_LIBRARY")
    if env:
        tried = [("VOLA_LIBRARY", env)]
    else:
        tried = list(_candidates())
    errors = []
    for where, path in tried:
        if where != "system" and not os.path.exists(path):
            errors.append(f"{where}: {path} does not exist")
            continue
        try:
            # CDLL (not PyDLL): the GIL is released for the length of every call.
            lib = ctypes.CDLL(path)
            _declare(lib)
        except (OSError, AttributeError) as e:
            errors.append(f"{where}: {path}: {e}")
            continue
        return lib, _loaded_file(path) if where == "system" else path
    errors.append("install libvola (the vola Debian package, or cmake --install; a prefix outside "
                  "the dynamic linker's path needs LD_LIBRARY_PATH), or set VOLA_LIBRARY to the path "
                  "of libvola.so.1")
    raise ImportError("vola: cannot load libvola: " + "; ".join(errors))


_lock = threading.Lock()
_state = {}


def library():
    """The loaded libvola, loaded on first use."""
    lib = _state.get("lib")
    if lib is None:
        with _lock:
            if "lib" not in _state:
                _state["lib"], _state["path"] = _open_library()
            lib = _state["lib"]
    return lib


def library_path():
    library()
    return _state["path"]


def default_load_options():
    padded = _PaddedLoadOptions()
    library().vola_load_options_init(ctypes.byref(padded.options))
    o = padded.options
    o.struct_size = ctypes.sizeof(LoadOptions)
    return LoadOptions.from_buffer_copy(o)


def default_save_options():
    padded = _PaddedSaveOptions()
    library().vola_save_options_init(ctypes.byref(padded.options))
    o = padded.options
    o.struct_size = ctypes.sizeof(SaveOptions)
    return SaveOptions.from_buffer_copy(o)


def load_palette(path):
    """The RGBA entries (N x 4 uint8) of a palette file: GIMP .gpl, JASC
    .pal, Adobe .act, or any picture vola loads."""
    import numpy as np
    from . import _raise
    out = np.zeros((256, 4), np.uint8)
    count = ctypes.c_int()
    msg = Message()
    status = library().vola_load_palette(os.fsencode(path), out.ctypes.data, ctypes.byref(count),
                                         ctypes.byref(msg))
    if status != STATUS_OK:
        _raise(status, msg, os.fspath(path))
    return out[:max(0, min(count.value, 256))].copy()
