// Attribute certificates as text, over the printers the certificate
// printer uses too (general names, extension values, the signature).
#include "internal/x509_acert.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"

namespace {

// One attribute: its type, padded to 25 columns, then its values.
bool print_attribute(BIO *out, X509_ATTRIBUTE *a) {
    const int count = X509_ATTRIBUTE_count(a);
    if (BIO_printf(out, "%12s", "") < 0) {
        return false;
    }
    // The returned character count sets the padding further down. Zero is refused along with
    // negative results, so a type that prints as nothing fails the call.
    const int n = i2a_ASN1_OBJECT(out, X509_ATTRIBUTE_get0_object(a));
    if (n <= 0) {
        return false;
    }
    // An attribute without values is an error here, although X509_ATTRIBUTE_set1_data can leave
    // one that way when given type 0. By now the type's name is already in the output.
    if (count == 0) {
        KVRL_RAISE(ERR_LIB_X509, X509_R_INVALID_ATTRIBUTES);
        return false;
    }
    // A type that prints as 8 characters gets 17 spaces, which puts the colon after column 25.
    // With 25 characters or more no padding is written and the colon follows directly, so long
    // names shift the line but are not cut.
    if (n < 25 && BIO_printf(out, "%*s", 25 - n, "") < 0) {
        return false;
    }
    if (BIO_puts(out, ":") <= 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const ASN1_TYPE *at = X509_ATTRIBUTE_get0_type(a, i);
        switch (at->type) {
        case V_ASN1_PRINTABLESTRING:
        case V_ASN1_T61STRING:
        case V_ASN1_NUMERICSTRING:
        case V_ASN1_UTF8STRING:
        case V_ASN1_IA5STRING: {
            const ASN1_STRING *s = at->value.asn1_string;
            // An empty string skips the write but still gets its newline below, so each value ends
            // its own line.
            if (s->length > 0 && BIO_write(out, s->data, s->length) != s->length) {
                return false;
            }
            if (BIO_puts(out, "\n") <= 0) {
                return false;
            }
            break;
        }
        case V_ASN1_SEQUENCE: {
            // Binary primitives inside are dumped in full, never cut to a
            // prefix.
            const ASN1_STRING *s = at->value.sequence;
            if (BIO_puts(out, "\n") <= 0 || ASN1_parse_dump(out, s->data, s->length, i, -1) <= 0) {
                return false;
            }
            break;
        }
        // A value of another type is reported by its type number and the loop goes on. This is not
        // a failure, so the remaining values still print.
        default:
            if (BIO_printf(out, "unable to print attribute of type 0x%X\n", static_cast<unsigned>(at->type)) < 0) {
                return false;
            }
            break;
        }
    }
    return true;
}

// Writes the sections in a fixed order, each left out when its bit in cflag is set. The first
// failed write ends the work with false, and whatever was written before it stays in the BIO.
bool print_body(BIO *out, X509_ACERT *x, unsigned long nmflags, unsigned long cflag) {
    // The separator style is a field of several bits, so it is masked out and compared whole
    // instead of being tested as a single flag. In the multiline style a name starts on the line
    // below its label, otherwise after a space.
    const char sep = (nmflags & XN_FLAG_SEP_MASK) == XN_FLAG_SEP_MULTILINE ? '\n' : ' ';
    const X509_ACERT_INFO *info = x->acinfo;
    if ((cflag & X509_FLAG_NO_HEADER) == 0) {
        if (BIO_printf(out, "Attribute Certificate:\n") < 0 || BIO_printf(out, "%4sData:\n", "") < 0) {
            return false;
        }
    }
    if ((cflag & X509_FLAG_NO_VERSION) == 0) {
        const long v = X509_ACERT_get_version(x);
        // The stored number is one less than the version people use, so a stored 1 prints as
        // "Version: 2 (0x1)". Other numbers are shown as stored, without the added one.
        const int n = v == X509_ACERT_VERSION_2 ? BIO_printf(out, "%8sVersion: %ld (0x%lx)\n", "", v + 1, v)
                                                : BIO_printf(out, "%8sVersion: Unknown (%ld)\n", "", v);
        if (n < 0) {
            return false;
        }
    }
    if ((cflag & X509_FLAG_NO_SERIAL) == 0) {
        if (BIO_printf(out, "%8sSerial Number: ", "") < 0 || i2a_ASN1_INTEGER(out, &info->serialNumber) <= 0 ||
            BIO_puts(out, "\n") <= 0) {
            return false;
        }
    }
    if ((cflag & X509_FLAG_NO_SUBJECT) == 0) {
        if (BIO_printf(out, "%8sHolder:\n", "") < 0) {
            return false;
        }
        const GENERAL_NAMES *names = info->holder.entityName;
        for (int i = 0; i < KOVREL_sk_count(names); ++i) {
            if (BIO_printf(out, "%12sName:%c", "", sep) < 0 ||
                GENERAL_NAME_print(out, static_cast<const GENERAL_NAME *>(KOVREL_sk_get(names, i))) == 0 ||
                BIO_puts(out, "\n") <= 0) {
                return false;
            }
        }
        const KVRL_ISSUER_SERIAL *base = info->holder.baseCertificateID;
        const X509_NAME *base_issuer = base != nullptr ? KVRL_ISSUER_SERIAL_get0_issuer(base) : nullptr;
        // The serial number is printed only along with an issuer name. If the holder has no base
        // certificate, or no name can be taken from its issuer, the whole block is left out.
        if (base_issuer != nullptr) {
            if (BIO_printf(out, "%12sIssuer:%c", "", sep) < 0 || X509_NAME_print_ex(out, base_issuer, 0, nmflags) < 0 ||
                BIO_puts(out, "\n") <= 0 || BIO_printf(out, "%12sSerial: ", "") < 0 ||
                i2a_ASN1_INTEGER(out, &base->serial) <= 0) {
                return false;
            }
            if (base->issuerUID != nullptr) {
                if (BIO_printf(out, "%12sIssuer UID: ", "") < 0 ||
                    X509_signature_hex_print(out, base->issuerUID, 24) == 0) {
                    return false;
                }
            }
            // Ends the line of the serial number, or that of the issuer UID when there is one.
            if (BIO_puts(out, "\n") <= 0) {
                return false;
            }
        }
    }
    if ((cflag & X509_FLAG_NO_ISSUER) == 0) {
        if (BIO_printf(out, "%8sIssuer:%c", "", sep) < 0) {
            return false;
        }
        const X509_NAME *issuer = X509_ACERT_get0_issuerName(x);
        // An issuer that yields no name is not an error: a fixed text takes its place and printing
        // continues.
        if (issuer != nullptr) {
            if (X509_NAME_print_ex(out, issuer, 0, nmflags) < 0) {
                return false;
            }
        } else if (BIO_printf(out, "Unsupported Issuer Type") < 0) {
            return false;
        }
        if (BIO_puts(out, "\n") <= 0) {
            return false;
        }
    }
    if ((cflag & X509_FLAG_NO_VALIDITY) == 0) {
        if (BIO_printf(out, "%8sValidity\n", "") < 0 || BIO_printf(out, "%12sNot Before: ", "") < 0 ||
            ASN1_GENERALIZEDTIME_print(out, X509_ACERT_get0_notBefore(x)) <= 0 ||
            BIO_printf(out, "\n%12sNot After : ", "") < 0 ||
            ASN1_GENERALIZEDTIME_print(out, X509_ACERT_get0_notAfter(x)) <= 0 || BIO_puts(out, "\n") <= 0) {
            return false;
        }
    }
    if ((cflag & X509_FLAG_NO_ATTRIBUTES) == 0) {
        if (BIO_printf(out, "%8sAttributes:\n", "") < 0) {
            return false;
        }
        const int count = X509_ACERT_get_attr_count(x);
        // A negative count is treated like an empty list: "(none)" is printed and the loop below
        // does not run.
        if (count <= 0) {
            if (BIO_printf(out, "%12s(none)\n", "") < 0) {
                return false;
            }
        }
        for (int i = 0; i < count; ++i) {
            if (!print_attribute(out, X509_ACERT_get_attr(x, i))) {
                return false;
            }
        }
    }
    if ((cflag & X509_FLAG_NO_EXTENSIONS) == 0) {
        const KOVREL_SK *exts = X509_ACERT_get0_extensions(x);
        // Without an extension list even the heading is left out, unlike the attributes, which
        // print "(none)".
        if (exts != nullptr) {
            if (BIO_printf(out, "%8sExtensions:\n", "") < 0) {
                return false;
            }
            for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
                const auto *ext = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(exts, i));
                if (BIO_printf(out, "%12s", "") < 0 || i2a_ASN1_OBJECT(out, X509_EXTENSION_get0_object(ext)) <= 0 ||
                    BIO_printf(out, ": %s\n", X509_EXTENSION_get_critical(ext) != 0 ? "critical" : "") < 0) {
                    return false;
                }
                // cflag is handed on, so the same word that hides sections also reaches the
                // extension printer. When that printer returns 0 the raw value is written as a
                // string instead, and only a failure of this second attempt ends the printing.
                if (X509V3_EXT_print(out, const_cast<X509_EXTENSION *>(ext), cflag, 20) == 0) {
                    if (BIO_printf(out, "%16s", "") < 0 ||
                        ASN1_STRING_print(out, X509_EXTENSION_get0_value(ext)) <= 0) {
                        return false;
                    }
                }
                if (BIO_puts(out, "\n") <= 0) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

extern "C" {

int X509_ACERT_print_ex(BIO *bp, X509_ACERT *x, unsigned long nmflags, unsigned long cflag) {
    // Any failure in the body ends here with one general error raised after those already queued.
    // The signature is then not attempted, so the output may stop partway through.
    if (!print_body(bp, x, nmflags, cflag)) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_BUF_LIB);
        return 0;
    }
    if ((cflag & X509_FLAG_NO_SIGDUMP) == 0) {
        // The signature printer's own result is returned as it is, with no further error raised
        // here.
        return X509_signature_print(bp, &x->sig_alg, &x->signature);
    }
    return 1;
}

// With both flag words zero no section is hidden, and names follow their labels after a space.
int X509_ACERT_print(BIO *bp, X509_ACERT *x) { return X509_ACERT_print_ex(bp, x, 0, 0); }

}  // extern "C"
