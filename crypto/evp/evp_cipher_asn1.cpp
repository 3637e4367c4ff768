// Cipher AlgorithmIdentifier parameters: between a cipher context and the
// parameters value of its AlgorithmIdentifier (the IV as an OCTET STRING,
// the GCM and CCM nonce and tag length, or the provider's own DER), and the NID a
// cipher's parameters are encoded under.
#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/der_reader.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_algor.h"
#include "internal/mem.h"

#include <climits>
#include <cstring>

namespace kvrl::evp {
namespace {

// The value becomes an OCTET STRING of the bytes; false when that fails.
[[nodiscard]] bool set_octets(ASN1_TYPE *type, const unsigned char *data, int len) {
    ASN1_STRING *os = ASN1_OCTET_STRING_new();
    if (os == nullptr || ASN1_STRING_set1_data(os, data, len) == 0) {
        ASN1_STRING_free(os);
        return false;
    }
    ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, os);
    return true;
}

// The bytes of an OCTET STRING value, or null.
const ASN1_STRING *octets_of(const ASN1_TYPE *type) {
    return type != nullptr && type->type == V_ASN1_OCTET_STRING ? type->value.octet_string : nullptr;
}

// GCMParameters ::= SEQUENCE { aes-nonce OCTET STRING, aes-ICVlen INTEGER
// DEFAULT 12 } (RFC 5084 section 3.2), and CCMParameters, of the same
// shape (section 3.1).  DER leaves the DEFAULT value out, so a 12-byte tag
// writes the nonce alone.  The parts are short (a nonce
// of at most 16 bytes, a tag length below 128), so every length takes one
// byte.
constexpr long kDefaultIcvLen = 12;

[[nodiscard]] bool set_gcm_params(ASN1_TYPE *type, const unsigned char *nonce, int nonce_len, long icv_len) {
    if (nonce_len < 1 || nonce_len > 16 || icv_len < 1 || icv_len > 127) {
        return false;
    }
    unsigned char der[2 + 2 + 16 + 3];
    size_t n = 0;
    der[n++] = kvrl::der::kSequence;
    der[n++] = 0;  // the contents' length, below
    der[n++] = kvrl::der::kOctetString;
    der[n++] = static_cast<unsigned char>(nonce_len);
    std::memcpy(der + n, nonce, static_cast<size_t>(nonce_len));
    n += static_cast<size_t>(nonce_len);
    if (icv_len != kDefaultIcvLen) {
        der[n++] = kvrl::der::kInteger;
        der[n++] = 1;
        der[n++] = static_cast<unsigned char>(icv_len);
    }
    der[1] = static_cast<unsigned char>(n - 2);
    ASN1_STRING *seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    if (seq == nullptr || ASN1_STRING_set1_data(seq, der, static_cast<int>(n)) == 0) {
        ASN1_STRING_free(seq);
        return false;
    }
    ASN1_TYPE_set(type, V_ASN1_SEQUENCE, seq);
    return true;
}

// Reads GCMParameters or CCMParameters: the nonce (its whole length in *nonce_len, at most
// max bytes copied) and the ICV length, 12 when absent.  An ICV length
// written out although it is the default is read too (a BER writer may
// include it).  The INTEGER is not held to its shortest form, only to 1
// to 4 octets and a clear sign bit.  False for any other form, the
// INTEGER before the OCTET STRING included: RFC 5084 fixes the order, and
// nothing here ever wrote the other one.
[[nodiscard]] bool get_gcm_params(const ASN1_TYPE *type, unsigned char *nonce, int *nonce_len, int max, long *icv_len) {
    if (type == nullptr || type->type != V_ASN1_SEQUENCE || type->value.sequence == nullptr) {
        return false;
    }
    const int total = ASN1_STRING_length(type->value.sequence);
    if (total <= 0) {
        return false;
    }
    kvrl::der::Reader in(ASN1_STRING_get0_data(type->value.sequence), static_cast<size_t>(total)), seq;
    kvrl::PacketReader octets, number;
    if (!in.expect(kvrl::der::kSequence, seq) || !in.empty() || !seq.expect(kvrl::der::kOctetString, octets) ||
        octets.remaining() > INT_MAX) {
        return false;
    }
    uint64_t v = kDefaultIcvLen;
    if (!seq.empty()) {
        uint8_t top = 0;
        if (!seq.expect(kvrl::der::kInteger, number) || !seq.empty() || number.remaining() < 1 ||
            number.remaining() > 4 || !number.peek_u8(top) || (top & 0x80) != 0 ||
            !number.get_be(v, number.remaining())) {
            return false;
        }
    }
    const int l = static_cast<int>(octets.remaining());
    std::memcpy(nonce, octets.data(), static_cast<size_t>(l < max ? l : max));
    *nonce_len = l;
    *icv_len = static_cast<long>(v);
    return true;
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
    case EVP_CIPH_CCM_MODE:
        ret = 0;
        if (type != nullptr && asn1_params != nullptr) {
            ret = set_gcm_params(type, asn1_params->iv, asn1_params->iv_len, asn1_params->tag_len) ? 1 : 0;
        }
        break;
    case EVP_CIPH_XTS_MODE:
    case EVP_CIPH_OCB_MODE:
        ret = -2;
        break;
    case EVP_CIPH_WRAP_MODE:
        if (is_cms3deswrap(cipher)) {
            ASN1_TYPE_set(type, V_ASN1_NULL, nullptr);
        }
        return 1;
    default:
        ret = EVP_CIPHER_set_asn1_iv(c, type);
        break;
    }
    return conversion_result(ret);
}

// A GCM or CCM nonce is read with its tag length, which the record keeps
// and which must be one the mode's tag can have: for GCM 4, 8, 12 to 16
// bytes (SP 800-38D section 5.2.1.2), for CCM an even length from 4 to 16
// with a nonce of 7 to 13 bytes (SP 800-38C appendix A, RFC 5084 section
// 3.1).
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
    case EVP_CIPH_GCM_MODE:
    case EVP_CIPH_CCM_MODE: {
        ret = 0;
        if (type == nullptr || asn1_params == nullptr) {
            break;
        }
        const bool ccm = EVP_CIPHER_get_mode(cipher) == EVP_CIPH_CCM_MODE;
        unsigned char iv[16];
        long tag_len = 0;
        int iv_len = 0;
        if (!get_gcm_params(type, iv, &iv_len, sizeof iv, &tag_len) || iv_len < (ccm ? 7 : 1) ||
            iv_len > (ccm ? 13 : 16)) {
            ret = -1;
            break;
        }
        const bool tag_ok = ccm ? tag_len >= 4 && tag_len <= 16 && tag_len % 2 == 0
                                : tag_len == 4 || tag_len == 8 || (tag_len >= 12 && tag_len <= 16);
        if (!tag_ok) {
            ret = -1;
            break;
        }
        std::memcpy(asn1_params->iv, iv, static_cast<size_t>(iv_len));
        asn1_params->iv_len = iv_len;
        asn1_params->tag_len = static_cast<int>(tag_len);
        ret = iv_len;
        break;
    }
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
    const ASN1_STRING *os = octets_of(type);
    if (l < 0 || l > EVP_MAX_IV_LENGTH || os == nullptr || ASN1_STRING_length(os) != l) {
        return -1;
    }
    unsigned char iv[EVP_MAX_IV_LENGTH];
    std::memcpy(iv, ASN1_STRING_get0_data(os), static_cast<size_t>(l));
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
    return set_octets(type, static_cast<const unsigned char *>(oiv), l) ? 1 : 0;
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
