// The encoder framework's records: encoder methods (fetched from the
// providers' encoder tables through the generic fetch), their instances
// inside an encoding context, and the context with its chain search.
#pragma once

#include <kovrel/encoder.h>

#include "internal/growable.h"
#include "internal/passphrase.h"

#include <atomic>
#include <cstdint>

struct KVRL_PROPERTY_LIST;
struct evp_fetch_data;

// The encoder method: the provider's functions for one algorithm entry.
struct kvrl_encoder_st {
    KVRL_PROVIDER *prov;  // one reference; null for an encoder made without provider
    int id;               // name number
    int no_store;
    char *name;                          // owned copy of the entry's first name
    const KVRL_ALGORITHM *algodef;       // borrowed from the provider
    KVRL_PROPERTY_LIST *parsed_propdef;  // owned
    std::atomic<int32_t> refcnt;
    void *(*newctx)(void *provctx);
    void (*freectx)(void *ctx);
    int (*get_params)(KVRL_PARAM params[]);
    const KVRL_PARAM *(*gettable_params)(void *provctx);
    int (*set_ctx_params)(void *ctx, const KVRL_PARAM params[]);
    const KVRL_PARAM *(*settable_ctx_params)(void *provctx);
    int (*does_selection)(void *provctx, int selection);
    KVRL_FUNC_encoder_encode_fn encode;
    void *(*import_object)(void *ctx, int selection, const KVRL_PARAM params[]);
    void (*free_object)(void *obj);
};

struct kvrl_encoder_instance_st {
    KVRL_ENCODER *encoder;         // one reference
    void *encoderctx;              // owned, freed through the encoder
    const char *output_type;       // the "output" property (never null)
    const char *output_structure;  // the "structure" property, or null
};

struct kvrl_encoder_ctx_st {
    int selection = 0;
    const char *output_type = nullptr;                      // borrowed
    const char *output_structure = nullptr;                 // borrowed
    kvrl::Growable<KVRL_ENCODER_INSTANCE *> encoder_insts;  // owned
    KVRL_ENCODER_CONSTRUCT *construct = nullptr;
    KVRL_ENCODER_CLEANUP *cleanup = nullptr;
    void *construct_data = nullptr;  // owned, freed with the library's allocator
    kvrl_passphrase_data pwdata{};
    int frozen = 0;
};

// ---- Methods -------------------------------------------------------------

void *encoder_from_algorithm(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store);
// Drops one reference; the last frees the record.
void kvrl_encoder_free(void *encoder);
// The fetch of KVRL_ENCODER_fetch over the caller's fetch data (library
// context set; the temporary store it may make is the caller's to free):
// the encoder with one reference, or null.
void *inner_kvrl_encoder_fetch(evp_fetch_data *methdata, const char *name, const char *properties);
const KVRL_PROPERTY_LIST *kvrl_encoder_parsed_properties(const KVRL_ENCODER *encoder);
int kvrl_encoder_get_number(const KVRL_ENCODER *encoder);
int kvrl_encoder_store_cache_flush(KVRL_LIB_CTX *libctx);
int kvrl_encoder_store_remove_all_provided(const KVRL_PROVIDER *prov);
// The provider context of the encoder's provider (null without one).
void *kvrl_encoder_provctx(const KVRL_ENCODER *encoder);

// ---- Instances and contexts ---------------------------------------------

void kvrl_encoder_instance_free(KVRL_ENCODER_INSTANCE *inst);

// ---- Key encoding --------------------------------------------------------

// Collects the encoders of the key's key management into ctx and installs
// the key constructor; 1 (also when none fits), or 0.
int kvrl_encoder_ctx_setup_for_pkey(KVRL_ENCODER_CTX *ctx, const EVP_PKEY *pkey, int selection);
