// CTR (SP 800-38A section 6.5) with a block function and a 128-bit
// counter, and with a bulk routine over a 32-bit counter.
#include "internal/modes.h"

#include "internal/endian.h"

using kvrl::modes::Block;
using kvrl::modes::Routine;

namespace {

// Increments the first n bytes of counter as one big-endian number.  CT:
// every byte is visited, the carry stopping nowhere, since the counter can
// be a secret (the CTR-DRBG's V runs through here).
void increment_be(unsigned char *counter, int n) noexcept {
    unsigned carry = 1;
    for (int i = n - 1; i >= 0; --i) {
        carry += counter[i];
        counter[i] = static_cast<unsigned char>(carry);
        carry >>= 8;
    }
}

}  // namespace

extern "C" void CRYPTO_ctr128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                      unsigned char *ivec, unsigned char *ecount_buf, unsigned int *num,
                                      block128_f block) {
    unsigned n = *num & 15;
    for (; n != 0 && len != 0; --len) {
        *out++ = static_cast<unsigned char>(*in++ ^ ecount_buf[n]);
        n = (n + 1) & 15;
    }
    const Block e(block, key);
    for (; len >= 16; len -= 16, in += 16, out += 16) {
        e(ivec, ecount_buf);
        increment_be(ivec, 16);
        kvrl::modes::xor16(out, in, ecount_buf);
    }
    if (len != 0) {
        e(ivec, ecount_buf);
        increment_be(ivec, 16);
        for (; n < len; ++n) {
            out[n] = static_cast<unsigned char>(in[n] ^ ecount_buf[n]);
        }
    }
    *num = n;
}

extern "C" void CRYPTO_ctr128_encrypt_ctr32(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                            unsigned char *ivec, unsigned char *ecount_buf, unsigned int *num,
                                            ctr128_f func) {
    unsigned n = *num & 15;
    while (n != 0 && len != 0) {
        *out++ = static_cast<unsigned char>(*in++ ^ ecount_buf[n]);
        --len;
        n = (n + 1) & 15;
    }
    const Routine<ctr128_f> stream(func);
    uint32_t ctr = kvrl::load_be32(ivec + 12);
    while (len >= 16) {
        size_t blocks = len / 16;
        // Split where the 32-bit counter wraps, carrying into bytes 0-11.
        if (sizeof(size_t) > sizeof(uint32_t) && blocks > 0x10000000u) {
            blocks = 0x10000000u;
        }
        uint32_t next = ctr + static_cast<uint32_t>(blocks);
        if (next < ctr && next != 0) {
            blocks -= next;
            next = 0;
        }
        stream(in, out, blocks, key, static_cast<const unsigned char *>(ivec));
        ctr = next;
        kvrl::store_be32(ivec + 12, ctr);
        if (ctr == 0) {
            increment_be(ivec, 12);
        }
        in += 16 * blocks;
        out += 16 * blocks;
        len -= 16 * blocks;
    }
    if (len != 0) {
        std::memset(ecount_buf, 0, 16);
        stream(static_cast<const unsigned char *>(ecount_buf), ecount_buf, size_t{1}, key,
               static_cast<const unsigned char *>(ivec));
        ++ctr;
        kvrl::store_be32(ivec + 12, ctr);
        if (ctr == 0) {
            increment_be(ivec, 12);
        }
        for (; len != 0; --len) {
            out[n] = static_cast<unsigned char>(in[n] ^ ecount_buf[n]);
            ++n;
        }
    }
    *num = n;
}
