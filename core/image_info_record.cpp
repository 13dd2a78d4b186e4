// The process-wide image-information record behind file_desc.
#include "common.h"

#include <cstdlib>

extern "C" {
VOLA_API ImageInfo* file_desc = nullptr;
}

namespace vola {

ImageInfo* acquire_info_record() {
    // Allocated once and kept for the life of the process.
    if (!file_desc) file_desc = static_cast<ImageInfo*>(std::calloc(1, sizeof(ImageInfo)));
    return file_desc;
}

}  // namespace vola
