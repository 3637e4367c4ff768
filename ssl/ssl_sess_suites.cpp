// The session code's view of the cipher suites: a suite's id and name and
// the lookup by id.  Until the suite table's module joins the library this
// holds the few suites sessions are tested with; with that module these
// three become calls of its accessors and of its lookup by id.
#include "ssl_session.h"

#include <cstdint>

namespace {

struct KnownSuite {
    uint32_t id;
    const char *name;
};

constexpr KnownSuite kSuites[] = {
    {0x0300002F, "AES128-SHA"},
    {0x03001301, "TLS_AES_128_GCM_SHA256"},
    {0x03001302, "TLS_AES_256_GCM_SHA384"},
    {0x03001303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0x0300C02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0x0300C030, "ECDHE-RSA-AES256-GCM-SHA384"},
};

const KnownSuite *known(const SSL_CIPHER_SUITE *c) { return reinterpret_cast<const KnownSuite *>(c); }

}  // namespace

namespace kvrl::ssl {

uint32_t suite_id(const SSL_CIPHER_SUITE *c) { return c != nullptr ? known(c)->id : 0; }

const char *suite_name(const SSL_CIPHER_SUITE *c) { return c != nullptr ? known(c)->name : nullptr; }

const SSL_CIPHER_SUITE *suite_by_id(uint32_t id) {
    for (const KnownSuite &s : kSuites) {
        if (s.id == id) {
            return reinterpret_cast<const SSL_CIPHER_SUITE *>(&s);
        }
    }
    return nullptr;
}

}  // namespace kvrl::ssl
