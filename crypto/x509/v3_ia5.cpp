// The IA5String extensions (the old Netscape URLs and comment): their
// value as plain text and back.
#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

extern "C" {

char *i2s_ASN1_IA5STRING(X509V3_EXT_METHOD *, ASN1_IA5STRING *ia5) {
    if (ia5 == nullptr || ia5->length <= 0) {
        return nullptr;
    }
    const auto n = static_cast<size_t>(ia5->length);
    auto *tmp = static_cast<char *>(KVRL_MALLOC(n + 1));
    if (tmp == nullptr) {
        return nullptr;
    }
    std::memcpy(tmp, ia5->data, n);
    tmp[n] = '\0';
    return tmp;
}

ASN1_IA5STRING *s2i_ASN1_IA5STRING(X509V3_EXT_METHOD *, X509V3_CTX *, const char *str) {
    if (str == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    kvrl::Owned<ASN1_IA5STRING, ASN1_IA5STRING_free> ia5(ASN1_IA5STRING_new());
    if (ia5 == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The bytes as given, unchecked.  A store that runs out of memory
    // raises nothing itself: the failure is reported here.
    if (ASN1_STRING_set1_text(ia5.get(), str) == 0) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return ia5.release();
}

}  // extern "C"

extern "C" char *kvrl_v3_i2s_ia5(const X509V3_EXT_METHOD *m, void *v) {
    return i2s_ASN1_IA5STRING(const_cast<X509V3_EXT_METHOD *>(m), static_cast<ASN1_IA5STRING *>(v));
}
extern "C" void *kvrl_v3_s2i_ia5(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, const char *text) {
    return s2i_ASN1_IA5STRING(const_cast<X509V3_EXT_METHOD *>(m), ctx, text);
}
