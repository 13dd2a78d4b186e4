// vola_read_rgb: verbatim and run-length encoded SGI images of 8 or 16 bits
// per sample into a caller buffer of one or four samples per pixel.
#include "sgi_format.h"

#include <algorithm>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::sgi {
namespace {

// Reads go to at most this many bytes of verbatim rows at a time (all
// planes together), so narrow images do not cost one system call per row.
constexpr size_t VERBATIM_CHUNK = size_t(1) << 16;

// Stores n file samples into one channel of a buffer row: sample i goes to
// sample `place` of pixel i, widened (x 256) or narrowed (high byte) to D.
template <class S, class D>
void store_channel(const S* src, size_t n, uint8_t* row, size_t samples_per_pixel, size_t place) {
    if constexpr (std::is_same_v<D, uint8_t>) {
        uint8_t* p = row + place;
        for (size_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<S, uint8_t>) p[i * samples_per_pixel] = src[i];
            else p[i * samples_per_pixel] = uint8_t(src[i] >> 8);
        }
    } else {
        uint8_t* p = row + 2 * place;
        const size_t step = 2 * samples_per_pixel;
        for (size_t i = 0; i < n; ++i) {
            if constexpr (std::is_same_v<S, uint8_t>) store_sample16(p + i * step, uint16_t(src[i] << 8));
            else store_sample16(p + i * step, src[i]);
        }
    }
}

// Stores the n samples of every channel of one row into a buffer row at
// once, so each output pixel is written in one go instead of once per
// channel: channel z goes to channel_place z, widened or narrowed to D, and
// with ZSIZE 3 the fourth sample becomes 0.
template <class S, class D, size_t ZSIZE>
void store_pixels(const S* const* planes, size_t n, uint8_t* row) {
    auto convert = [](S v) -> D {
        if constexpr (std::is_same_v<S, D>) return v;
        else if constexpr (std::is_same_v<D, uint8_t>) return uint8_t(v >> 8);
        else return uint16_t(v << 8);
    };
    if constexpr (ZSIZE == 1) {
        const S* p0 = planes[0];
        if constexpr (std::is_same_v<D, uint8_t>) {
            for (size_t i = 0; i < n; ++i) row[i] = convert(p0[i]);
        } else {
            for (size_t i = 0; i < n; ++i) store_sample16(row + 2 * i, convert(p0[i]));
        }
    } else {
        const S* p0 = planes[0];
        const S* p1 = planes[1];
        const S* p2 = planes[2];
        const S* p3 = ZSIZE == 4 ? planes[3] : nullptr;
        for (size_t i = 0; i < n; ++i) {
            const D c0 = convert(p0[i]), c1 = convert(p1[i]), c2 = convert(p2[i]);
            const D c3 = ZSIZE == 4 ? convert(p3[i]) : D(0);
            // Whole-pixel words (the samples little-endian, as the host
            // stores them) let the compiler vectorise the loop with shifts.
            if constexpr (std::is_same_v<D, uint8_t>) {
                store_word<uint32_t>(row + 4 * i, uint32_t(c0) | uint32_t(c1) << 8 |
                                                      uint32_t(c2) << 16 | uint32_t(c3) << 24);
            } else {
                // Bgrx64: blue, green, red, alpha
                store_word<uint64_t>(row + 8 * i, uint64_t(c2) | uint64_t(c1) << 16 |
                                                      uint64_t(c0) << 32 | uint64_t(c3) << 48);
            }
        }
    }
}

// Pictures whose buffer is at least this large get their 8-bit rows stored
// past the caches: they are written once and not read again here, and a
// store that bypasses the caches does not first read the line it fills.
constexpr size_t STREAM_FROM = size_t(8) << 20;

// store_pixels<uint8_t, uint8_t, ZSIZE> for 3 or 4 channels into Rgbx32,
// 16 pixels per round with stores that bypass the caches where the row is
// 4-byte aligned; the caller ends the read with _mm_sfence().
template <size_t ZSIZE>
void stream_rgbx(const uint8_t* const* planes, size_t n, uint8_t* row) {
    const uint8_t* p0 = planes[0];
    const uint8_t* p1 = planes[1];
    const uint8_t* p2 = planes[2];
    const uint8_t* p3 = ZSIZE == 4 ? planes[3] : nullptr;
    auto one = [&](size_t i) {
        store_word<uint32_t>(row + 4 * i, uint32_t(p0[i]) | uint32_t(p1[i]) << 8 |
                                              uint32_t(p2[i]) << 16 |
                                              (ZSIZE == 4 ? uint32_t(p3[i]) << 24 : 0));
    };
    size_t i = 0;
#if defined(__SSE2__)
    if (reinterpret_cast<uintptr_t>(row) % 4 == 0) {
        for (; i < n && reinterpret_cast<uintptr_t>(row + 4 * i) % 16 != 0; ++i) one(i);
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            auto load = [&](const uint8_t* p) {
                return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            };
            __m128i px[4];
            merge16(load(p0), load(p1), load(p2), ZSIZE == 4 ? load(p3) : zero, px);
            auto* out = reinterpret_cast<__m128i*>(row + 4 * i);
            for (int k = 0; k < 4; ++k) _mm_stream_si128(out + k, px[k]);
        }
    }
#endif
    for (; i < n; ++i) one(i);
}

// store_pixels for the file's channel count, chosen once per call.
template <class S, class D>
using RowStore = void (*)(const S* const*, size_t, uint8_t*);
template <class S, class D>
RowStore<S, D> row_store(size_t zsize) {
    if (zsize == 1) return store_pixels<S, D, 1>;
    return zsize == 3 ? store_pixels<S, D, 3> : store_pixels<S, D, 4>;
}

// Where the reader puts the image: the caller's buffer and its layout.
struct Target {
    uint8_t* pixels;
    size_t stride;
    int samples_per_pixel;
    int bytes_per_sample;

    // The first byte of the buffer row that holds file row y.
    uint8_t* row_for(const SgiHeader& h, size_t y) const {
        return pixels + (size_t(h.ysize) - 1 - y) * stride;
    }
};

// The status for a header and the caller's buffer, in the order that fixes
// which status a file gets: -9 for a sample width, channel count or buffer
// layout the reader cannot deliver (1 or 2 bytes per channel; one grey
// channel into one sample, 16-bit buffers taking either width, or three or
// four channels into four samples), -9 for buffer rows narrower than the
// image, then -5 for a file too short for its offset tables (run-length
// storage) or for its planes (any other storage value, read as verbatim
// planes). file_size is UINT64_MAX when the descriptor cannot tell. The
// magic number is not checked.
int header_status(const SgiHeader& h, int buffer_width, int samples_per_pixel, int bytes_per_sample,
                  uint64_t file_size) {
    Geometry g;
    const HeaderFault fault = check_header(h, Reading::as_stored, file_size, &g);
    if (fault == HeaderFault::sample_width) return VOLA_NO_SUPPORT;
    // The caller's layout comes before the file's length. It also refuses
    // the two-channel files (grey and alpha) that the picture layer reads:
    // neither buffer layout has a place for them.
    if (bytes_per_sample != 1 && bytes_per_sample != 2) return VOLA_NO_SUPPORT;
    const bool grey = h.zsize == 1;
    const bool colour = h.zsize == 3 || h.zsize == 4;
    if (samples_per_pixel == 1 && !(grey && (bytes_per_sample == 2 || h.bpc == 1)))
        return VOLA_NO_SUPPORT;
    if (samples_per_pixel == 4 && !colour) return VOLA_NO_SUPPORT;
    if (samples_per_pixel != 1 && samples_per_pixel != 4) return VOLA_NO_SUPPORT;
    // Narrower buffer rows would overlap and the last one run past the buffer.
    if (buffer_width < int(h.xsize)) return VOLA_NO_SUPPORT;
    switch (fault) {
    case HeaderFault::none: return VOLA_OK;
    case HeaderFault::tables_cut:
    case HeaderFault::planes_cut: return VOLA_READ_ERROR;
    default: return VOLA_NO_SUPPORT;  // channel counts the layout checks refused already
    }
}

// Compressed rows are read in blocks of this many bytes (or one row, when a
// row is longer), so a picture costs a few dozen reads instead of one read
// and one seek per channel row.
constexpr size_t RLE_BLOCK = size_t(1) << 18;

// A block of the file's bytes that the rows are taken from. A row outside
// the block loads the block anew from the row's start. The bytes past the
// block (BLOCK_SLACK of them) may be read by the 8-bit packet decoder, whose
// fast packets take rows that end 128 bytes or more before readable_end().
class RowBlock {
public:
    static constexpr size_t BLOCK_SLACK = 160;

    RowBlock(int fd, uint64_t file_size, size_t size)
        : fd_(fd), file_size_(file_size), size_(size), bytes_(size + BLOCK_SLACK) {}

    // Makes the bytes [start, end) available; returns a status. A failing
    // seek is VOLA_BAD_SCAN and a short read VOLA_READ_ERROR, as for one row.
    int load(uint64_t start, uint64_t end) {
        if (start >= base_ && end <= base_ + filled_) return VOLA_OK;
        const size_t want = size_t(std::min<uint64_t>(std::max<uint64_t>(size_, end - start),
                                                       file_size_ - start));
        if (want > bytes_.size() - BLOCK_SLACK) bytes_.resize(want + BLOCK_SLACK);
        filled_ = 0;
        if (!seek_to(fd_, int64_t(start))) return VOLA_BAD_SCAN;
        base_ = start;
        filled_ = read_full(fd_, bytes_.data(), want);
        return filled_ < end - start ? VOLA_READ_ERROR : VOLA_OK;
    }
    const uint8_t* at(uint64_t offset) const { return bytes_.data() + (offset - base_); }
    const uint8_t* readable_end() const { return bytes_.data() + bytes_.size(); }

private:
    int fd_;
    uint64_t file_size_;
    size_t size_;
    std::vector<uint8_t> bytes_;
    uint64_t base_ = 0;
    size_t filled_ = 0;
};

// Reads the compressed rows of an 8-bit file with ZSIZE channels in blocks
// and decodes the channel rows of a picture row side by side; returns a status.
template <class D, size_t ZSIZE>
int read_rle8_blocks(int fd, const SgiHeader& h, uint64_t file_size, const Target& t,
                     const uint8_t* starts, const uint8_t* lengths, uint32_t longest) {
    const size_t xsize = h.xsize, ysize = h.ysize;
    // The channel rows of a picture row are usually stored together; a file
    // that stores them far apart (plane after plane) gets one block per channel.
    RowBlock shared(fd, file_size, std::max<size_t>(RLE_BLOCK, longest));
    std::vector<RowBlock> own;
    const size_t plane_room = xsize + RLE8_WRITE_PAST;
    std::vector<uint8_t> samples(ZSIZE * plane_room);
    const uint8_t* planes[4] = {};
    for (size_t z = 0; z < ZSIZE; ++z) planes[z] = samples.data() + z * plane_room;
    const size_t spp = size_t(t.samples_per_pixel);
    const bool stream = ysize * t.stride >= STREAM_FROM;
    // Streamed stores are ordered before the caller sees the buffer, on every way out.
    struct Fence {
        bool on;
        ~Fence() {
#if defined(__SSE2__)
            if (on) _mm_sfence();
#endif
        }
    } fence{stream};
    for (size_t y = 0; y < ysize; ++y) {
        uint64_t start[ZSIZE], end[ZSIZE];
        uint64_t lo = UINT64_MAX, hi = 0;
        for (size_t z = 0; z < ZSIZE; ++z) {
            const size_t index = z * ysize + y;
            start[z] = load_u32be(starts + 4 * index);
            end[z] = start[z] + load_u32be(lengths + 4 * index);
            lo = std::min(lo, start[z]);
            hi = std::max(hi, end[z]);
        }
        Rle8Row rows[ZSIZE];
        const uint8_t* readable_end = nullptr;
        for (size_t z = 0; z < ZSIZE; ++z) {
            uint8_t* out = samples.data() + z * plane_room;
            // A row without a byte lacks even its first packet.
            rows[z] = {nullptr, nullptr, out, out + xsize, end[z] == start[z] ? 2 : 0};
        }
        if (hi - lo <= RLE_BLOCK) {
            if (const int st = shared.load(lo, hi); st != VOLA_OK) return st;
            for (size_t z = 0; z < ZSIZE; ++z) {
                rows[z].in = shared.at(start[z]);
                rows[z].in_end = shared.at(end[z]);
            }
            readable_end = shared.readable_end();
            decode_rle_rows8<ZSIZE>(rows, readable_end);
        } else {
            if (own.empty())
                for (size_t z = 0; z < ZSIZE; ++z)
                    own.emplace_back(fd, file_size, std::max<size_t>(RLE_BLOCK, longest));
            // Each row is decoded as soon as it is read: another channel's
            // block may move the descriptor, never this one's bytes.
            for (size_t z = 0; z < ZSIZE; ++z) {
                if (const int st = own[z].load(start[z], end[z]); st != VOLA_OK) return st;
                rows[z].in = own[z].at(start[z]);
                rows[z].in_end = own[z].at(end[z]);
                decode_rle_rows8<1>(&rows[z], own[z].readable_end());
                if (rows[z].state != 1) return VOLA_READ_ERROR;
            }
        }
        bool whole = true;
        size_t produced[ZSIZE];
        for (size_t z = 0; z < ZSIZE; ++z) {
            if (rows[z].state != 1) return VOLA_READ_ERROR;
            produced[z] = size_t(rows[z].out - (samples.data() + z * plane_room));
            whole = whole && produced[z] == xsize;
        }
        uint8_t* row = t.row_for(h, y);
        if (whole) {
            if constexpr (std::is_same_v<D, uint8_t> && ZSIZE >= 3) {
                if (stream) {
                    stream_rgbx<ZSIZE>(planes, xsize, row);
                    continue;
                }
            }
            store_pixels<uint8_t, D, ZSIZE>(planes, xsize, row);
            continue;
        }
        // A row that ends early delivers only the samples it holds, channel by channel.
        for (size_t z = 0; z < ZSIZE; ++z) {
            const int place = channel_place(t.samples_per_pixel, t.bytes_per_sample, int(z));
            store_channel<uint8_t, D>(planes[z], produced[z], row, spp, size_t(place));
        }
        if (ZSIZE == 3)
            for (size_t i = 0; i < xsize; ++i) std::memset(row + (4 * i + 3) * sizeof(D), 0, sizeof(D));
    }
    return VOLA_OK;
}

// Reads the offset tables and every compressed row; returns a status.
template <int BPC, class D>
int read_rle(int fd, const SgiHeader& h, uint64_t file_size, const Target& t) {
    const size_t xsize = h.xsize, ysize = h.ysize, zsize = h.zsize;
    const size_t entries = ysize * zsize;  // at most 65535 x 4
    const size_t table_bytes = 4 * entries;  // header_status found room for both tables

    std::vector<uint8_t> tables(2 * table_bytes);
    if (read_full(fd, tables.data(), tables.size()) != tables.size()) return VOLA_READ_ERROR;
    const uint8_t* starts = tables.data();
    const uint8_t* lengths = tables.data() + table_bytes;

    // Every row must lie inside the file, so no entry can make the reader
    // allocate more than the file holds.
    const Geometry g{xsize, ysize, zsize, size_t(BPC), true, 0};
    RowTables found;
    const TableFault fault = check_row_tables(starts, lengths, g, file_size, &found);
    if (fault == TableFault::row_past_end) return VOLA_READ_ERROR;
    const uint32_t longest = found.longest;
    if (longest > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;
    if (fault == TableFault::rows_overlap) return VOLA_READ_ERROR;

    if constexpr (BPC == 1) {
        // A regular file: its rows are read in blocks.
        if (file_size != UINT64_MAX) {
            if (zsize == 1) return read_rle8_blocks<D, 1>(fd, h, file_size, t, starts, lengths, longest);
            if (zsize == 3) return read_rle8_blocks<D, 3>(fd, h, file_size, t, starts, lengths, longest);
            return read_rle8_blocks<D, 4>(fd, h, file_size, t, starts, lengths, longest);
        }
    }

    std::vector<uint8_t> packed(longest);
    // One decoded row per channel, so a buffer row is written in one pass.
    std::vector<FileSample<BPC>> samples(zsize * xsize);
    const FileSample<BPC>* planes[4] = {};
    for (size_t z = 0; z < zsize; ++z) planes[z] = samples.data() + z * xsize;
    const RowStore<FileSample<BPC>, D> store_row = row_store<FileSample<BPC>, D>(zsize);
    const size_t spp = size_t(t.samples_per_pixel);
    uint64_t position = HEADER_SIZE + 2 * uint64_t(table_bytes);
    size_t produced[4] = {};
    for (size_t y = 0; y < ysize; ++y) {
        uint8_t* row = t.row_for(h, y);
        bool whole = true;
        for (size_t z = 0; z < zsize; ++z) {
            const size_t index = z * ysize + y;
            const uint32_t start = load_u32be(starts + 4 * index);
            const uint32_t length = load_u32be(lengths + 4 * index);
            if (start != position && !seek_to(fd, start)) return VOLA_BAD_SCAN;
            if (read_full(fd, packed.data(), length) != length) return VOLA_READ_ERROR;
            position = uint64_t(start) + length;
            if (!decode_rle_row<BPC>(packed.data(), length, samples.data() + z * xsize, xsize,
                                     &produced[z]))
                return VOLA_READ_ERROR;
            whole = whole && produced[z] == xsize;
        }
        if (whole) {
            store_row(planes, xsize, row);
            continue;
        }
        // A row that ends early delivers only the samples it holds, channel by channel.
        for (size_t z = 0; z < zsize; ++z) {
            const int place = channel_place(t.samples_per_pixel, t.bytes_per_sample, int(z));
            store_channel<FileSample<BPC>, D>(planes[z], produced[z], row, spp, size_t(place));
        }
        if (zsize == 3)
            for (size_t i = 0; i < xsize; ++i) std::memset(row + (4 * i + 3) * sizeof(D), 0, sizeof(D));
    }
    return VOLA_OK;
}

// Reads the planes one after the other, whole rows per read, for descriptors
// that cannot seek between planes (pipes, devices); returns a status.
template <int BPC, class D>
int read_verbatim_in_order(int fd, const SgiHeader& h, const Target& t) {
    const size_t xsize = h.xsize, ysize = h.ysize, zsize = h.zsize;
    const size_t row_bytes = xsize * BPC;
    const size_t rows_per_read = std::max<size_t>(1, VERBATIM_CHUNK / row_bytes);
    std::vector<uint8_t> chunk(std::min(rows_per_read, ysize) * row_bytes);
    std::vector<FileSample<BPC>> samples(BPC == 2 ? xsize : 0);
    const size_t spp = size_t(t.samples_per_pixel);
    for (size_t z = 0; z < zsize; ++z) {
        const size_t place =
            size_t(channel_place(t.samples_per_pixel, t.bytes_per_sample, int(z)));
        for (size_t y = 0; y < ysize;) {
            const size_t rows = std::min(rows_per_read, ysize - y);
            const size_t bytes = rows * row_bytes;
            if (read_full(fd, chunk.data(), bytes) != bytes) return VOLA_READ_ERROR;
            for (size_t k = 0; k < rows; ++k, ++y) {
                const uint8_t* src = chunk.data() + k * row_bytes;
                if constexpr (BPC == 1) {
                    store_channel<uint8_t, D>(src, xsize, t.row_for(h, y), spp, place);
                } else {
                    for (size_t i = 0; i < xsize; ++i) samples[i] = load_u16be(src + 2 * i);
                    store_channel<uint16_t, D>(samples.data(), xsize, t.row_for(h, y), spp, place);
                }
            }
        }
    }
    if (zsize == 3)
        for (size_t y = 0; y < ysize; ++y) {
            uint8_t* row = t.pixels + y * t.stride;
            for (size_t i = 0; i < xsize; ++i) std::memset(row + (4 * i + 3) * sizeof(D), 0, sizeof(D));
        }
    return VOLA_OK;
}

// Reads the planes that follow the header, a band of rows of every plane at a
// time; returns a status.
template <int BPC, class D>
int read_verbatim(int fd, const SgiHeader& h, uint64_t file_size, const Target& t) {
    const size_t xsize = h.xsize, ysize = h.ysize, zsize = h.zsize;
    const size_t row_bytes = xsize * BPC;  // header_status found room for every plane
    if (row_bytes == 0 || ysize == 0) return VOLA_OK;
    if (file_size == UINT64_MAX && zsize > 1) return read_verbatim_in_order<BPC, D>(fd, h, t);

    // Bands of rows of every plane, read one plane band at a time, so that
    // each buffer row is written once with all its channels while it is in
    // the cache, instead of once per channel over the whole image.
    const size_t band_rows = std::max<size_t>(1, VERBATIM_CHUNK / (zsize * row_bytes));
    const size_t band_bytes = std::min(band_rows, ysize) * row_bytes;
    std::vector<uint8_t> bands(zsize * band_bytes);
    std::vector<FileSample<BPC>> samples(BPC == 2 ? zsize * xsize : 0);
    const FileSample<BPC>* planes[4] = {};
    if constexpr (BPC == 2)
        for (size_t z = 0; z < zsize; ++z) planes[z] = samples.data() + z * xsize;
    const RowStore<FileSample<BPC>, D> store_row = row_store<FileSample<BPC>, D>(zsize);
    uint64_t position = HEADER_SIZE;
    for (size_t y = 0; y < ysize; y += band_rows) {
        const size_t rows = std::min(band_rows, ysize - y);
        const size_t bytes = rows * row_bytes;
        for (size_t z = 0; z < zsize; ++z) {
            const uint64_t at = HEADER_SIZE + (uint64_t(z) * ysize + y) * row_bytes;
            if (at != position && !seek_to(fd, int64_t(at))) return VOLA_READ_ERROR;
            if (read_full(fd, bands.data() + z * band_bytes, bytes) != bytes) return VOLA_READ_ERROR;
            position = at + bytes;
        }
        for (size_t k = 0; k < rows; ++k) {
            const size_t offset = k * row_bytes;
            for (size_t z = 0; z < zsize; ++z) {
                const uint8_t* src = bands.data() + z * band_bytes + offset;
                if constexpr (BPC == 1) {
                    planes[z] = src;
                } else {
                    uint16_t* out = samples.data() + z * xsize;
                    for (size_t i = 0; i < xsize; ++i) out[i] = load_u16be(src + 2 * i);
                }
            }
            store_row(planes, xsize, t.row_for(h, y + k));
        }
    }
    return VOLA_OK;
}

// Reads the image data after the checked header in the file's sample width
// BPC into buffer samples of type D; returns a status.
template <int BPC, class D>
int read_pixels(int fd, const SgiHeader& h, uint64_t file_size, const Target& t) {
    // Files without alpha get a fourth sample of 0 as their rows are stored.
    return h.storage == STORAGE_RLE ? read_rle<BPC, D>(fd, h, file_size, t)
                                    : read_verbatim<BPC, D>(fd, h, file_size, t);
}

// The whole reader behind the exported function; returns the status it reported.
int read_rgb(const char* path, void* pixels, int buffer_width, int samples_per_pixel,
             int bytes_per_sample) {
    FdHandle fd = open_for_reading(path);
    if (!fd) return report(VOLA_BAD_OPEN);

    uint8_t raw[HEADER_SIZE];
    if (read_full(fd.get(), raw, HEADER_SIZE) != HEADER_SIZE)
        return close_and_report(VOLA_READ_ERROR, fd);
    const SgiHeader h = parse_header(raw);

    const uint64_t file_size = file_size_limit(fd.get());
    if (const int st = header_status(h, buffer_width, samples_per_pixel, bytes_per_sample, file_size);
        st != VOLA_OK)
        return close_and_report(st, fd);

    const Target t{static_cast<uint8_t*>(pixels),
                   size_t(buffer_width) * size_t(samples_per_pixel) * size_t(bytes_per_sample),
                   samples_per_pixel, bytes_per_sample};
    int status;
    if (h.bpc == 1)
        status = bytes_per_sample == 1 ? read_pixels<1, uint8_t>(fd.get(), h, file_size, t)
                                       : read_pixels<1, uint16_t>(fd.get(), h, file_size, t);
    else
        status = bytes_per_sample == 1 ? read_pixels<2, uint8_t>(fd.get(), h, file_size, t)
                                       : read_pixels<2, uint16_t>(fd.get(), h, file_size, t);
    return close_and_report(status, fd);
}

}  // namespace
}  // namespace vola::sgi

extern "C" VOLA_API int vola_read_rgb(const char* path, void* pixels, int buffer_width,
                                      int samples_per_pixel, int bytes_per_sample) {
    return vola::guard_status([&] {
        return vola::sgi::read_rgb(path, pixels, buffer_width, samples_per_pixel,
                                   bytes_per_sample);
    });
}
