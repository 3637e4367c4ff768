// The key-exchange method (EVP_KEYEXCH): the record a provider offers for
// the derive operation; the key context reaches it through the derive
// group's kind (kvrl_evp_keyexch_op).
#pragma once

#include <kovrel/pkey.h>

#include "internal/evp.h"
#include "internal/evp_pkey_op.h"

// Holds a reference-counted header and the provider's functions, which work on the state newctx
// returns until freectx ends it. The record starts zeroed, so a function the provider leaves out
// stays null and must be tested before a call.
struct evp_keyexch_st {
    kvrl_evp_pkey_method_head h;
    void *(*newctx)(void *provctx);                                                     // 1
    int (*init)(void *ctx, void *provkey, const KVRL_PARAM params[]);                   // 2
    int (*set_peer)(void *ctx, void *provkey);                                          // 4
    int (*derive)(void *ctx, unsigned char *secret, size_t *secretlen, size_t outlen);  // 3
    void (*freectx)(void *ctx);                                                         // 5
    void *(*dupctx)(void *ctx);                                                         // 6
    // When this is null, the shared set_ctx_params helper returns 1 though nothing was set.
    int (*set_ctx_params)(void *ctx, const KVRL_PARAM params[]);                        // 7
    // ctx is null when the method's own table is asked for, so only provctx can be relied on.
    const KVRL_PARAM *(*settable_ctx_params)(void *ctx, void *provctx);                 // 8
    int (*get_ctx_params)(void *ctx, KVRL_PARAM params[]);                              // 9
    const KVRL_PARAM *(*gettable_ctx_params)(void *ctx, void *provctx);                 // 10
    void *(*derive_skey)(void *ctx, const char *key_type, void *provctx, KVRL_CALLBACK import, size_t keylen,
                         const KVRL_PARAM params[]);  // 11
};
