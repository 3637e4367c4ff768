// Revocation checking during verification: the context's default
// check_revocation, check_crl and cert_crl operations, and X509_CRL_diff.
//
// For each certificate that needs it, every candidate CRL (the context's
// own list, then the store's lookup for the issuer name) is scored for
// scope, times, issuer, critical extensions and the revocation reasons it
// adds (RFC 5280 section 6.3.3); the best one, with a delta CRL when asked
// for, is validated (issuer key usage, the CRL issuer's own path, times,
// Suite B, signature) and the certificate is looked up in it, until every
// reason is covered.
//
// Stapled OCSP responses: a verified response that names the certificate
// good and is fresh settles it; one that names it revoked fails it; any
// other (missing, unverified, stale, unknown) leaves it to its CRLs where
// CRL checks are asked for, and is reported X509_V_ERR_OCSP_VERIFY_FAILED
// otherwise.
#include "internal/x509_vfy.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"
#include "internal/x509v3.h"

#include <cstring>

namespace {

// The parts of a CRL's score; a score is their sum.
constexpr int kScoreNoCritical = 0x100;  // no unhandled critical extension
constexpr int kScoreScope = 0x80;        // the certificate is in scope and new reasons are covered
constexpr int kScoreTime = 0x40;         // lastUpdate and nextUpdate hold at the verification time
constexpr int kScoreIssuerName = 0x20;   // CRL issuer name = certificate issuer name
constexpr int kScoreIssuerCert = 0x18;   // signed by the certificate's own issuer
constexpr int kScoreSamePath = 0x8;      // the CRL issuer is on the certificate's path
constexpr int kScoreAkid = 0x4;          // a CRL issuer matching the authority key identifier was found
constexpr int kScoreTimeDelta = 0x2;     // a delta CRL with valid times was found
constexpr int kScoreValid = 0x1c0;       // a best score at or above this ends the search

// RFC 5280 bounds nothing here; relative names are rare, so a certificate
// naming many is treated as hostile.
constexpr int kMaxRelativeDistPoints = 16;

X509 *chain_at(const X509_STORE_CTX *ctx, int i) { return static_cast<X509 *>(KOVREL_sk_get(ctx->chain, i)); }
int chain_len(const X509_STORE_CTX *ctx) { return KOVREL_sk_count(ctx->chain); }

// Records the code and puts it to the callback with ok = 0.
int report(X509_STORE_CTX *ctx, int err) {
    ctx->error = err;
    return kvrl::call_app(ctx->verify_cb, 0, ctx);
}

void free_crl_list(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *c) { X509_CRL_free(static_cast<X509_CRL *>(c)); });
}

// One full name per distribution point of a certificate, for the points
// named relative to their CRL issuer (null for the others).
class FullNameCache {
  public:
    FullNameCache() = default;
    FullNameCache(const FullNameCache &) = delete;
    FullNameCache &operator=(const FullNameCache &) = delete;
    ~FullNameCache() { reset(); }

    bool built() const { return names_ != nullptr; }
    X509_NAME *at(int i) const {
        return names_ != nullptr ? static_cast<X509_NAME *>(KOVREL_sk_get(names_, i)) : nullptr;
    }

    // Builds the names for x: true, or false (nothing kept) on failure.
    bool build(X509 *x) {
        reset();
        KOVREL_SK *names = KOVREL_sk_create();
        if (names == nullptr) {
            return false;
        }
        int relative = 0;
        for (int i = 0; i < KOVREL_sk_count(x->crldp); ++i) {
            const auto *dp = static_cast<const DIST_POINT *>(KOVREL_sk_get(x->crldp, i));
            X509_NAME *full = nullptr;
            if (dp->distpoint != nullptr && dp->distpoint->type == 1) {
                if (++relative > kMaxRelativeDistPoints) {
                    KVRL_RAISE_DATA(ERR_LIB_X509, X509_R_INVALID_DISTPOINT,
                                    "Too many relative dist points in certificate");
                    release(names);
                    return false;
                }
                if ((full = kvrl_dist_point_full_name(dp->distpoint, crl_issuer_base(dp, x))) == nullptr) {
                    release(names);
                    return false;
                }
            }
            if (KOVREL_sk_append(names, full) <= 0) {
                X509_NAME_free(full);
                release(names);
                return false;
            }
        }
        names_ = names;
        return true;
    }

    void reset() {
        release(names_);
        names_ = nullptr;
    }

  private:
    // A relative name extends the first directory name among the point's
    // CRL issuers, or else the certificate's issuer.
    static const X509_NAME *crl_issuer_base(const DIST_POINT *dp, const X509 *x) {
        for (int i = 0; i < KOVREL_sk_count(dp->CRLissuer); ++i) {
            const auto *gen = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(dp->CRLissuer, i));
            if (gen->type == GEN_DIRNAME) {
                return gen->d.directoryName;
            }
        }
        return X509_get0_issuer(x);
    }
    static void release(KOVREL_SK *sk) {
        KOVREL_sk_release_all(sk, [](void *n) { X509_NAME_free(static_cast<X509_NAME *>(n)); });
    }

    KOVREL_SK *names_ = nullptr;
};

// ---- Times ------------------------------------------------------------------------

// 1 valid; 0 not.  Without notify the first failure returns 0; with
// notify each failure is reported and only a 0 answer stops.
int check_crl_times(X509_STORE_CTX *ctx, X509_CRL *crl, bool notify) {
    const X509_VERIFY_PARAM *p = ctx->param;
    if ((p->flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
        return 1;
    }
    const int64_t now = kvrl_x509_verification_time(p);
    auto fail = [&](int code) { return notify && report(ctx, code) != 0; };
    int64_t last = 0;
    if (!kvrl_x509_time_seconds(X509_CRL_get0_lastUpdate(crl), &last)) {
        if (!fail(X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD)) {
            return 0;
        }
    } else if (last > now && !fail(X509_V_ERR_CRL_NOT_YET_VALID)) {
        return 0;
    }
    const ASN1_TIME *next_t = X509_CRL_get0_nextUpdate(crl);
    if (next_t == nullptr) {
        return 1;
    }
    int64_t next = 0;
    if (!kvrl_x509_time_seconds(next_t, &next)) {
        if (!fail(X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD)) {
            return 0;
        }
    } else if (next < now && (ctx->current_crl_score & kScoreTimeDelta) == 0 && !fail(X509_V_ERR_CRL_HAS_EXPIRED)) {
        return 0;
    }
    return 1;
}

// ---- Distribution points ---------------------------------------------------------------

bool dirname_in(const GENERAL_NAMES *names, const X509_NAME *nm) {
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        const auto *gen = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(names, i));
        if (gen->type == GEN_DIRNAME && X509_NAME_compare(gen->d.directoryName, nm) == 0) {
            return true;
        }
    }
    return false;
}

// Whether a certificate's distribution point name (with the full name a
// relative one stands for) meets the name in a CRL's issuing distribution
// point.  An absent name on either side matches.
bool dist_point_names_match(const DIST_POINT_NAME *cert_dp, const X509_NAME *cert_full, const DIST_POINT_NAME *crl_dp) {
    if (cert_dp == nullptr || crl_dp == nullptr) {
        return true;
    }
    if (cert_dp->type == 1) {
        if (cert_full == nullptr) {
            return false;
        }
        if (crl_dp->type == 1) {
            return crl_dp->dpname != nullptr && X509_NAME_compare(crl_dp->dpname, cert_full) == 0;
        }
        return dirname_in(crl_dp->name.fullname, cert_full);
    }
    if (crl_dp->type == 1) {
        return crl_dp->dpname != nullptr && dirname_in(cert_dp->name.fullname, crl_dp->dpname);
    }
    for (int i = 0; i < KOVREL_sk_count(cert_dp->name.fullname); ++i) {
        const auto *a = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(cert_dp->name.fullname, i));
        for (int j = 0; j < KOVREL_sk_count(crl_dp->name.fullname); ++j) {
            const auto *b = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(crl_dp->name.fullname, j));
            if (GENERAL_NAME_compare(a, b) == 0) {
                return true;
            }
        }
    }
    return false;
}

// The certificate's issuer alternative names plus its issuer name as a
// directory name, against the CRL's distribution point name.  Any failure
// on the way means no match.
bool issuer_names_match(X509 *x, const DIST_POINT_NAME *crl_dp) {
    GENERAL_NAMES *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_issuerAltName, nullptr, nullptr));
    if (names == nullptr && (names = GENERAL_NAMES_new()) == nullptr) {
        return false;
    }
    kvrl::Owned<GENERAL_NAMES, GENERAL_NAMES_free> owned(names);
    GENERAL_NAME *gen = GENERAL_NAME_new();
    if (gen == nullptr) {
        return false;
    }
    gen->type = GEN_DIRNAME;
    if ((gen->d.directoryName = X509_NAME_dup(X509_get0_issuer(x))) == nullptr || KOVREL_sk_append(names, gen) <= 0) {
        GENERAL_NAME_free(gen);
        return false;
    }
    DIST_POINT_NAME full{};
    full.type = 0;
    full.name.fullname = names;
    return dist_point_names_match(&full, nullptr, crl_dp);
}

// Whether x lies within the CRL's scope; the reasons the CRL may cover for
// it through *reasons (unchanged when it does not).  False with *error set
// when the full-name cache cannot be built.
bool crl_in_scope(X509 *x, const X509_CRL *crl, int score, unsigned int *reasons, FullNameCache &cache, int *error) {
    const int32_t idp = crl->idp_flags;
    const bool ca = (X509_get_extension_flags(x) & EXFLAG_CA) != 0;
    if ((idp & IDP_ONLYATTR) != 0 || (ca && (idp & IDP_ONLYUSER) != 0) || (!ca && (idp & IDP_ONLYCA) != 0)) {
        return false;
    }
    const DIST_POINT_NAME *crl_dp = crl->idp != nullptr ? crl->idp->distpoint : nullptr;
    unsigned int candidates = static_cast<unsigned int>(crl->idp_reasons);
    bool decided = false;
    for (int i = 0; i < KOVREL_sk_count(x->crldp) && !decided; ++i) {
        const auto *dp = static_cast<const DIST_POINT *>(KOVREL_sk_get(x->crldp, i));
        const bool applies = dp->CRLissuer != nullptr ? dirname_in(dp->CRLissuer, X509_CRL_get0_issuer(crl))
                                                      : (score & kScoreIssuerName) != 0;
        if (!applies) {
            continue;
        }
        if (crl->idp != nullptr) {
            if (dp->distpoint != nullptr && dp->distpoint->type == 1 && !cache.built() && !cache.build(x)) {
                *error = 1;
                return false;
            }
            if (!dist_point_names_match(dp->distpoint, cache.at(i), crl_dp)) {
                continue;
            }
        }
        candidates &= static_cast<unsigned int>(dp->dp_reasons);
        decided = true;
    }
    if (!decided) {
        if ((score & kScoreIssuerName) == 0) {
            return false;
        }
        if (crl_dp != nullptr && !issuer_names_match(x, crl_dp)) {
            return false;
        }
    }
    if ((candidates & ~*reasons) == 0) {
        return false;
    }
    *reasons |= candidates;
    return true;
}

// The first certificate of the list from index start whose subject is the
// CRL issuer and that matches the CRL's authority key identifier.
X509 *find_crl_issuer(const KOVREL_SK *sk, int start, const X509_CRL *crl) {
    for (int i = start; i < KOVREL_sk_count(sk); ++i) {
        X509 *c = static_cast<X509 *>(KOVREL_sk_get(sk, i));
        if (X509_NAME_compare(X509_get0_subject(c), X509_CRL_get0_issuer(crl)) == 0 &&
            X509_check_akid(c, crl->akid) == X509_V_OK) {
            return c;
        }
    }
    return nullptr;
}

// ---- Scoring ------------------------------------------------------------------------

// The score of crl for x (0: unusable); the CRL issuer found and the
// reasons it would cover through the outputs.  *error is set on an
// internal failure.
int get_crl_score(X509_STORE_CTX *ctx, X509 **issuer, unsigned int *reasons, X509_CRL *crl, X509 *x,
                  FullNameCache &cache, int *error) {
    const unsigned long flags = ctx->param->flags;
    const int32_t idp = crl->idp_flags;
    if ((idp & IDP_INVALID) != 0 || crl->base_crl_number != nullptr) {
        return 0;
    }
    if ((flags & X509_V_FLAG_EXTENDED_CRL_SUPPORT) == 0) {
        if ((idp & (IDP_INDIRECT | IDP_REASONS)) != 0) {
            return 0;
        }
    } else if ((idp & IDP_REASONS) != 0 && (static_cast<unsigned int>(crl->idp_reasons) & ~*reasons) == 0) {
        return 0;
    }
    int score = 0;
    if (X509_NAME_compare(X509_get0_issuer(x), X509_CRL_get0_issuer(crl)) == 0) {
        score = kScoreIssuerName;
    } else if ((idp & IDP_INDIRECT) == 0) {
        return 0;
    }
    if ((crl->flags & EXFLAG_CRITICAL) == 0) {
        score |= kScoreNoCritical;
    }
    if (check_crl_times(ctx, crl, false)) {
        score |= kScoreTime;
    }

    // The CRL issuer: the certificate's own issuer, another certificate of
    // the path, or (extended support only) an untrusted certificate.
    const int top = chain_len(ctx) - 1;
    const int c = ctx->error_depth < top ? ctx->error_depth + 1 : ctx->error_depth;
    X509 *cand = chain_at(ctx, c);
    if (cand != nullptr && (score & kScoreIssuerName) != 0 &&
        X509_NAME_compare(X509_get0_subject(cand), X509_CRL_get0_issuer(crl)) == 0 &&
        X509_check_akid(cand, crl->akid) == X509_V_OK) {
        *issuer = cand;
        score |= kScoreAkid | kScoreIssuerCert;
    } else if ((cand = find_crl_issuer(ctx->chain, c + 1, crl)) != nullptr) {
        *issuer = cand;
        score |= kScoreAkid | kScoreSamePath;
    } else if ((flags & X509_V_FLAG_EXTENDED_CRL_SUPPORT) != 0 &&
               (cand = find_crl_issuer(ctx->untrusted, 0, crl)) != nullptr) {
        *issuer = cand;
        score |= kScoreAkid;
    }
    if ((score & kScoreAkid) == 0) {
        return 0;
    }
    const unsigned int incoming = *reasons;
    if (crl_in_scope(x, crl, score, reasons, cache, error)) {
        score |= kScoreScope;
    } else {
        *reasons = incoming;
        if (*error != 0) {
            return score;
        }
    }
    return score;
}

// Whether the extension of the NID is the same in both CRLs (absent from
// both counts; repeated in either does not).
bool crl_extension_match(const X509_CRL *a, const X509_CRL *b, int nid) {
    const X509_CRL *crls[2] = {a, b};
    const ASN1_OCTET_STRING *values[2] = {nullptr, nullptr};
    for (int k = 0; k < 2; ++k) {
        const int i = X509_CRL_get_ext_by_NID(crls[k], nid, -1);
        if (i < 0) {
            continue;
        }
        if (X509_CRL_get_ext_by_NID(crls[k], nid, i) != -1) {
            return false;
        }
        values[k] = X509_EXTENSION_get0_value(X509_CRL_get_ext(crls[k], i));
    }
    if (values[0] == nullptr || values[1] == nullptr) {
        return values[0] == values[1];
    }
    return ASN1_OCTET_STRING_cmp(values[0], values[1]) == 0;
}

bool is_delta_of(const X509_CRL *delta, const X509_CRL *base) {
    return delta->base_crl_number != nullptr && base->crl_number != nullptr &&
           X509_NAME_compare(X509_CRL_get0_issuer(delta), X509_CRL_get0_issuer(base)) == 0 &&
           crl_extension_match(delta, base, NID_authorityKeyIdentifier) &&
           crl_extension_match(delta, base, NID_issuingDistributionPoint) &&
           ASN1_INTEGER_cmp(delta->base_crl_number, base->crl_number) <= 0 && delta->crl_number != nullptr &&
           ASN1_INTEGER_cmp(delta->crl_number, base->crl_number) > 0;
}

// The outputs of a search over candidate CRLs; the references are owned.
struct Found {
    X509_CRL *crl = nullptr;
    X509_CRL *delta = nullptr;
    X509 *issuer = nullptr;
    int score = 0;
    unsigned int reasons = 0;

    Found() = default;
    Found(const Found &) = delete;
    Found &operator=(const Found &) = delete;
    ~Found() { clear(); }
    void clear() {
        X509_CRL_free(crl);
        X509_CRL_free(delta);
        crl = delta = nullptr;
    }
};

// The first delta CRL of the list for the base; its times give the score
// kScoreTimeDelta when valid.
void find_delta(X509_STORE_CTX *ctx, Found &out, const KOVREL_SK *crls) {
    if ((ctx->param->flags & X509_V_FLAG_USE_DELTAS) == 0 ||
        ((X509_get_extension_flags(ctx->current_cert) & EXFLAG_FRESHEST) == 0 &&
         (out.crl->flags & EXFLAG_FRESHEST) == 0)) {
        return;
    }
    for (int i = 0; i < KOVREL_sk_count(crls); ++i) {
        auto *delta = static_cast<X509_CRL *>(KOVREL_sk_get(crls, i));
        if (!is_delta_of(delta, out.crl)) {
            continue;
        }
        if (X509_CRL_up_ref(delta)) {
            out.delta = delta;
            if (check_crl_times(ctx, delta, false)) {
                out.score |= kScoreTimeDelta;
            }
        }
        return;
    }
}

// The best CRL of the list for the current certificate, better than what
// out holds already.  Returns whether the best score is a valid one; *error
// on an internal failure.
bool get_crl_from_list(X509_STORE_CTX *ctx, Found &out, const KOVREL_SK *crls, FullNameCache &cache, int *error) {
    X509 *x = ctx->current_cert;
    int best_score = out.score;
    X509_CRL *best = nullptr;
    X509 *best_issuer = nullptr;
    unsigned int best_reasons = 0;
    for (int i = 0; i < KOVREL_sk_count(crls); ++i) {
        auto *crl = static_cast<X509_CRL *>(KOVREL_sk_get(crls, i));
        X509 *issuer = nullptr;
        unsigned int reasons = out.reasons;
        const int score = get_crl_score(ctx, &issuer, &reasons, crl, x, cache, error);
        if (*error != 0) {
            return false;
        }
        if (score == 0 || score < best_score) {
            continue;
        }
        if (score == best_score && best != nullptr) {
            int day = 0, sec = 0;
            if (ASN1_TIME_diff(&day, &sec, X509_CRL_get0_lastUpdate(best), X509_CRL_get0_lastUpdate(crl)) == 0 ||
                (day <= 0 && sec <= 0)) {
                continue;
            }
        }
        best = crl;
        best_score = score;
        best_issuer = issuer;
        best_reasons = reasons;
    }
    if (best != nullptr) {
        if (!X509_CRL_up_ref(best)) {
            return false;
        }
        out.clear();
        out.crl = best;
        out.issuer = best_issuer;
        out.score = best_score;
        out.reasons = best_reasons;
        find_delta(ctx, out, crls);
    }
    return best_score >= kScoreValid;
}

// ---- The CRL issuer's own path --------------------------------------------------------

// Verifies the CRL issuer (current_issuer) in a child context over the same
// store, untrusted certificates, CRLs and parameters; succeeds only when
// both paths end at the same anchor.  A child never starts a grandchild.
bool check_crl_path(X509_STORE_CTX *ctx) {
    if (ctx->parent != nullptr) {
        return false;
    }
    X509_STORE_CTX child;
    std::memset(&child, 0, sizeof child);
    child.libctx = ctx->libctx;
    if (!X509_STORE_CTX_init(&child, ctx->store, ctx->current_issuer, ctx->untrusted)) {
        return false;
    }
    child.crls = ctx->crls;
    X509_STORE_CTX_set0_param(&child, ctx->param);
    child.verify_cb = ctx->verify_cb;
    child.parent = ctx;
    bool ok = X509_verify_cert(&child) > 0;
    if (ok) {
        ok = X509_compare(chain_at(&child, chain_len(&child) - 1), chain_at(ctx, chain_len(ctx) - 1)) == 0;
    }
    X509_STORE_CTX_clear(&child);
    return ok;
}

// ---- One certificate ----------------------------------------------------------------

int check_cert_crls(X509_STORE_CTX *ctx) {
    X509 *x = chain_at(ctx, ctx->error_depth);
    ctx->current_cert = x;
    ctx->current_issuer = nullptr;
    ctx->current_crl_score = 0;
    ctx->current_reasons = 0;
    if ((X509_get_extension_flags(x) & (EXFLAG_SS | EXFLAG_PROXY)) != 0) {
        return 1;
    }
    int ok = 1;
    while (ctx->current_reasons != CRLDP_ALL_REASONS) {
        const unsigned int last = ctx->current_reasons;
        Found found;
        int error = 0;
        if (ctx->get_crl != nullptr) {
            X509_CRL *crl = nullptr;
            const int got = kvrl::call_app(ctx->get_crl, ctx, &crl, x);
            found.crl = crl;
            if (got == 0 || crl == nullptr) {
                found.clear();
                return report(ctx, X509_V_ERR_UNABLE_TO_GET_CRL);
            }
            FullNameCache cache;
            X509 *issuer = nullptr;
            unsigned int reasons = 0;
            ctx->current_crl_score = get_crl_score(ctx, &issuer, &reasons, crl, x, cache, &error);
            if (error != 0) {
                return report(ctx, X509_V_ERR_UNSPECIFIED);
            }
            ctx->current_reasons = reasons;
            ctx->current_issuer = issuer;
        } else {
            FullNameCache cache;
            found.reasons = ctx->current_reasons;
            if (!get_crl_from_list(ctx, found, ctx->crls, cache, &error) && error == 0) {
                KOVREL_SK *more =
                    kvrl::call_app(ctx->lookup_crls, ctx, static_cast<const X509_NAME *>(X509_get0_issuer(x)));
                if (more != nullptr || found.crl == nullptr) {
                    (void)get_crl_from_list(ctx, found, more, cache, &error);
                }
                free_crl_list(more);
            }
            if (error != 0) {
                found.clear();
            }
            if (found.crl == nullptr) {
                return report(ctx, error != 0 ? X509_V_ERR_UNSPECIFIED : X509_V_ERR_UNABLE_TO_GET_CRL);
            }
            ctx->current_issuer = found.issuer;
            ctx->current_crl_score = found.score;
            ctx->current_reasons = found.reasons;
        }

        ok = kvrl::call_app(ctx->check_crl, ctx, found.crl);
        if (ok == 0) {
            break;
        }
        if (found.delta != nullptr) {
            ok = kvrl::call_app(ctx->check_crl, ctx, found.delta);
            if (ok == 0) {
                break;
            }
            ok = kvrl::call_app(ctx->cert_crl, ctx, found.delta, x);
            if (ok == 0) {
                break;
            }
        }
        // A certificate the delta lists as removeFromCRL is not looked up
        // in the full CRL.
        if (ok != 2) {
            ok = kvrl::call_app(ctx->cert_crl, ctx, found.crl, x);
            if (ok == 0) {
                break;
            }
        }
        ctx->current_crl = nullptr;
        if (ctx->current_reasons == last) {
            ok = report(ctx, X509_V_ERR_UNABLE_TO_GET_CRL);
            break;
        }
    }
    ctx->current_crl = nullptr;
    return ok;
}

// ---- Stapled responses ----------------------------------------------------------------

enum class Stapled { kGood, kRevoked, kUndecided };

// The stapled status of the certificate at depth i (current_cert, issued
// by current_issuer): good only for a verified response that names it good
// and is fresh (300 seconds of clock skew, no maximum age); revoked for a
// verified response that names it revoked; undecided otherwise.
Stapled stapled_status(X509_STORE_CTX *ctx, int i) {
    if (ctx->ocsp_responses == nullptr || KOVREL_sk_count(ctx->ocsp_responses) <= i) {
        return Stapled::kUndecided;
    }
    const auto *resp = static_cast<const OCSP_RESPONSE *>(KOVREL_sk_get(ctx->ocsp_responses, i));
    if (resp == nullptr || OCSP_RESPONSE_get_status(resp) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        return Stapled::kUndecided;
    }
    // A response that is no answer leaves no error behind it.
    ERR_place_mark();
    kvrl::Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> bs(OCSP_response_get1_basic(resp));
    if (bs == nullptr || OCSP_BASICRESP_count(bs.get()) <= 0 ||
        OCSP_basic_verify(bs.get(), ctx->chain, ctx->store, 0) <= 0) {
        ERR_unwind_to_mark();
        return Stapled::kUndecided;
    }
    Stapled result = Stapled::kUndecided;
    for (int k = 0; k < OCSP_BASICRESP_count(bs.get()); ++k) {
        OCSP_CERTID *sid =
            const_cast<OCSP_CERTID *>(OCSP_SINGLERESP_get0_certid(OCSP_BASICRESP_get0_response(bs.get(), k)));
        ASN1_OBJECT *alg = nullptr;
        (void)OCSP_cert_id_get0_info(nullptr, &alg, nullptr, nullptr, sid);
        char name[81];
        kvrl::Owned<EVP_MD, EVP_MD_free> md(alg != nullptr && OBJ_obj2txt(name, sizeof name, alg, 0) > 0
                                                ? EVP_MD_fetch(ctx->libctx, name, ctx->propq)
                                                : nullptr);
        kvrl::Owned<OCSP_CERTID, OCSP_CERTID_free> id(
            OCSP_cert_id_from_cert(md.get(), ctx->current_cert, ctx->current_issuer));
        if (id == nullptr) {
            break;
        }
        if (OCSP_cert_id_cmp(id.get(), sid) != 0) {
            continue;
        }
        int status = -1;
        ASN1_GENERALIZEDTIME *thisupd = nullptr, *nextupd = nullptr;
        if (OCSP_BASICRESP_find_status(bs.get(), id.get(), &status, nullptr, nullptr, &thisupd, &nextupd) <= 0) {
            break;
        }
        if (status == V_OCSP_CERTSTATUS_REVOKED) {
            result = Stapled::kRevoked;
        } else if (status == V_OCSP_CERTSTATUS_GOOD && OCSP_check_validity(thisupd, nextupd, 300, -1) == 1) {
            result = Stapled::kGood;
        }
        break;
    }
    ERR_unwind_to_mark();
    return result;
}

// The last depth to examine: 0, or with "all" the chain's top (the last
// untrusted certificate for a partial chain).
int last_depth(const X509_STORE_CTX *ctx, bool all) {
    if (!all) {
        return 0;
    }
    if ((ctx->param->flags & X509_V_FLAG_PARTIAL_CHAIN) != 0) {
        return ctx->num_untrusted - 1;
    }
    return chain_len(ctx) - 1;
}

}  // namespace

int kvrl::x509::check_chain_revocation(X509_STORE_CTX *ctx) {
    const unsigned long flags = ctx->param->flags;
    const bool crl = (flags & X509_V_FLAG_CRL_CHECK) != 0;
    const bool crl_all = crl && (flags & X509_V_FLAG_CRL_CHECK_ALL) != 0;
    const bool ocsp = (flags & X509_V_FLAG_OCSP_RESP_CHECK) != 0;
    const bool ocsp_all = ocsp && (flags & X509_V_FLAG_OCSP_RESP_CHECK_ALL) != 0;
    if (!crl && !ocsp) {
        return 1;
    }
    if (ocsp) {
        if (!crl_all && !ocsp_all && ctx->parent != nullptr) {
            return 1;
        }
        const int last = last_depth(ctx, ocsp_all);
        for (int i = 0; i <= last; ++i) {
            ctx->error_depth = i;
            ctx->current_cert = chain_at(ctx, i);
            if ((X509_get_extension_flags(ctx->current_cert) & EXFLAG_SS) != 0) {
                continue;
            }
            ctx->current_issuer = chain_at(ctx, i + 1);
            if (ctx->current_issuer == nullptr) {
                if ((flags & X509_V_FLAG_PARTIAL_CHAIN) != 0) {
                    continue;
                }
                return report(ctx, X509_V_ERR_OCSP_VERIFY_FAILED);
            }
            switch (stapled_status(ctx, i)) {
            case Stapled::kGood:
                continue;
            case Stapled::kRevoked:
                // Always this code, even over an earlier one: a callback
                // that excuses the earlier failure must not excuse the
                // revocation with it.
                return report(ctx, X509_V_ERR_OCSP_VERIFY_FAILED);
            case Stapled::kUndecided:
            default:
                break;
            }
            if (crl_all || (crl && i == 0)) {
                if (check_cert_crls(ctx) == 0) {
                    return 0;
                }
                continue;
            }
            if (report(ctx, X509_V_ERR_OCSP_VERIFY_FAILED) == 0) {
                return 0;
            }
        }
    }
    if (!crl || ocsp_all) {
        return 1;
    }
    if (!crl_all && ctx->parent != nullptr) {
        return 1;
    }
    const int last = last_depth(ctx, crl_all);
    int ok = 1;
    for (int i = ocsp ? 1 : 0; i <= last; ++i) {
        ctx->error_depth = i;
        if ((ok = check_cert_crls(ctx)) == 0) {
            return 0;
        }
    }
    return ok;
}

int kvrl::x509::check_crl_validity(X509_STORE_CTX *ctx, X509_CRL *crl) {
    ctx->current_crl = crl;
    X509 *issuer = ctx->current_issuer;
    if (issuer == nullptr) {
        const int top = chain_len(ctx) - 1;
        if (ctx->error_depth < top) {
            issuer = chain_at(ctx, ctx->error_depth + 1);
        } else {
            if ((issuer = chain_at(ctx, top)) == nullptr) {
                return 0;
            }
            if (kvrl::call_app(ctx->check_issued, ctx, issuer, issuer) == 0 &&
                report(ctx, X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER) == 0) {
                return 0;
            }
        }
    }
    if (issuer == nullptr) {
        return 1;
    }
    if (crl->base_crl_number == nullptr) {
        const uint32_t xf = X509_get_extension_flags(issuer);
        if ((xf & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(issuer) & KU_CRL_SIGN) == 0 &&
            report(ctx, X509_V_ERR_KEYUSAGE_NO_CRL_SIGN) == 0) {
            return 0;
        }
        if ((ctx->current_crl_score & kScoreScope) == 0 && report(ctx, X509_V_ERR_DIFFERENT_CRL_SCOPE) == 0) {
            return 0;
        }
        if ((ctx->current_crl_score & kScoreSamePath) == 0 && !check_crl_path(ctx) &&
            report(ctx, X509_V_ERR_CRL_PATH_VALIDATION_ERROR) == 0) {
            return 0;
        }
        if ((crl->idp_flags & IDP_INVALID) != 0 && report(ctx, X509_V_ERR_INVALID_EXTENSION) == 0) {
            return 0;
        }
    }
    if ((ctx->current_crl_score & kScoreTime) == 0 && !check_crl_times(ctx, crl, true)) {
        return 0;
    }
    EVP_PKEY *pkey = X509_get0_pkey(issuer);
    if (pkey == nullptr) {
        return report(ctx, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY) != 0 ? 1 : 0;
    }
    const int suiteb = X509_check_suiteb_crl(crl, pkey, ctx->param->flags);
    if (suiteb != X509_V_OK && report(ctx, suiteb) == 0) {
        return 0;
    }
    if (X509_CRL_verify(crl, pkey) > 0) {
        return 1;
    }
    return report(ctx, X509_V_ERR_CRL_SIGNATURE_FAILURE) != 0 ? 1 : 0;
}

int kvrl::x509::check_cert_against_crl(X509_STORE_CTX *ctx, X509_CRL *crl, X509 *x) {
    if ((ctx->param->flags & X509_V_FLAG_IGNORE_CRITICAL) == 0 && (crl->flags & EXFLAG_CRITICAL) != 0 &&
        report(ctx, X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION) == 0) {
        return 0;
    }
    X509_REVOKED *rev = nullptr;
    const int listed = X509_CRL_get0_by_cert(crl, &rev, x);
    if (listed == 2) {
        return 2;
    }
    if (listed != 0) {
        return report(ctx, X509_V_ERR_CERT_REVOKED) != 0 ? 1 : 0;
    }
    return 1;
}

extern "C" {

X509_CRL *X509_CRL_diff(X509_CRL *base, X509_CRL *newer, EVP_PKEY *skey, const EVP_MD *md, unsigned int flags) {
    (void)flags;
    if (base == nullptr || newer == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    int reason = 0;
    if (base->base_crl_number != nullptr || newer->base_crl_number != nullptr) {
        reason = X509_R_CRL_ALREADY_DELTA;
    } else if (base->crl_number == nullptr || newer->crl_number == nullptr) {
        reason = X509_R_NO_CRL_NUMBER;
    } else if (X509_NAME_compare(X509_CRL_get0_issuer(base), X509_CRL_get0_issuer(newer)) != 0) {
        reason = X509_R_ISSUER_MISMATCH;
    } else if (!crl_extension_match(base, newer, NID_authorityKeyIdentifier)) {
        reason = X509_R_AKID_MISMATCH;
    } else if (!crl_extension_match(base, newer, NID_issuingDistributionPoint)) {
        reason = X509_R_IDP_MISMATCH;
    } else if (ASN1_INTEGER_cmp(newer->crl_number, base->crl_number) <= 0) {
        reason = X509_R_NEWER_CRL_NOT_NEWER;
    } else if (skey != nullptr && (X509_CRL_verify(base, skey) <= 0 || X509_CRL_verify(newer, skey) <= 0)) {
        reason = X509_R_CRL_VERIFY_FAILURE;
    }
    if (reason != 0) {
        KVRL_RAISE(ERR_LIB_X509, reason);
        return nullptr;
    }
    kvrl::Owned<X509_CRL, X509_CRL_free> crl(X509_CRL_new_ex(base->libctx, base->propq));
    auto fail = [](int why) -> X509_CRL * {
        KVRL_RAISE(ERR_LIB_X509, why);
        return nullptr;
    };
    if (crl == nullptr || !X509_CRL_set_version(crl.get(), 1) ||
        !X509_CRL_set_issuer_name(crl.get(), X509_CRL_get0_issuer(newer)) ||
        !X509_CRL_set1_lastUpdate(crl.get(), X509_CRL_get0_lastUpdate(newer)) ||
        !X509_CRL_set1_nextUpdate(crl.get(), X509_CRL_get0_nextUpdate(newer)) ||
        !X509_CRL_add1_ext_i2d(crl.get(), NID_deltaCRL, base->crl_number, 1, 0)) {
        return fail(ERR_R_X509_LIB);
    }
    for (int i = 0; i < X509_CRL_get_ext_count(newer); ++i) {
        if (!X509_CRL_add_ext(crl.get(), X509_CRL_get_ext(newer, i), -1)) {
            return fail(ERR_R_X509_LIB);
        }
    }
    KOVREL_SK *revoked = X509_CRL_get_REVOKED(newer);
    for (int i = 0; i < KOVREL_sk_count(revoked); ++i) {
        const auto *rvn = static_cast<const X509_REVOKED *>(KOVREL_sk_get(revoked, i));
        if (X509_CRL_get0_by_serial(base, nullptr, X509_REVOKED_get0_serialNumber(rvn)) > 0) {
            continue;
        }
        X509_REVOKED *copy = X509_REVOKED_dup(rvn);
        if (copy == nullptr) {
            return fail(ERR_R_ASN1_LIB);
        }
        if (!X509_CRL_add0_revoked(crl.get(), copy)) {
            X509_REVOKED_free(copy);
            return fail(ERR_R_X509_LIB);
        }
    }
    if (skey != nullptr && md != nullptr && X509_CRL_sign(crl.get(), skey, md) <= 0) {
        return fail(ERR_R_X509_LIB);
    }
    return crl.release();
}

}  // extern "C"
