/*
 * Kovrel library contexts and providers.
 *
 * A library context holds providers and everything fetched from them; a
 * null context means the calling task's current default: the context the
 * task chose with KVRL_LIB_CTX_set0_default, else the opener's global
 * default context, which is set up on first use.
 *
 * A provider offers algorithm implementations.  Four are built in:
 * "default" (loaded by itself, as a fallback, when a context's first
 * fetch finds no provider activated), "base", "legacy" and "null";
 * applications add their own with KVRL_PROVIDER_add_builtin.  Each
 * activation is counted; a provider stays active, and its algorithms
 * fetchable, until its last activation is released.  No provider is ever
 * loaded from a file: a name that is neither built in nor added fails to
 * load.
 */
#ifndef KOVREL_PROVIDER_H
#define KOVREL_PROVIDER_H

#include <stddef.h>
#include <stdint.h>

#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The objects of a context, by KVRL_LIB_CTX_get_data index (opaque to
 * applications; the other indexes answer null). */
#define KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX 0
#define KVRL_LIB_CTX_PROVIDER_STORE_INDEX 1
#define KVRL_LIB_CTX_PROPERTY_DEFN_INDEX 2
#define KVRL_LIB_CTX_PROPERTY_STRING_INDEX 3
#define KVRL_LIB_CTX_NAMEMAP_INDEX 4
#define KVRL_LIB_CTX_DRBG_INDEX 5
#define KVRL_LIB_CTX_DRBG_NONCE_INDEX 6
#define KVRL_LIB_CTX_ENCODER_STORE_INDEX 10
#define KVRL_LIB_CTX_DECODER_STORE_INDEX 11
#define KVRL_LIB_CTX_SELF_TEST_CB_INDEX 12
#define KVRL_LIB_CTX_GLOBAL_PROPERTIES 14
#define KVRL_LIB_CTX_STORE_LOADER_STORE_INDEX 15
#define KVRL_LIB_CTX_PROVIDER_CONF_INDEX 16
#define KVRL_LIB_CTX_BIO_CORE_INDEX 17
#define KVRL_LIB_CTX_CHILD_PROVIDER_INDEX 18
#define KVRL_LIB_CTX_DECODER_CACHE_INDEX 20
#define KVRL_LIB_CTX_COMP_METHODS 21
#define KVRL_LIB_CTX_INDICATOR_CB_INDEX 22
#define KVRL_LIB_CTX_SSL_CONF_IMODULE 23

/* The callback of KVRL_PROVIDER_do_all: 1 to go on, 0 to stop. */
typedef int (*KVRL_PROVIDER_do_all_fn)(KVRL_PROVIDER *provider, void *cbdata);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/provider.h>

#endif
