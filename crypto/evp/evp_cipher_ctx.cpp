// Cipher contexts: initialisation, update and final, with pipelines.  The
// provider does the cipher work, buffering and padding included; this
// layer owns the provider state, forwards the calls with the right output
// capacities and checks direction and lengths.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_fetch.h"
#include "internal/evp_skey.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <cstring>

namespace kvrl::evp {
namespace {

// Raises an envelope reason recorded under the name of the function the
// caller called (the helpers below serve several of them).
#define RAISE_AS(func, reason) kvrl_err_raise(ERR_LIB_EVP, (reason), __FILE__, __LINE__, (func), nullptr)

// These two names are passed as the who argument of choose_cipher and make_state, so an error
// raised in either helper is recorded under the init function that called it.
constexpr const char *kInit = "evp_cipher_init_internal";
constexpr const char *kInitSkey = "evp_cipher_init_skey_internal";

// A context as new: all zero, the IV length unset.
void clear_ctx(EVP_CIPHER_CTX *ctx) {
    // The wipe drops the algctx and fetched_cipher pointers without releasing them, so both must
    // have been given up before this runs, as EVP_CIPHER_CTX_reset does.
    KOVREL_mem_wipe(ctx, sizeof *ctx);
    ctx->iv_len = -1;
}

// The keylen and ivlen entries of params, in that order, into out (room
// for three); false when neither stands there.
[[nodiscard]] bool length_params(const KVRL_PARAM *params, KVRL_PARAM out[3]) {
    // The order comes from the key list, not from params: an array holding ivlen and then keylen
    // yields keylen, ivlen, end, and one holding ivlen alone yields ivlen, end.
    size_t n = 0;
    for (const char *key : {"keylen", "ivlen"}) {
        if (const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key); p != nullptr) {
            out[n++] = *p;
        }
    }
    // At most two entries are stored above, so the end marker fits in the third slot; it is
    // written even when nothing was found.
    out[n] = KVRL_PARAM_make_end();
    return n > 0;
}

// Swaps the context's fetched-cipher reference for one on cipher.
void hold_cipher(EVP_CIPHER_CTX *ctx, EVP_CIPHER *cipher) {
    // An equal pointer means the context's reference already covers this cipher, so the counts
    // stay as they are. Otherwise the new reference is taken before the old one is dropped.
    if (cipher != ctx->fetched_cipher) {
        EVP_CIPHER_up_ref(cipher);
        EVP_CIPHER_free(ctx->fetched_cipher);
        ctx->fetched_cipher = cipher;
    }
}

// Resets a context that holds a cipher, keeping its direction and flags.
void reset_keeping(EVP_CIPHER_CTX *ctx) {
    // Both values are saved in locals because the reset wipes the whole structure, including the
    // no-padding flag that apply_no_padding reads later in the same init.
    const int32_t enc = ctx->encrypt;
    const uint32_t flags = ctx->flags;
    EVP_CIPHER_CTX_reset(ctx);
    ctx->encrypt = enc;
    ctx->flags = flags;
}

// The direction (enc -1 keeps it) and the cipher of an init: the given
// one, which resets a context that has one, or the context's; null after
// "no cipher set".
const EVP_CIPHER *choose_cipher(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, int enc, const char *who) {
    // Any value other than -1 is normalised to 0 or 1. This happens before the reset below, so
    // reset_keeping carries the new direction over and not the old one.
    if (enc != -1) {
        ctx->encrypt = enc != 0 ? 1 : 0;
    }
    if (cipher == nullptr) {
        if (ctx->cipher == nullptr) {
            RAISE_AS(who, EVP_R_NO_CIPHER_SET);
        }
        return ctx->cipher;
    }
    // Naming a cipher discards the old provider state even if it is the same cipher again; passing
    // null is what keeps algctx for a further init with a new key or IV.
    if (ctx->cipher != nullptr) {
        reset_keeping(ctx);
    }
    return cipher;
}

// The provider state, made once per cipher.
[[nodiscard]] bool make_state(EVP_CIPHER_CTX *ctx, const char *who) {
    // An existing state is left alone, so an init without a cipher works on the state of the
    // earlier one. A fresh state is needed only after a reset or on first use.
    if (ctx->algctx == nullptr) {
        ctx->algctx = call_app(ctx->cipher->newctx, kvrl_provider_ctx(ctx->cipher->prov));
        if (ctx->algctx == nullptr) {
            RAISE_AS(who, EVP_R_INITIALIZATION_ERROR);
            return false;
        }
    }
    return true;
}

// The flag lives in the context, while the padding setting lives in the provider state, which is
// new after a reset. Each init therefore sends padding 0 again when the flag is set; when it is
// clear, nothing is sent and the state keeps its own setting.
[[nodiscard]] bool apply_no_padding(EVP_CIPHER_CTX *ctx) {
    if ((ctx->flags & EVP_CIPH_NO_PADDING) == 0) {
        return true;
    }
    unsigned int pad = 0;
    const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("padding", &pad), KVRL_PARAM_make_end()};
    return evp_do_ciph_ctx_setparams(ctx->cipher, ctx->algctx, params) != 0;
}

// The steps build on one another: direction and cipher are chosen first, then the provider state
// is made, then padding and lengths are set on it, and only then are the key and IV handed over. A
// failure part way can leave the new cipher set in the context. With pipeline true it stops before
// the keying, which pipeline_init does itself.
int evp_cipher_init_internal(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
                             const unsigned char *iv, int enc, bool pipeline, const KVRL_PARAM params[]) {
    cipher = choose_cipher(ctx, cipher, enc, kInit);
    if (cipher == nullptr) {
        return 0;
    }
    if (cipher->prov == nullptr) {
        // A descriptor: its implementation is fetched by its short name.
        const char *name = cipher->nid == 0 ? "NULL" : OBJ_nid2sn(cipher->nid);
        auto *provided = evp_cipher_for_caller(static_cast<EVP_CIPHER *>(
            evp_generic_fetch(nullptr, kvrl_evp_cipher_kind.operation, name, "", kvrl_evp_cipher_kind.new_method,
                              kvrl_evp_cipher_kind.up_ref, kvrl_evp_cipher_kind.free_method)));
        if (provided == nullptr) {
            return 0;
        }
        // The reference from the fetch moves straight into the context. hold_cipher below then
        // sees the same pointer and does not count it a second time.
        EVP_CIPHER_free(ctx->fetched_cipher);
        ctx->fetched_cipher = provided;  // the fetch's reference, when it is counted
        cipher = provided;
        if (cipher->prov == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
            return 0;
        }
    }
    // ctx->cipher is a plain pointer without a count of its own; fetched_cipher holds the
    // reference that keeps it alive, so the two are set together.
    hold_cipher(ctx, const_cast<EVP_CIPHER *>(cipher));
    ctx->cipher = cipher;
    // The answer depends on the direction, which choose_cipher has already stored. The test comes
    // before make_state, so no provider state is made for a cipher that cannot do it.
    if (pipeline && !EVP_CIPHER_can_pipeline(cipher, ctx->encrypt)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_PIPELINE_NOT_SUPPORTED);
        return 0;
    }
    if (!make_state(ctx, kInit)) {
        return 0;
    }
    if (!apply_no_padding(ctx)) {
        return 0;
    }
    // Lengths are applied ahead of the queries below, so that the sizes passed with the key and IV
    // can follow them: with ivlen 12 in params, iv_len is 12 before the IV length is asked for.
    // The complete params array still goes to the provider's init afterwards.
    if (params != nullptr) {
        KVRL_PARAM lengths[3];
        if (length_params(params, lengths) && EVP_CIPHER_CTX_set_params(ctx, lengths) <= 0) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_LENGTH);
            return 0;
        }
    }
    // No key or IV is handled past this point for a pipeline; the context now has its cipher and
    // provider state, which is all pipeline_init needs to continue.
    if (pipeline) {
        return 1;
    }
    // A length the provider would not tell (-1) must not reach it as a
    // huge size next to a real key or IV.
    const int keylen = key != nullptr ? EVP_CIPHER_CTX_get_key_length(ctx) : 0;
    // A null pointer gets length 0 without a query, so an init that gives only one of key and IV
    // cannot fail over the length of the other.
    const int ivlen = iv != nullptr ? EVP_CIPHER_CTX_get_iv_length(ctx) : 0;
    if (keylen < 0 || ivlen < 0) {
        KVRL_RAISE(ERR_LIB_EVP, keylen < 0 ? EVP_R_INVALID_KEY_LENGTH : EVP_R_INVALID_LENGTH);
        return 0;
    }
    // The stored direction is used and not enc, because enc may be -1, which means the direction
    // of an earlier init.
    const auto init = ctx->encrypt != 0 ? cipher->einit : cipher->dinit;
    const auto init_skey = ctx->encrypt != 0 ? cipher->einit_skey : cipher->dinit_skey;
    if (init != nullptr) {
        return call_app(init, ctx->algctx, key, static_cast<size_t>(keylen), iv, static_cast<size_t>(ivlen), params);
    }
    // A cipher that offers only key-object init can still be set up without a key, by passing null
    // key data. A raw key cannot be handed over this way, so that case goes on to the error below.
    if (key == nullptr && init_skey != nullptr) {
        return call_app(init_skey, ctx->algctx, static_cast<void *>(nullptr), iv, static_cast<size_t>(ivlen), params);
    }
    KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
    return 0;
}

// Works like evp_cipher_init_internal with a key object, with two differences: a cipher without a
// provider is refused instead of fetched, and the IV length is the caller's own figure, with no
// query to the context.
int evp_cipher_init_skey_internal(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, EVP_SKEY *skey,
                                  const unsigned char *iv, size_t iv_len, int enc, const KVRL_PARAM params[]) {
    cipher = choose_cipher(ctx, cipher, enc, kInitSkey);
    if (cipher == nullptr) {
        return 0;
    }
    if (cipher->prov == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    hold_cipher(ctx, const_cast<EVP_CIPHER *>(cipher));
    ctx->cipher = cipher;
    if (!make_state(ctx, kInitSkey)) {
        return 0;
    }
    // The key data is the key provider's own: only its ciphers read it.
    if (skey != nullptr && evp_skey_provider(skey) != cipher->prov) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    if (!apply_no_padding(ctx)) {
        return 0;
    }
    // A length given with a null IV is dropped, so the provider is not told of bytes that have no
    // buffer.
    if (iv == nullptr) {
        iv_len = 0;
    }
    // Key-object init is preferred here and the raw-key init is the fallback, the reverse of the
    // order in evp_cipher_init_internal.
    const auto init_skey = ctx->encrypt != 0 ? cipher->einit_skey : cipher->dinit_skey;
    const auto init = ctx->encrypt != 0 ? cipher->einit : cipher->dinit;
    if (init_skey != nullptr) {
        return call_app(init_skey, ctx->algctx, skey != nullptr ? skey->keydata : nullptr, iv, iv_len, params);
    }
    if (init != nullptr) {
        // A cipher without key-object init takes the key's raw bytes.
        const unsigned char *key = nullptr;
        size_t keylen = 0;
        // Without a key object, key stays null and keylen 0, so the init below can still set an IV
        // or params alone.
        if (skey != nullptr && EVP_SKEY_get0_raw_key(skey, &key, &keylen) == 0) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
            return 0;
        }
        return call_app(init, ctx->algctx, key, keylen, iv, iv_len, params);
    }
    KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
    return 0;
}

// Runs in two stages: the common init sets up cipher, direction and provider state without key or
// IV, then the provider's pipeline init receives the key and the array of IVs for all pipes.
int pipeline_init(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, size_t keylen,
                  size_t numpipes, const unsigned char **iv, size_t ivlen, int enc) {
    const char *who = enc != 0 ? "EVP_CipherPipelineEncryptInit" : "EVP_CipherPipelineDecryptInit";
    // Checked before the context is touched, so too large a count leaves an earlier setup intact.
    // A count equal to EVP_MAX_PIPES is accepted.
    if (numpipes > EVP_MAX_PIPES) {
        RAISE_AS(who, EVP_R_TOO_MANY_PIPES);
        return 0;
    }
    if (evp_cipher_init_internal(ctx, cipher, nullptr, nullptr, enc, true, nullptr) == 0) {
        return 0;
    }
    // The count is kept because the pipeline update and final take none from the caller; they use
    // this value for the provider call and for clearing the output lengths.
    ctx->numpipes = numpipes;
    const auto init = enc != 0 ? ctx->cipher->p_einit : ctx->cipher->p_dinit;
    if (init == nullptr) {
        RAISE_AS(who, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    return call_app(init, ctx->algctx, key, keylen, numpipes, iv, ivlen, static_cast<const KVRL_PARAM *>(nullptr));
}

// The checks every update and final share; the block size, or 0 after
// raising.  provider_missing is the reason of a descriptor without a
// provider (0: fail without a record).
int data_call_checks(EVP_CIPHER_CTX *ctx, int *outl, bool encrypting, int provider_missing, const char *who) {
    // Neither pointer may be read before this test. Once it passes, the output length is set to 0,
    // so a caller that hits a later failure sees no bytes written.
    if (ctx == nullptr || outl == nullptr) {
        RAISE_AS(who, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *outl = 0;
    // The context keeps one direction, so an encrypt call on a context set up for decryption is
    // refused before any data reaches the provider.
    if ((ctx->encrypt != 0) != encrypting) {
        RAISE_AS(who, EVP_R_INVALID_OPERATION);
        return 0;
    }
    if (ctx->cipher == nullptr) {
        RAISE_AS(who, EVP_R_NO_CIPHER_SET);
        return 0;
    }
    if (ctx->cipher->prov == nullptr) {
        if (provider_missing != 0) {
            RAISE_AS(who, provider_missing);
        }
        return 0;
    }
    // Callers test this only against 0 and read the block size from the cipher themselves.
    return 1;
}

// The room the caller's output buffer has by the calling contract: the
// input and one block, and for the key wrap ciphers the input and 16 bytes
// (their growth is larger than the block they report: a padded AES wrap
// adds the 8-byte integrity block and up to 7 bytes of padding, the
// triple-DES wrap an IV and a checksum of 8 bytes each).
size_t update_capacity(const EVP_CIPHER_CTX *ctx, size_t len, int blocksize) {
    // For a wrap cipher, 24 input bytes give a capacity of 40. A padded AES wrap of 9 bytes grows
    // to 24, which is within the 25 allowed here.
    if ((ctx->cipher->flags & EVP_CIPH_MODE) == EVP_CIPH_WRAP_MODE) {
        return len + 16;
    }
    // A block cipher may also release bytes held back from earlier calls, hence the extra block:
    // 20 bytes with a block size of 16 give 36. With a block size of 1 the output is not expected
    // to exceed the input.
    return blocksize == 1 ? len : len + static_cast<size_t>(blocksize);
}

int do_update(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl, bool encrypting) {
    const char *who = encrypting ? "EVP_EncryptUpdate" : "EVP_DecryptUpdate";
    // This test precedes data_call_checks, so a negative length fails without the output length
    // being touched. It also makes the later conversion to size_t exact.
    if (inl < 0) {
        RAISE_AS(who, EVP_R_INVALID_LENGTH);
        return 0;
    }
    if (data_call_checks(ctx, outl, encrypting, encrypting ? 0 : EVP_R_NO_CIPHER_SET, who) == 0) {
        return 0;
    }
    // The checks found a cipher: its fields are read directly on this path,
    // which every message takes.
    const int blocksize = ctx->cipher->block_size;
    // A block size below 1 is stopped here, since a negative one would turn into a huge capacity
    // once converted to size_t.
    if (ctx->cipher->cupdate == nullptr || blocksize < 1) {
        RAISE_AS(who, EVP_R_UPDATE_ERROR);
        return 0;
    }
    const auto len = static_cast<size_t>(inl);
    // A null output means associated data (or a CCM length) to an AEAD
    // cipher and a size query to a key wrap; any other cipher would write
    // through it.
    if (out == nullptr && len > 0 && (ctx->cipher->flags & EVP_CIPH_FLAG_AEAD_CIPHER) == 0 &&
        (ctx->cipher->flags & EVP_CIPH_MODE) != EVP_CIPH_WRAP_MODE) {
        RAISE_AS(who, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const size_t capacity = update_capacity(ctx, len, blocksize);
    size_t written = 0;
    const int ret = call_app(ctx->cipher->cupdate, ctx->algctx, out, &written, capacity, in, len);
    // On failure the count in written is ignored and the caller's length stays at the 0 set by the
    // checks.
    if (ret == 0) {
        return 0;
    }
    // A TLS record's length is secret until its MAC is checked (the cipher
    // removed a padding it has not judged); only whether it fits an int is
    // told here, which a sound cipher always answers yes.
    if (kvrl::ct::declassify(written > 0x7fffffff)) {
        RAISE_AS(who, EVP_R_UPDATE_ERROR);
        return 0;
    }
    *outl = static_cast<int>(written);
    return ret;
}

int do_final(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, bool encrypting) {
    const char *who = encrypting ? "EVP_EncryptFinal_ex" : "EVP_DecryptFinal_ex";
    if (data_call_checks(ctx, outl, encrypting, EVP_R_NO_CIPHER_SET, who) == 0) {
        return 0;
    }
    const int blocksize = ctx->cipher->block_size;
    if (blocksize < 1 || ctx->cipher->cfinal == nullptr) {
        RAISE_AS(who, EVP_R_FINAL_ERROR);
        return 0;
    }
    size_t written = 0;
    // The capacity is what final may write at most: 16 for a block size of 16, and 0 for a block
    // size of 1, where no partial block is left to flush.
    const int ret = call_app(ctx->cipher->cfinal, ctx->algctx, out, &written,
                             blocksize == 1 ? size_t{0} : static_cast<size_t>(blocksize));
    if (ret == 0) {
        return 0;
    }
    // The provider counts in size_t but the caller receives an int; 0x7fffffff is the largest
    // count that converts unchanged.
    if (written > 0x7fffffff) {
        RAISE_AS(who, EVP_R_FINAL_ERROR);
        return 0;
    }
    *outl = static_cast<int>(written);
    return ret;
}

// The checks of the pipeline data calls; on success every written
// length of the context's pipes is 0.
[[nodiscard]] bool pipeline_checks(EVP_CIPHER_CTX *ctx, size_t *outl, bool have_inl, bool have_op, int op_reason,
                                   const char *who) {
    if (outl == nullptr || !have_inl) {
        RAISE_AS(who, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    // The callers work out have_op before the call and get false when there is no cipher, so this
    // test must come before the one on have_op for the missing cipher to be reported as such.
    if (ctx->cipher == nullptr) {
        RAISE_AS(who, EVP_R_NO_CIPHER_SET);
        return false;
    }
    if (ctx->cipher->prov == nullptr) {
        RAISE_AS(who, EVP_R_INVALID_OPERATION);
        return false;
    }
    if (!have_op) {
        RAISE_AS(who, op_reason);
        return false;
    }
    // The caller's array needs one entry for each pipe given at init. Clearing them after all
    // checks means a refused call leaves the array as it was.
    for (size_t i = 0; i < ctx->numpipes; ++i) {
        outl[i] = 0;
    }
    return true;
}

}  // namespace
}  // namespace kvrl::evp

using namespace kvrl::evp;

extern "C" {

// Builds the same starting state as clear_ctx: zeroed memory with iv_len at -1. Allocation failure
// returns null.
EVP_CIPHER_CTX *EVP_CIPHER_CTX_new(void) {
    auto *ctx = static_cast<EVP_CIPHER_CTX *>(KVRL_ZALLOC(sizeof(EVP_CIPHER_CTX)));
    if (ctx != nullptr) {
        ctx->iv_len = -1;
    }
    return ctx;
}

// Returns 1 in every case. A context with no provider cipher is left as it is and not wiped, so
// flags or a direction set before the first init survive a reset.
int EVP_CIPHER_CTX_reset(EVP_CIPHER_CTX *ctx) {
    if (ctx == nullptr || ctx->cipher == nullptr || ctx->cipher->prov == nullptr) {
        return 1;
    }
    // The provider state goes first, because freectx is read from the cipher, and dropping the
    // context's reference could release that cipher.
    if (ctx->algctx != nullptr && ctx->cipher->freectx != nullptr) {
        kvrl::call_app(ctx->cipher->freectx, ctx->algctx);
    }
    ctx->algctx = nullptr;
    EVP_CIPHER_free(ctx->fetched_cipher);
    clear_ctx(ctx);
    return 1;
}

void EVP_CIPHER_CTX_free(EVP_CIPHER_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    EVP_CIPHER_CTX_reset(ctx);
    // The IVs may be all that is left of a message's secrets.
    KVRL_CLEAR_FREE(ctx, sizeof *ctx);
}

// Both checks on the source come before the reset, so a source that cannot be copied leaves the
// destination untouched. A failure of dupctx comes later and leaves the destination without its
// old contents.
int EVP_CIPHER_CTX_copy(EVP_CIPHER_CTX *out, const EVP_CIPHER_CTX *in) {
    if (in == nullptr || in->cipher == nullptr || in->cipher->prov == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INPUT_NOT_INITIALIZED);
        return 0;
    }
    if (in->cipher->dupctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NOT_ABLE_TO_COPY_CTX);
        return 0;
    }
    EVP_CIPHER_CTX_reset(out);
    *out = *in;
    // The structure copy made both contexts point at one provider state. Clearing the pointer
    // before the duplication means a failure cannot leave out holding, and later freeing, the
    // state that belongs to in.
    out->algctx = nullptr;
    // The structure copy also duplicated the fetched_cipher pointer without counting it; this adds
    // the reference that the reset of out will give back.
    EVP_CIPHER_up_ref(out->fetched_cipher);
    out->algctx = kvrl::call_app(in->cipher->dupctx, in->algctx);
    if (out->algctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NOT_ABLE_TO_COPY_CTX);
        return 0;
    }
    return 1;
}

EVP_CIPHER_CTX *EVP_CIPHER_CTX_dup(const EVP_CIPHER_CTX *in) {
    EVP_CIPHER_CTX *out = EVP_CIPHER_CTX_new();
    // A null or uninitialised source is caught by the copy, which raises the error; the new
    // context is then freed and null returned.
    if (out != nullptr && EVP_CIPHER_CTX_copy(out, in) == 0) {
        EVP_CIPHER_CTX_free(out);
        return nullptr;
    }
    return out;
}

int EVP_CipherInit_ex2(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv,
                       int enc, const KVRL_PARAM params[]) {
    return evp_cipher_init_internal(ctx, cipher, key, iv, enc, false, params);
}

int EVP_EncryptInit_ex2(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
                        const unsigned char *iv, const KVRL_PARAM params[]) {
    return evp_cipher_init_internal(ctx, cipher, key, iv, 1, false, params);
}

int EVP_DecryptInit_ex2(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
                        const unsigned char *iv, const KVRL_PARAM params[]) {
    return evp_cipher_init_internal(ctx, cipher, key, iv, 0, false, params);
}

int EVP_CipherInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
                      const unsigned char *iv, int enc) {
    if (impl != nullptr) {
        return 0;  // engines do not exist in this library
    }
    return evp_cipher_init_internal(ctx, cipher, key, iv, enc, false, nullptr);
}

int EVP_EncryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
                       const unsigned char *iv) {
    return EVP_CipherInit_ex(ctx, cipher, impl, key, iv, 1);
}

int EVP_DecryptInit_ex(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key,
                       const unsigned char *iv) {
    return EVP_CipherInit_ex(ctx, cipher, impl, key, iv, 0);
}

// Unlike the _ex forms, a given cipher causes a full reset first, so flags such as no-padding are
// lost from a context that held a cipher. Its direction becomes 0 as well, so enc -1 together with
// a new cipher then means decryption.
int EVP_CipherInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv,
                   int enc) {
    if (cipher != nullptr) {
        EVP_CIPHER_CTX_reset(ctx);
    }
    return evp_cipher_init_internal(ctx, cipher, key, iv, enc, false, nullptr);
}

int EVP_EncryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv) {
    return EVP_CipherInit(ctx, cipher, key, iv, 1);
}

int EVP_DecryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key, const unsigned char *iv) {
    return EVP_CipherInit(ctx, cipher, key, iv, 0);
}

int EVP_CipherInit_SKEY(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, EVP_SKEY *skey, const unsigned char *iv,
                        size_t iv_len, int enc, const KVRL_PARAM params[]) {
    return evp_cipher_init_skey_internal(ctx, cipher, skey, iv, iv_len, enc, params);
}

int EVP_CipherPipelineEncryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
                                  size_t keylen, size_t numpipes, const unsigned char **iv, size_t ivlen) {
    return pipeline_init(ctx, cipher, key, keylen, numpipes, iv, ivlen, 1);
}

int EVP_CipherPipelineDecryptInit(EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key,
                                  size_t keylen, size_t numpipes, const unsigned char **iv, size_t ivlen) {
    return pipeline_init(ctx, cipher, key, keylen, numpipes, iv, ivlen, 0);
}

int EVP_EncryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
    return do_update(ctx, out, outl, in, inl, true);
}

int EVP_DecryptUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
    return do_update(ctx, out, outl, in, inl, false);
}

int EVP_CipherUpdate(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl) {
    // The direction is taken from the context itself, so the direction check cannot fail here. A
    // null context counts as decrypting and is then refused by the shared null check, recorded
    // under EVP_DecryptUpdate.
    return do_update(ctx, out, outl, in, inl, ctx != nullptr && ctx->encrypt != 0);
}

int EVP_EncryptFinal_ex(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) { return do_final(ctx, out, outl, true); }
int EVP_DecryptFinal_ex(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) { return do_final(ctx, out, outl, false); }
int EVP_CipherFinal_ex(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) {
    return do_final(ctx, out, outl, ctx != nullptr && ctx->encrypt != 0);
}
// The forms without _ex do exactly what the _ex forms do; the context is not reset and keeps its
// cipher and provider state.
int EVP_EncryptFinal(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) { return do_final(ctx, out, outl, true); }
int EVP_DecryptFinal(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) { return do_final(ctx, out, outl, false); }
int EVP_CipherFinal(EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl) {
    return do_final(ctx, out, outl, ctx != nullptr && ctx->encrypt != 0);
}

int EVP_CipherPipelineUpdate(EVP_CIPHER_CTX *ctx, unsigned char **out, size_t *outl, const size_t *outsize,
                             const unsigned char **in, const size_t *inl) {
    // The context must not be null, as it is read while the arguments are built. The cipher test
    // in the argument guards the read of p_cupdate, which happens before pipeline_checks looks at
    // the cipher.
    if (!pipeline_checks(ctx, outl, inl != nullptr, ctx->cipher != nullptr && ctx->cipher->p_cupdate != nullptr,
                         EVP_R_UPDATE_ERROR, "EVP_CipherPipelineUpdate")) {
        return 0;
    }
    return kvrl::call_app(ctx->cipher->p_cupdate, ctx->algctx, ctx->numpipes, out, outl, outsize, in, inl);
}

int EVP_CipherPipelineFinal(EVP_CIPHER_CTX *ctx, unsigned char **out, size_t *outl, const size_t *outsize) {
    // Final takes no input lengths, so the input condition is passed as true.
    if (!pipeline_checks(ctx, outl, true, ctx->cipher != nullptr && ctx->cipher->p_cfinal != nullptr, EVP_R_FINAL_ERROR,
                         "EVP_CipherPipelineFinal")) {
        return 0;
    }
    return kvrl::call_app(ctx->cipher->p_cfinal, ctx->algctx, ctx->numpipes, out, outl, outsize);
}

// One call does the work of update or final, chosen by what the cipher offers and whether in is
// null. It checks no direction, and the meaning of the result depends on the path taken.
int EVP_Cipher(EVP_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, unsigned int inl) {
    if (ctx == nullptr || ctx->cipher == nullptr || ctx->cipher->prov == nullptr) {
        return 0;
    }
    const int blocksize = EVP_CIPHER_CTX_get_block_size(ctx);
    if (blocksize == 0) {
        return 0;
    }
    const size_t capacity = update_capacity(ctx, inl, blocksize);
    size_t written = 0;
    const EVP_CIPHER *c = ctx->cipher;
    if (c->ccipher != nullptr) {
        // On this path the result is a byte count, with -1 for failure, so that 0 can stand for
        // success without output: 32 bytes written return 32.
        const int ok = kvrl::call_app(c->ccipher, ctx->algctx, out, &written, capacity, in, size_t{inl});
        return ok != 0 ? static_cast<int>(written) : -1;
    }
    // Without ccipher a non-null in means update and a null one means final. Both return the
    // provider's own result and not the number of bytes written.
    if (in != nullptr) {
        if (c->cupdate == nullptr) {
            return 0;
        }
        return kvrl::call_app(c->cupdate, ctx->algctx, out, &written, capacity, in, size_t{inl});
    }
    if (c->cfinal == nullptr) {
        return 0;
    }
    return kvrl::call_app(c->cfinal, ctx->algctx, out, &written,
                          blocksize == 1 ? size_t{0} : static_cast<size_t>(blocksize));
}

// The flag is recorded before anything can fail, so the choice lasts even when the provider call
// does not succeed; a later init sends a disabled padding again through apply_no_padding.
int EVP_CIPHER_CTX_set_padding(EVP_CIPHER_CTX *ctx, int pad) {
    if (pad != 0) {
        ctx->flags &= ~static_cast<uint32_t>(EVP_CIPH_NO_PADDING);
    } else {
        ctx->flags |= EVP_CIPH_NO_PADDING;
    }
    // With no provider there is no state to tell, so recording the flag is enough.
    if (ctx->cipher != nullptr && ctx->cipher->prov == nullptr) {
        return 1;
    }
    unsigned int upad = static_cast<unsigned int>(pad);
    const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("padding", &upad), KVRL_PARAM_make_end()};
    return evp_do_ciph_ctx_setparams(ctx->cipher, ctx->algctx, params) != 0 ? 1 : 0;
}

int EVP_CIPHER_CTX_set_params(EVP_CIPHER_CTX *ctx, const KVRL_PARAM params[]) {
    if (ctx->cipher == nullptr || ctx->cipher->set_ctx_params == nullptr) {
        return 0;
    }
    const int r = kvrl::call_app(ctx->cipher->set_ctx_params, ctx->algctx, params);
    // The context's copies of the lengths change only after the provider has accepted the
    // parameters, so a refused length is not recorded.
    if (r > 0) {
        for (auto [key, field] : {std::pair{"keylen", &ctx->key_len}, std::pair{"ivlen", &ctx->iv_len}}) {
            const KVRL_PARAM *p = KVRL_PARAM_find_const(params, key);
            if (p == nullptr) {
                continue;
            }
            int v = 0;
            // A length that does not read as an int marks the field as unknown with -1 and fails
            // the call, although the provider has already taken the parameters. The key length is
            // handled first, so it may have been stored when the IV length fails.
            if (KVRL_PARAM_get_int(p, &v) == 0) {
                *field = -1;
                return 0;
            }
            *field = v;
        }
    }
    // A refusal by the provider is passed on unchanged and may be negative, which is why
    // evp_cipher_init_internal compares the result with <= 0.
    return r;
}

// The question goes straight to the provider state; the lengths kept in the context are not
// consulted. The context itself must not be null.
int EVP_CIPHER_CTX_get_params(EVP_CIPHER_CTX *ctx, KVRL_PARAM params[]) {
    if (ctx->cipher == nullptr || ctx->cipher->get_ctx_params == nullptr) {
        return 0;
    }
    return kvrl::call_app(ctx->cipher->get_ctx_params, ctx->algctx, params);
}

const KVRL_PARAM *EVP_CIPHER_CTX_settable_params(EVP_CIPHER_CTX *ctx) {
    // A null context is accepted here, unlike in the set and get calls, and gives null, as does a
    // cipher that publishes no list.
    if (ctx == nullptr || ctx->cipher == nullptr || ctx->cipher->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(ctx->cipher->settable_ctx_params, ctx->algctx, kvrl_provider_ctx(ctx->cipher->prov));
}

const KVRL_PARAM *EVP_CIPHER_CTX_gettable_params(EVP_CIPHER_CTX *ctx) {
    if (ctx == nullptr || ctx->cipher == nullptr || ctx->cipher->gettable_ctx_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(ctx->cipher->gettable_ctx_params, ctx->algctx, kvrl_provider_ctx(ctx->cipher->prov));
}

}  // extern "C"
