// CD images as the scanner and the replacer see them: raw 2352-byte sectors
// (Mode 1, Mode 2 Form 1 and Form 2, as BIN dumps hold them) or 2048-byte
// ISO images, read as one stream of the sectors' user data; their EDC and
// ECC (ECMA-130); and the ISO 9660 files that the stream holds.
#ifndef VOLA_CD_FORMAT_H
#define VOLA_CD_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vola::cd {

constexpr size_t RAW_SECTOR = 2352;
constexpr size_t ISO_SECTOR = 2048;
constexpr size_t FORM2_USER = 2324;
constexpr size_t SYNC_BYTES = 12;
constexpr size_t MODE1_USER_OFFSET = 16;
constexpr size_t MODE2_USER_OFFSET = 24;
// Mode 1: EDC over sync, header and user data; 8 zero bytes; P and Q parity.
constexpr size_t MODE1_EDC_OFFSET = 2064;
// Mode 2 Form 1: EDC over subheader and user data, then P and Q parity
// computed with the header taken as zero.
constexpr size_t FORM1_EDC_OFFSET = 2072;
// Mode 2 Form 2: EDC over subheader and user data only.
constexpr size_t FORM2_EDC_OFFSET = 2348;
constexpr size_t ECC_P_OFFSET = 2076;
constexpr size_t ECC_Q_OFFSET = 2248;
constexpr uint8_t SUBMODE_FORM2 = 0x20;
// The first 2048-byte block of an ISO 9660 volume descriptor set.
constexpr int64_t ISO_DESCRIPTOR_LBA = 16;
// A disc's first sector is addressed 00:02:00.
constexpr int64_t MSF_LBA_OFFSET = 150;

// What a sector holds; the numbers are the public vola_sector_kind values.
enum Kind : uint8_t { KIND_NONE = 0, KIND_MODE1 = 1, KIND_FORM1 = 2, KIND_FORM2 = 3, KIND_ISO = 4 };

enum class Layout { plain, iso2048, raw2352 };

// One ISO 9660 file extent: the path, its first block and its size, and
// where the extent starts in the file (a multi-extent file has several).
struct IsoFile {
    std::string path;
    int64_t lba = 0;
    uint64_t size = 0;
    uint64_t file_base = 0;
};

// An image seen as the stream of its sectors' user data. The image bytes
// belong to the caller and must outlive the Disc.
class Disc {
public:
    // Detects the layout and maps the sectors; never fails: data that is no
    // CD image is a plain stream of its own bytes.
    Disc(const uint8_t* image, uint64_t size, bool plain_only);

    Layout layout() const { return layout_; }
    const uint8_t* image() const { return image_; }
    uint64_t image_size() const { return image_size_; }
    uint64_t stream_size() const { return stream_size_; }
    // Sectors in the image (whole ones); 0 for plain data.
    uint64_t sectors() const { return sectors_; }
    // True when the stream's bytes are the image's own, one to one.
    bool contiguous() const { return layout_ != Layout::raw2352; }

    // Copies n bytes of the stream at offset s; false when they pass its end.
    bool read(uint64_t s, void* out, size_t n) const;
    // The sector holding stream offset s (< stream_size) and the offset in
    // its user data.
    void locate(uint64_t s, uint64_t& sector, uint32_t& offset) const;
    // The image offset of stream offset s (< stream_size).
    uint64_t image_offset(uint64_t s) const;
    // The stream offset of an image offset; false when that byte is no user data.
    bool stream_offset(uint64_t image_offset, uint64_t& s) const;
    // Where sector i's user data starts in the stream, its size and kind.
    uint64_t sector_stream_start(uint64_t i) const;
    uint32_t sector_user_size(uint64_t i) const;
    uint32_t sector_user_offset(uint64_t i) const;
    Kind sector_kind(uint64_t i) const;
    // The sector index of a logical block address; false when the image has none.
    bool sector_of_lba(int64_t lba, uint64_t& sector) const;
    int64_t lba_of_sector(uint64_t sector) const { return int64_t(sector) + base_lba_; }

    // Copies the 2048 bytes of logical block lba; false when the image has
    // no such block or it is not a 2048-byte sector.
    bool read_block(int64_t lba, uint8_t* out) const;

private:
    const uint8_t* image_;
    uint64_t image_size_;
    Layout layout_ = Layout::plain;
    uint64_t sectors_ = 0;
    uint64_t stream_size_ = 0;
    int64_t base_lba_ = 0;
    // Raw images: the stream offset of each sector's user data, and one more
    // entry holding the stream's size; each sector's kind.
    std::vector<uint64_t> starts_;
    std::vector<uint8_t> kinds_;
};

// Writes one raw sector of the kind given at logical block lba: sync,
// header, (Mode 2) subheader, the user data (2048 or 2324 bytes from user)
// and its EDC and ECC. The tests and benchmarks make their BIN images so.
void write_raw_sector(uint8_t* out, int64_t lba, Kind kind, const uint8_t* user);

// ---- EDC and ECC (cd_edc_ecc.cpp) ----

// The EDC (CRC-32 of ECMA-130 Annex, x^32+x^31+x^16+x^15+x^4+x^3+x+1, LSB first).
uint32_t edc(const uint8_t* data, size_t n);
// Recomputes the EDC, and for Mode 1 and Form 1 the P and Q parity, of one
// raw sector in place, as its kind requires.
void repair_sector(uint8_t* sector, Kind kind);
// The P and Q parity of a Mode 1 or Form 1 sector into sector + 2076 and
// + 2248; the header bytes count as zero when zero_header is set (Form 1).
void compute_ecc(uint8_t* sector, bool zero_header);

// ---- ISO 9660 (cd_iso9660.cpp) ----

// The files of the ISO 9660 volume on the disc, sorted by first block; empty
// when there is none. The walk is bounded: hostile directories (loops,
// absurd sizes) end it early with what was found so far.
std::vector<IsoFile> iso_files(const Disc& disc);

}  // namespace vola::cd

#endif
