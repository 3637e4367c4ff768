// Poly1305 for processors with 64 x 64 -> 128-bit products (where the
// compiler has unsigned __int128): h and r in three limbs of 44, 44 and
// 42 bits, nine products per block instead of the 32-bit form's twenty.
#include "internal/poly1305.h"

#if KVRL_POLY1305_INT64

#include "poly1305_local.h"
#include "internal/endian.h"

#include <new>

namespace kvrl {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t kMask44 = (uint64_t{1} << 44) - 1;
constexpr uint64_t kMask42 = (uint64_t{1} << 42) - 1;

// The accumulator (limbs below 2^44 + a little between blocks) and the
// clamped key half r.
struct Int64State {
    uint64_t h[3];
    uint64_t r[3];
};
static_assert(sizeof(Int64State) <= sizeof(POLY1305_CTX::opaque));

}  // namespace

void poly1305_init_int64(void *state, const unsigned char key[16]) {
    const uint64_t t0 = load_le64(key), t1 = load_le64(key + 8);
    // The clamp of RFC 8439 section 2.5, split into the limbs.
    new (state) Int64State{{0, 0, 0},
                           {t0 & 0xffc0fffffff, ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff, (t1 >> 24) & 0x00ffffffc0f}};
}

// Works on the state in the context in place; the final wipes the context.
void poly1305_blocks_int64(void *state, const unsigned char *in, size_t len, uint32_t padbit) {
    Int64State &st = *std::launder(static_cast<Int64State *>(state));
    const uint64_t r0 = st.r[0], r1 = st.r[1], r2 = st.r[2];
    // 2^132 == 20 modulo 2^130 - 5: the products that land at 2^132 and up
    // come back times 20.
    const uint64_t s1 = r1 * 20, s2 = r2 * 20;
    const uint64_t hibit = uint64_t{padbit} << 40;
    uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
    while (len >= 16) {
        const uint64_t m0 = load_le64(in), m1 = load_le64(in + 8);
        h0 += m0 & kMask44;
        h1 += ((m0 >> 44) | (m1 << 20)) & kMask44;
        h2 += ((m1 >> 24) & kMask42) | hibit;

        const u128 d0 = u128(h0) * r0 + u128(h1) * s2 + u128(h2) * s1;
        u128 d1 = u128(h0) * r1 + u128(h1) * r0 + u128(h2) * s2;
        u128 d2 = u128(h0) * r2 + u128(h1) * r1 + u128(h2) * r0;

        h0 = static_cast<uint64_t>(d0) & kMask44;
        d1 += static_cast<uint64_t>(d0 >> 44);
        h1 = static_cast<uint64_t>(d1) & kMask44;
        d2 += static_cast<uint64_t>(d1 >> 44);
        h2 = static_cast<uint64_t>(d2) & kMask42;
        // The bits above 2^130 come back times 5.
        h0 += static_cast<uint64_t>(d2 >> 42) * 5;
        h1 += h0 >> 44;
        h0 &= kMask44;

        in += 16;
        len -= 16;
    }
    st.h[0] = h0;
    st.h[1] = h1;
    st.h[2] = h2;
}

void poly1305_emit_int64(void *state, unsigned char mac[16], const uint32_t nonce[4]) {
    const Int64State &st = *std::launder(static_cast<const Int64State *>(state));
    // h = h0 + h1 2^44 + h2 2^88 < 2^131 as five 32-bit words.
    u128 t = u128(st.h[0]) + (u128(st.h[1]) << 44);
    const auto lo = static_cast<uint64_t>(t);
    t = (t >> 64) + (u128(st.h[2]) << 24);
    const auto mid = static_cast<uint64_t>(t);
    const uint32_t h[5] = {static_cast<uint32_t>(lo), static_cast<uint32_t>(lo >> 32), static_cast<uint32_t>(mid),
                           static_cast<uint32_t>(mid >> 32), static_cast<uint32_t>(t >> 64)};
    poly1305_detail::finish(h, mac, nonce);
}

}  // namespace kvrl

#endif  // KVRL_POLY1305_INT64
