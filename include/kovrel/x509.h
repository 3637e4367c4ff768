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

/* ---- Revocation lists, certification requests, signed public key and
 * challenge ---- */

/* SignedPublicKeyAndChallenge (the SPKAC of browser enrolment): a
 * SubjectPublicKeyInfo and a challenge, signed with the key's private half;
 * usually exchanged as base64 text. */
typedef struct Netscape_spkac_st {
    X509_PUBKEY *pubkey;
    ASN1_IA5STRING *challenge;
} NETSCAPE_SPKAC;

typedef struct Netscape_spki_st {
    NETSCAPE_SPKAC *spkac;    /* what the signature covers */
    X509_ALGOR sig_algor;     /* held in the record */
    ASN1_BIT_STRING *signature;
} NETSCAPE_SPKI;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/x509.h>

#endif
