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
    CMAC_CTX *ctx;
    PROV_CIPHER cipher;  // held only between a "cipher" entry and the next key
};

[[nodiscard]] bool copy(CmacCtx &dst, const CmacCtx &src) {
    return kvrl_cmac_ctx_copy(dst.ctx, src.ctx) != 0 && kvrl_prov_cipher_copy(&dst.cipher, &src.cipher) != 0;
}

using Lifecycle = kvrl::macs::OverContext<CmacCtx, kvrl_cmac_ctx_new, kvrl_cmac_ctx_free, &CmacCtx::cipher,
                                          kvrl_prov_cipher_reset, copy>;

// The held cipher goes to the CMAC state with the key; the state's own
// cipher context keeps it from then on.
[[nodiscard]] bool set_key(CmacCtx &m, const unsigned char *key, size_t keylen) {
    const int ok = kvrl_cmac_init_ex(m.ctx, key, keylen, kvrl_prov_cipher_cipher(&m.cipher), nullptr);
    kvrl_prov_cipher_reset(&m.cipher);
    return ok != 0;
}

struct Located {
    const KVRL_PARAM *cipher = nullptr;
    const KVRL_PARAM *key = nullptr;
    const KVRL_PARAM *properties = nullptr;
};

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::params::locate<&Located::cipher>("cipher", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Located::properties>("properties", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Located::key>("key", KVRL_PARAM_OCTETS),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

int restart(CmacCtx &m) { return kvrl_cmac_init(m.ctx, nullptr, 0, nullptr, nullptr); }

// The cipher (which must be a CBC mode) before the key, so that one array
// can name both.
int cmac_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *m = static_cast<CmacCtx *>(vctx);
    Located l;
    if (m == nullptr || !kvrl::params::decode(params, kSet, l, "cmac_set_ctx_params_decoder")) {
        return 0;
    }
    if (l.cipher != nullptr) {
        const kvrl::macs::Loaded got =
            kvrl::macs::load_cipher(m->cipher, l.cipher, l.properties, m->provctx, EVP_CIPH_CBC_MODE);
        if (got == kvrl::macs::Loaded::wrong_mode) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_MODE);
        }
        if (got != kvrl::macs::Loaded::ok) {
            return 0;
        }
    }
    return kvrl::macs::apply_key(*m, l.key, set_key) ? 1 : 0;
}

constexpr auto cmac_init = kvrl::macs::init<CmacCtx, cmac_set_ctx_params, set_key, restart>;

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
    // The capacity is checked here too, not only by the envelope: a caller
    // of the dispatch table may give less room than the MAC takes.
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

// "size" and "block-size" are both the cipher's block.
bool answer_block(const KVRL_PARAM &p, const CmacCtx &m) {
    return KVRL_PARAM_set_size_t(kvrl::macs::out_entry(p), mac_size(m)) != 0;
}

constexpr kvrl::params::Field<const CmacCtx> kGet[] = {
    {"size", answer_block, 1, nullptr, KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)},
    {"block-size", answer_block, 1, nullptr, KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)},
};
constexpr auto kGetList = kvrl::params::describe(kGet);

int cmac_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const auto *m = static_cast<const CmacCtx *>(vctx);
    return m != nullptr && kvrl::params::decode(params, kGet, *m, "cmac_get_ctx_params_decoder") ? 1 : 0;
}

const KVRL_PARAM *cmac_gettable_ctx_params(void *, void *) { return kGetList.data(); }
const KVRL_PARAM *cmac_settable_ctx_params(void *, void *) { return kSetList.data(); }

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_cmac_functions, (KVRL_FUNC_MAC_NEWCTX, &Lifecycle::newctx),
                    (KVRL_FUNC_MAC_DUPCTX, &Lifecycle::dupctx), (KVRL_FUNC_MAC_FREECTX, &Lifecycle::freectx),
                    (KVRL_FUNC_MAC_INIT, cmac_init), (KVRL_FUNC_MAC_UPDATE, &cmac_update),
                    (KVRL_FUNC_MAC_FINAL, &cmac_final), (KVRL_FUNC_MAC_GETTABLE_CTX_PARAMS, &cmac_gettable_ctx_params),
                    (KVRL_FUNC_MAC_GET_CTX_PARAMS, &cmac_get_ctx_params),
                    (KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, &cmac_settable_ctx_params),
                    (KVRL_FUNC_MAC_SET_CTX_PARAMS, &cmac_set_ctx_params));
