// The three TIM readers, with every buffer sized from GetTIMInfo as a caller
// sizes it: W x H pixels, W x H indices and the CLUT of the mode (16 or 256
// entries) only for the indexed modes, nothing the mode leaves untouched.
//
// Selector: bits 0-1 the reader (ReadTIMwithCLUT, ReadTimWithOutCLUT,
// ReadTIM); bit 2, for ReadTIMwithCLUT, a caller raster one pixel narrower
// than the file's, which must be refused before any pixel is written.
#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

namespace {

// CLUT entries a caller provides for a mode: 16 for 4-bit, 256 for 8-bit pixels.
size_t clut_entries(int flags) {
    switch (flags & 7) {
        case 0: return 16;
        case 1: return 256;
        default: return 0;
    }
}

void check_message(const char* message) {
    if (message && !*message) fail("a TIM reader returned an empty message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_stdout();
    const Input in = split_input(raw, raw_size);
    TempFile file(in.data, in.size);
    TimInfo t;
    if (GetTIMInfo(file.path(), &t) != nullptr) return 0;
    if (t.width < 0 || t.height < 0) fail("GetTIMInfo reported a negative size");

    const unsigned reader = in.selector % 4;
    const bool with_clut = reader == 0 || reader == 3;
    // Only ReadTIMwithCLUT takes the caller's raster; the others write the file's.
    const bool narrower = with_clut && (in.selector & 4) != 0 && t.width > 0;
    const int width = narrower ? t.width - 1 : t.width;
    const int height = t.height;
    const bool indexed = clut_entries(t.flags) != 0;
    size_t pixel_bytes, index_bytes;
    if (!caller_bytes({size_t(width), size_t(height), 4}, MAX_CALLER_BYTES, &pixel_bytes) ||
        !caller_bytes({size_t(width), size_t(height), indexed ? 1u : 0u}, MAX_CALLER_BYTES,
                      &index_bytes))
        return 0;
    GuardedBuffer pixels(pixel_bytes), indices(index_bytes), clut(4 * clut_entries(t.flags)),
        flags(sizeof(int));
    if (!pixels.ok() || !indices.ok() || !clut.ok() || !flags.ok()) return 0;
    auto* pixel_words = reinterpret_cast<uint32_t*>(pixels.data());

    mark_errno();
    if (with_clut) {
        check_message(ReadTIMwithCLUT(file.path(), reinterpret_cast<int*>(flags.data()),
                                      clut.data(), pixel_words, width, height));
    } else if (reader == 1) {
        check_message(ReadTimWithOutCLUT(file.path(), pixel_words));
    } else {
        check_message(ReadTIM(file.path(), pixel_words, indices.data(),
                              reinterpret_cast<uint32_t*>(clut.data())));
    }
    expect_errno_untouched();
    pixels.check();
    indices.check();
    clut.check();
    flags.check();
    return 0;
}
