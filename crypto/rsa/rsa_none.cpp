// Raw blocks: the data is the whole block.
#include "internal/rsa.h"

#include <kovrel/err.h>

#include "internal/err.h"

#include <cstring>

extern "C" {

int RSA_padding_add_none(unsigned char *to, int tlen, const unsigned char *from, int flen) {
    if (flen > tlen) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        return 0;
    }
    if (flen < tlen) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_SMALL_FOR_KEY_SIZE);
        return 0;
    }
    if (flen > 0) {  // an empty message may come without a buffer
        std::memcpy(to, from, static_cast<size_t>(flen));
    }
    return 1;
}

int RSA_padding_check_none(unsigned char *to, int tlen, const unsigned char *from, int flen, int) {
    if (flen > tlen) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE);
        return -1;
    }
    std::memset(to, 0, static_cast<size_t>(tlen - flen));
    if (flen > 0) {  // an empty message may come without a buffer
        std::memcpy(to + tlen - flen, from, static_cast<size_t>(flen));
    }
    return tlen;
}

}  // extern "C"
