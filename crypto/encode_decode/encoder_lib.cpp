// Encoder contexts: instances of encoders, their settings, and the chain
// search that picks a sequence of encoders from the object to the wanted
// output type and structure and runs it.
//
// The search works down from the last instance: each level looks for an
// instance whose output the level above can take (the instance's output
// type is a name of the encoder above); the bottom of a chain encodes the
// object the construct callback gives, every level above encodes the
// bytes of the level below.  Between levels the bytes live in secure
// memory and are wiped when released: a PrivateKeyInfo on its way to
// encryption or to PEM is a plain private key.
#include <kovrel/bio.h>
#include <kovrel/buffer.h>
#include <kovrel/crypto.h>
#include <kovrel/decoder.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>

#include "internal/bio_core.h"
#include "internal/bridge.h"
#include "internal/core_dispatch.h"
#include "internal/encoder.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/property.h"
#include "internal/provider.h"

#include <cstdint>
#include <cstring>

namespace {

using kvrl::call_app;

// The ENCODER reasons without a text of their own.
constexpr int kNoEncodersReason = 101;
constexpr int kBadParamValueReason = 103;
constexpr int kUnknownParamReason = 104;

// Neither text may be null: callers test the optional ones first, and KVRL_ENCODER_CTX_add_encoder
// lets no instance in without an output type.
bool eq_nocase(const char *a, const char *b) { return KOVREL_str_compare_nocase(a, b) == 0; }

// Returns 1 when the context may be changed, and 0 with an error raised when it is null or frozen.
// Some setters pass null on purpose, to have a null argument of their own reported in the same
// way.
int refuse_frozen(const KVRL_ENCODER_CTX *ctx) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (ctx->frozen) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED);
        return 0;
    }
    return 1;
}

// The library's callback that reaches providers' encode functions: an
// application's provider gets the calling opener's entry of it.
using HandedCallbacks = kvrl::handout::List<&kvrl_pw_passphrase_callback_enc>;

// Encoders without a provider, or from one that is not an application's, get the library's
// function itself. Otherwise the entry made for the caller is used, converted when the encode
// function is not native code. The result can be null, which encoder_process treats as a failed
// encoding.
KVRL_PASSPHRASE_CALLBACK handed_pw_cb(const KVRL_ENCODER *encoder) {
    KVRL_PASSPHRASE_CALLBACK cb = &kvrl_pw_passphrase_callback_enc;
    if (encoder->prov == nullptr || !kvrl_provider_is_application(encoder->prov)) {
        return cb;
    }
    const KVRL_PASSPHRASE_CALLBACK entry = HandedCallbacks::out(cb);
    if (entry == nullptr || entry == cb) {
        return entry;
    }
    return is_native_code(reinterpret_cast<const void *>(encoder->encode)) ? entry : HandedCallbacks::for_m68k(entry);
}

// Bytes handed from one level of a chain to the next: a private key on
// its way to encryption among them, so they are wiped when released.
struct Running {
    // Owned. Null means that there is no output, which is not the same as an output of length 0.
    unsigned char *bytes = nullptr;
    size_t len = 0;
    // Resets both fields, so that a second call has nothing left to free.
    void release() {
        KVRL_CLEAR_FREE(bytes, len);
        bytes = nullptr;
        len = 0;
    }
};

// The processing record of one level of the chain search.
struct Process {
    KVRL_ENCODER_CTX *ctx;
    BIO *bio;      // the caller's output (used at the top only)
    size_t index;  // the instances below this index are searched
    int level;
    KVRL_ENCODER_INSTANCE *next_inst;  // the instance of the level above; null at the top
    // Is -1 when the caller wants no particular structure; otherwise it starts at 0 and grows when
    // an instance offers the wanted one.
    int count_output_structure;
    // Reported upwards.
    KVRL_ENCODER_INSTANCE *prev_inst = nullptr;
    // Filled by intermediate levels only; the top writes to the caller's BIO and leaves this
    // empty.
    Running output;
    const char *data_type = nullptr;
};

// The bytes written to a memory BIO, copied into a block of their own;
// false when there are none or memory runs out.
bool take_output(BIO *mem, Running *out) {
    BUF_MEM *buf = nullptr;
    if (BIO_ctrl(mem, BIO_C_GET_BUF_MEM, 0, &buf) <= 0 || buf == nullptr) {
        return false;
    }
    // Asks for at least one byte, so that an empty output still gives a non-null block:
    // encoder_process takes a null block from the level below as an internal error.
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(buf->length != 0 ? buf->length : 1));
    if (copy == nullptr) {
        return false;
    }
    if (buf->length != 0) {
        std::memcpy(copy, buf->data, buf->length);
    }
    out->bytes = copy;
    out->len = buf->length;
    return true;
}

// Returns 1 when this level produced output, 0 when its chain failed and
// -1 when no instance fits at this level.
int encoder_process(Process *data) {
    // An example: instance 0 turns an RSA key into "DER", instance 1 belongs to an encoder named
    // "DER" and gives "PEM", and "PEM" is wanted. The top picks 1 and recurses with index 1; that
    // level picks 0, whose output the encoder of 1 takes, and recurses with index 0. Nothing is
    // left there, so the answer is -1 and instance 0 encodes the constructed object into memory.
    // Back at the top, instance 1 encodes those bytes to the caller's BIO.
    KVRL_ENCODER_CTX *ctx = data->ctx;
    const bool top = data->next_inst == nullptr;
    if (top) {
        // The test for 0 further down can never stop a search that starts at -1, because the count
        // is raised only when a structure is wanted.
        data->count_output_structure = ctx->output_structure == nullptr ? -1 : 0;
    }
    KVRL_ENCODER_INSTANCE *current = nullptr;
    // Declared outside the loop because the record of the chosen recursion is read after it, for
    // its output, data type and instance.
    Process below{ctx, nullptr, 0, 0, nullptr, 0, nullptr, {}, nullptr};
    int ok = -1;
    // Counts down, so instances added later are tried first. The level below gets i as its bound
    // and sees only earlier instances; no instance can occur twice in a chain, and the recursion
    // is sure to end.
    for (size_t i = data->index; i-- > 0;) {
        KVRL_ENCODER_INSTANCE *inst = ctx->encoder_insts[i];
        below = Process{ctx, nullptr, i, data->level + 1, inst, data->count_output_structure, nullptr, {}, nullptr};
        if (top) {
            // Without a wanted output type, any instance may end the chain.
            if (ctx->output_type != nullptr && !eq_nocase(ctx->output_type, inst->output_type)) {
                continue;
            }
        } else if (!KVRL_ENCODER_is_a(data->next_inst->encoder, inst->output_type)) {
            continue;
        }
        // An instance that names no structure passes this test but is not counted as a match.
        if (ctx->output_structure != nullptr && inst->output_structure != nullptr) {
            if (!eq_nocase(ctx->output_structure, inst->output_structure)) {
                continue;
            }
            ++data->count_output_structure;
        }
        ok = encoder_process(&below);
        // Only 0 moves the search on to the next instance. With 1 the level below has bytes ready,
        // and with -1 nothing fits below, so this instance becomes the bottom of the chain and
        // takes the object itself.
        if (ok != 0) {
            current = inst;
            break;
        }
    }
    if (current == nullptr) {
        return -1;
    }
    const void *object = nullptr;
    bool constructed = false;
    const char *data_type = below.data_type;
    KVRL_PARAM abstract[4];
    const KVRL_PARAM *abstract_p = nullptr;
    if (ok == -1) {
        if (data->count_output_structure == 0) {
            return 0;  // a structure was asked for and nothing in this chain offers it
        }
        // Only the bottom of a chain gets here, and it remembers the call so that the same level
        // runs the matching cleanup.
        object = call_app(ctx->construct, current, ctx->construct_data);
        constructed = true;
        ok = object != nullptr ? 1 : 0;
        // The bottom encoder's name is the data type for the whole chain and travels upwards
        // unchanged: an RSA key on its way through DER to PEM is still announced as "RSA" to the
        // PEM encoder.
        data_type = KVRL_ENCODER_get0_name(current->encoder);
    } else {
        if (below.output.bytes == nullptr) {
            KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_INTERNAL_ERROR);
            return 0;
        }
        size_t n = 0;
        // At most three entries and the end mark, which just fill the array. They point into the
        // output of the level below and at borrowed texts, so that output must not be released
        // before the encoder has run.
        abstract[n++] = KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_TYPE, const_cast<char *>(data_type), 0);
        const char *prev_structure = below.prev_inst != nullptr ? below.prev_inst->output_structure : nullptr;
        if (prev_structure != nullptr) {
            abstract[n++] =
                KVRL_PARAM_make_utf8_string(KVRL_OBJECT_PARAM_DATA_STRUCTURE, const_cast<char *>(prev_structure), 0);
        }
        abstract[n++] = KVRL_PARAM_make_octet_string(KVRL_OBJECT_PARAM_DATA, below.output.bytes, below.output.len);
        abstract[n] = KVRL_PARAM_make_end();
        abstract_p = abstract;
    }
    BIO *membio = nullptr;
    if (ok != 0) {
        BIO *out = data->bio;
        // An intermediate level writes to secure memory, as its bytes may be an unencrypted
        // private key.
        if (!top && (out = membio = BIO_new(BIO_s_secure_mem())) == nullptr) {
            ok = 0;
        }
        // The provider sees the BIO only through this wrapper, which is freed after the call
        // whether or not the encoding worked.
        KVRL_CORE_BIO *cbio = ok != 0 ? kvrl_core_bio_new_from_bio(out) : nullptr;
        if (ok != 0 && cbio == nullptr) {
            ok = 0;
        }
        if (ok != 0) {
            KVRL_ENCODER *encoder = current->encoder;
            const KVRL_PASSPHRASE_CALLBACK pw_cb = handed_pw_cb(encoder);
            // Either object or abstract_p is null: the bottom level passes the object, the levels
            // above pass the parameters.
            ok = pw_cb == nullptr ? 0
                                  : call_app(encoder->encode, current->encoderctx, cbio, object, abstract_p,
                                             ctx->selection, pw_cb, static_cast<void *>(&ctx->pwdata));
            // Reduced to 0 or 1, because a provider's -1 would be read by the level above as "no
            // instance fits".
            ok = ok != 0 ? 1 : 0;
        }
        if (cbio != nullptr) {
            kvrl_core_bio_free(cbio);
        }
        data->prev_inst = current;
    }
    // The encoder has returned, so nothing refers to these bytes any longer. They are released on
    // failure too.
    below.output.release();
    if (membio != nullptr) {
        // The bytes have to be copied out before the BIO that holds them is freed.
        if (ok == 1 && !take_output(membio, &data->output)) {
            ok = 0;
        }
        BIO_free(membio);  // secure memory: wiped as it goes
    }
    // Runs once per construct call, also when construct returned null or the encoding failed, so a
    // cleanup callback has to cope with an object that was never made.
    if (constructed && ctx->cleanup != nullptr) {
        call_app(ctx->cleanup, ctx->construct_data);
    }
    data->data_type = data_type;
    return ok;
}

// Frees the data as one plain block and does not call the cleanup callback. Construct data
// therefore has to come from the library's allocator and hold nothing that needs freeing by
// itself.
void free_construct_data(KVRL_ENCODER_CTX *ctx) {
    KVRL_FREE(ctx->construct_data);
    ctx->construct_data = nullptr;
}

}  // namespace

// Without an encoder the encoder context cannot be freed here, since the function for it sits in
// the encoder; the failure path of KVRL_ENCODER_CTX_add_encoder allows for that.
void kvrl_encoder_instance_free(KVRL_ENCODER_INSTANCE *inst) {
    if (inst == nullptr) {
        return;
    }
    if (inst->encoder != nullptr) {
        if (inst->encoderctx != nullptr && inst->encoder->freectx != nullptr) {
            // Has to come before the encoder's reference is dropped, which may free the table this
            // function is called from.
            call_app(inst->encoder->freectx, inst->encoderctx);
        }
        KVRL_ENCODER_free(inst->encoder);
    }
    KVRL_FREE(inst);
}

extern "C" {

KVRL_ENCODER_CTX *KVRL_ENCODER_CTX_new(void) { return kvrl::create<KVRL_ENCODER_CTX>(); }

void KVRL_ENCODER_CTX_free(KVRL_ENCODER_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    for (KVRL_ENCODER_INSTANCE *inst : ctx->encoder_insts) {
        kvrl_encoder_instance_free(inst);
    }
    free_construct_data(ctx);
    kvrl_pw_clear_passphrase_data(&ctx->pwdata);
    kvrl::destroy(ctx);
}

// A selection of 0 is refused and leaves the old one in place.
int KVRL_ENCODER_CTX_set_selection(KVRL_ENCODER_CTX *ctx, int selection) {
    if (!refuse_frozen(ctx)) {
        return 0;
    }
    if (selection == 0) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    ctx->selection = selection;
    return 1;
}

// Keeps the pointer and makes no copy, so the text has to outlive the context or be replaced
// before it goes. A null text is reported as a null argument; the type cannot be unset this way.
int KVRL_ENCODER_CTX_set_output_type(KVRL_ENCODER_CTX *ctx, const char *output_type) {
    if (!refuse_frozen(output_type != nullptr ? ctx : nullptr)) {
        return 0;
    }
    ctx->output_type = output_type;
    return 1;
}

// Borrowed in the same way as the output type.
int KVRL_ENCODER_CTX_set_output_structure(KVRL_ENCODER_CTX *ctx, const char *output_structure) {
    if (!refuse_frozen(output_structure != nullptr ? ctx : nullptr)) {
        return 0;
    }
    ctx->output_structure = output_structure;
    return 1;
}

// Null is accepted here, but KVRL_ENCODER_to_bio then refuses to run.
int KVRL_ENCODER_CTX_set_construct(KVRL_ENCODER_CTX *ctx, KVRL_ENCODER_CONSTRUCT *construct) {
    if (!refuse_frozen(ctx)) {
        return 0;
    }
    ctx->construct = construct;
    return 1;
}

// The context takes the data over and frees what it held before.
int KVRL_ENCODER_CTX_set_construct_data(KVRL_ENCODER_CTX *ctx, void *construct_data) {
    if (!refuse_frozen(ctx)) {
        return 0;
    }
    // Setting the same pointer again must not free it, or the context would keep a dangling one.
    if (construct_data != ctx->construct_data) {
        free_construct_data(ctx);
    }
    ctx->construct_data = construct_data;
    return 1;
}

int KVRL_ENCODER_CTX_set_cleanup(KVRL_ENCODER_CTX *ctx, KVRL_ENCODER_CLEANUP *cleanup) {
    if (!refuse_frozen(ctx)) {
        return 0;
    }
    ctx->cleanup = cleanup;
    return 1;
}

// Takes a reference of its own to the encoder, so the caller keeps the one it had. The encoder has
// to state an "output" property; "structure" is optional.
int KVRL_ENCODER_CTX_add_encoder(KVRL_ENCODER_CTX *ctx, KVRL_ENCODER *encoder) {
    if (ctx == nullptr || encoder == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (!refuse_frozen(ctx)) {
        return 0;
    }
    // An encoder without newctx simply works without a context; null is a failure only when newctx
    // was there to be called.
    void *ectx = encoder->newctx != nullptr ? call_app(encoder->newctx, kvrl_encoder_provctx(encoder)) : nullptr;
    if (encoder->newctx != nullptr && ectx == nullptr) {
        return 0;
    }
    // On failure the instance gives back what it took: its encoder
    // reference and the encoder context.
    auto *inst = static_cast<KVRL_ENCODER_INSTANCE *>(KVRL_ZALLOC(sizeof(KVRL_ENCODER_INSTANCE)));
    if (inst == nullptr) {
        if (ectx != nullptr && encoder->freectx != nullptr) {
            call_app(encoder->freectx, ectx);
        }
        return 0;
    }
    inst->encoder = encoder;
    inst->encoderctx = ectx;
    auto fail = [&] {
        if (inst->encoder == nullptr) {  // no reference taken: only the encoder context is given back
            if (ectx != nullptr && encoder->freectx != nullptr) {
                call_app(encoder->freectx, ectx);
            }
        }
        kvrl_encoder_instance_free(inst);
        return 0;
    };
    KVRL_LIB_CTX *libctx = kvrl_provider_libctx(encoder->prov);
    const KVRL_PROPERTY_LIST *props = kvrl_encoder_parsed_properties(encoder);
    if (props == nullptr) {
        // The encoder's reference is taken only further down, so the pointer is cleared to keep
        // the instance's release from dropping one that was never taken. The later failures before
        // the push do the same.
        inst->encoder = nullptr;
        KVRL_RAISE_DATA(ERR_LIB_ENCODER, ERR_R_INVALID_PROPERTY_DEFINITION,
                        "there are no property definitions with encoder %s", KVRL_ENCODER_get0_name(encoder));
        return fail();
    }
    const KVRL_PROPERTY_ENTRY *out = kvrl_property_find_property(props, libctx, "output");
    inst->output_type = out != nullptr ? kvrl_property_get_string_value(libctx, out) : nullptr;
    // The chain search compares output types without a null test, so an encoder lacking one must
    // not get in.
    if (inst->output_type == nullptr) {
        inst->encoder = nullptr;
        KVRL_RAISE_DATA(ERR_LIB_ENCODER, ERR_R_INVALID_PROPERTY_DEFINITION,
                        "the mandatory 'output' property is missing for encoder %s (properties: %s)",
                        KVRL_ENCODER_get0_name(encoder), KVRL_ENCODER_get0_properties(encoder));
        return fail();
    }
    const KVRL_PROPERTY_ENTRY *st = kvrl_property_find_property(props, libctx, "structure");
    inst->output_structure = st != nullptr ? kvrl_property_get_string_value(libctx, st) : nullptr;
    if (!KVRL_ENCODER_up_ref(encoder)) {
        inst->encoder = nullptr;
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_INTERNAL_ERROR);
        return fail();
    }
    if (!ctx->encoder_insts.push(inst)) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_CRYPTO_LIB);
        // Here the instance holds both the reference and the encoder context, and freeing it gives
        // back the two.
        return fail();
    }
    return 1;
}

// Adds nothing: the result only tells whether the context may still be changed.
int KVRL_ENCODER_CTX_add_extra(KVRL_ENCODER_CTX *ctx, KVRL_LIB_CTX *, const char *) { return refuse_frozen(ctx); }

int KVRL_ENCODER_CTX_get_num_encoders(KVRL_ENCODER_CTX *ctx) {
    return ctx != nullptr ? static_cast<int>(ctx->encoder_insts.size()) : 0;
}

// Works on a frozen context as well. Instances without a context or without the function are
// passed over and do not count as failures, so a context without encoders gives 1.
int KVRL_ENCODER_CTX_set_params(KVRL_ENCODER_CTX *ctx, const KVRL_PARAM params[]) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    int ok = 1;
    for (KVRL_ENCODER_INSTANCE *inst : ctx->encoder_insts) {
        if (inst->encoderctx == nullptr || inst->encoder->set_ctx_params == nullptr) {
            continue;
        }
        if (!call_app(inst->encoder->set_ctx_params, inst->encoderctx, params)) {
            // Goes on to the remaining instances; the result is 0 if at least one refused, though
            // others may have taken the parameters.
            ok = 0;
        }
    }
    return ok;
}

int KVRL_ENCODER_CTX_set_cipher(KVRL_ENCODER_CTX *ctx, const char *cipher_name, const char *propquery) {
    KVRL_PARAM params[3];
    size_t n = 0;
    params[n++] = KVRL_PARAM_make_utf8_string(KVRL_ENCODER_PARAM_CIPHER, const_cast<char *>(cipher_name), 0);
    if (propquery != nullptr) {
        params[n++] = KVRL_PARAM_make_utf8_string(KVRL_ENCODER_PARAM_PROPERTIES, const_cast<char *>(propquery), 0);
    }
    params[n] = KVRL_PARAM_make_end();
    return KVRL_ENCODER_CTX_set_params(ctx, params);
}

// Returns how many encoders took the parameter: with three encoders of which two know the name,
// the result is 2. The first refusal or bad value ends the loop with 0, and encoders set before
// that keep the new value.
int KVRL_ENCODER_CTX_ctrl_string(KVRL_ENCODER_CTX *ctx, const char *name, const char *value) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // With no encoders there is none to know the name, and this counts as success, not as an
    // unknown parameter.
    if (ctx->encoder_insts.empty()) {
        return 1;
    }
    int count = 0;
    for (KVRL_ENCODER_INSTANCE *inst : ctx->encoder_insts) {
        KVRL_ENCODER *encoder = inst->encoder;
        if (inst->encoderctx == nullptr || encoder->set_ctx_params == nullptr ||
            encoder->settable_ctx_params == nullptr) {
            continue;
        }
        const KVRL_PARAM *settable = call_app(encoder->settable_ctx_params, kvrl_encoder_provctx(encoder));
        if (settable == nullptr) {
            continue;
        }
        // The second entry stays the end mark after the first has been filled in.
        KVRL_PARAM params[2] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
        int found = 0;
        const size_t value_n = value != nullptr ? std::strlen(value) : 0;
        if (KVRL_PARAM_from_text(&params[0], settable, name, value, value_n, &found)) {
            const int took =
                call_app(encoder->set_ctx_params, inst->encoderctx, static_cast<const KVRL_PARAM *>(params));
            // The converted value was allocated for this call alone and is freed whether or not
            // the encoder took it.
            KVRL_FREE(params[0].data);
            if (!took) {
                return 0;
            }
            ++count;
        } else if (found) {
            KVRL_RAISE_DATA(ERR_LIB_ENCODER, kBadParamValueReason, "bad encoder parameter value: %s:%s", name,
                            value != nullptr ? value : "");
            return 0;
        }
    }
    if (count > 0) {
        return count;
    }
    KVRL_RAISE_DATA(ERR_LIB_ENCODER, kUnknownParamReason, "unknown encoder parameter name: %s",
                    name != nullptr ? name : "");
    return 0;
}

// The passphrase settings below do not look at the frozen mark, so they can still be made on a
// frozen context. A null context gives 0 without raising an error.
int KVRL_ENCODER_CTX_set_passphrase(KVRL_ENCODER_CTX *ctx, const unsigned char *kstr, size_t klen) {
    return ctx != nullptr ? kvrl_pw_set_passphrase(&ctx->pwdata, kstr, klen) : 0;
}

int KVRL_ENCODER_CTX_set_pem_password_cb(KVRL_ENCODER_CTX *ctx, pem_password_cb *cb, void *cbarg) {
    return ctx != nullptr ? kvrl_pw_set_pem_password_cb(&ctx->pwdata, cb, cbarg) : 0;
}

int KVRL_ENCODER_CTX_set_passphrase_ui(KVRL_ENCODER_CTX *ctx, const UI_METHOD *ui_method, void *ui_data) {
    return ctx != nullptr ? kvrl_pw_set_ui_method(&ctx->pwdata, ui_method, ui_data) : 0;
}

int KVRL_ENCODER_CTX_set_passphrase_cb(KVRL_ENCODER_CTX *ctx, KVRL_PASSPHRASE_CALLBACK cb, void *cbarg) {
    return ctx != nullptr ? kvrl_pw_set_kvrl_passphrase_cb(&ctx->pwdata, cb, cbarg) : 0;
}

KVRL_ENCODER *KVRL_ENCODER_INSTANCE_get_encoder(KVRL_ENCODER_INSTANCE *inst) {
    return inst != nullptr ? inst->encoder : nullptr;
}

void *KVRL_ENCODER_INSTANCE_get_encoder_ctx(KVRL_ENCODER_INSTANCE *inst) {
    return inst != nullptr ? inst->encoderctx : nullptr;
}

const char *KVRL_ENCODER_INSTANCE_get_output_type(KVRL_ENCODER_INSTANCE *inst) {
    return inst != nullptr ? inst->output_type : nullptr;
}

const char *KVRL_ENCODER_INSTANCE_get_output_structure(KVRL_ENCODER_INSTANCE *inst) {
    return inst != nullptr ? inst->output_structure : nullptr;
}

// Needs at least one encoder and both callbacks, even if the cleanup has nothing to do.
int KVRL_ENCODER_to_bio(KVRL_ENCODER_CTX *ctx, BIO *out) {
    if (ctx == nullptr || ctx->encoder_insts.empty()) {
        KVRL_RAISE_DATA(ERR_LIB_ENCODER, kNoEncodersReason,
                        "No encoders were found. For standard encoders you need at least one of the default or "
                        "base providers available. Did you forget to load them?");
        return 0;
    }
    if (ctx->construct == nullptr || ctx->cleanup == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_INIT_FAIL);
        return 0;
    }
    // The bound is the number of instances, so the top level may choose from the whole list.
    Process data{ctx, out, ctx->encoder_insts.size(), 0, nullptr, 0, nullptr, {}, nullptr};
    const int ok = encoder_process(&data);
    data.output.release();
    // A -1, meaning that no instance gives the wanted type, becomes a plain failure for the
    // caller.
    return ok == 1 ? 1 : 0;
}

// Has three modes. A null pdata asks for the length only, a null *pdata gets an allocated block
// that the caller frees, and otherwise the bytes go into the caller's buffer. The whole encoding
// is run in each of them, the length query included.
int KVRL_ENCODER_to_data(KVRL_ENCODER_CTX *ctx, unsigned char **pdata, size_t *pdata_len) {
    if (pdata_len == nullptr) {
        KVRL_RAISE(ERR_LIB_ENCODER, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_secure_mem()));
    if (mem == nullptr || !KVRL_ENCODER_to_bio(ctx, mem.get())) {
        return 0;
    }
    BUF_MEM *buf = nullptr;
    if (BIO_ctrl(mem.get(), BIO_C_GET_BUF_MEM, 0, &buf) <= 0 || buf == nullptr) {
        return 0;
    }
    if (pdata == nullptr) {
        *pdata_len = buf->length;
        return 1;
    }
    // The pointer moves past the bytes written and the length becomes the room left: with 100
    // bytes of room and 30 of output, *pdata advances by 30 and *pdata_len becomes 70. A buffer
    // that is too small gives 0 and leaves both as they were.
    if (*pdata != nullptr) {
        if (*pdata_len < buf->length) {
            return 0;
        }
        if (buf->length != 0) {
            std::memcpy(*pdata, buf->data, buf->length);
        }
        *pdata += buf->length;
        *pdata_len -= buf->length;
        return 1;
    }
    // Asks for one byte when the output is empty, so that success never leaves the caller with a
    // null pointer.
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(buf->length != 0 ? buf->length : 1));
    if (copy == nullptr) {
        return 0;
    }
    if (buf->length != 0) {
        std::memcpy(copy, buf->data, buf->length);
    }
    *pdata = copy;
    *pdata_len = buf->length;
    return 1;
}

}  // extern "C"
