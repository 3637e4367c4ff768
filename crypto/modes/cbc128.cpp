// CBC (SP 800-38A section 6.2) over any 16-byte block function.
#include "internal/modes.h"

using kvrl::modes::Block;
using kvrl::modes::xor16;

// A final partial block of r bytes is padded with the chaining value's
// bytes r to 15 (the plaintext padded with zeros) and written whole: the
// output is the length rounded up to a multiple of 16, and out must have
// room for it.
extern "C" void CRYPTO_cbc128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                      unsigned char *ivec, block128_f block) {
    if (len == 0) {
        return;
    }
    const Block enc(block, key);
    const unsigned char *iv = ivec;
    for (; len >= 16; len -= 16, in += 16, out += 16) {
        xor16(out, in, iv);
        enc(out, out);
        iv = out;
    }
    if (len != 0) {
        for (size_t n = 0; n < 16; ++n) {
            out[n] = n < len ? static_cast<unsigned char>(in[n] ^ iv[n]) : iv[n];
        }
        enc(out, out);
        iv = out;
    }
    if (iv != ivec) {
        std::memcpy(ivec, iv, 16);
    }
}

// A final partial block of r bytes: the 16 input bytes at its position are
// read and decrypted, r bytes are written, and ivec takes the 16 input
// bytes.
extern "C" void CRYPTO_cbc128_decrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                      unsigned char *ivec, block128_f block) {
    if (len == 0) {
        return;
    }
    const Block dec(block, key);
    if (in != out) {
        const unsigned char *iv = ivec;
        for (; len >= 16; len -= 16, in += 16, out += 16) {
            dec(in, out);
            xor16(out, out, iv);
            iv = in;
        }
        if (len != 0) {
            unsigned char tmp[16];
            dec(in, tmp);
            for (size_t n = 0; n < len; ++n) {
                out[n] = static_cast<unsigned char>(tmp[n] ^ iv[n]);
            }
            iv = in;
        }
        std::memcpy(ivec, iv, 16);
        return;
    }
    while (len != 0) {
        unsigned char tmp[16];
        dec(in, tmp);
        const size_t r = len < 16 ? len : 16;
        for (size_t n = 0; n < 16; ++n) {
            const unsigned char c = in[n];
            if (n < r) {
                out[n] = static_cast<unsigned char>(tmp[n] ^ ivec[n]);
            }
            ivec[n] = c;
        }
        len -= r;
        in += r;
        out += r;
    }
}
