// The client role of the handshake: its transition tables, the size
// limits and dispatch, the ClientHello it writes, and the ServerHello,
// HelloRetryRequest, Certificate, NewSessionTicket and smaller messages it
// reads, with every refusal asserted by alert and reason, on the library's
// own version, extension and transcript code.
#include "ssl/statem/extensions_local.h"
#include "ssl/statem/statem_clnt_local.h"
#include "ssl/statem/statem_local.h"
#include "ssl/statem/statem_dtls.h"
#include "test/ssl/statem/dtls_state_support.h"
#include "ssl/record/recordmethod.h"
#include "ssl/ssl_choose.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_session.h"
#include "include/internal/x509_vfy.h"
#include "test/ssl/kex_support.h"
#include "test/ssl/ssl_cert_fixtures.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/ssl.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/mem.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

using ssl_test::conn;
using ssl_test::Reason;
using ssl_test::take_reason;

constexpr Reason ssl_reason(int r) { return {ERR_LIB_SSL, r}; }
constexpr int kInternal = ERR_R_INTERNAL_ERROR;

void put16(Bytes &b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
void put24(Bytes &b, size_t v) {
    b.push_back(static_cast<unsigned char>(v >> 16));
    b.push_back(static_cast<unsigned char>(v >> 8));
    b.push_back(static_cast<unsigned char>(v));
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

const Bytes kHrrRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                          0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                          0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

class ClientRole : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        SSL_set_client_role(s_);
        sc_ = conn(s_);
        // Somewhere for the alerts it sends to go.
        BIO *b = BIO_new(BIO_s_mem());
        ASSERT_NE(b, nullptr);
        SSL_set_bio_pair(s_, b, b);
        ERR_clear_all();
    }
    void TearDown() override {
        sc_->base.method = sc_->base.default_method;
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    void use(kvrl::ssl::Method m) { sc_->base.method = ssl_test::method(m); }
    // A machine that may fail again (the first report of a handshake is
    // the only one that counts).
    void fresh() {
        // Record layers as a reset leaves them: no version fixed yet.
        ASSERT_EQ(ssl_rlayer_reset(&sc_->record_front), 1);
        sc_->handshake_machine.flow = MSG_FLOW_UNSET;
        sc_->handshake_machine.in_handshake = 0;
        sc_->kex.fatal_alert = -1;
        ERR_clear_all();
    }
    int alert() const { return sc_->kex.fatal_alert; }
    // As after our ClientHello: TLS 1.3 offered, a fresh session, a
    // 32-byte compatibility-mode id sent.
    void after_client_hello() {
        use(kvrl::ssl::m_tls_client);
        sc_->version = TLS1_3_VERSION;
        ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);
        sc_->sent_session_id_len = 32;
        std::memset(sc_->sent_session_id, 0x11, 32);
        // The extensions a server may answer were in that ClientHello,
        // which the transcript holds.
        for (const uint32_t idx :
             {EXT_IDX_SUPPORTED_VERSIONS, EXT_IDX_KEY_SHARE, EXT_IDX_SUPPORTED_GROUPS, EXT_IDX_RENEGOTIATE}) {
            sc_->ext_sent_flags[idx] |= EXT_FLAG_SENT;
        }
        static const unsigned char kClientHello[] = {MT_CLIENT_HELLO, 0, 0, 0};
        ASSERT_EQ(kvrl::ssl::transcript_reset(sc_), 1);
        ASSERT_EQ(kvrl::ssl::transcript_add(sc_, kClientHello, sizeof kClientHello), 1);
        // Its one key share, x25519, in place of any earlier one.
        drop_key_shares();
        sc_->tls_state.key_share_keys[0] = ssl_generate_pkey_group(sc_, 0x001D);
        ASSERT_NE(sc_->tls_state.key_share_keys[0], nullptr);
        sc_->ks_group_id[0] = 0x001D;
        sc_->tls_state.key_share_count = 1;
        sc_->tls_state.own_ephemeral_key = sc_->tls_state.key_share_keys[0];
        // Writing its suites, the ClientHello settled what this connection
        // may use.
        ASSERT_EQ(kvrl::ssl::ssl_compute_client_disabled(sc_), 1);
    }
    // As after our ClientHello offering a TLS 1.2 session with a 32-byte id.
    SSL_SESSION *offer_tls12_session() {
        after_client_hello();
        SSL_SESSION *ss = sc_->session;
        ss->ssl_version = TLS1_2_VERSION;
        ss->session_id_length = 32;
        std::memset(ss->session_id, 0x99, 32);
        return ss;
    }
    // Forgets the key shares of an earlier ClientHello and what the server
    // answered, as a new connection starts.
    void drop_key_shares() {
        for (EVP_PKEY *&k : sc_->tls_state.key_share_keys) {
            if (k == sc_->tls_state.own_ephemeral_key) {
                sc_->tls_state.own_ephemeral_key = nullptr;
            }
            EVP_PKEY_release(k);
            k = nullptr;
        }
        sc_->tls_state.key_share_count = 0;
        EVP_PKEY_release(sc_->tls_state.own_ephemeral_key);
        sc_->tls_state.own_ephemeral_key = nullptr;
        EVP_PKEY_release(sc_->tls_state.peer_ephemeral_key);
        sc_->tls_state.peer_ephemeral_key = nullptr;
    }
    // The server's answer to our x25519 share, as a key_share extension of
    // a ServerHello.
    Bytes x25519_exchange() {
        EVP_PKEY *peer = ssl_generate_pkey_group(sc_, 0x001D);
        unsigned char *pub = nullptr;
        const size_t n = peer != nullptr ? EVP_PKEY_get1_encoded_pubkey(peer, &pub) : 0;
        EXPECT_EQ(n, 32u);
        Bytes ext = {0x00, 0x33};
        put16(ext, 4 + n);
        put16(ext, 0x001D);
        put16(ext, n);
        ext.insert(ext.end(), pub, pub + n);
        KVRL_FREE(pub);
        EVP_PKEY_release(peer);
        return ext;
    }
    // A TLS 1.2 ServerHello's extensions: an empty renegotiation_info.
    static Bytes tls12_extensions() { return {0xFF, 0x01, 0x00, 0x01, 0x00}; }
    STATEM_MSG_RESULT server_hello(const Bytes &body) {
        // The handshake header sits in front of the body, as in the
        // driver's message buffer.
        Bytes msg = {MT_SERVER_HELLO};
        put24(msg, body.size());
        append(msg, body);
        held_ = msg;
        KVRL_PKT_READER r{held_.data() + 4, held_.data() + 4, body.size()};
        return tls_process_server_hello(sc_, &r);
    }
    template <class F>
    STATEM_MSG_RESULT feed(F fn, const Bytes &body) {
        held_ = body;
        KVRL_PKT_READER r{held_.data(), held_.data(), held_.size()};
        return fn(sc_, &r);
    }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
    Bytes held_;
};

// A ServerHello body.
struct HelloSpec {
    unsigned version = TLS1_2_VERSION;
    Bytes random = Bytes(32, 0x42);
    Bytes sid = Bytes(32, 0x11);
    unsigned suite = 0x1301;
    unsigned compression = 0;
    bool extensions = true;
    Bytes ext_body = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};  // supported_versions: TLS 1.3
};
// Whether a well-formed extension list holds supported_versions naming
// TLS 1.3.
bool offers_tls13(const Bytes &exts) {
    bool found = false;
    size_t i = 0;
    while (i + 4 <= exts.size()) {
        const unsigned type = (unsigned(exts[i]) << 8) | exts[i + 1];
        const size_t len = (size_t(exts[i + 2]) << 8) | exts[i + 3];
        if (i + 4 + len > exts.size()) {
            return false;
        }
        if (type == 43) {
            for (size_t j = i + 5; j + 1 < i + 4 + len; j += 2) {
                found = found || (exts[j] == 0x03 && exts[j + 1] == 0x04);
            }
        }
        i += 4 + len;
    }
    return found && i == exts.size();
}
Bytes hello(const HelloSpec &h) {
    Bytes b;
    put16(b, h.version);
    append(b, h.random);
    b.push_back(static_cast<unsigned char>(h.sid.size()));
    append(b, h.sid);
    put16(b, h.suite);
    b.push_back(static_cast<unsigned char>(h.compression));
    if (h.extensions) {
        put16(b, h.ext_body.size());
        append(b, h.ext_body);
    }
    return b;
}
HelloSpec retry_request() {
    HelloSpec h;
    h.random = kHrrRandom;
    h.ext_body = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x02, 0x00, 0x17};  // key_share: P-256
    return h;
}

// ---- Transitions ----

TEST_F(ClientRole, ReadTransitionsAcceptOnlyTheirMessages) {
    using kvrl::ssl::Method;
    struct Row {
        Method method;
        SSL_HANDSHAKE_STATE from;
        int resumed;
        int mt;
        SSL_HANDSHAKE_STATE to;  // HS_BEFORE: refused
    };
    const Method t13 = kvrl::ssl::m_tls13_client;
    const Method any = kvrl::ssl::m_tls_client;
    const Row rows[] = {
        {t13, HS_CW_CLIENT_HELLO, 0, MT_SERVER_HELLO, HS_CR_SERVER_HELLO},
        {t13, HS_CR_SERVER_HELLO, 0, MT_ENCRYPTED_EXTENSIONS, HS_CR_ENCRYPTED_EXTENSIONS},
        {t13, HS_CR_SERVER_HELLO, 0, MT_CERTIFICATE, HS_BEFORE},
        {t13, HS_CR_ENCRYPTED_EXTENSIONS, 0, MT_CERTIFICATE, HS_CR_CERT},
        {t13, HS_CR_ENCRYPTED_EXTENSIONS, 0, MT_CERTIFICATE_REQUEST, HS_CR_CERT_REQ},
        {t13, HS_CR_ENCRYPTED_EXTENSIONS, 0, MT_FINISHED, HS_BEFORE},
        {t13, HS_CR_ENCRYPTED_EXTENSIONS, 1, MT_FINISHED, HS_CR_FINISHED},
        {t13, HS_CR_ENCRYPTED_EXTENSIONS, 1, MT_CERTIFICATE, HS_BEFORE},
        {t13, HS_CR_CERT_REQ, 0, MT_CERTIFICATE, HS_CR_CERT},
        {t13, HS_CR_CERT, 0, MT_CERTIFICATE_VERIFY, HS_CR_CERT_VERIFY},
        {t13, HS_CR_CERT, 0, MT_FINISHED, HS_BEFORE},
        {t13, HS_CR_CERT, 0, MT_COMPRESSED_CERTIFICATE, HS_BEFORE},
        {t13, HS_CR_CERT_VERIFY, 0, MT_FINISHED, HS_CR_FINISHED},
        {t13, HS_OK, 0, MT_NEW_SESSION_TICKET, HS_CR_SESSION_TICKET},
        {t13, HS_OK, 0, MT_KEY_UPDATE, HS_CR_KEY_UPDATE},
        {t13, HS_OK, 0, MT_CERTIFICATE_REQUEST, HS_BEFORE},  // post-handshake auth not offered
        {t13, HS_OK, 0, MT_HELLO_REQUEST, HS_BEFORE},
        {t13, HS_CW_FINISHED, 0, MT_NEW_SESSION_TICKET, HS_CR_SESSION_TICKET},
        {any, HS_CW_CLIENT_HELLO, 0, MT_SERVER_HELLO, HS_CR_SERVER_HELLO},
        {any, HS_CW_CLIENT_HELLO, 0, MT_HELLO_VERIFY_REQUEST, HS_BEFORE},  // DTLS only
        {any, HS_CW_CLIENT_HELLO, 0, MT_ENCRYPTED_EXTENSIONS, HS_BEFORE},
        {any, HS_CR_SERVER_HELLO, 1, MT_CHANGE_CIPHER_SPEC, HS_CR_CHANGE},
        {any, HS_CR_SERVER_HELLO, 1, MT_CERTIFICATE, HS_BEFORE},
        {any, HS_CR_CHANGE, 0, MT_FINISHED, HS_CR_FINISHED},
        {any, HS_CR_SESSION_TICKET, 0, MT_CHANGE_CIPHER_SPEC, HS_CR_CHANGE},
        {any, HS_OK, 0, MT_HELLO_REQUEST, HS_CR_HELLO_REQ},
        {any, HS_OK, 0, MT_NEW_SESSION_TICKET, HS_BEFORE},
        {kvrl::ssl::m_dtls_client, HS_CW_CLIENT_HELLO, 0, MT_HELLO_VERIFY_REQUEST, HS_CR_HELLO_VERIFY_REQUEST},
    };
    for (const Row &r : rows) {
        fresh();
        use(r.method);
        sc_->session_reused = r.resumed;
        sc_->handshake_machine.hand_state = r.from;
        const int ok = kvrl_statem_client_read_transition(sc_, r.mt);
        const std::string what = "state " + std::to_string(r.from) + " message " + std::to_string(r.mt);
        if (r.to == HS_BEFORE) {
            EXPECT_EQ(ok, 0) << what;
            EXPECT_EQ(alert(), AD_UNEXPECTED_MESSAGE) << what;
            // The refusal names the transition, not a helper of it.
            const char *func = nullptr;
            ERR_peek_oldest_func(&func);
            EXPECT_STREQ(func, "kvrl_statem_client_read_transition") << what;
            EXPECT_EQ(take_reason(), ssl_reason(SSL_R_UNEXPECTED_MESSAGE)) << what;
            EXPECT_EQ(sc_->handshake_machine.flow, MSG_FLOW_FAILED) << what;
        } else {
            EXPECT_EQ(ok, 1) << what;
            EXPECT_EQ(sc_->handshake_machine.hand_state, r.to) << what;
            EXPECT_EQ(ERR_peek_oldest_code(), 0u) << what;
        }
    }
}

TEST_F(ClientRole, PostHandshakeMessagesOverQuicAndAfterCloseNotify) {
    use(kvrl::ssl::m_tls13_client);
    // QUIC carries its own key updates (RFC 9001 section 6).
    sc_->tls_state.state_flags |= S3FLAG_QUIC;
    sc_->handshake_machine.hand_state = HS_OK;
    EXPECT_EQ(kvrl_statem_client_read_transition(sc_, MT_KEY_UPDATE), 0);
    EXPECT_EQ(alert(), AD_UNEXPECTED_MESSAGE);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_UNEXPECTED_MESSAGE));
    sc_->tls_state.state_flags &= ~S3FLAG_QUIC;

    // A post-handshake request that arrives after our close_notify is read
    // and answered with nothing.
    fresh();
    sc_->shutdown |= SSL_SHUTDOWN_SENT_FLAG;
    sc_->pha_state = PHA_REQUESTED;
    sc_->handshake_machine.hand_state = HS_CR_CERT_REQ;
    EXPECT_EQ(feed(tls_process_certificate_request, {0x00, 0x00, 0x00}), MSG_RESULT_FINISHED_READING);
    EXPECT_EQ(sc_->pha_state, PHA_OFFERED);
    EXPECT_EQ(kvrl_statem_client_write_transition(sc_), WRITE_STEP_CONTINUE);
    EXPECT_EQ(sc_->handshake_machine.hand_state, HS_OK);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    sc_->shutdown = 0;
}

TEST_F(ClientRole, RetransmissionTimerAndDtlsLimits) {
    // The ChangeCipherSpec and Finished of an abbreviated DTLS handshake are
    // the last flight: nothing answers them, so no timer.
    use(kvrl::ssl::m_dtls12_client);
    sc_->handshake_machine.use_timer = 1;
    sc_->session_reused = 1;
    sc_->handshake_machine.hand_state = HS_CW_CHANGE;
    EXPECT_EQ(kvrl_statem_client_use_timer(sc_), 0);
    EXPECT_EQ(sc_->handshake_machine.use_timer, 0);
    sc_->session_reused = 0;
    sc_->handshake_machine.use_timer = 1;
    sc_->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
    EXPECT_EQ(kvrl_statem_client_use_timer(sc_), 1);
    // DTLS 1.3 never times an ACK.
    use(kvrl::ssl::m_dtls13_client);
    sc_->handshake_machine.hand_state = HS_CW_ACK;
    EXPECT_EQ(kvrl_statem_client_use_timer(sc_), 0);
    sc_->handshake_machine.hand_state = HS_CW_FINISHED;
    EXPECT_EQ(kvrl_statem_client_use_timer(sc_), 1);
    // The pre-standard DTLS ChangeCipherSpec carries a sequence number.
    use(kvrl::ssl::m_dtls12_client);
    sc_->handshake_machine.hand_state = HS_CR_CHANGE;
    sc_->version = DTLS1_BAD_VER;
    EXPECT_EQ(kvrl_statem_client_max_message_size(sc_), 3u);
    sc_->version = DTLS1_2_VERSION;
    EXPECT_EQ(kvrl_statem_client_max_message_size(sc_), 1u);
}

TEST_F(ClientRole, TlsTwelveReadTransitionsFollowTheSuite) {
    // An ECDHE-RSA suite needs Certificate, then ServerKeyExchange; a
    // plain RSA one refuses ServerKeyExchange; a PSK one may skip the
    // certificate and must not ask for one.
    struct Row {
        uint16_t suite;
        SSL_HANDSHAKE_STATE from;
        int mt;
        SSL_HANDSHAKE_STATE to;
    };
    const Row rows[] = {
        {0xC02F, HS_CR_SERVER_HELLO, MT_CERTIFICATE, HS_CR_CERT},
        {0xC02F, HS_CR_CERT, MT_SERVER_KEY_EXCHANGE, HS_CR_KEY_EXCH},
        {0xC02F, HS_CR_CERT, MT_SERVER_DONE, HS_BEFORE},
        {0x009C, HS_CR_CERT, MT_SERVER_KEY_EXCHANGE, HS_BEFORE},
        {0x009C, HS_CR_CERT, MT_SERVER_DONE, HS_CR_SERVER_DONE},
        {0x009C, HS_CR_CERT, MT_CERTIFICATE_REQUEST, HS_CR_CERT_REQ},
        {0x00A8, HS_CR_SERVER_HELLO, MT_SERVER_KEY_EXCHANGE, HS_CR_KEY_EXCH},
        {0x00A8, HS_CR_SERVER_HELLO, MT_SERVER_DONE, HS_CR_SERVER_DONE},
        {0x00A8, HS_CR_SERVER_HELLO, MT_CERTIFICATE_REQUEST, HS_BEFORE},
    };
    for (const Row &r : rows) {
        fresh();
        use(kvrl::ssl::m_tls12_client);
        const uint8_t code[2] = {static_cast<uint8_t>(r.suite >> 8), static_cast<uint8_t>(r.suite)};
        sc_->tls_state.new_suite = ssl3_cipher_by_code(code);
        ASSERT_NE(sc_->tls_state.new_suite, nullptr) << r.suite;
        sc_->handshake_machine.hand_state = r.from;
        const int ok = kvrl_statem_client_read_transition(sc_, r.mt);
        const std::string what = "suite " + std::to_string(r.suite) + " message " + std::to_string(r.mt);
        EXPECT_EQ(ok, r.to == HS_BEFORE ? 0 : 1) << what;
        if (r.to != HS_BEFORE) {
            EXPECT_EQ(sc_->handshake_machine.hand_state, r.to) << what;
        } else {
            EXPECT_EQ(take_reason(), ssl_reason(SSL_R_UNEXPECTED_MESSAGE)) << what;
        }
    }
    sc_->tls_state.new_suite = nullptr;
}

TEST_F(ClientRole, WriteTransitions) {
    using kvrl::ssl::Method;
    struct Row {
        Method method;
        SSL_HANDSHAKE_STATE from;
        bool middlebox;
        int32_t hrr;
        STATEM_WRITE_STEP step;
        SSL_HANDSHAKE_STATE to;
    };
    const Method t13 = kvrl::ssl::m_tls13_client;
    const Method any = kvrl::ssl::m_tls_client;
    const Row rows[] = {
        {any, HS_BEFORE, false, HRR_NOT_SEEN, WRITE_STEP_CONTINUE, HS_CW_CLIENT_HELLO},
        {any, HS_CW_CLIENT_HELLO, false, HRR_NOT_SEEN, WRITE_STEP_FINISHED, HS_CW_CLIENT_HELLO},
        // After a HelloRetryRequest the version is still open.
        {any, HS_CR_SERVER_HELLO, true, HRR_RECEIVED, WRITE_STEP_CONTINUE, HS_CW_CHANGE},
        {any, HS_CR_SERVER_HELLO, false, HRR_RECEIVED, WRITE_STEP_CONTINUE, HS_CW_CLIENT_HELLO},
        {any, HS_CW_CHANGE, true, HRR_RECEIVED, WRITE_STEP_CONTINUE, HS_CW_CLIENT_HELLO},
        {t13, HS_CR_FINISHED, true, HRR_NOT_SEEN, WRITE_STEP_CONTINUE, HS_CW_CHANGE},
        // The compatibility ChangeCipherSpec went out after the HRR already.
        {t13, HS_CR_FINISHED, true, HRR_RECEIVED, WRITE_STEP_CONTINUE, HS_CW_FINISHED},
        {t13, HS_CR_FINISHED, false, HRR_NOT_SEEN, WRITE_STEP_CONTINUE, HS_CW_FINISHED},
        {t13, HS_CW_CHANGE, true, HRR_NOT_SEEN, WRITE_STEP_CONTINUE, HS_CW_FINISHED},
        {t13, HS_CW_FINISHED, false, HRR_NOT_SEEN, WRITE_STEP_CONTINUE, HS_OK},
        {t13, HS_OK, false, HRR_NOT_SEEN, WRITE_STEP_FINISHED, HS_OK},
        {t13, HS_CR_SESSION_TICKET, false, HRR_NOT_SEEN, WRITE_STEP_CONTINUE, HS_OK},
        {t13, HS_CR_KEY_UPDATE, false, HRR_NOT_SEEN, WRITE_STEP_CONTINUE, HS_OK},
    };
    for (const Row &r : rows) {
        fresh();
        use(r.method);
        sc_->options =
            r.middlebox ? (sc_->options | SSL_OPTION_MIDDLEBOX_COMPAT) : (sc_->options & ~SSL_OPTION_MIDDLEBOX_COMPAT);
        sc_->hrr_state = r.hrr;
        sc_->key_update = -1;
        sc_->handshake_machine.hand_state = r.from;
        const std::string what = "state " + std::to_string(r.from);
        EXPECT_EQ(kvrl_statem_client_write_transition(sc_), r.step) << what;
        EXPECT_EQ(sc_->handshake_machine.hand_state, r.to) << what;
    }
    // A state the client never writes from.
    fresh();
    use(t13);
    sc_->handshake_machine.hand_state = HS_CR_SERVER_HELLO;
    EXPECT_EQ(kvrl_statem_client_write_transition(sc_), WRITE_STEP_ERROR);
    EXPECT_EQ(alert(), AD_INTERNAL_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(kInternal));
}

// DTLS 1.3 (RFC 9147 section 8): while our KeyUpdate waits for its ACK the
// answer to a post-handshake CertificateRequest is held back and goes out
// once the ACK came; after writing an ACK, or reading one while messages
// are still unacknowledged, the client reads on.
TEST_F(ClientRole, Dtls13WritesWaitForTheKeyUpdateAck) {
    use(kvrl::ssl::m_dtls13_client);
    DTLS_CONN_STATE *d = ssl_test::dtls_state(sc_);
    ASSERT_NE(d, nullptr);
    SSL_STATEM &st = sc_->handshake_machine;
    sc_->pha_state = PHA_REQUESTED;
    sc_->extension_state.client_cert_type = 0;  // X.509
    sc_->cert_comp_alg = 0;

    d->key_update_pending = 1;
    st.hand_state = HS_CR_CERT_REQ;
    EXPECT_EQ(kvrl_statem_client_write_transition(sc_), WRITE_STEP_FINISHED);
    EXPECT_EQ(st.hand_state, HS_CW_KEY_UPDATE);
    EXPECT_EQ(st.deferred_write_state, HS_CR_CERT_REQ);
    // The ACK came: the held answer starts.
    d->key_update_pending = 0;
    EXPECT_EQ(kvrl_statem_client_write_transition(sc_), WRITE_STEP_CONTINUE);
    EXPECT_EQ(st.hand_state, HS_CW_CERT);
    EXPECT_EQ(st.deferred_write_state, HS_BEFORE);

    d->key_update_pending = 1;
    st.hand_state = HS_CW_ACK;
    EXPECT_EQ(kvrl_statem_client_write_transition(sc_), WRITE_STEP_FINISHED);
    EXPECT_EQ(st.hand_state, HS_CW_KEY_UPDATE);
    d->key_update_pending = 0;

    auto *waiting = static_cast<DTLS_SENT_MESSAGE *>(KOVREL_zalloc(sizeof(DTLS_SENT_MESSAGE)));
    ASSERT_NE(waiting, nullptr);
    waiting->unacknowledged = 1;  // one record still unacknowledged
    waiting->record_count = 1;
    ASSERT_TRUE(ssl_test::queue_sent(d, waiting));
    st.hand_state = HS_CR_ACK;
    EXPECT_EQ(kvrl_statem_client_write_transition(sc_), WRITE_STEP_FINISHED);
    EXPECT_EQ(st.hand_state, HS_CR_ACK);
    waiting->unacknowledged = 0;
    waiting->record_count = 0;
    EXPECT_EQ(kvrl_statem_client_write_transition(sc_), WRITE_STEP_CONTINUE);
    EXPECT_EQ(st.hand_state, HS_OK);
    ssl_test::release_dtls_state(sc_);
}

TEST_F(ClientRole, RoleRecordHoldsTheClientFunctions) {
    const SSL_STATEM_ROLE *r = kvrl_statem_client_role_record();
    ASSERT_NE(r, nullptr);
    // The driver reaches the client only through this record.
    use(kvrl::ssl::m_tls13_client);
    sc_->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
    EXPECT_EQ(r->read_transition(sc_, MT_SERVER_HELLO), 1);
    EXPECT_EQ(sc_->handshake_machine.hand_state, HS_CR_SERVER_HELLO);
    EXPECT_EQ(r->max_message_size(sc_), 65607u);
    EXPECT_EQ(r->process_message, kvrl_statem_client_process_message);
    EXPECT_EQ(r->post_process_message, kvrl_statem_client_post_process_message);
    EXPECT_EQ(r->write_transition, kvrl_statem_client_write_transition);
    EXPECT_EQ(r->pre_work, kvrl_statem_client_pre_work);
    EXPECT_EQ(r->construct_message, kvrl_statem_client_construct_message);
    EXPECT_EQ(r->post_work, kvrl_statem_client_post_work);
    EXPECT_EQ(r->use_timer, kvrl_statem_client_use_timer);
}

TEST_F(ClientRole, SizeLimitsAndDispatch) {
    use(kvrl::ssl::m_tls13_client);
    struct Row {
        SSL_HANDSHAKE_STATE state;
        size_t limit;
    };
    const Row rows[] = {{HS_CR_SERVER_HELLO, 65607}, {HS_CR_SESSION_TICKET, 131338},
                        {HS_CR_FINISHED, 64},        {HS_CR_ENCRYPTED_EXTENSIONS, 20000},
                        {HS_CR_CERT_VERIFY, 65539},  {HS_CR_KEY_UPDATE, 1},
                        {HS_CR_SERVER_DONE, 0},      {HS_CR_CHANGE, 1}};
    for (const Row &r : rows) {
        sc_->handshake_machine.hand_state = r.state;
        EXPECT_EQ(kvrl_statem_client_max_message_size(sc_), r.limit) << r.state;
    }
    sc_->handshake_machine.hand_state = HS_CR_CERT;
    EXPECT_EQ(kvrl_statem_client_max_message_size(sc_), sc_->max_cert_list);
    use(kvrl::ssl::m_tls12_client);
    sc_->handshake_machine.hand_state = HS_CR_SESSION_TICKET;
    EXPECT_EQ(kvrl_statem_client_max_message_size(sc_), 65541u);

    // No constructor, processor or post-processing outside their states.
    STATEM_CONSTRUCT_FN fn = nullptr;
    int mt = 0;
    sc_->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
    ASSERT_EQ(kvrl_statem_client_construct_message(sc_, &fn, &mt), 1);
    EXPECT_EQ(fn, tls_construct_client_hello);
    EXPECT_EQ(mt, MT_CLIENT_HELLO);
    sc_->handshake_machine.hand_state = HS_PENDING_EARLY_DATA_END;
    ASSERT_EQ(kvrl_statem_client_construct_message(sc_, &fn, &mt), 1);
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(mt, MT_NONE);
    sc_->handshake_machine.hand_state = HS_CW_COMP_CERT;
    EXPECT_EQ(kvrl_statem_client_construct_message(sc_, &fn, &mt), 0);
    EXPECT_EQ(alert(), AD_INTERNAL_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_BAD_HANDSHAKE_STATE));

    fresh();
    sc_->handshake_machine.hand_state = HS_CW_FINISHED;
    KVRL_PKT_READER none{nullptr, nullptr, 0};
    EXPECT_EQ(kvrl_statem_client_process_message(sc_, &none), MSG_RESULT_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(kInternal));
    fresh();
    sc_->handshake_machine.hand_state = HS_CR_FINISHED;
    EXPECT_EQ(kvrl_statem_client_post_process_message(sc_, WORK_RESULT_MORE_A), WORK_RESULT_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(kInternal));
}

// The oldest queued error's reason and the operation that raised it.
std::pair<int, std::string> take_reason_and_func() {
    const char *func = nullptr;
    const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr);
    std::pair<int, std::string> r{ERR_CODE_REASON(e), func != nullptr ? func : ""};
    ERR_clear_all();
    return r;
}

// Refusals of the dispatch functions and of EncryptedExtensions name the
// operation that refused.
TEST_F(ClientRole, DispatchRefusalsNameTheirOperation) {
    use(kvrl::ssl::m_tls13_client);
    sc_->handshake_machine.hand_state = HS_CW_FINISHED;
    KVRL_PKT_READER none{nullptr, nullptr, 0};
    EXPECT_EQ(kvrl_statem_client_process_message(sc_, &none), MSG_RESULT_ERROR);
    EXPECT_EQ(take_reason_and_func(),
              std::make_pair(int(kInternal), std::string("kvrl_statem_client_process_message")));
    fresh();
    sc_->handshake_machine.hand_state = HS_CR_FINISHED;
    EXPECT_EQ(kvrl_statem_client_post_process_message(sc_, WORK_RESULT_MORE_A), WORK_RESULT_ERROR);
    EXPECT_EQ(take_reason_and_func(),
              std::make_pair(int(kInternal), std::string("kvrl_statem_client_post_process_message")));
    fresh();
    STATEM_CONSTRUCT_FN fn = nullptr;
    int mt = 0;
    sc_->handshake_machine.hand_state = HS_CW_COMP_CERT;
    EXPECT_EQ(kvrl_statem_client_construct_message(sc_, &fn, &mt), 0);
    EXPECT_EQ(take_reason_and_func(),
              std::make_pair(int(SSL_R_BAD_HANDSHAKE_STATE), std::string("kvrl_statem_client_construct_message")));
    // One byte after the extension block.
    for (const Bytes &body : {Bytes{0x00}, Bytes{0x00, 0x02, 0x00}, Bytes{0x00, 0x00, 0x00}}) {
        fresh();
        EXPECT_EQ(feed(tls_process_encrypted_extensions, body), MSG_RESULT_ERROR);
        EXPECT_EQ(alert(), AD_DECODE_ERROR);
        EXPECT_EQ(take_reason_and_func(),
                  std::make_pair(int(SSL_R_LENGTH_MISMATCH), std::string("tls_process_encrypted_extensions")));
    }
}

// Before the ClientHello: a DTLS hello (unless it answers a
// HelloRetryRequest) starts a fresh transcript; the second hello after a
// HelloRetryRequest that followed rejected early data gets a new plaintext
// write layer, in TLS and in DTLS, so that it does not go under the early
// keys.
TEST_F(ClientRole, HelloPreWorkRestartsTranscriptOrWriteLayer) {
    struct Case {
        kvrl::ssl::Method method;
        int32_t hrr_state;
        int32_t outcome;
    } const kCases[] = {
        {kvrl::ssl::m_tls13_client, HRR_RECEIVED, EARLY_OUTCOME_REJECTED},
        {kvrl::ssl::m_tls13_client, HRR_NOT_SEEN, EARLY_OUTCOME_NOT_SENT},
        {kvrl::ssl::m_dtls13_client, HRR_RECEIVED, EARLY_OUTCOME_REJECTED},
        {kvrl::ssl::m_dtls13_client, HRR_NOT_SEEN, EARLY_OUTCOME_REJECTED},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << c.method << " hrr " << c.hrr_state << " outcome " << c.outcome);
        TearDown();
        SetUp();
        use(c.method);
        BIO *b = BIO_new(BIO_s_mem());
        ASSERT_NE(b, nullptr);
        SSL_set_bio_pair(s_, b, b);
        ASSERT_NE(sc_->record_front.write_layer, nullptr);
        sc_->handshake_machine.hand_state = HS_CW_CLIENT_HELLO;
        sc_->hrr_state = c.hrr_state;
        sc_->early_data_outcome = c.outcome;
        sc_->shutdown = 3;
        EXPECT_EQ(kvrl_statem_client_pre_work(sc_, WORK_RESULT_MORE_A), WORK_RESULT_FINISHED_CONTINUE)
            << ssl_test::take_reason();
        EXPECT_EQ(sc_->shutdown, 0);
        EXPECT_NE(sc_->record_front.write_layer, nullptr);
        EXPECT_EQ(kvrl_statem_has_failed(sc_), 0);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
}

// ---- ClientHello ----

struct ParsedHello {
    unsigned version = 0;
    Bytes random;
    Bytes sid;
    std::vector<unsigned> suites;
    Bytes compression;
    Bytes extensions;
    bool whole = false;
};
ParsedHello parse_client_hello(const Bytes &b) {
    ParsedHello p;
    kvrl::PacketReader r(b.data(), b.size());
    uint16_t v = 0;
    std::span<const uint8_t> random;
    kvrl::PacketReader sid, suites, comp, exts;
    if (!r.get_u16(v) || !r.get_bytes(32, random) || !r.get_prefixed(1, sid) || !r.get_prefixed(2, suites) ||
        !r.get_prefixed(1, comp) || !r.whole_prefixed(2, exts)) {
        return p;
    }
    p.version = v;
    p.random.assign(random.begin(), random.end());
    p.sid.assign(sid.data(), sid.data() + sid.remaining());
    while (!suites.empty()) {
        uint16_t c = 0;
        if (!suites.get_u16(c)) {
            return p;
        }
        p.suites.push_back(c);
    }
    p.compression.assign(comp.data(), comp.data() + comp.remaining());
    p.extensions.assign(exts.data(), exts.data() + exts.remaining());
    p.whole = true;
    return p;
}

class ClientRoleHello : public ClientRole {
  protected:
    Bytes construct() {
        BUF_MEM *buf = BUF_MEM_create();
        KVRL_PKT_WRITER w;
        EXPECT_EQ(kvrl_pkt_writer_init_buffer(&w, buf), 1);
        const STATEM_CONSTRUCT_RESULT r = tls_construct_client_hello(sc_, &w);
        size_t n = 0;
        Bytes out;
        if (r == CONSTRUCT_SUCCESS && kvrl_pkt_writer_total(&w, &n) && kvrl_pkt_writer_finish(&w)) {
            out.assign(reinterpret_cast<unsigned char *>(buf->data), reinterpret_cast<unsigned char *>(buf->data) + n);
        } else {
            kvrl_pkt_writer_discard(&w);
        }
        BUF_MEM_release(buf);
        return out;
    }
};

TEST_F(ClientRoleHello, FieldsOfAFirstHello) {
    use(kvrl::ssl::m_tls_client);
    for (const bool compat : {true, false}) {
        sc_->options =
            compat ? (sc_->options | SSL_OPTION_MIDDLEBOX_COMPAT) : (sc_->options & ~SSL_OPTION_MIDDLEBOX_COMPAT);
        sc_->hrr_state = HRR_NOT_SEEN;
        drop_key_shares();
        std::memset(sc_->tls_state.client_random, 0, 32);
        const ParsedHello p = parse_client_hello(construct());
        ASSERT_TRUE(p.whole) << "compat " << compat;
        EXPECT_EQ(p.version, TLS1_2_VERSION);
        EXPECT_EQ(p.random, Bytes(sc_->tls_state.client_random, sc_->tls_state.client_random + 32));
        EXPECT_NE(p.random, Bytes(32, 0));
        // RFC 8446 appendix D.4: compatibility mode sends a random id even
        // with no session to resume; without it the id is empty.
        if (compat) {
            ASSERT_EQ(p.sid.size(), 32u);
            EXPECT_EQ(p.sid, Bytes(sc_->sent_session_id, sc_->sent_session_id + 32));
            EXPECT_EQ(sc_->sent_session_id_len, 32u);
        } else {
            EXPECT_TRUE(p.sid.empty());
            EXPECT_EQ(sc_->sent_session_id_len, 0u);
        }
        ASSERT_FALSE(p.suites.empty());
        EXPECT_NE(std::find(p.suites.begin(), p.suites.end(), 0x1301u), p.suites.end()) << "TLS_AES_128_GCM_SHA256";
        EXPECT_EQ(p.compression, Bytes({0x00})) << "exactly the null method";
        EXPECT_TRUE(offers_tls13(p.extensions)) << "supported_versions names TLS 1.3";
        ASSERT_NE(sc_->session, nullptr);
        EXPECT_EQ(sc_->session->ssl_version, TLS1_3_VERSION);
    }
}

// The hello random and the compatibility-mode session id are each whole
// and fresh, neither repeats the other, and no two first hellos share
// either.
TEST_F(ClientRoleHello, RandomAndCompatibilityIdAreFreshAndApart) {
    use(kvrl::ssl::m_tls_client);
    sc_->options |= SSL_OPTION_MIDDLEBOX_COMPAT;
    std::vector<Bytes> seen;
    for (int i = 0; i < 3; ++i) {
        sc_->hrr_state = HRR_NOT_SEEN;
        drop_key_shares();
        std::memset(sc_->tls_state.client_random, 0, 32);
        const ParsedHello p = parse_client_hello(construct());
        ASSERT_TRUE(p.whole);
        ASSERT_EQ(p.random.size(), 32u);
        ASSERT_EQ(p.sid.size(), 32u);
        EXPECT_EQ(p.random, Bytes(sc_->tls_state.client_random, sc_->tls_state.client_random + 32));
        EXPECT_EQ(p.sid, Bytes(sc_->sent_session_id, sc_->sent_session_id + 32));
        EXPECT_NE(p.sid, Bytes(32, 0));
        // Neither half is the other, nor a shifted copy of it.
        EXPECT_NE(p.sid, p.random);
        EXPECT_EQ(std::search(p.random.begin(), p.random.end(), p.sid.begin(), p.sid.begin() + 8), p.random.end());
        for (const Bytes &b : seen) {
            EXPECT_NE(b, p.random);
            EXPECT_NE(b, p.sid);
        }
        seen.push_back(p.random);
        seen.push_back(p.sid);
    }
}

TEST_F(ClientRoleHello, AnswerToHelloRetryRequestRepeatsRandomAndId) {
    use(kvrl::ssl::m_tls_client);
    sc_->options |= SSL_OPTION_MIDDLEBOX_COMPAT;
    const ParsedHello first = parse_client_hello(construct());
    ASSERT_TRUE(first.whole);
    SSL_SESSION *session = sc_->session;
    sc_->hrr_state = HRR_RECEIVED;
    const ParsedHello second = parse_client_hello(construct());
    ASSERT_TRUE(second.whole);
    EXPECT_EQ(second.random, first.random);
    EXPECT_EQ(second.sid, first.sid);
    EXPECT_EQ(second.suites, first.suites);
    EXPECT_TRUE(offers_tls13(second.extensions));
    EXPECT_EQ(sc_->session, session) << "the second hello keeps the session of the first";
}

TEST_F(ClientRoleHello, TlsTwelveOnlyClientResumesWithTheSessionId) {
    use(kvrl::ssl::m_tls_client);
    sc_->max_proto_version = TLS1_2_VERSION;
    ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 0 + 1);
    sc_->session->ssl_version = TLS1_2_VERSION;
    sc_->session->session_id_length = 32;
    std::memset(sc_->session->session_id, 0x77, 32);
    sc_->session->master_key_length = 48;
    sc_->session->cipher = ssl3_cipher_by_code(std::array<uint8_t, 2>{0xC0, 0x2F}.data());
    ASSERT_EQ(SSL_SESSION_can_resume(sc_->session), 1);
    const ParsedHello p = parse_client_hello(construct());
    ASSERT_TRUE(p.whole);
    EXPECT_EQ(p.sid, Bytes(32, 0x77));
    EXPECT_EQ(std::find(p.suites.begin(), p.suites.end(), 0x1301u), p.suites.end())
        << "no TLS 1.3 suite when TLS 1.2 is the highest version";
}

// ---- ServerHello and HelloRetryRequest ----

TEST_F(ClientRole, ServerHelloRefusals) {
    struct Case {
        const char *what;
        std::function<void(HelloSpec &)> edit;
        int32_t hrr_state;
        int alert;
        int reason;
    };
    auto hrr = [](HelloSpec &h) { h = retry_request(); };
    const Case cases[] = {
        {"compression in a TLS 1.3 ServerHello", [](HelloSpec &h) { h.compression = 1; }, HRR_NOT_SEEN,
         AD_ILLEGAL_PARAMETER, SSL_R_INVALID_COMPRESSION_ALGORITHM},
        {"TLS 1.3 id not our echo", [](HelloSpec &h) { h.sid = Bytes(32, 0x12); }, HRR_NOT_SEEN, AD_ILLEGAL_PARAMETER,
         SSL_R_INVALID_SESSION_ID},
        {"TLS 1.3 empty id after a compatibility id", [](HelloSpec &h) { h.sid.clear(); }, HRR_NOT_SEEN,
         AD_ILLEGAL_PARAMETER, SSL_R_INVALID_SESSION_ID},
        {"id of 33 bytes", [](HelloSpec &h) { h.sid = Bytes(33, 0x11); }, HRR_NOT_SEEN, AD_ILLEGAL_PARAMETER,
         SSL_R_TLS_SESSION_ID_TOO_LONG},
        {"extension block longer than the message",
         [](HelloSpec &h) {
             h.ext_body.pop_back();
             h.ext_body.push_back(0);
             h.extensions = true;
         },
         HRR_NOT_SEEN, -2, 0},
        {"unknown suite", [](HelloSpec &h) { h.suite = 0x13FE; }, HRR_NOT_SEEN, AD_ILLEGAL_PARAMETER,
         SSL_R_UNKNOWN_CIPHER_RETURNED},
        {"TLS 1.2 suite under TLS 1.3", [](HelloSpec &h) { h.suite = 0xC02F; }, HRR_NOT_SEEN, AD_ILLEGAL_PARAMETER,
         SSL_R_WRONG_CIPHER_RETURNED},
        {"compression in a TLS 1.2 ServerHello",
         [](HelloSpec &h) {
             h.suite = 0xC02F;
             h.compression = 1;
             h.extensions = false;  // no supported_versions: TLS 1.2
         },
         HRR_NOT_SEEN, AD_ILLEGAL_PARAMETER, SSL_R_UNSUPPORTED_COMPRESSION_ALGORITHM},
        {"second HelloRetryRequest", hrr, HRR_RECEIVED, AD_UNEXPECTED_MESSAGE, SSL_R_UNEXPECTED_MESSAGE},
        {"HelloRetryRequest without extensions",
         [](HelloSpec &h) {
             h = retry_request();
             h.extensions = false;
         },
         HRR_NOT_SEEN, AD_DECODE_ERROR, SSL_R_BAD_LENGTH},
        {"HelloRetryRequest with compression",
         [](HelloSpec &h) {
             h = retry_request();
             h.compression = 1;
         },
         HRR_NOT_SEEN, AD_ILLEGAL_PARAMETER, SSL_R_INVALID_COMPRESSION_ALGORITHM},
        {"HelloRetryRequest with another id",
         [](HelloSpec &h) {
             h = retry_request();
             h.sid = Bytes(32, 0x22);
         },
         HRR_NOT_SEEN, AD_ILLEGAL_PARAMETER, SSL_R_INVALID_SESSION_ID},
        {"HelloRetryRequest with a suite not offered",
         [](HelloSpec &h) {
             h = retry_request();
             h.suite = 0xC02F;
         },
         HRR_NOT_SEEN, AD_ILLEGAL_PARAMETER, SSL_R_WRONG_CIPHER_RETURNED},
    };
    for (const Case &c : cases) {
        fresh();
        after_client_hello();
        sc_->hrr_state = c.hrr_state;
        sc_->tls_state.new_suite = nullptr;
        HelloSpec h;
        c.edit(h);
        Bytes body = hello(h);
        int want_alert = c.alert;
        int want_reason = c.reason;
        if (c.alert == -2) {
            // The extension length claims one byte more than is there.
            body[body.size() - h.ext_body.size() - 1] += 1;
            want_alert = AD_DECODE_ERROR;
            want_reason = SSL_R_BAD_LENGTH;
        }
        EXPECT_EQ(server_hello(body), MSG_RESULT_ERROR) << c.what;
        EXPECT_EQ(alert(), want_alert) << c.what;
        EXPECT_EQ(take_reason(), ssl_reason(want_reason)) << c.what;
    }
}

TEST_F(ClientRole, TruncatedServerHelloIsALengthMismatch) {
    const Bytes whole = hello(HelloSpec{});
    // Every cut inside the fixed fields: version, random, id, suite,
    // compression (2 + 32 + 33 + 2 + 1 bytes).
    for (size_t n = 0; n < 70; ++n) {
        fresh();
        after_client_hello();
        EXPECT_EQ(server_hello(Bytes(whole.begin(), whole.begin() + n)), MSG_RESULT_ERROR) << n;
        EXPECT_EQ(alert(), AD_DECODE_ERROR) << n;
        EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH)) << n;
    }
    // An id is read as it stands before its length is judged: a length
    // above 32 with fewer bytes behind it is a length mismatch too.
    fresh();
    after_client_hello();
    Bytes cut(whole.begin(), whole.begin() + 34);
    cut.push_back(40);
    cut.insert(cut.end(), 20, 0x11);
    EXPECT_EQ(server_hello(cut), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_DECODE_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH));
}

// A suite in our list that this connection could not use was never
// offered: a server that picks it is refused (here a PSK suite, without a
// PSK callback).
TEST_F(ClientRole, SuiteLeftOutOfTheOfferIsRefused) {
    ASSERT_EQ(SSL_set_cipher_list(s_, "PSK-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"), 1);
    for (const unsigned suite : {0x00A8u, 0xC02Fu}) {
        fresh();
        after_client_hello();
        HelloSpec h;
        h.suite = suite;
        h.sid = Bytes(32, 0x99);
        h.ext_body = tls12_extensions();
        if (suite == 0xC02F) {
            EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_CONTINUE_READING) << ERR_peek_oldest_code();
            EXPECT_EQ(sc_->tls_state.handshake_min_version, TLS1_2_VERSION);
            EXPECT_EQ(sc_->tls_state.handshake_max_version, TLS1_2_VERSION);
            continue;
        }
        EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_ERROR);
        EXPECT_EQ(alert(), AD_ILLEGAL_PARAMETER);
        EXPECT_EQ(take_reason(), ssl_reason(SSL_R_WRONG_CIPHER_RETURNED));
    }
}

// Each failure is recorded under the function that found it, not under a
// helper.
TEST_F(ClientRole, FailuresNameTheStepThatFoundThem) {
    struct Case {
        const char *func;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"tls_process_server_hello", [this] { server_hello({0x03}); }},
        {"tls_process_server_hello",
         [this] {
             SSL_SESSION *ss = offer_tls12_session();
             ss->session_id_context_length = 4;
             HelloSpec h;
             h.suite = 0xC02F;
             h.sid = Bytes(32, 0x99);
             h.ext_body = tls12_extensions();
             server_hello(hello(h));
         }},
        {"set_client_ciphersuite",
         [this] {
             HelloSpec h;
             h.suite = 0x13FE;
             server_hello(hello(h));
         }},
        {"tls_process_as_hello_retry_request",
         [this] {
             HelloSpec h = retry_request();
             h.ext_body = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
             server_hello(hello(h));
         }},
        {"tls_process_certificate_request",
         [this] {
             use(kvrl::ssl::m_tls12_client);
             feed(tls_process_certificate_request, {});
         }},
        {"tls_process_new_session_ticket",
         [this] {
             use(kvrl::ssl::m_tls13_client);
             feed(tls_process_new_session_ticket, {0, 0, 0, 60});
         }},
    };
    for (const Case &c : cases) {
        fresh();
        after_client_hello();
        c.run();
        const char *func = nullptr, *file = nullptr;
        int line = 0;
        ASSERT_NE(ERR_peek_oldest_func(&func), 0u) << c.func;
        ERR_peek_oldest_location(&file, &line);
        EXPECT_STREQ(func, c.func);
        EXPECT_STREQ(file, "ssl/statem/statem_clnt") << c.func;
        ERR_clear_all();
    }
}

TEST_F(ClientRole, HelloRetryRequestAcceptedOnce) {
    after_client_hello();
    const Bytes body = hello(retry_request());
    EXPECT_EQ(server_hello(body), MSG_RESULT_FINISHED_READING);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(sc_->hrr_state, HRR_RECEIVED);
    ASSERT_NE(sc_->tls_state.new_suite, nullptr);
    EXPECT_EQ(sc_->tls_state.new_suite->id, 0x03001301u);
    // The transcript goes on with the whole HelloRetryRequest, header
    // included, once, after message_hash(ClientHello1).
    Bytes msg = {MT_MESSAGE_HASH, 0, 0, 32};
    static const unsigned char kClientHello[] = {MT_CLIENT_HELLO, 0, 0, 0};
    msg.resize(4 + 32);
    unsigned int hn = 0;
    ASSERT_EQ(EVP_Digest(kClientHello, sizeof kClientHello, msg.data() + 4, &hn, EVP_sha256(), nullptr), 1);
    msg.push_back(MT_SERVER_HELLO);
    put24(msg, body.size());
    append(msg, body);
    ASSERT_NE(sc_->transcript_buffer, nullptr);
    BUF_MEM *held = nullptr;
    ASSERT_GT(BIO_ctrl(sc_->transcript_buffer, BIO_C_GET_BUF_MEM, 0, &held), 0);
    EXPECT_EQ(Bytes(held->data, held->data + held->length), msg);
    EXPECT_NE(Bytes(sc_->tls_state.server_random, sc_->tls_state.server_random + 32), kHrrRandom)
        << "the special random is not the server's random";

    // The ServerHello after it must keep the suite.
    fresh();
    HelloSpec h;
    h.suite = 0x1302;
    EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_ILLEGAL_PARAMETER);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_WRONG_CIPHER_RETURNED));
}

// A server that answers early data with a HelloRetryRequest has refused
// it: what the client writes next (its alerts, the second ClientHello)
// goes out under a new unprotected write layer, not the early-data keys.
TEST_F(ClientRole, HelloRetryRequestAfterEarlyDataLeavesTheEarlyKeys) {
    after_client_hello();
    sc_->early_data_state = EARLY_PROGRESS_DONE_WRITING;
    const void *before = sc_->record_front.write_layer;
    EXPECT_EQ(server_hello(hello(retry_request())), MSG_RESULT_FINISHED_READING);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(sc_->hrr_state, HRR_RECEIVED);
    ASSERT_NE(sc_->record_front.write_layer, nullptr);
    EXPECT_NE(static_cast<const void *>(sc_->record_front.write_layer), before);
    sc_->early_data_state = EARLY_PROGRESS_NONE;
}

TEST_F(ClientRole, HelloRetryRequestThatChangesNothing) {
    after_client_hello();
    // A key share was sent and the server neither names a new group nor
    // sends a cookie.
    HelloSpec h = retry_request();
    h.ext_body = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
    EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_ILLEGAL_PARAMETER);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_NO_CHANGE_FOLLOWING_HRR));
}

TEST_F(ClientRole, RetryRandomWithAnotherVersionIsAnOrdinaryRandom) {
    after_client_hello();
    HelloSpec h = retry_request();
    h.version = TLS1_3_VERSION;  // a HelloRetryRequest says 0x0303
    h.ext_body = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};
    append(h.ext_body, x25519_exchange());
    EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_CONTINUE_READING);
    EXPECT_EQ(sc_->hrr_state, HRR_NOT_SEEN);
    EXPECT_EQ(Bytes(sc_->tls_state.server_random, sc_->tls_state.server_random + 32), kHrrRandom);
}

TEST_F(ClientRole, TlsThirteenServerHelloInstallsHandshakeKeys) {
    // RFC 8446 appendix D.4: in compatibility mode the client's handshake
    // write keys wait for its ChangeCipherSpec; the read keys change now.
    for (const bool compat : {false, true}) {
        fresh();
        after_client_hello();
        sc_->options =
            compat ? (sc_->options | SSL_OPTION_MIDDLEBOX_COMPAT) : (sc_->options & ~SSL_OPTION_MIDDLEBOX_COMPAT);
        sc_->tls_state.new_suite = nullptr;
        sc_->hrr_state = HRR_NOT_SEEN;
        static const unsigned char kClientHello[] = {MT_CLIENT_HELLO, 0, 0, 0};
        ASSERT_EQ(kvrl::ssl::transcript_reset(sc_), 1);
        ASSERT_EQ(kvrl::ssl::transcript_add(sc_, kClientHello, sizeof kClientHello), 1);
        // The keys it installs, as (direction, level) pairs.
        ssl_test::LayerCapture capture;
        capture.attach(sc_);
        HelloSpec h;
        append(h.ext_body, x25519_exchange());
        EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_CONTINUE_READING) << "compat " << compat;
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
        capture.detach(sc_);
        std::vector<std::pair<int, int>> installed;
        for (const ssl_test::NewLayer &n : capture.installed) {
            // Unprotected instances carry no keys.
            if (n.level != kvrl::record::kLevelNone) {
                installed.emplace_back(n.direction, n.level);
            }
        }
        const std::vector<std::pair<int, int>> want =
            compat ? std::vector<std::pair<int, int>>{{0, 2}} : std::vector<std::pair<int, int>>{{1, 2}, {0, 2}};
        EXPECT_EQ(installed, want) << "compat " << compat;
        EXPECT_EQ(sc_->version, TLS1_3_VERSION);
        sc_->base.method = sc_->base.default_method;
    }
}

TEST_F(ClientRole, TlsTwelveServerHello) {
    after_client_hello();
    SSL_SESSION *offered = sc_->session;
    HelloSpec h;
    h.suite = 0xC02F;
    h.sid = Bytes(32, 0x99);  // a new session id: not a resumption
    h.extensions = false;     // RFC 5246: the block may be absent
    // Without renegotiation_info then, which a legacy server may leave out.
    sc_->options |= kvrl::ssl::ext::kOptLegacyServerConnect;
    EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_CONTINUE_READING);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    EXPECT_EQ(sc_->session_reused, 0);
    EXPECT_EQ(sc_->session, offered) << "the offered session had no id, so it goes on";
    EXPECT_EQ(sc_->session->ssl_version, TLS1_2_VERSION);
    EXPECT_EQ(Bytes(sc_->session->session_id, sc_->session->session_id + sc_->session->session_id_length),
              Bytes(32, 0x99));
    EXPECT_EQ(Bytes(sc_->tls_state.server_random, sc_->tls_state.server_random + 32), Bytes(32, 0x42));
    EXPECT_EQ(sc_->tls_state.new_suite->id, 0x0300C02Fu);
}

TEST_F(ClientRole, TlsTwelveResumptionChecks) {
    for (const bool same_context : {false, true}) {
        fresh();
        SSL_SESSION *ss = offer_tls12_session();
        ss->cipher = ssl3_cipher_by_code(std::array<uint8_t, 2>{0xC0, 0x30}.data());
        ss->session_id_context_length = same_context ? 0 : 4;
        HelloSpec h;
        h.suite = 0xC02F;  // not the session's suite
        h.sid = Bytes(32, 0x99);
        h.ext_body = tls12_extensions();
        EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_ERROR);
        EXPECT_EQ(alert(), AD_ILLEGAL_PARAMETER);
        EXPECT_EQ(take_reason(), ssl_reason(same_context ? SSL_R_OLD_SESSION_CIPHER_NOT_RETURNED
                                                         : SSL_R_ATTEMPT_TO_REUSE_SESSION_IN_DIFFERENT_CONTEXT));
    }
}

// A TLS 1.2 server that echoes another id than the offered session's
// starts a new session named by that id, and the offer counts as a miss.
TEST_F(ClientRole, TlsTwelveNewIdStartsANewSessionAndCountsAMiss) {
    SSL_SESSION *offered = offer_tls12_session();
    SSL_SESSION_add_ref(offered);
    const int32_t misses = ctx_->stat_miss;
    HelloSpec h;
    h.suite = 0xC02F;
    h.sid = Bytes(32, 0x77);
    h.ext_body = tls12_extensions();
    EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_CONTINUE_READING) << ERR_peek_oldest_code();
    EXPECT_EQ(sc_->session_reused, 0);
    EXPECT_NE(sc_->session, offered);
    EXPECT_EQ(ctx_->stat_miss, misses + 1);
    EXPECT_EQ(Bytes(sc_->session->session_id, sc_->session->session_id + sc_->session->session_id_length),
              Bytes(32, 0x77));
    EXPECT_EQ(Bytes(offered->session_id, offered->session_id + 32), Bytes(32, 0x99)) << "the offer is not changed";
    SSL_SESSION_release(offered);
}

// A TLS 1.3 resumption may change the suite while the PSK's hash stays
// (two SHA-256 suites), but not to a suite with another hash.
TEST_F(ClientRole, TlsThirteenResumptionKeepsTheHash) {
    for (const auto &[suite, ok] : {std::pair{0x1303u, true}, std::pair{0x1302u, false}}) {
        fresh();
        after_client_hello();
        use(kvrl::ssl::m_tls13_client);  // as the version choice leaves it
        sc_->session->cipher = ssl3_cipher_by_code(std::array<uint8_t, 2>{0x13, 0x01}.data());
        sc_->session_reused = 1;
        sc_->tls_state.new_suite = nullptr;
        const std::array<uint8_t, 2> code = {uint8_t(suite >> 8), uint8_t(suite)};
        EXPECT_EQ(set_client_ciphersuite(sc_, code.data()), ok ? 1 : 0) << suite;
        if (!ok) {
            EXPECT_EQ(alert(), AD_ILLEGAL_PARAMETER);
            EXPECT_EQ(take_reason(), ssl_reason(SSL_R_CIPHERSUITE_DIGEST_HAS_CHANGED));
        }
        sc_->session_reused = 0;
        sc_->tls_state.new_suite = nullptr;
    }
}

// What the session-secret callback was handed, and what it answers.
struct SecretCall {
    int answer = 1;
    int give_len = 48;
    int seen_len = -1;
    bool seen_peer_list = true;
    bool seen_preset_suite = true;
    SSL *seen_ssl = nullptr;
    int calls = 0;
};
int secret_cb(SSL *s, void *secret, int *secret_len, KOVREL_SK *peer_ciphers, const SSL_CIPHER_SUITE **cipher,
              void *arg) {
    auto *c = static_cast<SecretCall *>(arg);
    ++c->calls;
    c->seen_ssl = s;
    c->seen_len = *secret_len;
    c->seen_peer_list = peer_ciphers != nullptr;
    c->seen_preset_suite = *cipher != nullptr;
    std::memset(secret, 0x5A, 48);
    *secret_len = c->give_len;
    return c->answer;
}

TEST_F(ClientRole, TlsTwelveSessionSecretCallbackSuppliesTheSecret) {
    struct Case {
        int answer;
        int give_len;
        bool resumed;
    };
    for (const Case k : {Case{1, 48, true}, Case{0, 48, false}, Case{1, 0, false}, Case{1, 513, false}}) {
        fresh();
        SSL_SESSION *ss = offer_tls12_session();
        ss->tlsext_tick = static_cast<unsigned char *>(KVRL_MALLOC(4));
        ASSERT_NE(ss->tlsext_tick, nullptr);
        std::memset(ss->tlsext_tick, 0x77, 4);
        ss->tlsext_tick_length = 4;
        SecretCall call;
        call.answer = k.answer;
        call.give_len = k.give_len;
        ASSERT_EQ(SSL_set_session_secret_callback(s_, secret_cb, &call), 1);
        HelloSpec h;
        h.suite = 0xC02F;
        h.sid = Bytes(32, 0x99);  // the echo of the ticket session's id
        h.ext_body = tls12_extensions();
        const STATEM_MSG_RESULT r = server_hello(hello(h));
        EXPECT_EQ(call.calls, 1) << k.answer << " " << k.give_len;
        EXPECT_EQ(call.seen_ssl, s_);
        EXPECT_EQ(call.seen_len, 512);
        EXPECT_FALSE(call.seen_peer_list);
        EXPECT_FALSE(call.seen_preset_suite);
        if (k.resumed) {
            EXPECT_EQ(r, MSG_RESULT_CONTINUE_READING);
            EXPECT_EQ(sc_->session_reused, 1);
            EXPECT_EQ(Bytes(sc_->session->master_key, sc_->session->master_key + sc_->session->master_key_length),
                      Bytes(48, 0x5A));
            EXPECT_EQ(sc_->session->cipher->id, 0x0300C02Fu) << "the suite of the ServerHello, none being named";
        } else {
            EXPECT_EQ(r, MSG_RESULT_ERROR);
            EXPECT_EQ(alert(), AD_INTERNAL_ERROR);
            EXPECT_EQ(take_reason(), ssl_reason(kInternal));
        }
        SSL_set_session_secret_callback(s_, nullptr, nullptr);
    }
    // A server that answered with another id still resumes the ticket
    // session when its ChangeCipherSpec follows the ServerHello; without
    // the callback that ChangeCipherSpec is out of place.
    for (const bool with_cb : {true, false}) {
        fresh();
        use(kvrl::ssl::m_tls12_client);
        sc_->version = TLS1_2_VERSION;
        ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);
        sc_->session->tlsext_tick = static_cast<unsigned char *>(KVRL_MALLOC(4));
        ASSERT_NE(sc_->session->tlsext_tick, nullptr);
        sc_->session->tlsext_tick_length = 4;
        SecretCall call;
        ASSERT_EQ(SSL_set_session_secret_callback(s_, with_cb ? secret_cb : nullptr, &call), 1);
        sc_->session_reused = 0;
        sc_->handshake_machine.hand_state = HS_CR_SERVER_HELLO;
        const uint8_t code[2] = {0xC0, 0x2F};
        sc_->tls_state.new_suite = ssl3_cipher_by_code(code);
        EXPECT_EQ(kvrl_statem_client_read_transition(sc_, MT_CHANGE_CIPHER_SPEC), with_cb ? 1 : 0);
        EXPECT_EQ(sc_->session_reused, with_cb ? 1 : 0);
        if (with_cb) {
            EXPECT_EQ(sc_->handshake_machine.hand_state, HS_CR_CHANGE);
        } else {
            EXPECT_EQ(take_reason(), ssl_reason(SSL_R_UNEXPECTED_MESSAGE));
        }
        sc_->tls_state.new_suite = nullptr;
        SSL_set_session_secret_callback(s_, nullptr, nullptr);
    }
}

TEST_F(ClientRole, ExtensionNotAllowedInServerHello) {
    after_client_hello();
    // signature_algorithms has no place in a ServerHello.
    HelloSpec h;
    append(h.ext_body, {0x00, 0x0D, 0x00, 0x04, 0x00, 0x02, 0x04, 0x03});
    EXPECT_EQ(server_hello(hello(h)), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_ILLEGAL_PARAMETER);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_BAD_EXTENSION));
}

// ---- The server's Certificate ----

using ssl_cert_test::Pki;

class ClientRoleCertificate : public ClientRole {
  protected:
    void SetUp() override {
        ClientRole::SetUp();
        ASSERT_TRUE(Pki::get().ok());
        X509 *root = Pki::get().cert("root.pem");
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(X509_STORE_add_cert(SSL_CTX_get_trust_store(ctx_), root), 1);
        X509_free(root);
        use(kvrl::ssl::m_tls13_client);
        sc_->version = TLS1_3_VERSION;
        ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);
        sc_->handshake_machine.hand_state = HS_CR_CERT;
        // The transcript so far, digested with the suite's hash.
        sc_->tls_state.new_suite = ssl3_cipher_by_id(0x03001301);
        ASSERT_NE(sc_->tls_state.new_suite, nullptr);
        static const unsigned char kClientHello[] = {MT_CLIENT_HELLO, 0, 0, 0};
        ASSERT_EQ(kvrl::ssl::transcript_reset(sc_), 1);
        ASSERT_EQ(kvrl::ssl::transcript_add(sc_, kClientHello, sizeof kClientHello), 1);
        ASSERT_EQ(ssl3_digest_cached_records(sc_, 0), 1);
    }
    // A TLS 1.3 Certificate body with the named PEM files as entries.
    Bytes message(const std::vector<std::string> &names, uint8_t context_len = 0) {
        Bytes list;
        for (const std::string &n : names) {
            X509 *x = Pki::get().cert(n);
            EXPECT_NE(x, nullptr) << n;
            unsigned char *der = nullptr;
            const int len = i2d_X509(x, &der);
            X509_free(x);
            put24(list, static_cast<size_t>(len));
            list.insert(list.end(), der, der + len);
            KVRL_FREE(der);
            put16(list, 0);  // no extensions
        }
        Bytes b = {context_len};
        b.insert(b.end(), context_len, 0xAB);
        put24(b, list.size());
        append(b, list);
        return b;
    }
    STATEM_WORK_RESULT receive(const Bytes &body) {
        if (feed(tls_process_server_certificate, body) != MSG_RESULT_CONTINUE_PROCESSING) {
            return WORK_RESULT_ERROR;
        }
        return tls_post_process_server_certificate(sc_, WORK_RESULT_MORE_A);
    }
};

TEST_F(ClientRoleCertificate, VerifyPeerRefusesBadChainsWithTheirAlerts) {
    struct Case {
        const char *what;
        std::vector<std::string> chain;
        const char *host;
        int alert;  // 0: accepted
    };
    const Case cases[] = {
        {"good chain and host", {"p256.pem", "inter.pem"}, ssl_cert_test::kHost, 0},
        {"wrong host", {"p256.pem", "inter.pem"}, "other.example", AD_BAD_CERTIFICATE},
        {"expired leaf", {"expired.pem", "inter.pem"}, ssl_cert_test::kHost, AD_CERTIFICATE_EXPIRED},
        {"unknown issuer", {"foreign.pem"}, ssl_cert_test::kHost, AD_UNKNOWN_CA},
    };
    for (const Case &c : cases) {
        fresh();
        ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);
        SSL_set_peer_verify(s_, SSL_VERIFY_PEER, nullptr);
        ASSERT_EQ(SSL_set_expected_host(s_, c.host), 1);
        const STATEM_WORK_RESULT r = receive(message(c.chain));
        if (c.alert == 0) {
            EXPECT_EQ(r, WORK_RESULT_FINISHED_CONTINUE) << c.what;
            EXPECT_EQ(ERR_peek_oldest_code(), 0u) << c.what;
            EXPECT_NE(sc_->session->peer, nullptr) << c.what;
            EXPECT_EQ(sc_->cert_verify_hash_len, 32u) << c.what << ": the transcript for CertificateVerify";
        } else {
            EXPECT_EQ(r, WORK_RESULT_ERROR) << c.what;
            EXPECT_EQ(alert(), c.alert) << c.what;
            EXPECT_EQ(take_reason(), ssl_reason(SSL_R_CERTIFICATE_VERIFY_FAILED)) << c.what;
            EXPECT_EQ(sc_->session->peer, nullptr) << c.what << ": no peer taken from a refused chain";
        }
    }
}

// Only verify mode none lets a failing chain through: a mode with other
// bits alone (fail-if-no-peer-cert, which means nothing to a client) still
// refuses it.
TEST_F(ClientRoleCertificate, EveryModeButNoneRefusesAFailingChain) {
    SSL_set_peer_verify(s_, SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    ASSERT_EQ(SSL_set_expected_host(s_, ssl_cert_test::kHost), 1);
    EXPECT_EQ(receive(message({"foreign.pem"})), WORK_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_UNKNOWN_CA);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_CERTIFICATE_VERIFY_FAILED));
}

TEST_F(ClientRoleCertificate, VerifyNoneRecordsTheResultOnly) {
    SSL_set_peer_verify(s_, SSL_VERIFY_NONE, nullptr);
    EXPECT_EQ(receive(message({"foreign.pem"})), WORK_RESULT_FINISHED_CONTINUE);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u) << "the failed verification leaves nothing on the queue";
    EXPECT_NE(sc_->session->verify_result, X509_V_OK);
    EXPECT_NE(sc_->session->peer, nullptr);
}

TEST_F(ClientRoleCertificate, MalformedMessages) {
    const Bytes good = message({"p256.pem"});
    Bytes short_entry = good;
    // The list claims its length, the entry one byte more than it holds.
    short_entry[6] += 1;
    Bytes empty = {0, 0, 0, 0};
    struct Case {
        const char *what;
        Bytes body;
        int reason;
    };
    const Case cases[] = {
        {"request context not empty", message({"p256.pem"}, 1), SSL_R_LENGTH_MISMATCH},
        {"empty list", empty, SSL_R_LENGTH_MISMATCH},
        {"entry longer than the list", short_entry, SSL_R_CERT_LENGTH_MISMATCH},
        {"list shorter than the message",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         SSL_R_LENGTH_MISMATCH},
    };
    for (const Case &c : cases) {
        fresh();
        EXPECT_EQ(feed(tls_process_server_certificate, c.body), MSG_RESULT_ERROR) << c.what;
        EXPECT_EQ(alert(), AD_DECODE_ERROR) << c.what;
        EXPECT_EQ(take_reason(), ssl_reason(c.reason)) << c.what;
        EXPECT_EQ(sc_->session->peer_certs, nullptr) << c.what << ": the partial chain is dropped";
    }
}

// The responses stapled to a TLS 1.3 Certificate go with the chain to
// verification, where the revocation checks read them.
TEST_F(ClientRoleCertificate, StapledResponsesReachVerification) {
    struct Seen {
        KOVREL_SK *responses = nullptr;
        int calls = 0;
    } seen;
    SSL_CTX_set_chain_verify_callback(
        ctx_,
        [](X509_STORE_CTX *xs, void *arg) {
            auto *s = static_cast<Seen *>(arg);
            s->responses = xs->ocsp_responses;
            ++s->calls;
            return 1;
        },
        &seen);
    sc_->extension_state.status_type = 1;  // OCSP asked for
    sc_->ocsp_responses = KOVREL_sk_create();
    ASSERT_NE(sc_->ocsp_responses, nullptr);
    SSL_set_peer_verify(s_, SSL_VERIFY_PEER, nullptr);
    EXPECT_EQ(receive(message({"p256.pem", "inter.pem"})), WORK_RESULT_FINISHED_CONTINUE);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.responses, sc_->ocsp_responses);
}

// A raw public key in TLS 1.2 must suit the suite's authentication, and
// one that never arrived is the peer's fault, not ours.
TEST_F(ClientRoleCertificate, RawPublicKeyRefusals) {
    use(kvrl::ssl::m_tls12_client);
    sc_->version = TLS1_2_VERSION;
    sc_->extension_state.server_cert_type = 2;  // raw public key (RFC 7250)
    SSL_set_peer_verify(s_, SSL_VERIFY_NONE, nullptr);
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x0300C02F);  // ECDHE-RSA-AES128-GCM-SHA256
    ASSERT_NE(sc_->tls_state.new_suite, nullptr);

    fresh();
    EXPECT_EQ(tls_post_process_server_certificate(sc_, WORK_RESULT_MORE_A), WORK_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_ILLEGAL_PARAMETER) << "no raw key received";
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_INVALID_RAW_PUBLIC_KEY));

    // An EC key offered for an RSA-authenticated suite.
    X509 *x = Pki::get().cert("p256.pem");
    ASSERT_NE(x, nullptr);
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(X509_get0_pkey(x), &der);
    X509_free(x);
    ASSERT_GT(len, 0);
    Bytes body;
    put24(body, static_cast<size_t>(len));
    body.insert(body.end(), der, der + len);
    KVRL_FREE(der);
    fresh();
    EXPECT_EQ(receive(body), WORK_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_ILLEGAL_PARAMETER) << "EC raw key for an RSA suite";
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_WRONG_RPK_TYPE));
}

// ---- NewSessionTicket, EncryptedExtensions and the small messages ----

Bytes ticket13(uint32_t lifetime, const Bytes &nonce, const Bytes &ticket) {
    Bytes b;
    put16(b, lifetime >> 16);
    put16(b, lifetime & 0xFFFF);
    append(b, {0x01, 0x02, 0x03, 0x04});  // age add
    b.push_back(static_cast<unsigned char>(nonce.size()));
    append(b, nonce);
    put16(b, ticket.size());
    append(b, ticket);
    put16(b, 0);  // no extensions
    return b;
}

TEST_F(ClientRole, TlsThirteenTicketsMakeNewSessions) {
    use(kvrl::ssl::m_tls13_client);
    sc_->version = TLS1_3_VERSION;
    ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);
    sc_->tls_state.new_suite = ssl3_cipher_by_code(std::array<uint8_t, 2>{0x13, 0x01}.data());
    std::memset(kvrl::ssl::tls13_secret(sc_, kvrl::ssl::ts_resumption_master), 0x33, 32);
    SSL_SESSION *handshake_session = sc_->session;
    SSL_SESSION_add_ref(handshake_session);

    const Bytes ticket_a(100, 0xA1);
    ASSERT_EQ(feed(tls_process_new_session_ticket, ticket13(700000, {0x00}, ticket_a)), MSG_RESULT_FINISHED_READING);
    SSL_SESSION *first = sc_->session;
    SSL_SESSION_add_ref(first);
    EXPECT_NE(first, handshake_session);
    EXPECT_EQ(first->tlsext_tick_lifetime_hint, 604800u) << "capped at seven days";
    EXPECT_EQ(first->tlsext_tick_age_add, 0x01020304u);
    EXPECT_EQ(Bytes(first->tlsext_tick, first->tlsext_tick + first->tlsext_tick_length), ticket_a);
    // The id is SHA-256 of the ticket.
    unsigned char digest[32];
    size_t dlen = 0;
    ASSERT_EQ(EVP_Q_digest(nullptr, "SHA2-256", nullptr, ticket_a.data(), ticket_a.size(), digest, &dlen), 1);
    EXPECT_EQ(Bytes(first->session_id, first->session_id + first->session_id_length), Bytes(digest, digest + 32));
    EXPECT_EQ(first->master_key_length, 32u);

    ASSERT_EQ(feed(tls_process_new_session_ticket, ticket13(3600, {0x01}, Bytes(80, 0xB2))),
              MSG_RESULT_FINISHED_READING);
    SSL_SESSION *second = sc_->session;
    EXPECT_NE(second, first);
    EXPECT_EQ(second->tlsext_tick_lifetime_hint, 3600u);
    EXPECT_NE(Bytes(second->master_key, second->master_key + 32), Bytes(first->master_key, first->master_key + 32))
        << "each ticket's secret comes from its own nonce";
    EXPECT_EQ(handshake_session->tlsext_tick, nullptr) << "the handshake's session is not changed in place";
    SSL_SESSION_release(first);
    SSL_SESSION_release(handshake_session);
    sc_->tls_state.new_suite = nullptr;
}

TEST_F(ClientRole, TicketOfTheExampleTraceGivesItsResumptionSecret) {
    // The simple 1-RTT handshake of the TLS 1.3 example traces (RFC 8448
    // section 3): its NewSessionTicket, fed with the trace's resumption
    // master secret, gives the trace's PSK.
    const kex_test::Trace trace = kex_test::Trace::load();
    const auto &steps = trace.section(3);
    const kex_test::TraceStep *nst =
        kex_test::find_step(steps, "server", "construct a NewSessionTicket", "NewSessionTicket");
    const kex_test::TraceStep *psk = kex_test::find_step(steps, "server", "generate resumption secret", "expanded");
    ASSERT_NE(nst, nullptr);
    ASSERT_NE(psk, nullptr);
    use(kvrl::ssl::m_tls13_client);
    sc_->version = TLS1_3_VERSION;
    ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);
    sc_->tls_state.new_suite = ssl3_cipher_by_code(std::array<uint8_t, 2>{0x13, 0x01}.data());
    const Bytes &prk = psk->fields.at("PRK");
    std::memcpy(kvrl::ssl::tls13_secret(sc_, kvrl::ssl::ts_resumption_master), prk.data(), prk.size());
    const Bytes &msg = nst->fields.at("NewSessionTicket");
    ASSERT_GT(msg.size(), 4u);
    EXPECT_EQ(feed(tls_process_new_session_ticket, Bytes(msg.begin() + 4, msg.end())), MSG_RESULT_FINISHED_READING);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    const SSL_SESSION *ss = sc_->session;
    EXPECT_EQ(Bytes(ss->master_key, ss->master_key + ss->master_key_length), psk->fields.at("expanded"));
    EXPECT_EQ(ss->tlsext_tick_lifetime_hint, 30u);
    EXPECT_EQ(ss->tlsext_tick_age_add, 0x933D0932u);
    EXPECT_EQ(ss->tlsext_tick_length, 0xB2u);
    sc_->tls_state.new_suite = nullptr;
}

TEST_F(ClientRole, MalformedTickets) {
    use(kvrl::ssl::m_tls13_client);
    ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);
    EXPECT_EQ(feed(tls_process_new_session_ticket, ticket13(60, {}, {})), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_DECODE_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH)) << "an empty TLS 1.3 ticket";

    // An extension block that does not end the message is found once the
    // ticket is taken: the connection is left with the session copy that
    // holds it, the session it had is not changed.
    fresh();
    SSL_SESSION *held = sc_->session;
    SSL_SESSION_add_ref(held);
    Bytes bad_block = ticket13(60, {0x00}, Bytes(16, 0xC3));
    bad_block.back() = 1;
    EXPECT_EQ(feed(tls_process_new_session_ticket, bad_block), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_DECODE_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH));
    EXPECT_NE(sc_->session, held);
    EXPECT_EQ(sc_->session->tlsext_tick_length, 16u);
    EXPECT_EQ(held->tlsext_tick, nullptr);
    SSL_SESSION_release(held);
    ASSERT_EQ(kvrl::clnt::start_new_session(sc_), 1);

    // TLS 1.2: an empty ticket means none, and the session stays.
    fresh();
    use(kvrl::ssl::m_tls12_client);
    SSL_SESSION *before = sc_->session;
    EXPECT_EQ(feed(tls_process_new_session_ticket, {0, 0, 0, 60, 0, 0}), MSG_RESULT_CONTINUE_READING);
    EXPECT_EQ(sc_->session, before);
    EXPECT_EQ(sc_->session->tlsext_tick, nullptr);
    // A TLS 1.2 ticket must end the message.
    EXPECT_EQ(feed(tls_process_new_session_ticket, {0, 0, 0, 60, 0, 1, 0xAA, 0xBB}), MSG_RESULT_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH));
}

// CertificateStatus bodies (TLS 1.2), each refusal with its alert and
// reason, then an empty body and a stapled response.
TEST_F(ClientRole, CertificateStatusBodies) {
    use(kvrl::ssl::m_tls12_client);
    struct Case {
        const char *what;
        Bytes body;
        int alert;
        int reason;
    };
    const Case cases[] = {
        {"no type", {}, AD_DECODE_ERROR, SSL_R_UNSUPPORTED_STATUS_TYPE},
        {"type 2", {0x02, 0, 0, 1, 0x30}, AD_DECODE_ERROR, SSL_R_UNSUPPORTED_STATUS_TYPE},
        {"empty response", {0x01, 0, 0, 0}, AD_DECODE_ERROR, SSL_R_BAD_PACKET},
        {"length beyond the rest", {0x01, 0, 0, 2, 0x30}, AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"not an OCSP response",
         {0x01, 0, 0, 2, 0x30, 0x00},
         AD_BAD_CERTIFICATE_STATUS_RESPONSE,
         SSL_R_TLSV1_BAD_CERTIFICATE_STATUS_RESPONSE},
    };
    for (const Case &c : cases) {
        fresh();
        EXPECT_EQ(feed(tls_process_status_message, c.body), MSG_RESULT_ERROR) << c.what;
        EXPECT_EQ(alert(), c.alert) << c.what;
        // (The decoder's own errors come first on the queue.)
        const uint32_t code = ERR_peek_newest_code();
        EXPECT_EQ((Reason{ERR_CODE_LIB(code), ERR_CODE_REASON(code)}), ssl_reason(c.reason)) << c.what;
        ERR_clear_all();
    }
    fresh();
    EXPECT_EQ(feed(tls_process_status_message, {0x01}), MSG_RESULT_CONTINUE_READING);
    ASSERT_NE(sc_->ocsp_responses, nullptr);
    EXPECT_EQ(KOVREL_sk_count(sc_->ocsp_responses), 0);
    // OCSPResponse { responseStatus tryLater }.
    EXPECT_EQ(feed(tls_process_status_message, {0x01, 0, 0, 5, 0x30, 0x03, 0x0A, 0x01, 0x03}),
              MSG_RESULT_CONTINUE_READING);
    EXPECT_EQ(KOVREL_sk_count(sc_->ocsp_responses), 1);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// The application's OCSP status callback judges the flight: 0 refuses the
// response, a negative answer is its own failure.
int g_status_answer = 1;
int status_cb(SSL *, void *) { return g_status_answer; }

TEST_F(ClientRole, StatusCallbackJudgesTheFlight) {
    use(kvrl::ssl::m_tls12_client);
    ASSERT_EQ(1, SSL_CTX_callback_control(ctx_, 63, reinterpret_cast<SSL_CALLBACK_FN>(status_cb)));
    sc_->extension_state.status_type = 1;
    sc_->tls_state.new_suite = nullptr;  // nothing for the certificate check
    for (const auto &[answer, want_alert, want_reason] :
         {std::tuple{0, AD_BAD_CERTIFICATE_STATUS_RESPONSE, SSL_R_INVALID_STATUS_RESPONSE},
          std::tuple{-1, AD_INTERNAL_ERROR, SSL_R_OCSP_CALLBACK_FAILURE}, std::tuple{1, -1, 0}}) {
        fresh();
        g_status_answer = answer;
        EXPECT_EQ(tls_process_initial_server_flight(sc_), answer == 1 ? 1 : 0) << answer;
        EXPECT_EQ(alert(), want_alert) << answer;
        EXPECT_EQ(take_reason(), (want_reason == 0 ? Reason{0, 0} : ssl_reason(want_reason))) << answer;
    }
    sc_->extension_state.status_type = -1;
}

TEST_F(ClientRole, EncryptedExtensionsIsOneBlock) {
    use(kvrl::ssl::m_tls13_client);
    EXPECT_EQ(feed(tls_process_encrypted_extensions, {0x00, 0x00}), MSG_RESULT_CONTINUE_READING);
    for (const Bytes &bad : {Bytes{0x00}, Bytes{0x00, 0x00, 0x00}, Bytes{0x00, 0x02, 0x00}}) {
        fresh();
        EXPECT_EQ(feed(tls_process_encrypted_extensions, bad), MSG_RESULT_ERROR);
        EXPECT_EQ(alert(), AD_DECODE_ERROR);
        EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH));
    }
}

TEST_F(ClientRole, NextProtocolPadding) {
    for (const auto &[len, padding] : {std::pair<size_t, size_t>{30, 32}, {29, 1}, {0, 30}}) {
        KVRL_FREE(sc_->next_proto);
        sc_->next_proto = nullptr;
        sc_->next_proto = static_cast<unsigned char *>(KVRL_MALLOC(len + 1));
        std::memset(sc_->next_proto, 'p', len);
        sc_->next_proto_len = len;
        BUF_MEM *buf = BUF_MEM_create();
        KVRL_PKT_WRITER w;
        ASSERT_EQ(kvrl_pkt_writer_init_buffer(&w, buf), 1);
        ASSERT_EQ(tls_construct_next_proto(sc_, &w), CONSTRUCT_SUCCESS);
        size_t n = 0;
        ASSERT_EQ(kvrl_pkt_writer_total(&w, &n), 1);
        ASSERT_EQ(kvrl_pkt_writer_finish(&w), 1);
        const auto *b = reinterpret_cast<const unsigned char *>(buf->data);
        ASSERT_EQ(n, 1 + len + 1 + padding) << len;
        EXPECT_EQ(b[0], len);
        EXPECT_EQ(b[1 + len], padding) << len;
        EXPECT_EQ(Bytes(b + 2 + len, b + n), Bytes(padding, 0)) << len;
        BUF_MEM_release(buf);
    }
    KVRL_FREE(sc_->next_proto);
    sc_->next_proto = nullptr;
    sc_->next_proto_len = 0;
}

TEST_F(ClientRole, HelloRequestAndEndOfEarlyData) {
    use(kvrl::ssl::m_tls12_client);
    EXPECT_EQ(feed(tls_process_hello_req, {0x00}), MSG_RESULT_ERROR);
    EXPECT_EQ(alert(), AD_DECODE_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(SSL_R_LENGTH_MISMATCH));
    fresh();
    EXPECT_EQ(feed(tls_process_hello_req, {}), MSG_RESULT_FINISHED_READING);
    EXPECT_EQ(sc_->renegotiate, 1);
    // With "NoRenegotiation" the request is answered by a warning alert
    // only.
    fresh();
    sc_->renegotiate = 0;
    sc_->options |= kvrl::clnt::kOptionNoRenegotiation;
    EXPECT_EQ(feed(tls_process_hello_req, {}), MSG_RESULT_FINISHED_READING);
    EXPECT_EQ(sc_->renegotiate, 0);
    EXPECT_EQ(sc_->tls_state.queued_alert[0], ALERT_LEVEL_WARNING);
    EXPECT_EQ(sc_->tls_state.queued_alert[1], AD_NO_RENEGOTIATION);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    sc_->options &= ~kvrl::clnt::kOptionNoRenegotiation;

    KVRL_PKT_WRITER w{};
    sc_->early_data_state = EARLY_PROGRESS_NONE;
    EXPECT_EQ(tls_construct_end_of_early_data(sc_, &w), CONSTRUCT_ERROR);
    EXPECT_EQ(alert(), AD_INTERNAL_ERROR);
    EXPECT_EQ(take_reason(), ssl_reason(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED));
    fresh();
    sc_->early_data_state = EARLY_PROGRESS_WRITE_RETRY;
    EXPECT_EQ(tls_construct_end_of_early_data(sc_, &w), CONSTRUCT_SUCCESS);
    EXPECT_EQ(sc_->early_data_state, EARLY_PROGRESS_DONE_WRITING);
}

}  // namespace
