// The FIPS 197 S-box and its inverse, computed at compile time from the
// field GF(2^8) = GF(2)[x]/(x^8 + x^4 + x^3 + x + 1) and the affine map of
// FIPS 197 section 5.1.1.
#pragma once

#include "internal/endian.h"

#include <array>
#include <cstdint>

namespace kvrl::aes_detail {

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) noexcept {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) {
            r ^= a;
        }
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return r;
}

constexpr uint8_t gf_inv(uint8_t a) noexcept {
    // a^254 = a^-1 (and 0 for 0).
    uint8_t r = 1;
    uint8_t p = a;
    for (unsigned e = 254; e != 0; e >>= 1) {
        if (e & 1) {
            r = gf_mul(r, p);
        }
        p = gf_mul(p, p);
    }
    return a == 0 ? 0 : r;
}

constexpr uint8_t rotl8(uint8_t v, unsigned n) noexcept { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); }

constexpr std::array<uint8_t, 256> make_sbox() noexcept {
    std::array<uint8_t, 256> s{};
    for (unsigned x = 0; x < 256; ++x) {
        uint8_t b = gf_inv(static_cast<uint8_t>(x));
        s[x] = static_cast<uint8_t>(b ^ rotl8(b, 1) ^ rotl8(b, 2) ^ rotl8(b, 3) ^ rotl8(b, 4) ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> make_inv_sbox() noexcept {
    std::array<uint8_t, 256> s = make_sbox();
    std::array<uint8_t, 256> inv{};
    for (unsigned x = 0; x < 256; ++x) {
        inv[s[x]] = static_cast<uint8_t>(x);
    }
    return inv;
}

inline constexpr std::array<uint8_t, 256> kSbox = make_sbox();
inline constexpr std::array<uint8_t, 256> kInvSbox = make_inv_sbox();
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kInvSbox[0x63] == 0x00);

// Round constants, the constant in the most significant byte.
inline constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                       0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

// The FIPS 197 key expansion into big-endian words, 4 * (rounds + 1) of
// them, with a family's own SubWord (the constant-time forms' circuits
// or permutes, the table family's lookups); the result is the number of
// rounds.  Key sizes below 192 bits
// expand as 128, above as 256.  The branches are on the public index.
template <class SubWord>
inline int expand_key(const unsigned char *user_key, int bits, uint32_t *w, SubWord sub_word) noexcept {
    const int nk = bits < 192 ? 4 : (bits == 192 ? 6 : 8);
    const int rounds = bits / 32 + 6;
    const int total = 4 * (rounds + 1);
    for (int i = 0; i < nk; ++i) {
        w[i] = kvrl::load_be32(user_key + 4 * i);
    }
    for (int i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = sub_word(kvrl::rotl32(t, 8)) ^ kRcon[i / nk - 1];
        } else if (nk == 8 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    return rounds;
}

}  // namespace kvrl::aes_detail
