// The registry of the standard legacy key methods: a fixed table in
// ascending key type id, its lookups by id and by PEM name, its count and
// index, and the information of a method.
#include "internal/evp_pkey_legacy.h"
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

// Binary search on the key type id.
const EVP_PKEY_LEGACY_ASN1_METHOD *find_id(int type) {
    size_t lo = 0;
    size_t hi = kMethods.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int id = kMethods[mid]->pkey_id;
        if (id == type) {
            return kMethods[mid];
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

const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_by_type(int type) {
    // An alias sends the search on with its base id; no alias of the
    // fixed table leads back to itself.
    for (;;) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = find_id(type);
        if (m == nullptr || (m->pkey_flags & KVRL_PKEY_LEGACY_ALIAS) == 0) {
            return m;
        }
        type = m->pkey_base_id;
    }
}

const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_by_name(const char *name, int len) {
    if (name == nullptr) {
        return nullptr;
    }
    if (len == -1) {
        len = static_cast<int>(std::strlen(name));
    }
    for (size_t i = kMethods.size(); i-- > 0;) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = kMethods[i];
        if ((m->pkey_flags & KVRL_PKEY_LEGACY_ALIAS) != 0 || m->pem_str == nullptr) {
            continue;
        }
        // Another negative length matches no name.
        if (len >= 0 && std::strlen(m->pem_str) == static_cast<size_t>(len) &&
            KOVREL_str_compare_nocase_n(m->pem_str, name, static_cast<size_t>(len)) == 0) {
            return m;
        }
    }
    return nullptr;
}

int kvrl_pkey_legacy_method_count() { return static_cast<int>(kMethods.size()); }

const EVP_PKEY_LEGACY_ASN1_METHOD *kvrl_pkey_legacy_method_at(int idx) {
    return idx >= 0 && static_cast<size_t>(idx) < kMethods.size() ? kMethods[static_cast<size_t>(idx)] : nullptr;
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
