// X448 (RFC 7748 section 5): the Montgomery ladder for shared secrets, and
// public values through the comb on the internal curve.
#include "internal/curve448.h"

#include "internal/ct.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::curve448 {
namespace {

constexpr uint32_t kA24 = 39081;  // (156326 - 2)/4

struct Ladder {
    fe448 x1, x2, z2, x3, z3, t0, t1;
};

// Bit t of the scalar, clamped as it is read (RFC 7748 section 5: the two
// low bits cleared, bit 447 set).
inline uint32_t scalar_bit(const uint8_t priv[56], int t) noexcept {
    if (t == 447) {
        return 1;
    }
    uint8_t byte = priv[t / 8];
    if (t / 8 == 0) {
        byte &= 0xFC;
    }
    return (byte >> (t % 8)) & 1;
}

// CT: one masked swap per bit.
void x448_ladder(Ladder &l, const uint8_t priv[56]) noexcept {
    l.x2 = kOne;
    l.z2 = kZero;
    l.x3 = l.x1;
    l.z3 = kOne;
    uint32_t swap = 0;
    for (int t = 447; t >= 0; --t) {
        const uint32_t bit = scalar_bit(priv, t);
        swap ^= bit;
        const auto m = ct::Mask<uint32_t>::from_bit(swap);
        ct::cond_swap(m, l.x2.limb, l.x3.limb, 16);
        ct::cond_swap(m, l.z2.limb, l.z3.limb, 16);
        swap = bit;
        // A = x2 + z2, B = x2 - z2, C = x3 + z3, D = x3 - z3.
        fe448_add(l.t0, l.x2, l.z2);  // A
        fe448_sub(l.t1, l.x2, l.z2);  // B
        fe448_sub(l.x2, l.x3, l.z3);  // D
        fe448_mul(l.x2, l.x2, l.t0);  // DA
        fe448_add(l.z2, l.x3, l.z3);  // C
        fe448_mul(l.z2, l.z2, l.t1);  // CB
        fe448_add(l.x3, l.x2, l.z2);
        fe448_sqr(l.x3, l.x3);  // (DA + CB)^2
        fe448_sub(l.z3, l.x2, l.z2);
        fe448_sqr(l.z3, l.z3);
        fe448_mul(l.z3, l.z3, l.x1);  // x1 (DA - CB)^2
        fe448_sqr(l.t0, l.t0);        // AA
        fe448_sqr(l.t1, l.t1);        // BB
        fe448_mul(l.x2, l.t0, l.t1);  // AA BB
        fe448_sub(l.t1, l.t0, l.t1);  // E = AA - BB
        fe448_mul_word(l.z2, l.t1, kA24);
        fe448_add(l.z2, l.z2, l.t0);
        fe448_mul(l.z2, l.z2, l.t1);  // E (AA + a24 E)
    }
    const auto m = ct::Mask<uint32_t>::from_bit(swap);
    ct::cond_swap(m, l.x2.limb, l.x3.limb, 16);
    ct::cond_swap(m, l.z2.limb, l.z3.limb, 16);
}

int x448_shared_secret(uint8_t out[56], const uint8_t priv[56], const uint8_t peer[56]) noexcept {
    Wiped<Ladder> l;
    (void)fe448_from_bytes(l.v.x1, peer, true, 0);  // non-canonical u are used as read
    x448_ladder(l.v, priv);
    fe448_invert(l.v.z2, l.v.z2);
    fe448_mul(l.v.x2, l.v.x2, l.v.z2);
    fe448_to_bytes(out, l.v.x2);
    static constexpr uint8_t kZeroBytes[56] = {};
    return ct::equal(out, kZeroBytes, 56).as_bool() ? 0 : 1;
}

void x448_derive_public(uint8_t out[56], const uint8_t priv[56]) noexcept {
    Wiped<uint8_t[56]> k;
    std::memcpy(k.v, priv, 56);
    k.v[0] &= 0xFC;
    k.v[55] |= 0x80;
    Wiped<sc448> s;
    sc448_from_bytes_wide(s.v, k.v, 56);
    sc448_halve(s.v, s.v);  // the X448 encoding of B is X448(2, 5)
    Wiped<pt448> P;
    pt448_base_mul(P.v, **g_comb_table, s.v);
    pt448_to_x448_bytes(out, P.v);
}

}  // namespace
}  // namespace kvrl::curve448

int kvrl_x448_shared_secret(uint8_t out[56], const uint8_t priv[56], const uint8_t peer[56]) {
    return kvrl::curve448::x448_shared_secret(out, priv, peer);
}

void kvrl_x448_derive_public(uint8_t out[56], const uint8_t priv[56]) { kvrl::curve448::x448_derive_public(out, priv); }
