// CMP transactions per second: ir, ip, certConf and pkiconf between our
// client and our generic server, in process (through
// KVRL_CMP_CTX_server_perform) and over HTTP on loopback (one connection per
// transaction, kept from the ir to the certConf), protected by the
// password-based MAC at 1,024 iterations or by P-256 and RSA-2048
// signatures; and KVRL_CMP_validate_msg per second on a received ip of each
// kind.  No independent library on this
// machine speaks CMP, so there is no rival.
#include "bench/pki_support.h"
#include "bench/support.h"
#include "platform/host/exec.h"
#include "test/support/http_post_server.h"

#include <kovrel/asn1.h>
#include <kovrel/cmp.h>
#include <kovrel/crmf.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/vossik.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include "internal/cmp.h"

#include <string>

namespace {

// Shared by server and client. The array ends in a NUL that is not part of the secret, so callers
// pass sizeof - 1, which is 16.
const unsigned char kSecret[] = "benchmark secret";

// A key, a name and a self-signed certificate: subject and issuer are the same name and the key
// signs itself, with serial 1. It owns all three pointers and must not be copied, since both
// copies would release them; Setup builds its two in place.
struct Peer {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    X509_NAME *name = nullptr;
    Peer(bool rsa, const char *cn) : key(kvrl_bench::generate_key(rsa)), name(kvrl_bench::common_name(cn)) {
        cert = kvrl_bench::issue_cert(key, name, name, key, 1);
    }
    ~Peer() {
        X509_free(cert);
        EVP_PKEY_release(key);
        X509_NAME_free(name);
    }
};

// Serials of the certificates the server issues, counted over the whole process so that they
// differ between transactions and between benchmarks.
long g_serial = 100;

// The server's answer to an ir: issues a certificate for the public key and subject in the
// request's template, signed by the server's own key. The Peer arrives as the custom context that
// Setup registered.
KVRL_CMP_PKISI *on_cert_request(KVRL_CMP_SRV_CTX *srv, const KVRL_CMP_MSG *, int, const KVRL_CRMF_MSG *crm,
                                const X509_REQ *, X509 **certOut, KOVREL_SK **chainOut, KOVREL_SK **caPubs) {
    auto *server = static_cast<Peer *>(KVRL_CMP_SRV_CTX_get0_custom_ctx(srv));
    const KVRL_CRMF_CERTTEMPLATE *tmpl = KVRL_CRMF_MSG_get0_tmpl(crm);
    // Borrowed from the template inside the request, so it is not released here.
    EVP_PKEY *pub = X509_PUBKEY_get0(KVRL_CRMF_CERTTEMPLATE_get0_publicKey(tmpl));
    *certOut =
        kvrl_bench::issue_cert(pub, KVRL_CRMF_CERTTEMPLATE_get0_subject(tmpl), server->name, server->key, g_serial++);
    *chainOut = nullptr;
    *caPubs = nullptr;
    // Status "accepted", with no failure bits and no text.
    return kvrl_cmp_statusinfo_new(KVRL_CMP_PKISTATUS_accepted, 0, nullptr);
}

// Accepts each confirmation without looking at it, so the certConf step costs message handling and
// nothing more.
int on_certConf(KVRL_CMP_SRV_CTX *, const KVRL_CMP_MSG *, int, const ASN1_OCTET_STRING *, const KVRL_CMP_PKISI *) {
    return 1;
}

// The caller owns the returned store; here it goes straight to a set0 call, which takes it over.
// The store holds its own reference to cert. As each Peer's certificate is self-signed, it serves
// as its own trust anchor.
X509_STORE *store_of(X509 *cert) {
    X509_STORE *s = X509_STORE_new();
    X509_STORE_add_cert(s, cert);
    return s;
}

// One server and one client identity of a protection kind (0 MAC, 1 P-256,
// 2 RSA-2048).
struct Setup {
    int kind;
    Peer server;
    Peer client;
    // The key the client requests a certificate for. It is P-256 in all three kinds, so the kinds
    // differ in their protection and not in the enrolled key.
    EVP_PKEY *enrolled;
    KVRL_CMP_SRV_CTX *srv;
    explicit Setup(int k)
        : kind(k),
          server(k == 2, "bench server"),
          client(k == 2, "bench client"),
          enrolled(kvrl_bench::generate_key(false)),
          srv(KVRL_CMP_SRV_CTX_new(nullptr, nullptr)) {
        // The address of server is kept as the custom context, so this object must stay where it
        // is while srv exists. Certificate requests and certConf get handlers; the other callbacks
        // are left null.
        KVRL_CMP_SRV_CTX_init(srv, &server, on_cert_request, nullptr, nullptr, nullptr, on_certConf, nullptr);
        KVRL_CMP_CTX *sc = KVRL_CMP_SRV_CTX_get0_cmp_ctx(srv);
        KVRL_CMP_CTX_set1_cert(sc, server.cert);
        KVRL_CMP_CTX_set1_pkey(sc, server.key);
        KVRL_CMP_CTX_set0_trustedStore(sc, store_of(client.cert));
        if (kind == 0) {
            KVRL_CMP_CTX_set1_secretValue(sc, kSecret, sizeof(kSecret) - 1);
        }
    }
    // This body runs before the members are destroyed, so srv is gone before the server Peer it
    // points to.
    ~Setup() {
        KVRL_CMP_SRV_CTX_free(srv);
        EVP_PKEY_release(enrolled);
    }
    // Builds a fresh client context for one transaction, wired to call srv directly in process.
    // The caller frees it.
    KVRL_CMP_CTX *new_client() {
        KVRL_CMP_CTX *c = KVRL_CMP_CTX_new(nullptr, nullptr);
        if (kind == 0) {
            const unsigned char ref[] = "bench";
            KVRL_CMP_CTX_set1_secretValue(c, kSecret, sizeof(kSecret) - 1);
            KVRL_CMP_CTX_set1_referenceValue(c, ref, sizeof(ref) - 1);
            // With no client certificate to take a name from, the subject is given explicitly.
            KVRL_CMP_CTX_set1_subjectName(c, client.name);
        } else {
            KVRL_CMP_CTX_set1_cert(c, client.cert);
            KVRL_CMP_CTX_set1_pkey(c, client.key);
            KVRL_CMP_CTX_set0_trustedStore(c, store_of(server.cert));
        }
        // The set0 call below takes over a reference. Without this extra one, freeing the first
        // client would release the key that Setup and later clients still use.
        EVP_PKEY_add_ref(enrolled);
        KVRL_CMP_CTX_set0_newPkey(c, 1, enrolled);
        KVRL_CMP_CTX_set_transfer_cb(c, KVRL_CMP_CTX_server_perform);
        KVRL_CMP_CTX_set_transfer_cb_arg(c, srv);
        return c;
    }
};

const char *kind_name(int kind) { return kind == 0 ? "mac1024" : kind == 1 ? "p256" : "rsa2048"; }

// Keys and certificates are made once before the loop. Creating and freeing the client context is
// part of each timed transaction.
void transaction(benchmark::State &state) {
    Setup s(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        KVRL_CMP_CTX *c = s.new_client();
        // The certificate returned belongs to c and goes with it, so it is not freed here.
        X509 *cert = KVRL_CMP_exec_certreq(c, KVRL_CMP_PKIBODY_IR, nullptr);
        if (cert == nullptr) {
            state.SkipWithError("transaction failed");
            KVRL_CMP_CTX_free(c);
            // SkipWithError does not leave a range-for loop by itself.
            break;
        }
        KVRL_CMP_CTX_free(c);
    }
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    // A rate counter: the number of iterations divided by the elapsed time.
    state.counters["transactions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same transactions with the server behind HTTP on loopback.
void transaction_http(benchmark::State &state) {
    if (!kvrl_bench::sockets_ready()) {
        state.SkipWithError("no socket library");
        return;
    }
    Setup s(static_cast<int>(state.range(0)));
    // Declared after s, so it is destroyed first and its handler cannot outlive the Setup it
    // captures by reference.
    kvrl_test::HttpPostServer http(
        kvrl_bench::opened(),
        [&s](const kvrl_test::HttpPostServer::Bytes &body) {
            // Stays empty if decoding, processing or encoding fails, and the empty body is then
            // the reply.
            kvrl_test::HttpPostServer::Bytes out;
            // The decoder advances this pointer, so it is a separate variable from the start of
            // the body.
            const unsigned char *p = body.data();
            KVRL_CMP_MSG *req = d2i_KVRL_CMP_MSG(nullptr, &p, static_cast<long>(body.size()));
            KVRL_CMP_MSG *rsp = req != nullptr ? KVRL_CMP_SRV_process_request(s.srv, req) : nullptr;
            unsigned char *der = nullptr;
            const int n = rsp != nullptr ? i2d_KVRL_CMP_MSG(rsp, &der) : 0;
            if (n > 0) {
                out.assign(der, der + n);
            }
            KOVREL_free(der);
            KVRL_CMP_MSG_free(rsp);
            KVRL_CMP_MSG_free(req);
            return out;
        },
        "application/pkixcmp");
    for (auto _ : state) {
        KVRL_CMP_CTX *c = s.new_client();
        // new_client installed the in-process transfer; clearing it makes the context use its own
        // HTTP client.
        KVRL_CMP_CTX_set_transfer_cb(c, nullptr);
        KVRL_CMP_CTX_set_transfer_cb_arg(c, nullptr);
        KVRL_CMP_CTX_set1_server(c, "127.0.0.1");
        KVRL_CMP_CTX_set_serverPort(c, http.port());
        KVRL_CMP_CTX_set1_serverPath(c, "/pkix/");
        // Bounds the wait, so a missing reply ends as a failed transaction.
        KVRL_CMP_CTX_set_option(c, KVRL_CMP_OPT_MESSAGE_TIMEOUT, 20);
        X509 *cert = KVRL_CMP_exec_certreq(c, KVRL_CMP_PKIBODY_IR, nullptr);
        KVRL_CMP_CTX_free(c);
        if (cert == nullptr) {
            state.SkipWithError("transaction failed");
            break;
        }
    }
    ERR_clear_all();
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
    state.counters["transactions/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A received ip validated again and again by a client context that holds
// what the transaction gave it.
void validate(benchmark::State &state) {
    Setup s(static_cast<int>(state.range(0)));
    KVRL_CMP_CTX *c = s.new_client();
    // Building the ir with c itself leaves c in the state that the matching ip is checked against.
    KVRL_CMP_MSG *ir = kvrl_cmp_certreq_new(c, KVRL_CMP_PKIBODY_IR, nullptr);
    KVRL_CMP_MSG *ip = ir != nullptr ? KVRL_CMP_SRV_process_request(s.srv, ir) : nullptr;
    if (ip == nullptr) {
        state.SkipWithError("no ip");
    } else {
        // Each pass first drops the server certificate that an earlier validation stored in c. If
        // it were kept, later passes could reuse it and skip part of the work being measured.
        for (auto _ : state) {
            (void)kvrl_cmp_ctx_set1_validatedSrvCert(c, nullptr);
            if (KVRL_CMP_validate_msg(c, ip) != 1) {
                state.SkipWithError("validation failed");
                break;
            }
        }
    }
    ERR_clear_all();
    KVRL_CMP_MSG_free(ip);
    KVRL_CMP_MSG_free(ir);
    KVRL_CMP_CTX_free(c);
    state.SetLabel(kind_name(static_cast<int>(state.range(0))));
}

void register_all() {
    // DenseRange(0, 2) runs the benchmark with 0, 1 and 2, the protection kinds Setup takes.
    benchmark::RegisterBenchmark("cmp/ir_ip_certConf_pkiconf", transaction)
        ->DenseRange(0, 2)
        ->Unit(benchmark::kMillisecond);
    // The server runs on its own thread: real time is what a client sees.
    benchmark::RegisterBenchmark("cmp/ir_ip_certConf_pkiconf_http", transaction_http)
        ->DenseRange(0, 2)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("cmp/validate_msg", validate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
