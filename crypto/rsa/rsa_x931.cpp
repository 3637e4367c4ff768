// ANSI X9.31 signature blocks (X9.31-1998 section 6.2.3): a header nibble,
// padding nibbles, the hash and its identifier, and the trailer nibble 0xC.
#include "internal/rsa.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/err.h"

#include <cstring>

namespace {

constexpr unsigned char kHeaderShort = 0x6A;  // the data fills the block
constexpr unsigned char kHeaderLong = 0x6B;   // padding follows
constexpr unsigned char kPad = 0xBB;
constexpr unsigned char kPadEnd = 0xBA;
constexpr unsigned char kTrailer = 0xCC;

}  // namespace

extern "C" {

int RSA_padding_add_X931(unsigned char *to, int tlen, const unsigned char *from, int flen) {
    // Header and trailer byte, plus padding when there is room.
    const int j = tlen - flen - 2;
    if (j < 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_KEY_SIZE);
        return -1;
    }
    unsigned char *p = to;
    if (j == 0) {
        *p++ = kHeaderShort;
    } else {
        *p++ = kHeaderLong;
        if (j > 1) {
            std::memset(p, kPad, static_cast<size_t>(j - 1));
            p += j - 1;
        }
        *p++ = kPadEnd;
    }
    if (flen > 0) {  // an empty message may come without a buffer
        std::memcpy(p, from, static_cast<size_t>(flen));
    }
    p[flen] = kTrailer;
    return 1;
}

int RSA_padding_check_X931(unsigned char *to, int, const unsigned char *from, int flen, int num) {
    const unsigned char *p = from;
    if (num != flen || (*p != kHeaderShort && *p != kHeaderLong)) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_HEADER);
        return -1;
    }
    int j;
    if (*p++ == kHeaderLong) {
        j = flen - 3;
        int i = 0;
        for (; i < j; ++i) {
            const unsigned char c = *p++;
            if (c == kPadEnd) {
                break;
            }
            if (c != kPad) {
                KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_PADDING);
                return -1;
            }
        }
        // At least one 0xBB before the 0xBA.
        if (i == 0) {
            KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_PADDING);
            return -1;
        }
        // The data follows the 0xBA; with no 0xBA at all, there is none.
        j -= i;
    } else {
        j = flen - 2;
    }
    if (p[j] != kTrailer) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_INVALID_TRAILER);
        return -1;
    }
    if (j > 0) {
        std::memcpy(to, p, static_cast<size_t>(j));
    }
    return j;
}

int RSA_X931_digest_code(int nid) {
    switch (nid) {
    case NID_SHA1:
        return 0x33;
    case NID_SHA256:
        return 0x34;
    case NID_SHA384:
        return 0x36;
    case NID_SHA512:
        return 0x35;
    default:
        return -1;
    }
}

}  // extern "C"
