// The extension framework over arbitrary extension blocks: the first byte
// picks the message (and so the role) and the protocol version, the second
// which of our extensions count as sent; the rest is the block.  Collection
// and parsing, finals included, must never crash, must enter the error
// state whenever they fail, and a collected table must describe the block.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "internal/mem.h"
#include "ssl/ssl_methods.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"

#include <cstring>

namespace {

struct Message {
    unsigned context;
    bool server;  // the side that reads it
};
constexpr Message kMessages[] = {
    {EXT_CTX_CLIENT_HELLO, true},          {EXT_CTX_TLS1_2_SERVER_HELLO, false}, {EXT_CTX_TLS1_3_SERVER_HELLO, false},
    {EXT_CTX_ENCRYPTED_EXTENSIONS, false}, {EXT_CTX_HELLO_RETRY_REQUEST, false}, {EXT_CTX_TLS1_3_CERTIFICATE, false},
    {EXT_CTX_CERTIFICATE_REQUEST, false},  {EXT_CTX_NEW_SESSION_TICKET, false},
};

void release_handshake_fields(SSL_CONNECTION *sc) {
    EVP_PKEY_release(sc->tls_state.peer_ephemeral_key);
    sc->tls_state.peer_ephemeral_key = nullptr;
    KVRL_FREE(sc->tls_state.alpn_chosen);
    sc->tls_state.alpn_chosen = nullptr;
    KVRL_FREE(sc->tls_state.alpn_offered);
    sc->tls_state.alpn_offered = nullptr;
    KVRL_FREE(sc->ext_cookie);
    sc->ext_cookie = nullptr;
    KVRL_FREE(sc->ext_peer_point_formats);
    sc->ext_peer_point_formats = nullptr;
    KVRL_FREE(sc->next_proto);
    sc->next_proto = nullptr;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.size() < 2 || data.size() > 0x10000) {
        return;
    }
    const Message &m = kMessages[data[0] % 8];
    const bool tls13 = (data[0] & 0x08) != 0 || m.context != EXT_CTX_TLS1_2_SERVER_HELLO;
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    FUZZ_CHECK(ctx != nullptr);
    SSL *ssl = SSL_new(ctx);
    FUZZ_CHECK(ssl != nullptr);
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(ssl);
    sc->server = m.server ? 1 : 0;
    sc->base.method = m.server ? (tls13 ? kvrl::ssl::tls13_server_method() : kvrl::ssl::tls12_server_method())
                               : (tls13 ? kvrl::ssl::tls13_client_method() : kvrl::ssl::tls12_client_method());
    sc->version = tls13 ? 0x0304 : 0x0303;
    sc->tls_state.new_suite = kvrl::ssl::suite_by_id(0x03001301);
    if (sc->session == nullptr) {
        sc->session = SSL_SESSION_create();
    }
    for (size_t i = 0; i < EXT_IDX_COUNT; ++i) {
        sc->ext_sent_flags[i] = ((data[1] >> (i % 8)) & 1) != 0 ? EXT_FLAG_SENT : 0;
    }
    ERR_clear_all();
    KVRL_PKT_READER r;
    kvrl_pkt_reader_init(&r, data.data() + 2, data.size() - 2);
    SSL_RAW_EXTENSION *raw = nullptr;
    size_t n = 0;
    const int collected = tls_collect_extensions(sc, &r, m.context, &raw, &n, 1);
    if (collected == 0) {
        FUZZ_CHECK(raw == nullptr && kvrl_statem_has_failed(sc) == 1 && ERR_peek_oldest_code() != 0);
    } else {
        FUZZ_CHECK(raw != nullptr && n >= EXT_IDX_COUNT);
        const SSL_EXTENSION_DEF *table = tls_extension_table();
        uint32_t count = 0;
        for (size_t i = 0; i < EXT_IDX_COUNT; ++i) {
            if (raw[i].present != 0) {
                FUZZ_CHECK(raw[i].type == table[i].type && (table[i].context & m.context) != 0);
                ++count;
            }
        }
        for (size_t i = 0; i < EXT_IDX_COUNT; ++i) {
            FUZZ_CHECK(raw[i].present == 0 || raw[i].received_order < count);
        }
        if (tls_parse_raw_extensions(sc, m.context, raw, nullptr, 0, 1) == 0) {
            FUZZ_CHECK(kvrl_statem_has_failed(sc) == 1);
        }
        KVRL_FREE(raw);
    }
    ERR_clear_all();
    release_handshake_fields(sc);
    SSL_release(ssl);
    SSL_CTX_release(ctx);
}
