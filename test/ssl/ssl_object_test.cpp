// Contexts and connections: defaults, reference counts, reset, release and
// moving a connection to another context.
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_cert.h"

#include <kovrel/ssl_ech.h>

#include <cstring>
#include <new>

// The ECH state of a connection is a C++ object: with this set, the
// library's non-throwing allocations of such objects are refused.
bool g_refuse_nothrow_new = false;

void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    if (g_refuse_nothrow_new) {
        return nullptr;
    }
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using kvrl::ssl::Method;
using ssl_test::conn;
using ssl_test::method;
using ssl_test::Reason;
using ssl_test::take_reason;

using Contexts = kvrl_test::OpenerTest;

TEST_F(Contexts, ANullMethodIsRefused) {
    ERR_clear_all();
    EXPECT_EQ(SSL_CTX_create(nullptr), nullptr);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_NULL_SSL_METHOD_PASSED}));
    EXPECT_EQ(SSL_CTX_new_ex(nullptr, "provider=default", nullptr), nullptr);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_NULL_SSL_METHOD_PASSED}));
}

// The defaults of a context and of a connection made from it, for every
// record: what the connection copies, the version it starts with and the
// role its record gives it.
TEST_F(Contexts, ContextsAndConnectionsOfEveryMethodCarryTheDefaults) {
    for (unsigned k = 0; k < kvrl::ssl::method_count; ++k) {
        const SSL_PROTOCOL_METHOD *m = method(static_cast<Method>(k));
        SCOPED_TRACE(testing::Message() << "record " << k);
        SSL_CTX *ctx = SSL_CTX_create(m);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->references, 1);
        EXPECT_EQ(ctx->method, m);
        EXPECT_EQ(ctx->session_cache_size, 20480u);
        EXPECT_EQ(ctx->session_cache_mode, 2u);
        EXPECT_EQ(ctx->mode, 4u);
        EXPECT_EQ(ctx->max_cert_list, 102400u);
        EXPECT_EQ(ctx->max_send_fragment, 16384u);
        EXPECT_EQ(ctx->split_send_fragment, 16384u);
        EXPECT_EQ(ctx->num_tickets, 2u);
        EXPECT_EQ(ctx->max_early_data, 0u);
        EXPECT_EQ(ctx->recv_max_early_data, 16384u);
        EXPECT_EQ(ctx->status_type, -1);
        EXPECT_EQ(ctx->options & 0x120000u, 0x120000u);
        EXPECT_EQ(ctx->options & SSL_OPTION_NO_TICKET, 0u);
        EXPECT_EQ(ctx->session_timeout, 7200ULL * 1000000000ULL);
        EXPECT_EQ(ctx->min_proto_version, 0);
        EXPECT_EQ(ctx->max_proto_version, 0);
        EXPECT_EQ(ctx->domain_flags, 0u);
        EXPECT_EQ(ctx->compression_methods, nullptr);
        EXPECT_NE(ctx->ticket_mac, nullptr);
        EXPECT_NE(ctx->ticket_digest, nullptr);
        EXPECT_NE(ctx->ticket_cipher, nullptr);
        EXPECT_NE(ctx->prf_kdf, nullptr);
        EXPECT_NE(ctx->cert_store, nullptr);
        EXPECT_NE(ctx->sessions, nullptr);
        EXPECT_NE(ctx->param, nullptr);
        EXPECT_NE(ctx->ca_names, nullptr);
        EXPECT_NE(ctx->client_ca_names, nullptr);
        ASSERT_NE(ctx->cert, nullptr);
        // The nine built-in key slots, then one per provider signature
        // algorithm (16 from the default provider).
        EXPECT_EQ(ctx->cert->key_slot_count, 9u + ctx->sigalg_list_len);
        EXPECT_EQ(ctx->sigalg_list_len, 16u);
        // Random ticket and cookie keys: not all zero.
        const unsigned char zeros[64] = {};
        EXPECT_NE(std::memcmp(ctx->ticket_keys, zeros, 64), 0);
        EXPECT_NE(std::memcmp(ctx->cookie_hmac_key, zeros, 32), 0);
        EXPECT_NE(std::memcmp(ctx->ticket_key_name, zeros, 16), 0);

        ctx->min_proto_version = m->version == TLS_ANY_VERSION ? TLS1_2_VERSION : 0;
        ctx->quiet_shutdown = 1;
        ctx->max_fragment_len_mode = 2;
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        SSL_CONNECTION *sc = conn(s);
        // One reference for the connection, one for its session context.
        EXPECT_EQ(ctx->references, 3);
        EXPECT_EQ(s->type, 0);
        EXPECT_EQ(s->references, 1);
        EXPECT_EQ(s->method, m);
        EXPECT_EQ(s->default_method, m);
        EXPECT_EQ(sc->cache_context, ctx);
        EXPECT_EQ(sc->user_object, s);
        const int32_t start = m->version == TLS_ANY_VERSION    ? TLS1_3_VERSION
                              : m->version == DTLS_ANY_VERSION ? DTLS1_3_VERSION
                                                               : m->version;
        EXPECT_EQ(sc->version, start);
        EXPECT_EQ(sc->server, m->accept != ssl_undefined_function ? 1 : 0);
        EXPECT_EQ(sc->options, ctx->options);
        EXPECT_EQ(sc->mode, 4u);
        EXPECT_EQ(sc->min_proto_version, ctx->min_proto_version);
        EXPECT_EQ(sc->max_cert_list, 102400u);
        EXPECT_EQ(sc->max_send_fragment, 16384u);
        EXPECT_EQ(sc->recv_max_early_data, 16384u);
        EXPECT_EQ(sc->num_tickets, 2u);
        EXPECT_EQ(sc->quiet_shutdown, 1);
        EXPECT_EQ(sc->extension_state.max_fragment_len_mode, 2);
        EXPECT_EQ(sc->extension_state.status_type, -1);
        EXPECT_EQ(sc->key_update, -1);
        EXPECT_EQ(sc->io_wait_reason, SSL_NOTHING);
        EXPECT_EQ(sc->verify_result, 0);
        EXPECT_EQ(sc->dane.match_depth, -1);
        EXPECT_EQ(sc->key_slot_count, 9u + ctx->sigalg_list_len);
        ASSERT_NE(sc->cert, nullptr);
        // A copy of the context's certificate record, the connection's own:
        // a change is made in it, never in the context's.
        EXPECT_NE(sc->cert, ctx->cert);
        EXPECT_EQ(sc->cert->key_slot_count, ctx->cert->key_slot_count);
        EXPECT_EQ(kvrl::ssl::own_cert(sc), sc->cert);
        // The context's default group list, copied.
        EXPECT_NE(sc->extension_state.supported_groups, ctx->supported_groups);
        EXPECT_EQ(sc->extension_state.supported_groups_len, 11u);
        EXPECT_EQ(sc->extension_state.supported_groups_len, ctx->supported_groups_len);
        SSL_release(s);
        EXPECT_EQ(ctx->references, 1);
        SSL_CTX_release(ctx);
    }
}

// The property query is kept and used for the context's fetches: one that
// no implementation meets fails the creation.
TEST_F(Contexts, ThePropertyQueryGovernsTheFetches) {
    SSL_CTX *ctx = SSL_CTX_new_ex(nullptr, "provider=default", TLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx->propq, nullptr);
    EXPECT_STREQ(ctx->propq, "provider=default");
    SSL_CTX_release(ctx);
    ERR_clear_all();
    EXPECT_EQ(SSL_CTX_new_ex(nullptr, "provider=nowhere", TLS_generic_method()), nullptr);
    EXPECT_NE(ERR_peek_oldest_code(), 0u);
    ERR_clear_all();
}

// A connection of a context with ECH settings whose ECH store cannot be
// copied is not created, and says so as a failure of the TLS library, last
// among the settings it takes from the context.
TEST_F(Contexts, AnEchStateThatCannotBeMadeFailsTheConnection) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(ctx, nullptr);
    KVRL_ECHSTORE *store = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(store, 0xfe0d, 0, "public.example", KVRL_HPKE_SUITE_IDS{0x0020, 1, 1}));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(ctx, store));
    KVRL_ECHSTORE_destroy(store);
    SSL *whole = SSL_new(ctx);
    ASSERT_NE(whole, nullptr);
    EXPECT_NE(conn(whole)->ech.ech_store, nullptr);
    SSL_release(whole);
    ERR_clear_all();
    g_refuse_nothrow_new = true;
    SSL *s = SSL_new(ctx);
    g_refuse_nothrow_new = false;
    EXPECT_EQ(s, nullptr);
    const uint32_t newest = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(newest), ERR_LIB_SSL);
    EXPECT_EQ(static_cast<unsigned long>(ERR_CODE_REASON(newest)), kvrl::ssl::kErrSslLib & ERR_REASON_MASK);
    SSL_release(s);
    ERR_clear_all();
    EXPECT_EQ(ctx->references, 1);
    SSL_CTX_release(ctx);
}

// The application's extra-data callbacks meet a context whose lists and
// verification parameters are already in place.
int g_ctx_news = 0;
bool g_ctx_built_at_new = false;
void note_ctx_new(void *parent, void *, CRYPTO_EXTRA_DATA *, int, long, void *) {
    const auto *ctx = static_cast<const SSL_CTX *>(parent);
    ++g_ctx_news;
    g_ctx_built_at_new = ctx->cipher_list != nullptr && ctx->param != nullptr && ctx->ca_names != nullptr &&
                         ctx->client_ca_names != nullptr;
}

TEST_F(Contexts, ExtraDataIsMadeOnceTheContextIsBuilt) {
    ASSERT_GE(CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, note_ctx_new, nullptr, nullptr), 0);
    g_ctx_news = 0;
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(g_ctx_news, 1);
    EXPECT_TRUE(g_ctx_built_at_new);
    SSL_CTX_release(ctx);
}

TEST_F(Contexts, ReferenceCounts) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_add_ref(ctx), 1);
    EXPECT_EQ(ctx->references, 2);
    SSL_CTX_release(ctx);
    EXPECT_EQ(ctx->references, 1);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SSL_add_ref(s), 1);
    SSL_release(s);
    EXPECT_EQ(s->references, 1);
    EXPECT_EQ(ctx->references, 3);
    SSL_release(s);
    EXPECT_EQ(ctx->references, 1);
    SSL_CTX_release(ctx);
    SSL_CTX_release(nullptr);
    SSL_release(nullptr);
}

TEST_F(Contexts, NewRefusesNullContexts) {
    ERR_clear_all();
    EXPECT_EQ(SSL_new(nullptr), nullptr);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_NULL_SSL_CTX}));
}

// A connection made for a record of another version does not take the
// context's version bounds; one of the same version does.
TEST_F(Contexts, VersionBoundsFollowOnlyTheSameVersion) {
    SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(ctx, nullptr);
    ctx->min_proto_version = TLS1_2_VERSION;
    ctx->max_proto_version = TLS1_3_VERSION;
    struct Case {
        Method k;
        int32_t min, max;
    };
    const Case cases[] = {{kvrl::ssl::m_tls_client, TLS1_2_VERSION, TLS1_3_VERSION},
                          {kvrl::ssl::m_tls12_generic, 0, 0}};
    for (const Case &c : cases) {
        SSL *s = kvrl_ssl_connection_new_int(ctx, nullptr, method(c.k));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(conn(s)->min_proto_version, c.min);
        EXPECT_EQ(conn(s)->max_proto_version, c.max);
        SSL_release(s);
    }
    // A connection made for another object passes that one to callbacks.
    SSL outer{};
    SSL *s = kvrl_ssl_connection_new_int(ctx, &outer, ctx->method);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(conn(s)->user_object, &outer);
    SSL_release(s);
    SSL_CTX_release(ctx);
}

class Connections : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
    }
    SSL_CONNECTION *sc() { return conn(s_); }
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
};

// Reset needs a method, and is for TLS connections only.
TEST_F(Connections, ResetRefusesObjectsWithoutAConnection) {
    ssl_test::FakeObject bare(SSL_KIND_CONNECTION);
    bare.base.method = nullptr;
    ERR_clear_all();
    EXPECT_EQ(SSL_clear(bare.get()), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_NO_METHOD_SPECIFIED}));
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    EXPECT_EQ(SSL_clear(listener.get()), 0);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);
}

// A pending renegotiation refuses the reset once the sessions and marks of
// the last handshake are dealt with: the session it runs in stays, the PSK
// session and the marks go, and nothing after the refusal is touched.
TEST_F(Connections, ResetDuringRenegotiationStopsAfterTheMarks) {
    sc()->renegotiate = 1;
    SSL_SESSION *kept = SSL_SESSION_create();
    ASSERT_NE(kept, nullptr);
    sc()->session = kept;
    sc()->psk_session_id = static_cast<unsigned char *>(KOVREL_malloc(4));
    sc()->psk_session_id_len = 4;
    sc()->hrr_state = 2;
    sc()->shutdown = SSL_SHUTDOWN_SENT_FLAG;
    sc()->session_reused = 1;
    sc()->sent_tickets = 3;
    sc()->error = 5;
    sc()->key_update = 1;
    sc()->io_wait_reason = SSL_READING;
    const auto expect_marks_cleared = [&] {
        EXPECT_EQ(sc()->psk_session_id, nullptr);
        EXPECT_EQ(sc()->psk_session_id_len, 0u);
        EXPECT_EQ(sc()->hrr_state, 0);
        EXPECT_EQ(sc()->shutdown, 0);
        EXPECT_EQ(sc()->session_reused, 0);
        EXPECT_EQ(sc()->sent_tickets, 0u);
    };
    ERR_clear_all();
    EXPECT_EQ(SSL_clear(s_), 0);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, ERR_R_INTERNAL_ERROR}));
    EXPECT_EQ(sc()->session, kept) << "a renegotiation's session is not a bad one";
    expect_marks_cleared();
    EXPECT_EQ(sc()->error, 0);
    EXPECT_EQ(sc()->key_update, 1) << "the handshake state is not reset";
    EXPECT_EQ(sc()->io_wait_reason, SSL_READING);

    sc()->hrr_state = 2;
    sc()->shutdown = SSL_SHUTDOWN_SENT_FLAG;
    sc()->session_reused = 1;
    sc()->sent_tickets = 3;
    sc()->renegotiate = 0;
    EXPECT_EQ(SSL_clear(s_), 1);
    expect_marks_cleared();
    EXPECT_EQ(sc()->key_update, -1);
    EXPECT_EQ(sc()->io_wait_reason, SSL_NOTHING);
}

// The last peer's sign of secure renegotiation goes with a reset: a server
// that kept it would answer a next client that gave no such sign with a
// renegotiation_info extension that client never asked for.
TEST_F(Connections, ResetForgetsThePeersRenegotiationSign) {
    sc()->send_connection_binding = 1;
    EXPECT_EQ(SSL_clear(s_), 1);
    EXPECT_EQ(sc()->send_connection_binding, 0);
}

// Reset after version negotiation's swap returns to the creating record and
// starts it again, at the family's highest version as a new connection.
TEST_F(Connections, ResetRestoresTheDefaultMethod) {
    struct Row {
        const SSL_PROTOCOL_METHOD *any;
        kvrl::ssl::Method fixed;
        int fixed_version, start_version;
    };
    const Row rows[] = {
        {TLS_generic_method(), kvrl::ssl::m_tls12_client, TLS1_2_VERSION, TLS1_3_VERSION},
        {DTLS_generic_method(), kvrl::ssl::m_dtls12_client, DTLS1_2_VERSION, DTLS1_3_VERSION},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.start_version);
        SSL_CTX *ctx = SSL_CTX_create(r.any);
        ASSERT_NE(ctx, nullptr);
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        SSL_CONNECTION *c = conn(s);
        EXPECT_EQ(c->version, r.start_version);
        c->io_wait_reason = SSL_READING;
        ASSERT_EQ(SSL_switch_protocol_method(s, method(r.fixed)), 1);
        EXPECT_EQ(s->method, method(r.fixed));
        EXPECT_EQ(c->version, r.fixed_version);
        EXPECT_EQ(SSL_clear(s), 1);
        EXPECT_EQ(s->method, r.any);
        EXPECT_EQ(c->version, r.start_version);
        EXPECT_EQ(c->io_wait_reason, SSL_NOTHING);
        SSL_release(s);
        SSL_CTX_release(ctx);
    }
}

// The pre-standard DTLS option: a fixed-version DTLS connection speaks
// version 0x0100 after a reset; an any-version one negotiates as usual.
TEST_F(Connections, PrestandardDtlsOptionSetsTheVersionAtReset) {
    struct Row {
        const SSL_PROTOCOL_METHOD *m;
        bool option;
        int version;
    };
    const Row rows[] = {
        {method(kvrl::ssl::m_dtls12_client), false, DTLS1_2_VERSION},
        {method(kvrl::ssl::m_dtls12_client), true, DTLS1_BAD_VER},
        {DTLS_generic_method(), true, DTLS1_3_VERSION},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.m->version) + (r.option ? " with the option" : ""));
        SSL_CTX *ctx = SSL_CTX_create(r.m);
        ASSERT_NE(ctx, nullptr);
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        if (r.option) {
            SSL_add_option_bits(s, SSL_OPTION_PRESTANDARD_DTLS);
        }
        EXPECT_EQ(SSL_clear(s), 1);
        EXPECT_EQ(conn(s)->version, r.version);
        if (r.version == DTLS1_BAD_VER) {
            EXPECT_EQ(conn(s)->client_version, DTLS1_BAD_VER);
        }
        SSL_release(s);
        SSL_CTX_release(ctx);
    }
}

// A new connection is started by its record's own reset, as a reset one
// is: a pre-standard DTLS connection offers version 0x0100 in its first
// ClientHello too, and the certificate-compression choice starts empty.
TEST_F(Connections, ANewConnectionStartsThroughItsRecordsReset) {
    SSL_CTX *ctx = SSL_CTX_create(method(kvrl::ssl::m_dtls12_client));
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_add_option_bits(ctx, SSL_OPTION_PRESTANDARD_DTLS);
    SSL *s = SSL_new(ctx);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SSL_get_protocol_version(s), DTLS1_BAD_VER);
    EXPECT_EQ(SSL_get_client_hello_version(s), DTLS1_BAD_VER);
    SSL_release(s);
    SSL_CTX_release(ctx);

    sc()->cert_comp_alg = 1;
    EXPECT_EQ(SSL_clear(s_), 1);
    EXPECT_EQ(sc()->cert_comp_alg, 0);
}

// A connection moved to another context takes a copy of that context's
// certificate record, not the record itself.
TEST_F(Connections, SetContextCopiesTheCertificateRecord) {
    SSL_CTX *other = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(SSL_set_context(s_, other), other);
    EXPECT_NE(sc()->cert, other->cert);
    EXPECT_EQ(other->cert->reference_count, 1);
    EXPECT_EQ(sc()->cert->key_slot_count, other->cert->key_slot_count);
    SSL_CTX_release(other);
}

TEST_F(Connections, SetContextMovesOnlyTheConnectionsContext) {
    SSL_CTX *other = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(other, nullptr);
    static const unsigned char kOther[] = "other";
    std::memcpy(other->session_id_context, kOther, 5);
    other->session_id_context_length = 5;

    // Its own context: returned, nothing changes.
    SSL_CERT *cert = kvrl::ssl::own_cert(sc());
    EXPECT_EQ(SSL_set_context(s_, ctx_), ctx_);
    EXPECT_EQ(sc()->cert, cert);
    EXPECT_EQ(ctx_->references, 3);

    // Another: the context and certificate record change, the session
    // context does not; an inherited session id context follows.
    EXPECT_EQ(SSL_set_context(s_, other), other);
    EXPECT_EQ(s_->ctx, other);
    EXPECT_EQ(sc()->cache_context, ctx_);
    EXPECT_EQ(ctx_->references, 2);
    EXPECT_EQ(other->references, 2);
    EXPECT_EQ(sc()->session_id_context_length, 5u);
    EXPECT_EQ(std::memcmp(sc()->session_id_context, kOther, 5), 0);

    // Null: back to the session context.  A session id context the
    // connection chose for itself stays.
    sc()->session_id_context_length = 3;
    std::memcpy(sc()->session_id_context, "own", 3);
    EXPECT_EQ(SSL_set_context(s_, nullptr), ctx_);
    EXPECT_EQ(s_->ctx, ctx_);
    EXPECT_EQ(ctx_->references, 3);
    EXPECT_EQ(other->references, 1);
    EXPECT_EQ(sc()->session_id_context_length, 3u);
    EXPECT_EQ(std::memcmp(sc()->session_id_context, "own", 3), 0);

    // Objects that are not connections are refused.
    ssl_test::FakeObject stream(SSL_KIND_QUIC_STREAM);
    EXPECT_EQ(SSL_set_context(stream.get(), other), nullptr);
    SSL_CTX_release(other);
}

// The per-key-slot validity flags follow into an array of the new record's
// size, keeping the first nine entries.
TEST_F(Connections, SetContextCarriesTheKeySlotFlags) {
    SSL_CTX *other = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(other, nullptr);
    kvrl::ssl::own_cert(other)->key_slot_count = 12;
    auto *valid = static_cast<uint32_t *>(KOVREL_zalloc(9 * sizeof(uint32_t)));
    for (uint32_t i = 0; i < 9; ++i) {
        valid[i] = i + 1;
    }
    sc()->tls_state.key_slot_validity = valid;
    EXPECT_EQ(SSL_set_context(s_, other), other);
    EXPECT_EQ(sc()->key_slot_count, 12u);
    ASSERT_NE(sc()->tls_state.key_slot_validity, nullptr);
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(sc()->tls_state.key_slot_validity[i], i < 9 ? i + 1 : 0u);
    }
    // A record of eight slots or fewer cannot take them: nothing changes.
    SSL_CTX *small = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(small, nullptr);
    kvrl::ssl::own_cert(small)->key_slot_count = 8;
    EXPECT_EQ(SSL_set_context(s_, small), nullptr);
    EXPECT_EQ(s_->ctx, other);
    EXPECT_EQ(sc()->key_slot_count, 12u);
    SSL_CTX_release(small);
    SSL_CTX_release(other);
}

}  // namespace
