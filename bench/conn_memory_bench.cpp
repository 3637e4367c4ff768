// What an established connection costs in memory: ours beside GnuTLS's,
// a client and a server in one process over an in-memory pair, counted by
// the same allocator hooks.  The program replaces the C library's malloc
// family with counting wrappers, so every block of both libraries (ours
// come from the opener's pool, which takes them from malloc one by one) is
// counted by its usable size, the same way on both sides.
//
//   ConnMemory/<impl>/<shape>          one row per library and shape:
//     idle_heap_per_pair   heap held per established, idle pair (client
//                          and server), the transport's rings left out
//     peak_heap_per_pair   the heap's peak during one pair's handshake
//                          above what was held before it, rings left out
//     rss_1000_pairs_kib   resident memory added by 1,000 idle pairs
//                          (rings included: 2 x 17,408 bytes a pair on
//                          both sides, touched as far as they were used)
//     idle_blocks_per_pair blocks held per idle pair (what a per-block
//                          header costs), the rings' left out
//   <impl>: kovrel, kovrel_release (mode bit 0x10, release buffers when
//   empty, on both contexts), gnutls (at its defaults: the processor
//   features it detects, one priority object a side as ours share one
//   context a side), gnutls_aesni_masked (x86-64 only: GnuTLS restarted
//   with only the extensions our host forms use, SSSE3 and PCLMUL, for the
//   comparison on the same units).
//   <shape>: tls13_p256 (X25519, ECDSA P-256), tls13_rsa2048 (X25519,
//   RSA-2048 with PSS), tls12_rsa2048 (TLS 1.2 ECDHE-RSA, X25519),
//   dtls12_p256 (DTLS 1.2 ECDHE-ECDSA, X25519, MTU 1400, no cookie
//   exchange; datagram pairs on both sides, GnuTLS's a queue of datagrams
//   each way), tls13_p256_busy (tls13_p256 that has carried a 16 KiB and
//   a 1 KiB record each way before it idles; its peak counts them too);
//   AES-128-GCM throughout; the client verifies the chain and
//   the name; no tickets.
//   ConnMemory/kovrel/quic_p256: our QUIC client channel and the server
//   channel it makes, below the API, X25519 with the ECDSA P-256
//   certificate, ALPN "h3", the client verifying the chain, no tickets
//   (AES-128-GCM is the suite both offer first); each side an engine and a
//   port of its own, made once for the row, on a UDP socket bound to
//   127.0.0.1 (the kernel's socket buffers are no heap: rings_per_pair is
//   0).  GnuTLS has no QUIC: the row stands beside tls13_p256.
//
// Memory does not depend on the machine's load: one iteration a row.
// Every row runs in a process of its own (run_isolated), so that what one
// row's allocators keep does not count in the next.
#include "bench/support.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <gnutls/dtls.h>
#include <gnutls/gnutls.h>

#include "bench/gnutls_pipe.h"

#include "bench/quic_side.h"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

// ---- the counting allocator ----

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *__libc_memalign(size_t, size_t);
}

namespace {

// Word-sized counters: a 32-bit build has no lock-free 64-bit atomics
// (they would need libatomic), and a word holds what this program makes.
std::atomic<long> g_live{0};
std::atomic<long> g_peak{0};
std::atomic<long> g_blocks{0};

void counted(void *p) {
    if (p != nullptr) {
        g_blocks.fetch_add(1, std::memory_order_relaxed);
        const long now =
            g_live.fetch_add(static_cast<long>(malloc_usable_size(p))) + static_cast<long>(malloc_usable_size(p));
        long peak = g_peak.load(std::memory_order_relaxed);
        while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
        }
    }
}

void uncounted(void *p) {
    if (p != nullptr) {
        g_blocks.fetch_sub(1, std::memory_order_relaxed);
        g_live.fetch_sub(static_cast<long>(malloc_usable_size(p)));
    }
}

}  // namespace

extern "C" {

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    counted(p);
    return p;
}

void *calloc(size_t n, size_t m) {
    void *p = __libc_calloc(n, m);
    counted(p);
    return p;
}

void *realloc(void *old, size_t n) {
    const long before = old != nullptr ? static_cast<long>(malloc_usable_size(old)) : 0;
    void *p = __libc_realloc(old, n);
    if (p != nullptr || n == 0) {
        g_live.fetch_sub(before);
        if (old != nullptr) {
            g_blocks.fetch_sub(1, std::memory_order_relaxed);
        }
        counted(p);
    }
    return p;
}

void free(void *p) {
    uncounted(p);
    __libc_free(p);
}

void *memalign(size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    counted(p);
    return p;
}

void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void **out, size_t align, size_t n) {
    void *p = memalign(align, n);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}

void *valloc(size_t n) { return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n); }

void *pvalloc(size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return memalign(page, (n + page - 1) / page * page);
}

}  // extern "C"

namespace {

long long live() { return g_live.load(); }

// The peak from now on is counted from what is held now.
long long restart_peak() {
    const long long now = live();
    g_peak.store(now);
    return now;
}

long long peak() { return g_peak.load(); }

long long blocks() { return g_blocks.load(); }

long rss_kib() {
    long pages = 0, resident = 0;
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return 0;
    }
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
        resident = 0;
    }
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

constexpr const char *kHost = "bench.example";
constexpr int kIdlePairs = 1000;
constexpr size_t kRing = 17408;  // the BIO pair's default ring, per direction
constexpr uint32_t kSetMaxVersion = 124;
constexpr uint32_t kModeAdd = 33;
constexpr uint32_t kModeReleaseBuffers = 0x10;

std::string vector_of(const std::string &name) { return std::string(KOVREL_BENCH_VECTORS) + "/tls_bench/" + name; }

std::string first_error() {
    char buf[256];
    const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr);
    std::string text = e != 0 ? ERR_code_to_text(e, buf) : "no error queued";
    ERR_clear_all();
    return text;
}

struct Shape {
    const char *name;
    const char *cert;
    bool tls12;               // TLS 1.2, or with dtls DTLS 1.2
    const char *tls12_suite;  // ours
    const char *gnutls_kx;    // GnuTLS's key exchange for (D)TLS 1.2
    bool dtls = false;
    bool busy = false;  // carries kBusyRecords each way before it idles
};

constexpr Shape kShapes[] = {
    {"tls13_p256", "p256", false, nullptr, nullptr},
    {"tls13_rsa2048", "rsa2048", false, nullptr, nullptr},
    {"tls12_rsa2048", "rsa2048", true, "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA"},
    {"dtls12_p256", "p256", true, "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA", true},
    {"tls13_p256_busy", "p256", false, nullptr, nullptr, false, true},
};
// The traffic of a busy pair, each way, before it idles: a full record,
// then one more under the same keys (an AES-GCM key on the table GHASH
// holds its tables from the message after 16 KiB).
constexpr size_t kBusyRecords[] = {16384, 1024};
unsigned char g_busy_out[16384], g_busy_in[16384];
constexpr int kMtu = 1400;
constexpr uint32_t kSetMinVersion = 123, kSetMtu = 17;
constexpr uint64_t kOptNoMtuQuery = 0x1000;

// What one pair of a library holds, made and measured the same way for
// both: contexts made first, then pairs one after the other.
// Plain data: a row's child process writes it whole through a pipe.
struct Figures {
    long long transport = 0;         // the rings and their objects, per pair
    long long transport_blocks = 0;  // the blocks they take
    long long idle = 0;
    long long idle_blocks = 0;  // blocks held per idle pair, the rings' left out
    long long peak = 0;
    long rss = 0;
    char error[256] = "";  // empty when the row ran
};

void report(benchmark::State &state, const Figures &f) {
    state.counters["idle_heap_per_pair"] = benchmark::Counter(static_cast<double>(f.idle));
    state.counters["idle_blocks_per_pair"] = benchmark::Counter(static_cast<double>(f.idle_blocks));
    state.counters["peak_heap_per_pair"] = benchmark::Counter(static_cast<double>(f.peak));
    state.counters["rss_1000_pairs_kib"] = benchmark::Counter(static_cast<double>(f.rss));
    state.counters["rings_per_pair"] = benchmark::Counter(static_cast<double>(f.transport));
}

void fail(Figures *f, const std::string &why) { std::snprintf(f->error, sizeof f->error, "%s", why.c_str()); }

// Runs the measurement with make(i) building and connecting pair i (true
// on success) and drop() releasing them all; transport(&n) makes and frees
// one bare transport and returns the bytes it held (n: its blocks).
template <class Make, class Drop, class Transport>
bool measure(Make make, Drop drop, Transport transport, Figures *f) {
    f->transport = transport(&f->transport_blocks);
    // A first pair warms what a process makes once (error strings, method
    // tables, the curve's tables); the second one's handshake is measured.
    if (!make(0)) {
        return false;
    }
    long long before = restart_peak();
    if (!make(1)) {
        return false;
    }
    f->peak = peak() - before - f->transport;
    drop();
    malloc_trim(0);
    before = live();
    const long long held_blocks = blocks();
    const long rss_before = rss_kib();
    for (int i = 0; i < kIdlePairs; ++i) {
        if (!make(i)) {
            return false;
        }
    }
    f->idle = (live() - before) / kIdlePairs - f->transport;
    f->idle_blocks = (blocks() - held_blocks) / kIdlePairs - f->transport_blocks;
    f->rss = rss_kib() - rss_before;
    drop();
    malloc_trim(0);
    return true;
}

// ---- ours ----

struct OurContexts {
    SSL_CTX *server = nullptr;
    SSL_CTX *client = nullptr;

    bool make(const Shape &shape, bool release) {
        server = SSL_CTX_create(shape.dtls ? DTLS_server_role_method() : TLS_server_role_method());
        client = SSL_CTX_create(shape.dtls ? DTLS_client_role_method() : TLS_client_role_method());
        dtls = shape.dtls;
        if (server == nullptr || client == nullptr) {
            return false;
        }
        const std::string stem = shape.cert;
        bool ok = SSL_CTX_use_certificate_file(server, vector_of(stem + "_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(server, vector_of(stem + "_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_load_verify_file_path(client, vector_of(stem + "_root.pem").c_str()) == 1;
        for (SSL_CTX *c : {server, client}) {
            ok = ok && SSL_CTX_control(c, 92, 0, const_cast<char *>(shape.dtls ? "X25519:P-256" : "X25519")) == 1;
            ok = ok && SSL_CTX_set_tls13_suite_list(c, "TLS_AES_128_GCM_SHA256") == 1;
            if (shape.dtls) {
                ok = ok && SSL_CTX_control(c, kSetMinVersion, DTLS1_2_VERSION, nullptr) != 0 &&
                     SSL_CTX_control(c, kSetMaxVersion, DTLS1_2_VERSION, nullptr) != 0 &&
                     SSL_CTX_set_cipher_list(c, shape.tls12_suite) == 1;
                SSL_CTX_add_option_bits(c, kOptNoMtuQuery);
            } else if (shape.tls12) {
                ok = ok && SSL_CTX_control(c, kSetMaxVersion, TLS1_2_VERSION, nullptr) == 1 &&
                     SSL_CTX_set_cipher_list(c, shape.tls12_suite) == 1;
            }
            if (release) {
                ok = ok && (SSL_CTX_control(c, kModeAdd, kModeReleaseBuffers, nullptr) & kModeReleaseBuffers) != 0;
            }
        }
        // No tickets, as GnuTLS's sessions are made (GNUTLS_NO_TICKETS): with
        // the option alone a TLS 1.3 server still sends its two stateful
        // tickets.
        SSL_CTX_add_option_bits(server, SSL_OPTION_NO_TICKET);
        ok = ok && SSL_CTX_set_ticket_count(server, 0) == 1;
        SSL_CTX_set_peer_verify(client, SSL_VERIFY_PEER, nullptr);
        busy = shape.busy;
        return ok;
    }
    ~OurContexts() {
        SSL_CTX_release(server);
        SSL_CTX_release(client);
    }
    bool dtls = false;
    bool busy = false;
};

int new_pair(bool dtls, BIO **a, BIO **b) {
    return dtls ? BIO_new_datagram_pair(a, 0, b, 0) : BIO_new_pair(a, 0, b, 0);
}

struct OurPair {
    SSL *client = nullptr;
    SSL *server = nullptr;

    bool connect(const OurContexts &ctx) {
        client = SSL_new(ctx.client);
        server = SSL_new(ctx.server);
        BIO *a = nullptr, *b = nullptr;
        if (client == nullptr || server == nullptr || new_pair(ctx.dtls, &a, &b) != 1) {
            return false;
        }
        SSL_set_client_role(client);
        SSL_set_server_role(server);
        SSL_set_bio_pair(client, a, a);
        SSL_set_bio_pair(server, b, b);
        if (SSL_control(client, 55, 0, const_cast<char *>(kHost)) != 1 || SSL_set_expected_host(client, kHost) != 1) {
            return false;
        }
        if (ctx.dtls &&
            (SSL_control(client, kSetMtu, kMtu, nullptr) == 0 || SSL_control(server, kSetMtu, kMtu, nullptr) == 0)) {
            return false;
        }
        int rc = -1, rs = -1;
        for (int turn = 0; turn < 20 && (rc != 1 || rs != 1); ++turn) {
            if (rc != 1) {
                rc = SSL_do_handshake(client);
            }
            if (rs != 1) {
                rs = SSL_do_handshake(server);
            }
        }
        if (rc != 1 || rs != 1) {
            return false;
        }
        for (size_t len : kBusyRecords) {
            if (ctx.busy && (!carry(client, server, len) || !carry(server, client, len))) {
                return false;
            }
        }
        return true;
    }
    static bool carry(SSL *from, SSL *to, size_t len) {
        size_t n = 0;
        if (SSL_write_sized(from, g_busy_out, len, &n) != 1 || n != len) {
            return false;
        }
        for (size_t got = 0; got < len; got += n) {
            if (SSL_read_sized(to, g_busy_in, len - got, &n) != 1) {
                return false;
            }
        }
        return true;
    }
    void release() {
        SSL_release(client);
        SSL_release(server);
        client = server = nullptr;
    }
};

void ours(const Shape *shape, bool release, Figures *f) {
    {
        OurContexts ctx;
        std::vector<OurPair> pairs(kIdlePairs);
        bool ok = ctx.make(*shape, release);
        ok = ok && measure([&](int i) { return pairs[size_t(i)].connect(ctx); },
                           [&] {
                               for (OurPair &p : pairs) {
                                   p.release();
                               }
                           },
                           [&](long long *n) {
                               const long long before = live(), blocks_before = blocks();
                               BIO *a = nullptr, *b = nullptr;
                               if (new_pair(shape->dtls, &a, &b) != 1) {
                                   return 0LL;
                               }
                               const long long held = live() - before;
                               *n = blocks() - blocks_before;
                               BIO_free(a);
                               BIO_free(b);
                               return held;
                           },
                           f);
        if (!ok) {
            fail(f, "set-up or handshake failed: " + first_error());
        }
    }
    ERR_clear_all();
}

// ---- ours, QUIC ----

using kvrl_bench::choose_h3;
using kvrl_bench::free_channel;
using kvrl_bench::kAlpn;
using kvrl_bench::loopback;
using QuicSide = kvrl_bench::Side;

struct QuicPair {
    QUIC_CHANNEL *client = nullptr;
    QUIC_CHANNEL *server = nullptr;

    bool connect(SSL_CTX *cctx, QuicSide &cside, QuicSide &sside, const BIO_ADDR *to) {
        SSL *tls = SSL_new(cctx);
        client = tls != nullptr ? kvrl_quic_port_create_outgoing(cside.port, tls) : nullptr;
        if (client == nullptr) {
            SSL_release(tls);
            return false;
        }
        if (kvrl_quic_channel_set_peer_addr(client, to) != 1 || kvrl_quic_channel_begin(client) != 1) {
            return false;
        }
        // Bounded by time, not by turns: a datagram lost on a loaded
        // machine comes again only after the probe timeout.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            cside.tick();
            sside.tick();
            if (server == nullptr) {
                server = kvrl_quic_port_pop_incoming(sside.port);
            }
            if (server != nullptr && kvrl_quic_channel_is_handshake_complete(client) &&
                kvrl_quic_channel_is_handshake_complete(server)) {
                return true;
            }
        }
        return false;
    }
    void release() {
        free_channel(client);
        free_channel(server);
        client = server = nullptr;
    }
};

void ours_quic(const Shape *, bool, Figures *f) {
    if (!kvrl_bench::sockets_ready()) {
        fail(f, "no socket library");
        return;
    }
    {
        SSL_CTX *sctx = SSL_CTX_create(TLS_server_role_method());
        SSL_CTX *cctx = SSL_CTX_create(TLS_client_role_method());
        bool ok = sctx != nullptr && cctx != nullptr &&
                  SSL_CTX_use_certificate_file(sctx, vector_of("p256_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(sctx, vector_of("p256_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_load_verify_file_path(cctx, vector_of("p256_root.pem").c_str()) == 1 &&
                  SSL_CTX_set_alpn_offer(cctx, kAlpn, sizeof kAlpn) == 0;
        for (SSL_CTX *c : {sctx, cctx}) {
            ok = ok && SSL_CTX_control(c, 92, 0, const_cast<char *>("X25519")) == 1;
        }
        if (ok) {
            SSL_CTX_set_alpn_choose_callback(sctx, choose_h3, nullptr);
            SSL_CTX_add_option_bits(sctx, SSL_OPTION_NO_TICKET);
            SSL_CTX_set_peer_verify(cctx, SSL_VERIFY_PEER, nullptr);
        }
        int failed_at = -1;
        {
            QuicSide sside, cside;
            ok = ok && sside.open(sctx, true) && cside.open(cctx, false);
            BIO_ADDR *to = ok ? loopback(sside.udp_port) : nullptr;
            std::vector<QuicPair> pairs(kIdlePairs);
            ok = ok && measure(
                           [&](int i) {
                               failed_at = i;
                               return pairs[size_t(i)].connect(cctx, cside, sside, to);
                           },
                           [&] {
                               for (QuicPair &p : pairs) {
                                   p.release();
                               }
                           },
                           [](long long *) { return 0LL; }, f);
            for (QuicPair &p : pairs) {
                p.release();
            }
            BIO_ADDR_free(to);
        }
        SSL_CTX_release(sctx);
        SSL_CTX_release(cctx);
        if (!ok) {
            fail(f, "set-up or the handshake of pair " + std::to_string(failed_at) + " failed: " + first_error());
        }
    }
    ERR_clear_all();
}

// ---- GnuTLS ----

using kvrl_bench::End;
using kvrl_bench::Pipe;

// One priority object a side, made once as our contexts are, and the
// credentials; GnuTLS runs with the processor features it detected.
struct GnutlsCreds {
    gnutls_certificate_credentials_t server = nullptr;
    gnutls_certificate_credentials_t client = nullptr;
    gnutls_priority_t server_priority = nullptr;
    gnutls_priority_t client_priority = nullptr;
    bool dtls = false;
    bool busy = false;

    bool make(const Shape &shape) {
        const std::string stem = shape.cert;
        dtls = shape.dtls;
        busy = shape.busy;
        std::string priority = shape.tls12 ? std::string(shape.dtls ? "NORMAL:-VERS-ALL:+VERS-DTLS1.2:-KX-ALL:+"
                                                                    : "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+") +
                                                 shape.gnutls_kx
                                           : std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3");
        priority += shape.dtls ? ":-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CIPHER-ALL:+AES-128-GCM"
                               : ":-GROUP-ALL:+GROUP-X25519:-CIPHER-ALL:+AES-128-GCM";
        return gnutls_priority_init(&server_priority, priority.c_str(), nullptr) == 0 &&
               gnutls_priority_init(&client_priority, priority.c_str(), nullptr) == 0 &&
               gnutls_certificate_allocate_credentials(&server) == 0 &&
               gnutls_certificate_allocate_credentials(&client) == 0 &&
               gnutls_certificate_set_x509_key_file(server, vector_of(stem + "_leaf.pem").c_str(),
                                                    vector_of(stem + "_leaf.key").c_str(), GNUTLS_X509_FMT_PEM) == 0 &&
               gnutls_certificate_set_x509_trust_file(client, vector_of(stem + "_root.pem").c_str(),
                                                      GNUTLS_X509_FMT_PEM) == 1;
    }
    ~GnutlsCreds() {
        gnutls_certificate_free_credentials(server);
        gnutls_certificate_free_credentials(client);
        if (server_priority != nullptr) {
            gnutls_priority_deinit(server_priority);
        }
        if (client_priority != nullptr) {
            gnutls_priority_deinit(client_priority);
        }
    }
};

using kvrl_bench::dgram_pull;
using kvrl_bench::dgram_pull_timeout;
using kvrl_bench::dgram_push;
using kvrl_bench::DgramEnd;
using kvrl_bench::Queue;

// Rings as big as the BIO pair's, held for the pair's life as ours are
// (for DTLS, queues of datagrams).
struct GnutlsPair {
    std::unique_ptr<Pipe> c2s, s2c;
    End cend{}, send{};
    std::unique_ptr<Queue> dc2s, ds2c;
    DgramEnd dcend{}, dsend{};
    gnutls_session_t client = nullptr;
    gnutls_session_t server = nullptr;

    static std::unique_ptr<Pipe> ring() {
        auto p = std::make_unique<Pipe>();
        p->bytes.reserve(kRing);
        return p;
    }

    bool connect(const GnutlsCreds &creds) {
        const bool dtls = creds.dtls;
        if (dtls) {
            dc2s = std::make_unique<Queue>();
            ds2c = std::make_unique<Queue>();
            dcend = DgramEnd{ds2c.get(), dc2s.get()};
            dsend = DgramEnd{dc2s.get(), ds2c.get()};
        } else {
            c2s = ring();
            s2c = ring();
            cend = End{s2c.get(), c2s.get()};
            send = End{c2s.get(), s2c.get()};
        }
        const unsigned flags = GNUTLS_NO_TICKETS | (dtls ? GNUTLS_DATAGRAM | GNUTLS_NONBLOCK : 0);
        if (gnutls_init(&client, GNUTLS_CLIENT | flags) != 0 || gnutls_init(&server, GNUTLS_SERVER | flags) != 0) {
            return false;
        }
        bool ok = gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, creds.client) == 0 &&
                  gnutls_credentials_set(server, GNUTLS_CRD_CERTIFICATE, creds.server) == 0 &&
                  gnutls_server_name_set(client, GNUTLS_NAME_DNS, kHost, std::strlen(kHost)) == 0;
        gnutls_session_set_verify_cert(client, kHost, 0);
        for (auto [sess, end, dend, prio] : {std::tuple{client, &cend, &dcend, creds.client_priority},
                                             std::tuple{server, &send, &dsend, creds.server_priority}}) {
            ok = ok && gnutls_priority_set(sess, prio) == 0;
            if (dtls) {
                gnutls_dtls_set_mtu(sess, kMtu);
                gnutls_transport_set_ptr(sess, dend);
                gnutls_transport_set_push_function(sess, dgram_push);
                gnutls_transport_set_pull_function(sess, dgram_pull);
                gnutls_transport_set_pull_timeout_function(sess, dgram_pull_timeout);
            } else {
                gnutls_transport_set_ptr(sess, end);
                gnutls_transport_set_push_function(sess, kvrl_bench::gnutls_pipe_push);
                gnutls_transport_set_pull_function(sess, kvrl_bench::gnutls_pipe_pull);
            }
        }
        int rc = GNUTLS_E_AGAIN, rs = GNUTLS_E_AGAIN;
        for (int turn = 0; ok && turn < 20 && (rc != 0 || rs != 0); ++turn) {
            if (rc != 0) {
                rc = gnutls_handshake(client);
            }
            if (rs != 0) {
                rs = gnutls_handshake(server);
            }
            ok = (rc == 0 || rc == GNUTLS_E_AGAIN) && (rs == 0 || rs == GNUTLS_E_AGAIN);
        }
        if (!ok || rc != 0 || rs != 0) {
            return false;
        }
        for (size_t len : kBusyRecords) {
            if (creds.busy && (!carry(client, server, len) || !carry(server, client, len))) {
                return false;
            }
        }
        return true;
    }
    static bool carry(gnutls_session_t from, gnutls_session_t to, size_t len) {
        if (gnutls_record_send(from, g_busy_out, len) != ssize_t(len)) {
            return false;
        }
        for (size_t got = 0; got < len;) {
            const ssize_t n = gnutls_record_recv(to, g_busy_in, len - got);
            if (n <= 0) {
                return false;
            }
            got += size_t(n);
        }
        return true;
    }
    void release() {
        if (client != nullptr) {
            gnutls_deinit(client);
        }
        if (server != nullptr) {
            gnutls_deinit(server);
        }
        client = server = nullptr;
        c2s.reset();
        s2c.reset();
        dc2s.reset();
        ds2c.reset();
    }
};

void gnutls(const Shape *shape, bool, Figures *f) {
    {
        GnutlsCreds creds;
        std::vector<GnutlsPair> pairs(kIdlePairs);
        bool ok = creds.make(*shape);
        ok = ok && measure([&](int i) { return pairs[size_t(i)].connect(creds); },
                           [&] {
                               for (GnutlsPair &p : pairs) {
                                   p.release();
                               }
                           },
                           [&](long long *n) {
                               const long long before = live(), blocks_before = blocks();
                               if (shape->dtls) {
                                   auto a = std::make_unique<Queue>();
                                   auto b = std::make_unique<Queue>();
                                   *n = blocks() - blocks_before;
                                   return live() - before;
                               }
                               auto a = GnutlsPair::ring();
                               auto b = GnutlsPair::ring();
                               *n = blocks() - blocks_before;
                               return live() - before;
                           },
                           f);
        if (!ok) {
            fail(f, "GnuTLS set-up or handshake failed");
        }
    }
}

// ---- the rows, each in a process of its own ----

using RowFn = void (*)(const Shape *, bool, Figures *);

struct Row {
    std::string name;
    RowFn fn;
    const Shape *shape;
    bool release;
    bool masked;  // GnuTLS with its AES-NI form masked off (loaded so)
};

std::vector<Row> &rows() {
    static std::vector<Row> all;
    return all;
}

constexpr const char *kRowFlag = "--kvrl_conn_row=";

// Runs a row in a child forked from this process before any row ran, so
// that a row measures the same alone as among others: the library's block
// cache keeps the blocks an earlier row freed (counted as live), and
// GnuTLS and the C library keep theirs.  A masked row's child starts the
// program afresh with the mask set, as GnuTLS reads it when loaded, and
// runs that one row.
Figures run_isolated(const Row &row, char *self) {
    Figures f;
    int fds[2];
    if (pipe(fds) != 0) {
        fail(&f, "no pipe");
        return f;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (row.masked) {
            setenv("GNUTLS_CPUID_OVERRIDE", kvrl_bench::kGnutlsMatched, 1);
            const std::string flag = kRowFlag + row.name + "," + std::to_string(fds[1]);
            char *argv[] = {self, const_cast<char *>(flag.c_str()), nullptr};
            execv("/proc/self/exe", argv);
            fail(&f, "cannot restart the program");
        } else {
            row.fn(row.shape, row.release, &f);
        }
        const ssize_t n = write(fds[1], &f, sizeof f);
        _exit(n == ssize_t(sizeof f) ? 0 : 1);
    }
    close(fds[1]);
    Figures got;
    size_t have = 0;
    for (ssize_t n = 1; pid > 0 && n > 0 && have < sizeof got; have += size_t(n > 0 ? n : 0)) {
        n = read(fds[0], reinterpret_cast<char *>(&got) + have, sizeof got - have);
    }
    close(fds[0]);
    int status = 0;
    if (pid > 0) {
        waitpid(pid, &status, 0);
    }
    if (have != sizeof got) {
        fail(&got, pid > 0 ? "the row's process ended without figures" : "no process for the row");
    }
    return got;
}

char *g_self = nullptr;

void run_row(benchmark::State &state, const Row *row) {
    for (auto _ : state) {
        const Figures f = run_isolated(*row, g_self);
        if (f.error[0] != '\0') {
            state.SkipWithError(f.error);
            break;
        }
        report(state, f);
    }
}

void add_row(const std::string &impl, const Shape *shape, RowFn fn, bool release, bool masked = false) {
    rows().push_back(
        {"ConnMemory/" + impl + "/" + (shape != nullptr ? shape->name : "quic_p256"), fn, shape, release, masked});
}

void make_rows() {
    for (const Shape &s : kShapes) {
        add_row("kovrel", &s, ours, false);
        add_row("kovrel_release", &s, ours, true);
        add_row("gnutls", &s, gnutls, false);
#if defined(__x86_64__)
        add_row("gnutls_aesni_masked", &s, gnutls, false, true);
#endif
    }
    add_row("kovrel", nullptr, ours_quic, false);
}

void register_all() {
    for (const Row &r : rows()) {
        benchmark::RegisterBenchmark(r.name.c_str(), run_row, &r)->Iterations(1);
    }
}

// The child of a masked row: "--kvrl_conn_row=<row>,<fd>".
int masked_child(const char *arg) {
    const std::string spec = arg;
    const size_t comma = spec.rfind(',');
    const std::string name = spec.substr(0, comma);
    const int fd = std::atoi(spec.c_str() + comma + 1);
    Figures f;
    const auto row = std::find_if(rows().begin(), rows().end(), [&](const Row &r) { return r.name == name; });
    if (comma == std::string::npos || row == rows().end()) {
        fail(&f, "no row " + name);
    } else {
        (void)kvrl_bench::opened();
        gnutls_global_init();
        row->fn(row->shape, row->release, &f);
    }
    return write(fd, &f, sizeof f) == ssize_t(sizeof f) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    make_rows();
    g_self = argv[0];
    if (argc == 2 && std::strncmp(argv[1], kRowFlag, std::strlen(kRowFlag)) == 0) {
        return masked_child(argv[1] + std::strlen(kRowFlag));
    }
    gnutls_global_init();
    return kvrl_bench::main(argc, argv, register_all);
}
