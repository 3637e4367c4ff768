// The repeat check of the parameter decoder (internal/param_decode.h).
#include "internal/param_decode.h"

#include "internal/err.h"

#include <cstring>

namespace kvrl::params::detail {

void raise_count(const char *key, unsigned max) noexcept {
    if (max <= 1) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_REPEATED_PARAMETER, "param %s is repeated", key);
    } else {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_TOO_MANY_RECORDS, "param %s present >%d times", key,
                        static_cast<int>(max));
    }
}

}  // namespace kvrl::params::detail
