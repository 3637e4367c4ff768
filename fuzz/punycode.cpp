// Punycode labels and host names: decoding never writes past its output,
// and every ASCII name it converts becomes well-formed UTF-8 of code points
// up to U+10FFFF, each in the shortest form of its range (surrogate values
// included; other labels are copied as they are).
#include "fuzz/fuzz.h"

#include "internal/punycode.h"

#include <cstring>
#include <string>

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
        FUZZ_CHECK(valid_utf8(reinterpret_cast<const unsigned char *>(out), n, true));
    }
}
