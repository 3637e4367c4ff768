// Configuration commands: every switch and value command by name, mode,
// prefix and role, its effect read back from the context or connection,
// the refusals; the argument-vector form and the finishing step.
#include "ssl_cert_fixtures.h"
#include "ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/ssl_cert.h"
#include "ssl/ssl_local.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>
#include <kovrel/ssl_cipher.h>
#include <kovrel/ssl_conf.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

using ssl_cert_test::Pki;
using ssl_test::Reason;
using ssl_test::take_reason;

// The three deleters let unique_ptr release the library's objects, so a test that stops at a
// failed ASSERT leaks nothing.
struct CtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_release(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_release(s); }
};
struct StateFree {
    void operator()(SSL_CONF_STATE *c) const { SSL_CONF_STATE_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using StatePtr = std::unique_ptr<SSL_CONF_STATE, StateFree>;

// For commands whose role does not matter. It is not the same as giving no role: without one, even
// an option open to both sides is refused, as a row of the "Options" list shows.
constexpr uint32_t kBoth = SSL_CONF_FLAG_CLIENT | SSL_CONF_FLAG_SERVER;
// What "bugs" and "Bugs" set: the workarounds of old peers' bugs.
constexpr uint64_t kBugWorkarounds =
    SSL_OPTION_ECDSA_CLIENT_WORKAROUND | SSL_OPTION_NO_EMPTY_FRAGMENTS | SSL_OPTION_GOST_EXTENSION_COMPAT;

// The oldest queued error's data text (empty without one), then an empty
// queue.
std::string oldest_data() {
    const char *data = nullptr;
    int flags = 0;
    (void)ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags);
    // The text is copied before the queue is cleared, so the result does not depend on memory that
    // belongs to the queue.
    std::string text = data != nullptr ? data : "";
    ERR_clear_all();
    return text;
}

// Gives each test a fresh context and configuration state. Commands run through the state, and
// their effect is read back from the context.
class ConfCmd : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_.reset(SSL_CTX_create(TLS_generic_method()));
        ASSERT_NE(ctx_, nullptr);
        cctx_.reset(SSL_CONF_STATE_new());
        ASSERT_NE(cctx_, nullptr);
        // Several tests require an empty error queue at their end, so nothing queued while the
        // objects were made may remain.
        ERR_clear_all();
    }
    // A state in the given mode and flags aimed at the context.
    SSL_CONF_STATE *state(uint32_t flags) {
        // Replaces the previous state, so a pointer from an earlier call is dead after this one,
        // and that state's prefix, flags and collected CA names are gone. The fixture owns the
        // result, so callers must not free it.
        cctx_.reset(SSL_CONF_STATE_new());
        SSL_CONF_STATE_set_flags(cctx_.get(), flags);
        SSL_CONF_STATE_set_ssl_ctx(cctx_.get(), ctx_.get());
        return cctx_.get();
    }
    // Runs one file-mode command on a new state. The results used throughout are 2 for a command
    // that took its value, 1 for a switch, 0 for a refused value, -2 for a name unknown in this
    // mode, role or flags, and -3 for a missing value. Passing extra replaces the default, so the
    // certificate flag has to be given again where it is needed.
    int file_cmd(const char *name, const char *value, uint32_t extra = kBoth | SSL_CONF_FLAG_CERTIFICATE) {
        return SSL_CONF_cmd(state(SSL_CONF_FLAG_FILE | extra), name, value);
    }
    uint64_t options() const { return SSL_CTX_get_option_bits(ctx_.get()); }
    // Adding option bits does not remove any, so all are cleared first. Afterwards the word is
    // exactly v, whatever defaults the context was created with.
    void set_options(uint64_t v) {
        SSL_CTX_remove_option_bits(ctx_.get(), ~0ULL);
        SSL_CTX_add_option_bits(ctx_.get(), v);
    }
    std::string path(const std::string &n) const { return Pki::get().path(n); }
    // Declared before the state, so it is destroyed after it, and the state does not outlive the
    // context it is aimed at.
    CtxPtr ctx_;
    StatePtr cctx_;
};

// Every switch: command-line name only, its bit set (or cleared), and the
// role it is limited to.
TEST_F(ConfCmd, EverySwitchSetsOrClearsItsBit) {
    enum Role { either, server, client };
    struct Case {
        const char *name;
        Role role;
        // True for a switch that removes its bit, such as "comp", which takes away the bit that
        // "no_comp" sets.
        bool clears;
        // Zero for "ecdh_single", which is accepted but must leave the options unchanged.
        uint64_t bit;
        // True when the bit lives in the certificate settings' cert_flags and not in the option
        // word. "strict" is the one such switch.
        bool cert_flag;
    };
    const Case cases[] = {
        {"no_ssl3", either, false, SSL_OPTION_NO_SSL3, false},
        {"no_tls1", either, false, SSL_OPTION_NO_TLS1, false},
        {"no_tls1_1", either, false, SSL_OPTION_NO_TLS1_1, false},
        {"no_tls1_2", either, false, SSL_OPTION_NO_TLS1_2, false},
        {"no_tls1_3", either, false, SSL_OPTION_NO_TLS1_3, false},
        {"bugs", either, false, kBugWorkarounds, false},
        {"no_comp", either, false, SSL_OPTION_NO_COMPRESSION, false},
        {"comp", either, true, SSL_OPTION_NO_COMPRESSION, false},
        {"no_tx_cert_comp", either, false, SSL_OPTION_NO_TX_CERT_COMPRESSION, false},
        {"tx_cert_comp", either, true, SSL_OPTION_NO_TX_CERT_COMPRESSION, false},
        {"no_rx_cert_comp", either, false, SSL_OPTION_NO_RX_CERT_COMPRESSION, false},
        {"rx_cert_comp", either, true, SSL_OPTION_NO_RX_CERT_COMPRESSION, false},
        {"ecdh_single", server, false, 0, false},
        {"no_ticket", either, false, SSL_OPTION_NO_TICKET, false},
        {"serverpref", server, false, SSL_OPTION_SERVER_PREFERENCE, false},
        {"legacy_renegotiation", either, false, SSL_OPTION_LEGACY_RENEGOTIATION, false},
        {"client_renegotiation", server, false, SSL_OPTION_CLIENT_RENEGOTIATION, false},
        {"legacy_server_connect", client, false, SSL_OPTION_LEGACY_SERVER_CONNECT, false},
        {"no_renegotiation", either, false, SSL_OPTION_NO_RENEGOTIATION, false},
        {"no_resumption_on_reneg", server, false, SSL_OPTION_NO_RESUMPTION_ON_RENEGOTIATION, false},
        {"no_legacy_server_connect", client, true, SSL_OPTION_LEGACY_SERVER_CONNECT, false},
        {"allow_no_dhe_kex", either, false, SSL_OPTION_ALLOW_NO_DHE_KEX, false},
        {"prefer_no_dhe_kex", either, false, SSL_OPTION_PREFER_NO_DHE_KEX, false},
        {"prioritize_chacha", server, false, SSL_OPTION_PRIORITIZE_CHACHA, false},
        {"strict", either, false, kvrl::ssl::cert_flag_strict, true},
        {"no_middlebox", either, true, SSL_OPTION_MIDDLEBOX_COMPAT, false},
        {"anti_replay", server, true, SSL_OPTION_NO_ANTI_REPLAY, false},
        {"no_anti_replay", server, false, SSL_OPTION_NO_ANTI_REPLAY, false},
        {"no_etm", either, false, SSL_OPTION_NO_ENCRYPT_THEN_MAC, false},
        {"no_ems", either, false, SSL_OPTION_NO_EXTENDED_MASTER_SECRET, false},
        {"legacy_ec_point_formats", either, false, SSL_OPTION_LEGACY_EC_POINT_FORMATS, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dashed = std::string("-") + c.name;
        // The bit starts in the opposite state so that the change shows.
        const uint64_t start = c.clears ? c.bit : 0;
        if (c.cert_flag) {
            // Written through own_cert and read back through ctx_->cert further down, so both must
            // lead to the same settings.
            kvrl::ssl::own_cert(ctx_.get())->cert_flags = 0;
        } else {
            set_options(start);
        }
        EXPECT_EQ(1, SSL_CONF_cmd(state(SSL_CONF_FLAG_CMDLINE | kBoth), dashed.c_str(), nullptr));
        if (c.cert_flag) {
            EXPECT_EQ(c.bit, ctx_->cert->cert_flags);
        } else {
            // The whole word is compared, so a switch that touched any other bit fails too.
            // "no_comp" goes from 0 to its bit, "comp" from that bit to 0.
            EXPECT_EQ(c.clears ? 0 : c.bit, options());
        }
        // Asks the state made by the command above, which is still in command-line mode. The calls
        // after this one each make a new state.
        EXPECT_EQ(SSL_CONF_TYPE_NONE, SSL_CONF_cmd_value_kind(cctx_.get(), dashed.c_str()));
        // Switches have no file names.
        EXPECT_EQ(-2, SSL_CONF_cmd(state(SSL_CONF_FLAG_FILE | kBoth), c.name, nullptr));
        // Without the dash a command-line name is not one.
        EXPECT_EQ(-2, SSL_CONF_cmd(state(SSL_CONF_FLAG_CMDLINE | kBoth), c.name, nullptr));
        // A role-limited switch is unknown to the other role.
        const int client_result = c.role == server ? -2 : 1;
        const int server_result = c.role == client ? -2 : 1;
        EXPECT_EQ(client_result,
                  SSL_CONF_cmd(state(SSL_CONF_FLAG_CMDLINE | SSL_CONF_FLAG_CLIENT), dashed.c_str(), nullptr));
        EXPECT_EQ(server_result,
                  SSL_CONF_cmd(state(SSL_CONF_FLAG_CMDLINE | SSL_CONF_FLAG_SERVER), dashed.c_str(), nullptr));
    }
    // All the -2 results above must have queued nothing, because no state here has the flag to
    // show errors.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Every value command: its file and command-line names, the value type,
// the role and certificate limits.
TEST_F(ConfCmd, EveryValueCommandByNameTypeAndLimit) {
    // What a command needs besides its name: the server role, the certificate flag, both, or
    // nothing.
    enum Limit { none, server, cert, cert_server };
    struct Case {
        const char *file;
        const char *cmdline;  // null: none
        Limit limit;
        // The kind of value the command reports. A query for a command that is not available gives
        // 0 instead.
        int type;
    };
    const Case cases[] = {
        {"SignatureAlgorithms", "sigalgs", none, SSL_CONF_TYPE_STRING},
        {"ClientSignatureAlgorithms", "client_sigalgs", none, SSL_CONF_TYPE_STRING},
        {"Curves", "curves", none, SSL_CONF_TYPE_STRING},
        {"Groups", "groups", none, SSL_CONF_TYPE_STRING},
        {"ECDHParameters", "named_curve", server, SSL_CONF_TYPE_STRING},
        {"CipherString", "cipher", none, SSL_CONF_TYPE_STRING},
        {"Ciphersuites", "ciphersuites", none, SSL_CONF_TYPE_STRING},
        {"Protocol", nullptr, none, SSL_CONF_TYPE_STRING},
        {"MinProtocol", "min_protocol", none, SSL_CONF_TYPE_STRING},
        {"MaxProtocol", "max_protocol", none, SSL_CONF_TYPE_STRING},
        {"Options", nullptr, none, SSL_CONF_TYPE_STRING},
        {"VerifyMode", nullptr, none, SSL_CONF_TYPE_STRING},
        {"Certificate", "cert", cert, SSL_CONF_TYPE_FILE},
        {"PrivateKey", "key", cert, SSL_CONF_TYPE_FILE},
        {"ServerInfoFile", nullptr, cert_server, SSL_CONF_TYPE_FILE},
        {"ChainCAPath", "chainCApath", cert, SSL_CONF_TYPE_DIR},
        {"ChainCAFile", "chainCAfile", cert, SSL_CONF_TYPE_FILE},
        {"ChainCAStore", "chainCAstore", cert, SSL_CONF_TYPE_STORE},
        {"VerifyCAPath", "verifyCApath", cert, SSL_CONF_TYPE_DIR},
        {"VerifyCAFile", "verifyCAfile", cert, SSL_CONF_TYPE_FILE},
        {"VerifyCAStore", "verifyCAstore", cert, SSL_CONF_TYPE_STORE},
        {"RequestCAFile", "requestCAFile", cert, SSL_CONF_TYPE_FILE},
        {"ClientCAFile", nullptr, cert_server, SSL_CONF_TYPE_FILE},
        {"RequestCAPath", nullptr, cert, SSL_CONF_TYPE_DIR},
        {"ClientCAPath", nullptr, cert_server, SSL_CONF_TYPE_DIR},
        {"RequestCAStore", "requestCAStore", cert, SSL_CONF_TYPE_STORE},
        {"ClientCAStore", nullptr, cert_server, SSL_CONF_TYPE_STORE},
        {"DHParameters", "dhparam", cert_server, SSL_CONF_TYPE_FILE},
        {"RecordPadding", "record_padding", none, SSL_CONF_TYPE_STRING},
        {"NumTickets", "num_tickets", server, SSL_CONF_TYPE_STRING},
    };
    const uint32_t all = kBoth | SSL_CONF_FLAG_CERTIFICATE;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // The kind query obeys the same mode, role and certificate rules as running the command,
        // so the limits can be tested here without valid values or files.
        EXPECT_EQ(c.type, SSL_CONF_cmd_value_kind(state(SSL_CONF_FLAG_FILE | all), c.file));
        // File names ignore letter case.
        std::string upper = c.file;
        for (char &ch : upper) {
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(c.type, SSL_CONF_cmd_value_kind(cctx_.get(), upper.c_str()));
        // Command-line names are exact and carry the dash.
        const std::string dashed = c.cmdline != nullptr ? std::string("-") + c.cmdline : std::string("-") + c.file;
        EXPECT_EQ(c.cmdline != nullptr ? c.type : 0,
                  SSL_CONF_cmd_value_kind(state(SSL_CONF_FLAG_CMDLINE | all), dashed.c_str()));
        // A value command without a value.
        EXPECT_EQ(-3, SSL_CONF_cmd(state(SSL_CONF_FLAG_FILE | all), c.file, nullptr));
        const bool server_only = c.limit == server || c.limit == cert_server;
        const bool needs_cert = c.limit == cert || c.limit == cert_server;
        // The certificate flag is present and the server role is not, so just the role limit can
        // hide the command. The next check has both roles but no certificate flag. "NumTickets" is
        // hidden here and visible there, "Certificate" the other way round, and "DHParameters" is
        // hidden in both.
        EXPECT_EQ(server_only ? 0 : c.type,
                  SSL_CONF_cmd_value_kind(state(SSL_CONF_FLAG_FILE | SSL_CONF_FLAG_CLIENT | SSL_CONF_FLAG_CERTIFICATE),
                                          c.file));
        EXPECT_EQ(needs_cert ? 0 : c.type, SSL_CONF_cmd_value_kind(state(SSL_CONF_FLAG_FILE | kBoth), c.file));
    }
}

TEST_F(ConfCmd, NamesPrefixesAndModes) {
    // In file mode letter case is ignored; in command-line mode the name is
    // exact, with its dash or the prefix.
    EXPECT_EQ(2, file_cmd("cipherstring", "AES128-SHA"));
    EXPECT_EQ(2, SSL_CONF_cmd(state(SSL_CONF_FLAG_CMDLINE | kBoth), "-cipher", "AES128-SHA"));
    // From here on the same state is used again through cctx_. Calling state() would drop the
    // prefix set below.
    EXPECT_EQ(-2, SSL_CONF_cmd(cctx_.get(), "-Cipher", "AES128-SHA"));
    // A dash with nothing after it names no command, and neither does the bare prefix further
    // down.
    EXPECT_EQ(-2, SSL_CONF_cmd(cctx_.get(), "-", "AES128-SHA"));
    EXPECT_EQ(-2, SSL_CONF_cmd(cctx_.get(), "-Options", "SessionTicket")) << "no command-line name";
    // The prefix takes the place of the dash, which is why "-cipher" is unknown until the prefix
    // is removed.
    ASSERT_EQ(1, SSL_CONF_STATE_set1_prefix(cctx_.get(), "ssl_"));
    EXPECT_EQ(2, SSL_CONF_cmd(cctx_.get(), "ssl_cipher", "AES128-SHA"));
    EXPECT_EQ(-2, SSL_CONF_cmd(cctx_.get(), "SSL_cipher", "AES128-SHA"));
    EXPECT_EQ(-2, SSL_CONF_cmd(cctx_.get(), "-cipher", "AES128-SHA"));
    EXPECT_EQ(-2, SSL_CONF_cmd(cctx_.get(), "ssl_", "AES128-SHA"));
    // File mode compares the prefix ignoring letter case.
    SSL_CONF_STATE_clear_flags(cctx_.get(), SSL_CONF_FLAG_CMDLINE);
    // The command-line bit had to be cleared first. While it is set, a request for file mode is
    // ignored, as the end of this test shows.
    SSL_CONF_STATE_set_flags(cctx_.get(), SSL_CONF_FLAG_FILE);
    EXPECT_EQ(2, SSL_CONF_cmd(cctx_.get(), "SSL_CipherString", "AES128-SHA"));
    // A null prefix removes the current one, and plain file names work again.
    ASSERT_EQ(1, SSL_CONF_STATE_set1_prefix(cctx_.get(), nullptr));
    EXPECT_EQ(2, SSL_CONF_cmd(cctx_.get(), "CipherString", "AES128-SHA"));

    // The mode the state is in keeps the other mode's bit out.
    SSL_CONF_STATE *c = state(SSL_CONF_FLAG_CMDLINE);
    // Both flag functions return the flags that are then in force. The file bit is dropped, the
    // server bit is added, and clearing the command-line bit below leaves the server bit alone.
    EXPECT_EQ(SSL_CONF_FLAG_CMDLINE | SSL_CONF_FLAG_SERVER,
              SSL_CONF_STATE_set_flags(c, SSL_CONF_FLAG_FILE | SSL_CONF_FLAG_SERVER));
    EXPECT_EQ(SSL_CONF_FLAG_SERVER, SSL_CONF_STATE_clear_flags(c, SSL_CONF_FLAG_CMDLINE));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(ConfCmd, ErrorsAreReportedOnlyWhenAsked) {
    // A null name is reported even though this state has no flags at all, unlike the refusals
    // below, which queue their own error on request.
    EXPECT_EQ(0, SSL_CONF_cmd(cctx_.get(), nullptr, "x"));
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_INVALID_NULL_CMD_NAME}));

    EXPECT_EQ(-2, file_cmd("NoSuchCommand", "x"));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // The queue is not examined after this one, just emptied, so that the checks that follow start
    // clean.
    EXPECT_EQ(0, file_cmd("CipherString", "NOT-A-SUITE"));
    ERR_clear_all();

    // Leaves out the certificate flag on purpose, which the "PrivateKey" check below relies on.
    const uint32_t shown = kBoth | SSL_CONF_FLAG_SHOW_ERRORS;
    EXPECT_EQ(-2, file_cmd("NoSuchCommand", "x", shown));
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), SSL_R_UNKNOWN_CMD_NAME);
    // The code is peeked at before this call because oldest_data empties the queue. With a single
    // error queued, the newest and the oldest are the same entry.
    EXPECT_EQ("cmd=NoSuchCommand", oldest_data());
    // Version names are matched exactly here, so the lower-case spelling is a bad value. The
    // "Protocol" list, by contrast, accepts "tlsv1.3".
    EXPECT_EQ(0, file_cmd("MinProtocol", "tlsv1.2", shown));
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), SSL_R_BAD_VALUE);
    EXPECT_EQ("cmd=MinProtocol, value=tlsv1.2", oldest_data());
    // Without certificate commands the key command is not there at all.
    EXPECT_EQ(-2, file_cmd("PrivateKey", path("p256.key").c_str(), shown));
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), SSL_R_UNKNOWN_CMD_NAME);
    ERR_clear_all();
    // A missing value is reported as a bad one, with an empty value text.
    EXPECT_EQ(-3, file_cmd("CipherString", nullptr, shown));
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), SSL_R_BAD_VALUE);
    EXPECT_EQ("cmd=CipherString, value=", oldest_data());
    EXPECT_EQ(-3, file_cmd("CipherString", nullptr));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(ConfCmd, ListCommands) {
    // "Protocol": -ALL turns every version off, then one back on.
    set_options(0);
    // The items work from left to right: -ALL sets every NO bit and TLSv1.2 then clears its own.
    // The space after the comma is accepted.
    EXPECT_EQ(2, file_cmd("Protocol", "-ALL, TLSv1.2"));
    EXPECT_EQ(SSL_OPTION_NO_SSL3 | SSL_OPTION_NO_TLS1 | SSL_OPTION_NO_TLS1_1 | SSL_OPTION_NO_TLS1_3, options());
    // Works on top of the result above, because the options live in the context and survive the
    // new state that file_cmd makes. Only what this name stands for is switched back on.
    EXPECT_EQ(2, file_cmd("Protocol", "tlsv1.3"));
    EXPECT_EQ(0u, options() & SSL_OPTION_NO_TLS1_3);
    EXPECT_EQ(0, file_cmd("Protocol", "TLSv9"));
    EXPECT_EQ(0, file_cmd("Protocol", ""));

    struct Case {
        const char *value;
        uint32_t role;
        int result;
        // Option word before the command. Rows that should clear a bit start with it set, so that
        // the change can be seen.
        uint64_t start;
        uint64_t expect;
    };
    // Some names describe a feature whose option bit turns it off, so "-SessionTicket" sets the
    // NO_TICKET bit and "SessionTicket" clears it. In "SessionTicket,,Bugs" the empty item ends
    // the list with a failure, and the workaround bits of the item after it are not set.
    const Case cases[] = {
        {"-SessionTicket", kBoth, 2, 0, SSL_OPTION_NO_TICKET},
        {"SessionTicket", kBoth, 2, SSL_OPTION_NO_TICKET, 0},
        {"+SessionTicket", kBoth, 2, SSL_OPTION_NO_TICKET, 0},
        {"Bugs", kBoth, 2, 0, kBugWorkarounds},
        {"-EmptyFragments,-Compression", kBoth, 2, 0, SSL_OPTION_NO_EMPTY_FRAGMENTS | SSL_OPTION_NO_COMPRESSION},
        {"ServerPreference,PrioritizeChaCha", SSL_CONF_FLAG_SERVER, 2, 0,
         SSL_OPTION_SERVER_PREFERENCE | SSL_OPTION_PRIORITIZE_CHACHA},
        {"ServerPreference", SSL_CONF_FLAG_CLIENT, 0, 0, 0},
        {"NoResumptionOnRenegotiation", SSL_CONF_FLAG_SERVER, 2, 0, SSL_OPTION_NO_RESUMPTION_ON_RENEGOTIATION},
        {"DHSingle,ECDHSingle", SSL_CONF_FLAG_SERVER, 2, 0, 0},
        {"UnsafeLegacyRenegotiation,UnsafeLegacyServerConnect,ClientRenegotiation", kBoth, 2, 0,
         SSL_OPTION_LEGACY_RENEGOTIATION | SSL_OPTION_LEGACY_SERVER_CONNECT | SSL_OPTION_CLIENT_RENEGOTIATION},
        {"-EncryptThenMac", kBoth, 2, 0, SSL_OPTION_NO_ENCRYPT_THEN_MAC},
        {"NoRenegotiation,AllowNoDHEKEX,PreferNoDHEKEX", kBoth, 2, 0,
         SSL_OPTION_NO_RENEGOTIATION | SSL_OPTION_ALLOW_NO_DHE_KEX | SSL_OPTION_PREFER_NO_DHE_KEX},
        {"-MiddleboxCompat", kBoth, 2, SSL_OPTION_MIDDLEBOX_COMPAT, 0},
        {"-AntiReplay", kBoth, 2, 0, SSL_OPTION_NO_ANTI_REPLAY},
        {"-ExtendedMasterSecret,-CANames", kBoth, 2, 0, SSL_OPTION_NO_EXTENDED_MASTER_SECRET | SSL_OPTION_NO_CA_NAMES},
        {"KTLS,KTLSTxZerocopySendfile,IgnoreUnexpectedEOF,LegacyECPointFormats", kBoth, 2, 0,
         SSL_OPTION_KTLS | SSL_OPTION_KTLS_TX_ZEROCOPY_SENDFILE | SSL_OPTION_IGNORE_UNEXPECTED_EOF |
             SSL_OPTION_LEGACY_EC_POINT_FORMATS},
        {"-TxCertificateCompression,-RxCertificateCompression", kBoth, 2, 0,
         SSL_OPTION_NO_TX_CERT_COMPRESSION | SSL_OPTION_NO_RX_CERT_COMPRESSION},
        {"sessionticket", kBoth, 2, SSL_OPTION_NO_TICKET, 0},
        {"SessionTickets", kBoth, 0, 0, 0},
        {"SessionTicket,,Bugs", kBoth, 0, 0, 0},
        // Without a role no entry applies.
        {"SessionTicket", 0, 0, SSL_OPTION_NO_TICKET, SSL_OPTION_NO_TICKET},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        set_options(c.start);
        EXPECT_EQ(c.result, file_cmd("Options", c.value, c.role));
        EXPECT_EQ(c.expect, options());
    }
    // StrictCertCheck changes the certificate flags and not the option word, so it cannot go in
    // the table above.
    kvrl::ssl::own_cert(ctx_.get())->cert_flags = 0;
    EXPECT_EQ(2, file_cmd("Options", "StrictCertCheck"));
    EXPECT_EQ(kvrl::ssl::cert_flag_strict, ctx_->cert->cert_flags);
    EXPECT_EQ(2, file_cmd("Options", "-StrictCertCheck"));
    EXPECT_EQ(0u, ctx_->cert->cert_flags);

    struct Mode {
        const char *value;
        uint32_t role;
        int result;
        int expect;
    };
    // Each name adds or removes its whole set of bits. "Require" adds the peer bit and the one
    // that fails without a certificate, and "-Peer" then takes the first away and leaves the
    // second. "Peer" belongs to the client and the other names here to the server, so a name used
    // in the wrong role gives 0 and the mode stays unset.
    const Mode modes[] = {
        {"Peer", SSL_CONF_FLAG_CLIENT, 2, SSL_VERIFY_PEER},
        {"Peer", SSL_CONF_FLAG_SERVER, 0, 0},
        {"Request", SSL_CONF_FLAG_SERVER, 2, SSL_VERIFY_PEER},
        {"Require", SSL_CONF_FLAG_SERVER, 2, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
        {"Once", SSL_CONF_FLAG_SERVER, 2, SSL_VERIFY_PEER | SSL_VERIFY_CLIENT_ONCE},
        {"RequestPostHandshake", SSL_CONF_FLAG_SERVER, 2, SSL_VERIFY_PEER | SSL_VERIFY_POST_HANDSHAKE},
        {"RequirePostHandshake", SSL_CONF_FLAG_SERVER, 2,
         SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_POST_HANDSHAKE},
        {"Require,-Peer", kBoth, 2, SSL_VERIFY_FAIL_IF_NO_PEER_CERT},
        {"Require", SSL_CONF_FLAG_CLIENT, 0, 0},
    };
    for (const Mode &m : modes) {
        SCOPED_TRACE(m.value);
        // The commands change the bits already there, so the mode must go back to none before each
        // row.
        SSL_CTX_set_peer_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
        EXPECT_EQ(m.result, file_cmd("VerifyMode", m.value, m.role));
        EXPECT_EQ(m.expect, SSL_CTX_get_peer_verify_mode(ctx_.get()));
    }
}

TEST_F(ConfCmd, ProtocolBounds) {
    struct Case {
        const char *cmd;
        const char *value;
        int result;
        // For both bounds, 0 means that none is set. Rows that are refused or ignored expect 0
        // twice.
        uint32_t min;
        uint32_t max;
    };
    const Case cases[] = {
        {"MinProtocol", "TLSv1.2", 2, TLS1_2_VERSION, 0},
        {"MaxProtocol", "TLSv1.3", 2, 0, TLS1_3_VERSION},
        {"MinProtocol", "None", 2, 0, 0},
        {"MinProtocol", "tlsv1.2", 0, 0, 0},
        {"MaxProtocol", "TLSv1.4", 0, 0, 0},
        {"MinProtocol", "DTLSv1.2", 2, 0, 0},  // a DTLS version leaves a TLS context alone
        {"MinProtocol", "SSLv3", 0, 0, 0},     // a name, but no version this library speaks
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.value);
        // Both bounds are cleared, so that a row also shows that its command leaves the other
        // bound alone.
        ctx_->min_proto_version = 0;
        ctx_->max_proto_version = 0;
        EXPECT_EQ(c.result, file_cmd(c.cmd, c.value));
        // Control command 130 reads back the lower bound and 131 the upper one.
        EXPECT_EQ(c.min, SSL_CTX_control(ctx_.get(), 130, 0, nullptr));
        EXPECT_EQ(c.max, SSL_CTX_control(ctx_.get(), 131, 0, nullptr));
    }
    // A context of one version accepts a bound and keeps its own.
    CtxPtr only12(SSL_CTX_create(ssl_test::method(kvrl::ssl::m_tls12_server)));
    ASSERT_NE(only12, nullptr);
    SSL_CONF_STATE *c = state(SSL_CONF_FLAG_FILE | SSL_CONF_FLAG_SERVER);
    // Replaces the target that state() set, so the command reaches the context with the single
    // version and not the fixture's.
    SSL_CONF_STATE_set_ssl_ctx(c, only12.get());
    EXPECT_EQ(2, SSL_CONF_cmd(c, "MinProtocol", "TLSv1.2"));
    // The command above reported success, yet no bound was stored.
    EXPECT_EQ(0u, SSL_CTX_control(only12.get(), 130, 0, nullptr));
    // Without a target there is no method to check against.
    SSL_CONF_STATE_set_ssl_ctx(c, nullptr);
    // Unlike "CipherString", which passes without a target, a version bound is refused then, even
    // with a valid name.
    EXPECT_EQ(0, SSL_CONF_cmd(c, "MinProtocol", "TLSv1.2"));
}

TEST_F(ConfCmd, SuiteGroupAndSignatureLists) {
    EXPECT_EQ(2, file_cmd("SignatureAlgorithms", "ECDSA+SHA256:rsa_pss_rsae_sha256"));
    // The counts show how many algorithms were installed from the colon-separated list.
    EXPECT_EQ(2u, ctx_->cert->configured_sigalgs_count);
    EXPECT_EQ(0, file_cmd("SignatureAlgorithms", "NOPE+SHA1"));
    EXPECT_EQ(2, file_cmd("ClientSignatureAlgorithms", "ed25519"));
    EXPECT_EQ(1u, ctx_->cert->client_sigalgs_count);
    EXPECT_EQ(2, file_cmd("Groups", "P-256:X25519"));
    EXPECT_EQ(2u, ctx_->supported_groups_len);
    EXPECT_EQ(2, file_cmd("Curves", "P-384"));
    // Down from 2 to 1: "Curves" fills the same list as "Groups" and replaces what was there
    // instead of adding to it.
    EXPECT_EQ(1u, ctx_->supported_groups_len);
    EXPECT_EQ(0, file_cmd("Groups", "P-999"));

    // ECDHParameters: one group, or "automatic" meaning the default.
    EXPECT_EQ(2, file_cmd("ECDHParameters", "X25519"));
    EXPECT_EQ(1u, ctx_->supported_groups_len);
    // 0x001d is the registered number of X25519.
    EXPECT_EQ(ctx_->supported_groups[0], 0x001d);
    EXPECT_EQ(2, file_cmd("ECDHParameters", "+Automatic"));
    EXPECT_EQ(2, file_cmd("ECDHParameters", "automatic"));
    // The word depends on the mode: files say "automatic", in any letter case and with an optional
    // plus, while the command line says "auto".
    EXPECT_EQ(0, file_cmd("ECDHParameters", "auto"));
    EXPECT_EQ(0, file_cmd("ECDHParameters", "P-256:X25519"));
    EXPECT_EQ(2, SSL_CONF_cmd(state(SSL_CONF_FLAG_CMDLINE | kBoth), "-named_curve", "auto"));
    // The automatic choice is accepted without touching the list, so the X25519 installed above is
    // still there, and the refused values have not changed it either.
    EXPECT_EQ(ctx_->supported_groups[0], 0x001d) << "unchanged";

    EXPECT_EQ(2, file_cmd("CipherString", "AES128-SHA"));
    // The context's stack holds its TLS 1.3 suites together with those from the cipher string, so
    // one named suite gives this count plus one.
    const int n13 = KOVREL_sk_count(ctx_->tls13_suite_list);
    EXPECT_EQ(n13 + 1, KOVREL_sk_count(SSL_CTX_get_cipher_stack(ctx_.get())));
    // Refused for having no suite below TLS 1.3, but installed all the same.
    EXPECT_EQ(0, file_cmd("CipherString", "NOT-A-SUITE"));
    EXPECT_EQ(n13, KOVREL_sk_count(SSL_CTX_get_cipher_stack(ctx_.get())));
    EXPECT_EQ(2, file_cmd("Ciphersuites", "TLS_AES_128_GCM_SHA256"));
    // The list is replaced by the one suite named, whatever the default length was.
    EXPECT_EQ(1, KOVREL_sk_count(ctx_->tls13_suite_list));
    EXPECT_EQ(0, file_cmd("Ciphersuites", "TLS_NO_SUCH_SUITE"));
    ERR_clear_all();

    // Without a target lists are only checked where they can be.
    SSL_CONF_STATE *c = state(SSL_CONF_FLAG_FILE | kBoth);
    SSL_CONF_STATE_set_ssl_ctx(c, nullptr);
    // Signature algorithms are still parsed without a target, so a good list passes and a bad one
    // fails. Groups are refused outright, while a cipher string and "ECDHParameters" pass with
    // nothing to set.
    EXPECT_EQ(2, SSL_CONF_cmd(c, "SignatureAlgorithms", "ECDSA+SHA256"));
    EXPECT_EQ(0, SSL_CONF_cmd(c, "SignatureAlgorithms", "NOPE+SHA1"));
    EXPECT_EQ(0, SSL_CONF_cmd(c, "Groups", "P-256"));
    EXPECT_EQ(2, SSL_CONF_cmd(c, "CipherString", "whatever"));
    EXPECT_EQ(2, SSL_CONF_cmd(c, "ECDHParameters", "P-256"));
    ERR_clear_all();
}

TEST_F(ConfCmd, PaddingAndTickets) {
    struct Case {
        const char *value;
        int result;
        size_t block;
        size_t hs;
    };
    // One number sets both paddings, and two set the record and handshake values in turn. Hex and
    // a leading plus are accepted, and a second value of 1 is stored as 0. The limit is 16384, the
    // largest plaintext of a TLS record, so 16385 is refused. In "512,16385" the first value has
    // already been stored when the second is refused.
    const Case cases[] = {
        {"64", 2, 64, 64},
        {"64,512", 2, 64, 512},
        {"0x40,1", 2, 64, 0},
        {"64,", 0, 7, 7},
        {",64", 0, 7, 7},
        {"6x", 0, 7, 7},
        {"", 0, 7, 7},
        {"16385", 0, 7, 7},
        {"512,16385", 0, 512, 7},
        {"+64,+0x200", 2, 64, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Not an expected result in any accepted row, so finding 7 afterwards shows that the field
        // was not written.
        ctx_->block_padding = 7;
        ctx_->hs_padding = 7;
        EXPECT_EQ(c.result, file_cmd("RecordPadding", c.value));
        EXPECT_EQ(c.block, ctx_->block_padding);
        EXPECT_EQ(c.hs, ctx_->hs_padding);
    }
    struct Tickets {
        const char *value;
        int result;
        // Refused values expect 2, the count set before each command. Zero is a proper value and
        // must be stored as such.
        size_t count;
    };
    const Tickets tickets[] = {{"5", 2, 5}, {"0", 2, 0}, {"-1", 0, 2}, {"2x", 0, 2}, {"", 0, 2}, {"4294967295", 0, 2}};
    for (const Tickets &t : tickets) {
        SCOPED_TRACE(t.value);
        SSL_CTX_set_ticket_count(ctx_.get(), 2);
        EXPECT_EQ(t.result, file_cmd("NumTickets", t.value));
        EXPECT_EQ(t.count, SSL_CTX_get_ticket_count(ctx_.get()));
    }
    // The command belongs to the server, so for a client even a good value gives -2, an unknown
    // name, and not 0.
    EXPECT_EQ(-2, file_cmd("NumTickets", "5", SSL_CONF_FLAG_CLIENT));
    // Without a target these have nothing to set.
    SSL_CONF_STATE *c = state(SSL_CONF_FLAG_FILE | kBoth);
    SSL_CONF_STATE_set_ssl_ctx(c, nullptr);
    EXPECT_EQ(0, SSL_CONF_cmd(c, "RecordPadding", "64"));
    EXPECT_EQ(0, SSL_CONF_cmd(c, "NumTickets", "1"));
}

TEST_F(ConfCmd, CertificatesKeysAndStores) {
    // The remaining steps need the generated keys and certificates, so the test stops here if
    // these could not be made.
    ASSERT_TRUE(Pki::get().ok());
    EXPECT_EQ(2, file_cmd("Certificate", path("chain.pem").c_str()));
    EXPECT_NE(nullptr, SSL_CTX_get_own_certificate(ctx_.get()));
    EXPECT_EQ(0, file_cmd("Certificate", path("missing.pem").c_str()));
    EXPECT_EQ(2, file_cmd("PrivateKey", path("p256.key").c_str()));
    // Succeeds if the key loaded above belongs to the certificate loaded before it.
    EXPECT_EQ(1, SSL_CTX_check_private_key(ctx_.get()));
    // A PEM file that holds a certificate and no key is refused as a key file.
    EXPECT_EQ(0, file_cmd("PrivateKey", path("root.pem").c_str()));
    ERR_clear_all();

    struct Store {
        const char *cmd;
        std::string value;
        // Selects which of the two stores the command should fill: the one for verifying the peer
        // if true, the one for building our own chain if false.
        bool verify;
        int result;
    };
    const Store stores[] = {
        {"ChainCAFile", path("cas.pem"), false, 2},     {"ChainCAPath", Pki::get().path(""), false, 2},
        {"ChainCAStore", path("cas.pem"), false, 2},    {"VerifyCAFile", path("cas.pem"), true, 2},
        {"VerifyCAPath", Pki::get().path(""), true, 2}, {"VerifyCAStore", path("cas.pem"), true, 2},
        {"VerifyCAFile", path("missing.pem"), true, 0},
    };
    for (const Store &s : stores) {
        SCOPED_TRACE(s.cmd);
        // Both stores are released and then set to null, so that the command has to create its
        // own. If the old pointers stayed, the context would later free the same stores again.
        X509_STORE_free(ctx_->cert->chain_store);
        X509_STORE_free(ctx_->cert->verify_store);
        kvrl::ssl::own_cert(ctx_.get())->chain_store = nullptr;
        kvrl::ssl::own_cert(ctx_.get())->verify_store = nullptr;
        EXPECT_EQ(s.result, file_cmd(s.cmd, s.value.c_str()));
        // The store is made on first use, the other one left alone.
        EXPECT_NE(nullptr, s.verify ? ctx_->cert->verify_store : ctx_->cert->chain_store);
        EXPECT_EQ(nullptr, s.verify ? ctx_->cert->chain_store : ctx_->cert->verify_store);
        ERR_clear_all();
    }

    // The server information file is the server's.
    const std::string info = path("serverinfo.pem");
    // The unnamed stream is destroyed at the end of the statement. That flushes and closes the
    // file before the command below opens it.
    std::ofstream(info) << "-----BEGIN SERVERINFO FOR example.com-----\nABIABAECAwQ=\n"
                           "-----END SERVERINFO FOR example.com-----\n";
    EXPECT_EQ(2, file_cmd("ServerInfoFile", info.c_str()));
    // The data is attached to the certificate entry that is current, the one the "Certificate"
    // command filled at the start of the test.
    EXPECT_NE(nullptr, ctx_->cert->current_key->serverinfo);
    // A valid PEM file with a different kind of block is refused.
    EXPECT_EQ(0, file_cmd("ServerInfoFile", path("root.pem").c_str()));
    EXPECT_EQ(-2, file_cmd("ServerInfoFile", info.c_str(), SSL_CONF_FLAG_CLIENT | SSL_CONF_FLAG_CERTIFICATE));
    ERR_clear_all();
}

TEST_F(ConfCmd, DhParameters) {
    ASSERT_TRUE(Pki::get().ok());
    const std::string dh = path("dh.pem");
    // The path is quoted for the shell and the tool's output is discarded, so its exit status is
    // all that tells whether the file was written.
    const std::string cmd = "certtool --get-dh-params --sec-param medium --outfile '" + dh + "' >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << "certtool";
    EXPECT_EQ(2, file_cmd("DHParameters", dh.c_str()));
    EXPECT_NE(nullptr, ctx_->cert->dh_params);
    EXPECT_EQ(0u, ERR_peek_oldest_code()) << "the attempts before the parameters leave no errors";
    // A readable certificate file without DH parameters and a file that does not exist are both
    // refused with 0.
    EXPECT_EQ(0, file_cmd("DHParameters", path("p256.pem").c_str()));
    EXPECT_EQ(0, file_cmd("DHParameters", path("missing.pem").c_str()));
    ERR_clear_all();
    EXPECT_EQ(-2, file_cmd("DHParameters", dh.c_str(), SSL_CONF_FLAG_CLIENT | SSL_CONF_FLAG_CERTIFICATE));
}

TEST_F(ConfCmd, CaNamesAreInstalledByFinish) {
    ASSERT_TRUE(Pki::get().ok());
    // One state is kept for all the commands, because the CA names collect in it until the finish.
    // file_cmd would throw them away with each new state.
    SSL_CONF_STATE *c = state(SSL_CONF_FLAG_FILE | kBoth | SSL_CONF_FLAG_CERTIFICATE);
    EXPECT_EQ(2, SSL_CONF_cmd(c, "RequestCAFile", path("cas.pem").c_str()));
    EXPECT_EQ(2, SSL_CONF_cmd(c, "ClientCAFile", path("root.pem").c_str()));
    // A file that fails to load does not lose the names already collected, as the count after the
    // finish shows.
    EXPECT_EQ(0, SSL_CONF_cmd(c, "RequestCAFile", path("missing.pem").c_str()));
    EXPECT_EQ(0, KOVREL_sk_count(SSL_CTX_read_CA_names(ctx_.get()))) << "not before finishing";
    EXPECT_EQ(1, SSL_CONF_STATE_finish(c));
    // The root and the intermediate, each once.
    EXPECT_EQ(2, KOVREL_sk_count(SSL_CTX_read_CA_names(ctx_.get())));
    // A run without CA commands keeps the names.
    EXPECT_EQ(1, SSL_CONF_STATE_finish(state(SSL_CONF_FLAG_FILE | kBoth)));
    EXPECT_EQ(2, KOVREL_sk_count(SSL_CTX_read_CA_names(ctx_.get())));
    EXPECT_EQ(-2,
              file_cmd("ClientCAPath", Pki::get().path("").c_str(), SSL_CONF_FLAG_CLIENT | SSL_CONF_FLAG_CERTIFICATE));
    ERR_clear_all();
}

TEST_F(ConfCmd, FinishLoadsTheKeyFromTheCertificateFile) {
    ASSERT_TRUE(Pki::get().ok());
    // The certificate is written first and the key after it, so one file can serve for both.
    const std::string both = path("p256-with-key.pem");
    std::ofstream(both) << Pki::get().text("p256.pem") << Pki::get().text("p256.key");
    const uint32_t flags = SSL_CONF_FLAG_FILE | kBoth | SSL_CONF_FLAG_CERTIFICATE;
    SSL_CONF_STATE *c = state(flags | SSL_CONF_FLAG_REQUIRE_PRIVATE);
    EXPECT_EQ(2, SSL_CONF_cmd(c, "Certificate", both.c_str()));
    // The "Certificate" command loads the certificate alone. The state remembers the file, and the
    // finish takes the key from it because the private key is required.
    EXPECT_EQ(nullptr, SSL_CTX_get_own_private_key(ctx_.get()));
    EXPECT_EQ(1, SSL_CONF_STATE_finish(c));
    EXPECT_EQ(1, SSL_CTX_check_private_key(ctx_.get()));

    // Without the requirement nothing is loaded; a certificate file without
    // the key fails the finish.
    ctx_.reset(SSL_CTX_create(TLS_generic_method()));
    c = state(flags);
    EXPECT_EQ(2, SSL_CONF_cmd(c, "Certificate", both.c_str()));
    EXPECT_EQ(1, SSL_CONF_STATE_finish(c));
    EXPECT_EQ(nullptr, SSL_CTX_get_own_private_key(ctx_.get()));
    // The context still has no key at this point, so the finish has to look for one in p256.pem,
    // which holds just the certificate.
    c = state(flags | SSL_CONF_FLAG_REQUIRE_PRIVATE);
    EXPECT_EQ(2, SSL_CONF_cmd(c, "Certificate", path("p256.pem").c_str()));
    EXPECT_EQ(0, SSL_CONF_STATE_finish(c));
    ERR_clear_all();
}

TEST_F(ConfCmd, ConnectionTarget) {
    SslPtr s(SSL_new(ctx_.get()));
    ASSERT_NE(s, nullptr);
    SSL_CONF_STATE *c = state(SSL_CONF_FLAG_CMDLINE | kBoth);
    // Replaces the context that state() set as the target, so the commands that follow act on the
    // connection.
    SSL_CONF_STATE_set_ssl(c, s.get());
    // Kept for the comparison below, because the context may start with default options and need
    // not be zero.
    const uint64_t ctx_options = options();
    EXPECT_EQ(1, SSL_CONF_cmd(c, "-no_ticket", nullptr));
    EXPECT_NE(0u, SSL_get_option_bits(s.get()) & SSL_OPTION_NO_TICKET);
    EXPECT_EQ(ctx_options, options()) << "the context is not the target";
    EXPECT_EQ(2, SSL_CONF_cmd(c, "-num_tickets", "7"));
    EXPECT_EQ(7u, SSL_get_ticket_count(s.get()));
    EXPECT_EQ(2, SSL_CONF_cmd(c, "-min_protocol", "TLSv1.3"));
    // The control function returns a signed number, so it is compared with a cast constant of the
    // matching type of value.
    EXPECT_EQ(static_cast<uint32_t>(TLS1_3_VERSION), SSL_control(s.get(), 130, 0, nullptr));
    EXPECT_EQ(2, SSL_CONF_cmd(c, "-record_padding", "128"));
    EXPECT_EQ(128u, ssl_test::conn(s.get())->record_front.block_padding);
    EXPECT_EQ(2, SSL_CONF_cmd(c, "-cipher", "AES256-SHA"));
    EXPECT_EQ(2, SSL_CONF_cmd(c, "-groups", "X25519"));
    EXPECT_EQ(1u, ssl_test::conn(s.get())->extension_state.supported_groups_len);

    // An object without a TLS connection is no target.
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    // The state now points at an object that is neither a context nor a TLS connection. A switch
    // still reports 1, but a value command with nothing to set is refused.
    SSL_CONF_STATE_set_ssl(c, listener.get());
    EXPECT_EQ(1, SSL_CONF_cmd(c, "-no_ticket", nullptr));
    EXPECT_EQ(0, SSL_CONF_cmd(c, "-num_tickets", "7"));
    ERR_clear_all();
}

TEST_F(ConfCmd, ArgumentVector) {
    // Arrays and not string literals, because the vector takes pointers to writable characters.
    char a0[] = "-cipher", a1[] = "AES128-SHA", a2[] = "-no_ticket", a3[] = "-unknown", a4[] = "-min_protocol",
         a5[] = "bad";
    char *argv[] = {a0, a1, a2, a3, a4, a5, nullptr};
    char **p = argv;
    int argc = 6;
    // The state goes to command-line mode whatever it was.
    SSL_CONF_STATE *c = state(SSL_CONF_FLAG_FILE | kBoth);
    // The result is the number of arguments used. Name and value make 2, so the pointer moves on
    // by two and the count falls from 6 to 4. The switch after it uses 1.
    EXPECT_EQ(2, SSL_CONF_cmd_consume_args(c, &argc, &p));
    EXPECT_EQ(argv + 2, p);
    EXPECT_EQ(4, argc);
    EXPECT_EQ(1, SSL_CONF_cmd_consume_args(c, &argc, &p));
    EXPECT_EQ(argv + 3, p);
    // An unknown name gives 0 and moves nothing, which leaves the argument for the caller to deal
    // with. Here the test steps over it by hand.
    EXPECT_EQ(0, SSL_CONF_cmd_consume_args(c, &argc, &p)) << "not a command";
    EXPECT_EQ(argv + 3, p);
    p = argv + 4;
    argc = 2;
    // A refused value gives -1 here, where SSL_CONF_cmd would give 0, because 0 already means that
    // the argument is not a command. The pointer stays on "-min_protocol" for the next check.
    EXPECT_EQ(-1, SSL_CONF_cmd_consume_args(c, &argc, &p)) << "bad value";
    argc = 1;
    // The word "bad" still follows in the vector, but the count of 1 says that it is not
    // available, and the count is what decides.
    EXPECT_EQ(-3, SSL_CONF_cmd_consume_args(c, &argc, &p)) << "value missing";
    argc = 0;
    EXPECT_EQ(0, SSL_CONF_cmd_consume_args(c, &argc, &p));
    // Without a count the vector's end is its null.
    p = argv + 2;
    // With no count to go by, the call reads on through the pointer alone. The vector must then
    // end in a null pointer, which gives 0 below.
    EXPECT_EQ(1, SSL_CONF_cmd_consume_args(c, nullptr, &p));
    p = argv + 6;
    EXPECT_EQ(0, SSL_CONF_cmd_consume_args(c, nullptr, &p));
    ERR_clear_all();
}

// Not based on the fixture, since no context or state is needed. It makes its own opener, which
// the fixture's base would otherwise provide.
TEST(ConfCmdNull, NullStatesAreRefused) {
    kvrl_test::Opener opener;
    EXPECT_EQ(0u, SSL_CONF_STATE_set_flags(nullptr, 1));
    EXPECT_EQ(0, SSL_CONF_STATE_set1_prefix(nullptr, "x"));
    EXPECT_EQ(0, SSL_CONF_cmd(nullptr, "CipherString", "x"));
    EXPECT_EQ(0, SSL_CONF_cmd_value_kind(nullptr, "CipherString"));
    EXPECT_EQ(0, SSL_CONF_STATE_finish(nullptr));
    // These two return nothing, so the test is simply that a null state does no harm.
    SSL_CONF_STATE_set_ssl(nullptr, nullptr);
    SSL_CONF_STATE_free(nullptr);
    ERR_clear_all();
}

}  // namespace
