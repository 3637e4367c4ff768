// Method construction and the generic fetch.
//
// Every algorithm is fetched: a name (or a name number) and a property
// query become a method record built from a provider's dispatch table.
// Three layers do it:
//   - the algorithm walk asks the activated providers (activating
//     "default" first when nothing is) for their algorithm tables of an
//     operation;
//   - method construction turns every entry of those tables into a method
//     and files it in a method store, once per provider and operation
//     (the provider's operation bits remember it), tables marked "no
//     store" into a store of their own for one fetch;
//   - the generic fetch asks the query cache, then the store, and
//     constructs only on a miss.  It keys methods by name number * 256 +
//     operation number and hands the caller one new reference to the
//     method, on a cache hit as on a miss.
//
// A method record is opaque to the fetch: the caller's new-method,
// up-reference and free functions make it and count its references.
#pragma once

#include <kovrel/core.h>
#include <kovrel/crypto.h>

struct KVRL_METHOD_STORE;
struct KVRL_PROPERTY_LIST;

// The walk of the providers' algorithm tables: for each activated
// provider (or only prov, when it belongs to ctx) and each operation of
// the range (operation, or 1 to 22 for 0): reserve_store(no_store, data),
// precondition(prov, operation, no_store, data, &result) (result 0: skip
// the table), fn(prov, entry, no_store, data) for every entry,
// postcondition likewise, unreserve_store(data).  A negative table result
// ends the walk.
struct kvrl_algorithm_walk_ops {
    int (*reserve_store)(int no_store, void *data);
    int (*unreserve_store)(void *data);
    int (*precondition)(KVRL_PROVIDER *prov, int operation, int no_store, void *data, int *result);
    void (*fn)(KVRL_PROVIDER *prov, const KVRL_ALGORITHM *algo, int no_store, void *data);
    int (*postcondition)(KVRL_PROVIDER *prov, int operation, int no_store, void *data, int *result);
};
void kvrl_algorithm_walk(KVRL_LIB_CTX *ctx, int operation, KVRL_PROVIDER *prov, const kvrl_algorithm_walk_ops *ops,
                         void *data);

// A new copy of the entry's first name, or null.
char *kvrl_algorithm_get1_first_name(const KVRL_ALGORITHM *algo);

// The callbacks through which method construction builds methods of one
// kind.  A null store means the kind's main store.
struct kvrl_method_construct_method {
    void *(*get_tmp_store)(void *data);
    int (*lock_store)(void *store, void *data);
    int (*unlock_store)(void *store, void *data);
    void *(*get)(void *store, const KVRL_PROVIDER **prov, void *data);
    int (*put)(void *store, void *method, const KVRL_PROVIDER *prov, const char *name, const char *propdef, void *data);
    // no_store: the method goes into the fetch's temporary store only.
    void *(*construct)(const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store, void *data);
    void (*destruct)(void *method, void *data);
};
// The method the fetch wants, after constructing what was not constructed
// yet, holding one reference; or null.
void *kvrl_method_construct(KVRL_LIB_CTX *ctx, int operation, KVRL_PROVIDER **prov, int force_store,
                            const kvrl_method_construct_method *mcm, void *data);
int kvrl_method_construct_precondition(KVRL_PROVIDER *prov, int operation, int no_store, void *data, int *result);
int kvrl_method_construct_postcondition(KVRL_PROVIDER *prov, int operation, int no_store, void *data, int *result);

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

// The generic fetch: a method holding one reference for the caller, or
// null with "unsupported" (nothing offers it) or "fetch failed" raised.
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
