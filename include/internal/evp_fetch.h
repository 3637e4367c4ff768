// The generic fetch.
//
// Every algorithm is fetched: a name (or a name number) and a property
// query become a method record built from a provider's dispatch table.
// One function does it for every kind of method (kvrl_method_fetch, in
// crypto/core_fetch.cpp), told by a small record of the kind which
// operation it fetches, in which of the library context's method stores
// its methods live, and how they are made and counted:
//   - it asks the store's query cache, and answers from there;
//   - on a miss it walks the activated providers (activating "default"
//     first when nothing is), asks each for its table of the operation and
//     turns every entry into a method filed in the store, once per
//     provider and operation (the provider's operation bits remember it);
//     a table marked "no store" goes into a store of its own for that one
//     fetch;
//   - it answers from the store (or that store of one fetch) and caches
//     the answer.
// Methods are keyed by name number * 256 + operation number, and the
// caller is handed one new reference, on a cache hit as on a miss.
//
// A method record is opaque to the fetch: the kind's new-method,
// up-reference and free functions make it and count its references.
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
