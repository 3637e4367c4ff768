/*
 * Kovrel envelope layer: the default property query of a library context,
 * and the digests, MACs, KDFs and random generators fetched from providers.
 * Kovrel envelope layer: ciphers, the legacy descriptors and their names,
 * and the default property query of a library context.
 *
 * Every fetch in a context merges its own query with the context's default
 * query, the fetch's entries first; changing the default empties the
 * context's caches of earlier answers.
 *
 * A fetched method (EVP_MD, EVP_MAC, EVP_KDF, EVP_RAND) comes with a
 * reference for the caller, given back with its free call; contexts hold
 * their own.  A method lives while anyone holds it, also after its
 * provider was unloaded.  Descriptors of the legacy getters are constant
 * and never counted.
 */
#ifndef KOVREL_EVP_H
#define KOVREL_EVP_H

#include <kovrel/asn1.h>
#include <kovrel/asn1.h> /* EVP_CIPHER, EVP_MD, ASN1_TYPE, X509_ALGOR */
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
typedef void (*EVP_MD_provided_fn)(EVP_MD *md, void *arg);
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
/* A digest-and-sign final works on the context itself, not a copy. */
#define EVP_MD_CTX_FLAG_FINALISE 0x0200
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

/*
 * Ciphers.  An EVP_CIPHER is a fetched method (EVP_CIPHER_fetch: counted,
 * released with EVP_CIPHER_free) or a constant descriptor of a getter such
 * as EVP_aes_128_cbc() (never counted; a context fetches its
 * implementation by the descriptor's name).  An EVP_CIPHER_CTX is one
 * encryption or decryption.
 */
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
/* Engines do not exist in this library: the _ex init forms refuse any. */
typedef struct engine_st ENGINE;
/* A symmetric key object of a provider (the key-object init forms). */
typedef struct evp_skey_st EVP_SKEY;
/* The symmetric key-management method behind an opaque key. */
typedef struct evp_skeymgmt_st EVP_SKEYMGMT;

/* The AEAD parameters of a GCM or CCM AlgorithmIdentifier. */
typedef struct evp_cipher_aead_asn1_params_st {
    unsigned char iv[16];
    int iv_len;
    int tag_len;
} evp_cipher_aead_asn1_params;

/* The mode in the flags (EVP_CIPHER_get_mode). */
#define EVP_CIPH_STREAM_CIPHER 0x0
#define EVP_CIPH_ECB_MODE 0x1
#define EVP_CIPH_CBC_MODE 0x2
#define EVP_CIPH_CFB_MODE 0x3
#define EVP_CIPH_OFB_MODE 0x4
#define EVP_CIPH_CTR_MODE 0x5
#define EVP_CIPH_GCM_MODE 0x6
#define EVP_CIPH_CCM_MODE 0x7
#define EVP_CIPH_XTS_MODE 0x10001
#define EVP_CIPH_WRAP_MODE 0x10002
#define EVP_CIPH_OCB_MODE 0x10003
#define EVP_CIPH_SIV_MODE 0x10004
#define EVP_CIPH_GCM_SIV_MODE 0x10005
#define EVP_CIPH_MODE 0xF0007
/* Further bits of a cipher's flags. */
#define EVP_CIPH_VARIABLE_LENGTH 0x8
#define EVP_CIPH_CUSTOM_IV 0x10
#define EVP_CIPH_ALWAYS_CALL_INIT 0x20
#define EVP_CIPH_CTRL_INIT 0x40
#define EVP_CIPH_RAND_KEY 0x200
#define EVP_CIPH_CUSTOM_COPY 0x400
#define EVP_CIPH_CUSTOM_IV_LENGTH 0x800
#define EVP_CIPH_FLAG_CTS 0x4000
#define EVP_CIPH_FLAG_CUSTOM_CIPHER 0x100000
#define EVP_CIPH_FLAG_AEAD_CIPHER 0x200000
#define EVP_CIPH_FLAG_TLS1_1_MULTIBLOCK 0x400000
#define EVP_CIPH_FLAG_CUSTOM_ASN1 0x1000000
#define EVP_CIPH_FLAG_ENC_THEN_MAC 0x10000000
/* Flags of a cipher context. */
#define EVP_CIPH_NO_PADDING 0x100
#define EVP_CIPH_FLAG_LENGTH_BITS 0x2000
/* The largest IV a context keeps, and the most pipes it runs. */
#define EVP_MAX_IV_LENGTH 16
#define EVP_MAX_KEY_LENGTH 64
#define EVP_MAX_PIPES 32

/* Control codes of EVP_CIPHER_CTX_ctrl. */
#define EVP_CTRL_INIT 0x0
#define EVP_CTRL_SET_KEY_LENGTH 0x1
#define EVP_CTRL_GET_RC2_KEY_BITS 0x2
#define EVP_CTRL_SET_RC2_KEY_BITS 0x3
#define EVP_CTRL_GET_RC5_ROUNDS 0x4
#define EVP_CTRL_SET_RC5_ROUNDS 0x5
#define EVP_CTRL_RAND_KEY 0x6
#define EVP_CTRL_AEAD_SET_IVLEN 0x9
#define EVP_CTRL_AEAD_GET_TAG 0x10
#define EVP_CTRL_AEAD_SET_TAG 0x11
#define EVP_CTRL_AEAD_SET_IV_FIXED 0x12
#define EVP_CTRL_GCM_IV_GEN 0x13
#define EVP_CTRL_CCM_SET_L 0x14
#define EVP_CTRL_AEAD_TLS1_AAD 0x16
#define EVP_CTRL_AEAD_SET_MAC_KEY 0x17
#define EVP_CTRL_GCM_SET_IV_INV 0x18
#define EVP_CTRL_TLS1_1_MULTIBLOCK_AAD 0x19
#define EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT 0x1a
#define EVP_CTRL_TLS1_1_MULTIBLOCK_MAX_BUFSIZE 0x1c
#define EVP_CTRL_GET_IVLEN 0x25
#define EVP_CTRL_SET_SPEED 0x27
#define EVP_CTRL_GCM_SET_IVLEN EVP_CTRL_AEAD_SET_IVLEN
#define EVP_CTRL_GCM_GET_TAG EVP_CTRL_AEAD_GET_TAG
#define EVP_CTRL_GCM_SET_TAG EVP_CTRL_AEAD_SET_TAG
#define EVP_CTRL_CCM_SET_IVLEN EVP_CTRL_AEAD_SET_IVLEN
#define EVP_CTRL_CCM_GET_TAG EVP_CTRL_AEAD_GET_TAG
#define EVP_CTRL_CCM_SET_TAG EVP_CTRL_AEAD_SET_TAG

/* The multi-block record of controls 0x19 and 0x1a. */
typedef struct {
    unsigned char *out;
    const unsigned char *inp;
    size_t len;
    unsigned int interleave;
} EVP_CTRL_TLS1_1_MULTIBLOCK_PARAM;

/* Callbacks of the enumerations: a provided method with the argument; a
 * registered name with its descriptor (null for an alias), the name, the
 * alias's target (null for a descriptor) and the argument. */
typedef void (*EVP_CIPHER_provided_fn)(EVP_CIPHER *cipher, void *arg);
typedef void (*EVP_CIPHER_do_all_fn)(const EVP_CIPHER *cipher, const char *from, const char *to, void *arg);
typedef void (*EVP_MD_do_all_fn)(const EVP_MD *md, const char *from, const char *to, void *arg);

/*
 * Password-based encryption.  The PBE table maps an algorithm identifier
 * to the cipher, the digest and the key generator that set up a cipher
 * context from a password: outer PBE algorithms (PKCS#5 v1, PBES2,
 * PKCS#12), the PRFs of PBKDF2 (the digest they stand for) and the KDFs of
 * PBES2.  A key generator takes the cipher context, the password and its
 * length, the algorithm's parameter, the cipher and digest of its row (or
 * null) and the direction (1 encrypt, 0 decrypt); the _EX form also the
 * library context and property query.  1 on success, 0 on failure.
 */
#define EVP_PBE_TYPE_OUTER 0x0
#define EVP_PBE_TYPE_PRF 0x1
#define EVP_PBE_TYPE_KDF 0x2

typedef int EVP_PBE_KEYGEN(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                           const EVP_CIPHER *cipher, const EVP_MD *md, int en_de);
typedef int EVP_PBE_KEYGEN_EX(EVP_CIPHER_CTX *ctx, const char *pass, int passlen, ASN1_TYPE *param,
                              const EVP_CIPHER *cipher, const EVP_MD *md, int en_de, KVRL_LIB_CTX *libctx,
                              const char *propq);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/evp.h>

#endif
