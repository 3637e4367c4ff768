// CAST-128 (RFC 2144): key schedule, block functions and mode routines.
#include "internal/cast.h"

#include "cast_local.h"
#include "internal/block64.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

using kvrl::block64::Order;
using kvrl::cast_tables::kS;

// Round function of type 1, 2 or 3 (RFC 2144 section 2.2).  The stored
// rotation is Kr + 16, so the byte the standard calls Ia sits in bits 8-15.
inline uint32_t f(int type, uint32_t d, const uint32_t k[2]) noexcept {
    // After the rotation the bytes of i are, from the top, Ic, Id, Ia and Ib, which is why S3 is
    // indexed by the top byte. The three types read the same boxes with the same bytes and differ
    // only in where addition, subtraction and XOR stand.
    uint32_t i;
    switch (type) {
    case 1:
        i = kvrl::rotl32(k[0] + d, k[1]);
        return ((kS[0][(i >> 8) & 0xff] ^ kS[1][i & 0xff]) - kS[2][i >> 24]) + kS[3][(i >> 16) & 0xff];
    case 2:
        i = kvrl::rotl32(k[0] ^ d, k[1]);
        return ((kS[0][(i >> 8) & 0xff] - kS[1][i & 0xff]) + kS[2][i >> 24]) ^ kS[3][(i >> 16) & 0xff];
    default:
        i = kvrl::rotl32(k[0] - d, k[1]);
        return ((kS[0][(i >> 8) & 0xff] + kS[1][i & 0xff]) ^ kS[2][i >> 24]) - kS[3][(i >> 16) & 0xff];
    }
}

// Round r (0-based) has type r mod 3 + 1.
inline int type_of(int r) noexcept { return r % 3 + 1; }

// The sixteen 32-bit subkeys of one pass of the key schedule (RFC 2144
// section 2.4); x is the key, changed in place for the next pass.
void schedule_pass(uint8_t x[16], uint32_t k[16]) {
    kvrl::Wiped<uint8_t[16]> z_words;
    auto &z = z_words.v;
    auto s5 = [](uint8_t v) { return kS[4][v]; };
    auto s6 = [](uint8_t v) { return kS[5][v]; };
    auto s7 = [](uint8_t v) { return kS[6][v]; };
    auto s8 = [](uint8_t v) { return kS[7][v]; };
    auto put = [](uint8_t *p, uint32_t v) { kvrl::store_be32(p, v); };
    auto get = [](const uint8_t *p) { return kvrl::load_be32(p); };
    // Each half yields eight subkeys, four from z and four from the renewed x. The second half
    // goes on from the x the first one left and picks its bytes in another pattern, so the two
    // halves cannot share their selection lines.
    for (int half = 0; half < 2; ++half) {
        uint32_t *kk = k + 8 * half;
        put(z + 0, get(x + 0) ^ s5(x[13]) ^ s6(x[15]) ^ s7(x[12]) ^ s8(x[14]) ^ s7(x[8]));
        // The order of these steps is fixed: each line from here to z + 12 reads z bytes that an
        // earlier line has just written.
        put(z + 4, get(x + 8) ^ s5(z[0]) ^ s6(z[2]) ^ s7(z[1]) ^ s8(z[3]) ^ s8(x[10]));
        put(z + 8, get(x + 12) ^ s5(z[7]) ^ s6(z[6]) ^ s7(z[5]) ^ s8(z[4]) ^ s5(x[9]));
        put(z + 12, get(x + 4) ^ s5(z[10]) ^ s6(z[9]) ^ s7(z[11]) ^ s8(z[8]) ^ s6(x[11]));
        if (half == 0) {
            kk[0] = s5(z[8]) ^ s6(z[9]) ^ s7(z[7]) ^ s8(z[6]) ^ s5(z[2]);
            kk[1] = s5(z[10]) ^ s6(z[11]) ^ s7(z[5]) ^ s8(z[4]) ^ s6(z[6]);
            kk[2] = s5(z[12]) ^ s6(z[13]) ^ s7(z[3]) ^ s8(z[2]) ^ s7(z[9]);
            kk[3] = s5(z[14]) ^ s6(z[15]) ^ s7(z[1]) ^ s8(z[0]) ^ s8(z[12]);
        } else {
            kk[0] = s5(z[3]) ^ s6(z[2]) ^ s7(z[12]) ^ s8(z[13]) ^ s5(z[9]);
            kk[1] = s5(z[1]) ^ s6(z[0]) ^ s7(z[14]) ^ s8(z[15]) ^ s6(z[12]);
            kk[2] = s5(z[7]) ^ s6(z[6]) ^ s7(z[8]) ^ s8(z[9]) ^ s7(z[2]);
            kk[3] = s5(z[5]) ^ s6(z[4]) ^ s7(z[10]) ^ s8(z[11]) ^ s8(z[6]);
        }
        // x is now rebuilt from z and from x bytes already renewed, so overwriting it in place
        // loses nothing that is still needed.
        put(x + 0, get(z + 8) ^ s5(z[5]) ^ s6(z[7]) ^ s7(z[4]) ^ s8(z[6]) ^ s7(z[0]));
        put(x + 4, get(z + 0) ^ s5(x[0]) ^ s6(x[2]) ^ s7(x[1]) ^ s8(x[3]) ^ s8(z[2]));
        put(x + 8, get(z + 4) ^ s5(x[7]) ^ s6(x[6]) ^ s7(x[5]) ^ s8(x[4]) ^ s5(z[1]));
        put(x + 12, get(z + 12) ^ s5(x[10]) ^ s6(x[9]) ^ s7(x[11]) ^ s8(x[8]) ^ s6(z[3]));
        if (half == 0) {
            kk[4] = s5(x[3]) ^ s6(x[2]) ^ s7(x[12]) ^ s8(x[13]) ^ s5(x[8]);
            kk[5] = s5(x[1]) ^ s6(x[0]) ^ s7(x[14]) ^ s8(x[15]) ^ s6(x[13]);
            kk[6] = s5(x[7]) ^ s6(x[6]) ^ s7(x[8]) ^ s8(x[9]) ^ s7(x[3]);
            kk[7] = s5(x[5]) ^ s6(x[4]) ^ s7(x[10]) ^ s8(x[11]) ^ s8(x[7]);
        } else {
            kk[4] = s5(x[8]) ^ s6(x[9]) ^ s7(x[7]) ^ s8(x[6]) ^ s5(x[3]);
            kk[5] = s5(x[10]) ^ s6(x[11]) ^ s7(x[5]) ^ s8(x[4]) ^ s6(x[7]);
            kk[6] = s5(x[12]) ^ s6(x[13]) ^ s7(x[3]) ^ s8(x[2]) ^ s7(x[8]);
            kk[7] = s5(x[14]) ^ s6(x[15]) ^ s7(x[1]) ^ s8(x[0]) ^ s8(x[13]);
        }
    }
}

}  // namespace

extern "C" {

void kvrl_cast_set_key(CAST_KEY *key, int len, const unsigned char *data) {
    kvrl::Wiped<uint8_t[16]> x_words;
    auto &x = x_words.v;
    // Longer keys are cut to 16 bytes, which also keeps the copy inside x.
    if (len > 16) {
        len = 16;
    }
    // Without this test a negative len would turn into a huge size_t in the copy.
    if (len > 0) {
        std::memcpy(x, data, static_cast<size_t>(len));
    }
    // Keys of up to 10 bytes (80 bits) run 12 rounds, longer ones 16. All 16 subkey pairs are made
    // in both cases.
    key->short_key = len <= 10 ? 1 : 0;
    kvrl::Wiped<uint32_t[16]> rotations;
    auto &kr = rotations.v;
    kvrl::Wiped<uint32_t[16]> masking;
    auto &km = masking.v;
    // The first pass gives the masking subkeys and the second, continuing from the x the first one
    // changed, the rotations. Exchanging the two calls would give a different cipher.
    schedule_pass(x, km);
    schedule_pass(x, kr);
    for (int i = 0; i < 16; ++i) {
        key->round_keys[i][0] = km[i];
        // Only the low five bits of a rotation subkey count, and the added 16 is the offset that f
        // expects: 3 is stored as 19, and 20 as 36 & 31 = 4.
        key->round_keys[i][1] = ((kr[i] & 0x1f) + 16) & 0x1f;
    }
}

void kvrl_cast_encrypt(uint32_t data[2], const CAST_KEY *key) {
    uint32_t l = data[0], r = data[1];
    const int rounds = key->short_key != 0 ? 12 : 16;
    for (int i = 0; i < rounds; ++i) {
        const uint32_t t = l ^ f(type_of(i), r, key->round_keys[i]);
        l = r;
        r = t;
    }
    // The halves are stored crossed over, so decryption finds them placed as its own first round
    // needs them and can run the same loop body.
    data[0] = r;
    data[1] = l;
}

void kvrl_cast_decrypt(uint32_t data[2], const CAST_KEY *key) {
    uint32_t l = data[0], r = data[1];
    const int rounds = key->short_key != 0 ? 12 : 16;
    // Subkeys run backwards, but the type still follows the round number: a short key starts here
    // with round 11, which has type 3 as in encryption.
    for (int i = rounds - 1; i >= 0; --i) {
        const uint32_t t = l ^ f(type_of(i), r, key->round_keys[i]);
        l = r;
        r = t;
    }
    // Crossing the halves again puts them back in the order they had before encryption.
    data[0] = r;
    data[1] = l;
}

void kvrl_cast_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const CAST_KEY *key, int enc) {
    if (enc != 0) {
        // The cipher works on two 32-bit words; big-endian order is what the standard prescribes
        // for turning the 8 bytes into them.
        kvrl::block64::ecb<Order::big>(in, out, [key](uint32_t w[2]) { kvrl_cast_encrypt(w, key); });
    } else {
        kvrl::block64::ecb<Order::big>(in, out, [key](uint32_t w[2]) { kvrl_cast_decrypt(w, key); });
    }
}

void kvrl_cast_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const CAST_KEY *key,
                           unsigned char ivec[8], int enc) {
    // CBC decryption needs the inverse cipher, so both directions are handed over together with
    // enc.
    kvrl::block64::cbc<Order::big>(
        in, out, len, ivec, enc, [key](uint32_t w[2]) { kvrl_cast_encrypt(w, key); },
        [key](uint32_t w[2]) { kvrl_cast_decrypt(w, key); });
}

void kvrl_cast_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const CAST_KEY *key,
                             unsigned char ivec[8], int *num, int enc) {
    // CFB runs the forward cipher for decryption too, since both directions XOR the data with
    // encrypted feedback.
    kvrl::block64::cfb64<Order::big>(in, out, len, ivec, num, enc, [key](uint32_t w[2]) { kvrl_cast_encrypt(w, key); });
}

void kvrl_cast_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const CAST_KEY *key,
                             unsigned char ivec[8], int *num) {
    // OFB has no enc argument: the data is XORed with a keystream that does not depend on it, so
    // the same call encrypts and decrypts.
    kvrl::block64::ofb64<Order::big>(in, out, len, ivec, num, [key](uint32_t w[2]) { kvrl_cast_encrypt(w, key); });
}

}  // extern "C"
