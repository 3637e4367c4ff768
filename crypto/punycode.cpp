// Punycode decoding, RFC 3492 section 6.2, in checked 32-bit arithmetic.
#include "internal/punycode.h"

#include "internal/packet.h"

#include <cstdint>
#include <cstring>

namespace {

// RFC 3492 section 5.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTmin = 1;
constexpr uint32_t kTmax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr uint32_t kMax = 0xFFFFFFFFu;
constexpr unsigned int kLabelCodePoints = 512;

// Letters of either case give 0 to 25 and the digits '0' to '9' give 26 to 35, so 'a' is 0 and '9'
// is 35. The -1 for other bytes makes the decoder reject the label.
int digit_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 26;
    }
    return -1;
}

// RFC 3492 section 6.1.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    uint32_t k = 0;
    // The limit is 35 * 26 / 2 = 455. A delta of 1000 is divided once to 28, so k is 36 and the
    // bias becomes 36 + 36 * 28 / (28 + 38) = 51.
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
        delta /= kBase - kTmin;
        k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// The UTF-8 form of a code point; 0 for a value above U+10FFFF.
size_t utf8_encode(uint32_t cp, unsigned char *out) {
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    // U+00FC takes this branch: 0xC0 | 3 and 0x80 | 0x3C give the bytes C3 BC.
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp <= 0x10FFFF) {
        out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 4;
    }
    return 0;
}

}  // namespace

extern "C" {

// Decodes one label whose prefix is already removed. On entry *out_len is the capacity of decoded
// in code points; on success it becomes the number written. A failure leaves *out_len alone,
// though decoded may hold part of the result.
int kvrl_punycode_decode(const char *encoded, size_t enc_len, unsigned int *decoded, unsigned int *out_len) {
    if (enc_len >= kMax) {
        return 0;
    }
    const auto len = static_cast<uint32_t>(enc_len);
    const uint32_t max = *out_len;
    const auto *in = reinterpret_cast<const unsigned char *>(encoded);

    uint32_t b = 0;
    for (uint32_t j = 0; j < len; ++j) {
        // The last delimiter wins, since the literal part may itself contain hyphens. With no
        // delimiter b stays 0 and the whole input is read as digits.
        if (in[j] == kDelimiter) {
            b = j;
        }
    }
    uint32_t pos = 0;
    if (b > 0) {
        if (b > max) {
            return 0;
        }
        for (uint32_t j = 0; j < b; ++j) {
            if (in[j] >= 0x80) {
                return 0;
            }
            decoded[j] = in[j];
        }
        pos = b + 1;
    }

    uint32_t n = kInitialN, i = 0, bias = kInitialBias, out = b;
    while (pos < len) {
        const uint32_t oldi = i;
        uint32_t w = 1;
        // Reads one number, lowest digit first, until a digit falls below its threshold t. In
        // "mnchen-3ya" the digits 29, 24 and 0 meet t = 1, 1 and 26, so i grows by 29 + 24 * 35 =
        // 869.
        for (uint32_t k = kBase;; k += kBase) {
            if (pos >= len) {
                return 0;
            }
            const int d = digit_value(in[pos++]);
            if (d < 0) {
                return 0;
            }
            const auto digit = static_cast<uint32_t>(d);
            // Dividing first keeps i + digit * w from wrapping; the test on w below does the same
            // for the next weight.
            if (digit > (kMax - i) / w) {
                return 0;
            }
            i += digit * w;
            const uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
            if (digit < t) {
                break;
            }
            if (w > kMax / (kBase - t)) {
                return 0;
            }
            w *= kBase - t;
        }
        bias = adapt(i - oldi, out + 1, oldi == 0);
        if (i / (out + 1) > kMax - n) {
            return 0;
        }
        // i counts insertion positions across successive code points, so the quotient advances n
        // and the remainder is the index. For 869 and 7 positions, n becomes 128 + 124 = 252
        // (U+00FC) and the index is 1.
        n += i / (out + 1);
        i %= out + 1;
        if (out >= max) {
            return 0;
        }
        // After the remainder i is at most out, so the count cannot go below zero, and out < max
        // leaves room for one more element.
        std::memmove(decoded + i + 1, decoded + i, (out - i) * sizeof *decoded);
        decoded[i++] = n;
        ++out;
    }
    *out_len = out;
    return 1;
}

// Returns 1 when the whole name and its NUL fit, 0 when some part did not, and -1 for a null out,
// a writer that cannot start or a label that cannot be decoded. The input must be NUL-terminated.
int kvrl_ascii_labels_to_utf8(const char *in, char *out, size_t outlen) {
    if (out == nullptr) {
        return -1;
    }
    // Each put is whole or nothing, so after a part that did not fit a
    // later, shorter one may still be written.
    KVRL_PKT_WRITER w;
    if (!kvrl_pkt_writer_init_fixed(&w, reinterpret_cast<unsigned char *>(out), outlen, 0)) {
        return -1;
    }
    int result = 1;
    unsigned int points[kLabelCodePoints];
    for (const char *label = in;;) {
        const char *dot = std::strchr(label, '.');
        const size_t llen = dot != nullptr ? static_cast<size_t>(dot - label) : std::strlen(label);
        if (llen >= 4 && std::memcmp(label, "xn--", 4) == 0) {
            // Set afresh for each label, because the decoder replaces the capacity with the count.
            unsigned int count = kLabelCodePoints;
            if (!kvrl_punycode_decode(label + 4, llen - 4, points, &count)) {
                kvrl_pkt_writer_discard(&w);
                return -1;
            }
            for (unsigned int j = 0; j < count; ++j) {
                unsigned char utf8[4];
                const size_t n = utf8_encode(points[j], utf8);
                if (n == 0) {
                    kvrl_pkt_writer_discard(&w);
                    return -1;
                }
                // A part that does not fit only lowers the result. The scan goes on, so a
                // malformed label further along still turns the answer into -1.
                if (!kvrl_pkt_writer_put_data(&w, utf8, n)) {
                    result = 0;
                }
            }
        } else if (!kvrl_pkt_writer_put_data(&w, label, llen)) {
            result = 0;
        }
        if (dot == nullptr) {
            break;
        }
        if (!kvrl_pkt_writer_put_data(&w, ".", 1)) {
            result = 0;
        }
        label = dot + 1;
    }
    const bool nul_fits = kvrl_pkt_writer_put_data(&w, "", 1) != 0;
    // The records go; the bytes stay in out.
    kvrl_pkt_writer_discard(&w);
    return nul_fits ? result : 0;
}

}  // extern "C"
