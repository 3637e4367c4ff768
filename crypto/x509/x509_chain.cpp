// Certificate verification: building the chain from the target through
// the untrusted certificates and the store to a trust anchor, the trust
// decision, and the checks over the built chain (extensions, CA markings,
// purposes, path lengths, key strength, the expected identity, signatures
// and validity times).
//
// The name-constraint, RFC 3779 and policy checks work over certificates
// and chains in their own modules; this file runs them over the built
// chain and puts what they find to the context's callback, as the
// revocation step (x509_revocation.cpp) does.  DANE TLSA records (the TLS
// layer's SSL_DANE, matched by x509_dane.cpp) take part where they can
// decide: the leaf before chain building, the issuers as the chain grows,
// the trust decision and a bare trust-anchor key at the top.
#include "internal/x509_vfy.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/core.h"
#include "internal/dane.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_cert.h"
#include "internal/x509_name.h"
#include "internal/x509v3.h"

#include <cstring>

namespace {

// Bits of the search state in build_chain. Untrusted and trusted can be set together; alternate is
// set only on top of trusted, once the untrusted search is over, while shorter parts of the chain
// are tried against the store.
constexpr int kSearchUntrusted = 1, kSearchTrusted = 2, kSearchAlternate = 4;
// This is 2^30 - 1, so the depth + 1 computed in build_chain cannot overflow an int, however large
// a depth was configured.
constexpr int kMaxDepth = 1073741823;
// RFC 5280 gives this notAfter to certificates without a well-defined end, so the time checks
// don't treat it as a date that can pass.
constexpr int64_t kNoExpiry = 253402300799;  // 99991231235959Z

X509 *chain_at(const X509_STORE_CTX *ctx, int i) { return static_cast<X509 *>(KOVREL_sk_get(ctx->chain, i)); }
int chain_len(const X509_STORE_CTX *ctx) { return KOVREL_sk_count(ctx->chain); }

// Puts a failed check to the application's callback. A negative depth keeps the error_depth
// already set, a null x stands for the chain's certificate at that depth, and X509_V_OK keeps the
// error already recorded. The result is the callback's answer: 0 stops the verification, anything
// else overrides this failure and the caller goes on. The code then stays in ctx->error unless the
// callback clears it.
int report_cert_error(X509_STORE_CTX *ctx, X509 *x, int depth, int err) {
    if (depth >= 0) {
        ctx->error_depth = depth;
    }
    ctx->current_cert = x != nullptr ? x : chain_at(ctx, ctx->error_depth);
    if (err != X509_V_OK) {
        ctx->error = err;
    }
    return kvrl::call_app(ctx->verify_cb, 0, ctx);
}

int min_bits(int level) {
    // Slot 0 is a filler that lets the level index the table directly: level 2 asks for 112 bits,
    // and level 7 is capped to 5 and asks for 256.
    static constexpr int kBits[] = {0, 80, 112, 128, 192, 256};
    if (level <= 0) {
        return 0;
    }
    return kBits[level > 5 ? 5 : level];
}

bool key_strong_enough(const X509_STORE_CTX *ctx, const EVP_PKEY *pkey) {
    const int level = ctx->param->auth_level;
    // Without a level even a missing key passes, so a key type that cannot be decoded is no
    // obstacle there. From level 1 on, a null key counts as too weak.
    if (level <= 0) {
        return true;
    }
    return pkey != nullptr && EVP_PKEY_get_security_bits(pkey) >= min_bits(level);
}

// ---- DANE ----------------------------------------------------------------------------

// The context's DANE data when DANE is on, else null.
kvrl::dane::Data *dane_of(const X509_STORE_CTX *ctx) { return kvrl::dane::on(ctx->dane) ? ctx->dane : nullptr; }

// The usages of the context's records (0 with DANE off).
uint32_t dane_usages(const X509_STORE_CTX *ctx) {
    const kvrl::dane::Data *dane = dane_of(ctx);
    return dane != nullptr ? dane->umask : 0;
}

constexpr uint32_t kDaneTaBit = 1u << kvrl::dane::kDaneTa;

// A trust-anchor record matched the certificate at depth (> 0): 1 with the
// chain trusted from there, 0 none, -1 an internal error.
int dane_match_issuer(X509_STORE_CTX *ctx, int depth) {
    const int m = kvrl::dane::dane_match(ctx, chain_at(ctx, depth), depth);
    if (m > 0) {
        ctx->num_untrusted = depth - 1;
    }
    return m;
}

// The last chance of a chain that found no trust anchor: a DANE-TA record's
// bare public key signed the top untrusted certificate.  The chain then
// ends at that certificate, and the signature checks read only its times.
bool dane_bare_key_anchor(X509_STORE_CTX *ctx) {
    kvrl::dane::Data &dane = *ctx->dane;
    // num_untrusted counts from the leaf, so the top untrusted certificate sits one below it. With
    // a count of 0 the leaf's place is tried.
    const int index = ctx->num_untrusted > 0 ? ctx->num_untrusted - 1 : 0;
    X509 *top = chain_at(ctx, index);
    if (top == nullptr) {
        return false;
    }
    const kvrl::dane::tlsa_record *t = kvrl::dane::bare_key_signer(dane, top);
    if (t == nullptr) {
        return false;
    }
    // This match is by key alone, so a certificate kept from an earlier match is released and just
    // the record and its depth are noted.
    X509_free(dane.mcert);
    dane.mcert = nullptr;
    ctx->signed_by_bare_key = 1;
    dane.mtlsa = t;
    dane.mdpth = index;
    // Certificates above the signed one have no part in the trust found here, so they leave the
    // chain along with their references. With index 1 and a chain of 4, two go, and the leaf and
    // its issuer remain.
    while (chain_len(ctx) > index + 1) {
        X509_free(static_cast<X509 *>(KOVREL_sk_take_last(ctx->chain)));
    }
    return true;
}

// ---- Validity times -------------------------------------------------------------

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from 1 March, which puts the leap day last and makes January and February
    // months 10 and 11 of the year before. An era is 400 years, or 146097 days, and 719468 moves
    // day 0 to 1970-01-01. For 2000-03-01 the era is 5 and doe is 0, so the result is 730485 -
    // 719468 = 11017.
    y -= m <= 2 ? 1 : 0;
    // Integer division truncates toward zero; taking 399 off a negative year first rounds down
    // instead and keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// A validity time in the strict DER forms: UTCTime of 13 characters or
// GeneralizedTime of 15, all digits but the final "Z".  False for any
// other form or an impossible date.
bool time_seconds(const ASN1_TIME *t, int64_t *out) {
    if (t == nullptr) {
        return false;
    }
    const int len = t->length;
    const bool utc = t->type == V_ASN1_UTCTIME;
    // The length is settled before data[len - 1] is read, so an empty string does not index in
    // front of its buffer.
    if (!(utc ? len == 13 : (t->type == V_ASN1_GENERALIZEDTIME && len == 15)) || t->data[len - 1] != 'Z') {
        return false;
    }
    for (int i = 0; i < len - 1; ++i) {
        if (t->data[i] < '0' || t->data[i] > '9') {
            return false;
        }
    }
    // Reads n digits from offset at. It does no checking of its own and relies on the loop above
    // having found digits everywhere before the final Z.
    auto num = [&](int at, int n) {
        int v = 0;
        for (int i = 0; i < n; ++i) {
            v = v * 10 + (t->data[at + i] - '0');
        }
        return v;
    };
    int at = 0;
    int year;
    if (utc) {
        year = num(0, 2);
        // The RFC 5280 rule for two-digit years: 49 becomes 2049 and 50 becomes 1950.
        year += year < 50 ? 2000 : 1900;
        at = 2;
    } else {
        year = num(0, 4);
        at = 4;
    }
    const int mon = num(at, 2), day = num(at + 2, 2), hour = num(at + 4, 2), min = num(at + 6, 2), sec = num(at + 8, 2);
    // February has 29 days here, and the leap test below turns the 29th away in other years: it
    // passes for 2000 and fails for 1900.
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || hour > 23 || min > 59 || sec > 59) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (mon == 2 && day == 29 && !leap) {
        return false;
    }
    *out = days_from_civil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
           min * 60 + sec;
    return true;
}

int64_t verification_time(const X509_VERIFY_PARAM *param) {
    // The configured time counts only with its flag, so a check_time of 0 can really mean the
    // epoch. Otherwise the clock's nanoseconds are cut to whole seconds, the unit time_seconds
    // produces.
    if (param != nullptr && (param->flags & X509_V_FLAG_USE_CHECK_TIME) != 0) {
        return param->check_time;
    }
    return static_cast<int64_t>(kvrl_time_now() / 1000000000u);
}

// The validity code of x at the verification time: X509_V_OK or the
// first failure in the order notBefore format, not yet valid, notAfter
// format, expired.
int validity_code(const X509_VERIFY_PARAM *param, const X509 *x) {
    // Unlike check_cert_times, this accepts a null param: no flag applies then, and the current
    // clock is used.
    if (param != nullptr && (param->flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
        return X509_V_OK;
    }
    const int64_t now = verification_time(param);
    int64_t nb = 0, na = 0;
    if (!time_seconds(X509_get0_notBefore(x), &nb)) {
        return X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD;
    }
    // Both limits belong to the validity period: a certificate is still good in the very second of
    // its notBefore and of its notAfter.
    if (nb > now) {
        return X509_V_ERR_CERT_NOT_YET_VALID;
    }
    if (!time_seconds(X509_get0_notAfter(x), &na)) {
        return X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD;
    }
    if (na != kNoExpiry && now > na) {
        return X509_V_ERR_CERT_HAS_EXPIRED;
    }
    return X509_V_OK;
}

// Reports each failing time rule; a negative depth checks silently.
int check_cert_times(X509_STORE_CTX *ctx, X509 *x, int depth) {
    const X509_VERIFY_PARAM *p = ctx->param;
    if ((p->flags & X509_V_FLAG_NO_CHECK_TIME) != 0) {
        return 1;
    }
    const int64_t now = verification_time(p);
    int64_t nb = 0, na = 0;
    const bool nb_ok = time_seconds(X509_get0_notBefore(x), &nb);
    const bool na_ok = time_seconds(X509_get0_notAfter(x), &na);
    // The rules that compare a time also require that it was parsed, so an unreadable notBefore
    // yields its format error alone and not a second one from the placeholder 0. If the callback
    // accepts one failure the next rule is still judged, so a certificate with a malformed
    // notBefore that has also expired can cause two calls.
    const struct {
        bool fails;
        int code;
    } rules[] = {
        {!nb_ok, X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD},
        {nb_ok && nb > now, X509_V_ERR_CERT_NOT_YET_VALID},
        {!na_ok, X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD},
        {na_ok && na != kNoExpiry && now > na, X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const auto &r : rules) {
        if (!r.fails) {
            continue;
        }
        // The silent mode serves the issuer searches. They only ask whether a candidate is usable
        // now, and must neither trouble the callback nor touch ctx->error over a certificate that
        // may not be chosen.
        if (depth < 0 || report_cert_error(ctx, x, depth, r.code) == 0) {
            return 0;
        }
    }
    return 1;
}

// ---- Issuers ------------------------------------------------------------------------

bool in_chain(const X509_STORE_CTX *ctx, const X509 *x) {
    // Compares the certificates themselves and not their pointers, so a second copy of a chain
    // member also counts as present.
    for (int i = 0; i < chain_len(ctx); ++i) {
        if (X509_compare(chain_at(ctx, i), x) == 0) {
            return true;
        }
    }
    return false;
}

// The issuer of x among the candidates: the first one currently valid,
// else the one that expires last.  With exclusion, certificates already in
// the chain are passed over (but a self-issued leaf may meet its twin).
X509 *find_issuer(X509_STORE_CTX *ctx, const KOVREL_SK *sk, X509 *x, bool exclusion) {
    // The result is borrowed from sk, so a caller that outlives the list needs its own reference.
    // Null means that check_issued accepted no candidate. An expired issuer can still be returned,
    // and the later time check on the chain can then report it at its proper depth.
    X509 *rv = nullptr;
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        auto *issuer = static_cast<X509 *>(KOVREL_sk_get(sk, i));
        // Passing over chain members keeps the search from going round in circles, for example
        // between two CAs that certified each other.
        if (exclusion && ((X509_get_extension_flags(x) & EXFLAG_SI) == 0 || chain_len(ctx) != 1) &&
            in_chain(ctx, issuer)) {
            continue;
        }
        if (kvrl::call_app(ctx->check_issued, ctx, x, issuer) == 0) {
            continue;
        }
        if (check_cert_times(ctx, issuer, -1)) {
            return issuer;
        }
        // Only a strictly later notAfter replaces the candidate held so far, so on a tie the
        // earlier one in the list stays.
        if (rv == nullptr || ASN1_TIME_compare(X509_get0_notAfter(issuer), X509_get0_notAfter(rv)) > 0) {
            rv = issuer;
        }
    }
    return rv;
}

// ---- Trust ----------------------------------------------------------------------------

// With DANE, PKIX trust alone is not enough: it is recorded, and the chain
// is trusted once a record matched too.
int trusted_ending(X509_STORE_CTX *ctx, int depth) {
    kvrl::dane::Data *dane = dane_of(ctx);
    if (dane == nullptr) {
        return X509_TRUST_TRUSTED;
    }
    // The first depth at which PKIX trust was found is kept. When the search fails, build_chain
    // reads it to tell a chain that had an anchor but matched no record from one that found no
    // anchor.
    if (dane->pdpth < 0) {
        dane->pdpth = depth;
    }
    return dane->mdpth < 0 ? X509_TRUST_UNTRUSTED : X509_TRUST_TRUSTED;
}

// num_untrusted is the index from which the store's certificates are judged, and
// ctx->num_untrusted need not be equal to it. The answer is trusted, rejected, untrusted (the
// caller may keep looking) or a negative value for an internal error.
int check_chain_trust(X509_STORE_CTX *ctx, int num_untrusted) {
    const int num = chain_len(ctx);
    if ((dane_usages(ctx) & kvrl::dane::kTaMask) != 0 && num_untrusted > 0 && num_untrusted < num) {
        const int m = dane_match_issuer(ctx, num_untrusted);
        if (m != 0) {
            return m > 0 ? X509_TRUST_TRUSTED : m;
        }
    }
    int i = num_untrusted;
    for (; i < num; ++i) {
        X509 *x = chain_at(ctx, i);
        // The walk goes upwards, and the first certificate with a definite answer decides. A
        // certificate that is neither trusted nor rejected leaves the question to the ones above
        // it.
        const int trust = X509_check_trust(x, ctx->param->trust, 0);
        if (trust == X509_TRUST_TRUSTED) {
            return trusted_ending(ctx, num_untrusted);
        }
        if (trust == X509_TRUST_REJECTED) {
            // A callback that accepts the rejection does not make the chain trusted: the answer
            // becomes untrusted, so another anchor has to be found.
            return report_cert_error(ctx, x, i, X509_V_ERR_CERT_REJECTED) == 0 ? X509_TRUST_REJECTED
                                                                               : X509_TRUST_UNTRUSTED;
        }
    }
    // The store supplied certificates, but none of them is an anchor by its trust settings. In
    // partial-chain mode coming from the store is enough, so an intermediate can end the chain;
    // otherwise the search has to go on towards a root.
    if (num_untrusted < num) {
        return (ctx->param->flags & X509_V_FLAG_PARTIAL_CHAIN) != 0 ? trusted_ending(ctx, num_untrusted)
                                                                    : X509_TRUST_UNTRUSTED;
    }
    if (num_untrusted == num && (ctx->param->flags & X509_V_FLAG_PARTIAL_CHAIN) != 0) {
        // The last resort: the leaf itself is in the store.
        X509 *leaf = chain_at(ctx, 0);
        // Not finding the leaf is an ordinary outcome here, so errors queued by the lookup are
        // dropped back to this mark.
        kvrl::err::Mark mark;
        KOVREL_SK *certs =
            kvrl::call_app(ctx->lookup_certs, ctx, static_cast<const X509_NAME *>(X509_get0_subject(leaf)));
        mark.unwind();
        if (certs == nullptr) {
            return -1;
        }
        X509 *mx = nullptr;
        for (int k = 0; k < KOVREL_sk_count(certs); ++k) {
            auto *c = static_cast<X509 *>(KOVREL_sk_get(certs, k));
            if (X509_compare(c, leaf) == 0) {
                mx = c;
                break;
            }
        }
        // mx is only borrowed from certs. It needs a reference of its own before the list releases
        // every certificate it holds.
        if (mx != nullptr && !X509_up_ref(mx)) {
            mx = nullptr;
            KOVREL_sk_release_all(certs, [](void *c) { X509_free(static_cast<X509 *>(c)); });
            return -1;
        }
        KOVREL_sk_release_all(certs, [](void *c) { X509_free(static_cast<X509 *>(c)); });
        if (mx == nullptr) {
            return X509_TRUST_UNTRUSTED;
        }
        if (X509_check_trust(mx, ctx->param->trust, 0) == X509_TRUST_REJECTED) {
            X509_free(mx);
            return report_cert_error(ctx, leaf, 0, X509_V_ERR_CERT_REJECTED) == 0 ? X509_TRUST_REJECTED
                                                                                  : X509_TRUST_UNTRUSTED;
        }
        // The store's certificate takes the leaf's place and the chain's
        // reference; the leaf's own reference goes (KOVREL_sk_set answers
        // the element stored, not the one it replaced).
        (void)KOVREL_sk_set(ctx->chain, 0, mx);
        X509_free(leaf);
        ctx->num_untrusted = 0;
        return trusted_ending(ctx, num_untrusted);
    }
    return X509_TRUST_UNTRUSTED;
}

// sktmp borrows its certificates, so the stack alone is released and not its members. The chain
// stays with ctx, also when it is half built.
int internal_error(X509_STORE_CTX *ctx, KOVREL_SK *sktmp) {
    KVRL_RAISE(ERR_LIB_X509, ERR_R_INTERNAL_ERROR);
    ctx->error = X509_V_ERR_UNSPECIFIED;
    KOVREL_sk_release(sktmp);
    return -1;
}

int memory_error(X509_STORE_CTX *ctx, KOVREL_SK *sktmp) {
    ctx->error = X509_V_ERR_OUT_OF_MEM;
    KOVREL_sk_release(sktmp);
    return -1;
}

// Grows ctx->chain upwards from the leaf, its only member on entry. ctx->num_untrusted marks a
// border: the certificates below that index are untrusted input, and those from the store follow.
// Returns 1 for a trusted chain, a negative value for an internal error, and otherwise 0 or the
// callback's answer. A callback that accepts the failure therefore lets the later checks run over
// a chain without an anchor.
int build_chain(X509_STORE_CTX *ctx) {
    int num = chain_len(ctx);
    if (num != 1 || ctx->num_untrusted != 1) {
        return internal_error(ctx, nullptr);
    }
    kvrl::dane::Data *dane = dane_of(ctx);
    const uint32_t usages = dane_usages(ctx);
    // The certificates of DANE trust-anchor records are offered before the
    // untrusted ones; the untrusted search itself runs only for a context
    // that was given an untrusted list.
    KOVREL_SK *dane_certs = dane != nullptr && KOVREL_sk_count(dane->certs) > 0 ? dane->certs : nullptr;
    int search = ctx->untrusted != nullptr ? kSearchUntrusted : 0;
    bool may_alternate = false;
    // DANE usages alone leave the trust store out.
    const bool may_trusted =
        dane == nullptr || (usages & kvrl::dane::kPkixMask) != 0 || (usages & kvrl::dane::kDaneMask) == 0;
    if (may_trusted) {
        // The store is asked from the start when there is no untrusted list or when trusted-first
        // is set. Otherwise the untrusted list is exhausted first, and only that order can miss a
        // shorter way into the store, so only there are alternates allowed.
        if ((search & kSearchUntrusted) == 0 || (ctx->param->flags & X509_V_FLAG_TRUSTED_FIRST) != 0) {
            search |= kSearchTrusted;
        } else if ((ctx->param->flags & X509_V_FLAG_NO_ALT_CHAINS) == 0) {
            may_alternate = true;
        }
    }
    KOVREL_SK *sktmp = KOVREL_sk_create();
    if (sktmp == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        return memory_error(ctx, nullptr);
    }
    if (dane_certs != nullptr && !X509_add_certs(sktmp, dane_certs, X509_ADD_FLAG_DEFAULT)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_X509_LIB);
        return memory_error(ctx, sktmp);
    }
    if (ctx->untrusted != nullptr && !X509_add_certs(sktmp, ctx->untrusted, X509_ADD_FLAG_DEFAULT)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_X509_LIB);
        return memory_error(ctx, sktmp);
    }
    if (ctx->param->depth > kMaxDepth) {
        ctx->param->depth = kMaxDepth;
    }
    // An issuer is looked up only while the chain has at most this many certificates. With a depth
    // of 1 the limit is 2: a chain of two may still gain an issuer, which makes a leaf, one
    // intermediate and an anchor.
    const int max_depth = ctx->param->depth + 1;
    int alt_untrusted = 0;
    int trust = X509_TRUST_UNTRUSTED;

    while (search != 0) {
        num = chain_len(ctx);
        ctx->error_depth = num - 1;
        if ((search & kSearchTrusted) != 0) {
            int i = num;
            // i is the length of the part that would be kept, so curr is the certificate whose
            // issuer is wanted: usually the top one, but a lower one while alternates are tried.
            if ((search & kSearchAlternate) != 0) {
                i = alt_untrusted;
            }
            X509 *curr = chain_at(ctx, i - 1);
            X509 *issuer = nullptr;
            int ok = 0;
            if (num <= max_depth) {
                // The chain is hidden during the lookup because get_issuer_sk passes over
                // certificates already in it. A self-signed root taken from the untrusted list
                // must still be able to find its own trusted copy.
                KOVREL_SK *saved = ctx->chain;
                ctx->chain = nullptr;
                ok = kvrl::call_app(ctx->get_issuer, &issuer, ctx, curr);
                ctx->chain = saved;
            }
            if (ok < 0) {
                trust = -1;
                ctx->error = X509_V_ERR_ISSUER_LOOKUP_ERROR;
                break;
            }
            if (ok > 0) {
                int self_signed = X509_self_signed(curr, 0);
                if (self_signed < 0) {
                    X509_free(issuer);
                    return internal_error(ctx, sktmp);
                }
                if ((search & kSearchAlternate) != 0) {
                    if (i <= 0 || i >= num || self_signed) {
                        X509_free(issuer);
                        return internal_error(ctx, sktmp);
                    }
                    // The store knows an issuer lower down, so the part above is given up and DANE
                    // matches at the dropped depths are forgotten. With four untrusted
                    // certificates and i at 2, the leaf and its issuer stay, two go, and the
                    // store's certificate becomes index 2.
                    search &= ~kSearchAlternate;
                    for (; num > i; --num) {
                        X509_free(static_cast<X509 *>(KOVREL_sk_take_last(ctx->chain)));
                    }
                    ctx->num_untrusted = num;
                    if (dane != nullptr) {
                        kvrl::dane::forget_from(*dane, num);
                    }
                }
                if (!self_signed) {
                    // The chain takes over the reference that the lookup handed out, so issuer is
                    // freed here only when the append fails.
                    if (KOVREL_sk_append(ctx->chain, issuer) <= 0) {
                        X509_free(issuer);
                        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
                        return memory_error(ctx, sktmp);
                    }
                    if ((self_signed = X509_self_signed(issuer, 0)) < 0) {
                        return internal_error(ctx, sktmp);
                    }
                } else if (X509_compare(curr, issuer) != 0) {
                    // A self-signed look-alike of a trusted certificate.
                    X509_free(issuer);
                    ok = 0;
                } else {
                    // The top is the store's own certificate, so the trusted copy takes its slot
                    // and the border moves down by one. num drops too, which makes the trust check
                    // below start at this very slot and not behind it.
                    X509_free(curr);
                    ctx->num_untrusted = --num;
                    KOVREL_sk_set(ctx->chain, num, issuer);
                }
                if (ok > 0) {
                    if (ctx->num_untrusted > num) {
                        return internal_error(ctx, sktmp);
                    }
                    // From the first store certificate on, the chain grows from the store alone.
                    // Returning to the untrusted list would put untrusted certificates above
                    // trusted ones and break the num_untrusted border.
                    search &= ~kSearchUntrusted;
                    // num still holds the length from before the append, which is the index of the
                    // certificate just added.
                    trust = check_chain_trust(ctx, num);
                    if (trust != X509_TRUST_UNTRUSTED) {
                        break;
                    }
                    // The new top is not self-signed, so it may have an issuer in the store as
                    // well, and the next turn looks for it.
                    if (!self_signed) {
                        continue;
                    }
                }
            }
            if ((search & kSearchUntrusted) == 0) {
                // No issuer at this length: try the part that is one certificate shorter, down to
                // the leaf alone.
                if ((search & kSearchAlternate) != 0 && --alt_untrusted > 0) {
                    continue;
                }
                // With four untrusted certificates the lengths 3, 2 and 1 are tried. If an
                // alternate is found but leads to no anchor, the search can start again from the
                // shortened chain; it ends because num_untrusted shrinks each time and at least 2
                // are needed.
                if (!may_alternate || (search & kSearchAlternate) != 0 || ctx->num_untrusted < 2) {
                    break;
                }
                search |= kSearchAlternate;
                alt_untrusted = ctx->num_untrusted - 1;
                continue;
            }
        }
        if ((search & kSearchUntrusted) != 0) {
            if (num != ctx->num_untrusted) {
                return internal_error(ctx, sktmp);
            }
            X509 *curr = chain_at(ctx, num - 1);
            X509 *issuer = nullptr;
            // A self-signed certificate is its own issuer, so nothing further is sought for it
            // among the untrusted ones.
            if (num <= max_depth && X509_self_signed(curr, 0) <= 0) {
                issuer = find_issuer(ctx, sktmp, curr, true);
            }
            if (issuer == nullptr) {
                // The untrusted list has no more to give, so the store takes over. Where DANE
                // records leave the store out, the state becomes 0 and the loop ends.
                search &= ~kSearchUntrusted;
                if (may_trusted) {
                    search |= kSearchTrusted;
                }
                continue;
            }
            // Taking the pick out of the working list means each entry is used at most once, which
            // bounds the untrusted search. The chain adds its own reference, since the list held
            // none.
            KOVREL_sk_remove_item(sktmp, issuer);
            if (!X509_add_cert(ctx->chain, issuer, X509_ADD_FLAG_UP_REF)) {
                return internal_error(ctx, sktmp);
            }
            ++ctx->num_untrusted;
            const int depth = ctx->num_untrusted - 1;
            if ((usages & kvrl::dane::kTaMask) != 0 && depth > 0) {
                const int m = dane_match_issuer(ctx, depth);
                if (m > 0) {
                    trust = X509_TRUST_TRUSTED;
                    break;
                }
                if (m < 0) {
                    trust = m;
                }
            }
        }
    }
    KOVREL_sk_release(sktmp);
    if (trust < 0) {
        return trust;
    }
    num = chain_len(ctx);
    // Two last chances, for a chain within the depth limit only: a bare key from a DANE record,
    // then, if nothing came from the store, the leaf itself as a store certificate in
    // partial-chain mode.
    if (num <= max_depth && trust == X509_TRUST_UNTRUSTED) {
        if ((usages & kDaneTaBit) != 0 && dane_bare_key_anchor(ctx)) {
            return 1;
        }
        if (num == ctx->num_untrusted) {
            trust = check_chain_trust(ctx, num);
        }
    }
    switch (trust) {
    case X509_TRUST_TRUSTED:
        return 1;
    // check_chain_trust has already put the rejection to the callback, so it is not asked again.
    case X509_TRUST_REJECTED:
        return 0;
    default:
        break;
    }
    // An error recorded on the way takes precedence over the general reasons below and is put to
    // the callback as the final one. The time codes end the search without a further call.
    switch (ctx->error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return 0;
    case X509_V_OK:
        break;
    default:
        return report_cert_error(ctx, nullptr, num - 1, ctx->error);
    }
    // From here on the reason for the missing anchor is chosen, the most specific first. A
    // callback that accepts the excessive length is still asked about the next reason that
    // applies.
    if (num > max_depth && report_cert_error(ctx, nullptr, num - 1, X509_V_ERR_CERT_CHAIN_TOO_LONG) == 0) {
        return 0;
    }
    if (dane != nullptr && ((usages & kvrl::dane::kPkixMask) == 0 || dane->pdpth >= 0) &&
        report_cert_error(ctx, nullptr, num - 1, X509_V_ERR_DANE_NO_MATCH) == 0) {
        return 0;
    }
    if (X509_self_signed(chain_at(ctx, num - 1), 0) > 0) {
        return report_cert_error(
            ctx, nullptr, num - 1,
            num == 1 ? X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT : X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
    }
    // The plain code means that the chain reached the store but an issuer further up is missing;
    // the "locally" one means that no certificate came from the store at all.
    return report_cert_error(
        ctx, nullptr, num - 1,
        ctx->num_untrusted < num ? X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT : X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// ---- Checks over the chain ----------------------------------------------------------

// A key the chain checks can use: present and, for elliptic curves, not
// decoded from explicit curve parameters (RFC 5480 allows named curves
// only).
int key_parameters_code(const EVP_PKEY *pkey) {
    if (pkey == nullptr) {
        return X509_V_ERR_UNSPECIFIED;
    }
    if (!EVP_PKEY_has_type_name(pkey, "EC")) {
        return X509_V_OK;
    }
    int explicit_params = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("decoded-from-explicit", &explicit_params), KVRL_PARAM_make_end()};
    // Checking that the parameter was set matters: a key that does not answer the question would
    // leave explicit_params at 0 and look like a named curve.
    if (!EVP_PKEY_get_params(pkey, params) || !KVRL_PARAM_was_set(&params[0])) {
        return X509_V_ERR_UNSPECIFIED;
    }
    return explicit_params != 0 ? X509_V_ERR_EC_KEY_EXPLICIT_PARAMS : X509_V_OK;
}

int check_extensions(X509_STORE_CTX *ctx) {
    const bool strict = (ctx->param->flags & X509_V_FLAG_X509_STRICT) != 0;
    bool allow_proxy;
    int purpose;
    // A context with a parent verifies the signer of a CRL within another verification. Its
    // purpose is fixed, and proxy certificates are refused whatever the parameters allow.
    if (ctx->parent != nullptr) {
        allow_proxy = false;
        purpose = X509_PURPOSE_CRL_SIGN;
    } else {
        allow_proxy = (ctx->param->flags & X509_V_FLAG_ALLOW_PROXY_CERTS) != 0;
        purpose = ctx->param->purpose;
    }
    const int num = chain_len(ctx);
    // must_be_ca states what the next certificate has to be: -1 accepts either kind and holds for
    // the leaf, 0 wants a non-CA and 1 a CA. plen counts the certificates above the leaf passed so
    // far that are not self-issued, and proxy_path_length accounts for the proxies among those
    // passed.
    int must_be_ca = -1, plen = 0, proxy_path_length = 0;
    for (int i = 0; i < num; ++i) {
        X509 *x = chain_at(ctx, i);
        // This has to come first: the flags and the direct reads of path_length, key_usage,
        // altname, akid and skid below depend on the extensions having been decoded.
        kvrl_x509v3_cache_extensions(x);
        const uint32_t fl = kvrl::x509::ext_flags_of(x);
        // True only when the callback refuses to go on. Each rule can therefore be written as
        // "condition && fail(code)", and an accepted failure falls through to the next rule.
        auto fail = [&](int code) { return report_cert_error(ctx, x, i, code) == 0; };
        if ((fl & EXFLAG_DUPLICATE_EXT) != 0 && fail(X509_V_ERR_DUPLICATE_EXTENSION)) {
            return 0;
        }
        if ((ctx->param->flags & X509_V_FLAG_IGNORE_CRITICAL) == 0 && (fl & EXFLAG_CRITICAL) != 0 &&
            fail(X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION)) {
            return 0;
        }
        if (!allow_proxy && (fl & EXFLAG_PROXY) != 0 && fail(X509_V_ERR_PROXY_CERTIFICATES_NOT_ALLOWED)) {
            return 0;
        }
        const int ret = X509_check_ca(x);
        int code = X509_V_OK;
        switch (must_be_ca) {
        case -1:
            if (strict && ret != 1 && ret != 0) {
                code = X509_V_ERR_INVALID_CA;
            }
            break;
        case 0:
            if (ret != 0) {
                code = X509_V_ERR_INVALID_NON_CA;
            }
            break;
        default:
            // An answer of 1 is a proper CA by its basic constraints. The other non-zero answers
            // rest on weaker signs, such as a version 1 root, and outside strict mode they pass
            // only for the top certificate.
            if (ret == 0 || (ret != 1 && (i != num - 1 || strict))) {
                code = X509_V_ERR_INVALID_CA;
            }
            break;
        }
        if (code != X509_V_OK && fail(code)) {
            return 0;
        }
        if (num > 1) {
            const int key_code = key_parameters_code(X509_get0_pkey(x));
            if (key_code != X509_V_OK && fail(key_code)) {
                return 0;
            }
        }
        if (strict && num > 1) {
            const bool is_ca = (fl & EXFLAG_CA) != 0;
            const X509_NAME *subject = X509_get0_subject(x);
            const KOVREL_SK *san = x->altname;
            const AUTHORITY_KEYID *akid = static_cast<const AUTHORITY_KEYID *>(x->akid);
            const long version = X509_get_version(x);
            // All conditions are worked out before the first is reported, so each must guard its
            // own pointers, as the akid rows do before they read its fields. Every row that fails
            // is put to the callback on its own, in table order.
            const int checks[][2] = {
                {x->path_length >= 0 && !is_ca, X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA},
                {x->path_length >= 0 && (x->key_usage & KU_KEY_CERT_SIGN) == 0,
                 X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN},
                {is_ca && (fl & EXFLAG_KUSAGE) == 0, X509_V_ERR_CA_CERT_MISSING_KEY_USAGE},
                {!is_ca && (fl & EXFLAG_KUSAGE) != 0 && (x->key_usage & KU_KEY_CERT_SIGN) != 0,
                 X509_V_ERR_KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA},
                {X509_NAME_entry_count(X509_get0_issuer(x)) == 0, X509_V_ERR_ISSUER_NAME_EMPTY},
                {(is_ca || (x->key_usage & KU_CRL_SIGN) != 0 || san == nullptr) && X509_NAME_entry_count(subject) == 0,
                 X509_V_ERR_SUBJECT_NAME_EMPTY},
                {san != nullptr && KOVREL_sk_count(san) == 0, X509_V_ERR_EMPTY_SUBJECT_ALT_NAME},
                {X509_ALGOR_cmp(&x->sig_alg, &x->cert_info.signature) != 0,
                 X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY},
                {version >= 2 && i < num - 1 && (fl & EXFLAG_SS) == 0 && akid == nullptr,
                 X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER},
                {version >= 2 && i < num - 1 && (fl & EXFLAG_SS) == 0 && akid != nullptr && akid->keyid == nullptr &&
                     akid->issuer == nullptr && akid->serial == nullptr,
                 X509_V_ERR_EMPTY_AUTHORITY_KEY_IDENTIFIER},
                {version >= 2 && akid != nullptr && ((akid->issuer == nullptr) != (akid->serial == nullptr)),
                 X509_V_ERR_AKID_ISSUER_SERIAL_NOT_PAIRED},
                {version >= 2 && is_ca && x->skid == nullptr, X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER},
                {version < 2 && X509_get_ext_count(x) > 0, X509_V_ERR_EXTENSIONS_REQUIRE_VERSION_3},
            };
            for (const auto &c : checks) {
                if (c[0] != 0 && fail(c[1])) {
                    return 0;
                }
            }
        }
        if (purpose > 0) {
            bool unsuitable = false;
            // Trust settings can override the purpose only for certificates from the store, and
            // only when the purpose is the configured one, since param->trust was chosen to go
            // with that. The no-compat flag keeps a self-signed certificate from counting as
            // trusted just for being self-signed.
            const int tr = i >= ctx->num_untrusted && purpose == ctx->param->purpose
                               ? X509_check_trust(x, ctx->param->trust, X509_TRUST_NO_SS_COMPAT)
                               : X509_TRUST_UNTRUSTED;
            if (tr == X509_TRUST_REJECTED) {
                unsuitable = true;
            } else if (tr != X509_TRUST_TRUSTED) {
                // 0 fails; -1 (an invalid certificate or an unknown
                // purpose) is no pass in any mode; the weaker positive
                // answers (a version 1 root, a CA by key usage or by
                // certificate type, an S/MIME client) fail only in strict
                // mode.
                const int pr = X509_check_purpose(x, purpose, must_be_ca > 0);
                unsuitable = pr <= 0 || (pr != 1 && strict);
            }
            if (unsuitable && fail(X509_V_ERR_UNSUITABLE_PURPOSE)) {
                return 0;
            }
        }
        // The limit of a CA covers the intermediates below it, not the leaf. With leaf, CA1 and
        // CA2, plen is 1 at CA2, so a limit of 0 there fails. Proxies get an allowance: for two
        // proxies, their end entity and a CA with limit 0, plen is 2 at that CA and the allowance
        // is 2, so it passes.
        if (i > 1 && x->path_length >= 0 && plen > x->path_length + proxy_path_length &&
            fail(X509_V_ERR_PATH_LENGTH_EXCEEDED)) {
            return 0;
        }
        if (i > 0 && (fl & EXFLAG_SI) == 0) {
            ++plen;
        }
        if ((fl & EXFLAG_PROXY) != 0) {
            // Proxies are met from the bottom up, so the count so far is what lies below this one.
            // A limit of 1 passes with 0 or 1 below; it then replaces the count, and the increment
            // adds this proxy itself.
            if (x->proxy_path_length >= 0) {
                if (proxy_path_length > x->proxy_path_length && fail(X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED)) {
                    return 0;
                }
                proxy_path_length = x->proxy_path_length;
            }
            ++proxy_path_length;
            // A proxy is issued by an end entity or by another proxy, so the certificate above it
            // must not be a CA.
            must_be_ca = 0;
        } else {
            must_be_ca = 1;
        }
    }
    return 1;
}

int check_auth_level(X509_STORE_CTX *ctx) {
    if (ctx->param->auth_level <= 0) {
        return 1;
    }
    const int num = chain_len(ctx);
    for (int i = 0; i < num; ++i) {
        X509 *x = chain_at(ctx, i);
        // The leaf's key is left out because x509_verify_x509 judged it before the chain was
        // built.
        if (i > 0 && !key_strong_enough(ctx, X509_get0_pkey(x)) &&
            report_cert_error(ctx, x, i, X509_V_ERR_CA_KEY_TOO_WEAK) == 0) {
            return 0;
        }
        int secbits = -1;
        // The signature on the top certificate is not judged, since trust in that certificate does
        // not come from its signature. For the others, a signature whose strength cannot be
        // determined counts as too weak.
        if (i < num - 1 &&
            (!X509_get_signature_info(x, nullptr, nullptr, &secbits, nullptr) ||
             secbits < min_bits(ctx->param->auth_level)) &&
            report_cert_error(ctx, x, i, X509_V_ERR_CA_DIGEST_TOO_WEAK) == 0) {
            return 0;
        }
    }
    return 1;
}

const kvrl_vpm_identity *identity_at(const KOVREL_SK *sk, int i) {
    return static_cast<const kvrl_vpm_identity *>(KOVREL_sk_get(sk, i));
}

// Every kind of identity that was configured must match, while within a kind one match is enough.
// The two e-mail lists count as a single kind, so an address found through either satisfies both.
// An empty or absent list asks for nothing.
int check_peer_identity(X509_STORE_CTX *ctx) {
    X509_VERIFY_PARAM *vpm = ctx->param;
    X509 *x = ctx->cert;
    if (vpm->hosts != nullptr) {
        // The name left by an earlier check is released first, so that after a mismatch peername
        // does not still show an old match.
        KVRL_FREE(vpm->peername);
        vpm->peername = nullptr;
        const int n = KOVREL_sk_count(vpm->hosts);
        bool matched = false;
        for (int i = 0; i < n && !matched; ++i) {
            const kvrl_vpm_identity *h = identity_at(vpm->hosts, i);
            matched =
                X509_check_host(x, reinterpret_cast<const char *>(h->data), h->len, vpm->hostflags, &vpm->peername) > 0;
        }
        if (n > 0 && !matched && report_cert_error(ctx, x, 0, X509_V_ERR_HOSTNAME_MISMATCH) == 0) {
            return 0;
        }
    }
    const int ne = KOVREL_sk_count(vpm->emails), nu = KOVREL_sk_count(vpm->smtputf8_emails);
    bool mail = false;
    for (int i = 0; i < ne && !mail; ++i) {
        const kvrl_vpm_identity *e = identity_at(vpm->emails, i);
        mail = X509_check_email(x, reinterpret_cast<const char *>(e->data), e->len, vpm->hostflags) == 1;
    }
    for (int i = 0; i < nu && !mail; ++i) {
        const kvrl_vpm_identity *e = identity_at(vpm->smtputf8_emails, i);
        mail = X509_check_smtputf8_email(x, reinterpret_cast<const char *>(e->data), e->len, vpm->hostflags) == 1;
    }
    if ((ne > 0 || nu > 0) && !mail && report_cert_error(ctx, x, 0, X509_V_ERR_EMAIL_MISMATCH) == 0) {
        return 0;
    }
    if (vpm->ips != nullptr) {
        const int n = KOVREL_sk_count(vpm->ips);
        bool matched = false;
        for (int i = 0; i < n && !matched; ++i) {
            const kvrl_vpm_identity *ip = identity_at(vpm->ips, i);
            matched = X509_check_ip(x, ip->data, ip->len, vpm->hostflags) > 0;
        }
        if (n > 0 && !matched && report_cert_error(ctx, x, 0, X509_V_ERR_IP_ADDRESS_MISMATCH) == 0) {
            return 0;
        }
    }
    return 1;
}

// A proxy certificate's subject is its issuer's name with one commonName
// entry added in an RDN of its own.
bool proxy_subject_ok(const X509_NAME *subject, const X509_NAME *issuer_name, bool *no_memory) {
    const int n = X509_NAME_entry_count(subject);
    // For example, the issuer "O=Org, CN=User" has two entries and a proxy "O=Org, CN=User, CN=1"
    // has three. Other counts fail at once, and the minimum of 2 ensures that entry n - 2 exists.
    if (n < 2 || n != X509_NAME_entry_count(issuer_name) + 1) {
        return false;
    }
    const X509_NAME_ENTRY *last = X509_NAME_get_entry(subject, n - 1);
    // Entries of the same RDN share a set number, so equal numbers mean that the last entry
    // belongs to a multi-valued RDN.
    if (last->set == X509_NAME_get_entry(subject, n - 2)->set) {
        return false;
    }
    X509_NAME *copy = X509_NAME_dup(subject);
    if (copy == nullptr) {
        *no_memory = true;
        return false;
    }
    // The last entry is cut from a copy, so the certificate's own name stays intact and last,
    // which points into it, is still valid on the next lines. What remains must equal the issuer's
    // name.
    X509_NAME_ENTRY_free(X509_NAME_delete_entry(copy, n - 1));
    constexpr int kCommonName = 13;
    const bool ok = X509_NAME_compare(copy, issuer_name) == 0 && OBJ_obj2nid(last->object) == kCommonName;
    X509_NAME_free(copy);
    return ok;
}

int check_name_constraints(X509_STORE_CTX *ctx) {
    const int num = chain_len(ctx);
    for (int i = num - 1; i >= 0; --i) {
        X509 *x = chain_at(ctx, i);
        // RFC 5280 exempts self-issued certificates from name constraints unless they are the
        // final one in the path, which is index 0 here.
        if ((kvrl::x509::ext_flags_of(x) & EXFLAG_SI) != 0 && i != 0) {
            continue;
        }
        if ((kvrl::x509::ext_flags_of(x) & EXFLAG_PROXY) != 0) {
            bool no_memory = false;
            if (!proxy_subject_ok(X509_get0_subject(x), X509_get0_issuer(x), &no_memory)) {
                if (no_memory) {
                    KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
                    ctx->error = X509_V_ERR_OUT_OF_MEM;
                    return -1;
                }
                if (report_cert_error(ctx, x, i, X509_V_ERR_PROXY_SUBJECT_NAME_VIOLATION) == 0) {
                    return 0;
                }
            }
        }
        // The constraints of each certificate above i apply and not just those of its direct
        // issuer; the top certificate's count as well.
        for (int j = num - 1; j > i; --j) {
            auto *nc = static_cast<NAME_CONSTRAINTS *>(chain_at(ctx, j)->name_constraints);
            if (nc == nullptr) {
                continue;
            }
            int rv = NAME_CONSTRAINTS_check(x, nc);
            const unsigned int hostflags = ctx->param->hostflags;
            if (rv == X509_V_OK && i == 0 && (hostflags & X509_CHECK_FLAG_NEVER_CHECK_SUBJECT) == 0 &&
                (hostflags & X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT) != 0) {
                rv = NAME_CONSTRAINTS_check_CN(x, nc);
            }
            if (rv == X509_V_ERR_OUT_OF_MEM) {
                return -1;
            }
            if (rv != X509_V_OK && report_cert_error(ctx, x, i, rv) == 0) {
                return 0;
            }
        }
    }
    return 1;
}

int x509_verify_chain(X509_STORE_CTX *ctx) {
    int ok;
    // Each step needs the one before it to have passed or to have been overridden by the callback:
    // 0 means stopped, and a negative value is an internal error. The chain must exist before
    // anything else, and check_extensions decodes the extensions that later steps read.
    if ((ok = build_chain(ctx)) <= 0 || (ok = check_extensions(ctx)) <= 0 || (ok = check_auth_level(ctx)) <= 0 ||
        (ok = check_peer_identity(ctx)) <= 0) {
        return ok;
    }
    // Keys that inherit their domain parameters (RFC 5280 6.1.4 (e)) get
    // them before any signature is checked with them.
    if (X509_get_pubkey_parameters(nullptr, ctx->chain) == 0) {
        return -1;
    }
    if ((ok = kvrl::call_app(ctx->check_revocation, ctx)) <= 0) {
        return ok;
    }
    // A local copy takes the position of the certificate that breaks the Suite B rules;
    // report_cert_error then writes it to ctx only if there is something to report.
    int err_depth = ctx->error_depth;
    const int err = X509_check_suiteb_chain(&err_depth, nullptr, ctx->chain, ctx->param->flags);
    if (err != X509_V_OK) {
        if ((ok = report_cert_error(ctx, nullptr, err_depth, err)) == 0) {
            return ok;
        }
    }
    // An application's own verify function replaces the whole walk over signatures and times. Name
    // constraints, the RFC 3779 resources and the policies are still checked after it.
    ok = ctx->verify != nullptr ? kvrl::call_app(ctx->verify, ctx) : kvrl::x509::verify_chain_signatures(ctx);
    if (ok <= 0) {
        return ok;
    }
    if ((ok = check_name_constraints(ctx)) <= 0) {
        return ok;
    }
    if ((ok = X509v3_asid_validate_path(ctx)) <= 0 || (ok = X509v3_addr_validate_path(ctx)) <= 0) {
        return ok;
    }
    if ((ctx->param->flags & X509_V_FLAG_POLICY_CHECK) != 0) {
        ok = kvrl::call_app(ctx->check_policy, ctx);
    }
    return ok;
}

// The leaf's key alone under Suite B; 0 when the callback stops there.
int check_leaf_suiteb(X509_STORE_CTX *ctx) {
    int depth = 0;
    const int err = X509_check_suiteb_chain(&depth, chain_at(ctx, 0), nullptr, ctx->param->flags);
    return err == X509_V_OK || report_cert_error(ctx, nullptr, 0, err) != 0 ? 1 : 0;
}

// The DANE step before chain building: a DANE-EE record that matches the
// leaf, or records that no chain can match any more, decide the outcome
// here (*decided set); otherwise chain building goes on, with a PKIX-EE
// match recorded.
int dane_verify_leaf(X509_STORE_CTX *ctx, bool *decided) {
    kvrl::dane::Data &dane = *ctx->dane;
    X509 *leaf = chain_at(ctx, 0);
    // Clears matches left from an earlier use, which would otherwise count for this leaf.
    kvrl::dane::reset(dane);
    const int m = kvrl::dane::dane_match(ctx, leaf, 0);
    *decided = m != 0 || ((dane.umask & kvrl::dane::kTaMask) == 0 && dane.mdpth < 0);
    // m is 0 here, but the chain can still settle the matter: either trust-anchor records are
    // waiting for an issuer, or the leaf matched a record that also needs a PKIX anchor.
    if (!*decided) {
        return 1;
    }
    // Keys that inherit their domain parameters (RFC 5280 6.1.4 (e)) get
    // them before any signature is checked with them.
    if (X509_get_pubkey_parameters(nullptr, ctx->chain) == 0) {
        return -1;
    }
    if (m < 0) {
        ctx->error_depth = 0;
        ctx->current_cert = leaf;
        ctx->error = X509_V_ERR_OUT_OF_MEM;
        return -1;
    }
    // The later Suite B check runs over a built chain, which this path does not have, so the leaf
    // is checked here alone.
    if (check_leaf_suiteb(ctx) == 0) {
        return 0;
    }
    if (m == 0) {
        return report_cert_error(ctx, leaf, 0, X509_V_ERR_DANE_NO_MATCH);
    }
    // The flag waives the name check only for a leaf that a DANE-EE record matched; chains that go
    // through the full verification get theirs there.
    if ((dane.flags & kvrl::dane::kFlagNoEeNameChecks) == 0 && check_peer_identity(ctx) == 0) {
        return 0;
    }
    // The walk that normally announces success at each depth is skipped on this path, so the
    // callback hears of the leaf here and has the last word.
    ctx->error_depth = 0;
    ctx->current_cert = leaf;
    return kvrl::call_app(ctx->verify_cb, 1, ctx);
}

int verify_raw_public_key(X509_STORE_CTX *ctx) {
    if (!key_strong_enough(ctx, ctx->rpk)) {
        ctx->error_depth = 0;
        ctx->current_cert = nullptr;
        ctx->error = X509_V_ERR_EE_KEY_TOO_WEAK;
        if (kvrl::call_app(ctx->verify_cb, 0, ctx) == 0) {
            return 0;
        }
    }
    // This is the outcome unless DANE says otherwise: a bare key carries no name or signature that
    // could vouch for it, so without a matching record only the application can accept it.
    ctx->error = X509_V_ERR_RPK_UNTRUSTED;
    if (kvrl::dane::Data *dane = dane_of(ctx)) {
        const int m = kvrl::dane::match_raw_key(*dane, ctx->rpk);
        ctx->error_depth = 0;
        if (m < 0) {
            ctx->error = X509_V_ERR_UNSPECIFIED;
            return -1;
        }
        ctx->error = m > 0 ? X509_V_OK : X509_V_ERR_DANE_NO_MATCH;
    }
    int ret;
    // ctx->error already holds the verdict at this point, and both ways pass it on: the
    // application's function can read it there, and the callback receives it as 1 or 0.
    if (ctx->verify != nullptr) {
        ret = kvrl::call_app(ctx->verify, ctx);
    } else {
        ret = kvrl::call_app(ctx->verify_cb, ctx->error == X509_V_OK ? 1 : 0, ctx) != 0 ? 1 : 0;
    }
    // Keeps the rule that a result of 0 or less comes with an error code, even when the callback
    // refused a key that had matched.
    if (ret <= 0 && ctx->error == X509_V_OK) {
        ctx->error = X509_V_ERR_UNSPECIFIED;
    }
    return ret;
}

int x509_verify_x509(X509_STORE_CTX *ctx) {
    if (ctx->cert == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_NO_CERT_SET_FOR_US_TO_VERIFY);
        ctx->error = X509_V_ERR_INVALID_CONTEXT;
        return -1;
    }
    // A context serves one verification. A chain from an earlier run is still in place for the
    // caller to read, and building on it would mix the two.
    if (ctx->chain != nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        ctx->error = X509_V_ERR_INVALID_CONTEXT;
        return -1;
    }
    if (!kvrl_x509_add_cert_new(&ctx->chain, ctx->cert, X509_ADD_FLAG_UP_REF)) {
        ctx->error = X509_V_ERR_OUT_OF_MEM;
        return -1;
    }
    // build_chain insists on exactly this state: one certificate in the chain, counted as
    // untrusted.
    ctx->num_untrusted = 1;
    if (!key_strong_enough(ctx, X509_get0_pkey(ctx->cert)) &&
        report_cert_error(ctx, ctx->cert, 0, X509_V_ERR_EE_KEY_TOO_WEAK) == 0) {
        return 0;
    }
    bool decided = false;
    int ret = 0;
    if (dane_of(ctx) != nullptr) {
        ret = dane_verify_leaf(ctx, &decided);
    }
    if (!decided) {
        ret = x509_verify_chain(ctx);
    }
    // Some failures return without setting a code, for example when no key in the chain supplies
    // the domain parameters. A caller that reads only ctx->error must not take them for success.
    if (ret <= 0 && ctx->error == X509_V_OK) {
        ctx->error = X509_V_ERR_UNSPECIFIED;
    }
    return ret;
}

}  // namespace

int kvrl::x509::verify_chain_signatures(X509_STORE_CTX *ctx) {
    // With a raw key there is no chain to walk, so the callback just gets the verdict that
    // ctx->error holds.
    if (ctx->rpk != nullptr) {
        return kvrl::call_app(ctx->verify_cb, ctx->error == X509_V_OK ? 1 : 0, ctx) != 0 ? 1 : 0;
    }
    // The walk goes from the top down to the leaf, with n as the depth of the subject xs and xi as
    // its issuer. At the top both start out as the same certificate.
    int n = chain_len(ctx) - 1;
    X509 *xi = chain_at(ctx, n);
    X509 *xs = xi;
    ctx->error_depth = n;
    if (ctx->signed_by_bare_key != 0) {
        xi = nullptr;
    } else if (kvrl_x509_likely_issued(xi, xi) != X509_V_OK && (ctx->param->flags & X509_V_FLAG_PARTIAL_CHAIN) == 0) {
        // The top certificate is not self-issued, so its own signature cannot be checked here. It
        // serves only as an issuer, and the walk begins with the one below: with n at 2, depth 1
        // is checked first. A lone leaf has nothing to be checked against, which is reported.
        if (n > 0) {
            --n;
            ctx->error_depth = n;
            xs = chain_at(ctx, n);
        } else if (report_cert_error(ctx, xi, 0, X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE) == 0) {
            return 0;
        }
    }
    while (n >= 0) {
        // A self-signature adds no trust, so the top certificate's own signature is verified only
        // on request; the signatures below it are verified in any case. A null xi, the bare-key
        // case, skips the signature as well.
        if (xi != nullptr && (xs != xi || ((ctx->param->flags & X509_V_FLAG_CHECK_SS_SIGNATURE) != 0 &&
                                           (X509_get_extension_flags(xi) & EXFLAG_SS) != 0))) {
            const int issuer_depth = xs != xi ? n + 1 : n;
            // A self-signed end-entity certificate need not be marked as a CA to sign itself, so
            // the rule on signing rights is waived for that case.
            if (!(xs == xi && (X509_get_extension_flags(xi) & EXFLAG_CA) == 0)) {
                const int ret = kvrl_x509_signing_allowed(xi, xs);
                if (ret != X509_V_OK && report_cert_error(ctx, xi, issuer_depth, ret) == 0) {
                    return 0;
                }
            }
            EVP_PKEY *pkey = X509_get0_pkey(xi);
            if (pkey == nullptr) {
                if (report_cert_error(ctx, xi, issuer_depth, X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY) == 0) {
                    return 0;
                }
            } else if (X509_verify(xs, pkey) <= 0 &&
                       report_cert_error(ctx, xs, n, X509_V_ERR_CERT_SIGNATURE_FAILURE) == 0) {
                return 0;
            }
        }
        if (!check_cert_times(ctx, xs, n)) {
            return 0;
        }
        // The success call follows any failures at this depth that the callback accepted, and
        // ctx->error is not cleared for it, so an earlier error remains visible to the
        // application.
        ctx->current_issuer = xi;
        ctx->current_cert = xs;
        ctx->error_depth = n;
        if (kvrl::call_app(ctx->verify_cb, 1, ctx) == 0) {
            return 0;
        }
        if (--n >= 0) {
            xi = xs;
            xs = chain_at(ctx, n);
        }
    }
    return 1;
}

extern "C" {

int kvrl_x509_time_seconds(const ASN1_TIME *t, int64_t *out) { return time_seconds(t, out) ? 1 : 0; }

int64_t kvrl_x509_verification_time(const X509_VERIFY_PARAM *param) { return verification_time(param); }

}  // extern "C"

int kvrl::x509::check_policy(X509_STORE_CTX *ctx) {
    // Policies are judged for the main chain only, not for the nested chain of a CRL signer.
    if (ctx->parent != nullptr) {
        return 1;
    }
    // A chain that ends in a bare trust-anchor key has no anchor
    // certificate: an empty place stands for it while the tree is built.
    if (ctx->signed_by_bare_key != 0 && KOVREL_sk_append(ctx->chain, nullptr) <= 0) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_CRYPTO_LIB);
        ctx->error = X509_V_ERR_OUT_OF_MEM;
        return -1;
    }
    // A tree of an earlier verification with this context goes first.
    X509_policy_tree_free(ctx->tree);
    ctx->tree = nullptr;
    const int ret =
        X509_policy_tree_build(&ctx->tree, &ctx->explicit_policy, ctx->chain, ctx->param->policies, ctx->param->flags);
    // The placeholder is removed before the result is looked at, so no path below returns with a
    // null entry left in the chain.
    if (ctx->signed_by_bare_key != 0) {
        (void)KOVREL_sk_take_last(ctx->chain);
    }
    // The builder answers 0 for an internal failure, -1 for invalid policy extensions, -2 when an
    // explicit policy was required but none is valid, and 1 for success.
    switch (ret) {
    case 0:
        KVRL_RAISE(ERR_LIB_X509, ERR_R_X509_LIB);
        ctx->error = X509_V_ERR_OUT_OF_MEM;
        return -1;
    case -1: {
        // The leaf's own policies count as much as any CA's.
        bool flagged = false;
        for (int i = 0; i < chain_len(ctx); ++i) {
            X509 *x = chain_at(ctx, i);
            if (x == nullptr || (kvrl::x509::ext_flags_of(x) & EXFLAG_INVALID_POLICY) == 0) {
                continue;
            }
            flagged = true;
            if (report_cert_error(ctx, x, i, X509_V_ERR_INVALID_POLICY_EXTENSION) == 0) {
                return 0;
            }
        }
        // The builder blamed the extensions but no certificate carries the flag, so there is
        // nothing to put to the callback and the check fails. If the callback accepted each
        // flagged certificate, the result is 1.
        if (!flagged) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        return 1;
    }
    case -2:
        ctx->current_cert = nullptr;
        ctx->error = X509_V_ERR_NO_EXPLICIT_POLICY;
        return kvrl::call_app(ctx->verify_cb, 0, ctx);
    case 1:
        if ((ctx->param->flags & X509_V_FLAG_NOTIFY_POLICY) != 0) {
            ctx->current_cert = nullptr;
            // The value 2 marks a notice about policies, apart from the 0 for a failure and the 1
            // for a good certificate. Answering 0 still stops the verification.
            if (kvrl::call_app(ctx->verify_cb, 2, ctx) == 0) {
                return 0;
            }
        }
        return 1;
    default:
        KVRL_RAISE(ERR_LIB_X509, ERR_R_INTERNAL_ERROR);
        return 0;
    }
}

int kvrl::x509::get_issuer_sk(X509 **issuer, X509_STORE_CTX *ctx, X509 *x) {
    *issuer = find_issuer(ctx, ctx->other_ctx, x, true);
    // The candidates are the caller's trusted stack. find_issuer only lends its pick, so a
    // reference is taken for the caller; *issuer is non-null only together with the result 1.
    if (*issuer == nullptr) {
        return 0;
    }
    if (!X509_up_ref(*issuer)) {
        *issuer = nullptr;
        return -1;
    }
    return 1;
}

extern "C" {

int X509_STORE_CTX_get1_issuer(X509 **issuer, X509_STORE_CTX *ctx, X509 *x) {
    *issuer = nullptr;
    X509_OBJECT *obj = X509_OBJECT_new();
    if (obj == nullptr) {
        return -1;
    }
    const X509_NAME *xn = X509_get0_issuer(x);
    // The first attempt is a single certificate with the issuer's name. If it fits and is
    // currently valid, the costlier comparison of all certificates with that name is avoided.
    const int ok = kvrl_x509_store_ctx_get_by_subject(ctx, X509_LU_X509, xn, obj);
    if (ok != 1) {
        X509_OBJECT_free(obj);
        return ok;
    }
    X509 *found = X509_OBJECT_get0_X509(obj);
    if (kvrl::call_app(ctx->check_issued, ctx, x, found) != 0 && check_cert_times(ctx, found, -1)) {
        *issuer = found;
        obj->type = X509_LU_NONE;  // the reference goes to the caller
        obj->data.ptr = nullptr;
        X509_OBJECT_free(obj);
        return 1;
    }
    X509_OBJECT_free(obj);
    KOVREL_SK *certs = X509_STORE_CTX_get1_certs(ctx, xn);
    if (certs == nullptr) {
        return -1;
    }
    // No exclusion here: a store certificate that is already in the chain may be returned, as for
    // a self-signed root that has to find its trusted copy.
    X509 *pick = find_issuer(ctx, certs, x, false);
    int ret = 0;
    if (pick != nullptr) {
        // The pick is borrowed from certs, whose references are released below, so the caller's
        // reference must be taken first.
        ret = X509_up_ref(pick) ? 1 : -1;
        *issuer = ret == 1 ? pick : nullptr;
    }
    KOVREL_sk_release_all(certs, [](void *c) { X509_free(static_cast<X509 *>(c)); });
    return ret;
}

int X509_verify_cert(X509_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    return ctx->rpk != nullptr ? verify_raw_public_key(ctx) : x509_verify_x509(ctx);
}

int X509_STORE_CTX_verify(X509_STORE_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    // Without a target the first untrusted certificate becomes the one to verify. It stays in the
    // list, and no reference is added for ctx->cert here.
    if (ctx->cert == nullptr && KOVREL_sk_count(ctx->untrusted) >= 1) {
        ctx->cert = static_cast<X509 *>(KOVREL_sk_get(ctx->untrusted, 0));
    }
    return X509_verify_cert(ctx);
}

KOVREL_SK *X509_build_chain(X509 *target, KOVREL_SK *certs, X509_STORE *store, int with_self_signed,
                            KVRL_LIB_CTX *libctx, const char *propq) {
    if (target == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    X509_STORE_CTX *ctx = X509_STORE_CTX_new_ex(libctx, propq);
    if (ctx == nullptr) {
        return nullptr;
    }
    KOVREL_SK *result = nullptr;
    // The role of certs depends on the store. With a store they are untrusted helpers on the way
    // to an anchor; without one they become the trusted stack themselves.
    if (X509_STORE_CTX_init(ctx, store, target, store != nullptr ? certs : nullptr)) {
        if (store == nullptr) {
            X509_STORE_CTX_set0_trusted_stack(ctx, certs);
        }
        if (!kvrl_x509_add_cert_new(&ctx->chain, target, X509_ADD_FLAG_UP_REF)) {
            ctx->error = X509_V_ERR_OUT_OF_MEM;
        } else {
            ctx->num_untrusted = 1;
            // With a store the chain must reach an anchor, or the result is null. Without one the
            // chain is returned as far as it got.
            if (build_chain(ctx) > 0 || store == nullptr) {
                int flags = X509_ADD_FLAG_UP_REF;
                // A lone target is kept even when it is self-signed, since filtering would leave
                // nothing; self-signed certificates are dropped only from longer chains.
                if (chain_len(ctx) >= 2 && !with_self_signed) {
                    flags |= X509_ADD_FLAG_NO_SS;
                }
                if (!kvrl_x509_add_certs_new(&result, ctx->chain, flags)) {
                    // The certificates copied so far hold a reference each.
                    KOVREL_sk_release_all(result, [](void *c) { X509_free(static_cast<X509 *>(c)); });
                    result = nullptr;
                }
            }
        }
    }
    // The context releases its own chain. The result survives because its certificates were added
    // with references of their own.
    X509_STORE_CTX_free(ctx);
    return result;
}

int X509_get_pubkey_parameters(EVP_PKEY *pkey, KOVREL_SK *chain) {
    // A key that already has its parameters needs nothing, and the chain is not even looked at.
    if (pkey != nullptr && EVP_PKEY_lacks_parameters(pkey) == 0) {
        return 1;
    }
    // The nearest certificate up the chain whose key carries parameters.
    const EVP_PKEY *from = nullptr;
    int j = 0;
    for (; j < KOVREL_sk_count(chain); ++j) {
        const EVP_PKEY *k = X509_get0_pkey(static_cast<X509 *>(KOVREL_sk_get(chain, j)));
        if (k == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, X509_R_UNABLE_TO_GET_CERTS_PUBLIC_KEY);
            return 0;
        }
        // Key types without domain parameters, such as RSA, do not count as lacking them. For such
        // a leaf the search stops at j = 0 and the copy loop below has nothing to do.
        if (EVP_PKEY_lacks_parameters(k) == 0) {
            from = k;
            break;
        }
    }
    if (from == nullptr) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNABLE_TO_FIND_PARAMETERS_IN_CHAIN);
        return 0;
    }
    // Every key below it takes them, the nearest first.
    for (--j; j >= 0; --j) {
        EVP_PKEY *to = X509_get0_pkey(static_cast<X509 *>(KOVREL_sk_get(chain, j)));
        if (EVP_PKEY_copy_parameters(to, from) == 0) {
            return 0;
        }
    }
    // pkey comes last and takes the same parameters; with a null pkey, completing the keys in the
    // chain was the whole task.
    return pkey != nullptr ? (EVP_PKEY_copy_parameters(pkey, from) != 0 ? 1 : 0) : 1;
}

// Needs no verification context. The exact reason goes to code, which is optional and is set to
// X509_V_OK on success too.
int X509_check_validity_times(const X509_VERIFY_PARAM *vpm, const X509 *x, int *code) {
    const int c = validity_code(vpm, x);
    if (code != nullptr) {
        *code = c;
    }
    return c == X509_V_OK ? 1 : 0;
}

}  // extern "C"
