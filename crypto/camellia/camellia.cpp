// Camellia (RFC 3713): key schedule, block functions and CBC.
#include "internal/camellia.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>
#include <kovrel/modes.h>

#include <array>
#include <cstdint>

namespace {

// SBOX1 of RFC 3713 section 2.4.4; SBOX2-4 follow from it.
// clang-format off
constexpr uint8_t kSbox1[256] = {
    0x70, 0x82, 0x2c, 0xec, 0xb3, 0x27, 0xc0, 0xe5, 0xe4, 0x85, 0x57, 0x35, 0xea, 0x0c, 0xae, 0x41,
    0x23, 0xef, 0x6b, 0x93, 0x45, 0x19, 0xa5, 0x21, 0xed, 0x0e, 0x4f, 0x4e, 0x1d, 0x65, 0x92, 0xbd,
    0x86, 0xb8, 0xaf, 0x8f, 0x7c, 0xeb, 0x1f, 0xce, 0x3e, 0x30, 0xdc, 0x5f, 0x5e, 0xc5, 0x0b, 0x1a,
    0xa6, 0xe1, 0x39, 0xca, 0xd5, 0x47, 0x5d, 0x3d, 0xd9, 0x01, 0x5a, 0xd6, 0x51, 0x56, 0x6c, 0x4d,
    0x8b, 0x0d, 0x9a, 0x66, 0xfb, 0xcc, 0xb0, 0x2d, 0x74, 0x12, 0x2b, 0x20, 0xf0, 0xb1, 0x84, 0x99,
    0xdf, 0x4c, 0xcb, 0xc2, 0x34, 0x7e, 0x76, 0x05, 0x6d, 0xb7, 0xa9, 0x31, 0xd1, 0x17, 0x04, 0xd7,
    0x14, 0x58, 0x3a, 0x61, 0xde, 0x1b, 0x11, 0x1c, 0x32, 0x0f, 0x9c, 0x16, 0x53, 0x18, 0xf2, 0x22,
    0xfe, 0x44, 0xcf, 0xb2, 0xc3, 0xb5, 0x7a, 0x91, 0x24, 0x08, 0xe8, 0xa8, 0x60, 0xfc, 0x69, 0x50,
    0xaa, 0xd0, 0xa0, 0x7d, 0xa1, 0x89, 0x62, 0x97, 0x54, 0x5b, 0x1e, 0x95, 0xe0, 0xff, 0x64, 0xd2,
    0x10, 0xc4, 0x00, 0x48, 0xa3, 0xf7, 0x75, 0xdb, 0x8a, 0x03, 0xe6, 0xda, 0x09, 0x3f, 0xdd, 0x94,
    0x87, 0x5c, 0x83, 0x02, 0xcd, 0x4a, 0x90, 0x33, 0x73, 0x67, 0xf6, 0xf3, 0x9d, 0x7f, 0xbf, 0xe2,
    0x52, 0x9b, 0xd8, 0x26, 0xc8, 0x37, 0xc6, 0x3b, 0x81, 0x96, 0x6f, 0x4b, 0x13, 0xbe, 0x63, 0x2e,
    0xe9, 0x79, 0xa7, 0x8c, 0x9f, 0x6e, 0xbc, 0x8e, 0x29, 0xf5, 0xf9, 0xb6, 0x2f, 0xfd, 0xb4, 0x59,
    0x78, 0x98, 0x06, 0x6a, 0xe7, 0x46, 0x71, 0xba, 0xd4, 0x25, 0xab, 0x42, 0x88, 0xa2, 0x8d, 0xfa,
    0x72, 0x07, 0xb9, 0x55, 0xf8, 0xee, 0xac, 0x0a, 0x36, 0x49, 0x2a, 0x68, 0x3c, 0x38, 0xf1, 0xa4,
    0x40, 0x28, 0xd3, 0x7b, 0xbb, 0xc9, 0x43, 0xc1, 0x15, 0xe3, 0xad, 0xf4, 0x77, 0xc7, 0x80, 0x9e,
};
// clang-format on

constexpr uint8_t rotl8(uint8_t x, int n) { return static_cast<uint8_t>((x << n) | (x >> (8 - n))); }

// SP[i][x]: S-box i of the byte position applied to x and spread over the
// word as the P function needs it, for the four byte positions of one
// half (the other half uses the same boxes in a different order).
struct Boxes {
    uint8_t s[4][256];
};
constexpr Boxes make_boxes() {
    Boxes b{};
    for (int x = 0; x < 256; ++x) {
        b.s[0][x] = kSbox1[x];
        b.s[1][x] = rotl8(kSbox1[x], 1);
        b.s[2][x] = rotl8(kSbox1[x], 7);
        b.s[3][x] = kSbox1[rotl8(static_cast<uint8_t>(x), 1)];
    }
    return b;
}
constexpr Boxes kBoxes = make_boxes();

// The F function (RFC 3713 section 2.4.1) on a 64-bit half.
inline uint64_t f(uint64_t in, uint64_t k) noexcept {
    const uint64_t x = in ^ k;
    const uint8_t t1 = kBoxes.s[0][(x >> 56) & 0xff], t2 = kBoxes.s[1][(x >> 48) & 0xff],
                  t3 = kBoxes.s[2][(x >> 40) & 0xff], t4 = kBoxes.s[3][(x >> 32) & 0xff],
                  t5 = kBoxes.s[1][(x >> 24) & 0xff], t6 = kBoxes.s[2][(x >> 16) & 0xff],
                  t7 = kBoxes.s[3][(x >> 8) & 0xff], t8 = kBoxes.s[0][x & 0xff];
    const uint64_t y1 = t1 ^ t3 ^ t4 ^ t6 ^ t7 ^ t8, y2 = t1 ^ t2 ^ t4 ^ t5 ^ t7 ^ t8, y3 = t1 ^ t2 ^ t3 ^ t5 ^ t6 ^ t8,
                   y4 = t2 ^ t3 ^ t4 ^ t5 ^ t6 ^ t7, y5 = t1 ^ t2 ^ t6 ^ t7 ^ t8, y6 = t2 ^ t3 ^ t5 ^ t7 ^ t8,
                   y7 = t3 ^ t4 ^ t5 ^ t6 ^ t8, y8 = t1 ^ t4 ^ t5 ^ t6 ^ t7;
    return y1 << 56 | y2 << 48 | y3 << 40 | y4 << 32 | y5 << 24 | y6 << 16 | y7 << 8 | y8;
}

inline uint64_t fl(uint64_t x, uint64_t k) noexcept {
    uint32_t x1 = static_cast<uint32_t>(x >> 32), x2 = static_cast<uint32_t>(x);
    const uint32_t k1 = static_cast<uint32_t>(k >> 32), k2 = static_cast<uint32_t>(k);
    x2 ^= kvrl::rotl32(x1 & k1, 1);
    x1 ^= x2 | k2;
    return uint64_t(x1) << 32 | x2;
}

inline uint64_t fl_inv(uint64_t y, uint64_t k) noexcept {
    uint32_t y1 = static_cast<uint32_t>(y >> 32), y2 = static_cast<uint32_t>(y);
    const uint32_t k1 = static_cast<uint32_t>(k >> 32), k2 = static_cast<uint32_t>(k);
    y1 ^= y2 | k2;
    y2 ^= kvrl::rotl32(y1 & k1, 1);
    return uint64_t(y1) << 32 | y2;
}

struct U128 {
    uint64_t hi, lo;
};

inline U128 rotl128(U128 x, int n) noexcept {
    n %= 128;
    if (n >= 64) {
        x = U128{x.lo, x.hi};
        n -= 64;
    }
    if (n == 0) {
        return x;
    }
    return U128{(x.hi << n) | (x.lo >> (64 - n)), (x.lo << n) | (x.hi >> (64 - n))};
}

constexpr uint64_t kSigma[6] = {0xA09E667F3BCC908Bull, 0xB67AE8584CAA73B2ull, 0xC6EF372FE94F82BEull,
                                0x54FF53A5F1D36F1Cull, 0x10E527FADE682D1Dull, 0xB05688C2B3E6C1FDull};

// Subkeys in the order the block routine consumes them: kw1 kw2, then per
// group of six rounds six k and (between groups) two ke, then kw3 kw4.
// Each entry: which 128-bit key (0 KL, 1 KR, 2 KA, 3 KB), rotation, half.
struct Pick {
    uint8_t key;
    uint8_t rot;
    uint8_t high;
};
// clang-format off
constexpr Pick k128[26] = {
    {0, 0, 1},   {0, 0, 0},   {2, 0, 1},   {2, 0, 0},   {0, 15, 1},  {0, 15, 0},  {2, 15, 1},
    {2, 15, 0},  {2, 30, 1},  {2, 30, 0},  {0, 45, 1},  {0, 45, 0},  {2, 45, 1},  {0, 60, 0},
    {2, 60, 1},  {2, 60, 0},  {0, 77, 1},  {0, 77, 0},  {0, 94, 1},  {0, 94, 0},  {2, 94, 1},
    {2, 94, 0},  {0, 111, 1}, {0, 111, 0}, {2, 111, 1}, {2, 111, 0},
};
// clang-format on
// clang-format off
constexpr Pick k256[34] = {
    {0, 0, 1},   {0, 0, 0},   {3, 0, 1},   {3, 0, 0},   {1, 15, 1},  {1, 15, 0},  {2, 15, 1},
    {2, 15, 0},  {1, 30, 1},  {1, 30, 0},  {3, 30, 1},  {3, 30, 0},  {0, 45, 1},  {0, 45, 0},
    {2, 45, 1},  {2, 45, 0},  {0, 60, 1},  {0, 60, 0},  {1, 60, 1},  {1, 60, 0},  {3, 60, 1},
    {3, 60, 0},  {0, 77, 1},  {0, 77, 0},  {2, 77, 1},  {2, 77, 0},  {1, 94, 1},  {1, 94, 0},
    {2, 94, 1},  {2, 94, 0},  {0, 111, 1}, {0, 111, 0}, {3, 111, 1}, {3, 111, 0},
};
// clang-format on

inline uint64_t subkey(const CAMELLIA_KEY *key, int i) noexcept {
    return uint64_t(key->round_keys[2 * i]) << 32 | key->round_keys[2 * i + 1];
}

// The block routine over subkeys taken from the table through pick(i).
template <class Pick>
void crypt(int grand_rounds, const unsigned char in[16], Pick pick, unsigned char out[16]) noexcept {
    uint64_t d1 = kvrl::load_be64(in), d2 = kvrl::load_be64(in + 8);
    int i = 0;
    d1 ^= pick(i++);
    d2 ^= pick(i++);
    for (int g = 0; g < grand_rounds; ++g) {
        if (g != 0) {
            d1 = fl(d1, pick(i++));
            d2 = fl_inv(d2, pick(i++));
        }
        for (int r = 0; r < 6; r += 2) {
            d2 ^= f(d1, pick(i++));
            d1 ^= f(d2, pick(i++));
        }
    }
    d2 ^= pick(i++);
    d1 ^= pick(i++);
    kvrl::store_be64(out, d2);
    kvrl::store_be64(out + 8, d1);
}

inline int subkey_count(const CAMELLIA_KEY *key) noexcept { return key->grand_rounds == 3 ? 26 : 34; }

// The block functions as the modes take them.
void encrypt_block(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_camellia_encrypt(in, out, static_cast<const CAMELLIA_KEY *>(key));
}

void decrypt_block(const unsigned char in[16], unsigned char out[16], const void *key) {
    kvrl_camellia_decrypt(in, out, static_cast<const CAMELLIA_KEY *>(key));
}

}  // namespace

extern "C" {

int kvrl_camellia_set_key(const unsigned char *user_key, int bits, CAMELLIA_KEY *key) {
    if (user_key == nullptr || key == nullptr) {
        return -1;
    }
    if (bits != 128 && bits != 192 && bits != 256) {
        return -2;
    }
    kvrl::Wiped<U128[4]> parts;
    auto &k = parts.v;
    k[0] = U128{kvrl::load_be64(user_key), kvrl::load_be64(user_key + 8)};
    if (bits == 128) {
        k[1] = U128{0, 0};
    } else if (bits == 192) {
        const uint64_t r = kvrl::load_be64(user_key + 16);
        k[1] = U128{r, ~r};
    } else {
        k[1] = U128{kvrl::load_be64(user_key + 16), kvrl::load_be64(user_key + 24)};
    }
    kvrl::Wiped<uint64_t[2]> halves;
    auto &[d1, d2] = halves.v;
    d1 = k[0].hi ^ k[1].hi;
    d2 = k[0].lo ^ k[1].lo;
    d2 ^= f(d1, kSigma[0]);
    d1 ^= f(d2, kSigma[1]);
    d1 ^= k[0].hi;
    d2 ^= k[0].lo;
    d2 ^= f(d1, kSigma[2]);
    d1 ^= f(d2, kSigma[3]);
    k[2] = U128{d1, d2};
    d1 = k[2].hi ^ k[1].hi;
    d2 = k[2].lo ^ k[1].lo;
    d2 ^= f(d1, kSigma[4]);
    d1 ^= f(d2, kSigma[5]);
    k[3] = U128{d1, d2};

    const Pick *picks = bits == 128 ? k128 : k256;
    const int n = bits == 128 ? 26 : 34;
    for (int i = 0; i < n; ++i) {
        const U128 r = rotl128(k[picks[i].key], picks[i].rot);
        const uint64_t v = picks[i].high != 0 ? r.hi : r.lo;
        key->round_keys[2 * i] = static_cast<uint32_t>(v >> 32);
        key->round_keys[2 * i + 1] = static_cast<uint32_t>(v);
    }
    for (int i = 2 * n; i < CAMELLIA_TABLE_WORDS; ++i) {
        key->round_keys[i] = 0;
    }
    key->grand_rounds = bits == 128 ? 3 : 4;
    return 0;
}

void kvrl_camellia_encrypt(const unsigned char in[16], unsigned char out[16], const CAMELLIA_KEY *key) {
    crypt(
        key->grand_rounds, in, [key](int i) { return subkey(key, i); }, out);
}

// Decryption walks the table from the end; within the outer whitening
// pairs the two halves keep their order (kw3 kw4 first, kw1 kw2 last).
void kvrl_camellia_decrypt(const unsigned char in[16], unsigned char out[16], const CAMELLIA_KEY *key) {
    const int n = subkey_count(key);
    crypt(
        key->grand_rounds, in,
        [key, n](int i) {
            int j = n - 1 - i;
            if (i < 2 || i >= n - 2) {
                j ^= 1;
            }
            return subkey(key, j);
        },
        out);
}

// The generic CBC of the modes, with the block functions in the form the
// modes take them.
void kvrl_camellia_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                               unsigned char ivec[16], int enc) {
    if (enc != 0) {
        CRYPTO_cbc128_encrypt(in, out, len, key, ivec, encrypt_block);
    } else {
        CRYPTO_cbc128_decrypt(in, out, len, key, ivec, decrypt_block);
    }
}

}  // extern "C"
