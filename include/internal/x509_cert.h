// The certificate record: its body, validity and trust data as codec items
// (crypto/x509/x_x509.cpp), the values the extension cache derives once
// from the extensions (crypto/x509/v3_purp.cpp), and the calls the X.509
// modules share about them.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/ex_data.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/x509.h"

#include <atomic>
#include <cstdint>

// TBSCertificate (RFC 5280 section 4.1): the signed body, with the DER it
// was decoded from (enc) while no setter has changed it.
struct x509_cinf_st {
    ASN1_INTEGER *version;  // null: version 1 (encoded by omission)
    ASN1_INTEGER serialNumber;
    X509_ALGOR signature;
    X509_NAME *issuer;
    X509_VAL validity;
    X509_NAME *subject;
    X509_PUBKEY *key;
    ASN1_BIT_STRING *issuerUID;   // or null
    ASN1_BIT_STRING *subjectUID;  // or null
    KOVREL_SK *extensions;        // of X509_EXTENSION, or null
    ASN1_ENCODING enc;
};

// The trust data a "trusted certificate" carries behind its DER.
struct x509_cert_aux_st {
    KOVREL_SK *trust;   // of ASN1_OBJECT, or null
    KOVREL_SK *reject;  // of ASN1_OBJECT, or null
    ASN1_UTF8STRING *alias;
    ASN1_OCTET_STRING *keyid;
    KOVREL_SK *other;  // of X509_ALGOR, or null
};

struct x509_st {
    X509_CINF cert_info;
    X509_ALGOR sig_alg;
    ASN1_BIT_STRING signature;
    X509_SIG_INFO sig_info;
    int32_t references;
    CRYPTO_EXTRA_DATA ex_data;
    // The extension cache: written once, before ext_cached is published
    // (only ext_flags gains bits afterwards: see kvrl::x509::ext_flags_of).
    int32_t path_length;
    int32_t proxy_path_length;
    uint32_t ext_flags;
    uint32_t key_usage;
    uint32_t ext_key_usage;
    uint32_t ns_cert_type;
    // The decoded extension values the cache keeps; the extension cache
    // (v3_purp.cpp) owns their types and frees them.
    ASN1_OCTET_STRING *skid;
    void *akid;                 // AUTHORITY_KEYID
    void *policy_cache;         // X509_POLICY_CACHE, built on first use under the lock
    KOVREL_SK *crldp;           // of DIST_POINT
    KOVREL_SK *altname;         // GENERAL_NAMES
    void *name_constraints;     // NAME_CONSTRAINTS
    KOVREL_SK *ip_addr_blocks;  // of IPAddressFamily
    void *as_ids;               // ASIdentifiers
    unsigned char sha1_digest[20];
    X509_CERT_AUX *aux;
    CRYPTO_LOCK *lock;
    // 0 until the cache is filled; set last, with release ordering, so that
    // a reader that loads it nonzero with acquire ordering sees every cache
    // field above.
    int32_t ext_cached;
    ASN1_OCTET_STRING *distinguishing_id;
    KVRL_LIB_CTX *libctx;  // not owned; null: the opener's default
    char *propq;           // owned copy, or null
};

namespace kvrl::x509 {

// The cache's publication word, read without the lock.
inline bool cache_published(const X509 *x) noexcept {
    return std::atomic_ref<const int32_t>(x->ext_cached).load(std::memory_order_acquire) != 0;
}

// The flag word after publication is read without the lock while the
// policy cache, built later under the lock, may still add
// EXFLAG_INVALID_POLICY (and X509_set_proxy_flag EXFLAG_PROXY): both sides
// go through these.
inline uint32_t ext_flags_of(const X509 *x) noexcept {
    return std::atomic_ref<const uint32_t>(x->ext_flags).load(std::memory_order_relaxed);
}
inline void ext_flags_add(X509 *x, uint32_t flags) noexcept {
    std::atomic_ref<uint32_t>(x->ext_flags).fetch_or(flags, std::memory_order_relaxed);
}

// Marks the body's saved DER stale, so that the next encoding is made
// from its fields.
inline void mark_modified(X509 *x) noexcept { x->cert_info.enc.modified = 1; }

}  // namespace kvrl::x509

extern "C" {

// Frees the decoded extension values of the cache and sets them null.
void kvrl_x509_release_cached_extensions(X509 *x);
// Fills the certificate's extension cache once (the first caller computes
// it under the certificate's lock; every later one reads the published
// values): 1 when it is filled and the certificate is valid; 0 when it is
// marked invalid (X509V3 "invalid certificate" raised by the call that
// computed it only) or its lock cannot be made.
int kvrl_x509v3_cache_extensions(X509 *x);
// Computes the signature information of a certificate into siginf: 1, or
// 0 with a reason.  Only the extension cache calls it.
int x509_sig_info_init(const X509 *x, X509_SIG_INFO *siginf);
// Binds the certificate to a library context and a copy of the property
// query: 1 (also for no certificate), 0 when the query cannot be copied.
int kvrl_x509_set_libctx(X509 *x, KVRL_LIB_CTX *libctx, const char *propq);
// 1 when the two key objects match, else 0 with X509 "key values
// mismatch", "key type mismatch" or "unknown key type".
int kvrl_x509_check_private_key(const EVP_PKEY *x, const EVP_PKEY *k);
// Sets *slot to a new time copied from t (t null: removes the time) and
// *modified to 1 when given; 1, or 0 when the copy fails (slot unchanged).
int kvrl_x509_set1_time(int *modified, ASN1_TIME **slot, const ASN1_TIME *t);
// X509_add_cert on the stack in *slot, made when null ("CRYPTO lib" when
// it cannot be).
int kvrl_x509_add_cert_new(KOVREL_SK **slot, X509 *cert, int flags);
// X509_add_certs on the stack in *slot, made when null.
int kvrl_x509_add_certs_new(KOVREL_SK **slot, const KOVREL_SK *certs, int flags);
// The issuer checks of X509_check_issued without the key-usage step, and
// that step alone: verification codes.
int kvrl_x509_likely_issued(X509 *issuer, X509 *subject);
int kvrl_x509_signing_allowed(const X509 *issuer, const X509 *subject);

// Frees a certificate's policy cache (built by policy tree building on
// first use); called when the certificate is freed or decoded again.
void kvrl_policy_cache_free(X509_POLICY_CACHE *cache);

// The library's clean-up of the purpose table.
void kvrl_x509_purpose_cleanup(void);
// The id of the "cmKGA" purpose (certificate management key generation
// authority), added to the table once, under its lock, when missing; -1
// when it cannot be added.
int kvrl_x509_purpose_cmkga_id(void);

}  // extern "C"

namespace kvrl::x509 {

// Purpose records handed to callers.  A record whose check is one of the
// library's own (every built-in purpose) leaves through a slot as the
// calling opener's copy of it, whose check is the opener's entry (the 68k
// entry in the 68k copy); a copy coming back becomes the record again.  A
// copy is refreshed from its record at every hand-out and lives until the
// library's clean-up.  Records of the application's checks pass as they
// are; without an opener index a record with a library check is handed
// out as null.
struct HandedPurposes {
    static X509_PURPOSE *out(X509_PURPOSE *own) noexcept;
    static X509_PURPOSE *for_m68k(X509_PURPOSE *p) noexcept;
    static X509_PURPOSE *in(X509_PURPOSE *p) noexcept;
    static const X509_PURPOSE *out(const X509_PURPOSE *own) noexcept;
    static const X509_PURPOSE *for_m68k(const X509_PURPOSE *p) noexcept;
    static const X509_PURPOSE *in(const X509_PURPOSE *p) noexcept;
};

}  // namespace kvrl::x509
