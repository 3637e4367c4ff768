// The text language that describes ASN.1 values in configuration files: a
// type keyword with its value, after modifiers for tagging, wrapping and
// the value's format ("IMP:0,OCTWRAP,FORMAT:HEX,OCT:01:02"), SEQUENCE and
// SET members taken from named sections; and the string-type mask made
// from a list of type keywords.
#include <kovrel/asn1.h>
#include <kovrel/conf.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Codes with this bit are modifiers; the others are universal tags.
constexpr int ASN1_GEN_FLAG = 0x10000;
// The low part of a code is a plain number, not a set of bits: 5, 6 and 7 all contain the bit of
// 4. Codes are therefore compared whole, and only ASN1_GEN_FLAG is tested as a bit.
constexpr int ASN1_GEN_FLAG_IMP = ASN1_GEN_FLAG | 1;
constexpr int ASN1_GEN_FLAG_EXP = ASN1_GEN_FLAG | 2;
constexpr int ASN1_GEN_FLAG_BITWRAP = ASN1_GEN_FLAG | 4;
constexpr int ASN1_GEN_FLAG_OCTWRAP = ASN1_GEN_FLAG | 5;
constexpr int ASN1_GEN_FLAG_SEQWRAP = ASN1_GEN_FLAG | 6;
constexpr int ASN1_GEN_FLAG_SETWRAP = ASN1_GEN_FLAG | 7;
constexpr int ASN1_GEN_FLAG_FORMAT = ASN1_GEN_FLAG | 8;

// len must be the length of name without its terminator, because asn1_str2tag compares only the
// entries whose len equals that of the text.
struct Keyword {
    const char *name;
    int len;
    int code;
};

// Searched in this order, letter case aside.
constexpr Keyword tnst[] = {
    {"BOOL", 4, V_ASN1_BOOLEAN},
    {"BOOLEAN", 7, V_ASN1_BOOLEAN},
    {"NULL", 4, V_ASN1_NULL},
    {"INT", 3, V_ASN1_INTEGER},
    {"INTEGER", 7, V_ASN1_INTEGER},
    {"ENUM", 4, V_ASN1_ENUMERATED},
    {"ENUMERATED", 10, V_ASN1_ENUMERATED},
    {"OID", 3, V_ASN1_OBJECT},
    {"OBJECT", 6, V_ASN1_OBJECT},
    {"UTCTIME", 7, V_ASN1_UTCTIME},
    {"UTC", 3, V_ASN1_UTCTIME},
    {"GENERALIZEDTIME", 15, V_ASN1_GENERALIZEDTIME},
    {"GENTIME", 7, V_ASN1_GENERALIZEDTIME},
    {"OCT", 3, V_ASN1_OCTET_STRING},
    {"OCTETSTRING", 11, V_ASN1_OCTET_STRING},
    {"BITSTR", 6, V_ASN1_BIT_STRING},
    {"BITSTRING", 9, V_ASN1_BIT_STRING},
    {"UNIVERSALSTRING", 15, V_ASN1_UNIVERSALSTRING},
    {"UNIV", 4, V_ASN1_UNIVERSALSTRING},
    {"IA5", 3, V_ASN1_IA5STRING},
    {"IA5STRING", 9, V_ASN1_IA5STRING},
    {"UTF8", 4, V_ASN1_UTF8STRING},
    {"UTF8String", 10, V_ASN1_UTF8STRING},
    {"BMP", 3, V_ASN1_BMPSTRING},
    {"BMPSTRING", 9, V_ASN1_BMPSTRING},
    {"VISIBLESTRING", 13, V_ASN1_VISIBLESTRING},
    {"VISIBLE", 7, V_ASN1_VISIBLESTRING},
    {"PRINTABLESTRING", 15, V_ASN1_PRINTABLESTRING},
    {"PRINTABLE", 9, V_ASN1_PRINTABLESTRING},
    {"T61", 3, V_ASN1_T61STRING},
    {"T61STRING", 9, V_ASN1_T61STRING},
    {"TELETEXSTRING", 13, V_ASN1_T61STRING},
    {"GeneralString", 13, V_ASN1_GENERALSTRING},
    {"GENSTR", 6, V_ASN1_GENERALSTRING},
    {"NUMERIC", 7, V_ASN1_NUMERICSTRING},
    {"NUMERICSTRING", 13, V_ASN1_NUMERICSTRING},
    {"SEQUENCE", 8, V_ASN1_SEQUENCE},
    {"SEQ", 3, V_ASN1_SEQUENCE},
    {"SET", 3, V_ASN1_SET},
    {"EXP", 3, ASN1_GEN_FLAG_EXP},
    {"EXPLICIT", 8, ASN1_GEN_FLAG_EXP},
    {"IMP", 3, ASN1_GEN_FLAG_IMP},
    {"IMPLICIT", 8, ASN1_GEN_FLAG_IMP},
    {"OCTWRAP", 7, ASN1_GEN_FLAG_OCTWRAP},
    {"SEQWRAP", 7, ASN1_GEN_FLAG_SEQWRAP},
    {"SETWRAP", 7, ASN1_GEN_FLAG_SETWRAP},
    {"BITWRAP", 7, ASN1_GEN_FLAG_BITWRAP},
    {"FORM", 4, ASN1_GEN_FLAG_FORMAT},
    {"FORMAT", 6, ASN1_GEN_FLAG_FORMAT},
};

// The code of the keyword of len bytes (-1: up to the terminator), or -1.
int asn1_str2tag(const char *text, int len) {
    const size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    for (const Keyword &k : tnst) {
        // Equal lengths are required first, so a keyword matches as a whole: INT is not taken for
        // the start of INTEGER, nor the other way round.
        if (static_cast<size_t>(k.len) == n && KOVREL_str_compare_nocase_n(k.name, text, n) == 0) {
            return k.code;
        }
    }
    return -1;
}

// One name of the list: its type's bit or-ed into the mask.
int mask_cb(const char *elem, int len, void *arg) {
    auto *mask = static_cast<unsigned long *>(arg);
    // Returning 0 ends the list and makes ASN1_str2mask fail, so an element without text spoils
    // the whole mask.
    if (elem == nullptr) {
        return 0;
    }
    // DIR covers several string types and so has no tag of its own in the table. Unlike the
    // table's keywords it must be in capitals.
    if (len == 3 && std::strncmp(elem, "DIR", 3) == 0) {
        *mask |= B_ASN1_DIRECTORYSTRING;
        return 1;
    }
    const int tag = asn1_str2tag(elem, len);
    // Modifiers such as EXP share the table with the types but say nothing about a string type.
    if (tag == -1 || (tag & ASN1_GEN_FLAG) != 0) {
        return 0;
    }
    const unsigned long bit = ASN1_tag2bit(tag);
    // A type that has no mask bit is refused, not passed over, so a mask never silently lacks a
    // name from its list.
    if (bit == 0) {
        return 0;
    }
    *mask |= bit;
    return 1;
}

// ---- Generation ------------------------------------------------------------

enum Format {
    // The format says how the text of the value is read. HEX is accepted for BIT STRING and OCTET
    // STRING, BITLIST for BIT STRING alone and UTF8 for the character strings; other values that
    // look at the format want ASCII, while NULL, SEQUENCE and SET ignore it.
    ASN1_GEN_FORMAT_ASCII = 1,
    ASN1_GEN_FORMAT_UTF8 = 2,
    ASN1_GEN_FORMAT_HEX = 3,
    ASN1_GEN_FORMAT_BITLIST = 4
};

constexpr int ASN1_FLAG_EXP_MAX = 20;   // pushed tags of one element
constexpr int ASN1_GEN_MAX_DEPTH = 50;  // SEQUENCE and SET nesting

// One header to be put around the value, from EXP or one of the WRAP modifiers.
struct tag_exp_type {
    int exp_tag;
    int exp_class;
    int exp_constructed;
    int exp_pad;  // one 0x00 byte after the header (BIT STRING unused bits)
    int exp_len;  // content length, filled when the sizes are worked out
};

// What the modifiers of one text said, and its type with its value.
struct tag_exp_arg {
    // The implicit tag still waiting for something to retag. None is written as -1, since 0 is a
    // valid tag number.
    int imp_tag = -1;
    int imp_class = -1;
    int utype = 0;
    int format = ASN1_GEN_FORMAT_ASCII;
    // Points into the text being parsed and is not owned, so that text has to outlive this struct.
    const char *str = nullptr;
    // Kept in the order of the text, which makes entry 0 the outermost wrapper.
    tag_exp_type exp_list[ASN1_FLAG_EXP_MAX] = {};
    int exp_count = 0;
};

// Tag number and class letter ("3", "2A", "1U", "0C", "4P").
bool parse_tagging(const char *vstart, int vlen, int *ptag, int *pclass) {
    if (vstart == nullptr) {
        return false;
    }
    char *eptr = nullptr;
    // The element is not terminated at vlen, so strtoul sees the rest of the whole text. A stop
    // beyond the element's end means that the number was not read from this element.
    const unsigned long num = std::strtoul(vstart, &eptr, 10);
    if (*eptr != '\0' && eptr > vstart + vlen) {
        return false;
    }
    // The number as an int: what reads negative ("-1", or past the int
    // range) is refused.  Past 32 bits it reads as all ones, as it does
    // where unsigned long has 32 bits.
    const int tag_num = num > UINT_MAX ? -1 : static_cast<int>(num);
    if (tag_num < 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_NUMBER);
        return false;
    }
    *ptag = tag_num;
    // What follows the number names the class. For "2A" vlen is 2 and one digit was read, so rest
    // is 1 and the letter A selects the application class; for "3" rest is 0 and the tag is
    // context-specific.
    const int rest = vlen - static_cast<int>(eptr - vstart);
    if (rest > 0) {
        switch (*eptr) {
        case 'U':
            *pclass = V_ASN1_UNIVERSAL;
            break;
        case 'A':
            *pclass = V_ASN1_APPLICATION;
            break;
        case 'P':
            *pclass = V_ASN1_PRIVATE;
            break;
        case 'C':
            *pclass = V_ASN1_CONTEXT_SPECIFIC;
            break;
        default:
            KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_INVALID_MODIFIER, "Char=%c", *eptr);
            return false;
        }
    } else {
        *pclass = V_ASN1_CONTEXT_SPECIFIC;
    }
    return true;
}

// Adds a wrapper inside those already listed. With imp_ok false, as for EXP, a waiting implicit
// tag is an error; the WRAP modifiers let it replace their own tag. In "IMP:0,OCTWRAP,INT:5" the
// octet string gets context tag 0, the waiting tag is used up, and the integer keeps its own.
bool append_exp(tag_exp_arg *arg, int tag, int xclass, int constructed, int pad, bool imp_ok) {
    if (arg->imp_tag != -1 && !imp_ok) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_IMPLICIT_TAG);
        return false;
    }
    // The list has a fixed size, so the twenty-first wrapper is refused before anything is
    // written.
    if (arg->exp_count == ASN1_FLAG_EXP_MAX) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_DEPTH_EXCEEDED);
        return false;
    }
    tag_exp_type &t = arg->exp_list[arg->exp_count++];
    // A pending implicit tag retags the wrapper.
    if (arg->imp_tag != -1) {
        t.exp_tag = arg->imp_tag;
        t.exp_class = arg->imp_class;
        arg->imp_tag = -1;
        arg->imp_class = -1;
    } else {
        t.exp_tag = tag;
        t.exp_class = xclass;
    }
    // These follow the kind of wrapper even when its tag was replaced, since retagging does not
    // change the content: a retagged BITWRAP still needs its leading zero byte.
    t.exp_constructed = constructed;
    t.exp_pad = pad;
    return true;
}

// One comma-separated element: 1 for a modifier (go on), 0 for the type
// (the list ends), -1 on failure.
int asn1_cb(const char *elem, int len, void *bitstr) {
    auto *arg = static_cast<tag_exp_arg *>(bitstr);
    if (elem == nullptr) {
        return -1;
    }
    const char *vstart = nullptr;
    int vlen = 0;
    // Only the first colon separates keyword and value, so "OCT:01:02" gives OCT with "01:02".
    // From here on len is the length of the keyword alone.
    for (int i = 0; i < len; ++i) {
        if (elem[i] == ':') {
            vstart = elem + i + 1;
            vlen = len - (i + 1);
            len = i;
            break;
        }
    }
    const int utype = asn1_str2tag(elem, len);
    if (utype == -1) {
        KVRL_RAISE_DATA(ERR_LIB_ASN1, ASN1_R_UNKNOWN_TAG, "tag=%s", elem);
        return -1;
    }
    if ((utype & ASN1_GEN_FLAG) == 0) {
        // A type: its value runs to the end of the whole text.
        arg->utype = utype;
        // No length is kept, so commas belong to the value: "UTF8:a,b" has the value "a,b". This
        // is why modifiers have to stand before the type.
        arg->str = vstart;
        // A type may lack a value only where the whole text ends with it: "NULL" passes,
        // "NULL,INT:1" does not.
        if (vstart == nullptr && elem[len] != '\0') {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_MISSING_VALUE);
            return -1;
        }
        return 0;
    }
    int tag = 0, xclass = 0;
    switch (utype) {
    case ASN1_GEN_FLAG_IMP:
        // There is room for one waiting tag. "IMP:0,IMP:1,INT:5" is refused, while a WRAP modifier
        // between the two would use up the first.
        if (arg->imp_tag != -1) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_ILLEGAL_NESTED_TAGGING);
            return -1;
        }
        if (!parse_tagging(vstart, vlen, &arg->imp_tag, &arg->imp_class)) {
            // parse_tagging can store the number before it refuses the class letter, so the mark
            // for no tag is put back.
            arg->imp_tag = -1;
            return -1;
        }
        break;
    case ASN1_GEN_FLAG_EXP:
        // An explicit tag is always constructed, because its content is a complete inner element.
        if (!parse_tagging(vstart, vlen, &tag, &xclass) || !append_exp(arg, tag, xclass, 1, 0, false)) {
            return -1;
        }
        break;
    case ASN1_GEN_FLAG_SEQWRAP:
        if (!append_exp(arg, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL, 1, 0, true)) {
            return -1;
        }
        break;
    case ASN1_GEN_FLAG_SETWRAP:
        if (!append_exp(arg, V_ASN1_SET, V_ASN1_UNIVERSAL, 1, 0, true)) {
            return -1;
        }
        break;
    case ASN1_GEN_FLAG_BITWRAP:
        // A BIT STRING begins its content with the count of unused bits. The pad adds that byte as
        // zero, as the wrapped DER is whole bytes.
        if (!append_exp(arg, V_ASN1_BIT_STRING, V_ASN1_UNIVERSAL, 0, 1, true)) {
            return -1;
        }
        break;
    case ASN1_GEN_FLAG_OCTWRAP:
        if (!append_exp(arg, V_ASN1_OCTET_STRING, V_ASN1_UNIVERSAL, 0, 0, true)) {
            return -1;
        }
        break;
    case ASN1_GEN_FLAG_FORMAT:
        if (vstart == nullptr) {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_FORMAT);
            return -1;
        }
        // The text goes on after this element, so only the leading letters are compared. Letter
        // case counts here, unlike in the keywords.
        if (std::strncmp(vstart, "ASCII", 5) == 0) {
            arg->format = ASN1_GEN_FORMAT_ASCII;
        } else if (std::strncmp(vstart, "UTF8", 4) == 0) {
            arg->format = ASN1_GEN_FORMAT_UTF8;
        } else if (std::strncmp(vstart, "HEX", 3) == 0) {
            arg->format = ASN1_GEN_FORMAT_HEX;
        } else if (std::strncmp(vstart, "BITLIST", 7) == 0) {
            arg->format = ASN1_GEN_FORMAT_BITLIST;
        } else {
            KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_UNKNOWN_FORMAT);
            return -1;
        }
        break;
    default:
        return -1;
    }
    return 1;
}

// One bit number of a BITLIST value.
int bitstr_cb(const char *elem, int len, void *bitstr) {
    if (elem == nullptr) {
        return 0;
    }
    // strtoul accepts a minus sign and would turn "-1" into a huge positive number, so the sign is
    // caught before the conversion.
    if (*elem == '-') {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_NUMBER);
        return 0;
    }
    // Also keeps out the blanks and the plus sign that strtoul would skip.
    if (*elem < '0' || *elem > '9') {
        return 0;
    }
    char *eptr = nullptr;
    const unsigned long bitnum = std::strtoul(elem, &eptr, 10);
    // The digits have to fill the element: "3x" is refused instead of being read as 3.
    if (*eptr != '\0' && eptr != elem + len) {
        return 0;
    }
    // The bit number is an int: one beyond it (negative when read into a
    // 32-bit long) is refused, never cut down to its low bits, which would
    // set some other bit.
    if (bitnum > static_cast<unsigned long>(INT_MAX)) {
        KVRL_RAISE(ERR_LIB_ASN1, ASN1_R_INVALID_NUMBER);
        return 0;
    }
    // Bit 0 is the highest bit of the first byte, so the list "1,5" sets 0x40 and 0x04 and gives
    // the byte 0x44.
    if (ASN1_BIT_STRING_set_bit(static_cast<ASN1_BIT_STRING *>(bitstr), static_cast<int>(bitnum), 1) == 0) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return 0;
    }
    return 1;
}

// Selects the types whose text primitive converts through ASN1_mbstring_copy. Other types that
// reach its default case are refused as unsupported.
bool is_string_type(int utype) {
    switch (utype) {
    case V_ASN1_IA5STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UTF8STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_GENERALSTRING:
    case V_ASN1_NUMERICSTRING:
        return true;
    default:
        return false;
    }
}

// The primitive value of utype from its text.
ASN1_TYPE *primitive(const char *str, int format, int utype) {
    // A type without a value is treated as one with empty text, which is what NULL requires and
    // what gives "OCT" an empty string.
    if (str == nullptr) {
        str = "";
    }
    kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> atmp(ASN1_TYPE_new());
    if (atmp == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_ASN1_LIB);
        return nullptr;
    }
    // The refusals below go through this helper, so that the error also carries the text that was
    // not accepted.
    auto bad = [str](int reason) -> ASN1_TYPE * {
        if (reason != 0) {
            KVRL_RAISE(ERR_LIB_ASN1, reason);
        }
        ERR_append_data(2, "string=", str);
        return nullptr;
    };
    ASN1_TYPE *t = atmp.get();
    switch (utype) {
    case V_ASN1_NULL:
        if (*str != '\0') {
            return bad(ASN1_R_ILLEGAL_NULL_VALUE);
        }
        break;
    case V_ASN1_BOOLEAN: {
        if (format != ASN1_GEN_FORMAT_ASCII) {
            return bad(ASN1_R_NOT_ASCII_FORMAT);
        }
        // The boolean reader takes a configuration line, so the text is dressed up as one with
        // only its value set. It accepts words such as TRUE or no.
        CONF_VALUE vtmp{nullptr, nullptr, const_cast<char *>(str)};
        int b = 0;
        if (X509V3_get_value_bool(&vtmp, &b) == 0) {
            return bad(ASN1_R_ILLEGAL_BOOLEAN);
        }
        t->value.boolean = b;
        break;
    }
    case V_ASN1_INTEGER:
    case V_ASN1_ENUMERATED:
        if (format != ASN1_GEN_FORMAT_ASCII) {
            return bad(ASN1_R_INTEGER_NOT_ASCII_FORMAT);
        }
        if ((t->value.integer = s2i_ASN1_INTEGER(nullptr, str)) == nullptr) {
            return bad(ASN1_R_ILLEGAL_INTEGER);
        }
        if (utype == V_ASN1_ENUMERATED) {
            // The reader makes an INTEGER. Its type is changed to ENUMERATED while the sign bit,
            // which is kept in the same field, is carried over; without it -5 would become 5.
            t->value.integer->type = V_ASN1_ENUMERATED | (t->value.integer->type & V_ASN1_NEG);
        }
        break;
    case V_ASN1_OBJECT:
        if (format != ASN1_GEN_FORMAT_ASCII) {
            return bad(ASN1_R_OBJECT_NOT_ASCII_FORMAT);
        }
        // The 0 allows registered names as well as dotted numbers.
        if ((t->value.object = OBJ_txt2obj(str, 0)) == nullptr) {
            return bad(ASN1_R_ILLEGAL_OBJECT);
        }
        break;
    case V_ASN1_UTCTIME:
    case V_ASN1_GENERALIZEDTIME:
        if (format != ASN1_GEN_FORMAT_ASCII) {
            return bad(ASN1_R_TIME_NOT_ASCII_FORMAT);
        }
        if ((t->value.asn1_string = ASN1_STRING_type_new(utype)) == nullptr ||
            ASN1_STRING_set1_text(t->value.asn1_string, str) == 0) {
            return bad(ERR_R_ASN1_LIB);
        }
        // Storing the text does not test it, so its form as a time is checked afterwards.
        if (ASN1_TIME_check(t->value.asn1_string) == 0) {
            return bad(ASN1_R_ILLEGAL_TIME_VALUE);
        }
        break;
    case V_ASN1_BIT_STRING:
    case V_ASN1_OCTET_STRING:
        if ((t->value.asn1_string = ASN1_STRING_type_new(utype)) == nullptr) {
            return bad(ERR_R_ASN1_LIB);
        }
        // The two formats read the same text differently: "01:02" is the two bytes 01 02 as HEX,
        // but five characters as ASCII.
        if (format == ASN1_GEN_FORMAT_HEX || format == ASN1_GEN_FORMAT_ASCII) {
            long rdlen = 0;
            kvrl::OwnedBlock<> rdata;
            const unsigned char *bytes = reinterpret_cast<const unsigned char *>(str);
            if (format == ASN1_GEN_FORMAT_HEX) {
                rdata.reset(KOVREL_hex_to_buffer(str, &rdlen));
                if (rdata == nullptr) {
                    return bad(ASN1_R_ILLEGAL_HEX);
                }
                // bytes points either into the decoded buffer, owned by rdata, or into str. Both
                // setters copy, so the buffer may go at the end of this block.
                bytes = rdata.get();
            } else {
                rdlen = static_cast<long>(std::strlen(str));
            }
            // A BIT STRING of whole bytes: no unused bits.
            const int ok = utype == V_ASN1_BIT_STRING
                               ? ASN1_BIT_STRING_set1(t->value.bit_string, bytes, static_cast<size_t>(rdlen), 0)
                               : ASN1_STRING_set1_data(t->value.asn1_string, bytes, static_cast<int>(rdlen));
            if (ok == 0) {
                return bad(ERR_R_ASN1_LIB);
            }
        } else if (format == ASN1_GEN_FORMAT_BITLIST && utype == V_ASN1_BIT_STRING) {
            if (CONF_parse_list(str, ',', 1, bitstr_cb, t->value.bit_string) <= 0) {
                return bad(ASN1_R_LIST_ERROR);
            }
        } else {
            return bad(ASN1_R_ILLEGAL_BITSTRING_FORMAT);
        }
        break;
    default:
        if (!is_string_type(utype)) {
            return bad(ASN1_R_UNSUPPORTED_TYPE);
        }
        int inform;
        if (format == ASN1_GEN_FORMAT_ASCII) {
            inform = MBSTRING_ASC;
        } else if (format == ASN1_GEN_FORMAT_UTF8) {
            inform = MBSTRING_UTF8;
        } else {
            return bad(ASN1_R_ILLEGAL_FORMAT);
        }
        // The length -1 means up to the terminator. The mask holds just the one wanted type, so
        // text that does not fit it fails instead of ending up in a wider type: "a@b" is no
        // PRINTABLESTRING.
        if (ASN1_mbstring_copy(&t->value.asn1_string, reinterpret_cast<const unsigned char *>(str), -1, inform,
                               ASN1_tag2bit(utype)) <= 0) {
            return bad(ERR_R_ASN1_LIB);
        }
        break;
    }
    t->type = utype;
    return atmp.release();
}

// Declared ahead because multi and asn1_str2type call each other: each nested section is one more
// round of recursion.
ASN1_TYPE *asn1_str2type(const char *str, X509V3_CTX *cnf, int depth, int *perr);

void free_type(void *t) { ASN1_TYPE_free(static_cast<ASN1_TYPE *>(t)); }

// A SEQUENCE or SET of the values of the section's lines.
ASN1_TYPE *multi(int utype, const char *section, X509V3_CTX *cnf, int depth, int *perr) {
    kvrl::Owned<KOVREL_SK, KOVREL_sk_release> sk(KOVREL_sk_create());
    if (sk == nullptr) {
        return nullptr;
    }
    // Declared after sk and so destroyed before it, which frees the values while the stack still
    // lists them. This also happens on success, when the DER already holds their contents.
    struct Members {
        KOVREL_SK *sk;
        ~Members() {
            for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
                free_type(KOVREL_sk_get(sk, i));
            }
        }
    } members{sk.get()};
    // Without a section name the result is an empty SEQUENCE or SET.
    if (section != nullptr) {
        KOVREL_SK *sect = X509V3_get_section(cnf, section);
        if (sect == nullptr) {
            return nullptr;
        }
        bool ok = true;
        for (int i = 0; ok && i < KOVREL_sk_count(sect); ++i) {
            const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(sect, i));
            // Only the value of a line is used; its name does not matter. The members are read in
            // the order of the lines.
            ASN1_TYPE *typ = asn1_str2type(v->value, cnf, depth + 1, perr);
            ok = typ != nullptr && KOVREL_sk_append(sk.get(), typ) != 0;
            // A value that was not appended is unknown to Members and has to be freed here. The
            // loop then stops, so the reason left in perr is not overwritten by a later member.
            if (!ok) {
                ASN1_TYPE_free(typ);
            }
        }
        // The section is given back on success and on failure alike, before the result is looked
        // at.
        X509V3_section_free(cnf, sect);
        if (!ok) {
            return nullptr;
        }
    }
    unsigned char *der = nullptr;
    // A SET is written with its members sorted by their encoding, as DER asks, while a SEQUENCE
    // keeps the order of the section.
    const int derlen = utype == V_ASN1_SET ? i2d_ASN1_SET_ANY(sk.get(), &der) : i2d_ASN1_SEQUENCE_ANY(sk.get(), &der);
    if (derlen < 0) {
        KVRL_FREE(der);
        return nullptr;
    }
    kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> ret(ASN1_TYPE_new());
    ASN1_STRING *s = ret != nullptr ? ASN1_STRING_type_new(utype) : nullptr;
    if (s == nullptr) {
        KVRL_FREE(der);
        return nullptr;
    }
    // The string takes over der, so it must not be freed after this. For these two types the
    // string holds the complete encoding, header included.
    ASN1_STRING_set0(s, der, derlen);
    ret->type = utype;
    ret->value.asn1_string = s;
    return ret.release();
}

ASN1_TYPE *asn1_str2type(const char *str, X509V3_CTX *cnf, int depth, int *perr) {
    *perr = 0;
    if (str == nullptr) {
        *perr = ASN1_R_UNKNOWN_TAG;
        return nullptr;
    }
    tag_exp_arg tags;
    // The list stops at the first result that is not positive, and asn1_cb gives 0 only for a
    // type. A text of nothing but modifiers, such as "EXP:1", ends with 1 and is therefore refused
    // like a failed element.
    if (CONF_parse_list(str, ',', 1, asn1_cb, &tags) != 0) {
        *perr = ASN1_R_UNKNOWN_TAG;
        return nullptr;
    }
    kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> ret;
    if (tags.utype == V_ASN1_SEQUENCE || tags.utype == V_ASN1_SET) {
        if (cnf == nullptr) {
            *perr = ASN1_R_SEQUENCE_OR_SET_NEEDS_CONFIG;
            return nullptr;
        }
        // A section can name itself as a member, directly or through others. The limit ends such a
        // chain, which would otherwise recurse without end.
        if (depth >= ASN1_GEN_MAX_DEPTH) {
            *perr = ASN1_R_ILLEGAL_NESTED_TAGGING;
            return nullptr;
        }
        ret.reset(multi(tags.utype, tags.str, cnf, depth, perr));
    } else {
        ret.reset(primitive(tags.str, tags.format, tags.utype));
    }
    if (ret == nullptr) {
        return nullptr;
    }
    // With no tags to apply the value is returned directly, without a trip through DER.
    if (tags.imp_tag == -1 && tags.exp_count == 0) {
        return ret.release();
    }
    // The value's DER, retagged and wrapped.
    unsigned char *orig = nullptr;
    int cpy_len = i2d_ASN1_TYPE(ret.get(), &orig);
    ret.reset();
    if (cpy_len <= 0) {
        KVRL_FREE(orig);
        return nullptr;
    }
    // Frees the first encoding on every later return. cpy_start points into it, so it has to stay
    // until the final copy.
    const kvrl::OwnedBlock<> orig_guard(orig);
    const unsigned char *cpy_start = orig;
    int len;
    int hdr_constructed = 0;
    long hdr_len = 0;
    if (tags.imp_tag != -1) {
        int hdr_tag = 0, hdr_class = 0;
        // An implicit tag replaces the value's own header, so that header is read and stepped
        // over. "IMP:0,OCT:ab" starts as 04 02 61 62; cpy_start moves to 61, cpy_len drops from 4
        // to 2, and the result is 80 02 61 62.
        const int r = ASN1_get_object(&cpy_start, &hdr_len, &hdr_tag, &hdr_class, cpy_len);
        // This bit marks a header that could not be read.
        if ((r & 0x80) != 0) {
            return nullptr;
        }
        cpy_len -= static_cast<int>(cpy_start - orig);
        if ((r & 0x1) != 0) {
            hdr_constructed = 2;  // indefinite length stays so
            hdr_len = 0;
        } else {
            // The constructed bit is taken from the old header, so a retagged SEQUENCE is still
            // marked as holding elements.
            hdr_constructed = r & V_ASN1_CONSTRUCTED;
        }
        len = ASN1_object_size(0, static_cast<int>(hdr_len), tags.imp_tag);
        if (len <= 0) {
            return nullptr;
        }
    } else {
        len = cpy_len;
    }
    // Sizes are worked out from the inside, because each length includes the headers within it.
    // For "EXP:1,OCTWRAP,INT:5" the integer takes 3 bytes, the octet string has content length 3
    // and size 5, and the explicit tag has content length 5 and size 7: A1 05 04 03 02 01 05.
    for (int i = tags.exp_count - 1; i >= 0; --i) {
        tag_exp_type &t = tags.exp_list[i];
        // The pad byte belongs to the content, so it is counted before the length is stored:
        // BITWRAP around 3 bytes has content length 4.
        len += t.exp_pad;
        t.exp_len = len;
        len = ASN1_object_size(0, len, t.exp_tag);
        // A size that does not fit an int is not positive and ends the work before anything is
        // allocated.
        if (len <= 0) {
            return nullptr;
        }
    }
    kvrl::OwnedBlock<> new_der(static_cast<unsigned char *>(KVRL_MALLOC(static_cast<size_t>(len))));
    if (new_der == nullptr) {
        return nullptr;
    }
    unsigned char *p = new_der.get();
    // The headers go out from the outermost inwards, against the direction in which the sizes were
    // found, so that p ends where the value begins.
    for (int i = 0; i < tags.exp_count; ++i) {
        const tag_exp_type &t = tags.exp_list[i];
        ASN1_put_object(&p, t.exp_constructed, t.exp_len, t.exp_tag, t.exp_class);
        if (t.exp_pad != 0) {
            *p++ = 0;
        }
    }
    if (tags.imp_tag != -1) {
        // A universal SEQUENCE or SET must be constructed, so the bit is forced even when the
        // value was primitive: "IMP:16U,OCT:" gives a header that starts with 30, not 10.
        if (tags.imp_class == V_ASN1_UNIVERSAL && (tags.imp_tag == V_ASN1_SEQUENCE || tags.imp_tag == V_ASN1_SET)) {
            hdr_constructed = V_ASN1_CONSTRUCTED;
        }
        ASN1_put_object(&p, hdr_constructed, static_cast<int>(hdr_len), tags.imp_tag, tags.imp_class);
    }
    // With an implicit tag this copies only the content, since the old header was stepped over;
    // otherwise it is the value's whole DER.
    std::memcpy(p, cpy_start, static_cast<size_t>(cpy_len));
    const unsigned char *cp = new_der.get();
    // Reading the bytes back builds the returned value on its own storage, so both buffers can be
    // freed on return.
    return d2i_ASN1_TYPE(nullptr, &cp, len);
}

}  // namespace

extern "C" ASN1_TYPE *ASN1_generate_v3(const char *str, X509V3_CTX *cnf) {
    int err = 0;
    ASN1_TYPE *ret = asn1_str2type(str, cnf, 0, &err);
    // Only the checks in asn1_str2type itself set a reason. A failure while the value is being
    // made leaves 0, and nothing is added to the error here.
    if (err != 0) {
        KVRL_RAISE(ERR_LIB_ASN1, err);
    }
    return ret;
}

extern "C" ASN1_TYPE *ASN1_generate_nconf(const char *str, CONF *nconf) {
    // Plain values need no configuration and still work. SEQUENCE and SET are refused, since their
    // members come from sections.
    if (nconf == nullptr) {
        return ASN1_generate_v3(str, nullptr);
    }
    // Lives only for this call; the members are all read before ASN1_generate_v3 returns.
    X509V3_CTX cnf{};
    X509V3_set_nconf(&cnf, nconf);
    return ASN1_generate_v3(str, &cnf);
}

extern "C" int ASN1_str2mask(const char *str, unsigned long *pmask) {
    if (str == nullptr || pmask == nullptr) {
        return 0;
    }
    *pmask = 0;
    // Names are separated by a bar, as in "DIR|IA5". When a name is refused the result is 0, but
    // the mask may already hold the bits of the names before it, so it counts only after a result
    // of 1.
    return CONF_parse_list(str, '|', 1, mask_cb, pmask) > 0 ? 1 : 0;
}
