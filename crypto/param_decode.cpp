// The repeat checks of the parameter decoders (internal/param_decode.h).
#include "internal/param_decode.h"

#include "internal/err.h"

#include <cstring>

namespace kvrl::params::detail {

bool check_repeats(const KVRL_PARAM *params, const char *const *keys, size_t nkeys) noexcept {
    // Tables are a few dozen keys and arrays a few entries: a quadratic walk
    // over the array, asking only about keys the table knows, is the
    // cheapest form and allocates nothing.
    for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        bool known = false;
        for (size_t k = 0; k < nkeys && !known; ++k) {
            known = std::strcmp(keys[k], p->key) == 0;
        }
        if (!known) {
            continue;
        }
        for (const KVRL_PARAM *q = p + 1; q->key != nullptr; ++q) {
            if (std::strcmp(q->key, p->key) == 0) {
                KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_REPEATED_PARAMETER, "param %s is repeated", p->key);
                return false;
            }
        }
    }
    return true;
}

void raise_count(const char *key, unsigned max) noexcept {
    if (max <= 1) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_REPEATED_PARAMETER, "param %s is repeated", key);
    } else {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_TOO_MANY_RECORDS, "param %s present >%d times", key,
                        static_cast<int>(max));
    }
}

}  // namespace kvrl::params::detail
