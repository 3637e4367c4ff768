// The child callbacks: a child context registers them with the store of
// its provider's context, which calls them as its providers come and go
// and as its default query changes.
#include "provider_local.h"

#include "internal/bridge.h"
#include "internal/evp_fetch.h"
#include "internal/lib_ctx.h"
#include "internal/threads.h"

using kvrl::provider::ChildCb;
using kvrl::provider::get_provider_store;
using kvrl::provider::is_activated;

namespace kvrl::provider {

[[nodiscard]] int provider_notify_children(KVRL_PROVIDER *prov) {
    KVRL_PROVIDER_STORE *store = get_provider_store(prov->libctx);
    if (store == nullptr) {
        return 0;
    }
    bool ok = true;
    for (const ChildCb &cb : store->child_cbs) {
        ok = kvrl::call_app(cb.create, kvrl_provider_to_handle(prov), cb.cbdata) != 0 && ok;
    }
    return ok ? 1 : 0;
}

}  // namespace kvrl::provider

int kvrl_provider_register_child_cbs(const KVRL_CORE_HANDLE *handle, kvrl_child_create_cb create,
                                     kvrl_child_remove_cb remove, kvrl_child_global_props_cb global_props,
                                     void *cbdata) {
    const KVRL_PROVIDER *thisprov = kvrl_provider_from_handle(handle);
    KVRL_PROVIDER_STORE *store = get_provider_store(thisprov->libctx);
    if (store == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    if (char *props = evp_get_global_properties_str(thisprov->libctx, 0)) {
        kvrl::call_app(global_props, static_cast<const char *>(props), cbdata);
        KVRL_FREE(props);
    }
    size_t i = 0;
    bool ok = true;
    for (; i < store->providers.size(); ++i) {
        KVRL_PROVIDER *prov = store->providers[i];
        if (is_activated(prov) && !kvrl::call_app(create, kvrl_provider_to_handle(prov), cbdata)) {
            ok = false;
            break;
        }
    }
    if (ok && store->child_cbs.push(ChildCb{thisprov, create, remove, global_props, cbdata})) {
        return 1;
    }
    for (size_t k = i < store->providers.size() ? i + 1 : i; k-- > 0;) {
        kvrl::call_app(remove, kvrl_provider_to_handle(store->providers[k]), cbdata);
    }
    return 0;
}

void kvrl_provider_deregister_child_cbs(const KVRL_CORE_HANDLE *handle) {
    const KVRL_PROVIDER *thisprov = kvrl_provider_from_handle(handle);
    // A store already gone has no callbacks left to remove.
    auto *store =
        static_cast<KVRL_PROVIDER_STORE *>(kvrl_lib_ctx_get_data(thisprov->libctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    if (store == nullptr) {
        return;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    for (size_t k = 0; k < store->child_cbs.size(); ++k) {
        if (store->child_cbs[k].prov == thisprov) {
            store->child_cbs.erase(k);
            return;
        }
    }
}

int kvrl_provider_push_default_props(KVRL_LIB_CTX *ctx, const char *props) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    for (const ChildCb &cb : store->child_cbs) {
        kvrl::call_app(cb.global_props, props, cb.cbdata);
    }
    return 1;
}
