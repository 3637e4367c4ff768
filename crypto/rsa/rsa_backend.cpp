// RSA keys in the forms they travel in: parameter arrays (import into a
// key, export from a key), PSS restrictions as parameters, and copies of
// a key for a selection of its parts.
#include "internal/owned.h"
#include "internal/rsa.h"

#include <kovrel/err.h>
#include <kovrel/pkey.h>
#include <kovrel/objects.h>

#include "internal/asn1.h"
#include "internal/err.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/mem.h"
#include "internal/opener_data.h"
#include "internal/param_decode.h"
#include "internal/params.h"
#include "internal/strings.h"

#include <cstring>

namespace {

// The export's names, each list ended by a null entry, kept with the
// opener's data.
struct ExportNames {
    // Ten primes have ten exponents but only nine coefficients, so the coefficient list is one
    // name shorter. KVRL_RSA_PARAM_FACTORS slots already hold its names and the closing null,
    // without the extra slot the other two need.
    const char *factors[KVRL_RSA_PARAM_FACTORS + 1];
    const char *exponents[KVRL_RSA_PARAM_FACTORS + 1];
    const char *coefficients[KVRL_RSA_PARAM_FACTORS];
};
// The position in a list is the number in the name less one: index 0 is rsa-factor1. The spellings
// must match those in kKeyFields, or an exported key could not be read back by the import.
KVRL_OPENER_DATA kvrl::OpenerVar<ExportNames> g_export_names{
    ExportNames{{"rsa-factor1", "rsa-factor2", "rsa-factor3", "rsa-factor4", "rsa-factor5", "rsa-factor6",
                 "rsa-factor7", "rsa-factor8", "rsa-factor9", "rsa-factor10", nullptr},
                {"rsa-exponent1", "rsa-exponent2", "rsa-exponent3", "rsa-exponent4", "rsa-exponent5", "rsa-exponent6",
                 "rsa-exponent7", "rsa-exponent8", "rsa-exponent9", "rsa-exponent10", nullptr},
                {"rsa-coefficient1", "rsa-coefficient2", "rsa-coefficient3", "rsa-coefficient4", "rsa-coefficient5",
                 "rsa-coefficient6", "rsa-coefficient7", "rsa-coefficient8", "rsa-coefficient9", nullptr}}};

using Located = kvrl_rsa_located;
using kvrl::params::Field;

// Stores the address of the entry, not its value, so the parameter array must outlive the Located
// record. The const is cast away because the export uses the same record and writes its results
// through these pointers.
template <KVRL_PARAM *Located::*Member>
bool locate(const KVRL_PARAM &p, Located &l) {
    l.*Member = const_cast<KVRL_PARAM *>(&p);
    return true;
}

// The index counts from zero while the names count from one, so rsa-factor3 goes to
// locate_factor<2> and lands in factors[2].
template <int I>
bool locate_factor(const KVRL_PARAM &p, Located &l) {
    l.factors[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}
template <int I>
bool locate_exponent(const KVRL_PARAM &p, Located &l) {
    l.exponents[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}
template <int I>
bool locate_coefficient(const KVRL_PARAM &p, Located &l) {
    l.coefficients[I] = const_cast<KVRL_PARAM *>(&p);
    return true;
}

// Every key of an RSA key's parameters, each allowed once.
constexpr Field<Located> kKeyFields[] = {
    {"n", locate<&Located::n>},
    {"e", locate<&Located::e>},
    {"d", locate<&Located::d>},
    {"rsa-derive-from-pq", locate<&Located::derive_from_pq>},
    {"rsa-factor1", locate_factor<0>},
    {"rsa-factor2", locate_factor<1>},
    {"rsa-factor3", locate_factor<2>},
    {"rsa-factor4", locate_factor<3>},
    {"rsa-factor5", locate_factor<4>},
    {"rsa-factor6", locate_factor<5>},
    {"rsa-factor7", locate_factor<6>},
    {"rsa-factor8", locate_factor<7>},
    {"rsa-factor9", locate_factor<8>},
    {"rsa-factor10", locate_factor<9>},
    {"rsa-exponent1", locate_exponent<0>},
    {"rsa-exponent2", locate_exponent<1>},
    {"rsa-exponent3", locate_exponent<2>},
    {"rsa-exponent4", locate_exponent<3>},
    {"rsa-exponent5", locate_exponent<4>},
    {"rsa-exponent6", locate_exponent<5>},
    {"rsa-exponent7", locate_exponent<6>},
    {"rsa-exponent8", locate_exponent<7>},
    {"rsa-exponent9", locate_exponent<8>},
    {"rsa-exponent10", locate_exponent<9>},
    {"rsa-coefficient1", locate_coefficient<0>},
    {"rsa-coefficient2", locate_coefficient<1>},
    {"rsa-coefficient3", locate_coefficient<2>},
    {"rsa-coefficient4", locate_coefficient<3>},
    {"rsa-coefficient5", locate_coefficient<4>},
    {"rsa-coefficient6", locate_coefficient<5>},
    {"rsa-coefficient7", locate_coefficient<6>},
    {"rsa-coefficient8", locate_coefficient<7>},
    {"rsa-coefficient9", locate_coefficient<8>},
};

// Gives BN_clear_free the void pointer signature that the stack's release call takes.
void clear_free_bn(void *bn) { BN_clear_free(static_cast<BIGNUM *>(bn)); }

// A list of private numbers: cleared and freed with what it still holds.
struct BnList {
    // Can be null when the allocation fails. The constructor cannot report that, so fromdata_into
    // tests sk of all three lists before it reads into them.
    KOVREL_SK *sk = KOVREL_sk_create_reserved(nullptr, KVRL_RSA_PARAM_FACTORS);
    BnList() = default;
    BnList(const BnList &) = delete;
    BnList &operator=(const BnList &) = delete;
    // Whatever is still on the stack is freed here, so a number handed to a key must be taken off
    // the stack first, or it would be freed twice.
    ~BnList() { KOVREL_sk_release_all(sk, clear_free_bn); }
    int count() const { return KOVREL_sk_count(sk); }
};

// Returns 0 so that raising the error and failing fit in one expression, as in
// fail(null_parameter()).
int null_parameter() {
    KVRL_RAISE(ERR_LIB_RSA, ERR_R_PASSED_NULL_PARAMETER);
    return 0;
}

// A number of the entry; a private one carries the constant-time flag.
bool read_bn(const KVRL_PARAM *p, BIGNUM *&out, bool secret) {
    // A missing entry is a failure here, not an absent value. Callers with an optional number,
    // such as d, test the entry before they call.
    out = nullptr;
    if (p == nullptr || !KVRL_PARAM_get_BN(p, &out)) {
        return false;
    }
    // Marks the number so that the BN routines choose their constant-time paths for it. n and e
    // are public and are read without the flag.
    if (secret) {
        BN_set_flags(out, BN_FLG_CONSTTIME);
    }
    return true;
}

// Reads the present entries of a list, in name order.
bool read_list(KVRL_PARAM *const *entries, int n, BnList &list) {
    // Gaps close up: with only rsa-factor1 and rsa-factor3 present, the list holds them at
    // positions 0 and 1. The original slot numbers are not kept.
    for (int i = 0; i < n; ++i) {
        if (entries[i] == nullptr) {
            continue;
        }
        BIGNUM *bn = nullptr;
        if (!read_bn(entries[i], bn, true)) {
            return false;
        }
        // A failed append leaves the number with this function, so it is cleared here. Numbers
        // appended earlier belong to the list and go with its destructor.
        if (!KOVREL_sk_append(list.sk, bn)) {
            BN_clear_free(bn);
            return false;
        }
    }
    return true;
}

// One call serves both ways of exporting: into a builder, or into an entry the caller supplied.
// With neither there is nothing to write, and that counts as success, so a caller may ask for just
// some of the numbers.
int write_bn(KVRL_PARAM_BLD *bld, KVRL_PARAM *entry, const char *key, const BIGNUM *bn) {
    if (bld == nullptr && entry == nullptr) {
        return 1;  // the caller did not ask for it
    }
    return kvrl_param_build_set_bn(bld, entry, key, bn);
}

// The import's steps on a fresh key.
int fromdata_into(RSA *rsa, const kvrl_rsa_located *loc, int include_private) {
    // These three belong to this function until RSA_set0_key_parts succeeds. The lambda captures
    // them by reference and frees whatever has been read when a step before that fails; d is
    // private and is cleared as well.
    BIGNUM *n = nullptr;
    BIGNUM *e = nullptr;
    BIGNUM *d = nullptr;
    auto fail = [&](int r) {
        BN_free(n);
        BN_free(e);
        BN_clear_free(d);
        return r;
    };
    // The modulus and the public exponent are required for each import, private ones included.
    if (!read_bn(loc->n, n, false) || !read_bn(loc->e, e, false)) {
        return fail(null_parameter());
    }
    int derive = 0;
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx;
    // For a public import d and the derive flag are not even read, so private entries in the array
    // have no effect on the key.
    if (include_private) {
        if (loc->derive_from_pq != nullptr && !KVRL_PARAM_get_int(loc->derive_from_pq, &derive)) {
            return fail(0);
        }
        if (loc->d != nullptr && !read_bn(loc->d, d, true)) {
            return fail(null_parameter());
        }
        // The context is made before any number moves into the key, while fail can still free them
        // all. It stays null when nothing is to be derived.
        if (derive != 0) {
            ctx.reset(BN_CTX_new_ex(rsa->libctx));
            if (ctx == nullptr) {
                return fail(0);
            }
            // The CRT values come from the primes and d.
            if (loc->factors[0] == nullptr || loc->factors[1] == nullptr || d == nullptr) {
                return fail(null_parameter());
            }
        }
    }
    // Ownership passes only on success. On failure n, e and d are still held here and fail frees
    // them.
    if (!RSA_set0_key_parts(rsa, n, e, d)) {
        return fail(0);
    }
    // The key owns them now.
    n = e = nullptr;
    // Has to be taken before d is set to null on the next line, since it decides whether the
    // primes are read at all.
    const bool have_d = d != nullptr;
    d = nullptr;
    // Primes, exponents and coefficients are looked at only beside a d. A private import that
    // gives factors but no d yields a key with just n and e.
    if (include_private && have_d) {
        BnList factors, exps, coeffs;
        if (factors.sk == nullptr || exps.sk == nullptr || coeffs.sk == nullptr ||
            !read_list(loc->factors, KVRL_RSA_PARAM_FACTORS, factors) ||
            !read_list(loc->exponents, KVRL_RSA_PARAM_FACTORS, exps) ||
            !read_list(loc->coefficients, KVRL_RSA_PARAM_FACTORS - 1, coeffs)) {
            return 0;
        }
        // Deriving applies only when no CRT value was given. If the flag is set but rsa-exponent1
        // is present too, the given values are used as they stand and the branch below stores
        // them.
        if (derive != 0 && exps.count() == 0 && coeffs.count() == 0) {
            if (factors.count() < 2 || (factors.count() > 2 && (loc->n == nullptr || loc->d == nullptr))) {
                return null_parameter();
            }
            // Two primes go straight into the key as p and q, and the remaining CRT values are
            // computed from them inside the key. With three or more, the exponents and
            // coefficients are first computed into the two empty lists and then stored together
            // with the primes.
            if (factors.count() == 2) {
                if (!RSA_set0_prime_factors(rsa, static_cast<BIGNUM *>(KOVREL_sk_get(factors.sk, 0)),
                                            static_cast<BIGNUM *>(KOVREL_sk_get(factors.sk, 1)))) {
                    KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
                    return 0;
                }
                // The key owns both primes now. Taking them off the list, once for each, keeps the
                // list's destructor from freeing them a second time.
                KOVREL_sk_take_first(factors.sk);
                KOVREL_sk_take_first(factors.sk);
                if (kvrl_rsa_sp800_56b_derive_from_pq(rsa, RSA_get_modulus_bits(rsa), nullptr, ctx.get()) != 1) {
                    KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
                    return 0;
                }
            } else if (!kvrl_rsa_derive_multiprime_values(rsa, RSA_get_modulus_bits(rsa), factors.count(), rsa->e,
                                                          factors.sk, exps.sk, coeffs.sk) ||
                       !kvrl_rsa_set0_all_factors(rsa, factors.sk, exps.sk, coeffs.sk)) {
                KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
                return 0;
            }
        } else if (factors.count() > 0 && !kvrl_rsa_set0_all_factors(rsa, factors.sk, exps.sk, coeffs.sk)) {
            return 0;
        }
        // Each number read must have found its place in the key by now. This also catches CRT
        // values without primes: two exponents and no factor skip both branches above and arrive
        // here as 0, 2, 0.
        if (factors.count() != 0 || exps.count() != 0 || coeffs.count() != 0) {
            KVRL_RAISE_DATA(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR,
                            "There are %d, %d, %d elements left on our factors, exps, coeffs stacks\n", factors.count(),
                            exps.count(), coeffs.count());
            return 0;
        }
    }
    // Runs for public imports as well, after all numbers are in place, because it compares the
    // parts of the key with its modulus.
    if (!kvrl_rsa_check_factor_set(rsa)) {
        KVRL_RAISE_DATA(ERR_LIB_RSA, RSA_R_INVALID_KEYPAIR, "RSA factors/exponents are too big for n-modulus\n");
        return 0;
    }
    return 1;
}

}  // namespace

// The numbers go into a fresh key first: a refused import leaves the key
// as it was, and an accepted one replaces all of its numbers, so that a
// public import into a private key leaves no private part of another
// modulus behind.
int kvrl_rsa_fromdata_parsed(RSA *rsa, const kvrl_rsa_located *loc, int include_private) {
    if (rsa == nullptr || loc == nullptr) {
        return 0;
    }
    // The scratch key uses the library context of the target, which fromdata_into also takes for
    // its BN_CTX. Owned releases it on each way out, together with whatever it still holds.
    kvrl::Owned<RSA, RSA_release> work(kvrl_rsa_new_for_libctx(rsa->libctx));
    if (work == nullptr || !fromdata_into(work.get(), loc, include_private)) {
        return 0;
    }
    kvrl_rsa_take_numbers(rsa, work.get());
    return 1;
}

// The record starts zeroed, so a name that is not in the array reads as a null entry, which is how
// the import tells absent from present.
int rsa_key_fromdata_decoder(RSA *rsa, const KVRL_PARAM params[], int include_private) {
    Located loc{};
    if (!kvrl::params::decode(params, kKeyFields, loc)) {
        return 0;
    }
    return kvrl_rsa_fromdata_parsed(rsa, &loc, include_private);
}

// Writes the key's numbers to a builder, to entries located in a caller's array, or both; at least
// one of the two is needed. The private part is written only when it is asked for and the key has
// a d.
int kvrl_rsa_key_to_builder(const RSA *rsa, KVRL_PARAM_BLD *bld, kvrl_rsa_located *loc, int include_private) {
    if (rsa == nullptr || (bld == nullptr && loc == nullptr)) {
        return 0;
    }
    // Without located entries an all-null record stands in, so the code below can read at.n and
    // the others without testing loc each time.
    Located none{};
    Located &at = loc != nullptr ? *loc : none;
    if (!write_bn(bld, at.n, "n", rsa->n) || !write_bn(bld, at.e, "e", rsa->e)) {
        return 0;
    }
    // A key without d still exports: asking for the private part of a public key gives n and e and
    // reports success.
    if (!include_private || rsa->d == nullptr) {
        return 1;
    }
    if (!write_bn(bld, at.d, "d", rsa->d)) {
        return 0;
    }
    // These stacks only borrow the numbers, which stay with rsa. They are therefore released
    // without their elements, unlike BnList, which frees what it holds.
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> factors(KOVREL_sk_create());
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> exps(KOVREL_sk_create());
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> coeffs(KOVREL_sk_create());
    if (factors == nullptr || exps == nullptr || coeffs == nullptr ||
        !kvrl_rsa_collect_all_factors(rsa, factors.get(), exps.get(), coeffs.get())) {
        return 0;
    }
    struct List {
        KOVREL_SK *sk;
        const char *const *names;
        KVRL_PARAM *const *entries;
    };
    const ExportNames &names = *g_export_names;
    const List lists[] = {{factors.get(), names.factors, at.factors},
                          {exps.get(), names.exponents, at.exponents},
                          {coeffs.get(), names.coefficients, at.coefficients}};
    for (const List &l : lists) {
        const int n = KOVREL_sk_count(l.sk);
        // Stops at the end of the stack or at the closing null name, whichever comes first.
        // Testing the name before the body also keeps the index within the entries array. With two
        // primes, the names used are rsa-factor1 and rsa-factor2.
        for (int i = 0; i < n && l.names[i] != nullptr; ++i) {
            const auto *bn = static_cast<const BIGNUM *>(KOVREL_sk_get(l.sk, i));
            if (bn != nullptr && !write_bn(bld, l.entries[i], l.names[i], bn)) {
                return 0;
            }
        }
    }
    return 1;
}

// A null params means that only the builder is written. Null is then passed on instead of the
// empty record, so that a call with neither target is refused rather than succeeding with nothing
// written.
int rsa_key_todata_decoder(const RSA *rsa, KVRL_PARAM_BLD *bld, KVRL_PARAM params[], int include_private) {
    Located loc{};
    if (params != nullptr && !kvrl::params::decode(params, kKeyFields, loc)) {
        return 0;
    }
    return kvrl_rsa_key_to_builder(rsa, bld, params != nullptr ? &loc : nullptr, include_private);
}

// ---- PSS restrictions ------------------------------------------------------------

namespace {

using PssLocated = kvrl_rsa_pss_located;

template <KVRL_PARAM *PssLocated::*Member>
bool locate_pss(const KVRL_PARAM &p, PssLocated &l) {
    l.*Member = const_cast<KVRL_PARAM *>(&p);
    return true;
}

// Each key may appear once. The entry properties restricts nothing itself: it is the query used to
// fetch the two digests.
constexpr Field<PssLocated> kPssFields[] = {
    {"digest", locate_pss<&PssLocated::digest>},           {"mgf", locate_pss<&PssLocated::mgf>},
    {"mgf1-digest", locate_pss<&PssLocated::mgf1_digest>}, {"saltlen", locate_pss<&PssLocated::saltlen>},
    {"properties", locate_pss<&PssLocated::properties>},
};

// The PSS digest number of the digest an entry names, fetched with the
// property query.
bool digest_nid(const KVRL_PARAM *p, KVRL_LIB_CTX *libctx, const char *propq, int &nid) {
    const char *name = nullptr;
    if (!KVRL_PARAM_get_utf8_string_ptr(p, &name)) {
        return false;
    }
    // The digest is fetched only to turn its name into a number, and is freed on return. A name
    // that cannot be fetched with the given properties is refused.
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(libctx, name, propq));
    if (md == nullptr) {
        return false;
    }
    // A digest PSS does not sign with has no number in the map; recording
    // 0 would leave a restriction naming no digest.
    nid = kvrl_rsa_pss_digest_to_nid(md.get());
    return nid != 0;
}

}  // namespace

// Applies the present entries to rsp in place, so a return of 0 can leave it partly updated. The
// flag defaults_set belongs to the caller and carries over between calls: a second call adds to
// the restrictions of the first instead of resetting them.
int kvrl_rsa_pss_restrictions_from_parsed(RSA_PSS_RESTRICTIONS *rsp, int *defaults_set, const kvrl_rsa_pss_located *loc,
                                          KVRL_LIB_CTX *libctx) {
    if (rsp == nullptr || defaults_set == nullptr || loc == nullptr) {
        return 0;
    }
    const char *propq = nullptr;
    if (loc->properties != nullptr && !KVRL_PARAM_get_utf8_string_ptr(loc->properties, &propq)) {
        return 0;
    }
    // The property query is left out on purpose. An array holding only properties sets no defaults
    // and leaves the key unrestricted.
    const bool any =
        loc->digest != nullptr || loc->mgf != nullptr || loc->mgf1_digest != nullptr || loc->saltlen != nullptr;
    // Must come before the setters below, since setting the defaults afterwards would overwrite
    // what they stored. With the defaults in place, a key given only a saltlen still has a
    // complete set of restrictions.
    if (*defaults_set == 0 && any) {
        if (!kvrl_rsa_pss_restrictions_set_defaults(rsp)) {
            return 0;
        }
        *defaults_set = 1;
    }
    // The name is only checked, without regard to case; nothing is recorded, as there is no choice
    // to store.
    if (loc->mgf != nullptr) {
        const char *name = nullptr;
        // MGF1 is the only mask function.
        if (!KVRL_PARAM_get_utf8_string_ptr(loc->mgf, &name) ||
            KOVREL_str_compare_nocase(name, kvrl_rsa_mgf_nid_to_name(NID_MGF1)) != 0) {
            return 0;
        }
    }
    // Shared by both digests, one after the other. Each setter runs only for an entry that is
    // present, so an absent one keeps the default or the value of an earlier call.
    int nid = 0;
    if (loc->digest != nullptr &&
        (!digest_nid(loc->digest, libctx, propq, nid) || !kvrl_rsa_pss_restrictions_set_digest_nid(rsp, nid))) {
        return 0;
    }
    if (loc->mgf1_digest != nullptr && (!digest_nid(loc->mgf1_digest, libctx, propq, nid) ||
                                        !kvrl_rsa_pss_restrictions_set_mgf1_digest_nid(rsp, nid))) {
        return 0;
    }
    int saltlen = 0;
    if (loc->saltlen != nullptr &&
        (!KVRL_PARAM_get_int(loc->saltlen, &saltlen) || !kvrl_rsa_pss_restrictions_set_salt_length(rsp, saltlen))) {
        return 0;
    }
    return 1;
}

int rsa_pss_fromdata_decoder(RSA_PSS_RESTRICTIONS *rsp, int *defaults_set, const KVRL_PARAM params[],
                             KVRL_LIB_CTX *libctx) {
    PssLocated loc{};
    if (!kvrl::params::decode(params, kPssFields, loc)) {
        return 0;
    }
    return kvrl_rsa_pss_restrictions_from_parsed(rsp, defaults_set, &loc, libctx);
}

// The reverse of the import. Values equal to the SHA-1 defaults are left out, because the import
// fills them in again.
int kvrl_rsa_pss_restrictions_to_builder(const RSA_PSS_RESTRICTIONS *rsp, KVRL_PARAM_BLD *bld,
                                         kvrl_rsa_pss_located *loc) {
    if (rsp == nullptr || (bld == nullptr && loc == nullptr)) {
        return 0;
    }
    if (kvrl_rsa_pss_restrictions_is_default(rsp)) {
        return 1;  // no restrictions: nothing to say
    }
    PssLocated none{};
    PssLocated &at = loc != nullptr ? *loc : none;
    const int md = kvrl_rsa_pss_restrictions_digest_nid(rsp);
    const int mgf1md = kvrl_rsa_pss_restrictions_mgf1_digest_nid(rsp);
    // For example, SHA-256 for both digests with a salt of 32 writes digest, mgf1-digest and
    // saltlen, while SHA-1 for both with a salt of 32 writes saltlen alone.
    if (md != NID_SHA1 && (bld != nullptr || at.digest != nullptr) &&
        !kvrl_param_build_set_utf8_string(bld, at.digest, "digest", kvrl_rsa_pss_digest_nid_to_name(md))) {
        return 0;
    }
    if (mgf1md != NID_SHA1 && (bld != nullptr || at.mgf1_digest != nullptr) &&
        !kvrl_param_build_set_utf8_string(bld, at.mgf1_digest, "mgf1-digest",
                                          kvrl_rsa_pss_digest_nid_to_name(mgf1md))) {
        return 0;
    }
    // Always: a restricted key must not read back as unrestricted.
    if (bld == nullptr && at.saltlen == nullptr) {
        return 1;
    }
    return kvrl_param_build_set_int(bld, at.saltlen, "saltlen", kvrl_rsa_pss_restrictions_salt_length(rsp));
}

int rsa_pss_todata_decoder(const RSA_PSS_RESTRICTIONS *rsp, KVRL_PARAM_BLD *bld, KVRL_PARAM params[]) {
    PssLocated loc{};
    if (params != nullptr && !kvrl::params::decode(params, kPssFields, loc)) {
        return 0;
    }
    return kvrl_rsa_pss_restrictions_to_builder(rsp, bld, params != nullptr ? &loc : nullptr);
}

// ---- Copies and checks -----------------------------------------------------------

int kvrl_rsa_has_custom_method(const RSA *rsa) {
    // Compares the method pointer with the built-in one. A null key counts as having no custom
    // method.
    return rsa != nullptr && RSA_get_key_method(rsa) != RSA_builtin_key_method() ? 1 : 0;
}

int kvrl_rsa_check_public_part(const RSA *rsa) { return kvrl_rsa_sp800_56b_check_public(rsa); }
int kvrl_rsa_check_private_part(const RSA *rsa) { return kvrl_rsa_sp800_56b_check_private(rsa); }

namespace {

// A copy of a present number (absent stays absent); false when a copy of
// a present number fails.
bool copy_bn(BIGNUM *&to, const BIGNUM *from) {
    // The target is not touched when there is nothing to copy, so callers start with a null
    // pointer or a field of a fresh key.
    if (from == nullptr) {
        return true;
    }
    to = BN_dup(from);
    // The flag is put on the copy explicitly, so a private number keeps its constant-time handling
    // in the duplicate.
    if (to != nullptr && BN_get_flags(from, BN_FLG_CONSTTIME)) {
        BN_set_flags(to, BN_FLG_CONSTTIME);
    }
    return to != nullptr;
}

// Copies the value into a number that already exists, where copy_bn allocates a new one. An absent
// source leaves the target as it is and counts as success.
bool copy_into(BIGNUM *to, const BIGNUM *from) { return from == nullptr || BN_copy(to, from) != nullptr; }

}  // namespace

// Builds a new key with the selected numbers, owned by the caller. The version, flags, PSS data
// and extra data are copied whatever the selection. A key with a custom method is refused.
RSA *kvrl_rsa_duplicate(const RSA *rsa, int selection) {
    if (rsa == nullptr || kvrl_rsa_has_custom_method(rsa)) {
        return nullptr;
    }
    RSA *dupkey = kvrl_rsa_new_for_libctx(rsa->libctx);
    if (dupkey == nullptr) {
        return nullptr;
    }
    auto fail = [dupkey]() -> RSA * {
        RSA_release(dupkey);
        return nullptr;
    };
    if ((selection & KVRL_KEYMGMT_SELECT_KEYPAIR) != 0) {
        BIGNUM *n = nullptr;
        BIGNUM *e = nullptr;
        // When both numbers are absent the set call is skipped, so a key without numbers
        // duplicates without an error. If the call fails, the two copies are still held here and
        // are freed before the new key.
        if (!copy_bn(n, rsa->n) || !copy_bn(e, rsa->e) ||
            ((n != nullptr || e != nullptr) && !RSA_set0_key_parts(dupkey, n, e, nullptr))) {
            BN_free(n);
            BN_free(e);
            return fail();
        }
    }
    if ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        // The copies go directly into the fields of the new key, so a failure halfway needs no
        // clean-up of its own: fail releases dupkey with the numbers it has so far.
        if (!copy_bn(dupkey->d, rsa->d) || !copy_bn(dupkey->p, rsa->p) || !copy_bn(dupkey->q, rsa->q) ||
            !copy_bn(dupkey->dmp1, rsa->dmp1) || !copy_bn(dupkey->dmq1, rsa->dmq1) ||
            !copy_bn(dupkey->iqmp, rsa->iqmp)) {
            return fail();
        }
        // Counts the primes beyond p and q, so a three-prime key gives 1 and an ordinary key skips
        // the block.
        const int extra = RSA_get_extra_prime_count(rsa);
        if (extra > 0) {
            dupkey->prime_infos = KOVREL_sk_create_reserved(nullptr, extra);
            if (dupkey->prime_infos == nullptr) {
                return fail();
            }
            for (int i = 0; i < extra; ++i) {
                const auto *from = static_cast<const RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, i));
                RSA_PRIME_INFO *info = kvrl_rsa_prime_info_new();
                if (info == nullptr) {
                    return fail();
                }
                // Appended before it is filled, so that from here on the record belongs to dupkey
                // and a failed copy below is cleaned up by fail. Only a failed append has to free
                // it separately.
                if (!KOVREL_sk_append(dupkey->prime_infos, info)) {
                    kvrl_rsa_prime_info_free(info);
                    return fail();
                }
                // Into the record's own (secure) numbers, which a copy
                // in their place would leak.
                if (!copy_into(info->r, from->r) || !copy_into(info->d, from->d) || !copy_into(info->t, from->t)) {
                    return fail();
                }
            }
            // The products are computed afresh instead of being copied. This needs p, q and each
            // extra prime in place, so it follows the loop.
            if (!kvrl_rsa_compute_prime_products(dupkey)) {
                return fail();
            }
        }
    }
    dupkey->version = rsa->version;
    dupkey->flags = rsa->flags;
    dupkey->pss_params = rsa->pss_params;
    if (rsa->pss != nullptr) {
        dupkey->pss = RSA_PSS_PARAMS_copy(rsa->pss);
        if (dupkey->pss == nullptr) {
            return fail();
        }
        // The decoded MGF1 hash is not part of the encoding the copy went
        // through.
        if (dupkey->pss->maskGenAlgorithm != nullptr && dupkey->pss->maskHash == nullptr &&
            (dupkey->pss->maskHash = kvrl_x509_algor_mgf1_decode(dupkey->pss->maskGenAlgorithm)) == nullptr) {
            return fail();
        }
    }
    // Copies the application data that callers attached to the key, through the RSA class of the
    // ex_data callbacks.
    if (!CRYPTO_ex_data_copy(CRYPTO_EX_INDEX_RSA, &dupkey->ex_data, &rsa->ex_data)) {
        return fail();
    }
    return dupkey;
}

// ---- RSASSA-PSS parameters and PKCS#8 ------------------------------------------

namespace {}  // namespace

// Decodes the PSS parameters of an algorithm identifier, including the hash inside the mask
// function. The caller owns the result. Null stands both for an identifier without a parameter
// sequence and for one that does not decode.
RSA_PSS_PARAMS *kvrl_rsa_pss_params_from_algor(const X509_ALGOR *alg) {
    const ASN1_STRING *seq = alg != nullptr ? kvrl_pkey_sequence_param(alg) : nullptr;
    if (seq == nullptr) {
        return nullptr;
    }
    // The decoder moves this pointer forward past what it reads, so it works on a local copy and
    // the string itself is unchanged.
    const unsigned char *p = ASN1_STRING_get0_data(seq);
    kvrl::own::RsaPssParams pss(d2i_RSA_PSS_params(nullptr, &p, ASN1_STRING_length(seq)));
    if (pss == nullptr) {
        return nullptr;
    }
    // MGF1 is the only mask function (RFC 8017 appendix B.2): any other
    // leaves the hash undecoded, which refuses the parameters.
    if (pss->maskGenAlgorithm != nullptr &&
        (pss->maskHash = kvrl_x509_algor_mgf1_decode(pss->maskGenAlgorithm)) == nullptr) {
        return nullptr;
    }
    return pss.release();
}

// Each output may be null when the caller does not want it. The outputs are written only after
// both digests are known, so a failure leaves them as they were.
int kvrl_rsa_pss_params_unpack(const RSA_PSS_PARAMS *pss, const EVP_MD **pmd, const EVP_MD **pmgf1md, int *psaltlen,
                               int *ptrailer) {
    if (pss == nullptr) {
        return 0;
    }
    const EVP_MD *md = kvrl_x509_algor_get_md(pss->hashAlgorithm);
    const EVP_MD *mgf1md = kvrl_x509_algor_get_md(pss->maskHash);
    if (md == nullptr || mgf1md == nullptr) {
        return 0;
    }
    // RFC 4055 section 3.1: saltLength DEFAULT 20, trailerField DEFAULT 1.
    auto value_of = [](const ASN1_INTEGER *i, int dflt) {
        // An absent field means its default: without a saltLength the result is 20, while an
        // encoded 32 gives 32.
        if (i == nullptr) {
            return dflt;
        }
        // Taken as it stands: a value no signature can use is refused
        // where it is used.
        return static_cast<int>(ASN1_INTEGER_get(i));
    };
    if (pmd != nullptr) {
        *pmd = md;
    }
    if (pmgf1md != nullptr) {
        *pmgf1md = mgf1md;
    }
    if (psaltlen != nullptr) {
        *psaltlen = value_of(pss->saltLength, 20);
    }
    if (ptrailer != nullptr) {
        *ptrailer = value_of(pss->trailerField, 1);
    }
    return 1;
}

// Reads the PSS restrictions of an algorithm identifier into a key. Nothing to read is a success:
// a plain RSA identifier, or a PSS one without parameters, leaves the key as it is.
int kvrl_rsa_param_decode(RSA *rsa, const X509_ALGOR *alg) {
    const ASN1_OBJECT *obj = nullptr;
    int ptype = V_ASN1_UNDEF;
    X509_ALGOR_get0(&obj, &ptype, nullptr, alg);
    if (OBJ_obj2nid(obj) != EVP_PKEY_RSA_PSS || ptype == V_ASN1_UNDEF) {
        return 1;  // rsaEncryption, or an unrestricted PSS key
    }
    // Parameters that are present must be a SEQUENCE. An encoded NULL, for instance, is not the
    // same as absent parameters and is refused for a PSS key.
    if (ptype != V_ASN1_SEQUENCE) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_PSS_PARAMETERS);
        return 0;
    }
    kvrl::own::RsaPssParams pss(kvrl_rsa_pss_params_from_algor(alg));
    if (pss == nullptr) {
        return 0;
    }
    // Without a key the call only tells whether the parameters decode. They are freed here, and
    // the digest checks below are not reached.
    if (rsa == nullptr) {
        return 1;
    }
    // The key takes the parameters only on success, so the owner lets go of them after this call.
    // Letting go earlier would leak them on a failure.
    if (!kvrl_rsa_set0_legacy_pss_params(rsa, pss.get())) {
        return 0;
    }
    (void)pss.release();
    const EVP_MD *md = nullptr;
    const EVP_MD *mgf1md = nullptr;
    int saltlen = 0;
    int trailer = 0;
    // Reads the parameters back from the key, since the local owner no longer holds them.
    if (!kvrl_rsa_pss_params_unpack(kvrl_rsa_get0_legacy_pss_params(rsa), &md, &mgf1md, &saltlen, &trailer)) {
        return 0;
    }
    const int md_nid = EVP_MD_get_type(md);
    const int mgf1_nid = EVP_MD_get_type(mgf1md);
    // Only the digests PSS signs with can restrict a key: another would be
    // a restriction that has no name to be exported or checked by.
    if (kvrl_rsa_pss_digest_nid_to_name(md_nid) == nullptr || kvrl_rsa_pss_digest_nid_to_name(mgf1_nid) == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_PSS_PARAMETERS);
        return 0;
    }
    // Filled in a local record and stored in one step at the end, so rsa->pss_params never holds
    // half of the restrictions. The defaults come first because the setters then replace them one
    // by one.
    RSA_PSS_RESTRICTIONS rec{};
    if (!kvrl_rsa_pss_restrictions_set_defaults(&rec) || !kvrl_rsa_pss_restrictions_set_digest_nid(&rec, md_nid) ||
        !kvrl_rsa_pss_restrictions_set_mgf1_digest_nid(&rec, mgf1_nid) ||
        !kvrl_rsa_pss_restrictions_set_salt_length(&rec, saltlen) ||
        !kvrl_rsa_pss_restrictions_set_trailer(&rec, trailer)) {
        return 0;
    }
    rsa->pss_params = rec;
    return 1;
}

// Decodes the key bytes, applies the PSS restrictions of the identifier, and marks the key's type.
// The caller owns the result; a failure at any step releases the partly built key.
RSA *kvrl_rsa_key_from_pkcs8(const PKCS8_PRIV_KEY_INFO *p8inf, KVRL_LIB_CTX *, const char *) {
    const unsigned char *p = nullptr;
    int pklen = 0;
    const X509_ALGOR *alg = nullptr;
    // The key bytes and the identifier are borrowed from p8inf, which has to stay alive while they
    // are used here.
    if (!PKCS8_pkey_get0(nullptr, &p, &pklen, &alg, p8inf)) {
        return nullptr;
    }
    kvrl::Owned<RSA, RSA_release> rsa(d2i_RSA_private_key(nullptr, &p, pklen));
    if (rsa == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_RSA_LIB);
        return nullptr;
    }
    if (!kvrl_rsa_param_decode(rsa.get(), alg)) {
        return nullptr;
    }
    const ASN1_OBJECT *obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    // The type bits are cleared first, because adding flags does not remove the old ones and the
    // key must end with a single type. The identifier decides it: RSASSA-PSS gives the PSS type,
    // and what remains gives plain RSA.
    RSA_remove_flags(rsa.get(), KVRL_RSA_FLAG_TYPE_MASK);
    RSA_add_flags(rsa.get(), OBJ_obj2nid(obj) == EVP_PKEY_RSA_PSS ? KVRL_RSA_FLAG_TYPE_PSS : KVRL_RSA_FLAG_TYPE_RSA);
    return rsa.release();
}
