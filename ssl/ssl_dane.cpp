// DANE (RFC 6698 with the operational rules of RFC 7671): the matching
// types of a context, enabling DANE on a connection with its base domain,
// the TLSA records the application found in DNS, the flags, and the match
// that peer verification recorded.  The library does no DNS lookups; the
// records reach peer verification through the connection's DANE state.
#include "ssl_cert.h"

#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/dane.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <climits>
#include <cstring>

namespace kvrl::ssl {

namespace {

using kvrl::dane::tlsa_record;

// The connection control command that sets the server name to send.
constexpr uint32_t kSetServerNameHost = 55;

// Ranks a matching type for insertion_index. A type beyond the context's table, or a context
// without an order table, ranks 0, the same as full data. The table has dane_max_matching_type + 1
// entries, so the range test has to pass before it is indexed.
uint8_t ordinal_of(const SSL_CTX *ctx, uint8_t mtype) {
    return mtype <= ctx->dane_max_matching_type && ctx->dane_digest_order != nullptr ? ctx->dane_digest_order[mtype]
                                                                                     : 0;
}

// Where a record with the given usage, selector and ordinal goes: after
// every record that sorts before it, before existing equal ones.
int insertion_index(const SSL_CONNECTION *s, const tlsa_record &t) {
    const SSL_CTX *ctx = s->base.ctx;
    const uint8_t ord = ordinal_of(ctx, t.matching_type);
    const int n = KOVREL_sk_count(s->dane.tlsa_records);
    int i = 0;
    // The list is kept in descending order of usage, then selector, then ordinal. Each continue
    // passes a record that ranks higher, and each break stops at the first that does not. With the
    // built-in digests, adding 3 1 1 to a list of 3 1 2, 3 1 0, 2 0 1 passes 3 1 2 (ordinal 2 over
    // 1), stops at 3 1 0 (ordinal 0) and yields index 1.
    for (; i < n; ++i) {
        const tlsa_record *r = static_cast<const tlsa_record *>(KOVREL_sk_get(s->dane.tlsa_records, i));
        if (r->usage != t.usage) {
            if (r->usage > t.usage) {
                continue;
            }
            break;
        }
        if (r->selector != t.selector) {
            if (r->selector > t.selector) {
                continue;
            }
            break;
        }
        if (ordinal_of(ctx, r->matching_type) > ord) {
            continue;
        }
        break;
    }
    return i;
}

// Checks the record's fields before anything is allocated: 1, 0 (reason
// raised) or -1 (not enabled).
int check_record(const SSL_CONNECTION *s, uint8_t usage, uint8_t selector, uint8_t mtype, const unsigned char *data,
                 size_t dlen) {
    // The record list doubles as the enabled marker, so a null list is reported as -1, apart from
    // the 0 that a bad record gets.
    if (s->dane.tlsa_records == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_NOT_ENABLED);
        return -1;
    }
    // This bound also keeps the conversion of the length to long in decode_full from losing bits
    // where long has 32.
    if (dlen > static_cast<size_t>(INT_MAX)) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_TLSA_BAD_DATA_LENGTH);
        return 0;
    }
    // Refusing larger usages here also keeps the shift that builds usage_mask in dane_tlsa_add
    // within range.
    if (usage > dane::kDaneEe) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_TLSA_BAD_CERTIFICATE_USAGE);
        return 0;
    }
    if (selector > dane::kSelectorSpki) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_TLSA_BAD_SELECTOR);
        return 0;
    }
    // Full data has no digest, so its content is checked by decode_full instead. Another type
    // needs a digest in the table, and an entry inside the table can still be null: a gap left
    // when dane_mtype_set grew it, or a digest that was not found by name.
    if (mtype != dane::kMatchingFull) {
        const SSL_CTX *ctx = s->base.ctx;
        const EVP_MD *md = mtype <= ctx->dane_max_matching_type && ctx->dane_digests != nullptr
                               ? ctx->dane_digests[mtype].md
                               : nullptr;
        if (md == nullptr) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_TLSA_BAD_MATCHING_TYPE);
            return 0;
        }
        const int size = EVP_MD_get_size(md);
        // The length must match the digest exactly: a SHA-256 record of 31 or 33 bytes is refused,
        // as 32 are needed.
        if (size <= 0 || static_cast<size_t>(size) != dlen) {
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_TLSA_BAD_DIGEST_LENGTH);
            return 0;
        }
    }
    // Null is refused even when dlen is 0. As the last test, it lets a wrong digest length be
    // reported first.
    if (data == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_TLSA_NULL_DATA);
        return 0;
    }
    return 1;
}

// Decodes the data of a full (matching type 0) record: the certificate of
// a trust-anchor record joins the extra certificates chain building may
// use; the key of a DANE-TA SubjectPublicKeyInfo record stays with the
// record.  1, 0 (reason raised) or -1.
int decode_full(SSL_CONNECTION *s, tlsa_record &t) {
    const unsigned char *p = t.data;
    const long len = static_cast<long>(t.data_length);
    if (t.selector == dane::kSelectorCert) {
        // d2i_X509 moves p past what it parsed, so comparing p with the end of the data refuses
        // trailing bytes after a well-formed certificate. A certificate whose public key cannot be
        // extracted is refused as well.
        X509 *x = d2i_X509(nullptr, &p, len);
        if (x == nullptr || p != t.data + t.data_length || X509_get0_pkey(x) == nullptr) {
            X509_free(x);
            KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_TLSA_BAD_CERTIFICATE);
            return 0;
        }
        if (t.usage != dane::kPkixTa && t.usage != dane::kDaneTa) {
            X509_free(x);  // end-entity records match the bytes themselves
            return 1;
        }
        if (s->dane.extra_certs == nullptr) {
            s->dane.extra_certs = KOVREL_sk_create();
        }
        // Once appended, the certificate belongs to extra_certs and is freed by
        // dane_state_release; until then it has to be freed here.
        if (s->dane.extra_certs == nullptr || KOVREL_sk_append(s->dane.extra_certs, x) <= 0) {
            X509_free(x);
            KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
            return -1;
        }
        return 1;
    }
    // The key is parsed whatever the usage, so malformed key data is refused when the record is
    // added, even where the parsed key is then dropped.
    EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, len);
    if (key == nullptr || p != t.data + t.data_length) {
        EVP_PKEY_release(key);
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_TLSA_BAD_PUBLIC_KEY);
        return 0;
    }
    if (t.usage == dane::kDaneTa) {
        // The record takes over the key, and tlsa_record_release drops it, also when the later
        // insertion fails.
        t.public_key = key;
    } else {
        EVP_PKEY_release(key);
    }
    return 1;
}

}  // namespace

// Takes void * so that it can serve as the element callback of the record list. It also accepts a
// partly built record, because dane_tlsa_add zeroes the structure first. The const of data is cast
// away because the buffer is the record's own copy.
void tlsa_record_release(void *record) {
    tlsa_record *t = static_cast<tlsa_record *>(record);
    if (t == nullptr) {
        return;
    }
    KVRL_FREE(const_cast<unsigned char *>(t->data));
    EVP_PKEY_release(t->public_key);
    KVRL_FREE(t);
}

// Frees the records, extra certificates and matched certificate, and resets both depths to -1,
// meaning no match. matched_record is cleared without a release of its own, as it could otherwise
// still refer to a record just freed. usage_mask, flags and digest_table are left alone, so
// copy_dane sets them itself when it refills a state.
void dane_state_release(SSL_DANE_STATE &dane) {
    KOVREL_sk_release_all(dane.tlsa_records, tlsa_record_release);
    dane.tlsa_records = nullptr;
    KOVREL_sk_release_all(dane.extra_certs, [](void *x) { X509_free(static_cast<X509 *>(x)); });
    dane.extra_certs = nullptr;
    X509_free(dane.matched_cert);
    dane.matched_cert = nullptr;
    dane.matched_record = nullptr;
    dane.match_depth = -1;
    dane.pkix_depth = -1;
}

// Validates, copies, decodes full data, then inserts, so a record enters the list complete.
// Returns 1 when added, 0 when the record is refused, and -1 when DANE is not enabled or an
// internal step such as an allocation fails. The caller keeps its own data buffer.
int dane_tlsa_add(SSL_CONNECTION *s, uint8_t usage, uint8_t selector, uint8_t mtype, const unsigned char *data,
                  size_t dlen) {
    if (const int checked = check_record(s, usage, selector, mtype, data, dlen); checked != 1) {
        return checked;
    }
    tlsa_record *t = static_cast<tlsa_record *>(KVRL_ZALLOC(sizeof(tlsa_record)));
    if (t == nullptr) {
        return -1;
    }
    t->usage = usage;
    t->selector = selector;
    t->matching_type = mtype;
    // Asking for one byte when dlen is 0 means that a null result can be treated as an allocation
    // failure.
    unsigned char *copy = static_cast<unsigned char *>(KVRL_MALLOC(dlen > 0 ? dlen : 1));
    if (copy == nullptr) {
        tlsa_record_release(t);
        return -1;
    }
    if (dlen > 0) {
        std::memcpy(copy, data, dlen);
    }
    t->data = copy;
    t->data_length = dlen;
    if (mtype == dane::kMatchingFull) {
        if (const int decoded = decode_full(s, *t); decoded != 1) {
            tlsa_record_release(t);
            return decoded;
        }
    }
    // The index is computed from the record's fields, which are final by now. If the insertion
    // fails, the record still belongs to this function and is released here.
    if (KOVREL_sk_insert(s->dane.tlsa_records, t, insertion_index(s, *t)) <= 0) {
        tlsa_record_release(t);
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return -1;
    }
    // Set last, so the mask shows just usages with an inserted record; usage 3 sets the value 8.
    s->dane.usage_mask |= 1u << usage;
    return 1;
}

}  // namespace kvrl::ssl

namespace {

using kvrl::ssl::connection_of;

// A connection whose DANE match may be read: -1 when DANE is off or the
// verification did not succeed, else the match depth.
int match_state(const SSL *s, const SSL_CONNECTION **out) {
    const SSL_CONNECTION *sc = connection_of(s);
    // A depth counts as a match if records exist and verification ended in X509_V_OK. On -1 the
    // output pointer is left as it was, so callers must test the depth before using it.
    if (sc == nullptr || KOVREL_sk_count(sc->dane.tlsa_records) <= 0 || sc->verify_result != X509_V_OK) {
        return -1;
    }
    *out = sc;
    return sc->dane.match_depth;
}

}  // namespace

namespace kvrl::ssl {

// Registers, replaces or disables a digest for a matching type. A null md disables the type, since
// check_record refuses records whose entry has none. Returns 1, 0 when refused, or -1 when memory
// runs out.
int dane_mtype_set(SSL_CTX *ctx, const EVP_MD *md, uint8_t mtype, uint8_t ordinal) {
    if (mtype == kvrl::dane::kMatchingFull && md != nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_CANNOT_OVERRIDE_MTYPE_FULL);
        return 0;
    }
    if (ctx->dane_digests == nullptr) {
        // Without the table there is no entry 0 to keep and nothing to
        // grow: growing from nothing would leave the full type's entry
        // unset, and type 0 would be written through a null table.
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_CONTEXT_NOT_DANE_ENABLED);
        return 0;
    }
    if (mtype > ctx->dane_max_matching_type) {
        // Entries are indexed by type, so type 5 needs 6 of them. The arithmetic is in size_t
        // because type 255 needs 256, which does not fit in a uint8_t.
        const size_t n = static_cast<size_t>(mtype) + 1;
        auto *mds = static_cast<SSL_DANE_DIGESTS *>(KVRL_REALLOC(ctx->dane_digests, n * sizeof(SSL_DANE_DIGESTS)));
        if (mds == nullptr) {
            return -1;
        }
        // Stored at once, because the old block is gone after a successful reallocation. If the
        // second one fails, dane_max_matching_type still has its old value, which the enlarged
        // digest table covers.
        ctx->dane_digests = mds;
        auto *ord = static_cast<uint8_t *>(KVRL_REALLOC(ctx->dane_digest_order, n));
        if (ord == nullptr) {
            return -1;
        }
        ctx->dane_digest_order = ord;
        // Reallocated memory is not cleared, so the types skipped over must be marked unused.
        // Going from a maximum of 2 to type 5 clears 3 and 4; entry 5 is filled below.
        for (size_t i = ctx->dane_max_matching_type + 1u; i < mtype; ++i) {
            mds[i].md = nullptr;
            ord[i] = 0;
        }
        ctx->dane_max_matching_type = mtype;
    }
    ctx->dane_digests[mtype].md = md;
    ctx->dane_digest_order[mtype] = md != nullptr ? ordinal : 0;
    return 1;
}

}  // namespace kvrl::ssl

extern "C" {

// Gives the context its digest tables, which SSL_dane_enable and dane_mtype_set require. A
// repeated call returns 1 and keeps the tables, including changes made through dane_mtype_set.
int SSL_CTX_enable_dane(SSL_CTX *ctx) {
    if (ctx->dane_digests != nullptr) {
        return 1;
    }
    // Matching types 0 (the full data), 1 (SHA-256) and 2 (SHA-512)
    // (RFC 6698 section 2.1.3), the larger digest preferred.
    struct Row {
        uint8_t mtype;
        uint8_t ordinal;
        const char *digest;
    };
    // A higher ordinal sorts earlier in insertion_index, so among records of equal usage and
    // selector SHA-512 comes before SHA-256, and full data last.
    static constexpr Row kBuiltIn[] = {{0, 0, nullptr}, {1, 1, "SHA256"}, {2, 2, "SHA512"}};
    constexpr size_t n = sizeof kBuiltIn / sizeof kBuiltIn[0];
    auto *mds = static_cast<SSL_DANE_DIGESTS *>(KVRL_ZALLOC(n * sizeof(SSL_DANE_DIGESTS)));
    auto *ord = static_cast<uint8_t *>(KVRL_ZALLOC(n));
    if (mds == nullptr || ord == nullptr) {
        KVRL_FREE(mds);
        KVRL_FREE(ord);
        return 0;
    }
    for (const Row &r : kBuiltIn) {
        if (r.digest == nullptr) {
            continue;
        }
        // A digest that is not available leaves its zeroed entry in place. Enabling still
        // succeeds, but records of that type are then refused.
        if (const EVP_MD *md = EVP_get_digestbyname(r.digest); md != nullptr) {
            mds[r.mtype].md = md;
            ord[r.mtype] = r.ordinal;
        }
    }
    // The context is changed only after both allocations succeed, so a failure leaves DANE off and
    // the call can be repeated.
    ctx->dane_digests = mds;
    ctx->dane_digest_order = ord;
    ctx->dane_max_matching_type = static_cast<uint8_t>(n - 1);
    return 1;
}

// Turns DANE on for one connection; its context must have been enabled first. Returns 1, 0 when
// the call does not apply (no connection, context not enabled, or already enabled), or -1 when
// setting the domain or allocating fails.
int SSL_dane_enable(SSL *s, const char *basedomain) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    if (sc->base.ctx->dane_max_matching_type == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_CONTEXT_NOT_DANE_ENABLED);
        return 0;
    }
    if (sc->dane.tlsa_records != nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_DANE_ALREADY_ENABLED);
        return 0;
    }
    const size_t len = basedomain != nullptr ? std::strlen(basedomain) : 0;
    // The base domain is also the name the client asks for, unless the
    // application has already chosen one (RFC 7671 section 3.2.1); the
    // control command checks it as a server name.
    if (sc->extension_state.hostname == nullptr &&
        SSL_control(s, kvrl::ssl::kSetServerNameHost, 0, const_cast<char *>(basedomain)) == 0) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_ERROR_SETTING_TLSA_BASE_DOMAIN);
        return -1;
    }
    // Peer verification gets the base domain as the host name to check, even if the application
    // chose a different server name to send.
    if (X509_VERIFY_PARAM_set1_host(sc->param, basedomain, len) != 1) {
        KVRL_RAISE(ERR_LIB_SSL, SSL_R_ERROR_SETTING_TLSA_BASE_DOMAIN);
        return -1;
    }
    sc->dane.match_depth = -1;
    sc->dane.pkix_depth = -1;
    sc->dane.digest_table = sc->base.ctx->dane_digests;
    // Created last because a non-null list marks DANE as enabled: a failure above leaves it null,
    // and a retry is not turned away as already enabled.
    sc->dane.tlsa_records = KOVREL_sk_create();
    if (sc->dane.tlsa_records == nullptr) {
        KVRL_RAISE(ERR_LIB_SSL, ERR_R_CRYPTO_LIB);
        return -1;
    }
    return 1;
}

int SSL_add_tlsa_record(SSL *s, uint8_t usage, uint8_t selector, uint8_t mtype, const unsigned char *data,
                        size_t dlen) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? kvrl::ssl::dane_tlsa_add(sc, usage, selector, mtype, data, dlen) : 0;
}

// Expresses an expected raw public key as a DANE-EE record holding the full SubjectPublicKeyInfo.
// DANE must therefore already be enabled on the connection.
int SSL_add_trusted_peer_key(SSL *s, EVP_PKEY *key) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr || key == nullptr) {
        return 0;
    }
    unsigned char *der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer; dane_tlsa_add makes its own copy, so the
    // buffer is freed here whatever the outcome.
    const int len = i2d_PUBKEY(key, &der);
    if (len <= 0) {
        return 0;
    }
    const int added = kvrl::ssl::dane_tlsa_add(sc, kvrl::dane::kDaneEe, kvrl::dane::kSelectorSpki,
                                               kvrl::dane::kMatchingFull, der, static_cast<size_t>(len));
    KVRL_FREE(der);
    // Folds the -1 of dane_tlsa_add into 0, so callers see just success or failure.
    return added == 1 ? 1 : 0;
}

unsigned long SSL_CTX_add_dane_flags(SSL_CTX *ctx, unsigned long flags) {
    const unsigned long before = static_cast<unsigned long>(ctx->dane_flags);
    ctx->dane_flags |= flags;
    return before;
}

unsigned long SSL_CTX_remove_dane_flags(SSL_CTX *ctx, unsigned long flags) {
    const unsigned long before = static_cast<unsigned long>(ctx->dane_flags);
    // Widening before inverting matters where unsigned long has 32 bits: inverted first, the mask
    // would have zeros in its upper half and clear any higher flags.
    ctx->dane_flags &= ~static_cast<uint64_t>(flags);
    return before;
}

unsigned long SSL_add_dane_flags(SSL *s, unsigned long flags) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        // The 0 for an object without a TLS connection looks the same as a previous value with no
        // flags set.
        return 0;
    }
    const unsigned long before = static_cast<unsigned long>(sc->dane.flags);
    sc->dane.flags |= flags;
    return before;
}

unsigned long SSL_remove_dane_flags(SSL *s, unsigned long flags) {
    SSL_CONNECTION *sc = connection_of(s);
    if (sc == nullptr) {
        return 0;
    }
    const unsigned long before = static_cast<unsigned long>(sc->dane.flags);
    sc->dane.flags &= ~static_cast<uint64_t>(flags);
    return before;
}

// The result points into the connection itself, so it must not be freed or used after the
// connection is gone.
SSL_DANE_STATE *SSL_get_dane_state(SSL *s) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? &sc->dane : nullptr;
}

// Returns the match depth, or -1 without a verified match. The certificate and key handed out stay
// owned by the connection; no reference is added.
int SSL_get0_dane_trust_anchor(SSL *s, X509 **cert, EVP_PKEY **key) {
    const SSL_CONNECTION *sc = nullptr;
    const int depth = match_state(s, &sc);
    // A depth can be returned without a matched record, in which case the outputs are left
    // untouched.
    if (depth < 0 || sc->dane.matched_record == nullptr) {
        return depth;
    }
    if (cert != nullptr) {
        *cert = sc->dane.matched_cert;
    }
    // The key is written just when no certificate was matched, so a caller that reads it should
    // set its variable to null beforehand.
    if (key != nullptr && sc->dane.matched_cert == nullptr) {
        *key = static_cast<const kvrl::dane::tlsa_record *>(sc->dane.matched_record)->public_key;
    }
    return depth;
}

// Reports the fields of the matched record under the same conditions as
// SSL_get0_dane_trust_anchor. A null output pointer skips that field, and the data pointer refers
// to the record's own buffer.
int SSL_get0_dane_match(SSL *s, uint8_t *usage, uint8_t *selector, uint8_t *mtype, const unsigned char **data,
                        size_t *dlen) {
    const SSL_CONNECTION *sc = nullptr;
    const int depth = match_state(s, &sc);
    if (depth < 0 || sc->dane.matched_record == nullptr) {
        return depth;
    }
    const auto *t = static_cast<const kvrl::dane::tlsa_record *>(sc->dane.matched_record);
    if (usage != nullptr) {
        *usage = t->usage;
    }
    if (selector != nullptr) {
        *selector = t->selector;
    }
    if (mtype != nullptr) {
        *mtype = t->matching_type;
    }
    if (data != nullptr) {
        *data = t->data;
    }
    if (dlen != nullptr) {
        *dlen = t->data_length;
    }
    return depth;
}

}  // extern "C"
