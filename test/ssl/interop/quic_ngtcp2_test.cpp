// ngtcp2's example programs with each other through the tests' UDP relay:
// proves the peer harness (ports, readiness, bounded runs, logs) and that
// the relay carries real QUIC traffic intact when it loses, reorders and
// repeats datagrams.  The client's exit status says nothing, so the
// downloaded bytes are compared and its log is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/ngtcp2_peers.h"
#include "test/support/udp_relay.h"

namespace {

using namespace kvrl_test;

TEST(QuicNgtcp2Baseline, ClientDownloadsOneMebibyteFromServerThroughTheRelay) {
    const struct {
        const char *name;
        int family;
        RelayRates rates;
    } cases[] = {
        {"IPv4, clean", AF_INET, {}},
        {"IPv6, clean", AF_INET6, {}},
        {"IPv4, 5 % lost, reordered and repeated", AF_INET, {0.05, 0.05, 0.05}},
    };
    ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    const QuicPki pki = make_quic_pki(dir.path());
    ASSERT_TRUE(pki.ok) << "certtool could not make the certificates";
    const std::string docroot = dir.subdir("doc");
    const std::vector<uint8_t> file = random_bytes(1 << 20, 20261231);
    ASSERT_TRUE(write_file(docroot + "/1m.bin", file));
    uint64_t seed = 0x5eed;
    for (const auto &c : cases) {
        ++seed;
        SCOPED_TRACE(std::string(c.name) + ", relay seed " + std::to_string(seed));
        Ngtcp2Server server;
        ASSERT_TRUE(server.start({c.family, docroot, pki.key, pki.cert, dir.file("server.log"), true, {}}))
            << server.why();
        UdpRelay relay(server.address(), seed, c.rates);
        ASSERT_TRUE(relay.ok());
        const std::string out = dir.subdir(std::string("out") + std::to_string(seed));
        const ClientRun run =
            run_ngtcp2_client(c.family, relay.port(),
                              {"--no-quic-dump", "--no-http-dump", "--exit-on-all-streams-close", "--download=" + out},
                              {local_uri(relay.port(), "/1m.bin")}, dir.file("client.log"), 60000);
        ASSERT_TRUE(run.started) << run.why;
        EXPECT_TRUE(run.finished) << "gtlsclient did not end within the time";
        EXPECT_NE(run.log.find("QUIC handshake has completed"), std::string::npos) << run.log.substr(0, 4000);
        EXPECT_NE(run.log.find("Negotiated ALPN is h3"), std::string::npos);
        const auto got = read_file(out + "/1m.bin");
        ASSERT_TRUE(got.has_value()) << "nothing downloaded";
        EXPECT_TRUE(*got == file) << "downloaded " << got->size() << " bytes, not the file";
        relay.stop();
        const RelayCounts counts = relay.counts();
        EXPECT_EQ(counts.clients, 1u);
        // The file took hundreds of datagrams towards the client.
        EXPECT_GT(counts.received[1], 700u);
        if (c.rates.drop > 0) {
            EXPECT_GT(counts.dropped[1], 0u);
            EXPECT_GT(counts.reordered[1], 0u);
            EXPECT_GT(counts.duplicated[1], 0u);
        }
        EXPECT_TRUE(server.process().running()) << server.output();
        server.process().stop();
    }
}

}  // namespace
