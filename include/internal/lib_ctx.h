// The library context: the record of a context's objects, the fixed order
// in which they are made and released, the object indexes, the default
// contexts and the context lock.
//
// Each object of a context is made and released by its own module;
// kvrl_lib_ctx_setup makes them in the context's fixed order (so that an
// object may use those made before it) and kvrl_lib_ctx_teardown releases
// them in its own order: the provider store goes before the method stores
// and the name map, since freeing it deactivates providers, which take
// their methods out of the stores.
//
// Every opener has a global default context, a whole record in the
// opener's data, set up on first use; a task may choose another context as
// its own default.  A context that some task uses as its default stays
// alive while it does: KVRL_LIB_CTX_free of such a context only marks it,
// and the last task to stop using it frees it.
#pragma once

#include <kovrel/conf.h>
#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/provider.h>
#include <kovrel/stack.h>

#include "internal/ex_data.h"

#include <cstdint>

struct KVRL_NAMEMAP;
struct KVRL_METHOD_STORE;
struct KVRL_PROPERTY_STRINGS;
struct KVRL_DEFN_CACHE;
struct KVRL_CTX_DEFAULT_PROPS;
struct KVRL_PROVIDER_STORE;
struct KVRL_CHILD_PROV_DATA;
struct KVRL_SELF_TEST_SLOT;
struct KVRL_INDICATOR_SLOT;
struct BIO_CORE_UPCALLS;
namespace kvrl::conf {
struct ProviderConfState;
}

// The fields in the order of the context's description; the objects that
// their modules do not build yet (random data, the nonce data of the
// deterministic generators, the decoder cache) stay null.
struct kvrl_lib_ctx_st {
    CRYPTO_LOCK *lock;
    CRYPTO_EX_REGISTRY ex_data;  // embedded, not a pointer
    void *ssl_conf_module;       // the TLS configuration module instance linked to the context
    KVRL_PROPERTY_STRINGS *property_strings;
    KVRL_METHOD_STORE *evp_method_store;
    KVRL_PROVIDER_STORE *provider_store;
    KVRL_NAMEMAP *namemap;
    KVRL_DEFN_CACHE *property_defns;
    KVRL_CTX_DEFAULT_PROPS *global_properties;
    void *rand_data;
    void *drbg_nonce;
    kvrl::conf::ProviderConfState *provider_conf;
    BIO_CORE_UPCALLS *bio_core;
    KVRL_CHILD_PROV_DATA *child_provider;
    KVRL_METHOD_STORE *decoder_store;
    void *decoder_cache;
    KVRL_METHOD_STORE *encoder_store;
    KVRL_METHOD_STORE *store_loader_store;
    KVRL_SELF_TEST_SLOT *self_test;
    KVRL_INDICATOR_SLOT *indicator;
    KOVREL_SK *compression_methods;  // always empty
    int32_t is_child;
    int32_t conf_diagnostics;
};

// Makes the context's objects into a zeroed record, in their fixed order.
// 1, or 0 with the record zeroed again and nothing left allocated.
int kvrl_lib_ctx_setup(KVRL_LIB_CTX *ctx);
// Releases the objects present (not the lock, nor the extra-data
// registry), in their fixed order, each field cleared.
void kvrl_lib_ctx_teardown(KVRL_LIB_CTX *ctx);

// ctx itself, or (null) the calling task's current default: its own, else
// the opener's global default (set up here on first use); null when there
// is none.  Declared with the thread-local slots as well, which use it.
extern "C" KVRL_LIB_CTX *kvrl_lib_ctx_get_concrete(KVRL_LIB_CTX *ctx);

// The object of an index (no context, no such object).  A null
// context means the calling task's current default.
void *kvrl_lib_ctx_get_data(KVRL_LIB_CTX *ctx, int index);
// 1 when ctx is null or the calling task's current default context.
int kvrl_lib_ctx_is_current_default(KVRL_LIB_CTX *ctx);
// For a context: 1 when it is the opener's global default; for null: 1
// when the calling task's current default is.
int kvrl_lib_ctx_is_the_global_default(KVRL_LIB_CTX *ctx);
int kvrl_lib_ctx_is_child_context(KVRL_LIB_CTX *ctx);
// The context lock, for the objects that ask for it.  1, or 0 when there is
// no context.
int kvrl_lib_ctx_lock_exclusive(KVRL_LIB_CTX *ctx);
int kvrl_lib_ctx_lock_shared(KVRL_LIB_CTX *ctx);
int kvrl_lib_ctx_lock_release(KVRL_LIB_CTX *ctx);
// The context's extra-data registry, or null.
CRYPTO_EX_REGISTRY *kvrl_lib_ctx_get_ex_data_global(KVRL_LIB_CTX *ctx);
// A fixed text naming the kind of context, for the fetch's messages.
const char *kvrl_lib_ctx_get_descriptor(KVRL_LIB_CTX *ctx);
// The link between a context and the "ssl_conf" configuration instance
// whose TLS command sections the TLS layer reads through it (index
// KVRL_LIB_CTX_SSL_CONF_IMODULE).  Link: 0 when either is null or the
// context is linked already; else both sides are set, 1.  Unlink: exactly
// one of the two is given (0 otherwise); the link is cleared on both sides
// (an instance not linked to its context only loses its back-link), 1.
// Freeing a context unlinks it, so an instance never points at a context
// that is gone.
int kvrl_lib_ctx_link_ssl_conf_module(KVRL_LIB_CTX *ctx, CONF_IMODULE *md);
int kvrl_lib_ctx_unlink_ssl_conf_module(KVRL_LIB_CTX *ctx, CONF_IMODULE *md);
// The library clean-up's part: the opener's global default context goes.
void kvrl_lib_ctx_default_deinit(void);
// The random clean-up's part, ahead of the rest of the context: frees the
// global default context's random data and clears its field.
void kvrl_lib_ctx_default_free_rand(void);

// A context as the core names it to a provider, and back.
inline KVRL_CORE_CTX *kvrl_lib_ctx_to_core(KVRL_LIB_CTX *ctx) { return reinterpret_cast<KVRL_CORE_CTX *>(ctx); }
inline KVRL_LIB_CTX *kvrl_lib_ctx_from_core(const KVRL_CORE_CTX *ctx) {
    return reinterpret_cast<KVRL_LIB_CTX *>(const_cast<KVRL_CORE_CTX *>(ctx));
}
