// Encoder methods: made from the providers' encoder tables through the
// generic fetch (into the library context's encoder store), counted,
// enumerated and asked for their names and parameters.
//
// Every encoder is counted, also one the store holds: the fetch hands each
// caller a reference of its own, which KVRL_ENCODER_free gives back, so an
// encoder stays valid for whoever holds one, however the store changes.
#include <kovrel/encoder.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/encoder.h"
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

void free_record(KVRL_ENCODER *d) {
    KVRL_FREE(d->name);
    kvrl_property_free(d->parsed_propdef);
    kvrl_provider_free(d->prov);
    d->refcnt.~atomic();
    KVRL_FREE(d);
}

int store_up_ref(void *encoder) {
    static_cast<KVRL_ENCODER *>(encoder)->refcnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

constexpr kvrl_method_kind kKind = {KVRL_OP_ENCODER,
                                    KVRL_LIB_CTX_ENCODER_STORE_INDEX,
                                    kvrl_encoder_from_algorithm,
                                    store_up_ref,
                                    kvrl_encoder_free,
                                    ERR_LIB_ENCODER,
                                    "Name"};

KVRL_METHOD_STORE *encoder_store(KVRL_LIB_CTX *libctx) {
    return static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(libctx, KVRL_LIB_CTX_ENCODER_STORE_INDEX));
}

struct DoAll {
    KVRL_ENCODER_do_all_fn fn;
    void *arg;
    static void call(void *method, void *data) {
        auto *d = static_cast<DoAll *>(data);
        kvrl::call_app(d->fn, static_cast<KVRL_ENCODER *>(method), d->arg);
    }
};

}  // namespace

void *kvrl_encoder_from_algorithm(int id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store) {
    KVRL_LIB_CTX *libctx = kvrl_provider_libctx(prov);
    auto *d = static_cast<KVRL_ENCODER *>(KVRL_ZALLOC(sizeof(KVRL_ENCODER)));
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
    // Without encode, or with both pairs (context, imported object) half
    // there, the table cannot work; one half pair alone is accepted.
    if (n[kEncode] == 0 || (n[kContext] == 1 && n[kObject] == 1)) {
        free_record(d);
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_INVALID_PROVIDER_FUNCTIONS);
        return nullptr;
    }
    if (prov != nullptr && !kvrl_provider_up_ref(prov)) {
        free_record(d);
        return nullptr;
    }
    d->prov = prov;
    return d;
}

void kvrl_encoder_free(void *encoder) {
    auto *d = static_cast<KVRL_ENCODER *>(encoder);
    if (d != nullptr && d->refcnt.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        free_record(d);
    }
}

const KVRL_PROPERTY_LIST *kvrl_encoder_parsed_properties(const KVRL_ENCODER *encoder) {
    if (encoder == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return encoder->parsed_propdef;
}

int kvrl_encoder_get_number(const KVRL_ENCODER *encoder) {
    if (encoder == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return encoder->id;
}

int kvrl_encoder_store_cache_flush(KVRL_LIB_CTX *libctx) {
    KVRL_METHOD_STORE *store = encoder_store(libctx);
    return store != nullptr ? kvrl_method_store_cache_flush_all(store) : 1;
}

int kvrl_encoder_store_remove_all_provided(const KVRL_PROVIDER *prov) {
    KVRL_METHOD_STORE *store = encoder_store(kvrl_provider_libctx(prov));
    return store != nullptr ? kvrl_method_store_remove_all_provided(store, prov) : 1;
}

void *kvrl_encoder_provctx(const KVRL_ENCODER *encoder) {
    return encoder != nullptr && encoder->prov != nullptr ? kvrl_provider_ctx(encoder->prov) : nullptr;
}

extern "C" {

KVRL_ENCODER *KVRL_ENCODER_fetch(KVRL_LIB_CTX *libctx, const char *name, const char *properties) {
    return static_cast<KVRL_ENCODER *>(kvrl_method_fetch(libctx, nullptr, &kKind, name, properties));
}

int KVRL_ENCODER_up_ref(KVRL_ENCODER *encoder) { return encoder != nullptr ? store_up_ref(encoder) : 1; }

void KVRL_ENCODER_free(KVRL_ENCODER *encoder) { kvrl_encoder_free(encoder); }

const KVRL_PROVIDER *KVRL_ENCODER_get0_provider(const KVRL_ENCODER *encoder) {
    if (encoder == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return encoder->prov;
}

const char *KVRL_ENCODER_get0_properties(const KVRL_ENCODER *encoder) {
    if (encoder == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return encoder->algodef->property_definition;
}

const char *KVRL_ENCODER_get0_name(const KVRL_ENCODER *encoder) { return encoder != nullptr ? encoder->name : nullptr; }

const char *KVRL_ENCODER_get0_description(const KVRL_ENCODER *encoder) {
    return encoder != nullptr ? encoder->algodef->algorithm_description : nullptr;
}

int KVRL_ENCODER_is_a(const KVRL_ENCODER *encoder, const char *name) {
    if (encoder == nullptr || encoder->prov == nullptr || name == nullptr) {
        return 0;
    }
    const KVRL_NAMEMAP *map = kvrl_namemap_stored(kvrl_provider_libctx(encoder->prov));
    const int id = kvrl_namemap_name2num(map, name);
    return id != 0 && id == encoder->id ? 1 : 0;
}

void KVRL_ENCODER_do_all_provided(KVRL_LIB_CTX *libctx, KVRL_ENCODER_do_all_fn fn, void *arg) {
    if (fn == nullptr) {
        return;
    }
    DoAll d{fn, arg};
    kvrl_method_do_all(libctx, &kKind, DoAll::call, &d);
}

int KVRL_ENCODER_names_do_all(const KVRL_ENCODER *encoder, KVRL_ENCODER_names_fn fn, void *data) {
    if (encoder == nullptr) {
        return 0;
    }
    if (encoder->prov == nullptr) {
        return 1;
    }
    struct Names {
        KVRL_ENCODER_names_fn fn;
        void *data;
        static void call(const char *name, void *arg) {
            auto *n = static_cast<Names *>(arg);
            kvrl::call_app(n->fn, name, n->data);
        }
    } names{fn, data};
    return kvrl_namemap_doall_names(kvrl_namemap_stored(kvrl_provider_libctx(encoder->prov)), encoder->id, Names::call,
                                    &names);
}

int KVRL_ENCODER_get_params(KVRL_ENCODER *encoder, KVRL_PARAM params[]) {
    if (encoder == nullptr || encoder->get_params == nullptr) {
        return 0;
    }
    return kvrl::call_app(encoder->get_params, params);
}

const KVRL_PARAM *KVRL_ENCODER_gettable_params(KVRL_ENCODER *encoder) {
    if (encoder == nullptr || encoder->gettable_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(encoder->gettable_params, kvrl_encoder_provctx(encoder));
}

const KVRL_PARAM *KVRL_ENCODER_settable_ctx_params(KVRL_ENCODER *encoder) {
    if (encoder == nullptr || encoder->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(encoder->settable_ctx_params, kvrl_encoder_provctx(encoder));
}

}  // extern "C"
