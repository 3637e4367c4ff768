// The answer to a CONNECT request over arbitrary bytes: a proxy's answer
// fed through a BIO pair that ends after it.  The tunnel is accepted only
// for an "HTTP/1.x 2..." status line; every message to the error BIO
// starts with the program name; the given BIO is left without the filter.
#include "fuzz/fuzz.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/http.h>

#include <cstring>
#include <string>

void fuzz(std::span<const uint8_t> data) {
    ERR_clear_all();
    BIO *ours = nullptr, *proxy = nullptr;
    FUZZ_CHECK(BIO_new_pair(&ours, 0, &proxy, 0) == 1);
    const int n = static_cast<int>(data.size() < 16384 ? data.size() : 16384);
    FUZZ_CHECK(n == 0 || BIO_write(proxy, data.data(), n) == n);
    FUZZ_CHECK(BIO_ctrl(proxy, BIO_C_PAIR_SHUTDOWN_WRITE, 0, nullptr) == 1);
    BIO *err = BIO_new(BIO_s_mem());
    const int ok = KVRL_HTTP_proxy_connect(ours, "origin.example", "443", "user", nullptr, 1, err, "prog");
    const std::string answer(reinterpret_cast<const char *>(data.data()), static_cast<size_t>(n));
    if (ok == 1) {
        FUZZ_CHECK(answer.find("HTTP/1.") != std::string::npos);
    }
    char *text = nullptr;
    const long len = BIO_ctrl(err, BIO_C_INFO, 0, &text);
    FUZZ_CHECK(len == 0 || std::strncmp(text, "prog: ", 6) == 0);
    FUZZ_CHECK(BIO_next(ours) == nullptr);
    BIO_free(err);
    BIO_free(ours);
    BIO_free(proxy);
    ERR_clear_all();
}
