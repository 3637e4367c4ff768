// What the store needs of the X.509 records: certificates, CRLs and
// PKCS#12 files as results, and the DER of a name for the searches.
//
// The certificate, CRL and name records are not part of the library yet.
// Until they are, an object that a loader names as a certificate or a CRL
// fails with "unsupported" and data saying why, bytes of unknown kind are
// simply not taken as one (the other interpretations go on), and a search
// by name or by issuer and serial cannot be built.  This file is the one
// place to fill in: d2i_X509_AUX / d2i_X509 over X509_new_ex,
// d2i_X509_CRL with kvrl_x509_crl_set_libctx, d2i_PKCS12 with the MAC
// check and PKCS12_parse, i2d_X509_NAME, and X509_free / X509_CRL_free.
#include "internal/store.h"

#include <kovrel/err.h>

#include "internal/err.h"

namespace kvrl::store {

int interpret_certificate(KVRL_LIB_CTX *, const char *, const char *, const unsigned char *, size_t, ObjectType known,
                          KVRL_STORE_INFO **info) {
    *info = nullptr;
    if (known == ObjectType::kCert) {
        KVRL_RAISE_DATA(ERR_LIB_STORE, ERR_R_UNSUPPORTED, "certificates cannot be read yet");
        return 0;
    }
    return 1;
}

int interpret_crl(KVRL_LIB_CTX *, const char *, const unsigned char *, size_t, ObjectType known,
                  KVRL_STORE_INFO **info) {
    *info = nullptr;
    if (known == ObjectType::kCrl) {
        KVRL_RAISE_DATA(ERR_LIB_STORE, ERR_R_UNSUPPORTED, "CRLs cannot be read yet");
        return 0;
    }
    return 1;
}

int interpret_pkcs12(KVRL_STORE_CTX *, KVRL_LIB_CTX *, const char *, const unsigned char *, size_t,
                     KVRL_STORE_INFO **info) {
    *info = nullptr;
    return 1;
}

void free_certificate(void *) {}

void free_crl(void *) {}

int name_to_der(const void *, unsigned char **der, int *len) {
    *der = nullptr;
    *len = 0;
    KVRL_RAISE_DATA(ERR_LIB_STORE, ERR_R_UNSUPPORTED, "names cannot be encoded yet");
    return 0;
}

}  // namespace kvrl::store
