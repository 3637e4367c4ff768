// String copies, bounded string operations, case-insensitive comparison,
// number parsing with strict end checks and hexadecimal conversion.
#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/ctype.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/platform.h"
#include "internal/strings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Copies, compares and parses C strings and turns bytes into hexadecimal text and back. One helper
// for each hex direction does the checking and converting; the functions with C linkage either
// pass the caller's buffer to it or first allocate a block large enough for the result. Functions
// that return a new block leave it to the caller to free and give null on failure, while
// conversions into the caller's storage return 1 or 0. The only data kept here is this constant
// digit table, so the functions need no set-up and no order of calls.
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Text to bytes; with a null buf only counts.  Raises as hexstr2buf_sep.
int hexstr2buf_sep(unsigned char *buf, size_t buf_n, size_t *buflen, const char *str, char sep) {
    size_t n = 0;
    for (const char *p = str; *p != '\0';) {
        // Separators are skipped only where a pair may start, so "AB::CD:" parses as two bytes,
        // while in "A:BC" the colon is taken as a low digit and refused.
        if (sep != '\0' && *p == sep) {
            ++p;
            continue;
        }
        const int hi_char = static_cast<unsigned char>(*p++);
        const int lo_char = static_cast<unsigned char>(*p);
        if (lo_char == '\0') {
            KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_ODD_NUMBER_OF_DIGITS);
            return 0;
        }
        // The step past the low digit waits until it is known not to be the terminator, so p never
        // runs beyond the end of the text.
        ++p;
        const int hi = KOVREL_hex_digit_value(hi_char);
        const int lo = KOVREL_hex_digit_value(lo_char);
        if (hi < 0 || lo < 0) {
            KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_ILLEGAL_HEX_DIGIT);
            return 0;
        }
        if (buf != nullptr) {
            // Room is checked per byte, so a failure here leaves the bytes already stored in buf
            // and does not set *buflen.
            if (n >= buf_n) {
                KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_TOO_SMALL_BUFFER);
                return 0;
            }
            buf[n] = static_cast<unsigned char>(hi << 4 | lo);
        }
        ++n;
    }
    if (buflen != nullptr) {
        *buflen = n;
    }
    return 1;
}

// The text size that n bytes need: 2n + 1 without a separator, 3n with one
// (at least 1); 0 when n is too large for a 32-bit size.
size_t hex_text_size(size_t n, char sep) {
    if (sep == '\0') {
        // The largest n accepted gives 2 * 0x7FFFFFFF + 1 = 0xFFFFFFFF, and with a separator 3 *
        // 0x55555555 gives the same. A valid size is at least 1, which leaves 0 free to mean too
        // large.
        return n > 0x7FFFFFFFu ? 0 : 2 * n + 1;
    }
    if (n > 0x55555555u) {
        return 0;
    }
    return n == 0 ? 1 : 3 * n;
}

int buf2hexstr_sep(char *str, size_t str_n, size_t *strlength, const unsigned char *buf, size_t buflen, char sep) {
    const size_t needed = hex_text_size(buflen, sep);
    if (needed == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_TOO_MANY_BYTES);
        return 0;
    }
    // The size is stored before str is looked at, so a caller can ask with a null str, or learn
    // the size needed from a call that fails for lack of room.
    if (strlength != nullptr) {
        *strlength = needed;
    }
    if (str == nullptr) {
        return 1;
    }
    if (str_n < needed) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_TOO_SMALL_BUFFER);
        return 0;
    }
    char *q = str;
    for (size_t i = 0; i < buflen; ++i) {
        q += kvrl_byte_to_hex(q, buf[i]);
        if (sep != '\0') {
            *q++ = sep;
        }
    }
    // The last separator becomes the terminator.
    if (sep != '\0' && buflen > 0) {
        // For AB CD with ':' the loop writes "AB:CD:", six characters, and q goes back to index 5.
        // With no bytes nothing was written, and stepping back would leave the buffer.
        --q;
    }
    *q = '\0';
    return 1;
}

// A-Z to a-z, inline rather than a call per character: the encoder and
// decoder searches compare names for every instance of every write and read.
inline int fold_ascii(int c) { return static_cast<unsigned>(c - 'A') < 26u ? c + ('a' - 'A') : c; }

}  // namespace

extern "C" {

char *KOVREL_str_clone(const char *str, const char *file, int line) {
    if (str == nullptr) {
        return nullptr;
    }
    size_t n = std::strlen(str) + 1;
    auto *p = static_cast<char *>(CRYPTO_mem_alloc(n, file, line));
    if (p != nullptr) {
        std::memcpy(p, str, n);
    }
    return p;
}

char *KOVREL_str_clone_n(const char *str, size_t s, const char *file, int line) {
    if (str == nullptr) {
        return nullptr;
    }
    // The bounded scan lets str lack a terminator within its first s bytes, and keeps the block
    // small when s exceeds the text: "abcdef" with s = 3 takes 4 bytes.
    size_t n = KOVREL_str_length_bounded(str, s);
    auto *p = static_cast<char *>(CRYPTO_mem_alloc(n + 1, file, line));
    if (p != nullptr) {
        std::memcpy(p, str, n);
        p[n] = '\0';
    }
    return p;
}

void *KOVREL_mem_clone(const void *data, size_t s, const char *file, int line) {
    if (data == nullptr || s > 0x7FFFFFFEu) {
        return nullptr;
    }
    void *p = CRYPTO_mem_alloc(s, file, line);
    if (p != nullptr) {
        std::memcpy(p, data, s);
    }
    return p;
}

size_t KOVREL_str_length_bounded(const char *str, size_t maxlen) {
    size_t n = 0;
    // The bound is tested before the byte is read, so str[maxlen] is never touched.
    while (n < maxlen && str[n] != '\0') {
        ++n;
    }
    return n;
}

// Returns the full length of src, so a result of size or more means truncation: "hello" with size
// 4 stores "hel" and returns 3 + 2 = 5. A size of 0 writes nothing. src must be terminated even
// when only part of it fits.
size_t KOVREL_str_copy_bounded(char *dst, const char *src, size_t size) {
    size_t l = 0;
    for (; size > 1 && *src != '\0'; --size) {
        *dst++ = *src++;
        ++l;
    }
    if (size != 0) {
        *dst = '\0';
    }
    return l + std::strlen(src);
}

// size is the whole of dst, not the room left: "ab" plus "cdef" with size 5 gives "abcd" and
// returns 6. If dst has no terminator within size bytes, size reaches 0 and nothing is written.
size_t KOVREL_str_append_bounded(char *dst, const char *src, size_t size) {
    size_t l = 0;
    for (; size > 0 && *dst != '\0'; --size, ++dst) {
        ++l;
    }
    return l + KOVREL_str_copy_bounded(dst, src, size);
}

int KOVREL_str_compare_nocase(const char *s1, const char *s2) {
    for (;; ++s1, ++s2) {
        // Going through unsigned char keeps bytes above 127 positive, so they order after ASCII
        // whatever the sign of char.
        const int a = fold_ascii(static_cast<unsigned char>(*s1));
        const int b = fold_ascii(static_cast<unsigned char>(*s2));
        if (a != b || a == '\0') {
            return a - b;
        }
    }
}

int KOVREL_str_compare_nocase_n(const char *s1, const char *s2, size_t n) {
    for (; n > 0; --n, ++s1, ++s2) {
        const int a = fold_ascii(static_cast<unsigned char>(*s1));
        const int b = fold_ascii(static_cast<unsigned char>(*s2));
        if (a != b) {
            return a - b;
        }
        if (a == '\0') {
            return 0;
        }
    }
    return 0;
}

int KOVREL_str_to_ulong(const char *str, char **endptr, int base, unsigned long *num) {
    char *local_end;
    // A null endptr asks for the whole text to be a number: "12x" fails then, but with an endptr
    // it yields 12 and leaves *endptr at "x".
    char **end = endptr != nullptr ? endptr : &local_end;
    *end = const_cast<char *>(str);
    set_task_errno(0);
    if (num == nullptr || str == nullptr) {
        return 0;
    }
    // The standard conversion negates a leading minus sign (after white
    // space) into a huge value: refuse it instead.
    const char *p = str;
    while (kvrl_char_class_test(static_cast<unsigned char>(*p), KVRL_CHAR_SPACE)) {
        ++p;
    }
    // Without this test " -1" would come back as ULONG_MAX with errno still 0.
    if (*p == '-') {
        return 0;
    }
    // strtoul leaves errno alone on success, so an older value would look like a failure of this
    // call.
    errno = 0;
    *num = std::strtoul(str, end, base);
    if (errno != 0) {
        set_task_errno(errno == ERANGE ? 34 : 22);
        return 0;
    }
    if (*end == str || (endptr == nullptr && **end != '\0')) {
        return 0;
    }
    return 1;
}

int kvrl_str_to_long(const char *str, char **endptr, int base, long *value) {
    char *local_end;
    char **end = endptr != nullptr ? endptr : &local_end;
    *end = const_cast<char *>(str);
    set_task_errno(0);
    if (value == nullptr || str == nullptr) {
        return 0;
    }
    errno = 0;
    // Negative numbers are valid here, so no sign check comes first. The local v keeps *value
    // unchanged on every failure.
    const long v = std::strtol(str, end, base);
    if (errno != 0) {
        set_task_errno(errno == ERANGE ? 34 : 22);
        return 0;
    }
    if (*end == str || (endptr == nullptr && **end != '\0')) {
        return 0;
    }
    *value = v;
    return 1;
}

int KOVREL_hex_digit_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Writes no terminator; the 2 returned is how far the caller moves its pointer. 0x3C gives '3'
// then 'C'.
int kvrl_byte_to_hex(char *buf, unsigned char byte) {
    buf[0] = kHexDigits[byte >> 4];
    buf[1] = kHexDigits[byte & 15];
    return 2;
}

int KOVREL_hex_parse_into(unsigned char *buf, size_t buf_n, size_t *buflen, const char *str, const char sep) {
    return hexstr2buf_sep(buf, buf_n, buflen, str, sep);
}

unsigned char *kvrl_hexstr2buf_sep(const char *str, long *buflen, char sep) {
    const size_t len = std::strlen(str);
    if (len < 2) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_HEX_STRING_TOO_SHORT);
        return nullptr;
    }
    // Each byte uses up two characters, so half the length is always enough; separators only leave
    // some spare: "AB:CD:EF" has 8 characters, giving room for 4 bytes where 3 are stored.
    const size_t cap = len / 2;
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(cap));
    if (buf == nullptr) {
        return nullptr;
    }
    if (buflen != nullptr) {
        *buflen = 0;
    }
    size_t n = 0;
    if (!hexstr2buf_sep(buf, cap, &n, str, sep)) {
        KVRL_FREE(buf);
        return nullptr;
    }
    if (buflen != nullptr) {
        *buflen = static_cast<long>(n);
    }
    return buf;
}

unsigned char *KOVREL_hex_to_buffer(const char *str, long *buflen) { return kvrl_hexstr2buf_sep(str, buflen, ':'); }

int KOVREL_hex_format_into(char *str, size_t str_n, size_t *strlength, const unsigned char *buf, size_t buflen,
                           const char sep) {
    return buf2hexstr_sep(str, str_n, strlength, buf, buflen, sep);
}

char *kvrl_buf2hexstr_sep(const unsigned char *buf, long n, char sep) {
    if (n < 0) {
        return nullptr;
    }
    // No bytes still give an allocated empty string, so null is left to mean failure; buf is not
    // read in this case.
    if (n == 0) {
        return static_cast<char *>(KVRL_ZALLOC(1));
    }
    const size_t needed = hex_text_size(static_cast<size_t>(n), sep);
    if (needed == 0) {
        KVRL_RAISE(ERR_LIB_CRYPTO, CRYPTO_R_TOO_MANY_BYTES);
        return nullptr;
    }
    auto *text = static_cast<char *>(KVRL_MALLOC(needed));
    if (text == nullptr) {
        return nullptr;
    }
    if (!buf2hexstr_sep(text, needed, nullptr, buf, static_cast<size_t>(n), sep)) {
        KVRL_FREE(text);
        return nullptr;
    }
    return text;
}

char *KOVREL_buffer_to_hex(const unsigned char *buf, long buflen) { return kvrl_buf2hexstr_sep(buf, buflen, ':'); }

int kvrl_strerror_copy(int errnum, char *buf, size_t size) {
    // At least one character and the terminator must fit. Longer messages are cut to size and
    // still count as success.
    if (size < 2) {
        return 0;
    }
    const char *text = kvrl::sys::error_text(errnum);
    if (text == nullptr) {
        return 0;
    }
    KOVREL_str_copy_bounded(buf, text, size);
    return 1;
}

}  // extern "C"
