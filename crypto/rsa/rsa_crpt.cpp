// The four operations through a key's method, and blinding: one record per
// thread in the key's cache, so that threads sharing a key never share a
// blinding value.
#include "internal/rsa.h"

#include <kovrel/err.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/threads.h"

namespace {

// Calls a slot of the key's method; a method without it fails.
// The refusal is recorded under the front end that was called.
int call_crypt(kvrl_rsa_crypt_fn RSA_KEY_METHOD::*slot, int flen, const unsigned char *from, unsigned char *to,
               RSA *rsa, int padding, const char *func) {
    // A key without a method and a method with an empty slot both end as a null fn.
    kvrl_rsa_crypt_fn fn = rsa->meth != nullptr ? rsa->meth->*slot : nullptr;
    if (fn == nullptr) {
        kvrl_err_raise(ERR_LIB_RSA, ERR_R_UNSUPPORTED, __FILE__, __LINE__, func, nullptr);
        return -1;
    }
    return kvrl::call_app(fn, flen, from, to, rsa, padding);
}

uint64_t thread_index() noexcept { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(kvrl_current_thread())); }

void free_blinding(uint64_t, void *b) { BN_BLINDING_free(static_cast<BN_BLINDING *>(b)); }

}  // namespace

extern "C" {

int RSA_encrypt_with_public(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    // __func__ has to be written in each front end; inside call_crypt it would name call_crypt.
    return call_crypt(&RSA_KEY_METHOD::rsa_pub_enc, flen, from, to, rsa, padding, __func__);
}

int RSA_encrypt_with_private(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    return call_crypt(&RSA_KEY_METHOD::rsa_priv_enc, flen, from, to, rsa, padding, __func__);
}

int RSA_decrypt_with_private(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    return call_crypt(&RSA_KEY_METHOD::rsa_priv_dec, flen, from, to, rsa, padding, __func__);
}

int RSA_recover_with_public(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    return call_crypt(&RSA_KEY_METHOD::rsa_pub_dec, flen, from, to, rsa, padding, __func__);
}

uint32_t RSA_get_method_flags(const RSA *rsa) { return rsa == nullptr || rsa->meth == nullptr ? 0 : rsa->meth->flags; }

// The caller owns the result. A context passed in stays the caller's, while one made here is freed
// on return.
BN_BLINDING *RSA_setup_blinding(RSA *rsa, BN_CTX *in_ctx) {
    kvrl::Owned<BN_CTX, BN_CTX_free> own(in_ctx == nullptr ? BN_CTX_new_ex(rsa->libctx) : nullptr);
    BN_CTX *ctx = in_ctx != nullptr ? in_ctx : own.get();
    if (ctx == nullptr) {
        return nullptr;
    }
    // Lives at function scope because e may point to it until the blinding is created. It comes
    // from BN_new, not the frame, which ends with the block below.
    kvrl::Owned<BIGNUM, BN_free> computed;
    const BIGNUM *e = rsa->e;
    if (e == nullptr) {
        // A key without e but with d, p and q: e = d^-1 mod (p-1)(q-1).
        if (rsa->d == nullptr || rsa->p == nullptr || rsa->q == nullptr) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_NO_PUBLIC_EXPONENT);
            return nullptr;
        }
        kvrl::bn::Frame frame(ctx);
        BIGNUM *p1 = BN_CTX_get(ctx), *q1 = BN_CTX_get(ctx), *phi = BN_CTX_get(ctx);
        computed.reset(BN_new());
        // With p = 5, q = 11 and d = 27, phi is 40 and e comes out as 3, since 81 = 2 * 40 + 1.
        if (phi == nullptr || computed == nullptr || BN_sub(p1, rsa->p, BN_value_one()) == 0 ||
            BN_sub(q1, rsa->q, BN_value_one()) == 0 || !BN_mul(phi, p1, q1, ctx) ||
            BN_mod_inverse(computed.get(), rsa->d, phi, ctx) == nullptr) {
            BN_clear(p1);
            BN_clear(q1);
            BN_clear(phi);
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_NO_PUBLIC_EXPONENT);
            return nullptr;
        }
        // Each of these would reveal the factors of n, so they are wiped before the frame gives
        // them back to a context that may be the caller's.
        BN_clear(p1);
        BN_clear(q1);
        BN_clear(phi);
        e = computed.get();
    }
    // A local header over the digits of rsa->n: the flag is set here without changing the key that
    // other threads share, and n must not be freed.
    BIGNUM n;
    BN_with_flags(&n, rsa->n, BN_FLG_CONSTTIME);
    BN_BLINDING *b = BN_BLINDING_create_param(nullptr, e, &n, ctx,
                                              rsa->meth != nullptr ? rsa->meth->bn_mod_exp : nullptr, rsa->mont_n);
    if (b == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_BN_LIB);
    }
    return b;
}

// The record returned stays the property of the key's cache, so the caller must not free it. Null
// means a lock, the blinding or the store failed.
BN_BLINDING *kvrl_rsa_thread_blinding(RSA *rsa, BN_CTX *ctx) {
    const uint64_t me = thread_index();
    if (!CRYPTO_lock_shared(rsa->lock)) {
        return nullptr;
    }
    auto *found = static_cast<BN_BLINDING *>(kvrl_sparse_get(rsa->blindings, me));
    // The shared lock must be left before the exclusive one is asked for below. The record remains
    // usable afterwards because other threads look up their own index.
    CRYPTO_lock_leave(rsa->lock);
    if (found != nullptr) {
        return found;
    }
    // Only this thread makes its own record, so no other can have stored
    // one meanwhile.
    kvrl::Owned<BN_BLINDING, BN_BLINDING_free> made(RSA_setup_blinding(rsa, ctx));
    // The blinding is computed before the lock is taken, so its arithmetic does not hold up other
    // threads.
    if (made == nullptr || !CRYPTO_lock_exclusive(rsa->lock)) {
        return nullptr;
    }
    bool stored = true;
    // Tested under the exclusive lock: two threads may both have found no cache, and the second
    // must not replace the one that already holds the first's record.
    if (rsa->blindings == nullptr) {
        stored = (rsa->blindings = kvrl_rsa_new_blinding_cache()) != nullptr;
    }
    stored = stored && kvrl_sparse_set(rsa->blindings, me, made.get()) != 0;
    CRYPTO_lock_leave(rsa->lock);
    // The cache stores the bare pointer, so ownership is released only once the store succeeded;
    // otherwise made frees the blinding on return.
    return stored ? made.release() : nullptr;
}

KVRL_SPARSE_ARRAY *kvrl_rsa_new_blinding_cache(void) { return kvrl_sparse_new(); }

// Takes no lock, so no other thread may still be using the key's blindings. The records go first,
// as the array is needed to reach them, and the null lets a later lookup start a new cache.
void kvrl_rsa_free_thread_blindings(RSA *rsa) {
    kvrl_sparse_for_each(rsa->blindings, free_blinding);
    kvrl_sparse_release(rsa->blindings);
    rsa->blindings = nullptr;
}

}  // extern "C"
