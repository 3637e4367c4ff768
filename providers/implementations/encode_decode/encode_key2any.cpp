// The key-to-DER and key-to-PEM encoders: one step of an encoding chain
// that writes a provider key of a built-in type in a standard container
// (PKCS#8 PrivateKeyInfo, PBES2-encrypted EncryptedPrivateKeyInfo,
// SubjectPublicKeyInfo) or in its type's traditional structure.
//
// Every row runs the same code over two constant descriptors: its key
// type's (the algorithm object, the AlgorithmIdentifier parameters and the
// key-to-DER functions, RFC 8017, RFC 3279, RFC 5915, RFC 8410, FIPS 203,
// 204 and 205 forms) and its structure's (which parts it writes and how).
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/encoder.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pem.h>
#include <kovrel/pkcs12.h>
#include <kovrel/x509.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec.h"
#include "internal/ec_key.h"
#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/ml_dsa.h"
#include "internal/ml_kem.h"
#include "internal/packet.h"
#include "internal/param_decode.h"
#include "internal/passphrase.h"
#include "internal/pem.h"
#include "internal/prov_der.h"
#include "internal/rsa.h"
#include "internal/slh_dsa.h"
#include "internal/x509.h"
#include "encoder_tables.h"
#include "endecoder_common.h"
#include "ml_codecs.h"
#include "pkey_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// These numbers do two jobs: the key checks compare with them, and OBJ_nid2obj turns them into the
// algorithm object that is written. They must equal the library's own numbers.
constexpr int kNidRsa = 6, kNidDh = 28, kNidDsa = 116, kNidEc = 408, kNidRsaPss = 912, kNidDhx = 920;
constexpr int kNidX25519 = 1034, kNidX448 = 1035, kNidEd25519 = 1087, kNidEd448 = 1088;
// First numbers of three families whose members follow one another: ML-KEM takes 1454 to 1456,
// ML-DSA 1457 to 1459 and SLH-DSA 1460 to 1471. A member's number is the first plus its index.
constexpr int kNidMlKemFirst = 1454, kNidMlDsaFirst = 1457, kNidSlhDsaFirst = 1460;
constexpr int kSelPriv = KVRL_KEYMGMT_SELECT_PRIVATE_KEY, kSelPub = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kSelParams = KVRL_KEYMGMT_SELECT_ALL_PARAMETERS;
// The DH flag bit that marks an X9.42 key; without it the key counts as plain DH.
constexpr uint32_t kDhFlagTypeDhx = 0x1000;
// The reason of a traditional writer whose key gave no bytes (no text).
constexpr int kNoBytesReason = ERR_LIB_PROV | ERR_REASON_COMMON;
constexpr size_t kPassphraseMax = 1024;

// ---- The encoder context ------------------------------------------------------

struct Ctx {
    PROV_CTX *provctx;
    // Starts as 1. Among the parameter functions here only the DSA one looks at it; RSA, DH and EC
    // write their parameters whatever it says.
    int save_parameters;
    // Kept apart from cipher so that a failed fetch does not look like "no encryption wanted".
    // With intent 1 and a null cipher the PKCS#8 writers write nothing instead of a plain key.
    int cipher_intent;  // 1 once a cipher was named, also when fetching it failed
    // Owned by the context: replaced in key2any_set_ctx_params and freed in key2any_freectx.
    EVP_CIPHER *cipher;
    kvrl_passphrase_data pwdata;
    // Owned, and null when not set or set to an empty text. The ML-KEM and ML-DSA private key
    // functions receive it to choose their output form.
    char *output_formats;
};

// A key-to-DER function: the length of a new block of DER in *out, 0 or
// less on failure.
using ToDer = int (*)(const void *key, unsigned char **out, Ctx *ctx);
using Check = int (*)(const void *key, int type);
// The AlgorithmIdentifier parameters: *ptype -1 (none), V_ASN1_NULL,
// V_ASN1_OBJECT (an ASN1_OBJECT) or V_ASN1_SEQUENCE (an ASN1_STRING).
// 1 or 0.
using Prepare = int (*)(const void *key, int type, int save, void **pval, int *ptype);

struct KeyType {
    int type;           // the algorithm object's NID
    const char *label;  // the label stem of traditional PEM blocks
    const KVRL_DISPATCH *keymgmt;
    // Null where the key needs no test against the type, as for EC, DSA and the raw-byte keys.
    Check check;
    // Null means that the AlgorithmIdentifier has no parameters; the writers then keep a null
    // value with type -1.
    Prepare prepare;
    // The key bytes placed inside the PKCS#8 and SubjectPublicKeyInfo containers. They can differ
    // from the traditional forms: a DSA private key is a single INTEGER here, but the whole key
    // structure in ts_priv.
    ToDer pki_priv, spki_pub;
    // The traditional forms, null where the type has none. Each form's mask has to keep encode_row
    // from choosing a null entry for the type.
    ToDer ts_priv, ts_pub, ts_params;
};

// Releases a value made by a Prepare function that no container has taken over. Types -1 and
// V_ASN1_NULL carry no value, so nothing is done for them.
void free_param(void *pval, int ptype) {
    if (ptype == V_ASN1_OBJECT) {
        ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(pval));
    } else if (ptype == V_ASN1_SEQUENCE) {
        ASN1_STRING_free(static_cast<ASN1_STRING *>(pval));
    }
}

// DER made by an i2d function into a new ASN.1 string of type SEQUENCE.
template <class K, int (*I2d)(const K *, unsigned char **)>
int der_param(const K *key, void **pval, int *ptype) {
    // The string is made before the DER, so a failed encoding has only the empty string to free.
    // The outputs are set only on success, and a caller that sees 0 has nothing to release.
    ASN1_STRING *s = ASN1_STRING_new();
    if (s == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_ASN1_LIB);
        return 0;
    }
    unsigned char *der = nullptr;
    // With a null pointer in der the i2d function allocates the block itself. An empty encoding
    // counts as a failure, the same as a negative length.
    const int len = I2d(key, &der);
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_ASN1_LIB);
        ASN1_STRING_free(s);
        return 0;
    }
    // Hands the block over to the string without a copy, so der must not be freed afterwards.
    ASN1_STRING_set0(s, der, len);
    *pval = s;
    *ptype = V_ASN1_SEQUENCE;
    return 1;
}

// An INTEGER of a key's number into a new block; reason when absent.
int integer_der(const BIGNUM *bn, unsigned char **out, int missing_reason) {
    // A key may hold just one half, so a missing number is reported with the caller's reason: "not
    // a private key" or "not a public key".
    if (bn == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, missing_reason);
        return 0;
    }
    ASN1_INTEGER *i = BN_to_ASN1_INTEGER(bn, nullptr);
    if (i == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_BN_ERROR);
        return 0;
    }
    const int len = i2d_ASN1_INTEGER(i, out);
    // The integer may be a private key's number, so the copy is cleared as well as freed.
    ASN1_STRING_clear_free(i);
    return len;
}

// ---- RSA and RSA-PSS ---------------------------------------------------------------

int rsa_key_type_matches(const void *key, int type) {
    // Flag bits and number have to agree in both directions, so a PSS key is refused by the plain
    // RSA rows and a plain RSA key by the RSA-PSS rows.
    const uint32_t bits = RSA_check_flag_bits(static_cast<const RSA *>(key), KVRL_RSA_FLAG_TYPE_MASK);
    return (bits == KVRL_RSA_FLAG_TYPE_RSA && type == kNidRsa) || (bits == KVRL_RSA_FLAG_TYPE_PSS && type == kNidRsaPss)
               ? 1
               : 0;
}

// RSASSA-PSS-params (RFC 4055 section 3.1) of a restricted key, in two
// passes over the backward writer: count, then write.
int prepare_rsa_params(const void *vkey, int, int, void **pval, int *ptype) {
    auto *rsa = const_cast<RSA *>(static_cast<const RSA *>(vkey));
    const RSA_PSS_RESTRICTIONS *pss = kvrl_rsa_get0_pss_restrictions(rsa);
    *pval = nullptr;
    const uint32_t bits = RSA_check_flag_bits(rsa, KVRL_RSA_FLAG_TYPE_MASK);
    if (bits == KVRL_RSA_FLAG_TYPE_RSA) {
        *ptype = V_ASN1_NULL;
        return 1;
    }
    if (bits != KVRL_RSA_FLAG_TYPE_PSS) {
        return 0;
    }
    // A PSS key without restrictions gets no parameters at all, which is different from the NULL
    // written for plain RSA.
    if (kvrl_rsa_pss_restrictions_is_default(pss)) {
        *ptype = -1;
        return 1;
    }
    // The counting pass runs the same writer without a buffer to learn the exact size. The second
    // pass fills a block of that size from its end backwards.
    KVRL_PKT_WRITER pkt;
    size_t total = 0;
    if (!kvrl_pkt_writer_init_counting_backward(&pkt)) {
        return 0;
    }
    if (!kvrl_DER_w_RSASSA_PSS_params(&pkt, -1, pss) || !kvrl_pkt_writer_finish(&pkt) ||
        !kvrl_pkt_writer_total(&pkt, &total)) {
        kvrl_pkt_writer_discard(&pkt);
        return 0;
    }
    kvrl_pkt_writer_discard(&pkt);
    // The length is stored as an int further down, so a larger total has to be refused before the
    // cast.
    if (total > INT32_MAX) {
        return 0;
    }
    unsigned char *buf = nullptr;
    if (total != 0) {
        buf = static_cast<unsigned char *>(KVRL_MALLOC(total));
        if (buf == nullptr) {
            return 0;
        }
        size_t written = 0;
        if (!kvrl_pkt_writer_init_backward(&pkt, buf, total)) {
            KVRL_FREE(buf);
            return 0;
        }
        // The length must match the first pass exactly. The writer fills from the end, so a
        // shorter result would leave unwritten bytes at the front of the block.
        const bool ok = kvrl_DER_w_RSASSA_PSS_params(&pkt, -1, pss) && kvrl_pkt_writer_finish(&pkt) &&
                        kvrl_pkt_writer_total(&pkt, &written) && written == total;
        kvrl_pkt_writer_discard(&pkt);
        if (!ok) {
            KVRL_FREE(buf);
            return 0;
        }
    }
    ASN1_STRING *s = ASN1_STRING_new();
    if (s == nullptr) {
        KVRL_FREE(buf);
        return 0;
    }
    // The string now owns buf. Until this line each failure after the allocation has to free it by
    // hand.
    ASN1_STRING_set0(s, buf, static_cast<int>(total));
    *pval = s;
    *ptype = V_ASN1_SEQUENCE;
    return 1;
}

int rsa_priv_to_der(const void *key, unsigned char **out, Ctx *) {
    return i2d_RSA_private_key(static_cast<const RSA *>(key), out);
}

int rsa_pub_to_der(const void *key, unsigned char **out, Ctx *) {
    return i2d_RSA_public_key(static_cast<const RSA *>(key), out);
}

// ---- DH and DHX --------------------------------------------------------------------

bool dh_is_dhx(const DH *dh) { return DH_check_flag_bits(dh, kDhFlagTypeDhx) != 0; }

// A key with the DHX flag fits only the DHX number and one without it only the DH number, so a key
// cannot be written under the other's algorithm.
int dh_key_type_matches(const void *key, int type) {
    return (dh_is_dhx(static_cast<const DH *>(key)) ? type == kNidDhx : type == kNidDh) ? 1 : 0;
}

// Goes by the row's number, while dh_params_to_der below asks the key's flag because it gets no
// number. The two agree, as dh_key_type_matches has compared them before any writer runs.
int prepare_dh_params(const void *key, int type, int, void **pval, int *ptype) {
    const auto *dh = static_cast<const DH *>(key);
    return type == kNidDhx ? der_param<DH, i2d_DH_x942_params>(dh, pval, ptype)
                           : der_param<DH, i2d_DH_domain_params>(dh, pval, ptype);
}

int dh_params_to_der(const void *key, unsigned char **out, Ctx *) {
    const auto *dh = static_cast<const DH *>(key);
    return dh_is_dhx(dh) ? i2d_DH_x942_params(dh, out) : i2d_DH_domain_params(dh, out);
}

// Inside PKCS#8 the key is only the private number as an INTEGER; prime and generator travel in
// the AlgorithmIdentifier. The public number below is treated the same way.
int dh_pki_priv_to_der(const void *key, unsigned char **out, Ctx *) {
    return integer_der(DH_get0_private_bn(static_cast<const DH *>(key)), out, PROV_R_NOT_A_PRIVATE_KEY);
}

int dh_spki_pub_to_der(const void *key, unsigned char **out, Ctx *) {
    return integer_der(DH_get0_public_bn(static_cast<const DH *>(key)), out, PROV_R_NOT_A_PUBLIC_KEY);
}

// ---- DSA ---------------------------------------------------------------------------

// The parameters travel in the AlgorithmIdentifier only when asked for and
// complete (RFC 3279 section 2.3.2 lets them be inherited).
int encode_dsa_params(const void *key, int, int save, void **pval, int *ptype) {
    const auto *dsa = static_cast<const DSA *>(key);
    // Leaving the parameters out is a success with type -1, not an error. A key without p, q or g
    // takes this way even when saving was asked for, so its public or private number can still be
    // written.
    if (save == 0 || DSA_get0_prime(dsa) == nullptr || DSA_get0_subgroup_order(dsa) == nullptr ||
        DSA_get0_generator(dsa) == nullptr) {
        *pval = nullptr;
        *ptype = -1;
        return 1;
    }
    return der_param<DSA, i2d_DSA_params>(dsa, pval, ptype);
}

int dsa_priv_to_der(const void *key, unsigned char **out, Ctx *) {
    return i2d_DSA_private_key(static_cast<const DSA *>(key), out);
}

int dsa_pub_to_der(const void *key, unsigned char **out, Ctx *) {
    return i2d_DSA_public_key(static_cast<const DSA *>(key), out);
}

int dsa_params_to_der(const void *key, unsigned char **out, Ctx *) {
    return i2d_DSA_params(static_cast<const DSA *>(key), out);
}

// Only x is written here, unlike dsa_priv_to_der, which gives the traditional structure with the
// parameters and both numbers in it.
int dsa_pki_priv_to_der(const void *key, unsigned char **out, Ctx *) {
    return integer_der(DSA_get0_private_bn(static_cast<const DSA *>(key)), out, PROV_R_NOT_A_PRIVATE_KEY);
}

int dsa_spki_pub_to_der(const void *key, unsigned char **out, Ctx *) {
    return integer_der(DSA_get0_public_bn(static_cast<const DSA *>(key)), out, PROV_R_NOT_A_PUBLIC_KEY);
}

// ---- EC and SM2 --------------------------------------------------------------------

// The group's explicit ECParameters: i2d_ECParameters gives them by the
// group's encoding flag, which the caller has found to say so.
int prepare_ec_explicit_params(const EC_KEY *key, void **pval, int *ptype) {
    return der_param<EC_KEY, i2d_ECParameters>(key, pval, ptype);
}

int prepare_ec_params(const void *vkey, int, int, void **pval, int *ptype) {
    const auto *key = static_cast<const EC_KEY *>(vkey);
    const EC_GROUP *group = EC_KEY_get0_curve_group(key);
    if (group == nullptr) {
        return 0;
    }
    // 0 means that the curve has no registered number. Such a group cannot be written by name and
    // falls through to the explicit parameters.
    const int nid = EC_GROUP_get_curve_nid(group);
    ASN1_OBJECT *obj = nullptr;
    if (nid != 0) {
        obj = OBJ_nid2obj(nid);
        if (obj == nullptr) {
            return 0;
        }
    }
    // Both conditions are needed: a known curve whose group asks for explicit encoding is still
    // written with its full parameters.
    if (nid != 0 && (EC_GROUP_get_encoding_flag(group) & EC_ENCODING_NAMED_CURVE) != 0) {
        // A curve can have a number but no object identifier. Written by name it would be an empty
        // OBJECT IDENTIFIER, so this is an error.
        if (OBJ_length(obj) == 0) {
            ASN1_OBJECT_free(obj);
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_OID);
            return 0;
        }
        *pval = obj;
        *ptype = V_ASN1_OBJECT;
        return 1;
    }
    return prepare_ec_explicit_params(key, pval, ptype);
}

int ec_priv_to_der(const void *key, unsigned char **out, Ctx *) {
    return i2d_ECPrivateKey(static_cast<const EC_KEY *>(key), out);
}

int ec_params_to_der(const void *key, unsigned char **out, Ctx *) {
    return i2d_ECParameters(static_cast<const EC_KEY *>(key), out);
}

// RFC 5915 section 3: inside a PrivateKeyInfo the parameters travel in the
// algorithm and are left out of the ECPrivateKey.  A field-by-field view
// of the key carries the changed flags, so the key itself (which other
// threads may be encoding) never changes.
int ec_pki_priv_to_der(const void *vkey, unsigned char **out, Ctx *) {
    const auto *key = static_cast<const EC_KEY *>(vkey);
    // Starts zeroed, so a field not copied below reads as zero or null. If i2d_ECPrivateKey comes
    // to read another field of the key, it has to be copied here too.
    ec_key_st view{};
    view.key_ops = key->key_ops;
    view.format_version = key->format_version;
    // The view borrows these pointers and takes no references. It must not be released with
    // EC_KEY_free, and the key has to outlive the call.
    view.curve_group = key->curve_group;
    view.public_point = key->public_point;
    view.private_scalar = key->private_scalar;
    view.encoding_flags = key->encoding_flags | EC_KEY_ENC_NO_PARAMETERS;
    view.key_flags = key->key_flags;
    view.lib_ctx = key->lib_ctx;
    view.prop_query = key->prop_query;
    view.dirty_count = key->dirty_count;
    return i2d_ECPrivateKey(&view, out);
}

int ec_spki_pub_to_der(const void *vkey, unsigned char **out, Ctx *) {
    const auto *key = static_cast<const EC_KEY *>(vkey);
    // A key made from a private scalar alone may have no point, and this gives that case its own
    // reason.
    if (EC_KEY_get0_public_point(key) == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return 0;
    }
    // Gives the bare point bytes with no DER around them. X509_PUBKEY carries them as the content
    // of its BIT STRING.
    return i2o_ECPublicKey(key, out);
}

// ---- X25519, X448, Ed25519, Ed448 (RFC 8410) --------------------------------------------

int ecx_pki_priv_to_der(const void *vkey, unsigned char **out, Ctx *) {
    const auto *key = static_cast<const ECX_KEY *>(vkey);
    if (key == nullptr || key->privkey == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // CurvePrivateKey ::= OCTET STRING (RFC 8410 section 7), over the
    // key's own bytes (not copied).
    ASN1_OCTET_STRING oct{};
    oct.type = V_ASN1_OCTET_STRING;
    oct.data = key->privkey;
    oct.length = static_cast<int>(key->keylen);
    // The length includes the OCTET STRING's own header: a 32-byte X25519 key gives 34 bytes, 04
    // 20 and then the key. The PKCS#8 container wraps this in a second OCTET STRING.
    const int len = i2d_ASN1_OCTET_STRING(&oct, out);
    if (len < 0) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_ASN1_LIB);
        return 0;
    }
    return len;
}

// Public keys of these types have no inner DER, so the result is a plain copy of the key's bytes.
// It has to be a copy because the container takes the block over and frees it later.
int ecx_spki_pub_to_der(const void *vkey, unsigned char **out, Ctx *) {
    const auto *key = static_cast<const ECX_KEY *>(vkey);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    *out = static_cast<unsigned char *>(KOVREL_mem_clone(key->pubkey, key->keylen, __FILE__, __LINE__));
    return *out != nullptr ? static_cast<int>(key->keylen) : 0;
}

// ---- SLH-DSA (FIPS 205: the bare key bytes) ----------------------------------------

int slh_dsa_pki_priv_to_der(const void *vkey, unsigned char **out, Ctx *) {
    const auto *key = static_cast<const SLH_DSA_KEY *>(vkey);
    const uint8_t *priv = key != nullptr ? kvrl_slh_dsa_key_private_bytes(key) : nullptr;
    if (priv == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const size_t len = kvrl_slh_dsa_key_private_length(key);
    // With a null out only the length is returned and nothing is allocated. Otherwise the caller
    // owns a copy of the private bytes, which key_to_p8info either gives to the container or
    // wipes.
    if (out != nullptr &&
        (*out = static_cast<unsigned char *>(KOVREL_mem_clone(priv, len, __FILE__, __LINE__))) == nullptr) {
        return 0;
    }
    return static_cast<int>(len);
}

int slh_dsa_spki_pub_to_der(const void *vkey, unsigned char **out, Ctx *) {
    const auto *key = static_cast<const SLH_DSA_KEY *>(vkey);
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    const uint8_t *pub = kvrl_slh_dsa_key_public_bytes(key);
    const size_t len = kvrl_slh_dsa_key_public_length(key);
    if (pub == nullptr ||
        (*out = static_cast<unsigned char *>(KOVREL_mem_clone(pub, len, __FILE__, __LINE__))) == nullptr) {
        return 0;
    }
    return static_cast<int>(len);
}

// ---- ML-KEM and ML-DSA (through their codecs) ----------------------------------------

int ml_kem_pki_priv_to_der(const void *key, unsigned char **out, Ctx *ctx) {
    return kvrl_ml_kem_i2d_prvkey(static_cast<const ML_KEM_KEY *>(key), out, ctx->provctx, ctx->output_formats);
}
int ml_kem_spki_pub_to_der(const void *key, unsigned char **out, Ctx *) {
    return kvrl_ml_kem_i2d_pubkey(static_cast<const ML_KEM_KEY *>(key), out);
}
int ml_dsa_pki_priv_to_der(const void *key, unsigned char **out, Ctx *ctx) {
    return kvrl_ml_dsa_i2d_prvkey(static_cast<const ML_DSA_KEY *>(key), out, ctx->provctx, ctx->output_formats);
}
int ml_dsa_spki_pub_to_der(const void *key, unsigned char **out, Ctx *) {
    return kvrl_ml_dsa_i2d_pubkey(static_cast<const ML_DSA_KEY *>(key), out);
}

// ---- The key types -------------------------------------------------------------------

constexpr KeyType rsa_like(int type, const char *label, const KVRL_DISPATCH *km) {
    // The container and traditional entries are the same functions, because PKCS#8 and
    // SubjectPublicKeyInfo carry the RSA structures whole. There is no parameters entry, as RSA
    // has none of its own.
    return {type,
            label,
            km,
            rsa_key_type_matches,
            prepare_rsa_params,
            rsa_priv_to_der,
            rsa_pub_to_der,
            rsa_priv_to_der,
            rsa_pub_to_der,
            nullptr};
}
// Only parameters have a traditional form here, so the two traditional key entries are null. DH
// forms need a mask of parameters alone.
constexpr KeyType dh_like(int type, const char *label, const KVRL_DISPATCH *km) {
    return {type,
            label,
            km,
            dh_key_type_matches,
            prepare_dh_params,
            dh_pki_priv_to_der,
            dh_spki_pub_to_der,
            nullptr,
            nullptr,
            dh_params_to_der};
}
// EC and SM2 share the number of id-ecPublicKey and differ in label and key management. Only the
// curve in the parameters tells them apart in the output. The traditional public entry is null,
// which fits the "no_pub" forms.
constexpr KeyType ec_like(const char *label, const KVRL_DISPATCH *km) {
    return {kNidEc,
            label,
            km,
            nullptr,
            prepare_ec_params,
            ec_pki_priv_to_der,
            ec_spki_pub_to_der,
            ec_priv_to_der,
            nullptr,
            ec_params_to_der};
}
// No parameter function, so the AlgorithmIdentifier carries the object alone, and no traditional
// entries, so these types work only with the container forms.
constexpr KeyType ecx(int type, const char *label, const KVRL_DISPATCH *km) {
    return {type, label, km, nullptr, nullptr, ecx_pki_priv_to_der, ecx_spki_pub_to_der, nullptr, nullptr, nullptr};
}
// The index has to follow the order of the object numbers: index 6 gives 1460 + 6 = 1466 for
// SLH-DSA-SHAKE-128s.
constexpr KeyType slh(int index, const char *label, const KVRL_DISPATCH *km) {
    return {kNidSlhDsaFirst + index, label,   km,      nullptr, nullptr, slh_dsa_pki_priv_to_der,
            slh_dsa_spki_pub_to_der, nullptr, nullptr, nullptr};
}
constexpr KeyType ml_kem(int index, const char *label, const KVRL_DISPATCH *km) {
    return {kNidMlKemFirst + index, label,   km,      nullptr, nullptr, ml_kem_pki_priv_to_der,
            ml_kem_spki_pub_to_der, nullptr, nullptr, nullptr};
}
constexpr KeyType ml_dsa(int index, const char *label, const KVRL_DISPATCH *km) {
    return {kNidMlDsaFirst + index, label,   km,      nullptr, nullptr, ml_dsa_pki_priv_to_der,
            ml_dsa_spki_pub_to_der, nullptr, nullptr, nullptr};
}

constexpr KeyType k_rsa = rsa_like(kNidRsa, "RSA", kvrl_rsa_keymgmt_functions);
constexpr KeyType k_rsapss = rsa_like(kNidRsaPss, "RSA-PSS", kvrl_rsapss_keymgmt_functions);
constexpr KeyType k_dh = dh_like(kNidDh, "DH", kvrl_dh_keymgmt_functions);
// The label becomes the start of the PEM block's name. "X9.42 DH" gives "X9.42 DH PARAMETERS",
// which the PEM decoder's table looks for letter by letter.
constexpr KeyType k_dhx = dh_like(kNidDhx, "X9.42 DH", kvrl_dhx_keymgmt_functions);
constexpr KeyType k_dsa = {kNidDsa,
                           "DSA",
                           kvrl_dsa_keymgmt_functions,
                           nullptr,
                           encode_dsa_params,
                           dsa_pki_priv_to_der,
                           dsa_spki_pub_to_der,
                           dsa_priv_to_der,
                           dsa_pub_to_der,
                           dsa_params_to_der};
constexpr KeyType k_ec = ec_like("EC", kvrl_ec_keymgmt_functions);
constexpr KeyType k_sm2 = ec_like("SM2", kvrl_sm2_keymgmt_functions);
constexpr KeyType k_x25519 = ecx(kNidX25519, "X25519", kvrl_x25519_keymgmt_functions);
constexpr KeyType k_x448 = ecx(kNidX448, "X448", kvrl_x448_keymgmt_functions);
constexpr KeyType k_ed25519 = ecx(kNidEd25519, "ED25519", kvrl_ed25519_keymgmt_functions);
constexpr KeyType k_ed448 = ecx(kNidEd448, "ED448", kvrl_ed448_keymgmt_functions);
constexpr KeyType k_ml_kem_512 = ml_kem(0, "ML-KEM-512", kvrl_ml_kem_512_keymgmt_functions);
constexpr KeyType k_ml_kem_768 = ml_kem(1, "ML-KEM-768", kvrl_ml_kem_768_keymgmt_functions);
constexpr KeyType k_ml_kem_1024 = ml_kem(2, "ML-KEM-1024", kvrl_ml_kem_1024_keymgmt_functions);
constexpr KeyType k_ml_dsa_44 = ml_dsa(0, "ML-DSA-44", kvrl_ml_dsa_44_keymgmt_functions);
constexpr KeyType k_ml_dsa_65 = ml_dsa(1, "ML-DSA-65", kvrl_ml_dsa_65_keymgmt_functions);
constexpr KeyType k_ml_dsa_87 = ml_dsa(2, "ML-DSA-87", kvrl_ml_dsa_87_keymgmt_functions);
// Makes one descriptor named k_<stem>. The stem also picks the key management table, so it has to
// match that table's name.
#define KVRL_KEY2ANY_SLH_TYPE(stem, index, label) \
    constexpr KeyType k_##stem = slh(index, label, kvrl_##stem##_keymgmt_functions);
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_sha2_128s, 0, "SLH-DSA-SHA2-128s")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_sha2_128f, 1, "SLH-DSA-SHA2-128f")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_sha2_192s, 2, "SLH-DSA-SHA2-192s")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_sha2_192f, 3, "SLH-DSA-SHA2-192f")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_sha2_256s, 4, "SLH-DSA-SHA2-256s")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_sha2_256f, 5, "SLH-DSA-SHA2-256f")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_shake_128s, 6, "SLH-DSA-SHAKE-128s")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_shake_128f, 7, "SLH-DSA-SHAKE-128f")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_shake_192s, 8, "SLH-DSA-SHAKE-192s")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_shake_192f, 9, "SLH-DSA-SHAKE-192f")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_shake_256s, 10, "SLH-DSA-SHAKE-256s")
KVRL_KEY2ANY_SLH_TYPE(slh_dsa_shake_256f, 11, "SLH-DSA-SHAKE-256f")
#undef KVRL_KEY2ANY_SLH_TYPE

// ---- Containers ----------------------------------------------------------------------

// A PrivateKeyInfo owning the parameter value and the key bytes, or null
// (the parameter value is then the caller's).
PKCS8_PRIV_KEY_INFO *key_to_p8info(const void *key, int type, void *pval, int ptype, ToDer to_der, Ctx *ctx) {
    // Each step runs only if the one before it succeeded. With a null p8 the key function is not
    // called, len stays 0 and the common failure path handles everything.
    PKCS8_PRIV_KEY_INFO *p8 = PKCS8_PRIV_KEY_INFO_new();
    unsigned char *der = nullptr;
    const int len = p8 != nullptr ? to_der(key, &der, ctx) : 0;
    // On success the container owns both pval and der, so neither may be freed by this function or
    // its caller.
    if (len > 0 && PKCS8_pkey_set0(p8, OBJ_nid2obj(type), 0, ptype, pval, der, len)) {
        return p8;
    }
    // Done only for a positive length: the bytes are then private key material that the container
    // did not take. A failed key function leaves no length to wipe by.
    if (len > 0) {
        KOVREL_mem_wipe(der, static_cast<size_t>(len));
    }
    KVRL_RAISE(ERR_LIB_PROV, ERR_R_ASN1_LIB);
    PKCS8_PRIV_KEY_INFO_free(p8);
    KVRL_FREE(der);
    return nullptr;
}

// The public counterpart of key_to_p8info, with the same rule of ownership: the parameter value
// belongs to the result on success and to the caller on null. The bytes are public, so they are
// freed without wiping.
X509_PUBKEY *key_to_pubkey(const void *key, int type, void *pval, int ptype, ToDer to_der, Ctx *ctx) {
    X509_PUBKEY *pub = X509_PUBKEY_new();
    unsigned char *der = nullptr;
    const int len = pub != nullptr ? to_der(key, &der, ctx) : 0;
    if (len > 0 && X509_PUBKEY_set0_components(pub, OBJ_nid2obj(type), ptype, pval, der, len)) {
        return pub;
    }
    KVRL_RAISE(ERR_LIB_PROV, ERR_R_X509_LIB);
    X509_PUBKEY_free(pub);
    KVRL_FREE(der);
    return nullptr;
}

// The PrivateKeyInfo encrypted with PBES2 (PBKDF2, a random salt, the
// cipher's random IV) under a passphrase asked for with verification.
// The parameter value is consumed in every case.
X509_SIG *p8info_to_encp8(const void *key, int type, void *pval, int ptype, ToDer to_der, Ctx *ctx) {
    // Built before the cipher is tested, so that the parameter value already has an owner. From
    // here on, freeing p8 releases it on each failure path.
    PKCS8_PRIV_KEY_INFO *p8 = key_to_p8info(key, type, pval, ptype, to_der, ctx);
    if (p8 == nullptr) {
        free_param(pval, ptype);
        return nullptr;
    }
    if (ctx->cipher == nullptr) {
        // A cipher was named but could not be fetched (set_ctx_params said
        // so already): nothing is written.
        PKCS8_PRIV_KEY_INFO_free(p8);
        return nullptr;
    }
    kvrl::Wiped<char[kPassphraseMax]> pass;
    size_t pass_len = 0;
    // The 1 asks for verification, so that a mistyped passphrase does not lock the key away. The
    // text comes through the callback that key2any_encode stored in pwdata.
    if (!kvrl_pw_get_passphrase(pass.v, kPassphraseMax, &pass_len, nullptr, 1, &ctx->pwdata)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_UNABLE_TO_GET_PASSPHRASE);
        PKCS8_PRIV_KEY_INFO_free(p8);
        return nullptr;
    }
    // The -1 leaves the choice of the key derivation's PRF to the library. The null salt with
    // length 0 asks for a fresh random one, and the 0 takes the default iteration count.
    X509_SIG *sig = PKCS8_encrypt_ex(-1, ctx->cipher, pass.v, static_cast<int>(pass_len), nullptr, 0, 0, p8,
                                     kvrl_prov_ctx_get0_libctx(ctx->provctx), nullptr);
    PKCS8_PRIV_KEY_INFO_free(p8);
    return sig;
}

// ---- Structure writers -----------------------------------------------------------------

// A structure writer: 1 after writing the key to the BIO, else 0.
using Writer = int (*)(BIO *out, const void *key, int type, const char *label, Prepare prepare, ToDer to_der, Ctx *ctx);

int key_to_epki_bio(BIO *out, const void *key, int type, Prepare prepare, ToDer to_der, Ctx *ctx, bool pem) {
    // No cipher asked for: not this row's output, and no error either.
    if (ctx->cipher_intent == 0) {
        return 0;
    }
    void *pval = nullptr;
    // Starts as "no parameters", the value that remains for types without a prepare function.
    int ptype = -1;
    if (prepare != nullptr && !prepare(key, type, ctx->save_parameters, &pval, &ptype)) {
        return 0;
    }
    // No free_param on failure, unlike in the two plain container writers: p8info_to_encp8 has
    // consumed the value in any case, and a second free would release it twice.
    X509_SIG *p8 = p8info_to_encp8(key, type, pval, ptype, to_der, ctx);
    if (p8 == nullptr) {
        return 0;
    }
    const int ret = pem ? PEM_write_bio_PKCS8(out, p8) : i2d_X509_SIG_bio(out, p8);
    X509_SIG_free(p8);
    return ret;
}

int key_to_epki_der_bio(BIO *out, const void *key, int type, const char *, Prepare prepare, ToDer to_der, Ctx *ctx) {
    return key_to_epki_bio(out, key, type, prepare, to_der, ctx, false);
}

int key_to_epki_pem_bio(BIO *out, const void *key, int type, const char *, Prepare prepare, ToDer to_der, Ctx *ctx) {
    return key_to_epki_bio(out, key, type, prepare, to_der, ctx, true);
}

int key_to_pki_bio(BIO *out, const void *key, int type, Prepare prepare, ToDer to_der, Ctx *ctx, bool pem) {
    // A cipher turns a PrivateKeyInfo row into an encrypted one.
    if (ctx->cipher_intent != 0) {
        // Tested before prepare runs, because the encrypting writer prepares its own parameters; a
        // value made here first would be lost.
        return key_to_epki_bio(out, key, type, prepare, to_der, ctx, pem);
    }
    void *pval = nullptr;
    int ptype = -1;
    if (prepare != nullptr && !prepare(key, type, ctx->save_parameters, &pval, &ptype)) {
        return 0;
    }
    PKCS8_PRIV_KEY_INFO *p8info = key_to_p8info(key, type, pval, ptype, to_der, ctx);
    if (p8info == nullptr) {
        // key_to_p8info leaves the value with its caller when it fails, so it is freed here. On
        // success it goes away with p8info.
        free_param(pval, ptype);
        return 0;
    }
    const int ret = pem ? PEM_write_bio_PKCS8_PRIV_KEY_INFO(out, p8info) : i2d_PKCS8_PRIV_KEY_INFO_bio(out, p8info);
    PKCS8_PRIV_KEY_INFO_free(p8info);
    return ret;
}

int key_to_pki_der_bio(BIO *out, const void *key, int type, const char *, Prepare prepare, ToDer to_der, Ctx *ctx) {
    return key_to_pki_bio(out, key, type, prepare, to_der, ctx, false);
}

int key_to_pki_pem_bio(BIO *out, const void *key, int type, const char *, Prepare prepare, ToDer to_der, Ctx *ctx) {
    return key_to_pki_bio(out, key, type, prepare, to_der, ctx, true);
}

// Has no cipher test: a public key container is written plain even when a cipher is set on the
// context.
int key_to_spki_bio(BIO *out, const void *key, int type, Prepare prepare, ToDer to_der, Ctx *ctx, bool pem) {
    void *pval = nullptr;
    int ptype = -1;
    if (prepare != nullptr && !prepare(key, type, ctx->save_parameters, &pval, &ptype)) {
        return 0;
    }
    X509_PUBKEY *xpk = key_to_pubkey(key, type, pval, ptype, to_der, ctx);
    if (xpk == nullptr) {
        free_param(pval, ptype);
        return 0;
    }
    const int ret = pem ? PEM_write_bio_X509_PUBKEY(out, xpk) : i2d_X509_PUBKEY_bio(out, xpk);
    X509_PUBKEY_free(xpk);
    return ret;
}

int key_to_spki_der_bio(BIO *out, const void *key, int type, const char *, Prepare prepare, ToDer to_der, Ctx *ctx) {
    return key_to_spki_bio(out, key, type, prepare, to_der, ctx, false);
}

int key_to_spki_pem_bio(BIO *out, const void *key, int type, const char *, Prepare prepare, ToDer to_der, Ctx *ctx) {
    return key_to_spki_bio(out, key, type, prepare, to_der, ctx, true);
}

int key_to_type_specific_der_bio(BIO *out, const void *key, int, const char *, Prepare, ToDer to_der, Ctx *ctx) {
    unsigned char *der = nullptr;
    const int len = to_der(key, &der, ctx);
    // A null entry in a key has to end as an error here, since a length of 0 would otherwise write
    // nothing and look like success.
    if (len <= 0) {
        KVRL_RAISE(ERR_LIB_PROV, kNoBytesReason);
        return 0;
    }
    const int ret = BIO_write(out, der, len) > 0 ? 1 : 0;
    // The bytes may be a private key.
    KVRL_CLEAR_FREE(der, static_cast<size_t>(len));
    return ret;
}

// The PEM layer's encoder over a key-to-DER function and its context.
struct PemEncode {
    // PEM_ASN1_write_bio_ctx passes its encoder one pointer, so the key function and its context
    // are bundled here. The bundle lives on the writer's stack and is used only during that call.
    ToDer to_der;
    Ctx *ctx;
    static int i2d(const void *key, unsigned char **out, void *vctx) {
        auto *e = static_cast<PemEncode *>(vctx);
        return e->to_der(key, out, e->ctx);
    }
};

int key_to_type_specific_pem_bio(BIO *out, const void *key, const char *label, ToDer to_der, Ctx *ctx,
                                 pem_password_cb *cb, void *cbarg) {
    PemEncode enc{to_der, ctx};
    // The label is written as the block's name. With a null cipher the block is plain; otherwise
    // PEM encrypts it traditionally under a passphrase from cb. The library's result is reduced to
    // 1 or 0.
    return PEM_ASN1_write_bio_ctx(&PemEncode::i2d, &enc, label, out, key, ctx->cipher, nullptr, 0, cb, cbarg) > 0 ? 1
                                                                                                                  : 0;
}

int key_to_type_specific_pem_private_bio(BIO *out, const void *key, int, const char *label, Prepare, ToDer to_der,
                                         Ctx *ctx) {
    // Asks through the context's passphrase data, so the framework's callback that key2any_encode
    // stored is the one that answers.
    return key_to_type_specific_pem_bio(out, key, label, to_der, ctx, &kvrl_pw_pem_password, &ctx->pwdata);
}

// With a cipher set, the PEM layer encrypts these too, under a passphrase
// from its default callback.
int key_to_type_specific_pem_public_bio(BIO *out, const void *key, int, const char *label, Prepare, ToDer to_der,
                                        Ctx *ctx) {
    return key_to_type_specific_pem_bio(out, key, label, to_der, ctx, nullptr, nullptr);
}

int key_to_type_specific_pem_params_bio(BIO *out, const void *key, int, const char *label, Prepare, ToDer to_der,
                                        Ctx *ctx) {
    return key_to_type_specific_pem_bio(out, key, label, to_der, ctx, nullptr, nullptr);
}

// ---- The shared encode step ----------------------------------------------------------

int key2any_encode(Ctx *ctx, KVRL_CORE_BIO *cout, const void *key, int type, const char *label, Check checker,
                   Writer writer, KVRL_PASSPHRASE_CALLBACK pwcb, void *pwcbarg, Prepare prepare, ToDer to_der) {
    // The checks come before the BIO is made, so a refused key costs nothing to undo. A null
    // checker accepts the key; a null writer is refused as a wrong argument.
    if (key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (writer == nullptr || (checker != nullptr && !checker(key, type))) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    BIO *out = kvrl_bio_new_from_core_bio(ctx->provctx, cout);
    if (out == nullptr) {
        return 0;
    }
    int ret = 0;
    // Without a callback the writer runs all the same, as plain output needs none. If the callback
    // cannot be stored, nothing is written and the result stays 0.
    if (pwcb == nullptr || kvrl_pw_set_kvrl_passphrase_cb(&ctx->pwdata, pwcb, pwcbarg)) {
        ret = writer(out, key, type, label, prepare, to_der, ctx);
    }
    BIO_free(out);
    return ret;
}

// ---- Rows ------------------------------------------------------------------------------

enum class Kind { kEpki, kPki, kSpki, kTraditional };

struct Form {
    Kind kind;
    // The parts this form can write, as selection bits. It serves twice: selection_fits answers
    // the framework with it, and encode_row uses it to choose the branch.
    int mask;
};
constexpr Form kForm_EncryptedPrivateKeyInfo = {Kind::kEpki, kSelPriv};
constexpr Form kForm_PrivateKeyInfo = {Kind::kPki, kSelPriv};
constexpr Form kForm_SubjectPublicKeyInfo = {Kind::kSpki, kSelPub};
constexpr Form kForm_type_specific_keypair = {Kind::kTraditional, kSelPriv | kSelPub};
constexpr Form kForm_type_specific_params = {Kind::kTraditional, kSelParams};
// With three bits set the selection decides what is written: private key first, then public key,
// then parameters.
constexpr Form kForm_type_specific = {Kind::kTraditional, kSelPriv | kSelPub | kSelParams};
constexpr Form kForm_type_specific_no_pub = {Kind::kTraditional, kSelPriv | kSelParams};
constexpr Form kForm_RSA = kForm_type_specific_keypair;
constexpr Form kForm_PKCS1 = kForm_type_specific_keypair;
constexpr Form kForm_DH = kForm_type_specific_params;
constexpr Form kForm_DHX = kForm_type_specific_params;
constexpr Form kForm_PKCS3 = kForm_type_specific_params;
constexpr Form kForm_X9_42 = kForm_type_specific_params;
constexpr Form kForm_DSA = kForm_type_specific;
constexpr Form kForm_EC = kForm_type_specific_no_pub;
constexpr Form kForm_X9_62 = kForm_type_specific_no_pub;

// Whether a row writes PEM, by its output.
constexpr bool kPem_der = false;
constexpr bool kPem_pem = true;

struct Row {
    const KeyType *kt;
    Form form;
    bool pem;
};

// Selection 0 lets the framework guess; otherwise the first level the
// selection names (private key, public key, parameters) decides.
int selection_fits(int mask, int selection) {
    if (selection == 0) {
        return 1;
    }
    // The order is the rule: a selection of private and public key is judged by the private key
    // alone. A SubjectPublicKeyInfo row, whose mask has only the public bit, answers 0 to it, and
    // a PrivateKeyInfo row answers 1.
    for (int level : {kSelPriv, kSelPub, kSelParams}) {
        if ((selection & level) != 0) {
            return (mask & level) != 0 ? 1 : 0;
        }
    }
    return 0;
}

void *key2any_newctx(void *provctx) {
    auto *ctx = static_cast<Ctx *>(KVRL_ZALLOC(sizeof(Ctx)));
    if (ctx != nullptr) {
        ctx->provctx = static_cast<PROV_CTX *>(provctx);
        // The one default that is not zero: DSA parameters are written unless the caller turns
        // them off.
        ctx->save_parameters = 1;
    }
    return ctx;
}

void key2any_freectx(void *vctx) {
    auto *ctx = static_cast<Ctx *>(vctx);
    if (ctx == nullptr) {
        return;
    }
    // The passphrase data may hold a stored passphrase, so it is cleared before the context's
    // memory is given back.
    kvrl_pw_clear_passphrase_data(&ctx->pwdata);
    EVP_CIPHER_free(ctx->cipher);
    KVRL_FREE(ctx->output_formats);
    KVRL_FREE(ctx);
}

// The entries found by one scan, applied afterwards in a fixed order.
struct Settings {
    // Pointers into the caller's array, null where the entry was not given. They are used only
    // within the set_ctx_params call.
    const KVRL_PARAM *cipher, *properties, *save_parameters, *output_formats;
};

template <const KVRL_PARAM *Settings::*M>
bool keep(const KVRL_PARAM &p, Settings &s) {
    // One template serves the four entries: its argument names the field in which the entry's
    // address is kept.
    s.*M = &p;
    return true;
}

constexpr kvrl::params::Field<Settings> kSettable[] = {
    {KVRL_ENCODER_PARAM_CIPHER, keep<&Settings::cipher>, 1, nullptr, KVRL_PARAM_UTF8_TEXT, 0},
    {KVRL_ENCODER_PARAM_PROPERTIES, keep<&Settings::properties>, 1, nullptr, KVRL_PARAM_UTF8_TEXT, 0},
    {KVRL_ENCODER_PARAM_SAVE_PARAMETERS, keep<&Settings::save_parameters>, 1, nullptr, KVRL_PARAM_SIGNED_INTEGER, 0},
    {KVRL_ENCODER_PARAM_OUTPUT_FORMATS, keep<&Settings::output_formats>, 1, nullptr, KVRL_PARAM_UTF8_TEXT, 0},
};
constexpr auto kSettableList = kvrl::params::describe(kSettable);

const KVRL_PARAM *key2any_settable_ctx_params(void *) { return kSettableList.data(); }

int key2any_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *ctx = static_cast<Ctx *>(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    // Scanned first and applied afterwards, so the order of the caller's list does not matter: the
    // properties may come after the cipher they belong to.
    Settings s{};
    if (!kvrl::params::decode(params, kSettable, s, "key2any_set_ctx_params_decoder")) {
        return 0;
    }
    if (s.cipher != nullptr) {
        const char *name = nullptr, *props = nullptr;
        // An entry with null data is allowed and leaves name null, which switches encryption off
        // again. The properties are read only together with a cipher; given alone they change
        // nothing.
        if ((s.cipher->data != nullptr && !KVRL_PARAM_get_utf8_string_ptr(s.cipher, &name)) ||
            (s.properties != nullptr && !KVRL_PARAM_get_utf8_string_ptr(s.properties, &props))) {
            return 0;
        }
        // The old cipher goes before the new one is fetched. If the fetch fails, intent is 1 and
        // cipher is null, so a later PKCS#8 encode cannot fall back to the earlier cipher.
        EVP_CIPHER_free(ctx->cipher);
        ctx->cipher = nullptr;
        ctx->cipher_intent = name != nullptr ? 1 : 0;
        if (name != nullptr &&
            (ctx->cipher = EVP_CIPHER_fetch(kvrl_prov_ctx_get0_libctx(ctx->provctx), name, props)) == nullptr) {
            return 0;
        }
    }
    if (s.save_parameters != nullptr && !KVRL_PARAM_get_int(s.save_parameters, &ctx->save_parameters)) {
        return 0;
    }
    if (s.output_formats != nullptr) {
        char *formats = nullptr;
        // With a null destination the call allocates the copy. The old text is freed only after
        // this has succeeded, so a failure keeps the earlier setting.
        if (!KVRL_PARAM_get_utf8_string(s.output_formats, &formats, 0)) {
            return 0;
        }
        KVRL_FREE(ctx->output_formats);
        ctx->output_formats = nullptr;
        // An empty text means "no preference" and is stored as null, so that the codecs see one
        // form of "not set".
        if (formats[0] == '\0') {
            KVRL_FREE(formats);
        } else {
            ctx->output_formats = formats;
        }
    }
    return 1;
}

// One row's encode: the first of its tests (private key, public key,
// parameters, as far as its mask has them) that shares a bit with the
// selection picks the label, the structure writer and the key-to-DER
// function handed to the shared step.
int encode_row(const Row &r, void *vctx, KVRL_CORE_BIO *cout, const void *key, const KVRL_PARAM key_abstract[],
               int selection, KVRL_PASSPHRASE_CALLBACK cb, void *cbarg) {
    auto *ctx = static_cast<Ctx *>(vctx);
    // Only real key objects are encoded. A key given as a parameter list has to go through the
    // row's import_object first.
    if (key_abstract != nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    const KeyType &kt = *r.kt;
    const bool traditional = r.form.kind == Kind::kTraditional;
    Writer writer = nullptr;
    ToDer to_der = nullptr;
    const char *suffix = nullptr;
    bool params = false;
    // Selection and mask are combined, so a key pair selection on a public-only row skips this
    // branch and writes the public key, although selection_fits answers 0 for that pair. Selection
    // 0 matches no branch and ends in the error below.
    if ((selection & r.form.mask & kSelPriv) != 0) {
        suffix = "PRIVATE KEY";
        to_der = traditional ? kt.ts_priv : kt.pki_priv;
        switch (r.form.kind) {
        case Kind::kEpki:
            writer = r.pem ? key_to_epki_pem_bio : key_to_epki_der_bio;
            break;
        case Kind::kPki:
            writer = r.pem ? key_to_pki_pem_bio : key_to_pki_der_bio;
            break;
        default:
            writer = r.pem ? key_to_type_specific_pem_private_bio : key_to_type_specific_der_bio;
            break;
        }
    } else if ((selection & r.form.mask & kSelPub) != 0) {
        suffix = "PUBLIC KEY";
        to_der = traditional ? kt.ts_pub : kt.spki_pub;
        // The traditional writers are the other case; the only container form whose mask has the
        // public bit is SubjectPublicKeyInfo.
        if (r.form.kind == Kind::kSpki) {
            writer = r.pem ? key_to_spki_pem_bio : key_to_spki_der_bio;
        } else {
            writer = r.pem ? key_to_type_specific_pem_public_bio : key_to_type_specific_der_bio;
        }
    } else if ((selection & r.form.mask & kSelParams) != 0) {
        suffix = "PARAMETERS";
        params = true;
        to_der = kt.ts_params;
        writer = r.pem ? key_to_type_specific_pem_params_bio : key_to_type_specific_der_bio;
    } else {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    // "<type> <suffix>", as "%s %s" would print it (cut to the buffer):
    // joined by hand, since a formatted print costs more than the rest of
    // a public key's set-up here.
    char label[64];
    // Each copy is limited so that one byte is left for the terminator. For "X9.42 DH" and
    // "PARAMETERS": stem 8, the space at 8, tail 10, and the terminator at 19 of 64.
    const size_t stem = std::min(std::strlen(kt.label), sizeof label - 1);
    std::memcpy(label, kt.label, stem);
    size_t at = stem;
    if (at < sizeof label - 1) {
        label[at++] = ' ';
        const size_t tail = std::min(std::strlen(suffix), sizeof label - 1 - at);
        std::memcpy(label + at, suffix, tail);
        at += tail;
    }
    label[at] = '\0';
    // Parameters are written with neither a passphrase callback nor an AlgorithmIdentifier, so
    // those arguments are null. The label is used only by the traditional PEM writers and lives
    // until this call returns.
    return key2any_encode(ctx, cout, key, kt.type, label, kt.check, writer, params ? nullptr : cb,
                          params ? nullptr : cbarg, params ? nullptr : kt.prepare, to_der);
}

// Each row's own four operations, <stem>_to_<kind>_<output>_...
#define KVRL_KEY2ANY_ROW(stem, kind, output, names, fips, structure)                                             \
    constexpr Row k_row_##stem##_##kind##_##output = {&k_##stem, kForm_##kind, kPem_##output};                   \
    int stem##_to_##kind##_##output##_does_selection(void *, int selection) {                                    \
        return selection_fits(kForm_##kind.mask, selection);                                                     \
    }                                                                                                            \
    void *stem##_to_##kind##_##output##_import_object(void *ctx, int selection, const KVRL_PARAM params[]) {     \
        return kvrl_prov_import_key(k_##stem.keymgmt, static_cast<Ctx *>(ctx)->provctx, selection, params);      \
    }                                                                                                            \
    void stem##_to_##kind##_##output##_free_object(void *key) { kvrl_prov_free_key(k_##stem.keymgmt, key); }     \
    int stem##_to_##kind##_##output##_encode(void *ctx, KVRL_CORE_BIO *cout, const void *key,                    \
                                             const KVRL_PARAM key_abstract[], int selection,                     \
                                             KVRL_PASSPHRASE_CALLBACK cb, void *cbarg) {                         \
        return encode_row(k_row_##stem##_##kind##_##output, ctx, cout, key, key_abstract, selection, cb, cbarg); \
    }
// Expands the macro over the row list. The same list makes the dispatch tables below, so a row
// added there gets its functions and its table together.
KVRL_KEY2ANY_ROWS(KVRL_KEY2ANY_ROW)
#undef KVRL_KEY2ANY_ROW

}  // namespace

#define KVRL_KEY2ANY_TABLE(stem, kind, output, names, fips, structure)                                              \
    KVRL_DISPATCH_TABLE(kvrl_##stem##_to_##kind##_##output##_encoder_functions,                                     \
                        (KVRL_FUNC_ENCODER_NEWCTX, &key2any_newctx), (KVRL_FUNC_ENCODER_FREECTX, &key2any_freectx), \
                        (KVRL_FUNC_ENCODER_SETTABLE_CTX_PARAMS, &key2any_settable_ctx_params),                      \
                        (KVRL_FUNC_ENCODER_SET_CTX_PARAMS, &key2any_set_ctx_params),                                \
                        (KVRL_FUNC_ENCODER_DOES_SELECTION, &stem##_to_##kind##_##output##_does_selection),          \
                        (KVRL_FUNC_ENCODER_IMPORT_OBJECT, &stem##_to_##kind##_##output##_import_object),            \
                        (KVRL_FUNC_ENCODER_FREE_OBJECT, &stem##_to_##kind##_##output##_free_object),                \
                        (KVRL_FUNC_ENCODER_ENCODE, &stem##_to_##kind##_##output##_encode));
// The tables stand outside the unnamed namespace so that other sources can refer to them. The
// context operations are shared by all rows; selection, import, free and encode are each row's
// own.
KVRL_KEY2ANY_ROWS(KVRL_KEY2ANY_TABLE)
#undef KVRL_KEY2ANY_TABLE
