// Key identifiers (RFC 5280 sections 4.2.1.1 and 4.2.1.2): octet strings
// as hexadecimal text, the identifier of a public key (the SHA-1 of its
// subjectPublicKey bits, method 1 of section 4.2.1.2), the subject key
// identifier from configuration, and the authority key identifier's text
// forms with the words that choose what the issuer gives it.
#include <kovrel/asn1.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"
#include "internal/x509v3.h"

#include <cstring>

extern "C" {

// Converts octet strings to hexadecimal text and back, and derives a key identifier by hashing a
// public key's bits. Configuration text enters through s2i_skey_id, which sends "hash" to
// kvrl_x509_pubkey_hash, answers "none" with an empty string and passes other words to the hex
// parser. The kvrl_v3_ functions adapt the typed converters to the void-pointer signatures of an
// extension method. Results are new objects that the caller owns.
char *i2s_ASN1_OCTET_STRING(X509V3_EXT_METHOD *, const ASN1_OCTET_STRING *oct) {
    if (oct == nullptr) {
        return nullptr;
    }
    if (oct->length == 0) {
        auto *empty = static_cast<char *>(KVRL_MALLOC(1));
        if (empty != nullptr) {
            *empty = '\0';
        }
        return empty;
    }
    return KOVREL_buffer_to_hex(oct->data, oct->length);
}

ASN1_OCTET_STRING *s2i_ASN1_OCTET_STRING(X509V3_EXT_METHOD *, X509V3_CTX *, const char *str) {
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
    if (oct == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    long length = 0;
    unsigned char *bytes = KOVREL_hex_to_buffer(str, &length);
    if (bytes == nullptr) {
        return nullptr;
    }
    // The string takes over the buffer here, so bytes must not be freed afterwards; from this
    // point oct alone owns it.
    ASN1_STRING_set0(oct.get(), bytes, static_cast<int>(length));
    return oct.release();
}

}  // extern "C"

ASN1_OCTET_STRING *kvrl_x509_pubkey_hash(X509_PUBKEY *pubkey) {
    if (pubkey == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_PUBLIC_KEY);
        return nullptr;
    }
    // The digest is fetched with the library context and property query held by the key, so the
    // hash comes from the same providers as the key.
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (X509_PUBKEY_get0_libctx(&libctx, &propq, pubkey) == 0) {
        return nullptr;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(libctx, "SHA1", propq));
    if (md == nullptr) {
        return nullptr;
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(ASN1_OCTET_STRING_new());
    if (oct == nullptr || pubkey->public_key == nullptr) {
        return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Only the contents of the bit string are hashed, without its tag, length or unused-bits
    // octet. SHA-1 gives 20 bytes, so len is 20 when the identifier is stored.
    const ASN1_BIT_STRING *bits = pubkey->public_key;
    if (EVP_Digest(bits->data, static_cast<size_t>(bits->length), digest, &len, md.get(), nullptr) == 0 ||
        ASN1_OCTET_STRING_set(oct.get(), digest, static_cast<int>(len)) == 0) {
        return nullptr;
    }
    return oct.release();
}

extern "C" char *kvrl_v3_i2s_octet_string(const X509V3_EXT_METHOD *m, void *v) {
    return i2s_ASN1_OCTET_STRING(const_cast<X509V3_EXT_METHOD *>(m), static_cast<const ASN1_OCTET_STRING *>(v));
}

extern "C" void *kvrl_v3_s2i_octet_string(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, const char *text) {
    return s2i_ASN1_OCTET_STRING(const_cast<X509V3_EXT_METHOD *>(m), ctx, text);
}

extern "C" void *s2i_skey_id(const X509V3_EXT_METHOD *m, X509V3_CTX *ctx, const char *str) {
    if (std::strcmp(str, "none") == 0) {
        return ASN1_OCTET_STRING_new();  // empty: the lists do not keep it
    }
    if (std::strcmp(str, "hash") != 0) {
        return s2i_ASN1_OCTET_STRING(const_cast<X509V3_EXT_METHOD *>(m), ctx, str);
    }
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_SUBJECT_DETAILS);
        return nullptr;
    }
    // Under the test flag the text is only being checked, so an empty string stands in and no
    // subject is needed. The flag can be read only after the null check on ctx.
    if ((ctx->flags & X509V3_CTX_TEST) != 0) {
        return ASN1_OCTET_STRING_new();
    }
    X509_PUBKEY *pubkey;
    // A certificate takes precedence over a request when the context has both. The key is borrowed
    // from it, and kvrl_x509_pubkey_hash answers a null key with an error.
    if (ctx->subject_cert != nullptr) {
        pubkey = ctx->subject_cert->cert_info.key;
    } else if (ctx->subject_req != nullptr) {
        pubkey = ctx->subject_req->req_info.pubkey;
    } else {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_NO_SUBJECT_DETAILS);
        return nullptr;
    }
    return kvrl_x509_pubkey_hash(pubkey);
}
