// DANE TLSA matching (RFC 6698, RFC 7671): certificates and raw public keys
// against the TLSA records, at the chain depths their usages allow.
#include "internal/dane.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"
#include "internal/x509_vfy.h"

#include <cstring>

namespace kvrl::dane {

namespace {

const tlsa_record *tlsa_at(const KOVREL_SK *sk, int i) {
    return static_cast<const tlsa_record *>(KOVREL_sk_get(sk, i));
}

using Der = kvrl::OwnedBlock<unsigned char>;

// The encoding the selector names (errors raised under this name).
Der dane_i2d(X509 *cert, uint8_t selector, int &len) {
    // The encoders allocate a buffer when given a null cell; the Der returned at the end owns it
    // and frees it.
    unsigned char *buf = nullptr;
    switch (selector) {
    case kSelectorCert:
        len = i2d_X509(cert, &buf);
        break;
    case kSelectorSpki:
        // Only the SubjectPublicKeyInfo is encoded, so a record with this selector goes on
        // matching when a certificate is reissued with the same key.
        len = i2d_X509_PUBKEY(cert->cert_info.key, &buf);
        break;
    default:
        KVRL_RAISE(ERR_LIB_X509, X509_R_BAD_SELECTOR);
        return nullptr;
    }
    if (len < 0 || buf == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return Der(buf);
}

// A record whose matching type lies beyond the digest table is never
// compared: its index would read past the table.
bool known_mtype(const Data &dane, uint8_t mtype) { return dane.dctx != nullptr && mtype <= dane.dctx->mdmax; }

// The bytes compared with the records of a matching type: the encoding
// itself, or its digest into mdbuf.
bool comparison_bytes(const Data &dane, uint8_t mtype, const unsigned char *der, int len, unsigned char *mdbuf,
                      const unsigned char *&cmp, size_t &cmplen) {
    const EVP_MD *md = dane.dctx->mdevp[mtype];
    // No digest under this matching type means the record holds the full data. cmp then points
    // straight into der, so it is valid only as long as that encoding lives.
    if (md == nullptr) {
        cmp = der;
        cmplen = static_cast<size_t>(len);
        return true;
    }
    unsigned int n = 0;
    // mdbuf has to hold the largest digest; both callers size it with EVP_MAX_MD_SIZE.
    if (!EVP_Digest(der, static_cast<size_t>(len), mdbuf, &n, md, nullptr)) {
        return false;
    }
    cmp = mdbuf;
    cmplen = n;
    return true;
}

bool equal(const unsigned char *a, size_t alen, const tlsa_record *t) {
    // Lengths are compared first, so memcmp never reads past the shorter side, and the zero-length
    // test keeps it from being given null pointers.
    return alen == t->data_length && (alen == 0 || std::memcmp(a, t->data, alen) == 0);
}

}  // namespace

void reset(Data &dane) noexcept {
    // mcert holds a reference of its own, while mtlsa merely points at a record in trecs; hence
    // one is freed and the other just cleared. A depth of -1 means no match.
    X509_free(dane.mcert);
    dane.mcert = nullptr;
    dane.mtlsa = nullptr;
    dane.mdpth = -1;
    dane.pdpth = -1;
}

void forget_from(Data &dane, int depth) noexcept {
    // Drops what was found at this depth or higher and keeps the rest. With depth 2, a match at 3
    // is forgotten and one at 1 stays; an unset depth of -1 is below any real one.
    if (dane.mdpth >= depth) {
        X509_free(dane.mcert);
        dane.mcert = nullptr;
        dane.mtlsa = nullptr;
        dane.mdpth = -1;
    }
    if (dane.pdpth >= depth) {
        dane.pdpth = -1;
    }
}

int dane_match(X509_STORE_CTX *ctx, X509 *cert, int depth) noexcept {
    Data &dane = *ctx->dane;
    // One bit stands for each certificate usage. The leaf at depth 0 can meet only end-entity
    // usages, and certificates above it only trust-anchor ones.
    uint32_t mask = depth == 0 ? kEeMask : kTaMask;
    // A certificate from the trust store is matched by the PKIX usages
    // only, and those only until something matched.
    if (depth >= ctx->num_untrusted) {
        mask &= kPkixMask;
    }
    if (dane.mdpth >= 0) {
        mask &= ~kPkixMask;
    }
    // When no record has a usage that is still allowed here, the certificate is neither encoded
    // nor hashed.
    if ((mask & dane.umask) == 0) {
        return 0;
    }
    // No record field can equal -1, so the first usable record sets up everything. The loop keeps
    // the last encoding and digest, and takes a group's rank from its first record, so it counts
    // on records of one usage and selector standing together with the best-ranked digest first.
    int usage = -1, selector = -1, mtype = -1;
    unsigned ordinal = 0;
    Der der;
    int derlen = 0;
    unsigned char mdbuf[EVP_MAX_MD_SIZE];
    const unsigned char *cmp = nullptr;
    size_t cmplen = 0;
    int matched = 0;
    for (int i = 0; i < KOVREL_sk_count(dane.trecs); ++i) {
        const tlsa_record *t = tlsa_at(dane.trecs, i);
        if ((mask & (1u << t->usage)) == 0 || !known_mtype(dane, t->matching_type)) {
            continue;
        }
        // A new usage starts a new ranking. The encoding may be kept if the selector is the same,
        // but the bytes to compare are prepared again.
        if (usage != t->usage) {
            usage = t->usage;
            mtype = -1;
            ordinal = dane.dctx->mdord[t->matching_type];
        }
        // Each change of selector needs another encoding. Replacing der frees the old buffer, into
        // which cmp may point, so mtype is reset to make comparison_bytes run before the next
        // comparison.
        if (selector != t->selector) {
            selector = t->selector;
            der = dane_i2d(cert, t->selector, derlen);
            if (der == nullptr) {
                return -1;
            }
            mtype = -1;
            // Example: ranks 2 then 1 in one group set ordinal to 2, and the second record is
            // skipped even when the first did not match. Full-data records are exempt from the
            // ranking.
            ordinal = dane.dctx->mdord[t->matching_type];
        } else if (t->matching_type != kMatchingFull && dane.dctx->mdord[t->matching_type] < ordinal) {
            // Only the best-ranked digest of this usage and selector counts.
            continue;
        }
        // Several records of one matching type in a row share a single digest calculation.
        if (mtype != t->matching_type) {
            mtype = t->matching_type;
            if (!comparison_bytes(dane, t->matching_type, der.get(), derlen, mdbuf, cmp, cmplen)) {
                return -1;
            }
        }
        if (equal(cmp, cmplen, t)) {
            // Only a DANE usage makes the result 1. A PKIX match is recorded below but still
            // returns 0, because ordinary chain validation must succeed as well.
            if (((1u << usage) & kDaneMask) != 0) {
                matched = 1;
            }
            if (matched == 1 || dane.mdpth < 0) {
                // The new reference is taken before the old one is dropped, since both may be the
                // same certificate.
                if (X509_up_ref(cert) == 0) {
                    return -1;
                }
                X509_free(dane.mcert);
                dane.mcert = cert;
                dane.mdpth = depth;
                dane.mtlsa = t;
            }
            // The first matching record decides; later ones are not looked at.
            break;
        }
    }
    return matched;
}

int match_raw_key(Data &dane, EVP_PKEY *key) noexcept {
    // Clears any earlier result first, so a failure or a miss cannot leave an old match standing.
    reset(dane);
    unsigned char *raw = nullptr;
    const int len = i2d_PUBKEY(key, &raw);
    if (len <= 0 || raw == nullptr) {
        return -1;
    }
    Der der(raw);
    unsigned char mdbuf[EVP_MAX_MD_SIZE];
    const unsigned char *cmp = nullptr;
    size_t cmplen = 0;
    int mtype = -1;
    for (int i = 0; i < KOVREL_sk_count(dane.trecs); ++i) {
        const tlsa_record *t = tlsa_at(dane.trecs, i);
        // A bare key has no certificate and no chain, so only end-entity DANE records that
        // describe the public key can apply.
        if (t->usage != kDaneEe || t->selector != kSelectorSpki || !known_mtype(dane, t->matching_type)) {
            continue;
        }
        if (mtype != t->matching_type) {
            mtype = t->matching_type;
            if (!comparison_bytes(dane, t->matching_type, der.get(), len, mdbuf, cmp, cmplen)) {
                return -1;
            }
        }
        if (equal(cmp, cmplen, t)) {
            dane.mtlsa = t;
            // The key counts as the leaf, depth 0; mcert stays null because there is no
            // certificate to hold.
            dane.mdpth = 0;
            return 1;
        }
    }
    return 0;
}

const tlsa_record *bare_key_signer(const Data &dane, X509 *cert) noexcept {
    for (int i = 0; i < KOVREL_sk_count(dane.trecs); ++i) {
        const tlsa_record *t = tlsa_at(dane.trecs, i);
        // Looks for a trust anchor published as a full key and absent from the chain as a
        // certificate. The signature check comes last, after the cheap tests, and must be above
        // zero because errors may be negative. The record returned is borrowed.
        if (t->usage == kDaneTa && t->selector == kSelectorSpki && t->matching_type == kMatchingFull &&
            t->public_key != nullptr && X509_verify(cert, t->public_key) > 0) {
            return t;
        }
    }
    return nullptr;
}

}  // namespace kvrl::dane
