// Child contexts: a library context made for a provider that mirrors the
// providers activated in the context that loaded that provider.  Each
// mirror (a child provider) runs its parent provider's implementations on
// the parent provider's context; the parent's store tells the child about
// every activation and last deactivation through the child callbacks.
#include "internal/provider.h"

#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/evp_fetch.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/threads.h"

struct KVRL_CHILD_PROV_DATA {
    const KVRL_CORE_HANDLE *handle;     // the provider that owns the child context
    const KVRL_CORE_HANDLE *curr_prov;  // the parent provider being mirrored
    CRYPTO_LOCK *lock;
    KVRL_CORE_CTX *(*get_libctx)(const KVRL_CORE_HANDLE *);
    int (*register_child_cb)(const KVRL_CORE_HANDLE *, kvrl_child_create_cb, kvrl_child_remove_cb,
                             kvrl_child_global_props_cb, void *);
    void (*deregister_child_cb)(const KVRL_CORE_HANDLE *);
    const char *(*prov_name)(const KVRL_CORE_HANDLE *);
    void *(*prov_get0_provider_ctx)(const KVRL_CORE_HANDLE *);
    const KVRL_DISPATCH *(*prov_get0_dispatch)(const KVRL_CORE_HANDLE *);
    int (*prov_up_ref)(const KVRL_CORE_HANDLE *, int);
    int (*prov_free)(const KVRL_CORE_HANDLE *, int);
};

namespace {

KVRL_CHILD_PROV_DATA *child_data(KVRL_LIB_CTX *ctx) {
    return static_cast<KVRL_CHILD_PROV_DATA *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_CHILD_PROVIDER_INDEX));
}

// The init function of every mirror: the parent provider's context and
// table, for the provider being mirrored now.
int child_prov_init(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                    void **provctx) {
    auto get_libctx =
        kvrl::dispatch::find_as<KVRL_CORE_CTX *(*)(const KVRL_CORE_HANDLE *)>(in, KVRL_FUNC_CORE_GET_LIBCTX);
    if (get_libctx == nullptr) {
        return 0;
    }
    KVRL_LIB_CTX *ctx = kvrl_lib_ctx_from_core(kvrl::call_app(get_libctx, handle));
    KVRL_CHILD_PROV_DATA *gbl = child_data(ctx);
    if (gbl == nullptr) {
        return 0;
    }
    *provctx = kvrl::call_app(gbl->prov_get0_provider_ctx, gbl->curr_prov);
    *out = kvrl::call_app(gbl->prov_get0_dispatch, gbl->curr_prov);
    return 1;
}

int child_prov_create_cb(const KVRL_CORE_HANDLE *prov, void *cbdata) {
    auto *ctx = static_cast<KVRL_LIB_CTX *>(cbdata);
    KVRL_CHILD_PROV_DATA *gbl = child_data(ctx);
    if (gbl == nullptr || !CRYPTO_lock_exclusive(gbl->lock)) {
        return 0;
    }
    const char *name = kvrl::call_app(gbl->prov_name, prov);
    gbl->curr_prov = prov;
    int ret = 0;
    if (KVRL_PROVIDER *cprov = kvrl_provider_find(ctx, name, 1)) {
        // Activated in the parent once more: the mirror follows.
        kvrl_provider_free(cprov);
        ret = kvrl_provider_take_activation(cprov, 0, 1);
    } else if ((cprov = kvrl_provider_create(ctx, name, child_prov_init, nullptr)) != nullptr) {
        if (!kvrl_provider_take_activation(cprov, 0, 0)) {
            kvrl_provider_free(cprov);
        } else if (!kvrl_provider_make_child(cprov, prov) || !kvrl_provider_add_to_store(cprov, nullptr, 0)) {
            kvrl_provider_release_activation(cprov, 0);
            kvrl_provider_free(cprov);
        } else {
            ret = 1;
        }
    }
    CRYPTO_lock_leave(gbl->lock);
    return ret;
}

int child_prov_remove_cb(const KVRL_CORE_HANDLE *prov, void *cbdata) {
    auto *ctx = static_cast<KVRL_LIB_CTX *>(cbdata);
    KVRL_CHILD_PROV_DATA *gbl = child_data(ctx);
    if (gbl == nullptr) {
        return 0;
    }
    const char *name = kvrl::call_app(gbl->prov_name, prov);
    KVRL_PROVIDER *cprov = kvrl_provider_find(ctx, name, 1);
    if (cprov == nullptr) {
        return 0;
    }
    kvrl_provider_free(cprov);
    // A provider the child context loaded itself is none of the parent's
    // business.
    if (!kvrl_provider_is_child_provider(cprov)) {
        return 1;
    }
    return kvrl_provider_release_activation(cprov, 1);
}

int child_prov_global_props_cb(const char *props, void *cbdata) {
    return evp_set_default_properties_int(static_cast<KVRL_LIB_CTX *>(cbdata), props, 0, 1);
}

}  // namespace

KVRL_CHILD_PROV_DATA *kvrl_child_prov_data_new(KVRL_LIB_CTX *) {
    return static_cast<KVRL_CHILD_PROV_DATA *>(KVRL_ZALLOC(sizeof(KVRL_CHILD_PROV_DATA)));
}

void kvrl_child_prov_data_free(KVRL_CHILD_PROV_DATA *data) {
    if (data != nullptr) {
        CRYPTO_lock_destroy(data->lock);
        KVRL_FREE(data);
    }
}

int kvrl_child_prov_setup(KVRL_LIB_CTX *ctx, const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in) {
    KVRL_CHILD_PROV_DATA *gbl = ctx != nullptr ? child_data(ctx) : nullptr;
    if (gbl == nullptr) {
        return 0;
    }
    gbl->handle = handle;
    using kvrl::dispatch::bind;
    kvrl::dispatch::take(in, kvrl::dispatch::kLastWins, bind(KVRL_FUNC_CORE_GET_LIBCTX, gbl->get_libctx),
                         bind(KVRL_FUNC_PROVIDER_REGISTER_CHILD_CB, gbl->register_child_cb),
                         bind(KVRL_FUNC_PROVIDER_DEREGISTER_CHILD_CB, gbl->deregister_child_cb),
                         bind(KVRL_FUNC_PROVIDER_NAME, gbl->prov_name),
                         bind(KVRL_FUNC_PROVIDER_GET0_PROVIDER_CTX, gbl->prov_get0_provider_ctx),
                         bind(KVRL_FUNC_PROVIDER_GET0_DISPATCH, gbl->prov_get0_dispatch),
                         bind(KVRL_FUNC_PROVIDER_UP_REF, gbl->prov_up_ref),
                         bind(KVRL_FUNC_PROVIDER_FREE, gbl->prov_free));
    if (gbl->get_libctx == nullptr || gbl->register_child_cb == nullptr || gbl->prov_name == nullptr ||
        gbl->prov_get0_provider_ctx == nullptr || gbl->prov_get0_dispatch == nullptr || gbl->prov_up_ref == nullptr ||
        gbl->prov_free == nullptr) {
        return 0;
    }
    if ((gbl->lock = CRYPTO_lock_create()) == nullptr) {
        return 0;
    }
    return kvrl::call_app(gbl->register_child_cb, gbl->handle, child_prov_create_cb, child_prov_remove_cb,
                          child_prov_global_props_cb, static_cast<void *>(ctx)) != 0
               ? 1
               : 0;
}

void kvrl_child_prov_teardown(KVRL_LIB_CTX *ctx) {
    KVRL_CHILD_PROV_DATA *gbl = child_data(ctx);
    if (gbl != nullptr && gbl->deregister_child_cb != nullptr) {
        kvrl::call_app(gbl->deregister_child_cb, gbl->handle);
    }
}

namespace {

// The parent's up-ref (110) or free (111) for a child provider, with its
// flag.  The mirror of the provider that owns the child context holds that
// context itself: nothing is passed on for it.
int pass_to_parent(KVRL_PROVIDER *prov, int (*KVRL_CHILD_PROV_DATA::*upcall)(const KVRL_CORE_HANDLE *, int), int flag) {
    KVRL_CHILD_PROV_DATA *gbl = child_data(kvrl_provider_libctx(prov));
    if (gbl == nullptr) {
        return 0;
    }
    const KVRL_CORE_HANDLE *parent = kvrl_provider_parent_handle(prov);
    if (parent == gbl->handle) {
        return 1;
    }
    return kvrl::call_app(gbl->*upcall, parent, flag);
}

}  // namespace

int kvrl_child_prov_up_ref_parent(KVRL_PROVIDER *prov, int activate) {
    return pass_to_parent(prov, &KVRL_CHILD_PROV_DATA::prov_up_ref, activate);
}

int kvrl_child_prov_free_parent(KVRL_PROVIDER *prov, int deactivate) {
    return pass_to_parent(prov, &KVRL_CHILD_PROV_DATA::prov_free, deactivate);
}
