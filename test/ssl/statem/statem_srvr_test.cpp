// The server side of the handshake on a context with real certificates:
// ClientHello reading (recorded GnuTLS ClientHellos, every truncation, the
// length checks), the transition tables, the choices after ClientHello,
// ServerHello and HelloRetryRequest, ServerKeyExchange's signing and
// NewSessionTicket.
#include "ssl/ech/ech_local.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_session.h"
#include "internal/endian.h"
#include "internal/platform.h"
#include "ssl/statem/statem_srvr_local.h"
#include "ssl/statem/statem_dtls.h"
#include "test/ssl/statem/dtls_state_support.h"
#include "ssl/record/recordmethod.h"
#include "test/ssl/ssl_cert_fixtures.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bn.h>
#include <kovrel/buffer.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/params.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fstream>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

namespace {

// A session-id generator numbering its ids: every byte of the n-th id is n.
int g_session_ids = 0;
int numbered_session_id(SSL *, unsigned char *id, unsigned int *len) {
    *len = 32;
    std::memset(id, ++g_session_ids, 32);
    return 1;
}

// Counts the sessions the server adds to its cache.
int g_cached_sessions = 0;
int count_new_session(SSL *, SSL_SESSION *) {
    ++g_cached_sessions;
    return 0;
}

// A write BIO whose flush fails as a socket does: no retry, the error
// number left behind (0: the flush succeeds).
int g_flush_errno = 0;
long failing_flush_ctrl(BIO *, int cmd, long, void *) {
    if (cmd != BIO_C_FLUSH) {
        return 0;
    }
    if (g_flush_errno == 0) {
        return 1;
    }
    set_task_errno(g_flush_errno);
    return -1;
}

}  // namespace

namespace {

using ssl_test::conn;
using ssl_test::Reason;
using ssl_test::take_reason;

std::vector<uint8_t> read_vector(const char *name) {
    std::ifstream f(kvrl_test::vector_path(std::string("tls/") + name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The handshake body of a recorded first TLS record (5-byte record header,
// then one ClientHello with its 4-byte header).
std::vector<uint8_t> body_of_record(const std::vector<uint8_t> &rec) {
    if (rec.size() < 9 || rec[0] != 22 || rec[5] != MT_CLIENT_HELLO) {
        return {};
    }
    const size_t len = (size_t(rec[6]) << 16) | (size_t(rec[7]) << 8) | rec[8];
    if (rec.size() < 9 + len) {
        return {};
    }
    return {rec.begin() + 9, rec.begin() + 9 + static_cast<std::ptrdiff_t>(len)};
}

// A TLS 1.3 client's least: supported_versions (TLS 1.3), supported_groups
// and a key share (x25519, the curve's base point as the share) and
// signature_algorithms (ecdsa_secp256r1_sha256).
std::vector<uint8_t> tls13_extensions() {
    std::vector<uint8_t> e = {0x00, 0x2B, 0x00, 0x03, 0x02, 0x03, 0x04, 0x00, 0x0A, 0x00, 0x04, 0x00,
                              0x02, 0x00, 0x1D, 0x00, 0x0D, 0x00, 0x04, 0x00, 0x02, 0x04, 0x03, 0x00,
                              0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1D, 0x00, 0x20, 0x09};
    e.resize(e.size() + 31, 0);
    return e;
}

// A TLS 1.2 client's: supported_groups (secp256r1), ec_point_formats and
// signature_algorithms (ecdsa_secp256r1_sha256, rsa_pkcs1_sha256).
std::vector<uint8_t> tls12_extensions() {
    return {0x00, 0x0A, 0x00, 0x04, 0x00, 0x02, 0x00, 0x17, 0x00, 0x0B, 0x00, 0x02,
            0x01, 0x00, 0x00, 0x0D, 0x00, 0x06, 0x00, 0x04, 0x04, 0x03, 0x04, 0x01};
}

// Builds a ClientHello body: version, random, session id, suites,
// compression, and an extensions block when `exts` is given.
struct HelloSpec {
    std::vector<uint8_t> sid = {};
    std::vector<uint8_t> suites = {0x13, 0x01};
    std::vector<uint8_t> comp = {0};
    bool with_exts = true;
    std::vector<uint8_t> exts = tls13_extensions();
    std::vector<uint8_t> trailing = {};
};
std::vector<uint8_t> build_hello(const HelloSpec &h) {
    std::vector<uint8_t> b = {0x03, 0x03};
    for (int i = 0; i < 32; ++i) {
        b.push_back(static_cast<uint8_t>(i));
    }
    b.push_back(static_cast<uint8_t>(h.sid.size()));
    b.insert(b.end(), h.sid.begin(), h.sid.end());
    b.push_back(static_cast<uint8_t>(h.suites.size() >> 8));
    b.push_back(static_cast<uint8_t>(h.suites.size()));
    b.insert(b.end(), h.suites.begin(), h.suites.end());
    b.push_back(static_cast<uint8_t>(h.comp.size()));
    b.insert(b.end(), h.comp.begin(), h.comp.end());
    if (h.with_exts) {
        b.push_back(static_cast<uint8_t>(h.exts.size() >> 8));
        b.push_back(static_cast<uint8_t>(h.exts.size()));
        b.insert(b.end(), h.exts.begin(), h.exts.end());
    }
    b.insert(b.end(), h.trailing.begin(), h.trailing.end());
    return b;
}

// The oldest queued error's reason and the operation that raised it.
std::pair<int, std::string> take_reason_and_func() {
    const char *func = nullptr;
    const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr);
    std::pair<int, std::string> r{ERR_CODE_REASON(e), func != nullptr ? func : ""};
    ERR_clear_all();
    return r;
}

class ServerTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        g_session_ids = 0;
        g_cached_sessions = 0;
        ctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(ctx_, nullptr);
        // The server's certificates: ECDSA P-256 and RSA.
        const ssl_cert_test::Pki &pki = ssl_cert_test::Pki::get();
        ASSERT_TRUE(pki.ok());
        for (const char *kind : {"p256", "rsa"}) {
            X509 *cert = pki.cert(std::string(kind) + ".pem");
            EVP_PKEY *key = pki.key(std::string(kind) + ".key");
            ASSERT_EQ(1, SSL_CTX_use_certificate(ctx_, cert));
            ASSERT_EQ(1, SSL_CTX_use_PrivateKey(ctx_, key));
            X509_free(cert);
            EVP_PKEY_release(key);
        }
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        sc_ = conn(s_);
        sc_->server = 1;
        use(kvrl::ssl::m_tls13_server);
        // Somewhere for the alerts it sends to go.
        BIO *b = BIO_new(BIO_s_mem());
        ASSERT_NE(b, nullptr);
        SSL_set_bio_pair(s_, b, b);
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    void use(kvrl::ssl::Method m) {
        sc_->base.method = ssl_test::method(m);
        sc_->version = sc_->base.method->version;
    }
    // Reads a ClientHello body as the message reader hands it over, after
    // adding the whole message to the transcript.
    STATEM_MSG_RESULT process(const std::vector<uint8_t> &body) {
        body_ = body;
        std::vector<uint8_t> msg = {MT_CLIENT_HELLO, static_cast<uint8_t>(body.size() >> 16),
                                    static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
        msg.insert(msg.end(), body.begin(), body.end());
        if (ssl3_init_finished_mac(sc_) != 1 || ssl3_finish_mac(sc_, msg.data(), msg.size()) != 1) {
            ADD_FAILURE() << "transcript";
            return MSG_RESULT_ERROR;
        }
        KVRL_PKT_READER r{};
        kvrl_pkt_reader_init(&r, body_.data(), body_.size());
        return tls_process_client_hello(sc_, &r);
    }
    // Parses and runs both stages of the choices.
    STATEM_WORK_RESULT choose(const std::vector<uint8_t> &body) {
        if (process(body) != MSG_RESULT_CONTINUE_PROCESSING) {
            return WORK_RESULT_ERROR;
        }
        return tls_post_process_client_hello(sc_, WORK_RESULT_MORE_A);
    }
    int alert() const { return sc_->kex.fatal_alert; }
    // The client's supported_groups as the extension's reading records it.
    void peer_groups(std::initializer_list<uint16_t> groups) {
        KOVREL_free(sc_->tls_state.peer_supported_groups);
        sc_->tls_state.peer_supported_groups = static_cast<uint16_t *>(KOVREL_malloc(groups.size() * sizeof(uint16_t)));
        ASSERT_NE(sc_->tls_state.peer_supported_groups, nullptr);
        std::copy(groups.begin(), groups.end(), sc_->tls_state.peer_supported_groups);
        sc_->tls_state.peer_supported_groups_len = groups.size();
    }

    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
    SSL_CONNECTION *sc_ = nullptr;
    std::vector<uint8_t> body_;
};

// ---- ClientHello reading ----

// What GnuTLS sends parses into the record: version, random, session id,
// suites and the extensions each message carries.
TEST_F(ServerTest, RecordedGnutlsClientHellosParse) {
    struct Case {
        const char *file;
        std::vector<uint32_t> present;
    } cases[] = {
        {"gnutls_client_hello_tls13.bin",
         {EXT_IDX_SERVER_NAME, EXT_IDX_SUPPORTED_GROUPS, EXT_IDX_SIG_ALGS, EXT_IDX_SUPPORTED_VERSIONS,
          EXT_IDX_KEY_SHARE, EXT_IDX_PSK_KEX_MODES, EXT_IDX_ALPN}},
        {"gnutls_client_hello_tls12.bin",
         {EXT_IDX_SERVER_NAME, EXT_IDX_SUPPORTED_GROUPS, EXT_IDX_SIG_ALGS, EXT_IDX_ALPN}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<uint8_t> body = body_of_record(read_vector(c.file));
        ASSERT_FALSE(body.empty());
        ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(body));
        const SSL_CLIENT_HELLO_RECORD *ch = sc_->clienthello;
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(0x0303u, ch->legacy_version);
        EXPECT_EQ(0, std::memcmp(ch->random, body.data() + 2, 32));
        EXPECT_EQ(body[34], ch->legacy_session_id_len);
        EXPECT_EQ(0u, ch->cipher_suites.remaining % 2);
        EXPECT_GT(ch->cipher_suites.remaining, 0u);
        EXPECT_EQ(EXT_IDX_COUNT, ch->collected_extensions_count);
        for (uint32_t idx : c.present) {
            EXPECT_EQ(1, ch->collected_extensions[idx].present) << "row " << idx;
        }
        kvrl::srvr::free_client_hello(sc_);
    }
}

// The shortest ClientHello: an empty session id and suite list, one
// compression byte and no extensions block.
TEST_F(ServerTest, ClientHelloWithoutExtensionsBlockParses) {
    HelloSpec h;
    h.suites = {};
    h.with_exts = false;
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(build_hello(h)));
    EXPECT_EQ(0u, sc_->clienthello->extensions.remaining);
    for (uint32_t i = 0; i < EXT_IDX_COUNT; ++i) {
        EXPECT_EQ(0, sc_->clienthello->collected_extensions[i].present);
    }
}

// Every length is checked against what remains, with the alert and reason
// of the field; the extension block's own rules are the collector's.
TEST_F(ServerTest, MalformedClientHellosAreRefused) {
    HelloSpec sid33;
    sid33.sid.assign(33, 0xAA);
    HelloSpec trailing;
    trailing.trailing = {0, 0};
    HelloSpec dup;
    dup.exts = {0x00, 0x2B, 0x00, 0x03, 0x02, 0x03, 0x04, 0x00, 0x2B, 0x00, 0x03, 0x02, 0x03, 0x04};
    HelloSpec psk_not_last;
    psk_not_last.exts = {0x00, 0x29, 0x00, 0x00, 0x00, 0x2B, 0x00, 0x03, 0x02, 0x03, 0x04};
    HelloSpec ext_truncated;
    ext_truncated.exts = {0x00, 0x2B, 0x00, 0x05, 0x02};
    struct Case {
        const char *name;
        std::vector<uint8_t> body;
        int alert;
        int reason;  // 0: raised by the collector
    } cases[] = {
        {"one byte", {0x03}, AD_DECODE_ERROR, SSL_R_LENGTH_TOO_SHORT},
        {"session id of 33", build_hello(sid33), AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"bytes after the extensions", build_hello(trailing), AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH},
        {"extension body cut", build_hello(ext_truncated), AD_DECODE_ERROR, 0},
        {"duplicate extension", build_hello(dup), AD_ILLEGAL_PARAMETER, 0},
        {"pre_shared_key not last", build_hello(psk_not_last), AD_ILLEGAL_PARAMETER, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        EXPECT_EQ(MSG_RESULT_ERROR, process(c.body));
        EXPECT_EQ(c.alert, alert());
        EXPECT_EQ(nullptr, sc_->clienthello);
        if (c.reason != 0) {
            EXPECT_EQ(std::make_pair(c.reason, std::string("tls_process_client_hello")), take_reason_and_func());
        }
    }
}

// A failed ClientHello keeps nothing of itself: the record is gone and so is
// the copy of an inner ClientHello made for it.
TEST_F(ServerTest, RefusedClientHelloDropsTheInnerHelloCopy) {
    SSL_ECH_STATE *ech = &sc_->ech;
    ASSERT_NE(nullptr, ech);
    const unsigned char inner[] = {MT_CLIENT_HELLO, 0, 0, 2, 0x03, 0x03};
    ASSERT_TRUE(kvrl::ech::set_bytes(ech->ech_inner_hello, ech->ech_inner_hello_len, inner, sizeof inner));
    HelloSpec sid33;
    sid33.sid.assign(33, 0xAA);
    EXPECT_EQ(MSG_RESULT_ERROR, process(build_hello(sid33)));
    EXPECT_EQ(nullptr, sc_->clienthello);
    EXPECT_EQ(nullptr, ech->ech_inner_hello);
    EXPECT_EQ(0u, ech->ech_inner_hello_len);
    ERR_clear_all();
}

// The cookieless DTLS 1.0/1.2 shortcut comes right after the cookie field:
// a server that asks for cookies answers such a hello with a
// HelloVerifyRequest whatever follows the cookie, and keeps nothing.  When
// no version is enabled the shortcut is not taken and the hello is read on
// (the version choice refuses it later).
TEST_F(ServerTest, CookielessDtlsHelloStopsAfterTheCookie) {
    HelloSpec bad_tail;
    bad_tail.trailing = {0, 0};
    HelloSpec good;
    good.exts = tls12_extensions();
    struct Case {
        const char *name;
        kvrl::ssl::Method method;
        bool no_versions;
        HelloSpec hello;
        STATEM_MSG_RESULT result;
    } const kCases[] = {
        {"DTLS 1.2, bytes after the extensions", kvrl::ssl::m_dtls12_server, false, bad_tail,
         MSG_RESULT_FINISHED_READING},
        {"DTLS 1.2, well formed", kvrl::ssl::m_dtls12_server, false, good, MSG_RESULT_FINISHED_READING},
        {"no version enabled", kvrl::ssl::m_dtls_server, true, good, MSG_RESULT_CONTINUE_PROCESSING},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        use(c.method);
        sc_->options |= kvrl::srvr::opt_cookie_exchange;
        if (c.no_versions) {
            sc_->min_proto_version = DTLS1_3_VERSION;
            sc_->max_proto_version = DTLS1_2_VERSION;
        }
        std::vector<uint8_t> body = build_hello(c.hello);
        body[0] = 0xFE;
        body[1] = 0xFD;
        body.insert(body.begin() + 2 + 32 + 1 + c.hello.sid.size(), 0x00);  // an empty cookie
        EXPECT_EQ(c.result, process(body));
        EXPECT_EQ(0, kvrl_statem_has_failed(sc_));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        EXPECT_EQ(c.result == MSG_RESULT_CONTINUE_PROCESSING, sc_->clienthello != nullptr);
        kvrl::srvr::free_client_hello(sc_);
    }
}

// No strict prefix of a real ClientHello reads as one, but for the one that
// ends where the extensions block begins: that is a ClientHello without
// extensions.
TEST_F(ServerTest, EveryTruncationOfARecordedClientHelloIsRefused) {
    const std::vector<uint8_t> body = body_of_record(read_vector("gnutls_client_hello_tls13.bin"));
    ASSERT_FALSE(body.empty());
    size_t exts_at = 2 + 32;
    exts_at += 1 + body[exts_at];
    exts_at += 2 + ((size_t(body[exts_at]) << 8) | body[exts_at + 1]);
    exts_at += 1 + body[exts_at];
    for (size_t n = 0; n < body.size(); ++n) {
        if (n == exts_at) {
            continue;
        }
        TearDown();
        SetUp();
        ASSERT_EQ(MSG_RESULT_ERROR, process(std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(n))))
            << "prefix " << n;
        ASSERT_EQ(AD_DECODE_ERROR, alert()) << "prefix " << n;
    }
}

// A renegotiating ClientHello on a server that does not allow it gets a
// warning no_renegotiation and no handshake.
TEST_F(ServerTest, RefusedRenegotiationIsAWarningOnly) {
    use(kvrl::ssl::m_tls12_server);
    sc_->tls_state.own_finished_value_len = 12;
    sc_->tls_state.peer_finished_value_len = 12;
    EXPECT_EQ(MSG_RESULT_FINISHED_READING, process(build_hello({})));
    EXPECT_EQ(0, kvrl_statem_has_failed(sc_));
    EXPECT_EQ(nullptr, sc_->clienthello);
    EXPECT_EQ(ALERT_LEVEL_WARNING, sc_->tls_state.queued_alert[0]);
    EXPECT_EQ(AD_NO_RENEGOTIATION, sc_->tls_state.queued_alert[1]);
    // The write transition then goes straight back to HS_OK.
    sc_->handshake_machine.hand_state = HS_SR_CLIENT_HELLO;
    EXPECT_EQ(WRITE_STEP_CONTINUE, kvrl_statem_server_write_transition(sc_));
    EXPECT_EQ(HS_OK, sc_->handshake_machine.hand_state);
}

// ---- Choices after ClientHello ----

TEST_F(ServerTest, ChoicesAfterClientHello) {
    HelloSpec fallback;
    fallback.suites = {0x13, 0x01, 0x56, 0x00};
    // A TLS 1.2 ClientHello with the fallback signal to a TLS 1.3 server.
    HelloSpec downgraded;
    downgraded.suites = {0xC0, 0x2B, 0x56, 0x00};
    downgraded.exts = tls12_extensions();
    HelloSpec no_comp;
    no_comp.comp = {};
    HelloSpec no_null;
    no_null.comp = {1};
    HelloSpec two_methods;
    two_methods.comp = {0, 1};
    HelloSpec other_suite;
    other_suite.suites = {0x13, 0x02};
    struct Case {
        const char *name;
        HelloSpec hello;
        const char *tls13_suites;  // the server's, when not its default
        STATEM_WORK_RESULT result;
        int alert;
        int reason;
    } cases[] = {
        {"TLS 1.3 suite chosen", {}, nullptr, WORK_RESULT_FINISHED_STOP, 0, 0},
        {"fallback SCSV, not downgraded", fallback, nullptr, WORK_RESULT_FINISHED_STOP, 0, 0},
        {"fallback SCSV on a downgraded connection", downgraded, nullptr, WORK_RESULT_ERROR, AD_INAPPROPRIATE_FALLBACK,
         SSL_R_INAPPROPRIATE_FALLBACK},
        {"no shared suite", other_suite, "TLS_AES_128_GCM_SHA256", WORK_RESULT_ERROR, AD_HANDSHAKE_FAILURE,
         SSL_R_NO_SHARED_CIPHER},
        {"empty compression list", no_comp, nullptr, WORK_RESULT_ERROR, AD_DECODE_ERROR,
         SSL_R_NO_COMPRESSION_SPECIFIED},
        {"no null compression", no_null, nullptr, WORK_RESULT_ERROR, AD_ILLEGAL_PARAMETER,
         SSL_R_REQUIRED_COMPRESSION_ALGORITHM_MISSING},
        {"TLS 1.3 with two methods", two_methods, nullptr, WORK_RESULT_ERROR, AD_ILLEGAL_PARAMETER,
         SSL_R_INVALID_COMPRESSION_ALGORITHM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.tls13_suites != nullptr) {
            ASSERT_EQ(1, SSL_set_tls13_suite_list(s_, c.tls13_suites));
        }
        EXPECT_EQ(c.result, choose(build_hello(c.hello)));
        EXPECT_EQ(nullptr, sc_->clienthello);
        if (c.result == WORK_RESULT_FINISHED_STOP) {
            ASSERT_NE(sc_->tls_state.new_suite, nullptr);
            EXPECT_EQ(0x03001301u, sc_->tls_state.new_suite->id);
            // supported_versions was read: TLS 1.3 is the version.
            EXPECT_EQ(TLS1_3_VERSION, sc_->version);
            EXPECT_EQ(0, std::memcmp(sc_->tls_state.client_random, body_.data() + 2, 32));
            EXPECT_EQ(0, kvrl_statem_has_failed(sc_));
        } else {
            EXPECT_EQ(c.alert, alert());
            EXPECT_EQ(std::make_pair(c.reason, std::string("tls_early_post_process_client_hello")),
                      take_reason_and_func());
        }
    }
}

int g_cb_answer = 0;
int g_cb_calls = 0;
int answer_cb(SSL *, void *) {
    ++g_cb_calls;
    return g_cb_answer;
}

// The second stage's callbacks: the certificate callback may ask to be
// called again (the stage reruns with the first stage's choices kept) or
// fail; the status callback's answer decides whether a CertificateStatus
// follows, and anything but 0 or 3 fails.
TEST_F(ServerTest, CertificateAndStatusCallbackAnswers) {
    HelloSpec stapling;  // TLS 1.3 with status_request (OCSP, no ids, no extensions)
    stapling.exts.insert(stapling.exts.end(), {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    struct Case {
        const char *name;
        bool cert_cb;  // else the status callback
        std::vector<int> answers;
        STATEM_WORK_RESULT last;
        int reason;
    } const kCases[] = {
        {"certificate callback retries, then succeeds", true, {-1, -1, 1}, WORK_RESULT_FINISHED_STOP, 0},
        {"certificate callback fails", true, {0}, WORK_RESULT_ERROR, SSL_R_CERT_CB_ERROR},
        {"status callback sends, nothing stapled", false, {0}, WORK_RESULT_FINISHED_STOP, 0},
        {"status callback declines", false, {3}, WORK_RESULT_FINISHED_STOP, 0},
        {"status callback fails", false, {1}, WORK_RESULT_ERROR, SSL_R_CLIENTHELLO_TLSEXT},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        g_cb_calls = 0;
        if (c.cert_cb) {
            SSL_set_certificate_callback(s_, answer_cb, nullptr);
        } else {
            ctx_->status_cb = answer_cb;
        }
        ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(build_hello(stapling)));
        STATEM_WORK_RESULT r = WORK_RESULT_MORE_A;
        for (const int answer : c.answers) {
            g_cb_answer = answer;
            r = tls_post_process_client_hello(sc_, r);
            if (answer < 0) {
                EXPECT_EQ(WORK_RESULT_MORE_B, r);
                EXPECT_EQ(4, sc_->io_wait_reason);
                EXPECT_EQ(nullptr, sc_->clienthello);
            }
        }
        EXPECT_EQ(c.last, r);
        EXPECT_EQ(int(c.answers.size()), g_cb_calls);
        EXPECT_EQ(0, sc_->extension_state.status_expected);
        if (c.reason != 0) {
            EXPECT_EQ(AD_INTERNAL_ERROR, alert());
            EXPECT_EQ((Reason{ERR_LIB_SSL, c.reason}), take_reason());
        } else {
            EXPECT_EQ(0, kvrl_statem_has_failed(sc_));
            if (c.cert_cb) {
                EXPECT_EQ(1, sc_->io_wait_reason);
            }
        }
    }
}

// The renegotiation signal of a first ClientHello marks the connection
// secure and asks for an empty renegotiation_info in the answer, as the
// extension would (RFC 5746 section 3.6).
TEST_F(ServerTest, RenegotiationSignalIsAnsweredLikeTheExtension) {
    use(kvrl::ssl::m_tls12_server);
    HelloSpec scsv;
    scsv.suites = {0xC0, 0x2F, 0x00, 0xFF};
    scsv.exts = tls12_extensions();
    ASSERT_EQ(WORK_RESULT_FINISHED_STOP, choose(build_hello(scsv)));
    EXPECT_EQ(1, sc_->tls_state.secure_renegotiation);
    EXPECT_EQ(1, sc_->send_connection_binding);
}

// A renegotiating client must not send the renegotiation signal (RFC 5746
// section 3.7).
TEST_F(ServerTest, RenegotiationSignalDuringRenegotiationIsRefused) {
    use(kvrl::ssl::m_tls12_server);
    sc_->renegotiate = 1;
    HelloSpec scsv;
    scsv.suites = {0xC0, 0x2F, 0x00, 0xFF};
    scsv.exts = tls12_extensions();
    EXPECT_EQ(WORK_RESULT_ERROR, choose(build_hello(scsv)));
    EXPECT_EQ(AD_HANDSHAKE_FAILURE, alert());
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_SCSV_RECEIVED_WHEN_RENEGOTIATING}), take_reason());
}

int g_secret_len = 0;
int long_secret(SSL *, void *, int *len, KOVREL_SK *, const SSL_CIPHER_SUITE **, void *) {
    *len = g_secret_len;
    return 1;
}

// A session-secret callback's answer is checked in the first stage and a
// refusal is raised under its name: a secret longer than the buffer it was
// handed is an internal error.
TEST_F(ServerTest, SessionSecretCallbackRefusalIsTheFirstStages) {
    use(kvrl::ssl::m_tls12_server);
    sc_->session_secret_cb = long_secret;
    g_secret_len = 513;
    HelloSpec h;
    h.suites = {0xC0, 0x2B};
    h.exts = tls12_extensions();
    EXPECT_EQ(WORK_RESULT_ERROR, choose(build_hello(h)));
    EXPECT_EQ(AD_INTERNAL_ERROR, alert());
    EXPECT_EQ(std::make_pair(int(ERR_R_INTERNAL_ERROR), std::string("tls_early_post_process_client_hello")),
              take_reason_and_func());
    EXPECT_EQ(nullptr, sc_->clienthello);
}

// A version the server refuses is protocol_version, but illegal_parameter
// in the inner hello of an accepted ECH offer.
TEST_F(ServerTest, RefusedVersionAlertFollowsEch) {
    for (const bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "ECH accepted" : "no ECH");
        TearDown();
        SetUp();
        ASSERT_EQ(1u, SSL_control(s_, 123, TLS1_3_VERSION, nullptr));  // minimum version
        if (accepted) {
            SSL_ECH_STATE *ech = &sc_->ech;
            ASSERT_NE(nullptr, ech);
            ech->ech_success = 1;
        }
        HelloSpec h;
        h.suites = {0xC0, 0x2B};
        h.exts = tls12_extensions();
        EXPECT_EQ(WORK_RESULT_ERROR, choose(build_hello(h)));
        EXPECT_EQ(accepted ? AD_ILLEGAL_PARAMETER : AD_PROTOCOL_VERSION, alert());
        EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL}), take_reason());
    }
}

// The second ClientHello after a HelloRetryRequest must keep the suite
// (RFC 8446 section 4.1.4).
TEST_F(ServerTest, SuiteChangeAfterHelloRetryRequestIsRefused) {
    ASSERT_EQ(1, SSL_set_tls13_suite_list(s_, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256"));
    ASSERT_EQ(WORK_RESULT_FINISHED_STOP, choose(build_hello({})));
    sc_->hrr_state = HRR_RECEIVED;
    HelloSpec both;
    both.suites = {0x13, 0x02};
    EXPECT_EQ(WORK_RESULT_ERROR, choose(build_hello(both)));
    EXPECT_EQ(AD_ILLEGAL_PARAMETER, alert());
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_BAD_CIPHER}), take_reason());
}

// Safari's ClientHello (server_name first, then its fixed block of groups,
// point formats and signature algorithms) is recognised when the workaround
// is on; the same block after another first extension is not.
TEST_F(ServerTest, SafariDetection) {
    const std::vector<uint8_t> block = {0x00, 0x0A, 0x00, 0x08, 0x00, 0x06, 0x00, 0x17, 0x00, 0x18, 0x00, 0x19,
                                        0x00, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x00, 0x0D, 0x00, 0x0C, 0x00, 0x0A,
                                        0x05, 0x01, 0x04, 0x01, 0x02, 0x01, 0x04, 0x03, 0x02, 0x03};
    const std::vector<uint8_t> sni = {0x00, 0x00, 0x00, 0x0E, 0x00, 0x0C, 0x00, 0x00, 0x09,
                                      'l',  'o',  'c',  'a',  'l',  'h',  'o',  's',  't'};
    std::vector<uint8_t> other = sni;
    other[1] = 0x17;  // extended_master_secret with a body, in front
    struct Case {
        std::vector<uint8_t> first;
        int want;
    } cases[] = {{sni, 1}, {other, 0}};
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        sc_->options |= kvrl::srvr::opt_ecdsa_client_workaround;
        sc_->client_version = TLS1_2_VERSION;
        HelloSpec h;
        h.suites = {0xC0, 0x2F};
        h.exts = c.first;
        h.exts.insert(h.exts.end(), block.begin(), block.end());
        choose(build_hello(h));
        EXPECT_EQ(c.want, sc_->tls_state.ecdsa_mishandling_client);
    }
}

int g_hello_cb_answers[4];
int g_hello_cb_calls = 0;
int hello_cb(SSL *, int *al, void *) {
    *al = AD_ACCESS_DENIED;
    return g_hello_cb_answers[g_hello_cb_calls++];
}

// A ClientHello callback answering -1 twice, then 1: one parse, three calls,
// one complete choice; one answering 0 ends with its own alert.
TEST_F(ServerTest, ClientHelloCallbackRetriesAndRefuses) {
    ctx_->client_hello_cb = hello_cb;
    g_hello_cb_calls = 0;
    g_hello_cb_answers[0] = -1;
    g_hello_cb_answers[1] = -1;
    g_hello_cb_answers[2] = 1;
    ASSERT_EQ(MSG_RESULT_CONTINUE_PROCESSING, process(build_hello({})));
    // The retries work on the one record parsed, not on a new reading.
    const SSL_CLIENT_HELLO_RECORD *parsed = sc_->clienthello;
    EXPECT_EQ(WORK_RESULT_MORE_A, tls_post_process_client_hello(sc_, WORK_RESULT_MORE_A));
    EXPECT_EQ(7, sc_->io_wait_reason);
    EXPECT_EQ(parsed, sc_->clienthello);
    EXPECT_EQ(WORK_RESULT_MORE_A, tls_post_process_client_hello(sc_, WORK_RESULT_MORE_A));
    EXPECT_EQ(parsed, sc_->clienthello);
    EXPECT_EQ(WORK_RESULT_FINISHED_STOP, tls_post_process_client_hello(sc_, WORK_RESULT_MORE_A));
    EXPECT_EQ(3, g_hello_cb_calls);

    TearDown();
    SetUp();
    ctx_->client_hello_cb = hello_cb;
    g_hello_cb_calls = 0;
    g_hello_cb_answers[0] = 0;
    EXPECT_EQ(WORK_RESULT_ERROR, choose(build_hello({})));
    EXPECT_EQ(AD_ACCESS_DENIED, alert());
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_CALLBACK_FAILED}), take_reason());
    EXPECT_EQ(nullptr, sc_->clienthello);
}

int g_alpn_answer = 0;
int alpn_cb(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int, void *) {
    *out = in + 1;
    *outlen = in[0];
    return g_alpn_answer;
}

TEST_F(ServerTest, AlpnCallbackOutcomes) {
    static const unsigned char offered[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    struct Case {
        int answer;
        int result;
        bool selected;
        int alert;
    } cases[] = {
        {0, 1, true, 0},
        {3, 1, false, 0},
        {1, 0, false, AD_NO_APPLICATION_PROTOCOL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        TearDown();
        SetUp();
        ctx_->alpn_select_cb = alpn_cb;
        g_alpn_answer = c.answer;
        sc_->tls_state.alpn_offered =
            static_cast<unsigned char *>(KOVREL_mem_clone(offered, sizeof offered, __FILE__, __LINE__));
        sc_->tls_state.alpn_offered_len = sizeof offered;
        sc_->session = SSL_SESSION_create();
        EXPECT_EQ(c.result, tls_handle_alpn(sc_));
        EXPECT_EQ(c.selected, sc_->tls_state.alpn_chosen != nullptr);
        if (c.selected) {
            EXPECT_EQ(8u, sc_->tls_state.alpn_chosen_len);
            EXPECT_EQ(0, std::memcmp(sc_->tls_state.alpn_chosen, "http/1.1", 8));
            ASSERT_NE(sc_->session->alpn_selected, nullptr);
        }
        if (c.alert != 0) {
            EXPECT_EQ(c.alert, alert());
            EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_NO_APPLICATION_PROTOCOL}), take_reason());
        }
    }
}

// ---- Transitions ----

// One read transition: state, message type, the state accepted into (or
// HS_BEFORE for a refusal with unexpected_message).
struct ReadRow {
    SSL_HANDSHAKE_STATE from;
    int mt;
    SSL_HANDSHAKE_STATE to;
    int cert_requested;
};

TEST_F(ServerTest, ReadTransitionsTls13) {
    const ReadRow rows[] = {
        {HS_SW_FINISHED, MT_FINISHED, HS_SR_FINISHED, 0},
        {HS_SW_FINISHED, MT_CERTIFICATE, HS_BEFORE, 0},
        {HS_SW_FINISHED, MT_CERTIFICATE, HS_SR_CERT, 1},
        {HS_SW_FINISHED, MT_FINISHED, HS_BEFORE, 1},
        {HS_SR_CERT, MT_FINISHED, HS_SR_FINISHED, 1},
        {HS_SR_CERT_VERIFY, MT_FINISHED, HS_SR_FINISHED, 1},
        {HS_OK, MT_KEY_UPDATE, HS_SR_KEY_UPDATE, 0},
        {HS_OK, MT_CLIENT_HELLO, HS_BEFORE, 0},
        {HS_EARLY_DATA, MT_FINISHED, HS_SR_FINISHED, 0},
        {HS_EARLY_DATA, MT_CLIENT_HELLO, HS_BEFORE, 0},
        {HS_SW_FINISHED, MT_COMPRESSED_CERTIFICATE, HS_BEFORE, 0},
    };
    for (const ReadRow &r : rows) {
        SCOPED_TRACE(std::string(kvrl_statem_state_code(r.from)) + " type " + std::to_string(r.mt));
        TearDown();
        SetUp();
        sc_->handshake_machine.hand_state = r.from;
        sc_->tls_state.certificate_requested = r.cert_requested;
        const int ok = kvrl_statem_server_read_transition(sc_, r.mt);
        if (r.to == HS_BEFORE) {
            EXPECT_EQ(0, ok);
            EXPECT_EQ(AD_UNEXPECTED_MESSAGE, alert());
            EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_UNEXPECTED_MESSAGE}), take_reason());
        } else {
            EXPECT_EQ(1, ok);
            EXPECT_EQ(r.to, sc_->handshake_machine.hand_state);
        }
    }
    // After a HelloRetryRequest only the second ClientHello is read.
    sc_->handshake_machine.hand_state = HS_EARLY_DATA;
    sc_->hrr_state = HRR_RECEIVED;
    EXPECT_EQ(1, kvrl_statem_server_read_transition(sc_, MT_CLIENT_HELLO));
    EXPECT_EQ(HS_SR_CLIENT_HELLO, sc_->handshake_machine.hand_state);
}

// A TLS 1.2 client must send a Certificate exactly when one was requested.
TEST_F(ServerTest, ReadTransitionsTls12) {
    const ReadRow rows[] = {
        {HS_BEFORE, MT_CLIENT_HELLO, HS_SR_CLIENT_HELLO, 0},
        {HS_SW_SERVER_DONE, MT_CLIENT_KEY_EXCHANGE, HS_SR_KEY_EXCH, 0},
        {HS_SW_SERVER_DONE, MT_CERTIFICATE, HS_BEFORE, 0},
        {HS_SW_SERVER_DONE, MT_CLIENT_KEY_EXCHANGE, HS_BEFORE, 1},
        {HS_SW_SERVER_DONE, MT_CERTIFICATE, HS_SR_CERT, 1},
        {HS_SR_CERT, MT_CLIENT_KEY_EXCHANGE, HS_SR_KEY_EXCH, 1},
        {HS_SR_KEY_EXCH, MT_CHANGE_CIPHER_SPEC, HS_SR_CHANGE, 0},
        {HS_SR_CHANGE, MT_FINISHED, HS_SR_FINISHED, 0},
        {HS_SR_CHANGE, MT_NEXT_PROTO, HS_BEFORE, 0},
        {HS_SW_FINISHED, MT_CHANGE_CIPHER_SPEC, HS_SR_CHANGE, 0},
    };
    for (const ReadRow &r : rows) {
        SCOPED_TRACE(std::string(kvrl_statem_state_code(r.from)) + " type " + std::to_string(r.mt));
        TearDown();
        SetUp();
        use(kvrl::ssl::m_tls12_server);
        sc_->handshake_machine.hand_state = r.from;
        sc_->tls_state.certificate_requested = r.cert_requested;
        const int ok = kvrl_statem_server_read_transition(sc_, r.mt);
        if (r.to == HS_BEFORE) {
            EXPECT_EQ(0, ok);
            EXPECT_EQ(AD_UNEXPECTED_MESSAGE, alert());
        } else {
            EXPECT_EQ(1, ok);
            EXPECT_EQ(r.to, sc_->handshake_machine.hand_state);
        }
    }
}

// Walks the TLS 1.3 write transitions from `from` until the flight ends,
// giving the states written.
std::vector<SSL_HANDSHAKE_STATE> walk(SSL_CONNECTION *s, SSL_HANDSHAKE_STATE from) {
    std::vector<SSL_HANDSHAKE_STATE> seen;
    s->handshake_machine.hand_state = from;
    for (int i = 0; i < 20; ++i) {
        const STATEM_WRITE_STEP step = kvrl_statem_server_write_transition(s);
        if (step != WRITE_STEP_CONTINUE) {
            break;
        }
        seen.push_back(s->handshake_machine.hand_state);
        if (s->handshake_machine.hand_state == HS_EARLY_DATA || s->handshake_machine.hand_state == HS_OK) {
            break;
        }
    }
    return seen;
}

TEST_F(ServerTest, WriteTransitionsTls13Flights) {
    struct Case {
        const char *name;
        bool middlebox;
        int hrr_state;
        bool verify_peer;
        std::vector<SSL_HANDSHAKE_STATE> want;
    } cases[] = {
        {"full handshake",
         false,
         HRR_NOT_SEEN,
         false,
         {HS_SW_SERVER_HELLO, HS_SW_ENCRYPTED_EXTENSIONS, HS_SW_CERT, HS_SW_CERT_VERIFY, HS_SW_FINISHED,
          HS_EARLY_DATA}},
        {"middlebox compatibility",
         true,
         HRR_NOT_SEEN,
         false,
         {HS_SW_SERVER_HELLO, HS_SW_CHANGE, HS_SW_ENCRYPTED_EXTENSIONS, HS_SW_CERT, HS_SW_CERT_VERIFY, HS_SW_FINISHED,
          HS_EARLY_DATA}},
        {"HelloRetryRequest", false, HRR_RECEIVED, false, {HS_SW_SERVER_HELLO, HS_EARLY_DATA}},
        {"HelloRetryRequest, middlebox", true, HRR_RECEIVED, false, {HS_SW_SERVER_HELLO, HS_SW_CHANGE, HS_EARLY_DATA}},
        {"second ServerHello, middlebox",
         true,
         HRR_ANSWERED,
         false,
         {HS_SW_SERVER_HELLO, HS_SW_ENCRYPTED_EXTENSIONS, HS_SW_CERT, HS_SW_CERT_VERIFY, HS_SW_FINISHED,
          HS_EARLY_DATA}},
        {"client certificate requested",
         false,
         HRR_NOT_SEEN,
         true,
         {HS_SW_SERVER_HELLO, HS_SW_ENCRYPTED_EXTENSIONS, HS_SW_CERT_REQ, HS_SW_CERT, HS_SW_CERT_VERIFY, HS_SW_FINISHED,
          HS_EARLY_DATA}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sc_->options = c.middlebox ? (sc_->options | kvrl::srvr::opt_middlebox_compat)
                                   : (sc_->options & ~kvrl::srvr::opt_middlebox_compat);
        sc_->hrr_state = c.hrr_state;
        sc_->verify_mode = c.verify_peer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
        EXPECT_EQ(c.want, walk(sc_, HS_SR_CLIENT_HELLO));
    }
}

// DTLS 1.3 (RFC 9147 section 8): an owed ACK goes out first and comes
// back to the state it interrupted; what follows the client Finished is
// held back behind our KeyUpdate (a ticket until the KeyUpdate is
// acknowledged, anything else until no KeyUpdate of ours is unacknowledged)
// and goes out through an ACK once it is free.
TEST_F(ServerTest, Dtls13WritesWaitForTheKeyUpdateAck) {
    use(kvrl::ssl::m_dtls13_server);
    DTLS_CONN_STATE *d = ssl_test::dtls_state(sc_);
    ASSERT_NE(d, nullptr);
    SSL_STATEM &st = sc_->handshake_machine;
    struct Step {
        const char *name;
        SSL_HANDSHAKE_STATE from;
        bool ack_due;
        bool own_waiting;  // our KeyUpdate not yet acknowledged as a whole
        bool unacked;      // a record of our KeyUpdate not yet acknowledged
        bool key_update_asked;
        bool ticket;  // a ticket was promised
        STATEM_WRITE_STEP step;
        SSL_HANDSHAKE_STATE to;
        SSL_HANDSHAKE_STATE ack_return;  // HS_BEFORE: not looked at
        SSL_HANDSHAKE_STATE held;
    };
    auto *ku = static_cast<DTLS_SENT_MESSAGE *>(KOVREL_zalloc(sizeof(DTLS_SENT_MESSAGE)));
    ASSERT_NE(ku, nullptr);
    ku->msg_type = MT_KEY_UPDATE;
    ku->record_type = kvrl::record::kHandshake;
    ASSERT_TRUE(ssl_test::queue_sent(d, ku));
    // After the client Finished the server issues a ticket whenever one
    // was promised (no client verification, a PSK mode, none sent yet).
    sc_->num_tickets = 1;
    sc_->sent_tickets = 0;
    sc_->psk_kex_mode = 0x2;
    sc_->verify_mode = SSL_VERIFY_NONE;
    sc_->options &= ~kvrl::srvr::opt_no_ticket;
    const Step steps[] = {
        {"an owed ACK interrupts", HS_SW_CERT_VERIFY, true, false, false, false, false, WRITE_STEP_CONTINUE, HS_SW_ACK,
         HS_SW_CERT_VERIFY, HS_BEFORE},
        {"the written ACK goes back", HS_SW_ACK, true, false, false, false, false, WRITE_STEP_FINISHED,
         HS_SW_CERT_VERIFY, HS_BEFORE, HS_BEFORE},
        {"a KeyUpdate read is acknowledged", HS_SR_KEY_UPDATE, false, false, false, false, false, WRITE_STEP_CONTINUE,
         HS_SW_ACK, HS_OK, HS_BEFORE},
        {"and ours still waits", HS_SR_KEY_UPDATE, false, true, true, false, false, WRITE_STEP_CONTINUE, HS_SW_ACK,
         HS_SW_KEY_UPDATE, HS_BEFORE},
        {"reading on for our ACK", HS_SW_ACK, false, true, true, false, false, WRITE_STEP_FINISHED, HS_SW_KEY_UPDATE,
         HS_BEFORE, HS_BEFORE},
        {"ours waits", HS_SW_KEY_UPDATE, false, true, true, false, false, WRITE_STEP_FINISHED, HS_SW_KEY_UPDATE,
         HS_BEFORE, HS_BEFORE},
        {"a second KeyUpdate waits", HS_OK, false, true, true, true, false, WRITE_STEP_FINISHED, HS_SW_KEY_UPDATE,
         HS_BEFORE, HS_BEFORE},
        // A ticket waits until our KeyUpdate is acknowledged as a whole.
        {"the ticket is held", HS_SR_FINISHED, false, true, false, false, true, WRITE_STEP_FINISHED, HS_SW_KEY_UPDATE,
         HS_BEFORE, HS_SW_SESSION_TICKET},
        {"still held", HS_SW_KEY_UPDATE, false, true, false, false, true, WRITE_STEP_FINISHED, HS_SW_KEY_UPDATE,
         HS_BEFORE, HS_SW_SESSION_TICKET},
        {"an owed ACK first", HS_SW_KEY_UPDATE, true, false, false, false, true, WRITE_STEP_CONTINUE, HS_SW_ACK,
         HS_SW_KEY_UPDATE, HS_SW_SESSION_TICKET},
        {"free: through an ACK", HS_SW_KEY_UPDATE, false, false, true, false, true, WRITE_STEP_CONTINUE, HS_SW_ACK,
         HS_SW_SESSION_TICKET, HS_BEFORE},
        {"the ACK goes on to the ticket", HS_SW_ACK, false, false, false, false, true, WRITE_STEP_CONTINUE,
         HS_SW_SESSION_TICKET, HS_BEFORE, HS_BEFORE},
        {"no wait: straight through an ACK", HS_SR_FINISHED, false, false, true, false, true, WRITE_STEP_CONTINUE,
         HS_SW_ACK, HS_SW_SESSION_TICKET, HS_BEFORE},
        // Without a ticket only an unacknowledged KeyUpdate holds the end back.
        {"the end is held", HS_SR_FINISHED, false, false, true, false, false, WRITE_STEP_FINISHED, HS_SW_KEY_UPDATE,
         HS_BEFORE, HS_OK},
        {"free once acknowledged", HS_SW_KEY_UPDATE, false, true, false, false, false, WRITE_STEP_CONTINUE, HS_SW_ACK,
         HS_OK, HS_BEFORE},
        {"straight through an ACK", HS_SR_FINISHED, false, true, false, false, false, WRITE_STEP_CONTINUE, HS_SW_ACK,
         HS_OK, HS_BEFORE},
    };
    for (const Step &c : steps) {
        st.hand_state = c.from;
        st.bits = c.ack_due ? (st.bits | STATEM_BIT_ACK_DUE) : (st.bits & ~STATEM_BIT_ACK_DUE);
        d->key_update_pending = c.own_waiting ? 1 : 0;
        ku->unacknowledged = c.unacked ? 1 : 0;
        sc_->key_update = c.key_update_asked ? 0 : -1;
        sc_->extension_state.ticket_expected = c.ticket ? 1 : 0;
        EXPECT_EQ(c.step, kvrl_statem_server_write_transition(sc_)) << c.name;
        EXPECT_EQ(c.to, st.hand_state) << c.name;
        if (c.ack_return != HS_BEFORE) {
            EXPECT_EQ(c.ack_return, st.ack_write_return_state) << c.name;
        }
        EXPECT_EQ(c.held, st.deferred_write_state) << c.name;
    }
    ssl_test::release_dtls_state(sc_);
}

// After the client Finished: as many tickets as asked for, none for a
// client without PSK modes or a verifying server without a session-id
// context.
TEST_F(ServerTest, TicketsAfterClientFinished) {
    struct Case {
        const char *name;
        size_t num_tickets;
        int psk_modes;
        bool verify_without_context;
        size_t want_tickets;
    } cases[] = {
        {"two tickets", 2, 0x2, false, 2},
        {"none asked", 0, 0x2, false, 0},
        {"no PSK modes", 2, 0, false, 0},
        {"verifying without a session-id context", 2, 0x2, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        sc_->num_tickets = c.num_tickets;
        sc_->psk_kex_mode = c.psk_modes;
        sc_->extension_state.ticket_expected = 1;
        sc_->verify_mode = c.verify_without_context ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
        sc_->session_id_context_length = 0;
        sc_->handshake_machine.hand_state = HS_SR_FINISHED;
        size_t tickets = 0;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(WRITE_STEP_CONTINUE, kvrl_statem_server_write_transition(sc_));
            if (sc_->handshake_machine.hand_state != HS_SW_SESSION_TICKET) {
                break;
            }
            ++tickets;
            ++sc_->sent_tickets;  // as the ticket constructor counts
        }
        EXPECT_EQ(HS_OK, sc_->handshake_machine.hand_state);
        EXPECT_EQ(c.want_tickets, tickets);
    }
}

// A TLS 1.3 client that closes while its tickets are flushed leaves a
// complete handshake (broken pipe, reset); other flush failures wait.
TEST_F(ServerTest, TicketFlushFailures) {
    BIO_METHOD *meth = BIO_meth_new(BIO_TYPE_NONE, "failing flush");
    ASSERT_NE(meth, nullptr);
    ASSERT_EQ(1, BIO_meth_assign_ctrl(meth, failing_flush_ctrl));
    BIO *wbio = BIO_new(meth);
    ASSERT_NE(wbio, nullptr);
    BIO_set_init(wbio, 1);
    SSL_set_bio_pair(s_, nullptr, wbio);
    struct Case {
        int err;  // 0: the flush succeeds
        STATEM_WORK_RESULT want;
    } cases[] = {
        {0, WORK_RESULT_FINISHED_CONTINUE},
        {32, WORK_RESULT_FINISHED_CONTINUE},
        {54, WORK_RESULT_FINISHED_CONTINUE},
        {35, WORK_RESULT_MORE_A},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        g_flush_errno = c.err;
        sc_->error_kind = 0;
        sc_->handshake_machine.hand_state = HS_SW_SESSION_TICKET;
        EXPECT_EQ(c.want, kvrl_statem_server_post_work(sc_, WORK_RESULT_MORE_A));
    }
    g_flush_errno = 0;
    TearDown();
    SetUp();
    BIO_meth_free(meth);
}

// Whether a CertificateRequest is sent: only when verifying peers, once
// with "Once", never for anonymous suites (unless a certificate is
// required), PSK or SRP suites, nor during a TLS 1.3 handshake that defers
// to post-handshake authentication.
TEST_F(ServerTest, CertificateRequestPredicate) {
    struct Case {
        const char *name;
        bool tls13;
        int verify_mode;
        uint32_t suite;
        int sent_before;
        int pha_state;
        int want;
    } cases[] = {
        {"no peer verification", true, SSL_VERIFY_NONE, 0x03001301, 0, 0, 0},
        {"TLS 1.3 verifying", true, SSL_VERIFY_PEER, 0x03001301, 0, 0, 1},
        {"post-handshake only", true, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, 0x03001301, 0, 0, 0},
        {"post-handshake request pending", true, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE, 0x03001301, 0,
         PHA_REQUEST_PENDING, 1},
        {"once, already sent", true, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE, 0x03001301, 1, 0, 0},
        {"TLS 1.2 ECDHE-RSA", false, SSL_VERIFY_PEER, 0x0300C02F, 0, 0, 1},
        {"TLS 1.2 anonymous", false, SSL_VERIFY_PEER, 0x0300C018, 0, 0, 0},
        {"TLS 1.2 anonymous, certificate required", false, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
         0x0300C018, 0, 0, 1},
        {"TLS 1.2 PSK", false, SSL_VERIFY_PEER, 0x030000AE, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        use(c.tls13 ? kvrl::ssl::m_tls13_server : kvrl::ssl::m_tls12_server);
        sc_->verify_mode = c.verify_mode;
        sc_->tls_state.new_suite = ssl3_cipher_by_id(c.suite);
        ASSERT_NE(sc_->tls_state.new_suite, nullptr);
        sc_->cert_request_count = c.sent_before;
        sc_->pha_state = c.pha_state;
        EXPECT_EQ(c.want, server_wants_cert_request(sc_));
    }
}

TEST_F(ServerTest, UnknownStatesAreInternalErrors) {
    sc_->handshake_machine.hand_state = HS_CR_SERVER_HELLO;
    EXPECT_EQ(WRITE_STEP_ERROR, kvrl_statem_server_write_transition(sc_));
    EXPECT_EQ(AD_INTERNAL_ERROR, alert());
    // Each table refuses under its own name.
    EXPECT_EQ(std::make_pair(int(ERR_R_INTERNAL_ERROR), std::string("kvrl_statem_server13_write_transition")),
              take_reason_and_func());
    TearDown();
    SetUp();
    use(kvrl::ssl::m_tls12_server);
    sc_->handshake_machine.hand_state = HS_CR_SERVER_HELLO;
    EXPECT_EQ(WRITE_STEP_ERROR, kvrl_statem_server_write_transition(sc_));
    EXPECT_EQ(std::make_pair(int(ERR_R_INTERNAL_ERROR), std::string("kvrl_statem_server_write_transition")),
              take_reason_and_func());
    for (const kvrl::ssl::Method m : {kvrl::ssl::m_tls13_server, kvrl::ssl::m_tls12_server}) {
        TearDown();
        SetUp();
        use(m);
        sc_->handshake_machine.hand_state = HS_SW_SERVER_HELLO;
        EXPECT_EQ(0, kvrl_statem_server_read_transition(sc_, MT_FINISHED));
        EXPECT_EQ(AD_UNEXPECTED_MESSAGE, alert());
        EXPECT_EQ(std::make_pair(int(SSL_R_UNEXPECTED_MESSAGE), std::string("kvrl_statem_server_read_transition")),
                  take_reason_and_func());
    }
    TearDown();
    SetUp();
    STATEM_CONSTRUCT_FN fn = nullptr;
    int mt = 0;
    sc_->handshake_machine.hand_state = HS_SR_FINISHED;
    EXPECT_EQ(0, kvrl_statem_server_construct_message(sc_, &fn, &mt));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_BAD_HANDSHAKE_STATE}), take_reason());
    sc_->handshake_machine.hand_state = HS_SW_SERVER_HELLO;
    EXPECT_EQ(1, kvrl_statem_server_construct_message(sc_, &fn, &mt));
    EXPECT_EQ(MT_SERVER_HELLO, mt);
    EXPECT_EQ(fn, tls_construct_server_hello);
}

TEST_F(ServerTest, MaximumMessageSizes) {
    const std::pair<SSL_HANDSHAKE_STATE, size_t> rows[] = {
        {HS_SR_CLIENT_HELLO, 131396}, {HS_SR_KEY_EXCH, 2048}, {HS_SR_CERT_VERIFY, 65539},
        {HS_SR_FINISHED, 64},         {HS_SR_CHANGE, 1},      {HS_SR_END_OF_EARLY_DATA, 0},
    };
    for (const auto &[state, size] : rows) {
        sc_->handshake_machine.hand_state = state;
        EXPECT_EQ(size, kvrl_statem_server_max_message_size(sc_)) << kvrl_statem_state_code(state);
    }
}

// ---- ServerHello, HelloRetryRequest, ServerKeyExchange ----

class ServerWriteTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        buf_ = BUF_MEM_create();
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    }
    void TearDown() override {
        kvrl_pkt_writer_discard(&w_);
        BUF_MEM_release(buf_);
        ServerTest::TearDown();
    }
    std::vector<uint8_t> written() {
        size_t n = 0;
        EXPECT_EQ(1, kvrl_pkt_writer_finish(&w_));
        EXPECT_EQ(1, kvrl_pkt_writer_total(&w_, &n));
        return {reinterpret_cast<uint8_t *>(buf_->data), reinterpret_cast<uint8_t *>(buf_->data) + n};
    }
    BUF_MEM *buf_ = nullptr;
    KVRL_PKT_WRITER w_{};
};

// A HelloRetryRequest: legacy_version 0x0303, the fixed random, the
// client's session id echoed, the suite, compression 0; then no session
// and the transcript restarted as the first ClientHello's hash.
TEST_F(ServerWriteTest, HelloRetryRequestLayout) {
    static constexpr uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                               0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                               0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    HelloSpec h;
    h.sid.assign(32, 0x5A);
    ASSERT_EQ(WORK_RESULT_FINISHED_STOP, choose(build_hello(h)));
    sc_->hrr_state = HRR_RECEIVED;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_server_hello(sc_, &w_));
    const std::vector<uint8_t> m = written();
    ASSERT_GT(m.size(), 2u + 32 + 1 + 32 + 2 + 1 + 2);
    EXPECT_EQ(0x03, m[0]);
    EXPECT_EQ(0x03, m[1]);
    EXPECT_EQ(0, std::memcmp(m.data() + 2, kHrrRandom, 32));
    EXPECT_EQ(32, m[34]);
    EXPECT_EQ(std::vector<uint8_t>(32, 0x5A), std::vector<uint8_t>(m.begin() + 35, m.begin() + 67));
    EXPECT_EQ(0x13, m[67]);
    EXPECT_EQ(0x01, m[68]);
    EXPECT_EQ(0, m[69]);
    EXPECT_EQ(nullptr, sc_->session);
    EXPECT_EQ(0, sc_->session_reused);
    // The transcript starts again as message_hash over the first ClientHello.
    std::vector<uint8_t> ch = {MT_CLIENT_HELLO, 0, static_cast<uint8_t>(body_.size() >> 8),
                               static_cast<uint8_t>(body_.size())};
    ch.insert(ch.end(), body_.begin(), body_.end());
    std::vector<uint8_t> restart = {254, 0, 0, 32};
    restart.resize(4 + 32);
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(ch.data(), ch.size(), restart.data() + 4, &n, EVP_sha256(), nullptr));
    ASSERT_NE(sc_->transcript_buffer, nullptr);
    char *data = nullptr;
    const long len = BIO_ctrl(sc_->transcript_buffer, BIO_C_INFO, 0, &data);
    ASSERT_GT(len, 0);
    EXPECT_EQ(restart, std::vector<uint8_t>(data, data + len));
}

// The stapled response goes out only when it speaks for the certificate
// served (its serial number and issuer): a good response for another
// certificate is held back, and a response of another status goes out as
// it is. Nothing is left on the error queue either way.
TEST_F(ServerWriteTest, CertificateStatusOnlyForTheServedCertificate) {
    const ssl_cert_test::Pki &pki = ssl_cert_test::Pki::get();
    X509 *leaf = pki.cert("p256.pem");
    X509 *inter = pki.cert("inter.pem");
    X509 *foreign = pki.cert("foreign.pem");
    X509 *stranger = pki.cert("stranger.pem");
    EVP_PKEY *inter_key = pki.key("inter.key");
    ASSERT_NE(nullptr, leaf);
    ASSERT_NE(nullptr, foreign);
    ASSERT_NE(nullptr, inter_key);
    for (uint32_t i = 0; i < sc_->cert->key_slot_count; ++i) {
        if (sc_->cert->key_slots[i].certificate != nullptr &&
            X509_compare(sc_->cert->key_slots[i].certificate, leaf) == 0) {
            sc_->tls_state.handshake_key_slot = &sc_->cert->key_slots[i];
        }
    }
    ASSERT_NE(nullptr, sc_->tls_state.handshake_key_slot);
    sc_->extension_state.status_type = 1;
    // A good response for `subject`, signed by the intermediate.
    auto good_for = [&](X509 *subject, X509 *issuer) {
        OCSP_BASICRESP *bs = OCSP_BASICRESP_new();
        OCSP_CERTID *id = OCSP_cert_id_from_cert(nullptr, subject, issuer);
        ASN1_TIME *now = ASN1_GENERALIZEDTIME_adj(nullptr, static_cast<KOVREL_TIME_T>(std::time(nullptr)), 0, 0);
        EXPECT_NE(nullptr, OCSP_basic_add1_status(bs, id, V_OCSP_CERTSTATUS_GOOD, -1, nullptr, now, nullptr));
        EXPECT_EQ(1, OCSP_basic_sign(bs, inter, inter_key, EVP_sha256(), nullptr, 0));
        OCSP_RESPONSE *resp = OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
        ASN1_STRING_free(now);
        OCSP_CERTID_free(id);
        OCSP_BASICRESP_free(bs);
        return resp;
    };
    struct Case {
        const char *name;
        OCSP_RESPONSE *resp;
        bool sent;
    } cases[] = {
        {"good, for the leaf", good_for(leaf, inter), true},
        {"good, for another certificate", good_for(foreign, stranger), false},
        {"try later", OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_TRYLATER, nullptr), true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(nullptr, c.resp);
        unsigned char *der = nullptr;
        const int len = i2d_OCSP_RESPONSE(c.resp, &der);
        ASSERT_GT(len, 0);
        const std::vector<uint8_t> want(der, der + len);
        OCSP_RESPONSE_free(c.resp);
        ASSERT_EQ(1u, SSL_control(s_, 71, uint32_t(len), der));
        kvrl_pkt_writer_discard(&w_);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        EXPECT_EQ(c.sent ? CONSTRUCT_SUCCESS : CONSTRUCT_DONT_SEND, tls_construct_cert_status(sc_, &w_));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        if (c.sent) {
            std::vector<uint8_t> body = {1, static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                                         static_cast<uint8_t>(len)};
            body.insert(body.end(), want.begin(), want.end());
            EXPECT_EQ(body, written());
        }
    }
    // Bytes that are no response leave the list empty: nothing is stapled.
    auto *junk = static_cast<unsigned char *>(KOVREL_malloc(4));
    ASSERT_NE(nullptr, junk);
    std::memcpy(junk, "\x30\x02\x0a\x00", 4);
    ASSERT_EQ(1u, SSL_control(s_, 71, 4, junk));
    ERR_clear_all();  // the decoder's complaint
    kvrl_pkt_writer_discard(&w_);
    ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
    EXPECT_EQ(CONSTRUCT_DONT_SEND, tls_construct_cert_status(sc_, &w_));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    X509_free(leaf);
    X509_free(inter);
    X509_free(foreign);
    X509_free(stranger);
    EVP_PKEY_release(inter_key);
}

TEST_F(ServerWriteTest, ServerHelloCarriesServerRandom) {
    ASSERT_EQ(WORK_RESULT_FINISHED_STOP, choose(build_hello({})));
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_server_hello(sc_, &w_));
    const std::vector<uint8_t> m = written();
    ASSERT_GE(m.size(), 38u);
    EXPECT_EQ(0, std::memcmp(m.data() + 2, sc_->tls_state.server_random, 32));
    EXPECT_EQ(0, m[34]);
    // The extensions block follows the compression byte and fills the rest.
    ASSERT_GE(m.size(), 40u);
    EXPECT_EQ(m.size() - 40, (size_t(m[38]) << 8) | m[39]);
    EXPECT_GT(m.size(), 40u);
    // Without peer verification the buffered transcript is frozen.
    EXPECT_EQ(nullptr, sc_->transcript_buffer);
}

// GnuTLS's TLS 1.3 ClientHello through both stages of the choices and into
// the ServerHello, which echoes its legacy session id (RFC 8446 section
// 4.1.3).
TEST_F(ServerWriteTest, RecordedClientHelloToServerHello) {
    const std::vector<uint8_t> body = body_of_record(read_vector("gnutls_client_hello_tls13.bin"));
    ASSERT_FALSE(body.empty());
    ASSERT_EQ(32, body[34]);
    ASSERT_EQ(WORK_RESULT_FINISHED_STOP, choose(body));
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_server_hello(sc_, &w_));
    const std::vector<uint8_t> m = written();
    ASSERT_GE(m.size(), 70u);
    EXPECT_EQ(32, m[34]);
    EXPECT_EQ(0, std::memcmp(m.data() + 35, body.data() + 35, 32));
    // The chosen suite, a TLS 1.3 one of those offered.
    ASSERT_NE(sc_->tls_state.new_suite, nullptr);
    EXPECT_EQ(sc_->tls_state.new_suite->id & 0xFFFF, (uint32_t(m[67]) << 8) | m[68]);
    EXPECT_EQ(0x13, m[67]);
    // The offered suites follow the 32-byte session id.
    const size_t suites_len = (size_t(body[67]) << 8) | body[68];
    bool offered = false;
    for (size_t i = 69; i + 1 < 69 + suites_len; i += 2) {
        offered = offered || (body[i] == m[67] && body[i + 1] == m[68]);
    }
    EXPECT_TRUE(offered);
    EXPECT_NE(nullptr, sc_->peer_ciphers);
}

// A ServerKeyExchange to be signed without a chosen signature algorithm
// ends in decode_error with the reason "internal error"; a chosen scheme
// without the slot's private key is internal_error.
TEST_F(ServerWriteTest, UnsignableServerKeyExchange) {
    use(kvrl::ssl::m_tls12_server);
    TLS_SIGALG_RECORD scheme{};
    scheme.code_point = 0x0403;
    scheme.hash_nid = OBJ_sn2nid("SHA256");
    SSL_CERT_KEY_SLOT keyless{};
    struct Case {
        const char *what;
        const TLS_SIGALG_RECORD *scheme;
        SSL_CERT_KEY_SLOT *slot;
        int alert;
    } cases[] = {
        {"no scheme", nullptr, nullptr, AD_DECODE_ERROR},
        {"a scheme, no private key", &scheme, &keyless, AD_INTERNAL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sc_->tls_state.new_suite = ssl3_cipher_by_id(0x0300C02F);  // ECDHE-RSA-AES128-GCM-SHA256
        ASSERT_NE(sc_->tls_state.new_suite, nullptr);
        SSL_SESSION_release(sc_->session);
        sc_->session = SSL_SESSION_create();
        EVP_PKEY_release(sc_->tls_state.own_ephemeral_key);
        sc_->tls_state.own_ephemeral_key = nullptr;
        sc_->handshake_machine.flow = MSG_FLOW_UNSET;
        sc_->kex.fatal_alert = 0;
        peer_groups({23});
        sc_->tls_state.own_sigalg_record = c.scheme;
        sc_->tls_state.handshake_key_slot = c.slot;
        kvrl_pkt_writer_discard(&w_);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_server_key_exchange(sc_, &w_));
        EXPECT_EQ(c.alert, alert());
        EXPECT_EQ((Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), take_reason());
    }
    sc_->tls_state.own_sigalg_record = nullptr;
    sc_->tls_state.handshake_key_slot = nullptr;
}

// ECDHE parameters (named curve, the group, the point) followed by the
// scheme and a signature that verifies over both randoms and the
// parameters.
TEST_F(ServerWriteTest, SignedEcdheServerKeyExchange) {
    use(kvrl::ssl::m_tls12_server);
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x0300C02B);  // ECDHE-ECDSA-AES128-GCM-SHA256
    ASSERT_NE(sc_->tls_state.new_suite, nullptr);
    sc_->session = SSL_SESSION_create();
    for (int i = 0; i < 32; ++i) {
        sc_->tls_state.client_random[i] = static_cast<unsigned char>(i);
        sc_->tls_state.server_random[i] = static_cast<unsigned char>(0x80 + i);
    }
    peer_groups({23});  // secp256r1 alone
    EVP_PKEY *key = ssl_generate_pkey_group(sc_, 23);
    ASSERT_NE(key, nullptr);
    SSL_CERT_KEY_SLOT slot{};
    slot.private_key = key;
    TLS_SIGALG_RECORD scheme{};
    scheme.scheme_name = "ecdsa_secp256r1_sha256";
    scheme.code_point = 0x0403;
    scheme.hash_nid = OBJ_sn2nid("SHA256");
    sc_->tls_state.handshake_key_slot = &slot;
    sc_->tls_state.own_sigalg_record = &scheme;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_server_key_exchange(sc_, &w_));
    sc_->tls_state.handshake_key_slot = nullptr;
    sc_->tls_state.own_sigalg_record = nullptr;
    const std::vector<uint8_t> m = written();
    ASSERT_GT(m.size(), 4u + 65 + 4);
    EXPECT_EQ(3, m[0]);
    EXPECT_EQ(23, (m[1] << 8) | m[2]);
    ASSERT_EQ(65, m[3]);
    EXPECT_EQ(4, m[4]);  // uncompressed point
    const size_t params_len = 4 + 65;
    EXPECT_EQ(0x0403, (m[params_len] << 8) | m[params_len + 1]);
    const size_t sig_len = (size_t(m[params_len + 2]) << 8) | m[params_len + 3];
    ASSERT_EQ(m.size(), params_len + 4 + sig_len);
    // Signed: client random, server random, parameters.
    std::vector<uint8_t> tbs(sc_->tls_state.client_random, sc_->tls_state.client_random + 32);
    tbs.insert(tbs.end(), sc_->tls_state.server_random, sc_->tls_state.server_random + 32);
    tbs.insert(tbs.end(), m.begin(), m.begin() + params_len);
    const size_t tbs_len = tbs.size();
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EXPECT_EQ(1, EVP_DigestVerifyInit_by_name(md, nullptr, "SHA256", nullptr, nullptr, key, nullptr));
    EXPECT_EQ(1, EVP_DigestVerify(md, m.data() + params_len + 4, sig_len, tbs.data(), tbs_len));
    tbs[70] ^= 1;
    EXPECT_NE(1, EVP_DigestVerify(md, m.data() + params_len + 4, sig_len, tbs.data(), tbs_len));
    EVP_MD_CTX_free(md);
    EVP_PKEY_release(key);
}

// DHE-PSK (unsigned): the empty identity hint, then p, g and Ys, each
// with a 2-byte length, Ys as long as p.  The parameters come from a
// finite-field group shared with the client, else from the automatic
// choice when it is on; neither is an internal error, and configured
// parameters the security level refuses are "dh key too small".
TEST_F(ServerWriteTest, DheServerKeyExchangeParameters) {
    struct Case {
        const char *what;
        std::vector<uint16_t> client_groups;
        bool automatic;
        int p_bytes;  // 0: refused
        uint32_t group;
    };
    const Case kCases[] = {
        {"shared ffdhe2048", {23, 256}, false, 256, 256},
        {"shared ffdhe3072 (the client's first finite-field group)", {258, 257, 256}, false, 384, 257},
        {"no shared group, automatic parameters", {23}, true, 0, 0},
        {"no shared group, nothing configured", {23}, false, -1, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        use(kvrl::ssl::m_tls12_server);
        SSL_control(s_, 124, TLS1_2_VERSION, nullptr);
        SSL_control(s_, 92, 0, const_cast<char *>("P-256:ffdhe2048:ffdhe3072"));
        sc_->tls_state.new_suite = ssl3_cipher_by_id(0x030000AA);  // DHE-PSK-AES128-GCM-SHA256
        ASSERT_NE(sc_->tls_state.new_suite, nullptr);
        SSL_SESSION_release(sc_->session);
        sc_->session = SSL_SESSION_create();
        EVP_PKEY_release(sc_->tls_state.own_ephemeral_key);
        sc_->tls_state.own_ephemeral_key = nullptr;
        sc_->handshake_machine.flow = MSG_FLOW_UNSET;
        sc_->kex.fatal_alert = 0;
        kvrl::ssl::own_cert(sc_)->dh_params_auto = c.automatic ? 1 : 0;
        std::vector<uint16_t> g = c.client_groups;
        KOVREL_free(sc_->tls_state.peer_supported_groups);
        sc_->tls_state.peer_supported_groups = static_cast<uint16_t *>(KOVREL_malloc(g.size() * sizeof(uint16_t)));
        std::copy(g.begin(), g.end(), sc_->tls_state.peer_supported_groups);
        sc_->tls_state.peer_supported_groups_len = g.size();
        kvrl_pkt_writer_discard(&w_);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        if (c.p_bytes < 0) {
            EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_server_key_exchange(sc_, &w_));
            EXPECT_EQ(AD_INTERNAL_ERROR, alert());
            EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_MISSING_TMP_DH_KEY}), take_reason());
            continue;
        }
        ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_server_key_exchange(sc_, &w_));
        const std::vector<uint8_t> m = written();
        ASSERT_GE(m.size(), 2u + 2 + 2);
        EXPECT_EQ(0, m[0]);  // no identity hint
        EXPECT_EQ(0, m[1]);
        size_t at = 2;
        std::vector<size_t> lens;
        while (at + 2 <= m.size()) {
            const size_t n = (size_t(m[at]) << 8) | m[at + 1];
            ASSERT_LE(at + 2 + n, m.size());
            lens.push_back(n);
            at += 2 + n;
        }
        EXPECT_EQ(m.size(), at) << "three numbers and nothing after them (unsigned)";
        ASSERT_EQ(3u, lens.size());
        if (c.p_bytes > 0) {
            EXPECT_EQ(size_t(c.p_bytes), lens[0]);
        } else {
            EXPECT_GE(lens[0], 128u);
        }
        EXPECT_EQ(1u, lens[1]) << "g = 2";
        EXPECT_EQ(lens[0], lens[2]) << "Ys has the length of p";
        EXPECT_EQ(c.group, sc_->session->kex_group);
        EXPECT_NE(nullptr, sc_->tls_state.own_ephemeral_key);
    }
}

// Configured parameters below the security level's minimum are refused.
TEST_F(ServerWriteTest, WeakConfiguredDhParametersAreRefused) {
    use(kvrl::ssl::m_tls12_server);
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x030000AA);
    ASSERT_NE(sc_->tls_state.new_suite, nullptr);
    sc_->session = SSL_SESSION_create();
    peer_groups({23});
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    ASSERT_NE(p, nullptr);
    KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_BN(bld, "p", p));
    ASSERT_EQ(1, KVRL_PARAM_BLD_push_uint(bld, "g", 2));
    KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_for_name(nullptr, "DH", nullptr);
    EVP_PKEY *dh = nullptr;
    ASSERT_EQ(1, EVP_PKEY_init_fromdata(pctx));
    ASSERT_EQ(1, EVP_PKEY_fromdata(pctx, &dh, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, params));
    EVP_PKEY_CTX_release(pctx);
    KVRL_PARAM_release(params);
    KVRL_PARAM_BLD_release(bld);
    BN_free(p);
    EVP_PKEY_release(sc_->cert->dh_params);
    kvrl::ssl::own_cert(sc_)->dh_params = dh;
    kvrl::ssl::own_cert(sc_)->security_level = 2;  // 112 bits: 2048-bit groups and up
    EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_server_key_exchange(sc_, &w_));
    EXPECT_EQ(AD_HANDSHAKE_FAILURE, alert());
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_DH_KEY_TOO_SMALL}), take_reason());
    EXPECT_EQ(nullptr, sc_->tls_state.own_ephemeral_key);
}

// A fault found by a constructor's or a work step's helper is raised under
// the constructor's or the step's own name.
TEST_F(ServerWriteTest, FaultsNameTheirOperation) {
    use(kvrl::ssl::m_tls12_server);
    auto fresh = [this] {
        SSL_SESSION_release(sc_->session);
        sc_->session = SSL_SESSION_create();
        EVP_PKEY_release(sc_->tls_state.own_ephemeral_key);
        sc_->tls_state.own_ephemeral_key = nullptr;
        sc_->handshake_machine.flow = MSG_FLOW_UNSET;
        sc_->kex.fatal_alert = 0;
        ERR_clear_all();
    };
    auto raised_in = [] {
        const char *func = nullptr;
        ERR_peek_oldest_func(&func);
        std::string f = func != nullptr ? func : "";
        ERR_clear_all();
        return f;
    };
    fresh();
    sc_->tls_state.handshake_key_slot = nullptr;
    EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_server_certificate(sc_, &w_));
    EXPECT_EQ("tls_construct_server_certificate", raised_in());

    fresh();
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x0300C02F);  // ECDHE-RSA-AES128-GCM-SHA256
    peer_groups({23});
    sc_->tls_state.own_sigalg_record = nullptr;
    EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_server_key_exchange(sc_, &w_));
    EXPECT_EQ("tls_construct_server_key_exchange", raised_in());

    fresh();
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x030000AA);  // DHE-PSK-AES128-GCM-SHA256
    kvrl::ssl::own_cert(sc_)->dh_params_auto = 0;
    EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_server_key_exchange(sc_, &w_));
    EXPECT_EQ("tls_construct_server_key_exchange", raised_in());

    // ChangeCipherSpec below 1.3 with a session of another suite.
    fresh();
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x0300C02F);
    sc_->session->cipher = ssl3_cipher_by_id(0x0300C030);
    sc_->handshake_machine.hand_state = HS_SW_CHANGE;
    EXPECT_EQ(WORK_RESULT_ERROR, kvrl_statem_server_pre_work(sc_, WORK_RESULT_MORE_A));
    EXPECT_EQ(AD_INTERNAL_ERROR, alert());
    EXPECT_EQ("kvrl_statem_server_pre_work", raised_in());
}

// The checks of configured DH parameters (present, strong enough) come
// before the one for a key made earlier, which is then kept (not lost
// under a new one) also with a shared group; parameters that are no DH
// parameters give no p, g and public value: internal error.
TEST_F(ServerWriteTest, DheParameterChecksInOrder) {
    use(kvrl::ssl::m_tls12_server);
    EVP_PKEY *weak = nullptr;
    {
        BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
        ASSERT_NE(p, nullptr);
        KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
        ASSERT_EQ(1, KVRL_PARAM_BLD_push_BN(bld, "p", p));
        ASSERT_EQ(1, KVRL_PARAM_BLD_push_uint(bld, "g", 2));
        KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld);
        EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_for_name(nullptr, "DH", nullptr);
        ASSERT_EQ(1, EVP_PKEY_init_fromdata(pctx));
        ASSERT_EQ(1, EVP_PKEY_fromdata(pctx, &weak, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, params));
        EVP_PKEY_CTX_release(pctx);
        KVRL_PARAM_release(params);
        KVRL_PARAM_BLD_release(bld);
        BN_free(p);
    }
    EVP_PKEY *curve = ssl_generate_pkey_group(sc_, 23);
    ASSERT_NE(curve, nullptr);
    struct Case {
        const char *what;
        bool key_made;
        std::vector<uint16_t> groups;
        EVP_PKEY *params;
        int alert;
        int reason;
    } cases[] = {
        {"key made, nothing configured", true, {23}, nullptr, AD_INTERNAL_ERROR, SSL_R_MISSING_TMP_DH_KEY},
        {"key made, weak parameters", true, {23}, weak, AD_HANDSHAKE_FAILURE, SSL_R_DH_KEY_TOO_SMALL},
        {"key made, shared ffdhe2048", true, {256}, nullptr, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR},
        {"P-256 as DH parameters", false, {23}, curve, AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SSL_control(s_, 92, 0, const_cast<char *>("P-256:ffdhe2048"));
        sc_->tls_state.new_suite = ssl3_cipher_by_id(0x030000AA);  // DHE-PSK-AES128-GCM-SHA256
        ASSERT_NE(sc_->tls_state.new_suite, nullptr);
        SSL_SESSION_release(sc_->session);
        sc_->session = SSL_SESSION_create();
        EVP_PKEY_release(sc_->tls_state.own_ephemeral_key);
        sc_->tls_state.own_ephemeral_key = c.key_made ? ssl_generate_pkey_group(sc_, 23) : nullptr;
        EVP_PKEY *made = sc_->tls_state.own_ephemeral_key;
        sc_->handshake_machine.flow = MSG_FLOW_UNSET;
        sc_->kex.fatal_alert = 0;
        KOVREL_free(sc_->tls_state.peer_supported_groups);
        sc_->tls_state.peer_supported_groups =
            static_cast<uint16_t *>(KOVREL_malloc(c.groups.size() * sizeof(uint16_t)));
        std::copy(c.groups.begin(), c.groups.end(), sc_->tls_state.peer_supported_groups);
        sc_->tls_state.peer_supported_groups_len = c.groups.size();
        SSL_CERT *cert = kvrl::ssl::own_cert(sc_);
        cert->dh_params_auto = 0;
        cert->security_level = 2;
        EVP_PKEY_release(cert->dh_params);
        cert->dh_params = c.params;
        if (c.params != nullptr) {
            ASSERT_EQ(1, EVP_PKEY_add_ref(c.params));
        }
        kvrl_pkt_writer_discard(&w_);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_server_key_exchange(sc_, &w_));
        EXPECT_EQ(c.alert, alert());
        EXPECT_EQ((Reason{ERR_LIB_SSL, c.reason}), take_reason());
        if (c.key_made) {
            EXPECT_EQ(made, sc_->tls_state.own_ephemeral_key);
        }
        EVP_PKEY_release(cert->dh_params);
        cert->dh_params = nullptr;
    }
    EVP_PKEY_release(weak);
    EVP_PKEY_release(curve);
}

// A PSK ServerKeyExchange carries only the identity hint; a hint may have
// 256 characters, not 257.
TEST_F(ServerWriteTest, PskIdentityHint) {
    use(kvrl::ssl::m_tls12_server);
    const std::string hint256(256, 'h');
    EXPECT_EQ(0, SSL_use_psk_identity_hint(s_, (hint256 + "h").c_str()));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_DATA_LENGTH_TOO_LONG}), take_reason());
    EXPECT_EQ(0, SSL_CTX_use_psk_identity_hint(ctx_, (hint256 + "h").c_str()));
    EXPECT_EQ((Reason{ERR_LIB_SSL, SSL_R_DATA_LENGTH_TOO_LONG}), take_reason());
    ASSERT_EQ(1, SSL_use_psk_identity_hint(s_, hint256.c_str()));
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x030000A8);  // PSK-AES128-GCM-SHA256
    ASSERT_NE(sc_->tls_state.new_suite, nullptr);
    sc_->session = SSL_SESSION_create();
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_server_key_exchange(sc_, &w_));
    const std::vector<uint8_t> m = written();
    ASSERT_EQ(2u + 256, m.size());
    EXPECT_EQ(1, m[0]);
    EXPECT_EQ(0, m[1]);
    EXPECT_EQ(hint256, std::string(m.begin() + 2, m.end()));
    // A null hint clears it.
    ASSERT_EQ(1, SSL_use_psk_identity_hint(s_, nullptr));
    EXPECT_EQ(nullptr, sc_->cert->psk_identity_hint);
}

// The TLS 1.2 CertificateRequest: certificate types (RSA, DSS, ECDSA
// signing), the signature algorithms, and the client-CA names.
TEST_F(ServerWriteTest, Tls12CertificateRequestLayout) {
    use(kvrl::ssl::m_tls12_server);
    const ssl_cert_test::Pki &pki = ssl_cert_test::Pki::get();
    X509 *ca = pki.cert("p256.pem");
    ASSERT_NE(ca, nullptr);
    ASSERT_EQ(1, SSL_append_client_CA(s_, ca));
    const int name_len = i2d_X509_NAME(X509_get0_subject(ca), nullptr);
    X509_free(ca);
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_certificate_request(sc_, &w_));
    const std::vector<uint8_t> m = written();
    ASSERT_GE(m.size(), 4u);
    ASSERT_EQ(3, m[0]);
    EXPECT_EQ(1, m[1]);
    EXPECT_EQ(2, m[2]);
    EXPECT_EQ(64, m[3]);
    size_t at = 4;
    ASSERT_GE(m.size(), at + 2);
    const size_t sig_len = (size_t(m[at]) << 8) | m[at + 1];
    EXPECT_GT(sig_len, 0u);
    EXPECT_EQ(0u, sig_len % 2);
    at += 2 + sig_len;
    ASSERT_GE(m.size(), at + 2);
    const size_t cas_len = (size_t(m[at]) << 8) | m[at + 1];
    EXPECT_EQ(m.size(), at + 2 + cas_len);
    EXPECT_EQ(size_t(2 + name_len), cas_len);
    EXPECT_EQ(1, sc_->tls_state.certificate_requested);
    EXPECT_EQ(1, sc_->cert_request_count);
}

// ---- NewSessionTicket ----

// TLS 1.3: a stateful ticket is the session id; two tickets carry nonces n
// and n+1, fresh age_add values and distinct ids; the lifetime is capped
// at a week.
TEST_F(ServerWriteTest, StatefulTls13Tickets) {
    ASSERT_EQ(1, SSL_CTX_set_session_id_generator(ctx_, numbered_session_id));
    SSL_CTX_store_new_session_cb(ctx_, count_new_session);
    sc_->options |= kvrl::srvr::opt_no_ticket;
    sc_->session = SSL_SESSION_create();
    sc_->session->timeout = 30ull * 86400 * kvrl::ssl::ns_per_second;
    sc_->tls_state.new_suite = ssl3_cipher_by_id(0x03001301);
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < 2; ++i) {
        KVRL_PKT_WRITER w{};
        BUF_MEM *b = BUF_MEM_create();
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, b));
        ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_new_session_ticket(sc_, &w));
        size_t n = 0;
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w));
        ASSERT_EQ(1, kvrl_pkt_writer_total(&w, &n));
        msgs.emplace_back(reinterpret_cast<uint8_t *>(b->data), reinterpret_cast<uint8_t *>(b->data) + n);
        BUF_MEM_release(b);
    }
    for (size_t i = 0; i < 2; ++i) {
        const std::vector<uint8_t> &m = msgs[i];
        // lifetime 4, age_add 4, nonce 1+8, ticket 2+32, then an empty
        // extensions block (no early data offered).
        ASSERT_EQ(4u + 4 + 9 + 2 + 32 + 2, m.size());
        EXPECT_EQ(604800u, kvrl::load_be32(m.data()));
        EXPECT_EQ(8, m[8]);
        EXPECT_EQ(i, kvrl::load_be64(m.data() + 9));
        EXPECT_EQ(32, (m[17] << 8) | m[18]);
        EXPECT_EQ(std::vector<uint8_t>(32, static_cast<uint8_t>(i + 1)),
                  std::vector<uint8_t>(m.begin() + 19, m.begin() + 51));
        EXPECT_EQ(0, (m[51] << 8) | m[52]);
    }
    EXPECT_NE(std::vector<uint8_t>(msgs[0].begin() + 4, msgs[0].begin() + 8),
              std::vector<uint8_t>(msgs[1].begin() + 4, msgs[1].begin() + 8));
    EXPECT_EQ(2u, sc_->sent_tickets);
    EXPECT_EQ(2u, sc_->next_ticket_nonce);
    EXPECT_EQ(2, g_cached_sessions);
}

// TLS 1.3 stateless tickets: each ticket's session id, age_add and IV are
// fresh random values, none of them a repeat or a part of another, within
// one ticket or across two.
TEST_F(ServerWriteTest, Tls13TicketRandomsAreDistinct) {
    sc_->session = SSL_SESSION_create();
    sc_->session->ssl_version = TLS1_3_VERSION;
    sc_->session->cipher = ssl3_cipher_by_id(0x03001301);
    sc_->session->cipher_code = 0x03001301;
    sc_->session->timeout = 7200ull * kvrl::ssl::ns_per_second;
    sc_->tls_state.new_suite = sc_->session->cipher;
    using Bytes = std::vector<uint8_t>;
    std::vector<Bytes> values;  // per ticket: the id, age_add, IV
    for (int i = 0; i < 2; ++i) {
        KVRL_PKT_WRITER w{};
        BUF_MEM *b = BUF_MEM_create();
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w, b));
        ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_new_session_ticket(sc_, &w));
        size_t n = 0;
        ASSERT_EQ(1, kvrl_pkt_writer_finish(&w));
        ASSERT_EQ(1, kvrl_pkt_writer_total(&w, &n));
        const Bytes m(reinterpret_cast<uint8_t *>(b->data), reinterpret_cast<uint8_t *>(b->data) + n);
        BUF_MEM_release(b);
        // lifetime 4, age_add 4, nonce 1+8, ticket 2+: key name 16, IV 16.
        ASSERT_GT(m.size(), 19u + 32);
        ASSERT_EQ(32u, sc_->session->session_id_length);
        EXPECT_EQ(kvrl::load_be32(m.data() + 4), sc_->session->tlsext_tick_age_add);
        values.emplace_back(sc_->session->session_id, sc_->session->session_id + 32);
        values.emplace_back(m.begin() + 4, m.begin() + 8);
        values.emplace_back(m.begin() + 19 + 16, m.begin() + 19 + 32);
    }
    // No 4-byte window of one value appears in another (2^-32 at most per
    // pair of windows by chance).
    for (size_t a = 0; a < values.size(); ++a) {
        for (size_t b = 0; b < values.size(); ++b) {
            if (a == b) {
                continue;
            }
            for (size_t i = 0; i + 4 <= values[a].size(); i += 4) {
                const auto at =
                    std::search(values[b].begin(), values[b].end(), values[a].begin() + i, values[a].begin() + i + 4);
                EXPECT_EQ(values[b].end(), at) << "value " << a << " bytes " << i << " appear in value " << b;
            }
        }
    }
    EXPECT_EQ(2u, sc_->sent_tickets);
}

namespace {
// A ticket-generation callback that gives the session a lifetime of 0.
int zero_lifetime(SSL *s, void *) { return SSL_SESSION_store_timeout(SSL_get_current_session(s), 0); }

// The DER session inside a built-in TLS 1.2 stateless ticket message
// (lifetime, length, key name, IV, state, MAC), opened with the keys.
std::vector<uint8_t> ticket_plaintext(const SSL_CTX *ctx, const std::vector<uint8_t> &m) {
    if (m.size() < 6 + 64) {
        return {};
    }
    const size_t enc_len = ((size_t(m[4]) << 8) | m[5]) - 64;
    const uint8_t *t = m.data() + 6;
    EVP_CIPHER_CTX *cctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> plain(enc_len + 16);
    int n1 = 0, n2 = 0;
    const bool ok = EVP_DecryptInit_ex(cctx, ctx->ticket_cipher, nullptr, ctx->ticket_keys + 32, t + 16) == 1 &&
                    EVP_DecryptUpdate(cctx, plain.data(), &n1, t + 32, static_cast<int>(enc_len)) == 1 &&
                    EVP_DecryptFinal_ex(cctx, plain.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(cctx);
    plain.resize(ok ? size_t(n1 + n2) : 0);
    return plain;
}
}  // namespace

// A stateless ticket encrypts the record of a session decoded from the
// session's own: a record that does not decode is an internal error, and
// the decoded copy is what goes out even where it encodes longer (a
// lifetime of 0, set here by the ticket-generation callback, reads back as
// the default one).
TEST_F(ServerWriteTest, StatelessTicketCarriesTheDecodedCopy) {
    use(kvrl::ssl::m_tls12_server);
    struct Case {
        const char *what;
        int32_t version;
        bool zero_lifetime;
        bool written;
    } cases[] = {
        {"lifetime 0", TLS1_2_VERSION, true, true},
        {"a version the record does not take", 0x0200, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(1, SSL_CTX_set_ticket_callbacks(ctx_, c.zero_lifetime ? zero_lifetime : nullptr, nullptr, nullptr));
        SSL_SESSION_release(sc_->session);
        sc_->session = SSL_SESSION_create();
        sc_->session->ssl_version = c.version;
        sc_->session->cipher = ssl3_cipher_by_id(0x0300C02F);
        sc_->session->cipher_code = 0x0300C02F;
        sc_->session->master_key_length = 48;
        sc_->handshake_machine.flow = MSG_FLOW_UNSET;
        sc_->kex.fatal_alert = 0;
        kvrl_pkt_writer_discard(&w_);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        if (!c.written) {
            EXPECT_EQ(CONSTRUCT_ERROR, tls_construct_new_session_ticket(sc_, &w_));
            EXPECT_EQ(AD_INTERNAL_ERROR, alert());
            // After the decoder's own complaint.
            const char *func = nullptr;
            const uint32_t code = ERR_peek_newest_func(&func);
            EXPECT_EQ((Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}), (Reason{ERR_CODE_LIB(code), ERR_CODE_REASON(code)}));
            EXPECT_STREQ("construct_stateless_ticket", func);
            ERR_clear_all();
            continue;
        }
        ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_new_session_ticket(sc_, &w_));
        EXPECT_EQ(0u, sc_->session->timeout);
        const std::vector<uint8_t> plain = ticket_plaintext(ctx_, written());
        ASSERT_FALSE(plain.empty());
        // The session's record read back and written again.
        const int n = ssl_session_encode_der(sc_->session, nullptr);
        ASSERT_GT(n, 0);
        std::vector<uint8_t> own(static_cast<size_t>(n));
        unsigned char *out = own.data();
        ASSERT_EQ(n, ssl_session_encode_der(sc_->session, &out));
        const unsigned char *in = own.data();
        SSL_SESSION *copy = d2i_SSL_SESSION_ex(nullptr, &in, n, nullptr, nullptr);
        ASSERT_NE(nullptr, copy);
        std::vector<uint8_t> want(static_cast<size_t>(ssl_session_encode_der(copy, nullptr)));
        out = want.data();
        ASSERT_EQ(int(want.size()), ssl_session_encode_der(copy, &out));
        SSL_SESSION_release(copy);
        EXPECT_GT(want.size(), own.size());
        EXPECT_EQ(want, plain);
    }
}

// The lifetime hint is the session's lifetime in whole seconds, 0 when the
// session was resumed, and the field's largest value for a lifetime beyond
// it (not the lifetime wrapped round).
TEST_F(ServerWriteTest, Tls12TicketLifetimeHints) {
    use(kvrl::ssl::m_tls12_server);
    struct Case {
        uint64_t seconds;
        int resumed;
        uint32_t hint;
    } cases[] = {{7200, 0, 7200}, {7200, 1, 0}, {(1ull << 32) + 5, 0, 0xFFFFFFFFu}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        SSL_SESSION_release(sc_->session);
        sc_->session = SSL_SESSION_create();
        sc_->session->ssl_version = TLS1_2_VERSION;
        sc_->session->cipher = ssl3_cipher_by_id(0x0300C02F);
        sc_->session->cipher_code = 0x0300C02F;
        sc_->session->master_key_length = 48;
        sc_->session->timeout = c.seconds * kvrl::ssl::ns_per_second;
        sc_->session_reused = c.resumed;
        kvrl_pkt_writer_discard(&w_);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_new_session_ticket(sc_, &w_));
        const std::vector<uint8_t> m = written();
        ASSERT_GT(m.size(), 6u);
        EXPECT_EQ(c.hint, kvrl::load_be32(m.data()));
    }
}

// A TLS 1.3 ticket takes from the public generator, in this order, the new
// session id, then age_add, then (built-in stateless ticket) the IV; a
// stateful ticket draws no IV.
TEST_F(ServerWriteTest, Tls13TicketDrawsIdThenAgeAddThenIv) {
    for (const bool stateful : {true, false}) {
        SCOPED_TRACE(stateful ? "stateful" : "stateless");
        // Bytes counting up from 0 or 0x80: the stateful ticket's session
        // stays in the cache, which a second id of the same bytes would
        // meet.
        std::vector<uint8_t> stream(128);
        for (size_t i = 0; i < stream.size(); ++i) {
            stream[i] = static_cast<uint8_t>(i + (stateful ? 0 : 0x80));
        }
        EVP_RAND *r = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
        ASSERT_NE(r, nullptr);
        EVP_RAND_CTX *gen = EVP_RAND_CTX_new(r, nullptr);
        EVP_RAND_free(r);
        ASSERT_NE(gen, nullptr);
        unsigned int strength = 256;
        KVRL_PARAM p[] = {KVRL_PARAM_make_uint("strength", &strength),
                          KVRL_PARAM_make_octet_string("test_entropy", stream.data(), stream.size()),
                          KVRL_PARAM_make_end()};
        ASSERT_EQ(1, EVP_RAND_instantiate(gen, 0, 0, nullptr, 0, p));
        ASSERT_EQ(1, RAND_set0_public(nullptr, gen));
        if (stateful) {
            sc_->options |= kvrl::srvr::opt_no_ticket;
        } else {
            sc_->options &= ~kvrl::srvr::opt_no_ticket;
        }
        SSL_SESSION_release(sc_->session);
        sc_->session = SSL_SESSION_create();
        sc_->session->ssl_version = TLS1_3_VERSION;
        sc_->session->cipher = ssl3_cipher_by_id(0x03001301);
        sc_->session->cipher_code = 0x03001301;
        sc_->session->timeout = 7200ull * kvrl::ssl::ns_per_second;
        sc_->tls_state.new_suite = sc_->session->cipher;
        sc_->sent_tickets = 0;
        kvrl_pkt_writer_discard(&w_);
        ASSERT_EQ(1, kvrl_pkt_writer_init_buffer(&w_, buf_));
        ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_new_session_ticket(sc_, &w_));
        const std::vector<uint8_t> m = written();
        ASSERT_EQ(32u, sc_->session->session_id_length);
        EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + 32),
                  std::vector<uint8_t>(sc_->session->session_id, sc_->session->session_id + 32));
        ASSERT_GT(m.size(), 19u + 32);
        EXPECT_EQ(kvrl::load_be32(stream.data() + 32), kvrl::load_be32(m.data() + 4));
        if (stateful) {
            EXPECT_EQ(0, std::memcmp(m.data() + 19, sc_->session->session_id, 32));
        } else {
            // key name (16), then the IV.
            EXPECT_EQ(std::vector<uint8_t>(stream.begin() + 36, stream.begin() + 52),
                      std::vector<uint8_t>(m.begin() + 19 + 16, m.begin() + 19 + 32));
        }
    }
}

// A built-in stateless ticket is key name, IV, the encrypted session (a
// multiple of the block) and the HMAC-SHA256 tag.
TEST_F(ServerWriteTest, StatelessTicketLayout) {
    use(kvrl::ssl::m_tls12_server);
    sc_->session = SSL_SESSION_create();
    sc_->session->ssl_version = TLS1_2_VERSION;
    sc_->session->cipher = ssl3_cipher_by_id(0x0300C02F);
    sc_->session->cipher_code = 0x0300C02F;
    sc_->session->master_key_length = 48;
    sc_->session->timeout = 7200ull * kvrl::ssl::ns_per_second;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_new_session_ticket(sc_, &w_));
    const std::vector<uint8_t> m = written();
    ASSERT_GE(m.size(), 6u);
    EXPECT_EQ(7200u, kvrl::load_be32(m.data()));
    const size_t ticket_len = (size_t(m[4]) << 8) | m[5];
    ASSERT_EQ(m.size(), 6 + ticket_len);
    ASSERT_GT(ticket_len, 16u + 16 + 32);
    EXPECT_EQ(0, std::memcmp(m.data() + 6, ctx_->ticket_key_name, 16));
    const size_t enc_len = ticket_len - 16 - 16 - 32;
    EXPECT_EQ(0u, enc_len % 16);

    // The context's keys open it: HMAC-SHA256 over name, IV and state with
    // the first key, AES-256-CBC with the second; the state is the session.
    const uint8_t *t = m.data() + 6;
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ASSERT_NE(hmac, nullptr);
    EVP_MAC_CTX *mctx = EVP_MAC_CTX_new(hmac);
    KVRL_PARAM params[2] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>("SHA256"), 0),
                            KVRL_PARAM_make_end()};
    uint8_t tag[32];
    size_t tag_len = 0;
    ASSERT_EQ(1, EVP_MAC_init(mctx, ctx_->ticket_keys, 32, params));
    ASSERT_EQ(1, EVP_MAC_update(mctx, t, 32 + enc_len));
    ASSERT_EQ(1, EVP_MAC_final(mctx, tag, &tag_len, sizeof tag));
    EXPECT_EQ(0, std::memcmp(tag, t + 32 + enc_len, 32));
    EVP_MAC_CTX_free(mctx);
    EVP_MAC_free(hmac);
    EVP_CIPHER_CTX *cctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> plain(enc_len + 16);
    int n1 = 0, n2 = 0;
    ASSERT_EQ(1, EVP_DecryptInit_ex(cctx, ctx_->ticket_cipher, nullptr, ctx_->ticket_keys + 32, t + 16));
    ASSERT_EQ(1, EVP_DecryptUpdate(cctx, plain.data(), &n1, t + 32, static_cast<int>(enc_len)));
    ASSERT_EQ(1, EVP_DecryptFinal_ex(cctx, plain.data() + n1, &n2));
    EVP_CIPHER_CTX_free(cctx);
    const unsigned char *in = plain.data();
    SSL_SESSION *back = d2i_SSL_SESSION_ex(nullptr, &in, n1 + n2, nullptr, nullptr);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(0x0300C02Fu, back->cipher_code);
    EXPECT_EQ(48u, back->master_key_length);
    SSL_SESSION_release(back);
}

int refuse_ticket_key(SSL *, unsigned char *, unsigned char *, void *, void *, int) { return 0; }

// A ticket-key callback answering 0: TLS 1.2 sends lifetime 0 and an empty
// ticket (RFC 5077 section 3.3); TLS 1.3 sends nothing, yet the ticket
// counts as sent so that the series ends.
TEST_F(ServerWriteTest, TicketKeyCallbackRefuses) {
    ctx_->ticket_key_cb = refuse_ticket_key;
    use(kvrl::ssl::m_tls12_server);
    sc_->session = SSL_SESSION_create();
    sc_->session->ssl_version = TLS1_2_VERSION;
    sc_->session->cipher = ssl3_cipher_by_id(0x0300C02F);
    sc_->session->cipher_code = 0x0300C02F;
    sc_->session->master_key_length = 48;
    sc_->session->timeout = 7200ull * kvrl::ssl::ns_per_second;
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_new_session_ticket(sc_, &w_));
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, 0, 0}), written());

    TearDown();
    SetUp();
    ctx_->ticket_key_cb = refuse_ticket_key;
    sc_->session = SSL_SESSION_create();
    sc_->session->ssl_version = TLS1_3_VERSION;
    sc_->session->cipher = ssl3_cipher_by_id(0x03001301);
    sc_->session->cipher_code = 0x03001301;
    sc_->tls_state.new_suite = sc_->session->cipher;
    EXPECT_EQ(CONSTRUCT_DONT_SEND, tls_construct_new_session_ticket(sc_, &w_));
    EXPECT_EQ(1u, sc_->sent_tickets);
    EXPECT_EQ(1u, sc_->next_ticket_nonce);
}

}  // namespace
