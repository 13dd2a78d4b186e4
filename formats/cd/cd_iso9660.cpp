// The files of an ISO 9660 volume: the primary volume descriptor's root
// directory, walked breadth first. Every field is hostile: extents are
// checked against the image, each directory is read once, and the walk
// stops at fixed bounds.
#include "cd_format.h"

#include <algorithm>
#include <set>

#include "../../core/common.h"

namespace vola::cd {
namespace {

constexpr size_t MAX_FILES = 1 << 20;
constexpr size_t MAX_DIRECTORIES = 1 << 16;
constexpr int MAX_DEPTH = 32;
// No real directory needs more; a hostile one cannot make the walk read the
// whole image over and over.
constexpr uint64_t MAX_DIRECTORY_BYTES = uint64_t(16) << 20;
constexpr uint8_t FLAG_DIRECTORY = 0x02;
constexpr uint8_t FLAG_MULTI_EXTENT = 0x80;
constexpr size_t RECORD_HEADER = 33;

struct Pending {
    std::string path;
    int64_t lba;
    uint64_t size;
    int depth;
};

// The record's name as a path element: ";1" dropped, and the trailing dot
// of a name without extension.
std::string element(const uint8_t* name, size_t n) {
    std::string s(reinterpret_cast<const char*>(name), n);
    if (const size_t semi = s.find(';'); semi != std::string::npos) s.resize(semi);
    if (!s.empty() && s.back() == '.') s.pop_back();
    for (char& c : s)
        if (c == '/' || c == '\0') c = '_';
    return s;
}

}  // namespace

std::vector<IsoFile> iso_files(const Disc& disc) {
    std::vector<IsoFile> files;
    if (disc.layout() == Layout::plain) return files;
    uint8_t block[ISO_SECTOR];
    if (!disc.read_block(ISO_DESCRIPTOR_LBA, block)) return files;
    if (block[0] != 1 || std::memcmp(block + 1, "CD001", 5) != 0) return files;
    if (load_u16le(block + 128) != ISO_SECTOR) return files;  // only 2048-byte logical blocks
    const uint8_t* root = block + 156;
    if (root[0] < RECORD_HEADER + 1) return files;
    std::vector<Pending> queue{{"", int64_t(load_u32le(root + 2)), load_u32le(root + 10), 0}};
    std::set<int64_t> seen;
    uint64_t directory_bytes = 0;
    for (size_t q = 0; q < queue.size() && files.size() < MAX_FILES; ++q) {
        const Pending dir = queue[q];
        if (!seen.insert(dir.lba).second) continue;
        directory_bytes += dir.size;
        if (directory_bytes > MAX_DIRECTORY_BYTES) break;
        const uint64_t blocks = (dir.size + ISO_SECTOR - 1) / ISO_SECTOR;
        std::string multi_name;
        uint64_t multi_base = 0;
        for (uint64_t b = 0; b < blocks; ++b) {
            if (!disc.read_block(dir.lba + int64_t(b), block)) break;
            const size_t limit = size_t(std::min<uint64_t>(ISO_SECTOR, dir.size - b * ISO_SECTOR));
            // Records never cross a block; a zero length byte ends the block's records.
            for (size_t at = 0; at + RECORD_HEADER <= limit;) {
                const uint8_t* r = block + at;
                const size_t len = r[0];
                if (len == 0) break;
                if (len < RECORD_HEADER || at + len > limit) break;
                const size_t name_len = r[32];
                at += len;
                if (RECORD_HEADER + name_len > len || name_len == 0) continue;
                if (name_len == 1 && (r[33] == 0 || r[33] == 1)) continue;  // the directory itself, its parent
                const int64_t lba = int64_t(load_u32le(r + 2)) + r[1];
                const uint64_t size = load_u32le(r + 10);
                const std::string path = dir.path + "/" + element(r + 33, name_len);
                if (r[25] & FLAG_DIRECTORY) {
                    if (dir.depth + 1 < MAX_DEPTH && queue.size() < MAX_DIRECTORIES)
                        queue.push_back({path, lba, size, dir.depth + 1});
                    continue;
                }
                // The extents of a multi-extent file follow one another.
                const uint64_t base = multi_name == path ? multi_base : 0;
                files.push_back({path, lba, size, base});
                if (r[25] & FLAG_MULTI_EXTENT) {
                    multi_name = path;
                    multi_base = base + size;
                } else {
                    multi_name.clear();
                }
                if (files.size() >= MAX_FILES) break;
            }
        }
    }
    std::sort(files.begin(), files.end(), [](const IsoFile& a, const IsoFile& b) { return a.lba < b.lba; });
    return files;
}

}  // namespace vola::cd
