// The decoder framework's records: decoder methods (fetched from the
// providers' decoder tables through the generic fetch), their instances
// inside a decoding context, the context with its chain search, and the
// per-library-context cache of key decoding templates.
#pragma once

#include <kovrel/decoder.h>

#include "internal/growable.h"
#include "internal/passphrase.h"
#include "internal/threads.h"

#include <atomic>
#include <cstdint>

struct KVRL_PROPERTY_LIST;

// The decoder method: the provider's functions for one algorithm entry.
struct kvrl_decoder_st {
    KVRL_PROVIDER *prov;  // one reference; null for a decoder made without provider
    int id;               // name number; 0 for a decoder made outside the method store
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
    KVRL_FUNC_decoder_decode_fn decode;
    int (*export_object)(void *ctx, const void *reference, size_t reference_sz, KVRL_CALLBACK export_cb,
                         void *export_cbarg);
};

struct kvrl_decoder_instance_st {
    KVRL_DECODER *decoder;        // one reference
    void *decoderctx;             // owned, freed through the decoder
    const char *input_type;       // the "input" property (never null)
    const char *input_structure;  // the "structure" property, or null
    int input_type_id;            // the name number of input_type, 0 until resolved
    int order;
    int score;
};

struct kvrl_decoder_ctx_st {
    const char *start_input_type = nullptr;  // borrowed
    const char *input_structure = nullptr;   // borrowed
    int selection = 0;
    kvrl::Growable<KVRL_DECODER_INSTANCE *> decoder_insts;  // owned
    KVRL_DECODER_CONSTRUCT *construct = nullptr;
    KVRL_DECODER_CLEANUP *cleanup = nullptr;
    void *construct_data = nullptr;
    kvrl_passphrase_data pwdata{};
    int harderr = 0;
    int frozen = 0;
};

// ---- Methods -------------------------------------------------------------

void *kvrl_decoder_from_algorithm(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store);
// The fetch itself, shared by KVRL_DECODER_fetch and
// KVRL_DECODER_do_all_provided, over the caller's fetch record (its
// libctx set, the rest zero; the temporary store it may make is left there
// for the caller).  A decoder the store holds comes without a reference.
struct evp_fetch_data;
KVRL_DECODER *inner_kvrl_decoder_fetch(evp_fetch_data *methdata, const char *name, const char *properties);
// Drops one reference; the last frees the record.
void kvrl_decoder_free(void *decoder);
const KVRL_PROPERTY_LIST *kvrl_decoder_parsed_properties(const KVRL_DECODER *decoder);
int kvrl_decoder_get_number(const KVRL_DECODER *decoder);
// 1 when the decoder bears name; *id caches the name's number (looked up
// when 0 or less).
int kvrl_decoder_name_number_matches(const KVRL_DECODER *decoder, const char *name, int *id);
int kvrl_decoder_store_cache_flush(KVRL_LIB_CTX *libctx);
int kvrl_decoder_store_remove_all_provided(const KVRL_PROVIDER *prov);
// The provider context of the decoder's provider (null without one).
void *kvrl_decoder_provctx(const KVRL_DECODER *decoder);

// ---- Instances and contexts ---------------------------------------------

KVRL_DECODER_INSTANCE *kvrl_decoder_instance_new(KVRL_DECODER *decoder, void *decoderctx);
KVRL_DECODER_INSTANCE *kvrl_decoder_instance_new_forprov(KVRL_DECODER *decoder, void *provctx,
                                                         const char *input_structure);
KVRL_DECODER_INSTANCE *kvrl_decoder_instance_dup(const KVRL_DECODER_INSTANCE *src);
void kvrl_decoder_instance_free(KVRL_DECODER_INSTANCE *inst);
int kvrl_decoder_ctx_add_decoder_inst(KVRL_DECODER_CTX *ctx, KVRL_DECODER_INSTANCE *inst);
void kvrl_decoder_ctx_set_harderr(KVRL_DECODER_CTX *ctx);
int kvrl_decoder_ctx_get_harderr(const KVRL_DECODER_CTX *ctx);

// ---- Key decoding --------------------------------------------------------

int kvrl_decoder_ctx_setup_for_pkey(KVRL_DECODER_CTX *ctx, const char *keytype, KVRL_LIB_CTX *libctx,
                                    const char *propquery);
KVRL_DECODER_CTX *kvrl_decoder_ctx_for_pkey_dup(KVRL_DECODER_CTX *src, EVP_PKEY **pkey, const char *input_type,
                                                const char *input_structure);
void *kvrl_decoder_cache_new(KVRL_LIB_CTX *libctx);
void kvrl_decoder_cache_free(void *cache);
int kvrl_decoder_cache_flush(KVRL_LIB_CTX *libctx);

namespace kvrl::decoder {
// The key constructor and the cleanup of its data: the callbacks of every
// context that KVRL_DECODER_CTX_new_for_pkey makes (handed out through the
// context getters).
int decoder_construct_pkey(KVRL_DECODER_INSTANCE *inst, const KVRL_PARAM *params, void *construct_data);
void decoder_clean_pkey_construct_arg(void *construct_data);
}  // namespace kvrl::decoder
