// The predefined providers and the fallback rule: "default" is activated,
// once, when a context's first walk finds that nobody loaded a provider.
#include "provider_local.h"

#include "internal/err.h"
#include "internal/providers.h"
#include "internal/threads.h"

using kvrl::provider::add_activation;
using kvrl::provider::gather_info;
using kvrl::provider::Gathered;
using kvrl::provider::get_provider_store;
using kvrl::provider::insert_sorted;
using kvrl::provider::lookup;
using kvrl::provider::Pairs;
using kvrl::provider::provider_new;
using kvrl::provider::start_fallbacks;

const kvrl_predefined_provider provider_predefined_table[4] = {
    {"default", kvrl_default_provider_init, true},
    {"legacy", kvrl_legacy_provider_init, false},
    {"base", kvrl_base_provider_init, false},
    {"null", kvrl_null_provider_init, false},
};

namespace kvrl::provider {

[[nodiscard]] bool start_fallbacks(KVRL_PROVIDER_STORE *store) {
    {
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        if (!store->use_fallbacks) {
            return true;
        }
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    if (!store->use_fallbacks) {
        return true;
    }
    int activated = 0;
    for (const kvrl_predefined_provider &row : provider_predefined_table) {
        if (!row.fallback) {
            continue;
        }
        if (KVRL_PROVIDER *prov = lookup(*store, row.name)) {
            if (prov->ischild) {
                return false;
            }
            int count;
            {
                kvrl::MutexLock flag(kvrl::mutex_of(prov->flag_lock));
                count = add_activation(prov, false, false);
            }
            if (count < 0) {
                return false;
            }
        } else {
            Gathered info;
            Pairs pairs;
            if (!gather_info(*store, row.name, &info, &pairs)) {
                return false;
            }
            prov = provider_new(row.name, row.init, &pairs);
            if (prov == nullptr) {
                return false;
            }
            prov->libctx = store->ctx;
            prov->error_lib = ERR_allocate_library_number();
            if (add_activation(prov, false, false) < 0) {
                kvrl_provider_free(prov);
                return false;
            }
            prov->store = store;
            if (!insert_sorted(*store, prov)) {
                kvrl_provider_free(prov);
                return false;
            }
        }
        ++activated;
    }
    if (activated == 0) {
        return false;
    }
    store->use_fallbacks = false;
    return true;
}

}  // namespace kvrl::provider

int kvrl_provider_start_fallbacks_in(KVRL_LIB_CTX *ctx) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    return store != nullptr && start_fallbacks(store) ? 1 : 0;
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
