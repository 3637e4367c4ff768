// The repeat check of the parameter decoder (internal/param_decode.h).
#include "internal/param_decode.h"

#include "internal/err.h"

#include <cstring>

namespace kvrl::params::detail {

void raise_count(const char *key, unsigned max, const char *decoder, const char *file) noexcept {
    const char *func = decoder != nullptr ? decoder : __func__;
    // A table's own file has no line of the raise.
    const char *source = file != nullptr ? file : __FILE__;
    const int line = file != nullptr ? 0 : __LINE__;
    if (max <= 1) {
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_REPEATED_PARAMETER, source, line, func, "param %s is repeated", key);
    } else {
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_TOO_MANY_RECORDS, source, line, func, "param %s present >%d times", key,
                       static_cast<int>(max));
    }
}

}  // namespace kvrl::params::detail
