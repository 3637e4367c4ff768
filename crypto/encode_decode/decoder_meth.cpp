// Decoder methods: made from the providers' decoder tables through the
// generic fetch (into the library context's decoder store), counted,
// enumerated and asked for their names and parameters.
//
// Every decoder is counted, also one the store holds: the fetch hands each
// caller a reference of its own, which KVRL_DECODER_free gives back, so a
// decoder stays valid for whoever holds one, however the store changes.
#include <kovrel/decoder.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/decoder.h"
#include "internal/dispatch_table.h"
#include "internal/err.h"
#include "internal/evp_fetch.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/provider.h"

#include <new>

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

void free_record(KVRL_DECODER *d) {
    KVRL_FREE(d->name);
    kvrl_property_free(d->parsed_propdef);
    kvrl_provider_free(d->prov);
    d->refcnt.~atomic();
    KVRL_FREE(d);
}

int store_up_ref(void *decoder) {
    static_cast<KVRL_DECODER *>(decoder)->refcnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

constexpr kvrl_method_kind kKind = {KVRL_OP_DECODER,
                                    KVRL_LIB_CTX_DECODER_STORE_INDEX,
                                    kvrl_decoder_from_algorithm,
                                    store_up_ref,
                                    kvrl_decoder_free,
                                    ERR_LIB_DECODER,
                                    "Name"};

KVRL_METHOD_STORE *decoder_store(KVRL_LIB_CTX *libctx) {
    return static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(libctx, KVRL_LIB_CTX_DECODER_STORE_INDEX));
}

struct DoAll {
    KVRL_DECODER_do_all_fn fn;
    void *arg;
    static void call(void *method, void *data) {
        auto *d = static_cast<DoAll *>(data);
        kvrl::call_app(d->fn, static_cast<KVRL_DECODER *>(method), d->arg);
    }
};

}  // namespace

void *kvrl_decoder_from_algorithm(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store) {
    KVRL_LIB_CTX *libctx = kvrl_provider_libctx(prov);
    auto *d = static_cast<KVRL_DECODER *>(KVRL_ZALLOC(sizeof(KVRL_DECODER)));
    if (d == nullptr) {
        return nullptr;
    }
    new (&d->refcnt) std::atomic<int32_t>(1);
    d->id = id;
    d->no_store = no_store;
    d->algodef = algodef;
    if ((d->name = kvrl_algorithm_get1_first_name(algodef)) == nullptr ||
        (d->parsed_propdef = kvrl_parse_property(libctx, algodef->property_definition)) == nullptr) {
        free_record(d);
        return nullptr;
    }
    const kvrl::dispatch::Counts n = kvrl::dispatch::take(algodef->implementation, *d, kFields);
    if (n[kContext] == 1 || n[kDecode] == 0) {
        free_record(d);
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_INVALID_PROVIDER_FUNCTIONS);
        return nullptr;
    }
    if (prov != nullptr && !kvrl_provider_up_ref(prov)) {
        free_record(d);
        return nullptr;
    }
    d->prov = prov;
    return d;
}

void kvrl_decoder_free(void *decoder) {
    auto *d = static_cast<KVRL_DECODER *>(decoder);
    if (d != nullptr && d->refcnt.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        free_record(d);
    }
}

const KVRL_PROPERTY_LIST *kvrl_decoder_parsed_properties(const KVRL_DECODER *decoder) {
    if (decoder == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return decoder->parsed_propdef;
}

int kvrl_decoder_get_number(const KVRL_DECODER *decoder) {
    if (decoder == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return decoder->id;
}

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
    KVRL_METHOD_STORE *store = decoder_store(libctx);
    return store != nullptr ? kvrl_method_store_cache_flush_all(store) : 1;
}

int kvrl_decoder_store_remove_all_provided(const KVRL_PROVIDER *prov) {
    KVRL_METHOD_STORE *store = decoder_store(kvrl_provider_libctx(prov));
    return store != nullptr ? kvrl_method_store_remove_all_provided(store, prov) : 1;
}

void *kvrl_decoder_provctx(const KVRL_DECODER *decoder) {
    return decoder != nullptr && decoder->prov != nullptr ? kvrl_provider_ctx(decoder->prov) : nullptr;
}

extern "C" {

KVRL_DECODER *KVRL_DECODER_fetch(KVRL_LIB_CTX *libctx, const char *name, const char *properties) {
    return static_cast<KVRL_DECODER *>(kvrl_method_fetch(libctx, nullptr, &kKind, name, properties));
}

int KVRL_DECODER_up_ref(KVRL_DECODER *decoder) { return decoder != nullptr ? store_up_ref(decoder) : 1; }

void KVRL_DECODER_free(KVRL_DECODER *decoder) { kvrl_decoder_free(decoder); }

const KVRL_PROVIDER *KVRL_DECODER_get0_provider(const KVRL_DECODER *decoder) {
    if (decoder == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return decoder->prov;
}

const char *KVRL_DECODER_get0_properties(const KVRL_DECODER *decoder) {
    if (decoder == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return decoder->algodef->property_definition;
}

const char *KVRL_DECODER_get0_name(const KVRL_DECODER *decoder) { return decoder != nullptr ? decoder->name : nullptr; }

const char *KVRL_DECODER_get0_description(const KVRL_DECODER *decoder) {
    return decoder != nullptr ? decoder->algodef->algorithm_description : nullptr;
}

int KVRL_DECODER_is_a(const KVRL_DECODER *decoder, const char *name) {
    if (decoder == nullptr || decoder->prov == nullptr || name == nullptr) {
        return 0;
    }
    const KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(decoder->prov));
    const int id = kvrl_namemap_name2num(map, name);
    return id != 0 && id == decoder->id ? 1 : 0;
}

void KVRL_DECODER_do_all_provided(KVRL_LIB_CTX *libctx, KVRL_DECODER_do_all_fn fn, void *arg) {
    if (fn == nullptr) {
        return;
    }
    DoAll d{fn, arg};
    kvrl_method_do_all(libctx, &kKind, DoAll::call, &d);
}

int KVRL_DECODER_names_do_all(const KVRL_DECODER *decoder, KVRL_DECODER_names_fn fn, void *data) {
    if (decoder == nullptr) {
        return 0;
    }
    if (decoder->prov == nullptr) {
        return 1;
    }
    struct Names {
        KVRL_DECODER_names_fn fn;
        void *data;
        static void call(const char *name, void *arg) {
            auto *n = static_cast<Names *>(arg);
            kvrl::call_app(n->fn, name, n->data);
        }
    } names{fn, data};
    return kvrl_namemap_doall_names(kvrl_namemap_stored(kvrl_provider_libctx(decoder->prov)), decoder->id, Names::call,
                                    &names);
}

int KVRL_DECODER_get_params(KVRL_DECODER *decoder, KVRL_PARAM params[]) {
    if (decoder == nullptr || decoder->get_params == nullptr) {
        return 0;
    }
    return kvrl::call_app(decoder->get_params, params);
}

const KVRL_PARAM *KVRL_DECODER_gettable_params(KVRL_DECODER *decoder) {
    if (decoder == nullptr || decoder->gettable_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(decoder->gettable_params, kvrl_decoder_provctx(decoder));
}

const KVRL_PARAM *KVRL_DECODER_settable_ctx_params(KVRL_DECODER *decoder) {
    if (decoder == nullptr || decoder->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(decoder->settable_ctx_params, kvrl_decoder_provctx(decoder));
}

}  // extern "C"
