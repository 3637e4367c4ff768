// Whole TLS 1.3 handshakes and bulk data between a client and a server in
// one process over an in-memory pair: ours (a BIO pair) beside GnuTLS's
// (push and pull functions over two byte queues).  Both clients verify the
// server's chain against its root and its name ("bench.example"); neither
// server issues session tickets in the full handshakes, so a handshake is
// the full exchange and nothing more.  Each GnuTLS side has one priority
// object for the row, as each of ours has one context.  GnuTLS runs on the
// units of our host forms (bench/gnutls_pipe.h) unless
// GNUTLS_CPUID_OVERRIDE is set (0: its own detection).  Certificates:
// test/vectors/tls_bench (certtool).
//
//   Handshake/<impl>/<group>_<certificate>   one handshake per iteration
//   Handshake/<impl>/tls12_<group>_p256      the same in TLS 1.2 (ECDHE-ECDSA)
//   Resumed/<impl>/<group>_p256              TLS 1.3 resumed with a ticket,
//                                            the server issuing a new one
//   ResumedNoTicket/<impl>/<group>_p256      the same, no new ticket
//   Bulk/<impl>/<suite>/16384                16 KiB written by the client,
//                                            read by the server
//   KeyUpdate/kovrel/<suite>/1024            a key update each way (the
//                                            client asks the server to
//                                            answer) and a 1 KiB record each
//                                            way under the new keys; no
//                                            GnuTLS row: it refuses a peer's
//                                            key updates after a few in a
//                                            row ("too many handshake
//                                            packets")
#include "bench/support.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <gnutls/gnutls.h>

#include "bench/gnutls_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr const char *kHost = "bench.example";
constexpr size_t kBulk = 16384;
constexpr size_t kUpdateRecord = 1024;

// The oldest error on the queue as text (the queue is left empty), for a
// failed set-up's message.
std::string first_error() {
    char buf[256];
    const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr);
    std::string text = e != 0 ? ERR_code_to_text(e, buf) : "no error queued";
    ERR_clear_all();
    return text;
}

std::string vector_of(const std::string &name) { return std::string(KOVREL_BENCH_VECTORS) + "/tls_bench/" + name; }

struct Shape {
    const char *name;
    const char *cert;          // file stem in tls_bench: <cert>_leaf.pem, _leaf.key, _root.pem
    const char *group;         // our group list
    const char *gnutls_group;  // GnuTLS's priority name
    bool tls12 = false;        // TLS 1.2 with ECDHE-ECDSA and AES-128-GCM (extended master secret)
};

constexpr Shape kShapes[] = {
    {"x25519_p256", "p256", "X25519", "GROUP-X25519"},
    {"x25519_rsa2048", "rsa2048", "X25519", "GROUP-X25519"},
    {"p256_p256", "p256", "P-256", "GROUP-SECP256R1"},
};

// TLS 1.2 full handshakes: ECDHE-ECDSA-AES128-GCM-SHA256 on both sides.
// In TLS 1.2 an ECDSA certificate's curve must be among the client's
// groups, so the X25519 row offers P-256 after it (X25519 is chosen).
constexpr Shape kTls12Shapes[] = {
    {"tls12_x25519_p256", "p256", "X25519:P-256", "GROUP-X25519:+GROUP-SECP256R1", true},
    {"tls12_p256_p256", "p256", "P-256", "GROUP-SECP256R1", true},
};
constexpr uint32_t kSetMaxVersion = 124;  // SSL_CTX_control: highest version

struct Suite {
    const char *name;
    const char *ours;
    const char *gnutls_cipher;
};

constexpr Suite kSuites[] = {
    {"aes128gcm", "TLS_AES_128_GCM_SHA256", "AES-128-GCM"},
    {"chacha20poly1305", "TLS_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305"},
};

// ---- ours ----

// A server and a client context for one certificate kind and group.
struct OurContexts {
    SSL_CTX *server = nullptr;
    SSL_CTX *client = nullptr;

    bool make(const Shape &shape, const char *suite, bool tickets = false) {
        server = SSL_CTX_create(TLS_server_role_method());
        client = SSL_CTX_create(TLS_client_role_method());
        if (server == nullptr || client == nullptr) {
            return false;
        }
        const std::string stem = shape.cert;
        bool ok = SSL_CTX_use_certificate_file(server, vector_of(stem + "_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(server, vector_of(stem + "_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_load_verify_file_path(client, vector_of(stem + "_root.pem").c_str()) == 1;
        for (SSL_CTX *c : {server, client}) {
            ok = ok && SSL_CTX_control(c, 92, 0, const_cast<char *>(shape.group)) == 1;
            ok = ok && (suite == nullptr || SSL_CTX_set_tls13_suite_list(c, suite) == 1);
            if (shape.tls12) {
                ok = ok && SSL_CTX_control(c, kSetMaxVersion, TLS1_2_VERSION, nullptr) == 1 &&
                     SSL_CTX_set_cipher_list(c, "ECDHE-ECDSA-AES128-GCM-SHA256") == 1;
            }
        }
        if (!tickets) {
            SSL_CTX_add_option_bits(server, SSL_OPTION_NO_TICKET);
        }
        SSL_CTX_set_peer_verify(client, SSL_VERIFY_PEER, nullptr);
        return ok;
    }
    ~OurContexts() {
        SSL_CTX_release(server);
        SSL_CTX_release(client);
    }
};

// One connection pair over a BIO pair, handshake run to its end.
struct OurPair {
    SSL *client = nullptr;
    SSL *server = nullptr;

    bool connect(const OurContexts &ctx, SSL_SESSION *resume = nullptr) {
        client = SSL_new(ctx.client);
        server = SSL_new(ctx.server);
        BIO *a = nullptr, *b = nullptr;
        if (client == nullptr || server == nullptr || BIO_new_pair(&a, 0, &b, 0) != 1) {
            return false;
        }
        if (resume != nullptr && SSL_install_session(client, resume) != 1) {
            return false;
        }
        SSL_set_client_role(client);
        SSL_set_server_role(server);
        SSL_set_bio_pair(client, a, a);
        SSL_set_bio_pair(server, b, b);
        if (SSL_control(client, 55, 0, const_cast<char *>(kHost)) != 1 || SSL_set_expected_host(client, kHost) != 1) {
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
        return rc == 1 && rs == 1;
    }
    // The server's ticket (it goes out with the server's first read) as
    // the client's session; null when none came.
    SSL_SESSION *ticket() {
        char c = 0;
        (void)SSL_read(server, &c, 1);
        (void)SSL_read(client, &c, 1);
        SSL_SESSION *ss = SSL_acquire_session(client);
        if (ss != nullptr && SSL_SESSION_holds_ticket(ss) != 1) {
            SSL_SESSION_release(ss);
            ss = nullptr;
        }
        return ss;
    }
    ~OurPair() {
        // A connection closed without close_notify would make its session
        // unresumable.
        if (client != nullptr && SSL_is_handshake_done(client) == 1) {
            SSL_shutdown(client);
        }
        SSL_release(client);
        SSL_release(server);
    }
};

void our_handshake(benchmark::State &state, const Shape *shape) {
    (void)kvrl_bench::opened();
    OurContexts ctx;
    if (!ctx.make(*shape, nullptr)) {
        state.SkipWithError(("set-up failed: " + first_error()).c_str());
        return;
    }
    for (auto _ : state) {
        OurPair p;
        if (!p.connect(ctx)) {
            state.SkipWithError(("handshake failed: " + first_error()).c_str());
            break;
        }
    }
    ERR_clear_all();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// A resumed row: the shape, and whether the server issues a new ticket in
// each resumed handshake (a server's default) or none.
struct Resumption {
    const Shape *shape;
    bool new_ticket;
};

// A resumed handshake with the ticket of a first, full one (psk_dhe_ke:
// the shape's group still gives a fresh key exchange).
void our_resumed_handshake(benchmark::State &state, const Resumption *r) {
    (void)kvrl_bench::opened();
    OurContexts ctx;
    SSL_SESSION *ticket = nullptr;
    if (ctx.make(*r->shape, nullptr, true)) {
        OurPair first;
        ticket = first.connect(ctx) ? first.ticket() : nullptr;
    }
    if (ticket != nullptr && !r->new_ticket) {
        SSL_CTX_set_ticket_count(ctx.server, 0);
    }
    if (ticket == nullptr) {
        state.SkipWithError(("set-up failed: " + first_error()).c_str());
        return;
    }
    for (auto _ : state) {
        OurPair p;
        if (!p.connect(ctx, ticket) || SSL_session_was_reused(p.client) != 1) {
            state.SkipWithError(("resumption failed: " + first_error()).c_str());
            break;
        }
    }
    SSL_SESSION_release(ticket);
    ERR_clear_all();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// An established X25519 pair of the suite; false (the row skipped) when
// it cannot be made.
bool established(benchmark::State &state, const Suite *suite, OurContexts &ctx, OurPair &p) {
    (void)kvrl_bench::opened();
    if (!ctx.make(kShapes[0], suite->ours) || !p.connect(ctx)) {
        state.SkipWithError(("set-up failed: " + first_error()).c_str());
        return false;
    }
    return true;
}

// Reads n bytes from a connection; false on an error or end of data.
bool read_all(SSL *s, unsigned char *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const int r = SSL_read(s, out + got, int(n - got));
        if (r <= 0) {
            return false;
        }
        got += size_t(r);
    }
    return true;
}

void our_bulk(benchmark::State &state, const Suite *suite) {
    OurContexts ctx;
    OurPair p;
    if (!established(state, suite, ctx, p)) {
        return;
    }
    std::vector<unsigned char> data(kBulk, 0x5a), back(kBulk);
    for (auto _ : state) {
        if (SSL_write(p.client, data.data(), int(kBulk)) != int(kBulk)) {
            state.SkipWithError("write failed");
            break;
        }
        if (!read_all(p.server, back.data(), kBulk)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(back[0]);
    }
    ERR_clear_all();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulk));
}

// The client updates its keys and asks the server to update too; each
// side's KeyUpdate goes out with its 1 KiB record, and each side changes
// both its write and its read keys once per iteration.
void our_key_update(benchmark::State &state, const Suite *suite) {
    OurContexts ctx;
    OurPair p;
    if (!established(state, suite, ctx, p)) {
        return;
    }
    std::vector<unsigned char> data(kUpdateRecord, 0x5a), back(kUpdateRecord);
    for (auto _ : state) {
        if (SSL_key_update(p.client, 1) != 1 ||
            SSL_write(p.client, data.data(), int(kUpdateRecord)) != int(kUpdateRecord) ||
            !read_all(p.server, back.data(), kUpdateRecord) ||
            SSL_write(p.server, data.data(), int(kUpdateRecord)) != int(kUpdateRecord) ||
            !read_all(p.client, back.data(), kUpdateRecord)) {
            state.SkipWithError(("key update failed: " + first_error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(back[0]);
    }
    ERR_clear_all();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// ---- GnuTLS ----

using kvrl_bench::End;
using kvrl_bench::Pipe;

// Credentials and a priority object per side, made once for a row and
// shared by its sessions, as each of our sides shares one context.
struct GnutlsCreds {
    gnutls_certificate_credentials_t server = nullptr;
    gnutls_certificate_credentials_t client = nullptr;
    gnutls_priority_t server_priority = nullptr;
    gnutls_priority_t client_priority = nullptr;
    std::string priority;

    bool make(const Shape &shape, const char *cipher) {
        const std::string stem = shape.cert;
        priority =
            std::string(shape.tls12 ? "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+AES-128-GCM"
                                    : "NORMAL:-VERS-ALL:+VERS-TLS1.3") +
            ":-GROUP-ALL:+" + shape.gnutls_group;
        if (cipher != nullptr) {
            priority += std::string(":-CIPHER-ALL:+") + cipher;
        }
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

struct GnutlsPair {
    Pipe c2s, s2c;
    End cend{&s2c, &c2s}, send{&c2s, &s2c};
    gnutls_session_t client = nullptr;
    gnutls_session_t server = nullptr;

    // With a ticket key the server takes tickets and, unless new_ticket is
    // false, issues one; with session data the client resumes.
    bool connect(const GnutlsCreds &creds, const gnutls_datum_t *ticket_key = nullptr,
                 const gnutls_datum_t *resume = nullptr, bool new_ticket = true) {
        const unsigned no_tickets = ticket_key != nullptr ? 0 : GNUTLS_NO_TICKETS;
        const unsigned no_send = new_ticket ? 0 : GNUTLS_NO_AUTO_SEND_TICKET;
        if (gnutls_init(&client, GNUTLS_CLIENT | no_tickets) != 0 ||
            gnutls_init(&server, GNUTLS_SERVER | no_tickets | no_send) != 0) {
            return false;
        }
        if (ticket_key != nullptr && gnutls_session_ticket_enable_server(server, ticket_key) != 0) {
            return false;
        }
        if (resume != nullptr && gnutls_session_set_data(client, resume->data, resume->size) != 0) {
            return false;
        }
        bool ok = gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, creds.client) == 0 &&
                  gnutls_credentials_set(server, GNUTLS_CRD_CERTIFICATE, creds.server) == 0 &&
                  gnutls_server_name_set(client, GNUTLS_NAME_DNS, kHost, std::strlen(kHost)) == 0;
        gnutls_session_set_verify_cert(client, kHost, 0);
        for (auto [sess, end, prio] :
             {std::tuple{client, &cend, creds.client_priority}, std::tuple{server, &send, creds.server_priority}}) {
            ok = ok && gnutls_priority_set(sess, prio) == 0;
            gnutls_transport_set_ptr(sess, end);
            gnutls_transport_set_push_function(sess, kvrl_bench::gnutls_pipe_push);
            gnutls_transport_set_pull_function(sess, kvrl_bench::gnutls_pipe_pull);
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
        return ok && rc == 0 && rs == 0;
    }
    ~GnutlsPair() {
        gnutls_deinit(client);
        gnutls_deinit(server);
    }
};

void gnutls_handshake_row(benchmark::State &state, const Shape *shape) {
    GnutlsCreds creds;
    if (!creds.make(*shape, nullptr)) {
        state.SkipWithError("GnuTLS set-up failed");
        return;
    }
    for (auto _ : state) {
        GnutlsPair p;
        if (!p.connect(creds)) {
            state.SkipWithError("GnuTLS handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The same with GnuTLS on both sides: the client's session data after the
// server's ticket, then resumed handshakes with it.
void gnutls_resumed_handshake(benchmark::State &state, const Resumption *r) {
    GnutlsCreds creds;
    gnutls_datum_t key{nullptr, 0}, session{nullptr, 0};
    bool ready = creds.make(*r->shape, nullptr) && gnutls_session_ticket_key_generate(&key) == 0;
    if (ready) {
        GnutlsPair first;
        ready = first.connect(creds, &key);
        // The ticket follows the handshake: the server's first record send
        // pushes it, the client's receive takes it (a receive that handled
        // the ticket alone answers "again").
        char c = 'x';
        ready = ready && gnutls_record_send(first.server, &c, 1) == 1;
        ssize_t got = GNUTLS_E_AGAIN;
        for (int turn = 0; ready && turn < 4 && got == GNUTLS_E_AGAIN; ++turn) {
            got = gnutls_record_recv(first.client, &c, 1);
        }
        ready = ready && got == 1 && gnutls_session_get_data2(first.client, &session) == 0;
    }
    if (!ready) {
        state.SkipWithError("GnuTLS set-up failed");
    } else {
        for (auto _ : state) {
            GnutlsPair p;
            if (!p.connect(creds, &key, &session, r->new_ticket) || gnutls_session_is_resumed(p.client) == 0) {
                state.SkipWithError("GnuTLS resumption failed");
                break;
            }
        }
        state.SetItemsProcessed(int64_t(state.iterations()));
    }
    gnutls_free(session.data);
    gnutls_free(key.data);
}

void gnutls_bulk(benchmark::State &state, const Suite *suite) {
    GnutlsCreds creds;
    GnutlsPair p;
    if (!creds.make(kShapes[0], suite->gnutls_cipher) || !p.connect(creds)) {
        state.SkipWithError("GnuTLS set-up failed");
        return;
    }
    std::vector<unsigned char> data(kBulk, 0x5a), back(kBulk);
    for (auto _ : state) {
        if (gnutls_record_send(p.client, data.data(), kBulk) != ssize_t(kBulk)) {
            state.SkipWithError("GnuTLS write failed");
            break;
        }
        size_t got = 0;
        while (got < kBulk) {
            const ssize_t n = gnutls_record_recv(p.server, back.data() + got, kBulk - got);
            if (n <= 0) {
                break;
            }
            got += size_t(n);
        }
        if (got != kBulk) {
            state.SkipWithError("GnuTLS read failed");
            break;
        }
        benchmark::DoNotOptimize(back[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulk));
}

constexpr Resumption kResumptions[] = {
    {&kShapes[0], true},
    {&kShapes[2], true},
    {&kShapes[0], false},
    {&kShapes[2], false},
};

// A fixed count of handshakes on request (KVRL_BENCH_ITERATIONS), for
// bench/qemu_profile.py's difference of two runs.
void register_handshake(const Shape &s) {
    kvrl_bench::fixed_iterations(
        benchmark::RegisterBenchmark((std::string("Handshake/kovrel/") + s.name).c_str(), our_handshake, &s)
            ->Unit(benchmark::kMicrosecond));
    kvrl_bench::fixed_iterations(
        benchmark::RegisterBenchmark((std::string("Handshake/gnutls/") + s.name).c_str(), gnutls_handshake_row, &s)
            ->Unit(benchmark::kMicrosecond));
}

void register_all() {
    gnutls_global_init();
    for (const Shape &s : kShapes) {
        register_handshake(s);
    }
    for (const Shape &s : kTls12Shapes) {
        register_handshake(s);
    }
    // Resumed with a ticket: X25519 and P-256 (the ECDSA certificate is
    // not used again), the server issuing a new ticket each time
    // (`Resumed`) or none (`ResumedNoTicket`).
    for (const Resumption &r : kResumptions) {
        const std::string row = std::string(r.new_ticket ? "Resumed" : "ResumedNoTicket");
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((row + "/kovrel/" + r.shape->name).c_str(), our_resumed_handshake, &r)
                ->Unit(benchmark::kMicrosecond));
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((row + "/gnutls/" + r.shape->name).c_str(), gnutls_resumed_handshake, &r)
                ->Unit(benchmark::kMicrosecond));
    }
    for (const Suite &s : kSuites) {
        benchmark::RegisterBenchmark((std::string("Bulk/kovrel/") + s.name + "/16384").c_str(), our_bulk, &s);
        benchmark::RegisterBenchmark((std::string("Bulk/gnutls/") + s.name + "/16384").c_str(), gnutls_bulk, &s);
    }
    for (const Suite &s : kSuites) {
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((std::string("KeyUpdate/kovrel/") + s.name + "/1024").c_str(), our_key_update,
                                         &s)
                ->Unit(benchmark::kMicrosecond));
    }
}

}  // namespace

int main(int argc, char **argv) {
    kvrl_bench::matched_gnutls(argv);
    return kvrl_bench::main(argc, argv, register_all);
}
