// Identity matching (RFC 6125): a host name, e-mail address, IP address or
// SmtpUTF8 mailbox against a certificate's subject alternative names and,
// when asked, its subject name; host names with the wildcard rules of RFC
// 6125 section 6.4.3 (one '*' in the first label, never in an A-label).
#include "internal/x509v3.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::x509v3::Match;

constexpr unsigned kDotSubdomains = X509_CHECK_FLAG_DOT_SUBDOMAINS;

using Equal = bool (*)(const unsigned char *pattern, size_t plen, const unsigned char *subject, size_t slen,
                       unsigned flags);

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool is_ldh(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool starts_with_alabel(const unsigned char *p, size_t len) {
    return len >= 4 && lower(p[0]) == 'x' && lower(p[1]) == 'n' && p[2] == '-' && p[3] == '-';
}

// With an expected ".name", the certificate name's leading labels are
// dropped until it is as long as the expected name (one label at most
// with the single-label flag); otherwise it is left as it is.
void skip_prefix(const unsigned char **pattern, size_t *plen, size_t slen, unsigned flags) {
    if ((flags & kDotSubdomains) == 0) {
        return;
    }
    const unsigned char *p = *pattern;
    size_t n = *plen;
    while (n > slen && *p != 0) {
        if ((flags & X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS) && *p == '.') {
            break;
        }
        ++p;
        --n;
    }
    if (n == slen) {
        *pattern = p;
        *plen = n;
    }
}

bool equal_case(const unsigned char *pattern, size_t plen, const unsigned char *subject, size_t slen, unsigned flags) {
    skip_prefix(&pattern, &plen, slen, flags);
    return plen == slen && std::memcmp(pattern, subject, plen) == 0;
}

bool equal_nocase(const unsigned char *pattern, size_t plen, const unsigned char *subject, size_t slen,
                  unsigned flags) {
    skip_prefix(&pattern, &plen, slen, flags);
    if (plen != slen) {
        return false;
    }
    for (size_t i = 0; i < plen; ++i) {
        if (pattern[i] == 0 || lower(pattern[i]) != lower(subject[i])) {
            return false;
        }
    }
    return true;
}

// The domain (from the last '@' of either) without regard to case, the
// local part exactly (RFC 5321 section 2.4); without an '@', or with one
// only at the first byte, the whole texts exactly.
bool equal_email(const unsigned char *a, size_t alen, const unsigned char *b, size_t blen, unsigned) {
    if (alen != blen) {
        return false;
    }
    size_t i = alen;
    while (i > 0) {
        --i;
        if (a[i] == '@' || b[i] == '@') {
            break;
        }
    }
    if (i == 0) {
        return equal_case(a, alen, b, alen, 0);
    }
    return equal_nocase(a + i, alen - i, b + i, alen - i, 0) && equal_case(a, i, b, i, 0);
}

// The '*' of a pattern that may stand as a wildcard, or null: one '*' in
// the first label, not in an A-label, at the start or end of that label
// (the whole label with NO_PARTIAL_WILDCARDS), in a name of LDH labels of
// which there are at least three.
const unsigned char *valid_star(const unsigned char *p, size_t len, unsigned flags) {
    constexpr int kLabelStart = 1, kLabelIdna = 2, kLabelHyphen = 4;
    const unsigned char *star = nullptr;
    int state = kLabelStart;
    int dots = 0;
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = p[i];
        if (c == '*') {
            const bool at_start = (state & kLabelStart) != 0;
            const bool at_end = i == len - 1 || p[i + 1] == '.';
            if (star != nullptr || (state & kLabelIdna) != 0 || dots != 0) {
                return nullptr;
            }
            if ((flags & X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS) && (!at_start || !at_end)) {
                return nullptr;
            }
            if (!at_start && !at_end) {
                return nullptr;
            }
            star = &p[i];
            state &= ~kLabelStart;
        } else if (is_ldh(c) && c != '-') {
            if ((state & kLabelStart) && starts_with_alabel(p + i, len - i)) {
                state |= kLabelIdna;
            }
            state &= ~(kLabelHyphen | kLabelStart);
        } else if (c == '.') {
            if (state & (kLabelHyphen | kLabelStart)) {
                return nullptr;
            }
            state = kLabelStart;
            ++dots;
        } else if (c == '-') {
            if (state & kLabelStart) {
                return nullptr;
            }
            state |= kLabelHyphen;
        } else {
            return nullptr;
        }
    }
    if ((state & (kLabelStart | kLabelHyphen)) || dots < 2) {
        return nullptr;
    }
    return star;
}

bool wildcard_match(const unsigned char *prefix, size_t prefix_len, const unsigned char *suffix, size_t suffix_len,
                    const unsigned char *subject, size_t subject_len, unsigned flags) {
    if (subject_len < prefix_len + suffix_len) {
        return false;
    }
    if (!equal_nocase(prefix, prefix_len, subject, prefix_len, 0)) {
        return false;
    }
    const unsigned char *wild_start = subject + prefix_len;
    const unsigned char *wild_end = subject + (subject_len - suffix_len);
    if (!equal_nocase(wild_end, suffix_len, suffix, suffix_len, 0)) {
        return false;
    }
    bool allow_idna = false, allow_multi = false;
    if (prefix_len == 0 && *suffix == '.') {
        // The whole first label: at least one character.
        if (wild_start == wild_end) {
            return false;
        }
        allow_idna = true;
        allow_multi = (flags & X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS) != 0;
    }
    if (!allow_idna && starts_with_alabel(subject, subject_len)) {
        return false;
    }
    if (wild_end == wild_start + 1 && *wild_start == '*') {
        return true;
    }
    for (const unsigned char *c = wild_start; c != wild_end; ++c) {
        if (!is_ldh(*c) && !(allow_multi && *c == '.')) {
            return false;
        }
    }
    return true;
}

bool equal_wildcard(const unsigned char *pattern, size_t plen, const unsigned char *subject, size_t slen,
                    unsigned flags) {
    const unsigned char *star = nullptr;
    if (!(slen > 1 && subject[0] == '.')) {
        star = valid_star(pattern, plen, flags);
    }
    if (star == nullptr) {
        return equal_nocase(pattern, plen, subject, slen, flags);
    }
    return wildcard_match(pattern, static_cast<size_t>(star - pattern), star + 1,
                          static_cast<size_t>(pattern + plen - star - 1), subject, slen, flags);
}

// One certificate string against the expected value: with a positive type
// the string must be of it (IA5 strings go through the comparison, others
// must be equal bytes); else its UTF-8 form is compared.
Match do_check_string(const ASN1_STRING *a, int cmp_type, Equal equal, unsigned flags, const unsigned char *b,
                      size_t blen, char **peername) {
    if (a == nullptr || a->data == nullptr || a->length == 0) {
        return Match::kNoMatch;
    }
    if (cmp_type > 0) {
        if (cmp_type != a->type) {
            return Match::kNoMatch;
        }
        bool hit;
        if (cmp_type == V_ASN1_IA5STRING) {
            hit = equal(a->data, static_cast<size_t>(a->length), b, blen, flags);
        } else {
            hit = static_cast<size_t>(a->length) == blen && std::memcmp(a->data, b, blen) == 0;
        }
        if (hit && peername != nullptr) {
            *peername = KVRL_STRNDUP(reinterpret_cast<const char *>(a->data), static_cast<size_t>(a->length));
            if (*peername == nullptr) {
                return Match::kInternalError;
            }
        }
        return hit ? Match::kMatch : Match::kNoMatch;
    }
    unsigned char *u8 = nullptr;
    const int u8len = ASN1_STRING_to_UTF8(&u8, a);
    if (u8len < 0) {
        return Match::kInternalError;
    }
    kvrl::OwnedBlock<unsigned char> held(u8);
    const bool hit = equal(u8, static_cast<size_t>(u8len), b, blen, flags);
    if (hit && peername != nullptr) {
        *peername = KVRL_STRNDUP(reinterpret_cast<const char *>(u8), static_cast<size_t>(u8len));
        if (*peername == nullptr) {
            return Match::kInternalError;
        }
    }
    return hit ? Match::kMatch : Match::kNoMatch;
}

void free_gen(void *g) { GENERAL_NAME_free(static_cast<GENERAL_NAME *>(g)); }

}  // namespace

namespace kvrl::x509v3 {

int do_x509_check(const X509 *x, const char *chk, size_t chklen, unsigned int flags, int type, int othername_nid,
                  char **peername) noexcept {
    flags &= ~kDotSubdomains;
    // The value's own length (not the 0 standing for it) decides whether a
    // host name starting with '.' means the names below it.
    if (chklen == 0) {
        chklen = std::strlen(chk);
    }
    int cmp_type, subject_nid = NID_UNDEF;
    Equal equal;
    switch (type) {
    case GEN_EMAIL:
        cmp_type = V_ASN1_IA5STRING;
        equal = equal_email;
        subject_nid = NID_emailAddress;
        break;
    case GEN_DNS:
        cmp_type = V_ASN1_IA5STRING;
        if (chklen > 1 && chk[0] == '.') {
            flags |= kDotSubdomains;
        }
        equal = (flags & X509_CHECK_FLAG_NO_WILDCARDS) ? equal_nocase : equal_wildcard;
        subject_nid = NID_CN;
        break;
    default:
        cmp_type = V_ASN1_OCTET_STRING;
        equal = equal_case;
        break;
    }
    const auto *b = reinterpret_cast<const unsigned char *>(chk);
    auto *gens = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subjectAltName, nullptr, nullptr));
    if (gens != nullptr) {
        Match r = Match::kNoMatch;
        for (int i = 0; i < KOVREL_sk_count(gens) && r == Match::kNoMatch; ++i) {
            const auto *gen = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(gens, i));
            if (gen->type != type) {
                continue;
            }
            if (type == GEN_OTHERNAME) {
                const OTHERNAME *on = gen->d.otherName;
                if (OBJ_obj2nid(on->type_id) != NID_id_on_SmtpUTF8Mailbox ||
                    othername_nid != NID_id_on_SmtpUTF8Mailbox || on->value == nullptr ||
                    on->value->type != V_ASN1_UTF8STRING) {
                    continue;
                }
                r = do_check_string(on->value->value.utf8string, 0, equal, flags, b, chklen, peername);
            } else {
                r = do_check_string(gen->d.ia5, cmp_type, equal, flags, b, chklen, peername);
            }
        }
        KOVREL_sk_release_all(gens, free_gen);
        if (r != Match::kNoMatch) {
            return static_cast<int>(r);
        }
    }
    if (subject_nid == NID_UNDEF || (flags & X509_CHECK_FLAG_NEVER_CHECK_SUBJECT) ||
        !(flags & X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT)) {
        return 0;
    }
    const X509_NAME *subject = X509_get0_subject(x);
    for (int j = X509_NAME_get_index_by_NID(subject, subject_nid, -1); j >= 0;
         j = X509_NAME_get_index_by_NID(subject, subject_nid, j)) {
        const ASN1_STRING *str = X509_NAME_ENTRY_get0_value(X509_NAME_get_entry(subject, j));
        const Match r = do_check_string(str, -1, equal, flags, b, chklen, peername);
        if (r != Match::kNoMatch) {
            return static_cast<int>(r);
        }
    }
    return 0;
}

}  // namespace kvrl::x509v3

namespace {

int sort_text(const void *a, const void *b) {
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// Appends the IA5 text of an e-mail (or of an OCSP responder's URI) once
// (non-empty, no NUL); false on failure.
bool add_email(KOVREL_SK **list, const ASN1_STRING *email) {
    if (email == nullptr || email->type != V_ASN1_IA5STRING || email->data == nullptr || email->length == 0 ||
        std::memchr(email->data, 0, static_cast<size_t>(email->length)) != nullptr) {
        return true;
    }
    if (*list == nullptr && (*list = KOVREL_sk_create_with_cmp(sort_text)) == nullptr) {
        return false;
    }
    kvrl::OwnedBlock<char> text(
        KVRL_STRNDUP(reinterpret_cast<const char *>(email->data), static_cast<size_t>(email->length)));
    if (text == nullptr) {
        return false;
    }
    // The search runs over the list sorted by the byte-wise comparator, so
    // the list comes out in byte order apart from its last address.
    KOVREL_sk_order(*list);
    if (KOVREL_sk_search(*list, text.get()) >= 0) {
        return true;
    }
    if (KOVREL_sk_append(*list, text.get()) == 0) {
        return false;
    }
    (void)text.release();
    return true;
}

// The subject's emailAddress entries, then the e-mail names of san, each
// once; null when there are none or on failure.
KOVREL_SK *emails_of(const X509_NAME *subject, const GENERAL_NAMES *san) {
    KOVREL_SK *list = nullptr;
    bool ok = true;
    for (int i = X509_NAME_get_index_by_NID(subject, NID_emailAddress, -1); ok && i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_emailAddress, i)) {
        ok = add_email(&list, X509_NAME_ENTRY_get0_value(X509_NAME_get_entry(subject, i)));
    }
    for (int i = 0; ok && i < KOVREL_sk_count(san); ++i) {
        const auto *gen = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(san, i));
        if (gen->type == GEN_EMAIL) {
            ok = add_email(&list, gen->d.rfc822Name);
        }
    }
    if (!ok) {
        X509_email_free(list);
        return nullptr;
    }
    return list;
}

}  // namespace

extern "C" {

int X509_check_host(X509 *x, const char *chk, size_t chklen, unsigned int flags, char **peername) {
    if (chk == nullptr) {
        return -2;
    }
    // A NUL inside the name is malformed; one closing a name of two or
    // more bytes is dropped.
    if (chklen != 0) {
        const void *nul = std::memchr(chk, 0, chklen);
        if (nul != nullptr) {
            if (chklen > 1 && nul == chk + chklen - 1) {
                --chklen;
            } else {
                return -2;
            }
        }
    }
    return kvrl::x509v3::do_x509_check(x, chk, chklen, flags, GEN_DNS, NID_UNDEF, peername);
}

int X509_check_email(X509 *x, const char *chk, size_t chklen, unsigned int flags) {
    if (chk == nullptr) {
        return 0;
    }
    return kvrl::x509v3::do_x509_check(x, chk, chklen, flags, GEN_EMAIL, NID_UNDEF, nullptr) == 1 ? 1 : 0;
}

int X509_check_smtputf8_email(X509 *x, const char *chk, size_t chklen, unsigned int flags) {
    if (chk == nullptr) {
        return 0;
    }
    return kvrl::x509v3::do_x509_check(x, chk, chklen, flags, GEN_OTHERNAME, NID_id_on_SmtpUTF8Mailbox, nullptr) == 1
               ? 1
               : 0;
}

int X509_check_ip(X509 *x, const unsigned char *chk, size_t chklen, unsigned int flags) {
    // An address is bytes, not text: length 0 cannot mean a string length
    // (that would read past a four-byte address holding no zero byte), so
    // it is refused as malformed.
    if (chk == nullptr || chklen == 0) {
        return -2;
    }
    return kvrl::x509v3::do_x509_check(x, reinterpret_cast<const char *>(chk), chklen, flags, GEN_IPADD, NID_UNDEF,
                                       nullptr);
}

KOVREL_SK *X509_get1_email(X509 *x) {
    auto *gens = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subjectAltName, nullptr, nullptr));
    KOVREL_SK *list = emails_of(X509_get0_subject(x), gens);
    KOVREL_sk_release_all(gens, free_gen);
    return list;
}

KOVREL_SK *X509_REQ_get1_email(X509_REQ *x) {
    if (x == nullptr) {
        return nullptr;
    }
    KOVREL_SK *exts = X509_REQ_get_extensions(x);
    auto *names = static_cast<GENERAL_NAMES *>(X509V3_get_d2i(exts, NID_subjectAltName, nullptr, nullptr));
    KOVREL_SK *list = emails_of(X509_REQ_get0_subject(x), names);
    KOVREL_sk_release_all(names, free_gen);
    KOVREL_sk_release_all(exts, [](void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); });
    return list;
}

KOVREL_SK *X509_get1_ocsp(X509 *x) {
    auto *info = static_cast<AUTHORITY_INFO_ACCESS *>(X509_get_ext_d2i(x, NID_authorityInfoAccess, nullptr, nullptr));
    if (info == nullptr) {
        return nullptr;
    }
    KOVREL_SK *list = nullptr;
    bool ok = true;
    for (int i = 0; ok && i < KOVREL_sk_count(info); ++i) {
        const auto *ad = static_cast<const ACCESS_DESCRIPTION *>(KOVREL_sk_get(info, i));
        if (OBJ_obj2nid(ad->method) == NID_OCSP && ad->location != nullptr && ad->location->type == GEN_URI) {
            ok = add_email(&list, ad->location->d.uniformResourceIdentifier);
        }
    }
    AUTHORITY_INFO_ACCESS_free(info);
    if (!ok) {
        X509_email_free(list);
        return nullptr;
    }
    return list;
}

int GENERAL_NAMES_print(BIO *out, const GENERAL_NAMES *gens, int indent) {
    for (int i = 0; i < KOVREL_sk_count(gens); ++i) {
        if (i > 0) {
            BIO_puts(out, "\n");
        }
        BIO_printf(out, "%*s", indent + 2, "");
        GENERAL_NAME_print(out, static_cast<const GENERAL_NAME *>(KOVREL_sk_get(gens, i)));
    }
    return 1;
}

void X509_email_free(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *p) { KVRL_FREE(p); });
}

}  // extern "C"
