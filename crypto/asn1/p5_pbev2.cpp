// PBES2, PBKDF2 and PBMAC1 parameters: their items and the builders of the
// PBES2 and PBKDF2 AlgorithmIdentifiers.
#include "internal/asn1_item.h"

#include <kovrel/asn1.h>

namespace {

namespace tpl = kvrl::asn1::tpl;

constexpr ASN1_TEMPLATE kPbe2ParamFields[] = {
    KVRL_ASN1_FIELD(PBE2PARAM, keyfunc, X509_ALGOR),
    KVRL_ASN1_FIELD(PBE2PARAM, encryption, X509_ALGOR),
};
constexpr ASN1_ITEM kPbe2Param = tpl::sequence(kPbe2ParamFields, sizeof(PBE2PARAM), "PBE2PARAM");

// The salt is a CHOICE of a specified OCTET STRING or an AlgorithmIdentifier
// of a salt source (RFC 8018, A.2): read as ANY, the key derivation checks
// which it is.
constexpr ASN1_TEMPLATE kPbkdf2ParamFields[] = {
    KVRL_ASN1_FIELD(PBKDF2PARAM, salt, ASN1_ANY),
    KVRL_ASN1_FIELD(PBKDF2PARAM, iter, ASN1_INTEGER),
    tpl::optional(KVRL_ASN1_FIELD(PBKDF2PARAM, keylength, ASN1_INTEGER)),
    tpl::optional(KVRL_ASN1_FIELD(PBKDF2PARAM, prf, X509_ALGOR)),
};
constexpr ASN1_ITEM kPbkdf2Param = tpl::sequence(kPbkdf2ParamFields, sizeof(PBKDF2PARAM), "PBKDF2PARAM");

constexpr ASN1_TEMPLATE kPbmac1ParamFields[] = {
    KVRL_ASN1_FIELD(PBMAC1PARAM, keyDerivationFunc, X509_ALGOR),
    KVRL_ASN1_FIELD(PBMAC1PARAM, messageAuthScheme, X509_ALGOR),
};
constexpr ASN1_ITEM kPbmac1Param = tpl::sequence(kPbmac1ParamFields, sizeof(PBMAC1PARAM), "PBMAC1PARAM");

}  // namespace

KVRL_ASN1_ITEM_EXPORT(PBE2PARAM, kPbe2Param)
KVRL_ASN1_FUNCTIONS(PBE2PARAM, PBE2PARAM)
KVRL_ASN1_ITEM_EXPORT(PBKDF2PARAM, kPbkdf2Param)
KVRL_ASN1_FUNCTIONS(PBKDF2PARAM, PBKDF2PARAM)
KVRL_ASN1_ITEM_EXPORT(PBMAC1PARAM, kPbmac1Param)
KVRL_ASN1_FUNCTIONS(PBMAC1PARAM, PBMAC1PARAM)
