// vola_get_image_info, GetTIMInfo and vola_get_lbm_image_info on any bytes.
#include "harness.h"
#include "vola.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vola::fuzz::silence_diagnostics();
    vola::fuzz::TempFile file(data, size);
    vola_get_image_info(file.path());
    vola_get_lbm_image_info(file.path());
    TimInfo t;
    GetTIMInfo(file.path(), &t);
    return 0;
}
