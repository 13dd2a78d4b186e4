// TPX through the picture layer: whole frames and odd or even fields of 8-bit
// grey, 24-bit RGB and 32-bit RGBA samples.
//
// A field holds every second line of its frame; the lines it lacks (and any
// above its y offset) load as opaque black.
#include "../../core/codec.h"

#include "../../core/convert.h"
#include "tpx_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace vola::codec {
namespace {

using namespace vola::tpx;

constexpr const char* NAME = "TPX";

std::string message(const std::string& text) { return std::string(NAME) + ": " + text; }

// Checks the 128 header bytes into h, with the reason for a refusal in ctx.
int read_header(const uint8_t* raw, Context& ctx, Header& h) {
    switch (vola::tpx::check_header(raw, &h)) {
    case HeaderFault::none:
        break;
    case HeaderFault::no_number:
        return ctx.fail(VOLA_STATUS_CORRUPT,
                        message(std::string("the ") + field_name(h.bad_field) + " field holds no number"));
    case HeaderFault::negative: {
        const int value = h.bad_field == NumberField::x_offset   ? h.x_offset
                          : h.bad_field == NumberField::y_offset ? h.y_offset
                          : h.bad_field == NumberField::width    ? h.width
                                                                 : h.line_count;
        return ctx.fail(VOLA_STATUS_CORRUPT, message(std::string("the ") + field_name(h.bad_field) +
                                                     " is negative (" + std::to_string(value) + ")"));
    }
    case HeaderFault::negative_depth:
    case HeaderFault::unknown_depth:
        return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                        message(std::to_string(h.bits_per_pixel) + " bits per pixel with layout code " +
                                std::to_string(h.layout_code) + " is not supported (8 and 2, 24 and 4, 32 and 6)"));
    case HeaderFault::unknown_marker:
        return ctx.fail(VOLA_STATUS_CORRUPT, message("the field marker is not \" B\", \" O\" or \" E\""));
    }
    // vola_read_tpx reads such a header as an empty picture; a picture here has pixels.
    if (h.width == 0 || h.line_count == 0)
        return ctx.fail(VOLA_STATUS_CORRUPT, message("the header declares no pixels (width " + std::to_string(h.width) +
                                                     ", line count " + std::to_string(h.line_count) + ")"));
    return VOLA_STATUS_OK;
}

const char* field_text(int field) { return field == 0 ? "frame" : field == 1 ? "odd field" : "even field"; }

}  // namespace

int load_tpx(Bytes in, Context& ctx, OwnedPicture& out) {
    if (in.size < HEADER_SIZE)
        return ctx.fail(VOLA_STATUS_CORRUPT, message("the file is shorter than its 128-byte header"));
    Header h;
    int st = read_header(in.data, ctx, h);
    if (st != VOLA_STATUS_OK) return st;

    // A file row holds x offset + width pixels; the frame reaches one line
    // past the last of an even field, as vola_get_image_info reports it.
    const int64_t width = int64_t(h.row_pixels());
    const int64_t height = int64_t(h.frame_height());
    st = ctx.check_dimensions(NAME, width, height);
    if (st != VOLA_STATUS_OK) return st;
    const uint64_t rows = h.file_rows();
    const uint64_t row_bytes = h.row_bytes();
    const uint64_t need = HEADER_SIZE + rows * row_bytes;  // below 2^56
    if (need > in.size)
        return ctx.fail(VOLA_STATUS_CORRUPT, message("the pixel data is cut short: " + std::to_string(need) +
                                                     " bytes needed, the file holds " + std::to_string(in.size)));

    vola_picture& p = out.pub;
    p.width = int32_t(width);
    p.height = int32_t(height);
    p.bits_per_pixel = h.bits_per_pixel;
    p.bits_per_sample = 8;
    p.channels = h.file_samples == 1 ? 1 : h.file_samples;
    p.has_alpha = h.file_samples == 4;
    p.tpx_field = h.field;
    std::snprintf(p.detail, sizeof p.detail, "%s, %d-bit %s", field_text(h.field), h.bits_per_pixel,
                  h.file_samples == 1 ? "grey" : h.file_samples == 3 ? "RGB" : "RGBA");
    if (ctx.header_only()) return VOLA_STATUS_OK;

    st = out.allocate(ctx, NAME, false, false);
    if (st != VOLA_STATUS_OK) return st;
    // Lines the file does not hold stay opaque black.
    const size_t n = size_t(width) * size_t(height);
    for (size_t i = 0; i < n; ++i) out.rgba[4 * i + 3] = 255;
    const size_t w = size_t(width);
    const int count = int(w) * 4;  // destination samples a row, below 2^31 by the pixel limit
    const uint8_t* src = in.data + HEADER_SIZE;
    const size_t end = size_t(h.y_offset) + size_t(h.line_count);
    for (size_t line = size_t(h.y_offset); line < end; line += size_t(h.line_step), src += row_bytes) {
        uint8_t* dst = out.rgba.data() + 4 * line * w;
        if (h.file_samples == 4) {
            cvt_8x4_8x4(src, dst, count);
        } else if (h.file_samples == 3) {
            cvt_8x3_8x4(src, dst, count);
            for (size_t i = 0; i < w; ++i) dst[4 * i + 3] = 255;
        } else {
            for (size_t i = 0; i < w; ++i) {
                dst[4 * i] = dst[4 * i + 1] = dst[4 * i + 2] = src[i];
                dst[4 * i + 3] = 255;
            }
        }
    }
    return VOLA_STATUS_OK;
}

namespace {

// Encodes the lines of pic that field takes as a file of `channels` samples
// into out. With check, a line with a pixel less than opaque sets translucent
// and, when stop is set too, ends the encoding there (out then holds no file).
// reserved counts the bytes already counted against the limits for out.
int encode_tpx(const vola_picture& pic, const FieldChoice& field, int channels, bool grey_source, bool check,
               bool stop, bool& translucent, uint64_t& reserved, Context& ctx, Output& out) {
    const int w = pic.width, h = pic.height;
    const int line_count = h - field.lines_dropped;
    const Depth* depth = nullptr;
    for (const Depth& d : DEPTHS)
        if (d.file_samples == channels) depth = &d;
    if (!depth)
        return ctx.fail(VOLA_STATUS_ARGUMENT, message(std::to_string(channels) +
                                                      " channels cannot be written (1, 3 or 4)"));

    const size_t row_bytes = size_t(w) * size_t(channels);
    const size_t rows = (size_t(line_count) + size_t(field.line_step) - 1) / size_t(field.line_step);
    const uint64_t total = HEADER_SIZE + uint64_t(rows) * row_bytes;
    if (total > reserved) {
        const int st = ctx.reserve(NAME, total - reserved);
        if (st != VOLA_STATUS_OK) return st;
        reserved = total;
    }
    // The header and the rows fill the file.
    uint8_t* const file = out.allocate(size_t(total));
    build_header(file, *depth, field, w, line_count);
    uint8_t* dst = file + HEADER_SIZE;
    const size_t end = size_t(field.y_offset) + size_t(line_count);
    const int count = w * channels;
    for (size_t line = size_t(field.y_offset); line < end; line += size_t(field.line_step), dst += row_bytes) {
        const uint8_t* src = pic.rgba + 4 * line * size_t(w);
        if (check && !translucent && row_translucent(src, nullptr, size_t(w))) {
            translucent = true;
            if (stop) return VOLA_STATUS_OK;
        }
        if (channels == 4) {
            cvt_8x4_8x4(src, dst, count);
        } else if (channels == 3) {
            cvt_8x4_8x3(src, dst, count);
        } else {
            for (size_t i = 0; i < size_t(w); ++i) {
                const uint8_t* s = src + 4 * i;
                // Grey by the Rec. 601 weights, as the tool makes it from colour.
                dst[i] = grey_source ? s[0] : uint8_t((299u * s[0] + 587u * s[1] + 114u * s[2] + 500u) / 1000u);
            }
        }
    }
    return VOLA_STATUS_OK;
}

}  // namespace

int save_tpx(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out) {
    const int w = pic.width, h = pic.height;
    if (opt.tpx_field < 0 || opt.tpx_field > 2)
        return ctx.fail(VOLA_STATUS_ARGUMENT, message("tpx_field " + std::to_string(opt.tpx_field) +
                                                      " is not 0 (frame), 1 (odd field) or 2 (even field)"));
    const FieldChoice& field = FIELDS[opt.tpx_field];
    if (w > MAX_NUMBER || h > MAX_NUMBER)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message("a file holds at most 99999999 x 99999999 pixels"));
    const int line_count = h - field.lines_dropped;
    if (line_count < 1)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message("a field needs a frame of at least 2 lines"));
    const bool grey_source = !pic.indices && (pic.channels == 1 || pic.channels == 2);
    int channels = opt.channels ? opt.channels : pic.has_alpha ? 4 : grey_source ? 1 : 3;
    // Alpha that only the pixels show is found as the rows are written; a
    // choice of samples that it overturns starts again with four.
    bool translucent = false;
    uint64_t reserved = 0;
    const bool check = !pic.has_alpha && channels < 4;
    int st = encode_tpx(pic, field, channels, grey_source, check, !opt.channels, translucent, reserved, ctx, out);
    if (st == VOLA_STATUS_OK && translucent && !opt.channels) {
        channels = 4;
        st = encode_tpx(pic, field, channels, grey_source, false, false, translucent, reserved, ctx, out);
    }
    if (st != VOLA_STATUS_OK) return st;
    if (channels == 1 && !grey_source) ctx.note(message("colours turned to grey"));
    if (channels < 4 && (pic.has_alpha || translucent)) ctx.note(message("alpha channel dropped"));
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
