// AES-SIV (RFC 5297): deterministic authenticated encryption with a
// double-length key, the first half keying S2V's CMAC, the second the
// counter mode.  The SIV core runs on envelope contexts, so the context
// fetches AES-CBC (the CMAC's cipher) and AES-CTR of the half key's size
// from its library context.  Each update without output is one more S2V
// string; an update with output is the whole message.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/cmac.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/prov_common.h"
#include "internal/providers.h"

#include <cstring>

namespace {

namespace c = kvrl::ciphers;

// Declared ahead because the routine table and the context refer to each other.
struct PROV_AES_SIV_CTX;

// The routines over the SIV core.
struct PROV_CIPHER_HW_AES_SIV {
    bool (*initkey)(PROV_AES_SIV_CTX *ctx, const unsigned char *key, size_t keylen);
    bool (*cipher)(PROV_AES_SIV_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
    void (*setspeed)(PROV_AES_SIV_CTX *ctx, int speed);
    bool (*settag)(PROV_AES_SIV_CTX *ctx, const unsigned char *tag, size_t len);
    void (*cleanup)(PROV_AES_SIV_CTX *ctx);
    bool (*dupctx)(const PROV_AES_SIV_CTX *src, PROV_AES_SIV_CTX *dst);
};

// Owns the two fetched ciphers and whatever the SIV core allocates; the routine table and the
// library context are only borrowed.
struct PROV_AES_SIV_CTX {
    uint32_t mode;
    bool enc;
    size_t keylen;  // the whole double-length key
    // Set to 16 when the context is created and not changed afterwards; SIV has no shorter tags.
    size_t taglen;
    SIV128_CONTEXT siv;
    EVP_CIPHER *ctr;
    EVP_CIPHER *cbc;
    const PROV_CIPHER_HW_AES_SIV *hw;
    KVRL_LIB_CTX *libctx;
};

PROV_AES_SIV_CTX *as_siv(void *p) { return static_cast<PROV_AES_SIV_CTX *>(p); }

// Gives back both references and nulls the pointers, so that it can run again on the same context.
// It also runs before the first key, when both are still null.
void release_ciphers(PROV_AES_SIV_CTX *ctx) {
    EVP_CIPHER_free(ctx->cbc);
    EVP_CIPHER_free(ctx->ctr);
    ctx->cbc = nullptr;
    ctx->ctr = nullptr;
}

// Sets up the core from the double-length key. A 48-byte key has halves of 24 bytes and so picks
// AES-192-CBC and AES-192-CTR. If only one of the two fetches succeeds, that cipher stays in the
// context until the next key or the clean-up releases it.
bool aes_siv_initkey(PROV_AES_SIV_CTX *ctx, const unsigned char *key, size_t keylen) {
    release_ciphers(ctx);
    const size_t half = keylen / 2;
    const char *cbc = nullptr;
    const char *ctr = nullptr;
    switch (half) {
    case 16:
        cbc = "AES-128-CBC";
        ctr = "AES-128-CTR";
        break;
    case 24:
        cbc = "AES-192-CBC";
        ctr = "AES-192-CTR";
        break;
    case 32:
        cbc = "AES-256-CBC";
        ctr = "AES-256-CTR";
        break;
    default:
        return false;
    }
    ctx->cbc = EVP_CIPHER_fetch(ctx->libctx, cbc, nullptr);
    ctx->ctr = EVP_CIPHER_fetch(ctx->libctx, ctr, nullptr);
    if (ctx->cbc == nullptr || ctx->ctr == nullptr) {
        return false;
    }
    // The length passed is that of one half, while the pointer covers the whole key: 32 for a
    // 64-byte key.
    return kvrl_siv128_init(&ctx->siv, key, static_cast<int>(half), ctx->cbc, ctx->ctr, ctx->libctx, nullptr) == 1;
}

// Null pointers choose the operation: no input finishes the message, input without output is an
// S2V string, and both together are the message itself. The input is tested first because
// siv_final passes null for both.
bool aes_siv_cipher(PROV_AES_SIV_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    if (in == nullptr) {
        // This routine reports success as 0, unlike the other core calls here, which return a
        // positive value.
        return kvrl_siv128_finish(&ctx->siv) == 0;
    }
    if (out == nullptr) {
        // Once a message has succeeded, no more strings belong to it.
        if (ctx->siv.final_ret == 0) {
            return KVRL_PROV_FAIL(PROV_R_UPDATE_CALL_OUT_OF_ORDER) != 0;
        }
        // The bounds of each call count, as S2V processes every string separately: "ab" followed
        // by "cd" gives another tag than "abcd". A caller can't split one string over several
        // updates.
        return kvrl_siv128_aad(&ctx->siv, in, len) == 1;
    }
    const int r =
        ctx->enc ? kvrl_siv128_encrypt(&ctx->siv, in, out, len) : kvrl_siv128_decrypt(&ctx->siv, in, out, len);
    return r > 0;
}

void aes_siv_setspeed(PROV_AES_SIV_CTX *ctx, int speed) { (void)kvrl_siv128_speed(&ctx->siv, speed); }

bool aes_siv_settag(PROV_AES_SIV_CTX *ctx, const unsigned char *tag, size_t len) {
    return kvrl_siv128_set_tag(&ctx->siv, tag, len) == 1;
}

void aes_siv_cleanup(PROV_AES_SIV_CTX *ctx) {
    (void)kvrl_siv128_cleanup(&ctx->siv);
    release_ciphers(ctx);
}

// Takes the cipher references before writing to dst, so an early failure leaves dst as the zeroed
// block its caller allocated and only the reference already taken has to be given back.
bool aes_siv_dupctx(const PROV_AES_SIV_CTX *src, PROV_AES_SIV_CTX *dst) {
    if (src->cbc != nullptr && EVP_CIPHER_up_ref(src->cbc) == 0) {
        return false;
    }
    if (src->ctr != nullptr && EVP_CIPHER_up_ref(src->ctr) == 0) {
        EVP_CIPHER_free(src->cbc);
        return false;
    }
    std::memcpy(dst, src, sizeof *dst);
    // The byte copy brought over the source's own pointers. They are cleared so that neither the
    // copying of the core nor the clean-up after a failure works on objects the source still uses.
    dst->siv.cipher_ctx = nullptr;
    dst->siv.mac = nullptr;
    dst->siv.mac_ctx_init = nullptr;
    if (src->siv.cipher_ctx == nullptr) {
        return true;  // no key yet: nothing to copy
    }
    if (kvrl_siv128_copy_ctx(&dst->siv, &src->siv) == 0) {
        // Also returns the two cipher references taken above; the memory of dst itself is left to
        // siv_dupctx.
        aes_siv_cleanup(dst);
        return false;
    }
    return true;
}

constexpr PROV_CIPHER_HW_AES_SIV kAesSivHw = {aes_siv_initkey, aes_siv_cipher,  aes_siv_setspeed,
                                              aes_siv_settag,  aes_siv_cleanup, aes_siv_dupctx};

const PROV_CIPHER_HW_AES_SIV *kvrl_prov_cipher_hw_aes_siv() { return &kAesSivHw; }

struct GetEntries {
    KVRL_PARAM *keylen = nullptr, *taglen = nullptr, *tag = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::taglen>("taglen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::tag>("tag", KVRL_PARAM_OCTETS),
};
constexpr auto kGettableCtx = kvrl::params::describe(kGetFields);
struct SetEntries {
    const KVRL_PARAM *keylen = nullptr, *speed = nullptr, *tag = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::speed>("speed", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::tag>("tag", KVRL_PARAM_OCTETS),
};
constexpr auto kSettableCtx = kvrl::params::describe(kSetFields);

const KVRL_PARAM *siv_gettable_ctx_params(void *, void *) { return kGettableCtx.data(); }
const KVRL_PARAM *siv_settable_ctx_params(void *, void *) { return kSettableCtx.data(); }

int aes_siv_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_AES_SIV_CTX *ctx = as_siv(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e, "aes_siv_get_ctx_params_decoder")) {
        return 0;
    }
    // Only an encryption has a tag to hand out, and the caller's buffer must be exactly 16 bytes
    // long. Every mismatch ends in the same error.
    if (KVRL_PARAM *p = e.tag; p != nullptr) {
        if (!ctx->enc || p->data_type != KVRL_PARAM_OCTETS || p->data_size != ctx->taglen ||
            KVRL_PARAM_set_octet_string(p, ctx->siv.tag, ctx->taglen) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    if (e.taglen != nullptr && KVRL_PARAM_set_size_t(e.taglen, ctx->taglen) == 0) {
        return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
    }
    // Reports the whole double-length key, for example 64 bytes for the AES-256 variant.
    if (e.keylen != nullptr && KVRL_PARAM_set_size_t(e.keylen, ctx->keylen) == 0) {
        return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
    }
    return 1;
}

// Takes the tag first, then the speed and the key length. An error on the way returns before the
// last result is reset at the end, but doesn't undo a tag or speed already applied.
int aes_siv_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_AES_SIV_CTX *ctx = as_siv(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "aes_siv_set_ctx_params_decoder")) {
        return 0;
    }
    // An encryption makes its own tag: an array with one ends the call
    // there, applying nothing else and leaving the last result as it is.
    if (const KVRL_PARAM *p = e.tag; p != nullptr) {
        if (ctx->enc) {
            return 1;
        }
        // This is the expected tag of a decryption. It has to be in place before the message is
        // passed in, because the message is processed and checked in one call.
        if (p->data_type != KVRL_PARAM_OCTETS ||
            !ctx->hw->settag(ctx, static_cast<const unsigned char *>(p->data), p->data_size)) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
    }
    if (e.speed != nullptr) {
        unsigned int speed = 0;
        if (KVRL_PARAM_get_uint(e.speed, &speed) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // Any value other than 1 turns the setting off.
        ctx->hw->setspeed(ctx, speed == 1 ? 1 : 0);
    }
    if (e.keylen != nullptr) {
        size_t kl = 0;
        if (KVRL_PARAM_get_size_t(e.keylen, &kl) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // The length is fixed by the variant, so the parameter can only confirm it.
        if (kl != ctx->keylen) {
            return 0;
        }
    }
    // New parameters start a new message: the last result no longer counts.
    ctx->siv.final_ret = -1;
    return 1;
}

// Any IV is ignored: the synthetic IV is the tag.
int siv_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *, size_t,
             const KVRL_PARAM params[], bool enc) {
    PROV_AES_SIV_CTX *ctx = as_siv(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // Set before the parameters are applied, because aes_siv_set_ctx_params treats a tag
    // differently for each direction.
    ctx->enc = enc;
    // Without a key the present one stays, so several messages can use one key set-up.
    if (key != nullptr) {
        if (keylen != ctx->keylen) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        if (!ctx->hw->initkey(ctx, key, keylen)) {
            return 0;
        }
    }
    // Besides applying the parameters, this resets the last result to -1 when it runs to its end.
    // Strings for a new message would otherwise be refused after a successful one.
    return aes_siv_set_ctx_params(ctx, params);
}

int siv_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
              const KVRL_PARAM params[]) {
    return siv_init(vctx, key, keylen, iv, ivlen, params, true);
}

int siv_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
              const KVRL_PARAM params[]) {
    return siv_init(vctx, key, keylen, iv, ivlen, params, false);
}

int siv_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    PROV_AES_SIV_CTX *ctx = as_siv(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // The ciphertext is as long as the plaintext, since the tag travels separately as a parameter.
    // An S2V string has no output and needs no room.
    if (out != nullptr && outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    if (!ctx->hw->cipher(ctx, out, in, inl)) {
        return 0;
    }
    // The input length is reported for S2V strings too, although nothing is written for them.
    if (outl != nullptr) {
        *outl = inl;
    }
    return 1;
}

// Produces no output: the message came out whole in its update, so all that is left is to report
// whether it succeeded.
int siv_final(void *vctx, unsigned char *, size_t *outl, size_t) {
    PROV_AES_SIV_CTX *ctx = as_siv(vctx);
    if (kvrl_prov_is_running() == 0 || !ctx->hw->cipher(ctx, nullptr, nullptr, 0)) {
        return 0;
    }
    if (outl != nullptr) {
        *outl = 0;
    }
    return 1;
}

void siv_freectx(void *vctx) {
    PROV_AES_SIV_CTX *ctx = as_siv(vctx);
    if (ctx != nullptr) {
        // Must come before the memory is wiped, as the clean-up needs the pointers stored in the
        // context.
        ctx->hw->cleanup(ctx);
        KVRL_CLEAR_FREE(ctx, sizeof *ctx);
    }
}

void *siv_dupctx(void *vctx) {
    PROV_AES_SIV_CTX *src = as_siv(vctx);
    if (kvrl_prov_is_running() == 0 || src == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_AES_SIV_CTX *>(KVRL_ZALLOC(sizeof(PROV_AES_SIV_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    // On failure the routine has already given back what it took, so only the memory is freed.
    // siv_freectx wouldn't do, as dst may still be zeroed and have no routine table to call.
    if (!src->hw->dupctx(src, dst)) {
        KVRL_CLEAR_FREE(dst, sizeof *dst);
        return nullptr;
    }
    return dst;
}

template <size_t Kbits>
void *siv_newctx(void *provctx) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *ctx = static_cast<PROV_AES_SIV_CTX *>(KVRL_ZALLOC(sizeof(PROV_AES_SIV_CTX)));
    if (ctx != nullptr) {
        ctx->mode = c::kSiv;
        ctx->taglen = 16;
        // Kbits counts both halves: 256 gives 32 bytes, which aes_siv_initkey splits into two
        // AES-128 keys.
        ctx->keylen = Kbits / 8;
        ctx->hw = kvrl_prov_cipher_hw_aes_siv();
        // Kept for the cipher fetches, which wait until a key arrives.
        ctx->libctx = kvrl_prov_ctx_get0_libctx(static_cast<const PROV_CTX *>(provctx));
        // No message has succeeded yet: a final before the first
        // initialisation must not report one (a zero result would).
        ctx->siv.final_ret = -1;
    }
    return ctx;
}

// Collects what depends on the key size for the dispatch table. The size reported by get_params is
// the double-length one, matching the keylen of a new context.
template <size_t Kbits>
struct Siv {
    static constexpr uint64_t kFlags = c::kAead | c::kCustomIv;
    static constexpr auto newctx = siv_newctx<Kbits>;
    static constexpr auto freectx = siv_freectx;
    static constexpr auto dupctx = siv_dupctx;
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, c::kSiv, kFlags, Kbits, 8, 0);
    }
};

// Update and one-shot share siv_cipher, because a message is never streamed: an update with output
// already takes all of it.
template <size_t Kbits>
constexpr c::Entries kSiv = c::algorithm<Siv<Kbits>>({.einit = siv_einit,
                                                      .dinit = siv_dinit,
                                                      .update = siv_cipher,
                                                      .final = siv_final,
                                                      .cipher = siv_cipher,
                                                      .get_ctx_params = aes_siv_get_ctx_params,
                                                      .set_ctx_params = aes_siv_set_ctx_params,
                                                      .gettable_ctx_params = siv_gettable_ctx_params,
                                                      .settable_ctx_params = siv_settable_ctx_params});

}  // namespace

extern "C" {
// The names carry the AES key size and the template argument twice that, as one key serves S2V and
// the other the counter mode.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128siv_functions, kSiv<256>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192siv_functions, kSiv<384>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256siv_functions, kSiv<512>);
}
