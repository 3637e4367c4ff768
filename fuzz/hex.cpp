// Hexadecimal text to bytes: what parses prints back to text that parses to
// the same bytes.
#include "fuzz/fuzz.h"

#include <kovrel/crypto.h>

#include <cstring>
#include <string>

void fuzz(std::span<const uint8_t> data) {
    std::string text(reinterpret_cast<const char *>(data.data()), data.size());
    text = text.substr(0, text.find('\0'));
    long len = -1;
    unsigned char *buf = KOVREL_hex_to_buffer(text.c_str(), &len);
    if (buf == nullptr) {
        return;
    }
    FUZZ_CHECK(len >= 0);
    if (len == 0) {
        // Separators alone parse to no bytes, whose text ("") is too short
        // to parse: no round trip to check.
        KOVREL_free(buf);
        return;
    }
    char *back = KOVREL_buffer_to_hex(buf, len);
    FUZZ_CHECK(back != nullptr);
    long len2 = -1;
    unsigned char *again = KOVREL_hex_to_buffer(back, &len2);
    FUZZ_CHECK(again != nullptr && len2 == len && std::memcmp(buf, again, static_cast<size_t>(len)) == 0);
    KOVREL_free(again);
    KOVREL_free(back);
    KOVREL_free(buf);
}
