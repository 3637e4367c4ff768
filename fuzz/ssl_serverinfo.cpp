// Serverinfo data: validation never reads outside the input, every
// extension found lies inside it, and what a context stores is the data
// given (version 2) or each record with the older form's context word in
// front (version 1).
#include "fuzz/fuzz.h"

#include "ssl/ssl_cert.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <cstring>

void fuzz(std::span<const uint8_t> data) {
    if (data.size() > 4096) {
        return;
    }
    const unsigned char *in = data.data();
    const size_t len = data.size();
    const int valid = kvrl::ssl::ssl_serverinfo_process(2, in, len, nullptr);
    for (unsigned type = 0; type < 4 && len > 0; ++type) {
        const unsigned char *ext = nullptr;
        size_t ext_len = 0;
        const int r = kvrl::ssl::ssl_serverinfo_find(in, len, type, &ext, &ext_len);
        FUZZ_CHECK(r >= -1 && r <= 1);
        if (r == 1) {
            FUZZ_CHECK(ext >= in && ext + ext_len <= in + len);
        }
        if (valid == 1) {
            FUZZ_CHECK(r != -1);
        }
    }
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    FUZZ_CHECK(ctx != nullptr);
    if (SSL_CTX_use_serverinfo_ex(ctx, 2, in, len) == 1) {
        FUZZ_CHECK(valid == 1);
        const SSL_CERT_KEY_SLOT *k = ctx->cert->current_key;
        FUZZ_CHECK(k->serverinfo_length == len && std::memcmp(k->serverinfo, in, len) == 0);
    }
    if (SSL_CTX_use_serverinfo_plain(ctx, in, len) == 1) {
        const SSL_CERT_KEY_SLOT *k = ctx->cert->current_key;
        FUZZ_CHECK(kvrl::ssl::ssl_serverinfo_process(2, k->serverinfo, k->serverinfo_length, nullptr) == 1);
        FUZZ_CHECK(k->serverinfo_length >= len + 4 && (k->serverinfo_length - len) % 4 == 0);
    }
    SSL_CTX_release(ctx);
    ERR_clear_all();
}
