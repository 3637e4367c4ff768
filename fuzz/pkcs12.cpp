// PKCS#12 files with hostile contents: the input is a PFX (any MacData,
// classic or PBMAC1 parameters, safes of any type with any PBE
// parameters, bags with attributes of any type, nested safe contents).
// The MAC is checked and the file parsed with a fixed, an empty and no
// password, and re-keyed; every step may fail but never reads or writes
// outside its buffers, and a re-keyed file parses under the new password
// as the old one did.  Inputs that ask for more than a couple of
// thousand iterations anywhere are skipped, so that each stays cheap.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"
#include "fuzz/pbe_iterations.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/pkcs7.h"

#include <cstring>

namespace {

void free_cert(void *x) { X509_free(static_cast<X509 *>(x)); }
void free_bag(void *b) { PKCS12_SAFEBAG_free(static_cast<PKCS12_SAFEBAG *>(b)); }
void free_safe(void *p7) { PKCS7_free(static_cast<PKCS7 *>(p7)); }

// The largest count a step of the target may run: a file's counts come
// back unchanged when it is re-keyed, and the MAC and every safe and key
// are derived for each password.
constexpr long kMaxIterations = 2048;
// The passwords the target tries (the re-keyed file's, "changed", has the
// same counts).
constexpr const char *kPasswords[] = {"kovrel", "", nullptr};

// Whether every shrouded key among the bags, nested safes included, asks
// for few enough iterations.
bool cheap_bags(const KOVREL_SK *bags) {
    for (int i = 0; i < KOVREL_sk_count(bags); ++i) {
        const auto *bag = static_cast<const PKCS12_SAFEBAG *>(KOVREL_sk_get(bags, i));
        const int nid = PKCS12_SAFEBAG_get_nid(bag);
        if (nid == NID_pkcs8ShroudedKeyBag) {
            const X509_ALGOR *alg = nullptr;
            X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &alg, nullptr);
            if (!fuzz_pbe::cheap(alg, kMaxIterations)) {
                return false;
            }
        } else if (nid == NID_safeContentsBag && !cheap_bags(PKCS12_SAFEBAG_get0_safes(bag))) {
            return false;
        }
    }
    return true;
}

// Whether the MAC, the encrypted safes and, under each password, the keys
// in the safes ask for few enough iterations, read through the library's
// decoders before anything is derived with a count.
bool cheap(const PKCS12 *p12) {
    const X509_ALGOR *macalg = nullptr;
    const ASN1_INTEGER *iter = nullptr;
    PKCS12_get0_mac(nullptr, &macalg, nullptr, &iter, p12);
    if ((iter != nullptr && ASN1_INTEGER_get(iter) > kMaxIterations) ||
        (macalg != nullptr && !fuzz_pbe::cheap(macalg, kMaxIterations))) {
        return false;
    }
    KOVREL_SK *safes = PKCS12_unpack_authsafes(p12);
    bool ok = true;
    for (int i = 0; ok && i < KOVREL_sk_count(safes); ++i) {
        auto *p7 = static_cast<PKCS7 *>(KOVREL_sk_get(safes, i));
        const int type = OBJ_obj2nid(p7->type);
        if (type == NID_pkcs7_data) {
            KOVREL_SK *bags = PKCS12_unpack_p7data(p7);
            ok = cheap_bags(bags);
            KOVREL_sk_release_all(bags, free_bag);
        } else if (type == NID_pkcs7_encryptedData && p7->d.encrypted != nullptr &&
                   p7->d.encrypted->enc_data != nullptr) {
            ok = fuzz_pbe::cheap(p7->d.encrypted->enc_data->algorithm, kMaxIterations);
            for (const char *pass : kPasswords) {
                if (!ok) {
                    break;
                }
                const int passlen = pass != nullptr ? static_cast<int>(std::strlen(pass)) : 0;
                KOVREL_SK *bags = PKCS12_unpack_p7encdata(p7, pass, passlen);
                ok = cheap_bags(bags);
                KOVREL_sk_release_all(bags, free_bag);
            }
        }
    }
    KOVREL_sk_release_all(safes, free_safe);
    ERR_clear_all();
    return ok;
}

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
    const unsigned char *p = data.data();
    PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
    if (p12 != nullptr && cheap(p12)) {
        (void)PKCS12_verify_mac(p12, "kovrel", 6);
        ERR_clear_all();
        const int fixed = parse(p12, "kovrel");
        (void)parse(p12, "");
        (void)parse(p12, nullptr);
        if (PKCS12_newpass(p12, "kovrel", "changed") == 1 && fixed > 0) {
            FUZZ_CHECK(parse(p12, "changed") == fixed);
        }
    }
    PKCS12_free(p12);
    ERR_clear_all();
}
