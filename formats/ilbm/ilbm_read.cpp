// Strict reading of FORM/BMHD/CMAP/BODY files into an LBMImage record, with
// the planar and chunky ByteRun1 decoders.
#include "ilbm_format.h"

#include "../../core/common.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::ilbm {

uint8_t ReadLBMByte(FILE* f, bool& ok) {
    const int c = std::getc(f);
    if (c == EOF) {
        ok = false;
        return 0;
    }
    return uint8_t(c);
}

uint16_t ReadLBMWord(FILE* f, bool& ok) {
    const unsigned hi = ReadLBMByte(f, ok);
    const unsigned lo = ReadLBMByte(f, ok);
    return ok ? uint16_t((hi << 8) | lo) : 0;
}

uint32_t ReadLBMLong(FILE* f, bool& ok) {
    const uint32_t hi = ReadLBMWord(f, ok);
    const uint32_t lo = ReadLBMWord(f, ok);
    return ok ? (hi << 16) | lo : 0;
}

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// Memory handed to the caller, who releases it with free.
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// True when two four-character identifiers match.
bool same_id(const char* a, const char* b) { return std::memcmp(a, b, 4) == 0; }

// Reads a four-character identifier byte by byte.
void read_id(FILE* f, char* out, bool& ok) {
    for (int i = 0; i < 4; ++i) out[i] = char(ReadLBMByte(f, ok));
}

// Prints the read-error line once for the chunk and gives the failure result.
signed char read_failed() {
    std::fputs(MSG_READ_ERROR, stderr);
    return -1;
}

// Bytes between the stream's position and the end of its file, or -1 when
// that is unknown (a pipe, a memory stream).
int64_t bytes_left(FILE* f) {
    const int fd = ::fileno(f);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const off_t pos = ::ftello(f);
    if (pos < 0) return -1;
    return st.st_size > pos ? int64_t(st.st_size - pos) : 0;
}

enum class Fill { ok, short_read, no_memory };

// Reads n bytes into a fresh buffer of size bytes (size >= n, the bytes past n
// zero). A length field can never make the buffer larger than the data the
// stream really holds: a regular file is checked against its size first, any
// other stream grows the buffer only as data arrives. size 0 gives no buffer.
Fill read_block(FILE* f, size_t n, size_t size, Buffer& out) {
    out.reset();
    if (size == 0) return Fill::ok;
    const int64_t left = bytes_left(f);
    if (left >= 0 && uint64_t(left) < n) return Fill::short_read;
    if (size > MAX_WORK_BUFFER) return Fill::no_memory;
    if (left >= 0) {
        out.reset(static_cast<uint8_t*>(std::calloc(size, 1)));
        if (!out) return Fill::no_memory;
        return std::fread(out.get(), 1, n, f) == n ? Fill::ok : Fill::short_read;
    }
    constexpr size_t FIRST_STEP = size_t(1) << 16;
    size_t have = 0;
    while (have < n) {
        const size_t want = std::min(n - have, std::max(FIRST_STEP, have));
        void* grown = std::realloc(out.get(), have + want);
        if (!grown) return Fill::no_memory;
        (void)out.release();
        out.reset(static_cast<uint8_t*>(grown));
        const size_t got = std::fread(out.get() + have, 1, want, f);
        have += got;
        if (got < want) return Fill::short_read;
    }
    void* whole = std::realloc(out.get(), size);
    if (!whole) return Fill::no_memory;
    (void)out.release();
    out.reset(static_cast<uint8_t*>(whole));
    std::memset(out.get() + n, 0, size - n);
    return Fill::ok;
}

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

// Decodes a planar body into the pixel buffer; returns how many bytes from
// its start it wrote (whole rows), beyond which it must be zero. Each picture row's
// plane rows are decoded to bytes first and then merged, which gives the
// pixels that spreading each plane row's bits in turn gives.
size_t decode_planar(const LBMImage& im, BodyCursor body, uint8_t* pixels) {
    const size_t width = im.width;
    const size_t height = im.height;
    // The index plane of each stored plane row of a picture row. Planes past
    // the eighth and the mask plane are consumed but change no pixel: indices
    // are bytes. They go to a scratch row.
    constexpr size_t SCRATCH = 8;
    size_t target[MAX_PLANES_EXCLUSIVE + 1];
    size_t planes = 0;
    for (unsigned p = 0; p < im.numberofplanes; ++p) target[planes++] = p < 8 ? p : SCRATCH;
    if (im.mask == 1) target[planes++] = SCRATCH;
    if (planes == 0) return 0;

    // Nine plane rows of R bytes: planes 0 to 7 (zero when the file has
    // fewer) and the scratch row.
    const size_t r = plane_row_bytes(width);
    std::vector<uint8_t> rows(9 * r);
    const uint8_t* index_planes[8];
    for (size_t p = 0; p < 8; ++p) index_planes[p] = rows.data() + p * r;
    auto plane_row = [&](size_t p) { return rows.data() + target[p] * r; };

    if (im.encoding != 0) {
        for (size_t y = 0; y < height; ++y) {
            std::fill(rows.begin(), rows.end(), 0);
            bool more = true;
            for (size_t p = 0; p < planes && more; ++p) more = unpack_plane_row(width, plane_row(p), body);
            merge_planes(index_planes, width, pixels + y * width);
            if (!more) return (y + 1) * width;
        }
        return height * width;
    }
    const size_t k = plane_row_data_bytes(width);
    const size_t pad = k & 1;
    size_t y = 0;
    for (; y < height && body.left > 0; ++y) {
        std::fill(rows.begin(), rows.end(), 0);
        for (size_t p = 0; p < planes; ++p) {
            const size_t take = std::min(k, body.left);
            std::memcpy(plane_row(p), body.p, take);
            const size_t used = std::min(take + pad, body.left);
            body.p += used;
            body.left -= used;
        }
        merge_planes(index_planes, width, pixels + y * width);
    }
    return y * width;
}

// Decodes a chunky body (one byte per pixel, a pad byte after each row of odd
// width) into the pixel buffer of count bytes; returns how many bytes from
// its start it wrote, beyond which it must be zero.
size_t decode_chunky(const LBMImage& im, BodyCursor body, uint8_t* pixels, size_t count) {
    const size_t width = im.width;
    const bool odd = (width & 1) != 0;
    size_t out = 0;
    if (im.encoding == 0) {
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

// Reads the FORM header and the BMHD chunk into fields 1 to 18.
signed char read_header(FILE* f, LBMImage* im) {
    bool ok = true;
    read_id(f, im->id, ok);
    if (!ok) return read_failed();
    if (!same_id(im->id, FORM_ID)) return -1;
    im->fileLength = int32_t(ReadLBMLong(f, ok));
    read_id(f, im->fileType, ok);
    read_id(f, im->bmhdId, ok);
    if (!ok) return read_failed();
    if (!same_id(im->bmhdId, BMHD_ID)) return -1;
    im->chunkSize = int32_t(ReadLBMLong(f, ok));
    im->width = ReadLBMWord(f, ok);
    im->height = ReadLBMWord(f, ok);
    im->xoffset = int16_t(ReadLBMWord(f, ok));
    im->yoffset = int16_t(ReadLBMWord(f, ok));
    im->numberofplanes = ReadLBMByte(f, ok);
    im->mask = ReadLBMByte(f, ok);
    im->encoding = ReadLBMByte(f, ok);
    im->padding = ReadLBMByte(f, ok);
    im->transparent = ReadLBMWord(f, ok);
    im->xaspectratio = ReadLBMByte(f, ok);
    im->yaspectratio = ReadLBMByte(f, ok);
    im->pagewidth = int16_t(ReadLBMWord(f, ok));
    im->pageheight = int16_t(ReadLBMWord(f, ok));
    return ok ? 1 : read_failed();
}

// True when the stream stands at a "BODY" identifier; the stream is left
// where it was. False too when the stream cannot be repositioned (a pipe).
bool at_body_id(FILE* f) {
    const int c = std::getc(f);
    if (c == EOF) return false;
    std::ungetc(c, f);
    if (c != BODY_ID[0]) return false;
    const off_t pos = ::ftello(f);
    if (pos < 0) return false;
    char id[4];
    const bool whole = std::fread(id, 1, 4, f) == 4;
    if (::fseeko(f, pos, SEEK_SET) != 0) return false;
    return whole && same_id(id, BODY_ID);
}

// Skips the rest of a CMAP chunk after its whole entries. The left-over bytes
// of a length that is not a multiple of 3 are inside the chunk and are skipped
// whatever they hold, a 'B' included; only when "BODY" already stands there
// are they taken to be missing (writers that declare the length but store
// whole entries only leave such files). Then the pad byte that keeps an
// odd-length chunk even: files that go straight on to "BODY" after an odd
// length are read too, since a 'B' is never taken for a pad byte.
void skip_clut_tail(FILE* f, size_t length) {
    for (size_t left = length % 3; left > 0; --left) {
        if (at_body_id(f)) return;
        if (std::getc(f) == EOF) return;
    }
    if ((length & 1) == 0) return;
    const int c = std::getc(f);
    if (c == 'B') std::ungetc(c, f);
}

// Reads the CMAP chunk: its whole entries into clut, then past its tail.
signed char read_clut(FILE* f, LBMImage* im) {
    im->clut = nullptr;
    if (ReadLBMClutHeader(f, im) != 1) return -1;
    // A negative length is a table that cannot be allocated.
    if (im->clutLength < 0) {
        std::fputs(MSG_NO_MEMORY, stdout);
        return -1;
    }
    const size_t size = size_t(im->clutLength);
    Buffer clut;
    switch (read_block(f, size / 3 * 3, size, clut)) {
        case Fill::ok: break;
        case Fill::short_read: return read_failed();
        case Fill::no_memory: std::fputs(MSG_NO_MEMORY, stdout); return -1;
    }
    skip_clut_tail(f, size);
    im->clut = clut.release();
    return 1;
}

// A body of a regular file of this size or more is mapped rather than read:
// the decoders then take its bytes straight from the page cache, without a
// fresh buffer to fault in and fill.
constexpr size_t MAP_FROM = size_t(1) << 20;

// The bytes of a body mapped from the file, unmapped when it goes.
class MappedBody {
public:
    MappedBody() = default;
    MappedBody(const MappedBody&) = delete;
    MappedBody& operator=(const MappedBody&) = delete;
    ~MappedBody() {
        if (base_) ::munmap(base_, size_);
    }
    // Maps the n bytes at the stream's position and moves the stream past
    // them; false (nothing changed) when the stream is no regular file that
    // holds them, or mapping fails.
    bool map(FILE* f, size_t n) {
        const int fd = ::fileno(f);
        const int64_t left = bytes_left(f);
        const off_t pos = ::ftello(f);
        if (fd < 0 || left < 0 || uint64_t(left) < n || pos < 0) return false;
        const long page = ::sysconf(_SC_PAGESIZE);
        if (page <= 0) return false;
        const off_t start = pos - pos % page;
        const size_t lead = size_t(pos - start);
        void* m = ::mmap(nullptr, n + lead, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, start);
        if (m == MAP_FAILED) return false;
        if (::fseeko(f, pos + off_t(n), SEEK_SET) != 0) {
            ::munmap(m, n + lead);
            return false;
        }
        base_ = m;
        size_ = n + lead;
        data_ = static_cast<const uint8_t*>(m) + lead;
        return true;
    }
    const uint8_t* data() const { return data_; }

private:
    void* base_ = nullptr;
    size_t size_ = 0;
    const uint8_t* data_ = nullptr;
};

// Reads the BODY chunk in one block (or maps it) and decodes it by form
// type, into a fresh zeroed buffer that im->pixels then holds, or, when dst
// is given, into the width x height bytes at dst (im->pixels stays null).
signed char read_pixels(FILE* f, LBMImage* im, uint8_t* dst = nullptr) {
    im->pixels = nullptr;
    bool ok = true;
    read_id(f, im->bodyId, ok);
    if (!ok) return read_failed();
    if (!same_id(im->bodyId, BODY_ID)) return -1;
    im->bodyLength = int32_t(ReadLBMLong(f, ok));
    if (!ok) return read_failed();

    const bool planar = same_id(im->fileType, ILBM_TYPE);
    const bool chunky = !planar && std::memcmp(im->fileType, CHUNKY_PREFIX, 3) == 0;
    if (planar && im->numberofplanes >= MAX_PLANES_EXCLUSIVE) return -1;
    size_t count = 0;
    if (!mul_size(im->width, im->height, &count) || count > MAX_WORK_BUFFER) return -1;

    // IFF lengths are unsigned; a "negative" one is simply more than the file holds.
    const size_t length = uint32_t(im->bodyLength);
    Buffer body;
    MappedBody mapped;
    const uint8_t* bytes = nullptr;
    if (length >= MAP_FROM && mapped.map(f, length)) {
        bytes = mapped.data();
    } else {
        switch (read_block(f, length, length, body)) {
            case Fill::ok: break;
            case Fill::short_read: return read_failed();
            case Fill::no_memory: return -1;
        }
        bytes = body.get();
    }
    Buffer pixels;
    uint8_t* out = dst;
    if (count > 0 && !dst) {
        pixels.reset(static_cast<uint8_t*>(std::calloc(count, 1)));
        if (!pixels) return -1;
        out = pixels.get();
    }
    // Bytes from here on are those the body did not reach: zero.
    size_t done = 0;
    if (count > 0 && length > 0) {
        const BodyCursor cursor{bytes, length};
        if (planar)
            done = decode_planar(*im, cursor, out);
        else if (chunky)
            done = decode_chunky(*im, cursor, out, count);
    }
    if (dst && count > done) std::memset(dst + done, 0, count - done);
    im->pixels = pixels.release();
    return 1;
}

}  // namespace

signed char ReadLBMClutHeader(FILE* f, LBMImage* im) {
    bool ok = true;
    read_id(f, im->clutId, ok);
    if (!ok) return read_failed();
    if (!same_id(im->clutId, CMAP_ID)) return -1;
    im->clutLength = int32_t(ReadLBMLong(f, ok));
    return ok ? 1 : read_failed();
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

signed char read_lbm_into(const char* path, LBMImage* image, uint8_t* dst) {
    image->clut = nullptr;
    image->pixels = nullptr;
    StreamHandle f(path ? std::fopen(path, "rb") : nullptr);
    if (!f) {
        std::printf(MSG_CANNOT_OPEN, path ? path : "(null)");
        return -1;
    }
    if (read_header(f.get(), image) != 1) return -1;
    if (read_clut(f.get(), image) != 1) return -1;
    if (read_pixels(f.get(), image, dst) != 1) return -1;
    return 1;
}

}  // namespace vola::ilbm

using namespace vola::ilbm;

extern "C" {

VOLA_API signed char ReadLBMHeader(FILE* stream, LBMImage* image) {
    if (!stream || !image) return -1;
    return vola::guard_value<signed char>(-1, [&] { return read_header(stream, image); });
}

VOLA_API signed char ReadLBMClut(FILE* stream, LBMImage* image) {
    if (!stream || !image) return -1;
    return vola::guard_value<signed char>(-1, [&] { return read_clut(stream, image); });
}

VOLA_API signed char ReadLBMPixelData(FILE* stream, LBMImage* image) {
    if (!stream || !image) return -1;
    return vola::guard_value<signed char>(-1, [&] { return read_pixels(stream, image); });
}

VOLA_API signed char ReadLBM(const char* path, LBMImage* image) {
    if (!image) return -1;
    // Whatever happens, the record then holds no pointer the caller does not own.
    return vola::guard_value<signed char>(-1, [&] { return read_lbm_into(path, image, nullptr); });
}

}  // extern "C"
