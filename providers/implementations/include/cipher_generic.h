// The pieces every module over the generic engine repeats: its new,
// free, duplicate and get-parameters functions as templates over the
// module's record and constants, and the records of the dispatch tables
// (ciphercommon.h's Entries) of the generic engine's family.
#pragma once

#include "ciphercommon.h"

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

// The generic routine table of a cipher's table: the table itself, or the
// generic table at the start of an extended one (a member named base).
constexpr const PROV_CIPHER_HW *generic_hw(const PROV_CIPHER_HW *hw) { return hw; }
template <class T>
constexpr const PROV_CIPHER_HW *generic_hw(const T *hw) {
    return &hw->base;
}

// Ctx: the module's record, starting with a PROV_CIPHER_CTX named base;
// Hw: its routine table for the cipher's mode (a whole table object, so
// that every compiler takes its address as a template argument).
template <class Ctx, const auto *Hw, Constants C>
struct Generic {
    static constexpr Constants kConstants = C;
    static void *newctx(void *provctx) {
        if (kvrl_prov_is_running() == 0) {
            return nullptr;
        }
        auto *ctx = static_cast<Ctx *>(KVRL_ZALLOC(sizeof(Ctx)));
        if (ctx != nullptr) {
            kvrl_cipher_generic_initkey(ctx, C.kbits, C.blkbits, C.ivbits, C.mode, C.flags, generic_hw(Hw), provctx);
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

// A module's own entries completed from its algorithm G: the members the
// record leaves null take G's new-context and get-parameters functions,
// its free and duplicate functions where G has them, and the generic
// engine's list of algorithm parameters.
template <class G>
constexpr Entries algorithm(Entries e) noexcept {
    if (!e.newctx.held) {
        e.newctx = G::newctx;
    }
    if (!e.get_params.held) {
        e.get_params = G::get_params;
    }
    if constexpr (requires { G::freectx; }) {
        if (!e.freectx.held) {
            e.freectx = G::freectx;
        }
    }
    if constexpr (requires { G::dupctx; }) {
        if (!e.dupctx.held) {
            e.dupctx = G::dupctx;
        }
    }
    if (!e.gettable_params.held) {
        e.gettable_params = kvrl_cipher_generic_gettable_params;
    }
    return e;
}

// The standard table of a cipher over the generic engine (G a Generic):
// the engine's entries with the block or stream forms of update and final,
// its parameters, and the opaque-key initialisers.
template <class G>
constexpr Entries generic(UpdateFn update, FinalFn final) noexcept {
    return algorithm<G>({.einit = kvrl_cipher_generic_einit,
                         .dinit = kvrl_cipher_generic_dinit,
                         .update = update,
                         .final = final,
                         .cipher = kvrl_cipher_generic_cipher,
                         .get_ctx_params = kvrl_cipher_generic_get_ctx_params,
                         .set_ctx_params = kvrl_cipher_generic_set_ctx_params,
                         .gettable_ctx_params = kvrl_cipher_generic_gettable_ctx_params,
                         .settable_ctx_params = kvrl_cipher_generic_settable_ctx_params,
                         .skey_einit = kvrl_cipher_generic_skey_einit,
                         .skey_dinit = kvrl_cipher_generic_skey_dinit});
}
template <class G>
inline constexpr Entries kBlockEntries = generic<G>(kvrl_cipher_generic_block_update, kvrl_cipher_generic_block_final);
template <class G>
inline constexpr Entries kStreamEntries = generic<G>(kvrl_cipher_generic_stream_update,
                                                     kvrl_cipher_generic_stream_final);

// The variants: the variable-key-length setter and its list ("keylen"
// settable), and a table without the opaque-key initialisers.
constexpr Entries var_keylen(Entries e) noexcept {
    e.set_ctx_params = kvrl_cipher_var_keylen_set_ctx_params;
    e.settable_ctx_params = kvrl_cipher_var_keylen_settable_ctx_params;
    return e;
}
constexpr Entries raw_keys_only(Entries e) noexcept {
    e.skey_einit = nullptr;
    e.skey_dinit = nullptr;
    return e;
}

// A CBC-CTS cipher over the CBC module G, with the get-parameters function
// get_params (CBC's constants with the CTS flag).
template <class G>
constexpr Entries cts(int (*get_params)(KVRL_PARAM params[])) noexcept {
    return algorithm<G>({.einit = cts_einit,
                         .dinit = cts_dinit,
                         .update = kvrl_cipher_cbc_cts_update,
                         .final = kvrl_cipher_cbc_cts_final,
                         .cipher = kvrl_cipher_generic_cipher,
                         .get_params = get_params,
                         .get_ctx_params = kvrl_cipher_cbc_cts_get_ctx_params,
                         .set_ctx_params = kvrl_cipher_cbc_cts_set_ctx_params,
                         .gettable_ctx_params = kvrl_cipher_cbc_cts_gettable_ctx_params,
                         .settable_ctx_params = kvrl_cipher_cbc_cts_settable_ctx_params});
}
template <class G>
inline constexpr Entries kCtsEntries = cts<G>(cts_get_params<G::kConstants.kbits>);

}  // namespace kvrl::ciphers
