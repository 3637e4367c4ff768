// Proxy certificate information (RFC 3820), policy constraints and policy
// mappings (RFC 5280 sections 4.2.1.11 and 4.2.1.5) and the private key
// usage period: the value records.
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// ProxyPolicy ::= SEQUENCE { policyLanguage OBJECT IDENTIFIER,
//     policy OCTET STRING OPTIONAL }
constexpr ASN1_TEMPLATE kProxyPolicyFields[] = {
    KVRL_ASN1_FIELD(PROXY_POLICY, policyLanguage, ASN1_OBJECT),
    tpl::optional(KVRL_ASN1_FIELD(PROXY_POLICY, policy, ASN1_OCTET_STRING)),
};
constexpr ASN1_ITEM kProxyPolicy = tpl::sequence(kProxyPolicyFields, sizeof(PROXY_POLICY), "PROXY_POLICY");

// ProxyCertInfo ::= SEQUENCE { pCPathLenConstraint INTEGER (0..MAX) OPTIONAL,
//     proxyPolicy ProxyPolicy }
constexpr ASN1_TEMPLATE kProxyCertInfoFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(PROXY_CERT_INFO_EXTENSION, pcPathLengthConstraint, ASN1_INTEGER)),
    KVRL_ASN1_FIELD(PROXY_CERT_INFO_EXTENSION, proxyPolicy, PROXY_POLICY),
};
constexpr ASN1_ITEM kProxyCertInfo =
    tpl::sequence(kProxyCertInfoFields, sizeof(PROXY_CERT_INFO_EXTENSION), "PROXY_CERT_INFO_EXTENSION");

// PolicyConstraints ::= SEQUENCE { requireExplicitPolicy [0] SkipCerts OPTIONAL,
//     inhibitPolicyMapping [1] SkipCerts OPTIONAL }
constexpr ASN1_TEMPLATE kPolicyConstraintsFields[] = {
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(POLICY_CONSTRAINTS, requireExplicitPolicy, ASN1_INTEGER))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(POLICY_CONSTRAINTS, inhibitPolicyMapping, ASN1_INTEGER))),
};
constexpr ASN1_ITEM kPolicyConstraints =
    tpl::sequence(kPolicyConstraintsFields, sizeof(POLICY_CONSTRAINTS), "POLICY_CONSTRAINTS");

// PrivateKeyUsagePeriod ::= SEQUENCE { notBefore [0] GeneralizedTime OPTIONAL,
//     notAfter [1] GeneralizedTime OPTIONAL }
constexpr ASN1_TEMPLATE kUsagePeriodFields[] = {
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(PKEY_USAGE_PERIOD, notBefore, ASN1_GENERALIZEDTIME))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(PKEY_USAGE_PERIOD, notAfter, ASN1_GENERALIZEDTIME))),
};
constexpr ASN1_ITEM kUsagePeriod = tpl::sequence(kUsagePeriodFields, sizeof(PKEY_USAGE_PERIOD), "PKEY_USAGE_PERIOD");

// PolicyMappings ::= SEQUENCE SIZE (1..MAX) OF SEQUENCE {
//     issuerDomainPolicy CertPolicyId, subjectDomainPolicy CertPolicyId }
constexpr ASN1_TEMPLATE kPolicyMappingFields[] = {
    KVRL_ASN1_FIELD(POLICY_MAPPING, issuerDomainPolicy, ASN1_OBJECT),
    KVRL_ASN1_FIELD(POLICY_MAPPING, subjectDomainPolicy, ASN1_OBJECT),
};
constexpr ASN1_ITEM kPolicyMapping = tpl::sequence(kPolicyMappingFields, sizeof(POLICY_MAPPING), "POLICY_MAPPING");
constexpr ASN1_TEMPLATE kPolicyMappingsTt = tpl::seq_of(tpl::field(0, "POLICY_MAPPINGS", POLICY_MAPPING_it));
constexpr ASN1_ITEM kPolicyMappings = tpl::template_item(kPolicyMappingsTt, "POLICY_MAPPINGS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(PROXY_POLICY, kProxyPolicy)
KVRL_ASN1_FUNCTIONS(PROXY_POLICY, PROXY_POLICY)
KVRL_ASN1_HANDED_ITEM_EXPORT(PROXY_CERT_INFO_EXTENSION, kProxyCertInfo)
KVRL_ASN1_FUNCTIONS(PROXY_CERT_INFO_EXTENSION, PROXY_CERT_INFO_EXTENSION)
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICY_CONSTRAINTS, kPolicyConstraints)
KVRL_ASN1_FUNCTIONS(POLICY_CONSTRAINTS, POLICY_CONSTRAINTS)
KVRL_ASN1_HANDED_ITEM_EXPORT(PKEY_USAGE_PERIOD, kUsagePeriod)
KVRL_ASN1_FUNCTIONS(PKEY_USAGE_PERIOD, PKEY_USAGE_PERIOD)
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICY_MAPPING, kPolicyMapping)
KVRL_ASN1_FUNCTIONS(POLICY_MAPPING, POLICY_MAPPING)
KVRL_ASN1_HANDED_ITEM_EXPORT(POLICY_MAPPINGS, kPolicyMappings)
KVRL_ASN1_FUNCTIONS(POLICY_MAPPINGS, POLICY_MAPPINGS)
