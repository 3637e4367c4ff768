// The records of revocation lists, certification requests and the signed
// public key and challenge (crypto/x509/x_crl.cpp, x_req.cpp, x_spki.cpp):
// their fields, which the codec walks through the items and the list and
// request calls read.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/x509.h"

#include <atomic>
#include <cstdint>

// The extension-cache flags a list shares with certificates.
#ifndef EXFLAG_INVALID
#define EXFLAG_INVALID 0x80
#endif
#ifndef EXFLAG_SET
#define EXFLAG_SET 0x100
#endif
#ifndef EXFLAG_CRITICAL
#define EXFLAG_CRITICAL 0x200
#endif
#ifndef EXFLAG_FRESHEST
#define EXFLAG_FRESHEST 0x1000
#endif
#ifndef EXFLAG_NO_FINGERPRINT
#define EXFLAG_NO_FINGERPRINT 0x100000
#endif

// What the issuing distribution point says (idp_flags).
inline constexpr int32_t IDP_PRESENT = 0x1;
inline constexpr int32_t IDP_INVALID = 0x2;  // contradictory or empty
inline constexpr int32_t IDP_ONLYUSER = 0x4;
inline constexpr int32_t IDP_ONLYCA = 0x8;
inline constexpr int32_t IDP_ONLYATTR = 0x10;
inline constexpr int32_t IDP_INDIRECT = 0x20;
inline constexpr int32_t IDP_REASONS = 0x40;

// CRLReason values (RFC 5280 section 5.3.1) the lookup reads.
#ifndef CRL_REASON_NONE
#define CRL_REASON_NONE (-1)
#endif
#ifndef CRL_REASON_REMOVE_FROM_CRL
#define CRL_REASON_REMOVE_FROM_CRL 8
#endif

// TBSCertList (RFC 5280 section 5.1.2).  The body keeps the DER it was
// decoded from until a setter marks it modified.
struct X509_crl_info_st {
    ASN1_INTEGER *version;  // null: version 1
    X509_ALGOR sig_alg;     // the signature algorithm named inside the body
    X509_NAME *issuer;
    ASN1_TIME *lastUpdate;  // thisUpdate
    ASN1_TIME *nextUpdate;  // or null
    KOVREL_SK *revoked;     // of X509_REVOKED, or null
    KOVREL_SK *extensions;  // of X509_EXTENSION, or null
    ASN1_ENCODING enc;
};

// One revokedCertificates entry, with what the list's decoding derives for
// it.
struct x509_revoked_st {
    ASN1_INTEGER *serialNumber;
    ASN1_TIME *revocationDate;
    KOVREL_SK *extensions;  // of X509_EXTENSION, or null
    KOVREL_SK *issuer;      // GENERAL_NAMES borrowed from the list's issuers, or null
    int32_t reason;         // CRLReason, CRL_REASON_NONE when absent
    int32_t sequence;       // the position after the last X509_CRL_sort
};

struct x509_crl_method_st {
    int32_t flags;  // X509_CRL_METHOD_DYNAMIC for one made by X509_CRL_METHOD_new
    int (*crl_init)(X509_CRL *crl);
    int (*crl_free)(X509_CRL *crl);
    int (*crl_lookup)(X509_CRL *crl, X509_REVOKED **ret, const ASN1_INTEGER *serial, const X509_NAME *issuer);
    int (*crl_verify)(X509_CRL *crl, EVP_PKEY *pk);
};

struct X509_crl_st {
    X509_CRL_INFO crl;
    X509_ALGOR sig_alg;
    ASN1_BIT_STRING *signature;
    int32_t references;
    uint32_t flags;                     // EXFLAG_*
    struct AUTHORITY_KEYID_st *akid;    // AUTHORITY_KEYID (kovrel/x509v3.h)
    struct ISSUING_DIST_POINT_st *idp;  // ISSUING_DIST_POINT
    int32_t idp_flags;
    int32_t idp_reasons;
    ASN1_INTEGER *crl_number;
    ASN1_INTEGER *base_crl_number;
    KOVREL_SK *issuers;  // of GENERAL_NAMES, the entries' certificate issuers
    unsigned char sha1_hash[20];
    const X509_CRL_METHOD *meth;
    void *meth_data;
    CRYPTO_LOCK *lock;
    KVRL_LIB_CTX *libctx;  // not owned
    char *propq;
    // Once-guard of the entries' order: nonzero (stored with release
    // ordering under lock, read with acquire ordering) once the entry stack
    // is known sorted, so lookups on a shared list sort it exactly once.
    uint32_t entries_sorted;
};

// CertificationRequestInfo (RFC 2986 section 4.1).
struct X509_req_info_st {
    ASN1_ENCODING enc;
    ASN1_INTEGER *version;  // 0: version 1
    X509_NAME *subject;
    X509_PUBKEY *pubkey;
    KOVREL_SK *attributes;  // of X509_ATTRIBUTE
};

struct X509_req_st {
    X509_REQ_INFO req_info;
    X509_ALGOR sig_alg;
    ASN1_BIT_STRING *signature;
    int32_t references;
    CRYPTO_LOCK *lock;
    ASN1_OCTET_STRING *distinguishing_id;  // for SM2 verification, or null
    KVRL_LIB_CTX *libctx;                  // not owned
    char *propq;
};

// Derives again what decoding derives for revocation checking (issuing
// distribution point, key identifier, CRL numbers, critical extensions,
// the entries' certificate issuers and reasons) and the SHA-1 fingerprint,
// from the list's current fields: signing and the extension setters call
// it, so that a list built or changed in memory is checked as it would be
// after a DER round trip.  What would make such a list undecodable marks
// it EXFLAG_INVALID instead; nothing is left on the error queue.  The
// method's crl_init is not called again.
void kvrl_x509_crl_refresh(X509_CRL *crl);

// Binds a list or request to a library context and a copy of the query:
// 1 (also for none), 0 when the query cannot be copied.
int kvrl_x509_crl_set_libctx(X509_CRL *crl, KVRL_LIB_CTX *libctx, const char *propq);
int kvrl_x509_req_set_libctx(X509_REQ *req, KVRL_LIB_CTX *libctx, const char *propq);
// The extensions in the request's attribute of the NID, as a new list; an
// empty list when there is no such attribute; null ("wrong type" for a
// value that is no SEQUENCE, or the DER error).
KOVREL_SK *kvrl_x509_req_get1_extensions_by_nid(const X509_REQ *req, int nid);

namespace kvrl::x509 {
// The order of revoked entries by serial number (X509_REVOKED_cmp), as the
// entry stacks' comparator.
int revoked_order(const void *a, const void *b);
}  // namespace kvrl::x509

// The entry order is known sorted (acquire: the sort that set it is seen).
inline bool kvrl_crl_entries_sorted(const X509_CRL *crl) noexcept {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t &>(crl->entries_sorted)).load(std::memory_order_acquire) != 0;
}
// Clears the guard: the entry stack changed (setters are not locked).
inline void kvrl_crl_entries_changed(X509_CRL *crl) noexcept {
    std::atomic_ref<uint32_t>(crl->entries_sorted).store(0, std::memory_order_release);
}
