// Decoder methods: made from the providers' decoder tables through the
// generic fetch (into the library context's decoder store), counted,
// enumerated and asked for their names and parameters.
//
// The shared part of the record is handled by kvrl::coder::Methods
// (internal/coder_meth.h); what is the decoder's own is its table of
// functions and which of them it needs.
#include <kovrel/decoder.h>
#include <kovrel/err.h>

#include "internal/decoder.h"
#include "internal/coder_meth.h"
#include "internal/dispatch_table.h"
#include "internal/evp_fetch.h"
#include "internal/lib_ctx.h"
#include "internal/namemap.h"
#include "internal/provider.h"

namespace {

using kvrl::dispatch::field;

enum : int { kContext = 1, kDecode };

constexpr auto kFields =
    kvrl::dispatch::fields(field<&kvrl_decoder_st::newctx>(KVRL_FUNC_DECODER_NEWCTX, kContext),
                           field<&kvrl_decoder_st::freectx>(KVRL_FUNC_DECODER_FREECTX, kContext),
                           field<&kvrl_decoder_st::get_params>(KVRL_FUNC_DECODER_GET_PARAMS),
                           field<&kvrl_decoder_st::gettable_params>(KVRL_FUNC_DECODER_GETTABLE_PARAMS),
                           field<&kvrl_decoder_st::set_ctx_params>(KVRL_FUNC_DECODER_SET_CTX_PARAMS),
                           field<&kvrl_decoder_st::settable_ctx_params>(KVRL_FUNC_DECODER_SETTABLE_CTX_PARAMS),
                           field<&kvrl_decoder_st::does_selection>(KVRL_FUNC_DECODER_DOES_SELECTION),
                           field<&kvrl_decoder_st::decode>(KVRL_FUNC_DECODER_DECODE, kDecode),
                           field<&kvrl_decoder_st::export_object>(KVRL_FUNC_DECODER_EXPORT_OBJECT));

using Methods = kvrl::coder::Methods<kvrl_decoder_st, ERR_LIB_DECODER>;

constexpr kvrl_method_kind kKind = {KVRL_OP_DECODER,
                                    KVRL_LIB_CTX_DECODER_STORE_INDEX,
                                    kvrl_decoder_from_algorithm,
                                    Methods::store_up_ref,
                                    kvrl_decoder_free,
                                    ERR_LIB_DECODER,
                                    "Name"};

}  // namespace

void *kvrl_decoder_from_algorithm(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store) {
    return Methods::make(id, algodef, prov, no_store, kFields,
                         [](const kvrl::dispatch::Counts &n) { return n[kContext] != 1 && n[kDecode] != 0; });
}

void kvrl_decoder_free(void *decoder) { Methods::release(decoder); }

const KVRL_PROPERTY_LIST *kvrl_decoder_parsed_properties(const KVRL_DECODER *decoder) {
    return Methods::parsed_properties(decoder);
}

int kvrl_decoder_get_number(const KVRL_DECODER *decoder) { return Methods::number(decoder); }

int kvrl_decoder_name_number_matches(const KVRL_DECODER *decoder, const char *name, int *id) {
    if (decoder == nullptr || name == nullptr || id == nullptr) {
        return 0;
    }
    if (*id <= 0) {
        *id = kvrl_namemap_name2num(kvrl_namemap_stored(kvrl_provider_libctx(decoder->prov)), name);
        if (*id <= 0) {
            return 0;
        }
    }
    return decoder->id == *id ? 1 : 0;
}

int kvrl_decoder_store_cache_flush(KVRL_LIB_CTX *libctx) {
    return Methods::store_cache_flush(libctx, KVRL_LIB_CTX_DECODER_STORE_INDEX);
}

int kvrl_decoder_store_remove_all_provided(const KVRL_PROVIDER *prov) {
    return Methods::store_remove_all_provided(prov, KVRL_LIB_CTX_DECODER_STORE_INDEX);
}

void *kvrl_decoder_provctx(const KVRL_DECODER *decoder) { return Methods::provctx(decoder); }

extern "C" {

KVRL_DECODER *KVRL_DECODER_fetch(KVRL_LIB_CTX *libctx, const char *name, const char *properties) {
    return static_cast<KVRL_DECODER *>(kvrl_method_fetch(libctx, nullptr, &kKind, name, properties));
}

int KVRL_DECODER_up_ref(KVRL_DECODER *decoder) { return decoder != nullptr ? Methods::store_up_ref(decoder) : 1; }

void KVRL_DECODER_free(KVRL_DECODER *decoder) { Methods::release(decoder); }

const KVRL_PROVIDER *KVRL_DECODER_get0_provider(const KVRL_DECODER *decoder) { return Methods::provider(decoder); }

const char *KVRL_DECODER_get0_properties(const KVRL_DECODER *decoder) { return Methods::properties(decoder); }

const char *KVRL_DECODER_get0_name(const KVRL_DECODER *decoder) { return Methods::name(decoder); }

const char *KVRL_DECODER_get0_description(const KVRL_DECODER *decoder) { return Methods::description(decoder); }

int KVRL_DECODER_is_a(const KVRL_DECODER *decoder, const char *name) { return Methods::is_a(decoder, name); }

void KVRL_DECODER_do_all_provided(KVRL_LIB_CTX *libctx, KVRL_DECODER_do_all_fn fn, void *arg) {
    Methods::do_all(libctx, &kKind, fn, arg);
}

int KVRL_DECODER_names_do_all(const KVRL_DECODER *decoder, KVRL_DECODER_names_fn fn, void *data) {
    return Methods::names_do_all(decoder, fn, data);
}

int KVRL_DECODER_get_params(KVRL_DECODER *decoder, KVRL_PARAM params[]) { return Methods::get_params(decoder, params); }

const KVRL_PARAM *KVRL_DECODER_gettable_params(KVRL_DECODER *decoder) { return Methods::gettable_params(decoder); }

const KVRL_PARAM *KVRL_DECODER_settable_ctx_params(KVRL_DECODER *decoder) {
    return Methods::settable_ctx_params(decoder);
}

}  // extern "C"
