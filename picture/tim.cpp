// TIM through the picture layer.
#include "layer.h"

namespace vola::picture {

int load_tim(Bytes, Context& ctx, OwnedPicture&) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, "TIM: reading through the picture layer is not built yet");
}

int save_tim(const vola_picture&, const vola_save_options&, Context& ctx, std::vector<uint8_t>&) {
    return ctx.fail(VOLA_STATUS_UNSUPPORTED, "TIM: writing through the picture layer is not built yet");
}

}  // namespace vola::picture
