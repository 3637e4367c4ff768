// ML-DSA signing and verification (FIPS 204 algorithms 7 and 8,
// ML-DSA.Sign_internal and ML-DSA.Verify_internal) over the message
// representative mu, which the message and context give (algorithms 2 and
// 3) or the caller supplies.
#include "ml_dsa_local.h"

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::ml_dsa {
namespace {

constexpr size_t kMu = KVRL_ML_DSA_MU_BYTES;

using DigestCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;

// The message representative of a call into mu: computed from the message
// (and context) through a context of the key's mu start, which the caller
// keeps until it is done, or the caller's own.
[[nodiscard]] bool message_mu(uint8_t mu[kMu], DigestCtx &mctx, const ML_DSA_KEY &key, int msg_is_mu,
                              const uint8_t *msg, size_t msg_len, const uint8_t *ctx, size_t ctx_len, int encode,
                              const char *op) noexcept {
    if (msg_is_mu == 0) {
        mctx.reset(kvrl_ml_dsa_mu_start_for_key(&key, encode, ctx, ctx_len));
        return mctx != nullptr && EVP_DigestUpdate(mctx.get(), msg, msg_len) == 1 &&
               EVP_DigestSqueeze(mctx.get(), mu, kMu) == 1;
    }
    if (msg_len != kMu) {
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_BAD_LENGTH, __FILE__, __LINE__, op, nullptr);
        return false;
    }
    std::memcpy(mu, msg, kMu);
    return true;
}

// c-tilde = H(mu || w1Encode(w1), lambda / 4).
[[nodiscard]] bool commitment_hash(EVP_MD_CTX *ctx, const EVP_MD *shake256, uint8_t *c_tilde, size_t len,
                                   const uint8_t mu[kMu], const uint8_t *w1, size_t w1_len) noexcept {
    return EVP_DigestInit_ex2(ctx, shake256, nullptr) == 1 && EVP_DigestUpdate(ctx, mu, kMu) == 1 &&
           EVP_DigestUpdate(ctx, w1, w1_len) == 1 && EVP_DigestSqueeze(ctx, c_tilde, len) == 1;
}

size_t w1_bytes(const Params &p) noexcept {
    return static_cast<size_t>(p.k) * 32 * w1_bits(static_cast<uint32_t>(p.gamma2));
}

// Memory aligned to 16 bytes from the allocator; the signer's is wiped
// whole when released (it holds the signer's secrets), the verifier's only
// released.
struct WorkBlock {
    void *block = nullptr;
    Poly *polys = nullptr;
    size_t bytes = 0;
    bool wipe;
    WorkBlock(size_t count, bool wipe_on_release) noexcept : bytes(count * sizeof(Poly)), wipe(wipe_on_release) {
        polys = static_cast<Poly *>(CRYPTO_mem_alloc_aligned(bytes, 16, &block, __FILE__, __LINE__));
    }
    ~WorkBlock() {
        if (polys != nullptr && wipe) {
            KOVREL_mem_wipe(polys, bytes);
        }
        KVRL_FREE(block);
    }
    WorkBlock(const WorkBlock &) = delete;
    WorkBlock &operator=(const WorkBlock &) = delete;
};

// One signature's state.  Each attempt commits to a fresh mask, hashes the
// commitment, and either rejects (the bound checks of FIPS 204 algorithm 7
// lines 23 and 28, whose outcome may be revealed) or yields z and h.
class Signer {
  public:
    Signer(const ML_DSA_KEY &key, const uint8_t mu[kMu], Poly *work, uint8_t *w1_packed, EVP_MD_CTX *md_ctx) noexcept
        : key_(key),
          p_(*key.params),
          k_(static_cast<size_t>(p_.k)),
          l_(static_cast<size_t>(p_.l)),
          gamma2_(static_cast<uint32_t>(p_.gamma2)),
          mu_(mu),
          w1_packed_(w1_packed),
          md_ctx_(md_ctx) {
        Poly *q = work;
        c_ = q++;
        a_ = q, q += k_ * l_;
        s2_hat_ = q, q += k_;
        t0_hat_ = q, q += k_;
        w_ = q, q += k_;
        w1_ = q, q += k_;  // then r0, then ct0
        cs2_ = q, q += k_;
        s1_hat_ = q, q += l_;
        y_ = q, q += l_;
        y_hat_ = q, q += l_;  // then cs1
        h_ = q, q += k_;
        z_ = q;
    }
    // k l + 7k + 3l + 1 polynomials: as k >= l in every set, this covers the
    // k l + 6k + 4l + 1 laid out above.
    static size_t work_polys(const Params &p) noexcept {
        const auto k = static_cast<size_t>(p.k), l = static_cast<size_t>(p.l);
        return k * l + 7 * k + 3 * l + 1;
    }

    // A-hat, rho'' = H(K || rnd || mu, 64) and the transformed secrets,
    // once for every attempt.
    [[nodiscard]] bool prepare(const uint8_t *rnd, size_t rnd_len) noexcept {
        ML_DSA_POLY_MATRIX a{a_, static_cast<uint32_t>(k_), static_cast<uint32_t>(l_)};
        if (kvrl_ml_dsa_sampling_ops()->matrix(md_ctx_, key_.shake128_md, key_.rho, &a) == 0 ||
            EVP_DigestInit_ex2(md_ctx_, key_.shake256_md, nullptr) != 1 ||
            EVP_DigestUpdate(md_ctx_, key_.K, sizeof key_.K) != 1 || EVP_DigestUpdate(md_ctx_, rnd, rnd_len) != 1 ||
            EVP_DigestUpdate(md_ctx_, mu_, kMu) != 1 || EVP_DigestSqueeze(md_ctx_, rho_pp_.v, sizeof rho_pp_.v) != 1) {
            return false;
        }
        to_ntt(s1_hat_, key_.s1.poly, l_);
        to_ntt(s2_hat_, key_.s2.poly, k_);
        to_ntt(t0_hat_, key_.t0.poly, k_);
        return true;
    }

    // y = ExpandMask(rho'', kappa), w = A y, w1 = HighBits(w) packed.
    [[nodiscard]] bool commit() noexcept {
        ML_DSA_POLY_VECTOR y = vec(y_, l_);
        if (kvrl_ml_dsa_sampling_ops()->mask_vector(&y, rho_pp_.v, kappa_, static_cast<uint32_t>(p_.gamma1), md_ctx_,
                                                    key_.shake256_md) == 0) {
            return false;
        }
        to_ntt(y_hat_, y_, l_);
        ML_DSA_POLY_MATRIX a{a_, static_cast<uint32_t>(k_), static_cast<uint32_t>(l_)};
        ML_DSA_POLY_VECTOR yh = vec(y_hat_, l_), w = vec(w_, k_);
        kvrl_ml_dsa_matrix_times_vector(&a, &yh, &w);
        for (size_t i = 0; i < k_; ++i) {
            kvrl_ml_dsa_poly_from_ntt(&w_[i]);
            for (size_t n = 0; n < kN; ++n) {
                w1_[i].coeff[n] = high_bits(w_[i].coeff[n], gamma2_);
            }
        }
        ML_DSA_POLY_VECTOR w1 = vec(w1_, k_);
        static_cast<void>(kvrl_ml_dsa_encode_w1(&w1, gamma2_, w1_packed_, w1_bytes(p_)));
        return true;
    }

    // c-tilde (public: it is published with the signature, and for a
    // rejected attempt it is a hash of w1, which depends on y and A only),
    // c and its transform.
    [[nodiscard]] bool challenge() noexcept {
        const size_t len = static_cast<size_t>(p_.bit_strength) / 4;
        if (!commitment_hash(md_ctx_, key_.shake256_md, c_tilde_.v, len, mu_, w1_packed_, w1_bytes(p_))) {
            return false;
        }
        ct::declassify_range(c_tilde_.v, len);
        if (kvrl_ml_dsa_sample_challenge(c_, c_tilde_.v, len, md_ctx_, key_.shake256_md, p_.tau) == 0) {
            return false;
        }
        kvrl_ml_dsa_poly_to_ntt(c_);
        return true;
    }

    // z = y + c s1 and r0 = LowBits(w - c s2) within their bounds.
    [[nodiscard]] bool respond() noexcept {
        Poly *cs1 = y_hat_;
        product(cs1, s1_hat_, l_);
        product(cs2_, s2_hat_, k_);
        for (size_t j = 0; j < l_; ++j) {
            for (size_t n = 0; n < kN; ++n) {
                z_[j].coeff[n] = add_mod(y_[j].coeff[n], cs1[j].coeff[n]);
            }
        }
        uint32_t r0_norm = 0;
        for (size_t i = 0; i < k_; ++i) {
            for (size_t n = 0; n < kN; ++n) {
                const auto r0 =
                    static_cast<uint32_t>(kvrl_ml_dsa_low_part(sub_mod(w_[i].coeff[n], cs2_[i].coeff[n]), gamma2_));
                const uint32_t mag = ct::Mask<uint32_t>::from_bit(r0 >> 31).select(0 - r0, r0);
                r0_norm = ct::Mask<uint32_t>::less(r0_norm, mag).select(mag, r0_norm);
            }
        }
        const auto beta = static_cast<uint32_t>(p_.beta);
        const auto ok = ct::Mask<uint32_t>::less(infinity_norm(z_, l_), static_cast<uint32_t>(p_.gamma1) - beta) &
                        ct::Mask<uint32_t>::less(r0_norm, gamma2_ - beta);
        return ok.as_bool();
    }

    // ct0 and the hint h = MakeHint(-ct0, w - cs2 + ct0), with ||ct0|| below
    // gamma2 and at most omega ones in h.
    [[nodiscard]] bool make_hints() noexcept {
        Poly *ct0 = w1_;
        product(ct0, t0_hat_, k_);
        uint32_t ones = 0;
        for (size_t i = 0; i < k_; ++i) {
            for (size_t n = 0; n < kN; ++n) {
                const uint32_t bit = kvrl_ml_dsa_hint_bit(ct0[i].coeff[n], cs2_[i].coeff[n], gamma2_, w_[i].coeff[n]);
                h_[i].coeff[n] = bit;
                ones += bit;
            }
        }
        const auto ok = ct::Mask<uint32_t>::less(infinity_norm(ct0, k_), gamma2_) &
                        ~ct::Mask<uint32_t>::less(static_cast<uint32_t>(p_.omega), ones);
        return ok.as_bool();
    }

    void next_attempt() noexcept { kappa_ += static_cast<uint32_t>(l_); }

    // The accepted z and h are the signature: public from here on.
    int encode(uint8_t *sig) noexcept {
        ct::declassify_range(z_, l_ * sizeof(Poly));
        ct::declassify_range(h_, k_ * sizeof(Poly));
        const ML_DSA_SIGNATURE_PARTS parts{vec(z_, l_), vec(h_, k_), c_tilde_.v,
                                           static_cast<size_t>(p_.bit_strength) / 4};
        return kvrl_ml_dsa_encode_signature(&parts, &p_, sig);
    }

  private:
    static void to_ntt(Poly *dst, const Poly *src, size_t count) noexcept {
        std::memcpy(dst, src, count * sizeof(Poly));
        for (size_t i = 0; i < count; ++i) {
            kvrl_ml_dsa_poly_to_ntt(&dst[i]);
        }
    }
    // out[i] = NTT^-1(c-hat o v-hat[i]).
    void product(Poly *out, const Poly *v_hat, size_t count) const noexcept {
        for (size_t i = 0; i < count; ++i) {
            kvrl_ml_dsa_poly_mul_ntt(c_, &v_hat[i], &out[i]);
            kvrl_ml_dsa_poly_from_ntt(&out[i]);
        }
    }

    const ML_DSA_KEY &key_;
    const Params &p_;
    const size_t k_, l_;
    const uint32_t gamma2_;
    const uint8_t *mu_;
    uint8_t *w1_packed_;
    EVP_MD_CTX *md_ctx_;
    Poly *c_, *a_, *s2_hat_, *t0_hat_, *w_, *w1_, *cs2_, *s1_hat_, *y_, *y_hat_, *h_, *z_;
    Wiped<uint8_t[64]> rho_pp_;
    Wiped<uint8_t[64]> c_tilde_;
    uint32_t kappa_ = 0;
};

}  // namespace
}  // namespace kvrl::ml_dsa

namespace dsa = kvrl::ml_dsa;

extern "C" {

EVP_MD_CTX *kvrl_ml_dsa_mu_start(const EVP_MD *shake256, const uint8_t *tr, size_t tr_len, int encode, int prehash,
                                 const uint8_t *ctx, size_t ctx_len) {
    dsa::DigestCtx h(EVP_MD_CTX_new());
    if (h == nullptr || EVP_DigestInit_ex2(h.get(), shake256, nullptr) != 1 ||
        EVP_DigestUpdate(h.get(), tr, tr_len) != 1) {
        return nullptr;
    }
    if (encode == 0) {
        return h.release();
    }
    if (ctx_len > KVRL_ML_DSA_MAX_CONTEXT) {
        return nullptr;
    }
    const uint8_t head[2] = {static_cast<uint8_t>(prehash != 0 ? 1 : 0), static_cast<uint8_t>(ctx_len)};
    if (EVP_DigestUpdate(h.get(), head, sizeof head) != 1 || EVP_DigestUpdate(h.get(), ctx, ctx_len) != 1) {
        return nullptr;
    }
    return h.release();
}

EVP_MD_CTX *kvrl_ml_dsa_mu_start_for_key(const ML_DSA_KEY *key, int encode, const uint8_t *ctx, size_t ctx_len) {
    if (key == nullptr) {
        return nullptr;
    }
    return kvrl_ml_dsa_mu_start(key->shake256_md, key->tr, sizeof key->tr, encode, 0, ctx, ctx_len);
}

int kvrl_ml_dsa_mu_absorb(EVP_MD_CTX *mctx, const uint8_t *msg, size_t msg_len) {
    return EVP_DigestUpdate(mctx, msg, msg_len);
}

int kvrl_ml_dsa_mu_finalize(EVP_MD_CTX *mctx, uint8_t *mu, size_t mu_len) {
    if (mu_len != dsa::kMu) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_BAD_LENGTH);
        return 0;
    }
    return EVP_DigestSqueeze(mctx, mu, mu_len);
}

int kvrl_ml_dsa_sign_message(const ML_DSA_KEY *key, int msg_is_mu, const uint8_t *msg, size_t msg_len,
                             const uint8_t *context, size_t context_len, const uint8_t *rnd, size_t rnd_len, int encode,
                             uint8_t *sig, size_t *sig_len, size_t sig_size) {
    // A private encoding only staged for a later generation or decoding has
    // no vectors yet to sign with.
    if (key->priv_encoding == nullptr || key->s1.poly == nullptr) {
        return 0;
    }
    const dsa::Params &p = *key->params;
    const auto want = static_cast<size_t>(p.sig_len);
    if (sig_len != nullptr) {
        *sig_len = want;
    }
    if (sig == nullptr) {
        return sig_len != nullptr ? 1 : 0;
    }
    if (sig_size < want) {
        return 0;
    }
    kvrl::Wiped<uint8_t[dsa::kMu]> mu;
    dsa::DigestCtx mu_ctx;
    if (!dsa::message_mu(mu.v, mu_ctx, *key, msg_is_mu, msg, msg_len, context, context_len, encode,
                         "ml_dsa_sign_internal")) {
        return 0;
    }
    const size_t w1_len = dsa::w1_bytes(p);
    kvrl::Owned<uint8_t, kvrl::free_block> w1(static_cast<uint8_t *>(KVRL_MALLOC(w1_len)));
    dsa::WorkBlock work(dsa::Signer::work_polys(p), true);
    dsa::DigestCtx md_ctx(EVP_MD_CTX_new());
    int ok = 0;
    if (w1 != nullptr && work.polys != nullptr && md_ctx != nullptr) {
        dsa::Signer s(*key, mu.v, work.polys, w1.get(), md_ctx.get());
        // No limit on the attempts: each is rejected with a probability
        // that the parameter sets keep small.
        bool going = s.prepare(rnd, rnd_len);
        while (going) {
            if (!s.commit() || !s.challenge()) {
                going = false;
            } else if (s.respond() && s.make_hints()) {
                ok = s.encode(sig);
                going = false;
            } else {
                s.next_attempt();
            }
        }
    }
    if (w1 != nullptr) {
        KOVREL_mem_wipe(w1.get(), w1_len);
    }
    return ok;
}

int kvrl_ml_dsa_verify_message(const ML_DSA_KEY *key, int msg_is_mu, const uint8_t *msg, size_t msg_len,
                               const uint8_t *context, size_t context_len, int encode, const uint8_t *sig,
                               size_t sig_len) {
    if (key->pub_encoding == nullptr) {
        return 0;
    }
    const dsa::Params &p = *key->params;
    kvrl::Wiped<uint8_t[dsa::kMu]> mu;
    dsa::DigestCtx mu_ctx;
    if (!dsa::message_mu(mu.v, mu_ctx, *key, msg_is_mu, msg, msg_len, context, context_len, encode,
                         "ml_dsa_verify_internal")) {
        return 0;
    }
    if (sig_len != static_cast<size_t>(p.sig_len)) {
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_BAD_LENGTH, __FILE__, __LINE__, "ml_dsa_verify_internal", nullptr);
        return 0;
    }
    const auto k = static_cast<size_t>(p.k), l = static_cast<size_t>(p.l);
    const size_t w1_len = dsa::w1_bytes(p);
    kvrl::Owned<uint8_t, kvrl::free_block> w1(static_cast<uint8_t *>(KVRL_MALLOC(w1_len)));
    // k l + 3k + 2l + 1 polynomials, public data all of them.
    dsa::WorkBlock work(k * l + 3 * k + 2 * l + 1, false);
    dsa::DigestCtx md_ctx(EVP_MD_CTX_new());
    if (w1 == nullptr || work.polys == nullptr || md_ctx == nullptr) {
        return 0;
    }
    dsa::Poly *c = work.polys, *a_hat = c + 1, *h = a_hat + k * l, *z = h + k, *w = z + l, *t = w + k;
    uint8_t c_tilde[64];
    const size_t c_len = static_cast<size_t>(p.bit_strength) / 4;
    ML_DSA_SIGNATURE_PARTS parts{dsa::vec(z, l), dsa::vec(h, k), c_tilde, c_len};
    if (kvrl_ml_dsa_decode_signature(&parts, sig, sig_len, &p) == 0) {
        return 0;
    }
    ML_DSA_POLY_MATRIX a{a_hat, static_cast<uint32_t>(k), static_cast<uint32_t>(l)};
    if (kvrl_ml_dsa_sampling_ops()->matrix(md_ctx.get(), key->shake128_md, key->rho, &a) == 0 ||
        kvrl_ml_dsa_sample_challenge(c, c_tilde, c_len, md_ctx.get(), key->shake256_md, p.tau) == 0) {
        return 0;
    }
    kvrl_ml_dsa_poly_to_ntt(c);
    // t' = c-hat o NTT(t1 2^d).
    for (size_t i = 0; i < k; ++i) {
        for (size_t n = 0; n < dsa::kN; ++n) {
            t[i].coeff[n] = key->t1.poly[i].coeff[n] << KVRL_ML_DSA_D;
        }
        kvrl_ml_dsa_poly_to_ntt(&t[i]);
        kvrl_ml_dsa_poly_mul_ntt(c, &t[i], &t[i]);
    }
    const uint32_t z_norm = dsa::infinity_norm(z, l);
    for (size_t j = 0; j < l; ++j) {
        kvrl_ml_dsa_poly_to_ntt(&z[j]);
    }
    // w'_approx = NTT^-1(A-hat z-hat - t'), then w1' = UseHint(h, w'_approx).
    ML_DSA_POLY_VECTOR zv = dsa::vec(z, l), wv = dsa::vec(w, k);
    kvrl_ml_dsa_matrix_times_vector(&a, &zv, &wv);
    const auto gamma2 = static_cast<uint32_t>(p.gamma2);
    for (size_t i = 0; i < k; ++i) {
        for (size_t n = 0; n < dsa::kN; ++n) {
            w[i].coeff[n] = dsa::sub_mod(w[i].coeff[n], t[i].coeff[n]);
        }
        kvrl_ml_dsa_poly_from_ntt(&w[i]);
        for (size_t n = 0; n < dsa::kN; ++n) {
            w[i].coeff[n] = kvrl_ml_dsa_apply_hint(h[i].coeff[n], w[i].coeff[n], gamma2);
        }
    }
    static_cast<void>(kvrl_ml_dsa_encode_w1(&wv, gamma2, w1.get(), w1_len));
    uint8_t c_check[64];
    if (!dsa::commitment_hash(md_ctx.get(), key->shake256_md, c_check, c_len, mu.v, w1.get(), w1_len)) {
        return 0;
    }
    return z_norm < static_cast<uint32_t>(p.gamma1 - p.beta) && std::memcmp(c_check, c_tilde, c_len) == 0 ? 1 : 0;
}

}  // extern "C"
