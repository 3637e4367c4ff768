/*
 * Kovrel Diffie-Hellman: the PKCS #3 DHparams structure.  DH keys are
 * reached through EVP_PKEY; the key record itself is the library's own.
 */
#ifndef KOVREL_DH_H
#define KOVREL_DH_H

#include <kovrel/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A DH key (opaque). */
typedef struct dh_st DH;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/dh.h>

#endif
