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

// Fills info from an open stream at offset 0; returns the result text. Bytes
// past the end read as 0xFF, so a file cut short inside the headers read here
// is caught by the stream's end-of-file flag rather than reported as valid.
const char* read_info(FILE* f, TimInfo* info) {
    const uint32_t id = TimGetLong(f);
    if (std::feof(f) || std::ferror(f)) return MSG_END_OF_FILE;
    if (id != TIM_ID) return MSG_WRONG_HEADER;
    info->flags = int(TimGetLong(f));
    info->clutWidth = info->clutHeight = info->clutX = info->clutY = 0;
    const uint32_t flags = uint32_t(info->flags);
    if (flags & FLAG_HAS_CLUT) {
        const uint32_t length = TimGetLong(f);
        info->clutX = int(TimGetWord(f));
        info->clutY = int(TimGetWord(f));
        info->clutEntries = info->clutWidth = int(TimGetWord(f));
        info->clutHeight = int(TimGetWord(f));
        // A seek past the end is allowed; the reads after it see 0xFF.
        fseeko(f, off_t(CLUT_BLOCK_OFFSET) + off_t(length), SEEK_SET);
    } else {
        info->clutEntries = 0;
    }
    (void)TimGetLong(f);  // the pixel block's length is not used
    info->x = int(TimGetWord(f));
    info->y = int(TimGetWord(f));
    info->width = int(TimGetWord(f));
    info->height = int(TimGetWord(f));
    if (std::feof(f) || std::ferror(f)) return MSG_END_OF_FILE;
    switch (flags & MODE_MASK) {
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
