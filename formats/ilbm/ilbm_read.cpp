// The design's face of the ILBM codec: strict reading of FORM/BMHD/CMAP/BODY
// files from a stream into an LBMImage record, through the chunk walker in
// its fixed order and the shared body decoder.
#include "ilbm_codec.h"

#include "../../core/common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vola::ilbm {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// Memory handed to the caller, who releases it with free.
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// The walker's source: the caller's stream, from where it stands.
struct StreamSource {
    FILE* f;
    size_t read(uint8_t* dst, size_t n) { return std::fread(dst, 1, n, f); }
};
using StreamWalker = Walker<StreamSource>;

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

// The design's result for a walker fault: -1, after the read-error line
// when the file ended.
signed char failed(const WalkFault& f) {
    return f.kind == WalkFault::short_read ? read_failed() : -1;
}

// Reads the FORM header and the BMHD chunk into fields 1 to 18.
signed char read_header(FILE* f, LBMImage* im) {
    StreamSource src{f};
    FileHead head;
    const WalkFault fault = StreamWalker(src, Order::fixed).head(head);
    std::memcpy(im->id, head.id, 4);
    // Past a wrong FORM identifier nothing is read, and nothing more is stored.
    if (fault.kind != WalkFault::none && !same_id(head.id, FORM_ID)) return failed(fault);
    const Bmhd& b = head.bmhd;
    im->fileLength = int32_t(head.formLength);
    std::memcpy(im->fileType, head.formType, 4);
    std::memcpy(im->bmhdId, head.bmhdId, 4);
    im->chunkSize = int32_t(head.bmhdLength);
    im->width = b.w;
    im->height = b.h;
    im->xoffset = b.x;
    im->yoffset = b.y;
    im->numberofplanes = b.nPlanes;
    im->mask = b.masking;
    im->encoding = b.compression;
    im->padding = b.pad1;
    im->transparent = b.transparentColor;
    im->xaspectratio = b.xAspect;
    im->yaspectratio = b.yAspect;
    im->pagewidth = b.pageWidth;
    im->pageheight = b.pageHeight;
    return fault.kind == WalkFault::none ? 1 : failed(fault);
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

// Reads the BODY chunk in one block and decodes it by form
// type, into a fresh zeroed buffer that im->pixels then holds, or, when dst
// is given, into the width x height bytes at dst (im->pixels stays null).
signed char read_pixels(FILE* f, LBMImage* im, uint8_t* dst = nullptr) {
    im->pixels = nullptr;
    StreamSource src{f};
    uint32_t declared = 0;
    const WalkFault fault = StreamWalker(src, Order::fixed).chunk(BODY_ID, im->bodyId, declared);
    im->bodyLength = int32_t(declared);
    if (fault.kind != WalkFault::none) return failed(fault);

    const bool planar = same_id(im->fileType, ILBM_TYPE);
    const bool chunky = !planar && std::memcmp(im->fileType, CHUNKY_PREFIX, 3) == 0;
    if (planar && im->numberofplanes >= MAX_PLANES_EXCLUSIVE) return -1;
    size_t count = 0;
    if (!mul_size(im->width, im->height, &count) || count > MAX_WORK_BUFFER) return -1;

    // IFF lengths are unsigned; a "negative" one is simply more than the file holds.
    const size_t length = uint32_t(im->bodyLength);
    // Read, never mapped: a mapped file that another process cuts short
    // meanwhile would raise SIGBUS in the decoder.
    Buffer body;
    switch (read_block(f, length, length, body)) {
        case Fill::ok: break;
        case Fill::short_read: return read_failed();
        case Fill::no_memory: return -1;
    }
    const uint8_t* bytes = body.get();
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
        BodyLayout lay;
        lay.packed = im->encoding != 0;
        lay.width = im->width;
        lay.height = im->height;
        if (planar) {
            // A mask plane follows the image planes of each row; planes past
            // the eighth and the mask change no pixel, since indices are bytes.
            lay.stored = size_t(im->numberofplanes) + (im->mask == 1 ? 1 : 0);
            lay.row = plane_row_bytes(lay.width);
            const size_t index_planes = std::min<size_t>(im->numberofplanes, 8);
            done = lay.width * decode_planar(cursor, lay, [&](size_t y, const uint8_t* const* planes) {
                       const uint8_t* merged[8];
                       for (size_t p = 0; p < 8; ++p) merged[p] = planes[p < index_planes ? p : MAX_STORED_ROWS];
                       merge_planes(merged, lay.width, out + y * lay.width);
                   });
        } else if (chunky) {
            lay.chunky = true;
            lay.row = chunky_row_bytes(lay.width, lay.height, lay.packed, cursor);
            done = decode_chunky(cursor, lay, out, count);
        }
    }
    if (dst && count > done) std::memset(dst + done, 0, count - done);
    im->pixels = pixels.release();
    return 1;
}

}  // namespace

signed char ReadLBMClutHeader(FILE* f, LBMImage* im) {
    StreamSource src{f};
    uint32_t length = 0;
    const WalkFault fault = StreamWalker(src, Order::fixed).chunk(CMAP_ID, im->clutId, length);
    if (fault.kind == WalkFault::wrong_id) return -1;
    im->clutLength = int32_t(length);
    return fault.kind == WalkFault::none ? 1 : failed(fault);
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
