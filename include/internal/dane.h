// DANE TLSA matching (RFC 6698, RFC 7671): the DANE data the TLS layer
// attaches to a verification context, and the matching that verification
// runs over it.  The context's steps (the leaf step before chain building,
// issuer and trust-anchor matches, the bare trust-anchor key search, raw
// public keys) call these with the context's own fields.
#pragma once

#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <cstddef>
#include <cstdint>

namespace kvrl::dane {

// Certificate usages (RFC 7218) and their mask bits (1 << usage).
constexpr uint8_t kPkixTa = 0, kPkixEe = 1, kDaneTa = 2, kDaneEe = 3;
constexpr uint32_t kEeMask = 10, kTaMask = 5, kPkixMask = 3, kDaneMask = 12;
constexpr uint8_t kSelectorCert = 0, kSelectorSpki = 1;
constexpr uint8_t kMatchingFull = 0;

// One TLSA record: usage, selector, matching type, association data, and
// for DANE-TA SubjectPublicKeyInfo full records the decoded key.
struct tlsa_record {
    uint8_t usage;
    uint8_t selector;
    uint8_t matching_type;
    const unsigned char *data;
    size_t data_length;
    EVP_PKEY *public_key;  // or null
};

// Per matching type 0 to mdmax: the digest (null for full) and its ordinal
// (a higher ordinal is preferred).
struct MatchingTypes {
    const EVP_MD *const *mdevp;
    const uint8_t *mdord;
    uint8_t mdmax;
};

}  // namespace kvrl::dane

// The DANE record the TLS layer attaches to a verification context
// (SSL_DANE, X509_STORE_CTX_set0_dane): what it fills before verification
// (the matching types, the records in its order, the certificates of
// trust-anchor records, the usage mask, the flags) and what verification
// records for it to read afterwards (the matched record, certificate and
// depths).  The TLS layer owns the records, the certificates and the
// record itself; verification only holds the reference on the matched
// certificate, released by kvrl::dane::reset.
struct ssl_dane_st {
    const kvrl::dane::MatchingTypes *dctx;
    KOVREL_SK *trecs;                      // of kvrl::dane::tlsa_record, best digest first within a usage and selector
    KOVREL_SK *certs;                      // of X509: extra certificates from trust-anchor records, or null
    const kvrl::dane::tlsa_record *mtlsa;  // the matched record, or null
    X509 *mcert;                           // held reference to the matched certificate, or null
    uint32_t umask;                        // sum of 1 << usage over the records
    int mdpth;                             // depth of the match; -1 none
    int pdpth;                             // depth at which PKIX trust was found; -1 none
    unsigned long flags;                   // kFlagNoEeNameChecks
};

namespace kvrl::dane {

// The DANE data as verification reads and writes it.
using Data = ssl_dane_st;

// Flags bit 0: a DANE-EE match of the leaf is the whole check, without
// the expected host names, e-mail addresses and IP addresses (RFC 7671
// section 5.1: DANE-EE binds the key to the service, not to a name).
constexpr unsigned long kFlagNoEeNameChecks = 1;

// DANE counts as on when the context has DANE data with a record.
inline bool on(const Data *dane) { return dane != nullptr && KOVREL_sk_count(dane->trecs) > 0; }

// Forgets the outcome of an earlier verification.
void reset(Data &dane) noexcept;

// Forgets a match and a PKIX depth at or above depth (the chain above it
// was pruned for another try); the matched record goes with the match.
void forget_from(Data &dane, int depth) noexcept;

// Matches cert at depth against the context's DANE data (the context's
// num_untrusted tells whether cert came from the trust store): 1 when a
// DANE usage record matched; 0 when nothing did or a PKIX usage record did
// (then recorded while no match is); -1 on an internal error (X509 "bad
// selector" or a failed encoding or digest).
int dane_match(X509_STORE_CTX *ctx, X509 *cert, int depth) noexcept;

// Matches a raw public key against the DANE-EE SubjectPublicKeyInfo
// records: 1 (recorded at depth 0), 0 none, -1 internal error.
int match_raw_key(Data &dane, EVP_PKEY *key) noexcept;

// The first DANE-TA SubjectPublicKeyInfo full record whose key verifies
// cert's signature, or null.
const tlsa_record *bare_key_signer(const Data &dane, X509 *cert) noexcept;

}  // namespace kvrl::dane
