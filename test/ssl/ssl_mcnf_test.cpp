// The configuration file's TLS sections: the "system_default" section at
// context creation, with and without configuration diagnostics, and named
// sections applied to contexts and connections.
#include "ssl_cert_fixtures.h"
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_conf.h"

#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/provider.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_conf.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

using ssl_cert_test::Pki;

// Hands the pointer's reference back through SSL_CTX_release. The tests declare the library
// context before the contexts made from it, so reverse destruction order releases those contexts
// first and frees the library context last.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
struct LibFree {
    void operator()(KVRL_LIB_CTX *c) const { KVRL_LIB_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using LibPtr = std::unique_ptr<KVRL_LIB_CTX, LibFree>;

// The oldest queued error's reason and data text, then an empty queue.
struct Queued {
    int reason = 0;
    std::string data;
};
// Copies the data text into the result before clearing the queue, so the returned value does not
// depend on the library's error storage. An entry without data text gives an empty string.
Queued take_oldest() {
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags);
    Queued q{ERR_CODE_REASON(code), data != nullptr ? data : ""};
    ERR_clear_all();
    return q;
}

// Gives each test a fresh directory for its configuration and key files and starts it with an
// empty error queue.
class ConfModule : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template must be a writable array,
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kovrel_mcnf_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ERR_clear_all();
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        (void)std::system(cmd.c_str());
    }
    // A library context with the configuration text loaded.
    LibPtr load(const std::string &text) {
        const std::string file = dir_ + "/kovrel.cnf";
        // The stream is a temporary: it is destroyed at the end of this statement, which flushes
        // and closes the file before the loader opens it.
        std::ofstream(file) << text;
        LibPtr lib(KVRL_LIB_CTX_new());
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and this
        // method has to return one.
        EXPECT_NE(lib, nullptr);
        EXPECT_GT(CONF_modules_load_path_ex(lib.get(), file.c_str(), nullptr, 0), 0);
        // Drops what loading may have queued, so the tests' checks for an empty queue cover only
        // context creation and later calls.
        ERR_clear_all();
        return lib;
    }
    // The diagnostics line has to come first: it belongs to the unnamed section at the top, before
    // [mods] opens. From there names lead on: kovrel_conf gives [mods], its ssl_conf gives [tls],
    // and an entry there such as system_default = sys gives [sys]. The callers supply [tls]
    // themselves.
    static std::string with_sections(const std::string &diag, const std::string &sections) {
        return diag + "kovrel_conf = mods\n[mods]\nssl_conf = tls\n" + sections;
    }
    std::string dir_;
};

TEST_F(ConfModule, SystemDefaultAppliesAtContextCreation) {
    LibPtr lib = load(with_sections("",
                                    "[tls]\nsystem_default = sys\n[sys]\nMinProtocol = TLSv1.2\n"
                                    "Options = -SessionTicket\nCipherString = AES128-SHA\n"));
    CtxPtr ctx(SSL_CTX_new_ex(lib.get(), nullptr, TLS_generic_method()));
    ASSERT_NE(ctx, nullptr);
    // The same control returns 0 below for the context without a TLS section, so the value here
    // comes from MinProtocol.
    EXPECT_EQ(static_cast<uint32_t>(TLS1_2_VERSION), SSL_CTX_control(ctx.get(), 130, 0, nullptr));
    // The minus before SessionTicket turns tickets off, which shows as the NO_TICKET bit being
    // set.
    EXPECT_NE(0u, SSL_CTX_get_option_bits(ctx.get()) & SSL_OPTION_NO_TICKET);
    EXPECT_EQ(0u, ERR_peek_oldest_code());

    // A context of another library context without any TLS section.
    LibPtr plain = load("[other]\nx = y\n");
    CtxPtr ctx2(SSL_CTX_new_ex(plain.get(), nullptr, TLS_generic_method()));
    ASSERT_NE(ctx2, nullptr);
    EXPECT_EQ(0u, SSL_CTX_control(ctx2.get(), 130, 0, nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(ConfModule, BadSystemDefaultFailsOnlyWithDiagnostics) {
    // The unknown command stands before MinProtocol, so finding TLS 1.2 afterwards shows that the
    // run went on past the failure.
    const std::string sections = "[tls]\nsystem_default = sys\n[sys]\nNoSuchCommand = 1\nMinProtocol = TLSv1.2\n";
    LibPtr quiet = load(with_sections("", sections));
    CtxPtr ctx(SSL_CTX_new_ex(quiet.get(), nullptr, TLS_generic_method()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(0u, ERR_peek_oldest_code()) << "errors of the system section are dropped";
    EXPECT_EQ(static_cast<uint32_t>(TLS1_2_VERSION), SSL_CTX_control(ctx.get(), 130, 0, nullptr))
        << "the commands around the bad one apply";

    LibPtr strict = load(with_sections("config_diagnostics = 1\n", sections));
    EXPECT_EQ(nullptr, SSL_CTX_new_ex(strict.get(), nullptr, TLS_generic_method()));
    // Creation queues its own reason after the command's, so the newest entry names the failed
    // section and the oldest the cause. This peek must come before take_oldest, which empties the
    // queue.
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), SSL_R_ERROR_IN_SYSTEM_DEFAULT_CONFIG);
    const Queued first = take_oldest();
    EXPECT_EQ(SSL_R_UNKNOWN_CMD_NAME, first.reason);
    EXPECT_EQ("cmd=NoSuchCommand", first.data);

    // The same through the call context creation makes.
    KVRL_LIB_CTX_set_conf_diagnostics(strict.get(), 0);
    // Diagnostics are off for this creation, since with them on no context would come back to
    // apply the section to.
    CtxPtr made(SSL_CTX_new_ex(strict.get(), nullptr, TLS_generic_method()));
    ASSERT_NE(made, nullptr);
    // The setting counts when a section is applied, not when the file is loaded, so switching it
    // back on makes the direct call report the error.
    KVRL_LIB_CTX_set_conf_diagnostics(strict.get(), 1);
    EXPECT_EQ(0, ssl_ctx_apply_system_section(made.get()));
    EXPECT_EQ(SSL_R_UNKNOWN_CMD_NAME, take_oldest().reason);
}

TEST_F(ConfModule, NamedSections) {
    ASSERT_TRUE(Pki::get().ok());
    // One file holds the certificate followed by its key, which lets a section with just a
    // Certificate command complete the pair.
    const std::string both = dir_ + "/p256-with-key.pem";
    std::ofstream(both) << Pki::get().text("p256.pem") << Pki::get().text("p256.key");
    LibPtr lib = load(with_sections("",
                                    "[tls]\nserver = srv\nclient = cli\nkeyed = keyed_sect\n"
                                    "[srv]\nNumTickets = 5\nOptions = ServerPreference\n"
                                    "[cli]\nVerifyMode = Peer\n"
                                    "[keyed_sect]\nCertificate = " +
                                        both + "\n"));
    CtxPtr server(SSL_CTX_new_ex(lib.get(), nullptr, TLS_server_role_method()));
    ASSERT_NE(server, nullptr);
    // The name is looked up among the entries of [tls], so "server" leads to [srv]; the target
    // section's own name is not what a caller passes.
    EXPECT_EQ(1, SSL_CTX_config_section(server.get(), "server"));
    EXPECT_EQ(5u, SSL_CTX_get_ticket_count(server.get()));
    EXPECT_NE(0u, SSL_CTX_get_option_bits(server.get()) & SSL_OPTION_SERVER_PREFERENCE);
    // "Peer" is the client's word: the server's section run fails on it.
    EXPECT_EQ(0, SSL_CTX_config_section(server.get(), "client"));
    // Without this the failed run's errors would still be queued at the empty-queue check after
    // the keyed section.
    ERR_clear_all();

    CtxPtr client(SSL_CTX_new_ex(lib.get(), nullptr, TLS_client_role_method()));
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(0, SSL_CTX_config_section(client.get(), "server")) << "NumTickets is the server's";
    ERR_clear_all();
    SslPtr s(SSL_new(client.get()));
    ASSERT_NE(s, nullptr);
    // Applied to the connection alone: VerifyMode changes there, while the context it came from
    // keeps SSL_VERIFY_NONE.
    EXPECT_EQ(1, SSL_config_section(s.get(), "client"));
    EXPECT_EQ(SSL_VERIFY_PEER, SSL_get_peer_verify_mode(s.get()));
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_peer_verify_mode(client.get()));

    // Outside system mode a certificate without its key gets it from the
    // certificate file.
    EXPECT_EQ(1, SSL_CTX_config_section(server.get(), "keyed"));
    EXPECT_EQ(1, SSL_CTX_check_private_key(server.get()));
    EXPECT_EQ(0u, ERR_peek_oldest_code());

    // A name with no entry in [tls] fails and is quoted in the data text; a null name gives the
    // same reason with a fixed text instead.
    EXPECT_EQ(0, SSL_CTX_config_section(server.get(), "nosuch"));
    Queued q = take_oldest();
    EXPECT_EQ(SSL_R_INVALID_CONFIGURATION_NAME, q.reason);
    EXPECT_EQ("name=nosuch", q.data);
    EXPECT_EQ(0, SSL_CTX_config_section(server.get(), nullptr));
    q = take_oldest();
    EXPECT_EQ(SSL_R_INVALID_CONFIGURATION_NAME, q.reason);
    EXPECT_EQ("name not specified (name == NULL)", q.data);
    // With neither a connection nor a context to configure, the call fails on the missing objects
    // and not on the name.
    EXPECT_EQ(0, ssl_do_config(nullptr, nullptr, "server", 0));
    EXPECT_EQ(ERR_CODE_REASON(ERR_R_PASSED_NULL_PARAMETER), take_oldest().reason);
}

}  // namespace
