// The registry of legacy key methods, as far as it stands before the key
// types arrive.
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_legacy.h"
#include "internal/strings.h"

#include <array>
#include <cstring>

namespace {

// The standard methods in ascending type id (the order the search needs).
// Each key type adds its method (and its aliases) here as it is built.
constexpr std::array<const EVP_PKEY_LEGACY_ASN1_METHOD *, 0> kMethods = {};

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

bool kvrl_pkey_legacy_key_is_foreign(int, const void *) {
    // Each key type tells whether its key uses its built-in method; no
    // legacy key type is registered yet.
    return false;
}

int kvrl_pkey_legacy_ec_curve_type(const void *) {
    // Told by the EC key's group, once EC keys exist.
    return 0;
}
