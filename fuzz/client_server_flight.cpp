// The client fed an arbitrary server flight after its ClientHello: the
// input is a run of messages (type, 24-bit length, body), each checked by
// the client's read transition and size limit before its processor and
// post-processing run, as the handshake driver does.  Properties: nothing
// crashes or reads out of bounds, every refusal is one fatal error with an
// alert, and no input gets the client past the server's Finished (which
// needs a valid MAC) to the established state.  The first byte picks
// verify-peer (bit 0) and where the flight starts (bit 1): after the
// ClientHello, or after a TLS 1.2 ServerHello, so that certificates,
// ServerKeyExchange of every kind and CertificateRequest are parsed
// whatever the hellos do.  Bits 2-4 pick that ServerHello's suite (ECDHE-RSA,
// ECDHE-ECDSA, DHE-RSA, RSA, PSK, ECDHE-PSK, DHE-PSK, RSA-PSK).  A TLS 1.2
// flight that ends with ServerHelloDone is answered as the client would:
// its certificate when asked, its ClientKeyExchange against whatever key
// the flight left, and the master secret; nothing of that may crash, and
// every refusal is a fatal error.
#include "fuzz/fuzz.h"

#include <kovrel/buffer.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_methods.h"

#include "ssl/ssl_ciph.h"
#include "ssl/statem/statem_clnt_local.h"

#include <cstring>

namespace {

// The application's PSK for the PSK suites.
unsigned int fuzz_psk(SSL *, const char *, char *identity, unsigned int, unsigned char *psk, unsigned int) {
    std::memcpy(identity, "fuzz", 5);
    std::memset(psk, 0x5A, 32);
    return 32;
}

// The client's own flight after ServerHelloDone, written to a buffer: the
// write transitions and constructors until ChangeCipherSpec, with the
// preparation of the certificate and the key exchange's post-work.
void answer_flight(SSL_CONNECTION *sc) {
    if (sc->cert_request_state == CERT_REQ_SEND &&
        tls_prepare_client_certificate(sc, WORK_RESULT_MORE_A) == WORK_RESULT_ERROR) {
        FUZZ_CHECK(kvrl_statem_has_failed(sc) == 1);
        return;
    }
    for (int step = 0; step < 4; ++step) {
        if (kvrl_statem_client_write_transition(sc) != WRITE_STEP_CONTINUE) {
            return;
        }
        if (sc->handshake_machine.hand_state == HS_CW_CHANGE) {
            return;
        }
        STATEM_CONSTRUCT_FN fn = nullptr;
        int mt = 0;
        if (kvrl_statem_client_construct_message(sc, &fn, &mt) == 0) {
            FUZZ_CHECK(kvrl_statem_has_failed(sc) == 1);
            return;
        }
        BUF_MEM *buf = BUF_MEM_create();
        KVRL_PKT_WRITER w{};
        if (buf == nullptr || kvrl_pkt_writer_init_buffer(&w, buf) == 0) {
            BUF_MEM_release(buf);
            return;
        }
        const STATEM_CONSTRUCT_RESULT r = fn(sc, &w);
        kvrl_pkt_writer_discard(&w);
        BUF_MEM_release(buf);
        if (r == CONSTRUCT_ERROR) {
            FUZZ_CHECK(kvrl_statem_has_failed(sc) == 1);
            return;
        }
        if (kvrl_statem_client_post_work(sc, WORK_RESULT_MORE_A) == WORK_RESULT_ERROR) {
            FUZZ_CHECK(kvrl_statem_has_failed(sc) == 1);
            return;
        }
        // The pre-master secret never outlives the key exchange's step.
        FUZZ_CHECK(sc->handshake_machine.hand_state != HS_CW_KEY_EXCH || sc->tls_state.premaster_secret == nullptr);
    }
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    if (data.empty() || data.size() > kFuzzMaxInput) {
        return;
    }
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    SSL *s = ctx != nullptr ? SSL_new(ctx) : nullptr;
    if (s == nullptr) {
        SSL_CTX_release(ctx);
        return;
    }
    SSL_set_client_role(s);
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(s);
    // As after a TLS 1.3 ClientHello in compatibility mode.
    sc->version = TLS1_3_VERSION;
    sc->sent_session_id_len = 32;
    std::memset(sc->sent_session_id, 0x11, 32);
    std::memset(sc->tls_state.client_random, 0x22, 32);
    SSL_set_peer_verify(s, (data[0] & 1) != 0 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    sc->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
    sc->handshake_machine.flow = MSG_FLOW_READING;
    if ((data[0] & 2) != 0) {
        static constexpr uint8_t kSuites[8][2] = {{0xC0, 0x2F}, {0xC0, 0x2B}, {0x00, 0x9E}, {0x00, 0x9C},
                                                  {0x00, 0xA8}, {0xC0, 0x37}, {0x00, 0xAA}, {0x00, 0xAC}};
        if (kvrl::clnt::start_new_session(sc) == 0) {
            SSL_release(s);
            SSL_CTX_release(ctx);
            return;
        }
        sc->version = TLS1_2_VERSION;
        sc->base.method = kvrl::ssl::tls12_client_method();
        sc->session->ssl_version = TLS1_2_VERSION;
        sc->tls_state.new_suite = ssl3_cipher_by_code(kSuites[(data[0] >> 2) & 7]);
        std::memset(sc->tls_state.server_random, 0x33, 32);
        sc->psk_client_cb = fuzz_psk;
        // The transcript so far, as the driver keeps it for the
        // CertificateVerify and the extended master secret.
        static constexpr uint8_t kClientHello[4] = {MT_CLIENT_HELLO, 0, 0, 0};
        if (kvrl::ssl::transcript_reset(sc) == 0 || kvrl::ssl::transcript_add(sc, kClientHello, 4) == 0) {
            sc->base.method = sc->base.default_method;
            SSL_release(s);
            SSL_CTX_release(ctx);
            return;
        }
        sc->handshake_machine.hand_state = HS_CR_SERVER_HELLO;
    }
    ERR_clear_all();

    kvrl::PacketReader in(data.subspan(1));
    uint8_t type = 0;
    kvrl::PacketReader body;
    while (in.get_u8(type) && in.get_prefixed(3, body)) {
        if (kvrl_statem_client_read_transition(sc, type) == 0) {
            break;
        }
        if (body.remaining() > kvrl_statem_client_max_message_size(sc)) {
            break;
        }
        // The processors see the message where the driver keeps it: the
        // body behind its header.
        sc->message_body = const_cast<uint8_t *>(body.data());
        KVRL_PKT_READER r = body.c();
        STATEM_MSG_RESULT m = kvrl_statem_client_process_message(sc, &r);
        if (m == MSG_RESULT_CONTINUE_PROCESSING) {
            m = kvrl_statem_client_post_process_message(sc, WORK_RESULT_MORE_A) == WORK_RESULT_FINISHED_CONTINUE
                    ? MSG_RESULT_CONTINUE_READING
                    : MSG_RESULT_ERROR;
        }
        if (m == MSG_RESULT_ERROR) {
            FUZZ_CHECK(kvrl_statem_has_failed(sc) == 1);
            FUZZ_CHECK(ERR_peek_oldest_code() != 0);
            break;
        }
        FUZZ_CHECK(sc->handshake_machine.hand_state != HS_OK);
        if (m == MSG_RESULT_FINISHED_READING) {
            if (sc->handshake_machine.hand_state == HS_CR_SERVER_DONE) {
                answer_flight(sc);
            }
            break;
        }
    }
    sc->message_body = nullptr;
    sc->base.method = sc->base.default_method;
    ERR_clear_all();
    SSL_release(s);
    SSL_CTX_release(ctx);
}
