// The signed and unsigned attributes of a signer (RFC 5652 section 11) and
// the rules every signing and every attribute check applies first.
#include "internal/cms.h"

#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>

#include "internal/err.h"
#include "internal/x509.h"

namespace kvrl::cms {

namespace {

// Where an attribute type may appear and how often.
constexpr unsigned kSignedOnly = 0x01;
// The two placement bits are also what callers pass as which to rule_holds, so one AND tells
// whether a type belongs in the list at hand. The flags combine freely: contentType gets 0x01 |
// 0x10 | 0x20 | 0x40 = 0x71.
constexpr unsigned kUnsignedOnly = 0x02;
constexpr unsigned kRequired = 0x10;
constexpr unsigned kOnlyOne = 0x20;
constexpr unsigned kOneValue = 0x40;

// A type without a row is accepted in either list, however often it occurs, because the check
// walks the rules and not the attributes.
struct AttributeRule {
    int nid;
    unsigned flags;
};

// RFC 5652 section 11, RFC 2634 sections 2.7 and 5.4, RFC 5035.
constexpr AttributeRule cms_attribute_properties[] = {
    {NID_contentType, kSignedOnly | kRequired | kOnlyOne | kOneValue},
    {NID_messageDigest, kSignedOnly | kRequired | kOnlyOne | kOneValue},
    {NID_signingTime, kSignedOnly | kOnlyOne | kOneValue},
    {NID_countersignature, kUnsignedOnly},
    {NID_id_smime_aa_signingCertificate, kSignedOnly | kOnlyOne | kOneValue},
    {NID_id_smime_aa_signingCertificateV2, kSignedOnly | kOnlyOne | kOneValue},
    {NID_id_smime_aa_receiptRequest, kSignedOnly | kOnlyOne | kOneValue},
};

// Tests one rule against one list; which names the list as kSignedOnly or kUnsignedOnly. The first
// attribute of the type is looked up, then presence, place, repetition and value count are judged
// in that order.
bool rule_holds(const KOVREL_SK *list, const AttributeRule &rule, unsigned which) noexcept {
    const int idx = X509at_get_attr_by_NID(list, rule.nid, -1);
    const bool allowed = (rule.flags & which) != 0;
    if (idx < 0) {
        // A required type may be missing only from an empty list or from one it does not belong
        // in. With signingTime as the sole signed attribute, contentType gives idx -1, allowed
        // true and a count of 1, so the rule fails; for the unsigned list 0x71 & 0x02 is 0 and its
        // absence is fine.
        return !((rule.flags & kRequired) && allowed && X509at_get_attr_count(list) > 0);
    }
    if (!allowed) {
        return false;
    }
    // Searching on from idx finds a second attribute of the same type. countersignature lacks
    // kOnlyOne, so several may stand side by side.
    if ((rule.flags & kOnlyOne) && X509at_get_attr_by_NID(list, rule.nid, idx) >= 0) {
        return false;
    }
    // An empty value set fails whatever the flags say; kOneValue also rejects two or more values.
    const int values = X509_ATTRIBUTE_count(X509at_get_attr(list, idx));
    return values >= 1 && (!(rule.flags & kOneValue) || values == 1);
}

}  // namespace

}  // namespace kvrl::cms

// Returns 1 when every rule holds for both lists. The first broken rule raises an error that names
// neither the type nor the list, and ends the check with 0. A signer with no attributes at all
// passes, since kRequired takes effect only in a non-empty list.
int kvrl_cms_si_check_attributes(const CMS_SignerInfo *si) {
    for (const kvrl::cms::AttributeRule &rule : kvrl::cms::cms_attribute_properties) {
        if (!kvrl::cms::rule_holds(si->signedAttrs, rule, kvrl::cms::kSignedOnly) ||
            !kvrl::cms::rule_holds(si->unsignedAttrs, rule, kvrl::cms::kUnsignedOnly)) {
            KVRL_RAISE(ERR_LIB_CMS, CMS_R_ATTRIBUTE_ERROR);
            return 0;
        }
    }
    return 1;
}

extern "C" {

int CMS_signed_get_attr_count(const CMS_SignerInfo *si) { return X509at_get_attr_count(si->signedAttrs); }
// The search starts after lastpos: -1 begins at the front, and passing the previous result steps
// to the next match, as rule_holds does.
int CMS_signed_get_attr_by_NID(const CMS_SignerInfo *si, int nid, int lastpos) {
    return X509at_get_attr_by_NID(si->signedAttrs, nid, lastpos);
}
int CMS_signed_get_attr_by_OBJ(const CMS_SignerInfo *si, const ASN1_OBJECT *obj, int lastpos) {
    return X509at_get_attr_by_OBJ(si->signedAttrs, obj, lastpos);
}
X509_ATTRIBUTE *CMS_signed_get_attr(const CMS_SignerInfo *si, int loc) { return X509at_get_attr(si->signedAttrs, loc); }
X509_ATTRIBUTE *CMS_signed_delete_attr(CMS_SignerInfo *si, int loc) { return X509at_delete_attr(si->signedAttrs, loc); }
// The helper gets the address of the list field, so it can store a list there, and its pointer
// result becomes 1 or 0. The attribute rules are not applied on adding: a second signingTime is
// refused only when kvrl_cms_si_check_attributes runs.
int CMS_signed_add1_attr(CMS_SignerInfo *si, X509_ATTRIBUTE *attr) {
    return kvrl_x509at_add1_attr(&si->signedAttrs, attr) != nullptr ? 1 : 0;
}
int CMS_signed_add1_attr_by_OBJ(CMS_SignerInfo *si, const ASN1_OBJECT *obj, int type, const void *bytes, int len) {
    return kvrl_x509at_add1_attr_by_OBJ(&si->signedAttrs, obj, type, static_cast<const unsigned char *>(bytes), len) !=
                   nullptr
               ? 1
               : 0;
}
int CMS_signed_add1_attr_by_NID(CMS_SignerInfo *si, int nid, int type, const void *bytes, int len) {
    return kvrl_x509at_add1_attr_by_NID(&si->signedAttrs, nid, type, static_cast<const unsigned char *>(bytes), len) !=
                   nullptr
               ? 1
               : 0;
}
int CMS_signed_add1_attr_by_txt(CMS_SignerInfo *si, const char *attrname, int type, const void *bytes, int len) {
    return kvrl_x509at_add1_attr_by_txt(&si->signedAttrs, attrname, type, static_cast<const unsigned char *>(bytes),
                                        len) != nullptr
               ? 1
               : 0;
}
void *CMS_signed_get0_data_by_OBJ(const CMS_SignerInfo *si, const ASN1_OBJECT *oid, int lastpos, int type) {
    return X509at_get0_data_by_OBJ(si->signedAttrs, oid, lastpos, type);
}

// Positions belong to one list: an index found with the signed calls means nothing to the unsigned
// ones.
int CMS_unsigned_get_attr_count(const CMS_SignerInfo *si) { return X509at_get_attr_count(si->unsignedAttrs); }
int CMS_unsigned_get_attr_by_NID(const CMS_SignerInfo *si, int nid, int lastpos) {
    return X509at_get_attr_by_NID(si->unsignedAttrs, nid, lastpos);
}
int CMS_unsigned_get_attr_by_OBJ(const CMS_SignerInfo *si, const ASN1_OBJECT *obj, int lastpos) {
    return X509at_get_attr_by_OBJ(si->unsignedAttrs, obj, lastpos);
}
X509_ATTRIBUTE *CMS_unsigned_get_attr(const CMS_SignerInfo *si, int loc) {
    return X509at_get_attr(si->unsignedAttrs, loc);
}
X509_ATTRIBUTE *CMS_unsigned_delete_attr(CMS_SignerInfo *si, int loc) {
    return X509at_delete_attr(si->unsignedAttrs, loc);
}
// Unsigned attributes lie outside what the signature covers, so they can still be added after
// signing, as a countersignature has to be.
int CMS_unsigned_add1_attr(CMS_SignerInfo *si, X509_ATTRIBUTE *attr) {
    return kvrl_x509at_add1_attr(&si->unsignedAttrs, attr) != nullptr ? 1 : 0;
}
int CMS_unsigned_add1_attr_by_OBJ(CMS_SignerInfo *si, const ASN1_OBJECT *obj, int type, const void *bytes, int len) {
    return kvrl_x509at_add1_attr_by_OBJ(&si->unsignedAttrs, obj, type, static_cast<const unsigned char *>(bytes),
                                        len) != nullptr
               ? 1
               : 0;
}
int CMS_unsigned_add1_attr_by_NID(CMS_SignerInfo *si, int nid, int type, const void *bytes, int len) {
    return kvrl_x509at_add1_attr_by_NID(&si->unsignedAttrs, nid, type, static_cast<const unsigned char *>(bytes),
                                        len) != nullptr
               ? 1
               : 0;
}
int CMS_unsigned_add1_attr_by_txt(CMS_SignerInfo *si, const char *attrname, int type, const void *bytes, int len) {
    return kvrl_x509at_add1_attr_by_txt(&si->unsignedAttrs, attrname, type, static_cast<const unsigned char *>(bytes),
                                        len) != nullptr
               ? 1
               : 0;
}
void *CMS_unsigned_get0_data_by_OBJ(const CMS_SignerInfo *si, const ASN1_OBJECT *oid, int lastpos, int type) {
    return X509at_get0_data_by_OBJ(si->unsignedAttrs, oid, lastpos, type);
}

}  // extern "C"
