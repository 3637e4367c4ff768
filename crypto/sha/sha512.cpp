// SHA-384, SHA-512, SHA-512/224 and SHA-512/256 (FIPS 180-4 sections 5.3.4
// to 5.3.6 and 6.4): 64-bit words, 128-byte blocks, a 128-bit bit count.
#include "internal/sha.h"

#include "internal/md32_scheme.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

using kvrl::load_be64;
using kvrl::rotr64;
using kvrl::store_be64;

// Indexed by the round number: round t of compress adds K[t] together with w[t], so the order of
// the entries is part of the algorithm.
constexpr uint64_t K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

// The four variants share compress and differ only in their starting state and output length. With
// a state of its own, a SHA-384 digest is not a prefix of the SHA-512 digest of the same message.
constexpr uint64_t IV384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                               0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr uint64_t IV512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                               0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
constexpr uint64_t IV512_224[8] = {0x8c3d37c819544da2, 0x73e1996689dcd4d6, 0x1dfab7ae32ff9c82, 0x679dd514582f9fcf,
                                   0x0f6d2b697bd44da8, 0x77e36f7304c48942, 0x3f9d85a86a1d36c8, 0x1112e6ad91d692a1};
constexpr uint64_t IV512_256[8] = {0x22312194fc2bf72c, 0x9f555fa3c84c64c2, 0x2393b86b6f53b151, 0x963877195940eabd,
                                   0x96283ee2a88effe3, 0xbe5e1e2553863992, 0x2b0199fc2c85b8aa, 0x0eb72ddc81c52ca2};

// The message schedule, expanded whole: left unset (every word is written
// before it is read) and wiped once, in straight-line stores, when the
// compression returns.
using Schedule = kvrl::Scratch<uint64_t[80]>;

// The schedule expanded first, then one rolled step: on the 32-bit target
// every 64-bit word takes two registers, and the steps written out ran
// slower there than this loop.
void compress(uint64_t h[8], const uint8_t *p, size_t n) noexcept {
    Schedule schedule;
    auto &w = schedule.v;
    // h carries the chaining value from one block to the next. With n = 0 it is left as it was.
    for (; n != 0; --n, p += KVRL_SHA512_CBLOCK) {
        for (int t = 0; t < 16; ++t) {
            w[t] = load_be64(p + 8 * t);
        }
        // Each word needs four earlier ones: w[16] reads w[0], w[1], w[9] and w[14]. The sums wrap
        // modulo 2^64, as the algorithm requires.
        for (int t = 16; t < 80; ++t) {
            const uint64_t s0 = rotr64(w[t - 15], 1) ^ rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
            const uint64_t s1 = rotr64(w[t - 2], 19) ^ rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        // The rounds work on copies, because the old h is still needed for the additions after the
        // last round.
        uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 80; ++t) {
            // (e & f) ^ (~e & g) takes each bit from f where e has a 1 and from g where it has a
            // 0.
            const uint64_t t1 =
                hh + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
            // The last term is the bitwise majority: bits 1, 0, 1 in a, b, c give 0 ^ 1 ^ 0 = 1.
            const uint64_t t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
            // The shift runs from hh down to a so that each variable is read before it is
            // overwritten. e must take d + t1 before d receives c.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // Adding the input state back is what keeps the block step from being run backwards; the
        // 80 rounds alone are invertible.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    }
}

// iv is a reference to an array, so sizeof(iv) is the full 64 bytes and not the size of a pointer.
int init_with(SHA512_CTX *c, const uint64_t (&iv)[8], uint32_t out_len) noexcept {
    // The buffer is not cleared here: update and final only read what was
    // written since the init.
    std::memcpy(c->h, iv, sizeof(iv));
    c->bits_lo = 0;
    c->bits_hi = 0;
    c->fill = 0;
    // In bytes, and read only by final. A caller may replace it between init and final to get a
    // truncated digest, as tweak512 in slh_dsa_hash.cpp does.
    c->out_len = out_len;
    return 1;
}

}  // namespace

extern "C" {

// n counts 128-byte blocks, not bytes. Update, final and transform all reach compress through
// here.
void kvrl_sha512_block(SHA512_CTX *c, const void *data, size_t n) {
    kvrl::md32::page_safe_blocks<KVRL_SHA512_CBLOCK>(data, n,
                                                     [c](const uint8_t *p, size_t k) { compress(c->h, p, k); });
}

int kvrl_sha384_init(SHA512_CTX *c) { return init_with(c, IV384, 48); }
int kvrl_sha512_init(SHA512_CTX *c) { return init_with(c, IV512, 64); }
int kvrl_sha512_224_init(SHA512_CTX *c) { return init_with(c, IV512_224, 28); }
int kvrl_sha512_256_init(SHA512_CTX *c) { return init_with(c, IV512_256, 32); }

// Counts the input first, then tops up a partly filled block, compresses whole blocks straight
// from the caller's data and keeps the tail. On return fill is below 128, which final relies on.
int kvrl_sha512_update(SHA512_CTX *c, const void *data, size_t len) {
    // Returns before data is used, so a null pointer with length 0 is fine; tweak512 passes one
    // for an absent second input.
    if (len == 0) {
        return 1;
    }
    const auto *p = static_cast<const uint8_t *>(data);
    const uint64_t lo = c->bits_lo + (static_cast<uint64_t>(len) << 3);
    // A wrapped sum is smaller than what it started from. With bits_lo = 2^64 - 8 and len = 2, lo
    // becomes 8 and the carry goes to bits_hi.
    if (lo < c->bits_lo) {
        ++c->bits_hi;
    }
    c->bits_lo = lo;
    // A size_t is at most 64 bits: its top three bits also carry.
    if constexpr (sizeof(size_t) >= 8) {
        // For len = 2^61 the shift by 3 above leaves 0 in the low word, and this adds the 1 that
        // belongs in the high one.
        c->bits_hi += static_cast<uint64_t>(len) >> 61;
    }
    if (c->fill != 0) {
        const size_t room = KVRL_SHA512_CBLOCK - c->fill;
        // With fill = 100 the room is 28: 20 bytes only raise fill to 120, while exactly 28
        // complete the block and compress it at once.
        if (len < room) {
            std::memcpy(c->block + c->fill, p, len);
            c->fill += static_cast<uint32_t>(len);
            return 1;
        }
        std::memcpy(c->block + c->fill, p, room);
        // Must be reset here: when the input ends exactly with this block, the tail code below
        // does not run.
        c->fill = 0;
        kvrl_sha512_block(c, c->block, 1);
        p += room;
        len -= room;
    }
    if (len >= KVRL_SHA512_CBLOCK) {
        // 300 bytes give n = 2 and leave 44 for the buffer.
        const size_t n = len / KVRL_SHA512_CBLOCK;
        kvrl_sha512_block(c, p, n);
        p += n * KVRL_SHA512_CBLOCK;
        len -= n * KVRL_SHA512_CBLOCK;
    }
    if (len != 0) {
        std::memcpy(c->block, p, len);
        c->fill = static_cast<uint32_t>(len);
    }
    return 1;
}
int kvrl_sha384_update(SHA512_CTX *c, const void *data, size_t len) { return kvrl_sha512_update(c, data, len); }

// Pads, compresses one or two last blocks and writes the digest from h. This uses up the context,
// even when out is null, so it needs an init before the next message.
int kvrl_sha512_final(uint8_t *out, SHA512_CTX *c) {
    size_t n = c->fill;
    c->block[n++] = 0x80;
    // The last 16 bytes are reserved for the bit count. With fill = 111, n is 112 and one block is
    // enough; with fill = 112, n is 113 and the count moves to a second block.
    if (n > KVRL_SHA512_CBLOCK - 16) {
        std::memset(c->block + n, 0, KVRL_SHA512_CBLOCK - n);
        kvrl_sha512_block(c, c->block, 1);
        n = 0;
    }
    std::memset(c->block + n, 0, KVRL_SHA512_CBLOCK - 16 - n);
    // The count is one big-endian 128-bit number, high half first. A 3-byte message stores 24 in
    // the low half.
    store_be64(c->block + 112, c->bits_hi);
    store_be64(c->block + 120, c->bits_lo);
    kvrl_sha512_block(c, c->block, 1);
    // The message bytes of the last block (a private seed, say) do not stay
    // in the context; the fill count is left as it stands.
    kvrl::wipe_inline<sizeof c->block>(c->block);

    if (out == nullptr) {
        return 0;
    }
    // Lengths that are whole words share one loop; an unknown length returns 0 and leaves out
    // untouched.
    switch (c->out_len) {
    case 24:
    case 32:
    case 48:
    case 64:
        for (uint32_t i = 0; i < c->out_len / 8; ++i) {
            store_be64(out + 8 * i, c->h[i]);
        }
        return 1;
    // Three words make 24 bytes, and the high half of the fourth adds the last 4.
    case 28:
        for (int i = 0; i < 3; ++i) {
            store_be64(out + 8 * i, c->h[i]);
        }
        kvrl::store_be32(out + 24, static_cast<uint32_t>(c->h[3] >> 32));
        return 1;
    default:
        return 0;
    }
}
int kvrl_sha384_final(uint8_t *out, SHA512_CTX *c) { return kvrl_sha512_final(out, c); }

// Changes h alone: the bit count and the buffered bytes do not take part.
void kvrl_sha512_transform(SHA512_CTX *c, const uint8_t *block) { kvrl_sha512_block(c, block, 1); }

}  // extern "C"
