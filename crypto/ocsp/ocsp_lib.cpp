// Certificate ids (RFC 6960 section 4.1.1): made from an issuer's name and
// key or from a certificate and its issuer, compared, and read back.
#include "internal/ocsp.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/http.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/bio.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509_vfy.h"

#include <cstring>

namespace {

using CertId = kvrl::Owned<OCSP_CERTID, OCSP_CERTID_free>;

// The key bits of a certificate's public key: the BIT STRING's content
// without its unused-bits count.
bool key_bits(const X509 *cert, const unsigned char **bits, int *len) {
    const X509_PUBKEY *pub = X509_get0_key(cert);
    return pub != nullptr && X509_PUBKEY_get0_components(nullptr, bits, len, nullptr, pub) == 1;
}

// Compares two octet strings as the id comparison wants: length, then bytes.
int octets_cmp(const ASN1_OCTET_STRING *a, const ASN1_OCTET_STRING *b) { return ASN1_OCTET_STRING_cmp(a, b); }

}  // namespace

namespace kvrl::ocsp {

int64_t now() noexcept { return kvrl::bio::now_seconds(); }

bool digest_key(const X509 *cert, const EVP_MD *md, unsigned char *out, unsigned int *outlen) {
    const unsigned char *bits = nullptr;
    int len = 0;
    return key_bits(cert, &bits, &len) && EVP_Digest(bits, static_cast<size_t>(len), out, outlen, md, nullptr) == 1;
}

}  // namespace kvrl::ocsp

extern "C" {

OCSP_CERTID *OCSP_cert_id_new(const EVP_MD *dgst, const X509_NAME *issuerName, const ASN1_BIT_STRING *issuerKey,
                              const ASN1_INTEGER *serialNumber) {
    if (dgst == nullptr || issuerName == nullptr || issuerKey == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    CertId id(OCSP_CERTID_new());
    if (id == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The id names its hash algorithm by object identifier: a digest with
    // no NID, or with a NID but no identifier (MD5-SHA1), has none to give.
    const int nid = EVP_MD_get_type(dgst);
    ASN1_OBJECT *alg = nid == NID_UNDEF ? nullptr : OBJ_nid2obj(nid);
    if (alg == nullptr || OBJ_length(alg) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_UNKNOWN_NID);
        return nullptr;
    }
    if (X509_ALGOR_set0(&id->hashAlgorithm, alg, V_ASN1_NULL, nullptr) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    if (X509_NAME_digest(issuerName, dgst, md, &mdlen) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_DIGEST_ERR);
        return nullptr;
    }
    if (ASN1_OCTET_STRING_set(&id->issuerNameHash, md, static_cast<int>(mdlen)) == 0) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    if (EVP_Digest(issuerKey->data, static_cast<size_t>(issuerKey->length), md, &mdlen, dgst, nullptr) != 1) {
        KVRL_RAISE(ERR_LIB_OCSP, OCSP_R_DIGEST_ERR);
        return nullptr;
    }
    if (ASN1_OCTET_STRING_set(&id->issuerKeyHash, md, static_cast<int>(mdlen)) == 0 ||
        (serialNumber != nullptr && ASN1_STRING_copy(&id->serialNumber, serialNumber) == 0)) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return id.release();
}

OCSP_CERTID *OCSP_cert_id_from_cert(const EVP_MD *dgst, const X509 *subject, const X509 *issuer) {
    if (issuer == nullptr) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    if (dgst == nullptr) {
        dgst = EVP_sha1();
    }
    const X509_PUBKEY *pub = X509_get0_key(issuer);
    const unsigned char *bits = nullptr;
    int len = 0;
    if (pub == nullptr || X509_PUBKEY_get0_components(nullptr, &bits, &len, nullptr, pub) != 1) {
        KVRL_RAISE(ERR_LIB_OCSP, ERR_R_X509_LIB);
        return nullptr;
    }
    // The id hashes the key's content bytes; a bit string holding just
    // those stands for the issuer's key.
    ASN1_BIT_STRING key{};
    key.length = len;
    key.type = V_ASN1_BIT_STRING;
    key.data = const_cast<unsigned char *>(bits);
    if (subject != nullptr) {
        return OCSP_cert_id_new(dgst, X509_get0_issuer(subject), &key, X509_get0_serialNumber(subject));
    }
    return OCSP_cert_id_new(dgst, X509_get0_subject(issuer), &key, nullptr);
}

int OCSP_cert_id_issuer_cmp(const OCSP_CERTID *a, const OCSP_CERTID *b) {
    const int r = OBJ_cmp(a->hashAlgorithm.algorithm, b->hashAlgorithm.algorithm);
    if (r != 0) {
        return r;
    }
    const int n = octets_cmp(&a->issuerNameHash, &b->issuerNameHash);
    if (n != 0) {
        return n;
    }
    return octets_cmp(&a->issuerKeyHash, &b->issuerKeyHash);
}

int OCSP_cert_id_cmp(const OCSP_CERTID *a, const OCSP_CERTID *b) {
    const int r = OCSP_cert_id_issuer_cmp(a, b);
    if (r != 0) {
        return r;
    }
    return ASN1_INTEGER_cmp(&a->serialNumber, &b->serialNumber);
}

int OCSP_cert_id_get0_info(ASN1_OCTET_STRING **piNameHash, ASN1_OBJECT **pmd, ASN1_OCTET_STRING **pikeyHash,
                           ASN1_INTEGER **pserial, OCSP_CERTID *cid) {
    if (cid == nullptr) {
        return 0;
    }
    if (pmd != nullptr) {
        *pmd = cid->hashAlgorithm.algorithm;
    }
    if (piNameHash != nullptr) {
        *piNameHash = &cid->issuerNameHash;
    }
    if (pikeyHash != nullptr) {
        *pikeyHash = &cid->issuerKeyHash;
    }
    if (pserial != nullptr) {
        *pserial = &cid->serialNumber;
    }
    return 1;
}

}  // extern "C"
