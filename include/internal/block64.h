// The byte-oriented mode routines shared by the 64-bit block ciphers (DES,
// Blowfish, CAST-128, IDEA, RC2): ECB, CBC with IV update, CFB with 64-bit
// feedback and OFB, both with a position counter.  Each cipher's routines
// instantiate these with its block function and byte order.  The block is
// two 32-bit words: word 0 from bytes 0-3, word 1 from bytes 4-7.
#pragma once

#include "internal/endian.h"

#include <kovrel/crypto.h>

#include <cstddef>
#include <cstdint>

namespace kvrl::block64 {

enum class Order { little, big };

template <Order O>
inline void load(const uint8_t *p, uint32_t w[2]) noexcept {
    if constexpr (O == Order::little) {
        w[0] = load_le32(p);
        w[1] = load_le32(p + 4);
    } else {
        w[0] = load_be32(p);
        w[1] = load_be32(p + 4);
    }
}

template <Order O>
inline void store(uint8_t *p, const uint32_t w[2]) noexcept {
    if constexpr (O == Order::little) {
        store_le32(p, w[0]);
        store_le32(p + 4, w[1]);
    } else {
        store_be32(p, w[0]);
        store_be32(p + 4, w[1]);
    }
}

// One block through f (void(uint32_t[2])), bytes to words and back.
template <Order O, class F>
inline void ecb(const uint8_t in[8], uint8_t out[8], F f) noexcept {
    uint32_t w[2];
    load<O>(in, w);
    f(w);
    store<O>(out, w);
}

// CBC; the IV buffer ends as the last ciphertext block.  Encryption takes
// a trailing partial block of 1 to 7 bytes with zero bytes appended and
// writes it as a whole block, so out must have room for len rounded up to
// a multiple of 8; no byte of in beyond len is read.  Decryption runs over
// the whole blocks only (the callers pass nothing else) and leaves the
// bytes of a trailing partial block unwritten.  in == out is allowed.
template <Order O, class Enc, class Dec>
inline void cbc(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int enc, Enc e, Dec d) noexcept {
    uint32_t chain[2];
    load<O>(iv, chain);
    uint32_t w[2];
    if (enc != 0) {
        for (; len > 0; len -= len < 8 ? len : 8, in += 8, out += 8) {
            if (len < 8) {
                uint8_t last[8] = {};
                for (size_t i = 0; i < len; ++i) {
                    last[i] = in[i];
                }
                load<O>(last, w);
            } else {
                load<O>(in, w);
            }
            w[0] ^= chain[0];
            w[1] ^= chain[1];
            e(w);
            store<O>(out, w);
            chain[0] = w[0];
            chain[1] = w[1];
        }
    } else {
        for (; len >= 8; len -= 8, in += 8, out += 8) {
            uint32_t c[2];
            load<O>(in, c);
            w[0] = c[0];
            w[1] = c[1];
            d(w);
            w[0] ^= chain[0];
            w[1] ^= chain[1];
            store<O>(out, w);
            chain[0] = c[0];
            chain[1] = c[1];
        }
    }
    store<O>(iv, chain);
    w[0] = w[1] = 0;
}

// CFB with 64-bit feedback, byte by byte.  Only the low three bits of *num
// are used on entry; the final position is stored back, also for len 0.
template <Order O, class Enc>
inline void cfb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num, int enc, Enc e) noexcept {
    unsigned n = static_cast<unsigned>(*num) & 7u;
    for (size_t i = 0; i < len; ++i) {
        if (n == 0) {
            uint32_t w[2];
            load<O>(iv, w);
            e(w);
            store<O>(iv, w);
        }
        const uint8_t c = in[i];
        const uint8_t o = static_cast<uint8_t>(c ^ iv[n]);
        out[i] = o;
        iv[n] = enc != 0 ? o : c;
        n = (n + 1) & 7u;
    }
    *num = static_cast<int>(n);
}

// OFB, byte by byte.  The IV buffer is updated only when a new keystream
// block was made.
template <Order O, class Enc>
inline void ofb64(const uint8_t *in, uint8_t *out, size_t len, uint8_t iv[8], int *num, Enc e) noexcept {
    unsigned n = static_cast<unsigned>(*num) & 7u;
    uint8_t ks[8];
    for (int i = 0; i < 8; ++i) {
        ks[i] = iv[i];
    }
    bool made = false;
    for (size_t i = 0; i < len; ++i) {
        if (n == 0) {
            uint32_t w[2];
            load<O>(ks, w);
            e(w);
            store<O>(ks, w);
            made = true;
        }
        out[i] = static_cast<uint8_t>(in[i] ^ ks[n]);
        n = (n + 1) & 7u;
    }
    if (made) {
        for (int i = 0; i < 8; ++i) {
            iv[i] = ks[i];
        }
    }
    KOVREL_mem_wipe(ks, sizeof ks);
    *num = static_cast<int>(n);
}

}  // namespace kvrl::block64
