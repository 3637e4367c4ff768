// Whether a key slot's certificate, key and chain suit the peer: its
// signature algorithms (RFC 5246 section 7.4.2, RFC 8446 section 4.4.2.2),
// curves (RFC 8422 section 5.1.1), requested certificate types and CA names
// (RFC 5246 section 7.4.4), and Suite B (RFC 6460).  The result is the
// slot's validity word, which the masks and the signature choice read.
#include "ssl_choose.h"
#include "ssl_sigalgs.h"

#include <kovrel/objects.h>
#include <kovrel/x509v3.h>

#include "ssl_cert.h"
#include "ssl_groups.h"

#include <cstring>
#include <span>

namespace kvrl::ssl {

namespace {

// Certificate types of a CertificateRequest (RFC 5246 section 7.4.4,
// RFC 8422 section 5.5).
constexpr unsigned char kCtRsaSign = 1, kCtDssSign = 2, kCtEcdsaSign = 64;
// The RawPublicKey value of RFC 7250, compared with this side's own certificate type to accept a
// slot that holds a key but no certificate.
constexpr unsigned char kCertTypeRpk = 2;
// Required-bit sets: strict (or Suite B) and plain evaluation.
constexpr uint32_t kRequiredStrict =
    slot_ee_signature | slot_ca_signature | slot_ee_param | slot_ca_param | slot_issuer_name | slot_cert_type;
// A caller-supplied chain must gain all of these bits to be marked valid. In the plain set a CA
// signature or issuer name mismatch leaves its bit out of the result but does not block
// slot_valid.
constexpr uint32_t kRequiredPlain = slot_ee_signature | slot_ee_param;
constexpr uint32_t kStrictOrSuiteB = cert_flag_strict | cert_flag_suiteb_mask;
// Signing bits belong to the signature negotiation, not to the chain checks, so evaluation carries
// them over in the slot's word instead of working them out.
constexpr uint32_t kSignBits = slot_sign | slot_explicit_sign;

int sig_nid_of(X509 *x) { return X509_get_signature_nid(x); }

X509 *chain_at(KOVREL_SK *chain, int i) { return static_cast<X509 *>(KOVREL_sk_get(chain, i)); }

bool self_signed(X509 *x) { return (X509_get_extension_flags(x) & EXFLAG_SS) != 0; }

// Whether a shared-list row suits a certificate signature: the same
// combined algorithm, or an RSA-PSS row with the digest of an rsaEncryption
// signature.
bool row_suits(const TLS_SIGALG_RECORD *r, int sig_nid, int hash_nid, int pkey_nid) {
    if (r == nullptr) {
        return false;
    }
    // The zero test keeps a row without a combined algorithm from matching a signature whose NID
    // is itself 0. The second arm covers, for example, a certificate signed with SHA-256 and
    // rsaEncryption against an RSA-PSS row with SHA-256: the combined NIDs differ, but the digest
    // matches and the key is RSA.
    return (r->sig_hash_nid != 0 && r->sig_hash_nid == sig_nid) ||
           (r->sig_nid == NID_RSASSA_PSS && pkey_nid == NID_rsaEncryption && r->hash_nid == hash_nid);
}

// Gives the first table row for a code point, or null for an unknown one. It does not look at the
// usable flag, so callers test that themselves.
const TLS_SIGALG_RECORD *first_row(const SSL_CTX *ctx, uint16_t code) {
    for (size_t i = 0; i < ctx->sigalg_table_len; ++i) {
        if (ctx->sigalg_table[i].code_point == code) {
            return &ctx->sigalg_table[i];
        }
    }
    return nullptr;
}

// A missing shared list becomes an empty span, so loops over it simply find no match.
std::span<const TLS_SIGALG_RECORD *const> shared_rows(const SSL_CONNECTION *s) {
    return s->shared_sigalgs != nullptr
               ? std::span<const TLS_SIGALG_RECORD *const>(s->shared_sigalgs, s->shared_sigalgs_len)
               : std::span<const TLS_SIGALG_RECORD *const>();
}

bool shared_has_sig_hash(const SSL_CONNECTION *s, int sig_hash_nid) {
    for (const TLS_SIGALG_RECORD *r : shared_rows(s)) {
        if (r != nullptr && r->sig_hash_nid == sig_hash_nid) {
            return true;
        }
    }
    return false;
}

// The implied pair (key type, certificate signature) of a slot when the
// peer sent no signature list (RFC 5246 section 7.4.1.4.1); -1 when none.
struct ImpliedPair {
    int key_nid;
    int sig_nid;
};
// The case numbers are key slot indexes and must stay in step with the slot order. A slot without
// a case gets -1, which tls1_check_cert_signature_alg takes as "accept any signature"; 0 could not
// serve here, since it means "consult the lists".
ImpliedPair implied_pair(size_t slot) {
    switch (slot) {
    case 0:
        return {NID_rsaEncryption, NID_RSA_SHA1};
    case 2:
        return {NID_DSA, NID_DSA_SHA1};
    case 3:
        return {NID_id_ecPublicKey, NID_ecdsa_with_SHA1};
    case 4:
        return {NID_gost2001, NID_id_GostR3411_94_with_GostR3410_2001};
    case 5:
        return {NID_gost2012_256, NID_id_tc26_signwithdigest_gost3410_2012_256};
    case 6:
        return {NID_gost2012_512, NID_id_tc26_signwithdigest_gost3410_2012_512};
    default:
        return {0, -1};
    }
}

// Whether a configured list holds a usable SHA-1 scheme for the key type.
bool configured_has_sha1_for(const SSL_CONNECTION *s, int key_nid) {
    const SSL_CERT *c = s->cert;
    for (size_t i = 0; i < c->configured_sigalgs_count; ++i) {
        const TLS_SIGALG_RECORD *r = first_row(s->base.ctx, c->configured_sigalgs[i]);
        if (r != nullptr && r->usable != 0 && r->hash_nid == NID_SHA1 && r->sig_nid == key_nid) {
            return true;
        }
    }
    return false;
}

bool key_is(const EVP_PKEY *pk, const char *type) { return EVP_PKEY_has_type_name(pk, type) == 1; }

// Compares the DER encodings byte for byte, so names that differ in string type or letter case are
// different. A null name or a failed encoding counts as no match.
bool name_equal(const X509_NAME *a, const X509_NAME *b) {
    const unsigned char *da = nullptr;
    const unsigned char *db = nullptr;
    size_t la = 0;
    size_t lb = 0;
    if (a == nullptr || b == nullptr || X509_NAME_get0_der(a, &da, &la) <= 0 || X509_NAME_get0_der(b, &db, &lb) <= 0) {
        return false;
    }
    return la == lb && std::memcmp(da, db, la) == 0;
}

// TLS 1.2 or later, and not DTLS: where signature lists apply to chains.
bool tls12_or_later(const SSL_CONNECTION *s) { return !is_dtls(s) && s->version >= TLS1_2_VERSION; }

}  // namespace

// The implied argument selects the test: -1 accepts every certificate, a positive NID must equal
// the certificate's signature exactly, and 0 consults the peer's lists. A self-signed certificate
// passes in all three modes.
int tls1_check_cert_signature_alg(const SSL_CONNECTION *s, X509 *x, int implied) {
    if (implied == -1 || self_signed(x)) {
        return 1;
    }
    const int sig_nid = sig_nid_of(x);
    if (implied != 0) {
        return sig_nid == implied ? 1 : 0;
    }
    int hash_nid = 0;
    int pkey_nid = 0;
    if (OBJ_find_sigid_algs(sig_nid, &hash_nid, &pkey_nid) == 0) {
        // With both NIDs cleared the RSA-PSS arm of row_suits cannot match, which leaves the
        // combined algorithm as the one way to pass.
        hash_nid = pkey_nid = 0;
    }
    const SSL_TLS_STATE &st = s->tls_state;
    // A separate certificate signature list from a TLS 1.3 peer decides alone: if nothing in it
    // matches, the answer is 0 with no second try on the shared list. Its entries are raw code
    // points, hence the table lookup and the usable test.
    if (is_tls13(s) && st.peer_cert_sigalgs != nullptr) {
        for (size_t i = 0; i < st.peer_cert_sigalgs_len; ++i) {
            const TLS_SIGALG_RECORD *r = first_row(s->base.ctx, st.peer_cert_sigalgs[i]);
            if (r != nullptr && r->usable != 0 && row_suits(r, sig_nid, hash_nid, pkey_nid)) {
                return 1;
            }
        }
        return 0;
    }
    for (const TLS_SIGALG_RECORD *r : shared_rows(s)) {
        if (row_suits(r, sig_nid, hash_nid, pkey_nid)) {
            return 1;
        }
    }
    return 0;
}

// Returns 1 if the certificate's key may be used as far as curves go. A certificate whose key
// cannot be read fails, while a key that is not EC has no curve to check and passes. The digest
// rule of Suite B applies to the end-entity certificate, so CA certificates are called with is_ee
// 0.
int tls1_check_cert_ec_group(const SSL_CONNECTION *s, X509 *x, int is_ee) {
    EVP_PKEY *pk = X509_get0_pkey(x);
    if (pk == nullptr) {
        return 0;
    }
    if (!key_is(pk, "EC")) {
        return 1;
    }
    const uint16_t group = tls1_nid_to_group_id(ssl_get_pkey_group_nid(pk));
    if (tls1_check_group_allowed(s, group, s->server == 0 ? 1 : 0) == 0) {
        return 0;
    }
    if (is_ee != 0 && s->cert != nullptr && (s->cert->cert_flags & cert_flag_suiteb_mask) != 0) {
        // RFC 6460 section 3: P-256 signs with SHA-256, P-384 with SHA-384.
        if (group == 23) {
            // Having the right curve is not enough: a P-256 leaf fails if the shared list offers
            // ECDSA with SHA-384 but not with SHA-256.
            return shared_has_sig_hash(s, NID_ecdsa_with_SHA256) ? 1 : 0;
        }
        if (group == 24) {
            return shared_has_sig_hash(s, NID_ecdsa_with_SHA384) ? 1 : 0;
        }
        return 0;
    }
    return 1;
}

// Tests the issuer of one certificate, not its subject. An empty list yields 0, so the caller must
// handle "no names sent" before calling.
int ssl_issuer_in_ca_names(const KOVREL_SK *names, X509 *x) {
    const X509_NAME *issuer = X509_get0_issuer(x);
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        if (name_equal(static_cast<const X509_NAME *>(KOVREL_sk_get(names, i)), issuer)) {
            return 1;
        }
    }
    return 0;
}

// Works in two modes. With evaluate_given it judges the caller's certificate, key and chain,
// collects every bit it can and leaves the slot's stored word alone. Otherwise it judges what a
// slot holds, gives up at the first failed check and writes the outcome to the slot's validity
// word.
uint32_t tls1_evaluate_chain(SSL_CONNECTION *s, X509 *x, EVP_PKEY *pk, KOVREL_SK *chain, int idx) {
    const SSL_CERT *c = s->cert;
    if (c == nullptr) {
        return 0;
    }
    uint32_t *valid = key_slot_validity(s);
    uint32_t *pvalid = nullptr;
    // Also serves as the mode switch below: zero means a slot is being judged and a failed check
    // ends the evaluation, nonzero means failures just leave their bit unset.
    uint32_t required = 0;
    bool strict = false;
    size_t slot = 0;
    uint32_t rv = 0;

    if (idx == evaluate_given) {
        if (x == nullptr || pk == nullptr) {
            return 0;
        }
        if (ssl_cert_find_slot_for_key(pk, &slot, s->base.ctx) == nullptr) {
            slot = 0;
        }
        required = (c->cert_flags & kStrictOrSuiteB) != 0 ? kRequiredStrict : kRequiredPlain;
        strict = true;
    } else {
        if (idx == evaluate_current) {
            // The index of the current slot is recovered from its distance to the start of the
            // slot array, so current_key must point into key_slots.
            slot = size_t(c->current_key - c->key_slots);
        } else if (idx >= 0) {
            slot = size_t(idx);
        }
        if (slot >= c->key_slot_count) {
            return 0;
        }
        const SSL_CERT_KEY_SLOT &k = c->key_slots[slot];
        x = k.certificate;
        pk = k.private_key;
        chain = k.chain;
        strict = (c->cert_flags & kStrictOrSuiteB) != 0;
    }
    if (valid != nullptr && slot < c->key_slot_count) {
        pvalid = &valid[slot];
    }
    if (idx != evaluate_given) {
        const uint8_t own_type =
            s->server != 0 ? s->extension_state.server_cert_type : s->extension_state.client_cert_type;
        // A bare key has no chain to judge, so the answer is given before the checks below, which
        // would reject the null certificate. The stored word is replaced whole, signing bits
        // included.
        if (own_type == kCertTypeRpk && pk != nullptr && x == nullptr) {
            if (pvalid != nullptr) {
                *pvalid = slot_rpk;
            }
            return slot_rpk;
        }
    }

    // The checks sit in a lambda so that an early return skips slot_valid yet still reaches the
    // signing bits and the write-back after it.
    [&] {
        if (x == nullptr || pk == nullptr) {
            return;
        }
        // Suite B: the whole chain on the curves and digests of its level.
        if ((c->cert_flags & cert_flag_suiteb_mask) != 0) {
            // For a supplied chain Suite B conformance joins the required bits, so a failure there
            // is reported by a missing slot_suiteb and slot_valid.
            if (required != 0) {
                required |= slot_suiteb;
            }
            int depth = 0;
            if (X509_check_suiteb_chain(&depth, x, chain, c->cert_flags & cert_flag_suiteb_mask) == X509_V_OK) {
                rv |= slot_suiteb;
            } else if (required == 0) {
                return;
            }
        }

        if (tls12_or_later(s) && strict) {
            int implied = 0;
            bool skip = false;
            const SSL_TLS_STATE &st = s->tls_state;
            // With neither list from the peer, the slot's SHA-1 default is the one signature
            // accepted. In slot 0, for example, a certificate signed by RSA with SHA-256 then
            // fails, as its NID is not NID_RSA_SHA1.
            if (st.peer_sigalgs == nullptr && st.peer_cert_sigalgs == nullptr) {
                const ImpliedPair p = implied_pair(slot);
                implied = p.sig_nid;
                if (p.sig_nid > 0 && c->configured_sigalgs != nullptr && !configured_has_sha1_for(s, p.key_nid)) {
                    if (required == 0) {
                        return;
                    }
                    // The configured list rules out the SHA-1 default, so no signature can suit.
                    // Skipping leaves both signature bits unset, which denies slot_valid to a
                    // supplied chain.
                    skip = true;
                }
            }
            if (!skip) {
                // In TLS 1.3 the leaf needs a scheme that fits both certificate and key. A miss
                // there does not end a slot's evaluation, unlike in TLS 1.2; the bit is merely
                // left out.
                const bool ok = is_tls13(s) ? tls13_find_sigalg_for_cert(s, x, pk) != nullptr
                                            : tls1_check_cert_signature_alg(s, x, implied) != 0;
                if (ok) {
                    rv |= slot_ee_signature;
                } else if (required == 0 && !is_tls13(s)) {
                    return;
                }
                // Set first and withdrawn at the first unsuitable certificate, so an empty chain
                // keeps the bit.
                rv |= slot_ca_signature;
                for (int i = 0; i < KOVREL_sk_count(chain); ++i) {
                    if (tls1_check_cert_signature_alg(s, chain_at(chain, i), implied) == 0) {
                        if (required == 0) {
                            return;
                        }
                        rv &= ~slot_ca_signature;
                        break;
                    }
                }
            }
        } else if (required != 0) {
            // Signature lists do not apply to this protocol version, so the bits are granted;
            // otherwise they would block slot_valid as required but unset.
            rv |= slot_ee_signature | slot_ca_signature;
        }

        if (tls1_check_cert_ec_group(s, x, 1) != 0) {
            rv |= slot_ee_param;
        } else if (required == 0) {
            return;
        }

        if (s->server != 0) {
            if (strict) {
                rv |= slot_ca_param;
                for (int i = 0; i < KOVREL_sk_count(chain); ++i) {
                    if (tls1_check_cert_ec_group(s, chain_at(chain, i), 0) == 0) {
                        if (required == 0) {
                            return;
                        }
                        rv &= ~slot_ca_param;
                        break;
                    }
                }
            }
            // Certificate types and CA names come from a CertificateRequest, which a server does
            // not receive, so nothing can speak against them.
            rv |= slot_issuer_name | slot_cert_type;
        } else {
            // A client does not check the curves of its CA certificates; the bit is granted so
            // that the strict required set can still be met.
            rv |= slot_ca_param;
            if (!strict) {
                rv |= slot_issuer_name | slot_cert_type;
            } else {
                unsigned char want = 0;
                if (key_is(pk, "RSA")) {
                    want = kCtRsaSign;
                } else if (key_is(pk, "DSA")) {
                    want = kCtDssSign;
                } else if (key_is(pk, "EC")) {
                    want = kCtEcdsaSign;
                }
                // A key that is not RSA, DSA or EC has no type value here and passes. For the
                // others, a missing type list is a mismatch.
                if (want == 0 || (s->tls_state.received_cert_types != nullptr &&
                                  std::memchr(s->tls_state.received_cert_types, want,
                                              s->tls_state.received_cert_types_len) != nullptr)) {
                    rv |= slot_cert_type;
                } else if (required == 0) {
                    return;
                }
                const KOVREL_SK *names = s->tls_state.received_ca_names;
                bool named = KOVREL_sk_count(names) <= 0 || ssl_issuer_in_ca_names(names, x) != 0;
                for (int i = 0; !named && i < KOVREL_sk_count(chain); ++i) {
                    named = ssl_issuer_in_ca_names(names, chain_at(chain, i)) != 0;
                }
                if (named) {
                    rv |= slot_issuer_name;
                } else if (required == 0) {
                    return;
                }
            }
        }

        if (required != 0 && (rv & required) != required) {
            return;
        }
        rv |= slot_valid;
    }();

    // From TLS 1.2 on, the signing bits depend on negotiation and are taken from the slot's stored
    // word. Earlier versions and DTLS get both unconditionally.
    if (tls12_or_later(s)) {
        rv |= pvalid != nullptr ? *pvalid & kSignBits : 0;
    } else {
        rv |= kSignBits;
    }
    // A valid slot stores its full word. An invalid one keeps its signing bits alone, so that a
    // later evaluation still finds them, and the caller gets 0 instead of a partial set.
    if (required == 0 && pvalid != nullptr) {
        if ((rv & slot_valid) != 0) {
            *pvalid = rv;
        } else {
            *pvalid &= kSignBits;
            rv = 0;
        }
    } else if (required == 0 && (rv & slot_valid) == 0) {
        rv = 0;
    }
    // For a supplied chain the bits gathered are returned even without slot_valid, which lets the
    // caller see which checks passed.
    return rv;
}

// The return values are dropped because each call leaves its result in the slot's validity word.
// Slots past the built-in ones are not visited.
void tls1_evaluate_all_chains(SSL_CONNECTION *s) {
    for (int i = 0; i < int(builtin_key_slots); ++i) {
        tls1_evaluate_chain(s, nullptr, nullptr, nullptr, i);
    }
}

}  // namespace kvrl::ssl

extern "C" {

// Returns 0 if no connection can be had from s. The result is a bit set, so nonzero does not mean
// valid: the caller has to test slot_valid.
int SSL_evaluate_chain(SSL *s, X509 *x, EVP_PKEY *pk, KOVREL_SK *chain) {
    SSL_CONNECTION *sc = kvrl::ssl::connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    return static_cast<int>(kvrl::ssl::tls1_evaluate_chain(sc, x, pk, chain, kvrl::ssl::evaluate_given));
}

}  // extern "C"
