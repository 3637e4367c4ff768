// The registry of legacy key methods and the steps its members share.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/ffc.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/rsa.h"
#include "internal/strings.h"

#include <array>
#include <cstring>

namespace {

// The aliases: old identifiers of RSA and DSA, and SM2 keys, which are EC
// keys on the SM2 curve.  No method has id 66 (DSA with SHA-1 as a key
// type), so 70 and 113 lead nowhere.
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kRsaOld = kvrl_pkey_legacy_alias(19, 6);
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kDsaOld = kvrl_pkey_legacy_alias(67, 116);
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kDsaSha1Old = kvrl_pkey_legacy_alias(70, 66);
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kDsaSha1 = kvrl_pkey_legacy_alias(113, 66);
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kSm2 = kvrl_pkey_legacy_alias(1172, 408);

// The standard methods in ascending type id (the order the search needs).
constexpr std::array<const EVP_PKEY_LEGACY_ASN1_METHOD *, 15> kMethods = {
    &kvrl_rsa_asn1_meth,
    &kRsaOld,
    &kvrl_dh_asn1_meth,
    &kDsaOld,
    &kDsaSha1Old,
    &kDsaSha1,
    &kvrl_dsa_asn1_meth,
    &kvrl_ec_asn1_meth,
    &kvrl_rsa_pss_asn1_meth,
    &kvrl_dhx_asn1_meth,
    &kvrl_x25519_asn1_meth,
    &kvrl_x448_asn1_meth,
    &kvrl_ed25519_asn1_meth,
    &kvrl_ed448_asn1_meth,
    &kSm2,
};

const EVP_PKEY_LEGACY_ASN1_METHOD *find_id(std::span<const EVP_PKEY_LEGACY_ASN1_METHOD *const> methods, int type) {
    size_t lo = 0;
    size_t hi = methods.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int id = methods[mid]->pkey_id;
        if (id == type) {
            return methods[mid];
        }
        if (id < type) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

}  // namespace

std::span<const EVP_PKEY_LEGACY_ASN1_METHOD *const> kvrl_pkey_legacy_methods() { return kMethods; }

const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_by_type(int type) {
    const auto methods = kvrl_pkey_legacy_methods();
    // Aliases lead to their base id; a chain ends within the registry's size.
    for (size_t hops = 0; hops <= methods.size(); ++hops) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = find_id(methods, type);
        if (m == nullptr || (m->pkey_flags & KVRL_PKEY_LEGACY_ALIAS) == 0) {
            return m;
        }
        type = m->pkey_base_id;
    }
    return nullptr;
}

const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_by_name(const char *name, int len) {
    if (name == nullptr) {
        return nullptr;
    }
    const size_t n = len < 0 ? std::strlen(name) : static_cast<size_t>(len);
    const auto methods = kvrl_pkey_legacy_methods();
    for (size_t i = methods.size(); i-- > 0;) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = methods[i];
        if ((m->pkey_flags & KVRL_PKEY_LEGACY_ALIAS) != 0 || m->pem_str == nullptr) {
            continue;
        }
        if (std::strlen(m->pem_str) == n && KOVREL_str_compare_nocase_n(m->pem_str, name, n) == 0) {
            return m;
        }
    }
    return nullptr;
}

int kvrl_pkey_legacy_method_count() { return static_cast<int>(kvrl_pkey_legacy_methods().size()); }

const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_at(int idx) {
    const auto methods = kvrl_pkey_legacy_methods();
    return idx >= 0 && static_cast<size_t>(idx) < methods.size() ? methods[static_cast<size_t>(idx)] : nullptr;
}

int kvrl_pkey_legacy_method_info(int *ppkey_id, int *ppkey_base_id, int *ppkey_flags, const char **pinfo,
                                 const char **ppem_str, const EVP_PKEY_LEGACY_ASN1_METHOD *meth) {
    if (meth == nullptr) {
        return 0;
    }
    if (ppkey_id != nullptr) {
        *ppkey_id = meth->pkey_id;
    }
    if (ppkey_base_id != nullptr) {
        *ppkey_base_id = meth->pkey_base_id;
    }
    if (ppkey_flags != nullptr) {
        *ppkey_flags = static_cast<int>(meth->pkey_flags);
    }
    if (pinfo != nullptr) {
        *pinfo = meth->info;
    }
    if (ppem_str != nullptr) {
        *ppem_str = meth->pem_str;
    }
    return 1;
}

int kvrl_pkey_der_integer_to_bn(const unsigned char *der, int len, bool secret, BIGNUM **out) {
    *out = nullptr;
    const unsigned char *p = der;
    ASN1_INTEGER *ai = d2i_ASN1_INTEGER(nullptr, &p, len);
    if (ai == nullptr) {
        return 0;
    }
    BIGNUM *bn = secret ? BN_secure_new() : BN_new();
    if (bn != nullptr && secret) {
        BN_set_flags(bn, BN_FLG_CONSTTIME);
    }
    if (bn == nullptr || ASN1_INTEGER_to_BN(ai, bn) == nullptr) {
        BN_clear_free(bn);
        secret ? ASN1_STRING_clear_free(ai) : ASN1_STRING_free(ai);
        return -1;
    }
    secret ? ASN1_STRING_clear_free(ai) : ASN1_STRING_free(ai);
    *out = bn;
    return 1;
}

int kvrl_pkey_ffc_export(const BIGNUM *p, const BIGNUM *q, const BIGNUM *g, long priv_len, const BIGNUM *pub,
                         const BIGNUM *priv, void *to_keydata, kvrl_pkey_import_fn importer) {
    kvrl::own::ParamBld bld(KVRL_PARAM_BLD_create());
    if (bld == nullptr || p == nullptr || g == nullptr || !KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_FFC_PARAM_P, p) ||
        !KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_FFC_PARAM_G, g) ||
        (q != nullptr && !KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_FFC_PARAM_Q, q))) {
        return 0;
    }
    int selection = KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;
    if (priv_len > 0) {
        if (!KVRL_PARAM_BLD_push_long(bld.get(), "priv_len", priv_len)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS;
    }
    if (pub != nullptr) {
        if (!KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_PKEY_PARAM_PUB_KEY, pub)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
    }
    if (priv != nullptr) {
        if (!KVRL_PARAM_BLD_push_BN(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, priv)) {
            return 0;
        }
        selection |= KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
    }
    kvrl::own::SecretParams params(KVRL_PARAM_BLD_to_param(bld.get()));
    return params != nullptr ? importer(to_keydata, selection, params.get()) : 0;
}

const ASN1_STRING *kvrl_pkey_sequence_param(const X509_ALGOR *alg) {
    int ptype = V_ASN1_UNDEF;
    const void *pval = nullptr;
    X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
    return ptype == V_ASN1_SEQUENCE ? static_cast<const ASN1_STRING *>(pval) : nullptr;
}

int kvrl_pkey_legacy_ec_curve_type(const void *ec_key) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(static_cast<const EC_KEY *>(ec_key));
    if (group == nullptr) {
        return 0;
    }
    // The SM2 curve and the SM2 key type are one object.
    return EC_GROUP_get_curve_nid(group) == EVP_PKEY_SM2 ? EVP_PKEY_SM2 : EVP_PKEY_EC;
}
