// The repeat check of the parameter decoder (internal/param_decode.h).
#include "internal/param_decode.h"

#include "internal/err.h"

#include <cstring>

namespace kvrl::params::detail {

bool check_counts(const KVRL_PARAM *params, const char *const *keys, const char *const *groups, const unsigned *maxes,
                  size_t nkeys) noexcept {
    // Tables are a few dozen keys and arrays a few entries: a quadratic walk
    // over the array, asking only about keys the table knows, is the
    // cheapest form and allocates nothing.
    auto index_of = [&](const char *key) -> size_t {
        for (size_t k = 0; k < nkeys; ++k) {
            if (std::strcmp(keys[k], key) == 0) {
                return k;
            }
        }
        return nkeys;
    };
    for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        const size_t k = index_of(p->key);
        if (k == nkeys) {
            continue;
        }
        // Entries of the same group up to and including this one.
        unsigned seen = 0;
        for (const KVRL_PARAM *q = params; q <= p; ++q) {
            const size_t j = index_of(q->key);
            seen += j != nkeys && std::strcmp(groups[j], groups[k]) == 0 ? 1 : 0;
        }
        if (seen <= maxes[k]) {
            continue;
        }
        if (maxes[k] <= 1) {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_REPEATED_PARAMETER, "param %s is repeated", p->key);
        } else {
            KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_TOO_MANY_RECORDS, "param %s present >%d times", p->key,
                            static_cast<int>(maxes[k]));
        }
        return false;
    }
    return true;
}

}  // namespace kvrl::params::detail
