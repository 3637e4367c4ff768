// Whole DTLS 1.2 handshakes and record throughput between a client and a
// server in one process, over in-memory datagram pairs that keep each
// datagram whole: ours a datagram BIO pair, GnuTLS's push and pull functions
// over two queues of datagrams.  Both sides use a 1400-byte MTU; neither
// server asks for the cookie exchange nor issues tickets, so a handshake is
// the full exchange once.  Both clients verify the server's chain and name
// ("bench.example").  GnuTLS runs without its processor extensions (as every
// rival does here).  Certificates: test/vectors/tls_bench (certtool).
//
//   DtlsHandshake/<impl>/<group>_<certificate>   one handshake per iteration
//   DtlsRecord/<impl>/<suite>/1024               one 1 KiB record written
//                                                by the client, read by the
//                                                server
#include "bench/support.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <gnutls/dtls.h>
#include <gnutls/gnutls.h>

#include "bench/gnutls_pipe.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Both clients send or check this name: ours through SSL_set_expected_host, GnuTLS's through its
// server name and gnutls_session_set_verify_cert. The leaf certificates therefore have to carry
// it, or every handshake row fails.
constexpr const char *kHost = "bench.example";
constexpr size_t kRecord = 1024;
constexpr int kMtu = 1400;
// Command numbers for the control calls: kSetMtu goes to SSL_control on each connection, the other
// three to SSL_CTX_control on each context.
constexpr long kSetMinVersion = 123, kSetMaxVersion = 124, kSetMtu = 17, kSetGroups = 92;
constexpr uint64_t kOptNoMtuQuery = 0x1000;

// Takes the oldest queued error for the message, then empties the queue so that a later failure
// does not report what this one left behind. The text is copied out of buf before buf goes out of
// scope.
std::string first_error() {
    char buf[256];
    const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, nullptr, nullptr, nullptr);
    std::string text = e != 0 ? ERR_code_to_text(e, buf) : "no error queued";
    ERR_clear_all();
    return text;
}

std::string vector_of(const std::string &name) { return std::string(KOVREL_BENCH_VECTORS) + "/tls_bench/" + name; }

// One handshake row. The cipher suite is spelled twice, as one name for ours and as key exchange
// plus cipher for GnuTLS's priority string, and the two spellings have to mean the same suite for
// the rows to compare.
struct Shape {
    const char *name;
    const char *cert;           // file stem in tls_bench
    const char *suite;          // our suite
    const char *gnutls_kx;      // GnuTLS's key exchange
    const char *gnutls_cipher;  // and cipher
};

// The record rows use entry 0 for their certificate, so it has to stay an ECDSA one: both entries
// of kSuites are ECDHE-ECDSA suites.
constexpr Shape kShapes[] = {
    {"x25519_p256", "p256", "ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA", "AES-128-GCM"},
    {"x25519_rsa2048", "rsa2048", "ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA", "AES-128-GCM"},
};

// One record row. It has no key exchange of its own for GnuTLS; gnutls_record takes that from
// kShapes[0].
struct Suite {
    const char *name;
    const char *ours;
    const char *gnutls_cipher;
};

constexpr Suite kSuites[] = {
    {"aes128gcm", "ECDHE-ECDSA-AES128-GCM-SHA256", "AES-128-GCM"},
    {"chacha20poly1305", "ECDHE-ECDSA-CHACHA20-POLY1305", "CHACHA20-POLY1305"},
};

// ---- ours ----

struct OurContexts {
    // Both contexts belong to this struct. When make fails half way, what it has created stays
    // here for the destructor to release.
    SSL_CTX *server = nullptr;
    SSL_CTX *client = nullptr;

    // The suite is a separate argument because the record rows combine the certificate of
    // kShapes[0] with a suite from kSuites, while the handshake rows pass the shape's own.
    bool make(const Shape &shape, const char *suite) {
        server = SSL_CTX_create(DTLS_server_role_method());
        client = SSL_CTX_create(DTLS_client_role_method());
        if (server == nullptr || client == nullptr) {
            return false;
        }
        const std::string stem = shape.cert;
        // For the stem "p256" the server loads p256_leaf.pem and p256_leaf.key, and the client
        // trusts p256_root.pem. The first failure leaves ok false, which skips the checked
        // settings below.
        bool ok = SSL_CTX_use_certificate_file(server, vector_of(stem + "_leaf.pem").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(server, vector_of(stem + "_leaf.key").c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_load_verify_file_path(client, vector_of(stem + "_root.pem").c_str()) == 1;
        for (SSL_CTX *c : {server, client}) {
            // X25519 comes first and is the group of the key exchange. In TLS 1.2 the group list
            // also covers the curve of an ECDSA certificate's key, so P-256 has to stay listed for
            // the p256 leaf.
            ok = ok && SSL_CTX_control(c, kSetGroups, 0, const_cast<char *>("X25519:P-256")) == 1;
            ok = ok && SSL_CTX_set_cipher_list(c, suite) == 1;
            // Equal minimum and maximum leave DTLS 1.2 as the one version to negotiate.
            ok = ok && SSL_CTX_control(c, kSetMinVersion, DTLS1_2_VERSION, nullptr) != 0;
            ok = ok && SSL_CTX_control(c, kSetMaxVersion, DTLS1_2_VERSION, nullptr) != 0;
            SSL_CTX_add_option_bits(c, kOptNoMtuQuery);
        }
        SSL_CTX_add_option_bits(server, SSL_OPTION_NO_TICKET);
        // With SSL_VERIFY_PEER a chain that does not lead to the loaded root fails the client's
        // handshake, so connect reports it without a check of its own.
        SSL_CTX_set_peer_verify(client, SSL_VERIFY_PEER, nullptr);
        return ok;
    }
    ~OurContexts() {
        SSL_CTX_release(server);
        SSL_CTX_release(client);
    }
};

struct OurPair {
    SSL *client = nullptr;
    SSL *server = nullptr;

    // Call this once on a fresh pair: it overwrites both pointers without releasing what they
    // held. After a failure the destructor still releases whatever was created.
    bool connect(const OurContexts &ctx) {
        client = SSL_new(ctx.client);
        server = SSL_new(ctx.server);
        BIO *a = nullptr, *b = nullptr;
        // The BIO pair is made last in this condition, so no BIO exists yet when either SSL object
        // is missing.
        if (client == nullptr || server == nullptr || BIO_new_datagram_pair(&a, 0, &b, 0) != 1) {
            return false;
        }
        SSL_set_client_role(client);
        SSL_set_server_role(server);
        // Each side reads and writes through its own end of the pair, so what one sends the other
        // receives. Nothing here frees a or b afterwards; the ends are left to the SSL objects.
        SSL_set_bio_pair(client, a, a);
        SSL_set_bio_pair(server, b, b);
        if (SSL_control(client, kSetMtu, kMtu, nullptr) == 0 || SSL_control(server, kSetMtu, kMtu, nullptr) == 0 ||
            SSL_set_expected_host(client, kHost) != 1) {
            return false;
        }
        int rc = -1, rs = -1;
        // One thread plays both sides, so each call goes as far as the datagrams at hand allow.
        // Turn 1: ClientHello, then the server's flight. Turn 2: the client's key exchange and
        // Finished, then the server's Finished, which makes rs 1. Turn 3: the client reads that
        // and rc becomes 1. The limit of 20 ends a handshake that makes no progress.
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
    ~OurPair() {
        SSL_release(client);
        SSL_release(server);
    }
};

// The contexts, with their files, are loaded once outside the timing. Each iteration covers
// creating the pair, the handshake and, as p leaves scope inside the loop body, its release.
void our_handshake(benchmark::State &state, const Shape *shape) {
    (void)kvrl_bench::opened();
    OurContexts ctx;
    if (!ctx.make(*shape, shape->suite)) {
        state.SkipWithError(("set-up failed: " + first_error()).c_str());
        return;
    }
    for (auto _ : state) {
        OurPair p;
        if (!p.connect(ctx)) {
            state.SkipWithError(("handshake failed: " + first_error()).c_str());
            // Google Benchmark needs an explicit break here: SkipWithError alone does not leave a
            // range-for loop.
            break;
        }
    }
    ERR_clear_all();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void our_record(benchmark::State &state, const Suite *suite) {
    (void)kvrl_bench::opened();
    OurContexts ctx;
    // Declared after ctx so that it is destroyed first, and the connections go before their
    // contexts.
    OurPair p;
    if (!ctx.make(kShapes[0], suite->ours) || !p.connect(ctx)) {
        state.SkipWithError(("set-up failed: " + first_error()).c_str());
        return;
    }
    std::vector<unsigned char> data(kRecord, 0x5a), back(kRecord);
    for (auto _ : state) {
        // A 1024-byte record fits one datagram: with AES-128-GCM it takes 13 bytes of header, 8 of
        // explicit nonce and 16 of tag, 1061 in all against the MTU of 1400. Reading it back at
        // once keeps datagrams from piling up in the pair.
        if (SSL_write(p.client, data.data(), int(kRecord)) != int(kRecord) ||
            SSL_read(p.server, back.data(), int(kRecord)) != int(kRecord)) {
            state.SkipWithError(("record lost: " + first_error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(back[0]);
    }
    ERR_clear_all();
    // The payload counts once per iteration, although the time covers both its encryption and its
    // decryption.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}

// ---- GnuTLS ----

using kvrl_bench::dgram_pull;
using kvrl_bench::dgram_pull_timeout;
using kvrl_bench::dgram_push;
using kvrl_bench::DgramEnd;
using kvrl_bench::Queue;

struct GnutlsCreds {
    gnutls_certificate_credentials_t server = nullptr;
    gnutls_certificate_credentials_t client = nullptr;
    std::string priority;

    bool make(const Shape &shape, const char *cipher) {
        const std::string stem = shape.cert;
        // NORMAL is stripped category by category and refilled with what the row needs. For
        // kShapes[0] the string ends in "-KX-ALL:+ECDHE-ECDSA:-CIPHER-ALL:+AES-128-GCM". The
        // groups stand in the same order as in OurContexts.
        priority = std::string("NORMAL:-VERS-ALL:+VERS-DTLS1.2:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-KX-ALL:+") +
                   shape.gnutls_kx + ":-CIPHER-ALL:+" + cipher;
        // The first three calls return 0 on success, but the trust file call returns the number of
        // certificates it loaded, so 1 means exactly the one root.
        return gnutls_certificate_allocate_credentials(&server) == 0 &&
               gnutls_certificate_allocate_credentials(&client) == 0 &&
               gnutls_certificate_set_x509_key_file(server, vector_of(stem + "_leaf.pem").c_str(),
                                                    vector_of(stem + "_leaf.key").c_str(), GNUTLS_X509_FMT_PEM) == 0 &&
               gnutls_certificate_set_x509_trust_file(client, vector_of(stem + "_root.pem").c_str(),
                                                      GNUTLS_X509_FMT_PEM) == 1;
    }
    ~GnutlsCreds() {
        gnutls_certificate_free_credentials(server);
        gnutls_certificate_free_credentials(client);
    }
};

struct GnutlsPair {
    Queue c2s, s2c;
    // The two ends name the queues in opposite order, so that one side's outgoing queue is the
    // other's incoming one. They point into this very object, so a GnutlsPair must not be copied
    // or moved once made.
    DgramEnd cend{&s2c, &c2s}, send{&c2s, &s2c};
    gnutls_session_t client = nullptr;
    gnutls_session_t server = nullptr;

    bool connect(const GnutlsCreds &creds) {
        // GNUTLS_NONBLOCK makes a handshake call return GNUTLS_E_AGAIN when no datagram is
        // waiting, which lets one thread alternate between the sides.
        const unsigned flags = GNUTLS_DATAGRAM | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS;
        if (gnutls_init(&client, GNUTLS_CLIENT | flags) != 0 || gnutls_init(&server, GNUTLS_SERVER | flags) != 0) {
            return false;
        }
        bool ok = gnutls_credentials_set(client, GNUTLS_CRD_CERTIFICATE, creds.client) == 0 &&
                  gnutls_credentials_set(server, GNUTLS_CRD_CERTIFICATE, creds.server) == 0 &&
                  gnutls_server_name_set(client, GNUTLS_NAME_DNS, kHost, std::strlen(kHost)) == 0;
        // This puts the check of chain and name inside gnutls_handshake, so a bad certificate
        // comes back as an error code in the loop below.
        gnutls_session_set_verify_cert(client, kHost, 0);
        for (auto [sess, end] : {std::pair{client, &cend}, std::pair{server, &send}}) {
            ok = ok && gnutls_priority_set_direct(sess, creds.priority.c_str(), nullptr) == 0;
            gnutls_dtls_set_mtu(sess, kMtu);
            gnutls_transport_set_ptr(sess, end);
            gnutls_transport_set_push_function(sess, dgram_push);
            gnutls_transport_set_pull_function(sess, dgram_pull);
            // With a pull function of its own, a DTLS session also needs a matching timeout
            // function, since GnuTLS waits for datagrams through it.
            gnutls_transport_set_pull_timeout_function(sess, dgram_pull_timeout);
        }
        int rc = GNUTLS_E_AGAIN, rs = GNUTLS_E_AGAIN;
        // If a setting failed, ok is false and the loop never starts; rc and rs then keep
        // GNUTLS_E_AGAIN.
        for (int turn = 0; ok && turn < 20 && (rc != 0 || rs != 0); ++turn) {
            if (rc != 0) {
                rc = gnutls_handshake(client);
            }
            if (rs != 0) {
                rs = gnutls_handshake(server);
            }
            // Any result other than done or GNUTLS_E_AGAIN ends the loop at the end of its turn,
            // before the limit of 20 is reached.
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
    if (!creds.make(*shape, shape->gnutls_cipher)) {
        state.SkipWithError("GnuTLS set-up failed");
        return;
    }
    // As in our_handshake the credentials are shared, while session set-up, including the parsing
    // of the priority string, is timed with the handshake.
    for (auto _ : state) {
        GnutlsPair p;
        if (!p.connect(creds)) {
            state.SkipWithError("GnuTLS handshake failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void gnutls_record(benchmark::State &state, const Suite *suite) {
    GnutlsCreds creds;
    GnutlsPair p;
    if (!creds.make(kShapes[0], suite->gnutls_cipher) || !p.connect(creds)) {
        state.SkipWithError("GnuTLS set-up failed");
        return;
    }
    std::vector<unsigned char> data(kRecord, 0x5a), back(kRecord);
    for (auto _ : state) {
        // The casts keep the comparison signed, so a negative GnuTLS error code counts as a lost
        // record just like a short one.
        if (gnutls_record_send(p.client, data.data(), kRecord) != ssize_t(kRecord) ||
            gnutls_record_recv(p.server, back.data(), kRecord) != ssize_t(kRecord)) {
            state.SkipWithError("GnuTLS record lost");
            break;
        }
        benchmark::DoNotOptimize(back[0]);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRecord));
}

void register_all() {
    gnutls_global_init();
    // The rows receive the address of s, which stays valid when they run later because kShapes and
    // kSuites have static storage.
    for (const Shape &s : kShapes) {
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((std::string("DtlsHandshake/kovrel/") + s.name).c_str(), our_handshake, &s)
                ->Unit(benchmark::kMicrosecond));
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark((std::string("DtlsHandshake/gnutls/") + s.name).c_str(), gnutls_handshake_row,
                                         &s)
                ->Unit(benchmark::kMicrosecond));
    }
    for (const Suite &s : kSuites) {
        benchmark::RegisterBenchmark((std::string("DtlsRecord/kovrel/") + s.name + "/1024").c_str(), our_record, &s);
        benchmark::RegisterBenchmark((std::string("DtlsRecord/gnutls/") + s.name + "/1024").c_str(), gnutls_record, &s);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // This has to come before gnutls_global_init, which register_all calls, hence a main written
    // out here in place of KVRL_BENCH_MAIN.
    kvrl_bench::matched_gnutls(argv);
    return kvrl_bench::main(argc, argv, register_all);
}
