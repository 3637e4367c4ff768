// Calls around whole connections: what the ClientHello callback can read of
// the ClientHello, duplicating a connection, and the TLS filter BIO moving
// data both ways over a BIO pair.
#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "include/internal/bio.h"
#include "include/internal/dane.h"
#include "ssl/ssl_cert.h"
#include "ssl/ssl_local.h"
#include "test/ssl/ssl_test_support.h"
#include "test/ssl/ssl_pair.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using ssl_test::conn;

// The caller owns the context it gets. If any of the three steps fails, the context is released
// and null returned, so SetUp sees either a context with both certificate and key or nothing.
SSL_CTX *server_context() {
    SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
    if (ctx == nullptr ||
        SSL_CTX_use_certificate_file(ctx, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(), SSL_FILETYPE_PEM) !=
            1) {
        SSL_CTX_release(ctx);
        return nullptr;
    }
    return ctx;
}

// With peer verification on, a handshake completes only when leaf.pem verifies against ca.pem, so
// the certificate files have to be replaced as a set.
SSL_CTX *client_context() {
    SSL_CTX *ctx = SSL_CTX_create(TLS_client_role_method());
    if (ctx != nullptr) {
        SSL_CTX_load_verify_file_path(ctx, kvrl_test::vector_path("pem_x509/ca.pem").c_str());
        SSL_CTX_set_peer_verify(ctx, SSL_VERIFY_PEER, nullptr);
    }
    return ctx;
}

// Drives two connections until both finished their handshake.
bool handshake(SSL *a, SSL *b) { return ssl_test::drive_handshake(a, b, ssl_test::every_turn(50)).done(); }

// ---- ClientHello inspection ----

// What the callback saw, and the ClientHello as the message callback saw it.
struct Seen {
    unsigned int version = 0;
    std::vector<uint8_t> random, session_id, ciphers, compressions, sni;
    std::vector<int> types;
    std::vector<uint16_t> order;
    // Both start at -1 because the test expects 0 from each: a callback that never ran cannot pass
    // for one that was answered with 0.
    int absent = -1, short_order = -1;
    size_t counted = 0;
    std::vector<uint8_t> client_hello;  // the message as received
};

// Runs inside the server's handshake and copies every field out at once, because the test compares
// them after the handshake, when the ClientHello can no longer be read. Returning 1 lets the
// handshake go on.
int inspect(SSL *s, int *, void *arg) {
    Seen *seen = static_cast<Seen *>(arg);
    seen->version = SSL_client_hello_legacy_version(s);
    const unsigned char *p = nullptr;
    size_t n = SSL_client_hello_random(s, &p);
    seen->random.assign(p, p + n);
    n = SSL_client_hello_session_id(s, &p);
    seen->session_id.assign(p, p + n);
    n = SSL_client_hello_cipher_bytes(s, &p);
    seen->ciphers.assign(p, p + n);
    n = SSL_client_hello_compressions(s, &p);
    seen->compressions.assign(p, p + n);
    // Extension type 0 is server_name. The pointer and length are used only on a return of 1;
    // otherwise sni stays empty and the test's non-empty check on the message body exposes the
    // difference.
    if (SSL_client_hello_extension(s, 0, &p, &n) == 1) {
        seen->sni.assign(p, p + n);
    }
    seen->absent = SSL_client_hello_extension(s, 0x7777, &p, &n);
    int *types = nullptr;
    size_t count = 0;
    if (SSL_client_hello_extension_types(s, &types, &count) == 1) {
        seen->types.assign(types, types + count);
    }
    // The type array is handed over to the caller, unlike the pointers into the ClientHello above,
    // so it is freed here once its contents are copied.
    KOVREL_free(types);
    seen->counted = 0;
    // With a null array the call only reports how many extensions there are. The second call takes
    // that number as the room available and fills the array.
    SSL_client_hello_extension_order(s, nullptr, &seen->counted);
    seen->order.resize(seen->counted);
    size_t room = seen->counted;
    SSL_client_hello_extension_order(s, seen->order.data(), &room);
    // One entry fewer than needed: for 10 extensions the array has room for 9, and the call has to
    // refuse instead of writing a shortened list. The count is unsigned, so this relies on the
    // hello carrying at least one extension.
    room = seen->counted - 1;
    std::vector<uint16_t> small(room);
    seen->short_order = SSL_client_hello_extension_order(s, small.data(), &room);
    return 1;
}

void capture_hello(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    Seen *seen = static_cast<Seen *>(arg);
    const auto *b = static_cast<const uint8_t *>(buf);
    // Keeps received data only (write_p 0), of the handshake content type 22, whose first byte is
    // 1 for ClientHello. The length test comes before b[0] is read and guarantees the 4-byte
    // handshake header. Only the first such message is stored; a later one leaves it unchanged.
    if (write_p == 0 && content_type == 22 && len >= 4 && b[0] == 1 && seen->client_hello.empty()) {
        seen->client_hello.assign(b, b + len);
    }
}

// Gives each test a fresh server and client context, so that a test may set callbacks, a protocol
// version, DANE or certificate types on them without touching the next test.
class PostObjects : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sctx_ = server_context();
        cctx_ = client_context();
        ASSERT_NE(nullptr, sctx_);
        ASSERT_NE(nullptr, cctx_);
    }
    void TearDown() override {
        SSL_CTX_release(sctx_);
        SSL_CTX_release(cctx_);
        // Several tests provoke refusals on purpose; emptying the error queue keeps their entries
        // from showing up as the reason of a later failure.
        ERR_clear_all();
    }
    // A client and a server connection over a BIO pair.
    void pair(SSL *&cl, SSL *&sv) {
        // The connections belong to the test, which releases them itself. A failed ASSERT here
        // returns from this helper only, not from the test that called it.
        cl = SSL_new(cctx_);
        sv = SSL_new(sctx_);
        ASSERT_NE(nullptr, cl);
        ASSERT_NE(nullptr, sv);
        SSL_set_client_role(cl);
        SSL_set_server_role(sv);
        BIO *a = nullptr, *b = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
        // One BIO serves as both the read and the write side of a connection: what the client
        // writes into a comes out of b at the server, and the other way round.
        SSL_set_bio_pair(cl, a, a);
        SSL_set_bio_pair(sv, b, b);
    }
    SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
};

TEST_F(PostObjects, ClientHelloCallbackReadsTheHelloAsReceived) {
    Seen seen;
    // The two callbacks fill the same Seen: inspect is set on the context, before pair makes the
    // connection from it, and capture_hello on the server connection alone, so the client's own
    // messages are not recorded.
    SSL_CTX_set_client_hello_callback_fn(sctx_, inspect, &seen);
    SSL *cl = nullptr, *sv = nullptr;
    pair(cl, sv);
    SSL_set_message_callback(sv, capture_hello);
    // Hands over the Seen object that capture_hello casts its last argument to; without it the
    // callback would have nowhere to store the message.
    SSL_control(sv, 16, 0, &seen);
    // The host name gives the ClientHello a server_name extension, which the checks below require
    // to be present and not empty.
    ASSERT_EQ(1u, SSL_control(cl, 55, 0, const_cast<char *>("leaf.example.org")));
    ASSERT_TRUE(handshake(cl, sv)) << ssl_test::take_reason();

    // The fields, checked against the message itself.
    const std::vector<uint8_t> &m = seen.client_hello;
    // 4 bytes of handshake header, 2 of version, 32 of random and 1 of session id length make 39,
    // so at least 40 bytes are needed. This is an ASSERT because the parsing below indexes
    // straight into the message and an empty capture must stop here.
    ASSERT_GT(m.size(), 4u + 2 + 32 + 1);
    size_t at = 4;
    EXPECT_EQ(unsigned(m[at] << 8 | m[at + 1]), seen.version);
    at += 2;
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + long(at), m.begin() + long(at + 32)), seen.random);
    at += 32;
    // Session id and compression methods have a one-byte length, the cipher list a two-byte one,
    // high byte first. Each time the cursor steps past the length before comparing, so the getters
    // are expected to return the contents without their length prefix.
    const size_t sid = m[at++];
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + long(at), m.begin() + long(at + sid)), seen.session_id);
    at += sid;
    const size_t cs = size_t(m[at] << 8 | m[at + 1]);
    at += 2;
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + long(at), m.begin() + long(at + cs)), seen.ciphers);
    at += cs;
    const size_t comp = m[at++];
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + long(at), m.begin() + long(at + comp)), seen.compressions);
    at += comp;
    // The extension types in the order they stand in the message.
    std::vector<uint16_t> wire;
    // End of the extension block, from its two-byte length. With the cursor at 100 and the bytes
    // 00 80 there, end is 100 + 2 + 128 = 230 and the loop starts at 102. Each extension takes 4
    // bytes of type and length plus its body.
    const size_t end = at + 2 + size_t(m[at] << 8 | m[at + 1]);
    std::vector<uint8_t> sni_body;
    for (at += 2; at + 4 <= end;) {
        const uint16_t type = uint16_t(m[at] << 8 | m[at + 1]);
        const size_t len = size_t(m[at + 2] << 8 | m[at + 3]);
        wire.push_back(type);
        if (type == 0) {
            sni_body.assign(m.begin() + long(at + 4), m.begin() + long(at + 4 + len));
        }
        at += 4 + len;
    }
    ASSERT_GE(wire.size(), 3u);
    EXPECT_EQ(wire, seen.order);
    // The same list comes from two calls with different element types, so the 16-bit values from
    // the wire are widened to int for this comparison.
    EXPECT_EQ(std::vector<int>(wire.begin(), wire.end()), seen.types);
    EXPECT_EQ(wire.size(), seen.counted);
    EXPECT_EQ(0, seen.short_order) << "an array one short is refused";
    EXPECT_FALSE(sni_body.empty());
    EXPECT_EQ(sni_body, seen.sni);
    EXPECT_EQ(0, seen.absent);

    // Outside the callback, and on a client, there is no ClientHello.
    const unsigned char *p = nullptr;
    size_t n = 7;
    for (SSL *s : {sv, cl}) {
        EXPECT_EQ(0u, SSL_client_hello_legacy_version(s));
        EXPECT_EQ(0u, SSL_client_hello_random(s, &p));
        EXPECT_EQ(0, SSL_client_hello_extension(s, 0, &p, &n));
        EXPECT_EQ(0, SSL_client_hello_extension_order(s, nullptr, &n));
    }
    SSL_release(cl);
    SSL_release(sv);
}

// ---- Duplication ----

TEST_F(PostObjects, DuplicateOfAStartedConnectionIsTheConnection) {
    SSL *cl = nullptr, *sv = nullptr;
    pair(cl, sv);
    ASSERT_TRUE(handshake(cl, sv));
    // A connection that has started is shared, not copied: the call returns the same pointer with
    // one more reference. The count is taken just before, and the extra reference is why cl is
    // released twice below.
    const int refs = cl->references;
    EXPECT_EQ(cl, ssl_dane_dup(cl));
    EXPECT_EQ(refs + 1, cl->references);
    SSL_release(cl);
    SSL_release(cl);
    SSL_release(sv);
    EXPECT_EQ(nullptr, ssl_dane_dup(nullptr));
}

TEST_F(PostObjects, DuplicateOfAFreshConnectionCarriesItsSettings) {
    SSL *sv = SSL_new(sctx_);
    ASSERT_NE(nullptr, sv);
    SSL_set_server_role(sv);
    // The option, the suite list and the session id context are set on the connection, not on its
    // context. The copy can therefore have them only through the duplication, not by being made
    // from the same context.
    SSL_add_option_bits(sv, SSL_OPTION_NO_TICKET);
    ASSERT_EQ(1, SSL_set_tls13_suite_list(sv, "TLS_CHACHA20_POLY1305_SHA256"));
    const unsigned char sid_ctx[] = "post-test";
    // The array holds 10 bytes with its terminating zero; the 9 bytes of text are what is set and
    // later compared.
    ASSERT_EQ(1, SSL_set_session_id_context(sv, sid_ctx, sizeof sid_ctx - 1));
    SSL *copy = ssl_dane_dup(sv);
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(sv, copy);
    SSL_CONNECTION *c = conn(copy);
    EXPECT_EQ(1, c->server);
    EXPECT_NE(nullptr, c->handshake_entry) << "the server role came along";
    EXPECT_NE(0u, c->options & SSL_OPTION_NO_TICKET);
    EXPECT_EQ(sizeof sid_ctx - 1, c->session_id_context_length);
    EXPECT_EQ(0, std::memcmp(c->session_id_context, sid_ctx, sizeof sid_ctx - 1));
    EXPECT_NE(conn(sv)->cert, c->cert) << "the copy has a certificate record of its own";
    // own_cert hands back the record already in place, which it could not do if the copy still
    // shared its record with another owner.
    EXPECT_EQ(c->cert, kvrl::ssl::own_cert(c)) << "a change needs no further copy";
    // Covers the case of a source without a cipher list of its own: the copy must then have none
    // either. If the source has a list, the expression is null and the check does not look at the
    // copy.
    EXPECT_EQ(nullptr, conn(sv)->cipher_list == nullptr ? c->cipher_list : nullptr);
    // The source goes away before the copy is used, so the handshake below would fail if the copy
    // still leaned on anything the source owned.
    SSL_release(sv);

    // The copy serves a handshake on its own.
    SSL *cl = SSL_new(cctx_);
    ASSERT_NE(nullptr, cl);
    SSL_set_client_role(cl);
    BIO *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
    SSL_set_bio_pair(cl, a, a);
    SSL_set_bio_pair(copy, b, b);
    ASSERT_TRUE(handshake(cl, copy)) << ssl_test::take_reason();
    // The low 16 bits of the id are the suite number on the wire, and 0x1303 is
    // TLS_CHACHA20_POLY1305_SHA256. The client did not restrict its suites, so this choice shows
    // the source's list at work in the copy.
    EXPECT_EQ(0x1303u, SSL_CIPHER_SUITE_get_id(SSL_get_session_cipher(cl)) & 0xffff);
    SSL_release(cl);
    SSL_release(copy);
}

// A certificate-type list the source has replaces the copy's; where the
// source has none the copy keeps the one it got from the context.
TEST_F(PostObjects, DuplicateTakesOnlyTheCertificateTypeListsTheSourceHas) {
    const unsigned char ctx_kinds[] = {2, 0};
    const unsigned char own_kinds[] = {0};
    ASSERT_EQ(1, SSL_CTX_set_server_cert_kinds(sctx_, ctx_kinds, sizeof ctx_kinds));
    SSL *sv = SSL_new(sctx_);
    ASSERT_NE(nullptr, sv);
    SSL_set_server_role(sv);
    // Clears the server list that the connection took from the context. The source now has no
    // server list and a client list of {0}, while the context has a server list of {2, 0} and no
    // client list set here; the copy must end up with {2, 0} and {0}.
    ASSERT_EQ(1, SSL_set_server_cert_kinds(sv, nullptr, 0));
    ASSERT_EQ(1, SSL_set_client_cert_kinds(sv, own_kinds, sizeof own_kinds));
    SSL *copy = ssl_dane_dup(sv);
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(sv, copy);
    unsigned char *kinds = nullptr;
    size_t len = 0;
    ASSERT_EQ(1, SSL_get0_server_cert_kinds(copy, &kinds, &len));
    ASSERT_EQ(sizeof ctx_kinds, len);
    EXPECT_EQ(0, std::memcmp(kinds, ctx_kinds, len));
    ASSERT_EQ(1, SSL_get0_client_cert_kinds(copy, &kinds, &len));
    ASSERT_EQ(sizeof own_kinds, len);
    EXPECT_EQ(0, std::memcmp(kinds, own_kinds, len));
    SSL_release(copy);
    SSL_release(sv);
}

TEST_F(PostObjects, DuplicateKeepsTheTlsaRecordsInOrder) {
    ASSERT_EQ(1, SSL_CTX_enable_dane(cctx_));
    SSL *cl = SSL_new(cctx_);
    ASSERT_NE(nullptr, cl);
    SSL_set_client_role(cl);
    ASSERT_EQ(1, SSL_dane_enable(cl, "leaf.example.org"));
    SSL_add_dane_flags(cl, 1);
    unsigned char digest[32];
    // The records are filled with 0x10, 0x11 and 0x12, and the third also has a different
    // selector, so a swapped or repeated record shows up in the comparison by index below.
    for (uint8_t i = 0; i < 3; ++i) {
        std::memset(digest, 0x10 + i, sizeof digest);
        ASSERT_EQ(1, SSL_add_tlsa_record(cl, 3, i == 2 ? 0 : 1, 1, digest, sizeof digest));
    }
    SSL *copy = ssl_dane_dup(cl);
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(cl, copy);
    const SSL_DANE_STATE &from = conn(cl)->dane, &to = conn(copy)->dane;
    ASSERT_EQ(3, KOVREL_sk_count(to.tlsa_records));
    for (int i = 0; i < 3; ++i) {
        const auto *x = static_cast<const kvrl::dane::tlsa_record *>(KOVREL_sk_get(from.tlsa_records, i));
        const auto *y = static_cast<const kvrl::dane::tlsa_record *>(KOVREL_sk_get(to.tlsa_records, i));
        EXPECT_EQ(x->usage, y->usage);
        EXPECT_EQ(x->selector, y->selector);
        EXPECT_EQ(x->matching_type, y->matching_type);
        ASSERT_EQ(x->data_length, y->data_length);
        EXPECT_EQ(0, std::memcmp(x->data, y->data, x->data_length));
        // Equal bytes at different addresses: each connection needs its own data, since both are
        // released at the end.
        EXPECT_NE(x->data, y->data);
    }
    EXPECT_EQ(from.flags, to.flags);
    EXPECT_EQ(0, conn(copy)->server);
    SSL_release(copy);
    SSL_release(cl);
}

// ---- The TLS filter BIO ----

struct FilterPair {
    BIO *client = nullptr, *server = nullptr;
    // Frees each whole chain, the filter and the pair end pushed under it, also when a failed
    // ASSERT leaves the test early.
    ~FilterPair() {
        BIO_free_all(client);
        BIO_free_all(server);
    }
};

// Reads until n bytes arrived (driving the other side's pending work too).
std::string read_some(BIO *from, BIO *other, size_t n) {
    std::string got;
    char buf[2048];
    for (int turn = 0; turn < 20 && got.size() < n; ++turn) {
        // Never asks for more than is still missing, so bytes of a later message stay unread. For
        // n = 3000 the first request is 2048 and, if that is filled, the next is 952. After 20
        // turns the result may be short, which the caller's comparison reports.
        const int r = BIO_read(from, buf, int(sizeof buf < n - got.size() ? sizeof buf : n - got.size()));
        if (r > 0) {
            got.append(buf, size_t(r));
        } else {
            (void)BIO_read(other, buf, 0);
        }
    }
    return got;
}

TEST_F(PostObjects, FilterChainMovesDataBothWays) {
    FilterPair f;
    f.client = BIO_new_ssl_filter(cctx_, 1);
    f.server = BIO_new_ssl_filter(sctx_, 0);
    ASSERT_NE(nullptr, f.client);
    ASSERT_NE(nullptr, f.server);
    EXPECT_EQ(BIO_TYPE_SSL, BIO_tls_filter_method()->type);
    BIO *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
    // The pair ends go under the filters: plain data enters and leaves at the filter, and only TLS
    // records travel between a and b.
    BIO_push(f.client, a);
    BIO_push(f.server, b);
    SSL *cl = nullptr, *sv = nullptr;
    // Gets at the connection inside the filter. It is only borrowed here, and goes away with the
    // filter's chain.
    ASSERT_EQ(1, BIO_ctrl(f.client, 110, 0, &cl));
    ASSERT_EQ(1, BIO_ctrl(f.server, 110, 0, &sv));
    EXPECT_EQ(a, SSL_get_read_bio(cl)) << "the pushed BIO became the connection's";

    long rc = -1, rs = -1;
    // Both ends run in one thread, so each call gets only as far as the bytes from the other end
    // allow. The unfinished client must then say it can be retried, and the bound of 50 turns a
    // stuck handshake into a failed check instead of a hang.
    for (int turn = 0; turn < 50 && (rc != 1 || rs != 1); ++turn) {
        if (rc != 1) {
            rc = BIO_ctrl(f.client, 101, 0, nullptr);
            if (rc != 1) {
                EXPECT_TRUE(BIO_test_flags(f.client, BIO_FLAGS_SHOULD_RETRY)) << ssl_test::take_reason();
            }
        }
        if (rs != 1) {
            rs = BIO_ctrl(f.server, 101, 0, nullptr);
        }
    }
    ASSERT_EQ(1, rc);
    ASSERT_EQ(1, rs);

    // The answer is longer than the 2048-byte buffer of read_some, so it takes more than one read
    // to collect.
    const std::string req = "GET / HTTP/1.1\r\n\r\n", ans(3000, 'z');
    ASSERT_EQ(int(req.size()), BIO_write(f.client, req.data(), int(req.size())));
    EXPECT_EQ(req, read_some(f.server, f.client, req.size()));
    ASSERT_EQ(int(ans.size()), BIO_write(f.server, ans.data(), int(ans.size())));
    EXPECT_EQ(ans, read_some(f.client, f.server, ans.size()));
    char c = 0;
    // No data yet is a result of 0 or less together with the retry flags. The end of data further
    // down is a 0 with the EOF query answering 1.
    EXPECT_GE(0, BIO_read(f.client, &c, 1));
    EXPECT_TRUE(BIO_test_flags(f.client, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY)) << "nothing more yet";

    // Closing: close_notify reads as the end of the data.
    BIO_ssl_shutdown_chain(f.client);
    EXPECT_EQ(0, BIO_read(f.server, &c, 1));
    EXPECT_EQ(1, BIO_ctrl(f.server, BIO_C_EOF, 0, nullptr));
}

TEST_F(PostObjects, FilterRenegotiationSettings) {
    FilterPair f;
    f.client = BIO_new_ssl_filter(cctx_, 1);
    ASSERT_NE(nullptr, f.client);
    // The call returns the previous limit, so each line checks the one before it: 0 at the start,
    // then 1000. The third line still gets 1000, which proves that the refused 100 was not stored.
    EXPECT_EQ(0, BIO_ctrl(f.client, 125, 1000, nullptr));
    EXPECT_EQ(1000, BIO_ctrl(f.client, 125, 100, nullptr)) << "a limit below 512 is refused";
    EXPECT_EQ(1000, BIO_ctrl(f.client, 125, 1000, nullptr));
    // The interval also returns its previous value. 30 is stored as 5, as the next call shows, and
    // 3600 is stored as given.
    EXPECT_EQ(0, BIO_ctrl(f.client, 127, 30, nullptr));
    EXPECT_EQ(5, BIO_ctrl(f.client, 127, 3600, nullptr)) << "below a minute means five seconds";
    EXPECT_EQ(3600, BIO_ctrl(f.client, 127, 3600, nullptr));
    EXPECT_EQ(0, BIO_ctrl(f.client, 126, 0, nullptr));
    EXPECT_EQ(1, BIO_ctrl(f.client, 9, 0, nullptr)) << "set close";
    EXPECT_EQ(0, BIO_ctrl(f.client, 8, 0, nullptr));
    // Turns the close flag back on before the chain is freed, so that the filter frees its
    // connection along with itself.
    BIO_ctrl(f.client, 9, 1, nullptr);
}

// Duplicating a filter copies its connection (not yet started) and its
// renegotiation settings into the new filter.
TEST_F(PostObjects, FilterDuplicateCopiesConnectionAndCounters) {
    FilterPair f;
    f.client = BIO_new_ssl_filter(cctx_, 1);
    ASSERT_NE(nullptr, f.client);
    BIO_ctrl(f.client, 125, 2048, nullptr);
    // The target starts as a bare filter and gets its connection from the duplication call. It is
    // not held by the FilterPair, so the test frees it itself.
    BIO *copy = BIO_new(BIO_tls_filter_method());
    ASSERT_NE(nullptr, copy);
    ASSERT_EQ(1, BIO_ctrl(f.client, BIO_C_DUP_STATE, 0, copy));
    SSL *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_ctrl(f.client, 110, 0, &a));
    ASSERT_EQ(1, BIO_ctrl(copy, 110, 0, &b));
    EXPECT_NE(a, b);
    EXPECT_EQ(0, conn(b)->server);
    EXPECT_NE(nullptr, conn(b)->handshake_entry);
    // Reads the copied limit by setting another one: the return value is the limit in force
    // before, 2048 if it was carried over.
    EXPECT_EQ(2048, BIO_ctrl(copy, 125, 4096, nullptr));
    BIO_free(copy);
}

// A byte limit of 1000: two reads of 600 bytes ask for one renegotiation
// (which TLS 1.3 refuses; the count still says one was due).
TEST_F(PostObjects, FilterCountsBytesTowardsRenegotiation) {
    FilterPair f;
    f.client = BIO_new_ssl_filter(cctx_, 1);
    f.server = BIO_new_ssl_filter(sctx_, 0);
    BIO *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
    BIO_push(f.client, a);
    BIO_push(f.server, b);
    long rc = -1, rs = -1;
    for (int turn = 0; turn < 50 && (rc != 1 || rs != 1); ++turn) {
        rc = rc == 1 ? 1 : BIO_ctrl(f.client, 101, 0, nullptr);
        rs = rs == 1 ? 1 : BIO_ctrl(f.server, 101, 0, nullptr);
    }
    ASSERT_EQ(1, rc);
    ASSERT_EQ(1, rs);
    // Set after the handshake and on the server only, which is the reading side. The first read
    // brings the byte count to 600, the second to 1200, which passes 1000, asks for one
    // renegotiation and starts the count again at 0.
    BIO_ctrl(f.server, 125, 1000, nullptr);
    const std::string chunk(600, 'q');
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(600, BIO_write(f.client, chunk.data(), 600));
        EXPECT_EQ(chunk, read_some(f.server, f.client, 600));
    }
    EXPECT_EQ(1, BIO_ctrl(f.server, 126, 0, nullptr));

    // A time limit beside the byte limit: a read below the byte limit still
    // asks the clock, a read that crosses the byte limit asks nothing more
    // (one request per call).
    struct FilterState {  // the filter's private record, members in order
        // The cast below lays this over the filter's own data, so members, types and order must
        // match the real record exactly; a change there has to be repeated here.
        SSL *tls_connection;
        uint32_t auto_renegotiations, renegotiate_byte_limit, bytes_since_renegotiation, renegotiate_interval,
            last_renegotiation_time;
    };
    auto *st = static_cast<FilterState *>(f.server->data);
    // Checks the layout with a value set through the public call before the test writes through
    // the pointer.
    ASSERT_EQ(1000u, st->renegotiate_byte_limit);
    BIO_ctrl(f.server, 127, 3600, nullptr);
    // The byte count starts at 0 here. The first read makes it 600, below 1000, so the elapsed
    // hour asks and the total becomes 2. The second makes it 1200, so the byte rule asks, the
    // total becomes 3 and the count drops to 0. The clock is then not consulted, and the time
    // stays at the 0 written before that read.
    const uint32_t expected[] = {2, 3};
    for (uint32_t want : expected) {
        st->last_renegotiation_time = 0;  // an hour and more ago
        ASSERT_EQ(600, BIO_write(f.client, chunk.data(), 600));
        EXPECT_EQ(chunk, read_some(f.server, f.client, 600));
        EXPECT_EQ(long(want), BIO_ctrl(f.server, 126, 0, nullptr));
    }
    EXPECT_EQ(0u, st->bytes_since_renegotiation);
    EXPECT_EQ(0u, st->last_renegotiation_time) << "the byte rule's request left the clock alone";
    ERR_clear_all();
}

// The connect chains: a client filter over a connector, and a buffer in
// front of that.
TEST_F(PostObjects, ConnectChainsStackFilterOverConnector) {
    struct Case {
        const char *what;
        BIO *(*make)(SSL_CTX *);
        // The expected BIO types from the front of the chain to its end.
        std::vector<int> types;
    } const cases[] = {
        {"plain", BIO_new_ssl_connect_chain, {BIO_TYPE_SSL, BIO_TYPE_CONNECT}},
        {"buffered", BIO_new_buffered_ssl_connect_chain, {BIO_TYPE_BUFFER, BIO_TYPE_SSL, BIO_TYPE_CONNECT}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BIO *chain = c.make(cctx_);
        ASSERT_NE(nullptr, chain);
        std::vector<int> types;
        // The limit of 8 ends the walk even if the chain were linked into a loop; the longest
        // chain expected has 3 entries.
        for (BIO *b = chain; b != nullptr && types.size() < 8; b = BIO_next(b)) {
            types.push_back(BIO_method_type(b));
        }
        EXPECT_EQ(c.types, types);
        SSL *s = nullptr;
        // The filter is looked up by type because it is the first entry only in the plain chain;
        // in the buffered one the buffer stands before it.
        ASSERT_EQ(1, BIO_ctrl(BIO_find_type(chain, BIO_TYPE_SSL), 110, 0, &s));
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(0, conn(s)->server) << "the filter is a client";
        BIO_free_all(chain);
    }
}

// A second client filter takes the first one's session and resumes it.
TEST_F(PostObjects, FilterCopiesTheSessionForAResumption) {
    SSL_CTX_control(cctx_, 124, 0x303, nullptr);  // TLS 1.2: the session is ready after the handshake
    // Builds a filter pair and completes its handshake. A failed ASSERT inside returns from the
    // lambda only, so the test itself goes on.
    auto connect = [&](FilterPair &f, BIO *session_from) {
        f.client = BIO_new_ssl_filter(cctx_, 1);
        f.server = BIO_new_ssl_filter(sctx_, 0);
        ASSERT_NE(nullptr, f.client);
        ASSERT_NE(nullptr, f.server);
        if (session_from != nullptr) {
            // The session has to be in place before the handshake, because the client offers it in
            // its ClientHello.
            ASSERT_EQ(1, BIO_tls_filter_copy_session(f.client, session_from));
        }
        BIO *a = nullptr, *b = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
        BIO_push(f.client, a);
        BIO_push(f.server, b);
        long rc = -1, rs = -1;
        for (int turn = 0; turn < 50 && (rc != 1 || rs != 1); ++turn) {
            // An end that has finished keeps its 1 and is not driven again while the other catches
            // up.
            rc = rc == 1 ? 1 : BIO_ctrl(f.client, 101, 0, nullptr);
            rs = rs == 1 ? 1 : BIO_ctrl(f.server, 101, 0, nullptr);
        }
        ASSERT_EQ(1, rc) << ssl_test::take_reason();
        ASSERT_EQ(1, rs) << ssl_test::take_reason();
    };
    // The first pair stays alive through the second connection, whose client takes the session
    // from it.
    FilterPair first, second;
    connect(first, nullptr);
    connect(second, first.client);
    SSL *a = nullptr, *b = nullptr;
    ASSERT_EQ(1, BIO_ctrl(first.client, 110, 0, &a));
    ASSERT_EQ(1, BIO_ctrl(second.client, 110, 0, &b));
    EXPECT_EQ(0, SSL_session_was_reused(a));
    EXPECT_EQ(1, SSL_session_was_reused(b));

    // Either end without a TLS filter: nothing to copy.
    BIO *mem = BIO_new(BIO_s_mem());
    ASSERT_NE(nullptr, mem);
    EXPECT_EQ(0, BIO_tls_filter_copy_session(mem, first.client));
    EXPECT_EQ(0, BIO_tls_filter_copy_session(first.client, mem));
    BIO_free(mem);
    ERR_clear_all();
}

}  // namespace
