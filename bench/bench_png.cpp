// PNG through the picture layer beside the PNG decoders a user would pick
// instead: vola_load_memory of 8-bit RGB, 8-bit RGBA, 16-bit RGB,
// Adam7-interlaced RGB and 8-bit palette files of the photo-like picture,
// each beside libpng (its row loop into RGBA8), libspng (spng_decode_image
// to RGBA8) and stb_image (stbi_load_from_memory, 4 channels); and
// vola_save_memory of the photo beside libpng writing the same RGB file with
// its default filters and zlib level.
#include "bench_common.h"

#include "vola.h"
#include "vola_picture.h"

#include <png.h>
#include <spng.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(VOLA_BENCH_STB)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#if __has_include(<stb/stb_image.h>)
#include <stb/stb_image.h>
#else
#include <stb_image.h>
#endif
#endif

namespace {

using namespace vbench;
using Bytes = std::vector<uint8_t>;

struct MemReader {
    const uint8_t* data;
    size_t size, pos;
};

void mem_read(png_structp png, png_bytep dst, size_t n) {
    auto* r = static_cast<MemReader*>(png_get_io_ptr(png));
    if (r->size - r->pos < n) png_error(png, "end of file");
    std::memcpy(dst, r->data + r->pos, n);
    r->pos += n;
}

void mem_write(png_structp png, png_bytep src, size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), src, src + n);
}

void mem_flush(png_structp) {}

// libpng's own loop: every pass's rows into a fresh RGBA8 picture, palettes
// and tRNS expanded, 16-bit samples stripped to 8. nullptr on failure.
uint8_t* libpng_rgba8(const uint8_t* data, size_t size) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    uint8_t* volatile out = nullptr;
    MemReader r{data, size, 0};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::free(out);
        return nullptr;
    }
    png_set_read_fn(png, &r, mem_read);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    out = static_cast<uint8_t*>(std::malloc(w * h * 4));
    for (int pass = 0; pass < passes; ++pass)
        for (size_t y = 0; y < h; ++y) png_read_row(png, out + y * w * 4, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

// A PNG made by libpng from rows in the file's layout (16-bit samples
// big-endian), or with filler set from RGBA rows that become RGB. Default
// filters and zlib level unless level is given.
struct PngSpec {
    int colour = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlace = false;
    bool rgba_filler = false;       // rows are RGBA; the fourth byte is dropped
    const uint8_t* palette = nullptr;  // 256 RGBA entries
    int level = -1;
};

Bytes libpng_write(const uint8_t* rows, size_t stride, int w, int h, const PngSpec& s) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, mem_write, mem_flush);
    if (s.level >= 0) png_set_compression_level(png, s.level);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), s.depth, s.colour,
                 s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_color plte[256];
    if (s.palette) {
        for (int i = 0; i < 256; ++i) plte[i] = {s.palette[4 * i], s.palette[4 * i + 1], s.palette[4 * i + 2]};
        png_set_PLTE(png, info, plte, 256);
    }
    png_write_info(png, info);
    if (s.rgba_filler) png_set_filler(png, 0, PNG_FILLER_AFTER);
    const int passes = s.interlace ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < h; ++y) png_write_row(png, rows + size_t(y) * stride);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

const Bytes& photo_rgba() { return photo_rgbx32(); }

// The 256-entry palette of the benchmarks as RGBA.
const Bytes& palette_rgba() {
    static Bytes v;
    if (v.empty()) {
        const auto& bgrx = palette_bgrx();
        v.resize(1024);
        for (int i = 0; i < 256; ++i) {
            v[4 * i] = bgrx[4 * i + 2];
            v[4 * i + 1] = bgrx[4 * i + 1];
            v[4 * i + 2] = bgrx[4 * i];
            v[4 * i + 3] = 255;
        }
    }
    return v;
}

// The 16-bit photo: each sample's high byte the photo's, its low byte the
// right neighbour's, so neighbouring values differ as in a scanned picture.
uint16_t photo16(size_t x, size_t y, int c) {
    const size_t w = size_t(width());
    const uint8_t* rgba = photo_rgba().data();
    const size_t xr = x + 1 < w ? x + 1 : x;
    return uint16_t(rgba[4 * (y * w + x) + c] << 8 | rgba[4 * (y * w + xr) + c]);
}

// The file of the photo of the given kind, made once by libpng.
const std::string& png_file(const std::string& kind) {
    return input("photo-" + kind + ".png", [kind](const std::string& p) -> bool {
        const int w = width(), h = height();
        const Bytes& rgba = photo_rgba();
        PngSpec s;
        Bytes rows;
        size_t stride = 0;
        if (kind == "rgb8" || kind == "adam7") {
            s.rgba_filler = true;
            s.interlace = kind == "adam7";
            rows = rgba;
            stride = size_t(w) * 4;
        } else if (kind == "rgba8") {
            // Alpha the photo's luma: smooth, as in a cut-out with soft edges.
            s.colour = PNG_COLOR_TYPE_RGB_ALPHA;
            rows = rgba;
            const Bytes& grey = photo_grey8();
            for (size_t i = 0; i < pixels(); ++i) rows[4 * i + 3] = grey[i];
            stride = size_t(w) * 4;
        } else if (kind == "rgb16") {
            s.depth = 16;
            stride = size_t(w) * 6;
            rows.resize(stride * size_t(h));
            for (size_t y = 0; y < size_t(h); ++y)
                for (size_t x = 0; x < size_t(w); ++x)
                    for (int c = 0; c < 3; ++c) {
                        const uint16_t v = photo16(x, y, c);
                        rows[y * stride + 6 * x + 2 * c] = uint8_t(v >> 8);
                        rows[y * stride + 6 * x + 2 * c + 1] = uint8_t(v);
                    }
        } else if (kind == "palette8") {
            s.colour = PNG_COLOR_TYPE_PALETTE;
            s.palette = palette_rgba().data();
            rows = photo_indices(8);
            stride = size_t(w);
        } else {
            return false;
        }
        const Bytes f = libpng_write(rows.data(), stride, w, h, s);
        return !f.empty() && write_bytes(p, f);
    });
}

enum class Peer { libpng, libspng, stb };

Case load_case(const std::string& kind, Peer peer) {
    const std::string& file = png_file(kind);
    if (file.empty()) return {};
    auto bytes = std::make_shared<Bytes>(read_bytes(file));
    if (bytes->empty()) return {};
    Case c;
    c.bytes = pixels() * 4;
    c.run = layer_load(bytes);
    c.limit = read_limit(file, c.bytes);
    // The layer's rgba against libpng's; a 16-bit file's rgba16 against the
    // samples written (its rgba is a rounding of them).
    c.check = [bytes, kind]() -> std::string {
        vola_picture* p = nullptr;
        if (vola_load_memory(bytes->data(), bytes->size(), nullptr, &p, nullptr) != VOLA_STATUS_OK)
            return "the file does not load";
        std::string why;
        if (p->width != width() || p->height != height()) {
            why = "wrong size";
        } else if (kind == "rgb16") {
            const size_t w = size_t(width());
            for (size_t i = 0; i < pixels() && why.empty(); i += 4099)
                for (int ch = 0; ch < 3; ++ch)
                    if (p->rgba16[4 * i + ch] != photo16(i % w, i / w, ch)) why = "rgba16 differs";
        } else {
            uint8_t* want = libpng_rgba8(bytes->data(), bytes->size());
            why = want ? same(p->rgba, want, pixels() * 4, "rgba") : "libpng cannot read it";
            std::free(want);
        }
        vola_picture_free(p);
        return why;
    };
    switch (peer) {
    case Peer::libpng:
        c.peer_name = "libpng";
        c.peer = [bytes] {
            uint8_t* out = libpng_rgba8(bytes->data(), bytes->size());
            benchmark::DoNotOptimize(out);
            std::free(out);
        };
        break;
    case Peer::libspng:
        c.peer_name = "libspng";
        c.peer = [bytes] {
            spng_ctx* ctx = spng_ctx_new(0);
            spng_set_png_buffer(ctx, bytes->data(), bytes->size());
            size_t n = 0;
            spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
            void* out = std::malloc(n);
            spng_decode_image(ctx, out, n, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
            benchmark::DoNotOptimize(out);
            std::free(out);
            spng_ctx_free(ctx);
        };
        break;
    case Peer::stb:
#if defined(VOLA_BENCH_STB)
        c.peer_name = "stb_image";
        c.peer = [bytes] {
            int w = 0, h = 0, n = 0;
            stbi_uc* p = stbi_load_from_memory(bytes->data(), int(bytes->size()), &w, &h, &n, 4);
            benchmark::DoNotOptimize(p);
            stbi_image_free(p);
        };
#else
        c.skip = "stb_image.h is not installed";
        c.run = nullptr;
#endif
        break;
    }
    c.peer_target = 1.0;
    return c;
}

// vola_save_memory of the photo (opaque, so an RGB file) at its default
// level beside libpng writing the same RGB file from the RGBA rows.
Case save_case() {
    struct Job {
        vola_picture pic;
        vola_save_options options;
    };
    auto job = std::make_shared<Job>();
    job->pic = vola_picture{};
    job->pic.struct_size = sizeof job->pic;
    job->pic.width = width();
    job->pic.height = height();
    job->pic.rgba = const_cast<uint8_t*>(photo_rgba().data());
    vola_save_options_init(&job->options);
    job->options.format = VOLA_FILE_PNG;
    Case c;
    c.bytes = pixels() * 4;
    auto size = std::make_shared<size_t>(0);
    c.run = [job, size] {
        void* data = nullptr;
        const int st = vola_save_memory(&job->pic, &job->options, &data, size.get(), nullptr);
        benchmark::DoNotOptimize(data);
        vola_free(data);
        return st;
    };
    if (c.run() != 0) return {};
    PngSpec s;
    s.rgba_filler = true;
    const size_t peer_size = libpng_write(photo_rgba().data(), size_t(width()) * 4, width(), height(), s).size();
    c.size_x_peer = double(*size) / double(peer_size);
    c.limit = write_limit(c.bytes, *size);
    c.peer_name = "libpng";
    c.peer = [s] {
        const Bytes f = libpng_write(photo_rgba().data(), size_t(width()) * 4, width(), height(), s);
        benchmark::DoNotOptimize(f.data());
    };
    c.check = [job]() -> std::string {
        void* data = nullptr;
        size_t n = 0;
        if (vola_save_memory(&job->pic, &job->options, &data, &n, nullptr) != VOLA_STATUS_OK)
            return "the save fails";
        uint8_t* back = libpng_rgba8(static_cast<const uint8_t*>(data), n);
        std::string why = back ? same(back, photo_rgba().data(), pixels() * 4, "rgba") : "libpng cannot read it";
        std::free(back);
        vola_free(data);
        return why;
    };
    c.peer_target = 1.0;
    return c;
}

void register_cases() {
    for (const char* kind : {"rgb8", "rgba8", "rgb16", "adam7", "palette8"}) {
        const std::string k = kind;
        add("load/png-" + k, [k] { return load_case(k, Peer::libpng); });
        add("load/png-" + k + "/libspng", [k] { return load_case(k, Peer::libspng); });
        add("load/png-" + k + "/stb_image", [k] { return load_case(k, Peer::stb); });
    }
    add("save/png-rgb8", [] { return save_case(); });
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    return vbench::main(argc, argv);
}
