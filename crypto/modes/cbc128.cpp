// CBC (SP 800-38A section 6.2) over any 16-byte block function.
#include "internal/modes.h"

using kvrl::modes::Block;
using kvrl::modes::xor16;

// Whole blocks only: a length that is not a multiple of 16 is refused and
// nothing is read or written (a partial block would read past the input
// and write past an output sized to the length).
extern "C" void CRYPTO_cbc128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                      unsigned char *ivec, block128_f block) {
    if (len % 16 != 0 || len == 0) {
        return;
    }
    const Block enc(block, key);
    const unsigned char *iv = ivec;
    for (; len != 0; len -= 16, in += 16, out += 16) {
        xor16(out, in, iv);
        enc(out, out);
        iv = out;
    }
    if (iv != ivec) {
        std::memcpy(ivec, iv, 16);
    }
}

extern "C" void CRYPTO_cbc128_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                      unsigned char *ivec, block128_f block) {
    if (len % 16 != 0 || len == 0) {
        return;
    }
    const Block dec(block, key);
    if (in != out) {
        const unsigned char *iv = ivec;
        for (; len != 0; len -= 16, in += 16, out += 16) {
            dec(in, out);
            xor16(out, out, iv);
            iv = in;
        }
        std::memcpy(ivec, iv, 16);
        return;
    }
    for (; len != 0; len -= 16, in += 16, out += 16) {
        unsigned char tmp[16];
        dec(in, tmp);
        for (int n = 0; n < 16; ++n) {
            const unsigned char c = in[n];
            out[n] = static_cast<unsigned char>(tmp[n] ^ ivec[n]);
            ivec[n] = c;
        }
    }
}
