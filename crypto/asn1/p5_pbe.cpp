// PBES1 parameters: the PBEParameter item and the builders of its
// AlgorithmIdentifier.
#include "internal/asn1_item.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/mem.h"
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/mem.h"

namespace {

namespace tpl = kvrl::asn1::tpl;

// The order of the entries is the order of the fields in the DER, so swapping them would change
// the encoding that other readers expect.
constexpr ASN1_TEMPLATE kPbeParamFields[] = {
    KVRL_ASN1_FIELD(PBEPARAM, salt, ASN1_OCTET_STRING),
    KVRL_ASN1_FIELD(PBEPARAM, iter, ASN1_INTEGER),
};
constexpr ASN1_ITEM kPbeParam = tpl::sequence(kPbeParamFields, sizeof(PBEPARAM), "PBEPARAM");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(PBEPARAM, kPbeParam)
KVRL_ASN1_FUNCTIONS(PBEPARAM, PBEPARAM)

namespace {

constexpr int kDefaultIter = 2048;
constexpr int kDefaultSaltLen = 8;

}  // namespace

extern "C" {

// Builds the parameters in a local PBEPARAM, packs them and hands the result to algor. algor is
// touched only in that last step, so an earlier failure leaves it as it was. With a null salt,
// iter 0 and saltlen 0 the record gets 8 random bytes and 2048 iterations.
int PKCS5_pbe_set0_algor_ex(X509_ALGOR *algor, int alg, int iter, const unsigned char *salt, int saltlen,
                            KVRL_LIB_CTX *ctx) {
    kvrl::Owned<PBEPARAM, PBEPARAM_free> pbe(PBEPARAM_new());
    if (pbe == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return 0;
    }
    if (ASN1_INTEGER_set(pbe->iter, iter > 0 ? iter : kDefaultIter) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return 0;
    }
    if (saltlen == 0) {
        saltlen = kDefaultSaltLen;
    }
    if (saltlen < 0) {
        return 0;
    }
    // With a null salt this call only gives the string its length and buffer. It has to come
    // before the random fill below, which writes straight into pbe->salt->data.
    if (ASN1_STRING_set1_data(pbe->salt, salt, saltlen) == 0) {
        return 0;
    }
    if (salt == nullptr && RAND_bytes_ex(ctx, pbe->salt->data, static_cast<size_t>(saltlen), 0) <= 0) {
        return 0;
    }
    kvrl::Owned<ASN1_STRING, ASN1_STRING_free> packed(ASN1_item_pack(pbe.get(), PBEPARAM_it(), nullptr));
    if (packed == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return 0;
    }
    ASN1_OBJECT *obj = OBJ_nid2obj(alg);
    // On success algor owns both obj and the packed string, so packed must be released afterwards
    // or its destructor would free memory that algor points to. On failure obj is freed here and
    // packed by its owner.
    if (obj == nullptr || X509_ALGOR_set0(algor, obj, V_ASN1_SEQUENCE, packed.get()) == 0) {
        ASN1_OBJECT_free(obj);
        return 0;
    }
    (void)packed.release();
    return 1;
}

int PKCS5_pbe_set0_algor(X509_ALGOR *algor, int alg, int iter, const unsigned char *salt, int saltlen) {
    return PKCS5_pbe_set0_algor_ex(algor, alg, iter, salt, saltlen, nullptr);
}

X509_ALGOR *PKCS5_pbe_set_ex(int alg, int iter, const unsigned char *salt, int saltlen, KVRL_LIB_CTX *ctx) {
    kvrl::Owned<X509_ALGOR, X509_ALGOR_free> ret(X509_ALGOR_new());
    if (ret == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_X509_LIB);
        return nullptr;
    }
    if (PKCS5_pbe_set0_algor_ex(ret.get(), alg, iter, salt, saltlen, ctx) == 0) {
        return nullptr;
    }
    return ret.release();
}

X509_ALGOR *PKCS5_pbe_set(int alg, int iter, const unsigned char *salt, int saltlen) {
    return PKCS5_pbe_set_ex(alg, iter, salt, saltlen, nullptr);
}

}  // extern "C"
