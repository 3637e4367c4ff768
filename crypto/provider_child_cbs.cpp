// The child callbacks: a child context registers them with the store of
// its provider's context, which calls them as its providers come and go
// and as its default query changes.
#include "provider_local.h"

#include "internal/bridge.h"
#include "internal/evp_fetch.h"
#include "internal/lib_ctx.h"
#include "internal/threads.h"

using kvrl::provider::child_cb_at;
using kvrl::provider::child_cb_count;
using kvrl::provider::ChildCb;
using kvrl::provider::get_provider_store;
using kvrl::provider::is_activated;
using kvrl::provider::provider_at;
using kvrl::provider::provider_count;

namespace kvrl::provider {

// Runs at a provider's first activation, with the store lock already held by
// provider_add_activation, so it takes none itself. A zero result makes that caller take the
// activation back.
[[nodiscard]] int provider_notify_children(KVRL_PROVIDER *prov) {
    KVRL_PROVIDER_STORE *store = get_provider_store(prov->libctx);
    if (store == nullptr) {
        return 0;
    }
    bool ok = true;
    for (int i = 0; i < child_cb_count(*store); ++i) {
        const ChildCb *cb = child_cb_at(*store, i);
        // The call stands left of the && so that every child is told even after an earlier one
        // failed.
        ok = kvrl::call_app(cb->create, kvrl_provider_to_handle(prov), cb->cbdata) != 0 && ok;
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
    // Held from the walk to the append: an activation of a stored provider needs this lock, so
    // none can fall between the two and be missed by the new child.
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    // The child gets the default query before its first mirror is created. The result of this
    // callback is not looked at.
    if (char *props = evp_get_global_properties_str(thisprov->libctx, 0)) {
        kvrl::call_app(global_props, static_cast<const char *>(props), cbdata);
        KVRL_FREE(props);
    }
    const int n = provider_count(*store);
    int i = 0;
    bool ok = true;
    for (; i < n; ++i) {
        KVRL_PROVIDER *prov = provider_at(*store, i);
        // Takes the provider's flag lock under the store lock, the same order as in an activation.
        if (is_activated(prov) && !kvrl::call_app(create, kvrl_provider_to_handle(prov), cbdata)) {
            ok = false;
            break;
        }
    }
    if (ok) {
        auto *cb = static_cast<ChildCb *>(KVRL_ZALLOC(sizeof(ChildCb)));
        if (cb != nullptr) {
            *cb = ChildCb{thisprov, create, remove, global_props, cbdata};
            // From here the list owns the record; kvrl_provider_deregister_child_cbs frees it.
            if (KOVREL_sk_append(store->child_cbs, cb) != 0) {
                return 1;
            }
            KVRL_FREE(cb);
        }
    }
    // Undoes the walk backwards, including the provider whose create failed: with n = 5 and a
    // failure at i = 2, remove runs for 2, 1, 0. If only the append failed, i is 5 and it runs for
    // 4 down to 0. Activation is not tested again, so remove must cope with a provider it has no
    // mirror of.
    for (int k = i < n ? i + 1 : i; k-- > 0;) {
        kvrl::call_app(remove, kvrl_provider_to_handle(provider_at(*store, k)), cbdata);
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
    for (int k = 0; k < child_cb_count(*store); ++k) {
        ChildCb *cb = child_cb_at(*store, k);
        // One record is removed per call. Returning at once also matters because the removal
        // shifts the list under k.
        if (cb->prov == thisprov) {
            KOVREL_sk_remove_at(store->child_cbs, k);
            KVRL_FREE(cb);
            return;
        }
    }
}

// Tells every registered child the new default query. Results of the callbacks are ignored; 0 only
// means that the context has no provider store.
int kvrl_provider_push_default_props(KVRL_LIB_CTX *ctx, const char *props) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return 0;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    for (int i = 0; i < child_cb_count(*store); ++i) {
        const ChildCb *cb = child_cb_at(*store, i);
        kvrl::call_app(cb->global_props, props, cb->cbdata);
    }
    return 1;
}
