// The GMAC provider: GCM used for authentication only.  Every input byte
// is additional authenticated data of a GCM encryption of nothing, over a
// cipher context of a GCM cipher the caller names; the tag is the MAC.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/prov_common.h"
#include "internal/providers.h"
#include "mac_common.h"
#include "mac_tables.h"

#include <climits>

namespace {

constexpr size_t kTagLen = 16;

struct GmacCtx {
    PROV_CTX *provctx;  // borrowed
    EVP_CIPHER_CTX *ctx;
    PROV_CIPHER cipher;
    // An IV was set for the present cipher.  Without one the GCM engine
    // would draw a random IV that no one can read back, and the tag could
    // never be checked, so update and final refuse to run.
    int iv_set;
};

[[nodiscard]] bool copy(GmacCtx &dst, const GmacCtx &src) {
    if (EVP_CIPHER_CTX_copy(dst.ctx, src.ctx) == 0 || kvrl_prov_cipher_copy(&dst.cipher, &src.cipher) == 0) {
        return false;
    }
    dst.iv_set = src.iv_set;
    return true;
}

using Lifecycle = kvrl::macs::OverContext<GmacCtx, EVP_CIPHER_CTX_new, EVP_CIPHER_CTX_free, &GmacCtx::cipher,
                                          kvrl_prov_cipher_reset, copy>;

[[nodiscard]] bool gmac_setkey(GmacCtx &m, const unsigned char *key, size_t keylen) {
    const int want = EVP_CIPHER_CTX_get_key_length(m.ctx);
    if (want <= 0 || keylen != static_cast<size_t>(want)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
        return false;
    }
    return EVP_EncryptInit_ex(m.ctx, nullptr, nullptr, key, nullptr) != 0;
}

struct Located {
    const KVRL_PARAM *cipher = nullptr;
    const KVRL_PARAM *iv = nullptr;
    const KVRL_PARAM *key = nullptr;
    const KVRL_PARAM *properties = nullptr;
};

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::params::locate<&Located::cipher>("cipher", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Located::properties>("properties", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&Located::key>("key", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&Located::iv>("iv", KVRL_PARAM_OCTETS),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

int restart(GmacCtx &m) { return EVP_EncryptInit_ex(m.ctx, nullptr, nullptr, nullptr, nullptr); }

// The cipher, then the key, then the IV.
int gmac_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *m = static_cast<GmacCtx *>(vctx);
    Located l;
    if (m == nullptr || !kvrl::params::decode(params, kSet, l, "gmac_set_ctx_params_decoder")) {
        return 0;
    }
    if (m->ctx == nullptr) {
        return 0;
    }
    if (l.cipher != nullptr) {
        const kvrl::macs::Loaded got =
            kvrl::macs::load_cipher(m->cipher, l.cipher, l.properties, m->provctx, EVP_CIPH_GCM_MODE);
        if (got == kvrl::macs::Loaded::wrong_mode) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_MODE);
        }
        if (got != kvrl::macs::Loaded::ok) {
            return 0;
        }
        m->iv_set = 0;
        if (!EVP_EncryptInit_ex(m->ctx, kvrl_prov_cipher_cipher(&m->cipher), nullptr, nullptr, nullptr)) {
            return 0;
        }
    }
    if (!kvrl::macs::apply_key(*m, l.key, gmac_setkey)) {
        return 0;
    }
    if (l.iv != nullptr) {
        const unsigned char *iv = nullptr;
        size_t ivlen = 0;
        if (!kvrl::macs::octets(*l.iv, &iv, &ivlen) || ivlen == 0 || ivlen > INT_MAX ||
            EVP_CIPHER_CTX_ctrl(m->ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(ivlen), nullptr) <= 0) {
            return 0;
        }
        if (!EVP_EncryptInit_ex(m->ctx, nullptr, nullptr, nullptr, iv)) {
            return 0;
        }
        m->iv_set = 1;
    }
    return 1;
}

constexpr auto gmac_init = kvrl::macs::init<GmacCtx, gmac_set_ctx_params, gmac_setkey, restart>;

[[nodiscard]] bool iv_ready(const GmacCtx *m) {
    if (m->iv_set == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_UPDATE_CALL_OUT_OF_ORDER);
        return false;
    }
    return true;
}

int gmac_update(void *vctx, const unsigned char *data, size_t len) {
    auto *m = static_cast<GmacCtx *>(vctx);
    if (len == 0) {
        return 1;
    }
    if (!iv_ready(m)) {
        return 0;
    }
    int outl = 0;
    while (len > INT_MAX) {
        if (!EVP_EncryptUpdate(m->ctx, nullptr, &outl, data, INT_MAX)) {
            return 0;
        }
        data += INT_MAX;
        len -= INT_MAX;
    }
    return EVP_EncryptUpdate(m->ctx, nullptr, &outl, data, static_cast<int>(len));
}

int gmac_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
    auto *m = static_cast<GmacCtx *>(vctx);
    // The capacity is checked here too, not only by the envelope: a caller
    // of the dispatch table may give less room than the MAC takes.
    if (!kvrl_prov_is_running() || out == nullptr || outsize < kTagLen || !iv_ready(m)) {
        return 0;
    }
    int hlen = 0;
    if (!EVP_EncryptFinal_ex(m->ctx, out, &hlen)) {
        return 0;
    }
    KVRL_PARAM p[] = {KVRL_PARAM_make_octet_string("tag", out, kTagLen), KVRL_PARAM_make_end()};
    if (!EVP_CIPHER_CTX_get_params(m->ctx, p)) {
        return 0;
    }
    if (outl != nullptr) {
        *outl = kTagLen;
    }
    return 1;
}

int gmac_get_params(KVRL_PARAM params[]) { return kvrl::macs::fixed16_get_params(params, "gmac_get_params_decoder"); }

const KVRL_PARAM *gmac_settable_ctx_params(void *, void *) { return kSetList.data(); }

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_gmac_functions, (KVRL_FUNC_MAC_NEWCTX, &Lifecycle::newctx),
                    (KVRL_FUNC_MAC_DUPCTX, &Lifecycle::dupctx), (KVRL_FUNC_MAC_FREECTX, &Lifecycle::freectx),
                    (KVRL_FUNC_MAC_INIT, gmac_init), (KVRL_FUNC_MAC_UPDATE, &gmac_update),
                    (KVRL_FUNC_MAC_FINAL, &gmac_final), (KVRL_FUNC_MAC_GET_PARAMS, &gmac_get_params),
                    (KVRL_FUNC_MAC_GETTABLE_PARAMS, &kvrl::macs::fixed16_gettable_params),
                    (KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, &gmac_settable_ctx_params),
                    (KVRL_FUNC_MAC_SET_CTX_PARAMS, &gmac_set_ctx_params));
