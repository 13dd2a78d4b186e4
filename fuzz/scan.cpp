// vola_scan_memory on any bytes, as they are or inside a disc image (see
// scan_image.h): every hit lies inside the data, extracts, and is found
// again where it starts; the hits come in order of offset.
//
// Selector: bits 0-1 the image layout; bit 2 plain bytes only; bit 3 two threads.
#include <cstring>
#include <vector>

#include "harness.h"
#include "scan_image.h"
#include "timIO/tim_scan.h"
#include "vola_scan.h"

using namespace vola::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_stdout();
    const Input in = split_input(raw, raw_size);
    const std::vector<uint8_t> image = scan_image(in.data, in.size, in.selector);
    vola_scan_options o;
    vola_scan_options_init(&o);
    if (in.selector & 4) o.flags |= VOLA_SCAN_PLAIN;
    o.threads = (in.selector & 8) ? 2 : 1;
    vola_scan_result* r = nullptr;
    vola_message m;
    if (vola_scan_memory(image.data(), image.size(), &o, &r, &m) != VOLA_STATUS_OK) fail("a scan failed");
    if (r->data_size > image.size()) fail("more user data than bytes");
    uint64_t previous = 0;
    for (uint64_t i = 0; i < r->hit_count; ++i) {
        const vola_scan_hit* h = vola_scan_hit_at(r, i);
        if (!h || h->struct_size != sizeof *h) fail("a hit record is missing");
        if (i && h->data_offset <= previous) fail("hits out of order");
        previous = h->data_offset;
        if (h->data_offset + h->length > r->data_size || h->offset >= image.size()) fail("a hit past the data");
        if (h->length < 8 + 12 + 2) fail("a hit shorter than a TIM");
        if (std::memchr(h->path, 0, sizeof h->path) == nullptr) fail("a path without its end");
        void* data = nullptr;
        size_t size = 0;
        if (vola_extract_memory(image.data(), image.size(), h->offset, 0, &o, &data, &size, &m) != VOLA_STATUS_OK)
            fail("a hit does not extract");
        vola::tim::Found f;
        if (!vola::tim::tim_at(static_cast<uint8_t*>(data), size, 0, f) || f.width != h->width ||
            f.height != h->height || f.quirks != 0)
            fail("an extracted hit is not the TIM found");
        vola_picture* p = nullptr;
        if (vola_probe_memory(data, size, nullptr, &p, &m) != VOLA_STATUS_OK) fail("an extracted hit does not probe");
        vola_picture_free(p);
        vola_free(data);
    }
    vola_scan_free(r);
    return 0;
}
