// ngtcp2's gtlsclient against our QUIC server on the public calls (a
// listener, accepted connections with default-stream mode none, accepted
// streams) on loopback: downloads and uploads compared, with and without
// address validation, the client's key update, its close as our close
// information reports it, resumption with the client's session and
// transport-parameter files (our server takes no early data, so the
// request completes in 1-RTT), and loss that the client itself makes.
// gtlsclient exits 0 whatever happened, so bytes and logs are compared.
#include <gtest/gtest.h>

#include "test/crypto/bio/bio_test.h"

#include <regex>
#include <string>
#include <vector>

#include "test/support/ngtcp2_peers.h"
#include "test/support/quic_api_server.h"

#include "ssl/quic/quic_obj_local.h"

namespace {

using namespace kvrl_test;

class QuicServerInterop : public bio_test::BioTest {
  protected:
    void SetUp() override {
        BioTest::SetUp();
        ASSERT_TRUE(dir_.ok());
        pki_ = make_quic_pki(dir_.path());
        ASSERT_TRUE(pki_.ok) << "certtool could not make the certificates";
        file_ = random_bytes(1 << 20, 0x73727672);
        upload_ = random_bytes(1 << 20, 0x75706c64);
        ASSERT_TRUE(write_file(dir_.file("upload.bin"), upload_));
    }
    void TearDown() override {
        ERR_clear_all();
        BioTest::TearDown();
    }
    bool start(QuicApiServer &server, bool validate) {
        return server.start({pki_.cert, pki_.key, validate, {{"/1m.bin", file_}}});
    }
    // Runs gtlsclient against our server (stepping it meanwhile) until the
    // client ends, within ms: its log.
    std::string run_client(QuicApiServer &server, std::vector<std::string> options, const std::string &path,
                           const std::string &log_name, int ms = 30000) {
        const std::string prog = find_program("gtlsclient");
        if (prog.empty()) {
            ADD_FAILURE() << "gtlsclient is not installed (package ngtcp2-client)";
            return std::string();
        }
        std::vector<std::string> argv{prog};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), {"--exit-on-all-streams-close", "--timeout=10s", "127.0.0.1",
                                 std::to_string(server.port()), local_uri(server.port(), path)});
        PeerProcess client;
        if (!client.start(argv, dir_.file(log_name))) {
            ADD_FAILURE() << "gtlsclient did not start";
            return std::string();
        }
        const bool ended = server.run_until([&] { return !client.running(); }, ms);
        EXPECT_TRUE(ended) << "gtlsclient did not end within the time";
        // A few more rounds so that our side sees the client's close.
        server.run_until([] { return false; }, 50);
        client.kill_now();
        EXPECT_FALSE(server.failed()) << server.why();
        return client.output();
    }
    std::string out_dir(const std::string &name) { return dir_.subdir(name); }

    ScratchDir dir_;
    QuicPki pki_;
    std::vector<uint8_t> file_, upload_;
};

TEST_F(QuicServerInterop, DownloadAndUploadWithAndWithoutAddressValidation) {
    for (bool validate : {true, false}) {
        SCOPED_TRACE(validate ? "address validation" : "no address validation");
        QuicApiServer server;
        ASSERT_TRUE(start(server, validate)) << server.why();
        const std::string down = out_dir(validate ? "down-v" : "down");
        const std::string log = run_client(server, {"--no-quic-dump", "--download=" + down}, "/1m.bin", "get.log");
        EXPECT_NE(log.find("QUIC handshake has completed"), std::string::npos) << log.substr(0, 3000);
        EXPECT_NE(log.find("Negotiated ALPN is h3"), std::string::npos);
        // With validation the client's first Initial got a Retry.
        EXPECT_EQ(validate, log.find("type=Retry") != std::string::npos);
        const auto got = read_file(down + "/1m.bin");
        ASSERT_TRUE(got.has_value()) << "nothing downloaded";
        EXPECT_TRUE(*got == file_) << "downloaded " << got->size() << " bytes, not the file";
        ASSERT_EQ(1u, server.connection_count());
        EXPECT_EQ(1u, server.answered(0));

        // An upload: our server answers a POST with its body.
        const std::string up = out_dir(validate ? "up-v" : "up");
        run_client(server, {"-q", "-m", "POST", "-d", dir_.file("upload.bin"), "--download=" + up}, "/echo",
                   "post.log");
        ASSERT_EQ(2u, server.connection_count());
        EXPECT_TRUE(server.last_request_body(1) == upload_) << "received " << server.last_request_body(1).size();
        const auto back = read_file(up + "/echo");
        ASSERT_TRUE(back.has_value()) << "nothing downloaded";
        EXPECT_TRUE(*back == upload_);
    }
}

TEST_F(QuicServerInterop, KeyUpdateIsAnsweredAndTheClientsCloseIsReportedRemote) {
    QuicApiServer server;
    ASSERT_TRUE(start(server, false)) << server.why();
    const std::string down = out_dir("down");
    const std::string log =
        run_client(server, {"--no-quic-dump", "--key-update=5ms", "--download=" + down}, "/1m.bin", "ku.log");
    // The client received our packets under the new key phase.
    EXPECT_TRUE(std::regex_search(log, std::regex("pkt rx pkn=[0-9]+ dcid=0x[0-9a-f]+ type=1RTT k=1")))
        << log.substr(0, 3000);
    const auto got = read_file(down + "/1m.bin");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == file_);
    ASSERT_EQ(1u, server.connection_count());
    // Our server answered with its own update and read the client's.
    QUIC_CHANNEL *ch = reinterpret_cast<QUIC_CONNECTION *>(server.connection(0))->ch;
    EXPECT_GE(kvrl_qtx_get_key_epoch(ch->qtx), 1u);
    EXPECT_GE(kvrl_qrx_get_key_epoch(ch->qrx), 1u);
    SSL_CLOSE_DETAILS d{};
    ASSERT_TRUE(server.run_until([&] { return SSL_get_close_details(server.connection(0), &d) == 1; }, 3000))
        << take_error_queue();
    EXPECT_EQ(0u, d.flags & 0x1u) << "the client's close is reported as ours";
}

TEST_F(QuicServerInterop, SecondRunResumesWithoutEarlyData) {
    QuicApiServer server;
    ASSERT_TRUE(start(server, false)) << server.why();
    const std::vector<std::string> files{"--session-file=" + dir_.file("sess"), "--tp-file=" + dir_.file("tp")};
    std::vector<std::string> first = files;
    first.push_back("-q");
    first.push_back("--download=" + out_dir("one"));
    run_client(server, first, "/1m.bin", "one.log");
    ASSERT_EQ(1u, server.connection_count());
    EXPECT_EQ(0, SSL_session_was_reused(server.connection(0)));
    ASSERT_TRUE(read_file(dir_.file("sess")).has_value()) << "the client kept no session";

    std::vector<std::string> second = files;
    second.push_back("--no-quic-dump");
    second.push_back("--download=" + out_dir("two"));
    const std::string log = run_client(server, second, "/1m.bin", "two.log");
    ASSERT_EQ(2u, server.connection_count());
    EXPECT_EQ(1, SSL_session_was_reused(server.connection(1)));
    // The client offered early data; our server refused it, and the
    // request was answered after the handshake.
    EXPECT_NE(log.find("Early data was rejected by server"), std::string::npos) << log.substr(0, 3000);
    const auto got = read_file(dir_.file("two") + "/1m.bin");
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == file_);
}

TEST_F(QuicServerInterop, DownloadCompletesWhenTheClientLosesFivePercent) {
    QuicApiServer server;
    ASSERT_TRUE(start(server, false)) << server.why();
    const std::string down = out_dir("down");
    run_client(server, {"-q", "-r", "0.05", "-t", "0.05", "--download=" + down}, "/1m.bin", "loss.log", 60000);
    const auto got = read_file(down + "/1m.bin");
    ASSERT_TRUE(got.has_value()) << "nothing downloaded";
    EXPECT_TRUE(*got == file_);
}

}  // namespace
