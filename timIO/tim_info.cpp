// GetTIMInfo: the header fields of a TIM file, without its pixel data.
#include "tim_format.h"

#include "../core/common.h"

#include <cerrno>
#include <cstring>

namespace vola::tim {

FILE* open_tim_stream(const char* path, const char* mode) {
    errno = 0;
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(path, mode);
}

namespace {

constexpr const char* MSG_WRONG_HEADER = "GetTIMInfo: wrong header";
constexpr const char* MSG_UNKNOWN_FORMAT = "GetTIMInfo: Unknown format";
constexpr const char* MSG_END_OF_FILE = "GetTIMInfo: unexpected end of file";

// Fills info from an open stream at offset 0; returns the result text. A file
// cut short inside the headers read here is refused rather than reported
// with fields made of missing bytes.
const char* read_info(FILE* f, TimInfo* info) {
    StreamSource src(f);
    const FileHeader head = read_file_header(src);
    if (head.held < 4) return MSG_END_OF_FILE;
    if (head.id != TIM_ID) return MSG_WRONG_HEADER;
    if (head.held < 8) return MSG_END_OF_FILE;
    info->flags = int(head.flags);
    info->clutWidth = info->clutHeight = info->clutX = info->clutY = 0;
    info->clutEntries = 0;
    uint64_t at = CLUT_BLOCK_OFFSET;
    if (head.flags & FLAG_HAS_CLUT) {
        BlockHeader clut;
        if (!read_block_header(src, at, clut)) return MSG_END_OF_FILE;
        info->clutX = int(clut.x);
        info->clutY = int(clut.y);
        info->clutEntries = info->clutWidth = int(clut.width);
        info->clutHeight = int(clut.height);
        at = pixel_block_offset(src, clut);
    }
    BlockHeader pixels;  // its length is not used: the geometry says how long it is
    if (!read_block_header(src, at, pixels)) return MSG_END_OF_FILE;
    info->x = int(pixels.x);
    info->y = int(pixels.y);
    info->width = int(pixels.width);
    info->height = int(pixels.height);
    switch (head.flags & MODE_MASK) {
        case 0: info->bitsPerPixel = 4; info->width *= 4; break;
        case 1: info->bitsPerPixel = 8; info->width *= 2; break;
        case 2: info->bitsPerPixel = 16; break;
        case 3: info->bitsPerPixel = 24; break;
        default: return MSG_UNKNOWN_FORMAT;
    }
    return nullptr;
}

}  // namespace
}  // namespace vola::tim

extern "C" VOLA_API const char* GetTIMInfo(const char* path, TimInfo* info) {
    using namespace vola::tim;
    if (!info) return std::strerror(EINVAL);
    info->width = 0;
    info->height = 0;
    vola::StreamHandle f(open_tim_stream(path, "rb"));
    if (!f) return std::strerror(errno);
    return read_info(f.get(), info);
}
