// "NULL": the identity cipher, for the TLS NULL cipher suites; decrypting,
// it can split a record's MAC off its end.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/err.h"
#include "internal/handout.h"

#include <cstring>

namespace {

namespace c = kvrl::ciphers;

struct PROV_NULL_CIPHER_CTX {
    int encrypting;
    size_t tls_mac_size;
    const unsigned char *tls_mac;  // into the caller's input of the last record
};

constexpr KVRL_PARAM kGettable[] = {
    {"keylen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {"ivlen", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {"tls-mac", KVRL_PARAM_OCTETS_PTR, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};
constexpr KVRL_PARAM kSettable[] = {
    {"tls-mac-size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

PROV_NULL_CIPHER_CTX *as_null(void *p) { return static_cast<PROV_NULL_CIPHER_CTX *>(p); }

void *null_newctx(void *) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    return KVRL_ZALLOC(sizeof(PROV_NULL_CIPHER_CTX));
}

// A copy of the record: its direction and MAC size go with it.
void *null_dupctx(void *vctx) {
    if (kvrl_prov_is_running() == 0 || vctx == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_NULL_CIPHER_CTX *>(KVRL_MALLOC(sizeof(PROV_NULL_CIPHER_CTX)));
    if (dst != nullptr) {
        std::memcpy(dst, vctx, sizeof *dst);
    }
    return dst;
}

void null_freectx(void *vctx) { KVRL_FREE(vctx); }

int null_init(void *vctx, bool enc) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    as_null(vctx)->encrypting = enc ? 1 : 0;
    return 1;
}

int null_einit(void *vctx, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *) {
    return null_init(vctx, true);
}

int null_dinit(void *vctx, const unsigned char *, size_t, const unsigned char *, size_t, const KVRL_PARAM *) {
    return null_init(vctx, false);
}

int null_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    PROV_NULL_CIPHER_CTX *ctx = as_null(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (!ctx->encrypting && ctx->tls_mac_size > 0) {
        if (inl < ctx->tls_mac_size) {
            return 0;
        }
        ctx->tls_mac = in + inl - ctx->tls_mac_size;
        inl -= ctx->tls_mac_size;
    }
    if (outsize < inl) {
        return 0;
    }
    // An empty update may come with no input at all.
    if (inl > 0 && out != nullptr && out != in) {
        std::memcpy(out, in, inl);
    }
    *outl = inl;
    return 1;
}

int null_final(void *, unsigned char *, size_t *outl, size_t) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    *outl = 0;
    return 1;
}

int null_get_params(KVRL_PARAM params[]) { return kvrl_cipher_generic_get_params(params, c::kStream, 0, 0, 8, 0); }

int null_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_NULL_CIPHER_CTX *ctx = as_null(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    static constexpr const char *kKeys[] = {"ivlen", "keylen", "tls-mac"};
    KVRL_PARAM *f[std::size(kKeys)];
    if (!c::locate(params, kKeys, f)) {
        return 0;
    }
    if ((f[0] != nullptr && KVRL_PARAM_set_size_t(f[0], 0) == 0) ||
        (f[1] != nullptr && KVRL_PARAM_set_size_t(f[1], 0) == 0) ||
        (f[2] != nullptr && KVRL_PARAM_set_octet_ptr(f[2], ctx->tls_mac, ctx->tls_mac_size) == 0)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return 0;
    }
    return 1;
}

int null_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_NULL_CIPHER_CTX *ctx = as_null(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    static constexpr const char *kKeys[] = {"tls-mac-size"};
    const KVRL_PARAM *f[1];
    if (!c::locate(params, kKeys, f)) {
        return 0;
    }
    if (f[0] != nullptr) {
        size_t sz = 0;
        if (KVRL_PARAM_get_size_t(f[0], &sz) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
            return 0;
        }
        ctx->tls_mac_size = sz;
    }
    return 1;
}

const KVRL_PARAM *null_gettable_ctx_params(void *, void *) { return kGettable; }
const KVRL_PARAM *null_settable_ctx_params(void *, void *) { return kSettable; }

}  // namespace

extern "C" {
// clang-format off
KVRL_DISPATCH_TABLE(kvrl_null_functions, (KVRL_FUNC_CIPHER_NEWCTX, &null_newctx), (KVRL_FUNC_CIPHER_ENCRYPT_INIT, &null_einit), (KVRL_FUNC_CIPHER_DECRYPT_INIT, &null_dinit), (KVRL_FUNC_CIPHER_UPDATE, &null_update), (KVRL_FUNC_CIPHER_FINAL, &null_final), (KVRL_FUNC_CIPHER_CIPHER, &null_update), (KVRL_FUNC_CIPHER_FREECTX, &null_freectx), (KVRL_FUNC_CIPHER_DUPCTX, &null_dupctx), (KVRL_FUNC_CIPHER_GET_PARAMS, &null_get_params), (KVRL_FUNC_CIPHER_GET_CTX_PARAMS, &null_get_ctx_params), (KVRL_FUNC_CIPHER_SET_CTX_PARAMS, &null_set_ctx_params), (KVRL_FUNC_CIPHER_GETTABLE_PARAMS, &kvrl_cipher_generic_gettable_params), (KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, &null_gettable_ctx_params), (KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, &null_settable_ctx_params));
// clang-format on
}
