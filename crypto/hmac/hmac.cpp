// HMAC (RFC 2104) over the envelope layer's digest contexts, and HMAC in
// one call through the provider MAC "HMAC".
#include <kovrel/evp.h>
#include <kovrel/hmac.h>

#include "internal/hmac.h"
#include "internal/mem.h"
#include "internal/opener_data.h"

#include <cstring>

namespace {

// The result of HMAC without an output buffer: one per opener, overwritten
// by the next such call of any of its tasks.
KVRL_OPENER_DATA kvrl::OpenerVar<unsigned char[EVP_MAX_MD_SIZE]> g_result;

// The three digest contexts reset and the digest forgotten; the contexts
// stay allocated.
void cleanup(HMAC_CTX *ctx) noexcept {
    EVP_MD_CTX_reset(ctx->i_ctx);
    EVP_MD_CTX_reset(ctx->o_ctx);
    EVP_MD_CTX_reset(ctx->md_ctx);
    ctx->md = nullptr;
}

// The two pad blocks of one keying; wiped however the keying ends.
struct Pads {
    unsigned char keyblock[KVRL_HMAC_MAX_MD_CBLOCK];
    unsigned char pad[KVRL_HMAC_MAX_MD_CBLOCK];
};

// Keys i_ctx and o_ctx only. md_ctx, the context that messages run on, does not get the inner
// state here; kvrl_hmac_init copies it in after this returns true.
[[nodiscard]] bool set_key(HMAC_CTX *ctx, const void *key, int len, const EVP_MD *md) noexcept {
    kvrl::Wiped<Pads> pads;
    const int b = EVP_MD_get_block_size(md);
    if (b < 0 || static_cast<size_t>(b) > KVRL_HMAC_MAX_MD_CBLOCK) {
        return false;
    }
    // Only a key longer than the block is hashed first: with a 64-byte block, a 64-byte key is
    // copied as it is and a 65-byte key is replaced by its digest. md_ctx can serve as scratch
    // because kvrl_hmac_init overwrites it afterwards.
    if (len > b) {
        unsigned int keylen = 0;
        if (!EVP_DigestInit_ex(ctx->md_ctx, md, nullptr) ||
            !EVP_DigestUpdate(ctx->md_ctx, key, static_cast<size_t>(len)) ||
            !EVP_DigestFinal_ex(ctx->md_ctx, pads.v.keyblock, &keylen)) {
            return false;
        }
    } else {
        if (len < 0 || static_cast<size_t>(len) > KVRL_HMAC_MAX_MD_CBLOCK) {
            return false;
        }
        if (len > 0) {
            std::memcpy(pads.v.keyblock, key, static_cast<size_t>(len));
        }
    }
    // The whole array is padded whatever the digest, but only the first b bytes of it are absorbed
    // below.
    for (size_t i = 0; i < KVRL_HMAC_MAX_MD_CBLOCK; ++i) {
        pads.v.pad[i] = static_cast<unsigned char>(pads.v.keyblock[i] ^ 0x36);
    }
    if (!EVP_DigestInit_ex(ctx->i_ctx, md, nullptr) ||
        !EVP_DigestUpdate(ctx->i_ctx, pads.v.pad, static_cast<size_t>(b))) {
        return false;
    }
    // The same buffer can take the outer pad because i_ctx has already absorbed the inner one. The
    // outer pad starts from keyblock again, not from the inner pad.
    for (size_t i = 0; i < KVRL_HMAC_MAX_MD_CBLOCK; ++i) {
        pads.v.pad[i] = static_cast<unsigned char>(pads.v.keyblock[i] ^ 0x5c);
    }
    return EVP_DigestInit_ex(ctx->o_ctx, md, nullptr) &&
           EVP_DigestUpdate(ctx->o_ctx, pads.v.pad, static_cast<size_t>(b));
}

}  // namespace

HMAC_CTX *kvrl_hmac_ctx_new(void) {
    auto *ctx = static_cast<HMAC_CTX *>(KVRL_ZALLOC(sizeof(HMAC_CTX)));
    // The allocation has to be zero-filled: the reset creates a digest context only where it finds
    // a null pointer.
    if (ctx != nullptr && !kvrl_hmac_ctx_reset(ctx)) {
        kvrl_hmac_ctx_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Also finishes the construction of a new record. Afterwards ctx->md is null, so update and final
// return 0 until an init supplies both a digest and a key.
int kvrl_hmac_ctx_reset(HMAC_CTX *ctx) {
    cleanup(ctx);
    for (EVP_MD_CTX **c : {&ctx->i_ctx, &ctx->o_ctx, &ctx->md_ctx}) {
        if (*c == nullptr && (*c = EVP_MD_CTX_new()) == nullptr) {
            cleanup(ctx);
            return 0;
        }
    }
    return 1;
}

// The keyed states go with the digest contexts' own reset and free; the
// record itself holds nothing secret.
void kvrl_hmac_ctx_free(HMAC_CTX *ctx) {
    if (ctx == nullptr) {
        return;
    }
    cleanup(ctx);
    EVP_MD_CTX_free(ctx->i_ctx);
    EVP_MD_CTX_free(ctx->o_ctx);
    EVP_MD_CTX_free(ctx->md_ctx);
    KVRL_FREE(ctx);
}

int kvrl_hmac_init(HMAC_CTX *ctx, const void *key, int len, const EVP_MD *md, void *reserved) {
    // A change of digest needs a key, since the stored pad states belong to the old digest. The
    // test compares pointers: the same md with a null key restarts the MAC, a different md with a
    // null key is refused.
    if (md != nullptr && md != ctx->md && (key == nullptr || len < 0)) {
        return 0;
    }
    if (reserved != nullptr) {
        return 0;
    }
    if (md != nullptr) {
        ctx->md = md;
    } else if ((md = ctx->md) == nullptr) {
        return 0;
    }
    if (EVP_MD_xof(md)) {
        return 0;
    }
    if (key != nullptr && !set_key(ctx, key, len, md)) {
        return 0;
    }
    // The inner state is copied, not moved, so i_ctx stays as keyed. A call with a null key and a
    // null md does just this step and starts another message under the old key.
    return EVP_MD_CTX_copy_ex(ctx->md_ctx, ctx->i_ctx);
}

int kvrl_hmac_init_with_reset(HMAC_CTX *ctx, const void *key, int len, const EVP_MD *md) {
    // Resetting without both a new key and a new digest would erase the very state that
    // kvrl_hmac_init is about to reuse.
    if (key != nullptr && md != nullptr && !kvrl_hmac_ctx_reset(ctx)) {
        return 0;
    }
    return kvrl_hmac_init(ctx, key, len, md, nullptr);
}

int kvrl_hmac_update(HMAC_CTX *ctx, const unsigned char *data, size_t len) {
    if (ctx->md == nullptr) {
        return 0;
    }
    return EVP_DigestUpdate(ctx->md_ctx, data, len);
}

int kvrl_hmac_final(HMAC_CTX *ctx, unsigned char *md, unsigned int *len) {
    if (ctx->md == nullptr) {
        return 0;
    }
    kvrl::Wiped<unsigned char[EVP_MAX_MD_SIZE]> inner;
    unsigned int inner_len = 0;
    // The order matters: the inner hash is finished and saved before md_ctx is overwritten with
    // the outer state, which then absorbs it. o_ctx is only read, so the key outlives the call,
    // but the next message needs kvrl_hmac_init first.
    return EVP_DigestFinal_ex(ctx->md_ctx, inner.v, &inner_len) && EVP_MD_CTX_copy_ex(ctx->md_ctx, ctx->o_ctx) &&
                   EVP_DigestUpdate(ctx->md_ctx, inner.v, inner_len) && EVP_DigestFinal_ex(ctx->md_ctx, md, len)
               ? 1
               : 0;
}

size_t kvrl_hmac_size(const HMAC_CTX *ctx) {
    const int size = EVP_MD_get_size(ctx->md);
    // Without the test a negative size would convert to a huge size_t.
    return size < 0 ? 0 : static_cast<size_t>(size);
}

int kvrl_hmac_ctx_copy(HMAC_CTX *dctx, HMAC_CTX *sctx) {
    for (EVP_MD_CTX **c : {&dctx->i_ctx, &dctx->o_ctx, &dctx->md_ctx}) {
        if (*c == nullptr && (*c = EVP_MD_CTX_new()) == nullptr) {
            cleanup(dctx);
            return 0;
        }
    }
    if (!EVP_MD_CTX_copy_ex(dctx->i_ctx, sctx->i_ctx) || !EVP_MD_CTX_copy_ex(dctx->o_ctx, sctx->o_ctx) ||
        !EVP_MD_CTX_copy_ex(dctx->md_ctx, sctx->md_ctx)) {
        cleanup(dctx);
        return 0;
    }
    // Set last, so that dctx has a digest only once all three states are copied; the failure paths
    // above leave it null. The pointer is shared and no reference is taken.
    dctx->md = sctx->md;
    return 1;
}

void kvrl_hmac_ctx_set_flags(HMAC_CTX *ctx, unsigned long flags) {
    EVP_MD_CTX_set_flags(ctx->i_ctx, static_cast<int>(flags));
    EVP_MD_CTX_set_flags(ctx->o_ctx, static_cast<int>(flags));
    EVP_MD_CTX_set_flags(ctx->md_ctx, static_cast<int>(flags));
}

const EVP_MD *kvrl_hmac_ctx_get_md(const HMAC_CTX *ctx) { return ctx->md; }

extern "C" {

unsigned char *HMAC(const EVP_MD *evp_md, const void *key, int key_len, const unsigned char *data, size_t data_len,
                    unsigned char *md, unsigned int *md_len) {
    const int size = EVP_MD_get_size(evp_md);
    // *md_len is left untouched on this path, whereas a negative key length sets it to 0.
    if (size <= 0) {
        return nullptr;
    }
    // A negative key length is refused here, not converted to a huge size
    // and handed on for the MAC to catch (or to read past the key).
    if (key_len < 0) {
        if (md_len != nullptr) {
            *md_len = 0;
        }
        return nullptr;
    }
    if (md == nullptr) {
        md = *g_result;
    }
    size_t len = 0;
    unsigned char *ret = EVP_Q_mac(nullptr, "HMAC", nullptr, EVP_MD_get0_name(evp_md), nullptr, key,
                                   static_cast<size_t>(key_len), data, data_len, md, static_cast<size_t>(size), &len);
    if (md_len != nullptr) {
        *md_len = static_cast<unsigned int>(len);
    }
    return ret;
}

}  // extern "C"
