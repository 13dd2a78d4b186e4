// The vola_ entry points for ILBM files: reading into the shared layouts,
// writing an indexed picture as an uncompressed planar file, and the
// image-information lookup.
#include "ilbm_format.h"

#include "../../core/common.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::ilbm {
namespace {

// Frees the buffers that the chunk readers allocated into a record.
struct OwnedImage {
    LBMImage image{};
    OwnedImage() = default;
    OwnedImage(const OwnedImage&) = delete;
    OwnedImage& operator=(const OwnedImage&) = delete;
    ~OwnedImage() {
        std::free(image.clut);
        std::free(image.pixels);
    }
};

// Writes count pixels through a 256-entry table of Size-byte pixel values.
template <size_t Size>
void expand(const uint8_t* indices, size_t count, const uint8_t (&lut)[256][Size], void* out) {
    auto* dst = static_cast<uint8_t*>(out);
    size_t i = 0;
#if defined(__SSE2__)
    // 16 bytes of pixels per store: the stores, not the lookups, bound a loop
    // that writes one word per pixel.
    constexpr size_t PER = 16 / Size;
    for (; i + PER <= count; i += PER) {
        __m128i v;
        if constexpr (Size == 4) {
            auto word = [&](size_t k) {
                uint32_t w;
                std::memcpy(&w, lut[indices[i + k]], 4);
                return _mm_cvtsi32_si128(int(w));
            };
            v = _mm_unpacklo_epi64(_mm_unpacklo_epi32(word(0), word(1)),
                                   _mm_unpacklo_epi32(word(2), word(3)));
        } else {
            v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lut[indices[i]])),
                                   _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lut[indices[i + 1]])));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + Size * i), v);
    }
#endif
    for (; i < count; ++i) std::memcpy(dst + Size * i, lut[indices[i]], Size);
}

// Reads the file into the caller's buffers; the status, also left in vola_errno.
int read_lbm(const char* path, void* pixels, int samples_per_pixel, int bytes_per_sample,
             unsigned char* indices, unsigned char* palette) {
    OwnedImage owned;
    LBMImage& im = owned.image;
    // The indices are decoded straight into the caller's index buffer when there is one.
    if (read_lbm_into(path, &im, indices) != 1) return report(VOLA_READ_ERROR);
    const uint8_t* decoded = indices ? indices : im.pixels;

    const size_t entries = size_t(im.clutLength) / 3;  // a successful read has a length >= 0
    if (palette) {
        for (size_t i = 0; i < entries; ++i) {
            const uint8_t* c = im.clut + 3 * i;
            uint8_t* e = palette + 4 * i;
            e[0] = c[2];
            e[1] = c[1];
            e[2] = c[0];
            e[3] = 0;
        }
    }
    const size_t count = size_t(im.width) * im.height;


    // Indices beyond the colour table read as black.
    const size_t known = entries < 256 ? entries : 256;
    if (samples_per_pixel == 4 && bytes_per_sample == 2) {
        uint8_t lut[256][8] = {};
        for (size_t i = 0; i < known; ++i) {
            const uint8_t* c = im.clut + 3 * i;
            // Rxbg64: red, 0, blue, green, each a 16-bit sample (little-endian,
            // the host's order) of value x 256.
            lut[i][1] = c[0];
            lut[i][5] = c[2];
            lut[i][7] = c[1];
        }
        if (pixels && count) expand(decoded, count, lut, pixels);
        return report(VOLA_OK);
    }
    if (samples_per_pixel == 4 && bytes_per_sample == 1) {
        uint8_t lut[256][4] = {};
        for (size_t i = 0; i < known; ++i) {
            const uint8_t* c = im.clut + 3 * i;
            lut[i][0] = c[0];
            lut[i][1] = c[1];
            lut[i][2] = c[2];
        }
        if (pixels && count) expand(decoded, count, lut, pixels);
        return report(VOLA_OK);
    }
    return report(VOLA_NO_SUPPORT);
}

// Writes the indexed picture as an uncompressed planar file; the status, also in vola_errno.
int write_lbm(const char* path, const unsigned char* indices, int planes, int samples_per_pixel,
              int bytes_per_sample, int width, int height, const unsigned char* palette,
              int entries) {
    if (samples_per_pixel != 1 || bytes_per_sample != 1) return report(VOLA_NO_SUPPORT);
    // Indices are bytes, and the BMHD fields are 16 bits wide.
    if (planes < 0 || planes > 8) return report(VOLA_NO_SUPPORT);
    if (width < 0 || width > 0xFFFF || height < 0 || height > 0xFFFF || entries < 0)
        return report(VOLA_NO_SUPPORT);
    if (!indices && planes > 0 && width > 0 && height > 0) return report(VOLA_NO_SUPPORT);
    if (!palette && entries > 0) return report(VOLA_NO_SUPPORT);

    const uint64_t k = (uint64_t(width) + 7) / 8;
    const uint64_t body = (k + (k & 1)) * uint64_t(planes) * uint64_t(height);
    const uint64_t clut_bytes = 3 * uint64_t(entries);
    // An odd-length CMAP is followed by its pad byte.
    const uint64_t form = 48 + clut_bytes + (clut_bytes & 1) + body;
    // The FORM length field is a signed 32-bit field of the record.
    if (form > uint64_t(INT32_MAX)) return report(VOLA_NO_SUPPORT);

    LBMImage im{};
    std::memcpy(im.id, FORM_ID, 4);
    im.fileLength = int32_t(form);
    std::memcpy(im.fileType, ILBM_TYPE, 4);
    std::memcpy(im.bmhdId, BMHD_ID, 4);
    im.chunkSize = BMHD_BYTES;
    im.width = uint16_t(width);
    im.height = uint16_t(height);
    im.numberofplanes = uint8_t(planes);
    im.xaspectratio = 1;
    im.yaspectratio = 1;
    im.pagewidth = int16_t(uint16_t(width));
    im.pageheight = int16_t(uint16_t(height));
    std::memcpy(im.clutId, CMAP_ID, 4);
    im.clutLength = int32_t(clut_bytes);
    std::memcpy(im.bodyId, BODY_ID, 4);
    im.bodyLength = int32_t(body);
    im.pixels = const_cast<unsigned char*>(indices);  // only read by the writer

    std::vector<uint8_t> clut(static_cast<size_t>(clut_bytes));  // bad_alloc becomes -3 at the interface
    for (size_t i = 0; i < size_t(entries); ++i) {
        clut[3 * i] = palette[4 * i + 2];
        clut[3 * i + 1] = palette[4 * i + 1];
        clut[3 * i + 2] = palette[4 * i];
    }
    im.clut = clut.data();

    StreamHandle f(path ? std::fopen(path, "wb") : nullptr);
    if (!f) return report(VOLA_BAD_OPEN);
    WriteLBMHeader(f.get(), im);
    WriteLBMClut(f.get(), im);
    WriteLBMPixelData(f.get(), im);
    const bool failed = std::ferror(f.get()) != 0;
    // Buffered data reaches the file only at the close, so its result counts too.
    const bool closed = f.reset() == 0;
    return report(failed || !closed ? VOLA_WRITE_ERROR : VOLA_OK);
}

// Fills the shared record from the BMHD chunk and the CMAP length; null on failure.
ImageInfo* lbm_image_info(const char* path) {
    ImageInfo* info = acquire_info_record();
    if (!info) return nullptr;
    info->format = info->width = info->height = -1;
    info->samples_per_pixel = info->bytes_per_sample = -1;
    StreamHandle f(path ? std::fopen(path, "rb") : nullptr);
    if (!f) return nullptr;
    LBMImage im{};
    if (ReadLBMHeader(f.get(), &im) != 1) return nullptr;
    if (ReadLBMClutHeader(f.get(), &im) != 1) return nullptr;
    // ReadLBMClut refuses a negative length, and no caller can size a
    // palette from a negative count.
    if (im.clutLength < 0) return nullptr;
    f.reset();
    info->format = VOLA_FORMAT_LBM;
    info->width = im.width;
    info->height = im.height;
    info->samples_per_pixel = 3;
    info->bytes_per_sample = 1;
    info->bits_per_pixel = im.numberofplanes;
    info->palette_entries = im.clutLength / 3;
    return info;
}

}  // namespace
}  // namespace vola::ilbm

extern "C" {

VOLA_API int vola_read_lbm(const char* path, void* pixels, int unused, int samples_per_pixel,
                           int bytes_per_sample, unsigned char* indices, unsigned char* palette) {
    return vola::guard_status([&] {
        return vola::ilbm::read_lbm(path, pixels, samples_per_pixel, bytes_per_sample, indices,
                                    palette);
    });
}

VOLA_API int vola_write_lbm(const char* path, const unsigned char* indices, int unused, int planes,
                            int samples_per_pixel, int bytes_per_sample, int width, int height,
                            const unsigned char* palette, int palette_entries) {
    return vola::guard_writer([&] {
        return vola::ilbm::write_lbm(path, indices, planes, samples_per_pixel, bytes_per_sample,
                                     width, height, palette, palette_entries);
    });
}

VOLA_API ImageInfo* vola_get_lbm_image_info(const char* path) {
    return vola::guard_value<ImageInfo*>(nullptr, [&] { return vola::ilbm::lbm_image_info(path); });
}

}  // extern "C"
