// The typed setters of key contexts (DH, DSA and ECDH in crypto/evp, RSA
// in crypto/rsa) share two steps: a "strict" set or read, which reaches
// the provider only with parameters its operation lists, and turns the
// provider's "not listed" (-2) into the error "command not supported".
#pragma once

#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"

namespace kvrl::pkey_ctrl {

// The error record names the function that refused (a check routine or
// the public setter), not this helper: the caller's name is taken as a
// default argument.
inline int not_supported(const char *func = __builtin_FUNCTION(), const char *file = __builtin_FILE(),
                         int line = __builtin_LINE()) {
    kvrl_err_raise(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED, file, line, func, nullptr);
    return -2;
}

// The result of the set or read; -2 raised as "command not supported".
inline int strict_set(EVP_PKEY_CTX *ctx, const KVRL_PARAM *params, const char *func = __builtin_FUNCTION(),
                      const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    const int r = evp_pkey_ctx_apply_settable_params(ctx, params);
    return r == -2 ? not_supported(func, file, line) : r;
}
inline int strict_read(EVP_PKEY_CTX *ctx, KVRL_PARAM *params, const char *func = __builtin_FUNCTION(),
                       const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    const int r = evp_pkey_ctx_read_gettable_params(ctx, params);
    return r == -2 ? not_supported(func, file, line) : r;
}

}  // namespace kvrl::pkey_ctrl
