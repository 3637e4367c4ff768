// Time stamping per token: TS_RESP_create_response and
// TS_RESP_verify_response (signature, chain and ESS check, then the
// TSTInfo checks) for an RSA-2048 and a P-256 signer of the test vectors
// (test/vectors/ts, made by certtool), beside a bare PKCS7_sign_ex and
// PKCS7_verify of the same TSTInfo bytes (without and with the signer's
// chain), so the time-stamp layer's own share shows.  No peer has a
// time-stamp call to measure.
#include "bench/support.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs7.h>
#include <kovrel/pkey.h>
#include <kovrel/ts.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#include <string>
#include <vector>

namespace {

// The name is joined as it stands, so a caller may add the extension afterwards: path_of("tsa") +
// ".key" ends in "/ts/tsa.key", while "ca.pem" is passed whole.
std::string path_of(const char *name) { return std::string(KOVREL_BENCH_VECTORS) + "/ts/" + name; }

// Returns a certificate the caller has to free, or null when the file does not open or holds no
// PEM certificate.
X509 *load_cert(const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    X509 *x = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return x;
}

EVP_PKEY *load_key(const std::string &path) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    EVP_PKEY *k = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    return k;
}

// Stands in for the clock through TS_RESP_CTX_set_time_cb, so each token carries the same time and
// its encoding does not vary from run to run. Returning 1 reports that a time was supplied.
int fixed_time(TS_RESP_CTX *, void *, int64_t *sec, long *usec) {
    *sec = 1798634096;
    *usec = 0;
    return 1;
}

// A responder for one signer and the DER of one request.
struct Setup {
    // The destructor frees these handles, so a Setup is handed on by reference; a copy would free
    // them a second time.
    TS_RESP_CTX *ctx = nullptr;
    std::vector<unsigned char> request;
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    X509_STORE *store = nullptr;

    // Does all the work that must stay out of the timings: loads the signer, puts the CA in the
    // store, configures the responder, and encodes a request it will accept. Build a Setup before
    // the benchmark loop.
    explicit Setup(const char *signer) {
        cert = load_cert(path_of(signer) + ".pem");
        key = load_key(path_of(signer) + ".key");
        store = X509_STORE_new();
        X509 *ca = load_cert(path_of("ca.pem"));
        X509_STORE_add_cert(store, ca);
        // The store keeps its own reference, so the local one is dropped here.
        X509_free(ca);
        ctx = TS_RESP_CTX_new();
        TS_RESP_CTX_set_signer_cert(ctx, cert);
        TS_RESP_CTX_set_signer_key(ctx, key);
        ASN1_OBJECT *policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1", 1);
        TS_RESP_CTX_set_def_policy(ctx, policy);
        ASN1_OBJECT_free(policy);
        // The request's imprint below names SHA-256 as well; a responder turns down a digest it
        // has not been told to accept, so the two must change together.
        TS_RESP_CTX_add_md(ctx, EVP_sha256());
        TS_RESP_CTX_set_time_cb(ctx, fixed_time, nullptr);
        TS_REQ *req = TS_REQ_new();
        TS_REQ_set_version(req, 1);
        TS_MSG_IMPRINT *imp = TS_MSG_IMPRINT_new();
        X509_ALGOR *alg = X509_ALGOR_new();
        X509_ALGOR_set_md(alg, EVP_sha256());
        TS_MSG_IMPRINT_set_algo(imp, alg);
        X509_ALGOR_free(alg);
        // Only a digest travels in a request, so no message is hashed here. The 32 bytes match
        // SHA-256's output size, which the imprint's length has to agree with.
        unsigned char digest[32] = {0};
        TS_MSG_IMPRINT_set_msg(imp, digest, sizeof(digest));
        TS_REQ_set_msg_imprint(req, imp);
        TS_MSG_IMPRINT_free(imp);
        // Asks for the signer's certificate inside the token; BM_Verify supplies no certificates
        // of its own and relies on finding it there.
        TS_REQ_set_cert_req(req, 1);
        unsigned char *der = nullptr;
        const int n = i2d_TS_REQ(req, &der);
        // With der null on entry the encoder allocates the buffer, hence the copy and the
        // KOVREL_free. If encoding fails, request stays empty.
        if (n > 0) {
            request.assign(der, der + n);
            KOVREL_free(der);
        }
        TS_REQ_free(req);
    }
    ~Setup() {
        TS_RESP_CTX_free(ctx);
        X509_free(cert);
        EVP_PKEY_release(key);
        X509_STORE_free(store);
    }
    // Reading uses up a memory BIO, so each call wraps the request anew. The BIO reads the
    // vector's bytes in place, and the caller frees the response.
    TS_RESP *respond() const {
        BIO *in = BIO_new_mem_buf(request.data(), static_cast<int>(request.size()));
        TS_RESP *r = TS_RESP_create_response(ctx, in);
        BIO_free(in);
        return r;
    }
};

void BM_Create(benchmark::State &state, const char *signer) {
    Setup s(signer);
    for (auto _ : state) {
        TS_RESP *r = s.respond();
        // A response can exist without a token, as when the request is rejected, so both are
        // checked before the iteration counts.
        if (r == nullptr || TS_RESP_get_token(r) == nullptr) {
            state.SkipWithError("no token");
            TS_RESP_free(r);
            break;
        }
        TS_RESP_free(r);
    }
}

void BM_Verify(benchmark::State &state, const char *signer) {
    Setup s(signer);
    TS_RESP *r = s.respond();
    // The decoder moves the pointer it is given, so it gets a local copy.
    const unsigned char *p = s.request.data();
    TS_REQ *req = d2i_TS_REQ(nullptr, &p, static_cast<long>(s.request.size()));
    for (auto _ : state) {
        TS_VERIFY_CTX *v = TS_REQ_to_TS_VERIFY_CTX(req, nullptr);
        TS_VERIFY_CTX_add_flags(v, TS_VFY_SIGNATURE);
        // The set0 call hands one reference to the context, and TS_VERIFY_CTX_free drops it at the
        // end of the iteration. Without this extra reference the first pass would free the store
        // that later passes and the destructor still use.
        X509_STORE_up_ref(s.store);
        TS_VERIFY_CTX_set0_store(v, s.store);
        const int ok = TS_RESP_verify_response(v, r);
        TS_VERIFY_CTX_free(v);
        if (ok != 1) {
            state.SkipWithError("not verified");
            break;
        }
    }
    TS_REQ_free(req);
    TS_RESP_free(r);
}

// The same TSTInfo bytes signed and verified by PKCS#7 alone.
std::vector<unsigned char> tst_bytes(const Setup &s) {
    // The TSTInfo belongs to the response, so it is encoded before the response is freed. On
    // failure the result is empty.
    TS_RESP *r = s.respond();
    unsigned char *der = nullptr;
    const int n = r != nullptr ? i2d_TS_TST_INFO(TS_RESP_get_tst_info(r), &der) : 0;
    std::vector<unsigned char> out;
    if (n > 0) {
        out.assign(der, der + n);
        KOVREL_free(der);
    }
    TS_RESP_free(r);
    return out;
}

void BM_Pkcs7Sign(benchmark::State &state, const char *signer) {
    Setup s(signer);
    const std::vector<unsigned char> tst = tst_bytes(s);
    for (auto _ : state) {
        BIO *in = BIO_new_mem_buf(tst.data(), static_cast<int>(tst.size()));
        // PKCS7_BINARY keeps the DER from being treated as text with its line endings converted.
        // The content is embedded, not detached, which is why the verify benchmarks can pass null
        // for it.
        PKCS7 *p7 = PKCS7_sign_ex(s.cert, s.key, nullptr, in, PKCS7_BINARY, nullptr, nullptr);
        BIO_free(in);
        if (p7 == nullptr) {
            state.SkipWithError("not signed");
            break;
        }
        PKCS7_free(p7);
    }
}

void BM_Pkcs7Verify(benchmark::State &state, const char *signer) {
    Setup s(signer);
    const std::vector<unsigned char> tst = tst_bytes(s);
    BIO *in = BIO_new_mem_buf(tst.data(), static_cast<int>(tst.size()));
    // Signed once, ahead of the loop, so only verification is timed.
    PKCS7 *p7 = PKCS7_sign_ex(s.cert, s.key, nullptr, in, PKCS7_BINARY, nullptr, nullptr);
    BIO_free(in);
    for (auto _ : state) {
        // The signer's chain is left out: its purpose is time-stamping,
        // which an S/MIME verification refuses.
        if (PKCS7_verify(p7, nullptr, s.store, nullptr, nullptr, PKCS7_BINARY | PKCS7_NOVERIFY) != 1) {
            state.SkipWithError("not verified");
            break;
        }
    }
    PKCS7_free(p7);
}

// The same, with the signer's chain verified as TS_RESP_verify_response
// does (the store's purpose time-stamp signing, which the S/MIME default
// then leaves alone): the same signature and chain work, so the difference
// to TsVerify is the time-stamp layer's own checks.
void BM_Pkcs7VerifyChain(benchmark::State &state, const char *signer) {
    Setup s(signer);
    const std::vector<unsigned char> tst = tst_bytes(s);
    BIO *in = BIO_new_mem_buf(tst.data(), static_cast<int>(tst.size()));
    PKCS7 *p7 = PKCS7_sign_ex(s.cert, s.key, nullptr, in, PKCS7_BINARY, nullptr, nullptr);
    BIO_free(in);
    // Set on the store once, before the loop, and applied to each chain check made through it.
    X509_STORE_set_purpose(s.store, X509_PURPOSE_TIMESTAMP_SIGN);
    for (auto _ : state) {
        if (PKCS7_verify(p7, nullptr, s.store, nullptr, nullptr, PKCS7_BINARY) != 1) {
            state.SkipWithError("not verified");
            break;
        }
    }
    // Clears the error queue so that nothing queued here carries over to a later benchmark.
    ERR_clear_all();
    PKCS7_free(p7);
}

void register_all() {
    for (const char *signer : {"tsa", "p256"}) {
        // Compares the text, not the pointers. The signer picks the vector files and this name
        // labels the row: "tsa" gives TsCreate/RSA2048.
        const std::string name = std::string(signer) == "tsa" ? "RSA2048" : "P256";
        kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark(("TsCreate/" + name).c_str(), BM_Create, signer))
            ->Unit(benchmark::kMicrosecond);
        kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark(("Pkcs7Sign/" + name).c_str(), BM_Pkcs7Sign, signer))
            ->Unit(benchmark::kMicrosecond);
        kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark(("TsVerify/" + name).c_str(), BM_Verify, signer))
            ->Unit(benchmark::kMicrosecond);
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark(("Pkcs7Verify/" + name).c_str(), BM_Pkcs7Verify, signer))
            ->Unit(benchmark::kMicrosecond);
        kvrl_bench::fixed_iterations(
            benchmark::RegisterBenchmark(("Pkcs7VerifyChain/" + name).c_str(), BM_Pkcs7VerifyChain, signer))
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
