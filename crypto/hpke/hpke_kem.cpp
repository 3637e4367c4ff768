// The steps of HPKE that need a key object: DHKEM encapsulation and
// decapsulation, loading a peer's encoded public key, duplicating the
// sender's authentication key and generating a key pair of a KEM.
//
// They run the providers' DHKEM through the envelope layer's key and KEM
// calls.  This build has no key objects yet, so each step refuses with
// CRYPTO "unsupported" and hands nothing out: HPKE's key schedule, sealing,
// opening and export are complete, and the context reaches them once a
// KEM's shared secret is there.
#include "internal/hpke.h"

#include <kovrel/err.h>

#include "internal/err.h"

namespace {

int unsupported() {
    KVRL_RAISE(ERR_LIB_CRYPTO, ERR_R_UNSUPPORTED);
    return 0;
}

}  // namespace

int kvrl_hpke_kem_encap(KVRL_HPKE_CTX * /*ctx*/, const KVRL_HPKE_KEM_INFO * /*kem*/, unsigned char * /*enc*/,
                        size_t * /*enclen*/, const unsigned char * /*pub*/, size_t /*publen*/, unsigned char **ss,
                        size_t *sslen) {
    *ss = nullptr;
    *sslen = 0;
    return unsupported();
}

int kvrl_hpke_kem_decap(KVRL_HPKE_CTX * /*ctx*/, const KVRL_HPKE_KEM_INFO * /*kem*/, const unsigned char * /*enc*/,
                        size_t /*enclen*/, EVP_PKEY * /*recippriv*/, unsigned char **ss, size_t *sslen) {
    *ss = nullptr;
    *sslen = 0;
    return unsupported();
}

int kvrl_hpke_kem_load_public(KVRL_HPKE_CTX * /*ctx*/, const KVRL_HPKE_KEM_INFO * /*kem*/,
                              const unsigned char * /*pub*/, size_t /*publen*/, unsigned char * /*encoded*/,
                              size_t * /*encodedlen*/) {
    return unsupported();
}

EVP_PKEY *kvrl_hpke_kem_dup_key(EVP_PKEY * /*key*/) {
    unsupported();
    return nullptr;
}

// Nothing is ever handed out, so there is nothing to release.
void kvrl_hpke_kem_free_key(EVP_PKEY * /*key*/) {}

int kvrl_hpke_kem_keygen(const KVRL_HPKE_KEM_INFO * /*kem*/, unsigned char * /*pub*/, size_t * /*publen*/,
                         EVP_PKEY ** /*priv*/, const unsigned char * /*ikm*/, size_t /*ikmlen*/,
                         KVRL_LIB_CTX * /*libctx*/, const char * /*propq*/) {
    return unsupported();
}
