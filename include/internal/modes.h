// Block-cipher modes: the calling helper shared by every mode, and the
// internal routines other modules build on (GHASH, the GB/T XTS form, the
// key-wrap core).
#pragma once

#include <kovrel/modes.h>

#include "internal/bridge.h"
#include "internal/cpu.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/platform.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kvrl::modes {

// A block function with its key schedule.  The function may be 68k code:
// whether it is native is asked once, when the mode call starts, and every
// block then goes straight to native code or through the bridge.
class Block {
  public:
    Block(block128_f f, const void *key) noexcept
        : f_(f), key_(key), native_(is_native_code(reinterpret_cast<const void *>(f)) != 0) {}
    void operator()(const uint8_t in[16], uint8_t out[16]) const noexcept {
        if (native_) {
            f_(in, out, key_);
        } else {
            call_app(f_, in, out, key_);
        }
    }

  private:
    block128_f f_;
    const void *key_;
    bool native_;
};

// The same for the bulk routines: one check per mode call.
template <class F>
class Routine {
  public:
    explicit Routine(F f) noexcept : f_(f), native_(is_native_code(reinterpret_cast<const void *>(f)) != 0) {}
    template <class... A>
    void operator()(A... args) const noexcept {
        if (native_) {
            f_(args...);
        } else {
            call_app(f_, args...);
        }
    }

  private:
    F f_;
    bool native_;
};

// out = a ^ b over one block, four words at a time (out may be a or b).
inline void xor16(uint8_t *out, const uint8_t *a, const uint8_t *b) noexcept {
    for (int i = 0; i < 16; i += 4) {
        store_be32(out + i, load_be32(a + i) ^ load_be32(b + i));
    }
}

// The doubling of a 128-bit block in GF(2^128) with the polynomial
// x^128 + x^7 + x^2 + x + 1 (CMAC's subkeys, SIV's S2V): a left shift by one
// bit with 0x87 folded in when the top bit falls out.  out may be in.
// CT: no branch or index on the block's bits.
inline void double_block(uint8_t out[16], const uint8_t in[16]) noexcept {
    const uint8_t carry = ct::Mask<uint8_t>::from_bit(static_cast<uint8_t>(in[0] >> 7)).if_set(0x87);
    for (int i = 0; i < 15; ++i) {
        out[i] = static_cast<uint8_t>(in[i] << 1 | in[i + 1] >> 7);
    }
    out[15] = static_cast<uint8_t>((in[15] << 1) ^ carry);
}

// The RFC 3394 unwrap core shared by both unwrap functions: writes the
// unwrapped integrity value to iv_out and inlen - 8 bytes to out; 0 when
// inlen - 8 is not a multiple of 8, is below 16 or above 2^31.
size_t crypto_128_unwrap_raw(const void *key, unsigned char *iv_out, unsigned char *out, const unsigned char *in,
                             size_t inlen, block128_f block);

}  // namespace kvrl::modes

extern "C" {

// GHASH with the 4-bit table method (SP 800-38D section 6.4): the table
// holds i*H for every nibble i; gmult multiplies Xi by H in place; ghash
// XORs each 16-byte block of inp into Xi and multiplies (len a non-zero
// multiple of 16).  CT: the table lookups are indexed by Xi's nibbles, so
// timing may depend on the hash state (the table method's known cost).
void kvrl_gcm_init_4bit(uint64_t Htable[16][2], const unsigned char H[16]);
void kvrl_gcm_gmult_4bit(unsigned char Xi[16], const uint64_t Htable[16][2]);
void kvrl_gcm_ghash_4bit(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp, size_t len);
// XTS with the tweak multiplication of GB/T 17964 (reflected bit order);
// otherwise as CRYPTO_xts128_encrypt.
int kvrl_xts128gb_encrypt(const XTS128_CONTEXT *ctx, const unsigned char iv[16], const unsigned char *inp,
                          unsigned char *out, size_t len, int enc);

}  // extern "C"
