// Blinding of private-key operations: the input is multiplied by
// A = r^e mod n before the operation and the output by Ai = r^-1 mod n
// after it.  The pair is squared between uses and made anew after 32.
#include "internal/bn.h"

#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/threads.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

constexpr int kCreateTries = 33;

// A := a random number below the modulus with an inverse, Ai := its
// inverse; up to kCreateTries draws.  Both are secrets (knowing them undoes
// the blinding): drawn, inverted and later used in constant time.  That a
// draw had no inverse says nothing of the one kept.
[[nodiscard]] bool draw_invertible_pair(BN_BLINDING *b, BN_CTX *ctx) {
    for (int tries = 0; tries < kCreateTries; ++tries) {
        if (!kvrl_bn_priv_rand_range_fixed_top(b->A, b->mod, 0, ctx)) {
            return false;
        }
        BN_set_flags(b->A, BN_FLG_CONSTTIME);
        BN_set_flags(b->Ai, BN_FLG_CONSTTIME);
        int noinv = 0;
        if (int_bn_mod_inverse(b->Ai, b->A, b->mod, ctx, &noinv) != nullptr) {
            return true;
        }
        // A failure other than a missing inverse ends the attempt.
        if (!noinv) {
            return false;
        }
    }
    KVRL_RAISE(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
    return false;
}

}  // namespace

extern "C" {

BN_BLINDING *BN_BLINDING_new(const BIGNUM *A, const BIGNUM *Ai, BIGNUM *mod) {
    auto *ret = static_cast<BN_BLINDING *>(KVRL_ZALLOC(sizeof(BN_BLINDING)));
    if (ret == nullptr) {
        return nullptr;
    }
    ret->lock = CRYPTO_lock_create();
    if (ret->lock == nullptr) {
        KVRL_RAISE(ERR_LIB_BN, ERR_R_CRYPTO_LIB);
        KVRL_FREE(ret);
        return nullptr;
    }
    BN_BLINDING_set_current_thread(ret);
    if ((A != nullptr && (ret->A = BN_dup(A)) == nullptr) || (Ai != nullptr && (ret->Ai = BN_dup(Ai)) == nullptr) ||
        (ret->mod = BN_dup(mod)) == nullptr) {
        BN_BLINDING_free(ret);
        return nullptr;
    }
    if (BN_get_flags(mod, BN_FLG_CONSTTIME) != 0) {
        BN_set_flags(ret->mod, BN_FLG_CONSTTIME);
    }
    // A fresh pair is used once unchanged before the first update.
    ret->counter = -1;
    return ret;
}

void BN_BLINDING_free(BN_BLINDING *r) {
    if (r == nullptr) {
        return;
    }
    // The factors are secrets of the key operation: wipe them.
    BN_clear_free(r->A);
    BN_clear_free(r->Ai);
    BN_free(r->e);
    BN_free(r->mod);
    CRYPTO_lock_destroy(r->lock);
    KVRL_CLEAR_FREE(r, sizeof(*r));
}

int BN_BLINDING_update(BN_BLINDING *b, BN_CTX *ctx) {
    if (b->A == nullptr || b->Ai == nullptr) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_NOT_INITIALIZED);
        return 0;
    }
    if (b->counter == -1) {
        b->counter = 0;
    }
    int ret = 0;
    if (++b->counter == BN_BLINDING_COUNTER && b->e != nullptr && (b->flags & BN_BLINDING_NO_RECREATE) == 0) {
        ret = BN_BLINDING_create_param(b, nullptr, nullptr, ctx, nullptr, nullptr) != nullptr ? 1 : 0;
    } else if ((b->flags & BN_BLINDING_NO_UPDATE) == 0) {
        if (b->m_ctx != nullptr) {
            ret = bn_mul_mont_fixed_top(b->Ai, b->Ai, b->Ai, b->m_ctx, ctx) &&
                  bn_mul_mont_fixed_top(b->A, b->A, b->A, b->m_ctx, ctx);
        } else {
            ret = BN_mod_mul(b->Ai, b->Ai, b->Ai, b->mod, ctx) && BN_mod_mul(b->A, b->A, b->A, b->mod, ctx);
        }
    } else {
        ret = 1;
    }
    if (b->counter == BN_BLINDING_COUNTER) {
        b->counter = 0;
    }
    return ret;
}

int BN_BLINDING_convert_ex(BIGNUM *n, BIGNUM *r, BN_BLINDING *b, BN_CTX *ctx) {
    if (b->A == nullptr || b->Ai == nullptr) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_NOT_INITIALIZED);
        return 0;
    }
    if (b->counter == -1) {
        b->counter = 0;
    } else if (!BN_BLINDING_update(b, ctx)) {
        return 0;
    }
    if (r != nullptr && BN_copy(r, b->Ai) == nullptr) {
        return 0;
    }
    if (b->m_ctx != nullptr) {
        // A secret factor makes the blinded value secret too: its length
        // is then found without branching, and it is flagged so that what
        // follows treats it as such.
        if (BN_get_flags(b->A, BN_FLG_CONSTTIME) == 0) {
            return BN_mod_mul_montgomery(n, n, b->A, b->m_ctx, ctx);
        }
        BN_set_flags(n, BN_FLG_CONSTTIME);
        const int ret = bn_mul_mont_fixed_top(n, n, b->A, b->m_ctx, ctx);
        bn_correct_top_consttime(n);
        return ret;
    }
    return BN_mod_mul(n, n, b->A, b->mod, ctx);
}

int BN_BLINDING_convert(BIGNUM *n, BN_BLINDING *b, BN_CTX *ctx) { return BN_BLINDING_convert_ex(n, nullptr, b, ctx); }

int BN_BLINDING_invert_ex(BIGNUM *n, const BIGNUM *r, BN_BLINDING *b, BN_CTX *ctx) {
    if (r == nullptr && (r = b->Ai) == nullptr) {
        KVRL_RAISE(ERR_LIB_BN, BN_R_NOT_INITIALIZED);
        return 0;
    }
    if (b->m_ctx != nullptr) {
        // Pad n to r's word count (r is in Montgomery form, as long as the
        // modulus) without a branch on n's length, which is secret when n
        // is the result of a private operation, so that the product takes
        // the processor path.  That n is below the modulus (as every
        // result of the operation blinded is) may be public; a longer n
        // keeps its length.
        if (kvrl::ct::declassify(n->top <= r->top) && !kvrl::bn::pad_consttime(n, r->top)) {
            return 0;
        }
        int ret = bn_mul_mont_fixed_top(n, n, r, b->m_ctx, ctx);
        bn_correct_top_consttime(n);
        return ret;
    }
    return BN_mod_mul(n, n, r, b->mod, ctx);
}

int BN_BLINDING_invert(BIGNUM *n, BN_BLINDING *b, BN_CTX *ctx) { return BN_BLINDING_invert_ex(n, nullptr, b, ctx); }

int BN_BLINDING_is_current_thread(BN_BLINDING *b) { return CRYPTO_task_same(kvrl_current_thread(), b->tid); }

void BN_BLINDING_set_current_thread(BN_BLINDING *b) { b->tid = kvrl_current_thread(); }

int BN_BLINDING_lock(BN_BLINDING *b) { return CRYPTO_lock_exclusive(b->lock); }

int BN_BLINDING_unlock(BN_BLINDING *b) { return CRYPTO_lock_leave(b->lock); }

unsigned long BN_BLINDING_get_flags(const BN_BLINDING *b) { return b->flags; }

void BN_BLINDING_set_flags(BN_BLINDING *b, unsigned long flags) { b->flags = flags; }

BN_BLINDING *BN_BLINDING_create_param(BN_BLINDING *b, const BIGNUM *e, BIGNUM *m, BN_CTX *ctx,
                                      BN_BLINDING_MOD_EXP_FN bn_mod_exp, BN_MONT_CTX *m_ctx) {
    // A record made here is freed again on failure; the caller's is not.
    kvrl::Owned<BN_BLINDING, BN_BLINDING_free> fresh(b == nullptr ? BN_BLINDING_new(nullptr, nullptr, m) : nullptr);
    BN_BLINDING *ret = b != nullptr ? b : fresh.get();
    if (ret == nullptr) {
        return nullptr;
    }
    if (ret->A == nullptr && (ret->A = BN_new()) == nullptr) {
        return nullptr;
    }
    if (ret->Ai == nullptr && (ret->Ai = BN_new()) == nullptr) {
        return nullptr;
    }
    if (e != nullptr) {
        BN_free(ret->e);
        ret->e = BN_dup(e);
    }
    if (ret->e == nullptr) {
        return nullptr;
    }
    if (bn_mod_exp != nullptr) {
        ret->bn_mod_exp = bn_mod_exp;
    }
    if (m_ctx != nullptr) {
        ret->m_ctx = m_ctx;
    }
    if (!draw_invertible_pair(ret, ctx)) {
        return nullptr;
    }
    if (ret->bn_mod_exp != nullptr && ret->m_ctx != nullptr) {
        if (!kvrl::call_app(ret->bn_mod_exp, ret->A, ret->A, ret->e, ret->mod, ctx, ret->m_ctx)) {
            return nullptr;
        }
    } else if (!BN_mod_exp(ret->A, ret->A, ret->e, ret->mod, ctx)) {
        return nullptr;
    }
    if (ret->m_ctx != nullptr) {
        // Both to the modulus' word count first: their own are secret.
        const int words = ret->m_ctx->N.top;
        if (!kvrl::bn::pad_consttime(ret->Ai, words) || !kvrl::bn::pad_consttime(ret->A, words) ||
            !bn_to_mont_fixed_top(ret->Ai, ret->Ai, ret->m_ctx, ctx) ||
            !bn_to_mont_fixed_top(ret->A, ret->A, ret->m_ctx, ctx)) {
            return nullptr;
        }
    }
    fresh.release();
    return ret;
}

}  // extern "C"
