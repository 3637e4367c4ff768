// The predefined providers and the fallback rule: "default" is activated,
// once, when a context's first walk finds that nobody loaded a provider.
#include "provider_local.h"

#include "internal/err.h"
#include "internal/providers.h"
#include "internal/threads.h"

using kvrl::provider::gather_info;
using kvrl::provider::Gathered;
using kvrl::provider::get_provider_store;
using kvrl::provider::infopair_free_fn;
using kvrl::provider::lookup;
using kvrl::provider::provider_add_activation;
using kvrl::provider::provider_new;
using kvrl::provider::provider_start_fallbacks;

const KVRL_PROVIDER_INFO provider_predefined_table[4] = {
    {const_cast<char *>("default"), nullptr, default_prov_init, nullptr, KVRL_PROVIDER_INFO_FALLBACK},
    {const_cast<char *>("legacy"), nullptr, legacy_prov_init, nullptr, 0},
    {const_cast<char *>("base"), nullptr, base_prov_init, nullptr, 0},
    {const_cast<char *>("null"), nullptr, null_prov_init, nullptr, 0},
};

namespace kvrl::provider {

[[nodiscard]] int provider_start_fallbacks(KVRL_PROVIDER_STORE *store) {
    {
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        if (!store->use_fallbacks) {
            return 1;
        }
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    if (!store->use_fallbacks) {
        return 1;
    }
    int activated = 0;
    for (const KVRL_PROVIDER_INFO &row : provider_predefined_table) {
        if ((row.flags & KVRL_PROVIDER_INFO_FALLBACK) == 0) {
            continue;
        }
        if (KVRL_PROVIDER *prov = lookup(*store, row.name)) {
            if (prov->ischild) {
                return 0;
            }
            int count;
            {
                kvrl::MutexLock flag(kvrl::mutex_of(prov->flag_lock));
                count = provider_add_activation(prov, false, false);
            }
            if (count < 0) {
                return 0;
            }
        } else {
            Gathered info;
            KOVREL_SK *pairs = nullptr;
            if (!gather_info(*store, row.name, &info, &pairs)) {
                KOVREL_sk_release_all(pairs, infopair_free_fn);
                return 0;
            }
            prov = provider_new(row.name, row.init, pairs);
            KOVREL_sk_release_all(pairs, infopair_free_fn);
            if (prov == nullptr) {
                return 0;
            }
            prov->libctx = store->ctx;
            prov->error_lib = ERR_allocate_library_number();
            if (provider_add_activation(prov, false, false) < 0) {
                kvrl_provider_free(prov);
                return 0;
            }
            prov->store = store;
            if (KOVREL_sk_append(store->providers, prov) == 0) {
                kvrl_provider_free(prov);
                return 0;
            }
        }
        ++activated;
    }
    if (activated == 0) {
        return 0;
    }
    store->use_fallbacks = false;
    return 1;
}

}  // namespace kvrl::provider

int kvrl_provider_start_fallbacks_in(KVRL_LIB_CTX *ctx) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    return store != nullptr && provider_start_fallbacks(store) ? 1 : 0;
}

int kvrl_provider_store_stop_fallbacks(KVRL_LIB_CTX *ctx) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    store->use_fallbacks = false;
    return 1;
}

bool kvrl::provider::fallbacks_allowed(KVRL_LIB_CTX *ctx) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return false;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    return store->use_fallbacks;
}
