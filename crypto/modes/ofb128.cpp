// OFB (SP 800-38A section 6.4): the same call encrypts and decrypts.
#include "internal/modes.h"

using kvrl::modes::Block;

// *num counts the bytes of ivec already used. At 0 the next byte first encrypts ivec in place, so
// a call may stop mid-block and the next one resumes there.
extern "C" void CRYPTO_ofb128_encrypt(const unsigned char *in, unsigned char *out, size_t len, const void *key,
                                      unsigned char *ivec, int *num, block128_f block) {
    int n = *num;
    if (n < 0) {
        *num = -1;
        return;
    }
    const Block e(block, key);
    n &= 15;
    for (; len != 0; --len) {
        if (n == 0) {
            e(ivec, ivec);
        }
        *out++ = static_cast<unsigned char>(*in++ ^ ivec[n]);
        n = (n + 1) & 15;
    }
    *num = n;
}
