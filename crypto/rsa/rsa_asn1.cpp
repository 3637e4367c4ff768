// The ASN.1 types of RSA (RFC 8017 appendix A, RFC 4055 section 3): the
// private key with other prime infos and the public key, decoded straight
// into the key record, and the RSASSA-PSS and RSAES-OAEP parameters.
#include "internal/rsa.h"

#include <kovrel/asn1.h>
#include <kovrel/bn.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

constexpr int kDone = 2;
constexpr int kContinue = 1;

// The key types live in the RSA record: made and released by the key's own
// calls; a multi-prime key gets the products of its primes once read.
int rsa_key_asn1_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    switch (operation) {
    case ASN1_OP_NEW_PRE:
        *pval = reinterpret_cast<ASN1_VALUE *>(RSA_create());
        return *pval != nullptr ? kDone : 0;
    case ASN1_OP_FREE_PRE:
        RSA_release(reinterpret_cast<RSA *>(*pval));
        *pval = nullptr;
        return kDone;
    case ASN1_OP_D2I_POST: {
        auto *rsa = reinterpret_cast<RSA *>(*pval);
        if (rsa->version != 1) {
            return kContinue;
        }
        return kvrl_rsa_compute_prime_products(rsa) ? kDone : 0;
    }
    default:
        return kContinue;
    }
}

// An extra prime is made and released with its product and Montgomery
// context, which are not encoded.
int rsa_prime_info_asn1_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    switch (operation) {
    case ASN1_OP_NEW_PRE:
        *pval = reinterpret_cast<ASN1_VALUE *>(kvrl_rsa_prime_info_new());
        return *pval != nullptr ? kDone : 0;
    case ASN1_OP_FREE_PRE:
        kvrl_rsa_prime_info_free(reinterpret_cast<RSA_PRIME_INFO *>(*pval));
        *pval = nullptr;
        return kDone;
    default:
        return kContinue;
    }
}

template <class T>
int free_mask_hash(int operation, ASN1_VALUE **pval) {
    if (operation == ASN1_OP_FREE_PRE) {
        auto *params = reinterpret_cast<T *>(*pval);
        X509_ALGOR_free(params->maskHash);
        params->maskHash = nullptr;
    }
    return kContinue;
}

// Plain functions, not the template's specialisations: the items' copies
// for other openers take the callbacks' addresses in constant expressions.
int rsa_pss_params_asn1_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    return free_mask_hash<RSA_PSS_PARAMS>(operation, pval);
}
int rsa_oaep_params_asn1_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    return free_mask_hash<RSA_OAEP_PARAMS>(operation, pval);
}

constexpr ASN1_AUX kKeyAux = {nullptr, 0, 0, 0, rsa_key_asn1_cb, 0, nullptr};
constexpr ASN1_AUX kPrimeInfoAux = {nullptr, 0, 0, 0, rsa_prime_info_asn1_cb, 0, nullptr};
constexpr ASN1_AUX kPssAux = {nullptr, 0, 0, 0, rsa_pss_params_asn1_cb, 0, nullptr};
constexpr ASN1_AUX kOaepAux = {nullptr, 0, 0, 0, rsa_oaep_params_asn1_cb, 0, nullptr};

// OtherPrimeInfo ::= SEQUENCE { prime, exponent, coefficient }
constexpr ASN1_TEMPLATE kPrimeInfoFields[] = {
    tpl::field(static_cast<uint32_t>(offsetof(RSA_PRIME_INFO, r)), "r", CBIGNUM_it),
    tpl::field(static_cast<uint32_t>(offsetof(RSA_PRIME_INFO, d)), "d", CBIGNUM_it),
    tpl::field(static_cast<uint32_t>(offsetof(RSA_PRIME_INFO, t)), "t", CBIGNUM_it),
};
constexpr ASN1_ITEM kPrimeInfo =
    tpl::sequence(kPrimeInfoFields, sizeof(RSA_PRIME_INFO), "RSA_PRIME_INFO", &kPrimeInfoAux);

// RSAPrivateKey ::= SEQUENCE { version, modulus, publicExponent,
//     privateExponent, prime1, prime2, exponent1, exponent2, coefficient,
//     otherPrimeInfos OPTIONAL }
constexpr ASN1_TEMPLATE kPrivateKeyFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(RSA, version, INT32)),
    KVRL_ASN1_FIELD(RSA, n, BIGNUM),
    KVRL_ASN1_FIELD(RSA, e, BIGNUM),
    KVRL_ASN1_FIELD(RSA, d, CBIGNUM),
    KVRL_ASN1_FIELD(RSA, p, CBIGNUM),
    KVRL_ASN1_FIELD(RSA, q, CBIGNUM),
    KVRL_ASN1_FIELD(RSA, dmp1, CBIGNUM),
    KVRL_ASN1_FIELD(RSA, dmq1, CBIGNUM),
    KVRL_ASN1_FIELD(RSA, iqmp, CBIGNUM),
    tpl::optional(tpl::seq_of(
        tpl::field(static_cast<uint32_t>(offsetof(RSA, prime_infos)), "prime_infos", kvrl_rsa_prime_info_item))),
};
constexpr ASN1_ITEM kPrivateKey = tpl::sequence(kPrivateKeyFields, sizeof(RSA), "RSAPrivateKey", &kKeyAux);

// RSAPublicKey ::= SEQUENCE { modulus, publicExponent }
constexpr ASN1_TEMPLATE kPublicKeyFields[] = {
    KVRL_ASN1_FIELD(RSA, n, BIGNUM),
    KVRL_ASN1_FIELD(RSA, e, BIGNUM),
};
constexpr ASN1_ITEM kPublicKey = tpl::sequence(kPublicKeyFields, sizeof(RSA), "RSAPublicKey", &kKeyAux);

// RSASSA-PSS-params ::= SEQUENCE { hashAlgorithm [0], maskGenAlgorithm [1],
//     saltLength [2], trailerField [3] }, each OPTIONAL with a DEFAULT the
// reader applies.
constexpr ASN1_TEMPLATE kPssFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(RSA_PSS_PARAMS, hashAlgorithm, X509_ALGOR))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(RSA_PSS_PARAMS, maskGenAlgorithm, X509_ALGOR))),
    tpl::optional(tpl::explicit_tag(2, KVRL_ASN1_FIELD(RSA_PSS_PARAMS, saltLength, ASN1_INTEGER))),
    tpl::optional(tpl::explicit_tag(3, KVRL_ASN1_FIELD(RSA_PSS_PARAMS, trailerField, ASN1_INTEGER))),
};
constexpr ASN1_ITEM kPssParams = tpl::sequence(kPssFields, sizeof(RSA_PSS_PARAMS), "RSA_PSS_PARAMS", &kPssAux);

// RSAES-OAEP-params ::= SEQUENCE { hashFunc [0], maskGenFunc [1],
//     pSourceFunc [2] }, the same way.
constexpr ASN1_TEMPLATE kOaepFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(RSA_OAEP_PARAMS, hashFunc, X509_ALGOR))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(RSA_OAEP_PARAMS, maskGenFunc, X509_ALGOR))),
    tpl::optional(tpl::explicit_tag(2, KVRL_ASN1_FIELD(RSA_OAEP_PARAMS, pSourceFunc, X509_ALGOR))),
};
constexpr ASN1_ITEM kOaepParams = tpl::sequence(kOaepFields, sizeof(RSA_OAEP_PARAMS), "RSA_OAEP_PARAMS", &kOaepAux);

template <class T>
T *d2i(T **a, const unsigned char **in, long len, const ASN1_ITEM *it) {
    return reinterpret_cast<T *>(ASN1_item_d2i(reinterpret_cast<ASN1_VALUE **>(a), in, len, it));
}

template <class T>
int i2d(const T *a, unsigned char **out, const ASN1_ITEM *it) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(a), out, it);
}

}  // namespace

extern "C" {

const ASN1_ITEM *kvrl_rsa_private_key_item(void) { return &kPrivateKey; }
const ASN1_ITEM *kvrl_rsa_public_key_item(void) { return &kPublicKey; }
const ASN1_ITEM *kvrl_rsa_prime_info_item(void) { return &kPrimeInfo; }

RSA *d2i_RSA_private_key(RSA **a, const unsigned char **in, long len) { return d2i(a, in, len, &kPrivateKey); }
int i2d_RSA_private_key(const RSA *a, unsigned char **out) { return i2d(a, out, &kPrivateKey); }
RSA *d2i_RSA_public_key(RSA **a, const unsigned char **in, long len) { return d2i(a, in, len, &kPublicKey); }
int i2d_RSA_public_key(const RSA *a, unsigned char **out) { return i2d(a, out, &kPublicKey); }

RSA *RSA_private_key_copy(const RSA *rsa) { return static_cast<RSA *>(ASN1_item_dup(&kPrivateKey, rsa)); }
RSA *RSA_public_key_copy(const RSA *rsa) { return static_cast<RSA *>(ASN1_item_dup(&kPublicKey, rsa)); }

// ---------------------------------------------------------------------------
// Exported: the PSS and OAEP parameters

const ASN1_ITEM *kvrl_rsa_pss_params_item(void) { return &kPssParams; }
}
KVRL_ASN1_HANDED_ITEM_COPIES(kvrl_rsa_pss_params, kPssParams, kPssAux)
extern "C" {

RSA_PSS_PARAMS *d2i_RSA_PSS_params(RSA_PSS_PARAMS **a, const unsigned char **in, long len) {
    return d2i(a, in, len, &kPssParams);
}

int i2d_RSA_PSS_params(const RSA_PSS_PARAMS *a, unsigned char **out) { return i2d(a, out, &kPssParams); }

RSA_PSS_PARAMS *RSA_PSS_PARAMS_create(void) { return reinterpret_cast<RSA_PSS_PARAMS *>(ASN1_item_new(&kPssParams)); }

void RSA_PSS_PARAMS_release(RSA_PSS_PARAMS *a) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), &kPssParams); }

// A copy through DER: the decoded MGF1 hash is left to the reader of the
// parameters, as after a decode.
RSA_PSS_PARAMS *RSA_PSS_PARAMS_copy(const RSA_PSS_PARAMS *a) {
    return static_cast<RSA_PSS_PARAMS *>(ASN1_item_dup(&kPssParams, a));
}

const ASN1_ITEM *kvrl_rsa_oaep_params_item(void) { return &kOaepParams; }
}
KVRL_ASN1_HANDED_ITEM_COPIES(kvrl_rsa_oaep_params, kOaepParams, kOaepAux)
extern "C" {

RSA_OAEP_PARAMS *d2i_RSA_OAEP_params(RSA_OAEP_PARAMS **a, const unsigned char **in, long len) {
    return d2i(a, in, len, &kOaepParams);
}

int i2d_RSA_OAEP_params(const RSA_OAEP_PARAMS *a, unsigned char **out) { return i2d(a, out, &kOaepParams); }

RSA_OAEP_PARAMS *RSA_OAEP_PARAMS_create(void) {
    return reinterpret_cast<RSA_OAEP_PARAMS *>(ASN1_item_new(&kOaepParams));
}

void RSA_OAEP_PARAMS_release(RSA_OAEP_PARAMS *a) { ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(a), &kOaepParams); }

}  // extern "C"
