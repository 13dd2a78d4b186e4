// The picture layer's C interface: options, whole-file input, format
// dispatch, saving through a temporary file, and the records' lifetimes.
#include "layer.h"
#include "file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "../core/common.h"

namespace vola::picture {

namespace {

constexpr uint64_t DEFAULT_MAX_PIXELS = uint64_t(1) << 28;
constexpr uint64_t DEFAULT_MAX_BYTES = uint64_t(1) << 32;

const char* const STATUS_TEXT[] = {
    "success",          "input or output error", "unknown format",  "corrupt data",
    "not supported",    "exceeds a limit",       "out of memory",   "invalid argument",
};

// A caller's options record, read no further than its struct_size, over
// this library's defaults: an older caller's shorter record keeps the
// defaults for what it lacks.
template <class Options, void (*Init)(Options*)>
Options grown_record(const Options* given) {
    Options o;
    Init(&o);
    if (given && given->struct_size >= sizeof(uint32_t)) {
        const size_t n = std::min<size_t>(given->struct_size, sizeof o);
        std::memcpy(&o, given, n);
        o.struct_size = sizeof o;
    }
    return o;
}

vola_save_options effective_save_options(const vola_save_options* given) {
    return grown_record<vola_save_options, vola_save_options_init>(given);
}

// The limits a save works within: the caller's, else the defaults.
vola_load_options save_limits(const vola_save_options& opt) {
    vola_load_options limits;
    vola_load_options_init(&limits);
    if (opt.max_pixels) limits.max_pixels = opt.max_pixels;
    if (opt.max_bytes) limits.max_bytes = opt.max_bytes;
    return limits;
}


using Loader = int (*)(Bytes, Context&, OwnedPicture&);

Loader loader_for(int format) {
    switch (format) {
    case VOLA_FILE_TIM: return load_tim;
    case VOLA_FILE_BMP: return load_bmp;
    case VOLA_FILE_SGI: return load_sgi;
    case VOLA_FILE_TIFF: return load_tiff;
    case VOLA_FILE_ILBM: return load_ilbm;
    case VOLA_FILE_TPX: return load_tpx;
    case VOLA_FILE_PNG: return load_png;
    case VOLA_FILE_JPEG: return load_jpeg;
    default: return nullptr;
    }
}

using Saver = int (*)(const vola_picture&, const vola_save_options&, Context&, Output&);

Saver saver_for(int format) {
    switch (format) {
    case VOLA_FILE_TIM: return save_tim;
    case VOLA_FILE_BMP: return save_bmp;
    case VOLA_FILE_SGI: return save_sgi;
    case VOLA_FILE_TIFF: return save_tiff;
    case VOLA_FILE_ILBM: return save_ilbm;
    case VOLA_FILE_TPX: return save_tpx;
    case VOLA_FILE_PNG: return save_png;
    default: return nullptr;
    }
}

// Decodes `in` into a new picture; on success *out owns it.
int load_bytes(Bytes in, Context& ctx, vola_picture** out) {
    const int format = sniff_format(in);
    Loader load = loader_for(format);
    if (!load) {
        if (in.size == 0) return ctx.fail(VOLA_STATUS_UNKNOWN_FORMAT, "the file is empty");
        return ctx.fail(VOLA_STATUS_UNKNOWN_FORMAT, "not a picture format vola reads");
    }
    auto pic = std::make_unique<OwnedPicture>();
    pic->pub.format = format;
    const int status = load(in, ctx, *pic);
    if (status != VOLA_STATUS_OK) {
        if (ctx.message().empty()) ctx.fail(status, vola_status_text(status));
        return status;
    }
    pic->publish();
    *out = &pic.release()->pub;
    return VOLA_STATUS_OK;
}

int load_path(const char* path, const vola_load_options* options, vola_picture** picture,
              vola_message* message, bool header_only) {
    if (picture) *picture = nullptr;
    Context ctx(effective_load_options(options), header_only);
    return run(ctx, message, [&]() -> int {
        if (!path || !picture) return ctx.fail(VOLA_STATUS_ARGUMENT, "a null path or result pointer");
        FileBytes file;
        const int st = file.open(path, ctx);
        if (st != VOLA_STATUS_OK) return st;
        return load_bytes(file.bytes(), ctx, picture);
    });
}

int load_memory(const void* data, size_t size, const vola_load_options* options,
                vola_picture** picture, vola_message* message, bool header_only) {
    if (picture) *picture = nullptr;
    Context ctx(effective_load_options(options), header_only);
    return run(ctx, message, [&]() -> int {
        if ((!data && size) || !picture)
            return ctx.fail(VOLA_STATUS_ARGUMENT, "a null buffer or result pointer");
        return load_bytes({static_cast<const uint8_t*>(data), size}, ctx, picture);
    });
}

// The caller's picture, read no further than its struct_size, and checked
// for what every saver relies on.
int checked_picture(const vola_picture* given, Context& ctx, vola_picture& pic) {
    if (!given) return ctx.fail(VOLA_STATUS_ARGUMENT, "a null picture");
    if (given->struct_size < offsetof(vola_picture, rgba16))
        return ctx.fail(VOLA_STATUS_ARGUMENT, "the picture's struct_size is too small");
    std::memset(&pic, 0, sizeof pic);
    std::memcpy(&pic, given, std::min<size_t>(given->struct_size, sizeof pic));
    pic.struct_size = sizeof pic;
    if (given->struct_size < sizeof pic) pic.tpx_field = -1;
    int st = ctx.check_dimensions("picture", pic.width, pic.height);
    if (st != VOLA_STATUS_OK) return st;
    if (pic.indices) {
        // A TIM palette holds several CLUT rows one after another; each row is
        // a palette of its own, of at most 256 entries.
        if (pic.palette_rows < 1) pic.palette_rows = 1;
        if (!pic.palette || pic.palette_size < 1 || pic.palette_size / pic.palette_rows > 256)
            return ctx.fail(VOLA_STATUS_ARGUMENT, "indices need a palette of 1 to 256 entries a row");
        if (pic.palette_size % pic.palette_rows != 0)
            return ctx.fail(VOLA_STATUS_ARGUMENT, "the palette does not divide into its rows");
    }
    if (!pic.rgba && !pic.indices) return ctx.fail(VOLA_STATUS_ARGUMENT, "the picture has no pixels");
    return VOLA_STATUS_OK;
}

// The CLUT row whose colours, looked up through the indices, give the
// picture's rgba (its colours alone with colour_only): the row a TIM was
// coloured through when it does (rows often hold the same colours, one with
// STP bits and one without, which rgba cannot tell apart), else the first
// that does; -1 when none does. An
// index past the row stands for opaque black, as the savers write it. A
// loaded picture's rgba can part from its indices: pixels that a BMP's RLE
// stream skips and pixels an ILBM mask plane hides are transparent whatever
// their index, a BMP index past its palette shows entry 0's colour, and a TIM
// is coloured through the CLUT row the caller chose.
int matching_palette_row(const vola_picture& pic, bool colour_only) {
    static const uint8_t black[4] = {0, 0, 0, 255};
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const int entries = pic.palette_size / pic.palette_rows;
    // Colours compared as 32-bit words, alpha masked off when only the
    // colours count.
    uint32_t mask;
    const uint8_t keep[4] = {0xFF, 0xFF, 0xFF, uint8_t(colour_only ? 0 : 0xFF)};
    std::memcpy(&mask, keep, 4);
    const int chosen = pic.format == VOLA_FILE_TIM && pic.tim_clut_row > 0 && pic.tim_clut_row < pic.palette_rows
                           ? pic.tim_clut_row
                           : 0;
    for (int k = 0; k < pic.palette_rows; ++k) {
        const int r = k == 0 ? chosen : k <= chosen ? k - 1 : k;
        const uint8_t* row = pic.palette + 4 * size_t(r) * size_t(entries);
        uint32_t colours[256];
        for (int x = 0; x < 256; ++x) {
            std::memcpy(&colours[x], x < entries ? row + 4 * x : black, 4);
            colours[x] &= mask;
        }
        size_t i = 0;
        // Pixels go in blocks, each block judged at once.
        for (; i < n; i += 256) {
            const size_t end = std::min(n, i + 256);
            uint32_t differ = 0;
            for (size_t k = i; k < end; ++k) {
                uint32_t px;
                std::memcpy(&px, pic.rgba + 4 * k, 4);
                differ |= (px & mask) ^ colours[pic.indices[k]];
            }
            if (differ) break;
        }
        if (i >= n) return r;
    }
    return -1;
}

// The savers colour indices through the first palette row (a TIM keeps every
// row, and its reader picks one), so an indexed picture is handed to them
// with the row that gives its rgba first; when no row does, the indices
// would save another picture than the caller sees, and the saver gets the
// rgba alone. An ILBM saver takes alpha from rgba (as a mask plane) whatever
// the palette says, so only the colours must agree for it; a TIM saver
// refuses indices past the palette, so those are left for it to refuse.
void select_palette_row(vola_picture& pic, int format) {
    const size_t n = size_t(pic.width) * size_t(pic.height);
    const int entries = pic.palette_size / pic.palette_rows;
    // A caller's own picture with an index past its palette keeps it, and
    // the TIM saver refuses it by name. A loaded one shows something for
    // such an index (a BMP shows entry 0's colour, its skipped pixels are
    // transparent): when rgba is not what the indices give, rgba is saved.
    if (format == VOLA_FILE_TIM && pic.format == VOLA_FILE_UNKNOWN &&
        *std::max_element(pic.indices, pic.indices + n) >= entries)
        return;
    const int r = matching_palette_row(pic, format == VOLA_FILE_ILBM);
    if (r == 0 || (r > 0 && format == VOLA_FILE_TIM)) return;
    if (r > 0) {
        pic.palette += 4 * size_t(r) * size_t(entries);
        if (pic.palette_stp) pic.palette_stp += size_t(r) * size_t(entries);
        pic.palette_size = int32_t(entries);
        pic.palette_rows = 1;
        return;
    }
    pic.indices = nullptr;
    pic.palette = nullptr;
    pic.palette_stp = nullptr;
    pic.palette_size = 0;
    pic.palette_rows = 0;
}

// Encodes the picture into bytes, in the format the options or path select.
int encode(const vola_picture* given, const char* path, const vola_save_options& opt, Context& ctx, Output& bytes) {
    vola_picture pic;
    int st = checked_picture(given, ctx, pic);
    if (st != VOLA_STATUS_OK) return st;
    int format = opt.format;
    if (format == VOLA_FILE_UNKNOWN && path) format = vola_format_from_name(path);
    if (format == VOLA_FILE_UNKNOWN)
        return ctx.fail(VOLA_STATUS_ARGUMENT, "no target format: give one in the options or by the extension");
    Saver save = saver_for(format);
    if (!save) return ctx.fail(VOLA_STATUS_UNSUPPORTED, std::string(vola_format_name(format)) + ": vola does not write this format");
    // A picture given only as indices gets its rgba made here, so that every
    // saver can rely on it; the BMP and TIM savers make it themselves, and
    // only when they need it (not for indices they store as they are).
    PixelBuffer<uint8_t> expanded;
    if (!pic.rgba) {
        if (format != VOLA_FILE_BMP && format != VOLA_FILE_TIM) {
            st = rgba_from_indices(pic, ctx, expanded);
            if (st != VOLA_STATUS_OK) return st;
        }
    } else if (pic.indices) {
        select_palette_row(pic, format);
    }
    return save(pic, opt, ctx, bytes);
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The process's umask as the kernel reports it (Linux 4.7 and later), or -1.
int reported_umask() {
    FdHandle fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return -1;
    char text[4096];
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return -1;
    text[n] = '\0';
    const char* line = std::strstr(text, "\nUmask:");
    if (!line) return -1;
    char* end = nullptr;
    const long mask = std::strtol(line + 7, &end, 8);
    return end == line + 7 || mask < 0 || mask > 0777 ? -1 : int(mask);
}

// The permissions of a new file: 0666 less the umask. The umask belongs to
// the whole process and can otherwise be read only by setting it, which
// would leave any file another thread makes meanwhile unmasked; so it is
// read from the kernel's report, and only where there is none set and put
// back, under a lock so that two saves never see each other's 0.
mode_t new_file_mode() {
    const int reported = reported_umask();
    if (reported >= 0) return 0666 & ~mode_t(reported);
    static std::mutex reading;
    const std::lock_guard<std::mutex> hold(reading);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The file a target path stands for: a symbolic link is followed to the
// file it names, even one that does not exist yet, so that the link stays
// and its file is written. Gives up (and takes the path as it stands) after
// as many links as the kernel follows.
std::string resolve_target(const std::string& given) {
    std::string path = given;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        std::vector<char> buf(size_t(st.st_size > 0 ? st.st_size : 255) + 2);
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n <= 0 || size_t(n) >= buf.size()) return path;
        std::string next(buf.data(), size_t(n));
        path = next[0] == '/' ? next : directory_of(path) + "/" + next;
    }
    return path;
}

// Flushes a directory's entries, so that a name just linked or renamed in
// survives a power loss; where a file system cannot, nothing is lost.
void sync_directory(const std::string& dir) {
    FdHandle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Links an unnamed file (O_TMPFILE) in at path; false with errno set, EEXIST
// when the name is taken.
bool link_descriptor(int fd, const std::string& path) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    // Linking a descriptor itself may need a privilege; its name under /proc
    // does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// A name for a temporary file beside a target: short, so that a target whose
// own name is near the file system's limit can still be replaced.
std::string temporary_name(const std::string& dir, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    const unsigned tag = (unsigned(::getpid()) * 2654435761u) ^ (counter.fetch_add(1) * 40503u) ^ (attempt << 20);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "/.vola-%08x", tag);
    return dir + suffix;
}

// Writes bytes to path (following a link to the file it names) so that it
// never holds a partial file and never gains permissions: the bytes go into
// a file with no name (or, where the file system has none, a temporary one
// beside the target) and take the target's name only when they are all
// written and, when durable, flushed. A process killed meanwhile leaves
// nothing behind, and a power loss leaves the old file or the new one, never
// an empty one.
int write_file(const std::string& given, const Output& bytes, bool durable, Context& ctx) {
    const std::string target = resolve_target(given);
    const std::string dir = directory_of(target);
    struct stat old;
    const bool exists = ::stat(target.c_str(), &old) == 0;
    mode_t mode;
    if (exists) {
        if (S_ISDIR(old.st_mode)) return ctx.fail(VOLA_STATUS_IO, "is a directory");
        if (!S_ISREG(old.st_mode))
            return ctx.fail(VOLA_STATUS_IO, "not a regular file; only regular files are replaced");
        // Renaming over a file needs only the directory's permission; a file
        // made read-only is left as it is.
        if (::access(target.c_str(), W_OK) != 0)
            return ctx.fail(VOLA_STATUS_IO, std::string(std::strerror(errno)) + " (the existing file is not writable)");
        mode = old.st_mode & 07777;
    } else {
        mode = new_file_mode();
    }
    const auto failed = [&](int err) {
        return ctx.fail(VOLA_STATUS_IO, std::string("cannot write: ") + std::strerror(err));
    };

    bool unnamed = true;
    std::string temp;
    FdHandle fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd) {
        unnamed = false;
        for (unsigned attempt = 0; attempt < 100 && !fd; ++attempt) {
            temp = temporary_name(dir, attempt);
            fd = FdHandle(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            if (!fd && errno != EEXIST) break;
        }
        if (!fd) {
            const int err = errno;
            temp.clear();
            return ctx.fail(VOLA_STATUS_IO, "cannot create a temporary file in " + dir + ": " + std::strerror(err));
        }
    }
    // Whatever fails from here on takes the temporary name away again.
    struct RemoveOnFailure {
        std::string& name;
        ~RemoveOnFailure() {
            if (!name.empty()) ::unlink(name.c_str());
        }
    } cleanup{temp};

    if (write_full(fd.get(), bytes.data(), bytes.size()) != bytes.size()) return failed(errno);
    // The set-user and set-group bits are the old owner's grant; a file that
    // someone else now owns does not inherit them.
    struct stat made;
    if (exists && ::fstat(fd.get(), &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid))
        mode &= ~mode_t(S_ISUID | S_ISGID);
    if (::fchmod(fd.get(), mode) != 0) return failed(errno);
    if (durable && ::fsync(fd.get()) != 0) return failed(errno);

    if (unnamed && !exists) {
        if (link_descriptor(fd.get(), target)) {
            // A failed close can be a failed write: the file is taken away again.
            if (fd.reset() != 0) {
                const int err = errno;
                ::unlink(target.c_str());
                return failed(err);
            }
            if (durable) sync_directory(dir);
            return VOLA_STATUS_OK;
        }
        if (errno != EEXIST) return failed(errno);
        // The name was taken meanwhile: the new file replaces that one.
    }
    if (unnamed) {
        for (unsigned attempt = 0; attempt < 100 && temp.empty(); ++attempt) {
            std::string name = temporary_name(dir, attempt);
            if (link_descriptor(fd.get(), name)) temp = name;
            else if (errno != EEXIST) return failed(errno);
        }
        if (temp.empty()) return failed(EEXIST);
    }
    if (!unnamed && fd.reset() != 0) return failed(errno);
    // An unnamed file's temporary name stands for no longer than the two
    // calls take; its descriptor is closed after.
    if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
    temp.clear();
    if (fd && fd.reset() != 0) return failed(errno);
    if (durable) sync_directory(dir);
    return VOLA_STATUS_OK;
}

}  // namespace

void set_message(vola_message* msg, const std::string& text) {
    if (!msg) return;
    const size_t n = std::min(text.size(), sizeof msg->text - 1);
    std::memcpy(msg->text, text.data(), n);
    msg->text[n] = '\0';
}

// ---- Format detection ----

int sniff_format(Bytes in) {
    const uint8_t* p = in.data;
    const size_t n = in.size;
    if (n >= 8 && std::memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) return VOLA_FILE_PNG;
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return VOLA_FILE_JPEG;
    if (n >= 4 && p[0] == 0x10 && p[1] == 0 && p[2] == 0 && p[3] == 0) return VOLA_FILE_TIM;
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') return VOLA_FILE_BMP;
    if (n >= 2 && p[0] == 0x01 && p[1] == 0xDA) return VOLA_FILE_SGI;
    if (n >= 4 && ((p[0] == 'I' && p[1] == 'I' && (p[2] == 42 || p[2] == 43) && p[3] == 0) ||
                   (p[0] == 'M' && p[1] == 'M' && p[2] == 0 && (p[3] == 42 || p[3] == 43))))
        return VOLA_FILE_TIFF;
    if (n >= 12 && std::memcmp(p, "FORM", 4) == 0 &&
        (std::memcmp(p + 8, "ILBM", 4) == 0 || std::memcmp(p + 8, "PBM ", 4) == 0))
        return VOLA_FILE_ILBM;
    if (n >= 4 && std::memcmp(p, "2Bpx", 4) == 0) return VOLA_FILE_TPX;
    return VOLA_FILE_UNKNOWN;
}

vola_load_options effective_load_options(const vola_load_options* given) {
    vola_load_options o = grown_record<vola_load_options, vola_load_options_init>(given);
    if (o.max_pixels == 0) o.max_pixels = DEFAULT_MAX_PIXELS;
    if (o.max_bytes == 0) o.max_bytes = DEFAULT_MAX_BYTES;
    return o;
}

}  // namespace vola::picture

using namespace vola::picture;

extern "C" {

VOLA_API void vola_load_options_init(vola_load_options* o) {
    if (!o) return;
    std::memset(o, 0, sizeof *o);
    o->struct_size = sizeof *o;
    o->max_pixels = DEFAULT_MAX_PIXELS;
    o->max_bytes = DEFAULT_MAX_BYTES;
}

VOLA_API void vola_save_options_init(vola_save_options* o) {
    if (!o) return;
    std::memset(o, 0, sizeof *o);
    o->struct_size = sizeof *o;
    o->compression = -1;
}

VOLA_API int vola_load(const char* path, const vola_load_options* options, vola_picture** picture,
                       vola_message* message) {
    return load_path(path, options, picture, message, false);
}

VOLA_API int vola_load_memory(const void* data, size_t size, const vola_load_options* options,
                              vola_picture** picture, vola_message* message) {
    return load_memory(data, size, options, picture, message, false);
}

VOLA_API int vola_probe(const char* path, const vola_load_options* options, vola_picture** picture,
                        vola_message* message) {
    return load_path(path, options, picture, message, true);
}

VOLA_API int vola_probe_memory(const void* data, size_t size, const vola_load_options* options,
                               vola_picture** picture, vola_message* message) {
    return load_memory(data, size, options, picture, message, true);
}

VOLA_API int vola_save(const vola_picture* picture, const char* path, const vola_save_options* options,
                       vola_message* message) {
    const vola_save_options opt = effective_save_options(options);
    Context ctx(save_limits(opt), false);
    return run(ctx, message, [&]() -> int {
        if (!path || !*path) return ctx.fail(VOLA_STATUS_ARGUMENT, "a null or empty path");
        Output bytes;
        const int st = encode(picture, path, opt, ctx, bytes);
        if (st != VOLA_STATUS_OK) return st;
        return write_file(path, bytes, (opt.flags & VOLA_SAVE_NO_FSYNC) == 0, ctx);
    });
}

VOLA_API int vola_save_memory(const vola_picture* picture, const vola_save_options* options, void** data,
                              size_t* size, vola_message* message) {
    if (data) *data = nullptr;
    if (size) *size = 0;
    const vola_save_options opt = effective_save_options(options);
    Context ctx(save_limits(opt), false);
    return run(ctx, message, [&]() -> int {
        if (!data || !size) return ctx.fail(VOLA_STATUS_ARGUMENT, "a null result pointer");
        Output bytes;
        const int st = encode(picture, nullptr, opt, ctx, bytes);
        if (st != VOLA_STATUS_OK) return st;
        // The saver's block itself, when it encoded into one.
        size_t n = 0;
        void* out = bytes.release(n);
        if (!out) return ctx.fail(VOLA_STATUS_NO_MEMORY, "out of memory");
        *data = out;
        *size = n;
        return VOLA_STATUS_OK;
    });
}

VOLA_API void vola_picture_free(vola_picture* picture) {
    // Only pictures the library made reach here; the record is the first
    // member of its owner.
    delete reinterpret_cast<OwnedPicture*>(picture);
}

VOLA_API void vola_free(void* data) { std::free(data); }

VOLA_API const char* vola_status_text(int status) {
    if (status < 0 || status >= int(sizeof STATUS_TEXT / sizeof STATUS_TEXT[0])) return "unknown status";
    return STATUS_TEXT[status];
}

VOLA_API const char* vola_format_name(int format) {
    switch (format) {
    case VOLA_FILE_TIM: return "TIM";
    case VOLA_FILE_BMP: return "BMP";
    case VOLA_FILE_SGI: return "SGI";
    case VOLA_FILE_TIFF: return "TIFF";
    case VOLA_FILE_ILBM: return "ILBM";
    case VOLA_FILE_TPX: return "TPX";
    case VOLA_FILE_PNG: return "PNG";
    case VOLA_FILE_JPEG: return "JPEG";
    default: return "unknown";
    }
}

VOLA_API int vola_format_from_name(const char* name) {
    if (!name) return VOLA_FILE_UNKNOWN;
    std::string s(name);
    const size_t slash = s.find_last_of('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
    const size_t dot = s.find_last_of('.');
    if (dot != std::string::npos) s = s.substr(dot + 1);
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    static const struct { const char* name; int format; } NAMES[] = {
        {"tim", VOLA_FILE_TIM},   {"bmp", VOLA_FILE_BMP},   {"dib", VOLA_FILE_BMP},
        {"sgi", VOLA_FILE_SGI},   {"rgb", VOLA_FILE_SGI},   {"rgba", VOLA_FILE_SGI},
        {"bw", VOLA_FILE_SGI},    {"tif", VOLA_FILE_TIFF},  {"tiff", VOLA_FILE_TIFF},
        {"lbm", VOLA_FILE_ILBM},  {"iff", VOLA_FILE_ILBM},  {"ilbm", VOLA_FILE_ILBM},
        {"tpx", VOLA_FILE_TPX},   {"png", VOLA_FILE_PNG},   {"jpg", VOLA_FILE_JPEG},
        {"jpeg", VOLA_FILE_JPEG},
    };
    for (const auto& e : NAMES)
        if (s == e.name) return e.format;
    return VOLA_FILE_UNKNOWN;
}

}  // extern "C"
