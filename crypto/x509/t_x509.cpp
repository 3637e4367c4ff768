// The text forms of certificates, certificate requests and revocation
// lists, section by section with fixed labels and indentation, and the
// small printers they share (signature algorithm and value, serial
// number, hex dumps, trust data, OCSP hashes); the brief certificate form
// and the verification callback that reports a failure with it.
#include "internal/x509_print.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/x509.h"
#include "internal/x509_cert.h"
#include "internal/x509_crl.h"

#include <cinttypes>
#include <cstdint>

namespace {

// A write that must have written something (a fixed text).
bool put(int n) { return n > 0; }

// The name label's separator and the name's indentation: a multi-line
// name starts on a new line after its label, indented.
struct NameLayout {
    char sep;
    int indent;
};

// Only the separator bits decide, so the other name flags have no influence here. Callers pass an
// indent four columns deeper than their labels: 12 for certificates and requests, whose labels
// start after 8 spaces, and 8 for revocation lists, whose labels start after 4.
NameLayout name_layout(unsigned long nmflags, int multiline_indent) {
    if ((nmflags & XN_FLAG_SEP_MASK) == XN_FLAG_SEP_MULTILINE) {
        return {'\n', multiline_indent};
    }
    return {' ', 0};
}

// The compatible name form (flags 0) answers 1 or 0; the others the count
// of characters written or -1.
bool print_name(BIO *bp, const X509_NAME *name, int indent, unsigned long nmflags) {
    const int n = X509_NAME_print_ex(bp, name, indent, nmflags);
    return nmflags == 0 ? n > 0 : n >= 0;
}

// "        Subject Public Key Info:" with the algorithm and the key's public
// part; a key that cannot be loaded prints the error queue instead.
bool print_public_key(BIO *bp, const X509_PUBKEY *pub, EVP_PKEY *pkey, bool key_must_print) {
    // A missing key structure fails the whole print, as there is no algorithm to name. A null pkey
    // further down is a different case: the structure is there but gave no usable key, and that
    // still counts as printed.
    if (pub == nullptr || pub->algor == nullptr) {
        return false;
    }
    if (!put(BIO_printf(bp, "        Subject Public Key Info:\n")) ||
        !put(BIO_printf(bp, "%12sPublic Key Algorithm: ", "")) || i2a_ASN1_OBJECT(bp, pub->algor->algorithm) <= 0 ||
        !put(BIO_puts(bp, "\n"))) {
        return false;
    }
    if (pkey == nullptr) {
        if (!put(BIO_printf(bp, "%12sUnable to load Public Key\n", ""))) {
            return false;
        }
        // The load errors become part of the text and are then cleared, so a print that succeeds
        // does not leave them for the caller to trip over. The queue is cleared as a whole, not
        // just the entries of this key.
        ERR_report_to_bio(bp);
        ERR_clear_all();
        return true;
    }
    const int r = EVP_PKEY_print_public_part(bp, pkey, 16, nullptr);
    // Certificates pass false, so a failed key dump does not stop the sections after it. Requests
    // pass true and end with a failure.
    return !key_must_print || r > 0;
}

bool print_time(BIO *bp, const ASN1_TIME *t) { return ASN1_TIME_print(bp, t) != 0; }

bool print_object_list(BIO *bp, const KOVREL_SK *objs) {
    for (int i = 0; i < KOVREL_sk_count(objs); ++i) {
        char text[80];
        OBJ_obj2txt(text, sizeof(text), static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(objs, i)), 0);
        if (i > 0 && !put(BIO_puts(bp, ", "))) {
            return false;
        }
        // The test is for a negative result rather than put(), so an object whose text is empty
        // does not count as a write failure.
        if (BIO_puts(bp, text) < 0) {
            return false;
        }
    }
    return put(BIO_puts(bp, "\n"));
}

// KOVREL_sk_release_all hands its callback a void pointer; this adapter restores the element type
// before freeing.
void free_extension(void *v) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(v)); }

// A type listed here must keep its value in the asn1_string member of the ASN1_TYPE union, because
// print_request_attribute reads that member once this returns true. The bytes are also written
// without conversion, which would not suit a type such as BMPString with its two bytes per
// character.
bool printable_string_type(int type) {
    switch (type) {
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
        return true;
    default:
        return false;
    }
}

// One request attribute: its type name, then each value after padding to
// column 25, a colon and the value's bytes (string types only).
bool print_request_attribute(BIO *bp, X509_ATTRIBUTE *a, bool *invalid) {
    if (!put(BIO_printf(bp, "%12s", ""))) {
        return false;
    }
    const int count = X509_ATTRIBUTE_count(a);
    // The result is the width of the type name, kept for the padding below; the twelve spaces
    // before it are not counted. Zero or less means the name could not be printed, and one
    // fallback line then stands in for all the values.
    int j = i2a_ASN1_OBJECT(bp, X509_ATTRIBUTE_get0_object(a));
    if (count == 0) {
        // The specific error and the flag belong together: X509_REQ_print_ex sees *invalid and
        // does not put its general buffer error on top of this one.
        KVRL_RAISE(ERR_LIB_X509, X509_R_INVALID_ATTRIBUTES);
        *invalid = true;
        return false;
    }
    auto pad_and_value = [&](const ASN1_TYPE *at) {
        // A 10-character name gets 15 spaces before the colon, and j drops to 0, so later values,
        // which have no name in front, get the full 25. A 30-character name gives p = -5: no
        // padding for the first value, and j = -5 makes the next one 30 spaces wide.
        const int p = 25 - j;
        if (p > 0) {
            if (!put(BIO_printf(bp, "%*s", p, ""))) {
                return false;
            }
            j = 0;
        } else {
            j = p;
        }
        if (!put(BIO_puts(bp, ":"))) {
            return false;
        }
        if (at != nullptr && printable_string_type(at->type)) {
            const ASN1_STRING *s = at->value.asn1_string;
            // A short write counts as a failure, and an empty string skips the write, leaving just
            // the colon and the line end.
            if (s->length > 0 && BIO_write(bp, s->data, s->length) != s->length) {
                return false;
            }
            return put(BIO_puts(bp, "\n"));
        }
        return put(BIO_puts(bp, "unable to print attribute\n"));
    };
    if (j <= 0) {
        return pad_and_value(nullptr);
    }
    for (int i = 0; i < count; ++i) {
        if (!pad_and_value(X509_ATTRIBUTE_get0_type(a, i))) {
            return false;
        }
    }
    return true;
}

// The names of the brief form: RFC 2253 escaping (quotes too), ", "
// between RDNs, short field names.
constexpr unsigned long kBriefNameFlags =
    ASN1_STRFLGS_RFC2253 | ASN1_STRFLGS_ESC_QUOTE | XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN;

// The codes that say the chain did not reach a trusted certificate: the
// report then lists the certificates verification had to choose from.
bool is_trust_failure(int code) {
    // Codes outside this list, such as an expired certificate or a hostname mismatch, concern the
    // certificate itself, so the report stops after describing it.
    switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_CERT_NOT_TRUSTED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_ISSUER_LOOKUP_ERROR:
        return true;
    default:
        return false;
    }
}

// Each certificate in the brief form with its key identifiers.
void print_cert_list(BIO *bio, const KOVREL_SK *certs) {
    if (KOVREL_sk_count(certs) <= 0) {
        BIO_puts(bio, "    (no certificates)\n");
        return;
    }
    for (int i = 0; i < KOVREL_sk_count(certs); ++i) {
        auto *x = static_cast<X509 *>(KOVREL_sk_get(certs, i));
        // Empty slots are skipped without a line of their own, so the output can hold fewer
        // entries than the list's count.
        if (x == nullptr) {
            continue;
        }
        // With 0 as the sections to show, this gives just the subject, issuer, serial number,
        // validity and any validity error; the key identifiers are then added by the direct call
        // that follows. Write results are not examined, as the text is built for a report.
        kvrl_x509_print_with_status(bio, x, 0);
        X509V3_extensions_print(bio, nullptr, X509_get0_extensions(x), X509_FLAG_EXTENSIONS_ONLY_KID, 8);
    }
}

// The expected identity a mismatch was found against.
void print_expected_identity(BIO *bio, int code, X509_VERIFY_PARAM *vpm) {
    // Without parameters there is nothing to compare with, and codes other than the three
    // mismatches below add no line at all.
    if (vpm == nullptr) {
        return;
    }
    switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH: {
        BIO_puts(bio, "Expected hostname(s) = ");
        const char *host = nullptr;
        // The host names are read by index until a null one marks the end, so no separate count is
        // needed. Two names come out as "a, b" on one line.
        for (int i = 0; (host = X509_VERIFY_PARAM_get0_host(vpm, i)) != nullptr; ++i) {
            BIO_printf(bio, "%s%s", i == 0 ? "" : ", ", host);
        }
        BIO_puts(bio, "\n");
        break;
    }
    case X509_V_ERR_EMAIL_MISMATCH:
        if (const char *email = X509_VERIFY_PARAM_get0_email(vpm)) {
            BIO_printf(bio, "Expected email address = %s\n", email);
        }
        break;
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        // The address text is a fresh allocation that belongs to this function and must be freed,
        // unlike the email and host pointers, which are borrowed from the parameters.
        if (char *ip = X509_VERIFY_PARAM_get1_ip_asc(vpm)) {
            BIO_printf(bio, "Expected IP address = %s\n", ip);
            KVRL_FREE(ip);
        }
        break;
    default:
        break;
    }
}

}  // namespace

extern "C" {

// Writes 24 bytes to a line, each as two hex digits and a colon, with no colon after the very last
// byte. A value of 30 bytes gives one line of 24 ending in a colon and one of 6. An empty value
// writes just the line end and still succeeds. The signature value and the unique identifiers both
// go through here.
int X509_signature_hex_print(BIO *bp, const ASN1_STRING *sig, int indent) {
    const int n = sig->length;
    const unsigned char *s = sig->data;
    for (int i = 0; i < n; ++i) {
        // The index is a multiple of 24 at the start of each line. The first line needs the indent
        // but no line break, since the caller has already placed the cursor.
        if (i % 24 == 0) {
            if (i > 0 && !put(BIO_write(bp, "\n", 1))) {
                return 0;
            }
            if (BIO_indent(bp, indent, indent) <= 0) {
                return 0;
            }
        }
        if (!put(BIO_printf(bp, "%02x%s", s[i], i + 1 == n ? "" : ":"))) {
            return 0;
        }
    }
    return put(BIO_write(bp, "\n", 1)) ? 1 : 0;
}

// A null sig asks for the algorithm line alone; the certificate and revocation list printers use
// this near the top of their text and call again with the value at the end.
int X509_signature_print(BIO *bp, const X509_ALGOR *sigalg, const ASN1_STRING *sig) {
    if (!put(BIO_printf(bp, "%*sSignature Algorithm: ", 4, "")) || i2a_ASN1_OBJECT(bp, sigalg->algorithm) <= 0) {
        return 0;
    }
    // The algorithm line is still open here, so this text starts with its own line break. The
    // break written next closes whichever of the two labels came last.
    if (sig != nullptr && !put(BIO_printf(bp, "\n%*sSignature Value:", 4, ""))) {
        return 0;
    }
    if (!put(BIO_puts(bp, "\n"))) {
        return 0;
    }
    if (sig != nullptr) {
        return X509_signature_hex_print(bp, sig, 8);
    }
    return 1;
}

// Success is 0 and failure -1, the opposite sense to the printers around it, so callers must
// compare with 0. Each form supplies its own leading space or line break, which is why the
// callers' labels end right at the colon.
int kvrl_serial_number_print(BIO *out, const ASN1_INTEGER *bs, int indent) {
    if (bs->length == 0) {
        return put(BIO_puts(out, " (Empty)")) ? 0 : -1;
    }
    const bool negative = bs->type == V_ASN1_NEG_INTEGER;
    // A serial too large for 64 bits is an ordinary case here, so the error from the failed
    // conversion is rolled back to the mark instead of being left on the queue.
    kvrl::err::Mark mark;
    int64_t v = 0;
    const bool fits = ASN1_INTEGER_get_int64(&v, bs) != 0;
    mark.unwind();
    if (fits) {
        // Subtracting from zero in unsigned arithmetic yields the magnitude without signed
        // overflow, even for the lowest int64_t. A value of -5 becomes 5 and prints as " -5
        // (-0x5)".
        const uintmax_t magnitude = negative ? static_cast<uintmax_t>(0) - static_cast<uintmax_t>(v) : uintmax_t(v);
        const char *sign = negative ? "-" : "";
        return put(BIO_printf(out, " %s%ju (%s0x%jx)", sign, magnitude, sign, magnitude)) ? 0 : -1;
    }
    // Serials that do not fit start on a new line as colon-separated bytes. The sign is held in
    // the type and not in the bytes, so a negative value needs the word in front.
    if (!put(BIO_printf(out, "\n%*s%s", indent, "", negative ? " (Negative)" : ""))) {
        return -1;
    }
    for (int i = 0; i < bs->length; ++i) {
        if (!put(BIO_printf(out, "%02x%s", bs->data[i], i + 1 == bs->length ? "" : ":"))) {
            return -1;
        }
    }
    return 0;
}

int X509_aux_print(BIO *out, X509 *x, int indent) {
    const X509_CERT_AUX *aux = x->aux;
    // Trust data is optional, so its absence counts as success and prints nothing.
    if (aux == nullptr) {
        return 1;
    }
    if (aux->trust != nullptr) {
        // The format ends with the indent of the next line, where print_object_list then writes
        // the names and the line end. With an indent of 0 the names start after 2 spaces.
        BIO_printf(out, "%*sTrusted Uses:\n%*s", indent, "", indent + 2, "");
        print_object_list(out, aux->trust);
    } else {
        BIO_printf(out, "%*sNo Trusted Uses.\n", indent, "");
    }
    if (aux->reject != nullptr) {
        BIO_printf(out, "%*sRejected Uses:\n%*s", indent, "", indent + 2, "");
        print_object_list(out, aux->reject);
    } else {
        BIO_printf(out, "%*sNo Rejected Uses.\n", indent, "");
    }
    if (aux->alias != nullptr) {
        // The alias is a counted string, so its length is passed as the precision and no
        // terminating zero is needed.
        BIO_printf(out, "%*sAlias: %.*s\n", indent, "", aux->alias->length,
                   reinterpret_cast<const char *>(aux->alias->data));
    }
    if (aux->keyid != nullptr) {
        BIO_printf(out, "%*sKey Id: ", indent, "");
        for (int i = 0; i < aux->keyid->length; ++i) {
            BIO_printf(out, "%s%02X", i == 0 ? "" : ":", aux->keyid->data[i]);
        }
        BIO_write(out, "\n", 1);
    }
    return 1;
}

// Prints SHA-1 digests of the subject name and of the public key, the two values by which OCSP
// identifies an issuer. The digest is fetched with the certificate's own library context and
// property query.
int X509_ocspid_print(BIO *bp, X509 *x) {
    if (bp == nullptr || x == nullptr) {
        return 0;
    }
    kvrl::Owned<EVP_MD, EVP_MD_free> sha1(EVP_MD_fetch(x->libctx, "SHA1", x->propq));
    if (sha1 == nullptr) {
        return 0;
    }
    unsigned char md[20];
    auto print_digest = [&](const unsigned char *data, size_t len) {
        unsigned int mdlen = 0;
        // The length is compared with the buffer, so the loop below never prints bytes that the
        // digest did not fill.
        if (EVP_Digest(data, len, md, &mdlen, sha1.get(), nullptr) == 0 || mdlen != sizeof(md)) {
            return false;
        }
        for (unsigned char b : md) {
            if (!put(BIO_printf(bp, "%02X", b))) {
                return false;
            }
        }
        return true;
    };
    if (!put(BIO_printf(bp, "        Subject OCSP hash: "))) {
        return 0;
    }
    unsigned char *der = nullptr;
    // Since der starts as null, the encoder allocates the buffer. It is freed right after hashing
    // and before the result is tested, so success and failure release it alike.
    const int derlen = i2d_X509_NAME(X509_get0_subject(x), &der);
    if (derlen <= 0) {
        return 0;
    }
    const bool ok = print_digest(der, static_cast<size_t>(derlen));
    KVRL_FREE(der);
    if (!ok || !put(BIO_printf(bp, "\n        Public key OCSP hash: "))) {
        return 0;
    }
    // The hash covers just the contents of the key's bit string, without the algorithm identifier
    // around it.
    const ASN1_BIT_STRING *keybits = x->cert_info.key->public_key;
    if (!print_digest(keybits->data, static_cast<size_t>(keybits->length)) || !put(BIO_puts(bp, "\n"))) {
        return 0;
    }
    return 1;
}

// Each X509_FLAG_NO_ bit in cflag removes one section, and the order of the blocks is the order of
// the text. The first section to fail ends the print with 0, and what was written before it stays
// in the BIO.
int X509_print_ex(BIO *bp, X509 *x, unsigned long nmflags, unsigned long cflag) {
    const NameLayout layout = name_layout(nmflags, 12);
    const X509_CINF &ci = x->cert_info;
    if ((cflag & X509_FLAG_NO_HEADER) == 0) {
        if (!put(BIO_write(bp, "Certificate:\n", 13)) || !put(BIO_write(bp, "    Data:\n", 10))) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_VERSION) == 0) {
        const long v = X509_get_version(x);
        // The encoded version is one less than the usual number: a stored 2 prints as "Version: 3
        // (0x2)". Values outside 0 to 2 print as unknown and are not an error.
        const int n = v >= 0 && v <= 2
                          ? BIO_printf(bp, "%8sVersion: %ld (0x%lx)\n", "", v + 1, static_cast<unsigned long>(v))
                          : BIO_printf(bp, "%8sVersion: Unknown (%ld)\n", "", v);
        if (!put(n)) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_SERIAL) == 0) {
        if (!put(BIO_write(bp, "        Serial Number:", 22)) ||
            kvrl_serial_number_print(bp, X509_get0_serialNumber(x), 12) != 0 || !put(BIO_puts(bp, "\n"))) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_SIGNAME) == 0) {
        // Four spaces here and four inside X509_signature_print bring the label to the depth of
        // its neighbours. This is the algorithm named inside the signed data; the one stored
        // beside the signature is printed with the value at the end, so a difference between the
        // two is visible.
        if (!put(BIO_puts(bp, "    ")) || X509_signature_print(bp, &ci.signature, nullptr) == 0) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_ISSUER) == 0) {
        if (!put(BIO_printf(bp, "        Issuer:%c", layout.sep)) ||
            !print_name(bp, X509_get0_issuer(x), layout.indent, nmflags) || !put(BIO_puts(bp, "\n"))) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_VALIDITY) == 0) {
        if (!put(BIO_write(bp, "        Validity\n", 17)) || !put(BIO_write(bp, "            Not Before: ", 24)) ||
            !print_time(bp, X509_get0_notBefore(x)) || !put(BIO_write(bp, "\n            Not After : ", 25)) ||
            !print_time(bp, X509_get0_notAfter(x)) || !put(BIO_write(bp, "\n", 1))) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_SUBJECT) == 0) {
        if (!put(BIO_printf(bp, "        Subject:%c", layout.sep)) ||
            !print_name(bp, X509_get0_subject(x), layout.indent, nmflags) || !put(BIO_puts(bp, "\n"))) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_PUBKEY) == 0) {
        if (!print_public_key(bp, ci.key, X509_get0_pkey(x), false)) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_IDS) == 0) {
        // Both identifiers are optional, and a null pointer leaves its label out.
        if (ci.issuerUID != nullptr && (!put(BIO_printf(bp, "%8sIssuer Unique ID: ", "")) ||
                                        X509_signature_hex_print(bp, ci.issuerUID, 12) == 0)) {
            return 0;
        }
        if (ci.subjectUID != nullptr && (!put(BIO_printf(bp, "%8sSubject Unique ID: ", "")) ||
                                         X509_signature_hex_print(bp, ci.subjectUID, 12) == 0)) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_EXTENSIONS) == 0) {
        if (X509V3_extensions_print(bp, "X509v3 extensions", ci.extensions, cflag, 8) == 0) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_SIGDUMP) == 0) {
        if (X509_signature_print(bp, &x->sig_alg, &x->signature) == 0) {
            return 0;
        }
    }
    if ((cflag & X509_FLAG_NO_AUX) == 0) {
        if (X509_aux_print(bp, x, 0) == 0) {
            return 0;
        }
    }
    return 1;
}

int X509_print(BIO *bp, X509 *x) { return X509_print_ex(bp, x, XN_FLAG_COMPAT, X509_FLAG_COMPAT); }

int X509_REQ_print_ex(BIO *bp, X509_REQ *x, unsigned long nmflags, unsigned long cflag) {
    const NameLayout layout = name_layout(nmflags, 12);
    KOVREL_SK *exts = nullptr;
    bool invalid = false;
    // The sections sit in a lambda so that every early exit leads to one place, where the
    // extension list is released and the error raised.
    auto body = [&]() {
        if ((cflag & X509_FLAG_NO_HEADER) == 0) {
            if (!put(BIO_write(bp, "Certificate Request:\n", 21)) || !put(BIO_write(bp, "    Data:\n", 10))) {
                return false;
            }
        }
        if ((cflag & X509_FLAG_NO_VERSION) == 0) {
            const long v = X509_REQ_get_version(x);
            // Requests have a single known version, stored as 0 and printed as "Version: 1 (0x0)".
            const int n = v == 0 ? BIO_printf(bp, "%8sVersion: %ld (0x%lx)\n", "", v + 1, static_cast<unsigned long>(v))
                                 : BIO_printf(bp, "%8sVersion: Unknown (%ld)\n", "", v);
            if (!put(n)) {
                return false;
            }
        }
        if ((cflag & X509_FLAG_NO_SUBJECT) == 0) {
            if (!put(BIO_printf(bp, "        Subject:%c", layout.sep)) ||
                !print_name(bp, X509_REQ_get0_subject(x), layout.indent, nmflags) || !put(BIO_puts(bp, "\n"))) {
                return false;
            }
        }
        if ((cflag & X509_FLAG_NO_PUBKEY) == 0) {
            if (!print_public_key(bp, x->req_info.pubkey, X509_REQ_get0_pkey(x), true)) {
                return false;
            }
        }
        if ((cflag & X509_FLAG_NO_ATTRIBUTES) == 0) {
            if (!put(BIO_printf(bp, "%8sAttributes:\n", ""))) {
                return false;
            }
            const KOVREL_SK *attrs = x->req_info.attributes;
            // Only a list that exists and is empty prints "(none)". A null list goes to the loop,
            // which relies on KOVREL_sk_count giving no positive count for null.
            if (attrs != nullptr && KOVREL_sk_count(attrs) == 0) {
                if (!put(BIO_printf(bp, "%12s(none)\n", ""))) {
                    return false;
                }
            } else {
                for (int i = 0; i < KOVREL_sk_count(attrs); ++i) {
                    auto *a = static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(attrs, i));
                    // Attributes that carry requested extensions are left to the extensions
                    // section below. If a request has no others, the heading stands alone without
                    // "(none)".
                    if (X509_REQ_extension_nid(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(a))) != 0) {
                        continue;
                    }
                    if (!print_request_attribute(bp, a, &invalid)) {
                        return false;
                    }
                }
            }
        }
        if ((cflag & X509_FLAG_NO_EXTENSIONS) == 0) {
            exts = kvrl::err::quietly([&] { return X509_REQ_get_extensions(x); });
            if (exts != nullptr) {
                if (!put(BIO_printf(bp, "%12sRequested Extensions:\n", ""))) {
                    return false;
                }
                for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
                    auto *ex = static_cast<X509_EXTENSION *>(KOVREL_sk_get(exts, i));
                    if (!put(BIO_printf(bp, "%16s", "")) || i2a_ASN1_OBJECT(bp, X509_EXTENSION_get0_object(ex)) <= 0 ||
                        !put(BIO_printf(bp, ": %s\n", X509_EXTENSION_get_critical(ex) != 0 ? "critical" : ""))) {
                        return false;
                    }
                    // An extension that cannot be printed in its own form falls back to its raw
                    // value at the same indent, so one unknown extension does not fail the
                    // request.
                    if (X509V3_EXT_print(bp, ex, cflag, 20) == 0) {
                        if (!put(BIO_printf(bp, "%20s", "")) ||
                            ASN1_STRING_print(bp, X509_EXTENSION_get0_value(ex)) == 0) {
                            return false;
                        }
                    }
                    if (!put(BIO_puts(bp, "\n"))) {
                        return false;
                    }
                }
                KOVREL_sk_release_all(exts, free_extension);
                // The reset matters because the signature section can still fail: the cleanup
                // after body() would otherwise release the same list again.
                exts = nullptr;
            }
        }
        if ((cflag & X509_FLAG_NO_SIGDUMP) == 0) {
            if (X509_signature_print(bp, &x->sig_alg, x->signature) == 0) {
                return false;
            }
        }
        return true;
    };
    if (body()) {
        return 1;
    }
    KOVREL_sk_release_all(exts, free_extension);
    // Other failures get this general error, while an attribute without values has already raised
    // its own.
    if (!invalid) {
        KVRL_RAISE(ERR_LIB_X509, ERR_R_BUF_LIB);
    }
    return 0;
}

int X509_REQ_print(BIO *bp, X509_REQ *x) { return X509_REQ_print_ex(bp, x, XN_FLAG_COMPAT, X509_FLAG_COMPAT); }

// Every write is checked and the first failure ends the print with 0, so
// a caller is never told that a cut-off text is complete.
int X509_CRL_print_ex(BIO *out, X509_CRL *x, unsigned long nmflags) {
    const NameLayout layout = name_layout(nmflags, 8);
    const X509_CRL_INFO &ci = x->crl;
    if (!put(BIO_printf(out, "Certificate Revocation List (CRL):\n"))) {
        return 0;
    }
    const long v = X509_CRL_get_version(x);
    // Versions 0 and 1 are known here, so a stored 1 prints as "Version 2 (0x1)".
    const int n = v >= 0 && v <= 1
                      ? BIO_printf(out, "%4sVersion %ld (0x%lx)\n", "", v + 1, static_cast<unsigned long>(v))
                      : BIO_printf(out, "%4sVersion unknown (%ld)\n", "", v);
    if (!put(n) || X509_signature_print(out, &x->sig_alg, nullptr) == 0) {
        return 0;
    }
    if (!put(BIO_printf(out, "%4sIssuer:%c", "", layout.sep)) || !print_name(out, ci.issuer, layout.indent, nmflags) ||
        !put(BIO_puts(out, "\n"))) {
        return 0;
    }
    if (!put(BIO_printf(out, "%4sLast Update: ", "")) || !print_time(out, ci.lastUpdate) ||
        !put(BIO_printf(out, "\n%4sNext Update: ", ""))) {
        return 0;
    }
    // The next update is optional. The conditional picks what to write, the time or "NONE", and
    // either branch is true when its write failed.
    if (ci.nextUpdate != nullptr ? !print_time(out, ci.nextUpdate) : !put(BIO_puts(out, "NONE"))) {
        return 0;
    }
    if (!put(BIO_puts(out, "\n")) || X509V3_extensions_print(out, "CRL extensions", ci.extensions, 0, 4) == 0) {
        return 0;
    }
    // This relies on KOVREL_sk_count giving no positive count when the revoked list is null, which
    // then reads as no revoked certificates.
    const int count = KOVREL_sk_count(ci.revoked);
    if (!put(BIO_puts(out, count > 0 ? "Revoked Certificates:\n" : "No Revoked Certificates.\n"))) {
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        const auto *r = static_cast<const X509_REVOKED *>(KOVREL_sk_get(ci.revoked, i));
        if (!put(BIO_puts(out, "    Serial Number: ")) || i2a_ASN1_INTEGER(out, &r->serialNumber) <= 0 ||
            !put(BIO_puts(out, "\n        Revocation Date: ")) || !print_time(out, r->revocationDate) ||
            !put(BIO_puts(out, "\n")) ||
            X509V3_extensions_print(out, "CRL entry extensions", r->extensions, 0, 8) == 0) {
            return 0;
        }
    }
    // The algorithm appears a second time here, now followed by the signature value.
    return X509_signature_print(out, &x->sig_alg, &x->signature) != 0 ? 1 : 0;
}

int X509_CRL_print(BIO *bp, X509_CRL *x) { return X509_CRL_print_ex(bp, x, XN_FLAG_COMPAT); }

// Here shown names the sections to add, the reverse of the cflag of X509_print_ex, although it
// uses the same X509_FLAG_NO_ bits. A null certificate is accepted and reported as a line of text,
// so the callback can pass on whatever the context holds.
int kvrl_x509_print_with_status(BIO *bio, X509 *cert, unsigned long shown) {
    kvrl::Owned<X509_VERIFY_PARAM, X509_VERIFY_PARAM_free> vpm(X509_VERIFY_PARAM_new());
    if (vpm == nullptr) {
        return put(BIO_puts(bio, "    (malloc failed)\n")) ? 1 : 0;
    }
    if (cert == nullptr) {
        return put(BIO_puts(bio, "    (no certificate)\n")) ? 1 : 0;
    }
    // Inverting one NO_ bit sets all the others, so X509_print_ex writes that single section. The
    // calls below pick the issuer, then the serial number and validity, in the same way.
    if (!put(BIO_puts(bio, "    certificate\n")) ||
        X509_print_ex(bio, cert, kBriefNameFlags, ~X509_FLAG_NO_SUBJECT) == 0) {
        return 0;
    }
    // A certificate that passes as its own issuer gets a short note instead of the same name
    // printed twice.
    if (X509_check_issued(cert, cert) == X509_V_OK) {
        if (!put(BIO_puts(bio, "        self-issued\n"))) {
            return 0;
        }
    } else if (!put(BIO_puts(bio, " ")) || X509_print_ex(bio, cert, kBriefNameFlags, ~X509_FLAG_NO_ISSUER) == 0) {
        return 0;
    }
    if (X509_print_ex(bio, cert, kBriefNameFlags, ~(X509_FLAG_NO_SERIAL | X509_FLAG_NO_VALIDITY)) == 0) {
        return 0;
    }
    int code = X509_V_OK;
    // The parameters are freshly made, so settings of a verification context do not reach this
    // check. A failed check is not a failure of the print; it just adds the reason as a line.
    if (X509_check_validity_times(vpm.get(), cert, &code) == 0 &&
        !put(BIO_printf(bio, "        %s\n", X509_verify_cert_error_text(code)))) {
        return 0;
    }
    // The key-identifier bit is cleared explicitly, since the inversion would set it and cut the
    // extensions down. With shown equal to 0 all sections are off.
    return X509_print_ex(bio, cert, kBriefNameFlags, ~shown & ~X509_FLAG_EXTENSIONS_ONLY_KID);
}

// The report goes to the error queue, not to a stream of the caller's: a
// callback has nowhere else to write, and the queue is where a caller of
// X509_verify_cert looks for why it failed.  The expected identity is read
// from the context's own parameters, which verification compared against
// (they include the store's, inherited when the context was set up).
int X509_STORE_CTX_print_verify_cb(int ok, X509_STORE_CTX *ctx) {
    // The verdict is passed through unchanged: this callback reports failures and never turns one
    // into a success.
    if (ok != 0 || ctx == nullptr) {
        return ok;
    }
    kvrl::Owned<BIO, BIO_free> bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr) {
        return 0;
    }
    const int code = X509_STORE_CTX_get_error(ctx);
    // A parent context means this one was set up to check the path of a revocation list's issuer,
    // and the heading says so.
    BIO_printf(bio.get(), "%s at depth = %d error = %d (%s)\n",
               X509_STORE_CTX_get0_parent_ctx(ctx) != nullptr ? "CRL path validation" : "Certificate verification",
               X509_STORE_CTX_get_error_depth(ctx), code, X509_verify_cert_error_text(code));
    print_expected_identity(bio.get(), code, X509_STORE_CTX_get0_param(ctx));
    BIO_puts(bio.get(), "Failure for:\n");
    // Passing X509_FLAG_NO_EXTENSIONS as the sections to show adds the extensions to the brief
    // form.
    kvrl_x509_print_with_status(bio.get(), X509_STORE_CTX_get_current_cert(ctx), X509_FLAG_NO_EXTENSIONS);
    if (is_trust_failure(code)) {
        BIO_puts(bio.get(), "Non-trusted certs:\n");
        print_cert_list(bio.get(), X509_STORE_CTX_get0_untrusted(ctx));
        BIO_puts(bio.get(), "Certs in trust store:\n");
        if (X509_STORE *store = X509_STORE_CTX_get0_store(ctx)) {
            // This list comes with its own references and must be released after printing. The
            // untrusted list above is borrowed from the context and must not be.
            KOVREL_SK *all = X509_STORE_get1_all_certs(store);
            print_cert_list(bio.get(), all);
            X509_chain_free(all);
        } else {
            BIO_puts(bio.get(), "    (no trusted store)\n");
        }
    }
    // The error has to be raised before the text is appended, because the text is attached to an
    // entry already on the queue.
    KVRL_RAISE(ERR_LIB_X509, X509_R_CERTIFICATE_VERIFICATION_FAILED);
    ERR_append_bio_text("\n", bio.get());
    return 0;
}

// Releases the list together with the reference it holds on each certificate.
void X509_chain_free(KOVREL_SK *chain) {
    KOVREL_sk_release_all(chain, [](void *v) { X509_free(static_cast<X509 *>(v)); });
}

}  // extern "C"
