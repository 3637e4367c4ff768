// OCSP responses: OCSP_basic_verify of the same issuer-signed response
// bytes (RSA-2048 and P-256 responders, 1 and 20 single responses) beside
// GnuTLS's gnutls_ocsp_resp_verify with the same trust list, and
// d2i_OCSP_RESPONSE with OCSP_response_get1_basic beside
// gnutls_ocsp_resp_import.  The responses are made
// here, once, by our responder calls; both sides read the same DER.
#include "bench/pki_support.h"
#include "bench/support.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/ocsp.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

#if defined(KOVREL_BENCH_GNUTLS)
#include "bench/gnutls_pipe.h"

#include <gnutls/gnutls.h>
#include <gnutls/ocsp.h>
#include <gnutls/x509.h>
#endif

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// With out null, i2d_X509 allocates the buffer itself, so it has to be freed here. A failed
// encoding gives an empty vector.
Bytes der_of(X509 *x) {
    unsigned char *out = nullptr;
    const int n = i2d_X509(x, &out);
    Bytes b;
    if (n > 0) {
        b.assign(out, out + n);
    }
    KOVREL_free(out);
    return b;
}

// One issuer (the responder) and a response for `singles` of its
// certificates, all good.
struct Fixture {
    EVP_PKEY *key = nullptr;
    X509 *ca = nullptr;
    X509_STORE *store = nullptr;
    Bytes ca_der;
    Bytes response;
    Fixture(bool rsa, int singles) {
        key = kvrl_bench::generate_key(rsa);
        X509_NAME *n = kvrl_bench::common_name("bench ocsp issuer");
        // Subject and issuer are the same name and key, so the certificate is self-signed and can
        // serve as the trust anchor.
        ca = kvrl_bench::issue_cert(key, n, n, key, 1);
        ca_der = der_of(ca);
        // The trust list is read from the certificate's bytes, as GnuTLS's
        // is and as an application's is from its file: a certificate only
        // made in memory has no kept encoding and is encoded again for
        // every comparison.
        const unsigned char *p = ca_der.data();
        // Decoding moves the pointer it is given, hence p beside ca_der.data(). If it fails, the
        // certificate made in memory stays in use.
        X509 *read = d2i_X509(nullptr, &p, static_cast<long>(ca_der.size()));
        if (read != nullptr) {
            X509_free(ca);
            ca = read;
        }
        store = X509_STORE_new();
        // The store takes a reference of its own, so the destructor releases both the store and
        // ca.
        X509_STORE_add_cert(store, ca);
        // One P-256 key serves all the leaves, whatever the responder's type, since only the
        // certificates' identifiers go into the response.
        EVP_PKEY *leaf_key = kvrl_bench::generate_key(false);
        OCSP_BASICRESP *bs = OCSP_BASICRESP_new();
        ASN1_TIME *next = X509_time_adj_ex(nullptr, 1, 0, nullptr);
        // Serial numbers start at 100 and differ for each leaf, so 20 singles get 100 to 119 and
        // no two identifiers are alike.
        for (int i = 0; i < singles; i++) {
            X509_NAME *ln = kvrl_bench::common_name(("leaf " + std::to_string(i)).c_str());
            X509 *leaf = kvrl_bench::issue_cert(leaf_key, ln, n, key, 100 + i);
            // The identifier is made of hashes of the issuer's name and key and the leaf's serial
            // number, so the leaf can be freed within the same pass.
            OCSP_CERTID *id = OCSP_cert_id_from_cert(nullptr, leaf, ca);
            (void)OCSP_basic_add1_status(bs, id, V_OCSP_CERTSTATUS_GOOD, 0, nullptr, nullptr, next);
            OCSP_CERTID_free(id);
            X509_free(leaf);
            X509_NAME_free(ln);
        }
        // The issuer signs directly, without a delegated responder. If signing or encoding fails,
        // response stays empty and the benchmarks stop with an error when they try to read it.
        if (OCSP_basic_sign(bs, ca, key, EVP_sha256(), nullptr, 0) == 1) {
            OCSP_RESPONSE *r = OCSP_RESPONSE_build(OCSP_RESPONSE_STATUS_SUCCESSFUL, bs);
            unsigned char *out = nullptr;
            const int len = r != nullptr ? i2d_OCSP_RESPONSE(r, &out) : 0;
            if (len > 0) {
                response.assign(out, out + len);
            }
            KOVREL_free(out);
            OCSP_RESPONSE_free(r);
        }
        ASN1_TIME_free(next);
        OCSP_BASICRESP_free(bs);
        EVP_PKEY_release(leaf_key);
        X509_NAME_free(n);
    }
    ~Fixture() {
        X509_STORE_free(store);
        X509_free(ca);
        EVP_PKEY_release(key);
    }
};

// One row's parameters: the end of its name, whether the responder's key is RSA or P-256, and how
// many certificates the response covers.
struct Shape {
    const char *name;
    bool rsa;
    int singles;
};
// Registered benchmarks keep pointers into this table, so it must outlive register_all.
constexpr Shape kShapes[] = {
    {"rsa2048/1", true, 1}, {"rsa2048/20", true, 20}, {"p256/1", false, 1}, {"p256/20", false, 20}};

// Decodes once and times the verification alone. The fixture is built on every call of the
// function, but outside the loop.
void our_verify(benchmark::State &state, const Shape *shape) {
    Fixture f(shape->rsa, shape->singles);
    const unsigned char *p = f.response.data();
    OCSP_RESPONSE *r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(f.response.size()));
    OCSP_BASICRESP *bs = r != nullptr ? OCSP_response_get1_basic(r) : nullptr;
    if (bs == nullptr) {
        state.SkipWithError("no response");
    } else {
        for (auto _ : state) {
            // No extra certificates are passed: the signer's is found in the response, where
            // OCSP_basic_sign puts it, and is then checked against the store.
            if (OCSP_basic_verify(bs, nullptr, f.store, 0) != 1) {
                state.SkipWithError("verification failed");
                break;
            }
        }
    }
    // Clears the error queue, so that nothing recorded here is still there for the next benchmark.
    ERR_clear_all();
    OCSP_BASICRESP_free(bs);
    OCSP_RESPONSE_free(r);
}

void our_decode(benchmark::State &state, const Shape *shape) {
    Fixture f(shape->rsa, shape->singles);
    for (auto _ : state) {
        // Set again on each pass, because decoding leaves the pointer behind the bytes it has
        // read.
        const unsigned char *p = f.response.data();
        OCSP_RESPONSE *r = d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(f.response.size()));
        // The basic response travels as an OCTET STRING: decoding it is
        // part of reading the response, as GnuTLS's import does.
        OCSP_BASICRESP *bs = r != nullptr ? OCSP_response_get1_basic(r) : nullptr;
        // The basic response is an object of its own, so the outer one can go first, even when
        // extraction failed. Both releases are part of the timed work.
        OCSP_RESPONSE_free(r);
        if (bs == nullptr) {
            state.SkipWithError("decoding failed");
            break;
        }
        OCSP_BASICRESP_free(bs);
    }
    // Iterations times the DER length, so shapes of different size can be compared by throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.response.size()));
}

#if defined(KOVREL_BENCH_GNUTLS)
// The datum only borrows the vector's bytes, so the vector must outlive it and must not be resized
// meanwhile.
gnutls_datum_t datum_of(Bytes &b) { return {b.data(), static_cast<unsigned>(b.size())}; }

void gnutls_verify(benchmark::State &state, const Shape *shape) {
    Fixture f(shape->rsa, shape->singles);
    // All three handles start as null so that the clean-up can tell how far the set-up got.
    gnutls_x509_crt_t ca = nullptr;
    gnutls_x509_trust_list_t trust = nullptr;
    gnutls_ocsp_resp_t resp = nullptr;
    gnutls_datum_t ca_d = datum_of(f.ca_der);
    gnutls_datum_t resp_d = datum_of(f.response);
    // The steps depend on each other and stop at the first failure. gnutls_x509_trust_list_add_cas
    // returns the number of certificates added, so success is 1 there and 0 in the other calls.
    if (gnutls_x509_crt_init(&ca) != 0 || gnutls_x509_crt_import(ca, &ca_d, GNUTLS_X509_FMT_DER) != 0 ||
        gnutls_x509_trust_list_init(&trust, 0) != 0 || gnutls_x509_trust_list_add_cas(trust, &ca, 1, 0) != 1 ||
        gnutls_ocsp_resp_init(&resp) != 0 || gnutls_ocsp_resp_import(resp, &resp_d) != 0) {
        state.SkipWithError("GnuTLS set-up failed");
    } else {
        // Cleared so that the last block of the function does not free the certificate a second
        // time.
        ca = nullptr;  // the trust list owns it
        for (auto _ : state) {
            // Starts as non-zero, so a pass counts only if the call has written 0, meaning that no
            // check failed.
            unsigned verify = 1;
            if (gnutls_ocsp_resp_verify(resp, trust, &verify, 0) != 0 || verify != 0) {
                state.SkipWithError("GnuTLS verification failed");
                break;
            }
        }
    }
    if (resp != nullptr) {
        gnutls_ocsp_resp_deinit(resp);
    }
    if (trust != nullptr) {
        // The 1 also frees the certificates in the list, ca among them once it has been added.
        gnutls_x509_trust_list_deinit(trust, 1);
    }
    // Reached with a non-null handle only when the set-up failed before the hand-over.
    if (ca != nullptr) {
        gnutls_x509_crt_deinit(ca);
    }
}

// Creating and releasing the response object is timed along with the import, as our_decode does
// with its own objects.
void gnutls_decode(benchmark::State &state, const Shape *shape) {
    Fixture f(shape->rsa, shape->singles);
    gnutls_datum_t d = datum_of(f.response);
    for (auto _ : state) {
        gnutls_ocsp_resp_t resp = nullptr;
        if (gnutls_ocsp_resp_init(&resp) != 0 || gnutls_ocsp_resp_import(resp, &d) != 0) {
            state.SkipWithError("GnuTLS import failed");
            if (resp != nullptr) {
                gnutls_ocsp_resp_deinit(resp);
            }
            break;
        }
        gnutls_ocsp_resp_deinit(resp);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.response.size()));
}
#endif

void register_all() {
    for (const Shape &s : kShapes) {
        benchmark::RegisterBenchmark((std::string("ocsp/verify/kovrel/") + s.name).c_str(), our_verify, &s)
            ->Unit(benchmark::kMicrosecond);
#if defined(KOVREL_BENCH_GNUTLS)
        benchmark::RegisterBenchmark((std::string("ocsp/verify/gnutls/") + s.name).c_str(), gnutls_verify, &s)
            ->Unit(benchmark::kMicrosecond);
#endif
    }
    for (const Shape &s : kShapes) {
        // Leaves rsa2048/1 and rsa2048/20 for the decode rows, which differ in the number of
        // single responses.
        if (!s.rsa) {
            continue;  // the decoder does not depend on the key type
        }
        benchmark::RegisterBenchmark((std::string("ocsp/decode/kovrel/") + s.name).c_str(), our_decode, &s)
            ->Unit(benchmark::kMicrosecond);
#if defined(KOVREL_BENCH_GNUTLS)
        benchmark::RegisterBenchmark((std::string("ocsp/decode/gnutls/") + s.name).c_str(), gnutls_decode, &s)
            ->Unit(benchmark::kMicrosecond);
#endif
    }
}

}  // namespace

int main(int argc, char **argv) {
#if defined(KOVREL_BENCH_GNUTLS)
    // Comes before the shared main, so it has run by the time any benchmark is registered.
    kvrl_bench::matched_gnutls(argv);
#endif
    return kvrl_bench::main(argc, argv, register_all);
}
