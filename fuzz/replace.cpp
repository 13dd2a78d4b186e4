// vola_replace_memory into hostile images (see scan_image.h): a hit put back
// as extracted, or with a pixel byte changed, changes no other user data
// and leaves every touched raw sector with its EDC and ECC right; an offset
// that is no hit is refused and changes nothing.
//
// Selector: bits 0-1 the image layout; bits 2-3 which hit; bit 4 change a
// pixel; bits 5-7 an offset that is no hit, as a distance from the hit.
#include <cstring>
#include <vector>

#include "formats/cd/cd_format.h"
#include "harness.h"
#include "scan_image.h"
#include "timIO/tim_scan.h"
#include "vola_scan.h"

using namespace vola::fuzz;
namespace cd = vola::cd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    silence_stdout();
    const Input in = split_input(raw, raw_size);
    std::vector<uint8_t> image = scan_image(in.data, in.size, in.selector);
    vola_scan_result* r = nullptr;
    if (vola_scan_memory(image.data(), image.size(), nullptr, &r, nullptr) != VOLA_STATUS_OK) fail("a scan failed");
    if (r->hit_count == 0) {
        vola_scan_free(r);
        // Nowhere to put a picture: any offset is refused.
        uint8_t tim[] = {16, 0, 0, 0, 2, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0};
        const std::vector<uint8_t> before = image;
        if (vola_replace_memory(image.data(), image.size(), in.selector * 13, tim, sizeof tim, nullptr, nullptr,
                                nullptr) == VOLA_STATUS_OK)
            fail("a replacement where no TIM is");
        if (image != before) fail("a refused replacement changed the image");
        return 0;
    }
    const vola_scan_hit h = *vola_scan_hit_at(r, ((in.selector >> 2) & 3) % r->hit_count);
    vola_scan_free(r);
    void* data = nullptr;
    size_t size = 0;
    if (vola_extract_memory(image.data(), image.size(), h.offset, 0, nullptr, &data, &size, nullptr)) fail("no extract");
    std::vector<uint8_t> tim(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    vola_free(data);
    if (in.selector & 16) tim.back() ^= 0x5A;
    const std::vector<uint8_t> before = image;
    const unsigned miss = (in.selector >> 5) & 7;
    if (miss) {
        const uint64_t at = h.offset + miss;
        if (vola_replace_memory(image.data(), image.size(), at, tim.data(), tim.size(), nullptr, nullptr, nullptr) ==
            VOLA_STATUS_OK)
            return 0;  // another TIM may start there
        if (image != before) fail("a refused replacement changed the image");
        return 0;
    }
    const cd::Disc old_disc(before.data(), before.size(), false);
    const int st = vola_replace_memory(image.data(), image.size(), h.offset, tim.data(), tim.size(), nullptr, nullptr,
                                       nullptr);
    if (st != VOLA_STATUS_OK) {
        if (image != before) fail("a refused replacement changed the image");
        return 0;
    }
    // The user data: what it was, but the TIM's last byte where it was changed.
    const cd::Disc disc(image.data(), image.size(), false);
    if (disc.stream_size() != old_disc.stream_size()) fail("the sectors changed kind");
    std::vector<uint8_t> a(disc.stream_size()), b(disc.stream_size());
    disc.read(0, a.data(), a.size());
    old_disc.read(0, b.data(), b.size());
    // The changed byte is the last pixel byte, wherever the stored lengths put it.
    if (in.selector & 16) {
        if (vola_extract_memory(before.data(), before.size(), h.offset, VOLA_EXTRACT_AS_STORED, nullptr, &data, &size,
                                nullptr))
            fail("no extract as stored");
        vola::tim::Found f;
        const bool found = vola::tim::tim_at(static_cast<uint8_t*>(data), size, 0, f);
        vola_free(data);
        if (!found) fail("a stored hit is not a TIM");
        b[h.data_offset + f.pixel_words + 2 * uint64_t(f.word_width) * uint64_t(f.height) - 1] ^= 0x5A;
    }
    if (a != b) fail("the replacement changed other user data");
    if (!disc.contiguous()) {
        for (uint64_t s = 0; s < disc.sectors(); ++s) {
            if (std::memcmp(image.data() + s * cd::RAW_SECTOR, before.data() + s * cd::RAW_SECTOR, cd::RAW_SECTOR) == 0)
                continue;
            uint8_t copy[cd::RAW_SECTOR];
            std::memcpy(copy, image.data() + s * cd::RAW_SECTOR, sizeof copy);
            cd::repair_sector(copy, disc.sector_kind(s));
            if (std::memcmp(copy, image.data() + s * cd::RAW_SECTOR, sizeof copy) != 0)
                fail("a touched sector's EDC or ECC is wrong");
        }
    }
    return 0;
}
