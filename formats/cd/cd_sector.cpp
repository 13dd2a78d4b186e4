// Raw and ISO images as one stream of user data.
#include "cd_format.h"

#include <algorithm>
#include <cstring>

namespace vola::cd {
namespace {

constexpr uint8_t SYNC[SYNC_BYTES] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

bool has_sync(const uint8_t* sector) { return std::memcmp(sector, SYNC, SYNC_BYTES) == 0; }

// What a raw sector holds, by its sync, mode byte and (Mode 2) submode.
// Sectors without the sync pattern are audio or damage: no user data.
Kind raw_kind(const uint8_t* s) {
    if (!has_sync(s)) return KIND_NONE;
    switch (s[15]) {
    case 1: return KIND_MODE1;
    case 2: return (s[18] & SUBMODE_FORM2) ? KIND_FORM2 : KIND_FORM1;
    default: return KIND_NONE;
    }
}

uint32_t user_size(Kind k) {
    switch (k) {
    case KIND_MODE1:
    case KIND_FORM1:
    case KIND_ISO: return ISO_SECTOR;
    case KIND_FORM2: return FORM2_USER;
    default: return 0;
    }
}

int bcd(uint8_t v) { return (v >> 4) * 10 + (v & 15); }
bool is_bcd(uint8_t v) { return (v >> 4) < 10 && (v & 15) < 10; }

bool iso_signature(const uint8_t* block) {
    return block[0] >= 1 && block[0] <= 3 && std::memcmp(block + 1, "CD001", 5) == 0;
}

}  // namespace

Disc::Disc(const uint8_t* image, uint64_t size, bool plain_only) : image_(image), image_size_(size) {
    stream_size_ = size;
    if (plain_only || !image) return;
    // A raw dump starts with a data sector's sync pattern; a 2048-byte ISO
    // image has its volume descriptor at block 16.
    if (size >= RAW_SECTOR && raw_kind(image) != KIND_NONE) {
        layout_ = Layout::raw2352;
        sectors_ = size / RAW_SECTOR;
        starts_.resize(sectors_ + 1);
        kinds_.resize(sectors_);
        uint64_t s = 0;
        for (uint64_t i = 0; i < sectors_; ++i) {
            const Kind k = raw_kind(image + i * RAW_SECTOR);
            kinds_[i] = k;
            starts_[i] = s;
            s += user_size(k);
        }
        starts_[sectors_] = s;
        stream_size_ = s;
        // The header's address tells which logical block the first sector is.
        const uint8_t* h = image + SYNC_BYTES;
        if (is_bcd(h[0]) && is_bcd(h[1]) && is_bcd(h[2])) {
            const int64_t lba = (int64_t(bcd(h[0])) * 60 + bcd(h[1])) * 75 + bcd(h[2]) - MSF_LBA_OFFSET;
            if (lba >= 0) base_lba_ = lba;
        }
        return;
    }
    if (size >= uint64_t(ISO_DESCRIPTOR_LBA + 1) * ISO_SECTOR && iso_signature(image + ISO_DESCRIPTOR_LBA * ISO_SECTOR)) {
        layout_ = Layout::iso2048;
        sectors_ = size / ISO_SECTOR;
    }
}

bool Disc::read(uint64_t s, void* out, size_t n) const {
    if (s > stream_size_ || stream_size_ - s < n) return false;
    auto* o = static_cast<uint8_t*>(out);
    if (contiguous()) {
        std::memcpy(o, image_ + s, n);
        return true;
    }
    uint64_t sector = 0;
    uint32_t off = 0;
    while (n > 0) {
        locate(s, sector, off);
        const size_t take = std::min<size_t>(n, sector_user_size(sector) - off);
        std::memcpy(o, image_ + sector * RAW_SECTOR + sector_user_offset(sector) + off, take);
        o += take;
        s += take;
        n -= take;
    }
    return true;
}

void Disc::locate(uint64_t s, uint64_t& sector, uint32_t& offset) const {
    switch (layout_) {
    case Layout::plain:
        sector = 0;
        offset = 0;
        return;
    case Layout::iso2048:
        sector = s / ISO_SECTOR;
        offset = uint32_t(s % ISO_SECTOR);
        return;
    case Layout::raw2352: {
        // The last sector whose user data starts at or before s; sectors with
        // no user data share their start with the next one and are passed over.
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), s);
        sector = uint64_t(it - starts_.begin()) - 1;
        offset = uint32_t(s - starts_[sector]);
        return;
    }
    }
}

uint64_t Disc::image_offset(uint64_t s) const {
    if (contiguous()) return s;
    uint64_t sector;
    uint32_t off;
    locate(s, sector, off);
    return sector * RAW_SECTOR + sector_user_offset(sector) + off;
}

bool Disc::stream_offset(uint64_t at, uint64_t& s) const {
    if (at >= image_size_) return false;
    if (contiguous()) {
        s = at;
        return true;
    }
    const uint64_t sector = at / RAW_SECTOR;
    if (sector >= sectors_) return false;
    const uint64_t in = at % RAW_SECTOR;
    const uint32_t begin = sector_user_offset(sector), n = sector_user_size(sector);
    if (in < begin || in - begin >= n) return false;
    s = starts_[sector] + (in - begin);
    return true;
}

uint64_t Disc::sector_stream_start(uint64_t i) const {
    if (layout_ == Layout::raw2352) return starts_[std::min(i, sectors_)];
    return layout_ == Layout::iso2048 ? i * ISO_SECTOR : 0;
}

uint32_t Disc::sector_user_size(uint64_t i) const {
    if (layout_ == Layout::raw2352) return i < sectors_ ? user_size(Kind(kinds_[i])) : 0;
    return layout_ == Layout::iso2048 ? uint32_t(ISO_SECTOR) : 0;
}

uint32_t Disc::sector_user_offset(uint64_t i) const {
    if (layout_ != Layout::raw2352 || i >= sectors_) return 0;
    return kinds_[i] == KIND_MODE1 ? uint32_t(MODE1_USER_OFFSET) : uint32_t(MODE2_USER_OFFSET);
}

Kind Disc::sector_kind(uint64_t i) const {
    if (layout_ == Layout::raw2352) return i < sectors_ ? Kind(kinds_[i]) : KIND_NONE;
    return layout_ == Layout::iso2048 ? KIND_ISO : KIND_NONE;
}

bool Disc::sector_of_lba(int64_t lba, uint64_t& sector) const {
    const int64_t i = lba - base_lba_;
    if (layout_ == Layout::plain || i < 0 || uint64_t(i) >= sectors_) return false;
    sector = uint64_t(i);
    return true;
}

void write_raw_sector(uint8_t* out, int64_t lba, Kind kind, const uint8_t* user) {
    std::memset(out, 0, RAW_SECTOR);
    std::memcpy(out, SYNC, SYNC_BYTES);
    const int64_t a = lba + MSF_LBA_OFFSET;
    auto to_bcd = [](int64_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); };
    out[12] = to_bcd(a / (60 * 75) % 100);
    out[13] = to_bcd(a / 75 % 60);
    out[14] = to_bcd(a % 75);
    out[15] = kind == KIND_MODE1 ? 1 : 2;
    if (kind == KIND_MODE1) {
        std::memcpy(out + MODE1_USER_OFFSET, user, ISO_SECTOR);
    } else {
        // Subheader, twice: file 0, channel 0, submode (data, and Form 2's bit), coding 0.
        const uint8_t submode = kind == KIND_FORM2 ? uint8_t(SUBMODE_FORM2 | 0x08) : uint8_t(0x08);
        out[18] = out[22] = submode;
        std::memcpy(out + MODE2_USER_OFFSET, user, kind == KIND_FORM2 ? FORM2_USER : ISO_SECTOR);
    }
    repair_sector(out, kind);
}

bool Disc::read_block(int64_t lba, uint8_t* out) const {
    uint64_t i;
    if (!sector_of_lba(lba, i) || sector_user_size(i) != ISO_SECTOR) return false;
    const uint8_t* p = layout_ == Layout::raw2352 ? image_ + i * RAW_SECTOR + sector_user_offset(i)
                                                  : image_ + i * ISO_SECTOR;
    std::memcpy(out, p, ISO_SECTOR);
    return true;
}

}  // namespace vola::cd
