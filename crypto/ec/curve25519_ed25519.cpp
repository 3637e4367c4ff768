// Ed25519, Ed25519ctx and Ed25519ph (RFC 8032 section 5.1) over the
// edwards25519 group, with SHA-512 from the library context's providers.
// Nothing here raises an error: each operation answers 1 or 0 and its
// caller reports.
#include <kovrel/evp.h>

#include "internal/curve25519.h"

#include "internal/ct.h"
#include "internal/mem.h"
#include "internal/owned.h"

#include <cstring>

namespace kvrl::curve25519 {
namespace {

// The dom2 prefix of RFC 8032 section 5.1, hashed before the context.
constexpr char kDomPrefix[] = "SigEd25519 no Ed25519 collisions";
static_assert(sizeof kDomPrefix == 33);

// The low 16 bytes of L, least significant first.
constexpr uint8_t kOrderLow[16] = {0xED, 0xD3, 0xF5, 0x5C, 0x1A, 0x63, 0x12, 0x58,
                                   0xD6, 0x9C, 0xF7, 0xA2, 0xDE, 0xF9, 0xDE, 0x14};

// RFC 8032 section 5.1.5: the low three bits cleared, bit 255 cleared and
// bit 254 set.
void clamp(uint8_t a[32]) noexcept {
    a[0] &= 0xF8;
    a[31] &= 0x3F;
    a[31] |= 0x40;
}

// The variant's settings with the context already normalised (a null
// context has length 0).
struct Variant {
    bool prefix, prehash;
    const uint8_t *context;
    size_t context_len;
};

// The context rules: a required context is not empty, and only the
// prefixed variants take one.
[[nodiscard]] bool take_variant(Variant &v, uint8_t prefix, uint8_t prehash, uint8_t context_required,
                                const uint8_t *context, size_t context_len) noexcept {
    v.prefix = prefix != 0;
    v.prehash = prehash != 0;
    v.context = context;
    v.context_len = context_len & (size_t(0) - size_t(context != nullptr));
    if (context_required != 0 && v.context_len == 0) {
        return false;
    }
    return v.prefix || v.context_len == 0;
}

// Starts SHA-512 on ctx and hashes dom2(flag, context) when the variant has
// a prefix.
[[nodiscard]] bool hash_init(EVP_MD_CTX *ctx, const EVP_MD *md, const Variant &v) noexcept {
    if (!EVP_DigestInit_ex(ctx, md, nullptr)) {
        return false;
    }
    if (!v.prefix) {
        return true;
    }
    if (v.context_len > 255) {
        return false;
    }
    // The text with its terminator; the 32 bytes before it are hashed.
    char prefix_text[sizeof kDomPrefix];
    std::memcpy(prefix_text, kDomPrefix, sizeof kDomPrefix);
    const uint8_t tail[2] = {static_cast<uint8_t>(v.prehash ? 1 : 0), static_cast<uint8_t>(v.context_len)};
    return EVP_DigestUpdate(ctx, prefix_text, 32) && EVP_DigestUpdate(ctx, tail, 2) &&
           EVP_DigestUpdate(ctx, v.context, v.context_len);
}

// S < L for the little-endian S of a signature.  Variable time: S is public.
[[nodiscard]] bool scalar_in_range(const uint8_t s[32]) noexcept {
    if (s[31] < 0x10) {
        return true;
    }
    if (s[31] > 0x10) {
        return false;
    }
    static constexpr uint8_t kZero[15] = {};
    if (std::memcmp(s + 16, kZero, 15) != 0) {
        return false;
    }
    for (int i = 15; i >= 0; --i) {
        if (s[i] < kOrderLow[i]) {
            return true;
        }
        if (s[i] > kOrderLow[i]) {
            return false;
        }
    }
    return false;  // S = L
}

int ed25519_derive_public(KVRL_LIB_CTX *libctx, uint8_t out[32], const uint8_t priv[32], const char *propq) noexcept {
    kvrl::own::Md md(EVP_MD_fetch(libctx, "SHA512", propq));
    if (md == nullptr) {
        return 0;
    }
    Wiped<uint8_t[64]> az;
    if (!EVP_Digest(priv, 32, az.v, nullptr, md.get(), nullptr)) {
        return 0;
    }
    clamp(az.v);
    Wiped<ed25519_point_ext> A;
    ed25519_base_mul(A.v, az.v);
    ed25519_point_encode(out, A.v);
    return 1;
}

int ed25519_sign(uint8_t sig[64], const uint8_t *msg, size_t msg_len, const uint8_t pub[32], const uint8_t priv[32],
                 uint8_t prefix, uint8_t prehash, uint8_t context_required, const uint8_t *context, size_t context_len,
                 KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    kvrl::own::Md md(EVP_MD_fetch(libctx, "SHA512", propq));
    kvrl::own::MdCtx ctx(EVP_MD_CTX_new());
    Variant v;
    if (!take_variant(v, prefix, prehash, context_required, context, context_len) || md == nullptr || ctx == nullptr) {
        return 0;
    }
    // The expanded key: the secret scalar a, then the nonce prefix.
    Wiped<uint8_t[64]> az, r;
    if (!EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) || !EVP_DigestUpdate(ctx.get(), priv, 32) ||
        !EVP_DigestFinal_ex(ctx.get(), az.v, nullptr)) {
        return 0;
    }
    clamp(az.v);
    // r = H(dom2 || prefix || M) mod L and R = r B.
    if (!hash_init(ctx.get(), md.get(), v) || !EVP_DigestUpdate(ctx.get(), az.v + 32, 32) ||
        !EVP_DigestUpdate(ctx.get(), msg, msg_len) || !EVP_DigestFinal_ex(ctx.get(), r.v, nullptr)) {
        return 0;
    }
    sc25519_reduce(r.v);
    {
        Wiped<ed25519_point_ext> R;
        ed25519_base_mul(R.v, r.v);
        ed25519_point_encode(sig, R.v);
    }
    // k = H(dom2 || R || A || M) mod L and S = k a + r.
    uint8_t k[64];
    if (!hash_init(ctx.get(), md.get(), v) || !EVP_DigestUpdate(ctx.get(), sig, 32) ||
        !EVP_DigestUpdate(ctx.get(), pub, 32) || !EVP_DigestUpdate(ctx.get(), msg, msg_len) ||
        !EVP_DigestFinal_ex(ctx.get(), k, nullptr)) {
        return 0;
    }
    sc25519_reduce(k);
    sc25519_muladd(sig + 32, k, az.v, r.v);
    return 1;
}

int ed25519_verify(const uint8_t *msg, size_t msg_len, const uint8_t sig[64], const uint8_t pub[32], uint8_t prefix,
                   uint8_t prehash, uint8_t context_required, const uint8_t *context, size_t context_len,
                   KVRL_LIB_CTX *libctx, const char *propq) noexcept {
    Variant v;
    if (!take_variant(v, prefix, prehash, context_required, context, context_len) || !scalar_in_range(sig + 32)) {
        return 0;
    }
    ed25519_point_ext A;
    if (ed25519_point_decode(A, pub) != 0) {
        return 0;
    }
    fe25519_neg(A.X, A.X);  // -A
    fe25519_neg(A.T, A.T);
    kvrl::own::Md md(EVP_MD_fetch(libctx, "SHA512", propq));
    if (md == nullptr) {
        return 0;
    }
    kvrl::own::MdCtx ctx(EVP_MD_CTX_new());
    uint8_t h[64];
    if (ctx == nullptr || !hash_init(ctx.get(), md.get(), v) || !EVP_DigestUpdate(ctx.get(), sig, 32) ||
        !EVP_DigestUpdate(ctx.get(), pub, 32) || !EVP_DigestUpdate(ctx.get(), msg, msg_len) ||
        !EVP_DigestFinal_ex(ctx.get(), h, nullptr)) {
        return 0;
    }
    sc25519_reduce(h);
    // R is never decoded: S B - k A must encode to R's bytes exactly, so a
    // non-canonical R never verifies, and there is no cofactor.
    ed25519_point_proj P;
    ed25519_double_mul_vartime(P, h, A, sig + 32);
    uint8_t check[32];
    ed25519_point_encode(check, P);
    return CRYPTO_mem_differ(check, sig, 32) == 0 ? 1 : 0;
}

}  // namespace
}  // namespace kvrl::curve25519

int kvrl_ed25519_derive_public(KVRL_LIB_CTX *libctx, uint8_t out[32], const uint8_t priv[32], const char *propq) {
    return kvrl::curve25519::ed25519_derive_public(libctx, out, priv, propq);
}

int kvrl_ed25519_sign_message(uint8_t sig[64], const uint8_t *msg, size_t msg_len, const uint8_t pub[32],
                              const uint8_t priv[32], uint8_t prefix, uint8_t prehash, uint8_t context_required,
                              const uint8_t *context, size_t context_len, KVRL_LIB_CTX *libctx, const char *propq) {
    return kvrl::curve25519::ed25519_sign(sig, msg, msg_len, pub, priv, prefix, prehash, context_required, context,
                                          context_len, libctx, propq);
}

int kvrl_ed25519_verify_signature(const uint8_t *msg, size_t msg_len, const uint8_t sig[64], const uint8_t pub[32],
                                  uint8_t prefix, uint8_t prehash, uint8_t context_required, const uint8_t *context,
                                  size_t context_len, KVRL_LIB_CTX *libctx, const char *propq) {
    return kvrl::curve25519::ed25519_verify(msg, msg_len, sig, pub, prefix, prehash, context_required, context,
                                            context_len, libctx, propq);
}
