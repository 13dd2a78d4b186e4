// IFF ILBM: vola_read_lbm on planar bodies (uncompressed and ByteRun1) and on
// a chunky ByteRun1 body, into Rgbx32 and Rxbg64, the picture layer's
// vola_load_memory of the same files, and vola_write_lbm.
#include "bench_common.h"

#include "vola.h"
#include "vola_picture.h"

#include <cstring>
#include <initializer_list>
#include <memory>

namespace {

using namespace vbench;

void put_be(std::vector<uint8_t>& f, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) f.push_back(uint8_t(v >> (8 * i)));
}
void put_id(std::vector<uint8_t>& f, const char* id) {
    for (int i = 0; i < 4; ++i) f.push_back(uint8_t(id[i]));
}
void put_bytes(std::vector<uint8_t>& f, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) f.push_back(b);
}

// PackBits: repeats of three or more equal bytes become runs, the rest literals.
void byterun1(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && run < 128 && in[i + run] == in[i]) ++run;
        if (run >= 3) {
            out.push_back(uint8_t(257 - run));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        size_t lit = 0;
        while (i + lit < n && lit < 128) {
            if (i + lit + 2 < n && in[i + lit] == in[i + lit + 1] && in[i + lit] == in[i + lit + 2])
                break;
            ++lit;
        }
        out.push_back(uint8_t(lit - 1));
        out.insert(out.end(), in + i, in + i + lit);
        i += lit;
    }
}

// A ByteRun1 file of the 8-bit test picture, planar ("ILBM") or chunky
// ("PBM "); the library's writer makes only uncompressed planar files.
bool make_compressed(const std::string& p, bool planar, Picture pic) {
    const int w = width(), h = height();
    const auto& idx = indices(8, pic);
    std::vector<uint8_t> body;
    if (planar) {
        const size_t row = size_t((w + 15) / 16) * 2;
        std::vector<uint8_t> plane(row);
        for (int y = 0; y < h; ++y)
            for (int bit = 0; bit < 8; ++bit) {
                std::fill(plane.begin(), plane.end(), 0);
                for (int x = 0; x < w; ++x)
                    if (idx[size_t(y) * w + x] >> bit & 1) plane[x / 8] |= uint8_t(0x80 >> (x % 8));
                byterun1(plane.data(), row, body);
            }
    } else {
        std::vector<uint8_t> rows;
        for (int y = 0; y < h; ++y) {
            rows.insert(rows.end(), &idx[size_t(y) * w], &idx[size_t(y) * w] + w);
            if (w & 1) rows.push_back(0);
        }
        byterun1(rows.data(), rows.size(), body);
    }
    std::vector<uint8_t> f;
    f.reserve(56 + 768 + body.size());
    put_id(f, "FORM");
    put_be(f, uint32_t(48 + 768 + body.size()), 4);
    put_id(f, planar ? "ILBM" : "PBM ");
    put_id(f, "BMHD");
    put_be(f, 20, 4);
    put_be(f, uint32_t(w), 2);
    put_be(f, uint32_t(h), 2);
    put_be(f, 0, 4);                         // x, y
    put_bytes(f, {8, 0, 1, 0, 0, 0});  // planes, mask, ByteRun1, pad, transparent
    put_bytes(f, {1, 1});
    put_be(f, uint32_t(w), 2);
    put_be(f, uint32_t(h), 2);
    put_id(f, "CMAP");
    put_be(f, 768, 4);
    const auto& pal = palette_bgrx();
    for (int i = 0; i < 256; ++i) put_bytes(f, {pal[4 * i + 2], pal[4 * i + 1], pal[4 * i]});
    put_id(f, "BODY");
    put_be(f, uint32_t(body.size()), 4);
    for (uint8_t b : body) f.push_back(b);
    return write_bytes(p, f);
}

int write_lbm(const std::string& p) {
    return vola_write_lbm(p.c_str(), indices(8).data(), 0, 8, 1, 1, width(), height(),
                          palette_bgrx().data(), 256);
}

enum class Body { planar, planar_byterun1, chunky_byterun1 };
const char* body_name(Body b) {
    return b == Body::planar ? "planar" : b == Body::planar_byterun1 ? "planar-byterun1"
                                                                     : "chunky-byterun1";
}

const std::string& lbm_file(Body b, Picture pic) {
    return input(std::string(prefix(pic)) + "picture-" + body_name(b) + ".lbm",
                 [b, pic](const std::string& p) {
                     if (b == Body::planar) return write_lbm(p) == 0;
                     return make_compressed(p, b == Body::planar_byterun1, pic);
                 });
}

// The pixels vola_read_lbm must give: Rgbx32 with X 0, or Rxbg64 x 256.
std::vector<uint8_t> expected(int bytes_per_sample, Picture pic) {
    const auto& idx = indices(8, pic);
    const auto& pal = palette_bgrx();
    std::vector<uint8_t> want(pixels() * 4 * size_t(bytes_per_sample), 0);
    for (size_t p = 0; p < pixels(); ++p) {
        const uint8_t* e = &pal[4 * idx[p]];
        if (bytes_per_sample == 1) {
            const uint8_t px[4] = {e[2], e[1], e[0], 0};
            std::memcpy(&want[4 * p], px, 4);
        } else {
            const uint8_t px[8] = {0, e[2], 0, 0, 0, e[0], 0, e[1]};
            std::memcpy(&want[8 * p], px, 8);
        }
    }
    return want;
}

struct ReadBuffers {
    std::vector<uint8_t> pixels, idx, palette;
};

Case read_case(Body body, int bytes_per_sample, Picture pic = Picture::test) {
    const std::string& file = lbm_file(body, pic);
    if (file.empty()) return {};
    auto b = std::make_shared<ReadBuffers>();
    b->pixels.assign(pixels() * 4 * size_t(bytes_per_sample), 0);
    b->idx.assign(pixels(), 0);
    b->palette.assign(1024, 0);
    Case c;
    c.bytes = b->pixels.size();
    c.run = [b, file, bytes_per_sample] {
        return vola_read_lbm(file.c_str(), b->pixels.data(), 0, 4, bytes_per_sample, b->idx.data(),
                             b->palette.data());
    };
    c.limit = read_limit(file, b->pixels.size() + b->idx.size());
    c.check = [b, bytes_per_sample, pic]() -> std::string {
        std::string why = same(b->idx.data(), indices(8, pic).data(), pixels(), "indices");
        if (!why.empty()) return why;
        const auto want = expected(bytes_per_sample, pic);
        return same(b->pixels.data(), want.data(), want.size(), "pixels");
    };
    c.target = 2.5;
    return c;
}

// The picture layer's load of the same file from memory: rgba and indices.
Case load_case(Body body) {
    const std::string& file = lbm_file(body, Picture::test);
    if (file.empty()) return {};
    auto bytes = std::make_shared<std::vector<uint8_t>>(read_bytes(file));
    if (bytes->empty()) return {};
    Case c;
    c.bytes = pixels() * 4;
    c.run = layer_load(bytes);
    c.limit = read_limit(file, c.bytes + pixels());
    c.check = [bytes]() -> std::string {
        vola_picture* p = nullptr;
        if (vola_load_memory(bytes->data(), bytes->size(), nullptr, &p, nullptr) != VOLA_STATUS_OK)
            return "the file does not load";
        std::string why = p->indices ? same(p->indices, indices(8).data(), pixels(), "indices") : "no indices";
        vola_picture_free(p);
        return why;
    };
    return c;
}

Case write_case() {
    const std::string out = path("written.lbm");
    Case c;
    c.bytes = pixels();
    c.run = [out] { return write_lbm(out); };
    if (c.run() != 0) return {};
    c.limit = write_limit(c.bytes, file_size(out));
    c.check = [out]() -> std::string {
        std::vector<uint8_t> px(pixels() * 4), back(pixels()), pal(1024);
        if (vola_read_lbm(out.c_str(), px.data(), 0, 4, 1, back.data(), pal.data()) != 0)
            return "the written file does not read back";
        return same(back.data(), indices(8).data(), pixels(), "read back");
    };
    c.target = 2.0;
    return c;
}

void register_cases() {
    for (Body b : {Body::planar_byterun1, Body::planar, Body::chunky_byterun1}) {
        add(std::string("read/ilbm-") + body_name(b) + "/rgbx32", [b] { return read_case(b, 1); });
        add(std::string("read/ilbm-") + body_name(b) + "/rxbg64", [b] { return read_case(b, 2); });
    }
    add("read/ilbm-photo-planar-byterun1/rgbx32",
        [] { return read_case(Body::planar_byterun1, 1, Picture::photo); });
    add("read/ilbm-photo-chunky-byterun1/rgbx32",
        [] { return read_case(Body::chunky_byterun1, 1, Picture::photo); });
    // The chunky file's runs cross row ends, which the layer refuses.
    for (Body b : {Body::planar_byterun1, Body::planar})
        add(std::string("load/ilbm-") + body_name(b) + "/rgba8", [b] { return load_case(b); });
    add("write/ilbm-planar", [] { return write_case(); });
}

}  // namespace

int main(int argc, char** argv) {
    register_cases();
    return vbench::main(argc, argv);
}
