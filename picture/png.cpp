// PNG through the picture layer.
#include "layer.h"

namespace vola::picture {

int load_png(Bytes, Context& ctx, OwnedPicture&) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, "PNG: reading through the picture layer is not built yet");
}

int save_png(const vola_picture&, const vola_save_options&, Context& ctx, std::vector<uint8_t>&) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, "PNG: writing through the picture layer is not built yet");
}

}  // namespace vola::picture
