// The ESS signing-certificate records as ASN.1 templates (RFC 2634
// section 5.4, RFC 5035 section 4).
#include "internal/ess.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// IssuerSerial ::= SEQUENCE { issuer GeneralNames, serialNumber CertificateSerialNumber }
constexpr ASN1_TEMPLATE kIssuerSerialFields[] = {
    tpl::seq_of(KVRL_ASN1_FIELD(ESS_ISSUER_SERIAL, issuer, GENERAL_NAME)),
    KVRL_ASN1_FIELD(ESS_ISSUER_SERIAL, serial, ASN1_INTEGER),
};
// Both fields are mandatory, and their order in the table is their order in the encoding. The
// template lets issuer hold several names, but names_cert in ess_lib.cpp accepts exactly one
// directory name, so a record with two names can be decoded and still match no certificate.
constexpr ASN1_ITEM kIssuerSerial = tpl::sequence(kIssuerSerialFields, sizeof(ESS_ISSUER_SERIAL), "ESS_ISSUER_SERIAL");

// ESSCertID ::= SEQUENCE { certHash Hash, issuerSerial IssuerSerial OPTIONAL }
constexpr ASN1_TEMPLATE kCertIdFields[] = {
    KVRL_ASN1_FIELD(ESS_CERT_ID, hash, ASN1_OCTET_STRING),
    tpl::optional(KVRL_ASN1_FIELD(ESS_CERT_ID, issuer_serial, ESS_ISSUER_SERIAL)),
};
// A record without the optional part has a null issuer_serial, and find then matches on the hash
// alone. There is no algorithm field, so the digest is fixed by the code that uses the record:
// SHA-1.
constexpr ASN1_ITEM kCertId = tpl::sequence(kCertIdFields, sizeof(ESS_CERT_ID), "ESS_CERT_ID");

// SigningCertificate ::= SEQUENCE { certs SEQUENCE OF ESSCertID,
//     policies SEQUENCE OF PolicyInformation OPTIONAL }
constexpr ASN1_TEMPLATE kSigningCertFields[] = {
    tpl::seq_of(KVRL_ASN1_FIELD(ESS_SIGNING_CERT, cert_ids, ESS_CERT_ID)),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(ESS_SIGNING_CERT, policy_info, POLICYINFO))),
};
// The order of cert_ids carries meaning, as the first entry must name the signer. The builders in
// ess_lib.cpp leave policy_info unset, and the chain check does not read it.
constexpr ASN1_ITEM kSigningCert = tpl::sequence(kSigningCertFields, sizeof(ESS_SIGNING_CERT), "ESS_SIGNING_CERT");

// ESSCertIDv2 ::= SEQUENCE { hashAlgorithm AlgorithmIdentifier DEFAULT sha256,
//     certHash Hash, issuerSerial IssuerSerial OPTIONAL }
constexpr ASN1_TEMPLATE kCertIdV2Fields[] = {
    tpl::optional(KVRL_ASN1_FIELD(ESS_CERT_ID_V2, hash_alg, X509_ALGOR)),
    KVRL_ASN1_FIELD(ESS_CERT_ID_V2, hash, ASN1_OCTET_STRING),
    tpl::optional(KVRL_ASN1_FIELD(ESS_CERT_ID_V2, issuer_serial, ESS_ISSUER_SERIAL)),
};
// The hash algorithm is a plain optional field, so the template itself supplies no SHA-256 value:
// absence shows up as a null hash_alg. ESS_CERT_ID_V2_new_init leaves it null for SHA-256 and find
// reads null as SHA-256, and the two must stay in step.
constexpr ASN1_ITEM kCertIdV2 = tpl::sequence(kCertIdV2Fields, sizeof(ESS_CERT_ID_V2), "ESS_CERT_ID_V2");

// SigningCertificateV2 ::= SEQUENCE { certs SEQUENCE OF ESSCertIDv2,
//     policies SEQUENCE OF PolicyInformation OPTIONAL }
constexpr ASN1_TEMPLATE kSigningCertV2Fields[] = {
    tpl::seq_of(KVRL_ASN1_FIELD(ESS_SIGNING_CERT_V2, cert_ids, ESS_CERT_ID_V2)),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(ESS_SIGNING_CERT_V2, policy_info, POLICYINFO))),
};
// The outer shape equals the older record, but the list elements are ESS_CERT_ID_V2. Lists are
// untyped once built, so code that reads them must cast to the element type of the right version.
constexpr ASN1_ITEM kSigningCertV2 =
    tpl::sequence(kSigningCertV2Fields, sizeof(ESS_SIGNING_CERT_V2), "ESS_SIGNING_CERT_V2");

}  // namespace

// The item objects above are local to this file, and these exports make them reachable under the
// type's name. The copy functions below get them back through the _it() accessors.
KVRL_ASN1_HANDED_ITEM_EXPORT(ESS_ISSUER_SERIAL, kIssuerSerial)
KVRL_ASN1_FUNCTIONS(ESS_ISSUER_SERIAL, ESS_ISSUER_SERIAL)
KVRL_ASN1_HANDED_ITEM_EXPORT(ESS_CERT_ID, kCertId)
KVRL_ASN1_FUNCTIONS(ESS_CERT_ID, ESS_CERT_ID)
KVRL_ASN1_HANDED_ITEM_EXPORT(ESS_SIGNING_CERT, kSigningCert)
KVRL_ASN1_FUNCTIONS(ESS_SIGNING_CERT, ESS_SIGNING_CERT)
KVRL_ASN1_HANDED_ITEM_EXPORT(ESS_CERT_ID_V2, kCertIdV2)
KVRL_ASN1_FUNCTIONS(ESS_CERT_ID_V2, ESS_CERT_ID_V2)
KVRL_ASN1_HANDED_ITEM_EXPORT(ESS_SIGNING_CERT_V2, kSigningCertV2)
KVRL_ASN1_FUNCTIONS(ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2)

extern "C" {

// The generic copy works from the item and returns an untyped pointer, so the item and the cast
// must name the same type; the compiler cannot check that. A null result goes to the caller
// unchanged.
ESS_ISSUER_SERIAL *ESS_ISSUER_SERIAL_dup(const ESS_ISSUER_SERIAL *a) {
    return static_cast<ESS_ISSUER_SERIAL *>(ASN1_item_dup(ESS_ISSUER_SERIAL_it(), a));
}
ESS_CERT_ID *ESS_CERT_ID_dup(const ESS_CERT_ID *a) {
    return static_cast<ESS_CERT_ID *>(ASN1_item_dup(ESS_CERT_ID_it(), a));
}
ESS_SIGNING_CERT *ESS_SIGNING_CERT_dup(const ESS_SIGNING_CERT *a) {
    return static_cast<ESS_SIGNING_CERT *>(ASN1_item_dup(ESS_SIGNING_CERT_it(), a));
}
ESS_CERT_ID_V2 *ESS_CERT_ID_V2_dup(const ESS_CERT_ID_V2 *a) {
    return static_cast<ESS_CERT_ID_V2 *>(ASN1_item_dup(ESS_CERT_ID_V2_it(), a));
}
ESS_SIGNING_CERT_V2 *ESS_SIGNING_CERT_V2_dup(const ESS_SIGNING_CERT_V2 *a) {
    return static_cast<ESS_SIGNING_CERT_V2 *>(ASN1_item_dup(ESS_SIGNING_CERT_V2_it(), a));
}

}  // extern "C"
