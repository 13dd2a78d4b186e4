// Palette files: GIMP .gpl, JASC .pal, Adobe .act, or any picture.
#include "layer.h"

#include <cstring>

extern "C" VOLA_API int vola_load_palette(const char* path, uint8_t* rgba, int* entries,
                                          vola_message* message) {
    if (entries) *entries = 0;
    if (message) std::strcpy(message->text, "palette files are not read yet");
    return VOLA_STATUS_UNSUPPORTED;
}
