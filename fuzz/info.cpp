// The information functions on any bytes: vola_get_image_info,
// vola_get_lbm_image_info and GetTIMInfo, the last into a caller record that
// ends at an inaccessible page; none of them may touch vola_errno.
#include "harness.h"
#include "vola.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    silence_stdout();
    TempFile file(data, size);
    mark_errno();
    const ImageInfo* info = vola_get_image_info(file.path());
    if (info && info != file_desc) fail("vola_get_image_info returned another record than file_desc");
    // Sizes a caller allocates from; BMP heights (top-down files) and widths
    // are reported as stored, signed.
    if (info && (info->format == VOLA_FORMAT_TIFF || info->format == VOLA_FORMAT_TPX ||
                 info->format == VOLA_FORMAT_SGI) &&
        (info->width < 0 || info->height < 0 || info->palette_entries < 0))
        fail("vola_get_image_info reported a negative size");
    const ImageInfo* lbm = vola_get_lbm_image_info(file.path());
    if (lbm && lbm != file_desc) fail("vola_get_lbm_image_info returned another record than file_desc");
    if (lbm && (lbm->width < 0 || lbm->height < 0 || lbm->palette_entries < 0))
        fail("vola_get_lbm_image_info reported a negative size");
    GuardedBuffer record(sizeof(TimInfo));
    if (record.ok()) {
        const char* message = GetTIMInfo(file.path(), reinterpret_cast<TimInfo*>(record.data()));
        if (message && !*message) fail("GetTIMInfo returned an empty message");
        record.check();
    }
    expect_errno_untouched();
    return 0;
}
