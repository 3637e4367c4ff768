// The extension table and framework, and the handlers of both roles: which
// extension may stand in which message, what is refused and with which
// alert, and round trips where our client writes, our server reads and
// answers, and the client reads the answer.
#include "ssl/ech/ech_local.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_groups_ctx.h"
#include "ssl/ssl_kex.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "include/internal/mem.h"
#include "include/internal/strings.h"
#include "test/ssl/ssl_pair.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/objects.h>
#include <kovrel/ssl_ech.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ssl_test::conn;
using Bytes = std::vector<uint8_t>;

// Short names for the messages an extension can stand in, passed as the context of the framework's
// calls. The two ServerHello values are separate because their rules differ: key_share, for one,
// is parsed in SH3 and refused in SH2.
constexpr unsigned CH = EXT_CTX_CLIENT_HELLO, SH2 = EXT_CTX_TLS1_2_SERVER_HELLO, SH3 = EXT_CTX_TLS1_3_SERVER_HELLO,
                   EE = EXT_CTX_ENCRYPTED_EXTENSIONS, HRR = EXT_CTX_HELLO_RETRY_REQUEST,
                   CT = EXT_CTX_TLS1_3_CERTIFICATE, CR = EXT_CTX_CERTIFICATE_REQUEST, NST = EXT_CTX_NEW_SESSION_TICKET;

// One extension: type, u16 length, body.
Bytes ext(uint16_t type, const Bytes &body = {}) {
    // ext(44, {0, 1, 7}) gives 00 2c 00 03 00 01 07. The length is cut to 16 bits, so a body must
    // stay below 65536 bytes. Nothing checks the body, which lets the tests write malformed ones.
    Bytes out{uint8_t(type >> 8), uint8_t(type), uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
// Joins more than extensions: the tests also use it to put length bytes in front of inner lists.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The types of an extension list (without its length prefix).
std::vector<uint16_t> types_of(const Bytes &list) {
    std::vector<uint16_t> t;
    // Steps from header to header by the stored lengths: 00 17 00 00 00 0a 00 02 00 1d gives 23,
    // moves on by 4, gives 10, moves on by 6 and ends. Fewer than four bytes left over end the
    // walk without an error.
    for (size_t i = 0; i + 4 <= list.size();) {
        t.push_back(uint16_t(list[i] << 8 | list[i + 1]));
        i += 4 + size_t(list[i + 2] << 8 | list[i + 3]);
    }
    return t;
}
// The body of the first extension of the type, or empty.
Bytes body_of(const Bytes &list, uint16_t type) {
    // Meant for well-formed lists, as the body's end is taken from its own length field. An absent
    // extension and one with an empty body both give an empty result; a test that must tell them
    // apart looks at types_of as well.
    for (size_t i = 0; i + 4 <= list.size();) {
        const size_t n = size_t(list[i + 2] << 8 | list[i + 3]);
        if (uint16_t(list[i] << 8 | list[i + 1]) == type) {
            return Bytes(list.begin() + long(i + 4), list.begin() + long(i + 4 + n));
        }
        i += 4 + n;
    }
    return {};
}

// A failure: the alert queued and the reason recorded.
struct Failure {
    int alert;
    int reason;
    // Both parts count: the same reason with another alert is a different answer to the peer, and
    // several cases below differ in the alert alone.
    bool operator==(const Failure &o) const { return alert == o.alert && reason == o.reason; }
};
// Lets googletest print both sides of a failed comparison, and lets failure(sc) be streamed into
// an assertion's message.
std::ostream &operator<<(std::ostream &os, const Failure &f) {
    return os << "alert " << f.alert << " reason " << f.reason;
}

// Gives each test a context with one client and one server that no transport joins: build turns
// one side's extensions into bytes and read feeds them to the other. What a real handshake would
// settle between the messages, such as role, version and suite, the tests set by hand.
class Extensions : public kvrl_test::OpenerTest {
  protected:
    // The context has to exist before make is called, which creates its connections from it.
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
        c_ = make(false);
        s_ = make(true);
    }
    void TearDown() override {
        // The connections go before the context they were made from, and the error queue is
        // emptied so that the next test does not read this one's errors. Runs after a failed
        // assertion too.
        for (SSL *s : objs_) {
            SSL_release(s);
        }
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    SSL_CONNECTION *make(bool server) {
        SSL *s = SSL_new(ctx_);
        EXPECT_NE(s, nullptr);
        // The fixture owns what it makes here, so tests never release these connections. The last
        // element belongs to the latest call; tests that need the SSL pointer take it from
        // objs_.back() right after make.
        objs_.push_back(s);
        SSL_CONNECTION *sc = conn(s);
        sc->server = server ? 1 : 0;
        // TLS 1.2 and 1.3 unless a test says otherwise.
        sc->min_proto_version = 0x0303;
        sc->max_proto_version = 0x0304;
        // No ServerHello is read that would choose a suite, so one is set from the start; tests
        // that depend on another kind of suite replace it.
        sc->tls_state.new_suite = kvrl::ssl::suite_by_id(0x03001301);  // TLS_AES_128_GCM_SHA256
        // The handlers and the tests write straight into the session, so there must be one before
        // the first message.
        if (sc->session == nullptr) {
            sc->session = SSL_SESSION_create();
        }
        return sc;
    }
    // Puts a connection under the TLS 1.3 (or 1.2) rules of its role.
    static void negotiate(SSL_CONNECTION *sc, int version) {
        using kvrl::ssl::Method;
        // Any version but 0x0304 gets the TLS 1.2 method, so pass 0x0303 or 0x0304. Call it on a
        // client after its ClientHello is built: a client held to one version's method no longer
        // offers as a fresh one does, which is why the retry tests put the general client method
        // back before the second hello.
        const bool server = sc->server != 0;
        const Method m = version == 0x0304 ? (server ? kvrl::ssl::m_tls13_server : kvrl::ssl::m_tls13_client)
                                           : (server ? kvrl::ssl::m_tls12_server : kvrl::ssl::m_tls12_client);
        sc->base.method = ssl_test::method_at(m);
        sc->version = version;
    }
    // The extension list a connection writes for a message (without its
    // two-byte length); fails the test when construction fails.
    Bytes build(SSL_CONNECTION *sc, unsigned context, bool expect_ok = true) {
        std::vector<uint8_t> buf(16384);
        kvrl::PacketWriter w;
        EXPECT_TRUE(w.init_fixed(buf));
        const int ok = tls_construct_extensions(sc, w.raw(), context, nullptr, 0);
        // A wrong outcome is recorded without stopping the test. After a failed construction the
        // writer is discarded and the list is empty, so checks that follow see no extensions
        // rather than half of them.
        EXPECT_EQ(expect_ok, ok == 1) << failure(sc);
        if (ok != 1) {
            w.discard();
            return {};
        }
        size_t n = 0;
        EXPECT_TRUE(w.finish());
        kvrl_pkt_writer_total(w.raw(), &n);
        buf.resize(n);
        // The writer puts the length of the whole list in front. A total of 10 bytes must start
        // with 00 08; once checked, those two bytes go, so that the result can be passed to read,
        // types_of and body_of directly.
        if (buf.size() >= 2) {
            EXPECT_EQ(size_t(buf[0] << 8 | buf[1]), buf.size() - 2);
            buf.erase(buf.begin(), buf.begin() + 2);
        }
        return buf;
    }
    // Collects and parses an extension list; 1 on success.
    int read(SSL_CONNECTION *sc, const Bytes &list, unsigned context, bool finals = true) {
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, list.data(), list.size());
        SSL_RAW_EXTENSION *raw = nullptr;
        // A failed collection leaves raw null, which the refusal tests check, so there is nothing
        // to free on this path.
        if (tls_collect_extensions(sc, &r, context, &raw, nullptr, 1) == 0) {
            return 0;
        }
        // Without the final handlers a list may hold just the extension under test. With them,
        // absences are judged too: a TLS 1.2 ServerHello lacking renegotiation_info, for example,
        // is refused.
        const int ok = tls_parse_raw_extensions(sc, context, raw, nullptr, 0, finals ? 1 : 0);
        KVRL_FREE(raw);
        return ok;
    }
    static Failure failure(SSL_CONNECTION *sc) {
        const ssl_test::Reason r = ssl_test::take_reason();
        // The alert is reported as 0 unless the state machine has failed, so a handler that
        // records a reason but lets the handshake go on does not compare equal to a real refusal.
        return {kvrl_statem_has_failed(sc) ? sc->kex.fatal_alert : 0, r.reason};
    }
    static void set_groups(SSL_CONNECTION *sc, const char *text) {
        // A fatal assertion returns from this helper alone; the test that called it goes on and is
        // still marked as failed.
        ASSERT_EQ(1, ssl_connection_set_groups_list(sc, text)) << text;
    }
    static void set_alpn(SSL_CONNECTION *sc, const Bytes &list) {
        // The list is in wire form, a length byte before each name. Writing the fields directly
        // stores it unchecked, which the early-data test needs for its malformed list. The old
        // buffer is freed first, as the connection owns what the field points to; callers skip the
        // call for an empty list.
        KVRL_FREE(sc->extension_state.alpn);
        sc->extension_state.alpn = static_cast<unsigned char *>(KVRL_MALLOC(list.size()));
        std::memcpy(sc->extension_state.alpn, list.data(), list.size());
        sc->extension_state.alpn_len = list.size();
    }
    static void set_hostname(SSL_CONNECTION *sc, const char *name) {
        KVRL_FREE(sc->extension_state.hostname);
        sc->extension_state.hostname = KVRL_STRDUP(name);
    }

    // Connections of a test share this context, so a callback put on it acts on those made earlier
    // as well as on later ones until the test clears it.
    SSL_CTX *ctx_ = nullptr;
    std::vector<SSL *> objs_;
    SSL_CONNECTION *c_ = nullptr;
    SSL_CONNECTION *s_ = nullptr;
};

// ---- The table ----

TEST(ExtensionTable, RowsAreInIndexOrderWithTheirTypes) {
    const SSL_EXTENSION_DEF *t = tls_extension_table();
    // The position in this array is the row's index, which the other arrays of the framework use
    // too: sent flags and collected extensions are looked up by it. A new row therefore needs its
    // enumerator, its table entry and its place here in step. Values above 0xffff cannot equal a
    // type read from the wire, which has two bytes.
    static constexpr uint32_t kTypes[EXT_IDX_COUNT] = {
        0xff01, 0,  1,  0x10000, 11, 10, 35, 5,     13172, 16, 14, 22,     18,     23,      50,      49,
        19,     20, 13, 43,      45, 51, 44, 65000, 27,    42, 47, 0xfe0d, 0xfd00, 0x10002, 0x10003, 41};
    for (size_t i = 0; i < EXT_IDX_COUNT; ++i) {
        EXPECT_EQ(kTypes[i], t[i].type) << i;
        EXPECT_EQ(kTypes[i], tls_extension_type_at(i)) << i;
    }
    // An index one past the end is answered, not refused: the type is again a value that no wire
    // type can equal, and the compression query returns -1, apart from its yes and no.
    EXPECT_EQ(0x10001u, tls_extension_type_at(EXT_IDX_COUNT));
    EXPECT_EQ(1, ech_extension_is_compressed(EXT_IDX_KEY_SHARE));
    EXPECT_EQ(0, ech_extension_is_compressed(EXT_IDX_SERVER_NAME));
    EXPECT_EQ(-1, ech_extension_is_compressed(EXT_IDX_COUNT));
    EXPECT_EQ(1, ech_keep_inner_key_share());
}

// (extension, message, version, role) -> refused by the collector (the
// row does not name the message), ignored (named but not relevant under
// this version or role), or handed to the row's parser.
enum class Verdict { refused, ignored, parsed };
struct PlaceCase {
    SSL_EXT_INDEX row;
    unsigned context;
    int version;
    // The role of the side that reads the message. It has to fit the context: true goes with the
    // ClientHello, false with the messages a server sends.
    bool server;
    Verdict verdict;
};

TEST_F(Extensions, EachExtensionIsAllowedOnlyWhereItsRowSays) {
    static const PlaceCase kCases[] = {
        {EXT_IDX_KEY_SHARE, CH, 0x0304, true, Verdict::parsed},
        {EXT_IDX_KEY_SHARE, SH3, 0x0304, false, Verdict::parsed},
        {EXT_IDX_KEY_SHARE, HRR, 0x0304, false, Verdict::parsed},
        {EXT_IDX_KEY_SHARE, SH2, 0x0303, false, Verdict::refused},
        {EXT_IDX_KEY_SHARE, EE, 0x0304, false, Verdict::refused},
        {EXT_IDX_KEY_SHARE, CH, 0x0303, true, Verdict::ignored},  // a TLS 1.2 server ignores TLS 1.3 rows
        {EXT_IDX_SUPPORTED_VERSIONS, CH, 0x0304, true, Verdict::parsed},
        {EXT_IDX_SUPPORTED_VERSIONS, EE, 0x0304, false, Verdict::refused},
        {EXT_IDX_SERVER_NAME, EE, 0x0304, false, Verdict::parsed},
        {EXT_IDX_SERVER_NAME, SH3, 0x0304, false, Verdict::refused},
        {EXT_IDX_SERVER_NAME, SH2, 0x0303, false, Verdict::parsed},
        {EXT_IDX_ALPN, EE, 0x0304, false, Verdict::parsed},
        {EXT_IDX_ALPN, CT, 0x0304, false, Verdict::refused},
        {EXT_IDX_RENEGOTIATE, SH2, 0x0303, false, Verdict::parsed},
        {EXT_IDX_RENEGOTIATE, CH, 0x0304, true, Verdict::ignored},  // TLS 1.2 and below only
        {EXT_IDX_RENEGOTIATE, EE, 0x0304, false, Verdict::refused},
        {EXT_IDX_EXTENDED_MASTER_SECRET, SH2, 0x0303, false, Verdict::parsed},
        {EXT_IDX_EXTENDED_MASTER_SECRET, SH3, 0x0304, false, Verdict::refused},
        {EXT_IDX_STATUS_REQUEST, CT, 0x0304, false, Verdict::parsed},
        {EXT_IDX_STATUS_REQUEST, EE, 0x0304, false, Verdict::refused},
        {EXT_IDX_SIG_ALGS, CR, 0x0304, false, Verdict::parsed},
        {EXT_IDX_SIG_ALGS, SH3, 0x0304, false, Verdict::refused},
        {EXT_IDX_COOKIE, HRR, 0x0304, false, Verdict::parsed},
        {EXT_IDX_COOKIE, SH3, 0x0304, false, Verdict::refused},
        {EXT_IDX_EARLY_DATA, NST, 0x0304, false, Verdict::parsed},
        {EXT_IDX_EARLY_DATA, SH3, 0x0304, false, Verdict::refused},
        {EXT_IDX_PSK, SH3, 0x0304, false, Verdict::parsed},
        {EXT_IDX_PSK, EE, 0x0304, false, Verdict::refused},
        {EXT_IDX_USE_SRTP, CH, 0x0304, true, Verdict::refused},  // DTLS only
        {EXT_IDX_POST_HANDSHAKE_AUTH, CH, 0x0303, true, Verdict::ignored},
        {EXT_IDX_POST_HANDSHAKE_AUTH, CR, 0x0304, false, Verdict::refused},
    };
    for (const PlaceCase &c : kCases) {
        SSL_CONNECTION *sc = make(c.server);
        negotiate(sc, c.version);
        // Marks every row as sent. Otherwise the client's cases would be refused as answers to
        // something it never asked for, and the test would not reach the rule about places.
        std::memset(sc->ext_sent_flags, EXT_FLAG_SENT, sizeof sc->ext_sent_flags);
        const uint32_t type = tls_extension_table()[c.row].type;
        // The two body bytes mean nothing and need not: the test stops after collection, before a
        // row's parser would look at them.
        const Bytes list = ext(uint16_t(type), {0xde, 0xad});
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, list.data(), list.size());
        SSL_RAW_EXTENSION *raw = nullptr;
        const int ok = tls_collect_extensions(sc, &r, c.context, &raw, nullptr, 0);
        const std::string what = "row " + std::to_string(c.row) + " context " + std::to_string(c.context);
        if (c.verdict == Verdict::refused) {
            EXPECT_EQ(0, ok) << what;
            EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}), failure(sc)) << what;
            continue;
        }
        ASSERT_EQ(1, ok) << what << failure(sc);
        // An ignored extension is collected like a parsed one. A TLS 1.2 server that finds
        // key_share in a ClientHello has present at 1 but tls_extension_applies at 0, so the
        // second check is what separates the two verdicts.
        EXPECT_EQ(1, raw[c.row].present) << what;
        const unsigned role_ctx = c.context;
        const SSL_EXTENSION_DEF &d = tls_extension_table()[c.row];
        EXPECT_EQ(c.verdict == Verdict::parsed ? 1 : 0, tls_extension_applies(sc, d.context, role_ctx)) << what;
        KVRL_FREE(raw);
        ERR_clear_all();
    }
}

// ---- What the collector refuses ----

struct RefuseCase {
    const char *what;
    unsigned context;
    Bytes list;
    bool server;
    Failure expect;
};

TEST_F(Extensions, MalformedRepeatedUnsolicitedAndMisplacedExtensionsAreRefused) {
    // The alerts tell three kinds of fault apart. Bytes that cannot be split into extensions give
    // decode_error, such as a body announced with two bytes and holding one. Readable extensions
    // that break a rule of order or repetition give illegal_parameter, and answers nobody asked
    // for give unsupported_extension. An unknown type after pre_shared_key counts as well,
    // although it has no row: the rule is about the last place in the message.
    const RefuseCase kCases[] = {
        {"truncated type", CH, {0x00}, true, {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}},
        {"truncated body", CH, {0x00, 0x17, 0x00, 0x02, 0x00}, true, {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}},
        {"same type twice", CH, cat({ext(23), ext(23)}), true, {AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}},
        {"pre_shared_key not last",
         CH,
         cat({ext(41, {0, 0}), ext(23)}),
         true,
         {AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}},
        {"unknown type after pre_shared_key",
         CH,
         cat({ext(41, {0, 0}), ext(0x7777)}),
         true,
         {AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}},
        {"answer to an extension never sent",
         SH3,
         ext(51, {0, 29}),
         false,
         {AD_UNSUPPORTED_EXTENSION, SSL_R_UNSOLICITED_EXTENSION}},
        {"ALPN answer never asked for", EE, ext(16), false, {AD_UNSUPPORTED_EXTENSION, SSL_R_UNSOLICITED_EXTENSION}},
    };
    for (const RefuseCase &c : kCases) {
        // A refusal marks the connection as failed, so each case needs a fresh one.
        SSL_CONNECTION *sc = make(c.server);
        negotiate(sc, 0x0304);
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, c.list.data(), c.list.size());
        SSL_RAW_EXTENSION *raw = nullptr;
        EXPECT_EQ(0, tls_collect_extensions(sc, &r, c.context, &raw, nullptr, 1)) << c.what;
        EXPECT_EQ(nullptr, raw) << c.what;
        EXPECT_EQ(c.expect, failure(sc)) << c.what;
    }
}

TEST_F(Extensions, UnknownTypesAreSkippedAndTheExemptAnswersAccepted) {
    negotiate(c_, 0x0303);
    // renegotiation_info, signed_certificate_timestamp and the GOST
    // extension answer nothing we sent, and an unknown type has no slot.
    const Bytes list = cat({ext(0x7777, {1}), ext(0xff01, {0}), ext(18), ext(65000)});
    KVRL_PKT_READER r;
    kvrl_pkt_reader_init(&r, list.data(), list.size());
    SSL_RAW_EXTENSION *raw = nullptr;
    size_t n = 0;
    ASSERT_EQ(1, tls_collect_extensions(c_, &r, SH2, &raw, &n, 0)) << failure(c_);
    // The count is the number of slots in the array, one per table row, and not the number of
    // extensions found; the two extra arguments of the list's length do not show in it.
    EXPECT_EQ(size_t(EXT_IDX_COUNT), n);
    EXPECT_EQ(1, raw[EXT_IDX_RENEGOTIATE].present);
    // The order counts extensions that have a row. The list is an unknown type, then 0xff01, 18
    // and 65000; the unknown one takes no number, so the others get 0, 1 and 2.
    EXPECT_EQ(0u, raw[EXT_IDX_RENEGOTIATE].received_order);
    EXPECT_EQ(2u, raw[EXT_IDX_CRYPTOPRO_BUG].received_order);
    // The same collected array passes for one message and fails for another, because the places
    // are compared with the context given here and not with the one used for collecting.
    EXPECT_EQ(1, tls_check_extension_contexts(c_, SH2, raw));
    EXPECT_EQ(0, tls_check_extension_contexts(c_, SH3, raw));
    KVRL_FREE(raw);

    // The cookie of a HelloRetryRequest is never asked for either.
    negotiate(c_, 0x0304);
    const Bytes hrr = ext(44, {0, 1, 7});
    kvrl_pkt_reader_init(&r, hrr.data(), hrr.size());
    ASSERT_EQ(1, tls_collect_extensions(c_, &r, HRR, &raw, nullptr, 0)) << failure(c_);
    KVRL_FREE(raw);

    // The HelloRetryRequest check refuses what collection skips.
    kvrl_pkt_reader_init(&r, list.data(), list.size());
    EXPECT_EQ(0, tls_validate_no_unknown_extensions(c_, &r, HRR));
    EXPECT_EQ((Failure{AD_UNSUPPORTED_EXTENSION, SSL_R_UNSOLICITED_EXTENSION}), failure(c_));
}

TEST_F(Extensions, PreSharedKeyLastIsAccepted) {
    negotiate(s_, 0x0304);
    // The same two extensions as in the refused case, in the other order, so the position alone
    // makes the difference.
    const Bytes list = cat({ext(23), ext(41, {0, 0})});
    KVRL_PKT_READER r;
    kvrl_pkt_reader_init(&r, list.data(), list.size());
    SSL_RAW_EXTENSION *raw = nullptr;
    ASSERT_EQ(1, tls_collect_extensions(s_, &r, CH, &raw, nullptr, 0)) << failure(s_);
    EXPECT_EQ(1, raw[EXT_IDX_PSK].present);
    KVRL_FREE(raw);
}

// ---- Construction ----

TEST_F(Extensions, ClientHelloFollowsTableOrderAndTls13RowsNeedTls13) {
    c_->min_proto_version = 0x0303;  // renegotiation_info stands in for the SCSV
    set_hostname(c_, "example.com");
    set_alpn(c_, {2, 'h', '2'});
    const Bytes list = build(c_, CH);
    // The exact sequence matters and is not plain table order: server_name (0) and ALPN (16) have
    // rows before key_share (51) but are written after it. Within the two groups the rows do
    // follow the table.
    const std::vector<uint16_t> want = {0xff01, 11, 10, 35, 22, 23, 13, 43, 45, 51, 0, 16};
    EXPECT_EQ(want, types_of(list));
    for (uint16_t t : want) {
        // Turns the wire type into its row index, because the sent flags are kept by row. These
        // flags decide later whether the server's answer is accepted or refused as unsolicited.
        const int row = [&] {
            for (int i = 0; i < int(EXT_IDX_COUNT); ++i) {
                if (tls_extension_table()[i].type == t) {
                    return i;
                }
            }
            return -1;
        }();
        EXPECT_NE(0, c_->ext_sent_flags[row] & EXT_FLAG_SENT) << t;
    }
    // The versions from the highest down.
    EXPECT_EQ((Bytes{4, 0x03, 0x04, 0x03, 0x03}), body_of(list, 43));

    SSL_CONNECTION *c12 = make(false);
    c12->max_proto_version = 0x0303;
    c12->min_proto_version = 0x0301;
    const std::vector<uint16_t> t12 = types_of(build(c12, CH));
    // The first client sent 43, 45 and 51, so those show the effect of the version limit. It had
    // no cause to send 44, 49 and 41 either; here they guard against a row that ignores the limit.
    for (uint16_t t : {43, 45, 51, 44, 49, 41}) {
        EXPECT_EQ(t12.end(), std::find(t12.begin(), t12.end(), t)) << t;
    }
    // Asked down to TLS 1.0, the list still holds only what the version
    // range allows (TLS 1.0 and 1.1 need the MD5-SHA1 digest, which the
    // default providers do not offer to TLS).
    SSL_CONNECTION *c_all = make(false);
    c_all->min_proto_version = 0x0301;
    EXPECT_EQ((Bytes{4, 0x03, 0x04, 0x03, 0x03}), body_of(build(c_all, CH), 43));
}

// The groups a ClientHello offers are put to the security callback with
// their object numbers (0 for the groups outside the fixed table) and their
// ids in network order.
struct GroupAsked {
    int nid;
    uint16_t id;
    bool operator==(const GroupAsked &o) const { return nid == o.nid && id == o.id; }
};
// A global, because the callback is a plain function and its last argument goes unused. The test
// empties it right before the hello is built.
std::vector<GroupAsked> g_offered_groups;
int record_offered_groups(const SSL *, const SSL_CTX *, int op, int, int nid, void *other, void *) {
    // Other questions put to the callback are let through unrecorded. Returning 1 permits
    // everything, so listening does not change what the ClientHello offers.
    if (op == 0x20004) {
        const auto *b = static_cast<const unsigned char *>(other);
        g_offered_groups.push_back({nid, static_cast<uint16_t>(b[0] << 8 | b[1])});
    }
    return 1;
}

TEST_F(Extensions, OfferedGroupsReachTheSecurityCallbackByObjectNumberAndWireId) {
    // The star marks a group that a key share is sent for. The list mixes a group without an
    // object number with two that have one, so both forms of the question are seen.
    set_groups(c_, "X25519MLKEM768:*X25519:secp384r1");
    SSL_set_security_check_callback(&c_->base, record_offered_groups);
    g_offered_groups.clear();
    (void)build(c_, CH);
    const std::vector<GroupAsked> want = {{0, 0x11EC}, {NID_X25519, 29}, {NID_secp384r1, 24}};
    // The two loops compare as sets: each expected group was asked about at least once, and
    // nothing else was. Order and repetition stay open, since one group may be asked about more
    // than once while a hello is written.
    for (const GroupAsked &w : want) {
        EXPECT_NE(g_offered_groups.end(), std::find(g_offered_groups.begin(), g_offered_groups.end(), w))
            << std::hex << w.id;
    }
    for (const GroupAsked &g : g_offered_groups) {
        EXPECT_NE(want.end(), std::find(want.begin(), want.end(), g)) << std::hex << g.id << " nid " << g.nid;
    }
}

// A client's signature_algorithms holds the list in force for sending (its
// configured list, not the one kept for client authentication), each code
// only when this side may use it at the versions it offers.
TEST_F(Extensions, SignatureAlgorithmsOfferTheListInForceAtTheOfferedVersions) {
    auto offered = [&](SSL_CONNECTION *sc) {
        const Bytes body = body_of(build(sc, CH), 13);
        std::vector<uint16_t> codes;
        // Starts behind the two-byte length of the list. A body of 00 04 04 03 08 04 gives 0x0403
        // and 0x0804.
        for (size_t i = 2; i + 1 < body.size(); i += 2) {
            codes.push_back(uint16_t(body[i] << 8 | body[i + 1]));
        }
        return codes;
    };
    SSL_CONNECTION *only13 = make(false);
    only13->min_proto_version = 0x0304;
    const std::vector<uint16_t> codes13 = offered(only13);
    // One code that must be present guards the loop below, which an empty list would pass too.
    EXPECT_NE(codes13.end(), std::find(codes13.begin(), codes13.end(), 0x0804));
    for (uint16_t tls12_only : {0x0303, 0x0203, 0x0301, 0x0201, 0x0402, 0x0202}) {
        EXPECT_EQ(codes13.end(), std::find(codes13.begin(), codes13.end(), tls12_only)) << std::hex << tls12_only;
    }
    SSL_CONNECTION *both = make(false);
    // Control 98 sets the list that is offered, 102 the one kept for client authentication.
    // ed25519 stands in the second alone, so its appearance in the hello would mean that the wrong
    // list was used. The comparison also fixes the order as configured.
    ASSERT_EQ(1u, SSL_control(&both->base, 98, 0, const_cast<char *>("ecdsa_secp256r1_sha256:rsa_pss_rsae_sha256")));
    ASSERT_EQ(1u, SSL_control(&both->base, 102, 0, const_cast<char *>("ed25519")));
    EXPECT_EQ((std::vector<uint16_t>{0x0403, 0x0804}), offered(both));
}

TEST_F(Extensions, AnEmptyEncryptedExtensionsCarriesAZeroLength) {
    negotiate(s_, 0x0304);
    // Writes without build, which would take off the two length bytes this test is about. The
    // server has read no hello and has nothing to answer, yet the length must still be there: a
    // message without it could not be parsed.
    std::vector<uint8_t> buf(64);
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_fixed(buf));
    ASSERT_EQ(1, tls_construct_extensions(s_, w.raw(), EE, nullptr, 0)) << failure(s_);
    size_t n = 0;
    ASSERT_TRUE(w.finish());
    kvrl_pkt_writer_total(w.raw(), &n);
    EXPECT_EQ(2u, n);
    // The bitwise or is zero only when both bytes are.
    EXPECT_EQ(0, buf[0] | buf[1]);
}

TEST_F(Extensions, GreaseValuesStandInVersionsGroupsSharesAndTwoExtensions) {
    c_->options |= uint64_t(1) << 41;
    const Bytes list = build(c_, CH);
    const Bytes versions = body_of(list, 43), groups = body_of(list, 10), shares = body_of(list, 51);
    ASSERT_GE(versions.size(), 3u);
    // supported_versions has a one-byte list length, so its first value is at 1 and 2;
    // supported_groups has a two-byte one, so there it is at 2 and 3.
    const uint16_t gv = uint16_t(versions[1] << 8 | versions[2]);
    // GREASE values have the form 0x?a?a. Masking 0x3a3a with 0x0f0f leaves 0x0a0a, while a real
    // version such as 0x0304 stays 0x0304.
    EXPECT_EQ(0x0a0a, gv & 0x0f0f);
    ASSERT_GE(groups.size(), 4u);
    const uint16_t gg = uint16_t(groups[2] << 8 | groups[3]);
    EXPECT_EQ(0x0a0a, gg & 0x0f0f);
    // key_share opens with the same GREASE group and a one-byte zero key.
    ASSERT_GE(shares.size(), 7u);
    EXPECT_EQ(gg, uint16_t(shares[2] << 8 | shares[3]));
    EXPECT_EQ((Bytes{0, 1, 0}), Bytes(shares.begin() + 4, shares.begin() + 7));
    // The two GREASE extensions: different types, the second with one byte.
    std::vector<uint16_t> greases;
    for (uint16_t t : types_of(list)) {
        if ((t & 0x0f0f) == 0x0a0a) {
            greases.push_back(t);
        }
    }
    ASSERT_EQ(2u, greases.size());
    // A type may stand in a message only once, so two equal GREASE types would make the whole
    // hello invalid. Drawing them independently is therefore not enough.
    EXPECT_NE(greases[0], greases[1]);
    EXPECT_EQ(Bytes{}, body_of(list, greases[0]));
    EXPECT_EQ(Bytes{0}, body_of(list, greases[1]));
    // The server ignores what it does not know.
    negotiate(s_, 0x0304);
    EXPECT_EQ(1, read(s_, list, CH)) << failure(s_);
    EXPECT_NE(nullptr, s_->tls_state.peer_ephemeral_key);
}

// ---- Round trips ----

// Our client writes a ClientHello, our server reads it and answers with
// ServerHello and EncryptedExtensions, and the client reads the answers.
int acknowledge_name(SSL *, int *, void *) { return 0; }

TEST_F(Extensions, ClientAndServerAgreeOnNameProtocolVersionAndKeys) {
    ctx_->servername_cb = acknowledge_name;
    set_hostname(c_, "example.com");
    set_alpn(c_, {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'});
    // Built while the client still has its general method, so it offers both versions; it is put
    // under TLS 1.3 just before it reads the ServerHello.
    const Bytes hello = build(c_, CH);

    negotiate(s_, 0x0304);
    ASSERT_EQ(1, read(s_, hello, CH)) << failure(s_);
    EXPECT_STREQ("example.com", s_->extension_state.hostname);
    EXPECT_EQ(1, s_->servername_done);
    EXPECT_EQ(Bytes(c_->extension_state.alpn, c_->extension_state.alpn + c_->extension_state.alpn_len),
              Bytes(s_->tls_state.alpn_offered, s_->tls_state.alpn_offered + s_->tls_state.alpn_offered_len));
    ASSERT_NE(nullptr, s_->tls_state.peer_ephemeral_key);
    EXPECT_EQ(HRR_NOT_SEEN, s_->hrr_state);
    EXPECT_GT(s_->tls_state.peer_sigalgs_len, 0u);
    const uint16_t chosen = s_->tls_state.key_exchange_group;
    // Reading the offer stores it but picks nothing, so the test chooses h2 in place of the
    // application. It is a copy from the library's allocator because the connection owns the
    // field.
    s_->tls_state.alpn_chosen = static_cast<unsigned char *>(KVRL_MEMDUP("h2", 2));
    s_->tls_state.alpn_chosen_len = 2;

    // Writing the server's key share also completes its side of the key exchange, so the client's
    // share must have been read and the suite set by now. The ServerHello names the version as two
    // bare bytes, without the list length a ClientHello has.
    const Bytes sh = build(s_, SH3);
    EXPECT_EQ((std::vector<uint16_t>{43, 51}), types_of(sh));
    EXPECT_EQ((Bytes{0x03, 0x04}), body_of(sh, 43));
    const Bytes ee = build(s_, EE);
    EXPECT_EQ((std::vector<uint16_t>{0, 16}), types_of(ee));

    negotiate(c_, 0x0304);
    // negotiate has just stored 0x0304. Setting it back to 0 makes the check after the read prove
    // that the ServerHello's extension put it there.
    c_->version = 0;
    ASSERT_EQ(1, read(c_, sh, SH3)) << failure(c_);
    EXPECT_EQ(0x0304, c_->version);
    EXPECT_EQ(chosen, c_->tls_state.key_exchange_group);
    EXPECT_EQ(1, c_->tls_state.key_exchange_done);
    EXPECT_EQ(1, s_->tls_state.key_exchange_done);
    const size_t hl = 32;  // SHA-256
    // Equal flags would only show that both sides finished. Equal handshake secrets show that they
    // used the same shared key and the same digest.
    EXPECT_EQ(0,
              std::memcmp(c_->tls13_secrets[kvrl::ssl::ts_handshake], s_->tls13_secrets[kvrl::ssl::ts_handshake], hl));
    ASSERT_EQ(1, read(c_, ee, EE)) << failure(c_);
    EXPECT_EQ((Bytes{'h', '2'}),
              Bytes(c_->tls_state.alpn_chosen, c_->tls_state.alpn_chosen + c_->tls_state.alpn_chosen_len));
    // The server's answer has no body, so the name kept in the session is the one the client asked
    // for.
    EXPECT_STREQ("example.com", c_->session->tlsext_hostname);
}

// One key exchange for every kind of group: elliptic curves, X25519 and
// X448, finite fields and a hybrid KEM.
TEST_F(Extensions, KeyShareWorksForEveryGroupKind) {
    for (const char *group : {"X25519", "X448", "secp256r1", "secp384r1", "secp521r1", "ffdhe2048", "X25519MLKEM768"}) {
        // A new pair for each group, with that group alone on both sides: the share always fits,
        // no retry is needed, and a failure points to one kind of group. The hybrid differs from
        // the others in that the server's share holds a ciphertext made for the client's key and
        // not just a second public key.
        SSL_CONNECTION *c = make(false), *s = make(true);
        set_groups(c, group);
        set_groups(s, group);
        negotiate(s, 0x0304);
        ASSERT_EQ(1, read(s, build(c, CH), CH)) << group << failure(s);
        ASSERT_NE(nullptr, s->tls_state.peer_ephemeral_key) << group;
        negotiate(c, 0x0304);
        ASSERT_EQ(1, read(c, build(s, SH3), SH3)) << group << failure(c);
        EXPECT_EQ(1, c->tls_state.key_exchange_done) << group;
        EXPECT_EQ(0,
                  std::memcmp(c->tls13_secrets[kvrl::ssl::ts_handshake], s->tls13_secrets[kvrl::ssl::ts_handshake], 32))
            << group;
    }
}

// A server whose groups hold no share of the client asks for one it
// supports; the second ClientHello carries exactly that share.
TEST_F(Extensions, HelloRetryRequestAsksForASupportedGroupAndGetsOneShare) {
    // The client lists both groups but sends a share for X25519 alone, and the server supports the
    // other one. So there is a common group without a share, which calls for a retry rather than a
    // failure.
    set_groups(c_, "*X25519:secp384r1");
    set_groups(s_, "secp384r1");
    negotiate(s_, 0x0304);
    ASSERT_EQ(1, read(s_, build(c_, CH), CH)) << failure(s_);
    EXPECT_EQ(nullptr, s_->tls_state.peer_ephemeral_key);
    EXPECT_EQ(HRR_RECEIVED, s_->hrr_state);
    EXPECT_EQ(24, s_->tls_state.key_exchange_group);  // secp384r1

    const Bytes hrr = build(s_, HRR);
    // In a HelloRetryRequest key_share is the group id alone, with no length and no key: 24 is 00
    // 18.
    EXPECT_EQ((Bytes{0, 24}), body_of(hrr, 51));
    negotiate(c_, 0x0304);
    ASSERT_EQ(1, read(c_, hrr, HRR)) << failure(c_);
    EXPECT_EQ(24, c_->tls_state.key_exchange_group);
    // The shares of the first hello are dropped on reading the request; if they stayed, the second
    // hello would repeat X25519, which the server refuses.
    EXPECT_EQ(0u, c_->tls_state.key_share_count);
    // Set by hand, since this test runs the extension handlers without the message code around
    // them.
    c_->hrr_state = HRR_RECEIVED;
    // The second ClientHello still offers TLS 1.3 (the client's method is
    // settled only by the ServerHello).
    c_->base.method = TLS_client_role_method();
    const Bytes second = build(c_, CH);
    const Bytes shares = body_of(second, 51);
    ASSERT_GE(shares.size(), 4u);
    EXPECT_EQ(size_t(shares[0] << 8 | shares[1]), shares.size() - 2);
    EXPECT_EQ(0, shares[2]);
    EXPECT_EQ(24, shares[3]);
    // A secp384r1 key is an uncompressed point of 1 + 48 + 48 = 97 bytes. The entry then takes 4 +
    // 97, and with the list length the body is 103 bytes. More than that would mean a second
    // share.
    EXPECT_EQ(shares.size(), 2u + 4u + size_t(shares[4] << 8 | shares[5]));  // one share only

    ASSERT_EQ(1, read(s_, second, CH)) << failure(s_);
    EXPECT_NE(nullptr, s_->tls_state.peer_ephemeral_key);
    EXPECT_EQ(HRR_ANSWERED, s_->hrr_state);
}

TEST_F(Extensions, HelloRetryRequestCookieIsEchoedOnceThenForgotten) {
    negotiate(c_, 0x0304);
    // Read without the final handlers: they would refuse a HelloRetryRequest that has no
    // supported_versions, and this one holds just the cookie. Its body is a two-byte length and
    // three bytes.
    ASSERT_EQ(1, read(c_, ext(44, {0, 3, 'c', 'k', 'e'}), HRR, false)) << failure(c_);
    c_->base.method = TLS_client_role_method();
    c_->hrr_state = HRR_RECEIVED;
    EXPECT_EQ((Bytes{0, 3, 'c', 'k', 'e'}), body_of(build(c_, CH), 44));
    // Writing the hello uses the cookie up. That makes build a call with side effects: a second
    // one on the same client gives a different list, as the next check shows.
    EXPECT_EQ(0u, c_->ext_cookie_len);
    // A later ClientHello (the held key shares are reused) has none.
    const std::vector<uint16_t> again = types_of(build(c_, CH));
    EXPECT_EQ(again.end(), std::find(again.begin(), again.end(), 44));
    EXPECT_NE(again.end(), std::find(again.begin(), again.end(), 51));
}

// A TLS 1.3 ServerHello's supported_versions fixes the version of both
// record-layer instances through the front end, which refuses a version
// other than one already fixed; a HelloRetryRequest's fixes nothing.
TEST_F(Extensions, ServerHelloVersionIsFixedThroughTheFrontEnd) {
    const Bytes v13 = {3, 4};
    auto parse = [&](SSL_CONNECTION *sc, unsigned context) {
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, v13.data(), v13.size());
        // Calls the one handler directly, so neither the sent flags nor the other extensions of a
        // ServerHello are needed.
        return tls_parse_stoc_supported_versions(sc, &r, context, nullptr, 0);
    };
    EXPECT_EQ(1, parse(c_, HRR)) << failure(c_);
    EXPECT_EQ(0, c_->instance_version);
    EXPECT_EQ(1, parse(c_, SH3)) << failure(c_);
    EXPECT_EQ(0x0304, c_->version);
    EXPECT_EQ(0x0304, c_->instance_version);
    SSL_CONNECTION *fixed = make(false);
    // Stands for a connection whose record layer is already fixed to TLS 1.2. The two bytes from
    // the peer are valid, so the refusal is reported as an internal error and not as the peer's
    // fault, and the version fixed first stays.
    ASSERT_EQ(1, ssl_rlayer_set_protocol_version(fixed, 0x0303));
    EXPECT_EQ(0, parse(fixed, SH3));
    EXPECT_EQ((Failure{AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR}), failure(fixed));
    EXPECT_EQ(0x0303, fixed->instance_version);
}

// ---- What the handlers refuse ----

struct ParseCase {
    const char *what;
    bool server;
    int version;
    unsigned context;
    Bytes list;
    Failure expect;
};

TEST_F(Extensions, HandlersRefuseBadAnswersWithTheirAlerts) {
    // A whole key share entry: group 29, length 32 and the key bytes 1 to 32, 36 bytes in all. The
    // cases put 00 24 (36) in front to make a list of it.
    const Bytes key_share_x25519 = {0,  29, 0,  32, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // Each list holds just enough to reach the check it is about, so adding an extension can
    // change which one fires. Two cases share a reason but not an alert: a hello without key_share
    // gives missing_extension, one whose groups the server does not know gives handshake_failure.
    // Some cases hold no fault in what is present and fail in the final handlers, for what is
    // absent.
    const ParseCase kCases[] = {
        {"supported_versions of TLS 1.2",
         false,
         0x0304,
         SH3,
         ext(43, {3, 3}),
         {AD_ILLEGAL_PARAMETER, SSL_R_BAD_PROTOCOL_VERSION_NUMBER}},
        {"supported_versions too long",
         false,
         0x0304,
         SH3,
         ext(43, {3, 4, 0}),
         {AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH}},
        {"key_share of a GREASE group",
         false,
         0x0304,
         SH3,
         ext(51, {0x1a, 0x1a, 0, 1, 0}),
         {AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE}},
        {"key_share of a group never offered",
         false,
         0x0304,
         SH3,
         ext(51, {0, 24, 0, 1, 4}),
         {AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE}},
        {"HelloRetryRequest for a group already shared",
         false,
         0x0304,
         HRR,
         cat({ext(43, {3, 4}), ext(51, {0, 29})}),
         {AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE}},
        {"HelloRetryRequest without supported_versions",
         false,
         0x0304,
         HRR,
         ext(51, {0, 24}),
         {AD_MISSING_EXTENSION, SSL_R_MISSING_SUPPORTED_VERSIONS_EXTENSION}},
        {"empty cookie", false, 0x0304, HRR, ext(44, {0, 0}), {AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH}},
        {"ALPN answer not offered",
         false,
         0x0304,
         EE,
         ext(16, {0, 3, 2, 'h', '3'}),
         {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}},
        {"ALPN answer with an empty name",
         false,
         0x0304,
         EE,
         ext(16, {0, 1, 0}),
         {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}},
        {"max_fragment_length 5",
         false,
         0x0304,
         EE,
         ext(1, {5}),
         {AD_ILLEGAL_PARAMETER, SSL_R_TLS_EXT_INVALID_MAX_FRAGMENT_LENGTH}},
        {"server_name answer with a body", false, 0x0304, EE, ext(0, {0}), {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}},
        {"renegotiation_info one byte short",
         false,
         0x0303,
         SH2,
         ext(0xff01, {1}),
         {AD_DECODE_ERROR, SSL_R_RENEGOTIATION_ENCODING_ERR}},
        {"renegotiation_info not empty on a first handshake",
         false,
         0x0303,
         SH2,
         ext(0xff01, {1, 9}),
         {AD_ILLEGAL_PARAMETER, SSL_R_RENEGOTIATION_MISMATCH}},
        {"no renegotiation_info from the server",
         false,
         0x0303,
         SH2,
         ext(23),
         {AD_HANDSHAKE_FAILURE, SSL_R_UNSAFE_LEGACY_RENEGOTIATION_DISABLED}},
        {"two host names",
         true,
         0x0304,
         CH,
         ext(0, {0, 10, 0, 0, 1, 'a', 0, 0, 2, 'b', 'c', 0}),
         {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}},
        {"host name with a zero byte",
         true,
         0x0304,
         CH,
         ext(0, {0, 6, 0, 0, 3, 'a', 0, 'b'}),
         {AD_UNRECOGNIZED_NAME, SSL_R_BAD_EXTENSION}},
        {"supported_groups of odd length",
         true,
         0x0304,
         CH,
         ext(10, {0, 3, 0, 29, 0}),
         {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}},
        {"key_share without supported_groups",
         true,
         0x0304,
         CH,
         ext(51, cat({{0, 36}, key_share_x25519})),
         {AD_MISSING_EXTENSION, SSL_R_MISSING_SUPPORTED_GROUPS_EXTENSION}},
        {"key_share for a group the client did not list",
         true,
         0x0304,
         CH,
         cat({ext(10, {0, 2, 0, 23}), ext(51, cat({{0, 36}, key_share_x25519}))}),
         {AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE}},
        {"key_share entry with an empty key",
         true,
         0x0304,
         CH,
         cat({ext(10, {0, 2, 0, 29}), ext(51, {0, 4, 0, 29, 0, 0})}),
         {AD_DECODE_ERROR, SSL_R_LENGTH_MISMATCH}},
        {"TLS 1.3 ClientHello without signature_algorithms",
         true,
         0x0304,
         CH,
         cat({ext(10, {0, 2, 0, 29}), ext(51, cat({{0, 36}, key_share_x25519}))}),
         {AD_MISSING_EXTENSION, SSL_R_MISSING_SIGALGS_EXTENSION}},
        {"TLS 1.3 ClientHello without key_share",
         true,
         0x0304,
         CH,
         cat({ext(10, {0, 2, 0, 29}), ext(13, {0, 2, 8, 4})}),
         {AD_MISSING_EXTENSION, SSL_R_NO_SUITABLE_KEY_SHARE}},
        {"no common group at all",
         true,
         0x0304,
         CH,
         cat({ext(10, {0, 2, 0x7f, 0x7f}), ext(13, {0, 2, 8, 4}), ext(51, {0, 5, 0x7f, 0x7f, 0, 1, 1})}),
         {AD_HANDSHAKE_FAILURE, SSL_R_NO_SUITABLE_KEY_SHARE}},
        {"post_handshake_auth with a body",
         true,
         0x0304,
         CH,
         ext(49, {0}),
         {AD_DECODE_ERROR, SSL_R_POST_HANDSHAKE_AUTH_ENCODING_ERR}},
        {"extended_master_secret with a body", true, 0x0303, CH, ext(23, {0}), {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}},
    };
    for (const ParseCase &c : kCases) {
        SSL_CONNECTION *sc = make(c.server);
        if (!c.server) {
            // The client's offer, as its ClientHello would have made it.
            set_alpn(sc, {2, 'h', '2'});
            set_hostname(sc, "example.com");
            // Makes the client ask for a fragment limit, so that the answer 5 is judged by its
            // value and not refused as unsolicited.
            sc->extension_state.max_fragment_len_mode = 2;
            build(sc, CH);
            // Leaves the queue empty, so the reason compared below can only come from reading the
            // answer.
            ERR_clear_all();
        }
        // Comes after the hello for the client's cases, which must first offer with the general
        // method.
        negotiate(sc, c.version);
        EXPECT_EQ(0, read(sc, c.list, c.context)) << c.what;
        EXPECT_EQ(c.expect, failure(sc)) << c.what;
    }
}

TEST_F(Extensions, HostNamesUpTo255BytesAreAccepted) {
    for (size_t len : {255u, 256u}) {
        SSL_CONNECTION *sc = make(true);
        negotiate(sc, 0x0303);
        // The list length counts one type byte, two length bytes and the name. For 255 it is 258,
        // written 01 02, followed by 00 for the type and 00 ff; for 256 it is 259, written 01 03,
        // followed by 00 and 01 00.
        Bytes body{uint8_t((len + 3) >> 8), uint8_t(len + 3), 0, uint8_t(len >> 8), uint8_t(len)};
        body.insert(body.end(), len, 'a');
        KVRL_PKT_READER r;
        const Bytes list = ext(0, body);
        kvrl_pkt_reader_init(&r, list.data(), list.size());
        SSL_RAW_EXTENSION *raw = nullptr;
        ASSERT_EQ(1, tls_collect_extensions(sc, &r, CH, &raw, nullptr, 1));
        // Runs the parser of this one row, so extensions that a full hello would need do not
        // matter.
        const int ok = tls_parse_raw_extension(sc, EXT_IDX_SERVER_NAME, CH, raw, nullptr, 0);
        KVRL_FREE(raw);
        if (len == 255) {
            EXPECT_EQ(1, ok);
            // The stored name ends in a zero byte although the wire form has none, so 255 is its
            // length without the terminator.
            EXPECT_EQ(255u, std::strlen(sc->extension_state.hostname));
        } else {
            EXPECT_EQ(0, ok);
            EXPECT_EQ((Failure{AD_UNRECOGNIZED_NAME, SSL_R_BAD_EXTENSION}), failure(sc));
        }
    }
}

// The application's session-ticket hook sees the extension's bytes as the
// client sent them; its refusal ends the handshake.
TEST_F(Extensions, SessionTicketHookSeesTheBodyAndMayRefuseIt) {
    struct Seen {
        int answer = 1;
        int calls = 0;
        Bytes data;
    };
    // A lambda without captures, so that it converts to the plain function pointer the library
    // takes. Its state travels through arg, which must stay alive while the connection can still
    // call the hook.
    const SSL_TICKET_EXT_CB hook = [](SSL *, const unsigned char *data, int len, void *arg) {
        auto *seen = static_cast<Seen *>(arg);
        ++seen->calls;
        seen->data.assign(data, data + len);
        return seen->answer;
    };
    const struct {
        int answer;
        Bytes body;
    } cases[] = {{1, {0xAB, 0xCD, 0xEF}}, {1, {}}, {0, {0x01}}};
    for (const auto &c : cases) {
        SSL_CONNECTION *sc = make(true);
        negotiate(sc, 0x0303);
        Seen seen;
        seen.answer = c.answer;
        ASSERT_EQ(1, SSL_set_ticket_ext_callback(objs_.back(), hook, &seen));
        // The hook's answer doubles as the expected result: 1 lets parsing go on, 0 fails it. An
        // empty body still reaches the hook, which the call count shows.
        EXPECT_EQ(c.answer, read(sc, ext(35, c.body), CH, false));
        EXPECT_EQ(1, seen.calls);
        EXPECT_EQ(c.body, seen.data);
        if (c.answer == 0) {
            EXPECT_EQ((Failure{AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR}), failure(sc));
        }
    }
}

// The client's session_ticket: the session's own ticket when there is one,
// else the ticket data the application set (copied into the session), an
// empty extension without any, and none at all for a record without data.
TEST_F(Extensions, ClientOffersTheApplicationsTicketDataOrNoExtension) {
    const Bytes data = {0xA1, 0xB2, 0xC3};
    const struct {
        const char *what;
        // Whether the setter is called at all. Not calling it and calling it with a null pointer
        // are different cases: the first still sends an empty extension, the second suppresses it.
        bool set;
        const unsigned char *data;
        int len;
        bool sent;
        Bytes body;
    } kCases[] = {
        {"no ticket data", false, nullptr, 0, true, {}},
        {"three bytes", true, data.data(), 3, true, data},
        {"an empty buffer", true, data.data(), 0, true, {}},
        {"a record without data", true, nullptr, 0, false, {}},
    };
    for (const auto &c : kCases) {
        SSL_CONNECTION *cl = make(false);
        if (c.set) {
            ASSERT_EQ(1, SSL_set_ticket_ext_data(objs_.back(), c.data, c.len)) << c.what;
        }
        const Bytes hello = build(cl, CH);
        const std::vector<uint16_t> types = types_of(hello);
        // Counts the type because body_of cannot tell an empty extension from none, and two of the
        // rows differ in just that.
        EXPECT_EQ(c.sent, std::count(types.begin(), types.end(), uint16_t(35)) == 1) << c.what;
        EXPECT_EQ(c.body, body_of(hello, 35)) << c.what;
        if (c.set && c.data != nullptr) {
            EXPECT_EQ(c.body,
                      Bytes(cl->session->tlsext_tick, cl->session->tlsext_tick + cl->session->tlsext_tick_length))
                << c.what << ": the session keeps what was offered";
        }
    }
}

// The client's hook sees the server's session_ticket answer first and may
// refuse it with handshake_failure.
TEST_F(Extensions, ClientTicketHookSeesTheAnswerAndMayRefuseIt) {
    struct Seen {
        int answer = 1;
        int calls = 0;
    };
    const SSL_TICKET_EXT_CB hook = [](SSL *, const unsigned char *, int, void *arg) {
        auto *seen = static_cast<Seen *>(arg);
        ++seen->calls;
        return seen->answer;
    };
    for (const int answer : {1, 0}) {
        SSL_CONNECTION *cl = make(false);
        // The ServerHello answer to session_ticket belongs to TLS 1.2, so the client must not
        // offer more. The hello is built for its effect: it marks the extension as sent, without
        // which the answer would be unsolicited.
        cl->max_proto_version = 0x0303;
        Seen seen;
        seen.answer = answer;
        ASSERT_EQ(1, SSL_set_ticket_ext_callback(objs_.back(), hook, &seen));
        (void)build(cl, CH);
        negotiate(cl, 0x0303);
        // The answer has no body; it only announces that a ticket will follow, which
        // ticket_expected records. The final handlers stay off, as they would refuse this
        // ServerHello for lacking renegotiation_info.
        EXPECT_EQ(answer, read(cl, ext(35), SH2, false));
        EXPECT_EQ(1, seen.calls);
        if (answer == 0) {
            EXPECT_EQ((Failure{AD_HANDSHAKE_FAILURE, SSL_R_BAD_EXTENSION}), failure(cl));
        } else {
            EXPECT_EQ(1, cl->extension_state.ticket_expected);
        }
    }
}

// ec_point_formats offers the point-format list in force: uncompressed
// alone, or all three with the legacy point-format option.
TEST_F(Extensions, ClientOffersThePointFormatListInForce) {
    SSL_CONNECTION *plain = make(false);
    // The body is a one-byte count and then the formats, so {1, 0} is the single format 0 and {3,
    // 0, 1, 2} is three of them.
    EXPECT_EQ((Bytes{1, 0}), body_of(build(plain, CH), 11));
    SSL_CONNECTION *legacy = make(false);
    legacy->options |= 0x1000000000ULL;
    EXPECT_EQ((Bytes{3, 0, 1, 2}), body_of(build(legacy, CH), 11));
}

// A client's status_request initialisation drops the OCSP responses
// stapled to an earlier Certificate, the list as well as the single one.
TEST_F(Extensions, ClientStatusRequestInitDropsEarlierStapledResponses) {
    c_->ocsp_responses = KOVREL_sk_create();
    ASSERT_NE(nullptr, c_->ocsp_responses);
    // The four bytes are never filled in or read; the test needs a buffer that can be freed. Both
    // fields must be null afterwards, or releasing the connection would free the same memory
    // again.
    c_->extension_state.ocsp_resp = static_cast<unsigned char *>(KVRL_MALLOC(4));
    c_->extension_state.ocsp_resp_len = 4;
    EXPECT_EQ(1, init_status_request(c_, CT));
    EXPECT_EQ(nullptr, c_->ocsp_responses);
    EXPECT_EQ(nullptr, c_->extension_state.ocsp_resp);
    EXPECT_EQ(0u, c_->extension_state.ocsp_resp_len);
}

// A server-name callback that turns tickets off on a new session: the
// ticket goes and the session gets its id from the session-id generator
// in force (here the application's).
TEST_F(Extensions, ServerNameCallbackTurningTicketsOffTakesAnIdFromTheGenerator) {
    int (*const no_tickets)(SSL *, int *, void *) = [](SSL *s, int *, void *) {
        conn(s)->options |= SSL_OPTION_NO_TICKET;
        return 0;
    };
    const SSL_SESSION_ID_GENERATOR_CB gen = [](SSL *, unsigned char *id, unsigned int *len) {
        std::memset(id, 0x5A, 8);
        *len = 8;
        return 1;
    };
    SSL_CONNECTION *sv = make(true);
    negotiate(sv, 0x0303);
    ASSERT_EQ(1, SSL_set_session_id_generator(objs_.back(), gen));
    // Sets up a server that was about to issue a ticket, with three bytes of one in its session.
    // The callback changes the option in the middle of final_server_name, which must then undo all
    // of this. The ticket's contents do not matter.
    sv->extension_state.ticket_expected = 1;
    sv->session->tlsext_tick = static_cast<unsigned char *>(KVRL_MALLOC(3));
    sv->session->tlsext_tick_length = 3;
    ctx_->servername_cb = no_tickets;
    EXPECT_EQ(1, final_server_name(sv, CH, 1)) << failure(sv);
    // The later checks do not depend on the callback; it is cleared because other connections of
    // this context would call it too.
    ctx_->servername_cb = nullptr;
    EXPECT_EQ(0, sv->extension_state.ticket_expected);
    EXPECT_EQ(nullptr, sv->session->tlsext_tick);
    // The generator sets the length to 8 itself, so this also checks that its length is kept and
    // the id is not padded to the full size.
    ASSERT_EQ(8u, sv->session->session_id_length);
    EXPECT_EQ(Bytes(8, 0x5A), Bytes(sv->session->session_id, sv->session->session_id + 8));
}

// What the server-name callback's answers do: 1 and 3 leave the name
// unacknowledged, and 1 sends its warning under TLS 1.2 through the write
// record layer the connection has from its creation (with no BIO here its
// write fails and waits for a retry); a callback that moves the connection to another context
// moves the count of handshakes started with it.
TEST_F(Extensions, ServerNameAnswersAndTheHandshakeCount) {
    struct Answer {
        int ret;
        int version;
    };
    // Static, because a lambda without captures can reach it, and the callback has to be a plain
    // function pointer.
    static Answer current;
    int (*const answer)(SSL *, int *, void *) = [](SSL *, int *, void *) { return current.ret; };
    for (const Answer a : {Answer{1, 0x0303}, Answer{1, 0x0304}, Answer{3, 0x0303}}) {
        SCOPED_TRACE(testing::Message() << "answer " << a.ret << " version " << std::hex << a.version);
        current = a;
        SSL_CONNECTION *sv = make(true);
        negotiate(sv, a.version);
        // Starts as acknowledged, so that the 0 checked below shows the handler withdrew it.
        sv->servername_done = 1;
        ctx_->servername_cb = answer;
        EXPECT_EQ(1, final_server_name(sv, CH, 1)) << failure(sv);
        ctx_->servername_cb = nullptr;
        EXPECT_EQ(0, sv->servername_done);
        // Of the three rows only the first, answer 1 under TLS 1.2, leaves an alert waiting. The
        // same answer under TLS 1.3, and answer 3 under TLS 1.2, must leave the queue untouched.
        const bool warned = a.ret == 1 && a.version == 0x0303;
        EXPECT_EQ(warned ? 2 : 0, sv->tls_state.alert_queue_state);
        ERR_clear_all();
    }

    static SSL_CTX *other = nullptr;
    other = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, other);
    int (*const switch_context)(SSL *, int *, void *) = [](SSL *s, int *, void *) {
        // Answer 2 refuses the handshake, so a failed change of context fails the test in
        // final_server_name instead of passing unseen.
        return SSL_set_context(s, other) == other ? 0 : 2;
    };
    SSL_CONNECTION *sv = make(true);
    negotiate(sv, 0x0304);
    ctx_->servername_cb = switch_context;
    // No handshake was started here, so the count may well be 0 and drop to -1. The test compares
    // the change, one less here and one more in the other context, and not the value; the type is
    // signed for that.
    const int32_t started = ctx_->stat_accept;
    EXPECT_EQ(1, final_server_name(sv, CH, 1)) << failure(sv);
    ctx_->servername_cb = nullptr;
    EXPECT_EQ(other, sv->base.ctx);
    EXPECT_EQ(1, other->stat_accept);
    EXPECT_EQ(started - 1, ctx_->stat_accept);
    SSL_CTX_release(other);
}

// A server-name callback answering 1 sends its alert as a warning under
// TLS 1.2, which the client reads and goes on; under TLS 1.3 nothing is sent.
TEST_F(Extensions, ServerNameWarningReachesATls12ClientOnly) {
    int (*const warn)(SSL *, int *alert, void *) = [](SSL *, int *alert, void *) {
        *alert = AD_UNRECOGNIZED_NAME;
        return 1;
    };
    for (const int version : {0x0303, 0x0304}) {
        SCOPED_TRACE(version);
        // Unlike the rest, this test joins two connections and runs a whole handshake, since the
        // warning has to travel. That needs a certificate and key on the server and contexts of
        // its own, which the fixture does not release.
        SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
        SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, sctx);
        ASSERT_NE(nullptr, cctx);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        sctx->servername_cb = warn;
        SSL *cl = SSL_new(cctx);
        SSL *sv = SSL_new(sctx);
        ASSERT_NE(nullptr, cl);
        ASSERT_NE(nullptr, sv);
        SSL_set_client_role(cl);
        SSL_set_server_role(sv);
        // Limits the client alone; the server supports both versions and follows.
        conn(cl)->max_proto_version = version;
        set_hostname(conn(cl), "leaf.example.org");
        ASSERT_TRUE(ssl_test::join_by_bio_pair(cl, sv));
        EXPECT_TRUE(ssl_test::drive_handshake(cl, sv).done()) << ssl_test::take_reason();
        // The handshake must complete in both rounds: a warning does not end it. warn_alert
        // remains 0 when none was received.
        EXPECT_EQ(version == 0x0303 ? AD_UNRECOGNIZED_NAME : 0, conn(cl)->tls_state.warn_alert);
        SSL_release(cl);
        SSL_release(sv);
        SSL_CTX_release(sctx);
        SSL_CTX_release(cctx);
    }
}

// The server's TLS 1.3 key-exchange parsers record each failure under the
// handler that found it (a fault in the key_share list under
// extract_keyshares).
TEST_F(Extensions, ServerKeyExchangeFailuresNameTheirHandler) {
    // A valid list with X25519. The key_share rows need it in front, because without
    // supported_groups they would be refused for that and never reach the fault they are about.
    const Bytes groups = ext(10, {0, 2, 0, 29});
    // The two key_share rows fail at different depths. {0, 9} announces nine bytes that are not
    // there, which the handler itself notices; {0, 4, 0, 29, 0, 0} is a proper list whose one
    // entry has an empty key, found while the entries are read. The pre_shared_key row has
    // psk_key_exchange_modes before it, so that it reaches its own parser.
    const struct {
        Bytes list;
        const char *func;
    } kCases[] = {
        {ext(10, {0, 3, 0, 29, 0}), "tls_parse_ctos_supported_groups"},
        {cat({groups, ext(51, {0, 9})}), "tls_parse_ctos_key_share"},
        {cat({groups, ext(51, {0, 4, 0, 29, 0, 0})}), "extract_keyshares"},
        {ext(45, {0}), "tls_parse_ctos_psk_kex_modes"},
        {cat({ext(45, {1, 1}), ext(41, {0, 0})}), "tls_parse_ctos_psk"},
        {ext(42, {0}), "tls_parse_ctos_early_data"},
        {ext(49, {0}), "tls_parse_ctos_post_handshake_auth"},
    };
    for (const auto &c : kCases) {
        SSL_CONNECTION *sv = make(true);
        negotiate(sv, 0x0304);
        ERR_clear_all();
        EXPECT_EQ(0, read(sv, c.list, CH, false)) << c.func;
        const char *func = nullptr, *file = nullptr;
        int line = 0;
        // The oldest error is the one recorded where the fault was found; callers further up may
        // add theirs after it. That is why the queue has to be empty before the read.
        ERR_peek_oldest_func(&func);
        ERR_peek_oldest_location(&file, &line);
        EXPECT_STREQ(c.func, func);
        EXPECT_STREQ("ssl/statem/extensions_srvr", file) << c.func;
        ERR_clear_all();
    }
}

// A TLS 1.2 round trip of the extensions that only TLS 1.2 answers in its
// ServerHello: renegotiation info, EMS and ETM for a CBC suite.
TEST_F(Extensions, Tls12ServerHelloAnswersRenegotiationEmsAndEtm) {
    c_->max_proto_version = 0x0303;
    c_->min_proto_version = 0x0303;
    const Bytes hello = build(c_, CH);
    negotiate(s_, 0x0303);
    // Set before the hello is read, because accepting encrypt-then-MAC depends on the kind of
    // suite: this one uses CBC, the one at the end of the test is an AEAD suite.
    s_->tls_state.new_suite = kvrl::ssl::suite_by_id(0x0300C013);  // ECDHE-RSA-AES128-SHA
    ASSERT_NE(nullptr, s_->tls_state.new_suite);
    ASSERT_EQ(1, read(s_, hello, CH)) << failure(s_);
    EXPECT_EQ(1, s_->send_connection_binding);
    EXPECT_NE(0u, s_->tls_state.state_flags & S3FLAG_EMS_USED);
    EXPECT_EQ(1, s_->kex.use_etm);
    const Bytes sh = build(s_, SH2);
    EXPECT_EQ((std::vector<uint16_t>{0xff01, 11, 22, 23}), types_of(sh));
    // One zero byte is an empty binding: a first handshake has no earlier one to be bound to.
    EXPECT_EQ((Bytes{0}), body_of(sh, 0xff01));

    negotiate(c_, 0x0303);
    // The suite would come from the ServerHello's own fields, which are not part of the list, so
    // it is copied across. The client needs it to accept the server's answer on encrypt-then-MAC.
    c_->tls_state.new_suite = s_->tls_state.new_suite;
    ASSERT_EQ(1, read(c_, sh, SH2)) << failure(c_);
    EXPECT_EQ(1, c_->send_connection_binding);
    EXPECT_EQ(1, c_->kex.use_etm);
    EXPECT_NE(0u, c_->tls_state.state_flags & S3FLAG_EMS_USED);

    // An AEAD suite never acknowledges encrypt-then-MAC.
    SSL_CONNECTION *s2 = make(true);
    negotiate(s2, 0x0303);
    s2->tls_state.new_suite = kvrl::ssl::suite_by_id(0x0300C02F);  // ECDHE-RSA-AES128-GCM-SHA256
    // The same hello as before, so the client did ask for encrypt-then-MAC and its absence from
    // the answer is the server's decision.
    ASSERT_EQ(1, read(s2, hello, CH)) << failure(s2);
    const std::vector<uint16_t> t = types_of(build(s2, SH2));
    EXPECT_EQ(t.end(), std::find(t.begin(), t.end(), 22));
    EXPECT_EQ(0, s2->kex.use_etm);
}

// The server's point formats are the list in force: uncompressed alone,
// or all three with the legacy option.
TEST_F(Extensions, Tls12ServerAnswersItsPointFormatList) {
    c_->max_proto_version = 0x0303;
    c_->min_proto_version = 0x0303;
    const Bytes hello = build(c_, CH);
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        SSL_CONNECTION *sv = make(true);
        negotiate(sv, 0x0303);
        if (legacy) {
            // Set before the answer is built. The hello is the same for both rounds and comes from
            // a client without the option, so the server's list follows its own setting and not
            // the client's.
            sv->options |= SSL_OPTION_LEGACY_EC_POINT_FORMATS;
        }
        sv->tls_state.new_suite = kvrl::ssl::suite_by_id(0x0300C013);  // ECDHE-RSA-AES128-SHA
        ASSERT_EQ(1, read(sv, hello, CH)) << failure(sv);
        EXPECT_EQ(legacy ? (Bytes{3, 0, 1, 2}) : (Bytes{1, 0}), body_of(build(sv, SH2), 11));
    }
}

// renegotiation_info is its length byte and that many bytes; what follows
// them is not looked at.
TEST_F(Extensions, ServerReadsTheRenegotiationBindingByItsLength) {
    struct Row {
        const char *what;
        Bytes body;
        int ok;
        // Compared for refused rows alone; it stays at zero where ok is 1.
        Failure expect;
    } rows[] = {
        {"empty binding", {0}, 1, {}},
        {"empty binding and a byte after it", {0, 7}, 1, {}},
        {"no length byte", {}, 0, {AD_DECODE_ERROR, SSL_R_RENEGOTIATION_ENCODING_ERR}},
        {"cut short", {2, 1}, 0, {AD_DECODE_ERROR, SSL_R_RENEGOTIATION_ENCODING_ERR}},
        {"a binding on a first handshake", {1, 9}, 0, {AD_HANDSHAKE_FAILURE, SSL_R_RENEGOTIATION_MISMATCH}},
    };
    for (const Row &r : rows) {
        SSL_CONNECTION *sv = make(true);
        negotiate(sv, 0x0303);
        KVRL_PKT_READER in;
        kvrl_pkt_reader_init(&in, r.body.data(), r.body.size());
        // Takes the body without an extension header, straight into the parser. {2, 1} announces
        // two bytes and has one, so it is an encoding error. {1, 9} is well formed but carries a
        // binding that a first handshake cannot have: the server answers handshake_failure, while
        // the client refuses the same body with illegal_parameter.
        EXPECT_EQ(r.ok, tls_parse_ctos_renegotiate(sv, &in, CH, nullptr, 0)) << r.what;
        if (r.ok == 1) {
            EXPECT_EQ(1, sv->send_connection_binding) << r.what;
        } else {
            EXPECT_EQ(r.expect, failure(sv)) << r.what;
        }
    }
}

// The server's parser of the ECH extension sees only the inner marker:
// an outer offer was taken apart before the ClientHello was parsed, and
// one it could not open counts as GREASE.
TEST_F(Extensions, ServerEchParserTakesOnlyTheInnerMarker) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_NE(nullptr, keys);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example",
                                          KVRL_HPKE_SUITE_IDS{KVRL_HPKE_KEM_ID_X25519, KVRL_HPKE_KDF_ID_HKDF_SHA256,
                                                              KVRL_HPKE_AEAD_ID_AES_GCM_128}));
    // The keys must be on the context before the loop makes its connections. The test then gives
    // up its own hold on the store; the check for server keys in the loop shows that the
    // connections still have them.
    ASSERT_EQ(1, SSL_CTX_set1_echstore(ctx_, keys));
    KVRL_ECHSTORE_destroy(keys);
    // What happened to the offer before the parser runs. The last one stands for an offer that was
    // recorded but neither decrypted, relayed nor taken as GREASE.
    enum Seen { none, decrypted, relayed, grease, refused };
    struct Row {
        const char *what;
        Seen seen;
        Bytes body;
        int ok;
        Failure expect;
        // The expected inner-marker flag. In the last row it is 1 although the parser refuses: the
        // marker is noted before the check that something was decrypted, so the flag alone does
        // not mean success.
        int marker;
    } rows[] = {
        {"marker in a decrypted hello", decrypted, {1}, 1, {}, 1},
        {"marker in a relayed inner hello", relayed, {1}, 1, {}, 1},
        {"anything after an offer we could not open", grease, {0, 1, 2}, 1, {}, 0},
        {"no offer recorded", none, {1}, 0, {AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}, 0},
        {"empty", decrypted, {}, 0, {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}, 0},
        {"marker with more bytes", decrypted, {1, 0}, 0, {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}, 0},
        {"an outer type byte", decrypted, {0}, 0, {AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}, 0},
        {"an outer offer", refused, {0, 0, 1, 0, 1, 7, 0, 1, 9, 0, 1, 9}, 0, {AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}, 0},
        {"marker with nothing decrypted", refused, {1}, 0, {AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}, 1},
    };
    for (const Row &r : rows) {
        SSL_CONNECTION *sv = make(true);
        negotiate(sv, 0x0304);
        SSL_ECH_STATE *e = &sv->ech;
        ASSERT_NE(nullptr, e);
        ASSERT_TRUE(kvrl::ech::server_keys(sv)) << r.what;
        // Translates the state into the connection's fields. Just one of the three flags is set at
        // a time, and -1 as the type means that no offer was seen.
        e->ech_grease = r.seen == grease ? 1 : 0;
        e->ech_attempted_type = r.seen == none ? -1 : 0xfe0d;
        e->ech_success = r.seen == decrypted ? 1 : 0;
        e->ech_backend = r.seen == relayed ? 1 : 0;
        KVRL_PKT_READER in;
        kvrl_pkt_reader_init(&in, r.body.data(), r.body.size());
        EXPECT_EQ(r.ok, tls_parse_ctos_ech(sv, &in, CH, nullptr, 0)) << r.what;
        if (r.ok == 0) {
            EXPECT_EQ(r.expect, failure(sv)) << r.what;
        }
        EXPECT_EQ(r.marker, e->ech_inner_ext_seen) << r.what;
        // The parser may read the GREASE flag but must leave it as it was.
        EXPECT_EQ(r.seen == grease ? 1 : 0, e->ech_grease) << r.what;
    }
}

TEST_F(Extensions, MaxFragmentLengthIsAskedForAndAnswered) {
    c_->extension_state.max_fragment_len_mode = 2;
    const Bytes hello = build(c_, CH);
    EXPECT_EQ((Bytes{2}), body_of(hello, 1));
    negotiate(s_, 0x0304);
    // A value that the client does not send, so that the 2 checked afterwards must have come from
    // the hello.
    s_->session->tlsext_max_fragment_len_mode = 0xff;
    ASSERT_EQ(1, read(s_, hello, CH)) << failure(s_);
    EXPECT_EQ(2, s_->session->tlsext_max_fragment_len_mode);
    const Bytes ee = build(s_, EE);
    EXPECT_EQ((Bytes{2}), body_of(ee, 1));
    negotiate(c_, 0x0304);
    // The answer has to repeat the value asked for; the client then keeps it in its own session
    // too.
    ASSERT_EQ(1, read(c_, ee, EE, false)) << failure(c_);
    EXPECT_EQ(2, c_->session->tlsext_max_fragment_len_mode);
}

TEST_F(Extensions, CertificateTypesAreNegotiatedFromBothLists) {
    static const unsigned char kRpkThenX509[] = {2, 0};
    // Type 2 is a raw public key and 0 an X.509 certificate, in order of preference. The hello
    // carries the list with a one-byte count in front, the server's answer the chosen type alone.
    c_->server_cert_type = static_cast<unsigned char *>(KVRL_MEMDUP(kRpkThenX509, 2));
    c_->server_cert_type_len = 2;
    const Bytes hello = build(c_, CH);
    EXPECT_EQ((Bytes{2, 2, 0}), body_of(hello, 20));
    negotiate(s_, 0x0304);
    // The server takes the second entry only, so the client's first choice falls away and the
    // common type is 0.
    s_->server_cert_type = static_cast<unsigned char *>(KVRL_MEMDUP(kRpkThenX509 + 1, 1));
    s_->server_cert_type_len = 1;
    ASSERT_EQ(1, read(s_, hello, CH)) << failure(s_);
    EXPECT_EQ(0, s_->extension_state.server_cert_type);
    EXPECT_EQ(1, s_->extension_state.server_cert_type_state);
    const Bytes ee = build(s_, EE);
    EXPECT_EQ((Bytes{0}), body_of(ee, 20));
    negotiate(c_, 0x0304);
    ASSERT_EQ(1, read(c_, ee, EE, false)) << failure(c_);
    EXPECT_EQ(0, c_->extension_state.server_cert_type);

    // A type the client never listed.
    SSL_CONNECTION *c2 = make(false);
    c2->server_cert_type = static_cast<unsigned char *>(KVRL_MEMDUP(kRpkThenX509, 1));
    c2->server_cert_type_len = 1;
    build(c2, CH);
    negotiate(c2, 0x0304);
    // This client offered type 2 alone, so the answer 0, fine in itself, is refused because it was
    // not on the list.
    EXPECT_EQ(0, read(c2, ext(20, {0}), EE, false));
    EXPECT_EQ((Failure{AD_DECODE_ERROR, SSL_R_BAD_VALUE}), failure(c2));
}

// Features of later modules fail rather than pass silently.
TEST_F(Extensions, PskAnswerBeyondTheOfferAndUnofferedEarlyDataAreRefused) {
    // The server picks identity 0 of a ClientHello that offered none.
    negotiate(c_, 0x0304);
    // Set by hand so that the collector lets the answer through as solicited. The refusal then has
    // to come from the parser, which compares the index with the number of identities offered:
    // index 0 of none is already too high.
    c_->ext_sent_flags[EXT_IDX_PSK] = EXT_FLAG_SENT;
    EXPECT_EQ(0, read(c_, ext(41, {0, 0}), SH3, false));
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_PSK_IDENTITY}), failure(c_));

    // Early data accepted in EncryptedExtensions that was never offered.
    SSL_CONNECTION *c = make(false);
    negotiate(c, 0x0304);
    c->ext_sent_flags[EXT_IDX_EARLY_DATA] = EXT_FLAG_SENT;
    EXPECT_EQ(0, read(c, ext(42), EE, false));
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}), failure(c));
}

// The older PSK client callback fills an identity buffer of 256 bytes and a
// terminator: an identity of 256 bytes is offered whole, one that leaves no
// terminator is too long and fails the offer (it used to be cut to 256
// bytes and offered as another identity).
size_t g_psk_identity_len = 0;
// Fills in a key of 32 bytes and an identity whose length comes from the global, as the callback
// has no argument of its own for it.
unsigned int psk_identity_of_length(SSL *, const char *, char *identity, unsigned int max_identity_len,
                                    unsigned char *psk, unsigned int) {
    std::memset(identity, 'i', g_psk_identity_len);
    // With the limit at 256 the buffer holds 257 bytes. An identity of 256 leaves room for the
    // terminator; one of 257 fills the buffer, so none is written and the caller finds no end
    // within it.
    if (g_psk_identity_len <= max_identity_len) {
        identity[g_psk_identity_len] = '\0';
    }
    std::memset(psk, 0x5a, 32);
    return 32;
}

TEST_F(Extensions, PskClientCallbackIdentitiesUpTo256BytesAreOffered) {
    for (const size_t len : {size_t(1), size_t(256), size_t(257)}) {
        SSL_CONNECTION *c = make(false);
        c->psk_client_cb = psk_identity_of_length;
        g_psk_identity_len = len;
        std::vector<uint8_t> buf(1024);
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(buf));
        // The early_data writer is where the client asks for its PSK, so the session appears even
        // though no early data is offered and nothing is written. The writer is discarded because
        // the test looks at the connection alone.
        const EXT_RETURN r = tls_construct_ctos_early_data(c, w.raw(), CH, nullptr, 0);
        w.discard();
        if (len <= 256) {
            EXPECT_EQ(EXT_RETURN_NOT_SENT, r) << len << failure(c);  // no early data asked for
            ASSERT_NE(nullptr, c->psk_session) << len;
            EXPECT_EQ(len, c->psk_session_id_len);
        } else {
            EXPECT_EQ(EXT_RETURN_FAIL, r) << len;
            EXPECT_EQ((Failure{AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR}), failure(c)) << len;
        }
    }
}

// Early data asked for on a resumable TLS 1.3 session: offered only when
// the session allows some and was made for the server name and protocol
// the client asks for now; asked for where the session allows none, the
// request is dropped and the early exporter secret is random.
TEST_F(Extensions, EarlyDataOfferFollowsTheSessionItResumes) {
    struct Row {
        const char *what;
        uint32_t max_early;
        const char *session_host;  // null: none
        const char *host;
        const char *session_alpn;  // null: none
        Bytes alpn;                // the client's list
        EXT_RETURN result;
        int reason;
    };
    // The protocol of the session may stand anywhere in the client's list: in the allowed row h2
    // comes second. In the last row the length byte 5 reaches past the two bytes behind it, and
    // the list is refused as inconsistent instead of being read beyond its end.
    const Row rows[] = {
        {"no early data allowed", 0, nullptr, nullptr, nullptr, {}, EXT_RETURN_NOT_SENT, 0},
        {"allowed", 100, "a.example", "a.example", "h2", {2, 'h', '3', 2, 'h', '2'}, EXT_RETURN_SENT, 0},
        {"another server name",
         100,
         "a.example",
         "b.example",
         nullptr,
         {},
         EXT_RETURN_FAIL,
         SSL_R_INCONSISTENT_EARLY_DATA_SNI},
        {"no server name now",
         100,
         "a.example",
         nullptr,
         nullptr,
         {},
         EXT_RETURN_FAIL,
         SSL_R_INCONSISTENT_EARLY_DATA_SNI},
        {"protocol not offered",
         100,
         nullptr,
         nullptr,
         "h2",
         {2, 'h', '3'},
         EXT_RETURN_FAIL,
         SSL_R_INCONSISTENT_EARLY_DATA_ALPN},
        {"no protocol list", 100, nullptr, nullptr, "h2", {}, EXT_RETURN_FAIL, SSL_R_INCONSISTENT_EARLY_DATA_ALPN},
        {"malformed protocol list",
         100,
         nullptr,
         nullptr,
         "h2",
         {5, 'h', '2'},
         EXT_RETURN_FAIL,
         SSL_R_INCONSISTENT_EARLY_DATA_ALPN},
    };
    for (const Row &r : rows) {
        SSL_CONNECTION *c = make(false);
        SSL_SESSION *ss = c->session;
        // Version, suite, ticket, lifetime hint and a fresh time together make the session one
        // that can be resumed; without them the offer would be dropped before the rules under
        // test. The two early-data rules then depend on the fields set from the row.
        ss->ssl_version = 0x0304;
        ss->cipher = c->tls_state.new_suite;
        ss->tlsext_tick = static_cast<unsigned char *>(KVRL_MEMDUP("ticket", 6));
        ss->tlsext_tick_length = 6;
        ss->tlsext_tick_lifetime_hint = 100;
        ss->time = kvrl_time_now();
        ss->max_early_data = r.max_early;
        if (r.session_host != nullptr) {
            ss->tlsext_hostname = KVRL_STRDUP(r.session_host);
        }
        if (r.host != nullptr) {
            set_hostname(c, r.host);
        }
        if (r.session_alpn != nullptr) {
            ss->alpn_selected = static_cast<unsigned char *>(KVRL_MEMDUP(r.session_alpn, 2));
            ss->alpn_selected_length = 2;
        }
        if (!r.alpn.empty()) {
            set_alpn(c, r.alpn);
        }
        // This state is how the application's wish to send early data is expressed.
        c->early_data_state = EARLY_PROGRESS_CONNECTING;
        unsigned char *exporter = kvrl::ssl::tls13_secret(c, kvrl::ssl::ts_early_exporter_master);
        // Zeroed, so that the dropped request can be recognised by what the handler puts there.
        // Sixty-four random bytes are not all zero in practice.
        std::memset(exporter, 0, 64);
        std::vector<uint8_t> buf(64);
        kvrl::PacketWriter w;
        ASSERT_TRUE(w.init_fixed(buf));
        EXPECT_EQ(r.result, tls_construct_ctos_early_data(c, w.raw(), CH, nullptr, 0)) << r.what;
        size_t n = 0;
        // Read before the writer is discarded. An offer is four bytes, the type and a zero length;
        // a dropped one writes nothing.
        kvrl_pkt_writer_total(w.raw(), &n);
        w.discard();
        if (r.result == EXT_RETURN_FAIL) {
            // The alert is internal_error because the contradiction lies between the application's
            // session and its own settings, not in anything a peer sent.
            EXPECT_EQ((Failure{AD_INTERNAL_ERROR, r.reason}), failure(c)) << r.what;
            continue;
        }
        EXPECT_EQ(1, c->early_data_outcome) << r.what;
        if (r.result == EXT_RETURN_SENT) {
            EXPECT_EQ(4u, n) << r.what;
            EXPECT_EQ(1, c->extension_state.early_data_ok) << r.what;
            EXPECT_EQ(100u, c->max_early_data) << r.what;
            EXPECT_EQ(ss, c->early_data_session) << r.what;
            EXPECT_EQ(EARLY_PROGRESS_CONNECTING, c->early_data_state) << r.what;
        } else {
            EXPECT_EQ(0u, n) << r.what;
            EXPECT_EQ(1, c->early_data_unavailable) << r.what;
            // The state goes back to none, so that the application does not go on to write early
            // data the server was never told about.
            EXPECT_EQ(EARLY_PROGRESS_NONE, c->early_data_state) << r.what;
            EXPECT_EQ(0u, c->max_early_data) << r.what;
            EXPECT_NE(Bytes(64, 0), Bytes(exporter, exporter + 64)) << r.what;
        }
    }
}

// A ticket's age is taken in whole seconds less one; the ticket is usable
// within its lifetime hint, which counts at most 7 days, and never with a
// zero hint.  The answer is computed once per ClientHello.
TEST_F(Extensions, TicketAgeIsWholeSecondsLessOneWithinTheHint) {
    struct Row {
        uint64_t age_ms;
        uint32_t hint;
        int usable;
        uint64_t tick_age_ms;
    };
    // An age of 10700 ms is 10 whole seconds, less one is 9, so 9000; for 500 ms the result stays
    // at 0 instead of going below. With a hint of 10 the ticket is unusable although 9 would still
    // fit, so the limit is held against the age before the second is taken off. Seven days are
    // 604800 seconds: 604000 is inside, 700000 is not, even though the hint allows it.
    static const Row kRows[] = {
        {500, 10, 1, 0},
        {10700, 100, 1, 9000},
        {10700, 0, 0, 9000},
        {10700, 10, 0, 9000},
        {604000ull * 1000, 700000, 1, 603999000ull},
        {700000ull * 1000, 700000, 0, 699999000ull},  // beyond 7 days whatever the hint
    };
    for (const Row &r : kRows) {
        SSL_CONNECTION *c = make(false);
        // The time is kept in nanoseconds, so the age in milliseconds is multiplied by a million.
        c->session->time = kvrl_time_now() - r.age_ms * 1000000ull;
        c->session->tlsext_tick_lifetime_hint = r.hint;
        EXPECT_EQ(r.usable, tls_check_ticket_age(c)) << r.age_ms << " ms, hint " << r.hint;
        EXPECT_EQ(r.tick_age_ms, c->tick_age_ms) << r.age_ms;
        // Turns the hint round, so that for the shorter ages a new calculation would give the
        // other answer; getting the first one again shows that it was remembered. The ticket
        // beyond seven days is refused either way.
        c->session->tlsext_tick_lifetime_hint = r.usable != 0 ? 0 : 100000;
        EXPECT_EQ(r.usable, tls_check_ticket_age(c)) << "cached " << r.age_ms;
    }
    SSL_CONNECTION *c = make(false);
    c->session->time = kvrl_time_now() + 5000000000ull;  // issued "in the future": age 0
    c->session->tlsext_tick_lifetime_hint = 1;
    EXPECT_EQ(1, tls_check_ticket_age(c));
    EXPECT_EQ(0u, c->tick_age_ms);
}

// The server's pre_shared_key answer picks the ticket (index 0 of a ticket
// alone or of a ticket and an external PSK) or the external PSK, whose copy
// becomes the session, with its early secret; choosing identity 1 turns
// early data off.
TEST_F(Extensions, PskAnswerPicksTheTicketOrTheExternalPsk) {
    struct Row {
        const char *what;
        // How many identities the hello offered, the ticket counted first. With one identity and
        // an external PSK there was no ticket, so index 0 means the PSK; with two, index 0 is the
        // ticket and 1 the PSK.
        size_t identities;
        bool external;
        uint16_t chosen;
        bool ticket_taken;
        int early_data_ok;
    };
    static const Row kRows[] = {
        {"ticket alone", 1, false, 0, true, 1},
        {"ticket of two", 2, true, 0, true, 1},
        {"external PSK of two", 2, true, 1, false, 0},
        {"external PSK alone", 1, true, 0, false, 1},
    };
    for (const Row &r : kRows) {
        SSL_CONNECTION *c = make(false);
        negotiate(c, 0x0304);
        c->tick_identity = r.identities;
        c->extension_state.early_data_ok = 1;
        SSL_SESSION *ticket = c->session;
        SSL_SESSION *psk = nullptr;
        if (r.external) {
            psk = SSL_SESSION_create();
            // A pattern that can be found again: when the PSK is chosen, these bytes must turn up
            // as the connection's early secret.
            std::memset(psk->early_secret, 0x42, sizeof psk->early_secret);
            c->psk_session = psk;
        }
        c->ext_sent_flags[EXT_IDX_PSK] = EXT_FLAG_SENT;
        ASSERT_EQ(1, read(c, ext(41, {uint8_t(r.chosen >> 8), uint8_t(r.chosen)}), SH3, false)) << r.what;
        EXPECT_EQ(1, c->session_reused) << r.what;
        // Null in every row: the external PSK is either taken into the session or dropped, and
        // must not stay behind for a later handshake.
        EXPECT_EQ(nullptr, c->psk_session) << r.what;
        EXPECT_EQ(r.early_data_ok, c->extension_state.early_data_ok) << r.what;
        if (r.ticket_taken) {
            EXPECT_EQ(ticket, c->session) << r.what;
        } else {
            // Compares addresses only. The ticket's session may be gone by now, so it must not be
            // looked into. The new session is a copy, which is why it is not compared with the PSK
            // either.
            EXPECT_NE(ticket, c->session) << r.what;
            const unsigned char *early = kvrl::ssl::tls13_secret(c, kvrl::ssl::ts_early);
            EXPECT_EQ(Bytes(64, 0x42), Bytes(early, early + 64)) << r.what;
        }
    }
}

// A NewSessionTicket's early-data limit lands in the session; QUIC allows
// only the all-ones value.
TEST_F(Extensions, NewSessionTicketCarriesTheEarlyDataLimit) {
    negotiate(s_, 0x0304);
    s_->max_early_data = 16384;
    const Bytes nst = build(s_, NST);
    // The limit is four bytes on the wire: 16384 is 0x4000, so 00 00 40 00.
    EXPECT_EQ((Bytes{0, 0, 0x40, 0}), body_of(nst, 42));
    negotiate(c_, 0x0304);
    c_->ext_sent_flags[EXT_IDX_EARLY_DATA] = EXT_FLAG_SENT;
    ASSERT_EQ(1, read(c_, nst, NST, false)) << failure(c_);
    EXPECT_EQ(16384u, c_->session->max_early_data);

    // One byte short and one byte too long. No sent flag is set for these clients, and still the
    // parser is what refuses them: an extension in a NewSessionTicket is not an answer to the
    // client's offer.
    for (const Bytes &body : {Bytes{0, 0, 1}, Bytes{0, 0, 0, 1, 0}}) {
        SSL_CONNECTION *c = make(false);
        negotiate(c, 0x0304);
        EXPECT_EQ(0, read(c, ext(42, body), NST, false));
        EXPECT_EQ((Failure{AD_DECODE_ERROR, SSL_R_INVALID_MAX_EARLY_DATA}), failure(c));
    }
    SSL_CONNECTION *q = make(false);
    negotiate(q, 0x0304);
    q->tls_state.state_flags |= S3FLAG_QUIC;
    EXPECT_EQ(0, read(q, ext(42, {0, 0, 0x40, 0}), NST, false));
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_INVALID_MAX_EARLY_DATA}), failure(q));
    // The refused 16384 does not stay in the session; it holds 1 instead.
    EXPECT_EQ(1u, q->session->max_early_data);
}

}  // namespace

namespace {

// Answer 2 ends the handshake, and the alert written here is the one sent, in place of the
// library's default.
int refuse_name(SSL *, int *alert, void *) {
    *alert = AD_ACCESS_DENIED;
    return 2;
}

// A ClientHello the server decrypted must carry the inner ECH marker;
// without one it is refused, with one (or without ECH) it passes.
TEST_F(Extensions, DecryptedHelloWithoutInnerMarkerIsRefused) {
    struct Case {
        bool decrypted;
        bool marker;
        int result;
    } cases[] = {{true, false, 0}, {true, true, 1}, {false, false, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.decrypted) + std::to_string(c.marker));
        SSL_CONNECTION *sv = make(true);
        negotiate(sv, 0x0304);
        SSL_ECH_STATE *ech = &sv->ech;
        ASSERT_NE(nullptr, ech);
        ech->ech_success = c.decrypted ? 1 : 0;
        ech->ech_inner_ext_seen = c.marker ? 1 : 0;
        // The last argument tells the handler whether the extension was in the message. The first
        // row is the refused one: something was decrypted, but the hello inside lacks the marker
        // that proves it was meant to be an inner one.
        EXPECT_EQ(c.result, final_ech(sv, CH, c.marker ? 1 : 0));
        if (c.result == 0) {
            EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_ECH_REQUIRED}), failure(sv));
        }
    }
}

// What the final handlers decide from presence and absence.
TEST_F(Extensions, FinalHandlersEnforceWhatTheHandshakeNeeds) {
    // pre_shared_key without psk_key_exchange_modes.
    negotiate(s_, 0x0304);
    SSL_RAW_EXTENSION raw[EXT_IDX_COUNT] = {};
    // Only pre_shared_key is marked as present; the zeroed slot of psk_key_exchange_modes is what
    // the handler looks up and refuses.
    raw[EXT_IDX_PSK].present = 1;
    SSL_CLIENT_HELLO_RECORD hello{};
    hello.collected_extensions = raw;
    s_->clienthello = &hello;
    EXPECT_EQ(0, final_psk(s_, CH, 1));
    EXPECT_EQ((Failure{AD_MISSING_EXTENSION, SSL_R_MISSING_PSK_KEX_MODES_EXTENSION}), failure(s_));
    // The hello lives on the stack of this test, so the pointer must go before TearDown releases
    // the connection.
    s_->clienthello = nullptr;

    // early_data in EncryptedExtensions that the client never offered.
    SSL_CONNECTION *c = make(false);
    negotiate(c, 0x0304);
    EXPECT_EQ(0, final_early_data(c, EE, 1));
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_EARLY_DATA}), failure(c));

    // A renegotiation that drops extended_master_secret.
    SSL_CONNECTION *s2 = make(true);
    negotiate(s2, 0x0303);
    // The flag stands for an earlier handshake that used the extension. init_ems has to run first,
    // as at the start of a new hello, so that final_ems, told that the extension was absent, can
    // see the change.
    s2->tls_state.state_flags |= S3FLAG_EMS_USED;
    EXPECT_EQ(1, init_ems(s2, CH));
    EXPECT_EQ(0, final_ems(s2, CH, 0));
    EXPECT_EQ((Failure{AD_HANDSHAKE_FAILURE, SSL_R_INCONSISTENT_EXTMS}), failure(s2));

    // A resumption whose extended-master-secret use differs from the
    // session's.
    SSL_CONNECTION *c2 = make(false);
    negotiate(c2, 0x0303);
    c2->session_reused = 1;
    // The session was made with the extension, while this ServerHello came without it. Resuming
    // would mix keys derived in two different ways, so the client gives up instead of falling
    // back.
    c2->session->flags |= kvrl::ssl::session_flag_extms;
    EXPECT_EQ(0, final_ems(c2, SH2, 0));
    EXPECT_EQ((Failure{AD_HANDSHAKE_FAILURE, SSL_R_INCONSISTENT_EXTMS}), failure(c2));

    // The server-name callback refuses with the alert it chose.
    SSL_CONNECTION *s3 = make(true);
    negotiate(s3, 0x0304);
    ctx_->servername_cb = refuse_name;
    EXPECT_EQ(0, final_server_name(s3, CH, 1));
    EXPECT_EQ((Failure{AD_ACCESS_DENIED, SSL_R_CALLBACK_FAILED}), failure(s3));
    // The next connection shares the context and is about having no callback at all.
    ctx_->servername_cb = nullptr;

    // Without any callback the name is not acknowledged.
    SSL_CONNECTION *s4 = make(true);
    negotiate(s4, 0x0304);
    s4->servername_done = 1;
    EXPECT_EQ(1, final_server_name(s4, CH, 1));
    EXPECT_EQ(0, s4->servername_done);

    // A HelloRetryRequest must say which version it is for.
    SSL_CONNECTION *c3 = make(false);
    EXPECT_EQ(0, final_supported_versions(c3, HRR, 0));
    EXPECT_EQ((Failure{AD_MISSING_EXTENSION, SSL_R_MISSING_SUPPORTED_VERSIONS_EXTENSION}), failure(c3));
}

}  // namespace

namespace {

int staple(SSL *, void *) { return 1; }
// For the client what counts is that a transparency callback is set: that makes it ask for
// timestamps. What the function returns plays no part here, since no certificate is checked.
int accept_scts(const CT_POLICY_CTX *, const KOVREL_SK *, void *) { return 1; }

// OCSP stapling and certificate transparency asked for in a TLS 1.2
// ClientHello and answered in the ServerHello; post-handshake
// authentication offered under TLS 1.3.
TEST_F(Extensions, StatusRequestSctAndPostHandshakeAuthAreOfferedAndAnswered) {
    c_->extension_state.status_type = 1;
    c_->ct_policy_cb = accept_scts;
    c_->post_handshake_auth_enabled = 1;
    const Bytes hello = build(c_, CH);
    // Type 1 is OCSP, followed by an empty list of responder ids and an empty list of extensions,
    // each with a two-byte length.
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0}), body_of(hello, 5));
    EXPECT_EQ(PHA_OFFERED, c_->pha_state);
    const std::vector<uint16_t> types = types_of(hello);
    EXPECT_NE(types.end(), std::find(types.begin(), types.end(), 18));
    EXPECT_NE(types.end(), std::find(types.begin(), types.end(), 49));

    negotiate(s_, 0x0304);
    ctx_->status_cb = staple;
    ASSERT_EQ(1, read(s_, hello, CH)) << failure(s_);
    EXPECT_EQ(1, s_->extension_state.status_type);
    EXPECT_EQ(PHA_OFFER_RECEIVED, s_->pha_state);
    ctx_->status_cb = nullptr;

    // The offer was read by a TLS 1.3 server, but these two answers stand in the ServerHello under
    // TLS 1.2 only, so the client is moved there and the answer is written by hand.
    // renegotiation_info is added because the final handlers insist on it.
    negotiate(c_, 0x0303);
    ASSERT_EQ(1, read(c_, cat({ext(0xff01, {0}), ext(5), ext(18, {0, 3, 0, 1, 9})}), SH2)) << failure(c_);
    EXPECT_EQ(1, c_->extension_state.status_expected);
    // Kept as received, with the lengths: a list of three bytes holding one entry of one byte, 9.
    EXPECT_EQ((Bytes{0, 3, 0, 1, 9}), Bytes(c_->extension_state.scts, c_->extension_state.scts + 5));

    // Without a transparency callback the timestamps were never asked for.
    SSL_CONNECTION *c2 = make(false);
    negotiate(c2, 0x0303);
    // The collector lets this type through even when it was never sent, so the parser has to
    // refuse it; the reason is therefore a bad extension and not an unsolicited one.
    EXPECT_EQ(0, read(c2, cat({ext(0xff01, {0}), ext(18, {0, 0})}), SH2));
    EXPECT_EQ((Failure{AD_UNSUPPORTED_EXTENSION, SSL_R_BAD_EXTENSION}), failure(c2));
    KVRL_FREE(c_->extension_state.scts);
    c_->extension_state.scts = nullptr;
}

// The responder ids and extensions of an OCSP status request must be DER
// that uses exactly their bytes; a well-framed list carrying anything else
// is refused.
TEST_F(Extensions, StatusRequestRefusesMalformedResponderIdsAndExtensions) {
    // A responder named by its key hash: tag A2 with 0x16 (22) bytes, in them an octet string (04)
    // of 0x14 (20) bytes. With the outer tag and length that makes 24 bytes.
    Bytes key_id{0xA2, 0x16, 0x04, 0x14};
    key_id.insert(key_id.end(), 20, 0x5A);
    // Builds the body around the two parts with correct outer lengths, so that a refusal can only
    // come from the DER inside. For the 24-byte id the list is 26 bytes long and the body starts
    // 01 00 1a 00 18. An empty id leaves the list empty instead of adding an entry of length zero.
    const auto request = [](const Bytes &id, const Bytes &exts) {
        Bytes ids;
        if (!id.empty()) {
            ids = cat({{uint8_t(id.size() >> 8), uint8_t(id.size())}, id});
        }
        return cat({{1, uint8_t(ids.size() >> 8), uint8_t(ids.size())},
                    ids,
                    {uint8_t(exts.size() >> 8), uint8_t(exts.size())},
                    exts});
    };
    // The faults are those a length check alone would miss: A2 02 04 05 is whole on the outside,
    // but its inner string announces five bytes and has none, and a trailing zero byte fits the
    // frame without belonging to the structure.
    const struct {
        const char *what;
        Bytes id;
        Bytes exts;
        bool ok;
    } cases[] = {
        {"key-hash id, no extensions", key_id, {}, true},
        {"no ids, empty extension list", {}, {0x30, 0x00}, true},
        {"id of the wrong kind", {0x30, 0x00}, {}, false},
        {"id whose inner length overruns", {0xA2, 0x02, 0x04, 0x05}, {}, false},
        {"id with a trailing byte", cat({key_id, {0x00}}), {}, false},
        {"extensions not a list", {}, {0x04, 0x00}, false},
        {"extensions with a trailing byte", {}, {0x30, 0x00, 0x00}, false},
    };
    ctx_->status_cb = staple;
    for (const auto &c : cases) {
        SSL_CONNECTION *sc = make(true);
        negotiate(sc, 0x0303);
        EXPECT_EQ(c.ok ? 1 : 0, read(sc, ext(5, request(c.id, c.exts)), CH, false)) << c.what;
        if (!c.ok) {
            EXPECT_EQ((Failure{AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}), failure(sc)) << c.what;
        }
    }
    ctx_->status_cb = nullptr;
}

}  // namespace

namespace {

struct ChoiceCase {
    const char *client;  // '*' marks the groups the client sends shares for
    const char *server;  // '/' separates tuples of equal preference
    bool server_preference;
    uint16_t accepted;       // 0: none
    uint16_t hrr_candidate;  // the group a HelloRetryRequest would ask for
};

// Which client share the server takes: the tuples in the server's order,
// inside a tuple the client's order or, with server preference, the
// server's; a tuple without a share asks for a group of its own.
TEST_F(Extensions, ServerChoosesKeySharesByTuplesAndPreference) {
    // Both X25519 and secp256r1 have shares and stand in the server's first tuple, so the
    // preference decides: its own order gives 29, the client's gives 23. In the third row the
    // share for X25519 is passed over, since the first tuple holds secp384r1, which the client
    // lists too; it asks for 24. In the last row the client does not know the first tuple's group,
    // so the second is used and 25 asked for.
    static const ChoiceCase kCases[] = {
        {"*secp256r1:*X25519", "X25519:secp256r1 / secp384r1", true, 29, 29},
        {"*secp256r1:*X25519", "X25519:secp256r1 / secp384r1", false, 23, 23},
        {"*X25519:secp384r1", "secp384r1 / X25519", false, 0, 24},
        {"*X25519:secp384r1", "secp384r1 / X25519", true, 0, 24},
        {"*X448:secp521r1", "secp384r1 / secp521r1", false, 0, 25},
    };
    for (const ChoiceCase &c : kCases) {
        SSL_CONNECTION *cl = make(false), *sv = make(true);
        set_groups(cl, c.client);
        set_groups(sv, c.server);
        if (c.server_preference) {
            sv->options |= 0x400000;
        }
        negotiate(sv, 0x0304);
        const Bytes hello = build(cl, CH);
        // Keeps the two extensions the choice depends on. No final handler runs, so nothing
        // complains about the rest of the hello being gone.
        const Bytes list = cat({ext(10, body_of(hello, 10)), ext(51, body_of(hello, 51))});
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, list.data(), list.size());
        SSL_RAW_EXTENSION *raw = nullptr;
        ASSERT_EQ(1, tls_collect_extensions(sv, &r, CH, &raw, nullptr, 1)) << c.client << failure(sv);
        // Goes before key_share, which compares the shares with the groups listed here and refuses
        // a hello whose list it has not seen.
        EXPECT_EQ(1, tls_parse_raw_extension(sv, EXT_IDX_SUPPORTED_GROUPS, CH, raw, nullptr, 0));
        EXPECT_EQ(1, tls_parse_raw_extension(sv, EXT_IDX_KEY_SHARE, CH, raw, nullptr, 0)) << failure(sv);
        KVRL_FREE(raw);
        EXPECT_EQ(c.accepted != 0, sv->tls_state.peer_ephemeral_key != nullptr) << c.client << " / " << c.server;
        if (c.accepted != 0) {
            EXPECT_EQ(c.accepted, sv->tls_state.key_exchange_group) << c.client << " / " << c.server;
        }
        // Set even when a share was accepted, and then equal to that share's group, so it does not
        // by itself mean that a retry is needed.
        EXPECT_EQ(c.hrr_candidate, sv->hrr_group_candidate) << c.client << " / " << c.server;
    }
}

// Only the first 16 shares are read: a malformed 17th goes unnoticed, and
// after a HelloRetryRequest for one group only that group's single share
// is accepted.
TEST_F(Extensions, KeyShareListLimitsAndTheShareAfterAHelloRetryRequest) {
    negotiate(s_, 0x0304);
    set_groups(s_, "X25519");
    Bytes shares;
    for (int i = 0; i < 16; ++i) {
        // Sixteen entries of five bytes each for a group the server does not know, so none is
        // taken and all sixteen are counted. The broken one adds four more bytes, which gives a
        // list length of 84.
        shares = cat({shares, {0x7f, 0x7f, 0, 1, 1}});
    }
    shares = cat({shares, {0, 29, 0, 9}});  // cut short, but 17th
    const Bytes list = cat(
        {ext(10, {0, 2, 0x7f, 0x7f}), ext(51, cat({{uint8_t(shares.size() >> 8), uint8_t(shares.size())}, shares}))});
    KVRL_PKT_READER r;
    kvrl_pkt_reader_init(&r, list.data(), list.size());
    SSL_RAW_EXTENSION *raw = nullptr;
    ASSERT_EQ(1, tls_collect_extensions(s_, &r, CH, &raw, nullptr, 1));
    EXPECT_EQ(1, tls_parse_raw_extension(s_, EXT_IDX_SUPPORTED_GROUPS, CH, raw, nullptr, 0));
    // Succeeds without having found a share: the entry that promises nine bytes and has none lies
    // beyond the limit. Read as one of the first sixteen it would be a decoding error.
    EXPECT_EQ(1, tls_parse_raw_extension(s_, EXT_IDX_KEY_SHARE, CH, raw, nullptr, 0)) << failure(s_);
    KVRL_FREE(raw);

    // After a request for X25519: a share of another group, or a second
    // share, is refused.
    const Bytes key(32, 9);
    for (const Bytes &entries : {cat({{0, 23, 0, 32}, key}), cat({{0, 29, 0, 32}, key, {0, 23, 0, 32}, key})}) {
        SSL_CONNECTION *sv = make(true);
        negotiate(sv, 0x0304);
        // Puts the server where it would be after asking for X25519. From then on the group is
        // settled, so a share for secp256r1 is refused although the client lists that group, and a
        // correct first share does not save a hello that brings a second.
        sv->tls_state.key_exchange_group = 29;
        sv->hrr_state = HRR_RECEIVED;
        const Bytes l2 = cat({ext(10, {0, 4, 0, 29, 0, 23}),
                              ext(51, cat({{uint8_t(entries.size() >> 8), uint8_t(entries.size())}, entries}))});
        kvrl_pkt_reader_init(&r, l2.data(), l2.size());
        ASSERT_EQ(1, tls_collect_extensions(sv, &r, CH, &raw, nullptr, 1));
        EXPECT_EQ(1, tls_parse_raw_extension(sv, EXT_IDX_SUPPORTED_GROUPS, CH, raw, nullptr, 0));
        EXPECT_EQ(0, tls_parse_raw_extension(sv, EXT_IDX_KEY_SHARE, CH, raw, nullptr, 0));
        KVRL_FREE(raw);
        EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_KEY_SHARE}), failure(sv));
    }
}

}  // namespace
