// CFB with 128-, 8- and 1-bit feedback (SP 800-38A section 6.3).
#include "internal/modes.h"

using kvrl::modes::Block;

extern "C" void CRYPTO_cfb128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                      unsigned char *ivec, int *num, int enc, block128_f block) {
    int n = *num;
    if (n < 0) {
        *num = -1;
        return;
    }
    const Block e(block, key);
    n &= 15;
    while (len != 0) {
        if (n == 0) {
            e(ivec, ivec);
        }
        const unsigned char c = *in++;
        if (enc != 0) {
            ivec[n] = static_cast<unsigned char>(ivec[n] ^ c);
            *out++ = ivec[n];
        } else {
            *out++ = static_cast<unsigned char>(ivec[n] ^ c);
            ivec[n] = c;
        }
        n = (n + 1) & 15;
        --len;
    }
    *num = n;
}

namespace {

// One CFB-n step (1 <= nbits <= 128) over ceil(nbits / 8) bytes: the
// register is encrypted into the key stream, and the new register is the
// old one followed by the ciphertext, shifted left by nbits.
void cfbr_encrypt_block(const unsigned char *in, unsigned char *out, int nbits, const void *key, unsigned char *ivec,
                        int enc, block128_f block) {
    if (nbits <= 0 || nbits > 128) {
        return;
    }
    unsigned char ovec[32];
    std::memcpy(ovec, ivec, 16);
    const Block e(block, key);
    e(ivec, ivec);
    const int nbytes = (nbits + 7) / 8;
    if (enc != 0) {
        for (int n = 0; n < nbytes; ++n) {
            out[n] = static_cast<unsigned char>(in[n] ^ ivec[n]);
            ovec[16 + n] = out[n];
        }
    } else {
        for (int n = 0; n < nbytes; ++n) {
            ovec[16 + n] = in[n];
            out[n] = static_cast<unsigned char>(in[n] ^ ivec[n]);
        }
    }
    const int rem = nbits % 8;
    const int whole = nbits / 8;
    if (rem == 0) {
        std::memcpy(ivec, ovec + whole, 16);
    } else {
        for (int n = 0; n < 16; ++n) {
            ivec[n] = static_cast<unsigned char>(ovec[n + whole] << rem | ovec[n + whole + 1] >> (8 - rem));
        }
    }
}

}  // namespace

extern "C" void CRYPTO_cfb128_8_encrypt(const unsigned char *in, unsigned char *out, size_t length, const void *key,
                                        unsigned char *ivec, int *num, int enc, block128_f block) {
    (void)num;
    for (size_t n = 0; n < length; ++n) {
        cfbr_encrypt_block(in + n, out + n, 8, key, ivec, enc, block);
    }
}

// bits counts data bits, most significant bit of each byte first; only the
// processed bits of the output bytes change.
extern "C" void CRYPTO_cfb128_1_encrypt(const unsigned char *in, unsigned char *out, size_t bits, const void *key,
                                        unsigned char *ivec, int *num, int enc, block128_f block) {
    (void)num;
    for (size_t n = 0; n < bits; ++n) {
        const unsigned mask = 0x80u >> (n % 8);
        unsigned char c[1] = {static_cast<unsigned char>((in[n / 8] & mask) ? 0x80 : 0)};
        unsigned char d[1];
        cfbr_encrypt_block(c, d, 1, key, ivec, enc, block);
        out[n / 8] = static_cast<unsigned char>((out[n / 8] & ~mask) | ((d[0] & 0x80) ? mask : 0));
    }
}
