// QUIC transfers through the tests' UDP relay, which drops, reorders and
// repeats datagrams at 2, 5 and 10 % from a printed seed: our client
// against gtlsserver, gtlsclient against our server, and our two sides in
// one program.  Every transfer must complete with the right bytes.
#include <gtest/gtest.h>

#include "test/crypto/bio/bio_test.h"

#include <string>
#include <vector>

#include "test/support/ngtcp2_peers.h"
#include "test/support/quic_api_client.h"
#include "test/support/quic_api_server.h"
#include "test/support/udp_relay.h"

namespace {

using namespace kvrl_test;

// Moves a mebibyte file over QUIC through an impairing relay, once per loss rate, for three
// pairings of client and server. Every row builds a new server, then a relay aimed at that
// server's address, then a client that knows only the relay's port. The bytes that arrive are
// compared with the fixture's copy. The relay is then stopped and its counters are read, to prove
// that the transfer really met losses.
struct LossRow {
    const char *name;
    double rate;
};
// Rates are fractions of datagrams, so 0.02 is 2 in 100.
constexpr LossRow kRows[] = {{"2 %", 0.02}, {"5 %", 0.05}, {"10 %", 0.10}};

class QuicLossInterop : public bio_test::BioTest {
  protected:
    // A failed ASSERT here also keeps the test body from running, so tests may rely on the
    // certificates and the file. The file exists twice: on disk for gtlsserver, and in memory for
    // our server and the comparisons.
    void SetUp() override {
        BioTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        pki_ = make_quic_pki(dir_.path());
        ASSERT_TRUE(pki_.ok) << "certtool could not make the certificates";
        file_ = random_bytes(1 << 20, 0x6c6f7373);
        docroot_ = dir_.subdir("doc");
        ASSERT_TRUE(write_file(docroot_ + "/1m.bin", file_));
    }
    void TearDown() override {
        ERR_clear_all();
        BioTest::TearDown();
    }
    static RelayRates rates(double r) { return RelayRates{r, r, r}; }
    // The relay touched both directions at about the rate.
    static void expect_impaired(const UdpRelay &relay) {
        // Without this check a relay that passed everything on unchanged would let the tests
        // succeed. Counts need only be above zero, and the two directions are added up because the
        // one that carries mostly acknowledgements may see few events.
        const RelayCounts c = relay.counts();
        for (int dir = 0; dir < 2; ++dir) {
            EXPECT_GT(c.received[dir], 0u);
        }
        EXPECT_GT(c.dropped[0] + c.dropped[1], 0u);
        EXPECT_GT(c.reordered[0] + c.reordered[1], 0u);
        EXPECT_GT(c.duplicated[0] + c.duplicated[1], 0u);
    }

    ScratchDir dir_;
    QuicPki pki_;
    std::string docroot_;
    std::vector<uint8_t> file_;
};

TEST_F(QuicLossInterop, OurClientDownloadsFromGtlsserver) {
    uint64_t seed = 0x10550000;
    for (const LossRow &row : kRows) {
        // Raised before use, so each row has its own seed. The trace prints it in decimal: the
        // first row here shows 274006017, which is 0x10550001.
        ++seed;
        SCOPED_TRACE(std::string(row.name) + ", relay seed " + std::to_string(seed));
        Ngtcp2Server server;
        ASSERT_TRUE(server.start({AF_INET, docroot_, pki_.key, pki_.cert, dir_.file("server.log"), true, {}}))
            << server.why();
        UdpRelay relay(server.address(), seed, rates(row.rate));
        ASSERT_TRUE(relay.ok());
        QuicApiClient client;
        QuicApiClient::Options o;
        // Datagrams must go to the relay. The server's own port appears further down only in the
        // request's authority, which does not steer them.
        o.port = relay.port();
        o.ca = pki_.ca;
        // A lost handshake datagram is sent again only after a timeout that doubles with each
        // further loss, so a few losses in a row take seconds.
        o.handshake_ms = 20000;
        ASSERT_TRUE(client.connect(o)) << client.why();
        ASSERT_TRUE(client.open_control()) << client.why();
        const auto got = client.request("GET", "localhost:" + std::to_string(server.port()), "/1m.bin", {}, 60000);
        ASSERT_TRUE(got.has_value()) << client.why();
        EXPECT_TRUE(got->body == file_) << "got " << got->body.size() << " bytes";
        EXPECT_TRUE(client.close(10000)) << client.why();
        // Stopped only after the close, whose datagrams still have to cross the relay, and before
        // the counters are read.
        relay.stop();
        expect_impaired(relay);
        server.process().stop();
    }
}

TEST_F(QuicLossInterop, GtlsclientDownloadsFromOurServer) {
    uint64_t seed = 0x10560000;
    for (const LossRow &row : kRows) {
        ++seed;
        SCOPED_TRACE(std::string(row.name) + ", relay seed " + std::to_string(seed));
        QuicApiServer server;
        ASSERT_TRUE(server.start({pki_.cert, pki_.key, false, {{"/1m.bin", file_}}})) << server.why();
        UdpRelay relay(loopback_address(AF_INET, server.port()), seed, rates(row.rate));
        ASSERT_TRUE(relay.ok());
        const std::string prog = find_program("gtlsclient");
        ASSERT_FALSE(prog.empty()) << "gtlsclient is not installed (package ngtcp2-client)";
        // The seed in the directory name keeps a file downloaded by an earlier row from being
        // taken for this row's result.
        const std::string out = dir_.subdir("out" + std::to_string(seed));
        PeerProcess client({prog, "-q", "--exit-on-all-streams-close", "--timeout=15s", "--download=" + out,
                            "127.0.0.1", std::to_string(relay.port()), local_uri(relay.port(), "/1m.bin")},
                           dir_.file("client.log"));
        // The server is driven from here, so it must keep running until the client process has
        // ended, with 60 seconds as the limit.
        EXPECT_TRUE(server.run_until([&] { return !client.running(); }, 60000)) << "gtlsclient did not end";
        // After a timeout the client may still be running. It has to be gone before its output is
        // read.
        client.kill_now();
        EXPECT_FALSE(server.failed()) << server.why();
        const auto got = read_file(out + "/1m.bin");
        ASSERT_TRUE(got.has_value()) << "nothing downloaded";
        EXPECT_TRUE(*got == file_) << "downloaded " << got->size() << " bytes";
        relay.stop();
        expect_impaired(relay);
    }
}

TEST_F(QuicLossInterop, OurClientDownloadsFromOurServer) {
    uint64_t seed = 0x10570000;
    for (const LossRow &row : kRows) {
        ++seed;
        SCOPED_TRACE(std::string(row.name) + ", relay seed " + std::to_string(seed));
        QuicApiServer server;
        ASSERT_TRUE(server.start({pki_.cert, pki_.key, true, {{"/1m.bin", file_}}})) << server.why();
        UdpRelay relay(loopback_address(AF_INET, server.port()), seed, rates(row.rate));
        ASSERT_TRUE(relay.ok());
        QuicApiClient client;
        // Both ends share this thread's flow, so the client steps the server while it waits. This
        // must be set before connect, as the handshake already needs answers. The lambda holds a
        // reference, and the server, declared first, outlives the client.
        client.set_peer_step([&] { return server.step(); });
        QuicApiClient::Options o;
        o.port = relay.port();
        o.ca = pki_.ca;
        o.handshake_ms = 20000;
        ASSERT_TRUE(client.connect(o)) << client.why() << server.why();
        ASSERT_TRUE(client.open_control()) << client.why();
        const auto got = client.request("GET", "localhost", "/1m.bin", {}, 60000);
        ASSERT_TRUE(got.has_value()) << client.why() << server.why();
        EXPECT_TRUE(got->body == file_) << "got " << got->body.size() << " bytes";
        EXPECT_TRUE(client.close(10000)) << client.why();
        EXPECT_FALSE(server.failed()) << server.why();
        relay.stop();
        expect_impaired(relay);
    }
}

}  // namespace
