// The HMAC_DRBG core (SP 800-90A 10.1.2) on a record its owner keeps: the
// HMAC-DRBG generator embeds one, and so may a key derivation that needs
// the same deterministic stream.  The calls take no lock.
#pragma once

#include <kovrel/evp.h>

#include "internal/prov_common.h"

#include <cstddef>

struct PROV_DRBG_HMAC {
    EVP_MAC_CTX *ctx;    // an HMAC context over the digest, owned by the record's owner
    PROV_DIGEST digest;  // the digest, owned by the record's owner
    size_t blocklen;     // the digest's size
    unsigned char K[EVP_MAX_MD_SIZE];
    unsigned char V[EVP_MAX_MD_SIZE];
};

// Instantiate: 1, or 0 ("missing mac" without a MAC context).
int kvrl_drbg_hmac_init(PROV_DRBG_HMAC *hmac, const unsigned char *entropy, size_t entropy_len,
                        const unsigned char *nonce, size_t nonce_len, const unsigned char *pers, size_t pers_len);
// Any length; 1 or 0.
int kvrl_drbg_hmac_generate(PROV_DRBG_HMAC *hmac, unsigned char *out, size_t out_len, const unsigned char *adin,
                            size_t adin_len);
