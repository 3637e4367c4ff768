// scrypt parameters of PBES2: the scrypt-params item, the builder of a
// PBES2 AlgorithmIdentifier with scrypt and the scrypt key generator.
#include "internal/asn1_item.h"

#include <kovrel/asn1.h>

namespace {

namespace tpl = kvrl::asn1::tpl;

constexpr ASN1_TEMPLATE kScryptParamsFields[] = {
    KVRL_ASN1_FIELD(SCRYPT_PARAMS, salt, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(SCRYPT_PARAMS, costParameter, ASN1_INTEGER),
    KVRL_ASN1_FIELD(SCRYPT_PARAMS, blockSize, ASN1_INTEGER),
    KVRL_ASN1_FIELD(SCRYPT_PARAMS, parallelizationParameter, ASN1_INTEGER),
    tpl::optional(KVRL_ASN1_FIELD(SCRYPT_PARAMS, keyLength, ASN1_INTEGER)),
};
constexpr ASN1_ITEM kScryptParams = tpl::sequence(kScryptParamsFields, sizeof(SCRYPT_PARAMS), "SCRYPT_PARAMS");

}  // namespace

KVRL_ASN1_ITEM_EXPORT(SCRYPT_PARAMS, kScryptParams)
KVRL_ASN1_FUNCTIONS(SCRYPT_PARAMS, SCRYPT_PARAMS)
