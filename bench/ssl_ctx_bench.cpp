// What it costs to make the objects a TLS program makes before any byte
// moves: a context with the default cipher list, with and without a
// certificate and key read from files, and a connection made from a
// context and released; ours beside GnuTLS's credentials and priorities.
//
//   Context/<impl>/default      SSL_CTX_create + SSL_CTX_release, against
//                               gnutls_certificate_allocate_credentials +
//                               gnutls_priority_init("NORMAL") and their frees
//   Context/<impl>/p256_cert    the same with the ECDSA P-256 leaf and key read
//                               from PEM files (SSL_CTX_use_certificate_file,
//                               SSL_CTX_use_PrivateKey_file; GnuTLS's
//                               gnutls_certificate_set_x509_key_file)
//   Connection/<impl>/<role>    SSL_new + SSL_release on a prepared context,
//                               against gnutls_init + gnutls_priority_set +
//                               gnutls_credentials_set + gnutls_deinit
//
// Certificates: test/vectors/tls_bench (certtool).
#include "bench/support.h"

#include <kovrel/err.h>
#include <kovrel/ssl.h>

#include <gnutls/gnutls.h>

#include "bench/gnutls_pipe.h"

#include <string>

namespace {

// Times the building and tearing down of TLS contexts and connections in two libraries, without a
// handshake or a peer. main hands register_all to the shared driver, and each row it registers
// calls one of four benchmark functions with a single flag, for the certificate or for the server
// role. The context rows do all their work inside the timed loop, file reads included. The
// connection rows prepare one context, or one credentials and priority pair, before the loop and
// time only the session made from it. Both libraries load the same PEM leaf and key.
std::string vector_of(const std::string &name) { return std::string(KOVREL_BENCH_VECTORS) + "/tls_bench/" + name; }

// The path is joined on the first call and then kept, so calls inside a timed loop build no
// string, and the pointer from c_str() stays valid for the whole run.
const std::string &leaf() {
    static const std::string path = vector_of("p256_leaf.pem");
    return path;
}
const std::string &leaf_key() {
    static const std::string path = vector_of("p256_leaf.key");
    return path;
}

// ---- ours ----

bool load_cert(SSL_CTX *ctx) {
    // The key is read only once the certificate has loaded. On false the context still belongs to
    // the caller, which has to release it.
    return SSL_CTX_use_certificate_file(ctx, leaf().c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_use_PrivateKey_file(ctx, leaf_key().c_str(), SSL_FILETYPE_PEM) == 1;
}

void our_context(benchmark::State &state, bool with_cert) {
    (void)kvrl_bench::opened();
    for (auto _ : state) {
        SSL_CTX *ctx = SSL_CTX_create(TLS_server_role_method());
        // The order of the tests keeps load_cert from being called with a null context.
        if (ctx == nullptr || (with_cert && !load_cert(ctx))) {
            SSL_CTX_release(ctx);
            state.SkipWithError("context set-up failed");
            // SkipWithError only marks the row as failed; the loop has to be left explicitly.
            break;
        }
        benchmark::DoNotOptimize(ctx);
        SSL_CTX_release(ctx);
    }
    // Errors queued by the calls above are dropped here, outside the timing, so they don't carry
    // over into a later row.
    ERR_clear_all();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void our_connection(benchmark::State &state, bool server) {
    (void)kvrl_bench::opened();
    SSL_CTX *ctx = SSL_CTX_create(server ? TLS_server_role_method() : TLS_client_role_method());
    // Only the server role loads the certificate, once and before timing starts, so its file reads
    // don't count towards the connection.
    if (ctx == nullptr || (server && !load_cert(ctx))) {
        SSL_CTX_release(ctx);
        state.SkipWithError("context set-up failed");
        return;
    }
    for (auto _ : state) {
        SSL *s = SSL_new(ctx);
        if (s == nullptr) {
            state.SkipWithError("SSL_new failed");
            break;
        }
        benchmark::DoNotOptimize(s);
        SSL_release(s);
    }
    SSL_CTX_release(ctx);
    ERR_clear_all();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// ---- GnuTLS ----

void gnutls_context(benchmark::State &state, bool with_cert) {
    for (auto _ : state) {
        gnutls_certificate_credentials_t creds = nullptr;
        gnutls_priority_t prio = nullptr;
        // A failure is recorded in ok instead of leaving at once, so the frees below still run. If
        // the credentials are allocated but the priority fails, prio stays null and only creds is
        // freed.
        bool ok =
            gnutls_certificate_allocate_credentials(&creds) == 0 && gnutls_priority_init(&prio, "NORMAL", nullptr) == 0;
        // Without a certificate the condition is true before any file is touched.
        ok = ok && (!with_cert || gnutls_certificate_set_x509_key_file(creds, leaf().c_str(), leaf_key().c_str(),
                                                                       GNUTLS_X509_FMT_PEM) == 0);
        benchmark::DoNotOptimize(creds);
        benchmark::DoNotOptimize(prio);
        if (prio != nullptr) {
            gnutls_priority_deinit(prio);
        }
        if (creds != nullptr) {
            gnutls_certificate_free_credentials(creds);
        }
        // Tested after the frees, so a failing iteration gives back what it made before the loop
        // ends.
        if (!ok) {
            state.SkipWithError("GnuTLS set-up failed");
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void gnutls_connection(benchmark::State &state, bool server) {
    gnutls_certificate_credentials_t creds = nullptr;
    gnutls_priority_t prio = nullptr;
    // A client skips the key file test and goes on with empty credentials. Any failure here
    // bypasses the loop and falls through to the frees at the end.
    if (gnutls_certificate_allocate_credentials(&creds) != 0 || gnutls_priority_init(&prio, "NORMAL", nullptr) != 0 ||
        (server &&
         gnutls_certificate_set_x509_key_file(creds, leaf().c_str(), leaf_key().c_str(), GNUTLS_X509_FMT_PEM) != 0)) {
        state.SkipWithError("GnuTLS set-up failed");
    } else {
        for (auto _ : state) {
            gnutls_session_t s = nullptr;
            // The session keeps a pointer to creds, not a copy, so creds must outlive every
            // session and is freed only after the loop.
            if (gnutls_init(&s, server ? GNUTLS_SERVER : GNUTLS_CLIENT) != 0 || gnutls_priority_set(s, prio) != 0 ||
                gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, creds) != 0) {
                // s is still null if gnutls_init itself failed, but live if a later call did.
                if (s != nullptr) {
                    gnutls_deinit(s);
                }
                state.SkipWithError("GnuTLS session set-up failed");
                break;
            }
            benchmark::DoNotOptimize(s);
            gnutls_deinit(s);
        }
    }
    if (prio != nullptr) {
        gnutls_priority_deinit(prio);
    }
    if (creds != nullptr) {
        gnutls_certificate_free_credentials(creds);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void register_all() {
    gnutls_global_init();
    // With cert true, this pass registers Context/kovrel/p256_cert and Context/gnutls/p256_cert,
    // and the same flag reaches both functions as with_cert.
    for (const bool cert : {false, true}) {
        const std::string shape = cert ? "p256_cert" : "default";
        benchmark::RegisterBenchmark(("Context/kovrel/" + shape).c_str(), our_context, cert)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Context/gnutls/" + shape).c_str(), gnutls_context, cert)
            ->Unit(benchmark::kMicrosecond);
    }
    for (const bool server : {false, true}) {
        const std::string role = server ? "server" : "client";
        benchmark::RegisterBenchmark(("Connection/kovrel/" + role).c_str(), our_connection, server)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("Connection/gnutls/" + role).c_str(), gnutls_connection, server)
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char **argv) {
    kvrl_bench::matched_gnutls(argv);
    return kvrl_bench::main(argc, argv, register_all);
}
