// The generic fetch.
//
// Every algorithm is fetched: a name (or a name number) and a property
// query become a method record built from a provider's dispatch table.
// Three layers do it (crypto/core_fetch.cpp):
//   - kvrl_algorithm_walk asks the activated providers (activating
//     "default" first when nothing is), or one provider, for their tables
//     of an operation and hands every entry to a callback;
//   - kvrl_method_construct turns the entries into methods filed in a
//     method store through a kind's method_build_ops, once per provider and
//     operation (the provider's operation bits remember it); a table marked
//     "no store" goes into a temporary store at every call;
//   - evp_generic_fetch (inner_evp_generic_fetch) asks the EVP store's query
//     cache, constructs only on a miss, answers from the store (or the
//     temporary one) and caches the answer.  kvrl_method_fetch is the same
//     worker for the kinds whose methods live in a store of their own (the
//     encoders, decoders and store loaders), told by a kvrl_method_kind.
// Methods are keyed by name number * 256 + operation number, and the
// caller is handed one new reference, on a cache hit as on a miss.
#pragma once

#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>

struct KVRL_METHOD_STORE;
struct KVRL_PROPERTY_LIST;

// A new copy of the entry's first name, or null.
char *kvrl_algorithm_get1_first_name(const KVRL_ALGORITHM *algo);

// The method kinds' functions: make a method for an algorithm entry (with
// one reference; no_store: the method lives only in one fetch's temporary
// store, so the public up-ref and free calls count it), count and give
// back references.
using evp_new_method_fn = void *(*)(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store);
using evp_up_ref_fn = int (*)(void *method);
using evp_free_fn = void (*)(void *method);

// The method store key of a name number and an operation, or 0 when there
// is none.
int evp_method_id(int name_id, int operation);

// The walk over the providers' algorithm tables of an operation (0: every
// operation from 1 to 22), over every activated provider (provider null)
// or one provider of the same context.  Per table: reserve the store,
// precondition (result 0: nothing to do), fn for every entry,
// postcondition, unreserve.
using kvrl_algorithm_precondition_fn = int (*)(KVRL_PROVIDER *provider, int operation_id, int no_store, void *data,
                                               int *result);
using kvrl_algorithm_postcondition_fn = kvrl_algorithm_precondition_fn;
using kvrl_algorithm_reserve_fn = int (*)(int no_store, void *data);
using kvrl_algorithm_unreserve_fn = int (*)(void *data);
using kvrl_algorithm_fn = void (*)(KVRL_PROVIDER *provider, const KVRL_ALGORITHM *algo, int no_store, void *data);
void kvrl_algorithm_walk(KVRL_LIB_CTX *libctx, int operation_id, KVRL_PROVIDER *provider,
                         kvrl_algorithm_precondition_fn pre, kvrl_algorithm_reserve_fn reserve_store,
                         kvrl_algorithm_fn fn, kvrl_algorithm_unreserve_fn unreserve_store,
                         kvrl_algorithm_postcondition_fn post, void *data);

// The callbacks through which method construction builds methods of one
// kind.  A null store is the kind's main store.  construct is told whether
// the provider marked its table "no store".
struct method_build_ops {
    KVRL_METHOD_STORE *(*get_tmp_store)(void *data);
    int (*lock_store)(KVRL_METHOD_STORE *store, void *data);
    int (*unlock_store)(KVRL_METHOD_STORE *store, void *data);
    void *(*get)(KVRL_METHOD_STORE *store, const KVRL_PROVIDER **prov, void *data);
    int (*put)(KVRL_METHOD_STORE *store, void *method, const KVRL_PROVIDER *prov, const char *names,
               const char *propdef, void *data);
    void *(*construct)(const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store, void *data);
    void (*destruct)(void *method, void *data);
};

// Turns every algorithm entry of the operation's tables into a method in
// a store (once per provider and operation, remembered in the provider's
// operation bits; a no-store table into a temporary store at every call)
// and answers with what get finds, in the temporary store first.
void *kvrl_method_construct(KVRL_LIB_CTX *libctx, int operation_id, KVRL_PROVIDER **provider_rw, int force_store,
                            const method_build_ops *mcm, void *mcm_data);
int kvrl_method_construct_precondition(KVRL_PROVIDER *provider, int operation_id, int no_store, void *cbdata,
                                       int *result);
int kvrl_method_construct_postcondition(KVRL_PROVIDER *provider, int operation_id, int no_store, void *cbdata,
                                        int *result);

// The per-fetch record of the generic fetch.
struct evp_fetch_data {
    KVRL_LIB_CTX *libctx;
    int operation_id;
    int name_id;  // 0 while not yet known
    const char *names;
    const char *propquery;
    KVRL_METHOD_STORE *tmp_store;  // null until needed
    unsigned int flags;            // bit 31: a construct callback failed
    evp_new_method_fn method_from_algorithm;
    evp_up_ref_fn refcnt_up_method;
    evp_free_fn destruct_method;
};

// The worker of evp_generic_fetch and evp_generic_fetch_from_prov; the
// temporary store it may make stays in the fetch data for the caller.
void *inner_evp_generic_fetch(evp_fetch_data *methdata, KVRL_PROVIDER *prov, int operation_id, const char *name,
                              const char *properties, evp_new_method_fn new_method, evp_up_ref_fn up_ref,
                              evp_free_fn free_method);

// A kind of method, as the generic fetch sees it: the operation, the index
// of its method store among the library context's data, and the kind's
// functions.  A new kind is one such record.
struct kvrl_method_kind {
    int operation;    // KVRL_OP_*
    int store_index;  // KVRL_LIB_CTX_*_STORE_INDEX
    evp_new_method_fn new_method;
    evp_up_ref_fn up_ref;
    evp_free_fn free_method;
    int err_lib = ERR_LIB_EVP;       // the library a failed fetch raises under
    const char *what = "Algorithm";  // and the word its message names the name by
    // Text put before that message when nothing offers the name.
    const char *unsupported_hint = "";
};

// The method of the kind named name that answers properties, from every
// activated provider of ctx or, with prov, from prov alone (which belongs
// to ctx): one reference for the caller, or null with EVP "unsupported"
// (nothing offers it) or "fetch failed" raised.
void *kvrl_method_fetch(KVRL_LIB_CTX *ctx, KVRL_PROVIDER *prov, const kvrl_method_kind *kind, const char *name,
                        const char *properties);
// The worker of kvrl_method_fetch over the caller's fetch data (its
// library context in methdata->libctx); the temporary store it may make
// stays in the fetch data for the caller to free.
void *inner_kvrl_method_fetch(evp_fetch_data *methdata, KVRL_PROVIDER *prov, const kvrl_method_kind *kind,
                              const char *name, const char *properties);
// Constructs every method of the kind from every activated provider and
// calls fn(method, arg) for each; raises nothing.
void kvrl_method_do_all(KVRL_LIB_CTX *ctx, const kvrl_method_kind *kind, void (*fn)(void *method, void *arg),
                        void *arg);

// The generic fetch of the envelope's kinds, given by their functions (the
// kinds' own code passes its record to kvrl_method_fetch): a method holding
// one reference for the caller, or null with "unsupported" (nothing offers
// it) or "fetch failed" raised.
void *evp_generic_fetch(KVRL_LIB_CTX *ctx, int operation, const char *name, const char *properties,
                        evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method);
// The same from one provider, in its context.
void *evp_generic_fetch_from_prov(KVRL_PROVIDER *prov, int operation, const char *name, const char *properties,
                                  evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method);
// Constructs every method of the operation from every activated provider
// and calls user_fn(method, arg) for each; raises nothing.
void evp_generic_do_all(KVRL_LIB_CTX *ctx, int operation, void (*user_fn)(void *method, void *arg), void *user_arg,
                        evp_new_method_fn new_method, evp_up_ref_fn up_ref, evp_free_fn free_method);

// 1 when number is the number of name in the name map of the provider's
// context (the default context without a provider).
int evp_is_a(KVRL_PROVIDER *prov, int number, const char *legacy_name, const char *name);
// Calls fn(name, data) for every name of the number; 1 when one was passed.
int evp_names_do_all(KVRL_PROVIDER *prov, int number, void (*fn)(const char *name, void *data), void *data);

// The provider framework's side of the EVP method store: flushing its
// query cache and removing a provider's methods.
int evp_store_flush_cache(KVRL_LIB_CTX *ctx);
int evp_store_remove_provider_methods(KVRL_PROVIDER *prov);

// The default property query of a context.
int evp_set_default_properties_int(KVRL_LIB_CTX *ctx, const char *propq, int loadconfig, int mirrored);
int evp_set_parsed_default_properties(KVRL_LIB_CTX *ctx, KVRL_PROPERTY_LIST *def_prop, int loadconfig, int mirrored);
int evp_default_properties_merge(KVRL_LIB_CTX *ctx, const char *propq, int loadconfig);
// A new copy of the default query as text (empty when none), or null.
char *evp_get_global_properties_str(KVRL_LIB_CTX *ctx, int loadconfig);
int evp_default_properties_set_fips_int(KVRL_LIB_CTX *ctx, int enable, int loadconfig);
