// The external QUIC stack interface: the test plays an application with
// a QUIC stack of its own, reduced to what the handshake needs.  It carries
// the CRYPTO bytes of two plain TLS connections between them in memory,
// level by level, and keeps what the callbacks handed over.
#include <kovrel/core.h>
#include <kovrel/err.h>
#include <kovrel/gen/reasons.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_cipher.h>

#include "platform/host/emul68k.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr unsigned char kAlpn[] = {2, 'h', '3'};
constexpr int kWantRead = 2;
constexpr int kLevels = 4;

// One end of the application's QUIC connection.
struct Stack {
    SSL *s = nullptr;
    Stack *peer = nullptr;
    uint32_t wlevel = SSL_QUIC_TLS_LEVEL_INITIAL;
    uint32_t rlevel = SSL_QUIC_TLS_LEVEL_INITIAL;
    std::array<std::vector<unsigned char>, kLevels> in;  // CRYPTO bytes received, per level
    std::array<size_t, kLevels> in_off{};                // of them released
    std::array<size_t, kLevels> sent{};
    uint32_t handed_level = 0;
    size_t handed = 0;
    std::array<std::array<std::vector<unsigned char>, 2>, kLevels> secret;
    std::array<std::array<int, 2>, kLevels> yields{};
    std::vector<unsigned char> peer_tp;
    int tp_calls = 0;
    int alert = -1;
    bool refuse_tp = false;
    // Calls per callback set (the table they came from), and calls that
    // got another object than this end's.
    std::array<int, 2> calls_by_set{};
    int wrong_object = 0;
};

Stack *stack_of(SSL *s, void *arg, int set) {
    auto *st = static_cast<Stack *>(arg);
    ++st->calls_by_set[set];
    if (s != st->s) {
        ++st->wrong_object;
    }
    return st;
}

template <int Set>
int on_send(SSL *s, const unsigned char *buf, size_t len, size_t *consumed, void *arg) {
    Stack *st = stack_of(s, arg, Set);
    auto &to = st->peer->in[st->wlevel];
    to.insert(to.end(), buf, buf + len);
    st->sent[st->wlevel] += len;
    *consumed = len;
    return 1;
}

template <int Set>
int on_recv(SSL *s, const unsigned char **buf, size_t *len, void *arg) {
    Stack *st = stack_of(s, arg, Set);
    const uint32_t l = st->rlevel;
    *buf = st->in[l].data() + st->in_off[l];
    *len = st->in[l].size() - st->in_off[l];
    st->handed_level = l;
    st->handed = *len;
    return 1;
}

template <int Set>
int on_release(SSL *s, size_t len, void *arg) {
    Stack *st = stack_of(s, arg, Set);
    if (len != st->handed) {
        return 0;
    }
    st->in_off[st->handed_level] += len;
    st->handed = 0;
    return 1;
}

template <int Set>
int on_secret(SSL *s, uint32_t level, int dir, const unsigned char *secret, size_t len, void *arg) {
    Stack *st = stack_of(s, arg, Set);
    if (level >= kLevels || (dir != SSL_QUIC_TLS_DIR_READ && dir != SSL_QUIC_TLS_DIR_WRITE)) {
        return 0;
    }
    st->secret[level][dir].assign(secret, secret + len);
    ++st->yields[level][dir];
    (dir == SSL_QUIC_TLS_DIR_WRITE ? st->wlevel : st->rlevel) = level;
    return 1;
}

template <int Set>
int on_tp(SSL *s, const unsigned char *p, size_t len, void *arg) {
    Stack *st = stack_of(s, arg, Set);
    ++st->tp_calls;
    st->peer_tp.assign(p, p + len);
    return st->refuse_tp ? 0 : 1;
}

template <int Set>
int on_alert(SSL *s, unsigned char code, void *arg) {
    stack_of(s, arg, Set)->alert = code;
    return 1;
}

// The alert callback as 68k code: (object, alert, argument) on the
// emulated stack, as a 68k compiler passes them.
uint32_t m68k_on_alert(hostos::M68kCpu &cpu) {
    auto *s = reinterpret_cast<SSL *>(hostos::m68k_to_native(cpu.stack_arg(0)));
    const auto code = static_cast<unsigned char>(cpu.stack_arg(1));
    return static_cast<uint32_t>(
        on_alert<0>(s, code, reinterpret_cast<void *>(hostos::m68k_to_native(cpu.stack_arg(2)))));
}

template <class F>
KVRL_DISPATCH entry(int id, F f) {
    return KVRL_DISPATCH{id, reinterpret_cast<void (*)(void)>(f)};
}

// A complete table of one callback set, without the identifiers listed in
// `leave_out`.
template <int Set>
std::vector<KVRL_DISPATCH> table_of(std::initializer_list<int> leave_out = {}) {
    std::vector<KVRL_DISPATCH> t = {
        entry(KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_SEND, on_send<Set>),
        entry(KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_RECV_RCD, on_recv<Set>),
        entry(KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_RELEASE_RCD, on_release<Set>),
        entry(KVRL_FUNC_SSL_QUIC_TLS_YIELD_SECRET, on_secret<Set>),
        entry(KVRL_FUNC_SSL_QUIC_TLS_GOT_TRANSPORT_PARAMS, on_tp<Set>),
        entry(KVRL_FUNC_SSL_QUIC_TLS_ALERT, on_alert<Set>),
    };
    for (int id : leave_out) {
        std::erase_if(t, [id](const KVRL_DISPATCH &d) { return d.function_id == id; });
    }
    t.push_back(KVRL_DISPATCH{0, nullptr});
    return t;
}

int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
              void *) {
    for (unsigned int i = 0; i + 3 <= inlen; i += 1u + in[i]) {
        if (in[i] == 2 && std::memcmp(in + i + 1, "h3", 2) == 0) {
            *out = in + i + 1;
            *outlen = 2;
            return 0;
        }
    }
    return 2;
}

// The reason and raising function of the newest error, then a clear queue.
struct Raised {
    int lib = 0;
    int reason = 0;
    std::string func;
};
Raised take_error() {
    const char *func = nullptr;
    const uint32_t code = ERR_peek_newest_func(&func);
    Raised r{ERR_CODE_LIB(code), ERR_CODE_REASON(code), func != nullptr ? func : ""};
    ERR_clear_all();
    return r;
}

class ExternalQuicStack : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ERR_clear_all();
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(sctx_, nullptr);
        ASSERT_NE(cctx_, nullptr);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_alpn_choose_callback(sctx_, choose_h3, nullptr);
        ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx_, kAlpn, sizeof kAlpn));
    }
    void TearDown() override {
        drop_pair();
        SSL_CTX_release(cctx_);
        SSL_CTX_release(sctx_);
        ERR_clear_all();
    }

    // The QUIC connection closes cleanly: QUIC has no close_notify, so the
    // application tells the TLS connections, which then keep their
    // sessions resumable.
    void drop_pair() {
        for (Stack *st : {&client_, &server_}) {
            if (st->s != nullptr) {
                SSL_set_shutdown_state(st->s, SSL_SHUTDOWN_SENT_FLAG | SSL_SHUTDOWN_RECEIVED_FLAG);
            }
            SSL_release(st->s);
        }
        client_ = Stack();
        server_ = Stack();
    }

    // A fresh pair of connections, not yet set up for QUIC.
    void make_pair(SSL_CTX *cctx = nullptr) {
        drop_pair();
        client_.s = SSL_new(cctx != nullptr ? cctx : cctx_);
        server_.s = SSL_new(sctx_);
        ASSERT_NE(client_.s, nullptr);
        ASSERT_NE(server_.s, nullptr);
        SSL_set_client_role(client_.s);
        SSL_set_server_role(server_.s);
        client_.peer = &server_;
        server_.peer = &client_;
    }

    // Both ends set up with callback set 0 and their transport parameters.
    void setup(const std::vector<KVRL_DISPATCH> &table = table_of<0>()) {
        for (Stack *st : {&client_, &server_}) {
            ASSERT_EQ(1, SSL_set_quic_tls_cbs(st->s, table.data(), st)) << ERR_peek_newest_code();
            const std::vector<unsigned char> &tp = st == &client_ ? kClientTp : kServerTp;
            ASSERT_EQ(1, SSL_set_quic_tls_transport_params(st->s, tp.data(), tp.size()));
        }
    }

    // Runs both ends in turn until both handshakes are done or one fails,
    // and a few turns more: a finished end takes what still arrives
    // (the client's Finished at a server that accepted early data, the
    // tickets at the client) through zero-length reads, as an application
    // does whenever CRYPTO bytes come in.
    bool run(int turns = 40) {
        bool done[2] = {false, false};
        int after = 0;
        for (int i = 0; i < turns && after < 3; ++i) {
            int k = 0;
            for (Stack *st : {&client_, &server_}) {
                unsigned char none = 0;
                const int r = done[k] ? SSL_read(st->s, &none, 0) : SSL_do_handshake(st->s);
                if (!done[k] && r == 1) {
                    done[k] = true;
                } else if (r <= 0 && SSL_classify_result(st->s, r) != kWantRead) {
                    return false;
                }
                ++k;
            }
            after += done[0] && done[1] ? 1 : 0;
        }
        return done[0] && done[1];
    }

    const std::vector<unsigned char> kClientTp = {0x04, 0x04, 0x80, 0x10, 0x00, 0x00};  // initial_max_data
    const std::vector<unsigned char> kServerTp = {0x01, 0x02, 0x67, 0x10};              // max_idle_timeout
    SSL_CTX *sctx_ = nullptr;
    SSL_CTX *cctx_ = nullptr;
    Stack client_, server_;
};

// ---- Handshakes ----

TEST_F(ExternalQuicStack, HandshakeOverTheApplicationsStackYieldsMatchingSecretsAndParameters) {
    make_pair();
    // QUIC has no use for CCM (RFC 9001 section 5.3): offered first by
    // both ends, it is passed over.
    for (Stack *st : {&client_, &server_}) {
        ASSERT_EQ(1, SSL_set_tls13_suite_list(st->s, "TLS_AES_128_CCM_SHA256:TLS_CHACHA20_POLY1305_SHA256"));
    }
    setup();
    ASSERT_TRUE(run()) << ERR_peek_oldest_code();
    // ClientHello and ServerHello at Initial, the rest of both flights at
    // Handshake, nothing at 0-RTT; the server's tickets at 1-RTT.
    EXPECT_GT(client_.sent[SSL_QUIC_TLS_LEVEL_INITIAL], 0u);
    EXPECT_GT(server_.sent[SSL_QUIC_TLS_LEVEL_INITIAL], 0u);
    EXPECT_GT(client_.sent[SSL_QUIC_TLS_LEVEL_HANDSHAKE], 0u);
    EXPECT_GT(server_.sent[SSL_QUIC_TLS_LEVEL_HANDSHAKE], 0u);
    EXPECT_EQ(0u, client_.sent[SSL_QUIC_TLS_LEVEL_EARLY]);
    for (int l = 0; l < kLevels; ++l) {
        EXPECT_EQ(client_.in[l].size(), client_.in_off[l]) << l;
        EXPECT_EQ(server_.in[l].size(), server_.in_off[l]) << l;
    }
    // One secret per direction of Handshake and 1-RTT, each end's write
    // secret the other's read secret; none for Initial (QUIC derives those
    // itself) or 0-RTT.
    for (uint32_t l : {SSL_QUIC_TLS_LEVEL_HANDSHAKE, SSL_QUIC_TLS_LEVEL_APPLICATION}) {
        for (int d : {SSL_QUIC_TLS_DIR_READ, SSL_QUIC_TLS_DIR_WRITE}) {
            EXPECT_EQ(1, client_.yields[l][d]) << l << "/" << d;
            EXPECT_EQ(1, server_.yields[l][d]) << l << "/" << d;
        }
        const auto &cw = client_.secret[l][SSL_QUIC_TLS_DIR_WRITE];
        EXPECT_EQ(32u, cw.size());  // SHA-256
        EXPECT_EQ(cw, server_.secret[l][SSL_QUIC_TLS_DIR_READ]) << l;
        EXPECT_EQ(server_.secret[l][SSL_QUIC_TLS_DIR_WRITE], client_.secret[l][SSL_QUIC_TLS_DIR_READ]) << l;
        EXPECT_NE(cw, server_.secret[l][SSL_QUIC_TLS_DIR_WRITE]) << l;
    }
    EXPECT_NE(client_.secret[2][SSL_QUIC_TLS_DIR_WRITE], client_.secret[3][SSL_QUIC_TLS_DIR_WRITE]);
    for (const Stack *st : {&client_, &server_}) {
        for (int d : {SSL_QUIC_TLS_DIR_READ, SSL_QUIC_TLS_DIR_WRITE}) {
            EXPECT_EQ(0, st->yields[SSL_QUIC_TLS_LEVEL_INITIAL][d]);
            EXPECT_EQ(0, st->yields[SSL_QUIC_TLS_LEVEL_EARLY][d]);
        }
        // Every callback got its own connection and the argument given.
        EXPECT_EQ(0, st->wrong_object);
        EXPECT_EQ(-1, st->alert);
    }
    // The transport parameters crossed both ways, once each.
    EXPECT_EQ(kClientTp, server_.peer_tp);
    EXPECT_EQ(kServerTp, client_.peer_tp);
    EXPECT_EQ(1, client_.tp_calls);
    EXPECT_EQ(1, server_.tp_calls);
    const unsigned char *alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_result(client_.s, &alpn, &alpn_len);
    ASSERT_EQ(2u, alpn_len);
    EXPECT_EQ(0, std::memcmp(alpn, "h3", 2));
    EXPECT_EQ(TLS1_3_VERSION, SSL_get_protocol_version(client_.s));
    ASSERT_NE(nullptr, SSL_get_session_cipher(client_.s));
    EXPECT_EQ(0x03001303u, SSL_CIPHER_SUITE_get_id(SSL_get_session_cipher(client_.s)));
    EXPECT_NE(nullptr, SSL_get_current_session(client_.s));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(ExternalQuicStack, TransportParametersAreCopiedAndFixedOnceSentUntilReset) {
    make_pair();
    setup();
    // The application's buffer may change or go once the call returns.
    std::vector<unsigned char> tp = {0x03, 0x02, 0x44, 0xb0};
    ASSERT_EQ(1, SSL_set_quic_tls_transport_params(client_.s, tp.data(), tp.size()));
    const std::vector<unsigned char> expected = tp;
    tp.assign(tp.size(), 0xee);
    tp.clear();
    tp.shrink_to_fit();
    ASSERT_EQ(-1, SSL_do_handshake(client_.s));  // ClientHello built
    EXPECT_EQ(0, SSL_set_quic_tls_transport_params(client_.s, kClientTp.data(), kClientTp.size()));
    ASSERT_TRUE(run());
    EXPECT_EQ(expected, server_.peer_tp);

    // A reset connection sends its parameters again: they may change.
    make_pair();
    setup();
    ASSERT_EQ(-1, SSL_do_handshake(client_.s));
    EXPECT_EQ(0, SSL_set_quic_tls_transport_params(client_.s, expected.data(), expected.size()));
    ASSERT_EQ(1, SSL_clear(client_.s));
    EXPECT_EQ(1, SSL_set_quic_tls_transport_params(client_.s, expected.data(), expected.size()));
    ERR_clear_all();
}

// ---- Alerts ----

struct AlertCase {
    const char *name;
    bool untrusted_server;  // the client cannot verify the server
    bool server_refuses_tp;
    bool m68k_callback;  // the failing end's alert callback is 68k code
    bool client_fails;
    int alert;
};

class ExternalQuicStackAlerts : public ExternalQuicStack, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(ExternalQuicStackAlerts, TheFailingEndReportsItsAlert) {
    const AlertCase &c = GetParam();
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(cctx, nullptr);
    ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx, kAlpn, sizeof kAlpn));
    SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
    if (!c.untrusted_server) {
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
    }
    make_pair(cctx);
    SSL_CTX_release(cctx);
    server_.refuse_tp = c.server_refuses_tp;
    std::vector<KVRL_DISPATCH> table = table_of<0>();
    if (c.m68k_callback) {
        for (KVRL_DISPATCH &d : table) {
            if (d.function_id == KVRL_FUNC_SSL_QUIC_TLS_ALERT) {
                d.function = reinterpret_cast<void (*)(void)>(hostos::m68k_register_routine(m68k_on_alert));
            }
        }
    }
    setup(table);
    const uint64_t emulated = hostos::m68k_calls();
    EXPECT_FALSE(run());
    Stack &failing = c.client_fails ? client_ : server_;
    Stack &other = c.client_fails ? server_ : client_;
    EXPECT_EQ(c.alert, failing.alert);
    EXPECT_EQ(-1, other.alert);
    EXPECT_EQ(0, failing.wrong_object);
    EXPECT_EQ(c.m68k_callback ? 1u : 0u, hostos::m68k_calls() - emulated);
    ERR_clear_all();
}

INSTANTIATE_TEST_SUITE_P(Cases, ExternalQuicStackAlerts,
                         ::testing::Values(AlertCase{"UnknownCa", true, false, false, true, 48},
                                           AlertCase{"UnknownCaTo68kCode", true, false, true, true, 48},
                                           AlertCase{"TransportParametersRefused", false, true, false, false, 80}),
                         [](const ::testing::TestParamInfo<AlertCase> &i) { return std::string(i.param.name); });

// ---- 0-RTT ----

TEST_F(ExternalQuicStack, ResumedSessionWithEarlyDataYieldsTheZeroRttSecrets) {
    // A first handshake whose server allows early data leaves the client a
    // session that allows 0-RTT.
    make_pair();
    setup();
    EXPECT_EQ(0, SSL_set_quic_tls_early_data_enabled(client_.s, 1));  // no session to resume
    ASSERT_EQ(1, SSL_set_quic_tls_early_data_enabled(server_.s, 1));
    ASSERT_TRUE(run());
    SSL_SESSION *ss = SSL_acquire_session(client_.s);
    ASSERT_NE(nullptr, ss);
    EXPECT_EQ(0xffffffffu, SSL_SESSION_read_max_early_data(ss));

    make_pair();
    ASSERT_EQ(1, SSL_install_session(client_.s, ss));
    SSL_SESSION_release(ss);
    setup();
    ASSERT_EQ(1, SSL_set_quic_tls_early_data_enabled(client_.s, 1));
    ASSERT_EQ(1, SSL_set_quic_tls_early_data_enabled(server_.s, 1));
    ASSERT_TRUE(run()) << ERR_peek_oldest_code();
    EXPECT_EQ(1, SSL_session_was_reused(client_.s));
    EXPECT_EQ(1, SSL_session_was_reused(server_.s));
    // The client writes 0-RTT with the secret the server reads it with.
    EXPECT_EQ(1, client_.yields[SSL_QUIC_TLS_LEVEL_EARLY][SSL_QUIC_TLS_DIR_WRITE]);
    EXPECT_EQ(1, server_.yields[SSL_QUIC_TLS_LEVEL_EARLY][SSL_QUIC_TLS_DIR_READ]);
    EXPECT_EQ(0, client_.yields[SSL_QUIC_TLS_LEVEL_EARLY][SSL_QUIC_TLS_DIR_READ]);
    EXPECT_EQ(0, server_.yields[SSL_QUIC_TLS_LEVEL_EARLY][SSL_QUIC_TLS_DIR_WRITE]);
    const auto &early = client_.secret[SSL_QUIC_TLS_LEVEL_EARLY][SSL_QUIC_TLS_DIR_WRITE];
    EXPECT_FALSE(early.empty());
    EXPECT_EQ(early, server_.secret[SSL_QUIC_TLS_LEVEL_EARLY][SSL_QUIC_TLS_DIR_READ]);
    EXPECT_EQ(client_.secret[3][SSL_QUIC_TLS_DIR_WRITE], server_.secret[3][SSL_QUIC_TLS_DIR_READ]);
    // QUIC carries no EndOfEarlyData: nothing was written at 0-RTT.
    EXPECT_EQ(0u, client_.sent[SSL_QUIC_TLS_LEVEL_EARLY]);
    // Once the handshake has started the setting is fixed.
    EXPECT_EQ(0, SSL_set_quic_tls_early_data_enabled(server_.s, 0));
}

// ---- Setting the callbacks up again ----

TEST_F(ExternalQuicStack, RepeatedSetUpKeepsTheFirstFunctionsAndTakesTheNewArgument) {
    make_pair();
    Stack decoy;
    const std::vector<KVRL_DISPATCH> first = table_of<0>();
    const std::vector<KVRL_DISPATCH> second = table_of<1>();
    for (Stack *st : {&client_, &server_}) {
        ASSERT_EQ(1, SSL_set_quic_tls_cbs(st->s, first.data(), &decoy));
        ASSERT_EQ(1, SSL_set_quic_tls_cbs(st->s, second.data(), st));
        const std::vector<unsigned char> &tp = st == &client_ ? kClientTp : kServerTp;
        ASSERT_EQ(1, SSL_set_quic_tls_transport_params(st->s, tp.data(), tp.size()));
    }
    ASSERT_TRUE(run());
    for (const Stack *st : {&client_, &server_}) {
        EXPECT_GT(st->calls_by_set[0], 0);
        EXPECT_EQ(0, st->calls_by_set[1]);
        EXPECT_EQ(0, st->wrong_object);
    }
    EXPECT_EQ(kClientTp, server_.peer_tp);
    EXPECT_EQ(kServerTp, client_.peer_tp);
    EXPECT_EQ(0, decoy.calls_by_set[0] + decoy.calls_by_set[1]);
}

// An incomplete table is refused, but what it had stays stored: a later
// table only fills the slots still empty.
TEST_F(ExternalQuicStack, IncompleteTableIsRefusedAndALaterTableCompletesIt) {
    struct Case {
        const char *name;
        std::vector<KVRL_DISPATCH> table;
        bool set0_called;  // whether the stored part of set 0 runs later
    };
    const std::vector<Case> cases = {
        {"without crypto send", table_of<0>({KVRL_FUNC_SSL_QUIC_TLS_CRYPTO_SEND}), true},
        {"without yield secret", table_of<0>({KVRL_FUNC_SSL_QUIC_TLS_YIELD_SECRET}), true},
        {"only an end", {KVRL_DISPATCH{0, nullptr}}, false},
        {"a null function",
         [] {
             auto t = table_of<0>();
             t[4].function = nullptr;  // got transport parameters
             return t;
         }(),
         true},
    };
    const std::vector<KVRL_DISPATCH> rest = table_of<1>();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        make_pair();
        Stack other;
        for (Stack *st : {&client_, &server_}) {
            EXPECT_EQ(0, SSL_set_quic_tls_cbs(st->s, c.table.data(), &other));
            const Raised r = take_error();
            EXPECT_EQ(ERR_LIB_SSL, r.lib);
            EXPECT_EQ(SSL_R_MISSING_QUIC_TLS_FUNCTIONS, r.reason);
            EXPECT_EQ("tls_callbacks_from_dispatch", r.func);
            // No glue object yet: the connection is not set up.
            EXPECT_EQ(0, SSL_set_quic_tls_transport_params(st->s, kClientTp.data(), kClientTp.size()));
            EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, take_error().reason);
        }
        setup(rest);
        ASSERT_TRUE(run());
        for (const Stack *st : {&client_, &server_}) {
            EXPECT_EQ(c.set0_called, st->calls_by_set[0] > 0);
            EXPECT_GT(st->calls_by_set[1], 0);  // the missing ones came from the later table
            EXPECT_EQ(0, st->wrong_object);
        }
        EXPECT_EQ(0, other.calls_by_set[0] + other.calls_by_set[1]);
    }
    // A null table is an incomplete one.
    make_pair();
    EXPECT_EQ(0, SSL_set_quic_tls_cbs(client_.s, nullptr, &client_));
    EXPECT_EQ(SSL_R_MISSING_QUIC_TLS_FUNCTIONS, take_error().reason);
}

TEST_F(ExternalQuicStack, FirstEntryOfAnIdentifierCountsAndUnknownOnesAreIgnored) {
    make_pair();
    std::vector<KVRL_DISPATCH> table = table_of<1>();
    // Set 0's functions behind set 1's, and an identifier of no meaning here.
    const std::vector<KVRL_DISPATCH> later = table_of<0>();
    table.insert(table.end() - 1, later.begin(), later.end() - 1);
    table.insert(table.begin(), entry(2007, on_alert<0>));
    table.insert(table.begin(), entry(1, on_alert<0>));
    for (Stack *st : {&client_, &server_}) {
        ASSERT_EQ(1, SSL_set_quic_tls_cbs(st->s, table.data(), st));
    }
    ASSERT_TRUE(run());
    for (const Stack *st : {&client_, &server_}) {
        EXPECT_EQ(0, st->calls_by_set[0]);
        EXPECT_GT(st->calls_by_set[1], 0);
    }
}

TEST_F(ExternalQuicStack, SetUpOnceTheHandshakeStartedIsRefusedAndTheHandshakeGoesOn) {
    make_pair();
    setup();
    ASSERT_EQ(-1, SSL_do_handshake(client_.s));  // ClientHello sent
    const std::vector<KVRL_DISPATCH> second = table_of<1>();
    EXPECT_EQ(0, SSL_set_quic_tls_cbs(client_.s, second.data(), &client_));
    const Raised r = take_error();
    EXPECT_EQ(ERR_LIB_SSL, r.lib);
    EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, r.reason);
    ASSERT_TRUE(run());
    EXPECT_EQ(0, client_.calls_by_set[1]);
    EXPECT_EQ(client_.secret[3][SSL_QUIC_TLS_DIR_WRITE], server_.secret[3][SSL_QUIC_TLS_DIR_READ]);
}

// ---- Refusals ----

TEST_F(ExternalQuicStack, CallsOutsideAPlainTlsConnectionSetUpForQuicAreRefused) {
    SSL_CTX *dctx = SSL_CTX_create(DTLS_client_role_method());
    ASSERT_NE(dctx, nullptr);
    SSL *dtls = SSL_new(dctx);
    ASSERT_NE(dtls, nullptr);
    make_pair();
    const std::vector<KVRL_DISPATCH> table = table_of<0>();
    const unsigned char tp[] = {0x01, 0x01, 0x00};
    struct Case {
        const char *name;
        std::function<int()> call;
        const char *func;
    };
    const std::vector<Case> cases = {
        {"callbacks on DTLS", [&] { return SSL_set_quic_tls_cbs(dtls, table.data(), nullptr); },
         "SSL_set_quic_tls_cbs"},
        {"callbacks on null", [&] { return SSL_set_quic_tls_cbs(nullptr, table.data(), nullptr); },
         "SSL_set_quic_tls_cbs"},
        {"parameters before set-up", [&] { return SSL_set_quic_tls_transport_params(client_.s, tp, sizeof tp); },
         "SSL_set_quic_tls_transport_params"},
        {"parameters on DTLS", [&] { return SSL_set_quic_tls_transport_params(dtls, tp, sizeof tp); },
         "SSL_set_quic_tls_transport_params"},
        {"early data before set-up", [&] { return SSL_set_quic_tls_early_data_enabled(server_.s, 1); },
         "SSL_set_quic_tls_early_data_enabled"},
        {"early data on null", [&] { return SSL_set_quic_tls_early_data_enabled(nullptr, 1); },
         "SSL_set_quic_tls_early_data_enabled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_all();
        EXPECT_EQ(0, c.call());
        const Raised r = take_error();
        EXPECT_EQ(ERR_LIB_SSL, r.lib);
        EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED, r.reason);
        EXPECT_EQ(c.func, r.func);
    }
    SSL_release(dtls);
    SSL_CTX_release(dctx);
}

}  // namespace
