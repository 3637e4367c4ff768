// The session record reader: whatever decodes re-encodes, decodes again
// to the same encoding and never reads outside the input; decoding into a
// given session keeps that session whether or not the record is good.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/mem.h"

#include <vector>

namespace {

std::vector<unsigned char> encode(const SSL_SESSION *ss) {
    unsigned char *out = nullptr;
    const int n = ssl_session_encode_der(ss, &out);
    FUZZ_CHECK(n > 0 && out != nullptr);
    std::vector<unsigned char> e(out, out + n);
    KVRL_FREE(out);
    return e;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const unsigned char *p = data.data();
    SSL_SESSION *ss = d2i_SSL_SESSION_basic(nullptr, &p, static_cast<long>(data.size()));
    if (ss != nullptr) {
        FUZZ_CHECK(p > data.data() && p <= data.data() + data.size());
        const std::vector<unsigned char> once = encode(ss);
        SSL_SESSION_release(ss);
        const unsigned char *q = once.data();
        SSL_SESSION *again = d2i_SSL_SESSION_basic(nullptr, &q, static_cast<long>(once.size()));
        FUZZ_CHECK(again != nullptr && q == once.data() + once.size());
        FUZZ_CHECK(encode(again) == once);
        SSL_SESSION_release(again);
    }
    SSL_SESSION *mine = SSL_SESSION_create();
    FUZZ_CHECK(mine != nullptr);
    SSL_SESSION *slot = mine;
    p = data.data();
    SSL_SESSION *got = d2i_SSL_SESSION_basic(&slot, &p, static_cast<long>(data.size()));
    FUZZ_CHECK(slot == mine && (got == nullptr || got == mine));
    SSL_SESSION_release(mine);
    ERR_clear_all();
}
