// The QUIC connection object through the TLS API: our client connection
// (SSL_new on a QUIC client context, a datagram BIO on loopback UDP, the
// server's address) against a server port on an engine of its own, in
// blocking and non-blocking mode; the method records and context defaults,
// the object base, the operation context, shutdown, close information, key
// updates, the value table, events, blocking mode and datagram injection.
#include "ssl/quic/quic_obj_local.h"
#include "ssl/quic/quic_token_store.h"

#include "test/ssl/quic/quic_udp.h"
#include "test/support/json.h"

#include <kovrel/err.h>
#include <kovrel/ex_data.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>

#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kAlpn[] = {2, 'h', '3'};
constexpr int kRounds = 3000;

int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
              void *) {
    if (inlen >= 3 && in[0] == 2) {
        *out = in + 1;
        *outlen = 2;
        return 0;
    }
    return 2;
}

// The newest error's reason, with the queue cleared.
int take_reason() {
    const uint32_t c = ERR_peek_newest_code();
    ERR_clear_all();
    return c == 0 ? 0 : ERR_CODE_REASON(c);
}

// The newest error's function name (empty without one).
std::string newest_func() {
    const char *f = nullptr;
    return ERR_peek_newest_func(&f) != 0 && f != nullptr ? std::string(f) : std::string();
}

struct Users {
    SSL_CTX *ctx;
    std::vector<SSL *> made;
};

SSL *new_user(QUIC_CHANNEL *, void *arg) {
    auto *u = static_cast<Users *>(arg);
    SSL *s = SSL_new(u->ctx);
    if (s != nullptr && SSL_add_ref(s) == 1) {
        u->made.push_back(s);
    }
    return s;
}

class QuicConn : public quic_udp::UdpTest {
  protected:
    void SetUp() override {
        UdpTest::SetUp();
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(sctx_, choose_h3, nullptr);
        users_.ctx = sctx_;
        smutex_ = kvrl::sys::mutex_create();
        QUIC_ENGINE_ARGS ea{nullptr, nullptr, smutex_, 0};
        seng_ = kvrl_quic_engine_create(&ea);
        ASSERT_NE(nullptr, seng_);
        QUIC_PORT_ARGS pa{nullptr, new_user, &users_, sctx_, 1, 0};
        sport_ = kvrl_quic_engine_create_port(seng_, &pa);
        ASSERT_NE(nullptr, sport_);
        sbio_ = BIO_new_datagram(udp_socket(&server_udp_, false), BIO_CLOSE_ON_FREE);
        ASSERT_EQ(1, kvrl_quic_port_set_net_rbio(sport_, sbio_));
        ASSERT_EQ(1, kvrl_quic_port_set_net_wbio(sport_, sbio_));
        kvrl_quic_port_set_allow_incoming(sport_, 1);
        cctx_ = SSL_CTX_create(KVRL_QUIC_method_client());
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx_, kAlpn, sizeof kAlpn));
    }
    void TearDown() override {
        for (SSL *c : clients_) {
            SSL_release(c);
        }
        for (QUIC_CHANNEL *ch : schannels_) {
            SSL_CONNECTION *sc = ch->tls != nullptr ? kvrl::ssl::connection_of(ch->tls) : nullptr;
            SSL *user = sc != nullptr ? sc->user_object : nullptr;
            SSL_release(ch->tls);
            ch->tls = nullptr;
            kvrl_quic_channel_free(ch);
            SSL_release(user);
        }
        for (SSL *s : users_.made) {
            SSL_release(s);
        }
        kvrl_quic_port_free(sport_);
        kvrl_quic_engine_free(seng_);
        BIO_free(sbio_);
        kvrl::sys::mutex_free(smutex_);
        SSL_CTX_release(cctx_);
        SSL_CTX_release(sctx_);
        ERR_clear_all();
        UdpTest::TearDown();
    }

    // A client connection with a datagram BIO on a fresh socket and the
    // server's address; blocking off unless asked.
    SSL *client(bool blocking = false, bool with_peer = true, SSL_CTX *ctx = nullptr) {
        SSL *c = SSL_new(ctx != nullptr ? ctx : cctx_);
        EXPECT_NE(nullptr, c);
        if (c == nullptr) {
            return nullptr;
        }
        clients_.push_back(c);
        uint16_t port = 0;
        BIO *b = BIO_new_datagram(udp_socket(&port, false), BIO_CLOSE_ON_FREE);
        EXPECT_EQ(1, SSL_set_bio_pair(c, b, b));
        if (with_peer) {
            BIO_ADDR *to = quic_udp::loopback(server_udp_);
            EXPECT_EQ(1, SSL_set_initial_peer_address(c, to));
            BIO_ADDR_free(to);
        }
        EXPECT_EQ(1, SSL_set_blocking(c, blocking ? 1 : 0));
        return c;
    }

  public:
    void tick_server_now() {
        // Several datagrams may be on their way: a few ticks take them all.
        for (int i = 0; i < 3; ++i) {
            tick_server();
        }
    }

  protected:
    void tick_server() {
        kvrl::sys::mutex_obtain(smutex_);
        (void)kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(seng_), 0);
        if (QUIC_CHANNEL *ch = kvrl_quic_port_pop_incoming(sport_); ch != nullptr) {
            schannels_.push_back(ch);
        }
        kvrl::sys::mutex_release(smutex_);
    }

    // Drives a non-blocking handshake: 1 when done within the bound.
    int handshake(SSL *c) {
        for (int i = 0; i < kRounds; ++i) {
            const int r = SSL_do_handshake(c);
            if (r == 1) {
                return 1;
            }
            if (SSL_classify_result(c, r) != 2) {
                return r;
            }
            tick_server();
            KVRL_pause_ms(1);
        }
        return 0;
    }

    // Ticks both sides until pred holds (bounded).
    template <class Pred>
    bool run_until(SSL *c, Pred pred) {
        for (int i = 0; i < kRounds; ++i) {
            if (pred()) {
                return true;
            }
            (void)SSL_process_events(c);
            tick_server();
            KVRL_pause_ms(1);
        }
        return pred();
    }

    QUIC_CHANNEL *server_channel() {
        kvrl::sys::mutex_obtain(smutex_);
        QUIC_CHANNEL *ch = schannels_.empty() ? nullptr : schannels_.back();
        kvrl::sys::mutex_release(smutex_);
        return ch;
    }

    SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
    kvrl::sys::Mutex *smutex_ = nullptr;
    QUIC_ENGINE *seng_ = nullptr;
    QUIC_PORT *sport_ = nullptr;
    BIO *sbio_ = nullptr;
    uint16_t server_udp_ = 0;
    Users users_;
    std::vector<SSL *> clients_;
    std::vector<QUIC_CHANNEL *> schannels_;
};

QUIC_CONNECTION *qc_of(SSL *s) { return reinterpret_cast<QUIC_CONNECTION *>(s); }

// The library opened, nothing else.
class QuicMethods : public bio_test::BioTest {};
using QuicObjBase = QuicMethods;
using QuicOpContext = QuicMethods;

// ---- Method records, context defaults, object base ----

TEST_F(QuicMethods, RecordsGiveTheirContextsDomainFlagsAndTokenStore) {
    struct Row {
        const SSL_PROTOCOL_METHOD *m;
        uint64_t flags;
        bool store;
    };
    const Row rows[] = {
        {KVRL_QUIC_method_client(), 0x12, true},
        {KVRL_QUIC_method_client2(), 0xE, false},
        {KVRL_QUIC_method_client3(), 0x12, false},
        {KVRL_QUIC_method_server(), 0x12, false},
    };
    for (const Row &r : rows) {
        SSL_CTX *ctx = SSL_CTX_create(r.m);
        ASSERT_NE(nullptr, ctx);
        uint64_t flags = 0;
        EXPECT_EQ(1, SSL_CTX_get_domain_flags(ctx, &flags));
        EXPECT_EQ(r.flags, flags);
        EXPECT_EQ(r.store, ctx->token_store != nullptr);
        EXPECT_EQ(1, SSL_CTX_uses_quic(ctx));
        SSL_CTX_release(ctx);
    }
    // The records differ by identity only where the roles are the same.
    EXPECT_NE(KVRL_QUIC_method_client(), KVRL_QUIC_method_client3());
    EXPECT_EQ(KVRL_QUIC_method_client()->connect, KVRL_QUIC_method_client2()->connect);
    EXPECT_NE(KVRL_QUIC_method_client()->accept, KVRL_QUIC_method_server()->accept);
    SSL_CTX *tls = SSL_CTX_create(TLS_generic_method());
    EXPECT_EQ(0, SSL_CTX_uses_quic(tls));
    SSL_CTX_release(tls);
}

TEST_F(QuicMethods, SlotsRefuseWhatQuicDoesNotDo) {
    const SSL_PROTOCOL_METHOD *m = KVRL_QUIC_method_client();
    // Only suites QUIC can carry are found by their code.
    const unsigned char aes128gcm[2] = {0x13, 0x01}, rsa_gcm[2] = {0x00, 0x9D};
    EXPECT_NE(nullptr, m->cipher_by_bytes(aes128gcm));
    EXPECT_EQ(nullptr, m->cipher_by_bytes(rsa_gcm));
    EXPECT_EQ(0, m->cipher_count());
    EXPECT_EQ(nullptr, m->cipher_by_index(0));
    EXPECT_EQ(0, m->renegotiate_check(nullptr, 0));
    EXPECT_EQ(0, m->reset_connection(nullptr));
    EXPECT_EQ(ERR_R_UNSUPPORTED & ERR_REASON_MASK, take_reason());
    EXPECT_EQ(0, m->init_connection(nullptr));
    EXPECT_EQ(ERR_R_UNSUPPORTED & ERR_REASON_MASK, take_reason());
    // QUIC derives its keys in its own transport: every operation of the
    // key-derivation table refuses, the framing ones too.
    const int undefined = ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED & ERR_REASON_MASK;
    const SSL_ENC_METHOD *enc = m->enc;
    ASSERT_NE(nullptr, enc);
    ASSERT_NE(nullptr, enc->start_message);
    ASSERT_NE(nullptr, enc->finish_message);
    ASSERT_NE(nullptr, enc->send_message);
    unsigned char secret[8];
    size_t secret_len = 0;
    EXPECT_EQ(0, enc->derive_key_block(nullptr));
    EXPECT_EQ(undefined, take_reason());
    EXPECT_EQ(0, enc->derive_master_secret(nullptr, secret, secret, sizeof secret, &secret_len));
    EXPECT_EQ(undefined, take_reason());
    EXPECT_EQ(0, enc->install_direction_keys(nullptr, 0));
    EXPECT_EQ(undefined, take_reason());
    EXPECT_EQ(0u, enc->compute_finished_mac(nullptr, "x", 1, secret));
    EXPECT_EQ(undefined, take_reason());
    EXPECT_EQ(0, enc->map_alert(0));
    EXPECT_EQ(undefined, take_reason());
    EXPECT_EQ(0, enc->export_keys(nullptr, secret, sizeof secret, "x", 1, nullptr, 0, 0));
    EXPECT_EQ(undefined, take_reason());
    EXPECT_EQ(0, enc->start_message(nullptr, nullptr, 1));
    EXPECT_EQ(undefined, take_reason());
    EXPECT_EQ(0, enc->finish_message(nullptr, nullptr, 1));
    EXPECT_EQ(undefined, take_reason());
    EXPECT_EQ(0, enc->send_message(nullptr));
    EXPECT_EQ(undefined, take_reason());
    // The server record makes no connections; the second client record's
    // engines would need a notifier, which this platform cannot make.
    SSL_CTX *sctx = SSL_CTX_create(KVRL_QUIC_method_server());
    EXPECT_EQ(nullptr, SSL_new(sctx));
    EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED & ERR_REASON_MASK, take_reason());
    SSL_CTX_release(sctx);
    SSL_CTX *c2 = SSL_CTX_create(KVRL_QUIC_method_client2());
    EXPECT_EQ(nullptr, SSL_new(c2));
    EXPECT_EQ("create_channel", newest_func());
    EXPECT_EQ(ERR_R_INTERNAL_ERROR & ERR_REASON_MASK, take_reason());
    SSL_CTX_release(c2);
}

TEST_F(QuicMethods, ConnectionIsAQuicObjectWithAnInnerTlsConnection) {
    SSL_CTX *ctx = SSL_CTX_create(KVRL_QUIC_method_client3());
    ASSERT_NE(nullptr, ctx);
    SSL_CTX_add_option_bits(ctx, SSL_OPTION_WIPE_PLAINTEXT | SSL_OPTION_LEGACY_SERVER_CONNECT);
    SSL *c = SSL_new(ctx);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(SSL_KIND_QUIC_CONNECTION, c->type);
    EXPECT_EQ(1, SSL_is_quic_object(c));
    EXPECT_STREQ("QUICv1", SSL_get_protocol_name(c));
    SSL *tls = kvrl_quic_obj_get0_tls_connection(c);
    ASSERT_NE(nullptr, tls);
    EXPECT_EQ(SSL_KIND_CONNECTION, tls->type);
    EXPECT_EQ(reinterpret_cast<SSL_CONNECTION *>(tls), kvrl::ssl::connection_of(c));
    // The inner connection carries the QUIC flags and never the
    // stream-level option; no post-handshake authentication.
    const SSL_CONNECTION *sc = kvrl::ssl::connection_of(c);
    EXPECT_EQ(0x6000u, sc->tls_state.state_flags & 0x6000u);
    EXPECT_EQ(0u, sc->options & SSL_OPTION_WIPE_PLAINTEXT);
    EXPECT_NE(0u, sc->options & SSL_OPTION_LEGACY_SERVER_CONNECT);
    EXPECT_EQ(0, sc->post_handshake_auth_enabled);
    // The connection keeps both for its streams.
    EXPECT_NE(0u, qc_of(c)->default_ssl_options & SSL_OPTION_WIPE_PLAINTEXT);
    // The common part: its own event and port leader, the context's flags.
    const QUIC_OBJ_COMMON &o = qc_of(c)->obj;
    EXPECT_EQ(&o, o.cached_event_leader);
    EXPECT_EQ(&o, o.cached_port_leader);
    EXPECT_EQ(0x12u, o.domain_flags);
    // Options the connection answers: its own word; adding the
    // stream-level bit does not reach the inner connection.
    EXPECT_NE(0u, SSL_add_option_bits(c, SSL_OPTION_NO_TICKET) & SSL_OPTION_NO_TICKET);
    EXPECT_NE(0u, sc->options & SSL_OPTION_NO_TICKET);
    SSL_remove_option_bits(c, SSL_OPTION_NO_TICKET | SSL_OPTION_WIPE_PLAINTEXT);
    EXPECT_EQ(0u, SSL_get_option_bits(c) & (SSL_OPTION_NO_TICKET | SSL_OPTION_WIPE_PLAINTEXT));
    EXPECT_EQ(0u, sc->options & SSL_OPTION_NO_TICKET);
    SSL_release(c);
    SSL_CTX_release(ctx);
}

TEST_F(QuicObjBase, SetupRefusesAndLeadersAndBlockingInherit) {
    SSL_CTX *ctx = SSL_CTX_create(KVRL_QUIC_method_client());
    ASSERT_NE(nullptr, ctx);
    SSL *c = SSL_new(ctx);
    ASSERT_NE(nullptr, c);
    QUIC_OBJ_COMMON *conn = &qc_of(c)->obj;
    // A second set-up of an initialised object changes nothing.
    QUIC_OBJ_COMMON before = *conn;
    EXPECT_EQ(0, kvrl_quic_obj_setup(conn, ctx, SSL_KIND_QUIC_CONNECTION, nullptr, conn->engine, conn->port));
    EXPECT_EQ(0, std::memcmp(&before, conn, sizeof before));
    // A child takes its leaders, engine and port from the connection; a
    // parent that is not set up, a tag without the QUIC bit, or a parent
    // and an engine together are refused.
    QUIC_OBJ_COMMON child{}, orphan{}, stray{};
    EXPECT_EQ(0, kvrl_quic_obj_setup(&orphan, ctx, SSL_KIND_QUIC_STREAM, &stray, nullptr, nullptr));
    EXPECT_EQ(0, kvrl_quic_obj_setup(&orphan, ctx, SSL_KIND_CONNECTION, conn, nullptr, nullptr));
    EXPECT_EQ(0, kvrl_quic_obj_setup(&orphan, ctx, SSL_KIND_QUIC_STREAM, conn, conn->engine, nullptr));
    EXPECT_EQ(0u, orphan.init_done);
    ASSERT_EQ(1, kvrl_quic_obj_setup(&child, ctx, SSL_KIND_QUIC_STREAM, conn, nullptr, nullptr));
    EXPECT_EQ(conn, child.cached_event_leader);
    EXPECT_EQ(conn, child.cached_port_leader);
    EXPECT_EQ(conn->engine, child.engine);
    EXPECT_EQ(conn->port, child.port);
    EXPECT_EQ(nullptr, kvrl_quic_obj_get0_tls_connection(&child.ssl));
    // Blocking: everything at inherit wants to block; a child asking not
    // to block affects itself only, the parent asking affects the child.
    EXPECT_EQ(1, kvrl_quic_obj_wants_blocking(&child));
    kvrl_quic_obj_request_blocking_mode(&child, kQuicBlockingOff);
    EXPECT_EQ(0, kvrl_quic_obj_wants_blocking(&child));
    EXPECT_EQ(1, kvrl_quic_obj_wants_blocking(conn));
    kvrl_quic_obj_request_blocking_mode(&child, kQuicBlockingInherit);
    kvrl_quic_obj_request_blocking_mode(conn, kQuicBlockingOff);
    EXPECT_EQ(0, kvrl_quic_obj_wants_blocking(&child));
    // The event-handling mode is inherited the same way.
    EXPECT_EQ(kQuicEventsImplicit, kvrl_quic_obj_event_handling_mode(&child));
    conn->event_handling_mode = kQuicEventsExplicit;
    EXPECT_EQ(kQuicEventsExplicit, kvrl_quic_obj_event_handling_mode(&child));
    child.event_handling_mode = kQuicEventsImplicit;
    EXPECT_EQ(kQuicEventsImplicit, kvrl_quic_obj_event_handling_mode(&child));
    // The child's base record was set up: release what it holds.
    CRYPTO_ex_data_destroy(CRYPTO_EX_INDEX_SSL, &child.ssl, &child.ssl.ex_data);
    CRYPTO_lock_destroy(child.ssl.lock);
    SSL_CTX_release(ctx);
    SSL_release(c);
    SSL_CTX_release(ctx);
}

TEST_F(QuicObjBase, ReparentMovesAStandAloneConnectionUnderANewParent) {
    SSL_CTX *ctx = SSL_CTX_create(KVRL_QUIC_method_client());
    SSL *a = SSL_new(ctx);
    SSL *b = SSL_new(ctx);
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    QUIC_OBJ_COMMON *oa = &qc_of(a)->obj, *ob = &qc_of(b)->obj;
    const QUIC_OBJ_COMMON saved = *oa;
    ob->domain_flags = 0x8;
    // A parent that was never set up changes nothing.
    QUIC_OBJ_COMMON stray{};
    EXPECT_EQ(oa, kvrl_quic_obj_reparent(oa, &stray));
    EXPECT_EQ(nullptr, oa->parent);
    EXPECT_EQ(oa, kvrl_quic_obj_reparent(oa, ob));
    EXPECT_EQ(ob, oa->parent);
    EXPECT_EQ(0u, oa->is_event_leader);
    EXPECT_EQ(0u, oa->is_port_leader);
    EXPECT_EQ(ob, oa->cached_event_leader);
    EXPECT_EQ(ob, oa->cached_port_leader);
    EXPECT_EQ(ob->engine, oa->engine);
    EXPECT_EQ(ob->port, oa->port);
    EXPECT_EQ(0x8u, oa->domain_flags);
    // Once it has a parent it is not moved again.
    EXPECT_EQ(oa, kvrl_quic_obj_reparent(oa, oa));
    EXPECT_EQ(ob, oa->parent);
    // The connection still owns its own engine and port: put it back
    // before it is freed.
    *oa = saved;
    SSL_release(a);
    SSL_release(b);
    SSL_CTX_release(ctx);
}

// ---- Operation context ----

TEST_F(QuicOpContext, WrongKindsGiveTheirReasons) {
    SSL_CTX *ctx = SSL_CTX_create(KVRL_QUIC_method_client());
    SSL *c = SSL_new(ctx);
    ASSERT_NE(nullptr, c);
    struct Row {
        uint32_t flags;
        int reason;
    };
    const Row rows[] = {
        {QCTX_L, SSL_R_LISTENER_USE_ONLY},
        {QCTX_D, SSL_R_DOMAIN_USE_ONLY},
        {QCTX_S, SSL_R_NO_STREAM},
        {QCTX_L | QCTX_D, ERR_R_UNSUPPORTED & ERR_REASON_MASK},
    };
    for (const Row &r : rows) {
        QUIC_OP_CONTEXT op;
        EXPECT_EQ(0, expect_quic_as(c, &op, r.flags));
        EXPECT_EQ("wrong_type", newest_func());
        EXPECT_EQ(r.reason, take_reason()) << r.flags;
        EXPECT_EQ(0, expect_quic_as(c, &op, r.flags | QCTX_NO_ERROR));
        EXPECT_EQ(0u, ERR_peek_newest_code());
    }
    QUIC_OP_CONTEXT op;
    ASSERT_EQ(1, expect_quic_as(c, &op, QCTX_C | QCTX_S));
    EXPECT_EQ(qc_of(c), op.qc);
    EXPECT_EQ(nullptr, op.xso);
    EXPECT_EQ(nullptr, op.ql);
    EXPECT_EQ(0u, op.lock_held);
    EXPECT_EQ(0, expect_quic_as(nullptr, &op, QCTX_ANY | QCTX_NO_ERROR));
    EXPECT_EQ(ERR_R_PASSED_NULL_PARAMETER & ERR_REASON_MASK, take_reason());
    // A TLS object is no QUIC object at all.
    SSL_CTX *tctx = SSL_CTX_create(TLS_generic_method());
    SSL *t = SSL_new(tctx);
    EXPECT_EQ(0, expect_quic_as(t, &op, QCTX_ANY));
    EXPECT_EQ(ERR_R_INTERNAL_ERROR & ERR_REASON_MASK, take_reason());
    EXPECT_EQ(0, SSL_inject_net_dgram(t, kAlpn, sizeof kAlpn, nullptr, nullptr));
    ERR_clear_all();
    SSL_release(t);
    SSL_CTX_release(tctx);
    // Errors raised outside I/O calls leave the last error alone, and the
    // want state of a fresh connection is "nothing".
    EXPECT_EQ(0, SSL_set_value_uint(c, 0, 99, 1));
    EXPECT_EQ(0, kvrl_quic_last_error_kind(c, 0));
    EXPECT_EQ(1, kvrl_quic_want_state(c));
    // Without a recorded result the connection's own state decides: no
    // close_notify came, so a failed call is a system failure, whatever the
    // configuration call left on the queue.
    ASSERT_NE(0u, ERR_peek_oldest_code());
    EXPECT_EQ(5, SSL_classify_result(c, -1));
    ERR_clear_all();
    SSL_release(c);
    SSL_CTX_release(ctx);
}

// ---- Handshakes ----

TEST_F(QuicConn, NonBlockingHandshakeWantsReadUntilTheServerAnswers) {
    SSL *c = client();
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(0, SSL_get_blocking(c));
    // Before the server has been ticked the client can only wait.
    const int first = SSL_do_handshake(c);
    EXPECT_EQ(-1, first);
    EXPECT_EQ(2, SSL_classify_result(c, first));
    EXPECT_EQ(3, kvrl_quic_want_state(c));  // reading
    EXPECT_EQ(1, SSL_needs_network_read(c));
    ASSERT_EQ(1, handshake(c));
    EXPECT_EQ(0, SSL_classify_result(c, 1));
    EXPECT_EQ(1, kvrl_quic_channel_is_handshake_complete(qc_of(c)->ch));
    // The peer address the channel talks to is the server's.
    BIO_ADDR *got = BIO_ADDR_new();
    ASSERT_EQ(1, SSL_get_peer_address(c, got));
    EXPECT_EQ(server_udp_, kvrl::bio::from_net16(BIO_ADDR_rawport(got)));
    BIO_ADDR_free(got);
    // The inner connection did the TLS 1.3 handshake with ALPN "h3".
    const unsigned char *proto = nullptr;
    unsigned int proto_len = 0;
    SSL_get0_alpn_result(c, &proto, &proto_len);
    ASSERT_EQ(2u, proto_len);
    EXPECT_EQ(0, std::memcmp(proto, "h3", 2));
    // After the start the role stays: the role call changes nothing and
    // raises nothing, the accept slot refuses.
    SSL_set_server_role(c);
    EXPECT_EQ(0u, ERR_peek_newest_code());
    EXPECT_EQ(0u, qc_of(c)->as_server_state);
    EXPECT_EQ(-1, kvrl_quic_method_accept(c));
    EXPECT_EQ(SSL_R_INVALID_COMMAND, take_reason());
}

// A blocking call waits in its own reactor, which ticks only our side: the
// server is ticked from the message callback each time we send a datagram.
QuicConn *g_blocking_fixture = nullptr;

void tick_server_on_send(int write_p, int, int content_type, const void *, size_t, SSL *, void *) {
    if (write_p == 1 && content_type == QUIC_MSG_TYPE_DATAGRAM && g_blocking_fixture != nullptr) {
        g_blocking_fixture->tick_server_now();
    }
}

TEST_F(QuicConn, BlockingHandshakeWaitsInTheReactor) {
    g_blocking_fixture = this;
    SSL_CTX_set_message_callback(cctx_, tick_server_on_send);
    SSL *c = client(true);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, SSL_get_blocking(c));
    EXPECT_EQ(1, SSL_do_handshake(c));
    g_blocking_fixture = nullptr;
    EXPECT_EQ(1, kvrl_quic_channel_is_handshake_complete(qc_of(c)->ch));
    // A second call has nothing left to do.
    EXPECT_EQ(1, SSL_do_handshake(c));
    EXPECT_EQ(0, SSL_classify_result(c, 1));
}

TEST_F(QuicConn, HandshakeRefusals) {
    // No network BIOs.
    SSL *bare = SSL_new(cctx_);
    ASSERT_NE(nullptr, bare);
    clients_.push_back(bare);
    EXPECT_EQ(-1, SSL_do_handshake(bare));
    EXPECT_EQ(1, SSL_classify_result(bare, -1));
    EXPECT_EQ(SSL_R_BIO_NOT_SET, take_reason());
    // An unconnected socket needs the peer's address.
    SSL *nopeer = client(false, false);
    EXPECT_EQ(-1, SSL_do_handshake(nopeer));
    EXPECT_EQ(SSL_R_REMOTE_PEER_ADDRESS_NOT_SET, take_reason());
    // A role that differs from the connection's fixed client role before
    // the start is refused by the handshake; switched back, it runs.
    SSL *c = client();
    SSL_set_server_role(c);
    EXPECT_EQ(-1, SSL_do_handshake(c));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT & ERR_REASON_MASK, take_reason());
    SSL_set_client_role(c);
    EXPECT_EQ(1, handshake(c));
    // The initial peer address is fixed once the connection started.
    BIO_ADDR *to = quic_udp::loopback(server_udp_);
    EXPECT_EQ(0, SSL_set_initial_peer_address(c, to));
    EXPECT_EQ(ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED & ERR_REASON_MASK, take_reason());
    BIO_ADDR_free(to);
}

TEST_F(QuicConn, ConnectedSocketGivesThePeerAddress) {
    SSL *c = SSL_new(cctx_);
    ASSERT_NE(nullptr, c);
    clients_.push_back(c);
    uint16_t port = 0;
    const int fd = udp_socket(&port, false);
    BIO_ADDR *to = quic_udp::loopback(server_udp_);
    ASSERT_EQ(1, BIO_connect(fd, to, 0));
    BIO *b = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
    ASSERT_EQ(1, BIO_ctrl(b, BIO_DGRAM_C_SET_CONNECTED, 0, to));
    ASSERT_EQ(1, SSL_set_bio_pair(c, b, b));
    ASSERT_EQ(1, SSL_set_blocking(c, 0));
    EXPECT_EQ(1, handshake(c));
    BIO_ADDR *got = BIO_ADDR_new();
    ASSERT_EQ(1, SSL_get_peer_address(c, got));
    EXPECT_EQ(server_udp_, kvrl::bio::from_net16(BIO_ADDR_rawport(got)));
    BIO_ADDR_free(got);
    BIO_ADDR_free(to);
}

// A socket the application connected after making its datagram BIO, which
// was never told: the start asks the socket itself for its peer.
TEST_F(QuicConn, SocketConnectedBehindTheBioGivesThePeerAddress) {
    SSL *c = SSL_new(cctx_);
    ASSERT_NE(nullptr, c);
    clients_.push_back(c);
    uint16_t port = 0;
    const int fd = udp_socket(&port, false);
    BIO_ADDR *to = quic_udp::loopback(server_udp_);
    BIO *b = BIO_new_datagram(fd, BIO_CLOSE_ON_FREE);
    ASSERT_EQ(1, BIO_connect(fd, to, 0));
    ASSERT_EQ(1, SSL_set_bio_pair(c, b, b));
    ASSERT_EQ(1, SSL_set_blocking(c, 0));
    EXPECT_EQ(1, handshake(c));
    BIO_ADDR *got = BIO_ADDR_new();
    ASSERT_EQ(1, SSL_get_peer_address(c, got));
    EXPECT_EQ(server_udp_, kvrl::bio::from_net16(BIO_ADDR_rawport(got)));
    BIO_ADDR_free(got);
    BIO_ADDR_free(to);
}

// ---- Shutdown and close information ----

TEST_F(QuicConn, ShutdownWithoutFlushClosesAtOnceAndReportsLocal) {
    SSL *c = client();
    ASSERT_EQ(1, handshake(c));
    ASSERT_TRUE(run_until(c, [&] { return qc_of(c)->ch->handshake_confirmed != 0; }));
    SSL_CLOSE_DETAILS d{};
    EXPECT_EQ(0, SSL_get_close_details(c, &d));
    EXPECT_EQ(0, SSL_get_shutdown_state(c));
    SSL_SHUTDOWN_ARGS args{7, "bye"};
    int r = SSL_shutdown_with_flags(c, SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH, &args, sizeof args);
    EXPECT_EQ(1, qc_of(c)->shutting_down);
    EXPECT_EQ(SSL_SHUTDOWN_SENT_FLAG, SSL_get_shutdown_state(c));
    ASSERT_EQ(1, SSL_get_close_details(c, &d));
    EXPECT_EQ(7u, d.error_code);
    EXPECT_EQ(kQuicCloseLocal, d.flags);  // local, application
    ASSERT_NE(nullptr, d.reason);
    EXPECT_EQ(std::string("bye"), std::string(d.reason, d.reason_len));
    // Repeated calls make progress until the closing period ends.
    EXPECT_TRUE(run_until(c, [&] {
        r = SSL_shutdown_with_flags(c, SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH | SSL_SHUTDOWN_FLAG_RAPID, &args, sizeof args);
        return r == 1;
    }));
    EXPECT_EQ(SSL_SHUTDOWN_SENT_FLAG | SSL_SHUTDOWN_RECEIVED_FLAG, SSL_get_shutdown_state(c));
    // The server saw our application close.
    QUIC_CHANNEL *sch = server_channel();
    ASSERT_NE(nullptr, sch);
    EXPECT_TRUE(run_until(c, [&] { return kvrl_quic_channel_is_term_any(sch) != 0; }));
    if (kvrl_quic_channel_is_term_any(sch) != 0) {
        const QUIC_TERMINATE_CAUSE *tc = kvrl_quic_channel_get_terminate_cause(sch);
        EXPECT_EQ(7u, tc->error_code);
        EXPECT_EQ(1u, tc->remote);
        EXPECT_EQ(1u, tc->app);
    }
    // After termination every mutation is refused, queries still answer.
    QUIC_OP_CONTEXT op;
    EXPECT_EQ(0, expect_quic_as(c, &op, QCTX_C | QCTX_AUTO_S | QCTX_LOCK));
    EXPECT_EQ(SSL_R_PROTOCOL_IS_SHUTDOWN, take_reason());
    EXPECT_EQ(1, SSL_get_close_details(c, &d));
    EXPECT_EQ(0, SSL_set_value_uint(c, 1, 5, 1000));
    ERR_clear_all();
}

TEST_F(QuicConn, PeerCloseIsReportedRemoteAndEndsAWaitForThePeer) {
    SSL *c = client();
    ASSERT_EQ(1, handshake(c));
    QUIC_CHANNEL *sch = server_channel();
    ASSERT_NE(nullptr, sch);
    ASSERT_TRUE(run_until(c, [&] { return qc_of(c)->ch->handshake_confirmed != 0; }));
    // Waiting for the peer returns 0 while the peer has not closed.
    EXPECT_EQ(0, SSL_shutdown_with_flags(c, SSL_SHUTDOWN_FLAG_WAIT_PEER, nullptr, 0));
    EXPECT_EQ(0, SSL_shutdown_with_flags(c, SSL_SHUTDOWN_FLAG_WAIT_PEER, nullptr, 0));
    kvrl::sys::mutex_obtain(smutex_);
    kvrl_quic_channel_local_close(sch, 9, "server done");
    kvrl::sys::mutex_release(smutex_);
    int r = 0;
    EXPECT_TRUE(run_until(c, [&] {
        r = SSL_shutdown_with_flags(c, SSL_SHUTDOWN_FLAG_WAIT_PEER, nullptr, 0);
        return r == 1 || kvrl_quic_channel_is_term_any(qc_of(c)->ch) != 0;
    }));
    SSL_CLOSE_DETAILS d{};
    ASSERT_EQ(1, SSL_get_close_details(c, &d));
    EXPECT_EQ(9u, d.error_code);
    EXPECT_EQ(0u, d.flags);  // remote, application
    EXPECT_EQ(std::string("server done"), std::string(d.reason, d.reason_len));
    EXPECT_EQ(0, SSL_get_close_details(c, nullptr));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT & ERR_REASON_MASK, take_reason());
    ERR_clear_all();
    // The peer's close makes the next mutation fail.
    QUIC_OP_CONTEXT op;
    EXPECT_EQ(0, expect_quic_as(c, &op, QCTX_C | QCTX_AUTO_S | QCTX_LOCK | QCTX_IO));
    EXPECT_EQ(SSL_R_PROTOCOL_IS_SHUTDOWN, take_reason());
    EXPECT_EQ(1, kvrl_quic_last_error_kind(c, 0));
}

// The client's close made as its handshake completes, before the server has
// read the client's Finished: by the time the close arrives the server has
// confirmed the handshake and dropped its Handshake keys, so the close must
// also travel at 1-RTT for the server to drain.
TEST_F(QuicConn, ShutdownBeforeConfirmationReachesTheServer) {
    SSL *c = client();
    ASSERT_EQ(1, handshake(c));
    ASSERT_EQ(0u, qc_of(c)->ch->handshake_confirmed);
    (void)SSL_process_events(c);  // the client's Finished goes out
    SSL_SHUTDOWN_ARGS args{7, "early"};
    (void)SSL_shutdown_with_flags(c, SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH, &args, sizeof args);
    (void)SSL_process_events(c);
    ASSERT_EQ(1, kvrl_quic_channel_is_closing(qc_of(c)->ch));
    QUIC_CHANNEL *sch = nullptr;
    ASSERT_TRUE(run_until(c, [&] {
        sch = server_channel();
        return sch != nullptr && kvrl_quic_channel_is_term_any(sch) != 0;
    }));
    const QUIC_TERMINATE_CAUSE *tc = kvrl_quic_channel_get_terminate_cause(sch);
    EXPECT_EQ(1u, tc->remote);
    EXPECT_EQ(1u, tc->app);
    EXPECT_EQ(7u, tc->error_code);
    ERR_clear_all();
}

TEST_F(QuicConn, ShutdownWithStreamFlushClosesOnceFlushed) {
    SSL *c = client();
    ASSERT_EQ(1, handshake(c));
    // No stream holds data: the flush is done at once.
    int r = SSL_shutdown(c);
    EXPECT_GE(r, 0);
    EXPECT_EQ(1, kvrl_quic_channel_is_term_any(qc_of(c)->ch));
    EXPECT_TRUE(run_until(c, [&] { return (r = SSL_shutdown(c)) == 1; }));
    SSL_CLOSE_DETAILS d{};
    ASSERT_EQ(1, SSL_get_close_details(c, &d));
    EXPECT_EQ(0u, d.error_code);
    EXPECT_EQ(kQuicCloseLocal, d.flags);
}

// The client's clock, moved ahead by the test.
KVRL_TIME_VALUE g_clock_ahead = 0;
KVRL_TIME_VALUE clock_ahead(void *) { return kvrl_time_now() + g_clock_ahead; }

// The peer closes while our stream data is still unacknowledged: the
// flushing shutdown reports "in progress" as long as the flush is not done,
// even in the call whose tick ends the draining period; the next call sees
// the terminated channel.
TEST_F(QuicConn, ShutdownWithAnUnfinishedFlushReturnsZeroUntilTerminated) {
    SSL *c = client();
    ASSERT_EQ(1, handshake(c));
    ASSERT_TRUE(run_until(c, [&] { return qc_of(c)->ch->handshake_confirmed != 0; }));
    QUIC_CHANNEL *sch = server_channel();
    ASSERT_NE(nullptr, sch);
    g_clock_ahead = 0;
    ASSERT_EQ(1, kvrl_quic_set_override_now_cb(c, clock_ahead, nullptr));
    // The server closes before it reads our data, so it never acknowledges it.
    kvrl::sys::mutex_obtain(smutex_);
    kvrl_quic_channel_local_close(sch, 9, "closing");
    kvrl::sys::mutex_release(smutex_);
    const char data[600] = {};
    size_t written = 0;
    ASSERT_EQ(1, SSL_write_sized(c, data, sizeof data, &written));
    ASSERT_TRUE(run_until(c, [&] { return kvrl_quic_channel_is_term_any(qc_of(c)->ch) != 0; }));
    ASSERT_EQ(0, kvrl_quic_channel_is_terminated(qc_of(c)->ch));
    // Past the draining period: the call's own tick terminates the channel.
    g_clock_ahead = KVRL_TIME_VALUE{3600} * 1000000000;
    EXPECT_EQ(0, SSL_shutdown(c));
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(qc_of(c)->ch));
    EXPECT_EQ(0, kvrl_quic_stream_map_shutdown_flushed(kvrl_quic_channel_get_qsm(qc_of(c)->ch)));
    EXPECT_EQ(1, SSL_shutdown(c));
    ERR_clear_all();
}

// ---- Key update ----

TEST_F(QuicConn, KeyUpdateRaisesTheEpochAndRefusesBadTypes) {
    SSL *c = client();
    ASSERT_EQ(1, handshake(c));
    QUIC_CHANNEL *ch = qc_of(c)->ch;
    // Before confirmation no update may start (RFC 9001 section 6.1): the
    // peer may still be at the Handshake level.
    ASSERT_EQ(0u, ch->handshake_confirmed);
    EXPECT_EQ(0, SSL_key_update(c, 1));
    EXPECT_EQ(SSL_R_TOO_MANY_KEY_UPDATES, take_reason());
    EXPECT_EQ(0u, kvrl_qtx_get_key_epoch(ch->qtx));
    // Wait for the handshake to be confirmed: key updates need it.
    ASSERT_TRUE(run_until(c, [&] { return ch->handshake_confirmed != 0; }));
    const uint64_t before = kvrl_qtx_get_key_epoch(ch->qtx);
    EXPECT_EQ(0, SSL_key_update(c, 2));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT & ERR_REASON_MASK, take_reason());
    EXPECT_EQ(-1, SSL_get_pending_key_update(c));
    ASSERT_EQ(1, SSL_key_update(c, 1));
    EXPECT_EQ(before + 1, kvrl_qtx_get_key_epoch(ch->qtx));
    // A second update before the first is acknowledged is refused.
    EXPECT_EQ(0, SSL_key_update(c, 0));
    EXPECT_EQ(SSL_R_TOO_MANY_KEY_UPDATES, take_reason());
    // The connection carries on under the new keys.
    for (int i = 0; i < 50; ++i) {
        (void)SSL_process_events(c);
        tick_server();
        KVRL_pause_ms(1);
    }
    EXPECT_EQ(1, kvrl_quic_channel_is_active(ch));
    EXPECT_GE(kvrl_qtx_get_key_epoch(ch->qtx), before + 1);
}

// ---- Values ----

TEST_F(QuicConn, ValueTableRefusalsAndLimits) {
    SSL *c = client();
    struct Row {
        bool set;
        uint32_t cls, id;
        uint64_t value;
        int reason;  // 0: accepted
    };
    const int bad_arg = ERR_R_PASSED_INVALID_ARGUMENT & ERR_REASON_MASK;
    const Row rows[] = {
        {false, 0, 0, 0, SSL_R_UNSUPPORTED_CONFIG_VALUE},
        {false, 0, 17, 0, SSL_R_UNSUPPORTED_CONFIG_VALUE},
        {false, 0, 5, 0, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS},
        {false, 4, 5, 0, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS},
        {false, 3, 5, 0, SSL_R_FEATURE_NEGOTIATION_NOT_COMPLETE},
        {false, 2, 10, 0, SSL_R_FEATURE_NEGOTIATION_NOT_COMPLETE},
        {false, 0, 16, 0, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS},
        {false, 0, 7, 0, SSL_R_NO_STREAM},
        {true, 2, 5, 1000, SSL_R_UNSUPPORTED_CONFIG_VALUE_OP},
        {true, 0, 1, 1, SSL_R_UNSUPPORTED_CONFIG_VALUE_OP},
        {true, 1, 10, 1199, bad_arg},
        {true, 1, 10, 65528, bad_arg},
        {true, 1, 10, 1200, 0},
        {true, 1, 10, 65527, 0},
        {true, 1, 14, 21, bad_arg},
        {true, 1, 14, 20, 0},
        {true, 1, 15, 16384, bad_arg},
        {true, 1, 15, 16383, 0},
        {true, 1, 5, uint64_t{1} << 62, bad_arg},
        {true, 1, 5, 30000, 0},
        {true, 0, 6, 3, bad_arg},
        {true, 1, 6, 1, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS},
    };
    for (const Row &r : rows) {
        uint64_t v = r.value;
        const int ok = r.set ? SSL_set_value_uint(c, r.cls, r.id, v) : SSL_get_value_uint(c, r.cls, r.id, &v);
        EXPECT_EQ(r.reason == 0 ? 1 : 0, ok) << r.set << " " << r.cls << " " << r.id << " " << r.value;
        EXPECT_EQ(r.reason, take_reason()) << r.set << " " << r.cls << " " << r.id << " " << r.value;
    }
    EXPECT_EQ(0, SSL_get_value_uint(c, 1, 5, nullptr));
    EXPECT_EQ(bad_arg, take_reason());
    // The accepted settings are what the connection asks for.
    uint64_t v = 0;
    ASSERT_EQ(1, SSL_get_value_uint(c, 1, 5, &v));
    EXPECT_EQ(30000u, v);
    ASSERT_EQ(1, SSL_get_value_uint(c, 1, 15, &v));
    EXPECT_EQ(16383u, v);
    ASSERT_EQ(1, SSL_set_value_uint(c, 0, 6, 1));
    ASSERT_EQ(1, SSL_get_value_uint(c, 0, 6, &v));
    EXPECT_EQ(1u, v);
    // Once the transport parameters are made the requests are fixed.
    ASSERT_EQ(1, handshake(c));
    EXPECT_EQ(0, SSL_set_value_uint(c, 1, 11, 1 << 20));
    EXPECT_EQ(SSL_R_FEATURE_NOT_RENEGOTIABLE, take_reason());
    ASSERT_EQ(1, SSL_get_value_uint(c, 3, 5, &v));
    EXPECT_LE(v, 30000u);  // the smaller of both sides' non-zero timeouts
    EXPECT_NE(0u, v);
    ASSERT_EQ(1, SSL_get_value_uint(c, 2, 10, &v));
    EXPECT_GE(v, 1200u);
    // The peer lets us open streams.
    ASSERT_EQ(1, SSL_get_value_uint(c, 0, 1, &v));
    EXPECT_GT(v, 0u);
    ASSERT_EQ(1, SSL_get_value_uint(c, 0, 4, &v));
}

// ---- Events, blocking mode, BIOs, injection ----

TEST_F(QuicConn, EventTimeoutIsInfiniteWhenIdleAndFiniteWhenRunning) {
    SSL *c = client();
    SSL_TIME_VALUE tv{1, 1};
    int infinite = 0;
    // Once its engine has run, an unstarted connection has nothing due.
    ASSERT_EQ(1, SSL_process_events(c));
    ASSERT_EQ(1, SSL_event_timeout(c, &tv, &infinite));
    EXPECT_EQ(1, infinite);
    EXPECT_EQ(1000000u, tv.seconds);
    EXPECT_EQ(0u, tv.microseconds);
    EXPECT_EQ(0u, SSL_control(c, 73, 0, &tv));  // infinite: 0
    EXPECT_EQ(-1, SSL_do_handshake(c));
    ASSERT_EQ(1, SSL_event_timeout(c, &tv, &infinite));
    EXPECT_EQ(0, infinite);
    // The first deadline is a retransmission within seconds.
    EXPECT_LT(tv.seconds, 60u);
    EXPECT_EQ(1u, SSL_control(c, 73, 0, &tv));
    EXPECT_LT(tv.microseconds, 1000000u);
    EXPECT_EQ(1u, SSL_control(c, 74, 0, nullptr));
}

TEST_F(QuicConn, ExplicitEventHandlingNeedsProcessEvents) {
    SSL *c = client();
    ASSERT_EQ(1, SSL_set_value_uint(c, 0, 6, kQuicEventsExplicit));
    // Without event processing our side never reads the answer.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(-1, SSL_do_handshake(c));
        tick_server();
        KVRL_pause_ms(1);
    }
    EXPECT_EQ(0, kvrl_quic_channel_is_handshake_complete(qc_of(c)->ch));
    EXPECT_EQ(2, SSL_classify_result(c, -1));
    // With it, the handshake completes.
    bool done = false;
    for (int i = 0; i < kRounds && !done; ++i) {
        ASSERT_EQ(1, SSL_process_events(c));
        done = SSL_do_handshake(c) == 1;
        tick_server();
        KVRL_pause_ms(1);
    }
    EXPECT_TRUE(done);
}

TEST_F(QuicConn, BlockingModeNeedsABlockingDomainAndAPollableBio) {
    SSL *c = client(true);
    EXPECT_EQ(1, SSL_get_blocking(c));
    EXPECT_EQ(1, SSL_set_blocking(c, 0));
    EXPECT_EQ(0, SSL_get_blocking(c));
    // A context whose domain allows no blocking.
    SSL_CTX *ctx = SSL_CTX_create(KVRL_QUIC_method_client3());
    ASSERT_EQ(1, SSL_CTX_set_domain_flags(ctx, kQuicDomainFlagMultiThread));
    SSL *nb = client(false, true, ctx);
    ASSERT_NE(nullptr, nb);
    EXPECT_EQ(0, SSL_set_blocking(nb, 1));
    EXPECT_EQ(ERR_R_UNSUPPORTED & ERR_REASON_MASK, take_reason());
    EXPECT_EQ(0, SSL_get_blocking(nb));
    SSL_CTX_release(ctx);
    // Poll descriptors: a socket for the BIO, refusals without one.
    BIO_POLL_HANDLE h{};
    ASSERT_EQ(1, SSL_get_read_poll_descriptor(c, &h));
    EXPECT_EQ(static_cast<uint32_t>(BIO_POLL_DESCRIPTOR_TYPE_SOCK_FD), h.kind);
    EXPECT_EQ(0, SSL_get_write_poll_descriptor(c, nullptr));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT & ERR_REASON_MASK, take_reason());
    SSL *bare = SSL_new(cctx_);
    clients_.push_back(bare);
    EXPECT_EQ(0, SSL_get_read_poll_descriptor(bare, &h));
    EXPECT_EQ(ERR_R_PASSED_INVALID_ARGUMENT & ERR_REASON_MASK, take_reason());
    EXPECT_EQ(nullptr, SSL_get_read_bio(bare));
    // Handing the current read BIO again changes nothing.
    BIO *rb = SSL_get_read_bio(c);
    ASSERT_EQ(1, BIO_up_ref(rb));
    SSL_set_read_bio(c, rb);
    EXPECT_EQ(rb, SSL_get_read_bio(c));
}

TEST_F(QuicConn, InjectedDatagramsCarryTheHandshake) {
    SSL *c = SSL_new(cctx_);
    ASSERT_NE(nullptr, c);
    clients_.push_back(c);
    // We send from socket A but read from socket B, which nobody sends
    // to: the server's answers reach A, and the test hands them over.
    uint16_t port_a = 0, port_b = 0;
    const int fd_a = udp_socket(&port_a, false);
    BIO *wb = BIO_new_datagram(fd_a, BIO_CLOSE_ON_FREE);
    BIO *rb = BIO_new_datagram(udp_socket(&port_b, false), BIO_CLOSE_ON_FREE);
    SSL_set_read_bio(c, rb);
    SSL_set_write_bio(c, wb);
    BIO_ADDR *to = quic_udp::loopback(server_udp_);
    ASSERT_EQ(1, SSL_set_initial_peer_address(c, to));
    ASSERT_EQ(1, SSL_set_blocking(c, 0));
    bool done = false;
    size_t injected = 0;
    for (int i = 0; i < kRounds && !done; ++i) {
        done = SSL_do_handshake(c) == 1;
        tick_server();
        uint8_t buf[2048];
        int32_t n;
        while ((n = bridge_recv(fd_a, buf, sizeof buf, 0)) > 0) {
            ASSERT_EQ(1, SSL_inject_net_dgram(c, buf, static_cast<size_t>(n), to, nullptr));
            ++injected;
        }
        KVRL_pause_ms(1);
    }
    EXPECT_TRUE(done);
    EXPECT_GT(injected, 0u);
    BIO_ADDR_free(to);
}

struct SeenMessage {
    SSL *conn = nullptr;
    void *arg = nullptr;
    int datagrams = 0;
};
SeenMessage g_seen;

void record_message(int write_p, int, int content_type, const void *, size_t, SSL *s, void *arg) {
    if (write_p == 1 && content_type == QUIC_MSG_TYPE_DATAGRAM) {
        g_seen.conn = s;
        g_seen.arg = arg;
        ++g_seen.datagrams;
    }
}

TEST_F(QuicConn, ControlCommandsOnAConnection) {
    SSL *c = client();
    // The message callback set on the connection, with the argument of
    // command 16, sees our datagrams with the connection object.
    g_seen = SeenMessage{};
    int marker = 0;
    ASSERT_EQ(1, SSL_set_message_callback(c, record_message));
    SSL_control(c, 16, 0, &marker);
    EXPECT_EQ(-1, SSL_do_handshake(c));
    EXPECT_GT(g_seen.datagrams, 0);
    EXPECT_EQ(c, g_seen.conn);
    EXPECT_EQ(&marker, g_seen.arg);
    (void)SSL_set_message_callback(c, nullptr);
    // Mode bits without a stream are the connection's defaults.
    const uint32_t base = qc_of(c)->default_ssl_mode;
    EXPECT_EQ(base | kQuicModePartialWrite, SSL_control(c, 33, kQuicModePartialWrite, nullptr));
    EXPECT_EQ(base & ~kQuicModePartialWrite, SSL_control(c, 78, kQuicModePartialWrite, nullptr));
    // Read-ahead and fragment settings mean nothing here.
    for (uint32_t cmd : {40u, 41u, 52u, 125u, 126u}) {
        EXPECT_EQ(0u, SSL_control(c, cmd, 1, nullptr)) << cmd;
    }
    EXPECT_EQ(-1, SSL_get_pending_key_update(c));
}

// What a connection's message callback saw of QUIC frames, by direction.
struct SeenFrames {
    SSL *conn = nullptr;
    int sent[3] = {};      // whole frames, frame headers, padding
    int received[3] = {};  // the same
};
SeenFrames g_frames;

void record_frame(int write_p, int, int content_type, const void *, size_t, SSL *s, void *) {
    const int kind = content_type == QUIC_MSG_TYPE_FRAME_FULL      ? 0
                     : content_type == QUIC_MSG_TYPE_FRAME_HEADER  ? 1
                     : content_type == QUIC_MSG_TYPE_FRAME_PADDING ? 2
                                                                   : -1;
    if (kind < 0) {
        return;
    }
    g_frames.conn = s;
    ++(write_p == 1 ? g_frames.sent : g_frames.received)[kind];
}

// The message callback sees the frames the connection sends (its CRYPTO
// frames as headers, the Initial's padding) and the frames it receives
// (the server's CRYPTO frames and ACKs), not only datagrams and packets.
TEST_F(QuicConn, TheMessageCallbackSeesFramesBothWays) {
    SSL *c = client();
    g_frames = SeenFrames{};
    ASSERT_EQ(1, SSL_set_message_callback(c, record_frame));
    ASSERT_EQ(1, handshake(c));
    (void)SSL_set_message_callback(c, nullptr);
    EXPECT_EQ(c, g_frames.conn);
    EXPECT_GT(g_frames.sent[1], 0);
    EXPECT_GT(g_frames.sent[2], 0);
    EXPECT_GT(g_frames.received[0], 0);
    EXPECT_GT(g_frames.received[1], 0);
}

}  // namespace
