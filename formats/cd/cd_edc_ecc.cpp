// EDC and ECC of raw sectors, as ECMA-130 defines them: a 32-bit CRC, and a
// Reed-Solomon product code over GF(2^8) (x^8 + x^4 + x^3 + x^2 + 1) whose P
// code runs down the 86 columns of the 24-row byte matrix that starts at the
// header, and whose Q code runs along its 52 diagonals (P parity included).
#include "cd_format.h"

#include <array>
#include <cstring>

#include "../../core/common.h"

namespace vola::cd {
namespace {

// The EDC polynomial, bits reflected, since the CRC runs least significant bit first.
constexpr uint32_t EDC_POLY_REFLECTED = 0xD8018001u;

constexpr std::array<uint32_t, 256> make_edc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int k = 0; k < 8; ++k) v = (v >> 1) ^ ((v & 1) ? EDC_POLY_REFLECTED : 0);
        t[i] = v;
    }
    return t;
}
constexpr auto EDC_TABLE = make_edc_table();

// GF(2^8) logarithms and powers of the primitive element alpha = x.
struct Field {
    std::array<uint8_t, 512> exp{};
    std::array<int, 256> log{};
};
constexpr Field make_field() {
    Field f{};
    unsigned v = 1;
    for (int i = 0; i < 255; ++i) {
        f.exp[i] = uint8_t(v);
        f.log[v] = i;
        v <<= 1;
        if (v & 0x100) v ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) f.exp[i] = f.exp[i - 255];
    return f;
}
constexpr Field GF = make_field();

inline uint8_t mul(uint8_t a, uint8_t b) { return a && b ? GF.exp[GF.log[a] + GF.log[b]] : 0; }
// alpha times every byte: one step of Horner's rule.
constexpr std::array<uint8_t, 256> make_times_alpha() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = uint8_t((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
    return t;
}
constexpr auto TIMES_ALPHA = make_times_alpha();

// Matrix bytes: the header, user data, EDC and the zero (Mode 1) or
// subheader-and-EDC (Form 1) area; then the P parity.
constexpr size_t ECC_START = 12;
constexpr size_t P_VECTORS = 86, P_LENGTH = 24;
constexpr size_t Q_VECTORS = 52, Q_LENGTH = 43;
constexpr size_t Q_SPAN = Q_VECTORS * Q_LENGTH;  // 2236: the matrix with the P parity

// Two parity symbols p0, p1 after the n data symbols of one vector, from the
// check equations sum(v) = 0 and sum(alpha^(n+1-i) v_i) = 0: with S0 the
// plain sum and S1 the weighted one of the data, p0 = (S0 + S1) / (alpha + 1)
// and p1 = S0 + p0. S1 is alpha^2 times the Horner sum of the data.
template <class At>
void parity(size_t n, At&& at, uint8_t& p0, uint8_t& p1) {
    uint8_t s0 = 0, horner = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t v = at(i);
        s0 ^= v;
        horner = uint8_t(TIMES_ALPHA[horner] ^ v);
    }
    static const uint8_t alpha_squared = GF.exp[2];
    static const uint8_t inverse_alpha_plus_one = GF.exp[255 - GF.log[GF.exp[1] ^ 1]];
    const uint8_t s1 = mul(horner, alpha_squared);
    p0 = mul(uint8_t(s0 ^ s1), inverse_alpha_plus_one);
    p1 = uint8_t(s0 ^ p0);
}

}  // namespace

uint32_t edc(const uint8_t* data, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ EDC_TABLE[(crc ^ data[i]) & 0xFF];
    return crc;
}

void compute_ecc(uint8_t* sector, bool zero_header) {
    uint8_t header[4];
    std::memcpy(header, sector + ECC_START, 4);
    if (zero_header) std::memset(sector + ECC_START, 0, 4);
    const uint8_t* m = sector + ECC_START;
    for (size_t c = 0; c < P_VECTORS; ++c) {
        uint8_t p0, p1;
        parity(P_LENGTH, [&](size_t r) { return m[c + P_VECTORS * r]; }, p0, p1);
        sector[ECC_P_OFFSET + c] = p0;
        sector[ECC_P_OFFSET + P_VECTORS + c] = p1;
    }
    // Each Q vector steps one row down and one word right (88 bytes), round
    // the 2236 bytes of the matrix and the P parity.
    for (size_t d = 0; d < Q_VECTORS; ++d) {
        const size_t first = (d / 2) * P_VECTORS + (d % 2);
        uint8_t q0, q1;
        parity(Q_LENGTH, [&](size_t i) { return m[(first + 88 * i) % Q_SPAN]; }, q0, q1);
        sector[ECC_Q_OFFSET + d] = q0;
        sector[ECC_Q_OFFSET + Q_VECTORS + d] = q1;
    }
    if (zero_header) std::memcpy(sector + ECC_START, header, 4);
}

void repair_sector(uint8_t* s, Kind kind) {
    switch (kind) {
    case KIND_MODE1:
        store_u32le(s + MODE1_EDC_OFFSET, edc(s, MODE1_EDC_OFFSET));
        std::memset(s + MODE1_EDC_OFFSET + 4, 0, 8);
        compute_ecc(s, false);
        return;
    case KIND_FORM1:
        store_u32le(s + FORM1_EDC_OFFSET, edc(s + 16, FORM1_EDC_OFFSET - 16));
        compute_ecc(s, true);
        return;
    case KIND_FORM2:
        store_u32le(s + FORM2_EDC_OFFSET, edc(s + 16, FORM2_EDC_OFFSET - 16));
        return;
    default: return;
    }
}

}  // namespace vola::cd
