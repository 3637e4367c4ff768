/*
 * Kovrel X.509 records: the SubjectPublicKeyInfo record (RFC 5280 section
 * 4.1.2.7) with its algorithm identifier and key bits, and attributes (a
 * type with a set of values, as PKCS#8 keys and requests carry them).
 */
#ifndef KOVREL_X509_H
#define KOVREL_X509_H

#include <kovrel/asn1.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A SubjectPublicKeyInfo, opaque: the AlgorithmIdentifier and the
 * subjectPublicKey BIT STRING as they appear in DER, bound to a library
 * context and property query for decoding the key they hold. */
typedef struct X509_pubkey_st X509_PUBKEY;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/x509.h>

#endif
