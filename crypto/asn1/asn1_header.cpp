// Identifier-and-length headers of BER and DER elements.
#include "internal/asn1.h"

#include "internal/err.h"

#include <cstdint>

namespace {

constexpr int kErrorFlag = 0x80;
constexpr int kIndefiniteFlag = 0x01;

// Reads one header from p (avail bytes).  Fills the outputs and the header
// length; false for a header that does not fit or breaks the rules.
struct Header {
    int constructed = 0;
    int xclass = 0;
    int tag = 0;
    bool indefinite = false;
    long length = 0;
    long size = 0;  // bytes of the header
};

[[nodiscard]] bool read_header(const unsigned char *p, long avail, Header &h, int *ptag, int *pclass) {
    long pos = 0;
    const unsigned char first = p[pos++];
    h.constructed = first & V_ASN1_CONSTRUCTED;
    h.xclass = first & V_ASN1_PRIVATE;
    uint32_t tag = first & V_ASN1_PRIMITIVE_TAG;
    if (tag == V_ASN1_PRIMITIVE_TAG) {
        // Base-128 octets, most significant first; the value stays below
        // 2^31 because it may not pass 0xFFFFFF before its last group.
        tag = 0;
        for (;;) {
            if (pos >= avail) {
                return false;
            }
            const unsigned char c = p[pos++];
            tag = (tag << 7) | (c & 0x7Fu);
            if ((c & 0x80) == 0) {
                break;
            }
            if (tag > 0xFFFFFF) {
                return false;
            }
        }
    }
    if (pos >= avail) {
        return false;  // no byte left for the length
    }
    h.tag = static_cast<int>(tag);
    *ptag = h.tag;
    *pclass = h.xclass;

    const unsigned char l0 = p[pos++];
    if (l0 == 0x80) {
        h.indefinite = true;
        h.length = 0;
    } else if (l0 < 0x80) {
        h.length = l0;
    } else {
        long n = l0 & 0x7F;
        if (n > avail - pos) {
            return false;
        }
        while (n > 0 && p[pos] == 0) {  // leading zero octets count against n
            ++pos;
            --n;
        }
        if (n > 4) {
            return false;
        }
        uint32_t v = 0;
        for (; n > 0; --n) {
            v = (v << 8) | p[pos++];
        }
        if (v > 0x7FFFFFFF) {
            return false;
        }
        h.length = static_cast<long>(v);
    }
    if (h.indefinite && !h.constructed) {
        return false;
    }
    h.size = pos;
    return true;
}

// Octets of a tag number above 30, in base 128.
int high_tag_octets(int tag) {
    int n = 0;
    for (uint32_t t = static_cast<uint32_t>(tag); t != 0; t >>= 7) {
        ++n;
    }
    return n;
}

}  // namespace

extern "C" {

int ASN1_get_object(const unsigned char **pp, long *plength, int *ptag, int *pclass, long omax) {
    int past = 0;
    int ret = kvrl_asn1_get_header(pp, plength, ptag, pclass, omax, &past);
    if (past) {
        // The element runs past the input; the caller still learns its
        // length and where its content starts.
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
        ret |= kErrorFlag;
    }
    return ret;
}

int kvrl_asn1_get_header(const unsigned char **pp, long *plength, int *ptag, int *pclass, long omax, int *past) {
    *past = 0;
    if (omax <= 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
        return kErrorFlag;
    }
    Header h;
    if (!read_header(*pp, omax, h, ptag, pclass)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_HEADER_TOO_LONG);
        return kErrorFlag;
    }
    *plength = h.length;
    *pp += h.size;
    *past = h.length > omax - h.size ? 1 : 0;
    return h.constructed | (h.indefinite ? kIndefiniteFlag : 0);
}

void ASN1_put_object(unsigned char **pp, int constructed, int length, int tag, int xclass) {
    unsigned char *p = *pp;
    const int id = (constructed ? V_ASN1_CONSTRUCTED : 0) | (xclass & V_ASN1_PRIVATE);
    if (tag < V_ASN1_PRIMITIVE_TAG) {
        *p++ = static_cast<unsigned char>(id | (tag & V_ASN1_PRIMITIVE_TAG));
    } else {
        *p++ = static_cast<unsigned char>(id | V_ASN1_PRIMITIVE_TAG);
        const int n = high_tag_octets(tag);
        for (int i = n - 1; i >= 0; --i) {
            const unsigned group = (static_cast<uint32_t>(tag) >> (7 * i)) & 0x7F;
            *p++ = static_cast<unsigned char>(group | (i > 0 ? 0x80 : 0));
        }
    }
    if (constructed == 2) {
        *p++ = 0x80;
    } else if (length < 0x80) {
        *p++ = static_cast<unsigned char>(length);
    } else {
        int n = 0;
        for (uint32_t l = static_cast<uint32_t>(length); l != 0; l >>= 8) {
            ++n;
        }
        *p++ = static_cast<unsigned char>(0x80 | n);
        for (int i = n - 1; i >= 0; --i) {
            *p++ = static_cast<unsigned char>(static_cast<uint32_t>(length) >> (8 * i));
        }
    }
    *pp = p;
}

int ASN1_put_eoc(unsigned char **pp) {
    unsigned char *p = *pp;
    *p++ = 0;
    *p++ = 0;
    *pp = p;
    return 2;
}

int ASN1_object_size(int constructed, int length, int tag) {
    if (length < 0) {
        return -1;
    }
    int64_t total = 1;
    if (tag >= V_ASN1_PRIMITIVE_TAG) {
        total += high_tag_octets(tag);
    }
    if (constructed == 2) {
        total += 3;  // the indefinite length octet and the end-of-contents octets
    } else {
        total += 1;
        if (length > 0x7F) {
            for (uint32_t l = static_cast<uint32_t>(length); l != 0; l >>= 8) {
                ++total;
            }
        }
    }
    total += length;
    return total >= 0x7FFFFFFF ? -1 : static_cast<int>(total);
}

int ASN1_const_check_infinite_end(const unsigned char **p, long len) {
    if (len <= 0) {
        return 1;
    }
    if (len >= 2 && (*p)[0] == 0 && (*p)[1] == 0) {
        *p += 2;
        return 1;
    }
    return 0;
}

int ASN1_check_infinite_end(unsigned char **p, long len) {
    const unsigned char *q = *p;
    const int r = ASN1_const_check_infinite_end(&q, len);
    *p += q - *p;
    return r;
}

}  // extern "C"
