// ECH from our client to gnutls-serv on loopback.  GREASE ECH: a server
// that knows no ECH ignores the extension and the handshake completes as
// plain TLS 1.3, also after a HelloRetryRequest.  A real offer: the outer
// handshake completes against the public name's certificate, then our
// client ends it with ech_required.  (No packaged independent peer speaks
// ECH itself.)
#include <gtest/gtest.h>

#include <kovrel/ssl_ech.h>
#include <kovrel/err.h>
#include <kovrel/pem.h>
#include <kovrel/ssl.h>

#include "ssl/ssl_local.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

constexpr const char *kHost = "server.test";

// The watch callback fills this during a handshake, and run reads it afterwards. alert_sent starts
// at -1 because 0 is itself a valid alert code (close_notify), so -1 can only mean that no alert
// went out.
struct Seen {
    int client_hellos = 0;
    int ech_extensions = 0;
    int alert_sent = -1;
    bool saw_server_finished = false;
};

// Counts our ClientHellos and those carrying an ECH extension.
void watch(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    auto *seen = static_cast<Seen *>(arg);
    const auto *m = static_cast<const uint8_t *>(buf);
    // An alert is two bytes, level and then description, so m[1] is the code. A later alert
    // overwrites an earlier one.
    if (write_p != 0 && content_type == 21 && len >= 2) {
        seen->alert_sent = m[1];
    }
    if (write_p == 0 && content_type == 22 && len >= 1 && m[0] == 20) {
        seen->saw_server_finished = true;
    }
    if (write_p == 0 || content_type != 22 || len < 4 || m[0] != 1) {
        return;
    }
    ++seen->client_hellos;
    // The scan starts after the four-byte handshake header (type and 24-bit length) and looks for
    // the extension type as raw bytes instead of parsing the extension list. It stops at the first
    // match, so one hello adds at most one and ech_extensions cannot exceed client_hellos.
    for (size_t i = 4; i + 1 < len; ++i) {
        if (m[i] == 0xfe && m[i + 1] == 0x0d) {
            ++seen->ech_extensions;
            return;
        }
    }
}

class EchInterop : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // A missing program fails the test instead of skipping it, and a fatal failure here keeps
        // the test body from running.
        ASSERT_TRUE(tls_peers::have_program("gnutls-serv")) << "gnutls-serv is not installed";
        ASSERT_TRUE(tls_peers::have_program("certtool")) << "certtool is not installed";
        pki_dir_ = dir_.file("pki");
        mkdir(pki_dir_.c_str(), 0700);
        pki_ = tls_peers::make_pki_in(pki_dir_, tls_peers::KeyKind::ecdsa_p256, kHost);
        ASSERT_TRUE(pki_.ok);
    }

    // One handshake and request against gnutls-serv with the priorities;
    // with a configuration list, a real ECH offer that must end with
    // ech_required.
    void run(const std::string &priority, const std::string &groups, bool expect_hrr,
             const std::vector<uint8_t> &ech_list = {}) {
        const int port = tls_peers::free_port();
        tls_peers::Child server({"gnutls-serv", "--http", "--port", std::to_string(port), "--x509certfile", pki_.leaf,
                                 "--x509keyfile", pki_.leaf_key, "--disable-client-cert", "--priority", priority},
                                dir_.file("serv.log"));
        ASSERT_TRUE(server.started());
        const int fd = tls_peers::connect_loopback(port);
        ASSERT_GE(fd, 0) << server.output();
        tls_peers::SocketPump pump(fd);
        ASSERT_TRUE(pump.ok());
        SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, ctx);
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(ctx, pki_.ca.c_str()));
        SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL *ssl = SSL_new(ctx);
        ASSERT_NE(nullptr, ssl);
        Seen seen;
        // The callback and its argument must both be in place before the handshake starts, or the
        // first ClientHello would be missed and the counts below would be one short.
        SSL_set_message_callback(ssl, watch);
        SSL_control(ssl, 16, 0, &seen);
        if (!groups.empty()) {
            ASSERT_EQ(1u, SSL_control(ssl, 92, 0, const_cast<char *>(groups.c_str())));
        }
        ASSERT_EQ(1u, SSL_control(ssl, 55, 0, const_cast<char *>(kHost)));
        ASSERT_EQ(1, SSL_set_expected_host(ssl, kHost));
        // An empty list selects the GREASE mode, which is switched on directly in the connection's
        // options. A non-empty list selects the real offer, and the two are never combined in one
        // run.
        if (ech_list.empty()) {
            ssl_test::conn(ssl)->options |= SSL_OPTION_ECH_GREASE;
        } else {
            ASSERT_EQ(1, SSL_set1_ech_config_list(ssl, ech_list.data(), ech_list.size()));
            // The inner name differs from kHost, the name the server's certificate was made for. A
            // successful verification later therefore shows that the certificate was checked
            // against the public name and not against this one.
            ASSERT_EQ(1, SSL_ech_set1_server_names(ssl, "hidden.test", nullptr, 0));
        }
        SSL_set_client_role(ssl);
        pump.attach(ssl);
        const int hs = tls_peers::drive(ssl, pump, [&] { return SSL_do_handshake(ssl); });
        if (!ech_list.empty()) {
            // The errors are collected once, up front, because the text is both searched for the
            // reason and printed by several failure messages.
            const std::string errors = tls_peers::take_errors();
            EXPECT_NE(1, hs);
            // The server's Finished was read and the certificate of the
            // public name verified before the refusal.
            EXPECT_TRUE(seen.saw_server_finished) << errors << "\n" << server.output();
            EXPECT_EQ(0, SSL_get_verify_outcome(ssl));
            // 121 is the code of the ech_required alert, which the client sends itself after
            // reading the server's Finished.
            EXPECT_EQ(121, seen.alert_sent) << errors;
            EXPECT_NE(std::string::npos, errors.find("ech required")) << errors;
            unsigned char *rc = nullptr;
            // Starting at 1 makes the later check for 0 meaningful: the call has to write the
            // length. A server that knows no ECH supplies no retry configurations.
            size_t rclen = 1;
            EXPECT_EQ(1, SSL_ech_get1_retry_config(ssl, &rc, &rclen));
            EXPECT_EQ(0u, rclen);
            ERR_clear_all();
            SSL_release(ssl);
            SSL_CTX_release(ctx);
            return;
        }
        EXPECT_EQ(1, hs) << tls_peers::take_errors() << "\n" << server.output();
        // The checks from here on need a working connection. They are EXPECTs, so a failure still
        // reaches the releases at the end.
        if (hs == 1) {
            EXPECT_EQ(0, SSL_get_verify_outcome(ssl));
            // A HelloRetryRequest makes the client send a second ClientHello, hence 2 instead of
            // 1. The next check then requires the extension in both of them.
            EXPECT_EQ(expect_hrr ? 2 : 1, seen.client_hellos);
            EXPECT_EQ(seen.client_hellos, seen.ech_extensions);
            char *inner = nullptr;
            char *outer = nullptr;
            EXPECT_EQ(SSL_ECH_STATUS_GREASE, SSL_ech_get1_status(ssl, &inner, &outer));
            EXPECT_EQ(nullptr, outer);
            const std::string req = "GET / HTTP/1.0\r\n\r\n";
            EXPECT_EQ(int(req.size()),
                      tls_peers::drive(ssl, pump, [&] { return SSL_write(ssl, req.data(), int(req.size())); }));
            std::string answer;
            char buf[4096];
            // The loop is bounded: 64 reads of 4096 bytes take at most 262144 bytes, so a server
            // that keeps sending cannot hang the test. It normally ends when a read returns 0 or
            // less.
            for (int i = 0; i < 64; ++i) {
                const int n = tls_peers::drive(ssl, pump, [&] { return SSL_read(ssl, buf, sizeof buf); });
                if (n <= 0) {
                    break;
                }
                answer.append(buf, size_t(n));
            }
            EXPECT_NE(std::string::npos, answer.find("HTTP/1.0 200 OK")) << answer;
            tls_peers::drive(ssl, pump, [&] { return SSL_shutdown(ssl); });
        }
        ERR_clear_all();
        SSL_release(ssl);
        SSL_CTX_release(ctx);
    }

    tls_peers::TempDir dir_;
    std::string pki_dir_;
    tls_peers::Pki pki_;
};

TEST_F(EchInterop, GreaseEchToGnutlsServerIsPlainTls13) { run("NORMAL:-VERS-ALL:+VERS-TLS1.3", "", false); }

TEST_F(EchInterop, GreaseEchSurvivesAHelloRetryRequest) {
    // The server accepts secp384r1 alone while the client lists X25519 first. P-384 is the one
    // group they share, so the server has to ask for it with a HelloRetryRequest.
    run("NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP384R1", "X25519:P-384", true);
}

TEST_F(EchInterop, RealOfferToGnutlsServerEndsWithEchRequired) {
    KVRL_ECHSTORE *es = KVRL_ECHSTORE_create(nullptr, nullptr);
    // The public name is kHost so that the outer handshake can verify the server's certificate.
    // The server is never given the key of this configuration, so it cannot accept the offer.
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(es, 0xfe0d, 0, kHost, KVRL_HPKE_SUITE_IDS{0x0020, 1, 1}));
    BIO *out = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, KVRL_ECHSTORE_write_pem(es, KVRL_ECHSTORE_ALL, out));
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    ASSERT_EQ(1, PEM_read_bio(out, &name, &header, &data, &len));
    // PEM_read_bio hands back the decoded bytes, not base64 text. They are copied here because the
    // buffer and the store are both gone before run uses the list.
    const std::vector<uint8_t> list(data, data + len);
    KOVREL_free(name);
    KOVREL_free(header);
    KOVREL_free(data);
    BIO_free(out);
    KVRL_ECHSTORE_destroy(es);
    run("NORMAL:-VERS-ALL:+VERS-TLS1.3", "", false, list);
}

}  // namespace
