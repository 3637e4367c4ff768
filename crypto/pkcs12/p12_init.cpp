// The empty container a new file starts from: version 3 and an empty
// authenticated safe of type data in the caller's library context.
#include "internal/pkcs12.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkcs12.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/owned.h"
#include "internal/pkcs7.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"

#include <cstddef>
#include <cstring>

extern "C" {

// Builds the container step by step under an owner, so each early return frees what was made so
// far; only release() at the end hands it to the caller. NID_pkcs7_data is the one mode accepted.
PKCS12 *PKCS12_init_ex(int mode, KVRL_LIB_CTX *ctx, const char *propq) {
    kvrl::Owned<PKCS12, PKCS12_free> p12(PKCS12_new());
    if (p12 == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (!ASN1_INTEGER_set(p12->version, 3)) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (mode != NID_pkcs7_data) {
        KVRL_RAISE(ERR_LIB_PKCS12, PKCS12_R_UNSUPPORTED_PKCS12_MODE);
        return nullptr;
    }
    // The context and property query are kept in authsafes, where pkcs12_gen_mac later reads them
    // to fetch its digests.
    kvrl_pkcs7_set0_libctx(p12->authsafes, ctx);
    if (!kvrl_pkcs7_set1_propq(p12->authsafes, propq)) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_PKCS7_LIB);
        return nullptr;
    }
    // Type and content have to agree: content_of in the MAC code takes d.data only when the type
    // is data, and refuses a null one.
    p12->authsafes->type = OBJ_nid2obj(NID_pkcs7_data);
    if ((p12->authsafes->d.data = ASN1_OCTET_STRING_new()) == nullptr) {
        KVRL_RAISE(ERR_LIB_PKCS12, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return p12.release();
}

PKCS12 *PKCS12_init(int mode) { return PKCS12_init_ex(mode, nullptr, nullptr); }

}  // extern "C"
