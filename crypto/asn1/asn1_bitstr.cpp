// BIT STRING and OCTET STRING values: the unused-bit count beside the
// bits, single bits, masks, and the OCTET STRING helpers.
#include "internal/asn1_item.h"

#include <kovrel/err.h>

#include "internal/asn1.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace kvrl::asn1 {

namespace {

// The count sits in the low three bits of flags and means something only while
// ASN1_STRING_FLAG_BITS_LEFT is set. Without the flag, or with no data, it is 0.
int unused_bits(const ASN1_BIT_STRING *a) noexcept {
    return (a->flags & ASN1_STRING_FLAG_BITS_LEFT) && a->length > 0 ? static_cast<int>(a->flags & 0x07) : 0;
}

}  // namespace

}  // namespace kvrl::asn1

using kvrl::asn1::kvrl_asn1_string_set_bits_left;

// Writes the content octets only, without tag and length: one byte with the unused-bit count, then
// the data. Three data bytes give 4. A null pp asks for the size alone; otherwise *pp ends up past
// the last byte written. INT_MAX is refused because adding the count byte would overflow.
int kvrl_i2c_ASN1_BIT_STRING(const ASN1_BIT_STRING *a, unsigned char **pp) noexcept {
    if (a == nullptr || a->length < 0 || a->length == INT_MAX) {
        return 0;
    }
    const int bits = kvrl::asn1::unused_bits(a);
    const int ret = a->length + 1;
    if (pp == nullptr) {
        return ret;
    }
    unsigned char *p = *pp;
    *p++ = static_cast<unsigned char>(bits);
    if (a->length > 0) {
        std::memcpy(p, a->data, static_cast<size_t>(a->length));
        p += a->length;
        // Unused bits go out as zero, as DER requires, whatever the data holds. With 3 unused bits
        // the mask is 0xF8, so a last byte of 0xAF is written as 0xA8.
        p[-1] &= static_cast<unsigned char>(0xFF << bits);
    }
    *pp = p;
    return ret;
}

// The length includes the count byte, so 1 is the least and means an empty string. A string
// already in *slot is refilled, and on failure it and *pp stay as they were.
ASN1_BIT_STRING *kvrl_c2i_ASN1_BIT_STRING(ASN1_BIT_STRING **slot, const unsigned char **pp, long len) noexcept {
    if (len < 1) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_STRING_TOO_SHORT);
        return nullptr;
    }
    if (len > INT_MAX) {
        // The bits would not fit the record's int length.
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LONG);
        return nullptr;
    }
    const unsigned char *p = *pp;
    const int bits = *p++;
    if (bits > 7) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_BIT_STRING_BITS_LEFT);
        return nullptr;
    }
    ASN1_BIT_STRING *ret = slot != nullptr ? *slot : nullptr;
    const bool created = ret == nullptr;
    if (created) {
        ret = ASN1_STRING_type_new(V_ASN1_BIT_STRING);
        if (ret == nullptr) {
            return nullptr;
        }
    }
    unsigned char *s = nullptr;
    const long n = len - 1;
    if (n > 0) {
        s = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(n)));
        if (s == nullptr) {
            // Only a string made in this call is freed; one from the slot still belongs to the
            // caller.
            if (created) {
                ASN1_STRING_free(ret);
            }
            return nullptr;
        }
        std::memcpy(s, p, static_cast<size_t>(n));
        s[n - 1] &= static_cast<unsigned char>(0xFF << bits);
        p += n;
    }
    // Hands the buffer to the string without another copy, so s must not be freed after this.
    ASN1_STRING_set0(ret, s, static_cast<int>(n));
    ret->type = V_ASN1_BIT_STRING;
    kvrl_asn1_string_set_bits_left(ret, static_cast<unsigned>(bits));
    if (slot != nullptr) {
        *slot = ret;
    }
    *pp = p;
    return ret;
}

extern "C" {

// Bit 0 is the top bit of the first byte. For n = 10, w is 1 and v is 1 << 5, or 0x20.
int ASN1_BIT_STRING_set_bit(ASN1_BIT_STRING *a, int n, int value) {
    if (n < 0 || a == nullptr) {
        return 0;
    }
    const int w = n / 8;
    const auto v = static_cast<unsigned char>(1u << (7 - (n & 7)));
    const unsigned char iv = static_cast<unsigned char>(~v);
    if (!value) {
        value = 0;
    }
    a->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    if (a->length < w + 1 || a->data == nullptr) {
        if (!value) {
            return 1;  // clearing a bit beyond the data changes nothing
        }
        auto *c = static_cast<unsigned char *>(
            CRYPTO_mem_resize_wipe(a->data, static_cast<size_t>(a->length > 0 ? a->length : 0),
                                   static_cast<size_t>(w) + 1, __FILE__, __LINE__));
        if (c == nullptr) {
            return 0;
        }
        if (w + 1 - a->length > 0) {
            // The bytes between the old end and byte w must read as zero, or bits that nobody set
            // would appear. Growing from length 1 for w = 3 clears bytes 1 to 3.
            std::memset(c + (a->length > 0 ? a->length : 0), 0,
                        static_cast<size_t>(w + 1 - (a->length > 0 ? a->length : 0)));
        }
        a->data = c;
        a->length = w + 1;
    }
    a->data[w] = static_cast<unsigned char>((a->data[w] & iv) | (value ? v : 0));
    // Drops trailing zero bytes, so the length follows the last bit that is set, the form DER asks
    // of a named bit list.
    while (a->length > 0 && a->data[a->length - 1] == 0) {
        a->length--;
    }
    if (a->length > 0) {
        const unsigned char last = a->data[a->length - 1];
        unsigned count = 0;
        // Stops at the lowest set bit, which must exist because the last byte is not zero after
        // the trimming. A last byte of 0x28 gives a count of 3.
        while (((last >> count) & 1) == 0) {
            ++count;
        }
        kvrl::asn1::kvrl_asn1_string_set_bits_left(a, count);
    }
    return 1;
}

// A bit beyond the data reads as 0, which agrees with the trimming in ASN1_BIT_STRING_set_bit.
int ASN1_BIT_STRING_get_bit(const ASN1_BIT_STRING *a, int n) {
    if (a == nullptr || n < 0 || a->data == nullptr) {
        return 0;
    }
    const int w = n / 8;
    const int v = 1 << (7 - (n & 7));
    if (a->length < w + 1) {
        return 0;
    }
    return (a->data[w] & v) != 0 ? 1 : 0;
}

// Here flags is the set of permitted bits, and 1 means that a has none outside it; a missing or
// empty string passes. A permitted byte of 0xF0 gives the mask 0x0F, so 0x81 fails by its lowest
// bit. Data past flags_len must be all zero.
int ASN1_BIT_STRING_check(const ASN1_BIT_STRING *a, const unsigned char *flags, int flags_len) {
    if (a == nullptr || a->data == nullptr || a->length <= 0) {
        return 1;
    }
    for (int i = 0; i < a->length; ++i) {
        const unsigned char mask = i < flags_len ? static_cast<unsigned char>(~flags[i]) : 0xFF;
        if (a->data[i] & mask) {
            return 0;
        }
    }
    return 1;
}

// Reports the size only for a consistent string: an empty one must have no unused bits, and in
// others the unused bits must be zero. With 3 unused bits, the last byte is tested against 0x07.
// On 0 neither output is written.
int ASN1_BIT_STRING_get_length(const ASN1_BIT_STRING *a, size_t *length, int *unused_bits) {
    if (a == nullptr || a->type != V_ASN1_BIT_STRING || length == nullptr || unused_bits == nullptr || a->length < 0) {
        return 0;
    }
    const int bits = (a->flags & ASN1_STRING_FLAG_BITS_LEFT) ? static_cast<int>(a->flags & 0x07) : 0;
    if (a->length == 0) {
        if (bits != 0) {
            return 0;
        }
    } else if (a->data[a->length - 1] & ((1u << bits) - 1)) {
        return 0;
    }
    *length = static_cast<size_t>(a->length);
    *unused_bits = bits;
    return 1;
}

// Set unused bits are refused here, not masked off as in kvrl_c2i_ASN1_BIT_STRING. The length test
// stands before the look at the last byte, so that an empty input never reads data[-1].
int ASN1_BIT_STRING_set1(ASN1_BIT_STRING *a, const uint8_t *data, size_t length, int unused_bits) {
    if (a == nullptr || length > INT_MAX || unused_bits < 0 || unused_bits > 7 || (length == 0 && unused_bits != 0) ||
        (length > 0 && (data[length - 1] & ((1u << unused_bits) - 1)) != 0)) {
        return 0;
    }
    if (!kvrl::asn1::kvrl_asn1_string_set_internal(a, data, static_cast<int>(length), false)) {
        return 0;
    }
    a->type = V_ASN1_BIT_STRING;
    kvrl::asn1::kvrl_asn1_string_set_bits_left(a, static_cast<unsigned>(unused_bits));
    return 1;
}

// A length of -1 takes the input as text, and lower values are an error.
int ASN1_OCTET_STRING_set(ASN1_OCTET_STRING *x, const unsigned char *d, int len) {
    if (len < -1) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
        return 0;
    }
    if (len == -1) {
        return kvrl::asn1::kvrl_asn1_string_set1_text(x, reinterpret_cast<const char *>(d)) ? 1 : 0;
    }
    return kvrl::asn1::kvrl_asn1_string_set1_data(x, d, len) ? 1 : 0;
}

ASN1_OCTET_STRING *ASN1_OCTET_STRING_dup(const ASN1_OCTET_STRING *x) { return ASN1_STRING_dup(x); }

int ASN1_OCTET_STRING_cmp(const ASN1_OCTET_STRING *a, const ASN1_OCTET_STRING *b) { return ASN1_STRING_cmp(a, b); }

}  // extern "C"
