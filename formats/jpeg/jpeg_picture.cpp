// JPEG through the picture layer, read only, by libjpeg-turbo's libjpeg
// interface: baseline, progressive and arithmetic-coded files, grey, YCbCr,
// RGB, and CMYK or YCCK with an Adobe marker, all handed over as RGB.
//
// The libjpeg interface rather than TurboJPEG: it reports the Adobe marker
// and hands out CMYK rows, and its error manager belongs to one decompress
// object, so each call keeps its own message. Samples stay as the codec
// decodes them: no ICC profile is applied, and the EXIF orientation is
// reported by neither field nor rotation.
#include "../../core/codec.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

namespace vola::codec {

namespace {

constexpr const char* NAME = "JPEG";

// A progressive file may hold any number of scans, each a pass over the
// whole coefficient buffer; beyond this many it is refused, not decoded for
// minutes. Real encoders write about ten.
constexpr int MAX_SCANS = 500;

// One decompress object's error manager: libjpeg's record first, so that
// the library's pointer to it is a pointer to the whole.
struct ErrorTrap {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int code;
    char text[JMSG_LENGTH_MAX];
};

// Errors end the decode: the message is kept and control returns to the
// setjmp in decode().
void trap_error(j_common_ptr cinfo) {
    ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    trap->code = trap->pub.msg_code;
    trap->pub.format_message(cinfo, trap->text);
    std::longjmp(trap->jump, 1);
}

// Warnings that mean the entropy-coded data is damaged or cut short: the
// library would go on and fill the rest with grey, so they end the decode
// like errors. Others (unknown JFIF versions, bytes between markers) leave
// the samples intact and pass.
void trap_warning(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION: trap_error(cinfo); break;
    default: break;
    }
}

void silent(j_common_ptr) {}

void limit_scans(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= MAX_SCANS) return;
    ErrorTrap* trap = reinterpret_cast<ErrorTrap*>(cinfo->err);
    trap->code = -1;
    std::snprintf(trap->text, sizeof trap->text, "more than %d scans", MAX_SCANS);
    std::longjmp(trap->jump, 1);
}

int status_for(int code) {
    switch (code) {
    case JERR_BAD_PRECISION:
    case JERR_ARITH_NOTIMPL:
    case JERR_NOT_COMPILED: return VOLA_STATUS_UNSUPPORTED;
    case JERR_OUT_OF_MEMORY: return VOLA_STATUS_NO_MEMORY;
    case JERR_NO_BACKING_STORE:
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
    case -1: return VOLA_STATUS_LIMIT;
    default: return VOLA_STATUS_CORRUPT;
    }
}

// The failure a trap caught, as the call's message.
int report(Context& ctx, const ErrorTrap& trap) {
    try {
        if (trap.code == JERR_NO_BACKING_STORE)
            return ctx.fail(VOLA_STATUS_LIMIT, "JPEG: decoding needs more memory than the allocation limit");
        return ctx.fail(status_for(trap.code), std::string("JPEG: ") + trap.text);
    } catch (const std::bad_alloc&) {
        return VOLA_STATUS_NO_MEMORY;
    }
}

// A failure found between library calls, kept out of decode()'s frame.
int fail_corrupt(Context& ctx, const char* text) {
    try {
        return ctx.fail(VOLA_STATUS_CORRUPT, text);
    } catch (const std::bad_alloc&) {
        return VOLA_STATUS_NO_MEMORY;
    }
}

// "4:2:0" and the like, from the components' sampling factors.
std::string subsampling(const jpeg_decompress_struct& d) {
    const jpeg_component_info* c = d.comp_info;
    bool chroma_full = true;
    for (int i = 1; i < d.num_components; ++i)
        chroma_full = chroma_full && c[i].h_samp_factor == 1 && c[i].v_samp_factor == 1;
    if (chroma_full) {
        const int h = c[0].h_samp_factor, v = c[0].v_samp_factor;
        if (h == 1 && v == 1) return "4:4:4";
        if (h == 2 && v == 1) return "4:2:2";
        if (h == 2 && v == 2) return "4:2:0";
        if (h == 1 && v == 2) return "4:4:0";
        if (h == 4 && v == 1) return "4:1:1";
        if (h == 4 && v == 2) return "4:1:0";
    }
    std::string s;
    for (int i = 0; i < d.num_components; ++i)
        s += (i ? "," : "") + std::to_string(c[i].h_samp_factor) + "x" + std::to_string(c[i].v_samp_factor);
    return s;
}

// Checks the header's facts, fills them in, and picks the output colour
// space; a status.
int take_header(jpeg_decompress_struct& d, Context& ctx, OwnedPicture& out) {
    try {
        int st = ctx.check_dimensions(NAME, d.image_width, d.image_height);
        if (st != VOLA_STATUS_OK) return st;
        std::string colour;
        switch (d.jpeg_color_space) {
        case JCS_GRAYSCALE: colour = "grey"; break;
        case JCS_YCbCr: colour = "YCbCr " + subsampling(d); break;
        case JCS_RGB: colour = "RGB"; break;
        case JCS_CMYK: colour = d.saw_Adobe_marker ? "CMYK (Adobe)" : "CMYK"; break;
        case JCS_YCCK: colour = "YCCK (Adobe)"; break;
        default:
            return ctx.fail(VOLA_STATUS_UNSUPPORTED, "JPEG: " + std::to_string(d.num_components) +
                                                         "-component files of no known colour space are not supported");
        }
        const bool four = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
        // Grey, YCbCr and RGB come out as RGBA rows with alpha 255; CMYK
        // rows are turned into RGB in place.
        d.out_color_space = four ? JCS_CMYK : JCS_EXT_RGBA;
        const char* mode = d.progressive_mode ? (d.arith_code ? "progressive arithmetic" : "progressive")
                                              : (d.arith_code ? "arithmetic" : "baseline");
        vola_picture& p = out.pub;
        p.width = int32_t(d.image_width);
        p.height = int32_t(d.image_height);
        p.bits_per_pixel = 8 * d.num_components;
        p.bits_per_sample = 8;
        // CMYK is handed over as colour; its fourth sample is no alpha.
        p.channels = d.num_components == 1 ? 1 : 3;
        p.has_alpha = 0;
        std::snprintf(p.detail, sizeof p.detail, "%s %s", mode, colour.c_str());
        if (ctx.header_only()) return VOLA_STATUS_OK;
        // A progressive file is held whole as coefficients, 128 bytes a
        // block, and so is a sequential one whose components come in scans
        // of their own.
        if (d.progressive_mode || d.buffered_image || jpeg_has_multiple_scans(&d)) {
            uint64_t coefficients = 0;
            for (int i = 0; i < d.num_components; ++i)
                coefficients += uint64_t(d.comp_info[i].width_in_blocks + 1) *
                                uint64_t(d.comp_info[i].height_in_blocks + 1) * 128;
            st = ctx.reserve(NAME, coefficients);
            if (st != VOLA_STATUS_OK) return st;
        }
        return out.allocate(ctx, NAME, false, false);
    } catch (const std::bad_alloc&) {
        return VOLA_STATUS_NO_MEMORY;
    }
}

// Adobe's CMYK as libjpeg hands it out, inverted (255 is no ink), turned
// into RGB in place: r = c * k / 255 on the inverted values. A four-component
// file without the Adobe marker is taken the same way: the files in the wild
// come from encoders that follow Adobe, and other readers assume it too.
void cmyk_to_rgb(uint8_t* row, size_t width) {
    for (size_t x = 0; x < width; ++x, row += 4) {
        const unsigned k = row[3];
        for (int i = 0; i < 3; ++i) row[i] = uint8_t((row[i] * k + 127) / 255);
        row[3] = 255;
    }
}

// The whole decode. Nothing with a destructor lives in this frame, so that
// a longjmp from the library's error exit skips no cleanup but libjpeg's own,
// which jpeg_destroy_decompress does.
int decode(Bytes in, Context& ctx, OwnedPicture& out) {
    jpeg_decompress_struct d;
    ErrorTrap trap;
    jpeg_progress_mgr progress;
    std::memset(&d, 0, sizeof d);
    std::memset(&trap, 0, sizeof trap);
    std::memset(&progress, 0, sizeof progress);
    d.err = jpeg_std_error(&trap.pub);
    trap.pub.error_exit = trap_error;
    trap.pub.emit_message = trap_warning;
    trap.pub.output_message = silent;
    progress.progress_monitor = limit_scans;
    if (setjmp(trap.jump)) {
        jpeg_destroy_decompress(&d);
        return report(ctx, trap);
    }
    jpeg_create_decompress(&d);
    d.progress = &progress;
    // Virtual arrays (the coefficients of a progressive file) are held to the
    // caller's allocation limit; libjpeg has no backing store to spill into.
    d.mem->max_memory_to_use = long(std::min<uint64_t>(ctx.options().max_bytes, uint64_t(LONG_MAX)));
    jpeg_mem_src(&d, in.data, static_cast<unsigned long>(in.size));
    jpeg_read_header(&d, TRUE);
    int st = take_header(d, ctx, out);
    if (st != VOLA_STATUS_OK || ctx.header_only()) {
        jpeg_destroy_decompress(&d);
        return st;
    }
    jpeg_start_decompress(&d);
    if (d.output_width != d.image_width || d.output_height != d.image_height || d.output_components != 4) {
        jpeg_destroy_decompress(&d);
        return fail_corrupt(ctx, "JPEG: the decoder's output does not match the header");
    }
    const size_t width = d.output_width;
    const size_t stride = width * 4;
    uint8_t* const base = out.rgba.data();
    const bool cmyk = d.out_color_space == JCS_CMYK;
    while (d.output_scanline < d.output_height) {
        JSAMPROW rows[16];
        const JDIMENSION first = d.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(16, d.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = base + (size_t(first) + i) * stride;
        const JDIMENSION got = jpeg_read_scanlines(&d, rows, count);
        if (got == 0) {
            jpeg_destroy_decompress(&d);
            return fail_corrupt(ctx, "JPEG: the decoder stopped before the last row");
        }
        if (cmyk)
            for (JDIMENSION i = 0; i < got; ++i) cmyk_to_rgb(rows[i], width);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return VOLA_STATUS_OK;
}

}  // namespace

int load_jpeg(Bytes in, Context& ctx, OwnedPicture& out) {
    if (in.size == 0) return ctx.fail(VOLA_STATUS_CORRUPT, "JPEG: the file is empty");
    return decode(in, ctx, out);
}

}  // namespace vola::codec
