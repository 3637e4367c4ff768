// AES, table family: byte S-box lookups for SubBytes, packed-word
// arithmetic for (Inv)MixColumns.  No combined T-tables.
//
// CT: not constant-time.  The S-box lookups are indexed by secret bytes,
// so their timing may depend on key and data through the cache.  This
// family serves processors without a vector unit, where it is the fast
// choice; the vector-permutation family is the constant-time one.
#include "internal/aes.h"

#include "aes_sbox.h"
#include "internal/endian.h"
#include "internal/modes.h"

#include <kovrel/crypto.h>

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

constexpr uint32_t mix_column(uint32_t w) noexcept {
    const uint32_t r8 = kvrl::rotl32(w, 8);
    return xtime4(w ^ r8) ^ r8 ^ kvrl::rotl32(w, 16) ^ kvrl::rotl32(w, 24);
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

extern "C" void kvrl_aes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    const AES_KEY *k = as_key(key);
    const uint32_t *rk = k->round_keys;
    uint32_t s[4];
    for (int c = 0; c < 4; ++c) {
        s[c] = kvrl::load_be32(in + 4 * c) ^ rk[c];
    }
    for (int r = 1; r <= k->rounds; ++r) {
        uint32_t t[4];
        for (int c = 0; c < 4; ++c) {
            t[c] = uint32_t(kSbox[s[c] >> 24]) << 24 | uint32_t(kSbox[(s[(c + 1) & 3] >> 16) & 0xff]) << 16 |
                   uint32_t(kSbox[(s[(c + 2) & 3] >> 8) & 0xff]) << 8 | uint32_t(kSbox[s[(c + 3) & 3] & 0xff]);
        }
        rk += 4;
        for (int c = 0; c < 4; ++c) {
            s[c] = (r == k->rounds ? t[c] : mix_column(t[c])) ^ rk[c];
        }
    }
    for (int c = 0; c < 4; ++c) {
        kvrl::store_be32(out + 4 * c, s[c]);
    }
}

extern "C" void kvrl_aes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key) {
    const AES_KEY *k = as_key(key);
    const uint32_t *rk = k->round_keys;
    uint32_t s[4];
    for (int c = 0; c < 4; ++c) {
        s[c] = kvrl::load_be32(in + 4 * c) ^ rk[c];
    }
    for (int r = 1; r <= k->rounds; ++r) {
        uint32_t t[4];
        for (int c = 0; c < 4; ++c) {
            t[c] = uint32_t(kInvSbox[s[c] >> 24]) << 24 | uint32_t(kInvSbox[(s[(c + 3) & 3] >> 16) & 0xff]) << 16 |
                   uint32_t(kInvSbox[(s[(c + 2) & 3] >> 8) & 0xff]) << 8 | uint32_t(kInvSbox[s[(c + 1) & 3] & 0xff]);
        }
        rk += 4;
        for (int c = 0; c < 4; ++c) {
            s[c] = (r == k->rounds ? t[c] : inv_mix_column(t[c])) ^ rk[c];
        }
    }
    for (int c = 0; c < 4; ++c) {
        kvrl::store_be32(out + 4 * c, s[c]);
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
