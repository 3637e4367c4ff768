// The CRMF records (RFC 4211 Appendix B, with the controls of RFC 9483):
// one C++ record per ASN.1 type, fields in the order of the module; a
// CHOICE is a selector (the alternative's index) and a pointer.
#pragma once

#include <kovrel/crmf.h>

#include <kovrel/asn1.h>
#include <kovrel/cms.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

// These records hold a certificate request message and the structures nested in it as trees of
// pointers. The root is kvrl_crmf_msg_st, which joins a request (an id, a template and controls)
// to an optional proof of possession and optional registration info. Where a record has an int
// type beside a union, the two form one value: they must be set together, and type checked before
// the union is read. Lists are plain KOVREL_SK, so the compiler does not check their element type.
// The function families at the end create, decode, encode and free the records.
struct kvrl_crmf_privatekeyinfo_st {
    ASN1_INTEGER *version;
    X509_ALGOR *privateKeyAlgorithm;
    ASN1_OCTET_STRING *privateKey;
    KOVREL_SK *attributes;  // of X509_ATTRIBUTE, or null
};

// Both alternatives are pointers in the same storage, so reading generalName while type is 0 would
// treat a string as a GENERAL_NAME.
struct kvrl_crmf_enckeywithid_identifier_st {
    int type;  // 0 string, 1 generalName
    union {
        ASN1_UTF8STRING *string;
        GENERAL_NAME *generalName;
    } value;
};

// Pairs a private key with an optional statement of whose key it is. A null identifier means that
// none was given, so test it before looking at its type.
struct kvrl_crmf_enckeywithid_st {
    KVRL_CRMF_PRIVATEKEYINFO *privateKey;
    KVRL_CRMF_ENCKEYWITHID_IDENTIFIER *identifier;  // or null
};

struct kvrl_crmf_certid_st {
    GENERAL_NAME *issuer;
    ASN1_INTEGER *serialNumber;
};

// Only encValue is not marked as optional. Code that decrypts must test each of the other five
// before it follows the pointer.
struct kvrl_crmf_encryptedvalue_st {
    X509_ALGOR *intendedAlg;       // or null
    X509_ALGOR *symmAlg;           // or null
    ASN1_BIT_STRING *encSymmKey;   // or null
    X509_ALGOR *keyAlg;            // or null
    ASN1_OCTET_STRING *valueHint;  // or null
    ASN1_BIT_STRING *encValue;
};

struct kvrl_crmf_encryptedkey_st {
    int type;  // KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE or _ENVELOPEDDATA
    union {
        KVRL_CRMF_ENCRYPTEDVALUE *encryptedValue;
        CMS_EnvelopedData *envelopedData;
    } value;
};

struct kvrl_crmf_singlepubinfo_st {
    ASN1_INTEGER *pubMethod;
    GENERAL_NAME *pubLocation;
};

// A null pubInfos means that the list is absent and action stands alone.
struct kvrl_crmf_pkipublicationinfo_st {
    ASN1_INTEGER *action;
    KOVREL_SK *pubInfos;  // of KVRL_CRMF_SINGLEPUBINFO, or null
};

// Used in two places, as agreeMAC in the private-key proof and as publicKeyMAC in the signing-key
// input, so a change here affects both.
struct kvrl_crmf_pkmacvalue_st {
    X509_ALGOR *algId;
    ASN1_BIT_STRING *value;
};

// thisMessage (0) and dhMAC (2) have the same C type, so the compiler cannot catch a mix-up; only
// type tells an encrypted key from a MAC.
struct kvrl_crmf_popoprivkey_st {
    int type;  // 0 thisMessage .. 4 encryptedKey
    union {
        ASN1_BIT_STRING *thisMessage;
        ASN1_INTEGER *subsequentMessage;
        ASN1_BIT_STRING *dhMAC;
        KVRL_CRMF_PKMACVALUE *agreeMAC;
        ASN1_NULL *encryptedKey;
    } value;
};

// Parameters of the password-based MAC: owf is applied iterationCount times, starting from the
// password and salt, to derive the key for mac. iterationCount is an ASN1_INTEGER and can exceed a
// C int, so converting it needs a range check.
struct kvrl_crmf_pbmparameter_st {
    ASN1_OCTET_STRING *salt;
    X509_ALGOR *owf;
    ASN1_INTEGER *iterationCount;
    X509_ALGOR *mac;
};

struct kvrl_crmf_poposigningkeyinput_authinfo_st {
    int type;  // 0 sender, 1 publicKeyMAC
    union {
        GENERAL_NAME *sender;
        KVRL_CRMF_PKMACVALUE *publicKeyMAC;
    } value;
};

// When present in a signing-key proof, this is what the signature covers, binding the sender's
// name or a MAC to the public key.
struct kvrl_crmf_poposigningkeyinput_st {
    KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO *authInfo;
    X509_PUBKEY *publicKey;
};

// By RFC 4211 the signature covers the DER encoding of poposkInput when that is present, and of
// the message's certReq when it is null. Signer and verifier must make the same choice.
struct kvrl_crmf_poposigningkey_st {
    KVRL_CRMF_POPOSIGNINGKEYINPUT *poposkInput;  // or null
    X509_ALGOR *algorithmIdentifier;
    ASN1_BIT_STRING *signature;
};

// keyEncipherment and keyAgreement share one record type, so only type tells which use of the key
// is being proved.
struct kvrl_crmf_popo_st {
    int type;  // KVRL_CRMF_POPO_RAVERIFIED .. KVRL_CRMF_POPO_KEYAGREE
    union {
        ASN1_NULL *raVerified;
        KVRL_CRMF_POPOSIGNINGKEY *signature;
        KVRL_CRMF_POPOPRIVKEY *keyEncipherment;
        KVRL_CRMF_POPOPRIVKEY *keyAgreement;
    } value;
};

// Here the selector is an object identifier, not an index, so it must be compared with the known
// identifiers before a union member is chosen. The certReq member makes the types recursive: a
// request's controls can hold a further request.
struct kvrl_crmf_attributetypeandvalue_st {
    ASN1_OBJECT *type;
    union {
        ASN1_UTF8STRING *regToken;
        ASN1_UTF8STRING *authenticator;
        KVRL_CRMF_PKIPUBLICATIONINFO *pkiPublicationInfo;
        KVRL_CRMF_CERTID *oldCertID;
        X509_PUBKEY *protocolEncrKey;
        X509_ALGOR *algId;
        ASN1_INTEGER *rsaKeyLen;
        ASN1_UTF8STRING *utf8Pairs;
        KVRL_CRMF_CERTREQUEST *certReq;
        ASN1_TYPE *other;
    } value;
};

struct kvrl_crmf_optionalvalidity_st {
    ASN1_TIME *notBefore;  // or null
    ASN1_TIME *notAfter;   // or null
};

// RFC 4211 makes each field optional and tags them 0 to 9 in this order, so publicKey is 6 and
// extensions 9. Readers must be ready for a null in fields the requester left out.
struct kvrl_crmf_certtemplate_st {
    ASN1_INTEGER *version;
    ASN1_INTEGER *serialNumber;
    X509_ALGOR *signingAlg;
    X509_NAME *issuer;
    KVRL_CRMF_OPTIONALVALIDITY *validity;
    X509_NAME *subject;
    X509_PUBKEY *publicKey;
    ASN1_BIT_STRING *issuerUID;
    ASN1_BIT_STRING *subjectUID;
    KOVREL_SK *extensions;  // of X509_EXTENSION, or null
};

// certReqId lets a response be matched to its request when several are sent together.
struct kvrl_crmf_certrequest_st {
    ASN1_INTEGER *certReqId;
    KVRL_CRMF_CERTTEMPLATE *certTemplate;
    KOVREL_SK *controls;  // of KVRL_CRMF_ATTRIBUTETYPEANDVALUE, or null
};

struct kvrl_crmf_msg_st {
    KVRL_CRMF_CERTREQUEST *certReq;
    KVRL_CRMF_POPO *popo;  // or null
    KOVREL_SK *regInfo;    // of KVRL_CRMF_ATTRIBUTETYPEANDVALUE, or null
};

// The families of the records that are not exported.
extern "C" {
const ASN1_ITEM *KVRL_CRMF_CERTREQUEST_it(void);
KVRL_CRMF_CERTREQUEST *d2i_KVRL_CRMF_CERTREQUEST(KVRL_CRMF_CERTREQUEST **a, const unsigned char **in, long len);
// Gives the bytes that a proof signature covers when poposkInput is null, so a change to the
// request after signing invalidates the proof.
int i2d_KVRL_CRMF_CERTREQUEST(const KVRL_CRMF_CERTREQUEST *a, unsigned char **out);
KVRL_CRMF_CERTREQUEST *KVRL_CRMF_CERTREQUEST_new(void);
void KVRL_CRMF_CERTREQUEST_free(KVRL_CRMF_CERTREQUEST *a);
KVRL_CRMF_CERTREQUEST *KVRL_CRMF_CERTREQUEST_dup(const KVRL_CRMF_CERTREQUEST *a);
const ASN1_ITEM *KVRL_CRMF_OPTIONALVALIDITY_it(void);
KVRL_CRMF_OPTIONALVALIDITY *d2i_KVRL_CRMF_OPTIONALVALIDITY(KVRL_CRMF_OPTIONALVALIDITY **a, const unsigned char **in,
                                                           long len);
int i2d_KVRL_CRMF_OPTIONALVALIDITY(const KVRL_CRMF_OPTIONALVALIDITY *a, unsigned char **out);
KVRL_CRMF_OPTIONALVALIDITY *KVRL_CRMF_OPTIONALVALIDITY_new(void);
void KVRL_CRMF_OPTIONALVALIDITY_free(KVRL_CRMF_OPTIONALVALIDITY *a);
// Decoding has to read the type identifier first, since it decides how the value after it is
// parsed.
const ASN1_ITEM *KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it(void);
KVRL_CRMF_ATTRIBUTETYPEANDVALUE *d2i_KVRL_CRMF_ATTRIBUTETYPEANDVALUE(KVRL_CRMF_ATTRIBUTETYPEANDVALUE **a,
                                                                     const unsigned char **in, long len);
int i2d_KVRL_CRMF_ATTRIBUTETYPEANDVALUE(const KVRL_CRMF_ATTRIBUTETYPEANDVALUE *a, unsigned char **out);
KVRL_CRMF_ATTRIBUTETYPEANDVALUE *KVRL_CRMF_ATTRIBUTETYPEANDVALUE_new(void);
const ASN1_ITEM *KVRL_CRMF_POPO_it(void);
KVRL_CRMF_POPO *d2i_KVRL_CRMF_POPO(KVRL_CRMF_POPO **a, const unsigned char **in, long len);
int i2d_KVRL_CRMF_POPO(const KVRL_CRMF_POPO *a, unsigned char **out);
KVRL_CRMF_POPO *KVRL_CRMF_POPO_new(void);
void KVRL_CRMF_POPO_free(KVRL_CRMF_POPO *a);
const ASN1_ITEM *KVRL_CRMF_POPOSIGNINGKEY_it(void);
KVRL_CRMF_POPOSIGNINGKEY *d2i_KVRL_CRMF_POPOSIGNINGKEY(KVRL_CRMF_POPOSIGNINGKEY **a, const unsigned char **in,
                                                       long len);
int i2d_KVRL_CRMF_POPOSIGNINGKEY(const KVRL_CRMF_POPOSIGNINGKEY *a, unsigned char **out);
KVRL_CRMF_POPOSIGNINGKEY *KVRL_CRMF_POPOSIGNINGKEY_new(void);
void KVRL_CRMF_POPOSIGNINGKEY_free(KVRL_CRMF_POPOSIGNINGKEY *a);
const ASN1_ITEM *KVRL_CRMF_POPOSIGNINGKEYINPUT_it(void);
KVRL_CRMF_POPOSIGNINGKEYINPUT *d2i_KVRL_CRMF_POPOSIGNINGKEYINPUT(KVRL_CRMF_POPOSIGNINGKEYINPUT **a,
                                                                 const unsigned char **in, long len);
// Gives the bytes that are signed when the proof carries a poposkInput.
int i2d_KVRL_CRMF_POPOSIGNINGKEYINPUT(const KVRL_CRMF_POPOSIGNINGKEYINPUT *a, unsigned char **out);
KVRL_CRMF_POPOSIGNINGKEYINPUT *KVRL_CRMF_POPOSIGNINGKEYINPUT_new(void);
void KVRL_CRMF_POPOSIGNINGKEYINPUT_free(KVRL_CRMF_POPOSIGNINGKEYINPUT *a);
const ASN1_ITEM *KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO_it(void);
KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO *d2i_KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO(
    KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO **a, const unsigned char **in, long len);
int i2d_KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO(const KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO *a, unsigned char **out);
KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO *KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO_new(void);
void KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO_free(KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO *a);
// One family serves both keyEncipherment and keyAgreement; the choice between them is made in
// KVRL_CRMF_POPO.
const ASN1_ITEM *KVRL_CRMF_POPOPRIVKEY_it(void);
KVRL_CRMF_POPOPRIVKEY *d2i_KVRL_CRMF_POPOPRIVKEY(KVRL_CRMF_POPOPRIVKEY **a, const unsigned char **in, long len);
int i2d_KVRL_CRMF_POPOPRIVKEY(const KVRL_CRMF_POPOPRIVKEY *a, unsigned char **out);
KVRL_CRMF_POPOPRIVKEY *KVRL_CRMF_POPOPRIVKEY_new(void);
void KVRL_CRMF_POPOPRIVKEY_free(KVRL_CRMF_POPOPRIVKEY *a);
const ASN1_ITEM *KVRL_CRMF_PKMACVALUE_it(void);
KVRL_CRMF_PKMACVALUE *d2i_KVRL_CRMF_PKMACVALUE(KVRL_CRMF_PKMACVALUE **a, const unsigned char **in, long len);
int i2d_KVRL_CRMF_PKMACVALUE(const KVRL_CRMF_PKMACVALUE *a, unsigned char **out);
KVRL_CRMF_PKMACVALUE *KVRL_CRMF_PKMACVALUE_new(void);
void KVRL_CRMF_PKMACVALUE_free(KVRL_CRMF_PKMACVALUE *a);
const ASN1_ITEM *KVRL_CRMF_PRIVATEKEYINFO_it(void);
KVRL_CRMF_PRIVATEKEYINFO *d2i_KVRL_CRMF_PRIVATEKEYINFO(KVRL_CRMF_PRIVATEKEYINFO **a, const unsigned char **in,
                                                       long len);
int i2d_KVRL_CRMF_PRIVATEKEYINFO(const KVRL_CRMF_PRIVATEKEYINFO *a, unsigned char **out);
KVRL_CRMF_PRIVATEKEYINFO *KVRL_CRMF_PRIVATEKEYINFO_new(void);
void KVRL_CRMF_PRIVATEKEYINFO_free(KVRL_CRMF_PRIVATEKEYINFO *a);
const ASN1_ITEM *KVRL_CRMF_ENCKEYWITHID_it(void);
KVRL_CRMF_ENCKEYWITHID *d2i_KVRL_CRMF_ENCKEYWITHID(KVRL_CRMF_ENCKEYWITHID **a, const unsigned char **in, long len);
int i2d_KVRL_CRMF_ENCKEYWITHID(const KVRL_CRMF_ENCKEYWITHID *a, unsigned char **out);
KVRL_CRMF_ENCKEYWITHID *KVRL_CRMF_ENCKEYWITHID_new(void);
void KVRL_CRMF_ENCKEYWITHID_free(KVRL_CRMF_ENCKEYWITHID *a);
const ASN1_ITEM *KVRL_CRMF_ENCKEYWITHID_IDENTIFIER_it(void);
KVRL_CRMF_ENCKEYWITHID_IDENTIFIER *d2i_KVRL_CRMF_ENCKEYWITHID_IDENTIFIER(KVRL_CRMF_ENCKEYWITHID_IDENTIFIER **a,
                                                                         const unsigned char **in, long len);
int i2d_KVRL_CRMF_ENCKEYWITHID_IDENTIFIER(const KVRL_CRMF_ENCKEYWITHID_IDENTIFIER *a, unsigned char **out);
KVRL_CRMF_ENCKEYWITHID_IDENTIFIER *KVRL_CRMF_ENCKEYWITHID_IDENTIFIER_new(void);
void KVRL_CRMF_ENCKEYWITHID_IDENTIFIER_free(KVRL_CRMF_ENCKEYWITHID_IDENTIFIER *a);
KVRL_CRMF_PKIPUBLICATIONINFO *KVRL_CRMF_PKIPUBLICATIONINFO_dup(const KVRL_CRMF_PKIPUBLICATIONINFO *a);
}

namespace kvrl::crmf {

// Frees a list of requests, of attributes.
void free_msgs(KOVREL_SK *msgs) noexcept;
// Fits both controls and regInfo, which hold the same element type. A list of anything else also
// compiles here, but its elements would be freed as the wrong type.
void free_atavs(KOVREL_SK *atavs) noexcept;

}  // namespace kvrl::crmf
