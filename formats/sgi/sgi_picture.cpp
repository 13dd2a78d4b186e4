// SGI through the picture layer: verbatim and run-length encoded files of 8
// or 16 bits per sample and 1 to 4 channels (grey, grey and alpha, RGB, RGBA).
//
// 16-bit samples go to rgba16 as stored; rgba has them rounded to 8 bits
// (vola_read_rgb keeps the high byte for its 8-bit buffers, as the design has it).
#include "../../core/codec.h"
#include "../../core/narrow.h"

#include "sgi_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::codec {
namespace {

using namespace vola::sgi;

constexpr const char* NAME = "SGI";

std::string message(const std::string& text) { return std::string(NAME) + ": " + text; }

// Refuses run-length row y of channel c, x samples wide: one that ran past
// its samples or its bytes (produced SIZE_MAX), or ended after produced.
int rle_row_fault(Context& ctx, size_t y, size_t c, size_t x, size_t produced) {
    const std::string row = "the run-length row " + std::to_string(y) + " of channel " + std::to_string(c);
    if (produced == SIZE_MAX)
        return ctx.fail(VOLA_STATUS_CORRUPT,
                        message(row + " runs past its " + std::to_string(x) + " samples or its bytes"));
    return ctx.fail(VOLA_STATUS_CORRUPT, message(row + " ends after " + std::to_string(produced) + " of its " +
                                                 std::to_string(x) + " samples"));
}

const char* channel_text(int z) {
    switch (z) {
    case 1: return "grey";
    case 2: return "grey and alpha";
    case 3: return "RGB";
    default: return "RGBA";
    }
}

// Writes one decoded picture row (file channels planes[z], x samples each) as
// rgba (and rgba16) row dst. Grey fills red, green and blue; alpha is opaque
// without an alpha channel.
template <class S>
void store_row(const S* const* planes, size_t z, size_t x, uint8_t* dst, uint16_t* dst16) {
    const bool grey = z <= 2;
    const S* r = planes[0];
    const S* g = grey ? planes[0] : planes[1];
    const S* b = grey ? planes[0] : planes[2];
    const S* a = z == 2 ? planes[1] : z == 4 ? planes[3] : nullptr;
    size_t i = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(S) == 1) {
        // Sixteen pixels a step.
        const __m128i opaque = _mm_set1_epi8(char(0xFF));
        const auto at = [](const uint8_t* q, size_t k) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
        };
        for (; i + 16 <= x; i += 16) {
            __m128i px[4];
            merge16(at(r, i), at(g, i), at(b, i), a ? at(a, i) : opaque, px);
            __m128i* out = reinterpret_cast<__m128i*>(dst + 4 * i);
            for (int k = 0; k < 4; ++k) _mm_storeu_si128(out + k, px[k]);
        }
    }
#endif
    for (; i < x; ++i) {
        if constexpr (sizeof(S) == 1) {
            dst[4 * i] = r[i];
            dst[4 * i + 1] = g[i];
            dst[4 * i + 2] = b[i];
            dst[4 * i + 3] = a ? a[i] : 255;
        } else {
            const uint16_t av = a ? a[i] : 0xFFFF;
            dst16[4 * i] = r[i];
            dst16[4 * i + 1] = g[i];
            dst16[4 * i + 2] = b[i];
            dst16[4 * i + 3] = av;
            dst[4 * i] = narrow16(r[i]);
            dst[4 * i + 1] = narrow16(g[i]);
            dst[4 * i + 2] = narrow16(b[i]);
            dst[4 * i + 3] = narrow16(av);
        }
    }
}

// The picture row that holds file row y: files store the bottom row first.
inline size_t picture_row(size_t ysize, size_t y) { return ysize - 1 - y; }

template <int BPC>
int decode_verbatim(Bytes in, size_t x, size_t ysize, size_t z, OwnedPicture& out) {
    using S = FileSample<BPC>;
    std::vector<S> samples(z * x);
    const S* planes[4] = {};
    for (size_t c = 0; c < z; ++c) planes[c] = samples.data() + c * x;
    const size_t row_bytes = x * BPC;
    for (size_t y = 0; y < ysize; ++y) {
        for (size_t c = 0; c < z; ++c) {
            const uint8_t* src = in.data + HEADER_SIZE + (c * ysize + y) * row_bytes;
            S* dst = samples.data() + c * x;
            if constexpr (BPC == 1) std::memcpy(dst, src, x);
            else for (size_t i = 0; i < x; ++i) dst[i] = load_u16be(src + 2 * i);
        }
        const size_t py = picture_row(ysize, y);
        store_row<S>(planes, z, x, out.rgba.data() + 4 * py * x,
                     BPC == 2 ? out.rgba16.data() + 4 * py * x : nullptr);
    }
    return VOLA_STATUS_OK;
}

template <int BPC>
int decode_rle(Bytes in, size_t x, size_t ysize, size_t z, Context& ctx, OwnedPicture& out) {
    using S = FileSample<BPC>;
    const size_t entries = ysize * z;
    const uint8_t* starts = in.data + HEADER_SIZE;
    const uint8_t* lengths = starts + 4 * entries;
    // 8-bit rows have room for the packet decoder's 16-byte stores.
    const size_t plane = BPC == 1 ? x + RLE8_WRITE_PAST : x;
    std::vector<S> samples(z * plane);
    const S* planes[4] = {};
    for (size_t c = 0; c < z; ++c) planes[c] = samples.data() + c * plane;
    for (size_t y = 0; y < ysize; ++y) {
        if constexpr (BPC == 1) {
            // The channel rows of a picture row decoded side by side.
            Rle8Row rows[4];
            for (size_t c = 0; c < z; ++c) {
                const size_t index = c * ysize + y;
                const uint32_t start = load_u32be(starts + 4 * index);
                const uint32_t length = load_u32be(lengths + 4 * index);
                uint8_t* o = samples.data() + c * plane;
                // A row without a byte lacks even its first packet.
                rows[c] = {in.data + start, in.data + start + length, o, o + x, length == 0 ? 2 : 0};
            }
            const uint8_t* end = in.data + in.size;
            switch (z) {
                case 1: decode_rle_rows8<1>(rows, end); break;
                case 2: decode_rle_rows8<2>(rows, end); break;
                case 3: decode_rle_rows8<3>(rows, end); break;
                default: decode_rle_rows8<4>(rows, end); break;
            }
            for (size_t c = 0; c < z; ++c) {
                const size_t produced = size_t(rows[c].out - (samples.data() + c * plane));
                if (rows[c].state != 1 || produced != x)
                    return rle_row_fault(ctx, y, c, x, rows[c].state == 1 ? produced : SIZE_MAX);
            }
            const size_t py = picture_row(ysize, y);
            store_row<S>(planes, z, x, out.rgba.data() + 4 * py * x, nullptr);
            continue;
        }
        for (size_t c = 0; c < z; ++c) {
            const size_t index = c * ysize + y;
            const uint32_t start = load_u32be(starts + 4 * index);
            const uint32_t length = load_u32be(lengths + 4 * index);
            size_t produced = 0;
            if (!decode_rle_row<BPC>(in.data + start, length, samples.data() + c * x, x, &produced))
                return rle_row_fault(ctx, y, c, x, SIZE_MAX);
            if (produced != x) return rle_row_fault(ctx, y, c, x, produced);
        }
        const size_t py = picture_row(ysize, y);
        store_row<S>(planes, z, x, out.rgba.data() + 4 * py * x,
                     BPC == 2 ? out.rgba16.data() + 4 * py * x : nullptr);
    }
    return VOLA_STATUS_OK;
}

}  // namespace

int load_sgi(Bytes in, Context& ctx, OwnedPicture& out) {
    if (in.size < HEADER_SIZE)
        return ctx.fail(VOLA_STATUS_CORRUPT, message("the file is shorter than its 512-byte header"));
    const SgiHeader h = parse_header(in.data);
    const uint64_t size = in.size;
    Geometry g;
    const HeaderFault fault = check_header(h, Reading::by_dimension, size, &g);
    switch (fault) {
    case HeaderFault::storage:
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message("storage type " + std::to_string(h.storage) +
                                                         " is not supported (0 verbatim, 1 run-length)"));
    case HeaderFault::sample_width:
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message(std::to_string(h.bpc) +
                                                         " bytes per sample are not supported (1 or 2)"));
    case HeaderFault::dimension:
        return ctx.fail(VOLA_STATUS_CORRUPT, message("dimension " + std::to_string(h.dimension) +
                                                     " is not 1, 2 or 3"));
    case HeaderFault::colour_map:
        return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                        message("colour map type " + std::to_string(h.colormap) +
                                " (dithered, screen or colour map files) is not supported"));
    case HeaderFault::too_many_channels:
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message(std::to_string(g.zsize) +
                                                         " channels are not supported (1 to 4)"));
    default:
        break;
    }
    const size_t x = g.xsize, ysize = g.ysize, z = g.zsize;
    // The layer's own limits on the size come before a file without channels.
    int st = ctx.check_dimensions(NAME, int64_t(x), int64_t(ysize));
    if (st != VOLA_STATUS_OK) return st;
    if (fault == HeaderFault::no_channels) return ctx.fail(VOLA_STATUS_CORRUPT, message("the file declares no channels"));

    const int bpc = h.bpc;
    vola_picture& p = out.pub;
    p.width = int32_t(x);
    p.height = int32_t(ysize);
    p.bits_per_sample = 8 * bpc;
    p.bits_per_pixel = int32_t(8 * bpc * z);
    p.channels = int32_t(z);
    p.has_alpha = z == 2 || z == 4;
    std::snprintf(p.detail, sizeof p.detail, "%s, %d-bit %s", h.storage == STORAGE_RLE ? "RLE" : "verbatim",
                  8 * bpc, channel_text(int(z)));

    if (fault == HeaderFault::planes_cut)
        return ctx.fail(VOLA_STATUS_CORRUPT, message("the pixel data is cut short: " + std::to_string(g.need) +
                                                     " bytes needed, the file holds " + std::to_string(size)));
    if (fault == HeaderFault::tables_cut)
        return ctx.fail(VOLA_STATUS_CORRUPT, message("the file ends inside its row tables"));
    if (g.rle) {
        const uint8_t* starts = in.data + HEADER_SIZE;
        RowTables found;
        switch (check_row_tables(starts, starts + 4 * ysize * z, g, size, &found)) {
        case TableFault::row_past_end:
            return ctx.fail(VOLA_STATUS_CORRUPT,
                            message("a run-length row lies past the end of the file (bytes " +
                                    std::to_string(found.bad_start) + " to " + std::to_string(found.bad_end) +
                                    " of " + std::to_string(size) + ")"));
        case TableFault::rows_overlap:
            return ctx.fail(VOLA_STATUS_CORRUPT, message("the run-length rows overlap beyond any encoding's length"));
        case TableFault::none:
            break;
        }
    }
    if (ctx.header_only()) return VOLA_STATUS_OK;

    st = out.allocate(ctx, NAME, bpc == 2, false);
    if (st != VOLA_STATUS_OK) return st;
    if (h.storage == STORAGE_VERBATIM)
        return bpc == 1 ? decode_verbatim<1>(in, x, ysize, z, out) : decode_verbatim<2>(in, x, ysize, z, out);
    return bpc == 1 ? decode_rle<1>(in, x, ysize, z, ctx, out) : decode_rle<2>(in, x, ysize, z, ctx, out);
}

namespace {

// Grey by the Rec. 601 weights, as the tool makes it from colour.
template <class T>
T luma(T r, T g, T b) {
    return T((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

// Splits n RGBA8 pixels into z (3 or 4) channel rows, planes[c] byte c of
// every pixel.
void split_channels(const uint8_t* rgba, size_t n, size_t z, uint8_t* const* planes) {
    uint8_t* p0 = planes[0];
    uint8_t* p1 = planes[1];
    uint8_t* p2 = planes[2];
    uint8_t* p3 = z == 4 ? planes[3] : nullptr;
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) split16(rgba + 4 * i, p0 + i, p1 + i, p2 + i, p3 ? p3 + i : nullptr);
#endif
    for (; i < n; ++i) {
        const uint8_t* s = rgba + 4 * i;
        p0[i] = s[0];
        p1[i] = s[1];
        p2[i] = s[2];
        if (p3) p3[i] = s[3];
    }
}

// Whether all n alpha samples are 255.
bool all_opaque(const uint8_t* alpha, size_t n) {
    unsigned all = 0xFF;
    for (size_t i = 0; i < n; ++i) all &= alpha[i];
    return all == 0xFF;
}

// Encodes pic as an RLE file of `channels` channels at `bits` bits into out.
// With check, a row with a pixel less than opaque sets translucent and, when
// stop is set too, ends the encoding there (out then holds no file).
int encode_sgi(const vola_picture& pic, int channels, int bits, bool grey_source, bool check, bool stop,
               bool& translucent, Context& ctx, Output& out) {
    const int w = pic.width, h = pic.height;
    const size_t x = size_t(w), ysize = size_t(h), z = size_t(channels);
    const size_t bpc = size_t(bits / 8);
    const bool wide = bits == 16;
    const size_t entries = ysize * z;
    const size_t tables = 8 * entries;

    const SgiHeader head = rle_header(int(bpc), w, h, channels, channels == 1 ? 2 : 3);

    // The rows are encoded straight into the file's block, which is sized
    // for the longest encoding of every row: the rows take less, and what
    // they leave is given back when the block is handed over. Each row is
    // encoded at the end of the file so far, into room for its longest
    // encoding (and the 8-bit encoder's writes past it).
    const size_t room = wide ? row_room<2>(x) : row_room<1>(x);
    const size_t longest = (2 * x + 1) * bpc;  // a row's longest encoding
    const size_t first_row = HEADER_SIZE + tables;
    // Past 4 GiB the row offsets fail anyway.
    const uint64_t bound = std::min<uint64_t>(first_row + uint64_t(entries) * longest + (room - longest),
                                              uint64_t(UINT32_MAX) + room);
    uint8_t* file = out.allocate_bound(size_t(bound), first_row + room);
    store_header(head, file);

    // One channel row at a time: 8-bit rows with the encoder's read-ahead room.
    const size_t plane_size = x + ROW8_READ_PAST;
    // Three channels split with the check take the alpha plane too, where it
    // is looked at a byte a pixel.
    const bool split = !wide && z >= 3;
    const size_t split_z = split && check ? 4 : z;
    std::vector<uint8_t> plane8(wide ? 0 : plane_size * split_z, 0);
    std::vector<uint16_t> plane16(wide ? x * z : 0);
    uint8_t* planes[4] = {};
    if (!wide)
        for (size_t c = 0; c < split_z; ++c) planes[c] = plane8.data() + c * plane_size;
    const size_t starts_at = HEADER_SIZE;
    const size_t lengths_at = HEADER_SIZE + 4 * entries;
    const bool from16 = wide && pic.rgba16;
    size_t offset = first_row;
    for (size_t y = 0; y < ysize; ++y) {
        const size_t py = ysize - 1 - y;  // the file's first row is the bottom one
        const uint8_t* src = pic.rgba + 4 * py * x;
        const uint16_t* src16 = from16 ? pic.rgba16 + 4 * py * x : nullptr;
        if (split) split_channels(src, x, split_z, planes);
        if (check && !translucent &&
            (split ? !all_opaque(planes[3], x) : row_translucent(src, pic.rgba16 ? pic.rgba16 + 4 * py * x : nullptr, x))) {
            translucent = true;
            if (stop) return VOLA_STATUS_OK;
        }
        if (!split) {
            for (size_t i = 0; i < x; ++i) {
                uint16_t s[4];
                if (src16) {
                    for (int c = 0; c < 4; ++c) s[c] = src16[4 * i + size_t(c)];
                } else {
                    // 8-bit samples widen by repeating the byte, so 255 is full scale.
                    for (int c = 0; c < 4; ++c) s[c] = uint16_t(src[4 * i + size_t(c)] * (wide ? 257u : 1u));
                }
                if (channels == 1) s[0] = grey_source ? s[0] : luma<uint32_t>(s[0], s[1], s[2]);
                for (size_t c = 0; c < z; ++c) {
                    if (wide) plane16[c * x + i] = s[c];
                    else planes[c][i] = uint8_t(s[c]);
                }
            }
        }
        // The file holds a row's channels from the last to the first.
        for (size_t c = z; c-- > 0;) {
            if (offset + room > out.capacity()) file = out.grow(offset + room);
            const size_t length = wide ? encode_row16(plane16.data() + c * x, x, file + offset)
                                       : encode_row8(planes[c], x, file + offset);
            // Row starts are 32-bit: a file that outgrows them cannot be written.
            if (uint64_t(offset) + length > UINT32_MAX)
                return ctx.fail(VOLA_STATUS_UNSUPPORTED,
                                message("the file would pass the 4 GiB its 32-bit row offsets reach"));
            const size_t index = c * ysize + y;
            store_u32be(file + starts_at + 4 * index, uint32_t(offset));
            store_u32be(file + lengths_at + 4 * index, uint32_t(length));
            offset += length;
        }
    }
    out.set_size(offset);
    return VOLA_STATUS_OK;
}


}  // namespace

int save_sgi(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out) {
    const int w = pic.width, h = pic.height;
    if (w > MAX_DIMENSION || h > MAX_DIMENSION)
        return ctx.fail(VOLA_STATUS_UNSUPPORTED, message("a file holds at most 65535 x 65535 pixels; the picture is " +
                                                         std::to_string(w) + " x " + std::to_string(h)));
    const int bits = opt.bits_per_sample ? opt.bits_per_sample : pic.rgba16 ? 16 : 8;
    if (bits != 8 && bits != 16)
        return ctx.fail(VOLA_STATUS_ARGUMENT, message(std::to_string(bits) +
                                                      " bits per sample cannot be written (8 or 16)"));
    const bool grey_source = !pic.indices && (pic.channels == 1 || pic.channels == 2);
    int channels = opt.channels ? opt.channels : pic.has_alpha ? 4 : grey_source ? 1 : 3;
    if (channels != 1 && channels != 3 && channels != 4)
        return ctx.fail(VOLA_STATUS_ARGUMENT, message(std::to_string(channels) +
                                                      " channels cannot be written (1, 3 or 4)"));
    // Alpha that only the pixels show is found as the rows are written; a
    // choice of channels that it overturns starts again with four.
    bool translucent = false;
    const bool check = !pic.has_alpha && channels < 4;
    int st = encode_sgi(pic, channels, bits, grey_source, check, !opt.channels, translucent, ctx, out);
    if (st == VOLA_STATUS_OK && translucent && !opt.channels) {
        channels = 4;
        st = encode_sgi(pic, channels, bits, grey_source, false, false, translucent, ctx, out);
    }
    if (st != VOLA_STATUS_OK) return st;
    if (channels == 1 && !grey_source) ctx.note(message("colours turned to grey"));
    if (channels < 4 && (pic.has_alpha || translucent)) ctx.note(message("alpha channel dropped"));
    return VOLA_STATUS_OK;
}

}  // namespace vola::codec
