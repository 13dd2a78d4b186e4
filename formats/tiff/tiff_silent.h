// Opening TIFF files with libtiff's diagnostics discarded for that handle
// only; shared by the TIFF probe, reader and writers. The process-wide
// handlers belong to the program that loaded the library and are never
// replaced.
#ifndef VOLA_FORMATS_TIFF_SILENT_H
#define VOLA_FORMATS_TIFF_SILENT_H

#include "../../core/common.h"

#include <tiffio.h>

#include <cstdarg>
#include <memory>

namespace vola::tiff {

// Swallows one libtiff warning or error. Returning non-zero tells libtiff the
// message is handled, so the process-wide handlers are not called for it.
inline int discard_tiff_diagnostic(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Releases open options; libtiff copies what it needs into each handle.
struct TiffOptionsDeleter {
    void operator()(TIFFOpenOptions* opts) const { TIFFOpenOptionsFree(opts); }
};
using TiffOptions = std::unique_ptr<TIFFOpenOptions, TiffOptionsDeleter>;

// Open options that discard every diagnostic of the handle (and of the open
// itself) and cap libtiff's single allocations; null when out of memory.
inline TiffOptions silent_tiff_options() {
    TiffOptions opts(TIFFOpenOptionsAlloc());
    if (opts) {
        TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), discard_tiff_diagnostic, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), discard_tiff_diagnostic, nullptr);
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), tmsize_t(MAX_WORK_BUFFER));
    }
    return opts;
}

}  // namespace vola::tiff

#endif
