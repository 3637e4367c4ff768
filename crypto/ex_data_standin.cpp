// A stand-in for the extra-data module's part of a library context: the
// registry's lock, made and freed with the context (see
// internal/ex_data_registry.h).
#include "internal/ex_data_registry.h"

int kvrl_ex_data_init_context(KVRL_LIB_CTX *ctx) {
    KVRL_EX_REGISTRY *r = kvrl_lib_ctx_ex_data_registry(ctx);
    if (r == nullptr) {
        return 0;
    }
    r->lock = CRYPTO_lock_create();
    return r->lock != nullptr ? 1 : 0;
}

void kvrl_ex_data_cleanup_context(KVRL_LIB_CTX *ctx) {
    KVRL_EX_REGISTRY *r = kvrl_lib_ctx_ex_data_registry(ctx);
    if (r == nullptr) {
        return;
    }
    for (KOVREL_SK *&c : r->classes) {
        KOVREL_sk_release(c);
        c = nullptr;
    }
    CRYPTO_lock_destroy(r->lock);
    r->lock = nullptr;
}
