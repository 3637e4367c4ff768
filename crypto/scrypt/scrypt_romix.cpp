// scrypt's memory-hard core (RFC 7914, sections 3 to 5) on 32-bit words.
#include "internal/scrypt.h"

#include "internal/endian.h"
#include "internal/mem.h"

#include <bit>
#include <cstring>

namespace kvrl::scrypt {

// The Salsa20/8 core of RFC 7914, section 3, in place on 16 words.
void salsa20_8(uint32_t b[16]) noexcept {
    kvrl::Wiped<uint32_t[16]> x;
    std::memcpy(x.v, b, sizeof x.v);
    uint32_t *v = x.v;
    auto quarter = [v](int a, int b2, int c, int d) {
        v[b2] ^= std::rotl(v[a] + v[d], 7);
        v[c] ^= std::rotl(v[b2] + v[a], 9);
        v[d] ^= std::rotl(v[c] + v[b2], 13);
        v[a] ^= std::rotl(v[d] + v[c], 18);
    };
    for (int i = 0; i < 8; i += 2) {
        quarter(0, 4, 8, 12);
        quarter(5, 9, 13, 1);
        quarter(10, 14, 2, 6);
        quarter(15, 3, 7, 11);
        quarter(0, 1, 2, 3);
        quarter(5, 6, 7, 4);
        quarter(10, 11, 8, 9);
        quarter(15, 12, 13, 14);
    }
    for (int i = 0; i < 16; ++i) {
        b[i] += v[i];
    }
}

// BlockMix (RFC 7914, section 4) of the 2r 64-byte blocks of in into out:
// even results to the first half, odd ones to the second.
void block_mix(const uint32_t *in, uint32_t *out, uint64_t r) noexcept {
    kvrl::Wiped<uint32_t[16]> x;
    std::memcpy(x.v, in + 16 * (2 * r - 1), sizeof x.v);
    for (uint64_t i = 0; i < 2 * r; ++i) {
        for (int k = 0; k < 16; ++k) {
            x.v[k] ^= in[16 * i + k];
        }
        salsa20_8(x.v);
        std::memcpy(out + 16 * ((i / 2) + (i & 1) * r), x.v, sizeof x.v);
    }
}

// ROMix (RFC 7914, section 5) of the 128r bytes at b, with X, T and V the
// working words.
void ro_mix(unsigned char *b, uint64_t r, uint64_t n, uint32_t *x, uint32_t *t, uint32_t *v) noexcept {
    const uint64_t words = 32 * r;
    for (uint64_t k = 0; k < words; ++k) {
        v[k] = kvrl::load_le32(b + 4 * k);
    }
    for (uint64_t i = 1; i < n; ++i) {
        block_mix(v + (i - 1) * words, v + i * words, r);
    }
    block_mix(v + (n - 1) * words, x, r);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t j = x[16 * (2 * r - 1)] & (n - 1);
        for (uint64_t k = 0; k < words; ++k) {
            t[k] = x[k] ^ v[j * words + k];
        }
        block_mix(t, x, r);
    }
    for (uint64_t k = 0; k < words; ++k) {
        kvrl::store_le32(b + 4 * k, x[k]);
    }
}

}  // namespace kvrl::scrypt
