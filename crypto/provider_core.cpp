// Provider objects and the provider store; activation, the fallback rule,
// the walk over the activated providers, the child callbacks and the
// flushing of method caches.
#include "internal/provider.h"
#include "internal/rand.h"

#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/core_dispatch.h"
#include "internal/dispatch_table.h"
#include "internal/err.h"
#include "internal/evp_fetch.h"
#include "internal/growable.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/method_store.h"
#include "internal/providers.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <atomic>
#include <cstring>

namespace {

constexpr uint32_t kInitialised = 1u << 31;
constexpr uint32_t kActivated = 1u << 30;

using teardown_fn = void (*)(void *provctx);
using gettable_fn = const KVRL_PARAM *(*)(void *provctx);
using get_params_fn = int (*)(void *provctx, KVRL_PARAM params[]);
using get_caps_fn = int (*)(void *provctx, const char *capability, KVRL_CALLBACK cb, void *arg);
using self_test_fn = int (*)(void *provctx);
using random_fn = int (*)(void *provctx, int which, void *buf, size_t n, unsigned int strength);
using query_fn = const KVRL_ALGORITHM *(*)(void *provctx, int operation, int *no_store);
using unquery_fn = void (*)(void *provctx, int operation, const KVRL_ALGORITHM *algs);
using reasons_fn = const ERR_STRING_ENTRY *(*)(void *provctx);

struct InfoPair {
    char *name;
    char *value;
};

// A provider's (or a registered record's) configuration pairs; owned copies.
class Pairs {
  public:
    Pairs() = default;
    ~Pairs() { clear(); }
    Pairs(const Pairs &) = delete;
    Pairs &operator=(const Pairs &) = delete;

    [[nodiscard]] bool add(const char *name, const char *value) {
        InfoPair p{name != nullptr ? KVRL_STRDUP(name) : nullptr, value != nullptr ? KVRL_STRDUP(value) : nullptr};
        if ((name != nullptr && p.name == nullptr) || (value != nullptr && p.value == nullptr)) {
            release(p);
            return false;
        }
        if (!v_.push(p)) {
            KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
            release(p);
            return false;
        }
        return true;
    }
    [[nodiscard]] bool copy_from(const Pairs &other) {
        for (const InfoPair &p : other.v_) {
            if (!add(p.name, p.value)) {
                clear();
                return false;
            }
        }
        return true;
    }
    void clear() {
        for (InfoPair &p : v_) {
            release(p);
        }
        v_.clear();
    }
    const kvrl::Growable<InfoPair> &items() const { return v_; }

  private:
    static void release(InfoPair &p) {
        KVRL_FREE(p.name);
        KVRL_FREE(p.value);
    }
    kvrl::Growable<InfoPair> v_;
};

struct ChildCb {
    const KVRL_PROVIDER *prov;  // the provider whose child context registered
    kvrl_child_create_cb create;
    kvrl_child_remove_cb remove;
    kvrl_child_global_props_cb global_props;
    void *cbdata;
};

}  // namespace

struct KVRL_PROVIDER_INFO {
    char *name = nullptr;
    char *path = nullptr;
    KVRL_provider_init_fn init = nullptr;
    Pairs parameters;
    bool fallback = false;
    bool application = false;  // registered by the application: its code

    ~KVRL_PROVIDER_INFO() {
        KVRL_FREE(name);
        KVRL_FREE(path);
    }
};

struct kvrl_provider_st {
    uint32_t flags = 0;  // under flag_lock
    CRYPTO_LOCK *flag_lock = nullptr;
    std::atomic<int> refcnt{1};
    CRYPTO_LOCK *activatecnt_lock = nullptr;
    int activatecnt = 0;  // through CRYPTO_locked_add only
    char *name = nullptr;
    char *path = nullptr;
    KVRL_provider_init_fn init_function = nullptr;
    bool application = false;
    Pairs parameters;
    KVRL_LIB_CTX *libctx = nullptr;
    KVRL_PROVIDER_STORE *store = nullptr;
    int error_lib = 0;
    ERR_STRING_ENTRY *error_strings = nullptr;
    teardown_fn teardown = nullptr;
    gettable_fn gettable_params = nullptr;
    get_params_fn get_params = nullptr;
    get_caps_fn get_capabilities = nullptr;
    self_test_fn self_test = nullptr;
    random_fn random_bytes = nullptr;
    query_fn query_operation = nullptr;
    unquery_fn unquery_operation = nullptr;
    unsigned char *operation_bits = nullptr;
    size_t operation_bits_sz = 0;
    CRYPTO_LOCK *opbits_lock = nullptr;
    const KVRL_CORE_HANDLE *handle = nullptr;  // a child provider's parent
    bool ischild = false;
    void *provctx = nullptr;
    const KVRL_DISPATCH *dispatch = nullptr;

    ~kvrl_provider_st() {
        KVRL_FREE(name);
        KVRL_FREE(path);
        KVRL_FREE(operation_bits);
        CRYPTO_lock_destroy(flag_lock);
        CRYPTO_lock_destroy(activatecnt_lock);
        CRYPTO_lock_destroy(opbits_lock);
    }
};

struct KVRL_PROVIDER_STORE {
    KVRL_LIB_CTX *ctx = nullptr;
    kvrl::Growable<KVRL_PROVIDER *> providers;  // sorted by name, bytewise
    kvrl::Growable<ChildCb> child_cbs;
    CRYPTO_LOCK *default_path_lock = nullptr;
    CRYPTO_LOCK *lock = nullptr;
    char *default_path = nullptr;
    kvrl::Growable<KVRL_PROVIDER_INFO *> info;
    bool use_fallbacks = true;  // under lock
    bool freeing = false;       // under lock
};

const kvrl_predefined_provider kvrl_predefined_providers[4] = {
    {"default", kvrl_default_provider_init, true},
    {"legacy", kvrl_legacy_provider_init, false},
    {"base", kvrl_base_provider_init, false},
    {"null", kvrl_null_provider_init, false},
};

namespace {

KVRL_PROVIDER_STORE *get_provider_store(KVRL_LIB_CTX *ctx) {
    auto *store = static_cast<KVRL_PROVIDER_STORE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    if (store == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
    }
    return store;
}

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

KVRL_PROVIDER *lookup(const KVRL_PROVIDER_STORE &store, const char *name) {
    bool found = false;
    const size_t at = position_of(store, name, &found);
    return found ? store.providers[at] : nullptr;
}

// Puts a provider into its place; false when the stack cannot grow.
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

void remove_from_stack(KVRL_PROVIDER_STORE &store, const KVRL_PROVIDER *prov) {
    for (size_t k = 0; k < store.providers.size(); ++k) {
        if (store.providers[k] == prov) {
            store.providers.erase(k);
            return;
        }
    }
}

bool is_activated(const KVRL_PROVIDER *prov) {
    kvrl::MutexLock hold(kvrl::mutex_of(prov->flag_lock));
    return (prov->flags & kActivated) != 0;
}

KVRL_PROVIDER *provider_new(const char *name, KVRL_provider_init_fn init, const Pairs *params) {
    auto *prov = kvrl::create<kvrl_provider_st>();
    if (prov == nullptr) {
        return nullptr;
    }
    if ((prov->activatecnt_lock = CRYPTO_lock_create()) == nullptr ||
        (prov->opbits_lock = CRYPTO_lock_create()) == nullptr || (prov->flag_lock = CRYPTO_lock_create()) == nullptr ||
        (params != nullptr && !prov->parameters.copy_from(*params))) {
        kvrl::destroy(prov);
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    if ((prov->name = KVRL_STRDUP(name)) == nullptr) {
        kvrl::destroy(prov);
        return nullptr;
    }
    prov->init_function = init;
    return prov;
}

// The provider's reason texts, loaded under its error library number: the
// library's name (the provider's) first.  False, nothing raised, for a
// code outside the reason bits.
[[nodiscard]] bool load_reason_strings(KVRL_PROVIDER *prov, const ERR_STRING_ENTRY *reasons) {
    size_t n = 0;
    for (; reasons[n].error != 0; ++n) {
        if ((reasons[n].error & ~static_cast<uint32_t>(ERR_REASON_MASK & ~0u)) != 0 ||
            (reasons[n].error & (ERR_LIB_MASK << ERR_LIB_OFFSET)) != 0) {
            return false;
        }
    }
    auto *table = static_cast<ERR_STRING_ENTRY *>(KVRL_ZALLOC_ARRAY(n + 2, sizeof(ERR_STRING_ENTRY)));
    if (table == nullptr) {
        return false;
    }
    table[0] = {(static_cast<uint32_t>(prov->error_lib) & ERR_LIB_MASK) << ERR_LIB_OFFSET, prov->name};
    for (size_t k = 0; k < n; ++k) {
        table[k + 1] = reasons[k];
    }
    if (!ERR_load_library_strings(prov->error_lib, table)) {
        KVRL_FREE(table);
        return false;
    }
    prov->error_strings = table;
    return true;
}

void take_functions(KVRL_PROVIDER *prov, reasons_fn *reasons) {
    using kvrl::dispatch::bind;
    kvrl::dispatch::take(prov->dispatch, kvrl::dispatch::kLastWins, bind(KVRL_FUNC_PROVIDER_TEARDOWN, prov->teardown),
                         bind(KVRL_FUNC_PROVIDER_GETTABLE_PARAMS, prov->gettable_params),
                         bind(KVRL_FUNC_PROVIDER_GET_PARAMS, prov->get_params),
                         bind(KVRL_FUNC_PROVIDER_QUERY_OPERATION, prov->query_operation),
                         bind(KVRL_FUNC_PROVIDER_UNQUERY_OPERATION, prov->unquery_operation),
                         bind(KVRL_FUNC_PROVIDER_GET_REASON_STRINGS, *reasons),
                         bind(KVRL_FUNC_PROVIDER_GET_CAPABILITIES, prov->get_capabilities),
                         bind(KVRL_FUNC_PROVIDER_SELF_TEST, prov->self_test),
                         bind(KVRL_FUNC_PROVIDER_RANDOM_BYTES, prov->random_bytes));
}

void forget_functions(KVRL_PROVIDER *prov) {
    prov->teardown = nullptr;
    prov->gettable_params = nullptr;
    prov->get_params = nullptr;
    prov->get_capabilities = nullptr;
    prov->self_test = nullptr;
    prov->random_bytes = nullptr;
    prov->query_operation = nullptr;
    prov->unquery_operation = nullptr;
    prov->provctx = nullptr;
    prov->dispatch = nullptr;
}

// Runs the provider's init function with the core's table and takes what
// it handed back.  A provider without one would be a module to load: no
// module is ever loaded, so it fails as a module that cannot be found.
[[nodiscard]] bool provider_init(KVRL_PROVIDER *prov) {
    if (prov->flags & kInitialised) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return false;
    }
    if (prov->init_function == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_LIB_DSO | ERR_REASON_COMMON, "name=%s", prov->name);
        return false;
    }
    const bool m68k = !is_native_code(reinterpret_cast<const void *>(prov->init_function));
    const KVRL_DISPATCH *core = kvrl::core::table_for(prov->application, m68k);
    const KVRL_DISPATCH *out = nullptr;
    void *provctx = nullptr;
    if (!kvrl::call_app(prov->init_function, kvrl_provider_to_handle(prov), core, &out, &provctx)) {
        KVRL_RAISE_DATA(ERR_LIB_CRYPTO, ERR_R_INIT_FAIL, "name=%s", prov->name);
        return false;
    }
    prov->provctx = provctx;
    prov->dispatch = out;
    reasons_fn reasons = nullptr;
    take_functions(prov, &reasons);
    if (reasons != nullptr) {
        const ERR_STRING_ENTRY *table = kvrl::call_app(reasons, provctx);
        if (table != nullptr && !load_reason_strings(prov, table)) {
            // The provider ran its init: it is torn down again rather than
            // left holding what it made.
            if (prov->teardown != nullptr) {
                kvrl::call_app(prov->teardown, provctx);
            }
            forget_functions(prov);
            return false;
        }
    }
    prov->flags |= kInitialised;
    if (prov->random_bytes != nullptr) {
        (void)kvrl_rand_adopt_random_provider(prov->libctx, prov);
    }
    return true;
}

void flush_decoder_cache(KVRL_LIB_CTX *) {
    // No decoder cache exists yet: the decoders are not part of the library.
}

// Tells every child context that a provider became active.
[[nodiscard]] bool notify_children(KVRL_PROVIDER *prov) {
    KVRL_PROVIDER_STORE *store = get_provider_store(prov->libctx);
    if (store == nullptr) {
        return false;
    }
    bool ok = true;
    for (const ChildCb &cb : store->child_cbs) {
        ok = kvrl::call_app(cb.create, kvrl_provider_to_handle(prov), cb.cbdata) != 0 && ok;
    }
    return ok;
}

// The new activation count, or -1.
int add_activation(KVRL_PROVIDER *prov, bool lock, bool upcalls) {
    if (prov->store == nullptr && !provider_init(prov)) {
        return -1;
    }
    if (prov->ischild && upcalls && !kvrl_child_prov_up_ref_parent(prov, 1)) {
        return -1;
    }
    KVRL_PROVIDER_STORE *store = prov->store;
    const bool locking = lock && store != nullptr;
    if (locking) {
        CRYPTO_lock_shared(store->lock);
        CRYPTO_lock_exclusive(prov->flag_lock);
    }
    int count = -1;
    if (CRYPTO_locked_add(&prov->activatecnt, 1, &count, prov->activatecnt_lock)) {
        prov->flags |= kActivated;
        if (count == 1 && store != nullptr && !notify_children(prov)) {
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
int drop_activation(KVRL_PROVIDER *prov, bool upcalls, bool removechildren) {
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
                for (const ChildCb &cb : store->child_cbs) {
                    kvrl::call_app(cb.remove, kvrl_provider_to_handle(prov), cb.cbdata);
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
        if (prov->random_bytes != nullptr) {
            (void)kvrl_rand_forget_random_provider(prov->libctx, prov);
        }
    }
    if (freeparent) {
        kvrl_child_prov_free_parent(prov, 1);
    }
    return count;
}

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

int flush_method_caches(KVRL_PROVIDER *prov) {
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

// Forgets what was constructed from the provider, so that the next fetch
// constructs from the providers that remain.
int drop_methods(KVRL_PROVIDER *prov) {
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
    return drop_methods(prov);
}

void release_from_store(KVRL_PROVIDER *prov) {
    if (is_activated(prov) && drop_activation(prov, true, true) == 0) {
        drop_methods(prov);
    }
    kvrl_provider_free(prov);
}

// What the store's records of a name say together: the first init
// function given (and whether the application gave it), the first module
// path, and every record's pairs in the order they were recorded.  A name
// may have several records: the application registers its init function,
// the configuration records a path or parameters, in either order.
struct Gathered {
    KVRL_provider_init_fn init = nullptr;
    bool application = false;
    const char *path = nullptr;
};

// Under the store lock.  With pairs null the records' pairs are left out.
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

// Activates "default" when nothing else was: once per store.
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
    for (const kvrl_predefined_provider &row : kvrl_predefined_providers) {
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

}  // namespace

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
        release_from_store(prov);
    }
    store->child_cbs.clear();
    for (KVRL_PROVIDER_INFO *i : store->info) {
        kvrl_provider_info_release(i);
    }
    CRYPTO_lock_destroy(store->default_path_lock);
    CRYPTO_lock_destroy(store->lock);
    kvrl::destroy(store);
}

KVRL_PROVIDER *kvrl_provider_create(KVRL_LIB_CTX *ctx, const char *name, KVRL_provider_init_fn init,
                                    const KVRL_PARAM *params) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return nullptr;
    }
    KVRL_provider_init_fn chosen = init;
    bool application = false;
    kvrl::OwnedBlock<char> path;  // copied under the store lock
    Pairs pairs;
    if (chosen == nullptr) {
        bool predefined = false;
        for (const kvrl_predefined_provider &row : kvrl_predefined_providers) {
            if (std::strcmp(row.name, name) == 0) {
                chosen = row.init;
                predefined = true;
                break;
            }
        }
        // A predefined name keeps its own init function; the records of
        // the name still give their path and parameters.
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        Gathered info;
        if (!gather_info(*store, name, &info, params == nullptr ? &pairs : nullptr)) {
            return nullptr;
        }
        if (!predefined) {
            chosen = info.init;
            application = info.application;
        }
        if (info.path != nullptr) {
            path.reset(KVRL_STRDUP(info.path));
            if (path == nullptr) {
                return nullptr;
            }
        }
    }
    for (const KVRL_PARAM *p = params; p != nullptr && p->key != nullptr; ++p) {
        if (p->data_type == KVRL_PARAM_UTF8_TEXT && !pairs.add(p->key, static_cast<const char *>(p->data))) {
            return nullptr;
        }
    }
    KVRL_PROVIDER *prov = provider_new(name, chosen, &pairs);
    if (prov == nullptr) {
        return nullptr;
    }
    prov->application = application;
    prov->path = path.release();
    prov->libctx = ctx;
    prov->error_lib = ERR_allocate_library_number();
    return prov;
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

int kvrl_provider_random_bytes(const KVRL_PROVIDER *prov, int which, void *buf, size_t n, unsigned int strength) {
    if (prov == nullptr || prov->random_bytes == nullptr) {
        return 0;
    }
    return kvrl::call_app(prov->random_bytes, prov->provctx, which, buf, n, strength) > 0 ? 1 : 0;
}

int kvrl_provider_up_ref(KVRL_PROVIDER *prov) {
    const int ref = prov->refcnt.fetch_add(1, std::memory_order_relaxed) + 1;
    if (prov->ischild && !kvrl_child_prov_up_ref_parent(prov, 0)) {
        // Taken back as it was given: no parent reference to give back.
        prov->refcnt.fetch_sub(1, std::memory_order_acq_rel);
        return 0;
    }
    return ref;
}

void kvrl_provider_free(KVRL_PROVIDER *prov) {
    if (prov == nullptr) {
        return;
    }
    const int ref = prov->refcnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (ref > 0) {
        if (prov->ischild) {
            kvrl_child_prov_free_parent(prov, 0);
        }
        return;
    }
    if (prov->flags & kInitialised) {
        // A child provider runs on its parent's context: its parent tears it down.
        if (!prov->ischild && prov->teardown != nullptr) {
            kvrl::call_app(prov->teardown, prov->provctx);
        }
        if (prov->error_strings != nullptr) {
            ERR_unload_string_table(prov->error_lib, prov->error_strings);
            KVRL_FREE(prov->error_strings);
            prov->error_strings = nullptr;
        }
        prov->flags &= ~kInitialised;
    }
    kvrl_thread_remove_stop_handlers(prov);
    kvrl::destroy(prov);
}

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
    if (!store->info.push(info)) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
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

int kvrl_provider_set_path(KVRL_PROVIDER *prov, const char *path) {
    char *copy = nullptr;
    if (path != nullptr && (copy = KVRL_STRDUP(path)) == nullptr) {
        return 0;
    }
    KVRL_FREE(prov->path);
    prov->path = copy;
    return 1;
}

const char *kvrl_provider_get_name(const KVRL_PROVIDER *prov) { return prov->name; }
void *kvrl_provider_ctx(const KVRL_PROVIDER *prov) { return prov != nullptr ? prov->provctx : nullptr; }
KVRL_LIB_CTX *kvrl_provider_libctx(const KVRL_PROVIDER *prov) { return prov != nullptr ? prov->libctx : nullptr; }
const KVRL_DISPATCH *kvrl_provider_out_dispatch(const KVRL_PROVIDER *prov) {
    return prov != nullptr ? prov->dispatch : nullptr;
}
const KVRL_CORE_HANDLE *kvrl_provider_parent_handle(const KVRL_PROVIDER *prov) { return prov->handle; }
int kvrl_provider_is_child_provider(const KVRL_PROVIDER *prov) { return prov->ischild ? 1 : 0; }
int kvrl_provider_make_child(KVRL_PROVIDER *prov, const KVRL_CORE_HANDLE *parent) {
    prov->handle = parent;
    prov->ischild = true;
    return 1;
}
const char *kvrl_provider_get_module_file(const KVRL_PROVIDER *) { return nullptr; }
int kvrl_provider_error_library(const KVRL_PROVIDER *prov) { return prov->error_lib; }
bool kvrl_provider_is_application(const KVRL_PROVIDER *prov) { return prov->application; }
bool kvrl_provider_is_activated(const KVRL_PROVIDER *prov) { return is_activated(prov); }

const KVRL_PARAM *kvrl_provider_call_gettable_params(const KVRL_PROVIDER *prov) {
    return prov->gettable_params != nullptr ? kvrl::call_app(prov->gettable_params, prov->provctx) : nullptr;
}

int kvrl_provider_call_get_params(const KVRL_PROVIDER *prov, KVRL_PARAM params[]) {
    return prov->get_params != nullptr ? kvrl::call_app(prov->get_params, prov->provctx, params) : 0;
}

int kvrl_provider_call_get_capabilities(const KVRL_PROVIDER *prov, const char *capability, KVRL_CALLBACK cb,
                                        void *arg) {
    return prov->get_capabilities != nullptr
               ? kvrl::call_app(prov->get_capabilities, prov->provctx, capability, cb, arg)
               : 1;
}

const KVRL_ALGORITHM *kvrl_provider_call_query(KVRL_PROVIDER *prov, int operation, int *no_store) {
    return prov->query_operation != nullptr ? kvrl::call_app(prov->query_operation, prov->provctx, operation, no_store)
                                            : nullptr;
}

void kvrl_provider_call_unquery(KVRL_PROVIDER *prov, int operation, const KVRL_ALGORITHM *algs) {
    if (prov->unquery_operation != nullptr) {
        kvrl::call_app(prov->unquery_operation, prov->provctx, operation, algs);
    }
}

int kvrl_provider_run_self_test(const KVRL_PROVIDER *prov) {
    if (prov->self_test == nullptr) {
        return 1;
    }
    const int ret = kvrl::call_app(prov->self_test, prov->provctx);
    if (ret == 0) {
        drop_methods(const_cast<KVRL_PROVIDER *>(prov));
    }
    return ret;
}

int kvrl_provider_mark_operation_bit(KVRL_PROVIDER *prov, size_t n) {
    const size_t byte = n / 8;
    kvrl::MutexLock hold(kvrl::mutex_of(prov->opbits_lock));
    if (byte >= prov->operation_bits_sz) {
        auto *bits = static_cast<unsigned char *>(KVRL_REALLOC(prov->operation_bits, byte + 1));
        if (bits == nullptr) {
            return 0;
        }
        std::memset(bits + prov->operation_bits_sz, 0, byte + 1 - prov->operation_bits_sz);
        prov->operation_bits = bits;
        prov->operation_bits_sz = byte + 1;
    }
    prov->operation_bits[byte] |= static_cast<unsigned char>(1u << (n % 8));
    return 1;
}

int kvrl_provider_test_operation_bit(KVRL_PROVIDER *prov, size_t n, int *result) {
    if (result == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *result = 0;
    const size_t byte = n / 8;
    kvrl::MutexLock hold(kvrl::mutex_of(prov->opbits_lock));
    if (byte < prov->operation_bits_sz) {
        *result = (prov->operation_bits[byte] & (1u << (n % 8))) != 0 ? 1 : 0;
    }
    return 1;
}

int kvrl_provider_add_config_pair(KVRL_PROVIDER *prov, const char *name, const char *value) {
    return prov->parameters.add(name, value) ? 1 : 0;
}

int kvrl_provider_copy_config_pairs(const KVRL_PROVIDER *prov, KVRL_PARAM params[]) {
    for (const InfoPair &pair : prov->parameters.items()) {
        KVRL_PARAM *p = KVRL_PARAM_find(params, pair.name);
        if (p != nullptr && !KVRL_PARAM_set_utf8_ptr(p, pair.value)) {
            return 0;
        }
    }
    return 1;
}

int kvrl_text_to_flag(const char *text, int dflt) {
    if (text == nullptr) {
        return dflt;
    }
    if (std::strcmp(text, "1") == 0) {
        return 1;
    }
    if (std::strcmp(text, "0") == 0) {
        return 0;
    }
    for (const char *yes : {"yes", "true", "on"}) {
        if (KOVREL_str_compare_nocase(text, yes) == 0) {
            return 1;
        }
    }
    for (const char *no : {"no", "false", "off"}) {
        if (KOVREL_str_compare_nocase(text, no) == 0) {
            return 0;
        }
    }
    return dflt;
}

extern "C" int KVRL_PROVIDER_config_flag(KVRL_PROVIDER *prov, const char *name, int dflt) {
    if (prov == nullptr || name == nullptr) {
        return dflt;
    }
    const char *value = nullptr;
    for (const InfoPair &pair : prov->parameters.items()) {
        if (pair.name != nullptr && std::strcmp(pair.name, name) == 0) {
            value = pair.value;
        }
    }
    return kvrl_text_to_flag(value, dflt);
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
            if (!notify_children(prov)) {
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
        if (drop_activation(prov, true, false) == 0) {
            drop_methods(prov);
        }
        kvrl_provider_free(prov);
    }
    return 1;
}

int kvrl_provider_take_activation(KVRL_PROVIDER *prov, int upcalls, int aschild) {
    if (prov == nullptr) {
        return 0;
    }
    if (aschild && !prov->ischild) {
        return 1;
    }
    const int count = add_activation(prov, true, upcalls != 0);
    if (count <= 0) {
        return 0;
    }
    return count == 1 ? flush_method_caches(prov) : 1;
}

int kvrl_provider_release_activation(KVRL_PROVIDER *prov, int removechildren) {
    if (prov == nullptr) {
        return 0;
    }
    const int count = drop_activation(prov, true, removechildren != 0);
    if (count < 0) {
        return 0;
    }
    return count == 0 ? drop_methods_once_inactive(prov) : 1;
}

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

int kvrl_provider_for_each_active(KVRL_LIB_CTX *ctx, int (*cb)(KVRL_PROVIDER *prov, void *data), void *data) {
    auto *store = static_cast<KVRL_PROVIDER_STORE *>(kvrl_lib_ctx_get_data(ctx, KVRL_LIB_CTX_PROVIDER_STORE_INDEX));
    if (kvrl_lib_ctx_is_current_default(ctx)) {
        KOVREL_init_crypto(KOVREL_INITOPT_CONFIG, nullptr);
    }
    if (store == nullptr) {
        KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_INTERNAL_ERROR);
        return 1;
    }
    if (!start_fallbacks(store)) {
        return 0;
    }
    // Each activated provider is pinned (a reference and an activation), so
    // that the callbacks run without the store lock and may load, unload or
    // fetch.
    kvrl::Growable<KVRL_PROVIDER *> pinned;
    bool ok = true;
    {
        kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
        if (!pinned.reserve(store->providers.size())) {
            return 0;
        }
        for (KVRL_PROVIDER *prov : store->providers) {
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
            if (drop_activation(prov, false, true) == 0) {
                drop_methods_once_inactive(prov);
            }
        }
        prov->refcnt.fetch_sub(1, std::memory_order_acq_rel);
    }
    return result;
}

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

int kvrl::provider::activation_count(const KVRL_PROVIDER *prov) {
    int count = 0;
    CRYPTO_locked_load_int(const_cast<int *>(&prov->activatecnt), &count, prov->activatecnt_lock);
    return count;
}

bool kvrl::provider::fallbacks_allowed(KVRL_LIB_CTX *ctx) {
    KVRL_PROVIDER_STORE *store = get_provider_store(ctx);
    if (store == nullptr) {
        return false;
    }
    kvrl::MutexLock hold(kvrl::mutex_of(store->lock));
    return store->use_fallbacks;
}
