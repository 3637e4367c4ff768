// Custom extensions: what registration refuses, how the framework writes
// and reads registered extensions (callbacks with their context bits,
// certificate and chain index, the free callback, the received and sent
// marks), the older registration form, the copies connections take, and
// serverinfo data registered and sent through the same list.
#include "ssl/ssl_cert.h"
#include "ssl/ssl_ciph.h"
#include "ssl/ssl_session.h"
#include "ssl/statem/statem_local.h"
#include "include/internal/mem.h"
#include "include/internal/strings.h"
#include "platform/host/emul68k.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/ssl_ech.h>
#include <kovrel/vossik.h>
#include <kovrel/x509.h>

#include <cstdlib>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using ssl_test::conn;
using Bytes = std::vector<uint8_t>;

// Exercises custom TLS extensions from registration to the wire and back, mostly through single
// calls that build or parse one message's extension list. Tests register callbacks on a context
// first and make connections afterwards, since a connection does not see later registrations. The
// callbacks write to a Log, which also decides what they answer, so a test can compare the bytes
// in a list with what the callbacks were told. Marks for received and sent extensions stay with a
// connection between its messages, so a ClientHello has to be built or read before its answer is.
constexpr unsigned CH = EXT_CTX_CLIENT_HELLO, SH2 = EXT_CTX_TLS1_2_SERVER_HELLO, SH3 = EXT_CTX_TLS1_3_SERVER_HELLO,
                   EE = EXT_CTX_ENCRYPTED_EXTENSIONS, CT = EXT_CTX_TLS1_3_CERTIFICATE, CR = EXT_CTX_CERTIFICATE_REQUEST;

// Writes one extension as it stands in a message: type and length in two bytes each, then the
// body. ext(1000, {7}) gives 03 e8 00 01 07.
Bytes ext(uint16_t type, const Bytes &body = {}) {
    Bytes out{uint8_t(type >> 8), uint8_t(type), uint8_t(body.size() >> 8), uint8_t(body.size())};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
// Steps from header to header by the stored lengths and stops when fewer than 4 bytes are left, so
// it expects a list without the 2-byte length in front, as build() returns it.
std::vector<uint16_t> types_of(const Bytes &list) {
    std::vector<uint16_t> t;
    for (size_t i = 0; i + 4 <= list.size();) {
        t.push_back(uint16_t(list[i] << 8 | list[i + 1]));
        i += 4 + size_t(list[i + 2] << 8 | list[i + 3]);
    }
    return t;
}
bool has(const Bytes &list, uint16_t type) {
    const auto t = types_of(list);
    return std::find(t.begin(), t.end(), type) != t.end();
}
// An absent extension and one with an empty body both give an empty result, so a test that must
// tell them apart asks has() as well.
Bytes body_of(const Bytes &list, uint16_t type) {
    for (size_t i = 0; i + 4 <= list.size();) {
        const size_t n = size_t(list[i + 2] << 8 | list[i + 3]);
        if (uint16_t(list[i] << 8 | list[i + 1]) == type) {
            return Bytes(list.begin() + long(i + 4), list.begin() + long(i + 4 + n));
        }
        i += 4 + n;
    }
    return {};
}

Bytes hi() {
    static const unsigned char k[] = {'h', 'i'};
    return Bytes(k, k + sizeof k);
}

// What the callbacks saw, one record per call.
struct Call {
    // The kind says which fields carry meaning: body is filled for a parse call and ptr for a free
    // call, while the certificate and index stay null and 0 for a free call.
    char kind;  // 'a'dd, 'f'ree, 'p'arse
    SSL *s;
    unsigned type;
    unsigned context;
    X509 *x;
    size_t chainidx;
    Bytes body;
    const unsigned char *ptr;
};
struct Log {
    std::vector<Call> calls;
    // A test sets these before the call it wants to steer. For an add callback 1 sends the
    // extension, 0 leaves it out and a negative result fails the handshake with add_alert; for a
    // parse callback 0 or less refuses with parse_alert.
    int add_result = 1;
    int add_alert = 0;
    int parse_result = 1;
    int parse_alert = 0;
    // Built from an array: g++'s 32-bit build misreads an initializer list
    // here as uninitialised.
    Bytes body = hi();
    size_t count(char kind) const {
        return size_t(std::count_if(calls.begin(), calls.end(), [&](const Call &c) { return c.kind == kind; }));
    }
    // Searches backwards, so it finds the newest call of that kind, or null. The pointer leads
    // into the vector and may go stale when the next callback is logged.
    const Call *last(char kind) const {
        for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
            if (it->kind == kind) {
                return &*it;
            }
        }
        return nullptr;
    }
};

int add_cb(SSL *s, unsigned type, unsigned context, const unsigned char **out, size_t *outlen, X509 *x, size_t idx,
           int *al, void *arg) {
    // The call is logged before the result is looked at, so calls that decline or fail are counted
    // too.
    auto *log = static_cast<Log *>(arg);
    log->calls.push_back({'a', s, type, context, x, idx, {}, nullptr});
    // A failing add callback gives an alert and no body, so out and outlen stay untouched.
    if (log->add_result < 0) {
        *al = log->add_alert;
        return log->add_result;
    }
    *out = log->body.data();
    *outlen = log->body.size();
    return log->add_result;
}
void free_cb(SSL *s, unsigned type, unsigned context, const unsigned char *out, void *arg) {
    // The pointer is kept as it came, which lets a test check that the very body handed out by the
    // add callback is the one given back.
    static_cast<Log *>(arg)->calls.push_back({'f', s, type, context, nullptr, 0, {}, out});
}
int parse_cb(SSL *s, unsigned type, unsigned context, const unsigned char *in, size_t inlen, X509 *x, size_t idx,
             int *al, void *arg) {
    auto *log = static_cast<Log *>(arg);
    // The bytes are copied because the input belongs to the message being read, which may be a
    // temporary of the test.
    log->calls.push_back({'p', s, type, context, x, idx, Bytes(in, in + inlen), nullptr});
    if (log->parse_result <= 0) {
        *al = log->parse_alert;
    }
    return log->parse_result;
}

// The older form's callbacks log with context ~0u (they have none).
int old_add(SSL *s, unsigned type, const unsigned char **out, size_t *outlen, int *, void *arg) {
    // This form gets neither a context nor a certificate; ~0u marks such entries in the log, so
    // they cannot be taken for a call with real context bits.
    auto *log = static_cast<Log *>(arg);
    log->calls.push_back({'a', s, type, ~0u, nullptr, 0, {}, nullptr});
    *out = log->body.data();
    *outlen = log->body.size();
    return log->add_result;
}
void old_free(SSL *s, unsigned type, const unsigned char *out, void *arg) {
    static_cast<Log *>(arg)->calls.push_back({'f', s, type, ~0u, nullptr, 0, {}, out});
}
int old_parse(SSL *s, unsigned type, const unsigned char *in, size_t inlen, int *al, void *arg) {
    auto *log = static_cast<Log *>(arg);
    log->calls.push_back({'p', s, type, ~0u, nullptr, 0, Bytes(in, in + inlen), nullptr});
    if (log->parse_result <= 0) {
        *al = log->parse_alert;
    }
    return log->parse_result;
}

// The test needs a policy callback to be set on the context and does not depend on what it
// answers.
int dummy_ct(const CT_POLICY_CTX *, const KOVREL_SK *, void *) { return 1; }

struct Failure {
    int alert;
    int reason;
    bool operator==(const Failure &o) const { return alert == o.alert && reason == o.reason; }
};
std::ostream &operator<<(std::ostream &os, const Failure &f) {
    return os << "alert " << f.alert << " reason " << f.reason;
}

class CustomExtensions : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        ctx_ = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override {
        // Connections are released before the context they were made from.
        for (SSL *s : objs_) {
            SSL_release(s);
        }
        SSL_CTX_release(ctx_);
        ERR_clear_all();
    }
    // A connection of the context (made after the registrations, which it
    // copies).
    SSL_CONNECTION *make(bool server, SSL_CTX *ctx = nullptr) {
        // Another context may be given, so that client and server can have separate registrations
        // and logs. The fixture owns the connection from here on and releases it in TearDown.
        SSL *s = SSL_new(ctx != nullptr ? ctx : ctx_);
        EXPECT_NE(s, nullptr);
        objs_.push_back(s);
        SSL_CONNECTION *sc = conn(s);
        sc->server = server ? 1 : 0;
        // TLS 1.2 and 1.3 stay open, so a ClientHello built from this connection can serve either
        // version; negotiate() settles on one later.
        sc->min_proto_version = 0x0303;
        sc->max_proto_version = 0x0304;
        sc->tls_state.new_suite = kvrl::ssl::suite_by_id(0x03001301);
        if (sc->session == nullptr) {
            sc->session = SSL_SESSION_create();
        }
        return sc;
    }
    static void negotiate(SSL_CONNECTION *sc, int version) {
        using kvrl::ssl::Method;
        // Puts a connection in the state it has once the version is chosen. The role has to be set
        // already, as make() does, since it selects the method. Tests build a ClientHello before
        // this and answers after it.
        const bool server = sc->server != 0;
        const Method m = version == 0x0304 ? (server ? kvrl::ssl::m_tls13_server : kvrl::ssl::m_tls13_client)
                                           : (server ? kvrl::ssl::m_tls12_server : kvrl::ssl::m_tls12_client);
        sc->base.method = ssl_test::method_at(m);
        sc->version = version;
    }
    // The extension list written for a message (without its length), or
    // nothing when construction fails.
    static Bytes build(SSL_CONNECTION *sc, unsigned context, X509 *x = nullptr, size_t chainidx = 0) {
        std::vector<uint8_t> buf(16384);
        kvrl::PacketWriter w;
        EXPECT_TRUE(w.init_fixed(buf));
        // A failure and a message without extensions both come back as an empty list. Tests that
        // expect extensions therefore check for an empty result and print failure().
        if (tls_construct_extensions(sc, w.raw(), context, x, chainidx) != 1) {
            w.discard();
            return {};
        }
        size_t n = 0;
        EXPECT_TRUE(w.finish());
        kvrl_pkt_writer_total(w.raw(), &n);
        // A hello without extensions drops the block, length and all.
        if (n < 2) {
            return {};
        }
        buf.resize(n);
        // The first two bytes are the length of the whole list; without them the result fits
        // types_of(), body_of() and read().
        buf.erase(buf.begin(), buf.begin() + 2);
        return buf;
    }
    // Collects and parses a list without the final handlers; 1 on success.
    static int read(SSL_CONNECTION *sc, const Bytes &list, unsigned context, X509 *x = nullptr, size_t chainidx = 0) {
        KVRL_PKT_READER r;
        kvrl_pkt_reader_init(&r, list.data(), list.size());
        SSL_RAW_EXTENSION *raw = nullptr;
        // Collecting already refuses misplaced and repeated types, before a callback runs. Parsing
        // then calls the callbacks for what was collected, and the array is freed whether or not
        // that works.
        if (tls_collect_extensions(sc, &r, context, &raw, nullptr, 1) == 0) {
            return 0;
        }
        const int ok = tls_parse_raw_extensions(sc, context, raw, x, chainidx, 0);
        KVRL_FREE(raw);
        return ok;
    }
    static Failure failure(SSL_CONNECTION *sc) {
        const ssl_test::Reason r = ssl_test::take_reason();
        return {kvrl_statem_has_failed(sc) ? sc->kex.fatal_alert : 0, r.reason};
    }
    static uint32_t flags(SSL_CONNECTION *sc, unsigned type) {
        // An unregistered type gives all ones, which is different from 0, the value for a
        // registered type without marks.
        SSL_CUSTOM_EXT *e = custom_ext_lookup(kvrl::ssl::own_custom_exts(sc), ENDPOINT_BOTH, type, nullptr);
        return e != nullptr ? e->ext_flags : 0xffffffffu;
    }

    SSL_CTX *ctx_ = nullptr;
    std::vector<SSL *> objs_;
};

// ---- Registration ----

TEST_F(CustomExtensions, RegistrationRefusesBuiltinDuplicateAndOutOfRangeTypes) {
    Log log;
    // Defaults to a parse callback with an add callback and no free callback, so the table below
    // varies only the type and later lines vary the callbacks.
    auto reg = [&](unsigned type, unsigned context = CH | EE, bool with_add = true, bool with_free = false) {
        return SSL_CTX_register_custom_ext(ctx_, type, context, with_add ? add_cb : nullptr,
                                           with_free ? free_cb : nullptr, &log, parse_cb, &log);
    };
    struct Case {
        unsigned type;
        int ok;
        int builtin;
    };
    // Types the library handles are refused; signature_algorithms_cert (50)
    // and 65000 have rows but may be registered, and so may
    // signed_certificate_timestamp (18) while the context does not
    // validate transparency.
    static const Case kCases[] = {{0, 0, 1},  {13, 0, 1},     {16, 0, 1},     {41, 0, 1},      {43, 0, 1},
                                  {51, 0, 1}, {0xfe0d, 0, 1}, {0xff01, 0, 1}, {0x10000, 0, 0}, {0x123456, 0, 0},
                                  {50, 1, 0}, {65000, 1, 0},  {1000, 1, 0},   {18, 1, 1}};
    // The two answers are separate: 18 is built in and still registers, while 0x10000 is not built
    // in and is refused because an extension type has 16 bits.
    for (const Case &c : kCases) {
        EXPECT_EQ(c.ok, reg(c.type)) << c.type;
        EXPECT_EQ(c.builtin, SSL_extension_is_builtin(c.type)) << c.type;
    }
    // Once registered (for both roles), the type is taken.
    EXPECT_EQ(0, reg(1000));
    EXPECT_EQ(0, SSL_CTX_register_client_ext_legacy(ctx_, 1000, old_add, nullptr, &log, old_parse, &log));
    // A free callback needs an add callback; a parse-only one is fine.
    EXPECT_EQ(0, reg(2000, CH, false, true));
    // The refused call just before took nothing, so type 2000 is still free.
    EXPECT_EQ(1, reg(2000, CH, false, false));
    EXPECT_EQ(0, SSL_CTX_register_custom_ext(nullptr, 3000, CH, add_cb, nullptr, &log, parse_cb, &log));
    // Refusals raise nothing.
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    // Four types of the table (50, 65000, 1000 and 18) and then 2000; the refused calls added no
    // entry.
    EXPECT_EQ(5u, ctx_->cert->custom_exts.count);
}

TEST_F(CustomExtensions, ClientAndServerRegistrationsOfATypeCoexist) {
    Log log;
    EXPECT_EQ(0, SSL_CTX_client_custom_ext_exists(ctx_, 1000));
    ASSERT_EQ(1, SSL_CTX_register_client_ext_legacy(ctx_, 1000, old_add, old_free, &log, old_parse, &log));
    EXPECT_EQ(1, SSL_CTX_client_custom_ext_exists(ctx_, 1000));
    ASSERT_EQ(1, SSL_CTX_register_server_ext_legacy(ctx_, 1000, old_add, old_free, &log, old_parse, &log));
    EXPECT_EQ(0, SSL_CTX_register_server_ext_legacy(ctx_, 1000, old_add, old_free, &log, old_parse, &log));
    // A registration through this call serves both roles, so it collides with the client entry and
    // with the server entry of type 1000.
    EXPECT_EQ(0, SSL_CTX_register_custom_ext(ctx_, 1000, CH, add_cb, nullptr, &log, parse_cb, &log));
    // A server-only registration is no client handler.
    ASSERT_EQ(1, SSL_CTX_register_server_ext_legacy(ctx_, 1001, old_add, nullptr, &log, nullptr, nullptr));
    EXPECT_EQ(0, SSL_CTX_client_custom_ext_exists(ctx_, 1001));
    ASSERT_EQ(3u, ctx_->cert->custom_exts.count);
    for (size_t i = 0; i < 3; ++i) {
        // The older form lets the caller give no context, so its entries get the same fixed word.
        // Version 1 serverinfo data is stored with this word as well.
        EXPECT_EQ(0x1d0u, ctx_->cert->custom_exts.entries[i].context);
        EXPECT_EQ(0u, ctx_->cert->custom_exts.entries[i].ext_flags);
    }
    EXPECT_EQ(ENDPOINT_CLIENT, ctx_->cert->custom_exts.entries[0].role);
    EXPECT_EQ(ENDPOINT_SERVER, ctx_->cert->custom_exts.entries[1].role);
}

TEST_F(CustomExtensions, SctTypeIsRefusedOnlyWhileTheContextValidatesTransparency) {
    Log log;
    ctx_->ct_policy_cb = dummy_ct;
    EXPECT_EQ(0, SSL_CTX_register_custom_ext(ctx_, 18, CH | SH2, add_cb, nullptr, &log, parse_cb, &log));
    // Not in ClientHello: the validation never reads it there.
    EXPECT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 18, CT, add_cb, nullptr, &log, parse_cb, &log));
    // Type 18 is now taken in ctx_ by the certificate registration, so the check without a policy
    // callback needs a second context.
    ctx_->ct_policy_cb = nullptr;
    SSL_CTX *other = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(1, SSL_CTX_register_custom_ext(other, 18, CH | SH2, add_cb, nullptr, &log, parse_cb, &log));
    SSL_CTX_release(other);
}

// ---- Writing and reading ----

TEST_F(CustomExtensions, CallbacksSeeTheirContextCertificateChainIndexAndConnection) {
    // Each side has its own log and context, so a call can be assigned to the client or the
    // server.
    Log client, server;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000, CH | EE | CT | EXT_CTX_TLS1_3_ONLY, add_cb, free_cb, &client,
                                             parse_cb, &client));
    SSL_CONNECTION *c = make(false);
    SSL_CTX *sctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, sctx);
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(sctx, 1000, CH | EE | CT | EXT_CTX_TLS1_3_ONLY, add_cb, free_cb, &server,
                                             parse_cb, &server));
    SSL_CONNECTION *s = make(true, sctx);
    SSL_CTX_release(sctx);  // the connection holds its own reference

    client.body = {1, 2, 3};
    // The hello is built before a version is negotiated, and an extension limited to TLS 1.3 still
    // goes out because 1.3 lies within the connection's range.
    const Bytes hello = build(c, CH);
    ASSERT_FALSE(hello.empty()) << failure(c);
    // Custom extensions come first.
    EXPECT_EQ(1000, types_of(hello).front());
    EXPECT_EQ((Bytes{1, 2, 3}), body_of(hello, 1000));
    // One add call and the free call that follows it; nothing has been parsed yet.
    ASSERT_EQ(2u, client.calls.size());
    const Call &a = client.calls[0];
    EXPECT_EQ('a', a.kind);
    EXPECT_EQ(&c->base, a.s);
    EXPECT_EQ(1000u, a.type);
    EXPECT_EQ(CH, a.context);
    // The free callback gets back what the add callback gave.
    EXPECT_EQ('f', client.calls[1].kind);
    EXPECT_EQ(client.body.data(), client.calls[1].ptr);
    EXPECT_EQ(CH, client.calls[1].context);
    EXPECT_EQ(CUSTOM_EXT_FLAG_SENT, flags(c, 1000));

    negotiate(s, 0x0304);
    ASSERT_EQ(1, read(s, cat({ext(1000, {1, 2, 3})}), CH)) << failure(s);
    const Call *p = server.last('p');
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(&s->base, p->s);
    EXPECT_EQ(CH, p->context);
    EXPECT_EQ((Bytes{1, 2, 3}), p->body);
    EXPECT_EQ(CUSTOM_EXT_FLAG_RECEIVED, flags(s, 1000));

    // The answer in EncryptedExtensions, and on a certificate entry with
    // its certificate and position.
    server.body = {9};
    // The server writes this only because reading the ClientHello marked type 1000 as received.
    const Bytes ee = build(s, EE);
    EXPECT_EQ((Bytes{9}), body_of(ee, 1000));
    X509 *x = X509_new();
    ASSERT_NE(nullptr, x);
    // The certificate and the position 2 are handed through to the callback unchanged; the test
    // compares the pointer, so an empty X509 is enough.
    const Bytes entry = build(s, CT, x, 2);
    EXPECT_EQ((Bytes{9}), body_of(entry, 1000));
    const Call *ca = server.last('a');
    ASSERT_NE(nullptr, ca);
    EXPECT_EQ(CT, ca->context);
    EXPECT_EQ(x, ca->x);
    EXPECT_EQ(2u, ca->chainidx);

    negotiate(c, 0x0304);
    // The client takes the answer because its own hello marked the type as sent.
    ASSERT_EQ(1, read(c, ee, EE)) << failure(c);
    EXPECT_EQ((Bytes{9}), client.last('p')->body);
    EXPECT_EQ(EE, client.last('p')->context);
    ASSERT_EQ(1, read(c, entry, CT, x, 2)) << failure(c);
    EXPECT_EQ(CT, client.last('p')->context);
    EXPECT_EQ(x, client.last('p')->x);
    EXPECT_EQ(2u, client.last('p')->chainidx);
    X509_free(x);
}

TEST_F(CustomExtensions, AServerAnswersOnlyWhatTheClientSent) {
    Log log;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000, CH | SH2 | EE, add_cb, free_cb, &log, parse_cb, &log));
    // A ClientHello entry without an add callback goes out empty; in an
    // answer it is left out.
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1001, CH | SH2 | EE, nullptr, nullptr, nullptr, parse_cb, &log));
    SSL_CONNECTION *c = make(false);
    SSL_CONNECTION *s = make(true);
    const Bytes hello = build(c, CH);
    const std::vector<uint16_t> order = types_of(hello);
    ASSERT_GE(order.size(), 2u);
    // The entries go out in the order of their registration, ahead of the built-in extensions.
    EXPECT_EQ((std::vector<uint16_t>{1000, 1001}), std::vector<uint16_t>(order.begin(), order.begin() + 2));
    EXPECT_EQ(Bytes{}, body_of(hello, 1001));

    negotiate(s, 0x0303);
    s->tls_state.new_suite = kvrl::ssl::suite_by_id(0x0300C02F);
    const size_t before = log.count('a');
    EXPECT_FALSE(has(build(s, SH2), 1000));  // nothing received yet
    // The count shows that the server did not even ask the add callback, which is more than the
    // extension being absent from the list.
    EXPECT_EQ(before, log.count('a'));

    ASSERT_EQ(1, read(s, cat({ext(1000), ext(1001)}), CH)) << failure(s);
    const Bytes sh = build(s, SH2);
    EXPECT_TRUE(has(sh, 1000));
    // Type 1001 was received too, but a ServerHello entry needs an add callback and this one has
    // none.
    EXPECT_FALSE(has(sh, 1001));

    // An add callback answering 0 leaves the extension out and is not
    // freed.
    log.add_result = 0;
    const size_t frees = log.count('f');
    // The mark from the ClientHello is still there, so the callback is asked again and its 0 is
    // what keeps the extension out.
    EXPECT_FALSE(has(build(s, SH2), 1000));
    EXPECT_EQ(frees, log.count('f'));
}

TEST_F(CustomExtensions, UnsolicitedAnswersAndFailingCallbacksEndTheHandshake) {
    Log log;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000, CH | SH2 | SH3 | EE, add_cb, free_cb, &log, parse_cb, &log));
    struct Case {
        unsigned context;
        int version;
    };
    // The client never sent it (its add callback declined).
    for (const Case k : {Case{SH2, 0x0303}, Case{SH3, 0x0304}, Case{EE, 0x0304}}) {
        // A new connection for each context, since a failed one stays failed and carries the marks
        // of its hello.
        SSL_CONNECTION *c = make(false);
        log.add_result = 0;
        // The built-in extensions keep the list from being empty although the add callback
        // declines.
        ASSERT_FALSE(build(c, CH).empty());
        EXPECT_EQ(0u, flags(c, 1000) & CUSTOM_EXT_FLAG_SENT);
        negotiate(c, k.version);
        EXPECT_EQ(0, read(c, ext(1000, {7}), k.context)) << k.context;
        EXPECT_EQ((Failure{AD_UNSUPPORTED_EXTENSION, SSL_R_BAD_EXTENSION}), failure(c)) << k.context;
    }
    // A parse callback's refusal, with the alert it names.
    log.add_result = 1;
    // The extension is now sent, so the answer gets past the check for unsolicited extensions and
    // reaches the parse callback.
    log.parse_result = 0;
    log.parse_alert = AD_ILLEGAL_PARAMETER;
    SSL_CONNECTION *c = make(false);
    ASSERT_FALSE(build(c, CH).empty());
    negotiate(c, 0x0304);
    EXPECT_EQ(0, read(c, ext(1000, {7}), EE));
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}), failure(c));
    // An add callback's failure, with its alert.
    log.add_result = -1;
    log.add_alert = AD_HANDSHAKE_FAILURE;
    SSL_CONNECTION *c2 = make(false);
    // A negative result fails the whole message, so not even the built-in extensions come back.
    EXPECT_TRUE(build(c2, CH).empty());
    EXPECT_EQ((Failure{AD_HANDSHAKE_FAILURE, SSL_R_CALLBACK_FAILED}), failure(c2));
    // In certificate compression the failure is silent.
    SSL_CONNECTION *s = make(true);
    negotiate(s, 0x0304);
    log.add_result = 1;
    log.parse_result = 1;
    // The server must have received type 1000, or the add callback would not be asked and could
    // not fail.
    ASSERT_EQ(1, read(s, ext(1000), CH)) << failure(s);
    log.add_result = -1;
    KVRL_PKT_WRITER w;
    unsigned char buf[64];
    ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&w, buf, sizeof buf, 0));
    // The same -1 as before, but the compression bit in the context turns the fatal alert and the
    // queued error into a plain 0.
    EXPECT_EQ(0, custom_ext_add(s, int(EE | EXT_CTX_CERTIFICATE_COMPRESSION), &w, nullptr, 0, 0));
    kvrl_pkt_writer_discard(&w);
    EXPECT_FALSE(kvrl_statem_has_failed(s));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

TEST_F(CustomExtensions, AWriterFailureStillFreesTheBody) {
    Log log;
    log.body.assign(100, 0xab);
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000, CH, add_cb, free_cb, &log, parse_cb, &log));
    SSL_CONNECTION *c = make(false);
    KVRL_PKT_WRITER w;
    // The body of 100 bytes cannot fit in 16, so the add callback succeeds and the write after it
    // fails. The body must still be given back exactly once.
    unsigned char buf[16];
    ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&w, buf, sizeof buf, 0));
    EXPECT_EQ(0, custom_ext_add(c, int(CH), &w, nullptr, 0, 0x0304));
    kvrl_pkt_writer_discard(&w);
    EXPECT_EQ(1u, log.count('f'));
    EXPECT_EQ((Failure{AD_INTERNAL_ERROR, ERR_R_INTERNAL_ERROR}), failure(c));
}

TEST_F(CustomExtensions, AMisplacedRegisteredTypeIsRefusedByItsContextBits) {
    Log log;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000, CH, add_cb, nullptr, &log, parse_cb, &log));
    SSL_CONNECTION *s = make(true);
    negotiate(s, 0x0304);
    ASSERT_FALSE(has(build(s, EE), 1000));
    SSL_CONNECTION *c = make(false);
    negotiate(c, 0x0304);
    EXPECT_EQ(0, read(c, ext(1000), EE));
    // This client sent nothing, yet the alert is not the one for unsolicited extensions: the
    // registered context bits do not include EncryptedExtensions, and that is judged first.
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}), failure(c));
    // Twice in one message.
    SSL_CONNECTION *s2 = make(true);
    negotiate(s2, 0x0304);
    EXPECT_EQ(0, read(s2, cat({ext(1000), ext(1000)}), CH));
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}), failure(s2));
    // Both refusals came before a parse callback could see the extension.
    EXPECT_EQ(0u, log.count('p'));
}

// With Encrypted Client Hello the inner ClientHello compresses every
// custom extension and the outer one repeats the inner one's bytes without
// asking the add callback again.  (A client offers ECH once it holds an
// ECH store with a configuration.)
TEST_F(CustomExtensions, EchInnerHelloCompressesAndTheOuterCopies) {
    Log log;
    // One type more than the inner hello can list for compression, so that the limit itself is
    // met.
    for (unsigned t = 0; t < 21; ++t) {
        ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000 + t, CH, add_cb, nullptr, &log, parse_cb, &log));
    }
    KVRL_ECHSTORE *store = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(store, 0xfe0d, 0, "public.example", KVRL_HPKE_SUITE_IDS{0x0020, 1, 1}));
    auto offer_ech = [store](SSL_CONNECTION *x) { EXPECT_EQ(1, SSL_set1_echstore(&x->base, store)); };
    auto write = [](SSL_CONNECTION *c, Bytes &out) {
        std::vector<uint8_t> buf(4096);
        kvrl::PacketWriter w;
        EXPECT_TRUE(w.init_fixed(buf));
        // Calls the custom part alone, so the output holds no built-in extensions and can be
        // compared byte for byte. The writer is finished even when the call fails, and the result
        // is passed back for the test to judge.
        const int ok = custom_ext_add(c, int(CH), w.raw(), nullptr, 0, 0x0304);
        size_t n = 0;
        EXPECT_TRUE(w.finish());
        kvrl_pkt_writer_total(w.raw(), &n);
        out.assign(buf.begin(), buf.begin() + long(n));
        return ok;
    };
    // The inner hello's extensions read back into the ClientHello record, as
    // the ClientHello construction does before it writes the outer hello.
    auto read_back = [](SSL_CONNECTION *c, const Bytes &exts) {
        auto *ch = static_cast<SSL_CLIENT_HELLO_RECORD *>(KVRL_ZALLOC(sizeof(SSL_CLIENT_HELLO_RECORD)));
        ASSERT_NE(nullptr, ch);
        c->clienthello = ch;
        KVRL_PKT_READER r = kvrl::PacketReader(exts).c();
        // The depth is 1 while the inner hello is handled and 0 for the outer one. It is raised
        // for the collecting and put back, so the next write on this connection is the outer
        // hello.
        c->ech_ch_depth = 1;
        size_t n = 0;
        ASSERT_EQ(1, tls_collect_extensions(c, &r, CH, &ch->collected_extensions, &n, 0));
        ch->collected_extensions_count = static_cast<uint32_t>(n);
        c->ech_ch_depth = 0;
    };
    SSL_CONNECTION *c = make(false);
    offer_ech(c);
    c->ech_ch_depth = 1;
    Bytes inner;
    // More than 20 compressed types cannot be built.
    EXPECT_EQ(0, write(c, inner));
    EXPECT_EQ((Failure{AD_INTERNAL_ERROR, SSL_R_BAD_EXTENSION}), failure(c));
    // The twentieth type was still listed; the failure came with the twenty-first.
    EXPECT_EQ(20, c->ech.ech_outer_only_count);
    EXPECT_EQ(1, SSL_set1_echstore(&c->base, nullptr));

    SSL_CONNECTION *c2 = make(false);
    // The copied list still holds 21 entries, and the lower count hides the last 19. The true
    // count is put back at the end of the test, before the connection is released.
    kvrl::ssl::own_custom_exts(c2)->count = 2;  // the first two registrations only
    offer_ech(c2);
    c2->ech_ch_depth = 1;
    log.body = {7, 7};
    ASSERT_EQ(1, write(c2, inner)) << failure(c2);
    // The list names the types that the outer hello will carry for the inner one, in the order in
    // which they were written.
    EXPECT_EQ(2, c2->ech.ech_outer_only_count);
    EXPECT_EQ(1000, c2->ech.ech_outer_only[0]);
    EXPECT_EQ(1001, c2->ech.ech_outer_only[1]);
    EXPECT_EQ((std::vector<uint16_t>{1000, 1001}), types_of(inner));

    // The outer hello repeats the inner one's bytes without asking the add
    // callback again ...
    read_back(c2, inner);
    // Clears the marks that writing the inner hello set, so that the same entries can be written
    // again for the outer one.
    custom_ext_reset_flags(kvrl::ssl::own_custom_exts(c2));
    Bytes outer;
    const size_t adds = log.count('a');
    ASSERT_EQ(1, write(c2, outer)) << failure(c2);
    // Both hellos have the same 12 bytes: two extensions with a 4-byte header and the body 07 07
    // each. The unchanged add count shows that they were copied.
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(adds, log.count('a'));
    // A copy the writer has no room for fails the hello as a bad extension.
    custom_ext_reset_flags(kvrl::ssl::own_custom_exts(c2));
    {
        KVRL_PKT_WRITER w;
        // Three bytes do not even hold the 4-byte extension header.
        unsigned char buf[3];
        ASSERT_EQ(1, kvrl_pkt_writer_init_fixed(&w, buf, sizeof buf, 0));
        EXPECT_EQ(0, custom_ext_add(c2, int(CH), &w, nullptr, 0, 0x0304));
        kvrl_pkt_writer_discard(&w);
    }
    EXPECT_EQ((Failure{AD_INTERNAL_ERROR, SSL_R_BAD_EXTENSION}), failure(c2));
    EXPECT_EQ(adds, log.count('a'));
    // ... and leaves out what the inner hello did not carry.
    SSL_CONNECTION *c3 = make(false);
    kvrl::ssl::own_custom_exts(c3)->count = 2;
    offer_ech(c3);
    // An empty inner hello: both registered types are missing from it, so the outer one has
    // nothing to copy and succeeds with no output.
    read_back(c3, Bytes{});
    ASSERT_EQ(1, write(c3, outer)) << failure(c3);
    EXPECT_TRUE(outer.empty());
    EXPECT_EQ(adds, log.count('a'));
    for (SSL_CONNECTION *x : {c2, c3}) {
        kvrl::srvr::free_client_hello(x);
        EXPECT_EQ(1, SSL_set1_echstore(&x->base, nullptr));
        // The full count goes back so that releasing the connection covers the entries that were
        // hidden.
        kvrl::ssl::own_custom_exts(x)->count = 21;
    }
    KVRL_ECHSTORE_destroy(store);
}

// ---- Callbacks in 68k code ----

// The callbacks as 68k routines: every argument one long word on the 68k
// stack, pointers as 68k addresses.
template <class T>
T *arg_ptr(hostos::M68kCpu &cpu, unsigned i) {
    return reinterpret_cast<T *>(hostos::m68k_to_native(cpu.stack_arg(i)));
}
uint32_t m68k_add(hostos::M68kCpu &cpu) {
    // The arguments lie in the order of add_cb's parameters, one slot each, so the log is slot 8
    // and the alert slot 7.
    auto *log = arg_ptr<Log>(cpu, 8);
    log->calls.push_back({'a',
                          arg_ptr<SSL>(cpu, 0),
                          cpu.stack_arg(1),
                          cpu.stack_arg(2),
                          arg_ptr<X509>(cpu, 5),
                          cpu.stack_arg(6),
                          {},
                          nullptr});
    *arg_ptr<const unsigned char *>(cpu, 3) = log->body.data();
    *arg_ptr<size_t>(cpu, 4) = log->body.size();
    return 1;
}
uint32_t m68k_free(hostos::M68kCpu &cpu) {
    // The free form has five arguments, so the log is slot 4 here.
    arg_ptr<Log>(cpu, 4)->calls.push_back({'f',
                                           arg_ptr<SSL>(cpu, 0),
                                           cpu.stack_arg(1),
                                           cpu.stack_arg(2),
                                           nullptr,
                                           0,
                                           {},
                                           arg_ptr<unsigned char>(cpu, 3)});
    return 0;
}
uint32_t m68k_parse(hostos::M68kCpu &cpu) {
    auto *log = arg_ptr<Log>(cpu, 8);
    const auto *in = arg_ptr<const unsigned char>(cpu, 3);
    log->calls.push_back({'p', arg_ptr<SSL>(cpu, 0), cpu.stack_arg(1), cpu.stack_arg(2), arg_ptr<X509>(cpu, 5),
                          cpu.stack_arg(6), Bytes(in, in + cpu.stack_arg(4)), nullptr});
    *arg_ptr<int>(cpu, 7) = AD_ILLEGAL_PARAMETER;
    return log->parse_result == 1 ? 1 : 0;
}
// The older form: (connection, type, out, outlen, alert, argument) and
// (connection, type, in, inlen, alert, argument).
uint32_t m68k_old_add(hostos::M68kCpu &cpu) {
    auto *log = arg_ptr<Log>(cpu, 5);
    log->calls.push_back({'a', arg_ptr<SSL>(cpu, 0), cpu.stack_arg(1), ~0u, nullptr, 0, {}, nullptr});
    *arg_ptr<const unsigned char *>(cpu, 2) = log->body.data();
    *arg_ptr<size_t>(cpu, 3) = log->body.size();
    return 1;
}
uint32_t m68k_old_parse(hostos::M68kCpu &cpu) {
    auto *log = arg_ptr<Log>(cpu, 5);
    const auto *in = arg_ptr<const unsigned char>(cpu, 2);
    log->calls.push_back(
        {'p', arg_ptr<SSL>(cpu, 0), cpu.stack_arg(1), ~0u, nullptr, 0, Bytes(in, in + cpu.stack_arg(3)), nullptr});
    return 1;
}

TEST_F(CustomExtensions, CallbacksMayBe68kCode) {
    Log log, old;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(
                     ctx_, 1000, CH | EE | CT,
                     reinterpret_cast<SSL_CUSTOM_EXT_ADD_CB>(hostos::m68k_register_routine(m68k_add)),
                     reinterpret_cast<SSL_CUSTOM_EXT_FREE_CB>(hostos::m68k_register_routine(m68k_free)), &log,
                     reinterpret_cast<SSL_CUSTOM_EXT_PARSE_CB>(hostos::m68k_register_routine(m68k_parse)), &log));
    ASSERT_EQ(1, SSL_CTX_register_client_ext_legacy(
                     ctx_, 1001, reinterpret_cast<SSL_LEGACY_EXT_ADD_CB>(hostos::m68k_register_routine(m68k_old_add)),
                     nullptr, &old,
                     reinterpret_cast<SSL_LEGACY_EXT_PARSE_CB>(hostos::m68k_register_routine(m68k_old_parse)), &old));
    SSL_CONNECTION *c = make(false);
    log.body = {1, 2};
    old.body = {3};
    const uint64_t before = hostos::m68k_calls();
    const Bytes hello = build(c, CH);
    // The older registration has no free callback, so its add call is the only one it contributes.
    EXPECT_EQ(before + 3, hostos::m68k_calls());  // add, free, old add
    EXPECT_EQ((Bytes{1, 2}), body_of(hello, 1000));
    EXPECT_EQ((Bytes{3}), body_of(hello, 1001));
    ASSERT_EQ(2u, log.calls.size());
    EXPECT_EQ(&c->base, log.calls[0].s);
    EXPECT_EQ(1000u, log.calls[0].type);
    EXPECT_EQ(CH, log.calls[0].context);
    EXPECT_EQ('f', log.calls[1].kind);
    EXPECT_EQ(log.body.data(), log.calls[1].ptr);
    EXPECT_EQ(1001u, old.calls.at(0).type);

    X509 *x = X509_new();
    ASSERT_NE(nullptr, x);
    negotiate(c, 0x0304);
    // The hello above marked type 1000 as sent, which lets the client accept it in a certificate
    // entry.
    ASSERT_EQ(1, read(c, ext(1000, {8, 9}), CT, x, 3)) << failure(c);
    ASSERT_EQ('p', log.calls.back().kind);
    EXPECT_EQ((Bytes{8, 9}), log.calls.back().body);
    EXPECT_EQ(CT, log.calls.back().context);
    EXPECT_EQ(x, log.calls.back().x);
    EXPECT_EQ(3u, log.calls.back().chainidx);
    // A refusal carries the alert the 68k code stored.
    log.parse_result = 0;
    // m68k_parse stores its alert on each call, but it takes effect only now that the routine
    // returns 0.
    EXPECT_EQ(0, read(c, ext(1000, {8}), EE));
    EXPECT_EQ((Failure{AD_ILLEGAL_PARAMETER, SSL_R_BAD_EXTENSION}), failure(c));
    X509_free(x);
}

// ---- The older form ----

TEST_F(CustomExtensions, OlderFormRunsUnderTls12OnlyAndNotOnResumption) {
    Log client, server;
    ASSERT_EQ(1, SSL_CTX_register_client_ext_legacy(ctx_, 1000, old_add, old_free, &client, old_parse, &client));
    SSL_CTX *sctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, sctx);
    ASSERT_EQ(1, SSL_CTX_register_server_ext_legacy(sctx, 1000, old_add, old_free, &server, old_parse, &server));
    SSL_CONNECTION *c = make(false);
    SSL_CONNECTION *s = make(true, sctx);
    SSL_CTX_release(sctx);

    client.body = {5, 5};
    const Bytes hello = build(c, CH);
    EXPECT_EQ((Bytes{5, 5}), body_of(hello, 1000));
    ASSERT_EQ(2u, client.calls.size());
    EXPECT_EQ(1000u, client.calls[0].type);
    EXPECT_EQ(client.body.data(), client.calls[1].ptr);

    // A TLS 1.3 server ignores it and never answers it.
    SSL_CONNECTION *s13 = make(true, s->base.ctx);
    negotiate(s13, 0x0304);
    ASSERT_EQ(1, read(s13, ext(1000, {5, 5}), CH)) << failure(s13);
    // Reading succeeds and the callback is not called: under TLS 1.3 the extension is passed over,
    // not refused.
    EXPECT_EQ(0u, server.count('p'));

    negotiate(s, 0x0303);
    s->tls_state.new_suite = kvrl::ssl::suite_by_id(0x0300C02F);
    ASSERT_EQ(1, read(s, ext(1000, {5, 5}), CH)) << failure(s);
    ASSERT_EQ(1u, server.count('p'));
    EXPECT_EQ((Bytes{5, 5}), server.last('p')->body);
    server.body = {6};
    const Bytes sh = build(s, SH2);
    EXPECT_EQ((Bytes{6}), body_of(sh, 1000));
    // The body given for the ServerHello has been handed back once, as for the ClientHello.
    EXPECT_EQ(1u, server.count('f'));

    negotiate(c, 0x0303);
    c->tls_state.new_suite = s->tls_state.new_suite;
    ASSERT_EQ(1, read(c, sh, SH2)) << failure(c);
    EXPECT_EQ((Bytes{6}), client.last('p')->body);

    // On resumption it is neither sent nor read.
    SSL_CONNECTION *r = make(false);
    // Resumption is set on a client before it builds its hello, and the registered type then stays
    // out of it.
    r->session_reused = 1;
    EXPECT_FALSE(has(build(r, CH), 1000));
}

// ---- Copies ----

TEST_F(CustomExtensions, ConnectionsAndRecordCopiesOwnTheirRegistrations) {
    Log log;
    ASSERT_EQ(1, SSL_CTX_register_client_ext_legacy(ctx_, 1000, old_add, old_free, &log, old_parse, &log));
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1001, CH, add_cb, free_cb, &log, parse_cb, &log));
    SSL_CONNECTION *c = make(false);
    // The connection's record made its own (as its first change would).
    const SSL_CUSTOM_EXT_LIST &mine = *kvrl::ssl::own_custom_exts(c);
    const SSL_CUSTOM_EXT_LIST &theirs = ctx_->cert->custom_exts;
    ASSERT_EQ(2u, mine.count);
    EXPECT_NE(theirs.entries, mine.entries);
    // The older form's wrappers are the copy's own.
    EXPECT_NE(theirs.entries[0].add_arg, mine.entries[0].add_arg);
    EXPECT_NE(theirs.entries[0].parse_arg, mine.entries[0].parse_arg);
    // The wrapper records are separate allocations with the same content, so each copy can free
    // its own while both lead to the same application callbacks.
    EXPECT_EQ(0, std::memcmp(theirs.entries[0].add_arg, mine.entries[0].add_arg, sizeof(SSL_CUSTOM_EXT_ADD_WRAP)));
    // In the newer form the argument is the application's own pointer, here the log, and is shared
    // by the copies.
    EXPECT_EQ(theirs.entries[1].add_arg, mine.entries[1].add_arg);
    // A later registration on the context does not reach the connection.
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1002, CH, add_cb, nullptr, &log, nullptr, nullptr));
    EXPECT_EQ(2u, kvrl::ssl::custom_exts(c)->count);

    // A record copy outlives its source (the sanitizers see a double free
    // or a use after free).
    SSL_CERT *copy = kvrl::ssl::ssl_cert_dup(ctx_->cert);
    ASSERT_NE(nullptr, copy);
    ASSERT_EQ(3u, copy->custom_exts.count);
    SSL_CERT *copy2 = kvrl::ssl::ssl_cert_dup(copy);
    // The first copy goes before the second is used, so anything the second merely borrowed from
    // it would show.
    kvrl::ssl::ssl_cert_release(copy);
    ASSERT_NE(nullptr, copy2);
    const Bytes hello = [&] {
        SSL_CONNECTION *c2 = make(false);
        kvrl::ssl::ssl_cert_release(c2->cert);
        // The connection takes over copy2 and releases it in TearDown. Its old record has to be
        // released first, since the pointer is overwritten.
        c2->cert = copy2;
        return build(c2, CH);
    }();
    EXPECT_TRUE(has(hello, 1000));
    EXPECT_TRUE(has(hello, 1002));
}

// What one handshake receives and sends is marked in that connection alone,
// never in the certificate record, so another connection's ClientHello
// neither clears nor borrows its marks.
TEST_F(CustomExtensions, MarksStayInTheirConnection) {
    Log log;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000, CH | EE, add_cb, nullptr, &log, parse_cb, &log));
    SSL_CONNECTION *a = make(true);
    SSL_CONNECTION *b = make(true);
    SSL_CONNECTION *c = make(false);
    negotiate(a, 0x0304);
    negotiate(b, 0x0304);
    ASSERT_EQ(1, read(a, ext(1000), CH)) << failure(a);
    // Type 1001 is not registered, so reading it succeeds without leaving a mark on type 1000.
    ASSERT_EQ(1, read(b, ext(1001), CH)) << failure(b);  // b's client sent no 1000
    EXPECT_TRUE(has(build(a, EE), 1000));
    EXPECT_FALSE(has(build(b, EE), 1000));
    EXPECT_TRUE(has(build(c, CH), 1000));
    // Asked again after c has built its hello: the mark of a has to survive what another
    // connection does.
    EXPECT_TRUE(has(build(a, EE), 1000)) << "another connection's hello cleared the mark";
    for (SSL_CONNECTION *sc : {a, b, c}) {
        EXPECT_EQ(0u, sc->cert->custom_exts.entries[0].ext_flags) << "the connection's record was marked";
    }
    EXPECT_EQ(0u, ctx_->cert->custom_exts.entries[0].ext_flags);
    EXPECT_EQ(CUSTOM_EXT_FLAG_RECEIVED, flags(a, 1000));
    EXPECT_EQ(0u, flags(b, 1000));
    EXPECT_EQ(CUSTOM_EXT_FLAG_SENT, flags(c, 1000));
}

// A copy of a connection's settings and a duplicate (with a session or
// without) share its record and take a list of their own with its
// connection-level registrations.
TEST_F(CustomExtensions, CopiesOfAConnectionTakeItsConnectionRegistrations) {
    Log log;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000, CH | EE, add_cb, nullptr, &log, parse_cb, &log));
    struct Case {
        const char *name;
        bool with_session;
        bool duplicate;
    };
    const Case cases[] = {
        {"settings copied", true, false}, {"duplicate", true, true}, {"duplicate without session", false, true}};
    for (const Case &c : cases) {
        SSL *src = SSL_new(ctx_);
        ASSERT_NE(nullptr, src);
        objs_.push_back(src);
        SSL_CONNECTION *sc = conn(src);
        if (c.with_session && sc->session == nullptr) {
            sc->session = SSL_SESSION_create();
        }
        // Type 0x39 goes into the connection's own list and not into the context, so the copy can
        // have it only from the connection.
        ASSERT_EQ(1, custom_ext_register(nullptr, kvrl::ssl::own_custom_exts(sc), ENDPOINT_BOTH, 0x39, CH | EE, add_cb,
                                         nullptr, &log, parse_cb, &log));
        SSL *to = nullptr;
        if (c.duplicate) {
            to = ssl_dane_dup(src);
        } else {
            to = SSL_new(ctx_);
            ASSERT_NE(nullptr, to) << c.name;
            // This path copies settings into a connection that already exists and already has type
            // 1000 from the context.
            ASSERT_EQ(1, SSL_copy_session_id(to, src)) << c.name;
        }
        ASSERT_NE(nullptr, to) << c.name;
        objs_.push_back(to);
        SSL_CONNECTION *dc = conn(to);
        // Copying the session shares the certificate record; a duplicate
        // without a session gets a copy of its own.
        EXPECT_EQ(c.with_session, sc->cert == dc->cert) << c.name;
        const SSL_CUSTOM_EXT_LIST *list = kvrl::ssl::custom_exts(dc);
        ASSERT_NE(nullptr, list) << c.name;
        EXPECT_NE(kvrl::ssl::custom_exts(sc), list) << c.name << ": the list is the copy's own";
        // The mark for a connection-level registration comes along, and no received or sent mark
        // does.
        EXPECT_EQ(CUSTOM_EXT_FLAG_CONN, flags(dc, 0x39)) << c.name;
    }
}

TEST_F(CustomExtensions, AContextSwitchKeepsConnectionRegistrationsAndTheirMarks) {
    Log log, other_log;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 1000, CH | EE, add_cb, nullptr, &log, parse_cb, &log));
    SSL_CONNECTION *s = make(true);
    // A registration on the connection itself, as the QUIC layer makes.
    ASSERT_EQ(1, custom_ext_register(nullptr, kvrl::ssl::own_custom_exts(s), ENDPOINT_BOTH, 0x39, CH | EE, add_cb,
                                     nullptr, &log, parse_cb, &log));
    EXPECT_EQ(CUSTOM_EXT_FLAG_CONN, flags(s, 0x39));
    negotiate(s, 0x0304);
    // Both types are marked as received under the old context, so the switch has marks to carry
    // over.
    ASSERT_EQ(1, read(s, cat({ext(1000), ext(0x39)}), CH)) << failure(s);

    SSL_CTX *other = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, other);
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(other, 1000, CH | EE, add_cb, nullptr, &other_log, parse_cb, &other_log));
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(other, 2000, CH | EE, add_cb, nullptr, &other_log, parse_cb, &other_log));
    ASSERT_EQ(other, SSL_set_context(&s->base, other));
    SSL_CTX_release(other);

    EXPECT_NE(s->base.ctx->cert, s->cert) << "a copy of the new context's record";
    // The new context's 1000 and 2000, and 0x39 kept from the connection. The old context's 1000
    // is replaced, not added beside the new one.
    ASSERT_EQ(3u, kvrl::ssl::custom_exts(s)->count);
    EXPECT_EQ(CUSTOM_EXT_FLAG_CONN | CUSTOM_EXT_FLAG_RECEIVED, flags(s, 0x39));
    EXPECT_EQ(CUSTOM_EXT_FLAG_RECEIVED, flags(s, 1000));
    // The client's hello was read before this type was known, so it has no mark and is left out of
    // the answer below.
    EXPECT_EQ(0u, flags(s, 2000));
    // The answer now comes from the new context's callbacks, for what was
    // received before the switch.
    other_log.body = {4};
    const Bytes ee = build(s, EE);
    EXPECT_EQ((Bytes{4}), body_of(ee, 1000));
    EXPECT_TRUE(has(ee, 0x39));
    EXPECT_FALSE(has(ee, 2000));
}

// ---- Serverinfo ----

TEST_F(CustomExtensions, ServerinfoOfBothVersionsIsRegisteredAndSent) {
    // Version 1: signed_certificate_timestamp with four bytes.
    const Bytes v1 = {0x00, 0x12, 0x00, 0x04, 'a', 'b', 'c', 'd'};
    ASSERT_EQ(1, SSL_CTX_use_serverinfo_ex(ctx_, 1, v1.data(), v1.size()));
    SSL_CERT_KEY_SLOT *slot = ctx_->cert->current_key;
    // Version 1 data has no context words, so it is stored in the version 2 layout: four bytes 00
    // 00 01 d0 go in front of type 0x0012 and its length of 4.
    EXPECT_EQ((Bytes{0x00, 0x00, 0x01, 0xd0, 0x00, 0x12, 0x00, 0x04, 'a', 'b', 'c', 'd'}),
              Bytes(slot->serverinfo, slot->serverinfo + slot->serverinfo_length));
    // Version 2 for TLS 1.3: a private type in EncryptedExtensions and on
    // the end-entity certificate.
    const Bytes v2 = {0x00, 0x00, 0x14, 0x80, 0x12, 0x34, 0x00, 0x02, 'x', 'y', 0x00,
                      0x00, 0x01, 0xd0, 0x00, 0x12, 0x00, 0x04, 'a',  'b', 'c', 'd'};
    ASSERT_EQ(1, SSL_CTX_use_serverinfo_ex(ctx_, 2, v2.data(), v2.size()));
    // Loading again (or for another certificate) keeps the registrations.
    ASSERT_EQ(1, SSL_CTX_use_serverinfo_ex(ctx_, 2, v2.data(), v2.size()));
    // Three loads leave two entries: type 18 from the first one and 0x1234 from the version 2
    // data, which finds 18 registered already.
    ASSERT_EQ(2u, ctx_->cert->custom_exts.count);
    EXPECT_EQ(ENDPOINT_SERVER, ctx_->cert->custom_exts.entries[0].role);
    EXPECT_EQ(ENDPOINT_BOTH, ctx_->cert->custom_exts.entries[1].role);
    EXPECT_EQ(0x1480u, ctx_->cert->custom_exts.entries[1].context);

    // A client that reads SCTs itself.
    Log client;
    SSL_CTX *cctx = SSL_CTX_create(TLS_generic_method());
    ASSERT_NE(nullptr, cctx);
    ASSERT_EQ(1, SSL_CTX_register_client_ext_legacy(cctx, 18, nullptr, nullptr, nullptr, old_parse, &client));
    SSL_CONNECTION *c = make(false, cctx);
    SSL_CTX_release(cctx);
    const Bytes hello = build(c, CH);
    // A client registration with only a parse callback asks for the extension with an empty body,
    // hence both checks.
    EXPECT_TRUE(has(hello, 18));
    EXPECT_EQ(Bytes{}, body_of(hello, 18));

    // TLS 1.2: the SCT goes into the ServerHello of the chosen slot.
    SSL_CONNECTION *s = make(true);
    negotiate(s, 0x0303);
    s->tls_state.new_suite = kvrl::ssl::suite_by_id(0x0300C02F);
    ASSERT_EQ(1, read(s, cat({ext(18), ext(0x1234)}), CH)) << failure(s);
    EXPECT_FALSE(has(build(s, SH2), 18));  // no slot chosen: nothing
    // The data belongs to a certificate slot, so the callback has nothing to send until the
    // handshake has picked one.
    s->tls_state.handshake_key_slot = s->cert->current_key;
    const Bytes sh = build(s, SH2);
    EXPECT_EQ((Bytes{'a', 'b', 'c', 'd'}), body_of(sh, 18));
    // The client offered 0x1234 too, but its context word does not cover a TLS 1.2 ServerHello.
    EXPECT_FALSE(has(sh, 0x1234));
    negotiate(c, 0x0303);
    c->tls_state.new_suite = s->tls_state.new_suite;
    ASSERT_EQ(1, read(c, sh, SH2)) << failure(c);
    EXPECT_EQ((Bytes{'a', 'b', 'c', 'd'}), client.last('p')->body);

    // TLS 1.3: the private type in EncryptedExtensions and on the first
    // certificate entry only.
    SSL_CONNECTION *s13 = make(true);
    negotiate(s13, 0x0304);
    ASSERT_EQ(1, read(s13, cat({ext(0x1234)}), CH)) << failure(s13);
    s13->tls_state.handshake_key_slot = s13->cert->current_key;
    EXPECT_EQ((Bytes{'x', 'y'}), body_of(build(s13, EE), 0x1234));
    EXPECT_EQ((Bytes{'x', 'y'}), body_of(build(s13, CT, nullptr, 0), 0x1234));
    // Position 1 is a further certificate of the chain; this data goes with the end-entity
    // certificate at position 0.
    EXPECT_FALSE(has(build(s13, CT, nullptr, 1), 0x1234));

    // A client may send these only empty.
    SSL_CONNECTION *s2 = make(true);
    negotiate(s2, 0x0304);
    // The same type with an empty body was accepted from a client above, so the single byte is
    // what fails here.
    EXPECT_EQ(0, read(s2, ext(0x1234, {1}), CH));
    EXPECT_EQ((Failure{AD_DECODE_ERROR, SSL_R_BAD_EXTENSION}), failure(s2));
}

TEST_F(CustomExtensions, MalformedServerinfoIsRefused) {
    struct Case {
        unsigned version;
        Bytes data;
    };
    const Case kCases[] = {
        {1, {0x00, 0x12, 0x00, 0x04, 'a', 'b', 'c', 'd', 0x00, 0x01}},  // two stray bytes
        {1, {0x00, 0x12, 0x00, 0x05, 'a'}},                             // body runs past the end
        {2, {0x00, 0x00, 0x01, 0xd0, 0x00, 0x12}},                      // no length
        {2, {0x00, 0x00, 0x01}},                                        // no context word
        {3, {0x00, 0x12, 0x00, 0x00}},                                  // unknown version
    };
    for (const Case &c : kCases) {
        EXPECT_EQ(0, SSL_CTX_use_serverinfo_ex(ctx_, c.version, c.data.data(), c.data.size())) << c.data.size();
        EXPECT_EQ(SSL_R_INVALID_SERVERINFO_DATA, ssl_test::take_reason().reason);
    }
    // Data refused part of the way through must not leave a type registered; the first entry began
    // with a complete, valid extension.
    EXPECT_EQ(0u, ctx_->cert->custom_exts.count);
    // A type registered by the application first is not taken over.
    Log log;
    ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx_, 0x1234, CH | EE, add_cb, nullptr, &log, parse_cb, &log));
    // Well formed, with type 0x1234 and a length of 0, so the refusal comes from the type being
    // taken.
    const Bytes v2 = {0x00, 0x00, 0x04, 0x80, 0x12, 0x34, 0x00, 0x00};
    EXPECT_EQ(0, SSL_CTX_use_serverinfo_ex(ctx_, 2, v2.data(), v2.size()));
    EXPECT_EQ(SSL_R_INVALID_SERVERINFO_DATA, ssl_test::take_reason().reason);
}

// ---- Refused allocations ----

// The allocation that many requests from now is refused, once.
int g_countdown = 0;
bool g_refused = false;
bool refuse_now() {
    // Counts down once per request and refuses the one that reaches 0. It then stays at 0, so
    // later requests pass: with a countdown of 3 two requests succeed and the third fails.
    if (g_countdown > 0 && --g_countdown == 0) {
        g_refused = true;
        return true;
    }
    return false;
}
void *refusing_alloc(size_t n, const char *, int) { return refuse_now() ? nullptr : std::malloc(n); }
// A refused resize leaves the old block as it was, as realloc does, so the caller still owns p.
void *refusing_resize(void *p, size_t n, const char *, int) { return refuse_now() ? nullptr : std::realloc(p, n); }
void refusing_release(void *p, const char *, int) { std::free(p); }

// A copy of a record with both forms of registration fails whole or not at
// all, whichever allocation is refused (the sanitizer build sees a leak or a
// wrapper freed twice).
TEST(CustomExtensionCopies, ARefusedAllocationLosesNothing) {
    kvrl_test::Opener o(false);
    o.run([&o] {
        // The hooks go in before the task is set up and before an SSL object exists, since
        // refusing_release hands blocks to std::free and they must have come from the matching
        // allocator.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(refusing_alloc, refusing_resize, refusing_release));
        int32_t errnum = 0;
        const kvrl_tag_item tags[] = {{VOSSIK_TAG_ERRNO_PTR, KVRL_TAG_DATA(&errnum)}, {KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), tags));
        // Ends the task on leaving the lambda, also when an ASSERT returns early. SSL_CTX objects
        // are released in the body, before this runs.
        struct TaskEnd {
            KovrelIFace *iface;
            ~TaskEnd() { iface->vossik_cleanup_task(iface, nullptr); }
        } task_end{o.iface()};
        SSL_CTX *ctx = SSL_CTX_create(TLS_generic_method());
        ASSERT_NE(nullptr, ctx);
        Log log;
        // Two older registrations with wrappers and one newer one without, so a refusal can fall
        // between wrappers that are already copied and those still to come.
        ASSERT_EQ(1, SSL_CTX_register_client_ext_legacy(ctx, 1000, old_add, old_free, &log, old_parse, &log));
        ASSERT_EQ(1, SSL_CTX_register_custom_ext(ctx, 1001, CH, add_cb, free_cb, &log, parse_cb, &log));
        ASSERT_EQ(1, SSL_CTX_register_server_ext_legacy(ctx, 1002, old_add, nullptr, &log, nullptr, nullptr));
        int n = 1;
        // Round n refuses the nth allocation of the copy. Once n exceeds the number the copy
        // needs, nothing is refused; the copy must then exist and the loop ends. The limit of 200
        // stops a loop that would not get there.
        for (; n < 200; ++n) {
            g_refused = false;
            g_countdown = n;
            SSL_CERT *copy = kvrl::ssl::ssl_cert_dup(ctx->cert);
            // Disarmed straight after the copy, so that the checks and the release below are not
            // hit by the refusal.
            g_countdown = 0;
            if (copy != nullptr) {
                EXPECT_EQ(3u, copy->custom_exts.count);
                EXPECT_NE(ctx->cert->custom_exts.entries[2].add_arg, copy->custom_exts.entries[2].add_arg);
            }
            kvrl::ssl::ssl_cert_release(copy);
            ERR_clear_all();
            if (!g_refused) {
                EXPECT_NE(nullptr, copy);
                break;
            }
        }
        // The loop ended at 6 or later, so at least five different allocations were refused. A
        // smaller number would mean that the copy was hardly tested.
        EXPECT_GT(n, 5);
        // Registering under a refusal leaves the list as it was.
        for (int k = 1; k <= 4; ++k) {
            const size_t before = ctx->cert->custom_exts.count;
            g_countdown = k;
            const int ok =
                SSL_CTX_register_client_ext_legacy(ctx, 2000 + unsigned(k), old_add, nullptr, &log, nullptr, nullptr);
            g_countdown = 0;
            // The count may grow by one on success and must not move on failure. A new type for
            // each k keeps a duplicate from being the reason for a refusal.
            EXPECT_EQ(before + (ok == 1 ? 1 : 0), ctx->cert->custom_exts.count) << k;
            if (ok == 1) {
                break;
            }
        }
        ERR_clear_all();
        SSL_CTX_release(ctx);
    });
}

}  // namespace
