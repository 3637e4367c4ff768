// SM2 signatures (GB/T 32918.2-2016 sections 5 to 7): the identity digest
// Z, the message representative e, signing and verification of e, their
// DER entry points and the private-key range check.
//
// Signing keeps the secrets (k, d and what is made of them) at the order's
// word count, compares k with n - r in constant time and computes s with
// Montgomery products and the group's constant-time inversion.
#include "internal/owned.h"
#include "internal/sm2.h"

#include <kovrel/bn.h>
#include <kovrel/crypto.h>

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"

namespace {

// The identity used when none is given (GB/T 32918.5 section 10).
constexpr uint8_t kDefaultId[] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
// ENTL is two bytes of bits: 8190 bytes is the longest identity.
constexpr size_t kMaxIdLength = 8190;
// Draws of k before signing gives up (each retry has probability about
// 2 / n; only a broken generator gets here).
constexpr int kMaxDraws = 64;

// v big-endian in len bytes, fed to the digest.
[[nodiscard]] bool update_padded(EVP_MD_CTX *md, const BIGNUM *v, unsigned char *buf, int len) {
    // BN_bn2binpad pads with zero bytes on the left, so 5 in 4 bytes is 00 00 00 05, and it
    // returns -1 when v needs more than len bytes. Testing for exactly len keeps a value that does
    // not fit out of the digest. buf must have room for len bytes.
    return BN_bn2binpad(v, buf, len) == len && EVP_DigestUpdate(md, buf, static_cast<size_t>(len)) != 0;
}

// The signature (r, s) on e (GB/T 32918.2 section 6.1 steps A3 to A7).
ECDSA_SIG_VALUE *sm2_sig_gen(const EC_KEY *key, const BIGNUM *e) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    const BIGNUM *d = EC_KEY_get0_private_bn(key);
    const BIGNUM *order = group != nullptr ? EC_GROUP_get0_order_bn(group) : nullptr;
    if (d == nullptr || order == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_PRIVATE_KEY);
        return nullptr;
    }
    auto *mont = const_cast<BN_MONT_CTX *>(EC_GROUP_get_order_mont_ctx(group));
    if (mont == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EC_LIB);
        return nullptr;
    }
    // The temporaries below hold k and values made from d, so they come from a context that draws
    // on the secure heap.
    const kvrl::own::BnCtx ctx(BN_CTX_secure_new_ex(kvrl_ec_key_libctx(key)));
    if (!ctx) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return nullptr;
    }
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *k = BN_CTX_get(ctx.get()), *x1 = BN_CTX_get(ctx.get()), *tmp = BN_CTX_get(ctx.get());
    BIGNUM *fd = BN_CTX_get(ctx.get()), *fr = BN_CTX_get(ctx.get()), *inv = BN_CTX_get(ctx.get());
    BIGNUM *one = BN_CTX_get(ctx.get());
    // r and s are allocated on their own, outside the frame, because on success they are handed to
    // the signature object and outlive ctx.
    kvrl::own::SecretBn r(BN_new()), s(BN_new());
    // Once BN_CTX_get fails, later calls on the same context fail too, so testing the last one
    // taken covers all seven.
    if (one == nullptr || !r || !s) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return nullptr;
    }
    // x1 and fr are not listed: fr is a copy of r, and x1 follows from r and e. The object is
    // declared after frame, so it is destroyed first, while the numbers still belong to the frame.
    const kvrl::bn::ClearedAtExit clear(k, tmp, fd, inv);
    // This n counts machine words, whereas n in the comments is the group order. A 256-bit order
    // has n = 4 with 64-bit words.
    const int n = order->top;
    // d and (1 + d)^-1 as n words (d <= n - 2, so 1 + d is in 2 .. n - 1).
    if (!kvrl::ec::ct_words(fd, d, n) || !BN_set_word(one, 1) || !bn_mod_add_fixed_top(inv, fd, one, order) ||
        kvrl_ec_group_inverse_mod_order(group, inv, inv, ctx.get()) == 0 || !kvrl::ec::ct_words(inv, inv, n)) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return nullptr;
    }
    for (int draw = 0;; ++draw) {
        if (draw == kMaxDraws) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        if (kvrl_bn_priv_rand_range_fixed_top(k, order, 0, ctx.get()) == 0) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        // The comparison further down reads n words of k whatever its value, so k has to be
        // widened to that size first.
        if (!kvrl::ec::ct_words(k, k, n)) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
            return nullptr;
        }
        // r = e + x1 mod n is published, and with it x1.
        if (!kvrl::ec::secret_multiple_x(group, k, x1, ctx.get(), ERR_LIB_SM2, ERR_R_INTERNAL_ERROR, __func__)) {
            return nullptr;
        }
        // e is a whole digest and may exceed the order; BN_mod_add reduces the sum, which puts r
        // in 0 .. order - 1.
        if (BN_mod_add(r.get(), e, x1, order, ctx.get()) == 0) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
            return nullptr;
        }
        // sm2_sig_verify refuses r = 0, so a fresh k is drawn.
        if (BN_is_zero(r.get())) {
            continue;
        }
        // r + k = n gives a signature that gives k away: k against n - r,
        // word by word in constant time.
        if (BN_sub(tmp, order, r.get()) == 0 || !kvrl::ec::ct_words(tmp, tmp, n)) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
            return nullptr;
        }
        // With k = -r mod n, k - r d equals -r (1 + d), so s comes out as -r, which is k itself.
        // For order 11, d = 2, r = 5, k = 6: the inverse of 3 is 4, k - r d = 7, and 7 * 4 = 28 =
        // 6 mod 11.
        const int differ =
            CRYPTO_mem_differ(bn_get_words(k), bn_get_words(tmp), sizeof(BN_ULONG) * static_cast<size_t>(n));
        // The branch depends on a secret, so just the outcome of the comparison is declassified,
        // not k or n - r.
        if (kvrl::ct::declassify(differ) == 0) {
            continue;
        }
        // s = (1 + d)^-1 (k - r d) mod n: (r R x d) / R = r d, then
        // ((k - r d) R x (1 + d)^-1) / R.
        if (!kvrl::ec::ct_words(fr, r.get(), n) || !bn_to_mont_fixed_top(tmp, fr, mont, ctx.get()) ||
            !bn_mul_mont_fixed_top(tmp, tmp, fd, mont, ctx.get()) || !bn_mod_sub_fixed_top(tmp, k, tmp, order) ||
            !bn_to_mont_fixed_top(tmp, tmp, mont, ctx.get()) ||
            !bn_mul_mont_fixed_top(s.get(), tmp, inv, mont, ctx.get())) {
            KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
            return nullptr;
        }
        // s is published.
        kvrl::ct::declassify_range(bn_get_words(s.get()), sizeof(BN_ULONG) * static_cast<size_t>(n));
        // The fixed-top product may carry leading zero words. They have to be dropped before
        // BN_is_zero, which looks at the word count, and before s leaves in the signature.
        bn_correct_top(s.get());
        // s = 0 would be refused by sm2_sig_verify as well, so the loop starts over with a new k.
        if (!BN_is_zero(s.get())) {
            break;
        }
    }
    kvrl::own::EcdsaSig sig(ECDSA_SIG_VALUE_create());
    // ECDSA_SIG_VALUE_set0 takes ownership of r and s only when it succeeds. Until then the
    // SecretBn owners free them, which is why the release calls come after this test and not
    // before.
    if (!sig || ECDSA_SIG_VALUE_set0(sig.get(), r.get(), s.get()) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_ECDSA_LIB);
        return nullptr;
    }
    r.release();
    s.release();
    return sig.release();
}

// GB/T 32918.2 section 7.1 steps B1 to B7, on e.
int sm2_sig_verify(const EC_KEY *key, const ECDSA_SIG_VALUE *sig, const BIGNUM *e) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    const EC_POINT *pub = EC_KEY_get0_public_point(key);
    const BIGNUM *order = group != nullptr ? EC_GROUP_get0_order_bn(group) : nullptr;
    if (order == nullptr || pub == nullptr || sig == nullptr || sig->r == nullptr || sig->s == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const kvrl::own::BnCtx ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(key)));
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *t = ctx ? BN_CTX_get(ctx.get()) : nullptr, *x1 = ctx ? BN_CTX_get(ctx.get()) : nullptr;
    // A failed context leaves both pointers null, so this one test covers the context and both
    // temporaries.
    if (x1 == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return 0;
    }
    const kvrl::own::EcPoint pt(EC_POINT_new(group));
    if (!pt) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EC_LIB);
        return 0;
    }
    const BIGNUM *r = sig->r, *s = sig->s;
    // r and s must both lie in 1 .. order - 1. The final comparison relies on this, since it
    // compares r without reducing it.
    if (BN_cmp(r, BN_value_one()) < 0 || BN_cmp(s, BN_value_one()) < 0 || BN_cmp(order, r) <= 0 ||
        BN_cmp(order, s) <= 0) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_BAD_SIGNATURE);
        return 0;
    }
    if (BN_mod_add(t, r, s, order, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return 0;
    }
    // With t = 0 the public key would drop out of the sum below, and the result would no longer
    // depend on whose key is checked.
    if (BN_is_zero(t)) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_BAD_SIGNATURE);
        return 0;
    }
    // This computes s G + t P, which is (s + t d) G and equals k G for a genuine signature. For
    // order 11, d = 2, r = 5, k = 3: s = 4 * (3 - 10) = 5 mod 11, t = 10, and s + t d = 25 = 3 =
    // k.
    if (EC_POINT_mul(group, pt.get(), s, pub, t, ctx.get()) == 0 ||
        EC_POINT_get_affine_coordinates(group, pt.get(), x1, nullptr, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EC_LIB);
        return 0;
    }
    // t is no longer needed as a scalar and is reused for e + x1 mod n, the value r was made from
    // when signing.
    if (BN_mod_add(t, e, x1, order, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return 0;
    }
    // A plain mismatch returns 0 without queuing an error, while the other ways to get 0 each
    // raise one.
    return BN_cmp(r, t) == 0 ? 1 : 0;
}

// e = digest(Z || msg) as a number, not truncated to the order.
BIGNUM *sm2_compute_msg_hash(const EVP_MD *digest, const EC_KEY *key, const uint8_t *id, size_t id_len,
                             const uint8_t *msg, size_t msg_len) {
    const int md_size = EVP_MD_get_size(digest);
    if (md_size <= 0) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_DIGEST);
        return nullptr;
    }
    const kvrl::own::MdCtx hash(EVP_MD_CTX_new());
    if (!hash) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
        return nullptr;
    }
    // This buffer first holds Z and is then overwritten with the final digest. Both are md_size
    // bytes long.
    unsigned char z[EVP_MAX_MD_SIZE];
    // Only the name and size of the caller's digest are used. The implementation is fetched again
    // by name under the key's own library context and properties.
    const kvrl::own::Md fetched(
        EVP_MD_fetch(kvrl_ec_key_libctx(key), EVP_MD_get0_name(digest), kvrl_ec_key_propq(key)));
    if (!fetched) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return nullptr;
    }
    // The callee has already raised its error, so none is added here.
    if (kvrl_sm2_compute_z_digest(z, fetched.get(), id, id_len, key) == 0) {
        return nullptr;
    }
    // The msg_len test lets an empty message come with a null msg: e is then the digest of Z
    // alone.
    if (EVP_DigestInit(hash.get(), fetched.get()) == 0 ||
        EVP_DigestUpdate(hash.get(), z, static_cast<size_t>(md_size)) == 0 ||
        (msg_len > 0 && EVP_DigestUpdate(hash.get(), msg, msg_len) == 0) ||
        EVP_DigestFinal(hash.get(), z, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
        return nullptr;
    }
    BIGNUM *e = BN_bin2bn(z, md_size, nullptr);
    if (e == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
    }
    return e;
}

}  // namespace

extern "C" {

// Hashes the identity's bit length, the identity, the curve's a and b, the generator and the
// public key, in that order. This ties a signature to the signer's identity, curve and key. Signer
// and verifier must pass the same id, and out must have room for a full digest.
int kvrl_sm2_compute_z_digest(uint8_t *out, const EVP_MD *digest, const uint8_t *id, size_t id_len, const EC_KEY *key) {
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    const EC_POINT *pub = EC_KEY_get0_public_point(key);
    if (group == nullptr || pub == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const kvrl::own::MdCtx hash(EVP_MD_CTX_new());
    if (!hash) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
        return 0;
    }
    const kvrl::own::BnCtx ctx(BN_CTX_new_ex(kvrl_ec_key_libctx(key)));
    const kvrl::bn::Frame frame(ctx.get());
    BIGNUM *v[7] = {};
    for (BIGNUM *&b : v) {
        b = ctx ? BN_CTX_get(ctx.get()) : nullptr;
    }
    BIGNUM *p = v[0], *a = v[1], *b = v[2], *xg = v[3], *yg = v[4], *xa = v[5], *ya = v[6];
    // The seven numbers are taken in order, so ya is null if the context or any earlier request
    // failed.
    if (ya == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return 0;
    }
    if (EVP_DigestInit(hash.get(), digest) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
        return 0;
    }
    // A null id selects the default and ignores id_len. A non-null id with id_len 0 is a different
    // case: the length field is then 0 and no identity bytes are hashed.
    if (id == nullptr) {
        id = kDefaultId;
        id_len = sizeof kDefaultId;
    } else if (id_len > kMaxIdLength) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_ID_TOO_LARGE);
        return 0;
    }
    // The length is hashed in bits, high byte first. The 16-byte default gives 128, bytes 00 80;
    // the limit of 8190 gives 65520, bytes ff f0, which still fits in two bytes.
    const size_t entl = 8 * id_len;
    const unsigned char entl_bytes[2] = {static_cast<unsigned char>(entl >> 8), static_cast<unsigned char>(entl)};
    if (EVP_DigestUpdate(hash.get(), entl_bytes, 2) == 0 ||
        (id_len > 0 && EVP_DigestUpdate(hash.get(), id, id_len) == 0)) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EVP_LIB);
        return 0;
    }
    if (EC_GROUP_get_curve(group, p, a, b, ctx.get()) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_EC_LIB);
        return 0;
    }
    // p is not hashed; it sets the width of the six numbers that are. A 256-bit p gives f = 32, so
    // 192 bytes follow the identity.
    const int f = BN_num_bytes(p);
    const kvrl::OwnedBlock<> buf(static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(f > 0 ? f : 1))));
    // The order of this chain matters: the coordinates are filled in before they are hashed, and
    // a, b, xg, yg, xa, ya must go in exactly this sequence. buf is reused for each. A public key
    // at infinity has no affine coordinates and fails here.
    if (!buf || f == 0 ||
        EC_POINT_get_affine_coordinates(group, EC_GROUP_get0_generator_point(group), xg, yg, ctx.get()) == 0 ||
        EC_POINT_get_affine_coordinates(group, pub, xa, ya, ctx.get()) == 0 ||
        !update_padded(hash.get(), a, buf.get(), f) || !update_padded(hash.get(), b, buf.get(), f) ||
        !update_padded(hash.get(), xg, buf.get(), f) || !update_padded(hash.get(), yg, buf.get(), f) ||
        !update_padded(hash.get(), xa, buf.get(), f) || !update_padded(hash.get(), ya, buf.get(), f) ||
        EVP_DigestFinal(hash.get(), out, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    return 1;
}

// Hashes Z and the message into e, then signs e. The caller owns the result; null means that
// either step failed.
ECDSA_SIG_VALUE *kvrl_sm2_sign_message(const EC_KEY *key, const EVP_MD *digest, const uint8_t *id, size_t id_len,
                                       const uint8_t *msg, size_t msg_len) {
    const kvrl::own::SecretBn e(sm2_compute_msg_hash(digest, key, id, id_len, msg, msg_len));
    return e ? sm2_sig_gen(key, e.get()) : nullptr;
}

// Recomputes e from the same inputs as signing and checks sig against it. Only 1 means a valid
// signature: 0 covers both a mismatch and an internal failure.
int kvrl_sm2_verify_message(const EC_KEY *key, const EVP_MD *digest, const ECDSA_SIG_VALUE *sig, const uint8_t *id,
                            size_t id_len, const uint8_t *msg, size_t msg_len) {
    const kvrl::own::SecretBn e(sm2_compute_msg_hash(digest, key, id, id_len, msg, msg_len));
    return e ? sm2_sig_verify(key, sig, e.get()) : 0;
}

// dgst is taken as e directly and no Z is added, so the caller must already have hashed Z with the
// message. Returns 1 or -1, never 0. The size of sig is not checked; it must have room for the
// whole DER encoding.
int kvrl_sm2_internal_sign(const unsigned char *dgst, int dgstlen, unsigned char *sig, unsigned int *siglen,
                           EC_KEY *key) {
    if (sig == nullptr || siglen == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_PASSED_NULL_PARAMETER);
        return -1;
    }
    const kvrl::own::SecretBn e(BN_bin2bn(dgst, dgstlen, nullptr));
    if (!e) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return -1;
    }
    const kvrl::own::EcdsaSig value(sm2_sig_gen(key, e.get()));
    if (!value) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    // i2d_ECDSA_SIG_VALUE moves the pointer it is given past the bytes written, so it gets a copy.
    unsigned char *p = sig;
    const int n = i2d_ECDSA_SIG_VALUE(value.get(), &p);
    if (n < 0) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_INTERNAL_ERROR);
        return -1;
    }
    *siglen = static_cast<unsigned int>(n);
    return 1;
}

// Returns 1 for a valid signature, 0 when sm2_sig_verify refuses it or fails, and -1 when the
// encoding is bad or memory runs out. Callers must therefore test for 1, not for non-zero. As in
// signing, dgst is e itself.
int kvrl_sm2_internal_verify(const unsigned char *dgst, int dgstlen, const unsigned char *sig, int siglen,
                             EC_KEY *key) {
    kvrl::own::EcdsaSig value(ECDSA_SIG_VALUE_create());
    if (!value) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_ECDSA_LIB);
        return -1;
    }
    const unsigned char *p = sig;
    // Passing a non-null object makes the decoder fill value in place instead of allocating
    // another.
    ECDSA_SIG_VALUE *raw = value.get();
    if (sig == nullptr || siglen < 0 || d2i_ECDSA_SIG_VALUE(&raw, &p, siglen) == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
        return -1;
    }
    // d2i succeeds even when bytes are left over after the structure, so the decoded value is also
    // checked against the whole input of siglen bytes.
    if (!kvrl::ec::is_sole_der(value.get(), sig, siglen)) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_ENCODING);
        return -1;
    }
    const kvrl::own::SecretBn e(BN_bin2bn(dgst, dgstlen, nullptr));
    if (!e) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_BN_LIB);
        return -1;
    }
    return sm2_sig_verify(key, value.get(), e.get());
}

// Accepts d in 1 .. order - 2. The value order - 1 is left out because signing needs the inverse
// of 1 + d, which would be 0 modulo the order. For order 11, 1 to 9 pass and 10 is refused.
int kvrl_sm2_key_private_check(const EC_KEY *key) {
    const EC_GROUP *group = key != nullptr ? EC_KEY_get0_curve_group(key) : nullptr;
    const BIGNUM *d = key != nullptr ? EC_KEY_get0_private_bn(key) : nullptr;
    const BIGNUM *order = group != nullptr ? EC_GROUP_get0_order_bn(group) : nullptr;
    if (d == nullptr || order == nullptr) {
        KVRL_RAISE(ERR_LIB_SM2, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // BN_sub_word changes its operand in place, so it works on a copy and the group's order stays
    // untouched.
    const kvrl::own::SecretBn m(BN_dup(order));
    if (!m || BN_sub_word(m.get(), 1) == 0) {
        return 0;
    }
    if (BN_cmp(d, BN_value_one()) < 0 || BN_cmp(d, m.get()) >= 0) {
        KVRL_RAISE(ERR_LIB_SM2, SM2_R_INVALID_PRIVATE_KEY);
        return 0;
    }
    return 1;
}

}  // extern "C"
