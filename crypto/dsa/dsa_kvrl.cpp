// The built-in DSA method: signing (FIPS 186-4 section 4.6 with a random,
// derived or RFC 6979 nonce) and verification (section 4.7).
//
// Signing keeps every secret in fixed-length form: the nonce is made
// bits(q) + 1 bits long before it is an exponent, and s is computed in
// Montgomery form modulo q with the private value blinded, so that no
// branch or memory address depends on x, k or anything made from them.
#include "internal/dsa.h"

#include <kovrel/bn.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/deterministic_nonce.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace {

// The key's cached Montgomery context of p, when its flags ask for one.
[[nodiscard]] bool cached_mont(DSA *dsa, BN_CTX *ctx, BN_MONT_CTX *&mont) noexcept {
    mont = nullptr;
    if ((dsa->flags & KVRL_DSA_FLAG_CACHE_MONT_P) == 0) {
        return true;
    }
    mont = BN_MONT_CTX_set_locked(&dsa->method_mont_p, dsa->lock, dsa->params.p, ctx);
    return mont != nullptr;
}

[[nodiscard]] bool params_present(const DSA *dsa) noexcept {
    const FFC_PARAMS &fp = dsa->params;
    if (fp.p == nullptr || fp.q == nullptr || fp.g == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_MISSING_PARAMETERS);
        return false;
    }
    return true;
}

// k in [1, q - 1], in fixed-top form: uniform without a digest, else from
// the digest by the nonce type.  CT: only the number of draws leaks.
[[nodiscard]] bool draw_nonce(const DSA *dsa, BN_CTX *ctx, BIGNUM *k, const unsigned char *dgst, int dlen,
                              unsigned int nonce_type, const char *digestname, KVRL_LIB_CTX *libctx,
                              const char *propq) noexcept {
    const BIGNUM *q = dsa->params.q;
    for (;;) {
        bool ok;
        if (dgst == nullptr) {
            ok = kvrl_bn_priv_rand_range_fixed_top(k, q, 0, ctx) != 0;
        } else if (nonce_type == KVRL_DSA_NONCE_DETERMINISTIC) {
            ok = kvrl_gen_deterministic_nonce(k, q, dsa->priv_key, dgst, static_cast<size_t>(dlen), digestname, libctx,
                                              propq) != 0;
        } else {
            ok = kvrl_bn_gen_dsa_nonce_fixed_top(k, q, dsa->priv_key, dgst, static_cast<size_t>(dlen), ctx) != 0;
        }
        if (!ok) {
            return false;
        }
        if (kvrl::ct::declassify(kvrl_bn_is_word_fixed_top(k, 0)) == 0) {
            return true;
        }
    }
}

// k := k + q or k + 2q, whichever has bit bits(q) set: an exponent of
// exactly bits(q) + 1 bits in n = words(q) + 2 words, equal to k mod q.
// l is scratch.  CT: only the sizes leak.
[[nodiscard]] bool fix_nonce_length(const BIGNUM *q, BIGNUM *k, BIGNUM *l, BN_CTX *ctx) noexcept {
    const int n = q->top + 2;
    const kvrl::bn::Frame frame(ctx);
    BIGNUM *qq = BN_CTX_get(ctx);
    if (qq == nullptr || BN_copy(qq, q) == nullptr || !kvrl::ffc::ct_fix_words(qq, n) ||
        !kvrl::ffc::ct_fix_words(k, n) || bn_wexpand(l, n) == nullptr) {
        return false;
    }
    bn_add_words(l->d, k->d, qq->d, n);
    bn_add_words(k->d, l->d, qq->d, n);
    l->top = k->top = n;
    const int qbits = BN_num_bits(q);
    const BN_ULONG bit = (l->d[qbits / BN_BITS2] >> (qbits % BN_BITS2)) & 1;
    BN_consttime_swap(bit, k, l, n);
    BN_set_flags(k, BN_FLG_CONSTTIME);
    return true;
}

// The method's exponentiation, else the library's.
[[nodiscard]] bool power_of_g(DSA *dsa, BIGNUM *r, const BIGNUM *k, BN_CTX *ctx, BN_MONT_CTX *mont) noexcept {
    const FFC_PARAMS &fp = dsa->params;
    if (dsa->meth->bn_mod_exp != nullptr) {
        return kvrl::call_app(dsa->meth->bn_mod_exp, dsa, r, fp.g, k, fp.p, ctx, mont) != 0;
    }
    return BN_mod_exp_mont(r, fp.g, k, fp.p, ctx, mont) != 0;
}

// FIPS 186-4 4.6: r = (g^k mod p) mod q and k^-1 = k^(q - 2) mod q.
int dsa_sign_setup(DSA *dsa, BN_CTX *ctx_in, BIGNUM **kinvp, BIGNUM **rp, const unsigned char *dgst, int dlen,
                   unsigned int nonce_type, const char *digestname, KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    if (!params_present(dsa)) {
        return 0;
    }
    const FFC_PARAMS &fp = dsa->params;
    if (BN_is_zero(fp.p) || BN_is_negative(fp.p) || BN_is_zero(fp.q) || BN_is_negative(fp.q) || BN_is_zero(fp.g) ||
        BN_is_negative(fp.g)) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_INVALID_PARAMETERS);
        return 0;
    }
    if (dsa->priv_key == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_MISSING_PRIVATE_KEY);
        return 0;
    }
    const kvrl::bn::CtxHolder holder(ctx_in);
    BN_CTX *ctx = holder.get();
    kvrl::own::SecretBn k(BN_secure_new()), l(BN_secure_new()), kinv(BN_secure_new());
    kvrl::own::SecretBn q_minus_2(BN_new());
    BN_MONT_CTX *mont = nullptr;
    BIGNUM *r = *rp;
    kvrl::own::SecretBn r_made;
    if (r == nullptr) {
        r_made.reset(BN_new());
        r = r_made.get();
    }
    const bool ok = ctx != nullptr && k != nullptr && l != nullptr && kinv != nullptr && q_minus_2 != nullptr &&
                    r != nullptr && BN_num_bits(fp.q) >= KVRL_DSA_MIN_SIGN_Q_BITS &&
                    draw_nonce(dsa, ctx, k.get(), dgst, dlen, nonce_type, digestname, libctx, propq) &&
                    fix_nonce_length(fp.q, k.get(), l.get(), ctx) && cached_mont(dsa, ctx, mont) &&
                    power_of_g(dsa, r, k.get(), ctx, mont);
    if (ok) {
        kvrl::ffc::declassify(r);  // r is published in the signature
    }
    if (!ok || !BN_nnmod(r, r, fp.q, ctx) || BN_copy(q_minus_2.get(), fp.q) == nullptr ||
        !BN_sub_word(q_minus_2.get(), 2) ||
        !BN_mod_exp_mont(kinv.get(), k.get(), q_minus_2.get(), fp.q, ctx, nullptr)) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_BN_LIB);
        return 0;
    }
    BN_clear_free(*kinvp);
    *kinvp = kinv.release();
    *rp = r;
    r_made.release();
    return 1;
}

// The values of s = k^-1 (m + x r) mod q, with x blinded by b:
// s = ((b x) r + b m) k^-1 b^-1, every product a Montgomery product of
// numbers of words(q) words.  CT: only the sizes leak.
[[nodiscard]] bool compute_s(DSA *dsa, BN_CTX *ctx, BN_MONT_CTX *mq, const BIGNUM *m, const BIGNUM *r,
                             const BIGNUM *kinv, BIGNUM *s) noexcept {
    const BIGNUM *q = dsa->params.q;
    const int nq = q->top;
    const kvrl::bn::Frame frame(ctx);
    BIGNUM *b = BN_CTX_get(ctx), *binv = BN_CTX_get(ctx), *x = BN_CTX_get(ctx), *t = BN_CTX_get(ctx);
    BIGNUM *u = BN_CTX_get(ctx), *w = BN_CTX_get(ctx), *qm2 = BN_CTX_get(ctx);
    if (qm2 == nullptr) {
        return false;
    }
    const kvrl::bn::ClearedAtExit clear(b, binv, x, t, u, w);
    // A blinding value below 2^(bits(q) - 1), not zero, as nq words.
    const size_t blen = static_cast<size_t>(nq) * BN_BYTES;
    kvrl::bn::ClearedBlock<unsigned char> bbytes(blen);
    do {
        if (bbytes.get() == nullptr || !kvrl::ffc::ct_draw_bits(ctx, bbytes.get(), blen, BN_num_bits(q) - 1, 0) ||
            !kvrl::ffc::ct_from_bytes(bbytes.get(), blen, b, nq)) {
            return false;
        }
    } while (kvrl::ct::declassify(kvrl_bn_is_word_fixed_top(b, 0)) != 0);
    BN_set_flags(b, BN_FLG_CONSTTIME);
    // x is read as words(q) words; a wider x is no private value of this q
    // (it would be cut, not reduced) and fails the signing.
    if (dsa->priv_key->top > nq || BN_copy(qm2, q) == nullptr || !BN_sub_word(qm2, 2) ||
        !BN_mod_exp_mont(binv, b, qm2, q, ctx, mq)) {
        return false;
    }
    BN_set_flags(x, BN_FLG_CONSTTIME);
    BN_set_flags(t, BN_FLG_CONSTTIME);
    BN_set_flags(u, BN_FLG_CONSTTIME);
    BN_set_flags(w, BN_FLG_CONSTTIME);
    // Montgomery forms: B = bR, X = xR, Rm = rR, M = mR, Ki = k^-1 R, Bi =
    // b^-1 R, each from the words of its number masked by its length.
    auto mont_form = [&](BIGNUM *dst, const BIGNUM *src) {
        if (bn_wexpand(dst, nq) == nullptr) {
            return false;
        }
        for (int i = 0; i < nq; ++i) {
            dst->d[i] = kvrl::ffc::ct_word(src, i);
        }
        dst->top = nq;
        dst->neg = 0;
        return bn_to_mont_fixed_top(dst, dst, mq, ctx) != 0;
    };
    auto product = [&](BIGNUM *dst, const BIGNUM *a, const BIGNUM *c) {
        return bn_mul_mont_fixed_top(dst, a, c, mq, ctx) != 0;
    };
    // No product is written over one of its own operands.
    return mont_form(b, b) && mont_form(x, dsa->priv_key) && product(t, b, x) &&  // t = b x R
           mont_form(w, r) && product(u, t, w) &&                                 // u = b x r R
           mont_form(w, m) && product(t, b, w) &&                                 // t = b m R
           bn_mod_add_fixed_top(u, u, t, q) &&                                    // u = b (x r + m) R
           mont_form(w, kinv) && product(t, u, w) &&                              // t = b (x r + m) k^-1 R
           mont_form(u, binv) && product(w, t, u) &&                              // w = s R
           bn_from_mont_fixed_top(s, w, mq, ctx);
}

}  // namespace

DSA_SIG *kvrl_dsa_do_sign_int(const unsigned char *dgst, int dlen, DSA *dsa, unsigned int nonce_type,
                              const char *digestname, KVRL_LIB_CTX *libctx, const char *propq) {
    if (!params_present(dsa)) {
        return nullptr;
    }
    if (dsa->priv_key == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_MISSING_PRIVATE_KEY);
        return nullptr;
    }
    const BIGNUM *q = dsa->params.q;
    kvrl::Owned<DSA_SIG, DSA_SIG_release> sig(DSA_SIG_create());
    kvrl::own::BnCtx ctx(BN_CTX_new_ex(dsa->libctx));
    kvrl::own::MontCtx mq(BN_MONT_CTX_new());
    kvrl::own::SecretBn kinv, m(BN_new());
    if (sig == nullptr || ctx == nullptr || mq == nullptr || m == nullptr || (sig->r = BN_new()) == nullptr ||
        (sig->s = BN_new()) == nullptr || !BN_MONT_CTX_set(mq.get(), q, ctx.get())) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_BN_LIB);
        return nullptr;
    }
    // FIPS 186-4 4.6: m is the leftmost min(N, outlen) bits of the digest;
    // the nonce is drawn from the whole digest.
    const int qbytes = BN_num_bytes(q);
    const int mlen = dlen > qbytes ? qbytes : dlen;
    for (int attempt = 0; attempt < KVRL_DSA_MAX_SIGN_ATTEMPTS; ++attempt) {
        BIGNUM *k_inverse = kinv.release();
        const int setup =
            dsa_sign_setup(dsa, ctx.get(), &k_inverse, &sig->r, dgst, dlen, nonce_type, digestname, libctx, propq);
        kinv.reset(k_inverse);
        if (!setup) {
            KVRL_RAISE(ERR_LIB_DSA, ERR_R_BN_LIB);
            return nullptr;
        }
        if (BN_bin2bn(dgst, mlen, m.get()) == nullptr ||
            !compute_s(dsa, ctx.get(), mq.get(), m.get(), sig->r, kinv.get(), sig->s)) {
            KVRL_RAISE(ERR_LIB_DSA, ERR_R_BN_LIB);
            return nullptr;
        }
        // s is published in the signature.
        kvrl::ffc::declassify(sig->s);
        bn_correct_top(sig->s);
        if (!BN_is_zero(sig->r) && !BN_is_zero(sig->s)) {
            return sig.release();
        }
    }
    KVRL_RAISE(ERR_LIB_DSA, DSA_R_TOO_MANY_RETRIES);
    return nullptr;
}

namespace {

extern "C" DSA_SIG *dsa_kvrl_sign(const unsigned char *dgst, int dlen, DSA *dsa) {
    return kvrl_dsa_do_sign_int(dgst, dlen, dsa, KVRL_DSA_NONCE_RANDOM, nullptr, nullptr, nullptr);
}

extern "C" int dsa_kvrl_sign_setup(DSA *dsa, BN_CTX *ctx, BIGNUM **kinvp, BIGNUM **rp) {
    return dsa_sign_setup(dsa, ctx, kinvp, rp, nullptr, 0, KVRL_DSA_NONCE_RANDOM, nullptr, nullptr, nullptr);
}

// FIPS 186-4 4.7.  Everything here is public.
extern "C" int dsa_do_verify(const unsigned char *dgst, int dgst_len, DSA_SIG *sig, DSA *dsa) {
    if (!params_present(dsa)) {
        return -1;
    }
    const FFC_PARAMS &fp = dsa->params;
    const int qbits = BN_num_bits(fp.q);
    if (qbits != 160 && qbits != 224 && qbits != 256) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_BAD_Q_VALUE);
        return -1;
    }
    if (BN_num_bits(fp.p) > KVRL_DSA_MAX_MODULUS_BITS) {
        KVRL_RAISE(ERR_LIB_DSA, DSA_R_MODULUS_TOO_LARGE);
        return -1;
    }
    const BIGNUM *r = sig->r, *s = sig->s;
    auto in_range = [&](const BIGNUM *v) {
        return v != nullptr && !BN_is_zero(v) && !BN_is_negative(v) && BN_ucmp(v, fp.q) < 0;
    };
    if (!in_range(r) || !in_range(s)) {
        return 0;
    }
    kvrl::own::BnCtx ctx(BN_CTX_new());
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_BN_LIB);
        return -1;
    }
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *w = BN_CTX_get(ctx.get()), *u1 = BN_CTX_get(ctx.get()), *u2 = BN_CTX_get(ctx.get());
    BIGNUM *v = BN_CTX_get(ctx.get());
    if (dgst_len > qbits / 8) {
        dgst_len = qbits / 8;
    }
    BN_MONT_CTX *mont = nullptr;
    const bool ok =
        v != nullptr && BN_mod_inverse(w, s, fp.q, ctx.get()) != nullptr && BN_bin2bn(dgst, dgst_len, u1) != nullptr &&
        BN_mod_mul(u1, u1, w, fp.q, ctx.get()) && BN_mod_mul(u2, r, w, fp.q, ctx.get()) &&
        cached_mont(dsa, ctx.get(), mont) &&
        (dsa->meth->dsa_mod_exp != nullptr
             ? kvrl::call_app(dsa->meth->dsa_mod_exp, dsa, v, fp.g, u1, dsa->pub_key, u2, fp.p, ctx.get(), mont) != 0
             // Without y the library's exponentiation fails (an error, not
             // a read through a null number).
             : dsa->pub_key != nullptr &&
                   BN_mod_exp2_mont(v, fp.g, u1, dsa->pub_key, u2, fp.p, ctx.get(), mont) != 0) &&
        BN_nnmod(v, v, fp.q, ctx.get());
    if (!ok) {
        KVRL_RAISE(ERR_LIB_DSA, ERR_R_BN_LIB);
        return -1;
    }
    return BN_ucmp(v, r) == 0 ? 1 : 0;
}

extern "C" int dsa_kvrl_init_hook(DSA *dsa) {
    dsa->flags |= KVRL_DSA_FLAG_CACHE_MONT_P;
    dsa->dirty_cnt++;
    return 1;
}

extern "C" int dsa_kvrl_finish_hook(DSA *dsa) {
    BN_MONT_CTX_free(dsa->method_mont_p);
    dsa->method_mont_p = nullptr;
    return 1;
}

constexpr DSA_KEY_METHOD kBuiltinMethod = {
    "Kovrel DSA method", dsa_kvrl_sign,        dsa_kvrl_sign_setup,  dsa_do_verify, nullptr, nullptr,
    dsa_kvrl_init_hook,  dsa_kvrl_finish_hook, KVRL_DSA_FLAG_METHOD, nullptr,       nullptr, nullptr,
};

}  // namespace

const DSA_KEY_METHOD *DSA_builtin_key_method(void) { return &kBuiltinMethod; }
