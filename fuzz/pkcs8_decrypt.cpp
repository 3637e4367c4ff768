// Encrypted PKCS#8 keys with hostile parameters: the input is an
// EncryptedPrivateKeyInfo (any PBE identifier, PBES2 with any key
// derivation and cipher parameters, any ciphertext), decrypted with a
// fixed password.  Decryption may fail but never reads or writes outside
// its buffers; a key that decrypts encrypts back under the same
// identifier to a container that decrypts to it again.  Inputs that ask
// for more than a few thousand iterations are skipped, so that each stays
// cheap.
#include "fuzz/envelope.h"
#include "fuzz/fuzz.h"
#include "fuzz/pbe_iterations.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkcs12.h>

#include <vector>

namespace {

std::vector<unsigned char> der_of(const PKCS8_PRIV_KEY_INFO *p8) {
    unsigned char *out = nullptr;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
    FUZZ_CHECK(n > 0);
    std::vector<unsigned char> v(out, out + n);
    KOVREL_clear_free(out, static_cast<size_t>(n));
    return v;
}

}  // namespace

void fuzz(std::span<const uint8_t> data) {
    const fuzz_params::BuiltinProviders providers;
    const unsigned char *p = data.data();
    X509_SIG *sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(data.size()));
    const X509_ALGOR *alg = nullptr;
    if (sig != nullptr) {
        X509_SIG_get0(sig, &alg, nullptr);
    }
    if (sig != nullptr && fuzz_pbe::cheap(alg)) {
        PKCS8_PRIV_KEY_INFO *p8 = PKCS8_decrypt(sig, "kovrel", 6);
        if (p8 != nullptr) {
            X509_ALGOR *same = X509_ALGOR_dup(alg);
            FUZZ_CHECK(same != nullptr);
            X509_SIG *again = PKCS8_set0_pbe("kovrel", 6, p8, same);
            if (again == nullptr) {
                X509_ALGOR_free(same);
            } else {
                PKCS8_PRIV_KEY_INFO *back = PKCS8_decrypt(again, "kovrel", 6);
                FUZZ_CHECK(back != nullptr && der_of(back) == der_of(p8));
                PKCS8_PRIV_KEY_INFO_free(back);
                X509_SIG_free(again);
            }
            PKCS8_PRIV_KEY_INFO_free(p8);
        }
    }
    X509_SIG_free(sig);
    ERR_clear_all();
}
