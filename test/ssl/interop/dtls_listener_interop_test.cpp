// gnutls-cli --udp and botan tls_client --type=udp through our DTLS
// listener on a loopback UDP socket, with the cookie exchange run by the
// listener's connection: the peer's line reaches the accepted connection,
// which echoes it and closes.  GnuTLS takes no HelloVerifyRequest cookie
// longer than 32 bytes, so with it the application's (shorter) cookie
// callbacks stand in for the listener's 40-byte cookie; Botan takes the
// listener's own.
#include "test/ssl/interop/dtls_listener_fixture.h"

#include <sys/stat.h>

namespace {

using namespace dtls_listener_test;

struct PeerCase {
    const char *name;
    bool botan;
    const char *priority;  // gnutls-cli's
    bool app_cookies;
};

class DtlsListenerProgram : public DtlsListenerPeers, public ::testing::WithParamInterface<PeerCase> {
  protected:
    tls_peers::TempDir dir_;
};

TEST_P(DtlsListenerProgram, HandshakesEchoesAndCloses) {
    const PeerCase &c = GetParam();
    std::vector<std::string> argv;
    if (c.botan) {
        ASSERT_TRUE(tls_peers::have_program("botan")) << "botan is not installed";
        ASSERT_EQ(0, mkdir(dir_.file("pki").c_str(), 0700));
        const tls_peers::Pki p = tls_peers::make_pki_in(dir_.file("pki"), tls_peers::KeyKind::ecdsa_p256, "localhost");
        ASSERT_TRUE(p.ok);
        ASSERT_NO_FATAL_FAILURE(listen(p.leaf, p.leaf_key, c.app_cookies));
        argv = {"botan",
                "tls_client",
                "localhost",
                "--port=" + std::to_string(port()),
                "--type=udp",
                "--trusted-cas=" + p.ca,
                "--skip-system-cert-store"};
    } else {
        ASSERT_TRUE(tls_peers::have_program("gnutls-cli")) << "gnutls-cli is not installed";
        ASSERT_NO_FATAL_FAILURE(listen(vec("server_p256.pem"), vec("server_p256.key"), c.app_cookies));
        argv = {"gnutls-cli",
                "--udp",
                "--port",
                std::to_string(port()),
                "--x509cafile",
                vec("root.pem"),
                "--verify-hostname=tls12.example",
                "--priority",
                c.priority,
                "127.0.0.1"};
    }
    tls_peers::Child cli(argv, dir_.file("peer.log"));
    ASSERT_TRUE(cli.started());
    for (int r = 0; r < 1000 && (done_.empty() || !done_[0]); ++r) {
        serve_round();
        usleep(10000);
    }
    ASSERT_EQ(1u, accepted_.size()) << errors_ << cli.output();
    ASSERT_TRUE(done_[0]) << SSL_state_text(accepted_[0]) << "\n" << errors_ << cli.output();
    // The peer proved its address by the cookie before it was handed out.
    EXPECT_EQ(1, hvr_sent);
    EXPECT_EQ(1u, conn(accepted_[0])->dtls_state->cookie_verified);
    const std::string line = "hello from the peer\n";
    ASSERT_TRUE(cli.send(line));
    const std::string got = read_from(accepted_[0], 500);
    ASSERT_EQ(line, got) << errors_ << cli.output();
    const std::string echo = "echo: " + got;
    ASSERT_EQ(int(echo.size()), SSL_write(accepted_[0], echo.data(), int(echo.size())));
    EXPECT_GE(SSL_shutdown(accepted_[0]), 0);
    cli.close_stdin();
    EXPECT_TRUE(cli.wait_for_output("echo: hello from the peer", 10000)) << cli.output();
    cli.wait_exit(5000);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, DtlsListenerProgram,
    ::testing::Values(
        PeerCase{"GnutlsCliAesGcm", false, "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-CIPHER-ALL:+AES-128-GCM", true},
        PeerCase{"GnutlsCliChaCha20", false, "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305", true},
        PeerCase{"GnutlsCliAesCbc", false, "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-CIPHER-ALL:+AES-128-CBC", true},
        PeerCase{"BotanTlsClient", true, "", false}),
    [](const ::testing::TestParamInfo<PeerCase> &i) { return std::string(i.param.name); });

}  // namespace
