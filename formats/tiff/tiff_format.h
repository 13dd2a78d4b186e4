// Private to formats/tiff/: the TIFF handle, the exit step of the classic
// functions, and the row converter loop.
#ifndef VOLA_FORMATS_TIFF_FORMAT_H
#define VOLA_FORMATS_TIFF_FORMAT_H

#include "../../core/common.h"
#include "../../core/convert.h"
#include "tiff_silent.h"

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace vola::tiff {

// Owns a TIFF handle and, for a file opened for writing, the descriptor
// beneath it, which libtiff leaves to us so that a failed close is seen.
class TiffHandle {
public:
    TiffHandle() = default;
    explicit TiffHandle(TIFF* tif) : tif_(tif) {}
    TiffHandle(TIFF* tif, FdHandle fd) : tif_(tif), fd_(std::move(fd)) {}
    TiffHandle(const TiffHandle&) = delete;
    TiffHandle& operator=(const TiffHandle&) = delete;
    TiffHandle(TiffHandle&& o) noexcept : tif_(std::exchange(o.tif_, nullptr)), fd_(std::move(o.fd_)) {}
    TiffHandle& operator=(TiffHandle&& o) noexcept {
        if (this != &o) {
            reset();
            tif_ = std::exchange(o.tif_, nullptr);
            fd_ = std::move(o.fd_);
        }
        return *this;
    }
    ~TiffHandle() { reset(); }
    TIFF* get() const { return tif_; }
    explicit operator bool() const { return tif_ != nullptr; }

    // Closes the handle; for a file being written, first writes out the last
    // strip and the directory. False when that or closing the descriptor fails.
    bool reset() {
        bool ok = true;
        if (tif_) {
            if (fd_ && TIFFFlush(tif_) != 1) ok = false;
            TIFFClose(std::exchange(tif_, nullptr));
        }
        if (fd_ && fd_.reset() != 0) ok = false;
        return ok;
    }

private:
    TIFF* tif_ = nullptr;
    FdHandle fd_;
};

// Closes the TIFF handle, stores status in vola_errno and returns it. A file
// whose last data, directory or descriptor cannot be written out and closed
// turns a success into -6.
inline int close_tiff_and_report(int status, TiffHandle& tiff) {
    const bool closed = tiff.reset();
    if (status == VOLA_OK && !closed) status = VOLA_WRITE_ERROR;
    return report(status);
}

// Converts a row of pixels in pieces whose destination sample count fits the
// converters' int argument, however wide the row.
inline void convert_pixels(RowConverter cvt, const uint8_t* src, size_t src_pixel_bytes, uint8_t* dst,
                           size_t dst_samples, size_t dst_pixel_bytes, size_t pixels) {
    constexpr size_t PIECE = size_t(1) << 28;  // x 4 samples stays below INT_MAX
    while (pixels > 0) {
        const size_t n = pixels < PIECE ? pixels : PIECE;
        cvt(src, dst, int(n * dst_samples));
        src += n * src_pixel_bytes;
        dst += n * dst_pixel_bytes;
        pixels -= n;
    }
}

}  // namespace vola::tiff

#endif
