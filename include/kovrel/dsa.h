/*
 * Kovrel DSA: the signature value (r, s) and its DER form
 * SEQUENCE { INTEGER r, INTEGER s } (RFC 3279 section 2.2.2).  DSA keys
 * are reached through EVP_PKEY; the key record itself is the library's own.
 */
#ifndef KOVREL_DSA_H
#define KOVREL_DSA_H

#include <kovrel/bn.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A DSA key (opaque). */
typedef struct dsa_st DSA;
/* A DSA signature value: the numbers r and s (opaque). */
typedef struct DSA_SIG_st DSA_SIG;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/dsa.h>

#endif
