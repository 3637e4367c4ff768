// The CMS records as ASN.1 templates (RFC 5652 sections 3, 5, 7, 10; RFC
// 3274; RFC 2634 section 2.7) and the callbacks of ContentInfo and
// SignerInfo.
#include "internal/cms.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// IssuerAndSerialNumber ::= SEQUENCE { issuer Name, serialNumber CertificateSerialNumber }
constexpr ASN1_TEMPLATE kIasFields[] = {
    KVRL_ASN1_FIELD(CMS_IssuerAndSerialNumber, issuer, X509_NAME),
    KVRL_ASN1_FIELD(CMS_IssuerAndSerialNumber, serialNumber, ASN1_INTEGER),
};
// Issuer and serial number together name one certificate. This record is the untagged first arm of
// the signer, key-agreement recipient and originator identifiers, so a change to its layout
// reaches all three.
constexpr ASN1_ITEM kIas = tpl::sequence(kIasFields, sizeof(CMS_IssuerAndSerialNumber), "CMS_IssuerAndSerialNumber");

// OtherCertificateFormat ::= SEQUENCE { otherCertFormat OBJECT IDENTIFIER, otherCert ANY }
constexpr ASN1_TEMPLATE kOtherCertFields[] = {
    KVRL_ASN1_FIELD(CMS_OtherCertificateFormat, otherCertFormat, ASN1_OBJECT),
    tpl::optional(KVRL_ASN1_FIELD(CMS_OtherCertificateFormat, otherCert, ASN1_ANY)),
};
// The value is marked optional in the table, so a record holding only the format identifier
// decodes, and otherCert can be null afterwards.
constexpr ASN1_ITEM kOtherCert =
    tpl::sequence(kOtherCertFields, sizeof(CMS_OtherCertificateFormat), "CMS_OtherCertificateFormat");

// CertificateChoices ::= CHOICE { certificate Certificate,
//     extendedCertificate [0] IMPLICIT, v1AttrCert [1] IMPLICIT,
//     v2AttrCert [2] IMPLICIT, other [3] IMPLICIT OtherCertificateFormat }
constexpr ASN1_TEMPLATE kCertChoiceFields[] = {
    KVRL_ASN1_FIELD(CMS_CertificateChoices, d.certificate, X509),
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_CertificateChoices, d.extendedCertificate, ASN1_SEQUENCE)),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(CMS_CertificateChoices, d.v1AttrCert, ASN1_SEQUENCE)),
    tpl::implicit_tag(2, KVRL_ASN1_FIELD(CMS_CertificateChoices, d.v2AttrCert, ASN1_SEQUENCE)),
    tpl::implicit_tag(3, KVRL_ASN1_FIELD(CMS_CertificateChoices, d.other, CMS_OtherCertificateFormat)),
};
// The selector at offset type records which arm of d is in use. A plain certificate is recognised
// by its own SEQUENCE tag, the rest by context tags 0 to 3. The extended and attribute certificate
// arms are typed ASN1_SEQUENCE, so their content is carried along without being decoded into
// fields.
constexpr ASN1_ITEM kCertChoice = tpl::choice(kCertChoiceFields, offsetof(CMS_CertificateChoices, type),
                                              sizeof(CMS_CertificateChoices), "CMS_CertificateChoices");

// OtherRevocationInfoFormat ::= SEQUENCE { otherRevInfoFormat OBJECT IDENTIFIER, otherRevInfo ANY }
constexpr ASN1_TEMPLATE kOtherRevFields[] = {
    KVRL_ASN1_FIELD(CMS_OtherRevocationInfoFormat, otherRevInfoFormat, ASN1_OBJECT),
    tpl::optional(KVRL_ASN1_FIELD(CMS_OtherRevocationInfoFormat, otherRevInfo, ASN1_ANY)),
};
// As with other certificate formats, the value may be absent, and code reading otherRevInfo has to
// allow for null.
constexpr ASN1_ITEM kOtherRev =
    tpl::sequence(kOtherRevFields, sizeof(CMS_OtherRevocationInfoFormat), "CMS_OtherRevocationInfoFormat");

// RevocationInfoChoice ::= CHOICE { crl CertificateList, other [1] IMPLICIT OtherRevocationInfoFormat }
constexpr ASN1_TEMPLATE kRevChoiceFields[] = {
    KVRL_ASN1_FIELD(CMS_RevocationInfoChoice, d.crl, X509_CRL),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(CMS_RevocationInfoChoice, d.other, CMS_OtherRevocationInfoFormat)),
};
// The CRL arm has no context tag. The other format uses [1], so [0] selects nothing in this
// choice.
constexpr ASN1_ITEM kRevChoice = tpl::choice(kRevChoiceFields, offsetof(CMS_RevocationInfoChoice, type),
                                             sizeof(CMS_RevocationInfoChoice), "CMS_RevocationInfoChoice");

// SignerIdentifier ::= CHOICE { issuerAndSerialNumber IssuerAndSerialNumber,
//     subjectKeyIdentifier [0] SubjectKeyIdentifier }
constexpr ASN1_TEMPLATE kSidFields[] = {
    KVRL_ASN1_FIELD(CMS_SignerIdentifier, d.issuerAndSerialNumber, CMS_IssuerAndSerialNumber),
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_SignerIdentifier, d.subjectKeyIdentifier, ASN1_OCTET_STRING)),
};
// Also serves as the rid of the key-transport and KEM recipients, which name their certificate in
// the same two ways as a signer does.
constexpr ASN1_ITEM kSid =
    tpl::choice(kSidFields, offsetof(CMS_SignerIdentifier, type), sizeof(CMS_SignerIdentifier), "CMS_SignerIdentifier");

// EncapsulatedContentInfo ::= SEQUENCE { eContentType ContentType,
//     eContent [0] EXPLICIT OCTET STRING OPTIONAL }
constexpr ASN1_TEMPLATE kEncapFields[] = {
    KVRL_ASN1_FIELD(CMS_EncapsulatedContentInfo, eContentType, ASN1_OBJECT),
    tpl::ndef(tpl::optional(
        tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_EncapsulatedContentInfo, eContent, ASN1_OCTET_STRING_NDEF)))),
};
// A missing eContent means the content is detached and travels separately. Both the field and the
// sequence are marked NDEF because a streamed message is written before its size is known, which
// needs indefinite lengths at every level around the content.
constexpr ASN1_ITEM kEncap = tpl::sequence(kEncapFields, sizeof(CMS_EncapsulatedContentInfo),
                                           "CMS_EncapsulatedContentInfo", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// The SignerInfo's key, certificate and contexts go with it.
extern "C" int cms_si_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    // These four members do not appear in kSiFields, so they are never encoded and the template
    // code does not know to release them. Whoever sets them hands over a reference that is given
    // back here.
    if (operation == ASN1_OP_FREE_POST) {
        auto *si = reinterpret_cast<CMS_SignerInfo *>(*pval);
        EVP_PKEY_release(si->pkey);
        X509_free(si->signer);
        EVP_MD_CTX_free(si->mctx);
        EVP_PKEY_CTX_release(si->pctx);
    }
    return 1;
}
// Only the callback slot is filled. The same holds for the other ASN1_AUX tables below, whose
// purpose is to attach a callback to an item.
constexpr ASN1_AUX kSiAux = {nullptr, 0, 0, 0, cms_si_cb, 0, nullptr};

// SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm,
//     signedAttrs [0] IMPLICIT SignedAttributes OPTIONAL, signatureAlgorithm,
//     signature, unsignedAttrs [1] IMPLICIT UnsignedAttributes OPTIONAL }
constexpr ASN1_TEMPLATE kSiFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_SignerInfo, version, INT32)),
    KVRL_ASN1_FIELD(CMS_SignerInfo, sid, CMS_SignerIdentifier),
    KVRL_ASN1_FIELD(CMS_SignerInfo, digestAlgorithm, X509_ALGOR),
    tpl::optional(tpl::implicit_tag(0, tpl::set_of(KVRL_ASN1_FIELD(CMS_SignerInfo, signedAttrs, X509_ATTRIBUTE)))),
    KVRL_ASN1_FIELD(CMS_SignerInfo, signatureAlgorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_SignerInfo, signature, ASN1_OCTET_STRING),
    tpl::optional(tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(CMS_SignerInfo, unsignedAttrs, X509_ATTRIBUTE)))),
};
// The version is embedded, meaning the integer lies in the struct itself and not behind a pointer
// as the other fields do. Both attribute sets are optional, so null has to be told apart from
// present. kSiAux must stay attached here, or the key, certificate and contexts would leak.
constexpr ASN1_ITEM kSi = tpl::sequence(kSiFields, sizeof(CMS_SignerInfo), "CMS_SignerInfo", &kSiAux);

// SignedData ::= SEQUENCE { version, digestAlgorithms SET OF, encapContentInfo,
//     certificates [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL, signerInfos SET OF }
constexpr ASN1_TEMPLATE kSdFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_SignedData, version, INT32)),
    tpl::set_of(KVRL_ASN1_FIELD(CMS_SignedData, digestAlgorithms, X509_ALGOR)),
    KVRL_ASN1_FIELD(CMS_SignedData, encapContentInfo, CMS_EncapsulatedContentInfo),
    tpl::optional(
        tpl::implicit_tag(0, tpl::set_of(KVRL_ASN1_FIELD(CMS_SignedData, certificates, CMS_CertificateChoices)))),
    tpl::optional(tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(CMS_SignedData, crls, CMS_RevocationInfoChoice)))),
    tpl::set_of(KVRL_ASN1_FIELD(CMS_SignedData, signerInfos, CMS_SignerInfo)),
};
// Certificates and CRLs are optional sets with different tags, [0] and [1], so a decoder can tell
// which one is present when the other is left out. The sequence is marked NDEF because it encloses
// the content and must be streamable with it.
constexpr ASN1_ITEM kSd =
    tpl::sequence(kSdFields, sizeof(CMS_SignedData), "CMS_SignedData", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// DigestedData ::= SEQUENCE { version, digestAlgorithm, encapContentInfo, digest }
constexpr ASN1_TEMPLATE kDdFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_DigestedData, version, INT32)),
    KVRL_ASN1_FIELD(CMS_DigestedData, digestAlgorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_DigestedData, encapContentInfo, CMS_EncapsulatedContentInfo),
    KVRL_ASN1_FIELD(CMS_DigestedData, digest, ASN1_OCTET_STRING),
};
// The digest is the last field, after the content, so it can be filled in once streamed content
// has passed through.
constexpr ASN1_ITEM kDd =
    tpl::sequence(kDdFields, sizeof(CMS_DigestedData), "CMS_DigestedData", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// CompressedData ::= SEQUENCE { version, compressionAlgorithm, encapContentInfo } (RFC 3274)
constexpr ASN1_TEMPLATE kCdFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_CompressedData, version, INT32)),
    KVRL_ASN1_FIELD(CMS_CompressedData, compressionAlgorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_CompressedData, encapContentInfo, CMS_EncapsulatedContentInfo),
};
// Uses the same encapsulated content record as signed, digested and authenticated data. What
// eContent holds here is the compressed form.
constexpr ASN1_ITEM kCd =
    tpl::sequence(kCdFields, sizeof(CMS_CompressedData), "CMS_CompressedData", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// ---- The envelope side.

// EncryptedContentInfo ::= SEQUENCE { contentType, contentEncryptionAlgorithm,
//     encryptedContent [0] IMPLICIT OCTET STRING OPTIONAL }
extern "C" int cms_ec_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    // The content key lies beside the encoded fields and never enters the message. It is wiped as
    // well as freed, so no copy of it stays behind in released memory.
    if (operation == ASN1_OP_FREE_POST) {
        auto *ec = reinterpret_cast<CMS_EncryptedContentInfo *>(*pval);
        kvrl::cms::wipe_key(&ec->key, &ec->keylen);
    }
    return 1;
}
constexpr ASN1_AUX kEcAux = {nullptr, 0, 0, 0, cms_ec_cb, 0, nullptr};
// The implicit tag replaces the octet string's own tag, unlike eContent in kEncapFields, which is
// wrapped in an explicit one. An absent encryptedContent again means that the ciphertext is
// carried outside the message.
constexpr ASN1_TEMPLATE kEcFields[] = {
    KVRL_ASN1_FIELD(CMS_EncryptedContentInfo, contentType, ASN1_OBJECT),
    KVRL_ASN1_FIELD(CMS_EncryptedContentInfo, contentEncryptionAlgorithm, X509_ALGOR),
    tpl::ndef(tpl::optional(
        tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_EncryptedContentInfo, encryptedContent, ASN1_OCTET_STRING_NDEF)))),
};
// Shared by enveloped, authenticated-enveloped and encrypted data, so the key wiping in cms_ec_cb
// covers all three.
constexpr ASN1_ITEM kEc = tpl::sequence(kEcFields, sizeof(CMS_EncryptedContentInfo), "CMS_EncryptedContentInfo",
                                        &kEcAux, ASN1_ITYPE_NDEF_SEQUENCE);

// OriginatorInfo ::= SEQUENCE { certs [0] IMPLICIT OPTIONAL, crls [1] IMPLICIT OPTIONAL }
constexpr ASN1_TEMPLATE kOiFields[] = {
    tpl::optional(
        tpl::implicit_tag(0, tpl::set_of(KVRL_ASN1_FIELD(CMS_OriginatorInfo, certificates, CMS_CertificateChoices)))),
    tpl::optional(
        tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(CMS_OriginatorInfo, crls, CMS_RevocationInfoChoice)))),
};
// Certificates and CRLs of the sender, for recipients that need them. Both sets are optional, so
// an empty sequence is a valid record.
constexpr ASN1_ITEM kOi = tpl::sequence(kOiFields, sizeof(CMS_OriginatorInfo), "CMS_OriginatorInfo");

// KeyTransRecipientInfo ::= SEQUENCE { version, rid, keyEncryptionAlgorithm, encryptedKey }
constexpr ASN1_TEMPLATE kKtriFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_KeyTransRecipientInfo, version, INT32)),
    KVRL_ASN1_FIELD(CMS_KeyTransRecipientInfo, rid, CMS_SignerIdentifier),
    KVRL_ASN1_FIELD(CMS_KeyTransRecipientInfo, keyEncryptionAlgorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_KeyTransRecipientInfo, encryptedKey, ASN1_OCTET_STRING),
};
// No callback is attached although the struct also holds a key, a certificate and a context. Those
// are released by cms_ri_cb, the callback of the enclosing RecipientInfo.
constexpr ASN1_ITEM kKtri = tpl::sequence(kKtriFields, sizeof(CMS_KeyTransRecipientInfo), "CMS_KeyTransRecipientInfo");

// OtherKeyAttribute ::= SEQUENCE { keyAttrId OBJECT IDENTIFIER, keyAttr ANY OPTIONAL }
constexpr ASN1_TEMPLATE kOkaFields[] = {
    KVRL_ASN1_FIELD(CMS_OtherKeyAttribute, keyAttrId, ASN1_OBJECT),
    tpl::optional(KVRL_ASN1_FIELD(CMS_OtherKeyAttribute, keyAttr, ASN1_ANY)),
};
// Used by both the recipient key identifier and the KEK identifier as their optional extra
// attribute; keyAttr may be null.
constexpr ASN1_ITEM kOka = tpl::sequence(kOkaFields, sizeof(CMS_OtherKeyAttribute), "CMS_OtherKeyAttribute");

// RecipientKeyIdentifier ::= SEQUENCE { subjectKeyIdentifier, date OPTIONAL, other OPTIONAL }
constexpr ASN1_TEMPLATE kRkidFields[] = {
    KVRL_ASN1_FIELD(CMS_RecipientKeyIdentifier, subjectKeyIdentifier, ASN1_OCTET_STRING),
    tpl::optional(KVRL_ASN1_FIELD(CMS_RecipientKeyIdentifier, date, ASN1_GENERALIZEDTIME)),
    tpl::optional(KVRL_ASN1_FIELD(CMS_RecipientKeyIdentifier, other, CMS_OtherKeyAttribute)),
};
// The date and other fields carry no tags. They can still be told apart when one is missing,
// because one is a GeneralizedTime and the other a SEQUENCE.
constexpr ASN1_ITEM kRkid =
    tpl::sequence(kRkidFields, sizeof(CMS_RecipientKeyIdentifier), "CMS_RecipientKeyIdentifier");

// KeyAgreeRecipientIdentifier ::= CHOICE { issuerAndSerialNumber, rKeyId [0] IMPLICIT }
constexpr ASN1_TEMPLATE kKaridFields[] = {
    KVRL_ASN1_FIELD(CMS_KeyAgreeRecipientIdentifier, d.issuerAndSerialNumber, CMS_IssuerAndSerialNumber),
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_KeyAgreeRecipientIdentifier, d.rKeyId, CMS_RecipientKeyIdentifier)),
};
// Unlike kSid, the tagged arm here is a whole RecipientKeyIdentifier with date and attribute, not
// a bare octet string. The two identifier types are therefore not interchangeable, though both use
// tag [0].
constexpr ASN1_ITEM kKarid = tpl::choice(kKaridFields, offsetof(CMS_KeyAgreeRecipientIdentifier, type),
                                         sizeof(CMS_KeyAgreeRecipientIdentifier), "CMS_KeyAgreeRecipientIdentifier");

// RecipientEncryptedKey ::= SEQUENCE { rid, encryptedKey }
extern "C" int cms_rek_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    // The recipient's key is held only at run time. It belongs to the single encrypted key and not
    // to the enclosing recipient info, since one key-agreement recipient info can list several
    // recipients.
    if (operation == ASN1_OP_FREE_POST) {
        EVP_PKEY_release(reinterpret_cast<CMS_RecipientEncryptedKey *>(*pval)->pkey);
    }
    return 1;
}
constexpr ASN1_AUX kRekAux = {nullptr, 0, 0, 0, cms_rek_cb, 0, nullptr};
constexpr ASN1_TEMPLATE kRekFields[] = {
    KVRL_ASN1_FIELD(CMS_RecipientEncryptedKey, rid, CMS_KeyAgreeRecipientIdentifier),
    KVRL_ASN1_FIELD(CMS_RecipientEncryptedKey, encryptedKey, ASN1_OCTET_STRING),
};
// The aux table connects cms_rek_cb. Without it, freeing a recipient would leave its pkey
// reference behind.
constexpr ASN1_ITEM kRek =
    tpl::sequence(kRekFields, sizeof(CMS_RecipientEncryptedKey), "CMS_RecipientEncryptedKey", &kRekAux);

// OriginatorPublicKey ::= SEQUENCE { algorithm, publicKey BIT STRING }
constexpr ASN1_TEMPLATE kOpkFields[] = {
    KVRL_ASN1_FIELD(CMS_OriginatorPublicKey, algorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_OriginatorPublicKey, publicKey, ASN1_BIT_STRING),
};
// The sender's public key given directly as algorithm and bits, for when no certificate identifies
// it.
constexpr ASN1_ITEM kOpk = tpl::sequence(kOpkFields, sizeof(CMS_OriginatorPublicKey), "CMS_OriginatorPublicKey");

// OriginatorIdentifierOrKey ::= CHOICE { issuerAndSerialNumber,
//     subjectKeyIdentifier [0] IMPLICIT, originatorKey [1] IMPLICIT }
constexpr ASN1_TEMPLATE kOikFields[] = {
    KVRL_ASN1_FIELD(CMS_OriginatorIdentifierOrKey, d.issuerAndSerialNumber, CMS_IssuerAndSerialNumber),
    tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_OriginatorIdentifierOrKey, d.subjectKeyIdentifier, ASN1_OCTET_STRING)),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(CMS_OriginatorIdentifierOrKey, d.originatorKey, CMS_OriginatorPublicKey)),
};
// Two of the arms point to a certificate, while the third, originatorKey, carries the key itself.
// The context tags [0] and [1] keep the second and third apart.
constexpr ASN1_ITEM kOik = tpl::choice(kOikFields, offsetof(CMS_OriginatorIdentifierOrKey, type),
                                       sizeof(CMS_OriginatorIdentifierOrKey), "CMS_OriginatorIdentifierOrKey");

// KeyAgreeRecipientInfo ::= SEQUENCE { version, originator [0] EXPLICIT,
//     ukm [1] EXPLICIT OPTIONAL, keyEncryptionAlgorithm, recipientEncryptedKeys }
constexpr ASN1_TEMPLATE kKariFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_KeyAgreeRecipientInfo, version, INT32)),
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_KeyAgreeRecipientInfo, originator, CMS_OriginatorIdentifierOrKey)),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(CMS_KeyAgreeRecipientInfo, ukm, ASN1_OCTET_STRING))),
    KVRL_ASN1_FIELD(CMS_KeyAgreeRecipientInfo, keyEncryptionAlgorithm, X509_ALGOR),
    tpl::seq_of(KVRL_ASN1_FIELD(CMS_KeyAgreeRecipientInfo, recipientEncryptedKeys, CMS_RecipientEncryptedKey)),
};
// The run-time contexts: a key-wrap cipher context from the start (the
// decrypting side sets its cipher from the message), the derivation
// context only while one derivation is pending.
extern "C" int cms_kari_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    auto *kari = reinterpret_cast<CMS_KeyAgreeRecipientInfo *>(*pval);
    // A failed allocation returns 0, so a new record is never handed out without its cipher
    // context.
    if (operation == ASN1_OP_NEW_POST) {
        kari->ctx = EVP_CIPHER_CTX_new();
        return kari->ctx != nullptr ? 1 : 0;
    }
    // The derivation context may be left over if an operation was abandoned, so it is released
    // here along with the cipher context.
    if (operation == ASN1_OP_FREE_POST) {
        EVP_PKEY_CTX_release(kari->pctx);
        EVP_CIPHER_CTX_free(kari->ctx);
    }
    return 1;
}
constexpr ASN1_AUX kKariAux = {nullptr, 0, 0, 0, cms_kari_cb, 0, nullptr};
// One originator key and one ukm serve all entries of recipientEncryptedKeys. Each entry holds the
// same content key wrapped for a different recipient.
constexpr ASN1_ITEM kKari =
    tpl::sequence(kKariFields, sizeof(CMS_KeyAgreeRecipientInfo), "CMS_KeyAgreeRecipientInfo", &kKariAux);

// KEKIdentifier ::= SEQUENCE { keyIdentifier, date OPTIONAL, other OPTIONAL }
constexpr ASN1_TEMPLATE kKekidFields[] = {
    KVRL_ASN1_FIELD(CMS_KEKIdentifier, keyIdentifier, ASN1_OCTET_STRING),
    tpl::optional(KVRL_ASN1_FIELD(CMS_KEKIdentifier, date, ASN1_GENERALIZEDTIME)),
    tpl::optional(KVRL_ASN1_FIELD(CMS_KEKIdentifier, other, CMS_OtherKeyAttribute)),
};
// Names a symmetric key both sides already share. Only keyIdentifier is mandatory; date and other
// narrow the choice and may be null.
constexpr ASN1_ITEM kKekid = tpl::sequence(kKekidFields, sizeof(CMS_KEKIdentifier), "CMS_KEKIdentifier");

// KEKRecipientInfo ::= SEQUENCE { version, kekid, keyEncryptionAlgorithm, encryptedKey }
constexpr ASN1_TEMPLATE kKekriFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_KEKRecipientInfo, version, INT32)),
    KVRL_ASN1_FIELD(CMS_KEKRecipientInfo, kekid, CMS_KEKIdentifier),
    KVRL_ASN1_FIELD(CMS_KEKRecipientInfo, keyEncryptionAlgorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_KEKRecipientInfo, encryptedKey, ASN1_OCTET_STRING),
};
// The key-encryption key itself is a run-time member outside this table. cms_ri_cb wipes it when
// the RecipientInfo is freed.
constexpr ASN1_ITEM kKekri = tpl::sequence(kKekriFields, sizeof(CMS_KEKRecipientInfo), "CMS_KEKRecipientInfo");

// PasswordRecipientInfo ::= SEQUENCE { version,
//     keyDerivationAlgorithm [0] IMPLICIT OPTIONAL, keyEncryptionAlgorithm, encryptedKey }
constexpr ASN1_TEMPLATE kPwriFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_PasswordRecipientInfo, version, INT32)),
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_PasswordRecipientInfo, keyDerivationAlgorithm, X509_ALGOR))),
    KVRL_ASN1_FIELD(CMS_PasswordRecipientInfo, keyEncryptionAlgorithm, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_PasswordRecipientInfo, encryptedKey, ASN1_OCTET_STRING),
};
// The derivation algorithm is optional, so code that needs to turn the password into a key has to
// check it for null. The password is not encoded and is wiped by cms_ri_cb.
constexpr ASN1_ITEM kPwri = tpl::sequence(kPwriFields, sizeof(CMS_PasswordRecipientInfo), "CMS_PasswordRecipientInfo");

// KEMRecipientInfo ::= SEQUENCE { version, rid, kem, kemct, kdf, kekLength,
//     ukm [0] EXPLICIT OPTIONAL, wrap, encryptedKey }  (RFC 9629)
constexpr ASN1_TEMPLATE kKemriFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, version, INT32)),
    KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, rid, CMS_SignerIdentifier),
    KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, kem, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, kemct, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, kdf, X509_ALGOR),
    tpl::embed(KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, kekLength, INT32)),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, ukm, ASN1_OCTET_STRING))),
    KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, wrap, X509_ALGOR),
    KVRL_ASN1_FIELD(CMS_KEMRecipientInfo, encryptedKey, ASN1_OCTET_STRING),
};
// The run-time contexts as for key agreement: a key-wrap cipher context
// from the start, the KEM context only while one operation is pending.
extern "C" int cms_kemri_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    auto *kemri = reinterpret_cast<CMS_KEMRecipientInfo *>(*pval);
    // As in cms_kari_cb, returning 0 makes the construction fail instead of yielding a record with
    // a null cipher context.
    if (operation == ASN1_OP_NEW_POST) {
        kemri->ctx = EVP_CIPHER_CTX_new();
        return kemri->ctx != nullptr ? 1 : 0;
    }
    if (operation == ASN1_OP_FREE_POST) {
        EVP_PKEY_CTX_release(kemri->pctx);
        EVP_CIPHER_CTX_free(kemri->ctx);
    }
    return 1;
}
constexpr ASN1_AUX kKemriAux = {nullptr, 0, 0, 0, cms_kemri_cb, 0, nullptr};
// This record is not an arm of RecipientInfo itself. It is reached through OtherRecipientInfo,
// whose oriType has to be id-smime-ori-kem.
constexpr ASN1_ITEM kKemri =
    tpl::sequence(kKemriFields, sizeof(CMS_KEMRecipientInfo), "CMS_KEMRecipientInfo", &kKemriAux);

// OtherRecipientInfo ::= SEQUENCE { oriType OBJECT IDENTIFIER, oriValue ANY DEFINED BY oriType }
constexpr ASN1_ADB_TABLE kOriRows[] = {
    {NID_id_smime_ori_kem, KVRL_ASN1_FIELD(CMS_OtherRecipientInfo, d.kemri, CMS_KEMRecipientInfo)},
};
// Fallback for any oriType without a row in kOriRows. The value is kept as ANY, so a message with
// an unknown recipient type still decodes and can be written out again.
constexpr ASN1_TEMPLATE kOriOther = KVRL_ASN1_FIELD(CMS_OtherRecipientInfo, d.other, ASN1_ANY);
// Tells the template code to read the identifier at oriType and look for its NID in kOriRows. The
// row count is computed from the array, so supporting another type takes one more row and a
// matching member in d.
constexpr ASN1_ADB kOriAdb = {0,        static_cast<uint32_t>(offsetof(CMS_OtherRecipientInfo, oriType)), nullptr,
                              kOriRows, static_cast<int32_t>(sizeof(kOriRows) / sizeof(kOriRows[0])),     &kOriOther,
                              nullptr};
// The template's item slot is declared to return an ASN1_ITEM, so the table is passed through a
// cast. The ASN1_TFLG_ADB_OID flag in kOriFields marks it as an ASN1_ADB; without the flag it
// would be misread as an item.
extern "C" const ASN1_ITEM *cms_ori_adb(void) { return reinterpret_cast<const ASN1_ITEM *>(&kOriAdb); }
// The type must come before the value, because the second entry can be resolved only after oriType
// has been decoded. That entry has no field offset of its own, since the selected row supplies it.
constexpr ASN1_TEMPLATE kOriFields[] = {
    KVRL_ASN1_FIELD(CMS_OtherRecipientInfo, oriType, ASN1_OBJECT),
    ASN1_TEMPLATE{ASN1_TFLG_ADB_OID, -1, 0, "CMS_OtherRecipientInfo", cms_ori_adb},
};
constexpr ASN1_ITEM kOri = tpl::sequence(kOriFields, sizeof(CMS_OtherRecipientInfo), "CMS_OtherRecipientInfo");

// RecipientInfo ::= CHOICE { ktri, kari [1], kekri [2], pwri [3], ori [4] }.
// The recipient kind follows the selector; an ori of type id-smime-ori-kem
// is a KEM recipient.  The secrets and references of each kind go with it.
extern "C" int cms_ri_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    auto *ri = reinterpret_cast<CMS_RecipientInfo *>(*pval);
    switch (operation) {
    case ASN1_OP_NEW_POST:
        // A new record has no recipient kind worked out yet, so type starts equal to the choice's
        // selector.
        ri->type = ri->encoded_type;
        return 1;
    case ASN1_OP_D2I_POST:
        ri->type = ri->encoded_type;
        // After decoding, a KEM recipient is an ori arm on the wire, so encoded_type stays
        // kCmsRecipOther while type becomes kCmsRecipKem. Code that handles recipients switches on
        // type; code that touches the union or the encoding has to go by encoded_type.
        if (ri->type == kCmsRecipOther && ri->d.ori != nullptr &&
            OBJ_obj2nid(ri->d.ori->oriType) == NID_id_smime_ori_kem) {
            ri->type = kCmsRecipKem;
        }
        return 1;
    case ASN1_OP_FREE_PRE:
        // This has to run before the free, because afterwards the arm that holds these pointers is
        // gone. encoded_type is tested since it names the union member in use, and the null checks
        // cover a record whose arm was never filled. Secrets are wiped, references are released.
        if (ri->encoded_type == kCmsRecipKtri && ri->d.ktri != nullptr) {
            EVP_PKEY_release(ri->d.ktri->pkey);
            X509_free(ri->d.ktri->recip);
            EVP_PKEY_CTX_release(ri->d.ktri->pctx);
        } else if (ri->encoded_type == kCmsRecipKekri && ri->d.kekri != nullptr) {
            kvrl::cms::wipe_key(&ri->d.kekri->key, &ri->d.kekri->keylen);
        } else if (ri->encoded_type == kCmsRecipPwri && ri->d.pwri != nullptr) {
            kvrl::cms::wipe_key(&ri->d.pwri->pass, &ri->d.pwri->passlen);
        }
        return 1;
    default:
        return 1;
    }
}
constexpr ASN1_AUX kRiAux = {nullptr, 0, 0, 0, cms_ri_cb, 0, nullptr};
constexpr ASN1_TEMPLATE kRiFields[] = {
    KVRL_ASN1_FIELD(CMS_RecipientInfo, d.ktri, CMS_KeyTransRecipientInfo),
    tpl::implicit_tag(1, KVRL_ASN1_FIELD(CMS_RecipientInfo, d.kari, CMS_KeyAgreeRecipientInfo)),
    tpl::implicit_tag(2, KVRL_ASN1_FIELD(CMS_RecipientInfo, d.kekri, CMS_KEKRecipientInfo)),
    tpl::implicit_tag(3, KVRL_ASN1_FIELD(CMS_RecipientInfo, d.pwri, CMS_PasswordRecipientInfo)),
    tpl::implicit_tag(4, KVRL_ASN1_FIELD(CMS_RecipientInfo, d.ori, CMS_OtherRecipientInfo)),
};
// The choice selects on encoded_type and not on type. If it used type, a KEM recipient would hold
// a value for which the table has no arm. The order of the arms in kRiFields has to agree with the
// recipient kind constants that cms_ri_cb compares with encoded_type.
constexpr ASN1_ITEM kRi = tpl::choice(kRiFields, offsetof(CMS_RecipientInfo, encoded_type), sizeof(CMS_RecipientInfo),
                                      "CMS_RecipientInfo", &kRiAux);

// EnvelopedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL,
//     recipientInfos SET OF, encryptedContentInfo, unprotectedAttrs [1] IMPLICIT OPTIONAL }
constexpr ASN1_TEMPLATE kEnvFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_EnvelopedData, version, INT32)),
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_EnvelopedData, originatorInfo, CMS_OriginatorInfo))),
    tpl::set_of(KVRL_ASN1_FIELD(CMS_EnvelopedData, recipientInfos, CMS_RecipientInfo)),
    KVRL_ASN1_FIELD(CMS_EnvelopedData, encryptedContentInfo, CMS_EncryptedContentInfo),
    tpl::optional(
        tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(CMS_EnvelopedData, unprotectedAttrs, X509_ATTRIBUTE)))),
};
// The recipients come before the encrypted content, so a reader can recover the content key first
// and then decrypt the content as it arrives.
constexpr ASN1_ITEM kEnv =
    tpl::sequence(kEnvFields, sizeof(CMS_EnvelopedData), "CMS_EnvelopedData", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// AuthEnvelopedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL,
//     recipientInfos, authEncryptedContentInfo, authAttrs [1] IMPLICIT OPTIONAL,
//     mac, unauthAttrs [2] IMPLICIT OPTIONAL }  (RFC 5083)
constexpr ASN1_TEMPLATE kAuthEnvFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_AuthEnvelopedData, version, INT32)),
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_AuthEnvelopedData, originatorInfo, CMS_OriginatorInfo))),
    tpl::set_of(KVRL_ASN1_FIELD(CMS_AuthEnvelopedData, recipientInfos, CMS_RecipientInfo)),
    KVRL_ASN1_FIELD(CMS_AuthEnvelopedData, authEncryptedContentInfo, CMS_EncryptedContentInfo),
    tpl::optional(tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(CMS_AuthEnvelopedData, authAttrs, X509_ATTRIBUTE)))),
    KVRL_ASN1_FIELD(CMS_AuthEnvelopedData, mac, ASN1_OCTET_STRING),
    tpl::optional(
        tpl::implicit_tag(2, tpl::set_of(KVRL_ASN1_FIELD(CMS_AuthEnvelopedData, unauthAttrs, X509_ATTRIBUTE)))),
};
// The mac follows the ciphertext, and authAttrs stand between the two. A streaming writer can
// therefore fill in both the attributes and the tag once the content is known.
constexpr ASN1_ITEM kAuthEnv = tpl::sequence(kAuthEnvFields, sizeof(CMS_AuthEnvelopedData), "CMS_AuthEnvelopedData",
                                             nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// AuthenticatedData ::= SEQUENCE { version, originatorInfo [0] IMPLICIT OPTIONAL,
//     recipientInfos, macAlgorithm, digestAlgorithm [1] IMPLICIT OPTIONAL,
//     encapContentInfo, authAttrs [2] IMPLICIT OPTIONAL, mac,
//     unauthAttrs [3] IMPLICIT OPTIONAL }  (RFC 5652 section 9.1)
constexpr ASN1_TEMPLATE kAdFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_AuthenticatedData, version, INT32)),
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(CMS_AuthenticatedData, originatorInfo, CMS_OriginatorInfo))),
    tpl::set_of(KVRL_ASN1_FIELD(CMS_AuthenticatedData, recipientInfos, CMS_RecipientInfo)),
    KVRL_ASN1_FIELD(CMS_AuthenticatedData, macAlgorithm, X509_ALGOR),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(CMS_AuthenticatedData, digestAlgorithm, X509_ALGOR))),
    KVRL_ASN1_FIELD(CMS_AuthenticatedData, encapContentInfo, CMS_EncapsulatedContentInfo),
    tpl::optional(tpl::implicit_tag(2, tpl::set_of(KVRL_ASN1_FIELD(CMS_AuthenticatedData, authAttrs, X509_ATTRIBUTE)))),
    KVRL_ASN1_FIELD(CMS_AuthenticatedData, mac, ASN1_OCTET_STRING),
    tpl::optional(
        tpl::implicit_tag(3, tpl::set_of(KVRL_ASN1_FIELD(CMS_AuthenticatedData, unauthAttrs, X509_ATTRIBUTE)))),
};
// The content here is authenticated but not encrypted, so it uses the encapsulated content record
// and not the encrypted one. Four optional fields with tags [0] to [3] surround mandatory ones,
// and each needs its own number.
constexpr ASN1_ITEM kAd =
    tpl::sequence(kAdFields, sizeof(CMS_AuthenticatedData), "CMS_AuthenticatedData", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// EncryptedData ::= SEQUENCE { version, encryptedContentInfo, unprotectedAttrs [1] IMPLICIT OPTIONAL }
constexpr ASN1_TEMPLATE kEncFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_EncryptedData, version, INT32)),
    KVRL_ASN1_FIELD(CMS_EncryptedData, encryptedContentInfo, CMS_EncryptedContentInfo),
    tpl::optional(
        tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(CMS_EncryptedData, unprotectedAttrs, X509_ATTRIBUTE)))),
};
// Has no recipient list, so the content key must reach the reader by other means.
constexpr ASN1_ITEM kEnc =
    tpl::sequence(kEncFields, sizeof(CMS_EncryptedData), "CMS_EncryptedData", nullptr, ASN1_ITYPE_NDEF_SEQUENCE);

// ECC-CMS-SharedInfo ::= SEQUENCE { keyInfo, entityUInfo [0] EXPLICIT OPTIONAL,
//     suppPubInfo [2] EXPLICIT }  (RFC 5753 section 7.2)
constexpr ASN1_TEMPLATE kShFields[] = {
    KVRL_ASN1_FIELD(CMS_SharedInfo, keyInfo, X509_ALGOR),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_SharedInfo, entityUInfo, ASN1_OCTET_STRING))),
    tpl::optional(tpl::explicit_tag(2, KVRL_ASN1_FIELD(CMS_SharedInfo, suppPubInfo, ASN1_OCTET_STRING))),
};
// suppPubInfo is optional in this table, yet shared_info_encode always supplies it. The tags run
// [0] and then [2], with no [1] in between. This record is not sent in a message; its encoding is
// input to the key derivation, so both sides must produce identical bytes.
constexpr ASN1_ITEM kSh = tpl::sequence(kShFields, sizeof(CMS_SharedInfo), "CMS_SharedInfo");

// CMSORIforKEMOtherInfo ::= SEQUENCE { wrap, kekLength, ukm [0] EXPLICIT OPTIONAL }  (RFC 9629)
constexpr ASN1_TEMPLATE kKemOiFields[] = {
    KVRL_ASN1_FIELD(CMS_CMSORIforKEMOtherInfo, wrap, X509_ALGOR),
    tpl::embed(KVRL_ASN1_FIELD(CMS_CMSORIforKEMOtherInfo, kekLength, INT32)),
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_CMSORIforKEMOtherInfo, ukm, ASN1_OCTET_STRING))),
};
// The KEM counterpart of kSh. Here kekLength is an embedded INTEGER, where the key-agreement form
// stores its length as a four-octet string.
constexpr ASN1_ITEM kKemOi =
    tpl::sequence(kKemOiFields, sizeof(CMS_CMSORIforKEMOtherInfo), "CMS_CMSORIforKEMOtherInfo");

// ContentInfo: the content type selects the content's record.
extern "C" int cms_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *exarg) {
    auto *cms = reinterpret_cast<CMS_ContentInfo *>(*pval);
    switch (operation) {
    case ASN1_OP_FREE_POST:
        // The query string is a private copy made by CMS_ContentInfo_new_ex or
        // d2i_CMS_ContentInfo, so it is freed with the object. The library context is only
        // referenced and is left alone.
        KVRL_FREE(cms->ctx.propq);
        return 1;
    case ASN1_OP_STREAM_PRE:
        // Streaming first prepares the content with kvrl_cms_stream and then needs the same BIO
        // chain as detached output, hence the fallthrough. A failure here stops the output before
        // CMS_dataInit is called.
        if (!kvrl_cms_stream(cms)) {
            return 0;
        }
        [[fallthrough]];
    case ASN1_OP_DETACHED_PRE: {
        auto *sarg = static_cast<ASN1_STREAM_ARG *>(exarg);
        // The chain built on top of sarg->out processes the content as it is written. It is left
        // in sarg because the matching POST operation needs the same chain to finish the message.
        sarg->ndef_bio = CMS_dataInit(cms, sarg->out);
        return sarg->ndef_bio != nullptr ? 1 : 0;
    }
    case ASN1_OP_STREAM_POST:
    case ASN1_OP_DETACHED_POST: {
        auto *sarg = static_cast<ASN1_STREAM_ARG *>(exarg);
        // Finishing is possible only after all content has gone through the chain, since values
        // such as digests and signatures depend on it. A failure is returned as 0 and so fails the
        // whole output.
        return CMS_dataFinal(cms, sarg->ndef_bio) > 0 ? 1 : 0;
    }
    case ASN1_OP_STREAM_CONTENT: {
        // Some content types have no octet string slot. That is an ordinary answer here, so the
        // lookup runs with its errors suppressed, the caller receives null, and the operation
        // still succeeds.
        ASN1_OCTET_STRING **slot = kvrl::err::quietly([&] { return kvrl::cms::content_slot(cms); });
        *static_cast<ASN1_OCTET_STRING **>(exarg) = slot != nullptr ? *slot : nullptr;
        return 1;
    }
    default:
        return 1;
    }
}
constexpr ASN1_AUX kCmsAux = {nullptr, 0, 0, 0, cms_cb, 0, nullptr};

// One row for each supported content type, pairing its NID with a member of the union d. Every row
// is explicitly tagged [0] and marked NDEF, so whichever type is chosen can be streamed. A new
// content type needs a row here as well as its own record.
constexpr ASN1_ADB_TABLE kContentRows[] = {
    {NID_pkcs7_data, tpl::ndef(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.data, ASN1_OCTET_STRING_NDEF)))},
    {NID_pkcs7_signedData,
     tpl::ndef(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.signedData, CMS_SignedData)))},
    {NID_pkcs7_envelopedData,
     tpl::ndef(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.envelopedData, CMS_EnvelopedData)))},
    {NID_pkcs7_digestData,
     tpl::ndef(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.digestedData, CMS_DigestedData)))},
    {NID_pkcs7_encryptedData,
     tpl::ndef(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.encryptedData, CMS_EncryptedData)))},
    {NID_id_smime_ct_authEnvelopedData,
     tpl::ndef(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.authEnvelopedData, CMS_AuthEnvelopedData)))},
    {NID_id_smime_ct_authData,
     tpl::ndef(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.authenticatedData, CMS_AuthenticatedData)))},
    {NID_id_smime_ct_compressedData,
     tpl::ndef(tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.compressedData, CMS_CompressedData)))},
};
// Content of an unlisted type is held as ANY under the same [0] tag, so such a message can be
// decoded and re-encoded even though it cannot be processed.
constexpr ASN1_TEMPLATE kContentOther = tpl::explicit_tag(0, KVRL_ASN1_FIELD(CMS_ContentInfo, d.other, ASN1_ANY));
// Points the lookup at contentType. Since the type decides which union member is read, changing
// contentType while old content is still in place would make the template code treat it as the
// wrong record; release_content has to run first.
constexpr ASN1_ADB kContentAdb = {0,
                                  static_cast<uint32_t>(offsetof(CMS_ContentInfo, contentType)),
                                  nullptr,
                                  kContentRows,
                                  static_cast<int32_t>(sizeof(kContentRows) / sizeof(kContentRows[0])),
                                  &kContentOther,
                                  nullptr};

extern "C" const ASN1_ITEM *cms_content_adb(void) { return reinterpret_cast<const ASN1_ITEM *>(&kContentAdb); }

// As in kOriFields, the identifier comes first and the second entry is resolved through it.
// release_content depends on this layout, as it takes the content's entry by index 1.
constexpr ASN1_TEMPLATE kCmsFields[] = {
    KVRL_ASN1_FIELD(CMS_ContentInfo, contentType, ASN1_OBJECT),
    ASN1_TEMPLATE{ASN1_TFLG_ADB_OID, -1, 0, "CMS_ContentInfo", cms_content_adb},
};
// kCmsAux attaches cms_cb, which handles both the freeing of the query string and the streaming
// operations. The outermost sequence is NDEF like the levels inside it.
constexpr ASN1_ITEM kCms =
    tpl::sequence(kCmsFields, sizeof(CMS_ContentInfo), "CMS_ContentInfo", &kCmsAux, ASN1_ITYPE_NDEF_SEQUENCE);

// Signed attributes for signing (DER SET order) and as received (a
// SEQUENCE OF, which keeps the order, under the SET tag).
constexpr ASN1_TEMPLATE kAttrsSignTt = tpl::set_of(tpl::field(0, "CMS_ATTRIBUTES", X509_ATTRIBUTE_it));
// A signer hashes the attributes under the ordinary SET tag and not under the [0] tag they carry
// inside SignerInfo, which is why a separate item exists for them.
constexpr ASN1_ITEM kAttrsSign = tpl::template_item(kAttrsSignTt, "CMS_Attributes_Sign");
constexpr ASN1_TEMPLATE kAttrsVerifyTt =
    tpl::implicit_tag(V_ASN1_SET, tpl::seq_of(tpl::field(0, "CMS_ATTRIBUTES", X509_ATTRIBUTE_it)), ASN1_TFLG_UNIVERSAL);
// If received attributes were sorted again, a sender that wrote them in another order would yield
// different bytes, and its signature would fail although nothing had been altered. Keeping the
// received order gives the bytes to verify.
constexpr ASN1_ITEM kAttrsVerify = tpl::template_item(kAttrsVerifyTt, "CMS_Attributes_Verify");

// ReceiptsFrom ::= CHOICE { allOrFirstTier [0] AllOrFirstTier, receiptList [1] SEQUENCE OF GeneralNames }
constexpr ASN1_TEMPLATE kRfFields[] = {
    tpl::implicit_tag(0, tpl::embed(KVRL_ASN1_FIELD(CMS_ReceiptsFrom, d.allOrFirstTier, INT32))),
    tpl::implicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(CMS_ReceiptsFrom, d.receiptList, GENERAL_NAMES))),
};
// The first arm is an integer embedded in the union, while the second is a pointer to a list. d
// may be read only after type has been checked, otherwise a number would be taken for an address.
constexpr ASN1_ITEM kRf =
    tpl::choice(kRfFields, offsetof(CMS_ReceiptsFrom, type), sizeof(CMS_ReceiptsFrom), "CMS_ReceiptsFrom");

// ReceiptRequest ::= SEQUENCE { signedContentIdentifier, receiptsFrom, receiptsTo SEQUENCE OF GeneralNames }
constexpr ASN1_TEMPLATE kRrFields[] = {
    KVRL_ASN1_FIELD(CMS_ReceiptRequest, signedContentIdentifier, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(CMS_ReceiptRequest, receiptsFrom, CMS_ReceiptsFrom),
    tpl::seq_of(KVRL_ASN1_FIELD(CMS_ReceiptRequest, receiptsTo, GENERAL_NAMES)),
};
// receiptsTo is a sequence of GeneralNames, each of which is itself a list, so reading all
// addresses takes two nested loops.
constexpr ASN1_ITEM kRr = tpl::sequence(kRrFields, sizeof(CMS_ReceiptRequest), "CMS_ReceiptRequest");

// Receipt ::= SEQUENCE { version, contentType, signedContentIdentifier, originatorSignatureValue }
constexpr ASN1_TEMPLATE kReceiptFields[] = {
    tpl::embed(KVRL_ASN1_FIELD(CMS_Receipt, version, INT32)),
    KVRL_ASN1_FIELD(CMS_Receipt, contentType, ASN1_OBJECT),
    KVRL_ASN1_FIELD(CMS_Receipt, signedContentIdentifier, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(CMS_Receipt, originatorSignatureValue, ASN1_OCTET_STRING),
};
// Repeats the content type, identifier and signature value of the original message, which lets the
// receiver of the receipt match it to the message it sent.
constexpr ASN1_ITEM kReceipt = tpl::sequence(kReceiptFields, sizeof(CMS_Receipt), "CMS_Receipt");

}  // namespace

namespace kvrl::cms {

// Frees the current content while keeping the ContentInfo, so that other content can be set.
// contentType must still be the one the content was stored under, because it decides which record
// is freed.
void release_content(CMS_ContentInfo *cms) noexcept {
    auto *v = reinterpret_cast<ASN1_VALUE *>(cms);
    // kCmsFields[1] is the entry that depends on the type. The lookup returns the row for the
    // present contentType or the ANY fallback; with a null result there is nothing to free by
    // template.
    const ASN1_TEMPLATE *tt = kvrl::asn1::kvrl_asn1_do_adb(v, &kCmsFields[1], false);
    if (tt != nullptr) {
        kvrl::asn1::asn1_template_free(kvrl::asn1::kvrl_asn1_get_field_ptr(&v, tt), tt);
    }
    // Clearing the union keeps a later free from releasing the same content a second time.
    cms->d.other = nullptr;
}

namespace {

// The DER of a record, allocated by the encoder: its length, negative on
// failure.
int encode_into(unsigned char **der_out, const void *rec, const ASN1_ITEM *it) noexcept {
    *der_out = nullptr;
    // Starting from a null pointer makes the encoder allocate the buffer, which the caller must
    // free. A length of 0 is turned into -1 too, so callers can treat every positive result as
    // success.
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(rec), der_out, it);
    return n > 0 ? n : -1;
}

}  // namespace

// The key length goes in as four octets, most significant first, whatever
// the host's byte order.
int shared_info_encode(unsigned char **der_out, X509_ALGOR *kek_alg, ASN1_OCTET_STRING *ukm, int key_length) noexcept {
    // The limit keeps the conversion to bits within 32 bits: 0x1FFFFFFF times 8 is 0xFFFFFFF8,
    // while one more would wrap to 0. Negative lengths are refused as well, before der_out is
    // written.
    if (key_length < 0 || key_length > 0x1FFFFFFF) {
        return -1;
    }
    // The record holds the length in bits, the argument is in bytes. A 32-byte key gives 256,
    // stored as 00 00 01 00; a 16-byte key gives 128, stored as 00 00 00 80.
    const uint32_t bits = static_cast<uint32_t>(key_length) * 8;
    unsigned char kl[4] = {static_cast<unsigned char>(bits >> 24), static_cast<unsigned char>(bits >> 16),
                           static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    // The octet string is built on the stack around kl to avoid an allocation that could fail. It
    // must not be freed, and it needs to live only until encode_into returns.
    ASN1_OCTET_STRING oklen{};
    oklen.type = V_ASN1_OCTET_STRING;
    oklen.length = 4;
    oklen.data = kl;
    // The members are set by position, so the order must stay keyInfo, entityUInfo, suppPubInfo.
    // The algorithm and ukm are borrowed from the caller; a null ukm leaves out the optional [0]
    // field.
    CMS_SharedInfo ecsi{kek_alg, ukm, &oklen};
    return encode_into(der_out, &ecsi, CMS_SharedInfo_it());
}

// Unlike shared_info_encode, the length goes in unchanged, with no conversion to bits and no range
// check. The struct on the stack borrows both pointers, and a null ukm is simply omitted from the
// encoding.
int kem_other_info_encode(unsigned char **der_out, X509_ALGOR *wrap_alg, ASN1_OCTET_STRING *ukm,
                          int kek_length) noexcept {
    CMS_CMSORIforKEMOtherInfo info{wrap_alg, kek_length, ukm};
    return encode_into(der_out, &info, CMS_CMSORIforKEMOtherInfo_it());
}

}  // namespace kvrl::cms

// Ties each public item name to its table above; the CMS_SharedInfo_it() and CMS_ContentInfo_it()
// calls in this code use those names. An item with a callback also names its aux table here, so
// adding a callback to an item means changing both its definition and this line.
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_IssuerAndSerialNumber, kIas)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_OtherCertificateFormat, kOtherCert)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_CertificateChoices, kCertChoice)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_OtherRevocationInfoFormat, kOtherRev)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_RevocationInfoChoice, kRevChoice)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_SignerIdentifier, kSid)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_EncapsulatedContentInfo, kEncap)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_SignerInfo, kSi, kSiAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_SignedData, kSd)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_DigestedData, kDd)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_CompressedData, kCd)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_ContentInfo, kCms, kCmsAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_EncryptedContentInfo, kEc, kEcAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_OriginatorInfo, kOi)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_KeyTransRecipientInfo, kKtri)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_OtherKeyAttribute, kOka)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_RecipientKeyIdentifier, kRkid)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_KeyAgreeRecipientIdentifier, kKarid)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_RecipientEncryptedKey, kRek, kRekAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_OriginatorPublicKey, kOpk)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_OriginatorIdentifierOrKey, kOik)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_KeyAgreeRecipientInfo, kKari, kKariAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_KEKIdentifier, kKekid)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_KEKRecipientInfo, kKekri)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_PasswordRecipientInfo, kPwri)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_KEMRecipientInfo, kKemri, kKemriAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_OtherRecipientInfo, kOri)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_RecipientInfo, kRi, kRiAux)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_EnvelopedData, kEnv)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_AuthEnvelopedData, kAuthEnv)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_AuthenticatedData, kAd)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_EncryptedData, kEnc)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_SharedInfo, kSh)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_CMSORIforKEMOtherInfo, kKemOi)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_Attributes_Sign, kAttrsSign)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_Attributes_Verify, kAttrsVerify)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_ReceiptsFrom, kRf)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_ReceiptRequest, kRr)
KVRL_ASN1_HANDED_ITEM_EXPORT(CMS_Receipt, kReceipt)

KVRL_ASN1_FUNCTIONS(CMS_SignedData, CMS_SignedData)
KVRL_ASN1_FUNCTIONS(CMS_ReceiptRequest, CMS_ReceiptRequest)
KVRL_ASN1_FUNCTIONS(CMS_EnvelopedData, CMS_EnvelopedData)
KVRL_ASN1_FUNCTIONS(CMS_OtherRecipientInfo, CMS_OtherRecipientInfo)

extern "C" int CMS_SharedInfo_encode(unsigned char **pder, X509_ALGOR *kekalg, ASN1_OCTET_STRING *ukm, int keylen) {
    return kvrl::cms::shared_info_encode(pder, kekalg, ukm, keylen);
}

extern "C" int kvrl_cms_KEMOtherInfo_encode(unsigned char **pder, X509_ALGOR *wrap, ASN1_OCTET_STRING *ukm,
                                            int keylen) {
    return kvrl::cms::kem_other_info_encode(pder, wrap, ukm, keylen);
}

// The copy is made through the item, so it is independent of the original and has to be freed
// separately.
extern "C" CMS_EnvelopedData *CMS_EnvelopedData_dup(const CMS_EnvelopedData *a) {
    return reinterpret_cast<CMS_EnvelopedData *>(ASN1_item_dup(CMS_EnvelopedData_it(), a));
}

extern "C" {

CMS_ContentInfo *CMS_ContentInfo_new_ex(KVRL_LIB_CTX *libctx, const char *propq) {
    auto *cms = reinterpret_cast<CMS_ContentInfo *>(ASN1_item_new_ex(CMS_ContentInfo_it(), libctx, propq));
    if (cms == nullptr) {
        return nullptr;
    }
    // The context pointer is stored without taking ownership, so it must outlive the object. The
    // query string is duplicated, and the caller may free its own copy afterwards.
    cms->ctx.libctx = libctx;
    if (propq != nullptr) {
        cms->ctx.propq = KVRL_STRDUP(propq);
        if (cms->ctx.propq == nullptr) {
            // The whole object is dropped if the copy fails, since continuing without the query
            // would silently change which algorithm implementations are selected. propq is null at
            // this point, so the free has nothing extra to release.
            CMS_ContentInfo_free(cms);
            return nullptr;
        }
    }
    return cms;
}

CMS_ContentInfo *CMS_ContentInfo_new(void) { return CMS_ContentInfo_new_ex(nullptr, nullptr); }

// Releases everything through the item: the content chosen by contentType and, through cms_cb, the
// query string.
void CMS_ContentInfo_free(CMS_ContentInfo *cms) {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE *>(cms), CMS_ContentInfo_it());
}

// Decodes a message, taking the library context and property query from an existing *a if there is
// one. That lets a caller pass an object from CMS_ContentInfo_new_ex to choose both; otherwise the
// defaults, null and null, apply.
CMS_ContentInfo *d2i_CMS_ContentInfo(CMS_ContentInfo **a, const unsigned char **in, long len) {
    KVRL_LIB_CTX *libctx = nullptr;
    const char *propq = nullptr;
    if (a != nullptr && *a != nullptr) {
        libctx = (*a)->ctx.libctx;
        propq = (*a)->ctx.propq;
    }
    // The decoder frees *a on failure and builds a new object: keep a copy
    // of the query across it.
    kvrl::OwnedBlock<char> query(propq != nullptr ? KVRL_STRDUP(propq) : nullptr);
    // Running out of memory is reported before any input is consumed, so *a and *in are still as
    // the caller left them.
    if (propq != nullptr && query == nullptr) {
        return nullptr;
    }
    auto *cms = reinterpret_cast<CMS_ContentInfo *>(
        ASN1_item_d2i_ex(reinterpret_cast<ASN1_VALUE **>(a), in, len, CMS_ContentInfo_it(), libctx, propq));
    if (cms == nullptr) {
        return nullptr;
    }
    // The copy is handed over only if the decoded object has no query of its own; otherwise
    // OwnedBlock frees it on return. After release() the object owns the string and cms_cb frees
    // it.
    if (cms->ctx.propq == nullptr && query != nullptr) {
        cms->ctx.propq = query.release();
    }
    cms->ctx.libctx = libctx;
    // The context must be in place before this call, which passes it on to the parts inside the
    // message. It runs with errors suppressed because the decoding has already succeeded and
    // leftover errors would suggest otherwise.
    kvrl::err::quietly([&] {
        kvrl_cms_resolve_libctx(cms);
        return 0;
    });
    return cms;
}

int i2d_CMS_ContentInfo(const CMS_ContentInfo *a, unsigned char **out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(a), out, CMS_ContentInfo_it());
}

int CMS_ContentInfo_print_ctx(BIO *out, const CMS_ContentInfo *x, int indent, const ASN1_PCTX *pctx) {
    return ASN1_item_print(out, reinterpret_cast<const ASN1_VALUE *>(x), indent, CMS_ContentInfo_it(), pctx);
}

}  // extern "C"
