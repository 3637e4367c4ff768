// Basic constraints (RFC 5280 section 4.2.1.9): the value record.
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
//     pathLenConstraint INTEGER (0..MAX) OPTIONAL }
constexpr ASN1_TEMPLATE kBasicConstraintsFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(BASIC_CONSTRAINTS, ca, ASN1_FBOOLEAN)),
    tpl::optional(KVRL_ASN1_FIELD(BASIC_CONSTRAINTS, pathlen, ASN1_INTEGER)),
};
constexpr ASN1_ITEM kBasicConstraints =
    tpl::sequence(kBasicConstraintsFields, sizeof(BASIC_CONSTRAINTS), "BASIC_CONSTRAINTS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(BASIC_CONSTRAINTS, kBasicConstraints)
KVRL_ASN1_FUNCTIONS(BASIC_CONSTRAINTS, BASIC_CONSTRAINTS)
