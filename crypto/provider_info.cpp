// Provider information: the records of providers to be loaded later by
// name (a module path, an init function, configuration pairs), what the
// records of one name say together, and the configuration pairs.
#include "provider_local.h"

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/threads.h"

#include <cstring>

using kvrl::provider::Gathered;
using kvrl::provider::get_provider_store;

namespace {

// The pair stacks' element calls go through the callback bridge, like every
// typed stack's.
void *pair_copy_adapter(KOVREL_SK_COPYFUNC fn, const void *e) { return kvrl::call_app(fn, e); }
void pair_free_adapter(KOVREL_SK_FREEFUNC fn, void *e) { kvrl::call_app(fn, e); }

}  // namespace

infopair *infopair_clone(const infopair *src) {
    auto *dest = static_cast<infopair *>(KVRL_ZALLOC(sizeof(infopair)));
    if (dest == nullptr) {
        return nullptr;
    }
    if ((src->name != nullptr && (dest->name = KVRL_STRDUP(src->name)) == nullptr) ||
        (src->value != nullptr && (dest->value = KVRL_STRDUP(src->value)) == nullptr)) {
        infopair_release(dest);
        return nullptr;
    }
    return dest;
}

void infopair_release(infopair *pair) {
    if (pair == nullptr) {
        return;
    }
    KVRL_FREE(pair->name);
    KVRL_FREE(pair->value);
    KVRL_FREE(pair);
}

int infopair_add(KOVREL_SK **stack, const char *name, const char *value) {
    const infopair src{const_cast<char *>(name), const_cast<char *>(value)};
    infopair *pair = infopair_clone(&src);
    if (pair == nullptr) {
        return 0;
    }
    if (*stack == nullptr) {
        *stack = KOVREL_sk_set_copy_thunk(KOVREL_sk_set_free_thunk(KOVREL_sk_create(), pair_free_adapter),
                                          pair_copy_adapter);
    }
    if (*stack == nullptr || KOVREL_sk_append(*stack, pair) == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
        infopair_release(pair);
        return 0;
    }
    return 1;
}

namespace kvrl::provider {

[[nodiscard]] bool gather_info(const KVRL_PROVIDER_STORE &store, const char *name, Gathered *out, KOVREL_SK **pairs) {
    for (size_t k = 0; k < store.numprovinfo; ++k) {
        const KVRL_PROVIDER_INFO *i = &store.provinfo[k];
        if (std::strcmp(i->name, name) != 0) {
            continue;
        }
        // Only the application registers records with an init function.
        if (out->init == nullptr && i->init != nullptr) {
            out->init = i->init;
            out->application = true;
        }
        if (out->path == nullptr) {
            out->path = i->path;
        }
        if (pairs != nullptr) {
            for (int j = 0; j < KOVREL_sk_count(i->parameters); ++j) {
                const auto *p = static_cast<const infopair *>(KOVREL_sk_get(i->parameters, j));
                if (!infopair_add(pairs, p->name, p->value)) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace kvrl::provider

int kvrl_provider_info_add_pair(KVRL_PROVIDER_INFO *info, const char *name, const char *value) {
    return infopair_add(&info->parameters, name, value);
}

int kvrl_provider_info_add_to_store(KVRL_LIB_CTX *ctx, KVRL_PROVIDER_INFO *info) {
    if (info == nullptr || info->name == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    if (store->numprovinfo == store->provinfosz) {
        constexpr size_t kGrowth = 10;
        auto *grown = static_cast<KVRL_PROVIDER_INFO *>(
            KVRL_REALLOC(store->provinfo, (store->provinfosz + kGrowth) * sizeof(KVRL_PROVIDER_INFO)));
        if (grown == nullptr) {
            return 0;
        }
        store->provinfo = grown;
        store->provinfosz += kGrowth;
    }
    // The store takes over the record's strings and pairs.
    store->provinfo[store->numprovinfo++] = *info;
    return 1;
}

void kvrl_provider_info_release(KVRL_PROVIDER_INFO *info) {
    KVRL_FREE(info->name);
    KVRL_FREE(info->path);
    KOVREL_sk_release_all(info->parameters, kvrl::provider::infopair_free_fn);
    info->name = info->path = nullptr;
    info->parameters = nullptr;
}
