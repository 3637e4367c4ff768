// The server fed one arbitrary client message of the kinds it reads after
// its own flight: ClientKeyExchange, the client's Certificate (TLS 1.2,
// TLS 1.3, raw public key), NextProtocol or EndOfEarlyData, through the
// processor and, where there is one, the post-processing, as the driver
// runs them.  Properties: nothing crashes or reads out of bounds, and every
// refusal is one fatal error with an error queued.  The first byte picks
// the message kind (low three bits) and, for ClientKeyExchange, the key
// exchange (the next bits): PSK, DHE-PSK without a server key, RSA without
// a key, ECDHE over X25519 and P-256, or a TLS 1.3 suite.
#include "fuzz/fuzz.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_cert.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_methods.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"

#include <cstring>
#include <iterator>

namespace {

struct KeyExchange {
    uint32_t suite;
    uint16_t group;  // the server's ephemeral key, 0 none
};
constexpr KeyExchange kKeyExchanges[] = {
    {0x030000A8, 0},   // PSK
    {0x030000AA, 0},   // DHE-PSK, no server key
    {0x0300009C, 0},   // RSA, no key
    {0x0300C02F, 29},  // ECDHE, X25519
    {0x0300C02F, 23},  // ECDHE, P-256
    {0x03001301, 0},   // TLS 1.3: no ClientKeyExchange
};

unsigned int fixed_psk(SSL *, const char *identity, unsigned char *psk, unsigned int max) {
    if (identity[0] == '\0' || max < 16) {
        return 0;
    }
    std::memset(psk, 0x5A, 16);
    return 16;
}

void check_refusal(SSL_CONNECTION *sc) {
    FUZZ_CHECK(kvrl_statem_has_failed(sc) == 1);
    FUZZ_CHECK(ERR_peek_oldest_code() != 0);
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > kFuzzMaxInput) {
        return;
    }
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    SSL *s = ctx != nullptr ? SSL_new(ctx) : nullptr;
    SSL_SESSION *ss = SSL_SESSION_create();
    if (s == nullptr || ss == nullptr) {
        SSL_SESSION_release(ss);
        SSL_release(s);
        SSL_CTX_release(ctx);
        return;
    }
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    const unsigned kind = data[0] & 7;
    const KeyExchange &kx = kKeyExchanges[(data[0] >> 3) % std::size(kKeyExchanges)];
    const bool v13 = kind == 2 || kind == 3 || kind == 5;
    sc->base.method = (v13 ? kvrl::ssl::tls13_server_method() : kvrl::ssl::tls12_server_method());
    sc->version = sc->base.method->version;
    sc->server = 1;
    sc->session = ss;
    sc->client_version = TLS1_2_VERSION;
    sc->verify_mode = SSL_VERIFY_PEER;
    sc->psk_server_cb = fixed_psk;
    sc->extension_state.client_cert_type = kind == 3 ? 2 : 0;
    sc->early_data_state = EARLY_PROGRESS_READING;
    sc->tls_state.new_suite = kvrl::ssl::suite_by_id(kind == 0 ? kx.suite : v13 ? 0x03001301 : 0x0300C02F);
    ss->cipher = sc->tls_state.new_suite;
    static constexpr unsigned char kHello[] = {1, 0, 0, 1, 9};
    if (kvrl::ssl::transcript_reset(sc) == 0 || kvrl::ssl::transcript_add(sc, kHello, sizeof kHello) == 0 ||
        (v13 && kvrl::ssl::transcript_start(sc, true) == 0) ||
        (kind == 0 && kx.group != 0 &&
         (sc->tls_state.own_ephemeral_key = ssl_generate_pkey_group(sc, kx.group)) == nullptr)) {
        SSL_release(s);
        SSL_CTX_release(ctx);
        return;
    }
    ERR_clear_all();

    KVRL_PKT_READER r;
    kvrl_pkt_reader_init(&r, data.data() + 1, data.size() - 1);
    STATEM_MSG_RESULT m = MSG_RESULT_ERROR;
    STATEM_WORK_RESULT (*post)(SSL_CONNECTION *, STATEM_WORK_RESULT) = nullptr;
    switch (kind) {
    case 0:
        m = tls_process_client_key_exchange(sc, &r);
        post = tls_post_process_client_key_exchange;
        break;
    case 1:
    case 2:
    case 3:
        m = tls_process_client_certificate(sc, &r);
        post = tls_post_process_client_certificate;
        break;
    case 4:
        m = tls_process_next_proto(sc, &r);
        break;
    default:
        // No keys to install: only the refusals run.
        sc->early_data_state = kind == 5 ? EARLY_PROGRESS_NONE : EARLY_PROGRESS_READING;
        if (kind == 5 || kvrl_pkt_reader_remaining(&r) != 0) {
            m = tls_process_end_of_early_data(sc, &r);
        } else {
            m = MSG_RESULT_CONTINUE_READING;
        }
        break;
    }
    if (m == MSG_RESULT_ERROR) {
        check_refusal(sc);
    } else if (m == MSG_RESULT_CONTINUE_PROCESSING && post != nullptr) {
        const STATEM_WORK_RESULT w = post(sc, WORK_RESULT_MORE_A);
        if (w == WORK_RESULT_ERROR) {
            check_refusal(sc);
        }
    }
    sc->base.method = sc->base.default_method;
    ERR_clear_all();
    SSL_release(s);
    SSL_CTX_release(ctx);
}
