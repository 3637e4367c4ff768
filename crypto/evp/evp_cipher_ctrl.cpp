// Cipher context controls and accessors.  No cipher implements the legacy
// control codes: each supported code becomes a provider parameter on the
// context's provider state, and the accessors ask the same parameters.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <climits>
#include <cstring>

namespace kvrl::evp {
namespace {

// The result is passed up unchanged: positive for success, 0 for failure, and -1, which
// EVP_CIPHER_CTX_ctrl later turns into a raised error and 0. Callers here therefore test with <= 0
// rather than for 0 alone.
int set(EVP_CIPHER_CTX *ctx, const KVRL_PARAM *params) {
    return evp_do_ciph_ctx_setparams(ctx->cipher, ctx->algctx, params);
}
int get(EVP_CIPHER_CTX *ctx, KVRL_PARAM *params) { return evp_do_ciph_ctx_getparams(ctx->cipher, ctx->algctx, params); }

// A size read back that must fit the int result; 0 when it does not.
int as_int(size_t v) { return v > static_cast<size_t>(INT_MAX) ? 0 : static_cast<int>(v); }

// The codes whose only step is one set or get of one parameter.
int ctrl_code(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr, bool *handled) {
    *handled = true;
    // A negative arg becomes length 0 instead of wrapping to a huge size. Codes that must refuse a
    // negative arg test it themselves, because the clamped value no longer shows it.
    size_t sz = arg < 0 ? 0 : static_cast<size_t>(arg);
    unsigned int ui = static_cast<unsigned int>(arg);
    auto *bytes = static_cast<unsigned char *>(ptr);
    // One parameter goes in slot 0 and the other slots stay as terminators. The parameters hold
    // the addresses of the locals sz and ui, so those must live until the call returns.
    KVRL_PARAM params[3] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
    switch (type) {
    case EVP_CTRL_SET_KEY_LENGTH:
        if (arg < 0) {
            return 0;
        }
        // The negative check has to come first: key_len is -1 while the length is unknown, and an
        // arg of -1 would otherwise match it and report success.
        if (arg == ctx->key_len) {
            return 1;
        }
        params[0] = KVRL_PARAM_make_size_t("keylen", &sz);
        // Dropping the cached length before the call makes EVP_CIPHER_CTX_get_key_length ask the
        // provider again, whether or not it accepts the new length. Leaving the old value would
        // hide the change from later readers.
        ctx->key_len = -1;
        return set(ctx, params);
    case EVP_CTRL_GET_RC2_KEY_BITS:
        // The value read is passed back through ptr when one is given.
        params[0] = KVRL_PARAM_make_size_t("keybits", &sz);
        {
            const int r = get(ctx, params);
            if (r > 0 && ptr != nullptr) {
                *static_cast<int *>(ptr) = as_int(sz);
            }
            return r;
        }
    case EVP_CTRL_SET_RC2_KEY_BITS:
        params[0] = KVRL_PARAM_make_size_t("keybits", &sz);
        return set(ctx, params);
    case EVP_CTRL_GET_RC5_ROUNDS:
        if (arg < 0) {
            return 0;
        }
        params[0] = KVRL_PARAM_make_uint("rounds", &ui);
        {
            // ui starts as arg and is overwritten by the provider's answer. The caller's int is
            // written only after a positive result, so a failed read leaves it untouched.
            const int r = get(ctx, params);
            if (r > 0 && ptr != nullptr) {
                *static_cast<int *>(ptr) = static_cast<int>(ui);
            }
            return r;
        }
    case EVP_CTRL_SET_RC5_ROUNDS:
        if (arg < 0) {
            return 0;
        }
        params[0] = KVRL_PARAM_make_uint("rounds", &ui);
        return set(ctx, params);
    // This is a get although it makes a key: the provider fills the buffer at ptr, and arg gives
    // that buffer's length.
    case EVP_CTRL_RAND_KEY:
        params[0] = KVRL_PARAM_make_octet_string("randkey", ptr, sz);
        return get(ctx, params);
    case EVP_CTRL_AEAD_SET_IVLEN:
        if (arg < 0) {
            return 0;
        }
        if (arg == ctx->iv_len) {
            return 1;
        }
        params[0] = KVRL_PARAM_make_size_t("ivlen", &sz);
        // As with the key length, -1 marks the cached IV length as unknown, so the next
        // EVP_CIPHER_CTX_get_iv_length asks the provider. A cached 0 would not do, since 0 counts
        // there as a known length.
        ctx->iv_len = -1;
        return set(ctx, params);
    case EVP_CTRL_AEAD_GET_TAG:
        params[0] = KVRL_PARAM_make_octet_string("tag", ptr, sz);
        return get(ctx, params);
    case EVP_CTRL_AEAD_SET_TAG:
        params[0] = KVRL_PARAM_make_octet_string("tag", ptr, sz);
        return set(ctx, params);
    case EVP_CTRL_AEAD_SET_IV_FIXED:
        if (arg < -1) {
            return 0;
        }
        // An arg of -1 is a request of its own and travels as length SIZE_MAX. It is chosen from
        // arg, not sz, because sz was already clamped to 0 and would look like an empty fixed
        // part.
        params[0] = KVRL_PARAM_make_octet_string("tlsivfixed", ptr, arg == -1 ? SIZE_MAX : sz);
        return set(ctx, params);
    case EVP_CTRL_GCM_IV_GEN:
        params[0] = KVRL_PARAM_make_octet_string("tlsivgen", ptr, sz);
        return get(ctx, params);
    case EVP_CTRL_CCM_SET_L:
        if (arg < 2 || arg > 8) {
            return 0;
        }
        // The arg is the size of the CCM length field, and the nonce takes what remains of 15
        // bytes: 2 gives a 13-byte nonce and 8 gives a 7-byte one. The range check above keeps the
        // result within 7 to 13.
        sz = static_cast<size_t>(15 - arg);
        params[0] = KVRL_PARAM_make_size_t("ivlen", &sz);
        ctx->iv_len = -1;
        return set(ctx, params);
    case EVP_CTRL_AEAD_SET_MAC_KEY:
        params[0] = KVRL_PARAM_make_octet_string("mackey", ptr, sz);
        return set(ctx, params);
    case EVP_CTRL_GCM_SET_IV_INV:
        if (arg < 0) {
            return 0;
        }
        params[0] = KVRL_PARAM_make_octet_string("tlsivinv", ptr, sz);
        return set(ctx, params);
    case EVP_CTRL_SET_SPEED:
        if (arg < 0) {
            return 0;
        }
        params[0] = KVRL_PARAM_make_uint("speed", &ui);
        return set(ctx, params);
    // Two steps: the record's AAD is handed over, then the provider is asked how much padding that
    // record needs. The padding is the return value, so a positive result is a byte count and not
    // a plain success flag.
    case EVP_CTRL_AEAD_TLS1_AAD: {
        params[0] = KVRL_PARAM_make_octet_string("tlsaad", bytes, sz);
        const int r = set(ctx, params);
        if (r <= 0) {
            return r;
        }
        size_t pad = 0;
        KVRL_PARAM q[] = {KVRL_PARAM_make_size_t("tlsaadpad", &pad), KVRL_PARAM_make_end()};
        const int g = get(ctx, q);
        return g <= 0 ? g : as_int(pad);
    }
    case EVP_CTRL_TLS1_1_MULTIBLOCK_AAD:
    case EVP_CTRL_TLS1_1_MULTIBLOCK_ENCRYPT: {
        // The arg is checked only for the AAD code; the encrypt code takes its lengths from the
        // record structure at ptr.
        if (type == EVP_CTRL_TLS1_1_MULTIBLOCK_AAD && arg <= 15) {
            return 0;
        }
        auto *rec = static_cast<EVP_CTRL_TLS1_1_MULTIBLOCK_PARAM *>(ptr);
        if (rec == nullptr) {
            return 0;
        }
        // The encrypt code fills all four slots: output, input, interleave and the terminator. The
        // AAD code uses three, so another parameter for encrypt needs a larger array.
        KVRL_PARAM sp[4];
        size_t n = 0;
        if (type == EVP_CTRL_TLS1_1_MULTIBLOCK_AAD) {
            sp[n++] = KVRL_PARAM_make_octet_string("tls1multi_aad", const_cast<unsigned char *>(rec->inp), rec->len);
        } else {
            sp[n++] = KVRL_PARAM_make_octet_string("tls1multi_enc", rec->out, rec->len);
            sp[n++] = KVRL_PARAM_make_octet_string("tls1multi_encin", const_cast<unsigned char *>(rec->inp), rec->len);
        }
        sp[n++] = KVRL_PARAM_make_uint("tls1multi_interleave", &rec->interleave);
        sp[n] = KVRL_PARAM_make_end();
        const int r = set(ctx, sp);
        if (r <= 0) {
            return r;
        }
        size_t len = 0;
        KVRL_PARAM gp[3];
        if (type == EVP_CTRL_TLS1_1_MULTIBLOCK_AAD) {
            gp[0] = KVRL_PARAM_make_size_t("tls1multi_aadpacklen", &len);
            // The interleave goes both ways: the value sent above may be replaced by the one the
            // provider settles on, written straight into the caller's structure for the encrypt
            // call that follows.
            gp[1] = KVRL_PARAM_make_uint("tls1multi_interleave", &rec->interleave);
            gp[2] = KVRL_PARAM_make_end();
        } else {
            gp[0] = KVRL_PARAM_make_size_t("tls1multi_enclen", &len);
            gp[1] = KVRL_PARAM_make_end();
        }
        // A failed read of the length becomes 0 here, so a -1 from this get does not raise the
        // unsupported-operation error, while a -1 from the set above still does.
        return get(ctx, gp) <= 0 ? 0 : as_int(len);
    }
    case EVP_CTRL_TLS1_1_MULTIBLOCK_MAX_BUFSIZE: {
        // The fragment size must be set before the buffer size is read, because the second answer
        // depends on the first.
        params[0] = KVRL_PARAM_make_size_t("tls1multi_maxsndfrag", &sz);
        if (set(ctx, params) <= 0) {
            return 0;
        }
        size_t bufsz = 0;
        KVRL_PARAM q[] = {KVRL_PARAM_make_size_t("tls1multi_maxbufsz", &bufsz), KVRL_PARAM_make_end()};
        return get(ctx, q) <= 0 ? 0 : as_int(bufsz);
    }
    default:
        *handled = false;
        return 0;
    }
}

}  // namespace
}  // namespace kvrl::evp

using namespace kvrl::evp;

extern "C" {

int EVP_CIPHER_CTX_ctrl(EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr) {
    if (ctx == nullptr || ctx->cipher == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_CIPHER_SET);
        return 0;
    }
    if (ctx->cipher->prov == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CTRL_NOT_IMPLEMENTED);
        return 0;
    }
    if (type == EVP_CTRL_INIT) {
        return 1;
    }
    if (type == EVP_CTRL_AEAD_SET_MAC_KEY && arg < 0) {
        return -1;  // this check's own answer, not a provider's -1
    }
    // The flag separates a code nobody knows from a known code that failed with 0. Only the first
    // raises an error here; a known code's 0 is returned as it is.
    bool handled = false;
    // Codes above EVP_CTRL_SET_SPEED never reach the switch, so a new case with a higher code also
    // needs this bound raised.
    const int r = type <= EVP_CTRL_SET_SPEED ? ctrl_code(ctx, type, arg, ptr, &handled) : 0;
    if (!handled) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CTRL_OPERATION_NOT_IMPLEMENTED);
        return 0;
    }
    if (r == -1) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CTRL_OPERATION_NOT_IMPLEMENTED);
        return 0;
    }
    return r;
}

int EVP_CIPHER_CTX_set_key_length(EVP_CIPHER_CTX *ctx, int keylen) {
    if (ctx->cipher == nullptr || ctx->cipher->prov == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CIPHER_PARAMETER_ERROR);
        return 0;
    }
    // The comparison may itself query the provider when no length is cached. An equal length
    // succeeds even for a cipher whose key length cannot be set.
    if (EVP_CIPHER_CTX_get_key_length(ctx) == keylen) {
        return 1;
    }
    if (KVRL_PARAM_find_const(EVP_CIPHER_settable_ctx_params(ctx->cipher), "keylen") == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
        return 0;
    }
    size_t len = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("keylen", &len), KVRL_PARAM_make_end()};
    if (KVRL_PARAM_set_int(&params[0], keylen) == 0) {
        return 0;
    }
    if (evp_do_ciph_ctx_setparams(ctx->cipher, ctx->algctx, params) <= 0) {
        return 0;
    }
    // The cache is updated only once the provider has accepted the length, so a refusal leaves the
    // earlier value standing. The control code for the same setting clears it beforehand instead.
    ctx->key_len = keylen;
    return 1;
}

int EVP_CIPHER_CTX_get_key_length(const EVP_CIPHER_CTX *ctx) {
    if (ctx->cipher == nullptr) {
        return 0;
    }
    // Only a positive length counts as known, so both 0 and -1 lead to a fresh query when the
    // cipher has a provider.
    if (ctx->key_len > 0 || ctx->cipher->prov == nullptr) {
        return ctx->key_len;
    }
    size_t v = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("keylen", &v), KVRL_PARAM_make_end()};
    int len = 0;
    if (evp_do_ciph_ctx_getparams(ctx->cipher, ctx->algctx, params) <= 0 || KVRL_PARAM_get_int(&params[0], &len) == 0) {
        return -1;
    }
    // The context is const to the caller, but the answer is kept so that later calls skip the
    // provider. Failures return before this and are not cached.
    const_cast<EVP_CIPHER_CTX *>(ctx)->key_len = len;
    return len;
}

int EVP_CIPHER_CTX_get_iv_length(const EVP_CIPHER_CTX *ctx) {
    if (ctx->cipher == nullptr) {
        return 0;
    }
    if (ctx->iv_len >= 0) {
        return ctx->iv_len;
    }
    // The cipher's own IV length is the fallback. It stands when the provider's get returns -1, or
    // succeeds without setting the parameter; a result of 0 or an unreadable value makes the whole
    // call return -1.
    int len = ctx->cipher->iv_len;
    if (ctx->cipher->get_ctx_params != nullptr) {
        size_t v = static_cast<size_t>(len);
        KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("ivlen", &v), KVRL_PARAM_make_end()};
        const int r = evp_do_ciph_ctx_getparams(ctx->cipher, ctx->algctx, params);
        if (r != -1) {
            if (r <= 0) {
                return -1;
            }
            if (KVRL_PARAM_was_set(&params[0]) != 0 && KVRL_PARAM_get_int(&params[0], &len) == 0) {
                return -1;
            }
        }
    } else if ((EVP_CIPHER_get_flags(ctx->cipher) & EVP_CIPH_CUSTOM_IV_LENGTH) != 0) {
        len = EVP_CIPHER_CTX_ctrl(const_cast<EVP_CIPHER_CTX *>(ctx), EVP_CTRL_GET_IVLEN, 0, &len) == 1 ? len : -1;
        if (len < 0) {
            return -1;
        }
    }
    const_cast<EVP_CIPHER_CTX *>(ctx)->iv_len = len;
    return len;
}

int EVP_CIPHER_CTX_get_tag_length(const EVP_CIPHER_CTX *ctx) {
    size_t v = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("taglen", &v), KVRL_PARAM_make_end()};
    const int r = evp_do_ciph_ctx_getparams(ctx->cipher, ctx->algctx, params);
    // A length that is unavailable or too large for an int reads as 0, so callers cannot tell it
    // from a cipher without a tag.
    return r == 1 ? as_int(v) : 0;
}

namespace {
// An octet-pointer get of the named IV, starting as the context's field.
const unsigned char *iv_pointer(const EVP_CIPHER_CTX *ctx, const char *key, const unsigned char *field) {
    // The pointer starts at the context's own copy and the provider may redirect it to its buffer.
    // Either way the caller borrows it and must not free it.
    const void *v = field;
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_ptr(key, const_cast<void **>(&v), EVP_MAX_IV_LENGTH),
                           KVRL_PARAM_make_end()};
    // Only 0 counts as failure. After a negative result the pointer is still returned, and it is
    // the context's field if the provider left it alone.
    return evp_do_ciph_ctx_getparams(ctx->cipher, ctx->algctx, params) != 0 ? static_cast<const unsigned char *>(v)
                                                                            : nullptr;
}
// Unlike the pointer form, this copies into the caller's buffer and treats a negative result as
// failure, with no fallback to the context's field.
int iv_copy(const EVP_CIPHER_CTX *ctx, const char *key, unsigned char *buf, size_t len) {
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string(key, buf, len), KVRL_PARAM_make_end()};
    return evp_do_ciph_ctx_getparams(ctx->cipher, ctx->algctx, params) > 0 ? 1 : 0;
}
}  // namespace

const unsigned char *EVP_CIPHER_CTX_original_iv(const EVP_CIPHER_CTX *ctx) { return iv_pointer(ctx, "iv", ctx->oiv); }
const unsigned char *EVP_CIPHER_CTX_iv(const EVP_CIPHER_CTX *ctx) { return iv_pointer(ctx, "updated-iv", ctx->iv); }
unsigned char *EVP_CIPHER_CTX_iv_noconst(EVP_CIPHER_CTX *ctx) {
    return const_cast<unsigned char *>(iv_pointer(ctx, "updated-iv", ctx->iv));
}
int EVP_CIPHER_CTX_get_original_iv(EVP_CIPHER_CTX *ctx, void *buf, size_t len) {
    return iv_copy(ctx, "iv", static_cast<unsigned char *>(buf), len);
}
int EVP_CIPHER_CTX_get_updated_iv(EVP_CIPHER_CTX *ctx, void *buf, size_t len) {
    return iv_copy(ctx, "updated-iv", static_cast<unsigned char *>(buf), len);
}

int EVP_CIPHER_CTX_get_num(const EVP_CIPHER_CTX *ctx) {
    // Seeding with the context's number means a nonzero result that leaves the parameter unwritten
    // still yields the last number stored by EVP_CIPHER_CTX_set_num.
    unsigned int v = static_cast<unsigned int>(ctx->num);
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint("num", &v), KVRL_PARAM_make_end()};
    return evp_do_ciph_ctx_getparams(ctx->cipher, ctx->algctx, params) != 0 ? static_cast<int>(v) : -1;
}

int EVP_CIPHER_CTX_set_num(EVP_CIPHER_CTX *ctx, int num) {
    unsigned int v = static_cast<unsigned int>(num);
    const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("num", &v), KVRL_PARAM_make_end()};
    if (evp_do_ciph_ctx_setparams(ctx->cipher, ctx->algctx, params) == 0) {
        return 0;
    }
    ctx->num = num;
    return 1;
}

// The provider that makes its own keys is told the buffer's length (the
// context's key length) and may refuse a buffer too short for its key.
int EVP_CIPHER_CTX_rand_key(EVP_CIPHER_CTX *ctx, unsigned char *key) {
    const int kl = EVP_CIPHER_CTX_get_key_length(ctx);
    if ((EVP_CIPHER_get_flags(ctx->cipher) & EVP_CIPH_RAND_KEY) != 0) {
        if (kl <= 0) {
            return 0;
        }
        return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_RAND_KEY, kl, key);
    }
    if (kl <= 0) {
        return 0;
    }
    // The random bytes come from the library context of the cipher's provider, so a key is drawn
    // from the same context the cipher was loaded in; without a provider a null context is passed.
    const KVRL_PROVIDER *prov = ctx->cipher != nullptr ? EVP_CIPHER_get0_provider(ctx->cipher) : nullptr;
    KVRL_LIB_CTX *libctx = prov != nullptr ? kvrl_provider_libctx(prov) : nullptr;
    return RAND_priv_bytes_ex(libctx, key, static_cast<size_t>(kl), 0) > 0 ? 1 : 0;
}

void EVP_CIPHER_CTX_set_flags(EVP_CIPHER_CTX *ctx, int flags) {
    const bool was_bits = (ctx->flags & EVP_CIPH_FLAG_LENGTH_BITS) != 0;
    ctx->flags |= static_cast<uint32_t>(flags);
    // The provider is told only when the bit goes from clear to set. Setting it again, or setting
    // other flags, makes no call. The result is ignored, so the context's flag stays set even if
    // the provider refuses.
    if (!was_bits && (ctx->flags & EVP_CIPH_FLAG_LENGTH_BITS) != 0) {
        unsigned int on = 1;
        const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("use-bits", &on), KVRL_PARAM_make_end()};
        (void)EVP_CIPHER_CTX_set_params(ctx, params);
    }
}

void EVP_CIPHER_CTX_clear_flags(EVP_CIPHER_CTX *ctx, int flags) {
    const bool was_bits = (ctx->flags & EVP_CIPH_FLAG_LENGTH_BITS) != 0;
    ctx->flags &= ~static_cast<uint32_t>(flags);
    // The mirror of setting: only a change from set to clear sends 0 to the provider.
    if (was_bits && (ctx->flags & EVP_CIPH_FLAG_LENGTH_BITS) == 0) {
        unsigned int off = 0;
        const KVRL_PARAM params[] = {KVRL_PARAM_make_uint("use-bits", &off), KVRL_PARAM_make_end()};
        (void)EVP_CIPHER_CTX_set_params(ctx, params);
    }
}

int EVP_CIPHER_CTX_test_flags(const EVP_CIPHER_CTX *ctx, int flags) {
    // The result is the matching bits, not 0 or 1. Asked about two flags with one set, it is
    // nonzero, so it means at least one is present.
    return static_cast<int>(ctx->flags & static_cast<uint32_t>(flags));
}
void *EVP_CIPHER_CTX_get_app_data(const EVP_CIPHER_CTX *ctx) { return ctx->app_data; }
void EVP_CIPHER_CTX_set_app_data(EVP_CIPHER_CTX *ctx, void *data) { ctx->app_data = data; }
void *EVP_CIPHER_CTX_get_cipher_data(const EVP_CIPHER_CTX *ctx) { return ctx->cipher_data; }
// The previous pointer is handed back and nothing is freed here, so releasing the old data is up
// to the caller.
void *EVP_CIPHER_CTX_set_cipher_data(EVP_CIPHER_CTX *ctx, void *cipher_data) {
    void *old = ctx->cipher_data;
    ctx->cipher_data = cipher_data;
    return old;
}
int EVP_CIPHER_CTX_is_encrypting(const EVP_CIPHER_CTX *ctx) { return ctx->encrypt; }
// The cipher is borrowed: no reference is taken, unlike the get1 form below, whose caller owns a
// reference and must release it.
const EVP_CIPHER *EVP_CIPHER_CTX_get0_cipher(const EVP_CIPHER_CTX *ctx) {
    return ctx != nullptr ? ctx->cipher : nullptr;
}
EVP_CIPHER *EVP_CIPHER_CTX_get1_cipher(EVP_CIPHER_CTX *ctx) {
    if (ctx == nullptr || ctx->cipher == nullptr) {
        return nullptr;
    }
    auto *c = const_cast<EVP_CIPHER *>(ctx->cipher);
    EVP_CIPHER_up_ref(c);
    return c;
}
int EVP_CIPHER_CTX_get_nid(const EVP_CIPHER_CTX *ctx) {
    return ctx != nullptr && ctx->cipher != nullptr ? ctx->cipher->nid : 0;
}
// Without a cipher the size is 0, so check it before dividing by it or rounding to it.
int EVP_CIPHER_CTX_get_block_size(const EVP_CIPHER_CTX *ctx) {
    return ctx != nullptr && ctx->cipher != nullptr ? ctx->cipher->block_size : 0;
}

}  // extern "C"
