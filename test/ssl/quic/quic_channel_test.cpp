// The QUIC channel below its tick: creation, the stream factory and its
// limits, termination with closing and draining, protocol-error reports,
// idle and ping deadlines, and the transport parameters it sends and the
// checks of the peer's, driven with crafted extension bodies.
#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_engine.h"
#include "ssl/quic/quic_port.h"

#include <kovrel/err.h>
#include <kovrel/gen/reasons.h>
#include <kovrel/provider.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_local.h"
#include "internal/mem.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v as a QUIC variable-length integer. The scratch buffer holds eight bytes, the longest
// form such an integer has. Most values here are shorter: 7 takes one byte and 5000 takes two, and
// only the n bytes written are copied.
void put_varint(Bytes &b, uint64_t v) {
    unsigned char tmp[8];
    const size_t n = kvrl_quic_varint_encode(tmp, v);
    b.insert(b.end(), tmp, tmp + n);
}

// One parameter: id, length, value.
Bytes param(uint64_t id, const Bytes &value) {
    // The length is taken from value, so what this builds is well framed even when the value
    // itself is bad: a 21-byte connection ID under id 0x00 gives 00 15 and then the 21 bytes.
    // Bodies with broken framing are written out as raw bytes instead.
    Bytes b;
    put_varint(b, id);
    put_varint(b, value.size());
    b.insert(b.end(), value.begin(), value.end());
    return b;
}
// The value is itself a variable-length integer, so the length field counts its encoded bytes:
// int_param(0x04, 5000) gives 04 02 53 88.
Bytes int_param(uint64_t id, uint64_t v) {
    Bytes value;
    put_varint(value, v);
    return param(id, value);
}
// Only the first id_length bytes of the fixed array belong to the ID, so a zero-length ID gives an
// empty value.
Bytes cid_bytes(const QUIC_CONN_ID &c) { return Bytes(c.id_bytes, c.id_bytes + c.id_length); }
// Joins the parts in the order given and keeps repeated ones, which the tests of duplicated
// parameters rely on.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Builds an ID whose length is the number of bytes listed and whose unused tail is zero. The list
// has to fit id_bytes; the longest one used here has eight bytes.
QUIC_CONN_ID make_cid(std::initializer_list<uint8_t> bytes) {
    QUIC_CONN_ID c{};
    for (uint8_t b : bytes) {
        c.id_bytes[c.id_length++] = b;
    }
    return c;
}

// The time the channels see. It moves only when a test writes now, so deadlines can be compared
// exactly and tested one unit before they fall due, without any real waiting.
struct Clock {
    KVRL_TIME_VALUE now = 1000 * KVRL_TIME_MS;
};
// Reads the clock anew on each call, so a test that changes clock_.now changes what the channel
// sees at its next look.
KVRL_TIME_VALUE clock_now(void *arg) { return static_cast<Clock *>(arg)->now; }

// Fixture that owns all that the channels of one test share: the manager of local connection IDs,
// the manager of reset tokens, a TLS context for each role and the clock. The channels hold
// pointers into these, so channels_ lists what has to be torn down first. A test that frees a
// channel itself must also take it off that list, or it would be freed twice.
class QuicChannel : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ERR_clear_all();
        lcidm_ = kvrl_quic_lcidm_create(nullptr, 8);
        srtm_ = kvrl_quic_srtm_create(nullptr, nullptr);
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        ASSERT_NE(lcidm_, nullptr);
        ASSERT_NE(srtm_, nullptr);
        ASSERT_NE(cctx_, nullptr);
        ASSERT_NE(sctx_, nullptr);
    }
    // Frees in the order of dependence: the channels first, then the two managers they were given,
    // then the contexts their TLS connections came from. The error queue is cleared last so that
    // what a test provoked does not show up in the next one.
    void TearDown() override {
        // The TLS connection goes first: its record layers belong to the
        // channel's glue.
        for (QUIC_CHANNEL *ch : channels_) {
            SSL_release(ch->tls);
            ch->tls = nullptr;
            kvrl_quic_channel_free(ch);
        }
        kvrl_quic_lcidm_free(lcidm_);
        kvrl_quic_srtm_free(srtm_);
        SSL_CTX_release(cctx_);
        SSL_CTX_release(sctx_);
        ERR_clear_all();
    }

    // A fresh set of creation arguments. Each call makes a new SSL, which the caller must see
    // released: make() leaves that to TearDown through ch->tls, and a test that does not use
    // make() has to do it itself. No demux is set here; fixtures that receive packets add one.
    // Later checks depend on these numbers, for example 30000 ms for the idle deadline and 786432
    // as the peer's view of the data limit.
    QUIC_CHANNEL_ARGS args(bool server) {
        QUIC_CHANNEL_ARGS a{};
        a.hooks.now = clock_now;
        a.hooks.now_arg = &clock_;
        a.hooks.tx_init_dcid_len = 8;
        a.hooks.rx_short_dcid_len = 8;
        a.lcidm = lcidm_;
        a.srtm = srtm_;
        a.is_server = server ? 1 : 0;
        a.tls = SSL_new(server ? sctx_ : cctx_);
        a.max_idle_timeout = 30000;
        a.max_udp_payload_size = 65527;
        a.init_max_data = 786432;
        a.init_max_stream_data_bidi_local = 524288;
        a.init_max_stream_data_bidi_remote = 524288;
        a.init_max_stream_data_uni = 524288;
        a.init_max_streams_bidi = 100;
        a.init_max_streams_uni = 100;
        a.max_ack_delay = 25;
        a.active_conn_id_limit = 2;
        a.ack_delay_exp = 3;
        return a;
    }

    // When given is set it is used as it stands and server is not looked at, so the role is the
    // one in given. In that case args() is not called either, so no second SSL is made. The
    // channel enters channels_ before it is initialised, so TearDown frees it even when
    // initialisation fails.
    QUIC_CHANNEL *make(bool server, QUIC_CHANNEL_ARGS *given = nullptr) {
        QUIC_CHANNEL_ARGS a = given != nullptr ? *given : args(server);
        QUIC_CHANNEL *ch = kvrl_quic_channel_create(&a);
        EXPECT_NE(ch, nullptr);
        if (ch == nullptr) {
            // No channel took over the SSL, so it is still ours to release.
            SSL_release(a.tls);
            return nullptr;
        }
        channels_.push_back(ch);
        EXPECT_EQ(1, kvrl_quic_channel_init(ch));
        return ch;
    }

    // A client that has seen the server's first packet (its SCID) and a
    // server that knows the client's.
    QUIC_CHANNEL *client() {
        QUIC_CHANNEL *ch = make(false);
        // feed(ch, required(ch)) passes only if init_scid is the ID that required() sends as
        // INITIAL_SCID, so both use peer_scid_. The channel stays idle; tests that need it active
        // set the state themselves.
        ch->init_scid = peer_scid_;
        ch->cur_remote_dcid = peer_scid_;
        return ch;
    }
    QUIC_CHANNEL *server() {
        QUIC_CHANNEL *ch = make(true);
        // The three IDs use different bytes so that a mix-up shows: 9 for the ID the client first
        // reached us under, 1 to 8 for the peer's own and 7 for ours. A later test recognises
        // ORIG_DCID in the server's answer by its leading 9.
        ch->init_dcid = make_cid({9, 9, 9, 9, 9, 9, 9, 9});
        ch->init_scid = peer_scid_;
        ch->cur_local_cid = make_cid({7, 7, 7, 7, 7, 7, 7, 7});
        return ch;
    }
    // The least a valid peer sends.
    Bytes required(const QUIC_CHANNEL *ch) {
        // Both roles must send INITIAL_SCID, and a server must also send ORIG_DCID. The second
        // part is added when our channel is the client, as the peer is then the server. A client
        // picks its first DCID at random, so the value has to be read from the channel.
        Bytes b = param(0x0F, cid_bytes(peer_scid_));
        if (ch->is_server == 0) {
            b = cat({b, param(0x00, cid_bytes(ch->init_dcid))});
        }
        return b;
    }

    // Hands a body straight to the channel's extension handler, with no TLS handshake around it.
    // The result is 1 when the body was accepted and 0 when it was refused, and then the cause is
    // in terminate_cause.
    static int feed(QUIC_CHANNEL *ch, const Bytes &b) { return ch_on_transport_params(b.data(), b.size(), ch); }

    // A channel without a recorded cause gives an empty string, so comparisons need no null check.
    static std::string reason_of(const QUIC_CHANNEL *ch) {
        return ch->terminate_cause.reason != nullptr ? ch->terminate_cause.reason : "";
    }

    Clock clock_;
    QUIC_LCIDM *lcidm_ = nullptr;
    QUIC_SRTM *srtm_ = nullptr;
    SSL_CTX *cctx_ = nullptr;
    SSL_CTX *sctx_ = nullptr;
    std::vector<QUIC_CHANNEL *> channels_;
    QUIC_CONN_ID peer_scid_ = make_cid({1, 2, 3, 4, 5, 6, 7, 8});
};

// ---- Creation ----

TEST_F(QuicChannel, ClientPicksRandomInitialDcidOfThePortsLengthAndStartsIdle) {
    QUIC_CHANNEL *a = make(false);
    QUIC_CHANNEL *b = make(false);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(8, a->init_dcid.id_length);
    // Two clients are made only for this comparison. With eight random bytes each, equal IDs by
    // chance have odds of one in 2^64.
    EXPECT_NE(0, std::memcmp(a->init_dcid.id_bytes, b->init_dcid.id_bytes, 8));
    EXPECT_EQ(8, a->init_scid.id_length);  // its own initial local CID
    EXPECT_EQ(QUIC_CHANNEL_STATE_IDLE, a->state);
    // An idle channel and a null one both count as not active. As nothing has ended yet, there is
    // also no cause to return.
    EXPECT_EQ(0, kvrl_quic_channel_is_active(a));
    EXPECT_EQ(0, kvrl_quic_channel_is_active(nullptr));
    EXPECT_EQ(nullptr, kvrl_quic_channel_get_terminate_cause(a));
    EXPECT_EQ(65527u, kvrl_quic_channel_get_max_udp_payload_size_peer_request(a));
    EXPECT_EQ(25u, kvrl_quic_channel_get_max_ack_delay_peer_request(a));
    EXPECT_EQ(3u, kvrl_quic_channel_get_ack_delay_exponent_peer_request(a));
    // The idle deadline starts at now + the idle timeout.
    EXPECT_EQ(clock_.now + 30000 * KVRL_TIME_MS, a->idle_deadline);
    QUIC_CHANNEL *s = make(true);
    EXPECT_EQ(0, s->init_dcid.id_length);  // taken from the client's first packet
    EXPECT_EQ(1, kvrl_quic_channel_is_server(s));
}

// Creation takes the arguments without a reset token manager, and it is initialisation that
// refuses them. make() is not used because it expects initialisation to succeed, so the channel is
// not in channels_ and both it and its SSL are released here. Freeing a null channel must do
// nothing.
TEST_F(QuicChannel, InitRequiresTheManagers) {
    QUIC_CHANNEL_ARGS a = args(false);
    a.srtm = nullptr;
    QUIC_CHANNEL *ch = kvrl_quic_channel_create(&a);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(0, kvrl_quic_channel_init(ch));
    kvrl_quic_channel_free(ch);
    SSL_release(a.tls);
    kvrl_quic_channel_free(nullptr);
}

// ---- Streams ----

TEST_F(QuicChannel, LocalStreamOrdinalsStopBelowStreamIdTwoToThe62) {
    QUIC_CHANNEL *ch = make(false);
    // A stream ID is the ordinal times four plus two type bits. Ordinal 2^60 - 1 therefore gives
    // 2^62 - 4, the last bidirectional ID a client can use. The next ordinal would give 2^62,
    // which no longer fits a variable-length integer, so the second call must return null.
    ch->depack.next_local_stream_ordinal_bidi = (uint64_t(1) << 60) - 1;
    QUIC_STREAM *s = kvrl_quic_channel_new_stream_local(ch, 0);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(((uint64_t(1) << 60) - 1) * 4, s->id);
    EXPECT_LT(s->id, uint64_t(1) << 62);
    EXPECT_EQ(nullptr, kvrl_quic_channel_new_stream_local(ch, 0));
    // Unidirectional streams are counted apart, so this still works after the bidirectional
    // ordinals have run out. Ordinal 0 with the client's unidirectional type bits gives ID 2.
    QUIC_STREAM *u = kvrl_quic_channel_new_stream_local(ch, 1);
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(2u, u->id);
    EXPECT_EQ(nullptr, u->rstream);  // a local unidirectional stream only sends
    EXPECT_NE(nullptr, u->sstream);
}

TEST_F(QuicChannel, StreamCountsNeverWrapAndWindowsSaturate) {
    QUIC_CHANNEL *ch = make(true);
    ch->depack.max_local_streams_bidi = 4;
    ch->depack.next_local_stream_ordinal_bidi = 6;  // opened beyond the limit
    // Subtracting as it stands, 4 - 6 would wrap to 2^64 - 2 and look like an almost endless
    // supply of streams, so the count has to stop at zero. In the other direction 10 - 3 leaves 7.
    // The 100 remote streams come from args(), as the peer has opened none.
    EXPECT_EQ(0u, kvrl_quic_channel_get_local_stream_count_avail(ch, 0));
    ch->depack.max_local_streams_uni = 10;
    ch->depack.next_local_stream_ordinal_uni = 3;
    EXPECT_EQ(7u, kvrl_quic_channel_get_local_stream_count_avail(ch, 1));
    EXPECT_EQ(100u, kvrl_quic_channel_get_remote_stream_count_avail(ch, 0));

    // A receive window of more than (2^64 - 1) / 12 keeps a maximum at
    // least as large as itself.
    const uint64_t big = (uint64_t(1) << 62) - 2;
    // The trailing 0 and 1 select bidirectional streams opened by the peer, the kind the next call
    // creates.
    ASSERT_EQ(1, kvrl_quic_channel_set_max_stream_data_request(ch, big, 0, 1));
    QUIC_STREAM *s = kvrl_quic_channel_new_stream_remote(ch, 0, 0);  // client bidi stream 0
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(big, s->rxfc.window);
    EXPECT_GE(s->rxfc.max_window, s->rxfc.window);
    EXPECT_EQ(s, kvrl_quic_stream_map_peek_accept(&ch->qsm));
    EXPECT_EQ(s, kvrl_quic_channel_get_stream_by_id(ch, 0));
}

// The low bit of a stream ID names the side that opened it, 0 for the client and 1 for the server.
// ID 0 at a client would be one of its own streams, so it is refused as a remote one. ID 3 is the
// server's first unidirectional stream, on which the client only receives and so has no send part.
TEST_F(QuicChannel, RemoteStreamsMustBeThePeers) {
    QUIC_CHANNEL *ch = make(false);
    EXPECT_EQ(nullptr, kvrl_quic_channel_new_stream_remote(ch, 0, 0));  // client-initiated, at a client
    QUIC_STREAM *s = kvrl_quic_channel_new_stream_remote(ch, 3, 3);     // server uni
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(nullptr, s->sstream);
    EXPECT_NE(nullptr, s->rstream);
}

// Rejecting does not mean that creation fails: the stream object exists, so that the peer can be
// told. It is marked deleted, asks the peer to stop with the application's code 77, and stays out
// of the accept queue, so the application does not get to see it.
TEST_F(QuicChannel, AutoRejectedStreamsAreResetAndNotQueued) {
    QUIC_CHANNEL *ch = make(false);
    kvrl_quic_channel_set_incoming_stream_auto_reject(ch, 1, 77);
    QUIC_STREAM *s = kvrl_quic_channel_new_stream_remote(ch, 1, 1);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(nullptr, kvrl_quic_stream_map_peek_accept(&ch->qsm));
    EXPECT_EQ(1u, s->deleted);
    EXPECT_EQ(1u, s->stop_sending);
    EXPECT_EQ(77u, s->stop_sending_aec);
}

TEST_F(QuicChannel, SettersHoldOnlyUntilTheParametersAreGenerated) {
    QUIC_CHANNEL *ch = make(false);
    // The connection window may grow to twenty times this value, so UINT64_MAX / 20 is the largest
    // request whose multiple still fits in 64 bits, and one more is refused.
    EXPECT_EQ(1, kvrl_quic_channel_set_max_data_request(ch, UINT64_MAX / 20));
    EXPECT_EQ(0, kvrl_quic_channel_set_max_data_request(ch, UINT64_MAX / 20 + 1));
    ASSERT_EQ(1, kvrl_quic_channel_set_max_data_request(ch, 1 << 20));
    // These two are kept to values that fit in one byte, so 256 is the first one refused.
    EXPECT_EQ(0, kvrl_quic_channel_set_ack_delay_exponent_request(ch, 256));
    EXPECT_EQ(0, kvrl_quic_channel_set_disable_active_migration_request(ch, 256));
    // Generating fixes what the peer will be told. From here on a changed setting would no longer
    // agree with what was sent, so each setter refuses, and so does a second generation.
    ASSERT_EQ(1, kvrl_quic_channel_generate_transport_params(ch));
    EXPECT_EQ(1, kvrl_quic_channel_have_generated_transport_params(ch));
    EXPECT_EQ(0, kvrl_quic_channel_generate_transport_params(ch));
    EXPECT_EQ(0, kvrl_quic_channel_set_max_idle_timeout_request(ch, 1));
    EXPECT_EQ(0, kvrl_quic_channel_set_max_udp_payload_size_request(ch, 1300));
    EXPECT_EQ(0, kvrl_quic_channel_set_max_data_request(ch, 5));
    EXPECT_EQ(0, kvrl_quic_channel_set_max_stream_data_request(ch, 5, 0, 0));
    EXPECT_EQ(0, kvrl_quic_channel_set_max_streams_request(ch, 5, 0));
    EXPECT_EQ(0, kvrl_quic_channel_set_ack_delay_exponent_request(ch, 4));
    EXPECT_EQ(0, kvrl_quic_channel_set_max_ack_delay_request(ch, 30));
    EXPECT_EQ(0, kvrl_quic_channel_set_disable_active_migration_request(ch, 1));
    EXPECT_EQ(0, kvrl_quic_channel_set_active_conn_id_limit_request(ch, 4));
    // The refused calls left nothing behind: the getters still give the values from args() and the
    // one data limit accepted before generation.
    EXPECT_EQ(30000u, kvrl_quic_channel_get_max_idle_timeout_request(ch));
    EXPECT_EQ(uint64_t(1) << 20, kvrl_quic_channel_get_max_data_request(ch));
    EXPECT_EQ(3u, kvrl_quic_channel_get_ack_delay_exponent_request(ch));
}

// The record layers fetch their ciphers in the engine's library context:
// in one whose only provider has no cipher a 1-RTT key cannot be
// installed, and in one with the default provider it can.
TEST_F(QuicChannel, RecordLayersWorkInTheEnginesLibraryContext) {
    struct Case {
        const char *provider;
        int installs;
    };
    // The rows differ in the provider activated and in whether the key can be installed. Each has
    // a library context of its own, so nothing fetched for one row can help the other.
    for (const Case c : {Case{"base", 0}, Case{"default", 1}}) {
        SCOPED_TRACE(c.provider);
        KVRL_LIB_CTX *lib = KVRL_LIB_CTX_new();
        ASSERT_NE(lib, nullptr);
        KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(lib, c.provider);
        ASSERT_NE(prov, nullptr);
        QUIC_CHANNEL_ARGS a = args(true);
        a.hooks.libctx = lib;
        QUIC_CHANNEL *ch = make(true, &a);
        ASSERT_NE(ch, nullptr);
        // Thirty-two bytes is the length of a SHA-256 secret, which goes with the AES-128-GCM
        // suite. The bytes themselves do not matter; only whether the ciphers can be fetched is
        // tested.
        const uint8_t secret[32] = {1, 2, 3};
        EXPECT_EQ(c.installs, kvrl_qtx_provide_secret(ch->qtx, QUIC_LEVEL_1RTT, QUIC_SUITE_AES128GCM, nullptr, secret,
                                                      sizeof secret));
        EXPECT_EQ(c.installs, kvrl_qtx_has_keys(ch->qtx, QUIC_LEVEL_1RTT));
        // The channel has to be gone before the library context it uses, and TearDown would come
        // too late for that. make() has just put it at the end of channels_, so pop_back takes off
        // this one, and the steps of TearDown follow here by hand.
        channels_.pop_back();
        SSL_release(ch->tls);
        ch->tls = nullptr;
        kvrl_quic_channel_free(ch);
        KVRL_PROVIDER_release(prov);
        KVRL_LIB_CTX_free(lib);
        ERR_clear_all();
    }
}

// The connection's receive window may grow to twenty times its initial
// value and a stream's to twelve times; only a product that would wrap
// saturates.
TEST_F(QuicChannel, MaximumWindowsAreTheirMultiplesUnlessTheyWouldWrap) {
    QUIC_CHANNEL *ch = make(true);
    ASSERT_EQ(1, kvrl_quic_channel_set_max_data_request(ch, UINT64_MAX / 20));
    // UINT64_MAX / 20 * 20 is 15 below UINT64_MAX because the division rounds down. The exact
    // product is expected, which shows that the largest accepted request does not saturate.
    EXPECT_EQ(UINT64_MAX / 20 * 20, ch->conn_rxfc.max_window);
    struct Case {
        uint64_t window, max_window;
    };
    uint64_t id = 0;  // client bidirectional streams 0, 4, ...
    // 2^60 * 12 still fits in 64 bits, so the exact product is expected. (UINT64_MAX / 12 + 1) *
    // 12 is 2^64 + 8 and would wrap to 8, a maximum far below the window itself, so there the
    // maximum must be UINT64_MAX.
    for (const Case c : {Case{uint64_t(1) << 60, (uint64_t(1) << 60) * 12}, Case{UINT64_MAX / 12 + 1, UINT64_MAX}}) {
        ASSERT_EQ(1, kvrl_quic_channel_set_max_stream_data_request(ch, c.window, 0, 1));
        QUIC_STREAM *s = kvrl_quic_channel_new_stream_remote(ch, id, 0);
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(c.window, s->rxfc.window);
        EXPECT_EQ(c.max_window, s->rxfc.max_window);
        id += 4;
    }
}

// A changed idle-timeout request is the timeout in force until the peer's
// parameters negotiate another.
TEST_F(QuicChannel, TheIdleTimeoutRequestHoldsUntilThePeersArrives) {
    QUIC_CHANNEL *ch = make(false);
    ASSERT_EQ(1, kvrl_quic_channel_set_max_idle_timeout_request(ch, 5000));
    EXPECT_EQ(5000u, kvrl_quic_channel_get_max_idle_timeout_actual(ch));
    // The timeout in force is the longer of the request and three probe timeouts. The probe
    // timeout is read from the acknowledgement manager rather than written as a number, as it
    // depends on that manager's round-trip estimate.
    const KVRL_TIME_VALUE three_pto = 3 * kvrl_ackm_get_pto_duration(ch->ackm);
    EXPECT_EQ(std::max<KVRL_TIME_VALUE>(5000 * KVRL_TIME_MS, three_pto),
              kvrl_quic_channel_get_effective_idle_timeout_duration(ch));
}

// The operations kept for tests and diagnostics.
TEST_F(QuicChannel, DiagnosticOperations) {
    QUIC_CHANNEL *ch = make(false);
    EXPECT_EQ(nullptr, kvrl_quic_channel_get0_engine(ch));  // no port here
    EXPECT_EQ(nullptr, kvrl_quic_channel_get_reactor(ch));
    EXPECT_EQ(0, kvrl_quic_channel_has_pending(ch));
    EXPECT_EQ(1, kvrl_quic_channel_set_mutator(ch, nullptr, nullptr, nullptr));
    kvrl_quic_channel_set_txku_threshold_override(ch, 7);
    EXPECT_EQ(7u, ch->txku_threshold_override);

    const QUIC_CONN_ID first = make_cid({4, 4, 4, 4, 4, 4, 4, 4});
    // The first ID has to be registered with the manager and set as the current one before it can
    // be replaced. Afterwards the old ID must no longer lead to a channel, and the new one must
    // lead to this channel, under sequence number 100.
    ASSERT_EQ(1, kvrl_quic_lcidm_debug_add(lcidm_, ch, &first, 0));
    ch->cur_local_cid = first;
    const QUIC_CONN_ID next = make_cid({5, 5, 5, 5, 5, 5, 5, 5});
    ASSERT_EQ(1, kvrl_quic_channel_replace_local_cid(ch, &next));
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&next, &ch->cur_local_cid));
    uint64_t seq = 0;
    QUIC_CHANNEL *owner = nullptr;
    EXPECT_EQ(0, kvrl_quic_lcidm_lookup(lcidm_, &first, &seq, &owner));
    ASSERT_EQ(1, kvrl_quic_lcidm_lookup(lcidm_, &next, &seq, &owner));
    EXPECT_EQ(100u, seq);
    EXPECT_EQ(ch, owner);
}

// The message callback reaches the receive layer a channel was made with,
// but not the one a transport-server channel is bound to later.
TEST_F(QuicChannel, TheMessageCallbackSkipsATransportServersReceiveLayer) {
    QUIC_DEMUX *demux = kvrl_quic_demux_new();
    ASSERT_NE(nullptr, demux);
    struct Seen {
        int datagrams = 0;
    };
    // Counts received datagrams only; a write_p other than 0 would be something sent. The lambda
    // captures nothing, as it has to convert to a plain function pointer, so the counter reaches
    // it through the callback argument.
    const KVRL_QUIC_MSG_CB cb = [](int write_p, int, int content_type, const void *, size_t, void *, void *arg) {
        if (write_p == 0 && content_type == QUIC_MSG_TYPE_DATAGRAM) {
            ++static_cast<Seen *>(arg)->datagrams;
        }
    };
    // Both turns use the same kind of receive layer and differ only in when the channel gets it:
    // in the creation arguments, or by a bind call after the channel was made. In the second case
    // the callback is set when the layer is already bound and still must not reach it.
    for (const bool tserver : {false, true}) {
        SCOPED_TRACE(tserver ? "transport server" : "given receive layer");
        KVRL_QRX_ARGS qa{};
        qa.demux = demux;
        qa.short_conn_id_len = 8;
        qa.max_deferred = 32;
        KVRL_QRX *qrx = kvrl_qrx_create(&qa);
        ASSERT_NE(nullptr, qrx);
        QUIC_CHANNEL_ARGS a = args(true);
        a.is_tserver_ch = tserver ? 1 : 0;
        a.qrx = tserver ? nullptr : qrx;
        QUIC_CHANNEL *ch = make(true, &a);
        ASSERT_NE(nullptr, ch);
        if (tserver) {
            ASSERT_EQ(1, kvrl_quic_channel_bind_qrx(ch, qrx));
        }
        Seen seen;
        kvrl_quic_channel_set_msg_callback(ch, cb, ch->tls);
        kvrl_quic_channel_set_msg_callback_arg(ch, &seen);
        // A buffer from the demux stands in for a datagram read from a socket. Its 1200 zero bytes
        // need not form a valid packet, since the callback counts the datagram as such.
        QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux, 1200);
        ASSERT_NE(nullptr, e);
        std::memset(e->data(), 0, 1200);
        kvrl_qrx_inject_datagram(qrx, e);
        EXPECT_EQ(tserver ? 0 : 1, seen.datagrams);
        // The channel goes before the demux its receive layer was made with, and the demux is
        // freed at the end of this test. It is therefore taken off channels_ and torn down here.
        channels_.pop_back();
        SSL_release(ch->tls);
        ch->tls = nullptr;
        kvrl_quic_channel_free(ch);
    }
    kvrl_quic_demux_free(demux);
}

// ---- Termination ----

TEST_F(QuicChannel, AChannelThatSentNothingEndsAtOnce) {
    // have_sent_any_pkt is left at zero, so the peer does not know of this connection and there is
    // nobody to tell. The close skips the closing state and its waiting time.
    QUIC_CHANNEL *ch = make(false);
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    kvrl_quic_channel_local_close(ch, 5, "bye");
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(ch));
    const QUIC_TERMINATE_CAUSE *c = kvrl_quic_channel_get_terminate_cause(ch);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(5u, c->error_code);
    EXPECT_EQ(1u, c->app);
    EXPECT_EQ("bye", reason_of(ch));
}

TEST_F(QuicChannel, LocalCloseIsClosingForThreePtoAndARemoteCloseMovesToDraining) {
    QUIC_CHANNEL *ch = make(false);
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    // Having sent a packet is what makes the difference to an immediate end: the peer may hold
    // state, so a CONNECTION_CLOSE is queued and the channel stays for three probe timeouts to
    // answer late packets.
    ch->have_sent_any_pkt = 1;
    const KVRL_TIME_VALUE pto = kvrl_ackm_get_pto_duration(ch->ackm);
    kvrl_quic_channel_local_close(ch, 9, nullptr);
    EXPECT_EQ(1, kvrl_quic_channel_is_closing(ch));
    EXPECT_EQ(1u, ch->conn_close_queued);
    EXPECT_EQ(clock_.now + 3 * pto, ch->terminate_deadline);
    EXPECT_EQ(1u, ch->txp->want_conn_close);
    // A second local close changes nothing.
    kvrl_quic_channel_local_close(ch, 10, "again");
    EXPECT_EQ(9u, ch->terminate_cause.error_code);
    // The peer's CONNECTION_CLOSE is ignored outside active, but a stateless
    // reset is a remote cause: draining.
    QUIC_FRAME_CONN_CLOSE f{};
    f.error_code = 1;
    kvrl_quic_channel_on_remote_conn_close(ch, &f);
    EXPECT_EQ(1, kvrl_quic_channel_is_closing(ch));
    kvrl_quic_channel_on_stateless_reset(ch);
    EXPECT_EQ(1, kvrl_quic_channel_is_draining(ch));
    // One time unit before the deadline the channel must still be draining, and exactly at now + 3
    // * pto it must have ended, so the comparison with the deadline includes equality.
    clock_.now += 3 * pto - 1;
    kvrl_quic_channel_check_terminate_deadline(ch);
    EXPECT_EQ(1, kvrl_quic_channel_is_draining(ch));
    clock_.now += 1;
    kvrl_quic_channel_check_terminate_deadline(ch);
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(ch));
}

TEST_F(QuicChannel, RemoteCloseAndStatelessResetDrainWithoutSending) {
    // Both ways the other side can end a connection lead to the same state. have_sent_any_pkt is
    // set, so without the rule that a remote cause sends nothing these channels would be
    // candidates for a CONNECTION_CLOSE.
    for (int reset = 0; reset < 2; ++reset) {
        QUIC_CHANNEL *ch = make(false);
        ch->state = QUIC_CHANNEL_STATE_ACTIVE;
        ch->have_sent_any_pkt = 1;
        if (reset != 0) {
            kvrl_quic_channel_on_stateless_reset(ch);
        } else {
            QUIC_FRAME_CONN_CLOSE f{};
            f.error_code = 0x0A;
            f.frame_type = 0x08;
            f.reason = "peer says";
            // The reason of a frame comes with a length of its own, here the nine bytes of "peer
            // says".
            f.reason_length = 9;
            kvrl_quic_channel_on_remote_conn_close(ch, &f);
            EXPECT_EQ("peer says", reason_of(ch));
            EXPECT_EQ(0x08u, ch->terminate_cause.frame_type);
        }
        EXPECT_EQ(1, kvrl_quic_channel_is_draining(ch)) << reset;
        EXPECT_EQ(1u, ch->terminate_cause.remote);
        EXPECT_EQ(0u, ch->conn_close_queued);
        EXPECT_EQ(0u, ch->txp->want_conn_close);
    }
}

// Packets were sent, yet neither closing nor draining follows: with the network gone no
// CONNECTION_CLOSE could leave, so waiting would serve nothing. The cause is our own text of 21
// characters under the internal error code.
TEST_F(QuicChannel, NetworkErrorTerminatesImmediatelyOnce) {
    QUIC_CHANNEL *ch = make(false);
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    ch->have_sent_any_pkt = 1;
    kvrl_quic_channel_raise_net_error(ch);
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(ch));
    EXPECT_EQ(1, kvrl_quic_channel_is_net_error(ch));
    EXPECT_EQ("network BIO I/O error", reason_of(ch));
    EXPECT_EQ(21u, ch->terminate_cause.reason_len);
    EXPECT_EQ(QUIC_ERR_INTERNAL_ERROR, ch->terminate_cause.error_code);
}

// Setting the cause only records it for a close to come and does not start the termination. Once a
// cause with text is there, a later one does not replace it.
TEST_F(QuicChannel, AppCloseCauseWithTextIsKept) {
    QUIC_CHANNEL *ch = make(false);
    kvrl_quic_channel_set_app_close_cause(ch, 3, "first");
    kvrl_quic_channel_set_app_close_cause(ch, 4, "second");
    EXPECT_EQ(3u, ch->terminate_cause.error_code);
    EXPECT_EQ("first", reason_of(ch));
    EXPECT_EQ(0, kvrl_quic_channel_is_term_any(ch));
}

// ---- Protocol errors ----

std::string newest_data() {
    // Peeks at the newest error record without taking it off the queue, so a test can look at the
    // same record several times. A record without text gives an empty string.
    const char *data = nullptr;
    int flags = 0;
    (void)ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags);
    return data != nullptr ? data : "";
}

TEST_F(QuicChannel, ProtocolErrorTextNamesCodeAndFrameAndTheFirstOneWins) {
    QUIC_CHANNEL *ch = make(false);
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    ch->have_sent_any_pkt = 1;
    // The arguments after the two texts are the place in the source to report. They travel through
    // the saved error state and must come out unchanged below, so the application sees where the
    // error was raised and not where it was restored.
    kvrl_quic_channel_raise_protocol_error_loc(ch, 0x0A, 0x18, "bad cid", nullptr, "here.cpp", 42, "caller");
    // The report moved into the channel's saved state, for the application.
    EXPECT_EQ(0u, ERR_peek_newest_code());
    kvrl_quic_channel_restore_err_state(ch);
    const uint32_t code = ERR_peek_newest_code();
    EXPECT_EQ(SSL_R_QUIC_PROTOCOL_ERROR, ERR_CODE_REASON(code));
    EXPECT_EQ(
        "QUIC error code: 0xa (PROTOCOL_VIOLATION) (triggered by frame type: 0x18 (NEW_CONN_ID)), reason: "
        "\"bad cid\"",
        newest_data());
    const char *file = nullptr;
    int line = 0;
    const char *func = nullptr;
    (void)ERR_peek_newest_full(&file, &line, &func, nullptr, nullptr);
    EXPECT_STREQ("here.cpp", file);
    EXPECT_EQ(42, line);
    EXPECT_STREQ("caller", func);
    EXPECT_EQ(1, kvrl_quic_channel_is_closing(ch));
    EXPECT_EQ(0x18u, ch->terminate_cause.frame_type);

    ERR_clear_all();
    // The channel is already closing, so this second error must leave the cause alone. The peer
    // and the application are told why the connection ended, not what went wrong afterwards.
    kvrl_quic_channel_raise_protocol_error_loc(ch, 0x1, 0, "later", nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(0x0Au, ch->terminate_cause.error_code);
    EXPECT_EQ("bad cid", reason_of(ch));
    // The saved state replays the first report.
    ERR_clear_all();
    kvrl_quic_channel_restore_err_state(ch);
    EXPECT_EQ(SSL_R_QUIC_PROTOCOL_ERROR, ERR_CODE_REASON(ERR_peek_newest_code()));
    kvrl_quic_channel_restore_err_state(nullptr);
}

// Code 0x1 is reported under the general internal-error reason instead of the QUIC protocol one,
// and with frame type 0 the part of the text about a triggering frame is left out.
TEST_F(QuicChannel, InternalErrorWithoutFrameUsesTheShortForm) {
    QUIC_CHANNEL *ch = make(false);
    kvrl_quic_channel_raise_protocol_error_loc(ch, 0x1, 0, "oops", nullptr, nullptr, 0, nullptr);
    kvrl_quic_channel_restore_err_state(ch);
    EXPECT_EQ(ERR_CODE_REASON(ERR_R_INTERNAL_ERROR), ERR_CODE_REASON(ERR_peek_newest_code()));
    EXPECT_EQ("QUIC error code: 0x1 (INTERNAL_ERROR), reason: \"oops\"", newest_data());
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(ch));  // idle: at once
}

// ---- Idle and ping ----

TEST_F(QuicChannel, IdleTimeoutIsAtLeastThreePtoAndSaturates) {
    QUIC_CHANNEL *ch = make(false);
    const KVRL_TIME_VALUE three_pto = 3 * kvrl_ackm_get_pto_duration(ch->ackm);
    // Zero means that no idle timeout is in use, so the duration is infinite and no keep-alive
    // ping has to be planned.
    ch->max_idle_timeout = 0;
    EXPECT_EQ(KVRL_TIME_INFINITE, kvrl_quic_channel_get_effective_idle_timeout_duration(ch));
    kvrl_quic_channel_update_ping_deadline(ch);
    EXPECT_EQ(KVRL_TIME_INFINITE, ch->ping_deadline);
    // A timeout of 1 ms would end the connection before a lost packet could be sent again, so
    // three probe timeouts apply as the lower bound.
    ch->max_idle_timeout = 1;
    EXPECT_EQ(three_pto, kvrl_quic_channel_get_effective_idle_timeout_duration(ch));
    // A peer's timeout near 2^62 ms must not wrap to a short one.
    ch->max_idle_timeout = (uint64_t(1) << 62) - 1;
    EXPECT_EQ(KVRL_TIME_INFINITE, kvrl_quic_channel_get_effective_idle_timeout_duration(ch));
    // The ping comes after half the idle timeout but at most after 25 seconds: 60000 / 2 is 30000
    // and is cut to 25000, while 30000 / 2 is 15000 and stands.
    ch->max_idle_timeout = 60000;
    kvrl_quic_channel_update_ping_deadline(ch);
    EXPECT_EQ(clock_.now + 25000 * KVRL_TIME_MS, ch->ping_deadline);
    ch->max_idle_timeout = 30000;
    kvrl_quic_channel_update_ping_deadline(ch);
    EXPECT_EQ(clock_.now + 15000 * KVRL_TIME_MS, ch->ping_deadline);
}

// ---- Transport parameters ----

TEST_F(QuicChannel, GeneratedClientParametersStartWithInitialScidAndSkipDefaults) {
    QUIC_CHANNEL *ch = make(false);
    ASSERT_EQ(1, kvrl_quic_channel_generate_transport_params(ch));
    // Walks the generated body and collects the identifiers in their order. Each read takes a
    // whole parameter off the reader, so the loop ends exactly when the body is well formed to its
    // last byte.
    kvrl::PacketReader r(ch->local_transport_params, ch->local_transport_params_len);
    std::vector<uint64_t> ids;
    while (!r.empty()) {
        uint64_t id = 0;
        size_t len = 0;
        ASSERT_NE(nullptr, kvrl_quic_wire_read_tparam_bytes(r.raw(), &id, &len));
        ids.push_back(id);
    }
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(0x0Fu, ids.front());
    for (uint64_t id : ids) {
        // args() asks for an acknowledgement delay exponent of 3 and a maximum delay of 25 ms.
        // Those are the values a peer assumes when the parameters are absent, so 0x0A and 0x0B are
        // not sent.
        EXPECT_NE(0x0Au, id);
        EXPECT_NE(0x0Bu, id);
        EXPECT_NE(0x00u, id);  // a client sends no ORIG_DCID
    }

    QUIC_CHANNEL_ARGS a = args(false);
    a.disable_active_migration = 1;
    a.ack_delay_exp = 5;
    QUIC_CHANNEL *m = make(false, &a);
    ASSERT_EQ(1, kvrl_quic_channel_generate_transport_params(m));
    ASSERT_GE(m->local_transport_params_len, 2u);
    // This parameter says all by being present: the identifier 0x0C is followed by length zero.
    // When it is sent, it comes at the front of the body.
    EXPECT_EQ(0x0C, m->local_transport_params[0]);
    EXPECT_EQ(0x00, m->local_transport_params[1]);
}

TEST_F(QuicChannel, ServerAcceptsClientParametersAndAnswersWithItsOwn) {
    QUIC_CHANNEL *ch = server();
    // Accepting the client's parameters makes the server generate its own in the same call, which
    // is why both flags are set afterwards. The client's 0x04 becomes the limit for what we may
    // send on the connection and 0x08 the number of bidirectional streams we may open.
    ASSERT_EQ(1, feed(ch, cat({required(ch), int_param(0x04, 5000), int_param(0x08, 7)})));
    EXPECT_EQ(1u, ch->got_remote_transport_params);
    EXPECT_EQ(1u, ch->got_local_transport_params);
    EXPECT_EQ(5000u, kvrl_quic_txfc_limit(&ch->conn_txfc));
    EXPECT_EQ(7u, ch->depack.max_local_streams_bidi);
    // Its own parameters carry ORIG_DCID (the DCID it was reached under)
    // and INITIAL_SCID, and no RETRY_SCID without a Retry.
    kvrl::PacketReader r(ch->local_transport_params, ch->local_transport_params_len);
    bool orig = false, retry = false;
    while (!r.empty()) {
        uint64_t id = 0;
        QUIC_CONN_ID cid{};
        uint64_t peek = 0;
        // The identifier is looked at before anything is consumed, because ORIG_DCID is to be read
        // as a connection ID and the others as plain bytes. Either branch consumes the parameter,
        // so the loop moves on.
        ASSERT_EQ(1, kvrl_quic_wire_peek_tparam_id(&r.c(), &peek));
        if (peek == 0x00) {
            ASSERT_EQ(1, kvrl_quic_wire_read_tparam_conn_id(r.raw(), &id, &cid));
            EXPECT_EQ(9, cid.id_bytes[0]);
            orig = true;
        } else {
            size_t len = 0;
            ASSERT_NE(nullptr, kvrl_quic_wire_read_tparam_bytes(r.raw(), &id, &len));
            retry = retry || id == 0x10;
        }
    }
    EXPECT_TRUE(orig);
    EXPECT_FALSE(retry);
}

TEST_F(QuicChannel, DefaultsStandWhenTheParametersAreAbsent) {
    QUIC_CHANNEL *ch = client();
    // The body holds nothing but the required IDs, so the rx_ fields must keep the values they had
    // from creation: 65527, 3, 25 and 2.
    ASSERT_EQ(1, feed(ch, required(ch)));
    EXPECT_EQ(65527u, ch->rx_max_udp_payload_size);
    EXPECT_EQ(3u, ch->rx_ack_delay_exp);
    EXPECT_EQ(25u, ch->rx_max_ack_delay);
    EXPECT_EQ(2u, ch->rx_active_conn_id_limit);
    EXPECT_EQ(0u, ch->protocol_error);
}

// One crafted body and what it must give.
struct TpCase {
    // The role of the channel under test, not of the sender: true means that the body counts as
    // one sent by a client.
    bool server;
    // Selects a case in body(). The numbers there and in the table of instances have to be kept in
    // step.
    int which;  // the body builder below
    uint64_t code;
    const char *reason;
};

// Runs one refused body per table row. Each body is valid but for a single defect, so the reason
// recorded can come from that defect alone.
class QuicChannelTp : public QuicChannel, public ::testing::WithParamInterface<TpCase> {
  protected:
    Bytes body(const QUIC_CHANNEL *ch, int which) {
        // Most cases append their defect to req, which is complete. Cases that spoil INITIAL_SCID
        // or ORIG_DCID start from the other ID alone, because a second copy next to req would be
        // refused as a duplicate before its value mattered. For a server channel odcid is empty,
        // as a client does not send one.
        const Bytes req = required(ch);
        const Bytes scid = param(0x0F, cid_bytes(peer_scid_));
        const Bytes odcid = ch->is_server == 0 ? param(0x00, cid_bytes(ch->init_dcid)) : Bytes{};
        switch (which) {
        case 0:
            return cat({req, odcid});
        case 1:
            return cat({req, param(0x00, {1, 2})});
        case 2:
            // A connection ID has at most 20 bytes in QUIC version 1, so 21 is the first length
            // refused.
            return cat({scid, param(0x00, Bytes(21, 1))});
        case 3:
            // Three bytes cannot equal the eight-byte DCID the client picked, so the value is well
            // formed and fails only the comparison.
            return cat({scid, param(0x00, {5, 5, 5})});
        case 4:
            return cat({req, int_param(0x01, 1), int_param(0x01, 2)});
        case 5: {
            // The integer 7 takes one byte, but the parameter's length says two. The value must
            // fill the parameter exactly, so a leftover byte is an error too.
            Bytes v;
            put_varint(v, 7);
            v.push_back(0);  // longer than its integer
            return cat({req, param(0x01, v)});
        }
        case 6:
            return cat({req, param(0x02, Bytes(16, 3)), param(0x02, Bytes(16, 3))});
        case 7:
            return cat({req, param(0x02, Bytes(16, 3))});
        case 8:
            return cat({req, param(0x02, Bytes(15, 3))});
        case 9:
            // 1199 lies just below the smallest payload size allowed and 65528 in the next case
            // just above the largest. The neighbours 1200 and 65527 are accepted in the boundary
            // test further down.
            return cat({req, int_param(0x03, 1199)});
        case 10:
            return cat({req, int_param(0x03, 65528)});
        case 11:
            return cat({req, int_param(0x03, 1200), int_param(0x03, 1200)});
        case 12:
            return cat({req, int_param(0x04, 1), int_param(0x04, 1)});
        case 13:
            // The byte 0x40 announces a two-byte integer, but the parameter ends after the first
            // byte.
            return cat({req, param(0x05, {0x40})});
        case 14:
            return cat({req, int_param(0x06, 1), int_param(0x06, 1)});
        case 15:
            return cat({req, param(0x07, {})});
        case 16:
            // 2^60 streams is the most whose IDs stay below 2^62, so one more is refused.
            return cat({req, int_param(0x08, (uint64_t(1) << 60) + 1)});
        case 17:
            return cat({req, int_param(0x09, 1), int_param(0x09, 1)});
        case 18:
            return cat({req, int_param(0x0A, 21)});
        case 19:
            return cat({req, int_param(0x0A, 2), int_param(0x0A, 2)});
        case 20:
            return cat({req, int_param(0x0B, 16384)});
        case 21:
            return cat({req, int_param(0x0B, 1), int_param(0x0B, 1)});
        case 22:
            // The parameter is a bare flag, so even a single value byte makes it malformed.
            return cat({req, param(0x0C, {0})});
        case 23:
            return cat({req, param(0x0C, {}), param(0x0C, {})});
        case 24:
            // 41 bytes is the shortest a preferred address can be: 4 + 2 for IPv4 and port, 16 + 2
            // for IPv6 and port, 1 for the ID length, no ID, and 16 for the reset token. What gets
            // it refused is the zero-length ID in use, which the test sets up for this case.
            return cat({req, param(0x0D, Bytes(41, 0))});
        case 25:
            return cat({req, param(0x0D, Bytes(10, 0))});
        case 26: {
            // 24 bytes of addresses and ports come first, so the next byte is the length of the
            // connection ID. With 0 there and 16 token bytes after it, the size is right and only
            // the empty ID is wrong.
            Bytes pa(4 + 2 + 16 + 2, 0);
            pa.push_back(0);  // zero-length CID
            pa.insert(pa.end(), 16, 0);
            return cat({req, param(0x0D, pa)});
        }
        case 27:
            // Filling all 45 bytes with 4 gives a well-formed value: the byte at offset 24 then
            // reads as an ID length of 4, and four ID bytes and the 16-byte token follow. Only the
            // sender's role is left to object to.
            return cat({req, param(0x0D, Bytes(4 + 2 + 16 + 2 + 1 + 4 + 16, 4))});
        case 28:
            // The smallest limit a peer may announce is 2, as the boundary test shows by having it
            // accepted.
            return cat({req, int_param(0x0E, 1)});
        case 29:
            return cat({req, int_param(0x0E, 2), int_param(0x0E, 2)});
        case 30:
            return cat({odcid, scid, scid});
        case 31:
            return cat({odcid, param(0x0F, Bytes(21, 1))});
        case 32:
            return cat({odcid, param(0x0F, {8, 8})});
        case 33:
            // The same bytes serve this case and the next. At a server the sender's role is the
            // fault, and at a client it is that no Retry took place.
            return cat({req, param(0x10, {1})});
        case 34:
            return cat({req, param(0x10, {1})});
        case 35:
            return odcid;
        case 36:
            return scid;
        case 37:
            return cat({req, Bytes{0x40}});  // a truncated identifier
        case 38:
            // Unknown parameters are skipped, but only when they are complete: this one announces
            // five bytes and carries one.
            return cat({req, Bytes{0x21, 0x05, 0x01}});  // an unknown one, cut short
        default:
            return {};
        }
    }
};

TEST_P(QuicChannelTp, RefusesWithItsReason) {
    const TpCase &c = GetParam();
    QUIC_CHANNEL *ch = c.server ? server() : client();
    // server() leaves cur_remote_dcid empty. For the bodies with a preferred address an ID of
    // normal length must be in use, or the check for a zero-length one could refuse them first.
    if (c.which == 25 || c.which == 26 || c.which == 27) {
        ch->cur_remote_dcid = peer_scid_;
    }
    if (c.which == 24) {
        ch->cur_remote_dcid = QUIC_CONN_ID{};
    }
    EXPECT_EQ(0, feed(ch, body(ch, c.which)));
    EXPECT_EQ(c.code, ch->terminate_cause.error_code);
    EXPECT_EQ(c.reason, reason_of(ch));
    // The error arose in a handshake extension and not in a frame, so no frame type is reported. A
    // refused body does not count as received either.
    EXPECT_EQ(0u, ch->terminate_cause.frame_type);
    EXPECT_EQ(0u, ch->got_remote_transport_params);
    ERR_clear_all();
    // The same reason has to reach the application through the error queue, after the extension
    // code has moved the report into the channel's saved state.
    kvrl_quic_channel_restore_err_state(ch);
    EXPECT_NE(std::string::npos, newest_data().find(c.reason));
    ERR_clear_all();
}

// The error code that each row of the table below expects.
constexpr uint64_t kTpe = 0x8;

// The rows that run at a server are those whose reason says that a client may not send the
// parameter; the others play a server's body to a client. The last two rows give a general reason,
// as a parameter that cannot be read to its end has no name to report.
INSTANTIATE_TEST_SUITE_P(Reasons, QuicChannelTp,
                         ::testing::Values(TpCase{false, 0, kTpe, "ORIG_DCID appears multiple times"},
                                           TpCase{true, 1, kTpe, "ORIG_DCID may not be sent by a client"},
                                           TpCase{false, 2, kTpe, "ORIG_DCID is malformed"},
                                           TpCase{false, 3, kTpe, "ORIG_DCID does not match expected value"},
                                           TpCase{false, 4, kTpe, "MAX_IDLE_TIMEOUT appears multiple times"},
                                           TpCase{false, 5, kTpe, "MAX_IDLE_TIMEOUT is malformed"},
                                           TpCase{false, 6, kTpe, "STATELESS_RESET_TOKEN appears multiple times"},
                                           TpCase{true, 7, kTpe, "STATELESS_RESET_TOKEN may not be sent by a client"},
                                           TpCase{false, 8, kTpe, "STATELESS_RESET_TOKEN is malformed"},
                                           TpCase{false, 9, kTpe, "MAX_UDP_PAYLOAD_SIZE is malformed"},
                                           TpCase{false, 10, kTpe, "MAX_UDP_PAYLOAD_SIZE is malformed"},
                                           TpCase{false, 11, kTpe, "MAX_UDP_PAYLOAD_SIZE appears multiple times"},
                                           TpCase{false, 12, kTpe, "INITIAL_MAX_DATA appears multiple times"},
                                           TpCase{false, 13, kTpe, "INITIAL_MAX_STREAM_DATA_BIDI_LOCAL is malformed"},
                                           TpCase{false, 14, kTpe,
                                                  "INITIAL_MAX_STREAM_DATA_BIDI_REMOTE appears multiple times"},
                                           TpCase{false, 15, kTpe, "INITIAL_MAX_STREAM_DATA_UNI is malformed"},
                                           TpCase{false, 16, kTpe, "INITIAL_MAX_STREAMS_BIDI is malformed"},
                                           TpCase{false, 17, kTpe, "INITIAL_MAX_STREAMS_UNI appears multiple times"},
                                           TpCase{false, 18, kTpe, "ACK_DELAY_EXP is malformed"},
                                           TpCase{false, 19, kTpe, "ACK_DELAY_EXP appears multiple times"},
                                           TpCase{false, 20, kTpe, "MAX_ACK_DELAY is malformed"},
                                           TpCase{false, 21, kTpe, "MAX_ACK_DELAY appears multiple times"},
                                           TpCase{false, 22, kTpe, "DISABLE_ACTIVE_MIGRATION is malformed"},
                                           TpCase{false, 23, kTpe, "DISABLE_ACTIVE_MIGRATION appears multiple times"},
                                           TpCase{false, 24, kTpe, "PREFERRED_ADDR provided for zero-length CID"},
                                           TpCase{false, 25, kTpe, "PREFERRED_ADDR is malformed"},
                                           TpCase{false, 26, kTpe, "zero-length CID in PREFERRED_ADDR"},
                                           TpCase{true, 27, kTpe, "PREFERRED_ADDR may not be sent by a client"},
                                           TpCase{false, 28, kTpe, "ACTIVE_CONN_ID_LIMIT is malformed"},
                                           TpCase{false, 29, kTpe, "ACTIVE_CONN_ID_LIMIT appears multiple times"},
                                           TpCase{false, 30, kTpe, "INITIAL_SCID appears multiple times"},
                                           TpCase{false, 31, kTpe, "INITIAL_SCID is malformed"},
                                           TpCase{false, 32, kTpe, "INITIAL_SCID does not match expected value"},
                                           TpCase{true, 33, kTpe, "RETRY_SCID may not be sent by a client"},
                                           TpCase{false, 34, kTpe, "RETRY_SCID sent when not performing a retry"},
                                           TpCase{false, 35, kTpe, "INITIAL_SCID was not sent but is required"},
                                           TpCase{false, 36, kTpe, "ORIG_DCID was not sent but is required"},
                                           TpCase{false, 37, kTpe, "bad transport parameter"},
                                           TpCase{false, 38, kTpe, "bad transport parameter"}));

TEST_F(QuicChannel, RetryScidChecksOfAClientThatDidARetry) {
    const QUIC_CONN_ID retry = make_cid({4, 4, 4, 4});
    struct Case {
        Bytes extra;
        const char *reason;  // null: accepted
    };
    for (int i = 0; i < 4; ++i) {
        QUIC_CHANNEL *ch = client();
        // Puts the channel where it would be after taking a Retry. The parameter that was
        // forbidden without one is now required and must repeat the Retry's source ID exactly. A
        // fresh channel serves each row, since a refusal ends the one it hits.
        ch->doing_retry = 1;
        ch->retry_scid = retry;
        const Case cases[] = {
            {{}, "RETRY_SCID was not sent but is required"},
            {param(0x10, {4, 4}), "RETRY_SCID does not match expected value"},
            {param(0x10, Bytes(21, 4)), "RETRY_SCID is malformed"},
            {param(0x10, cid_bytes(retry)), nullptr},
        };
        const int r = feed(ch, cat({required(ch), cases[i].extra}));
        if (cases[i].reason == nullptr) {
            EXPECT_EQ(1, r);
        } else {
            EXPECT_EQ(0, r);
            EXPECT_EQ(cases[i].reason, reason_of(ch));
        }
    }
}

TEST_F(QuicChannel, BoundaryValuesAreAccepted) {
    QUIC_CHANNEL *ch = client();
    // Each value is the last one allowed, next to one that the table above has refused: 20 against
    // 21 or 16383 against 16384, for example. Identifier 0x21 is unknown but complete, so it is
    // skipped without an error.
    ASSERT_EQ(1, feed(ch, cat({required(ch), int_param(0x03, 1200), int_param(0x0A, 20), int_param(0x0B, 16383),
                               int_param(0x08, uint64_t(1) << 60), int_param(0x0E, 2), param(0x0C, {}),
                               int_param(0x21, 5)})));
    EXPECT_EQ(1200u, ch->rx_max_udp_payload_size);
    EXPECT_EQ(20u, ch->rx_ack_delay_exp);
    EXPECT_EQ(16383u, ch->rx_max_ack_delay);
    EXPECT_EQ(uint64_t(1) << 60, ch->depack.max_local_streams_bidi);
    EXPECT_EQ(1u, ch->rx_disable_active_migration);
    QUIC_CHANNEL *top = client();
    // A parameter may appear only once, so the upper bound of the payload size needs a channel of
    // its own.
    ASSERT_EQ(1, feed(top, cat({required(top), int_param(0x03, 65527)})));
    EXPECT_EQ(65527u, top->rx_max_udp_payload_size);
}

TEST_F(QuicChannel, IdleTimeoutNegotiation) {
    struct Case {
        uint64_t local, peer, negotiated;
    };
    // Zero stands for no timeout and is not the smallest value, so a side that sends 0 leaves the
    // other side's timeout in force. When both are non-zero the smaller one wins, whichever side
    // it comes from.
    for (const Case c : {Case{30000, 0, 30000}, Case{0, 10000, 10000}, Case{0, 0, 0}, Case{30000, 10000, 10000},
                         Case{5000, 10000, 5000}}) {
        QUIC_CHANNEL_ARGS a = args(false);
        a.max_idle_timeout = c.local;
        QUIC_CHANNEL *ch = make(false, &a);
        ch->init_scid = peer_scid_;
        ASSERT_EQ(1, feed(ch, cat({required(ch), int_param(0x01, c.peer)})));
        EXPECT_EQ(c.negotiated, kvrl_quic_channel_get_max_idle_timeout_actual(ch)) << c.local << " " << c.peer;
        EXPECT_EQ(c.peer, kvrl_quic_channel_get_max_idle_timeout_peer_request(ch));
        // With no timeout on either side, the deadline that was set when the channel was made has
        // to be lifted as well.
        if (c.negotiated == 0) {
            EXPECT_EQ(KVRL_TIME_INFINITE, ch->idle_deadline);
        }
    }
}

TEST_F(QuicChannel, ClientKeepsTheServersResetTokenUnderSequenceZero) {
    QUIC_CHANNEL *ch = client();
    const Bytes token(16, 0x5A);
    ASSERT_EQ(1, feed(ch, cat({required(ch), param(0x02, token)})));
    QUIC_STATELESS_RESET_TOKEN t;
    std::memcpy(t.token, token.data(), 16);
    void *owner = nullptr;
    // The start value 99 cannot pass for the answer, so the lookup has to write the sequence
    // number. Zero is the number of the connection ID that the handshake itself established.
    uint64_t seq = 99;
    ASSERT_EQ(1, kvrl_quic_srtm_lookup(srtm_, &t, 0, &owner, &seq));
    EXPECT_EQ(ch, owner);
    EXPECT_EQ(0u, seq);
}

TEST_F(QuicChannel, SecondExtensionIsRefusedUnlessAHelloRetryRequestRepeatsIt) {
    QUIC_CHANNEL *ch = server();
    ASSERT_EQ(1, feed(ch, required(ch)));
    // No real handshake runs here, so the TLS state that tells a repeated ClientHello from a
    // second extension is set by hand on the connection object.
    auto *sc = reinterpret_cast<SSL_CONNECTION *>(ch->tls);
    sc->hrr_state = 1;
    // The repeated extension may carry other values, and the new ones take effect, here three
    // unidirectional streams. Our own parameters were already generated at the first one and
    // remain so.
    ASSERT_EQ(1, feed(ch, cat({required(ch), int_param(0x09, 3)})));
    EXPECT_EQ(3u, ch->depack.max_local_streams_uni);
    EXPECT_EQ(1u, ch->got_local_transport_params);
    sc->hrr_state = 0;
    EXPECT_EQ(0, feed(ch, required(ch)));
    EXPECT_EQ("multiple transport parameter extensions", reason_of(ch));
}

TEST_F(QuicChannel, ParametersNeedATlsConnection) {
    QUIC_CHANNEL_ARGS a = args(false);
    // args() has already made an SSL, which would be lost if the pointer were just cleared.
    SSL_release(a.tls);
    a.tls = nullptr;
    QUIC_CHANNEL *ch = make(false, &a);
    EXPECT_EQ(0, feed(ch, required(ch)));
    EXPECT_EQ(QUIC_ERR_INTERNAL_ERROR, ch->terminate_cause.error_code);
    EXPECT_EQ("could not get ssl connection", reason_of(ch));
}

// ---- The peer's connection IDs ----

QUIC_FRAME_NEW_CONN_ID ncid(uint64_t seq, uint64_t rpt) {
    // A NEW_CONNECTION_ID frame whose contents follow from its sequence number. The first ID byte
    // is the number itself, so a test can read off which ID is in use, and each number has a
    // different reset token. The numbers must stay below 255 for that; the largest used is 12.
    QUIC_FRAME_NEW_CONN_ID f{};
    f.seq_num = seq;
    f.retire_prior_to = rpt;
    f.conn_id = make_cid({static_cast<uint8_t>(seq), 0xCC, 0xCC, 0xCC});
    std::memset(f.reset_token.token, static_cast<int>(seq + 1), sizeof f.reset_token.token);
    return f;
}

// The sequence numbers of the queued RETIRE_CONNECTION_ID frames.
std::vector<uint64_t> queued_retires(QUIC_CHANNEL *ch) {
    // Walks the queue without removing anything and decodes each frame from its encoded bytes, so
    // the tests see what would go out on the wire. Frames of other types in the same queue are
    // passed over.
    std::vector<uint64_t> out;
    for (QUIC_CFQ_ITEM *i = kvrl_quic_cfq_get_priority_head(ch->cfq, QUIC_SPACE_APP); i != nullptr;
         i = kvrl_quic_cfq_item_get_priority_next(i, QUIC_SPACE_APP)) {
        if (kvrl_quic_cfq_item_get_frame_type(i) == QUIC_FRAME_TYPE_RETIRE_CONN_ID) {
            kvrl::PacketReader r(kvrl_quic_cfq_item_get_encoded(i), kvrl_quic_cfq_item_get_encoded_len(i));
            uint64_t seq = 0;
            if (kvrl_quic_wire_read_frame_retire_conn_id(r.raw(), &seq) != 0) {
                out.push_back(seq);
            }
        }
    }
    return out;
}

class QuicChannelCid : public QuicChannel {
  protected:
    // A client in mid-connection whose peer ID has sequence number 0. Having sent a packet, it
    // enters the closing state on an error and does not vanish at once.
    QUIC_CHANNEL *active() {
        QUIC_CHANNEL *ch = client();
        ch->state = QUIC_CHANNEL_STATE_ACTIVE;
        ch->have_sent_any_pkt = 1;
        return ch;
    }
};

TEST_F(QuicChannelCid, RetirePriorToAcceptsTheNextAndQueuesOneRetire) {
    QUIC_CHANNEL *ch = active();
    // Number 1 arrives together with the demand to retire all below 1. The channel must switch to
    // the new ID, whose first byte is 1, and queue exactly one retirement, for number 0.
    const QUIC_FRAME_NEW_CONN_ID f1 = ncid(1, 1);
    kvrl_quic_channel_on_new_conn_id(ch, &f1);
    EXPECT_EQ(0u, ch->protocol_error);
    EXPECT_EQ(1u, ch->cur_remote_seq_num);
    EXPECT_EQ(1, ch->cur_remote_dcid.id_bytes[0]);
    EXPECT_EQ(std::vector<uint64_t>{0}, queued_retires(ch));
    // Repeated (our acknowledgement was lost): nothing changes.
    kvrl_quic_channel_on_new_conn_id(ch, &f1);
    EXPECT_EQ(0u, ch->protocol_error);
    EXPECT_EQ(std::vector<uint64_t>{0}, queued_retires(ch));
}

TEST_F(QuicChannelCid, ReorderedOlderFrameIsNotALimitViolation) {
    // Without keeping the largest retire-prior-to apart from the released
    // one, frame 1 arriving after frame 2 gives 2 - 0 > 1.
    QUIC_CHANNEL *ch = active();
    // The limit of two IDs from args() allows a distance of one between the newest number and the
    // retire-prior-to value. Frame 1 has 1 - 0 and frame 2 has 2 - 1, so each is within it.
    const QUIC_FRAME_NEW_CONN_ID f1 = ncid(1, 0);
    const QUIC_FRAME_NEW_CONN_ID f2 = ncid(2, 1);
    kvrl_quic_channel_on_new_conn_id(ch, &f1);
    kvrl_quic_channel_on_new_conn_id(ch, &f2);
    ASSERT_EQ(0u, ch->protocol_error) << reason_of(ch);
    EXPECT_EQ(0u, ch->cur_retire_prior_to);  // the RETIRE frame is not released yet
    // Both frames come a second time, the older one first. Its retire-prior-to of 0 must not pull
    // the larger value back, and number 0 must not be retired again.
    kvrl_quic_channel_on_new_conn_id(ch, &f1);
    kvrl_quic_channel_on_new_conn_id(ch, &f2);
    EXPECT_EQ(0u, ch->protocol_error) << reason_of(ch);
    EXPECT_EQ(2u, ch->cur_remote_seq_num);
    EXPECT_EQ(std::vector<uint64_t>{0}, queued_retires(ch));  // never queued twice
}

TEST_F(QuicChannelCid, UnacknowledgedRetirementsStayBounded) {
    // A peer that keeps retiring its IDs one by one but never acknowledges
    // our RETIRE_CONNECTION_ID frames may not make us hold more than ten.
    const auto retire_up_to_ten = [](QUIC_CHANNEL *ch) {
        // Step k brings ID k and retires k - 1, so ten steps queue numbers 0 to 9. The assertions
        // leave only the lambda when they fail, and the checks after each call then show the
        // consequence.
        for (uint64_t k = 1; k <= 10; ++k) {
            const QUIC_FRAME_NEW_CONN_ID f = ncid(k, k);
            kvrl_quic_channel_on_new_conn_id(ch, &f);
            ASSERT_EQ(0u, ch->protocol_error) << k << ": " << reason_of(ch);
        }
        ASSERT_EQ(10u, queued_retires(ch).size());
    };
    const QUIC_FRAME_NEW_CONN_ID f11 = ncid(11, 11);
    QUIC_CHANNEL *ch = active();
    retire_up_to_ten(ch);
    // Here an eleventh retirement would have to be queued. The frame is refused and the queue
    // stays at ten.
    kvrl_quic_channel_on_new_conn_id(ch, &f11);
    EXPECT_EQ(QUIC_ERR_CONNECTION_ID_LIMIT_ERROR, ch->terminate_cause.error_code);
    EXPECT_EQ("retiring connection id limit violated", reason_of(ch));
    EXPECT_EQ(10u, queued_retires(ch).size());

    // Once they are acknowledged (released from the queue) the peer goes on.
    QUIC_CHANNEL *acked = active();
    retire_up_to_ten(acked);
    // The items are collected first and released afterwards, because a release takes the item out
    // of the list that the loop is following.
    std::vector<QUIC_CFQ_ITEM *> items;
    for (QUIC_CFQ_ITEM *i = kvrl_quic_cfq_get_priority_head(acked->cfq, QUIC_SPACE_APP); i != nullptr;
         i = kvrl_quic_cfq_item_get_priority_next(i, QUIC_SPACE_APP)) {
        items.push_back(i);
    }
    for (QUIC_CFQ_ITEM *i : items) {
        kvrl_quic_cfq_release(acked->cfq, i);
    }
    // The released value catches up only now, when the frames have left the queue. That frees room
    // for frame 11, whose retirement of number 10 is then the only one waiting.
    EXPECT_EQ(10u, acked->cur_retire_prior_to);
    kvrl_quic_channel_on_new_conn_id(acked, &f11);
    EXPECT_EQ(0u, acked->protocol_error) << reason_of(acked);
    EXPECT_EQ(std::vector<uint64_t>{10}, queued_retires(acked));
}

TEST_F(QuicChannelCid, LimitsAreRefused) {
    struct Case {
        uint64_t seq, rpt;
        const char *reason;
    };
    // The first row would leave IDs 0, 1 and 2 in use, one more than the limit of two. The second
    // leaves just one or two in use but asks for 11 retirements at once, numbers 0 to 10, one more
    // than the ten allowed.
    for (const Case c :
         {Case{2, 0, "active_connection_id limit violated"}, Case{12, 11, "retiring connection id limit violated"}}) {
        QUIC_CHANNEL *ch = active();
        const QUIC_FRAME_NEW_CONN_ID f = ncid(c.seq, c.rpt);
        kvrl_quic_channel_on_new_conn_id(ch, &f);
        EXPECT_EQ(QUIC_ERR_CONNECTION_ID_LIMIT_ERROR, ch->terminate_cause.error_code);
        EXPECT_EQ(c.reason, reason_of(ch));
        EXPECT_EQ(uint64_t(QUIC_FRAME_TYPE_NEW_CONN_ID), ch->terminate_cause.frame_type);
    }
    QUIC_CHANNEL *ok = active();
    // Both limits are met exactly: numbers 0 to 9 make ten retirements, and 11 - 10 keeps two IDs.
    const QUIC_FRAME_NEW_CONN_ID f = ncid(11, 10);
    kvrl_quic_channel_on_new_conn_id(ok, &f);
    EXPECT_EQ(0u, ok->protocol_error) << reason_of(ok);
    EXPECT_EQ(10u, queued_retires(ok).size());
    QUIC_CHANNEL *zero = active();
    // A peer that uses a zero-length ID has nothing to replace, so the frame that was fine a
    // moment ago is now an error.
    zero->cur_remote_dcid = QUIC_CONN_ID{};
    kvrl_quic_channel_on_new_conn_id(zero, &f);
    EXPECT_EQ("zero length connection id in use", reason_of(zero));
}

// ---- Handshake events ----

TEST_F(QuicChannel, HandshakeDoneBeforeCompletionIsAViolation) {
    // The TLS handshake has not completed here, so a HANDSHAKE_DONE from the server cannot be
    // genuine progress. The error names 0x1E, the type of that frame, as its trigger.
    QUIC_CHANNEL *ch = client();
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    EXPECT_EQ(0, kvrl_quic_channel_on_handshake_confirmed(ch));
    EXPECT_EQ(QUIC_ERR_PROTOCOL_VIOLATION, ch->terminate_cause.error_code);
    EXPECT_EQ(0x1Eu, ch->terminate_cause.frame_type);
    EXPECT_EQ("handshake cannot be confirmed before it is completed", reason_of(ch));
}

TEST_F(QuicChannel, KeyUpdatesNeedAConfirmedHandshake) {
    QUIC_CHANNEL *ch = client();
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    // Starting an update ourselves is merely refused and does no harm to the connection. An update
    // by the peer at this point ends it with a key update error.
    EXPECT_EQ(0, kvrl_quic_channel_start_key_update(ch));
    kvrl_quic_channel_rxku_detected(ch, 5);
    EXPECT_EQ(QUIC_ERR_KEY_UPDATE_ERROR, ch->terminate_cause.error_code);
    EXPECT_EQ("RX key update again too soon", reason_of(ch));
}

TEST_F(QuicChannel, DiscardingLevelsFreesTheirCryptoStreamsOnce) {
    QUIC_CHANNEL *ch = client();
    // The 1-RTT level lasts as long as the connection and cannot be discarded.
    EXPECT_EQ(0, ch_discard_el(ch, QUIC_LEVEL_1RTT));
    EXPECT_EQ(1, ch_discard_el(ch, QUIC_LEVEL_INITIAL));
    EXPECT_EQ(nullptr, ch->crypto_send[QUIC_SPACE_INITIAL]);
    EXPECT_EQ(nullptr, ch->crypto_recv[QUIC_SPACE_INITIAL]);
    // The depacketiser keeps a pointer of its own to the receive stream, which has to be cleared
    // together with the channel's or it would point to freed memory. Discarding the level again
    // succeeds and does nothing.
    EXPECT_EQ(nullptr, ch->depack.crypto_recv[QUIC_SPACE_INITIAL]);
    EXPECT_EQ(1, ch_discard_el(ch, QUIC_LEVEL_INITIAL));
    EXPECT_NE(nullptr, ch->crypto_send[QUIC_SPACE_HANDSHAKE]);
}

TEST_F(QuicChannel, PeerAddressOnlyWhileIdleAndBeginIsTheClients) {
    QUIC_CHANNEL *ch = client();
    BIO_ADDR *a = BIO_ADDR_new();
    ASSERT_NE(nullptr, a);
    const unsigned char lo[4] = {127, 0, 0, 1};
    ASSERT_EQ(1, BIO_ADDR_set_raw(a, 2, lo, 4, 4433));
    ASSERT_EQ(1, kvrl_quic_channel_set_peer_addr(ch, a));
    BIO_ADDR *out = BIO_ADDR_new();
    ASSERT_EQ(1, kvrl_quic_channel_get_peer_addr(ch, out));
    EXPECT_EQ(BIO_ADDR_rawport(a), BIO_ADDR_rawport(out));
    // Passing null takes the address away again, after which the getter reports that there is
    // none.
    ASSERT_EQ(1, kvrl_quic_channel_set_peer_addr(ch, nullptr));
    EXPECT_EQ(0, kvrl_quic_channel_get_peer_addr(ch, out));
    ch->state = QUIC_CHANNEL_STATE_ACTIVE;
    EXPECT_EQ(0, kvrl_quic_channel_set_peer_addr(ch, a));
    EXPECT_EQ(1, kvrl_quic_channel_begin(ch));  // no longer idle: nothing to do
    QUIC_CHANNEL *s = server();
    EXPECT_EQ(0, kvrl_quic_channel_begin(s));
    EXPECT_EQ(0, kvrl_quic_channel_on_new_conn(ch, a, &peer_scid_));  // a client cannot be associated
    BIO_ADDR_free(a);
    BIO_ADDR_free(out);
}

// ---- Two channels, their CRYPTO streams carried by the test ----

constexpr unsigned char kAlpn[] = {2, 'h', '3'};

int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
              void *) {
    // Takes the first name offered if it is two bytes long, as the one in kAlpn is. The result
    // points into the offer behind the length byte, so no storage is needed. Returning 0 reports a
    // choice and 2 that there is none.
    if (inlen >= 3 && in[0] == 2) {
        *out = in + 1;
        *outlen = 2;
        return 0;
    }
    return 2;
}

// Runs two channels against each other without packets or packet protection: relay() moves the
// handshake bytes from the CRYPTO send streams of one into the receive streams of the other. That
// tests the TLS glue by itself. The demux is there because a channel needs one for its receive
// layer.
class QuicChannelPair : public QuicChannel {
  protected:
    void SetUp() override {
        // The base part comes first, as it creates the two contexts configured here.
        QuicChannel::SetUp();
        demux_ = kvrl_quic_demux_new();
        ASSERT_NE(nullptr, demux_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(sctx_, choose_h3, nullptr);
        // Unlike the calls around it, this one returns 0 on success.
        ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx_, kAlpn, sizeof kAlpn));
    }
    void TearDown() override {
        // The channels go with the base part, and only then the demux that their receive layers
        // were made with. Clearing the list drops the pointers, which are no longer valid.
        QuicChannel::TearDown();
        channels_.clear();
        kvrl_quic_demux_free(demux_);
    }

    QUIC_CHANNEL *with_demux(bool server) {
        QUIC_CHANNEL_ARGS a = args(server);
        a.hooks.demux = demux_;
        QUIC_CHANNEL *ch = make(server, &a);
        if (ch != nullptr) {
            ch->sreas_pool->max_overhead = 0;  // the stand-in packet: copy every frame
        }
        return ch;
    }

    // Moves what one channel has to send at each level into the other's
    // CRYPTO receive streams, the way packets would.
    void relay(QUIC_CHANNEL *from, QUIC_CHANNEL *to) {
        // Each packet number space has a CRYPTO stream of its own with offsets from zero, so bytes
        // must arrive in the same space they left from.
        for (uint32_t space = 0; space < QUIC_SPACE_COUNT; ++space) {
            QUIC_SSTREAM *out = from->crypto_send[space];
            QUIC_RSTREAM *in = to->crypto_recv[space];
            QUIC_FRAME_STREAM hdr{};
            KVRL_QTX_IOVEC iov[2];
            // The count goes in as the room in iov and comes back as the number of pieces filled,
            // so it has to be set to 2 again before each further call.
            size_t n = 2;
            while (out != nullptr && kvrl_quic_sstream_next_frame(out, 0, &hdr, iov, &n) != 0 && hdr.length > 0) {
                // held_ keeps the bytes alive for as long as the fixture exists. It is a deque
                // because growing one at its end does not move the elements already there, so
                // pointers into the buffers stay good.
                std::vector<uint8_t> &buf = held_.emplace_back();
                for (size_t i = 0; i < n; ++i) {
                    buf.insert(buf.end(), iov[i].buf, iov[i].buf + iov[i].buf_len);
                }
                ASSERT_NE(nullptr, in);
                // As the frame processor charges each CRYPTO frame.
                ASSERT_EQ(1, kvrl_quic_rxfc_on_frame(&to->crypto_rxfc[space], hdr.offset + hdr.length, 0));
                ASSERT_EQ(1, kvrl_quic_rstream_queue_data(in, &pkt_, hdr.offset, buf.data(), buf.size(), 0));
                // The end is the last byte itself and not the one after it: 100 bytes from offset
                // 0 are marked as 0 to 99. The loop condition rules out length zero, which would
                // make the end fall before the start. Marking them is also what lets the next call
                // move on to new data.
                ASSERT_EQ(1, kvrl_quic_sstream_mark_sent(out, hdr.offset, hdr.offset + hdr.length - 1));
                carried_[space] += buf.size();
                n = 2;
            }
        }
    }

    QUIC_DEMUX *demux_ = nullptr;
    QUIC_RX_PACKET pkt_{nullptr, nullptr, nullptr, 1200, 0, 0, nullptr, 0, 0};
    std::deque<std::vector<uint8_t>> held_;
    size_t carried_[QUIC_SPACE_COUNT] = {};
};

TEST_F(QuicChannelPair, HandshakeThroughTheGlueWithCoalescedServerFlight) {
    QUIC_CHANNEL *c = with_demux(false);
    QUIC_CHANNEL *s = with_demux(true);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(1, kvrl_quic_channel_begin(c));
    EXPECT_EQ(1, kvrl_quic_channel_is_active(c));
    EXPECT_EQ(1, kvrl_quic_channel_have_generated_transport_params(c));
    ASSERT_EQ(1, kvrl_quic_channel_on_new_conn(s, nullptr, &c->init_dcid));
    EXPECT_EQ(1, kvrl_quic_channel_is_active(s));
    // What the first packets would tell each side of the other.
    s->init_scid = c->init_scid;
    // No packet headers exist here, so neither side could learn the other's ID. Without these
    // assignments the INITIAL_SCID each side sends would not match what the other expects.
    s->cur_remote_dcid = c->init_scid;
    c->init_scid = s->cur_local_cid;
    c->cur_remote_dcid = s->cur_local_cid;

    relay(c, s);
    if (ch_tick_tls(s) != 1) {
        ERR_clear_all();
        kvrl_quic_channel_restore_err_state(s);
        ERR_report_each(
            [](const char *str, size_t len, void *) {
                std::fprintf(stderr, "%.*s\n", static_cast<int>(len), str);
                return 1;
            },
            nullptr);
        FAIL() << reason_of(s);
    }
    // ServerHello at Initial and the rest of the flight at Handshake reach
    // the client together.
    relay(s, c);
    EXPECT_GT(carried_[QUIC_SPACE_INITIAL], 0u);
    EXPECT_GT(carried_[QUIC_SPACE_HANDSHAKE], 0u);
    // Six turns are a bound so that a stuck handshake fails in the checks below and does not hang.
    // A failure of either side's TLS ends the test at once with the recorded reason.
    for (int turn = 0; turn < 6 && (c->handshake_complete == 0 || s->handshake_complete == 0); ++turn) {
        ASSERT_EQ(1, ch_tick_tls(c)) << reason_of(c);
        relay(c, s);
        ASSERT_EQ(1, ch_tick_tls(s)) << reason_of(s);
        relay(s, c);
    }
    EXPECT_EQ(1, kvrl_quic_channel_is_handshake_complete(c));
    EXPECT_EQ(1, kvrl_quic_channel_is_handshake_complete(s));
    // The server may treat the handshake as confirmed as soon as it is complete. The client has to
    // hear it from the server, and want_handshake_done below is the server's intention to tell it.
    EXPECT_EQ(1u, s->handshake_confirmed);
    EXPECT_EQ(0u, c->handshake_confirmed);  // waits for HANDSHAKE_DONE
    EXPECT_EQ(QUIC_LEVEL_1RTT, c->tx_enc_level);
    EXPECT_EQ(QUIC_LEVEL_1RTT, c->rx_enc_level);
    EXPECT_EQ(QUIC_LEVEL_1RTT, s->tx_enc_level);
    EXPECT_EQ(QUIC_LEVEL_1RTT, s->rx_enc_level);
    EXPECT_EQ(1u, s->txp->want_handshake_done);
    EXPECT_EQ(nullptr, c->local_transport_params);  // freed on completion
    // Each side has the other's parameters.
    EXPECT_EQ(786432u, kvrl_quic_channel_get_max_data_peer_request(c));
    EXPECT_EQ(786432u, kvrl_quic_channel_get_max_data_peer_request(s));
    EXPECT_EQ(100u, c->depack.max_local_streams_bidi);
    EXPECT_EQ(0u, c->protocol_error);
    EXPECT_EQ(0u, s->protocol_error);
    // The client now confirms on HANDSHAKE_DONE and drops Handshake keys.
    EXPECT_EQ(1, kvrl_quic_channel_on_handshake_confirmed(c));
    EXPECT_NE(0u, c->el_discarded & (1u << QUIC_LEVEL_HANDSHAKE));
}

TEST_F(QuicChannelPair, TlsFailureBecomesTheProtocolError) {
    SSL_CTX_set_alpn_choose_callback(sctx_, nullptr, nullptr);  // the server cannot pick ALPN
    QUIC_CHANNEL *c = with_demux(false);
    QUIC_CHANNEL *s = with_demux(true);
    ASSERT_EQ(1, kvrl_quic_channel_begin(c));
    ASSERT_EQ(1, kvrl_quic_channel_on_new_conn(s, nullptr, &c->init_dcid));
    relay(c, s);
    // The failure comes out of the server's own TLS step, so it is the server's channel that
    // records the cause, not the client's.
    EXPECT_EQ(0, ch_tick_tls(s));
    EXPECT_EQ(QUIC_ERR_INTERNAL_ERROR, s->terminate_cause.error_code);
    EXPECT_EQ("internal error", reason_of(s));
    // The glue's report is replayed in front of the channel's.
    ERR_clear_all();
    kvrl_quic_channel_restore_err_state(s);
    // The oldest record is looked at because the glue reported first and the channel added its own
    // report behind it.
    EXPECT_EQ(SSL_R_QUIC_HANDSHAKE_LAYER_ERROR, ERR_CODE_REASON(ERR_peek_oldest_code()));
}

// ---- Two channels ticking, their datagrams carried by the test ----

// The port's network-failure hook: the test takes the datagrams itself.
void keep_datagrams(void *, QUIC_CHANNEL *) {}

// Drives two channels by their real tick, with encrypted packets. What a tick produces stays
// queued in the transmit layer until carry() takes it, so a test decides which datagrams arrive,
// which are lost and at what time. Time passes only when the test moves the clock.
class QuicChannelTicks : public QuicChannelPair {
  protected:
    QUIC_CHANNEL *ticking(bool server) {
        QUIC_CHANNEL_ARGS a = args(server);
        a.hooks.demux = demux_;
        // The channels have no network BIO to write to. With this hook in place that does not end
        // them, and the datagrams remain for carry().
        a.hooks.raise_net_error = keep_datagrams;
        QUIC_CHANNEL *ch = make(server, &a);
        return ch;
    }
    // Moves every datagram one side has queued into the other's receive
    // layer; returns how many bytes went.
    size_t carry(QUIC_CHANNEL *from, QUIC_CHANNEL *to, bool drop = false) {
        size_t bytes = 0;
        BIO_MSG m{};
        while (kvrl_qtx_take_datagram(from->qtx, &m) != 0) {
            bytes += m.data_len;
            // Lost datagrams are still counted, so a test can ask how much a side sent without
            // delivering it.
            if (drop || to->qrx == nullptr) {
                continue;
            }
            QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux_, m.data_len);
            EXPECT_NE(nullptr, e);
            if (e == nullptr) {
                return bytes;
            }
            // The bytes are copied into a buffer of the demux, which the receive layer then works
            // on, so they no longer depend on the sender's queue.
            std::memcpy(e->data(), m.data, m.data_len);
            e->time = clock_.now;
            if (to->is_server != 0) {
                // The port's anti-amplification credit for what arrived.
                kvrl_quic_channel_add_unvalidated_credit(to, m.data_len);
            }
            kvrl_qrx_inject_datagram(to->qrx, e);
        }
        return bytes;
    }
    void tick(QUIC_CHANNEL *ch) {
        QUIC_CHANNEL_TICK out{};
        kvrl_quic_channel_tick(ch, &out, 0);
        // Holds the result of the latest tick only, whichever channel it was for, so a test has to
        // read it before ticking the other one.
        last_ = out;
    }
    // Client and server through the handshake; the server's Initial keys
    // come from the client's DCID, as the port derives them.
    void connect(QUIC_CHANNEL *&c, QUIC_CHANNEL *&s) {
        c = ticking(false);
        s = ticking(true);
        ASSERT_NE(nullptr, c);
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(1, kvrl_quic_channel_begin(c));
        ASSERT_EQ(1, kvrl_quic_channel_on_new_conn(s, nullptr, &c->init_dcid));
        // The server's receive layer must have the Initial keys before the first datagram arrives.
        // They follow from the DCID the client chose, so this can be done only after both sides
        // know it.
        ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &c->init_dcid, 1, s->qrx, nullptr));
        // The loop gives up after 20 turns without failing, so callers check handshake_confirmed
        // themselves before they go on. The clock moves by 1 ms per turn, which keeps the whole
        // handshake far from the idle deadline.
        for (int turn = 0; turn < 20 && (c->handshake_confirmed == 0 || s->handshake_confirmed == 0); ++turn) {
            tick(c);
            const size_t up = carry(c, s);
            tick(s);
            const size_t down = carry(s, c);
            if (getenv("QC_DEBUG") != nullptr) {
                std::fprintf(
                    stderr, "turn %d up %zu down %zu c(st %u rx %u tx %u hc %u) s(st %u rx %u tx %u hc %u) srx %d\n",
                    turn, up, down, c->state, c->rx_enc_level, c->tx_enc_level, c->handshake_complete, s->state,
                    s->rx_enc_level, s->tx_enc_level, s->handshake_complete, s->have_received_enc_pkt);
            }
            clock_.now += KVRL_TIME_MS;
        }
    }
    QUIC_CHANNEL_TICK last_{};
};

TEST_F(QuicChannelTicks, HandshakeOverPacketsUntilBothConfirm) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(0u, c->protocol_error) << reason_of(c);
    ASSERT_EQ(0u, s->protocol_error) << reason_of(s);
    EXPECT_EQ(1u, c->handshake_confirmed);  // HANDSHAKE_DONE arrived
    EXPECT_EQ(1u, s->handshake_confirmed);
    EXPECT_EQ(1u, c->have_received_enc_pkt);
    // The client began with a random DCID and must have replaced it by the ID the server chose for
    // itself.
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&c->cur_remote_dcid, &s->cur_local_cid));
    // Both sides dropped Initial and Handshake keys.
    EXPECT_NE(0u, c->el_discarded & (1u << QUIC_LEVEL_INITIAL));
    EXPECT_NE(0u, c->el_discarded & (1u << QUIC_LEVEL_HANDSHAKE));
    EXPECT_NE(0u, s->el_discarded & (1u << QUIC_LEVEL_INITIAL));
    EXPECT_EQ(1, kvrl_quic_channel_is_active(c));
    EXPECT_EQ(1, kvrl_quic_channel_is_active(s));
    // No packet failed its authentication, so both sides derived the same keys at each level.
    EXPECT_EQ(0u, kvrl_qrx_get_forged_count(c->qrx));
}

TEST_F(QuicChannelTicks, ServerSendsItsNewTokenAfterTheHandshake) {
    QUIC_CHANNEL *c = ticking(false);
    QUIC_CHANNEL *s = ticking(true);
    // The channel takes the token over, which is why it is allocated with the library's allocator
    // and not released here.
    auto *token = static_cast<uint8_t *>(KVRL_MALLOC(24));
    ASSERT_NE(nullptr, token);
    std::memset(token, 0x7A, 24);
    kvrl_quic_channel_set0_pending_new_token(s, token, 24);
    ASSERT_EQ(1, kvrl_quic_channel_begin(c));
    ASSERT_EQ(1, kvrl_quic_channel_on_new_conn(s, nullptr, &c->init_dcid));
    ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &c->init_dcid, 1, s->qrx, nullptr));
    for (int turn = 0; turn < 4; ++turn) {
        tick(c);
        carry(c, s);
        tick(s);
        carry(s, c);
    }
    EXPECT_EQ(1u, s->handshake_complete);
    EXPECT_EQ(nullptr, s->pending_new_token);  // queued as a NEW_TOKEN frame and sent
    EXPECT_EQ(0u, s->protocol_error);
}

TEST_F(QuicChannelTicks, LocalCloseIsAnsweredByDrainingAndBothEnd) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    kvrl_quic_channel_local_close(c, 42, "done");
    EXPECT_EQ(1, kvrl_quic_channel_is_closing(c));
    tick(c);
    EXPECT_GT(carry(c, s), 0u);  // the CONNECTION_CLOSE
    tick(s);
    EXPECT_EQ(1, kvrl_quic_channel_is_draining(s));
    EXPECT_EQ(42u, s->terminate_cause.error_code);
    EXPECT_EQ(1u, s->terminate_cause.app);
    EXPECT_EQ(1u, s->terminate_cause.remote);
    EXPECT_EQ("done", reason_of(s));
    // A draining end sends nothing, even when packets arrive.
    EXPECT_EQ(0u, carry(s, c));
    clock_.now = kvrl_time_add(c->terminate_deadline, s->terminate_deadline - c->terminate_deadline);
    clock_.now = c->terminate_deadline > s->terminate_deadline ? c->terminate_deadline : s->terminate_deadline;
    tick(c);
    tick(s);
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(c));
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(s));
    // last_ belongs to the server, which was ticked last. A channel that has ended asks for no
    // further wake-up, but other threads must be told that it ended.
    EXPECT_EQ(KVRL_TIME_INFINITE, last_.deadline);
    EXPECT_EQ(1u, last_.notify_other_threads);
}

TEST_F(QuicChannelTicks, ClosingAnswersEachBurstAgainWithinThreeTimesWhatArrived) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    kvrl_quic_channel_local_close(c, 7, nullptr);
    tick(c);
    EXPECT_GT(carry(c, s, /*drop=*/true), 0u);  // the first CONNECTION_CLOSE is lost
    // The server, not knowing, pings; the closing client answers each burst.
    size_t received = 0, sent = 0;
    for (int burst = 0; burst < 3; ++burst) {
        // The server has nothing to say by itself, so it is made to send a packet that wants an
        // acknowledgement. That gives the closing client a reason to answer.
        kvrl_quic_tx_packetiser_force_ack_eliciting(s->txp, QUIC_SPACE_APP);
        tick(s);
        received += carry(s, c);
        tick(c);
        const size_t answer = carry(c, s, true);
        EXPECT_GT(answer, 0u) << burst;
        sent += answer;
        tick(c);
        // The answer is tied to packets that arrived. A second tick without any must send nothing,
        // or two closing ends could keep each other busy.
        EXPECT_EQ(0u, carry(c, s, true)) << burst;  // nothing without new packets
    }
    EXPECT_LE(sent, 3 * received);
    EXPECT_EQ(1, kvrl_quic_channel_is_closing(c));
}

TEST_F(QuicChannelTicks, AKeepAlivePingIsAnsweredByAnAckAndTheExchangeEnds) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    ASSERT_EQ(1u, s->handshake_confirmed);
    // Past every ACK delay, so that only what the PING causes moves.
    auto round = [&] {
        // 30 ms is longer than the maximum acknowledgement delay of 25 ms from args(), so an
        // acknowledgement held back in one round is due in the next.
        clock_.now += 30 * KVRL_TIME_MS;
        tick(c);
        const size_t up = carry(c, s);
        tick(s);
        return up + carry(s, c);
    };
    for (int i = 0; i < 4; ++i) {
        (void)round();
    }
    // A quiet connection is the starting point: whatever moves after this is caused by the ping
    // alone.
    ASSERT_EQ(0u, round());
    const uint64_t pings_acked_before = kvrl_ackm_get_largest_acked(c->ackm, QUIC_SPACE_APP);
    clock_.now = c->ping_deadline;
    tick(c);
    EXPECT_GT(carry(c, s), 0u);  // the keep-alive PING
    size_t busy = 0;
    for (int i = 0; i < 20; ++i) {
        busy += round() != 0 ? 1 : 0;
    }
    // One round carries the server's ACK; an ACK asks for nothing back.
    EXPECT_EQ(1u, busy);
    EXPECT_NE(pings_acked_before, kvrl_ackm_get_largest_acked(c->ackm, QUIC_SPACE_APP));
    EXPECT_EQ(1, kvrl_quic_channel_is_active(c));
    EXPECT_EQ(1, kvrl_quic_channel_is_active(s));
}

TEST_F(QuicChannelTicks, IdleTimeoutTerminatesSilently) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    // Jumping straight to the deadline leaves no tick in between in which a keep-alive could have
    // been sent.
    clock_.now = c->idle_deadline;
    tick(c);
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(c));
    // An idle timeout has no error code on the wire. The largest 64-bit value marks the cause as
    // one that is not sent, and the zero bytes carried show that nothing was.
    EXPECT_EQ(UINT64_MAX, c->terminate_cause.error_code);
    EXPECT_EQ(0u, carry(c, s));
    EXPECT_EQ(KVRL_TIME_INFINITE, last_.deadline);
}

TEST_F(QuicChannelTicks, StatelessResetDrainsWithoutSending) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    kvrl_quic_channel_on_stateless_reset(c);
    EXPECT_EQ(1, kvrl_quic_channel_is_draining(c));
    tick(c);
    EXPECT_EQ(0u, carry(c, s));
}

// Frames handed to a connected channel's depacketiser as one 1-RTT packet.
int frames_in(QUIC_CHANNEL *ch, const Bytes &payload, uint64_t pn) {
    // The frames are handed over in the clear, behind packet protection, so a test can play any
    // frame a peer might send. Callers pass packet numbers well above those the handshake used,
    // and a new one each time, as a repeated number would be a duplicate packet.
    QUIC_PACKET_HEADER hdr{};
    hdr.packet_type = QUIC_PACKET_TYPE_1RTT;
    hdr.payload = payload.data();
    hdr.payload_length = payload.size();
    QUIC_RX_PACKET pkt{};
    pkt.hdr = &hdr;
    pkt.pn = pn;
    pkt.rx_time = kvrl_quic_channel_now(ch);
    pkt.datagram_len = 1200;
    return kvrl_quic_handle_frames(ch, &pkt);
}

// What the peer says about our own streams reaches the channel's stream
// accounting: MAX_STREAMS raises how many we may open, and a late frame for
// a stream we opened and have already collected is ignored, not taken for
// a stream that never existed.
TEST_F(QuicChannelTicks, ThePeersFramesAboutOurStreamsReachTheChannel) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    const uint64_t before = kvrl_quic_channel_get_local_stream_count_avail(c, 0);
    QUIC_STREAM *st = kvrl_quic_channel_new_stream_local(c, 0);
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(before - 1, kvrl_quic_channel_get_local_stream_count_avail(c, 0));
    const uint64_t id = st->id;
    // Takes the stream out of the map, as happens once it is finished with. The ID stays below the
    // next ordinal, and that is how the channel can tell a stream that is gone from one never
    // opened.
    kvrl_quic_stream_map_release(&c->qsm, st);
    // MAX_STREAM_DATA and STOP_SENDING for the collected stream: ignored.
    Bytes late;
    late.push_back(0x11);
    put_varint(late, id);
    put_varint(late, 5000);
    late.push_back(0x05);
    put_varint(late, id);
    put_varint(late, 7);
    EXPECT_EQ(1, frames_in(c, late, 1000));
    EXPECT_EQ(0u, c->protocol_error) << reason_of(c);
    // MAX_STREAMS 200 for bidirectional streams.
    Bytes more{0x12};
    put_varint(more, 200);
    EXPECT_EQ(1, frames_in(c, more, 1001));
    // MAX_STREAMS gives a total since the start of the connection and not an addition. One stream
    // was opened, so 200 - 1 remain.
    EXPECT_EQ(199u, kvrl_quic_channel_get_local_stream_count_avail(c, 0));
    EXPECT_EQ(1, kvrl_quic_channel_is_new_local_stream_admissible(c, 0));
    EXPECT_EQ(0u, c->protocol_error) << reason_of(c);
}

// Closes before and after the client's confirmation.  The server confirms
// the handshake as it completes and drops its Handshake keys at once, while
// the client keeps them until HANDSHAKE_DONE arrives: a CONNECTION_CLOSE the
// client sends in that gap must also go out at 1-RTT, or the server never
// reads it (RFC 9000 section 10.2.3).
class QuicChannelCloses : public QuicChannelTicks, public ::testing::WithParamInterface<bool> {
  protected:
    // Client and server with the server confirmed and the client complete
    // but not confirmed: the server's HANDSHAKE_DONE is lost.
    void connect_unconfirmed(QUIC_CHANNEL *&c, QUIC_CHANNEL *&s) {
        c = ticking(false);
        s = ticking(true);
        ASSERT_NE(nullptr, c);
        ASSERT_NE(nullptr, s);
        ASSERT_EQ(1, kvrl_quic_channel_begin(c));
        ASSERT_EQ(1, kvrl_quic_channel_on_new_conn(s, nullptr, &c->init_dcid));
        ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &c->init_dcid, 1, s->qrx, nullptr));
        // Stops at the very turn in which the server confirms. The state is looked at after the
        // server's tick, so exactly the datagrams of that tick, with the HANDSHAKE_DONE in them,
        // are dropped, and the earlier ones are delivered.
        for (int turn = 0; turn < 20 && s->handshake_confirmed == 0; ++turn) {
            tick(c);
            carry(c, s);
            tick(s);
            carry(s, c, /*drop=*/s->handshake_confirmed != 0);
            clock_.now += KVRL_TIME_MS;
        }
        // These checks make sure that the gap really exists: the server has dropped its Handshake
        // keys and the client still has them. Without that the tests built on it would prove
        // nothing.
        ASSERT_EQ(1u, s->handshake_confirmed);
        ASSERT_EQ(1u, c->handshake_complete);
        ASSERT_EQ(0u, c->handshake_confirmed);
        ASSERT_NE(0u, s->el_discarded & (1u << QUIC_LEVEL_HANDSHAKE));
        ASSERT_EQ(0u, c->el_discarded & (1u << QUIC_LEVEL_HANDSHAKE));
    }
    // The closer closes with (code, reason); the other side must drain
    // with that cause.
    void expect_peer_drains(QUIC_CHANNEL *closer, QUIC_CHANNEL *peer) {
        kvrl_quic_channel_local_close(closer, 42, "done");
        ASSERT_EQ(1, kvrl_quic_channel_is_closing(closer));
        tick(closer);
        EXPECT_GT(carry(closer, peer), 0u);
        tick(peer);
        EXPECT_EQ(1, kvrl_quic_channel_is_draining(peer));
        EXPECT_EQ(1u, peer->terminate_cause.remote);
        EXPECT_EQ(1u, peer->terminate_cause.app);
        // The application's code and text are allowed only at 1-RTT; a close in a Handshake packet
        // carries neither. Seeing both shows at which level the peer read it.
        EXPECT_EQ(42u, peer->terminate_cause.error_code);  // read at 1-RTT, with its detail
        EXPECT_EQ("done", reason_of(peer));
        EXPECT_EQ(0u, peer->protocol_error) << reason_of(peer);
    }
};

TEST_P(QuicChannelCloses, ThePeerDrainsOnACloseBeforeTheClientConfirms) {
    // The parameter says which side closes, so both directions are tried in the gap before the
    // client's confirmation.
    const bool server_closes = GetParam();
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect_unconfirmed(c, s);
    if (server_closes) {
        expect_peer_drains(s, c);
    } else {
        expect_peer_drains(c, s);
    }
}

// The same exchange with both sides confirmed and only 1-RTT keys left for sending, as the
// counterpart to the test of the gap.
TEST_P(QuicChannelCloses, ThePeerDrainsOnACloseAfterConfirmation) {
    const bool server_closes = GetParam();
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    if (server_closes) {
        expect_peer_drains(s, c);
    } else {
        expect_peer_drains(c, s);
    }
}

INSTANTIATE_TEST_SUITE_P(Closer, QuicChannelCloses, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Server" : "Client"; });

// Opens a local bidirectional stream and queues data with FIN.
QUIC_STREAM *send_on_new_stream(QUIC_CHANNEL *ch, const std::string &data) {
    QUIC_STREAM *st = kvrl_quic_channel_new_stream_local(ch, 0);
    // The steps have an order: the send part must be in use before data is appended, the end is
    // marked after the last byte, and the state update at the end tells the map that the stream
    // has something to send. If any step fails, or the data does not fit at once, the result is
    // null.
    if (st == nullptr || kvrl_quic_stream_map_use_send_part(&ch->qsm, st) == 0) {
        return nullptr;
    }
    size_t used = 0;
    if (kvrl_quic_sstream_append(st->sstream, reinterpret_cast<const unsigned char *>(data.data()), data.size(),
                                 &used) == 0 ||
        used != data.size()) {
        return nullptr;
    }
    kvrl_quic_sstream_set_fin(st->sstream);
    kvrl_quic_stream_map_update_state(&ch->qsm, st);
    return st;
}

// Everything readable on the first stream the peer opened.
std::string accept_and_read(QUIC_CHANNEL *ch, uint64_t *id) {
    // Looks at the head of the accept queue and leaves the stream there. Without a stream, id is
    // not written, so callers start it at a value no stream here has. Reading stops when nothing
    // more is available, whether or not the end has come.
    QUIC_STREAM *st = kvrl_quic_stream_map_peek_accept(&ch->qsm);
    if (st == nullptr) {
        return "";
    }
    *id = st->id;
    std::string out;
    unsigned char buf[256];
    size_t n = 0;
    int fin = 0;
    while (st->rstream != nullptr && kvrl_quic_rstream_read(st->rstream, buf, sizeof buf, &n, &fin) != 0 && n > 0) {
        out.append(reinterpret_cast<const char *>(buf), n);
    }
    return out;
}

TEST_F(QuicChannelTicks, StreamsBothWays) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    ASSERT_NE(nullptr, send_on_new_stream(c, "request from the client"));
    ASSERT_NE(nullptr, send_on_new_stream(s, "the server's own stream"));
    for (int turn = 0; turn < 4; ++turn) {
        tick(c);
        carry(c, s);
        tick(s);
        carry(s, c);
        clock_.now += KVRL_TIME_MS;
    }
    uint64_t sid = 99, cid = 99;
    EXPECT_EQ("request from the client", accept_and_read(s, &sid));
    EXPECT_EQ(0u, sid);  // client-initiated bidirectional 0
    EXPECT_EQ("the server's own stream", accept_and_read(c, &cid));
    EXPECT_EQ(1u, cid);  // server-initiated bidirectional 0
    EXPECT_EQ(0u, c->protocol_error);
    EXPECT_EQ(0u, s->protocol_error);
}

TEST_F(QuicChannelTicks, KeyUpdateStartedByEachSide) {
    QUIC_CHANNEL *c = nullptr;
    QUIC_CHANNEL *s = nullptr;
    connect(c, s);
    ASSERT_EQ(1u, c->handshake_confirmed);
    for (QUIC_CHANNEL *initiator : {c, s}) {
        QUIC_CHANNEL *peer = initiator == c ? s : c;
        const uint64_t tx_before = kvrl_qtx_get_key_epoch(initiator->qtx);
        const uint64_t peer_rx_before = kvrl_qrx_get_key_epoch(peer->qrx);
        ASSERT_EQ(1, kvrl_quic_channel_start_key_update(initiator));
        // A second update must wait until the first has been acknowledged, so it is refused.
        EXPECT_EQ(0, kvrl_quic_channel_start_key_update(initiator));  // one at a time
        for (int turn = 0; turn < 6; ++turn) {
            // An update is finished only through packets and acknowledgements under the new keys.
            // Both sides are made to send in each turn, as neither has data of its own.
            kvrl_quic_tx_packetiser_force_ack_eliciting(c->txp, QUIC_SPACE_APP);
            kvrl_quic_tx_packetiser_force_ack_eliciting(s->txp, QUIC_SPACE_APP);
            tick(c);
            carry(c, s);
            tick(s);
            carry(s, c);
            clock_.now += 50 * KVRL_TIME_MS;  // past the RX update periods
        }
        EXPECT_GT(kvrl_qtx_get_key_epoch(initiator->qtx), tx_before);
        EXPECT_GT(kvrl_qrx_get_key_epoch(peer->qrx), peer_rx_before);
        // Before the update the peer was receiving at this epoch. A send epoch beyond it shows
        // that the peer has also moved its own sending keys and not just followed in receiving.
        EXPECT_GT(kvrl_qtx_get_key_epoch(peer->qtx), peer_rx_before);  // the peer answered
        EXPECT_EQ(0u, initiator->txku_in_progress);
        EXPECT_EQ(0u, c->protocol_error) << reason_of(c);
        EXPECT_EQ(0u, s->protocol_error) << reason_of(s);
        EXPECT_EQ(0u, kvrl_qrx_get_forged_count(c->qrx));
        EXPECT_EQ(0u, kvrl_qrx_get_forged_count(s->qrx));
        clock_.now += 1000 * KVRL_TIME_MS;  // past the cool-down
    }
}

// A Version Negotiation packet from the "server" to the client: DCID the
// client's SCID, SCID the client's first DCID, then the versions.
std::vector<uint8_t> version_negotiation(const QUIC_CHANNEL *c, std::initializer_list<uint32_t> versions) {
    // The four zero bytes are the version field, and version zero is what marks a Version
    // Negotiation packet. The IDs are crossed over as in any answer. Each version follows with its
    // highest byte first, so 1 becomes 00 00 00 01.
    std::vector<uint8_t> b = {0xC3, 0, 0, 0, 0};
    const QUIC_CONN_ID &d = c->init_scid;
    b.push_back(d.id_length);
    b.insert(b.end(), d.id_bytes, d.id_bytes + d.id_length);
    const QUIC_CONN_ID &sc = c->init_dcid;
    b.push_back(sc.id_length);
    b.insert(b.end(), sc.id_bytes, sc.id_bytes + sc.id_length);
    for (uint32_t v : versions) {
        for (int i = 3; i >= 0; --i) {
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    return b;
}

// Feeds a channel packets written byte by byte, which a real peer channel would not send, and can
// give each a source address.
class QuicChannelRx : public QuicChannelTicks {
  protected:
    void deliver(QUIC_CHANNEL *to, const std::vector<uint8_t> &d, const BIO_ADDR *from = nullptr) {
        QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux_, d.size());
        ASSERT_NE(nullptr, e);
        std::memcpy(e->data(), d.data(), d.size());
        e->time = clock_.now;
        // Without an address the peer field of the buffer is left as it was, for tests in which
        // the source does not matter.
        if (from != nullptr) {
            ASSERT_EQ(1, BIO_ADDR_copy(&e->peer, from));
        }
        kvrl_qrx_inject_datagram(to->qrx, e);
    }
    // A client that sent its first flight (which nobody receives).
    QUIC_CHANNEL *started_client() {
        QUIC_CHANNEL *c = ticking(false);
        EXPECT_EQ(1, kvrl_quic_channel_begin(c));
        tick(c);
        // The flight is counted and thrown away. The client is left as one that has sent but heard
        // nothing, the only state in which it accepts a Version Negotiation or a Retry.
        EXPECT_GT(carry(c, c, true), 0u);
        return c;
    }
};

TEST_F(QuicChannelRx, VersionNegotiationWithoutVersionOneRefusesTheConnection) {
    QUIC_CHANNEL *c = started_client();
    // Neither version in the list is 1, the only one this client offers, so the connection cannot
    // go on.
    deliver(c, version_negotiation(c, {0x6b3343cf, 0x0a0a0a0a}));
    tick(c);
    EXPECT_EQ(QUIC_ERR_CONNECTION_REFUSED, c->terminate_cause.error_code);
    EXPECT_EQ("unsupported protocol version", reason_of(c));
}

TEST_F(QuicChannelRx, VersionNegotiationListingVersionOneRestartsTheInitialFlight) {
    QUIC_CHANNEL *c = started_client();
    // The list holds version 1 beside another, so the client has no reason to give up and sends
    // its first flight again.
    deliver(c, version_negotiation(c, {0x6b3343cf, 1}));
    tick(c);
    EXPECT_EQ(0u, c->protocol_error) << reason_of(c);
    EXPECT_EQ(1u, c->have_processed_any_pkt);
    EXPECT_EQ(1, kvrl_quic_channel_is_active(c));
    EXPECT_GT(carry(c, c, true), 0u);  // the Initial flight again
    // Only the first packet processed may be a Version Negotiation.
    deliver(c, version_negotiation(c, {2}));
    tick(c);
    EXPECT_EQ(0u, c->protocol_error) << reason_of(c);
    EXPECT_EQ(1, kvrl_quic_channel_is_active(c));
}

TEST_F(QuicChannelRx, ClientDropsPacketsFromAnotherAddressOrPort) {
    // The address layer knows IPv4 only; the comparison takes family,
    // address and port whatever the family.
    struct AddrFree {
        // Holding the addresses in smart pointers frees them also when an assertion leaves the
        // test early.
        void operator()(BIO_ADDR *a) const { BIO_ADDR_free(a); }
    };
    std::unique_ptr<BIO_ADDR, AddrFree> server_holder(BIO_ADDR_new()), other_holder(BIO_ADDR_new());
    BIO_ADDR *server_addr = server_holder.get();
    BIO_ADDR *other = other_holder.get();
    ASSERT_NE(nullptr, server_addr);
    ASSERT_NE(nullptr, other);
    const unsigned char lo[4] = {127, 0, 0, 1};
    ASSERT_EQ(1, BIO_ADDR_set_raw(server_addr, 2, lo, 4, 4433));
    // The same address with the port one higher, so a comparison of the address alone would let
    // these packets through.
    ASSERT_EQ(1, BIO_ADDR_set_raw(other, 2, lo, 4, 4434));
    QUIC_CHANNEL *c = ticking(false);
    QUIC_CHANNEL *s = ticking(true);
    ASSERT_EQ(1, kvrl_quic_channel_set_peer_addr(c, server_addr));
    ASSERT_EQ(1, kvrl_quic_channel_begin(c));
    ASSERT_EQ(1, kvrl_quic_channel_on_new_conn(s, nullptr, &c->init_dcid));
    ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &c->init_dcid, 1, s->qrx, nullptr));
    tick(c);
    carry(c, s);
    tick(s);
    // The server's first flight, arriving from the wrong port.
    BIO_MSG m{};
    // The flight is copied out of the server's queue because it is delivered twice, first from the
    // wrong source and then from the right one. Identical bytes show that only the source decides.
    std::vector<std::vector<uint8_t>> flight;
    while (kvrl_qtx_take_datagram(s->qtx, &m) != 0) {
        const auto *p = static_cast<const uint8_t *>(m.data);
        flight.emplace_back(p, p + m.data_len);
    }
    ASSERT_FALSE(flight.empty());
    for (const auto &d : flight) {
        deliver(c, d, other);
    }
    tick(c);
    EXPECT_EQ(0u, c->have_received_enc_pkt);
    EXPECT_EQ(QUIC_LEVEL_INITIAL, c->rx_enc_level);
    // From the server's own address it is taken.
    for (const auto &d : flight) {
        deliver(c, d, server_addr);
    }
    // One tick takes the client from Initial to 1-RTT, as the server's flight holds all it needs
    // to complete the handshake.
    tick(c);
    EXPECT_EQ(1u, c->have_received_enc_pkt);
    EXPECT_EQ(QUIC_LEVEL_1RTT, c->rx_enc_level);
}

// A Retry from the server: to the client's SCID, from a new SCID, with a
// token and the integrity tag over the client's first DCID.
std::vector<uint8_t> retry_packet(const QUIC_CHANNEL *c, const QUIC_CONN_ID &new_scid,
                                  const std::vector<uint8_t> &token) {
    QUIC_PACKET_HEADER h{};
    h.packet_type = QUIC_PACKET_TYPE_RETRY;
    h.version = QUIC_VERSION_1;
    h.dcid = c->init_scid;
    h.scid = new_scid;
    h.token = token.empty() ? nullptr : token.data();
    h.token_length = token.size();
    uint8_t tag[QUIC_RETRY_INTEGRITY_TAG_LEN] = {};
    // The calculation writes into tag, and the header's payload points at the same bytes, since in
    // a Retry the tag takes the place of the payload. It also covers the DCID of the client's
    // first Initial, which is not in the packet itself, so only someone who saw that Initial can
    // produce it.
    h.payload = tag;
    h.payload_length = sizeof tag;
    if (kvrl_quic_calculate_retry_integrity_tag(nullptr, nullptr, &h, &c->init_dcid, tag) == 0) {
        // An empty result means that the tag could not be calculated.
        return {};
    }
    std::vector<uint8_t> b = {0xF0, 0, 0, 0, 1};
    b.push_back(h.dcid.id_length);
    b.insert(b.end(), h.dcid.id_bytes, h.dcid.id_bytes + h.dcid.id_length);
    b.push_back(h.scid.id_length);
    b.insert(b.end(), h.scid.id_bytes, h.scid.id_bytes + h.scid.id_length);
    // The token has no length field. It is whatever lies between the source ID and the 16 bytes of
    // the tag, so the tag has to come last.
    b.insert(b.end(), token.begin(), token.end());
    b.insert(b.end(), tag, tag + sizeof tag);
    return b;
}

TEST_F(QuicChannelRx, RetryThenTheHandshakeCarriesOrigDcidAndRetryScid) {
    QUIC_CHANNEL *c = started_client();
    // Copied before the Retry arrives, as the client's Initial packets go to another ID
    // afterwards, while ORIG_DCID must still name this one.
    const QUIC_CONN_ID first_dcid = c->init_dcid;
    const QUIC_CONN_ID retry_scid = make_cid({0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB});
    // An empty token (16 bytes after the header) is no Retry.
    deliver(c, retry_packet(c, retry_scid, {}));
    tick(c);
    EXPECT_EQ(0u, c->doing_retry);
    const std::vector<uint8_t> token(40, 0x5C);
    const std::vector<uint8_t> retry = retry_packet(c, retry_scid, token);
    ASSERT_FALSE(retry.empty());
    deliver(c, retry);
    tick(c);
    ASSERT_EQ(1u, c->doing_retry) << reason_of(c);
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&c->retry_scid, &retry_scid));
    EXPECT_EQ(token.size(), c->txp->initial_token_len);
    // A second Retry changes nothing.
    deliver(c, retry_packet(c, make_cid({0xCD, 0xCD, 0xCD, 0xCD}), token));
    tick(c);
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&c->retry_scid, &retry_scid));

    // The server the retried Initial reaches knows the first DCID from
    // its token, and is reached under the Retry's SCID.
    QUIC_CHANNEL *s = ticking(true);
    // The local ID is the one the Retry told the client to use, and the original DCID is passed
    // separately, as a listener would recover it from the token. The client checks both in the
    // server's transport parameters.
    ASSERT_EQ(1, kvrl_quic_channel_on_new_conn_with_lcid(s, nullptr, &retry_scid, &first_dcid));
    // After a Retry the Initial keys come from the Retry's source ID and no longer from the
    // client's first DCID.
    ASSERT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &retry_scid, 1, s->qrx, nullptr));
    EXPECT_GT(carry(c, s), 0u);  // the retried Initial
    for (int turn = 0; turn < 20 && (c->handshake_confirmed == 0 || s->handshake_confirmed == 0); ++turn) {
        // The server is ticked first here, since the retried Initial has already been delivered to
        // it.
        tick(s);
        carry(s, c);
        tick(c);
        carry(c, s);
        clock_.now += KVRL_TIME_MS;
    }
    EXPECT_EQ(0u, c->protocol_error) << reason_of(c);
    EXPECT_EQ(0u, s->protocol_error) << reason_of(s);
    EXPECT_EQ(1u, c->handshake_confirmed);
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&s->odcid, &first_dcid));
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&s->cur_local_cid, &retry_scid));
}

// Established pairs whose server channels sit on one port, as a listener's
// do; the clients tick on their own.  What reaches a server goes through
// kvrl_quic_channel_inject, as the port's routing delivers it.
class QuicPortIdleChannels : public QuicChannelTicks {
  protected:
    void SetUp() override {
        QuicChannelTicks::SetUp();
        mutex_ = kvrl::sys::mutex_create();
        ASSERT_NE(nullptr, mutex_);
        // The engine is given the mutex and the port belongs to the engine, so they are freed in
        // the opposite order.
        QUIC_ENGINE_ARGS ea{nullptr, nullptr, mutex_, 0};
        qeng_ = kvrl_quic_engine_create(&ea);
        ASSERT_NE(nullptr, qeng_);
        QUIC_PORT_ARGS pa{nullptr, nullptr, nullptr, sctx_, 1, 0};
        port_ = kvrl_quic_engine_create_port(qeng_, &pa);
        ASSERT_NE(nullptr, port_);
    }
    void TearDown() override {
        for (QUIC_CHANNEL *s : servers_) {
            // The server channels were made by the fixture and not by the port. They are unlinked
            // before the port goes, and the base part frees them with all the others.
            kvrl_quic_port_unlink_channel(port_, s);
        }
        kvrl_quic_port_free(port_);
        kvrl_quic_engine_free(qeng_);
        kvrl::sys::mutex_free(mutex_);
        QuicChannelTicks::TearDown();
    }
    // n pairs, a tenth of a second apart, each through its handshake, then
    // left until nothing moves.
    void settle(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            QUIC_CHANNEL *c = nullptr;
            QUIC_CHANNEL *s = nullptr;
            connect(c, s);
            ASSERT_EQ(1u, c->handshake_confirmed);
            ASSERT_EQ(1u, s->handshake_confirmed);
            // A channel is linked to the port only when its handshake is over, as connect() ticks
            // it directly until then. The 100 ms between the pairs give their timers different
            // deadlines, which lets the tests tell the channels apart.
            ASSERT_EQ(1, kvrl_quic_port_link_channel(port_, s));
            clients_.push_back(c);
            servers_.push_back(s);
            clock_.now += 100 * KVRL_TIME_MS;
        }
        // Starts at 1 only so that the loop is entered. Rounds of 30 ms, longer than the
        // acknowledgement delay, go on until one carries nothing; if ten are not enough, the
        // assertion fails.
        size_t moved = 1;
        for (int i = 0; i < 10 && moved != 0; ++i) {
            clock_.now += 30 * KVRL_TIME_MS;
            moved = exchange().bytes;
        }
        ASSERT_EQ(0u, moved);
    }
    size_t carry_routed(QUIC_CHANNEL *from, QUIC_CHANNEL *to) {
        size_t bytes = 0;
        BIO_MSG m{};
        while (kvrl_qtx_take_datagram(from->qtx, &m) != 0) {
            bytes += m.data_len;
            QUIC_URXE *e = kvrl_quic_demux_get_urxe(demux_, m.data_len);
            EXPECT_NE(nullptr, e);
            if (e == nullptr) {
                break;
            }
            std::memcpy(e->data(), m.data, m.data_len);
            e->time = clock_.now;
            // The channel may decline the buffer. It then still belongs to this function and has
            // to go back to the demux.
            if (!kvrl_quic_channel_inject(to, e)) {
                kvrl_quic_demux_release_urxe(demux_, e);
            }
        }
        return bytes;
    }
    struct Exchange {
        QUIC_TICK_RESULT port;     // the port's tick
        size_t bytes = 0;          // every datagram carried
        std::vector<size_t> sent;  // what each server sent in the port's tick
    };
    // The port's tick, then each live client answers what its server sent
    // and sends its own; cut clients neither receive nor send.
    Exchange exchange() {
        Exchange x{};
        kvrl_quic_port_subtick(port_, &x.port, 0);
        for (size_t i = 0; i < servers_.size(); ++i) {
            // An empty cut_ means that no client is cut off, so only tests that need a lost client
            // fill it in.
            const bool cut = i < cut_.size() && cut_[i];
            // What a server sends to a cut client is lost on the way but still counted, as the
            // server did send it.
            const size_t down = carry(servers_[i], clients_[i], cut);
            x.sent.push_back(down);
            x.bytes += down;
            if (!cut) {
                tick(clients_[i]);
                x.bytes += carry_routed(clients_[i], servers_[i]);
            }
        }
        return x;
    }
    // What each server channel's own tick reports now (an idle channel's
    // tick does nothing, so this is the truth the port must match).
    std::vector<KVRL_TIME_VALUE> deadlines_by_full_ticks() {
        std::vector<KVRL_TIME_VALUE> d;
        for (QUIC_CHANNEL *s : servers_) {
            QUIC_TICK_RESULT r{};
            // Steps each channel directly and so bypasses whatever shortcut the port takes for
            // idle ones. It may only be used when no timer is due: a channel that had something to
            // send would upset the comparison, and the check for pending datagrams guards against
            // that.
            kvrl_quic_channel_step(s, &r, 0);
            EXPECT_EQ(0u, kvrl_qtx_get_pending_datagrams(s->qtx));
            d.push_back(r.tick_deadline);
        }
        return d;
    }

    kvrl::sys::Mutex *mutex_ = nullptr;
    QUIC_ENGINE *qeng_ = nullptr;
    QUIC_PORT *port_ = nullptr;
    std::vector<QUIC_CHANNEL *> clients_;
    std::vector<QUIC_CHANNEL *> servers_;
    std::vector<bool> cut_;
};

TEST_F(QuicPortIdleChannels, ThePortsDeadlineIsTheEarliestAndEachTimerFiresWhenDue) {
    settle(8);
    // Two rounds of keep-alives: every wake-up the port asks for is the
    // earliest a channel's own tick would ask for, and at it the channel
    // whose timer came acts (a PING), none of the others.
    size_t wakeups = 0;
    // The idle timeout of 30 seconds puts a keep-alive after 15 quiet seconds, so 35 seconds hold
    // two rounds for each channel.
    const KVRL_TIME_VALUE until = clock_.now + 35000 * KVRL_TIME_MS;
    while (clock_.now < until) {
        QUIC_TICK_RESULT r{};
        kvrl_quic_port_subtick(port_, &r, 0);
        ASSERT_EQ(1u, r.net_read_desired);
        ASSERT_EQ(0u, r.net_write_desired);
        ASSERT_EQ(0u, r.notify_other_threads);
        const std::vector<KVRL_TIME_VALUE> own = deadlines_by_full_ticks();
        // The port must report the earliest of its channels' own deadlines. A later one would let
        // a timer pass unnoticed, and an earlier one would wake the port for nothing.
        ASSERT_EQ(*std::min_element(own.begin(), own.end()), r.tick_deadline);
        ASSERT_GT(r.tick_deadline, clock_.now);
        ASSERT_NE(KVRL_TIME_INFINITE, r.tick_deadline);
        clock_.now = r.tick_deadline;
        const Exchange x = exchange();
        for (size_t i = 0; i < servers_.size(); ++i) {
            // Holds in both directions: a server whose deadline this was must send, and a server
            // with a later one must stay silent.
            EXPECT_EQ(own[i] == r.tick_deadline, x.sent[i] != 0) << "server " << i << " at " << clock_.now;
            wakeups += x.sent[i] != 0 ? 1 : 0;
        }
        // Let the acknowledgements settle before the next wake-up.
        for (int i = 0; i < 4; ++i) {
            clock_.now += 30 * KVRL_TIME_MS;
            (void)exchange();
        }
    }
    EXPECT_GE(wakeups, servers_.size());
    for (QUIC_CHANNEL *s : servers_) {
        EXPECT_EQ(1, kvrl_quic_channel_is_active(s));
    }
}

TEST_F(QuicPortIdleChannels, OneIdleTimeoutAmongIdleChannelsEndsItsChannelOnTime) {
    settle(8);
    cut_.assign(servers_.size(), false);
    cut_[3] = true;  // its client is gone without a word
    QUIC_CHANNEL *lost = servers_[3];
    for (int i = 0; i < 400 && kvrl_quic_channel_is_active(lost) != 0; ++i) {
        QUIC_TICK_RESULT r{};
        kvrl_quic_port_subtick(port_, &r, 0);
        // The lost channel's keep-alives and probes may wake the port earlier, but it must not
        // sleep past the moment this channel times out.
        ASSERT_LE(r.tick_deadline, lost->idle_deadline);
        // Noted before the exchange, since what happens in a tick may move the deadline. When the
        // channel ends, the clock must stand at exactly this time.
        const KVRL_TIME_VALUE due = lost->idle_deadline;
        clock_.now = r.tick_deadline;
        (void)exchange();
        if (kvrl_quic_channel_is_active(lost) == 0) {
            EXPECT_EQ(due, clock_.now);
        }
    }
    EXPECT_EQ(1, kvrl_quic_channel_is_terminated(lost));
    for (size_t i = 0; i < servers_.size(); ++i) {
        if (i != 3) {
            EXPECT_EQ(1, kvrl_quic_channel_is_active(servers_[i])) << i;
        }
    }
}

TEST_F(QuicPortIdleChannels, WhatArrivesForOneIdleChannelIsHandledInTheNextTick) {
    settle(8);
    // Table: which pair's client speaks, and how often in a row.
    struct Case {
        size_t pair;
        int times;
    };
    // The first, a middle and the last channel of the port, so that a mistake at either end of its
    // list would show. The last one speaks three times, which tests that a channel can go idle and
    // be woken again.
    for (const Case &k : {Case{0, 1}, Case{5, 1}, Case{7, 3}}) {
        for (int t = 0; t < k.times; ++t) {
            clock_.now += 40 * KVRL_TIME_MS;
            QUIC_CHANNEL *c = clients_[k.pair];
            kvrl_quic_tx_packetiser_force_ack_eliciting(c->txp, QUIC_SPACE_APP);
            tick(c);
            // Taken before the packet reaches the server, so that the comparison at the end shows
            // an acknowledgement of this very packet or a later one.
            const uint64_t acked = kvrl_ackm_get_largest_acked(c->ackm, QUIC_SPACE_APP);
            ASSERT_GT(carry_routed(c, servers_[k.pair]), 0u);
            const KVRL_TIME_VALUE arrived = clock_.now;
            QUIC_TICK_RESULT r{};
            kvrl_quic_port_subtick(port_, &r, 0);
            // It was read in this tick: a skipped channel reports nothing.
            EXPECT_EQ(1u, r.notify_other_threads) << k.pair;
            // Its acknowledgement leaves now or at the port's next wake-up
            // within the ACK delay, and no other channel sends meanwhile.
            std::vector<size_t> sent(servers_.size());
            for (int wake = 0; wake < 3 && sent[k.pair] == 0; ++wake) {
                if (wake != 0) {
                    // The port's deadline must have moved close because of the arrival. Had it
                    // still been the time of the next keep-alive, seconds away, the
                    // acknowledgement would be late.
                    ASSERT_LE(r.tick_deadline, arrived + 50 * KVRL_TIME_MS) << k.pair;
                    clock_.now = r.tick_deadline;
                    kvrl_quic_port_subtick(port_, &r, 0);
                }
                for (size_t i = 0; i < servers_.size(); ++i) {
                    // Adds up over the wake-ups, because the checks below ask whether a server
                    // sent at all in this time. Delivery goes on to the clients, so the speaking
                    // one can take in its acknowledgement in the tick that follows.
                    sent[i] += carry(servers_[i], clients_[i]);
                }
            }
            for (size_t i = 0; i < servers_.size(); ++i) {
                EXPECT_EQ(i == k.pair, sent[i] != 0) << "pair " << k.pair << " server " << i;
            }
            tick(c);
            EXPECT_NE(acked, kvrl_ackm_get_largest_acked(c->ackm, QUIC_SPACE_APP));
        }
    }
}

}  // namespace
