// X25519 (RFC 7748 section 5): the Montgomery ladder for shared secrets,
// and public values through the edwards25519 fixed-base multiplication.
#include "internal/curve25519.h"

#include "internal/ct.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>

namespace kvrl::curve25519 {
namespace {

// RFC 7748 section 5: bits 0-2 and 255 cleared, bit 254 set.
void clamp(uint8_t e[32], const uint8_t priv[32]) noexcept {
    std::memcpy(e, priv, 32);
    e[0] &= 0xF8;
    e[31] &= 0x7F;
    e[31] |= 0x40;
}

// The all-zero secret of a peer value of small order.
constexpr uint8_t kZeroSecret[32] = {};

struct Ladder {
    fe25519 x1, x2, z2, x3, z3, tmp0, tmp1;
};

// 255 steps over bits 254..0 of the clamped scalar.  z2 is computed as
// E (BB + 121666 E) with E = AA - BB, which is the RFC's E (AA + a24 E)
// since AA = BB + E.
// CT: one swap per bit, by mask.
void x25519_ladder(Ladder &l, const uint8_t e[32]) noexcept {
    fe25519_one(l.x2);
    fe25519_zero(l.z2);
    l.x3 = l.x1;
    fe25519_one(l.z3);
    uint32_t swap = 0;
    for (int pos = 254; pos >= 0; --pos) {
        const uint32_t b = (e[pos / 8] >> (pos & 7)) & 1;
        swap ^= b;
        fe25519_cswap(l.x2, l.x3, swap);
        fe25519_cswap(l.z2, l.z3, swap);
        swap = b;
        fe25519_sub(l.tmp0, l.x3, l.z3);
        fe25519_sub(l.tmp1, l.x2, l.z2);
        fe25519_add(l.x2, l.x2, l.z2);
        fe25519_add(l.z2, l.x3, l.z3);
        fe25519_mul(l.z3, l.tmp0, l.x2);
        fe25519_mul(l.z2, l.z2, l.tmp1);
        fe25519_sqr(l.tmp0, l.tmp1);
        fe25519_sqr(l.tmp1, l.x2);
        fe25519_add(l.x3, l.z3, l.z2);
        fe25519_sub(l.z2, l.z3, l.z2);
        fe25519_mul(l.x2, l.tmp1, l.tmp0);
        fe25519_sub(l.tmp1, l.tmp1, l.tmp0);
        fe25519_sqr(l.z2, l.z2);
        fe25519_sqr(l.x3, l.x3);
        fe25519_mul_121666(l.z3, l.tmp1);
        fe25519_add(l.tmp0, l.tmp0, l.z3);
        fe25519_mul(l.z3, l.x1, l.z2);
        fe25519_mul(l.z2, l.tmp1, l.tmp0);
    }
    // Bit 0 of a clamped scalar is 0: no swap is pending.
}

int x25519_shared_secret(uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]) noexcept {
    Wiped<uint8_t[32]> e;
    clamp(e.v, priv);
    Wiped<Ladder> l;
    fe25519_from_bytes(l.v.x1, peer);
    x25519_ladder(l.v, e.v);
    fe25519_invert(l.v.z2, l.v.z2);  // 1/0 = 0
    fe25519_mul(l.v.x2, l.v.x2, l.v.z2);
    fe25519_to_bytes(out, l.v.x2);
    // The caller learns whether the secret is zero: that much is public.
    return ct::declassify(CRYPTO_mem_differ(out, kZeroSecret, sizeof kZeroSecret));
}

void x25519_derive_public(uint8_t out[32], const uint8_t priv[32]) noexcept {
    Wiped<uint8_t[32]> e;
    clamp(e.v, priv);
    Wiped<ed25519_point_ext> A;
    ed25519_base_mul(A.v, e.v);
    // u = (1 + y) / (1 - y) = (Z + Y) / (Z - Y) (RFC 7748 section 4.1).  No
    // clamped scalar is a multiple of the order, so Z - Y is never 0.
    Wiped<fe25519[2]> t;
    fe25519_add(t.v[0], A.v.Z, A.v.Y);
    fe25519_sub(t.v[1], A.v.Z, A.v.Y);
    fe25519_invert(t.v[1], t.v[1]);
    fe25519_mul(t.v[0], t.v[0], t.v[1]);
    fe25519_to_bytes(out, t.v[0]);
}

}  // namespace
}  // namespace kvrl::curve25519

int kvrl_x25519_shared_secret(uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32]) {
    return kvrl::curve25519::x25519_shared_secret(out, priv, peer);
}

void kvrl_x25519_derive_public(uint8_t out[32], const uint8_t priv[32]) {
    kvrl::curve25519::x25519_derive_public(out, priv);
}
