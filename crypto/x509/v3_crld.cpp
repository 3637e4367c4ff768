// CRL distribution points and the issuing distribution point (RFC 5280
// sections 4.2.1.13 and 5.2.5): the value records, and the full name that
// a name relative to the CRL issuer stands for.
#include "internal/x509v3.h"

#include <kovrel/asn1.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/mem.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

DIST_POINT_NAME *as_dpn(ASN1_VALUE **pval) { return reinterpret_cast<DIST_POINT_NAME *>(*pval); }

}  // namespace

// The cached full name is no field of the CHOICE: none when a value is
// made, freed with it.
extern "C" int dpn_cb(int operation, ASN1_VALUE **pval, const ASN1_ITEM *, void *) {
    if (operation == ASN1_OP_NEW_POST) {
        as_dpn(pval)->dpname = nullptr;
    } else if (operation == ASN1_OP_FREE_POST) {
        X509_NAME_free(as_dpn(pval)->dpname);
        as_dpn(pval)->dpname = nullptr;
    }
    return 1;
}

namespace {

constexpr ASN1_AUX kDistPointNameAux = {nullptr, 0, 0, 0, dpn_cb, 0, nullptr};

// DistributionPointName ::= CHOICE { fullName [0] GeneralNames,
//     nameRelativeToCRLIssuer [1] RelativeDistinguishedName }
constexpr ASN1_TEMPLATE kDistPointNameFields[] = {
    tpl::implicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(DIST_POINT_NAME, name.fullname, GENERAL_NAME))),
    tpl::implicit_tag(1, tpl::set_of(KVRL_ASN1_FIELD(DIST_POINT_NAME, name.relativename, X509_NAME_ENTRY))),
};
constexpr ASN1_ITEM kDistPointName = tpl::choice(kDistPointNameFields, offsetof(DIST_POINT_NAME, type),
                                                 sizeof(DIST_POINT_NAME), "DIST_POINT_NAME", &kDistPointNameAux);

// DistributionPoint ::= SEQUENCE { distributionPoint [0] DistributionPointName OPTIONAL,
//     reasons [1] ReasonFlags OPTIONAL, cRLIssuer [2] GeneralNames OPTIONAL }
constexpr ASN1_TEMPLATE kDistPointFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(DIST_POINT, distpoint, DIST_POINT_NAME))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(DIST_POINT, reasons, ASN1_BIT_STRING))),
    tpl::optional(tpl::implicit_tag(2, tpl::seq_of(KVRL_ASN1_FIELD(DIST_POINT, CRLissuer, GENERAL_NAME)))),
};
constexpr ASN1_ITEM kDistPoint = tpl::sequence(kDistPointFields, sizeof(DIST_POINT), "DIST_POINT");

// CRLDistributionPoints ::= SEQUENCE SIZE (1..MAX) OF DistributionPoint
constexpr ASN1_TEMPLATE kCrlDistPointsTt = tpl::seq_of(tpl::field(0, "CRLDistributionPoints", DIST_POINT_it));
constexpr ASN1_ITEM kCrlDistPoints = tpl::template_item(kCrlDistPointsTt, "CRL_DIST_POINTS");

// IssuingDistributionPoint ::= SEQUENCE {
//     distributionPoint [0] DistributionPointName OPTIONAL,
//     onlyContainsUserCerts [1] BOOLEAN DEFAULT FALSE,
//     onlyContainsCACerts [2] BOOLEAN DEFAULT FALSE,
//     onlySomeReasons [3] ReasonFlags OPTIONAL,
//     indirectCRL [4] BOOLEAN DEFAULT FALSE,
//     onlyContainsAttributeCerts [5] BOOLEAN DEFAULT FALSE }
constexpr ASN1_TEMPLATE kIssuingDistPointFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(ISSUING_DIST_POINT, distpoint, DIST_POINT_NAME))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(ISSUING_DIST_POINT, onlyuser, ASN1_FBOOLEAN))),
    tpl::optional(tpl::implicit_tag(2, KVRL_ASN1_FIELD(ISSUING_DIST_POINT, onlyCA, ASN1_FBOOLEAN))),
    tpl::optional(tpl::implicit_tag(3, KVRL_ASN1_FIELD(ISSUING_DIST_POINT, onlysomereasons, ASN1_BIT_STRING))),
    tpl::optional(tpl::implicit_tag(4, KVRL_ASN1_FIELD(ISSUING_DIST_POINT, indirectCRL, ASN1_FBOOLEAN))),
    tpl::optional(tpl::implicit_tag(5, KVRL_ASN1_FIELD(ISSUING_DIST_POINT, onlyattr, ASN1_FBOOLEAN))),
};
constexpr ASN1_ITEM kIssuingDistPoint =
    tpl::sequence(kIssuingDistPointFields, sizeof(ISSUING_DIST_POINT), "ISSUING_DIST_POINT");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(DIST_POINT_NAME, kDistPointName, kDistPointNameAux)
KVRL_ASN1_FUNCTIONS(DIST_POINT_NAME, DIST_POINT_NAME)

// Through the DER: the full name resolved against an issuer is not copied.
extern "C" DIST_POINT_NAME *DIST_POINT_NAME_dup(const DIST_POINT_NAME *a) {
    return static_cast<DIST_POINT_NAME *>(ASN1_item_dup(DIST_POINT_NAME_it(), a));
}
KVRL_ASN1_HANDED_ITEM_EXPORT(DIST_POINT, kDistPoint)
KVRL_ASN1_FUNCTIONS(DIST_POINT, DIST_POINT)
KVRL_ASN1_HANDED_ITEM_EXPORT(CRL_DIST_POINTS, kCrlDistPoints)
KVRL_ASN1_FUNCTIONS(CRL_DIST_POINTS, CRL_DIST_POINTS)
KVRL_ASN1_HANDED_ITEM_EXPORT(ISSUING_DIST_POINT, kIssuingDistPoint)
KVRL_ASN1_FUNCTIONS(ISSUING_DIST_POINT, ISSUING_DIST_POINT)

X509_NAME *kvrl_dist_point_full_name(const DIST_POINT_NAME *dpn, const X509_NAME *iname) {
    kvrl::Owned<X509_NAME, X509_NAME_free> name(X509_NAME_dup(iname));
    if (name == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(dpn->name.relativename); ++i) {
        const auto *ne = static_cast<const X509_NAME_ENTRY *>(KOVREL_sk_get(dpn->name.relativename, i));
        if (X509_NAME_add_entry(name.get(), ne, -1, i != 0 ? 0 : 1) == 0) {
            return nullptr;
        }
    }
    // Encoded once, so that its cached forms exist for comparison.
    if (i2d_X509_NAME(name.get(), nullptr) < 0) {
        return nullptr;
    }
    return name.release();
}

extern "C" int DIST_POINT_set_dpname(DIST_POINT_NAME *dpn, const X509_NAME *iname) {
    if (dpn == nullptr || dpn->type != 1) {
        return 1;
    }
    X509_NAME_free(dpn->dpname);
    dpn->dpname = kvrl_dist_point_full_name(dpn, iname);
    return dpn->dpname != nullptr ? 1 : 0;
}
