/*
 * Kovrel encoders: provider implementations that write an object, or the
 * output of another encoder, as bytes of one output type ("der", "pem",
 * "text", "blob", "msblob", "pvk") and optionally of one output structure
 * ("PrivateKeyInfo", "SubjectPublicKeyInfo", "type-specific", ...).
 *
 * An encoding context holds instances of encoders; KVRL_ENCODER_to_bio
 * searches a chain from the object (made by the construct callback) to
 * the wanted output type and structure, each encoder taking the output of
 * the one below it, and writes the last one's output.
 * KVRL_ENCODER_CTX_new_for_pkey makes such a context for a key.
 *
 * An encoder that encodes another encoder's output receives it as a
 * parameter array: "data-type" (the first encoder's name),
 * "data-structure" (the previous encoder's structure, when it has one) and
 * "data" (the bytes).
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

typedef struct kvrl_encoder_st KVRL_ENCODER;
typedef struct kvrl_encoder_ctx_st KVRL_ENCODER_CTX;
typedef struct kvrl_encoder_instance_st KVRL_ENCODER_INSTANCE;

/* The settings of the built-in key encoders (KVRL_ENCODER_CTX_set_params). */
#define KVRL_ENCODER_PARAM_CIPHER "cipher"
#define KVRL_ENCODER_PARAM_PROPERTIES "properties"
#define KVRL_ENCODER_PARAM_SAVE_PARAMETERS "save-parameters"
#define KVRL_ENCODER_PARAM_OUTPUT_FORMATS "output_formats"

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

/* The construct callback: (instance, construct data) -> the object the
 * bottom encoder of a chain encodes, or null. */
typedef const void *KVRL_ENCODER_CONSTRUCT(KVRL_ENCODER_INSTANCE *encoder_inst, void *construct_data);
/* The cleanup callback, run with the construct data after each encoding
 * that constructed an object. */
typedef void KVRL_ENCODER_CLEANUP(void *construct_data);

typedef void (*KVRL_ENCODER_do_all_fn)(KVRL_ENCODER *encoder, void *arg);
typedef void (*KVRL_ENCODER_names_fn)(const char *name, void *data);

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/encoder.h>

#endif
