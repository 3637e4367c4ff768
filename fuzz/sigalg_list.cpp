// Signature-algorithm lists, against the table the built-in providers give
// and against the built-in rows alone: an accepted list holds 1 to 62
// distinct codes, each naming a row (a usable one of the table), checking
// alone agrees with setting, and the scheme names written back parse to the
// same codes.  A refusal keeps the old list and raises nothing or "passed
// invalid argument".  The same bytes as a peer's vector of codes: read when
// of even, non-zero length, the first 128 kept and the rest left unread.
#include "fuzz/fuzz.h"

#include "ssl/ssl_cert.h"
#include "ssl/ssl_groups.h"
#include "ssl/ssl_groups_ctx.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <string>
#include <vector>

namespace {

// The text against the context's table, or against the built-in rows when
// table is false; the lists go to the context's certificate record.
void check_text(SSL_CTX *ctx, bool table, const std::string &text) {
    SSL_CTX *const rows = table ? ctx : nullptr;
    SSL_CERT *const cert = kvrl::ssl::own_cert(ctx);
    const uint16_t keep = 0x0807;
    FUZZ_CHECK(tls1_set_sigalgs_list(nullptr, cert, "ed25519", 0) == 1);
    ERR_clear_all();
    const int ok = tls1_set_sigalgs_list(rows, cert, text.c_str(), 0);
    const uint32_t code = ERR_peek_oldest_code();
    const uint16_t *codes = cert->configured_sigalgs;
    const size_t n = cert->configured_sigalgs_count;
    if (ok) {
        FUZZ_CHECK(code == 0 && n >= 1 && n <= 62);
        std::string again;
        for (size_t i = 0; i < n; ++i) {
            const TLS_SIGALG_RECORD *r = tls1_lookup_sigalg(rows, codes[i]);
            FUZZ_CHECK(r != nullptr && (!table || r->usable));
            for (size_t k = 0; k < i; ++k) {
                FUZZ_CHECK(codes[k] != codes[i]);
            }
            again += (i == 0 ? "" : ":") + std::string(r->scheme_name);
        }
        const std::vector<uint16_t> first(codes, codes + n);
        FUZZ_CHECK(tls1_set_sigalgs_list(rows, cert, again.c_str(), 1) == 1);
        FUZZ_CHECK(std::vector<uint16_t>(cert->client_sigalgs, cert->client_sigalgs + cert->client_sigalgs_count) ==
                   first);
    } else {
        FUZZ_CHECK(n == 1 && codes[0] == keep);
        FUZZ_CHECK(code == 0 || (ERR_CODE_LIB(code) == ERR_LIB_SSL &&
                                 (ERR_CODE_REASON(code) & 0xFFF) == (ERR_R_PASSED_INVALID_ARGUMENT & 0xFFF)));
    }
    ERR_clear_all();
    FUZZ_CHECK(tls1_set_sigalgs_list(rows, nullptr, text.c_str(), 0) == ok);
    ERR_clear_all();
}

void check_vector(std::span<const uint8_t> data) {
    uint16_t *list = nullptr;
    size_t n = 0;
    kvrl::PacketReader r(data);
    const int ok = tls1_read_u16_list(r, &list, &n, kMaxPeerSigalgs);
    FUZZ_CHECK(ok == (!data.empty() && data.size() % 2 == 0));
    if (ok) {
        FUZZ_CHECK(n == std::min(data.size() / 2, kMaxPeerSigalgs));
        FUZZ_CHECK(r.remaining() == data.size() - 2 * n);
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
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    FUZZ_CHECK(ctx != nullptr);
    check_text(ctx, false, text);
    check_text(ctx, true, text);
    SSL_CTX_release(ctx);
}
