// The body decoder that both faces share: ByteRun1 packets, plane rows
// merged into pixel indices, chunky rows with or without their pad bytes,
// and the checks the layer makes of a packed body before decoding it.
#include "ilbm_codec.h"

#include "../../core/common.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::ilbm {

Bmhd parse_bmhd(const uint8_t* p) {
    Bmhd b;
    b.w = load_u16be(p);
    b.h = load_u16be(p + 2);
    b.x = int16_t(load_u16be(p + 4));
    b.y = int16_t(load_u16be(p + 6));
    b.nPlanes = p[8];
    b.masking = p[9];
    b.compression = p[10];
    b.pad1 = p[11];
    b.transparentColor = load_u16be(p + 12);
    b.xAspect = p[14];
    b.yAspect = p[15];
    b.pageWidth = int16_t(load_u16be(p + 16));
    b.pageHeight = int16_t(load_u16be(p + 18));
    return b;
}

namespace {

// For each byte value, the eight pixels it covers as 0/1 lanes in memory
// order, bit 7 first, so one multiply by the plane bit spreads a whole byte.
constexpr std::array<uint64_t, 256> make_spread_table() {
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        std::array<uint8_t, 8> lanes{};
        for (unsigned i = 0; i < 8; ++i) lanes[i] = uint8_t((b >> (7 - i)) & 1);
        t[b] = std::bit_cast<uint64_t>(lanes);
    }
    return t;
}
constexpr std::array<uint64_t, 256> SPREAD = make_spread_table();

// The eight pixels of a picture row that byte j of planes 0 to 7 hold: the
// 8 x 8 bit matrix of those bytes, transposed, as eight pixel bytes in memory
// order (bit 7 of a plane byte is the leftmost pixel).
uint64_t merge_plane_bytes(const uint8_t* const* planes, size_t j) {
    uint64_t m = 0;  // byte p is plane p's byte j
    for (size_t p = 0; p < 8; ++p) m |= uint64_t(planes[p][j]) << (8 * p);
    // Byte b then holds bit b of every plane: the pixel 7 - b.
    m = transpose_bits_8x8(m);
    // Bit 7 is the leftmost pixel, so byte 7 comes first in memory (the host
    // is little-endian: core/common.h insists on it).
    return __builtin_bswap64(m);
}

}  // namespace


void merge_planes(const uint8_t* const* planes, size_t width, uint8_t* row) {
    const size_t whole = width / 8;
    size_t j = 0;
    // Sixty-four pixels at a time: eight bytes of every plane, regrouped into
    // the eight plane bytes of each group of eight pixels.
    for (; j + 8 <= whole; j += 8) {
        uint64_t w[8];
        for (size_t p = 0; p < 8; ++p) {
            std::memcpy(&w[p], planes[p] + j, 8);
        }
        transpose_bytes_8x8(w);  // w[g]: byte p is plane p's byte j + g
        for (size_t g = 0; g < 8; ++g) {
            uint64_t px = transpose_bits_8x8(w[g]);
            // Bit 7 is the leftmost pixel, so byte 7 comes first in memory.
            px = __builtin_bswap64(px);
            std::memcpy(row + 8 * (j + g), &px, 8);
        }
    }
    for (; j < whole; ++j) {
        const uint64_t px = merge_plane_bytes(planes, j);
        std::memcpy(row + 8 * j, &px, 8);
    }
    if (width % 8) {
        const uint64_t px = merge_plane_bytes(planes, whole);
        uint8_t bytes[8];
        std::memcpy(bytes, &px, 8);
        std::memcpy(row + 8 * whole, bytes, width % 8);
    }
}

namespace {

// Bytes past the decoded ones that a 16-byte store of a short packet may
// have overwritten.
constexpr size_t STORE_SLACK = 15;

// The bytes of a literal after its first, for the packet whose first byte is
// c: c for a literal, 0 for a repeat. The next packet's address waits on this
// alone, so it is one conditional move: compilers make the plain expression
// a branch, which literals and repeats alternating unpredictably defeat, or
// a longer chain of operations.
inline size_t literal_tail(uint32_t c) {
#if defined(__GNUC__) && defined(__x86_64__)
    size_t r = c;
    asm("cmpl $0x80, %k1\n\tcmovae %2, %0" : "+r"(r) : "r"(c), "r"(size_t(0)) : "cc");
    return r;
#else
    return c < 0x80 ? c : 0;
#endif
}

// Decodes the ByteRun1 packets of body into out from pos on while they end
// at or before end: stops at end, or before a packet that would pass it or
// that the body does not hold whole (the body then stands at its header).
// Returns the position reached; up to STORE_SLACK bytes from there on, never
// past end, may have been overwritten.
size_t unpack_packets(uint8_t* out, size_t pos, size_t end, BodyCursor& body) {
    const uint8_t* p = body.p;
    const uint8_t* const stop = body.p + body.left;
#if defined(__SSE2__)
    // Packets of up to 16 bytes well inside the body and the row are stored
    // as 16 bytes without a branch on their kind (literals and repeats
    // alternate unpredictably in detailed pictures): the literal's bytes or
    // the repeated byte, picked by a mask. Longer packets take whole 16-byte
    // stores, the last one overlapping the one before, none past the packet.
    constexpr size_t READ = 17;  // a header and 16 bytes
    if (body.left >= READ && end >= pos + 16) {
        const uint8_t* const fast_stop = stop - READ;
        const size_t fast_end = end - 16;
        while (p <= fast_stop && pos <= fast_end) {
            const uint32_t c = p[0];
            const uint32_t literal = uint32_t(0) - uint32_t(c < 0x80);  // all ones for a literal
            const uint32_t count = ((c + 1) & literal) | ((257 - c) & ~literal);
            if (count <= 16) [[likely]] {  // not 0x80 (no-op, 129 here) nor a long packet
                const __m128i lit = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
                const __m128i rep = _mm_set1_epi8(char(p[1]));
                const __m128i pick = _mm_set1_epi32(int(literal));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + pos),
                                 _mm_or_si128(_mm_and_si128(pick, lit), _mm_andnot_si128(pick, rep)));
                p += 2 + literal_tail(c);
                pos += count;
                continue;
            }
            if (c == 0x80) {
                ++p;
                continue;
            }
            if (count > end - pos) break;
            uint8_t* const dst = out + pos;
            if (literal) {
                if (count >= size_t(stop - p)) break;
                const uint8_t* const src = p + 1;
                for (size_t i = 0; i + 16 < count; i += 16)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count - 16),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + count - 16)));
                p += 1 + count;
            } else {
                const __m128i rep = _mm_set1_epi8(char(p[1]));
                for (size_t i = 0; i + 16 < count; i += 16)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), rep);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + count - 16), rep);
                p += 2;
            }
            pos += count;
        }
    }
#endif
    // Near the end of the row or of the body: each packet checked in full.
    while (pos < end && p < stop) {
        const uint32_t c = p[0];
        if (c == 0x80) {
            ++p;
            continue;
        }
        if (stop - p < 2) break;
        if (c > 0x80) {
            const size_t count = 257 - c;
            if (count > end - pos) break;
            std::memset(out + pos, p[1], count);
            p += 2;
            pos += count;
        } else {
            const size_t count = c + 1;
            if (count > end - pos || count >= size_t(stop - p)) break;
            std::memcpy(out + pos, p + 1, count);
            p += 1 + count;
            pos += count;
        }
    }
    body.left = size_t(stop - p);
    body.p = p;
    return pos;
}

// One ByteRun1 packet: length copies of value, or a literal of length bytes
// that stand next in the body.
struct Packet {
    bool repeat;
    uint8_t value;
    size_t length;
};

// Reads the next packet that is not a no-op (a repeat's byte included);
// false when the body ends first or with a packet's first byte.
bool take_packet(BodyCursor& body, Packet& k) {
    for (;;) {
        if (body.left == 0) return false;
        const int n = int8_t(*body.p++);
        if (--body.left == 0) return false;
        if (n == -128) continue;
        k.repeat = n < 0;
        k.length = k.repeat ? size_t(1 - n) : size_t(n) + 1;
        k.value = 0;
        if (k.repeat) {
            k.value = *body.p++;
            --body.left;
        }
        return true;
    }
}

// Writes the packet's next bytes at dst, at most room of them and, for a
// literal, no more than the body holds; takes them off the packet and
// returns how many.
size_t put_packet(Packet& k, uint8_t* dst, size_t room, BodyCursor& body) {
    size_t n = std::min(k.length, room);
    if (k.repeat) {
        std::memset(dst, k.value, n);
    } else {
        n = std::min(n, body.left);
        std::memcpy(dst, body.p, n);
        body.p += n;
        body.left -= n;
    }
    k.length -= n;
    return n;
}

// Walks the ByteRun1 packets of one row of owed bytes in the n bytes at p:
// ok when they make exactly owed bytes with all their data; used is then the
// bytes they take.
enum class Runs { ok, short_data, past_row };
Runs check_runs(const uint8_t* p, size_t n, size_t owed, size_t* used) {
    size_t pos = 0, i = 0;
    while (pos < owed) {
        if (i >= n) return Runs::short_data;
        const int c = int8_t(p[i++]);
        if (c == -128) continue;
        if (c < 0) {
            if (i >= n) return Runs::short_data;
            ++i;
            pos += size_t(1 - c);
        } else {
            const size_t lits = size_t(c) + 1;
            if (n - i < lits) return Runs::short_data;
            i += lits;
            pos += lits;
        }
    }
    *used = i;
    return pos == owed ? Runs::ok : Runs::past_row;
}

}  // namespace

BodyFault check_packed_rows(BodyCursor body, size_t rows, size_t row) {
    size_t at = 0;
    for (size_t y = 0; y < rows; ++y) {
        size_t used = 0;
        switch (check_runs(body.p + at, body.left - at, row, &used)) {
        case Runs::ok: break;
        case Runs::short_data: return {BodyFault::cut_short, y};
        case Runs::past_row: return {BodyFault::past_row, y};
        }
        at += used;
    }
    return {};
}

size_t chunky_row_bytes(size_t width, size_t height, bool packed, BodyCursor body) {
    const size_t padded = width + (width & 1);
    if ((width & 1) == 0) return padded;
    if (!packed) {
        const uint64_t all_padded = uint64_t(height) * padded, all_bare = uint64_t(height) * width;
        return body.left < all_padded && body.left >= all_bare ? width : padded;
    }
    const auto fits = [&](size_t row) { return check_packed_rows(body, height, row).kind == BodyFault::none; };
    return !fits(padded) && fits(width) ? width : padded;
}

size_t decode_chunky(BodyCursor body, const BodyLayout& lay, uint8_t* pixels, size_t count) {
    const size_t width = lay.width;
    // Unpadded rows of odd width follow one another like rows of even width.
    const bool odd = lay.row != width;
    size_t out = 0;
    if (!lay.packed) {
        if (!odd) {
            std::memcpy(pixels, body.p, std::min(body.left, count));
            return std::min(body.left, count);
        }
        while (out < count && body.left > 0) {
            const size_t n = std::min({width, count - out, body.left});
            std::memcpy(pixels + out, body.p, n);
            out += n;
            const size_t used = std::min(n + 1, body.left);
            body.p += used;
            body.left -= used;
        }
        return out;
    }
    // Runs may cross row ends. Rows of even width follow one another with
    // nothing between them, so the whole picture decodes as one row; after a
    // row of odd width the next byte of the stream is its pad byte, dropped
    // wherever it falls in a run. row_end is where the current row's pixels
    // end; out standing there means the pad byte comes next.
    size_t row_end = odd ? width : count;
    while (out < count && body.left > 0) {
        // The packets that end inside the row, the fast way.
        out = unpack_packets(pixels, out, row_end, body);
        if (out == count || body.left == 0) break;
        // Then one that passes the row end or that the body cuts short.
        Packet k;
        if (!take_packet(body, k)) break;
        while (k.length > 0 && out < count && (k.repeat || body.left > 0)) {
            if (out == row_end) {
                row_end += width;
                --k.length;
                if (!k.repeat) {
                    ++body.p;
                    --body.left;
                }
                continue;
            }
            out += put_packet(k, pixels + out, row_end - out, body);
        }
    }
    // The last 16-byte store may have reached past the decoded bytes.
    std::memset(pixels + out, 0, std::min(STORE_SLACK, count - out));
    return out;
}


void SpreadLBMByte(uint8_t byte, uint8_t bit, uint8_t* row, size_t x, size_t width) {
    if (x >= width) return;
    if (width - x >= 8) {
        uint64_t lanes;
        std::memcpy(&lanes, row + x, 8);
        lanes |= SPREAD[byte] * bit;  // lanes are 0 or 1 and bit <= 128: no carries
        std::memcpy(row + x, &lanes, 8);
        return;
    }
    for (size_t i = 0; x + i < width; ++i)
        if (byte & (0x80u >> i)) row[x + i] |= bit;
}

bool unpack_row(uint8_t* out, size_t owed, BodyCursor& body) {
    size_t pos = unpack_packets(out, 0, owed, body);
    // What is left: a packet that passes the end of the row, consumed whole,
    // or the end of the body.
    while (pos < owed) {
        Packet k;
        if (!take_packet(body, k)) {
            std::memset(out + pos, 0, owed - pos);
            return false;
        }
        const size_t length = k.length;
        const size_t room = std::min(length, owed - pos);
        const size_t put = put_packet(k, out + pos, room, body);
        // A literal the body cuts short gives zeros for its missing bytes.
        std::memset(out + pos + put, 0, room - put);
        if (!k.repeat) {
            const size_t surplus = std::min(k.length, body.left);
            body.p += surplus;
            body.left -= surplus;
        }
        pos += length;
    }
    return true;
}

bool UnpackLBMRow(size_t width, uint8_t bit, uint8_t* row, BodyCursor& body) {
    uint8_t plane[plane_row_bytes(0xFFFF)] = {};
    const bool more = unpack_plane_row(width, plane, body);
    if (bit)
        for (size_t j = 0, data = plane_row_data_bytes(width); j < data; ++j)
            if (plane[j]) SpreadLBMByte(plane[j], bit, row, 8 * j, width);
    return more;
}

}  // namespace vola::ilbm
