// XTS (IEEE 1619, SP 800-38E) over one data unit, with ciphertext stealing,
// in the IEEE form and the GB/T 17964 form of the tweak multiplication.
#include "internal/modes.h"

using kvrl::modes::Block;
using kvrl::modes::xor16;

namespace {

// T * alpha with byte 0 least significant (x^128 + x^7 + x^2 + x + 1).
void mul_alpha_ieee(unsigned char t[16]) noexcept {
    const auto carry = kvrl::ct::Mask<unsigned char>::from_bit(static_cast<unsigned char>(t[15] >> 7));
    for (int i = 15; i > 0; --i) {
        t[i] = static_cast<unsigned char>(t[i] << 1 | t[i - 1] >> 7);
    }
    t[0] = static_cast<unsigned char>((t[0] << 1) ^ carry.if_set(0x87));
}

// The same polynomial in the reflected bit order.
void mul_alpha_gb(unsigned char t[16]) noexcept {
    const auto carry = kvrl::ct::Mask<unsigned char>::from_bit(t[15]);
    for (int i = 15; i > 0; --i) {
        t[i] = static_cast<unsigned char>(t[i] >> 1 | t[i - 1] << 7);
    }
    t[0] = static_cast<unsigned char>((t[0] >> 1) ^ carry.if_set(0xE1));
}

void xex(const Block &b1, const unsigned char *in, unsigned char *out, const unsigned char t[16]) noexcept {
    unsigned char s[16];
    xor16(s, in, t);
    b1(s, s);
    xor16(out, s, t);
}

int xts(const XTS128_CONTEXT *ctx, const unsigned char iv[16], const unsigned char *inp, unsigned char *out, size_t len,
        int enc, void (*mul_alpha)(unsigned char *)) noexcept {
    if (len < 16) {
        return -1;
    }
    const Block b1(ctx->block1, ctx->key1);
    const Block b2(ctx->block2, ctx->key2);
    unsigned char t[16];
    b2(iv, t);
    const size_t r = len % 16;
    if (enc == 0 && r != 0) {
        len -= 16;  // the last whole block is held back for the stealing
    }
    while (len >= 16) {
        xex(b1, inp, out, t);
        inp += 16;
        out += 16;
        len -= 16;
        if (len == 0) {
            return 0;
        }
        mul_alpha(t);
    }
    unsigned char s[16];
    if (enc != 0) {
        // out - 16 holds C_(m-1); steal its head for the partial block.
        std::memcpy(s, out - 16, 16);
        for (size_t i = 0; i < r; ++i) {
            const unsigned char c = s[i];
            s[i] = inp[i];
            out[i] = c;
        }
        xex(b1, s, out - 16, t);
    } else {
        unsigned char t2[16];
        std::memcpy(t2, t, 16);
        mul_alpha(t2);
        xex(b1, inp, s, t2);
        for (size_t i = 0; i < r; ++i) {
            const unsigned char c = inp[16 + i];
            out[16 + i] = s[i];
            s[i] = c;
        }
        xex(b1, s, out, t);
    }
    return 0;
}

void mul_ieee(unsigned char *t) { mul_alpha_ieee(t); }
void mul_gb(unsigned char *t) { mul_alpha_gb(t); }

}  // namespace

extern "C" int CRYPTO_xts128_encrypt(const XTS128_CONTEXT *ctx, const unsigned char *iv, const unsigned char *inp,
                                     unsigned char *out, size_t len, int enc) {
    return xts(ctx, iv, inp, out, len, enc, mul_ieee);
}

extern "C" int kvrl_xts128gb_encrypt(const XTS128_CONTEXT *ctx, const unsigned char iv[16], const unsigned char *inp,
                                     unsigned char *out, size_t len, int enc) {
    return xts(ctx, iv, inp, out, len, enc, mul_gb);
}
