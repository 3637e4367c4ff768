// AS identifier delegation (RFC 3779 section 3.2.3): the value records.
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// ASRange ::= SEQUENCE { min ASId, max ASId }
constexpr ASN1_TEMPLATE kRangeFields[] = {
    KVRL_ASN1_FIELD(ASRange, min, ASN1_INTEGER),
    KVRL_ASN1_FIELD(ASRange, max, ASN1_INTEGER),
};
constexpr ASN1_ITEM kRange = tpl::sequence(kRangeFields, sizeof(ASRange), "ASRange");

// ASIdOrRange ::= CHOICE { id ASId, range ASRange }
constexpr ASN1_TEMPLATE kIdOrRangeFields[] = {
    KVRL_ASN1_FIELD(ASIdOrRange, u.id, ASN1_INTEGER),
    KVRL_ASN1_FIELD(ASIdOrRange, u.range, ASRange),
};
constexpr ASN1_ITEM kIdOrRange =
    tpl::choice(kIdOrRangeFields, offsetof(ASIdOrRange, type), sizeof(ASIdOrRange), "ASIdOrRange");

// ASIdentifierChoice ::= CHOICE { inherit NULL, asIdsOrRanges SEQUENCE OF ASIdOrRange }
constexpr ASN1_TEMPLATE kChoiceFields[] = {
    KVRL_ASN1_FIELD(ASIdentifierChoice, u.inherit, ASN1_NULL),
    tpl::seq_of(KVRL_ASN1_FIELD(ASIdentifierChoice, u.asIdsOrRanges, ASIdOrRange)),
};
constexpr ASN1_ITEM kChoice =
    tpl::choice(kChoiceFields, offsetof(ASIdentifierChoice, type), sizeof(ASIdentifierChoice), "ASIdentifierChoice");

// ASIdentifiers ::= SEQUENCE { asnum [0] EXPLICIT ASIdentifierChoice OPTIONAL,
//     rdi [1] EXPLICIT ASIdentifierChoice OPTIONAL }
constexpr ASN1_TEMPLATE kIdentifiersFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(ASIdentifiers, asnum, ASIdentifierChoice))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(ASIdentifiers, rdi, ASIdentifierChoice))),
};
constexpr ASN1_ITEM kIdentifiers = tpl::sequence(kIdentifiersFields, sizeof(ASIdentifiers), "ASIdentifiers");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(ASRange, kRange)
KVRL_ASN1_FUNCTIONS(ASRange, ASRange)
KVRL_ASN1_HANDED_ITEM_EXPORT(ASIdOrRange, kIdOrRange)
KVRL_ASN1_FUNCTIONS(ASIdOrRange, ASIdOrRange)
KVRL_ASN1_HANDED_ITEM_EXPORT(ASIdentifierChoice, kChoice)
KVRL_ASN1_FUNCTIONS(ASIdentifierChoice, ASIdentifierChoice)
KVRL_ASN1_HANDED_ITEM_EXPORT(ASIdentifiers, kIdentifiers)
KVRL_ASN1_FUNCTIONS(ASIdentifiers, ASIdentifiers)
