// The certificate and key record of contexts and connections.
#include "ssl_cert.h"

#include "internal/mem.h"

namespace kvrl::ssl {

SSL_CERT *cert_new(uint32_t key_slots) {
    auto *c = static_cast<SSL_CERT *>(KVRL_ZALLOC(sizeof(SSL_CERT)));
    if (c != nullptr) {
        c->key_slot_count = key_slots;
    }
    return c;
}

SSL_CERT *cert_dup(const SSL_CERT *c) {
    if (c == nullptr) {
        return nullptr;
    }
    return cert_new(c->key_slot_count);
}

void cert_free(SSL_CERT *c) { KVRL_FREE(c); }

}  // namespace kvrl::ssl
