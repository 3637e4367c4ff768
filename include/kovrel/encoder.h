/*
 * Kovrel encoders: provider implementations that write an object, or the
 * output of another encoder, as bytes of one output type ("der", "pem",
 * "text", "blob", "msblob", "pvk") and optionally of one output structure
 * ("PrivateKeyInfo", "SubjectPublicKeyInfo", "type-specific", ...).
 */
#ifndef KOVREL_ENCODER_H
#define KOVREL_ENCODER_H

#include <kovrel/bio.h>
#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/ui.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encoder dispatch identifiers. */
#define KVRL_FUNC_ENCODER_NEWCTX 1
#define KVRL_FUNC_ENCODER_FREECTX 2
#define KVRL_FUNC_ENCODER_GET_PARAMS 3
#define KVRL_FUNC_ENCODER_GETTABLE_PARAMS 4
#define KVRL_FUNC_ENCODER_SET_CTX_PARAMS 5
#define KVRL_FUNC_ENCODER_SETTABLE_CTX_PARAMS 6
#define KVRL_FUNC_ENCODER_DOES_SELECTION 10
#define KVRL_FUNC_ENCODER_ENCODE 11
#define KVRL_FUNC_ENCODER_IMPORT_OBJECT 20
#define KVRL_FUNC_ENCODER_FREE_OBJECT 21

/* A provider encoder's encode: (encoder context, output, object or null,
 * object abstraction or null, selection, passphrase callback and argument)
 * -> 1 or 0. */
typedef int (*KVRL_FUNC_encoder_encode_fn)(void *ctx, KVRL_CORE_BIO *out, const void *obj_raw,
                                           const KVRL_PARAM obj_abstract[], int selection, KVRL_PASSPHRASE_CALLBACK cb,
                                           void *cbarg);

#ifdef __cplusplus
}
#endif

#endif
