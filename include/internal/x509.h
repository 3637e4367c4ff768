// The records of the X.509 layer that the key codecs and PKCS#8 share: the
// SubjectPublicKeyInfo record, attributes and the PKCS#8 PrivateKeyInfo.
// All three are codec items (crypto/x509/x_pubkey.cpp, x_attrib.cpp,
// crypto/asn1/p8_pkey.cpp); their fields are read here and by the key
// methods only.
#pragma once

#include <kovrel/asn1.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1.h"

#include <cstddef>
#include <cstdint>

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//     subjectPublicKey BIT STRING }, and the key object decoded from it.
struct X509_pubkey_st {
    X509_ALGOR *algor;
    ASN1_BIT_STRING *public_key;
    EVP_PKEY *pkey;             // owned reference; null when not decoded (or not decodable)
    KVRL_LIB_CTX *libctx;       // not owned; null: the default context
    char *propq;                // owned copy, or null
    uint32_t force_legacy : 1;  // decode the key through the legacy methods only
};

// Attribute ::= SEQUENCE { type OBJECT IDENTIFIER, values SET OF ANY }.
struct x509_attributes_st {
    ASN1_OBJECT *object;
    KOVREL_SK *set;  // of ASN1_TYPE
};

// PrivateKeyInfo / OneAsymmetricKey ::= SEQUENCE { version INTEGER,
//     privateKeyAlgorithm AlgorithmIdentifier, privateKey OCTET STRING,
//     attributes [0] IMPLICIT SET OF Attribute OPTIONAL,
//     publicKey [1] IMPLICIT BIT STRING OPTIONAL }.
struct pkcs8_priv_key_info_st {
    ASN1_INTEGER *version;
    X509_ALGOR *pkeyalg;
    ASN1_OCTET_STRING *pkey;  // wiped when the record is freed
    KOVREL_SK *attributes;    // of X509_ATTRIBUTE, or null
    ASN1_BIT_STRING *kpub;    // or null
};

// The two DER fields of a SubjectPublicKeyInfo alone, into a new record
// without key object, context or query (the decoder that names the type
// of a public key reads its algorithm this way); null on a DER error.
// The cursor advances past what was read.
X509_PUBKEY *kvrl_d2i_x509_pubkey_plain(const unsigned char **pp, long len, KVRL_LIB_CTX *libctx, const char *propq);
// Frees a record made by kvrl_d2i_x509_pubkey_plain (null: nothing).
void kvrl_x509_pubkey_internal_free(X509_PUBKEY *pub);

// d2i_PUBKEY through the legacy key methods only (the typed readers below
// read this way).
EVP_PKEY *kvrl_d2i_PUBKEY_legacy(EVP_PKEY **a, const unsigned char **pp, long length);

// The typed SubjectPublicKeyInfo readers and writers.  A reader decodes
// through the legacy methods and hands out the typed key with a new
// reference; a key of another type gives null with the cursor unmoved.
// The cursor advances and *a (when given) is replaced, its old key
// released, only on success.  A writer returns the DER length (out as for
// i2d_PUBKEY), 0 for no key, -1 on failure.  The key records are the
// library's own, so these are not exported.
struct rsa_st;
struct dsa_st;
struct dh_st;
struct ec_key_st;
struct ECX_KEY;
rsa_st *d2i_RSA_PUBKEY(rsa_st **a, const unsigned char **pp, long length);
dsa_st *d2i_DSA_PUBKEY(dsa_st **a, const unsigned char **pp, long length);
// A DSA key whose p, q and g are all present.
dsa_st *kvrl_d2i_DSA_PUBKEY_with_params(dsa_st **a, const unsigned char **pp, long length);
dh_st *kvrl_d2i_DH_PUBKEY(dh_st **a, const unsigned char **pp, long length);   // type 28 only
dh_st *kvrl_d2i_DHx_PUBKEY(dh_st **a, const unsigned char **pp, long length);  // type 920 only
// EC and SM2 keys.
ec_key_st *d2i_EC_PUBKEY(ec_key_st **a, const unsigned char **pp, long length);
ECX_KEY *kvrl_d2i_ED25519_PUBKEY(ECX_KEY **a, const unsigned char **pp, long length);
ECX_KEY *kvrl_d2i_ED448_PUBKEY(ECX_KEY **a, const unsigned char **pp, long length);
ECX_KEY *kvrl_d2i_X25519_PUBKEY(ECX_KEY **a, const unsigned char **pp, long length);
ECX_KEY *kvrl_d2i_X448_PUBKEY(ECX_KEY **a, const unsigned char **pp, long length);
int i2d_RSA_PUBKEY(const rsa_st *a, unsigned char **pp);
int i2d_DSA_PUBKEY(const dsa_st *a, unsigned char **pp);
int kvrl_i2d_DH_PUBKEY(const dh_st *a, unsigned char **pp);
int kvrl_i2d_DHx_PUBKEY(const dh_st *a, unsigned char **pp);
int i2d_EC_PUBKEY(const ec_key_st *a, unsigned char **pp);
int kvrl_i2d_ED25519_PUBKEY(const ECX_KEY *a, unsigned char **pp);
int kvrl_i2d_ED448_PUBKEY(const ECX_KEY *a, unsigned char **pp);
int kvrl_i2d_X25519_PUBKEY(const ECX_KEY *a, unsigned char **pp);
int kvrl_i2d_X448_PUBKEY(const ECX_KEY *a, unsigned char **pp);

// Appends a copy of the attribute to the list in *list (made when null),
// whether or not one of its type is there; the list, or null (a new list
// is freed again) with "passed a null parameter" or "CRYPTO lib".
KOVREL_SK *kvrl_x509at_add1_attr(KOVREL_SK **list, const X509_ATTRIBUTE *attr);

// The forms of X509at_add1_attr_by_OBJ, _by_NID and _by_txt that append
// whether or not the list holds the type already.
KOVREL_SK *kvrl_x509at_add1_attr_by_OBJ(KOVREL_SK **x, const ASN1_OBJECT *obj, int type, const unsigned char *bytes,
                                        int len);
KOVREL_SK *kvrl_x509at_add1_attr_by_NID(KOVREL_SK **x, int nid, int type, const unsigned char *bytes, int len);
KOVREL_SK *kvrl_x509at_add1_attr_by_txt(KOVREL_SK **x, const char *attrname, int type, const unsigned char *bytes,
                                        int len);
// A new list of copies of the attributes (each type once: a list that
// holds a type twice gives null with "duplicate attribute"); null also for
// an empty or absent list or on failure.
KOVREL_SK *kvrl_x509at_dup(const KOVREL_SK *x);
// The signature information of a certificate: what its signature is worth.
struct x509_sig_info_st {
    int32_t mdnid;    // the digest of the signature algorithm; 0 when it names none
    int32_t pknid;    // the key algorithm of the signature
    int32_t secbits;  // estimated strength in bits; -1 while unknown
    uint32_t flags;   // X509_SIG_INFO_VALID, X509_SIG_INFO_TLS
};
typedef struct x509_sig_info_st X509_SIG_INFO;
// X509_SIG_INFO_VALID and X509_SIG_INFO_TLS: <kovrel/x509.h>.

// Stores the four fields as given (the legacy key methods' signature
// information handlers call it).
extern "C" void X509_SIG_INFO_set(X509_SIG_INFO *siginf, int mdnid, int pknid, int secbits, uint32_t flags);
// Writes each field to the outs given; the X509_SIG_INFO_VALID bit (1 or 0).
extern "C" int X509_SIG_INFO_get(const X509_SIG_INFO *siginf, int *mdnid, int *pknid, int *secbits, uint32_t *flags);

namespace kvrl::x509 {

// What a record's item callback tells the codec of its context: the
// library context and the property query the record holds (operations
// ASN1_OP_GET0_LIBCTX and ASN1_OP_GET0_PROPQ, answer 1); false for every
// other operation.
template <class R>
bool answer_context(int operation, const R *r, void *exarg) noexcept {
    switch (operation) {
    case ASN1_OP_GET0_LIBCTX:
        *static_cast<KVRL_LIB_CTX **>(exarg) = r->libctx;
        return true;
    case ASN1_OP_GET0_PROPQ:
        *static_cast<const char **>(exarg) = r->propq;
        return true;
    default:
        return false;
    }
}

}  // namespace kvrl::x509
