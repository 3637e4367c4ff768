// Our QUIC client, on the public calls only, against ngtcp2's gtlsserver
// on loopback: the server's certificate verified against a certtool CA,
// ALPN "h3", the minimal HTTP/3 for requests; a GET and a POST of 1 MiB,
// a key update with data after it, a clean close, resumption and the
// server's Retry.  These calls give our client no 0-RTT (only the external
// QUIC stack interface enables early data), so resumption is checked
// without it.  gtlsserver's log (its debug output) shows what it saw.
#include <gtest/gtest.h>

#include "test/crypto/bio/bio_test.h"

#include <numeric>
#include <regex>
#include <string>
#include <vector>

#include "test/support/ngtcp2_peers.h"
#include "test/support/quic_api_client.h"

#include "ssl/quic/quic_obj_local.h"

namespace {

using namespace kvrl_test;

class QuicClientInterop : public bio_test::BioTest {
  protected:
    void SetUp() override {
        BioTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        pki_ = make_quic_pki(dir_.path());
        ASSERT_TRUE(pki_.ok) << "certtool could not make the certificates";
        docroot_ = dir_.subdir("doc");
        file_ = random_bytes(1 << 20, 0x6b76);
        ASSERT_TRUE(write_file(docroot_ + "/1m.bin", file_));
    }
    void TearDown() override {
        ERR_clear_all();
        BioTest::TearDown();
    }
    // gtlsserver with its debug log (less the frame dump), plus options.
    void start_server(Ngtcp2Server &server, std::vector<std::string> extra = {}) {
        extra.push_back("--no-quic-dump");
        ASSERT_TRUE(server.start({AF_INET, docroot_, pki_.key, pki_.cert, dir_.file("server.log"), false, extra}))
            << server.why();
    }
    QuicApiClient::Options options(int port) const {
        QuicApiClient::Options o;
        o.port = port;
        o.ca = pki_.ca;
        return o;
    }
    std::string authority(int port) const { return "localhost:" + std::to_string(port); }
    // Waits up to ms for the server's log to hold the text.
    static bool server_says(Ngtcp2Server &server, const std::string &text, int ms = 3000) {
        for (int t = 0; t < ms; t += 10) {
            if (server.output().find(text) != std::string::npos) {
                return true;
            }
            KVRL_pause_ms(10);
        }
        return false;
    }

    ScratchDir dir_;
    QuicPki pki_;
    std::string docroot_;
    std::vector<uint8_t> file_;
};

TEST_F(QuicClientInterop, HandshakeVerifiesTheServerAndFollowsItsRetry) {
    ScratchDir other;
    const QuicPki other_pki = make_quic_pki(other.path());
    ASSERT_TRUE(other_pki.ok);
    const struct {
        const char *name;
        bool retry;
        bool right_ca;
        const char *host;
        bool completes;
        bool on_connection;  // ALPN and the expected host set on the connection
    } cases[] = {
        {"verified", false, true, "localhost", true, false},
        {"verified after a Retry", true, true, "localhost", true, false},
        {"untrusted CA", false, false, "localhost", false, false},
        {"wrong host name", false, true, "other.test", false, false},
        {"verified, names on the connection", false, true, "localhost", true, true},
        {"wrong host name on the connection", false, true, "other.test", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ngtcp2Server server;
        start_server(server, c.retry ? std::vector<std::string>{"-V"} : std::vector<std::string>{});
        QuicApiClient client;
        QuicApiClient::Options o = options(server.port());
        o.ca = c.right_ca ? pki_.ca : other_pki.ca;
        o.host = c.host;
        o.on_connection = c.on_connection;
        const bool ok = client.connect(o);
        EXPECT_EQ(ok, c.completes) << client.why();
        if (ok) {
            const unsigned char *chosen = nullptr;
            unsigned int len = 0;
            SSL_get0_alpn_result(client.conn(), &chosen, &len);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(chosen), len), "h3");
            EXPECT_TRUE(server_says(server, "QUIC handshake has completed"));
            if (c.retry) {
                // The server sent a Retry and took the token our next
                // Initial carried.
                EXPECT_NE(server.output().find("Sending Retry packet"), std::string::npos);
                EXPECT_NE(server.output().find("Token was successfully validated"), std::string::npos);
            }
            EXPECT_TRUE(client.close()) << client.why();
        } else {
            EXPECT_EQ(server.output().find("QUIC handshake has completed"), std::string::npos);
        }
        server.process().stop();
    }
}

TEST_F(QuicClientInterop, GetAndPostOneMebibyte) {
    Ngtcp2Server server;
    start_server(server, {});
    QuicApiClient client;
    ASSERT_TRUE(client.connect(options(server.port()))) << client.why();
    ASSERT_TRUE(client.open_control()) << client.why();
    const auto got = client.request("GET", authority(server.port()), "/1m.bin");
    ASSERT_TRUE(got.has_value()) << client.why();
    EXPECT_EQ(got->field(":status"), "200");
    EXPECT_EQ(got->field("content-length"), "1048576");
    EXPECT_TRUE(got->body == file_) << "got " << got->body.size() << " bytes, not the file";
    // The POST carries a different mebibyte; the server counts what it
    // received in its log and answers with the file.
    const std::vector<uint8_t> upload = random_bytes(1 << 20, 0x706f7374);
    const auto posted = client.request("POST", authority(server.port()), "/1m.bin", upload);
    ASSERT_TRUE(posted.has_value()) << client.why();
    EXPECT_EQ(posted->field(":status"), "200");
    EXPECT_TRUE(posted->body == file_);
    const std::string log = server.output();
    const std::regex body_line("http: stream 0x4 body ([0-9]+) bytes");
    uint64_t received = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), body_line); it != std::sregex_iterator(); ++it) {
        received += std::stoull((*it)[1].str());
    }
    EXPECT_EQ(received, upload.size());
    EXPECT_NE(log.find("[:method: POST]"), std::string::npos);
    EXPECT_TRUE(client.close()) << client.why();
}

TEST_F(QuicClientInterop, KeyUpdateWithDataAfterItAndACleanCloseReportedLocal) {
    Ngtcp2Server server;
    start_server(server, {});
    QuicApiClient client;
    ASSERT_TRUE(client.connect(options(server.port()))) << client.why();
    ASSERT_TRUE(client.open_control()) << client.why();
    // The handshake must be confirmed before keys may change.
    const auto first = client.request("GET", authority(server.port()), "/1m.bin");
    ASSERT_TRUE(first.has_value()) << client.why();
    ASSERT_EQ(1, SSL_key_update(client.conn(), 0)) << take_error_queue();
    const auto after = client.request("GET", authority(server.port()), "/1m.bin");
    ASSERT_TRUE(after.has_value()) << client.why();
    EXPECT_TRUE(after->body == file_);
    // The server received our packets under the next key phase.
    EXPECT_TRUE(std::regex_search(server.output(), std::regex("pkt rx pkn=[0-9]+ dcid=0x[0-9a-f]+ type=1RTT k=1")));
    // Our own epochs rose: we send under the new keys and read the server's
    // answering update.
    QUIC_CHANNEL *ch = reinterpret_cast<QUIC_CONNECTION *>(client.conn())->ch;
    EXPECT_GE(kvrl_qtx_get_key_epoch(ch->qtx), 1u);
    EXPECT_GE(kvrl_qrx_get_key_epoch(ch->qrx), 1u);
    ASSERT_TRUE(client.close()) << client.why();
    SSL_CLOSE_DETAILS d{};
    ASSERT_EQ(1, SSL_get_close_details(client.conn(), &d)) << take_error_queue();
    EXPECT_EQ(d.flags & 0x1u, 0x1u) << "the close is not reported as ours";
    EXPECT_EQ(d.flags & 0x2u, 0u) << "a clean close is an application close";
    EXPECT_EQ(d.error_code, 0u);
    EXPECT_TRUE(server_says(server, "Draining period has started"));
}

TEST_F(QuicClientInterop, SecondConnectionResumesTheFirstSession) {
    Ngtcp2Server server;
    start_server(server, {});
    SSL_SESSION *session = nullptr;
    {
        QuicApiClient first;
        ASSERT_TRUE(first.connect(options(server.port()))) << first.why();
        ASSERT_TRUE(first.open_control()) << first.why();
        // A request gives the server's NewSessionTicket time to arrive.
        ASSERT_TRUE(first.request("GET", authority(server.port()), "/1m.bin").has_value()) << first.why();
        EXPECT_EQ(0, SSL_session_was_reused(first.conn()));
        session = SSL_acquire_session(first.conn());
        ASSERT_NE(nullptr, session);
        EXPECT_EQ(1, SSL_SESSION_can_resume(session));
        EXPECT_TRUE(first.close()) << first.why();
    }
    QuicApiClient second;
    QuicApiClient::Options o = options(server.port());
    o.session = session;
    const bool ok = second.connect(o);
    SSL_SESSION_release(session);
    ASSERT_TRUE(ok) << second.why();
    EXPECT_EQ(1, SSL_session_was_reused(second.conn()));
    ASSERT_TRUE(second.open_control()) << second.why();
    const auto got = second.request("GET", authority(server.port()), "/1m.bin");
    ASSERT_TRUE(got.has_value()) << second.why();
    EXPECT_TRUE(got->body == file_);
    EXPECT_TRUE(second.close()) << second.why();
}

}  // namespace
