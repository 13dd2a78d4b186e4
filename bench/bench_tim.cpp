// TIM: the three readers on 4-bit, 8-bit and 16-bit files, and WriteTIM in
// its three modes.
#include "bench_common.h"

#include "vola.h"

#include <memory>

namespace {

using namespace vbench;

// Pixels per 16-bit word of the pixel block in each WriteTIM mode.
int pixels_per_word(int mode) { return mode == 4 ? 4 : mode == 8 ? 2 : 1; }

// The WriteTIM input of the mode: index bytes, or Bgrx64 pixels in mode 15.
const std::vector<uint8_t>& tim_input(int mode, Picture pic = Picture::test) {
    // Mode 15 ignores pic, so its input is the same picture whichever one the caller asks for.
    return mode == 15 ? bgrx64() : indices(mode, pic);
}

// Returns the message of WriteTIM, which is null on success. Callers turn that into their own form
// of success or failure.
const char* write_tim(const std::string& p, int mode, Picture pic = Picture::test) {
    // The width goes in as 16-bit words, not pixels: a picture 320 pixels wide is passed as 80 in
    // mode 4, 160 in mode 8 and 320 in mode 15.
    return WriteTIM(p.c_str(), tim_input(mode, pic).data(), width() / pixels_per_word(mode),
                    height(), 0, 0, mode, 0, clut_xrgb().data(), 0, 480);
}

// The name carries both the picture's prefix and the mode, so files of different inputs stay
// apart. An empty result means there is no usable file, which read_case tests for.
const std::string& tim_file(int mode, Picture pic) {
    return input(std::string(prefix(pic)) + "picture" + std::to_string(mode) + ".tim",
                 [mode, pic](const std::string& p) { return write_tim(p, mode, pic) == nullptr; });
}

// An Rgbx32 colour as it comes back from a TIM file: five bits per channel.
uint32_t tim_colour(uint8_t r, uint8_t g, uint8_t b) {
    // Red ends up in the low byte and the top byte stays zero. For example, r = 0xFF, g = 0x87, b
    // = 0x0C gives 0x000880F8.
    return uint32_t(r & 0xF8) | uint32_t(g & 0xF8) << 8 | uint32_t(b & 0xF8) << 16;
}

// Selects the library function that read_case times, and with it the pixel words its check
// expects.
enum class Reader { full, without_clut, with_clut };

// Held through a shared_ptr by both the run and the check closure, so the check sees what the last
// run wrote and the buffers live as long as either closure.
struct ReadBuffers {
    std::vector<uint32_t> pixels, clut;
    std::vector<uint8_t> idx;
};

Case read_case(int mode, Reader reader, Picture pic = Picture::test) {
    const std::string& file = tim_file(mode, pic);
    if (file.empty()) return {};
    auto b = std::make_shared<ReadBuffers>();
    b->pixels.assign(pixels(), 0);
    b->clut.assign(256, 0);
    // Left empty for the other readers and for 16-bit files, which have no indices. The check
    // takes an empty idx as the sign to skip comparing them.
    if (reader == Reader::full && mode != 15) b->idx.assign(pixels(), 0);
    Case c;
    c.bytes = b->pixels.size() * 4;
    // Capturing file copies the string, although the local is a reference.
    c.run = [b, file, reader] {
        const char* msg = nullptr;
        int flags = 0;
        switch (reader) {
            case Reader::full:
                msg = ReadTIM(file.c_str(), b->pixels.data(), b->idx.data(), b->clut.data());
                break;
            case Reader::without_clut:
                msg = ReadTimWithOutCLUT(file.c_str(), b->pixels.data());
                break;
            case Reader::with_clut:
                msg = ReadTIMwithCLUT(file.c_str(), &flags, b->clut.data(), b->pixels.data(),
                                      width(), height());
                break;
        }
        return msg ? -1 : 0;
    };
    // The index buffer counts towards the limit here but not towards c.bytes, which covers the
    // pixels alone.
    c.limit = read_limit(file, c.bytes + b->idx.size());
    c.check = [b, mode, reader, pic]() -> std::string {
        std::vector<uint32_t> want(pixels());
        if (mode == 15) {
            const auto& rgbx = rgbx32();
            for (size_t p = 0; p < pixels(); ++p)
                want[p] = tim_colour(rgbx[4 * p], rgbx[4 * p + 1], rgbx[4 * p + 2]);
        } else {
            const auto& idx = indices(mode, pic);
            const auto& pal = palette_bgrx();
            for (size_t p = 0; p < pixels(); ++p) {
                const uint8_t* e = &pal[4 * idx[p]];
                // ReadTIMwithCLUT leaves the palette unapplied: index 5 must come back as
                // 0x05000000. The other readers give the colour, and as palette entries are in B,
                // G, R order, red is e[2].
                want[p] = reader == Reader::with_clut ? uint32_t(idx[p]) << 24
                                                      : tim_colour(e[2], e[1], e[0]);
            }
            if (!b->idx.empty()) {
                std::string why = same(b->idx.data(), idx.data(), idx.size(), "indices");
                if (!why.empty()) return why;
            }
        }
        return same(b->pixels.data(), want.data(), want.size() * 4, "pixels");
    };
    c.target = 1.5;
    return c;
}

Case write_case(int mode) {
    const std::string out = path("written" + std::to_string(mode) + ".tim");
    Case c;
    c.bytes = tim_input(mode).size();
    c.run = [out, mode] { return write_tim(out, mode) ? -1 : 0; };
    // One run before the case is handed out creates the file whose size the next line needs; if it
    // fails, an empty Case is returned.
    if (c.run() != 0) return {};
    c.limit = write_limit(c.bytes, file_size(out));
    c.check = [out, mode]() -> std::string {
        std::vector<uint32_t> back(pixels());
        // In all three modes the check reads through ReadTimWithOutCLUT, so a fault in that reader
        // would show up here as a write failure.
        if (ReadTimWithOutCLUT(out.c_str(), back.data())) return "the written file does not read back";
        if (mode == 15) {
            // The input was Bgrx64, but the 8-bit picture is enough to compare with, because only
            // the top five bits of each channel survive.
            const auto& rgbx = rgbx32();
            for (size_t p = 0; p < pixels(); ++p)
                if (back[p] != tim_colour(rgbx[4 * p], rgbx[4 * p + 1], rgbx[4 * p + 2]))
                    return "pixel " + std::to_string(p) + " differs";
        } else {
            const auto& idx = indices(mode);
            const auto& pal = palette_bgrx();
            for (size_t p = 0; p < pixels(); ++p) {
                const uint8_t* e = &pal[4 * idx[p]];
                if (back[p] != tim_colour(e[2], e[1], e[0]))
                    return "pixel " + std::to_string(p) + " differs";
            }
        }
        return {};
    };
    c.target = 2.0;
    return c;
}

void register_cases() {
    for (int mode : {4, 8, 15}) {
        const std::string d = "tim" + std::to_string(mode == 15 ? 16 : mode);
        // The closures capture mode by value because they can outlive the loop variable.
        add("read/" + d + "/ReadTIM", [mode] { return read_case(mode, Reader::full); });
        if (mode != 15)
            add("read/" + d + "/ReadTimWithOutCLUT",
                [mode] { return read_case(mode, Reader::without_clut); });
        add("read/" + d + "/ReadTIMwithCLUT", [mode] { return read_case(mode, Reader::with_clut); });
    }
    // Mode 15 has no photo case, since tim_input would hand it the test picture anyway.
    for (int mode : {8, 4}) {
        const std::string d = "tim" + std::to_string(mode) + "-photo";
        add("read/" + d + "/ReadTIM", [mode] { return read_case(mode, Reader::full, Picture::photo); });
    }
    for (int mode : {4, 8, 15})
        add("write/tim" + std::to_string(mode), [mode] { return write_case(mode); });
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    return vbench::main(argc, argv);
}
