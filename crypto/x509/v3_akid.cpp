// Authority key identifier (RFC 5280 section 4.2.1.1): the value record.
// The subject key identifier is a plain OCTET STRING.
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] KeyIdentifier OPTIONAL,
//     authorityCertIssuer [1] GeneralNames OPTIONAL,
//     authorityCertSerialNumber [2] CertificateSerialNumber OPTIONAL }
constexpr ASN1_TEMPLATE kAuthorityKeyIdFields[] = {
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(AUTHORITY_KEYID, keyid, ASN1_OCTET_STRING))),
    tpl::optional(tpl::implicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(AUTHORITY_KEYID, issuer, GENERAL_NAME)))),
    tpl::optional(tpl::implicit_tag(2, KVRL_ASN1_FIELD(AUTHORITY_KEYID, serial, ASN1_INTEGER))),
};
constexpr ASN1_ITEM kAuthorityKeyId = tpl::sequence(kAuthorityKeyIdFields, sizeof(AUTHORITY_KEYID), "AUTHORITY_KEYID");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(AUTHORITY_KEYID, kAuthorityKeyId)
KVRL_ASN1_FUNCTIONS(AUTHORITY_KEYID, AUTHORITY_KEYID)
