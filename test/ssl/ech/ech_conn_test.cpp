// ECH on contexts and connections: the settings and their copies, the
// status and retry-configuration calls, the calls on objects of other
// kinds, and GREASE ECH between our client and server in memory (the
// extension's sizes, its repetition after a HelloRetryRequest, and the
// retry configurations of a server holding ECH keys).
#include <gtest/gtest.h>

#include <kovrel/bio.h>
#include <kovrel/ssl_ech.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/hmac.h>
#include <kovrel/pem.h>
#include <kovrel/ssl.h>

#include "ssl/ech/ech_local.h"
#include "ssl/ssl_alerts.h"
#include "ssl/ssl_local.h"
#include "ssl/statem/statem_local.h"
#include "include/internal/mem.h"
#include "include/internal/strings.h"
#include "test/ssl/interop/tls_peers.h"
#include "test/ssl/ssl_pair.h"
#include "test/ssl/ssl_test_support.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::common;
using kvrl_test::oldest_error;

constexpr const char *kHost = "leaf.example.org";
constexpr KVRL_HPKE_SUITE_IDS kSuite{0x0020, 1, 1};

// The ECHConfigList of the store's entries (no keys).
Bytes list_of(KVRL_ECHSTORE *es) {
    BIO *out = BIO_new(BIO_s_mem());
    EXPECT_EQ(1, KVRL_ECHSTORE_write_pem(es, KVRL_ECHSTORE_ALL, out));
    char *name = nullptr;
    char *header = nullptr;
    unsigned char *data = nullptr;
    long len = 0;
    EXPECT_EQ(1, PEM_read_bio(out, &name, &header, &data, &len));
    Bytes list(data, data + len);
    KOVREL_free(name);
    KOVREL_free(header);
    KOVREL_free(data);
    BIO_free(out);
    return list;
}

int entries(const KVRL_ECHSTORE *es) {
    int n = -1;
    EXPECT_EQ(1, KVRL_ECHSTORE_num_entries(es, &n));
    return n;
}

// The ECH extension bodies of the ClientHellos a connection sent, from its
// message callback.
struct Hellos {
    std::vector<Bytes> ech;       // one per ClientHello; empty when it had none
    std::vector<Bytes> messages;  // the ClientHellos, header included
    Bytes server_hello;           // the last ServerHello received
    int client_hellos = 0;
    int alert_sent = -1;
    int alert_received = -1;
};

Bytes find_extension(const uint8_t *m, size_t len, uint16_t want) {
    // type(1) length(3) version(2) random(32) session id, suites,
    // compression methods, extensions.
    size_t at = 4 + 2 + 32;
    if (len < at + 1) {
        return {};
    }
    at += 1 + m[at];
    if (len < at + 2) {
        return {};
    }
    at += 2 + (size_t(m[at]) << 8 | m[at + 1]);
    if (len < at + 1) {
        return {};
    }
    at += 1 + m[at];
    if (len < at + 2) {
        return {};
    }
    const size_t end = at + 2 + (size_t(m[at]) << 8 | m[at + 1]);
    at += 2;
    while (at + 4 <= end && end <= len) {
        const uint16_t type = uint16_t(m[at] << 8 | m[at + 1]);
        const size_t n = size_t(m[at + 2]) << 8 | m[at + 3];
        if (type == want) {
            return Bytes(m + at, m + at + 4 + n);
        }
        at += 4 + n;
    }
    return {};
}

void watch(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    auto *h = static_cast<Hellos *>(arg);
    const auto *b = static_cast<const uint8_t *>(buf);
    if (write_p != 0 && content_type == 22 && len >= 4 && b[0] == 1) {
        ++h->client_hellos;
        h->ech.push_back(find_extension(b, len, 0xfe0d));
        h->messages.emplace_back(b, b + len);
    } else if (write_p == 0 && content_type == 22 && len >= 4 && b[0] == 2) {
        h->server_hello.assign(b, b + len);
    } else if (content_type == 21 && len >= 2) {
        (write_p != 0 ? h->alert_sent : h->alert_received) = b[1];
    }
}

// The key-log lines of the client (the callback takes no argument).
std::vector<std::string> g_keylog;
void keylog(const SSL *, const char *line) { g_keylog.emplace_back(line); }

std::string hex(const uint8_t *p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// What a client-facing server in split mode does with an outer
// ClientHello, done here apart from the library: open the payload with the
// configuration's key (one HPKE context for both hellos of a
// HelloRetryRequest) and rebuild the inner hello from the
// EncodedClientHelloInner, the outer session id and the outer extensions
// that outer_extensions names.
struct FrontEnd {
    EVP_PKEY *priv = nullptr;
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    KVRL_HPKE_CTX *rx = nullptr;

    FrontEnd(KVRL_ECHSTORE *keys, const Bytes &list) {
        BIO *pem = BIO_new(BIO_s_mem());
        EXPECT_EQ(1, KVRL_ECHSTORE_write_pem(keys, 0, pem));
        priv = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
        BIO_free(pem);
        EXPECT_NE(nullptr, priv);
        info.insert(info.end(), list.begin() + 2, list.end());
    }
    ~FrontEnd() {
        KVRL_HPKE_CTX_release(rx);
        EVP_PKEY_release(priv);
    }
    FrontEnd(const FrontEnd &) = delete;
    FrontEnd &operator=(const FrontEnd &) = delete;

    // The extensions of a ClientHello message, whole, in order.
    static std::vector<Bytes> extensions_of(const Bytes &m) {
        std::vector<Bytes> out;
        size_t at = 4 + 34;
        at += 1 + m[at];
        at += 2 + (size_t(m[at]) << 8 | m[at + 1]);
        at += 1 + m[at];
        const size_t end = at + 2 + (size_t(m[at]) << 8 | m[at + 1]);
        at += 2;
        while (at + 4 <= end && end <= m.size()) {
            const size_t n = size_t(m[at + 2]) << 8 | m[at + 3];
            out.emplace_back(m.begin() + long(at), m.begin() + long(at + 4 + n));
            at += 4 + n;
        }
        return out;
    }

    // The inner ClientHello message of an outer one; empty when it does
    // not open.
    Bytes open(const Bytes &ch) {
        const Bytes ext = find_extension(ch.data(), ch.size(), 0xfe0d);
        if (ext.size() < 14 || priv == nullptr) {
            return {};
        }
        const size_t ext_at = size_t(std::search(ch.begin(), ch.end(), ext.begin(), ext.end()) - ch.begin());
        const size_t enc_len = size_t(ch[ext_at + 10]) << 8 | ch[ext_at + 11];
        const size_t pl_at = ext_at + 14 + enc_len;
        const size_t pl_len = size_t(ch[pl_at - 2]) << 8 | ch[pl_at - 1];
        Bytes aad(ch.begin() + 4, ch.end());
        std::fill(aad.begin() + long(pl_at - 4), aad.begin() + long(pl_at - 4 + pl_len), 0);
        if (rx == nullptr) {
            rx = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kSuite, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr);
            if (rx == nullptr ||
                KVRL_HPKE_decap(rx, ch.data() + ext_at + 12, enc_len, priv, info.data(), info.size()) != 1) {
                return {};
            }
        }
        Bytes clear(pl_len);
        size_t clear_len = clear.size();
        if (KVRL_HPKE_open(rx, clear.data(), &clear_len, aad.data(), aad.size(), ch.data() + pl_at, pl_len) != 1) {
            return {};
        }
        clear.resize(clear_len);
        const std::vector<Bytes> outer_exts = extensions_of(ch);
        Bytes enc_msg = {1, 0, 0, 0};
        enc_msg.insert(enc_msg.end(), clear.begin(), clear.end());
        Bytes rebuilt_exts;
        size_t next = 0;
        for (const Bytes &x : extensions_of(enc_msg)) {
            if (x[0] != 0xfd || x[1] != 0x00) {
                rebuilt_exts.insert(rebuilt_exts.end(), x.begin(), x.end());
                continue;
            }
            for (size_t i = 5; i + 1 < x.size(); i += 2) {
                while (next < outer_exts.size() && (outer_exts[next][0] != x[i] || outer_exts[next][1] != x[i + 1])) {
                    ++next;
                }
                if (next == outer_exts.size()) {
                    return {};
                }
                rebuilt_exts.insert(rebuilt_exts.end(), outer_exts[next].begin(), outer_exts[next].end());
                ++next;
            }
        }
        // version, random, the outer session id, suites and methods, extensions
        const size_t sid_len = ch[4 + 34];
        Bytes body(clear.begin(), clear.begin() + 34);
        body.insert(body.end(), ch.begin() + 4 + 34, ch.begin() + 4 + 35 + long(sid_len));
        const size_t at = 35;
        const size_t suites_end = at + 2 + (size_t(clear[at]) << 8 | clear[at + 1]);
        const size_t methods_end = suites_end + 1 + clear[suites_end];
        body.insert(body.end(), clear.begin() + long(at), clear.begin() + long(methods_end));
        body.push_back(uint8_t(rebuilt_exts.size() >> 8));
        body.push_back(uint8_t(rebuilt_exts.size()));
        body.insert(body.end(), rebuilt_exts.begin(), rebuilt_exts.end());
        Bytes msg = {1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
        msg.insert(msg.end(), body.begin(), body.end());
        return msg;
    }
};

class EchConn : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        sctx_ = SSL_CTX_create(TLS_server_role_method());
        cctx_ = SSL_CTX_create(TLS_client_role_method());
        ASSERT_NE(nullptr, sctx_);
        ASSERT_NE(nullptr, cctx_);
        ASSERT_EQ(1, SSL_CTX_use_certificate_file(sctx_, kvrl_test::vector_path("pem_x509/leaf.pem").c_str(),
                                                  SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(sctx_, kvrl_test::vector_path("pem_x509/leaf_key.pem").c_str(),
                                                 SSL_FILETYPE_PEM));
        ASSERT_EQ(1, SSL_CTX_load_verify_file_path(cctx_, kvrl_test::vector_path("pem_x509/ca.pem").c_str()));
        SSL_CTX_set_peer_verify(cctx_, SSL_VERIFY_PEER, nullptr);
    }
    void TearDown() override {
        SSL_release(cl_);
        SSL_release(sv_);
        SSL_CTX_release(sctx_);
        SSL_CTX_release(cctx_);
        ERR_clear_all();
    }

    // The client writes msg and the server reads it whole, in bounded turns.
    void expect_delivered(const std::string &msg) {
        EXPECT_EQ(int(msg.size()), SSL_write(cl_, msg.data(), int(msg.size())));
        char buf[64];
        int got = -1;
        for (int turn = 0; turn < 10 && got <= 0; ++turn) {
            got = SSL_read(sv_, buf, sizeof buf);
        }
        EXPECT_EQ(msg, std::string(buf, size_t(got > 0 ? got : 0)));
    }

    void make_pair() {
        cl_ = SSL_new(cctx_);
        sv_ = SSL_new(sctx_);
        ASSERT_NE(nullptr, cl_);
        ASSERT_NE(nullptr, sv_);
        SSL_set_client_role(cl_);
        SSL_set_server_role(sv_);
        BIO *a = nullptr;
        BIO *b = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
        SSL_set_bio_pair(cl_, a, a);
        SSL_set_bio_pair(sv_, b, b);
        client_bio_ = a;
        server_bio_ = b;
        ASSERT_EQ(1u, SSL_control(cl_, 55, 0, const_cast<char *>(kHost)));
        ASSERT_EQ(1, SSL_set_expected_host(cl_, kHost));
        SSL_set_message_callback(cl_, watch);
        SSL_control(cl_, 16, 0, &hellos_);
    }

    // A new pair whose client offers ECH with list for kHost; with hrr the
    // server asks for another group, so a HelloRetryRequest comes first.
    void offer_on_new_pair(const Bytes &list, bool hrr) {
        make_pair();
        if (hrr) {
            ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("X25519:P-256")));
            ASSERT_EQ(1u, SSL_control(sv_, 92, 0, const_cast<char *>("P-256")));
        }
        ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
        ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, kHost, nullptr, 0));
    }

    // A new pair whose client resumes resume (when set) and, with list,
    // offers ECH for the inner name secret.example.
    void resume_pair(SSL_SESSION *resume, const Bytes *list) {
        SSL_release(cl_);
        SSL_release(sv_);
        cl_ = sv_ = nullptr;
        hellos_ = Hellos{};
        errors_.clear();
        make_pair();
        if (resume != nullptr) {
            ASSERT_EQ(1, SSL_install_session(cl_, resume));
        }
        if (list != nullptr) {
            ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list->data(), list->size()));
            ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, "secret.example", nullptr, 0));
        }
    }

    // The server's greeting, which brings the tickets; the client's
    // session afterwards (the caller's), and both ends say goodbye.
    SSL_SESSION *greet() {
        const std::string hello = "hello";
        EXPECT_EQ(int(hello.size()), SSL_write(sv_, hello.data(), int(hello.size())));
        char buf[64];
        int got = -1;
        for (int turn = 0; turn < 10 && got <= 0; ++turn) {
            got = SSL_read(cl_, buf, sizeof buf);
        }
        EXPECT_EQ(int(hello.size()), got) << tls_peers::take_errors();
        SSL_SESSION *ss = SSL_acquire_session(cl_);
        EXPECT_NE(nullptr, ss);
        EXPECT_EQ(1, SSL_SESSION_holds_ticket(ss));
        SSL_shutdown(cl_);
        SSL_shutdown(sv_);
        return ss;
    }

    // Drives both ends until both are done or one fails: the client's result.
    int handshake() {
        ssl_test::HandshakeDrive d;
        d.after = [this](SSL *, int) { errors_ += tls_peers::take_errors(); };
        const ssl_test::HandshakeResult r = ssl_test::drive_handshake(cl_, sv_, d);
        server_result_ = r.server;
        return r.client;
    }

    int status(SSL *s, std::string *inner = nullptr, std::string *outer = nullptr) {
        char *in = nullptr;
        char *out = nullptr;
        const int st = SSL_ech_get1_status(s, &in, &out);
        if (inner != nullptr) {
            *inner = in != nullptr ? in : "(none)";
        }
        if (outer != nullptr) {
            *outer = out != nullptr ? out : "(none)";
        }
        KOVREL_free(in);
        KOVREL_free(out);
        return st;
    }

    SSL_CTX *sctx_ = nullptr;
    SSL_CTX *cctx_ = nullptr;
    SSL *cl_ = nullptr;
    SSL *sv_ = nullptr;
    BIO *client_bio_ = nullptr;  // the pair's ends, owned by the connections
    BIO *server_bio_ = nullptr;
    Hellos hellos_;
    std::string errors_;
    int server_result_ = 0;
};

TEST_F(EchConn, StoresAreCopiedIntoContextsAndConnections) {
    KVRL_ECHSTORE *es = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(es, 0xfe0d, 0, "public.example", kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(cctx_, es));
    KVRL_ECHSTORE_destroy(es);  // the context keeps its own copy
    KVRL_ECHSTORE *back = SSL_CTX_get1_echstore(cctx_);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(1, entries(back));
    SSL *s = SSL_new(cctx_);
    ASSERT_NE(nullptr, s);
    // A connection starts with the context's store: ECH counts as
    // attempted, though no handshake has chosen a configuration yet.
    EXPECT_EQ(1, ssl_test::conn(s)->ech.ech_attempted);
    EXPECT_EQ(SSL_ECH_STATUS_NOT_TRIED, status(s));
    KVRL_ECHSTORE *conn_copy = SSL_get1_echstore(s);
    ASSERT_NE(nullptr, conn_copy);
    EXPECT_EQ(list_of(back), list_of(conn_copy));
    KVRL_ECHSTORE_destroy(conn_copy);

    // The list as bytes, raw or base64, gives the same store.
    const Bytes raw = list_of(back);
    BIO *mem = BIO_new(BIO_s_mem());
    BIO *b64 = BIO_new(BIO_f_base64());
    BIO_set_flags(b64, BIO_FLAG_BASE64_NO_NL);
    BIO_push(b64, mem);
    BIO_write(b64, raw.data(), int(raw.size()));
    BIO_ctrl(b64, BIO_C_FLUSH, 0, nullptr);
    char text[2048];
    const int tn = BIO_read(mem, text, sizeof(text));
    BIO_free_all(b64);
    ASSERT_GT(tn, 0);
    SSL *t = SSL_new(cctx_);
    ASSERT_EQ(1, SSL_set1_ech_config_list(t, reinterpret_cast<const uint8_t *>(text), size_t(tn)));
    KVRL_ECHSTORE *from_text = SSL_get1_echstore(t);
    ASSERT_NE(nullptr, from_text);
    EXPECT_EQ(raw, list_of(from_text));
    KVRL_ECHSTORE_destroy(from_text);
    ASSERT_EQ(1, SSL_set1_ech_config_list(t, raw.data(), raw.size()));
    EXPECT_EQ(0, SSL_set1_ech_config_list(t, raw.data(), 0));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();
    Bytes bad = raw;
    bad[bad.size() - 3] ^= 0x80;  // the extensions' length overruns
    EXPECT_EQ(0, SSL_set1_ech_config_list(t, bad.data(), bad.size()));
    ERR_clear_all();
    ASSERT_EQ(1, SSL_set1_ech_config_list(t, nullptr, 0));
    EXPECT_EQ(nullptr, SSL_get1_echstore(t));
    EXPECT_EQ(SSL_ECH_STATUS_NOT_CONFIGURED, status(t));
    ERR_clear_all();

    // Clearing the context's store leaves later connections without one.
    ASSERT_EQ(1, SSL_CTX_set1_echstore(cctx_, nullptr));
    EXPECT_EQ(nullptr, SSL_CTX_get1_echstore(cctx_));
    SSL *u = SSL_new(cctx_);
    EXPECT_EQ(0, ssl_test::conn(u)->ech.ech_attempted);
    EXPECT_EQ(nullptr, SSL_get1_echstore(u));
    KVRL_ECHSTORE_destroy(back);
    SSL_release(s);
    SSL_release(t);
    SSL_release(u);
}

TEST_F(EchConn, StoreCopiesOwnTheirEntries) {
    // One decoded configuration with two extensions (one empty), and one
    // made with a key.
    Bytes cfg = {0xfe, 0x0d, 0, 0, 7, 0x00, 0x20, 0, 32};
    cfg.insert(cfg.end(), 32, 0x42);
    const Bytes rest = {0,   4,   0,   1, 0,  1,    0,    11, 'e', 'x', 'a', 'm', 'p',  'l',  'e', '.',
                        'c', 'o', 'm', 0, 11, 0x0a, 0x0a, 0,  3,   'a', 'b', 'c', 0x0b, 0x0b, 0,   0};
    cfg.insert(cfg.end(), rest.begin(), rest.end());
    cfg[3] = uint8_t(cfg.size() - 4);
    Bytes list = {0, uint8_t(cfg.size())};
    list.insert(list.end(), cfg.begin(), cfg.end());
    KVRL_ECHSTORE *es = KVRL_ECHSTORE_create(nullptr, "provider=default");
    ASSERT_NE(nullptr, es);
    // An empty store has no entries at all, and neither has its copy.
    EXPECT_EQ(nullptr, es->entries);
    KVRL_ECHSTORE *empty = kvrl_echstore_dup(es);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(nullptr, empty->entries);
    ASSERT_STREQ("provider=default", empty->propq);
    EXPECT_NE(es->propq, empty->propq);
    KVRL_ECHSTORE_destroy(empty);

    BIO *in = BIO_new_mem_buf(list.data(), int(list.size()));
    ASSERT_EQ(1, KVRL_ECHSTORE_read_echconfiglist(es, in));
    BIO_free(in);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(es, 0xfe0d, 16, "public.example", kSuite));
    const Bytes before = list_of(es);
    KVRL_ECHSTORE *copy = kvrl_echstore_dup(es);
    ASSERT_NE(nullptr, copy);
    ASSERT_NE(es->entries, copy->entries);
    ASSERT_EQ(2, KOVREL_sk_count(copy->entries));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const KVRL_ECHSTORE_ENTRY *a = kvrl::ech::entry_at(es, i);
        const KVRL_ECHSTORE_ENTRY *b = kvrl::ech::entry_at(copy, i);
        ASSERT_NE(a, b);
        EXPECT_STREQ(a->public_name, b->public_name);
        EXPECT_NE(a->public_name, b->public_name);
        ASSERT_EQ(a->pub_len, b->pub_len);
        EXPECT_NE(a->pub, b->pub);
        EXPECT_EQ(Bytes(a->pub, a->pub + a->pub_len), Bytes(b->pub, b->pub + b->pub_len));
        ASSERT_EQ(a->nsuites, b->nsuites);
        EXPECT_EQ(a->suites[0].kdf_id, b->suites[0].kdf_id);
        EXPECT_EQ(Bytes(a->encoded, a->encoded + a->encoded_len), Bytes(b->encoded, b->encoded + b->encoded_len));
        EXPECT_EQ(a->keyshare, b->keyshare);  // shared by reference
        EXPECT_EQ(a->loadtime, b->loadtime);
    }
    const KVRL_ECHSTORE_ENTRY *decoded = kvrl::ech::entry_at(copy, 0);
    EXPECT_EQ(Bytes(cfg), Bytes(decoded->encoded, decoded->encoded + decoded->encoded_len));
    EXPECT_EQ(nullptr, decoded->keyshare);
    ASSERT_EQ(2, kvrl::ech::ext_count(*decoded));
    EXPECT_NE(kvrl::ech::entry_at(es, 0)->exts, decoded->exts);
    const KVRL_ECHSTORE_EXT *x0 = kvrl::ech::ext_at(*decoded, 0);
    const KVRL_ECHSTORE_EXT *x1 = kvrl::ech::ext_at(*decoded, 1);
    EXPECT_EQ(0x0a0a, x0->type);
    ASSERT_EQ(3, x0->len);
    EXPECT_EQ(0, std::memcmp(x0->val, "abc", 3));
    EXPECT_EQ(0x0b0b, x1->type);
    EXPECT_EQ(0, x1->len);
    EXPECT_EQ(nullptr, x1->val);
    EXPECT_EQ(nullptr, kvrl::ech::entry_at(copy, 1)->exts);
    EXPECT_NE(nullptr, kvrl::ech::entry_at(copy, 1)->keyshare);
    // The copy stands on its own once the original is gone.
    KVRL_ECHSTORE_destroy(es);
    EXPECT_EQ(before, list_of(copy));
    int keys = 0;
    EXPECT_EQ(1, KVRL_ECHSTORE_num_keys(copy, &keys));
    EXPECT_EQ(1, keys);
    KVRL_ECHSTORE_destroy(copy);
}

TEST_F(EchConn, StateOfAConnectionWithoutSettingsStartsEmpty) {
    // Neither context has ECH settings: a new connection's state is empty
    // (no type or config id chosen yet), a reading finds nothing in it,
    // and a setter works on it as on any.
    SSL *s = SSL_new(cctx_);
    ASSERT_NE(nullptr, s);
    const SSL_ECH_STATE &fresh = ssl_test::conn(s)->ech;
    EXPECT_EQ(nullptr, fresh.ech_store);
    EXPECT_EQ(-1, fresh.ech_attempted_type);
    EXPECT_EQ(-1, fresh.ech_attempted_cid);
    EXPECT_EQ(0, fresh.ech_attempted);
    EXPECT_EQ(nullptr, fresh.ech_outer_name);
    EXPECT_EQ(nullptr, fresh.ech_transcript);
    // No store to copy, which is no error.
    EXPECT_EQ(nullptr, SSL_get1_echstore(s));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(SSL_ECH_STATUS_NOT_CONFIGURED, status(s));
    EXPECT_EQ(0, ssl_test::conn(s)->ech.ech_attempted);
    SSL_release(s);
    s = SSL_new(cctx_);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(1, SSL_ech_set1_outer_server_name(s, "outer.example", 0));
    EXPECT_STREQ("outer.example", ssl_test::conn(s)->ech.ech_outer_name);
    SSL_release(s);
    // A handshake completes as plain TLS 1.3 on both sides and leaves the
    // state as it was: the end of a handshake frees nothing of it.
    make_pair();
    ASSERT_EQ(1, handshake()) << errors_;
    for (SSL *side : {cl_, sv_}) {
        EXPECT_EQ(SSL_ECH_STATUS_NOT_CONFIGURED, status(side));
        unsigned char *rc = reinterpret_cast<unsigned char *>(1);
        size_t rclen = 7;
        EXPECT_EQ(1, SSL_ech_get1_retry_config(side, &rc, &rclen));
        EXPECT_EQ(nullptr, rc);
        EXPECT_EQ(0u, rclen);
        EXPECT_EQ(-1, ssl_test::conn(side)->ech.ech_attempted_type);
    }
    // The connection carries data after the handshake.
    const std::string msg = "after the handshake";
    expect_delivered(msg);
}

TEST_F(EchConn, SettersStatusAndRetryConfigs) {
    SSL *s = SSL_new(cctx_);
    ASSERT_NE(nullptr, s);
    SSL_CONNECTION *c = ssl_test::conn(s);
    ASSERT_EQ(1, SSL_ech_set1_server_names(s, "inner.example", "outer.example", 0));
    EXPECT_STREQ("inner.example", c->extension_state.hostname);
    EXPECT_STREQ("outer.example", c->ech.ech_outer_name);
    EXPECT_EQ(1, c->ech.ech_attempted);
    ASSERT_EQ(1, SSL_ech_set1_outer_server_name(s, "other.example", 1));
    EXPECT_EQ(nullptr, c->ech.ech_outer_name);  // no outer name wanted
    EXPECT_EQ(1, c->ech.ech_no_outer);
    const unsigned char alpn[] = "\x02h2";
    EXPECT_EQ(1, SSL_ech_set1_outer_alpn_protos(s, alpn, 3));
    EXPECT_EQ(0, SSL_ech_set1_outer_alpn_protos(s, alpn, 0));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(1, SSL_CTX_ech_set1_outer_alpn_protos(cctx_, alpn, 3));
    EXPECT_EQ(0, SSL_CTX_ech_set1_outer_alpn_protos(cctx_, alpn, 0));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();

    EXPECT_EQ(1, SSL_ech_set1_grease_suite(s, "X25519,hkdf-sha256,aes-128-gcm"));
    EXPECT_EQ(1, c->ech.ech_grease);
    EXPECT_EQ(0, SSL_ech_set1_grease_suite(s, "no,such,suite"));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(1, SSL_ech_set1_grease_suite(s, nullptr));
    EXPECT_EQ(SSL_ECH_STATUS_GREASE, status(s));
    EXPECT_EQ(1, SSL_ech_set_grease_type(s, 0xfe0d));

    // Before a handshake there is nothing to hand over.
    unsigned char *rc = reinterpret_cast<unsigned char *>(1);
    size_t rclen = 7;
    EXPECT_EQ(1, SSL_ech_get1_retry_config(s, &rc, &rclen));
    EXPECT_EQ(nullptr, rc);
    EXPECT_EQ(0u, rclen);
    EXPECT_EQ(0, SSL_ech_get1_retry_config(s, nullptr, &rclen));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();
    // Retry configurations that came during a running handshake are held
    // back until it ends.
    c->ech.ech_returned = static_cast<unsigned char *>(KOVREL_malloc(3));
    ASSERT_NE(nullptr, c->ech.ech_returned);
    std::memcpy(c->ech.ech_returned, "\x00\x01\x02", 3);
    c->ech.ech_returned_len = 3;
    EXPECT_EQ(0, SSL_ech_get1_retry_config(s, &rc, &rclen));
    EXPECT_EQ(common(ERR_R_STORE_LIB), oldest_error().reason);
    ERR_clear_all();
    c->ech.ech_retry_ok = 1;  // a handshake refused for want of ECH: now they may be read, if they are a list
    EXPECT_EQ(0, SSL_ech_get1_retry_config(s, &rc, &rclen));
    ERR_clear_all();

    char *in = nullptr;
    EXPECT_EQ(SSL_ECH_STATUS_FAILED, SSL_ech_get1_status(s, &in, nullptr));
    EXPECT_EQ(common(ERR_R_INTERNAL_ERROR), oldest_error().reason);
    ERR_clear_all();
    SSL_ech_set_callback(s, nullptr);
    EXPECT_EQ(1, SSL_CTX_ech_set_callback(cctx_, nullptr));
    EXPECT_EQ(0, SSL_CTX_ech_set_callback(nullptr, nullptr));
    ERR_clear_all();
    SSL_release(s);
}

TEST_F(EchConn, InnerHelloPaddingFollowsTheMaximumNameLength) {
    // Each case: the inner server name (none: nullptr), the configuration's
    // maximum name length L, the EncodedClientHelloInner's length, the
    // padded length.
    struct Case {
        const char *name;
        uint8_t max_name;
        size_t encoded;
        size_t padded;
    };
    const Case cases[] = {
        {nullptr, 0, 32, 128},        {"ten.exampl", 32, 130, 160},  // 13 bytes of name padding
        {"ten.exampl", 19, 130, 160},                                // D + 9 = L: no name padding
        {"ten.exampl", 0, 150, 160},  {nullptr, 0, 250, 256},        // L 0: no padding for the missing name either
        {nullptr, 10, 250, 288},                                     // L + 9 bytes for a missing name
        {"a.example", 255, 100, 352},
    };
    SSL *s = SSL_new(cctx_);
    ASSERT_NE(nullptr, s);
    SSL_CONNECTION *c = ssl_test::conn(s);
    KVRL_ECHSTORE_ENTRY entry;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.encoded) + " " + std::to_string(k.max_name));
        KOVREL_free(c->extension_state.hostname);
        c->extension_state.hostname = nullptr;
        if (k.name != nullptr) {
            c->extension_state.hostname = static_cast<char *>(KOVREL_malloc(std::strlen(k.name) + 1));
            ASSERT_NE(nullptr, c->extension_state.hostname);
            std::memcpy(c->extension_state.hostname, k.name, std::strlen(k.name) + 1);
        }
        entry.max_name_length = k.max_name;
        EXPECT_EQ(k.padded, ech_padded_inner_length(c, &entry, k.encoded));
    }
    EXPECT_EQ(0u, ech_padded_inner_length(c, nullptr, 32));
    EXPECT_EQ(0u, ech_padded_inner_length(nullptr, &entry, 32));
    SSL_release(s);
}

TEST_F(EchConn, StatusTextOfAllEntriesOrOne) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "one.example", kSuite));
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "two.example", kSuite));
    SSL *s = SSL_new(cctx_);
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(1, SSL_set1_echstore(s, keys));
    KVRL_ECHSTORE_destroy(keys);
    SSL_CONNECTION *c = ssl_test::conn(s);
    auto print = [&](int selector) {
        BIO *mem = BIO_new(BIO_s_mem());
        ech_status_print(mem, c, selector);
        char buf[4096];
        const int n = BIO_read(mem, buf, sizeof(buf));
        BIO_free(mem);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    char self[64];
    std::snprintf(self, sizeof(self), "s=%p\n", static_cast<void *>(c));
    const std::string head = std::string("ech_status_print\n") + self +
                             "ech_attempted=1\nech_attempted_type=0xffffffff\nech_atttempted_cid is unset\n"
                             "ech_done=0\nech_grease=0\nHRR=0\nech_backend=0\nech_success=0\n"
                             "2 ECHConfig values loaded\n";
    const std::string all = print(-2);
    EXPECT_EQ(0u, all.find(head)) << all;
    EXPECT_NE(std::string::npos, all.find("cfg(0): ECH entry: 0 public_name: one.example age: ")) << all;
    EXPECT_NE(std::string::npos, all.find("cfg(1): ECH entry: 1 public_name: two.example age: ")) << all;
    EXPECT_NE(std::string::npos, all.find(" (has private key)\n\t[fe0d,")) << all;
    const std::string second = print(1);
    EXPECT_EQ(0u, second.find(head)) << second;
    EXPECT_EQ(std::string::npos, second.find("cfg(0)")) << second;
    EXPECT_NE(std::string::npos, second.find("cfg(1): ECH entry: 1 public_name: two.example")) << second;
    SSL_release(s);
}

TEST_F(EchConn, OtherObjectKinds) {
    // A listener: the setters fail quietly; the getters say why.
    ssl_test::FakeObject listener(SSL_KIND_DTLS_LISTENER);
    SSL *l = listener.get();
    KVRL_ECHSTORE *es = KVRL_ECHSTORE_create(nullptr, nullptr);
    EXPECT_EQ(0, SSL_set1_echstore(l, es));
    EXPECT_EQ(0, SSL_ech_set1_server_names(l, "a.example", "b.example", 0));
    EXPECT_EQ(0, SSL_ech_set1_outer_server_name(l, "b.example", 0));
    EXPECT_EQ(0, SSL_ech_set1_outer_alpn_protos(l, nullptr, 0));
    EXPECT_EQ(0, SSL_ech_set1_grease_suite(l, nullptr));
    EXPECT_EQ(0, SSL_ech_set_grease_type(l, 1));
    SSL_ech_set_callback(l, nullptr);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(nullptr, SSL_get1_echstore(l));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    char *in = nullptr;
    char *out = nullptr;
    EXPECT_EQ(SSL_ECH_STATUS_FAILED, SSL_ech_get1_status(l, &in, &out));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, SSL_set1_ech_config_list(l, nullptr, 0));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    unsigned char *rc = nullptr;
    size_t rclen = 0;
    EXPECT_EQ(0, SSL_ech_get1_retry_config(l, &rc, &rclen));
    EXPECT_EQ(common(ERR_R_PASSED_INVALID_ARGUMENT), oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, SSL_CTX_set1_echstore(nullptr, es));
    EXPECT_EQ(nullptr, SSL_CTX_get1_echstore(nullptr));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    ERR_clear_all();
    KVRL_ECHSTORE_destroy(es);
}

TEST_F(EchConn, GreaseEchCompletesAsPlainTls13) {
    make_pair();
    ASSERT_EQ(1, SSL_ech_set1_grease_suite(cl_, "0x20,1,1"));
    ASSERT_EQ(1, handshake()) << errors_;
    ASSERT_EQ(1, server_result_) << errors_;
    ASSERT_EQ(1u, hellos_.ech.size());
    const Bytes &ext = hellos_.ech[0];
    ASSERT_GE(ext.size(), 4u + 1 + 4 + 1 + 2 + 32 + 2);
    EXPECT_EQ(0xfe, ext[0]);
    EXPECT_EQ(0x0d, ext[1]);
    EXPECT_EQ(0, ext[4]);  // outer
    EXPECT_EQ((Bytes{0, 1, 0, 1}), Bytes(ext.begin() + 5, ext.begin() + 9));
    const size_t enc_len = size_t(ext[10]) << 8 | ext[11];
    EXPECT_EQ(32u, enc_len);  // an X25519 public value
    const size_t at = 12 + enc_len;
    const size_t payload = size_t(ext[at]) << 8 | ext[at + 1];
    EXPECT_EQ(ext.size(), at + 2 + payload);
    // A padded inner hello of 128 to 224 bytes, sealed with a 16-byte tag.
    EXPECT_TRUE(payload == 144 || payload == 176 || payload == 208 || payload == 240) << payload;
    EXPECT_EQ(SSL_ECH_STATUS_GREASE, status(cl_));
    // The server saw no ECH it could use.
    EXPECT_EQ(SSL_ECH_STATUS_NOT_CONFIGURED, status(sv_));
}

TEST_F(EchConn, GreasePayloadSizesAndTheOptionBit) {
    // The option bit alone turns GREASE on; over many handshakes the
    // payload takes every one of the four sizes and no other.  The sizes
    // are drawn at random: handshakes go on until each has been seen,
    // bounded at 200 (all four seen by then but with odds of about 1e-24;
    // a fixed 24 missed one about once in 250 runs).
    std::vector<int> seen(4, 0);
    const auto all_seen = [&] { return std::count(seen.begin(), seen.end(), 0) == 0; };
    for (int i = 0; i < 200 && !all_seen(); ++i) {
        SCOPED_TRACE(i);
        SSL_release(cl_);
        SSL_release(sv_);
        cl_ = sv_ = nullptr;
        hellos_ = Hellos{};
        make_pair();
        ssl_test::conn(cl_)->options |= SSL_OPTION_ECH_GREASE;
        ASSERT_EQ(1, handshake()) << errors_;
        ASSERT_EQ(1u, hellos_.ech.size());
        const Bytes &ext = hellos_.ech[0];
        const size_t enc_len = size_t(ext[10]) << 8 | ext[11];
        const size_t payload = size_t(ext[12 + enc_len]) << 8 | ext[13 + enc_len];
        ASSERT_TRUE(payload >= 144 && payload <= 240 && (payload - 144) % 32 == 0) << payload;
        ++seen[(payload - 144) / 32];
        EXPECT_EQ(SSL_ECH_STATUS_GREASE, status(cl_));
    }
    for (int n : seen) {
        EXPECT_GT(n, 0);
    }
}

TEST_F(EchConn, GreaseIsRepeatedAfterHelloRetryRequest) {
    make_pair();
    ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("X25519:P-256")));
    ASSERT_EQ(1u, SSL_control(sv_, 92, 0, const_cast<char *>("P-256")));
    ASSERT_EQ(1, SSL_ech_set1_grease_suite(cl_, "X25519,1,1"));
    ASSERT_EQ(1, handshake()) << errors_;
    ASSERT_EQ(2, hellos_.client_hellos);
    ASSERT_EQ(2u, hellos_.ech.size());
    EXPECT_FALSE(hellos_.ech[0].empty());
    EXPECT_EQ(hellos_.ech[0], hellos_.ech[1]);
}

TEST_F(EchConn, ServerWithKeysSendsRetryConfigsToGrease) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example", kSuite));
    // Read back with the retry flag, as a server loads its key files.
    BIO *pem = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, KVRL_ECHSTORE_write_pem(keys, 0, pem));
    KVRL_ECHSTORE *server_store = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_read_pem(server_store, pem, KVRL_ECH_FOR_RETRY));
    BIO_free(pem);
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, server_store));
    make_pair();
    ASSERT_EQ(1, SSL_ech_set1_grease_suite(cl_, "X25519,1,1"));
    ASSERT_EQ(1, handshake()) << errors_;
    ASSERT_EQ(1, server_result_);
    EXPECT_EQ(SSL_ECH_STATUS_GREASE_ECH, status(cl_));
    unsigned char *rc = nullptr;
    size_t rclen = 0;
    ASSERT_EQ(1, SSL_ech_get1_retry_config(cl_, &rc, &rclen)) << tls_peers::take_errors();
    ASSERT_NE(nullptr, rc);
    EXPECT_EQ(list_of(keys), Bytes(rc, rc + rclen));
    KOVREL_free(rc);
    // The server answered the offer as one it could not open.
    SSL_CONNECTION *s = ssl_test::conn(sv_);
    EXPECT_EQ(1, s->ech.ech_grease);
    EXPECT_EQ(0, s->ech.ech_success);
    EXPECT_EQ(1, s->ech.ech_attempted);
    // Retry configurations are only sent for entries marked for retry.
    SSL_release(cl_);
    SSL_release(sv_);
    cl_ = sv_ = nullptr;
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    make_pair();
    ASSERT_EQ(1, SSL_ech_set1_grease_suite(cl_, "X25519,1,1"));
    ASSERT_EQ(1, handshake()) << errors_;
    EXPECT_EQ(SSL_ECH_STATUS_GREASE, status(cl_));
    KVRL_ECHSTORE_destroy(keys);
    KVRL_ECHSTORE_destroy(server_store);
}

// A server with ECH keys that cannot open the offer (as one whose keys
// changed would): our client's real ECH offer then completes the outer
// handshake against the public name's certificate and ends with
// ech_required, handing over the server's retry configurations.  The
// test opens the sealed inner hello with the server's key itself, from the
// ClientHello as sent: the client's sealing is checked independently.
TEST_F(EchConn, RefusedOfferEndsWithEchRequiredAndRetryConfigs) {
    // The client's configuration: the public name is the name the
    // server's certificate proves.
    KVRL_ECHSTORE *client_cfg = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(client_cfg, 0xfe0d, 32, kHost, kSuite));
    BIO *pem = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, KVRL_ECHSTORE_write_pem(client_cfg, 0, pem));
    EVP_PKEY *priv = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    ASSERT_NE(nullptr, priv);
    const Bytes cfg_list = list_of(client_cfg);
    // The server holds other keys, marked for retry.
    KVRL_ECHSTORE *server_keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(server_keys, 0xfe0d, 0, kHost, kSuite));
    BIO *spem = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, KVRL_ECHSTORE_write_pem(server_keys, 0, spem));
    KVRL_ECHSTORE *server_store = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_read_pem(server_store, spem, KVRL_ECH_FOR_RETRY));
    BIO_free(spem);
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, server_store));

    make_pair();
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, cfg_list.data(), cfg_list.size()));
    ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, "secret.example", nullptr, 0));
    EXPECT_NE(1, handshake());
    EXPECT_EQ(121, hellos_.alert_sent) << errors_;
    EXPECT_NE(std::string::npos, errors_.find("ech required")) << errors_;
    std::string inner;
    std::string outer;
    EXPECT_EQ(SSL_ECH_STATUS_FAILED_ECH, status(cl_, &inner, &outer));
    EXPECT_EQ("secret.example", inner);  // the name set aside
    EXPECT_EQ(kHost, outer);             // the configuration's public name
    unsigned char *rc = nullptr;
    size_t rclen = 0;
    ASSERT_EQ(1, SSL_ech_get1_retry_config(cl_, &rc, &rclen)) << tls_peers::take_errors();
    EXPECT_EQ(list_of(server_keys), Bytes(rc, rc + rclen));
    KOVREL_free(rc);
    // The outer hello named the public name.
    ASSERT_EQ(1u, hellos_.messages.size());
    const Bytes &ch = hellos_.messages[0];
    const Bytes sni = find_extension(ch.data(), ch.size(), 0);
    ASSERT_FALSE(sni.empty());
    EXPECT_EQ(std::string(kHost), std::string(sni.begin() + 9, sni.end()));

    // The payload opens with the configuration's key over the outer hello
    // with the payload zeroed.
    const Bytes ext = hellos_.ech[0];
    ASSERT_GE(ext.size(), 12u);
    EXPECT_EQ(0, ext[4]);
    const size_t enc_len = size_t(ext[10]) << 8 | ext[11];
    const Bytes enc(ext.begin() + 12, ext.begin() + 12 + long(enc_len));
    const size_t pl_at = 12 + enc_len;
    const size_t pl_len = size_t(ext[pl_at]) << 8 | ext[pl_at + 1];
    const Bytes payload(ext.begin() + long(pl_at) + 2, ext.end());
    ASSERT_EQ(pl_len, payload.size());
    Bytes aad(ch.begin() + 4, ch.end());
    const auto where = std::search(aad.begin(), aad.end(), payload.begin(), payload.end());
    ASSERT_NE(aad.end(), where);
    std::fill(where, where + long(payload.size()), 0);
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), cfg_list.begin() + 2, cfg_list.end());
    KVRL_HPKE_CTX *rx = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kSuite, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr);
    ASSERT_NE(nullptr, rx);
    ASSERT_EQ(1, KVRL_HPKE_decap(rx, enc.data(), enc.size(), priv, info.data(), info.size()));
    Bytes clear(payload.size());
    size_t clear_len = clear.size();
    ASSERT_EQ(1, KVRL_HPKE_open(rx, clear.data(), &clear_len, aad.data(), aad.size(), payload.data(), payload.size()));
    clear.resize(clear_len);
    KVRL_HPKE_CTX_release(rx);
    EVP_PKEY_release(priv);
    // EncodedClientHelloInner: padded to a multiple of 32, an empty
    // session id, the inner name and the inner marker.
    EXPECT_EQ(0u, clear.size() % 32);
    EXPECT_GE(clear.size(), 128u);
    EXPECT_EQ(0x03, clear[0]);
    EXPECT_EQ(0x03, clear[1]);
    EXPECT_EQ(0, clear[34]);
    Bytes as_message = {1, 0, 0, 0};
    as_message.insert(as_message.end(), clear.begin(), clear.end());
    const Bytes inner_sni = find_extension(as_message.data(), as_message.size(), 0);
    ASSERT_FALSE(inner_sni.empty());
    EXPECT_EQ("secret.example", std::string(inner_sni.begin() + 9, inner_sni.end()));
    EXPECT_EQ((Bytes{0xfe, 0x0d, 0, 1, 1}), find_extension(as_message.data(), as_message.size(), 0xfe0d));
    // After the extensions only zeros.
    size_t at = 4 + 2 + 32;
    at += 1 + as_message[at];
    at += 2 + (size_t(as_message[at]) << 8 | as_message[at + 1]);
    at += 1 + as_message[at];
    at += 2 + (size_t(as_message[at]) << 8 | as_message[at + 1]);
    ASSERT_LE(at, as_message.size());
    EXPECT_TRUE(std::all_of(as_message.begin() + long(at), as_message.end(), [](uint8_t b) { return b == 0; }));

    KVRL_ECHSTORE_destroy(client_cfg);
    KVRL_ECHSTORE_destroy(server_keys);
    KVRL_ECHSTORE_destroy(server_store);
}

// A server holding the configuration's key opens the offer: the handshake
// runs on the inner hello (its name, its transcript: both Finished
// messages check it) and data flows.
TEST_F(EchConn, AcceptedOfferUsesTheInnerHello) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 64, "public.example", kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    const Bytes list = list_of(keys);
    make_pair();
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, kHost, nullptr, 0));
    ASSERT_EQ(1, handshake()) << errors_;
    ASSERT_EQ(1, server_result_) << errors_;
    std::string inner;
    std::string outer;
    EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(cl_, &inner, &outer));
    EXPECT_EQ(kHost, inner);
    EXPECT_EQ("public.example", outer) << "the configuration's public name became the outer name";
    EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(sv_, &inner, &outer));
    EXPECT_EQ(kHost, inner);
    EXPECT_EQ("public.example", outer);
    // On the wire only the public name shows.
    ASSERT_EQ(1u, hellos_.messages.size());
    const Bytes sni = find_extension(hellos_.messages[0].data(), hellos_.messages[0].size(), 0);
    EXPECT_EQ("public.example", std::string(sni.begin() + 9, sni.end()));
    // The acceptance signal, recomputed here from the inner ClientHello
    // (opened from the payload and rebuilt with the outer hello's
    // extensions) and the ServerHello: HKDF-Extract with the inner random
    // and HKDF-Expand-Label "ech accept confirmation", both from HMAC.
    FrontEnd front(keys, list);
    Bytes transcript = front.open(hellos_.messages[0]);
    ASSERT_GT(transcript.size(), 40u);
    const Bytes inner_body(transcript.begin() + 4, transcript.end());
    const Bytes &sh = hellos_.server_hello;
    ASSERT_GE(sh.size(), 44u);
    const size_t sh_at = transcript.size();
    transcript.insert(transcript.end(), sh.begin(), sh.end());
    std::fill(transcript.begin() + long(sh_at + 30), transcript.begin() + long(sh_at + 38), 0);
    const size_t suite_at = 4 + 2 + 32 + 1 + sh[4 + 34];
    const bool sha384 = sh[suite_at] == 0x13 && sh[suite_at + 1] == 0x02;
    const EVP_MD *md = sha384 ? EVP_sha384() : EVP_sha256();
    const unsigned hash_len = sha384 ? 48 : 32;
    unsigned char th[64];
    unsigned int n = 0;
    ASSERT_EQ(1, EVP_Digest(transcript.data(), transcript.size(), th, &n, md, nullptr));
    unsigned char zeros[64] = {};
    unsigned char prk[64];
    ASSERT_NE(nullptr, HMAC(md, zeros, int(hash_len), inner_body.data() + 2, 32, prk, &n));
    const std::string label = "tls13 ech accept confirmation";
    Bytes hkdf_label = {0, 8, uint8_t(label.size())};
    hkdf_label.insert(hkdf_label.end(), label.begin(), label.end());
    hkdf_label.push_back(uint8_t(hash_len));
    hkdf_label.insert(hkdf_label.end(), th, th + hash_len);
    hkdf_label.push_back(1);
    unsigned char okm[64];
    ASSERT_NE(nullptr, HMAC(md, prk, int(hash_len), hkdf_label.data(), hkdf_label.size(), okm, &n));
    EXPECT_EQ(Bytes(okm, okm + 8), Bytes(sh.begin() + 30, sh.begin() + 38));

    const std::string msg = "inner hello";
    expect_delivered(msg);
    KVRL_ECHSTORE_destroy(keys);
}

// A store left with no configuration the client can use (here: its one
// configuration lost its public key) fails the ClientHello with alert
// internal_error, reason "unsupported".
TEST_F(EchConn, ClientWithoutAUsableConfigurationFailsItsHello) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 64, "public.example", kSuite));
    const Bytes list = list_of(keys);
    make_pair();
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    SSL_CONNECTION *c = ssl_test::conn(cl_);
    ASSERT_NE(nullptr, c->ech.ech_store);
    ASSERT_EQ(1, KOVREL_sk_count(c->ech.ech_store->entries));
    KVRL_ECHSTORE_ENTRY *entry = kvrl::ech::entry_at(c->ech.ech_store, 0);
    KOVREL_free(entry->pub);
    entry->pub = nullptr;
    entry->pub_len = 0;
    ERR_clear_all();
    EXPECT_NE(1, SSL_do_handshake(cl_));
    EXPECT_EQ(AD_INTERNAL_ERROR, c->kex.fatal_alert);
    EXPECT_EQ((ssl_test::Reason{ERR_LIB_SSL, ERR_R_UNSUPPORTED}), ssl_test::take_reason());
    KVRL_ECHSTORE_destroy(keys);
}

// ECH with a HelloRetryRequest: the second ClientHello carries the offer
// again (no encapsulated key), and the handshake ends on the inner hello.
TEST_F(EchConn, AcceptedOfferAfterHelloRetryRequest) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example", kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    const Bytes list = list_of(keys);
    make_pair();
    ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("X25519:P-256")));
    ASSERT_EQ(1u, SSL_control(sv_, 92, 0, const_cast<char *>("P-256")));
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, kHost, nullptr, 0));
    ASSERT_EQ(1, handshake()) << errors_;
    EXPECT_EQ(2, hellos_.client_hellos);
    EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(cl_));
    EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(sv_));
    KVRL_ECHSTORE_destroy(keys);
}

// The types of an extension list (without its length).
std::vector<uint16_t> extension_types(const uint8_t *p, size_t n, std::vector<uint16_t> *outer_refs = nullptr) {
    std::vector<uint16_t> types;
    for (size_t i = 0; i + 4 <= n;) {
        const uint16_t type = uint16_t(p[i] << 8 | p[i + 1]);
        const size_t len = size_t(p[i + 2] << 8 | p[i + 3]);
        types.push_back(type);
        if (type == 0xfd00 && outer_refs != nullptr) {
            for (size_t j = i + 5; j + 1 < i + 4 + len; j += 2) {
                outer_refs->push_back(uint16_t(p[j] << 8 | p[j + 1]));
            }
        }
        i += 4 + len;
    }
    return types;
}

// The offset of the extension list in a ClientHello body (after version,
// random, session id, suites and compression methods).
size_t hello_extensions_at(const Bytes &body) {
    size_t at = 2 + 32;
    at += 1 + body[at];
    at += 2 + (size_t(body[at]) << 8 | body[at + 1]);
    at += 1 + body[at];
    return at;
}

// The second ClientHello after a HelloRetryRequest with a cookie: the
// encoded inner hello names the cookie among the extensions the outer hello
// repeats, so the outer hello must carry it (the inner hello used to forget
// it before the outer one was written, and a server could not rebuild the
// inner hello).  Afterwards the cookie is forgotten.
TEST_F(EchConn, CookieOfAHelloRetryRequestStandsInBothHellos) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example", kSuite));
    const Bytes list = list_of(keys);
    KVRL_ECHSTORE_destroy(keys);
    make_pair();
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, kHost, nullptr, 0));
    EXPECT_EQ(-1, SSL_do_handshake(cl_));  // the first hello is out
    SSL_CONNECTION *c = ssl_test::conn(cl_);
    c->hrr_state = HRR_RECEIVED;
    static const unsigned char kCookie[] = {1, 2, 3};
    c->ext_cookie = static_cast<unsigned char *>(KVRL_MEMDUP(kCookie, sizeof kCookie));
    c->ext_cookie_len = sizeof kCookie;
    std::vector<uint8_t> buf(16384);
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_fixed(buf));
    ASSERT_EQ(CONSTRUCT_SUCCESS, tls_construct_client_hello(c, w.raw()));
    size_t n = 0;
    ASSERT_TRUE(w.finish());
    kvrl_pkt_writer_total(w.raw(), &n);
    const Bytes body(buf.begin(), buf.begin() + long(n));
    const size_t at = hello_extensions_at(body);
    const std::vector<uint16_t> outer = extension_types(body.data() + at + 2, body.size() - at - 2);

    // The sealing used the encoding up; the kept inner hello gives it again.
    unsigned char *encoded = nullptr;
    size_t encoded_len = 0;
    ASSERT_EQ(1, kvrl_ech_encode_inner(c, &encoded, &encoded_len));
    const Bytes enc(encoded, encoded + encoded_len);  // body without the session id
    KVRL_FREE(encoded);
    size_t i = 2 + 32 + 1;
    i += 2 + (size_t(enc[i]) << 8 | enc[i + 1]);
    i += 1 + enc[i];
    std::vector<uint16_t> referenced;
    (void)extension_types(enc.data() + i + 2, enc.size() - i - 2, &referenced);
    EXPECT_NE(referenced.end(), std::find(referenced.begin(), referenced.end(), 44));
    for (const uint16_t t : referenced) {
        EXPECT_NE(outer.end(), std::find(outer.begin(), outer.end(), t)) << "the outer hello lacks " << t;
    }
    EXPECT_EQ(0u, c->ext_cookie_len);
    EXPECT_EQ(nullptr, c->ext_cookie);
}

// Where a ClientHello body's parts stand, as the ECH steps find them: the
// first ECH and server_name extensions, zeros for a body that is no
// TLS 1.2-form hello, the answer kept until the next hello, and an empty
// ECH extension refused.
TEST_F(EchConn, ClientHelloOffsetsAreFoundOnceAndKept) {
    auto hello = [](uint16_t version, const Bytes &exts) {
        Bytes b{uint8_t(version >> 8), uint8_t(version)};
        b.insert(b.end(), 32, 0xaa);
        b.insert(b.end(), {1, 0x55, 0, 2, 0x13, 0x01, 1, 0});
        b.push_back(uint8_t(exts.size() >> 8));
        b.push_back(uint8_t(exts.size()));
        b.insert(b.end(), exts.begin(), exts.end());
        return b;
    };
    const Bytes sni{0, 0, 0, 1, 'x'};
    const Bytes ech{0xfe, 0x0d, 0, 1, 0};
    const Bytes marker{0xfe, 0x0d, 0, 1, 1};
    const Bytes other{0, 10, 0, 2, 0, 0};
    struct Case {
        const char *name;
        uint16_t version;
        Bytes exts;
        size_t ech_at;  // within the extensions, after their length; 0: none
        size_t sni_at;
        int inner;
    };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) {
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    };
    const Case cases[] = {
        {"both, server_name first", 0x0303, cat({other, sni, ech}), 6 + 5, 6, 0},
        {"the first of each counts", 0x0303, cat({marker, sni, ech, sni}), 0, 5, 1},
        {"neither", 0x0303, other, 0, 0, 0},
        {"not a TLS 1.2-form hello", 0x0302, cat({sni, ech}), 0, 0, 0},
    };
    make_pair();
    SSL_CONNECTION *c = ssl_test::conn(cl_);
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        const Bytes body = hello(t.version, t.exts);
        const size_t exts_at = 2 + 32 + 2 + 4 + 2;
        const bool tls12_form = t.version == 0x0303;
        KVRL_PKT_READER r = kvrl::PacketReader(body).c();
        size_t sessid = 1, exts = 1, echoffset = 1, snioffset = 1;
        uint16_t echtype = 1;
        int inner = -1;
        c->ech.ech_ch_offsets.valid = 0;
        ASSERT_EQ(1, kvrl_ech_get_ch_offsets(c, &r, &sessid, &exts, &echoffset, &echtype, &inner, &snioffset));
        EXPECT_EQ(tls12_form ? 34u : 0u, sessid);
        EXPECT_EQ(tls12_form ? exts_at : 0u, exts);
        const bool has_ech = tls12_form && (t.ech_at != 0 || t.inner == 1);
        EXPECT_EQ(has_ech ? exts_at + 2 + t.ech_at : 0u, echoffset);
        EXPECT_EQ(has_ech ? 0xfe0d : 0, echtype);
        EXPECT_EQ(t.inner, inner);
        EXPECT_EQ(tls12_form && t.sni_at != 0 ? exts_at + 2 + t.sni_at : 0u, snioffset);
        // Kept: the same answer for another body until the next hello.
        const Bytes bare = hello(0x0303, {});
        KVRL_PKT_READER r2 = kvrl::PacketReader(bare).c();
        size_t again = 0;
        ASSERT_EQ(1, kvrl_ech_get_ch_offsets(c, &r2, &sessid, &exts, &again, &echtype, &inner, &snioffset));
        EXPECT_EQ(echoffset, again);
    }
    const Bytes empty_ech = hello(0x0303, {0xfe, 0x0d, 0, 0});
    KVRL_PKT_READER r = kvrl::PacketReader(empty_ech).c();
    size_t a = 0, b = 0, d = 0, f = 0;
    uint16_t type = 0;
    int inner = 0;
    c->ech.ech_ch_offsets.valid = 0;
    EXPECT_EQ(0, kvrl_ech_get_ch_offsets(c, &r, &a, &b, &d, &type, &inner, &f));
    EXPECT_NE(0u, ERR_peek_oldest_code());
    ERR_clear_all();
}

// Appends one extension to a ClientHello message, fixing its lengths.
Bytes with_extension(const Bytes &m, const Bytes &ext) {
    size_t at = 4 + 34;
    at += 1 + m[at];
    at += 2 + (size_t(m[at]) << 8 | m[at + 1]);
    at += 1 + m[at];
    Bytes out = m;
    const size_t exts_len = (size_t(out[at]) << 8 | out[at + 1]) + ext.size();
    out[at] = uint8_t(exts_len >> 8), out[at + 1] = uint8_t(exts_len);
    out.insert(out.begin() + long(at + 2 + exts_len - ext.size()), ext.begin(), ext.end());
    const size_t body_len = out.size() - 4;
    out[1] = uint8_t(body_len >> 16), out[2] = uint8_t(body_len >> 8), out[3] = uint8_t(body_len);
    return out;
}

// Every TLS server looks for ECH in a ClientHello before it reads it, with
// or without ECH settings of its own: an empty ECH extension is refused
// (illegal_parameter), an outer offer it has no keys for is left to the
// extension handlers.
TEST_F(EchConn, ServerWithoutEchLooksForItInTheClientHello) {
    make_pair();
    EXPECT_NE(1, SSL_do_handshake(cl_));
    ERR_clear_all();
    ASSERT_EQ(1u, hellos_.messages.size());
    const Bytes plain = hellos_.messages[0];
    struct Case {
        const char *what;
        Bytes ext;
        int alert;  // -1: the server goes on
    };
    const Case cases[] = {
        {"no ECH extension", {}, -1},
        {"an empty ECH extension", {0xfe, 0x0d, 0, 0}, 47},
        {"an outer offer", {0xfe, 0x0d, 0, 12, 0, 0, 1, 0, 1, 7, 0, 0, 0, 2, 0xab, 0xcd}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes m = c.ext.empty() ? plain : with_extension(plain, c.ext);
        SSL *sv = SSL_new(sctx_);
        SSL_set_server_role(sv);
        BIO *a = nullptr;
        BIO *b = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
        SSL_set_bio_pair(sv, b, b);
        Hellos seen;
        SSL_set_message_callback(sv, watch);
        SSL_control(sv, 16, 0, &seen);
        Bytes record = {22, 3, 1, uint8_t(m.size() >> 8), uint8_t(m.size())};
        record.insert(record.end(), m.begin(), m.end());
        ASSERT_EQ(int(record.size()), BIO_write(a, record.data(), int(record.size())));
        const int r = SSL_do_handshake(sv);
        const std::string errors = tls_peers::take_errors();
        if (c.alert < 0) {
            EXPECT_EQ(2, SSL_classify_result(sv, r)) << errors;  // waits for the client
        } else {
            EXPECT_EQ(c.alert, seen.alert_sent) << errors;
            EXPECT_NE(std::string::npos, errors.find("bad extension")) << errors;
        }
        SSL_release(sv);
        BIO_free(a);
    }
}

// The outer hello's copies of the values it repeats: while the inner
// hello is built the repeated rows are listed (at most 20 of them), the
// outer hello copies them from the inner hello read back and builds the
// others itself.
TEST_F(EchConn, OuterHelloCopiesTheInnerValuesItRepeats) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example", kSuite));
    const Bytes list = list_of(keys);
    KVRL_ECHSTORE_destroy(keys);
    make_pair();
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    SSL_CONNECTION *c = ssl_test::conn(cl_);
    ASSERT_TRUE(kvrl::ech::offering(c));
    constexpr size_t kRenegotiate = 0;  // repeated by the outer hello
    constexpr size_t kServerName = 1;   // built by each hello
    ASSERT_EQ(1, ech_extension_is_compressed(kRenegotiate));
    ASSERT_EQ(0, ech_extension_is_compressed(kServerName));
    std::vector<uint8_t> buf(64);
    kvrl::PacketWriter w;
    ASSERT_TRUE(w.init_fixed(buf));

    c->ech_ch_depth = 1;
    c->ech.ech_outer_only_count = 0;
    c->ech.ech_ext_index = kRenegotiate;
    EXPECT_EQ(2, ech_reuse_inner_extension(c, w.raw()));
    c->ech.ech_ext_index = kServerName;
    EXPECT_EQ(2, ech_reuse_inner_extension(c, w.raw()));
    ASSERT_EQ(1, c->ech.ech_outer_only_count);
    EXPECT_EQ(0xff01, c->ech.ech_outer_only[0]);
    c->ech.ech_outer_only_count = 20;
    c->ech.ech_ext_index = kRenegotiate;
    EXPECT_EQ(0, ech_reuse_inner_extension(c, w.raw())) << "a 21st repeated extension";
    c->ech.ech_ext_index = 32;
    EXPECT_EQ(0, ech_reuse_inner_extension(c, w.raw())) << "no such row";

    c->ech_ch_depth = 0;
    c->ech.ech_ext_index = kRenegotiate;
    EXPECT_EQ(0, ech_reuse_inner_extension(c, w.raw())) << "no inner hello read back";
    auto *ch = static_cast<SSL_CLIENT_HELLO_RECORD *>(KVRL_ZALLOC(sizeof(SSL_CLIENT_HELLO_RECORD)));
    ASSERT_NE(nullptr, ch);
    c->clienthello = ch;
    ch->collected_extensions = static_cast<SSL_RAW_EXTENSION *>(KVRL_ZALLOC_ARRAY(32, sizeof(SSL_RAW_EXTENSION)));
    ASSERT_NE(nullptr, ch->collected_extensions);
    ch->collected_extensions_count = 32;
    static const uint8_t kEmptyRenegotiation[] = {0};
    ch->collected_extensions[kRenegotiate].data = kvrl::PacketReader(kEmptyRenegotiation).c();
    ch->collected_extensions[kRenegotiate].present = 1;
    EXPECT_EQ(1, ech_reuse_inner_extension(c, w.raw()));
    c->ech.ech_ext_index = kServerName;
    EXPECT_EQ(2, ech_reuse_inner_extension(c, w.raw()));
    ASSERT_TRUE(w.finish());
    size_t n = 0;
    kvrl_pkt_writer_total(w.raw(), &n);
    EXPECT_EQ((Bytes{0xff, 0x01, 0, 1, 0}), Bytes(buf.begin(), buf.begin() + long(n)));
    kvrl::srvr::free_client_hello(c);
}

// The application's PSK callback answers once per ClientHello: the outer
// hello of an offer repeats what the inner one decided instead of asking
// again (a callback handing out one-time keys would otherwise be drained
// or contradicted).
int g_psk_asked = 0;

int count_psk_use(SSL *, const EVP_MD *, const unsigned char **, size_t *, SSL_SESSION **sess) {
    ++g_psk_asked;
    *sess = nullptr;
    return 1;
}

TEST_F(EchConn, PskCallbackIsAskedOncePerHello) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example", kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    const Bytes list = list_of(keys);
    KVRL_ECHSTORE_destroy(keys);
    SSL_CTX_set_psk_use_session_fn(cctx_, count_psk_use);
    for (const bool hrr : {false, true}) {
        SCOPED_TRACE(hrr ? "after a HelloRetryRequest" : "one hello");
        SSL_release(cl_);
        SSL_release(sv_);
        cl_ = sv_ = nullptr;
        hellos_ = Hellos{};
        errors_.clear();
        g_psk_asked = 0;
        offer_on_new_pair(list, hrr);
        ASSERT_EQ(1, handshake()) << errors_;
        EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(cl_));
        EXPECT_EQ(hrr ? 2 : 1, hellos_.client_hellos);
        EXPECT_EQ(hellos_.client_hellos, g_psk_asked);
    }
}

// A server whose verdict changes between its HelloRetryRequest (accepted)
// and its ServerHello (here: it forgets the acceptance) is refused with
// illegal_parameter.
TEST_F(EchConn, VerdictChangedAfterHelloRetryRequestIsRefused) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example", kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    const Bytes list = list_of(keys);
    make_pair();
    ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("X25519:P-256")));
    ASSERT_EQ(1u, SSL_control(sv_, 92, 0, const_cast<char *>("P-256")));
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, kHost, nullptr, 0));
    EXPECT_NE(1, SSL_do_handshake(cl_));  // ClientHello
    EXPECT_NE(1, SSL_do_handshake(sv_));  // HelloRetryRequest
    ASSERT_EQ(1, ssl_test::conn(sv_)->ech.ech_success);
    // As a server that could not open the offer stands: its extension
    // counts as GREASE, and the key it kept no longer opens the second
    // offer either.
    ssl_test::conn(sv_)->ech.ech_success = 0;
    ssl_test::conn(sv_)->ech.ech_grease = 1;
    ASSERT_GT(ssl_test::conn(sv_)->ech.ech_enc_len, 0u);
    ssl_test::conn(sv_)->ech.ech_enc[0] ^= 1;
    ERR_clear_all();
    EXPECT_NE(1, handshake());
    EXPECT_EQ(47, hellos_.alert_sent) << errors_;
    EXPECT_NE(std::string::npos, errors_.find("ech required")) << errors_;
    KVRL_ECHSTORE_destroy(keys);
}

// The second ClientHello must come as the first did: after a first hello
// whose offer the server could not open (GREASE to it), a second one that
// poses as a relayed inner hello is refused with illegal_parameter.
TEST_F(EchConn, SecondHelloPosingAsInnerAfterGreaseIsRefused) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example", kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    KVRL_ECHSTORE_destroy(keys);
    make_pair();
    ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("X25519:P-256")));
    ASSERT_EQ(1u, SSL_control(sv_, 92, 0, const_cast<char *>("P-256")));
    ASSERT_EQ(1, SSL_ech_set1_grease_suite(cl_, "X25519,1,1"));
    Hellos seen;
    SSL_set_message_callback(sv_, watch);
    SSL_control(sv_, 16, 0, &seen);
    EXPECT_NE(1, SSL_do_handshake(cl_));  // ClientHello
    EXPECT_NE(1, SSL_do_handshake(sv_));  // HelloRetryRequest
    ASSERT_EQ(1, ssl_test::conn(sv_)->ech.ech_grease);
    EXPECT_NE(1, SSL_do_handshake(cl_));  // the second ClientHello
    ERR_clear_all();
    Bytes wire(1 << 16);
    const int n = BIO_read(server_bio_, wire.data(), int(wire.size()));
    ASSERT_GT(n, 0);
    wire.resize(size_t(n));
    Bytes out;
    bool changed = false;
    for (size_t at = 0; at + 5 <= wire.size();) {
        const size_t len = size_t(wire[at + 3]) << 8 | wire[at + 4];
        ASSERT_LE(at + 5 + len, wire.size());
        Bytes rec(wire.begin() + long(at), wire.begin() + long(at + 5 + len));
        at += 5 + len;
        if (rec[0] == 22 && rec[5] == 1) {
            Bytes m(rec.begin() + 5, rec.end());
            const Bytes ech = find_extension(m.data(), m.size(), 0xfe0d);
            ASSERT_FALSE(ech.empty());
            const auto where = std::search(m.begin(), m.end(), ech.begin(), ech.end());
            const size_t ech_at = size_t(where - m.begin());
            m.erase(where, where + long(ech.size()));
            // The extensions block's length, then the message's.
            size_t exts_at = 4 + 34;
            exts_at += 1 + m[exts_at];
            exts_at += 2 + (size_t(m[exts_at]) << 8 | m[exts_at + 1]);
            exts_at += 1 + m[exts_at];
            ASSERT_LT(exts_at, ech_at);
            const size_t exts_len = (size_t(m[exts_at]) << 8 | m[exts_at + 1]) - ech.size();
            m[exts_at] = uint8_t(exts_len >> 8), m[exts_at + 1] = uint8_t(exts_len);
            m = with_extension(m, {0xfe, 0x0d, 0, 1, 1});
            rec.assign({22, rec[1], rec[2], uint8_t(m.size() >> 8), uint8_t(m.size())});
            rec.insert(rec.end(), m.begin(), m.end());
            changed = true;
        }
        out.insert(out.end(), rec.begin(), rec.end());
    }
    ASSERT_TRUE(changed);
    ASSERT_EQ(int(out.size()), BIO_write(client_bio_, out.data(), int(out.size())));
    EXPECT_NE(1, SSL_do_handshake(sv_));
    const std::string errors = tls_peers::take_errors();
    EXPECT_EQ(47, seen.alert_sent) << errors;
    EXPECT_NE(std::string::npos, errors.find("bad extension")) << errors;
}

// The records of `wire` with the data of the ClientHello's ECH extension
// replaced by what `edit` makes of it (the lengths around it follow).
Bytes with_hello_ech(const Bytes &wire, const std::function<Bytes(const Bytes &)> &edit) {
    Bytes out;
    for (size_t at = 0; at + 5 <= wire.size();) {
        const size_t len = size_t(wire[at + 3]) << 8 | wire[at + 4];
        Bytes rec(wire.begin() + long(at), wire.begin() + long(std::min(wire.size(), at + 5 + len)));
        at += 5 + len;
        if (rec.size() > 9 && rec[0] == 22 && rec[5] == 1) {
            Bytes m(rec.begin() + 5, rec.end());
            const Bytes ech = find_extension(m.data(), m.size(), 0xfe0d);
            if (!ech.empty()) {
                const Bytes data = edit(Bytes(ech.begin() + 4, ech.end()));
                Bytes ext = {0xfe, 0x0d, uint8_t(data.size() >> 8), uint8_t(data.size())};
                ext.insert(ext.end(), data.begin(), data.end());
                const auto where = std::search(m.begin(), m.end(), ech.begin(), ech.end());
                const size_t ech_at = size_t(where - m.begin());
                m.erase(where, where + long(ech.size()));
                m.insert(m.begin() + long(ech_at), ext.begin(), ext.end());
                size_t exts_at = 4 + 34;
                exts_at += 1 + m[exts_at];
                exts_at += 2 + (size_t(m[exts_at]) << 8 | m[exts_at + 1]);
                exts_at += 1 + m[exts_at];
                const size_t exts_len = (size_t(m[exts_at]) << 8 | m[exts_at + 1]) + ext.size() - ech.size();
                m[exts_at] = uint8_t(exts_len >> 8), m[exts_at + 1] = uint8_t(exts_len);
                const size_t body_len = m.size() - 4;
                m[1] = uint8_t(body_len >> 16), m[2] = uint8_t(body_len >> 8), m[3] = uint8_t(body_len);
                rec.assign({22, rec[1], rec[2], uint8_t(m.size() >> 8), uint8_t(m.size())});
                rec.insert(rec.end(), m.begin(), m.end());
            }
        }
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

// After a HelloRetryRequest that answered a first offer the server did not
// open (GREASE, or a configuration it does not hold), the second offer is
// still decoded and checked: a malformed one is refused with its alert,
// one that repeats the first offer goes on as before.
TEST_F(EchConn, SecondOfferAfterAnUnopenedFirstIsChecked) {
    KVRL_ECHSTORE *client_cfg = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(client_cfg, 0xfe0d, 0, kHost, kSuite));
    const Bytes cfg_list = list_of(client_cfg);
    KVRL_ECHSTORE_destroy(client_cfg);
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, kHost, kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    KVRL_ECHSTORE_destroy(keys);
    // type(1) kdf(2) aead(2) config id(1) key(2 + n) payload(2 + n)
    auto head = [](const Bytes &d) { return Bytes(d.begin(), d.begin() + 6); };
    auto key_end = [](const Bytes &d) { return 8 + (size_t(d[6]) << 8 | d[7]); };
    struct Case {
        const char *name;
        std::function<Bytes(const Bytes &)> edit;
        int alert;  // -1: none, the server answers the hello
    };
    const Case cases[] = {
        {"repeated", [](const Bytes &d) { return d; }, -1},
        {"truncated in the key", [](const Bytes &d) { return Bytes(d.begin(), d.begin() + 7); }, 50},
        {"another key",
         [&](const Bytes &d) {
             Bytes out = head(d);
             out.insert(out.end(), {0, 32});
             out.insert(out.end(), 32, 0x55);
             out.insert(out.end(), d.begin() + long(key_end(d)), d.end());
             return out;
         },
         47},
        {"empty payload",
         [&](const Bytes &d) {
             Bytes out(d.begin(), d.begin() + long(key_end(d)));
             out.insert(out.end(), {0, 0});
             return out;
         },
         47},
        {"another config id",
         [](const Bytes &d) {
             Bytes out = d;
             out[5] ^= 1;
             return out;
         },
         47},
    };
    for (const bool grease : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(grease ? "GREASE, " : "not opened, ") + c.name);
            SSL_release(cl_);
            SSL_release(sv_);
            cl_ = sv_ = nullptr;
            make_pair();
            ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("X25519:P-256")));
            ASSERT_EQ(1u, SSL_control(sv_, 92, 0, const_cast<char *>("P-256")));
            if (grease) {
                ASSERT_EQ(1, SSL_ech_set1_grease_suite(cl_, "X25519,1,1"));
            } else {
                ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, cfg_list.data(), cfg_list.size()));
                ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, "secret.example", nullptr, 0));
            }
            Hellos seen;
            SSL_set_message_callback(sv_, watch);
            SSL_control(sv_, 16, 0, &seen);
            EXPECT_NE(1, SSL_do_handshake(cl_));  // ClientHello
            EXPECT_NE(1, SSL_do_handshake(sv_));  // HelloRetryRequest
            ASSERT_EQ(1, ssl_test::conn(sv_)->ech.ech_grease);
            EXPECT_NE(1, SSL_do_handshake(cl_));  // the second ClientHello
            ERR_clear_all();
            Bytes wire(1 << 16);
            const int n = BIO_read(server_bio_, wire.data(), int(wire.size()));
            ASSERT_GT(n, 0);
            wire.resize(size_t(n));
            const Bytes out = with_hello_ech(wire, c.edit);
            ASSERT_EQ(int(out.size()), BIO_write(client_bio_, out.data(), int(out.size())));
            EXPECT_NE(1, SSL_do_handshake(sv_));
            const std::string errors = tls_peers::take_errors();
            EXPECT_EQ(c.alert, seen.alert_sent) << errors;
            if (c.alert != -1) {
                EXPECT_NE(std::string::npos, errors.find("bad extension")) << errors;
            } else {
                EXPECT_EQ(1, ssl_test::conn(sv_)->ech.ech_grease);
                EXPECT_EQ(0, ssl_test::conn(sv_)->ech.ech_success);
            }
        }
    }
}

// With two configurations sharing a config id, only the first is tried,
// unless the server is told to try every key.  The random id a client
// sends instead of the real one stays the same in the second ClientHello
// after a HelloRetryRequest.
TEST_F(EchConn, TrialDecryptionTriesEveryKey) {
    KVRL_ECHSTORE *mine = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(mine, 0xfe0d, 0, "public.example", kSuite));
    const Bytes list = list_of(mine);
    const std::pair<bool, bool> runs[] = {{false, false}, {true, false}, {true, true}};
    for (const auto &[trial, hrr] : runs) {
        SCOPED_TRACE(std::string(trial ? "trial" : "no trial") + (hrr ? ", with a HelloRetryRequest" : ""));
        SSL_release(cl_);
        SSL_release(sv_);
        cl_ = sv_ = nullptr;
        hellos_ = Hellos{};
        errors_.clear();
        KVRL_ECHSTORE *server = KVRL_ECHSTORE_create(nullptr, nullptr);
        ASSERT_EQ(1, KVRL_ECHSTORE_new_config(server, 0xfe0d, 0, "public.example", kSuite));
        // Our client hides the id: the server cannot pick by it.
        ASSERT_EQ(1, KVRL_ECHSTORE_new_config(server, 0xfe0d, 0, "public.example", kSuite));
        BIO *pem = BIO_new(BIO_s_mem());
        ASSERT_EQ(1, KVRL_ECHSTORE_write_pem(mine, 0, pem));
        ASSERT_EQ(1, KVRL_ECHSTORE_read_pem(server, pem, 1));
        BIO_free(pem);
        ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, server));
        KVRL_ECHSTORE_destroy(server);
        offer_on_new_pair(list, hrr);
        ssl_test::conn(cl_)->options |= SSL_OPTION_ECH_IGNORE_CID;
        if (trial) {
            ssl_test::conn(sv_)->options |= SSL_OPTION_ECH_TRIAL_DECRYPT;
        }
        const int r = handshake();
        ASSERT_EQ(hrr ? 2u : 1u, hellos_.ech.size());
        ASSERT_GE(hellos_.ech[0].size(), 10u);
        if (hrr) {
            ASSERT_GE(hellos_.ech[1].size(), 10u);
            EXPECT_EQ(hellos_.ech[0][9], hellos_.ech[1][9]) << "the config id";
        }
        if (trial) {
            EXPECT_EQ(1, r) << errors_;
            EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(cl_));
        } else {
            // Refused: the public name is not the certificate's name.
            EXPECT_NE(1, r);
            EXPECT_EQ(0, ssl_test::conn(sv_)->ech.ech_success);
        }
    }
    KVRL_ECHSTORE_destroy(mine);
}

// The server's refusals of a malformed inner hello.  Each case starts
// from a real outer ClientHello of our client, opens its payload with the
// configuration's key, changes the EncodedClientHelloInner (its length
// kept) and seals it again to a fresh encapsulated key, so that only the
// change stands between the server and a good offer.
TEST_F(EchConn, ServerRefusesMalformedInnerHellos) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 0, "public.example", kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    const Bytes list = list_of(keys);
    BIO *pem = BIO_new(BIO_s_mem());
    ASSERT_EQ(1, KVRL_ECHSTORE_write_pem(keys, 0, pem));
    EVP_PKEY *priv = PEM_read_bio_PrivateKey(pem, nullptr, nullptr, nullptr);
    BIO_free(pem);
    ASSERT_NE(nullptr, priv);
    const Bytes pub = [&] {
        const size_t n = size_t(list[9]) << 8 | list[10];
        return Bytes(list.begin() + 11, list.begin() + 11 + long(n));
    }();
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), list.begin() + 2, list.end());

    // One ClientHello record of our client.
    make_pair();
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, kHost, nullptr, 0));
    EXPECT_NE(1, SSL_do_handshake(cl_));
    ERR_clear_all();
    ASSERT_EQ(1u, hellos_.messages.size());
    const Bytes hello = hellos_.messages[0];
    const Bytes ext = find_extension(hello.data(), hello.size(), 0xfe0d);
    const size_t ext_at = size_t(std::search(hello.begin(), hello.end(), ext.begin(), ext.end()) - hello.begin());
    const size_t enc_at = ext_at + 12;  // type, length, outer, KDF, AEAD, id, key length
    const size_t enc_len = size_t(hello[enc_at - 2]) << 8 | hello[enc_at - 1];
    const size_t pl_at = enc_at + enc_len + 2;
    const size_t pl_len = size_t(hello[pl_at - 2]) << 8 | hello[pl_at - 1];

    // Opens the payload of a ClientHello built like hello.
    auto open = [&](const Bytes &m) {
        Bytes aad(m.begin() + 4, m.end());
        std::fill(aad.begin() + long(pl_at - 4), aad.begin() + long(pl_at - 4 + pl_len), 0);
        KVRL_HPKE_CTX *rx = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kSuite, KVRL_HPKE_ROLE_RECEIVER, nullptr, nullptr);
        EXPECT_EQ(1, KVRL_HPKE_decap(rx, m.data() + enc_at, enc_len, priv, info.data(), info.size()));
        Bytes clear(pl_len);
        size_t n = clear.size();
        EXPECT_EQ(1, KVRL_HPKE_open(rx, clear.data(), &n, aad.data(), aad.size(), m.data() + pl_at, pl_len));
        clear.resize(n);
        KVRL_HPKE_CTX_release(rx);
        return clear;
    };
    // Seals clear into a copy of hello under a fresh key.
    auto seal = [&](const Bytes &clear, const std::function<void(Bytes &)> &outer_change) {
        Bytes m = hello;
        if (outer_change) {
            outer_change(m);
        }
        KVRL_HPKE_CTX *tx = KVRL_HPKE_CTX_new(KVRL_HPKE_MODE_BASE, kSuite, KVRL_HPKE_ROLE_SENDER, nullptr, nullptr);
        size_t n = enc_len;
        EXPECT_EQ(1, KVRL_HPKE_encap(tx, m.data() + enc_at, &n, pub.data(), pub.size(), info.data(), info.size()));
        std::fill(m.begin() + long(pl_at), m.begin() + long(pl_at + pl_len), 0);
        const Bytes aad(m.begin() + 4, m.end());
        size_t ct = pl_len;
        EXPECT_EQ(1, KVRL_HPKE_seal(tx, m.data() + pl_at, &ct, aad.data(), aad.size(), clear.data(), clear.size()));
        KVRL_HPKE_CTX_release(tx);
        return m;
    };
    const Bytes good = open(hello);
    ASSERT_FALSE(good.empty());
    // Where the parts of the EncodedClientHelloInner stand.
    size_t at = 34;
    at += 1 + good[at];
    at += 2 + (size_t(good[at]) << 8 | good[at + 1]);
    const size_t methods_at = at;
    const Bytes as_message = [&] {
        Bytes b = {1, 0, 0, 0};
        b.insert(b.end(), good.begin(), good.end());
        return b;
    }();
    const Bytes outer_list = find_extension(as_message.data(), as_message.size(), 0xfd00);
    ASSERT_GE(outer_list.size(), 9u);  // at least two types
    const size_t list_at =
        size_t(std::search(good.begin(), good.end(), outer_list.begin(), outer_list.end()) - good.begin());

    struct Case {
        const char *what;
        std::function<void(Bytes &)> change;
        int alert;  // -1: the handshake goes on
        int grease;
        std::function<void(Bytes &)> outer_change = nullptr;  // of the outer hello, before sealing
        std::function<Bytes()> message = nullptr;             // the whole ClientHello, not sealed again
    };
    ASSERT_EQ(32, hello[38]);  // the outer session id's length
    const Bytes outer_sni = find_extension(hello.data(), hello.size(), 0);
    ASSERT_GE(outer_sni.size(), 9u);
    const size_t sni_at =
        size_t(std::search(hello.begin(), hello.end(), outer_sni.begin(), outer_sni.end()) - hello.begin());
    const Case cases[] = {
        {"unchanged", [](Bytes &) {}, -1, 0},
        {"non-zero padding", [](Bytes &c) { c.back() = 1; }, 47, 0},
        // Not an EncodedClientHelloInner (another version, a session id,
        // another compression method list): a decoding fault.
        {"legacy_version 0x0302", [](Bytes &c) { c[1] = 2; }, 50, 0},
        {"a session id",
         [](Bytes &c) {
             ASSERT_EQ(0, c.back());
             c.pop_back();
             c[34] = 1;
             c.insert(c.begin() + 35, 0x55);
         },
         50, 0},
        {"compression method 1", [&](Bytes &c) { c[methods_at + 1] = 1; }, 50, 0},
        // The padding gives up a byte, so the payload keeps its length.
        {"compression methods 1 and 0",
         [&](Bytes &c) {
             ASSERT_EQ(0, c.back());
             c.pop_back();
             c[methods_at] = 2;
             c.insert(c.begin() + long(methods_at) + 1, 1);
         },
         50, 0},
        {"no compression method",
         [&](Bytes &c) {
             c[methods_at - 1] = 1;  // the last suite's low byte, read as a method list of 1
             c[methods_at] = 0;
             c.erase(c.begin() + long(methods_at) + 1);
             c.push_back(0);
         },
         50, 0},
        {"outer_extensions names ECH", [&](Bytes &c) { c[list_at + 5] = 0xfe, c[list_at + 6] = 0x0d; }, 47, 0},
        {"outer_extensions names a type the outer lacks",
         [&](Bytes &c) { c[list_at + 5] = 0x77, c[list_at + 6] = 0x77; }, 47, 0},
        {"outer_extensions out of order",
         [&](Bytes &c) {
             std::swap(c[list_at + 5], c[list_at + 7]);
             std::swap(c[list_at + 6], c[list_at + 8]);
         },
         47, 0},
        {"outer_extensions list length odd", [&](Bytes &c) { c[list_at + 4] = uint8_t(c[list_at + 4] - 1); }, 47, 0},
        // The outer server_name is read as any ClientHello's is, before
        // the offer is opened.
        {"outer server_name of another name type", [](Bytes &) {}, 50, 0, [&](Bytes &m) { m[sni_at + 6] = 1; }},
        // The inner hello would take the outer session id: a longer one
        // than 32 bytes is refused before the offer is opened.
        {"outer session id of 33 bytes", [](Bytes &) {}, 47, 0, nullptr,
         [&] {
             Bytes m = hello;
             m[38] = 33;
             m.insert(m.begin() + 39 + 32, 0x5a);
             const size_t body_len = m.size() - 4;
             m[1] = uint8_t(body_len >> 16), m[2] = uint8_t(body_len >> 8), m[3] = uint8_t(body_len);
             return m;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes clear = good;
        c.change(clear);
        const Bytes m = c.message ? c.message() : seal(clear, c.outer_change);
        SSL *sv = SSL_new(sctx_);
        SSL_set_server_role(sv);
        BIO *a = nullptr;
        BIO *b = nullptr;
        ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
        SSL_set_bio_pair(sv, b, b);
        Hellos seen;
        SSL_set_message_callback(sv, watch);
        SSL_control(sv, 16, 0, &seen);
        Bytes record = {22, 3, 1, uint8_t(m.size() >> 8), uint8_t(m.size())};
        record.insert(record.end(), m.begin(), m.end());
        ASSERT_EQ(int(record.size()), BIO_write(a, record.data(), int(record.size())));
        const int r = SSL_do_handshake(sv);
        const std::string errors = tls_peers::take_errors();
        SSL_ECH_STATE *e = &ssl_test::conn(sv)->ech;
        if (c.alert < 0) {
            EXPECT_EQ(2, SSL_classify_result(sv, r)) << errors;  // waits for the client
            EXPECT_EQ(1, e->ech_success);
        } else {
            EXPECT_EQ(c.alert, seen.alert_sent) << errors;
            EXPECT_NE(std::string::npos, errors.find("bad extension")) << errors;
        }
        SSL_release(sv);
        BIO_free(a);
    }

    // A payload that does not open is no error: the outer hello is
    // answered, as for GREASE, with our retry configurations.
    Bytes broken = hello;
    broken[pl_at] ^= 1;
    SSL *sv = SSL_new(sctx_);
    SSL_set_server_role(sv);
    BIO *a = nullptr;
    BIO *b = nullptr;
    ASSERT_EQ(1, BIO_new_pair(&a, 0, &b, 0));
    SSL_set_bio_pair(sv, b, b);
    Bytes record = {22, 3, 1, uint8_t(broken.size() >> 8), uint8_t(broken.size())};
    record.insert(record.end(), broken.begin(), broken.end());
    ASSERT_EQ(int(record.size()), BIO_write(a, record.data(), int(record.size())));
    EXPECT_EQ(2, SSL_classify_result(sv, SSL_do_handshake(sv))) << tls_peers::take_errors();
    EXPECT_EQ(0, ssl_test::conn(sv)->ech.ech_success);
    EXPECT_EQ(1, ssl_test::conn(sv)->ech.ech_grease);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    SSL_release(sv);
    BIO_free(a);
    EVP_PKEY_release(priv);
    KVRL_ECHSTORE_destroy(keys);
}

// A server without ECH: the same ending, with nothing to retry with.  The
// key-log lines of the refused offer name the outer hello's random.
TEST_F(EchConn, RefusedByAServerWithoutEch) {
    KVRL_ECHSTORE *cfg = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(cfg, 0xfe0d, 0, kHost, kSuite));
    const Bytes list = list_of(cfg);
    g_keylog.clear();
    SSL_CTX_set_key_log_callback(cctx_, keylog);
    make_pair();
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    EXPECT_NE(1, handshake());
    EXPECT_EQ(121, hellos_.alert_sent) << errors_;
    unsigned char *rc = nullptr;
    size_t rclen = 7;
    EXPECT_EQ(1, SSL_ech_get1_retry_config(cl_, &rc, &rclen));
    EXPECT_EQ(nullptr, rc);
    EXPECT_EQ(0u, rclen);
    ASSERT_EQ(1u, hellos_.messages.size());
    const std::string outer_random = hex(hellos_.messages[0].data() + 6, 32);
    bool found = false;
    for (const std::string &line : g_keylog) {
        // (The client's own handshake keys are not made: it stops before
        // it would write with them.)
        if (line.rfind("SERVER_HANDSHAKE_TRAFFIC_SECRET ", 0) == 0) {
            found = true;
            EXPECT_EQ(outer_random, line.substr(32, 64));
        }
    }
    EXPECT_TRUE(found);
    KVRL_ECHSTORE_destroy(cfg);
}

// A GREASE setting gives way to a real offer: once a configuration is
// tried, the offer is judged as one, so a server that refuses it still
// ends the handshake with ech_required, and the status is not GREASE.
TEST_F(EchConn, ARealOfferOverridesAGreaseSetting) {
    KVRL_ECHSTORE *cfg = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(cfg, 0xfe0d, 0, kHost, kSuite));
    const Bytes list = list_of(cfg);
    make_pair();
    ASSERT_EQ(1, SSL_ech_set1_grease_suite(cl_, "0x20,1,1"));
    ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
    EXPECT_NE(1, handshake());
    EXPECT_EQ(121, hellos_.alert_sent) << errors_;
    EXPECT_NE(SSL_ECH_STATUS_GREASE, status(cl_));
    EXPECT_EQ(0, ssl_test::conn(cl_)->ech.ech_grease);
    KVRL_ECHSTORE_destroy(cfg);
}

// A public name the server's certificate does not prove: the outer
// handshake itself fails its verification, before any ECH verdict.  A
// server that answers with TLS 1.2 has refused the offer as well, and is
// held to the public name the same way.
TEST_F(EchConn, RefusedOfferChecksThePublicName) {
    KVRL_ECHSTORE *cfg = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(cfg, 0xfe0d, 0, "other.example", kSuite));
    const Bytes list = list_of(cfg);
    for (const int server_max : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(server_max);
        SSL_release(cl_);
        SSL_release(sv_);
        cl_ = sv_ = nullptr;
        hellos_ = Hellos{};
        errors_.clear();
        make_pair();
        ASSERT_NE(0u, SSL_control(sv_, 124, server_max, nullptr));
        ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, list.data(), list.size()));
        EXPECT_NE(1, handshake());
        EXPECT_NE(121, hellos_.alert_sent) << errors_;
        EXPECT_NE(0, SSL_get_verify_outcome(cl_));
    }
    KVRL_ECHSTORE_destroy(cfg);
}

}  // namespace

// ---- Custom extensions, the ECH callback and ALPN with a real offer ----

// What the custom extension callbacks saw.
struct CustomLog {
    int adds = 0;
    int frees = 0;
    std::vector<Bytes> parsed;   // bodies received, in order
    Bytes body;                  // what the add callback sends
    std::vector<Bytes> randoms;  // the connection's client random at each add
};

int custom_add(SSL *s, unsigned int, unsigned int, const unsigned char **out, size_t *outlen, X509 *, size_t, int *,
               void *arg) {
    auto *log = static_cast<CustomLog *>(arg);
    ++log->adds;
    Bytes random(32);
    EXPECT_EQ(32u, SSL_copy_client_random(s, random.data(), random.size()));
    log->randoms.push_back(random);
    *out = log->body.data();
    *outlen = log->body.size();
    return 1;
}

void custom_free(SSL *, unsigned int, unsigned int, const unsigned char *, void *arg) {
    ++static_cast<CustomLog *>(arg)->frees;
}

int custom_parse(SSL *, unsigned int, unsigned int, const unsigned char *in, size_t inlen, X509 *, size_t, int *,
                 void *arg) {
    static_cast<CustomLog *>(arg)->parsed.emplace_back(in, in + inlen);
    return 1;
}

// The status texts the ECH callbacks were given, by side.
std::vector<std::string> g_client_texts;
std::vector<std::string> g_server_texts;
unsigned int g_server_answer = 1;
unsigned int client_texts(SSL *, const char *text) {
    g_client_texts.emplace_back(text);
    return 1;
}
unsigned int server_texts(SSL *, const char *text) {
    g_server_texts.emplace_back(text);
    return g_server_answer;
}

// A server store that opens the client's offer, or one with other keys
// (marked for retry) that cannot.
struct Offer {
    KVRL_ECHSTORE *client = nullptr;
    KVRL_ECHSTORE *server = nullptr;
    Bytes list;

    explicit Offer(bool server_opens) {
        client = KVRL_ECHSTORE_create(nullptr, nullptr);
        EXPECT_EQ(1, KVRL_ECHSTORE_new_config(client, 0xfe0d, 32, kHost, kSuite));
        list = list_of(client);
        if (server_opens) {
            server = KVRL_ECHSTORE_create(nullptr, nullptr);
            BIO *pem = BIO_new(BIO_s_mem());
            EXPECT_EQ(1, KVRL_ECHSTORE_write_pem(client, 0, pem));
            EXPECT_EQ(1, KVRL_ECHSTORE_read_pem(server, pem, KVRL_ECH_FOR_RETRY));
            BIO_free(pem);
            return;
        }
        KVRL_ECHSTORE *other = KVRL_ECHSTORE_create(nullptr, nullptr);
        EXPECT_EQ(1, KVRL_ECHSTORE_new_config(other, 0xfe0d, 0, kHost, kSuite));
        BIO *pem = BIO_new(BIO_s_mem());
        EXPECT_EQ(1, KVRL_ECHSTORE_write_pem(other, 0, pem));
        server = KVRL_ECHSTORE_create(nullptr, nullptr);
        EXPECT_EQ(1, KVRL_ECHSTORE_read_pem(server, pem, KVRL_ECH_FOR_RETRY));
        BIO_free(pem);
        KVRL_ECHSTORE_destroy(other);
    }
    ~Offer() {
        KVRL_ECHSTORE_destroy(client);
        KVRL_ECHSTORE_destroy(server);
    }
    Offer(const Offer &) = delete;
    Offer &operator=(const Offer &) = delete;
};

// A custom extension of the application's goes into the inner hello and is
// repeated in the outer one (named among its outer extensions), so the
// server sees it whether it opens the offer or not; the add callback is
// asked once per ClientHello, and the server's answer reaches the client.
TEST_F(EchConn, CustomExtensionsTravelWithAnOffer) {
    constexpr unsigned int kType = 0xff31;
    constexpr unsigned int kContext = 0x0080 | 0x0400 | 0x0020;  // ClientHello, EncryptedExtensions, TLS 1.3 only
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        TearDown();
        SetUp();
        hellos_ = Hellos{};
        errors_.clear();
        Offer offer(accepted);
        ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, offer.server));
        CustomLog client;
        CustomLog server;
        client.body = {'i', 'n', 'n', 'e', 'r', 0, 1, 2};
        server.body = {'a', 'n', 's'};
        ASSERT_EQ(1, SSL_CTX_register_custom_ext(cctx_, kType, kContext, custom_add, custom_free, &client, custom_parse,
                                                 &client));
        ASSERT_EQ(1, SSL_CTX_register_custom_ext(sctx_, kType, kContext, custom_add, custom_free, &server, custom_parse,
                                                 &server));
        make_pair();
        ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, offer.list.data(), offer.list.size()));
        ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, "secret.example", nullptr, 0));
        const int rc = handshake();
        if (accepted) {
            ASSERT_EQ(1, rc) << errors_;
            EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(cl_));
            ASSERT_EQ(1u, client.parsed.size());
            EXPECT_EQ(server.body, client.parsed[0]);
        } else {
            EXPECT_NE(1, rc);
            EXPECT_EQ(121, hellos_.alert_sent) << errors_;
        }
        EXPECT_EQ(1, client.adds);
        EXPECT_EQ(1, client.frees);
        // The inner hello's random is written into its own buffer: the
        // connection's client random, which the application sees, never
        // held it while the inner hello was built.
        const uint8_t *inner_random = ssl_test::conn(cl_)->ech.ech_client_random;
        ASSERT_EQ(1u, client.randoms.size());
        EXPECT_NE(Bytes(inner_random, inner_random + 32), client.randoms[0]);
        ASSERT_EQ(1u, server.parsed.size()) << errors_;
        EXPECT_EQ(client.body, server.parsed[0]);
        // The outer hello carries the inner one's copy byte for byte.
        ASSERT_EQ(1u, hellos_.messages.size());
        Bytes whole = {uint8_t(kType >> 8), uint8_t(kType), 0, uint8_t(client.body.size())};
        whole.insert(whole.end(), client.body.begin(), client.body.end());
        EXPECT_EQ(whole, find_extension(hellos_.messages[0].data(), hellos_.messages[0].size(), uint16_t(kType)));
    }
}

// The server's ECH callback runs after every ServerHello, whatever the
// verdict, and a no from it fails the server's handshake; the client's
// runs only once its offer is accepted.
TEST_F(EchConn, EchCallbacksSeeTheVerdict) {
    struct Case {
        const char *name;
        bool server_opens;
        unsigned int server_answer;
        const char *server_text;  // in the server's status text
        size_t client_texts;
    };
    const Case cases[] = {
        {"accepted", true, 1, "ech_success=1", 1},
        {"refused", false, 1, "ech_success=0", 0},
        {"server says no", true, 0, "ech_success=1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        hellos_ = Hellos{};
        errors_.clear();
        g_client_texts.clear();
        g_server_texts.clear();
        g_server_answer = c.server_answer;
        Offer offer(c.server_opens);
        ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, offer.server));
        ASSERT_EQ(1, SSL_CTX_ech_set_callback(sctx_, server_texts));
        ASSERT_EQ(1, SSL_CTX_ech_set_callback(cctx_, client_texts));
        make_pair();
        ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, offer.list.data(), offer.list.size()));
        ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, "secret.example", nullptr, 0));
        int rc = handshake();
        ASSERT_EQ(1u, g_server_texts.size()) << errors_;
        EXPECT_NE(std::string::npos, g_server_texts[0].find(c.server_text)) << g_server_texts[0];
        EXPECT_NE(std::string::npos, g_server_texts[0].find("ech_attempted=1")) << g_server_texts[0];
        EXPECT_EQ(c.client_texts, g_client_texts.size());
        if (c.server_answer != 1) {
            rc = SSL_do_handshake(cl_);  // reads the server's alert
            EXPECT_NE(1, server_result_);
            EXPECT_NE(1, rc);
            EXPECT_EQ(80, hellos_.alert_received) << errors_;
        } else {
            EXPECT_EQ(c.server_opens ? 1 : 0, rc == 1 ? 1 : 0) << errors_;
        }
    }
    g_server_answer = 1;
}

// Inner and outer hellos offer different protocols.  A server that opens
// the offer chooses from the inner list; one that cannot answers the outer
// hello from the outer list, which the client then accepts, so that the
// handshake reaches its ech_required ending with the retry configurations.
TEST_F(EchConn, AlpnComesFromTheListTheServerSaw) {
    static const unsigned char kInner[] = {2, 'h', '2'};
    static const unsigned char kOuter[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    auto first_offered = [](SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                            unsigned int inlen, void *) -> int {
        if (inlen < 2) {
            return 3;  // no acknowledgement
        }
        *out = in + 1;
        *outlen = in[0];
        return 0;
    };
    for (const bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "accepted" : "refused");
        TearDown();
        SetUp();
        hellos_ = Hellos{};
        errors_.clear();
        Offer offer(accepted);
        ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, offer.server));
        SSL_CTX_set_alpn_choose_callback(sctx_, first_offered, nullptr);
        make_pair();
        ASSERT_EQ(0, SSL_set_alpn_offer(cl_, kInner, sizeof kInner));
        ASSERT_EQ(1, SSL_ech_set1_outer_alpn_protos(cl_, kOuter, sizeof kOuter));
        ASSERT_EQ(1, SSL_set1_ech_config_list(cl_, offer.list.data(), offer.list.size()));
        ASSERT_EQ(1, SSL_ech_set1_server_names(cl_, "secret.example", nullptr, 0));
        const int rc = handshake();
        const unsigned char *chosen = nullptr;
        unsigned int chosen_len = 0;
        SSL_get0_alpn_result(cl_, &chosen, &chosen_len);
        const std::string got(reinterpret_cast<const char *>(chosen), chosen_len);
        if (accepted) {
            ASSERT_EQ(1, rc) << errors_;
            EXPECT_EQ("h2", got);
        } else {
            EXPECT_NE(1, rc);
            EXPECT_EQ(121, hellos_.alert_sent) << errors_;
            EXPECT_EQ("http/1.1", got);
            unsigned char *rcfg = nullptr;
            size_t rclen = 0;
            ASSERT_EQ(1, SSL_ech_get1_retry_config(cl_, &rcfg, &rclen));
            EXPECT_NE(0u, rclen);
            KOVREL_free(rcfg);
        }
    }
}

// Split mode: a client-facing server (the test, with the configuration's
// key) opens the client's outer hellos and relays the inner ones to the
// back end, which does no decryption, whether it holds the ECH store or
// none at all: it answers the inner hello with the acceptance signal over
// it, also through a HelloRetryRequest, and the client takes the offer as
// accepted.
TEST_F(EchConn, SplitModeBackEndAnswersRelayedInnerHellos) {
    for (const bool hrr : {false, true}) {
        for (const bool store : {true, false}) {
            SCOPED_TRACE(std::string(hrr ? "with a HelloRetryRequest" : "one round") +
                         (store ? ", the back end holding the store" : ", a back end without ECH settings"));
            TearDown();
            SetUp();
            hellos_ = Hellos{};
            errors_.clear();
            KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
            ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 32, "public.example", kSuite));
            if (store) {
                ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
            }
            const Bytes list = list_of(keys);
            FrontEnd front(keys, list);
            KVRL_ECHSTORE_destroy(keys);
            offer_on_new_pair(list, hrr);
            // Relays what the client sent, each ClientHello record replaced by
            // one with the inner hello.
            int relayed = 0;
            auto relay = [&]() {
                Bytes wire(1 << 16);
                const int n = BIO_read(server_bio_, wire.data(), int(wire.size()));
                if (n <= 0) {
                    return true;
                }
                wire.resize(size_t(n));
                Bytes out;
                for (size_t at = 0; at + 5 <= wire.size();) {
                    const size_t len = size_t(wire[at + 3]) << 8 | wire[at + 4];
                    if (at + 5 + len > wire.size()) {
                        return false;
                    }
                    const Bytes rec(wire.begin() + long(at), wire.begin() + long(at + 5 + len));
                    at += 5 + len;
                    // Records the back end has not read yet come round again:
                    // an inner hello (its marker is five bytes whole) stays.
                    if (rec[0] != 22 || rec[5] != 1 ||
                        find_extension(rec.data() + 5, rec.size() - 5, 0xfe0d).size() == 5) {
                        out.insert(out.end(), rec.begin(), rec.end());
                        continue;
                    }
                    const Bytes inner = front.open(Bytes(rec.begin() + 5, rec.end()));
                    if (inner.empty()) {
                        return false;
                    }
                    ++relayed;
                    out.insert(out.end(), {22, rec[1], rec[2], uint8_t(inner.size() >> 8), uint8_t(inner.size())});
                    out.insert(out.end(), inner.begin(), inner.end());
                }
                return BIO_write(client_bio_, out.data(), int(out.size())) == int(out.size());
            };
            int rc = -1;
            int rs = -1;
            for (int turn = 0; turn < 50 && (rc != 1 || rs != 1); ++turn) {
                if (rc != 1) {
                    rc = SSL_do_handshake(cl_);
                    errors_ += tls_peers::take_errors();
                }
                ASSERT_TRUE(relay());
                if (rs != 1) {
                    rs = SSL_do_handshake(sv_);
                    errors_ += tls_peers::take_errors();
                }
                if (hellos_.alert_sent != -1 || hellos_.alert_received != -1) {
                    break;
                }
            }
            ASSERT_EQ(1, rc) << errors_;
            ASSERT_EQ(1, rs) << errors_;
            EXPECT_EQ(hrr ? 2 : 1, relayed);
            EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(cl_));
            std::string inner;
            EXPECT_EQ(SSL_ECH_STATUS_BACKEND, status(sv_, &inner));
            EXPECT_EQ(kHost, inner);
            const std::string msg = "through the front";
            expect_delivered(msg);
        }
    }
}

// Resumption inside an offer: the inner hello carries the ticket and its
// binder (over the inner hello as the server rebuilds it), the outer one
// only a look-alike with random identity, age and binder, so that the
// ticket never shows on the wire.  A server that opens the offer resumes;
// one that cannot sees nothing it could resume with.
TEST_F(EchConn, ResumptionInsideAnOffer) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    // The public name is one the server's certificate proves, for the
    // refusal at the end.
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 32, kHost, kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    const Bytes list = list_of(keys);
    KVRL_ECHSTORE_destroy(keys);
    bool hrr = false;
    auto connect = [&](SSL_SESSION *resume) {
        resume_pair(resume, &list);
        if (hrr) {
            ASSERT_EQ(1u, SSL_control(cl_, 92, 0, const_cast<char *>("X25519:P-256")));
            ASSERT_EQ(1u, SSL_control(sv_, 92, 0, const_cast<char *>("P-256")));
        }
        handshake();
    };
    connect(nullptr);
    ASSERT_EQ(1, SSL_is_handshake_done(cl_)) << errors_;
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_release)> saved(greet(), SSL_SESSION_release);
    ASSERT_NE(nullptr, saved);
    const unsigned char *ticket = nullptr;
    size_t ticket_len = 0;
    SSL_SESSION_read_ticket(saved.get(), &ticket, &ticket_len);
    ASSERT_NE(0u, ticket_len);
    const Bytes ticket_bytes(ticket, ticket + ticket_len);

    connect(saved.get());
    ASSERT_EQ(1, SSL_is_handshake_done(cl_)) << errors_;
    EXPECT_EQ(1, SSL_session_was_reused(cl_));
    EXPECT_EQ(1, SSL_session_was_reused(sv_));
    EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(cl_));
    EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(sv_));
    // The outer hello's pre_shared_key: one identity as long as the ticket
    // but not it, one binder of the suite's hash length.
    ASSERT_EQ(1u, hellos_.messages.size());
    const Bytes psk = find_extension(hellos_.messages[0].data(), hellos_.messages[0].size(), 41);
    ASSERT_GE(psk.size(), 4u + 2 + 2 + ticket_len + 4 + 2 + 1 + 32);
    EXPECT_EQ(ticket_len, size_t(psk[6]) << 8 | psk[7]);
    const Bytes outer_identity(psk.begin() + 8, psk.begin() + 8 + long(ticket_len));
    EXPECT_NE(ticket_bytes, outer_identity);
    EXPECT_EQ(psk.end(), std::search(psk.begin(), psk.end(), ticket_bytes.begin(), ticket_bytes.end()));
    // Resuming again with the ticket of the resumed connection works too,
    // also through a HelloRetryRequest (the second inner hello's binder
    // then follows message_hash of the first inner hello).
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_release)> again(greet(), SSL_SESSION_release);
    ASSERT_NE(nullptr, again);
    hrr = true;
    connect(again.get());
    ASSERT_EQ(1, SSL_is_handshake_done(cl_)) << errors_;
    EXPECT_EQ(2, hellos_.client_hellos);
    EXPECT_EQ(1, SSL_session_was_reused(cl_));
    EXPECT_EQ(SSL_ECH_STATUS_SUCCESS, status(cl_));
    again.reset(greet());
    ASSERT_NE(nullptr, again);
    hrr = false;

    // A server that cannot open the offer sees only the look-alike: a full
    // handshake on the outer hello, ending with ech_required.
    KVRL_ECHSTORE *other = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(other, 0xfe0d, 0, kHost, kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, other));
    KVRL_ECHSTORE_destroy(other);
    connect(again.get());
    EXPECT_NE(1, SSL_is_handshake_done(cl_));
    EXPECT_EQ(121, hellos_.alert_sent) << errors_;
    EXPECT_NE(1, SSL_session_was_reused(sv_));
}

// Early data on a ticket, with and without an offer: under an accepted
// offer the early keys follow the inner hello, which carries the ticket
// and the early_data marker; the outer hello repeats the marker so that a
// server falling back to it knows to skip the early records (RFC 9849,
// section 6.1).
TEST_F(EchConn, EarlyDataOnATicketInsideAnOffer) {
    KVRL_ECHSTORE *keys = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(keys, 0xfe0d, 32, kHost, kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, keys));
    const Bytes list = list_of(keys);
    KVRL_ECHSTORE_destroy(keys);
    ASSERT_EQ(1, SSL_CTX_set_early_data_limit(sctx_, 16384));
    for (const bool ech : {false, true}) {
        SCOPED_TRACE(ech ? "with ECH" : "without ECH");
        resume_pair(nullptr, ech ? &list : nullptr);
        ASSERT_EQ(1, handshake()) << errors_;
        std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_release)> saved(greet(), SSL_SESSION_release);
        ASSERT_NE(nullptr, saved);
        ASSERT_EQ(16384u, SSL_SESSION_read_max_early_data(saved.get()));

        resume_pair(saved.get(), ech ? &list : nullptr);
        const std::string early = "GET /early";
        size_t written = 0;
        ASSERT_EQ(1, SSL_write_early_data(cl_, early.data(), early.size(), &written)) << tls_peers::take_errors();
        ASSERT_EQ(early.size(), written);
        std::string read;
        int r = SSL_READ_EARLY_DATA_ERROR;
        for (int turn = 0; turn < 20 && r != SSL_READ_EARLY_DATA_FINISH; ++turn) {
            char b[256];
            size_t n = 0;
            r = SSL_read_early_data(sv_, b, sizeof b, &n);
            errors_ += tls_peers::take_errors();
            if (r == SSL_READ_EARLY_DATA_SUCCESS) {
                read.append(b, n);
            } else if (r != SSL_READ_EARLY_DATA_FINISH) {
                SSL_do_handshake(cl_);
                errors_ += tls_peers::take_errors();
            }
        }
        EXPECT_EQ(early, read) << errors_;
        ASSERT_EQ(1, handshake()) << errors_;
        EXPECT_EQ(1, SSL_session_was_reused(sv_));
        EXPECT_EQ(ech, status(sv_) == SSL_ECH_STATUS_SUCCESS);
        ASSERT_EQ(1u, hellos_.messages.size());
        const Bytes &outer = hellos_.messages[0];
        EXPECT_EQ(ech, !find_extension(outer.data(), outer.size(), 0xfe0d).empty());
        EXPECT_FALSE(find_extension(outer.data(), outer.size(), 42).empty()) << "early_data in the sent hello";
        ASSERT_EQ(6, SSL_write(cl_, "answer", 6));
        char buf[64];
        int got = -1;
        for (int turn = 0; turn < 10 && got <= 0; ++turn) {
            got = SSL_read(sv_, buf, sizeof buf);
        }
        EXPECT_EQ(6, got) << tls_peers::take_errors();
    }

    // A server that cannot open the offer reads the outer hello: its
    // early_data marker lets the server skip the early records it has no
    // keys for, and the handshake ends with ech_required.
    resume_pair(nullptr, &list);
    ASSERT_EQ(1, handshake()) << errors_;
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_release)> saved(greet(), SSL_SESSION_release);
    ASSERT_NE(nullptr, saved);
    KVRL_ECHSTORE *other = KVRL_ECHSTORE_create(nullptr, nullptr);
    ASSERT_EQ(1, KVRL_ECHSTORE_new_config(other, 0xfe0d, 0, kHost, kSuite));
    ASSERT_EQ(1, SSL_CTX_set1_echstore(sctx_, other));
    KVRL_ECHSTORE_destroy(other);
    resume_pair(saved.get(), &list);
    size_t written = 0;
    ASSERT_EQ(1, SSL_write_early_data(cl_, "GET /early", 10, &written)) << tls_peers::take_errors();
    char b[64];
    size_t n = 0;
    EXPECT_EQ(SSL_READ_EARLY_DATA_FINISH, SSL_read_early_data(sv_, b, sizeof b, &n)) << tls_peers::take_errors();
    EXPECT_NE(1, handshake());
    EXPECT_EQ(121, hellos_.alert_sent) << errors_;
    EXPECT_EQ(std::string::npos, errors_.find("bad record mac")) << errors_;
}
