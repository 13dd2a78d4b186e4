// SGI RGB: vola_read_rgb on verbatim and run-length files of 8 and 16 bits,
// and vola_write_rgb (always run-length) from 8-bit and 16-bit buffers.
#include "bench_common.h"

#include "vola.h"

#include <cstring>
#include <memory>

namespace {

using namespace vbench;

// One SGI file: its storage, sample width and channel count.
struct Kind {
    bool rle;
    // Bytes per sample, 1 or 2. name() prints it in bits, so {true, 2, 1} gives "rle16z1" after
    // the picture's prefix.
    int bpc;
    int zsize;
    Picture picture = Picture::test;
    std::string name() const {
        return prefix(picture) + std::string(rle ? "rle" : "verbatim") + std::to_string(8 * bpc) +
               "z" + std::to_string(zsize);
    }
};

// Channel z (0 red ... 3 alpha) of pixel p, at the file's sample width.
unsigned channel(const Kind& k, size_t p, int z) {
    const uint8_t v = rgbx32(k.picture)[4 * p + size_t(z)];
    // Times 257 repeats the byte in both halves, 0xAB becoming 0xABAB, so that 255 reaches the
    // full 65535.
    return k.bpc == 1 ? v : v * 257u;
}

// A verbatim file: the library writes only run-length files.
bool make_verbatim(const std::string& path, const Kind& k) {
    const int bpc = k.bpc, zsize = k.zsize;
    const int w = width(), h = height();
    // The 512-byte header comes first, then the samples. The zero fill also supplies the header
    // fields not set below.
    std::vector<uint8_t> f(512 + size_t(bpc) * size_t(zsize) * pixels(), 0);
    // SGI files are big-endian, so the high byte goes first whatever the host's order.
    auto be16 = [&](size_t at, unsigned v) { f[at] = uint8_t(v >> 8); f[at + 1] = uint8_t(v); };
    be16(0, 474);
    f[2] = 0;
    f[3] = uint8_t(bpc);
    be16(4, 3);
    be16(6, unsigned(w));
    be16(8, unsigned(h));
    be16(10, unsigned(zsize));
    const uint32_t pixmax = bpc == 1 ? 255 : 65535;
    // A four-byte big-endian value: 65535 is stored as 0, 0, 255, 255.
    for (int i = 0; i < 4; ++i) f[16 + i] = uint8_t(pixmax >> (24 - 8 * i));
    std::memcpy(&f[24], "verbatim", 8);
    uint8_t* out = &f[512];
    // Channels are stored as whole planes, one after the other, not interleaved by pixel.
    for (int z = 0; z < zsize; ++z)
        for (int y = 0; y < h; ++y)  // file row 0 is the bottom row
            for (int x = 0; x < w; ++x) {
                const unsigned v = channel(k, size_t(h - 1 - y) * size_t(w) + size_t(x), z);
                if (bpc == 2) *out++ = uint8_t(v >> 8);
                *out++ = uint8_t(v);
            }
    return write_bytes(path, f);
}

int write_rgb(const std::string& p, const Kind& k, const Layout& from) {
    return vola_write_rgb(p.c_str(), source(from, k.picture).data(), width(), k.zsize, k.bpc, from.samples,
                          from.bytes, width(), height());
}

// The buffer a run-length file of this kind is written from.
const Layout& writer_source(const Kind& k) {
    // Grey comes from 16-bit samples at either file width. expected() takes channel 0 for it, so
    // the check needs GREY16 to hold red times 257.
    if (k.zsize == 1) return GREY16;
    return k.bpc == 1 ? RGBX32 : BGRX64;
}

const std::string& sgi_file(const Kind& k) {
    return input("picture-" + k.name() + ".rgb", [k](const std::string& p) {
        // The two makers report success differently, 0 from the writer and true from
        // make_verbatim, hence the comparison.
        return k.rle ? write_rgb(p, k, writer_source(k)) == 0 : make_verbatim(p, k);
    });
}

// What reading a file of kind k into layout l must give.
std::vector<uint8_t> expected(const Kind& k, const Layout& l) {
    // Samples with no channel in the file stay 0, such as the fourth one when zsize is 3.
    std::vector<uint8_t> want(pixels() * size_t(l.samples * l.bytes), 0);
    // Where channel z goes in a pixel of the layout, in samples.
    static constexpr int place8[4] = {0, 1, 2, 3}, place16[4] = {2, 1, 0, 3};
    for (size_t p = 0; p < pixels(); ++p)
        for (int z = 0; z < k.zsize; ++z) {
            const unsigned v = channel(k, p, z);
            const int at = l.samples == 1 ? 0 : l.bytes == 1 ? place8[z] : place16[z];
            if (l.bytes == 1) {
                // Narrowing keeps the high byte: 0xABAB gives 0xAB.
                want[p * size_t(l.samples) + size_t(at)] = uint8_t(k.bpc == 1 ? v : v >> 8);
            } else {
                // Widening here is a shift, not the repeat used in channel(): 0xAB from an 8-bit
                // file must read as 0xAB00, while a 16-bit file gives 0xABAB.
                const unsigned s = k.bpc == 1 ? v << 8 : v;
                uint8_t* q = &want[(p * size_t(l.samples) + size_t(at)) * 2];
                // Low byte first, as a little-endian host holds the sample in memory.
                q[0] = uint8_t(s);
                q[1] = uint8_t(s >> 8);
            }
        }
    return want;
}

Case read_case(const Kind& k, const Layout& l, double target) {
    const std::string& file = sgi_file(k);
    if (file.empty()) return {};
    // Shared by run and check, so check sees the pixels the latest run left, and the buffer
    // outlives this function.
    auto out = std::make_shared<std::vector<uint8_t>>(pixels() * size_t(l.samples * l.bytes), 0);
    Case c;
    c.bytes = out->size();
    c.run = [out, file, l] {
        return vola_read_rgb(file.c_str(), out->data(), width(), l.samples, l.bytes);
    };
    c.limit = read_limit(file, out->size());
    c.check = [out, k, l] {
        const auto want = expected(k, l);
        return same(out->data(), want.data(), want.size(), "pixels");
    };
    c.target = target;
    return c;
}

Case write_case(const Kind& k, const Layout& l) {
    // Kind and layout are both in the name, so different write cases do not overwrite each other's
    // file.
    const std::string out = path("written-" + k.name() + l.name + ".rgb");
    Case c;
    // Counts the whole source buffer, including a fourth sample that a three-channel file leaves
    // out.
    c.bytes = source(l, k.picture).size();
    c.run = [out, k, l] { return write_rgb(out, k, l); };
    // This first run must come before the limit below, which needs the size of the finished file.
    // A failed write returns a Case with nothing more set.
    if (c.run() != 0) return {};
    c.limit = write_limit(c.bytes, file_size(out));
    c.check = [out, k]() -> std::string {
        const Layout& back_layout = k.zsize == 1 ? GREY16 : k.bpc == 1 ? RGBX32 : BGRX64;
        // Only the size of source() matters here; the pixels to compare with come from expected(),
        // which follows k.picture.
        std::vector<uint8_t> back(source(back_layout).size());
        if (vola_read_rgb(out.c_str(), back.data(), width(), back_layout.samples,
                          back_layout.bytes) != 0)
            return "the written file does not read back";
        const auto want = expected(k, back_layout);
        return same(back.data(), want.data(), want.size(), "read back");
    };
    c.target = 2.0;
    return c;
}

void register_cases() {
    const Kind v8z4{false, 1, 4}, v8z3{false, 1, 3}, v8z1{false, 1, 1}, v16z4{false, 2, 4};
    const Kind r8z4{true, 1, 4}, r8z3{true, 1, 3}, r16z4{true, 2, 4}, r16z1{true, 2, 1};
    const Kind p8z3{true, 1, 3, Picture::photo}, p8z4{true, 1, 4, Picture::photo};
    struct ReadRow {
        Kind k;
        Layout l;
        double target;
    };
    // Pairs of unequal width test the conversions: 8-bit files into BGRX64 widen, 16-bit files
    // into RGBX32 narrow.
    const ReadRow reads[] = {
        {v8z4, RGBX32, 1.5}, {v8z4, BGRX64, 1.5}, {v8z3, RGBX32, 1.5}, {v8z1, GREY8, 1.5},
        {v16z4, BGRX64, 1.5}, {r8z4, RGBX32, 2.5}, {r8z4, BGRX64, 2.5}, {r8z3, RGBX32, 2.5},
        {r16z4, BGRX64, 2.5}, {r16z4, RGBX32, 2.5}, {r16z1, GREY16, 2.5},
        {p8z3, RGBX32, 2.5}, {p8z4, RGBX32, 2.5},
    };
    for (const ReadRow& r : reads)
        add("read/sgi-" + r.k.name() + "/" + r.l.name,
            [r] { return read_case(r.k, r.l, r.target); });
    add("write/sgi-rle8z4/rgbx32", [r8z4] { return write_case(r8z4, RGBX32); });
    add("write/sgi-rle8z3/rgbx32", [r8z3] { return write_case(r8z3, RGBX32); });
    add("write/sgi-rle16z4/bgrx64", [r16z4] { return write_case(r16z4, BGRX64); });
    add("write/sgi-rle16z1/grey16", [r16z1] { return write_case(r16z1, GREY16); });
    add("write/sgi-photo-rle8z3/rgbx32", [p8z3] { return write_case(p8z3, RGBX32); });
    add("write/sgi-photo-rle8z4/rgbx32", [p8z4] { return write_case(p8z4, RGBX32); });
}

}  // namespace

int main(int argc, char** argv) {
    // The cases have to be added first, as vbench::main is handed only the command line.
    register_cases();
    return vbench::main(argc, argv);
}
