/*
 * Kovrel core and provider interface: the types through which providers
 * and the library's core reach each other.
 *
 * A provider is initialised by its init function (KVRL_provider_init_fn),
 * which receives the core's dispatch table and hands back its own.  A
 * dispatch table is an array of {function identifier, function} entries
 * ended by identifier 0, in no particular order; a provider casts each
 * function to the type its identifier names.  The provider's query
 * function answers, per operation, an algorithm table: entries of
 * colon-separated names, a property definition, the implementation's
 * dispatch table and a description, ended by an entry without names.
 *
 * Every function of the core's table may be called directly by a
 * provider that is application code, from any task.
 */
#ifndef KOVREL_CORE_H
#define KOVREL_CORE_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/params.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_dispatch_st {
    int function_id; /* 0 only in the end entry */
    void (*function)(void);
} KVRL_DISPATCH;

typedef struct kvrl_algorithm_st {
    const char *algorithm_names;     /* "SHA2-256:SHA-256:SHA256"; null ends a table */
    const char *property_definition; /* "provider=default" */
    const KVRL_DISPATCH *implementation;
    const char *algorithm_description; /* or null */
} KVRL_ALGORITHM;

/* What the core hands a provider to name itself in upcalls. */
typedef struct kvrl_core_handle_st KVRL_CORE_HANDLE;
/* A library context as seen from a provider (upcall 4). */
typedef struct kvrl_core_ctx_st KVRL_CORE_CTX;
/* An application BIO lent to a provider (upcalls 40 to 50). */
typedef struct kvrl_core_bio_st KVRL_CORE_BIO;
typedef struct kvrl_provider_st KVRL_PROVIDER;

/* A provider's entry point: 1 with *out (its dispatch table) and
 * *provctx (its context, passed back to each of its functions), or 0. */
typedef int (*KVRL_provider_init_fn)(const KVRL_CORE_HANDLE *handle, const KVRL_DISPATCH *in, const KVRL_DISPATCH **out,
                                     void **provctx);

/* A callback handed parameters and an argument; 1 to go on, 0 to stop. */
typedef int (*KVRL_CALLBACK)(const KVRL_PARAM params[], void *arg);
/* A passphrase for a provider: placed in pass (pass_size bytes, not
 * terminated), its length in *pass_len; params may hold "info", a UTF-8
 * text naming what it is for.  1, or 0 on failure. */
typedef int (*KVRL_PASSPHRASE_CALLBACK)(char *pass, size_t pass_size, size_t *pass_len, const KVRL_PARAM params[],
                                        void *arg);
/* A thread-stop handler of a provider (upcall 3). */
typedef void (*KVRL_thread_stop_handler_fn)(void *arg);

/* Operation numbers. */
#define KVRL_OP_DIGEST 1
#define KVRL_OP_CIPHER 2
#define KVRL_OP_MAC 3
#define KVRL_OP_KDF 4
#define KVRL_OP_RAND 5
#define KVRL_OP_KEYMGMT 10
#define KVRL_OP_KEYEXCH 11
#define KVRL_OP_SIGNATURE 12
#define KVRL_OP_ASYM_CIPHER 13
#define KVRL_OP_KEM 14
#define KVRL_OP_SKEYMGMT 15
#define KVRL_OP_ENCODER 20
#define KVRL_OP_DECODER 21
#define KVRL_OP_STORE 22
#define KVRL_OP_HIGHEST 22

/* The core's functions (the table handed to a provider's init).  Each
 * line gives the function's arguments and result. */
/* (handle) -> const KVRL_PARAM *: "kovrel-version", "provider-name", "module-filename" */
#define KVRL_FUNC_CORE_GETTABLE_PARAMS 1
/* (handle, KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_CORE_GET_PARAMS 2
/* (handle, KVRL_thread_stop_handler_fn, void *arg) -> int */
#define KVRL_FUNC_CORE_THREAD_START 3
/* (handle) -> KVRL_CORE_CTX * */
#define KVRL_FUNC_CORE_GET_LIBCTX 4
/* (handle) */
#define KVRL_FUNC_CORE_NEW_ERROR 5
/* (handle, const char *file, int line, const char *func) */
#define KVRL_FUNC_CORE_SET_ERROR_DEBUG 6
/* (handle, uint32_t reason, const char *fmt, va_list) */
#define KVRL_FUNC_CORE_VSET_ERROR 7
/* (handle) -> int */
#define KVRL_FUNC_CORE_SET_ERROR_MARK 8
#define KVRL_FUNC_CORE_CLEAR_LAST_ERROR_MARK 9
#define KVRL_FUNC_CORE_POP_ERROR_TO_MARK 10
#define KVRL_FUNC_CORE_COUNT_TO_MARK 120
/* (handle, const char *sig, const char *digest, const char *key) -> int */
#define KVRL_FUNC_CORE_OBJ_ADD_SIGID 11
/* (handle, const char *oid, const char *sn, const char *ln) -> int */
#define KVRL_FUNC_CORE_OBJ_CREATE 12
/* The allocator, as CRYPTO_mem_alloc and its relatives. */
#define KVRL_FUNC_CRYPTO_MALLOC 20
#define KVRL_FUNC_CRYPTO_ZALLOC 21
#define KVRL_FUNC_CRYPTO_FREE 22
#define KVRL_FUNC_CRYPTO_CLEAR_FREE 23
#define KVRL_FUNC_CRYPTO_REALLOC 24
#define KVRL_FUNC_CRYPTO_CLEAR_REALLOC 25
#define KVRL_FUNC_CRYPTO_SECURE_MALLOC 26
#define KVRL_FUNC_CRYPTO_SECURE_ZALLOC 27
#define KVRL_FUNC_CRYPTO_SECURE_FREE 28
#define KVRL_FUNC_CRYPTO_SECURE_CLEAR_FREE 29
#define KVRL_FUNC_CRYPTO_SECURE_ALLOCATED 30
#define KVRL_FUNC_KOVREL_CLEANSE 31
/* The application's BIOs (KVRL_CORE_BIO). */
#define KVRL_FUNC_BIO_NEW_FILE 40
#define KVRL_FUNC_BIO_NEW_MEMBUF 41
#define KVRL_FUNC_BIO_READ_EX 42
#define KVRL_FUNC_BIO_WRITE_EX 43
#define KVRL_FUNC_BIO_UP_REF 44
#define KVRL_FUNC_BIO_FREE 45
#define KVRL_FUNC_BIO_VPRINTF 46
#define KVRL_FUNC_BIO_VSNPRINTF 47
#define KVRL_FUNC_BIO_PUTS 48
#define KVRL_FUNC_BIO_GETS 49
#define KVRL_FUNC_BIO_CTRL 50
/* (KVRL_CORE_CTX *, KVRL_INDICATOR_CALLBACK *out) */
#define KVRL_FUNC_INDICATOR_CB 95
/* (KVRL_CORE_CTX *, KVRL_CALLBACK *out, void **out_arg) */
#define KVRL_FUNC_SELF_TEST_CB 100
/* Seed material: (handle, unsigned char **out, int entropy, size_t min, size_t max) -> size_t */
#define KVRL_FUNC_GET_ENTROPY 101
#define KVRL_FUNC_GET_USER_ENTROPY 98
/* (handle, unsigned char *buf, size_t len) */
#define KVRL_FUNC_CLEANUP_ENTROPY 102
#define KVRL_FUNC_CLEANUP_USER_ENTROPY 96
/* (handle, unsigned char **out, size_t min, size_t max, const void *salt, size_t salt_len) -> size_t */
#define KVRL_FUNC_GET_NONCE 103
#define KVRL_FUNC_GET_USER_NONCE 99
#define KVRL_FUNC_CLEANUP_NONCE 104
#define KVRL_FUNC_CLEANUP_USER_NONCE 97
/* Child contexts (see KVRL_LIB_CTX_new_provider_child). */
#define KVRL_FUNC_PROVIDER_REGISTER_CHILD_CB 105
#define KVRL_FUNC_PROVIDER_DEREGISTER_CHILD_CB 106
#define KVRL_FUNC_PROVIDER_NAME 107
#define KVRL_FUNC_PROVIDER_GET0_PROVIDER_CTX 108
#define KVRL_FUNC_PROVIDER_GET0_DISPATCH 109
#define KVRL_FUNC_PROVIDER_UP_REF 110
#define KVRL_FUNC_PROVIDER_FREE 111

/* The provider's functions (the table its init hands back). */
/* (provctx) */
#define KVRL_FUNC_PROVIDER_TEARDOWN 1024
/* (provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_PROVIDER_GETTABLE_PARAMS 1025
/* (provctx, KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_PROVIDER_GET_PARAMS 1026
/* (provctx, int operation, int *no_store) -> const KVRL_ALGORITHM * */
#define KVRL_FUNC_PROVIDER_QUERY_OPERATION 1027
/* (provctx, int operation, const KVRL_ALGORITHM *) */
#define KVRL_FUNC_PROVIDER_UNQUERY_OPERATION 1028
/* (provctx) -> const ERR_STRING_ENTRY *: reason numbers (library bits 0) and
 * texts, ended by code 0 */
#define KVRL_FUNC_PROVIDER_GET_REASON_STRINGS 1029
/* (provctx, const char *capability, KVRL_CALLBACK cb, void *arg) -> int */
#define KVRL_FUNC_PROVIDER_GET_CAPABILITIES 1030
/* (provctx) -> int */
#define KVRL_FUNC_PROVIDER_SELF_TEST 1031
/* (provctx, int which, void *buf, size_t n, unsigned int strength) -> int */
#define KVRL_FUNC_PROVIDER_RANDOM_BYTES 1032

/* A cipher's functions (operation KVRL_OP_CIPHER); the envelope layer's
 * cipher calls drive them.  cctx is the provider's cipher state. */
/* (provctx) -> void *cctx */
#define KVRL_FUNC_CIPHER_NEWCTX 1
/* (cctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
 *  const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_CIPHER_ENCRYPT_INIT 2
#define KVRL_FUNC_CIPHER_DECRYPT_INIT 3
/* (cctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) -> int */
#define KVRL_FUNC_CIPHER_UPDATE 4
/* (cctx, unsigned char *out, size_t *outl, size_t outsize) -> int */
#define KVRL_FUNC_CIPHER_FINAL 5
/* as UPDATE, the whole operation in one call */
#define KVRL_FUNC_CIPHER_CIPHER 6
/* (cctx) */
#define KVRL_FUNC_CIPHER_FREECTX 7
/* (cctx) -> void * */
#define KVRL_FUNC_CIPHER_DUPCTX 8
/* (KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_CIPHER_GET_PARAMS 9
/* (cctx, KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_CIPHER_GET_CTX_PARAMS 10
/* (cctx, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_CIPHER_SET_CTX_PARAMS 11
/* (provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_CIPHER_GETTABLE_PARAMS 12
/* (cctx or null, provctx) -> const KVRL_PARAM * */
#define KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS 13
#define KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS 14
/* (cctx, const unsigned char *key, size_t keylen, size_t numpipes, const unsigned char **iv,
 *  size_t ivlen, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_CIPHER_PIPELINE_ENCRYPT_INIT 15
#define KVRL_FUNC_CIPHER_PIPELINE_DECRYPT_INIT 16
/* (cctx, size_t numpipes, unsigned char **out, size_t *outl, const size_t *outsize,
 *  const unsigned char **in, const size_t *inl) -> int */
#define KVRL_FUNC_CIPHER_PIPELINE_UPDATE 17
/* (cctx, size_t numpipes, unsigned char **out, size_t *outl, const size_t *outsize) -> int */
#define KVRL_FUNC_CIPHER_PIPELINE_FINAL 18
/* (cctx, void *skeydata, const unsigned char *iv, size_t ivlen, const KVRL_PARAM params[]) -> int */
#define KVRL_FUNC_CIPHER_ENCRYPT_SKEY_INIT 19
#define KVRL_FUNC_CIPHER_DECRYPT_SKEY_INIT 20

/* The core parameters a provider can ask for (upcall 2). */
#define KVRL_PROV_PARAM_CORE_VERSION "kovrel-version"
#define KVRL_PROV_PARAM_CORE_PROV_NAME "provider-name"
#define KVRL_PROV_PARAM_CORE_MODULE_FILENAME "module-filename"
/* The parameters every built-in provider reports. */
#define KVRL_PROV_PARAM_NAME "name"
#define KVRL_PROV_PARAM_VERSION "version"
#define KVRL_PROV_PARAM_BUILDINFO "buildinfo"
#define KVRL_PROV_PARAM_STATUS "status"

#ifdef __cplusplus
}
#endif

#endif
