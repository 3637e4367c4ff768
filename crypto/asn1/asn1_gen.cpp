// The keywords of the text language that describes ASN.1 values in
// configuration files (a type, or a modifier for tagging, wrapping and the
// value's format), and the string-type mask made from a list of them.
#include <kovrel/asn1.h>
#include <kovrel/conf.h>

#include <cstring>

namespace {

// Codes with this bit are modifiers; the others are universal tags.
constexpr int kGenFlag = 0x10000;

struct Keyword {
    const char *name;
    int code;
};

// Searched in this order, letter case aside.
constexpr Keyword kKeywords[] = {
    {"BOOL", V_ASN1_BOOLEAN},
    {"BOOLEAN", V_ASN1_BOOLEAN},
    {"NULL", V_ASN1_NULL},
    {"INT", V_ASN1_INTEGER},
    {"INTEGER", V_ASN1_INTEGER},
    {"ENUM", V_ASN1_ENUMERATED},
    {"ENUMERATED", V_ASN1_ENUMERATED},
    {"OID", V_ASN1_OBJECT},
    {"OBJECT", V_ASN1_OBJECT},
    {"UTCTIME", V_ASN1_UTCTIME},
    {"UTC", V_ASN1_UTCTIME},
    {"GENERALIZEDTIME", V_ASN1_GENERALIZEDTIME},
    {"GENTIME", V_ASN1_GENERALIZEDTIME},
    {"OCT", V_ASN1_OCTET_STRING},
    {"OCTETSTRING", V_ASN1_OCTET_STRING},
    {"BITSTR", V_ASN1_BIT_STRING},
    {"BITSTRING", V_ASN1_BIT_STRING},
    {"UNIVERSALSTRING", V_ASN1_UNIVERSALSTRING},
    {"UNIV", V_ASN1_UNIVERSALSTRING},
    {"IA5", V_ASN1_IA5STRING},
    {"IA5STRING", V_ASN1_IA5STRING},
    {"UTF8", V_ASN1_UTF8STRING},
    {"UTF8String", V_ASN1_UTF8STRING},
    {"BMP", V_ASN1_BMPSTRING},
    {"BMPSTRING", V_ASN1_BMPSTRING},
    {"VISIBLESTRING", V_ASN1_VISIBLESTRING},
    {"VISIBLE", V_ASN1_VISIBLESTRING},
    {"PRINTABLESTRING", V_ASN1_PRINTABLESTRING},
    {"PRINTABLE", V_ASN1_PRINTABLESTRING},
    {"T61", V_ASN1_T61STRING},
    {"T61STRING", V_ASN1_T61STRING},
    {"TELETEXSTRING", V_ASN1_T61STRING},
    {"GeneralString", V_ASN1_GENERALSTRING},
    {"GENSTR", V_ASN1_GENERALSTRING},
    {"NUMERIC", V_ASN1_NUMERICSTRING},
    {"NUMERICSTRING", V_ASN1_NUMERICSTRING},
    {"SEQUENCE", V_ASN1_SEQUENCE},
    {"SEQ", V_ASN1_SEQUENCE},
    {"SET", V_ASN1_SET},
    {"EXP", kGenFlag | 2},
    {"EXPLICIT", kGenFlag | 2},
    {"IMP", kGenFlag | 1},
    {"IMPLICIT", kGenFlag | 1},
    {"OCTWRAP", kGenFlag | 5},
    {"SEQWRAP", kGenFlag | 6},
    {"SETWRAP", kGenFlag | 7},
    {"BITWRAP", kGenFlag | 4},
    {"FORM", kGenFlag | 8},
    {"FORMAT", kGenFlag | 8},
};

// The code of the keyword of len bytes (-1: up to the terminator), or -1.
int str2tag(const char *text, int len) {
    const size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
    for (const Keyword &k : kKeywords) {
        if (std::strlen(k.name) == n && KOVREL_str_compare_nocase_n(k.name, text, n) == 0) {
            return k.code;
        }
    }
    return -1;
}

// One name of the list: its type's bit or-ed into the mask.
int mask_cb(const char *elem, int len, void *arg) {
    auto *mask = static_cast<unsigned long *>(arg);
    if (elem == nullptr) {
        return 0;
    }
    if (len == 3 && std::strncmp(elem, "DIR", 3) == 0) {
        *mask |= B_ASN1_DIRECTORYSTRING;
        return 1;
    }
    const int tag = str2tag(elem, len);
    if (tag == -1 || (tag & kGenFlag) != 0) {
        return 0;
    }
    const unsigned long bit = ASN1_tag2bit(tag);
    if (bit == 0) {
        return 0;
    }
    *mask |= bit;
    return 1;
}

}  // namespace

extern "C" int ASN1_str2mask(const char *str, unsigned long *pmask) {
    if (str == nullptr || pmask == nullptr) {
        return 0;
    }
    *pmask = 0;
    return CONF_parse_list(str, '|', 1, mask_cb, pmask) > 0 ? 1 : 0;
}
