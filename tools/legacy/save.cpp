// Writing pictures through the library's writers.
#include "save.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "quantize.h"
#include "vola.h"

namespace vola::tool::legacy {

namespace {

// Channels a direct-colour target gets unless the user chose.
int default_channels(const Picture& pic) { return pic.indexed ? 3 : pic.channels; }

// The picture's pixels as Bgrx64 made ready for a direct-colour target of
// `channels` channels and `bits` bits per sample.
Buffer<uint16_t> prepare_direct(const Picture& pic, int channels, int bits,
                                std::vector<std::string>& notes) {
    Buffer<uint16_t> px = direct_pixels(pic);
    const size_t n = pic.pixel_count();
    // Only a direct one-channel source counts as grey. A palette picture goes through the luma
    // step even if all its entries are grey.
    const bool grey_source = !pic.indexed && pic.channels == 1;
    if (channels == 1 && !grey_source) {
        // Luma of the Rec. 601 weights, the usual grey of colour pictures.
        for (size_t i = 0; i < n; ++i) {
            uint16_t* p = &px[4 * i];
            // The samples are in blue, green, red order, so p[2] is red. The weights add up to
            // 1000 and the 500 rounds to nearest: pure red at 65535 gives 19595465 / 1000 = 19595.
            // The largest sum, 65535500, fits in 32 bits.
            const uint32_t y = (299u * p[2] + 587u * p[1] + 114u * p[0] + 500u) / 1000u;
            p[0] = p[1] = p[2] = uint16_t(std::min<uint32_t>(y, 65535));
        }
        notes.push_back("colours turned to grey");
    }
    if (pic.channels == 4 && channels < 4) notes.push_back("alpha channel dropped");
    // A source without alpha becomes fully opaque. This runs before the depth step below, which
    // turns 0xFFFF into 0xFF00 for 8-bit targets and so keeps the high byte at full.
    if (channels == 4 && pic.channels != 4 && !pic.indexed)
        for (size_t i = 0; i < n; ++i) px[4 * i + 3] = 0xFFFF;
    if (channels == 4 && pic.indexed)
        for (size_t i = 0; i < n; ++i) px[4 * i + 3] = 0xFFFF;
    // For example 0x8000 becomes 0x8080 and 0xFF00 becomes 0xFFFF. Sources that already have
    // 16-bit samples skip this, since their low byte carries real data.
    if (bits == 16 && pic.sample_bits < 16) {
        // 8-bit values sit in the high byte; repeating the byte makes 0xFF full
        // scale, as duplicate_16_16 does.
        for (auto& s : px) s = uint16_t(s | (s >> 8));
    } else if (bits == 8) {
        // The writers keep the high byte; clearing the low one lets runs form.
        for (auto& s : px) s &= 0xFF00;
    }
    return px;
}

// One 16-bit sample per pixel: the first (grey) channel of Bgrx64 pixels.
Buffer<uint16_t> grey_samples(const Buffer<uint16_t>& px, size_t n) {
    Buffer<uint16_t> g(n);
    // Index 2 is the red word. After the luma step in prepare_direct blue, green and red are
    // equal, so one of them is enough.
    for (size_t i = 0; i < n; ++i) g[i] = px[4 * i + 2];
    return g;
}

// The palette as Bgrx32 entries, padded with black to `entries`.
std::vector<uint8_t> bgrx_palette(const std::vector<Rgb>& palette, size_t entries) {
    // Taking the larger of the two sizes means a palette longer than `entries` is never cut short.
    // The fourth byte of each entry stays 0.
    std::vector<uint8_t> out(std::max(entries, palette.size()) * 4, 0);
    for (size_t i = 0; i < palette.size(); ++i) {
        out[4 * i] = palette[i].b;
        out[4 * i + 1] = palette[i].g;
        out[4 * i + 2] = palette[i].r;
    }
    return out;
}

// make_indexed, with its note and a dropped alpha channel added to notes.
IndexedPicture indexed_for(const Picture& pic, int capacity, int bits,
                           std::vector<std::string>& notes) {
    std::string note;
    IndexedPicture ix = make_indexed(pic, capacity, bits, note);
    if (!note.empty()) notes.push_back(note);
    if (pic.channels == 4 && !pic.indexed) notes.push_back("alpha channel dropped");
    return ix;
}

// Fails with a message when either dimension exceeds what the format holds.
bool too_large(int w, int h, int max, const char* what, std::string& err) {
    // The limit itself is allowed: a width of 65535 passes a max of 65535. Callers return false at
    // once on true, before they build any pixel buffers.
    if (w > max || h > max) {
        err = std::string(what) + " holds at most " + std::to_string(max) + " x " +
              std::to_string(max) + " pixels; the picture is " + std::to_string(w) + " x " +
              std::to_string(h);
        return true;
    }
    return false;
}

// Writes TIM at 4 or 8 bits (indexed, 5-bit CLUT) or 16 bits (direct colour).
bool save_tim(const Picture& pic, const TargetOptions& opt, const std::string& path,
              std::vector<std::string>& notes, std::string& err) {
    const int w = pic.width, h = pic.height;
    // The default keeps an indexed source indexed where the width allows it.
    int bpp = opt.bpp;
    if (!bpp) {
        bpp = 16;
        // An indexed source 10 pixels wide with 12 colours gets 8 bits, because 10 is not a
        // multiple of 4; at a width of 12 it gets 4 bits, and at 7 it falls back to 16.
        if (pic.indexed && w % 2 == 0) bpp = pic.palette.size() <= 16 && w % 4 == 0 ? 4 : 8;
    }
    // Pixels held by one 16-bit word: four nibbles, two bytes or one direct colour. The default
    // depth chosen above always divides the width, so the check below can fail only for a depth
    // the user asked for.
    const int per_word = bpp == 4 ? 4 : bpp == 8 ? 2 : 1;
    if (w % per_word != 0) {
        err = "TIM cannot hold a width of " + std::to_string(w) + " pixels at " +
              std::to_string(bpp) + " bits per pixel: rows are whole 16-bit words, so the width " +
              "must be a multiple of " + std::to_string(per_word) +
              (bpp == 4 ? " (try --bpp 8 or 16)" : " (try --bpp 16)");
        return false;
    }
    const long long words = w / per_word;
    if (words > 65535 || h > 65535) {
        err = "TIM cannot hold " + std::to_string(w) + " x " + std::to_string(h) + " pixels at " +
              std::to_string(bpp) + " bits per pixel: at most 65535 words per row and 65535 rows";
        return false;
    }
    // The block length is a 32-bit field that counts its own 12-byte header. This check is needed
    // on top of the last one: 65535 words by 65535 rows passes there but comes to over 8 GiB. The
    // sum is done in 64 bits so that it cannot wrap.
    if (12 + 2 * uint64_t(words) * uint64_t(h) > 0xFFFFFFFFull) {
        err = "the pixel block would be too long for a TIM file (over 4 GiB)";
        return false;
    }
    // A position from the user wins, then the one the source picture carried, then the default.
    // The image and CLUT positions are settled separately, so setting one leaves the other as it
    // was.
    const int x = opt.pos_set ? opt.pos_x : pic.has_position ? pic.x : 0;
    const int y = opt.pos_set ? opt.pos_y : pic.has_position ? pic.y : 0;
    const int cx = opt.clut_pos_set ? opt.clut_x : pic.has_clut ? pic.clut_x : DEFAULT_CLUT_X;
    const int cy = opt.clut_pos_set ? opt.clut_y : pic.has_clut ? pic.clut_y : DEFAULT_CLUT_Y;
    const unsigned stp = unsigned(opt.stp < 0 ? 0 : opt.stp);
    // All entries start at zero, so those past the end of a short palette are written as zero
    // rather than as stack contents.
    uint32_t clut[256] = {};
    const char* e;
    if (bpp == 16) {
        if (pic.channels == 4 && !pic.indexed) notes.push_back("alpha channel dropped");
        const Buffer<uint16_t> px = direct_pixels(pic);
        LibraryOutput quiet(LibraryOutput::Chatter);
        // Direct colour is passed as depth 15, although it is called 16 in the options and
        // messages. Here one word is one pixel, so `words` equals the width.
        e = WriteTIM(path.c_str(), px.data(), int(words), h, x, y, 15, stp, clut, cx, cy);
    } else {
        // The capacity matches the index size, which also keeps the palette within the 256 entries
        // of clut. Comparing at 5 bits merges colours that would look the same in the CLUT, such
        // as red 0x40 and 0x47.
        const IndexedPicture ix = indexed_for(pic, bpp == 4 ? 16 : 256, 5, notes);
        for (size_t i = 0; i < ix.palette.size(); ++i) {
            const Rgb c = ix.palette[i];
            // Each entry has red in bits 8 to 15, green in 16 to 23, blue in 24 to 31 and zero in
            // the low byte: 0x12, 0x34, 0x56 becomes 0x56341200.
            clut[i] = (uint32_t(c.r) << 8) | (uint32_t(c.g) << 16) | (uint32_t(c.b) << 24);
        }
        LibraryOutput quiet(LibraryOutput::Chatter);
        e = WriteTIM(path.c_str(), ix.indices.data(), int(words), h, x, y, bpp, stp, clut, cx, cy);
    }
    // WriteTIM reports through a string: null means success, anything else is the message for the
    // user.
    if (e) {
        err = e;
        return false;
    }
    return true;
}

// Writes a 4- or 8-bit BMP file.
bool save_bmp(const Picture& pic, const TargetOptions& opt, const std::string& path,
              std::vector<std::string>& notes, std::string& err) {
    const int w = pic.width, h = pic.height;
    // Both an explicit 8 and the default 0 allow 256 colours here. The depth for the default is
    // chosen afterwards from the palette that results, so a picture with 16 colours or fewer is
    // stored at 4 bits.
    const IndexedPicture ix = indexed_for(pic, opt.bpp == 4 ? 16 : 256, 8, notes);
    const int bpp = opt.bpp ? opt.bpp : ix.palette.size() <= 16 ? 4 : 8;
    // BMP rows are padded to 4 bytes: 10 pixels at 4 bits are 40 bits, (40 + 31) / 32 = 2 words,
    // so 8 bytes.
    const uint64_t row = ((uint64_t(bpp) * uint64_t(w) + 31) / 32) * 4;
    // 54 is the 14-byte file header plus the 40-byte info header, and each palette entry takes 4
    // bytes. The file size field has 32 bits.
    if (54 + 4 * ix.palette.size() + row * uint64_t(h) > 0xFFFFFFFFull) {
        err = "the picture is too large for a BMP file (over 4 GiB)";
        return false;
    }
    const std::vector<uint8_t> pal = bgrx_palette(ix.palette, ix.palette.size());
    // The indices go in as one byte per pixel with a stride of w, even when the file gets 4 bits
    // per pixel.
    const int status = vola_write_bmp(path.c_str(), ix.indices.data(), w, bpp, 1, 1, w, h,
                                      pal.data(), int(ix.palette.size()));
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    return true;
}

// Writes an SGI file of 1, 3 or 4 channels of 1 or 2 bytes.
bool save_sgi(const Picture& pic, const TargetOptions& opt, const std::string& path,
              std::vector<std::string>& notes, std::string& err) {
    const int w = pic.width, h = pic.height;
    if (too_large(w, h, 65535, "SGI RGB", err)) return false;
    const int channels = opt.channels ? opt.channels : default_channels(pic);
    // An explicit choice wins; otherwise 16-bit sources keep two bytes per channel and lower
    // depths get one.
    const int bpc = opt.bpc ? opt.bpc : pic.sample_bits == 16 ? 2 : 1;
    const Buffer<uint16_t> px = prepare_direct(pic, channels, bpc * 8, notes);
    const size_t n = pic.pixel_count();
    int status;
    // Grey is handed over as 16-bit samples for both file depths. At one byte per channel
    // prepare_direct has already cleared the low bytes.
    if (channels == 1) {
        const Buffer<uint16_t> g = grey_samples(px, n);
        status = vola_write_rgb(path.c_str(), g.data(), w, 1, bpc, 1, 2, w, h);
    } else if (bpc == 1) {
        // Whole Rgbx32 pixels of the high bytes, so runs are found on 8-bit values.
        Buffer<uint8_t> rgbx(n * 4);
        for (size_t i = 0; i < n; ++i) {
            // The source order is blue, green, red, so red moves from index 2 to 0 and blue from 0
            // to 2. The shift keeps the high byte, which holds the 8-bit value.
            rgbx[4 * i] = uint8_t(px[4 * i + 2] >> 8);
            rgbx[4 * i + 1] = uint8_t(px[4 * i + 1] >> 8);
            rgbx[4 * i + 2] = uint8_t(px[4 * i] >> 8);
            rgbx[4 * i + 3] = uint8_t(px[4 * i + 3] >> 8);
        }
        status = vola_write_rgb(path.c_str(), rgbx.data(), w, channels, 1, 4, 1, w, h);
    } else {
        status = vola_write_rgb(path.c_str(), px.data(), w, channels, 2, 4, 2, w, h);
    }
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    return true;
}

// Writes a palette TIFF for indexed pictures, else direct colour of 8 or 16 bits.
bool save_tiff(const Picture& pic, const TargetOptions& opt, const std::string& path,
               std::vector<std::string>& notes, std::string& err) {
    const int w = pic.width, h = pic.height;
    int status;
    // Asking for a sample depth or a channel count forces direct colour, even for a palette
    // picture.
    if (pic.indexed && !opt.bits && !opt.channels) {
        // Palette pictures stay palette pictures: 4-bit indices when they fit.
        const IndexedPicture ix = indexed_for(pic, 256, 8, notes);
        const int bits = ix.palette.size() <= 16 ? 4 : 8;
        // Rows are rounded up to whole bytes: 5 pixels at 4 bits are 20 bits, (20 + 7) / 8 = 3
        // bytes.
        const size_t stride = (size_t(w) * size_t(bits) + 7) / 8;
        Buffer<uint8_t> packed(stride * size_t(h));
        // The 4-bit loop below ORs nibbles into place, so each byte must start at zero. This also
        // leaves the spare nibble of an odd width at zero.
        std::fill(packed.begin(), packed.end(), uint8_t(0));
        for (int yy = 0; yy < h; ++yy) {
            const uint8_t* src = ix.indices.data() + size_t(yy) * size_t(w);
            uint8_t* dst = packed.data() + size_t(yy) * stride;
            if (bits == 8) {
                std::memcpy(dst, src, size_t(w));
            } else {
                // The left pixel of a pair takes the high nibble: indices 3 and 10 are stored as
                // 0x3A.
                for (int xx = 0; xx < w; ++xx)
                    dst[xx / 2] |= uint8_t((src[xx] & 15) << ((xx & 1) ? 0 : 4));
            }
        }
        // A TIFF colour map has an entry for every possible index, 16 or 256, so a shorter palette
        // is padded to that length.
        const std::vector<uint8_t> pal = bgrx_palette(ix.palette, size_t(1) << bits);
        status = vola_write_tif_color_index(path.c_str(), packed.data(), int(stride), bits, 0, 0,
                                            w, h, pal.data());
    } else {
        const int channels = opt.channels ? opt.channels : default_channels(pic);
        const int bits = opt.bits ? opt.bits : pic.sample_bits == 16 ? 16 : 8;
        const Buffer<uint16_t> px = prepare_direct(pic, channels, bits, notes);
        if (channels == 1) {
            const Buffer<uint16_t> g = grey_samples(px, pic.pixel_count());
            status = vola_write_tif(path.c_str(), g.data(), w, 1, bits / 8, 1, 2, w, h);
        } else {
            status = vola_write_tif(path.c_str(), px.data(), w, channels, bits / 8, 4, 2, w, h);
        }
    }
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    return true;
}

// Writes an uncompressed planar ILBM file.
bool save_lbm(const Picture& pic, const TargetOptions& opt, const std::string& path,
              std::vector<std::string>& notes, std::string& err) {
    const int w = pic.width, h = pic.height;
    if (too_large(w, h, 65535, "ILBM", err)) return false;
    // The number of planes caps the colours: 3 planes allow 1 << 3 = 8. With no choice made the
    // full 256 are allowed and the planes are counted from the result.
    const IndexedPicture ix = indexed_for(pic, opt.planes ? 1 << opt.planes : 256, 8, notes);
    int planes = opt.planes;
    if (!planes) {
        // Finds the fewest planes that can number the palette: 5 colours need 3, and a single
        // colour still gets 1. The palette has at most 256 entries, so this stops at 8 or below.
        planes = 1;
        while ((size_t(1) << planes) < ix.palette.size()) ++planes;
    }
    // Each plane's row is padded to a 16-bit word: 17 pixels take (17 + 15) / 16 = 2 words, or 4
    // bytes.
    const uint64_t plane_row = ((uint64_t(w) + 15) / 16) * 2;
    if (48 + 3 * ix.palette.size() + plane_row * uint64_t(planes) * uint64_t(h) > 0x7FFFFFFFull) {
        err = "the picture is too large for an ILBM file (over 2 GiB)";
        return false;
    }
    const std::vector<uint8_t> pal = bgrx_palette(ix.palette, ix.palette.size());
    int status;
    {
        // The braces end this object's life right after the write, before the status is looked at.
        LibraryOutput diag(LibraryOutput::Diagnostics);
        status = vola_write_lbm(path.c_str(), ix.indices.data(), 0, planes, 1, 1, w, h, pal.data(),
                                int(ix.palette.size()));
    }
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    return true;
}

// Writes a TPX frame or field of 1, 3 or 4 samples.
bool save_tpx(const Picture& pic, const TargetOptions& opt, const std::string& path,
              std::vector<std::string>& notes, std::string& err) {
    const int w = pic.width, h = pic.height;
    if (too_large(w, h, 99999999, "TPX", err)) return false;
    const int channels = opt.channels ? opt.channels : default_channels(pic);
    // The option's default is -1, so an explicit 0 can force a frame even when the source was a
    // field. Without the option a field number is carried over only from a TPX source.
    const int field = opt.field >= 0 ? opt.field : pic.source == Format::Tpx && pic.field > 0 ? pic.field : 0;
    const Buffer<uint16_t> px = prepare_direct(pic, channels, 8, notes);
    int status;
    if (channels == 1) {
        const Buffer<uint16_t> g = grey_samples(px, pic.pixel_count());
        status = vola_write_tpx(path.c_str(), g.data(), w, 1, 1, 2, w, h, field);
    } else {
        status = vola_write_tpx(path.c_str(), px.data(), w, channels, 4, 2, w, h, field);
    }
    if (status != 0) {
        err = status_text(status);
        return false;
    }
    return true;
}

}  // namespace

// The writer is picked by opt.format alone; the extension of path plays no part. Lines may already
// have been added to notes when this returns false.
bool save_picture(const Picture& pic, const TargetOptions& opt, const std::string& path,
                  std::vector<std::string>& notes, std::string& err) {
    try {
        switch (opt.format) {
            case Format::Tim: return save_tim(pic, opt, path, notes, err);
            case Format::Bmp: return save_bmp(pic, opt, path, notes, err);
            case Format::Sgi: return save_sgi(pic, opt, path, notes, err);
            case Format::Tiff: return save_tiff(pic, opt, path, notes, err);
            case Format::Lbm: return save_lbm(pic, opt, path, notes, err);
            case Format::Tpx: return save_tpx(pic, opt, path, notes, err);
            default: break;
        }
        // Reached only through the default case, since every other case returns its writer's own
        // result and message.
        err = "the library cannot write this format";
    } catch (const std::bad_alloc&) {
        // Covers the pixel buffers, palettes and strings allocated in any of the writers. Other
        // exceptions pass on to the caller.
        err = "out of memory";
    }
    return false;
}

}  // namespace vola::tool::legacy
