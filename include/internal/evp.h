// The envelope layer's method records for digests and ciphers, shared by
// the fetched methods (built from a provider's dispatch table, counted)
// and the static legacy descriptors (constants only, origin 1, never
// counted).  Contexts, fetch and the descriptor tables build on these.
#pragma once

#include <kovrel/asn1.h>  // the EVP_MD and EVP_CIPHER names
#include <kovrel/params.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct kvrl_provider_st;

// A method is fetched (made from a provider's table) or a static
// descriptor of the legacy getters.
enum : int32_t { KVRL_EVP_ORIGIN_FETCHED = 0, KVRL_EVP_ORIGIN_STATIC = 1 };

struct evp_md_st {
    int32_t type;        // legacy NID, 0 when none is known
    int32_t pkey_type;   // NID of the matching signature (static descriptors only)
    int32_t md_size;     // output length in bytes
    uint32_t flags;      // 0x2 extendable output, 0x8 no AlgorithmIdentifier parameters, 0x800 no-store
    int32_t origin;      // KVRL_EVP_ORIGIN_*
    int32_t block_size;  // input block in bytes
    int32_t name_id;     // number in the name map of the provider's context
    char *type_name;     // owned: the first name of the algorithm entry
    const char *description;
    kvrl_provider_st *prov;
    std::atomic<int32_t> refcnt;
    // The provider's operations, null when absent (digest dispatch ids in brackets).
    void *(*newctx)(void *provctx);                                               // 1
    int (*dinit)(void *dctx, const KVRL_PARAM params[]);                          // 2
    int (*dupdate)(void *dctx, const unsigned char *in, size_t inl);              // 3
    int (*dfinal)(void *dctx, unsigned char *out, size_t *outl, size_t outsz);    // 4
    int (*dsqueeze)(void *dctx, unsigned char *out, size_t *outl, size_t outsz);  // 14
    int (*digest)(void *provctx, const unsigned char *in, size_t inl, unsigned char *out, size_t *outl,
                  size_t outsz);                                            // 5
    void (*freectx)(void *dctx);                                            // 6
    void (*copyctx)(void *dst, void *src);                                  // 15
    void *(*dupctx)(void *dctx);                                            // 7
    int (*get_params)(KVRL_PARAM params[]);                                 // 8
    int (*set_ctx_params)(void *dctx, const KVRL_PARAM params[]);           // 9
    int (*get_ctx_params)(void *dctx, KVRL_PARAM params[]);                 // 10
    const KVRL_PARAM *(*gettable_params)(void *provctx);                    // 11
    const KVRL_PARAM *(*settable_ctx_params)(void *dctx, void *provctx);    // 12
    const KVRL_PARAM *(*gettable_ctx_params)(void *dctx, void *provctx);    // 13
    int (*serialize)(void *dctx, unsigned char *out, size_t *outlen);       // 16
    int (*deserialize)(void *dctx, const unsigned char *in, size_t inlen);  // 17
};

struct evp_cipher_st {
    int32_t nid;         // legacy NID, 0 when none is known
    int32_t block_size;  // 1 for stream ciphers and stream-like modes
    int32_t key_len;     // default key length in bytes
    int32_t iv_len;      // default IV length in bytes
    uint32_t flags;      // the mode under 0xF0007, and the flag bits of the method
    int32_t origin;      // KVRL_EVP_ORIGIN_*
    int32_t name_id;
    char *type_name;  // owned: the first name of the algorithm entry
    const char *description;
    kvrl_provider_st *prov;
    std::atomic<int32_t> refcnt;
    // The provider's operations, null when absent (cipher dispatch ids in brackets).
    void *(*newctx)(void *provctx);  // 1
    int (*einit)(void *cctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                 const KVRL_PARAM params[]);  // 2
    int (*dinit)(void *cctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                 const KVRL_PARAM params[]);  // 3
    int (*cupdate)(void *cctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                   size_t inl);                                                   // 4
    int (*cfinal)(void *cctx, unsigned char *out, size_t *outl, size_t outsize);  // 5
    int (*ccipher)(void *cctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                   size_t inl);  // 6
    int (*p_einit)(void *cctx, const unsigned char *key, size_t keylen, size_t numpipes, const unsigned char **iv,
                   size_t ivlen, const KVRL_PARAM params[]);  // 15
    int (*p_dinit)(void *cctx, const unsigned char *key, size_t keylen, size_t numpipes, const unsigned char **iv,
                   size_t ivlen, const KVRL_PARAM params[]);  // 16
    int (*p_cupdate)(void *cctx, size_t numpipes, unsigned char **out, size_t *outl, const size_t *outsize,
                     const unsigned char **in, const size_t *inl);  // 17
    int (*p_cfinal)(void *cctx, size_t numpipes, unsigned char **out, size_t *outl,
                    const size_t *outsize);                               // 18
    void (*freectx)(void *cctx);                                          // 7
    void *(*dupctx)(void *cctx);                                          // 8
    int (*get_params)(KVRL_PARAM params[]);                               // 9
    int (*get_ctx_params)(void *cctx, KVRL_PARAM params[]);               // 10
    int (*set_ctx_params)(void *cctx, const KVRL_PARAM params[]);         // 11
    const KVRL_PARAM *(*gettable_params)(void *provctx);                  // 12
    const KVRL_PARAM *(*gettable_ctx_params)(void *cctx, void *provctx);  // 13
    const KVRL_PARAM *(*settable_ctx_params)(void *cctx, void *provctx);  // 14
    int (*einit_skey)(void *cctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                      const KVRL_PARAM params[]);  // 19
    int (*dinit_skey)(void *cctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                      const KVRL_PARAM params[]);  // 20
};
