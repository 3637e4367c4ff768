// The HMAC_DRBG core (SP 800-90A 10.1.2) on a record its owner keeps: the
// HMAC-DRBG generator embeds one, and so may a key derivation that needs
// the same deterministic stream.  The calls take no lock.
#pragma once

#include <kovrel/evp.h>

#include "internal/hmac.h"

#include <cstddef>

struct PROV_DRBG_HMAC {
    HMAC_CTX *ctx;     // owned by the record's owner
    const EVP_MD *md;  // borrowed
    size_t blocklen;   // the digest's size
    unsigned char K[EVP_MAX_MD_SIZE];
    unsigned char V[EVP_MAX_MD_SIZE];
};

// Instantiate: 1, or 0 ("missing mac" without a context or digest).
int kvrl_drbg_hmac_init(PROV_DRBG_HMAC *h, const unsigned char *ent, size_t ent_len, const unsigned char *nonce,
                        size_t nonce_len, const unsigned char *pers, size_t pers_len);
int kvrl_drbg_hmac_reseed(PROV_DRBG_HMAC *h, const unsigned char *ent, size_t ent_len, const unsigned char *adin,
                          size_t adin_len);
// Any length; 1 or 0.
int kvrl_drbg_hmac_generate(PROV_DRBG_HMAC *h, unsigned char *out, size_t out_len, const unsigned char *adin,
                            size_t adin_len);
