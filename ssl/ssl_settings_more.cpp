// The remaining negotiation settings: reading back the ALPN offer, the NPN
// callbacks and result, the certificate-type lists (RFC 7250) with the
// negotiated types, and the getters of the verify and security callbacks.
#include "ssl_cert.h"
#include "ssl_local.h"

#include <kovrel/ssl.h>

#include "internal/mem.h"

#include <cstring>

namespace {

using kvrl::ssl::connection_of;

constexpr unsigned char kCertKindX509 = 0;
constexpr unsigned char kCertKindRpk = 2;

// Stores a certificate-type list: null with length 0 clears it; every byte
// must be X.509 or raw public key, each at most once.  1 stored, 0 refused
// (the old list stays).
int store_cert_kinds(unsigned char *&list, uint32_t &list_len, const unsigned char *p, size_t len) {
    if (p == nullptr) {
        if (len != 0) {
            return 0;
        }
        KVRL_FREE(list);
        list = nullptr;
        list_len = 0;
        return 1;
    }
    if (len == 0) {
        return 0;
    }
    bool seen_x509 = false;
    bool seen_rpk = false;
    for (size_t i = 0; i < len; ++i) {
        bool &seen = p[i] == kCertKindX509 ? seen_x509 : seen_rpk;
        if ((p[i] != kCertKindX509 && p[i] != kCertKindRpk) || seen) {
            return 0;
        }
        seen = true;
    }
    auto *copy = static_cast<unsigned char *>(KVRL_MALLOC(len));
    if (copy == nullptr) {
        return 0;
    }
    std::memcpy(copy, p, len);
    KVRL_FREE(list);
    list = copy;
    list_len = static_cast<uint32_t>(len);  // at most two distinct kinds
    return 1;
}

int read_cert_kinds(const unsigned char *list, size_t list_len, unsigned char **out, size_t *len) {
    if (out == nullptr || len == nullptr) {
        return 0;
    }
    *out = const_cast<unsigned char *>(list);
    *len = list != nullptr ? list_len : 0;
    return 1;
}

void put_bytes(const unsigned char *p, size_t n, const unsigned char **data, unsigned int *len) {
    if (data != nullptr) {
        *data = p;
    }
    if (len != nullptr) {
        *len = p != nullptr ? static_cast<unsigned int>(n) : 0;
    }
}

}  // namespace

extern "C" {

// ---- ALPN offer ----

void SSL_CTX_get0_alpn_offer(const SSL_CTX *ctx, const unsigned char **data, unsigned int *len) {
    put_bytes(ctx != nullptr ? ctx->alpn : nullptr, ctx != nullptr ? ctx->alpn_len : 0, data, len);
}

const unsigned char *SSL_get0_alpn_offer(const SSL *s, const unsigned char **data, unsigned int *len) {
    const SSL_CONNECTION *sc = connection_of(s);
    const unsigned char *p = sc != nullptr ? sc->extension_state.alpn : nullptr;
    put_bytes(p, sc != nullptr ? sc->extension_state.alpn_len : 0, data, len);
    return p;
}

// ---- NPN ----

// NPN has no place in QUIC: a QUIC context keeps its callbacks unset.
void SSL_CTX_set_npn_advertise_callback(SSL_CTX *ctx, SSL_NPN_ADVERTISE_CB cb, void *arg) {
    if (ctx == nullptr || kvrl::ssl::is_quic_method(ctx->method)) {
        return;
    }
    ctx->npn_advertised_cb = cb;
    ctx->npn_advertised_cb_arg = arg;
}

void SSL_CTX_set_npn_choose_callback(SSL_CTX *ctx, SSL_NPN_CHOOSE_CB cb, void *arg) {
    if (ctx == nullptr || kvrl::ssl::is_quic_method(ctx->method)) {
        return;
    }
    ctx->npn_select_cb = cb;
    ctx->npn_select_cb_arg = arg;
}

void SSL_get0_npn_result(const SSL *s, const unsigned char **data, unsigned int *len) {
    const SSL_CONNECTION *sc = connection_of(s);
    put_bytes(sc != nullptr ? sc->next_proto : nullptr, sc != nullptr ? sc->next_proto_len : 0, data, len);
}

// ---- Certificate types ----

int SSL_CTX_set_client_cert_kinds(SSL_CTX *ctx, const unsigned char *kinds, size_t len) {
    return ctx != nullptr ? store_cert_kinds(ctx->client_cert_type, ctx->client_cert_type_len, kinds, len) : 0;
}

int SSL_CTX_set_server_cert_kinds(SSL_CTX *ctx, const unsigned char *kinds, size_t len) {
    return ctx != nullptr ? store_cert_kinds(ctx->server_cert_type, ctx->server_cert_type_len, kinds, len) : 0;
}

int SSL_set_client_cert_kinds(SSL *s, const unsigned char *kinds, size_t len) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? store_cert_kinds(sc->client_cert_type, sc->client_cert_type_len, kinds, len) : 0;
}

int SSL_set_server_cert_kinds(SSL *s, const unsigned char *kinds, size_t len) {
    SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? store_cert_kinds(sc->server_cert_type, sc->server_cert_type_len, kinds, len) : 0;
}

int SSL_CTX_get0_client_cert_kinds(const SSL_CTX *ctx, unsigned char **kinds, size_t *len) {
    return ctx != nullptr ? read_cert_kinds(ctx->client_cert_type, ctx->client_cert_type_len, kinds, len) : 0;
}

int SSL_CTX_get0_server_cert_kinds(const SSL_CTX *ctx, unsigned char **kinds, size_t *len) {
    return ctx != nullptr ? read_cert_kinds(ctx->server_cert_type, ctx->server_cert_type_len, kinds, len) : 0;
}

int SSL_get0_client_cert_kinds(const SSL *s, unsigned char **kinds, size_t *len) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? read_cert_kinds(sc->client_cert_type, sc->client_cert_type_len, kinds, len) : 0;
}

int SSL_get0_server_cert_kinds(const SSL *s, unsigned char **kinds, size_t *len) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? read_cert_kinds(sc->server_cert_type, sc->server_cert_type_len, kinds, len) : 0;
}

int SSL_get_client_cert_kind(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->extension_state.client_cert_type : 0;
}

int SSL_get_server_cert_kind(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->extension_state.server_cert_type : 0;
}

// ---- Verify and security callbacks ----

SSL_PEER_VERIFY_CB SSL_CTX_get_peer_verify_callback(const SSL_CTX *ctx) {
    return ctx != nullptr ? ctx->verify_cb : nullptr;
}

SSL_PEER_VERIFY_CB SSL_get_peer_verify_callback(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->verify_cb : nullptr;
}

// The default policy is the library's own function: the interface hands
// it out as the calling opener's entry.
SSL_SECURITY_CB SSL_CTX_get_security_check_callback(const SSL_CTX *ctx) {
    return ctx != nullptr ? ctx->cert->security_cb : nullptr;
}

SSL_SECURITY_CB SSL_get_security_check_callback(const SSL *s) {
    const SSL_CONNECTION *sc = connection_of(s);
    return sc != nullptr ? sc->cert->security_cb : nullptr;
}

}  // extern "C"
