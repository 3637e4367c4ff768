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

/* ---- Distinguished names and extension records (names, extensions) ---- */

/* A distinguished name (RFC 5280 section 4.1.2.4), opaque: its entries in
 * encoding order, each tagged with the number of the RDN (SET) it belongs
 * to, with the DER it was decoded from (or last encoded to) and the
 * canonical form that name comparison and hashing read. */
typedef struct X509_name_st X509_NAME;
/* One AttributeTypeAndValue of a name with its RDN set number. */
typedef struct X509_name_entry_st X509_NAME_ENTRY;
/* An extension: identifier, critical flag (255 or 0) and the DER of its
 * value in an OCTET STRING. */
typedef struct X509_extension_st X509_EXTENSION;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/x509.h>

#endif
