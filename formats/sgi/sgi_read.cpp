// vola_read_rgb: verbatim and run-length encoded SGI images of 8 or 16 bits
// per sample into a caller buffer of one or four samples per pixel.
#include "sgi_format.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace vola::sgi {
namespace {

// Reads go to at most this many bytes of verbatim rows at a time, so narrow
// images do not cost one system call per row.
constexpr size_t VERBATIM_CHUNK = size_t(1) << 16;

// True when a file of bpc bytes per sample and zsize channels can be
// delivered into a buffer of samples_per_pixel x bytes_per_sample.
bool reader_accepts(int bpc, int zsize, int samples_per_pixel, int bytes_per_sample) {
    if (bpc != 1 && bpc != 2) return false;
    if (bytes_per_sample != 1 && bytes_per_sample != 2) return false;
    const bool grey = zsize == 1;
    const bool colour = zsize == 3 || zsize == 4;
    if (samples_per_pixel == 1) return grey && (bytes_per_sample == 2 || bpc == 1);
    if (samples_per_pixel == 4) return colour;
    return false;
}

template <int BPC>
using FileSample = std::conditional_t<BPC == 1, uint8_t, uint16_t>;

template <int BPC>
uint32_t load_file_sample(const uint8_t* p) {
    if constexpr (BPC == 1) return p[0];
    else return load_u16be(p);
}

// Decodes one compressed row of in_len bytes into at most xsize samples;
// false when a packet would run past the row or the bytes end before the
// closing 0. *produced is the number of samples the row delivered.
template <int BPC>
bool decode_rle_row(const uint8_t* in, size_t in_len, FileSample<BPC>* out, size_t xsize,
                    size_t* produced) {
    size_t in_left = in_len;
    size_t out_left = xsize;
    for (;;) {
        if (in_left < BPC) return false;
        const uint32_t c = load_file_sample<BPC>(in);
        in += BPC;
        in_left -= BPC;
        if (c == 0) break;
        if (c & RLE_LITERAL) {
            const size_t n = c & RLE_COUNT_MASK;
            if (n > out_left || n > in_left / BPC) return false;
            if constexpr (BPC == 1) {
                std::copy_n(in, n, out);
            } else {
                for (size_t i = 0; i < n; ++i) out[i] = load_u16be(in + 2 * i);
            }
            in += n * BPC;
            in_left -= n * BPC;
            out += n;
            out_left -= n;
        } else {
            const size_t n = c;
            if (n > out_left || in_left < BPC) return false;
            const auto v = FileSample<BPC>(load_file_sample<BPC>(in));
            in += BPC;
            in_left -= BPC;
            std::fill_n(out, n, v);
            out += n;
            out_left -= n;
        }
    }
    *produced = xsize - out_left;
    return true;
}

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
            if constexpr (std::is_same_v<S, uint8_t>) store_host16(p + i * step, uint16_t(src[i] << 8));
            else store_host16(p + i * step, src[i]);
        }
    }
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

// Reads the offset tables and every compressed row; returns a status.
template <int BPC, class D>
int read_rle(int fd, const SgiHeader& h, uint64_t file_size, const Target& t) {
    const size_t xsize = h.xsize, ysize = h.ysize, zsize = h.zsize;
    const size_t entries = ysize * zsize;  // at most 65535 x 4
    const size_t table_bytes = 4 * entries;
    if (HEADER_SIZE + 2 * uint64_t(table_bytes) > file_size) return VOLA_READ_ERROR;

    std::vector<uint8_t> tables(2 * table_bytes);
    if (read_full(fd, tables.data(), tables.size()) != tables.size()) return VOLA_READ_ERROR;
    const uint8_t* starts = tables.data();
    const uint8_t* lengths = tables.data() + table_bytes;

    // Every row must lie inside the file, so no entry can make the reader
    // allocate more than the file holds.
    uint32_t longest = 0;
    uint64_t total = 0;
    for (size_t i = 0; i < entries; ++i) {
        const uint32_t start = load_u32be(starts + 4 * i);
        const uint32_t length = load_u32be(lengths + 4 * i);
        if (uint64_t(start) + length > file_size) return VOLA_READ_ERROR;
        longest = std::max(longest, length);
        total += length;
    }
    if (longest > MAX_WORK_BUFFER) return VOLA_NO_MEMORY;
    // Rows may share bytes, but an encoding needs at most a control value per
    // sample plus the closing 0; rows that both overlap and run longer than
    // that (0x80 padding) could make a small file cost terabytes of reading.
    uint64_t budget;
    if (!__builtin_add_overflow(file_size, uint64_t(entries) * ((2 * xsize + 1) * BPC), &budget) &&
        total > budget)
        return VOLA_READ_ERROR;

    std::vector<uint8_t> packed(longest);
    std::vector<FileSample<BPC>> samples(xsize);
    const size_t spp = size_t(t.samples_per_pixel);
    uint64_t position = HEADER_SIZE + 2 * uint64_t(table_bytes);
    for (size_t y = 0; y < ysize; ++y) {
        uint8_t* row = t.row_for(h, y);
        for (size_t z = 0; z < zsize; ++z) {
            const size_t index = z * ysize + y;
            const uint32_t start = load_u32be(starts + 4 * index);
            const uint32_t length = load_u32be(lengths + 4 * index);
            if (start != position && !seek_to(fd, start)) return VOLA_BAD_SCAN;
            if (read_full(fd, packed.data(), length) != length) return VOLA_READ_ERROR;
            position = uint64_t(start) + length;
            size_t produced = 0;
            if (!decode_rle_row<BPC>(packed.data(), length, samples.data(), xsize, &produced))
                return VOLA_READ_ERROR;
            const int place = channel_place(t.samples_per_pixel, t.bytes_per_sample, int(z));
            store_channel<FileSample<BPC>, D>(samples.data(), produced, row, spp, size_t(place));
        }
    }
    return VOLA_OK;
}

// Reads the planes that follow the header, whole rows per read; returns a status.
template <int BPC, class D>
int read_verbatim(int fd, const SgiHeader& h, uint64_t file_size, const Target& t) {
    const size_t xsize = h.xsize, ysize = h.ysize, zsize = h.zsize;
    const size_t row_bytes = xsize * BPC;
    size_t image_bytes = 0;
    if (!mul_size(row_bytes, ysize, zsize, &image_bytes) ||
        HEADER_SIZE + uint64_t(image_bytes) > file_size)
        return VOLA_READ_ERROR;
    if (row_bytes == 0 || ysize == 0) return VOLA_OK;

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
    return VOLA_OK;
}

// Sets the fourth sample of every delivered pixel to 0, for files without alpha.
template <class D>
void clear_fourth_samples(const SgiHeader& h, const Target& t) {
    for (size_t y = 0; y < h.ysize; ++y) {
        uint8_t* row = t.pixels + y * t.stride;
        for (size_t i = 0; i < h.xsize; ++i) std::memset(row + (4 * i + 3) * sizeof(D), 0, sizeof(D));
    }
}

// Reads the image data after the header in the file's sample width BPC into
// buffer samples of type D; returns a status.
template <int BPC, class D>
int read_pixels(int fd, const SgiHeader& h, const Target& t) {
    const uint64_t file_size = file_size_limit(fd);
    const int status = h.storage == STORAGE_RLE ? read_rle<BPC, D>(fd, h, file_size, t)
                                                : read_verbatim<BPC, D>(fd, h, file_size, t);
    if (status == VOLA_OK && h.zsize == 3) clear_fourth_samples<D>(h, t);
    return status;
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

    if (!reader_accepts(h.bpc, h.zsize, samples_per_pixel, bytes_per_sample))
        return close_and_report(VOLA_NO_SUPPORT, fd);
    // Narrower buffer rows would overlap and the last one run past the buffer.
    if (buffer_width < int(h.xsize)) return close_and_report(VOLA_NO_SUPPORT, fd);

    const Target t{static_cast<uint8_t*>(pixels),
                   size_t(buffer_width) * size_t(samples_per_pixel) * size_t(bytes_per_sample),
                   samples_per_pixel, bytes_per_sample};
    int status;
    if (h.bpc == 1)
        status = bytes_per_sample == 1 ? read_pixels<1, uint8_t>(fd.get(), h, t)
                                       : read_pixels<1, uint16_t>(fd.get(), h, t);
    else
        status = bytes_per_sample == 1 ? read_pixels<2, uint8_t>(fd.get(), h, t)
                                       : read_pixels<2, uint16_t>(fd.get(), h, t);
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
