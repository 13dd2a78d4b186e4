// The TIFF encoder: LZW-compressed files written scanline by scanline
// through libtiff, to a path or into memory, for both faces.
#include "tiff_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vola::tiff {
namespace {

// ---- A file on disk: our own descriptor, carried in the client handle ----

int fd_of(thandle_t h) { return int(reinterpret_cast<intptr_t>(h)); }

// Whole reads and writes; a short count tells libtiff the operation failed.
tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
    return n < 0 ? -1 : tmsize_t(read_full(fd_of(h), buf, size_t(n)));
}
tmsize_t write_proc(thandle_t h, void* buf, tmsize_t n) {
    return n < 0 ? -1 : tmsize_t(write_full(fd_of(h), buf, size_t(n)));
}
// Returns the new offset, or all ones on failure as libtiff expects.
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
    const off_t r = ::lseek(fd_of(h), off_t(off), whence);
    return r < 0 ? toff_t(-1) : toff_t(r);
}
// The descriptor belongs to the TiffHandle, which closes it and checks the result.
int close_proc(thandle_t) { return 0; }
// The file's current size; 0 when it cannot be learnt.
toff_t size_proc(thandle_t h) {
    struct stat st;
    return ::fstat(fd_of(h), &st) == 0 ? toff_t(st.st_size) : 0;
}
// A file being written is never mapped.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

// ---- A file in memory: a growable vector ----

struct GrowingFile {
    std::vector<uint8_t>* bytes;
    uint64_t pos;
};

tmsize_t grow_read(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<GrowingFile*>(h);
    return read_at(f->bytes->data(), f->bytes->size(), f->pos, buf, n);
}
tmsize_t grow_write(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<GrowingFile*>(h);
    if (n < 0) return -1;
    const uint64_t end = f->pos + uint64_t(n);
    if (end < f->pos || end > SIZE_MAX / 2) return -1;
    try {
        if (end > f->bytes->size()) {
            // Doubling keeps the many small directory writes linear overall.
            if (end > f->bytes->capacity())
                f->bytes->reserve(std::max<size_t>(size_t(end), f->bytes->capacity() * 2));
            f->bytes->resize(size_t(end));
        }
    } catch (...) {
        return -1;  // a short write tells libtiff the write failed
    }
    if (n) std::memcpy(f->bytes->data() + f->pos, buf, size_t(n));
    f->pos = end;
    return n;
}
toff_t grow_seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<GrowingFile*>(h);
    const toff_t r = seek_to(f->pos, f->bytes->size(), off, whence);
    if (r != toff_t(-1)) f->pos = r;
    return r;
}
toff_t grow_size(thandle_t h) { return static_cast<GrowingFile*>(h)->bytes->size(); }
// GrowingFile is owned by the handle's TiffHandle wrapper; freed on close.
int grow_close(thandle_t h) {
    delete static_cast<GrowingFile*>(h);
    return 0;
}

}  // namespace

TiffHandle open_tiff_for_writing(const char* path, int* status) {
    *status = VOLA_BAD_OPEN;
    if (!path) return TiffHandle();
    TiffOptions opts = silent_tiff_options();
    if (!opts) {
        *status = VOLA_NO_MEMORY;
        return TiffHandle();
    }
    // libtiff reads back what it wrote when it rewrites a directory, hence read-write.
    FdHandle fd(::open(path, O_RDWR | O_CREAT | O_TRUNC | O_BINARY | O_CLOEXEC, 0666));
    if (!fd) return TiffHandle();
    TIFF* tif = TIFFClientOpenExt(path, "w", reinterpret_cast<thandle_t>(intptr_t(fd.get())), read_proc,
                                  write_proc, seek_proc, close_proc, size_proc, map_proc, unmap_proc,
                                  opts.get());
    if (!tif) return TiffHandle();
    *status = VOLA_OK;
    return TiffHandle(tif, std::move(fd));
}

TiffHandle open_tiff_in_memory(std::vector<uint8_t>& bytes, Diagnostics& diag, int* status) {
    *status = VOLA_NO_MEMORY;
    TiffOptions opts = reporting_options(diag, MAX_WORK_BUFFER);
    if (!opts) return TiffHandle();
    auto* file = new (std::nothrow) GrowingFile{&bytes, 0};
    if (!file) return TiffHandle();
    TIFF* tif = TIFFClientOpenExt("memory", "w", file, grow_read, grow_write, grow_seek, grow_close, grow_size,
                                  map_proc, unmap_proc, opts.get());
    if (!tif) {
        delete file;  // libtiff closes nothing it did not open
        return TiffHandle();
    }
    *status = VOLA_OK;
    return TiffHandle(tif);
}

EncodeFault encode(TIFF* tif, const EncodePlan& plan, RowSource& rows) {
    // libtiff sorts the directory by tag, so the order of the calls does not
    // change the file; RowsPerStrip's default needs the sample layout first.
    const bool ok =
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, plan.width) == 1 &&
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, plan.height) == 1 &&
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, plan.bits) == 1 &&
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, plan.samples) == 1 &&
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) == 1 &&
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, plan.photometric) == 1 &&
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                     plan.rows_per_strip ? plan.rows_per_strip : TIFFDefaultStripSize(tif, 0)) == 1 &&
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1 &&
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1 &&
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 1.0) == 1 && TIFFSetField(tif, TIFFTAG_YRESOLUTION, 1.0) == 1 &&
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_NONE) == 1 &&
        (!plan.colormap[0] ||
         TIFFSetField(tif, TIFFTAG_COLORMAP, plan.colormap[0], plan.colormap[1], plan.colormap[2]) == 1) &&
        (!plan.predictor || TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) == 1);
    if (!ok) return EncodeFault::TAG;
    if (plan.unassociated_alpha) {
        const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
        if (TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra) != 1) return EncodeFault::TAG;
    }
    for (uint32_t r = 0; r < plan.height; ++r)
        if (TIFFWriteScanline(tif, const_cast<uint8_t*>(rows.row(r)), r, 0) != 1) return EncodeFault::ROW;
    return EncodeFault::NONE;
}

bool finish(TIFF* tif) { return TIFFFlush(tif) == 1; }

}  // namespace vola::tiff
