// Certificate policies (RFC 5280 section 4.2.1.4): the value records.
//
// A qualifier's value is chosen by its identifier.  The codec reads and
// writes it as an ANY (the record's hidden any field); the record's
// callback makes the typed value from it after decoding (an IA5String for
// id-qt-cps, a UserNotice for id-qt-unotice) and rebuilds it from the
// typed value before encoding and printing, so the record always holds the
// type its identifier names in d.
#include <kovrel/x509v3.h>

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

constexpr int kNidCps = 164, kNidUserNotice = 165;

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

POLICYQUALINFO *as_qual(ASN1_VALUE **pval) { return reinterpret_cast<POLICYQUALINFO *>(*pval); }

// The NID of a typed qualifier, 0 for one held as ANY.
int typed_kind(const POLICYQUALINFO *q) {
    const int nid = OBJ_obj2nid(q->pqualid);
    return nid == kNidCps || nid == kNidUserNotice ? nid : 0;
}

void free_typed(int kind, void *v) {
    if (kind == kNidCps) {
        ASN1_IA5STRING_free(static_cast<ASN1_IA5STRING *>(v));
    } else if (kind == kNidUserNotice) {
        ASN1_item_free(static_cast<ASN1_VALUE *>(v), &kUserNotice);
    }
}

// The ANY form the codec writes, rebuilt from the typed value (a copy of
// the CPS string, or the encoding of the user notice); for any other
// identifier d.other is the ANY form itself.  False on failure.
bool refresh_any(POLICYQUALINFO *q) {
    const int kind = typed_kind(q);
    if (kind == 0) {
        if (q->d.other != q->any) {
            ASN1_TYPE_free(q->any);
            q->any = q->d.other;
        }
        return true;
    }
    if (q->d.ptr == nullptr) {
        return false;
    }
    kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> any(ASN1_TYPE_new());
    if (any == nullptr) {
        return false;
    }
    if (kind == kNidCps) {
        if (ASN1_TYPE_set1(any.get(), V_ASN1_IA5STRING, q->d.cpsuri) == 0) {
            return false;
        }
    } else {
        unsigned char *der = nullptr;
        const int len = ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE *>(q->d.usernotice), &der, &kUserNotice);
        ASN1_STRING *seq = len > 0 ? ASN1_STRING_type_new(V_ASN1_SEQUENCE) : nullptr;
        if (seq == nullptr) {
            KOVREL_free(der);
            return false;
        }
        ASN1_STRING_set0(seq, der, len);
        ASN1_TYPE_set(any.get(), V_ASN1_SEQUENCE, seq);
    }
    ASN1_TYPE_free(q->any);
    q->any = any.release();
    return true;
}

// After decoding: the typed value its identifier names, from the ANY;
// false (and no typed value) when the ANY is of another type.
bool take_typed(POLICYQUALINFO *q) {
    const int kind = typed_kind(q);
    const ASN1_TYPE *any = q->any;
    if (kind == 0) {
        q->d.other = q->any;
        return true;
    }
    void *typed = nullptr;
    if (any != nullptr && kind == kNidCps && any->type == V_ASN1_IA5STRING) {
        typed = ASN1_STRING_dup(any->value.ia5string);
    } else if (any != nullptr && kind == kNidUserNotice && any->type == V_ASN1_SEQUENCE) {
        const unsigned char *p = any->value.sequence->data;
        const long len = any->value.sequence->length;
        typed = ASN1_item_d2i(nullptr, &p, len, &kUserNotice);
        if (typed != nullptr && p != any->value.sequence->data + len) {
            free_typed(kind, typed);
            typed = nullptr;
        }
    }
    q->d.ptr = static_cast<char *>(typed);
    if (typed == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DATA_IS_WRONG);
    }
    return typed != nullptr;
}

// Drops the typed value (the codec frees the ANY form).
void drop_typed(POLICYQUALINFO *q) {
    if (typed_kind(q) != 0) {
        free_typed(typed_kind(q), q->d.ptr);
    } else if (q->d.other != q->any) {
        ASN1_TYPE_free(q->d.other);
    }
    q->d.ptr = nullptr;
}

}  // namespace

extern "C" int policy_qualifier_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    POLICYQUALINFO *q = as_qual(pval);
    switch (operation) {
    case ASN1_OP_NEW_POST:
        q->d.other = q->any;
        return 1;
    case ASN1_OP_FREE_PRE:
    case ASN1_OP_D2I_PRE:
        drop_typed(q);
        return 1;
    case ASN1_OP_D2I_POST:
        return take_typed(q) ? 1 : 0;
    case ASN1_OP_I2D_PRE:
    case ASN1_OP_PRINT_PRE:
        return refresh_any(q) ? 1 : 0;
    default:
        return 1;
    }
}

namespace {

constexpr ASN1_AUX kPolicyQualAux = {nullptr, 0, 0, 0, policy_qualifier_cb, 0, nullptr};

// PolicyQualifierInfo ::= SEQUENCE { policyQualifierId PolicyQualifierId,
//     qualifier ANY DEFINED BY policyQualifierId }
constexpr ASN1_TEMPLATE kPolicyQualFields[] = {
    KVRL_ASN1_FIELD(POLICYQUALINFO, pqualid, ASN1_OBJECT),
    KVRL_ASN1_FIELD(POLICYQUALINFO, any, ASN1_ANY),
};
constexpr ASN1_ITEM kPolicyQual =
    tpl::sequence(kPolicyQualFields, sizeof(POLICYQUALINFO), "POLICYQUALINFO", &kPolicyQualAux);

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
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICYQUALINFO, kPolicyQual, kPolicyQualAux)
KVRL_ASN1_FUNCTIONS(POLICYQUALINFO, POLICYQUALINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICYINFO, kPolicyInfo)
KVRL_ASN1_FUNCTIONS(POLICYINFO, POLICYINFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(CERTIFICATEPOLICIES, kPolicies)
KVRL_ASN1_FUNCTIONS(CERTIFICATEPOLICIES, CERTIFICATEPOLICIES)
