// BMP: vola_read_bmp at 1, 4 and 8 bits into Rgbx32 and Bgrx64, beside
// stb_image where it is installed, and vola_write_bmp at 4 and 8 bits.
#include "bench_common.h"

#include "vola.h"

#include <cstring>
#include <memory>

#if defined(VOLA_BENCH_STB)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO_WRITE
#if __has_include(<stb/stb_image.h>)
#include <stb/stb_image.h>
#else
#include <stb_image.h>
#endif
#endif

namespace {

using namespace vbench;

// Stores v little-endian in n bytes at p.
void put_le(uint8_t* p, uint32_t v, int n) {
    // The lowest byte goes first: the offset 62 stored in 4 bytes becomes 3E 00 00 00. The caller
    // must have n bytes free at p.
    for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A 1-bit BMP of the test picture; the library writes only 4 and 8 bits.
bool make_bmp1(const std::string& p) {
    const int w = width(), h = height();
    // Rows are padded to whole 4-byte words: 17 pixels take one word (4 bytes), 4096 pixels take
    // 128 words (512 bytes).
    const size_t row = size_t((w + 31) / 32) * 4;
    // The pixels follow 54 bytes of headers and a palette of two 4-byte entries, so they start at
    // byte 62.
    const size_t offset = 54 + 8;
    std::vector<uint8_t> f(offset + row * size_t(h), 0);
    f[0] = 'B';
    f[1] = 'M';
    put_le(&f[2], uint32_t(f.size()), 4);
    put_le(&f[10], uint32_t(offset), 4);
    put_le(&f[14], 40, 4);
    put_le(&f[18], uint32_t(w), 4);
    put_le(&f[22], uint32_t(h), 4);
    put_le(&f[26], 1, 2);
    put_le(&f[28], 1, 2);
    put_le(&f[34], uint32_t(row * size_t(h)), 4);
    put_le(&f[46], 2, 4);
    // These are the first two entries of the palette that the check in read_case expands with, so
    // the file and the expected pixels agree.
    std::memcpy(&f[54], palette_bgrx().data(), 8);
    const auto& idx = indices(1);
    for (int y = 0; y < h; ++y) {
        // The height in the header is positive, which in a BMP means the bottom row is stored
        // first; picture row 0 therefore lands in the last row of the file.
        uint8_t* out = &f[offset + size_t(h - 1 - y) * row];
        // The leftmost pixel is the top bit of its byte: x = 10 sets 0x20 in byte 1. Zero indices
        // need no write, since f starts zeroed.
        for (int x = 0; x < w; ++x)
            if (idx[size_t(y) * w + x]) out[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    return write_bytes(p, f);
}

// The test file of the given depth.
const std::string& bmp_file(int bits, Picture pic) {
    // The name is also the key under which input() remembers the file, so it has to differ for
    // each depth and picture.
    const std::string name = prefix(pic) + ("picture" + std::to_string(bits)) + ".bmp";
    // make_bmp1 draws from indices(1), the test picture, whatever pic says; ask for 1 bit with
    // Picture::test only, as register_cases does.
    if (bits == 1) return input(name, make_bmp1);
    return input(name, [bits, pic](const std::string& p) {
        return vola_write_bmp(p.c_str(), indices(bits, pic).data(), width(), bits, 1, 1, width(),
                              height(), palette_bgrx().data(), 1 << bits) == 0;
    });
}

// Buffers of one read case; they live as long as the case.
struct ReadBuffers {
    // An idx left empty makes run pass a null index buffer and makes check skip the index rows.
    std::vector<uint8_t> pixels, idx, palette;
};

// Builds a case that reads one file again and again into the same buffers. If the file cannot be
// made, the Case comes back without a run function, which run_case reports as a skip.
Case read_case(int bits, int bytes_per_sample, bool own_indices, Picture pic = Picture::test) {
    const std::string& file = bmp_file(bits, pic);
    if (file.empty()) return {};
    auto b = std::make_shared<ReadBuffers>();
    // Index rows are rounded up to a multiple of 4 bytes: a width of 17 gives 20, while 4096 stays
    // 4096.
    const size_t stride = size_t((width() + 3) & ~3);
    b->pixels.assign(pixels() * 4 * size_t(bytes_per_sample), 0);
    if (!own_indices) b->idx.assign(stride * size_t(height()), 0);
    b->palette.assign(1024, 0);
    Case c;
    c.bytes = b->pixels.size();
    // The lambda shares ownership of b with check, so the buffers last until the Case is
    // destroyed.
    c.run = [b, file, bytes_per_sample] {
        return vola_read_bmp(file.c_str(), b->pixels.data(), 0, 4, bytes_per_sample,
                             b->idx.empty() ? nullptr : b->idx.data(), b->palette.data());
    };
    // The limit copies as many bytes as the reader fills: at 4096 x 4096, 8-bit samples and an
    // index buffer, 67108864 + 16777216.
    c.limit = read_limit(file, b->pixels.size() + b->idx.size());
    c.check = [b, bits, bytes_per_sample, pic] {
        const auto& idx = indices(bits, pic);
        // The expected pixels come from the source indices and palette, not from what was read
        // back, so a wrongly read palette cannot hide wrong pixels.
        const auto want = expand(idx, palette_bgrx().data(), bytes_per_sample);
        std::string why = same(b->pixels.data(), want.data(), want.size(), "pixels");
        const size_t stride = size_t((width() + 3) & ~3);
        // Stops at the first difference and compares width() bytes of each row, leaving the
        // padding out.
        for (int y = 0; why.empty() && !b->idx.empty() && y < height(); ++y)
            why = same(&b->idx[size_t(y) * stride], &idx[size_t(y) * width()], size_t(width()),
                       "index row " + std::to_string(y));
        return why;
    };
    c.target = 1.5;
#if defined(VOLA_BENCH_STB)
    // The peer is asked for four 8-bit channels, so it is set beside the matching output only. Its
    // time includes allocating and freeing its result.
    if (bytes_per_sample == 1 && !own_indices) {
        c.peer_name = "stb_image";
        c.peer = [file] {
            int w = 0, h = 0, n = 0;
            stbi_uc* p = stbi_load(file.c_str(), &w, &h, &n, 4);
            benchmark::DoNotOptimize(p);
            stbi_image_free(p);
        };
    }
#endif
    return c;
}

Case write_case(int bits) {
    // The vector is cached for the life of the program, so run may hold a reference to it.
    const auto& idx = indices(bits);
    const std::string out = path("written" + std::to_string(bits) + ".bmp");
    Case c;
    c.bytes = idx.size();
    c.run = [out, &idx, bits] {
        return vola_write_bmp(out.c_str(), idx.data(), width(), bits, 1, 1, width(), height(),
                              palette_bgrx().data(), 1 << bits);
    };
    // One write has to succeed here, because the limit on the next line takes its size from the
    // finished file.
    if (c.run() != 0) return {};
    c.limit = write_limit(idx.size(), file_size(out));
    // Reads the file back through vola_read_bmp and compares the indices only; the pixels and
    // palette are received but not compared.
    c.check = [out, bits] {
        const size_t stride = size_t((width() + 3) & ~3);
        std::vector<uint8_t> px(pixels() * 4), back(stride * size_t(height())), pal(1024);
        if (vola_read_bmp(out.c_str(), px.data(), 0, 4, 1, back.data(), pal.data()) != 0)
            return std::string("the written file does not read back");
        const auto& want = indices(bits);
        for (int y = 0; y < height(); ++y) {
            std::string why = same(&back[size_t(y) * stride], &want[size_t(y) * width()],
                                   size_t(width()), "row " + std::to_string(y));
            if (!why.empty()) return why;
        }
        return std::string();
    };
    c.target = 2.0;
    return c;
}

// The factories run when a case is first needed, not here, so registering builds no picture. They
// capture bits by value because the loop variable is gone by then.
void register_cases() {
    for (int bits : {8, 4, 1}) {
        const std::string d = "bmp" + std::to_string(bits);
        add("read/" + d + "/rgbx32", [bits] { return read_case(bits, 1, false); });
        add("read/" + d + "/bgrx64", [bits] { return read_case(bits, 2, false); });
    }
    add("read/bmp8/rgbx32/own_indices", [] { return read_case(8, 1, true); });
    for (int bits : {4, 8})
        add("read/bmp" + std::to_string(bits) + "-photo/rgbx32",
            [bits] { return read_case(bits, 1, false, Picture::photo); });
    add("write/bmp8", [] { return write_case(8); });
    add("write/bmp4", [] { return write_case(4); });
}

}  // namespace

int main(int argc, char** argv) {
    // The cases must be registered before vbench::main, which runs what it finds registered.
    register_cases();
    return vbench::main(argc, argv);
}
