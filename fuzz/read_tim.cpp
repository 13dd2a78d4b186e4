// The three TIM readers, with buffers sized from GetTIMInfo, and the
// position update on a copy of the input.
#include <algorithm>

#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_diagnostics();
    const Input in = split_input(raw, raw_size, 1);
    TempFile file(in.data, in.size);
    TimInfo t;
    if (GetTIMInfo(file.path(), &t) != nullptr) return 0;
    if (t.width < 0 || t.height < 0) return 0;
    const size_t pixels = caller_bytes({size_t(t.width), size_t(t.height), 4});
    if (pixels == 0 && t.width != 0 && t.height != 0) return 0;

    GuardedBuffer px(pixels), idx(pixels / 4), clut(1024);
    switch (in.selector % 4) {
        case 0: {
            int flags = 0;
            ReadTIMwithCLUT(file.path(), &flags, clut.data(), reinterpret_cast<uint32_t*>(px.data()),
                            t.width, t.height);
            break;
        }
        case 1:
            ReadTimWithOutCLUT(file.path(), reinterpret_cast<uint32_t*>(px.data()));
            break;
        case 2:
            ReadTIM(file.path(), reinterpret_cast<uint32_t*>(px.data()), idx.data(),
                    reinterpret_cast<uint32_t*>(clut.data()));
            break;
        default:
            UpdateTIMposition(file.path(), 1, 2, 3, 4);
            TimInfo after;
            GetTIMInfo(file.path(), &after);
            break;
    }
    px.check();
    idx.check();
    clut.check();
    return 0;
}
