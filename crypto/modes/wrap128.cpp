// Key wrap (RFC 3394) and key wrap with padding (RFC 5649), both also in
// SP 800-38F, over any 16-byte block function.
//
// CT: the integrity, length-prefix and padding checks are constant-time;
// only the input length, the pass/fail outcome and, once the checks pass,
// the length of the unwrapped key (which its user learns anyway) are
// visible.
#include "internal/modes.h"

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/mem.h"

#include <kovrel/crypto.h>

using kvrl::modes::Block;

namespace {

constexpr unsigned char kDefaultIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
constexpr unsigned char kDefaultAiv[4] = {0xA6, 0x59, 0x59, 0xA6};
constexpr size_t kMaxInput = 0x80000000u;

void xor_t(unsigned char a[8], uint32_t t) noexcept { kvrl::store_be32(a + 4, kvrl::load_be32(a + 4) ^ t); }

}  // namespace

extern "C" size_t CRYPTO_128_wrap(const void *key, const unsigned char *iv, unsigned char *out, const unsigned char *in,
                                  size_t inlen, block128_f block) {
    if (inlen % 8 != 0 || inlen < 16 || inlen > kMaxInput) {
        return 0;
    }
    const Block e(block, key);
    std::memmove(out + 8, in, inlen);
    kvrl::Wiped<unsigned char[16]> work;
    auto &b = work.v;
    std::memcpy(b, iv != nullptr ? iv : kDefaultIv, 8);
    const size_t n = inlen / 8;
    uint32_t t = 1;
    for (int j = 0; j < 6; ++j) {
        unsigned char *r = out + 8;
        for (size_t i = 0; i < n; ++i, ++t, r += 8) {
            std::memcpy(b + 8, r, 8);
            e(b, b);
            xor_t(b, t);
            std::memcpy(r, b + 8, 8);
        }
    }
    std::memcpy(out, b, 8);
    return inlen + 8;
}

size_t kvrl::modes::crypto_128_unwrap_raw(const void *key, unsigned char *iv_out, unsigned char *out,
                                          const unsigned char *in, size_t inlen, block128_f block) {
    if (inlen < 24 || (inlen - 8) % 8 != 0 || inlen - 8 > kMaxInput) {
        return 0;
    }
    const size_t len = inlen - 8;
    const Block d(block, key);
    kvrl::Wiped<unsigned char[16]> work;
    auto &b = work.v;
    std::memcpy(b, in, 8);
    std::memmove(out, in + 8, len);
    const size_t n = len / 8;
    uint32_t t = static_cast<uint32_t>(6 * n);
    for (int j = 0; j < 6; ++j) {
        unsigned char *r = out + len - 8;
        for (size_t i = n; i > 0; --i, --t, r -= 8) {
            xor_t(b, t);
            std::memcpy(b + 8, r, 8);
            d(b, b);
            std::memcpy(r, b + 8, 8);
        }
    }
    std::memcpy(iv_out, b, 8);
    return len;
}

extern "C" size_t CRYPTO_128_unwrap(const void *key, const unsigned char *iv, unsigned char *out,
                                    const unsigned char *in, size_t inlen, block128_f block) {
    unsigned char got[8];
    const size_t len = kvrl::modes::crypto_128_unwrap_raw(key, got, out, in, inlen, block);
    if (len == 0) {
        return 0;
    }
    if (kvrl::ct::declassify(CRYPTO_mem_differ(got, iv != nullptr ? iv : kDefaultIv, 8)) != 0) {
        KOVREL_mem_wipe(out, len);
        return 0;
    }
    return len;
}

extern "C" size_t CRYPTO_128_wrap_pad(const void *key, const unsigned char *icv, unsigned char *out,
                                      const unsigned char *in, size_t inlen, block128_f block) {
    if (inlen == 0 || inlen >= kMaxInput) {
        return 0;
    }
    unsigned char aiv[8];
    std::memcpy(aiv, icv != nullptr ? icv : kDefaultAiv, 4);
    kvrl::store_be32(aiv + 4, static_cast<uint32_t>(inlen));
    const size_t padded = (inlen + 7) & ~size_t(7);
    if (padded == 8) {
        kvrl::Wiped<unsigned char[16]> work;
        auto &b = work.v;
        std::memcpy(b, aiv, 8);
        std::memcpy(b + 8, in, inlen);
        const Block e(block, key);
        e(b, out);
        return 16;
    }
    std::memmove(out, in, inlen);
    std::memset(out + inlen, 0, padded - inlen);
    return CRYPTO_128_wrap(key, aiv, out, out, padded, block);
}

extern "C" size_t CRYPTO_128_unwrap_pad(const void *key, const unsigned char *icv, unsigned char *out,
                                        const unsigned char *in, size_t inlen, block128_f block) {
    if (inlen % 8 != 0 || inlen < 16 || inlen >= kMaxInput) {
        return 0;
    }
    unsigned char aiv[8];
    size_t padded;
    if (inlen == 16) {
        kvrl::Wiped<unsigned char[16]> work;
        auto &b = work.v;
        const Block d(block, key);
        d(in, b);
        std::memcpy(aiv, b, 8);
        std::memcpy(out, b + 8, 8);
        padded = 8;
    } else {
        padded = kvrl::modes::crypto_128_unwrap_raw(key, aiv, out, in, inlen, block);
        if (padded == 0) {
            return 0;
        }
    }
    const size_t n = inlen / 8 - 1;
    const uint32_t mli = kvrl::load_be32(aiv + 4);
    using M = kvrl::ct::Mask<uint32_t>;
    // RFC 5649 section 3: the prefix, then 8(n-1) < MLI <= 8n, then zero padding.
    M ok = M::from_bool(CRYPTO_mem_differ(aiv, icv != nullptr ? icv : kDefaultAiv, 4) == 0);
    ok = ok & ~M::less(mli, static_cast<uint32_t>(8 * (n - 1) + 1)) & ~M::less(static_cast<uint32_t>(8 * n), mli);
    // The padding bytes (positions mli to padded - 1) must be zero; which
    // positions they are depends on mli, so every byte of the last block is
    // examined.
    uint32_t acc = 0;
    for (size_t i = padded - 8; i < padded; ++i) {
        const M pad = ~M::less(static_cast<uint32_t>(i), mli);
        acc |= pad.if_set(out[i]);
    }
    ok = ok & M::is_zero(acc);
    // The verdict is public from here (the caller learns it); the key, its
    // length and the padding stay secret until it is known.
    if (kvrl::ct::declassify(ok.value()) == 0) {
        KOVREL_mem_wipe(out, padded);
        return 0;
    }
    return kvrl::ct::declassify(static_cast<size_t>(mli));
}
