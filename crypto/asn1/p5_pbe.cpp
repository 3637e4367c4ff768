// PBES1 parameters: the PBEParameter item and the builders of its
// AlgorithmIdentifier.
#include "internal/asn1_item.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/mem.h"

namespace {

namespace tpl = kvrl::asn1::tpl;

constexpr ASN1_TEMPLATE kPbeParamFields[] = {
    KVRL_ASN1_FIELD(PBEPARAM, salt, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(PBEPARAM, iter, ASN1_INTEGER),
};
constexpr ASN1_ITEM kPbeParam = tpl::sequence(kPbeParamFields, sizeof(PBEPARAM), "PBEPARAM");

}  // namespace

KVRL_ASN1_ITEM_EXPORT(PBEPARAM, kPbeParam)
KVRL_ASN1_FUNCTIONS(PBEPARAM, PBEPARAM)
