// A client channel against a server port, each on an engine of its own,
// over loopback UDP with datagram BIOs: the handshake, below the API, with
// and without address validation.
#include "ssl/quic/quic_channel_local.h"
#include "ssl/quic/quic_port.h"
#include "ssl/quic/quic_token_store.h"

#include "test/ssl/quic/quic_udp.h"
#include "test/support/json.h"

#include <kovrel/pem.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_cert.h"
#include "ssl/ssl_local.h"

#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kAlpn[] = {2, 'h', '3'};

int choose_h3(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
              void *) {
    if (inlen >= 3 && in[0] == 2) {
        *out = in + 1;
        *outlen = 2;
        return 0;
    }
    return 2;
}

struct Users {
    SSL_CTX *ctx;
    std::vector<SSL *> made;
};

// The listener's part: the application's object for a new connection.
SSL *new_user(QUIC_CHANNEL *, void *arg) {
    auto *u = static_cast<Users *>(arg);
    SSL *s = SSL_new(u->ctx);
    // The port releases the object of a connection it refuses; the test
    // keeps a reference of its own.
    if (s != nullptr && SSL_add_ref(s) == 1) {
        u->made.push_back(s);
    }
    return s;
}

struct Side {
    kvrl::sys::Mutex *mutex = nullptr;
    QUIC_ENGINE *qeng = nullptr;
    QUIC_PORT *port = nullptr;
    BIO *bio = nullptr;
    int fd = -1;  // the BIO's socket
    uint16_t udp_port = 0;
};

class QuicPortE2e : public quic_udp::UdpTest {
  protected:
    void SetUp() override {
        UdpTest::SetUp();
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        SSL_CTX_set_alpn_choose_callback(sctx_, choose_h3, nullptr);
        ASSERT_EQ(0, SSL_CTX_set_alpn_offer(cctx_, kAlpn, sizeof kAlpn));
        users_.ctx = sctx_;
        // The client keeps the servers' NEW_TOKEN tokens (the context frees
        // its store).
        cctx_->token_store = kvrl_quic_token_store_new();
        ASSERT_NE(nullptr, cctx_->token_store);
        make_side(server_, sctx_, true, validate_addr());
        make_side(client_, cctx_, false, false);
    }
    virtual bool validate_addr() const { return false; }
    void TearDown() override {
        for (QUIC_CHANNEL *ch : channels_) {
            SSL_CONNECTION *sc = ch->tls != nullptr ? kvrl::ssl::connection_of(ch->tls) : nullptr;
            SSL *user = sc != nullptr && ch->is_server ? sc->user_object : nullptr;
            SSL_release(ch->tls);  // its record layers belong to the channel
            ch->tls = nullptr;
            kvrl_quic_channel_free(ch);
            SSL_release(user);  // the reference the port kept for the accepted connection
        }
        for (SSL *s : users_.made) {
            SSL_release(s);
        }
        for (Side *s : {&server_, &client_}) {
            kvrl_quic_port_free(s->port);
            kvrl_quic_engine_free(s->qeng);
            BIO_free(s->bio);
            kvrl::sys::mutex_free(s->mutex);
        }
        SSL_CTX_release(sctx_);
        SSL_CTX_release(cctx_);
        ERR_clear_all();
        UdpTest::TearDown();
    }
    void make_side(Side &s, SSL_CTX *ctx, bool server, bool validate) {
        s.mutex = kvrl::sys::mutex_create();
        QUIC_ENGINE_ARGS ea{nullptr, nullptr, s.mutex, 0};
        s.qeng = kvrl_quic_engine_create(&ea);
        ASSERT_NE(nullptr, s.qeng);
        QUIC_PORT_ARGS pa{nullptr, server ? new_user : nullptr, server ? &users_ : nullptr, ctx, 1, validate ? 1 : 0};
        s.port = kvrl_quic_engine_create_port(s.qeng, &pa);
        ASSERT_NE(nullptr, s.port);
        s.fd = udp_socket(&s.udp_port, false);
        s.bio = BIO_new_datagram(s.fd, BIO_CLOSE_ON_FREE);
        ASSERT_EQ(1, kvrl_quic_port_set_net_rbio(s.port, s.bio));
        ASSERT_EQ(1, kvrl_quic_port_set_net_wbio(s.port, s.bio));
        kvrl_quic_port_set_allow_incoming(s.port, server ? 1 : 0);
    }
    void tick_both() {
        for (Side *s : {&client_, &server_}) {
            ASSERT_EQ(1, kvrl_quic_reactor_tick(kvrl_quic_engine_get0_reactor(s->qeng), 0));
        }
    }

    // A client channel to the server, begun; null on failure.
    QUIC_CHANNEL *connect() {
        SSL *tls = SSL_new(cctx_);
        QUIC_CHANNEL *cch = tls != nullptr ? kvrl_quic_port_create_outgoing(client_.port, tls) : nullptr;
        if (cch == nullptr) {
            SSL_release(tls);
            return nullptr;
        }
        channels_.push_back(cch);
        BIO_ADDR *to = quic_udp::loopback(server_.udp_port);
        const bool ok = kvrl_quic_channel_set_peer_addr(cch, to) == 1 && kvrl_quic_channel_begin(cch) == 1;
        BIO_ADDR_free(to);
        return ok ? cch : nullptr;
    }
    // Ticks both sides until both ends of cch's connection completed the
    // handshake (bounded): the server's channel, or null.
    QUIC_CHANNEL *handshake(QUIC_CHANNEL *cch) {
        QUIC_CHANNEL *sch = nullptr;
        for (int i = 0; i < 2000; ++i) {
            tick_both();
            if (sch == nullptr && (sch = kvrl_quic_port_pop_incoming(server_.port)) != nullptr) {
                channels_.push_back(sch);
                new_token_at_creation_ = sch->pending_new_token_len;
            }
            if (sch != nullptr && kvrl_quic_channel_is_handshake_complete(cch) &&
                kvrl_quic_channel_is_handshake_complete(sch)) {
                return sch;
            }
            KVRL_pause_ms(1);
        }
        return sch;
    }

    SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
    size_t new_token_at_creation_ = 0;  // of the last server channel
    Users users_;
    Side server_, client_;
    std::vector<QUIC_CHANNEL *> channels_;
};

TEST_F(QuicPortE2e, ClientChannelHandshakesWithServerPort) {
    SSL *tls = SSL_new(cctx_);
    ASSERT_NE(nullptr, tls);
    QUIC_CHANNEL *cch = kvrl_quic_port_create_outgoing(client_.port, tls);
    ASSERT_NE(nullptr, cch);
    channels_.push_back(cch);
    BIO_ADDR *to = quic_udp::loopback(server_.udp_port);
    ASSERT_EQ(1, kvrl_quic_channel_set_peer_addr(cch, to));
    BIO_ADDR_free(to);
    ASSERT_EQ(1, kvrl_quic_channel_begin(cch));
    // Begin ticks the engine once: the first Initial is already out.
    EXPECT_EQ(1, client_.port->have_sent_any_pkt);
    QUIC_CHANNEL *sch = nullptr;
    for (int i = 0; i < 2000; ++i) {
        tick_both();
        if (sch == nullptr && (sch = kvrl_quic_port_pop_incoming(server_.port)) != nullptr) {
            channels_.push_back(sch);
        }
        if (sch != nullptr && kvrl_quic_channel_is_handshake_complete(cch) &&
            kvrl_quic_channel_is_handshake_complete(sch)) {
            break;
        }
        KVRL_pause_ms(1);
    }
    ASSERT_NE(nullptr, sch) << "the server port made no channel";
    EXPECT_EQ(1, kvrl_quic_channel_is_handshake_complete(sch));
    EXPECT_EQ(1, kvrl_quic_channel_is_handshake_complete(cch));
    EXPECT_EQ(1, kvrl_quic_channel_is_active(cch));
    EXPECT_EQ(1, kvrl_quic_channel_is_active(sch));
    EXPECT_EQ(1, kvrl_quic_port_is_running(server_.port));
    // The channel's step reports as the port's tick does: an active
    // connection reads and wants a tick by its idle deadline at the latest.
    QUIC_TICK_RESULT r{};
    kvrl_quic_channel_step(cch, &r, QUIC_REACTOR_TICK_FLAG_CHANNEL_ONLY);
    EXPECT_EQ(1, r.net_read_desired);
    EXPECT_NE(KVRL_TIME_INFINITE, r.tick_deadline);
    EXPECT_LE(r.tick_deadline, cch->idle_deadline);
}

// A datagram the port routes by connection ID to a server channel whose
// peer has not proved its address yet adds to that channel's allowance of
// three times what it received (RFC 9000 section 8.1), even when none of
// its packets can be read.  The server's first flight here (a chain of
// twelve extra certificates) is larger than its allowance, so it stops
// part-way; it stays silent until the client's next datagram arrives, and
// sends again once one has.
TEST_F(QuicPortE2e, ADatagramRoutedToAnUnvalidatedChannelLetsItSendAgain) {
    for (int i = 0; i < 12; ++i) {
        BIO *in = BIO_new_file(kvrl_test::vector_path("pem_x509/ca.pem").c_str(), "r");
        X509 *ca = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(in);
        ASSERT_NE(nullptr, ca);
        ASSERT_EQ(1, kvrl::ssl::ssl_cert_add0_chain_cert(nullptr, sctx_, ca));
    }
    QUIC_CHANNEL *cch = connect();
    ASSERT_NE(nullptr, cch);
    // Only the server ticks from here on: the client reads and answers
    // nothing, and the test reads what reaches the client's socket.
    QUIC_REACTOR *server = kvrl_quic_engine_get0_reactor(server_.qeng);
    QUIC_CHANNEL *sch = nullptr;
    for (int i = 0; i < 2000 && sch == nullptr; ++i) {
        ASSERT_EQ(1, kvrl_quic_reactor_tick(server, 0));
        if ((sch = kvrl_quic_port_pop_incoming(server_.port)) == nullptr) {
            KVRL_pause_ms(1);
        }
    }
    ASSERT_NE(nullptr, sch) << "the server port made no channel";
    channels_.push_back(sch);
    auto sent_to_client = [&] {
        size_t bytes = 0;
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(1, kvrl_quic_reactor_tick(server, 0));
            for (const quic_udp::Bytes &d : receive_all(client_.fd, 1)) {
                bytes += d.size();
            }
        }
        return bytes;
    };
    const size_t first_flight = sent_to_client();
    EXPECT_GE(first_flight, 2400u);
    ASSERT_NE(QUIC_TXP_UNVALIDATED_UNLIMITED, sch->txp->unvalidated_credit);
    EXPECT_LT(sch->txp->unvalidated_credit, 1200u) << "the allowance should be spent";
    EXPECT_EQ(0u, sent_to_client()) << "more than the allowance was sent";

    // A datagram from the client to the server channel's connection ID,
    // with a short header but nothing the server can decrypt.
    quic_udp::Bytes datagram(1200, 0x5a);
    datagram[0] = 0x40;
    ASSERT_LT(sch->cur_local_cid.id_length, datagram.size());
    std::memcpy(datagram.data() + 1, sch->cur_local_cid.id_bytes, sch->cur_local_cid.id_length);
    send_to(client_.fd, server_.udp_port, datagram);
    const size_t resumed = sent_to_client();
    EXPECT_GT(resumed, 0u) << "the routed datagram gave the channel no allowance";
    EXPECT_LE(resumed, 3 * datagram.size());
    EXPECT_NE(QUIC_TXP_UNVALIDATED_UNLIMITED, sch->txp->unvalidated_credit) << "nothing proved the address";
    EXPECT_EQ(0, kvrl_quic_channel_is_handshake_complete(sch));
}

class QuicPortE2eRetry : public QuicPortE2e {
  protected:
    bool validate_addr() const override { return true; }
};

TEST_F(QuicPortE2eRetry, RetriedInitialMakesTheConnectionWithItsFirstIdAndAToken) {
    QUIC_CHANNEL *cch = connect();
    ASSERT_NE(nullptr, cch);
    const QUIC_CONN_ID first_dcid = cch->init_dcid;
    QUIC_CHANNEL *sch = handshake(cch);
    ASSERT_NE(nullptr, sch);
    ASSERT_EQ(1, kvrl_quic_channel_is_handshake_complete(cch));
    // The client was sent a Retry with a fresh source ID, and the channel
    // the retried Initial made knows the client's first destination ID.
    EXPECT_EQ(1, cch->doing_retry);
    EXPECT_EQ(8, cch->retry_scid.id_length);
    EXPECT_FALSE(kvrl_quic_conn_id_eq(&cch->retry_scid, &first_dcid));
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&sch->odcid, &first_dcid));
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&sch->init_dcid, &cch->retry_scid));
    // After a Retry the port gives the new channel a token to send in a
    // NEW_TOKEN frame: IV, the sealed address and time, the tag.
    EXPECT_EQ(12u + 1 + 8 + 5 + 16, new_token_at_creation_);
    // One connection was made, by the retried Initial only.
    EXPECT_EQ(nullptr, kvrl_quic_port_pop_incoming(server_.port));
    EXPECT_EQ(1, kvrl_quic_port_is_running(server_.port));
    // The server channel queued that token as a NEW_TOKEN frame once its
    // handshake completed.
    EXPECT_EQ(nullptr, sch->pending_new_token);
}

TEST_F(QuicPortE2eRetry, TheRetryTokenLiftsTheAmplificationLimitAtOnce) {
    QUIC_CHANNEL *cch = connect();
    ASSERT_NE(nullptr, cch);
    QUIC_CHANNEL *sch = nullptr;
    for (int i = 0; i < 2000 && sch == nullptr; ++i) {
        tick_both();
        if ((sch = kvrl_quic_port_pop_incoming(server_.port)) == nullptr) {
            KVRL_pause_ms(1);
        }
    }
    ASSERT_NE(nullptr, sch) << "the server port made no channel";
    channels_.push_back(sch);
    // Only the retried Initial has reached the new channel, so no Handshake
    // packet has validated the address yet: the token alone did.
    EXPECT_EQ(1, cch->doing_retry);
    EXPECT_EQ(0, kvrl_quic_channel_is_handshake_complete(cch));
    EXPECT_EQ(QUIC_TXP_UNVALIDATED_UNLIMITED, sch->txp->unvalidated_credit);
}

TEST_F(QuicPortE2eRetry, NewTokenLetsTheNextConnectionSkipTheRetry) {
    QUIC_CHANNEL *first = connect();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, handshake(first));
    ASSERT_EQ(1, first->doing_retry);
    // The NEW_TOKEN frame follows the server's handshake completion; the
    // client's store keeps it under the server's address.
    BIO_ADDR *server_addr = quic_udp::loopback(server_.udp_port);
    QUIC_PEER_TOKEN *token = nullptr;
    for (int i = 0; i < 2000 && token == nullptr; ++i) {
        tick_both();
        if (kvrl_quic_peer_token_get(cctx_, server_addr, &token) == 0) {
            token = nullptr;
            KVRL_pause_ms(1);
        }
    }
    BIO_ADDR_free(server_addr);
    ASSERT_NE(nullptr, token) << "the client kept no NEW_TOKEN token";
    EXPECT_EQ(12u + 1 + 8 + 5 + 16, token->token_len);
    kvrl_quic_peer_token_release(token);
    // A second connection from the same context offers the token in its
    // first Initial; the port accepts it and makes the channel at once.
    QUIC_CHANNEL *second = connect();
    ASSERT_NE(nullptr, second);
    QUIC_CHANNEL *sch = handshake(second);
    ASSERT_NE(nullptr, sch);
    EXPECT_EQ(1, kvrl_quic_channel_is_handshake_complete(second));
    EXPECT_EQ(0, second->doing_retry);
    EXPECT_EQ(0, sch->odcid.id_length);  // no Retry, so no original DCID to report
    EXPECT_TRUE(kvrl_quic_conn_id_eq(&sch->init_dcid, &second->init_dcid));
}

}  // namespace
