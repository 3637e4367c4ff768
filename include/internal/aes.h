// AES (FIPS 197) block cipher in two families over one key record:
//
// - the table family (kvrl_aes_*): byte S-box lookups and packed-word
//   (Inv)MixColumns.  CT: NOT constant-time; the S-box lookups are indexed
//   by key and data bytes, so cache timing may reveal them.
// - the vector-permutation family (kvrl_vpaes_*): the S-box computed in a
//   tower field through 16- and 32-entry nibble tables, each inside one
//   cache line.  CT: no lookup leaves its cache line; no branch depends on
//   key or data.  It has a portable form and, in the PowerPC build, an
//   AltiVec form; both use the same schedule layout.
//
// A schedule made by one family serves only the routines of that family,
// and an encryption schedule only encryption (decryption likewise).
#pragma once

#include <kovrel/modes.h>

#include <cstddef>
#include <cstdint>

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
// CBC over the generic mode; the length must be a multiple of 16.
void kvrl_aes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                          unsigned char ivec[16], int enc);

// Vector-permutation family: the form chosen by the capability word (the
// AltiVec one when the vector unit may be used).  The key setters check
// nothing: bits must be 128, 192 or 256 and the pointers valid; they
// return 0.  CBC processes the length rounded down to a multiple of 16
// and does nothing below 16.
int kvrl_vpaes_set_encrypt_key(const unsigned char *user_key, int bits, AES_KEY *key);
int kvrl_vpaes_set_decrypt_key(const unsigned char *user_key, int bits, AES_KEY *key);
void kvrl_vpaes_encrypt(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_decrypt(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_cbc_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                            unsigned char ivec[16], int enc);

// The two forms of the vector family, for tests and benchmarks that force
// one.  The AltiVec form exists only in the PowerPC build
// (kvrl_vpaes_altivec_available() says whether it is compiled in; it may
// run only when the capability word has KOVREL_PPC_ALTIVEC).
void kvrl_vpaes_encrypt_portable(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_decrypt_portable(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_cbc_encrypt_portable(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                     unsigned char ivec[16], int enc);
int kvrl_vpaes_altivec_available(void);
void kvrl_vpaes_encrypt_altivec(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_decrypt_altivec(const unsigned char in[16], unsigned char out[16], const void *key);
void kvrl_vpaes_cbc_encrypt_altivec(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                    unsigned char ivec[16], int enc);

}  // extern "C"

namespace kvrl::aes {

// The routines of one family, as the modes take them.
struct Family {
    int (*set_encrypt_key)(const unsigned char *, int, AES_KEY *);
    int (*set_decrypt_key)(const unsigned char *, int, AES_KEY *);
    block128_f encrypt;
    block128_f decrypt;
    cbc128_f cbc;
};

inline constexpr Family kTable = {kvrl_aes_set_encrypt_key, kvrl_aes_set_decrypt_key, kvrl_aes_encrypt,
                                  kvrl_aes_decrypt, kvrl_aes_cbc_encrypt};
inline constexpr Family kVector = {kvrl_vpaes_set_encrypt_key, kvrl_vpaes_set_decrypt_key, kvrl_vpaes_encrypt,
                                   kvrl_vpaes_decrypt, kvrl_vpaes_cbc_encrypt};

// The family for the block modes, CCM, GCM, OCB and XTS: the vector family
// when the capability word allows AltiVec, else the table family (the
// target's choice: on a processor without a vector unit the table family
// is the fast one).  Key wrap always takes the table family.
const Family &for_modes(uint32_t caps) noexcept;

// The family where nothing prescribes one (this library's own internal
// users such as the CMAC and SIV cores): the constant-time vector family.
inline const Family &constant_time() noexcept { return kVector; }

}  // namespace kvrl::aes
