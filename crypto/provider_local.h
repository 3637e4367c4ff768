// The records behind provider objects, provider information and the
// provider store, and the steps the provider framework's files share:
//
//   provider_core.cpp        provider objects: creation, init, references,
//                            accessors, calls into the provider, operation
//                            bits, configuration pairs
//   provider_store.cpp       the store of a context: the sorted providers,
//                            lookup, adding, the module directory
//   provider_info.cpp        the records of providers to be loaded later
//   provider_activation.cpp  activation and deactivation, the flushing of
//                            method caches, the walk over the activated
//                            providers
//   provider_fallbacks.cpp   the predefined providers and the fallback rule
//   provider_child_cbs.cpp   the child callbacks that keep child contexts
//                            in step with their parent
//
// The lock order is the one of internal/provider.h.
#pragma once

#include "internal/dso.h"

#include "internal/provider.h"

#include <kovrel/err.h>

#include "internal/dso.h"
#include "internal/err.h"
#include "internal/growable.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <atomic>
#include <cstdint>

namespace kvrl::provider {

// infopair_clone and infopair_release in the generic stack's shapes.
inline void *infopair_copy_fn(const void *p) { return infopair_clone(static_cast<const infopair *>(p)); }
inline void infopair_free_fn(void *p) { infopair_release(static_cast<infopair *>(p)); }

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

struct ChildCb {
    const KVRL_PROVIDER *prov;  // the provider whose child context registered
    kvrl_child_create_cb create;
    kvrl_child_remove_cb remove;
    kvrl_child_global_props_cb global_props;
    void *cbdata;
};

}  // namespace kvrl::provider

struct kvrl_provider_st {
    uint32_t flags = 0;  // under flag_lock
    CRYPTO_LOCK *flag_lock = nullptr;
    std::atomic<int> refcnt{1};
    CRYPTO_LOCK *activatecnt_lock = nullptr;
    int activatecnt = 0;  // through CRYPTO_locked_add only
    char *name = nullptr;
    char *path = nullptr;
    DSO *module = nullptr;  // the loaded module of a provider without an init function
    KVRL_provider_init_fn init_function = nullptr;
    bool application = false;
    KOVREL_SK *parameters = nullptr;  // of infopair
    KVRL_LIB_CTX *libctx = nullptr;
    KVRL_PROVIDER_STORE *store = nullptr;
    int error_lib = 0;
    ERR_STRING_ENTRY *error_strings = nullptr;
    kvrl::provider::teardown_fn teardown = nullptr;
    kvrl::provider::gettable_fn gettable_params = nullptr;
    kvrl::provider::get_params_fn get_params = nullptr;
    kvrl::provider::get_caps_fn get_capabilities = nullptr;
    kvrl::provider::self_test_fn self_test = nullptr;
    kvrl::provider::random_fn random_bytes = nullptr;
    kvrl::provider::query_fn query_operation = nullptr;
    kvrl::provider::unquery_fn unquery_operation = nullptr;
    unsigned char *operation_bits = nullptr;
    size_t operation_bits_sz = 0;
    CRYPTO_LOCK *opbits_lock = nullptr;
    const KVRL_CORE_HANDLE *handle = nullptr;  // a child provider's parent
    bool ischild = false;
    void *provctx = nullptr;
    const KVRL_DISPATCH *dispatch = nullptr;

    ~kvrl_provider_st() {
        DSO_free(module);
        KVRL_FREE(name);
        KVRL_FREE(path);
        KVRL_FREE(operation_bits);
        KOVREL_sk_release_all(parameters, kvrl::provider::infopair_free_fn);
        CRYPTO_lock_destroy(flag_lock);
        CRYPTO_lock_destroy(activatecnt_lock);
        CRYPTO_lock_destroy(opbits_lock);
    }
};

struct KVRL_PROVIDER_STORE {
    KVRL_LIB_CTX *ctx = nullptr;
    KOVREL_SK *providers = nullptr;  // ordered by provider_order_by_name when sorted
    KOVREL_SK *child_cbs = nullptr;  // of ChildCb records
    CRYPTO_LOCK *default_path_lock = nullptr;
    CRYPTO_LOCK *lock = nullptr;
    char *default_path = nullptr;
    KVRL_PROVIDER_INFO *provinfo = nullptr;  // registered records, grown 10 at a time
    size_t numprovinfo = 0;
    size_t provinfosz = 0;
    bool use_fallbacks = true;  // under lock
    bool freeing = false;       // under lock
};

namespace kvrl::provider {

// The store.
KVRL_PROVIDER_STORE *get_provider_store(KVRL_LIB_CTX *ctx);
// The provider of that name in the store's stack, or null; under the
// store lock.  The stack is searched as it stands (in order when sorted).
KVRL_PROVIDER *lookup(KVRL_PROVIDER_STORE &store, const char *name);
// The providers stack and the child-callback records.
inline int provider_count(const KVRL_PROVIDER_STORE &store) { return KOVREL_sk_count(store.providers); }
inline KVRL_PROVIDER *provider_at(const KVRL_PROVIDER_STORE &store, int i) {
    return static_cast<KVRL_PROVIDER *>(KOVREL_sk_get(store.providers, i));
}
inline int child_cb_count(const KVRL_PROVIDER_STORE &store) { return KOVREL_sk_count(store.child_cbs); }
inline ChildCb *child_cb_at(const KVRL_PROVIDER_STORE &store, int i) {
    return static_cast<ChildCb *>(KOVREL_sk_get(store.child_cbs, i));
}

// Provider objects.
bool is_activated(const KVRL_PROVIDER *prov);
KVRL_PROVIDER *provider_new(const char *name, KVRL_provider_init_fn init, const KOVREL_SK *params);
// Calls the provider's teardown, when it has one.
void provider_call_teardown(const KVRL_PROVIDER *prov);
// Runs the provider's init function with the core's table and takes what
// it handed back.
// 1, or -1 with the reason raised.
[[nodiscard]] int provider_init(KVRL_PROVIDER *prov);

// Activation: the new activation count, or -1.
int provider_add_activation(KVRL_PROVIDER *prov, int lock, int upcalls);
int provider_drop_activation(KVRL_PROVIDER *prov, int upcalls, int removechildren);
// Forgets what was constructed from the provider.
int provider_drop_methods(KVRL_PROVIDER *prov);
void flush_decoder_cache(KVRL_LIB_CTX *ctx);

// Provider information: what the store's records of a name say together,
// the first init function given (and whether the application gave it),
// the first module path, and every record's pairs in the order they were
// recorded.  A name may have several records: the application registers
// its init function, the configuration records a path or parameters, in
// either order; reading only the first record would drop what the others
// say (the configured parameters of a provider registered before the
// configuration was read).
struct Gathered {
    KVRL_provider_init_fn init = nullptr;
    bool application = false;
    const char *path = nullptr;
};
// Under the store lock.  With pairs null the records' pairs are left out.
[[nodiscard]] bool gather_info(const KVRL_PROVIDER_STORE &store, const char *name, Gathered *out, KOVREL_SK **pairs);

// Activates "default" when nothing else was: once per store.
[[nodiscard]] int provider_start_fallbacks(KVRL_PROVIDER_STORE *store);

// Tells every child context that a provider became active.
[[nodiscard]] int provider_notify_children(KVRL_PROVIDER *prov);

}  // namespace kvrl::provider
