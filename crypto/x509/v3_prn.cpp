// Extension values as text: one extension through its method's text form
// (a string, a list of name/value pairs or free printing), the unknown
// ones as the caller's flags ask, and whole extension lists with headers.
#include "internal/x509_print.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/x509_name.h"

namespace {

// What an extension without method, or with a value that does not decode,
// prints under the unknown-extension field of the flags.
int unknown_ext_print(BIO *out, const unsigned char *ext, int extlen, unsigned long flags, int indent, bool supported) {
    // A result of 0 means that nothing usable was printed, and X509V3_extensions_print then writes
    // the raw octets itself. With the default setting that is the answer straight away. The marker
    // texts count as printed and return 1, as does an unlisted flag value, for which nothing is
    // written.
    switch (flags & X509V3_EXT_UNKNOWN_MASK) {
    case X509V3_EXT_DEFAULT:
        return 0;
    case X509V3_EXT_ERROR_UNKNOWN:
        if (supported) {
            BIO_printf(out, "%*s<Parse Error>", indent, "");
        } else {
            BIO_printf(out, "%*s<Not Supported>", indent, "");
        }
        return 1;
    case X509V3_EXT_PARSE_UNKNOWN:
        return ASN1_parse_dump(out, ext, extlen, indent, -1) > 0 ? 1 : 0;
    case X509V3_EXT_DUMP_UNKNOWN:
        return BIO_dump_indent(out, ext, extlen, indent) > 0 ? 1 : 0;
    default:
        return 1;
    }
}

void free_pair(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

// Frees a decoded value the way it was made.
void free_value(const X509V3_EXT_METHOD *method, void *value) {
    // The choice below mirrors the decoding in X509V3_EXT_print: the item comes first, then the
    // method's own function. A value must be freed by the same family that made it.
    if (value == nullptr) {
        return;
    }
    if (method->it != nullptr) {
        ASN1_item_free(static_cast<ASN1_VALUE *>(value), kvrl::call_app(method->it));
    } else if (method->ext_free != nullptr) {
        kvrl::call_app(method->ext_free, value);
    }
}

// Serves the X509_FLAG_EXTENSIONS_ONLY_KID filter of X509V3_extensions_print.
bool is_key_id(const X509_EXTENSION *ex) {
    const int nid = OBJ_obj2nid(X509_EXTENSION_get0_object(ex));
    return nid == NID_subjectKeyIdentifier || nid == NID_authorityKeyIdentifier;
}

}  // namespace

extern "C" {

// With ml 0 the pairs share one indented line, as in "A:1, B:2"; otherwise each pair gets its own
// indented line. No newline follows the last pair, but the text for an empty list ends with one. A
// pair lacking its name or its value prints the part it has, without the colon.
void X509V3_EXT_values_print(BIO *out, KOVREL_SK *val, int indent, int ml) {
    if (val == nullptr) {
        return;
    }
    const int n = KOVREL_sk_count(val);
    if (ml == 0 || n <= 0) {
        BIO_printf(out, "%*s", indent, "");
        if (n <= 0) {
            BIO_puts(out, "<EMPTY>\n");
            return;
        }
    }
    for (int i = 0; i < n; ++i) {
        const auto *nval = static_cast<const CONF_VALUE *>(KOVREL_sk_get(val, i));
        if (ml != 0) {
            if (i > 0) {
                BIO_puts(out, "\n");
            }
            BIO_printf(out, "%*s", indent, "");
        } else if (i > 0) {
            BIO_puts(out, ", ");
        }
        if (nval->name == nullptr) {
            BIO_puts(out, nval->value != nullptr ? nval->value : "");
        } else if (nval->value == nullptr) {
            BIO_puts(out, nval->name);
        } else {
            BIO_printf(out, "%s:%s", nval->name, nval->value);
        }
    }
}

// Decodes the value, prints it by the first text form the method offers (string, then pairs, then
// free printing) and frees it. A return of 0 tells the caller that the value was not shown; a
// method without a text form ends the same way.
int X509V3_EXT_print(BIO *out, X509_EXTENSION *ext, unsigned long flag, int indent) {
    const ASN1_OCTET_STRING *extoct = X509_EXTENSION_get0_value(ext);
    const unsigned char *p = ASN1_STRING_get0_data(extoct);
    // The length field itself: ASN1_STRING_length reads a negative one as
    // 0, which would print an empty value (or a marker) for a broken one.
    const int extlen = extoct != nullptr ? extoct->length : 0;
    if (extlen < 0) {
        return 0;
    }
    const X509V3_EXT_METHOD *method = X509V3_EXT_get(ext);
    if (method == nullptr) {
        return unknown_ext_print(out, p, extlen, flag, indent, false);
    }
    void *value;
    // The item has precedence over the older d2i function. A method with neither leaves value null
    // and is reported below like a value that failed to decode.
    if (method->it != nullptr) {
        value = ASN1_item_d2i(nullptr, &p, extlen, kvrl::call_app(method->it));
    } else if (method->d2i != nullptr) {
        value = kvrl::call_app(method->d2i, static_cast<void *>(nullptr), &p, static_cast<long>(extlen));
    } else {
        value = nullptr;
    }
    if (value == nullptr) {
        // The data pointer is fetched again, because the decoder was given the address of p and
        // may have moved it.
        return unknown_ext_print(out, ASN1_STRING_get0_data(extoct), extlen, flag, indent, true);
    }
    int ok = 0;
    if (method->i2s != nullptr) {
        char *text = kvrl::call_app(method->i2s, method, value);
        // A null text leaves ok at 0; the decoded value is still freed at the end.
        if (text != nullptr) {
            BIO_printf(out, "%*s%s", indent, "", text);
            ok = 1;
            KVRL_FREE(text);
        }
    } else if (method->i2v != nullptr) {
        KOVREL_SK *nval = kvrl::call_app(method->i2v, method, value, static_cast<KOVREL_SK *>(nullptr));
        if (nval != nullptr) {
            X509V3_EXT_values_print(out, nval, indent, method->method_flags & X509V3_EXT_MULTILINE);
            ok = 1;
            KOVREL_sk_release_all(nval, free_pair);
        }
    } else if (method->i2r != nullptr) {
        ok = kvrl::call_app(method->i2r, method, value, out, indent) != 0 ? 1 : 0;
    }
    free_value(method, value);
    return ok;
}

// An empty list prints nothing, not even the title, and is a success. Under a title the extensions
// are indented by 4 more, and each value by 4 beyond its header: with indent 8 the title is at 8,
// headers are at 12 and values at 16.
int X509V3_extensions_print(BIO *out, const char *title, const KOVREL_SK *exts, unsigned long flag, int indent) {
    if (KOVREL_sk_count(exts) <= 0) {
        return 1;
    }
    if (title != nullptr) {
        BIO_printf(out, "%*s%s:\n", indent, "", title);
        indent += 4;
    }
    for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
        auto *ex = static_cast<X509_EXTENSION *>(KOVREL_sk_get(exts, i));
        if ((flag & X509_FLAG_EXTENSIONS_ONLY_KID) != 0 && !is_key_id(ex)) {
            // Skipped before anything is written, so a filtered extension leaves no blank line.
            continue;
        }
        if (indent != 0 && BIO_printf(out, "%*s", indent, "") <= 0) {
            return 0;
        }
        i2a_ASN1_OBJECT(out, X509_EXTENSION_get0_object(ex));
        const int crit = X509_EXTENSION_get_critical(ex);
        if (BIO_printf(out, ": %s\n", crit != 0 ? "critical" : "") <= 0) {
            return 0;
        }
        // The fallback when the value could not be shown in its own form: the octets are printed
        // as a string, so the header does not stand alone.
        if (X509V3_EXT_print(out, ex, flag, indent + 4) == 0) {
            BIO_printf(out, "%*s", indent + 4, "");
            ASN1_STRING_print(out, X509_EXTENSION_get0_value(ex));
        }
        if (BIO_write(out, "\n", 1) <= 0) {
            return 0;
        }
    }
    return 1;
}

}  // extern "C"
