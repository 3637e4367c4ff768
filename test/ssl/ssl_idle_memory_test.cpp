// What an established TLS 1.3 pair keeps while idle, counted at the
// allocator hooks of an opener of the test's own: every block made for a
// second pair (the first one warms what a process makes once) and still
// live after its handshake, by the place that asked for it.  The pairs are
// made as the connection memory benchmark makes them: ECDSA P-256, X25519,
// AES-128-GCM, the release mode (0x10), no tickets.
#include "test/support/json.h"
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include "ssl/record/methods/recmethod_local.h"
#include "ssl/ssl_local.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>

namespace {

struct Block {
    size_t size;
    std::string where;
};
std::map<void *, Block> g_blocks;
bool g_recording = false;

std::string place(const char *file, int line) {
    return std::string(file != nullptr ? file : "?") + ":" + std::to_string(line);
}
void *note_alloc(size_t n, const char *file, int line) {
    void *p = std::malloc(n);
    if (p != nullptr && g_recording) {
        g_blocks[p] = Block{n, place(file, line)};
    }
    return p;
}
void *note_resize(void *p, size_t n, const char *file, int line) {
    void *q = std::realloc(p, n);
    if (q != nullptr) {
        const bool known = g_blocks.erase(p) != 0;
        if (known || g_recording) {
            g_blocks[q] = Block{n, place(file, line)};
        }
    }
    return q;
}
void note_release(void *p, const char *, int) {
    g_blocks.erase(p);
    std::free(p);
}

constexpr uint32_t kModeAdd = 33, kModeReleaseBuffers = 0x10, kSetHostName = 55;
constexpr const char *kHost = "bench.example";

std::string vector_of(const std::string &name) { return kvrl_test::vector_path("tls_bench/" + name); }

struct Pair {
    SSL *client = nullptr;
    SSL *server = nullptr;
    ~Pair() {
        SSL_release(client);
        SSL_release(server);
    }
};

struct Contexts {
    SSL_CTX *server = nullptr;
    SSL_CTX *client = nullptr;
    ~Contexts() {
        SSL_CTX_release(server);
        SSL_CTX_release(client);
    }
    bool make() {
        server = SSL_CTX_create(TLS_server_role_method());
        client = SSL_CTX_create(TLS_client_role_method());
        bool ok = server != nullptr && client != nullptr &&
                  SSL_CTX_use_certificate_file(server, vector_of("p256_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(server, vector_of("p256_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_load_verify_file_path(client, vector_of("p256_root.pem").c_str()) == 1;
        for (SSL_CTX *c : {server, client}) {
            ok = ok && SSL_CTX_control(c, 92, 0, const_cast<char *>("X25519")) == 1;
            ok = ok && SSL_CTX_set_tls13_suite_list(c, "TLS_AES_128_GCM_SHA256") == 1;
            ok = ok && (SSL_CTX_control(c, kModeAdd, kModeReleaseBuffers, nullptr) & kModeReleaseBuffers) != 0;
        }
        if (ok) {
            SSL_CTX_add_option_bits(server, SSL_OPTION_NO_TICKET);
            ok = SSL_CTX_set_ticket_count(server, 0) == 1;
            SSL_CTX_set_peer_verify(client, SSL_VERIFY_PEER, nullptr);
        }
        return ok;
    }
};

bool connect(const Contexts &ctx, Pair *p) {
    p->client = SSL_new(ctx.client);
    p->server = SSL_new(ctx.server);
    BIO *a = nullptr, *b = nullptr;
    if (p->client == nullptr || p->server == nullptr || BIO_new_pair(&a, 0, &b, 0) != 1) {
        return false;
    }
    SSL_set_client_role(p->client);
    SSL_set_server_role(p->server);
    SSL_set_bio_pair(p->client, a, a);
    SSL_set_bio_pair(p->server, b, b);
    if (SSL_control(p->client, kSetHostName, 0, const_cast<char *>(kHost)) != 1 ||
        SSL_set_expected_host(p->client, kHost) != 1) {
        return false;
    }
    int rc = -1, rs = -1;
    for (int turn = 0; turn < 20 && (rc != 1 || rs != 1); ++turn) {
        if (rc != 1) {
            rc = SSL_do_handshake(p->client);
        }
        if (rs != 1) {
            rs = SSL_do_handshake(p->server);
        }
    }
    return rc == 1 && rs == 1;
}

// The blocks live now whose place contains `where`.
size_t live_at(const char *where) {
    size_t n = 0;
    for (const auto &[ptr, b] : g_blocks) {
        n += b.where.find(where) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Every live block by place: shown when a count is off.
std::string breakdown() {
    std::map<std::string, std::pair<size_t, size_t>> by;
    for (const auto &[ptr, b] : g_blocks) {
        ++by[b.where].first;
        by[b.where].second += b.size;
    }
    std::string out;
    for (const auto &[where, t] : by) {
        out += "  " + std::to_string(t.first) + " blocks, " + std::to_string(t.second) + " bytes: " + where + "\n";
    }
    return out;
}

SSL_CONNECTION *conn(SSL *s) { return reinterpret_cast<SSL_CONNECTION *>(s); }

// Runs body with an idle pair whose every live block since its making is
// in g_blocks (those of the warming pair and the contexts are not).
template <class Body>
void with_idle_pair(Body body) {
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(note_alloc, note_resize, note_release));
        const kvrl_tag_item none[] = {{KVRL_TAG_END, 0}};
        ASSERT_EQ(0, o.iface()->vossik_init_task(o.iface(), none));
        struct CleanUp {
            kvrl_test::Opener &o;
            ~CleanUp() {
                g_recording = false;
                g_blocks.clear();
                o.iface()->vossik_cleanup_task(o.iface(), nullptr);
            }
        } clean_up{o};
        Contexts ctx;
        ASSERT_TRUE(ctx.make());
        {
            Pair warm;
            ASSERT_TRUE(connect(ctx, &warm));
        }
        g_blocks.clear();
        g_recording = true;
        Pair p;
        const bool connected = connect(ctx, &p);
        g_recording = false;
        ASSERT_TRUE(connected);
        body(p);
    });
}

// A TLS 1.3 record-layer instance owns its static IV and its per-record
// nonce as two buffers of the IV's length: an idle pair's four instances
// (each side's read and write) hold eight blocks there.
TEST(IdleMemory, ATls13InstanceOwnsItsIvAndItsNonce) {
    with_idle_pair([](Pair &p) {
        for (SSL *s : {p.client, p.server}) {
            SCOPED_TRACE(s == p.client ? "client" : "server");
            for (const KVRL_RECORD_LAYER *rl : {conn(s)->record_front.read_layer, conn(s)->record_front.write_layer}) {
                ASSERT_NE(nullptr, rl);
                ASSERT_EQ(size_t{12}, rl->iv_len);
                ASSERT_NE(nullptr, rl->iv);
                ASSERT_NE(nullptr, rl->nonce);
            }
        }
        EXPECT_EQ(size_t{8}, live_at("tls13_meth.cpp")) << breakdown();
        char buf[16];
        for (int i = 0; i < 3; ++i) {  // nonces worked out anew per record
            ASSERT_EQ(5, SSL_write(p.client, "hello", 5));
            ASSERT_EQ(5, SSL_read(p.server, buf, sizeof buf));
        }
    });
}

}  // namespace
