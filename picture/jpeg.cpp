// JPEG through the picture layer.
#include "layer.h"

namespace vola::picture {

int load_jpeg(Bytes, Context& ctx, OwnedPicture&) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, "JPEG: reading through the picture layer is not built yet");
}

}  // namespace vola::picture
