// Putting a picture in place of a TIM inside data or a disc image:
// vola_replace. A replacement picture is made a TIM by the picture layer's
// own save (through vola_picture.h); in a raw image every sector touched
// gets its EDC and ECC recomputed (formats/cd/).
#include "scan_common.h"

#include <cstdlib>

namespace vola::scan {
namespace {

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

VOLA_API void vola_replace_options_init(vola_replace_options* o) {
    if (!o) return;
    std::memset(o, 0, sizeof *o);
    o->struct_size = sizeof *o;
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
