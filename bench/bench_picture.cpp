// The picture layer: vola_load_memory of BMP, TIM, SGI, TPX, PNG and JPEG
// files of the photo-like picture into RGBA8 beside the limit, stb_image,
// libspng, libjpeg-turbo and Pillow; vola_save_memory beside each format's
// own writer; and colour reduction of a 1024 x 1024 photo to 16 and 256
// colours, with and without dithering, beside ImageMagick's convert.
#include "bench_common.h"

#include "vola.h"
#include "vola_picture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(VOLA_BENCH_PNG)
#include <spng.h>
#endif
#if defined(VOLA_BENCH_JPEG)
#include <jpeglib.h>
#endif
#if defined(VOLA_BENCH_STB)
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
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

// The photo as RGBA8 (its fourth bytes are 255).
const Bytes& photo_rgba() { return photo_rgbx32(); }

// A picture record over caller-owned buffers, for vola_save_memory.
vola_picture picture_of(int w, int h, const uint8_t* rgba) {
    vola_picture p{};
    p.struct_size = sizeof p;
    p.width = w;
    p.height = h;
    p.rgba = const_cast<uint8_t*>(rgba);
    return p;
}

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

// The photo's 8-bit indices, one row of width bytes after the other.
const Bytes& photo_index_bytes() { return photo_indices(8); }

#if defined(VOLA_BENCH_JPEG)
// The photo as a baseline JPEG of quality 90, made with libjpeg.
bool write_jpeg(const std::string& p) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(width());
    c.image_height = JDIMENSION(height());
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    const uint8_t* rgba = photo_rgba().data();
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(rgba + size_t(c.next_scanline) * size_t(width()) * 4);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    const bool ok = write_bytes(p, Bytes(out, out + size));
    std::free(out);
    return ok;
}
#endif

// The photo (or the top w x h of a photo of width w) saved by the picture
// layer in the given format (PNG here).
bool save_with_layer(const std::string& p, int format, int w = width(), int h = height(),
                     const uint8_t* rgba = photo_rgba().data()) {
    vola_picture pic = picture_of(w, h, rgba);
    vola_save_options o;
    vola_save_options_init(&o);
    o.format = format;
    void* data = nullptr;
    size_t size = 0;
    if (vola_save_memory(&pic, &o, &data, &size, nullptr) != VOLA_STATUS_OK) return false;
    const uint8_t* b = static_cast<const uint8_t*>(data);
    const bool ok = write_bytes(p, Bytes(b, b + size));
    vola_free(data);
    return ok;
}

// A verbatim 8-bit RGB SGI file of the photo: the library writes only
// run-length files. Planes follow the 512-byte header, bottom row first.
bool write_verbatim_sgi(const std::string& p) {
    const size_t w = size_t(width()), h = size_t(height());
    Bytes f(512 + 3 * w * h, 0);
    const auto be16 = [&f](size_t at, unsigned v) {
        f[at] = uint8_t(v >> 8);
        f[at + 1] = uint8_t(v);
    };
    be16(0, 474);  // magic; storage 0 (verbatim) at byte 2
    f[3] = 1;      // bytes per sample
    be16(4, 3);
    be16(6, unsigned(w));
    be16(8, unsigned(h));
    be16(10, 3);
    f[19] = 255;   // pixmax
    const uint8_t* rgba = photo_rgba().data();
    for (size_t c = 0; c < 3; ++c)
        for (size_t y = 0; y < h; ++y) {
            uint8_t* row = &f[512 + (c * h + y) * w];
            const uint8_t* src = rgba + (h - 1 - y) * w * 4 + c;
            for (size_t x = 0; x < w; ++x) row[x] = src[4 * x];
        }
    return write_bytes(p, f);
}

// The input files, each made once.
const std::string& photo_file(const std::string& kind) {
    return input("photo-" + kind, [kind](const std::string& p) -> bool {
        const int w = width(), h = height();
        if (kind == "8.bmp")
            return vola_write_bmp(p.c_str(), photo_index_bytes().data(), w, 8, 1, 1, w, h,
                                  palette_bgrx().data(), 256) == 0;
        if (kind == "4.bmp")
            return vola_write_bmp(p.c_str(), photo_indices(4).data(), w, 4, 1, 1, w, h, palette_bgrx().data(),
                                  16) == 0;
        if (kind == "8.tim")
            return WriteTIM(p.c_str(), photo_index_bytes().data(), w / 2, h, 0, 0, 8, 0,
                            clut_xrgb().data(), 0, 480) == nullptr;
        if (kind == "16.tim")
            return WriteTIM(p.c_str(), photo_bgrx64().data(), w, h, 0, 0, 15, 0, nullptr, 0, 0) ==
                   nullptr;
        if (kind == "rle8z3.rgb")
            return vola_write_rgb(p.c_str(), photo_rgba().data(), w, 3, 1, 4, 1, w, h) == 0;
        if (kind == "verbatim8z3.rgb") return write_verbatim_sgi(p);
        if (kind == "3.tpx")
            return vola_write_tpx(p.c_str(), photo_rgba().data(), w, 3, 4, 1, w, h, 0) == 0;
        if (kind == "rgb.png") return save_with_layer(p, VOLA_FILE_PNG);
        // TIFF as vola_write_tif writes it (LZW, two rows a strip), 8 and 16
        // bits, and as the layer saves it (LZW with a predictor).
        if (kind == "lzw8z3.tif")
            return vola_write_tif(p.c_str(), photo_rgba().data(), w, 3, 1, 4, 1, w, h) == 0;
        if (kind == "lzw16z3.tif")
            return vola_write_tif(p.c_str(), photo_bgrx64().data(), w, 3, 2, 4, 2, w, h) == 0;
        if (kind == "predictor8z3.tif") return save_with_layer(p, VOLA_FILE_TIFF);
#if defined(VOLA_BENCH_JPEG)
        if (kind == "q90.jpg") return write_jpeg(p);
#endif
        return false;
    });
}

// Pillow's time for one Image.open(path).convert("RGBA"), the median of
// five, measured inside Python; negative when it cannot run.
double pillow_seconds(const std::string& file) {
    const std::string script =
        "import sys, time\n"
        "from PIL import Image\n"
        "t = []\n"
        "for _ in range(5):\n"
        "    t0 = time.perf_counter()\n"
        "    Image.open(sys.argv[1]).convert('RGBA')\n"
        "    t.append(time.perf_counter() - t0)\n"
        "t.sort()\n"
        "print(t[2])\n";
    const std::string out =
        run_command("/usr/bin/python3 -c \"" + script + "\" '" + file + "' 2>/dev/null");
    return out.empty() ? -1 : std::atof(out.c_str());
}

// Wall time of a shell command, the median of three runs; negative when it fails.
double command_seconds(const std::string& command) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        const double t0 = now();
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
        t.push_back(now() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[1];
}

enum class Peer { none, stb, spng, libjpeg };

// What the loaded picture must hold: the photo exactly, for lossless files
// of it (BMP and TIM hold palette colours or 15-bit colours instead, and
// JPEG is lossy: those are checked for their size).
bool lossless(const std::string& kind) {
    return kind == "rle8z3.rgb" || kind == "verbatim8z3.rgb" || kind == "3.tpx" || kind == "rgb.png" ||
           kind == "lzw8z3.tif" || kind == "predictor8z3.tif";
}

Case load_case(const std::string& kind, Peer peer, bool pillow) {
    const std::string& file = photo_file(kind);
    if (file.empty()) return {};
    auto bytes = std::make_shared<Bytes>(read_bytes(file));
    if (bytes->empty()) return {};
    Case c;
    c.bytes = pixels() * 4;
    c.run = layer_load(bytes);
    c.limit = read_limit(file, c.bytes);
    c.check = [bytes, kind]() -> std::string {
        vola_picture* p = nullptr;
        if (vola_load_memory(bytes->data(), bytes->size(), nullptr, &p, nullptr) != VOLA_STATUS_OK)
            return "the file does not load";
        std::string why;
        if (p->width != width() || p->height != height()) why = "wrong size";
        else if (lossless(kind)) why = same(p->rgba, photo_rgba().data(), pixels() * 4, "rgba");
        vola_picture_free(p);
        return why;
    };
    // PNG and JPEG are held to the peers' libraries (the cases beside
    // libspng and libjpeg-turbo), the others to the limit.
    const bool codec = kind == "rgb.png" || kind == "q90.jpg";
    c.target = codec ? 0 : 1.5;
    switch (peer) {
        case Peer::none: break;
        case Peer::stb:
#if defined(VOLA_BENCH_STB)
            c.peer_name = "stb_image";
            c.peer = [bytes] {
                int w = 0, h = 0, n = 0;
                stbi_uc* p = stbi_load_from_memory(bytes->data(), int(bytes->size()), &w, &h, &n, 4);
                benchmark::DoNotOptimize(p);
                stbi_image_free(p);
            };
#endif
            break;
        case Peer::spng:
#if defined(VOLA_BENCH_PNG)
            c.peer_name = "libspng";
            c.peer = [bytes] {
                spng_ctx* ctx = spng_ctx_new(0);
                spng_set_png_buffer(ctx, bytes->data(), bytes->size());
                size_t n = 0;
                spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n);
                void* out = std::malloc(n);
                spng_decode_image(ctx, out, n, SPNG_FMT_RGBA8, 0);
                benchmark::DoNotOptimize(out);
                std::free(out);
                spng_ctx_free(ctx);
            };
            c.peer_target = 1.10;
#endif
            break;
        case Peer::libjpeg:
#if defined(VOLA_BENCH_JPEG)
            c.peer_name = "libjpeg-turbo";
            c.peer = [bytes] {
                jpeg_decompress_struct d{};
                jpeg_error_mgr e{};
                d.err = jpeg_std_error(&e);
                jpeg_create_decompress(&d);
                jpeg_mem_src(&d, bytes->data(), static_cast<unsigned long>(bytes->size()));
                jpeg_read_header(&d, TRUE);
                d.out_color_space = JCS_EXT_RGBA;
                jpeg_start_decompress(&d);
                const size_t row = size_t(d.output_width) * 4;
                auto* out = static_cast<uint8_t*>(std::malloc(row * d.output_height));
                while (d.output_scanline < d.output_height) {
                    JSAMPROW r = out + size_t(d.output_scanline) * row;
                    jpeg_read_scanlines(&d, &r, 1);
                }
                jpeg_finish_decompress(&d);
                jpeg_destroy_decompress(&d);
                benchmark::DoNotOptimize(out);
                std::free(out);
            };
            c.peer_target = 1.10;
#endif
            break;
    }
    if (pillow) {
        c.other_name = "Pillow";
        c.other = [file] { return pillow_seconds(file); };
    }
    return c;
}

// vola_save_memory of the photo beside the format's own writer of the same
// picture to a file.
struct SaveJob {
    vola_picture pic;
    vola_save_options options;
};

Case save_case(const std::string& what) {
    const int w = width(), h = height();
    auto job = std::make_shared<SaveJob>();
    job->pic = picture_of(w, h, photo_rgba().data());
    vola_save_options_init(&job->options);
    const std::string out = path("peer-written-" + what);
    Case c;
    c.bytes = pixels() * 4;
    if (what == "sgi") {
        job->options.format = VOLA_FILE_SGI;
        job->options.channels = 3;
        job->options.bits_per_sample = 8;
        c.peer_name = "vola_write_rgb";
        c.peer = [out, w, h] { vola_write_rgb(out.c_str(), photo_rgba().data(), w, 3, 1, 4, 1, w, h); };
    } else if (what == "tpx") {
        job->options.format = VOLA_FILE_TPX;
        c.peer_name = "vola_write_tpx";
        c.peer = [out, w, h] { vola_write_tpx(out.c_str(), photo_rgba().data(), w, 3, 4, 1, w, h, 0); };
    } else if (what == "bmp8" || what == "tim8") {
        // An indexed picture: indices and palette only.
        job->pic.rgba = nullptr;
        job->pic.indices = const_cast<uint8_t*>(photo_index_bytes().data());
        job->pic.palette = const_cast<uint8_t*>(palette_rgba().data());
        job->pic.palette_size = 256;
        job->pic.palette_rows = 1;
        job->options.bits_per_pixel = 8;
        c.bytes = pixels();
        if (what == "bmp8") {
            job->options.format = VOLA_FILE_BMP;
            c.peer_name = "vola_write_bmp";
            c.peer = [out, w, h] {
                vola_write_bmp(out.c_str(), photo_index_bytes().data(), w, 8, 1, 1, w, h,
                               palette_bgrx().data(), 256);
            };
        } else {
            job->options.format = VOLA_FILE_TIM;
            job->options.flags |= VOLA_SAVE_TIM_ANY_PLACE;  // the photo is larger than the frame buffer
            c.peer_name = "WriteTIM";
            c.peer = [out, w, h] {
                WriteTIM(out.c_str(), photo_index_bytes().data(), w / 2, h, 0, 0, 8, 0,
                         clut_xrgb().data(), 0, 480);
            };
        }
    } else if (what == "tim16") {
        job->options.format = VOLA_FILE_TIM;
        job->options.flags |= VOLA_SAVE_TIM_ANY_PLACE;
        job->options.bits_per_pixel = 16;
        c.peer_name = "WriteTIM";
        c.peer = [out, w, h] { WriteTIM(out.c_str(), photo_bgrx64().data(), w, h, 0, 0, 15, 0, nullptr, 0, 0); };
    } else {
        return {};
    }
    auto size = std::make_shared<size_t>(0);
    c.run = [job, size] {
        void* data = nullptr;
        const int st = vola_save_memory(&job->pic, &job->options, &data, size.get(), nullptr);
        benchmark::DoNotOptimize(data);
        vola_free(data);
        return st;
    };
    {
        void* data = nullptr;
        vola_message m{};
        if (vola_save_memory(&job->pic, &job->options, &data, size.get(), &m) != VOLA_STATUS_OK) {
            c.run = nullptr;
            c.skip = std::string("vola_save_memory: ") + m.text;
            return c;
        }
        vola_free(data);
    }
    c.limit = write_limit(c.bytes, *size);
    c.check = [job]() -> std::string {
        void* data = nullptr;
        size_t n = 0;
        if (vola_save_memory(&job->pic, &job->options, &data, &n, nullptr) != VOLA_STATUS_OK)
            return "the save fails";
        vola_picture* back = nullptr;
        const int st = vola_load_memory(data, n, nullptr, &back, nullptr);
        std::string why;
        if (st != VOLA_STATUS_OK) why = "the saved bytes do not load";
        else if (back->width != job->pic.width || back->height != job->pic.height) why = "wrong size";
        vola_picture_free(back);
        vola_free(data);
        return why;
    };
    c.peer_target = 1.10;
    // An indexed TIM is little more than the indices and a CLUT: held to
    // the limit too.
    if (what == "tim8") c.target = 2.0;
    return c;
}

// The 1024 x 1024 photo, and a PPM of it for ImageMagick.
constexpr int REDUCE_SIZE = 1024;
const std::string& reduce_ppm() {
    return input("photo1024.ppm", [](const std::string& p) {
        const Bytes& rgba = photo_rgbx32(REDUCE_SIZE);
        std::string head = "P6\n" + std::to_string(REDUCE_SIZE) + " " + std::to_string(REDUCE_SIZE) + "\n255\n";
        Bytes f(head.begin(), head.end());
        for (size_t i = 0; i < rgba.size(); i += 4) f.insert(f.end(), &rgba[i], &rgba[i] + 3);
        return write_bytes(p, f);
    });
}

// A palette of the given number of colours spread over the RGB cube (2 x 4
// x 2 levels for 16, 8 x 8 x 4 for 256), as RGBA entries.
const Bytes& cube_palette(int colours) {
    static Bytes p16, p256;
    Bytes& p = colours == 16 ? p16 : p256;
    if (p.empty()) {
        const int nr = colours == 16 ? 2 : 8, ng = colours == 16 ? 4 : 8, nb = colours == 16 ? 2 : 4;
        for (int r = 0; r < nr; ++r)
            for (int g = 0; g < ng; ++g)
                for (int b = 0; b < nb; ++b) {
                    p.push_back(uint8_t(255 * r / (nr - 1)));
                    p.push_back(uint8_t(255 * g / (ng - 1)));
                    p.push_back(uint8_t(255 * b / (nb - 1)));
                    p.push_back(255);
                }
    }
    return p;
}

// The same palette as a one-row PPM, for ImageMagick's -remap.
const std::string& cube_ppm(int colours) {
    return input("cube" + std::to_string(colours) + ".ppm", [colours](const std::string& p) {
        const Bytes& pal = cube_palette(colours);
        std::string head = "P6\n" + std::to_string(colours) + " 1\n255\n";
        Bytes f(head.begin(), head.end());
        for (size_t i = 0; i < pal.size(); i += 4) f.insert(f.end(), &pal[i], &pal[i] + 3);
        return write_bytes(p, f);
    });
}

// Colour reduction of the 1024 x 1024 photo through vola_save_memory to an
// indexed TIM: with a palette the layer makes (make_indexed), beside
// ImageMagick's -colors, or onto a given palette (map_to_palette), beside
// ImageMagick's -remap of the same palette.
Case reduce_case(int colours, bool dither, bool given_palette) {
    auto job = std::make_shared<SaveJob>();
    job->pic = picture_of(REDUCE_SIZE, REDUCE_SIZE, photo_rgbx32(REDUCE_SIZE).data());
    vola_save_options_init(&job->options);
    job->options.format = VOLA_FILE_TIM;
    job->options.flags |= VOLA_SAVE_TIM_ANY_PLACE;  // 1024 rows: taller than the frame buffer
    job->options.bits_per_pixel = colours == 16 ? 4 : 8;
    job->options.dither = dither ? VOLA_DITHER_FLOYD_STEINBERG : VOLA_DITHER_NONE;
    if (given_palette) {
        job->options.palettes = cube_palette(colours).data();
        job->options.palette_length = colours;
        job->options.palette_count = 1;
    }
    Case c;
    c.bytes = size_t(REDUCE_SIZE) * REDUCE_SIZE * 4;
    auto run = [job] {
        void* data = nullptr;
        size_t n = 0;
        const int st = vola_save_memory(&job->pic, &job->options, &data, &n, nullptr);
        vola_free(data);
        return st;
    };
    {
        void* data = nullptr;
        size_t n = 0;
        vola_message m{};
        if (vola_save_memory(&job->pic, &job->options, &data, &n, &m) != VOLA_STATUS_OK) {
            c.skip = std::string("vola_save_memory: ") + m.text;
            return c;
        }
        vola_free(data);
    }
    c.run = run;
    c.check = [job, colours]() -> std::string {
        void* data = nullptr;
        size_t n = 0;
        if (vola_save_memory(&job->pic, &job->options, &data, &n, nullptr) != VOLA_STATUS_OK)
            return "the save fails";
        vola_picture* back = nullptr;
        std::string why;
        if (vola_load_memory(data, n, nullptr, &back, nullptr) != VOLA_STATUS_OK)
            why = "the saved bytes do not load";
        else if (back->palette_size > colours)
            why = "palette of " + std::to_string(back->palette_size) + " entries";
        vola_picture_free(back);
        vola_free(data);
        return why;
    };
    const std::string& ppm = reduce_ppm();
    const std::string how = given_palette ? " -remap '" + cube_ppm(colours) + "'"
                                          : " -colors " + std::to_string(colours);
    const std::string convert = "convert '" + ppm + "'" +
                                (dither ? " -dither FloydSteinberg" : " +dither") + how + " null:";
    c.other_name = "ImageMagick";
    c.other = [convert] { return command_seconds(convert); };
    c.other_base = [ppm] { return command_seconds("convert '" + ppm + "' null:"); };
    return c;
}

// The whole conversion of the photo's top 1024 x 512 (a 4-bit TIM of it
// fills the frame buffer's height) from PNG by the vola tool
// (VOLA_BENCH_TOOL; scripts/bench.sh builds it), one process a run, to a
// 4-bit TIM or a 4- or 8-bit BMP (colours reduced at 8-bit precision),
// beside ImageMagick's convert making a 16- or 256-colour BMP of the same
// PNG (it reads TIM but does not write it). Both without dithering.
Case tool_case(const std::string& target, int bpp) {
    Case c;
    const char* tool = std::getenv("VOLA_BENCH_TOOL");
    if (!tool || access(tool, X_OK) != 0) {
        c.skip = "the vola tool is not built (set VOLA_BENCH_TOOL)";
        return c;
    }
    const std::string png = input("photo1024x512.png", [](const std::string& p) {
        return save_with_layer(p, VOLA_FILE_PNG, REDUCE_SIZE, REDUCE_SIZE / 2, photo_rgbx32(REDUCE_SIZE).data());
    });
    if (png.empty()) return c;
    const std::string made = path("tool-out." + target);
    const std::string command = "'" + std::string(tool) + "' convert '" + png + "' '" + made + "' --bpp " +
                                std::to_string(bpp) + " >/dev/null 2>&1";
    c.run = [command] { return std::system(command.c_str()); };
    c.bytes = size_t(REDUCE_SIZE) * (REDUCE_SIZE / 2) * 4;
    c.check = [made, bpp]() -> std::string {
        const Bytes b = read_bytes(made);
        vola_picture* p = nullptr;
        if (vola_load_memory(b.data(), b.size(), nullptr, &p, nullptr) != VOLA_STATUS_OK)
            return "the file does not load";
        std::string why;
        if (p->width != REDUCE_SIZE || p->bits_per_pixel != bpp) why = "not a picture of the photo at that depth";
        vola_picture_free(p);
        return why;
    };
    const std::string bmp = path("imagemagick-out.bmp");
    const std::string colours = std::to_string(1 << bpp);
    c.other_name = "ImageMagick";
    c.other = [png, bmp, colours] {
        return command_seconds("convert '" + png + "' +dither -colors " + colours + " 'BMP3:" + bmp + "'");
    };
    c.other_base = [png] { return command_seconds("convert '" + png + "' null:"); };
    c.other_target = 0.5;
    return c;
}

void register_cases() {
    add("load/bmp8", [] { return load_case("8.bmp", Peer::stb, true); });
    add("load/bmp4", [] { return load_case("4.bmp", Peer::stb, false); });
    add("load/tim8", [] { return load_case("8.tim", Peer::none, false); });
    add("load/tim16", [] { return load_case("16.tim", Peer::none, false); });
    add("load/sgi-rle8z3", [] { return load_case("rle8z3.rgb", Peer::none, true); });
    add("load/sgi-verbatim8z3", [] { return load_case("verbatim8z3.rgb", Peer::none, false); });
    add("load/tpx3", [] { return load_case("3.tpx", Peer::none, false); });
    add("load/tiff-lzw8z3", [] { return load_case("lzw8z3.tif", Peer::none, false); });
    add("load/tiff-lzw16z3", [] { return load_case("lzw16z3.tif", Peer::none, false); });
    add("load/tiff-predictor8z3", [] { return load_case("predictor8z3.tif", Peer::none, false); });
#if defined(VOLA_BENCH_PNG)
    add("load/png", [] { return load_case("rgb.png", Peer::spng, true); });
    add("load/png/stb_image", [] { return load_case("rgb.png", Peer::stb, false); });
#endif
#if defined(VOLA_BENCH_JPEG)
    add("load/jpeg", [] { return load_case("q90.jpg", Peer::libjpeg, true); });
    add("load/jpeg/stb_image", [] { return load_case("q90.jpg", Peer::stb, false); });
#endif
    for (const char* what : {"bmp8", "tim8", "tim16", "sgi", "tpx"})
        add(std::string("save/") + what, [what] { return save_case(what); });
    add("tool/png-to-tim4", [] { return tool_case("tim", 4); });
    add("tool/png-to-bmp4", [] { return tool_case("bmp", 4); });
    add("tool/png-to-bmp8", [] { return tool_case("bmp", 8); });
    for (bool given : {false, true})
        for (int colours : {16, 256})
            for (bool dither : {false, true})
                add("reduce/tim" + std::to_string(colours == 16 ? 4 : 8) + "-" + std::to_string(colours) +
                        (given ? "/given-palette" : "/own-palette") +
                        (dither ? "/floyd-steinberg" : "/none"),
                    [colours, dither, given] { return reduce_case(colours, dither, given); });
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    return vbench::main(argc, argv);
}
