// The issuer signing-tool extension: four UTF8Strings naming the tools
// that signed the certificate and certified the issuer.
#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>
#include <cstring>

namespace {

namespace tpl = kvrl::asn1::tpl;

// IssuerSignTool ::= SEQUENCE { signTool UTF8String, cATool UTF8String,
//     signToolCert UTF8String, cAToolCert UTF8String }
constexpr ASN1_TEMPLATE kSignToolFields[] = {
    KVRL_ASN1_FIELD(ISSUER_SIGN_TOOL, signTool, ASN1_UTF8STRING),
    KVRL_ASN1_FIELD(ISSUER_SIGN_TOOL, cATool, ASN1_UTF8STRING),
    KVRL_ASN1_FIELD(ISSUER_SIGN_TOOL, signToolCert, ASN1_UTF8STRING),
    KVRL_ASN1_FIELD(ISSUER_SIGN_TOOL, cAToolCert, ASN1_UTF8STRING),
};
constexpr ASN1_ITEM kSignTool = tpl::sequence(kSignToolFields, sizeof(ISSUER_SIGN_TOOL), "ISSUER_SIGN_TOOL");

// One row per string of the extension, tying its configuration name and printed label to the
// member that holds it. Parsing and printing both walk this table, so a new string needs a row
// here as well as a template field.
struct Field {
    const char *name;
    const char *label;
    ASN1_UTF8STRING *ISSUER_SIGN_TOOL::*slot;
};
// The order here is the order of printing. The labels are padded to 14 characters so that the
// values line up.
constexpr Field kFields[] = {
    {"signTool", "signTool    : ", &ISSUER_SIGN_TOOL::signTool},
    {"cATool", "cATool      : ", &ISSUER_SIGN_TOOL::cATool},
    {"signToolCert", "signToolCert: ", &ISSUER_SIGN_TOOL::signToolCert},
    {"cAToolCert", "cAToolCert  : ", &ISSUER_SIGN_TOOL::cAToolCert},
};

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(ISSUER_SIGN_TOOL, kSignTool)
KVRL_ASN1_FUNCTIONS(ISSUER_SIGN_TOOL, ISSUER_SIGN_TOOL)

extern "C" void *v2i_issuer_sign_tool(const X509V3_EXT_METHOD *, X509V3_CTX *, KOVREL_SK *nval) {
    kvrl::Owned<ISSUER_SIGN_TOOL, ISSUER_SIGN_TOOL_free> ist(ISSUER_SIGN_TOOL_new());
    if (ist == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(nval); ++i) {
        const auto *cnf = static_cast<const CONF_VALUE *>(KOVREL_sk_get(nval, i));
        if (cnf == nullptr) {
            continue;
        }
        const Field *f = nullptr;
        for (const Field &c : kFields) {
            if (cnf->name != nullptr && std::strcmp(cnf->name, c.name) == 0) {
                f = &c;
                break;
            }
        }
        // An unknown or null name fails the whole call; ist then frees the strings already set.
        if (f == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_INVALID_ARGUMENT);
            return nullptr;
        }
        // A reference, so that a string created below lands in the structure and is freed with it.
        // A name given twice reaches the same member again, and the later value stays.
        ASN1_UTF8STRING *&s = ist.get()->*(f->slot);
        if (s == nullptr) {
            s = ASN1_UTF8STRING_new();
        }
        // A pair without a value is an error, not an empty string.
        if (cnf->value == nullptr || s == nullptr || ASN1_STRING_set1_text(s, cnf->value) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
    }
    return ist.release();
}

// Prints one line per non-empty string. The results of the writes are ignored: 0 is returned only
// for a null value.
extern "C" int i2r_issuer_sign_tool(const X509V3_EXT_METHOD *, void *ext, BIO *out, int indent) {
    const auto *ist = static_cast<const ISSUER_SIGN_TOOL *>(ext);
    if (ist == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_INVALID_ARGUMENT);
        return 0;
    }
    bool first = true;
    for (const Field &f : kFields) {
        // The fields no pair named are empty strings: not printed.
        const ASN1_UTF8STRING *s = ist->*(f.slot);
        if (s == nullptr || s->length <= 0) {
            continue;
        }
        // The line break goes before each line but the first, so the output does not end in one.
        // With only signTool and cAToolCert set, a single break is written, between the two.
        if (!first) {
            (void)BIO_printf(out, "\n");
        }
        first = false;
        (void)BIO_printf(out, "%*s%s", indent, "", f.label);
        (void)BIO_write(out, s->data, s->length);
    }
    return 1;
}
