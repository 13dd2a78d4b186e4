// The codec interface: what the picture layer (picture/) and each format's
// adaptor (formats/<fmt>/, timIO/) share. A format's adaptor decodes into an
// OwnedPicture and encodes into an Output, reporting through a Context; the
// layer dispatches to the entry points below and owns the records' lifetimes,
// the memory, the output, colour reduction and the TIM rules, which savers
// reach through the services declared at the end. Formats include this
// header and core/, never anything of picture/.
#ifndef VOLA_CORE_CODEC_H
#define VOLA_CORE_CODEC_H

#include "vola_picture.h"
#include "memory.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::codec {


// Bytes of a whole file, or of a caller's buffer.
struct Bytes {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// One call's state. Decoders fail through fail(), which keeps the first
// message, so the most specific cause found wins.
class Context {
public:
    Context(const vola_load_options& load, bool header_only)
        : load_(load), header_only_(header_only) {}

    const vola_load_options& options() const { return load_; }
    // True for vola_probe: decoders fill the facts and stop before any pixel work.
    bool header_only() const { return header_only_; }

    // Records a failure; returns status so that callers can `return ctx.fail(...)`.
    int fail(int status, std::string message);
    const std::string& message() const { return message_; }

    // Notes that saves hand back on success (one line each).
    void note(std::string line);
    const std::string& notes() const { return notes_; }

    // Refuses sizes beyond the caller's limits or without pixels. name is the
    // format's short name for the message ("BMP").
    int check_dimensions(const char* name, int64_t width, int64_t height);
    // Counts bytes against max_bytes before they are allocated.
    int reserve(const char* name, uint64_t bytes);

private:
    vola_load_options load_;
    bool header_only_;
    uint64_t reserved_ = 0;
    std::string message_;
    std::string notes_;
};

// Allocates zeroed memory and leaves value-initialisation to it, so a vector
// resized from empty costs no pass of its own over the memory: blocks come
// zeroed from calloc or from the system (large ones on huge pages, see
// memory.h), page by page, as they are used.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = allocate_zeroed(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept { release_zeroed(p, n * sizeof(T)); }
    // Value-initialisation (resize) relies on the zeros; anything
    // constructed with a value is stored as usual.
    template <class U>
    void construct(U*) noexcept {}
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const ZeroedAllocator<U>&) const noexcept { return true; }
};
// Pixel storage: zero until a decoder writes it.
template <class T>
using PixelBuffer = std::vector<T, ZeroedAllocator<T>>;

// A picture that the library owns: the public record first, so a pointer to
// it is a pointer to the whole, then the storage its pointers point into.
struct OwnedPicture {
    vola_picture pub{};
    PixelBuffer<uint8_t> rgba;
    PixelBuffer<uint16_t> rgba16;
    PixelBuffer<uint8_t> indices;
    std::vector<uint8_t> palette;     // RGBA, 4 bytes an entry
    PixelBuffer<uint8_t> stp;
    std::vector<uint8_t> palette_stp;
    PixelBuffer<uint16_t> tim_words;
    std::vector<uint16_t> tim_clut_words;

    OwnedPicture();

    // Sizes rgba (and rgba16, indices when asked) for pub.width x pub.height,
    // checked against the limits first. Call after check_dimensions.
    int allocate(Context& ctx, const char* name, bool with16, bool with_indices);
    // Sizes the palette to entries (RGBA, alpha 255).
    int allocate_palette(Context& ctx, const char* name, size_t entries);
    // Points the public record at the storage; the last step of every load.
    void publish();
};

// The bytes of a file being saved. A saver that knows the file's size (or a
// bound of it) asks for one block and encodes straight into it; one that
// does not fills the growing vector. The block is the one handed to the
// caller of vola_save_memory, which frees it with vola_free.
class Output {
public:
    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { std::free(block_); }

    // A block of `bytes` bytes, not zeroed, the file's size until set_size;
    // throws std::bad_alloc when there is no memory. Replaces what was there.
    uint8_t* allocate(size_t bytes);
    // The same, zeroed.
    uint8_t* allocate_zeroed(size_t bytes);
    // A block for a file of at most `bound` bytes (at least `least`): of
    // `bound` bytes where memory allows, else smaller, to be grown; its
    // size is its capacity until set_size. Throws std::bad_alloc.
    uint8_t* allocate_bound(size_t bound, size_t least);
    // Grows the block to at least `bytes`, keeping its contents (they may
    // move); throws std::bad_alloc.
    uint8_t* grow(size_t bytes);
    size_t capacity() const { return capacity_; }
    // The file's size within the block, for a saver that asked for a bound.
    void set_size(size_t bytes) { size_ = bytes; }
    // Takes over a block from malloc holding a file of `bytes` bytes.
    void adopt(void* block, size_t bytes) noexcept;
    // The growing buffer, for savers that learn the size as they go; it
    // replaces the block.
    std::vector<uint8_t>& growing();

    const uint8_t* data() const { return block_ ? block_ : vector_.data(); }
    size_t size() const { return block_ ? size_ : vector_.size(); }
    // The bytes as a block the caller frees with free(), and their count;
    // nullptr when there is no memory for it. The Output is empty after.
    void* release(size_t& bytes) noexcept;

private:
    // Frees the block and empties the vector.
    void reset() noexcept;

    uint8_t* block_ = nullptr;
    size_t capacity_ = 0, size_ = 0;
    std::vector<uint8_t> vector_;
};

// ---- Per-format entry points (each format's adaptor) ----
//
// load_*: decode the whole file in `in` into `out` (its format field is set
// by the caller). With ctx.header_only() they fill only the facts. They
// return a vola_status and leave the reason in ctx.
//
// save_*: encode `pic` (already checked: width, height and rgba are there;
// indices and palette when pic.indices is non-null) into `out`. The BMP and
// TIM savers also take an indexed picture without rgba, which they make with
// rgba_from_indices where they need it.

int load_tim(Bytes in, Context& ctx, OwnedPicture& out);
int load_bmp(Bytes in, Context& ctx, OwnedPicture& out);
int load_sgi(Bytes in, Context& ctx, OwnedPicture& out);
int load_tiff(Bytes in, Context& ctx, OwnedPicture& out);
int load_ilbm(Bytes in, Context& ctx, OwnedPicture& out);
int load_tpx(Bytes in, Context& ctx, OwnedPicture& out);
int load_png(Bytes in, Context& ctx, OwnedPicture& out);
int load_jpeg(Bytes in, Context& ctx, OwnedPicture& out);

int save_tim(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out);
int save_bmp(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out);
int save_sgi(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out);
int save_tiff(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out);
int save_ilbm(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out);
int save_tpx(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out);
int save_png(const vola_picture& pic, const vola_save_options& opt, Context& ctx, Output& out);

// ---- Services of the picture layer that savers use ----

// pic as palette indices with at most max_colours (1 to 256) entries:
// pic's own indices and palette when they fit, else an exact palette of its
// colours (compared at `bits` per channel, 5 or 8), else a reduction, which
// is noted in ctx. A reduction maps the pixels onto the reduced palette with
// the dithering `dither` asks for (vola_dither), and the note says which.
// palette is RGBA, 4 bytes an entry. pic may lack rgba when it has indices:
// make_indexed then makes it (rgba_from_indices) only if it needs it.
// The indices of an Indexed: the picture's own or those it made.
struct IndexView {
    const uint8_t* ptr = nullptr;
    size_t count = 0;
    const uint8_t* data() const { return ptr; }
    size_t size() const { return count; }
    const uint8_t& operator[](size_t i) const { return ptr[i]; }
    const uint8_t* begin() const { return ptr; }
    const uint8_t* end() const { return ptr + count; }
    bool operator==(const IndexView& o) const {
        return count == o.count && (count == 0 || std::memcmp(ptr, o.ptr, count) == 0);
    }
    bool operator==(const std::vector<uint8_t>& v) const { return *this == IndexView{v.data(), v.size()}; }
};
// Moved, never copied: the view may point into `made`.
struct Indexed {
    IndexView indices;              // width x height: pic's own, or `made`
    std::vector<uint8_t> palette;   // entries x 4
    std::vector<uint8_t> made;      // indices made here, when pic's do not do
    Indexed() = default;
    Indexed(Indexed&&) = default;
    Indexed& operator=(Indexed&&) = default;
    size_t entries() const { return palette.size() / 4; }
    // Points indices at `made`, resized to n.
    uint8_t* make(size_t n) {
        made.resize(n);
        indices = {made.data(), n};
        return made.data();
    }
};
int make_indexed(const vola_picture& pic, int max_colours, int bits, int dither, Context& ctx, Indexed& out);

// The rgba of an indexed picture without one, coloured through its first
// palette row (indices past it are opaque black), counted against the
// limits; rgba points into storage, which must outlive its use.
int rgba_from_indices(vola_picture& pic, Context& ctx, PixelBuffer<uint8_t>& storage);

// The largest of n indices (0 when n is 0).
uint8_t highest_index(const uint8_t* indices, size_t n);

// Whether a row of n RGBA pixels (with their 16-bit samples, when given)
// has a pixel less than opaque. A caller's picture need fill only the size
// and rgba, so savers look at the rows as they write them, not only at
// has_alpha.
inline bool row_translucent(const uint8_t* rgba, const uint16_t* rgba16, size_t n) {
    // Whole pixels folded together, so that the loops vectorise; the alpha
    // sample is the top one of each (little-endian hosts only, see common.h).
    uint32_t all = ~0u;
    for (size_t i = 0; i < n; ++i) {
        uint32_t px;
        std::memcpy(&px, rgba + 4 * i, 4);
        all &= px;
    }
    if ((all >> 24) != 0xFF) return true;
    if (!rgba16) return false;
    uint64_t all16 = ~uint64_t(0);
    for (size_t i = 0; i < n; ++i) {
        uint64_t px;
        std::memcpy(&px, rgba16 + 4 * i, 8);
        all16 &= px;
    }
    return (all16 >> 48) != 0xFFFF;
}

#if defined(__SSE2__)
// The largest of the sixteen bytes of v.
inline uint8_t largest_byte(__m128i v) {
    v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
    v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
    return uint8_t(_mm_cvtsi128_si32(v));
}
#endif

// ---- TIM colour words ----

// The alpha that carries a TIM colour's STP bit through formats without one
// (PNG): inside the default semi-transparent band of TimWordRules.
constexpr uint8_t TIM_STP_ALPHA = 128;

// The rules that turn a colour into a TIM word, resolved from the save
// options, with counts of what each rule changed for the notes.
class TimWordRules {
public:
    explicit TimWordRules(const vola_save_options& opt);
    // The word for a colour: r5, g5, b5 its 5-bit channels, rgba its 8-bit
    // colour (for the colour key and alpha), stp the picture's own STP bit
    // (-1 when it has none) and index its palette index (-1 for direct colour).
    uint16_t word(int r5, int g5, int b5, const uint8_t* rgba, int stp, int index);
    // The words of n direct-colour pixels (index -1) without STP bits of
    // their own (stp -1), their 5-bit channels the top bits of rgba, stored
    // little-endian at out: word() of each, several at a time.
    void direct_words(const uint8_t* rgba, size_t n, uint8_t* out);
    // One note for ctx that says what each rule changed, counted in `what`
    // ("pixels", "CLUT entries"); nothing when no rule changed anything.
    void report(Context& ctx, const char* what) const;
    bool index_key() const { return index_key_; }
    int key_index() const { return key_index_; }
    int black_rule() const { return black_rule_; }

private:
    int alpha_threshold_, semi_threshold_, black_rule_, stp_rule_;
    bool colour_key_, index_key_;
    uint8_t key_[3];
    int key_index_;
    uint64_t by_index_ = 0, by_colour_ = 0, by_alpha_ = 0, semi_ = 0, black_ = 0, by_stp_rule_ = 0;
};

// A CLUT for an indexed TIM target made from the words the rules give
// each pixel, so that the colour key and alpha are judged on the source's
// own colours before any reduction: every pixel whose word is 0x0000 shares
// entry 0, the other capacity - 1 entries (or all, without transparency)
// go to visible words, and no word is held twice. The words of the CLUT
// (entries of them) go to words, the indices to out; the rules' counts and
// any reduction are noted in ctx.
int make_tim_clut(const vola_picture& pic, int capacity, const vola_save_options& opt, Context& ctx, Indexed& out,
                  std::vector<uint16_t>& words);
// The number of distinct TIM words the rules give pic's pixels, counted up
// to limit + 1 (0x0000 counts once). pic must have rgba.
size_t count_tim_words(const vola_picture& pic, const vola_save_options& opt, size_t limit);

// The frame-buffer rules of a TIM's blocks (positions and sizes in 16-bit
// words and lines): a block that ends past 1024 x 512, or a CLUT whose x is
// not a multiple of 16, is one line each of the text returned; empty when
// the blocks fit.
std::string frame_buffer_problems(int x, int y, int words, int rows, bool has_clut, int clut_x, int clut_y,
                                  int clut_width, int clut_rows);

// ---- Dithering ----

// Maps pixels onto a fixed palette of entries (RGBA, 1 to 256): each pixel
// takes the nearest entry as shown at `bits` per channel (5: the colour a
// TIM shows, 8 otherwise), with the error diffused or ordered as `dither`
// (vola_dither) asks. Deterministic.
void map_to_palette(const uint8_t* rgba, int width, int height, const uint8_t* palette, int entries,
                    int bits, int dither, uint8_t* indices);
// Reduces pixels to 5 bits per channel (out: width x height x 3 values 0 to
// 31), the error measured against the colour that 5 bits show.
void reduce_to_5bit(const uint8_t* rgba, int width, int height, int dither, uint8_t* out);
// The 8-bit value that a 5-bit channel shows.
inline int widen5(int v) { return (v << 3) | (v >> 2); }

}  // namespace vola::codec

#endif
