// The picture layer's load from memory, for every format it reads. The input
// sits at the very end of readable memory, so a decoder that reads one byte
// past the data faults at once. A successful load must describe itself
// consistently, and the probe must agree with it.
//
// Selector: bit 0 loads TIM words raw; bit 1 asks for the second TIFF page;
// bit 2 colours a TIM through its second CLUT row.
#include <cstring>

#include "harness.h"
#include "vola_picture.h"

using namespace vola::fuzz;

namespace {

// Fails unless the record's pointers and sizes fit together.
void check_picture(const vola_picture& p) {
    if (p.struct_size != sizeof(vola_picture)) fail("a loaded picture has a foreign struct_size");
    if (p.width <= 0 || p.height <= 0) fail("a loaded picture has no pixels");
    if (uint64_t(p.width) * uint64_t(p.height) > MAX_EXPANDED_PIXELS) fail("a load passed the pixel limit");
    if (!p.rgba) fail("a loaded picture has no rgba");
    const size_t n = size_t(p.width) * size_t(p.height);
    // Touch the first and last byte of every buffer the record claims.
    volatile uint8_t sink = p.rgba[0] ^ p.rgba[4 * n - 1];
    if (p.rgba16) sink = sink ^ uint8_t(p.rgba16[0] ^ p.rgba16[4 * n - 1]);
    if (p.indices) {
        if (!p.palette || p.palette_size < 1 || p.palette_size > 65536) fail("indices without a palette");
        sink = sink ^ p.indices[0] ^ p.indices[n - 1] ^ p.palette[4 * size_t(p.palette_size) - 1];
    }
    if (p.stp) sink = sink ^ p.stp[n - 1];
    if (p.palette_stp) sink = sink ^ p.palette_stp[size_t(p.palette_size) - 1];
    if (p.format < VOLA_FILE_TIM || p.format > VOLA_FILE_JPEG) fail("a loaded picture has no format");
    if (std::memchr(p.detail, 0, sizeof p.detail) == nullptr) fail("an unterminated detail text");
    (void)sink;
}

void check_message(const vola_message& m) {
    if (std::memchr(m.text, 0, sizeof m.text) == nullptr) fail("an unterminated message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    const Input in = split_input(raw, raw_size);
    GuardedBuffer data(in.size);
    if (!data.ok()) return 0;
    if (in.size) std::memcpy(data.data(), in.data, in.size);

    vola_load_options opt;
    vola_load_options_init(&opt);
    opt.max_pixels = MAX_EXPANDED_PIXELS;
    opt.max_bytes = uint64_t(64) << 20;
    if (in.selector & 1) opt.flags |= VOLA_LOAD_TIM_RAW;
    if (in.selector & 2) opt.page = 1;
    if (in.selector & 4) opt.clut_row = 1;

    vola_message msg;
    vola_picture* pic = nullptr;
    const int status = vola_load_memory(data.data(), in.size, &opt, &pic, &msg);
    check_message(msg);
    if (status < VOLA_STATUS_OK || status > VOLA_STATUS_ARGUMENT) fail("an unknown status");
    if ((status == VOLA_STATUS_OK) != (pic != nullptr)) fail("a picture without success, or none with it");
    if (status != VOLA_STATUS_OK && msg.text[0] == '\0') fail("a failure without a message");

    vola_picture* head = nullptr;
    const int probed = vola_probe_memory(data.data(), in.size, &opt, &head, &msg);
    check_message(msg);
    if (pic) {
        check_picture(*pic);
        if (probed != VOLA_STATUS_OK) fail("the probe refused a file that loads");
        if (head->width != pic->width || head->height != pic->height || head->format != pic->format)
            fail("the probe and the load disagree");
        if (head->rgba || head->indices) fail("the probe decoded pixels");
    }
    vola_picture_free(head);
    vola_picture_free(pic);
    data.check();
    return 0;
}
