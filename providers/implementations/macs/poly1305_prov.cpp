// The Poly1305 provider: the one-time authenticator of RFC 8439 over the
// Poly1305 core.  A key authenticates one message: once data has passed
// under it, init without a new key is refused.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/poly1305.h"
#include "internal/providers.h"
#include "mac_common.h"
#include "mac_tables.h"

#include <cstring>

namespace {

struct Poly1305Ctx {
    void *provctx;  // borrowed
    int updated;    // data or a final since the key was set
    int key_set;    // a key is set and its state has not been finished
    POLY1305_CTX poly1305;
};

using Lifecycle = kvrl::macs::Flat<Poly1305Ctx>;

[[nodiscard]] bool poly1305_setkey(Poly1305Ctx &m, const unsigned char *key, size_t keylen) {
    if (key == nullptr || keylen != POLY1305_KEY_SIZE) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
        return false;
    }
    kvrl_poly1305_init(&m.poly1305, key);
    m.key_set = 1;
    m.updated = 0;
    return true;
}

struct Located {
    const KVRL_PARAM *key = nullptr;
};

constexpr kvrl::params::Field<Located> kSet[] = {
    kvrl::params::locate<&Located::key>("key", KVRL_PARAM_OCTETS),
};
constexpr auto kSetList = kvrl::params::describe(kSet);

// A key serves one message: without a new one, init succeeds only before
// the first data.
int restart(Poly1305Ctx &m) { return m.updated == 0 ? 1 : 0; }

int poly1305_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *m = static_cast<Poly1305Ctx *>(vctx);
    Located l;
    return m != nullptr && kvrl::params::decode(params, kSet, l, "poly1305_set_ctx_params_decoder") &&
                   kvrl::macs::apply_key(*m, l.key, poly1305_setkey)
               ? 1
               : 0;
}

constexpr auto poly1305_init = kvrl::macs::init<Poly1305Ctx, poly1305_set_ctx_params, poly1305_setkey, restart>;

int poly1305_update(void *vctx, const unsigned char *data, size_t len) {
    auto *m = static_cast<Poly1305Ctx *>(vctx);
    if (m->key_set == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    m->updated = 1;
    if (len != 0) {
        kvrl_poly1305_update(&m->poly1305, data, len);
    }
    return 1;
}

int poly1305_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
    auto *m = static_cast<Poly1305Ctx *>(vctx);
    if (!kvrl_prov_is_running()) {
        return 0;
    }
    if (m->key_set == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    // The capacity is checked here too, not only by the envelope: a caller
    // of the dispatch table may give less room than the MAC takes.
    if (out == nullptr || outsize < POLY1305_DIGEST_SIZE) {
        return 0;
    }
    m->updated = 1;
    kvrl_poly1305_final(&m->poly1305, out);
    // The core wiped its state: the key is spent until a new one is set.
    m->key_set = 0;
    if (outl != nullptr) {
        *outl = POLY1305_DIGEST_SIZE;
    }
    return 1;
}

int poly1305_get_params(KVRL_PARAM params[]) {
    return kvrl::macs::fixed16_get_params(params, "poly1305_get_params_decoder");
}

const KVRL_PARAM *poly1305_settable_ctx_params(void *, void *) { return kSetList.data(); }

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_poly1305_functions, (KVRL_FUNC_MAC_NEWCTX, &Lifecycle::newctx),
                    (KVRL_FUNC_MAC_DUPCTX, &Lifecycle::dupctx), (KVRL_FUNC_MAC_FREECTX, &Lifecycle::freectx),
                    (KVRL_FUNC_MAC_INIT, poly1305_init), (KVRL_FUNC_MAC_UPDATE, &poly1305_update),
                    (KVRL_FUNC_MAC_FINAL, &poly1305_final), (KVRL_FUNC_MAC_GET_PARAMS, &poly1305_get_params),
                    (KVRL_FUNC_MAC_GETTABLE_PARAMS, &kvrl::macs::fixed16_gettable_params),
                    (KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS, &poly1305_settable_ctx_params),
                    (KVRL_FUNC_MAC_SET_CTX_PARAMS, &poly1305_set_ctx_params));
