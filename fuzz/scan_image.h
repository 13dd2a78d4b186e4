// The images the scan and replace targets work on: the input as it is, or
// placed at logical block 16 (where an ISO 9660 volume descriptor lives) of
// a 2048-byte ISO image or of a raw image of Mode 1 or Mode 2 sectors, so
// that small inputs reach the sector and directory code.
#ifndef VOLA_FUZZ_SCAN_IMAGE_H
#define VOLA_FUZZ_SCAN_IMAGE_H

#include <cstdint>
#include <vector>

#include "formats/cd/cd_format.h"

namespace vola::fuzz {

// Selector bits 0-1: 0 the bytes, 1 an ISO image, 2 raw Mode 1, 3 raw Mode 2
// (Form 1 and Form 2 sectors by the input's bytes).
inline std::vector<uint8_t> scan_image(const uint8_t* data, size_t size, unsigned selector) {
    const unsigned layout = selector & 3;
    if (layout == 0) return std::vector<uint8_t>(data, data + size);
    std::vector<uint8_t> blocks(16 * cd::ISO_SECTOR, 0);
    blocks.insert(blocks.end(), data, data + size);
    blocks.resize((blocks.size() + cd::ISO_SECTOR - 1) / cd::ISO_SECTOR * cd::ISO_SECTOR, 0);
    if (layout == 1) return blocks;
    std::vector<uint8_t> image;
    std::vector<uint8_t> user(cd::FORM2_USER, 0);
    size_t at = 0;
    for (int64_t lba = 0; at < blocks.size(); ++lba) {
        // In Mode 2, a sector whose first user byte is odd is Form 2.
        const cd::Kind kind = layout == 2 ? cd::KIND_MODE1 : (blocks[at] & 1) && lba >= 16 ? cd::KIND_FORM2 : cd::KIND_FORM1;
        const size_t n = kind == cd::KIND_FORM2 ? cd::FORM2_USER : cd::ISO_SECTOR;
        std::fill(user.begin(), user.end(), 0);
        std::copy(blocks.begin() + long(at), blocks.begin() + long(std::min(blocks.size(), at + n)), user.begin());
        image.resize(image.size() + cd::RAW_SECTOR);
        cd::write_raw_sector(image.data() + image.size() - cd::RAW_SECTOR, lba, kind, user.data());
        at += n;
    }
    return image;
}

}  // namespace vola::fuzz

#endif
