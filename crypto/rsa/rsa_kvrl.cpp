// The built-in key method, "Kovrel PKCS#1 RSA": the raw public and private
// operations with their paddings, the private exponentiation by the Chinese
// remainder theorem for two to five primes with a check of its result,
// blinding, and the key of implicit rejection (RFC 8017 section 7.2.2 with
// the implicit-rejection method of draft-irtf-cfrg-rsa-guidance).
#include "internal/rsa.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/bn.h"
#include "internal/bridge.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/hmac.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using Block = kvrl::bn::ClearedBlock<unsigned char>;
using WordMask = kvrl::ct::Mask<BN_ULONG>;

constexpr int kKdkLen = 32;  // the implicit-rejection key

// The checks below are shared by the operations; each error is recorded
// under the operation that was called.
void raise_in(const char *func, int reason) noexcept {
    kvrl_err_raise(ERR_LIB_RSA, reason, __FILE__, __LINE__, func, nullptr);
}

// The exponentiation of the key's method; the built-in one when it has none.
int mod_exp(const RSA *rsa, BIGNUM *r, const BIGNUM *a, const BIGNUM *p, const BIGNUM *m, BN_CTX *ctx,
            BN_MONT_CTX *mont) {
    if (rsa->meth == nullptr || rsa->meth->bn_mod_exp == nullptr) {
        return BN_mod_exp_mont(r, a, p, m, ctx, mont);
    }
    return kvrl::call_app(rsa->meth->bn_mod_exp, r, a, p, m, ctx, mont);
}

// The limits of the public operations: n at most 16384 bits, e below n,
// and e of at most 64 bits for moduli above 3072 bits.
[[nodiscard]] bool public_key_ok(const RSA *rsa, const char *func) noexcept {
    // A key without n or e (a bare record) would be read through a null
    // number below: refuse it.
    if (rsa->n == nullptr || rsa->e == nullptr) {
        raise_in(func, RSA_R_VALUE_MISSING);
        return false;
    }
    const int bits = BN_num_bits(rsa->n);
    if (bits > KVRL_RSA_MAX_MODULUS_BITS) {
        raise_in(func, RSA_R_MODULUS_TOO_LARGE);
        return false;
    }
    if (BN_ucmp(rsa->n, rsa->e) <= 0 ||
        (bits > KVRL_RSA_SMALL_MODULUS_BITS && BN_num_bits(rsa->e) > KVRL_RSA_MAX_PUBEXP_BITS)) {
        raise_in(func, RSA_R_BAD_E_VALUE);
        return false;
    }
    return true;
}

// The input of a private operation: one to num bytes.
[[nodiscard]] bool private_input_ok(int flen, int num, const char *func) noexcept {
    if (flen > num) {
        raise_in(func, RSA_R_DATA_GREATER_THAN_MOD_LEN);
        return false;
    }
    if (flen < 1) {
        raise_in(func, RSA_R_DATA_TOO_SMALL);
        return false;
    }
    return true;
}

[[nodiscard]] bool below_modulus(const BIGNUM *f, const RSA *rsa, const char *func) noexcept {
    if (BN_ucmp(f, rsa->n) >= 0) {
        raise_in(func, RSA_R_DATA_TOO_LARGE_FOR_MODULUS);
        return false;
    }
    return true;
}

// The Montgomery context of n, cached under the key's lock when the key
// asks for it; true without one otherwise.
[[nodiscard]] bool cache_public(RSA *rsa, BN_CTX *ctx) noexcept {
    return (rsa->flags & KVRL_RSA_FLAG_CACHE_PUBLIC) == 0 ||
           BN_MONT_CTX_set_locked(&rsa->mont_n, rsa->lock, rsa->n, ctx) != nullptr;
}

[[nodiscard]] bool pad_to(BIGNUM *a, int words) noexcept { return kvrl::bn::pad_consttime(a, words); }

// ---------------------------------------------------------------------------
// The private exponentiation

// A Montgomery context of a secret prime: the key's cache, or one of this
// operation's own when the key caches none.
class PrimeMont {
  public:
    [[nodiscard]] bool set(BN_MONT_CTX **cache, RSA *rsa, const BIGNUM *prime, BN_CTX *ctx) noexcept {
        BIGNUM ct;
        BN_with_flags(&ct, prime, BN_FLG_CONSTTIME);
        if ((rsa->flags & KVRL_RSA_FLAG_CACHE_PRIVATE) != 0) {
            mont_ = BN_MONT_CTX_set_locked(cache, rsa->lock, &ct, ctx);
            return mont_ != nullptr;
        }
        own_.reset(BN_MONT_CTX_new());
        mont_ = own_.get();
        return mont_ != nullptr && BN_MONT_CTX_set(mont_, &ct, ctx) != 0;
    }
    BN_MONT_CTX *get() const noexcept { return mont_; }

  private:
    kvrl::Owned<BN_MONT_CTX, BN_MONT_CTX_free> own_;
    BN_MONT_CTX *mont_ = nullptr;
};

// r = x mod m for x of any size.  CT: only the word counts leak.  x is
// folded in chunks of m's word count k from the top: y = acc R + chunk is
// below m R, so y R^-1 (a Montgomery reduction) times R (a Montgomery
// product with R^2) is y mod m.
[[nodiscard]] bool reduce(BIGNUM *r, const BIGNUM *x, BN_MONT_CTX *mont, BN_CTX *ctx) noexcept {
    const int k = mont->N.top;
    const int chunks = x->top <= k ? 1 : (x->top + k - 1) / k;
    kvrl::bn::Frame frame(ctx);
    BIGNUM *y = BN_CTX_get(ctx);
    BIGNUM *t = BN_CTX_get(ctx);
    if (t == nullptr || bn_wexpand(y, 2 * k) == nullptr || bn_wexpand(r, k) == nullptr) {
        return false;
    }
    BN_set_flags(y, BN_FLG_CONSTTIME);
    BN_set_flags(t, BN_FLG_CONSTTIME);
    BN_set_flags(r, BN_FLG_CONSTTIME);
    std::memset(r->d, 0, static_cast<size_t>(k) * sizeof(BN_ULONG));
    r->top = k;
    r->neg = 0;
    for (int c = chunks - 1; c >= 0; --c) {
        for (int i = 0; i < k; ++i) {
            const int at = c * k + i;  // a public position
            y->d[i] = at < x->top ? x->d[at] : 0;
            y->d[k + i] = r->d[i];
        }
        y->top = 2 * k;
        y->neg = 0;
        if (!bn_from_montgomery_word(t, y, mont) || !bn_to_mont_fixed_top(r, t, mont, ctx)) {
            return false;
        }
    }
    return true;
}

// The word i of a, zero above its top, read without a branch on the top
// (which may be secret); a's allocation bounds the read.
BN_ULONG word_at(const BIGNUM *a, int i) noexcept {
    const auto at = static_cast<BN_ULONG>(i);
    const BN_ULONG w = i < a->dmax ? a->d[i] : 0;
    return WordMask::less(at, static_cast<BN_ULONG>(a->top)).if_set(w);
}

// a == b over words words (both at most that long).  CT: only the word
// count leaks, not the values nor their own word counts; the verdict is
// public.
bool equal_words(const BIGNUM *a, const BIGNUM *b, int words) noexcept {
    BN_ULONG diff = 0;
    for (int i = 0; i < words; ++i) {
        diff |= word_at(a, i) ^ word_at(b, i);
    }
    return WordMask::is_zero(diff).as_bool();
}

// Both half exponentiations and Garner's recombination for two primes,
// with each prime's Montgomery context:
//   m1 = c^dq mod q, m2 = c^dp mod p, h = (m2 - m1) qinv mod p, m = m1 + h q.
// Then, for each extra prime r_i (RFC 8017 5.1.2 step 2.b.v):
//   h = (m_i - m) t_i mod r_i, m = m + h pp_i.
class Crt {
  public:
    Crt(RSA *rsa, BN_CTX *ctx) noexcept : rsa_(rsa), ctx_(ctx) {}

    [[nodiscard]] bool run(BIGNUM *r0, const BIGNUM *in) noexcept {
        const int extra = RSA_get_extra_prime_count(rsa_);
        if (rsa_->version == 1 && (extra < 1 || extra > KVRL_RSA_MAX_PRIME_NUM - 2)) {
            return false;
        }
        if (!mont_p_.set(&rsa_->mont_p, rsa_, rsa_->p, ctx_) || !mont_q_.set(&rsa_->mont_q, rsa_, rsa_->q, ctx_)) {
            return false;
        }
        for (int i = 0; i < extra; ++i) {
            auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa_->prime_infos, i));
            if (!mont_r_[i].set(&info->m, rsa_, info->r, ctx_)) {
                return false;
            }
        }
        kvrl::bn::Frame frame(ctx_);
        BIGNUM *c = BN_CTX_get(ctx_);
        if (c == nullptr || BN_copy(c, in) == nullptr || !pad_to(c, rsa_->n->top)) {
            return false;
        }
        BN_set_flags(c, BN_FLG_CONSTTIME);
        // Whether the primes are of one length is the key's shape (n's
        // length shows it), not a secret.
        const bool same_length = kvrl::ct::declassify(BN_num_bits(rsa_->p) == BN_num_bits(rsa_->q));
        const bool fast =
            extra == 0 && same_length && rsa_->meth != nullptr && rsa_->meth->bn_mod_exp == BN_mod_exp_mont;
        return two_primes(r0, c, fast) && extra_primes(r0, c, extra);
    }

  private:
    // dq and dp as constant-time views.
    [[nodiscard]] bool two_primes(BIGNUM *r0, const BIGNUM *c, bool fast) noexcept {
        kvrl::bn::Frame frame(ctx_);
        BIGNUM *m1 = BN_CTX_get(ctx_), *m2 = BN_CTX_get(ctx_), *t = BN_CTX_get(ctx_);
        if (t == nullptr) {
            return false;
        }
        const kvrl::bn::ClearedAtExit clear(m1, m2, t);
        BIGNUM dp, dq;
        BN_with_flags(&dp, rsa_->dmp1, BN_FLG_CONSTTIME);
        BN_with_flags(&dq, rsa_->dmq1, BN_FLG_CONSTTIME);
        BIGNUM *p = rsa_->p, *q = rsa_->q;
        if (!reduce(m1, c, mont_q_.get(), ctx_) || !reduce(m2, c, mont_p_.get(), ctx_)) {
            return false;
        }
        if (fast) {
            if (!BN_mod_exp_mont_consttime_x2(m1, m1, &dq, q, mont_q_.get(), m2, m2, &dp, p, mont_p_.get(), ctx_)) {
                return false;
            }
        } else if (!mod_exp(rsa_, m1, m1, &dq, q, ctx_, mont_q_.get()) ||
                   !mod_exp(rsa_, m2, m2, &dp, p, ctx_, mont_p_.get())) {
            return false;
        }
        BN_set_flags(m1, BN_FLG_CONSTTIME);
        BN_set_flags(m2, BN_FLG_CONSTTIME);
        // The exponentiations give normal form, whose word counts are
        // secret: back to the primes' word counts before anything reads them.
        // h = (m2 - m1 mod p) qinv mod p: m1 is below q, which may be the
        // larger prime.
        return pad_to(m1, q->top) && pad_to(m2, p->top) && reduce(t, m1, mont_p_.get(), ctx_) &&
               bn_mod_sub_fixed_top(m2, m2, t, p) && bn_to_mont_fixed_top(m2, m2, mont_p_.get(), ctx_) &&
               bn_mul_mont_fixed_top(m2, m2, qinv(), mont_p_.get(), ctx_) && bn_mul_fixed_top(t, m2, q, ctx_) &&
               pad_to(t, rsa_->n->top) && pad_to(m1, rsa_->n->top) && bn_mod_add_fixed_top(r0, t, m1, rsa_->n);
    }

    [[nodiscard]] bool extra_primes(BIGNUM *r0, const BIGNUM *c, int extra) noexcept {
        kvrl::bn::Frame frame(ctx_);
        BIGNUM *mi = BN_CTX_get(ctx_), *t = BN_CTX_get(ctx_), *h = BN_CTX_get(ctx_);
        if (h == nullptr) {
            return false;
        }
        const kvrl::bn::ClearedAtExit clear(mi, t, h);
        for (int i = 0; i < extra; ++i) {
            auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa_->prime_infos, i));
            BN_MONT_CTX *mont = mont_r_[i].get();
            BIGNUM di, ti;
            BN_with_flags(&di, info->d, BN_FLG_CONSTTIME);
            BN_with_flags(&ti, info->t, BN_FLG_CONSTTIME);
            if (!reduce(mi, c, mont, ctx_) || !mod_exp(rsa_, mi, mi, &di, info->r, ctx_, mont) ||
                !reduce(t, r0, mont, ctx_) || !reduce(h, &ti, mont, ctx_)) {
                return false;
            }
            BN_set_flags(mi, BN_FLG_CONSTTIME);
            if (!pad_to(mi, info->r->top) || !bn_mod_sub_fixed_top(mi, mi, t, info->r) ||
                !bn_to_mont_fixed_top(mi, mi, mont, ctx_) || !bn_mul_mont_fixed_top(mi, mi, h, mont, ctx_) ||
                !bn_mul_fixed_top(t, mi, info->pp, ctx_) || !pad_to(t, rsa_->n->top) ||
                !bn_mod_add_fixed_top(r0, r0, t, rsa_->n)) {
                return false;
            }
        }
        return true;
    }

    const BIGNUM *qinv() noexcept {
        BN_with_flags(&qinv_, rsa_->iqmp, BN_FLG_CONSTTIME);
        return &qinv_;
    }

    RSA *rsa_;
    BN_CTX *ctx_;
    PrimeMont mont_p_, mont_q_, mont_r_[KVRL_RSA_MAX_PRIME_NUM - 2];
    BIGNUM qinv_;
};

// r0 = in^d mod n with d itself.
[[nodiscard]] bool exp_with_d(RSA *rsa, BIGNUM *r0, const BIGNUM *in, BN_CTX *ctx, const char *func) noexcept {
    if (rsa->d == nullptr) {
        raise_in(func, RSA_R_MISSING_PRIVATE_KEY);
        return false;
    }
    BIGNUM d;
    BN_with_flags(&d, rsa->d, BN_FLG_CONSTTIME);
    return mod_exp(rsa, r0, in, &d, rsa->n, ctx, rsa->mont_n) != 0;
}

// res = f^d mod n, blinded unless the key says otherwise, through the
// method's private exponentiation where the key has its factors.
// The record is the calling thread's own, so the unblinding takes its
// inverse from the record itself.
[[nodiscard]] bool private_exp(RSA *rsa, BIGNUM *res, BIGNUM *f, BN_CTX *ctx, const char *func) noexcept {
    if (!cache_public(rsa, ctx)) {
        return false;
    }
    BN_BLINDING *blinding = nullptr;
    if ((rsa->flags & KVRL_RSA_FLAG_NO_BLINDING) == 0) {
        blinding = kvrl_rsa_thread_blinding(rsa, ctx);
        if (blinding == nullptr) {
            raise_in(func, ERR_R_INTERNAL_ERROR);
            return false;
        }
        if (!BN_BLINDING_convert_ex(f, nullptr, blinding, ctx)) {
            return false;
        }
    }
    const bool crt = (rsa->flags & KVRL_RSA_FLAG_EXT_PKEY) != 0 || rsa->version == 1 ||
                     (rsa->p != nullptr && rsa->q != nullptr && rsa->dmp1 != nullptr && rsa->dmq1 != nullptr &&
                      rsa->iqmp != nullptr);
    if (crt) {
        if (rsa->meth == nullptr || rsa->meth->rsa_mod_exp == nullptr ||
            !kvrl::call_app(rsa->meth->rsa_mod_exp, res, static_cast<const BIGNUM *>(f), rsa, ctx)) {
            return false;
        }
    } else if (!exp_with_d(rsa, res, f, ctx, func)) {
        return false;
    }
    if (blinding != nullptr) {
        BN_set_flags(res, BN_FLG_CONSTTIME);
        if (!BN_BLINDING_invert_ex(res, nullptr, blinding, ctx)) {
            return false;
        }
    }
    return true;
}

// A result that leaves the library as it is (a signature): its words and
// its length are public from here on.
void publish(const BIGNUM *a) noexcept {
    kvrl::ct::declassify_range(&a->top, sizeof a->top);
    if (a->d != nullptr) {
        kvrl::ct::declassify_range(a->d, static_cast<size_t>(a->dmax) * sizeof(BN_ULONG));
    }
}

// The key of implicit rejection for a ciphertext:
//   HMAC-SHA-256(SHA-256(d as num bytes), ciphertext left-padded to num).
// d passes through the operation's work buffer of num bytes.
[[nodiscard]] bool derive_kdk(RSA *rsa, Block &buf, int flen, const unsigned char *from,
                              unsigned char kdk[kKdkLen]) noexcept {
    if (rsa->d == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_MISSING_PRIVATE_KEY);
        return false;
    }
    const int num = RSA_get_modulus_bytes(rsa);
    BIGNUM d;
    BN_with_flags(&d, rsa->d, BN_FLG_CONSTTIME);
    if (BN_bn2binpad(&d, buf.get(), num) < 0) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return false;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> sha256(EVP_MD_fetch(rsa->libctx, "sha256", nullptr));
    if (sha256 == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_FETCH_FAILED);
        return false;
    }
    kvrl::Wiped<unsigned char[kKdkLen]> dkey;
    if (!EVP_Digest(buf.get(), static_cast<size_t>(num), dkey.v, nullptr, sha256.get(), nullptr)) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return false;
    }
    kvrl::Owned<HMAC_CTX, kvrl_hmac_ctx_free> hmac(kvrl_hmac_ctx_new());
    if (hmac == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_CRYPTO_LIB);
        return false;
    }
    std::memset(buf.get(), 0, static_cast<size_t>(num));
    unsigned int len = 0;
    if (!kvrl_hmac_init(hmac.get(), dkey.v, kKdkLen, sha256.get(), nullptr) ||
        (flen < num && !kvrl_hmac_update(hmac.get(), buf.get(), static_cast<size_t>(num - flen))) ||
        !kvrl_hmac_update(hmac.get(), from, static_cast<size_t>(flen)) || !kvrl_hmac_final(hmac.get(), kdk, &len) ||
        len != kKdkLen) {
        KVRL_RAISE(ERR_LIB_RSA, ERR_R_INTERNAL_ERROR);
        return false;
    }
    return true;
}

// The work of one operation: a context in the key's library context and
// two numbers in it.
struct Work {
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx;
    BIGNUM *f = nullptr;
    BIGNUM *ret = nullptr;
    explicit Work(RSA *rsa) noexcept : ctx(BN_CTX_new_ex(rsa->libctx)) {
        if (ctx != nullptr) {
            BN_CTX_start(ctx.get());
            f = BN_CTX_get(ctx.get());
            ret = BN_CTX_get(ctx.get());
        }
    }
    ~Work() {
        if (ctx != nullptr) {
            BN_clear(f);
            BN_clear(ret);
            BN_CTX_end(ctx.get());
        }
    }
    bool ok() const noexcept { return ret != nullptr; }
};

}  // namespace

extern "C" {

int rsa_kvrl_public_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    if (!public_key_ok(rsa, __func__)) {
        return -1;
    }
    const int num = RSA_get_modulus_bytes(rsa);
    Work w(rsa);
    Block buf(static_cast<size_t>(num));
    if (!w.ok() || buf.get() == nullptr) {
        return -1;
    }
    int i;
    switch (padding) {
    case KVRL_RSA_PAD_PKCS1:
        i = kvrl_rsa_padding_add_PKCS1_type_2_ex(rsa->libctx, buf.get(), num, from, flen);
        break;
    case KVRL_RSA_PAD_OAEP:
        i = kvrl_rsa_padding_add_PKCS1_OAEP_mgf1_ex(rsa->libctx, buf.get(), num, from, flen, nullptr, 0, nullptr,
                                                    nullptr);
        break;
    case KVRL_RSA_PAD_NONE:
        i = RSA_padding_add_none(buf.get(), num, from, flen);
        break;
    default:
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
        return -1;
    }
    if (i <= 0 || BN_bin2bn(buf.get(), num, w.f) == nullptr || !below_modulus(w.f, rsa, __func__) ||
        !cache_public(rsa, w.ctx.get()) || !mod_exp(rsa, w.ret, w.f, rsa->e, rsa->n, w.ctx.get(), rsa->mont_n) ||
        BN_bn2binpad(w.ret, to, num) < 0) {
        return -1;
    }
    return num;
}

int rsa_kvrl_public_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    if (!public_key_ok(rsa, __func__)) {
        return -1;
    }
    const int num = RSA_get_modulus_bytes(rsa);
    if (flen > num) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_GREATER_THAN_MOD_LEN);
        return -1;
    }
    Work w(rsa);
    Block buf(static_cast<size_t>(num));
    if (!w.ok() || buf.get() == nullptr || BN_bin2bn(from, flen, w.f) == nullptr ||
        !below_modulus(w.f, rsa, __func__) || !cache_public(rsa, w.ctx.get()) ||
        !mod_exp(rsa, w.ret, w.f, rsa->e, rsa->n, w.ctx.get(), rsa->mont_n)) {
        return -1;
    }
    // X9.31 (section 6.2.4): a value that does not end in 0xC stands for n
    // minus the representative.
    if (padding == KVRL_RSA_PAD_X931 && (BN_lsw(w.ret) & 0xF) != 12 && !BN_sub(w.ret, rsa->n, w.ret)) {
        return -1;
    }
    if (BN_bn2binpad(w.ret, buf.get(), num) < 0) {
        return -1;
    }
    int r;
    switch (padding) {
    case KVRL_RSA_PAD_PKCS1:
        r = RSA_padding_check_PKCS1_type_1(to, num, buf.get(), num, num);
        break;
    case KVRL_RSA_PAD_X931:
        r = RSA_padding_check_X931(to, num, buf.get(), num, num);
        break;
    case KVRL_RSA_PAD_NONE:
        std::memcpy(to, buf.get(), static_cast<size_t>(num));
        r = num;
        break;
    default:
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
        return -1;
    }
    if (r < 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_PADDING_CHECK_FAILED);
    }
    return r;
}

int rsa_kvrl_private_encrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    // Without n there is no modulus length to work with.
    if (rsa->n == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_VALUE_MISSING);
        return -1;
    }
    const int num = RSA_get_modulus_bytes(rsa);
    if (!private_input_ok(flen, num, __func__)) {
        return -1;
    }
    Work w(rsa);
    Block buf(static_cast<size_t>(num));
    if (!w.ok() || buf.get() == nullptr) {
        return -1;
    }
    int i;
    switch (padding) {
    case KVRL_RSA_PAD_PKCS1:
        i = RSA_padding_add_PKCS1_type_1(buf.get(), num, from, flen);
        break;
    case KVRL_RSA_PAD_X931:
        i = RSA_padding_add_X931(buf.get(), num, from, flen);
        break;
    case KVRL_RSA_PAD_NONE:
        i = RSA_padding_add_none(buf.get(), num, from, flen);
        break;
    default:
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
        return -1;
    }
    if (i <= 0 || BN_bin2bn(buf.get(), num, w.f) == nullptr || !below_modulus(w.f, rsa, __func__) ||
        !private_exp(rsa, w.ret, w.f, w.ctx.get(), __func__)) {
        return -1;
    }
    publish(w.ret);  // the signature
    // X9.31: the smaller of the representative and n minus it.
    if (padding == KVRL_RSA_PAD_X931) {
        if (!BN_sub(w.f, rsa->n, w.ret)) {
            return -1;
        }
        if (BN_cmp(w.ret, w.f) > 0 && BN_copy(w.ret, w.f) == nullptr) {
            return -1;
        }
    }
    if (BN_bn2binpad(w.ret, to, num) < 0) {
        return -1;
    }
    return num;
}

int rsa_kvrl_private_decrypt(int flen, const unsigned char *from, unsigned char *to, RSA *rsa, int padding) {
    // Without n there is no modulus length to work with.
    if (rsa->n == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_VALUE_MISSING);
        return -1;
    }
    // Implicit rejection needs d, which a key held outside does not show.
    if ((rsa->flags & KVRL_RSA_FLAG_EXT_PKEY) != 0 && padding == KVRL_RSA_PAD_PKCS1) {
        padding = KVRL_RSA_PAD_PKCS1_NO_IR;
    }
    const int num = RSA_get_modulus_bytes(rsa);
    if (!private_input_ok(flen, num, __func__)) {
        return -1;
    }
    Work w(rsa);
    Block buf(static_cast<size_t>(num));
    kvrl::Wiped<unsigned char[kKdkLen]> kdk;
    if (!w.ok() || buf.get() == nullptr || BN_bin2bn(from, flen, w.f) == nullptr ||
        !below_modulus(w.f, rsa, __func__) || !private_exp(rsa, w.ret, w.f, w.ctx.get(), __func__)) {
        return -1;
    }
    if (padding == KVRL_RSA_PAD_PKCS1 && !derive_kdk(rsa, buf, flen, from, kdk.v)) {
        return -1;
    }
    if (BN_bn2binpad(w.ret, buf.get(), num) < 0) {
        return -1;
    }
    int r;
    switch (padding) {
    case KVRL_RSA_PAD_PKCS1:
        r = kvrl_rsa_padding_check_PKCS1_type_2(rsa->libctx, to, num, buf.get(), num, num, kdk.v);
        break;
    case KVRL_RSA_PAD_PKCS1_NO_IR:
        r = RSA_padding_check_PKCS1_type_2(to, num, buf.get(), num, num);
        break;
    case KVRL_RSA_PAD_OAEP:
        r = RSA_padding_check_PKCS1_OAEP_mgf1(to, num, buf.get(), num, num, nullptr, 0, nullptr, nullptr);
        break;
    case KVRL_RSA_PAD_NONE:
        std::memcpy(to, buf.get(), static_cast<size_t>(num));
        r = num;
        break;
    default:
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_UNKNOWN_PADDING_TYPE);
        return -1;
    }
    // The queue looks the same whatever the padding held: the error is
    // raised in every case and withdrawn when the check passed.
    KVRL_RAISE(ERR_LIB_RSA, RSA_R_PADDING_CHECK_FAILED);
    ERR_flag_newest_cleared(static_cast<int>(~(static_cast<unsigned>(r) >> 31) & 1u));
    return r;
}

int rsa_kvrl_crt_mod_exp(BIGNUM *r0, const BIGNUM *in, RSA *rsa, BN_CTX *ctx) {
    if (rsa->n == nullptr) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_VALUE_MISSING);
        return 0;
    }
    if (!cache_public(rsa, ctx)) {
        return 0;
    }
    BN_set_flags(r0, BN_FLG_CONSTTIME);
    // A key without its CRT values (a multi-prime key read without them)
    // still works with d.
    if (rsa->p == nullptr || rsa->q == nullptr || rsa->dmp1 == nullptr || rsa->dmq1 == nullptr ||
        rsa->iqmp == nullptr) {
        if (!exp_with_d(rsa, r0, in, ctx, __func__)) {
            return 0;
        }
        bn_correct_top_consttime(r0);
        return 1;
    }
    Crt crt(rsa, ctx);
    if (!crt.run(r0, in)) {
        return 0;
    }
    // A fault in the CRT values (or in the arithmetic) must not give out a
    // result that factors n: check it with e and redo it with d.
    if (rsa->e != nullptr) {
        kvrl::bn::Frame frame(ctx);
        BIGNUM *v = BN_CTX_get(ctx);
        if (v == nullptr) {
            return 0;
        }
        int ok;
        if (rsa->meth->bn_mod_exp == BN_mod_exp_mont) {
            ok = BN_mod_exp_mont(v, r0, rsa->e, rsa->n, ctx, rsa->mont_n);
        } else {
            bn_correct_top_consttime(r0);
            ok = mod_exp(rsa, v, r0, rsa->e, rsa->n, ctx, rsa->mont_n);
        }
        if (!ok) {
            return 0;
        }
        if (!equal_words(v, in, rsa->n->top) && !exp_with_d(rsa, r0, in, ctx, __func__)) {
            return 0;
        }
    }
    bn_correct_top_consttime(r0);
    return 1;
}

int rsa_kvrl_init_hook(RSA *rsa) {
    rsa->flags |= KVRL_RSA_FLAG_CACHE_PUBLIC | KVRL_RSA_FLAG_CACHE_PRIVATE;
    return 1;
}

int rsa_kvrl_finish_hook(RSA *rsa) {
    BN_MONT_CTX_free(rsa->mont_n);
    BN_MONT_CTX_free(rsa->mont_p);
    BN_MONT_CTX_free(rsa->mont_q);
    rsa->mont_n = rsa->mont_p = rsa->mont_q = nullptr;
    for (int i = 0; i < RSA_get_extra_prime_count(rsa); ++i) {
        auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, i));
        BN_MONT_CTX_free(info->m);
        info->m = nullptr;
    }
    // The blinding records use the context of n just freed.
    kvrl_rsa_free_thread_blindings(rsa);
    return 1;
}

namespace {
constexpr RSA_KEY_METHOD kBuiltin = {
    .name = "Kovrel PKCS#1 RSA",
    .rsa_pub_enc = rsa_kvrl_public_encrypt,
    .rsa_pub_dec = rsa_kvrl_public_decrypt,
    .rsa_priv_enc = rsa_kvrl_private_encrypt,
    .rsa_priv_dec = rsa_kvrl_private_decrypt,
    .rsa_mod_exp = rsa_kvrl_crt_mod_exp,
    .bn_mod_exp = BN_mod_exp_mont,
    .init = rsa_kvrl_init_hook,
    .finish = rsa_kvrl_finish_hook,
    .flags = KVRL_RSA_FLAG_METHOD_ONLY,
    .app_data = nullptr,
    .rsa_sign = nullptr,
    .rsa_verify = nullptr,
    .rsa_keygen = nullptr,
    .rsa_multi_prime_keygen = nullptr,
};
}  // namespace

const RSA_KEY_METHOD *RSA_builtin_key_method(void) { return &kBuiltin; }

}  // extern "C"
