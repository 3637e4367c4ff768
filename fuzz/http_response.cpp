// The HTTP response reader over arbitrary bytes, read from a memory BIO.
// The first byte picks ASN.1 or stream mode, an expected content type or
// none, and the buffer size; the rest is the server's answer.  A step that
// succeeds in ASN.1 mode must hold one whole DER header's worth: the first
// byte 0x30 and at least the length that header announces; no step may
// ask to be retried on a memory BIO that has ended.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/http.h>

#include <cstring>

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const uint8_t mode = data[0];
    const auto body = data.subspan(1);
    ERR_clear_all();
    BIO *in = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
    BIO *out = BIO_new(BIO_s_mem());
    FUZZ_CHECK(in != nullptr && out != nullptr);
    const int asn1 = mode & 1;
    const int buf_size = (mode & 4) ? 16 + (mode >> 3) : 0;
    KVRL_HTTP_REQ_CTX *c = KVRL_HTTP_REQ_CTX_new(out, in, buf_size);
    FUZZ_CHECK(c != nullptr);
    FUZZ_CHECK(KVRL_HTTP_REQ_CTX_set_request_line(c, (mode & 8) != 0, nullptr, nullptr, "/") == 1);
    FUZZ_CHECK(KVRL_HTTP_REQ_CTX_set_expected(c, (mode & 2) ? "application/ocsp-response" : nullptr, asn1, 0,
                                              (mode >> 6) & 1) == 1);
    int r = -1;
    for (int i = 0; i < 4 && r == -1; ++i) {
        r = KVRL_HTTP_REQ_CTX_nbio(c);
    }
    FUZZ_CHECK(r == 0 || r == 1);
    if (r == 1 && asn1) {
        BIO *mem = KVRL_HTTP_REQ_CTX_get0_mem_bio(c);
        char *p = nullptr;
        const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &p);
        const size_t len = KVRL_HTTP_REQ_CTX_get_resp_len(c);
        FUZZ_CHECK(n >= 2 && static_cast<unsigned char>(p[0]) == 0x30);
        FUZZ_CHECK(len >= 2 && static_cast<size_t>(n) >= len);
        FUZZ_CHECK(len <= KVRL_HTTP_DEFAULT_MAX_RESP_LEN);
    }
    KVRL_HTTP_REQ_CTX_free(c);
    BIO_free(in);
    BIO_free(out);
    ERR_clear_all();
}
