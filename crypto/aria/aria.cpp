// ARIA (RFC 5794): key schedule and the ARIA transform.
#include "internal/aria.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Multiplication in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    // Shift and add: a runs through the successive doublings of the first factor, and p collects
    // those whose bit is set in b.
    uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if ((b & 1) != 0) {
            p ^= a;
        }
        // The top bit has to be read before the shift, because the cast to eight bits drops it.
        // For a = 0x80 the shift gives 0x00 and the reduction then gives 0x1b.
        const bool hi = (a & 0x80) != 0;
        a = static_cast<uint8_t>(a << 1);
        if (hi) {
            a ^= 0x1b;
        }
        b >>= 1;
    }
    return p;
}

// The inverse in GF(2^8) as x^254 = x^2 * x^4 * ... * x^128 (0 maps to 0).
// Fourteen products per element, where a search for the inverse would take
// up to 255: every compiler's constant-evaluation budget holds this.
constexpr uint8_t ginv(uint8_t x) {
    uint8_t r = 1;
    // After step i, x holds the original raised to 2^i, and r holds the product of these powers so
    // far. The exponents 2 + 4 + ... + 128 add up to 254.
    for (int i = 1; i < 8; ++i) {
        x = gmul(x, x);
        r = gmul(r, x);
    }
    return r;
}

// SB1 is the AES S-box: inversion in GF(2^8), then the affine map with
// constant 0x63.
constexpr std::array<uint8_t, 256> make_sb1() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        const uint8_t inv = ginv(static_cast<uint8_t>(x));
        uint8_t r = 0x63;
        for (int i = 0; i < 8; ++i) {
            // Output bit i is the parity of five bits of the inverse, with indices taken modulo 8.
            // For x = 1 the inverse is 1, which sets bits 0 to 4, and 0x1f ^ 0x63 gives 0x7c.
            const int bit = ((inv >> i) ^ (inv >> ((i + 4) % 8)) ^ (inv >> ((i + 5) % 8)) ^ (inv >> ((i + 6) % 8)) ^
                             (inv >> ((i + 7) % 8))) &
                            1;
            r ^= static_cast<uint8_t>(bit << i);
        }
        s[x] = r;
    }
    return s;
}

// SB2 of RFC 5794 section 2.4.2.
// clang-format off
constexpr std::array<uint8_t, 256> kSB2 = {
    0xe2, 0x4e, 0x54, 0xfc, 0x94, 0xc2, 0x4a, 0xcc, 0x62, 0x0d, 0x6a, 0x46, 0x3c, 0x4d, 0x8b, 0xd1,
    0x5e, 0xfa, 0x64, 0xcb, 0xb4, 0x97, 0xbe, 0x2b, 0xbc, 0x77, 0x2e, 0x03, 0xd3, 0x19, 0x59, 0xc1,
    0x1d, 0x06, 0x41, 0x6b, 0x55, 0xf0, 0x99, 0x69, 0xea, 0x9c, 0x18, 0xae, 0x63, 0xdf, 0xe7, 0xbb,
    0x00, 0x73, 0x66, 0xfb, 0x96, 0x4c, 0x85, 0xe4, 0x3a, 0x09, 0x45, 0xaa, 0x0f, 0xee, 0x10, 0xeb,
    0x2d, 0x7f, 0xf4, 0x29, 0xac, 0xcf, 0xad, 0x91, 0x8d, 0x78, 0xc8, 0x95, 0xf9, 0x2f, 0xce, 0xcd,
    0x08, 0x7a, 0x88, 0x38, 0x5c, 0x83, 0x2a, 0x28, 0x47, 0xdb, 0xb8, 0xc7, 0x93, 0xa4, 0x12, 0x53,
    0xff, 0x87, 0x0e, 0x31, 0x36, 0x21, 0x58, 0x48, 0x01, 0x8e, 0x37, 0x74, 0x32, 0xca, 0xe9, 0xb1,
    0xb7, 0xab, 0x0c, 0xd7, 0xc4, 0x56, 0x42, 0x26, 0x07, 0x98, 0x60, 0xd9, 0xb6, 0xb9, 0x11, 0x40,
    0xec, 0x20, 0x8c, 0xbd, 0xa0, 0xc9, 0x84, 0x04, 0x49, 0x23, 0xf1, 0x4f, 0x50, 0x1f, 0x13, 0xdc,
    0xd8, 0xc0, 0x9e, 0x57, 0xe3, 0xc3, 0x7b, 0x65, 0x3b, 0x02, 0x8f, 0x3e, 0xe8, 0x25, 0x92, 0xe5,
    0x15, 0xdd, 0xfd, 0x17, 0xa9, 0xbf, 0xd4, 0x9a, 0x7e, 0xc5, 0x39, 0x67, 0xfe, 0x76, 0x9d, 0x43,
    0xa7, 0xe1, 0xd0, 0xf5, 0x68, 0xf2, 0x1b, 0x34, 0x70, 0x05, 0xa3, 0x8a, 0xd5, 0x79, 0x86, 0xa8,
    0x30, 0xc6, 0x51, 0x4b, 0x1e, 0xa6, 0x27, 0xf6, 0x35, 0xd2, 0x6e, 0x24, 0x16, 0x82, 0x5f, 0xda,
    0xe6, 0x75, 0xa2, 0xef, 0x2c, 0xb2, 0x1c, 0x9f, 0x5d, 0x6f, 0x80, 0x0a, 0x72, 0x44, 0x9b, 0x6c,
    0x90, 0x0b, 0x5b, 0x33, 0x7d, 0x5a, 0x52, 0xf3, 0x61, 0xa1, 0xf7, 0xb0, 0xd6, 0x3f, 0x7c, 0x6d,
    0xed, 0x14, 0xe0, 0xa5, 0x3d, 0x22, 0xb3, 0xf8, 0x89, 0xde, 0x71, 0x1a, 0xaf, 0xba, 0xb5, 0x81,
};
// clang-format on

constexpr std::array<uint8_t, 256> inverse(const std::array<uint8_t, 256> &s) {
    // The table passed in must be a permutation of 0..255: a repeated value would overwrite one
    // entry and leave another at its initial 0.
    std::array<uint8_t, 256> r{};
    for (int x = 0; x < 256; ++x) {
        r[s[x]] = static_cast<uint8_t>(x);
    }
    return r;
}

constexpr auto kSB1 = make_sb1();
constexpr auto kSB3 = inverse(kSB1);
constexpr auto kSB4 = inverse(kSB2);
// Entry 0 tests the affine constant alone, since its inverse is 0; entry 0x53 also exercises the
// field inversion.
static_assert(kSB1[0] == 0x63 && kSB1[0x53] == 0xed && kSB3[0x63] == 0);

// The key-schedule constants: the fractional part of 1/pi.
// clang-format off
constexpr uint8_t kC[3][16] = {
    {0x51, 0x7c, 0xc1, 0xb7, 0x27, 0x22, 0x0a, 0x94, 0xfe, 0x13, 0xab, 0xe8, 0xfa, 0x9a, 0x6e, 0xe0},
    {0x6d, 0xb1, 0x4a, 0xcc, 0x9e, 0x21, 0xc8, 0x20, 0xff, 0x28, 0xb1, 0xd5, 0xef, 0x5d, 0xe2, 0xb0},
    {0xdb, 0x92, 0x37, 0x1d, 0x21, 0x26, 0xe9, 0x70, 0x03, 0x24, 0x97, 0x75, 0x04, 0xe8, 0xc9, 0x0e},
};
// clang-format on

using Block = std::array<uint8_t, 16>;

// The diffusion layer A (an involution): each output byte is the XOR of
// seven input bytes.
// clang-format off
constexpr uint8_t kA[16][7] = {
    {3, 4, 6, 8, 9, 13, 14},   {2, 5, 7, 8, 9, 12, 15},   {1, 4, 6, 10, 11, 12, 15}, {0, 5, 7, 10, 11, 13, 14},
    {0, 2, 5, 8, 11, 14, 15},  {1, 3, 4, 9, 10, 14, 15},  {0, 2, 7, 9, 10, 12, 13},  {1, 3, 6, 8, 11, 12, 13},
    {0, 1, 4, 7, 10, 13, 15},  {0, 1, 5, 6, 11, 12, 14},  {2, 3, 5, 6, 8, 13, 15},   {2, 3, 4, 7, 9, 12, 14},
    {1, 2, 6, 7, 9, 11, 12},   {0, 3, 6, 7, 8, 10, 13},   {0, 3, 4, 5, 9, 11, 14},   {1, 2, 4, 5, 8, 10, 15},
};
// clang-format on

constexpr Block diffuse(const Block &x) {
    // The result goes to a separate block because every output byte needs input bytes that have
    // not been changed yet.
    Block y{};
    for (int i = 0; i < 16; ++i) {
        uint8_t v = 0;
        for (int j = 0; j < 7; ++j) {
            v ^= x[kA[i][j]];
        }
        y[i] = v;
    }
    return y;
}

constexpr bool diffusion_is_involution() {
    // Sixteen single-bit blocks are enough: diffuse only XORs whole bytes, so it is linear and
    // treats all eight bit positions alike.
    for (int b = 0; b < 16; ++b) {
        Block e{};
        e[b] = 1;
        if (diffuse(diffuse(e)) != e) {
            return false;
        }
    }
    return true;
}
// The decryption schedule depends on this property, as it lets the encryption routine undo its own
// diffusion steps.
static_assert(diffusion_is_involution());

// Substitution layers: type 1 (odd rounds) SB1 SB2 SB3 SB4, type 2 (even
// rounds) SB3 SB4 SB1 SB2, repeated over the four words.
inline void substitute(Block &x, bool odd) noexcept {
    // The two types undo each other at every position, since SB3 inverts SB1 and SB4 inverts SB2.
    // This is why one routine can serve both directions.
    for (int i = 0; i < 16; i += 4) {
        if (odd) {
            x[i] = kSB1[x[i]];
            x[i + 1] = kSB2[x[i + 1]];
            x[i + 2] = kSB3[x[i + 2]];
            x[i + 3] = kSB4[x[i + 3]];
        } else {
            x[i] = kSB3[x[i]];
            x[i + 1] = kSB4[x[i + 1]];
            x[i + 2] = kSB1[x[i + 2]];
            x[i + 3] = kSB2[x[i + 3]];
        }
    }
}

inline void xor_into(Block &x, const Block &k) noexcept {
    for (int i = 0; i < 16; ++i) {
        x[i] ^= k[i];
    }
}

// FO (odd) and FE (even): key, substitution, diffusion.
inline Block round_fn(Block x, const Block &k, bool odd) noexcept {
    // x is a copy, so the caller's block stays intact; the key schedule still needs w[0] and w[1]
    // after passing them here.
    xor_into(x, k);
    substitute(x, odd);
    return diffuse(x);
}

// x rotated right by n bits as a 128-bit big-endian number.
inline Block rotr128(const Block &x, int n) noexcept {
    Block y{};
    // The rotation splits into whole bytes and leftover bits: n = 19 gives 2 and 3, so y[i] takes
    // the top five bits of x[i - 2] and, above them, the low three bits of x[i - 3].
    const int bytes = n / 8, bits = n % 8;
    for (int i = 0; i < 16; ++i) {
        // The added 16 and 32 keep the indices from going negative before the remainder is taken.
        // With n = 109 and i = 0, b comes from (0 - 13 - 1 + 32) % 16 = 2.
        const unsigned a = x[(i - bytes + 16) % 16], b = x[(i - bytes - 1 + 32) % 16];
        y[i] = static_cast<uint8_t>(bits == 0 ? a : ((a >> bits) | (b << (8 - bits))) & 0xff);
    }
    return y;
}

void to_words(const Block &b, uint32_t w[4]) noexcept {
    for (int i = 0; i < 4; ++i) {
        w[i] = kvrl::load_be32(&b[4 * static_cast<size_t>(i)]);
    }
}
Block from_words(const uint32_t w[4]) noexcept {
    Block b{};
    for (int i = 0; i < 4; ++i) {
        kvrl::store_be32(&b[4 * static_cast<size_t>(i)], w[i]);
    }
    return b;
}

}  // namespace

extern "C" {

// Returns 0 on success, -1 for a null pointer and -2 for an unsupported length; on failure the key
// record is not written. user_key must supply bits / 8 bytes.
int kvrl_aria_set_encrypt_key(const unsigned char *user_key, int bits, ARIA_KEY *key) {
    if (user_key == nullptr || key == nullptr) {
        return -1;
    }
    if (bits != 128 && bits != 192 && bits != 256) {
        return -2;
    }
    const int ck = (bits - 128) / 64;  // CK1 = C1, C2, C3 for 128, 192, 256 bits
    // kr has to start as all zeros: a 128-bit key writes none of it, and a 192-bit key fills only
    // its first 8 bytes.
    kvrl::Wiped<Block> kl, kr;
    std::memcpy(kl.v.data(), user_key, 16);
    if (bits > 128) {
        std::memcpy(kr.v.data(), user_key + 16, static_cast<size_t>(bits / 8 - 16));
    }
    Block ck1{}, ck2{}, ck3{};
    std::memcpy(ck1.data(), kC[ck % 3], 16);
    std::memcpy(ck2.data(), kC[(ck + 1) % 3], 16);
    std::memcpy(ck3.data(), kC[(ck + 2) % 3], 16);
    kvrl::Wiped<Block[4]> words;
    Block *w = words.v;
    w[0] = kl.v;
    // Each word from w[2] on mixes the round function of the previous word with the word before
    // that, so the order is fixed. In the step for w[1], kr takes the place of the earlier word.
    w[1] = round_fn(w[0], ck1, true);
    xor_into(w[1], kr.v);
    w[2] = round_fn(w[1], ck2, false);
    xor_into(w[2], w[0]);
    w[3] = round_fn(w[2], ck3, true);
    xor_into(w[3], w[1]);
    // ek[i] = W[i % 4] ^ (W[(i + 1) % 4] rotated right by 19, 31, 67, 97, 109).
    constexpr int kRot[5] = {19, 31, 67, 97, 109};
    // Gives 12, 14 or 16 rounds for 128, 192 or 256 bits.
    key->rounds = static_cast<uint32_t>((bits + 256) / 32);
    // The bound is inclusive, as the cipher uses one key more than it has rounds. At most i
    // reaches 16, which selects the last rotation, 109, with w[1] and w[0].
    for (uint32_t i = 0; i <= key->rounds; ++i) {
        kvrl::Wiped<Block> k;
        k.v = rotr128(w[(i + 1) % 4], kRot[i / 4]);
        xor_into(k.v, w[i % 4]);
        to_words(k.v, key->round_keys[i]);
    }
    return 0;
}

// Arguments are checked by the encryption setter, whose error codes are passed on before the
// schedule is touched.
int kvrl_aria_set_decrypt_key(const unsigned char *user_key, int bits, ARIA_KEY *key) {
    const int r = kvrl_aria_set_encrypt_key(user_key, bits, key);
    if (r != 0) {
        return r;
    }
    // First and last round keys swap; the others reverse and go through A.
    const uint32_t n = key->rounds;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t t = key->round_keys[0][i];
        key->round_keys[0][i] = key->round_keys[n][i];
        key->round_keys[n][i] = t;
    }
    // n is even, so the indices meet at n / 2 and the bound must include equality, or the middle
    // key would miss diffusion. For n = 12 the pairs run from (1, 11) to (6, 6).
    for (uint32_t i = 1, j = n - 1; i <= j; ++i, --j) {
        // Both keys are read before either is written. When i equals j, both blocks hold the same
        // value, so the key is diffused just once.
        kvrl::Wiped<Block> a, b;
        a.v = diffuse(from_words(key->round_keys[i]));
        b.v = diffuse(from_words(key->round_keys[j]));
        to_words(b.v, key->round_keys[i]);
        to_words(a.v, key->round_keys[j]);
    }
    return 0;
}

// Also decrypts when given a schedule from kvrl_aria_set_decrypt_key. A null pointer or a round
// count other than 12, 14 or 16 returns silently with out unchanged.
void kvrl_aria_encrypt(const unsigned char in[16], unsigned char out[16], const ARIA_KEY *key) {
    if (in == nullptr || out == nullptr || key == nullptr ||
        (key->rounds != 12 && key->rounds != 14 && key->rounds != 16)) {
        return;
    }
    kvrl::Wiped<Block> state;
    Block &x = state.v;
    std::memcpy(x.data(), in, 16);
    const uint32_t n = key->rounds;
    // Runs n - 1 full rounds with keys 0 to n - 2. Rounds are numbered from 1, so an even index i
    // means an odd round.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        x = round_fn(x, from_words(key->round_keys[i]), i % 2 == 0);
    }
    // The last round has no diffusion and ends with an extra key instead. Its number n is even,
    // hence the type 2 substitution.
    xor_into(x, from_words(key->round_keys[n - 1]));
    substitute(x, false);
    xor_into(x, from_words(key->round_keys[n]));
    // The input was copied whole and out is written only here, so in and out may be the same
    // buffer.
    std::memcpy(out, x.data(), 16);
}

}  // extern "C"
