// TIMs inside other data: the scan, extract and replace calls of vola_scan.h.
// The TIM scanner (timIO/) finds the pictures in a stream of bytes; the CD
// layer (formats/cd/) makes that stream from a disc image's sectors, names
// the ISO 9660 files and keeps the sectors valid after a change; a
// replacement picture is made a TIM by the picture layer's own save.
#include "vola_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../core/common.h"
#include "../core/memory.h"
#include "../formats/cd/cd_format.h"
#include "../timIO/tim_scan.h"

namespace vola::scan {
namespace {

using cd::Disc;
using tim::Found;

constexpr uint64_t DEFAULT_MAX_HITS = uint64_t(1) << 20;
constexpr int MAX_THREADS = 64;
// Below this a second thread costs more than it saves.
constexpr uint64_t THREAD_SHARE = uint64_t(16) << 20;
// Sectors copied into one window of user data while a raw image is scanned.
constexpr uint64_t WINDOW_SECTORS = 512;

// A failure's status and words.
struct Failure {
    int status = VOLA_STATUS_OK;
    std::string text;
    std::string notes;  // handed back after success, one per line
    void note(const std::string& line) { notes += (notes.empty() ? "" : "\n") + line; }
    int fail(int s, std::string t) {
        if (status == VOLA_STATUS_OK) {
            status = s;
            text = std::move(t);
        }
        return s;
    }
};

void set_message(vola_message* msg, const std::string& text) {
    if (!msg) return;
    const size_t n = std::min(text.size(), sizeof msg->text - 1);
    std::memcpy(msg->text, text.data(), n);
    msg->text[n] = '\0';
}

// Runs an exported body; no exception leaves it.
template <class F>
int run(vola_message* msg, F&& body) noexcept {
    Failure f;
    int status;
    try {
        status = body(f);
    } catch (const std::bad_alloc&) {
        status = f.fail(VOLA_STATUS_NO_MEMORY, "out of memory");
    } catch (...) {
        status = f.fail(VOLA_STATUS_CORRUPT, "internal failure");
    }
    if (status == VOLA_STATUS_OK) f.text = f.notes;
    try {
        set_message(msg, f.text);
    } catch (...) {
    }
    return status;
}

// A caller's record read no further than its struct_size says.
template <class T>
T read_record(const T* given, void (*init)(T*)) {
    T r;
    init(&r);
    if (given && given->struct_size >= sizeof(uint32_t)) {
        const size_t n = std::min<size_t>(given->struct_size, sizeof(T));
        std::memcpy(&r, given, n);
    }
    r.struct_size = sizeof(T);
    return r;
}

std::string os_error(const std::string& what, int err) {
    return what + ": " + std::strerror(err ? err : EIO);
}

// Where the disc's bytes lie in the file: a window of it starts at base, and
// the file holds size bytes in all.
struct Window {
    uint64_t base = 0;
    uint64_t size = 0;
};

// Reads up to n bytes at offset; the count read.
size_t pread_full(int fd, uint8_t* out, size_t n, uint64_t offset) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    return got;
}

// A whole file in memory, read rather than mapped: a mapped file that
// another process cuts short while it is scanned raises SIGBUS at the first
// page past the new end. A regular file is read into one buffer of its size
// (what it still holds, should it shrink meanwhile); a pipe or a device is
// read through, up to MAX_STREAM_BYTES.
constexpr uint64_t MAX_STREAM_BYTES = uint64_t(64) << 30;

class FileBytes {
    struct Release {
        size_t bytes = 0;
        void operator()(uint8_t* p) const noexcept { codec::release_zeroed(p, bytes); }
    };

public:
    int open(const char* path, Failure& f) {
        if (!path) return f.fail(VOLA_STATUS_ARGUMENT, "no path was given");
        FdHandle fd = open_for_reading(path);
        if (!fd) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
        if (S_ISDIR(st.st_mode)) return f.fail(VOLA_STATUS_IO, std::string(path) + " is a directory");
        mode_ = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            if (uint64_t(st.st_size) > SIZE_MAX / 2) return f.fail(VOLA_STATUS_LIMIT, "the file is too large to read");
            const size_t want = size_t(st.st_size);
            if (want == 0) return VOLA_STATUS_OK;
            // On huge pages where the kernel grants them: a fault per 4 KiB page
            // costs more than the scan.
            buffer_ = std::unique_ptr<uint8_t, Release>(static_cast<uint8_t*>(codec::allocate_zeroed(want)), Release{want});
            if (!buffer_) return f.fail(VOLA_STATUS_NO_MEMORY, "no memory for the " + std::to_string(want) + "-byte file");
            while (size_ < want) {
                const ssize_t r = ::read(fd.get(), buffer_.get() + size_, want - size_);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
                if (r == 0) break;
                size_ += size_t(r);
            }
            data_ = buffer_.get();
            return VOLA_STATUS_OK;
        }
        for (;;) {
            if (copy_.size() == size_) {
                if (copy_.size() >= MAX_STREAM_BYTES)
                    return f.fail(VOLA_STATUS_LIMIT, std::string(path) + " holds more than 64 GiB");
                copy_.resize(std::max<size_t>(1 << 16, copy_.size() * 2));
            }
            const ssize_t r = ::read(fd.get(), copy_.data() + size_, copy_.size() - size_);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
            if (r == 0) break;
            size_ += size_t(r);
        }
        data_ = copy_.data();
        return VOLA_STATUS_OK;
    }
    // Reads only the part of a regular file that a TIM starting at offset
    // can reach: from that byte (from its sector in a raw image) on, at most
    // the largest TIM's bytes in user data. Other files are read whole.
    // Fills the window's place in the file, and whether it is plain bytes.
    int open_window(const char* path, uint64_t offset, bool plain, Window& w, bool& plain_window, Failure& f) {
        if (!path) return f.fail(VOLA_STATUS_ARGUMENT, "no path was given");
        FdHandle fd = open_for_reading(path);
        if (!fd) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return f.fail(VOLA_STATUS_IO, os_error(path, errno));
        if (!S_ISREG(st.st_mode)) return open(path, f);
        mode_ = st.st_mode;
        w.size = uint64_t(st.st_size);
        if (offset >= w.size) return VOLA_STATUS_OK;
        uint8_t head[cd::RAW_SECTOR];
        const size_t got = pread_full(fd.get(), head, sizeof head, 0);
        const bool raw = !plain && Disc(head, got, false).layout() == cd::Layout::raw2352;
        plain_window = !raw;
        w.base = raw ? offset / cd::RAW_SECTOR * cd::RAW_SECTOR : offset;
        const uint64_t reach = raw ? (tim::MAX_TIM_BYTES / cd::ISO_SECTOR + 2) * cd::RAW_SECTOR : tim::MAX_TIM_BYTES;
        const size_t want = size_t(std::min(w.size - w.base, reach));
        copy_.resize(want);
        size_ = pread_full(fd.get(), copy_.data(), want, w.base);
        data_ = copy_.data();
        if (raw && Disc(data_, size_, false).layout() != cd::Layout::raw2352)
            return f.fail(VOLA_STATUS_ARGUMENT, "offset " + std::to_string(offset) + " is in sector " +
                                                    std::to_string(offset / cd::RAW_SECTOR) +
                                                    ", which holds no user data (no sync pattern, or mode 0)");
        return VOLA_STATUS_OK;
    }
    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    mode_t mode() const { return mode_; }
    bool regular() const { return S_ISREG(mode_); }

private:
    std::unique_ptr<uint8_t, Release> buffer_{nullptr, Release{}};
    std::vector<uint8_t> copy_;
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    mode_t mode_ = 0;
};

// Reads n bytes at offset off from a TIM that starts at stream offset at.
struct StreamReader {
    const Disc& disc;
    uint64_t at;
    bool operator()(uint64_t off, uint8_t* out, size_t n) const { return disc.read(at + off, out, n); }
};

bool tim_in_stream(const Disc& disc, uint64_t at, Found& f) {
    if (at >= disc.stream_size()) return false;
    if (disc.contiguous()) return tim::tim_at(disc.image(), disc.stream_size(), at, f);
    if (!tim::check_tim(StreamReader{disc, at}, disc.stream_size() - at, f)) return false;
    f.at = at;
    return true;
}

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

// The TIM whose first byte is at the image offset: its stream offset and
// facts. offset is in the disc's bytes; messages name it in the file's.
int tim_at_offset(const Disc& disc, uint64_t offset, Found& f, Failure& fail, Window w = {}) {
    uint64_t s;
    const uint64_t shown = w.base + offset, size = w.size ? w.size : disc.image_size();
    if (shown >= size || offset >= disc.image_size())
        return fail.fail(VOLA_STATUS_ARGUMENT, "offset " + std::to_string(shown) + " is past the end of the " +
                                                   std::to_string(size) + "-byte image");
    if (!disc.stream_offset(offset, s))
        return fail.fail(VOLA_STATUS_ARGUMENT,
                         "offset " + std::to_string(shown) + " is in sector " + std::to_string(shown / cd::RAW_SECTOR) +
                             (disc.sector_user_size(offset / cd::RAW_SECTOR) == 0
                                  ? ", which holds no user data (no sync pattern, or mode 0)"
                                  : "'s header or parity, not in its user data"));
    if (!tim_in_stream(disc, s, f))
        return fail.fail(VOLA_STATUS_UNKNOWN_FORMAT, "no TIM starts at offset " + std::to_string(shown) +
                                                         " (vola scan lists where they start)");
    return VOLA_STATUS_OK;
}

// The TIM's bytes; normal sets both lengths to the geometry and leaves a
// trailing pad word out.
std::vector<uint8_t> gather(const Disc& disc, const Found& f, bool normal) {
    std::vector<uint8_t> raw(size_t(f.length));
    disc.read(f.at, raw.data(), raw.size());
    if (!normal || f.quirks == 0) return raw;
    const size_t clut_words = size_t(2) * size_t(f.clut_width) * size_t(f.clut_height);
    const size_t pixel_words = size_t(2) * size_t(f.word_width) * size_t(f.height);
    std::vector<uint8_t> out;
    out.reserve(8 + (f.has_clut ? 12 + clut_words : 0) + 12 + pixel_words);
    out.insert(out.end(), raw.begin(), raw.begin() + 8);
    uint8_t head[12];
    if (f.has_clut) {
        std::memcpy(head, &raw[8], 12);
        store_u32le(head, uint32_t(12 + clut_words));
        out.insert(out.end(), head, head + 12);
        out.insert(out.end(), raw.begin() + 20, raw.begin() + 20 + long(clut_words));
    }
    std::memcpy(head, &raw[size_t(f.pixel_block)], 12);
    store_u32le(head, uint32_t(12 + pixel_words));
    out.insert(out.end(), head, head + 12);
    const auto px = raw.begin() + long(f.pixel_words);
    out.insert(out.end(), px, px + long(pixel_words));
    return out;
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

// ---- Replacing ----

// Bytes to put into the image at an image offset.
struct Write {
    uint64_t at;
    std::vector<uint8_t> bytes;
};

// Owns a picture of the layer.
struct PictureHandle {
    vola_picture* p = nullptr;
    ~PictureHandle() { vola_picture_free(p); }
};
struct BufferHandle {
    void* p = nullptr;
    size_t n = 0;
    ~BufferHandle() { vola_free(p); }
};

std::string size_text(int w, int h) { return std::to_string(w) + " \u00d7 " + std::to_string(h); }
std::string pos_text(int x, int y) { return std::to_string(x) + "," + std::to_string(y); }
std::string depth_text(int bpp) { return std::to_string(bpp) + "-bit"; }
std::string clut_text(bool has, int w, int h, int x, int y) {
    return has ? size_text(w, h) + " at " + pos_text(x, y) : "none";
}

// What differs between a new TIM and the one in the file; empty when nothing.
std::string differences(const Found& old, const Found& nu) {
    std::vector<std::string> d;
    if (nu.bpp != old.bpp)
        d.push_back("the new TIM is " + depth_text(nu.bpp) + ", the TIM in the file is " + depth_text(old.bpp));
    if (nu.width != old.width || nu.height != old.height)
        d.push_back("the new TIM is " + size_text(nu.width, nu.height) + ", the TIM in the file is " +
                    size_text(old.width, old.height));
    if (nu.x != old.x || nu.y != old.y)
        d.push_back("the new TIM's pixels are at " + pos_text(nu.x, nu.y) + ", the TIM in the file's at " +
                    pos_text(old.x, old.y));
    if (nu.has_clut != old.has_clut || nu.clut_width != old.clut_width || nu.clut_height != old.clut_height ||
        nu.clut_x != old.clut_x || nu.clut_y != old.clut_y)
        d.push_back("the new TIM's CLUT is " +
                    clut_text(nu.has_clut, nu.clut_width, nu.clut_height, nu.clut_x, nu.clut_y) +
                    ", the TIM in the file's is " +
                    clut_text(old.has_clut, old.clut_width, old.clut_height, old.clut_x, old.clut_y));
    std::string s;
    for (const auto& x : d) s += (s.empty() ? "" : "; ") + x;
    return s;
}

// Writes of n bytes at stream offset s, split at sector boundaries into
// image offsets; the sectors touched are added to touched.
void place(const Disc& disc, uint64_t s, const uint8_t* bytes, size_t n, std::vector<Write>& plain,
           std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& sectors) {
    if (disc.contiguous()) {
        plain.push_back({s, std::vector<uint8_t>(bytes, bytes + n)});
        return;
    }
    while (n > 0) {
        uint64_t sector;
        uint32_t off;
        disc.locate(s, sector, off);
        const size_t take = std::min<size_t>(n, disc.sector_user_size(sector) - off);
        auto it = std::find_if(sectors.begin(), sectors.end(), [&](const auto& e) { return e.first == sector; });
        if (it == sectors.end()) {
            const uint8_t* src = disc.image() + sector * cd::RAW_SECTOR;
            sectors.emplace_back(sector, std::vector<uint8_t>(src, src + cd::RAW_SECTOR));
            it = sectors.end() - 1;
        }
        std::memcpy(it->second.data() + disc.sector_user_offset(sector) + off, bytes, take);
        bytes += take;
        s += take;
        n -= take;
    }
}

// The CLUT entries of every row of the old TIM, as the layer loads them.
int load_old(const Disc& disc, const Found& old, PictureHandle& pic, Failure& fail) {
    const std::vector<uint8_t> bytes = gather(disc, old, true);
    vola_message m;
    const int st = vola_load_memory(bytes.data(), bytes.size(), nullptr, &pic.p, &m);
    if (st) return fail.fail(st, std::string("the TIM in the file does not load: ") + m.text);
    return VOLA_STATUS_OK;
}

// How many pixels have a colour (as 5-bit channels, transparent or not)
// that no entry of the CLUT row has.
size_t colours_off_row(const vola_picture& pic, const uint8_t* row, int entries) {
    auto key = [](const uint8_t* c) {
        return c[3] == 0 ? 0x10000u : uint32_t(c[0] >> 3) | uint32_t(c[1] >> 3) << 5 | uint32_t(c[2] >> 3) << 10;
    };
    std::vector<uint32_t> keys;
    for (int i = 0; i < entries; ++i) keys.push_back(key(row + 4 * i));
    std::sort(keys.begin(), keys.end());
    const size_t n = size_t(pic.width) * size_t(pic.height);
    size_t off = 0;
    for (size_t i = 0; i < n; ++i) off += !std::binary_search(keys.begin(), keys.end(), key(pic.rgba + 4 * i));
    return off;
}

// Makes the new picture a TIM laid out as the old one (the TIM rules and
// the palette options apply); fills its parsed facts.
int convert(const Disc& disc, const Found& old, const vola_picture& nu, const vola_replace_options& ro,
            BufferHandle& made, Found& g, Failure& fail) {
    vola_save_options so;
    vola_save_options_init(&so);
    if (ro.save) so = read_record(ro.save, vola_save_options_init);
    so.format = VOLA_FILE_TIM;
    so.bits_per_pixel = old.bpp;
    so.flags |= VOLA_SAVE_TIM_POS | VOLA_SAVE_TIM_CLUT_POS;
    so.tim_x = old.x;
    so.tim_y = old.y;
    so.clut_x = old.has_clut ? old.clut_x : 0;
    so.clut_y = old.has_clut ? old.clut_y : 480;
    so.palettes = nullptr;
    so.palette_count = so.palette_length = so.clut_row = 0;
    PictureHandle oldpic;
    std::vector<uint8_t> row;
    const bool indexed = old.bpp <= 8;
    const int capacity = old.bpp == 4 ? 16 : 256;
    if (indexed && !(ro.flags & VOLA_REPLACE_NEW_CLUT)) {
        if (int st = load_old(disc, old, oldpic, fail)) return st;
        const int width = std::min(old.clut_width, capacity);
        const uint8_t* pal = oldpic.p->palette + 4 * size_t(ro.clut_row) * size_t(old.clut_width);
        // An indexed picture whose palette is the row's own keeps its indices,
        // even where the row holds one colour twice.
        bool same = nu.indices && nu.palette && nu.palette_rows >= 1;
        const int entries = same ? nu.palette_size / nu.palette_rows : 0;
        same = same && entries <= width && entries >= 1;
        // Colours alike, and transparent alike: a PNG of the TIM carries its
        // STP entries as alpha 128.
        for (int i = 0; same && i < entries; ++i) {
            const uint8_t* a = nu.palette + 4 * i;
            const uint8_t* b = pal + 4 * i;
            same = std::memcmp(a, b, 3) == 0 && (a[3] == 0) == (b[3] == 0);
        }
        if (!same) {
            row.assign(pal, pal + 4 * size_t(width));
            so.palettes = row.data();
            so.palette_length = width;
            so.palette_count = 1;
            if (nu.rgba) {
                const size_t off_row = colours_off_row(nu, row.data(), width);
                if (off_row)
                    fail.note(std::to_string(off_row) + (off_row == 1 ? " pixel's colour is" : " pixels' colours are") +
                              " not in CLUT row " + std::to_string(ro.clut_row) +
                              " and took the nearest (--new-clut makes a new row)");
            }
        }
    }
    vola_message m;
    const int st = vola_save_memory(&nu, &so, &made.p, &made.n, &m);
    if (st) return fail.fail(st, std::string("the new picture cannot be made a ") + depth_text(old.bpp) +
                                     " TIM: " + m.text);
    // Kept CLUTs are not written, so the layer's notes on CLUT entries do not apply.
    if (m.text[0] && !(indexed && !(ro.flags & VOLA_REPLACE_NEW_CLUT))) fail.note(m.text);
    if (!tim::tim_at(static_cast<const uint8_t*>(made.p), made.n, 0, g) || g.word_width != old.word_width ||
        g.height != old.height)
        return fail.fail(VOLA_STATUS_UNSUPPORTED, "the new picture made a TIM of another layout than the file's");
    return VOLA_STATUS_OK;
}

int plan_replace(const Disc& disc, uint64_t offset, const void* picture, size_t picture_size,
                 const vola_replace_options* given, std::vector<Write>& out, Failure& fail, Window w = {}) {
    if (!picture && picture_size) return fail.fail(VOLA_STATUS_ARGUMENT, "no picture was given");
    const vola_replace_options ro = read_record(given, vola_replace_options_init);
    Found old;
    if (int st = tim_at_offset(disc, offset, old, fail, w)) return st;
    if (old.bpp <= 8 && (ro.clut_row < 0 || ro.clut_row >= old.clut_height))
        return fail.fail(VOLA_STATUS_ARGUMENT, "CLUT row " + std::to_string(ro.clut_row) +
                                                   " was asked for; the TIM in the file has " +
                                                   std::to_string(old.clut_height) + " (0 to " +
                                                   std::to_string(old.clut_height - 1) + ")");
    const uint8_t* src = nullptr;
    Found g;
    BufferHandle made;
    PictureHandle nu;
    bool whole_clut = false;  // the new CLUT words replace every row
    // A TIM is put back word for word, even one whose lengths are off as
    // the scanner allows; anything else goes through the picture layer.
    const bool is_tim = picture_size && tim::tim_at(static_cast<const uint8_t*>(picture), picture_size, 0, g);
    if (!is_tim) {
        vola_message m;
        if (int st = vola_load_memory(picture, picture_size, nullptr, &nu.p, &m))
            return fail.fail(st, std::string("the new picture does not load: ") + m.text);
        if (nu.p->format == VOLA_FILE_TIM)
            return fail.fail(VOLA_STATUS_UNSUPPORTED,
                             "the new TIM's flags word has bits besides the mode and the CLUT bit; vola scan "
                             "takes only those");
    }
    if (is_tim) {
        const std::string d = differences(old, g);
        if (!d.empty()) return fail.fail(VOLA_STATUS_ARGUMENT, d);
        src = static_cast<const uint8_t*>(picture);
        whole_clut = old.has_clut;
    } else {
        if (nu.p->width != old.width || nu.p->height != old.height)
            return fail.fail(VOLA_STATUS_ARGUMENT, "the new picture is " + size_text(nu.p->width, nu.p->height) +
                                                       ", the TIM in the file is " + size_text(old.width, old.height));
        if (int st = convert(disc, old, *nu.p, ro, made, g, fail)) return st;
        src = static_cast<const uint8_t*>(made.p);
    }
    const size_t pixel_bytes = size_t(2) * size_t(old.word_width) * size_t(old.height);
    std::vector<Write> plain;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> sectors;
    if (whole_clut) {
        const size_t n = size_t(2) * size_t(old.clut_width) * size_t(old.clut_height);
        place(disc, old.at + old.clut_words, src + g.clut_words, n, plain, sectors);
    } else if (old.bpp <= 8 && (ro.flags & VOLA_REPLACE_NEW_CLUT)) {
        // The made row, as wide as the file's rows allow; the pixels must
        // not reach past it.
        const int width = std::min(old.clut_width, g.clut_width);
        const uint8_t* px = src + g.pixel_words;
        int highest = 0;
        for (size_t i = 0; i < pixel_bytes; ++i)
            highest = old.bpp == 4 ? std::max({highest, px[i] & 15, px[i] >> 4}) : std::max<int>(highest, px[i]);
        if (highest >= width)
            return fail.fail(VOLA_STATUS_ARGUMENT, "the new picture needs " + std::to_string(highest + 1) +
                                                       " CLUT entries, the CLUT rows in the file hold " +
                                                       std::to_string(old.clut_width));
        place(disc, old.at + old.clut_words + 2 * uint64_t(ro.clut_row) * uint64_t(old.clut_width),
              src + g.clut_words, size_t(2) * size_t(width), plain, sectors);
    }
    place(disc, old.at + old.pixel_words, src + g.pixel_words, pixel_bytes, plain, sectors);
    for (auto& [sector, bytes] : sectors) {
        cd::repair_sector(bytes.data(), disc.sector_kind(sector));
        out.push_back({sector * cd::RAW_SECTOR, std::move(bytes)});
    }
    for (auto& w : plain) out.push_back(std::move(w));
    std::sort(out.begin(), out.end(), [](const Write& a, const Write& b) { return a.at < b.at; });
    return VOLA_STATUS_OK;
}

bool pwrite_all(int fd, const Write& w) {
    size_t done = 0;
    while (done < w.bytes.size()) {
        const ssize_t r = ::pwrite(fd, w.bytes.data() + done, w.bytes.size() - done, off_t(w.at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

// Copies all of in to out from the start.
bool copy_file(int in, int out, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        const ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, size_t(std::min<uint64_t>(size - done, 1 << 30)), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += uint64_t(r);
    }
    if (done == size) return true;
    // Another file system or kernel: copy through a buffer.
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
        const ssize_t r = ::pread(in, buf.data(), buf.size(), off_t(done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) return done == size;
        if (!pwrite_all(out, {done, std::vector<uint8_t>(buf.begin(), buf.begin() + r)})) return false;
        done += uint64_t(r);
    }
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A copy of the image with the writes, made beside out_path under a
// temporary name and renamed over it when complete.
int write_copy(const char* path, const FileBytes& image, uint64_t size, const char* out_path, const std::vector<Write>& writes,
               Failure& fail) {
    const std::string target = out_path;
    const std::string dir = directory_of(target);
    std::string temp = dir + "/.vola-replace-XXXXXX";
    FdHandle out(::mkstemp(temp.data()));
    if (!out) return fail.fail(VOLA_STATUS_IO, os_error(dir, errno));
    bool ok = false;
    int err = 0;
    {
        FdHandle in = open_for_reading(path);
        ok = in && copy_file(in.get(), out.get(), size);
        for (size_t i = 0; ok && i < writes.size(); ++i) ok = pwrite_all(out.get(), writes[i]);
        // An existing target keeps its permissions (never wider); a new one
        // takes the image's, as a copy does.
        struct stat old_target;
        const mode_t mode = ::stat(target.c_str(), &old_target) == 0 ? old_target.st_mode : image.mode();
        ok = ok && ::fchmod(out.get(), mode & 07777) == 0;
        ok = ok && ::fsync(out.get()) == 0;
        if (!ok) err = errno;
    }
    ok = out.reset() == 0 && ok;
    if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return fail.fail(VOLA_STATUS_IO, os_error(target, err));
    }
    FdHandle d = open_for_reading(dir.c_str());
    if (d) ::fsync(d.get());
    return VOLA_STATUS_OK;
}

int write_in_place(const char* path, const std::vector<Write>& writes, Failure& fail) {
    FdHandle fd(::open(path, O_WRONLY | O_CLOEXEC));
    if (!fd) return fail.fail(VOLA_STATUS_IO, os_error(path, errno));
    for (const Write& w : writes)
        if (!pwrite_all(fd.get(), w)) return fail.fail(VOLA_STATUS_IO, os_error(path, errno));
    if (::fsync(fd.get()) != 0) return fail.fail(VOLA_STATUS_IO, os_error(path, errno));
    if (fd.reset() != 0) return fail.fail(VOLA_STATUS_IO, os_error(path, errno));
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

VOLA_API void vola_replace_options_init(vola_replace_options* o) {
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

VOLA_API int vola_replace(const char* path, uint64_t offset, const void* picture, size_t picture_size,
                          const char* out_path, const vola_replace_options* options,
                          const vola_scan_options* scan_options, vola_message* message) {
    using namespace vola::scan;
    return run(message, [&](Failure& f) -> int {
        const vola_scan_options so = read_record(scan_options, vola_scan_options_init);
        // Only the sectors the TIM can reach are read; the rest of the image
        // is copied by the kernel, or left alone in place.
        FileBytes in;
        Window w;
        bool plain_window = false;
        if (int st = in.open_window(path, offset, (so.flags & VOLA_SCAN_PLAIN) != 0, w, plain_window, f)) return st;
        if (!in.regular())
            return f.fail(VOLA_STATUS_ARGUMENT, std::string(path) + " is not a regular file, so it cannot be rewritten");
        const vola::cd::Disc disc(in.data(), in.size(), plain_window || (so.flags & VOLA_SCAN_PLAIN) != 0);
        std::vector<Write> writes;
        if (int st = plan_replace(disc, offset - w.base, picture, picture_size, options, writes, f, w)) return st;
        for (Write& wr : writes) wr.at += w.base;
        if (out_path) return write_copy(path, in, w.size, out_path, writes, f);
        return write_in_place(path, writes, f);
    });
}

VOLA_API int vola_replace_memory(void* image, size_t image_size, uint64_t offset, const void* picture,
                                 size_t picture_size, const vola_replace_options* options,
                                 const vola_scan_options* scan_options, vola_message* message) {
    using namespace vola::scan;
    return run(message, [&](Failure& f) -> int {
        if (!image && image_size) return f.fail(VOLA_STATUS_ARGUMENT, "no image was given");
        const vola_scan_options so = read_record(scan_options, vola_scan_options_init);
        auto* bytes = static_cast<uint8_t*>(image);
        const vola::cd::Disc disc(bytes, image_size, (so.flags & VOLA_SCAN_PLAIN) != 0);
        std::vector<Write> writes;
        if (int st = plan_replace(disc, offset, picture, picture_size, options, writes, f)) return st;
        for (const Write& w : writes) std::memcpy(bytes + w.at, w.bytes.data(), w.bytes.size());
        return VOLA_STATUS_OK;
    });
}

}  // extern "C"
