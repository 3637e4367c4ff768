// The typed setters of EC contexts: the curve and parameter encoding of
// generation, and the cofactor mode and KDF of ECDH.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_ctrl.h"
#include "internal/mem.h"

#include <climits>

namespace {

using kvrl::pkey_ctrl::strict_read;
using kvrl::pkey_ctrl::strict_set;

// A derivation context and, when it has no key management of its own (a
// legacy context), of an EC key; -2 "command not supported", -1 (nothing
// raised) or 1.
int evp_pkey_ctx_getset_ecdh_param_checks(EVP_PKEY_CTX *ctx) {
    if (ctx == nullptr || !evp_pkey_ctx_is_derive(ctx)) {
        return kvrl::pkey_ctrl::not_supported();
    }
    // The condition groups as (keymgmt or EC) ? 1 : -1. With key management present the key type
    // is not looked at here, so a key that is not EC still passes this check.
    return ctx->keymgmt != nullptr || ctx->legacy_keytype == EVP_PKEY_EC ? 1 : -1;
}

}  // namespace

extern "C" {

int EVP_PKEY_CTX_set_ecdh_cofactor_mode(EVP_PKEY_CTX *ctx, int cofactor_mode) {
    if (const int r = evp_pkey_ctx_getset_ecdh_param_checks(ctx); r != 1) {
        return r;
    }
    // Accepted values are -1, 0 and 1; a value such as 2 gives -2, the same code as an unsupported
    // command, and nothing reaches the context.
    if (cofactor_mode < -1 || cofactor_mode > 1) {
        return -2;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("ecdh-cofactor-mode", &cofactor_mode), KVRL_PARAM_make_end()};
    return strict_set(ctx, params);
}

int EVP_PKEY_CTX_get_ecdh_cofactor_mode(EVP_PKEY_CTX *ctx) {
    if (const int r = evp_pkey_ctx_getset_ecdh_param_checks(ctx); r != 1) {
        return r;
    }
    // Starting at -1 means that a read which leaves mode unfilled ends as an error and not as mode
    // 0.
    int mode = -1;
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("ecdh-cofactor-mode", &mode), KVRL_PARAM_make_end()};
    const int r = strict_read(ctx, params);
    if (r == -2) {
        return -2;
    }
    // The mode itself is the return value, so only 0 and 1 count as success. A stored mode of -1
    // cannot be told from a failed read.
    return r == 1 && (mode == 0 || mode == 1) ? mode : -1;
}

int EVP_PKEY_CTX_set_ecdh_kdf_outlen(EVP_PKEY_CTX *ctx, int len) {
    if (const int r = evp_pkey_ctx_getset_ecdh_param_checks(ctx); r != 1) {
        return r;
    }
    // Zero is refused along with negative lengths, before the conversion to size_t could turn a
    // negative one into a huge size.
    if (len < 1) {
        return -2;
    }
    size_t outlen = static_cast<size_t>(len);
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("kdf-outlen", &outlen), KVRL_PARAM_make_end()};
    return strict_set(ctx, params);
}

int EVP_PKEY_CTX_get_ecdh_kdf_outlen(EVP_PKEY_CTX *ctx, int *len) {
    if (const int r = evp_pkey_ctx_getset_ecdh_param_checks(ctx); r != 1) {
        return r;
    }
    size_t outlen = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("kdf-outlen", &outlen), KVRL_PARAM_make_end()};
    const int r = strict_read(ctx, params);
    if (r == -2) {
        return -2;
    }
    // The range test must precede the narrowing to int. A null len is noticed only here, after the
    // read, so an unsupported command still answers -2. On failure *len keeps its old value; with
    // an outlen of 32, *len becomes 32 and the result is 1.
    if (r != 1 || outlen > INT_MAX || len == nullptr) {
        return -1;
    }
    *len = static_cast<int>(outlen);
    return 1;
}

int EVP_PKEY_CTX_set0_ecdh_kdf_ukm(EVP_PKEY_CTX *ctx, unsigned char *ukm, int len) {
    if (const int r = evp_pkey_ctx_getset_ecdh_param_checks(ctx); r != 1) {
        return r;
    }
    // A negative length would read far past the caller's buffer as a size;
    // it is refused, the buffer staying the caller's (as the DH setter
    // answers it).
    if (len < 0) {
        return -1;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("kdf-ukm", ukm, static_cast<size_t>(len)),
                           KVRL_PARAM_make_end()};
    const int r = strict_set(ctx, params);
    // Ownership moves only on 1: from then on the caller must neither use nor free ukm. After any
    // other result the buffer is untouched and still the caller's to free.
    if (r == 1) {
        KVRL_FREE(ukm);  // the context holds its own copy now
    }
    return r;
}

int EVP_PKEY_CTX_get0_ecdh_kdf_ukm(EVP_PKEY_CTX *ctx, unsigned char **ukm) {
    if (const int r = evp_pkey_ctx_getset_ecdh_param_checks(ctx); r != 1) {
        return r;
    }
    // An octet pointer parameter receives an address where an octet string would receive a copy,
    // so no buffer has to be sized beforehand.
    void *ptr = nullptr;
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_ptr("kdf-ukm", &ptr, 0), KVRL_PARAM_make_end()};
    const int r = strict_read(ctx, params);
    if (r == -2) {
        return -2;
    }
    // The length is returned as an int, so a larger one is an error. Since 0 is a possible length,
    // callers should test for a negative result, not for zero.
    if (r != 1 || params[0].return_size > INT_MAX || ukm == nullptr) {
        return -1;
    }
    *ukm = static_cast<unsigned char *>(ptr);
    return static_cast<int>(params[0].return_size);
}

int EVP_PKEY_CTX_choose_ec_paramgen_curve_nid(EVP_PKEY_CTX *ctx, int nid) {
    // SM2 is both a curve and a key type of its own, so its nid selects the matching key type;
    // every other nid goes out as EC.
    const int keytype = nid == EVP_PKEY_SM2 ? EVP_PKEY_SM2 : EVP_PKEY_EC;
    return EVP_PKEY_CTX_ctrl(ctx, keytype, EVP_PKEY_OP_TYPE_GEN, EVP_PKEY_ALG_CTRL + 1, nid, nullptr);
}

int EVP_PKEY_CTX_choose_ec_param_enc(EVP_PKEY_CTX *ctx, int param_enc) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_EC, EVP_PKEY_OP_TYPE_GEN, EVP_PKEY_ALG_CTRL + 2, param_enc, nullptr);
}

int EVP_PKEY_CTX_choose_ecdh_kdf_type(EVP_PKEY_CTX *ctx, int kdf) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_EC, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 4, kdf, nullptr);
}

int EVP_PKEY_CTX_read_ecdh_kdf_type(EVP_PKEY_CTX *ctx) {
    // Same control number as the setter, with -2 in the value slot asking for the current type.
    // Passing -2 to the setter therefore makes this very call.
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_EC, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 4, -2, nullptr);
}

int EVP_PKEY_CTX_choose_ecdh_kdf_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_EC, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 5, 0, const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_read_ecdh_kdf_md(EVP_PKEY_CTX *ctx, const EVP_MD **md) {
    // Unlike the KDF type, the digest has separate numbers for setting (+5) and reading (+6). The
    // digest comes back through md, and the return value is the control's own result.
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_EC, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 6, 0, md);
}

}  // extern "C"
