// The rules that turn colours into TIM words. A word of 0x0000 is not
// drawn by the hardware; bit 15 (STP) marks a word semi-transparent where the
// primitive enables it, and is what lets black (0x8000) be drawn at all.
//
// In order, for each pixel or CLUT entry:
//   1. the index key, then the colour key, then alpha below the threshold
//      give 0x0000;
//   2. the 5-bit colour, with STP from the picture's own bit (when the rule
//      is "keep") or from alpha in the semi-transparent band;
//   3. the STP selector none / black / colours / all, when one is chosen;
//   4. an opaque black word (0x0000 left after 1 to 3) follows the black
//      rule: 0x8000 visible, 0x0400 nudged to blue 1, or 0x0000; except in
//      a picture that carries its own STP bits (a TIM's), whose words stay.
#include "layer.h"

#include <algorithm>
#include <cstdio>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola::codec {

namespace {

constexpr int DEFAULT_ALPHA_THRESHOLD = 64;
constexpr int DEFAULT_SEMI_THRESHOLD = 192;

// "3 pixels" / "1 pixel", "2 CLUT entries" / "1 CLUT entry"
std::string count_of(uint64_t n, const char* what) {
    std::string w = what;
    if (n == 1 && w.size() > 3 && w.compare(w.size() - 3, 3, "ies") == 0)
        w.replace(w.size() - 3, 3, "y");
    else if (n == 1 && w.size() > 1 && w.back() == 's')
        w.pop_back();
    return std::to_string(n) + " " + w;
}

}  // namespace

TimWordRules::TimWordRules(const vola_save_options& opt) {
    alpha_threshold_ = opt.alpha_threshold == 0 ? DEFAULT_ALPHA_THRESHOLD : opt.alpha_threshold < 0 ? 0 : opt.alpha_threshold;
    semi_threshold_ = opt.semi_threshold == 0 ? DEFAULT_SEMI_THRESHOLD : opt.semi_threshold < 0 ? 0 : opt.semi_threshold;
    black_rule_ = opt.black_rule;
    stp_rule_ = opt.stp_rule;
    colour_key_ = (opt.flags & VOLA_SAVE_COLOUR_KEY) != 0;
    key_[0] = uint8_t(opt.transparent_colour >> 16);
    key_[1] = uint8_t(opt.transparent_colour >> 8);
    key_[2] = uint8_t(opt.transparent_colour);
    index_key_ = (opt.flags & VOLA_SAVE_INDEX_KEY) != 0;
    key_index_ = opt.transparent_index;
}

uint16_t TimWordRules::word(int r5, int g5, int b5, const uint8_t* rgba, int stp, int index) {
    if (index_key_ && index == key_index_) {
        ++by_index_;
        return 0;
    }
    if (colour_key_ && rgba[0] == key_[0] && rgba[1] == key_[1] && rgba[2] == key_[2]) {
        ++by_colour_;
        return 0;
    }
    if (rgba[3] < alpha_threshold_) {
        // A picture's own transparent words (alpha 0) are not a change.
        if (rgba[3] != 0 || stp < 0) ++by_alpha_;
        return 0;
    }
    uint16_t w = uint16_t(r5 | (g5 << 5) | (b5 << 10));
    if (stp_rule_ == VOLA_STP_KEEP) {
        if (stp > 0) {
            w |= 0x8000;
        } else if (stp < 0 && rgba[3] < semi_threshold_) {
            w |= 0x8000;
            ++semi_;
        }
    } else {
        const bool black = w == 0;
        const bool set = stp_rule_ == VOLA_STP_ALL || (stp_rule_ == VOLA_STP_BLACK && black) ||
                         (stp_rule_ == VOLA_STP_COLOURS && !black);
        if (set) {
            w |= 0x8000;
            ++by_stp_rule_;
        }
    }
    // A picture with STP bits of its own came from TIM words, and its opaque
    // black (from a raw load) was a stored 0x0000: it stays as stored.
    if (w == 0 && stp < 0) {
        if (black_rule_ == VOLA_BLACK_VISIBLE) w = 0x8000;
        else if (black_rule_ == VOLA_BLACK_NUDGE) w = 0x0400;
        ++black_;
    }
    return w;
}

void TimWordRules::direct_words(const uint8_t* rgba, size_t n, uint8_t* out) {
    size_t i = 0;
#if defined(__SSE2__)
    // Without the keys every pixel takes the same steps, so four at a time
    // in 32-bit lanes: the masks of the steps taken are counted by
    // subtracting them (-1 each) from the lanes of a counter.
    if (!colour_key_ && !(index_key_ && key_index_ == -1)) {
        const __m128i alpha_limit = _mm_set1_epi32(alpha_threshold_);
        const __m128i semi_limit = _mm_set1_epi32(semi_threshold_);
        const __m128i red = _mm_set1_epi32(0x1F), green = _mm_set1_epi32(0x3E0), blue = _mm_set1_epi32(0x7C00);
        const __m128i stp = _mm_set1_epi32(0x8000);
        const __m128i black_word = _mm_set1_epi32(black_rule_ == VOLA_BLACK_VISIBLE ? 0x8000
                                                  : black_rule_ == VOLA_BLACK_NUDGE ? 0x0400
                                                                                    : 0);
        const __m128i all = _mm_set1_epi32(-1), zero = _mm_setzero_si128();
        const bool keep = stp_rule_ == VOLA_STP_KEEP;
        // The STP selector as two masks: words that are black, and words that are not.
        const __m128i on_black = stp_rule_ == VOLA_STP_ALL || stp_rule_ == VOLA_STP_BLACK ? all : zero;
        const __m128i on_colour = stp_rule_ == VOLA_STP_ALL || stp_rule_ == VOLA_STP_COLOURS ? all : zero;
        // Four pixels: the word (0 where transparent) and the masks counted.
        auto four = [&](__m128i px, __m128i& alpha_count, __m128i& stp_count, __m128i& black_count) {
            const __m128i a = _mm_srli_epi32(px, 24);
            const __m128i colour = _mm_or_si128(_mm_or_si128(_mm_and_si128(_mm_srli_epi32(px, 3), red),
                                                             _mm_and_si128(_mm_srli_epi32(px, 6), green)),
                                                _mm_and_si128(_mm_srli_epi32(px, 9), blue));
            const __m128i clear = _mm_cmplt_epi32(a, alpha_limit);
            __m128i set;
            if (keep) {
                set = _mm_andnot_si128(clear, _mm_cmplt_epi32(a, semi_limit));
            } else {
                const __m128i black = _mm_cmpeq_epi32(colour, zero);
                set = _mm_andnot_si128(clear, _mm_or_si128(_mm_and_si128(black, on_black),
                                                           _mm_andnot_si128(black, on_colour)));
            }
            __m128i word = _mm_or_si128(colour, _mm_and_si128(set, stp));
            const __m128i dark = _mm_andnot_si128(clear, _mm_cmpeq_epi32(word, zero));
            word = _mm_andnot_si128(clear, _mm_or_si128(word, _mm_and_si128(dark, black_word)));
            alpha_count = _mm_sub_epi32(alpha_count, clear);
            stp_count = _mm_sub_epi32(stp_count, set);
            black_count = _mm_sub_epi32(black_count, dark);
            // The low 16 bits, sign-extended, so that a signed pack keeps them.
            return _mm_srai_epi32(_mm_slli_epi32(word, 16), 16);
        };
        auto lanes = [](__m128i v) {
            uint32_t l[4];
            _mm_storeu_si128(reinterpret_cast<__m128i*>(l), v);
            return uint64_t(l[0]) + l[1] + l[2] + l[3];
        };
        // The counters are flushed often enough that their lanes cannot overflow.
        constexpr size_t BLOCK = size_t(1) << 20;
        while (i + 8 <= n) {
            __m128i alpha_count = zero, stp_count = zero, black_count = zero;
            const size_t end = i + std::min(BLOCK, (n - i) & ~size_t(7));
            for (; i < end; i += 8) {
                const __m128i lo = four(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i)),
                                        alpha_count, stp_count, black_count);
                const __m128i hi = four(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgba + 4 * i + 16)),
                                        alpha_count, stp_count, black_count);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(lo, hi));
            }
            by_alpha_ += lanes(alpha_count);
            (keep ? semi_ : by_stp_rule_) += lanes(stp_count);
            black_ += lanes(black_count);
        }
    }
#endif
    for (; i < n; ++i) {
        const uint8_t* c = rgba + 4 * i;
        const uint16_t w = word(c[0] >> 3, c[1] >> 3, c[2] >> 3, c, -1, -1);
        out[2 * i] = uint8_t(w);
        out[2 * i + 1] = uint8_t(w >> 8);
    }
}

void TimWordRules::report(Context& ctx, const char* what) const {
    std::string line;
    auto add = [&](uint64_t n, const std::string& text) {
        if (!n) return;
        line += line.empty() ? "TIM: " : "; ";
        line += count_of(n, what) + " " + text;
    };
    add(by_index_, "of index " + std::to_string(key_index_) + " made transparent (0x0000)");
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x", key_[0], key_[1], key_[2]);
    add(by_colour_, std::string("of colour #") + hex + " made transparent (0x0000)");
    add(by_alpha_, "with alpha below " + std::to_string(alpha_threshold_) + " made transparent (0x0000)");
    add(semi_, "with alpha below " + std::to_string(semi_threshold_) + " made semi-transparent (STP)");
    add(by_stp_rule_, "given STP by the stp rule");
    const char* black = black_rule_ == VOLA_BLACK_VISIBLE ? "of opaque black kept visible (0x8000)"
                        : black_rule_ == VOLA_BLACK_NUDGE ? "of opaque black nudged to 0x0400"
                                                          : "of opaque black made transparent (0x0000)";
    add(black_, black);
    if (!line.empty()) ctx.note(line);
    // A key that matched nothing is worth saying: most often the colour was
    // mistyped, or the picture's pixels are not quite that colour.
    std::string none = what;
    if (none == "CLUT entries") none = "CLUT entry";
    else if (!none.empty() && none.back() == 's') none.pop_back();
    if (colour_key_ && !by_colour_)
        ctx.note(std::string("TIM: the colour key #") + hex + " matched no " + none + "; nothing was made transparent by it");
    if (index_key_ && !by_index_ && key_index_ >= 0)
        ctx.note("TIM: the index key " + std::to_string(key_index_) + " matched no " + none +
                 "; nothing was made transparent by it");
}

std::string frame_buffer_problems(int x, int y, int words, int rows, bool has_clut, int clut_x, int clut_y,
                                  int clut_width, int clut_rows) {
    // The same sentences as the tool's checks, so a refusal reads alike
    // wherever it is met.
    auto at = [](int bx, int by, int bw, int bh) {
        return std::to_string(bx) + "," + std::to_string(by) + " (" + std::to_string(bw) + " x " + std::to_string(bh) +
               " words)";
    };
    auto inside = [](int64_t bx, int64_t by, int64_t bw, int64_t bh) {
        return bx >= 0 && by >= 0 && bx + bw <= 1024 && by + bh <= 512;
    };
    std::string out;
    auto add = [&](const std::string& line) { out += (out.empty() ? "" : "\n") + line; };
    if (!inside(x, y, words, rows))
        add("the pixel block at " + at(x, y, words, rows) + " ends past the 1024 x 512 frame buffer");
    if (has_clut && !inside(clut_x, clut_y, clut_width, clut_rows))
        add("the CLUT at " + at(clut_x, clut_y, clut_width, clut_rows) + " ends past the 1024 x 512 frame buffer");
    if (has_clut && clut_x % 16 != 0)
        add("the CLUT at " + std::to_string(clut_x) + "," + std::to_string(clut_y) + " starts at x " +
            std::to_string(clut_x) + ", which is not a multiple of 16 as the hardware needs");
    return out;
}

}  // namespace vola::codec
