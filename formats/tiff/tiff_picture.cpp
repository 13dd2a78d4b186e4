// TIFF through the picture layer: any directory that libtiff decodes, read
// from memory, and grey, RGB(A) and palette files written into memory.
//
// Grey, RGB, CMYK, L*a*b*, LogLuv and palette images are read as samples
// (strips or tiles, either planar configuration, unsigned, signed and
// floating-point samples of 1 to 64 bits) and converted here, which keeps
// 16-bit precision; the orientation is applied as rows are placed. YCbCr,
// old-style JPEG and what else libtiff can convert go through its RGBA
// interface, which also gives the reason for what it cannot.
#include "../../core/codec.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace vola::codec {

namespace {

constexpr const char* NAME = "TIFF";
// libtiff's largest single allocation: far beyond any strip or tile of a
// picture within the default limits, and a bound on what a hostile directory
// can make it ask for.
constexpr uint64_t MAX_LIBTIFF_ALLOC = uint64_t(1) << 30;

// ---- Diagnostics: the first error of one handle, nothing printed ----

struct Diagnostics {
    char first[160] = {};
    bool seen = false;
    // libjpeg reports damaged data only as a warning and carries on with
    // grey blocks; the first such report is kept so that the picture is refused.
    char jpeg[120] = {};
    bool jpeg_seen = false;
    // A tag whose data lies past the end of the file is only warned about,
    // and libtiff goes on without it: a palette file whose ColorMap is cut
    // off would load as grey. The first such warning refuses the file.
    char lost[160] = {};
    bool lost_seen = false;
};

// Keeps the first error's text; returning 1 tells libtiff it is handled, so
// the process-wide handlers never see it.
int keep_first_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* d = static_cast<Diagnostics*>(user);
    if (d && !d->seen) {
        std::vsnprintf(d->first, sizeof d->first, fmt, ap);
        d->seen = true;
    }
    return 1;
}

// Drops warnings but libjpeg's, which tell of damaged data, and those of tag
// data that could not be read.
int keep_jpeg_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* d = static_cast<Diagnostics*>(user);
    if (!d) return 1;
    if (!d->jpeg_seen && module && std::strcmp(module, "JPEGLib") == 0) {
        std::vsnprintf(d->jpeg, sizeof d->jpeg, fmt, ap);
        d->jpeg_seen = true;
    } else if (!d->lost_seen && fmt && std::strstr(fmt, "IO error during reading of")) {
        std::vsnprintf(d->lost, sizeof d->lost, fmt, ap);
        d->lost_seen = true;
    }
    return 1;
}

struct OptionsDeleter {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};
using OpenOptions = std::unique_ptr<TIFFOpenOptions, OptionsDeleter>;

// Open options whose handlers report into diag; null when out of memory.
OpenOptions open_options(Diagnostics& diag, uint64_t max_alloc) {
    OpenOptions o(TIFFOpenOptionsAlloc());
    if (o) {
        TIFFOpenOptionsSetErrorHandlerExtR(o.get(), keep_first_error, &diag);
        TIFFOpenOptionsSetWarningHandlerExtR(o.get(), keep_jpeg_warning, &diag);
        TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), tmsize_t(max_alloc));
    }
    return o;
}

// Closes its TIFF handle on every path.
class Handle {
public:
    Handle() = default;
    explicit Handle(TIFF* t) : tif_(t) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (tif_) TIFFClose(tif_);
    }
    TIFF* get() const { return tif_; }
    explicit operator bool() const { return tif_ != nullptr; }

private:
    TIFF* tif_ = nullptr;
};

// ---- Client procedures over memory ----

// The file being read: the caller's bytes, never written.
struct MemoryFile {
    const uint8_t* data;
    size_t size;
    uint64_t pos;
};

// The file being written: a growable vector.
struct GrowingFile {
    std::vector<uint8_t>* bytes;
    uint64_t pos;
};

// New offset after a seek of off from whence, or all ones when it would be
// negative or beyond what a TIFF file can address.
toff_t seek_to(uint64_t pos, uint64_t size, toff_t off, int whence) {
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : whence == SEEK_END ? size : ~uint64_t(0);
    if (base == ~uint64_t(0)) return toff_t(-1);
    // libtiff passes negative relative offsets as wrapped unsigned values.
    const int64_t delta = int64_t(off);
    if (whence == SEEK_SET) return delta < 0 ? toff_t(-1) : off;
    if (delta < 0 && uint64_t(-(delta + 1)) + 1 > base) return toff_t(-1);
    const uint64_t r = base + uint64_t(delta);
    if (delta > 0 && r < base) return toff_t(-1);
    return toff_t(r);
}

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    if (n < 0) return -1;
    if (f->pos >= f->size) return 0;
    const size_t take = size_t(std::min<uint64_t>(uint64_t(n), f->size - f->pos));
    std::memcpy(buf, f->data + f->pos, take);
    f->pos += take;
    return tmsize_t(take);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    const toff_t r = seek_to(f->pos, f->size, off, whence);
    if (r != toff_t(-1)) f->pos = r;
    return r;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
// The bytes are already in memory: libtiff reads strips straight from them.
int mem_map(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}
void mem_unmap(thandle_t, void*, toff_t) {}

tmsize_t grow_read(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<GrowingFile*>(h);
    if (n < 0) return -1;
    const uint64_t size = f->bytes->size();
    if (f->pos >= size) return 0;
    const size_t take = size_t(std::min<uint64_t>(uint64_t(n), size - f->pos));
    std::memcpy(buf, f->bytes->data() + f->pos, take);
    f->pos += take;
    return tmsize_t(take);
}
tmsize_t grow_write(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<GrowingFile*>(h);
    if (n < 0) return -1;
    const uint64_t end = f->pos + uint64_t(n);
    if (end < f->pos || end > SIZE_MAX / 2) return -1;
    try {
        if (end > f->bytes->size()) {
            // Doubling keeps the many small directory writes linear overall.
            if (end > f->bytes->capacity())
                f->bytes->reserve(std::max<size_t>(size_t(end), f->bytes->capacity() * 2));
            f->bytes->resize(size_t(end));
        }
    } catch (...) {
        return -1;  // a short write tells libtiff the write failed
    }
    if (n) std::memcpy(f->bytes->data() + f->pos, buf, size_t(n));
    f->pos = end;
    return n;
}
toff_t grow_seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<GrowingFile*>(h);
    const toff_t r = seek_to(f->pos, f->bytes->size(), off, whence);
    if (r != toff_t(-1)) f->pos = r;
    return r;
}
toff_t grow_size(thandle_t h) { return static_cast<GrowingFile*>(h)->bytes->size(); }
int no_map(thandle_t, void**, toff_t*) { return 0; }

// ---- What a directory holds ----

enum class Model { GREY, RGB, CMYK, PALETTE, LAB, XYZ, RGBA_INTERFACE };

struct Layout {
    uint32_t width = 0, height = 0;  // as stored
    uint16_t stored_bits = 1;  // BitsPerSample as the file has it
    uint16_t bits = 1, samples = 1, photometric = 0, compression = COMPRESSION_NONE;
    uint16_t sample_format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    uint16_t inkset = INKSET_CMYK;
    bool tiled = false;
    uint32_t tile_width = 0, tile_length = 0;
    Model model = Model::GREY;
    int base = 1;       // colour samples before the extra ones
    int alpha = -1;     // sample index of the alpha, -1 for none
    bool associated = false;
    int depth = 8;      // precision of the unpacked samples, 1 to 16
};

const char* compression_name(uint16_t c) {
    switch (c) {
    case COMPRESSION_NONE: return "";
    case COMPRESSION_CCITTRLE: return "CCITT RLE";
    case COMPRESSION_CCITTFAX3: return "CCITT G3";
    case COMPRESSION_CCITTFAX4: return "CCITT G4";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_OJPEG: return "old-style JPEG";
    case COMPRESSION_JPEG: return "JPEG";
    case COMPRESSION_NEXT: return "NeXT";
    case COMPRESSION_CCITTRLEW: return "CCITT RLEW";
    case COMPRESSION_PACKBITS: return "PackBits";
    case COMPRESSION_THUNDERSCAN: return "ThunderScan";
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return "Deflate";
    case COMPRESSION_PIXARLOG: return "PixarLog";
    case COMPRESSION_JBIG: return "JBIG";
    case COMPRESSION_SGILOG: return "SGILog";
    case COMPRESSION_SGILOG24: return "SGILog24";
    case COMPRESSION_LZMA: return "LZMA";
    case COMPRESSION_ZSTD: return "ZSTD";
    case COMPRESSION_WEBP: return "WebP";
    case COMPRESSION_LERC: return "LERC";
    default: return nullptr;
    }
}

std::string compression_text(uint16_t c) {
    const char* n = compression_name(c);
    return n ? std::string(n) : "compression " + std::to_string(c);
}

// The orientation's effect in words, for the detail.
const char* orientation_text(uint16_t o) {
    switch (o) {
    case ORIENTATION_TOPRIGHT: return "mirrored";
    case ORIENTATION_BOTRIGHT: return "rotated 180";
    case ORIENTATION_BOTLEFT: return "bottom-up";
    case ORIENTATION_LEFTTOP: return "transposed";
    case ORIENTATION_RIGHTTOP: return "rotated 90";
    case ORIENTATION_RIGHTBOT: return "transverse";
    case ORIENTATION_LEFTBOT: return "rotated 270";
    default: return nullptr;
    }
}

int unsupported(Context& ctx, const std::string& what) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, std::string(NAME) + ": " + what);
}
// Fails with libtiff's first error, or the fallback when it gave none.
int failure(Context& ctx, const Diagnostics& diag, int status, const std::string& fallback) {
    return ctx.fail(status, std::string(NAME) + ": " + (diag.seen ? diag.first : fallback.c_str()));
}
int corrupt(Context& ctx, const Diagnostics& diag, const std::string& fallback) {
    return failure(ctx, diag, VOLA_STATUS_CORRUPT, fallback);
}

// Reads the fields that decide the path, and refuses what neither path reads right.
int read_layout(TIFF* tif, Context& ctx, const Diagnostics& diag, Layout& lay) {
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &lay.width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &lay.height))
        return corrupt(ctx, diag, "the directory has no image size");
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &lay.bits);
    lay.stored_bits = lay.bits;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &lay.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &lay.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &lay.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &lay.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &lay.orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &lay.inkset);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &lay.photometric))
        return corrupt(ctx, diag, "the directory has no PhotometricInterpretation");
    // Values outside 1 to 8 mean nothing; like other readers, take the default.
    if (lay.orientation < ORIENTATION_TOPLEFT || lay.orientation > ORIENTATION_LEFTBOT)
        lay.orientation = ORIENTATION_TOPLEFT;
    if (lay.samples == 1) lay.planar = PLANARCONFIG_CONTIG;
    lay.tiled = TIFFIsTiled(tif) != 0;
    if (lay.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &lay.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &lay.tile_length);
        if (lay.tile_width == 0 || lay.tile_length == 0) return corrupt(ctx, diag, "the tiles have no size");
    }
    uint32_t depth = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEDEPTH, &depth);
    if (depth > 1) return unsupported(ctx, "images of more than one slice (ImageDepth) are not supported");
    if (!TIFFIsCODECConfigured(lay.compression))
        return unsupported(ctx, compression_text(lay.compression) + " compression is not supported");
    if (lay.bits == 0) return corrupt(ctx, diag, "BitsPerSample is 0");

    // LogL and LogLuv: libtiff's SGILog codec hands out CIE XYZ as floats,
    // which are converted here (its own RGBA conversion tints white).
    const bool log = lay.photometric == PHOTOMETRIC_LOGL || lay.photometric == PHOTOMETRIC_LOGLUV;
    if (log && (lay.compression == COMPRESSION_SGILOG || lay.compression == COMPRESSION_SGILOG24) &&
        lay.planar == PLANARCONFIG_CONTIG && TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT) == 1) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &lay.bits);
        TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &lay.sample_format);
        lay.base = lay.photometric == PHOTOMETRIC_LOGL ? 1 : 3;
        if (lay.bits != 32 || lay.sample_format != SAMPLEFORMAT_IEEEFP || lay.samples != lay.base)
            return corrupt(ctx, diag, "the SGILog samples are not as the codec delivers them");
        lay.model = Model::XYZ;
        lay.depth = 16;
        return VOLA_STATUS_OK;
    }

    switch (lay.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE: lay.model = Model::GREY; lay.base = 1; break;
    case PHOTOMETRIC_RGB: lay.model = Model::RGB; lay.base = 3; break;
    case PHOTOMETRIC_PALETTE: lay.model = Model::PALETTE; lay.base = 1; break;
    case PHOTOMETRIC_SEPARATED:
        lay.model = lay.inkset == INKSET_CMYK && lay.samples >= 4 ? Model::CMYK : Model::RGBA_INTERFACE;
        lay.base = 4;
        break;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
        // 8 and 16-bit L*a*b* are converted here; libtiff's conversion is
        // bound to its own display model and tints white.
        lay.model = (lay.bits == 8 || lay.bits == 16) && lay.sample_format == SAMPLEFORMAT_UINT
                        ? Model::LAB : Model::RGBA_INTERFACE;
        lay.base = 3;
        break;
    default: lay.model = Model::RGBA_INTERFACE; lay.base = 3; break;
    }
    // libtiff's old-style JPEG decoder delivers its colours only through the RGBA interface.
    if (lay.compression == COMPRESSION_OJPEG) lay.model = Model::RGBA_INTERFACE;

    if (lay.model == Model::RGBA_INTERFACE) {
        if (!log && lay.sample_format == SAMPLEFORMAT_INT)
            return unsupported(ctx, "signed samples in this colour model are not supported");
        if (!log && lay.sample_format == SAMPLEFORMAT_IEEEFP)
            return unsupported(ctx, "floating-point samples in this colour model are not supported");
        // libtiff's conversion takes samples of up to 16 bits; bounding them
        // here also keeps bits x samples a sane number.
        if (lay.bits > 16)
            return unsupported(ctx, std::to_string(lay.bits) + "-bit samples in this colour model are not supported");
        return VOLA_STATUS_OK;
    }

    if (lay.samples < lay.base)
        return corrupt(ctx, diag, std::to_string(lay.samples) + " samples per pixel are too few for the colour model");
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra) {
        for (int i = 0; i < extra_count && lay.base + i < lay.samples; ++i)
            if (extra[i] == EXTRASAMPLE_ASSOCALPHA || extra[i] == EXTRASAMPLE_UNASSALPHA) {
                lay.alpha = lay.base + i;
                lay.associated = extra[i] == EXTRASAMPLE_ASSOCALPHA;
                break;
            }
    }

    const int b = lay.bits;
    switch (lay.sample_format) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_INT:
        if (b > 16 && b != 24 && b != 32)
            return unsupported(ctx, std::to_string(b) + "-bit integer samples are not supported");
        lay.depth = std::min(b, 16);
        break;
    case SAMPLEFORMAT_IEEEFP:
        if (b != 16 && b != 24 && b != 32 && b != 64)
            return unsupported(ctx, std::to_string(b) + "-bit floating-point samples are not supported");
        lay.depth = 16;
        break;
    default:
        return unsupported(ctx, "SampleFormat " + std::to_string(lay.sample_format) + " is not supported");
    }
    if (lay.model == Model::PALETTE) {
        if (lay.sample_format != SAMPLEFORMAT_UINT)
            return unsupported(ctx, "palette indices that are not unsigned integers are not supported");
        if (b > 8) return unsupported(ctx, std::to_string(b) + "-bit palette images are not supported");
        uint16_t *r = nullptr, *g = nullptr, *bl = nullptr;
        if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &bl) || !r || !g || !bl)
            return corrupt(ctx, diag, "the palette image has no ColorMap");
    }
    if (lay.tiled) {
        const uint64_t per_plane = lay.planar == PLANARCONFIG_CONTIG ? lay.samples : 1;
        if ((uint64_t(lay.tile_width) * per_plane * b) % 8 != 0)
            return unsupported(ctx, "tiles whose rows end inside a byte are not supported");
    }
    return VOLA_STATUS_OK;
}

// The short text of the variant, e.g. "LZW, tiled, 16-bit RGBA".
std::string describe(TIFF* tif, const Layout& lay, bool has_alpha) {
    std::string d = compression_text(lay.compression);
    auto add = [&d](const std::string& s) {
        if (!d.empty()) d += ", ";
        d += s;
    };
    if (lay.tiled) add("tiled");
    if (lay.planar == PLANARCONFIG_SEPARATE) add("separate planes");
    if (const char* o = orientation_text(lay.orientation)) add(o);
    std::string kind = std::to_string(lay.bits) + "-bit ";
    if (lay.sample_format == SAMPLEFORMAT_INT) kind += "signed ";
    if (lay.sample_format == SAMPLEFORMAT_IEEEFP) kind += "floating-point ";
    switch (lay.photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
        kind += lay.bits == 1 && !has_alpha ? "bilevel" : has_alpha ? "grey and alpha" : "grey";
        if (lay.photometric == PHOTOMETRIC_MINISWHITE) kind += " (white is zero)";
        break;
    case PHOTOMETRIC_RGB: kind += has_alpha ? "RGBA" : "RGB"; break;
    case PHOTOMETRIC_PALETTE: kind += "palette"; break;
    case PHOTOMETRIC_SEPARATED:
        kind = lay.inkset == INKSET_CMYK ? (has_alpha ? "CMYK and alpha" : "CMYK") : "separated (not CMYK)";
        if (lay.bits != 8) kind = std::to_string(lay.bits) + "-bit " + kind;
        break;
    case PHOTOMETRIC_YCBCR: {
        uint16_t h = 2, v = 2;
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        kind = "YCbCr " + std::to_string(h) + "x" + std::to_string(v);
        break;
    }
    case PHOTOMETRIC_CIELAB: kind = "CIE L*a*b*"; break;
    case PHOTOMETRIC_ICCLAB: kind = "ICC L*a*b*"; break;
    case PHOTOMETRIC_ITULAB: kind = "ITU L*a*b*"; break;
    case PHOTOMETRIC_LOGL: kind = "LogL"; break;
    case PHOTOMETRIC_LOGLUV: kind = "LogLuv"; break;
    default: kind = "photometric " + std::to_string(lay.photometric); break;
    }
    if (lay.associated && has_alpha) kind += " (premultiplied)";
    add(kind);
    if (d.size() >= sizeof(vola_picture::detail)) d.resize(sizeof(vola_picture::detail) - 1);
    return d;
}

// ---- Placing stored rows into the picture ----

// Where stored row r's pixels land: pixel x at base(r) + x * step.
struct Placement {
    size_t width, height;  // stored
    size_t out_width;      // of the picture
    uint16_t orientation;
    bool transposed() const { return orientation >= ORIENTATION_LEFTTOP; }
    ptrdiff_t step() const {
        switch (orientation) {
        case ORIENTATION_TOPRIGHT:
        case ORIENTATION_BOTRIGHT: return -1;
        case ORIENTATION_LEFTTOP:
        case ORIENTATION_RIGHTTOP: return ptrdiff_t(out_width);
        case ORIENTATION_RIGHTBOT:
        case ORIENTATION_LEFTBOT: return -ptrdiff_t(out_width);
        default: return 1;
        }
    }
    size_t base(size_t r) const {
        const size_t W = width, H = height, DW = out_width;
        switch (orientation) {
        case ORIENTATION_TOPRIGHT: return r * DW + W - 1;
        case ORIENTATION_BOTRIGHT: return (H - 1 - r) * DW + W - 1;
        case ORIENTATION_BOTLEFT: return (H - 1 - r) * DW;
        case ORIENTATION_LEFTTOP: return r;
        case ORIENTATION_RIGHTTOP: return H - 1 - r;
        case ORIENTATION_RIGHTBOT: return (W - 1) * DW + H - 1 - r;
        case ORIENTATION_LEFTBOT: return (W - 1) * DW + r;
        default: return r * DW;
        }
    }
};

// ---- Samples to pixels ----

// How one image's samples become pixels: tables from the unpacked sample
// value (depth bits) to 16 bits, for the colour samples (inverted for
// MinIsWhite) and for alpha; the palette for indexed images.
struct Conversion {
    Model model;
    bool icc_lab;  // a* and b* offset by half the range, else two's complement
    int depth;
    int samples;
    int alpha;
    bool associated;
    std::vector<uint16_t> colour, opacity;
    uint8_t palette[256][4];
};

inline uint16_t unpremultiply(uint32_t c, uint32_t a) {
    if (a == 0) return 0;
    const uint32_t v = (c * 65535u + a / 2) / a;
    return uint16_t(v > 65535u ? 65535u : v);
}

// (x * y) / 65535, rounded.
inline uint32_t mul16(uint32_t x, uint32_t y) { return (x * y + 32767u) / 65535u; }

// A linear light value as an sRGB sample of 16 bits, clipped to 0..1.
inline uint32_t srgb16(double c) {
    if (!(c > 0)) return 0;
    if (c >= 1) return 65535;
    c = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    return uint32_t(c * 65535 + 0.5);
}

// CIE XYZ (D65 white at Y 1) as sRGB, 16 bits a channel.
void xyz_to_srgb(double X, double Y, double Z, uint32_t& r, uint32_t& g, uint32_t& b) {
    r = srgb16(3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z);
    g = srgb16(-0.9692660 * X + 1.8760108 * Y + 0.0415560 * Z);
    b = srgb16(0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z);
}

// An L*a*b* colour (D65 white) as sRGB, 16 bits a channel.
void lab_to_srgb(double L, double a, double b, uint32_t& r, uint32_t& g, uint32_t& bl) {
    auto finv = [](double t) { return t > 6.0 / 29 ? t * t * t : 3 * (6.0 / 29) * (6.0 / 29) * (t - 4.0 / 29); };
    const double fy = (L + 16) / 116;
    xyz_to_srgb(0.95047 * finv(fy + a / 500), finv(fy), 1.08883 * finv(fy - b / 200), r, g, bl);
}

// Converts a row of float XYZ (or Y alone) from the SGILog codec, placing
// pixel x at base + x * step; light beyond the white is clipped.
void emit_xyz(const uint8_t* row, size_t width, bool luminance_only, uint8_t* rgba, uint16_t* rgba16, size_t base,
              ptrdiff_t step) {
    const size_t n = luminance_only ? 1 : 3;
    ptrdiff_t at = ptrdiff_t(base);
    for (size_t x = 0; x < width; ++x, at += step) {
        float v[3];
        std::memcpy(v, row + 4 * n * x, 4 * n);
        uint32_t r, g, b;
        if (luminance_only) r = g = b = srgb16(v[0]);
        else xyz_to_srgb(v[0], v[1], v[2], r, g, b);
        uint8_t* d = rgba + 4 * at;
        d[0] = uint8_t(r >> 8);
        d[1] = uint8_t(g >> 8);
        d[2] = uint8_t(b >> 8);
        d[3] = 255;
        uint16_t* w = rgba16 + 4 * at;
        w[0] = uint16_t(r);
        w[1] = uint16_t(g);
        w[2] = uint16_t(b);
        w[3] = 65535;
    }
}

// Converts one stored row of width pixels of samples (cv.samples apart) and
// places pixel x at index base + x * step of rgba (and rgba16 and indices
// when given).
template <class T, Model M>
void emit_row(const T* s, size_t width, const Conversion& cv, uint8_t* rgba, uint16_t* rgba16, uint8_t* indices,
              size_t base, ptrdiff_t step) {
    const uint16_t* col = cv.colour.data();
    const uint16_t* opa = cv.opacity.data();
    const size_t n = size_t(cv.samples);
    ptrdiff_t at = ptrdiff_t(base);
    for (size_t x = 0; x < width; ++x, s += n, at += step) {
        uint32_t r, g, b, a = cv.alpha >= 0 ? opa[s[cv.alpha]] : 65535u;
        if constexpr (M == Model::GREY) {
            r = g = b = col[s[0]];
        } else if constexpr (M == Model::RGB) {
            r = col[s[0]];
            g = col[s[1]];
            b = col[s[2]];
        } else if constexpr (M == Model::CMYK) {
            const uint32_t k = 65535u - col[s[3]];
            r = mul16(65535u - col[s[0]], k);
            g = mul16(65535u - col[s[1]], k);
            b = mul16(65535u - col[s[2]], k);
        } else if constexpr (M == Model::LAB) {
            const double top = cv.depth == 16 ? 65535.0 : 255.0;
            const int half = cv.depth == 16 ? 32768 : 128;
            auto chroma = [&](uint32_t v) {
                const int c = cv.icc_lab ? int(v) - half : int(v) >= half ? int(v) - 2 * half : int(v);
                return double(c) * 128.0 / half;
            };
            lab_to_srgb(double(s[0]) * 100.0 / top, chroma(s[1]), chroma(s[2]), r, g, b);
        } else {
            const uint8_t* e = cv.palette[s[0]];
            indices[at] = uint8_t(s[0]);
            r = e[0] * 257u;
            g = e[1] * 257u;
            b = e[2] * 257u;
        }
        if (cv.associated && a != 65535u) {
            r = unpremultiply(r, a);
            g = unpremultiply(g, a);
            b = unpremultiply(b, a);
        }
        uint8_t* d = rgba + 4 * at;
        d[0] = uint8_t(r >> 8);
        d[1] = uint8_t(g >> 8);
        d[2] = uint8_t(b >> 8);
        d[3] = uint8_t(a >> 8);
        if (rgba16) {
            uint16_t* w = rgba16 + 4 * at;
            w[0] = uint16_t(r);
            w[1] = uint16_t(g);
            w[2] = uint16_t(b);
            w[3] = uint16_t(a);
        }
    }
}

template <class T>
void emit(const T* s, size_t width, const Conversion& cv, uint8_t* rgba, uint16_t* rgba16, uint8_t* indices,
          size_t base, ptrdiff_t step) {
    switch (cv.model) {
    case Model::GREY: emit_row<T, Model::GREY>(s, width, cv, rgba, rgba16, indices, base, step); break;
    case Model::RGB: emit_row<T, Model::RGB>(s, width, cv, rgba, rgba16, indices, base, step); break;
    case Model::CMYK: emit_row<T, Model::CMYK>(s, width, cv, rgba, rgba16, indices, base, step); break;
    case Model::PALETTE: emit_row<T, Model::PALETTE>(s, width, cv, rgba, rgba16, indices, base, step); break;
    case Model::LAB: emit_row<T, Model::LAB>(s, width, cv, rgba, rgba16, indices, base, step); break;
    default: break;
    }
}

// A half-precision float.
double half_value(uint16_t h) {
    const int e = (h >> 10) & 0x1F;
    const int m = h & 0x3FF;
    const double v = e == 0    ? std::ldexp(double(m), -24)
                     : e == 31 ? (m ? NAN : INFINITY)
                               : std::ldexp(double(m | 0x400), e - 25);
    return (h & 0x8000) ? -v : v;
}

// A 24-bit float: sign, 7 exponent bits biased by 63, 16 mantissa bits.
double float24_value(uint32_t f) {
    const int e = (f >> 16) & 0x7F;
    const uint32_t m = f & 0xFFFF;
    double v = e == 0 ? std::ldexp(double(m), -78) : e == 127 ? (m ? NAN : INFINITY)
                                                               : std::ldexp(double(m | 0x10000), e - 79);
    return (f & 0x800000) ? -v : v;
}

// 0 to 1 onto 0 to 65535; beyond the range clamped, NaN black.
inline uint16_t unit_to_16(double v) {
    if (!(v > 0)) return 0;
    if (v >= 1) return 65535;
    return uint16_t(v * 65535.0 + 0.5);
}

// Unpacks count samples of one plane's row into dst (every stride-th value),
// as unsigned values of lay.depth bits: signed samples offset by half their
// range, wide ones reduced to 16 bits, floats from 0..1 to 0..65535.
// libtiff has already put 16, 24, 32 and 64-bit samples in host byte order.
void unpack(const uint8_t* src, size_t count, const Layout& lay, uint16_t* dst, size_t stride) {
    const int b = lay.bits;
    const bool sign = lay.sample_format == SAMPLEFORMAT_INT;
    if (lay.sample_format == SAMPLEFORMAT_IEEEFP) {
        for (size_t i = 0; i < count; ++i, dst += stride) {
            double v;
            if (b == 16) {
                uint16_t h;
                std::memcpy(&h, src + 2 * i, 2);
                v = half_value(h);
            } else if (b == 24) {
                uint32_t f = 0;
                const uint8_t* p = src + 3 * i;
                if constexpr (std::endian::native == std::endian::little) f = p[0] | p[1] << 8 | uint32_t(p[2]) << 16;
                else f = uint32_t(p[0]) << 16 | p[1] << 8 | p[2];
                v = float24_value(f);
            } else if (b == 32) {
                float f;
                std::memcpy(&f, src + 4 * i, 4);
                v = f;
            } else {
                std::memcpy(&v, src + 8 * i, 8);
            }
            *dst = unit_to_16(v);
        }
        return;
    }
    if (b == 8) {
        const uint8_t flip = sign ? 0x80 : 0;
        for (size_t i = 0; i < count; ++i, dst += stride) *dst = uint16_t(src[i] ^ flip);
    } else if (b == 16) {
        const uint16_t flip = sign ? 0x8000 : 0;
        for (size_t i = 0; i < count; ++i, dst += stride) {
            uint16_t v;
            std::memcpy(&v, src + 2 * i, 2);
            *dst = uint16_t(v ^ flip);
        }
    } else if (b == 24) {
        const uint32_t flip = sign ? 0x800000 : 0;
        for (size_t i = 0; i < count; ++i, dst += stride) {
            const uint8_t* p = src + 3 * i;
            uint32_t v;
            if constexpr (std::endian::native == std::endian::little) v = p[0] | p[1] << 8 | uint32_t(p[2]) << 16;
            else v = uint32_t(p[0]) << 16 | p[1] << 8 | p[2];
            *dst = uint16_t((v ^ flip) >> 8);
        }
    } else if (b == 32) {
        const uint32_t flip = sign ? 0x80000000u : 0;
        for (size_t i = 0; i < count; ++i, dst += stride) {
            uint32_t v;
            std::memcpy(&v, src + 4 * i, 4);
            *dst = uint16_t((v ^ flip) >> 16);
        }
    } else {
        // Packed samples, first in the high bits, rows starting on a byte.
        const uint32_t mask = (1u << b) - 1;
        const uint32_t flip = sign ? 1u << (b - 1) : 0;
        uint64_t bit = 0;
        for (size_t i = 0; i < count; ++i, dst += stride, bit += uint64_t(b)) {
            const size_t byte = size_t(bit >> 3);
            const unsigned shift = unsigned(bit & 7);
            // Up to 16 bits from a bit offset of up to 7 fit in three bytes;
            // read only the bytes the sample touches.
            const unsigned need = (shift + unsigned(b) + 7) / 8;
            uint32_t w = 0;
            for (unsigned k = 0; k < 3; ++k) w = w << 8 | (k < need ? src[byte + k] : 0u);
            *dst = uint16_t(((w >> (24 - shift - unsigned(b))) & mask) ^ flip);
        }
    }
}

// Builds the sample tables and palette for the layout.
void make_conversion(TIFF* tif, const Layout& lay, Conversion& cv) {
    cv.model = lay.model;
    cv.icc_lab = lay.photometric == PHOTOMETRIC_ICCLAB;
    cv.depth = lay.depth;
    cv.samples = lay.samples;
    cv.alpha = lay.alpha;
    cv.associated = lay.associated;
    const uint32_t max = (1u << lay.depth) - 1;
    const bool invert = lay.photometric == PHOTOMETRIC_MINISWHITE;
    cv.colour.resize(size_t(max) + 1);
    cv.opacity.resize(size_t(max) + 1);
    for (uint32_t v = 0; v <= max; ++v) {
        const uint16_t w = uint16_t((uint64_t(v) * 65535u + max / 2) / max);
        cv.opacity[v] = w;
        cv.colour[v] = invert ? uint16_t(65535u - w) : w;
    }
    std::memset(cv.palette, 0, sizeof cv.palette);
    if (lay.model == Model::PALETTE) {
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b);
        const size_t entries = size_t(1) << lay.bits;
        // Some old writers stored 8-bit values in the 16-bit ColorMap; when
        // no entry reaches 256 the map is taken as such.
        bool eight = true;
        for (size_t i = 0; i < entries && eight; ++i) eight = r[i] < 256 && g[i] < 256 && b[i] < 256;
        // Otherwise the high byte: exact for maps written as v * 257 and as v * 256 alike.
        const int shift = eight ? 0 : 8;
        for (size_t i = 0; i < entries; ++i) {
            cv.palette[i][0] = uint8_t(r[i] >> shift);
            cv.palette[i][1] = uint8_t(g[i] >> shift);
            cv.palette[i][2] = uint8_t(b[i] >> shift);
            cv.palette[i][3] = 255;
        }
    }
}

// ---- Reading samples band by band ----

// Decodes the stored rows a band (strip or row of tiles) at a time, each
// plane into its own buffer of whole rows.
class BandReader {
public:
    BandReader(TIFF* tif, const Layout& lay, Diagnostics& diag) : tif_(tif), lay_(lay), diag_(diag) {}

    // Sizes the buffers, counted against the limits.
    int prepare(Context& ctx) {
        // Separate planes past the colour and alpha samples are never read,
        // so a file that claims thousands of samples costs no more than its
        // picture.
        planes_ = lay_.planar == PLANARCONFIG_SEPARATE ? std::min<int>(lay_.samples, std::max(lay_.base, lay_.alpha + 1))
                                                       : 1;
        per_plane_ = lay_.planar == PLANARCONFIG_SEPARATE ? 1 : lay_.samples;
        const uint64_t row_bits = uint64_t(lay_.width) * per_plane_ * lay_.bits;
        row_bytes_ = size_t((row_bits + 7) / 8);
        if (lay_.planar == PLANARCONFIG_CONTIG && TIFFScanlineSize64(tif_) != uint64_t(row_bytes_))
            return corrupt(ctx, diag_, "the scanline size does not match the image");
        if (lay_.tiled) {
            band_ = std::min(lay_.tile_length, lay_.height);
            tile_size_ = TIFFTileSize64(tif_);
            tile_row_ = TIFFTileRowSize64(tif_);
            if (tile_size_ == 0 || tile_row_ == 0 || tile_row_ * lay_.tile_length > tile_size_)
                return corrupt(ctx, diag_, "the tile size does not match the image");
        } else {
            uint32_t rps = lay_.height;
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rps);
            band_ = rps == 0 ? lay_.height : std::min(rps, lay_.height);
        }
        const uint64_t band_bytes = uint64_t(band_) * row_bytes_ * planes_;
        int st = ctx.reserve(NAME, band_bytes + tile_size_);
        if (st != VOLA_STATUS_OK) return st;
        buf_.resize(size_t(band_bytes));
        tile_.resize(size_t(tile_size_));
        return VOLA_STATUS_OK;
    }

    uint32_t band_rows() const { return band_; }
    size_t row_bytes() const { return row_bytes_; }
    int planes() const { return planes_; }
    // Row i of the band in plane p.
    const uint8_t* row(int p, uint32_t i) const {
        return buf_.data() + (size_t(p) * band_ + i) * row_bytes_;
    }

    // Decodes the band starting at stored row r0, of rows rows.
    int read(Context& ctx, uint32_t r0, uint32_t rows) {
        for (int p = 0; p < planes_; ++p) {
            uint8_t* dst = buf_.data() + size_t(p) * band_ * row_bytes_;
            if (!lay_.tiled) {
                const uint32_t strip = TIFFComputeStrip(tif_, r0, uint16_t(p));
                const tmsize_t want = tmsize_t(size_t(rows) * row_bytes_);
                if (strip >= TIFFNumberOfStrips(tif_) || TIFFReadEncodedStrip(tif_, strip, dst, want) != want)
                    return corrupt(ctx, diag_, "strip " + std::to_string(strip) + " cannot be decoded");
                continue;
            }
            for (uint32_t x0 = 0; x0 < lay_.width; x0 += lay_.tile_width) {
                const uint32_t tile = TIFFComputeTile(tif_, x0, r0, 0, uint16_t(p));
                if (tile >= TIFFNumberOfTiles(tif_) ||
                    TIFFReadEncodedTile(tif_, tile, tile_.data(), tmsize_t(tile_size_)) != tmsize_t(tile_size_))
                    return corrupt(ctx, diag_, "tile " + std::to_string(tile) + " cannot be decoded");
                const size_t offset = size_t(uint64_t(x0) * per_plane_ * lay_.bits / 8);
                const size_t n = size_t(std::min<uint64_t>(tile_row_, row_bytes_ - offset));
                for (uint32_t i = 0; i < rows; ++i)
                    std::memcpy(dst + size_t(i) * row_bytes_ + offset, tile_.data() + size_t(i) * tile_row_, n);
                if (x0 > UINT32_MAX - lay_.tile_width) break;
            }
        }
        return VOLA_STATUS_OK;
    }

private:
    TIFF* tif_;
    const Layout& lay_;
    Diagnostics& diag_;
    int planes_ = 1;
    int per_plane_ = 1;
    size_t row_bytes_ = 0;
    uint32_t band_ = 0;
    uint64_t tile_size_ = 0, tile_row_ = 0;
    std::vector<uint8_t> buf_, tile_;
};

// Refuses, before anything is allocated for the pixels, a directory whose
// strips or tiles lie past the end of the file, or hold fewer bytes than
// uncompressed data needs: a few hundred hostile bytes could otherwise claim
// a picture of gigabytes.
int check_striles(TIFF* tif, const Layout& lay, uint64_t file_size, Context& ctx) {
    const uint32_t count = lay.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint32_t per_plane_strips =
        lay.planar == PLANARCONFIG_SEPARATE && lay.samples > 0 ? count / lay.samples : count;
    uint32_t rps = lay.height;
    if (!lay.tiled) TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    if (rps == 0 || rps > lay.height) rps = lay.height;
    for (uint32_t i = 0; i < count; ++i) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        if (err) return ctx.fail(VOLA_STATUS_CORRUPT, "TIFF: the strip and tile offsets are missing");
        const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &err);
        if (err || bytes == 0 || offset > file_size || bytes > file_size - offset)
            return ctx.fail(VOLA_STATUS_CORRUPT, "TIFF: the pixel data is cut short");
        if (lay.compression == COMPRESSION_NONE) {
            uint64_t need;
            if (lay.tiled) {
                need = TIFFTileSize64(tif);
            } else {
                const uint32_t first = (per_plane_strips ? i % per_plane_strips : 0) * rps;
                need = first < lay.height ? TIFFVStripSize64(tif, std::min(rps, lay.height - first)) : 0;
            }
            if (bytes < need) return ctx.fail(VOLA_STATUS_CORRUPT, "TIFF: the pixel data is cut short");
        }
    }
    return VOLA_STATUS_OK;
}

// Decodes the samples of a grey, RGB, CMYK or palette image into out.
int read_samples(TIFF* tif, const Layout& lay, Diagnostics& diag, Context& ctx, OwnedPicture& out) {
    BandReader reader(tif, lay, diag);
    int st = reader.prepare(ctx);
    if (st != VOLA_STATUS_OK) return st;
    st = out.allocate(ctx, NAME, lay.depth > 8, lay.model == Model::PALETTE);
    if (st != VOLA_STATUS_OK) return st;
    auto cv = std::make_unique<Conversion>();
    make_conversion(tif, lay, *cv);
    if (lay.model == Model::PALETTE) {
        const size_t entries = size_t(1) << lay.bits;
        st = out.allocate_palette(ctx, NAME, entries);
        if (st != VOLA_STATUS_OK) return st;
        std::memcpy(out.palette.data(), cv->palette, entries * 4);
    }
    // 8 and 16-bit unsigned samples in one plane are read in place; others
    // are unpacked into a row of 16-bit values first.
    const bool in_place = lay.model == Model::XYZ || (lay.planar == PLANARCONFIG_CONTIG &&
                                                      lay.sample_format == SAMPLEFORMAT_UINT &&
                                                      (lay.bits == 8 || lay.bits == 16));
    std::vector<uint16_t> values;
    if (!in_place) {
        st = ctx.reserve(NAME, uint64_t(lay.width) * lay.samples * 2);
        if (st != VOLA_STATUS_OK) return st;
        values.resize(size_t(lay.width) * lay.samples);
    }
    const Placement place{lay.width, lay.height, size_t(out.pub.width), lay.orientation};
    const ptrdiff_t step = place.step();
    uint8_t* rgba = out.rgba.data();
    uint16_t* rgba16 = out.rgba16.empty() ? nullptr : out.rgba16.data();
    uint8_t* indices = out.indices.empty() ? nullptr : out.indices.data();
    const bool separate = lay.planar == PLANARCONFIG_SEPARATE;
    const size_t per_plane = separate ? 1 : size_t(lay.samples);
    for (uint32_t r0 = 0; r0 < lay.height; r0 += reader.band_rows()) {
        const uint32_t rows = std::min(reader.band_rows(), lay.height - r0);
        st = reader.read(ctx, r0, rows);
        if (st != VOLA_STATUS_OK) return st;
        for (uint32_t i = 0; i < rows; ++i) {
            const size_t base = place.base(r0 + i);
            if (lay.model == Model::XYZ) {
                emit_xyz(reader.row(0, i), lay.width, lay.photometric == PHOTOMETRIC_LOGL, rgba, rgba16, base, step);
            } else if (in_place && lay.bits == 8) {
                emit(reader.row(0, i), lay.width, *cv, rgba, rgba16, indices, base, step);
            } else if (in_place) {
                emit(reinterpret_cast<const uint16_t*>(reader.row(0, i)), lay.width, *cv, rgba, rgba16, indices,
                     base, step);
            } else {
                for (int p = 0; p < reader.planes(); ++p)
                    unpack(reader.row(p, i), size_t(lay.width) * per_plane, lay, values.data() + p,
                           separate ? size_t(lay.samples) : 1);
                emit(values.data(), lay.width, *cv, rgba, rgba16, indices, base, step);
            }
        }
        if (r0 > UINT32_MAX - reader.band_rows()) break;
    }
    return VOLA_STATUS_OK;
}

// Ends an RGBA interface run on every path.
struct RgbaImage {
    TIFFRGBAImage img{};
    bool begun = false;
    ~RgbaImage() {
        if (begun) TIFFRGBAImageEnd(&img);
    }
};

// Decodes through libtiff's RGBA interface, rows as stored, then places them.
int read_rgba(TIFF* tif, const Layout& lay, Diagnostics& diag, Context& ctx, OwnedPicture& out) {
    RgbaImage ri;
    char emsg[1024] = {};
    if (!TIFFRGBAImageBegin(&ri.img, tif, 1, emsg))
        return unsupported(ctx, emsg[0] ? emsg : "libtiff cannot convert this image to RGBA");
    ri.begun = true;
    // Rows as stored, top row first; the orientation is applied below, the
    // same way as for every other image (libtiff would not transpose).
    ri.img.req_orientation = ORIENTATION_TOPLEFT;
    ri.img.orientation = ORIENTATION_TOPLEFT;
    const bool alpha = ri.img.alpha != 0;
    int st = out.allocate(ctx, NAME, false, false);
    if (st != VOLA_STATUS_OK) return st;
    const size_t n = size_t(lay.width) * lay.height;
    std::vector<uint32_t> raster;
    st = ctx.reserve(NAME, uint64_t(n) * 4);
    if (st != VOLA_STATUS_OK) return st;
    raster.resize(n);
    if (!TIFFRGBAImageGet(&ri.img, raster.data(), lay.width, lay.height))
        return corrupt(ctx, diag, "the image cannot be decoded");
    const Placement place{lay.width, lay.height, size_t(out.pub.width), lay.orientation};
    const ptrdiff_t step = place.step();
    uint8_t* rgba = out.rgba.data();
    for (uint32_t r = 0; r < lay.height; ++r) {
        const uint32_t* s = raster.data() + size_t(r) * lay.width;
        ptrdiff_t at = ptrdiff_t(place.base(r));
        for (uint32_t x = 0; x < lay.width; ++x, at += step) {
            const uint32_t p = s[x];
            uint8_t* d = rgba + 4 * at;
            const uint32_t a = TIFFGetA(p);
            uint32_t cr = TIFFGetR(p), cg = TIFFGetG(p), cb = TIFFGetB(p);
            // The interface hands back premultiplied colours whatever the file holds.
            if (alpha && a != 255) {
                cr = a ? std::min(255u, (cr * 255 + a / 2) / a) : 0;
                cg = a ? std::min(255u, (cg * 255 + a / 2) / a) : 0;
                cb = a ? std::min(255u, (cb * 255 + a / 2) / a) : 0;
            }
            d[0] = uint8_t(cr);
            d[1] = uint8_t(cg);
            d[2] = uint8_t(cb);
            d[3] = uint8_t(a);
        }
    }
    return VOLA_STATUS_OK;
}

}  // namespace

int load_tiff(Bytes in, Context& ctx, OwnedPicture& out) {
    Diagnostics diag;
    const uint64_t max_alloc =
        std::min<uint64_t>(MAX_LIBTIFF_ALLOC, std::max<uint64_t>(ctx.options().max_bytes, 1 << 20));
    OpenOptions opts = open_options(diag, max_alloc);
    if (!opts) return ctx.fail(VOLA_STATUS_NO_MEMORY, "TIFF: out of memory");
    MemoryFile file{in.data, in.size, 0};
    Handle tiff(TIFFClientOpenExt("memory", "r", &file, mem_read, mem_write, mem_seek, mem_close, mem_size,
                                  mem_map, mem_unmap, opts.get()));
    if (!tiff) return corrupt(ctx, diag, "the file cannot be opened");
    TIFF* tif = tiff.get();

    const tdir_t pages = TIFFNumberOfDirectories(tif);
    out.pub.page_count = int32_t(std::min<uint64_t>(pages, INT32_MAX));
    const int32_t page = ctx.options().page;
    if (page < 0 || uint64_t(page) >= uint64_t(pages))
        return ctx.fail(VOLA_STATUS_ARGUMENT, "TIFF: the file has " + std::to_string(pages) +
                                                  (pages == 1 ? " page" : " pages"));
    if (page != 0 && !TIFFSetDirectory(tif, tdir_t(page)))
        return corrupt(ctx, diag, "directory " + std::to_string(page) + " cannot be read");

    Layout lay;
    int st = read_layout(tif, ctx, diag, lay);
    if (st != VOLA_STATUS_OK) return st;
    if (diag.lost_seen)
        return ctx.fail(VOLA_STATUS_CORRUPT, std::string("TIFF: the file is cut short: ") + diag.lost);
    const bool transposed = lay.orientation >= ORIENTATION_LEFTTOP;
    const int64_t w = transposed ? lay.height : lay.width;
    const int64_t h = transposed ? lay.width : lay.height;
    st = ctx.check_dimensions(NAME, w, h);
    if (st != VOLA_STATUS_OK) return st;
    out.pub.width = int32_t(w);
    out.pub.height = int32_t(h);
    out.pub.bits_per_pixel = int32_t(lay.stored_bits) * lay.samples;
    out.pub.bits_per_sample = lay.model == Model::XYZ ? 16 : std::min<int32_t>(lay.bits, 16);

    bool has_alpha = false;
    if (lay.model == Model::RGBA_INTERFACE) {
        char emsg[1024] = {};
        if (!TIFFRGBAImageOK(tif, emsg))
            return unsupported(ctx, emsg[0] ? emsg : "libtiff cannot convert this image to RGBA");
        uint16_t extra_count = 0;
        uint16_t* extra = nullptr;
        if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) && extra && extra_count > 0)
            has_alpha = extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA;
        if (has_alpha) lay.associated = extra[0] == EXTRASAMPLE_ASSOCALPHA;
        out.pub.channels = lay.photometric == PHOTOMETRIC_LOGL ? 1 : 3;
        if (lay.photometric == PHOTOMETRIC_LOGL || lay.photometric == PHOTOMETRIC_LOGLUV)
            out.pub.bits_per_sample = 8;  // what the interface delivers
    } else {
        has_alpha = lay.alpha >= 0;
        out.pub.channels = lay.model == Model::GREY || lay.photometric == PHOTOMETRIC_LOGL ? 1 : 3;
    }
    if (has_alpha) out.pub.channels += 1;
    out.pub.has_alpha = has_alpha;
    const std::string detail = describe(tif, lay, has_alpha);
    std::memcpy(out.pub.detail, detail.c_str(), detail.size() + 1);
    // Old-style JPEG files often carry wrong strip sizes that libtiff's
    // decoder works around.
    if (lay.compression != COMPRESSION_OJPEG) {
        st = check_striles(tif, lay, in.size, ctx);
        if (st != VOLA_STATUS_OK) return st;
    }
    if (ctx.header_only()) {
        if (lay.model == Model::PALETTE) out.pub.palette_size = int32_t(1) << lay.bits;
        return VOLA_STATUS_OK;
    }

    diag.jpeg_seen = false;  // what the directory's tables said is no fault of the pixels
    st = lay.model == Model::RGBA_INTERFACE ? read_rgba(tif, lay, diag, ctx, out)
                                            : read_samples(tif, lay, diag, ctx, out);
    if (st == VOLA_STATUS_OK && diag.jpeg_seen)
        return ctx.fail(VOLA_STATUS_CORRUPT, std::string("TIFF: the JPEG data is damaged: ") + diag.jpeg);
    return st;
}

// ---- Saving ----

namespace {

// The design's tag set, in its order, and a horizontal predictor for direct colour.
bool set_common_tags(TIFF* tif, uint32_t width, uint32_t height, int bits, int samples, int photometric) {
    return TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) == 1 && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) == 1 &&
           TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) == 1 &&
           TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) == 1 &&
           TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
           TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) == 1 &&
           TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0)) == 1 &&
           TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
           TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
           TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0) == 1 && TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0) == 1 &&
           TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE) == 1;
}

// True when every pixel's red, green and blue are equal.
bool all_grey(const vola_picture& pic) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const uint8_t* p = pic.rgba;
    for (size_t i = 0; i < n; ++i, p += 4)
        if (p[0] != p[1] || p[1] != p[2]) return false;
    if (pic.rgba16) {
        const uint16_t* q = pic.rgba16;
        for (size_t i = 0; i < n; ++i, q += 4)
            if (q[0] != q[1] || q[1] != q[2]) return false;
    }
    return true;
}

bool any_transparent(const vola_picture& pic) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    for (size_t i = 0; i < n; ++i)
        if (pic.rgba[4 * i + 3] != 255) return true;
    return false;
}

}  // namespace

int save_tiff(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out) {
    int bits = opt.bits_per_sample;
    if (bits == 0) bits = pic.rgba16 ? 16 : 8;
    if (bits != 8 && bits != 16)
        return ctx.fail(VOLA_STATUS_ARGUMENT, "TIFF: bits_per_sample must be 8 or 16, not " + std::to_string(bits));
    const size_t width = size_t(pic.width), height = size_t(pic.height);

    // A palette file when the picture is indexed and its palette is opaque
    // (a ColorMap has no alpha), else grey or RGB, with alpha when needed.
    bool indexed = pic.indices && opt.bits_per_sample != 16;
    const int entries = indexed ? pic.palette_size / std::max(pic.palette_rows, 1) : 0;
    if (indexed) {
        // Only entries that pixels use count: TIM CLUTs are padded with
        // 0x0000 words, which load as transparent black.
        std::vector<bool> used(size_t(std::max(entries, 1)), false);
        const size_t n = width * height;
        for (size_t i = 0; i < n; ++i)
            if (pic.indices[i] < entries) used[pic.indices[i]] = true;
        for (int i = 0; i < entries; ++i)
            if (used[size_t(i)] && pic.palette[4 * i + 3] != 255) indexed = false;
        if (!indexed)
            ctx.note("TIFF: the picture uses transparent palette entries, which a TIFF palette cannot hold; saved as RGBA");
    }
    int index_bits = 8;
    if (indexed) {
        int top = entries - 1;
        const size_t n = width * height;
        for (size_t i = 0; i < n; ++i) top = std::max<int>(top, pic.indices[i]);
        index_bits = top < 2 ? 1 : top < 4 ? 2 : top < 16 ? 4 : 8;
        bits = index_bits;
    }
    const bool grey = !indexed && (pic.channels == 1 || pic.channels == 2) && all_grey(pic);
    const bool alpha = !indexed && (pic.channels == 2 || pic.channels == 4 || any_transparent(pic));
    const int samples = indexed ? 1 : (grey ? 1 : 3) + (alpha ? 1 : 0);
    const size_t scan = (width * size_t(samples) * size_t(bits) + 7) / 8;
    int st = ctx.reserve(NAME, scan);
    if (st != VOLA_STATUS_OK) return st;
    std::vector<uint8_t> line(scan);

    Diagnostics diag;
    OpenOptions opts = open_options(diag, MAX_LIBTIFF_ALLOC);
    if (!opts) return ctx.fail(VOLA_STATUS_NO_MEMORY, "TIFF: out of memory");
    std::vector<uint8_t> bytes;
    GrowingFile file{&bytes, 0};
    {
        Handle tiff(TIFFClientOpenExt("memory", "w", &file, grow_read, grow_write, grow_seek, mem_close, grow_size,
                                      no_map, mem_unmap, opts.get()));
        if (!tiff) return failure(ctx, diag, VOLA_STATUS_NO_MEMORY, "cannot start the file");
        TIFF* tif = tiff.get();
        const int photometric = indexed ? PHOTOMETRIC_PALETTE : grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
        bool ok = set_common_tags(tif, uint32_t(width), uint32_t(height), bits, samples, photometric);
        if (ok && indexed) {
            // Full 16-bit values: v * 257 reads back as v by >> 8 and by / 257 alike.
            std::vector<uint16_t> map(3 * (size_t(1) << index_bits), 0);
            const size_t m = size_t(1) << index_bits;
            for (int i = 0; i < entries && size_t(i) < m; ++i)
                for (int c = 0; c < 3; ++c) map[c * m + size_t(i)] = uint16_t(pic.palette[4 * i + c] * 257);
            ok = TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + m, map.data() + 2 * m) == 1;
        } else if (ok) {
            ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1;
            if (ok && alpha) {
                const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
                ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra) == 1;
            }
        }
        if (!ok) return failure(ctx, diag, VOLA_STATUS_IO, "a tag was refused");
        for (size_t y = 0; y < height; ++y) {
            const size_t row = y * width;
            if (indexed) {
                const uint8_t* ix = pic.indices + row;
                if (index_bits == 8) {
                    std::memcpy(line.data(), ix, width);
                } else {
                    std::fill(line.begin(), line.end(), 0);
                    for (size_t x = 0; x < width; ++x) {
                        const size_t bit = x * size_t(index_bits);
                        line[bit >> 3] |= uint8_t(ix[x] << (8 - index_bits - (bit & 7)));
                    }
                }
            } else if (bits == 8) {
                const uint8_t* s = pic.rgba + 4 * row;
                uint8_t* d = line.data();
                for (size_t x = 0; x < width; ++x, s += 4) {
                    *d++ = s[0];
                    if (!grey) {
                        *d++ = s[1];
                        *d++ = s[2];
                    }
                    if (alpha) *d++ = s[3];
                }
            } else {
                uint16_t* d = reinterpret_cast<uint16_t*>(line.data());
                if (pic.rgba16) {
                    const uint16_t* s = pic.rgba16 + 4 * row;
                    for (size_t x = 0; x < width; ++x, s += 4) {
                        *d++ = s[0];
                        if (!grey) {
                            *d++ = s[1];
                            *d++ = s[2];
                        }
                        if (alpha) *d++ = s[3];
                    }
                } else {
                    const uint8_t* s = pic.rgba + 4 * row;
                    for (size_t x = 0; x < width; ++x, s += 4) {
                        *d++ = uint16_t(s[0] * 257);
                        if (!grey) {
                            *d++ = uint16_t(s[1] * 257);
                            *d++ = uint16_t(s[2] * 257);
                        }
                        if (alpha) *d++ = uint16_t(s[3] * 257);
                    }
                }
            }
            if (TIFFWriteScanline(tif, line.data(), uint32_t(y), 0) != 1)
                return failure(ctx, diag, VOLA_STATUS_IO, "a row cannot be written");
        }
        if (TIFFFlush(tif) != 1)
            return failure(ctx, diag, VOLA_STATUS_IO, "the file cannot be finished");
    }
    out.growing() = std::move(bytes);
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
