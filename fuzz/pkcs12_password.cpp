// The PKCS#12 password forms: any bytes convert to the UTF-16 form within
// its bounds; valid UTF-8 comes back unchanged, other text is taken byte by
// byte; any units convert back to text without reading or writing past
// them.
#include "fuzz/fuzz.h"

#include <kovrel/crypto.h>
#include <kovrel/pkcs12.h>

#include <cstring>

void fuzz(std::span<const uint8_t> data) {
    const auto *text = data.empty() ? "" : reinterpret_cast<const char *>(data.data());
    const int n = static_cast<int>(data.size());
    int ulen = 0, alen = 0;
    unsigned char *uni = KOVREL_utf82uni(text, n, nullptr, &ulen);
    unsigned char *asc = KOVREL_asc2uni(text, n, nullptr, &alen);
    FUZZ_CHECK(uni != nullptr && asc != nullptr);
    FUZZ_CHECK(alen == 2 * n + 2);
    FUZZ_CHECK(ulen >= 2 && ulen <= 2 * n + 2 && ulen % 2 == 0);
    FUZZ_CHECK(uni[ulen - 1] == 0 && uni[ulen - 2] == 0);
    if (valid_utf8(data.data(), data.size())) {
        // Back to the same text (up to its first NUL, which ends a C text).
        char *back = KOVREL_uni2utf8(uni, ulen);
        FUZZ_CHECK(back != nullptr);
        const size_t upto = strnlen(text, data.size());
        FUZZ_CHECK(std::strlen(back) == upto && std::memcmp(back, text, upto) == 0);
        KOVREL_free(back);
    } else {
        FUZZ_CHECK(ulen == alen && std::memcmp(uni, asc, static_cast<size_t>(alen)) == 0);
    }
    KOVREL_free(uni);
    KOVREL_free(asc);

    // The input as units: at most three UTF-8 bytes per unit (four per pair)
    // and the terminator.
    const int even = n & ~1;
    char *utf8 = KOVREL_uni2utf8(data.data(), even);
    char *low = KOVREL_uni2asc(data.data(), even);
    FUZZ_CHECK(utf8 != nullptr && low != nullptr);
    FUZZ_CHECK(std::strlen(utf8) <= static_cast<size_t>(even / 2 * 3));
    FUZZ_CHECK(std::strlen(low) <= static_cast<size_t>(even / 2));
    KOVREL_free(utf8);
    KOVREL_free(low);
    if ((n & 1) != 0) {
        FUZZ_CHECK(KOVREL_uni2utf8(data.data(), n) == nullptr);
    }
}
