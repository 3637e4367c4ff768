// Blowfish: key schedule, block functions and mode routines.
#include "internal/blowfish.h"

#include "bf_local.h"
#include "internal/block64.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace {

using kvrl::block64::Order;

inline uint32_t f(const BF_KEY *k, uint32_t x) noexcept {
    const uint32_t *s = k->S;
    return ((s[x >> 24] + s[256 + ((x >> 16) & 0xff)]) ^ s[512 + ((x >> 8) & 0xff)]) + s[768 + (x & 0xff)];
}

}  // namespace

extern "C" {

void kvrl_bf_encrypt(uint32_t data[2], const BF_KEY *key) {
    uint32_t l = data[0], r = data[1];
    const uint32_t *p = key->P;
    for (int i = 0; i < BF_ROUNDS; i += 2) {
        l ^= p[i];
        r ^= f(key, l);
        r ^= p[i + 1];
        l ^= f(key, r);
    }
    data[0] = r ^ p[BF_ROUNDS + 1];
    data[1] = l ^ p[BF_ROUNDS];
}

void kvrl_bf_decrypt(uint32_t data[2], const BF_KEY *key) {
    uint32_t l = data[0], r = data[1];
    const uint32_t *p = key->P;
    for (int i = BF_ROUNDS + 1; i > 1; i -= 2) {
        l ^= p[i];
        r ^= f(key, l);
        r ^= p[i - 1];
        l ^= f(key, r);
    }
    data[0] = r ^ p[0];
    data[1] = l ^ p[1];
}

void kvrl_bf_set_key(BF_KEY *key, int len, const unsigned char *data) {
    // The key bytes are taken modulo the length: a length of 0 has none.
    if (key == nullptr || data == nullptr || len < 1) {
        return;
    }
    if (len > 72) {
        len = 72;
    }
    std::memcpy(key->P, kvrl::bf_tables::kInitP, sizeof key->P);
    std::memcpy(key->S, kvrl::bf_tables::kInitS, sizeof key->S);
    int k = 0;
    for (int i = 0; i < BF_ROUNDS + 2; ++i) {
        uint32_t w = 0;
        for (int b = 0; b < 4; ++b) {
            w = (w << 8) | data[k];
            if (++k == len) {
                k = 0;
            }
        }
        key->P[i] ^= w;
    }
    kvrl::Wiped<uint32_t[2]> words;
    auto &block = words.v;
    for (int i = 0; i < BF_ROUNDS + 2; i += 2) {
        kvrl_bf_encrypt(block, key);
        key->P[i] = block[0];
        key->P[i + 1] = block[1];
    }
    for (int i = 0; i < 4 * 256; i += 2) {
        kvrl_bf_encrypt(block, key);
        key->S[i] = block[0];
        key->S[i + 1] = block[1];
    }
}

void kvrl_bf_ecb_encrypt(const unsigned char in[8], unsigned char out[8], const BF_KEY *key, int enc) {
    if (enc != 0) {
        kvrl::block64::ecb<Order::big>(in, out, [key](uint32_t w[2]) { kvrl_bf_encrypt(w, key); });
    } else {
        kvrl::block64::ecb<Order::big>(in, out, [key](uint32_t w[2]) { kvrl_bf_decrypt(w, key); });
    }
}

void kvrl_bf_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *key,
                         unsigned char ivec[8], int enc) {
    kvrl::block64::cbc<Order::big>(
        in, out, len, ivec, enc, [key](uint32_t w[2]) { kvrl_bf_encrypt(w, key); },
        [key](uint32_t w[2]) { kvrl_bf_decrypt(w, key); });
}

void kvrl_bf_cfb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *key,
                           unsigned char ivec[8], int *num, int enc) {
    kvrl::block64::cfb64<Order::big>(in, out, len, ivec, num, enc, [key](uint32_t w[2]) { kvrl_bf_encrypt(w, key); });
}

void kvrl_bf_ofb64_encrypt(const unsigned char *in, unsigned char *out, size_t len, const BF_KEY *key,
                           unsigned char ivec[8], int *num) {
    kvrl::block64::ofb64<Order::big>(in, out, len, ivec, num, [key](uint32_t w[2]) { kvrl_bf_encrypt(w, key); });
}

const char *kvrl_bf_options(void) { return "blowfish(ptr)"; }

}  // extern "C"
