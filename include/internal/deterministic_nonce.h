// The deterministic signature nonce of RFC 6979 section 3.3, drawn from
// the "HMAC-DRBG-KDF" of a provider.
#pragma once

#include <kovrel/bn.h>
#include <kovrel/core.h>

#include <cstddef>

// Sets k to the nonce in 2 .. q - 1 for the private key x and the message
// digest (dgst, dlen bytes), the DRBG's HMAC over the digest named digestname
// fetched from libctx with propq (null: none).  1, or 0 on failure (k may
// then hold a rejected candidate); raises nothing of its own.
//
// CT: the candidates are converted, shifted and compared without branching
// on their value; only how many candidates were drawn leaks.
int kvrl_gen_deterministic_nonce(BIGNUM *k, const BIGNUM *q, const BIGNUM *x, const unsigned char *dgst, size_t dlen,
                                 const char *digestname, KVRL_LIB_CTX *libctx, const char *propq);
