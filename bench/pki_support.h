// Keys, names and certificates the PKI benchmarks (CMP, CRMF, OCSP) make
// for themselves: an RSA-2048 or P-256 key, a one-entry name, and a
// certificate issued for a public key under a name, valid from an hour ago
// for a year.
#pragma once

#include <kovrel/evp.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>

namespace kvrl_bench {

inline EVP_PKEY *generate_key(bool rsa) {
    EVP_PKEY_CTX *c = EVP_PKEY_CTX_new_for_name(nullptr, rsa ? "RSA" : "EC", nullptr);
    EVP_PKEY *k = nullptr;
    if (c != nullptr && EVP_PKEY_init_keygen(c) == 1 &&
        (rsa ? EVP_PKEY_CTX_set_rsa_keygen_bits(c, 2048) : EVP_PKEY_CTX_set_group_name(c, "P-256")) > 0) {
        (void)EVP_PKEY_generate(c, &k);
    }
    EVP_PKEY_CTX_release(c);
    return k;
}

inline X509_NAME *common_name(const char *cn) {
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    return n;
}

// A certificate for pub with the subject, issued (signed) by key under the
// issuer name.
inline X509 *issue_cert(EVP_PKEY *pub, const X509_NAME *subject, const X509_NAME *issuer, EVP_PKEY *key, long serial) {
    X509 *x = X509_new();
    ASN1_INTEGER *sn = ASN1_INTEGER_new();
    ASN1_INTEGER_set(sn, serial);
    X509_set_version(x, 2);
    X509_set_serialNumber(x, sn);
    ASN1_INTEGER_free(sn);
    X509_set_issuer_name(x, issuer);
    X509_set_subject_name(x, subject);
    X509_time_adj_ex(X509_getm_notBefore(x), 0, -3600, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(x), 365, 0, nullptr);
    X509_set_pubkey(x, pub);
    X509_sign(x, key, EVP_sha256());
    return x;
}

}  // namespace kvrl_bench
