// The PKCS#12 records (RFC 7292) as the codec items of crypto/pkcs12 hold
// them, and the steps the container, MAC and whole-file code share.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/pkcs12.h>
#include <kovrel/pkcs7.h>
#include <kovrel/x509.h>

#include <cstring>

// MacData ::= SEQUENCE { mac DigestInfo, macSalt OCTET STRING,
//     iterations INTEGER DEFAULT 1 }
struct PKCS12_MAC_DATA_st {
    X509_SIG *dinfo;
    ASN1_OCTET_STRING *salt;
    ASN1_INTEGER *iter;  // null: 1
};

// PFX ::= SEQUENCE { version INTEGER, authSafe ContentInfo, macData MacData OPTIONAL }
struct PKCS12_st {
    ASN1_INTEGER *version;
    PKCS7 *authsafes;
    PKCS12_MAC_DATA *mac;  // or null
};

// CertBag, CRLBag and SecretBag: a type and a value chosen by it.
struct PKCS12_BAGS_st {
    ASN1_OBJECT *type;
    union {
        ASN1_OCTET_STRING *x509cert;
        ASN1_OCTET_STRING *x509crl;
        ASN1_OCTET_STRING *octet;
        ASN1_IA5STRING *sdsicert;
        ASN1_TYPE *other;
    } value;
};

// SafeBag ::= SEQUENCE { bagId OBJECT IDENTIFIER, bagValue [0] EXPLICIT,
//     bagAttributes SET OF PKCS12Attribute OPTIONAL }
struct PKCS12_SAFEBAG_st {
    ASN1_OBJECT *type;
    union {
        PKCS12_BAGS *bag;             // certBag, crlBag, secretBag
        PKCS8_PRIV_KEY_INFO *keybag;  // keyBag
        X509_SIG *shkeybag;           // pkcs8ShroudedKeyBag
        KOVREL_SK *safes;             // safeContentsBag: of PKCS12_SAFEBAG
        ASN1_TYPE *other;
    } value;
    KOVREL_SK *attrib;  // of X509_ATTRIBUTE, or null
};

namespace kvrl::pkcs12 {

// The default iteration count of encryption and MAC, and the default MAC
// salt length.
constexpr int kDefaultIter = 2048;
constexpr int kMacSaltLen = 16;
// The MAC key buffer: large enough for every digest up to 512 bits.
constexpr int kMacKeyMax = 64;

// Frees a list of PKCS#7 objects (the authenticated safe), each with the
// query copy it holds.
void free_safes(KOVREL_SK *safes) noexcept;
// Frees a list of bags.
void free_bags(KOVREL_SK *bags) noexcept;

// A password read to its terminating zero; an absent one has no bytes.
inline int pass_len(const char *pass) { return pass != nullptr ? static_cast<int>(std::strlen(pass)) : 0; }

// Reads the salt length, iteration count and algorithm of an encryption
// AlgorithmIdentifier: for PBES2 the PRF NID (hmacWithSHA1 when absent) and
// the cipher NID, otherwise the algorithm's own NID and cipher 0.  False
// when the parameters do not decode.
struct PbeParams {
    int nid = 0;     // PKCS#5 v1 / PKCS#12 PBE NID, or the PBES2 PRF NID
    int cipher = 0;  // PBES2 only
    int iter = 0;
    int saltlen = 0;
};
[[nodiscard]] bool read_pbe_params(const X509_ALGOR *alg, PbeParams *out) noexcept;

// An encrypted-data safe of the bags under the algorithm pbe (taken over
// in every case), or null ("encrypt error" and the like).
PKCS7 *pack_encdata(X509_ALGOR *pbe, const char *pass, int passlen, KOVREL_SK *bags, KVRL_LIB_CTX *ctx,
                    const char *propq) noexcept;

// The MAC of the container's content (see p12_mutl.cpp).
using MacKeyGen = int (*)(const char *pass, int passlen, unsigned char *salt, int slen, int id, int iter, int keylen,
                          unsigned char *key, const EVP_MD *md, KVRL_LIB_CTX *libctx, const char *propq);

}  // namespace kvrl::pkcs12

// A fresh MacData: the count (written when above 1), the salt (given, or
// saltlen random bytes; 0 means 16) and the MAC algorithm nid with a NULL
// parameter.
int pkcs12_setup_mac(PKCS12 *p12, int iter, const unsigned char *salt, int saltlen, int nid);
// The MAC of the container's content: classic (pbmac1_md 0) or PBMAC1 with
// that HMAC digest; keygen (given when the MAC is written) derives the key
// with prf_md (0: the MAC digest), else the MAC algorithm's own rule does.
int pkcs12_gen_mac(PKCS12 *p12, const char *pass, int passlen, unsigned char *mac, unsigned int *maclen, int pbmac1_md,
                   int prf_md, kvrl::pkcs12::MacKeyGen keygen);
