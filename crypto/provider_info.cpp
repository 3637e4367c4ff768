// Provider information: the records of providers to be loaded later by
// name (a module path, an init function, configuration pairs), and what
// the records of one name say together.
#include "provider_local.h"

#include "internal/err.h"
#include "internal/threads.h"

#include <cstring>

using kvrl::provider::Gathered;
using kvrl::provider::get_provider_store;
using kvrl::provider::InfoPair;
using kvrl::provider::Pairs;

namespace kvrl::provider {

[[nodiscard]] bool gather_info(const KVRL_PROVIDER_STORE &store, const char *name, Gathered *out, Pairs *pairs) {
    for (const KVRL_PROVIDER_INFO *i : store.info) {
        if (std::strcmp(i->name, name) != 0) {
            continue;
        }
        if (out->init == nullptr && i->init != nullptr) {
            out->init = i->init;
            out->application = i->application;
        }
        if (out->path == nullptr) {
            out->path = i->path;
        }
        if (pairs != nullptr) {
            for (const InfoPair &p : i->parameters.items()) {
                if (!pairs->add(p.name, p.value)) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace kvrl::provider

KVRL_PROVIDER_INFO *kvrl_provider_info_new(const char *name, const char *path) {
    if (name == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    kvrl::Owned<KVRL_PROVIDER_INFO, kvrl_provider_info_release> info(kvrl::create<KVRL_PROVIDER_INFO>());
    if (info == nullptr || (info->name = KVRL_STRDUP(name)) == nullptr ||
        (path != nullptr && (info->path = KVRL_STRDUP(path)) == nullptr)) {
        return nullptr;
    }
    return info.release();
}

int kvrl_provider_info_add_pair(KVRL_PROVIDER_INFO *info, const char *name, const char *value) {
    return info->parameters.add(name, value) ? 1 : 0;
}

size_t kvrl_provider_info_pair_count(const KVRL_PROVIDER_INFO *info) { return info->parameters.items().size(); }

void kvrl_provider_info_pair(const KVRL_PROVIDER_INFO *info, size_t i, const char **name, const char **value) {
    const InfoPair &p = info->parameters.items()[i];
    *name = p.name;
    *value = p.value;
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
    return store->info.push(info) ? 1 : 0;
}

int kvrl_provider_info_add_builtin(KVRL_LIB_CTX *ctx, const char *name, KVRL_provider_init_fn init) {
    KVRL_PROVIDER_INFO *info = kvrl_provider_info_new(name, nullptr);
    if (info == nullptr) {
        return 0;
    }
    info->init = init;
    info->application = true;
    if (!kvrl_provider_info_add_to_store(ctx, info)) {
        kvrl_provider_info_release(info);
        return 0;
    }
    return 1;
}

void kvrl_provider_info_release(KVRL_PROVIDER_INFO *info) { kvrl::destroy(info); }
