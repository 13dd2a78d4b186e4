// The records that a call's decoder or encoder works in: the call's context
// (limits, the first failure, the notes) and the picture the library owns.
#include "layer.h"

#include <string>

namespace vola::codec {

// ---- Context ----

int Context::fail(int status, std::string message) {
    if (message_.empty()) message_ = std::move(message);
    return status;
}

void Context::note(std::string line) {
    if (!notes_.empty()) notes_ += '\n';
    notes_ += line;
}

int Context::check_dimensions(const char* name, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0)
        return fail(VOLA_STATUS_CORRUPT, std::string(name) + ": the picture has no pixels (" +
                                             std::to_string(width) + " x " + std::to_string(height) + ")");
    if (uint64_t(width) * uint64_t(height) > load_.max_pixels || width > INT32_MAX || height > INT32_MAX)
        return fail(VOLA_STATUS_LIMIT, std::string(name) + ": " + std::to_string(width) + " x " +
                                           std::to_string(height) + " pixels exceeds the limit of " +
                                           std::to_string(load_.max_pixels) + " pixels");
    return VOLA_STATUS_OK;
}

int Context::reserve(const char* name, uint64_t bytes) {
    if (bytes > load_.max_bytes || reserved_ > load_.max_bytes - bytes)
        return fail(VOLA_STATUS_LIMIT, std::string(name) + ": the picture needs more than the allocation limit of " +
                                           std::to_string(load_.max_bytes) + " bytes");
    reserved_ += bytes;
    return VOLA_STATUS_OK;
}

// ---- OwnedPicture ----

OwnedPicture::OwnedPicture() {
    pub.struct_size = sizeof pub;
    pub.tpx_field = -1;
    pub.page_count = 1;
}

int OwnedPicture::allocate(Context& ctx, const char* name, bool with16, bool with_indices) {
    const uint64_t n = uint64_t(pub.width) * uint64_t(pub.height);
    const uint64_t per_pixel = 4 + (with16 ? 8 : 0) + (with_indices ? 1 : 0);
    const int st = ctx.reserve(name, n * per_pixel);
    if (st != VOLA_STATUS_OK) return st;
    // Fresh buffers every time: resized from empty, they come zeroed from
    // calloc without a pass of their own.
    rgba = {};
    rgba.resize(size_t(n) * 4);
    rgba16 = {};
    if (with16) rgba16.resize(size_t(n) * 4);
    indices = {};
    if (with_indices) indices.resize(size_t(n));
    return VOLA_STATUS_OK;
}

int OwnedPicture::allocate_palette(Context& ctx, const char* name, size_t entries) {
    const int st = ctx.reserve(name, uint64_t(entries) * 4);
    if (st != VOLA_STATUS_OK) return st;
    palette.assign(entries * 4, 0);
    for (size_t i = 0; i < entries; ++i) palette[4 * i + 3] = 255;
    return VOLA_STATUS_OK;
}

void OwnedPicture::publish() {
    pub.rgba = rgba.empty() ? nullptr : rgba.data();
    pub.rgba16 = rgba16.empty() ? nullptr : rgba16.data();
    pub.indices = indices.empty() ? nullptr : indices.data();
    pub.palette = palette.empty() ? nullptr : palette.data();
    // A probe leaves the palette empty; its size is what the decoder found.
    if (!palette.empty()) pub.palette_size = int32_t(palette.size() / 4);
    if (pub.palette_size && pub.palette_rows < 1) pub.palette_rows = 1;
    if (!pub.palette_size) pub.palette_rows = 0;
    pub.stp = stp.empty() ? nullptr : stp.data();
    pub.palette_stp = palette_stp.empty() ? nullptr : palette_stp.data();
    pub.tim_words = tim_words.empty() ? nullptr : tim_words.data();
    pub.tim_clut_words = tim_clut_words.empty() ? nullptr : tim_clut_words.data();
}

}  // namespace vola::codec
