// Shared helpers of the TLS object tests.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/d1_listener.h"
#include "ssl/ssl_methods.h"

#include <cstdint>
#include <iterator>

namespace ssl_test {

// The library and reason of the oldest queued error, then an empty queue.
struct Reason {
    int lib;
    int reason;
    bool operator==(const Reason &o) const { return lib == o.lib && reason == o.reason; }
};
inline Reason take_reason() {
    const uint32_t c = ERR_peek_oldest_code();
    ERR_clear_all();
    return {ERR_CODE_LIB(c), ERR_CODE_REASON(c)};
}
inline std::ostream &operator<<(std::ostream &os, const Reason &r) {
    return os << "lib " << r.lib << " reason " << r.reason;
}

// The record at position k of the method table, through its getter.
inline const SSL_PROTOCOL_METHOD *method_at(kvrl::ssl::Method k) {
    static constexpr const SSL_PROTOCOL_METHOD *(*kGetters[])(void) = {
        TLS_generic_method,
        kvrl::ssl::tls13_generic_method,
        kvrl::ssl::tls12_generic_method,
        kvrl::ssl::tls11_generic_method,
        kvrl::ssl::tls10_generic_method,
        TLS_server_role_method,
        kvrl::ssl::tls13_server_method,
        kvrl::ssl::tls12_server_method,
        kvrl::ssl::tls11_server_method,
        kvrl::ssl::tls10_server_method,
        TLS_client_role_method,
        kvrl::ssl::tls13_client_method,
        kvrl::ssl::tls12_client_method,
        kvrl::ssl::tls11_client_method,
        kvrl::ssl::tls10_client_method,
        kvrl::ssl::dtls10_generic_method,
        kvrl::ssl::dtls12_generic_method,
        kvrl::ssl::dtls13_generic_method,
        DTLS_generic_method,
        kvrl::ssl::dtls10_server_method,
        kvrl::ssl::dtls12_server_method,
        kvrl::ssl::dtls13_server_method,
        DTLS_server_role_method,
        kvrl::ssl::dtls10_client_method,
        kvrl::ssl::dtls_prestandard_client_method,
        kvrl::ssl::dtls12_client_method,
        kvrl::ssl::dtls13_client_method,
        DTLS_client_role_method,
    };
    static_assert(std::size(kGetters) == kvrl::ssl::method_count);
    return kGetters[k]();
}
inline const SSL_PROTOCOL_METHOD *method(kvrl::ssl::Method k) { return method_at(k); }
inline SSL_CONNECTION *conn(SSL *s) { return reinterpret_cast<SSL_CONNECTION *>(s); }

// Gives a connection a memory BIO both ways: a connection has a write
// record layer from its creation on, so a handshake step that fails sends
// its alert, and without a BIO that send would fail above the refusal.
inline void give_memory_bio(SSL *s) {
    BIO *b = BIO_new(BIO_s_mem());
    ASSERT_NE(b, nullptr);
    SSL_set_bio_pair(s, b, b);
}

// A bare object of a kind without a connection (a DTLS listener or a QUIC
// object), enough for the accessors' kind checks.
struct FakeObject {
    explicit FakeObject(int32_t kind) {
        base.type = kind;
        base.method = TLS_generic_method();
        base.default_method = base.method;
    }
    SSL *get() { return &base; }
    SSL base{};
    // Zeroed room behind the base for the listener's own record, which
    // the BIO and blocking calls read for an object of kind 1.
    unsigned char rest[sizeof(DTLS_LISTENER)]{};
};

}  // namespace ssl_test
