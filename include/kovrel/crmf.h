/*
 * Kovrel CRMF (RFC 4211, with the key-description controls of RFC 9483):
 * the certificate request message types, request building and reading,
 * proof of possession, encrypted values and centrally generated keys, and
 * the password-based MAC.
 *
 * The records are opaque; the ASN.1 items give their encodings.  Lists are
 * KOVREL_SK stacks of the element type named with each call.
 */
#ifndef KOVREL_CRMF_H
#define KOVREL_CRMF_H

#include <kovrel/asn1.h>
#include <kovrel/cms.h>
#include <kovrel/evp.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvrl_crmf_privatekeyinfo_st KVRL_CRMF_PRIVATEKEYINFO;
typedef struct kvrl_crmf_enckeywithid_identifier_st KVRL_CRMF_ENCKEYWITHID_IDENTIFIER;
typedef struct kvrl_crmf_enckeywithid_st KVRL_CRMF_ENCKEYWITHID;
typedef struct kvrl_crmf_certid_st KVRL_CRMF_CERTID;
typedef struct kvrl_crmf_encryptedvalue_st KVRL_CRMF_ENCRYPTEDVALUE;
typedef struct kvrl_crmf_encryptedkey_st KVRL_CRMF_ENCRYPTEDKEY;
typedef struct kvrl_crmf_singlepubinfo_st KVRL_CRMF_SINGLEPUBINFO;
typedef struct kvrl_crmf_pkipublicationinfo_st KVRL_CRMF_PKIPUBLICATIONINFO;
typedef struct kvrl_crmf_pkmacvalue_st KVRL_CRMF_PKMACVALUE;
typedef struct kvrl_crmf_popoprivkey_st KVRL_CRMF_POPOPRIVKEY;
typedef struct kvrl_crmf_pbmparameter_st KVRL_CRMF_PBMPARAMETER;
typedef struct kvrl_crmf_poposigningkeyinput_authinfo_st KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO;
typedef struct kvrl_crmf_poposigningkeyinput_st KVRL_CRMF_POPOSIGNINGKEYINPUT;
typedef struct kvrl_crmf_poposigningkey_st KVRL_CRMF_POPOSIGNINGKEY;
typedef struct kvrl_crmf_popo_st KVRL_CRMF_POPO;
typedef struct kvrl_crmf_attributetypeandvalue_st KVRL_CRMF_ATTRIBUTETYPEANDVALUE;
typedef struct kvrl_crmf_optionalvalidity_st KVRL_CRMF_OPTIONALVALIDITY;
typedef struct kvrl_crmf_certtemplate_st KVRL_CRMF_CERTTEMPLATE;
typedef struct kvrl_crmf_certrequest_st KVRL_CRMF_CERTREQUEST;
typedef struct kvrl_crmf_msg_st KVRL_CRMF_MSG;
/* CertReqMessages: a list of KVRL_CRMF_MSG. */
typedef KOVREL_SK KVRL_CRMF_MSGS;

/* Proof-of-possession methods (the ProofOfPossession alternatives). */
#define KVRL_CRMF_POPO_NONE (-1)
#define KVRL_CRMF_POPO_RAVERIFIED 0
#define KVRL_CRMF_POPO_SIGNATURE 1
#define KVRL_CRMF_POPO_KEYENC 2
#define KVRL_CRMF_POPO_KEYAGREE 3

/* The EncryptedKey alternatives. */
#define KVRL_CRMF_ENCRYPTEDKEY_ENCRYPTEDVALUE 0
#define KVRL_CRMF_ENCRYPTEDKEY_ENVELOPEDDATA 1

/* PKIPublicationInfo actions and SinglePubInfo methods (RFC 4211 section 6.3). */
#define KVRL_CRMF_PUB_ACTION_DONTPUBLISH 0
#define KVRL_CRMF_PUB_ACTION_PLEASEPUBLISH 1
#define KVRL_CRMF_PUB_METHOD_DONTCARE 0
#define KVRL_CRMF_PUB_METHOD_X500 1
#define KVRL_CRMF_PUB_METHOD_WEB 2
#define KVRL_CRMF_PUB_METHOD_LDAP 3

/* The answers of KVRL_CRMF_MSG_centralkeygen_requested. */
enum kvrl_crmf_centralkeygen_result {
    KVRL_CRMF_CENTRALKEYGEN_NULL_ARGUMENT = -1,
    KVRL_CRMF_CENTRALKEYGEN_INCONSISTENT = -2,
    KVRL_CRMF_CENTRALKEYGEN_NO = 0,
    KVRL_CRMF_CENTRALKEYGEN_YES = 1
};

#ifdef __cplusplus
}
#endif

#include <kovrel/gen/crmf.h>

#endif
