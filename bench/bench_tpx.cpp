// TPX: vola_read_tpx from 1-, 3- and 4-sample files into each caller layout,
// and vola_write_tpx from each caller layout it takes.
#include "bench_common.h"

#include "vola.h"

#include <memory>

namespace {

using namespace vbench;

int write_tpx(const std::string& p, int file_samples, const Layout& from) {
    return vola_write_tpx(p.c_str(), source(from).data(), width(), file_samples, from.samples,
                          from.bytes, width(), height(), 0);
}

// The test file of 1, 3 or 4 samples per pixel.
const std::string& tpx_file(int file_samples) {
    const Layout& from = file_samples == 1 ? GREY16 : RGBX32;
    return input("picture" + std::to_string(file_samples) + ".tpx",
                 [file_samples, &from](const std::string& p) {
                     return write_tpx(p, file_samples, from) == 0;
                 });
}

// What a read of the file into the layout must give.
std::vector<uint8_t> expected(int file_samples, const Layout& l) {
    std::vector<uint8_t> want = source(l);
    if (file_samples == 3) {
        const size_t step = size_t(4 * l.bytes);
        for (size_t i = step - size_t(l.bytes); i < want.size(); i += step) {
            want[i] = 0;
            if (l.bytes == 2) want[i + 1] = 0;
        }
    }
    if (l.bytes == 2)  // the library widens by 256, the test picture by 257
        for (size_t i = 0; i < want.size(); i += 2) want[i] = 0;
    return want;
}

Case read_case(int file_samples, const Layout& l) {
    const std::string& file = tpx_file(file_samples);
    if (file.empty()) return {};
    auto out = std::make_shared<std::vector<uint8_t>>(pixels() * size_t(l.samples * l.bytes), 0);
    Case c;
    c.bytes = out->size();
    c.run = [out, file, l] {
        return vola_read_tpx(file.c_str(), out->data(), width(), l.samples, l.bytes);
    };
    c.limit = read_limit(file, out->size());
    c.check = [out, file_samples, l] {
        const auto want = expected(file_samples, l);
        return same(out->data(), want.data(), want.size(), "pixels");
    };
    c.target = 1.5;
    return c;
}

Case write_case(int file_samples, const Layout& l) {
    const std::string out = path("written" + std::to_string(file_samples) + l.name + ".tpx");
    Case c;
    c.bytes = source(l).size();
    c.run = [out, file_samples, l] { return write_tpx(out, file_samples, l); };
    if (c.run() != 0) return {};
    c.limit = write_limit(c.bytes, file_size(out));
    c.check = [out, file_samples, l]() -> std::string {
        // Written from 16 bits, the file keeps the high bytes: read back into
        // 16 bits, it gives the source with its low bytes zero.
        std::vector<uint8_t> back(source(l).size());
        if (vola_read_tpx(out.c_str(), back.data(), width(), l.samples, l.bytes) != 0)
            return "the written file does not read back";
        const auto want = expected(file_samples, l);
        return same(back.data(), want.data(), want.size(), "read back");
    };
    c.target = 2.0;
    return c;
}

void register_cases() {
    for (int fs : {4, 3}) {
        const std::string d = "read/tpx" + std::to_string(fs) + "/";
        add(d + "rgbx32", [fs] { return read_case(fs, RGBX32); });
        add(d + "bgrx64", [fs] { return read_case(fs, BGRX64); });
    }
    add("read/tpx1/grey8", [] { return read_case(1, GREY8); });
    add("read/tpx1/grey16", [] { return read_case(1, GREY16); });
    add("write/tpx4/rgbx32", [] { return write_case(4, RGBX32); });
    add("write/tpx3/rgbx32", [] { return write_case(3, RGBX32); });
    add("write/tpx4/bgrx64", [] { return write_case(4, BGRX64); });
    add("write/tpx3/bgrx64", [] { return write_case(3, BGRX64); });
    add("write/tpx1/grey16", [] { return write_case(1, GREY16); });
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    return vbench::main(argc, argv);
}
