// The ML-DSA byte formats (FIPS 204 section 7.2): public and private keys,
// signatures with their hint encoding, w1 for the commitment hash.
#include "ml_dsa_local.h"

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/packet.h"

#include <cstring>

namespace kvrl::ml_dsa {
namespace {

// Widths of a stored t1 and t0 coefficient. kT0Bound is 4096, so the 13-bit values 0 to 8191 stand
// for 4096 down to -4095 and no bit pattern is left over.
constexpr unsigned kT1Bits = 10;
constexpr unsigned kT0Bits = 13;
constexpr uint32_t kT0Bound = 1u << (kT0Bits - 1);

// Packs the values lowest bit first. There is no mask, so each value must be below 2^W, or its
// high bits would run into the next one. At most 7 bits wait in acc between values, so even W = 20
// needs only 27 of its 32 bits. With W = 10 and the values 1, 1 the first two bytes are 0x01 and
// 0x04, and four bits stay behind for the third value.
template <unsigned W>
void pack_bits(uint8_t *out, const uint32_t *in) noexcept {
    uint32_t acc = 0;
    unsigned bits = 0;
    for (size_t i = 0; i < kN; ++i) {
        acc |= in[i] << bits;
        bits += W;
        while (bits >= 8) {
            *out++ = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
}

// The inverse of pack_bits. A byte is fetched only while fewer than W bits are waiting, so exactly
// 32 * W bytes are read and none beyond the polynomial.
template <unsigned W>
void unpack_bits(uint32_t *out, const uint8_t *in) noexcept {
    uint32_t acc = 0;
    unsigned bits = 0;
    for (size_t i = 0; i < kN; ++i) {
        while (bits < W) {
            acc |= uint32_t{*in++} << bits;
            bits += 8;
        }
        out[i] = acc & ((1u << W) - 1);
        acc >>= W;
        bits -= W;
    }
}

// Turns a runtime width into a template argument, so that shifts and masks in the packing loops
// are constants. The default shares the 20-bit case, so callers must pass one of the listed
// widths.
template <class F>
void with_width(unsigned w, F f) noexcept {
    switch (w) {
    case 3:
        f.template operator()<3>();
        break;
    case 4:
        f.template operator()<4>();
        break;
    case 6:
        f.template operator()<6>();
        break;
    case 10:
        f.template operator()<10>();
        break;
    case 13:
        f.template operator()<13>();
        break;
    case 18:
        f.template operator()<18>();
        break;
    case 20:
    default:
        f.template operator()<20>();
        break;
    }
}

// 256 coefficients of w bits fill whole bytes: 320 for t1 at 10 bits, 416 for t0 at 13 bits.
size_t poly_bytes(unsigned w) noexcept { return 32 * size_t{w}; }

// Unpacks count secret polynomials of eta, checking every group of values
// before it is taken: a stored value above 2 eta (FIPS 204 algorithm 25's
// range) ends decoding.  Only that verdict leaves constant time; a valid
// key never takes the early exit.
[[nodiscard]] bool unpack_eta(Poly *p, size_t count, const uint8_t *&in, int eta) noexcept {
    // For eta = 2 a value takes 3 bits and 5, 6 and 7 are refused; for eta = 4 it takes 4 bits and
    // 9 to 15 are refused.
    const unsigned w = eta_bits(eta);
    const size_t group = w == 4 ? 2 : 8;  // the values of one or three bytes
    const auto bound = static_cast<uint32_t>(eta);
    for (size_t i = 0; i < count; ++i) {
        unpack_plain(p[i], in, w);
        for (size_t g = 0; g < kN; g += group) {
            // The verdicts of a group are merged before the branch, so the early exit tells which
            // group of whole bytes was bad but not which value in it.
            uint32_t bad = 0;
            for (size_t j = g; j < g + group; ++j) {
                bad |= ct::Mask<uint32_t>::less(2 * bound, p[i].coeff[j]).value();
            }
            if (ct::declassify(bad) != 0) {
                return false;
            }
            for (size_t j = g; j < g + group; ++j) {
                // Stored values are eta minus the coefficient. With eta = 2 a stored 4 gives -2,
                // which wraps in uint32_t until lift brings it back to a residue modulo q.
                p[i].coeff[j] = lift(bound - p[i].coeff[j]);
            }
        }
        in += poly_bytes(w);
    }
    // Since in moves on after each accepted polynomial, a second call continues where the first
    // stopped. After a false return p is partly converted and must not be used.
    return true;
}

// A fixed writer over exactly len bytes at out (no length prefix).
[[nodiscard]] bool writer_over(KVRL_PKT_WRITER &w, uint8_t *out, size_t len) noexcept {
    return kvrl_pkt_writer_init_fixed(&w, out, len, 0) == 1;
}

// Claims room for one packed polynomial of w bits and packs it there.
[[nodiscard]] bool put_plain(KVRL_PKT_WRITER &w, const Poly &p, unsigned bits) noexcept {
    // The claim reserves the bytes inside the writer's own buffer, so packing goes straight to its
    // final place without a copy.
    unsigned char *dst = nullptr;
    if (kvrl_pkt_writer_claim(&w, poly_bytes(bits), &dst) != 1) {
        return false;
    }
    pack_plain(dst, p, bits);
    return true;
}
[[nodiscard]] bool put_centred(KVRL_PKT_WRITER &w, const Poly &p, uint32_t bound, unsigned bits) noexcept {
    unsigned char *dst = nullptr;
    if (kvrl_pkt_writer_claim(&w, poly_bytes(bits), &dst) != 1) {
        return false;
    }
    pack_centred(dst, p, bound, bits);
    return true;
}

// Whether the writer holds exactly len bytes; it is finished either way.
[[nodiscard]] bool finish_at(KVRL_PKT_WRITER &w, bool ok, size_t len) noexcept {
    size_t total = 0;
    // The exact total catches an encoding that came out short, which no single write would report.
    ok = ok && kvrl_pkt_writer_total(&w, &total) == 1 && total == len;
    // The finish call stands before ok so that it also runs after an earlier failure.
    return kvrl_pkt_writer_finish(&w) == 1 && ok;
}

}  // namespace

// For values that are already in 0 to 2^w - 1, such as t1 and w1. Signed ranges go through
// pack_centred.
void pack_plain(uint8_t *out, const Poly &p, unsigned w) noexcept {
    with_width(w, [&]<unsigned W>() { pack_bits<W>(out, p.coeff); });
}

void unpack_plain(Poly &p, const uint8_t *in, unsigned w) noexcept {
    with_width(w, [&]<unsigned W>() { unpack_bits<W>(p.coeff, in); });
}

// Maps a coefficient from -bound to bound, held modulo q, to bound minus it, which is never
// negative. With bound 2 the coefficient q - 1, meaning -1, is stored as 3. The mapped values need
// a copy because p must stay as it is.
void pack_centred(uint8_t *out, const Poly &p, uint32_t bound, unsigned w) noexcept {
    Scratch<Poly> v;
    for (size_t i = 0; i < kN; ++i) {
        v.v.coeff[i] = lift(bound - p.coeff[i]);
    }
    pack_plain(out, v.v, w);
}

// x to bound - x undoes itself, so this is the same step after unpacking. There is no range check:
// for t0 and z the bound is half of 2^w and every bit pattern is a valid value. The eta widths do
// have invalid patterns and go through unpack_eta.
void unpack_centred(Poly &p, const uint8_t *in, uint32_t bound, unsigned w) noexcept {
    unpack_plain(p, in, w);
    for (uint32_t &v : p.coeff) {
        v = lift(bound - v);
    }
}

// One-shot hash of a single input. Each call initialises the context anew, so callers can pass the
// same one again and again.
bool shake(EVP_MD_CTX *ctx, const EVP_MD *md, const uint8_t *in, size_t in_len, uint8_t *out, size_t out_len) noexcept {
    return EVP_DigestInit_ex2(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, in, in_len) == 1 &&
           EVP_DigestSqueeze(ctx, out, out_len) == 1;
}

}  // namespace kvrl::ml_dsa

namespace dsa = kvrl::ml_dsa;

extern "C" {

// Writes rho, then t1, for example 32 + 4 * 320 = 1312 bytes when k is 4. Both must be set in the
// key beforehand.
int kvrl_ml_dsa_encode_public_key(ML_DSA_KEY *key) {
    const dsa::Params &p = *key->params;
    const auto len = static_cast<size_t>(p.pk_len);
    auto *out = static_cast<uint8_t *>(KVRL_MALLOC(len));
    if (out == nullptr) {
        return 0;
    }
    KVRL_PKT_WRITER w;
    bool ok = dsa::writer_over(w, out, len) && kvrl_pkt_writer_put_data(&w, key->rho, KVRL_ML_DSA_RHO_BYTES) == 1;
    for (uint32_t i = 0; ok && i < key->t1.num_poly; ++i) {
        ok = dsa::put_plain(w, key->t1.poly[i], dsa::kT1Bits);
    }
    if (!dsa::finish_at(w, ok, len)) {
        KVRL_FREE(out);
        return 0;
    }
    // The old encoding is given up only once the new one is complete, so a failed call leaves the
    // key as it was.
    KVRL_FREE(key->pub_encoding);
    key->pub_encoding = out;
    return 1;
}

// Lays out rho, K, tr, s1, s2 and t0 in that order, which kvrl_ml_dsa_sk_decode reads back. tr
// must already be computed, so key generation encodes and hashes the public key first.
int kvrl_ml_dsa_encode_private_key(ML_DSA_KEY *key) {
    const dsa::Params &p = *key->params;
    const auto len = static_cast<size_t>(p.sk_len);
    // The encoding holds secrets, so it lives in secure memory and is wiped on release, also when
    // a write fails halfway.
    auto *out = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(len, __FILE__, __LINE__));
    if (out == nullptr) {
        return 0;
    }
    const unsigned w = dsa::eta_bits(p.eta);
    const auto eta = static_cast<uint32_t>(p.eta);
    KVRL_PKT_WRITER pw;
    bool ok = dsa::writer_over(pw, out, len) && kvrl_pkt_writer_put_data(&pw, key->rho, KVRL_ML_DSA_RHO_BYTES) == 1 &&
              kvrl_pkt_writer_put_data(&pw, key->K, KVRL_ML_DSA_K_BYTES) == 1 &&
              kvrl_pkt_writer_put_data(&pw, key->tr, KVRL_ML_DSA_TR_BYTES) == 1;
    for (const ML_DSA_POLY_VECTOR *v : {&key->s1, &key->s2}) {
        for (uint32_t i = 0; ok && i < v->num_poly; ++i) {
            ok = dsa::put_centred(pw, v->poly[i], eta, w);
        }
    }
    for (uint32_t i = 0; ok && i < key->t0.num_poly; ++i) {
        ok = dsa::put_centred(pw, key->t0.poly[i], dsa::kT0Bound, dsa::kT0Bits);
    }
    if (!dsa::finish_at(pw, ok, len)) {
        CRYPTO_secure_mem_wipe_release(out, len, __FILE__, __LINE__);
        return 0;
    }
    CRYPTO_secure_mem_wipe_release(key->priv_encoding, len, __FILE__, __LINE__);
    key->priv_encoding = out;
    return 1;
}

// pkDecode (FIPS 204 algorithm 23): every 10-bit value is a valid t1; tr
// is the key's SHAKE-256 of the whole encoding.
int kvrl_ml_dsa_read_public_key(ML_DSA_KEY *key, const uint8_t *in, size_t in_len) {
    const dsa::Params &p = *key->params;
    // Only a key without encodings is filled, so a staged private key cannot end up beside an
    // unrelated public one.
    if (key->priv_encoding != nullptr || key->pub_encoding != nullptr || in_len != static_cast<size_t>(p.pk_len) ||
        kvrl_ml_dsa_alloc_public_vector(key) == 0) {
        return 0;
    }
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
    if (mctx == nullptr) {
        return 0;
    }
    std::memcpy(key->rho, in, KVRL_ML_DSA_RHO_BYTES);
    const uint8_t *q = in + KVRL_ML_DSA_RHO_BYTES;
    for (uint32_t i = 0; i < key->t1.num_poly; ++i, q += dsa::poly_bytes(dsa::kT1Bits)) {
        dsa::unpack_plain(key->t1.poly[i], q, dsa::kT1Bits);
    }
    if (!dsa::shake(mctx.get(), key->shake256_md, in, in_len, key->tr, KVRL_ML_DSA_TR_BYTES)) {
        return 0;
    }
    // The encoding is set last because its presence is what marks the public part as there. After
    // an earlier failure rho and t1 may be filled while the key still counts as having no public
    // key.
    key->pub_encoding = static_cast<uint8_t *>(KOVREL_mem_clone(in, in_len, __FILE__, __LINE__));
    return key->pub_encoding != nullptr ? 1 : 0;
}

// skDecode (FIPS 204 algorithm 25) and the checks that the key is one.
int kvrl_ml_dsa_sk_decode(ML_DSA_KEY *key, const uint8_t *in, size_t in_len) {
    const dsa::Params &p = *key->params;
    // The seed is dropped before any check, so it is gone even when the call returns 0.
    CRYPTO_secure_mem_wipe_release(key->seed, KVRL_ML_DSA_SEED_BYTES, __FILE__, __LINE__);
    key->seed = nullptr;
    // in may be the key's own staged buffer; any other private encoding already in the key is
    // refused.
    if (key->pub_encoding != nullptr || (key->priv_encoding != nullptr && key->priv_encoding != in) ||
        in_len != static_cast<size_t>(p.sk_len) || kvrl_ml_dsa_alloc_private_vectors(key) == 0) {
        return 0;
    }
    const uint8_t *q = in;
    std::memcpy(key->rho, q, KVRL_ML_DSA_RHO_BYTES);
    q += KVRL_ML_DSA_RHO_BYTES;
    std::memcpy(key->K, q, KVRL_ML_DSA_K_BYTES);
    q += KVRL_ML_DSA_K_BYTES;
    // The stored tr stays local, because key->tr will be computed from the derived public key and
    // the two are compared at the end.
    uint8_t tr[KVRL_ML_DSA_TR_BYTES];
    std::memcpy(tr, q, sizeof tr);
    q += KVRL_ML_DSA_TR_BYTES;
    // unpack_eta moves q past what it read, whereas the t0 loop below has to advance it by itself.
    if (!dsa::unpack_eta(key->s1.poly, key->s1.num_poly, q, p.eta) ||
        !dsa::unpack_eta(key->s2.poly, key->s2.num_poly, q, p.eta)) {
        return 0;
    }
    for (uint32_t i = 0; i < key->t0.num_poly; ++i, q += dsa::poly_bytes(dsa::kT0Bits)) {
        dsa::unpack_centred(key->t0.poly[i], q, dsa::kT0Bound, dsa::kT0Bits);
    }
    if (key->priv_encoding == nullptr) {
        key->priv_encoding = static_cast<uint8_t *>(CRYPTO_secure_mem_alloc(in_len, __FILE__, __LINE__));
        if (key->priv_encoding == nullptr) {
            return 0;
        }
        std::memcpy(key->priv_encoding, in, in_len);
    }
    // The order matters: the check fills key->tr, so the comparison must come second. tr is a hash
    // of public data, so a plain memcmp will do.
    if (kvrl_ml_dsa_check_private_key_parts(key) == 0 || std::memcmp(tr, key->tr, sizeof tr) != 0) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "%s private key does not match its pubkey part", p.alg);
        // This also frees the private encoding. If in was the staged buffer, the caller must not
        // read it after this failure.
        kvrl_ml_dsa_key_clear_material(key);
        return 0;
    }
    return 1;
}

// t0 must be what rho, s1 and s2 give; then t1, the public encoding and tr
// follow from them.
int kvrl_ml_dsa_check_private_key_parts(ML_DSA_KEY *key) {
    // The derived t0 goes to scratch memory for comparison with the decoded one, while t1 goes
    // straight into the key, which must not have one yet.
    const size_t k = static_cast<size_t>(key->params->k);
    const size_t bytes = k * sizeof(dsa::Poly);
    auto *t0 = static_cast<dsa::Poly *>(KVRL_MALLOC(bytes));
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> mctx(EVP_MD_CTX_new());
    if (t0 == nullptr || mctx == nullptr || key->t1.poly != nullptr || kvrl_ml_dsa_alloc_public_vector(key) == 0) {
        KVRL_FREE(t0);
        return 0;
    }
    ML_DSA_POLY_VECTOR t0v = dsa::vec(t0, k);
    int ok = kvrl_ml_dsa_derive_public_vectors(key, mctx.get(), kvrl_ml_dsa_sampling_ops(), &key->t1, &t0v);
    if (ok != 0 && t0v.num_poly == key->t0.num_poly) {
        int differ = 0;
        for (size_t i = 0; i < k; ++i) {
            // Differences are collected over all polynomials without an early exit, so the time
            // taken does not tell where a wrong t0 differs.
            differ |= CRYPTO_mem_differ(&t0[i], &key->t0.poly[i], sizeof(dsa::Poly));
        }
        ok = kvrl::ct::declassify(differ) == 0 ? 1 : 0;
    } else {
        ok = 0;
    }
    // The derived t0 is private key material, so it is wiped as well as freed.
    KVRL_CLEAR_FREE(t0, bytes);
    if (ok == 0 || kvrl_ml_dsa_encode_public_key(key) == 0) {
        return 0;
    }
    // t1 was computed from secrets but is public, so it and its encoding are declassified before
    // tr is hashed from them.
    kvrl::ct::declassify_range(key->t1.poly, key->t1.num_poly * sizeof(dsa::Poly));
    kvrl::ct::declassify_range(key->pub_encoding, static_cast<size_t>(key->params->pk_len));
    return dsa::shake(mctx.get(), key->shake256_md, key->pub_encoding, static_cast<size_t>(key->params->pk_len),
                      key->tr, KVRL_ML_DSA_TR_BYTES)
               ? 1
               : 0;
}

// sigEncode (FIPS 204 algorithm 26) with HintBitPack: the hint's indices,
// polynomial after polynomial, and the running totals after them.  The
// signature is public by now, so the hint's zeros may steer the loop.
int kvrl_ml_dsa_encode_signature(const ML_DSA_SIGNATURE_PARTS *sig, const ML_DSA_PARAM_SET *params, uint8_t *out) {
    if (out == nullptr) {
        return 0;
    }
    const auto len = static_cast<size_t>(params->sig_len);
    const auto gamma1 = static_cast<uint32_t>(params->gamma1);
    const unsigned w = dsa::z_bits(gamma1);
    const auto omega = static_cast<size_t>(params->omega);
    KVRL_PKT_WRITER pw;
    bool ok = dsa::writer_over(pw, out, len) && kvrl_pkt_writer_put_data(&pw, sig->c_tilde, sig->c_tilde_len) == 1;
    for (uint32_t i = 0; ok && i < sig->z.num_poly; ++i) {
        ok = dsa::put_centred(pw, sig->z.poly[i], gamma1, w);
    }
    unsigned char *q = nullptr;
    // The hint takes omega index bytes and one total per polynomial. With omega 80 and four
    // polynomials, ones at 3 and 7 in the first and at 0 in the third give the indices 3, 7, 0
    // and, from byte 80 on, the totals 2, 2, 3, 3.
    ok = ok && kvrl_pkt_writer_claim(&pw, omega + sig->hint.num_poly, &q) == 1;
    if (ok) {
        // Unused index bytes must be zero, or the decoder refuses the signature.
        std::memset(q, 0, omega + sig->hint.num_poly);
        size_t n = 0;
        for (uint32_t i = 0; i < sig->hint.num_poly; ++i) {
            for (size_t j = 0; j < dsa::kN; ++j) {
                // Signing keeps the weight at most omega; the bound only
                // keeps a wrong hint from overwriting the totals.
                if (sig->hint.poly[i].coeff[j] != 0 && n < omega) {
                    q[n++] = static_cast<uint8_t>(j);
                }
            }
            q[omega + i] = static_cast<uint8_t>(n);
        }
    }
    if (!dsa::finish_at(pw, ok, len)) {
        // A failed encoding leaves no partial signature in the caller's buffer.
        KOVREL_mem_wipe(out, len);
        return 0;
    }
    return 1;
}

// sigDecode (FIPS 204 algorithm 27) with HintBitUnpack's checks: totals
// that never fall and never pass omega, indices rising within each
// polynomial, unused index bytes zero.
int kvrl_ml_dsa_decode_signature(ML_DSA_SIGNATURE_PARTS *sig, const uint8_t *in, size_t in_len,
                                 const ML_DSA_PARAM_SET *params) {
    const auto gamma1 = static_cast<uint32_t>(params->gamma1);
    const unsigned w = dsa::z_bits(gamma1);
    const auto omega = static_cast<size_t>(params->omega);
    // The caller sets c_tilde_len, both vector sizes and their storage beforehand. For ML-DSA-44
    // this is 32 + 4 * 576 + 80 + 4 = 2420. As the length must match exactly, the reads below need
    // no further bounds checks.
    const size_t want = sig->c_tilde_len + sig->z.num_poly * dsa::poly_bytes(w) + omega + sig->hint.num_poly;
    if (in_len != want) {
        return 0;
    }
    std::memcpy(sig->c_tilde, in, sig->c_tilde_len);
    const uint8_t *q = in + sig->c_tilde_len;
    for (uint32_t i = 0; i < sig->z.num_poly; ++i, q += dsa::poly_bytes(w)) {
        dsa::unpack_centred(sig->z.poly[i], q, gamma1, w);
    }
    // Only the ones are written below, so the rest of the hint has to be zero first.
    std::memset(sig->hint.poly, 0, sig->hint.num_poly * sizeof(ML_DSA_POLYNOMIAL));
    size_t j = 0;
    for (uint32_t i = 0; i < sig->hint.num_poly; ++i) {
        ML_DSA_POLYNOMIAL &h = sig->hint.poly[i];
        const size_t n = q[omega + i];
        // n is the end of this polynomial's indices and j their start. The upper limit keeps the
        // index loop out of the totals; n equal to j means a polynomial without ones.
        if (n < j || n > omega) {
            return 0;
        }
        for (size_t m = j; m < n; ++m) {
            // A strict rise also rules out duplicates. The first index is exempt, since the one
            // before it belongs to another polynomial.
            if (m > j && q[m] <= q[m - 1]) {
                return 0;
            }
            h.coeff[q[m]] = 1;
        }
        j = n;
    }
    // Together with the order check this leaves one accepted encoding per hint, so a signature
    // cannot be altered in its spare bytes and still decode.
    for (size_t m = j; m < omega; ++m) {
        if (q[m] != 0) {
            return 0;
        }
    }
    return 1;
}

int kvrl_ml_dsa_encode_w1(const ML_DSA_POLY_VECTOR *w1, uint32_t gamma2, uint8_t *out, size_t out_len) {
    // w1 has 44 possible values when gamma2 is (q - 1) / 88, which take 6 bits, and 16 when it is
    // (q - 1) / 32, which take 4.
    const unsigned w = dsa::w1_bits(gamma2);
    KVRL_PKT_WRITER pw;
    bool ok = dsa::writer_over(pw, out, out_len);
    for (uint32_t i = 0; ok && i < w1->num_poly; ++i) {
        ok = dsa::put_plain(pw, w1->poly[i], w);
    }
    return kvrl_pkt_writer_finish(&pw) == 1 && ok ? 1 : 0;
}

int kvrl_ml_dsa_unpack_z_poly(ML_DSA_POLYNOMIAL *p, const uint8_t *in, size_t in_len, uint32_t gamma1) {
    const unsigned w = dsa::z_bits(gamma1);
    // More input than one polynomial is accepted and the surplus is ignored; 576 bytes are needed
    // at 18 bits and 640 at 20.
    if (in_len < dsa::poly_bytes(w)) {
        return 0;
    }
    dsa::unpack_centred(*p, in, gamma1, w);
    return 1;
}

}  // extern "C"
