// Parameter values from text, for every kind of definition: whatever is
// accepted fits its entry and prints.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/params.h>

#include <string>

// One input becomes a one-entry definition table and a key=value text; a text the parser rejects
// ends the run with nothing checked or freed.
void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2) {
        return;
    }
    static const uint32_t kTypes[] = {KVRL_PARAM_SIGNED_INTEGER, KVRL_PARAM_UNSIGNED_INTEGER, KVRL_PARAM_DOUBLE,
                                      KVRL_PARAM_UTF8_TEXT, KVRL_PARAM_OCTETS};
    static const uint32_t kSizes[] = {0, 1, 2, 4, 8, 16, 33};
    // The remainder picks the type and the quotient the size, so the two vary independently: byte
    // 17 gives index 2, a double, and index 3, size 4.
    uint32_t type = kTypes[data[0] % 5];
    uint32_t size = kSizes[(data[0] / 5) % 7];
    std::string rest(reinterpret_cast<const char *>(data.data() + 1), data.size() - 1);
    size_t eq = rest.find('=');
    // Without '=' the key is empty and the whole text is the value; c_str() also ends a key at its
    // first NUL, while the value keeps its NULs through its explicit length.
    std::string key = rest.substr(0, eq == std::string::npos ? 0 : eq);
    std::string value = eq == std::string::npos ? rest : rest.substr(eq + 1);
    const KVRL_PARAM defs[] = {
        {"key", type, nullptr, size, 0},
        {nullptr, 0, nullptr, 0, 0},
    };
    KVRL_PARAM to{};
    int found = 0;
    if (KVRL_PARAM_from_text(&to, defs, key.c_str(), value.data(), value.size(), &found) == 1) {
        FUZZ_CHECK(found == 1);
        FUZZ_CHECK(to.data != nullptr || to.data_size == 0);
        // The copy shares to.data, so the buffer is released once, through to, after printing.
        const KVRL_PARAM array[] = {to, {nullptr, 0, nullptr, 0, 0}};
        BIO *out = BIO_new(BIO_s_mem());
        FUZZ_CHECK(out != nullptr);
        FUZZ_CHECK(KVRL_PARAM_print(array, out, 1) == 1);
        BIO_free(out);
        KOVREL_free(to.data);
    }
}
