// Small helpers of the providers: algorithm tables filtered by
// availability, byte copies and a cipher's partial block.
#include "internal/prov_common.h"

#include "internal/bridge.h"
#include "internal/mem.h"

#include <cstring>

void kvrl_prov_filter_capable_algorithms(const KVRL_CAPABLE_ALGORITHM *in, KVRL_ALGORITHM *out) {
    if (out[0].algorithm_names != nullptr) {
        return;  // filled at an earlier start and kept
    }
    size_t n = 0;
    const KVRL_CAPABLE_ALGORITHM *a = in;
    for (; a->alg.algorithm_names != nullptr; ++a) {
        if (a->capable == nullptr || kvrl::call_app(a->capable) != 0) {
            out[n++] = a->alg;
        }
    }
    out[n] = a->alg;  // the end entry
}

int kvrl_prov_memdup(const void *src, size_t len, unsigned char **dst, size_t *dst_len) {
    if (src == nullptr) {
        *dst = nullptr;
        *dst_len = 0;
        return 1;
    }
    *dst = static_cast<unsigned char *>(KVRL_MALLOC(len > 0 ? len : 1));
    if (*dst == nullptr) {
        *dst_len = 0;
        return 0;
    }
    if (len > 0) {
        std::memcpy(*dst, src, len);
    }
    *dst_len = len;
    return 1;
}

size_t kvrl_cipher_fillblock(unsigned char *buf, size_t *buflen, size_t blocksize, const unsigned char **in,
                             size_t *inlen) {
    size_t n = blocksize - *buflen;
    if (*inlen < n) {
        n = *inlen;
    }
    if (n == 0) {
        return *inlen & ~(blocksize - 1);  // an empty update may come with no input at all
    }
    std::memcpy(buf + *buflen, *in, n);
    *buflen += n;
    *in += n;
    *inlen -= n;
    return *inlen & ~(blocksize - 1);
}
