// The CRMF records (RFC 4211 Appendix B, the 2005 explicitly tagged module
// with IMPLICIT tags where the module says so, and the key-description
// controls of RFC 9483 section 4.1.1) as codec items.
#include "internal/crmf.h"

#include <kovrel/asn1.h>
#include <kovrel/cms.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>
#include <iterator>

namespace {

namespace tpl = kvrl::asn1::tpl;

// PrivateKeyInfo ::= SEQUENCE { version INTEGER, privateKeyAlgorithm AlgorithmIdentifier,
//     privateKey OCTET STRING, attributes [0] IMPLICIT Attributes OPTIONAL }
constexpr ASN1_TEMPLATE kPrivKeyInfoFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_PRIVATEKEYINFO, version, ASN1_INTEGER),
    KVRL_ASN1_FIELD(KVRL_CRMF_PRIVATEKEYINFO, privateKeyAlgorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(KVRL_CRMF_PRIVATEKEYINFO, privateKey, ASN1_OCTET_STRING),
    tpl::optional(
        tpl::implicit_tag(0, tpl::set_of(KVRL_ASN1_FIELD(KVRL_CRMF_PRIVATEKEYINFO, attributes, X509_ATTRIBUTE)))),
};
constexpr ASN1_ITEM kPrivKeyInfo =
    tpl::sequence(kPrivKeyInfoFields, sizeof(KVRL_CRMF_PRIVATEKEYINFO), "KVRL_CRMF_PRIVATEKEYINFO");

// identifier CHOICE { string UTF8String, generalName GeneralName }
constexpr ASN1_TEMPLATE kIdentifierFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_ENCKEYWITHID_IDENTIFIER, value.string, ASN1_UTF8STRING),
    KVRL_ASN1_FIELD(KVRL_CRMF_ENCKEYWITHID_IDENTIFIER, value.generalName, GENERAL_NAME),
};
constexpr ASN1_ITEM kIdentifier =
    tpl::choice(kIdentifierFields, offsetof(KVRL_CRMF_ENCKEYWITHID_IDENTIFIER, type),
                sizeof(KVRL_CRMF_ENCKEYWITHID_IDENTIFIER), "KVRL_CRMF_ENCKEYWITHID_IDENTIFIER");

// EncKeyWithID ::= SEQUENCE { privateKey PrivateKeyInfo, identifier CHOICE {...} OPTIONAL }
constexpr ASN1_TEMPLATE kEncKeyWithIdFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_ENCKEYWITHID, privateKey, KVRL_CRMF_PRIVATEKEYINFO),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CRMF_ENCKEYWITHID, identifier, KVRL_CRMF_ENCKEYWITHID_IDENTIFIER)),
};
constexpr ASN1_ITEM kEncKeyWithId =
    tpl::sequence(kEncKeyWithIdFields, sizeof(KVRL_CRMF_ENCKEYWITHID), "KVRL_CRMF_ENCKEYWITHID");

// CertId ::= SEQUENCE { issuer GeneralName, serialNumber INTEGER }
constexpr ASN1_TEMPLATE kCertIdFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_CERTID, issuer, GENERAL_NAME),
    KVRL_ASN1_FIELD(KVRL_CRMF_CERTID, serialNumber, ASN1_INTEGER),
};
constexpr ASN1_ITEM kCertId = tpl::sequence(kCertIdFields, sizeof(KVRL_CRMF_CERTID), "KVRL_CRMF_CERTID");

// EncryptedValue ::= SEQUENCE { intendedAlg [0] AlgorithmIdentifier OPTIONAL,
//     symmAlg [1] AlgorithmIdentifier OPTIONAL, encSymmKey [2] BIT STRING OPTIONAL,
//     keyAlg [3] AlgorithmIdentifier OPTIONAL, valueHint [4] OCTET STRING OPTIONAL,
//     encValue BIT STRING }
constexpr ASN1_TEMPLATE kEncValueFields[] = {
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_CRMF_ENCRYPTEDVALUE, intendedAlg, X509_ALGOR))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(KVRL_CRMF_ENCRYPTEDVALUE, symmAlg, X509_ALGOR))),
    tpl::optional(tpl::implicit_tag(2, KVRL_ASN1_FIELD(KVRL_CRMF_ENCRYPTEDVALUE, encSymmKey, ASN1_BIT_STRING))),
    tpl::optional(tpl::implicit_tag(3, KVRL_ASN1_FIELD(KVRL_CRMF_ENCRYPTEDVALUE, keyAlg, X509_ALGOR))),
    tpl::optional(tpl::implicit_tag(4, KVRL_ASN1_FIELD(KVRL_CRMF_ENCRYPTEDVALUE, valueHint, ASN1_OCTET_STRING))),
    KVRL_ASN1_FIELD(KVRL_CRMF_ENCRYPTEDVALUE, encValue, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kEncValue =
    tpl::sequence(kEncValueFields, sizeof(KVRL_CRMF_ENCRYPTEDVALUE), "KVRL_CRMF_ENCRYPTEDVALUE");

// EncryptedKey ::= CHOICE { encryptedValue EncryptedValue, envelopedData [0] EnvelopedData }
// (RFC 4211 section 2.1: the EnvelopedData is IMPLICIT-tagged in this module).
constexpr ASN1_TEMPLATE kEncKeyFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_ENCRYPTEDKEY, value.encryptedValue, KVRL_CRMF_ENCRYPTEDVALUE),
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_CRMF_ENCRYPTEDKEY, value.envelopedData, CMS_EnvelopedData)),
};
constexpr ASN1_ITEM kEncKey = tpl::choice(kEncKeyFields, offsetof(KVRL_CRMF_ENCRYPTEDKEY, type),
                                          sizeof(KVRL_CRMF_ENCRYPTEDKEY), "KVRL_CRMF_ENCRYPTEDKEY");

// SinglePubInfo ::= SEQUENCE { pubMethod INTEGER, pubLocation GeneralName OPTIONAL }:
// the location is required here, as every publication method but dontCare
// needs one and peers send it.
constexpr ASN1_TEMPLATE kSinglePubInfoFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_SINGLEPUBINFO, pubMethod, ASN1_INTEGER),
    KVRL_ASN1_FIELD(KVRL_CRMF_SINGLEPUBINFO, pubLocation, GENERAL_NAME),
};
constexpr ASN1_ITEM kSinglePubInfo =
    tpl::sequence(kSinglePubInfoFields, sizeof(KVRL_CRMF_SINGLEPUBINFO), "KVRL_CRMF_SINGLEPUBINFO");

// PKIPublicationInfo ::= SEQUENCE { action INTEGER, pubInfos SEQUENCE SIZE (1..MAX) OF SinglePubInfo OPTIONAL }
constexpr ASN1_TEMPLATE kPubInfoFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_PKIPUBLICATIONINFO, action, ASN1_INTEGER),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CRMF_PKIPUBLICATIONINFO, pubInfos, KVRL_CRMF_SINGLEPUBINFO))),
};
constexpr ASN1_ITEM kPubInfo =
    tpl::sequence(kPubInfoFields, sizeof(KVRL_CRMF_PKIPUBLICATIONINFO), "KVRL_CRMF_PKIPUBLICATIONINFO");

// PKMACValue ::= SEQUENCE { algId AlgorithmIdentifier, value BIT STRING }
constexpr ASN1_TEMPLATE kPkMacFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_PKMACVALUE, algId, X509_ALGOR),
    KVRL_ASN1_FIELD(KVRL_CRMF_PKMACVALUE, value, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kPkMac = tpl::sequence(kPkMacFields, sizeof(KVRL_CRMF_PKMACVALUE), "KVRL_CRMF_PKMACVALUE");

// POPOPrivKey ::= CHOICE { thisMessage [0] BIT STRING, subsequentMessage [1] SubsequentMessage,
//     dhMAC [2] BIT STRING, agreeMAC [3] PKMACValue, encryptedKey [4] EnvelopedData }:
// encryptedKey is kept as an (empty) NULL placeholder.
constexpr ASN1_TEMPLATE kPopoPrivKeyFields[] = {
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_CRMF_POPOPRIVKEY, value.thisMessage, ASN1_BIT_STRING)),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(KVRL_CRMF_POPOPRIVKEY, value.subsequentMessage, ASN1_INTEGER)),
    tpl::implicit_tag(2, KVRL_ASN1_FIELD(KVRL_CRMF_POPOPRIVKEY, value.dhMAC, ASN1_BIT_STRING)),
    tpl::implicit_tag(3, KVRL_ASN1_FIELD(KVRL_CRMF_POPOPRIVKEY, value.agreeMAC, KVRL_CRMF_PKMACVALUE)),
    tpl::implicit_tag(4, KVRL_ASN1_FIELD(KVRL_CRMF_POPOPRIVKEY, value.encryptedKey, ASN1_NULL)),
};
constexpr ASN1_ITEM kPopoPrivKey = tpl::choice(kPopoPrivKeyFields, offsetof(KVRL_CRMF_POPOPRIVKEY, type),
                                               sizeof(KVRL_CRMF_POPOPRIVKEY), "KVRL_CRMF_POPOPRIVKEY");

// PBMParameter ::= SEQUENCE { salt OCTET STRING, owf AlgorithmIdentifier,
//     iterationCount INTEGER, mac AlgorithmIdentifier }
constexpr ASN1_TEMPLATE kPbmFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_PBMPARAMETER, salt, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(KVRL_CRMF_PBMPARAMETER, owf, X509_ALGOR),
    KVRL_ASN1_FIELD(KVRL_CRMF_PBMPARAMETER, iterationCount, ASN1_INTEGER),
    KVRL_ASN1_FIELD(KVRL_CRMF_PBMPARAMETER, mac, X509_ALGOR),
};
constexpr ASN1_ITEM kPbm = tpl::sequence(kPbmFields, sizeof(KVRL_CRMF_PBMPARAMETER), "KVRL_CRMF_PBMPARAMETER");

// authInfo CHOICE { sender [0] GeneralName, publicKeyMAC PKMACValue }
constexpr ASN1_TEMPLATE kAuthInfoFields[] = {
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO, value.sender, GENERAL_NAME)),
    KVRL_ASN1_FIELD(KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO, value.publicKeyMAC, KVRL_CRMF_PKMACVALUE),
};
constexpr ASN1_ITEM kAuthInfo =
    tpl::choice(kAuthInfoFields, offsetof(KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO, type),
                sizeof(KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO), "KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO");

// POPOSigningKeyInput ::= SEQUENCE { authInfo CHOICE {...}, publicKey SubjectPublicKeyInfo }
constexpr ASN1_TEMPLATE kPoposkInputFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_POPOSIGNINGKEYINPUT, authInfo, KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO),
    KVRL_ASN1_FIELD(KVRL_CRMF_POPOSIGNINGKEYINPUT, publicKey, X509_PUBKEY),
};
constexpr ASN1_ITEM kPoposkInput =
    tpl::sequence(kPoposkInputFields, sizeof(KVRL_CRMF_POPOSIGNINGKEYINPUT), "KVRL_CRMF_POPOSIGNINGKEYINPUT");

// POPOSigningKey ::= SEQUENCE { poposkInput [0] POPOSigningKeyInput OPTIONAL,
//     algorithmIdentifier AlgorithmIdentifier, signature BIT STRING }
constexpr ASN1_TEMPLATE kPoposkFields[] = {
    tpl::optional(
        tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_CRMF_POPOSIGNINGKEY, poposkInput, KVRL_CRMF_POPOSIGNINGKEYINPUT))),
    KVRL_ASN1_FIELD(KVRL_CRMF_POPOSIGNINGKEY, algorithmIdentifier, X509_ALGOR),
    KVRL_ASN1_FIELD(KVRL_CRMF_POPOSIGNINGKEY, signature, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kPoposk =
    tpl::sequence(kPoposkFields, sizeof(KVRL_CRMF_POPOSIGNINGKEY), "KVRL_CRMF_POPOSIGNINGKEY");

// ProofOfPossession ::= CHOICE { raVerified [0] NULL, signature [1] POPOSigningKey,
//     keyEncipherment [2] POPOPrivKey, keyAgreement [3] POPOPrivKey }: the
// POPOPrivKey alternatives are a CHOICE and so explicitly tagged.
constexpr ASN1_TEMPLATE kPopoFields[] = {
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(KVRL_CRMF_POPO, value.raVerified, ASN1_NULL)),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(KVRL_CRMF_POPO, value.signature, KVRL_CRMF_POPOSIGNINGKEY)),
    tpl::explicit_tag(2, KVRL_ASN1_FIELD(KVRL_CRMF_POPO, value.keyEncipherment, KVRL_CRMF_POPOPRIVKEY)),
    tpl::explicit_tag(3, KVRL_ASN1_FIELD(KVRL_CRMF_POPO, value.keyAgreement, KVRL_CRMF_POPOPRIVKEY)),
};
constexpr ASN1_ITEM kPopo =
    tpl::choice(kPopoFields, offsetof(KVRL_CRMF_POPO, type), sizeof(KVRL_CRMF_POPO), "KVRL_CRMF_POPO");

// AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY DEFINED BY type }:
// the registration controls and infos of RFC 4211 sections 6 and 7 and the
// key-description controls of RFC 9483 section 4.1.1; any other type
// keeps its value as it came (and may have none).
using Atav = KVRL_CRMF_ATTRIBUTETYPEANDVALUE;
constexpr ASN1_ADB_TABLE kAtavRows[] = {
    {NID_id_regCtrl_regToken, KVRL_ASN1_FIELD(Atav, value.regToken, ASN1_UTF8STRING)},
    {NID_id_regCtrl_authenticator, KVRL_ASN1_FIELD(Atav, value.authenticator, ASN1_UTF8STRING)},
    {NID_id_regCtrl_pkiPublicationInfo, KVRL_ASN1_FIELD(Atav, value.pkiPublicationInfo, KVRL_CRMF_PKIPUBLICATIONINFO)},
    {NID_id_regCtrl_oldCertID, KVRL_ASN1_FIELD(Atav, value.oldCertID, KVRL_CRMF_CERTID)},
    {NID_id_regCtrl_protocolEncrKey, KVRL_ASN1_FIELD(Atav, value.protocolEncrKey, X509_PUBKEY)},
    {NID_id_regCtrl_algId, KVRL_ASN1_FIELD(Atav, value.algId, X509_ALGOR)},
    {NID_id_regCtrl_rsaKeyLen, KVRL_ASN1_FIELD(Atav, value.rsaKeyLen, ASN1_INTEGER)},
    {NID_id_regInfo_utf8Pairs, KVRL_ASN1_FIELD(Atav, value.utf8Pairs, ASN1_UTF8STRING)},
    {NID_id_regInfo_certReq, KVRL_ASN1_FIELD(Atav, value.certReq, KVRL_CRMF_CERTREQUEST)},
};
constexpr ASN1_TEMPLATE kAtavOther = tpl::optional(KVRL_ASN1_FIELD(Atav, value.other, ASN1_ANY));
constexpr ASN1_ADB kAtavAdb = {0, offsetof(Atav, type), nullptr, kAtavRows, std::size(kAtavRows), &kAtavOther, nullptr};
const ASN1_ITEM *atav_adb() { return reinterpret_cast<const ASN1_ITEM *>(&kAtavAdb); }
constexpr ASN1_TEMPLATE kAtavFields[] = {
    KVRL_ASN1_FIELD(Atav, type, ASN1_OBJECT),
    {ASN1_TFLG_ADB_OID, -1, 0, "value", atav_adb},
};
constexpr ASN1_ITEM kAtav = tpl::sequence(kAtavFields, sizeof(Atav), "KVRL_CRMF_ATTRIBUTETYPEANDVALUE");

// OptionalValidity ::= SEQUENCE { notBefore [0] Time OPTIONAL, notAfter [1] Time OPTIONAL }
// (Time is a CHOICE and so explicitly tagged).
constexpr ASN1_TEMPLATE kValidityFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_CRMF_OPTIONALVALIDITY, notBefore, ASN1_TIME))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(KVRL_CRMF_OPTIONALVALIDITY, notAfter, ASN1_TIME))),
};
constexpr ASN1_ITEM kValidity =
    tpl::sequence(kValidityFields, sizeof(KVRL_CRMF_OPTIONALVALIDITY), "KVRL_CRMF_OPTIONALVALIDITY");

// CertTemplate ::= SEQUENCE { version [0] Version OPTIONAL, serialNumber [1] INTEGER OPTIONAL,
//     signingAlg [2] AlgorithmIdentifier OPTIONAL, issuer [3] Name OPTIONAL,
//     validity [4] OptionalValidity OPTIONAL, subject [5] Name OPTIONAL,
//     publicKey [6] SubjectPublicKeyInfo OPTIONAL, issuerUID [7] UniqueIdentifier OPTIONAL,
//     subjectUID [8] UniqueIdentifier OPTIONAL, extensions [9] Extensions OPTIONAL }:
// Name is a CHOICE, so issuer and subject are explicitly tagged.
using Tmpl = KVRL_CRMF_CERTTEMPLATE;
constexpr ASN1_TEMPLATE kTmplFields[] = {
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(Tmpl, version, ASN1_INTEGER))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(Tmpl, serialNumber, ASN1_INTEGER))),
    tpl::optional(tpl::implicit_tag(2, KVRL_ASN1_FIELD(Tmpl, signingAlg, X509_ALGOR))),
    tpl::optional(tpl::explicit_tag(3, KVRL_ASN1_FIELD(Tmpl, issuer, X509_NAME))),
    tpl::optional(tpl::implicit_tag(4, KVRL_ASN1_FIELD(Tmpl, validity, KVRL_CRMF_OPTIONALVALIDITY))),
    tpl::optional(tpl::explicit_tag(5, KVRL_ASN1_FIELD(Tmpl, subject, X509_NAME))),
    tpl::optional(tpl::implicit_tag(6, KVRL_ASN1_FIELD(Tmpl, publicKey, X509_PUBKEY))),
    tpl::optional(tpl::implicit_tag(7, KVRL_ASN1_FIELD(Tmpl, issuerUID, ASN1_BIT_STRING))),
    tpl::optional(tpl::implicit_tag(8, KVRL_ASN1_FIELD(Tmpl, subjectUID, ASN1_BIT_STRING))),
    tpl::optional(tpl::implicit_tag(9, tpl::seq_of(KVRL_ASN1_FIELD(Tmpl, extensions, X509_EXTENSION)))),
};
constexpr ASN1_ITEM kTmpl = tpl::sequence(kTmplFields, sizeof(Tmpl), "KVRL_CRMF_CERTTEMPLATE");

// CertRequest ::= SEQUENCE { certReqId INTEGER, certTemplate CertTemplate, controls Controls OPTIONAL }
constexpr ASN1_TEMPLATE kCertReqFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_CERTREQUEST, certReqId, ASN1_INTEGER),
    KVRL_ASN1_FIELD(KVRL_CRMF_CERTREQUEST, certTemplate, KVRL_CRMF_CERTTEMPLATE),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CRMF_CERTREQUEST, controls, KVRL_CRMF_ATTRIBUTETYPEANDVALUE))),
};
constexpr ASN1_ITEM kCertReq = tpl::sequence(kCertReqFields, sizeof(KVRL_CRMF_CERTREQUEST), "KVRL_CRMF_CERTREQUEST");

// CertReqMsg ::= SEQUENCE { certReq CertRequest, popo ProofOfPossession OPTIONAL,
//     regInfo SEQUENCE SIZE (1..MAX) OF AttributeTypeAndValue OPTIONAL }
constexpr ASN1_TEMPLATE kMsgFields[] = {
    KVRL_ASN1_FIELD(KVRL_CRMF_MSG, certReq, KVRL_CRMF_CERTREQUEST),
    tpl::optional(KVRL_ASN1_FIELD(KVRL_CRMF_MSG, popo, KVRL_CRMF_POPO)),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_CRMF_MSG, regInfo, KVRL_CRMF_ATTRIBUTETYPEANDVALUE))),
};
constexpr ASN1_ITEM kMsg = tpl::sequence(kMsgFields, sizeof(KVRL_CRMF_MSG), "KVRL_CRMF_MSG");

// CertReqMessages ::= SEQUENCE SIZE (1..MAX) OF CertReqMsg
constexpr ASN1_TEMPLATE kMsgsTt = tpl::seq_of(tpl::field(0, "KVRL_CRMF_MSGS", KVRL_CRMF_MSG_it));
constexpr ASN1_ITEM kMsgs = tpl::template_item(kMsgsTt, "KVRL_CRMF_MSGS");

template <class T>
T *dup_of(const ASN1_ITEM *it, const T *a) {
    return static_cast<T *>(ASN1_item_dup(it, a));
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_PRIVATEKEYINFO, kPrivKeyInfo)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_PRIVATEKEYINFO, KVRL_CRMF_PRIVATEKEYINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_ENCKEYWITHID_IDENTIFIER, kIdentifier)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_ENCKEYWITHID_IDENTIFIER, KVRL_CRMF_ENCKEYWITHID_IDENTIFIER)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_ENCKEYWITHID, kEncKeyWithId)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_ENCKEYWITHID, KVRL_CRMF_ENCKEYWITHID)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_CERTID, kCertId)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_CERTID, KVRL_CRMF_CERTID)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_ENCRYPTEDVALUE, kEncValue)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_ENCRYPTEDVALUE, KVRL_CRMF_ENCRYPTEDVALUE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_ENCRYPTEDKEY, kEncKey)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_ENCRYPTEDKEY, KVRL_CRMF_ENCRYPTEDKEY)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_SINGLEPUBINFO, kSinglePubInfo)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_SINGLEPUBINFO, KVRL_CRMF_SINGLEPUBINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_PKIPUBLICATIONINFO, kPubInfo)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_PKIPUBLICATIONINFO, KVRL_CRMF_PKIPUBLICATIONINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_PKMACVALUE, kPkMac)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_PKMACVALUE, KVRL_CRMF_PKMACVALUE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_POPOPRIVKEY, kPopoPrivKey)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_POPOPRIVKEY, KVRL_CRMF_POPOPRIVKEY)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_PBMPARAMETER, kPbm)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_PBMPARAMETER, KVRL_CRMF_PBMPARAMETER)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO, kAuthInfo)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO, KVRL_CRMF_POPOSIGNINGKEYINPUT_AUTHINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_POPOSIGNINGKEYINPUT, kPoposkInput)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_POPOSIGNINGKEYINPUT, KVRL_CRMF_POPOSIGNINGKEYINPUT)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_POPOSIGNINGKEY, kPoposk)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_POPOSIGNINGKEY, KVRL_CRMF_POPOSIGNINGKEY)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_POPO, kPopo)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_POPO, KVRL_CRMF_POPO)
// The attribute holds an ANY DEFINED BY: exported as it is (the codec
// hands out no copy of such records).
extern "C" const ASN1_ITEM *KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it(void) { return &kAtav; }
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_ATTRIBUTETYPEANDVALUE, KVRL_CRMF_ATTRIBUTETYPEANDVALUE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_OPTIONALVALIDITY, kValidity)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_OPTIONALVALIDITY, KVRL_CRMF_OPTIONALVALIDITY)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_CERTTEMPLATE, kTmpl)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_CERTTEMPLATE, KVRL_CRMF_CERTTEMPLATE)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_CERTREQUEST, kCertReq)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_CERTREQUEST, KVRL_CRMF_CERTREQUEST)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_MSG, kMsg)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_MSG, KVRL_CRMF_MSG)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_CRMF_MSGS, kMsgs)
KVRL_ASN1_FUNCTIONS(KVRL_CRMF_MSGS, KVRL_CRMF_MSGS)

extern "C" {

KVRL_CRMF_MSG *KVRL_CRMF_MSG_dup(const KVRL_CRMF_MSG *a) { return dup_of(KVRL_CRMF_MSG_it(), a); }
KVRL_CRMF_CERTTEMPLATE *KVRL_CRMF_CERTTEMPLATE_dup(const KVRL_CRMF_CERTTEMPLATE *a) {
    return dup_of(KVRL_CRMF_CERTTEMPLATE_it(), a);
}
KVRL_CRMF_CERTID *KVRL_CRMF_CERTID_dup(const KVRL_CRMF_CERTID *a) { return dup_of(KVRL_CRMF_CERTID_it(), a); }
KVRL_CRMF_CERTREQUEST *KVRL_CRMF_CERTREQUEST_dup(const KVRL_CRMF_CERTREQUEST *a) {
    return dup_of(KVRL_CRMF_CERTREQUEST_it(), a);
}
KVRL_CRMF_PKIPUBLICATIONINFO *KVRL_CRMF_PKIPUBLICATIONINFO_dup(const KVRL_CRMF_PKIPUBLICATIONINFO *a) {
    return dup_of(KVRL_CRMF_PKIPUBLICATIONINFO_it(), a);
}
KVRL_CRMF_ATTRIBUTETYPEANDVALUE *KVRL_CRMF_ATTRIBUTETYPEANDVALUE_dup(const KVRL_CRMF_ATTRIBUTETYPEANDVALUE *a) {
    return dup_of(KVRL_CRMF_ATTRIBUTETYPEANDVALUE_it(), a);
}

}  // extern "C"

namespace kvrl::crmf {

void free_msgs(KOVREL_SK *msgs) noexcept {
    KOVREL_sk_release_all(msgs, [](void *p) { KVRL_CRMF_MSG_free(static_cast<KVRL_CRMF_MSG *>(p)); });
}

void free_atavs(KOVREL_SK *atavs) noexcept {
    KOVREL_sk_release_all(atavs, [](void *p) {
        KVRL_CRMF_ATTRIBUTETYPEANDVALUE_free(static_cast<KVRL_CRMF_ATTRIBUTETYPEANDVALUE *>(p));
    });
}

}  // namespace kvrl::crmf
