// The picture layer's load from memory, for every format it reads. The input
// sits at the very end of readable memory, so a decoder that reads one byte
// past the data faults at once. A successful load must describe itself
// consistently, the probe must agree with it, and a small picture must
// survive a save and a load as PNG and in its own format.
//
// Selector: bit 0 loads TIM words raw; bit 1 asks for the second TIFF page;
// bit 2 colours a TIM through its second CLUT row.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "harness.h"
#include "vola_picture.h"

using namespace vola::fuzz;

namespace {

// Fails unless the record's pointers and sizes fit together.
void check_picture(const vola_picture& p) {
    if (p.struct_size != sizeof(vola_picture)) fail("a loaded picture has a foreign struct_size");
    if (p.width <= 0 || p.height <= 0) fail("a loaded picture has no pixels");
    if (uint64_t(p.width) * uint64_t(p.height) > MAX_EXPANDED_PIXELS) fail("a load passed the pixel limit");
    if (!p.rgba) fail("a loaded picture has no rgba");
    const size_t n = size_t(p.width) * size_t(p.height);
    // Touch the first and last byte of every buffer the record claims.
    volatile uint8_t sink = p.rgba[0] ^ p.rgba[4 * n - 1];
    if (p.rgba16) sink = sink ^ uint8_t(p.rgba16[0] ^ p.rgba16[4 * n - 1]);
    if (p.indices) {
        if (!p.palette || p.palette_size < 1 || p.palette_size > 65536) fail("indices without a palette");
        sink = sink ^ p.indices[0] ^ p.indices[n - 1] ^ p.palette[4 * size_t(p.palette_size) - 1];
    }
    if (p.stp) sink = sink ^ p.stp[n - 1];
    if (p.palette_stp) sink = sink ^ p.palette_stp[size_t(p.palette_size) - 1];
    if (p.format < VOLA_FILE_TIM || p.format > VOLA_FILE_JPEG) fail("a loaded picture has no format");
    if (std::memchr(p.detail, 0, sizeof p.detail) == nullptr) fail("an unterminated detail text");
    (void)sink;
}

void check_message(const vola_message& m) {
    if (std::memchr(m.text, 0, sizeof m.text) == nullptr) fail("an unterminated message");
}

// Round trips cost an encode and a decode; bigger pictures are left to the
// load checks so that the target keeps its pace.
constexpr uint64_t ROUND_TRIP_PIXELS = 4096;

// Saves the picture to format with the library's defaults and loads it back;
// null when the save refuses (a depth the format cannot hold, say). With
// quiet, a save that left notes (colours reduced, alpha dropped) counts as a
// refusal too. The saved bytes go to *file when asked.
vola_picture* round_trip(const vola_picture& pic, const vola_load_options& opt, int format, bool quiet,
                         std::vector<uint8_t>* file = nullptr) {
    vola_save_options so;
    vola_save_options_init(&so);
    so.format = format;
    if (format == VOLA_FILE_PNG) so.compression = 1;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    const int st = vola_save_memory(&pic, &so, &data, &size, &msg);
    check_message(msg);
    if (st != VOLA_STATUS_OK) {
        if (data) fail("a failed save handed back data");
        return nullptr;
    }
    if (quiet && msg.text[0] != '\0') {
        vola_free(data);
        return nullptr;
    }
    if (file) file->assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    // The load's own options, but the first page: the save wrote only one.
    vola_load_options lo = opt;
    lo.page = 0;
    vola_picture* back = nullptr;
    const int loaded = vola_load_memory(data, size, &lo, &back, &msg);
    vola_free(data);
    if (loaded != VOLA_STATUS_OK) fail("a saved picture does not load back");
    check_picture(*back);
    if (back->width != pic.width || back->height != pic.height) fail("a saved picture comes back another size");
    return back;
}

// Fails unless the two pictures hold the same colours: the 16-bit samples
// when both have them (their 8-bit samples may round differently), else the
// 8-bit ones (VOLA_FUZZ_DEBUG in the environment prints the first pixel
// that differs). With stp_alpha, an opaque pixel may come back with alpha 128,
// the alpha that carries a TIM's semi-transparency bit through other formats.
void expect_same_pixels(const vola_picture& a, const vola_picture& b, bool stp_alpha, const char* what) {
    const size_t n = size_t(a.width) * size_t(a.height);
    if (a.rgba16 && b.rgba16) {
        if (std::memcmp(a.rgba16, b.rgba16, 8 * n) != 0) fail(what);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = a.rgba + 4 * i;
        const uint8_t* q = b.rgba + 4 * i;
        if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2] && (p[3] == q[3] || (stp_alpha && p[3] == 255 && q[3] == 128)))
            continue;
        if (std::getenv("VOLA_FUZZ_DEBUG"))
            std::fprintf(stderr, "pixel %zu: %d %d %d %d -> %d %d %d %d (%s -> %s)\n", i, p[0], p[1], p[2], p[3], q[0],
                         q[1], q[2], q[3], a.detail, b.detail);
        fail(what);
    }
}

// An indexed picture of at most 15 colours (as a TIM shows them) and
// transparent pixels saved as a 4-bit TIM shows what it showed: transparent
// pixels stay transparent, opaque ones keep their colour. Whatever its
// indices and palette say, the TIM must follow rgba.
void check_indexed_tim(const vola_picture& pic, const vola_load_options& opt) {
    if (!pic.indices || pic.format == VOLA_FILE_TIM || pic.width % 4 != 0 || pic.width > 1024 || pic.height > 512)
        return;
    const size_t n = size_t(pic.width) * size_t(pic.height);
    uint32_t seen[16];
    int colours = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pic.rgba + 4 * i;
        if (p[3] != 0 && p[3] != 255) return;  // STP bands are the rules' business
        if (p[3] == 0) continue;
        if (p[0] < 8 && p[1] < 8 && p[2] < 8) return;  // black has rules of its own
        const uint32_t c = uint32_t(p[0] >> 3) | uint32_t(p[1] >> 3) << 5 | uint32_t(p[2] >> 3) << 10;
        int k = 0;
        while (k < colours && seen[k] != c) ++k;
        if (k == colours) {
            if (colours == 15) return;
            seen[colours++] = c;
        }
    }
    vola_save_options so;
    vola_save_options_init(&so);
    so.format = VOLA_FILE_TIM;
    so.bits_per_pixel = 4;
    void* data = nullptr;
    size_t size = 0;
    vola_message msg;
    if (vola_save_memory(&pic, &so, &data, &size, &msg) != VOLA_STATUS_OK) return;
    vola_load_options lo = opt;
    lo.flags &= ~uint32_t(VOLA_LOAD_TIM_RAW);
    lo.clut_row = 0;
    lo.page = 0;
    vola_picture* back = nullptr;
    const int loaded = vola_load_memory(data, size, &lo, &back, &msg);
    vola_free(data);
    if (loaded != VOLA_STATUS_OK) fail("a 4-bit TIM saved from an indexed picture does not load back");
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = pic.rgba + 4 * i;
        const uint8_t* q = back->rgba + 4 * i;
        const bool same = p[3] == 0 ? q[3] == 0
                                    : q[3] == 255 && (q[0] >> 3) == (p[0] >> 3) && (q[1] >> 3) == (p[1] >> 3) &&
                                          (q[2] >> 3) == (p[2] >> 3);
        if (!same) fail("a 4-bit TIM of an indexed picture shows other pixels than the picture");
    }
    vola_picture_free(back);
}

// A loaded picture saved as PNG (which holds every picture the layer loads)
// or in its own format comes back with the same pixels when the save made no
// notes about what it changed; and a TIM without
// flag bits beyond its mode and CLUT, nor bytes after its blocks, nor a
// block length that its load noted, is written back byte for byte.
void check_round_trips(const vola_picture& pic, const vola_load_options& opt, const uint8_t* in, size_t in_size,
                       bool load_noted) {
    if (uint64_t(pic.width) * uint64_t(pic.height) > ROUND_TRIP_PIXELS) return;
    const bool stp = pic.stp || pic.palette_stp;
    if (vola_picture* png = round_trip(pic, opt, VOLA_FILE_PNG, true)) {
        expect_same_pixels(pic, *png, stp, "a picture saved as PNG comes back with other pixels");
        vola_picture_free(png);
    }
    check_indexed_tim(pic, opt);
    if (pic.format == VOLA_FILE_PNG || pic.format == VOLA_FILE_JPEG) return;
    std::vector<uint8_t> file;
    if (vola_picture* same = round_trip(pic, opt, pic.format, true, &file)) {
        expect_same_pixels(pic, *same, false, "a picture saved in its own format comes back with other pixels");
        vola_picture_free(same);
        // A raw load reads 0x0000 as opaque black, which saves as 0x8000.
        // A load that noted what the file got wrong (a block length) is
        // saved as a file that gets it right.
        if (pic.format == VOLA_FILE_TIM && (uint32_t(pic.tim_flags) & ~0xFu) == 0 && file.size() == in_size &&
            !(opt.flags & VOLA_LOAD_TIM_RAW) && !load_noted) {
            // The pad byte that ends a 24-bit row of odd width is written as 0.
            std::vector<uint8_t> want(in, in + in_size);
            if (pic.bits_per_pixel == 24 && pic.width % 2 == 1) {
                const size_t row = 3 * size_t(pic.width) + 1;
                for (size_t r = 1; r <= size_t(pic.height); ++r) want[in_size - (r - 1) * row - 1] = 0;
            }
            if (want != file) fail("a TIM saved as TIM is not the file it was loaded from");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t raw_size) {
    const Input in = split_input(raw, raw_size);
    GuardedBuffer data(in.size);
    if (!data.ok()) return 0;
    if (in.size) std::memcpy(data.data(), in.data, in.size);

    vola_load_options opt;
    vola_load_options_init(&opt);
    opt.max_pixels = MAX_EXPANDED_PIXELS;
    opt.max_bytes = uint64_t(64) << 20;
    if (in.selector & 1) opt.flags |= VOLA_LOAD_TIM_RAW;
    if (in.selector & 2) opt.page = 1;
    if (in.selector & 4) opt.clut_row = 1;

    vola_message msg;
    vola_picture* pic = nullptr;
    const int status = vola_load_memory(data.data(), in.size, &opt, &pic, &msg);
    check_message(msg);
    const bool load_noted = status == VOLA_STATUS_OK && msg.text[0] != '\0';
    if (status < VOLA_STATUS_OK || status > VOLA_STATUS_ARGUMENT) fail("an unknown status");
    if ((status == VOLA_STATUS_OK) != (pic != nullptr)) fail("a picture without success, or none with it");
    if (status != VOLA_STATUS_OK && msg.text[0] == '\0') fail("a failure without a message");

    vola_picture* head = nullptr;
    const int probed = vola_probe_memory(data.data(), in.size, &opt, &head, &msg);
    check_message(msg);
    if (pic) {
        check_picture(*pic);
        if (probed != VOLA_STATUS_OK) fail("the probe refused a file that loads");
        if (head->width != pic->width || head->height != pic->height || head->format != pic->format)
            fail("the probe and the load disagree");
        if (head->rgba || head->indices) fail("the probe decoded pixels");
        check_round_trips(*pic, opt, data.data(), in.size, load_noted);
    }
    vola_picture_free(head);
    vola_picture_free(pic);
    data.check();
    return 0;
}
