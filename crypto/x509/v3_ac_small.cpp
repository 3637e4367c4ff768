// The small attribute-certificate extensions: the NULL-valued markers (no
// assertion, no revocation available, source of authority, single use),
// the roleSpecCertIdentifier extension, the attribute lists of
// the subject directory attributes and associated information extensions,
// and the user notice list; with their text forms.
#include "internal/x509_acert.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/x509_print.h"
#include "internal/x509v3.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// RoleSpecCertIdentifier ::= SEQUENCE { roleName [0] GeneralName,
//     roleCertIssuer [1] GeneralName, roleCertSerialNumber [2]
//     CertificateSerialNumber OPTIONAL, roleCertLocator [3] GeneralNames OPTIONAL }
constexpr ASN1_TEMPLATE kRoleSpecFields[] = {
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_ROLE_SPEC_CERT_ID, roleName, GENERAL_NAME)),
    tpl::explicit_tag(1, KVRL_ASN1_FIELD(KVRL_ROLE_SPEC_CERT_ID, roleCertIssuer, GENERAL_NAME)),
    tpl::implicit_tag(2, tpl::optional(KVRL_ASN1_FIELD(KVRL_ROLE_SPEC_CERT_ID, roleCertSerialNumber, ASN1_INTEGER))),
    tpl::implicit_tag(
        3, tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(KVRL_ROLE_SPEC_CERT_ID, roleCertLocator, GENERAL_NAME)))),
};
// The first two fields are tagged explicitly because GeneralName is a CHOICE, whose own tag must
// survive to tell which alternative is present. The other two can have their tags replaced. They
// are also optional, so their pointers may be null and the printer tests them.
constexpr ASN1_ITEM kRoleSpec =
    tpl::sequence(kRoleSpecFields, sizeof(KVRL_ROLE_SPEC_CERT_ID), "KVRL_ROLE_SPEC_CERT_ID");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ROLE_SPEC_CERT_ID, kRoleSpec)

namespace {

// The list has no struct of its own: the decoded value is the stack itself, hence the field offset
// of 0 and the printers that cast their value straight to a list. The attribute and user notice
// lists below follow the same pattern.
constexpr ASN1_TEMPLATE kRoleSpecSyntaxTt =
    tpl::seq_of(tpl::field(0, "RoleSpecCertIdentifierSyntax", KVRL_ROLE_SPEC_CERT_ID_it));
constexpr ASN1_ITEM kRoleSpecSyntax = tpl::template_item(kRoleSpecSyntaxTt, "KVRL_ROLE_SPEC_CERT_ID_SYNTAX");

constexpr ASN1_TEMPLATE kAttributesTt = tpl::seq_of(tpl::field(0, "Attributes", X509_ATTRIBUTE_it));
constexpr ASN1_ITEM kAttributes = tpl::template_item(kAttributesTt, "KVRL_ATTRIBUTES_SYNTAX");

constexpr ASN1_TEMPLATE kUserNoticesTt = tpl::seq_of(tpl::field(0, "UserNotices", USERNOTICE_it));
constexpr ASN1_ITEM kUserNotices = tpl::template_item(kUserNoticesTt, "KVRL_USER_NOTICE_SYNTAX");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ROLE_SPEC_CERT_ID_SYNTAX, kRoleSpecSyntax)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_ATTRIBUTES_SYNTAX, kAttributes)
KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_USER_NOTICE_SYNTAX, kUserNotices)

KVRL_ASN1_FUNCTIONS(KVRL_ROLE_SPEC_CERT_ID, KVRL_ROLE_SPEC_CERT_ID)
KVRL_ASN1_FUNCTIONS(KVRL_ROLE_SPEC_CERT_ID_SYNTAX, KVRL_ROLE_SPEC_CERT_ID_SYNTAX)
KVRL_ASN1_FUNCTIONS(KVRL_ATTRIBUTES_SYNTAX, KVRL_ATTRIBUTES_SYNTAX)
KVRL_ASN1_FUNCTIONS(KVRL_USER_NOTICE_SYNTAX, KVRL_USER_NOTICE_SYNTAX)

namespace {

// Zero characters count as success and only a negative result fails, because padding such as "%*s"
// with a width of 0 writes nothing.
bool ok(int written) { return written >= 0; }

}  // namespace

extern "C" {

// ---- Printers ----

int kvrl_i2r_role_spec_cert_id(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *list = static_cast<const KVRL_ROLE_SPEC_CERT_ID_SYNTAX *>(value);
    // Entries are numbered from 1. Each one ends with a line break, and every entry after the
    // first starts with another, which leaves a blank line between them. An empty list prints
    // nothing and succeeds.
    for (int n = 0; n < KOVREL_sk_count(list); ++n) {
        const auto *r = static_cast<const KVRL_ROLE_SPEC_CERT_ID *>(KOVREL_sk_get(list, n));
        if ((n > 0 && !ok(BIO_printf(out, "\n"))) ||
            !ok(BIO_printf(out, "%*sRole Specification Certificate Identifier #%d:\n", indent, "", n + 1)) ||
            !ok(BIO_printf(out, "%*sRole Name: ", indent + 4, "")) || GENERAL_NAME_print(out, r->roleName) == 0 ||
            !ok(BIO_printf(out, "\n")) || !ok(BIO_printf(out, "%*sRole Certificate Issuer: ", indent + 4, "")) ||
            GENERAL_NAME_print(out, r->roleCertIssuer) == 0) {
            return 0;
        }
        // The issuer's line is still open at this point, so each optional field begins with a line
        // break and the one after both fields closes the entry.
        if (r->roleCertSerialNumber != nullptr) {
            if (!ok(BIO_printf(out, "\n")) ||
                !ok(BIO_printf(out, "%*sRole Certificate Serial Number:", indent + 4, "")) ||
                kvrl_serial_number_print(out, r->roleCertSerialNumber, indent + 4) != 0) {
                return 0;
            }
        }
        if (r->roleCertLocator != nullptr) {
            if (!ok(BIO_printf(out, "\n")) || !ok(BIO_printf(out, "%*sRole Certificate Locator:\n", indent + 4, "")) ||
                GENERAL_NAMES_print(out, r->roleCertLocator, indent + 4) == 0) {
                return 0;
            }
        }
        if (!ok(BIO_printf(out, "\n"))) {
            return 0;
        }
    }
    return 1;
}

int kvrl_i2r_attributes_syntax(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *attrs = static_cast<const KVRL_ATTRIBUTES_SYNTAX *>(value);
    // A null list and an empty one get different texts, and both count as printed.
    if (attrs == nullptr) {
        return ok(BIO_printf(out, "<No Attributes>\n")) ? 1 : 0;
    }
    if (KOVREL_sk_count(attrs) == 0) {
        return ok(BIO_printf(out, "<Empty Attributes>\n")) ? 1 : 0;
    }
    for (int i = 0; i < KOVREL_sk_count(attrs); ++i) {
        auto *attr = static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(attrs, i));
        if (indent != 0 && !ok(BIO_printf(out, "%*s", indent, ""))) {
            return 0;
        }
        ASN1_OBJECT *obj = X509_ATTRIBUTE_get0_object(attr);
        const int nid = OBJ_obj2nid(obj);
        // Known types print their long name; others fall back to the text of the object
        // identifier. The nid also goes on to the value printer, which therefore has to accept
        // NID_UNDEF.
        if (nid != NID_UNDEF) {
            if (!ok(BIO_printf(out, "%s:\n", OBJ_nid2ln(nid)))) {
                return 0;
            }
        } else if (i2a_ASN1_OBJECT(out, obj) <= 0 || !ok(BIO_printf(out, ":\n"))) {
            return 0;
        }
        const int count = X509_ATTRIBUTE_count(attr);
        // An attribute without values is noted and the loop moves on, whereas the request printer
        // treats the same case as an error.
        if (count == 0) {
            if (!ok(BIO_printf(out, "%*s<No Values>\n", indent + 4, ""))) {
                return 0;
            }
            continue;
        }
        for (int j = 0; j < count; ++j) {
            // Values are indented four columns deeper than the type name, with each followed by a
            // line break.
            if (kvrl_print_attribute_value(out, nid, X509_ATTRIBUTE_get0_type(attr, j), indent + 4) == 0 ||
                !ok(BIO_printf(out, "\n"))) {
                return 0;
            }
        }
    }
    return 1;
}

int kvrl_i2r_user_notice_syntax(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *notices = static_cast<const KVRL_USER_NOTICE_SYNTAX *>(value);
    // The heading is written before the list is looked at, so an empty list prints the heading
    // alone.
    if (!ok(BIO_printf(out, "%*sUser Notices:\n", indent, ""))) {
        return 0;
    }
    for (int i = 0; i < KOVREL_sk_count(notices); ++i) {
        const auto *un = static_cast<const USERNOTICE *>(KOVREL_sk_get(notices, i));
        // This helper returns true on success. It gets the deeper indent, so notices sit below the
        // heading.
        if (!kvrl::x509::print_user_notice(out, un, indent + 4)) {
            return 0;
        }
        // The first break ends the notice and the second leaves a blank line, after the last
        // notice as well.
        if (!ok(BIO_printf(out, "\n\n"))) {
            return 0;
        }
    }
    return 1;
}

}  // extern "C"
