// Key encoding contexts: the encoders collected for a key's key
// management (the key's own provider's last, so the chain search, which
// tries instances from the last one down, tries them first), and the key
// constructor that hands each encoder its object: the key's own provider
// key data for an encoder of the same provider, else an object the
// encoder imports from the key's exported parameters.
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/encoder.h"
#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/growable.h"
#include "internal/lib_ctx.h"
#include "internal/mem.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/provider.h"
#include "internal/strings.h"
#include "internal/threads.h"

#include <atomic>

namespace {

using kvrl::call_app;

// The ENCODER library's own "lib" reason (it has no text).
constexpr int kEncoderLibReason = ERR_LIB_ENCODER | ERR_REASON_COMMON;

struct KeyConstructData {
    const EVP_PKEY *pk = nullptr;
    int selection = 0;
    KVRL_ENCODER_INSTANCE *encoder_inst = nullptr;  // the instance that imported constructed_obj
    const void *obj = nullptr;
    const KVRL_PROVIDER *obj_prov = nullptr;  // the provider whose encoders obj is for
    void *constructed_obj = nullptr;
};

void free_key_construct_data(void *data) { kvrl::destroy(static_cast<KeyConstructData *>(data)); }

struct ImportState {
    KeyConstructData *data;
    KVRL_ENCODER_INSTANCE *inst;
};

int import_into_encoder(const KVRL_PARAM params[], void *arg) {
    auto *st = static_cast<ImportState *>(arg);
    KVRL_ENCODER *encoder = st->inst->encoder;
    st->data->constructed_obj = call_app(encoder->import_object, st->inst->encoderctx, st->data->selection, params);
    return st->data->constructed_obj != nullptr ? 1 : 0;
}

const void *construct_pkey(KVRL_ENCODER_INSTANCE *inst, void *construct_data) {
    auto *data = static_cast<KeyConstructData *>(construct_data);
    const KVRL_PROVIDER *prov = inst->encoder->prov;
    // An object made for one provider's encoders is no object for another's:
    // the key data of one provider means nothing to the code of the next.
    if (data->obj != nullptr && data->obj_prov == prov) {
        return data->obj;
    }
    const EVP_PKEY *pk = data->pk;
    if (EVP_KEYMGMT_get0_prov(pk->keymgmt) == prov) {
        data->obj = pk->keydata;
        data->obj_prov = prov;
        return data->obj;
    }
    if (inst->encoder->import_object == nullptr) {
        return nullptr;
    }
    // The private key is written with its public part.
    int selection = data->selection;
    if ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        selection |= KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
    }
    if (!kvrl_encoder_instance_ready(inst)) {
        return nullptr;
    }
    ImportState st{data, inst};
    data->encoder_inst = inst;
    if (!evp_keymgmt_export_selection(pk->keymgmt, pk->keydata, selection, &import_into_encoder, &st)) {
        return nullptr;
    }
    data->obj = data->constructed_obj;
    data->obj_prov = prov;
    return data->obj;
}

void destruct_pkey(void *construct_data) {
    auto *data = static_cast<KeyConstructData *>(construct_data);
    if (data->constructed_obj != nullptr) {
        if (data->encoder_inst != nullptr && data->encoder_inst->encoder->free_object != nullptr) {
            call_app(data->encoder_inst->encoder->free_object, data->constructed_obj);
        }
        if (data->obj == data->constructed_obj) {
            data->obj = nullptr;
            data->obj_prov = nullptr;
        }
        data->constructed_obj = nullptr;
    }
    data->encoder_inst = nullptr;
}

struct Collect {
    KVRL_ENCODER_CTX *ctx;
    KVRL_LIB_CTX *libctx;
    const KVRL_PROVIDER *keymgmt_prov;
    kvrl::Growable<char *> names;
    kvrl::Growable<int> ids;
    const KVRL_PROPERTY_LIST *query = nullptr;
    bool error = false;

    ~Collect() {
        for (char *n : names) {
            KVRL_FREE(n);
        }
        for (KVRL_ENCODER *e : all) {
            KVRL_ENCODER_free(e);  // null for those whose reference an instance took over
        }
    }

    static void name(const char *n, void *arg) {
        auto *c = static_cast<Collect *>(arg);
        char *copy = c->error ? nullptr : KVRL_STRDUP(n);
        if (copy == nullptr || !c->names.push(copy)) {
            KVRL_FREE(copy);
            c->error = true;
        }
    }

    // The encoders of the activated providers that may serve the key,
    // gathered once for both passes (each holding a reference).  The key's
    // own provider's encoders are matched by name number alone, so those of
    // other key types (most of the store) are passed over here already.
    kvrl::Growable<KVRL_ENCODER *> all;

    bool may_serve(const KVRL_ENCODER *encoder) const {
        if (encoder->prov != keymgmt_prov) {
            return true;  // matched by its names in consider()
        }
        for (const int id : ids) {
            if (id != 0 && encoder->id == id) {
                return true;
            }
        }
        return false;
    }

    static void gather(KVRL_ENCODER *encoder, void *arg) {
        auto *c = static_cast<Collect *>(arg);
        if (c->error || !c->may_serve(encoder) || !KVRL_ENCODER_up_ref(encoder)) {
            return;
        }
        if (!c->all.push(encoder)) {
            KVRL_ENCODER_free(encoder);
            c->error = true;
        }
    }

    // Adds the encoder to the context when it serves; true when an
    // instance took over the list's reference to it.
    bool consider(KVRL_ENCODER *encoder, bool same_provider_pass) {
        const bool same = encoder->prov == keymgmt_prov;
        if (same != same_provider_pass) {
            return false;
        }
        if (query != nullptr && encoder->parsed_propdef != nullptr &&
            kvrl_property_score(query, encoder->parsed_propdef) < 0) {
            return false;
        }
        // The key management's names in their order: by number for its own
        // provider's encoders, by name for the others'.
        const size_t count = same ? ids.size() : names.size();
        for (size_t i = 0; i < count; ++i) {
            const bool match =
                same ? (ids[i] != 0 && encoder->id == ids[i]) : KVRL_ENCODER_is_a(encoder, names[i]) != 0;
            if (!match) {
                continue;
            }
            if (encoder->does_selection != nullptr &&
                !call_app(encoder->does_selection, kvrl_encoder_provctx(encoder), ctx->selection)) {
                continue;
            }
            if (!same && encoder->import_object == nullptr) {
                continue;
            }
            if (kvrl_encoder_ctx_add_encoder_lazy(ctx, encoder)) {
                return true;
            }
        }
        return false;
    }
};

// The caller's query joined with the library context's global properties;
// false when it cannot be parsed.
bool make_query(KVRL_LIB_CTX *libctx, const char *propquery, kvrl::property::List *out) {
    if (propquery != nullptr) {
        out->reset(kvrl_parse_query(libctx, propquery, 1));
        if (*out == nullptr) {
            return false;
        }
    }
    KVRL_PROPERTY_LIST *global = nullptr;
    if (!kvrl_global_props_dup(libctx, &global)) {
        return false;
    }
    kvrl::property::List global_list(global);
    if (global_list == nullptr) {
        return true;
    }
    if (*out == nullptr) {
        *out = std::move(global_list);
        return true;
    }
    KVRL_PROPERTY_LIST *merged = kvrl_property_combine(out->get(), global_list.get());
    if (merged == nullptr) {
        return false;
    }
    out->reset(merged);
    return true;
}

}  // namespace

int kvrl_encoder_ctx_setup_for_pkey(KVRL_ENCODER_CTX *ctx, const EVP_PKEY *pkey, int selection, const char *propquery) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (pkey->keymgmt == nullptr) {
        return 1;  // a legacy key: no encoders; encoding says none were found
    }
    auto *data = kvrl::create<KeyConstructData>();
    if (data == nullptr) {
        return 0;
    }
    const KVRL_PROVIDER *prov = EVP_KEYMGMT_get0_prov(pkey->keymgmt);
    KVRL_LIB_CTX *libctx = kvrl_provider_libctx(prov);
    Collect c{ctx, libctx, prov, {}, {}, nullptr, false, {}};
    kvrl::property::List query;
    if (!make_query(libctx, propquery, &query)) {
        kvrl::destroy(data);
        return 0;
    }
    c.query = query.get();
    // The key management's names: their numbers match its own provider's
    // encoders, the texts another provider's.
    if (!EVP_KEYMGMT_for_each_name(pkey->keymgmt, &Collect::name, &c) || c.error) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_CRYPTO_LIB);
        kvrl::destroy(data);
        return 0;
    }
    if (!c.ids.reserve(c.names.size())) {
        kvrl::destroy(data);
        return 0;
    }
    const KVRL_NAMEMAP *map = kvrl_namemap_stored(libctx);
    for (const char *n : c.names) {
        c.ids.push_reserved(kvrl_namemap_name2num(map, n));
    }
    // Other providers' encoders first, the key's own provider's last: the
    // chain search tries the last instances first.
    KVRL_ENCODER_do_all_provided(libctx, &Collect::gather, &c);
    // Room for every encoder that may join: the additions then never grow
    // the list.
    (void)ctx->encoder_insts.reserve(c.all.size());
    kvrl_encoder_ctx_reserve_instances(ctx, c.all.size());
    for (const bool same : {false, true}) {
        for (KVRL_ENCODER *&e : c.all) {
            if (e != nullptr && c.consider(e, same)) {
                e = nullptr;
            }
        }
    }
    if (c.error || ctx->encoder_insts.empty()) {
        kvrl::destroy(data);
        return c.error ? 0 : 1;
    }
    data->pk = pkey;
    data->selection = selection;
    ctx->construct = construct_pkey;
    ctx->cleanup = destruct_pkey;
    ctx->construct_data = data;
    ctx->construct_data_free = free_key_construct_data;
    return 1;
}

extern "C" KVRL_ENCODER_CTX *KVRL_ENCODER_CTX_new_for_pkey(const EVP_PKEY *pkey, int selection, const char *output_type,
                                                           const char *output_structure, const char *propquery) {
    if (pkey == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (pkey->legacy_key == nullptr && pkey->keydata == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_ENCODER, ERR_R_PASSED_INVALID_ARGUMENT, "The passed EVP_PKEY must be assigned a key");
        return nullptr;
    }
    KVRL_ENCODER_CTX *ctx = KVRL_ENCODER_CTX_new();
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, kEncoderLibReason);
        return nullptr;
    }
    KVRL_LIB_CTX *libctx =
        pkey->keymgmt != nullptr ? kvrl_provider_libctx(EVP_KEYMGMT_get0_prov(pkey->keymgmt)) : nullptr;
    const bool ok = KVRL_ENCODER_CTX_set_output_type(ctx, output_type) &&
                    (output_structure == nullptr || KVRL_ENCODER_CTX_set_output_structure(ctx, output_structure)) &&
                    KVRL_ENCODER_CTX_set_selection(ctx, selection) &&
                    kvrl_encoder_ctx_setup_for_pkey(ctx, pkey, selection, propquery) &&
                    KVRL_ENCODER_CTX_add_extra(ctx, libctx, propquery);
    if (!ok) {
        KVRL_ENCODER_CTX_free(ctx);
        return nullptr;
    }
    ctx->frozen = 1;
    // Every encoder gets the key's "save-parameters" setting, as its
    // context is made (encoder contexts are made when first needed).
    ctx->has_save_parameters = true;
    ctx->save_parameters = pkey->save_parameters;
    return ctx;
}
