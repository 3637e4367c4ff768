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

namespace {

using kvrl::call_app;

// The ENCODER library's own "lib" reason (it has no text).
constexpr int kEncoderLibReason = ERR_LIB_ENCODER | ERR_REASON_COMMON;

struct KeyConstructData {
    const EVP_PKEY *pk;
    int selection;
    KVRL_ENCODER_INSTANCE *encoder_inst;  // the instance that imported constructed_obj
    const void *obj;
    void *constructed_obj;
    // The provider whose encoders obj is for: an object made for one
    // provider's encoders is no object for another's (the key data of one
    // provider means nothing to the code of the next), so a chain that
    // falls back from the key's own provider to an importing one, or back,
    // makes the object anew rather than hand over the other's.
    const KVRL_PROVIDER *obj_prov;
};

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

const void *encoder_construct_pkey(KVRL_ENCODER_INSTANCE *inst, void *arg) {
    auto *data = static_cast<KeyConstructData *>(arg);
    const KVRL_PROVIDER *prov = inst->encoder->prov;
    if (data->obj != nullptr && data->obj_prov == prov) {
        return data->obj;
    }
    const EVP_PKEY *pk = data->pk;
    if (EVP_KEYMGMT_get0_prov(pk->keymgmt) == prov) {
        data->obj = pk->keydata;
        data->obj_prov = prov;
        return data->obj;
    }
    // The private key is written with its public part.
    int selection = data->selection;
    if ((selection & KVRL_KEYMGMT_SELECT_PRIVATE_KEY) != 0) {
        selection |= KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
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

void encoder_destruct_pkey(void *arg) {
    auto *data = static_cast<KeyConstructData *>(arg);
    if (data->constructed_obj != nullptr && data->encoder_inst != nullptr &&
        data->encoder_inst->encoder->free_object != nullptr) {
        call_app(data->encoder_inst->encoder->free_object, data->constructed_obj);
    }
    if (data->obj == data->constructed_obj && data->constructed_obj != nullptr) {
        data->obj = nullptr;
        data->obj_prov = nullptr;
    }
    data->constructed_obj = nullptr;
}

struct Collect {
    kvrl::Growable<char *> names;
    kvrl::Growable<int> ids;
    const KVRL_PROVIDER *keymgmt_prov;
    KVRL_ENCODER_CTX *ctx;
    bool same_provider_pass;
    bool error;

    ~Collect() {
        for (char *n : names) {
            KVRL_FREE(n);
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

    // One encoder of the walk: added for the first of the key
    // management's names it serves (by number for the key's own
    // provider's encoders, by name for the others').
    static void encoder(KVRL_ENCODER *encoder, void *arg) {
        auto *c = static_cast<Collect *>(arg);
        const bool same = encoder->prov == c->keymgmt_prov;
        if (same != c->same_provider_pass) {
            return;
        }
        for (size_t i = 0; i < c->names.size(); ++i) {
            const bool match = same ? encoder->id == c->ids[i] : KVRL_ENCODER_is_a(encoder, c->names[i]) != 0;
            if (!match) {
                continue;
            }
            if (encoder->does_selection != nullptr &&
                !call_app(encoder->does_selection, kvrl_encoder_provctx(encoder), c->ctx->selection)) {
                continue;
            }
            if (!same && encoder->import_object == nullptr) {
                continue;
            }
            if (KVRL_ENCODER_CTX_add_encoder(c->ctx, encoder)) {
                return;
            }
        }
    }
};

}  // namespace

int kvrl_encoder_ctx_setup_for_pkey(KVRL_ENCODER_CTX *ctx, const EVP_PKEY *pkey, int selection) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    KeyConstructData *data = nullptr;
    if (pkey->keymgmt != nullptr) {
        data = static_cast<KeyConstructData *>(KVRL_ZALLOC(sizeof(KeyConstructData)));
        if (data == nullptr) {
            return 0;
        }
        const KVRL_PROVIDER *prov = EVP_KEYMGMT_get0_prov(pkey->keymgmt);
        KVRL_LIB_CTX *libctx = kvrl_provider_libctx(prov);
        Collect c{{}, {}, prov, ctx, false, false};
        if (!EVP_KEYMGMT_for_each_name(pkey->keymgmt, &Collect::name, &c)) {
            KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_CRYPTO_LIB);
            KVRL_FREE(data);
            return 0;
        }
        if (c.error || !c.ids.reserve(c.names.size())) {
            KVRL_FREE(data);
            return 0;
        }
        const KVRL_NAMEMAP *map = kvrl_namemap_stored(libctx);
        for (const char *n : c.names) {
            c.ids.push_reserved(kvrl_namemap_name2num(map, n));
        }
        // Other providers' encoders first, the key's own provider's last:
        // the chain search tries the last instances first.
        for (const bool same : {false, true}) {
            c.same_provider_pass = same;
            KVRL_ENCODER_do_all_provided(libctx, &Collect::encoder, &c);
        }
    }
    if (data != nullptr && !ctx->encoder_insts.empty()) {
        ctx->construct = encoder_construct_pkey;
        ctx->construct_data = data;
        ctx->cleanup = encoder_destruct_pkey;
        data->pk = pkey;
        data->selection = selection;
    } else if (data != nullptr) {
        ctx->construct_data = nullptr;
        KVRL_FREE(data);
    }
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
                    kvrl_encoder_ctx_setup_for_pkey(ctx, pkey, selection) &&
                    KVRL_ENCODER_CTX_add_extra(ctx, libctx, propquery);
    if (!ok) {
        KVRL_ENCODER_CTX_free(ctx);
        return nullptr;
    }
    ctx->frozen = 1;
    int save_parameters = pkey->save_parameters;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_int(KVRL_ENCODER_PARAM_SAVE_PARAMETERS, &save_parameters),
                                 KVRL_PARAM_make_end()};
    (void)KVRL_ENCODER_CTX_set_params(ctx, params);
    return ctx;
}
