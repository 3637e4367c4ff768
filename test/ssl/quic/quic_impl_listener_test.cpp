// QUIC listeners and domains: our client connections against our listener
// over loopback UDP.  Accepting with and without address validation,
// binding an incoming connection to a fresh connection (SSL_listen_ex),
// the exclusion of the two, listeners of one domain sharing its engine,
// client connections opened from a listener, and the defaults accepted
// connections take from the server's context.
#include "test/ssl/quic/quic_api_pair.h"

#include "ssl/quic/quic_obj_local.h"

#include <kovrel/err.h>
#include <kovrel/gen/reasons.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_stream.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using quic_pair::take_raised;

constexpr uint32_t kShouldNotBeCalled = ERR_R_SHOULD_NOT_HAVE_BEEN_CALLED;

// The objects the server context's message callback reported QUIC packets
// of.
std::vector<SSL *> g_message_objects;
void note_message(int, int, int content_type, const void *, size_t, SSL *s, void *) {
    if (content_type == QUIC_MSG_TYPE_PACKET) {
        g_message_objects.push_back(s);
    }
}

QUIC_PORT *port_of(SSL *listener) { return reinterpret_cast<QUIC_LISTENER *>(listener)->port; }
QUIC_ENGINE *engine_of(SSL *s) { return reinterpret_cast<QUIC_OBJ_COMMON *>(s)->engine; }

class QuicListener : public quic_pair::QuicPairTest {
  protected:
    // A client that completed its handshake with l, and the connection l
    // accepted for it (kept).
    SSL *accept_one(SSL *l, uint16_t port, SSL **client_out = nullptr) {
        SSL *c = client(port);
        if (c == nullptr || !handshake(c, {l})) {
            ADD_FAILURE() << "no handshake";
            return nullptr;
        }
        SSL *a = nullptr;
        EXPECT_TRUE(until([&] { return (a = SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK)) != nullptr; }, {l, c}));
        if (client_out != nullptr) {
            *client_out = c;
        }
        return keep(a);
    }
};

TEST_F(QuicListener, AcceptsConnectionsWithAndWithoutAddressValidation) {
    const struct {
        const char *name;
        uint64_t flags;
        bool validates;
    } cases[] = {
        {"validating", 0, true},
        {"not validating", SSL_LISTENER_FLAG_NO_VALIDATE, false},
    };
    SSL_CTX_set_message_callback(sctx_, note_message);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        g_message_objects.clear();
        uint16_t port = 0;
        SSL *l = listener(k.flags, &port);
        ASSERT_NE(nullptr, l);
        EXPECT_EQ(SSL_KIND_QUIC_LISTENER, l->type);
        EXPECT_EQ(k.validates, port_of(l)->validate_addr != 0);
        EXPECT_EQ(0u, SSL_incoming_connection_count(l));
        SSL *c = nullptr;
        SSL *a = accept_one(l, port, &c);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(SSL_KIND_QUIC_CONNECTION, a->type);
        auto *qc = reinterpret_cast<QUIC_CONNECTION *>(a);
        EXPECT_EQ(reinterpret_cast<QUIC_LISTENER *>(l), qc->listener);
        EXPECT_EQ(0u, qc->accept_pending);
        EXPECT_EQ(1u, qc->as_server);
        // The accepted connection lives on the listener's port and engine.
        EXPECT_EQ(port_of(l), qc->port);
        EXPECT_EQ(engine_of(l), engine_of(a));
        EXPECT_TRUE(until([&] { return kvrl_quic_channel_is_handshake_complete(qc->ch) != 0; }, {l, c}));
        EXPECT_EQ(0u, SSL_incoming_connection_count(l));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        // The context's message callback saw the accepted connection's
        // QUIC packets, with that connection as its object.
        EXPECT_NE(g_message_objects.end(), std::find(g_message_objects.begin(), g_message_objects.end(), a));
    }
    g_message_objects.clear();
}

// A listener's numbered values are its port's defaults for later
// connections: a class-1 value may be set while a connection it served has
// fixed its own, the peer's and negotiated classes are no listener's, and
// the pending-connection limit is a listener's alone.
TEST_F(QuicListener, NumberedValuesAreDefaultsForLaterConnections) {
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    SSL *a = accept_one(l, port);
    ASSERT_NE(nullptr, a);
    uint64_t v = 0;
    ASSERT_EQ(1, SSL_get_value_uint(a, 1, 15, &v));
    const uint64_t served = v;
    const uint64_t later = served == 100 ? 200 : 100;
    ERR_clear_all();
    EXPECT_EQ(0, SSL_set_value_uint(a, 1, 15, later));
    EXPECT_EQ(SSL_R_FEATURE_NOT_RENEGOTIABLE, static_cast<int>(ERR_CODE_REASON(ERR_peek_newest_code())));
    ERR_clear_all();
    ASSERT_EQ(1, SSL_set_value_uint(l, 1, 15, later));
    ASSERT_EQ(1, SSL_get_value_uint(l, 1, 15, &v));
    EXPECT_EQ(later, v);
    ASSERT_EQ(1, SSL_get_value_uint(a, 1, 15, &v));
    EXPECT_EQ(served, v);
    SSL *b = accept_one(l, port);
    ASSERT_NE(nullptr, b);
    ASSERT_EQ(1, SSL_get_value_uint(b, 1, 15, &v));
    EXPECT_EQ(later, v);
    const struct {
        bool set;
        SSL *obj;
        uint32_t cls, id;
        int reason;
    } refusals[] = {
        {false, l, 2, 15, SSL_R_UNSUPPORTED_CONFIG_VALUE_OP},
        {false, l, 3, 5, SSL_R_UNSUPPORTED_CONFIG_VALUE_OP},
        {true, l, 2, 15, SSL_R_UNSUPPORTED_CONFIG_VALUE_OP},
        {false, a, 0, 16, SSL_R_UNSUPPORTED_CONFIG_VALUE_CLASS},
        {false, l, 0, 1, ERR_R_PASSED_INVALID_ARGUMENT & ERR_REASON_MASK},  // a connection's value
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.id);
        ERR_clear_all();
        v = 1;
        EXPECT_EQ(0, r.set ? SSL_set_value_uint(r.obj, r.cls, r.id, v) : SSL_get_value_uint(r.obj, r.cls, r.id, &v));
        EXPECT_NE(0u, ERR_peek_newest_code());
        if (r.id != 1) {
            EXPECT_EQ(r.reason, static_cast<int>(ERR_CODE_REASON(ERR_peek_newest_code())));
        }
    }
    ERR_clear_all();
    ASSERT_EQ(1, SSL_set_value_uint(l, 0, 16, 3));
    ASSERT_EQ(1, SSL_get_value_uint(l, 0, 16, &v));
    EXPECT_EQ(3u, v);
}

TEST_F(QuicListener, NonBlockingAcceptWithNothingWaitingAnswersNullWithoutError) {
    SSL *l = listener();
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(nullptr, SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK));
    EXPECT_EQ(nullptr, SSL_accept_incoming(l, 0));  // the listener does not block
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(1, SSL_start_listening(l));
}

TEST_F(QuicListener, WaitingConnectionsAreCountedAndFreedWithTheirListener) {
    uint16_t port = 0;
    SSL *l = SSL_new_listener(sctx_, 0);
    ASSERT_NE(nullptr, l);
    port = attach_socket(l);
    ASSERT_EQ(1, SSL_set_blocking(l, 0));
    SSL *c1 = client(port);
    SSL *c2 = client(port);
    ASSERT_TRUE(handshake(c1, {l}));
    ASSERT_TRUE(handshake(c2, {l}));
    EXPECT_TRUE(until([&] { return SSL_incoming_connection_count(l) == 2; }, {l, c1, c2}));
    // Freed with two connections still queued: the leak check of the
    // sanitiser build sees whether they went with it.
    SSL_release(l);
}

TEST_F(QuicListener, AcceptAndListenExExcludeEachOther) {
    const struct {
        const char *name;
        bool accept_first;
        const char *text;
    } cases[] = {
        {"accept, then listen_ex", true, "This listener is using SSL_accept_connection"},
        {"listen_ex, then accept", false, "This listener is using SSL_listen_ex"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        SSL *l = listener();
        ASSERT_NE(nullptr, l);
        SSL *fresh = keep(SSL_new(cctx_));
        ASSERT_NE(nullptr, fresh);
        if (k.accept_first) {
            EXPECT_EQ(nullptr, SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK));
            ASSERT_EQ(0u, ERR_peek_oldest_code());
            EXPECT_EQ(-1, SSL_listen_ex(l, fresh));
        } else {
            EXPECT_EQ(0, SSL_listen_ex(l, fresh));  // nothing waiting
            ASSERT_EQ(0u, ERR_peek_oldest_code());
            EXPECT_EQ(nullptr, SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK));
        }
        const quic_pair::Raised r = take_raised();
        EXPECT_EQ(ERR_LIB_SSL, ERR_CODE_LIB(r.code));
        EXPECT_EQ(static_cast<int>(ERR_CODE_REASON(kShouldNotBeCalled)), ERR_CODE_REASON(r.code));
        EXPECT_EQ(k.text, r.data);
        // The mode stays fixed: the same refusal again.
        if (k.accept_first) {
            EXPECT_EQ(-1, SSL_listen_ex(l, fresh));
        } else {
            EXPECT_EQ(nullptr, SSL_accept_incoming(l, SSL_ACCEPT_FLAG_NO_BLOCK));
        }
        EXPECT_EQ(k.text, take_raised().data);
    }
}

TEST_F(QuicListener, ListenExBindsTheNextConnectionToAFreshOne) {
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    SSL *fresh = keep(SSL_new(cctx_));
    ASSERT_NE(nullptr, fresh);
    EXPECT_EQ(0, SSL_listen_ex(l, fresh));
    SSL *c = client(port);
    ASSERT_NE(nullptr, c);
    int bound = 0;
    EXPECT_TRUE(until(
        [&] {
            (void)SSL_do_handshake(c);
            return (bound = SSL_listen_ex(l, fresh)) != 0;
        },
        {l}));
    ASSERT_EQ(1, bound);
    auto *qc = reinterpret_cast<QUIC_CONNECTION *>(fresh);
    EXPECT_EQ(1u, qc->as_server);
    EXPECT_EQ(1u, qc->started);
    EXPECT_EQ(reinterpret_cast<QUIC_LISTENER *>(l), qc->listener);
    EXPECT_EQ(port_of(l), qc->port);
    EXPECT_EQ(engine_of(l), engine_of(fresh));
    EXPECT_EQ(&reinterpret_cast<QUIC_LISTENER *>(l)->obj, qc->obj.parent);
    // The bound connection is the server of the client's handshake.
    EXPECT_TRUE(handshake(c, {l, fresh}));
    EXPECT_TRUE(until([&] { return kvrl_quic_channel_is_handshake_complete(qc->ch) != 0; }, {l, c}));
    // Its initial peer address is the client's.
    BIO_ADDR *from = BIO_ADDR_new();
    ASSERT_EQ(1, kvrl_quic_channel_get_peer_addr(qc->ch, from));
    EXPECT_EQ(BIO_ADDR_rawport(from), BIO_ADDR_rawport(&qc->init_peer_addr));
    BIO_ADDR_free(from);
}

TEST_F(QuicListener, ListenExRefusesConnectionsThatAreNotFresh) {
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    const struct {
        const char *name;
        bool with_socket;
        bool started;
    } cases[] = {
        {"has a network BIO", true, false},
        {"has started", true, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        SSL *c = keep(SSL_new(cctx_));
        ASSERT_NE(nullptr, c);
        if (k.with_socket) {
            aim(c, port);
        }
        if (k.started) {
            (void)SSL_do_handshake(c);
            ERR_clear_all();
        }
        EXPECT_EQ(-1, SSL_listen_ex(l, c));
        const quic_pair::Raised r = take_raised();
        EXPECT_EQ(static_cast<int>(ERR_CODE_REASON(ERR_R_PASSED_INVALID_ARGUMENT)), ERR_CODE_REASON(r.code));
        EXPECT_EQ("SSL_listen_ex requires a fresh connection created by SSL_new()", r.data);
    }
    // A refused connection leaves the listener's mode open.
    SSL *fresh = keep(SSL_new(cctx_));
    EXPECT_EQ(0, SSL_listen_ex(l, fresh));
    // Objects that are not QUIC objects.
    SSL_CTX *tls = SSL_CTX_create(TLS_generic_method());
    SSL *t = SSL_new(tls);
    EXPECT_EQ(-1, SSL_listen_ex(l, t));
    EXPECT_EQ("SSL_listen_ex only operates on QUIC SSL objects", take_raised().data);
    SSL_release(t);
    SSL_CTX_release(tls);
}

// A connection the listener accepts starts with no mode bits of its own;
// a connection bound by SSL_listen_ex and a client connection opened from
// the listener take the context's.
TEST_F(QuicListener, AcceptedConnectionsStartWithoutTheContextsModeBits) {
    ASSERT_NE(0u, SSL_CTX_control(sctx_, 33, SSL_MODE_PARTIAL_WRITES | SSL_MODE_MOVABLE_WRITE_BUFFER, nullptr));
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    SSL *accepted = accept_one(l, port);
    ASSERT_NE(nullptr, accepted);
    const uint32_t want = SSL_MODE_PARTIAL_WRITES | SSL_MODE_MOVABLE_WRITE_BUFFER;
    EXPECT_EQ(0u, reinterpret_cast<QUIC_CONNECTION *>(accepted)->default_ssl_mode);
    SSL *from_listener = keep(SSL_new_client_from_listener(l, 0));
    ASSERT_NE(nullptr, from_listener);
    EXPECT_EQ(want, reinterpret_cast<QUIC_CONNECTION *>(from_listener)->default_ssl_mode & want);
}

// A domain's engine holds one port: its listener, that listener's
// connections and the client connections opened from it all run on it.
TEST_F(QuicListener, ADomainsListenerAndItsConnectionsRunOnTheDomainsEngine) {
    ASSERT_EQ(0, SSL_CTX_set_alpn_offer(sctx_, quic_pair::kAlpn, sizeof quic_pair::kAlpn));
    SSL *d = keep(SSL_new_domain_object(sctx_, 0));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(SSL_KIND_QUIC_DOMAIN, d->type);
    EXPECT_EQ(1, SSL_is_domain_object(d));
    SSL *l = keep(SSL_new_listener_on_domain(d, 0));
    ASSERT_NE(nullptr, l);
    const uint16_t port = attach_socket(l);
    ASSERT_EQ(1, SSL_set_blocking(l, 0));
    EXPECT_EQ(engine_of(d), engine_of(l));
    EXPECT_EQ(reinterpret_cast<QUIC_DOMAIN *>(d), reinterpret_cast<QUIC_LISTENER *>(l)->domain);
    EXPECT_EQ(d, SSL_get0_domain_object(l));
    EXPECT_EQ(l, SSL_get0_listener_object(l));
    EXPECT_EQ(1, SSL_object_is_listener(l));
    EXPECT_EQ(0, SSL_object_is_listener(d));
    // The engine has its port now: a second listener cannot have one.
    EXPECT_EQ(nullptr, SSL_new_listener_on_domain(d, 0));
    const quic_pair::Raised r = take_raised();
    EXPECT_EQ(static_cast<int>(ERR_CODE_REASON(ERR_R_INTERNAL_ERROR)), ERR_CODE_REASON(r.code));
    EXPECT_EQ("kvrl_quic_new_listener_from", r.func);

    SSL *a = accept_one(l, port);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(engine_of(d), engine_of(a));
    EXPECT_EQ(d, SSL_get0_domain_object(a));
    EXPECT_EQ(l, SSL_get0_listener_object(a));
    EXPECT_EQ(0, SSL_object_is_listener(a)) << "a connection its listener made is no listener";

    // A client connection of the domain's listener, to a stand-alone one.
    uint16_t other_port = 0;
    SSL *other = listener(0, &other_port);
    ASSERT_NE(nullptr, other);
    SSL *c = keep(SSL_new_client_from_listener(l, 0));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(engine_of(d), engine_of(c));
    aim(c, other_port, false);
    ASSERT_TRUE(handshake(c, {other, l}));
    // A listener is no domain.
    EXPECT_EQ(nullptr, SSL_new_listener_on_domain(l, 0));
    ERR_clear_all();
}

TEST_F(QuicListener, DomainFlagsAreCompletedOrInheritedAndNotifierFlagsRefused) {
    ASSERT_EQ(1, SSL_CTX_set_domain_flags(sctx_, 0x1 | 0x10));
    const struct {
        const char *name;
        uint64_t asked;
        uint64_t got;  // 0: refused
    } cases[] = {
        {"no threading flag: the context's", 0x8, 0x1 | 0x10 | 0x8}, {"multi-threaded", 0x2, 0x2},
        {"single-threaded, blocking", 0x1 | 0x8, 0x1 | 0x8},         {"thread-assisted needs a notifier", 0x4, 0},
        {"multi-threaded blocking needs a notifier", 0x2 | 0x8, 0},  {"both threading models", 0x1 | 0x2, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        SSL *d = SSL_new_domain_object(sctx_, k.asked);
        if (k.got == 0) {
            EXPECT_EQ(nullptr, d);
            EXPECT_NE(0u, ERR_peek_oldest_code());
            ERR_clear_all();
            continue;
        }
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(k.got, reinterpret_cast<QUIC_OBJ_COMMON *>(d)->domain_flags);
        SSL_release(d);
    }
    // A thread-assisted domain fails for want of a notifier: "internal error".
    EXPECT_EQ(nullptr, SSL_new_domain_object(sctx_, 0x4));
    const uint32_t code = take_raised().code;
    EXPECT_EQ(static_cast<int>(ERR_CODE_REASON(ERR_R_INTERNAL_ERROR)), ERR_CODE_REASON(code));
    // Contexts of other methods make no domains.
    SSL_CTX *tls = SSL_CTX_create(TLS_generic_method());
    EXPECT_EQ(nullptr, SSL_new_domain_object(tls, 0));
    SSL_CTX_release(tls);
}

TEST_F(QuicListener, ClientConnectionsFromAListenerShareItsPort) {
    // The client connections of a listener take its (server) context.
    ASSERT_EQ(0, SSL_CTX_set_alpn_offer(sctx_, quic_pair::kAlpn, sizeof quic_pair::kAlpn));
    uint16_t server_port = 0;
    SSL *server = listener(0, &server_port);
    SSL *l = listener();
    ASSERT_NE(nullptr, server);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(nullptr, SSL_new_client_from_listener(l, 1));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    SSL *c = keep(SSL_new_client_from_listener(l, 0));
    ASSERT_NE(nullptr, c);
    auto *qc = reinterpret_cast<QUIC_CONNECTION *>(c);
    EXPECT_EQ(port_of(l), qc->port);
    EXPECT_EQ(engine_of(l), engine_of(c));
    EXPECT_EQ(0u, qc->as_server);
    // The listener's context got an address-token store for it.
    EXPECT_NE(nullptr, sctx_->token_store);
    aim(c, server_port, false);
    ASSERT_TRUE(handshake(c, {server, l}));
    SSL *a = nullptr;
    EXPECT_TRUE(
        until([&] { return (a = SSL_accept_incoming(server, SSL_ACCEPT_FLAG_NO_BLOCK)) != nullptr; }, {server, l}));
    keep(a);
}

TEST_F(QuicListener, AnIdleConnectionSendsWhatItsApplicationWritesWithoutWaitingForATimer) {
    // Four connections on one listener, each with a stream the client
    // opened; then all idle, so that the port's tick skips their channels.
    uint16_t port = 0;
    SSL *l = listener(0, &port);
    ASSERT_NE(nullptr, l);
    std::vector<SSL *> servers;
    std::vector<SSL *> clients;
    for (int i = 0; i < 4; ++i) {
        SSL *c = nullptr;
        SSL *a = accept_one(l, port, &c);
        ASSERT_NE(nullptr, a);
        ASSERT_EQ(1, SSL_set_blocking(a, 0));
        ASSERT_EQ(4, SSL_write(c, "ping", 4));
        char buf[8] = {};
        ASSERT_TRUE(until([&] { return SSL_read(a, buf, sizeof buf) == 4; }, {l, c}));
        servers.push_back(a);
        clients.push_back(c);
    }
    const auto all_quiet = [&] {
        return std::all_of(servers.begin(), servers.end(),
                           [](SSL *a) { return reinterpret_cast<QUIC_CONNECTION *>(a)->ch->tick_quiet != 0; });
    };
    // Table: which connection writes and how much.  A short write must
    // leave with the write's own tick (only the client ticks afterwards);
    // a long one goes on as the client's acknowledgements arrive.
    const struct {
        size_t conn;
        size_t size;
        bool listener_ticks;
    } cases[] = {{2, 5, false}, {0, 900, false}, {3, 40000, true}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.conn);
        ASSERT_TRUE(until(all_quiet, {l}));
        const std::string data(k.size, char('a' + k.conn));
        size_t written = 0;
        SSL *a = servers[k.conn];
        SSL *c = clients[k.conn];
        std::string got;
        const auto progress = [&] {
            while (written < data.size()) {
                const int n = SSL_write(a, data.data() + written, int(data.size() - written));
                if (n <= 0) {
                    break;
                }
                written += size_t(n);
            }
            char buf[4096];
            int n = 0;
            while ((n = SSL_read(c, buf, sizeof buf)) > 0) {
                got.append(buf, size_t(n));
            }
            ERR_clear_all();
            return got.size() == data.size();
        };
        if (k.listener_ticks) {
            EXPECT_TRUE(until(progress, {l, c}));
        } else {
            EXPECT_TRUE(until(progress, {c}));
        }
        EXPECT_EQ(data, got);
    }
}

}  // namespace

// An accepted connection that shuts down: our client reads the close, drains
// and reports it remote, whether or not it has confirmed the handshake yet.
TEST_F(QuicListener, AnAcceptedConnectionsShutdownDrainsTheClient) {
    for (const bool wait_for_confirmation : {false, true}) {
        SCOPED_TRACE(wait_for_confirmation ? "client confirmed" : "right after accepting");
        uint16_t port = 0;
        SSL *l = listener(0, &port);
        ASSERT_NE(nullptr, l);
        SSL *c = nullptr;
        SSL *a = accept_one(l, port, &c);
        ASSERT_NE(nullptr, a);
        QUIC_CHANNEL *cch = reinterpret_cast<QUIC_CONNECTION *>(c)->ch;
        if (wait_for_confirmation) {
            ASSERT_TRUE(until([&] { return cch->handshake_confirmed != 0; }, {l, c}));
        }
        SSL_SHUTDOWN_ARGS args{9, "server done"};
        (void)SSL_shutdown_with_flags(a, SSL_SHUTDOWN_FLAG_NO_STREAM_FLUSH, &args, sizeof args);
        ASSERT_TRUE(until([&] { return kvrl_quic_channel_is_term_any(cch) != 0; }, {l, c}));
        EXPECT_EQ(1, kvrl_quic_channel_is_draining(cch));
        SSL_CLOSE_DETAILS d{};
        ASSERT_EQ(1, SSL_get_close_details(c, &d));
        EXPECT_EQ(9u, d.error_code);
        EXPECT_EQ(0u, d.flags);  // remote, application
        ERR_clear_all();
    }
}

// An accepted connection's default stream is the first stream the client
// opens (number 0 bidirectional, 2 unidirectional): the server reads the
// client's first write through the connection object and, on a
// bidirectional stream, answers on it.
TEST_F(QuicListener, AnAcceptedConnectionsDefaultStreamIsTheClientsFirstStream) {
    const struct {
        const char *name;
        uint32_t client_mode;
        uint64_t id;
        bool answers;
    } cases[] = {
        {"bidirectional", SSL_DEFAULT_STREAM_MODE_AUTO_BIDI, 0, true},
        {"unidirectional", SSL_DEFAULT_STREAM_MODE_AUTO_UNI, 2, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        uint16_t port = 0;
        SSL *l = listener(0, &port);
        ASSERT_NE(nullptr, l);
        SSL *c = nullptr;
        SSL *a = accept_one(l, port, &c);
        ASSERT_NE(nullptr, a);
        ASSERT_EQ(1, SSL_set_blocking(a, 0));
        ASSERT_EQ(1, SSL_set_default_stream(c, k.client_mode));
        ASSERT_EQ(4, SSL_write(c, "ping", 4));
        char buf[16] = {};
        int n = 0;
        ASSERT_TRUE(until([&] { return (n = SSL_read(a, buf, sizeof buf)) > 0; }, {l, c}));
        EXPECT_EQ("ping", std::string(buf, size_t(n)));
        EXPECT_EQ(k.id, SSL_get_stream_number(a));
        EXPECT_EQ(0, SSL_stream_is_local(a));
        ERR_clear_all();
        if (!k.answers) {
            EXPECT_GE(0, SSL_write(a, "pong", 4));  // the stream is the client's to send on
            const uint32_t code = take_raised().code;
            EXPECT_EQ(SSL_R_STREAM_RECV_ONLY, ERR_CODE_REASON(code));
            continue;
        }
        ASSERT_EQ(4, SSL_write(a, "pong", 4));
        std::memset(buf, 0, sizeof buf);
        ASSERT_TRUE(until([&] { return (n = SSL_read(c, buf, sizeof buf)) > 0; }, {l, c}));
        EXPECT_EQ("pong", std::string(buf, size_t(n)));
        ERR_clear_all();
    }
}
