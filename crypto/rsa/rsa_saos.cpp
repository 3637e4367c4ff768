// Signatures over data wrapped in a DER OCTET STRING (the form of old
// MDC-2 signatures), in PKCS #1 type 1 blocks.
#include "internal/owned.h"
#include "internal/rsa.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>

#include "internal/bn.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

using Block = kvrl::bn::ClearedBlock<unsigned char>;

}  // namespace

extern "C" {

// The wrapper has no place for a digest identifier, so the type argument is ignored. *siglen is
// set only on success.
int RSA_sign_ASN1_OCTET_STRING(int, const unsigned char *m, unsigned int m_len, unsigned char *sigret,
                               unsigned int *siglen, RSA *rsa) {
    ASN1_OCTET_STRING sig{};
    sig.type = V_ASN1_OCTET_STRING;
    sig.length = static_cast<int>(m_len);
    sig.data = const_cast<unsigned char *>(m);
    // With a null output this call only measures. A 16-byte digest gives 18 bytes: tag, length and
    // data.
    const int i = i2d_ASN1_OCTET_STRING(&sig, nullptr);
    const int num = RSA_get_modulus_bytes(rsa);
    if (i <= 0) {
        return 0;
    }
    // Leaves the room type 1 padding needs; 18 bytes call for a modulus of at least 29.
    if (i > num - KVRL_RSA_PKCS1_PADDING_SIZE) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_DIGEST_TOO_BIG_FOR_RSA_KEY);
        return 0;
    }
    Block s(static_cast<size_t>(num) + 1);
    if (s.get() == nullptr) {
        return 0;
    }
    unsigned char *p = s.get();
    // The encoder moves p past what it wrote, so the signing call starts from s.get() again.
    if (i2d_ASN1_OCTET_STRING(&sig, &p) != i) {
        return 0;
    }
    const int len = RSA_encrypt_with_private(i, s.get(), sigret, rsa, KVRL_RSA_PAD_PKCS1);
    if (len <= 0) {
        return 0;
    }
    *siglen = static_cast<unsigned int>(len);
    return 1;
}

// Undoes the signature, decodes the octet string inside and compares its contents with m. The
// signature must be exactly as long as the modulus.
int RSA_verify_ASN1_OCTET_STRING(int, const unsigned char *m, unsigned int m_len, unsigned char *sigbuf,
                                 unsigned int siglen, RSA *rsa) {
    const int num = RSA_get_modulus_bytes(rsa);
    if (static_cast<int>(siglen) != num) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_WRONG_SIGNATURE_LENGTH);
        return 0;
    }
    Block s(static_cast<size_t>(siglen));
    if (s.get() == nullptr) {
        return 0;
    }
    const int i = RSA_recover_with_public(static_cast<int>(siglen), sigbuf, s.get(), rsa, KVRL_RSA_PAD_PKCS1);
    if (i <= 0) {
        return 0;
    }
    const unsigned char *p = s.get();
    kvrl::own::SecretAsn1String sig(d2i_ASN1_OCTET_STRING(nullptr, &p, i));
    if (sig == nullptr) {
        return 0;
    }
    // The lengths are compared first, which keeps memcmp within sig->data.
    if (static_cast<unsigned int>(sig->length) != m_len || std::memcmp(m, sig->data, m_len) != 0) {
        KVRL_RAISE(ERR_LIB_RSA, RSA_R_BAD_SIGNATURE);
        return 0;
    }
    return 1;
}

}  // extern "C"
