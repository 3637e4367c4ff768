// The QUIC port over a real datagram BIO on loopback UDP, fed through the
// demultiplexer: Version Negotiation, Retry with its tokens, stateless-
// reset-shaped datagrams, the drops, the tick and the network failure.
// Each path here needs no channel; the datagrams that would make one are
// dropped when none can be made.
#include "ssl/quic/quic_port.h"

#include "ssl/quic/quic_channel.h"
#include "ssl/quic/quic_channel_local.h"

#include "ssl/quic/quic_record_shared.h"
#include "ssl/quic/quic_record_tx.h"
#include "ssl/ssl_local.h"
#include "test/ssl/quic/quic_udp.h"

#include <kovrel/ssl.h>

#include <string>

namespace {

using quic_udp::Bytes;

constexpr KVRL_TIME_VALUE kSec = 1000000000ull;

QUIC_CONN_ID cid(const std::string &s) {
    QUIC_CONN_ID c{};
    c.id_length = static_cast<uint8_t>(s.size());
    std::memcpy(c.id_bytes, s.data(), s.size());
    return c;
}

// A client Initial of exactly len bytes (PADDING only), protected with the
// Initial keys of dcid as a client would.
Bytes client_initial(const QUIC_CONN_ID &dcid, const QUIC_CONN_ID &scid, const Bytes &token, size_t len) {
    KVRL_QTX_ARGS a{nullptr, nullptr, nullptr, 1500, nullptr, nullptr};
    KVRL_QTX *qtx = kvrl_qtx_create(&a);
    EXPECT_NE(nullptr, qtx);
    EXPECT_EQ(1, quic_derive_initial_secrets(nullptr, nullptr, &dcid, 0, nullptr, qtx));
    QUIC_PACKET_HEADER h{};
    h.packet_type = QUIC_PACKET_TYPE_INITIAL;
    h.version = QUIC_VERSION_1;
    h.fixed_bit = 1;
    h.pn_length = 2;
    h.dcid = dcid;
    h.scid = scid;
    h.token = token.empty() ? nullptr : token.data();
    h.token_length = token.size();
    size_t payload = len - 64;
    for (int i = 0; i < 3; ++i) {
        h.payload_length = payload + 16;
        const size_t hdr = kvrl_quic_wire_header_encoded_len(0, &h);
        payload = len - hdr - 16;
    }
    const Bytes zeros(payload, 0);
    KVRL_QTX_IOVEC iov{zeros.data(), zeros.size()};
    KVRL_QTX_PACKET p{&h, &iov, 1, nullptr, nullptr, 0, 0};
    EXPECT_EQ(1, kvrl_qtx_write_packet(qtx, &p));
    BIO_MSG m{};
    EXPECT_EQ(1, kvrl_qtx_take_datagram(qtx, &m));
    const auto *d = static_cast<const uint8_t *>(m.data);
    Bytes out(d, d + m.data_len);
    kvrl_qtx_destroy(qtx);
    EXPECT_EQ(len, out.size());
    return out;
}

// A long header of another version, unprotected, padded to len.
Bytes other_version(uint32_t version, const QUIC_CONN_ID &dcid, const QUIC_CONN_ID &scid, size_t len) {
    Bytes d = {0xC0, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8), uint8_t(version)};
    d.push_back(dcid.id_length);
    d.insert(d.end(), dcid.id_bytes, dcid.id_bytes + dcid.id_length);
    d.push_back(scid.id_length);
    d.insert(d.end(), scid.id_bytes, scid.id_bytes + scid.id_length);
    d.resize(len, 0);
    return d;
}

class QuicPort : public quic_udp::UdpTest {
  protected:
    void SetUp() override {
        UdpTest::SetUp();
        mutex_ = kvrl::sys::mutex_create();
        ctx_ = SSL_CTX_new_ex(nullptr, nullptr, TLS_generic_method());
        ASSERT_NE(nullptr, ctx_);
        QUIC_ENGINE_ARGS ea{nullptr, nullptr, mutex_, 0};
        qeng_ = kvrl_quic_engine_create(&ea);
        ASSERT_NE(nullptr, qeng_);
        server_ = udp_socket(&server_port_, false);
        client_ = udp_socket(&client_port_);
        other_ = udp_socket(&other_port_, true, 2);
        bio_ = BIO_new_datagram(server_, BIO_CLOSE_ON_FREE);
        client_addr_ = quic_udp::loopback(client_port_);
        other_addr_ = quic_udp::loopback(other_port_, 2);
    }
    void TearDown() override {
        if (port_ != nullptr) {
            EXPECT_EQ(0u, kvrl_quic_demux_outstanding(kvrl_quic_port_get0_demux(port_)));
        }
        kvrl_quic_port_free(port_);
        kvrl_quic_engine_free(qeng_);
        BIO_free(bio_);
        BIO_ADDR_free(client_addr_);
        BIO_ADDR_free(other_addr_);
        SSL_CTX_release(ctx_);
        kvrl::sys::mutex_free(mutex_);
        UdpTest::TearDown();
    }
    void make_port(bool validate, QUIC_PORT_GET_CONN_CB get_conn = nullptr, void *get_conn_arg = nullptr) {
        QUIC_PORT_ARGS a{nullptr, get_conn, get_conn_arg, ctx_, 1, validate ? 1 : 0};
        port_ = kvrl_quic_engine_create_port(qeng_, &a);
        ASSERT_NE(nullptr, port_);
        ASSERT_EQ(1, kvrl_quic_port_set_net_rbio(port_, bio_));
        ASSERT_EQ(1, kvrl_quic_port_set_net_wbio(port_, bio_));
        kvrl_quic_port_set_allow_incoming(port_, 1);
    }
    // Hands d to the port as if it came from `from`, and collects what the
    // port sent back there.
    std::vector<Bytes> exchange(const Bytes &d, const BIO_ADDR *from = nullptr, int answering_socket = -1) {
        EXPECT_EQ(1, kvrl_quic_demux_inject(kvrl_quic_port_get0_demux(port_), d.data(), d.size(),
                                            from != nullptr ? from : client_addr_, nullptr));
        return receive_all(answering_socket >= 0 ? answering_socket : client_, 20);
    }
    // A Retry token for `from` as the port seals it, dated `age`
    // nanoseconds back on the system clock that tokens carry.
    Bytes aged_retry_token(const BIO_ADDR *from, const QUIC_CONN_ID &odcid, const QUIC_CONN_ID &rscid,
                           KVRL_TIME_VALUE age) {
        kvrl::quic::QuicToken t{};
        EXPECT_EQ(1, kvrl::quic::port_fill_token(from, &odcid, &rscid, &t, 1));
        t.timestamp -= age;
        uint8_t enc[kvrl::quic::kMaxTokenEncoding];
        size_t enc_len = 0;
        EXPECT_EQ(1, kvrl::quic::port_encode_token(&t, enc, &enc_len));
        Bytes sealed(kvrl::quic::kMaxSealedToken);
        size_t n = 0;
        EXPECT_EQ(1, kvrl::quic::port_seal_token(port_, enc, enc_len, sealed.data(), &n));
        sealed.resize(n - 16);
        return sealed;
    }
    // The token of a Retry, checked on the way: the header as RFC 9000
    // section 17.2.5 has it, and a valid integrity tag over client_dcid.
    Bytes retry_token(const Bytes &r, const QUIC_CONN_ID &client_dcid, const QUIC_CONN_ID &client_scid,
                      QUIC_CONN_ID *new_scid) {
        kvrl::PacketReader rd(r.data(), r.size());
        QUIC_PACKET_HEADER h{};
        EXPECT_EQ(1, kvrl_quic_wire_read_header(rd.raw(), 0, 0, 0, &h, nullptr, nullptr));
        EXPECT_EQ(QUIC_PACKET_TYPE_RETRY, h.packet_type);
        EXPECT_EQ(QUIC_VERSION_1, h.version);
        EXPECT_TRUE(kvrl_quic_conn_id_eq(&h.dcid, &client_scid));
        EXPECT_EQ(8, h.scid.id_length);
        EXPECT_FALSE(kvrl_quic_conn_id_eq(&h.scid, &client_dcid));
        EXPECT_EQ(1, kvrl_quic_validate_retry_integrity_tag(nullptr, nullptr, &h, &client_dcid));
        *new_scid = h.scid;
        EXPECT_GT(h.payload_length, 16u + 12u + 16u);
        return Bytes(h.payload, h.payload + h.payload_length - 16);
    }

    kvrl::sys::Mutex *mutex_ = nullptr;
    SSL_CTX *ctx_ = nullptr;
    QUIC_ENGINE *qeng_ = nullptr;
    QUIC_PORT *port_ = nullptr;
    int server_ = -1, client_ = -1, other_ = -1;
    uint16_t server_port_ = 0, client_port_ = 0, other_port_ = 0;
    BIO *bio_ = nullptr;
    BIO_ADDR *client_addr_ = nullptr;
    BIO_ADDR *other_addr_ = nullptr;
    const QUIC_CONN_ID dcid_ = cid("DCID0001");
    const QUIC_CONN_ID scid_ = cid("scid-abc");
};

TEST_F(QuicPort, VersionNegotiation) {
    make_port(false);
    struct Case {
        uint32_t version;
        size_t len;
        bool answered;
    } cases[] = {
        {2, 1200, true},
        {2, 1199, false},          // too small to be answered (RFC 9000 section 14.1)
        {0x1a2a3a4a, 1400, true},  // a reserved greasing version
        {0, 1200, false},          // a Version Negotiation packet is never answered (RFC 9000 section 6.1)
    };
    for (const Case &c : cases) {
        const std::vector<Bytes> got = exchange(other_version(c.version, dcid_, scid_, c.len));
        ASSERT_EQ(c.answered ? 1u : 0u, got.size()) << c.version << " " << c.len;
        if (!c.answered) {
            continue;
        }
        kvrl::PacketReader rd(got[0].data(), got[0].size());
        QUIC_PACKET_HEADER h{};
        ASSERT_EQ(1, kvrl_quic_wire_read_header(rd.raw(), 0, 0, 0, &h, nullptr, nullptr));
        EXPECT_EQ(QUIC_PACKET_TYPE_VERSION_NEG, h.packet_type);
        EXPECT_TRUE(kvrl_quic_conn_id_eq(&h.dcid, &scid_));
        EXPECT_TRUE(kvrl_quic_conn_id_eq(&h.scid, &dcid_));
        ASSERT_EQ(4u, h.payload_length);  // exactly one version: 1
        EXPECT_EQ(Bytes({0, 0, 0, 1}), Bytes(h.payload, h.payload + 4));
    }
    // Nothing is answered while the port takes no connections.
    kvrl_quic_port_set_allow_incoming(port_, 0);
    EXPECT_TRUE(exchange(other_version(2, dcid_, scid_, 1200)).empty());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(QuicPort, RetryThenTokenChecks) {
    make_port(true);
    // 1199 bytes: not even a Retry.
    EXPECT_TRUE(exchange(client_initial(dcid_, scid_, {}, 1199)).empty());
    std::vector<Bytes> got = exchange(client_initial(dcid_, scid_, {}, 1200));
    ASSERT_EQ(1u, got.size());
    QUIC_CONN_ID rscid{};
    const Bytes token = retry_token(got[0], dcid_, scid_, &rscid);
    EXPECT_EQ(0u, kvrl_quic_demux_outstanding(kvrl_quic_port_get0_demux(port_)));
    // A second Retry names another fresh source ID.
    got = exchange(client_initial(dcid_, scid_, {}, 1200));
    ASSERT_EQ(1u, got.size());
    QUIC_CONN_ID rscid2{};
    (void)retry_token(got[0], dcid_, scid_, &rscid2);
    EXPECT_FALSE(kvrl_quic_conn_id_eq(&rscid, &rscid2));

    // The token opens for the Initial sent to the Retry's ID from the same
    // address, and says which ID the client first chose.
    QUIC_PACKET_HEADER h{};
    h.dcid = rscid;
    h.token = token.data();
    h.token_length = token.size();
    QUIC_CONN_ID odcid{};
    int is_retry = 0, renew = 0;
    EXPECT_EQ(1, kvrl::quic::port_validate_token(port_, &h, client_addr_, &odcid, &is_retry, &renew));
    EXPECT_EQ(1, is_retry);
    EXPECT_EQ(1, renew);  // a NEW_TOKEN token follows every Retry
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&odcid, &dcid_));
    // Not for another destination ID, nor from another address.
    h.dcid = dcid_;
    EXPECT_EQ(0, kvrl::quic::port_validate_token(port_, &h, client_addr_, &odcid, &is_retry, &renew));
    h.dcid = rscid;
    EXPECT_EQ(0, kvrl::quic::port_validate_token(port_, &h, other_addr_, &odcid, &is_retry, &renew));
    EXPECT_EQ(1, is_retry);

    // The retried Initial is not answered with another Retry.
    EXPECT_TRUE(exchange(client_initial(rscid, scid_, token, 1200)).empty());
    // From another address the Retry token fails and is dropped silently.
    EXPECT_TRUE(exchange(client_initial(rscid, scid_, token, 1200), other_addr_, other_).empty());
    // Brought back after 11 seconds: dropped without a new Retry.
    const Bytes stale = aged_retry_token(client_addr_, dcid_, rscid, 11 * kSec);
    h.token = stale.data();
    h.token_length = stale.size();
    EXPECT_EQ(0, kvrl::quic::port_validate_token(port_, &h, client_addr_, &odcid, &is_retry, &renew));
    EXPECT_EQ(1, is_retry);
    EXPECT_TRUE(exchange(client_initial(rscid, scid_, stale, 1200)).empty());
    const Bytes young = aged_retry_token(client_addr_, dcid_, rscid, 10 * kSec);  // still young enough
    h.token = young.data();
    h.token_length = young.size();
    EXPECT_EQ(1, kvrl::quic::port_validate_token(port_, &h, client_addr_, &odcid, &is_retry, &renew));
    // A peer whose raw address cannot be read cannot carry a token: no
    // Retry is even tried (a send would have raised "quic network error").
    BIO_ADDR *unset = BIO_ADDR_new();
    EXPECT_TRUE(exchange(client_initial(dcid_, scid_, {}, 1200), unset).empty());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    BIO_ADDR_free(unset);
    // A token that does not open gets a fresh Retry.
    Bytes garbage = token;
    garbage[20] ^= 1;
    got = exchange(client_initial(rscid, scid_, garbage, 1200));
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(QuicPort, WithoutAddressValidationTokensAreIgnored) {
    make_port(false);
    // No Retry, whatever the token: the connection would simply proceed.
    EXPECT_TRUE(exchange(client_initial(dcid_, scid_, {}, 1200)).empty());
    EXPECT_TRUE(exchange(client_initial(dcid_, scid_, Bytes(40, 0xAA), 1200)).empty());
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(QuicPort, PacketsThatNeverMakeAConnection) {
    make_port(true);
    Bytes short_hdr = {0x40};
    short_hdr.insert(short_hdr.end(), dcid_.id_bytes, dcid_.id_bytes + 8);
    short_hdr.resize(1200, 0);
    Bytes handshake = client_initial(dcid_, scid_, {}, 1200);
    handshake[0] = static_cast<uint8_t>((handshake[0] & 0xCF) | 0x20);  // long type Handshake
    Bytes forged = client_initial(dcid_, scid_, {}, 1200);
    forged[1100] ^= 0xFF;  // does not decrypt under the Initial keys
    for (const Bytes &d : {short_hdr, handshake, forged, Bytes{0xC0, 0, 0}}) {
        EXPECT_TRUE(exchange(d).empty());
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(QuicPort, StatelessResetShapedDatagramsAreCheckedFirst) {
    make_port(false);
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, cctx);
    SSL *tls = SSL_new(cctx);
    QUIC_CHANNEL *ch = kvrl_quic_port_create_outgoing(port_, tls);
    ASSERT_NE(nullptr, ch);
    Bytes d = other_version(2, dcid_, scid_, 1200);
    QUIC_STATELESS_RESET_TOKEN tok;
    std::memcpy(tok.token, d.data() + d.size() - 16, 16);
    tok.token[0] = 0x77;
    d[d.size() - 16] = 0x77;
    // Not registered: an ordinary datagram of an unknown version.
    EXPECT_EQ(1u, exchange(d).size());
    EXPECT_EQ(0, kvrl_quic_channel_is_term_any(ch));
    // Registered for the channel: a reset of that connection, and nothing
    // else happens.
    ASSERT_EQ(1, kvrl_quic_srtm_add(port_->srtm, ch, 0, &tok));
    EXPECT_TRUE(exchange(d).empty());
    EXPECT_EQ(1, kvrl_quic_channel_is_term_any(ch));
    // Once the connection forgot its token, the datagram is ordinary again.
    ASSERT_EQ(1, kvrl_quic_srtm_cull(port_->srtm, ch));
    EXPECT_EQ(1u, exchange(d).size());
    // 20 bytes are too few to be a reset.
    ASSERT_EQ(1, kvrl_quic_srtm_add(port_->srtm, ch, 0, &tok));
    const Bytes twenty(d.end() - 20, d.end());
    EXPECT_TRUE(exchange(twenty).empty());
    SSL_release(tls);
    ch->tls = nullptr;
    kvrl_quic_channel_free(ch);
    SSL_CTX_release(cctx);
    ERR_clear_all();
}

TEST_F(QuicPort, TokenSealingAndAges) {
    make_port(true);
    kvrl::quic::QuicToken t{};
    ASSERT_EQ(1, kvrl::quic::port_fill_token(client_addr_, &dcid_, &scid_, &t, 1));
    EXPECT_EQ(4u, t.remote_addr_len);
    uint8_t enc[kvrl::quic::kMaxTokenEncoding];
    size_t enc_len = 0;
    ASSERT_EQ(1, kvrl::quic::port_encode_token(&t, enc, &enc_len));
    EXPECT_EQ(1u + 8 + 9 + 9 + 5, enc_len);
    size_t sealed_len = 0;
    ASSERT_EQ(1, kvrl::quic::port_seal_token(port_, enc, enc_len, nullptr, &sealed_len));
    EXPECT_EQ(12 + enc_len + 16 + 16, sealed_len);  // room for the Retry tag
    Bytes sealed(sealed_len);
    ASSERT_EQ(1, kvrl::quic::port_seal_token(port_, enc, enc_len, sealed.data(), &sealed_len));
    sealed.resize(sealed_len - 16);
    uint8_t plain[kvrl::quic::kMaxSealedToken];
    size_t plain_len = 0;
    ASSERT_EQ(1, kvrl::quic::port_open_token(port_, sealed.data(), sealed.size(), plain, &plain_len));
    EXPECT_EQ(Bytes(enc, enc + enc_len), Bytes(plain, plain + plain_len));
    for (size_t i : {size_t(0), size_t(12), sealed.size() - 1}) {  // IV, ciphertext, tag
        Bytes bad = sealed;
        bad[i] ^= 0x01;
        EXPECT_EQ(0, kvrl::quic::port_open_token(port_, bad.data(), bad.size(), plain, &plain_len)) << i;
    }
    EXPECT_EQ(0, kvrl::quic::port_open_token(port_, sealed.data(), 27, nullptr, &plain_len));  // below IV + tag
    EXPECT_EQ(1, kvrl::quic::port_open_token(port_, sealed.data(), 28, nullptr, &plain_len));
    EXPECT_EQ(0, kvrl::quic::port_open_token(port_, sealed.data(), 198, nullptr, &plain_len));
    t.is_retry = 2;
    EXPECT_EQ(0, kvrl::quic::port_encode_token(&t, enc, &enc_len));

    // NEW_TOKEN tokens (not Retry): an hour of life, renewed after 3240 s.
    struct Age {
        KVRL_TIME_VALUE age;
        int valid, renew;
    } ages[] = {{0, 1, 0}, {3240 * kSec, 1, 0}, {3241 * kSec, 1, 1}, {3600 * kSec, 1, 1}, {3601 * kSec, 0, 0}};
    for (const Age &a : ages) {
        ASSERT_EQ(1, kvrl::quic::port_fill_token(client_addr_, nullptr, nullptr, &t, 0));
        t.timestamp -= a.age;
        ASSERT_EQ(1, kvrl::quic::port_encode_token(&t, enc, &enc_len));
        EXPECT_EQ(1u + 8 + 5, enc_len);  // no connection IDs
        Bytes s(kvrl::quic::kMaxSealedToken);
        ASSERT_EQ(1, kvrl::quic::port_seal_token(port_, enc, enc_len, s.data(), &sealed_len));
        s.resize(sealed_len - 16);
        QUIC_PACKET_HEADER h{};
        h.dcid = dcid_;
        h.token = s.data();
        h.token_length = s.size();
        QUIC_CONN_ID odcid{};
        int is_retry = 9, renew = 9;
        EXPECT_EQ(a.valid, kvrl::quic::port_validate_token(port_, &h, client_addr_, &odcid, &is_retry, &renew))
            << a.age / kSec;
        EXPECT_EQ(0, is_retry);
        EXPECT_EQ(a.renew, renew) << a.age / kSec;
    }
    // A timestamp in the future is refused.
    ASSERT_EQ(1, kvrl::quic::port_fill_token(client_addr_, nullptr, nullptr, &t, 0));
    t.timestamp += 60 * kSec;
    ASSERT_EQ(1, kvrl::quic::port_encode_token(&t, enc, &enc_len));
    Bytes s(kvrl::quic::kMaxSealedToken);
    ASSERT_EQ(1, kvrl::quic::port_seal_token(port_, enc, enc_len, s.data(), &sealed_len));
    QUIC_PACKET_HEADER h{};
    h.token = s.data();
    h.token_length = sealed_len - 16;
    QUIC_CONN_ID odcid{};
    int is_retry = 0, renew = 0;
    EXPECT_EQ(0, kvrl::quic::port_validate_token(port_, &h, client_addr_, &odcid, &is_retry, &renew));
    // Malformed plaintexts, sealed with the port's key: each is refused.
    const std::vector<Bytes> malformed = {
        {},                                               // empty
        {2, 0, 0, 0, 0, 0, 0, 0, 1, 4, 127, 0, 0, 1},     // is-retry 2
        {0, 0, 0, 0},                                     // timestamp cut short
        {0, 0, 0, 0, 0, 0, 0, 0, 1, 0},                   // empty address
        {0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 127, 0, 0},        // address cut short
        {0, 0, 0, 0, 0, 0, 0, 0, 1, 4, 127, 0, 0, 1, 9},  // trailing byte
        {1, 0, 0, 0, 0, 0, 0, 0, 1, 21},                  // Retry ID too long
    };
    for (const Bytes &m : malformed) {
        Bytes sm(kvrl::quic::kMaxSealedToken);
        ASSERT_EQ(1, kvrl::quic::port_seal_token(port_, m.data(), m.size(), sm.data(), &sealed_len));
        h.token = sm.data();
        h.token_length = sealed_len - 16;
        EXPECT_EQ(0, kvrl::quic::port_validate_token(port_, &h, client_addr_, &odcid, &is_retry, &renew));
    }
}

TEST_F(QuicPort, TickReadsOnlyWhenTakingConnectionsOrAfterSending) {
    make_port(false);
    kvrl_quic_port_set_allow_incoming(port_, 0);
    send_to(client_, server_port_, other_version(2, dcid_, scid_, 1200));
    KVRL_pause_ms(5);
    QUIC_TICK_RESULT res{};
    kvrl_quic_port_subtick(port_, &res, 0);
    EXPECT_EQ(1, res.net_read_desired);
    EXPECT_EQ(~KVRL_TIME_VALUE(0), res.tick_deadline);
    EXPECT_TRUE(receive_all(client_, 10).empty());  // the datagram was not even read
    // Through the engine's tick, once connections are taken.
    kvrl_quic_port_set_allow_incoming(port_, 1);
    ASSERT_EQ(1, kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(qeng_), 0));
    EXPECT_EQ(1u, receive_all(client_, 20).size());
    // Or once any channel has sent.
    kvrl_quic_port_set_allow_incoming(port_, 0);
    kvrl_quic_port_note_sent_packet(port_);
    send_to(client_, server_port_, other_version(2, dcid_, scid_, 1200));
    KVRL_pause_ms(5);
    kvrl_quic_port_subtick(port_, &res, 0);
    // Read, but not answered: only connections the port takes are.
    EXPECT_TRUE(receive_all(client_, 10).empty());
    EXPECT_EQ(0, BIO_socket_poll_now(server_, 1));
}

TEST_F(QuicPort, NetworkBiosAndAddressing) {
    QUIC_PORT_ARGS a{nullptr, nullptr, nullptr, ctx_, 1, 0};
    port_ = kvrl_quic_engine_create_port(qeng_, &a);
    ASSERT_NE(nullptr, port_);
    EXPECT_EQ(0, kvrl_quic_port_is_addressed(port_));
    EXPECT_EQ(1, kvrl_quic_port_update_poll_descriptors(port_, 0));  // changed at creation
    EXPECT_EQ(0, kvrl_quic_port_update_poll_descriptors(port_, 0));
    ASSERT_EQ(1, kvrl_quic_port_set_net_rbio(port_, bio_));
    EXPECT_EQ(1, kvrl_quic_port_is_addressed_read(port_));
    EXPECT_EQ(0, kvrl_quic_port_is_addressed(port_));
    ASSERT_EQ(1, kvrl_quic_port_set_net_wbio(port_, bio_));
    EXPECT_EQ(1, kvrl_quic_port_is_addressed(port_));
    EXPECT_EQ(bio_, kvrl_quic_port_get_net_rbio(port_));
    QUIC_REACTOR *rtor = kvrl_quic_port_get0_reactor(port_);
    EXPECT_EQ(server_, kvrl_quic_reactor_get_poll_r(rtor)->value.fd);
    EXPECT_EQ(1, kvrl_quic_reactor_can_poll_w(rtor));
    EXPECT_EQ(1, kvrl_quic_port_update_poll_descriptors(port_, 0));
    // The same BIO again changes nothing.
    EXPECT_EQ(1, kvrl_quic_port_set_net_rbio(port_, bio_));
    EXPECT_EQ(0, kvrl_quic_port_update_poll_descriptors(port_, 0));
    EXPECT_EQ(1, kvrl_quic_port_update_poll_descriptors(port_, 1));
    // A socket descriptor of -1 is refused and the BIO in place stays.
    BIO *bad = BIO_new_datagram(-1, BIO_NOCLOSE);
    ASSERT_NE(nullptr, bad);
    EXPECT_EQ(0, kvrl_quic_port_set_net_rbio(port_, bad));
    EXPECT_EQ(ERR_PACK(ERR_LIB_SSL, ERR_R_PASSED_INVALID_ARGUMENT), ERR_take_oldest_code());
    EXPECT_EQ(bio_, kvrl_quic_port_get_net_rbio(port_));
    EXPECT_EQ(server_, kvrl_quic_reactor_get_poll_r(rtor)->value.fd);
    BIO_free(bad);
    EXPECT_EQ(1, kvrl_quic_port_set_net_wbio(port_, nullptr));
    EXPECT_EQ(0, kvrl_quic_port_is_addressed_write(port_));
    EXPECT_EQ(BIO_POLL_DESCRIPTOR_TYPE_NONE, kvrl_quic_reactor_get_poll_w(rtor)->kind);
}

TEST_F(QuicPort, IncomingModeIsFixedOnce) {
    make_port(false);
    EXPECT_EQ(0, kvrl_quic_port_set_incoming_mode(port_, 0));
    EXPECT_EQ(0, kvrl_quic_port_set_incoming_mode(port_, 2));
    EXPECT_EQ(1, kvrl_quic_port_set_incoming_mode(port_, -1));
    EXPECT_EQ(1, kvrl_quic_port_set_incoming_mode(port_, -1));
    EXPECT_EQ(0, kvrl_quic_port_set_incoming_mode(port_, 1));
    EXPECT_EQ(0, kvrl_quic_port_have_incoming(port_));
    EXPECT_EQ(nullptr, kvrl_quic_port_peek_incoming(port_));
    EXPECT_EQ(nullptr, kvrl_quic_port_pop_incoming(port_));
    EXPECT_EQ(0u, kvrl_quic_port_get_num_incoming_channels(port_));
    kvrl_quic_port_drop_incoming(port_);
}

TEST_F(QuicPort, ChannelListAndIncomingQueue) {
    make_port(false);
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    ASSERT_NE(nullptr, cctx);
    // Outgoing channels join the port's list in order and leave it when
    // they are freed.
    QUIC_CHANNEL *ch[3] = {};
    for (QUIC_CHANNEL *&c : ch) {
        SSL *tls = SSL_new(cctx);
        ASSERT_NE(nullptr, tls);
        c = kvrl_quic_port_create_outgoing(port_, tls);
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(tls, kvrl_quic_channel_get0_tls(c));
        EXPECT_EQ(port_, kvrl_quic_channel_get0_port(c));
        ASSERT_TRUE(kvrl::quic::port_queue_incoming(port_, c));
    }
    ASSERT_EQ(3u, port_->num_channels);
    EXPECT_EQ(3u, kvrl_quic_port_get_num_incoming_channels(port_));
    EXPECT_EQ(1, kvrl_quic_port_have_incoming(port_));
    EXPECT_EQ(ch[0], kvrl_quic_port_peek_incoming(port_));
    EXPECT_EQ(ch[0], kvrl_quic_port_pop_incoming(port_));
    EXPECT_EQ(2u, kvrl_quic_port_get_num_incoming_channels(port_));
    // A channel that is freed leaves both lists.
    auto free_ch = [](QUIC_CHANNEL *c) {
        SSL_release(kvrl_quic_channel_get0_tls(c));  // its record layers belong to the channel
        c->tls = nullptr;
        kvrl_quic_channel_free(c);
    };
    free_ch(ch[1]);
    EXPECT_EQ(1u, kvrl_quic_port_get_num_incoming_channels(port_));
    EXPECT_EQ(ch[2], kvrl_quic_port_peek_incoming(port_));
    ASSERT_EQ(2u, port_->num_channels);
    EXPECT_EQ(ch[0], port_->channels[0]);
    EXPECT_EQ(ch[2], port_->channels[1]);
    // A network failure reaches every channel, the one that saw it first.
    kvrl_quic_port_raise_net_error(port_, ch[2]);
    EXPECT_EQ(1, kvrl_quic_channel_is_net_error(ch[0]));
    EXPECT_EQ(1, kvrl_quic_channel_is_net_error(ch[2]));
    ERR_clear_all();
    free_ch(ch[0]);
    free_ch(ch[2]);
    EXPECT_EQ(0u, port_->num_channels);
    EXPECT_EQ(0, kvrl_quic_port_have_incoming(port_));
    SSL_CTX_release(cctx);
}

TEST_F(QuicPort, PendingLimitStopsNewConnectionsEarly) {
    make_port(false);
    SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
    SSL *tls = SSL_new(cctx);
    QUIC_CHANNEL *waiting = kvrl_quic_port_create_outgoing(port_, tls);
    ASSERT_NE(nullptr, waiting);
    ASSERT_TRUE(kvrl::quic::port_queue_incoming(port_, waiting));
    // An Initial that gets as far as making a channel fixes the incoming
    // mode (connections are then taken with the accept call); one stopped
    // by the limit leaves it undecided.
    const Bytes init = client_initial(dcid_, scid_, {}, 1200);
    kvrl_quic_port_set_max_pending_channels(port_, 1);
    EXPECT_TRUE(exchange(init).empty());
    EXPECT_EQ(0, port_->incoming_mode);
    kvrl_quic_port_set_max_pending_channels(port_, 0);  // no limit
    EXPECT_TRUE(exchange(init).empty());
    EXPECT_EQ(1, port_->incoming_mode);
    port_->incoming_mode = 0;
    kvrl_quic_port_set_max_pending_channels(port_, 2);
    EXPECT_TRUE(exchange(init).empty());
    EXPECT_EQ(1, port_->incoming_mode);
    EXPECT_EQ(1u, kvrl_quic_port_get_num_incoming_channels(port_));  // the refused ones left nothing
    EXPECT_EQ(1u, port_->num_channels);
    SSL_release(tls);
    waiting->tls = nullptr;
    kvrl_quic_channel_free(waiting);
    SSL_CTX_release(cctx);
    ERR_clear_all();
}

// The object the incoming-connection callback gives, and how often it was
// asked for.
struct GivenObject {
    SSL *object = nullptr;
    int calls = 0;
};
SSL *give_object(QUIC_CHANNEL *, void *arg) {
    auto *g = static_cast<GivenObject *>(arg);
    ++g->calls;
    return g->object;
}

TEST_F(QuicPort, AnObjectThatAlreadyHasATlsConnectionIsRefusedAndReleased) {
    // The callback answers a client connection object, which has a TLS
    // connection (and a channel) of its own: the port makes no channel for
    // it and releases the object it was given.
    SSL_CTX *qctx = SSL_CTX_create(KVRL_QUIC_method_client());
    ASSERT_NE(nullptr, qctx);
    GivenObject given;
    given.object = SSL_new(qctx);
    ASSERT_NE(nullptr, given.object);
    ASSERT_NE(nullptr, kvrl::ssl::connection_of(given.object));
    ASSERT_EQ(1, SSL_add_ref(given.object));  // ours, to look at it afterwards
    make_port(false, give_object, &given);
    EXPECT_TRUE(exchange(client_initial(dcid_, scid_, {}, 1200)).empty());
    EXPECT_EQ(1, given.calls);
    EXPECT_EQ(1, port_->incoming_mode);
    EXPECT_EQ(0u, kvrl_quic_port_get_num_incoming_channels(port_));
    EXPECT_EQ(0u, port_->num_channels);
    EXPECT_EQ(1, given.object->references);
    SSL_release(given.object);
    SSL_CTX_release(qctx);
    ERR_clear_all();
}

TEST_F(QuicPort, NetworkFailureIsPermanentAndRaisedOnce) {
    make_port(false);
    BIO *mem = BIO_new(BIO_s_mem());  // reads no datagrams: a permanent failure
    ASSERT_EQ(1, kvrl_quic_port_set_net_rbio(port_, mem));
    QUIC_TICK_RESULT res{};
    kvrl_quic_port_subtick(port_, &res, 0);
    EXPECT_EQ(0, kvrl_quic_port_is_running(port_));
    EXPECT_EQ(0u, ERR_peek_oldest_code());  // the records went into the port
    kvrl_quic_port_restore_err_state(port_);
    const char *data = nullptr;
    int flags = 0;
    uint32_t code = 0, last = 0;
    while ((code = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        last = code;
        if (code == ERR_PACK(ERR_LIB_SSL, SSL_R_QUIC_NETWORK_ERROR)) {
            EXPECT_STREQ("port failed due to network BIO I/O error", data);
        }
    }
    EXPECT_EQ(ERR_PACK(ERR_LIB_SSL, SSL_R_QUIC_NETWORK_ERROR), last);
    kvrl_quic_port_subtick(port_, &res, 0);
    EXPECT_EQ(0, res.net_read_desired);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    kvrl_quic_port_raise_net_error(port_, nullptr);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // A failed port ignores every datagram.
    EXPECT_TRUE(exchange(other_version(2, dcid_, scid_, 1200)).empty());
    ASSERT_EQ(1, kvrl_quic_port_set_net_rbio(port_, bio_));
    BIO_free(mem);
}

// A Version Negotiation or Retry the write BIO does not take raises its
// own text under "quic network error", and the port keeps running.
TEST_F(QuicPort, AnswersTheBioDoesNotTakeAreReportedWithoutFailingThePort) {
    struct Case {
        bool validate;
        Bytes datagram;
        const char *text;
    } cases[] = {
        {false, other_version(2, dcid_, scid_, 1200), "port version negotiation send failed"},
        {true, client_initial(dcid_, scid_, {}, 1200), "port retry send failed due to network BIO I/O error"},
    };
    for (const Case &c : cases) {
        make_port(c.validate);
        BIO *mem = BIO_new(BIO_s_mem());  // takes no datagrams
        ASSERT_EQ(1, kvrl_quic_port_set_net_wbio(port_, mem));
        ERR_clear_all();
        ASSERT_EQ(1, kvrl_quic_demux_inject(kvrl_quic_port_get0_demux(port_), c.datagram.data(), c.datagram.size(),
                                            client_addr_, nullptr));
        const char *data = nullptr;
        int flags = 0;
        EXPECT_EQ(ERR_PACK(ERR_LIB_SSL, SSL_R_QUIC_NETWORK_ERROR),
                  ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags))
            << c.text;
        EXPECT_STREQ(c.text, data);
        EXPECT_EQ(0u, ERR_peek_oldest_code()) << c.text;
        EXPECT_EQ(1, kvrl_quic_port_is_running(port_));
        ASSERT_EQ(1, kvrl_quic_port_set_net_wbio(port_, bio_));
        BIO_free(mem);
        EXPECT_EQ(0u, kvrl_quic_demux_outstanding(kvrl_quic_port_get0_demux(port_)));
        kvrl_quic_port_free(port_);
        port_ = nullptr;
    }
}

}  // namespace
