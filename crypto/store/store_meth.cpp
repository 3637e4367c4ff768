// Store loaders: the provider method behind one URI scheme, made from a
// provider's store table (operation 22) through the generic fetch into the
// library context's loader store.
//
// Every loader is counted, also one the store holds: a fetch hands its
// caller a reference of its own, which KVRL_STORE_LOADER_free gives back,
// so a loader stays valid for whoever holds one however the store changes
// (the store's entry lives on for the next fetch).
#include "internal/store.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/err.h"
#include "internal/evp_fetch.h"
#include "internal/handout.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/platform.h"
#include "internal/provider.h"

#include <new>

namespace {

using kvrl::dispatch::field;

enum : int { kOpen = 1, kLoad, kEof, kClose };

constexpr auto kFields =
    kvrl::dispatch::fields(field<&kvrl_store_loader_st::open>(KVRL_FUNC_STORE_OPEN, kOpen),
                           field<&kvrl_store_loader_st::attach>(KVRL_FUNC_STORE_ATTACH, kOpen),
                           field<&kvrl_store_loader_st::settable_ctx_params>(KVRL_FUNC_STORE_SETTABLE_CTX_PARAMS),
                           field<&kvrl_store_loader_st::set_ctx_params>(KVRL_FUNC_STORE_SET_CTX_PARAMS),
                           field<&kvrl_store_loader_st::load>(KVRL_FUNC_STORE_LOAD, kLoad),
                           field<&kvrl_store_loader_st::eof>(KVRL_FUNC_STORE_EOF, kEof),
                           field<&kvrl_store_loader_st::closefn>(KVRL_FUNC_STORE_CLOSE, kClose),
                           field<&kvrl_store_loader_st::export_object>(KVRL_FUNC_STORE_EXPORT_OBJECT),
                           field<&kvrl_store_loader_st::delete_fn>(KVRL_FUNC_STORE_DELETE),
                           field<&kvrl_store_loader_st::open_ex>(KVRL_FUNC_STORE_OPEN_EX));

void free_record(KVRL_STORE_LOADER *l) {
    kvrl_provider_free(l->prov);
    l->refcnt.~atomic();
    KVRL_FREE(l);
}

void *loader_from_algorithm(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store) {
    auto *l = static_cast<KVRL_STORE_LOADER *>(KVRL_ZALLOC(sizeof(KVRL_STORE_LOADER)));
    if (l == nullptr) {
        return nullptr;
    }
    new (&l->refcnt) std::atomic<int32_t>(1);
    l->scheme_id = id;
    l->counted = no_store;
    l->propdef = algodef->property_definition;
    l->description = algodef->algorithm_description;
    const kvrl::dispatch::Counts n = kvrl::dispatch::take(algodef->implementation, *l, kFields);
    if (n[kOpen] == 0 || n[kLoad] == 0 || n[kEof] == 0 || n[kClose] == 0) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_LOADER_INCOMPLETE);
        free_record(l);
        return nullptr;
    }
    if (prov != nullptr && !kvrl_provider_up_ref(prov)) {
        free_record(l);
        return nullptr;
    }
    l->prov = prov;
    return l;
}

int store_up_ref(void *loader) {
    static_cast<KVRL_STORE_LOADER *>(loader)->refcnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void store_free(void *loader) {
    auto *l = static_cast<KVRL_STORE_LOADER *>(loader);
    if (l != nullptr && l->refcnt.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        free_record(l);
    }
}

constexpr kvrl_method_kind kKind = {
    KVRL_OP_STORE,
    KVRL_LIB_CTX_STORE_LOADER_STORE_INDEX,
    loader_from_algorithm,
    store_up_ref,
    store_free,
    ERR_LIB_STORE,
    "Scheme",
    "No store loader found. For standard store loaders you need at least one of the default or base providers "
    "available. Did you forget to load them? Info: "};

KVRL_METHOD_STORE *loader_store(KVRL_LIB_CTX *libctx) {
    return static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(libctx, KVRL_LIB_CTX_STORE_LOADER_STORE_INDEX));
}

struct DoAll {
    KVRL_STORE_LOADER_do_all_fn fn;
    void *arg;
    static void call(void *method, void *data) {
        auto *d = static_cast<DoAll *>(data);
        kvrl::call_app(d->fn, static_cast<KVRL_STORE_LOADER *>(method), d->arg);
    }
};

// The framework's callbacks that reach a loader's provider.
using HandedCallbacks = kvrl::handout::List<&kvrl_store_handle_load_result, &kvrl_pw_passphrase_callback_dec>;

template <class F>
F handed(const KVRL_STORE_LOADER *loader, F cb) {
    if (loader->prov == nullptr || !kvrl_provider_is_application(loader->prov)) {
        return cb;
    }
    const F entry = HandedCallbacks::out(cb);
    if (entry == nullptr || entry == cb) {
        return entry;
    }
    return is_native_code(reinterpret_cast<const void *>(loader->load)) ? entry : HandedCallbacks::for_m68k(entry);
}

}  // namespace

int kvrl_store_loader_get_number(const KVRL_STORE_LOADER *loader) {
    if (loader == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return loader->scheme_id;
}

int kvrl_store_loader_store_cache_flush(KVRL_LIB_CTX *libctx) {
    KVRL_METHOD_STORE *store = loader_store(libctx);
    return store != nullptr ? kvrl_method_store_cache_flush_all(store) : 1;
}

int kvrl_store_loader_store_remove_all_provided(const KVRL_PROVIDER *prov) {
    KVRL_METHOD_STORE *store = loader_store(kvrl_provider_libctx(prov));
    return store != nullptr ? kvrl_method_store_remove_all_provided(store, prov) : 1;
}

void *kvrl_store_loader_provctx(const KVRL_STORE_LOADER *loader) {
    return loader != nullptr && loader->prov != nullptr ? kvrl_provider_ctx(loader->prov) : nullptr;
}

KVRL_CALLBACK kvrl_store_handed_object_cb(const KVRL_STORE_LOADER *loader) {
    return handed(loader, static_cast<KVRL_CALLBACK>(&kvrl_store_handle_load_result));
}

KVRL_PASSPHRASE_CALLBACK kvrl_store_handed_pw_cb(const KVRL_STORE_LOADER *loader) {
    return handed(loader, static_cast<KVRL_PASSPHRASE_CALLBACK>(&kvrl_pw_passphrase_callback_dec));
}

extern "C" {

KVRL_STORE_LOADER *KVRL_STORE_LOADER_fetch(KVRL_LIB_CTX *libctx, const char *scheme, const char *properties) {
    return static_cast<KVRL_STORE_LOADER *>(kvrl_method_fetch(libctx, nullptr, &kKind, scheme, properties));
}

int KVRL_STORE_LOADER_up_ref(KVRL_STORE_LOADER *loader) { return loader != nullptr ? store_up_ref(loader) : 1; }

void KVRL_STORE_LOADER_free(KVRL_STORE_LOADER *loader) { store_free(loader); }

const KVRL_PROVIDER *KVRL_STORE_LOADER_get0_provider(const KVRL_STORE_LOADER *loader) {
    if (loader == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return loader->prov;
}

const char *KVRL_STORE_LOADER_get0_properties(const KVRL_STORE_LOADER *loader) {
    if (loader == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return loader->propdef;
}

const char *KVRL_STORE_LOADER_get0_description(const KVRL_STORE_LOADER *loader) {
    return loader != nullptr ? loader->description : nullptr;
}

int KVRL_STORE_LOADER_is_a(const KVRL_STORE_LOADER *loader, const char *name) {
    if (loader == nullptr || loader->prov == nullptr || name == nullptr) {
        return 0;
    }
    const KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(loader->prov));
    const int id = kvrl_namemap_name2num(map, name);
    return id != 0 && id == loader->scheme_id ? 1 : 0;
}

int KVRL_STORE_LOADER_names_do_all(const KVRL_STORE_LOADER *loader, KVRL_STORE_LOADER_names_fn fn, void *data) {
    if (loader == nullptr) {
        return 0;
    }
    if (loader->prov == nullptr) {
        return 1;
    }
    struct Names {
        KVRL_STORE_LOADER_names_fn fn;
        void *data;
        static void call(const char *name, void *arg) {
            auto *n = static_cast<Names *>(arg);
            kvrl::call_app(n->fn, name, n->data);
        }
    } names{fn, data};
    const KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(loader->prov));
    return kvrl_namemap_doall_names(map, loader->scheme_id, &Names::call, &names);
}

const KVRL_PARAM *KVRL_STORE_LOADER_settable_ctx_params(const KVRL_STORE_LOADER *loader) {
    if (loader == nullptr || loader->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(loader->settable_ctx_params, static_cast<void *>(nullptr));
}

void KVRL_STORE_LOADER_do_all_provided(KVRL_LIB_CTX *libctx, KVRL_STORE_LOADER_do_all_fn fn, void *arg) {
    if (fn == nullptr) {
        return;
    }
    DoAll d{fn, arg};
    kvrl_method_do_all(libctx, &kKind, &DoAll::call, &d);
}

}  // extern "C"
