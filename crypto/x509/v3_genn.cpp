// General names (RFC 5280 section 4.2.1.6): the CHOICE of nine forms, the
// list, other-names and EDI party names, with comparison and the value
// setters and readers.
#include <kovrel/x509v3.h>

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <cstddef>

namespace {

namespace tpl = kvrl::asn1::tpl;

// OtherName ::= SEQUENCE { type-id OBJECT IDENTIFIER, value [0] EXPLICIT ANY }
constexpr ASN1_TEMPLATE kOtherNameFields[] = {
    KVRL_ASN1_FIELD(OTHERNAME, type_id, ASN1_OBJECT),
    tpl::explicit_tag(0, KVRL_ASN1_FIELD(OTHERNAME, value, ASN1_ANY)),
};
constexpr ASN1_ITEM kOtherName = tpl::sequence(kOtherNameFields, sizeof(OTHERNAME), "OTHERNAME");

// EDIPartyName ::= SEQUENCE { nameAssigner [0] DirectoryString OPTIONAL,
//     partyName [1] DirectoryString }; the tags are explicit because
// DirectoryString is a CHOICE (X.680 31.2.7).
constexpr ASN1_TEMPLATE kEdiPartyFields[] = {
    tpl::optional(tpl::explicit_tag(0, KVRL_ASN1_FIELD(EDIPARTYNAME, nameAssigner, DIRECTORYSTRING))),
    tpl::explicit_tag(1, KVRL_ASN1_FIELD(EDIPARTYNAME, partyName, DIRECTORYSTRING)),
};
constexpr ASN1_ITEM kEdiParty = tpl::sequence(kEdiPartyFields, sizeof(EDIPARTYNAME), "EDIPARTYNAME");

// The selector of a CHOICE is the index of its row, and the code below compares that selector with
// the GEN_ constants. The rows must therefore stay in the order of those constants, from
// GEN_OTHERNAME to GEN_RID.
constexpr ASN1_TEMPLATE kGeneralNameFields[] = {
    tpl::implicit_tag(GEN_OTHERNAME, KVRL_ASN1_FIELD(GENERAL_NAME, d.otherName, OTHERNAME)),
    tpl::implicit_tag(GEN_EMAIL, KVRL_ASN1_FIELD(GENERAL_NAME, d.rfc822Name, ASN1_IA5STRING)),
    tpl::implicit_tag(GEN_DNS, KVRL_ASN1_FIELD(GENERAL_NAME, d.dNSName, ASN1_IA5STRING)),
    tpl::implicit_tag(GEN_X400, KVRL_ASN1_FIELD(GENERAL_NAME, d.x400Address, ASN1_SEQUENCE)),
    // Name is a CHOICE: its tag is explicit (X.680 31.2.7).
    tpl::explicit_tag(GEN_DIRNAME, KVRL_ASN1_FIELD(GENERAL_NAME, d.directoryName, X509_NAME)),
    tpl::implicit_tag(GEN_EDIPARTY, KVRL_ASN1_FIELD(GENERAL_NAME, d.ediPartyName, EDIPARTYNAME)),
    tpl::implicit_tag(GEN_URI, KVRL_ASN1_FIELD(GENERAL_NAME, d.uniformResourceIdentifier, ASN1_IA5STRING)),
    tpl::implicit_tag(GEN_IPADD, KVRL_ASN1_FIELD(GENERAL_NAME, d.iPAddress, ASN1_OCTET_STRING)),
    tpl::implicit_tag(GEN_RID, KVRL_ASN1_FIELD(GENERAL_NAME, d.registeredID, ASN1_OBJECT)),
};
constexpr ASN1_ITEM kGeneralName =
    tpl::choice(kGeneralNameFields, offsetof(GENERAL_NAME, type), sizeof(GENERAL_NAME), "GENERAL_NAME");

// The element is named through its accessor function, as the exported item is defined only further
// down.
constexpr ASN1_TEMPLATE kGeneralNamesTt = tpl::seq_of(tpl::field(0, "GeneralNames", GENERAL_NAME_it));
constexpr ASN1_ITEM kGeneralNames = tpl::template_item(kGeneralNamesTt, "GENERAL_NAMES");

// Zero means equal. The assigner is compared first, and a name that has one counts as greater than
// a name without; the party name decides only when the assigners match or are both absent. A
// missing argument or party name gives -1, even when it is missing on both sides.
int edipartyname_cmp(const EDIPARTYNAME *a, const EDIPARTYNAME *b) {
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    if (a->nameAssigner != nullptr && b->nameAssigner == nullptr) {
        return 1;
    }
    if (a->nameAssigner == nullptr && b->nameAssigner != nullptr) {
        return -1;
    }
    if (a->nameAssigner != nullptr) {
        const int r = ASN1_STRING_cmp(a->nameAssigner, b->nameAssigner);
        if (r != 0) {
            return r;
        }
    }
    if (a->partyName == nullptr || b->partyName == nullptr) {
        return -1;
    }
    return ASN1_STRING_cmp(a->partyName, b->partyName);
}

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(OTHERNAME, kOtherName)
KVRL_ASN1_FUNCTIONS(OTHERNAME, OTHERNAME)
KVRL_ASN1_HANDED_ITEM_EXPORT(EDIPARTYNAME, kEdiParty)
KVRL_ASN1_FUNCTIONS(EDIPARTYNAME, EDIPARTYNAME)
KVRL_ASN1_HANDED_ITEM_EXPORT(GENERAL_NAME, kGeneralName)
KVRL_ASN1_FUNCTIONS(GENERAL_NAME, GENERAL_NAME)
KVRL_ASN1_HANDED_ITEM_EXPORT(GENERAL_NAMES, kGeneralNames)
KVRL_ASN1_FUNCTIONS(GENERAL_NAMES, GENERAL_NAMES)

extern "C" {

// The copy is made by encoding and decoding again, so it shares nothing with the original, and a
// name that cannot be encoded cannot be copied.
GENERAL_NAME *GENERAL_NAME_dup(const GENERAL_NAME *a) {
    return static_cast<GENERAL_NAME *>(ASN1_item_dup(GENERAL_NAME_it(), a));
}

int OTHERNAME_cmp(const OTHERNAME *a, const OTHERNAME *b) {
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    // The values are compared only under the same type-id, since the identifier is what gives a
    // value its meaning.
    const int r = OBJ_cmp(a->type_id, b->type_id);
    return r != 0 ? r : ASN1_TYPE_cmp(a->value, b->value);
}

// Use the result as equal or not equal. Names of different types, and a null on either side, give
// -1 whichever way round they are passed, so it is not fit for sorting.
int GENERAL_NAME_compare(const GENERAL_NAME *a, const GENERAL_NAME *b) {
    if (a == nullptr || b == nullptr || a->type != b->type) {
        return -1;
    }
    switch (a->type) {
    case GEN_OTHERNAME:
        return OTHERNAME_cmp(a->d.otherName, b->d.otherName);
    case GEN_EMAIL:
    case GEN_DNS:
    case GEN_X400:
    case GEN_URI:
        // These four forms are all held as an ASN1_STRING pointer in the same union, so one member
        // can read each of them.
        return ASN1_STRING_cmp(a->d.ia5, b->d.ia5);
    case GEN_DIRNAME:
        return X509_NAME_compare(a->d.directoryName, b->d.directoryName);
    case GEN_EDIPARTY:
        return edipartyname_cmp(a->d.ediPartyName, b->d.ediPartyName);
    case GEN_IPADD:
        return ASN1_OCTET_STRING_cmp(a->d.iPAddress, b->d.iPAddress);
    case GEN_RID:
        return OBJ_cmp(a->d.registeredID, b->d.registeredID);
    default:
        return -1;
    }
}

// Takes ownership of value, which must have the structure that belongs to type. The members of the
// union are pointers, so a single store through ptr serves all nine forms. A value already held is
// not freed, so this is meant for a new or emptied name. A type out of range is recorded, but the
// pointer is left alone.
void GENERAL_NAME_set0_value(GENERAL_NAME *a, int type, void *value) {
    if (type >= GEN_OTHERNAME && type <= GEN_RID) {
        a->d.ptr = static_cast<char *>(value);
    }
    a->type = type;
}

void *GENERAL_NAME_get0_value(const GENERAL_NAME *a, int *ptype) {
    if (ptype != nullptr) {
        *ptype = a->type;
    }
    // A name fresh from GENERAL_NAME_new has no form chosen yet, its type being -1, and so yields
    // null. Otherwise the pointer still belongs to the name and must not be freed.
    return a->type >= GEN_OTHERNAME && a->type <= GEN_RID ? a->d.ptr : nullptr;
}

int GENERAL_NAME_set0_othername(GENERAL_NAME *gen, ASN1_OBJECT *oid, ASN1_TYPE *value) {
    OTHERNAME *oth = OTHERNAME_new();
    if (oth == nullptr) {
        return 0;
    }
    // OTHERNAME_new may have filled both fields with defaults, which would leak if they were
    // simply overwritten.
    ASN1_TYPE_free(oth->value);
    ASN1_OBJECT_free(oth->type_id);
    oth->type_id = oid;
    oth->value = value;
    // On success gen owns oid and value through the new structure. When the allocation above
    // fails, 0 is returned and both still belong to the caller.
    GENERAL_NAME_set0_value(gen, GEN_OTHERNAME, oth);
    return 1;
}

int GENERAL_NAME_get0_otherName(const GENERAL_NAME *gen, ASN1_OBJECT **poid, ASN1_TYPE **pvalue) {
    // For any other form the outputs are not written. On success they point into gen and live only
    // as long as it does; either may be passed as null if it is not wanted.
    if (gen->type != GEN_OTHERNAME) {
        return 0;
    }
    if (poid != nullptr) {
        *poid = gen->d.otherName->type_id;
    }
    if (pvalue != nullptr) {
        *pvalue = gen->d.otherName->value;
    }
    return 1;
}

int GENERAL_NAME_set1_X509_NAME(GENERAL_NAME **tgt, const X509_NAME *src) {
    if (tgt == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return 0;
    }
    kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> made(GENERAL_NAME_new());
    if (made == nullptr) {
        return 0;
    }
    // A null source gives an empty name, not an error.
    X509_NAME *name = src != nullptr ? X509_NAME_dup(src) : X509_NAME_new();
    if (name == nullptr) {
        return 0;
    }
    GENERAL_NAME_set0_value(made.get(), GEN_DIRNAME, name);
    // The old name is freed only once the new one is complete. A failure therefore leaves *tgt as
    // it was, and src may even be the directory name inside *tgt, because it has already been
    // copied.
    GENERAL_NAME_free(*tgt);
    *tgt = made.release();
    return 1;
}

}  // extern "C"
