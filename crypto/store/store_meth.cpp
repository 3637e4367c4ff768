// Store loaders: the provider method behind one URI scheme, made from a
// provider's store table (operation 22) through the generic fetch into the
// library context's loader store.
//
// A loader the library context's store holds is lent to its fetchers (the
// store and its query cache hold the references); one built for a fetch
// that bypasses the store is counted for each holder.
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

// These number the groups of functions a loader must have. Counting starts at 1, and the fields
// that name no group in the table below are optional.
enum : int { kOpen = 1, kLoad, kEof, kClose };

// Maps each function number of a provider's table to a loader field. open and attach share a
// group, so either one satisfies it. open_ex belongs to none: a loader that offers only open_ex,
// with neither open nor attach, is rejected as incomplete.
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

// The record is zero-allocated memory in which the counter was built by placement new, so the
// counter is destroyed by hand before the memory is freed.
void free_record(KVRL_STORE_LOADER *l) {
    kvrl_provider_free(l->prov);
    l->refcnt.~atomic();
    KVRL_FREE(l);
}

// Drops one reference; the last releases the provider and the record.
void drop_reference(KVRL_STORE_LOADER *l) {
    // fetch_sub returns the value before the subtraction, so 1 means that this was the last
    // reference. The acquire-release order makes the other holders' writes visible to the thread
    // that frees the record.
    if (l->refcnt.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        free_record(l);
    }
}

// The state of one fetch.
struct store_loader_fetch_data {
    // One such record lives on the stack of each fetch and reaches the callbacks of kLoaderOps as
    // their data pointer. The function that declares it also frees tmp_store.
    KVRL_LIB_CTX *libctx;
    int scheme_id;  // 0 while not known
    const char *scheme;
    const char *propquery;
    KVRL_METHOD_STORE *tmp_store;  // made on demand for no-store tables
    bool flag_construct_error_occurred;
};

store_loader_fetch_data &fetch_data(void *data) { return *static_cast<store_loader_fetch_data *>(data); }

KVRL_METHOD_STORE *loader_store(KVRL_LIB_CTX *libctx) {
    return static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(libctx, KVRL_LIB_CTX_STORE_LOADER_STORE_INDEX));
}

// The store's reference functions: the store, its query cache and every
// lookup hold one reference each.
int up_ref_loader(void *loader) {
    // Counts every loader, whether it is marked counted or not, because the references of a store
    // are real ones. KVRL_STORE_LOADER_up_ref, meant for fetchers, skips the loaders that are only
    // lent.
    auto *l = static_cast<KVRL_STORE_LOADER *>(loader);
    if (l->prov != nullptr) {
        l->refcnt.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

void free_loader(void *loader) {
    if (loader != nullptr) {
        drop_reference(static_cast<KVRL_STORE_LOADER *>(loader));
    }
}

// Builds a loader from one entry of a provider's table and returns it with one reference. Each
// failure also sets the flag in the fetch data, by which inner_loader_fetch tells a broken loader
// from an unknown scheme.
void *loader_from_algorithm(const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store, void *data) {
    store_loader_fetch_data &methdata = fetch_data(data);
    // A scheme is one name: the text is not split at colons.
    const int scheme_id =
        kvrl_namemap_add_one_name(kvrl_namemap_stored(kvrl_provider_libctx(prov)), 0, algodef->algorithm_names);
    if (scheme_id == 0) {
        methdata.flag_construct_error_occurred = true;
        return nullptr;
    }
    auto *l = static_cast<KVRL_STORE_LOADER *>(KVRL_ZALLOC(sizeof(KVRL_STORE_LOADER)));
    if (l == nullptr) {
        methdata.flag_construct_error_occurred = true;
        return nullptr;
    }
    // Must come before any path that can free the record, since free_record destroys the counter.
    new (&l->refcnt) std::atomic<int32_t>(1);
    if (!kvrl_provider_up_ref(prov)) {
        // l->prov is still null here, so the provider reference that could not be taken is not
        // given back either.
        free_record(l);
        methdata.flag_construct_error_occurred = true;
        return nullptr;
    }
    l->prov = prov;
    l->scheme_id = scheme_id;
    // A loader of a no-store table gets no lasting place in the library context's store, so its
    // holders have to keep it alive through their own references.
    l->counted = no_store;
    // These two are pointers into the provider's table, not copies; the provider reference held by
    // the loader covers the time they are used.
    l->propdef = algodef->property_definition;
    l->description = algodef->algorithm_description;
    const kvrl::dispatch::Counts n = kvrl::dispatch::take(algodef->implementation, *l, kFields);
    // Checked once here, so the rest of the code can call load, eof and closefn without testing
    // them. Only open and attach still need a test, because one of them is enough.
    if (n[kOpen] == 0 || n[kLoad] == 0 || n[kEof] == 0 || n[kClose] == 0) {
        KVRL_RAISE(ERR_LIB_STORE, STORE_R_LOADER_INCOMPLETE);
        drop_reference(l);
        methdata.flag_construct_error_occurred = true;
        return nullptr;
    }
    return l;
}

// Most fetches never need this store, so it is made at the first request. A tmp_store that is
// still null afterwards shows that no temporary store was involved.
KVRL_METHOD_STORE *get_tmp_loader_store(void *data) {
    store_loader_fetch_data &methdata = fetch_data(data);
    if (methdata.tmp_store == nullptr) {
        methdata.tmp_store = kvrl_method_store_new(methdata.libctx);
    }
    return methdata.tmp_store;
}

// In this and the following callbacks a null store stands for the library context's own loader
// store. Locking and unlocking have to resolve it in the same way to reach the same lock.
int lock_loader_store(KVRL_METHOD_STORE *store, void *data) {
    if (store == nullptr && (store = loader_store(fetch_data(data).libctx)) == nullptr) {
        return 0;
    }
    return kvrl_method_lock_store(store);
}

int unlock_loader_store(KVRL_METHOD_STORE *store, void *data) {
    if (store == nullptr && (store = loader_store(fetch_data(data).libctx)) == nullptr) {
        return 0;
    }
    return kvrl_method_unlock_store(store);
}

void *get_loader_from_store(KVRL_METHOD_STORE *store, const KVRL_PROVIDER **prov, void *data) {
    store_loader_fetch_data &methdata = fetch_data(data);
    if (store == nullptr && (store = loader_store(methdata.libctx)) == nullptr) {
        return nullptr;
    }
    int id = methdata.scheme_id;
    // A scheme may be unknown when the fetch starts and get its number only while a provider's
    // loaders are constructed, so the name is looked up again. With no scheme at all the number
    // stays 0 and nothing is found.
    if (id == 0 && methdata.scheme != nullptr) {
        id = kvrl_namemap_name2num(kvrl_namemap_stored(methdata.libctx), methdata.scheme);
    }
    void *method = nullptr;
    return id != 0 && kvrl_method_store_fetch(store, id, methdata.propquery, prov, &method) ? method : nullptr;
}

int put_loader_in_store(KVRL_METHOD_STORE *store, void *method, const KVRL_PROVIDER *prov, const char *scheme,
                        const char *propdef, void *data) {
    store_loader_fetch_data &methdata = fetch_data(data);
    if (store == nullptr && (store = loader_store(methdata.libctx)) == nullptr) {
        return 0;
    }
    // loader_from_algorithm has entered the name before a loader gets this far, so the lookup
    // normally succeeds. Number 0 would mean an unknown scheme and cannot serve as a key.
    const int id = scheme != nullptr ? kvrl_namemap_name2num(kvrl_namemap_stored(methdata.libctx), scheme) : 0;
    if (id == 0) {
        return 0;
    }
    // The store gets the two reference functions along with the loader, so that it can hold and
    // drop references of its own.
    return kvrl_method_store_add(store, prov, id, propdef, method, up_ref_loader, free_loader);
}

void destruct_loader(void *method, void *) { free_loader(method); }

// The entries are positional and must follow the member order of method_build_ops.
constexpr method_build_ops kLoaderOps = {get_tmp_loader_store,  lock_loader_store,   unlock_loader_store,
                                         get_loader_from_store, put_loader_in_store, loader_from_algorithm,
                                         destruct_loader};

constexpr const char *kNoLoaderHint =
    "No store loader found. For standard store loaders you need at least one of the default or base providers "
    "available. Did you forget to load them? Info: ";

// Looks in the query cache first and otherwise runs the generic construction, which calls back
// through kLoaderOps. What it returns is lent or counted, according to the loader's counted field.
KVRL_STORE_LOADER *inner_loader_fetch(store_loader_fetch_data *methdata, const char *scheme, const char *properties) {
    KVRL_METHOD_STORE *store = loader_store(methdata->libctx);
    KVRL_NAMEMAP *namemap = kvrl_namemap_stored(methdata->libctx);
    if (store == nullptr || namemap == nullptr) {
        KVRL_RAISE(ERR_LIB_STORE, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    const char *propq = properties != nullptr ? properties : "";
    int id = scheme != nullptr ? kvrl_namemap_name2num(namemap, scheme) : 0;
    void *method = nullptr;
    // A loader the store holds is lent, not counted for the caller: the
    // reference of the store's lookup goes back at once (the store and its
    // cache keep theirs).
    if (id != 0 && kvrl_method_store_cache_get(store, nullptr, id, propq, &method)) {
        auto *hit = static_cast<KVRL_STORE_LOADER *>(method);
        drop_reference(hit);
        return hit;
    }
    // Set only now because a cache hit needs none of it. The flag must start out false, or an
    // earlier failure would be blamed on this fetch.
    methdata->flag_construct_error_occurred = false;
    methdata->scheme_id = id;
    methdata->scheme = scheme;
    methdata->propquery = propq;
    KVRL_PROVIDER *supplier = nullptr;
    method = kvrl_method_construct(methdata->libctx, KVRL_OP_STORE, &supplier, 0, &kLoaderOps, methdata);
    if (method != nullptr) {
        // Construction may have registered the scheme just now, so its number is asked for again
        // before it is used as the cache key.
        if (id == 0 && scheme != nullptr) {
            id = kvrl_namemap_name2num(namemap, scheme);
        }
        auto *loader = static_cast<KVRL_STORE_LOADER *>(method);
        // A counted loader of a temporary store keeps the lookup's
        // reference, since it outlives that store; it is made anew at every
        // fetch and never cached.
        if (id != 0 && methdata->tmp_store == nullptr) {
            kvrl_method_store_cache_set(store, supplier, id, propq, method, up_ref_loader, free_loader);
        }
        // Example: a stored loader comes back with the lookup's reference on top of those of the
        // store and its cache. That one is dropped, and the caller holds a pointer for which it
        // owes no release.
        if (!loader->counted) {
            drop_reference(loader);
        }
        return loader;
    }
    // A fetch without a scheme is the enumeration of KVRL_STORE_LOADER_do_all_provided, where
    // finding no single loader is the normal result and no error is raised.
    if (scheme != nullptr || id != 0) {
        const char *shown = scheme != nullptr ? scheme : kvrl_namemap_num2name(namemap, id, 0);
        const bool failed = methdata->flag_construct_error_occurred;
        // The flag picks the reason. If a loader could not be built the error is a failed fetch;
        // otherwise the scheme is unsupported and the text adds the hint about loading providers.
        KVRL_RAISE_DATA(ERR_LIB_STORE, failed ? ERR_R_FETCH_FAILED : ERR_R_UNSUPPORTED,
                        "%s%s, Scheme (%s : %d), Properties (%s)", failed ? "" : kNoLoaderHint,
                        kvrl_lib_ctx_get_descriptor(methdata->libctx), shown != nullptr ? shown : "<null>", id,
                        properties != nullptr ? properties : "<null>");
    }
    return nullptr;
}

// Carries the typed callback and its argument through the untyped data pointer of the store's
// walk, and drops the number that the walk passes along.
struct DoAll {
    KVRL_STORE_LOADER_do_all_fn fn;
    void *arg;
    static void call(int, void *method, void *data) {
        auto *d = static_cast<DoAll *>(data);
        kvrl::call_app(d->fn, static_cast<KVRL_STORE_LOADER *>(method), d->arg);
    }
};

// The framework's callbacks that reach a loader's provider.
using HandedCallbacks = kvrl::handout::List<&kvrl_store_handle_load_result, &kvrl_pw_passphrase_callback_dec>;

template <class F>
F handed(const KVRL_STORE_LOADER *loader, F cb) {
    // Providers that are not application code get the framework's function directly. Only an
    // application provider needs an entry from the handout list.
    if (loader->prov == nullptr || !kvrl_provider_is_application(loader->prov)) {
        return cb;
    }
    const F entry = HandedCallbacks::out(cb);
    if (entry == nullptr || entry == cb) {
        // Null means that no entry could be handed out. The callers test for it: opening falls
        // back to plain open, while loading and deleting fail.
        return entry;
    }
    // The loader's load function shows which kind of code the provider consists of. It can serve
    // as the probe because no loader is built without one.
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
    // Without a store there is nothing to flush, which counts as success.
    return store != nullptr ? kvrl_method_store_cache_flush_all(store) : 1;
}

// Takes a provider's loaders out of the store. Pointers lent to earlier fetchers hold no reference
// of their own, so the removal may end their life.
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
    // The braces zero the record, so tmp_store stays null unless a table asks for it.
    store_loader_fetch_data methdata{};
    methdata.libctx = libctx;
    KVRL_STORE_LOADER *loader = inner_loader_fetch(&methdata, scheme, properties);
    // Freeing the temporary store drops only that store's references. A counted loader returned
    // from it survives through the reference that inner_loader_fetch left in place.
    kvrl_method_store_free(methdata.tmp_store);
    return loader;
}

// A loader of the library context's store is lent to whoever fetched it:
// only a counted one (of a no-store table) is counted for its holders.
int KVRL_STORE_LOADER_up_ref(KVRL_STORE_LOADER *loader) {
    // For a lent loader this does nothing and still returns 1. It must mirror
    // KVRL_STORE_LOADER_free, which ignores the same loaders, or the count would drift.
    if (loader != nullptr && loader->counted && loader->prov != nullptr) {
        loader->refcnt.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

void KVRL_STORE_LOADER_free(KVRL_STORE_LOADER *loader) {
    if (loader == nullptr) {
        return;
    }
    // A loader without a provider is not shared through the counter and is freed at once. A
    // counted one loses a reference, and a lent one is left alone, since dropping here would take
    // a reference that belongs to the store.
    if (loader->prov == nullptr) {
        free_record(loader);
    } else if (loader->counted) {
        drop_reference(loader);
    }
}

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
    // Names are compared by their number in the name map of the provider's own library context. An
    // unknown name has number 0 and never matches.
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
    // Passes the caller's function and data through the single argument of the name map's walk,
    // much as DoAll does for stores.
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
    store_loader_fetch_data methdata{};
    methdata.libctx = libctx;
    // Constructs every loader of every activated provider.
    (void)inner_loader_fetch(&methdata, nullptr, nullptr);
    DoAll d{fn, arg};
    // Loaders of no-store tables exist only in the temporary store, so both stores are walked,
    // this one first.
    if (methdata.tmp_store != nullptr) {
        kvrl_method_store_do_all(methdata.tmp_store, &DoAll::call, &d);
    }
    if (KVRL_METHOD_STORE *store = loader_store(libctx)) {
        kvrl_method_store_do_all(store, &DoAll::call, &d);
    }
    // Freed only after the callbacks have run. A callback that wants to keep a no-store loader
    // must take a reference with KVRL_STORE_LOADER_up_ref.
    kvrl_method_store_free(methdata.tmp_store);
}

}  // extern "C"
