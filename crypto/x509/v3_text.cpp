// The printed forms of certificate policies, CRL distribution points, the
// issuing distribution point, the attribute-authority distribution point,
// the CRL reason code and the invalidity-date and hold-instruction entry
// extensions.
#include "internal/x509_print.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"
#include "internal/mem.h"
#include "internal/strings.h"
#include "internal/x509v3.h"

namespace {

namespace tpl = kvrl::asn1::tpl;

// Prints decoded extension values as indented text, and defines the attribute-authority point's
// encoding and the tables naming revocation reasons. The i2r functions are the entry points; they
// share print_distpoint and print_reasons for names and reason bits, and the policy printer goes
// through print_qualifiers to print_user_notice. Most helpers report write failures, but the
// policy, CRL point and issuing point printers ignore them and return 1, while the
// attribute-authority, date and hold-instruction printers return 0. reason_flags also serves the
// configuration parser, so its names and bit numbers affect both directions.
constexpr ASN1_TEMPLATE kAaDistPointFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(KVRL_AA_DIST_POINT, distpoint, DIST_POINT_NAME))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(KVRL_AA_DIST_POINT, reasons, ASN1_BIT_STRING))),
    tpl::optional(tpl::implicit_tag(2, KVRL_ASN1_FIELD(KVRL_AA_DIST_POINT, indirectCRL, ASN1_FBOOLEAN))),
    tpl::optional(tpl::implicit_tag(3, KVRL_ASN1_FIELD(KVRL_AA_DIST_POINT, containsUserAttributeCerts, ASN1_TBOOLEAN))),
    tpl::optional(tpl::implicit_tag(4, KVRL_ASN1_FIELD(KVRL_AA_DIST_POINT, containsAACerts, ASN1_TBOOLEAN))),
    tpl::optional(tpl::implicit_tag(5, KVRL_ASN1_FIELD(KVRL_AA_DIST_POINT, containsSOAPublicKeyCerts, ASN1_TBOOLEAN))),
};
// The name's field carries an explicit tag because it is a choice, which has no single tag of its
// own that an implicit one could replace. The other fields can be tagged implicitly.
constexpr ASN1_ITEM kAaDistPoint = tpl::sequence(kAaDistPointFields, sizeof(KVRL_AA_DIST_POINT), "KVRL_AA_DIST_POINT");

// An indentation: "%*s" of an empty text.  A width of 0 writes nothing and
// is a successful write.
bool indent_ok(BIO *out, int indent) { return BIO_printf(out, "%*s", indent, "") >= 0; }

// The cast is unchecked, so the caller must name the type that the list really holds. The element
// stays owned by the list.
template <class T>
T *at(const KOVREL_SK *sk, int i) {
    return static_cast<T *>(KOVREL_sk_get(sk, i));
}

}  // namespace

// ---- Certificate policies ---------------------------------------------------

// Shared with the user notice list of attribute certificates
// (crypto/x509/v3_ac_small.cpp), which answers its failures.
bool kvrl::x509::print_user_notice(BIO *out, const USERNOTICE *notice, int indent) {
    auto ok = [](int written) { return written >= 0; };
    if (const NOTICEREF *ref = notice->noticeref) {
        const ASN1_STRING *org = ref->organization;
        const int n = KOVREL_sk_count(ref->noticenos);
        // The precision limits the read to the stored length, because an ASN.1 string need not end
        // in a zero byte. A missing organization is printed as empty text with length 0.
        if (!ok(BIO_printf(out, "%*sOrganization: %.*s\n", indent, "", org != nullptr ? org->length : 0,
                           org != nullptr && org->data != nullptr ? reinterpret_cast<const char *>(org->data) : "")) ||
            !ok(BIO_printf(out, "%*sNumber%s: ", indent, "", n > 1 ? "s" : ""))) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            const auto *num = at<const ASN1_INTEGER>(ref->noticenos, i);
            if (i > 0 && !ok(BIO_puts(out, ", "))) {
                return false;
            }
            // A missing element still takes its place in the list, so the separators stay right:
            // 1, a null and 3 print as "1, (null), 3".
            if (num == nullptr) {
                if (!ok(BIO_puts(out, "(null)"))) {
                    return false;
                }
                continue;
            }
            char *text = i2s_ASN1_INTEGER(nullptr, num);
            if (text == nullptr) {
                return false;
            }
            // The text has to live through the write and be freed on both outcomes, so the result
            // is kept and tested only after the free.
            const int written = BIO_puts(out, text);
            KVRL_FREE(text);
            if (!ok(written)) {
                return false;
            }
        }
        // The line of numbers is closed only if an explicit text follows. The notice therefore
        // ends without a newline, and the caller writes the separator.
        if (notice->exptext != nullptr && !ok(BIO_puts(out, "\n"))) {
            return false;
        }
    }
    if (const ASN1_STRING *t = notice->exptext) {
        return ok(BIO_printf(out, "%*sExplicit Text: %.*s", indent, "", t->length,
                             t->data != nullptr ? reinterpret_cast<const char *>(t->data) : ""));
    }
    return true;
}

// Shared with the policy-tree node printer (crypto/x509/pcy_tree.cpp).
void kvrl::x509::print_qualifiers(BIO *out, const KOVREL_SK *quals, int indent) {
    for (int i = 0; i < KOVREL_sk_count(quals); ++i) {
        const auto *q = at<const POLICYQUALINFO>(quals, i);
        // Newlines go between qualifiers and not after the last one, which leaves the end of the
        // line to the caller.
        if (i > 0) {
            BIO_puts(out, "\n");
        }
        // The identifier decides which member of the union d is valid, so d may be read only
        // inside the matching case.
        switch (OBJ_obj2nid(q->pqualid)) {
        case NID_id_qt_cps:
            BIO_printf(out, "%*sCPS: %.*s", indent, "", q->d.cpsuri != nullptr ? q->d.cpsuri->length : 0,
                       q->d.cpsuri != nullptr ? reinterpret_cast<const char *>(q->d.cpsuri->data) : "");
            break;
        case NID_id_qt_unotice:
            BIO_printf(out, "%*sUser Notice:\n", indent, "");
            // The notice is set two columns deeper than its heading: i2r_certpol at indent 4
            // prints the heading at 6 and the notice's lines at 8.
            if (q->d.usernotice != nullptr) {
                // A number that cannot be written ends this notice only.
                (void)kvrl::x509::print_user_notice(out, q->d.usernotice, indent + 2);
            }
            break;
        default:
            BIO_printf(out, "%*sUnknown Qualifier: ", indent + 2, "");
            i2a_ASN1_OBJECT(out, q->pqualid);
            break;
        }
    }
}

namespace {

// ---- Distribution points ------------------------------------------------------

// Both answer whether every write succeeded; only the attribute-authority
// printer, which stops at a failed write, looks.
bool print_distpoint(BIO *out, const DIST_POINT_NAME *dpn, int indent) {
    // Type 0 selects the full name in the union; other types are read as a relative name.
    // set_dist_point_name in the configuration parser writes 0 and 1 to match.
    if (dpn->type == 0) {
        bool ok = BIO_printf(out, "%*sFull Name:\n", indent, "") >= 0;
        // The call stands to the left of && ok so that it runs even after a failed write. Swapping
        // the operands would cut off the output for the callers that ignore the result.
        ok = GENERAL_NAMES_print(out, dpn->name.fullname, indent) > 0 && ok;
        return BIO_puts(out, "\n") > 0 && ok;
    }
    bool ok = BIO_printf(out, "%*sRelative Name:\n%*s", indent, "", indent + 2, "") >= 0;
    kvrl::Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    if (name != nullptr) {
        // A relative name is a loose list of entries, so it is gathered into a temporary name that
        // the name printer accepts. The first entry opens a component with set 0, and -1 joins
        // each later one to the component before it.
        for (int i = 0; i < KOVREL_sk_count(dpn->name.relativename); ++i) {
            if (X509_NAME_add_entry(name.get(), at<const X509_NAME_ENTRY>(dpn->name.relativename, i), -1,
                                    i == 0 ? 0 : -1) == 0) {
                break;
            }
        }
        ok = X509_NAME_print_ex(out, name.get(), 0, XN_FLAG_ONELINE) >= 0 && ok;
    }
    return BIO_puts(out, "\n") > 0 && ok;
}

bool print_reasons(BIO *out, const char *heading, const ASN1_BIT_STRING *bits, int indent) {
    bool ok = BIO_printf(out, "%*s%s:\n%*s", indent, "", heading, indent + 2, "") >= 0;
    bool first = true;
    // The table order fixes the output order, and its last entry, without a name, ends the loop.
    // With bits 1 and 4 set the line reads "Key Compromise, Superseded".
    for (const BIT_STRING_BITNAME *r = reason_flags; r->lname != nullptr; ++r) {
        if (ASN1_BIT_STRING_get_bit(bits, r->bitnum) != 0) {
            ok = BIO_printf(out, "%s%s", first ? "" : ", ", r->lname) > 0 && ok;
            first = false;
        }
    }
    // If first is still true, no bit named in the table was set, and the marker takes the place of
    // the list.
    return BIO_puts(out, first ? "<EMPTY>\n" : "\n") > 0 && ok;
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(KVRL_AA_DIST_POINT, kAaDistPoint)
KVRL_ASN1_FUNCTIONS(KVRL_AA_DIST_POINT, KVRL_AA_DIST_POINT)

extern "C" {

int i2r_certpol(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *policies = static_cast<const CERTIFICATEPOLICIES *>(value);
    for (int i = 0; i < KOVREL_sk_count(policies); ++i) {
        const auto *pinfo = at<const POLICYINFO>(policies, i);
        // The separator comes before each policy but the first, so the output ends without a
        // newline. Qualifiers begin on a line of their own, two columns deeper.
        if (i > 0) {
            BIO_puts(out, "\n");
        }
        BIO_printf(out, "%*sPolicy: ", indent, "");
        i2a_ASN1_OBJECT(out, pinfo->policyid);
        if (pinfo->qualifiers != nullptr) {
            BIO_puts(out, "\n");
            kvrl::x509::print_qualifiers(out, pinfo->qualifiers, indent + 2);
        }
    }
    return 1;
}

int i2r_crldp(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *points = static_cast<const CRL_DIST_POINTS *>(value);
    for (int i = 0; i < KOVREL_sk_count(points); ++i) {
        const auto *point = at<const DIST_POINT>(points, i);
        // The parts of a point already end their own lines, so this newline leaves a blank line
        // between two points.
        if (i > 0) {
            BIO_puts(out, "\n");
        }
        if (point->distpoint != nullptr) {
            print_distpoint(out, point->distpoint, indent);
        }
        if (point->reasons != nullptr) {
            print_reasons(out, "Reasons", point->reasons, indent);
        }
        if (point->CRLissuer != nullptr) {
            BIO_printf(out, "%*sCRL Issuer:\n", indent, "");
            GENERAL_NAMES_print(out, point->CRLissuer, indent);
        }
    }
    return 1;
}

int i2r_idp(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *idp = static_cast<const ISSUING_DIST_POINT *>(value);
    if (idp->distpoint != nullptr) {
        print_distpoint(out, idp->distpoint, indent);
    }
    if (idp->onlyuser > 0) {
        BIO_printf(out, "%*sOnly User Certificates\n", indent, "");
    }
    if (idp->onlyCA > 0) {
        BIO_printf(out, "%*sOnly CA Certificates\n", indent, "");
    }
    if (idp->indirectCRL > 0) {
        BIO_printf(out, "%*sIndirect CRL\n", indent, "");
    }
    if (idp->onlysomereasons != nullptr) {
        print_reasons(out, "Only Some Reasons", idp->onlysomereasons, indent);
    }
    if (idp->onlyattr > 0) {
        BIO_printf(out, "%*sOnly Attribute Certificates\n", indent, "");
    }
    // The test is the exact opposite of the conditions above: it holds only when none of them
    // printed a line. A field added above must be added here too, or a value holding only that
    // field would also print the marker.
    if (idp->distpoint == nullptr && idp->onlyuser <= 0 && idp->onlyCA <= 0 && idp->indirectCRL <= 0 &&
        idp->onlysomereasons == nullptr && idp->onlyattr <= 0) {
        BIO_printf(out, "%*s<EMPTY>\n", indent, "");
    }
    return 1;
}

// Unlike i2r_crldp and i2r_idp, it stops at the first part that reports a failed write and returns
// 0. Absent parts print nothing and do not count as failures.
int i2r_aaidp(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *dp = static_cast<const KVRL_AA_DIST_POINT *>(value);
    if (dp->distpoint != nullptr && !print_distpoint(out, dp->distpoint, indent)) {
        return 0;
    }
    if (dp->reasons != nullptr && !print_reasons(out, "Reasons", dp->reasons, indent)) {
        return 0;
    }
    const struct {
        int set;
        const char *label;
    } flags[] = {
        {dp->indirectCRL, "Indirect CRL: "},
        {dp->containsUserAttributeCerts, "Contains User Attribute Certificates: "},
        {dp->containsAACerts, "Contains Attribute Authority (AA) Certificates: "},
        {dp->containsSOAPublicKeyCerts, "Contains Source Of Authority (SOA) Public Key Certificates: "},
    };
    for (const auto &f : flags) {
        // The label makes the text non-empty at every indent, so a result of 0 is a failure here,
        // whereas indent_ok must accept 0.
        if (f.set != 0 && BIO_printf(out, "%*s%sTRUE\n", indent, "", f.label) <= 0) {
            return 0;
        }
    }
    return 1;
}

// Bit numbers of the reason flags with their printed and configuration names. print_reasons writes
// the long name and set_reasons matches the short one exactly. Both loops stop at the null long
// name, so that entry must remain last.
const BIT_STRING_BITNAME reason_flags[] = {
    {0, "Unused", "unused"},
    {1, "Key Compromise", "keyCompromise"},
    {2, "CA Compromise", "CACompromise"},
    {3, "Affiliation Changed", "affiliationChanged"},
    {4, "Superseded", "superseded"},
    {5, "Cessation Of Operation", "cessationOfOperation"},
    {6, "Certificate Hold", "certificateHold"},
    {7, "Privilege Withdrawn", "privilegeWithdrawn"},
    {8, "AA Compromise", "AACompromise"},
    {-1, nullptr, nullptr},
};

// These are enumerated codes, not the bit numbers of reason_flags, and the two part after 6:
// "Privilege Withdrawn" is code 9 here but bit 7 there, and 8 means "Remove From CRL" here but "AA
// Compromise" there. The tables cannot be exchanged.
const ENUMERATED_NAMES crl_reasons[] = {
    {0, "Unspecified", "unspecified"},
    {1, "Key Compromise", "keyCompromise"},
    {2, "CA Compromise", "CACompromise"},
    {3, "Affiliation Changed", "affiliationChanged"},
    {4, "Superseded", "superseded"},
    {5, "Cessation Of Operation", "cessationOfOperation"},
    {6, "Certificate Hold", "certificateHold"},
    {8, "Remove From CRL", "removeFromCRL"},
    {9, "Privilege Withdrawn", "privilegeWithdrawn"},
    {10, "AA Compromise", "AACompromise"},
    {-1, nullptr, nullptr},
};

// The names come from the method's usr_data, which must therefore be null or point to a table
// ending in a null long name. A code without an entry, such as 7 with crl_reasons, falls back to
// the plain enumerated text.
char *i2s_ASN1_ENUMERATED_TABLE(X509V3_EXT_METHOD *method, const ASN1_ENUMERATED *e) {
    const long code = ASN1_ENUMERATED_get(e);
    const auto *names = method != nullptr ? static_cast<const ENUMERATED_NAMES *>(method->usr_data) : nullptr;
    // The end marker is recognised by its null name before its number is compared, so a code of -1
    // cannot match the marker's -1.
    for (; names != nullptr && names->lname != nullptr; ++names) {
        if (names->bitnum == code) {
            // A copy is returned so that the caller can free the result; the table's own text is
            // constant.
            return KVRL_STRDUP(names->lname);
        }
    }
    return i2s_ASN1_ENUMERATED(method, e);
}

char *kvrl_i2s_crl_reason(const X509V3_EXT_METHOD *method, void *value) {
    return i2s_ASN1_ENUMERATED_TABLE(const_cast<X509V3_EXT_METHOD *>(method),
                                     static_cast<const ASN1_ENUMERATED *>(value));
}

// An indent of 0 writes no bytes and is still a successful write, so these
// two print at every indent.
int i2r_invalidity_date(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    // The date is written only if the indentation succeeded, and either failure gives 0.
    return indent_ok(out, indent) && ASN1_GENERALIZEDTIME_print(out, static_cast<ASN1_GENERALIZEDTIME *>(value)) != 0
               ? 1
               : 0;
}

int i2r_hold_instruction_code(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    return indent_ok(out, indent) && i2a_ASN1_OBJECT(out, static_cast<const ASN1_OBJECT *>(value)) > 0 ? 1 : 0;
}

}  // extern "C"
