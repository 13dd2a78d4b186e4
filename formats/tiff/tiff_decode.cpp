// The TIFF decoder: opening files and memory through libtiff, the
// directory's tags, and the stored rows of an image, for both faces.
#include "tiff_codec.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace vola::tiff {
namespace {

// ---- Diagnostics ----

// Keeps the first error's text; returning 1 tells libtiff it is handled, so
// the process-wide handlers never see it.
int keep_first_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    auto* d = static_cast<Diagnostics*>(user);
    if (d && !d->seen) {
        std::vsnprintf(d->first, sizeof d->first, fmt, ap);
        d->seen = true;
    }
    return 1;
}

// The tags whose loss changes the pixels; libtiff's names for them.
constexpr const char* NEEDED_TAGS[] = {
    "ImageWidth", "ImageLength", "BitsPerSample", "Compression", "PhotometricInterpretation", "FillOrder",
    "StripOffsets", "Orientation", "SamplesPerPixel", "RowsPerStrip", "StripByteCounts", "PlanarConfiguration",
    "Predictor", "ColorMap", "TileWidth", "TileLength", "TileOffsets", "TileByteCounts", "InkSet", "ExtraSamples",
    "SampleFormat", "JPEGTables", "YCbCrCoefficients", "YCbCrSubsampling", "YCbCrPositioning",
    "ReferenceBlackWhite", "ImageDepth", "TileDepth",
};

// True when a "tag ignored" warning (text as formatted) names a tag the
// pixels need. libtiff quotes the name: IO error during reading of "X"; ...
bool names_needed_tag(const char* text) {
    const char* open = std::strchr(text, '"');
    const char* close = open ? std::strchr(open + 1, '"') : nullptr;
    if (!close) return true;  // no name to judge by: take the safe side
    const size_t n = size_t(close - open - 1);
    for (const char* tag : NEEDED_TAGS)
        if (std::strlen(tag) == n && std::memcmp(tag, open + 1, n) == 0) return true;
    return false;
}

// Drops warnings but libjpeg's, which tell of damaged data, and those of the
// data of a needed tag that could not be read.
int keep_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* d = static_cast<Diagnostics*>(user);
    if (!d || !fmt) return 1;
    if (!d->jpeg_seen && module && std::strcmp(module, "JPEGLib") == 0) {
        std::vsnprintf(d->jpeg, sizeof d->jpeg, fmt, ap);
        d->jpeg_seen = true;
    } else if (!d->lost_seen && std::strstr(fmt, "IO error during reading of")) {
        char text[sizeof d->lost];
        std::vsnprintf(text, sizeof text, fmt, ap);
        if (names_needed_tag(text)) {
            std::memcpy(d->lost, text, sizeof text);
            d->lost_seen = true;
        }
    }
    return 1;
}

// ---- Client procedures over memory ----

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemoryFile*>(h);
    return read_at(f->data, f->size, f->pos, buf, n);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    const toff_t r = seek_to(f->pos, f->size, off, whence);
    if (r != toff_t(-1)) f->pos = r;
    return r;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }
// The bytes are already in memory: libtiff reads strips straight from them.
int mem_map(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemoryFile*>(h);
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}
void mem_unmap(thandle_t, void*, toff_t) {}

}  // namespace

// New offset after a seek of off from whence, or all ones when it would be
// negative or beyond what a TIFF file can address.
toff_t seek_to(uint64_t pos, uint64_t size, toff_t off, int whence) {
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : whence == SEEK_END ? size : ~uint64_t(0);
    if (base == ~uint64_t(0)) return toff_t(-1);
    // libtiff passes negative relative offsets as wrapped unsigned values.
    const int64_t delta = int64_t(off);
    if (whence == SEEK_SET) return delta < 0 ? toff_t(-1) : off;
    if (delta < 0 && uint64_t(-(delta + 1)) + 1 > base) return toff_t(-1);
    const uint64_t r = base + uint64_t(delta);
    if (delta > 0 && r < base) return toff_t(-1);
    return toff_t(r);
}

TiffOptions reporting_options(Diagnostics& diag, uint64_t max_alloc) {
    TiffOptions o(TIFFOpenOptionsAlloc());
    if (o) {
        TIFFOpenOptionsSetErrorHandlerExtR(o.get(), keep_first_error, &diag);
        TIFFOpenOptionsSetWarningHandlerExtR(o.get(), keep_warning, &diag);
        TIFFOpenOptionsSetMaxSingleMemAlloc(o.get(), tmsize_t(max_alloc));
    }
    return o;
}

tmsize_t read_at(const uint8_t* data, uint64_t size, uint64_t& pos, void* buf, tmsize_t n) {
    if (n < 0) return -1;
    if (pos >= size) return 0;
    const size_t take = size_t(std::min<uint64_t>(uint64_t(n), size - pos));
    std::memcpy(buf, data + pos, take);
    pos += take;
    return tmsize_t(take);
}

TiffHandle open_file(const char* path, Diagnostics& diag, int* status) {
    *status = VOLA_BAD_OPEN;
    if (!path) return TiffHandle();
    TiffOptions opts = reporting_options(diag, MAX_WORK_BUFFER);
    if (!opts) {
        *status = VOLA_NO_MEMORY;
        return TiffHandle();
    }
    TiffHandle tiff(TIFFOpenExt(path, "r", opts.get()));
    if (tiff) *status = VOLA_OK;
    return tiff;
}

TiffHandle open_memory(MemoryFile& file, Diagnostics& diag, uint64_t max_alloc, int* status) {
    *status = VOLA_BAD_OPEN;
    TiffOptions opts = reporting_options(diag, max_alloc);
    if (!opts) {
        *status = VOLA_NO_MEMORY;
        return TiffHandle();
    }
    TiffHandle tiff(TIFFClientOpenExt("memory", "r", &file, mem_read, mem_write, mem_seek, mem_close, mem_size,
                                      mem_map, mem_unmap, opts.get()));
    if (tiff) *status = VOLA_OK;
    return tiff;
}

// ---- The directory ----

void read_directory(TIFF* tif, Directory& d) {
    d.has_width = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &d.width) != 0;
    d.has_height = TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &d.height) != 0;
    d.has_bits = TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &d.bits) != 0;
    if (!d.has_bits) TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &d.bits);
    d.has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &d.photometric) != 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &d.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &d.compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &d.sample_format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &d.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &d.orientation);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &d.inkset);
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &d.ycbcr_h, &d.ycbcr_v);
    TIFFGetFieldDefaulted(tif, TIFFTAG_IMAGEDEPTH, &d.image_depth);
    d.codec_configured = TIFFIsCODECConfigured(d.compression) != 0;
    d.tiled = TIFFIsTiled(tif) != 0;
    if (d.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &d.tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &d.tile_length);
    }
    uint32_t rps = d.height;
    if (!d.tiled) TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
    d.rows_per_strip = rps == 0 || rps > d.height ? d.height : rps;
    uint16_t* extra = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &d.extra_count, &extra) || !extra) d.extra_count = 0;
    d.extra = extra;
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    if (d.photometric == PHOTOMETRIC_PALETTE && TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) && r && g && b) {
        d.colormap[0] = r;
        d.colormap[1] = g;
        d.colormap[2] = b;
    }
}

bool request_xyz_floats(TIFF* tif, Directory& dir) {
    if (TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT) != 1) return false;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &dir.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &dir.sample_format);
    return true;
}

bool ycbcr_conversion_tags(TIFF* tif, float** coefficients, float** reference) {
    return TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, coefficients) && *coefficients &&
           TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, reference) && *reference;
}

uint32_t directory_count(TIFF* tif) { return TIFFNumberOfDirectories(tif); }
bool select_directory(TIFF* tif, uint32_t page) { return TIFFSetDirectory(tif, tdir_t(page)) != 0; }

bool scanline_is(TIFF* tif, uint64_t bytes) { return bytes != 0 && TIFFScanlineSize64(tif) == bytes; }

// ---- Rows ----

RowReader::RowReader(TIFF* tif, const Directory& dir, int planes) : tif_(tif), dir_(dir) {
    const bool separate = dir.planar == PLANARCONFIG_SEPARATE && dir.samples > 1;
    planes_ = separate ? std::max(planes, 1) : 1;
    per_plane_ = separate ? 1 : dir.samples;
    scanlines_ = !dir.tiled && !separate;
    unit_name_ = dir.tiled ? "tile" : "strip";
}

RowFault RowReader::check() {
    // Width, samples and bits are each below 2^32, 2^16 and 2^16: the
    // product fits 64 bits only when checked.
    const uint64_t pixel_bits = uint64_t(per_plane_) * dir_.bits;
    if (pixel_bits == 0 || dir_.width > UINT64_MAX / pixel_bits) return RowFault::SIZE;
    const uint64_t row_bits = uint64_t(dir_.width) * pixel_bits;
    if (row_bits / 8 >= SIZE_MAX / 2) return RowFault::SIZE;
    row_bytes_ = size_t((row_bits + 7) / 8);
    if (row_bytes_ == 0) return RowFault::SIZE;
    if (per_plane_ == dir_.samples && TIFFScanlineSize64(tif_) != uint64_t(row_bytes_)) return RowFault::SIZE;
    if (dir_.tiled) {
        if (dir_.tile_width == 0 || dir_.tile_length == 0) return RowFault::SIZE;
        band_ = std::min(dir_.tile_length, dir_.height);
        tile_size_ = TIFFTileSize64(tif_);
        tile_row_ = TIFFTileRowSize64(tif_);
        if (tile_size_ == 0 || tile_row_ == 0 || tile_row_ > tile_size_ / dir_.tile_length) return RowFault::SIZE;
    } else {
        band_ = scanlines_ ? 1 : dir_.rows_per_strip;
    }
    return RowFault::NONE;
}

uint64_t RowReader::work_bytes() const {
    // Eight bytes of slack past a row let unpackers read whole words.
    return (uint64_t(band_) * row_bytes_ + 8) * uint64_t(planes_) + tile_size_;
}

RowFault RowReader::read(RowSink& sink) {
    if (dir_.height == 0) return RowFault::NONE;
    try {
        return scanlines_ ? read_scanlines(sink) : read_bands(sink);
    } catch (const std::bad_alloc&) {
        return RowFault::NO_MEMORY;
    }
}

RowFault RowReader::read_scanlines(RowSink& sink) {
    // Taken only when the sink has no row of its own to decode into.
    std::vector<uint8_t> line;
    for (uint32_t r = 0; r < dir_.height; ++r) {
        uint8_t* dst = sink.target(r);
        if (!dst) {
            if (line.empty()) {
                if (row_bytes_ > MAX_WORK_BUFFER) return RowFault::NO_MEMORY;
                line.resize(row_bytes_ + 8);
            }
            dst = line.data();
        }
        if (TIFFReadScanline(tif_, dst, r, 0) != 1) {
            failed_ = TIFFComputeStrip(tif_, r, 0);
            return RowFault::DECODE;
        }
        const uint8_t* planes[1] = {dst};
        sink.row(r, planes);
    }
    return RowFault::NONE;
}

RowFault RowReader::read_bands(RowSink& sink) {
    const size_t plane_bytes = size_t(band_) * row_bytes_ + 8;
    std::vector<uint8_t> buf(plane_bytes * size_t(planes_), 0);
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size_));
    std::vector<const uint8_t*> rows(static_cast<size_t>(planes_));
    for (uint32_t r0 = 0; r0 < dir_.height; r0 += band_) {
        const uint32_t count = std::min(band_, dir_.height - r0);
        for (int p = 0; p < planes_; ++p) {
            uint8_t* dst = buf.data() + size_t(p) * plane_bytes;
            if (!dir_.tiled) {
                const uint32_t strip = TIFFComputeStrip(tif_, r0, uint16_t(p));
                const tmsize_t want = tmsize_t(size_t(count) * row_bytes_);
                if (strip >= TIFFNumberOfStrips(tif_) || TIFFReadEncodedStrip(tif_, strip, dst, want) != want) {
                    failed_ = strip;
                    return RowFault::DECODE;
                }
                continue;
            }
            for (uint32_t x0 = 0; x0 < dir_.width; x0 += dir_.tile_width) {
                const uint32_t t = TIFFComputeTile(tif_, x0, r0, 0, uint16_t(p));
                if (t >= TIFFNumberOfTiles(tif_) ||
                    TIFFReadEncodedTile(tif_, t, tile.data(), tmsize_t(tile_size_)) != tmsize_t(tile_size_)) {
                    failed_ = t;
                    return RowFault::DECODE;
                }
                const size_t offset = size_t(uint64_t(x0) * uint64_t(per_plane_) * dir_.bits / 8);
                const size_t n = size_t(std::min<uint64_t>(tile_row_, row_bytes_ - offset));
                for (uint32_t i = 0; i < count; ++i)
                    std::memcpy(dst + size_t(i) * row_bytes_ + offset, tile.data() + size_t(i) * tile_row_, n);
                if (x0 > UINT32_MAX - dir_.tile_width) break;
            }
        }
        for (uint32_t i = 0; i < count; ++i) {
            for (int p = 0; p < planes_; ++p)
                rows[size_t(p)] = buf.data() + size_t(p) * plane_bytes + size_t(i) * row_bytes_;
            sink.row(r0 + i, rows.data());
        }
        if (r0 > UINT32_MAX - band_) break;
    }
    return RowFault::NONE;
}

bool chroma_planes(const Directory& dir) {
    return dir.photometric == PHOTOMETRIC_YCBCR && dir.planar == PLANARCONFIG_SEPARATE && dir.samples == 3 &&
           (dir.ycbcr_h != 1 || dir.ycbcr_v != 1);
}

const char* check_striles(TIFF* tif, const Directory& dir, uint64_t file_size) {
    const uint32_t count = dir.tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const uint32_t per_plane_strips =
        dir.planar == PLANARCONFIG_SEPARATE && dir.samples > 0 ? count / dir.samples : count;
    const uint32_t rps = dir.rows_per_strip;
    // Subsampled chroma planes are smaller than libtiff reckons; their
    // lengths are checked as the planes are read.
    const bool whole_planes_checked = chroma_planes(dir);
    for (uint32_t i = 0; i < count; ++i) {
        int err = 0;
        const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
        if (err) return "the strip and tile offsets are missing";
        const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &err);
        if (err || bytes == 0 || offset > file_size || bytes > file_size - offset) return "the pixel data is cut short";
        if (dir.compression == COMPRESSION_NONE && !whole_planes_checked) {
            uint64_t need;
            if (dir.tiled) {
                need = TIFFTileSize64(tif);
            } else {
                const uint32_t first = (per_plane_strips ? i % per_plane_strips : 0) * rps;
                need = first < dir.height ? TIFFVStripSize64(tif, std::min(rps, dir.height - first)) : 0;
            }
            if (bytes < need) return "the pixel data is cut short";
        }
    }
    return nullptr;
}

// ---- YCbCr in separate planes ----

YCbCrPlanes::YCbCrPlanes(TIFF* tif, const Directory& dir)
    : tif_(tif),
      dir_(dir),
      chroma_width_((size_t(dir.width) + dir.ycbcr_h - 1) / std::max<uint16_t>(dir.ycbcr_h, 1)),
      chroma_height_((size_t(dir.height) + dir.ycbcr_v - 1) / std::max<uint16_t>(dir.ycbcr_v, 1)) {}

uint64_t YCbCrPlanes::work_bytes() const {
    return uint64_t(dir_.width) * dir_.height + 2 * uint64_t(chroma_width_) * chroma_height_ + 3 * uint64_t(dir_.width);
}

const char* YCbCrPlanes::read(RowSink& sink) {
    const size_t W = dir_.width, H = dir_.height;
    const uint32_t strips = TIFFNumberOfStrips(tif_) / 3;
    std::vector<uint8_t> planes[3];
    const size_t sizes[3] = {W * H, chroma_width_ * chroma_height_, chroma_width_ * chroma_height_};
    for (int p = 0; p < 3; ++p) {
        planes[p].resize(sizes[p]);
        // Each plane's strips in order, up to the plane's size: a chroma
        // strip holds the subsampled rows of its luma strip.
        size_t filled = 0;
        for (uint32_t s = 0; s < strips && filled < sizes[p]; ++s) {
            const tmsize_t got = TIFFReadRawStrip(tif_, uint32_t(p) * strips + s, planes[p].data() + filled,
                                                  tmsize_t(sizes[p] - filled));
            if (got < 0) return "a strip cannot be read";
            filled += size_t(got);
        }
        if (filled < sizes[p]) return "the pixel data is cut short";
    }
    float* coefficients = nullptr;
    float* reference = nullptr;
    if (!ycbcr_conversion_tags(tif_, &coefficients, &reference)) return "the YCbCr conversion tags cannot be read";
    // The layout libtiff's own conversion gives its tables.
    const size_t head = (sizeof(TIFFYCbCrToRGB) + sizeof(long) - 1) / sizeof(long) * sizeof(long);
    std::vector<long> table((head + 4 * 256 * sizeof(TIFFRGBValue) + 2 * 256 * sizeof(int) +
                             3 * 256 * sizeof(int32_t) + sizeof(long) - 1) / sizeof(long));
    auto* ycc = reinterpret_cast<TIFFYCbCrToRGB*>(table.data());
    if (TIFFYCbCrToRGBInit(ycc, coefficients, reference) < 0) return "the YCbCr conversion tags are invalid";
    std::vector<uint8_t> rgb(3 * W);
    const size_t h = dir_.ycbcr_h, v = dir_.ycbcr_v;
    for (size_t y = 0; y < H; ++y) {
        const uint8_t* luma = planes[0].data() + y * W;
        const uint8_t* cb = planes[1].data() + (y / v) * chroma_width_;
        const uint8_t* cr = planes[2].data() + (y / v) * chroma_width_;
        for (size_t x = 0; x < W; ++x) {
            uint32_t r, g, b;
            TIFFYCbCrtoRGB(ycc, luma[x], int32_t(cb[x / h]), int32_t(cr[x / h]), &r, &g, &b);
            rgb[3 * x] = uint8_t(r);
            rgb[3 * x + 1] = uint8_t(g);
            rgb[3 * x + 2] = uint8_t(b);
        }
        const uint8_t* rows[1] = {rgb.data()};
        sink.row(uint32_t(y), rows);
    }
    return nullptr;
}

// ---- libtiff's RGBA interface ----

RgbaDecoder::~RgbaDecoder() {
    if (begun_) TIFFRGBAImageEnd(&img_);
}

bool RgbaDecoder::ok(char (&emsg)[1024]) { return TIFFRGBAImageOK(tif_, emsg) != 0; }

bool RgbaDecoder::begin(char (&emsg)[1024]) {
    if (!TIFFRGBAImageBegin(&img_, tif_, 1, emsg)) return false;
    begun_ = true;
    // Rows as stored, top row first; the orientation is applied by the
    // caller, the same way as for every other image (libtiff would not
    // transpose).
    img_.req_orientation = ORIENTATION_TOPLEFT;
    img_.orientation = ORIENTATION_TOPLEFT;
    return true;
}

bool RgbaDecoder::get(uint32_t* raster, uint32_t width, uint32_t height) {
    return TIFFRGBAImageGet(&img_, raster, width, height) != 0;
}

}  // namespace vola::tiff
