// Writing keys through the encoder chain, beside GnuTLS writing the same
// keys: one key written per iteration, the encoder context made for it
// (as a PEM writer does) and freed after.
//
//   KeyToPem/kovrel/rsa2048_pkcs8        RSA-2048 private key, PEM PrivateKeyInfo
//   KeyToPem/kovrel/rsa2048_pbes2        the same encrypted: PBES2, PBKDF2 with
//                                        HMAC-SHA256 (2,048 iterations), AES-256-CBC
//   KeyToPem/kovrel/rsa2048_pkcs1        the key's own form, "RSA PRIVATE KEY"
//   SpkiDer/kovrel/p256                  P-256 public key, DER SubjectPublicKeyInfo
//   KeyToPem/gnutls/rsa2048_pkcs8        gnutls_x509_privkey_export2_pkcs8, plain
//   KeyToPem/gnutls/rsa2048_pbes2        the same with GNUTLS_PKCS_PBES2_AES_256
//                                        (GnuTLS's own PBKDF2 iteration count)
//   KeyToPem/gnutls/rsa2048_pkcs1        gnutls_x509_privkey_export2, PEM
//   SpkiDer/gnutls/p256                  gnutls_pubkey_export2, DER
#include "bench/support.h"

#include <kovrel/bio.h>
#include <kovrel/encoder.h>
#include <kovrel/pkey.h>

#if defined(KOVREL_BENCH_GNUTLS)
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The two masks differ only in the lowest bit, which kPrivate has set and kPublic has clear. They
// go to the encoder context unchanged as its selection. The PKCS#8 and PKCS#1 rows pass kPrivate,
// as does pkcs8_der, and the SubjectPublicKeyInfo row passes kPublic.
constexpr int kPrivate = 0x87, kPublic = 0x86;
constexpr const char *kPass = "benchmark passphrase";

// Generates a key or aborts, so callers get a non-null key and need no check of their own. A null
// group or zero bits skips that setting: ("RSA", nullptr, 2048) sets only the modulus size, ("EC",
// "P-256", 0) only the curve. The && and || chain keeps the order, with init first, then the
// settings, then the generation, and stops at the first step that fails.
EVP_PKEY *make_key(const char *name, const char *group, int bits) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_name(nullptr, name, nullptr);
    EVP_PKEY *key = nullptr;
    if (c == nullptr || EVP_PKEY_init_keygen(c) != 1 ||
        (group != nullptr && EVP_PKEY_CTX_set_group_name(c, group) != 1) ||
        (bits != 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(c, bits) != 1) || EVP_PKEY_generate(c, &key) != 1) {
        std::fprintf(stderr, "no %s key\n", name);
        std::abort();
    }
    EVP_PKEY_CTX_release(c);
    return key;
}

// The function-local static makes the key on the first call and hands the same pointer to later
// ones, so the RSA rows of both libraries write one key. Callers evaluate this before their loop
// starts, which keeps key generation out of the timings. The key is shared: a row must not free or
// change it.
EVP_PKEY *rsa_key() {
    static EVP_PKEY *key = make_key("RSA", nullptr, 2048);
    return key;
}
EVP_PKEY *p256_key() {
    static EVP_PKEY *key = make_key("EC", "P-256", 0);
    return key;
}

// One write through a fresh context into a memory BIO.
bool write_key(EVP_PKEY *key, int selection, const char *type, const char *structure, bool encrypted, BIO *out) {
    // Making and freeing the context inside this function puts both in the measured time, since
    // kovrel_row calls it once per iteration.
    KVRL_ENCODER_CTX *ctx = KVRL_ENCODER_CTX_new_for_pkey(key, selection, type, structure, nullptr);
    bool ok = ctx != nullptr;
    if (ok && encrypted) {
        // The cipher and passphrase have to be on the context before the encoding runs. The length
        // comes from strlen, so the terminating zero is not part of the passphrase.
        ok = KVRL_ENCODER_CTX_set_cipher(ctx, "AES-256-CBC", nullptr) == 1 &&
             KVRL_ENCODER_CTX_set_passphrase(ctx, reinterpret_cast<const unsigned char *>(kPass), std::strlen(kPass)) ==
                 1;
    }
    // The short circuit skips the encoding when an earlier step failed, and control still reaches
    // the free below.
    ok = ok && KVRL_ENCODER_to_bio(ctx, out) == 1;
    KVRL_ENCODER_CTX_free(ctx);
    return ok;
}

void kovrel_row(benchmark::State &state, EVP_PKEY *key, int selection, const char *type, const char *structure,
                bool encrypted) {
    BIO *out = BIO_new(BIO_s_mem());
    kvrl_bench::each(state, [&] {
        // The one BIO serves the whole row, so it is emptied before each write. Without this the
        // output of successive iterations would pile up in memory and the later ones would pay for
        // a growing buffer.
        BIO_ctrl(out, BIO_C_RESET, 0, nullptr);
        if (!write_key(key, selection, type, structure, encrypted, out)) {
            state.SkipWithError("encoding failed");
        }
    });
    BIO_free(out);
}

#if defined(KOVREL_BENCH_GNUTLS)
// Our key's PKCS#8 DER, for GnuTLS to import the same key.
std::vector<unsigned char> pkcs8_der(EVP_PKEY *key) {
    KVRL_ENCODER_CTX *ctx = KVRL_ENCODER_CTX_new_for_pkey(key, kPrivate, "DER", "PrivateKeyInfo", nullptr);
    unsigned char *der = nullptr;
    size_t len = 0;
    if (ctx == nullptr || KVRL_ENCODER_to_data(ctx, &der, &len) != 1) {
        std::abort();
    }
    KVRL_ENCODER_CTX_free(ctx);
    // The bytes are copied into a vector so that the encoder's buffer can go back at once through
    // the library's own KOVREL_free, and callers have nothing to release.
    std::vector<unsigned char> v(der, der + len);
    KOVREL_free(der);
    return v;
}

gnutls_x509_privkey_t gnutls_key(EVP_PKEY *key) {
    std::vector<unsigned char> der = pkcs8_der(key);
    gnutls_x509_privkey_t k = nullptr;
    // The datum only points into der, so the vector has to stay alive until the import below has
    // read it.
    gnutls_datum_t d{der.data(), static_cast<unsigned>(der.size())};
    if (gnutls_x509_privkey_init(&k) < 0 ||
        gnutls_x509_privkey_import_pkcs8(k, &d, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) < 0) {
        std::abort();
    }
    return k;
}

// Times export_once, which returns a negative GnuTLS code on failure and otherwise fills the datum
// with a buffer GnuTLS allocated. That buffer is freed in the same iteration, so allocation and
// release count towards the row. The datum starts out null, so a call that fails before setting it
// leaves only a null pointer to free.
template <class F>
void gnutls_row(benchmark::State &state, F export_once) {
    kvrl_bench::each(state, [&] {
        gnutls_datum_t out{nullptr, 0};
        if (export_once(&out) < 0) {
            state.SkipWithError("export failed");
        }
        gnutls_free(out.data);
    });
}
#endif

// The lambdas capture nothing and do their work when their row runs, so registering a row
// generates no key.
void register_all() {
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("KeyToPem/kovrel/rsa2048_pkcs8", [](benchmark::State &s) {
        kovrel_row(s, rsa_key(), kPrivate, "PEM", "PrivateKeyInfo", false);
    }));
    // The structure name and the last argument go together: true makes write_key set the cipher
    // and the passphrase.
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("KeyToPem/kovrel/rsa2048_pbes2", [](benchmark::State &s) {
        kovrel_row(s, rsa_key(), kPrivate, "PEM", "EncryptedPrivateKeyInfo", true);
    }));
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("KeyToPem/kovrel/rsa2048_pkcs1", [](benchmark::State &s) {
        kovrel_row(s, rsa_key(), kPrivate, "PEM", "type-specific", false);
    }));
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("SpkiDer/kovrel/p256", [](benchmark::State &s) {
        kovrel_row(s, p256_key(), kPublic, "DER", "SubjectPublicKeyInfo", false);
    }));
#if defined(KOVREL_BENCH_GNUTLS)
    gnutls_global_init();
    // The import into a GnuTLS key happens before gnutls_row starts its loop, so only the export
    // is timed.
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("KeyToPem/gnutls/rsa2048_pkcs8", [](benchmark::State &s) {
        gnutls_x509_privkey_t k = gnutls_key(rsa_key());
        gnutls_row(s, [&](gnutls_datum_t *out) {
            return gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, out);
        });
        gnutls_x509_privkey_deinit(k);
    }));
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("KeyToPem/gnutls/rsa2048_pbes2", [](benchmark::State &s) {
        gnutls_x509_privkey_t k = gnutls_key(rsa_key());
        gnutls_row(s, [&](gnutls_datum_t *out) {
            return gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_PEM, kPass, GNUTLS_PKCS_PBES2_AES_256, out);
        });
        gnutls_x509_privkey_deinit(k);
    }));
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("KeyToPem/gnutls/rsa2048_pkcs1", [](benchmark::State &s) {
        gnutls_x509_privkey_t k = gnutls_key(rsa_key());
        gnutls_row(s, [&](gnutls_datum_t *out) { return gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, out); });
        gnutls_x509_privkey_deinit(k);
    }));
    kvrl_bench::fixed_iterations(benchmark::RegisterBenchmark("SpkiDer/gnutls/p256", [](benchmark::State &s) {
        gnutls_x509_privkey_t k = gnutls_key(p256_key());
        gnutls_privkey_t pk = nullptr;
        gnutls_pubkey_t pub = nullptr;
        // The public key is reached in two steps, from the X.509 private key to an abstract one
        // and from that to the public half. With flags 0 the abstract key refers to k instead of
        // copying it, so k has to outlive pk and is released last below.
        if (gnutls_privkey_init(&pk) < 0 || gnutls_privkey_import_x509(pk, k, 0) < 0 || gnutls_pubkey_init(&pub) < 0 ||
            gnutls_pubkey_import_privkey(pub, pk, 0, 0) < 0) {
            s.SkipWithError("no GnuTLS public key");
            return;
        }
        gnutls_row(s, [&](gnutls_datum_t *out) { return gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, out); });
        gnutls_pubkey_deinit(pub);
        gnutls_privkey_deinit(pk);
        gnutls_x509_privkey_deinit(k);
    }));
#endif
}

}  // namespace

KVRL_BENCH_MAIN(register_all)
