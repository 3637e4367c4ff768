/*
 * Kovrel PKCS#12 (RFC 7292): password conversion to and from the
 * big-endian UTF-16 form with its two terminating zero bytes that the
 * PKCS#12 key derivation hashes, that derivation, and the key generator
 * of the six PKCS#12 PBE algorithms of the PBE table.
 */
#ifndef KOVREL_PKCS12_H
#define KOVREL_PKCS12_H

#include <kovrel/evp.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The purposes of the PKCS#12 key derivation: cipher key, IV, MAC key. */
#define PKCS12_KEY_ID 1
#define PKCS12_IV_ID 2
#define PKCS12_MAC_ID 3

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/pkcs12.h>

#endif
