// Punycode labels and host names: decoding never writes past its output,
// and every ASCII name it converts becomes valid UTF-8 of Unicode scalar
// values (other labels are copied as they are).
#include "fuzz/fuzz.h"

#include "internal/punycode.h"

#include <cstring>
#include <string>

namespace {

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > n) {
            return false;
        }
        unsigned cp = len == 1 ? c : c & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const char *text = reinterpret_cast<const char *>(data.data());
    unsigned int points[64];
    unsigned int count = 64;
    if (kvrl_punycode_decode(text, data.size(), points, &count) == 1) {
        FUZZ_CHECK(count <= 64);
    }
    std::string name(text, data.size());
    name = name.substr(0, name.find('\0'));
    char out[256];
    std::memset(out, 0x5A, sizeof out);
    char guard[16];
    std::memset(guard, 0x5A, sizeof guard);
    int r = kvrl_ascii_labels_to_utf8(name.c_str(), out, 240);
    FUZZ_CHECK(std::memcmp(out + 240, guard, 16) == 0);  // nothing past the size given
    bool ascii = true;
    for (unsigned char c : name) {
        ascii = ascii && c < 0x80;
    }
    if (r == 1 && ascii) {
        size_t n = std::strlen(out);
        FUZZ_CHECK(n < 240);
        FUZZ_CHECK(valid_utf8(reinterpret_cast<const unsigned char *>(out), n));
    }
}
