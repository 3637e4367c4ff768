// One attribute value as text, as request attributes and attribute
// certificate extensions print them.
#include "internal/x509v3.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>

#include "internal/mem.h"

#include <cinttypes>
#include <cstdint>

namespace {

// The attribute types whose values are distinguished names.
bool holds_name(int nid) {
    // A SEQUENCE of another attribute type still prints, but as a generic ASN.1 dump and not as a
    // name.
    switch (nid) {
    case NID_manager:
    case NID_documentAuthor:
    case NID_secretary:
    case NID_associatedName:
    case NID_dITRedirect:
    case NID_member:
    case NID_owner:
    case NID_roleOccupant:
    case NID_seeAlso:
        return true;
    default:
        return false;
    }
}

// An empty string padded to indent writes that many spaces. Writing none at indent 0 is a success,
// so only a negative count fails.
bool indent_to(BIO *out, int indent) { return BIO_printf(out, "%*s", indent, "") >= 0; }

int print_hex_string(BIO *out, const ASN1_STRING *s) {
    return kvrl_x509v3_print_hex(out, s->data, static_cast<size_t>(s->length));
}

}  // namespace

// Returns 1 once the value is written and 0 on failure. The tag in av->type decides which member
// of the value union may be read; obj_nid matters only for a SEQUENCE.
int kvrl_print_attribute_value(BIO *out, int obj_nid, const ASN1_TYPE *av, int indent) {
    switch (av->type) {
    case V_ASN1_BOOLEAN:
        if (av->value.boolean != 0) {
            // BIO_printf answers the number of characters written: with indent 2 this is 6, and
            // fewer than 4 means the word itself did not get out.
            return BIO_printf(out, "%*sTRUE", indent, "") >= 4 ? 1 : 0;
        }
        return BIO_printf(out, "%*sFALSE", indent, "") >= 5 ? 1 : 0;
    case V_ASN1_INTEGER:
    case V_ASN1_ENUMERATED: {
        if (!indent_to(out, indent)) {
            return 0;
        }
        int64_t v = 0;
        // A value within 64 bits prints in decimal. A longer one, such as a 20-byte serial number,
        // fails the conversion and prints its content bytes as hex.
        const bool fits = av->type == V_ASN1_INTEGER ? ASN1_INTEGER_get_int64(&v, av->value.integer) != 0
                                                     : ASN1_ENUMERATED_get_int64(&v, av->value.enumerated) != 0;
        if (fits) {
            return BIO_printf(out, "%" PRId64, v) > 0 ? 1 : 0;
        }
        return print_hex_string(out, av->value.asn1_string);
    }
    case V_ASN1_BIT_STRING:
    case V_ASN1_OCTET_STRING:
    case V_ASN1_VIDEOTEXSTRING:
        if (!indent_to(out, indent)) {
            return 0;
        }
        return print_hex_string(out, av->value.asn1_string);
    case V_ASN1_NULL:
        return BIO_printf(out, "%*sNULL", indent, "") >= 4 ? 1 : 0;
    case V_ASN1_OBJECT: {
        if (!indent_to(out, indent)) {
            return 0;
        }
        char dotted[80];
        if (OBJ_obj2txt(dotted, sizeof dotted, av->value.object, 1) <= 0) {
            return 0;
        }
        const int nid = OBJ_obj2nid(av->value.object);
        const char *ln = nid != NID_UNDEF ? OBJ_nid2ln(nid) : nullptr;
        const int n = ln != nullptr ? BIO_printf(out, "%s (%s)", dotted, ln) : BIO_printf(out, "%s", dotted);
        return n > 0 ? 1 : 0;
    }
    case V_ASN1_REAL:
        return BIO_printf(out, "%*sREAL", indent, "") >= 4 ? 1 : 0;
    case V_ASN1_OBJECT_DESCRIPTOR:
    case V_ASN1_UTF8STRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_UTCTIME:
    case V_ASN1_GENERALIZEDTIME:
    case V_ASN1_GRAPHICSTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_GENERALSTRING: {
        const ASN1_STRING *s = av->value.asn1_string;
        // The precision bounds the read by s->length, since the bytes need no terminating NUL. An
        // empty value at indent 0 writes 0 characters and still succeeds, hence >= 0.
        return BIO_printf(out, "%*s%.*s", indent, "", s->length,
                          s->length > 0 ? reinterpret_cast<const char *>(s->data) : "") >= 0
                   ? 1
                   : 0;
    }
    case V_ASN1_SEQUENCE:
        if (holds_name(obj_nid)) {
            const ASN1_STRING *seq = av->value.sequence;
            const unsigned char *p = seq->data;
            // d2i_X509_NAME advances the pointer it is given, so it gets the copy p and seq->data
            // stays where it was.
            kvrl::Owned<X509_NAME, X509_NAME_free> name(d2i_X509_NAME(nullptr, &p, seq->length));
            if (name == nullptr) {
                (void)BIO_printf(out, "%*s(COULD NOT DECODE DISTINGUISHED NAME)\n", indent, "");
                return 0;
            }
            return X509_NAME_print_ex(out, name.get(), indent, XN_FLAG_SEP_CPLUS_SPC) > 0 ? 1 : 0;
        }
        [[fallthrough]];
    case V_ASN1_SET:
        return ASN1_parse_dump(out, av->value.sequence->data, av->value.sequence->length, indent, -1) > 0 ? 1 : 0;
    default:
        return BIO_printf(out, "%*s<Unsupported tag %d>", indent, "", av->type) > 0 ? 1 : 0;
    }
}
