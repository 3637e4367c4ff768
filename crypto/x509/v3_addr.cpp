// IP address delegation (RFC 3779 section 2.2.3): the value records.
#include "internal/x509v3.h"

#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// IPAddressRange ::= SEQUENCE { min IPAddress, max IPAddress }
constexpr ASN1_TEMPLATE kRangeFields[] = {
    KVRL_ASN1_FIELD(IPAddressRange, min, ASN1_BIT_STRING),
    KVRL_ASN1_FIELD(IPAddressRange, max, ASN1_BIT_STRING),
};
constexpr ASN1_ITEM kRange = tpl::sequence(kRangeFields, sizeof(IPAddressRange), "IPAddressRange");

// IPAddressOrRange ::= CHOICE { addressPrefix IPAddress, addressRange IPAddressRange }
constexpr ASN1_TEMPLATE kOrRangeFields[] = {
    KVRL_ASN1_FIELD(IPAddressOrRange, u.addressPrefix, ASN1_BIT_STRING),
    KVRL_ASN1_FIELD(IPAddressOrRange, u.addressRange, IPAddressRange),
};
constexpr ASN1_ITEM kOrRange =
    tpl::choice(kOrRangeFields, offsetof(IPAddressOrRange, type), sizeof(IPAddressOrRange), "IPAddressOrRange");

// IPAddressChoice ::= CHOICE { inherit NULL,
//     addressesOrRanges SEQUENCE OF IPAddressOrRange }
constexpr ASN1_TEMPLATE kChoiceFields[] = {
    KVRL_ASN1_FIELD(IPAddressChoice, u.inherit, ASN1_NULL),
    tpl::seq_of(KVRL_ASN1_FIELD(IPAddressChoice, u.addressesOrRanges, IPAddressOrRange)),
};
constexpr ASN1_ITEM kChoice =
    tpl::choice(kChoiceFields, offsetof(IPAddressChoice, type), sizeof(IPAddressChoice), "IPAddressChoice");

// IPAddressFamily ::= SEQUENCE { addressFamily OCTET STRING (SIZE (2..3)),
//     ipAddressChoice IPAddressChoice }
constexpr ASN1_TEMPLATE kFamilyFields[] = {
    KVRL_ASN1_FIELD(IPAddressFamily, addressFamily, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(IPAddressFamily, ipAddressChoice, IPAddressChoice),
};
constexpr ASN1_ITEM kFamily = tpl::sequence(kFamilyFields, sizeof(IPAddressFamily), "IPAddressFamily");

// IPAddrBlocks ::= SEQUENCE OF IPAddressFamily
constexpr ASN1_TEMPLATE kBlocksTt = tpl::seq_of(tpl::field(0, "IPAddrBlocks", IPAddressFamily_it));
constexpr ASN1_ITEM kBlocks = tpl::template_item(kBlocksTt, "IPAddrBlocks");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddressRange, kRange)
KVRL_ASN1_FUNCTIONS(IPAddressRange, IPAddressRange)
KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddressOrRange, kOrRange)
KVRL_ASN1_FUNCTIONS(IPAddressOrRange, IPAddressOrRange)
KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddressChoice, kChoice)
KVRL_ASN1_FUNCTIONS(IPAddressChoice, IPAddressChoice)
KVRL_ASN1_HANDED_ITEM_EXPORT(IPAddressFamily, kFamily)
KVRL_ASN1_FUNCTIONS(IPAddressFamily, IPAddressFamily)
// The list item is internal (the registry's method of sbgp-ipAddrBlock).
KVRL_ASN1_HANDED_ITEM_EXPORT(kvrl_IPAddrBlocks, kBlocks)
