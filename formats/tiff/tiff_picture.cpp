// TIFF through the picture layer: any directory that the TIFF decoder reads,
// from memory, and grey, RGB(A) and palette files encoded into memory.
//
// Grey, RGB, CMYK, L*a*b*, LogLuv and palette images arrive from the decoder
// as stored samples (strips or tiles, either planar configuration, unsigned,
// signed and floating-point samples of 1 to 64 bits) and are converted here,
// which keeps 16-bit precision; the orientation is applied as rows are
// placed. YCbCr, old-style JPEG and what else libtiff can convert go through
// its RGBA interface, which also gives the reason for what it cannot.
#include "../../core/codec.h"
#include "../../core/narrow.h"

#include "tiff_codec.h"

#include <algorithm>
#include <bit>
#include <cmath>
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

using tiff::Diagnostics;
using tiff::Directory;

constexpr const char* NAME = "TIFF";
// libtiff's largest single allocation: far beyond any strip or tile of a
// picture within the default limits, and a bound on what a hostile directory
// can make it ask for.
constexpr uint64_t MAX_LIBTIFF_ALLOC = uint64_t(1) << 30;

// ---- What a directory holds ----

// YCBCR_PLANES: uncompressed YCbCr in separate planes with subsampled chroma,
// which the decoder delivers as 8-bit RGB rows.
// WIDE_PALETTE: a palette of 16-bit indices, too many for the picture's
// indices, read as direct colour (a conversion's model only).
enum class Model { GREY, RGB, CMYK, PALETTE, LAB, XYZ, YCBCR_PLANES, RGBA_INTERFACE, WIDE_PALETTE };

struct Layout {
    uint32_t width = 0, height = 0;  // as stored
    uint16_t stored_bits = 1;  // BitsPerSample as the file has it
    uint16_t bits = 1, samples = 1, photometric = 0, compression = COMPRESSION_NONE;
    uint16_t sample_format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    uint16_t inkset = INKSET_CMYK;
    uint16_t ycbcr_h = 2, ycbcr_v = 2;
    bool tiled = false;
    bool photometric_assumed = false;  // no PhotometricInterpretation: a fax file taken as white-is-zero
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

// True for the compressions of fax files.
bool fax_compression(uint16_t c) {
    return c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4 ||
           c == COMPRESSION_CCITTRLEW;
}

// Reads the fields that decide the path, and refuses what neither path reads right.
int read_layout(TIFF* tif, Directory& dir, Context& ctx, const Diagnostics& diag, Layout& lay) {
    tiff::read_directory(tif, dir);
    if (!dir.has_width || !dir.has_height) return corrupt(ctx, diag, "the directory has no image size");
    lay.width = dir.width;
    lay.height = dir.height;
    lay.bits = lay.stored_bits = dir.bits;
    lay.samples = dir.samples;
    lay.compression = dir.compression;
    lay.sample_format = dir.sample_format;
    lay.planar = dir.planar;
    lay.orientation = dir.orientation;
    lay.inkset = dir.inkset;
    lay.ycbcr_h = dir.ycbcr_h;
    lay.ycbcr_v = dir.ycbcr_v;
    lay.photometric = dir.photometric;
    if (!dir.has_photometric) {
        // Fax files often leave it out; fax readers take white as zero.
        if (!(fax_compression(lay.compression) && lay.bits == 1 && lay.samples == 1))
            return corrupt(ctx, diag, "the directory has no PhotometricInterpretation");
        lay.photometric = dir.photometric = PHOTOMETRIC_MINISWHITE;
        lay.photometric_assumed = true;
    }
    // Undefined data (SampleFormat 4) is read as unsigned integers, as other readers do.
    if (lay.sample_format == SAMPLEFORMAT_VOID) lay.sample_format = dir.sample_format = SAMPLEFORMAT_UINT;
    // Values outside 1 to 8 mean nothing; like other readers, take the default.
    if (lay.orientation < ORIENTATION_TOPLEFT || lay.orientation > ORIENTATION_LEFTBOT)
        lay.orientation = ORIENTATION_TOPLEFT;
    if (lay.samples == 1) lay.planar = dir.planar = PLANARCONFIG_CONTIG;
    lay.tiled = dir.tiled;
    if (lay.tiled && (dir.tile_width == 0 || dir.tile_length == 0))
        return corrupt(ctx, diag, "the tiles have no size");
    if (dir.image_depth > 1) return unsupported(ctx, "images of more than one slice (ImageDepth) are not supported");
    if (!dir.codec_configured)
        return unsupported(ctx, compression_text(lay.compression) + " compression is not supported");
    if (lay.bits == 0) return corrupt(ctx, diag, "BitsPerSample is 0");

    // LogL and LogLuv: libtiff's SGILog codec hands out CIE XYZ as floats,
    // which are converted here (its own RGBA conversion tints white).
    const bool log = lay.photometric == PHOTOMETRIC_LOGL || lay.photometric == PHOTOMETRIC_LOGLUV;
    if (log && (lay.compression == COMPRESSION_SGILOG || lay.compression == COMPRESSION_SGILOG24) &&
        lay.planar == PLANARCONFIG_CONTIG && tiff::request_xyz_floats(tif, dir)) {
        lay.bits = dir.bits;
        lay.sample_format = dir.sample_format;
        lay.base = lay.photometric == PHOTOMETRIC_LOGL ? 1 : 3;
        if (lay.bits != 32 || lay.sample_format != SAMPLEFORMAT_IEEEFP || lay.samples != lay.base)
            return corrupt(ctx, diag, "the SGILog samples are not as the codec delivers them");
        lay.model = Model::XYZ;
        lay.depth = 16;
        return VOLA_STATUS_OK;
    }

    // libtiff sizes separate chroma planes as if they were not subsampled,
    // and its RGBA interface cannot convert them.
    if (tiff::chroma_planes(dir) && lay.compression == COMPRESSION_NONE) {
        auto factor = [](uint16_t f) { return f == 1 || f == 2 || f == 4; };
        if (lay.bits != 8 || lay.sample_format != SAMPLEFORMAT_UINT || !factor(lay.ycbcr_h) || !factor(lay.ycbcr_v))
            return unsupported(ctx, "YCbCr planes of this depth or subsampling are not supported");
        lay.model = Model::YCBCR_PLANES;
        lay.base = 3;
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
    for (int i = 0; i < dir.extra_count && lay.base + i < lay.samples; ++i)
        if (dir.extra[i] == EXTRASAMPLE_ASSOCALPHA || dir.extra[i] == EXTRASAMPLE_UNASSALPHA) {
            lay.alpha = lay.base + i;
            lay.associated = dir.extra[i] == EXTRASAMPLE_ASSOCALPHA;
            break;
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
        if (b > 8 && b != 16) return unsupported(ctx, std::to_string(b) + "-bit palette images are not supported");
        if (!dir.colormap[0]) return corrupt(ctx, diag, "the palette image has no ColorMap");
    }
    if (lay.tiled) {
        const uint64_t per_plane = lay.planar == PLANARCONFIG_CONTIG ? lay.samples : 1;
        if ((uint64_t(dir.tile_width) * per_plane * b) % 8 != 0)
            return unsupported(ctx, "tiles whose rows end inside a byte are not supported");
    }
    return VOLA_STATUS_OK;
}

// The short text of the variant, e.g. "LZW, tiled, 16-bit RGBA".
std::string describe(const Layout& lay, bool has_alpha) {
    std::string d = compression_text(lay.compression);
    auto add = [&d](const std::string& s) {
        if (!d.empty()) d += ", ";
        d += s;
    };
    if (lay.tiled) add("tiled");
    if (lay.planar == PLANARCONFIG_SEPARATE) add("separate planes");
    if (const char* o = orientation_text(lay.orientation)) add(o);
    std::string kind = std::to_string(lay.bits) + "-bit ";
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
    case PHOTOMETRIC_YCBCR: kind = "YCbCr " + std::to_string(lay.ycbcr_h) + "x" + std::to_string(lay.ycbcr_v); break;
    case PHOTOMETRIC_CIELAB: kind = "CIE L*a*b*"; break;
    case PHOTOMETRIC_ICCLAB: kind = "ICC L*a*b*"; break;
    case PHOTOMETRIC_ITULAB: kind = "ITU L*a*b*"; break;
    case PHOTOMETRIC_LOGL: kind = "LogL"; break;
    case PHOTOMETRIC_LOGLUV: kind = "LogLuv"; break;
    default: kind = "photometric " + std::to_string(lay.photometric); break;
    }
    if (lay.associated && has_alpha) kind += " (premultiplied)";
    add(kind);
    // Signed samples are shifted into the unsigned range, so that zero is mid-grey.
    if (lay.sample_format == SAMPLEFORMAT_INT && lay.model != Model::RGBA_INTERFACE)
        add("signed samples shown offset by half their range");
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
    std::vector<uint8_t> colour8, opacity8;  // the same, rounded to 8 bits
    uint8_t palette[256][4];
    std::vector<uint16_t> wide[3];  // WIDE_PALETTE: red, green and blue of every index
};

inline uint8_t unpremultiply8(uint32_t c, uint32_t a) {
    if (a == 0) return 0;
    const uint32_t v = (c * 255u + a / 2) / a;
    return uint8_t(v > 255u ? 255u : v);
}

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
        d[0] = narrow16(r);
        d[1] = narrow16(g);
        d[2] = narrow16(b);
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
        } else if constexpr (M == Model::WIDE_PALETTE) {
            r = cv.wide[0][s[0]];
            g = cv.wide[1][s[0]];
            b = cv.wide[2][s[0]];
        } else {
            const uint8_t* e = cv.palette[s[0]];
            indices[at] = uint8_t(s[0]);
            r = e[0] * 257u;
            g = e[1] * 257u;
            b = e[2] * 257u;
        }
        uint8_t* d = rgba + 4 * at;
        if (cv.associated && a != 65535u) {
            if (!rgba16) {
                // Samples of at most 8 bits (multiples of 257 here): one
                // rounding from the 8-bit values, not two through 16 bits.
                d[0] = unpremultiply8(r / 257u, a / 257u);
                d[1] = unpremultiply8(g / 257u, a / 257u);
                d[2] = unpremultiply8(b / 257u, a / 257u);
                d[3] = uint8_t(a / 257u);
                continue;
            }
            r = unpremultiply(r, a);
            g = unpremultiply(g, a);
            b = unpremultiply(b, a);
        }
        d[0] = narrow16(r);
        d[1] = narrow16(g);
        d[2] = narrow16(b);
        d[3] = narrow16(a);
        if (rgba16) {
            uint16_t* w = rgba16 + 4 * at;
            w[0] = uint16_t(r);
            w[1] = uint16_t(g);
            w[2] = uint16_t(b);
            w[3] = uint16_t(a);
        }
    }
}

// emit_row for grey and RGB samples without premultiplied alpha: every
// output sample straight from a table.
template <class T, Model M>
void emit_plain_row(const T* s, size_t width, const Conversion& cv, uint8_t* rgba, uint16_t* rgba16, size_t base,
                    ptrdiff_t step) {
    const uint16_t* col = cv.colour.data();
    const uint16_t* opa = cv.opacity.data();
    const uint8_t* col8 = cv.colour8.data();
    const uint8_t* opa8 = cv.opacity8.data();
    const size_t n = size_t(cv.samples);
    const int alpha = cv.alpha;
    ptrdiff_t at = ptrdiff_t(base);
    for (size_t x = 0; x < width; ++x, s += n, at += step) {
        const size_t r = s[0], g = M == Model::RGB ? s[1] : s[0], b = M == Model::RGB ? s[2] : s[0];
        uint8_t* d = rgba + 4 * at;
        d[0] = col8[r];
        d[1] = col8[g];
        d[2] = col8[b];
        d[3] = alpha >= 0 ? opa8[s[alpha]] : 255;
        if (rgba16) {
            uint16_t* w = rgba16 + 4 * at;
            w[0] = col[r];
            w[1] = col[g];
            w[2] = col[b];
            w[3] = alpha >= 0 ? opa[s[alpha]] : 65535;
        }
    }
}

template <class T>
void emit(const T* s, size_t width, const Conversion& cv, uint8_t* rgba, uint16_t* rgba16, uint8_t* indices,
          size_t base, ptrdiff_t step) {
    switch (cv.model) {
    case Model::GREY:
        if (cv.associated) emit_row<T, Model::GREY>(s, width, cv, rgba, rgba16, indices, base, step);
        else emit_plain_row<T, Model::GREY>(s, width, cv, rgba, rgba16, base, step);
        break;
    case Model::RGB:
        if (cv.associated) emit_row<T, Model::RGB>(s, width, cv, rgba, rgba16, indices, base, step);
        else emit_plain_row<T, Model::RGB>(s, width, cv, rgba, rgba16, base, step);
        break;
    case Model::CMYK: emit_row<T, Model::CMYK>(s, width, cv, rgba, rgba16, indices, base, step); break;
    case Model::PALETTE: emit_row<T, Model::PALETTE>(s, width, cv, rgba, rgba16, indices, base, step); break;
    case Model::LAB: emit_row<T, Model::LAB>(s, width, cv, rgba, rgba16, indices, base, step); break;
    case Model::WIDE_PALETTE:
        emit_row<T, Model::WIDE_PALETTE>(s, width, cv, rgba, rgba16, indices, base, step);
        break;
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
void make_conversion(const Directory& dir, const Layout& lay, Conversion& cv) {
    cv.model = lay.model == Model::YCBCR_PLANES                      ? Model::RGB
               : lay.model == Model::PALETTE && lay.bits > 8 ? Model::WIDE_PALETTE
                                                                     : lay.model;
    cv.icc_lab = lay.photometric == PHOTOMETRIC_ICCLAB;
    cv.depth = lay.depth;
    cv.samples = lay.samples;
    cv.alpha = lay.alpha;
    cv.associated = lay.associated;
    const uint32_t max = (1u << lay.depth) - 1;
    const bool invert = lay.photometric == PHOTOMETRIC_MINISWHITE;
    cv.colour.resize(size_t(max) + 1);
    cv.opacity.resize(size_t(max) + 1);
    cv.colour8.resize(size_t(max) + 1);
    cv.opacity8.resize(size_t(max) + 1);
    for (uint32_t v = 0; v <= max; ++v) {
        const uint16_t w = uint16_t((uint64_t(v) * 65535u + max / 2) / max);
        cv.opacity[v] = w;
        cv.colour[v] = invert ? uint16_t(65535u - w) : w;
        cv.opacity8[v] = narrow16(cv.opacity[v]);
        cv.colour8[v] = narrow16(cv.colour[v]);
    }
    std::memset(cv.palette, 0, sizeof cv.palette);
    if (lay.model == Model::PALETTE) {
        const uint16_t* r = dir.colormap[0];
        const uint16_t* g = dir.colormap[1];
        const uint16_t* b = dir.colormap[2];
        const size_t entries = size_t(1) << lay.bits;
        // Some old writers stored 8-bit values in the 16-bit ColorMap; when
        // no entry reaches 256 the map is taken as such.
        bool eight = true;
        for (size_t i = 0; i < entries && eight; ++i) eight = r[i] < 256 && g[i] < 256 && b[i] < 256;
        // Maps written as v * 256 (every low byte zero, as vola_write_tif_color_index
        // writes them) keep their high byte; other 16-bit values are rounded,
        // as 16-bit samples are (v * 257 gives v either way).
        bool shifted = !eight;
        for (size_t i = 0; i < entries && shifted; ++i) shifted = ((r[i] | g[i] | b[i]) & 0xFF) == 0;
        auto colour = [&](uint16_t v) { return eight ? uint8_t(v) : shifted ? uint8_t(v >> 8) : narrow16(v); };
        if (cv.model == Model::WIDE_PALETTE) {
            for (int c = 0; c < 3; ++c) {
                cv.wide[c].resize(entries);
                for (size_t i = 0; i < entries; ++i)
                    cv.wide[c][i] = eight ? uint16_t(dir.colormap[c][i] * 257u) : dir.colormap[c][i];
            }
            return;
        }
        for (size_t i = 0; i < entries; ++i) {
            cv.palette[i][0] = colour(r[i]);
            cv.palette[i][1] = colour(g[i]);
            cv.palette[i][2] = colour(b[i]);
            cv.palette[i][3] = 255;
        }
    }
}


// ---- Rows from the decoder into the picture ----

// Converts each stored row from the decoder and places it in the picture.
class PictureRows final : public tiff::RowSink {
public:
    PictureRows(const Layout& lay, const Conversion& cv, OwnedPicture& out, uint16_t* values, int planes)
        : lay_(lay), cv_(cv), place_{lay.width, lay.height, size_t(out.pub.width), lay.orientation},
          step_(place_.step()), rgba_(out.rgba.data()), rgba16_(out.rgba16.empty() ? nullptr : out.rgba16.data()),
          indices_(out.indices.empty() ? nullptr : out.indices.data()), values_(values), planes_(planes),
          separate_(lay.planar == PLANARCONFIG_SEPARATE),
          per_plane_(separate_ ? 1 : size_t(lay.samples)) {}

    void row(uint32_t r, const uint8_t* const* planes) override {
        const size_t base = place_.base(r);
        if (lay_.model == Model::XYZ) {
            emit_xyz(planes[0], lay_.width, lay_.photometric == PHOTOMETRIC_LOGL, rgba_, rgba16_, base, step_);
        } else if (!values_ && cv_.depth <= 8) {
            emit(planes[0], lay_.width, cv_, rgba_, rgba16_, indices_, base, step_);
        } else if (!values_) {
            emit(reinterpret_cast<const uint16_t*>(planes[0]), lay_.width, cv_, rgba_, rgba16_, indices_, base,
                 step_);
        } else {
            for (int p = 0; p < planes_; ++p)
                unpack(planes[p], size_t(lay_.width) * per_plane_, lay_, values_ + p,
                       separate_ ? size_t(lay_.samples) : 1);
            emit(values_, lay_.width, cv_, rgba_, rgba16_, indices_, base, step_);
        }
    }

private:
    const Layout& lay_;
    const Conversion& cv_;
    const Placement place_;
    const ptrdiff_t step_;
    uint8_t* rgba_;
    uint16_t* rgba16_;
    uint8_t* indices_;
    uint16_t* values_;  // null: samples converted where they lie
    int planes_;
    bool separate_;
    size_t per_plane_;
};

// Decodes the samples of a grey, RGB, CMYK, L*a*b*, XYZ, YCbCr-planes or
// palette image into out. The picture is sized against the limits before any
// work buffer, so a picture beyond them is refused before anything of its
// size is allocated.
int read_samples(TIFF* tif, const Directory& dir, const Layout& lay, Diagnostics& diag, Context& ctx,
                 OwnedPicture& out) {
    const bool separate = lay.planar == PLANARCONFIG_SEPARATE;
    // Separate planes past the colour and alpha samples are never read, so a
    // file that claims thousands of samples costs no more than its picture.
    const int planes = separate ? std::min<int>(lay.samples, std::max(lay.base, lay.alpha + 1)) : 1;
    tiff::RowReader reader(tif, dir, planes);
    tiff::YCbCrPlanes chroma(tif, dir);
    const bool ycbcr = lay.model == Model::YCBCR_PLANES;
    uint64_t work = 0;
    if (ycbcr) {
        work = chroma.work_bytes();
    } else {
        if (reader.check() != tiff::RowFault::NONE)
            return corrupt(ctx, diag,
                           lay.tiled ? "the tile size does not match the image" : "the scanline size does not match the image");
        work = reader.work_bytes();
    }
    const bool indexed = lay.model == Model::PALETTE && lay.bits <= 8;
    int st = out.allocate(ctx, NAME, lay.depth > 8, indexed);
    if (st != VOLA_STATUS_OK) return st;
    auto cv = std::make_unique<Conversion>();
    make_conversion(dir, lay, *cv);
    if (indexed) {
        const size_t entries = size_t(1) << lay.bits;
        st = out.allocate_palette(ctx, NAME, entries);
        if (st != VOLA_STATUS_OK) return st;
        std::memcpy(out.palette.data(), cv->palette, entries * 4);
    }
    // 8 and 16-bit unsigned samples in one plane are converted where they
    // lie; others are unpacked into a row of 16-bit values first.
    const bool in_place = ycbcr || lay.model == Model::XYZ ||
                          (lay.planar == PLANARCONFIG_CONTIG && lay.sample_format == SAMPLEFORMAT_UINT &&
                           (lay.bits == 8 || lay.bits == 16));
    const uint64_t value_bytes = in_place ? 0 : uint64_t(lay.width) * lay.samples * 2;
    st = ctx.reserve(NAME, work + value_bytes);
    if (st != VOLA_STATUS_OK) return st;
    std::vector<uint16_t> values(size_t(value_bytes / 2));
    PictureRows sink(lay, *cv, out, in_place ? nullptr : values.data(), planes);
    if (ycbcr) {
        const char* why = chroma.read(sink);
        return why ? ctx.fail(VOLA_STATUS_CORRUPT, std::string("TIFF: ") + why) : VOLA_STATUS_OK;
    }
    switch (reader.read(sink)) {
    case tiff::RowFault::NONE: return VOLA_STATUS_OK;
    case tiff::RowFault::NO_MEMORY: return ctx.fail(VOLA_STATUS_NO_MEMORY, "TIFF: out of memory");
    case tiff::RowFault::SIZE: return corrupt(ctx, diag, "the scanline size does not match the image");
    default:
        return corrupt(ctx, diag,
                       std::string(reader.unit_name()) + " " + std::to_string(reader.failed_unit()) + " cannot be decoded");
    }
}

// Decodes through libtiff's RGBA interface, rows as stored, then places them.
int read_rgba(TIFF* tif, const Layout& lay, Diagnostics& diag, Context& ctx, OwnedPicture& out) {
    tiff::RgbaDecoder rgba_image(tif);
    char emsg[1024] = {};
    if (!rgba_image.begin(emsg))
        return unsupported(ctx, emsg[0] ? emsg : "libtiff cannot convert this image to RGBA");
    const bool alpha = rgba_image.has_alpha();
    int st = out.allocate(ctx, NAME, false, false);
    if (st != VOLA_STATUS_OK) return st;
    const size_t n = size_t(lay.width) * lay.height;
    std::vector<uint32_t> raster;
    st = ctx.reserve(NAME, uint64_t(n) * 4);
    if (st != VOLA_STATUS_OK) return st;
    raster.resize(n);
    if (!rgba_image.get(raster.data(), lay.width, lay.height)) return corrupt(ctx, diag, "the image cannot be decoded");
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
    tiff::MemoryFile file{in.data, in.size, 0};
    int open_status = VOLA_OK;
    tiff::TiffHandle tiff = tiff::open_memory(file, diag, max_alloc, &open_status);
    if (open_status == VOLA_NO_MEMORY) return ctx.fail(VOLA_STATUS_NO_MEMORY, "TIFF: out of memory");
    if (!tiff) return corrupt(ctx, diag, "the file cannot be opened");
    TIFF* tif = tiff.get();

    const uint32_t pages = tiff::directory_count(tif);
    out.pub.page_count = int32_t(std::min<uint64_t>(pages, INT32_MAX));
    const int32_t page = ctx.options().page;
    if (page < 0 || uint64_t(page) >= uint64_t(pages))
        return ctx.fail(VOLA_STATUS_ARGUMENT, "TIFF: the file has " + std::to_string(pages) +
                                                  (pages == 1 ? " page" : " pages"));
    if (page != 0 && !tiff::select_directory(tif, uint32_t(page)))
        return corrupt(ctx, diag, "directory " + std::to_string(page) + " cannot be read");

    Directory dir;
    Layout lay;
    int st = read_layout(tif, dir, ctx, diag, lay);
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
        if (!tiff::RgbaDecoder(tif).ok(emsg))
            return unsupported(ctx, emsg[0] ? emsg : "libtiff cannot convert this image to RGBA");
        if (dir.extra_count > 0)
            has_alpha = dir.extra[0] == EXTRASAMPLE_ASSOCALPHA || dir.extra[0] == EXTRASAMPLE_UNASSALPHA;
        if (has_alpha) lay.associated = dir.extra[0] == EXTRASAMPLE_ASSOCALPHA;
        out.pub.channels = lay.photometric == PHOTOMETRIC_LOGL ? 1 : 3;
        if (lay.photometric == PHOTOMETRIC_LOGL || lay.photometric == PHOTOMETRIC_LOGLUV)
            out.pub.bits_per_sample = 8;  // what the interface delivers
    } else {
        has_alpha = lay.alpha >= 0;
        out.pub.channels = lay.model == Model::GREY || lay.photometric == PHOTOMETRIC_LOGL ? 1 : 3;
    }
    if (has_alpha) out.pub.channels += 1;
    out.pub.has_alpha = has_alpha;
    const std::string detail = describe(lay, has_alpha);
    std::memcpy(out.pub.detail, detail.c_str(), detail.size() + 1);
    // Old-style JPEG files often carry wrong strip sizes that libtiff's
    // decoder works around.
    if (lay.compression != COMPRESSION_OJPEG) {
        if (const char* why = tiff::check_striles(tif, dir, in.size))
            return ctx.fail(VOLA_STATUS_CORRUPT, std::string("TIFF: ") + why);
    }
    if (ctx.header_only()) {
        if (lay.model == Model::PALETTE && lay.bits <= 8) out.pub.palette_size = int32_t(1) << lay.bits;
        return VOLA_STATUS_OK;
    }

    diag.jpeg_seen = false;  // what the directory's tables said is no fault of the pixels
    st = lay.model == Model::RGBA_INTERFACE ? read_rgba(tif, lay, diag, ctx, out)
                                            : read_samples(tif, dir, lay, diag, ctx, out);
    if (st == VOLA_STATUS_OK && diag.jpeg_seen)
        return ctx.fail(VOLA_STATUS_CORRUPT, std::string("TIFF: the JPEG data is damaged: ") + diag.jpeg);
    return st;
}

// ---- Saving ----

namespace {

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

// The picture's rows as the file's scanlines, made one at a time in line.
class PictureScanlines final : public tiff::RowSource {
public:
    PictureScanlines(const vola_picture& pic, std::vector<uint8_t>& line, bool indexed, int bits, bool grey,
                     bool alpha)
        : pic_(pic), line_(line), width_(size_t(pic.width)), indexed_(indexed), bits_(bits), grey_(grey),
          alpha_(alpha) {}

    const uint8_t* row(uint32_t y) override {
        const size_t row = size_t(y) * width_;
        const size_t width = width_;
        if (indexed_) {
            const uint8_t* ix = pic_.indices + row;
            if (bits_ == 8) return ix;  // libtiff only reads it: single bytes, no predictor
            std::fill(line_.begin(), line_.end(), 0);
            for (size_t x = 0; x < width; ++x) {
                const size_t bit = x * size_t(bits_);
                line_[bit >> 3] |= uint8_t(ix[x] << (8 - bits_ - (bit & 7)));
            }
        } else if (bits_ == 8) {
            const uint8_t* s = pic_.rgba + 4 * row;
            uint8_t* d = line_.data();
            for (size_t x = 0; x < width; ++x, s += 4) {
                *d++ = s[0];
                if (!grey_) {
                    *d++ = s[1];
                    *d++ = s[2];
                }
                if (alpha_) *d++ = s[3];
            }
        } else {
            uint16_t* d = reinterpret_cast<uint16_t*>(line_.data());
            if (pic_.rgba16) {
                const uint16_t* s = pic_.rgba16 + 4 * row;
                for (size_t x = 0; x < width; ++x, s += 4) {
                    *d++ = s[0];
                    if (!grey_) {
                        *d++ = s[1];
                        *d++ = s[2];
                    }
                    if (alpha_) *d++ = s[3];
                }
            } else {
                const uint8_t* s = pic_.rgba + 4 * row;
                for (size_t x = 0; x < width; ++x, s += 4) {
                    *d++ = uint16_t(s[0] * 257);
                    if (!grey_) {
                        *d++ = uint16_t(s[1] * 257);
                        *d++ = uint16_t(s[2] * 257);
                    }
                    if (alpha_) *d++ = uint16_t(s[3] * 257);
                }
            }
        }
        return line_.data();
    }

private:
    const vola_picture& pic_;
    std::vector<uint8_t>& line_;
    size_t width_;
    bool indexed_;
    int bits_;
    bool grey_, alpha_;
};

int write_failure(Context& ctx, const Diagnostics& diag, const char* fallback) {
    return ctx.fail(VOLA_STATUS_IO, std::string(NAME) + ": " + (diag.seen ? diag.first : fallback));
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

    tiff::EncodePlan plan;
    plan.width = uint32_t(width);
    plan.height = uint32_t(height);
    plan.bits = bits;
    plan.samples = samples;
    plan.photometric = indexed ? PHOTOMETRIC_PALETTE : grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB;
    // Full 16-bit values: v * 257 reads back as v by >> 8 and by / 257 alike.
    std::vector<uint16_t> map;
    if (indexed) {
        const size_t m = size_t(1) << index_bits;
        map.assign(3 * m, 0);
        for (int i = 0; i < entries && size_t(i) < m; ++i)
            for (int c = 0; c < 3; ++c) map[c * m + size_t(i)] = uint16_t(pic.palette[4 * i + c] * 257);
        for (int c = 0; c < 3; ++c) plan.colormap[c] = map.data() + c * m;
    } else {
        plan.predictor = true;
        plan.unassociated_alpha = alpha;
    }
    PictureScanlines rows(pic, line, indexed, bits, grey, alpha);

    Diagnostics diag;
    std::vector<uint8_t> bytes;
    {
        int open_status = VOLA_OK;
        tiff::TiffHandle tiff = tiff::open_tiff_in_memory(bytes, diag, &open_status);
        if (!tiff) return ctx.fail(VOLA_STATUS_NO_MEMORY, "TIFF: cannot start the file");
        switch (tiff::encode(tiff.get(), plan, rows)) {
        case tiff::EncodeFault::TAG: return write_failure(ctx, diag, "a tag was refused");
        case tiff::EncodeFault::ROW: return write_failure(ctx, diag, "a row cannot be written");
        default: break;
        }
        if (!tiff::finish(tiff.get())) return write_failure(ctx, diag, "the file cannot be finished");
    }
    out.growing() = std::move(bytes);
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
