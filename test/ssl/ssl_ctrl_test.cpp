// The numbered control commands: what each command answers and which
// setting it changes, on connections, contexts and objects of other kinds,
// the refusals with their reasons, and the hand-over to the method records.
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include "ssl/record/methods/recmethod_local.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_ctrl.h"
#include "ssl/ssl_groups.h"
#include "ssl/ssl_session.h"

#include <kovrel/crypto.h>
#include <kovrel/ocsp.h>
#include <kovrel/stack.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using ssl_test::conn;
using ssl_test::FakeObject;
using ssl_test::method;
using ssl_test::Reason;
using ssl_test::take_reason;

// Every test gets its own context and connection from the generic TLS method, so a setting changed
// in one test cannot reach another. Within a test the state carries on from call to call, and many
// expectations depend on that.
class Ctrl : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        s_ = SSL_new(ctx_);
        ASSERT_NE(s_, nullptr);
        // Anything queued while the objects were made would be blamed on the first command,
        // because the table tests demand an empty queue after each row.
        ERR_clear_all();
    }
    void TearDown() override {
        SSL_release(s_);
        SSL_CTX_release(ctx_);
    }
    // Both start as null because gtest still runs TearDown after a fatal failure in SetUp, and
    // TearDown would otherwise read an unset pointer.
    SSL_CTX *ctx_ = nullptr;
    SSL *s_ = nullptr;
};

// One command: its argument, the result wanted, and the setting read back
// afterwards with the value it must have.
struct ConnRow {
    const char *what;
    uint32_t cmd, arg;
    uint32_t result;
    // Reads one setting straight from the connection, so a command that answers correctly but
    // stores nothing is caught. The size_t return lets flags, versions and lengths share one
    // column.
    std::function<size_t(const SSL_CONNECTION *)> setting;
    size_t value;
};

TEST_F(Ctrl, ConnectionCommandsAnswerAndChangeTheirSettings) {
    // The rows form one sequence on one connection, so reordering them changes the results. Send
    // fragment 1024 also pulls the split size down to 1024, which is why a split of 2048 is
    // refused next and 512 accepted. Expressions that read conn(s_) are evaluated while the table
    // is built and so hold the starting values: from a mode of 0, adding 0x5 answers 5 and
    // clearing 0x4 answers 1.
    const ConnRow rows[] = {
        {"add mode", 33, 0x5, 0x5 | conn(s_)->mode, [](auto *c) { return size_t{c->mode & 0x5}; }, 0x5},
        {"clear mode", 78, 0x4, (conn(s_)->mode | 0x5) & ~0x4u, [](auto *c) { return size_t{c->mode & 0x5}; }, 0x1},
        {"set read-ahead", 41, 1, 0, [](auto *c) { return size_t(c->record_front.read_ahead); }, 1},
        {"get read-ahead", 40, 0, 1, [](auto *c) { return size_t(c->record_front.read_ahead); }, 1},
        {"set cert list", 51, 4096, uint32_t(conn(s_)->max_cert_list), [](auto *c) { return c->max_cert_list; }, 4096},
        {"negative cert list", 51, 0x80000000u, 0, [](auto *c) { return c->max_cert_list; }, 4096},
        {"get cert list", 50, 0, 4096, [](auto *c) { return c->max_cert_list; }, 4096},
        {"send fragment 511", 52, 511, 0, [](auto *c) { return c->max_send_fragment; }, 16384},
        {"send fragment 16385", 52, 16385, 0, [](auto *c) { return c->max_send_fragment; }, 16384},
        {"send fragment lowers split", 52, 1024, 1, [](auto *c) { return c->split_send_fragment; }, 1024},
        {"split above send fragment", 125, 2048, 0, [](auto *c) { return c->split_send_fragment; }, 1024},
        {"split 0", 125, 0, 0, [](auto *c) { return c->split_send_fragment; }, 1024},
        {"split 512", 125, 512, 1, [](auto *c) { return c->split_send_fragment; }, 512},
        {"pipelines 0", 126, 0, 0, [](auto *c) { return c->max_pipelines; }, 0},
        {"pipelines 33", 126, 33, 0, [](auto *c) { return c->max_pipelines; }, 0},
        {"pipelines 32", 126, 32, 1, [](auto *c) { return c->max_pipelines; }, 32},
        {"cert flags on", 99, 0x1, 0x1, [](auto *c) { return size_t{c->cert->cert_flags}; }, 0x1},
        {"cert flags off", 100, 0x1, 0, [](auto *c) { return size_t{c->cert->cert_flags}; }, 0},
        {"secure renegotiation", 76, 0, 0, [](auto *c) { return size_t(c->tls_state.secure_renegotiation); }, 0},
        {"lowest TLS 1.2", 123, TLS1_2_VERSION, 1, [](auto *c) { return size_t(c->min_proto_version); },
         TLS1_2_VERSION},
        {"get lowest", 130, 0, TLS1_2_VERSION, [](auto *c) { return size_t(c->min_proto_version); }, TLS1_2_VERSION},
        {"highest DTLS", 124, DTLS1_2_VERSION, 0, [](auto *c) { return size_t(c->max_proto_version); }, 0},
        {"highest not a version", 124, 0x0305, 0, [](auto *c) { return size_t(c->max_proto_version); }, 0},
        {"highest TLS 1.3", 124, TLS1_3_VERSION, 1, [](auto *c) { return size_t(c->max_proto_version); },
         TLS1_3_VERSION},
        {"get highest", 131, 0, TLS1_3_VERSION, [](auto *c) { return size_t(c->max_proto_version); }, TLS1_3_VERSION},
        {"lowest DTLS while highest TLS", 123, DTLS1_VERSION, 0, [](auto *c) { return size_t(c->min_proto_version); },
         TLS1_2_VERSION},
        {"lowest 0", 123, 0, 1, [](auto *c) { return size_t(c->min_proto_version); }, 0},
        {"verification retry", 136, 0, 1, [](auto *c) { return size_t(c->io_wait_reason); }, 8},
        {"unknown command", 1000, 7, 0, [](auto *c) { return size_t(c->io_wait_reason); }, 8},
    };
    // Refused rows name the value left by the last accepted one. The 0x80000000 list size counts
    // as negative and leaves 4096, and a DTLS lower bound is refused while the upper one is TLS
    // 1.3, leaving TLS 1.2. The unknown command must likewise leave the wait reason at the 8 set
    // one row earlier.
    for (const ConnRow &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(SSL_control(s_, r.cmd, r.arg, nullptr), r.result);
        EXPECT_EQ(r.setting(conn(s_)), r.value);
        // Refusals in this table are silent: the answer is 0 and no error is queued.
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
}

struct CtxRow {
    const char *what;
    uint32_t cmd, arg;
    uint32_t result;
    // The same kind of reader as in ConnRow, but taking a context. Rows that only read a counter
    // return a constant 0 here, so for them the answer alone is the check.
    std::function<size_t(const SSL_CTX *)> setting;
    size_t value;
};

TEST_F(Ctrl, ContextCommandsAnswerAndChangeTheirSettings) {
    // No session has been looked up or cached in this test, so the counters are planted by hand.
    // Two different values show that each command reads its own counter.
    ctx_->stat_hit = 3;
    ctx_->stat_cache_full = 5;
    // Setting the cache size answers the size it replaces, so the old one is kept for the row that
    // sets 10. The row after it sends 0xffffffff, which counts as negative, answers 0 and leaves
    // the 10.
    const uint32_t old_size = ctx_->session_cache_size;
    // These rows also build on each other. Once the send fragment is 1024, 16385 is refused
    // without touching it, and a split of 1025 fails for being one above it. The DTLS lower bound
    // is refused because this context belongs to the TLS family.
    const CtxRow rows[] = {
        {"sessions hit", 27, 0, 3, [](auto *) { return size_t{0}; }, 0},
        {"cache full", 31, 0, 5, [](auto *) { return size_t{0}; }, 0},
        {"cached sessions", 20, 0, 0, [](auto *) { return size_t{0}; }, 0},
        {"cache size", 42, 10, old_size, [](auto *c) { return size_t{c->session_cache_size}; }, 10},
        {"negative cache size", 42, 0xffffffffu, 0, [](auto *c) { return size_t{c->session_cache_size}; }, 10},
        {"get cache size", 43, 0, 10, [](auto *c) { return size_t{c->session_cache_size}; }, 10},
        {"cache mode", 44, SSL_SESS_CACHE_BOTH, ctx_->session_cache_mode,
         [](auto *c) { return size_t{c->session_cache_mode}; }, SSL_SESS_CACHE_BOTH},
        {"get cache mode", 45, 0, SSL_SESS_CACHE_BOTH, [](auto *c) { return size_t{c->session_cache_mode}; },
         SSL_SESS_CACHE_BOTH},
        {"read-ahead", 41, 1, 0, [](auto *c) { return size_t(c->read_ahead); }, 1},
        {"send fragment 1024", 52, 1024, 1, [](auto *c) { return c->split_send_fragment; }, 1024},
        {"send fragment 16385", 52, 16385, 0, [](auto *c) { return c->max_send_fragment; }, 1024},
        {"split above", 125, 1025, 0, [](auto *c) { return c->split_send_fragment; }, 1024},
        {"pipelines 33", 126, 33, 0, [](auto *c) { return c->max_pipelines; }, 0},
        {"pipelines 32", 126, 32, 1, [](auto *c) { return c->max_pipelines; }, 32},
        {"highest TLS 1.2", 124, TLS1_2_VERSION, 1, [](auto *c) { return size_t(c->max_proto_version); },
         TLS1_2_VERSION},
        {"lowest DTLS", 123, DTLS1_2_VERSION, 0, [](auto *c) { return size_t(c->min_proto_version); }, 0},
        {"cert flags", 99, 0x30000, 0x30000, [](auto *c) { return size_t{c->cert->cert_flags}; }, 0x30000},
        {"message argument", 16, 0, 1, [](auto *c) { return size_t{c->msg_cb_arg != nullptr}; }, 1},
        {"unknown command", 1000, 1, 0, [](auto *) { return size_t{0}; }, 0},
    };
    for (const CtxRow &r : rows) {
        SCOPED_TRACE(r.what);
        // Command 16 stores the pointer it is given, and its row checks only that something other
        // than null arrived. The context's own address is simply a non-null pointer at hand.
        void *p = r.cmd == 16 ? static_cast<void *>(ctx_) : nullptr;
        EXPECT_EQ(SSL_CTX_control(ctx_, r.cmd, r.arg, p), r.result);
        EXPECT_EQ(r.setting(ctx_), r.value);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
}

// A DTLS version is accepted as a bound of an any-version DTLS context
// while the other bound is unset, and stored.
TEST_F(Ctrl, VersionBoundsFollowTheMethodFamily) {
    SSL_CTX *d = SSL_CTX_create(DTLS_generic_method());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(SSL_CTX_control(d, 123, DTLS1_VERSION, nullptr), 1u);
    EXPECT_EQ(SSL_CTX_control(d, 130, 0, nullptr), uint32_t{DTLS1_VERSION});
    // The upper bound is still unset here, so it is the version's family alone that gets it
    // refused.
    EXPECT_EQ(SSL_CTX_control(d, 124, TLS1_3_VERSION, nullptr), 0u);
    SSL_CTX_release(d);

    // A fixed-version method accepts a valid version but keeps its bound.
    SSL_CTX *fixed = SSL_CTX_create(method(kvrl::ssl::m_tls12_generic));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(SSL_CTX_control(fixed, 123, TLS1_VERSION, nullptr), 1u);
    // The bound still reads 0, so the 1 answered above means that the version is valid, not that
    // it was stored.
    EXPECT_EQ(SSL_CTX_control(fixed, 130, 0, nullptr), 0u);
    SSL_CTX_release(fixed);
}

TEST_F(Ctrl, ExtendedMasterSecretAndRawSuiteList) {
    // The answer is unsigned, so a result of -1 shows up as UINT32_MAX. That keeps "cannot tell"
    // apart from a plain 0.
    EXPECT_EQ(SSL_control(s_, 122, 0, nullptr), UINT32_MAX);  // no session
    // The output pointer decides what command 110 answers. Without one it is 2, and with one it is
    // 0 on this new connection, so the 2 must not be read as the length of a received list.
    EXPECT_EQ(SSL_control(s_, 110, 0, nullptr), 2u);
    const unsigned char *list = nullptr;
    EXPECT_EQ(SSL_control(s_, 110, 0, &list), 0u);
}

// Objects without a TLS connection answer 0; a QUIC object's commands go
// to its method's control unless the bypass flag is given.
long g_quic_ctrl_calls = 0;
// Counts its calls and answers the argument plus one for command 1000. An argument of 41 must
// therefore come back as 42, which neither a refusal nor a plain success would give.
long counting_ctrl(SSL *, int cmd, long larg, void *) {
    ++g_quic_ctrl_calls;
    return cmd == 1000 ? larg + 1 : 0;
}

TEST_F(Ctrl, ObjectsOfOtherKinds) {
    for (int32_t kind : {SSL_KIND_DTLS_LISTENER, SSL_KIND_QUIC_STREAM, SSL_KIND_QUIC_LISTENER}) {
        SCOPED_TRACE(kind);
        FakeObject o(kind);
        EXPECT_EQ(SSL_control(o.get(), 33, 1, nullptr), 0u);
        // The host name command is tried besides the mode command, and the two callback setters
        // are called directly because they are entry points of their own.
        EXPECT_EQ(SSL_control(o.get(), 55, 0, const_cast<char *>("example.com")), 0u);
        EXPECT_EQ(SSL_set_message_callback(o.get(), nullptr), 0);
        EXPECT_EQ(SSL_set_not_resumable_callback(o.get(), nullptr), 0);
    }
    EXPECT_EQ(SSL_control(nullptr, 33, 1, nullptr), 0u);

    // A copy of the generic method in which only the control entry differs. It is declared before
    // the object that points to it, so it is destroyed after that object.
    SSL_PROTOCOL_METHOD quic = *TLS_generic_method();
    quic.ctrl = counting_ctrl;
    FakeObject q(SSL_KIND_QUIC_CONNECTION);
    q.base.method = &quic;
    g_quic_ctrl_calls = 0;
    EXPECT_EQ(SSL_control(q.get(), 1000, 41, nullptr), 42u);
    // Command 33 adds a mode on a TLS connection, but here it must reach the QUIC method as well.
    // The answer 0 would look the same as a refusal, so only the call count of 2 below proves the
    // hand-over.
    EXPECT_EQ(SSL_control(q.get(), 33, 1, nullptr), 0u);  // also the common ones
    EXPECT_EQ(g_quic_ctrl_calls, 2);
    // With the bypass flag the QUIC control is passed over; this QUIC
    // object has no TLS connection yet, so nothing answers.
    EXPECT_EQ(kvrl_ssl_control_internal(q.get(), 1000, 41, nullptr, 1), 0u);
    EXPECT_EQ(g_quic_ctrl_calls, 2);
}

TEST_F(Ctrl, NullContextChecksOnlyLists) {
    // Commands 98 and 102 can check a signature algorithm list without a context, since there is
    // then nowhere to store it. The answer tells only whether the list parses.
    EXPECT_EQ(SSL_CTX_control(nullptr, 98, 0, const_cast<char *>("ECDSA+SHA256:RSA-PSS+SHA256")), 1u);
    EXPECT_EQ(SSL_CTX_control(nullptr, 102, 0, const_cast<char *>("RSA+SHA256")), 1u);
    EXPECT_EQ(SSL_CTX_control(nullptr, 98, 0, const_cast<char *>("NOPE+SHA256")), 0u);
    ERR_clear_all();
    EXPECT_EQ(SSL_CTX_control(nullptr, 33, 1, nullptr), 0u);
    // The group list check does need a context: a valid name answers 0 here, while the same
    // command with a context answers 1 below.
    EXPECT_EQ(SSL_CTX_control(nullptr, 92, 1, const_cast<char *>("X25519")), 0u);
    // With a context, command 92 with argument 1 checks without storing.
    const uint16_t *before = ctx_->supported_groups;
    // Pointer and length are both kept because a replaced list could happen to have the same
    // length.
    const size_t before_len = ctx_->supported_groups_len;
    EXPECT_EQ(SSL_CTX_control(ctx_, 92, 1, const_cast<char *>("X25519:secp384r1")), 1u);
    EXPECT_EQ(ctx_->supported_groups, before);
    EXPECT_EQ(ctx_->supported_groups_len, before_len);
    EXPECT_EQ(SSL_CTX_control(ctx_, 92, 1, const_cast<char *>("nosuchgroup")), 0u);
    ERR_clear_all();
}

// The server name a client sends: type, length and clearing.
TEST_F(Ctrl, ServerNameRefusalsCarryTheirReasons) {
    // These sit on either side of the length limit: 255 characters are accepted and 256 refused.
    // The rows keep pointers into both strings, so the strings must live as long as the table.
    const std::string longest(255, 'a'), too_long(256, 'a');
    // The stored column shows the order of the checks. A wrong type is refused before the old name
    // is touched, so example.com stays. An empty or overlong name is refused after the old one was
    // dropped, so nothing is left. A null name is a valid way to clear.
    struct Row {
        const char *what;
        uint32_t type;
        const char *name;
        uint32_t result;
        int reason;
        const char *stored;
    } rows[] = {
        {"host name", 0, "example.com", 1, 0, "example.com"},
        {"wrong type", 1, "example.org", 0, SSL_R_TLS_EXT_INVALID_SERVERNAME_TYPE, "example.com"},
        {"empty", 0, "", 0, SSL_R_TLS_EXT_INVALID_SERVERNAME, nullptr},
        {"255 characters", 0, longest.c_str(), 1, 0, longest.c_str()},
        {"256 characters", 0, too_long.c_str(), 0, SSL_R_TLS_EXT_INVALID_SERVERNAME, nullptr},
        {"again", 0, "example.net", 1, 0, "example.net"},
        {"cleared", 0, nullptr, 1, 0, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(SSL_control(s_, 55, r.type, const_cast<char *>(r.name)), r.result);
        // A row with reason 0 expects no error at all, library included. The row after a refusal
        // can expect that only because taking the reason also removes it from the queue.
        EXPECT_EQ(take_reason(), (Reason{r.reason != 0 ? ERR_LIB_SSL : 0, r.reason}));
        if (r.stored == nullptr) {
            EXPECT_EQ(conn(s_)->extension_state.hostname, nullptr);
        } else {
            EXPECT_STREQ(conn(s_)->extension_state.hostname, r.stored);
        }
    }
}

TEST_F(Ctrl, TicketKeysRoundTrip) {
    unsigned char keys[80], back[80];
    // Since 7 is odd, the 80 bytes all differ even after wrapping: index 36 gives 253 and index 37
    // gives 260, stored as 4. Parts that were swapped or shifted would therefore show up in the
    // comparison.
    for (size_t i = 0; i < sizeof keys; ++i) {
        keys[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    // With no buffer the command answers the size to provide. Both directions then insist on
    // exactly that size, so 79 bytes are refused when setting and 81 when reading.
    EXPECT_EQ(SSL_CTX_control(ctx_, 58, 0, nullptr), 80u);
    EXPECT_EQ(SSL_CTX_control(ctx_, 59, 79, keys), 0u);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_INVALID_TICKET_KEYS_LENGTH}));
    EXPECT_EQ(SSL_CTX_control(ctx_, 58, 81, back), 0u);
    EXPECT_EQ(take_reason(), (Reason{ERR_LIB_SSL, SSL_R_INVALID_TICKET_KEYS_LENGTH}));
    EXPECT_EQ(SSL_CTX_control(ctx_, 59, 80, keys), 1u);
    EXPECT_EQ(SSL_CTX_control(ctx_, 58, 80, back), 1u);
    EXPECT_EQ(std::memcmp(keys, back, sizeof keys), 0);
    // The round trip alone would pass with any inner layout used the same way in both directions.
    // This fixes the first 16 bytes as the key name.
    EXPECT_EQ(std::memcmp(ctx_->ticket_key_name, keys, 16), 0);
}

TEST_F(Ctrl, CertificateTypesOnlyOnServersAndContexts) {
    const unsigned char types[] = {1, 64};
    // The role is written directly into the connection, as no handshake runs here. The same call
    // is refused as a client and accepted as a server.
    conn(s_)->server = 0;
    EXPECT_EQ(SSL_control(s_, 104, sizeof types, const_cast<unsigned char *>(types)), 0u);
    EXPECT_EQ(conn(s_)->cert->client_cert_types, nullptr);
    conn(s_)->server = 1;
    EXPECT_EQ(SSL_control(s_, 104, sizeof types, const_cast<unsigned char *>(types)), 1u);
    ASSERT_EQ(conn(s_)->cert->client_cert_types_length, 2u);
    EXPECT_EQ(conn(s_)->cert->client_cert_types[1], 64);
    // The certificate request carries this list behind a one-byte length, so 256 entries could
    // never be sent. The refusal is not neutral: the old list is dropped before the new length is
    // turned down, and a caller must set a list again.
    unsigned char many[256] = {};
    EXPECT_EQ(SSL_control(s_, 104, sizeof many, many), 0u);
    EXPECT_EQ(conn(s_)->cert->client_cert_types, nullptr) << "a refused list still drops the old one";
    EXPECT_EQ(conn(s_)->cert->client_cert_types_length, 0u);
    EXPECT_EQ(SSL_control(s_, 104, sizeof types, const_cast<unsigned char *>(types)), 1u);
    // An empty list is accepted and leaves none configured, which lets the types be computed
    // again.
    EXPECT_EQ(SSL_control(s_, 104, 0, nullptr), 1u);
    EXPECT_EQ(conn(s_)->cert->client_cert_types_length, 0u);
    // A context has no client or server role, so the list is taken without the check that a
    // connection makes.
    EXPECT_EQ(SSL_CTX_control(ctx_, 104, sizeof types, const_cast<unsigned char *>(types)), 1u);
    EXPECT_EQ(ctx_->cert->client_cert_types_length, 2u);
}

TEST_F(Ctrl, GroupCommands) {
    int nids[4] = {};
    EXPECT_EQ(SSL_control(s_, 90, 0, nullptr), 0u);  // no session yet
    EXPECT_EQ(SSL_control(s_, 90, 0, nids), 0u);
    // The names are turned into TLS group ids in the order given: secp384r1 becomes 24 and X25519
    // becomes 29.
    EXPECT_EQ(SSL_control(s_, 92, 0, const_cast<char *>("secp384r1:X25519")), 1u);
    ASSERT_EQ(conn(s_)->extension_state.supported_groups_len, 2u);
    EXPECT_EQ(conn(s_)->extension_state.supported_groups[0], 24);
    EXPECT_EQ(conn(s_)->extension_state.supported_groups[1], 29);
    // One unknown name refuses the whole list and leaves the earlier one in place, unlike a
    // refused list of certificate types.
    EXPECT_EQ(SSL_control(s_, 92, 0, const_cast<char *>("nosuchgroup")), 0u);
    ERR_clear_all();
    EXPECT_EQ(conn(s_)->extension_state.supported_groups_len, 2u);

    // Command 91 takes library nids instead of names, with the number of entries as its argument.
    // The nid of prime256v1 ends up as TLS group id 23.
    const int p256 = OBJ_sn2nid("prime256v1");
    EXPECT_EQ(SSL_CTX_control(ctx_, 91, 1, const_cast<int *>(&p256)), 1u);
    ASSERT_EQ(ctx_->supported_groups_len, 1u);
    EXPECT_EQ(ctx_->supported_groups[0], 23);

    KOVREL_SK *names = KOVREL_sk_create();
    ASSERT_NE(names, nullptr);
    EXPECT_EQ(SSL_CTX_control(ctx_, 139, 0, names), 1u);
    std::string all;
    for (int i = 0; i < KOVREL_sk_count(names); ++i) {
        all += static_cast<const char *>(KOVREL_sk_get(names, i));
        // The space closes each name, so the search below finds x25519 only where a name ends and
        // not at the start of a longer name.
        all += ' ';
    }
    EXPECT_NE(all.find("x25519 "), std::string::npos) << all;
    KOVREL_sk_release(names);
}

TEST_F(Ctrl, SignatureAlgorithmCommands) {
    // The two entries use different spellings, a key type with a digest and a scheme name. Both
    // become code points, 0x0403 and 0x0804, in the order given.
    EXPECT_EQ(SSL_control(s_, 98, 0, const_cast<char *>("ECDSA+SHA256:rsa_pss_rsae_sha256")), 1u);
    ASSERT_EQ(conn(s_)->cert->configured_sigalgs_count, 2u);
    EXPECT_EQ(conn(s_)->cert->configured_sigalgs[0], 0x0403);
    EXPECT_EQ(conn(s_)->cert->configured_sigalgs[1], 0x0804);
    // Command 102 fills a list of its own, client_sigalgs, apart from the one that command 98
    // sets.
    EXPECT_EQ(SSL_CTX_control(ctx_, 102, 0, const_cast<char *>("RSA+SHA384")), 1u);
    ASSERT_EQ(ctx_->cert->client_sigalgs_count, 1u);
    EXPECT_EQ(ctx_->cert->client_sigalgs[0], 0x0501);
    EXPECT_EQ(SSL_CTX_control(ctx_, 98, 0, const_cast<char *>("RSA+NOPE")), 0u);
    ERR_clear_all();
}

TEST_F(Ctrl, ExtraChainAndStores) {
    // Starts as an impossible address that is never followed, so finding null afterwards proves
    // that the command wrote the empty result.
    KOVREL_SK *chain = reinterpret_cast<KOVREL_SK *>(1);
    EXPECT_EQ(SSL_CTX_control(ctx_, 82, 1, &chain), 1u);
    EXPECT_EQ(chain, nullptr);
    EXPECT_EQ(SSL_CTX_control(ctx_, 83, 0, nullptr), 1u);

    X509_STORE *store = X509_STORE_new();
    ASSERT_NE(store, nullptr);
    // With argument 1 the connection holds its own reference, so the test still has to free the
    // one it created. The getters add none, which is why got is never freed.
    EXPECT_EQ(SSL_control(s_, 106, 1, store), 1u);
    X509_STORE *got = nullptr;
    EXPECT_EQ(SSL_control(s_, 137, 0, &got), 1u);
    EXPECT_EQ(got, store);
    EXPECT_EQ(SSL_control(s_, 138, 0, &got), 1u);
    EXPECT_EQ(got, nullptr);
    X509_STORE_free(store);

    EXPECT_EQ(SSL_control(s_, 118, 1, nullptr), 1u);
    EXPECT_EQ(conn(s_)->cert->dh_params_auto, 1);
}

TEST_F(Ctrl, StatusAndArgumentCommands) {
    // Only the address of this variable matters. It is a recognisable pointer that each argument
    // command must store unchanged.
    int marker = 0;
    EXPECT_EQ(SSL_control(s_, 65, 1, nullptr), 1u);
    EXPECT_EQ(SSL_control(s_, 127, 0, nullptr), 1u);
    EXPECT_EQ(SSL_control(s_, 16, 0, &marker), 1u);
    EXPECT_EQ(conn(s_)->msg_cb_arg, &marker);
    EXPECT_EQ(SSL_control(s_, 57, 0, &marker), 1u);
    EXPECT_EQ(conn(s_)->extension_state.debug_arg, &marker);
    EXPECT_EQ(SSL_CTX_control(ctx_, 65, 1, nullptr), 1u);
    EXPECT_EQ(SSL_CTX_control(ctx_, 127, 0, nullptr), 1u);
    EXPECT_EQ(SSL_CTX_control(ctx_, 64, 0, &marker), 1u);
    void *arg = nullptr;
    EXPECT_EQ(SSL_CTX_control(ctx_, 129, 0, &arg), 1u);
    EXPECT_EQ(arg, &marker);
    EXPECT_EQ(SSL_CTX_control(ctx_, 54, 0, &marker), 1u);
    EXPECT_EQ(ctx_->servername_arg, &marker);
}

// These three callbacks are never called by the tests. They exist for their addresses, which are
// compared with what the setters stored.
void message_cb(int, int, int, const void *, size_t, SSL *, void *) {}
int not_resumable_cb(SSL *, int) { return 0; }
int status_cb(SSL *, void *) { return 1; }

TEST_F(Ctrl, CallbackSetters) {
    EXPECT_EQ(SSL_set_message_callback(s_, message_cb), 1);
    EXPECT_EQ(conn(s_)->msg_cb, message_cb);
    EXPECT_EQ(SSL_set_not_resumable_callback(s_, not_resumable_cb), 1);
    EXPECT_EQ(conn(s_)->not_resumable_cb, not_resumable_cb);
    // This setter answers the context itself, where the others here answer 1.
    EXPECT_EQ(SSL_CTX_set_message_callback(ctx_, message_cb), ctx_);
    EXPECT_EQ(ctx_->msg_cb, message_cb);
    EXPECT_EQ(SSL_CTX_set_not_resumable_callback(ctx_, not_resumable_cb), 1);
    EXPECT_EQ(ctx_->not_resumable_cb, not_resumable_cb);
    EXPECT_EQ(SSL_CTX_set_not_resumable_callback(nullptr, not_resumable_cb), 0);

    // A function pointer may be converted to another function pointer type and back without
    // changing. It must be back in its own type before it is called, and command 128 returns it
    // into a variable of that type.
    const auto generic = reinterpret_cast<SSL_GENERIC_CB>(status_cb);
    EXPECT_EQ(kvrl::ssl::ssl3_set_context_callback(ctx_, 63, generic), 1);
    int (*got)(SSL *, void *) = nullptr;
    EXPECT_EQ(SSL_CTX_control(ctx_, 128, 0, &got), 1u);
    EXPECT_EQ(got, status_cb);
    // Unknown commands answer 0 in all four method operations.
    EXPECT_EQ(kvrl::ssl::ssl3_set_context_callback(ctx_, 1000, generic), 0);
    EXPECT_EQ(kvrl::ssl::ssl3_set_connection_callback(s_, 1000, generic), 0);
    EXPECT_EQ(kvrl::ssl::ssl3_ctrl(s_, 1000, 0, nullptr), 0);
    EXPECT_EQ(kvrl::ssl::ssl3_ctx_ctrl(ctx_, 1000, 0, nullptr), 0);
}

TEST_F(Ctrl, RenegotiationCounts) {
    // The two counts are planted with different values so that mixed-up fields would show. Command
    // 10 reads the 3, command 11 answers 3 and sets the count to 0, and command 12 still finds the
    // total of 5.
    conn(s_)->tls_state.renegotiations_since_reset = 3;
    conn(s_)->tls_state.renegotiations_started = 5;
    EXPECT_EQ(SSL_control(s_, 10, 0, nullptr), 3u);
    EXPECT_EQ(SSL_control(s_, 11, 0, nullptr), 3u) << "read and reset";
    EXPECT_EQ(SSL_control(s_, 10, 0, nullptr), 0u);
    EXPECT_EQ(SSL_control(s_, 12, 0, nullptr), 5u) << "the total is never reset";
}

// The record layer keeps its own copies of mode, fragment size and pipeline
// count: a change on a connection must reach the instances in use.
TEST_F(Ctrl, RecordLayerHearsTheSettingsItKeeps) {
    // The instances exist once the client has written its ClientHello and
    // waits for the answer.
    BIO *a = nullptr;
    BIO *b = nullptr;
    ASSERT_EQ(BIO_new_pair(&a, 0, &b, 0), 1);
    SSL_set_bio_pair(s_, a, a);
    SSL_set_client_role(s_);
    // Nobody answers at the other end of the pair, so the handshake stops after the first flight.
    // It is run only to bring the record layer instances into being.
    EXPECT_NE(SSL_do_handshake(s_), 1);
    ERR_clear_all();
    // Only this end is freed here, because the other one now belongs to the connection.
    BIO_free(b);
    SSL_CONNECTION *sc = conn(s_);
    // These are assertions because the checks below follow both pointers.
    ASSERT_NE(sc->record_front.read_layer, nullptr);
    ASSERT_NE(sc->record_front.write_layer, nullptr);
    EXPECT_EQ(SSL_control(s_, 33, 0x10, nullptr), sc->mode);
    EXPECT_EQ(sc->record_front.read_layer->mode & 0x10u, 0x10u);
    EXPECT_EQ(SSL_control(s_, 52, 2048, nullptr), 1u);
    EXPECT_EQ(sc->record_front.write_layer->max_frag_len, 2048u);
    EXPECT_EQ(SSL_control(s_, 52, 100, nullptr), 0u);
    EXPECT_EQ(sc->record_front.write_layer->max_frag_len, 2048u) << "a refused value is not passed on";
    EXPECT_EQ(SSL_control(s_, 126, 4, nullptr), 1u);
    EXPECT_EQ(sc->record_front.read_layer->max_pipelines, 4u);
    EXPECT_EQ(SSL_control(s_, 126, 33, nullptr), 0u);
    EXPECT_EQ(sc->record_front.read_layer->max_pipelines, 4u);
}

// Every handshake result asked before a handshake: nothing to report, and
// no output written.
TEST_F(Ctrl, HandshakeResultsBeforeAHandshake) {
    struct Row {
        const char *what;
        uint32_t cmd, arg, result;
    };
    // The number of shared groups is asked for with an index of -1, passed as UINT32_MAX. An index
    // of -2 is no such request and names no group either, so it must answer 0 as well.
    const Row rows[] = {
        {"shared group count", 93, UINT32_MAX, 0},
        {"first shared group", 93, 0, 0},
        {"negative shared group index", 93, uint32_t(-2), 0},
        {"certificate types received", 103, 0, 0},
        {"peer's digest", 108, 0, 0},
        {"own digest", 132, 0, 0},
        {"own scheme", 140, 0, 0},
        {"peer's scheme", 141, 0, 0},
        {"peer's temporary key", 109, 0, 0},
        {"own temporary key", 133, 0, 0},
        {"peer's point formats", 111, 0, 0},
        {"negotiated group", 134, 0, 0},
        {"key slot of the suite (client)", 117, 3, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The output starts as a known address that is not null, so even a command that wrote null
        // would be noticed.
        const void *out = &r;
        EXPECT_EQ(SSL_control(s_, r.cmd, r.arg, &out), r.result);
        EXPECT_EQ(out, &r) << "nothing written";
    }
}

TEST_F(Ctrl, ResultsOfAHandshakeAsRecorded) {
    SSL_CONNECTION *sc = conn(s_);
    const TLS_SIGALG_RECORD *ecdsa = nullptr;
    const TLS_SIGALG_RECORD *pss = nullptr;
    // The records are looked up in the context's own table by code point, so the connection points
    // at entries that stay valid while the context lives.
    for (size_t i = 0; i < ctx_->sigalg_table_len; ++i) {
        const TLS_SIGALG_RECORD &r = ctx_->sigalg_table[i];
        ecdsa = r.code_point == 0x0403 ? &r : ecdsa;
        pss = r.code_point == 0x0804 ? &r : pss;
    }
    ASSERT_NE(ecdsa, nullptr);
    ASSERT_NE(pss, nullptr);
    // The outcome of a handshake is written straight into the connection, which tests the commands
    // without running one.
    sc->tls_state.own_sigalg_record = ecdsa;
    sc->tls_state.peer_sigalg_record = pss;
    int nid = 0;
    EXPECT_EQ(SSL_control(s_, 132, 0, &nid), 1u);
    EXPECT_EQ(nid, NID_SHA256);
    nid = 0;
    EXPECT_EQ(SSL_control(s_, 108, 0, &nid), 1u);
    EXPECT_EQ(nid, NID_SHA256);
    // Both records use SHA-256, so the digest commands cannot show whether own and peer were
    // swapped. The scheme names differ and can.
    const char *name = nullptr;
    EXPECT_EQ(SSL_control(s_, 140, 0, &name), 1u);
    EXPECT_STREQ(name, "ecdsa_secp256r1_sha256");
    EXPECT_EQ(SSL_control(s_, 141, 0, &name), 1u);
    EXPECT_STREQ(name, "rsa_pss_rsae_sha256");
    EXPECT_EQ(SSL_control(s_, 140, 0, nullptr), 0u) << "no place for the name";

    unsigned char formats[] = {0, 1};
    sc->ext_peer_point_formats = formats;
    sc->ext_peer_point_formats_len = sizeof formats;
    const unsigned char *got = nullptr;
    EXPECT_EQ(SSL_control(s_, 111, 0, &got), 2u);
    EXPECT_EQ(got, formats);
    // The array lives on this function's stack, so it is taken out before TearDown releases the
    // connection.
    sc->ext_peer_point_formats = nullptr;
    sc->ext_peer_point_formats_len = 0;

    sc->server = 0;
    unsigned char ctypes[] = {1, 64};
    sc->tls_state.received_cert_types = ctypes;
    sc->tls_state.received_cert_types_len = sizeof ctypes;
    got = nullptr;
    EXPECT_EQ(SSL_control(s_, 103, 0, &got), 2u);
    EXPECT_EQ(got, ctypes);
    // The list is still in place when the role changes, so the 0 below comes from the role alone.
    sc->server = 1;
    EXPECT_EQ(SSL_control(s_, 103, 0, &got), 0u) << "a server receives no certificate types";
    sc->server = 0;
    sc->tls_state.received_cert_types = nullptr;
    sc->tls_state.received_cert_types_len = 0;

    // Without a session the key-exchange group is unknown; with one it is
    // the session's.
    EXPECT_EQ(SSL_control(s_, 134, 0, nullptr), 0u);
    SSL_SESSION *sess = SSL_SESSION_create();
    ASSERT_NE(sess, nullptr);
    sess->kex_group = 0x0017;  // secp256r1
    // The only reference to the session passes to the connection, so the test never releases it
    // itself.
    sc->session = sess;
    EXPECT_EQ(SSL_control(s_, 134, 0, nullptr), uint32_t(NID_prime256v1));
    // The answer is 0x1007777. The high bit tells a caller that this is a raw group id and not a
    // nid.
    sess->kex_group = 0x7777;  // unknown: the id, tagged
    EXPECT_EQ(SSL_control(s_, 134, 0, nullptr), 0x1000000u | 0x7777u);

    // Temporary keys need the session and hand out a reference.
    EVP_PKEY *key = EVP_PKEY_new();
    ASSERT_NE(key, nullptr);
    sc->tls_state.peer_ephemeral_key = key;
    EVP_PKEY *out = nullptr;
    EXPECT_EQ(SSL_control(s_, 109, 0, &out), 1u);
    EXPECT_EQ(out, key);
    // This gives back only the reference that the command handed out. The one from creation now
    // belongs to the connection.
    EVP_PKEY_release(out);
    EXPECT_EQ(SSL_control(s_, 133, 0, &out), 0u) << "no own key";
    // The peer's key is still set, so the refusal that follows is due to the missing session and
    // nothing else.
    sc->session = nullptr;
    EXPECT_EQ(SSL_control(s_, 109, 0, &out), 0u) << "no session";
    // Put back so that the session is released together with the connection.
    sc->session = sess;
}

// Stapled responses: the cached encoding a server sends and the decoded
// list, set from bytes (71) or a list (143) and read back (70, 142).
TEST_F(Ctrl, StapledResponses) {
    EXPECT_EQ(SSL_control(s_, 70, 0, nullptr), UINT32_MAX) << "none yet";
    EXPECT_EQ(SSL_control(s_, 142, 0, nullptr), UINT32_MAX);

    // A try-later response consists of a status without a body, so it can be built and encoded
    // without certificates or signatures.
    OCSP_RESPONSE *resp = OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_TRYLATER, nullptr);
    ASSERT_NE(resp, nullptr);
    unsigned char *der = nullptr;
    const int len = i2d_OCSP_RESPONSE(resp, &der);
    ASSERT_GT(len, 0);
    // A copy is needed because the buffer is handed over below and may no longer be read once the
    // response has been encoded again.
    const std::string want(reinterpret_cast<char *>(der), size_t(len));
    OCSP_RESPONSE_free(resp);

    EXPECT_EQ(SSL_control(s_, 71, uint32_t(len), der), 1u);  // the buffer passes to the connection
    KOVREL_SK *list = nullptr;
    EXPECT_EQ(SSL_control(s_, 142, 0, &list), 1u);
    ASSERT_NE(list, nullptr);
    const unsigned char *enc = nullptr;
    EXPECT_EQ(SSL_control(s_, 70, 0, &enc), uint32_t(len));
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(enc), size_t(len)), want) << "encoded afresh, same bytes";
    EXPECT_EQ(conn(s_)->extension_state.ocsp_resp, enc) << "the new encoding is the one sent";

    // Bytes that do not decode are still sent as given; the list is empty.
    auto *junk = static_cast<unsigned char *>(KOVREL_malloc(3));
    // The buffer comes from the library's allocator because the connection takes it over and has
    // to free it.
    ASSERT_NE(junk, nullptr);
    std::memcpy(junk, "\x01\x02\x03", 3);
    EXPECT_EQ(SSL_control(s_, 71, 3, junk), 1u);
    // An answer of 0 means that a list exists but is empty, while UINT32_MAX means that there is
    // none. Command 70 has nothing to encode in either case, although the raw bytes are still held
    // for sending.
    EXPECT_EQ(SSL_control(s_, 142, 0, &list), 0u);
    EXPECT_EQ(SSL_control(s_, 70, 0, &enc), UINT32_MAX);
    EXPECT_EQ(conn(s_)->extension_state.ocsp_resp, junk);
    EXPECT_EQ(conn(s_)->extension_state.ocsp_resp_len, 3u);

    // A list replaces both.
    KOVREL_SK *mine = KOVREL_sk_create();
    ASSERT_NE(mine, nullptr);
    ASSERT_GT(KOVREL_sk_append(mine, OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_TRYLATER, nullptr)), 0);
    // The list and its responses pass to the connection. The cached bytes are dropped at once, and
    // a new encoding is made only when command 70 asks for it.
    EXPECT_EQ(SSL_control(s_, 143, 0, mine), 1u);
    EXPECT_EQ(conn(s_)->extension_state.ocsp_resp, nullptr);
    EXPECT_EQ(SSL_control(s_, 142, 0, &list), 1u);
    EXPECT_EQ(list, mine);
    EXPECT_EQ(SSL_control(s_, 70, 0, &enc), uint32_t(len));

    EXPECT_EQ(SSL_control(s_, 71, 0, nullptr), 1u) << "null clears";
    EXPECT_EQ(SSL_control(s_, 142, 0, &list), UINT32_MAX);
}

TEST_F(Ctrl, StatusRequestLists) {
    KOVREL_SK *ids = KOVREL_sk_create();
    KOVREL_SK *exts = KOVREL_sk_create();
    ASSERT_NE(ids, nullptr);
    ASSERT_NE(exts, nullptr);
    EXPECT_EQ(SSL_control(s_, 69, 0, ids), 1u);
    EXPECT_EQ(SSL_control(s_, 67, 0, exts), 1u);
    KOVREL_SK *got = nullptr;
    EXPECT_EQ(SSL_control(s_, 68, 0, &got), 1u);
    EXPECT_EQ(got, ids);
    EXPECT_EQ(SSL_control(s_, 66, 0, &got), 1u);
    EXPECT_EQ(got, exts);
    EXPECT_EQ(SSL_control(s_, 66, 0, nullptr), 0u);
    // The lists are the caller's: the connection only borrows them.
    EXPECT_EQ(SSL_control(s_, 69, 0, nullptr), 1u);
    EXPECT_EQ(SSL_control(s_, 67, 0, nullptr), 1u);
    KOVREL_sk_release(ids);
    KOVREL_sk_release(exts);
}

// Never called here. The setter test needs only a function with the right signature.
int ticket_key_cb(SSL *, unsigned char *, unsigned char *, struct evp_cipher_ctx_st *, struct evp_mac_ctx_st *, int) {
    return 0;
}

TEST_F(Ctrl, TicketKeyCallbackSetter) {
    EXPECT_EQ(SSL_CTX_set_ticket_key_callback(ctx_, ticket_key_cb), 1);
    EXPECT_NE(ctx_->ticket_key_cb, nullptr);
    EXPECT_EQ(SSL_CTX_set_ticket_key_callback(ctx_, nullptr), 1);
    EXPECT_EQ(ctx_->ticket_key_cb, nullptr) << "null goes back to the context's keys";
    EXPECT_EQ(SSL_CTX_set_ticket_key_callback(nullptr, ticket_key_cb), 0);
}

// The certificate types a server asks for: the configured list as it
// stands, else computed from the suite's key exchange and the version.
TEST_F(Ctrl, CertificateRequestTypes) {
    SSL_CONNECTION *sc = conn(s_);
    // Runs the writer on a small fixed buffer and returns exactly the bytes written. The
    // connection is looked at afresh on each call, so changes to version, lists or role between
    // calls take effect.
    auto written = [&]() {
        uint8_t buf[16];
        kvrl::PacketWriter w;
        EXPECT_TRUE(w.init_fixed(buf));
        EXPECT_EQ(ssl3_write_certificate_types(sc, w.raw()), 1);
        return std::string(reinterpret_cast<const char *>(buf), w.total());
    };
    sc->version = TLS1_2_VERSION;
    EXPECT_EQ(written(), std::string("\x01\x02\x40", 3)) << "RSA, DSS, ECDSA";
    sc->version = 0x0300;  // SSL 3.0
    EXPECT_EQ(written(), std::string("\x01\x02", 2)) << "no ECDSA in SSL 3.0";

    // Only RSA signature algorithms: nothing else can be verified.
    sc->version = TLS1_2_VERSION;
    // Set with an assertion, as the next expectation makes sense only with this list in force. It
    // cuts the computed types from three down to RSA.
    ASSERT_EQ(SSL_control(s_, 98, 0, const_cast<char *>("RSA+SHA256")), 1u);
    EXPECT_EQ(written(), std::string("\x01", 1));

    // Command 104 is refused on a client, so the role has to change first.
    sc->server = 1;
    // The order is the reverse of the computed one, and 64 stands for ECDSA, which the RSA-only
    // algorithms above would rule out. Getting both bytes back in this order shows that a
    // configured list is neither sorted nor filtered.
    const unsigned char mine[] = {64, 1};
    ASSERT_EQ(SSL_control(s_, 104, sizeof mine, const_cast<unsigned char *>(mine)), 1u);
    EXPECT_EQ(written(), std::string("\x40\x01", 2)) << "configured list unchanged";
}

}  // namespace
