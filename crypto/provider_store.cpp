// The provider store of a library context: its providers sorted by name,
// lookup and adding, its release with the context, the module directory.
#include "provider_local.h"

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/threads.h"

#include <cstring>

using kvrl::provider::flush_decoder_cache;
using kvrl::provider::get_provider_store;
using kvrl::provider::is_activated;
using kvrl::provider::lookup;
using kvrl::provider::provider_drop_activation;
using kvrl::provider::provider_drop_methods;
using kvrl::provider::provider_notify_children;

namespace {

// Plain byte comparison of the names; the stack hands over pointers to its
// slots.
int provider_order_by_name(const void *a, const void *b) {
    return std::strcmp((*static_cast<const KVRL_PROVIDER *const *>(a))->name,
                       (*static_cast<const KVRL_PROVIDER *const *>(b))->name);
}

// The store's stacks call their element functions through the callback
// bridge, like every typed stack's.
int store_cmp_adapter(KOVREL_SK_COMPFUNC fn, const void *a, const void *b) { return kvrl::call_app(fn, a, b); }
void store_free_adapter(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }
void *store_copy_adapter(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }

KOVREL_SK *store_stack(KOVREL_SK_COMPFUNC cmp) {
    return KOVREL_sk_set_copy_thunk(
        KOVREL_sk_set_free_thunk(KOVREL_sk_set_cmp_thunk(KOVREL_sk_create_with_cmp(cmp), store_cmp_adapter),
                                 store_free_adapter),
        store_copy_adapter);
}

void child_cb_free(void *cb) { KVRL_FREE(cb); }

void provider_release_from_store(KVRL_PROVIDER *prov) {
    if (is_activated(prov) && provider_drop_activation(prov, true, true) == 0) {
        provider_drop_methods(prov);
    }
    kvrl_provider_free(prov);
}

}  // namespace

namespace kvrl::provider {

KVRL_PROVIDER_STORE *get_provider_store(KVRL_LIB_CTX *ctx) {
    auto *store = static_cast<KVRL_PROVIDER_STORE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    if (store == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
    }
    return store;
}

KVRL_PROVIDER *lookup(KVRL_PROVIDER_STORE &store, const char *name) {
    // The stack holds provider pointers: a template with the name is the key.
    kvrl_provider_st tmpl;
    tmpl.name = const_cast<char *>(name);
    const int i = KOVREL_sk_search(store.providers, &tmpl);
    tmpl.name = nullptr;
    return i >= 0 ? provider_at(store, i) : nullptr;
}

}  // namespace kvrl::provider

KVRL_PROVIDER_STORE *kvrl_provider_store_create(KVRL_LIB_CTX *ctx) {
    auto *store = kvrl::create<KVRL_PROVIDER_STORE>();
    if (store == nullptr) {
        return nullptr;
    }
    store->ctx = ctx;
    if ((store->providers = store_stack(provider_order_by_name)) == nullptr ||
        (store->child_cbs = store_stack(nullptr)) == nullptr ||
        (store->default_path_lock = CRYPTO_lock_create()) == nullptr ||
        (store->lock = CRYPTO_lock_create()) == nullptr) {
        kvrl_provider_store_release(store);
        return nullptr;
    }
    return store;
}

void kvrl_provider_store_release(KVRL_PROVIDER_STORE *store) {
    if (store == nullptr) {
        return;
    }
    {
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        store->freeing = true;
    }
    KVRL_FREE(store->default_path);
    store->default_path = nullptr;
    // A provider's release may come back into the store (a child context
    // deregisters, a teardown asks for its library context): the stack is
    // taken out whole first.
    for (;;) {
        KVRL_PROVIDER *prov = nullptr;
        {
            kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
            prov = static_cast<KVRL_PROVIDER *>(KOVREL_sk_take_first(store->providers));
        }
        if (prov == nullptr) {
            break;
        }
        provider_release_from_store(prov);
    }
    KOVREL_sk_release(store->providers);
    KOVREL_sk_release_all(store->child_cbs, child_cb_free);
    CRYPTO_lock_destroy(store->default_path_lock);
    CRYPTO_lock_destroy(store->lock);
    store->default_path_lock = store->lock = nullptr;
    for (size_t k = 0; k < store->numprovinfo; ++k) {
        kvrl_provider_info_release(&store->provinfo[k]);
    }
    KVRL_FREE(store->provinfo);
    kvrl::destroy(store);
}

KVRL_PROVIDER *kvrl_provider_find(KVRL_LIB_CTX *ctx, const char *name, int noconfig) {
    if (name == nullptr) {
        return nullptr;
    }
    if (!noconfig && kvrl_lib_ctx_is_current_default(ctx)) {
        KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr);
    }
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return nullptr;
    }
    // The stack is sorted here, when a search needs it, not as providers
    // join: the shared lock gives way to the exclusive one only to sort.
    if (!CRYPTO_lock_shared(store->lock)) {
        return nullptr;
    }
    if (!KOVREL_sk_is_ordered(store->providers)) {
        CRYPTO_lock_leave(store->lock);
        if (!CRYPTO_lock_exclusive(store->lock)) {
            return nullptr;
        }
        KOVREL_sk_order(store->providers);
    }
    KVRL_PROVIDER *prov = lookup(*store, name);
    if (prov != nullptr) {
        prov->refcnt.fetch_add(1, std::memory_order_relaxed);
    }
    CRYPTO_lock_leave(store->lock);
    if (prov != nullptr && prov->ischild && !kvrl_child_prov_up_ref_parent(prov, 0)) {
        prov->refcnt.fetch_sub(1, std::memory_order_acq_rel);
        return nullptr;
    }
    return prov;
}

int kvrl_provider_add_to_store(KVRL_PROVIDER *prov, KVRL_PROVIDER **actual, int retain_fallbacks) {
    if (actual != nullptr) {
        *actual = nullptr;
    }
    KVRL_PROVIDER_STORE *store = get_provider_store(prov->libctx);
    if (store == nullptr) {
        return 0;
    }
    KVRL_PROVIDER *found = nullptr;
    {
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        found = lookup(*store, prov->name);
        if (found == nullptr) {
            if (KOVREL_sk_append(store->providers, prov) == 0) {
                return 0;
            }
            prov->store = store;
            if (!provider_notify_children(prov)) {
                KOVREL_sk_remove_item(store->providers, prov);
                prov->store = nullptr;
                return 0;
            }
            if (!retain_fallbacks) {
                store->use_fallbacks = false;
            }
        }
    }
    KVRL_PROVIDER *chosen = found != nullptr ? found : prov;
    if (actual != nullptr) {
        if (!kvrl_provider_up_ref(chosen)) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
            return 0;
        }
        *actual = chosen;
    }
    if (found == nullptr) {
        flush_decoder_cache(prov->libctx);
    } else {
        // Another provider of that name was there first: the caller's goes.
        if (provider_drop_activation(prov, true, false) == 0) {
            provider_drop_methods(prov);
        }
        kvrl_provider_free(prov);
    }
    return 1;
}

extern "C" int KVRL_PROVIDER_set_module_dir(KVRL_LIB_CTX *ctx, const char *dir) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return 0;
    }
    char *copy = nullptr;
    if (dir != nullptr && (copy = KVRL_STRDUP(dir)) == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->default_path_lock));
    KVRL_FREE(store->default_path);
    store->default_path = copy;
    return 1;
}

extern "C" const char *KVRL_PROVIDER_get0_module_dir(KVRL_LIB_CTX *ctx) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return nullptr;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->default_path_lock));
    return store->default_path;
}
