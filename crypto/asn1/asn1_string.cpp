// The string record of every string-like ASN.1 value, and its storage rules.
#include "internal/asn1.h"

#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kBitsLeftMask = 0x0F;  // the unused-bit count and its flag

// A borrowed buffer is the caller's: the record lets go of it before it
// stores anything new.
void forget_borrowed(ASN1_STRING *str) noexcept {
    // Length and pointer go together, so the storing code sees an empty record and neither reuses,
    // resizes nor frees the caller's memory.
    if (str->flags & ASN1_STRING_FLAG_BORROWED) {
        str->length = 0;
        str->data = nullptr;
        str->flags &= ~ASN1_STRING_FLAG_BORROWED;
    }
}

// Tells whether p points into the len bytes at buf. The addresses are compared as integers because
// ordering unrelated pointers is unspecified in C++. With buf at 1000 and len 8, addresses 1000 to
// 1007 are inside and 1008 is not.
bool inside(const void *p, const unsigned char *buf, int len) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto b = reinterpret_cast<uintptr_t>(buf);
    return buf != nullptr && len > 0 && a >= b && a < b + static_cast<uintptr_t>(len);
}

// The setters that take data from outside: a BIT STRING keeps its
// unused-bit count with its bytes, so it is not set as plain data.
bool set_checked(ASN1_STRING *str, const void *data, int len, bool terminate) noexcept {
    if (str == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    if (str->type == V_ASN1_BIT_STRING) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_BITSTRING_FORMAT);
        return false;
    }
    // Refusing every negative length here also keeps the -1 of kvrl_asn1_string_set_internal,
    // which means "measure with strlen", out of reach of outside callers.
    if (len < 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return false;
    }
    return kvrl::asn1::kvrl_asn1_string_set_internal(str, data, len, terminate);
}

bool set_text(ASN1_STRING *str, const char *text, bool terminate) noexcept {
    if (text == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_PASSED_NULL_PARAMETER);
        return false;
    }
    const size_t n = std::strlen(text);
    // The length field is an int, so a longer text has to be refused before the cast below could
    // turn its length into a wrong value.
    if (n > INT_MAX) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return false;
    }
    return set_checked(str, text, static_cast<int>(n), terminate);
}

ASN1_STRING *string_new(int type) noexcept {
    // Zeroed memory is already a valid empty string: no data, length 0 and no flags, so only the
    // type is left to fill in.
    auto *s = static_cast<ASN1_STRING *>(KVRL_ZALLOC(sizeof(ASN1_STRING)));
    if (s != nullptr) {
        s->type = type;
    }
    return s;
}

}  // namespace

namespace kvrl::asn1 {

// Stores a copy of data in str, which must not be null. A len_in of -1 takes the length by strlen.
// With null data the buffer is only sized, and its bytes are left for the caller to fill. BIT
// STRINGs are accepted here, unlike in set_checked, which is what lets ASN1_STRING_copy handle
// them.
bool kvrl_asn1_string_set_internal(ASN1_STRING *str, const void *data, int len_in, bool terminate) noexcept {
    long long len = len_in;
    if (len < -1) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_SMALL);
        return false;
    }
    if (len == -1) {
        if (data == nullptr) {
            return false;
        }
        len = static_cast<long long>(std::strlen(static_cast<const char *>(data)));
    }
    // The sum is made in long long, so a len of INT_MAX plus a terminator gives 2147483648 and is
    // refused rather than overflowing an int.
    const long long size = len + (terminate ? 1 : 0);
    if (size > INT_MAX) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_TOO_LARGE);
        return false;
    }
    // This comes after the length checks, so a refused length leaves a borrowed string as it was.
    // The data argument may still point into the borrowed buffer, which stays with its owner and
    // remains readable.
    forget_borrowed(str);
    // Reached only without a terminator; an empty terminated string still gets a buffer of one
    // byte.
    if (size == 0) {
        KVRL_FREE(str->data);
        str->data = nullptr;
        str->length = 0;
        return true;
    }
    const bool copy = data != nullptr;
    unsigned char *buf = str->data;
    // The buffer is kept only when the new size equals the recorded length, the one size known to
    // fit. Over a 5-byte string, 5 plain bytes or 4 bytes plus a terminator reuse it; 5 bytes plus
    // a terminator need 6 and go to a new size.
    if (buf == nullptr || size != str->length) {
        if (copy && inside(data, str->data, str->length)) {
            // The new bytes come from the old buffer (a copy onto itself):
            // fill a new buffer while the old one still holds them.
            buf = static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(size)));
            if (buf == nullptr) {
                return false;
            }
            std::memcpy(buf, data, static_cast<size_t>(len));
            KVRL_FREE(str->data);
            data = buf;
        } else {
            // The result goes into buf first: on failure str->data still points at the old buffer
            // and str->length still describes it.
            buf = static_cast<unsigned char *>(KVRL_REALLOC(str->data, static_cast<size_t>(size)));
            if (buf == nullptr) {
                return false;
            }
        }
        str->data = buf;
    }
    // The terminator is not counted, so "abc" stored with one has length 3 in a buffer of 4 bytes.
    str->length = static_cast<int>(len);
    if (copy) {
        // A buffer reused in place may overlap data, which memcpy does not allow. After the
        // fresh-buffer branch above, data equals buf and the move changes nothing.
        std::memmove(buf, data, static_cast<size_t>(len));
        if (terminate) {
            buf[len] = 0;  // text readers may use the data as it is
        }
    }
    str->flags &= ~kBitsLeftMask;
    return true;
}

bool kvrl_asn1_string_set1_data(ASN1_STRING *str, const void *data, int len) noexcept {
    return set_checked(str, data, len, true);
}

bool kvrl_asn1_string_set1_text(ASN1_STRING *str, const char *text) noexcept { return set_text(str, text, true); }

// Clears the old count before or-ing in the new one, as leftover bits would mix: an old 4 and a
// new 3 would read as 7. Only the low three bits of count are used, giving 0 to 7.
void kvrl_asn1_string_set_bits_left(ASN1_STRING *str, unsigned count) noexcept {
    str->flags &= ~kBitsLeftMask;
    str->flags |= ASN1_STRING_FLAG_BITS_LEFT | (count & 0x07);
}

// Releases the bytes and, unless it is embedded in another structure, the record itself. With wipe
// set, both are cleared before they are freed. Either the embedded argument or the record's own
// flag is enough to keep the record.
void kvrl_asn1_string_embed_free(ASN1_STRING *str, bool wipe, bool embedded) noexcept {
    if (str == nullptr) {
        return;
    }
    // Must come first, or the caller's borrowed buffer would be freed, or even wiped, below.
    forget_borrowed(str);
    // Data under the NDEF flag is not released here; the pointer is merely dropped with the
    // record.
    if (!(str->flags & ASN1_STRING_FLAG_NDEF)) {
        if (wipe && str->length > 0 && str->data != nullptr) {
            KVRL_CLEAR_FREE(str->data, static_cast<size_t>(str->length));
        } else {
            KVRL_FREE(str->data);
        }
    }
    if (embedded || (str->flags & ASN1_STRING_FLAG_EMBED)) {
        // The record stays with its owner: leave it empty, not dangling.
        str->data = nullptr;
        str->length = 0;
        return;
    }
    if (wipe) {
        KVRL_CLEAR_FREE(str, sizeof(*str));
    } else {
        KVRL_FREE(str);
    }
}

// Joins the strings into one NUL-terminated text that the caller frees. The first loop measures,
// the second copies. "ab" and "c" with the separator ", " give 2 + 2 + 1 = 5, so 6 bytes are
// allocated. A null or empty entry adds no text but keeps its separator, and a null or empty stack
// gives "".
char *kvrl_asn1_utf8_stack_to_text(const KOVREL_SK *strings, const char *sep, size_t max_len) noexcept {
    const int count = strings != nullptr ? KOVREL_sk_count(strings) : 0;
    const size_t sep_len = sep != nullptr ? std::strlen(sep) : 0;
    auto length_of = [](const ASN1_STRING *s) -> size_t {
        return s != nullptr && s->length > 0 ? static_cast<size_t>(s->length) : 0;
    };
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        const size_t add =
            length_of(static_cast<const ASN1_STRING *>(KOVREL_sk_get(strings, i))) + (i + 1 < count ? sep_len : 0);
        // The 1 kept back is for the NUL, so total + 1 cannot wrap in the allocation below.
        if (add > SIZE_MAX - 1 - total) {
            return nullptr;
        }
        total += add;
        // A max_len of 0 means no limit; otherwise it bounds the text without its NUL.
        if (max_len != 0 && total > max_len) {
            return nullptr;
        }
    }
    auto *text = static_cast<char *>(KVRL_MALLOC(total + 1));
    if (text == nullptr) {
        return nullptr;
    }
    char *p = text;
    for (int i = 0; i < count; ++i) {
        const auto *s = static_cast<const ASN1_STRING *>(KOVREL_sk_get(strings, i));
        const size_t n = length_of(s);
        if (n > 0) {
            std::memcpy(p, s->data, n);
            p += n;
        }
        if (i + 1 < count && sep_len > 0) {
            std::memcpy(p, sep, sep_len);
            p += sep_len;
        }
    }
    *p = '\0';
    return text;
}

}  // namespace kvrl::asn1

extern "C" {

ASN1_STRING *ASN1_STRING_new(void) { return string_new(V_ASN1_OCTET_STRING); }

ASN1_STRING *ASN1_STRING_type_new(int type) { return string_new(type); }

// Makes a string that points at the caller's bytes without copying them, so they must outlive its
// use. The const is cast away only to fit the field: the setters detach from the buffer before
// they write, and freeing the string leaves it alone.
ASN1_STRING *ASN1_STRING_type_new_borrowed(int type, const void *data, int length) {
    if (type == V_ASN1_BIT_STRING || data == nullptr || length <= 0) {
        return nullptr;
    }
    ASN1_STRING *s = string_new(type);
    if (s != nullptr) {
        s->data = static_cast<unsigned char *>(const_cast<void *>(data));
        s->length = length;
        s->flags = ASN1_STRING_FLAG_BORROWED;
    }
    return s;
}

void ASN1_STRING_free(ASN1_STRING *str) { kvrl::asn1::kvrl_asn1_string_embed_free(str, false, false); }

void ASN1_STRING_clear_free(ASN1_STRING *str) { kvrl::asn1::kvrl_asn1_string_embed_free(str, true, false); }

// Stores exactly len bytes without a terminator, unlike kvrl_asn1_string_set1_data, so the result
// must be read by its length and not as a C string.
int ASN1_STRING_set1_data(ASN1_STRING *str, const void *data, int len) {
    return set_checked(str, data, len, false) ? 1 : 0;
}

int ASN1_STRING_set1_text(ASN1_STRING *str, const char *text) { return set_text(str, text, false) ? 1 : 0; }

// Hands the buffer itself to the string, which will later free it; data must therefore come from
// the matching allocator. Nothing is copied.
void ASN1_STRING_set0(ASN1_STRING *str, void *data, int len) {
    if (str == nullptr) {
        return;
    }
    if (str->flags & ASN1_STRING_FLAG_BORROWED) {
        str->flags &= ~ASN1_STRING_FLAG_BORROWED;
    } else if (str->data != data) {
        // The old bytes may have been a secret: they go wiped.  Handing
        // the string its own buffer again keeps it (freeing it would
        // leave the string on freed memory).
        if (str->length > 0 && str->data != nullptr) {
            KVRL_CLEAR_FREE(str->data, static_cast<size_t>(str->length));
        } else {
            KVRL_FREE(str->data);
        }
    }
    str->data = static_cast<unsigned char *>(data);
    str->length = len < 0 ? 0 : len;
}

// Copies type, bytes and flags into dst. The type is changed before the bytes are stored, so after
// a failure dst may have the new type with its old content.
int ASN1_STRING_copy(ASN1_STRING *dst, const ASN1_STRING *str) {
    if (dst == nullptr || str == nullptr || str->length < 0) {
        return 0;
    }
    dst->type = str->type;
    if (!kvrl::asn1::kvrl_asn1_string_set_internal(dst, str->data, str->length, true)) {
        return 0;
    }
    // The embed flag describes where dst itself lives, so dst keeps its own. The borrowed flag is
    // not carried over because dst now has its own copy. The unused-bit count of a BIT STRING
    // comes across with the remaining flags.
    const uint32_t keep = dst->flags & ASN1_STRING_FLAG_EMBED;
    dst->flags = (str->flags & ~(ASN1_STRING_FLAG_EMBED | ASN1_STRING_FLAG_BORROWED)) | keep;
    return 1;
}

ASN1_STRING *ASN1_STRING_dup(const ASN1_STRING *str) {
    if (str == nullptr) {
        return nullptr;
    }
    ASN1_STRING *s = ASN1_STRING_new();
    if (s == nullptr) {
        return nullptr;
    }
    if (!ASN1_STRING_copy(s, str)) {
        ASN1_STRING_free(s);
        return nullptr;
    }
    return s;
}

// Orders by length first, then bytes, then type, so this is not alphabetical order: "b" sorts
// before "aa". Two nulls are equal, and a null sorts before any string.
int ASN1_STRING_cmp(const ASN1_STRING *a, const ASN1_STRING *b) {
    if (a == nullptr || b == nullptr) {
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    }
    if (a->length != b->length) {
        return a->length - b->length;
    }
    if (a->length > 0) {
        const int c = std::memcmp(a->data, b->data, static_cast<size_t>(a->length));
        if (c != 0) {
            return c;
        }
    }
    return a->type - b->type;
}

int ASN1_STRING_length(const ASN1_STRING *str) { return str == nullptr || str->length < 0 ? 0 : str->length; }

int ASN1_STRING_type(const ASN1_STRING *str) { return str == nullptr ? 0 : str->type; }

const unsigned char *ASN1_STRING_get0_data(const ASN1_STRING *str) { return str == nullptr ? nullptr : str->data; }

}  // extern "C"
