// Loading pictures of every format through the library's readers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "buffer.h"
#include "picture.h"
#include "vola.h"

namespace vola::tool::legacy {

bool checked_mul(size_t a, size_t b, size_t* out) { return !__builtin_mul_overflow(a, b, out); }

bool checked_mul(size_t a, size_t b, size_t c, size_t* out) {
    size_t ab;
    return checked_mul(a, b, &ab) && checked_mul(ab, c, out);
}

std::string status_text(int status) {
    if (status == VOLA_NO_MEMORY) return "out of memory (status -3)";
    return vola_error_string(status);
}

namespace {

bool g_verbose = false;

// Size of the file at path, or -1 when it cannot be examined.
long long file_size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return (long long)st.st_size;
}

// Reads up to n bytes from the start of path; returns the count, or -1 with
// errno set when the file cannot be opened or read.
ssize_t read_head(const std::string& path, uint8_t* buf, size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    ::close(fd);
    return ssize_t(got);
}

// Refuses empty and oversized pictures before any buffer is sized from them.
bool check_dimensions(long long w, long long h, std::string& err) {
    if (w <= 0 || h <= 0) {
        err = "the picture has no pixels (" + std::to_string(w) + " x " + std::to_string(h) + ")";
        return false;
    }
    if (uint64_t(w) * uint64_t(h) > MAX_PIXELS) {
        err = "the picture is too large for the tool (" + std::to_string(w) + " x " +
              std::to_string(h) + " pixels; at most " + std::to_string(MAX_PIXELS) + ")";
        return false;
    }
    return true;
}

// An uncompressed file must hold its pixel data: a header that claims more
// than the file holds is refused before buffers of that size are made.
bool check_holds(const std::string& path, uint64_t data_bytes, std::string& err) {
    long long size = file_size(path);
    if (size >= 0 && data_bytes > uint64_t(size)) {
        err = "the header describes " + std::to_string(data_bytes) +
              " bytes of pixel data but the file holds only " + std::to_string(size) + " bytes";
        return false;
    }
    return true;
}

// Makes the palette cover every index used, with black for entries the file
// did not supply, and at least one entry.
void complete_palette(Picture& pic) {
    uint8_t top = 0;
    for (uint8_t i : pic.indices) top = std::max(top, i);
    if (pic.palette.size() > 256) pic.palette.resize(256);
    if (pic.palette.size() < size_t(top) + 1) pic.palette.resize(size_t(top) + 1, Rgb{0, 0, 0});
}

// Takes palette entries in the Bgrx32 layout.
void palette_from_bgrx(Picture& pic, const uint8_t* bgrx, size_t entries) {
    pic.palette.resize(entries);
    for (size_t i = 0; i < entries; ++i)
        pic.palette[i] = Rgb{bgrx[4 * i + 2], bgrx[4 * i + 1], bgrx[4 * i]};
}

// Copies index rows that lie stride bytes apart into the picture's packed rows.
void indices_from_rows(Picture& pic, const uint8_t* rows, size_t stride) {
    const size_t w = size_t(pic.width);
    pic.indices.resize(pic.pixel_count());
    for (int y = 0; y < pic.height; ++y)
        std::memcpy(pic.indices.data() + size_t(y) * w, rows + size_t(y) * stride, w);
}

// Widens one 16-bit sample per pixel into grey Bgrx64 pixels.
void pixels_from_grey(Picture& pic, const uint16_t* grey) {
    const size_t n = pic.pixel_count();
    pic.pixels.resize(n * 4);
    uint16_t* out = pic.pixels.data();
    for (size_t i = 0; i < n; ++i) {
        out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = grey[i];
        out[4 * i + 3] = 0;
    }
}

// Hands a read buffer to the picture: grey samples (one per pixel) are
// widened to Bgrx64, four-sample pixels are taken as they are.
void take_pixels(Picture& pic, Buffer<uint16_t>&& buf, bool grey, int colour_channels,
                 int sample_bits) {
    if (grey)
        pixels_from_grey(pic, buf.data());
    else
        pic.pixels = std::move(buf);
    pic.channels = grey ? 1 : colour_channels;
    pic.sample_bits = sample_bits;
}

// A 5-bit TIM channel that ReadTIM gives as c << 3, widened to full scale
// as the picture layer reads it: (c << 3) | (c >> 2).
uint8_t widen5(uint8_t v) { return uint8_t((v & 0xF8) | (v >> 5)); }

// Reads a 4-, 8- or 16-bit TIM file: indices and CLUT, or 5-bit colours.
bool load_tim(const std::string& path, Picture& pic, std::string& err) {
    TimInfo t;
    if (!tim_info(path, t, err)) return false;
    if (t.flags != 2 && t.flags != 8 && t.flags != 9) {
        err = "TIM files with flags " + std::to_string(t.flags) +
              " are not read by the library (it reads 4-bit and 8-bit files with a CLUT "
              "and 16-bit files, flags 8, 9 and 2)";
        return false;
    }
    if (!check_dimensions(t.width, t.height, err)) return false;
    const int per_word = t.flags == 8 ? 4 : t.flags == 9 ? 2 : 1;
    if (!check_holds(path, uint64_t(t.width / per_word) * uint64_t(t.height) * 2, err))
        return false;

    pic.width = t.width;
    pic.height = t.height;
    const size_t n = pic.pixel_count();
    Buffer<uint32_t> rgbx(n);
    Buffer<uint8_t> idx(n);
    uint32_t clut[256] = {};
    if (const char* e = ReadTIM(path.c_str(), rgbx.data(), idx.data(), clut)) {
        err = e;
        return false;
    }
    pic.sample_bits = 5;
    pic.has_position = true;
    pic.x = t.x;
    pic.y = t.y;
    if (t.flags & 8) {
        pic.has_clut = true;
        pic.clut_x = t.clutX;
        pic.clut_y = t.clutY;
        pic.indexed = true;
        pic.indices = std::move(idx);
        const size_t full = t.flags == 8 ? 16 : 256;
        const size_t held = std::min(full, size_t(std::max(t.clutEntries, 1)));
        pic.palette.resize(held);
        for (size_t i = 0; i < held; ++i) {
            const uint32_t e = clut[i];  // Xrgb32
            pic.palette[i] = Rgb{widen5(uint8_t(e >> 8)), widen5(uint8_t(e >> 16)), widen5(uint8_t(e >> 24))};
        }
        complete_palette(pic);
    } else {
        pic.pixels.resize(n * 4);
        uint16_t* out = pic.pixels.data();
        for (size_t i = 0; i < n; ++i) {
            const uint32_t p = rgbx[i];
            out[4 * i] = uint16_t(widen5(uint8_t(p >> 16)) << 8);
            out[4 * i + 1] = uint16_t(widen5(uint8_t(p >> 8)) << 8);
            out[4 * i + 2] = uint16_t(widen5(uint8_t(p)) << 8);
            out[4 * i + 3] = 0;
        }
        pic.channels = 3;
    }
    return true;
}

// Reads a 1-, 4- or 8-bit BMP file as indices and its palette.
bool load_bmp(const std::string& path, const ImageInfo& info, Picture& pic, std::string& err) {
    const int bits = info.bits_per_pixel;
    if (bits != 1 && bits != 4 && bits != 8) {
        // The reader checks the header and the depth before it fills any
        // buffer, so it can give its own verdict on tiny ones.
        uint8_t pixel[8], index[4], palette[4 << 8];
        int status;
        {
            LibraryOutput quiet(LibraryOutput::Chatter);
            status = vola_read_bmp(path.c_str(), pixel, 0, 4, 1, index, palette);
        }
        err = status_text(status == 0 ? VOLA_NO_SUPPORT : status);
        if (status == 0 || status == VOLA_NO_SUPPORT)
            err += ": " + std::to_string(bits) +
                   "-bit BMP (the library reads 1-, 4- and 8-bit palette files)";
        return false;
    }
    // A negative height marks a picture stored top row first.
    const long long w = info.width;
    const long long h = info.height < 0 ? -(long long)info.height : info.height;
    if (!check_dimensions(w, h, err)) return false;
    const uint64_t row_bytes = ((uint64_t(bits) * uint64_t(w) + 31) / 32) * 4;
    if (!check_holds(path, row_bytes * uint64_t(h), err)) return false;

    pic.width = int(w);
    pic.height = int(h);
    const size_t n = pic.pixel_count();
    const size_t stride = (size_t(w) + 3) & ~size_t(3);
    size_t rgbx_bytes, index_bytes;
    if (!checked_mul(n, 4, &rgbx_bytes) || !checked_mul(stride, size_t(h), &index_bytes)) {
        err = "the picture is too large for the tool";
        return false;
    }
    Buffer<uint8_t> rgbx(rgbx_bytes);
    Buffer<uint8_t> idx(index_bytes);
    uint8_t palette[4 << 8] = {};
    int status;
    {
        LibraryOutput quiet(LibraryOutput::Chatter);
        status = vola_read_bmp(path.c_str(), rgbx.data(), 0, 4, 1, idx.data(), palette);
    }
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    const int full = 1 << bits;
    const int entries = info.palette_entries > 0 ? std::min(info.palette_entries, full) : full;
    pic.indexed = true;
    indices_from_rows(pic, idx.data(), stride);
    palette_from_bgrx(pic, palette, size_t(entries));
    complete_palette(pic);
    return true;
}

// Reads an SGI file as 16-bit grey or Bgrx64 samples.
bool load_sgi(const std::string& path, const ImageInfo& info, Picture& pic, std::string& err) {
    const int z = info.samples_per_pixel;
    const int bpc = info.bytes_per_sample;
    if (!check_dimensions(info.width, info.height, err)) return false;
    uint8_t head[4] = {};
    if (read_head(path, head, sizeof head) == ssize_t(sizeof head) && head[2] != 1 && z > 0 &&
        bpc > 0) {
        // Verbatim files hold every sample after the 512-byte header.
        const uint64_t data = uint64_t(info.width) * uint64_t(info.height) * uint64_t(z) *
                              uint64_t(bpc);
        if (!check_holds(path, 512 + data, err)) return false;
    }
    pic.width = info.width;
    pic.height = info.height;
    const size_t n = pic.pixel_count();
    const bool grey = z == 1;
    Buffer<uint16_t> buf(n * (grey ? 1 : 4));
    const int status = vola_read_rgb(path.c_str(), buf.data(), info.width, grey ? 1 : 4, 2);
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    take_pixels(pic, std::move(buf), grey, z == 4 ? 4 : 3, bpc == 2 ? 16 : 8);
    return true;
}

// Reads a TIFF file: palette files as indices and palette, others as 16-bit samples.
bool load_tiff(const std::string& path, const ImageInfo& info, Picture& pic, std::string& err) {
    if (!check_dimensions(info.width, info.height, err)) return false;
    pic.width = info.width;
    pic.height = info.height;
    const size_t n = pic.pixel_count();
    int status;
    if (info.palette_entries > 0) {
        if (info.palette_entries > 256) {
            err = std::string(vola_error_string(VOLA_NO_SUPPORT)) +
                  ": palette TIFF of more than 8 bits per index";
            return false;
        }
        const size_t stride = (size_t(info.width) + 3) & ~size_t(3);
        Buffer<uint8_t> idx(stride * size_t(info.height));
        Buffer<uint16_t> bgrx(n * 4);
        uint8_t palette[4 * 256] = {};
        status = vola_read_tif(path.c_str(), bgrx.data(), info.width, 4, 2, idx.data(), palette);
        if (status != 0) {
            err = status_text(status);
            return false;
        }
        pic.indexed = true;
        indices_from_rows(pic, idx.data(), stride);
        palette_from_bgrx(pic, palette, size_t(info.palette_entries));
        complete_palette(pic);
        return true;
    }
    const int s = info.samples_per_pixel;
    const bool grey = s == 1;
    Buffer<uint16_t> buf(n * (grey ? 1 : 4));
    status = vola_read_tif(path.c_str(), buf.data(), info.width, grey ? 1 : 4, 2, nullptr, nullptr);
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    take_pixels(pic, std::move(buf), grey, s == 4 ? 4 : 3, info.bytes_per_sample == 2 ? 16 : 8);
    return true;
}

// Reads an ILBM file as indices and its colour table.
bool load_lbm(const std::string& path, Picture& pic, std::string& err) {
    ImageInfo info;
    if (!lbm_info(path, info, err)) return false;
    if (!check_dimensions(info.width, info.height, err)) return false;
    const long long entries = info.palette_entries;
    if (entries < 0 || !check_holds(path, uint64_t(entries) * 3, err)) {
        if (err.empty()) err = "the colour table length is negative";
        return false;
    }
    pic.width = info.width;
    pic.height = info.height;
    const size_t n = pic.pixel_count();
    Buffer<uint8_t> rgbx(n * 4);
    Buffer<uint8_t> idx(n);
    std::vector<uint8_t> palette(size_t(std::max<long long>(entries, 1)) * 4, 0);
    int status;
    {
        LibraryOutput diag(LibraryOutput::Diagnostics);
        status = vola_read_lbm(path.c_str(), rgbx.data(), 0, 4, 1, idx.data(), palette.data());
    }
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    pic.indexed = true;
    pic.indices = std::move(idx);
    palette_from_bgrx(pic, palette.data(), size_t(std::min<long long>(entries, 256)));
    complete_palette(pic);
    return true;
}

// Parses a TPX header number field the way the library does: blanks, then
// an optionally signed decimal of at most the field's width.
long tpx_number(const uint8_t* field, size_t width) {
    char text[16] = {};
    std::memcpy(text, field, std::min(width, sizeof text - 1));
    return std::strtol(text, nullptr, 10);
}

// Reads a TPX frame or field as 16-bit samples; lines the file lacks are black.
bool load_tpx(const std::string& path, const ImageInfo& info, Picture& pic, std::string& err) {
    if (!check_dimensions(info.width, info.height, err)) return false;
    const int s = info.samples_per_pixel;
    uint8_t head[128];
    if (read_head(path, head, sizeof head) == ssize_t(sizeof head)) {
        const long lines = tpx_number(head + 40, 8);
        const int step = head[64] == ' ' && (head[65] == 'O' || head[65] == 'E') ? 2 : 1;
        pic.field = step == 1 ? 0 : head[65] == 'O' ? 1 : 2;
        if (lines > 0 && s > 0) {
            const uint64_t rows = (uint64_t(lines) + step - 1) / step;
            if (!check_holds(path, 128 + rows * uint64_t(info.width) * uint64_t(s), err))
                return false;
        }
    }
    pic.width = info.width;
    pic.height = info.height;
    const size_t n = pic.pixel_count();
    const bool grey = s == 1;
    // The other field's lines are not in the file: they stay black.
    Buffer<uint16_t> buf(n * (grey ? 1 : 4));
    std::fill(buf.begin(), buf.end(), uint16_t(0));
    const int status = vola_read_tpx(path.c_str(), buf.data(), info.width, grey ? 1 : 4, 2);
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    take_pixels(pic, std::move(buf), grey, s == 4 ? 4 : 3, 8);
    return true;
}

}  // namespace

bool tim_info(const std::string& path, TimInfo& t, std::string& err) {
    if (const char* e = GetTIMInfo(path.c_str(), &t)) {
        err = e;
        return false;
    }
    return true;
}

bool lbm_info(const std::string& path, ImageInfo& info, std::string& err) {
    LibraryOutput diag(LibraryOutput::Diagnostics);
    const ImageInfo* p = vola_get_lbm_image_info(path.c_str());
    if (!p) {
        err = "not a readable ILBM file (it needs FORM, BMHD and CMAP chunks in that order)";
        return false;
    }
    info = *p;
    return true;
}

Format detect_format(const std::string& path, std::string& err) {
    uint8_t head[4] = {};
    const ssize_t got = read_head(path, head, sizeof head);
    if (got < 0) {
        err = std::strerror(errno);
        return Format::Unknown;
    }
    if (got == 4 && head[0] == 0x10 && head[1] == 0 && head[2] == 0 && head[3] == 0)
        return Format::Tim;
    if (got == 4 && std::memcmp(head, "FORM", 4) == 0) return Format::Lbm;
    const ImageInfo* info = vola_get_image_info(path.c_str());
    if (!info) {
        const long long size = file_size(path);
        if (size >= 0 && size < 72)
            err = "not a recognised picture (fewer than 72 bytes)";
        else if (file_desc && file_desc->format == VOLA_FORMAT_TIFF)
            err = "not a readable TIFF file (libtiff cannot open it or a required tag is missing)";
        else
            err = "not a recognised picture";
        return Format::Unknown;
    }
    switch (info->format) {
        case VOLA_FORMAT_TIFF: return Format::Tiff;
        case VOLA_FORMAT_TPX: return Format::Tpx;
        case VOLA_FORMAT_SGI: return Format::Sgi;
        case VOLA_FORMAT_BMP: return Format::Bmp;
        case VOLA_FORMAT_FFD8: return Format::Ffd8;
        default: err = "not a recognised picture"; return Format::Unknown;
    }
}

bool load_picture(const std::string& path, Picture& pic, std::string& err) {
    pic = Picture{};
    const Format f = detect_format(path, err);
    if (f == Format::Unknown) return false;
    pic.source = f;
    try {
        switch (f) {
            case Format::Tim: return load_tim(path, pic, err);
            case Format::Lbm: return load_lbm(path, pic, err);
            case Format::Ffd8:
                err = "FF D8 rasters are recognised but the library has no reader for them";
                return false;
            default: break;
        }
        // detect_format left this file's values in the shared record.
        const ImageInfo info = *file_desc;
        switch (f) {
            case Format::Bmp: return load_bmp(path, info, pic, err);
            case Format::Sgi: return load_sgi(path, info, pic, err);
            case Format::Tiff: return load_tiff(path, info, pic, err);
            case Format::Tpx: return load_tpx(path, info, pic, err);
            default: break;
        }
    } catch (const std::bad_alloc&) {
        pic = Picture{};
        err = "out of memory";
        return false;
    }
    err = "not a recognised picture";
    return false;
}

void set_library_chatter(bool verbose) { g_verbose = verbose; }

LibraryOutput::LibraryOutput(Kind kind) {
    std::fflush(stdout);
    int target = -1;
    if (kind == Diagnostics || g_verbose)
        target = ::dup(STDERR_FILENO);
    else
        target = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target < 0) return;
    saved_ = ::dup(STDOUT_FILENO);
    if (saved_ >= 0 && ::dup2(target, STDOUT_FILENO) < 0) {
        ::close(saved_);
        saved_ = -1;
    }
    ::close(target);
}

LibraryOutput::~LibraryOutput() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
}

}  // namespace vola::tool::legacy
