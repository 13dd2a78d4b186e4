"""Pillow plugin: `import vola.pillow` and Pillow reads TIM, ILBM and TPX
files and writes TIM and ILBM ones through vola.

    from PIL import Image
    import vola.pillow
    img = Image.open("tex.tim")         # mode "P" for CLUT pictures, else "RGBA"
    img.save("out.tim", bpp=4, pos=(640, 0))

Indexed pictures open in mode "P" with their palette (the RGBA entries of
the CLUT row that colours the pixels); others in mode "RGBA". img.info
holds the format's facts ("tim", "ilbm", "tpx_field", "detail"), and a TIM
is saved at the position in img.info["tim"] unless pos= or clut_pos= say
otherwise. Save options are vola.save's. Formats Pillow reads itself (BMP,
PNG, TIFF, SGI, JPEG) keep Pillow's own plugins.
"""

import os

import numpy as np
from PIL import Image, ImageFile, ImagePalette

import vola


# Pillow's plugins raise OSError for a file they cannot read or write, and
# callers catch that. A vola error passes through as a class that is both
# its own and OSError, so `except vola.CorruptError` keeps working too.
_os_errors = {}


def _as_os_error(e, filename=None):
    """e, or the same error as an OSError, with the file's name in front when
    Pillow knows it and the message lacks it."""
    if isinstance(e, OSError):
        return e
    kind = type(e)
    cls = _os_errors.get(kind)
    if cls is None:
        cls = _os_errors[kind] = type(kind.__name__, (kind, OSError), {"__module__": __name__})
    message = e.message
    if e.filename is None and isinstance(filename, (str, bytes)) and filename:
        filename = os.fsdecode(filename)
        message = f"{filename}: {message}"
    else:
        filename = e.filename
    return cls(message, e.status, filename)


def _accept_tim(prefix):
    return prefix[:4] == b"\x10\x00\x00\x00"


def _accept_ilbm(prefix):
    return prefix[:4] == b"FORM" and prefix[8:12] in (b"ILBM", b"PBM ")


def _accept_tpx(prefix):
    return prefix[:4] == b"2Bpx"


class _VolaImageFile(ImageFile.ImageFile):
    """A picture decoded by vola when it is opened; Pillow gets the pixels."""

    def _open(self):
        try:
            self._open_picture()
        except vola.Error as e:
            raise _as_os_error(e, getattr(self, "filename", None)).with_traceback(e.__traceback__) from None

    def _open_picture(self):
        data = self.fp.read()
        head = vola.probe(data)
        if head.format != self.format:
            raise SyntaxError(f"not a {self.format} file")
        # Pillow's guard against decompression bombs, before any pixel is decoded.
        check = getattr(Image, "_decompression_bomb_check", None)
        if check:
            check((head.width, head.height))
        pic = vola.open(data)
        self.vola_picture = pic
        self._size = (pic.width, pic.height)
        if pic.indices is not None and pic.palette is not None:
            # A TIM CLUT of several rows: the first colours the pixels, as in
            # vola.open; all of them are in info["clut"].
            entries = len(pic.palette) // max(pic.palette_rows, 1)
            mode = "P"
            self.palette = ImagePalette.raw("RGBA", pic.palette[:entries].tobytes())
            pixels = pic.indices
            if pic.palette_rows > 1:
                self.info["clut"] = pic.palette
        else:
            mode = "RGBA"
            pixels = pic.rgba
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode  # Pillow 10.1 and later
        else:
            self.mode = mode
        self.tile = []
        self.im = Image.core.new(self.mode, self.size)
        self.frombytes(np.ascontiguousarray(pixels).tobytes())
        self.info["detail"] = pic.detail
        if pic.tim is not None:
            self.info["tim"] = dict(pic.tim)
        if pic.ilbm is not None:
            self.info["ilbm"] = dict(pic.ilbm)
        if pic.tpx_field is not None:
            self.info["tpx_field"] = pic.tpx_field

    def load(self):
        # The pixels are in place since _open; only the palette is applied.
        return Image.Image.load(self)



class TimImageFile(_VolaImageFile):
    format = "TIM"
    format_description = "TIM (through vola)"


class IlbmImageFile(_VolaImageFile):
    format = "ILBM"
    format_description = "IFF ILBM (through vola)"


class TpxImageFile(_VolaImageFile):
    format = "TPX"
    format_description = "TPX (through vola)"


def _picture_of(im):
    """A vola.Picture of a Pillow image's pixels as they are now."""
    if im.mode == "P":
        palette = np.frombuffer(bytes(im.getpalette("RGBA") or b""), np.uint8).reshape(-1, 4).copy()
        transparency = im.info.get("transparency")
        if isinstance(transparency, int) and transparency < len(palette):
            palette[transparency, 3] = 0
        elif isinstance(transparency, bytes):
            n = min(len(transparency), len(palette))
            palette[:n, 3] = np.frombuffer(transparency[:n], np.uint8)
        indices = np.asarray(im, np.uint8)
        used = int(indices.max()) + 1 if indices.size else 1
        if len(palette) < used:
            pad = np.zeros((used - len(palette), 4), np.uint8)
            pad[:, 3] = 255
            palette = np.concatenate([palette, pad])
        return vola.Picture.from_indexed(indices, palette)
    if im.mode in ("RGBA", "RGB", "L", "LA"):
        return vola.Picture.from_array(np.asarray(im))
    if im.mode in ("I;16", "I;16B", "I;16L"):
        return vola.Picture.from_array(np.asarray(im).astype(np.uint16))
    return vola.Picture.from_array(np.asarray(im.convert("RGBA")))


def _saver(format):
    def save(im, fp, filename):
        options = dict(im.encoderinfo)
        if format == "TIM" and isinstance(im.info.get("tim"), dict):
            tim = im.info["tim"]
            options.setdefault("pos", (tim["x"], tim["y"]))
            if tim.get("has_clut"):
                options.setdefault("clut_pos", (tim["clut_x"], tim["clut_y"]))
        try:
            data = vola.save(_picture_of(im), None, format=format, **options)
        except vola.Error as e:
            raise _as_os_error(e, filename).with_traceback(e.__traceback__) from None
        fp.write(data)
    return save


def _register():
    Image.register_open(TimImageFile.format, TimImageFile, _accept_tim)
    Image.register_save(TimImageFile.format, _saver("TIM"))
    Image.register_extension(TimImageFile.format, ".tim")
    Image.register_mime(TimImageFile.format, "image/x-tim")

    Image.register_open(IlbmImageFile.format, IlbmImageFile, _accept_ilbm)
    Image.register_save(IlbmImageFile.format, _saver("ILBM"))
    Image.register_extensions(IlbmImageFile.format, [".lbm", ".iff", ".ilbm"])
    Image.register_mime(IlbmImageFile.format, "image/x-ilbm")

    Image.register_open(TpxImageFile.format, TpxImageFile, _accept_tpx)
    Image.register_extension(TpxImageFile.format, ".tpx")


_register()
