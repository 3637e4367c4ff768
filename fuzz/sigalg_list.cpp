// Signature-algorithm lists, against the table the built-in providers give
// and against the built-in rows alone: an accepted list holds 1 to 62
// distinct codes, each naming a row (a usable one of the table), checking
// alone agrees with setting, and the scheme names written back parse to the
// same codes.  A refusal keeps the old list and raises nothing or "passed
// invalid argument".  The same bytes as a peer's vector of codes: read
// whole when of even, non-zero length, the first 128 kept.
#include "fuzz/fuzz.h"

#include "ssl/ssl_groups.h"

#include <kovrel/err.h>

#include <string>
#include <vector>

namespace {

void check_text(const TLS_SIGALG_TABLE *table, const std::string &text) {
    uint16_t *codes = nullptr;
    size_t n = 0;
    const uint16_t keep = 0x0807;
    FUZZ_CHECK(tls1_set_sigalgs_list(nullptr, &codes, &n, "ed25519") == 1);
    ERR_clear_all();
    const int ok = tls1_set_sigalgs_list(table, &codes, &n, text.c_str());
    const uint32_t code = ERR_peek_oldest_code();
    if (ok) {
        FUZZ_CHECK(code == 0 && n >= 1 && n <= 62);
        std::string again;
        for (size_t i = 0; i < n; ++i) {
            const TLS_SIGALG_RECORD *r = tls1_lookup_sigalg(table, codes[i]);
            FUZZ_CHECK(r != nullptr && (table == nullptr || r->usable));
            for (size_t k = 0; k < i; ++k) {
                FUZZ_CHECK(codes[k] != codes[i]);
            }
            again += (i == 0 ? "" : ":") + std::string(r->scheme_name);
        }
        uint16_t *second = nullptr;
        size_t m = 0;
        FUZZ_CHECK(tls1_set_sigalgs_list(table, &second, &m, again.c_str()) == 1);
        FUZZ_CHECK(std::vector<uint16_t>(second, second + m) == std::vector<uint16_t>(codes, codes + n));
        KOVREL_free(second);
    } else {
        FUZZ_CHECK(n == 1 && codes[0] == keep);
        FUZZ_CHECK(code == 0 || (ERR_CODE_LIB(code) == ERR_LIB_SSL &&
                                 (ERR_CODE_REASON(code) & 0xFFF) == (ERR_R_PASSED_INVALID_ARGUMENT & 0xFFF)));
    }
    ERR_clear_all();
    FUZZ_CHECK(tls1_set_sigalgs_list(table, nullptr, nullptr, text.c_str()) == ok);
    ERR_clear_all();
    KOVREL_free(codes);
}

void check_vector(std::span<const uint8_t> data) {
    uint16_t *list = nullptr;
    size_t n = 0;
    kvrl::PacketReader r(data);
    const int ok = tls1_read_u16_list(r, &list, &n, kMaxPeerSigalgs);
    FUZZ_CHECK(ok == (!data.empty() && data.size() % 2 == 0));
    if (ok) {
        FUZZ_CHECK(r.empty());
        FUZZ_CHECK(n == std::min(data.size() / 2, kMaxPeerSigalgs));
        for (size_t i = 0; i < n; ++i) {
            FUZZ_CHECK(list[i] == ((data[2 * i] << 8) | data[2 * i + 1]));
        }
    } else {
        FUZZ_CHECK(r.remaining() == data.size() && list == nullptr);
    }
    KOVREL_free(list);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > 4096) {
        return;
    }
    check_vector(data);
    std::string text(reinterpret_cast<const char *>(data.data()), data.size());
    text = text.substr(0, text.find('\0'));
    check_text(nullptr, text);
    TLS_SIGALG_TABLE table{};
    FUZZ_CHECK(ssl_load_provider_sigalgs(nullptr, nullptr, &table) == 1);
    FUZZ_CHECK(ssl_build_sigalg_table(nullptr, nullptr, &table) == 1);
    check_text(&table, text);
    ssl_release_sigalgs(&table);
}
