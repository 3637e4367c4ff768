// The professional admission extension (Common PKI's AdmissionSyntax):
// value records, field accessors and the printed form.
#include "internal/x509_print.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/asn1_item.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// Table order is the order of the fields in the encoded SEQUENCE. The three fields are optional
// and carry no context tag, so the decoder tells them apart by type alone: an identifier, an
// IA5String, or one of the DirectoryString types, none of which is IA5String. An empty SEQUENCE is
// therefore valid, and i2r_NAMING_AUTHORITY has to handle it.
constexpr ASN1_TEMPLATE kNamingAuthorityFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(NAMING_AUTHORITY, namingAuthorityId, ASN1_OBJECT)),
    tpl::optional(KVRL_ASN1_FIELD(NAMING_AUTHORITY, namingAuthorityUrl, ASN1_IA5STRING)),
    tpl::optional(KVRL_ASN1_FIELD(NAMING_AUTHORITY, namingAuthorityText, DIRECTORYSTRING)),
};
constexpr ASN1_ITEM kNamingAuthority =
    tpl::sequence(kNamingAuthorityFields, sizeof(NAMING_AUTHORITY), "NAMING_AUTHORITY");

// professionItems is the one mandatory field. The naming authority is itself a SEQUENCE, so
// without its [0] wrapper it could not be told from the items list that follows. professionOIDs
// needs no tag: the items are always there, so a second SEQUENCE can only be the identifiers.
constexpr ASN1_TEMPLATE kProfessionInfoFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(PROFESSION_INFO, namingAuthority, NAMING_AUTHORITY))),
    tpl::seq_of(KVRL_ASN1_FIELD(PROFESSION_INFO, professionItems, DIRECTORYSTRING)),
    tpl::optional(tpl::seq_of(KVRL_ASN1_FIELD(PROFESSION_INFO, professionOIDs, ASN1_OBJECT))),
    tpl::optional(KVRL_ASN1_FIELD(PROFESSION_INFO, registrationNumber, ASN1_PRINTABLESTRING)),
    tpl::optional(KVRL_ASN1_FIELD(PROFESSION_INFO, addProfessionInfo, ASN1_OCTET_STRING)),
};
constexpr ASN1_ITEM kProfessionInfo = tpl::sequence(kProfessionInfoFields, sizeof(PROFESSION_INFO), "PROFESSION_INFO");

// GENERAL_NAME is a CHOICE whose alternatives have context tags of their own, so the wrapper must
// be explicit. Without it, a name of the [1] kind would look like the naming authority, which is
// also [1] here.
constexpr ASN1_TEMPLATE kAdmissionsFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(ADMISSIONS, admissionAuthority, GENERAL_NAME))),
    tpl::optional(tpl::explicit_tag(1, KVRL_ASN1_FIELD(ADMISSIONS, namingAuthority, NAMING_AUTHORITY))),
    tpl::seq_of(KVRL_ASN1_FIELD(ADMISSIONS, professionInfos, PROFESSION_INFO)),
};
constexpr ASN1_ITEM kAdmissions = tpl::sequence(kAdmissionsFields, sizeof(ADMISSIONS), "ADMISSIONS");

// The name has no wrapper here, unlike in ADMISSIONS. Its own context tag already differs from the
// SEQUENCE tag of the list: a directory name starts with byte 0xA4, the list with 0x30.
constexpr ASN1_TEMPLATE kAdmissionSyntaxFields[] = {
    tpl::optional(KVRL_ASN1_FIELD(ADMISSION_SYNTAX, admissionAuthority, GENERAL_NAME)),
    tpl::seq_of(KVRL_ASN1_FIELD(ADMISSION_SYNTAX, contentsOfAdmissions, ADMISSIONS)),
};
constexpr ASN1_ITEM kAdmissionSyntax =
    tpl::sequence(kAdmissionSyntaxFields, sizeof(ADMISSION_SYNTAX), "ADMISSION_SYNTAX");

// "long name (dotted)" for an identifier with a long name, else the
// dotted number alone, then a line break.
bool print_oid_line(BIO *out, const ASN1_OBJECT *obj) {
    char dotted[128];
    // The last argument asks for the dotted number even where a name is known, since the name is
    // looked up separately below.
    if (OBJ_obj2txt(dotted, sizeof(dotted), obj, 1) < 0) {
        return false;
    }
    const int nid = OBJ_obj2nid(obj);
    const char *ln = nid != NID_UNDEF ? OBJ_nid2ln(nid) : nullptr;
    if (ln != nullptr) {
        return BIO_printf(out, "%s%s%s%s\n", ln, " (", dotted, ")") > 0;
    }
    return BIO_printf(out, "%s%s%s%s\n", dotted, "", "", "") > 0;
}

// 0 for a naming authority without any field, as for a failed write.
int i2r_NAMING_AUTHORITY(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    // The method argument is unused, which is why the printers below can call this with a null
    // one. The value must point to a NAMING_AUTHORITY, as the cast checks nothing.
    const auto *na = static_cast<const NAMING_AUTHORITY *>(value);
    if (na->namingAuthorityId == nullptr && na->namingAuthorityText == nullptr && na->namingAuthorityUrl == nullptr) {
        return 0;
    }
    // "%*s" with an empty string writes just the padding: an indent of 4 puts the heading at
    // column 4 and the field labels at column 6.
    if (BIO_printf(out, "%*snamingAuthority:\n", indent, "") <= 0) {
        return 0;
    }
    // The label goes out first and the value follows only if that write succeeded. A failure
    // midway returns 0 but leaves the text written so far in the BIO.
    if (na->namingAuthorityId != nullptr &&
        (BIO_printf(out, "%*s  namingAuthorityId: ", indent, "") <= 0 || !print_oid_line(out, na->namingAuthorityId))) {
        return 0;
    }
    // The printed order is identifier, text, URL, while the encoding has the URL before the text.
    // ASN1_STRING_print adds no line break, so one is written after it.
    if (na->namingAuthorityText != nullptr &&
        (BIO_printf(out, "%*s  namingAuthorityText: ", indent, "") <= 0 ||
         ASN1_STRING_print(out, na->namingAuthorityText) == 0 || BIO_puts(out, "\n") <= 0)) {
        return 0;
    }
    if (na->namingAuthorityUrl != nullptr &&
        (BIO_printf(out, "%*s  namingAuthorityUrl: ", indent, "") <= 0 ||
         ASN1_STRING_print(out, na->namingAuthorityUrl) == 0 || BIO_puts(out, "\n") <= 0)) {
        return 0;
    }
    return 1;
}

// Prints one profession entry under a one-based number. The heading sits two columns in from
// indent, the labels four and the list values six, so callers pass their own indent unchanged. The
// first failed write ends the entry with false. The octets of addProfessionInfo get no line here.
bool print_profession_info(BIO *out, const PROFESSION_INFO *pinfo, int number, int indent) {
    if (BIO_printf(out, "%*s  Profession Info Entry %0d:\n", indent, "", number) <= 0) {
        return false;
    }
    if (pinfo->registrationNumber != nullptr &&
        (BIO_printf(out, "%*s    registrationNumber: ", indent, "") <= 0 ||
         ASN1_STRING_print(out, pinfo->registrationNumber) == 0 || BIO_puts(out, "\n") <= 0)) {
        return false;
    }
    // The extra 4 lines the nested heading up with the labels of this entry. A zero result stops
    // the print, and that includes an authority that is present but has no field set.
    if (pinfo->namingAuthority != nullptr &&
        i2r_NAMING_AUTHORITY(nullptr, pinfo->namingAuthority, out, indent + 4) == 0) {
        return false;
    }
    // The field is mandatory in the encoding, but a record filled through the setters may still
    // hold null here. A list that is present but empty prints its heading alone.
    if (pinfo->professionItems != nullptr) {
        if (BIO_printf(out, "%*s    Info Entries:\n", indent, "") <= 0) {
            return false;
        }
        for (int i = 0; i < KOVREL_sk_count(pinfo->professionItems); ++i) {
            const auto *item = static_cast<const ASN1_STRING *>(KOVREL_sk_get(pinfo->professionItems, i));
            if (BIO_printf(out, "%*s      ", indent, "") <= 0 || ASN1_STRING_print(out, item) == 0 ||
                BIO_puts(out, "\n") <= 0) {
                return false;
            }
        }
    }
    if (pinfo->professionOIDs != nullptr) {
        if (BIO_printf(out, "%*s    Profession OIDs:\n", indent, "") <= 0) {
            return false;
        }
        // print_oid_line ends the line itself, so no separate break is written here as there is
        // for the strings above.
        for (int i = 0; i < KOVREL_sk_count(pinfo->professionOIDs); ++i) {
            const auto *obj = static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(pinfo->professionOIDs, i));
            if (BIO_printf(out, "%*s      ", indent, "") <= 0 || !print_oid_line(out, obj)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// The item tables have internal linkage, so other sources reach these types through what is
// declared here and not through the k-named constants.
KVRL_ASN1_HANDED_ITEM_EXPORT(NAMING_AUTHORITY, kNamingAuthority)
KVRL_ASN1_FUNCTIONS(NAMING_AUTHORITY, NAMING_AUTHORITY)
KVRL_ASN1_HANDED_ITEM_EXPORT(PROFESSION_INFO, kProfessionInfo)
KVRL_ASN1_FUNCTIONS(PROFESSION_INFO, PROFESSION_INFO)
KVRL_ASN1_HANDED_ITEM_EXPORT(ADMISSIONS, kAdmissions)
KVRL_ASN1_FUNCTIONS(ADMISSIONS, ADMISSIONS)
KVRL_ASN1_HANDED_ITEM_EXPORT(ADMISSION_SYNTAX, kAdmissionSyntax)
KVRL_ASN1_FUNCTIONS(ADMISSION_SYNTAX, ADMISSION_SYNTAX)

namespace {

// The stack release takes a callback with a void pointer. These wrappers cast back to the real
// type, because calling a typed free function through a different function pointer type is
// undefined behaviour. Each must be paired with a list that holds exactly that type.
void free_strings(void *v) { ASN1_STRING_free(static_cast<ASN1_STRING *>(v)); }
void free_objects(void *v) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(v)); }
void free_admissions(void *v) { ADMISSIONS_free(static_cast<ADMISSIONS *>(v)); }
void free_profession_info(void *v) { PROFESSION_INFO_free(static_cast<PROFESSION_INFO *>(v)); }

}  // namespace

extern "C" {

// Getters give the field without copying; setters free the old value (a
// list with its entries) and keep the given one.
const ASN1_OBJECT *NAMING_AUTHORITY_get0_authorityId(const NAMING_AUTHORITY *n) { return n->namingAuthorityId; }
// The returned pointer still belongs to the record. It goes stale once the matching setter runs or
// the record is freed, so callers must not free or keep it beyond that.
const ASN1_IA5STRING *NAMING_AUTHORITY_get0_authorityURL(const NAMING_AUTHORITY *n) { return n->namingAuthorityUrl; }
const ASN1_STRING *NAMING_AUTHORITY_get0_authorityText(const NAMING_AUTHORITY *n) { return n->namingAuthorityText; }
// After the call the record owns id and the caller must not free it. Null clears the field. The
// old value is freed before the new one is stored, so id must not be the pointer already held.
void NAMING_AUTHORITY_set0_authorityId(NAMING_AUTHORITY *n, ASN1_OBJECT *id) {
    ASN1_OBJECT_free(n->namingAuthorityId);
    n->namingAuthorityId = id;
}
void NAMING_AUTHORITY_set0_authorityURL(NAMING_AUTHORITY *n, ASN1_IA5STRING *url) {
    ASN1_IA5STRING_free(n->namingAuthorityUrl);
    n->namingAuthorityUrl = url;
}
void NAMING_AUTHORITY_set0_authorityText(NAMING_AUTHORITY *n, ASN1_STRING *text) {
    ASN1_STRING_free(n->namingAuthorityText);
    n->namingAuthorityText = text;
}

const GENERAL_NAME *ADMISSION_SYNTAX_get0_admissionAuthority(const ADMISSION_SYNTAX *as) {
    return as->admissionAuthority;
}
void ADMISSION_SYNTAX_set0_admissionAuthority(ADMISSION_SYNTAX *as, GENERAL_NAME *aa) {
    GENERAL_NAME_free(as->admissionAuthority);
    as->admissionAuthority = aa;
}
const KOVREL_SK *ADMISSION_SYNTAX_get0_contentsOfAdmissions(const ADMISSION_SYNTAX *as) {
    return as->contentsOfAdmissions;
}
// The list and its ADMISSIONS entries pass to the record together. A caller must not keep entries
// of the replaced list, as they are freed with it.
void ADMISSION_SYNTAX_set0_contentsOfAdmissions(ADMISSION_SYNTAX *as, KOVREL_SK *a) {
    KOVREL_sk_release_all(as->contentsOfAdmissions, free_admissions);
    as->contentsOfAdmissions = a;
}

const GENERAL_NAME *ADMISSIONS_get0_admissionAuthority(const ADMISSIONS *a) { return a->admissionAuthority; }
void ADMISSIONS_set0_admissionAuthority(ADMISSIONS *a, GENERAL_NAME *aa) {
    GENERAL_NAME_free(a->admissionAuthority);
    a->admissionAuthority = aa;
}
const NAMING_AUTHORITY *ADMISSIONS_get0_namingAuthority(const ADMISSIONS *a) { return a->namingAuthority; }
void ADMISSIONS_set0_namingAuthority(ADMISSIONS *a, NAMING_AUTHORITY *na) {
    NAMING_AUTHORITY_free(a->namingAuthority);
    a->namingAuthority = na;
}
const KOVREL_SK *ADMISSIONS_get0_professionInfos(const ADMISSIONS *a) { return a->professionInfos; }
// The entries must be PROFESSION_INFO records from the heap, since free_profession_info is later
// run on them when the list is replaced.
void ADMISSIONS_set0_professionInfos(ADMISSIONS *a, KOVREL_SK *pi) {
    KOVREL_sk_release_all(a->professionInfos, free_profession_info);
    a->professionInfos = pi;
}

const ASN1_OCTET_STRING *PROFESSION_INFO_get0_addProfessionInfo(const PROFESSION_INFO *pi) {
    return pi->addProfessionInfo;
}
void PROFESSION_INFO_set0_addProfessionInfo(PROFESSION_INFO *pi, ASN1_OCTET_STRING *aos) {
    ASN1_OCTET_STRING_free(pi->addProfessionInfo);
    pi->addProfessionInfo = aos;
}
const NAMING_AUTHORITY *PROFESSION_INFO_get0_namingAuthority(const PROFESSION_INFO *pi) { return pi->namingAuthority; }
void PROFESSION_INFO_set0_namingAuthority(PROFESSION_INFO *pi, NAMING_AUTHORITY *na) {
    NAMING_AUTHORITY_free(pi->namingAuthority);
    pi->namingAuthority = na;
}
const KOVREL_SK *PROFESSION_INFO_get0_professionItems(const PROFESSION_INFO *pi) { return pi->professionItems; }
// Entries are handled as plain ASN1_STRING, whichever DirectoryString type they hold; the printer
// reads them the same way.
void PROFESSION_INFO_set0_professionItems(PROFESSION_INFO *pi, KOVREL_SK *items) {
    KOVREL_sk_release_all(pi->professionItems, free_strings);
    pi->professionItems = items;
}
const KOVREL_SK *PROFESSION_INFO_get0_professionOIDs(const PROFESSION_INFO *pi) { return pi->professionOIDs; }
// Here the entries are identifiers, so the release callback differs from the one for the items;
// swapping the two would free objects as the wrong type.
void PROFESSION_INFO_set0_professionOIDs(PROFESSION_INFO *pi, KOVREL_SK *oids) {
    KOVREL_sk_release_all(pi->professionOIDs, free_objects);
    pi->professionOIDs = oids;
}
const ASN1_PRINTABLESTRING *PROFESSION_INFO_get0_registrationNumber(const PROFESSION_INFO *pi) {
    return pi->registrationNumber;
}
void PROFESSION_INFO_set0_registrationNumber(PROFESSION_INFO *pi, ASN1_PRINTABLESTRING *rn) {
    ASN1_PRINTABLESTRING_free(pi->registrationNumber);
    pi->registrationNumber = rn;
}

// Prints the outer authority, then each admissions entry with its own authorities and professions.
// With an indent of 8, "Entry 1:" starts at column 8, "Profession Info Entry 1:" at 10, its labels
// at 12 and its list values at 14. Returns 1 when done and 0 at the first failure, with earlier
// output left in place.
int i2r_ADMISSION_SYNTAX(const X509V3_EXT_METHOD *, void *value, BIO *out, int indent) {
    const auto *admission = static_cast<const ADMISSION_SYNTAX *>(value);
    if (admission->admissionAuthority != nullptr) {
        // The name goes on a line of its own below the heading, so its padding is a separate
        // write.
        if (BIO_printf(out, "%*sadmissionAuthority:\n", indent, "") <= 0 || BIO_printf(out, "%*s  ", indent, "") <= 0 ||
            GENERAL_NAME_print(out, admission->admissionAuthority) == 0 || BIO_puts(out, "\n") <= 0) {
            return 0;
        }
    }
    for (int i = 0; i < KOVREL_sk_count(admission->contentsOfAdmissions); ++i) {
        const auto *entry = static_cast<const ADMISSIONS *>(KOVREL_sk_get(admission->contentsOfAdmissions, i));
        if (BIO_printf(out, "%*sEntry %0d:\n", indent, "", 1 + i) <= 0) {
            return 0;
        }
        if (entry->admissionAuthority != nullptr &&
            (BIO_printf(out, "%*s  admissionAuthority:\n", indent, "") <= 0 ||
             BIO_printf(out, "%*s    ", indent, "") <= 0 || GENERAL_NAME_print(out, entry->admissionAuthority) == 0 ||
             BIO_puts(out, "\n") <= 0)) {
            return 0;
        }
        if (entry->namingAuthority != nullptr &&
            i2r_NAMING_AUTHORITY(nullptr, entry->namingAuthority, out, indent + 2) == 0) {
            return 0;
        }
        // The number restarts at 1 for each admissions entry. The indent is passed on as it is,
        // because print_profession_info adds its own two columns.
        for (int j = 0; j < KOVREL_sk_count(entry->professionInfos); ++j) {
            if (!print_profession_info(out,
                                       static_cast<const PROFESSION_INFO *>(KOVREL_sk_get(entry->professionInfos, j)),
                                       1 + j, indent)) {
                return 0;
            }
        }
    }
    return 1;
}

}  // extern "C"
