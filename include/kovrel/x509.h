/*
 * Kovrel X.509 records: the SubjectPublicKeyInfo record (RFC 5280 section
 * 4.1.2.7) with its algorithm identifier and key bits, and attributes (a
 * type with a set of values, as PKCS#8 keys and requests carry them).
 */
#ifndef KOVREL_X509_H
#define KOVREL_X509_H

#include <kovrel/asn1.h>
#include <kovrel/dsa.h>
#include <kovrel/ec.h>
#include <kovrel/rsa.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Certificates (certificate record, comparison, extension cache) ---- */

/* A certificate (RFC 5280 section 4.1), opaque and reference counted: its
 * signed body with the DER it was decoded from, the signature, optional
 * trust data and the values its extension cache derives once. */
typedef struct x509_st X509;
/* The signed body (TBSCertificate) with its saved DER. */
typedef struct x509_cinf_st X509_CINF;
/* The trust data of a "trusted certificate": trusted and rejected purposes,
 * alias and key id. */
typedef struct x509_cert_aux_st X509_CERT_AUX;
/* What a certificate's signature is worth (X509_get_signature_info). */
typedef struct x509_sig_info_st X509_SIG_INFO;
/* The policy tree a verification leaves behind (opaque; <kovrel/x509v3.h>
 * has its calls). */
typedef struct X509_POLICY_TREE_st X509_POLICY_TREE;
/* A verification context (<kovrel/x509_vfy.h> has its calls). */
typedef struct x509_store_ctx_st X509_STORE_CTX;

#define X509_SIG_INFO_VALID 0x1 /* the record has been computed */
#define X509_SIG_INFO_TLS 0x2   /* the signature algorithm is acceptable for TLS */

/* Flags of X509_add_cert and X509_add_certs. */
#define X509_ADD_FLAG_DEFAULT 0
#define X509_ADD_FLAG_UP_REF 0x1  /* take a reference for the stack */
#define X509_ADD_FLAG_PREPEND 0x2 /* insert at the front */
#define X509_ADD_FLAG_NO_DUP 0x4  /* skip a certificate the stack holds (X509_compare) */
#define X509_ADD_FLAG_NO_SS 0x8   /* skip a self-signed certificate */

/* The verification result codes the certificate checks return (the full
 * list is the verifier's). */
#define X509_V_OK 0
#define X509_V_ERR_UNSPECIFIED 1
#define X509_V_ERR_CERT_SIGNATURE_FAILURE 7
#define X509_V_ERR_NO_ISSUER_PUBLIC_KEY 24
#define X509_V_ERR_SUBJECT_ISSUER_MISMATCH 29
#define X509_V_ERR_AKID_SKID_MISMATCH 30
#define X509_V_ERR_AKID_ISSUER_SERIAL_MISMATCH 31
#define X509_V_ERR_KEYUSAGE_NO_CERTSIGN 32
#define X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE 39
#define X509_V_ERR_SUITE_B_INVALID_VERSION 56
#define X509_V_ERR_SUITE_B_INVALID_PUBLIC_KEY_ALGORITHM 57
#define X509_V_ERR_SUITE_B_INVALID_CURVE 58
#define X509_V_ERR_SUITE_B_INVALID_SIGNATURE_ALGORITHM 59
#define X509_V_ERR_SUITE_B_CURVE_NOT_ALLOWED 60
#define X509_V_ERR_SUITE_B_CANNOT_SIGN_P_384_WITH_P_256 61
#define X509_V_ERR_SIGNATURE_ALGORITHM_NOT_FOUND 76
#define X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH 77
/* The codes of the stand-alone checks: name constraints, RFC 3779
 * resources and certificate policies. */
#define X509_V_ERR_OUT_OF_MEM 17
#define X509_V_ERR_INVALID_EXTENSION 41
#define X509_V_ERR_INVALID_POLICY_EXTENSION 42
#define X509_V_ERR_NO_EXPLICIT_POLICY 43
#define X509_V_ERR_RESOURCE_NOT_SUBSET 46
#define X509_V_ERR_PERMITTED_SUBTREE_VIOLATION 47
#define X509_V_ERR_EXCLUDED_SUBTREE_VIOLATION 48
#define X509_V_ERR_SUBTREE_MIN_MAX_UNSUPPORTED 49
#define X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE 51
#define X509_V_ERR_UNSUPPORTED_NAME_SYNTAX 53

/* The Suite B levels of the verification flags (RFC 6460). */
#define X509_V_FLAG_SUITEB_128_LOS_ONLY 0x10000
#define X509_V_FLAG_SUITEB_192_LOS 0x20000
#define X509_V_FLAG_SUITEB_128_LOS 0x30000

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
    NETSCAPE_SPKAC *spkac; /* what the signature covers */
    X509_ALGOR sig_algor;  /* held in the record */
    ASN1_BIT_STRING *signature;
} NETSCAPE_SPKI;

/* A certificate revocation list (RFC 5280 section 5), opaque and reference
 * counted: the signed body with the DER it was decoded from, the signature,
 * and what decoding derives for revocation checking (issuing distribution
 * point, authority key identifier, CRL numbers, each entry's certificate
 * issuer and reason). */
typedef struct X509_crl_st X509_CRL;
/* The signed body (TBSCertList). */
typedef struct X509_crl_info_st X509_CRL_INFO;
/* One revoked certificate: serial, revocation date, entry extensions. */
typedef struct x509_revoked_st X509_REVOKED;
/* The serial lookup and signature check a list uses (replaceable). */
typedef struct x509_crl_method_st X509_CRL_METHOD;
/* A PKCS#10 certification request (RFC 2986), opaque and reference counted. */
typedef struct X509_req_st X509_REQ;
/* The signed body (CertificationRequestInfo). */
typedef struct X509_req_info_st X509_REQ_INFO;

/* The operations of a CRL method; each may be null.  lookup answers 0 (not
 * revoked), 1 (revoked) or 2 (listed with reason removeFromCRL). */
typedef int (*X509_CRL_init_fn)(X509_CRL *crl);
typedef int (*X509_CRL_free_fn)(X509_CRL *crl);
typedef int (*X509_CRL_lookup_fn)(X509_CRL *crl, X509_REVOKED **ret, const ASN1_INTEGER *serial,
                                  const X509_NAME *issuer);
typedef int (*X509_CRL_verify_fn)(X509_CRL *crl, EVP_PKEY *pk);
#define X509_CRL_METHOD_DYNAMIC 0x1 /* made by X509_CRL_METHOD_new */

/* CRLReason (RFC 5280 section 5.3.1); CRL_REASON_NONE: the entry has none. */
#define CRL_REASON_NONE (-1)
#define CRL_REASON_UNSPECIFIED 0
#define CRL_REASON_KEY_COMPROMISE 1
#define CRL_REASON_CA_COMPROMISE 2
#define CRL_REASON_AFFILIATION_CHANGED 3
#define CRL_REASON_SUPERSEDED 4
#define CRL_REASON_CESSATION_OF_OPERATION 5
#define CRL_REASON_CERTIFICATE_HOLD 6
#define CRL_REASON_REMOVE_FROM_CRL 8
#define CRL_REASON_PRIVILEGE_WITHDRAWN 9
#define CRL_REASON_AA_COMPROMISE 10

/* ---- Text printing ---- */

/* The print flags of X509_print_ex and X509_REQ_print_ex: a set bit
 * switches a section off.  The same word carries the unknown-extension
 * field of the extension printer (X509V3_EXT_UNKNOWN_MASK). */
#define X509_FLAG_COMPAT 0UL
#define X509_FLAG_NO_HEADER 0x1UL
#define X509_FLAG_NO_VERSION 0x2UL
#define X509_FLAG_NO_SERIAL 0x4UL
#define X509_FLAG_NO_SIGNAME 0x8UL
#define X509_FLAG_NO_ISSUER 0x10UL
#define X509_FLAG_NO_VALIDITY 0x20UL
#define X509_FLAG_NO_SUBJECT 0x40UL
#define X509_FLAG_NO_PUBKEY 0x80UL
#define X509_FLAG_NO_EXTENSIONS 0x100UL
#define X509_FLAG_NO_SIGDUMP 0x200UL
#define X509_FLAG_NO_AUX 0x400UL
#define X509_FLAG_NO_ATTRIBUTES 0x800UL
#define X509_FLAG_NO_IDS 0x1000UL
#define X509_FLAG_EXTENSIONS_ONLY_KID 0x2000UL /* the extension list shows only the key identifiers */

/* What one PEM block holds (not an item): a certificate, a CRL or a key. */
typedef struct X509_info_st {
    X509 *certificate;
    X509_CRL *crl;
    X509_PKEY *key_container;
    EVP_CIPHER_INFO cipher_info;
    int encrypted_length;
    char *encrypted_data;
} X509_INFO;

/* Netscape's certificate sequence: the type nsCertSequence with a list of
 * certificates. */
typedef struct Netscape_certificate_sequence {
    ASN1_OBJECT *type;
    KOVREL_SK *certs; /* of X509, OPTIONAL */
} NETSCAPE_CERT_SEQUENCE;

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/x509.h>

#endif
