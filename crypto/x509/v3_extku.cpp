// Extended key usage (RFC 5280 section 4.2.1.12): the list of key purposes.
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

namespace {

namespace tpl = kvrl::asn1::tpl;

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
constexpr ASN1_TEMPLATE kExtendedKeyUsageTt = tpl::seq_of(tpl::field(0, "EXTENDED_KEY_USAGE", ASN1_OBJECT_it));
constexpr ASN1_ITEM kExtendedKeyUsage = tpl::template_item(kExtendedKeyUsageTt, "EXTENDED_KEY_USAGE");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(EXTENDED_KEY_USAGE, kExtendedKeyUsage)
KVRL_ASN1_FUNCTIONS(EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE)
