// AES (FIPS 197) block cipher in three families over one key record:
//
// - the table family (kvrl_aes_*): SubBytes by lookups in the 256-byte
//   S-box (the inverse S-box when decrypting) and (Inv)MixColumns on the
//   packed column words.  CT: NOT constant-time; the lookups are
//   indexed by key and data bytes, so cache timing may reveal them.  No
//   caller in the library chooses it (see for_modes): it stays as the
//   tests' and benchmarks' reference.
// - the vector-permutation family (kvrl_vpaes_*): the S-box computed in a
//   tower field through 16- and 32-entry nibble tables, each inside one
//   cache line.  CT: no lookup leaves its cache line; no branch depends on
//   key or data.  It has a portable form (kvrl_vpaes_*_portable), in
//   the PowerPC build an AltiVec form (kvrl_vpaes_encrypt and friends,
//   one vperm per table lookup, so no memory access depends on key or
//   data) and in an x86-64 build an SSSE3 form (kvrl_vpaes_*_ssse3, one
//   pshufb per lookup); all use the same schedule layout.
// - the bitsliced family (kvrl_bsaes_*): two blocks at a time as eight
//   32-bit words, bit b of every byte of both blocks in word b, the S-box
//   a fixed circuit of AND and XOR.  CT: no lookup at all; no branch or
//   address depends on key or data (and no multiplication: the G3's
//   multiplier finishes early on small operands).
//
// A schedule made by one family serves only the routines of that family,
// and an encryption schedule only encryption (decryption likewise).
#pragma once

#include "internal/cpu.h"

#include <kovrel/crypto.h>
#include <kovrel/modes.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

extern "C" {

typedef struct kvrl_aes_key_st {
    uint32_t round_keys[60];
    int32_t rounds;
} AES_KEY;

// Table family.  The key setters return 0, -1 for a null key or record,
// -2 for a length other than 128, 192 or 256 bits (the record untouched).
int kvrl_aes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key);
int kvrl_aes_set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key);
void kvrl_aes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_aes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key);
// CBC over whole blocks; as in the generic mode, a length that is not a
// multiple of 16 (or 0) is refused and nothing is read or written.
void kvrl_aes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                          unsigned char ivec[16], int enc);

// Vector-permutation family.  The key setters are shared by both forms;
// they check nothing: bits must be 128, 192 or 256 and the pointers valid;
// they return 0.  The CBC routines process the length rounded down to a
// multiple of 16 and do nothing below 16.
int kvrl_vpaes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key);
int kvrl_vpaes_set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key);

// The portable form, for every processor.
void kvrl_vpaes_encrypt_portable(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_decrypt_portable(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_cbc_encrypt_portable(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                     unsigned char ivec[16], int enc);

#if defined(KOVREL_HAVE_ALTIVEC)
// The AltiVec form, only in the PowerPC build; it may run only when the
// capability word has KOVREL_PPC_ALTIVEC (on a G3 its first instruction
// stops the program).
void kvrl_vpaes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                            unsigned char ivec[16], int enc);
#endif

#if defined(__x86_64__)
// The SSSE3 form, only in an x86-64 build (the host); it may run only when
// the capability word has KVRL_CAP_HOST_SSSE3.  Its key setters make the
// shared setters' schedules byte for byte (with the same contract), on
// vectors.  CBC decryption takes four blocks per pass.
int kvrl_vpaes_set_encrypt_key_ssse3(const unsigned char *user_key, int bits, AES_KEY *key);
int kvrl_vpaes_set_decrypt_key_ssse3(const unsigned char *user_key, int bits, AES_KEY *key);
void kvrl_vpaes_encrypt_ssse3(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_decrypt_ssse3(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_cbc_encrypt_ssse3(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                  unsigned char ivec[16], int enc);
#endif

// Bitsliced family.  One schedule serves both directions: the key setters
// store the round keys of the FIPS 197 expansion (four words each, bit
// planes of the key bytes) and return 0; like the vector family's they
// check nothing (bits 128, 192 or 256, valid pointers).  The CBC routine
// follows the vector family's length rule; CBC decryption and CTR run up to
// four blocks per pass (sixteen on hosts with 128-bit vectors), CBC
// encryption one (each block needs the one before).
//
// kvrl_bsaes_ctr32_encrypt (a ctr128_f) is the one counter routine of the
// AES forms, and it is what makes this family usable for CTR and GCM: a
// single block costs a whole two-block pass with one lane wasted, so the
// modes over kvrl_bsaes_encrypt alone run 2.6 times slower on the 32-bit
// words of a G3 (qemu-ppc, 1 KiB and more; 1.9 times at 64 bytes) and 5 to
// 7 times slower on the host's vectors.  The vector forms need none: their
// single block is the same work as one of their batched blocks.
int kvrl_bsaes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key);
int kvrl_bsaes_set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key);
void kvrl_bsaes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_bsaes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_bsaes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                            unsigned char ivec[16], int enc);
void kvrl_bsaes_ctr32_encrypt(const unsigned char *in, unsigned char *out, size_t blocks, const void *key,
                              const unsigned char ivec[16]);

}  // extern "C"

namespace kvrl::aes {

// One form of AES: the routines of one family on one kind of processor, as
// the modes take them.  A schedule made by a form's setters serves every
// form of the same family.
struct Form {
    const char *name;
    uint32_t needs;  // capability bits the form needs (KOVREL_PPC_*, KVRL_CAP_HOST_*); 0 runs everywhere
    bool constant_time;
    int (*set_encrypt_key)(const unsigned char *, int, AES_KEY *);
    int (*set_decrypt_key)(const unsigned char *, int, AES_KEY *);
    block128_f encrypt;
    block128_f decrypt;
    cbc128_f cbc;
    // The bitsliced form's counter routine (see kvrl_bsaes_ctr32_encrypt),
    // with the encryption schedule, for CRYPTO_ctr128_encrypt_ctr32 and
    // GCM's _ctr32 calls; null in every other form, whose CTR and GCM run
    // through the block function.
    ctr128_f ctr;
};

// Every form this build has, fastest first.  Tests and benchmarks loop over
// this table; callers choose a row once, with for_modes or constant_time.
inline constexpr Form kForms[] = {
#if defined(__x86_64__)
    {"vpaes_ssse3", KVRL_CAP_HOST_SSSE3, true, kvrl_vpaes_set_encrypt_key_ssse3, kvrl_vpaes_set_decrypt_key_ssse3,
     kvrl_vpaes_encrypt_ssse3, kvrl_vpaes_decrypt_ssse3, kvrl_vpaes_cbc_encrypt_ssse3, nullptr},
#endif
#if defined(KOVREL_HAVE_ALTIVEC)
    {"vpaes_altivec", KOVREL_PPC_ALTIVEC, true, kvrl_vpaes_set_encrypt_key, kvrl_vpaes_set_decrypt_key,
     kvrl_vpaes_encrypt, kvrl_vpaes_decrypt, kvrl_vpaes_cbc_encrypt, nullptr},
#endif
    {"bitsliced", 0, true, kvrl_bsaes_set_encrypt_key, kvrl_bsaes_set_decrypt_key, kvrl_bsaes_encrypt,
     kvrl_bsaes_decrypt, kvrl_bsaes_cbc_encrypt, kvrl_bsaes_ctr32_encrypt},
    {"vpaes_portable", 0, true, kvrl_vpaes_set_encrypt_key, kvrl_vpaes_set_decrypt_key, kvrl_vpaes_encrypt_portable,
     kvrl_vpaes_decrypt_portable, kvrl_vpaes_cbc_encrypt_portable, nullptr},
    {"table", 0, false, kvrl_aes_set_encrypt_key, kvrl_aes_set_decrypt_key, kvrl_aes_encrypt, kvrl_aes_decrypt,
     kvrl_aes_cbc_encrypt, nullptr},
};

// The table family, the last row: the reference the tests and benchmarks
// compare the other forms with.
inline constexpr const Form &kTable = kForms[std::size(kForms) - 1];

// True when the processor whose capability word is caps may run the form.
using kvrl::cpu::runs;

// The form for this library's own users of the AES routines that no mode
// selection governs (today the CTR_DRBG): the first constant-time form
// that runs (so the vector forms where the processor has their unit).
constexpr const Form &constant_time(uint32_t caps) noexcept {
    for (const Form &f : kForms) {
        if (f.constant_time && runs(f, caps)) {
            return f;
        }
    }
    return kTable;  // not reached: the portable vector form runs everywhere
}
static_assert(constant_time(0).constant_time, "a constant-time form must run on every processor");

// The form for the block modes, CCM, GCM, OCB, XTS and key wrap: a form for
// a unit the processor has (the AltiVec one on a G4, the SSSE3 one on an
// x86-64 host that has it), else the first constant-time form that runs
// (the bitsliced one: a G3, or a test that describes a processor).  One
// form serves every mode and direction: on the host the SSSE3 form is
// faster than the bitsliced one at CBC decryption and much faster on the
// serial and short uses (CBC encryption, CCM's CBC-MAC, single blocks);
// at long CTR and GCM runs, which it makes a block at a time, the
// bitsliced counter routine's sixteen-block passes are faster
// (bench/README.md), but the vector form of the processor stays the one
// choice.
// Every provider AES cipher takes it, and so does whatever runs on those
// ciphers through cipher contexts: CMAC and GMAC over AES, AES-SIV (S2V's
// CMAC on AES-CBC, the counter on AES-CTR) and AES-GCM-SIV (on AES-ECB).
// Every key is secret, so the table family, faster on a processor without
// a vector unit but indexed by key and data bytes, is never the choice.
constexpr const Form &for_modes(uint32_t caps) noexcept {
    for (const Form &f : kForms) {
        if (f.needs != 0 && f.constant_time && runs(f, caps)) {
            return f;
        }
    }
    return constant_time(caps);
}
static_assert(for_modes(0).constant_time, "the block modes must run constant-time without a vector unit");

}  // namespace kvrl::aes
