// Ed448 and Ed448ph (RFC 8032 section 5.2) over the internal curve, with
// SHAKE256 from the library context's providers.  Nothing here raises an
// error: each operation answers 1 or 0 and its caller reports.
#include <kovrel/evp.h>

#include "internal/curve448.h"

#include "internal/ct.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace kvrl::curve448 {
namespace {

// Byte length of an encoded point, and also of a private key and of the S half of a signature. A
// signature is R then S, 2 * 57 = 114 bytes, and the same 114 is the length of the SHAKE256
// outputs that are reduced mod l.
constexpr size_t kKeyLen = 57;
constexpr size_t kSigLen = 114;

// RFC 8032 section 5.2.5: the two low bits cleared, the last byte zero and
// bit 447 set.
void clamp(uint8_t h[57]) noexcept {
    // A multiple of 4, the cofactor of edwards448.
    h[0] &= 0xFC;
    h[56] = 0;
    // Byte 55 holds bits 440 to 447, so 0x80 is bit 447.
    h[55] |= 0x80;
}

}  // namespace

// Starts SHAKE256 in ctx and absorbs dom4, leaving ctx open for the caller's own input. ctx must
// not be null. Answers an all-ones mask on success and 0 on failure, so callers test against 0.
mask_t ed448_hash_init_dom(KVRL_LIB_CTX *libctx, EVP_MD_CTX *ctx, uint8_t prehashed, uint8_t for_prehash,
                           const uint8_t *context, size_t context_len, const char *propq) noexcept {
    // dom4 stores the length in one byte: a length of 256 would be written as 0 by the cast below.
    if (context_len > 255) {
        return 0;
    }
    kvrl::own::Md md(EVP_MD_fetch(libctx, "SHAKE256", propq));
    // dom4's flag byte: 2 - (1 if not prehashed) - (1 if not for-prehash).
    const uint8_t tail[2] = {static_cast<uint8_t>(2 - (prehashed == 0 ? 1 : 0) - (for_prehash == 0 ? 1 : 0)),
                             static_cast<uint8_t>(context_len)};
    // The 8 counts the letters of the string without its terminating zero. The chain stops at the
    // first call that fails.
    const bool ok = md != nullptr && EVP_DigestInit_ex(ctx, md.get(), nullptr) &&
                    EVP_DigestUpdate(ctx, "SigEd448", 8) && EVP_DigestUpdate(ctx, tail, 2) &&
                    EVP_DigestUpdate(ctx, context, context_len);
    return ok ? ~mask_t{0} : 0;
}

// SHAKE256 output is a prefix of any longer output for the same input. Key derivation asks for 57
// bytes and signing for 114, yet both get the same scalar bytes from one private key.
mask_t ed448_shake256_oneshot(KVRL_LIB_CTX *libctx, uint8_t *out, size_t out_len, const uint8_t *in, size_t in_len,
                              const char *propq) noexcept {
    kvrl::own::Md md(EVP_MD_fetch(libctx, "SHAKE256", propq));
    kvrl::own::MdCtx ctx(EVP_MD_CTX_new());
    const bool ok = md != nullptr && ctx != nullptr && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) &&
                    EVP_DigestUpdate(ctx.get(), in, in_len) && EVP_DigestFinalXOF(ctx.get(), out, out_len);
    return ok ? ~mask_t{0} : 0;
}

namespace {

// S < l for the 57-byte little-endian S of a signature.  Variable time: S
// is public.
[[nodiscard]] bool scalar_in_range(const uint8_t s[57]) noexcept {
    // l is just below 2^446, so byte 56 stays zero and an S with a nonzero last byte fails at the
    // first comparison.
    uint8_t order[57] = {};
    sc448_to_bytes(order, kOrder);
    for (int i = 56; i >= 0; --i) {
        if (s[i] != order[i]) {
            return s[i] < order[i];
        }
    }
    return false;  // S = l
}

int ed448_derive_public(KVRL_LIB_CTX *libctx, uint8_t out[57], const uint8_t priv[57], const char *propq) noexcept {
    Wiped<uint8_t[kKeyLen]> h;
    if (ed448_shake256_oneshot(libctx, h.v, kKeyLen, priv, kKeyLen, propq) == 0) {
        return 0;
    }
    clamp(h.v);
    // The encoding multiplies by 4: s/4 on the internal curve is s B on
    // edwards448.
    Wiped<sc448> s;
    sc448_from_bytes_wide(s.v, h.v, kKeyLen);
    // Halving is modulo l, which is odd, so it works for odd values too. For s = 12 the two steps
    // give 6, then 3, and the encoding brings back 12 B.
    sc448_halve(s.v, s.v);
    sc448_halve(s.v, s.v);
    Wiped<pt448> P;
    pt448_base_mul(P.v, **g_comb_table, s.v);
    pt448_to_ed448_bytes(out, P.v);
    return 1;
}

// pub must belong to priv, since it is hashed into k as given and not derived again. prehash
// changes only the flag byte of dom4; msg is absorbed as passed. Each failure returns before sig
// is written.
int ed448_sign(KVRL_LIB_CTX *libctx, uint8_t sig[114], const uint8_t *msg, size_t msg_len, const uint8_t pub[57],
               const uint8_t priv[57], const uint8_t *context, size_t context_len, uint8_t prehash,
               const char *propq) noexcept {
    kvrl::own::MdCtx ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) {
        return 0;
    }
    // The expanded key: the secret scalar a, then the nonce prefix.
    Wiped<uint8_t[kSigLen]> expanded, nonce;
    Wiped<sc448> a, r, S;
    if (ed448_shake256_oneshot(libctx, expanded.v, kSigLen, priv, kKeyLen, propq) == 0) {
        return 0;
    }
    clamp(expanded.v);
    // The clamped value is at least 2^447, above l, so it is reduced here.
    sc448_from_bytes_wide(a.v, expanded.v, kKeyLen);
    // r = SHAKE256(dom4 || prefix || M, 114) mod l and R = r B.
    if (ed448_hash_init_dom(libctx, ctx.get(), prehash, 0, context, context_len, propq) == 0 ||
        !EVP_DigestUpdate(ctx.get(), expanded.v + kKeyLen, kKeyLen) || !EVP_DigestUpdate(ctx.get(), msg, msg_len) ||
        !EVP_DigestFinalXOF(ctx.get(), nonce.v, kSigLen)) {
        return 0;
    }
    sc448_from_bytes_wide(r.v, nonce.v, kSigLen);
    uint8_t R[kKeyLen];
    {
        Wiped<sc448> quarter;
        sc448_halve(quarter.v, r.v);
        sc448_halve(quarter.v, quarter.v);
        Wiped<pt448> P;
        pt448_base_mul(P.v, **g_comb_table, quarter.v);
        pt448_to_ed448_bytes(R, P.v);
    }
    // k = SHAKE256(dom4 || R || A || M, 114) mod l and S = k a + r.
    Wiped<uint8_t[kSigLen]> challenge_w;
    uint8_t *challenge = challenge_w.v;
    // The same ctx is started afresh for the second hash, after the nonce has been drawn from it.
    if (ed448_hash_init_dom(libctx, ctx.get(), prehash, 0, context, context_len, propq) == 0 ||
        !EVP_DigestUpdate(ctx.get(), R, kKeyLen) || !EVP_DigestUpdate(ctx.get(), pub, kKeyLen) ||
        !EVP_DigestUpdate(ctx.get(), msg, msg_len) || !EVP_DigestFinalXOF(ctx.get(), challenge, kSigLen)) {
        return 0;
    }
    sc448 k;
    sc448_from_bytes_wide(k, challenge, kSigLen);
    sc448_mul(S.v, k, a.v);
    sc448_add(S.v, S.v, r.v);
    std::memset(sig, 0, kSigLen);
    std::memcpy(sig, R, kKeyLen);
    sc448_to_bytes(sig + kKeyLen, S.v);
    return 1;
}

int ed448_verify(KVRL_LIB_CTX *libctx, const uint8_t *msg, size_t msg_len, const uint8_t sig[114],
                 const uint8_t pub[57], const uint8_t *context, uint8_t context_len, uint8_t prehash,
                 const char *propq) noexcept {
    // Without this check S + l would satisfy the same equation, giving a second signature for one
    // message.
    if (!scalar_in_range(sig + kKeyLen)) {
        return 0;
    }
    pt448 A, R;
    // The decoder answers a mask, all ones for success, so the complement is nonzero exactly when
    // decoding failed.
    if (~pt448_from_ed448_bytes(A, pub) != 0 || ~pt448_from_ed448_bytes(R, sig) != 0) {
        return 0;
    }
    kvrl::own::MdCtx ctx(EVP_MD_CTX_new());
    Wiped<uint8_t[kSigLen]> challenge_w;
    uint8_t *challenge = challenge_w.v;
    if (ctx == nullptr || ed448_hash_init_dom(libctx, ctx.get(), prehash, 0, context, context_len, propq) == 0 ||
        !EVP_DigestUpdate(ctx.get(), sig, kKeyLen) || !EVP_DigestUpdate(ctx.get(), pub, kKeyLen) ||
        !EVP_DigestUpdate(ctx.get(), msg, msg_len) || !EVP_DigestFinalXOF(ctx.get(), challenge, kSigLen)) {
        return 0;
    }
    sc448 k, S;
    sc448_from_bytes_wide(k, challenge, kSigLen);
    // Negating k turns the subtraction into the sum S B + (-k) A that the double multiplication
    // computes.
    sc448_sub(k, kScalarZero, k);
    sc448_from_bytes_wide(S, sig + kKeyLen, kKeyLen);
    // S B - k A, compared with R on the internal curve.
    pt448 P;
    pt448_double_mul_public(P, S, A, k);
    return ct::declassify(pt448_equal(P, R)) != 0 ? 1 : 0;
}

}  // namespace

// Unlike the functions below, this answers a mask, not 1 or 0.
mask_t ed448_public_key_check(const uint8_t *pub, size_t len) noexcept {
    pt448 P;
    return len == kKeyLen && pub != nullptr ? pt448_from_ed448_bytes(P, pub) : 0;
}

}  // namespace kvrl::curve448

int kvrl_ed448_derive_public(KVRL_LIB_CTX *libctx, uint8_t out[57], const uint8_t priv[57], const char *propq) {
    return kvrl::curve448::ed448_derive_public(libctx, out, priv, propq);
}

int kvrl_ed448_sign_message(KVRL_LIB_CTX *libctx, uint8_t sig[114], const uint8_t *msg, size_t msg_len,
                            const uint8_t pub[57], const uint8_t priv[57], const uint8_t *context, size_t context_len,
                            uint8_t prehash, const char *propq) {
    return kvrl::curve448::ed448_sign(libctx, sig, msg, msg_len, pub, priv, context, context_len, prehash, propq);
}

int kvrl_ed448_verify_signature(KVRL_LIB_CTX *libctx, const uint8_t *msg, size_t msg_len, const uint8_t sig[114],
                                const uint8_t pub[57], const uint8_t *context, uint8_t context_len, uint8_t prehash,
                                const char *propq) {
    return kvrl::curve448::ed448_verify(libctx, msg, msg_len, sig, pub, context, context_len, prehash, propq);
}
