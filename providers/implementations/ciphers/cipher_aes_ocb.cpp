// AES-OCB (RFC 7253): nonces of 1 to 15 bytes, tags of up to 16.  The
// OCB core takes whole blocks until the last call, so AAD and text are
// held here in 16-byte buffers across updates; the nonce reaches the core
// at the first update, so that a tag length set after the initialisation
// still counts.  A finished message needs a new nonce.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include <kovrel/modes.h>
#include <kovrel/params.h>

#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/providers.h"

#include <cstring>

namespace {

namespace c = kvrl::ciphers;

// AES works on 16-byte blocks. The same size bounds the tag, the expected or computed tag buffer
// and the two hold-back buffers in the context.
constexpr size_t kBlock = 16;

// Life of a nonce. aes_ocb_init moves it to kIvBuffered, update_iv to kIvInUse once the core has
// it, and aes_ocb_final to kIvFinished. Changing the nonce length drops back to kNoIv, and a new
// key turns kIvInUse back into kIvBuffered. kNoIv must stay 0, since a new context is only
// zero-filled.
enum IvState : int32_t { kNoIv = 0, kIvBuffered = 1, kIvInUse = 2, kIvFinished = 3 };

struct PROV_AES_OCB_CTX {
    // Must stay the first member: the generic cipher code receives a pointer to the whole context
    // and works on it as a PROV_CIPHER_CTX, and aes_ocb_initkey casts back the other way.
    PROV_CIPHER_CTX base;
    // The core is initialised with pointers to these two schedules, so a context can't be copied
    // byte by byte alone; aes_ocb_dupctx points the copy's core at the copy's own schedules.
    alignas(8) AES_KEY ksenc;
    alignas(8) AES_KEY ksdec;
    OCB128_CONTEXT ocb;
    int32_t iv_state;
    // Checked by update, final and the one-shot call before they touch the core, as a context may
    // get its nonce in one initialisation and its key in a later one.
    bool ocb_key_set;
    // In bytes, 0 to 16. It goes to the core with the nonce and again when the tag is made or
    // checked.
    size_t taglen;
    // Bytes waiting in data_buf and aad_buf. Between successful updates each count is below 16,
    // because a full block is handed to the core at once.
    size_t data_buf_len;
    size_t aad_buf_len;
    // Holds the computed tag after an encryption's final, or the expected tag the caller set for a
    // decryption.
    unsigned char tag[kBlock];
    unsigned char data_buf[kBlock];
    unsigned char aad_buf[kBlock];
};

PROV_AES_OCB_CTX *as_ocb(void *p) { return static_cast<PROV_AES_OCB_CTX *>(p); }

// The key set-up of the routine table: both schedules, then the OCB
// state over them.
int aes_ocb_initkey(PROV_CIPHER_CTX *vctx, const unsigned char *key, size_t keylen) {
    PROV_AES_OCB_CTX *ctx = reinterpret_cast<PROV_AES_OCB_CTX *>(vctx);
    // Releases what an earlier key set-up left in the core, so that setting a second key doesn't
    // leak it. On a new context the core state is all zeros here.
    CRYPTO_ocb128_cleanup(&ctx->ocb);
    const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
    const int bits = static_cast<int>(keylen * 8);
    // Both schedules are built whatever the direction, as OCB decryption needs the forward cipher
    // too, for the nonce, the AAD and the tag. It also lets a later initialisation switch
    // direction without passing the key again.
    f.set_encrypt_key(key, bits, &ctx->ksenc);
    f.set_decrypt_key(key, bits, &ctx->ksdec);
    if (CRYPTO_ocb128_init(&ctx->ocb, &ctx->ksenc, &ctx->ksdec, f.encrypt, f.decrypt, nullptr) != 1) {
        return 0;
    }
    ctx->ocb_key_set = true;
    return 1;
}

// The routine table: the key set-up only; processing is this module's own.
constexpr PROV_CIPHER_HW kAesOcbHw = {aes_ocb_initkey, nullptr, nullptr};

const PROV_CIPHER_HW *kvrl_prov_cipher_hw_aes_ocb() { return &kAesOcbHw; }

// Hands a buffered nonce to the core; false without a usable nonce.
bool update_iv(PROV_AES_OCB_CTX *ctx) {
    switch (ctx->iv_state) {
    case kIvBuffered:
        // The tag length is part of this call because OCB encodes it in the block formed from the
        // nonce: the same nonce with a 12-byte tag gives other ciphertext than with a 16-byte one.
        if (CRYPTO_ocb128_setiv(&ctx->ocb, ctx->base.iv, ctx->base.iv_len, ctx->taglen) != 1) {
            return false;
        }
        ctx->iv_state = kIvInUse;
        return true;
    case kIvInUse:
        return true;
    // Covers kNoIv and kIvFinished, so a call after a completed final fails here until an
    // initialisation brings a nonce.
    default:
        return false;
    }
}

// The core accepts a length that isn't a multiple of 16 only as the end of the text. The buffering
// therefore passes whole blocks, and only aes_ocb_final and the one-shot call pass a partial one.
bool aes_generic_ocb_cipher(PROV_AES_OCB_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    return (ctx->base.encrypting ? CRYPTO_ocb128_encrypt(&ctx->ocb, in, out, len)
                                 : CRYPTO_ocb128_decrypt(&ctx->ocb, in, out, len)) != 0;
}

bool aes_generic_ocb_setaad(PROV_AES_OCB_CTX *ctx, const unsigned char *in, size_t len) {
    return CRYPTO_ocb128_aad(&ctx->ocb, in, len) == 1;
}

using BlockFn = bool (*)(PROV_AES_OCB_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len);

// The AAD routine in the buffering's form (AAD has no output).
constexpr BlockFn kSetAad = [](PROV_AES_OCB_CTX *ctx, const unsigned char *in, unsigned char *, size_t len) {
    return aes_generic_ocb_setaad(ctx, in, len);
};

// Whole blocks go to the core, the rest waits in buf.  The room checks
// count AAD too, although nothing is written for it.
bool aes_ocb_block_update_internal(PROV_AES_OCB_CTX *ctx, unsigned char *buf, size_t *buflen, unsigned char *out,
                                   size_t *outl, size_t outsize, const unsigned char *in, size_t inl, BlockFn fn) {
    // Example: with 5 bytes held and 40 coming in, 11 complete the held block and leave 29. That
    // block goes out first, then one whole block straight from the input, and 13 bytes are kept.
    // The call reports 32 bytes done and needs an outsize of at least 32.
    size_t done = 0;
    if (*buflen != 0) {
        const size_t take = std::min(kBlock - *buflen, inl);
        std::memcpy(buf + *buflen, in, take);
        *buflen += take;
        in += take;
        inl -= take;
    }
    // Has to be computed after the top-up above, which has already used part of the input. Taking
    // it from the original 40 bytes of the example would give 32, more than the 29 that are left.
    const size_t nextblocks = inl - inl % kBlock;
    // A block that is just completed is not held back for final, as OCB treats a full last block
    // like any other.
    if (*buflen == kBlock) {
        if (outsize < kBlock) {
            return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL) != 0;
        }
        if (!fn(ctx, buf, out, kBlock)) {
            return KVRL_PROV_FAIL(PROV_R_CIPHER_OPERATION_FAILED) != 0;
        }
        *buflen = 0;
        done = kBlock;
        // The output pointer is null for AAD and must stay null, so it only moves for text.
        if (out != nullptr) {
            out += kBlock;
        }
    }
    if (nextblocks != 0) {
        // Counts the block already written from buf as well: 16 done and 16 to come need 32 bytes
        // of room, not 16.
        if (done + nextblocks > outsize) {
            return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL) != 0;
        }
        if (!fn(ctx, in, out, nextblocks)) {
            return KVRL_PROV_FAIL(PROV_R_CIPHER_OPERATION_FAILED) != 0;
        }
        in += nextblocks;
        inl -= nextblocks;
        done += nextblocks;
    }
    // Fewer than 16 input bytes remain here. Either buf was empty or has just been emptied, or the
    // input ran out while topping it up and nothing remains, so the rest fits.
    if (kvrl_cipher_trailingdata(buf, buflen, kBlock, &in, &inl) == 0) {
        return false;
    }
    *outl = done;
    return true;
}

int aes_ocb_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    PROV_AES_OCB_CTX *ctx = as_ocb(vctx);
    // Runs before the empty-input test below, so even an update of no bytes hands the nonce over
    // and fixes the tag length that goes with it.
    if (!ctx->ocb_key_set || !update_iv(ctx)) {
        return 0;
    }
    if (inl == 0) {
        *outl = 0;
        return 1;
    }
    // A null output marks the input as AAD. AAD and text have separate buffers, so their updates
    // may be mixed without one disturbing the other's partial block.
    const bool aad = out == nullptr;
    return aes_ocb_block_update_internal(ctx, aad ? ctx->aad_buf : ctx->data_buf,
                                         aad ? &ctx->aad_buf_len : &ctx->data_buf_len, out, outl, outsize, in, inl,
                                         aad ? kSetAad : aes_generic_ocb_cipher)
               ? 1
               : 0;
}

// Checks the expected tag of a decryption.
bool aes_generic_ocb_final(PROV_AES_OCB_CTX *ctx) {
    // A tag length of 0 would leave nothing to compare, so a decryption can't succeed with it.
    if (ctx->taglen == 0) {
        return false;
    }
    // The core returns 0 when the tags match and -1 for a length it can't use; any other value
    // means the message or its tag is wrong.
    const int r = CRYPTO_ocb128_finish(&ctx->ocb, ctx->tag, ctx->taglen);
    if (r == -1) {
        return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH) != 0;
    }
    if (r != 0) {
        return KVRL_PROV_FAIL(PROV_R_BAD_DECRYPT) != 0;
    }
    return true;
}

// Flushes both partial blocks, then makes or checks the tag. It calls update_iv itself because a
// message with neither AAD nor text has had no update to hand over the nonce, yet still has a tag.
int aes_ocb_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
    PROV_AES_OCB_CTX *ctx = as_ocb(vctx);
    if (kvrl_prov_is_running() == 0 || !ctx->ocb_key_set || !update_iv(ctx)) {
        return 0;
    }
    *outl = 0;
    if (ctx->data_buf_len > 0) {
        // The held-back text comes out here: the capacity must hold it.
        if (out == nullptr || outsize < ctx->data_buf_len) {
            return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        }
        if (!aes_generic_ocb_cipher(ctx, ctx->data_buf, out, ctx->data_buf_len)) {
            return 0;
        }
        *outl = ctx->data_buf_len;
        ctx->data_buf_len = 0;
    }
    // The AAD may follow the last text here: OCB sums the AAD on its own and joins it to the
    // text's checksum only in the tag.
    if (ctx->aad_buf_len > 0) {
        if (!aes_generic_ocb_setaad(ctx, ctx->aad_buf, ctx->aad_buf_len)) {
            return 0;
        }
        ctx->aad_buf_len = 0;
    }
    if (ctx->base.encrypting) {
        if (CRYPTO_ocb128_tag(&ctx->ocb, ctx->tag, ctx->taglen) <= 0) {
            return 0;
        }
    } else if (!aes_generic_ocb_final(ctx)) {
        return 0;
    }
    // From now on update_iv refuses this nonce, so no second message can run under it by accident.
    ctx->iv_state = kIvFinished;
    return 1;
}

// One-shot form. Null input means final, null output means AAD, and anything else is text that
// goes to the core in one piece without passing through data_buf. A partial block ends the text,
// so the whole text has to come in a single call; the tag still needs the closing call with null
// input.
int aes_ocb_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    PROV_AES_OCB_CTX *ctx = as_ocb(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (in == nullptr) {
        return aes_ocb_final(vctx, out, outl, outsize);
    }
    if (out == nullptr) {
        if (!ctx->ocb_key_set || !update_iv(ctx)) {
            return 0;
        }
        if (inl == 0) {
            *outl = 0;
            return 1;
        }
        return aes_ocb_block_update_internal(ctx, ctx->aad_buf, &ctx->aad_buf_len, out, outl, outsize, in, inl, kSetAad)
                   ? 1
                   : 0;
    }
    // Checked before the nonce is handed over, so a call with too little room changes nothing and
    // can be repeated.
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    if (!ctx->ocb_key_set || !update_iv(ctx) || !aes_generic_ocb_cipher(ctx, in, out, inl)) {
        return KVRL_PROV_FAIL(PROV_R_CIPHER_OPERATION_FAILED);
    }
    *outl = inl;
    return 1;
}

// Each pointer stays null unless the caller's array holds that parameter, which is how the code
// below tells what was asked for.
struct GetEntries {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *taglen = nullptr, *iv = nullptr, *updated_iv = nullptr,
               *tag = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::taglen>("taglen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::iv>("iv", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::tag>("tag", KVRL_PARAM_OCTETS),
};
constexpr auto kGettableCtx = kvrl::params::describe(kGetFields);
struct SetEntries {
    const KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *tag = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::tag>("tag", KVRL_PARAM_OCTETS),
};
constexpr auto kSettableCtx = kvrl::params::describe(kSetFields);

// The tag parameter has two uses. With null data it sets the tag length, otherwise it gives the
// expected tag of a decryption. For a 12-byte tag, a first call passes size 12 without data and a
// later one the 12 bytes, as the value must match the length already set.
int aes_ocb_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_AES_OCB_CTX *ctx = as_ocb(vctx);
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "aes_ocb_set_ctx_params_decoder")) {
        return 0;
    }
    if (const KVRL_PARAM *p = e.tag; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (p->data == nullptr) {
            // A length alone: the tag of the coming message.
            if (p->data_size > kBlock) {
                return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH);
            }
            ctx->taglen = p->data_size;
        } else {
            if (ctx->base.encrypting) {
                return KVRL_PROV_FAIL(PROV_R_TAG_NOT_NEEDED);
            }
            if (p->data_size != ctx->taglen) {
                return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH);
            }
            std::memcpy(ctx->tag, p->data, ctx->taglen);
        }
    }
    if (e.ivlen != nullptr) {
        size_t sz = 0;
        if (KVRL_PARAM_get_size_t(e.ivlen, &sz) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (sz < 1 || sz > 15) {
            return 0;
        }
        // A nonce taken under the old length no longer fits and is dropped. Setting the present
        // length again keeps it: 12 to 12 changes nothing, while 12 to 8 requires a new nonce.
        if (sz != ctx->base.iv_len) {
            ctx->base.iv_len = sz;
            ctx->iv_state = kNoIv;
        }
    }
    if (e.keylen != nullptr) {
        size_t kl = 0;
        if (KVRL_PARAM_get_size_t(e.keylen, &kl) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // The key length is fixed when the context is created, so this parameter can only confirm
        // it.
        if (kl != ctx->base.key_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
    }
    return 1;
}

int aes_ocb_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_AES_OCB_CTX *ctx = as_ocb(vctx);
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e, "aes_ocb_get_ctx_params_decoder")) {
        return 0;
    }
    const struct {
        KVRL_PARAM *p;
        size_t v;
    } sizes[] = {{e.ivlen, ctx->base.iv_len}, {e.keylen, ctx->base.key_len}, {e.taglen, ctx->taglen}};
    for (const auto &s : sizes) {
        if (s.p != nullptr && KVRL_PARAM_set_size_t(s.p, s.v) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    // Two views of the nonce: the one given at initialisation and the working copy that update_iv
    // passes to the core.
    const struct {
        KVRL_PARAM *p;
        const unsigned char *iv;
    } ivs[] = {{e.iv, ctx->base.initial_iv}, {e.updated_iv, ctx->base.iv}};
    for (const auto &i : ivs) {
        if (i.p == nullptr) {
            continue;
        }
        if (i.p->data_size < ctx->base.iv_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        if (KVRL_PARAM_set_octet_string_or_ptr(i.p, i.iv, ctx->base.iv_len) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    if (KVRL_PARAM *p = e.tag; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // Only an encryption produces a tag to read, and aes_ocb_final is what fills it in. The
        // caller's buffer must be exactly taglen bytes long.
        if (!ctx->base.encrypting) {
            return KVRL_PROV_FAIL(PROV_R_TAG_NOT_SET);
        }
        if (p->data_size != ctx->taglen) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH);
        }
        std::memcpy(p->data, ctx->tag, ctx->taglen);
        p->return_size = ctx->taglen;
    }
    return 1;
}

int aes_ocb_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                 const KVRL_PARAM params[], bool enc) {
    PROV_AES_OCB_CTX *ctx = as_ocb(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // Drops partial blocks left by a message that was never finished, so they can't run into the
    // next one.
    ctx->aad_buf_len = 0;
    ctx->data_buf_len = 0;
    // Has to be set before the parameters are applied at the end, since aes_ocb_set_ctx_params
    // accepts a tag value only when decrypting.
    ctx->base.encrypting = enc ? 1 : 0;
    // Nonce and key may come in separate calls, in either order. A null nonce leaves the nonce
    // state as it is, and a null key keeps the present key.
    if (iv != nullptr) {
        if (ivlen != ctx->base.iv_len) {
            if (ivlen < 1 || ivlen > 15) {
                return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
            }
            ctx->base.iv_len = ivlen;
        }
        if (kvrl_cipher_generic_initiv(&ctx->base, iv, ivlen) == 0) {
            return 0;
        }
        ctx->iv_state = kIvBuffered;
    }
    if (key != nullptr) {
        if (keylen != ctx->base.key_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        if (ctx->base.hw->init(&ctx->base, key, keylen) == 0) {
            return 0;
        }
        // The new key set-up dropped the core's nonce state: a nonce in
        // use is handed over again at the next call.
        if (ctx->iv_state == kIvInUse) {
            ctx->iv_state = kIvBuffered;
        }
    }
    // Comes last, so an "ivlen" here that differs from the nonce's length discards the nonce
    // accepted above.
    return aes_ocb_set_ctx_params(vctx, params);
}

int aes_ocb_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                  const KVRL_PARAM params[]) {
    return aes_ocb_init(vctx, key, keylen, iv, ivlen, params, true);
}

int aes_ocb_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                  const KVRL_PARAM params[]) {
    return aes_ocb_init(vctx, key, keylen, iv, ivlen, params, false);
}

void aes_ocb_freectx(void *vctx) {
    PROV_AES_OCB_CTX *ctx = as_ocb(vctx);
    if (ctx != nullptr) {
        CRYPTO_ocb128_cleanup(&ctx->ocb);
        kvrl_cipher_generic_reset_ctx(&ctx->base);
        KVRL_CLEAR_FREE(ctx, sizeof *ctx);
    }
}

void *aes_ocb_dupctx(void *vctx) {
    PROV_AES_OCB_CTX *src = as_ocb(vctx);
    if (kvrl_prov_is_running() == 0 || src == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_AES_OCB_CTX *>(KVRL_MALLOC(sizeof(PROV_AES_OCB_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    std::memcpy(dst, src, sizeof *dst);
    // The byte copy still points at the source's schedule, which would dangle once the source is
    // freed.
    if (dst->base.key_schedule != nullptr) {
        dst->base.key_schedule = &dst->ksenc;
    }
    // The MAC buffer, if there is one, stays with the source; otherwise both contexts would claim
    // it.
    dst->base.tls_mac = nullptr;
    dst->base.tls_mac_owned = 0;
    if (CRYPTO_ocb128_copy_ctx(&dst->ocb, &src->ocb, &dst->ksenc, &dst->ksdec) == 0) {
        // After the byte copy this pointer may still be the source's. It is cleared so that the
        // clean-up in aes_ocb_freectx can't release memory the source goes on using.
        dst->ocb.l = nullptr;
        aes_ocb_freectx(dst);
        return nullptr;
    }
    return dst;
}

const KVRL_PARAM *aes_ocb_gettable_ctx_params(void *, void *) { return kGettableCtx.data(); }
const KVRL_PARAM *aes_ocb_settable_ctx_params(void *, void *) { return kSettableCtx.data(); }

constexpr uint64_t kOcbFlags = c::kAead | c::kCustomIv;

template <size_t Kbits>
void *aes_ocb_newctx(void *) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *ctx = static_cast<PROV_AES_OCB_CTX *>(KVRL_ZALLOC(sizeof(PROV_AES_OCB_CTX)));
    if (ctx != nullptr) {
        // The zero-filled allocation already means no key, no nonce and empty buffers. The sizes
        // and flags given here must agree with those in Ocb::get_params, which describes the same
        // cipher without a context.
        kvrl_cipher_generic_initkey(ctx, Kbits, 128, 96, c::kOcb, kOcbFlags, kvrl_prov_cipher_hw_aes_ocb(), nullptr);
        ctx->taglen = kBlock;
    }
    return ctx;
}

template <size_t Kbits>
struct Ocb {
    static constexpr auto newctx = aes_ocb_newctx<Kbits>;
    static constexpr auto freectx = aes_ocb_freectx;
    static constexpr auto dupctx = aes_ocb_dupctx;
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, c::kOcb, kOcbFlags, Kbits, 128, 96);
    }
};

template <size_t Kbits>
constexpr c::Entries kOcb = c::algorithm<Ocb<Kbits>>(KVRL_CIPHER_ENTRIES(aes_ocb, aes_ocb_update, aes_ocb_final,
                                                                         aes_ocb_cipher));

}  // namespace

extern "C" {
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256ocb_functions, kOcb<256>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192ocb_functions, kOcb<192>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128ocb_functions, kOcb<128>);
}
