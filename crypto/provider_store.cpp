// The provider store of a library context: its providers sorted by name,
// lookup and adding, its release with the context, the module directory.
#include "provider_local.h"

#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/threads.h"

#include <cstring>

using kvrl::provider::flush_decoder_cache;
using kvrl::provider::get_provider_store;
using kvrl::provider::insert_sorted;
using kvrl::provider::is_activated;
using kvrl::provider::lookup;
using kvrl::provider::provider_drop_activation;
using kvrl::provider::provider_drop_methods;
using kvrl::provider::provider_notify_children;

namespace {

// The position of a name in the sorted stack, or where it would go.
size_t position_of(const KVRL_PROVIDER_STORE &store, const char *name, bool *found) {
    size_t lo = 0, hi = store.providers.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int c = std::strcmp(store.providers[mid]->name, name);
        if (c == 0) {
            *found = true;
            return mid;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    *found = false;
    return lo;
}

void remove_from_stack(KVRL_PROVIDER_STORE &store, const KVRL_PROVIDER *prov) {
    for (size_t k = 0; k < store.providers.size(); ++k) {
        if (store.providers[k] == prov) {
            store.providers.erase(k);
            return;
        }
    }
}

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

KVRL_PROVIDER *lookup(const KVRL_PROVIDER_STORE &store, const char *name) {
    bool found = false;
    const size_t at = position_of(store, name, &found);
    return found ? store.providers[at] : nullptr;
}

[[nodiscard]] bool insert_sorted(KVRL_PROVIDER_STORE &store, KVRL_PROVIDER *prov) {
    bool found = false;
    const size_t at = position_of(store, prov->name, &found);
    if (!store.providers.push(prov)) {
        return false;
    }
    for (size_t k = store.providers.size() - 1; k > at; --k) {
        store.providers[k] = store.providers[k - 1];
    }
    store.providers[at] = prov;
    return true;
}

}  // namespace kvrl::provider

KVRL_PROVIDER_STORE *kvrl_provider_store_create(KVRL_LIB_CTX *ctx) {
    auto *store = kvrl::create<KVRL_PROVIDER_STORE>();
    if (store == nullptr) {
        return nullptr;
    }
    store->ctx = ctx;
    if ((store->default_path_lock = CRYPTO_lock_create()) == nullptr ||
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
    while (!store->providers.empty()) {
        KVRL_PROVIDER *prov = nullptr;
        {
            kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
            prov = store->providers[0];
            store->providers.erase(0);
        }
        provider_release_from_store(prov);
    }
    store->child_cbs.clear();
    CRYPTO_lock_destroy(store->default_path_lock);
    CRYPTO_lock_destroy(store->lock);
    store->default_path_lock = store->lock = nullptr;
    for (KVRL_PROVIDER_INFO *i : store->info) {
        kvrl_provider_info_release(i);
    }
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
    KVRL_PROVIDER *prov = nullptr;
    {
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        prov = lookup(*store, name);
        if (prov != nullptr) {
            prov->refcnt.fetch_add(1, std::memory_order_relaxed);
        }
    }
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
            if (!insert_sorted(*store, prov)) {
                return 0;
            }
            prov->store = store;
            if (!provider_notify_children(prov)) {
                remove_from_stack(*store, prov);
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
