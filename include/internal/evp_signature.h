// The signature method (EVP_SIGNATURE): the record a provider offers for
// the signature operation, shared by the signature front end and
// digest-and-sign, with its fetch kind and the key context's operation
// kind.
#pragma once

#include <kovrel/pkey.h>

#include "internal/evp.h"
#include "internal/evp_pkey_op.h"

struct evp_signature_st {
    kvrl_evp_pkey_method_head h;
    void *(*newctx)(void *provctx, const char *propq);                      // 1
    int (*sign_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);  // 2
    int (*sign)(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
                size_t tbslen);                                                                // 3
    int (*sign_message_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);             // 27
    int (*sign_message_update)(void *ctx, const unsigned char *in, size_t inlen);              // 28
    int (*sign_message_final)(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize);  // 29
    int (*verify_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);                   // 4
    int (*verify)(void *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                  size_t tbslen);                                                     // 5
    int (*verify_message_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);  // 30
    int (*verify_message_update)(void *ctx, const unsigned char *in, size_t inlen);   // 31
    int (*verify_message_final)(void *ctx);                                           // 32
    int (*verify_recover_init)(void *ctx, void *provkey, const KVRL_PARAM params[]);  // 6
    int (*verify_recover)(void *ctx, unsigned char *rout, size_t *routlen, size_t routsize, const unsigned char *sig,
                          size_t siglen);                                                              // 7
    int (*digest_sign_init)(void *ctx, const char *mdname, void *provkey, const KVRL_PARAM params[]);  // 8
    int (*digest_sign_update)(void *ctx, const unsigned char *data, size_t datalen);                   // 9
    int (*digest_sign_final)(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize);           // 10
    int (*digest_sign)(void *ctx, unsigned char *sig, size_t *siglen, size_t sigsize, const unsigned char *tbs,
                       size_t tbslen);                                                                   // 11
    int (*digest_verify_init)(void *ctx, const char *mdname, void *provkey, const KVRL_PARAM params[]);  // 12
    int (*digest_verify_update)(void *ctx, const unsigned char *data, size_t datalen);                   // 13
    int (*digest_verify_final)(void *ctx, const unsigned char *sig, size_t siglen);                      // 14
    int (*digest_verify)(void *ctx, const unsigned char *sig, size_t siglen, const unsigned char *tbs,
                         size_t tbslen);                                 // 15
    void (*freectx)(void *ctx);                                          // 16
    void *(*dupctx)(void *ctx);                                          // 17
    int (*get_ctx_params)(void *ctx, KVRL_PARAM params[]);               // 18
    const KVRL_PARAM *(*gettable_ctx_params)(void *ctx, void *provctx);  // 19
    int (*set_ctx_params)(void *ctx, const KVRL_PARAM params[]);         // 20
    const KVRL_PARAM *(*settable_ctx_params)(void *ctx, void *provctx);  // 21
    int (*get_ctx_md_params)(void *ctx, KVRL_PARAM params[]);            // 22
    const KVRL_PARAM *(*gettable_ctx_md_params)(void *ctx);              // 23
    int (*set_ctx_md_params)(void *ctx, const KVRL_PARAM params[]);      // 24
    const KVRL_PARAM *(*settable_ctx_md_params)(void *ctx);              // 25
    const char **(*query_key_types)(void);                               // 26
};

extern const kvrl_method_kind kvrl_evp_signature_kind;
extern const kvrl_pkey_op_kind kvrl_evp_signature_op;

void *evp_signature_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int counted);
int evp_signature_store_add_ref(void *signature);
void evp_signature_store_release(void *signature);
// A fetch whose reference is the library's own (dropped with the store's
// release), from one provider in its context.
EVP_SIGNATURE *evp_signature_fetch_from_provider(KVRL_PROVIDER *prov, const char *name, const char *propq);
int evp_signature_name_id(const EVP_SIGNATURE *signature);

// The context's signature method while it runs a signature operation,
// else null.
inline EVP_SIGNATURE *evp_pkey_ctx_signature(const EVP_PKEY_CTX *ctx) {
    return kvrl::pkey_op::method_of<EVP_SIGNATURE>(ctx, kvrl_evp_signature_op);
}

// The type name and description of a method for the data of its messages
// (an empty text for no description).
inline const char *evp_signature_descr(const EVP_SIGNATURE *s) {
    return s->h.description != nullptr ? s->h.description : "";
}

// Sets a context up for a signature operation (EVP_PKEY_OP_SIGN ...
// EVP_PKEY_OP_VERIFYMSG) with the given method, or the one fetched for the
// key when null.
int evp_pkey_signature_init(EVP_PKEY_CTX *ctx, EVP_SIGNATURE *signature, int operation, const KVRL_PARAM params[]);
