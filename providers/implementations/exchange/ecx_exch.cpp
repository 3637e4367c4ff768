// X25519 and X448 key exchange (RFC 7748 section 6): the shared secret of
// an own key and a peer's public key, both ECX_KEY objects of the row's
// key length held by reference.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>

#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/handout.h"

namespace {

struct ecx_exch_ctx {
    size_t keylen;
    ECX_KEY *key = nullptr;
    ECX_KEY *peer = nullptr;

    explicit ecx_exch_ctx(size_t n) noexcept : keylen(n) {}
    ~ecx_exch_ctx() {
        kvrl_ecx_key_release(key);
        kvrl_ecx_key_release(peer);
    }
    ecx_exch_ctx(const ecx_exch_ctx &) = delete;
    ecx_exch_ctx &operator=(const ecx_exch_ctx &) = delete;
};

template <size_t N>
void *ecx_newctx(void *) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<ecx_exch_ctx>(N);
}

// Takes a reference on a key of the context's length into slot; a missing
// key or one of another length is an "internal error": the envelope only
// hands over keys of the exchange's own type.
[[nodiscard]] bool hold(ecx_exch_ctx &c, ECX_KEY *&slot, void *keydata) {
    auto *k = static_cast<ECX_KEY *>(keydata);
    if (k == nullptr || k->keylen != c.keylen || !kvrl_ecx_key_add_ref(k)) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return false;
    }
    kvrl_ecx_key_release(slot);
    slot = k;
    return true;
}

int ecx_init(void *vctx, void *keydata, const KVRL_PARAM *) {
    auto *c = static_cast<ecx_exch_ctx *>(vctx);
    return kvrl_prov_is_running() && c != nullptr && hold(*c, c->key, keydata) ? 1 : 0;
}

int ecx_set_peer(void *vctx, void *keydata) {
    auto *c = static_cast<ecx_exch_ctx *>(vctx);
    return kvrl_prov_is_running() && c != nullptr && hold(*c, c->peer, keydata) ? 1 : 0;
}

// CT: only the verdict on an all-zero secret leaks (kvrl_ecx_compute_key).
int ecx_derive(void *vctx, unsigned char *secret, size_t *secretlen, size_t outlen) {
    const auto *c = static_cast<const ecx_exch_ctx *>(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    return kvrl_ecx_compute_key(c->peer, c->key, c->keylen, secret, secretlen, outlen);
}

void ecx_freectx(void *vctx) { kvrl::destroy(static_cast<ecx_exch_ctx *>(vctx)); }

void *ecx_dupctx(void *vctx) {
    const auto *src = static_cast<const ecx_exch_ctx *>(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    auto *dst = kvrl::create<ecx_exch_ctx>(src->keylen);
    if (dst == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    if ((src->key != nullptr && !hold(*dst, dst->key, src->key)) ||
        (src->peer != nullptr && !hold(*dst, dst->peer, src->peer))) {
        kvrl::destroy(dst);
        return nullptr;
    }
    return dst;
}

int ecx_get_ctx_params(void *, KVRL_PARAM *) { return 1; }

constexpr KVRL_PARAM kNothing[] = {{nullptr, 0, nullptr, 0, 0}};
const KVRL_PARAM *ecx_gettable_ctx_params(void *, void *) { return kNothing; }

}  // namespace

#define KVRL_ECX_KEYEXCH_TABLE(name, N)                                                                        \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_KEYEXCH_NEWCTX, &ecx_newctx<N>), (KVRL_FUNC_KEYEXCH_INIT, &ecx_init), \
                        (KVRL_FUNC_KEYEXCH_DERIVE, &ecx_derive), (KVRL_FUNC_KEYEXCH_SET_PEER, &ecx_set_peer),  \
                        (KVRL_FUNC_KEYEXCH_FREECTX, &ecx_freectx), (KVRL_FUNC_KEYEXCH_DUPCTX, &ecx_dupctx),    \
                        (KVRL_FUNC_KEYEXCH_GET_CTX_PARAMS, &ecx_get_ctx_params),                               \
                        (KVRL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, &ecx_gettable_ctx_params))

KVRL_ECX_KEYEXCH_TABLE(kvrl_x25519_keyexch_functions, 32);
KVRL_ECX_KEYEXCH_TABLE(kvrl_x448_keyexch_functions, 56);
