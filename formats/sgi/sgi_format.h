// The SGI image file layout shared by the reader and the writer: a 512-byte
// big-endian header, then either verbatim planes or two offset tables and
// run-length encoded rows. Channels are stored as separate planes and file
// row 0 is the bottom row of the image.
#ifndef VOLA_FORMATS_SGI_FORMAT_H
#define VOLA_FORMATS_SGI_FORMAT_H

#include "../../core/common.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::sgi {

constexpr uint16_t SGI_MAGIC = 474;
constexpr size_t HEADER_SIZE = 512;
constexpr size_t NAME_SIZE = 80;

constexpr uint8_t STORAGE_VERBATIM = 0;
constexpr uint8_t STORAGE_RLE = 1;

// Byte offsets of the header fields.
constexpr size_t OFF_MAGIC = 0;
constexpr size_t OFF_STORAGE = 2;
constexpr size_t OFF_BPC = 3;
constexpr size_t OFF_DIMENSION = 4;
constexpr size_t OFF_XSIZE = 6;
constexpr size_t OFF_YSIZE = 8;
constexpr size_t OFF_ZSIZE = 10;
constexpr size_t OFF_PIXMIN = 12;
constexpr size_t OFF_PIXMAX = 16;
constexpr size_t OFF_NAME = 24;
constexpr size_t OFF_COLORMAP = 104;

// Largest value of the 16-bit size fields.
constexpr int MAX_DIMENSION = 65535;

// Control values of run-length packets: bit 7 marks a literal run of
// (control & RLE_COUNT_MASK) samples, any other non-zero value a repeat
// count, and 0 ends the row.
constexpr uint32_t RLE_LITERAL = 0x80;
constexpr uint32_t RLE_COUNT_MASK = 0x7F;
constexpr size_t RLE_MAX_RUN = 127;

// The header fields, in host byte order.
struct SgiHeader {
    uint16_t magic = 0;
    uint8_t storage = 0;
    uint8_t bpc = 0;
    uint16_t dimension = 0;
    uint16_t xsize = 0;
    uint16_t ysize = 0;
    uint16_t zsize = 0;
    uint32_t pixmin = 0;
    uint32_t pixmax = 0;
    char name[NAME_SIZE] = {};
    uint32_t colormap = 0;
};

// Decodes the 512 header bytes at b.
inline SgiHeader parse_header(const uint8_t* b) {
    SgiHeader h;
    h.magic = load_u16be(b + OFF_MAGIC);
    h.storage = b[OFF_STORAGE];
    h.bpc = b[OFF_BPC];
    h.dimension = load_u16be(b + OFF_DIMENSION);
    h.xsize = load_u16be(b + OFF_XSIZE);
    h.ysize = load_u16be(b + OFF_YSIZE);
    h.zsize = load_u16be(b + OFF_ZSIZE);
    h.pixmin = load_u32be(b + OFF_PIXMIN);
    h.pixmax = load_u32be(b + OFF_PIXMAX);
    std::memcpy(h.name, b + OFF_NAME, NAME_SIZE);
    h.colormap = load_u32be(b + OFF_COLORMAP);
    return h;
}

// Encodes h into the 512 bytes at b; the reserved bytes become 0.
inline void store_header(const SgiHeader& h, uint8_t* b) {
    std::memset(b, 0, HEADER_SIZE);
    store_u16be(b + OFF_MAGIC, h.magic);
    b[OFF_STORAGE] = h.storage;
    b[OFF_BPC] = h.bpc;
    store_u16be(b + OFF_DIMENSION, h.dimension);
    store_u16be(b + OFF_XSIZE, h.xsize);
    store_u16be(b + OFF_YSIZE, h.ysize);
    store_u16be(b + OFF_ZSIZE, h.zsize);
    store_u32be(b + OFF_PIXMIN, h.pixmin);
    store_u32be(b + OFF_PIXMAX, h.pixmax);
    std::memcpy(b + OFF_NAME, h.name, NAME_SIZE);
    store_u32be(b + OFF_COLORMAP, h.colormap);
}

// The header of a run-length file as this library writes it: bpc bytes per
// sample, pixmax the largest sample, the name "unspecified". vola_write_rgb
// stores every file as dimension 3; the picture layer stores one channel as
// dimension 2, which every reader takes for a grey picture.
inline SgiHeader rle_header(int bpc, int width, int height, int channels, int dimension) {
    SgiHeader h;
    h.magic = SGI_MAGIC;
    h.storage = STORAGE_RLE;
    h.bpc = uint8_t(bpc);
    h.dimension = uint16_t(dimension);
    h.xsize = uint16_t(width);
    h.ysize = uint16_t(height);
    h.zsize = uint16_t(channels);
    h.pixmin = 0;
    h.pixmax = bpc == 1 ? 255 : 65535;
    std::memcpy(h.name, "unspecified", sizeof "unspecified");
    return h;
}

// How a reader takes the header's fields. vola_read_rgb reads them as
// stored: any storage but run-length as verbatim planes, the sizes as they
// stand, the dimension and colour map unread. The picture layer insists on a
// known storage, dimension and colour map, and reads dimension 1 as a single
// row and 2 as a single channel, whatever the other size fields hold.
enum class Reading { as_stored, by_dimension };

// Why check_header refuses a header, in the order it checks.
enum class HeaderFault {
    none,
    storage,            // neither verbatim nor run-length (by_dimension only)
    sample_width,       // bpc neither 1 nor 2
    dimension,          // not 1, 2 or 3 (by_dimension only)
    colour_map,         // not 0 (by_dimension only)
    too_many_channels,  // more than 4
    no_channels,
    tables_cut,         // a run-length file too short for its two offset tables
    planes_cut,         // a verbatim file too short for its planes
};

// The picture the header describes, as the reading takes it; set from the
// channel check on.
struct Geometry {
    size_t xsize = 0, ysize = 0, zsize = 0;
    size_t bpc = 0;
    bool rle = false;
    uint64_t need = 0;  // the bytes the tables or the planes need, header included
};

// Checks h for a file of file_size bytes (UINT64_MAX when that is unknown).
HeaderFault check_header(const SgiHeader& h, Reading reading, uint64_t file_size, Geometry* g);

// Why check_row_tables refuses the offset tables of a run-length file.
enum class TableFault { none, row_past_end, rows_overlap };

// What check_row_tables found: the longest row, and the bytes of the first
// row past the end of the file.
struct RowTables {
    uint32_t longest = 0;
    uint64_t bad_start = 0, bad_end = 0;
};

// Checks the row starts and lengths (entries of each, big-endian) of a file of
// file_size bytes: every row inside the file, then rows together no longer
// than the file plus the longest encoding of every row, since rows that both
// overlap and run longer than that (0x80 padding) could make a small file
// cost terabytes of decoding. t->longest is set whenever no row lies past the end.
TableFault check_row_tables(const uint8_t* starts, const uint8_t* lengths, const Geometry& g,
                            uint64_t file_size, RowTables* t);

// The sample index within a caller pixel that holds file channel z (0 red or
// grey, 1 green, 2 blue, 3 alpha): Rgbx32 keeps file order, Bgrx64 swaps red
// and blue, a one-sample pixel is channel 0 itself.
inline int channel_place(int samples_per_pixel, int bytes_per_sample, int z) {
    if (samples_per_pixel == 1) return 0;
    if (bytes_per_sample == 2 && z < 3) return 2 - z;
    return z;
}

// ---- Run-length rows, shared by the readers and writers of SGI files ----

template <int BPC>
using FileSample = std::conditional_t<BPC == 1, uint8_t, uint16_t>;

template <int BPC>
uint32_t load_file_sample(const uint8_t* p) {
    if constexpr (BPC == 1) return p[0];
    else return load_u16be(p);
}

// Decodes one compressed row of in_len bytes into at most xsize samples;
// false when a packet would run past the row's bytes or samples, or the row
// has no byte at all. A row ends at its closing 0 or where its bytes end:
// writers in the wild leave the 0 out of rows that reach their length.
// *produced is the number of samples the row delivered.
template <int BPC>
bool decode_rle_row(const uint8_t* in, size_t in_len, FileSample<BPC>* out, size_t xsize,
                    size_t* produced) {
    if (in_len == 0) return false;
    size_t in_left = in_len;
    size_t out_left = xsize;
    for (;;) {
        if (in_left == 0) break;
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

#if defined(__SSE2__)
// ---- Sixteen pixels between RGBA bytes and channel rows ----

// Splits the 16 RGBA8 pixels at px into the channel rows p[0] to p[3] (16
// bytes each; p[3] may be null): three rounds of byte interleaving turn four
// vectors of pixels into two of eight pixels per channel each.
inline void split16(const uint8_t* px, uint8_t* p0, uint8_t* p1, uint8_t* p2, uint8_t* p3) {
    const __m128i* v = reinterpret_cast<const __m128i*>(px);
    const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1);
    const __m128i c = _mm_loadu_si128(v + 2), d = _mm_loadu_si128(v + 3);
    const __m128i e0 = _mm_unpacklo_epi8(a, b), e1 = _mm_unpackhi_epi8(a, b);
    const __m128i e2 = _mm_unpacklo_epi8(c, d), e3 = _mm_unpackhi_epi8(c, d);
    const __m128i f0 = _mm_unpacklo_epi8(e0, e1), f1 = _mm_unpackhi_epi8(e0, e1);
    const __m128i f2 = _mm_unpacklo_epi8(e2, e3), f3 = _mm_unpackhi_epi8(e2, e3);
    // g0: 8 of channel 0 then 8 of channel 1; g1: channels 2 and 3.
    const __m128i g0 = _mm_unpacklo_epi8(f0, f1), g1 = _mm_unpackhi_epi8(f0, f1);
    const __m128i g2 = _mm_unpacklo_epi8(f2, f3), g3 = _mm_unpackhi_epi8(f2, f3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p0), _mm_unpacklo_epi64(g0, g2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p1), _mm_unpackhi_epi64(g0, g2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p2), _mm_unpacklo_epi64(g1, g3));
    if (p3) _mm_storeu_si128(reinterpret_cast<__m128i*>(p3), _mm_unpackhi_epi64(g1, g3));
}

// The 16 RGBA8 pixels of the channel vectors r, g, b and a in out[0] to
// out[3]: red and green bytes paired, blue and alpha paired, then the pairs
// interleaved.
inline void merge16(__m128i r, __m128i g, __m128i b, __m128i a, __m128i* out) {
    const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
    const __m128i ba_lo = _mm_unpacklo_epi8(b, a), ba_hi = _mm_unpackhi_epi8(b, a);
    out[0] = _mm_unpacklo_epi16(rg_lo, ba_lo);
    out[1] = _mm_unpackhi_epi16(rg_lo, ba_lo);
    out[2] = _mm_unpacklo_epi16(rg_hi, ba_hi);
    out[3] = _mm_unpackhi_epi16(rg_hi, ba_hi);
}
#endif

// ---- 8-bit run-length rows, several decoded side by side ----

// Samples past the end of a channel row that decode_rle_rows8 may write
// (their values do not matter).
constexpr size_t RLE8_WRITE_PAST = 16;

// One 8-bit compressed row being decoded: its bytes, the samples it fills,
// and whether it has ended (1 at its closing 0 or the end of its bytes) or
// failed (2; a row of no bytes starts so).
struct Rle8Row {
    const uint8_t* in;
    const uint8_t* in_end;
    uint8_t* out;
    uint8_t* out_end;
    int state;
};

// Decodes the packet at r.in, with the checks of decode_rle_row<1>; false
// once the row has ended or failed. Packets of up to 16 samples are stored
// as 16 bytes without a branch on their kind: a literal's bytes or the
// repeated byte, picked by a mask. That reads up to 16 bytes past the
// packet's control byte where that stays below readable_end, and writes up
// to RLE8_WRITE_PAST bytes past r.out_end.
inline bool rle8_packet(Rle8Row& r, const uint8_t* readable_end) {
    if (r.in >= r.in_end) {
        r.state = 1;
        return false;
    }
    const uint32_t c = r.in[0];
    if (c == 0) {
        ++r.in;
        r.state = 1;
        return false;
    }
    const size_t n = c & RLE_COUNT_MASK;
    const size_t literal = c >> 7;
    // The control byte and the literal's samples, or the control and the repeated sample.
    const size_t take = literal ? n + 1 : 2;
    if (n > size_t(r.out_end - r.out) || take > size_t(r.in_end - r.in)) {
        r.state = 2;
        return false;
    }
#if defined(__SSE2__)
    if (n <= 16 && readable_end - r.in >= 17) {
        const __m128i lit = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.in + 1));
        const __m128i rep = _mm_set1_epi8(char(r.in[1]));
        const __m128i pick = _mm_set1_epi8(char(-int(literal)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out),
                         _mm_or_si128(_mm_and_si128(pick, lit), _mm_andnot_si128(pick, rep)));
        r.in += take;
        r.out += n;
        return true;
    }
#else
    (void)readable_end;
#endif
    if (literal) std::memcpy(r.out, r.in + 1, n);
    else std::memset(r.out, r.in[1], n);
    r.in += take;
    r.out += n;
    return true;
}

// Decodes the packets of rows[0] to rows[z - 1] side by side, one packet of
// each row in turn, when every row ends 128 bytes or more before
// readable_end; returns at the first packet that needs decode_rle_rows8's
// careful step (the end of a row among them), leaving its row at it and
// the other rows at their next packet. z is 1 to 4.
void rle8_fast_rows(Rle8Row* rows, size_t z, const uint8_t* readable_end);

// Decodes Z compressed rows side by side, one packet of each in turn, so
// the loads that each packet waits on overlap. Row z is rows[z]; each must
// have room for RLE8_WRITE_PAST samples past its out_end, and no byte at or
// past readable_end is read. The states tell how each row ended.
template <size_t Z>
void decode_rle_rows8(Rle8Row* rows, const uint8_t* readable_end) {
    // The rows still running, side by side; a row that ends leaves the set.
    Rle8Row live[Z];
    size_t from[Z];
    size_t k = 0;
    for (size_t z = 0; z < Z; ++z)
        if (rows[z].state == 0) {
            live[k] = rows[z];
            from[k++] = z;
        }
    while (k > 0) {
        rle8_fast_rows(live, k, readable_end);
        for (size_t i = 0; i < k;) {
            if (rle8_packet(live[i], readable_end)) {
                ++i;
                continue;
            }
            rows[from[i]] = live[i];
            for (size_t j = i + 1; j < k; ++j) {
                live[j - 1] = live[j];
                from[j - 1] = from[j];
            }
            --k;
        }
    }
}

// Bytes past n that encode_row8 reads from a channel row (their values do
// not matter) and writes past the end of its encoding before the end marker.
constexpr size_t ROW8_READ_PAST = 64;
constexpr size_t ROW8_WRITE_PAST = 16;

// Room for the encoding of one channel row of n samples of BPC bytes.
template <int BPC>
size_t row_room(size_t n) {
    return (2 * n + 1) * BPC + ROW8_WRITE_PAST;
}

// Encodes the channel row s of n 8-bit samples at out with the writer's
// packets and the end marker; returns the bytes written. s[n] to
// s[n + ROW8_READ_PAST - 1] must be readable; out needs row_room<1>(n) bytes.
size_t encode_row8(const uint8_t* s, size_t n, uint8_t* out);

// encode_row8 by the packet walk that every processor runs; the same bytes.
size_t encode_row8_portable(const uint8_t* s, size_t n, uint8_t* out);

// The ways encode_row8 can take, chosen when the library loads: the packet
// walk, byte shuffles (x86 with SSSE3), or 64 samples at a time (x86 with
// AVX-512 VBMI2). For the tests: whether this processor has a path, and
// encode_row8 by that path (which it must have).
enum class Row8Path { walk, shuffled, wide };
bool row8_path_available(Row8Path path);
size_t encode_row8_by(Row8Path path, const uint8_t* s, size_t n, uint8_t* out);

// The same for 16-bit samples stored as 16-bit file samples; out needs
// row_room<2>(n) bytes. The packets are those of vola_write_rgb's 16-bit files.
size_t encode_row16(const uint16_t* s, size_t n, uint8_t* out);

}  // namespace vola::sgi

#endif
