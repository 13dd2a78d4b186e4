// The codecs that rest on outside libraries (libtiff; libspng and zlib;
// libjpeg-turbo) are not part of the WebAssembly build. Their entry points
// refuse every file and picture by name, so that a caller learns which
// format is missing rather than meeting an unknown-format error; the page
// decodes PNG and JPEG with the browser's own decoders instead.
#include "core/codec.h"

namespace vola::codec {

namespace {

int absent(Context& ctx, const char* what) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, std::string(what) + " is not available in this build of vola");
}

}  // namespace

int load_tiff(Bytes, Context& ctx, OwnedPicture&) { return absent(ctx, "TIFF"); }
int load_png(Bytes, Context& ctx, OwnedPicture&) { return absent(ctx, "PNG"); }
int load_jpeg(Bytes, Context& ctx, OwnedPicture&) { return absent(ctx, "JPEG"); }

int save_tiff(const vola_picture&, const vola_save_options&, Context& ctx, Output&) { return absent(ctx, "TIFF"); }
int save_png(const vola_picture&, const vola_save_options&, Context& ctx, Output&) { return absent(ctx, "PNG"); }

}  // namespace vola::codec
