// The CMAC provider: CMAC (SP 800-38B) over a CBC-mode cipher the caller
// names, through the CMAC context of the envelope layer's cipher contexts.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/cmac.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/prov_common.h"
#include "internal/providers.h"
#include "mac_common.h"
#include "mac_tables.h"

namespace {

struct CmacCtx {
    PROV_CTX *provctx;  // borrowed
    KVRL_CMAC_CTX *ctx;
    PROV_CIPHER cipher;  // held only between a "cipher" entry and the next key
};

void cmac_free(void *vctx) {
    auto *m = static_cast<CmacCtx *>(vctx);
    if (m == nullptr) {
        return;
    }
    kvrl_cmac_ctx_free(m->ctx);
    kvrl_prov_cipher_reset(&m->cipher);
    KVRL_CLEAR_FREE(m, sizeof *m);
}

void *cmac_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *m = static_cast<CmacCtx *>(KVRL_ZALLOC(sizeof(CmacCtx)));
    if (m == nullptr) {
        return nullptr;
    }
    m->provctx = static_cast<PROV_CTX *>(provctx);
    m->ctx = kvrl_cmac_ctx_new();
    if (m->ctx == nullptr) {
        cmac_free(m);
        return nullptr;
    }
    return m;
}

void *cmac_dup(void *vsrc) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    const auto *src = static_cast<const CmacCtx *>(vsrc);
    auto *dst = static_cast<CmacCtx *>(cmac_new(src->provctx));
    if (dst == nullptr) {
        return nullptr;
    }
    if (!kvrl_cmac_ctx_copy(dst->ctx, src->ctx) || !kvrl_prov_cipher_copy(&dst->cipher, &src->cipher)) {
        cmac_free(dst);
        return nullptr;
    }
    return dst;
}

// The held cipher goes to the CMAC state with the key; the state's own
// cipher context keeps it from then on.
[[nodiscard]] bool set_key(CmacCtx *m, const unsigned char *key, size_t keylen) {
    const int ok = kvrl_cmac_init_ex(m->ctx, key, keylen, kvrl_prov_cipher_cipher(&m->cipher), nullptr);
    kvrl_prov_cipher_reset(&m->cipher);
    return ok != 0;
}

struct Located {
    const KVRL_PARAM *cipher = nullptr;
    const KVRL_PARAM *key = nullptr;
    const KVRL_PARAM *properties = nullptr;
};

constexpr kvrl::params::Field<Located> kSetFields[] = {
    kvrl::params::locate<&Located::cipher>("cipher"),
    kvrl::params::locate<&Located::key>("key"),
    kvrl::params::locate<&Located::properties>("properties"),
};

int cmac_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *m = static_cast<CmacCtx *>(vctx);
    if (m == nullptr) {
        return 0;
    }
    Located l;
    if (!kvrl::params::decode(params, kSetFields, l)) {
        return 0;
    }
    if (l.cipher != nullptr) {
        if (!kvrl_prov_cipher_load_from_params(&m->cipher, l.cipher, l.properties,
                                               kvrl_prov_ctx_get0_libctx(m->provctx))) {
            return 0;
        }
        if (EVP_CIPHER_get_mode(kvrl_prov_cipher_cipher(&m->cipher)) != EVP_CIPH_CBC_MODE) {
            // Not kept: a later key must not install the refused cipher.
            kvrl_prov_cipher_reset(&m->cipher);
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_MODE);
            return 0;
        }
    }
    if (l.key != nullptr) {
        const unsigned char *key = nullptr;
        size_t keylen = 0;
        return kvrl::macs::octets(*l.key, &key, &keylen) && set_key(m, key, keylen) ? 1 : 0;
    }
    return 1;
}

int cmac_init(void *vctx, const unsigned char *key, size_t keylen, const KVRL_PARAM params[]) {
    auto *m = static_cast<CmacCtx *>(vctx);
    if (!kvrl_prov_is_running() || !cmac_set_ctx_params(m, params)) {
        return 0;
    }
    if (key != nullptr) {
        return set_key(m, key, keylen) ? 1 : 0;
    }
    return kvrl_cmac_init(m->ctx, nullptr, 0, nullptr, nullptr);
}

int cmac_update(void *vctx, const unsigned char *data, size_t len) {
    return kvrl_cmac_update(static_cast<CmacCtx *>(vctx)->ctx, data, len);
}

size_t mac_size(const CmacCtx &m) {
    EVP_CIPHER_CTX *cctx = kvrl_cmac_ctx_get0_cipher_ctx(m.ctx);
    if (cctx == nullptr || EVP_CIPHER_CTX_get0_cipher(cctx) == nullptr) {
        return 0;
    }
    const int bs = EVP_CIPHER_CTX_get_block_size(cctx);
    return bs > 0 ? static_cast<size_t>(bs) : 0;
}

int cmac_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
    auto *m = static_cast<CmacCtx *>(vctx);
    if (!kvrl_prov_is_running() || out == nullptr) {
        return 0;
    }
    const size_t size = mac_size(*m);
    if (size == 0 || outsize < size) {
        return 0;
    }
    size_t written = 0;
    if (!kvrl_cmac_final(m->ctx, out, &written)) {
        return 0;
    }
    if (outl != nullptr) {
        *outl = written;
    }
    return 1;
}

constexpr kvrl::params::Field<const CmacCtx> kGetFields[] = {
    {"block-size", [](const KVRL_PARAM &p,
                      const CmacCtx &m) { return KVRL_PARAM_set_size_t(kvrl::macs::out_entry(p), mac_size(m)) != 0; }},
    {"size", [](const KVRL_PARAM &p,
                const CmacCtx &m) { return KVRL_PARAM_set_size_t(kvrl::macs::out_entry(p), mac_size(m)) != 0; }},
};

int cmac_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto *m = static_cast<const CmacCtx *>(vctx);
    return m != nullptr && kvrl::params::decode(params, kGetFields, *m) ? 1 : 0;
}

constexpr KVRL_PARAM kGettable[] = {
    {"size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, sizeof(size_t), KVRL_PARAM_UNSET},
    {"block-size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, sizeof(size_t), KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

constexpr KVRL_PARAM kSettable[] = {
    {"cipher", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"properties", KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET},
    {"key", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

const KVRL_PARAM *cmac_gettable_ctx_params(void *, void *) { return kGettable; }
const KVRL_PARAM *cmac_settable_ctx_params(void *, void *) { return kSettable; }

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_cmac_functions, (KVRL_FUNC_MAC_NEWCTX, &cmac_new), (KVRL_FUNC_MAC_DUPCTX, &cmac_dup),
                    (KVRL_FUNC_MAC_FREECTX, &cmac_free), (KVRL_FUNC_MAC_INIT, &cmac_init),
                    (KVRL_FUNC_MAC_UPDATE, &cmac_update), (KVRL_FUNC_MAC_FINAL, &cmac_final),
                    (KVRL_FUNC_MAC_GETTABLE_CTX_PARAMS, &cmac_gettable_ctx_params),
                    (KVRL_FUNC_MAC_GET_CTX_PARAMS, &cmac_get_ctx_params),
                    (KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, &cmac_settable_ctx_params),
                    (KVRL_FUNC_MAC_SET_CTX_PARAMS, &cmac_set_ctx_params));
