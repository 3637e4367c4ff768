/*
 * Kovrel envelope layer: the default property query of a library context,
 * and the digests, MACs, KDFs and random generators fetched from providers.
 *
 * Every fetch in a context merges its own query with the context's default
 * query, the fetch's entries first; changing the default empties the
 * context's caches of earlier answers.
 *
 * A fetched method (EVP_MD, EVP_MAC, EVP_KDF, EVP_RAND) is kept by the
 * context's method store: while the store holds it (until its provider is
 * unloaded or the context freed) the up-ref and free calls change nothing
 * for it.  A method of a provider that asked for its methods not to be
 * stored is made for the one fetch and counted by those calls: free it
 * when done.  Contexts hold their method by the same rules.
 */
#ifndef KOVREL_EVP_H
#define KOVREL_EVP_H

#include <kovrel/asn1.h>
#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Base64 (RFC 4648 alphabet, "=" padding).  The streaming encoder writes
 * lines of 64 characters (48 input bytes), each ended by a newline; the
 * streaming decoder takes such text with spaces, tabs, carriage returns
 * and line ends anywhere and stops at an end marker "-".  The state is
 * opaque: made zeroed by EVP_ENCODE_CTX_new, set for one direction by
 * EVP_EncodeInit or EVP_DecodeInit.  Output buffers are the caller's: the
 * encoder needs 65 bytes per 48 input bytes, plus the final line and a
 * NUL; the decoder 3 bytes per 4 characters.
 */
typedef struct evp_encode_ctx_st EVP_ENCODE_CTX;
typedef struct evp_pkey_ctx_st EVP_PKEY_CTX;
typedef struct evp_mac_st EVP_MAC;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;
typedef struct evp_kdf_st EVP_KDF;
typedef struct evp_kdf_ctx_st EVP_KDF_CTX;
typedef struct evp_rand_st EVP_RAND;
typedef struct evp_rand_ctx_st EVP_RAND_CTX;

/* The application's functions of the do-all calls. */
typedef void (*EVP_MD_do_all_fn)(EVP_MD *md, void *arg);
typedef void (*EVP_MAC_do_all_fn)(EVP_MAC *mac, void *arg);
typedef void (*EVP_KDF_do_all_fn)(EVP_KDF *kdf, void *arg);
typedef void (*EVP_RAND_do_all_fn)(EVP_RAND *rand, void *arg);
/* Called with every name of a method. */
typedef void (*EVP_names_do_all_fn)(const char *name, void *data);

#define EVP_MAX_MD_SIZE 64

/* Digest method flags (EVP_MD_get_flags). */
#define EVP_MD_FLAG_XOF 0x0002
#define EVP_MD_FLAG_DIGALGID_ABSENT 0x0008

/* Digest context flags: one-shot, state released, the attached key
 * context is not owned, finalised. */
#define EVP_MD_CTX_FLAG_ONESHOT 0x0001
#define EVP_MD_CTX_FLAG_CLEANED 0x0002
#define EVP_MD_CTX_FLAG_KEEP_PKEY_CTX 0x0400
#define EVP_MD_CTX_FLAG_FINALISED 0x0800

/* EVP_MD_CTX_ctrl commands. */
#define EVP_MD_CTRL_MICALG 0x2
#define EVP_MD_CTRL_XOF_LEN 0x3
#define EVP_CTRL_SSL3_MASTER_SECRET 0x1d

/* The random generator states (EVP_RAND_get_state). */
#define EVP_RAND_STATE_UNINITIALISED 0
#define EVP_RAND_STATE_READY 1
#define EVP_RAND_STATE_ERROR 2

/* Digest dispatch identifiers. */
#define KVRL_FUNC_DIGEST_NEWCTX 1
#define KVRL_FUNC_DIGEST_INIT 2
#define KVRL_FUNC_DIGEST_UPDATE 3
#define KVRL_FUNC_DIGEST_FINAL 4
#define KVRL_FUNC_DIGEST_DIGEST 5
#define KVRL_FUNC_DIGEST_FREECTX 6
#define KVRL_FUNC_DIGEST_DUPCTX 7
#define KVRL_FUNC_DIGEST_GET_PARAMS 8
#define KVRL_FUNC_DIGEST_SET_CTX_PARAMS 9
#define KVRL_FUNC_DIGEST_GET_CTX_PARAMS 10
#define KVRL_FUNC_DIGEST_GETTABLE_PARAMS 11
#define KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS 12
#define KVRL_FUNC_DIGEST_GETTABLE_CTX_PARAMS 13
#define KVRL_FUNC_DIGEST_SQUEEZE 14
#define KVRL_FUNC_DIGEST_COPYCTX 15
#define KVRL_FUNC_DIGEST_SERIALIZE 16
#define KVRL_FUNC_DIGEST_DESERIALIZE 17

/* MAC dispatch identifiers. */
#define KVRL_FUNC_MAC_NEWCTX 1
#define KVRL_FUNC_MAC_DUPCTX 2
#define KVRL_FUNC_MAC_FREECTX 3
#define KVRL_FUNC_MAC_INIT 4
#define KVRL_FUNC_MAC_UPDATE 5
#define KVRL_FUNC_MAC_FINAL 6
#define KVRL_FUNC_MAC_GET_PARAMS 7
#define KVRL_FUNC_MAC_GET_CTX_PARAMS 8
#define KVRL_FUNC_MAC_SET_CTX_PARAMS 9
#define KVRL_FUNC_MAC_GETTABLE_PARAMS 10
#define KVRL_FUNC_MAC_GETTABLE_CTX_PARAMS 11
#define KVRL_FUNC_MAC_SETTABLE_CTX_PARAMS 12
#define KVRL_FUNC_MAC_INIT_SKEY 13

/* KDF dispatch identifiers. */
#define KVRL_FUNC_KDF_NEWCTX 1
#define KVRL_FUNC_KDF_DUPCTX 2
#define KVRL_FUNC_KDF_FREECTX 3
#define KVRL_FUNC_KDF_RESET 4
#define KVRL_FUNC_KDF_DERIVE 5
#define KVRL_FUNC_KDF_GETTABLE_PARAMS 6
#define KVRL_FUNC_KDF_GETTABLE_CTX_PARAMS 7
#define KVRL_FUNC_KDF_SETTABLE_CTX_PARAMS 8
#define KVRL_FUNC_KDF_GET_PARAMS 9
#define KVRL_FUNC_KDF_GET_CTX_PARAMS 10
#define KVRL_FUNC_KDF_SET_CTX_PARAMS 11
#define KVRL_FUNC_KDF_SET_SKEY 12
#define KVRL_FUNC_KDF_DERIVE_SKEY 13

/* Random-generator dispatch identifiers. */
#define KVRL_FUNC_RAND_NEWCTX 1
#define KVRL_FUNC_RAND_FREECTX 2
#define KVRL_FUNC_RAND_INSTANTIATE 3
#define KVRL_FUNC_RAND_UNINSTANTIATE 4
#define KVRL_FUNC_RAND_GENERATE 5
#define KVRL_FUNC_RAND_RESEED 6
#define KVRL_FUNC_RAND_NONCE 7
#define KVRL_FUNC_RAND_ENABLE_LOCKING 8
#define KVRL_FUNC_RAND_LOCK 9
#define KVRL_FUNC_RAND_UNLOCK 10
#define KVRL_FUNC_RAND_GETTABLE_PARAMS 11
#define KVRL_FUNC_RAND_GETTABLE_CTX_PARAMS 12
#define KVRL_FUNC_RAND_SETTABLE_CTX_PARAMS 13
#define KVRL_FUNC_RAND_GET_PARAMS 14
#define KVRL_FUNC_RAND_GET_CTX_PARAMS 15
#define KVRL_FUNC_RAND_SET_CTX_PARAMS 16
#define KVRL_FUNC_RAND_VERIFY_ZEROIZATION 17
#define KVRL_FUNC_RAND_GET_SEED 18
#define KVRL_FUNC_RAND_CLEAR_SEED 19

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/evp.h>

#endif
