// What the provider framework's objects need of their library context: the
// per-context object indexes, the context lock and the default-context test.
//
// The context record holds, so far, the objects of the provider framework
// that exist: the name map, the property string tables, the definition
// cache, the default query and the envelope layer's method store.  Each is
// made and released by its own module; kvrl_lib_ctx_setup makes them in the
// context's fixed order and kvrl_lib_ctx_teardown releases them in its
// fixed order.  The other objects of a context (providers, random data,
// configuration, extra data, ...) join the record as they are built.
#pragma once

#include <kovrel/crypto.h>

struct KVRL_NAMEMAP;
struct KVRL_METHOD_STORE;
struct KVRL_PROPERTY_STRINGS;
struct KVRL_DEFN_CACHE;
struct KVRL_CTX_DEFAULT_PROPS;

// The object indexes of kvrl_lib_ctx_get_data.
enum : int {
    KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX = 0,
    KVRL_LIB_CTX_PROVIDER_STORE_INDEX = 1,
    KVRL_LIB_CTX_PROPERTY_DEFN_INDEX = 2,
    KVRL_LIB_CTX_PROPERTY_STRING_INDEX = 3,
    KVRL_LIB_CTX_NAMEMAP_INDEX = 4,
    KVRL_LIB_CTX_GLOBAL_PROPERTIES = 14,
};

struct kvrl_lib_ctx_st {
    CRYPTO_LOCK *lock;
    KVRL_METHOD_STORE *evp_method_store;
    KVRL_PROPERTY_STRINGS *property_strings;
    KVRL_NAMEMAP *namemap;
    KVRL_DEFN_CACHE *property_defns;
    KVRL_CTX_DEFAULT_PROPS *global_properties;
};

// Makes the context's objects into a zeroed record; 1, or 0 with the record
// zeroed again and nothing left allocated.
int kvrl_lib_ctx_setup(KVRL_LIB_CTX *ctx);
// Releases every object present and the lock; the record is zeroed.
void kvrl_lib_ctx_teardown(KVRL_LIB_CTX *ctx);

// The object of an index, or null (no context, no such object).  A null
// context means the calling thread's current default.
void *kvrl_lib_ctx_get_data(KVRL_LIB_CTX *ctx, int index);
// 1 when ctx is null or the calling thread's current default context.
int kvrl_lib_ctx_is_current_default(KVRL_LIB_CTX *ctx);
