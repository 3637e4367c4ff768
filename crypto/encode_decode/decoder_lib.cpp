// Decoder contexts: instances of decoders, the extension of a context with
// every decoder that can feed the ones present, and the depth-first chain
// search that runs a context over one input.
//
// The search is data driven: each decoder does one step and hands what it
// made to the object callback (decoder_process), which either gives it to
// the construct callback or offers its bytes to the instances whose input
// type the previous decoder's name bears.  Failed guesses are wrapped in
// error-queue marks, so a successful read leaves no error behind and a
// failed one leaves the errors of the decoder that gave up for good.
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/decoder.h>
#include <kovrel/err.h>

#include "internal/bio_core.h"
#include "internal/core_dispatch.h"
#include "internal/bridge.h"
#include "internal/decoder.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/namemap.h"
#include "internal/property.h"
#include "internal/provider.h"

#include <algorithm>
#include <cstring>

namespace {

using kvrl::call_app;

// The reason of an empty context (it has no text of its own).
constexpr int kNoDecodersReason = 102;
// The deepest chain add_extra builds.
constexpr int kMaxExtensionLevels = 10;

bool eq_nocase(const char *a, const char *b) { return KOVREL_str_compare_nocase(a, b) == 0; }

int refuse_frozen(const KVRL_DECODER_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ctx->frozen) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return 1;
}

// A setting of a context whose chain is not built yet (refuse_frozen):
// 1, or 0.
template <auto Field, class T>
int set_unfrozen(KVRL_DECODER_CTX *ctx, T value) {
    if (!refuse_frozen(ctx)) {
        return 0;
    }
    ctx->*Field = value;
    return 1;
}

// The processing record of one level of the chain search.
struct Process {
    KVRL_DECODER_CTX *ctx;
    BIO *bio;
    size_t current_index;  // the instance whose output is processed, or the count at the top
    unsigned recursion;
    bool flag_next_level_called;
    bool flag_construct_called;
    bool flag_input_structure_checked;
};

int decoder_process(const KVRL_PARAM params[], void *arg);

// The library's callbacks that reach providers' decode functions: an
// application's provider gets the calling opener's entries of them.
using HandedCallbacks = kvrl::handout::List<&decoder_process, &kvrl_pw_passphrase_callback_dec>;

template <class F>
F handed(const KVRL_DECODER *decoder, F cb) {
    if (decoder->prov == nullptr || !kvrl_provider_is_application(decoder->prov)) {
        return cb;
    }
    const F entry = HandedCallbacks::out(cb);
    if (entry == nullptr || entry == cb) {
        return entry;
    }
    return is_native_code(reinterpret_cast<const void *>(decoder->decode)) ? entry : HandedCallbacks::for_m68k(entry);
}

// A string entry of the object parameters: true with *out set (null when
// absent), false when present with another type.
bool utf8_entry(const KVRL_PARAM *params, const char *key, const char **out) {
    *out = nullptr;
    const KVRL_PARAM *p = params != nullptr ? KVRL_PARAM_find_const(params, key) : nullptr;
    return p == nullptr || KVRL_PARAM_get_utf8_string_ptr(p, out) != 0;
}

int decoder_process(const KVRL_PARAM params[], void *arg) {
    auto *data = static_cast<Process *>(arg);
    KVRL_DECODER_CTX *ctx = data->ctx;
    const char *saved_input_type = ctx->start_input_type;
    data->flag_next_level_called = true;
    Process next{ctx, nullptr, 0, data->recursion + 1, false, false, false};
    BIO *bio = data->bio, *membio = nullptr;
    KVRL_DECODER *prev_decoder = nullptr;
    const char *data_type = nullptr, *data_structure = nullptr;
    int ok = 0;
    const bool top = params == nullptr;
    size_t index = data->current_index;

    auto finish = [&](int result) {
        BIO_free(membio);
        ctx->start_input_type = saved_input_type;
        return result;
    };

    if (!top) {
        KVRL_DECODER_INSTANCE *inst = ctx->decoder_insts[data->current_index];
        prev_decoder = inst->decoder;
        data->flag_construct_called = false;
        if (ctx->construct != nullptr) {
            const int rv = call_app(ctx->construct, inst, params, ctx->construct_data);
            if (rv > 0) {
                data->flag_construct_called = true;
                return finish(1);
            }
        }
        const KVRL_PARAM *p = KVRL_PARAM_find_const(params, KVRL_OBJECT_PARAM_DATA);
        const void *bytes = nullptr;
        size_t len = 0;
        if (p == nullptr || p->data_type != KVRL_PARAM_OCTETS || !KVRL_PARAM_get_octet_string_ptr(p, &bytes, &len) ||
            len > INT32_MAX) {
            return finish(0);
        }
        if ((membio = BIO_new_mem_buf(bytes, static_cast<int>(len))) == nullptr) {
            return finish(0);
        }
        bio = membio;
        const char *input_type = nullptr;
        if (!utf8_entry(params, KVRL_OBJECT_PARAM_DATA_TYPE, &data_type) ||
            !utf8_entry(params, KVRL_OBJECT_PARAM_DATA_STRUCTURE, &data_structure) ||
            !utf8_entry(params, KVRL_OBJECT_PARAM_INPUT_TYPE, &input_type)) {
            return finish(0);
        }
        if (input_type != nullptr) {
            ctx->start_input_type = input_type;
        }
        if ((ctx->input_structure != nullptr && eq_nocase(ctx->input_structure, "SubjectPublicKeyInfo")) ||
            (data_structure != nullptr && eq_nocase(data_structure, "PrivateKeyInfo")) ||
            (ctx->input_structure != nullptr && eq_nocase(ctx->input_structure, "PrivateKeyInfo"))) {
            data->flag_input_structure_checked = true;
        }
        if (data_type != nullptr && data_structure != nullptr && eq_nocase(data_structure, "type-specific")) {
            data_structure = nullptr;
        }
    } else {
        index = ctx->decoder_insts.size();
    }
    if (index == 0) {
        return finish(0);
    }
    const long loc = BIO_ctrl(bio, BIO_C_TELL, 0, nullptr);
    if (loc < 0) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_BIO_LIB);
        return finish(0);
    }
    KVRL_CORE_BIO *cbio = kvrl_core_bio_new_from_bio(bio);
    if (cbio == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_BIO_LIB);
        return finish(0);
    }
    next.bio = bio;
    bool tried = false;
    // The data type's name number, looked up once for the whole walk (in
    // the name map of the decoders' context; again should one decoder come
    // from another context).
    const KVRL_LIB_CTX *data_type_libctx = nullptr;
    bool data_type_looked_up = false;
    int data_type_id = 0;
    auto is_data_type = [&](const KVRL_DECODER *decoder) {
        if (decoder == nullptr || decoder->prov == nullptr) {
            return false;
        }
        KVRL_LIB_CTX *libctx = kvrl_provider_libctx(decoder->prov);
        if (!data_type_looked_up || libctx != data_type_libctx) {
            data_type_looked_up = true;
            data_type_libctx = libctx;
            data_type_id = kvrl_namemap_name2num(kvrl_namemap_stored(libctx), data_type);
        }
        return data_type_id != 0 && data_type_id == decoder->id;
    };
    for (size_t i = index; i-- > 0;) {
        KVRL_DECODER_INSTANCE *inst = ctx->decoder_insts[i];
        KVRL_DECODER *decoder = inst->decoder;
        if (top) {
            if (ctx->start_input_type != nullptr && !eq_nocase(ctx->start_input_type, inst->input_type)) {
                continue;
            }
        } else if (inst->input_type_id > 0
                       ? prev_decoder == nullptr || prev_decoder->id != inst->input_type_id
                       : !kvrl_decoder_name_number_matches(prev_decoder, inst->input_type, &inst->input_type_id)) {
            continue;  // (a number already resolved is compared in place)
        }
        if (data_type != nullptr && !is_data_type(decoder)) {
            continue;
        }
        if (data_structure != nullptr &&
            (inst->input_structure == nullptr || !eq_nocase(data_structure, inst->input_structure))) {
            continue;
        }
        if (!data->flag_input_structure_checked && ctx->input_structure != nullptr &&
            inst->input_structure != nullptr) {
            data->flag_input_structure_checked = true;
            if (!eq_nocase(ctx->input_structure, inst->input_structure)) {
                continue;
            }
        }
        if (BIO_ctrl(bio, BIO_C_SEEK, loc, nullptr) < 0 || BIO_ctrl(bio, BIO_C_TELL, 0, nullptr) != loc) {
            break;
        }
        kvrl::err::Mark mark;
        next.current_index = i;
        next.flag_input_structure_checked = data->flag_input_structure_checked;
        next.flag_next_level_called = false;
        next.flag_construct_called = false;
        const KVRL_CALLBACK data_cb = handed(decoder, &decoder_process);
        const KVRL_PASSPHRASE_CALLBACK pw_cb = handed(decoder, &kvrl_pw_passphrase_callback_dec);
        tried = true;
        void *dctx = inst->decoderctx;
        if (data_cb == nullptr || pw_cb == nullptr) {
            ok = 0;  // an application's provider, and the opener has no entries for it
        } else {
            ok = call_app(decoder->decode, dctx, cbio, ctx->selection, data_cb, static_cast<void *>(&next), pw_cb,
                          static_cast<void *>(&ctx->pwdata));
        }
        data->flag_construct_called = next.flag_construct_called;
        if (ok == 0 || data->flag_construct_called) {
            mark.keep();
            break;
        }
        mark.unwind();
        if (next.flag_next_level_called) {
            break;
        }
    }
    if (!tried) {
        ok = 0;
    }
    kvrl_core_bio_free(cbio);
    return finish(ok);
}

}  // namespace

// ---- Instances -------------------------------------------------------------

KVRL_DECODER_INSTANCE *kvrl_decoder_instance_new(KVRL_DECODER *decoder, void *decoderctx) {
    if (decoder == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    const KVRL_PROPERTY_LIST *props = decoder->parsed_propdef;
    if (props == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_DECODER, ERR_R_INVALID_PROPERTY_DEFINITION,
                        "there are no property definitions with decoder %s", decoder->name);
        return nullptr;
    }
    KVRL_LIB_CTX *libctx = kvrl_provider_libctx(decoder->prov);
    const KVRL_PROPERTY_ENTRY *in = kvrl_property_find_property(props, libctx, "input");
    const char *input_type = in != nullptr ? kvrl_property_get_string_value(libctx, in) : nullptr;
    if (input_type == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_DECODER, ERR_R_INVALID_PROPERTY_DEFINITION,
                        "the mandatory 'input' property is missing for decoder %s (properties: %s)", decoder->name,
                        decoder->algodef->property_definition);
        return nullptr;
    }
    auto *inst = static_cast<KVRL_DECODER_INSTANCE *>(KVRL_ZALLOC(sizeof(KVRL_DECODER_INSTANCE)));
    if (inst == nullptr) {
        return nullptr;
    }
    inst->input_type = input_type;
    const KVRL_PROPERTY_ENTRY *st = kvrl_property_find_property(props, libctx, "structure");
    inst->input_structure = st != nullptr ? kvrl_property_get_string_value(libctx, st) : nullptr;
    if (!KVRL_DECODER_up_ref(decoder)) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_INTERNAL_ERROR);
        KVRL_FREE(inst);
        return nullptr;
    }
    inst->decoder = decoder;
    inst->decoderctx = decoderctx;
    return inst;
}

namespace {

// A decoder may come without context functions (its table has neither
// newctx nor freectx): it decodes with a null decoder context, which is
// neither made nor freed, rather than through a call of a null function.
bool make_decoderctx(const KVRL_DECODER *decoder, void *provctx, void **dctx) {
    *dctx = decoder->newctx != nullptr ? call_app(decoder->newctx, provctx) : nullptr;
    return *dctx != nullptr || decoder->newctx == nullptr;
}

void free_decoderctx(const KVRL_DECODER *decoder, void *dctx) {
    if (dctx != nullptr && decoder->freectx != nullptr) {
        call_app(decoder->freectx, dctx);
    }
}

// A fresh decoder context of the decoder, given {"data-structure"} when a
// structure is named; false when it cannot be made or refuses it.
bool fresh_decoderctx(KVRL_DECODER *decoder, void *provctx, const char *input_structure, void **out) {
    void *dctx = nullptr;
    if (!make_decoderctx(decoder, provctx, &dctx)) {
        return false;
    }
    if (dctx != nullptr && input_structure != nullptr && decoder->set_ctx_params != nullptr) {
        const KVRL_PARAM params[] = {
            KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, const_cast<char *>(input_structure), 0),
            KVRL_PARAM_make_end()};
        if (!call_app(decoder->set_ctx_params, dctx, static_cast<const KVRL_PARAM *>(params))) {
            free_decoderctx(decoder, dctx);
            return false;
        }
    }
    *out = dctx;
    return true;
}

}  // namespace

KVRL_DECODER_INSTANCE *kvrl_decoder_instance_new_forprov(KVRL_DECODER *decoder, void *provctx,
                                                         const char *input_structure) {
    if (decoder == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    void *dctx = nullptr;
    if (!fresh_decoderctx(decoder, provctx, input_structure, &dctx)) {
        return nullptr;
    }
    KVRL_DECODER_INSTANCE *inst = kvrl_decoder_instance_new(decoder, dctx);
    if (inst == nullptr) {
        free_decoderctx(decoder, dctx);
    }
    return inst;
}

KVRL_DECODER_INSTANCE *kvrl_decoder_instance_dup(const KVRL_DECODER_INSTANCE *src) {
    auto *inst = static_cast<KVRL_DECODER_INSTANCE *>(KVRL_MALLOC(sizeof(KVRL_DECODER_INSTANCE)));
    if (inst == nullptr) {
        return nullptr;
    }
    *inst = *src;
    if (!KVRL_DECODER_up_ref(inst->decoder)) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_INTERNAL_ERROR);
        KVRL_FREE(inst);
        return nullptr;
    }
    if (!make_decoderctx(inst->decoder, kvrl_decoder_provctx(inst->decoder), &inst->decoderctx)) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_INTERNAL_ERROR);
        KVRL_DECODER_free(inst->decoder);
        KVRL_FREE(inst);
        return nullptr;
    }
    return inst;
}

void kvrl_decoder_instance_free(KVRL_DECODER_INSTANCE *inst) {
    if (inst == nullptr) {
        return;
    }
    if (inst->decoder != nullptr) {
        if (inst->decoderctx != nullptr && inst->decoder->freectx != nullptr) {
            call_app(inst->decoder->freectx, inst->decoderctx);
        }
        KVRL_DECODER_free(inst->decoder);
    }
    KVRL_FREE(inst);
}

int kvrl_decoder_ctx_add_decoder_inst(KVRL_DECODER_CTX *ctx, KVRL_DECODER_INSTANCE *inst) {
    if (!ctx->decoder_insts.push(inst)) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_CRYPTO_LIB);
        return 0;
    }
    return 1;
}

void kvrl_decoder_ctx_set_harderr(KVRL_DECODER_CTX *ctx) {
    if (ctx != nullptr) {
        ctx->harderr = 1;
    }
}

int kvrl_decoder_ctx_get_harderr(const KVRL_DECODER_CTX *ctx) { return ctx != nullptr ? ctx->harderr : 0; }

// ---- Extension ---------------------------------------------------------------

namespace {

struct Collected {
    kvrl::Growable<KVRL_DECODER *> decoders;
    bool failed = false;
    static void add(KVRL_DECODER *decoder, void *arg) {
        auto *c = static_cast<Collected *>(arg);
        if (!KVRL_DECODER_up_ref(decoder)) {
            return;
        }
        if (!c->decoders.push(decoder)) {
            KVRL_DECODER_free(decoder);
        }
    }
    ~Collected() {
        for (KVRL_DECODER *d : decoders) {
            KVRL_DECODER_free(d);
        }
    }
};

bool entry_used(const KVRL_DECODER_CTX *ctx, size_t from, size_t to, const KVRL_ALGORITHM *algodef) {
    for (size_t i = from; i < to; ++i) {
        if (ctx->decoder_insts[i]->decoder->algodef == algodef) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" {

KVRL_DECODER_CTX *KVRL_DECODER_CTX_new(void) { return kvrl::create<KVRL_DECODER_CTX>(); }

void KVRL_DECODER_CTX_free(KVRL_DECODER_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->cleanup != nullptr) {
        call_app(ctx->cleanup, ctx->construct_data);
    }
    for (KVRL_DECODER_INSTANCE *inst : ctx->decoder_insts) {
        kvrl_decoder_instance_free(inst);
    }
    kvrl_pw_clear_passphrase_data(&ctx->pwdata);
    kvrl::destroy(ctx);
}

int KVRL_DECODER_CTX_set_selection(KVRL_DECODER_CTX *ctx, int selection) {
    return set_unfrozen<&kvrl_decoder_ctx_st::selection>(ctx, selection);
}

int KVRL_DECODER_CTX_set_input_type(KVRL_DECODER_CTX *ctx, const char *input_type) {
    return set_unfrozen<&kvrl_decoder_ctx_st::start_input_type>(ctx, input_type);
}

int KVRL_DECODER_CTX_set_input_structure(KVRL_DECODER_CTX *ctx, const char *input_structure) {
    return set_unfrozen<&kvrl_decoder_ctx_st::input_structure>(ctx, input_structure);
}

int KVRL_DECODER_CTX_set_construct(KVRL_DECODER_CTX *ctx, KVRL_DECODER_CONSTRUCT *construct) {
    return set_unfrozen<&kvrl_decoder_ctx_st::construct>(ctx, construct);
}

int KVRL_DECODER_CTX_set_construct_data(KVRL_DECODER_CTX *ctx, void *construct_data) {
    return set_unfrozen<&kvrl_decoder_ctx_st::construct_data>(ctx, construct_data);
}

int KVRL_DECODER_CTX_set_cleanup(KVRL_DECODER_CTX *ctx, KVRL_DECODER_CLEANUP *cleanup) {
    return set_unfrozen<&kvrl_decoder_ctx_st::cleanup>(ctx, cleanup);
}

KVRL_DECODER_CONSTRUCT *KVRL_DECODER_CTX_get_construct(KVRL_DECODER_CTX *ctx) {
    return ctx != nullptr ? ctx->construct : nullptr;
}

void *KVRL_DECODER_CTX_get_construct_data(const KVRL_DECODER_CTX *ctx) {
    return ctx != nullptr ? ctx->construct_data : nullptr;
}

KVRL_DECODER_CLEANUP *KVRL_DECODER_CTX_get_cleanup(KVRL_DECODER_CTX *ctx) {
    return ctx != nullptr ? ctx->cleanup : nullptr;
}

int KVRL_DECODER_CTX_get_num_decoders(KVRL_DECODER_CTX *ctx) {
    return ctx != nullptr ? static_cast<int>(ctx->decoder_insts.size()) : 0;
}

int KVRL_DECODER_CTX_add_decoder(KVRL_DECODER_CTX *ctx, KVRL_DECODER *decoder) {
    if (ctx == nullptr || decoder == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!refuse_frozen(ctx)) {
        return 0;
    }
    void *dctx = nullptr;
    if (!make_decoderctx(decoder, kvrl_decoder_provctx(decoder), &dctx)) {
        return 0;
    }
    KVRL_DECODER_INSTANCE *inst = kvrl_decoder_instance_new(decoder, dctx);
    if (inst == nullptr) {
        free_decoderctx(decoder, dctx);
        return 0;
    }
    if (!kvrl_decoder_ctx_add_decoder_inst(ctx, inst)) {
        kvrl_decoder_instance_free(inst);
        return 0;
    }
    return 1;
}

int KVRL_DECODER_CTX_add_extra(KVRL_DECODER_CTX *ctx, KVRL_LIB_CTX *libctx, const char *propq) {
    if (!refuse_frozen(ctx)) {
        return 0;
    }
    if (ctx->decoder_insts.empty()) {
        return 1;
    }
    Collected all;
    KVRL_DECODER_do_all_provided(libctx, Collected::add, &all);
    if (propq != nullptr || kvrl_ctx_global_properties(libctx, 0) != nullptr) {
        for (size_t i = 0; i < ctx->decoder_insts.size(); ++i) {
            ctx->decoder_insts[i]->order = static_cast<int>(i);
        }
        std::sort(ctx->decoder_insts.begin(), ctx->decoder_insts.end(),
                  [](const KVRL_DECODER_INSTANCE *a, const KVRL_DECODER_INSTANCE *b) {
                      return a->score != b->score ? a->score < b->score : a->order < b->order;
                  });
    }
    size_t w_prev_start = 0, w_prev_end = ctx->decoder_insts.size();
    for (int depth = 0; depth <= kMaxExtensionLevels; ++depth) {
        const size_t w_new_start = w_prev_end;
        size_t w_new_end = w_new_start;
        for (int pass = 0; pass < 2; ++pass) {
            const bool same_type_pass = pass == 0;
            for (size_t i = w_prev_start; i < w_prev_end; ++i) {
                KVRL_DECODER_INSTANCE *prev = ctx->decoder_insts[i];
                const char *wanted = prev->input_type;
                int wanted_id = 0;
                for (KVRL_DECODER *decoder : all.decoders) {
                    if (!kvrl_decoder_name_number_matches(decoder, wanted, &wanted_id) ||
                        entry_used(ctx, w_prev_start, w_new_end, decoder->algodef)) {
                        continue;
                    }
                    void *dctx = nullptr;
                    if (!fresh_decoderctx(decoder, kvrl_decoder_provctx(decoder), ctx->input_structure, &dctx)) {
                        continue;
                    }
                    KVRL_DECODER_INSTANCE *inst = kvrl_decoder_instance_new(decoder, dctx);
                    if (inst == nullptr) {
                        free_decoderctx(decoder, dctx);
                        continue;
                    }
                    int own_id = 0;
                    const bool same = kvrl_decoder_name_number_matches(decoder, inst->input_type, &own_id) != 0;
                    if (same != same_type_pass || !kvrl_decoder_ctx_add_decoder_inst(ctx, inst)) {
                        kvrl_decoder_instance_free(inst);
                        continue;
                    }
                    ++w_new_end;
                }
            }
        }
        if (w_new_end == w_new_start) {
            break;
        }
        w_prev_start = w_new_start;
        w_prev_end = w_new_end;
    }
    return 1;
}

int KVRL_DECODER_CTX_set_params(KVRL_DECODER_CTX *ctx, const KVRL_PARAM params[]) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    int ok = 1;
    for (KVRL_DECODER_INSTANCE *inst : ctx->decoder_insts) {
        if (inst->decoder->set_ctx_params == nullptr || inst->decoderctx == nullptr) {
            continue;
        }
        if (!call_app(inst->decoder->set_ctx_params, inst->decoderctx, params)) {
            ok = 0;
        }
    }
    return ok;
}

int KVRL_DECODER_from_bio(KVRL_DECODER_CTX *ctx, BIO *in) {
    if (in == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ctx == nullptr || ctx->decoder_insts.empty()) {
        KVRL_RAISE_DATA(ERR_LIB_DECODER, kNoDecodersReason,
                        "No decoders were found. For standard decoders you need at least one of the default or "
                        "base providers available. Did you forget to load them?");
        return 0;
    }
    const uint32_t lasterr = ERR_peek_newest_code();
    BIO *front = nullptr;
    BIO *bio = in;
    if (BIO_ctrl(in, BIO_C_TELL, 0, nullptr) < 0) {
        if ((front = BIO_new(BIO_f_readbuffer())) == nullptr) {
            return 0;
        }
        bio = BIO_push(front, in);
    }
    kvrl_pw_enable_passphrase_caching(&ctx->pwdata);
    Process data{ctx, bio, 0, 0, false, false, false};
    const int ok = decoder_process(nullptr, &data);
    if (!data.flag_construct_called) {
        const char *spaces = ctx->start_input_type != nullptr && ctx->input_structure != nullptr ? " " : "";
        const char *input_type_label = ctx->start_input_type != nullptr ? "Input type: " : "";
        const char *input_type = ctx->start_input_type != nullptr ? ctx->start_input_type : "";
        const char *comma = ctx->start_input_type != nullptr && ctx->input_structure != nullptr ? ", " : "";
        const char *input_structure_label = ctx->input_structure != nullptr ? "Input structure: " : "";
        const char *input_structure = ctx->input_structure != nullptr ? ctx->input_structure : "";
        if (ERR_peek_newest_code() == lasterr || ERR_peek_newest_code() == 0) {
            KVRL_RAISE_DATA(ERR_LIB_DECODER, ERR_R_UNSUPPORTED, "No supported data to decode. %s%s%s%s%s%s", spaces,
                            input_type_label, input_type, comma, input_structure_label, input_structure);
        }
    }
    kvrl_pw_clear_passphrase_cache(&ctx->pwdata);
    if (front != nullptr) {
        BIO_pop(front);
        BIO_free(front);
    }
    return data.flag_construct_called ? ok : 0;
}

int KVRL_DECODER_from_data(KVRL_DECODER_CTX *ctx, const unsigned char **pdata, size_t *pdata_len) {
    if (pdata == nullptr || *pdata == nullptr || pdata_len == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // The memory BIO takes an int length: a longer buffer would be read
    // cut short, and its rest reported as consumed.
    if (*pdata_len > INT32_MAX) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    BIO *bio = BIO_new_mem_buf(*pdata, static_cast<int>(*pdata_len));
    if (bio == nullptr) {
        return 0;
    }
    const int ok = KVRL_DECODER_from_bio(ctx, bio);
    if (ok) {
        char *rest = nullptr;
        const long left = BIO_ctrl(bio, BIO_C_INFO, 0, &rest);
        if (left >= 0) {
            *pdata = reinterpret_cast<const unsigned char *>(rest);
            *pdata_len = static_cast<size_t>(left);
        }
    }
    BIO_free(bio);
    return ok;
}

int KVRL_DECODER_export(KVRL_DECODER_INSTANCE *inst, const void *reference, size_t reference_sz,
                        KVRL_CALLBACK export_cb, void *export_cbarg) {
    if (inst == nullptr || reference == nullptr || export_cb == nullptr || export_cbarg == nullptr) {
        KVRL_RAISE(ERR_LIB_DECODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    KVRL_DECODER *decoder = inst->decoder;
    if (decoder->export_object == nullptr) {
        return 0;
    }
    return call_app(decoder->export_object, inst->decoderctx, reference, reference_sz, export_cb, export_cbarg);
}

int KVRL_DECODER_CTX_set_passphrase(KVRL_DECODER_CTX *ctx, const unsigned char *kstr, size_t klen) {
    return kvrl_pw_set_passphrase(ctx != nullptr ? &ctx->pwdata : nullptr, kstr, klen);
}

int KVRL_DECODER_CTX_set_pem_password_cb(KVRL_DECODER_CTX *ctx, pem_password_cb *cb, void *cbarg) {
    return kvrl_pw_set_pem_password_cb(ctx != nullptr ? &ctx->pwdata : nullptr, cb, cbarg);
}

int KVRL_DECODER_CTX_set_passphrase_ui(KVRL_DECODER_CTX *ctx, const UI_METHOD *ui_method, void *ui_data) {
    return kvrl_pw_set_ui_method(ctx != nullptr ? &ctx->pwdata : nullptr, ui_method, ui_data);
}

int KVRL_DECODER_CTX_set_passphrase_cb(KVRL_DECODER_CTX *ctx, KVRL_PASSPHRASE_CALLBACK cb, void *cbarg) {
    return kvrl_pw_set_kvrl_passphrase_cb(ctx != nullptr ? &ctx->pwdata : nullptr, cb, cbarg);
}

KVRL_DECODER *KVRL_DECODER_INSTANCE_get_decoder(KVRL_DECODER_INSTANCE *inst) {
    return inst != nullptr ? inst->decoder : nullptr;
}

void *KVRL_DECODER_INSTANCE_get_decoder_ctx(KVRL_DECODER_INSTANCE *inst) {
    return inst != nullptr ? inst->decoderctx : nullptr;
}

const char *KVRL_DECODER_INSTANCE_get_input_type(KVRL_DECODER_INSTANCE *inst) {
    return inst != nullptr ? inst->input_type : nullptr;
}

const char *KVRL_DECODER_INSTANCE_get_input_structure(KVRL_DECODER_INSTANCE *inst, int *was_set) {
    if (inst == nullptr) {
        return nullptr;
    }
    if (was_set != nullptr) {
        *was_set = 0;
    }
    return inst->input_structure;
}

}  // extern "C"
