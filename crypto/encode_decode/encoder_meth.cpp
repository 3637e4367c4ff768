// Encoder methods: made from the providers' encoder tables through the
// generic fetch (into the library context's encoder store), enumerated and asked for their names and parameters.
//
// The shared part of the record is handled by kvrl::coder::Methods
// (internal/coder_meth.h); what is the encoder's own is its table of
// functions and which of them it needs.
#include <kovrel/encoder.h>
#include <kovrel/err.h>

#include "internal/encoder.h"
#include "internal/coder_meth.h"
#include "internal/dispatch_table.h"
#include "internal/evp_fetch.h"
#include "internal/lib_ctx.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/provider.h"

namespace {

using kvrl::dispatch::field;

enum : int { kContext = 1, kObject, kEncode };

constexpr auto kFields =
    kvrl::dispatch::fields(field<&kvrl_encoder_st::newctx>(KVRL_FUNC_ENCODER_NEWCTX, kContext),
                           field<&kvrl_encoder_st::freectx>(KVRL_FUNC_ENCODER_FREECTX, kContext),
                           field<&kvrl_encoder_st::get_params>(KVRL_FUNC_ENCODER_GET_PARAMS),
                           field<&kvrl_encoder_st::gettable_params>(KVRL_FUNC_ENCODER_GETTABLE_PARAMS),
                           field<&kvrl_encoder_st::set_ctx_params>(KVRL_FUNC_ENCODER_SET_CTX_PARAMS),
                           field<&kvrl_encoder_st::settable_ctx_params>(KVRL_FUNC_ENCODER_SETTABLE_CTX_PARAMS),
                           field<&kvrl_encoder_st::does_selection>(KVRL_FUNC_ENCODER_DOES_SELECTION),
                           field<&kvrl_encoder_st::encode>(KVRL_FUNC_ENCODER_ENCODE, kEncode),
                           field<&kvrl_encoder_st::import_object>(KVRL_FUNC_ENCODER_IMPORT_OBJECT, kObject),
                           field<&kvrl_encoder_st::free_object>(KVRL_FUNC_ENCODER_FREE_OBJECT, kObject));

using Methods = kvrl::coder::Methods<kvrl_encoder_st, ERR_LIB_ENCODER>;

constexpr kvrl_method_kind kKind = {KVRL_OP_ENCODER,
                                    KVRL_LIB_CTX_ENCODER_STORE_INDEX,
                                    encoder_from_algorithm,
                                    Methods::store_up_ref,
                                    kvrl_encoder_free,
                                    ERR_LIB_ENCODER,
                                    "Name"};

}  // namespace

void *encoder_from_algorithm(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store) {
    // Without encode, or with both pairs (context, imported object) half
    // there, the table cannot work; one half pair alone is accepted.
    return Methods::make(id, algodef, prov, no_store, kFields, [](const kvrl::dispatch::Counts &n) {
        return n[kEncode] != 0 && !(n[kContext] == 1 && n[kObject] == 1);
    });
}

void kvrl_encoder_free(void *encoder) { Methods::release(encoder); }

void *inner_kvrl_encoder_fetch(evp_fetch_data *methdata, const char *name, const char *properties) {
    return kvrl_inner_method_fetch(methdata, nullptr, &kKind, name, properties);
}

const KVRL_PROPERTY_LIST *kvrl_encoder_parsed_properties(const KVRL_ENCODER *encoder) {
    return Methods::parsed_properties(encoder);
}

int kvrl_encoder_get_number(const KVRL_ENCODER *encoder) { return Methods::number(encoder); }

int kvrl_encoder_store_cache_flush(KVRL_LIB_CTX *libctx) {
    return Methods::store_cache_flush(libctx, KVRL_LIB_CTX_ENCODER_STORE_INDEX);
}

int kvrl_encoder_store_remove_all_provided(const KVRL_PROVIDER *prov) {
    return Methods::store_remove_all_provided(prov, KVRL_LIB_CTX_ENCODER_STORE_INDEX);
}

void *kvrl_encoder_provctx(const KVRL_ENCODER *encoder) { return Methods::provctx(encoder); }

extern "C" {

KVRL_ENCODER *KVRL_ENCODER_fetch(KVRL_LIB_CTX *libctx, const char *name, const char *properties) {
    evp_fetch_data methdata{};
    methdata.libctx = libctx;
    auto *encoder = static_cast<KVRL_ENCODER *>(inner_kvrl_encoder_fetch(&methdata, name, properties));
    kvrl_method_store_free(methdata.tmp_store);
    // The generic fetch hands every caller a reference; a stored encoder
    // is the store's, so the caller keeps none of it.
    if (encoder != nullptr && !encoder->no_store) {
        kvrl_encoder_free(encoder);
    }
    return encoder;
}

// Only an unstored encoder is counted for its holders: every other one is
// the library context's encoder store's, valid while its provider is.
int KVRL_ENCODER_up_ref(KVRL_ENCODER *encoder) {
    if (encoder != nullptr && encoder->no_store) {
        (void)Methods::store_up_ref(encoder);
    }
    return 1;
}

void KVRL_ENCODER_free(KVRL_ENCODER *encoder) {
    if (encoder != nullptr && encoder->no_store) {
        Methods::release(encoder);
    }
}

const KVRL_PROVIDER *KVRL_ENCODER_get0_provider(const KVRL_ENCODER *encoder) { return Methods::provider(encoder); }

const char *KVRL_ENCODER_get0_properties(const KVRL_ENCODER *encoder) { return Methods::properties(encoder); }

const char *KVRL_ENCODER_get0_name(const KVRL_ENCODER *encoder) { return Methods::name(encoder); }

const char *KVRL_ENCODER_get0_description(const KVRL_ENCODER *encoder) { return Methods::description(encoder); }

int KVRL_ENCODER_is_a(const KVRL_ENCODER *encoder, const char *name) { return Methods::is_a(encoder, name); }

void KVRL_ENCODER_do_all_provided(KVRL_LIB_CTX *libctx, KVRL_ENCODER_do_all_fn fn, void *arg) {
    Methods::do_all(libctx, &kKind, fn, arg);
}

int KVRL_ENCODER_names_do_all(const KVRL_ENCODER *encoder, KVRL_ENCODER_names_fn fn, void *data) {
    return Methods::names_do_all(encoder, fn, data);
}

int KVRL_ENCODER_get_params(KVRL_ENCODER *encoder, KVRL_PARAM params[]) { return Methods::get_params(encoder, params); }

const KVRL_PARAM *KVRL_ENCODER_gettable_params(KVRL_ENCODER *encoder) { return Methods::gettable_params(encoder); }

const KVRL_PARAM *KVRL_ENCODER_settable_ctx_params(KVRL_ENCODER *encoder) {
    return Methods::settable_ctx_params(encoder);
}

}  // extern "C"
