// Private to formats/tiff/: the one TIFF decoder and the one TIFF encoder.
// Both faces stand on them: the classic functions (tiff_read.cpp,
// tiff_write.cpp) and the picture layer's adaptor (tiff_picture.cpp). Only
// tiff_decode.cpp and tiff_encode.cpp call libtiff's reading and writing.
#ifndef VOLA_FORMATS_TIFF_CODEC_H
#define VOLA_FORMATS_TIFF_CODEC_H

#include "tiff_format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vola::tiff {

// ---- Decoding ----

// What libtiff said while a file was open; nothing is printed.
struct Diagnostics {
    char first[160] = {};  // the first error
    bool seen = false;
    // libjpeg reports damaged data only as a warning and carries on with
    // grey blocks; the first such report refuses the picture.
    char jpeg[120] = {};
    bool jpeg_seen = false;
    // libtiff only warns when a tag's data lies past the end of the file and
    // goes on without the tag: a palette file whose ColorMap is cut off would
    // load as grey. The first such warning about a tag the pixels need
    // refuses the file; one about any other tag (a resolution, a name) is
    // of no account.
    char lost[160] = {};
    bool lost_seen = false;
};

// Open options whose handlers report into diag, libtiff's single
// allocations capped at max_alloc; null when out of memory.
TiffOptions reporting_options(Diagnostics& diag, uint64_t max_alloc);

// Opens path read-only, diagnostics into diag; *status is 0, -2 when
// libtiff cannot open it as TIFF, -3 when the options cannot be had.
TiffHandle open_file(const char* path, Diagnostics& diag, int* status);

// A file in memory: the caller's bytes, never written.
struct MemoryFile {
    const uint8_t* data;
    size_t size;
    uint64_t pos;
};
// The client procedures' arithmetic, for files in memory being read and
// written. seek_to: the new offset after a seek of off from whence within a
// file of size bytes at pos, or all ones when it would be negative or beyond
// what a TIFF file can address. read_at: up to n bytes from pos, moving it.
toff_t seek_to(uint64_t pos, uint64_t size, toff_t off, int whence);
tmsize_t read_at(const uint8_t* data, uint64_t size, uint64_t& pos, void* buf, tmsize_t n);

// Opens file read-only, libtiff's single allocations capped at max_alloc;
// *status is 0, -2 when libtiff cannot open it, -3 without memory.
TiffHandle open_memory(MemoryFile& file, Diagnostics& diag, uint64_t max_alloc, int* status);

// The tags of the current directory as the file has them (libtiff's
// defaults where it has none). The has_ flags tell which of the tags without
// a default were there.
struct Directory {
    uint32_t width = 0, height = 0;
    bool has_width = false, has_height = false, has_bits = false, has_photometric = false;
    uint16_t bits = 1, samples = 1, photometric = 0, compression = COMPRESSION_NONE;
    uint16_t sample_format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    uint16_t inkset = INKSET_CMYK;
    uint16_t ycbcr_h = 2, ycbcr_v = 2;  // YCbCrSubsampling
    bool tiled = false;
    uint32_t tile_width = 0, tile_length = 0;
    uint32_t rows_per_strip = 0;  // the strips' rows, at most the height
    uint32_t image_depth = 1;
    bool codec_configured = false;  // libtiff decodes the compression
    uint16_t extra_count = 0;       // ExtraSamples
    const uint16_t* extra = nullptr;
    // Red, green and blue of 2^bits entries each, or null.
    const uint16_t* colormap[3] = {};
};

// Reads the tags of the current directory into dir.
void read_directory(TIFF* tif, Directory& dir);

// True when libtiff's scanline is exactly bytes long.
bool scanline_is(TIFF* tif, uint64_t bytes);

// Receives the stored rows of an image, top row first, one call a row.
class RowSink {
public:
    // Where stored row r may be decoded straight to (the reader's row bytes),
    // or null for the reader's own row buffer. Asked of one-plane images only.
    virtual uint8_t* target(uint32_t) { return nullptr; }
    // Stored row r: planes[p] holds the samples of plane p (one plane unless
    // the image is stored in separate planes).
    virtual void row(uint32_t r, const uint8_t* const* planes) = 0;

protected:
    ~RowSink() = default;
};

enum class RowFault {
    NONE,
    SIZE,       // libtiff's row, strip or tile size is not the image's
    NO_MEMORY,  // a work buffer cannot be had
    DECODE,     // a row, strip or tile cannot be decoded
};

// Decodes an image's stored rows: one-plane strips a scanline at a time
// (straight into the sink's row where it gives one), tiles and separate
// planes a band (a strip, or a row of tiles) at a time.
class RowReader {
public:
    // Reads the first `planes` planes of a separate-planes image (1 otherwise).
    RowReader(TIFF* tif, const Directory& dir, int planes);

    // Checks libtiff's sizes against the image's; NONE or SIZE.
    RowFault check();
    // The bytes of work buffers read() will take, to count against limits
    // before the call.
    uint64_t work_bytes() const;
    // Decodes every row into sink. On DECODE, failed_unit() names the strip
    // or tile (or row, for scanlines).
    RowFault read(RowSink& sink);

    size_t row_bytes() const { return row_bytes_; }
    const char* unit_name() const { return unit_name_; }
    uint64_t failed_unit() const { return failed_; }

private:
    RowFault read_scanlines(RowSink& sink);
    RowFault read_bands(RowSink& sink);

    TIFF* tif_;
    const Directory& dir_;
    int planes_ = 1;
    int per_plane_ = 1;
    size_t row_bytes_ = 0;
    bool scanlines_ = true;
    uint32_t band_ = 0;
    uint64_t tile_size_ = 0, tile_row_ = 0;
    const char* unit_name_ = "row";
    uint64_t failed_ = 0;
};

// Refuses, before anything is allocated for the pixels, a directory whose
// strips or tiles lie past the end of the file (file_size bytes) or hold
// fewer bytes than uncompressed data needs. Returns null, or the reason.
const char* check_striles(TIFF* tif, const Directory& dir, uint64_t file_size);

// True for YCbCr in three separate planes with subsampled chroma.
bool chroma_planes(const Directory& dir);

// Uncompressed 8-bit YCbCr in three separate planes whose chroma planes are
// subsampled (h x v), which libtiff neither sizes nor converts: decoded here
// into rows of 8-bit RGB, three samples a pixel.
class YCbCrPlanes {
public:
    YCbCrPlanes(TIFF* tif, const Directory& dir);
    // The bytes read() takes for the planes and a row.
    uint64_t work_bytes() const;
    // Null, or why the planes cannot be read.
    const char* read(RowSink& sink);

private:
    TIFF* tif_;
    const Directory& dir_;
    size_t chroma_width_, chroma_height_;
};

// The picture libtiff's RGBA interface makes of the directory: refuses with
// its reason, or decodes into raster (width x height, stored rows top first,
// ABGR words as libtiff packs them, premultiplied when alpha is).
class RgbaDecoder {
public:
    explicit RgbaDecoder(TIFF* tif) : tif_(tif) {}
    ~RgbaDecoder();
    RgbaDecoder(const RgbaDecoder&) = delete;
    RgbaDecoder& operator=(const RgbaDecoder&) = delete;
    // True when libtiff can convert the directory; else emsg says why.
    bool ok(char (&emsg)[1024]);
    // Starts the conversion; false with emsg when libtiff refuses.
    bool begin(char (&emsg)[1024]);
    bool has_alpha() const { return img_.alpha != 0; }
    bool get(uint32_t* raster, uint32_t width, uint32_t height);

private:
    TIFF* tif_;
    TIFFRGBAImage img_{};
    bool begun_ = false;
};

// Asks the SGILog codec for CIE XYZ floats, and reads the depth and sample
// format that it then delivers into dir; false when it will not.
bool request_xyz_floats(TIFF* tif, Directory& dir);

// The number of directories, and a move to directory `page`.
uint32_t directory_count(TIFF* tif);
bool select_directory(TIFF* tif, uint32_t page);

// ---- Encoding ----

// What a file to write holds. rows_per_strip 0 takes libtiff's default.
struct EncodePlan {
    uint32_t width = 0, height = 0;
    int bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
    uint32_t rows_per_strip = 0;
    bool predictor = false;           // horizontal differencing
    bool unassociated_alpha = false;  // an ExtraSamples tag for the last sample
    // ColorMap red, green and blue of 2^bits entries each, or null.
    const uint16_t* colormap[3] = {};
};

// Hands the encoder each scanline in turn (rows 0 to height - 1).
class RowSource {
public:
    // Scanline r as the file stores it; libtiff only reads it (no byte
    // swapping: host order, single bytes or a predictor's own copy).
    virtual const uint8_t* row(uint32_t r) = 0;

protected:
    ~RowSource() = default;
};

enum class EncodeFault { NONE, TAG, ROW };

// Creates or truncates path for writing, silently; *status 0, -2 when it
// cannot be created, -3 without memory.
TiffHandle open_tiff_for_writing(const char* path, int* status);
// Opens a TIFF written into bytes; diagnostics into diag.
TiffHandle open_tiff_in_memory(std::vector<uint8_t>& bytes, Diagnostics& diag, int* status);

// Sets the tags (ImageWidth, ImageLength, BitsPerSample, SamplesPerPixel,
// Compression LZW, PhotometricInterpretation, RowsPerStrip,
// PlanarConfiguration 1, Orientation 1, X- and YResolution 1.0,
// ResolutionUnit none, then ColorMap, Predictor, ExtraSamples as plan asks)
// and writes every scanline. The caller closes or flushes the handle.
EncodeFault encode(TIFF* tif, const EncodePlan& plan, RowSource& rows);
// Writes out the last strip and the directory of a file in memory; false
// when that fails. (A file on disk is finished by its TiffHandle.)
bool finish(TIFF* tif);

}  // namespace vola::tiff

#endif
