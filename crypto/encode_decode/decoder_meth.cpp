// Decoder methods: made from the providers' decoder tables through the
// generic fetch (into the library context's decoder store), enumerated and
// asked for their names and parameters.
//
// Counting: a decoder the store holds is owned by the store and handed out
// without a reference (it lives until its provider is deactivated or the
// library context freed); only a decoder made outside the store (number 0)
// or from a table the provider marked not to be stored is counted by the
// public up-ref and free calls.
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
#include "internal/method_store.h"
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
                                    "Name",
                                    "",
                                    true};

bool counted(const KVRL_DECODER *decoder) { return decoder->id == 0 || decoder->no_store != 0; }

}  // namespace

KVRL_DECODER *inner_kvrl_decoder_fetch(evp_fetch_data *methdata, const char *name, const char *properties) {
    auto *decoder = static_cast<KVRL_DECODER *>(kvrl_inner_method_fetch(methdata, nullptr, &kKind, name, properties));
    // The worker hands out one reference; the store keeps its own for a
    // decoder it holds, so the caller's is given back at once.
    if (decoder != nullptr && !counted(decoder)) {
        Methods::release(decoder);
    }
    return decoder;
}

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
    evp_fetch_data methdata{};
    methdata.libctx = libctx;
    KVRL_DECODER *decoder = inner_kvrl_decoder_fetch(&methdata, name, properties);
    // A decoder that lived only in the temporary store survives on the
    // reference counted for the caller.
    kvrl_method_store_free(methdata.tmp_store);
    return decoder;
}

int KVRL_DECODER_up_ref(KVRL_DECODER *decoder) {
    if (decoder != nullptr && counted(decoder)) {
        Methods::store_up_ref(decoder);
    }
    return 1;
}

void KVRL_DECODER_free(KVRL_DECODER *decoder) {
    if (decoder != nullptr && counted(decoder)) {
        Methods::release(decoder);
    }
}

const KVRL_PROVIDER *KVRL_DECODER_get0_provider(const KVRL_DECODER *decoder) { return Methods::provider(decoder); }

const char *KVRL_DECODER_get0_properties(const KVRL_DECODER *decoder) { return Methods::properties(decoder); }

const char *KVRL_DECODER_get0_name(const KVRL_DECODER *decoder) { return Methods::name(decoder); }

const char *KVRL_DECODER_get0_description(const KVRL_DECODER *decoder) { return Methods::description(decoder); }

int KVRL_DECODER_is_a(const KVRL_DECODER *decoder, const char *name) { return Methods::is_a(decoder, name); }

void KVRL_DECODER_do_all_provided(KVRL_LIB_CTX *libctx, KVRL_DECODER_do_all_fn fn, void *arg) {
    // No name: the fetch constructs and stores every decoder of every
    // active provider and answers nothing.
    evp_fetch_data methdata{};
    methdata.libctx = libctx;
    (void)inner_kvrl_decoder_fetch(&methdata, nullptr, nullptr);
    if (fn != nullptr) {
        kvrl::evp::DoAll<KVRL_DECODER, KVRL_DECODER_do_all_fn> d{fn, arg};
        auto each = [](int, void *decoder, void *data) { decltype(d)::call(decoder, data); };
        if (methdata.tmp_store != nullptr) {
            kvrl_method_store_do_all(methdata.tmp_store, each, &d);
        }
        if (KVRL_METHOD_STORE *store = Methods::store(libctx, KVRL_LIB_CTX_DECODER_STORE_INDEX)) {
            kvrl_method_store_do_all(store, each, &d);
        }
    }
    kvrl_method_store_free(methdata.tmp_store);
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
