// encode_row8: the 8-bit run-length rows of the writer. Where the processor
// has AVX-512 with byte compression (VBMI2, chosen when the library loads),
// a row is encoded 64 samples at a time without a loop over its packets:
// the packet starts of the whole row are found as bit masks first (with the
// cuts at RLE_MAX_RUN made in them), and then each word of 64 samples gives
// its control bytes and kept samples by a few vector operations and two
// byte compressions. Elsewhere encode_row8_portable walks the packets.
#include "sgi_format.h"

#include <bit>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define VOLA_SGI_WIDE 1
#include <immintrin.h>
#endif

namespace vola::sgi {
namespace {

// The longest row the wide encoder takes (the file's 16-bit xsize), and its
// bit arrays: one word per 64 samples, and spare zero words past the row for
// the look-ahead of the last words.
constexpr size_t WIDE_MAX_SAMPLES = 65535;
constexpr size_t WIDE_WORDS = (WIDE_MAX_SAMPLES + 63) / 64 + 3;

// The packet starts of a row as bits; bit j of the arrays is sample j. E marks s[j] == s[j + 1] (0 from the last
// sample on); S marks where a packet starts, and also bit n, the end of the
// row, so that every packet's length is the distance to the next set bit.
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

#if VOLA_SGI_WIDE
#define VOLA_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,lzcnt,popcnt")))

// Byte tables of the word step: lane numbers, the next lane, and the
// interleaving of control bytes (table a) with samples (table b) for the
// first and second 32 samples.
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
    const size_t last = (n - 1) % 64;  // the bit of sample n - 1 in the last word
    const uint64_t last_in_row = (uint64_t(2) << last) - 1;  // all bits when last is 63

    // The starts as encode_row8_portable finds them: sample 0; where a run
    // of E begins; two samples after a run's last bit; the last sample
    // unless it equals the one before.
    bool cut = false;
    uint64_t before = 0;
    for (size_t k = 0; k < words; ++k) {
        const __m512i a = _mm512_loadu_si512(s + 64 * k);
        const __m512i a1 = _mm512_loadu_si512(s + 64 * k + 1);
        uint64_t e = _mm512_cmpeq_epi8_mask(a, a1);
        uint64_t in_row = ~uint64_t(0);
        if (k == words - 1) {
            e &= (uint64_t(1) << last) - 1;
            in_row = last_in_row;
        }
        const uint64_t e1 = (e << 1) | (before >> 63);
        const uint64_t e2 = (e << 2) | (before >> 62);
        uint64_t st = ~e1 & (e | e2);
        if (k == words - 1) st |= ~e1 & (uint64_t(1) << last);
        st &= in_row;
        if (k == 0) st |= 1;
        b.e[k] = e;
        b.s[k] = st;
        cut |= st == 0;
        before = e;
    }
    for (size_t k = words; k < words + 3; ++k) b.e[k] = b.s[k] = 0;
    set_bit(b.s, n);
    if (cut) cut_long_packets(b, n, words);

    const __m512i iota = _mm512_load_si512(LANES.iota);
    const __m512i next_lane = _mm512_load_si512(LANES.next);
    const __m512i low = _mm512_load_si512(LANES.low);
    const __m512i high = _mm512_load_si512(LANES.high);
    const __m512i literal_bit = _mm512_set1_epi8(char(RLE_LITERAL));
    constexpr uint64_t EVEN = 0x5555555555555555u;
    uint8_t* o = out;
    before = 0;
    for (size_t k = 0; k < words; ++k) {
        const uint64_t in_row = k == words - 1 ? last_in_row : ~uint64_t(0);
        const uint64_t e = b.e[k];
        const uint64_t starts = b.s[k];  // with the end of the row
        // The first start past this word, as a lane number (every packet
        // here ends within RLE_MAX_RUN samples, so by lane 190).
        const uint64_t s1 = b.s[k + 1];
        const size_t beyond = s1 != 0 ? 64 + size_t(std::countr_zero(s1))
                                      : 128 + size_t(std::countr_zero(b.s[k + 2] | (uint64_t(1) << 63)));
        const __m512i far = _mm512_set1_epi8(char(beyond));
        // The lanes of the starts packed, each one's successor beside it:
        // their differences are the packets' lengths, spread back to the starts.
        const __m512i at = _mm512_mask_compress_epi8(far, starts, iota);
        const __m512i following = _mm512_permutex2var_epi8(at, next_lane, far);
        const __m512i length = _mm512_maskz_expand_epi8(starts, _mm512_sub_epi8(following, at));
        const __m512i control =
            _mm512_or_si512(length, _mm512_maskz_mov_epi8(~e, literal_bit));
        // A start emits its control byte, and every sample that does not
        // repeat the one before (or starts a packet) emits itself.
        const uint64_t emit = starts & in_row;
        const uint64_t keep = (~((e << 1) | (before >> 63)) | emit) & in_row;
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

using RowEncoder8 = size_t (*)(const uint8_t*, size_t, uint8_t*);
RowEncoder8 choose_encoder() {
    __builtin_cpu_init();
    const bool wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vbmi") &&
                      __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
                      __builtin_cpu_supports("popcnt");
    return wide ? encode_row8_wide : nullptr;
}
// Set while the library loads, before any call can read it; constant after.
const RowEncoder8 WIDE_ENCODER = choose_encoder();
#endif

}  // namespace

bool encode_row8_wide_available() {
#if VOLA_SGI_WIDE
    return WIDE_ENCODER != nullptr;
#else
    return false;
#endif
}

size_t encode_row8(const uint8_t* s, size_t n, uint8_t* out) {
#if VOLA_SGI_WIDE
    if (WIDE_ENCODER && n <= WIDE_MAX_SAMPLES) return WIDE_ENCODER(s, n, out);
#endif
    return encode_row8_portable(s, n, out);
}

}  // namespace vola::sgi
