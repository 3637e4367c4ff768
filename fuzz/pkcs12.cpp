// PKCS#12 files with hostile contents: the input is a PFX (any MacData,
// classic or PBMAC1 parameters, safes of any type with any PBE
// parameters, bags with attributes of any type, nested safe contents).
// The MAC is checked and the file parsed with a fixed, an empty and no
// password, and re-keyed; every step may fail but never reads or writes
// outside its buffers, and a re-keyed file parses under the new password
// as the old one did.  Iteration counts are capped low, so inputs stay
// cheap.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

namespace {

void free_cert(void *x) { X509_free(static_cast<X509 *>(x)); }

// Parses with the password: whether it succeeded and how many
// certificates it gave.
int parse(PKCS12 *p12, const char *pass) {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    KOVREL_SK *ca = nullptr;
    const int ok = PKCS12_parse(p12, pass, &key, &cert, &ca);
    FUZZ_CHECK(ok == 1 || (key == nullptr && cert == nullptr && ca == nullptr));
    const int n = ok == 1 ? 1 + (key != nullptr) + (cert != nullptr) + KOVREL_sk_count(ca) : 0;
    EVP_PKEY_release(key);
    X509_free(cert);
    KOVREL_sk_release_all(ca, free_cert);
    ERR_clear_all();
    return n;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const fuzz_params::BuiltinProviders providers;
    EVP_PBE_set_max_iterations(2048);
    const unsigned char *p = data.data();
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    if (p12 != nullptr) {
        (void)PKCS12_verify_mac(p12, "kovrel", 6);
        ERR_clear_all();
        const int fixed = parse(p12, "kovrel");
        (void)parse(p12, "");
        (void)parse(p12, nullptr);
        if (PKCS12_newpass(p12, "kovrel", "changed") == 1 && fixed > 0) {
            FUZZ_CHECK(parse(p12, "changed") == fixed);
        }
        ERR_clear_all();
        PKCS12_free(p12);
    }
    EVP_PBE_set_max_iterations(0);
    ERR_clear_all();
}
