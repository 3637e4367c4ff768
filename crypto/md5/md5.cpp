// MD5 (RFC 1321) on the 64-byte-block scheme.
#include "internal/md5.h"

#include "internal/md32_scheme.h"

#include <cstring>
#include <utility>

namespace {

using kvrl::load_le32;
using kvrl::rotl32;

// T[i] = floor(2^32 * |sin(i + 1)|) (RFC 1321 section 3.4).
constexpr uint32_t T[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr uint8_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The message word that step i reads (RFC 1321 section 3.4, rounds 1 to 4).
constexpr int word_of(int i) noexcept {
    switch (i / 16) {
    case 0:
        return i;
    case 1:
        return (5 * i + 1) % 16;
    case 2:
        return (3 * i + 5) % 16;
    default:
        return (7 * i) % 16;
    }
}

// Step i with the working variables under rotated names, so that no value
// moves: a takes the new b.  Index, constant and rotation are known when
// the step is compiled; the message word is read where it is used.
template <int i>
[[gnu::always_inline]] inline void step(uint32_t &a, uint32_t b, uint32_t c, uint32_t d, const uint8_t *p) noexcept {
    uint32_t f;
    if constexpr (i < 16) {
        f = d ^ (b & (c ^ d));
    } else if constexpr (i < 32) {
        f = c ^ (d & (b ^ c));
    } else if constexpr (i < 48) {
        f = b ^ c ^ d;
    } else {
        f = c ^ (b | ~d);
    }
    a = b + rotl32(a + f + load_le32(p + 4 * word_of(i)) + T[i], kShift[i / 16][i % 4]);
}

// Four steps bring the names back to where they started.
template <int i>
[[gnu::always_inline]] inline void four_steps(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d,
                                              const uint8_t *p) noexcept {
    step<i>(a, b, c, d, p);
    step<i + 1>(d, a, b, c, p);
    step<i + 2>(c, d, a, b, p);
    step<i + 3>(b, c, d, a, p);
}

template <int... g>
[[gnu::always_inline]] inline void all_steps(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const uint8_t *p,
                                             std::integer_sequence<int, g...>) noexcept {
    (four_steps<4 * g>(a, b, c, d, p), ...);
}

}  // namespace

extern "C" {

void kvrl_md5_block(MD5_CTX *c, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (; n != 0; --n, p += 64) {
        uint32_t a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3];
        all_steps(a, b, cc, d, p, std::make_integer_sequence<int, 16>{});
        c->h[0] += a;
        c->h[1] += b;
        c->h[2] += cc;
        c->h[3] += d;
    }
}

int kvrl_md5_init(MD5_CTX *c) {
    kvrl::md32::clear_counts(c);
    c->h[0] = 0x67452301;
    c->h[1] = 0xefcdab89;
    c->h[2] = 0x98badcfe;
    c->h[3] = 0x10325476;
    return 1;
}

int kvrl_md5_update(MD5_CTX *c, const void *data, size_t len) {
    return kvrl::md32::update<MD5_CTX, kvrl_md5_block>(c, data, len);
}

int kvrl_md5_final(uint8_t *out, MD5_CTX *c) {
    kvrl::md32::finish<kvrl::md32::Order::Little, MD5_CTX, kvrl_md5_block>(c);
    kvrl::md32::store_words<kvrl::md32::Order::Little>(out, c->h, 4);
    return 1;
}

void kvrl_md5_transform(MD5_CTX *c, const uint8_t *block) { kvrl_md5_block(c, block, 1); }

}  // extern "C"
