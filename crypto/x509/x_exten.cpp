// Extensions (RFC 5280 section 4.1.2.9): the record, the list item, and
// building and reading one extension.
#include "internal/x509_name.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER,
//     critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
constexpr ASN1_TEMPLATE kExtensionFields[] = {
    KVRL_ASN1_FIELD(X509_EXTENSION, object, ASN1_OBJECT),
    tpl::optional(KVRL_ASN1_FIELD(X509_EXTENSION, critical, ASN1_FBOOLEAN)),
    tpl::embed(KVRL_ASN1_FIELD(X509_EXTENSION, value, ASN1_OCTET_STRING)),
};
// The value is embedded in the record and not pointed to, which is why its address is used
// directly by the setter and getter below.
constexpr ASN1_ITEM kExtension = tpl::sequence(kExtensionFields, sizeof(X509_EXTENSION), "X509_EXTENSION");

// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
constexpr ASN1_TEMPLATE kExtensionsTt = tpl::seq_of(tpl::field(0, "Extension", X509_EXTENSION_it));
// The list has no struct of its own: its C form is a plain KOVREL_SK of extensions.
constexpr ASN1_ITEM kExtensions = tpl::template_item(kExtensionsTt, "X509_EXTENSIONS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(X509_EXTENSION, kExtension)
KVRL_ASN1_FUNCTIONS(X509_EXTENSION, X509_EXTENSION)
KVRL_ASN1_HANDED_ITEM_EXPORT(X509_EXTENSIONS, kExtensions)
KVRL_ASN1_ENCODE_FUNCTIONS(KOVREL_SK, X509_EXTENSIONS)

extern "C" {

X509_EXTENSION *X509_EXTENSION_dup(const X509_EXTENSION *ex) {
    return static_cast<X509_EXTENSION *>(ASN1_item_dup(X509_EXTENSION_it(), ex));
}

int X509_EXTENSION_set_object(X509_EXTENSION *ex, const ASN1_OBJECT *obj) {
    if (ex == nullptr || obj == nullptr) {
        return 0;
    }
    // ex gets its own copy and obj stays with the caller. If the copy fails, ex->object is left
    // null and 0 is returned.
    ASN1_OBJECT_free(ex->object);
    ex->object = OBJ_dup(obj);
    return ex->object != nullptr ? 1 : 0;
}

int X509_EXTENSION_set_critical(X509_EXTENSION *ex, int crit) {
    if (ex == nullptr) {
        return 0;
    }
    // Any non-zero crit is stored as 0xFF, the DER form of TRUE; 0 stands for the default FALSE.
    ex->critical = crit != 0 ? 0xFF : 0;
    return 1;
}

int X509_EXTENSION_set1_value(X509_EXTENSION *ex, const ASN1_OCTET_STRING *data) {
    if (ex == nullptr || data == nullptr) {
        return 0;
    }
    // Copies the bytes, so data remains the caller's.
    return ASN1_OCTET_STRING_set(&ex->value, data->data, data->length);
}

X509_EXTENSION *X509_EXTENSION_create_by_OBJ(X509_EXTENSION **ex, const ASN1_OBJECT *obj, int crit,
                                             const ASN1_OCTET_STRING *data) {
    // There are three ways to call this: a null ex only returns a new extension, a null *ex also
    // stores it there, and a non-null *ex is changed in place.
    X509_EXTENSION *ret = ex != nullptr ? *ex : nullptr;
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> made;
    if (ret == nullptr) {
        made.reset(X509_EXTENSION_new());
        if (made == nullptr) {
            KVRL_RAISE(ERR_LIB_X509, ERR_R_ASN1_LIB);
            return nullptr;
        }
        ret = made.get();
    }
    // The fields are set in order and not undone. If the value fails on an extension the caller
    // passed in, its object and critical flag have already changed.
    if (X509_EXTENSION_set_object(ret, obj) == 0 || X509_EXTENSION_set_critical(ret, crit) == 0 ||
        X509_EXTENSION_set1_value(ret, data) == 0) {
        return nullptr;  // a new extension goes; the caller's stays
    }
    // made is set only for a new extension, so ownership is given up and *ex written only then,
    // after every step has succeeded.
    if (made != nullptr) {
        (void)made.release();
        if (ex != nullptr) {
            *ex = ret;
        }
    }
    return ret;
}

X509_EXTENSION *X509_EXTENSION_create_by_NID(X509_EXTENSION **ex, int nid, int crit, const ASN1_OCTET_STRING *data) {
    const ASN1_OBJECT *obj = OBJ_nid2obj(nid);
    // An object without an encoded identifier, as for NID_undef, is refused like a missing one.
    // obj can stay const because the call below copies it.
    if (obj == nullptr || OBJ_length(obj) == 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_UNKNOWN_NID);
        return nullptr;
    }
    return X509_EXTENSION_create_by_OBJ(ex, obj, crit, data);
}

ASN1_OBJECT *X509_EXTENSION_get0_object(const X509_EXTENSION *ex) { return ex == nullptr ? nullptr : ex->object; }

// Tests for greater than 0, so a negative value reads as not critical, as does a null ex.
int X509_EXTENSION_get_critical(const X509_EXTENSION *ex) { return ex != nullptr && ex->critical > 0 ? 1 : 0; }

ASN1_OCTET_STRING *X509_EXTENSION_get0_value(const X509_EXTENSION *ex) {
    // Points into ex, so it must not be freed and lasts only as long as ex does. The cast lets
    // callers change the value through a const extension.
    return ex == nullptr ? nullptr : const_cast<ASN1_OCTET_STRING *>(&ex->value);
}

}  // extern "C"
