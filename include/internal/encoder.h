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
    // The "output" and "structure" properties, read from parsed_propdef
    // once when the record is made (texts interned in the library
    // context's property strings); output_type is null when the record
    // has no "output" property.
    const char *output_type;
    const char *output_structure;
};

struct kvrl_encoder_instance_st {
    KVRL_ENCODER *encoder;         // one reference
    void *encoderctx;              // owned, freed through the encoder
    const char *output_type;       // the "output" property (never null)
    const char *output_structure;  // the "structure" property, or null
    // A key context's instance makes its encoder context when the context
    // first needs it (kvrl_encoder_instance_ready): a key write uses one or
    // two of the dozen encoders its context gathers.  owner is the context
    // whose settings the new encoder context is given.
    bool ctx_pending;
    const KVRL_ENCODER_CTX *owner;
    bool in_block;  // one of the owner's block of records (not freed alone)
};

struct kvrl_encoder_ctx_st {
    int selection = 0;
    const char *output_type = nullptr;                      // borrowed
    const char *output_structure = nullptr;                 // borrowed
    kvrl::Growable<KVRL_ENCODER_INSTANCE *> encoder_insts;  // owned
    KVRL_ENCODER_CONSTRUCT *construct = nullptr;
    KVRL_ENCODER_CLEANUP *cleanup = nullptr;
    void *construct_data = nullptr;  // owned (KVRL_FREE), or released by construct_data_free
    // How the context frees its construct data: null for data an
    // application set (the library's allocator frees it), the key
    // constructor's own release for a key context.
    void (*construct_data_free)(void *construct_data) = nullptr;
    kvrl_passphrase_data pwdata{};
    int frozen = 0;
    // A key context's "save-parameters" setting (the key's flag), given to
    // each encoder context as it is made; has_save_parameters is false for
    // every other context.
    bool has_save_parameters = false;
    int save_parameters = 0;
    // A key context's instance records, made in one block for the encoders
    // its set-up may add (kvrl_encoder_ctx_reserve_instances); owned.
    KVRL_ENCODER_INSTANCE *inst_block = nullptr;
    size_t inst_block_size = 0;
    size_t inst_block_used = 0;
};

// ---- Methods -------------------------------------------------------------

void *kvrl_encoder_from_algorithm(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store);
// Drops one reference; the last frees the record.
void kvrl_encoder_free(void *encoder);
const KVRL_PROPERTY_LIST *kvrl_encoder_parsed_properties(const KVRL_ENCODER *encoder);
int kvrl_encoder_get_number(const KVRL_ENCODER *encoder);
int kvrl_encoder_store_cache_flush(KVRL_LIB_CTX *libctx);
int kvrl_encoder_store_remove_all_provided(const KVRL_PROVIDER *prov);
// The provider context of the encoder's provider (null without one).
void *kvrl_encoder_provctx(const KVRL_ENCODER *encoder);

// ---- Instances and contexts ---------------------------------------------

void kvrl_encoder_instance_free(KVRL_ENCODER_INSTANCE *inst);
// Adds an encoder whose context is made on first use (a key context's
// set-up); otherwise as KVRL_ENCODER_CTX_add_encoder, except that the
// instance takes over one reference of the caller's (which the caller
// keeps when the addition fails).
int kvrl_encoder_ctx_add_encoder_lazy(KVRL_ENCODER_CTX *ctx, KVRL_ENCODER *encoder);
// Room for n instance records in one block, which the lazy additions take
// from (beyond it, or without memory, each record is allocated alone).
void kvrl_encoder_ctx_reserve_instances(KVRL_ENCODER_CTX *ctx, size_t n);
// Makes the instance's encoder context if it is still to be made, with the
// owner's settings replayed into it; false when the encoder could not make
// one (tried again at the next use).
bool kvrl_encoder_instance_ready(KVRL_ENCODER_INSTANCE *inst);
// Makes every instance's encoder context that is still to be made: before
// settings reach the instances, so that each tells whether it took them.
bool kvrl_encoder_ctx_make_all(KVRL_ENCODER_CTX *ctx);

// ---- Key encoding --------------------------------------------------------

// Collects the encoders of the key's key management into ctx and installs
// the key constructor; 1 (also when none fits), or 0.
int kvrl_encoder_ctx_setup_for_pkey(KVRL_ENCODER_CTX *ctx, const EVP_PKEY *pkey, int selection, const char *propquery);
