// AES, table family: byte S-box lookups for SubBytes, packed-word
// arithmetic for (Inv)MixColumns.  No combined T-tables.
//
// CT: not constant-time.  The S-box lookups are indexed by secret bytes,
// so their timing may depend on key and data through the cache.  This
// family serves processors without a vector unit, where it is the fast
// choice; the vector-permutation family is the constant-time one.
#include "internal/aes.h"

#include "aes_sbox.h"
#include "rotate_insert.h"
#include "internal/endian.h"
#include "internal/modes.h"

#include <kovrel/crypto.h>

#include <algorithm>

namespace {

using kvrl::aes_detail::kInvSbox;
using kvrl::aes_detail::kRcon;
using kvrl::aes_detail::kSbox;

uint32_t sub_word(uint32_t w) noexcept {
    return uint32_t(kSbox[w >> 24]) << 24 | uint32_t(kSbox[(w >> 16) & 0xff]) << 16 |
           uint32_t(kSbox[(w >> 8) & 0xff]) << 8 | uint32_t(kSbox[w & 0xff]);
}

// Doubling of the four bytes of a word in GF(2^8).
constexpr uint32_t xtime4(uint32_t w) noexcept { return ((w & 0x7f7f7f7fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1b); }

// 2a_r + 3a_(r+1) + a_(r+2) + a_(r+3) with x = a + rot(a):
// 2x + rot(a) + rot^2(x).
constexpr uint32_t mix_column(uint32_t w) noexcept {
    const uint32_t r8 = kvrl::rotl32(w, 8);
    const uint32_t x = w ^ r8;
    return xtime4(x) ^ r8 ^ kvrl::rotl32(x, 16);
}

// InvMixColumns = MixColumns after the map a_r -> 5 a_r + 4 a_(r+2).
constexpr uint32_t inv_mix_column(uint32_t w) noexcept {
    const uint32_t u = xtime4(xtime4(w ^ kvrl::rotl32(w, 16)));
    return mix_column(w ^ u);
}

static_assert(mix_column(0xdb135345u) == 0x8e4da1bcu);  // FIPS 197 / the usual MixColumns example
static_assert(inv_mix_column(0x8e4da1bcu) == 0xdb135345u);

const AES_KEY *as_key(const void *key) noexcept { return static_cast<const AES_KEY *>(key); }

}  // namespace

extern "C" int kvrl_aes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    if (user_key == nullptr || key == nullptr) {
        return -1;
    }
    if (bits != 128 && bits != 192 && bits != 256) {
        return -2;
    }
    const int nk = bits / 32;
    const int rounds = nk + 6;
    const int total = 4 * (rounds + 1);
    uint32_t *w = key->round_keys;
    for (int i = 0; i < nk; ++i) {
        w[i] = kvrl::load_be32(user_key + 4 * i);
    }
    // FIPS 197 section 5.2.
    for (int i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = sub_word(kvrl::rotl32(t, 8)) ^ kRcon[i / nk - 1];
        } else if (nk == 8 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    key->rounds = rounds;
    return 0;
}

extern "C" int kvrl_aes_set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key) {
    const int r = kvrl_aes_set_encrypt_key(user_key, bits, key);
    if (r < 0) {
        return r;
    }
    uint32_t *w = key->round_keys;
    const int rounds = key->rounds;
    for (int i = 0, j = rounds; i < j; ++i, --j) {
        for (int c = 0; c < 4; ++c) {
            const uint32_t t = w[4 * i + c];
            w[4 * i + c] = w[4 * j + c];
            w[4 * j + c] = t;
        }
    }
    // The equivalent inverse cipher (FIPS 197 section 5.3.5).
    for (int i = 4; i < 4 * rounds; ++i) {
        w[i] = inv_mix_column(w[i]);
    }
    return 0;
}

namespace {

// One SubBytes+ShiftRows output column: the S-box of byte row 0 of a, row
// 1 of b, row 2 of c and row 3 of d, repacked.
inline uint32_t sub_shift(const std::array<uint8_t, 256> &box, uint32_t a, uint32_t b, uint32_t c,
                          uint32_t d) noexcept {
    using kvrl::aes_detail::rotl_insert;
    uint32_t t = box[d & 0xff];
    t = rotl_insert<8, 0x0000ff00u>(t, box[(c >> 8) & 0xff]);
    t = rotl_insert<16, 0x00ff0000u>(t, box[(b >> 16) & 0xff]);
    return rotl_insert<24, 0xff000000u>(t, box[a >> 24]);
}

// The cipher on four big-endian column words, whitened with round key 0
// by the caller.  Kept inline so that the bulk loops hold the state and
// the round-key pointer in registers.
[[gnu::always_inline]] inline void encrypt_words(uint32_t &s0, uint32_t &s1, uint32_t &s2, uint32_t &s3,
                                                 const uint32_t *rk, int rounds) noexcept {
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        const uint32_t t0 = sub_shift(kSbox, s0, s1, s2, s3);
        const uint32_t t1 = sub_shift(kSbox, s1, s2, s3, s0);
        const uint32_t t2 = sub_shift(kSbox, s2, s3, s0, s1);
        const uint32_t t3 = sub_shift(kSbox, s3, s0, s1, s2);
        s0 = mix_column(t0) ^ rk[0];
        s1 = mix_column(t1) ^ rk[1];
        s2 = mix_column(t2) ^ rk[2];
        s3 = mix_column(t3) ^ rk[3];
    }
    rk += 4;
    const uint32_t t0 = sub_shift(kSbox, s0, s1, s2, s3);
    const uint32_t t1 = sub_shift(kSbox, s1, s2, s3, s0);
    const uint32_t t2 = sub_shift(kSbox, s2, s3, s0, s1);
    const uint32_t t3 = sub_shift(kSbox, s3, s0, s1, s2);
    s0 = t0 ^ rk[0];
    s1 = t1 ^ rk[1];
    s2 = t2 ^ rk[2];
    s3 = t3 ^ rk[3];
}

[[gnu::always_inline]] inline void decrypt_words(uint32_t &s0, uint32_t &s1, uint32_t &s2, uint32_t &s3,
                                                 const uint32_t *rk, int rounds) noexcept {
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        const uint32_t t0 = sub_shift(kInvSbox, s0, s3, s2, s1);
        const uint32_t t1 = sub_shift(kInvSbox, s1, s0, s3, s2);
        const uint32_t t2 = sub_shift(kInvSbox, s2, s1, s0, s3);
        const uint32_t t3 = sub_shift(kInvSbox, s3, s2, s1, s0);
        s0 = inv_mix_column(t0) ^ rk[0];
        s1 = inv_mix_column(t1) ^ rk[1];
        s2 = inv_mix_column(t2) ^ rk[2];
        s3 = inv_mix_column(t3) ^ rk[3];
    }
    rk += 4;
    const uint32_t t0 = sub_shift(kInvSbox, s0, s3, s2, s1);
    const uint32_t t1 = sub_shift(kInvSbox, s1, s0, s3, s2);
    const uint32_t t2 = sub_shift(kInvSbox, s2, s1, s0, s3);
    const uint32_t t3 = sub_shift(kInvSbox, s3, s2, s1, s0);
    s0 = t0 ^ rk[0];
    s1 = t1 ^ rk[1];
    s2 = t2 ^ rk[2];
    s3 = t3 ^ rk[3];
}

// One block through the rounds of either direction.  All 16 input bytes
// are read before any output byte is written, so in may equal out.
template <void (*Rounds)(uint32_t &, uint32_t &, uint32_t &, uint32_t &, const uint32_t *, int)>
inline void one_block(const unsigned char in[16], unsigned char out[16], const void *key) noexcept {
    const AES_KEY *k = as_key(key);
    const uint32_t *rk = k->round_keys;
    uint32_t s0 = kvrl::load_be32(in) ^ rk[0], s1 = kvrl::load_be32(in + 4) ^ rk[1];
    uint32_t s2 = kvrl::load_be32(in + 8) ^ rk[2], s3 = kvrl::load_be32(in + 12) ^ rk[3];
    Rounds(s0, s1, s2, s3, rk, k->rounds);
    kvrl::store_be32(out, s0);
    kvrl::store_be32(out + 4, s1);
    kvrl::store_be32(out + 8, s2);
    kvrl::store_be32(out + 12, s3);
}

}  // namespace

extern "C" void kvrl_aes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    one_block<encrypt_words>(in, out, key);
}

extern "C" void kvrl_aes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    one_block<decrypt_words>(in, out, key);
}

namespace {

// MixColumns of a column whose only non-zero byte x is in row 3: the
// column (x, x, 3x, 2x).
inline uint32_t mix_row3(uint32_t x) noexcept {
    const uint32_t x2 = xtime4(x);
    return (x << 24) | (x << 16) | ((x2 ^ x) << 8) | x2;
}

}  // namespace

// Counter blocks differ only in the last word, and for runs of up to 256
// blocks only in its low byte (row 3 of column 3).  After round 1's
// ShiftRows that byte sits in column 0 alone, so round 1 is computed once
// per run for the rest of the state, and per block only for that byte:
// one S-box lookup and the MixColumns of one byte (MixColumns is linear).
// Round 1 thus changes column 0 only, whose four bytes land in four
// different columns of round 2: there the other twelve lookups are made
// once per run too.  The other rounds run in full.
extern "C" void kvrl_aes_ctr32_encrypt(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                                       const unsigned char ivec[16]) {
    const AES_KEY *k = as_key(key);
    const uint32_t *rk = k->round_keys;
    const int rounds = k->rounds;
    const uint32_t c0 = kvrl::load_be32(ivec) ^ rk[0];
    const uint32_t c1 = kvrl::load_be32(ivec + 4) ^ rk[1];
    const uint32_t c2 = kvrl::load_be32(ivec + 8) ^ rk[2];
    uint32_t ctr = kvrl::load_be32(ivec + 12);
    while (blocks != 0) {
        const size_t run = std::min<size_t>(blocks, 256 - (ctr & 0xff));
        const uint32_t c3 = ctr ^ rk[3];  // its low byte changes within the run, the rest does not
        const uint32_t m0 = mix_column(sub_shift(kSbox, c0, c1, c2, c3) & 0xffffff00u) ^ rk[4];
        const uint32_t m1 = mix_column(sub_shift(kSbox, c1, c2, c3, c0)) ^ rk[5];
        const uint32_t m2 = mix_column(sub_shift(kSbox, c2, c3, c0, c1)) ^ rk[6];
        const uint32_t m3 = mix_column(sub_shift(kSbox, c3, c0, c1, c2)) ^ rk[7];
        // Round 2's columns without the byte that comes from column 0.
        const uint32_t p0 = sub_shift(kSbox, 0, m1, m2, m3) & 0x00ffffffu;
        const uint32_t p1 = sub_shift(kSbox, m1, m2, m3, 0) & 0xffffff00u;
        const uint32_t p2 = sub_shift(kSbox, m2, m3, 0, m1) & 0xffff00ffu;
        const uint32_t p3 = sub_shift(kSbox, m3, 0, m1, m2) & 0xff00ffffu;
        for (size_t i = 0; i < run; ++i, in += 16, out += 16, ++ctr) {
            using kvrl::aes_detail::rotl_insert;
            const uint32_t a = m0 ^ mix_row3(kSbox[(ctr ^ rk[3]) & 0xff]);
            uint32_t s0 = mix_column(rotl_insert<24, 0xff000000u>(p0, kSbox[a >> 24])) ^ rk[8];
            uint32_t s1 = mix_column(p1 | kSbox[a & 0xff]) ^ rk[9];
            uint32_t s2 = mix_column(rotl_insert<8, 0x0000ff00u>(p2, kSbox[(a >> 8) & 0xff])) ^ rk[10];
            uint32_t s3 = mix_column(rotl_insert<16, 0x00ff0000u>(p3, kSbox[(a >> 16) & 0xff])) ^ rk[11];
            encrypt_words(s0, s1, s2, s3, rk + 8, rounds - 2);
            // All four input words first: then the compiler may store whole words.
            s0 ^= kvrl::load_be32(in);
            s1 ^= kvrl::load_be32(in + 4);
            s2 ^= kvrl::load_be32(in + 8);
            s3 ^= kvrl::load_be32(in + 12);
            kvrl::store_be32(out, s0);
            kvrl::store_be32(out + 4, s1);
            kvrl::store_be32(out + 8, s2);
            kvrl::store_be32(out + 12, s3);
        }
        blocks -= run;
    }
}

extern "C" void kvrl_aes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                     unsigned char ivec[16], int enc) {
    if (enc != 0) {
        CRYPTO_cbc128_encrypt(in, out, len, key, ivec, kvrl_aes_encrypt);
    } else {
        CRYPTO_cbc128_decrypt(in, out, len, key, ivec, kvrl_aes_decrypt);
    }
}
