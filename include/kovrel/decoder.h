/*
 * Kovrel decoders: provider implementations that turn input of one type
 * (and optionally one structure) into something else, and the contexts
 * that chain them from raw bytes to an object.
 *
 * A decoder's properties name its "input" type ("der", "pem", ...) and
 * optionally its "structure" ("PrivateKeyInfo", "SubjectPublicKeyInfo",
 * "type-specific", ...).  A decoding context holds instances of decoders;
 * KVRL_DECODER_from_bio searches, depth first, a chain in which each
 * decoder's output is the next one's input, until the construct callback
 * accepts an object.  KVRL_DECODER_CTX_new_for_pkey makes such a context
 * for keys: after a successful read the caller's EVP_PKEY pointer holds a
 * new key.
 *
 * What a provider decoder hands on is a parameter array with the entries
 * below; a key is handed over by reference: the "reference" bytes are the
 * address of the decoder's own variable holding the object, which the
 * receiver that keeps the object sets to null.
 */
#ifndef KOVREL_DECODER_H
#define KOVREL_DECODER_H

#include <kovrel/bio.h>
#include <kovrel/core.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>
#include <kovrel/ui.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_decoder_st KVRL_DECODER;
typedef struct kvrl_decoder_ctx_st KVRL_DECODER_CTX;
typedef struct kvrl_decoder_instance_st KVRL_DECODER_INSTANCE;

/* The object callback's parameters. */
#define KVRL_OBJECT_PARAM_TYPE "type"
#define KVRL_OBJECT_PARAM_DATA_TYPE "data-type"
#define KVRL_OBJECT_PARAM_DATA_STRUCTURE "data-structure"
#define KVRL_OBJECT_PARAM_INPUT_TYPE "input-type"
#define KVRL_OBJECT_PARAM_REFERENCE "reference"
#define KVRL_OBJECT_PARAM_DATA "data"
#define KVRL_DECODER_PARAM_PROPERTIES "properties"

/* Object types ("type"). */
#define KVRL_OBJECT_UNKNOWN 0
#define KVRL_OBJECT_NAME 1
#define KVRL_OBJECT_PKEY 2
#define KVRL_OBJECT_CERT 3
#define KVRL_OBJECT_CRL 4
#define KVRL_OBJECT_SKEY 5

/* Decoder dispatch identifiers. */
#define KVRL_FUNC_DECODER_NEWCTX 1
#define KVRL_FUNC_DECODER_FREECTX 2
#define KVRL_FUNC_DECODER_GET_PARAMS 3
#define KVRL_FUNC_DECODER_GETTABLE_PARAMS 4
#define KVRL_FUNC_DECODER_SET_CTX_PARAMS 5
#define KVRL_FUNC_DECODER_SETTABLE_CTX_PARAMS 6
#define KVRL_FUNC_DECODER_DOES_SELECTION 10
#define KVRL_FUNC_DECODER_DECODE 11
#define KVRL_FUNC_DECODER_EXPORT_OBJECT 20

/* A provider decoder's decode: (decoder context, input, selection, object
 * callback and argument, passphrase callback and argument) -> 1 to go on,
 * 0 to stop the whole decoding. */
typedef int (*KVRL_FUNC_decoder_decode_fn)(void *ctx, KVRL_CORE_BIO *in, int selection, KVRL_CALLBACK data_cb,
                                           void *data_cbarg, KVRL_PASSPHRASE_CALLBACK pw_cb, void *pw_cbarg);

/* The construct callback: (instance, object parameters, construct data)
 * -> above 0 when the object was made (decoding ends). */
typedef int KVRL_DECODER_CONSTRUCT(KVRL_DECODER_INSTANCE *decoder_inst, const KVRL_PARAM *params, void *construct_data);
/* The cleanup callback, run with the construct data when the context goes. */
typedef void KVRL_DECODER_CLEANUP(void *construct_data);

typedef void (*KVRL_DECODER_do_all_fn)(KVRL_DECODER *decoder, void *arg);
typedef void (*KVRL_DECODER_names_fn)(const char *name, void *data);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/decoder.h>

#endif
