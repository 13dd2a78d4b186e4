// TIFF: vola_read_tif, vola_write_tif and vola_write_tif_color_index, each
// beside libtiff's own scanline loop on the same file with the same tags.
#include "bench_common.h"

#include "vola.h"

#include <tiffio.h>

#include <cstring>
#include <map>
#include <memory>

namespace {

using namespace vbench;

// A TIFF picture: samples per pixel, bytes per sample, palette or not.
struct Kind {
    const char* name;
    int samples;
    int bytes;
    bool palette;
};
constexpr Kind RGB8{"rgb8", 3, 1, false};
constexpr Kind RGBA8{"rgba8", 4, 1, false};
constexpr Kind GREYK8{"grey8", 1, 1, false};
constexpr Kind RGB16{"rgb16", 3, 2, false};
constexpr Kind GREYK16{"grey16", 1, 2, false};
constexpr Kind PAL8{"palette8", 1, 1, true};

// The picture in the file's own layout, samples in host order: what
// TIFFWriteScanline takes and TIFFReadScanline gives.
const std::vector<uint8_t>& file_layout(const Kind& k) {
    static std::map<std::string, std::vector<uint8_t>> made;
    auto it = made.find(k.name);
    if (it != made.end()) return it->second;
    std::vector<uint8_t> v;
    if (k.palette) {
        v = indices(8);
    } else if (k.samples == 1) {
        v = k.bytes == 1 ? grey8() : grey16();
    } else {
        const auto& src = k.bytes == 1 ? rgbx32() : bgrx64();
        const size_t in_px = size_t(4 * k.bytes), out_px = size_t(k.samples * k.bytes);
        v.resize(pixels() * out_px);
        for (size_t p = 0; p < pixels(); ++p)
            for (int s = 0; s < k.samples; ++s) {
                // Bgrx64 holds blue first; the file holds red first.
                const int from = k.bytes == 1 || s == 3 ? s : 2 - s;
                std::memcpy(&v[p * out_px + size_t(s * k.bytes)],
                            &src[p * in_px + size_t(from * k.bytes)], size_t(k.bytes));
            }
    }
    return made.emplace(k.name, std::move(v)).first->second;
}

// libtiff's own loop: the tags the library writes, then one scanline per row.
bool libtiff_write(const std::string& p, const Kind& k, uint16_t compression) {
    TIFF* t = TIFFOpen(p.c_str(), "w");
    if (!t) return false;
    const uint32_t w = uint32_t(width()), h = uint32_t(height());
    bool ok = TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w) && TIFFSetField(t, TIFFTAG_IMAGELENGTH, h) &&
              TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * k.bytes)) &&
              TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(k.samples)) &&
              TIFFSetField(t, TIFFTAG_COMPRESSION, compression) &&
              TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                           uint16_t(k.palette ? PHOTOMETRIC_PALETTE
                                    : k.samples == 1 ? PHOTOMETRIC_MINISBLACK
                                                     : PHOTOMETRIC_RGB)) &&
              TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(2)) &&
              TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT)) &&
              TIFFSetField(t, TIFFTAG_XRESOLUTION, 1.0) && TIFFSetField(t, TIFFTAG_YRESOLUTION, 1.0) &&
              TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_NONE));
    if (ok && k.palette) {
        static uint16_t red[256], green[256], blue[256];
        const auto& pal = palette_bgrx();
        for (int i = 0; i < 256; ++i) {
            red[i] = uint16_t(pal[4 * i + 2] << 8);
            green[i] = uint16_t(pal[4 * i + 1] << 8);
            blue[i] = uint16_t(pal[4 * i] << 8);
        }
        ok = TIFFSetField(t, TIFFTAG_COLORMAP, red, green, blue);
    }
    const auto& img = file_layout(k);
    const size_t row = size_t(width()) * size_t(k.samples * k.bytes);
    for (uint32_t r = 0; ok && r < h; ++r)
        ok = TIFFWriteScanline(t, const_cast<uint8_t*>(&img[r * row]), r, 0) == 1;
    TIFFClose(t);
    return ok;
}

// The test file of the kind, LZW-compressed by the library's own writers or,
// uncompressed (which they do not write), by libtiff with the same tags.
const std::string& tiff_file(const Kind& k, bool lzw) {
    const std::string name = std::string("picture-") + (lzw ? "lzw-" : "none-") + k.name + ".tif";
    return input(name, [k, lzw](const std::string& p) {
        if (!lzw) return libtiff_write(p, k, COMPRESSION_NONE);
        if (k.palette)
            return vola_write_tif_color_index(p.c_str(), indices(8).data(), width(), 8, 0, 0,
                                              width(), height(), palette_bgrx().data()) == 0;
        // Grey files are written from 16-bit samples, the only grey buffer the writer takes.
        const Layout& from = k.samples == 1 ? GREY16 : k.bytes == 2 ? BGRX64 : RGBX32;
        return vola_write_tif(p.c_str(), source(from).data(), width(), k.samples, k.bytes,
                              from.samples, from.bytes, width(), height()) == 0;
    });
}

// libtiff's own loop: one scanline per row into dst rows row_step bytes apart.
void libtiff_read(const std::string& p, uint8_t* dst, size_t row_step) {
    TIFF* t = TIFFOpen(p.c_str(), "r");
    if (!t) return;
    uint32_t h = 0;
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    for (uint32_t r = 0; r < h; ++r) TIFFReadScanline(t, dst + r * row_step, r, 0);
    TIFFClose(t);
}

// What reading a file of kind k into layout l must give.
std::vector<uint8_t> expected(const Kind& k, const Layout& l) {
    if (k.palette) return expand(indices(8), palette_bgrx().data(), 2);
    std::vector<uint8_t> want = source(l);
    if (k.samples == 3) {  // no fourth sample in the file
        const size_t step = size_t(4 * l.bytes);
        for (size_t i = step - size_t(l.bytes); i < want.size(); i += step) {
            want[i] = 0;
            if (l.bytes == 2) want[i + 1] = 0;
        }
    }
    if (l.bytes == 2 && k.bytes == 1)  // widened by 256, the test picture by 257
        for (size_t i = 0; i < want.size(); i += 2) want[i] = 0;
    return want;
}

struct ReadBuffers {
    std::vector<uint8_t> pixels, idx, palette;
};

Case read_case(const Kind& k, bool lzw, const Layout& l) {
    const std::string& file = tiff_file(k, lzw);
    if (file.empty()) return {};
    auto b = std::make_shared<ReadBuffers>();
    b->pixels.assign(pixels() * (k.palette ? 8 : size_t(l.samples * l.bytes)), 0);
    if (k.palette) {
        b->idx.assign(size_t((width() + 3) & ~3) * size_t(height()), 0);
        b->palette.assign(1024, 0);
    }
    Case c;
    c.bytes = b->pixels.size();
    c.run = [b, file, l] {
        return vola_read_tif(file.c_str(), b->pixels.data(), width(), l.samples, l.bytes,
                             b->idx.empty() ? nullptr : b->idx.data(),
                             b->palette.empty() ? nullptr : b->palette.data());
    };
    c.limit = read_limit(file, b->pixels.size() + b->idx.size());
    // libtiff's loop reads every scanline into the rows of a picture in the
    // file's own layout: the caller's buffer where the library reads straight
    // into it, else a buffer of that size.
    const bool direct = k.palette || (k.samples == l.samples && k.bytes == l.bytes);
    uint8_t* dst = k.palette ? b->idx.data() : b->pixels.data();
    const size_t file_row = size_t(width()) * size_t(k.samples * k.bytes);
    const size_t step = k.palette ? size_t((width() + 3) & ~3) : direct ? size_t(width()) * size_t(l.samples * l.bytes) : file_row;
    if (!direct) scratch(3, file_row * size_t(height()));
    c.peer = [file, direct, dst, step, file_row] {
        libtiff_read(file, direct ? dst : scratch(3, file_row * size_t(height())), step);
    };
    c.peer_name = "libtiff";
    c.check = [b, k, l] {
        const auto want = expected(k, l);
        return same(b->pixels.data(), want.data(), want.size(), "pixels");
    };
    c.target = lzw ? 0 : 1.5;
    c.peer_target = 1.05;
    return c;
}

Case write_case(const Kind& k, const Layout& l) {
    const std::string out = path(std::string("written-") + k.name + ".tif");
    const std::string peer_out = path(std::string("libtiff-") + k.name + ".tif");
    Case c;
    c.bytes = k.palette ? pixels() : source(l).size();
    if (k.palette) {
        c.run = [out] {
            return vola_write_tif_color_index(out.c_str(), indices(8).data(), width(), 8, 0, 0,
                                              width(), height(), palette_bgrx().data());
        };
    } else {
        c.run = [out, k, l] {
            return vola_write_tif(out.c_str(), source(l).data(), width(), k.samples, k.bytes,
                                  l.samples, l.bytes, width(), height());
        };
    }
    if (c.run() != 0) return {};
    file_layout(k);  // made before the timing
    c.limit = write_limit(c.bytes, file_size(out));
    c.peer = [peer_out, k] { libtiff_write(peer_out, k, COMPRESSION_LZW); };
    c.peer_name = "libtiff";
    c.check = [out, k]() -> std::string {
        // libtiff reads the file back into the file's own layout.
        const auto& want = file_layout(k);
        std::vector<uint8_t> back(want.size());
        libtiff_read(out, back.data(), size_t(width()) * size_t(k.samples * k.bytes));
        return same(back.data(), want.data(), want.size(), "read back");
    };
    c.peer_target = 1.05;
    return c;
}

void register_cases() {
    struct ReadRow {
        Kind k;
        bool lzw;
        Layout l;
    };
    const ReadRow reads[] = {
        {RGB8, false, RGBX32},  {RGBA8, false, RGBX32}, {GREYK8, false, GREY8},
        {RGB8, true, RGBX32},   {RGB8, true, BGRX64},   {RGBA8, true, RGBX32},
        {GREYK8, true, GREY8},  {GREYK8, true, GREY16}, {RGB16, true, BGRX64},
        {RGB16, true, RGBX32},  {PAL8, true, BGRX64},
    };
    for (const ReadRow& r : reads)
        add(std::string("read/tiff-") + (r.lzw ? "lzw-" : "none-") + r.k.name + "/" +
                (r.k.palette ? "bgrx64+indices" : r.l.name),
            [r] { return read_case(r.k, r.lzw, r.l); });
    struct WriteRow {
        Kind k;
        Layout l;
    };
    const WriteRow writes[] = {
        {RGB8, RGBX32}, {RGBA8, RGBX32}, {RGB16, BGRX64}, {GREYK16, GREY16}, {PAL8, GREY8},
    };
    for (const WriteRow& w : writes)
        add(std::string("write/tiff-lzw-") + w.k.name + "/" + (w.k.palette ? "indices" : w.l.name),
            [w] { return write_case(w.k, w.l); });
}

}  // namespace

int main(int argc, char** argv) {
    TIFFSetWarningHandler(nullptr);
    register_cases();
    return vbench::main(argc, argv);
}
