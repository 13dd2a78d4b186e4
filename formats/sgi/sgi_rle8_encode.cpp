// encode_row8: the 8-bit run-length rows of the writer. Where the processor
// has AVX-512 with byte compression (VBMI2, chosen when the library loads),
// a row is encoded 64 samples at a time without a loop over its packets:
// the packet starts of the whole row are found as bit masks first (with the
// cuts at RLE_MAX_RUN made in them), and then each word of 64 samples gives
// its control bytes and kept samples by a few vector operations and two
// byte compressions. With SSSE3 the same masks drive byte shuffles of four
// samples at a time, or store the packets of a word with few one by one;
// elsewhere encode_row8_portable walks the packets.
#include "sgi_format.h"

#include <bit>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))  // _pdep_u64 and friends are 64-bit
#define VOLA_SGI_X86_64 1
#include <immintrin.h>
#endif

namespace vola::sgi {
namespace {

// The longest row the mask encoders take (the file's 16-bit xsize), and
// their bit arrays (16 KiB on the stack): one word per 64 samples, and spare zero words past the row for
// the look-ahead of the last words.
constexpr size_t WIDE_MAX_SAMPLES = 65535;
constexpr size_t WIDE_WORDS = (WIDE_MAX_SAMPLES + 63) / 64 + 3;

#if VOLA_SGI_X86_64

// The packet starts of a row as bits; bit j of the arrays is sample j. E
// marks s[j] == s[j + 1] (0 from the last sample on); S marks where a packet
// starts, and also bit n, the end of the row, so that every packet's length
// is the distance to the next set bit.
struct RowBits {
    uint64_t e[WIDE_WORDS];
    uint64_t s[WIDE_WORDS];
};

bool test_bit(const uint64_t* a, size_t i) { return (a[i >> 6] >> (i & 63)) & 1; }
void set_bit(uint64_t* a, size_t i) { a[i >> 6] |= uint64_t(1) << (i & 63); }
void clear_bit(uint64_t* a, size_t i) { a[i >> 6] &= ~(uint64_t(1) << (i & 63)); }

// The first start at or after `from`; bit n is set, so there is one by n.
size_t next_start(const uint64_t* s, size_t from) {
    size_t w = from >> 6;
    uint64_t x = s[w] & (~uint64_t(0) << (from & 63));
    while (x == 0) x = s[++w];
    return 64 * w + size_t(std::countr_zero(x));
}

// The last start below `before`; sample 0 starts a packet, so before must be above 0.
size_t previous_start(const uint64_t* s, size_t before) {
    size_t w = before >> 6;
    uint64_t x = (before & 63) != 0 ? s[w] & ((uint64_t(1) << (before & 63)) - 1) : 0;
    while (x == 0) x = s[--w];
    return 64 * w + 63 - size_t(std::countl_zero(x));
}

// Makes the starts of packets above RLE_MAX_RUN samples as the greedy scan
// makes them. A gap above RLE_MAX_RUN between two starts leaves a whole
// word without a start, so only the words without one are looked at; from
// the start before such a word the gaps are cut in turn: every RLE_MAX_RUN
// samples from the packet's start. A repeat whose last piece is one sample
// leaves that sample as a literal (it differs from the next one), which
// takes in the literal that follows, unless a repeat or the row's last
// sample follows; then that literal's start goes and its gap is cut from
// the new start.
void cut_long_packets(RowBits& b, size_t n, size_t words) {
    for (size_t k = 1; k < words; ++k) {
        if (b.s[k] != 0) continue;
        size_t cur = previous_start(b.s, 64 * k);
        for (;;) {
            const size_t next = next_start(b.s, cur + 1);
            if (next - cur <= RLE_MAX_RUN) {
                if (next >= 64 * (k + 1) || next >= n) break;
                cur = next;
                continue;
            }
            const bool repeat = test_bit(b.e, cur);
            for (size_t c = cur + RLE_MAX_RUN; c < next; c += RLE_MAX_RUN) {
                set_bit(b.s, c);
                cur = c;
            }
            if (repeat && next - cur == 1 && next + 1 < n && !test_bit(b.e, next))
                clear_bit(b.s, next);
        }
    }
}

// Makes the starts of the row from its pairs: b.e holds E for the `words`
// words of the row (any bits from the last sample on), and gets those bits
// cleared; b.s gets the starts as encode_row8_portable finds them (sample
// 0; where a run of E begins; two samples after a run's last bit; the last
// sample unless it equals the one before), bit n, and the cuts; the three
// words past the row are zero in both. n must be above 0.
void find_starts(RowBits& b, size_t n, size_t words) {
    const size_t last = (n - 1) % 64;  // the bit of sample n - 1 in the last word
    b.e[words - 1] &= (uint64_t(1) << last) - 1;
    bool cut = false;
    uint64_t before = 0;
    for (size_t k = 0; k < words; ++k) {
        const uint64_t e = b.e[k];
        const uint64_t e1 = (e << 1) | (before >> 63);
        const uint64_t e2 = (e << 2) | (before >> 62);
        uint64_t st = ~e1 & (e | e2);
        if (k == words - 1) st = (st | (~e1 & (uint64_t(1) << last))) & ((uint64_t(2) << last) - 1);
        b.s[k] = st;
        cut |= st == 0;
        before = e;
    }
    b.s[0] |= 1;
    for (size_t k = words; k < words + 3; ++k) b.e[k] = b.s[k] = 0;
    set_bit(b.s, n);
    if (cut) cut_long_packets(b, n, words);
}

// The mask of the samples of word k that are in a row of n samples.
uint64_t in_row(size_t k, size_t n) {
    const size_t left = n - 64 * k;
    return left >= 64 ? ~uint64_t(0) : (uint64_t(1) << left) - 1;
}

// The lane past word k's last start where the next start is: every packet
// ends within RLE_MAX_RUN samples, so by lane 190 of words k to k + 2.
size_t start_beyond(const RowBits& b, size_t k) {
    const uint64_t s1 = b.s[k + 1];
    return s1 != 0 ? 64 + size_t(std::countr_zero(s1))
                   : 128 + size_t(std::countr_zero(b.s[k + 2] | (uint64_t(1) << 63)));
}

#define VOLA_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))
#define VOLA_SHUFFLED __attribute__((target("ssse3")))

// Byte tables of the AVX-512 word step: lane numbers, the next lane, and
// the interleaving of control bytes (table a) with samples (table b) for
// the first and second 32 samples.
struct Lanes {
    alignas(64) uint8_t iota[64];
    alignas(64) uint8_t next[64];
    alignas(64) uint8_t low[64];
    alignas(64) uint8_t high[64];
};
constexpr Lanes make_lanes() {
    Lanes t{};
    for (int i = 0; i < 64; ++i) {
        t.iota[i] = uint8_t(i);
        t.next[i] = uint8_t(i + 1);  // 64 is lane 0 of the second table
        t.low[i] = uint8_t(i % 2 ? 64 + i / 2 : i / 2);
        t.high[i] = uint8_t(i % 2 ? 96 + i / 2 : 32 + i / 2);
    }
    return t;
}
constexpr Lanes LANES = make_lanes();

VOLA_WIDE size_t encode_row8_wide(const uint8_t* s, size_t n, uint8_t* out) {
    if (n == 0) {
        out[0] = 0;
        return 1;
    }
    RowBits b;
    const size_t words = (n + 63) / 64;
    for (size_t k = 0; k < words; ++k)
        b.e[k] = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(s + 64 * k),
                                        _mm512_loadu_si512(s + 64 * k + 1));
    find_starts(b, n, words);

    const __m512i iota = _mm512_load_si512(LANES.iota);
    const __m512i next_lane = _mm512_load_si512(LANES.next);
    const __m512i low = _mm512_load_si512(LANES.low);
    const __m512i high = _mm512_load_si512(LANES.high);
    const __m512i literal_bit = _mm512_set1_epi8(char(RLE_LITERAL));
    constexpr uint64_t EVEN = 0x5555555555555555u;
    uint8_t* o = out;
    uint64_t before = 0;
    for (size_t k = 0; k < words; ++k) {
        const uint64_t row = in_row(k, n);
        const uint64_t e = b.e[k];
        const uint64_t starts = b.s[k];  // with the end of the row
        const __m512i far = _mm512_set1_epi8(char(start_beyond(b, k)));
        // The lanes of the starts packed, each one's successor beside it:
        // their differences are the packets' lengths, spread back to the starts.
        const __m512i at = _mm512_mask_compress_epi8(far, starts, iota);
        const __m512i following = _mm512_permutex2var_epi8(at, next_lane, far);
        const __m512i length = _mm512_maskz_expand_epi8(starts, _mm512_sub_epi8(following, at));
        const __m512i control =
            _mm512_or_si512(length, _mm512_maskz_mov_epi8(~e, literal_bit));
        // A start emits its control byte, and every sample that does not
        // repeat the one before (or starts a packet) emits itself.
        const uint64_t emit = starts & row;
        const uint64_t keep = (~((e << 1) | (before >> 63)) | emit) & row;
        before = e;
        const __m512i v = _mm512_loadu_si512(s + 64 * k);
        const __m512i first = _mm512_permutex2var_epi8(control, low, v);
        const __m512i second = _mm512_permutex2var_epi8(control, high, v);
        const uint64_t m0 = _pdep_u64(emit, EVEN) | _pdep_u64(keep, ~EVEN);
        const uint64_t m1 = _pdep_u64(emit >> 32, EVEN) | _pdep_u64(keep >> 32, ~EVEN);
        const size_t n0 = size_t(std::popcount(m0));
        const size_t n1 = size_t(std::popcount(m1));
        _mm512_mask_storeu_epi8(o, _bzhi_u64(~uint64_t(0), unsigned(n0)),
                                _mm512_maskz_compress_epi8(m0, first));
        o += n0;
        _mm512_mask_storeu_epi8(o, _bzhi_u64(~uint64_t(0), unsigned(n1)),
                                _mm512_maskz_compress_epi8(m1, second));
        o += n1;
    }
    *o++ = 0;
    return size_t(o - out);
}

// The SSSE3 word step takes four samples at a time: their control bytes
// and samples interleaved in 8 bytes, and an index of 8 bits, the four
// samples' start bits and then their keep bits, that picks the bytes to
// emit. GROUP[i][index] gathers them from bytes 8i to 8i + 7 of a vector;
// GROUP_SIZE[index] is how many there are.
struct Groups {
    alignas(16) uint8_t pick[2][256][8];
    uint8_t size[256];
};
constexpr Groups make_groups() {
    Groups g{};
    for (int index = 0; index < 256; ++index) {
        int k = 0;
        for (int i = 0; i < 4; ++i) {
            if (index >> i & 1) g.pick[0][index][k++] = uint8_t(2 * i);
            if (index >> (4 + i) & 1) g.pick[0][index][k++] = uint8_t(2 * i + 1);
        }
        g.size[index] = uint8_t(k);
        for (; k < 8; ++k) g.pick[0][index][k] = 0x80;
        for (k = 0; k < 8; ++k) g.pick[1][index][k] = uint8_t(g.pick[0][index][k] | 8);
    }
    return g;
}
constexpr Groups GROUPS = make_groups();

// A word's shuffles cost about as much as storing this many packets one by
// one, so a word with fewer starts (flat areas, long literals, smooth
// gradients) stores them one by one.
constexpr int FEW_STARTS = 16;

// Copies the samples s[from] to s[to - 1] to out 16 at a time: reads and
// writes up to 15 bytes past them.
VOLA_SHUFFLED inline uint8_t* copy_samples(uint8_t* out, const uint8_t* s, size_t from, size_t to) {
    for (size_t c = from; c < to; c += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (c - from)),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + c)));
    return out + (to - from);
}

VOLA_SHUFFLED size_t encode_row8_shuffled(const uint8_t* s, size_t n, uint8_t* out) {
    if (n == 0) {
        out[0] = 0;
        return 1;
    }
    RowBits b;
    const size_t words = (n + 63) / 64;
    for (size_t k = 0; k < words; ++k) {
        uint64_t m = 0;
        for (int q = 0; q < 4; ++q) {
            const uint8_t* p = s + 64 * k + 16 * q;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            m |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, a1)))) << (16 * q);
        }
        b.e[k] = m;
    }
    find_starts(b, n, words);

    constexpr uint64_t LOW_NIBBLES = 0x0F0F0F0F0F0F0F0Fu;
    const __m128i literal_bit = _mm_set1_epi8(char(RLE_LITERAL));
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i bit_of_lane = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
    const __m128i byte_of_lane = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    uint8_t* o = out;
    uint64_t before = 0;
    // Every sample below `done` and every control byte of a packet that
    // starts below it is stored; a packet stored on its own takes all its
    // samples, so `done` is then the next start.
    size_t done = 0;
    for (size_t k = 0; k < words; ++k) {
        const size_t base = 64 * k;
        const uint64_t row = in_row(k, n);
        const uint64_t e = b.e[k];
        const uint64_t starts = b.s[k];  // with the end of the row
        const size_t beyond = start_beyond(b, k);
        const uint64_t emit = starts & row;
        uint64_t keep = (~((e << 1) | (before >> 63)) | emit) & row;
        before = e;
        if (done >= base + 64) continue;  // inside a packet stored on its own
        // Samples below `done` in this word are stored, and no packet starts among them.
        keep &= ~uint64_t(0) << (done - base);
        if (std::popcount(emit) < FEW_STARTS) {
            // The rest of the literal in progress, then each packet whole.
            uint64_t left = emit;
            const size_t first = left != 0 ? base + size_t(std::countr_zero(left)) : std::min(base + 64, n);
            if ((keep & ~left) >> (done - base) & 1) o = copy_samples(o, s, done, first);
            done = first;
            uint64_t later = starts;
            while (left != 0) {
                const size_t at = size_t(std::countr_zero(left));
                left &= left - 1;
                later &= later - 1;
                const size_t next = later != 0 ? size_t(std::countr_zero(later)) : beyond;
                const size_t count = next - at;
                const size_t j = base + at;
                // Both kinds store 16 samples (a repeat's is the first), so
                // only a literal above 16 samples branches; 0 for a repeat.
                const size_t literal = (e >> at & 1) - 1;
                o[0] = uint8_t(count | (RLE_LITERAL & literal));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 1),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j)));
                if ((count & literal) > 16) copy_samples(o + 17, s, j + 16, j + count);
                o += 2 + ((count - 1) & literal);
                done = base + next;
            }
            continue;
        }
        done = base + 64;
        // The indices of the 16 groups: even groups in `even`, odd in `odd`, a byte each.
        const uint64_t even = (emit & LOW_NIBBLES) | (keep & LOW_NIBBLES) << 4;
        const uint64_t odd = (emit >> 4 & LOW_NIBBLES) | (keep & ~LOW_NIBBLES);
        for (int q = 0; q < 4; ++q) {
            const uint8_t* p = s + 64 * k + 16 * q;
            // Each start's packet length at its lane: the lane of the next
            // start (a suffix minimum of the start lanes, the first start
            // past these 16 lanes filling in) less its own.
            const uint64_t rest = q < 3 ? starts >> (16 * q + 16) : 0;
            const __m128i far = _mm_set1_epi8(char(rest != 0 ? 16 + std::countr_zero(rest)
                                                             : int(beyond) - 16 * q));
            const __m128i bits = _mm_shuffle_epi8(
                _mm_cvtsi32_si128(int(unsigned(starts >> (16 * q)) & 0xFFFF)), byte_of_lane);
            const __m128i is_start = _mm_cmpeq_epi8(_mm_and_si128(bits, bit_of_lane), bit_of_lane);
            const __m128i at = _mm_or_si128(_mm_and_si128(is_start, lane), _mm_andnot_si128(is_start, far));
            __m128i next = _mm_alignr_epi8(far, at, 1);
            next = _mm_min_epu8(next, _mm_alignr_epi8(far, next, 1));
            next = _mm_min_epu8(next, _mm_alignr_epi8(far, next, 2));
            next = _mm_min_epu8(next, _mm_alignr_epi8(far, next, 4));
            next = _mm_min_epu8(next, _mm_alignr_epi8(far, next, 8));
            // A literal where E is clear (the sample past the row may equal the last).
            const __m128i pairs_bits = _mm_shuffle_epi8(
                _mm_cvtsi32_si128(int(unsigned(e >> (16 * q)) & 0xFFFF)), byte_of_lane);
            const __m128i repeats = _mm_cmpeq_epi8(_mm_and_si128(pairs_bits, bit_of_lane), bit_of_lane);
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i control = _mm_or_si128(_mm_sub_epi8(next, lane),
                                                 _mm_andnot_si128(repeats, literal_bit));
            const __m128i pairs[2] = {_mm_unpacklo_epi8(control, v), _mm_unpackhi_epi8(control, v)};
            for (int h = 0; h < 2; ++h) {
                const unsigned index[2] = {unsigned(even >> (16 * q + 8 * h)) & 0xFF,
                                           unsigned(odd >> (16 * q + 8 * h)) & 0xFF};
                for (int i = 0; i < 2; ++i) {
                    const __m128i pick =
                        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(GROUPS.pick[i][index[i]]));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(pairs[h], pick));
                    o += GROUPS.size[index[i]];
                }
            }
        }
    }
    *o++ = 0;
    return size_t(o - out);
}

#endif

using RowEncoder8 = size_t (*)(const uint8_t*, size_t, uint8_t*);

bool path_available(Row8Path path) {
    switch (path) {
        case Row8Path::walk: return true;
#if VOLA_SGI_X86_64
        case Row8Path::shuffled: return __builtin_cpu_supports("ssse3");
        case Row8Path::wide:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                   __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                   __builtin_cpu_supports("popcnt");
#endif
        default: return false;
    }
}

RowEncoder8 path_encoder(Row8Path path) {
    switch (path) {
#if VOLA_SGI_X86_64
        case Row8Path::shuffled: return encode_row8_shuffled;
        case Row8Path::wide: return encode_row8_wide;
#endif
        default: return encode_row8_portable;
    }
}

// The fastest path this processor has.
RowEncoder8 choose_encoder() {
    __builtin_cpu_init();
#if VOLA_SGI_X86_64
    if (path_available(Row8Path::wide)) return encode_row8_wide;
    if (path_available(Row8Path::shuffled)) return encode_row8_shuffled;
#endif
    return encode_row8_portable;
}
// Set while the library loads, before any call can read it; constant after.
const RowEncoder8 ROW_ENCODER = choose_encoder();

}  // namespace

bool row8_path_available(Row8Path path) { return path_available(path); }

size_t encode_row8_by(Row8Path path, const uint8_t* s, size_t n, uint8_t* out) {
    if (n > WIDE_MAX_SAMPLES) return encode_row8_portable(s, n, out);
    return path_encoder(path)(s, n, out);
}

size_t encode_row8(const uint8_t* s, size_t n, uint8_t* out) {
    if (n > WIDE_MAX_SAMPLES) return encode_row8_portable(s, n, out);
    return ROW_ENCODER(s, n, out);
}

}  // namespace vola::sgi
