// Provider objects, the provider store of a library context, activation,
// the fallback rule and the child callbacks that keep child contexts in
// step with their parent.
//
// A provider object records one provider in one context: its name, its
// init function, what that handed back, its references (atomic) and its
// activations (counted under its activation lock).  Its first activation
// runs its init function; it joins the store afterwards.  Each context's
// store keeps its providers sorted by name, the information of providers
// registered for a later load, and the child callbacks.
//
// Lock order: the store lock, then a provider's flag lock, then its
// activation lock (innermost, held only to change the count).  The
// operation-bits lock and the module-directory lock are never taken with
// another of these held.
//
// Every call of a provider's functions goes through the callback bridge:
// an application's provider may be 68k code; the built-in providers'
// functions are the library's own and the bridge calls them directly.
#pragma once

#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>
#include <kovrel/provider.h>
#include <kovrel/stack.h>

#include <cstddef>
#include <cstdint>

struct dso_st;
typedef struct dso_st DSO;

struct KVRL_PROVIDER_STORE;
struct KVRL_CHILD_PROV_DATA;

// A configuration pair: two owned strings, either of which may be null.
struct infopair {
    char *name;
    char *value;
};
// Copies name and value and appends the pair to *stack, made on first use:
// 1, or 0 (a failed append raises "CRYPTO lib" and frees the pair).
int infopair_add(KOVREL_SK **stack, const char *name, const char *value);
// A copy of the pair (either string may be null), or null.
infopair *infopair_clone(const infopair *src);
// Frees both strings and the pair; null does nothing.
void infopair_release(infopair *pair);

// A provider that can be loaded by name: registered by
// KVRL_PROVIDER_add_builtin (or configuration), or one of the predefined
// built-in providers.  The record owns its strings and its pairs; the
// store keeps its records by value.
struct KVRL_PROVIDER_INFO {
    char *name;
    char *path;
    KVRL_provider_init_fn init;
    KOVREL_SK *parameters;  // of infopair, or null while there are none
    uint32_t flags;         // KVRL_PROVIDER_INFO_FALLBACK
};
constexpr uint32_t KVRL_PROVIDER_INFO_FALLBACK = 1u << 31;

// The predefined providers, information records without path or pairs:
// "default" (the fallback), "legacy", "base", "null".
extern const KVRL_PROVIDER_INFO provider_predefined_table[4];

// Creation, lookup, references.
KVRL_PROVIDER *kvrl_provider_create(KVRL_LIB_CTX *ctx, const char *name, KVRL_provider_init_fn init,
                                    const KVRL_PARAM *params);
// A new reference to the provider of that name in the context's store, or
// null (nothing raised).  With noconfig clear and the default context, the
// configuration stage runs first.
KVRL_PROVIDER *kvrl_provider_find(KVRL_LIB_CTX *ctx, const char *name, int noconfig);
int kvrl_provider_up_ref(KVRL_PROVIDER *prov);
// The provider's random-bytes function (which: 0 public, 1 private): 1, or
// 0 when it fails or the provider has none.
int kvrl_provider_random_bytes(const KVRL_PROVIDER *prov, int which, void *buf, size_t n, unsigned int strength);
void kvrl_provider_free(KVRL_PROVIDER *prov);
// Replaces the path of the module the provider would come from (a copy,
// or null); 0 when the copy fails.
int kvrl_provider_set_path(KVRL_PROVIDER *prov, const char *path);

// Provider information: what the store keeps for a name to be loaded
// later.  A record holds a name, a module path (or null), an init function
// (or null) and configuration pairs.  A name may have several records (the
// application registers an init function, the configuration records a path
// or parameters, in either order): a provider made under that name takes
// the first init function and the first path of its records and the pairs
// of all of them, in the order they were recorded; a predefined name keeps
// its own init function.
int kvrl_provider_info_add_pair(KVRL_PROVIDER_INFO *info, const char *name, const char *value);
// Appends a copy of the record to the context's store, which takes over
// its strings and pairs: 1, or 0 with them still the caller's.
int kvrl_provider_info_add_to_store(KVRL_LIB_CTX *ctx, KVRL_PROVIDER_INFO *info);
// Frees the record's name, path and pairs (not the record itself).
void kvrl_provider_info_release(KVRL_PROVIDER_INFO *info);

// The store.
KVRL_PROVIDER_STORE *kvrl_provider_store_create(KVRL_LIB_CTX *ctx);
void kvrl_provider_store_release(KVRL_PROVIDER_STORE *store);

// Accessors (null-safe where a null answer makes sense).
const char *kvrl_provider_get_name(const KVRL_PROVIDER *prov);
void *kvrl_provider_ctx(const KVRL_PROVIDER *prov);
KVRL_LIB_CTX *kvrl_provider_libctx(const KVRL_PROVIDER *prov);
const KVRL_DISPATCH *kvrl_provider_out_dispatch(const KVRL_PROVIDER *prov);
const KVRL_CORE_HANDLE *kvrl_provider_parent_handle(const KVRL_PROVIDER *prov);
int kvrl_provider_is_child_provider(const KVRL_PROVIDER *prov);
int kvrl_provider_make_child(KVRL_PROVIDER *prov, const KVRL_CORE_HANDLE *parent);
// The provider's module and its file name (the shared-object layer's
// answer): no module is ever loaded, so the module is null and asking for
// its file name leaves the shared-object layer's "passed a null parameter".
DSO *kvrl_provider_get_module(const KVRL_PROVIDER *prov);
const char *kvrl_provider_get_module_file(const KVRL_PROVIDER *prov);
int kvrl_provider_error_library(const KVRL_PROVIDER *prov);
// Whether the provider is application code (its init function was given
// by the application): then its core table holds entries that install the
// opener's data base.
bool kvrl_provider_is_application(const KVRL_PROVIDER *prov);
// Whether the provider is activated (its flag, read under its flag lock).
bool kvrl_provider_is_activated(const KVRL_PROVIDER *prov);

// The provider as a core handle, and back.
inline const KVRL_CORE_HANDLE *kvrl_provider_to_handle(const KVRL_PROVIDER *prov) {
    return reinterpret_cast<const KVRL_CORE_HANDLE *>(prov);
}
inline KVRL_PROVIDER *kvrl_provider_from_handle(const KVRL_CORE_HANDLE *handle) {
    return reinterpret_cast<KVRL_PROVIDER *>(const_cast<KVRL_CORE_HANDLE *>(handle));
}

// Calls into the provider.
const KVRL_PARAM *kvrl_provider_call_gettable_params(const KVRL_PROVIDER *prov);
int kvrl_provider_call_get_params(const KVRL_PROVIDER *prov, KVRL_PARAM params[]);
int kvrl_provider_call_get_capabilities(const KVRL_PROVIDER *prov, const char *capability, KVRL_CALLBACK cb, void *arg);
const KVRL_ALGORITHM *kvrl_provider_call_query(KVRL_PROVIDER *prov, int operation, int *no_store);
void kvrl_provider_call_unquery(KVRL_PROVIDER *prov, int operation, const KVRL_ALGORITHM *algs);
int kvrl_provider_run_self_test(const KVRL_PROVIDER *prov);

// Operation bits: bit n set when operation n's methods were constructed
// from the provider.
int kvrl_provider_mark_operation_bit(KVRL_PROVIDER *prov, size_t n);
int kvrl_provider_test_operation_bit(KVRL_PROVIDER *prov, size_t n, int *result);

// Activation.
int kvrl_provider_add_to_store(KVRL_PROVIDER *prov, KVRL_PROVIDER **actual, int retain_fallbacks);
int kvrl_provider_take_activation(KVRL_PROVIDER *prov, int upcalls, int aschild);
int kvrl_provider_release_activation(KVRL_PROVIDER *prov, int removechildren);
int kvrl_provider_start_fallbacks_in(KVRL_LIB_CTX *ctx);
int kvrl_provider_store_stop_fallbacks(KVRL_LIB_CTX *ctx);
// Calls cb(provider, data) for every activated provider, each pinned by a
// reference and an activation of its own, outside the store lock.  1, or 0
// when the walk failed or cb returned 0.
int kvrl_provider_for_each_active(KVRL_LIB_CTX *ctx, int (*cb)(KVRL_PROVIDER *prov, void *data), void *data);

// Child callbacks (the core's upcalls 105 and 106).
using kvrl_child_create_cb = int (*)(const KVRL_CORE_HANDLE *provider, void *cbdata);
using kvrl_child_remove_cb = int (*)(const KVRL_CORE_HANDLE *provider, void *cbdata);
using kvrl_child_global_props_cb = int (*)(const char *props, void *cbdata);
int kvrl_provider_register_child_cbs(const KVRL_CORE_HANDLE *handle, kvrl_child_create_cb create,
                                     kvrl_child_remove_cb remove, kvrl_child_global_props_cb global_props,
                                     void *cbdata);
void kvrl_provider_deregister_child_cbs(const KVRL_CORE_HANDLE *handle);
int kvrl_provider_push_default_props(KVRL_LIB_CTX *ctx, const char *props);

// Child contexts.
KVRL_CHILD_PROV_DATA *kvrl_child_prov_data_new(KVRL_LIB_CTX *ctx);
void kvrl_child_prov_data_free(KVRL_CHILD_PROV_DATA *data);
int kvrl_child_prov_setup(KVRL_LIB_CTX *ctx, const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in);
void kvrl_child_prov_teardown(KVRL_LIB_CTX *ctx);
int kvrl_child_prov_up_ref_parent(KVRL_PROVIDER *prov, int activate);
int kvrl_child_prov_free_parent(KVRL_PROVIDER *prov, int deactivate);

namespace kvrl::provider {

// For the tests: the activation count and whether the fallback rule is
// still on.
int activation_count(const KVRL_PROVIDER *prov);
bool fallbacks_allowed(KVRL_LIB_CTX *ctx);

}  // namespace kvrl::provider
