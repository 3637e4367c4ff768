// The handshake message bodies both roles read: CA-name lists, raw public
// keys (TLS 1.2 and 1.3 forms), Finished, KeyUpdate and supported_versions
// of a ClientHello.  The first byte picks the reader, the rest is the body.
// Whatever is refused leaves the connection in its error state; a Finished
// is accepted exactly when it equals the expected value; an accepted name
// list or key encodes again into something that reads back the same.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>

#include "internal/mem.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_methods.h"
#include "ssl/statem/statem_local.h"

#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kExpectedFinished[32] = {0x5a, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                 16,   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

struct Conn {
    explicit Conn(const SSL_PROTOCOL_METHOD *m) {
        ctx = SSL_CTX_create(TLS_generic_method());
        FUZZ_CHECK(ctx != nullptr);
        s = SSL_new(ctx);
        FUZZ_CHECK(s != nullptr);
        sc = reinterpret_cast<SSL_CONNECTION *>(s);
        sc->base.method = m;
        sc->version = sc->base.method->version;
        sc->server = m == kvrl::ssl::tls13_server_method() || m == TLS_server_role_method() ? 1 : 0;
    }
    ~Conn() {
        SSL_release(s);
        SSL_CTX_release(ctx);
    }
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;
    SSL_CTX *ctx;
    SSL *s;
    SSL_CONNECTION *sc;
};

void ca_names(std::span<const uint8_t> body) {
    Conn c(kvrl::ssl::tls12_client_method());
    KVRL_PKT_READER pkt;
    kvrl_pkt_reader_init(&pkt, body.data(), body.size());
    if (!parse_ca_names(c.sc, &pkt)) {
        FUZZ_CHECK(kvrl_statem_has_failed(c.sc) && c.sc->tls_state.received_ca_names == nullptr);
        return;
    }
    const int n = KOVREL_sk_count(c.sc->tls_state.received_ca_names);
    BUF_MEM *buf = BUF_MEM_create();
    KVRL_PKT_WRITER w;
    size_t len = 0;
    FUZZ_CHECK(buf != nullptr && kvrl_pkt_writer_init_buffer(&w, buf));
    FUZZ_CHECK(construct_ca_names(c.sc, c.sc->tls_state.received_ca_names, &w) && kvrl_pkt_writer_total(&w, &len) &&
               kvrl_pkt_writer_finish(&w));
    Conn again(kvrl::ssl::tls12_client_method());
    KVRL_PKT_READER in;
    kvrl_pkt_reader_init(&in, reinterpret_cast<const unsigned char *>(buf->data), len);
    FUZZ_CHECK(parse_ca_names(again.sc, &in) &&
               KOVREL_sk_count(again.sc->tls_state.received_ca_names) == std::max(n, 0));
    BUF_MEM_release(buf);
}

void raw_key(std::span<const uint8_t> body, const SSL_PROTOCOL_METHOD *m) {
    Conn c(m);
    KVRL_PKT_READER pkt;
    kvrl_pkt_reader_init(&pkt, body.data(), body.size());
    EVP_PKEY *key = nullptr;
    if (!tls_process_rpk(c.sc, &pkt, &key)) {
        FUZZ_CHECK(key == nullptr && kvrl_statem_has_failed(c.sc));
        return;
    }
    if (key != nullptr) {
        unsigned char *der = nullptr;
        const int n = i2d_PUBKEY(key, &der);
        FUZZ_CHECK(n > 0);
        const unsigned char *p = der;
        EVP_PKEY *back = d2i_PUBKEY(nullptr, &p, n);
        FUZZ_CHECK(back != nullptr && EVP_PKEY_compare_keys(back, key) == 1);
        EVP_PKEY_release(back);
        KVRL_FREE(der);
        EVP_PKEY_release(key);
    }
}

void finished(std::span<const uint8_t> body) {
    Conn c(kvrl::ssl::tls13_server_method());
    // A post-handshake exchange: nothing to install.
    c.sc->pha_state = PHA_REQUESTED;
    c.sc->post_handshake_auth_digest = EVP_MD_CTX_new();
    std::memcpy(c.sc->tls_state.peer_finished_value, kExpectedFinished, sizeof kExpectedFinished);
    c.sc->tls_state.peer_finished_value_len = sizeof kExpectedFinished;
    KVRL_PKT_READER pkt;
    kvrl_pkt_reader_init(&pkt, body.data(), body.size());
    const bool accepted = tls_process_finished(c.sc, &pkt) == MSG_RESULT_FINISHED_READING;
    const bool equal = body.size() == sizeof kExpectedFinished &&
                       std::memcmp(body.data(), kExpectedFinished, sizeof kExpectedFinished) == 0;
    FUZZ_CHECK(accepted == equal);
    FUZZ_CHECK(accepted != (kvrl_statem_has_failed(c.sc) != 0));
}

void key_update(std::span<const uint8_t> body) {
    Conn c(kvrl::ssl::tls13_client_method());
    c.sc->tls_state.new_suite = ssl3_tls13_cipher_by_standard_name("TLS_AES_128_GCM_SHA256");
    // The suite is recorded in the session its keys are looked up for.
    if (c.sc->session == nullptr) {
        c.sc->session = SSL_SESSION_create();
    }
    FUZZ_CHECK(tls13_select_record_algorithms(c.sc));
    KVRL_PKT_READER pkt;
    kvrl_pkt_reader_init(&pkt, body.data(), body.size());
    const bool accepted = tls_process_key_update(c.sc, &pkt) == MSG_RESULT_FINISHED_READING;
    FUZZ_CHECK(accepted == (body.size() == 1 && body[0] <= 1));
    FUZZ_CHECK(c.sc->key_update == (accepted && body[0] == 1 ? 0 : -1));
}

void supported_versions(std::span<const uint8_t> body) {
    Conn c(TLS_server_role_method());
    std::vector<SSL_RAW_EXTENSION> raw(EXT_IDX_COUNT);
    raw[EXT_IDX_SUPPORTED_VERSIONS].present = 1;
    kvrl_pkt_reader_init(&raw[EXT_IDX_SUPPORTED_VERSIONS].data, body.data(), body.size());
    SSL_CLIENT_HELLO_RECORD hello{};
    hello.legacy_version = TLS1_2_VERSION;
    hello.collected_extensions = raw.data();
    int dgrd = -1;
    const int r = ssl_choose_server_version(c.sc, &hello, &dgrd);
    if (r == 0) {
        // Without a certificate only TLS 1.2 can be chosen.
        FUZZ_CHECK(c.sc->version == TLS1_2_VERSION && dgrd == DOWNGRADE_NONE);
    } else {
        FUZZ_CHECK(r == SSL_R_LENGTH_MISMATCH || r == SSL_R_UNSUPPORTED_PROTOCOL);
        FUZZ_CHECK(c.sc->base.method->version == TLS_ANY_VERSION);
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    const std::span<const uint8_t> body = data.subspan(1);
    switch (data[0] % 6) {
    case 0:
        ca_names(body);
        break;
    case 1:
        raw_key(body, kvrl::ssl::tls12_client_method());
        break;
    case 2:
        raw_key(body, kvrl::ssl::tls13_client_method());
        break;
    case 3:
        finished(body);
        break;
    case 4:
        key_update(body);
        break;
    default:
        supported_versions(body);
        break;
    }
    ERR_clear_all();
}
