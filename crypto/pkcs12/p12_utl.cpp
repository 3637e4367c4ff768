// Password forms of PKCS#12 (RFC 7292, appendix B.1): text to the
// big-endian UTF-16 form with its two terminating zero bytes (a BMPString
// as the key derivation hashes it), and back.
//
// The conversions handle passwords, so the values of the characters never
// steer a branch or an address.  CT: what leaks is the length of the text,
// the length of each character's encoding (which the length of the result
// gives away in any case) and whether the text is well formed (valid UTF-8,
// or UTF-16 whose surrogates pair up), which decides the form of the result.
#include <kovrel/pkcs12.h>

#include "internal/ct.h"
#include "internal/mem.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace kvrl::pkcs12 {
namespace {

using Mask = kvrl::ct::Mask<uint32_t>;

// Writes a 16-bit unit big-endian.
void put_unit(unsigned char *out, uint32_t u) noexcept {
    out[0] = static_cast<unsigned char>(u >> 8);
    out[1] = static_cast<unsigned char>(u);
}

// A text length: -1 asks for the length up to the terminating zero; other
// negative lengths fail.
[[nodiscard]] bool text_length(const char *text, int len, size_t *out) noexcept {
    if (text == nullptr || len < -1) {
        return false;
    }
    *out = len == -1 ? std::strlen(text) : static_cast<size_t>(len);
    return true;
}

// A new buffer of n bytes handed out through the optional out arguments.
unsigned char *hand_out(unsigned char *buf, size_t n, unsigned char **uni, int *unilen) noexcept {
    if (uni != nullptr) {
        *uni = buf;
    }
    if (unilen != nullptr) {
        *unilen = static_cast<int>(n);
    }
    return buf;
}

// The UTF-16 form of n single-byte characters: each byte b as 00 b, then 00 00.
unsigned char *bytes_to_uni(const unsigned char *in, size_t n, unsigned char **uni, int *unilen) noexcept {
    if (n > (0x7FFFFFFFu - 2) / 2) {
        return nullptr;
    }
    const size_t ulen = 2 * n + 2;
    auto *out = static_cast<unsigned char *>(KVRL_MALLOC(ulen));
    if (out == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        put_unit(out + 2 * i, in[i]);
    }
    put_unit(out + 2 * n, 0);
    return hand_out(out, ulen, uni, unilen);
}

// The byte count of the UTF-8 sequence that a byte leads (1 to 4), 0 for a
// byte that leads none (a continuation byte, the overlong leads C0 and C1,
// F5 and above).  The count is made public: it is the shape of the text.
size_t utf8_lead_length(uint32_t b) noexcept {
    const Mask one = Mask::less(b, 0x80);
    const Mask two = ~Mask::less(b, 0xC2) & Mask::less(b, 0xE0);
    const Mask three = ~Mask::less(b, 0xE0) & Mask::less(b, 0xF0);
    const Mask four = ~Mask::less(b, 0xF0) & Mask::less(b, 0xF5);
    return kvrl::ct::declassify(one.if_set(1) | two.if_set(2) | three.if_set(3) | four.if_set(4));
}

// Walks UTF-8 text and writes its UTF-16 form to out (when not null):
// the form's length without the terminator, or SIZE_MAX when the text is
// not valid UTF-8 (a sequence cut short, a bad continuation byte, an
// overlong form, a surrogate or a value above U+10FFFF).
size_t utf8_to_units(const unsigned char *in, size_t n, unsigned char *out) noexcept {
    size_t at = 0;
    uint32_t bad = 0;
    for (size_t i = 0; i < n;) {
        const uint32_t lead = in[i];
        const size_t len = utf8_lead_length(lead);
        if (len == 0 || len > n - i) {
            return SIZE_MAX;
        }
        uint32_t cont = 0x80;  // the continuation bytes' top bits, or-ed
        uint32_t cp = len == 1 ? lead : lead & (0x7Fu >> len);
        for (size_t k = 1; k < len; ++k) {
            const uint32_t c = in[i + k];
            cont &= Mask::equal(c & 0xC0, 0x80).if_set(0x80);
            cp = cp << 6 | (c & 0x3F);
        }
        bad |= Mask::equal(cont, 0).value();
        if (len == 3) {
            // Overlong forms below U+0800 and the surrogates.
            bad |= (Mask::less(cp, 0x800) | (~Mask::less(cp, 0xD800) & Mask::less(cp, 0xE000))).value();
        } else if (len == 4) {
            bad |= (Mask::less(cp, 0x10000) | ~Mask::less(cp, 0x110000)).value();
        }
        if (len < 4) {
            if (out != nullptr) {
                put_unit(out + at, cp);
            }
            at += 2;
        } else {
            if (out != nullptr) {
                const uint32_t v = cp - 0x10000;
                put_unit(out + at, 0xD800 + ((v >> 10) & 0x3FF));
                put_unit(out + at + 2, 0xDC00 + (v & 0x3FF));
            }
            at += 4;
        }
        i += len;
    }
    return kvrl::ct::declassify(bad) != 0 ? SIZE_MAX : at;
}

// The byte count of the UTF-8 encoding of a UTF-16 unit (1 to 3), 4 for a
// high surrogate (the first of a pair), 0 for a low surrogate, which cannot
// come first.  Made public, as the shape of the text.
size_t unit_utf8_length(uint32_t u) noexcept {
    const Mask one = Mask::less(u, 0x80);
    const Mask two = ~one & Mask::less(u, 0x800);
    const Mask high = ~Mask::less(u, 0xD800) & Mask::less(u, 0xDC00);
    const Mask low = ~Mask::less(u, 0xDC00) & Mask::less(u, 0xE000);
    const Mask three = ~one & ~two & ~high & ~low;
    return kvrl::ct::declassify(one.if_set(1) | two.if_set(2) | three.if_set(3) | high.if_set(4));
}

uint32_t unit_at(const unsigned char *in, size_t i) noexcept { return static_cast<uint32_t>(in[i]) << 8 | in[i + 1]; }

// Walks big-endian UTF-16 (n even) and writes its UTF-8 form to out (when
// not null): the form's length, or SIZE_MAX when a surrogate has no partner.
size_t units_to_utf8(const unsigned char *in, size_t n, unsigned char *out) noexcept {
    size_t at = 0;
    uint32_t bad = 0;
    for (size_t i = 0; i < n;) {
        uint32_t cp = unit_at(in, i);
        const size_t len = unit_utf8_length(cp);
        if (len == 0 || (len == 4 && n - i < 4)) {
            return SIZE_MAX;
        }
        if (len == 4) {
            const uint32_t second = unit_at(in, i + 2);
            bad |= (Mask::less(second, 0xDC00) | ~Mask::less(second, 0xE000)).value();
            cp = ((cp - 0xD800) << 10) + ((second - 0xDC00) & 0x3FF) + 0x10000;
            i += 4;
        } else {
            i += 2;
        }
        if (out != nullptr) {
            unsigned char *o = out + at;
            switch (len) {
            case 1:
                o[0] = static_cast<unsigned char>(cp);
                break;
            case 2:
                o[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
                o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            case 3:
                o[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
                o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            default:
                o[0] = static_cast<unsigned char>(0xF0 | cp >> 18);
                o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
                o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
                o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
                break;
            }
        }
        at += len;
    }
    return kvrl::ct::declassify(bad) != 0 ? SIZE_MAX : at;
}

// Whether the last byte (or the last two bytes) of n is zero: made public,
// since the length of the result shows it.
bool ends_in_zeros(const unsigned char *in, size_t n, size_t count) noexcept {
    if (n < count) {
        return false;
    }
    const uint32_t tail = count == 1 ? in[n - 1] : static_cast<uint32_t>(in[n - 1] | in[n - 2]);
    return kvrl::ct::declassify(Mask::is_zero(tail).value()) != 0;
}

}  // namespace
}  // namespace kvrl::pkcs12

using namespace kvrl::pkcs12;

extern "C" {

unsigned char *KOVREL_asc2uni(const char *asc, int asclen, unsigned char **uni, int *unilen) {
    size_t n;
    if (!text_length(asc, asclen, &n)) {
        return nullptr;
    }
    return bytes_to_uni(reinterpret_cast<const unsigned char *>(asc), n, uni, unilen);
}

unsigned char *KOVREL_utf82uni(const char *asc, int asclen, unsigned char **uni, int *unilen) {
    size_t n;
    if (!text_length(asc, asclen, &n)) {
        return nullptr;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(asc);
    const size_t units = utf8_to_units(in, n, nullptr);
    if (units == SIZE_MAX) {
        // Text that is not UTF-8 is taken as single-byte text.
        return bytes_to_uni(in, n, uni, unilen);
    }
    if (units > 0x7FFFFFFFu - 2) {
        return nullptr;
    }
    auto *out = static_cast<unsigned char *>(KVRL_MALLOC(units + 2));
    if (out == nullptr) {
        return nullptr;
    }
    (void)utf8_to_units(in, n, out);
    put_unit(out + units, 0);
    return hand_out(out, units + 2, uni, unilen);
}

char *KOVREL_uni2asc(const unsigned char *uni, int unilen) {
    if ((uni == nullptr && unilen != 0) || unilen < 0 || (unilen & 1) != 0) {
        return nullptr;
    }
    const size_t n = static_cast<size_t>(unilen);
    const size_t asclen = n / 2 + (ends_in_zeros(uni, n, 1) ? 0 : 1);
    auto *out = static_cast<char *>(KVRL_MALLOC(asclen));
    if (out == nullptr) {
        return nullptr;
    }
    for (size_t i = 0; i < n / 2; ++i) {
        out[i] = static_cast<char>(uni[2 * i + 1]);
    }
    out[asclen - 1] = '\0';
    return out;
}

char *KOVREL_uni2utf8(const unsigned char *uni, int unilen) {
    if ((uni == nullptr && unilen != 0) || unilen < 0 || (unilen & 1) != 0) {
        return nullptr;
    }
    const size_t n = static_cast<size_t>(unilen);
    const size_t len = units_to_utf8(uni, n, nullptr);
    if (len == SIZE_MAX) {
        // Unpaired surrogates: the low bytes, as single-byte text.
        return KOVREL_uni2asc(uni, unilen);
    }
    // The last unit, when it is zero, wrote the terminator.
    const bool terminated = ends_in_zeros(uni, n, 2);
    const size_t total = len + (terminated ? 0 : 1);
    auto *out = static_cast<char *>(KVRL_MALLOC(total));
    if (out == nullptr) {
        return nullptr;
    }
    (void)units_to_utf8(uni, n, reinterpret_cast<unsigned char *>(out));
    out[total - 1] = '\0';
    return out;
}

}  // extern "C"
