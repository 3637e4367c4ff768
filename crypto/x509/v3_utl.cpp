// The shared services of the extension layer: lists of name/value pairs
// and their readers, the comma list syntax, integer text, IP address text
// (RFC 4291 section 2.2 forms in, the full eight-group form out), hex
// dumps, names from configuration sections and the UTF8String text forms.
#include "internal/x509v3.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/err.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstdio>
#include <cstring>

namespace {

using OwnedText = kvrl::OwnedBlock<char>;

// KOVREL_sk_release_all hands over elements as void *, so the typed X509V3_conf_free needs this
// adapter; X509V3_parse_list uses it to drop a half-built list.
void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }

// The range from '\t' to '\r' also takes in line feed, vertical tab and form feed. Unlike isspace,
// the test does not depend on the locale and is defined for negative char values.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text between begin and end without white space at either end, as a
// new NUL-terminated copy (empty: an empty text); null when out of memory.
char *stripped(const char *begin, const char *end) {
    // Both loops compare the ends before they read, so a text of blanks shrinks to an empty range
    // and neither loop runs past the other end. Inner blanks stay: " a b " becomes "a b".
    while (begin < end && is_space(*begin)) {
        ++begin;
    }
    while (end > begin && is_space(end[-1])) {
        --end;
    }
    return KVRL_STRNDUP(begin, static_cast<size_t>(end - begin));
}

// Gives 0 to 15, or -1 for any other character including NUL. s2i_ASN1_INTEGER relies on that to
// refuse "0x" with nothing after it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Dotted-quad IPv4 text: four decimal numbers 0..255 without leading
// zeros and nothing else.
bool ipv4_from_text(unsigned char out[4], const char *in, size_t len) {
    // The numbers are stored as they are read, so a refused text may leave the first bytes of out
    // changed; out counts only when the result is true.
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= len || in[pos] != '.') {
                return false;
            }
            ++pos;
        }
        const size_t start = pos;
        unsigned value = 0;
        // Up to four digits are taken, one more than is allowed. That keeps value at 9999 or less,
        // so it cannot overflow, and still lets the check below see that "1234" is too long.
        while (pos < len && in[pos] >= '0' && in[pos] <= '9' && pos - start < 4) {
            value = value * 10 + static_cast<unsigned>(in[pos] - '0');
            ++pos;
        }
        const size_t digits = pos - start;
        // "0" passes as a single digit while "01" is refused. An empty part, as in "1..2.3", fails
        // on digits == 0, and "256" fails on value.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && in[start] == '0')) {
            return false;
        }
        out[part] = static_cast<unsigned char>(value);
    }
    return pos == len;
}

// IPv6 text (RFC 4291 section 2.2): groups of one to four hex digits, one
// "::" run of zero groups, an IPv4 tail in the last 32 bits.  The text is
// split at every ':' by the configuration list splitter; ipv6_cb takes the
// elements in order.
struct Ipv6Stat {
    // The groups are packed here without a gap for the zero run, and only the first total bytes
    // are set. For "1::2" it holds 00 01 00 02, with total 4, zero_pos 2 and zero_cnt 1.
    unsigned char tmp[16];
    int total = 0;      // bytes filled
    int zero_pos = -1;  // bytes filled before the zero run
    int zero_cnt = 0;   // empty elements
};

int ipv6_cb(const char *elem, int len, void *usr) {
    auto *s = static_cast<Ipv6Stat *>(usr);
    // With sixteen bytes filled any further element is one too many, even an empty one. As total
    // grows by 2 or 4 it stays even, so the two bytes of a group fit whenever this test passes.
    if (s->total == 16) {
        return 0;
    }
    if (len == 0) {
        // The first empty element fixes the place of the run; another is accepted only if no group
        // came in between. "1::2::3" fails at the second "::", where zero_pos is 2 and total is 4.
        if (s->zero_pos == -1) {
            s->zero_pos = s->total;
        } else if (s->zero_pos != s->total) {
            return 0;
        }
        ++s->zero_cnt;
    } else if (len <= 4) {
        // Leading zeros may be left out: "db8" gives 0x0db8, stored high byte first as 0d b8.
        unsigned v = 0;
        for (int i = 0; i < len; ++i) {
            const int h = hex_value(elem[i]);
            if (h < 0) {
                return 0;
            }
            v = v << 4 | static_cast<unsigned>(h);
        }
        s->tmp[s->total++] = static_cast<unsigned char>(v >> 8);
        s->tmp[s->total++] = static_cast<unsigned char>(v);
    } else {
        // An IPv4 tail: the last element, with room for its four bytes.
        if (s->total > 12 || elem[len] != '\0' || !ipv4_from_text(s->tmp + s->total, elem, static_cast<size_t>(len))) {
            // A NUL at elem[len] shows that no ':' follows, because elem points into the whole
            // text. An overlong group such as "12345" comes this way too and fails as IPv4 text.
            return 0;
        }
        s->total += 4;
    }
    return 1;
}

bool ipv6_from_text(unsigned char out[16], const char *in) {
    Ipv6Stat s;
    if (CONF_parse_list(in, ':', 0, ipv6_cb, &s) <= 0) {
        return false;
    }
    if (s.zero_pos == -1) {
        if (s.total != 16) {
            return false;
        }
        std::memcpy(out, s.tmp, 16);
        return true;
    }
    // The run has to stand for at least one group, so it cannot appear beside sixteen given bytes.
    // Splitting at ':' gives one empty element for "1::2", two for "::1" or "1::", and three for
    // "::".
    if (s.total == 16 || s.zero_cnt > 3) {
        return false;
    }
    if (s.zero_cnt == 3 && s.total > 0) {
        return false;  // only "::" alone has three empty elements
    }
    if (s.zero_cnt == 2 && s.zero_pos != 0 && s.zero_pos != s.total) {
        return false;  // a leading or trailing "::"
    }
    if (s.zero_cnt == 1 && (s.zero_pos == 0 || s.zero_pos == s.total)) {
        return false;  // a lone ':' at either end
    }
    // Puts the address together from the groups before the run, the zeros and the groups after it.
    // For "1::2" that is 2 bytes, 12 zeros and 2 bytes. A refused text never gets as far as
    // writing to out.
    std::memcpy(out, s.tmp, static_cast<size_t>(s.zero_pos));
    std::memset(out + s.zero_pos, 0, static_cast<size_t>(16 - s.total));
    std::memcpy(out + s.zero_pos + (16 - s.total), s.tmp + s.zero_pos, static_cast<size_t>(s.total - s.zero_pos));
    return true;
}

// The string takes a copy of the bytes, which matters because the callers pass arrays from their
// own stack. The caller owns the result.
ASN1_OCTET_STRING *octets(const unsigned char *p, int len) {
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> s(ASN1_OCTET_STRING_new());
    if (s == nullptr || ASN1_OCTET_STRING_set(s.get(), p, len) == 0) {
        return nullptr;
    }
    return s.release();
}

// Decimal below 128 significant bits, else "0x" and upper-case hex.
char *bignum_text(const BIGNUM *bn) {
    // The sign plays no part in the bit count: 2^127 - 1 has 127 bits and comes out in decimal,
    // 2^127 has 128 and comes out in hex.
    if (BN_num_bits(bn) < 128) {
        return BN_bn2dec(bn);
    }
    char *hex = BN_bn2hex(bn);
    if (hex == nullptr) {
        return nullptr;
    }
    OwnedText h(hex);
    const bool neg = hex[0] == '-';
    const char *digits = neg ? hex + 1 : hex;
    // BN_bn2hex puts the sign first, so it has to move in front of the "0x". For "-FF" there are 2
    // digits, and n is 6: "-0xFF" and its NUL.
    const size_t n = std::strlen(digits) + (neg ? 4 : 3);
    char *out = static_cast<char *>(KVRL_MALLOC(n));
    if (out != nullptr) {
        std::snprintf(out, n, "%s0x%s", neg ? "-" : "", digits);
    }
    return out;
}

// INTEGER and ENUMERATED differ only in the converter passed as to_bn. A null input returns null
// without raising an error; the other failures raise one. The caller frees the text.
char *integer_text(const ASN1_STRING *a, BIGNUM *(*to_bn)(const ASN1_STRING *, BIGNUM *)) {
    if (a == nullptr) {
        return nullptr;
    }
    kvrl::Owned<BIGNUM, BN_free> bn(to_bn(a, nullptr));
    if (bn == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    char *text = bignum_text(bn.get());
    if (text == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
    }
    return text;
}

}  // namespace

int x509v3_add_len_value(const char *name, const char *value, size_t vallen, KOVREL_SK **extlist) {
    if (extlist == nullptr) {
        return 0;
    }
    // A value may not hide a NUL inside its length.
    if (value != nullptr && vallen > 0 && std::memchr(value, 0, vallen) != nullptr) {
        return 0;
    }
    // Both texts are copied before the list is touched. A null name or value is no error and stays
    // null in the entry.
    OwnedText n(name != nullptr ? KVRL_STRDUP(name) : nullptr);
    OwnedText v(value != nullptr ? KVRL_STRNDUP(value, vallen) : nullptr);
    if ((name != nullptr && n == nullptr) || (value != nullptr && v == nullptr)) {
        return 0;
    }
    // made is set only when the list is created here. It reaches *extlist after everything else
    // has worked, so on failure the caller's pointer is unchanged and the new list is released.
    KOVREL_SK *made = nullptr;
    if (*extlist == nullptr && (made = KOVREL_sk_create()) == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
        return 0;
    }
    KOVREL_SK *list = made != nullptr ? made : *extlist;
    auto *vtmp = static_cast<CONF_VALUE *>(KVRL_ZALLOC(sizeof(CONF_VALUE)));
    if (vtmp == nullptr || KOVREL_sk_append(list, vtmp) == 0) {
        KVRL_FREE(vtmp);
        KOVREL_sk_release(made);
        return 0;
    }
    // The texts move in only after the append has worked. Until then n and v own them, so the
    // failure path above can free vtmp alone.
    vtmp->name = n.release();
    vtmp->value = v.release();
    if (made != nullptr) {
        *extlist = made;
    }
    return 1;
}

int kvrl_x509v3_add_len_value_uchar(const char *name, const unsigned char *value, size_t vallen, KOVREL_SK **extlist) {
    return x509v3_add_len_value(name, reinterpret_cast<const char *>(value), vallen, extlist);
}

// Matches cmp itself or cmp followed by a '.' suffix, so "email" and "email.1" both match "email"
// while "emails" gives 1. This lets a section repeat a key under numbered names.
int kvrl_v3_name_cmp(const char *name, const char *cmp) {
    const size_t len = std::strlen(cmp);
    const int ret = std::strncmp(name, cmp, len);
    if (ret != 0) {
        return ret;
    }
    const char c = name[len];
    return c == '\0' || c == '.' ? 0 : 1;
}

char *kvrl_ipaddr_to_asc(const unsigned char *p, int len) {
    // Eight groups of four digits, seven colons and the NUL make exactly 40.
    char buf[40];
    if (len == 4) {
        std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    } else if (len == 16) {
        size_t off = 0;
        for (int i = 0; i < 16; i += 2) {
            // "%X" drops the leading zeros of a group but no run is shortened, so 2001:db8::1
            // becomes "2001:DB8:0:0:0:0:0:1". off is where the next group overwrites the last NUL.
            off += static_cast<size_t>(std::snprintf(buf + off, sizeof buf - off, "%s%X", i > 0 ? ":" : "",
                                                     static_cast<unsigned>(p[i] << 8 | p[i + 1])));
        }
    } else {
        std::snprintf(buf, sizeof buf, "<invalid length=%d>", len);
    }
    return KVRL_STRDUP(buf);
}

int kvrl_x509v3_print_hex(BIO *out, const unsigned char *buf, size_t len) {
    if (len == 0) {
        return 1;
    }
    for (size_t i = 0; i < len; ++i) {
        // Holds ':' with two digits and the NUL. The bytes 0A FF come out as "0A:FF".
        char hex[4];
        std::snprintf(hex, sizeof hex, "%s%02X", i > 0 ? ":" : "", buf[i]);
        const int n = static_cast<int>(std::strlen(hex));
        if (BIO_write(out, hex, n) != n) {
            return 0;
        }
    }
    return 1;
}

extern "C" {

int X509V3_add_value(const char *name, const char *value, KOVREL_SK **extlist) {
    return x509v3_add_len_value(name, value, value != nullptr ? std::strlen(value) : 0, extlist);
}

int X509V3_add_value_uchar(const char *name, const unsigned char *value, KOVREL_SK **extlist) {
    return X509V3_add_value(name, reinterpret_cast<const char *>(value), extlist);
}

int X509V3_add_value_bool(const char *name, int asn1_bool, KOVREL_SK **extlist) {
    return X509V3_add_value(name, asn1_bool != 0 ? "TRUE" : "FALSE", extlist);
}

int X509V3_add_value_bool_nf(const char *name, int asn1_bool, KOVREL_SK **extlist) {
    // False adds no entry and still counts as success; X509V3_add_value_bool would write "FALSE".
    return asn1_bool != 0 ? X509V3_add_value(name, "TRUE", extlist) : 1;
}

int X509V3_add_value_int(const char *name, const ASN1_INTEGER *aint, KOVREL_SK **extlist) {
    // An absent integer adds nothing and is not an error.
    if (aint == nullptr) {
        return 1;
    }
    OwnedText text(i2s_ASN1_INTEGER(nullptr, aint));
    return text != nullptr ? X509V3_add_value(name, text.get(), extlist) : 0;
}

void X509V3_conf_free(CONF_VALUE *conf) {
    if (conf == nullptr) {
        return;
    }
    KVRL_FREE(conf->name);
    KVRL_FREE(conf->value);
    KVRL_FREE(conf->section);
    KVRL_FREE(conf);
}

KOVREL_SK *X509V3_parse_list(const char *line) {
    // No text has no copy to parse: refused rather than read.
    if (line == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    KOVREL_SK *values = nullptr;
    auto fail = [&](int reason) -> KOVREL_SK * {
        KVRL_RAISE(ERR_LIB_X509V3, reason);
        KOVREL_sk_release_all(values, free_conf_value);
        return nullptr;
    };
    // Only the first line of the text is parsed; whatever follows a CR or LF is ignored.
    size_t end_of_text = std::strcspn(line, "\r\n");
    const char *end = line + end_of_text;
    bool in_value = false;
    OwnedText name;
    const char *item = line;
    for (const char *p = line;; ++p) {
        const bool at_end = p == end;
        const char c = at_end ? '\0' : *p;
        // Outside a value ':' ends a name and ',' ends an entry without a value. Inside a value
        // ':' is ordinary text: "a:b:c, d" gives a with "b:c", then d with a null value.
        if (!in_value && (c == ':' || c == ',' || at_end)) {
            OwnedText text(stripped(item, p));
            if (text == nullptr) {
                return fail(ERR_R_CRYPTO_LIB);
            }
            // This also refuses an empty line and a trailing comma, since the end of the text
            // closes one more, empty, entry.
            if (text.get()[0] == '\0') {
                return fail(X509V3_R_INVALID_EMPTY_NAME);
            }
            if (c == ':') {
                name = std::move(text);
                in_value = true;
            } else if (X509V3_add_value(text.get(), nullptr, &values) == 0) {
                return fail(ERR_R_CRYPTO_LIB);
            }
            item = p + 1;
        } else if (in_value && (c == ',' || at_end)) {
            OwnedText text(stripped(item, p));
            if (text == nullptr) {
                return fail(ERR_R_CRYPTO_LIB);
            }
            if (text.get()[0] == '\0') {
                return fail(X509V3_R_INVALID_NULL_VALUE);
            }
            if (X509V3_add_value(name.get(), text.get(), &values) == 0) {
                return fail(ERR_R_CRYPTO_LIB);
            }
            in_value = false;
            item = p + 1;
        }
        if (at_end) {
            break;
        }
    }
    return values;
}

int X509V3_get_value_bool(const CONF_VALUE *value, int *asn1_bool) {
    static constexpr const char *kTrue[] = {"TRUE", "true", "Y", "y", "YES", "yes"};
    static constexpr const char *kFalse[] = {"FALSE", "false", "N", "n", "NO", "no"};
    const char *btmp = value->value;
    if (btmp != nullptr) {
        for (const char *t : kTrue) {
            if (std::strcmp(btmp, t) == 0) {
                *asn1_bool = 0xff;
                return 1;
            }
        }
        for (const char *f : kFalse) {
            if (std::strcmp(btmp, f) == 0) {
                *asn1_bool = 0;
                return 1;
            }
        }
    }
    // The spellings are matched exactly, so "True" is refused. On failure *asn1_bool is not
    // written, and a null name or value is reported as empty text.
    KVRL_RAISE_DATA(ERR_LIB_X509V3, X509V3_R_INVALID_BOOLEAN_STRING, "name=%s, value=%s",
                    value->name != nullptr ? value->name : "", btmp != nullptr ? btmp : "");
    return 0;
}

int X509V3_get_value_int(const CONF_VALUE *value, ASN1_INTEGER **aint) {
    // *aint must be null or an integer the caller owns, because success frees it. On failure it is
    // left alone, and the name and value are added to the error that s2i_ASN1_INTEGER raised.
    ASN1_INTEGER *itmp = s2i_ASN1_INTEGER(nullptr, value->value);
    if (itmp == nullptr) {
        ERR_append_data(4, "name=", value->name != nullptr ? value->name : "",
                        ", value=", value->value != nullptr ? value->value : "");
        return 0;
    }
    // A value read before (a key given twice) is replaced, not leaked.
    ASN1_INTEGER_free(*aint);
    *aint = itmp;
    return 1;
}

int X509V3_NAME_from_section(X509_NAME *nm, KOVREL_SK *dn_sk, unsigned long chtype) {
    if (nm == nullptr) {
        return 0;
    }
    // Entries are added in list order, and those added before a failure stay in nm.
    for (int i = 0; i < KOVREL_sk_count(dn_sk); ++i) {
        const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(dn_sk, i));
        const char *type = v->name;
        // Skip a leading "1." (or "1:", "1,") so that a section may list an
        // attribute several times.
        for (const char *p = type; *p != '\0'; ++p) {
            if (*p == ':' || *p == ',' || *p == '.') {
                if (p[1] != '\0') {
                    type = p + 1;
                }
                break;
            }
        }
        int mval = 0;
        // The '+' is looked for after the prefix is gone: "2.+OU" becomes "OU" with mval -1, which
        // asks for the entry to join the RDN before it instead of starting a new one.
        if (*type == '+') {
            mval = -1;
            ++type;
        }
        if (X509_NAME_add_entry_by_txt(nm, type, static_cast<int>(chtype),
                                       reinterpret_cast<const unsigned char *>(v->value), -1, -1, mval) == 0) {
            return 0;
        }
    }
    return 1;
}

char *i2s_ASN1_INTEGER(X509V3_EXT_METHOD *, const ASN1_INTEGER *a) { return integer_text(a, ASN1_INTEGER_to_BN); }

char *i2s_ASN1_ENUMERATED(X509V3_EXT_METHOD *, const ASN1_ENUMERATED *a) {
    return integer_text(a, ASN1_ENUMERATED_to_BN);
}

ASN1_INTEGER *s2i_ASN1_INTEGER(X509V3_EXT_METHOD *, const char *value) {
    if (value == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_VALUE);
        return nullptr;
    }
    kvrl::Owned<BIGNUM, BN_free> bn(BN_new());
    if (bn == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_BN_LIB);
        return nullptr;
    }
    const bool neg = value[0] == '-';
    if (neg) {
        ++value;
    }
    const bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    if (hex) {
        value += 2;
    }
    // The number readers take a sign of their own; after the one taken
    // here only digits may follow ("--1" and "0x-1" are not numbers).
    BIGNUM *raw = bn.get();
    // raw points at the number bn owns, so the readers fill it in place and bn stays the owner.
    const bool digit = hex ? hex_value(value[0]) >= 0 : value[0] >= '0' && value[0] <= '9';
    const int used = !digit ? 0 : hex ? BN_hex2bn(&raw, value) : BN_dec2bn(&raw, value);
    // used is the number of characters read, so trailing text is refused: "12ab" stops after 2 at
    // 'a'.
    if (used <= 0 || value[used] != '\0') {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_BN_DEC2BN_ERROR);
        return nullptr;
    }
    // "-0" gives plain zero.
    if (neg && !BN_is_zero(bn.get())) {
        BN_set_negative(bn.get(), 1);
    }
    ASN1_INTEGER *aint = BN_to_ASN1_INTEGER(bn.get(), nullptr);
    if (aint == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_BN_TO_ASN1_INTEGER_ERROR);
    }
    return aint;
}

int a2i_ipadd(unsigned char *ipout, const char *ipasc) {
    if (ipasc == nullptr) {
        return 0;
    }
    if (std::strchr(ipasc, ':') != nullptr) {
        return ipv6_from_text(ipout, ipasc) ? 16 : 0;
    }
    return ipv4_from_text(ipout, ipasc, std::strlen(ipasc)) ? 4 : 0;
}

ASN1_OCTET_STRING *a2i_IPADDRESS(const char *ipasc) {
    unsigned char ip[16];
    const int len = a2i_ipadd(ip, ipasc);
    return len != 0 ? octets(ip, len) : nullptr;
}

ASN1_OCTET_STRING *a2i_IPADDRESS_NC(const char *ipasc) {
    const char *slash = ipasc != nullptr ? std::strchr(ipasc, '/') : nullptr;
    if (slash == nullptr) {
        return nullptr;
    }
    OwnedText addr(KVRL_STRNDUP(ipasc, static_cast<size_t>(slash - ipasc)));
    if (addr == nullptr) {
        return nullptr;
    }
    // Room for an IPv6 address and its mask, 16 bytes each.
    unsigned char ip[32];
    const int len1 = a2i_ipadd(ip, addr.get());
    if (len1 == 0) {
        return nullptr;
    }
    const int len2 = a2i_ipadd(ip + len1, slash + 1);
    if (len2 != len1) {
        return nullptr;
    }
    return octets(ip, len1 + len2);
}

char *i2s_ASN1_UTF8STRING(X509V3_EXT_METHOD *, ASN1_UTF8STRING *utf8) {
    // An empty string is refused in the same way as a null one.
    if (utf8 == nullptr || utf8->length == 0) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    return KVRL_STRNDUP(reinterpret_cast<const char *>(utf8->data), static_cast<size_t>(utf8->length));
}

ASN1_UTF8STRING *s2i_ASN1_UTF8STRING(X509V3_EXT_METHOD *, X509V3_CTX *, const char *str) {
    if (str == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT);
        return nullptr;
    }
    kvrl::Owned<ASN1_UTF8STRING, ASN1_UTF8STRING_free> utf8(ASN1_UTF8STRING_new());
    if (utf8 == nullptr || ASN1_STRING_set1_data(utf8.get(), str, static_cast<int>(std::strlen(str))) == 0) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    return utf8.release();
}

}  // extern "C"
