// Name constraints (RFC 5280 section 4.2.1.10): the value records shared
// by nameConstraints, delegatedNameConstraints and holderNameConstraints.
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// GeneralSubtree ::= SEQUENCE { base GeneralName,
//     minimum [0] BaseDistance DEFAULT 0, maximum [1] BaseDistance OPTIONAL };
// the default is not applied: an absent minimum stays absent.
constexpr ASN1_TEMPLATE kSubtreeFields[] = {
    KVRL_ASN1_FIELD(GENERAL_SUBTREE, base, GENERAL_NAME),
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(GENERAL_SUBTREE, minimum, ASN1_INTEGER))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(GENERAL_SUBTREE, maximum, ASN1_INTEGER))),
};
constexpr ASN1_ITEM kSubtree = tpl::sequence(kSubtreeFields, sizeof(GENERAL_SUBTREE), "GENERAL_SUBTREE");

// NameConstraints ::= SEQUENCE { permittedSubtrees [0] GeneralSubtrees OPTIONAL,
//     excludedSubtrees [1] GeneralSubtrees OPTIONAL }
constexpr ASN1_TEMPLATE kNameConstraintsFields[] = {
    tpl::optional(
        tpl::implicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(NAME_CONSTRAINTS, permittedSubtrees, GENERAL_SUBTREE)))),
    tpl::optional(
        tpl::implicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(NAME_CONSTRAINTS, excludedSubtrees, GENERAL_SUBTREE)))),
};
constexpr ASN1_ITEM kNameConstraints =
    tpl::sequence(kNameConstraintsFields, sizeof(NAME_CONSTRAINTS), "NAME_CONSTRAINTS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(GENERAL_SUBTREE, kSubtree)
KVRL_ASN1_FUNCTIONS(GENERAL_SUBTREE, GENERAL_SUBTREE)
KVRL_ASN1_HANDED_ITEM_EXPORT(NAME_CONSTRAINTS, kNameConstraints)
KVRL_ASN1_FUNCTIONS(NAME_CONSTRAINTS, NAME_CONSTRAINTS)
