// One PKCS#12 file (RSA-2048 key, its certificate and two CA
// certificates, 2048 iterations of PBKDF2 for the AES-256-CBC safes and of
// the PKCS#12 KDF for the SHA-256 MAC) parsed by us (PKCS12_parse) and by
// GnuTLS from the same bytes, with the share of the key derivations shown
// apart (the two PBKDF2 runs and the MAC key), and the file's creation.
//
// PKCS12_parse checks the MAC before it reads a bag; GnuTLS's
// gnutls_pkcs12_simple_parse does not (a file with a broken MAC parses),
// so its row `Pkcs12Parse/gnutls` calls gnutls_pkcs12_verify_mac as well:
// the same three derivations on each side.  `Pkcs12ParseNoMac/gnutls` is
// GnuTLS's import and parse alone, two derivations.
#include "bench/support.h"

#include <kovrel/bio.h>
#include <kovrel/evp.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include <gnutls/gnutls.h>
#include <gnutls/pkcs12.h>
#include <gnutls/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr const char *kPass = "bench-pass";

std::string read_text(const std::string &name) {
    std::ifstream in(std::string(KOVREL_BENCH_VECTORS) + "/pkcs12/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <class T, class F>
T *pem_read(const std::string &name, F read) {
    const std::string text = read_text(name);
    BIO *b = BIO_new(BIO_s_mem());
    (void)BIO_write(b, text.data(), static_cast<int>(text.size()));
    T *v = read(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return v;
}

struct Inputs {
    EVP_PKEY *key = nullptr;
    X509 *leaf = nullptr;
    KOVREL_SK *ca = nullptr;
    Bytes der;
    Inputs() {
        kvrl_bench::opened();
        key = pem_read<EVP_PKEY>("rsa.key", PEM_read_bio_PrivateKey);
        leaf = pem_read<X509>("rsa.pem", PEM_read_bio_X509);
        ca = KOVREL_sk_create();
        KOVREL_sk_append(ca, pem_read<X509>("sub.pem", PEM_read_bio_X509));
        KOVREL_sk_append(ca, pem_read<X509>("root.pem", PEM_read_bio_X509));
        PKCS12 *p12 = PKCS12_create(kPass, "bench", key, leaf, ca, 0, 0, 2048, 2048, 0);
        unsigned char *out = nullptr;
        const int n = p12 != nullptr ? i2d_PKCS12(p12, &out) : 0;
        if (n > 0) {
            der.assign(out, out + n);
        }
        KOVREL_free(out);
        PKCS12_free(p12);
    }
};

const Inputs &inputs() {
    static const Inputs in;
    return in;
}

void free_cert(void *x) { X509_free(static_cast<X509 *>(x)); }

void BM_Pkcs12Parse_Kovrel(benchmark::State &state) {
    const Bytes &der = inputs().der;
    for (auto _ : state) {
        const unsigned char *p = der.data();
        PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(der.size()));
        EVP_PKEY *key = nullptr;
        X509 *cert = nullptr;
        KOVREL_SK *ca = nullptr;
        if (p12 == nullptr || PKCS12_parse(p12, kPass, &key, &cert, &ca) != 1 || KOVREL_sk_count(ca) != 2) {
            state.SkipWithError("the file did not parse");
        }
        EVP_PKEY_release(key);
        X509_free(cert);
        KOVREL_sk_release_all(ca, free_cert);
        PKCS12_free(p12);
    }
}

// With verify_mac, GnuTLS's import and parse do the work PKCS12_parse does.
void BM_Pkcs12Parse_GnuTLS(benchmark::State &state, bool verify_mac) {
    const Bytes &der = inputs().der;
    const gnutls_datum_t d{const_cast<unsigned char *>(der.data()), static_cast<unsigned>(der.size())};
    for (auto _ : state) {
        gnutls_pkcs12_t p12 = nullptr;
        gnutls_x509_privkey_t key = nullptr;
        gnutls_x509_crt_t *chain = nullptr, *extra = nullptr;
        unsigned chain_size = 0, extra_size = 0;
        if (gnutls_pkcs12_init(&p12) != 0 || gnutls_pkcs12_import(p12, &d, GNUTLS_X509_FMT_DER, 0) != 0 ||
            (verify_mac && gnutls_pkcs12_verify_mac(p12, kPass) != 0) ||
            gnutls_pkcs12_simple_parse(p12, kPass, &key, &chain, &chain_size, &extra, &extra_size, nullptr, 0) != 0) {
            state.SkipWithError("GnuTLS did not parse the file");
        }
        for (unsigned i = 0; i < chain_size; ++i) {
            gnutls_x509_crt_deinit(chain[i]);
        }
        for (unsigned i = 0; i < extra_size; ++i) {
            gnutls_x509_crt_deinit(extra[i]);
        }
        gnutls_free(chain);
        gnutls_free(extra);
        gnutls_x509_privkey_deinit(key);
        gnutls_pkcs12_deinit(p12);
    }
}

// The derivations a parse runs: PBKDF2-HMAC-SHA256 for the certificate
// safe and the key (2048 iterations each) and the PKCS#12 KDF's MAC key.
void BM_Pkcs12Parse_KdfShare(benchmark::State &state) {
    unsigned char salt[16] = {1}, key[64];
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            benchmark::DoNotOptimize(PKCS5_PBKDF2_HMAC(kPass, 10, salt, 16, 2048, sha256, 32, key));
        }
        benchmark::DoNotOptimize(PKCS12_key_gen_utf8(kPass, 10, salt, 16, PKCS12_MAC_ID, 2048, 32, key, sha256));
    }
    EVP_MD_free(sha256);
}

void BM_Pkcs12Create_Kovrel(benchmark::State &state) {
    const Inputs &in = inputs();
    for (auto _ : state) {
        PKCS12 *p12 = PKCS12_create(kPass, "bench", in.key, in.leaf, in.ca, 0, 0, 2048, 2048, 0);
        if (p12 == nullptr) {
            state.SkipWithError("no file");
        }
        PKCS12_free(p12);
    }
}

void register_all() {
    using Fn = void (*)(benchmark::State &);
    const std::pair<const char *, Fn> rows[] = {
        {"Pkcs12Parse/kovrel/file", BM_Pkcs12Parse_Kovrel},
        {"Pkcs12Parse/gnutls/file", [](benchmark::State &s) { BM_Pkcs12Parse_GnuTLS(s, true); }},
        {"Pkcs12ParseNoMac/gnutls/file", [](benchmark::State &s) { BM_Pkcs12Parse_GnuTLS(s, false); }},
        {"Pkcs12ParseKdf/kovrel/file", BM_Pkcs12Parse_KdfShare},
        {"Pkcs12Create/kovrel/file", BM_Pkcs12Create_Kovrel}};
    for (const auto &[name, fn] : rows) {
        kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark(name, fn))->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
