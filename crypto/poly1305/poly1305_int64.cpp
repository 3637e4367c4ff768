// Poly1305 for processors with 64 x 64 -> 128-bit products (where the
// compiler has unsigned __int128): h in two 64-bit words and a small third
// (the bits from 2^128 up), r in two words.  The clamp leaves the high
// word of r a multiple of 4, so the products that land at 2^128 come back
// at 2^0 times 5/4 exactly: one product by r1 + r1/4.  Four full products
// and two single-word ones per block.
#include "internal/poly1305.h"

#if KVRL_POLY1305_INT64

#include "poly1305_local.h"
#include "internal/endian.h"

#include <new>

namespace kvrl {
namespace {

using u128 = unsigned __int128;

// The accumulator (h0 + h1 2^64 + h2 2^128, h2 below 8 between blocks)
// and the clamped key half r.
struct Int64State {
    uint64_t h[3];
    uint64_t r[2];
};
static_assert(sizeof(Int64State) <= sizeof(POLY1305_CTX::opaque));

}  // namespace

void poly1305_init_int64(void *state, const unsigned char key[16]) {
    // The clamp of RFC 8439 section 2.5.
    new (state) Int64State{{0, 0, 0}, {load_le64(key) & 0x0ffffffc0fffffff, load_le64(key + 8) & 0x0ffffffc0ffffffc}};
}

// Works on the state in the context in place; the final wipes the context.
void poly1305_blocks_int64(void *state, const unsigned char *in, size_t len, uint32_t padbit) {
    Int64State &st = *std::launder(static_cast<Int64State *>(state));
    const uint64_t r0 = st.r[0], r1 = st.r[1];
    const uint64_t s1 = r1 + (r1 >> 2);  // 2^128 == 5/4 modulo 2^130 - 5, and 4 divides r1
    uint64_t h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
    while (len >= 16) {
        // h += the block, with the pad bit at 2^128.
        u128 t = u128(h0) + load_le64(in);
        h0 = static_cast<uint64_t>(t);
        t = u128(h1) + load_le64(in + 8) + static_cast<uint64_t>(t >> 64);
        h1 = static_cast<uint64_t>(t);
        h2 += static_cast<uint64_t>(t >> 64) + padbit;

        // h * r: h2 < 8 and r0, s1 < 2^61, so the single-word products
        // and the sums stay within their words.
        const u128 d0 = u128(h0) * r0 + u128(h1) * s1;
        u128 d1 = u128(h0) * r1 + u128(h1) * r0 + h2 * s1;
        h2 *= r0;
        h0 = static_cast<uint64_t>(d0);
        d1 += static_cast<uint64_t>(d0 >> 64);
        h1 = static_cast<uint64_t>(d1);
        h2 += static_cast<uint64_t>(d1 >> 64);

        // The bits above 2^130 come back times 5.
        const uint64_t c = (h2 >> 2) + (h2 & ~uint64_t{3});
        h2 &= 3;
        t = u128(h0) + c;
        h0 = static_cast<uint64_t>(t);
        t = u128(h1) + static_cast<uint64_t>(t >> 64);
        h1 = static_cast<uint64_t>(t);
        h2 += static_cast<uint64_t>(t >> 64);

        in += 16;
        len -= 16;
    }
    st.h[0] = h0;
    st.h[1] = h1;
    st.h[2] = h2;
}

void poly1305_emit_int64(void *state, unsigned char mac[16], const uint32_t nonce[4]) {
    const Int64State &st = *std::launder(static_cast<const Int64State *>(state));
    const uint32_t h[5] = {static_cast<uint32_t>(st.h[0]), static_cast<uint32_t>(st.h[0] >> 32),
                           static_cast<uint32_t>(st.h[1]), static_cast<uint32_t>(st.h[1] >> 32),
                           static_cast<uint32_t>(st.h[2])};
    poly1305_detail::finish(h, mac, nonce);
}

}  // namespace kvrl

#endif  // KVRL_POLY1305_INT64
