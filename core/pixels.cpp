// Nearest-neighbour resampling, rectangle copy and clearing of arrays of
// 32-bit pixels, moved as whole words.
#include "pixels.h"

#include "common.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vola {

namespace {

#if defined(__SIZEOF_INT128__)
using Wide = unsigned __int128;

// Number of significant bits of p, which must not be 0.
int bit_length(Wide p) {
    const auto high = uint64_t(p >> 64);
    return high ? 128 - __builtin_clzll(high) : 64 - __builtin_clzll(uint64_t(p));
}

// Rounds the value p x 2^exp to 64 significant bits, nearest-even.
void round_to_extended(Wide& p, int& exp) {
    const int excess = bit_length(p) - 64;
    if (excess <= 0) return;
    const Wide dropped = p & ((Wide(1) << excess) - 1);
    const Wide half = Wide(1) << (excess - 1);
    p >>= excess;
    exp += excess;
    if (dropped > half || (dropped == half && (p & 1))) ++p;
}
#endif

// True when the n words from a and the m words from b share no address, so
// the order in which one is written and the other read cannot matter.
bool disjoint(const uint32_t* a, size_t n, const uint32_t* b, size_t m) {
    const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    return pa + n * sizeof(uint32_t) <= pb || pb + m * sizeof(uint32_t) <= pa;
}

// Copies destination row after row from the source rows that ry picks, taking
// the source columns listed in columns (dw entries) or, without that list,
// computing each one; destination words are written strictly in order.
// When the arrays do not overlap, a row that repeats the source row of the
// one before is a copy of that destination row: the same words, fewer lookups.
void scale_rows(uint32_t* dst, uint32_t dw, uint32_t dh, const uint32_t* src, uint32_t sw,
                uint32_t sh, double rx, double ry, const uint32_t* columns) {
    const bool separate = disjoint(dst, size_t(dw) * dh, src, size_t(sw) * sh);
    uint32_t* out = dst;
    uint32_t previous = 0;
    for (uint32_t j = 0; j < dh; ++j) {
        const uint32_t r = scale_source_index(j, ry, sh);
        const uint32_t* row = src + size_t(r) * sw;
        if (separate && j > 0 && r == previous) {
            std::copy_n(out - dw, dw, out);
            out += dw;
        } else if (columns) {
            for (uint32_t i = 0; i < dw; ++i) *out++ = row[columns[i]];
        } else {
            for (uint32_t i = 0; i < dw; ++i) *out++ = row[scale_source_index(i, rx, sw)];
        }
        previous = r;
    }
}

// How every destination row takes its source row's columns, worked out once
// per call from the list of the source column of each destination column.
struct ColumnPlan {
    enum Kind {
        IDENTITY,  // every source column in order: a copy of the row
        RUNS,      // each column the one before or the next, as scaling up gives
        GATHER,    // anything else: one lookup per pixel
    } kind = GATHER;
    const uint32_t* columns = nullptr;  // dw entries
    // RUNS: source columns first to first + run_count - 1 in turn, the k-th
    // of them taken by runs[k] destination columns; those from even_begin to
    // even_end - 1 all by even_run (most of them where the ratio is whole).
    uint32_t first = 0;
    uint32_t run_count = 0;
    std::unique_ptr<uint32_t[]> runs;
    uint32_t even_begin = 0;
    uint32_t even_end = 0;
    uint32_t even_run = 0;
    // GATHER: true when destination column i takes source column first + 2i,
    // as halving gives.
    bool halving = false;
};

// The plan for the dw columns listed (each below sw); GATHER also where
// memory for the runs is short.
ColumnPlan plan_columns(const uint32_t* columns, uint32_t dw, uint32_t sw) {
    ColumnPlan plan;
    plan.columns = columns;
    bool identity = dw == sw, steps = true;
    for (uint32_t i = 0; i < dw && (identity || steps); ++i) {
        identity = identity && columns[i] == i;
        steps = steps && (i == 0 || columns[i] - columns[i - 1] <= 1);  // unsigned: a step back is large
    }
    if (identity) {
        plan.kind = ColumnPlan::IDENTITY;
        return plan;
    }
    if (!steps) {
        plan.first = columns[0];
        plan.halving = true;
        for (uint32_t i = 0; i < dw && plan.halving; ++i) plan.halving = columns[i] == plan.first + 2 * i;
        return plan;
    }
    const uint32_t m = columns[dw - 1] - columns[0] + 1;
    plan.runs.reset(new (std::nothrow) uint32_t[m]);
    if (!plan.runs) return plan;
    plan.kind = ColumnPlan::RUNS;
    plan.first = columns[0];
    plan.run_count = m;
    std::fill_n(plan.runs.get(), m, 0u);
    for (uint32_t i = 0; i < dw; ++i) ++plan.runs[columns[i] - plan.first];
    // The even stretch is the longest one around the middle column.
    plan.even_run = plan.runs[m / 2];
    plan.even_begin = m / 2;
    plan.even_end = m / 2 + 1;
    while (plan.even_begin > 0 && plan.runs[plan.even_begin - 1] == plan.even_run) --plan.even_begin;
    while (plan.even_end < m && plan.runs[plan.even_end] == plan.even_run) ++plan.even_end;
    return plan;
}

#if defined(__SSE2__)
constexpr bool CAN_STREAM = true;

// Four copies of the word v.
__m128i splat(uint32_t v) { return _mm_set1_epi32(int(v)); }

// Writes row[k] runs[k] times over for k from k0 to k1 - 1, starting at out,
// and returns the end of what it wrote; writes nothing at or past end.
// One four-word store covers a run of up to four; what it writes past the
// run is overwritten by the runs after it, up to the last four words of the
// row, which take one word at a time.
uint32_t* expand_runs(uint32_t* out, uint32_t* end, const uint32_t* row, const uint32_t* runs, uint32_t k0,
                      uint32_t k1) {
    uint32_t k = k0;
    for (; k < k1; ++k) {
        const uint32_t c = runs[k];
        if (c <= 4) {
            if (end - out < 4) break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), splat(row[k]));
        } else {
            const __m128i v = splat(row[k]);
            for (uint32_t t = 0; t + 4 < c; t += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + t), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + c - 4), v);
        }
        out += c;
    }
    for (; k < k1; ++k) out = std::fill_n(out, runs[k], row[k]);
    return out;
}

// Writes each of 4 x blocks words from row K times over at out, exactly
// those 4 x blocks x K words; returns their end.
template <int K>
uint32_t* expand_blocks(uint32_t* out, const uint32_t* row, uint32_t blocks) {
    for (uint32_t b = 0; b < blocks; ++b, row += 4, out += 4 * K) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
        auto* o = reinterpret_cast<__m128i*>(out);
        if constexpr (K == 1) {
            _mm_storeu_si128(o, v);
        } else if constexpr (K == 2) {
            _mm_storeu_si128(o, _mm_unpacklo_epi32(v, v));
            _mm_storeu_si128(o + 1, _mm_unpackhi_epi32(v, v));
        } else if constexpr (K == 3) {
            _mm_storeu_si128(o, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 0, 0)));
            _mm_storeu_si128(o + 1, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 1, 1)));
            _mm_storeu_si128(o + 2, _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 2)));
        } else {
            _mm_storeu_si128(o, _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 0, 0, 0)));
            _mm_storeu_si128(o + 1, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 1, 1, 1)));
            _mm_storeu_si128(o + 2, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)));
            _mm_storeu_si128(o + 3, _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3)));
        }
    }
    return out;
}

// Writes the RUNS row of n words from the source row at row (column first
// of the plan) to out: the even stretch four source words at a time.
void expand_row(uint32_t* out, uint32_t n, const uint32_t* row, const ColumnPlan& plan) {
    uint32_t* const end = out + n;
    const uint32_t* runs = plan.runs.get();
    const uint32_t k = plan.even_run >= 1 && plan.even_run <= 4 ? plan.even_begin : plan.even_end;
    const uint32_t blocks = (plan.even_end - k) / 4;
    out = expand_runs(out, end, row, runs, 0, k);
    switch (plan.even_run) {
        case 1: out = expand_blocks<1>(out, row + k, blocks); break;
        case 2: out = expand_blocks<2>(out, row + k, blocks); break;
        case 3: out = expand_blocks<3>(out, row + k, blocks); break;
        case 4: out = expand_blocks<4>(out, row + k, blocks); break;
        default: break;
    }
    expand_runs(out, end, row, runs, k + 4 * blocks, plan.run_count);
}

// A word and a block of four words stored past the caches (the block at a
// 16-byte aligned address) or through them.
template <bool STREAM>
void put_word(uint32_t* p, uint32_t v) {
    if constexpr (STREAM)
        _mm_stream_si32(reinterpret_cast<int*>(p), int(v));
    else
        *p = v;
}
template <bool STREAM>
void put_block(uint32_t* p, __m128i v) {
    if constexpr (STREAM)
        _mm_stream_si128(reinterpret_cast<__m128i*>(p), v);
    else
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// Writes a row of n words at dst: block(i) the four words from i for every
// block that ends at or before limit (at most n), streamed ones from the
// first 16-byte aligned word, and word(i) each word outside them. The blocks
// of the row's two halves go in turn: one stream of source lines leaves the
// hardware's prefetch fetching too few lines at a time to keep up, two keep
// it busy. Streamed, stream_fence() must follow before the call returns.
template <bool STREAM, class Word, class Block>
void write_row(uint32_t* dst, size_t n, size_t limit, Word word, Block block) {
    size_t i = 0;
    if constexpr (STREAM) {
        for (; i < n && reinterpret_cast<uintptr_t>(dst + i) % 16 != 0; ++i) word(i);
    }
    const size_t blocks = i < limit ? (limit - i) / 4 : 0, half = blocks / 2;
    for (size_t b = 0; b < half; ++b, i += 4) {
        block(i);
        block(i + 4 * half);
    }
    i += 4 * (blocks - half);
    if (blocks % 2) block(i - 4);
    for (; i < n; ++i) word(i);
}

// Copies n words to dst past the caches, in order: a copy keeps enough
// lines in flight by itself, and with its two halves side by side the loads
// of one half, in lockstep with the stores of the other, wait on them
// wherever the halves lie a multiple of 4 KiB apart (the hardware matches
// loads to earlier stores by the low 12 bits of the address first).
void stream_words(uint32_t* dst, const uint32_t* src, size_t n) {
    for (; n > 0 && reinterpret_cast<uintptr_t>(dst) % 16 != 0; --n)
        _mm_stream_si32(reinterpret_cast<int*>(dst++), int(*src++));
    for (; n >= 4; n -= 4, dst += 4, src += 4)
        _mm_stream_si128(reinterpret_cast<__m128i*>(dst),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    for (; n > 0; --n) _mm_stream_si32(reinterpret_cast<int*>(dst++), int(*src++));
}

// Writes rows a and b, a multiple of 16 bytes apart, of n words each past
// the caches, in order: block(i) the four words from i of both rows for
// every 16-byte aligned block that ends at or before limit (at most n),
// word(i) the words at i of both rows outside them. Two source rows make the
// two streams the hardware's prefetch needs; stream_fence() must follow.
template <class Word, class Block>
void write_pair(uint32_t* a, size_t n, size_t limit, Word word, Block block) {
    size_t i = 0;
    for (; i < n && reinterpret_cast<uintptr_t>(a + i) % 16 != 0; ++i) word(i);
    for (; i + 4 <= limit; i += 4) block(i);
    for (; i < n; ++i) word(i);
}

// Four words of row at the columns from columns[i].
__m128i look_up(const uint32_t* row, const uint32_t* c) {
    return _mm_setr_epi32(int(row[c[0]]), int(row[c[1]]), int(row[c[2]]), int(row[c[3]]));
}

// Writes dst[i] = row[columns[i]] for i < n past the caches.
void stream_gather(uint32_t* dst, const uint32_t* row, const uint32_t* columns, size_t n) {
    write_row<true>(
        dst, n, n, [=](size_t i) { put_word<true>(dst + i, row[columns[i]]); },
        [=](size_t i) { put_block<true>(dst + i, look_up(row, columns + i)); });
}

// stream_gather of rows row_a to a and row_b to b (write_pair's rows); each
// column is read once for both.
void stream_gather_pair(uint32_t* a, uint32_t* b, const uint32_t* row_a, const uint32_t* row_b,
                        const uint32_t* columns, size_t n) {
    write_pair(
        a, n, n,
        [=](size_t i) {
            put_word<true>(a + i, row_a[columns[i]]);
            put_word<true>(b + i, row_b[columns[i]]);
        },
        [=](size_t i) {
            const uint32_t c[4] = {columns[i], columns[i + 1], columns[i + 2], columns[i + 3]};
            put_block<true>(a + i, look_up(row_a, c));
            put_block<true>(b + i, look_up(row_b, c));
        });
}

// The four words row[2i] ... row[2i + 6]: the even words of eight.
__m128i even_words(const uint32_t* row, size_t i) {
    const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(row + 2 * i));
    const __m128 y = _mm_loadu_ps(reinterpret_cast<const float*>(row + 2 * i + 4));
    return _mm_castps_si128(_mm_shuffle_ps(x, y, _MM_SHUFFLE(2, 0, 2, 0)));
}

// Writes dst[i] = row[2i] for i < n (row at the plan's first column), eight
// source words to four destination words at a time; the blocks stop where
// their eighth word, one past the last they take, would pass the last taken.
template <bool STREAM>
void halve_row(uint32_t* dst, const uint32_t* row, size_t n) {
    write_row<STREAM>(
        dst, n, n - 1, [=](size_t i) { put_word<STREAM>(dst + i, row[2 * i]); },
        [=](size_t i) { put_block<STREAM>(dst + i, even_words(row, i)); });
}

// halve_row past the caches of rows row_a to a and row_b to b (write_pair's
// rows).
void stream_halve_pair(uint32_t* a, uint32_t* b, const uint32_t* row_a, const uint32_t* row_b, size_t n) {
    write_pair(
        a, n, n - 1,
        [=](size_t i) {
            put_word<true>(a + i, row_a[2 * i]);
            put_word<true>(b + i, row_b[2 * i]);
        },
        [=](size_t i) {
            put_block<true>(a + i, even_words(row_a, i));
            put_block<true>(b + i, even_words(row_b, i));
        });
}

// Orders the streamed stores before any later store of this thread.
void stream_fence() { _mm_sfence(); }
#else
constexpr bool CAN_STREAM = false;

void expand_row(uint32_t* out, uint32_t, const uint32_t* row, const ColumnPlan& plan) {
    for (uint32_t k = 0; k < plan.run_count; ++k) out = std::fill_n(out, plan.runs[k], row[k]);
}
void stream_words(uint32_t* dst, const uint32_t* src, size_t n) { std::copy_n(src, n, dst); }
void stream_gather(uint32_t* dst, const uint32_t* row, const uint32_t* columns, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = row[columns[i]];
}
void stream_gather_pair(uint32_t* a, uint32_t* b, const uint32_t* row_a, const uint32_t* row_b,
                        const uint32_t* columns, size_t n) {
    stream_gather(a, row_a, columns, n);
    stream_gather(b, row_b, columns, n);
}
template <bool STREAM>
void halve_row(uint32_t* dst, const uint32_t* row, size_t n) {
    for (size_t i = 0; i < n; ++i) dst[i] = row[2 * i];
}
void stream_halve_pair(uint32_t* a, uint32_t* b, const uint32_t* row_a, const uint32_t* row_b, size_t n) {
    halve_row<true>(a, row_a, n);
    halve_row<true>(b, row_b, n);
}
void stream_fence() {}
#endif

// Writes the n destination words of one row from the source row at row by
// the plan.
void build_row(uint32_t* out, uint32_t n, const uint32_t* row, const ColumnPlan& plan) {
    switch (plan.kind) {
        case ColumnPlan::IDENTITY:
            std::copy_n(row, n, out);
            break;
        case ColumnPlan::RUNS:
            expand_row(out, n, row + plan.first, plan);
            break;
        case ColumnPlan::GATHER:
            // Through the caches the plain loop outdoes blocks of lookups.
            if (plan.halving)
                halve_row<false>(out, row + plan.first, n);
            else
                for (uint32_t i = 0; i < n; ++i) out[i] = row[plan.columns[i]];
            break;
    }
}

// Writes the dh destination rows of dw words at dst, ds words apart, each
// from the source row that row_of(j) points to, by the plan, in any order:
// for arrays that share no word. Streamed, the rows go out past the caches,
// GATHER rows two at a time, a RUNS row built once in a buffer for every
// destination row that takes it (not streamed where memory for that is
// short); otherwise each row is built in place, or copied from the row
// before where that has the same source row.
template <class RowOf>
void fill_rows(uint32_t* dst, ptrdiff_t ds, uint32_t dw, uint32_t dh, const ColumnPlan& plan, RowOf row_of,
               bool stream) {
    std::unique_ptr<uint32_t[]> buffer;
    if (stream && plan.kind == ColumnPlan::RUNS) {
        buffer.reset(new (std::nothrow) uint32_t[dw]);
        stream = buffer != nullptr;
    }
    if (stream && plan.kind == ColumnPlan::GATHER) {
        // Two rows at a time, j and j + 4 of each eight: 16 x ds bytes apart,
        // those start at the same place in a 16-byte line whatever the stride.
        const uint32_t f = plan.first;
        for (uint32_t base = 0; base < dh; base += 8) {
            for (uint32_t j = base; j < base + 4 && j < dh; ++j) {
                uint32_t* out = dst + ptrdiff_t(j) * ds;
                const bool pair = j + 4 < dh;
                if (pair && plan.halving)
                    stream_halve_pair(out, out + 4 * ds, row_of(j) + f, row_of(j + 4) + f, dw);
                else if (pair)
                    stream_gather_pair(out, out + 4 * ds, row_of(j), row_of(j + 4), plan.columns, dw);
                else if (plan.halving)
                    halve_row<true>(out, row_of(j) + f, dw);
                else
                    stream_gather(out, row_of(j), plan.columns, dw);
            }
        }
        stream_fence();
        return;
    }
    const uint32_t* previous = nullptr;
    for (uint32_t j = 0; j < dh; ++j) {
        const uint32_t* row = row_of(j);
        uint32_t* out = dst + ptrdiff_t(j) * ds;
        if (!stream) {
            if (row == previous)
                std::copy_n(out - ds, dw, out);
            else
                build_row(out, dw, row, plan);
        } else if (plan.kind == ColumnPlan::IDENTITY) {
            stream_words(out, row, dw);
        } else {
            if (row != previous) build_row(buffer.get(), dw, row, plan);
            stream_words(out, buffer.get(), dw);
        }
        previous = row;
    }
    if (stream) stream_fence();
}

// True where a destination of dw x dh words is to be streamed.
bool streams(uint32_t dw, uint32_t dh, const PixelPaths& paths) {
    return CAN_STREAM && size_t(dw) * dh * sizeof(uint32_t) >= paths.stream_bytes;
}

// The words from the first to one past the last that a rectangle of w x h
// pixels at (x, y) in an array of the given stride covers, as offsets.
struct Span {
    ptrdiff_t first;
    ptrdiff_t end;
};
Span rectangle_span(ptrdiff_t stride, int x, int y, int w, int h) {
    const ptrdiff_t top = ptrdiff_t(y) * stride + x;
    const ptrdiff_t bottom = (ptrdiff_t(y) + h - 1) * stride + x;
    return {std::min(top, bottom), std::max(top, bottom) + w};
}

}  // namespace

uint64_t round_index_extended(uint32_t i, double ratio) {
#if defined(__SIZEOF_INT128__)
    // ratio = mantissa x 2^exp exactly.
    const auto bits = std::bit_cast<uint64_t>(ratio);
    const int biased = int(bits >> 52) & 0x7FF;
    const uint64_t fraction = bits & ((uint64_t(1) << 52) - 1);
    const uint64_t mantissa = biased ? fraction | (uint64_t(1) << 52) : fraction;
    int exp = (biased ? biased : 1) - 1075;

    Wide sum = Wide(i) * mantissa;
    if (sum == 0) return 0;
    round_to_extended(sum, exp);
    // Add 0.5 = 2^-1 on the finer of the two scales.
    if (exp >= -1) {
        sum = (sum << (exp + 1)) + 1;
        exp = -1;
    } else {
        const int half_shift = -1 - exp;
        if (half_shift > 120) return 0;  // the product is below 2^-57: the sum stays below 1
        sum += Wide(1) << half_shift;
    }
    round_to_extended(sum, exp);
    return exp >= 0 ? uint64_t(sum << exp) : uint64_t(sum >> -exp);
#else
    // Without 128-bit integers (32-bit hosts) the host's long double has to do.
    return round_index_long_double(i, ratio);
#endif
}

uint32_t scale_source_index(uint32_t i, double ratio, uint32_t n) {
    const uint64_t index = std::numeric_limits<long double>::digits == 64
                               ? round_index_long_double(i, ratio)
                               : round_index_extended(i, ratio);
    return index < n ? uint32_t(index) : n - 1;
}

FloatRatio float_ratio(int a, int b) {
    const auto ratio = static_cast<float>(double(a) / double(b));
    // ratio = mantissa x 2^-shift exactly.
    const auto bits = std::bit_cast<uint32_t>(ratio);
    const int biased = int(bits >> 23) & 0xFF;
    uint64_t mantissa = biased ? (bits & 0x7FFFFFu) | 0x800000u : bits & 0x7FFFFFu;
    int shift = 150 - (biased ? biased : 1);
    if (shift < 0) {  // ratios of 2^24 and more: fold the scale into the mantissa
        mantissa <<= -shift;
        shift = 0;
    } else if (shift > 63) {  // below 2^-40: every product of an int truncates to 0
        mantissa = 0;
        shift = 0;
    }
    return {mantissa, unsigned(shift)};
}

void scale_image(uint32_t* dst, int dw, int dh, const uint32_t* src, int sw, int sh, PixelPaths paths) {
    // An empty source has no pixel to take.
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    const double rx = double(sw) / dw;
    const double ry = double(sh) / dh;
    // One column list serves every row; without memory for it each column is
    // computed where it is used.
    std::unique_ptr<uint32_t[]> columns(paths.tables ? new (std::nothrow) uint32_t[size_t(dw)] : nullptr);
    if (columns) {
        for (int i = 0; i < dw; ++i) columns[i] = scale_source_index(uint32_t(i), rx, uint32_t(sw));
    }
    if (!columns || !disjoint(dst, size_t(dw) * size_t(dh), src, size_t(sw) * size_t(sh))) {
        scale_rows(dst, uint32_t(dw), uint32_t(dh), src, uint32_t(sw), uint32_t(sh), rx, ry, columns.get());
        return;
    }
    const ColumnPlan plan = plan_columns(columns.get(), uint32_t(dw), uint32_t(sw));
    fill_rows(
        dst, dw, uint32_t(dw), uint32_t(dh), plan,
        [&](uint32_t j) { return src + size_t(scale_source_index(j, ry, uint32_t(sh))) * size_t(sw); },
        streams(uint32_t(dw), uint32_t(dh), paths));
}

void copy_rectangle(const uint32_t* src, int ss, int sx, int sy, int sw, int sh, uint32_t* dst, int ds,
                    int dx, int dy, int dw, int dh, PixelPaths paths) {
    // An empty source rectangle has no pixel to take.
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    const FloatRatio fx = float_ratio(sw, dw);
    const FloatRatio fy = float_ratio(sh, dh);
    const Span from_span = rectangle_span(ss, sx, sy, sw, sh);
    const Span to_span = rectangle_span(ds, dx, dy, dw, dh);
    const bool separate = disjoint(dst + to_span.first, size_t(to_span.end - to_span.first),
                                   src + from_span.first, size_t(from_span.end - from_span.first));
    // Rectangles that share no word can be written in any order, row by row
    // through one column list; without memory for it, or where they overlap,
    // every pixel is computed where it is written.
    std::unique_ptr<uint32_t[]> columns(separate && paths.tables ? new (std::nothrow) uint32_t[size_t(dw)]
                                                                 : nullptr);
    if (columns) {
        for (int g = 0; g < dw; ++g) columns[g] = truncate_index(uint32_t(g), fx, uint32_t(sw));
        const ColumnPlan plan = plan_columns(columns.get(), uint32_t(dw), uint32_t(sw));
        fill_rows(
            dst + ptrdiff_t(dy) * ds + dx, ds, uint32_t(dw), uint32_t(dh), plan,
            [&](uint32_t j) { return src + (ptrdiff_t(sy) + truncate_index(j, fy, uint32_t(sh))) * ss + sx; },
            streams(uint32_t(dw), uint32_t(dh), paths));
        return;
    }
    // Last row first and, within a row, last column first: with both
    // rectangles in one array this order decides what an overlap copies.
    // Rectangles that share no word can be written in any order, so there a
    // row that takes every source column is copied whole, and a row with the
    // source row of the one after it is a copy of that destination row.
    const bool identity =
        separate && sw == dw && truncate_index(uint32_t(dw - 1), fx, uint32_t(sw)) == uint32_t(dw - 1);
    ptrdiff_t previous = 0;
    for (int j = dh - 1; j >= 0; --j) {
        const ptrdiff_t from = (ptrdiff_t(sy) + truncate_index(uint32_t(j), fy, uint32_t(sh))) * ss + sx;
        const ptrdiff_t to = (ptrdiff_t(dy) + j) * ds + dx;
        if (separate && j < dh - 1 && from == previous) {
            std::copy_n(dst + to + ds, dw, dst + to);
        } else if (identity) {
            std::copy_n(src + from, dw, dst + to);
        } else {
            for (int g = dw - 1; g >= 0; --g)
                dst[to + g] = src[from + truncate_index(uint32_t(g), fx, uint32_t(sw))];
        }
        previous = from;
    }
}

}  // namespace vola

extern "C" {

VOLA_API void vola_scale(uint32_t* dst, int dw, int dh, const uint32_t* src, int sw, int sh) {
    vola::scale_image(dst, dw, dh, src, sw, sh, vola::DEFAULT_PATHS);
}

VOLA_API void CopyTIMImage(const uint32_t* src, int ss, int sx, int sy, int sw, int sh,
                           uint32_t* dst, int ds, int dx, int dy, int dw, int dh) {
    vola::copy_rectangle(src, ss, sx, sy, sw, sh, dst, ds, dx, dy, dw, dh, vola::DEFAULT_PATHS);
}

VOLA_API void ClearTIMArea(uint32_t* pixels, int width, int height) {
    const long long count = static_cast<long long>(width) * height;
    if (count > 0) std::fill_n(pixels, count, 0u);
}

}  // extern "C"
