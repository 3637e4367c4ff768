// Certificate policies (RFC 5280 section 4.2.1.4): the value records.
//
// A qualifier's value is ANY DEFINED BY its identifier: an IA5String for
// id-qt-cps, a UserNotice for id-qt-unotice, the ANY itself for any other.
#include <kovrel/x509v3.h>

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>
#include <iterator>

namespace {

namespace tpl = kvrl::asn1::tpl;

// NoticeReference ::= SEQUENCE { organization DisplayText,
//     noticeNumbers SEQUENCE OF INTEGER }
constexpr ASN1_TEMPLATE kNoticeRefFields[] = {
    KVRL_ASN1_FIELD(NOTICEREF, organization, DISPLAYTEXT),
    tpl::seq_of(KVRL_ASN1_FIELD(NOTICEREF, noticenos, ASN1_INTEGER)),
};
constexpr ASN1_ITEM kNoticeRef = tpl::sequence(kNoticeRefFields, sizeof(NOTICEREF), "NOTICEREF");

// UserNotice ::= SEQUENCE { noticeRef NoticeReference OPTIONAL,
//     explicitText DisplayText OPTIONAL }
constexpr ASN1_TEMPLATE kUserNoticeFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(USERNOTICE, noticeref, NOTICEREF)),
    tpl::optional(KVRL_ASN1_FIELD(USERNOTICE, exptext, DISPLAYTEXT)),
};
constexpr ASN1_ITEM kUserNotice = tpl::sequence(kUserNoticeFields, sizeof(USERNOTICE), "USERNOTICE");

// PolicyQualifierInfo ::= SEQUENCE { policyQualifierId PolicyQualifierId,
//     qualifier ANY DEFINED BY policyQualifierId }
constexpr ASN1_ADB_TABLE kPolicyQualRows[] = {
    {NID_id_qt_cps, KVRL_ASN1_FIELD(POLICYQUALINFO, d.cpsuri, ASN1_IA5STRING)},
    {NID_id_qt_unotice, KVRL_ASN1_FIELD(POLICYQUALINFO, d.usernotice, USERNOTICE)},
};
constexpr ASN1_TEMPLATE kPolicyQualOther = KVRL_ASN1_FIELD(POLICYQUALINFO, d.other, ASN1_ANY);
constexpr ASN1_ADB kPolicyQualAdb = {
    0,      offsetof(POLICYQUALINFO, pqualid), nullptr, kPolicyQualRows, std::size(kPolicyQualRows), &kPolicyQualOther,
    nullptr};
const ASN1_ITEM *policy_qual_adb() { return reinterpret_cast<const ASN1_ITEM *>(&kPolicyQualAdb); }
constexpr ASN1_TEMPLATE kPolicyQualFields[] = {
    KVRL_ASN1_FIELD(POLICYQUALINFO, pqualid, ASN1_OBJECT),
    {ASN1_TFLG_ADB_OID, -1, 0, "d", policy_qual_adb},
};
constexpr ASN1_ITEM kPolicyQual = tpl::sequence(kPolicyQualFields, sizeof(POLICYQUALINFO), "POLICYQUALINFO");

// PolicyInformation ::= SEQUENCE { policyIdentifier CertPolicyId,
//     policyQualifiers SEQUENCE SIZE (1..MAX) OF PolicyQualifierInfo OPTIONAL }
constexpr ASN1_TEMPLATE kPolicyInfoFields[] = {
    KVRL_ASN1_FIELD(POLICYINFO, policyid, ASN1_OBJECT),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(POLICYINFO, qualifiers, POLICYQUALINFO))),
};
constexpr ASN1_ITEM kPolicyInfo = tpl::sequence(kPolicyInfoFields, sizeof(POLICYINFO), "POLICYINFO");

// certificatePolicies ::= SEQUENCE SIZE (1..MAX) OF PolicyInformation
constexpr ASN1_TEMPLATE kPoliciesTt = tpl::seq_of(tpl::field(0, "CERTIFICATEPOLICIES", POLICYINFO_it));
constexpr ASN1_ITEM kPolicies = tpl::template_item(kPoliciesTt, "CERTIFICATEPOLICIES");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(NOTICEREF, kNoticeRef)
KVRL_ASN1_FUNCTIONS(NOTICEREF, NOTICEREF)
KVRL_ASN1_HANDED_ITEM_EXPORT(USERNOTICE, kUserNotice)
KVRL_ASN1_FUNCTIONS(USERNOTICE, USERNOTICE)
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICYQUALINFO, kPolicyQual)
KVRL_ASN1_FUNCTIONS(POLICYQUALINFO, POLICYQUALINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICYINFO, kPolicyInfo)
KVRL_ASN1_FUNCTIONS(POLICYINFO, POLICYINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(CERTIFICATEPOLICIES, kPolicies)
KVRL_ASN1_FUNCTIONS(CERTIFICATEPOLICIES, CERTIFICATEPOLICIES)
