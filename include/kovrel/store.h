/*
 * Kovrel object stores: keys, parameters, certificates, CRLs, symmetric
 * keys and names read from a location given as a URI, one object at a
 * time, whatever the location holds.
 *
 * KVRL_STORE_open_ex fetches the store loader of the URI's scheme from the
 * providers (every built-in provider offers "file": files, directories and
 * "file:" URIs of RFC 8089) and lets it open the location; each
 * KVRL_STORE_load then returns the next object as a KVRL_STORE_INFO, which
 * the caller frees.  A directory yields the names of its entries as
 * further URIs (KVRL_STORE_INFO_NAME), to be opened in turn.
 *
 * A NULL from KVRL_STORE_load is either the end (KVRL_STORE_eof answers 1)
 * or a failure (KVRL_STORE_error answers 1, the reasons are queued); after
 * a failure the next load goes on with the next object.
 *
 * Passphrases for encrypted objects are asked through the UI method given
 * at open, once per object.
 */
#ifndef KOVREL_STORE_H
#define KOVREL_STORE_H

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>
#include <kovrel/ui.h>
#include <kovrel/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_store_ctx_st KVRL_STORE_CTX;
typedef struct kvrl_store_info_st KVRL_STORE_INFO;
typedef struct kvrl_store_search_st KVRL_STORE_SEARCH;
typedef struct kvrl_store_loader_st KVRL_STORE_LOADER;

/* Store info types (KVRL_STORE_INFO_get_type, KVRL_STORE_expect).  They
 * are not the object types a loader reports (KVRL_OBJECT_*, decoder.h):
 * 5 is a certificate here and a symmetric key there. */
#define KVRL_STORE_INFO_NAME 1
#define KVRL_STORE_INFO_PARAMS 2
#define KVRL_STORE_INFO_PUBKEY 3
#define KVRL_STORE_INFO_PKEY 4
#define KVRL_STORE_INFO_CERT 5
#define KVRL_STORE_INFO_CRL 6
#define KVRL_STORE_INFO_SKEY 7

/* Search types. */
#define KVRL_STORE_SEARCH_BY_NAME 1
#define KVRL_STORE_SEARCH_BY_ISSUER_SERIAL 2
#define KVRL_STORE_SEARCH_BY_KEY_FINGERPRINT 3
#define KVRL_STORE_SEARCH_BY_ALIAS 4

/* Loader parameters. */
#define KVRL_STORE_PARAM_PROPERTIES "properties"
#define KVRL_STORE_PARAM_EXPECT "expect"
#define KVRL_STORE_PARAM_SUBJECT "subject"
#define KVRL_STORE_PARAM_INPUT_TYPE "input-type"
#define KVRL_STORE_PARAM_ISSUER "name"
#define KVRL_STORE_PARAM_SERIAL "serial"
#define KVRL_STORE_PARAM_DIGEST "digest"
#define KVRL_STORE_PARAM_FINGERPRINT "fingerprint"
#define KVRL_STORE_PARAM_ALIAS "alias"

/* Store loader dispatch identifiers (operation KVRL_OP_STORE). */
#define KVRL_FUNC_STORE_OPEN 1
#define KVRL_FUNC_STORE_ATTACH 2
#define KVRL_FUNC_STORE_SETTABLE_CTX_PARAMS 3
#define KVRL_FUNC_STORE_SET_CTX_PARAMS 4
#define KVRL_FUNC_STORE_LOAD 5
#define KVRL_FUNC_STORE_EOF 6
#define KVRL_FUNC_STORE_CLOSE 7
#define KVRL_FUNC_STORE_EXPORT_OBJECT 8
#define KVRL_FUNC_STORE_DELETE 9
#define KVRL_FUNC_STORE_OPEN_EX 10

/* A post-process callback: the info to return (the same or another), or
 * NULL to drop the object (the callback frees what it drops). */
typedef KVRL_STORE_INFO *(*KVRL_STORE_post_process_info_fn)(KVRL_STORE_INFO *info, void *arg);

typedef void (*KVRL_STORE_LOADER_do_all_fn)(KVRL_STORE_LOADER *loader, void *arg);
typedef void (*KVRL_STORE_LOADER_names_fn)(const char *name, void *data);

/* The loader's operations, as providers implement them. */
typedef void *(*KVRL_FUNC_store_open_fn)(void *provctx, const char *uri);
typedef void *(*KVRL_FUNC_store_attach_fn)(void *provctx, KVRL_CORE_BIO *in);
typedef const KVRL_PARAM *(*KVRL_FUNC_store_settable_ctx_params_fn)(void *provctx);
typedef int (*KVRL_FUNC_store_set_ctx_params_fn)(void *loaderctx, const KVRL_PARAM params[]);
typedef int (*KVRL_FUNC_store_load_fn)(void *loaderctx, KVRL_CALLBACK object_cb, void *object_cbarg,
                                       KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg);
typedef int (*KVRL_FUNC_store_eof_fn)(void *loaderctx);
typedef int (*KVRL_FUNC_store_close_fn)(void *loaderctx);
typedef int (*KVRL_FUNC_store_export_object_fn)(void *loaderctx, const void *reference, size_t reference_sz,
                                                KVRL_CALLBACK export_cb, void *export_cbarg);
typedef int (*KVRL_FUNC_store_delete_fn)(void *provctx, const char *uri, const KVRL_PARAM params[],
                                         KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg);
typedef void *(*KVRL_FUNC_store_open_ex_fn)(void *provctx, const char *uri, const KVRL_PARAM params[],
                                            KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/store.h>

#endif
