// Extended key usage (RFC 5280 section 4.2.1.12): the list of key purposes.
#include <kovrel/x509v3.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>

#include "internal/asn1_item.h"
#include "internal/err.h"

namespace {

namespace tpl = kvrl::asn1::tpl;

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
constexpr ASN1_TEMPLATE kExtendedKeyUsageTt = tpl::seq_of(tpl::field(0, "EXTENDED_KEY_USAGE", ASN1_OBJECT_it));
constexpr ASN1_ITEM kExtendedKeyUsage = tpl::template_item(kExtendedKeyUsageTt, "EXTENDED_KEY_USAGE");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(EXTENDED_KEY_USAGE, kExtendedKeyUsage)
KVRL_ASN1_FUNCTIONS(EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE)

// The text forms: one object per pair (its value, else its name) by short
// name, long name or dotted number, and back as long names.
extern "C" void *v2i_EXTENDED_KEY_USAGE(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *values) {
    const int n = KOVREL_sk_count(values);
    KOVREL_SK *eku = KOVREL_sk_create_reserved(nullptr, n);
    if (eku == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        const char *text = val->value != nullptr ? val->value : val->name;
        ASN1_OBJECT *obj = OBJ_txt2obj(text, 0);
        if (obj == nullptr || KOVREL_sk_append(eku, obj) == 0) {
            ASN1_OBJECT_free(obj);
            EXTENDED_KEY_USAGE_free(eku);
            if (obj == nullptr) {
                KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_OBJECT_IDENTIFIER, "%s", text);
            } else {
                KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            }
            return nullptr;
        }
    }
    return eku;
}

extern "C" KOVREL_SK *i2v_EXTENDED_KEY_USAGE(const X509V3_EXT_METHOD *, void *ext, KOVREL_SK *extlist) {
    const auto *eku = static_cast<const EXTENDED_KEY_USAGE *>(ext);
    for (int i = 0; i < KOVREL_sk_count(eku); ++i) {
        char text[80];
        (void)i2t_ASN1_OBJECT(text, sizeof text, static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(eku, i)));
        if (X509V3_add_value(nullptr, text, &extlist) == 0) {
            return nullptr;
        }
    }
    return extlist;
}
