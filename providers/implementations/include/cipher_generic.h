// The pieces every module over the generic engine repeats: its new,
// free, duplicate and get-parameters functions as templates over the
// module's record and constants, and the standard dispatch table.
#pragma once

#include "ciphercommon.h"

#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/providers.h"

#include <new>

namespace kvrl::ciphers {

// The constants of one cipher over the generic engine.
struct Constants {
    uint32_t mode;
    uint64_t flags;
    size_t kbits, blkbits, ivbits;
};

// Ctx: the module's record, starting with a PROV_CIPHER_CTX named base;
// Hw: its routine table for the cipher's mode.
template <class Ctx, const PROV_CIPHER_HW *Hw, Constants C>
struct Generic {
    static void *newctx(void *provctx) {
        if (kvrl_prov_is_running() == 0) {
            return nullptr;
        }
        auto *ctx = static_cast<Ctx *>(KVRL_ZALLOC(sizeof(Ctx)));
        if (ctx != nullptr) {
            kvrl_cipher_generic_initkey(ctx, C.kbits, C.blkbits, C.ivbits, C.mode, C.flags, Hw, provctx);
        }
        return ctx;
    }
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, C.mode, C.flags, C.kbits, C.blkbits, C.ivbits);
    }
    static void freectx(void *vctx) {
        auto *ctx = static_cast<Ctx *>(vctx);
        if (ctx == nullptr) {
            return;
        }
        kvrl_cipher_generic_reset_ctx(&ctx->base);
        KVRL_CLEAR_FREE(ctx, sizeof(Ctx));
    }
    static void *dupctx(void *vctx) {
        auto *src = static_cast<Ctx *>(vctx);
        if (kvrl_prov_is_running() == 0 || src == nullptr) {
            return nullptr;
        }
        auto *dst = static_cast<Ctx *>(KVRL_MALLOC(sizeof(Ctx)));
        if (dst == nullptr) {
            return nullptr;
        }
        src->base.hw->copyctx(&dst->base, &src->base);
        if (kvrl_cipher_generic_dup_tlsmac(&dst->base, &src->base) == 0) {
            KVRL_CLEAR_FREE(dst, sizeof(Ctx));
            return nullptr;
        }
        return dst;
    }
};

// The copy routine of a module whose record is Ctx with the key schedule
// in the member ks.
template <class Ctx>
void copy_record(PROV_CIPHER_CTX *dst, const PROV_CIPHER_CTX *src) {
    auto *d = reinterpret_cast<Ctx *>(dst);
    std::memcpy(d, reinterpret_cast<const Ctx *>(src), sizeof(Ctx));
    d->base.key_schedule = &d->ks;
}

// CBC-CTS: the CBC context and routine table; the initialisers take the
// key and IV, then only the stealing variant.
inline int cts_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                     const KVRL_PARAM params[]) {
    return kvrl_cipher_generic_einit(vctx, key, keylen, iv, ivlen, nullptr) != 0 &&
                   kvrl_cipher_cbc_cts_set_ctx_params(vctx, params) != 0
               ? 1
               : 0;
}

inline int cts_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                     const KVRL_PARAM params[]) {
    return kvrl_cipher_generic_dinit(vctx, key, keylen, iv, ivlen, nullptr) != 0 &&
                   kvrl_cipher_cbc_cts_set_ctx_params(vctx, params) != 0
               ? 1
               : 0;
}

template <size_t Kbits>
int cts_get_params(KVRL_PARAM params[]) {
    return kvrl_cipher_generic_get_params(params, kCbc, kCts, Kbits, 128, 128);
}

}  // namespace kvrl::ciphers

// The rows of the standard dispatch table of a generic cipher (G a
// kvrl::ciphers::Generic), with the block or stream forms of update and
// final and the context parameters' setter and its list (the generic ones,
// or a module's own), for KVRL_DISPATCH_TABLE (internal/handout.h):
//
//     KVRL_DISPATCH_TABLE(kvrl_aes128ecb_functions, KVRL_BLOCK_CIPHER_ROWS(Aes128Ecb));
#define KVRL_GENERIC_CIPHER_ROWS(G, update, final, set_params, settable_params)                          \
    (KVRL_FUNC_CIPHER_NEWCTX, &G::newctx), (KVRL_FUNC_CIPHER_ENCRYPT_INIT, &kvrl_cipher_generic_einit),  \
        (KVRL_FUNC_CIPHER_DECRYPT_INIT, &kvrl_cipher_generic_dinit), (KVRL_FUNC_CIPHER_UPDATE, &update), \
        (KVRL_FUNC_CIPHER_FINAL, &final), (KVRL_FUNC_CIPHER_CIPHER, &kvrl_cipher_generic_cipher),        \
        (KVRL_FUNC_CIPHER_FREECTX, &G::freectx), (KVRL_FUNC_CIPHER_DUPCTX, &G::dupctx),                  \
        (KVRL_FUNC_CIPHER_GET_PARAMS, &G::get_params),                                                   \
        (KVRL_FUNC_CIPHER_GET_CTX_PARAMS, &kvrl_cipher_generic_get_ctx_params),                          \
        (KVRL_FUNC_CIPHER_SET_CTX_PARAMS, &set_params),                                                  \
        (KVRL_FUNC_CIPHER_GETTABLE_PARAMS, &kvrl_cipher_generic_gettable_params),                        \
        (KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, &kvrl_cipher_generic_gettable_ctx_params),                \
        (KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, &settable_params),                                        \
        (KVRL_FUNC_CIPHER_ENCRYPT_SKEY_INIT, &kvrl_cipher_generic_skey_einit),                           \
        (KVRL_FUNC_CIPHER_DECRYPT_SKEY_INIT, &kvrl_cipher_generic_skey_dinit)
#define KVRL_GENERIC_CIPHER_STD_ROWS(G, update, final)                             \
    KVRL_GENERIC_CIPHER_ROWS(G, update, final, kvrl_cipher_generic_set_ctx_params, \
                             kvrl_cipher_generic_settable_ctx_params)
#define KVRL_BLOCK_CIPHER_ROWS(G) \
    KVRL_GENERIC_CIPHER_STD_ROWS(G, kvrl_cipher_generic_block_update, kvrl_cipher_generic_block_final)
#define KVRL_STREAM_CIPHER_ROWS(G) \
    KVRL_GENERIC_CIPHER_STD_ROWS(G, kvrl_cipher_generic_stream_update, kvrl_cipher_generic_stream_final)

// The rows of a CBC-CTS cipher over the CBC module G, K key bits.
#define KVRL_CTS_ROWS(G, K)                                                                                           \
    (KVRL_FUNC_CIPHER_NEWCTX, &G::newctx), (KVRL_FUNC_CIPHER_ENCRYPT_INIT, &kvrl::ciphers::cts_einit),                \
        (KVRL_FUNC_CIPHER_DECRYPT_INIT, &kvrl::ciphers::cts_dinit),                                                   \
        (KVRL_FUNC_CIPHER_UPDATE, &kvrl_cipher_cbc_cts_update), (KVRL_FUNC_CIPHER_FINAL, &kvrl_cipher_cbc_cts_final), \
        (KVRL_FUNC_CIPHER_CIPHER, &kvrl_cipher_generic_cipher), (KVRL_FUNC_CIPHER_FREECTX, &G::freectx),              \
        (KVRL_FUNC_CIPHER_DUPCTX, &G::dupctx), (KVRL_FUNC_CIPHER_GET_PARAMS, &kvrl::ciphers::cts_get_params<K>),      \
        (KVRL_FUNC_CIPHER_GET_CTX_PARAMS, &kvrl_cipher_cbc_cts_get_ctx_params),                                       \
        (KVRL_FUNC_CIPHER_SET_CTX_PARAMS, &kvrl_cipher_cbc_cts_set_ctx_params),                                       \
        (KVRL_FUNC_CIPHER_GETTABLE_PARAMS, &kvrl_cipher_generic_gettable_params),                                     \
        (KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, &kvrl_cipher_cbc_cts_gettable_ctx_params),                             \
        (KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, &kvrl_cipher_cbc_cts_settable_ctx_params)

// The rows of a cipher module whose entries are its own, named
// <prefix>_einit, _dinit, _final, _cipher, _freectx, _dupctx and the four
// context-parameter entries, with its update entry; G gives newctx and
// get_params.
#define KVRL_OWN_CIPHER_ROWS(G, prefix, update)                                                                     \
    (KVRL_FUNC_CIPHER_NEWCTX, &G::newctx), (KVRL_FUNC_CIPHER_ENCRYPT_INIT, &prefix##_einit),                        \
        (KVRL_FUNC_CIPHER_DECRYPT_INIT, &prefix##_dinit), (KVRL_FUNC_CIPHER_UPDATE, &update),                       \
        (KVRL_FUNC_CIPHER_FINAL, &prefix##_final), (KVRL_FUNC_CIPHER_CIPHER, &prefix##_cipher),                     \
        (KVRL_FUNC_CIPHER_FREECTX, &prefix##_freectx), (KVRL_FUNC_CIPHER_DUPCTX, &prefix##_dupctx),                 \
        (KVRL_FUNC_CIPHER_GET_PARAMS, &G::get_params), (KVRL_FUNC_CIPHER_GET_CTX_PARAMS, &prefix##_get_ctx_params), \
        (KVRL_FUNC_CIPHER_SET_CTX_PARAMS, &prefix##_set_ctx_params),                                                \
        (KVRL_FUNC_CIPHER_GETTABLE_PARAMS, &kvrl_cipher_generic_gettable_params),                                   \
        (KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, &prefix##_gettable_ctx_params),                                      \
        (KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, &prefix##_settable_ctx_params)
