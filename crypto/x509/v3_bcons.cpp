// Basic constraints (RFC 5280 section 4.2.1.9): the value record.
#include <kovrel/x509v3.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
//     pathLenConstraint INTEGER (0..MAX) OPTIONAL }
constexpr ASN1_TEMPLATE kBasicConstraintsFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(BASIC_CONSTRAINTS, ca, ASN1_FBOOLEAN)),
    tpl::optional(KVRL_ASN1_FIELD(BASIC_CONSTRAINTS, pathlen, ASN1_INTEGER)),
};
// Both fields are optional: an absent cA reads as FALSE, and an absent pathLenConstraint leaves
// pathlen null, which is different from a limit of 0.
constexpr ASN1_ITEM kBasicConstraints =
    tpl::sequence(kBasicConstraintsFields, sizeof(BASIC_CONSTRAINTS), "BASIC_CONSTRAINTS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(BASIC_CONSTRAINTS, kBasicConstraints)
KVRL_ASN1_FUNCTIONS(BASIC_CONSTRAINTS, BASIC_CONSTRAINTS)

// The text forms: "CA" with a boolean word and "pathlen" with a number.
extern "C" void *v2i_BASIC_CONSTRAINTS(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    // Owned here until the release at the end, so each error return frees a partly filled record.
    // An empty list of values yields a fresh record with nothing set.
    kvrl::Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bcons(BASIC_CONSTRAINTS_new());
    if (bcons == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // A repeated "CA" needs its own flag, because ca holds a plain value whether or not it was
    // given. For pathlen the pointer itself tells, being null until a number is stored.
    bool ca_seen = false;
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        // Names are matched exactly, so "ca" falls through to the invalid-name error.
        if (std::strcmp(val->name, "CA") == 0) {
            if (ca_seen) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_DUPLICATE_FIELD, "field=%s", val->name);
                return nullptr;
            }
            ca_seen = true;
            if (X509V3_get_value_bool(val, &bcons->ca) == 0) {
                return nullptr;
            }
        } else if (std::strcmp(val->name, "pathlen") == 0) {
            if (bcons->pathlen != nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_DUPLICATE_FIELD, "field=%s", val->name);
                return nullptr;
            }
            if (X509V3_get_value_int(val, &bcons->pathlen) == 0) {
                return nullptr;
            }
        } else {
            // The value may be null, so an empty string takes its place in the error data.
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NAME);
            ERR_append_data(4, "name=", val->name, ", value=", val->value != nullptr ? val->value : "");
            return nullptr;
        }
    }
    return bcons.release();
}

// Writes the record back under the same two names that v2i_BASIC_CONSTRAINTS reads. The helpers
// receive the address of extlist, so the pointer to return is the one they leave there, not
// necessarily the one passed in.
extern "C" KOVREL_SK *i2v_BASIC_CONSTRAINTS(const X509V3_EXT_METHOD *, void *ext, KOVREL_SK *extlist) {
    const auto *bcons = static_cast<const BASIC_CONSTRAINTS *>(ext);
    if (X509V3_add_value_bool("CA", bcons->ca, &extlist) == 0 ||
        X509V3_add_value_int("pathlen", bcons->pathlen, &extlist) == 0) {
        return nullptr;
    }
    return extlist;
}
