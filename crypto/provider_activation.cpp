// Activation and deactivation of providers, the flushing of the method
// caches that depends on them, and the walk over the activated providers.
#include "provider_local.h"

#include "internal/bridge.h"
#include "internal/decoder.h"
#include "internal/encoder.h"
#include "internal/err.h"
#include "internal/lib_ctx.h"
#include "internal/method_store.h"
#include "internal/rand.h"
#include "internal/store.h"
#include "internal/threads.h"

using kvrl::provider::child_cb_at;
using kvrl::provider::child_cb_count;
using kvrl::provider::ChildCb;
using kvrl::provider::flush_decoder_cache;
using kvrl::provider::kActivated;
using kvrl::provider::provider_add_activation;
using kvrl::provider::provider_at;
using kvrl::provider::provider_count;
using kvrl::provider::provider_drop_activation;
using kvrl::provider::provider_drop_methods;
using kvrl::provider::provider_init;
using kvrl::provider::provider_notify_children;
using kvrl::provider::provider_start_fallbacks;

namespace {

bool store_freeing(KVRL_LIB_CTX *ctx) {
    auto *store = static_cast<KVRL_PROVIDER_STORE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    if (store == nullptr) {
        return false;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    return store->freeing;
}

// The four method stores of a context whose answers depend on providers.
constexpr int kMethodStores[] = {KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, KVRL_LIB_CTX_ENCODER_STORE_INDEX,
                                 KVRL_LIB_CTX_DECODER_STORE_INDEX, KVRL_LIB_CTX_STORE_LOADER_STORE_INDEX};

int provider_flush_method_caches(KVRL_PROVIDER *prov) {
    if (store_freeing(prov->libctx)) {
        return 1;
    }
    int ok = 1;
    for (int index : kMethodStores) {
        auto *ms = static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(prov->libctx, index));
        if (ms != nullptr && !kvrl_method_store_cache_flush_all(ms)) {
            ok = 0;
        }
    }
    return ok;
}

// Drops the methods of a provider whose activations ran out, unless it was
// activated again meanwhile.  The test and the drop hold the store lock and
// the provider's flag lock, which every activation takes and under which
// every walk pins: no activation, and no construction from a new one, can
// come between them and lose its methods.
int drop_methods_once_inactive(KVRL_PROVIDER *prov) {
    auto *store =
        static_cast<KVRL_PROVIDER_STORE *>(kvrl_lib_ctx_get_data(prov->libctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    kvrl::MutexLock hold(kvrl::mutex_of(store != nullptr ? store->lock : nullptr));
    kvrl::MutexLock flag(kvrl::mutex_of(prov->flag_lock));
    if (kvrl::provider::activation_count(prov) > 0) {
        return 1;
    }
    return provider_drop_methods(prov);
}

}  // namespace

namespace kvrl::provider {

// The decoder templates hold methods of the providers.
void flush_decoder_cache(KVRL_LIB_CTX *ctx) { (void)kvrl_decoder_cache_flush(ctx); }

// The new activation count, or -1.
int provider_add_activation(KVRL_PROVIDER *prov, int lock, int upcalls) {
    if (prov->store == nullptr && provider_init(prov) < 0) {
        return -1;
    }
    // A provider of random bytes becomes the context's random source when
    // the configuration names it and none is set yet.
    if (prov->random_bytes != nullptr && !kvrl_rand_adopt_random_provider(prov->libctx, prov)) {
        return -1;
    }
    if (prov->ischild && upcalls && !kvrl_child_prov_up_ref_parent(prov, 1)) {
        return -1;
    }
    KVRL_PROVIDER_STORE *store = prov->store;
    const bool locking = lock != 0 && store != nullptr;
    if (locking) {
        CRYPTO_lock_shared(store->lock);
        CRYPTO_lock_exclusive(prov->flag_lock);
    }
    int count = -1;
    if (CRYPTO_locked_add(&prov->activatecnt, 1, &count, prov->activatecnt_lock)) {
        prov->flags |= kActivated;
        if (count == 1 && store != nullptr && !provider_notify_children(prov)) {
            int back = 0;
            if (CRYPTO_locked_add(&prov->activatecnt, -1, &back, prov->activatecnt_lock) && back < 1) {
                prov->flags &= ~kActivated;
            }
            count = -1;
        }
    } else {
        count = -1;
    }
    if (locking) {
        CRYPTO_lock_leave(prov->flag_lock);
        CRYPTO_lock_leave(store->lock);
    }
    if (count < 0 && prov->ischild && upcalls) {
        kvrl_child_prov_free_parent(prov, 1);
    }
    if (count == 1) {
        flush_decoder_cache(prov->libctx);
    }
    return count;
}

// The new activation count, or -1.
int provider_drop_activation(KVRL_PROVIDER *prov, int upcalls, int removechildren) {
    if (prov == nullptr) {
        return -1;
    }
    auto *store =
        static_cast<KVRL_PROVIDER_STORE *>(kvrl_lib_ctx_get_data(prov->libctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    if (store == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
    } else {
        CRYPTO_lock_shared(store->lock);
        CRYPTO_lock_exclusive(prov->flag_lock);
    }
    int count = 0;
    bool freeparent = false;
    const bool ok = CRYPTO_locked_add(&prov->activatecnt, -1, &count, prov->activatecnt_lock) != 0;
    if (ok) {
        if (count < 1) {
            prov->flags &= ~kActivated;
            if (removechildren && store != nullptr) {
                for (int i = 0; i < child_cb_count(*store); ++i) {
                    const ChildCb *cb = child_cb_at(*store, i);
                    kvrl::call_app(cb->remove, kvrl_provider_to_handle(prov), cb->cbdata);
                }
            }
        } else {
            freeparent = prov->ischild && upcalls;
        }
    }
    if (store != nullptr) {
        CRYPTO_lock_leave(prov->flag_lock);
        CRYPTO_lock_leave(store->lock);
    }
    if (!ok) {
        return -1;
    }
    if (count <= 0) {
        flush_decoder_cache(prov->libctx);
        // Forgotten only once nobody holds an activation: a provider still
        // active stays the context's random source.
        if (prov->random_bytes != nullptr) {
            (void)kvrl_rand_forget_random_provider(prov->libctx, prov);
        }
    }
    if (freeparent) {
        kvrl_child_prov_free_parent(prov, 1);
    }
    return count;
}

// Forgets what was constructed from the provider, so that the next fetch
// constructs from the providers that remain.
int provider_drop_methods(KVRL_PROVIDER *prov) {
    if (store_freeing(prov->libctx)) {
        return 1;
    }
    {
        kvrl::MutexLock hold(kvrl::mutex_of(prov->opbits_lock));
        KVRL_FREE(prov->operation_bits);
        prov->operation_bits = nullptr;
        prov->operation_bits_sz = 0;
    }
    int ok = 1;
    for (int index : kMethodStores) {
        auto *ms = static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(prov->libctx, index));
        if (ms != nullptr && !kvrl_method_store_remove_all_provided(ms, prov)) {
            ok = 0;
        }
    }
    return ok;
}

}  // namespace kvrl::provider

int kvrl_provider_take_activation(KVRL_PROVIDER *prov, int upcalls, int aschild) {
    if (prov == nullptr) {
        return 0;
    }
    if (aschild && !prov->ischild) {
        return 1;
    }
    const int count = provider_add_activation(prov, true, upcalls != 0);
    if (count <= 0) {
        return 0;
    }
    return count == 1 ? provider_flush_method_caches(prov) : 1;
}

int kvrl_provider_release_activation(KVRL_PROVIDER *prov, int removechildren) {
    if (prov == nullptr) {
        return 0;
    }
    const int count = provider_drop_activation(prov, true, removechildren != 0);
    if (count < 0) {
        return 0;
    }
    return count == 0 ? drop_methods_once_inactive(prov) : 1;
}

int kvrl_provider_for_each_active(KVRL_LIB_CTX *ctx, int (*cb)(KVRL_PROVIDER *prov, void *data), void *data) {
    auto *store = static_cast<KVRL_PROVIDER_STORE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    if (kvrl_lib_ctx_is_current_default(ctx)) {
        KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr);
    }
    if (store == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 1;
    }
    if (!provider_start_fallbacks(store)) {
        return 0;
    }
    // Each activated provider is pinned (a reference and an activation), so
    // that the callbacks run without the store lock and may load, unload or
    // fetch.
    kvrl::Growable<KVRL_PROVIDER *> pinned;
    bool ok = true;
    {
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        const int n = provider_count(*store);
        if (!pinned.reserve(static_cast<size_t>(n))) {
            return 0;
        }
        for (int i = 0; i < n; ++i) {
            KVRL_PROVIDER *prov = provider_at(*store, i);
            kvrl::MutexLock flag(kvrl::mutex_of(prov->flag_lock));
            if (!(prov->flags & kActivated)) {
                continue;
            }
            prov->refcnt.fetch_add(1, std::memory_order_relaxed);
            int count = 0;
            if (!CRYPTO_locked_add(&prov->activatecnt, 1, &count, prov->activatecnt_lock)) {
                prov->refcnt.fetch_sub(1, std::memory_order_relaxed);
                ok = false;
                break;
            }
            pinned.push_reserved(prov);
        }
    }
    int result = ok ? 1 : 0;
    if (ok) {
        for (KVRL_PROVIDER *prov : pinned) {
            if (!cb(prov, data)) {
                result = 0;
                break;
            }
        }
    }
    for (KVRL_PROVIDER *prov : pinned) {
        // Under the locks of an activation, so that no activation sees the
        // count between the two steps below.
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        kvrl::MutexLock flag(kvrl::mutex_of(prov->flag_lock));
        int count = 0;
        CRYPTO_locked_add(&prov->activatecnt, -1, &count, prov->activatecnt_lock);
        if (count <= 0) {
            // Released by everybody else meanwhile: finished here, as its
            // last release would have finished it.
            CRYPTO_locked_add(&prov->activatecnt, 1, &count, prov->activatecnt_lock);
            if (provider_drop_activation(prov, false, true) == 0) {
                drop_methods_once_inactive(prov);
            }
        }
        prov->refcnt.fetch_sub(1, std::memory_order_acq_rel);
    }
    return result;
}

int kvrl::provider::activation_count(const KVRL_PROVIDER *prov) {
    int count = 0;
    CRYPTO_locked_load_int(const_cast<int *>(&prov->activatecnt), &count, prov->activatecnt_lock);
    return count;
}
