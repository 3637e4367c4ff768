// SHA-1 (FIPS 180-4 section 6.1) on the 64-byte-block scheme, with the
// SSLv3 master-secret control and the internal one-shot call.
#include "internal/sha.h"

#include "internal/md32_scheme.h"
#include "internal/opener_data.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

#include <cstring>
#include <utility>

namespace {

using kvrl::load_be32;
using kvrl::rotl32;

// Word t of the message schedule, kept in a ring of 16: the first 16 are
// the block's words, the rest W[t] = rotl(W[t-3] ^ W[t-8] ^ W[t-14] ^
// W[t-16], 1) written over W[t-16].
template <int t>
[[gnu::always_inline]] inline uint32_t schedule(uint32_t (&w)[16], const uint8_t *p) noexcept {
    if constexpr (t < 16) {
        w[t] = load_be32(p + 4 * t);
    } else {
        w[t & 15] = rotl32(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    }
    return w[t & 15];
}

// Step t with the working variables under rotated names: the caller names
// them so that no value moves; e takes the new a, b is rotated in place.
template <int t>
[[gnu::always_inline]] inline void step(uint32_t a, uint32_t &b, uint32_t c, uint32_t d, uint32_t &e, uint32_t (&w)[16],
                                        const uint8_t *p) noexcept {
    uint32_t f;
    uint32_t k;
    if constexpr (t < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
    } else if constexpr (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
    } else if constexpr (t < 60) {
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
    } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
    }
    e += rotl32(a, 5) + f + k + schedule<t>(w, p);
    b = rotl32(b, 30);
}

// Five steps bring the names back to where they started.
template <int t>
[[gnu::always_inline]] inline void five_steps(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e,
                                              uint32_t (&w)[16], const uint8_t *p) noexcept {
    step<t>(a, b, c, d, e, w, p);
    step<t + 1>(e, a, b, c, d, w, p);
    step<t + 2>(d, e, a, b, c, w, p);
    step<t + 3>(c, d, e, a, b, w, p);
    step<t + 4>(b, c, d, e, a, w, p);
}

template <int... g>
[[gnu::always_inline]] inline void all_steps(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, uint32_t &e,
                                             uint32_t (&w)[16], const uint8_t *p,
                                             std::integer_sequence<int, g...>) noexcept {
    (five_steps<5 * g>(a, b, c, d, e, w, p), ...);
}

void compress(uint32_t h[5], const uint8_t *p, size_t n) noexcept {
    kvrl::md32::Schedule schedule;
    for (; n != 0; --n, p += KVRL_SHA_CBLOCK) {
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        all_steps(a, b, c, d, e, schedule.v, p, std::make_integer_sequence<int, 16>{});
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

// The result buffer of kvrl_sha1_oneshot with a null output.
struct OneShotBuffer {
    uint8_t md[20];
};
KVRL_OPENER_DATA kvrl::OpenerVar<OneShotBuffer> g_sha1_oneshot;

}  // namespace

extern "C" {

void kvrl_sha1_block(SHA_CTX *c, const void *data, size_t n) {
    kvrl::md32::page_safe_blocks<KVRL_SHA_CBLOCK>(data, n, [c](const uint8_t *p, size_t k) { compress(c->h, p, k); });
}

int kvrl_sha1_init(SHA_CTX *c) {
    kvrl::md32::clear_counts(c);
    c->h[0] = 0x67452301;
    c->h[1] = 0xefcdab89;
    c->h[2] = 0x98badcfe;
    c->h[3] = 0x10325476;
    c->h[4] = 0xc3d2e1f0;
    return 1;
}

int kvrl_sha1_update(SHA_CTX *c, const void *data, size_t len) {
    return kvrl::md32::update<SHA_CTX, kvrl_sha1_block>(c, data, len);
}

int kvrl_sha1_final(uint8_t *out, SHA_CTX *c) {
    kvrl::md32::finish<kvrl::md32::Order::Big, SHA_CTX, kvrl_sha1_block>(c);
    kvrl::md32::store_words<kvrl::md32::Order::Big>(out, c->h, 5);
    return 1;
}

void kvrl_sha1_transform(SHA_CTX *c, const uint8_t *block) { kvrl_sha1_block(c, block, 1); }

int kvrl_sha1_ctrl(SHA_CTX *c, int cmd, int mslen, void *ms) {
    if (cmd != KVRL_DIGEST_CTRL_SSL3_MS) {
        return -2;
    }
    if (c == nullptr || mslen != 48) {
        return 0;
    }
    // SSLv3 (RFC 6101 section 5.6.8): hash(ms || pad2 || hash(msgs || ms || pad1)),
    // 40 pad bytes for SHA-1.
    uint8_t pad[40];
    kvrl::Wiped<uint8_t[20]> inner_hash;
    auto &inner = inner_hash.v;
    if (kvrl_sha1_update(c, ms, 48) <= 0) {
        return 0;
    }
    std::memset(pad, 0x36, sizeof(pad));
    kvrl_sha1_update(c, pad, sizeof(pad));
    kvrl_sha1_final(inner, c);

    kvrl_sha1_init(c);
    if (kvrl_sha1_update(c, ms, 48) <= 0) {
        return 0;
    }
    std::memset(pad, 0x5c, sizeof(pad));
    kvrl_sha1_update(c, pad, sizeof(pad));
    kvrl_sha1_update(c, inner, sizeof(inner));
    return 1;
}

uint8_t *kvrl_sha1_oneshot(const uint8_t *data, size_t len, uint8_t *out) {
    if (out == nullptr) {
        out = g_sha1_oneshot->md;
    }
    kvrl::Wiped<SHA_CTX> ctx;
    SHA_CTX &c = ctx.v;
    if (!kvrl_sha1_init(&c)) {
        return nullptr;
    }
    kvrl_sha1_update(&c, data, len);
    kvrl_sha1_final(out, &c);
    return out;
}

}  // extern "C"
