/*
 * Kovrel envelope layer: ciphers, the legacy descriptors and their names,
 * and the default property query of a library context.
 *
 * Every fetch in a context merges its own query with the context's default
 * query, the fetch's entries first; changing the default empties the
 * context's caches of earlier answers.
 */
#ifndef KOVREL_EVP_H
#define KOVREL_EVP_H

#include <kovrel/asn1.h> /* EVP_CIPHER, EVP_MD, ASN1_TYPE, X509_ALGOR */
#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* The AEAD parameters of a GCM AlgorithmIdentifier. */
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
typedef void (*EVP_names_fn)(const char *name, void *data);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/evp.h>

#endif
