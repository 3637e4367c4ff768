// Accessors of contexts and connections: their answers to objects of the
// wrong kind, options, roles, method switches and kind queries.
#include "ssl/record/methods/recmethod_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ex_data.h>

#include <cstring>
#include <string>

namespace {

using ssl_test::conn;
using ssl_test::FakeObject;
using ssl_test::method;

// Each test gets a fresh any-version TLS context and one connection made from it, with no BIOs and
// no role chosen. Tests reach past the accessors through conn(s_) to set internal fields, so they
// can check a state without running a handshake to reach it.
class Access : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
    }
    // Releases the connection before the context it was made from, the reverse of the order in
    // SetUp.
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
    }
    // Both start null because GoogleTest still runs TearDown when an ASSERT in SetUp fails;
    // without the initialisers it would then read indeterminate pointers.
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
};

// Every accessor answers an object without a TLS connection with its
// failure value and leaves the error queue empty; the QUIC connection and
// stream answer the protocol queries for QUIC version 1.
TEST_F(Access, ObjectsOfOtherKindsGetTheFailureValues) {
    const int32_t kinds[] = {SSL_KIND_DTLS_LISTENER, SSL_KIND_QUIC_CONNECTION, SSL_KIND_QUIC_STREAM,
                             SSL_KIND_QUIC_LISTENER, SSL_KIND_QUIC_DOMAIN};
    for (int32_t kind : kinds) {
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        FakeObject o(kind);
        SSL *s = o.get();
        // The queue is emptied for each kind, so the check at the end of the loop body covers
        // exactly the calls made on this one object.
        ERR_clear_all();
        // Only the QUIC connection and stream report a protocol. The QUIC listener and domain
        // carry no version and answer 0 and null like the DTLS listener.
        const bool quic_v1 = kind == SSL_KIND_QUIC_CONNECTION || kind == SSL_KIND_QUIC_STREAM;
        EXPECT_EQ(SSL_get_protocol_version(s), quic_v1 ? 1 : 0);
        if (quic_v1) {
            EXPECT_STREQ(SSL_get_protocol_name(s), "QUICv1");
        } else {
            EXPECT_EQ(SSL_get_protocol_name(s), nullptr);
        }
        EXPECT_EQ(SSL_session_was_reused(s), 0);
        EXPECT_EQ(SSL_is_server_side(s), 0);
        EXPECT_EQ(SSL_get_early_data_state(s), 0);
        EXPECT_EQ(SSL_get_shutdown_state(s), 0);
        // The setters here return nothing, so what the test can see of them is that they come back
        // and add no error to the queue.
        SSL_set_shutdown_state(s, 3);
        EXPECT_EQ(SSL_get_wait_reason(s), SSL_NOTHING);
        EXPECT_EQ(SSL_get_option_bits(s), 0u);
        EXPECT_EQ(SSL_add_option_bits(s, SSL_OPTION_NO_TICKET), 0u);
        EXPECT_EQ(SSL_remove_option_bits(s, SSL_OPTION_NO_TICKET), 0u);
        SSL_set_read_ahead_flag(s, 1);
        EXPECT_EQ(SSL_get_read_ahead_flag(s), 0);
        SSL_set_server_role(s);
        SSL_set_client_role(s);
        EXPECT_EQ(SSL_switch_protocol_method(s, method(kvrl::ssl::m_tls12_client)), 0);
        EXPECT_EQ(SSL_uses_dtls(s), kind == SSL_KIND_DTLS_LISTENER ? 1 : 0);
        EXPECT_EQ(SSL_is_plain_tls(s), 0);
        EXPECT_EQ(SSL_object_is_listener(s), kind == SSL_KIND_DTLS_LISTENER ? 1 : 0);
        EXPECT_EQ(SSL_get_read_bio(s), nullptr);
        EXPECT_EQ(SSL_get_write_bio(s), nullptr);
        EXPECT_EQ(SSL_get_descriptor(s), -1);
        EXPECT_EQ(SSL_get_write_descriptor(s), -1);
        EXPECT_EQ(SSL_needs_network_read(s), 0);
        EXPECT_EQ(SSL_needs_network_write(s), 0);
        EXPECT_EQ(SSL_pending_bytes(s), 0);
        EXPECT_STREQ(SSL_state_text(s), "error");
        EXPECT_STREQ(SSL_state_code(s), "SSLERR");
        EXPECT_EQ(SSL_get_client_hello_version(s), quic_v1 ? 1 : 0);
        unsigned char buf[32];
        EXPECT_EQ(SSL_copy_own_finished(s, buf, sizeof buf), 0u);
        EXPECT_EQ(SSL_copy_peer_finished(s, buf, sizeof buf), 0u);
        // The zero size matters: on a real connection it asks for the length and gets 32, so 0
        // here is the failure answer and not a count of copied bytes.
        EXPECT_EQ(SSL_copy_client_random(s, buf, 0), 0u);
        EXPECT_EQ(SSL_copy_server_random(s, buf, sizeof buf), 0u);
        EXPECT_EQ(SSL_get_negotiating_cipher(s), nullptr);
        EXPECT_EQ(SSL_get0_built_chain(s), nullptr);
        // The 7 is a marker: a failing call must return -1 and leave the caller's variable as it
        // was.
        uint64_t rtt = 7;
        EXPECT_EQ(SSL_get_handshake_round_trip(s, &rtt), -1);
        EXPECT_EQ(rtt, 7u);
        EXPECT_EQ(SSL_has_buffered_input(s), 0);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
    // The calls that take null answer as for a wrong kind.
    EXPECT_EQ(SSL_get_protocol_version(nullptr), 0);
    EXPECT_EQ(SSL_get_protocol_name(nullptr), nullptr);
    EXPECT_EQ(SSL_get_wait_reason(nullptr), SSL_NOTHING);
    EXPECT_EQ(SSL_get_option_bits(nullptr), 0u);
    EXPECT_EQ(SSL_uses_dtls(nullptr), 0);
    EXPECT_EQ(SSL_switch_protocol_method(nullptr, TLS_generic_method()), 0);
    EXPECT_EQ(SSL_CTX_method_can_accept(nullptr), 0);
    EXPECT_STREQ(SSL_state_text(nullptr), "error");
}

TEST_F(Access, ProtocolNamesByVersion) {
    struct Case {
        int32_t version;
        const char *name;
    };
    // DTLS versions count downwards, so 0xFEFF is 1.0 and 0xFEFC is 1.3. The last two rows have no
    // name: 0x0305 is one past TLS 1.3, and 0x10000 does not fit the 16-bit version field of the
    // protocol.
    const Case cases[] = {{0x0100, "DTLSv0.9"}, {0x0300, "SSLv3"},   {0x0301, "TLSv1"},    {0x0302, "TLSv1.1"},
                          {0x0303, "TLSv1.2"},  {0x0304, "TLSv1.3"}, {0xFEFC, "DTLSv1.3"}, {0xFEFD, "DTLSv1.2"},
                          {0xFEFF, "DTLSv1"},   {0x0305, "unknown"}, {0x10000, "unknown"}};
    for (const Case &c : cases) {
        // The fixture's connection is a TLS one, yet it must give the DTLS names too: the name
        // follows the version field alone, not the method the connection was made with.
        conn(s_)->version = c.version;
        EXPECT_STREQ(SSL_get_protocol_name(s_), c.name) << std::hex << c.version;
        EXPECT_EQ(SSL_get_protocol_version(s_), c.version);
    }
}

TEST_F(Access, OptionBitsOfContextsAndConnections) {
    // Taken before any change, so it is also the set the connection copied in SetUp and serves as
    // the reference for both objects.
    const uint64_t base = SSL_CTX_get_option_bits(ctx_);
    // Adding and removing both return the whole resulting set, not the bits that changed. The
    // constant is 64 bits wide because bit 40 would be lost in a 32-bit option word.
    EXPECT_EQ(SSL_CTX_add_option_bits(ctx_, 1ULL << 40), base | 1ULL << 40);
    EXPECT_EQ(SSL_CTX_remove_option_bits(ctx_, SSL_OPTION_MIDDLEBOX_COMPAT),
              (base | 1ULL << 40) & ~SSL_OPTION_MIDDLEBOX_COMPAT);
    // The connection took its copy when it was made.
    EXPECT_EQ(SSL_get_option_bits(s_), base);
    EXPECT_EQ(SSL_add_option_bits(s_, SSL_OPTION_NO_TICKET), base | SSL_OPTION_NO_TICKET);
    EXPECT_EQ(SSL_remove_option_bits(s_, SSL_OPTION_NO_COMPRESSION),
              (base | SSL_OPTION_NO_TICKET) & ~SSL_OPTION_NO_COMPRESSION);
    EXPECT_EQ(SSL_get_option_bits(s_), (base | SSL_OPTION_NO_TICKET) & ~SSL_OPTION_NO_COMPRESSION);
    SSL_set_read_ahead_flag(s_, 1);
    EXPECT_EQ(SSL_get_read_ahead_flag(s_), 1);
}

// The record layers in use see option and read-ahead changes at once,
// not only the instances made after them.
TEST_F(Access, OptionsAndReadAheadReachTheRecordLayers) {
    // The instances exist once the client has written its ClientHello and
    // waits for the answer.
    BIO *a = nullptr;
    BIO *b = nullptr;
    ASSERT_EQ(BIO_new_pair(&a, 0, &b, 0), 1);
    SSL_set_bio_pair(s_, a, a);
    SSL_set_client_role(s_);
    // Nobody answers on the other end of the pair, so the handshake cannot finish; it only has to
    // get far enough to create the record layers.
    EXPECT_NE(SSL_do_handshake(s_), 1);
    ERR_clear_all();
    // The other end is freed only after the ClientHello has been written into the pair. The test
    // does not free the end it handed to the connection.
    BIO_free(b);
    SSL_CONNECTION *sc = conn(s_);
    // These pointers are taken before the options change and read again afterwards, so the checks
    // see the existing instances and would miss a change that only reached a replacement.
    KVRL_RECORD_LAYER *rrl = sc->record_front.read_layer;
    KVRL_RECORD_LAYER *wrl = sc->record_front.write_layer;
    ASSERT_NE(rrl, nullptr);
    ASSERT_NE(wrl, nullptr);
    const uint64_t with = SSL_add_option_bits(s_, SSL_OPTION_NO_TICKET);
    EXPECT_EQ(rrl->options, with);
    EXPECT_EQ(wrl->options, with);
    const uint64_t without = SSL_remove_option_bits(s_, SSL_OPTION_NO_TICKET);
    EXPECT_EQ(rrl->options, without);
    EXPECT_EQ(wrl->options, without);
    // Read-ahead acts on application data, so on a layer at that level.
    rrl->level = kvrl::record::kLevelApplication;
    SSL_set_read_ahead_flag(s_, 1);
    EXPECT_EQ(rrl->read_ahead, 1);
    SSL_set_read_ahead_flag(s_, 0);
    EXPECT_EQ(rrl->read_ahead, 0);
}

TEST_F(Access, RolesSetTheServerFlagAndTheHandshakeEntry) {
    SSL_CONNECTION *sc = conn(s_);
    // What a record front end in use holds: a handshake fragment and a
    // pending write; a new role starts the front end afresh.
    auto leave_record_state = [sc] {
        // The values only need to be nonzero, so that a field the reset skips shows up in
        // expect_record_front_reset.
        sc->record_front.handshake_fragment_len = 2;
        sc->record_front.pending_write_total = 5;
        sc->record_front.warn_alert_count = 1;
    };
    auto expect_record_front_reset = [sc] {
        EXPECT_EQ(sc->record_front.handshake_fragment_len, 0u);
        EXPECT_EQ(sc->record_front.pending_write_total, 0u);
        EXPECT_EQ(sc->record_front.warn_alert_count, 0u);
    };
    sc->shutdown = SSL_SHUTDOWN_RECEIVED_FLAG;
    leave_record_state();
    SSL_set_server_role(s_);
    EXPECT_EQ(sc->server, 1);
    EXPECT_EQ(sc->shutdown, 0);
    EXPECT_EQ(sc->handshake_entry, s_->method->accept);
    EXPECT_EQ(SSL_is_server_side(s_), 1);
    expect_record_front_reset();
    // The client half repeats the check with the other shutdown flag and dirties the front end
    // again, since the server call has just cleared it all.
    sc->shutdown = SSL_SHUTDOWN_SENT_FLAG;
    leave_record_state();
    SSL_set_client_role(s_);
    EXPECT_EQ(sc->server, 0);
    EXPECT_EQ(sc->shutdown, 0);
    EXPECT_EQ(sc->handshake_entry, s_->method->connect);
    expect_record_front_reset();
    // The entry follows a method switch.
    ASSERT_EQ(SSL_switch_protocol_method(s_, method(kvrl::ssl::m_tls13_client)), 1);
    // No role is set again after the switch: the connection is still a client from the step above,
    // so its entry must be the new method's connect function.
    EXPECT_EQ(sc->handshake_entry, method(kvrl::ssl::m_tls13_client)->connect);
}

// A switch re-initialises the connection only when the version changes:
// the TLS any-version connection starts as TLS 1.3, so a switch to the TLS
// 1.3 record keeps its state and one to TLS 1.2 starts it again.
TEST_F(Access, SwitchingMethodsInitialisesOnlyOnAVersionChange) {
    SSL_CONNECTION *sc = conn(s_);
    EXPECT_EQ(SSL_switch_protocol_method(s_, s_->method), 1);
    sc->tls_state.state_flags = 0x800;
    // No method has this version, so the marker survives only if init does not run. It also shows
    // that the decision does not rest on this field, which would differ from the new method's
    // version here.
    sc->version = 0x7777;  // marks whether init ran
    EXPECT_EQ(SSL_switch_protocol_method(s_, method(kvrl::ssl::m_tls_server)), 1);
    EXPECT_EQ(sc->version, 0x7777);
    EXPECT_EQ(sc->tls_state.state_flags, 0x800u);
    // Here init runs and overwrites both marks: the version becomes that of the new method and the
    // state flags drop to 0.
    EXPECT_EQ(SSL_switch_protocol_method(s_, method(kvrl::ssl::m_tls12_server)), 1);
    EXPECT_EQ(sc->version, TLS1_2_VERSION);
    EXPECT_EQ(sc->tls_state.state_flags, 0u);
    EXPECT_EQ(SSL_get_protocol_method(s_), method(kvrl::ssl::m_tls12_server));
    // The switch belongs to the connection alone; the context keeps the method that later
    // connections start with.
    EXPECT_EQ(SSL_CTX_get_protocol_method(ctx_), TLS_generic_method());
}

TEST_F(Access, FamilyAndRoleQueries) {
    struct Case {
        const SSL_PROTOCOL_METHOD *m;
        int dtls, can_accept;
    };
    const Case cases[] = {{TLS_generic_method(), 0, 1},
                          {TLS_client_role_method(), 0, 0},
                          {DTLS_server_role_method(), 1, 1},
                          {DTLS_client_role_method(), 1, 0}};
    for (const Case &c : cases) {
        SSL_CTX *ctx = SSL_CTX_create(c.m);
        ASSERT_NE(ctx, nullptr);
        SSL *s = SSL_new(ctx);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(SSL_uses_dtls(s), c.dtls);
        EXPECT_EQ(SSL_is_plain_tls(s), 1 - c.dtls);
        EXPECT_EQ(SSL_CTX_method_can_accept(ctx), c.can_accept);
        // Before any role is set, a connection counts as a server whenever its method can accept,
        // so the generic TLS method starts on the server side.
        EXPECT_EQ(SSL_is_server_side(s), c.can_accept);
        EXPECT_EQ(SSL_get_default_lifetime_seconds(s), 7200);
        EXPECT_EQ(SSL_get_context(s), ctx);
        EXPECT_EQ(SSL_object_is_listener(s), 0);
        SSL_release(s);
        SSL_CTX_release(ctx);
    }
}

TEST_F(Access, StateWordsAndExtraData) {
    SSL_CONNECTION *sc = conn(s_);
    const int reasons[] = {SSL_NOTHING, SSL_WRITING, SSL_READING, SSL_X509_LOOKUP};
    for (int r : reasons) {
        sc->io_wait_reason = r;
        EXPECT_EQ(SSL_get_wait_reason(s_), r);
        // The lookup reason is neither a read nor a write, so both queries must answer 0 for it,
        // as they do for SSL_NOTHING.
        EXPECT_EQ(SSL_needs_network_read(s_), r == SSL_READING ? 1 : 0);
        EXPECT_EQ(SSL_needs_network_write(s_), r == SSL_WRITING ? 1 : 0);
    }
    SSL_set_shutdown_state(s_, SSL_SHUTDOWN_SENT_FLAG | SSL_SHUTDOWN_RECEIVED_FLAG);
    EXPECT_EQ(SSL_get_shutdown_state(s_), 3);
    // Readable bytes are the application records the front end holds.
    SSL_RLAYER &rl = sc->record_front;
    rl.records[0] = SSL_RLAYER_RECORD{};
    rl.records[0].type = 23;
    // One more than an int can hold. The count is returned as an int, so 2147483648 must come back
    // capped at 2147483647 rather than negative.
    rl.records[0].length = static_cast<size_t>(1) << 31;
    rl.record_count = 1;
    rl.next_record = 0;
    EXPECT_EQ(SSL_pending_bytes(s_), 2147483647);
    rl.records[0].length = 17;
    EXPECT_EQ(SSL_pending_bytes(s_), 17);
    EXPECT_EQ(SSL_has_buffered_input(s_), 1);
    // Withdraws the made-up record, so that nothing after this point, tear-down included, finds it
    // pending.
    rl.record_count = 0;
    EXPECT_EQ(SSL_get_compression_method(s_), nullptr);
    EXPECT_EQ(SSL_get_expansion_method(s_), nullptr);

    const int idx = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(idx, 0);
    int marker = 0;
    EXPECT_EQ(SSL_set_extra_data(s_, idx, &marker), 1);
    EXPECT_EQ(SSL_get_extra_data(s_, idx), &marker);
    // Contexts and connections are separate index classes, so the context needs an index of its
    // own rather than the one obtained for connections.
    const int cidx = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_SSL_CTX, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(cidx, 0);
    EXPECT_EQ(SSL_CTX_set_extra_data(ctx_, cidx, &marker), 1);
    EXPECT_EQ(SSL_CTX_get_extra_data(ctx_, cidx), &marker);
}

TEST_F(Access, FinishedDataAndRandomsAreCopiedWithinTheBuffer) {
    SSL_CONNECTION *sc = conn(s_);
    // The two values differ in every byte, own 1 to 12 and peer 0x80 to 0x8B, so a mix-up of the
    // two sides would show.
    for (int i = 0; i < 12; ++i) {
        sc->tls_state.own_finished_value[i] = static_cast<unsigned char>(i + 1);
        sc->tls_state.peer_finished_value[i] = static_cast<unsigned char>(0x80 + i);
    }
    sc->tls_state.own_finished_value_len = 12;
    sc->tls_state.peer_finished_value_len = 12;
    unsigned char buf[100] = {};
    // A short buffer takes what fits; the answer is the stored length.
    EXPECT_EQ(SSL_copy_own_finished(s_, buf, 4), 12u);
    // Byte 3 is the last of the four that fit and holds 4; byte 4 keeps the zero from the buffer's
    // initialiser, which proves that the copy stopped at the given size.
    EXPECT_EQ(buf[3], 4);
    EXPECT_EQ(buf[4], 0);
    EXPECT_EQ(SSL_copy_peer_finished(s_, buf, sizeof buf), 12u);
    EXPECT_EQ(buf[11], 0x8B);
    // No buffer asks for the length alone.
    EXPECT_EQ(SSL_copy_own_finished(s_, nullptr, 0), 12u);
    EXPECT_EQ(SSL_copy_peer_finished(s_, nullptr, 0), 12u);

    for (int i = 0; i < 32; ++i) {
        sc->tls_state.client_random[i] = static_cast<unsigned char>(i);
        sc->tls_state.server_random[i] = static_cast<unsigned char>(0xff - i);
    }
    unsigned char out[100];
    std::memset(out, 0xAA, sizeof out);
    // Size 0 asks for the length and copies nothing.
    EXPECT_EQ(SSL_copy_client_random(s_, out, 0), 32u);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(SSL_copy_client_random(s_, out, sizeof out), 32u);
    EXPECT_EQ(out[31], 31);
    EXPECT_EQ(out[32], 0xAA);
    // Unlike the Finished copies, a short buffer here returns the number of bytes copied, 5, and
    // not the stored length of 32.
    EXPECT_EQ(SSL_copy_server_random(s_, out, 5), 5u);
    EXPECT_EQ(out[4], 0xff - 4);
    // This byte still holds 5 from the client random copied before; a sixth server byte would have
    // made it 0xFA.
    EXPECT_EQ(out[5], 5);
}

TEST_F(Access, HandshakeRoundTrip) {
    SSL_CONNECTION *sc = conn(s_);
    struct Case {
        KVRL_TIME_VALUE written, read;
        int result;
        uint64_t rtt;
    };
    // Times are in nanoseconds and the result in microseconds, rounded down: 5250999 - 5000000 is
    // 250999 ns, which gives 250. A result of 0 means there is nothing to measure yet, -1 that the
    // times are out of order; both leave the 99 in place.
    const Case cases[] = {
        {0, 0, 0, 99},               // before any handshake: untouched
        {5000000, 0, 0, 99},         // no answer yet
        {5000000, 4000000, -1, 99},  // the answer before the flight
        {5000000, 5250999, 1, 250},  // nanoseconds to microseconds
    };
    for (const Case &c : cases) {
        sc->msg_write_time = c.written;
        sc->msg_read_time = c.read;
        uint64_t rtt = 99;
        EXPECT_EQ(SSL_get_handshake_round_trip(s_, &rtt), c.result);
        EXPECT_EQ(rtt, c.rtt);
    }
    // The hello version comes from a field of its own, which is set here without touching the
    // connection's version.
    sc->client_version = TLS1_2_VERSION;
    EXPECT_EQ(SSL_get_client_hello_version(s_), TLS1_2_VERSION);
}

}  // namespace
