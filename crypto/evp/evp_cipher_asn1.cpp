// Cipher AlgorithmIdentifier parameters: between a cipher context and the
// parameters value of its AlgorithmIdentifier (the IV as an OCTET STRING,
// the GCM nonce and tag length, or the provider's own DER), and the NID a
// cipher's parameters are encoded under.
#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/asn1.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_algor.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace kvrl::evp {
namespace {

// A GCMParameters without its INTEGER: the ICV length has the DEFAULT 12,
// which DER leaves out, so what other writers give for a 12-byte tag is
// the SEQUENCE with the nonce alone.  The nonce's length, or -1.
int gcm_nonce_alone(const ASN1_TYPE *type, unsigned char *iv, int max) {
    if (type == nullptr || type->type != V_ASN1_SEQUENCE || type->value.sequence == nullptr) {
        return -1;
    }
    const unsigned char *p = type->value.sequence->data;
    const long total = type->value.sequence->length;
    long len = 0;
    int tag = 0, cls = 0;
    const unsigned char *start = p;
    if (ASN1_get_object(&p, &len, &tag, &cls, total) != 0x20 || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL ||
        p - start + len != total) {
        return -1;
    }
    const unsigned char *q = p;
    ASN1_OCTET_STRING *nonce = d2i_ASN1_OCTET_STRING(nullptr, &q, len);
    int n = -1;
    if (nonce != nullptr && q == p + len && nonce->length >= 1 && nonce->length <= max) {
        n = nonce->length;
        std::memcpy(iv, nonce->data, static_cast<size_t>(n));
    }
    ASN1_OCTET_STRING_free(nonce);
    return n;
}

// The final result of both conversions from the step result.
int conversion_result(int ret) {
    if (ret == -2) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
        return -1;
    }
    if (ret <= 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CIPHER_PARAMETER_ERROR);
        return ret < -1 ? -1 : ret;
    }
    return ret;
}

bool is_cms3deswrap(const EVP_CIPHER *c) { return EVP_CIPHER_is_a(c, "id-smime-alg-CMS3DESwrap") != 0; }

}  // namespace
}  // namespace kvrl::evp

using namespace kvrl::evp;

int evp_cipher_param_to_asn1_ex(EVP_CIPHER_CTX *c, ASN1_TYPE *type, evp_cipher_aead_asn1_params *asn1_params) {
    int ret = -1;
    if (c == nullptr || c->cipher == nullptr) {
        return conversion_result(ret);
    }
    const EVP_CIPHER *cipher = c->cipher;
    if ((EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_CUSTOM_ASN1) != 0) {
        if (cipher->prov == nullptr) {
            ret = -2;
        } else {
            X509_ALGOR alg{nullptr, type};
            ret = EVP_CIPHER_CTX_get_algor_params(c, &alg);
        }
        return conversion_result(ret);
    }
    switch (EVP_CIPHER_get_mode(cipher)) {
    case EVP_CIPH_GCM_MODE:
        // GCMParameters: the nonce, then the tag length (RFC 5084).
        ret = 0;
        if (type != nullptr && asn1_params != nullptr) {
            ret = kvrl_asn1_type_set_octetstring_int(type, asn1_params->tag_len, asn1_params->iv, asn1_params->iv_len);
        }
        break;
    case EVP_CIPH_CCM_MODE:
    case EVP_CIPH_XTS_MODE:
    case EVP_CIPH_OCB_MODE:
        ret = -2;
        break;
    case EVP_CIPH_WRAP_MODE:
        // Without a value there is nothing to set (and nothing to write
        // through).
        if (type != nullptr && is_cms3deswrap(cipher)) {
            ASN1_TYPE_set(type, V_ASN1_NULL, nullptr);
        }
        return 1;
    default:
        ret = EVP_CIPHER_set_asn1_iv(c, type);
        break;
    }
    return conversion_result(ret);
}

int evp_cipher_asn1_to_param_ex(EVP_CIPHER_CTX *c, ASN1_TYPE *type, evp_cipher_aead_asn1_params *asn1_params) {
    int ret = -1;
    if (c == nullptr || c->cipher == nullptr) {
        return conversion_result(ret);
    }
    const EVP_CIPHER *cipher = c->cipher;
    if ((EVP_CIPHER_get_flags(cipher) & EVP_CIPH_FLAG_CUSTOM_ASN1) != 0) {
        if (cipher->prov == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
            return -1;
        }
        X509_ALGOR alg{nullptr, type};
        return conversion_result(EVP_CIPHER_CTX_set_algor_params(c, &alg));
    }
    switch (EVP_CIPHER_get_mode(cipher)) {
    case EVP_CIPH_GCM_MODE: {
        // The nonce is what the record takes; the tag length read with it
        // is not kept.
        ret = 0;
        if (type == nullptr || asn1_params == nullptr) {
            break;
        }
        long tag_len = 0;
        unsigned char iv[EVP_MAX_IV_LENGTH];
        kvrl::err::Mark mark;
        int l = kvrl_asn1_type_get_octetstring_int(type, &tag_len, iv, EVP_MAX_IV_LENGTH);
        if (l < 0) {
            l = gcm_nonce_alone(type, iv, EVP_MAX_IV_LENGTH);
        }
        if (l < 0) {
            mark.keep();  // the reader's reasons stay beneath ours
        }
        if (l < 1 || l > EVP_MAX_IV_LENGTH) {
            ret = -1;
            break;
        }
        std::memcpy(asn1_params->iv, iv, static_cast<size_t>(l));
        asn1_params->iv_len = l;
        ret = l;
        break;
    }
    case EVP_CIPH_CCM_MODE:
    case EVP_CIPH_XTS_MODE:
    case EVP_CIPH_OCB_MODE:
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNSUPPORTED_CIPHER);
        return -1;
    case EVP_CIPH_WRAP_MODE:
        return 1;
    default:
        if (type == nullptr) {
            if (EVP_CIPHER_CTX_get_iv_length(c) == 0) {
                return 1;
            }
            ret = 0;
            break;
        }
        ret = EVP_CIPHER_get_asn1_iv(c, type);
        if (ret == 0) {
            return 1;  // no IV to install
        }
        break;
    }
    return conversion_result(ret);
}

extern "C" {

int EVP_CIPHER_param_to_asn1(EVP_CIPHER_CTX *c, ASN1_TYPE *type) {
    return evp_cipher_param_to_asn1_ex(c, type, nullptr);
}
int EVP_CIPHER_asn1_to_param(EVP_CIPHER_CTX *c, ASN1_TYPE *type) {
    return evp_cipher_asn1_to_param_ex(c, type, nullptr);
}

// The IV from an OCTET STRING of exactly the context's IV length, installed
// into the context (key and direction kept): the length, 0 for a null
// value, -1 on failure.
int EVP_CIPHER_get_asn1_iv(EVP_CIPHER_CTX *c, ASN1_TYPE *type) {
    if (type == nullptr) {
        return 0;
    }
    const int l = EVP_CIPHER_CTX_get_iv_length(c);
    unsigned char iv[EVP_MAX_IV_LENGTH];
    if (l < 0 || l > EVP_MAX_IV_LENGTH || ASN1_TYPE_get_octetstring(type, iv, l) != l) {
        return -1;
    }
    if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv, -1) == 0) {
        return -1;
    }
    return l;
}

// The original IV as an OCTET STRING.  When the provider does not give
// its IV (a failed read), no IV is known and nothing is written: 0.
int EVP_CIPHER_set_asn1_iv(EVP_CIPHER_CTX *c, ASN1_TYPE *type) {
    if (type == nullptr) {
        return 0;
    }
    const void *oiv = c->oiv;
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_ptr("iv", const_cast<void **>(&oiv), EVP_MAX_IV_LENGTH),
                           KVRL_PARAM_make_end()};
    const int r = evp_do_ciph_ctx_getparams(c->cipher, c->algctx, params);
    if (r == 0) {
        return 0;
    }
    if (r < 0) {
        oiv = c->oiv;
    }
    const int l = EVP_CIPHER_CTX_get_iv_length(c);
    if (l < 0 || l > EVP_MAX_IV_LENGTH || oiv == nullptr) {
        return 0;
    }
    return ASN1_TYPE_set_octetstring(type, static_cast<const unsigned char *>(oiv), l);
}

int EVP_CIPHER_CTX_set_algor_params(EVP_CIPHER_CTX *ctx, const X509_ALGOR *alg) {
    unsigned char *der = nullptr;
    const int len = i2d_ASN1_TYPE(alg->parameter, &der);
    if (len < 0) {
        return -1;
    }
    const KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("alg_id_param", der, static_cast<size_t>(len)),
        KVRL_PARAM_make_octet_string("algorithm-id-params", der, static_cast<size_t>(len)),
        KVRL_PARAM_make_end(),
    };
    const int r = EVP_CIPHER_CTX_set_params(ctx, params);
    KVRL_FREE(der);
    return r;
}

int EVP_CIPHER_CTX_get_algor_params(EVP_CIPHER_CTX *ctx, X509_ALGOR *alg) {
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string("alg_id_param", nullptr, 0),
        KVRL_PARAM_make_octet_string("algorithm-id-params", nullptr, 0),
        KVRL_PARAM_make_end(),
    };
    if (EVP_CIPHER_CTX_get_params(ctx, params) == 0) {
        return -1;
    }
    KVRL_PARAM *p = nullptr;
    if (KVRL_PARAM_was_set(&params[1]) != 0 && params[1].return_size != 0) {
        p = &params[1];
    } else if (KVRL_PARAM_was_set(&params[0]) != 0 && params[0].return_size != 0) {
        p = &params[0];
    } else {
        return -1;
    }
    const auto get = [ctx](KVRL_PARAM *ps) { return EVP_CIPHER_CTX_get_params(ctx, ps); };
    kvrl::OwnedBlock<unsigned char> der;
    if (kvrl::evp::read_octets_again(get, params, *p, der) != 1) {
        return -1;
    }
    const unsigned char *in = der.get();
    return d2i_ASN1_TYPE(&alg->parameter, &in, static_cast<long>(p->return_size)) != nullptr ? 1 : -1;
}

int EVP_CIPHER_CTX_get_algor(EVP_CIPHER_CTX *ctx, X509_ALGOR **alg) {
    return kvrl::evp::read_algor([ctx](KVRL_PARAM *ps) { return EVP_CIPHER_CTX_get_params(ctx, ps); }, alg);
}

// The family NID the parameters of a CFB, RC2 or RC4 variant are encoded
// under; any other NID when its object has an identifier, else 0.
int EVP_CIPHER_get_type(const EVP_CIPHER *cipher) {
    if (cipher == nullptr) {
        return 0;
    }
    const int nid = EVP_CIPHER_get_nid(cipher);
    // clang-format off
    struct Family { int nid, family; };
    constexpr Family kFamilies[] = {
        {NID_RC4_40, NID_RC4},
        {NID_DES_CFB1, NID_DES_CFB}, {NID_DES_CFB8, NID_DES_CFB},
        {NID_RC2_40_CBC, NID_RC2_CBC}, {NID_RC2_64_CBC, NID_RC2_CBC},
        {NID_DES_EDE3_CFB1, NID_DES_EDE3_CFB}, {NID_DES_EDE3_CFB8, NID_DES_EDE3_CFB},
        {NID_AES_128_CFB1, NID_AES_128_CFB}, {NID_AES_128_CFB8, NID_AES_128_CFB},
        {NID_AES_192_CFB1, NID_AES_192_CFB}, {NID_AES_192_CFB8, NID_AES_192_CFB},
        {NID_AES_256_CFB1, NID_AES_256_CFB}, {NID_AES_256_CFB8, NID_AES_256_CFB},
    };
    // clang-format on
    for (const Family &f : kFamilies) {
        if (f.nid == nid) {
            return f.family;
        }
    }
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    return obj != nullptr && OBJ_length(obj) > 0 ? nid : 0;
}

}  // extern "C"
