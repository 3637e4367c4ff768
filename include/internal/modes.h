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
// GHASH on the carry-less product (PCLMULQDQ) of an x86-64 host: the
// table holds H^1..H^8 (times x^-1, in the reflected bit order) and the
// halves' sums for Karatsuba; bulk input is hashed eight blocks per
// reduction.  Same arguments as the table form; the tables are not
// interchangeable.  CT: no branch or index on H, Xi or the data; only
// the length shows.
#if defined(__x86_64__)
#define KVRL_GHASH_CLMUL 1
void kvrl_gcm_init_clmul(uint64_t Htable[16][2], const unsigned char H[16]);
void kvrl_gcm_gmult_clmul(unsigned char Xi[16], const uint64_t Htable[16][2]);
void kvrl_gcm_ghash_clmul(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp, size_t len);
#else
#define KVRL_GHASH_CLMUL 0
#endif
// CRYPTO_gcm128_setiv, except that the tag's mask E(K, J0) is made with the
// first message blocks (in the same pass of a bulk routine) or at the tag,
// instead of by a block call of its own now.
int kvrl_gcm128_setiv_deferred(GCM128_CONTEXT *ctx, const unsigned char *iv, size_t len);
// GHASH's bulk tables (the 4-bit table times x^0, x^4, ..., one table per
// nibble of a register-wide word), which CRYPTO_gcm128_encrypt_ctr32 and
// _decrypt_ctr32 otherwise make and wipe once per call on the table form.
// kvrl_gcm128_make_tables makes them from a keyed context; the _held calls
// are CRYPTO_gcm128_encrypt_ctr32 and _decrypt_ctr32 on them (the same
// results).  They are multiples of
// H, so secret: wipe them with the key.  A context on the carry-less form
// needs none: make_tables zeroes them and the _held calls ignore them, so
// tables serve only contexts of the key and GHASH form they were made from.
typedef struct kvrl_ghash_tables_st {
#if UINTPTR_MAX > 0xffffffffu
    uint64_t t[16][16][2];
#else
    uint32_t t[8][16][4];
#endif
} KVRL_GHASH_TABLES;
void kvrl_gcm128_make_tables(const GCM128_CONTEXT *ctx, KVRL_GHASH_TABLES *t);
// Whether a keyed context's GHASH form reads bulk tables at all (the
// carry-less form does not), so that a holder makes room for them only
// when they serve.
int kvrl_gcm128_uses_tables(const GCM128_CONTEXT *ctx);
int kvrl_gcm128_encrypt_ctr32_held(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len,
                                   ctr128_f stream, const KVRL_GHASH_TABLES *t);
int kvrl_gcm128_decrypt_ctr32_held(GCM128_CONTEXT *ctx, const unsigned char *in, unsigned char *out, size_t len,
                                   ctr128_f stream, const KVRL_GHASH_TABLES *t);

// XTS with the tweak multiplication of GB/T 17964 (reflected bit order);
// otherwise as CRYPTO_xts128_encrypt.
int kvrl_xts128gb_encrypt(const XTS128_CONTEXT *ctx, const unsigned char iv[16], const unsigned char *inp,
                          unsigned char *out, size_t len, int enc);

}  // extern "C"

namespace kvrl::ghash {

// GHASH's forms: the table form everywhere, the carry-less one where an
// x86-64 host has PCLMULQDQ (and SSSE3's byte shuffle).  A GCM context
// takes its form once, when it is keyed (CRYPTO_gcm128_init, from the
// capability word), and keeps it in its ginit, gmult and ghash fields;
// a copy of the context keeps it too.
struct Form {
    const char *name;
    uint32_t needs;  // capability bits the form needs; 0 runs everywhere
    void (*init)(uint64_t Htable[16][2], const unsigned char H[16]);
    void (*gmult)(unsigned char Xi[16], const uint64_t Htable[16][2]);
    void (*ghash)(unsigned char Xi[16], const uint64_t Htable[16][2], const unsigned char *inp, size_t len);
};

// Every form, the preferred first; tests and benchmarks loop over this.
inline constexpr Form kForms[] = {
#if KVRL_GHASH_CLMUL
    {"clmul", KVRL_CAP_HOST_PCLMUL | KVRL_CAP_HOST_SSSE3, kvrl_gcm_init_clmul, kvrl_gcm_gmult_clmul,
     kvrl_gcm_ghash_clmul},
#endif
    {"table", 0, kvrl_gcm_init_4bit, kvrl_gcm_gmult_4bit, kvrl_gcm_ghash_4bit},
};

using kvrl::cpu::runs;

// The first form that runs with the capability word caps.
constexpr const Form &form_for(uint32_t caps) noexcept { return kvrl::cpu::first_that_runs(kForms, caps); }
static_assert(runs(form_for(0), 0), "a GHASH form must serve every processor");

// CRYPTO_gcm128_init with the given form in place of the chosen one, so
// that tests and benchmarks run every form on the same inputs.
void init_gcm(GCM128_CONTEXT *ctx, const void *key, block128_f block, const Form &form) noexcept;

}  // namespace kvrl::ghash
