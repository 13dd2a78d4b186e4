// Status codes, their texts, the exported status word and the exit step.
#include "common.h"

#include <unistd.h>

extern "C" {

// Maps status codes to fixed texts, prints them to stderr, and ends a call by closing its
// descriptor before the status goes to report(). The printer takes its text from the lookup, so
// the two agree on every code.
VOLA_API int vola_errno = 0;

// The texts are string literals: they stay valid for the whole run and the caller must not free
// them.
VOLA_API const char* vola_error_string(int code) {
    switch (code) {
        case VOLA_OK: return "No Error";
        case VOLA_BAD_TYPE: return "Bad Type";
        case VOLA_BAD_OPEN: return "Bad Open";
        case VOLA_BAD_SCAN: return "Bad Scan";
        case VOLA_READ_ERROR: return "Read Error";
        case VOLA_WRITE_ERROR: return "Write Error";
        case VOLA_CODEC_ERROR: return "Encode/Decode Error";
        case VOLA_INVALID_HEADER: return "Invalid Header";
        case VOLA_NO_SUPPORT: return "No Support";
        default: return "Undefined error code";  // -3 has no text of its own
    }
}

VOLA_API void vola_print_error(const char* prefix, int code) {
    const char* text = vola_error_string(code);
    if (prefix)
        std::fprintf(stderr, "%s: %s\n", prefix, text);
    else
        std::fprintf(stderr, "%s\n", text);
}

// intptr_t is wide enough for a pointer, so an address passes through whole.
VOLA_API intptr_t array_to_pointer(intptr_t value) { return value; }

}  // extern "C"

namespace vola {

int close_and_report(int status, int fd) {
    // 0 is a valid descriptor, so only a negative fd means there is nothing to close.
    if (fd >= 0) ::close(fd);
    return report(status);
}

// Takes the handle by reference, so the reset acts on the caller's own object.
int close_and_report(int status, FdHandle& fd) {
    fd.reset();
    return report(status);
}

}  // namespace vola
