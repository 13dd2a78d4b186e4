// Scanning data and disc images for TIMs, and taking one out: vola_scan and
// vola_extract. The TIM scanner (timIO/) finds the pictures in a stream of
// bytes; the CD layer (formats/cd/) makes that stream from a disc image's
// sectors and names the ISO 9660 files.
#include "scan_common.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace vola::scan {
namespace {

constexpr uint64_t DEFAULT_MAX_HITS = uint64_t(1) << 20;
constexpr int MAX_THREADS = 64;
// Below this a second thread costs more than it saves.
constexpr uint64_t THREAD_SHARE = uint64_t(16) << 20;
// Sectors copied into one window of user data while a raw image is scanned.
constexpr uint64_t WINDOW_SECTORS = 512;

// The hits among the raw sectors [first, last), found in windows of copied
// user data (with the next 7 bytes after each, for headers that cross).
void scan_sectors(const Disc& disc, uint64_t first, uint64_t last, size_t max_hits, std::vector<Found>& hits,
                  bool& truncated) {
    std::vector<uint8_t> window(WINDOW_SECTORS * cd::FORM2_USER + 8);
    for (uint64_t s = first; s < last && !truncated; s += WINDOW_SECTORS) {
        const uint64_t end = std::min(last, s + WINDOW_SECTORS);
        const uint64_t begin_at = disc.sector_stream_start(s), end_at = disc.sector_stream_start(end);
        const size_t bytes = size_t(end_at - begin_at);
        if (bytes == 0) continue;
        disc.read(begin_at, window.data(), bytes);
        const size_t look = size_t(std::min<uint64_t>(7, disc.stream_size() - end_at));
        disc.read(end_at, window.data() + bytes, look);
        tim::each_candidate(window.data(), bytes + look, [&](size_t p) {
            if (p >= bytes || truncated) return;
            Found f;
            if (!tim_in_stream(disc, begin_at + p, f)) return;
            if (hits.size() >= max_hits) {
                truncated = true;
                return;
            }
            hits.push_back(f);
        });
    }
}

int thread_count(const vola_scan_options& o, uint64_t bytes) {
    int t = o.threads > 0 ? o.threads : int(std::max(1u, std::thread::hardware_concurrency()));
    t = std::min(t, MAX_THREADS);
    const uint64_t useful = std::max<uint64_t>(1, bytes / THREAD_SHARE);
    return int(std::min<uint64_t>(uint64_t(t), useful));
}

// Every hit of the stream, in order of offset.
std::vector<Found> find_all(const Disc& disc, const vola_scan_options& o, bool& truncated) {
    const size_t max_hits = size_t(std::min<uint64_t>(o.max_hits ? o.max_hits : DEFAULT_MAX_HITS, SIZE_MAX / 2));
    const bool raw = !disc.contiguous();
    const uint64_t units = raw ? disc.sectors() : disc.stream_size();
    const int threads = thread_count(o, disc.stream_size());
    std::vector<std::vector<Found>> parts(static_cast<size_t>(threads));
    std::vector<char> cut(size_t(threads), 0);
    auto work = [&](int k) {
        const uint64_t a = units / uint64_t(threads) * uint64_t(k);
        const uint64_t b = k + 1 == threads ? units : units / uint64_t(threads) * uint64_t(k + 1);
        bool t = false;
        if (raw)
            scan_sectors(disc, a, b, max_hits, parts[size_t(k)], t);
        else
            tim::scan_bytes(disc.image(), disc.stream_size(), a, b, max_hits, parts[size_t(k)], t);
        cut[size_t(k)] = t;
    };
    if (threads == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (int k = 1; k < threads; ++k) pool.emplace_back(work, k);
        work(0);
        for (auto& th : pool) th.join();
    }
    std::vector<Found> all;
    truncated = false;
    for (int k = 0; k < threads; ++k) {
        for (const Found& f : parts[size_t(k)]) {
            if (all.size() >= max_hits) {
                truncated = true;
                break;
            }
            all.push_back(f);
        }
        if (cut[size_t(k)]) truncated = true;
        if (truncated) break;
    }
    return all;
}

int32_t container_of(const Disc& d) {
    switch (d.layout()) {
    case cd::Layout::iso2048: return VOLA_CONTAINER_ISO;
    case cd::Layout::raw2352: return VOLA_CONTAINER_RAW_CD;
    default: return VOLA_CONTAINER_BYTES;
    }
}

// The ISO 9660 file holding the sector, if any.
const cd::IsoFile* file_of(const Disc& disc, const std::vector<cd::IsoFile>& files, uint64_t sector) {
    const int64_t lba = disc.lba_of_sector(sector);
    auto it = std::upper_bound(files.begin(), files.end(), lba,
                               [](int64_t v, const cd::IsoFile& f) { return v < f.lba; });
    // Files may share a first block (empty ones do): look back over them.
    for (int back = 0; back < 8 && it != files.begin(); ++back) {
        --it;
        const uint64_t blocks = (it->size + cd::ISO_SECTOR - 1) / cd::ISO_SECTOR;
        if (lba >= it->lba && uint64_t(lba - it->lba) < blocks) return &*it;
    }
    return nullptr;
}

void describe(const Disc& disc, const std::vector<cd::IsoFile>& files, const Found& f, vola_scan_hit& h) {
    std::memset(&h, 0, sizeof h);
    h.struct_size = sizeof h;
    h.quirks = f.quirks;
    h.offset = disc.image_offset(f.at);
    h.length = f.length;
    h.data_offset = f.at;
    h.sector = -1;
    if (disc.layout() != cd::Layout::plain) {
        uint64_t s, last;
        uint32_t off, last_off;
        disc.locate(f.at, s, off);
        disc.locate(f.at + f.length - 1, last, last_off);
        h.sector = int64_t(s);
        h.sector_offset = off;
        h.sector_kind = disc.sector_kind(s);
        h.sectors = last - s + 1;
        if (const cd::IsoFile* file = file_of(disc, files, s)) {
            uint64_t first;
            if (disc.sector_of_lba(file->lba, first)) {
                std::snprintf(h.path, sizeof h.path, "%s", file->path.c_str());
                h.file_offset = f.at - disc.sector_stream_start(first) + file->file_base;
            }
        }
    }
    h.tim_flags = f.flags;
    h.bits_per_pixel = f.bpp;
    h.width = f.width;
    h.height = f.height;
    h.tim_x = f.x;
    h.tim_y = f.y;
    h.tim_word_width = f.word_width;
    h.tim_has_clut = f.has_clut;
    h.tim_clut_x = f.clut_x;
    h.tim_clut_y = f.clut_y;
    h.tim_clut_width = f.clut_width;
    h.tim_clut_height = f.clut_height;
}

int scan_image(const uint8_t* data, uint64_t size, const vola_scan_options* given, vola_scan_result** out,
               Failure& fail) {
    if (!out) return fail.fail(VOLA_STATUS_ARGUMENT, "no result pointer was given");
    *out = nullptr;
    const vola_scan_options o = read_record(given, vola_scan_options_init);
    const Disc disc(data, size, (o.flags & VOLA_SCAN_PLAIN) != 0);
    bool truncated = false;
    const std::vector<Found> found = find_all(disc, o, truncated);
    const std::vector<cd::IsoFile> files = cd::iso_files(disc);
    const size_t bytes = sizeof(vola_scan_result) + found.size() * sizeof(vola_scan_hit);
    auto* r = static_cast<vola_scan_result*>(std::calloc(1, bytes));
    if (!r) return fail.fail(VOLA_STATUS_NO_MEMORY, "out of memory for " + std::to_string(found.size()) + " hits");
    r->struct_size = sizeof *r;
    r->container = container_of(disc);
    r->size = size;
    r->data_size = disc.stream_size();
    r->sectors = disc.sectors();
    r->has_iso9660 = files.empty() ? 0 : 1;
    r->truncated = truncated ? 1 : 0;
    r->hit_count = found.size();
    r->hit_size = sizeof(vola_scan_hit);
    auto* hits = reinterpret_cast<vola_scan_hit*>(r + 1);
    r->hits = hits;
    for (size_t i = 0; i < found.size(); ++i) describe(disc, files, found[i], hits[i]);
    *out = r;
    return VOLA_STATUS_OK;
}

int extract_image(const uint8_t* data, uint64_t size, uint64_t offset, uint32_t flags,
                  const vola_scan_options* given, void** out, size_t* out_size, Failure& fail, Window w = {},
                  bool plain_window = false) {
    if (!out || !out_size) return fail.fail(VOLA_STATUS_ARGUMENT, "no output pointers were given");
    *out = nullptr;
    *out_size = 0;
    const vola_scan_options o = read_record(given, vola_scan_options_init);
    const Disc disc(data, size, plain_window || (o.flags & VOLA_SCAN_PLAIN) != 0);
    Found f;
    if (int st = tim_at_offset(disc, offset, f, fail, w)) return st;
    const std::vector<uint8_t> bytes = gather(disc, f, (flags & VOLA_EXTRACT_AS_STORED) == 0);
    void* p = std::malloc(std::max<size_t>(1, bytes.size()));
    if (!p) return fail.fail(VOLA_STATUS_NO_MEMORY, "out of memory");
    std::memcpy(p, bytes.data(), bytes.size());
    *out = p;
    *out_size = bytes.size();
    return VOLA_STATUS_OK;
}

}  // namespace
}  // namespace vola::scan

extern "C" {

VOLA_API void vola_scan_options_init(vola_scan_options* o) {
    if (!o) return;
    std::memset(o, 0, sizeof *o);
    o->struct_size = sizeof *o;
}

VOLA_API int vola_scan(const char* path, const vola_scan_options* options, vola_scan_result** result,
                       vola_message* message) {
    using namespace vola::scan;
    return run(message, [&](Failure& f) -> int {
        if (result) *result = nullptr;
        FileBytes in;
        if (int st = in.open(path, f)) return st;
        return scan_image(in.data(), in.size(), options, result, f);
    });
}

VOLA_API int vola_scan_memory(const void* data, size_t size, const vola_scan_options* options,
                              vola_scan_result** result, vola_message* message) {
    using namespace vola::scan;
    return run(message, [&](Failure& f) -> int {
        if (!data && size) return f.fail(VOLA_STATUS_ARGUMENT, "no data was given");
        return scan_image(static_cast<const uint8_t*>(data), size, options, result, f);
    });
}

VOLA_API const vola_scan_hit* vola_scan_hit_at(const vola_scan_result* r, uint64_t index) {
    if (!r || index >= r->hit_count) return nullptr;
    return reinterpret_cast<const vola_scan_hit*>(static_cast<const char*>(r->hits) + index * r->hit_size);
}

VOLA_API void vola_scan_free(vola_scan_result* r) { std::free(r); }

VOLA_API int vola_extract(const char* path, uint64_t offset, uint32_t flags, const vola_scan_options* options,
                          void** data, size_t* size, vola_message* message) {
    using namespace vola::scan;
    return run(message, [&](Failure& f) -> int {
        if (data) *data = nullptr;
        const vola_scan_options o = read_record(options, vola_scan_options_init);
        FileBytes in;
        Window w;
        bool plain_window = false;
        if (int st = in.open_window(path, offset, (o.flags & VOLA_SCAN_PLAIN) != 0, w, plain_window, f)) return st;
        return extract_image(in.data(), in.size(), offset - w.base, flags, options, data, size, f, w, plain_window);
    });
}

VOLA_API int vola_extract_memory(const void* image, size_t image_size, uint64_t offset, uint32_t flags,
                                 const vola_scan_options* options, void** data, size_t* size,
                                 vola_message* message) {
    using namespace vola::scan;
    return run(message, [&](Failure& f) -> int {
        if (!image && image_size) return f.fail(VOLA_STATUS_ARGUMENT, "no image was given");
        return extract_image(static_cast<const uint8_t*>(image), image_size, offset, flags, options, data, size, f);
    });
}

}  // extern "C"
