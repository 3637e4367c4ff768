// INTEGER and ENUMERATED values: a sign in the type and a minimal
// magnitude in the data; content octets in two's complement.
#include "internal/asn1_item.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/asn1.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace kvrl::asn1 {

namespace {

// The magnitude of content b[0..n-1]: its length, 0 on error.
size_t c2i_ibuf(unsigned char *out, int *neg, const unsigned char *b, size_t n) noexcept {
    // Content needs at least one octet; zero itself is the single octet 00. neg has not been
    // written when this error is raised, so callers read the sign after a nonzero return.
    if (n == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_ZERO_CONTENT);
        return 0;
    }
    // In two's complement the top bit of the first octet is the sign. neg is stored before the
    // padding checks, so it may be set even though 0 is returned further down.
    const int negative = (b[0] & 0x80) ? 1 : 0;
    if (neg != nullptr) {
        *neg = negative;
    }
    // A single octet can't carry padding, and the checks below read b[1]. 0x80 gives 0x80 (128)
    // and 0xFF gives 1; the cast keeps the low byte of the int subtraction.
    if (n == 1) {
        if (out != nullptr) {
            out[0] = negative ? static_cast<unsigned char>(0 - b[0]) : b[0];
        }
        return 1;
    }
    size_t pad = 0;
    // A leading 00 is allowed when it keeps the next top bit from reading as a sign. 00 80 is 128
    // with magnitude 80, while 00 7F is refused because 7F alone says the same.
    if (b[0] == 0) {
        pad = 1;
        if ((b[1] & 0x80) == 0) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_PADDING);
            return 0;
        }
    } else if (b[0] == 0xFF) {
        // A leading FF is padding unless the magnitude needs its place. FF 7F is -129 and becomes
        // 81; FF 80 is refused, as 80 alone is -128; FF 00 is -256, whose magnitude 01 00 takes
        // both octets.
        unsigned char any = 0;
        for (size_t i = 1; i < n; ++i) {
            any |= b[i];
        }
        // All zero after 0xFF: -256^(n-1), which needs every octet.
        if (any != 0) {
            pad = 1;
            if (b[1] & 0x80) {
                KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_PADDING);
                return 0;
            }
        }
    }
    // The length is the same with and without out, so a caller can measure with a null out and
    // then pass a buffer of exactly that size.
    const size_t len = n - pad;
    if (out != nullptr) {
        if (negative) {
            // Inverted bytes plus one, over the magnitude length.
            unsigned int carry = 1;
            // Runs from the last byte so that the carry moves to the front. For FF 00 the low byte
            // gives FF + 1 = 0x100, stored as 00 with carry 1, and the high byte gives 00 + 1 =
            // 01: magnitude 01 00, or 256.
            for (size_t i = len; i-- > 0;) {
                const unsigned int v = static_cast<unsigned char>(~b[pad + i]) + carry;
                out[i] = static_cast<unsigned char>(v);
                carry = v >> 8;
            }
        } else {
            std::memcpy(out, b + pad, len);
        }
    }
    return len;
}

// Content of magnitude m[0..n-1] with a sign: its length; written to p
// when given.
size_t i2c_ibuf(const unsigned char *m, size_t n, int neg, unsigned char *p) noexcept {
    static constexpr unsigned char kZero = 0;
    // An absent or empty magnitude is written as zero, a single 00, and loses its sign because
    // zero has none.
    if (m == nullptr || n == 0) {
        m = &kZero;
        n = 1;
        neg = 0;
    }
    size_t pad = 0;
    unsigned char pb = 0;
    // A positive magnitude with its top bit set would read back as negative, so 80 (128) goes out
    // as 00 80, while 7F goes out unchanged.
    if (!neg) {
        if (m[0] & 0x80) {
            pad = 1;
        }
    } else {
        pb = 0xFF;
        // In n octets the lowest value has the magnitude 80 followed by zeros. 81 (129) is beyond
        // that and becomes FF 7F; 80 (128) fits and stays 80; 80 01 (32769) is one too large for
        // two octets and becomes FF 7F FF.
        if (m[0] > 0x80) {
            pad = 1;
        } else if (m[0] == 0x80) {
            for (size_t i = 1; i < n; ++i) {
                if (m[i] != 0) {
                    pad = 1;
                    break;
                }
            }
        }
    }
    // With a null p the call just measures. Otherwise p steps over the pad octet, so the code
    // below can index from 0.
    if (p != nullptr) {
        if (pad) {
            *p++ = pb;
        }
        if (!neg) {
            std::memcpy(p, m, n);
        } else {
            // The same complement and carry as in c2i_ibuf, since negating twice gives the start
            // value. A carry out of the first byte is dropped, so a 00 magnitude marked negative
            // still comes out as 00.
            unsigned int carry = 1;
            for (size_t i = n; i-- > 0;) {
                const unsigned int v = static_cast<unsigned char>(~m[i]) + carry;
                p[i] = static_cast<unsigned char>(v);
                carry = v >> 8;
            }
        }
    }
    return n + pad;
}

// Writes r big-endian in as few bytes as it needs and returns their count, 1 to 8; b must have
// room for them. The scratch buffer fills from its end: 0x1234 puts 34 in buf[7] and 12 in buf[6],
// off ends at 6 and the result is 2.
size_t put_uint64(unsigned char *b, uint64_t r) noexcept {
    unsigned char buf[8];
    size_t off = 8;
    // The body runs before the test, so zero yields one 00 byte rather than none.
    do {
        buf[--off] = static_cast<unsigned char>(r);
        r >>= 8;
    } while (r != 0);
    std::memcpy(b, buf + off, 8 - off);
    return 8 - off;
}

// Reads a big-endian magnitude; the sign is the caller's business. The limit is on bytes, not on
// value, so nine bytes are refused even when the first is zero. Empty data behind a non-null
// pointer is 0, and *pr is untouched on failure.
bool asn1_get_uint64(uint64_t *pr, const unsigned char *b, size_t blen) noexcept {
    if (blen > 8) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return false;
    }
    // Null data fails without raising an error, so a false result does not imply an entry in the
    // error queue.
    if (b == nullptr) {
        return false;
    }
    uint64_t r = 0;
    for (size_t i = 0; i < blen; ++i) {
        r = (r << 8) | b[i];
    }
    *pr = r;
    return true;
}

// neg is tested for nonzero, so the masked type bit can be passed as it is.
bool asn1_get_int64(int64_t *pr, const unsigned char *b, size_t blen, int neg) noexcept {
    uint64_t r;
    if (!asn1_get_uint64(&r, b, blen)) {
        return false;
    }
    // The negative range reaches one further than the positive. Magnitude 2^63 has its own branch
    // because int64_t has no +2^63 that could be negated.
    if (neg) {
        if (r <= static_cast<uint64_t>(INT64_MAX)) {
            *pr = -static_cast<int64_t>(r);
        } else if (r == static_cast<uint64_t>(INT64_MAX) + 1) {
            *pr = INT64_MIN;
        } else {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
            return false;
        }
    } else {
        if (r > static_cast<uint64_t>(INT64_MAX)) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
            return false;
        }
        *pr = static_cast<int64_t>(r);
    }
    return true;
}

bool asn1_string_get_int64(int64_t *pr, const ASN1_STRING *a, int itype) noexcept {
    if (a == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    // The sign is a bit of the type field, so it is masked off before the comparison; otherwise a
    // negative INTEGER would count as the wrong type.
    if ((a->type & ~V_ASN1_NEG) != itype) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_WRONG_INTEGER_TYPE);
        return false;
    }
    // A negative length would turn into a huge size_t here, which the limit of eight bytes then
    // refuses.
    return asn1_get_int64(pr, a->data, static_cast<size_t>(a->length), a->type & V_ASN1_NEG);
}

bool string_set_int64(ASN1_STRING *a, int64_t r, int itype) noexcept {
    unsigned char tbuf[8];
    size_t l;
    // Assigning the whole field also clears a sign bit left by an earlier value; the branch below
    // sets it again for negative numbers.
    a->type = itype;
    if (r < 0) {
        // Subtracting in uint64_t is defined for INT64_MIN too: the result is 2^63, stored as 80
        // and seven zero bytes.
        l = put_uint64(tbuf, 0 - static_cast<uint64_t>(r));
        a->type |= V_ASN1_NEG;
    } else {
        l = put_uint64(tbuf, static_cast<uint64_t>(r));
    }
    return kvrl_asn1_string_set1_data(a, tbuf, static_cast<int>(l));
}

bool asn1_string_get_uint64(uint64_t *pr, const ASN1_STRING *a) noexcept {
    if (a == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    if ((a->type & ~V_ASN1_NEG) != V_ASN1_INTEGER) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_WRONG_INTEGER_TYPE);
        return false;
    }
    // The sign bit alone decides here, before the magnitude is read.
    if (a->type & V_ASN1_NEG) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_NEGATIVE_VALUE);
        return false;
    }
    return asn1_get_uint64(pr, a->data, static_cast<size_t>(a->length));
}

// Fills ai and returns it, or makes a new string, owned by the caller, when ai is null.
ASN1_STRING *bn_to_asn1_string(const BIGNUM *bn, ASN1_STRING *ai, int atype) noexcept {
    ASN1_STRING *ret = ai;
    if (ret == nullptr) {
        ret = ASN1_STRING_type_new(atype);
        if (ret == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ERR_R_NESTED_ASN1_ERROR);
            return nullptr;
        }
    } else {
        ret->type = atype;
    }
    // Zero does not get V_ASN1_NEG, whatever sign bn carries, so there is one stored form of zero.
    if (BN_is_negative(bn) && !BN_is_zero(bn)) {
        ret->type |= V_ASN1_NEG;
    }
    // Zero has no significant bytes, yet its stored form is one 00 byte, so room for one is
    // requested.
    int len = BN_num_bytes(bn);
    if (len == 0) {
        len = 1;
    }
    // The null source reserves len bytes without filling them; they are written below.
    if (!kvrl_asn1_string_set1_data(ret, nullptr, len)) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        // A string passed in by the caller is left to the caller; one made above is freed.
        if (ret != ai) {
            ASN1_STRING_free(ret);
        }
        return nullptr;
    }
    if (BN_is_zero(bn)) {
        ret->data[0] = 0;
    } else {
        len = BN_bn2bin(bn, ret->data);
    }
    ret->length = len;
    return ret;
}

BIGNUM *asn1_string_to_bn(const ASN1_STRING *ai, BIGNUM *bn, int itype) noexcept {
    if ((ai->type & ~V_ASN1_NEG) != itype) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_WRONG_INTEGER_TYPE);
        return nullptr;
    }
    // The bytes are an unsigned magnitude, so the sign has to be put on afterwards.
    BIGNUM *ret = BN_bin2bn(ai->data, ai->length, bn);
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_BN_LIB);
        return nullptr;
    }
    if (ai->type & V_ASN1_NEG) {
        BN_set_negative(ret, 1);
    }
    return ret;
}

// Null gives 0 and failure gives -1, both of which are also real values. A caller that must tell
// them apart needs the get_int64 functions.
long string_get_long(const ASN1_STRING *a, int itype) noexcept {
    if (a == nullptr) {
        return 0;
    }
    int64_t r;
    // The range is 32 bits even where long is wider, so results don't depend on the platform:
    // 3000000000 gives -1.
    if (!asn1_string_get_int64(&r, a, itype) || r > INT32_MAX || r < INT32_MIN) {
        return -1;
    }
    return static_cast<long>(r);
}

}  // namespace

// Works in two passes over the content: the first validates and measures, the second writes. On
// failure neither *pp nor the pointer in *slot has changed, and a string made here is freed.
ASN1_INTEGER *kvrl_c2i_ASN1_INTEGER(ASN1_INTEGER **slot, const unsigned char **pp, long len) noexcept {
    int neg;
    const size_t r = c2i_ibuf(nullptr, nullptr, *pp, static_cast<size_t>(len));
    if (r == 0) {
        return nullptr;
    }
    ASN1_INTEGER *ret = slot != nullptr ? *slot : nullptr;
    const bool created = ret == nullptr;
    if (created) {
        ret = ASN1_STRING_type_new(V_ASN1_INTEGER);
        if (ret == nullptr) {
            return nullptr;
        }
    }
    if (!kvrl_asn1_string_set1_data(ret, nullptr, static_cast<int>(r))) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        if (created) {
            ASN1_STRING_free(ret);
        }
        return nullptr;
    }
    c2i_ibuf(ret->data, &neg, *pp, static_cast<size_t>(len));
    // Changes just the sign bit, so a reused string keeps its base type. The clearing branch
    // matters when the old value was negative.
    if (neg) {
        ret->type |= V_ASN1_NEG;
    } else {
        ret->type &= ~V_ASN1_NEG;
    }
    *pp += len;
    if (slot != nullptr) {
        *slot = ret;
    }
    return ret;
}

// Returns the content length, and with a null pp or *pp does no more than that. Otherwise *pp must
// have room for that many bytes and is moved past them. Since the shortest content is one byte, 0
// means failure.
int kvrl_i2c_ASN1_INTEGER(const ASN1_INTEGER *a, unsigned char **pp) noexcept {
    const size_t r =
        i2c_ibuf(a->data, static_cast<size_t>(a->length > 0 ? a->length : 0), a->type & V_ASN1_NEG, nullptr);
    if (r > INT_MAX) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return 0;
    }
    if (pp == nullptr || *pp == nullptr) {
        return static_cast<int>(r);
    }
    i2c_ibuf(a->data, static_cast<size_t>(a->length > 0 ? a->length : 0), a->type & V_ASN1_NEG, *pp);
    *pp += r;
    return static_cast<int>(r);
}

// Gives magnitude and sign apart, leaving the range of a signed target to the caller. Unlike
// kvrl_c2i_ASN1_INTEGER it does not advance *pp.
bool kvrl_c2i_uint64_int(uint64_t *ret, int *neg, const unsigned char **pp, long len) noexcept {
    unsigned char buf[8];
    const size_t buflen = c2i_ibuf(nullptr, nullptr, *pp, static_cast<size_t>(len));
    if (buflen == 0) {
        return false;
    }
    // The limit applies to the magnitude, not to the content: 2^64-1 takes nine octets, 00 and
    // eight FF, and still fits in buf.
    if (buflen > sizeof buf) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return false;
    }
    c2i_ibuf(buf, neg, *pp, static_cast<size_t>(len));
    return asn1_get_uint64(ret, buf, buflen);
}

// Writes up to nine bytes, because a magnitude that fills all eight may need a pad octet in front.
// A null p returns the length alone.
size_t kvrl_i2c_uint64_int(unsigned char *p, uint64_t r, int neg) noexcept {
    unsigned char buf[8];
    const size_t off = put_uint64(buf, r);
    return i2c_ibuf(buf, off, neg, p);
}

}  // namespace kvrl::asn1

using namespace kvrl::asn1;

extern "C" {

int ASN1_INTEGER_get_int64(int64_t *pr, const ASN1_INTEGER *a) {
    return asn1_string_get_int64(pr, a, V_ASN1_INTEGER) ? 1 : 0;
}
int ASN1_INTEGER_set_int64(ASN1_INTEGER *a, int64_t r) { return string_set_int64(a, r, V_ASN1_INTEGER) ? 1 : 0; }
int ASN1_INTEGER_get_uint64(uint64_t *pr, const ASN1_INTEGER *a) { return asn1_string_get_uint64(pr, a) ? 1 : 0; }
int ASN1_INTEGER_set_uint64(ASN1_INTEGER *a, uint64_t r) {
    unsigned char tbuf[8];
    const size_t l = put_uint64(tbuf, r);
    a->type = V_ASN1_INTEGER;
    return kvrl_asn1_string_set1_data(a, tbuf, static_cast<int>(l)) ? 1 : 0;
}
int ASN1_INTEGER_set(ASN1_INTEGER *a, long v) { return string_set_int64(a, v, V_ASN1_INTEGER) ? 1 : 0; }
long ASN1_INTEGER_get(const ASN1_INTEGER *a) { return string_get_long(a, V_ASN1_INTEGER); }

int ASN1_ENUMERATED_get_int64(int64_t *pr, const ASN1_ENUMERATED *a) {
    return asn1_string_get_int64(pr, a, V_ASN1_ENUMERATED) ? 1 : 0;
}
int ASN1_ENUMERATED_set_int64(ASN1_ENUMERATED *a, int64_t r) {
    return string_set_int64(a, r, V_ASN1_ENUMERATED) ? 1 : 0;
}
int ASN1_ENUMERATED_set(ASN1_ENUMERATED *a, long v) { return string_set_int64(a, v, V_ASN1_ENUMERATED) ? 1 : 0; }
long ASN1_ENUMERATED_get(const ASN1_ENUMERATED *a) {
    if (a == nullptr) {
        return 0;
    }
    // Refuses before string_get_long runs, so a wrong type gives -1 here without an error being
    // raised.
    if ((a->type & ~V_ASN1_NEG) != V_ASN1_ENUMERATED || a->length > 4) {
        return -1;
    }
    return string_get_long(a, V_ASN1_ENUMERATED);
}

ASN1_INTEGER *BN_to_ASN1_INTEGER(const BIGNUM *bn, ASN1_INTEGER *ai) {
    return bn_to_asn1_string(bn, ai, V_ASN1_INTEGER);
}
BIGNUM *ASN1_INTEGER_to_BN(const ASN1_INTEGER *ai, BIGNUM *bn) { return asn1_string_to_bn(ai, bn, V_ASN1_INTEGER); }
ASN1_ENUMERATED *BN_to_ASN1_ENUMERATED(const BIGNUM *bn, ASN1_ENUMERATED *ai) {
    return bn_to_asn1_string(bn, ai, V_ASN1_ENUMERATED);
}
BIGNUM *ASN1_ENUMERATED_to_BN(const ASN1_ENUMERATED *ai, BIGNUM *bn) {
    return asn1_string_to_bn(ai, bn, V_ASN1_ENUMERATED);
}

ASN1_INTEGER *ASN1_INTEGER_dup(const ASN1_INTEGER *x) { return ASN1_STRING_dup(x); }

int ASN1_INTEGER_cmp(const ASN1_INTEGER *x, const ASN1_INTEGER *y) {
    const int neg = x->type & V_ASN1_NEG;
    if (neg != (y->type & V_ASN1_NEG)) {
        return neg ? -1 : 1;
    }
    const int ret = ASN1_STRING_cmp(x, y);
    // Among negative numbers the larger magnitude is the smaller value. For -5 and -3 the
    // magnitudes compare as greater, and the flip turns that into less.
    return neg ? -ret : ret;
}

// Reads the content as unsigned, so the octet 80 is 128 here and -128 in kvrl_c2i_ASN1_INTEGER.
// Empty content is accepted. On failure *a and *pp are as before.
ASN1_INTEGER *d2i_ASN1_UINTEGER(ASN1_INTEGER **a, const unsigned char **pp, long length) {
    ASN1_INTEGER *ret = a != nullptr ? *a : nullptr;
    const bool created = ret == nullptr;
    if (created) {
        ret = ASN1_STRING_type_new(V_ASN1_INTEGER);
        if (ret == nullptr) {
            return nullptr;
        }
    }
    const unsigned char *p = *pp;
    long len;
    int tag, xclass;
    const int inf = ASN1_get_object(&p, &len, &tag, &xclass, length);
    int reason = 0;
    if (inf & 0x80) {
        reason = ASN1_R_BAD_OBJECT_HEADER;
    } else if (tag != V_ASN1_INTEGER) {
        reason = ASN1_R_EXPECTING_AN_INTEGER;
    } else if (len < 0) {
        reason = ASN1_R_ILLEGAL_NEGATIVE_VALUE;
    }
    if (reason != 0) {
        KVRL_RAISE(ERR_LIB_ASN1, reason);
        if (created) {
            ASN1_STRING_free(ret);
        }
        return nullptr;
    }
    // Sized before the leading zero is dropped, so it has room either way; the minimum of one byte
    // gives empty content a buffer too.
    auto *s = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len > 0 ? len : 1)));
    if (s == nullptr) {
        if (created) {
            ASN1_STRING_free(ret);
        }
        return nullptr;
    }
    ret->type = V_ASN1_INTEGER;
    // Drops one leading 00, but keeps it when it is the sole octet, which is zero itself. p and
    // len change together, so p still ends up just past the element.
    if (len > 1 && p[0] == 0) {
        ++p;
        --len;
    }
    if (len > 0) {
        std::memcpy(s, p, static_cast<size_t>(len));
        p += len;
    }
    // The string takes s over, so s is not freed here.
    ASN1_STRING_set0(ret, s, static_cast<int>(len));
    if (a != nullptr) {
        *a = ret;
    }
    *pp = p;
    return ret;
}

}  // extern "C"
