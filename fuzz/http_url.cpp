// URL splitting and the proxy choice over arbitrary text.  A split either
// gives every part or none; the parts come from the text (the host holds
// no '@', the port number is the port text's value), and the HTTP
// splitter agrees with the generic one.
#include "fuzz/fuzz.h"

#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/http.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Split {
    int ok = 0;
    char *scheme = nullptr, *user = nullptr, *host = nullptr, *port = nullptr, *path = nullptr, *query = nullptr,
         *frag = nullptr;
    int port_num = -1;
    explicit Split(const char *url) {
        ok = KVRL_parse_url(url, &scheme, &user, &host, &port, &port_num, &path, &query, &frag);
    }
    ~Split() {
        for (char *s : {scheme, user, host, port, path, query, frag}) {
            KOVREL_free(s);
        }
    }
    Split(const Split &) = delete;
    Split &operator=(const Split &) = delete;
};

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const std::string all(reinterpret_cast<const char *>(data.data()), data.size());
    const size_t cut = all.find('\n');
    const std::string url = all.substr(0, cut);
    const std::string ref = cut == std::string::npos ? std::string() : all.substr(cut + 1);
    if (std::strlen(url.c_str()) != url.size()) {
        return;  // a NUL ends the text; nothing new past it
    }
    ERR_clear_all();
    Split s(url.c_str());
    if (!s.ok) {
        FUZZ_CHECK(s.scheme == nullptr && s.host == nullptr && s.path == nullptr && s.port_num == 0);
    } else {
        FUZZ_CHECK(std::strchr(s.host, '@') == nullptr);
        FUZZ_CHECK(s.port_num >= 0 && s.port_num <= 65535);
        FUZZ_CHECK(std::strcmp(s.port, "0") == 0 ? s.port_num == 0 : std::atoi(s.port) == s.port_num);
        FUZZ_CHECK(s.path[0] == '/');
        FUZZ_CHECK(url.find(s.host) != std::string::npos);
    }
    int tls = -1, num = -1;
    char *host = nullptr, *port = nullptr, *path = nullptr;
    const int h = KVRL_HTTP_parse_url(url.c_str(), &tls, nullptr, &host, &port, &num, &path, nullptr, nullptr);
    if (h) {
        FUZZ_CHECK(s.ok);
        FUZZ_CHECK(std::strcmp(host, s.host) == 0);
        FUZZ_CHECK(tls == (std::strcmp(s.scheme, "https") == 0 ? 1 : 0));
        FUZZ_CHECK(num > 0 || std::strcmp(s.port, "0") != 0);
    } else {
        FUZZ_CHECK(host == nullptr && port == nullptr && path == nullptr && tls == 0);
    }
    KOVREL_free(host);
    KOVREL_free(port);
    KOVREL_free(path);
    (void)KVRL_HTTP_choose_proxy("http://p:1", ref.c_str(), url.c_str(), 0);
    ERR_clear_all();
}
