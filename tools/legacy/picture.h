// The vola tool's in-memory picture, the formats it knows, and loading and
// saving pictures through the library's public functions.
#ifndef VOLA_TOOLS_PICTURE_H
#define VOLA_TOOLS_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "buffer.h"
#include "vola.h"

namespace vola::tool::legacy {

enum class Format { Unknown, Tim, Bmp, Sgi, Tiff, Lbm, Tpx, Ffd8 };

// Short name of a format as the tool prints it ("TIM", "TIFF", ...).
const char* format_name(Format f);
// The format named by a --to argument (tim, bmp, sgi/rgb, tiff/tif, lbm/iff/ilbm, tpx), or Unknown.
Format format_from_name(const std::string& name);
// The format that a file name's extension selects, or Unknown.
Format format_from_extension(const std::string& path);
// The extension (with the dot) the tool gives files of a format.
const char* format_extension(Format f);

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// Largest picture the tool works on: width x height pixels. Buffers of up to
// 8 bytes per pixel (about 2 GiB) are allocated for a picture of this size.
constexpr uint64_t MAX_PIXELS = uint64_t(1) << 28;

// One picture: either palette indices with their palette, or direct colour
// kept as Bgrx64 (blue, green, red, alpha as 16-bit samples), top row first.
struct Picture {
    Format source = Format::Unknown;
    int width = 0;
    int height = 0;

    bool indexed = false;
    Buffer<uint8_t> indices;       // width x height, one byte per pixel
    std::vector<Rgb> palette;      // 1 + the largest index used at least; at most 256

    Buffer<uint16_t> pixels;       // direct colour: width x height x 4 samples
    int channels = 3;              // 1 grey (blue = green = red), 3 colour, 4 colour and alpha

    // Bits of precision in the source's samples: 5 (TIM colours), 8 or 16.
    // 8-bit and 5-bit samples are held in the high byte (value x 256).
    int sample_bits = 8;

    // Frame-buffer positions of a TIM source.
    bool has_position = false;
    bool has_clut = false;
    int x = 0, y = 0, clut_x = 0, clut_y = 0;

    // TPX source field: 0 whole frame, 1 odd, 2 even; -1 for other sources.
    int field = -1;

    size_t pixel_count() const { return size_t(width) * size_t(height); }
};

// Loads any picture the library reads. On failure returns false with a
// message in err (the library's own text where it gave one).
bool load_picture(const std::string& path, Picture& pic, std::string& err);

// Sniffs a file's format the way the tool does: TIM and ILBM by their magic,
// everything else through vola_get_image_info. Unknown when unrecognised;
// err then says why.
Format detect_format(const std::string& path, std::string& err);

// GetTIMInfo, refusing a file that ends inside the headers it reads.
bool tim_info(const std::string& path, TimInfo& t, std::string& err);

// vola_get_lbm_image_info, its diagnostics kept off standard output.
bool lbm_info(const std::string& path, ImageInfo& info, std::string& err);

// Multiplies sizes, false on overflow.
bool checked_mul(size_t a, size_t b, size_t* out);
bool checked_mul(size_t a, size_t b, size_t c, size_t* out);

// Sets up the library's standard-output chatter for the tool's lifetime:
// shown on standard error when verbose, else discarded.
void set_library_chatter(bool verbose);

// While alive, the library's prints to standard output go to standard error
// (show) or nowhere (by the chatter setting), so the tool's own standard
// output stays clean for scripts.
class LibraryOutput {
public:
    enum Kind { Chatter, Diagnostics };
    explicit LibraryOutput(Kind kind);
    ~LibraryOutput();
    LibraryOutput(const LibraryOutput&) = delete;
    LibraryOutput& operator=(const LibraryOutput&) = delete;

private:
    int saved_ = -1;
};

// Text of a library status code, with -3 named for what it is.
std::string status_text(int status);

}  // namespace vola::tool::legacy

#endif
