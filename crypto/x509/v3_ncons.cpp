// Name constraints (RFC 5280 section 4.2.1.10): the value records shared
// by nameConstraints, delegatedNameConstraints and holderNameConstraints,
// the checks of a certificate's names against them, and the text forms.
#include <kovrel/x509v3.h>

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/http.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/asn1_item.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/punycode.h"
#include "internal/x509_cert.h"
#include "internal/x509_name.h"
#include "internal/x509v3.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

namespace tpl = kvrl::asn1::tpl;

// GeneralSubtree ::= SEQUENCE { base GeneralName,
//     minimum [0] BaseDistance DEFAULT 0, maximum [1] BaseDistance OPTIONAL };
// the default is not applied: an absent minimum stays absent.
constexpr ASN1_TEMPLATE kSubtreeFields[] = {
    KVRL_ASN1_FIELD(GENERAL_SUBTREE, base, GENERAL_NAME),
    tpl::optional(tpl::implicit_tag(0, KVRL_ASN1_FIELD(GENERAL_SUBTREE, minimum, ASN1_INTEGER))),
    tpl::optional(tpl::implicit_tag(1, KVRL_ASN1_FIELD(GENERAL_SUBTREE, maximum, ASN1_INTEGER))),
};
// The encoded order is that of kSubtreeFields: base first, then the two tagged distances. Both
// distances are optional, so each pointer is null when its field is absent, which
// subtree_supported() tests before it reads a value.
constexpr ASN1_ITEM kSubtree = tpl::sequence(kSubtreeFields, sizeof(GENERAL_SUBTREE), "GENERAL_SUBTREE");

// NameConstraints ::= SEQUENCE { permittedSubtrees [0] GeneralSubtrees OPTIONAL,
//     excludedSubtrees [1] GeneralSubtrees OPTIONAL }
constexpr ASN1_TEMPLATE kNameConstraintsFields[] = {
    tpl::optional(
        tpl::implicit_tag(0, tpl::seq_of(KVRL_ASN1_FIELD(NAME_CONSTRAINTS, permittedSubtrees, GENERAL_SUBTREE)))),
    tpl::optional(
        tpl::implicit_tag(1, tpl::seq_of(KVRL_ASN1_FIELD(NAME_CONSTRAINTS, excludedSubtrees, GENERAL_SUBTREE)))),
};
// Each list is optional by itself, so either pointer may be null in a decoded value. The checks
// and the printing below treat a missing list like one without entries.
constexpr ASN1_ITEM kNameConstraints =
    tpl::sequence(kNameConstraintsFields, sizeof(NAME_CONSTRAINTS), "NAME_CONSTRAINTS");

}  // namespace

KVRL_ASN1_HANDED_ITEM_EXPORT(GENERAL_SUBTREE, kSubtree)
KVRL_ASN1_FUNCTIONS(GENERAL_SUBTREE, GENERAL_SUBTREE)
KVRL_ASN1_HANDED_ITEM_EXPORT(NAME_CONSTRAINTS, kNameConstraints)
KVRL_ASN1_FUNCTIONS(NAME_CONSTRAINTS, NAME_CONSTRAINTS)

// ------------------------------------------------------------------------
// Matching (RFC 5280 section 4.2.1.10).

namespace {

// These are compared with results of OBJ_obj2nid(), so they must equal the numbers the object
// table gives these types. With a wrong number the comparison just never holds, and the names
// concerned are passed over without an error.
constexpr int kNidCommonName = 13, kNidEmailAddress = 48, kNidSmtpUtf8Mailbox = 1208;

// Up to 2^20 name-by-constraint comparisons per certificate: a CA that
// lists very many subtrees cannot make verification quadratic.
constexpr int kMaxComparisons = 1 << 20;

// Independent of the locale, unlike std::tolower: 'A' (65) becomes 'a' (97), and bytes from 0x80
// up stay as they are. UTF-8 text is therefore folded only in its ASCII part and must otherwise
// agree byte for byte.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Case-insensitive comparison of n bytes; only A-Z are folded.
bool ieq(const unsigned char *a, const unsigned char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// A borrowed view of a string's bytes with an explicit length. It owns nothing, may contain NUL
// bytes and need not be terminated, so it must not outlive the string or be passed to C string
// functions.
struct Bytes {
    const unsigned char *p;
    size_t n;
};

// A null string, null data and a length of zero or less all give an empty view. Its pointer is
// still not null, so callers can pass it to memchr() or do pointer arithmetic without testing it
// first.
Bytes bytes_of(const ASN1_STRING *s) {
    if (s == nullptr || s->data == nullptr || s->length <= 0) {
        return {reinterpret_cast<const unsigned char *>(""), 0};
    }
    return {s->data, static_cast<size_t>(s->length)};
}

// Returns a pointer into b, or null when c does not occur. Searching from the end matters for
// mailboxes, whose quoted local part may hold an '@' itself: "a@b"@c.com splits before c.com.
// Counting i down from b.n to 1 keeps the unsigned index from wrapping.
const unsigned char *find_last(Bytes b, unsigned char c) {
    for (size_t i = b.n; i > 0; --i) {
        if (b.p[i - 1] == c) {
            return b.p + i - 1;
        }
    }
    return nullptr;
}

// A negative count is read as zero, so it cannot lower the totals that NAME_CONSTRAINTS_check()
// compares with its limit.
int count_of(const KOVREL_SK *sk) {
    const int n = KOVREL_sk_count(sk);
    return n < 0 ? 0 : n;
}

// An up-to-date canonical encoding; false when re-encoding fails.
bool canonical(X509_NAME *nm) { return nm->modified == 0 || i2d_X509_NAME(nm, nullptr) >= 0; }

// The base covers the name when its canonical bytes are a leading part of the name's: C=XX, O=Org
// covers C=XX, O=Org, CN=a. Both names are brought up to date first, because stale bytes could
// give a wrong verdict either way; this may re-encode them in place, hence the non-const
// arguments.
int nc_dn(X509_NAME *name, X509_NAME *base) {
    if (!canonical(name) || !canonical(base)) {
        return X509_V_ERR_OUT_OF_MEM;
    }
    if (base->canon_length > name->canon_length) {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    // A zero-length base covers every name. The comparison is skipped for it, so canon_bytes is
    // not touched.
    if (base->canon_length != 0 &&
        std::memcmp(base->canon_bytes, name->canon_bytes, static_cast<size_t>(base->canon_length)) != 0) {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    return X509_V_OK;
}

// Like the other matchers, returns X509_V_OK when the base covers the name and
// PERMITTED_SUBTREE_VIOLATION when it does not; nc_match() reads any other code as a failure. An
// empty base covers every DNS name.
int nc_dns_bytes(Bytes name, Bytes base) {
    if (base.n == 0) {
        return X509_V_OK;
    }
    if (name.n < base.n) {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    const unsigned char *tail = name.p + (name.n - base.n);
    // "example.com" covers itself and the names below it, not
    // "badexample.com"; ".example.com" covers only names below it.
    if (name.n > base.n && base.p[0] != '.' && tail[-1] != '.') {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    return ieq(tail, base.p, base.n) ? X509_V_OK : X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
}

int nc_dns(const ASN1_IA5STRING *dns, const ASN1_IA5STRING *base) {
    return nc_dns_bytes(bytes_of(dns), bytes_of(base));
}

// Whether some name "L.rest", L one label, falls under the excluded base:
// a wildcard name stands for every such name, so it is excluded when any
// of them is.  A plain literal comparison would let "*.a.b" through an
// excluded "x.a.b" although the certificate then answers for x.a.b.
bool wildcard_excluded(Bytes rest, Bytes base) {
    if (base.n == 0) {
        return true;
    }
    // Every "L.rest" lies below rest: what excludes rest excludes them.
    if (nc_dns_bytes(rest, base) == X509_V_OK) {
        return true;
    }
    // A base one label longer than rest: ".rest" covers every "L.rest";
    // "x.rest" is the name with L = x.
    if (base.n < rest.n + 1) {
        return false;
    }
    // With rest "a.b" (3 bytes) and base "x.a.b" (5), head is 1: base.p[1] is the dot and "a.b"
    // follows it, so the wildcard is excluded. For ".a.b" head is 0 and the loop below has nothing
    // to look at.
    const size_t head = base.n - rest.n - 1;  // bytes before ".rest"; 0 for ".rest" itself
    if (base.p[head] != '.' || !ieq(base.p + head + 1, rest.p, rest.n)) {
        return false;
    }
    // The part before ".rest" must be a single label, because the "*" stands for exactly one. With
    // rest "a.b", the base "x.y.a.b" gives head 3, and the dot inside "x.y" means that no "L.a.b"
    // lies under it.
    for (size_t i = 0; i < head; ++i) {
        if (base.p[i] == '.') {
            return false;
        }
    }
    return true;
}

int nc_email(const ASN1_IA5STRING *eml, const ASN1_IA5STRING *base) {
    const Bytes e = bytes_of(eml), b = bytes_of(base);
    const unsigned char *baseat = find_last(b, '@');
    const unsigned char *emlat = find_last(e, '@');
    if (emlat == nullptr) {
        return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
    }
    Bytes basehost = b;
    if (baseat != nullptr) {
        const size_t baselocal = static_cast<size_t>(baseat - b.p);
        if (baselocal > 0) {
            const size_t emllocal = static_cast<size_t>(emlat - e.p);
            // Equal lengths are required first, so that the memcmp() below stays inside both local
            // parts.
            if (baselocal != emllocal) {
                return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
            }
            if (std::memchr(b.p, '\0', baselocal) != nullptr || std::memchr(e.p, '\0', emllocal) != nullptr) {
                return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
            }
            // Local parts are case-sensitive (RFC 5321 section 2.4).
            if (std::memcmp(b.p, e.p, baselocal) != 0) {
                return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
            }
        }
        basehost = {baseat + 1, b.n - static_cast<size_t>(baseat + 1 - b.p)};
    } else if (b.n > 0 && b.p[0] == '.') {
        // ".example.com": any mailbox at a host below example.com.
        if (e.n <= b.n) {
            return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
        }
        // The whole address is compared rather than its host alone. That is enough: this base
        // holds no '@', so an equal tail lies entirely after the last '@' of the address.
        return ieq(e.p + (e.n - b.n), b.p, b.n) ? X509_V_OK : X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    // Unlike a DNS base, a host without a leading dot covers only itself: "a.com" does not cover a
    // mailbox at "mail.a.com".
    const Bytes emlhost{emlat + 1, e.n - static_cast<size_t>(emlat + 1 - e.p)};
    if (emlhost.n != basehost.n || !ieq(emlhost.p, basehost.p, basehost.n)) {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    return X509_V_OK;
}

// An otherName SmtpUTF8Mailbox (RFC 9598) against an rfc822Name base,
// whose "xn--" labels are compared in their Unicode form.
int nc_email_eai(const ASN1_TYPE *emltype, const ASN1_IA5STRING *base) {
    const Bytes b = bytes_of(base);
    // The base is handled as a C string from here on, and a NUL inside it would cut it short and
    // change what it covers.
    if (std::memchr(b.p, '\0', b.n) != nullptr) {
        return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
    }
    kvrl::OwnedBlock<char> text(static_cast<char *>(KVRL_MALLOC(b.n + 1)));
    if (text == nullptr) {
        return X509_V_ERR_OUT_OF_MEM;
    }
    // The base need not end in a NUL, so the copy adds the one that kvrl_ascii_labels_to_utf8()
    // and the test of the first character depend on.
    std::memcpy(text.get(), b.p, b.n);
    text.get()[b.n] = '\0';
    if (emltype == nullptr || emltype->type != V_ASN1_UTF8STRING) {
        return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
    }
    const Bytes e = bytes_of(emltype->value.utf8string);
    const unsigned char *emlat = find_last(e, '@');
    if (emlat == nullptr) {
        return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
    }
    char converted[257];
    size_t clen;
    if (text.get()[0] == '.') {
        // The dot is put back by hand and only the labels after it are converted. The dot plus a
        // limit of 255 stays within the 257 bytes of the buffer.
        converted[0] = '.';
        if (kvrl_ascii_labels_to_utf8(text.get() + 1, converted + 1, 255) < 1) {
            return X509_V_ERR_UNSPECIFIED;
        }
        clen = std::strlen(converted);
        // The address must be longer than the converted base. Letter case is ignored for ASCII
        // only; other characters must have the same UTF-8 bytes.
        if (e.n <= clen || !ieq(e.p + (e.n - clen), reinterpret_cast<const unsigned char *>(converted), clen)) {
            return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
        }
        return X509_V_OK;
    }
    if (kvrl_ascii_labels_to_utf8(text.get(), converted, 256) < 1) {
        return X509_V_ERR_UNSPECIFIED;
    }
    clen = std::strlen(converted);
    const Bytes host{emlat + 1, e.n - static_cast<size_t>(emlat + 1 - e.p)};
    if (host.n != clen || !ieq(host.p, reinterpret_cast<const unsigned char *>(converted), clen)) {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    return X509_V_OK;
}

// Only the host of the URI counts; the port, path and the other parts are not asked for. A URI
// that cannot be split or has no scheme is a syntax error, which nc_match() passes on as a failure
// instead of a mismatch.
int nc_uri(const ASN1_IA5STRING *uri, const ASN1_IA5STRING *base) {
    const Bytes u = bytes_of(uri), b = bytes_of(base);
    const void *nul = std::memchr(u.p, '\0', u.n);
    const size_t ulen = nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - u.p) : u.n;
    kvrl::OwnedBlock<char> text(static_cast<char *>(KVRL_MALLOC(ulen + 1)));
    if (text == nullptr) {
        return X509_V_ERR_UNSPECIFIED;
    }
    std::memcpy(text.get(), u.p, ulen);
    text.get()[ulen] = '\0';
    // The scheme and host as the URL splitter finds them; what it refuses
    // leaves nothing on the queue, as the matchers report by code only.
    char *scheme_text = nullptr, *host_text = nullptr;
    {
        // The inner block ends the mark before the missing-scheme error is raised below, so that
        // entry is not covered by it.
        kvrl::err::Mark mark;
        if (!KVRL_parse_url(text.get(), &scheme_text, nullptr, &host_text, nullptr, nullptr, nullptr, nullptr,
                            nullptr)) {
            return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
        }
    }
    kvrl::OwnedBlock<char> owned_scheme(scheme_text), owned_host(host_text);
    if (scheme_text == nullptr || *scheme_text == '\0') {
        KVRL_RAISE_DATA(ERR_LIB_X509V3, X509_V_ERR_UNSUPPORTED_NAME_SYNTAX, "x509: missing scheme in URI: %s\n",
                        text.get());
        return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
    }
    // A view of host_text, so owned_host must stay alive until the last comparison. A missing host
    // is treated as an empty one.
    const std::string_view host(host_text != nullptr ? host_text : "");
    const auto *h = reinterpret_cast<const unsigned char *>(host.data());
    if (b.n > 0 && b.p[0] == '.') {
        if (host.size() > b.n && ieq(h + (host.size() - b.n), b.p, b.n)) {
            return X509_V_OK;
        }
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    if (host.size() != b.n || !ieq(h, b.p, b.n)) {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    return X509_V_OK;
}

// The base holds an address followed by a mask of the same size, so it is 8 bytes for IPv4 and 32
// for IPv6.
int nc_ip(const ASN1_OCTET_STRING *ip, const ASN1_OCTET_STRING *base) {
    const Bytes a = bytes_of(ip), b = bytes_of(base);
    if ((a.n != 4 && a.n != 16) || (b.n != 8 && b.n != 32)) {
        return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
    }
    // An IPv4 address against an IPv6 base, or the reverse, is a plain mismatch, so one list can
    // hold bases of both families.
    if (b.n != 2 * a.n) {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    const unsigned char *mask = b.p + a.n;
    for (size_t i = 0; i < a.n; ++i) {
        if ((a.p[i] & mask[i]) != (b.p[i] & mask[i])) {
            return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
        }
    }
    return X509_V_OK;
}

// Call this only after applies() has accepted the pair. The base's union member is chosen without
// another look at its type, so a base of a different type would be read through the wrong member.
int nc_match_single(int effective_type, const GENERAL_NAME *gen, const GENERAL_NAME *base) {
    switch (gen->type) {
    case GEN_OTHERNAME:
        if (effective_type == GEN_EMAIL) {
            return nc_email_eai(gen->d.otherName->value, base->d.rfc822Name);
        }
        return X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE;
    case GEN_DIRNAME:
        return nc_dn(gen->d.directoryName, base->d.directoryName);
    case GEN_DNS:
        return nc_dns(gen->d.dNSName, base->d.dNSName);
    case GEN_EMAIL:
        return nc_email(gen->d.rfc822Name, base->d.rfc822Name);
    case GEN_URI:
        return nc_uri(gen->d.uniformResourceIdentifier, base->d.uniformResourceIdentifier);
    case GEN_IPADD:
        return nc_ip(gen->d.iPAddress, base->d.iPAddress);
    default:
        return X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE;
    }
}

// Minimum and maximum are not supported: only an absent maximum and an
// absent or zero minimum may be checked.
bool subtree_supported(const GENERAL_SUBTREE *sub) {
    if (sub->maximum != nullptr) {
        return false;
    }
    if (sub->minimum == nullptr) {
        return true;
    }
    // A minimum that cannot be converted leaves bn null and counts as unsupported, so a failed
    // conversion is never taken for zero.
    kvrl::Owned<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(sub->minimum, nullptr));
    return bn != nullptr && BN_is_zero(bn.get());
}

const GENERAL_SUBTREE *subtree_at(const KOVREL_SK *sk, int i) {
    return static_cast<const GENERAL_SUBTREE *>(KOVREL_sk_get(sk, i));
}

// Selects the subtrees that have a say about this name. Bases of other types are skipped, neither
// permitting nor forbidding it; for an otherName compared as such, the type identifiers must be
// equal too.
bool applies(const GENERAL_SUBTREE *sub, int effective_type, const GENERAL_NAME *gen) {
    if (sub->base == nullptr || sub->base->type != effective_type) {
        return false;
    }
    return gen->type != GEN_OTHERNAME || effective_type != GEN_OTHERNAME ||
           OBJ_cmp(gen->d.otherName->type_id, sub->base->d.otherName->type_id) == 0;
}

bool is_wildcard_dns(const GENERAL_NAME *gen) {
    const Bytes b = bytes_of(gen->d.dNSName);
    return b.n >= 2 && b.p[0] == '*' && b.p[1] == '.';
}

int nc_match(const GENERAL_NAME *gen, const NAME_CONSTRAINTS *nc) {
    int effective_type = gen->type;
    if (effective_type == GEN_OTHERNAME && OBJ_obj2nid(gen->d.otherName->type_id) == kNidSmtpUtf8Mailbox) {
        // Only the effective type changes. It makes applies() pick the rfc822Name bases, while
        // gen->type stays GEN_OTHERNAME and so leads nc_match_single() to nc_email_eai().
        effective_type = GEN_EMAIL;
    }
    enum { kNone, kSeen, kMatched } state = kNone;
    for (int i = 0; i < KOVREL_sk_count(nc->permittedSubtrees); ++i) {
        const GENERAL_SUBTREE *sub = subtree_at(nc->permittedSubtrees, i);
        if (!applies(sub, effective_type, gen)) {
            continue;
        }
        if (!subtree_supported(sub)) {
            return X509_V_ERR_SUBTREE_MIN_MAX_UNSUPPORTED;
        }
        // This comes after the test for minimum and maximum, so an unsupported subtree later in
        // the list is still reported once the name has matched.
        if (state == kMatched) {
            continue;
        }
        state = kSeen;
        const int r = nc_match_single(effective_type, gen, sub->base);
        if (r == X509_V_OK) {
            state = kMatched;
        } else if (r != X509_V_ERR_PERMITTED_SUBTREE_VIOLATION) {
            return r;
        }
    }
    // Subtrees of this type exist but none covers the name. If there were none, the state is still
    // kNone and the name goes on to the excluded list.
    if (state == kSeen) {
        return X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
    }
    const bool wildcard = gen->type == GEN_DNS && is_wildcard_dns(gen);
    for (int i = 0; i < KOVREL_sk_count(nc->excludedSubtrees); ++i) {
        const GENERAL_SUBTREE *sub = subtree_at(nc->excludedSubtrees, i);
        if (!applies(sub, effective_type, gen)) {
            continue;
        }
        if (!subtree_supported(sub)) {
            return X509_V_ERR_SUBTREE_MIN_MAX_UNSUPPORTED;
        }
        int r;
        if (wildcard) {
            const Bytes b = bytes_of(gen->d.dNSName);
            // Two bytes, the "*.", are dropped; is_wildcard_dns() has made sure that they are
            // there. Permitted subtrees get the literal name instead, where "*.a.com" lies below
            // "a.com" like any other label.
            r = wildcard_excluded({b.p + 2, b.n - 2}, bytes_of(sub->base->d.dNSName))
                    ? X509_V_OK
                    : X509_V_ERR_PERMITTED_SUBTREE_VIOLATION;
        } else {
            r = nc_match_single(effective_type, gen, sub->base);
        }
        // The meaning is turned round here: a match is the violation, and only a clear mismatch
        // lets the loop go on. Any other code ends the check, so a name that cannot be compared
        // does not slip past an exclusion.
        if (r == X509_V_OK) {
            return X509_V_ERR_EXCLUDED_SUBTREE_VIOLATION;
        }
        if (r != X509_V_ERR_PERMITTED_SUBTREE_VIOLATION) {
            return r;
        }
    }
    return X509_V_OK;
}

// Whether a common name looks like a host name of two or more labels.  A
// leading "*" label counts too: identity matching may accept such a name
// as a wildcard, so it must not escape the constraints.
bool host_like(const unsigned char *s, size_t n) {
    bool dot = false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = s[i];
        // True when a character has neighbours on both sides. Dots and hyphens need it, and it
        // also keeps s[i + 1] and s[i - 1] in range.
        const bool inner = i > 0 && i + 1 < n;
        if (i == 0 && c == '*' && n > 2 && s[1] == '.') {
            continue;
        }
        if (std::isalnum(c) != 0 && c < 0x80) {
            continue;
        }
        if (c == '_') {
            continue;
        }
        if (c == '-' && inner) {
            continue;
        }
        // Refuses empty labels and labels that begin or end with a hyphen, as in "a..b", "a.-b"
        // and "a-.b".
        if (c == '.' && inner && s[i + 1] != '.' && s[i + 1] != '-' && s[i - 1] != '-') {
            dot = true;
            continue;
        }
        return false;
    }
    // A single label such as "localhost" is not host-like, nor is "John Smith", which already
    // stops at the space.
    return dot;
}

}  // namespace

extern "C" {

// Checks the subject as a directory name, then each emailAddress in it as a mailbox, then each
// alternative name. The first result other than X509_V_OK is returned; a null certificate or null
// constraints pass.
int NAME_CONSTRAINTS_check(X509 *x, NAME_CONSTRAINTS *nc) {
    if (x == nullptr || nc == nullptr) {
        return X509_V_OK;
    }
    // The result is ignored; the call is made for its effect on x. Keep it ahead of the first use
    // of x->altname below.
    X509_check_purpose(x, -1, 0);
    X509_NAME *nm = x->cert_info.subject;
    const int entries = nm != nullptr ? X509_NAME_entry_count(nm) : 0;
    const int64_t names = static_cast<int64_t>(entries < 0 ? 0 : entries) + count_of(x->altname);
    // The sums are made in 64 bits, so adding two int counts cannot overflow. Dividing the limit
    // avoids a large product as well: with 1024 names, 1048576 / 1024 allows 1024 constraints, and
    // one more is refused.
    const int64_t constraints = static_cast<int64_t>(count_of(nc->permittedSubtrees)) + count_of(nc->excludedSubtrees);
    if (names > INT32_MAX || constraints > INT32_MAX ||
        (names > 0 && constraints > static_cast<int64_t>(kMaxComparisons) / names)) {
        return X509_V_ERR_UNSPECIFIED;
    }
    if (entries > 0) {
        // Borrows the subject, and later the entry values, and must not be freed. An empty subject
        // skips this block and is not held against directoryName subtrees.
        GENERAL_NAME gntmp{};
        gntmp.type = GEN_DIRNAME;
        gntmp.d.directoryName = nm;
        if (const int r = nc_match(&gntmp, nc); r != X509_V_OK) {
            return r;
        }
        for (int i = 0; i < entries; ++i) {
            const X509_NAME_ENTRY *ne = X509_NAME_get_entry(nm, i);
            if (OBJ_obj2nid(ne->object) != kNidEmailAddress) {
                continue;
            }
            if (ne->value == nullptr || ne->value->type != V_ASN1_IA5STRING) {
                return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
            }
            // Type and union member have to change together, since nc_match() reads the member
            // that the type names.
            gntmp.type = GEN_EMAIL;
            gntmp.d.rfc822Name = ne->value;
            if (const int r = nc_match(&gntmp, nc); r != X509_V_OK) {
                return r;
            }
        }
    }
    for (int i = 0; i < count_of(x->altname); ++i) {
        const auto *gen = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(x->altname, i));
        if (const int r = nc_match(gen, nc); r != X509_V_OK) {
            return r;
        }
    }
    return X509_V_OK;
}

// Checks common names that look like host names as if they were dNSName entries; others are
// skipped. It does not look at the alternative names, so whether common names matter at all is
// left to the caller.
int NAME_CONSTRAINTS_check_CN(X509 *x, NAME_CONSTRAINTS *nc) {
    if (x == nullptr || nc == nullptr) {
        return X509_V_OK;
    }
    const X509_NAME *nm = x->cert_info.subject;
    const int entries = nm != nullptr ? X509_NAME_entry_count(nm) : 0;
    for (int i = 0; i < entries; ++i) {
        const X509_NAME_ENTRY *ne = X509_NAME_get_entry(nm, i);
        if (OBJ_obj2nid(ne->object) != kNidCommonName) {
            continue;
        }
        unsigned char *raw = nullptr;
        const int len = ASN1_STRING_to_UTF8(&raw, ne->value);
        if (len < 0) {
            return X509_V_ERR_OUT_OF_MEM;
        }
        kvrl::OwnedBlock<unsigned char> utf8(raw);
        size_t n = static_cast<size_t>(len);
        // NULs at the end are dropped, but one further inside is an error: "a.b" plus two NULs
        // becomes 3 bytes, while a NUL between other characters could make two readers see
        // different names.
        while (n > 0 && utf8.get()[n - 1] == '\0') {
            --n;
        }
        if (n > 0 && std::memchr(utf8.get(), '\0', n) != nullptr) {
            return X509_V_ERR_UNSUPPORTED_NAME_SYNTAX;
        }
        if (!host_like(utf8.get(), n)) {
            continue;
        }
        // Borrows the buffer of utf8, which is freed at the end of each round, so nothing may keep
        // a pointer to dns or gntmp.
        ASN1_STRING dns{static_cast<int>(n), V_ASN1_IA5STRING, utf8.get(), 0};
        GENERAL_NAME gntmp{};
        gntmp.type = GEN_DNS;
        gntmp.d.dNSName = &dns;
        if (const int r = nc_match(&gntmp, nc); r != X509_V_OK) {
            return r;
        }
    }
    return X509_V_OK;
}

}  // extern "C"

// ------------------------------------------------------------------------
// Text forms.

namespace {

const ASN1_STRING *ip_of(const GENERAL_NAME *gen) { return gen->d.iPAddress; }

// "IP:address/mask" of an iPAddress base (8 or 32 octets).
bool print_nc_ipadd(BIO *bp, const ASN1_OCTET_STRING *ip) {
    const int len = ip->length;
    // Splits the octets into address and mask: 8 becomes 4 + 4, and 32 becomes 16 + 16.
    const int len1 = len >= 16 ? 16 : len >= 4 ? 4 : len;
    const int len2 = len - len1;
    kvrl::OwnedBlock<char> ip1(kvrl_ipaddr_to_asc(ip->data, len1));
    kvrl::OwnedBlock<char> ip2(kvrl_ipaddr_to_asc(ip->data + len1, len2));
    // If either half has no text form, nothing is printed for this base, but it counts as success
    // so that the rest of the list still appears.
    if (ip1 == nullptr || ip2 == nullptr) {
        return true;
    }
    return BIO_printf(bp, "IP:%s/%s", ip1.get(), ip2.get()) > 0;
}

// One list under its heading; an absent or empty list prints nothing.
bool do_i2r_name_constraints(const X509V3_EXT_METHOD *, const KOVREL_SK *trees, BIO *bp, int ind, const char *name) {
    if (KOVREL_sk_count(trees) <= 0) {
        return true;
    }
    if (BIO_printf(bp, "%*s%s:\n", ind, "", name) <= 0) {
        return false;
    }
    for (int i = 0; i < KOVREL_sk_count(trees); ++i) {
        const GENERAL_SUBTREE *tree = subtree_at(trees, i);
        // The line break goes before each entry but the first, so a list ends without one.
        // i2r_NAME_CONSTRAINTS() adds the break between the two lists.
        if (i > 0 && BIO_puts(bp, "\n") <= 0) {
            return false;
        }
        if (BIO_printf(bp, "%*s", ind + 2, "") < 0) {
            return false;
        }
        if (tree->base->type == GEN_IPADD) {
            if (!print_nc_ipadd(bp, ip_of(tree->base))) {
                return false;
            }
        } else if (GENERAL_NAME_print(bp, tree->base) <= 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int i2r_NAME_CONSTRAINTS(const X509V3_EXT_METHOD *method, void *ext, BIO *bp, int ind) {
    const auto *nc = static_cast<const NAME_CONSTRAINTS *>(ext);
    do_i2r_name_constraints(method, nc->permittedSubtrees, bp, ind, "Permitted");
    if (nc->permittedSubtrees != nullptr && nc->excludedSubtrees != nullptr) {
        BIO_puts(bp, "\n");
    }
    do_i2r_name_constraints(method, nc->excludedSubtrees, bp, ind, "Excluded");
    return 1;
}

// Builds the constraints from configuration entries such as "permitted;DNS" with a value. The
// result is all or nothing: on an error the owner frees the subtrees gathered so far and null is
// returned.
extern "C" void *v2i_NAME_CONSTRAINTS(const X509V3_EXT_METHOD *method, X509V3_CTX *ctx, KOVREL_SK *values) {
    kvrl::Owned<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free> ncons(NAME_CONSTRAINTS_new());
    if (ncons == nullptr) {
        KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
        return nullptr;
    }
    for (int i = 0; i < KOVREL_sk_count(values); ++i) {
        const auto *val = static_cast<const CONF_VALUE *>(KOVREL_sk_get(values, i));
        const char *name = val->name != nullptr ? val->name : "";
        KOVREL_SK **ptree;
        CONF_VALUE tval{};
        // "permitted;TYPE" and "excluded;TYPE": the separator is skipped
        // unchecked.
        if (std::strncmp(name, "permitted", 9) == 0 && name[9] != '\0') {
            ptree = &ncons->permittedSubtrees;
            tval.name = const_cast<char *>(name + 10);
        } else if (std::strncmp(name, "excluded", 8) == 0 && name[8] != '\0') {
            ptree = &ncons->excludedSubtrees;
            tval.name = const_cast<char *>(name + 9);
        } else {
            KVRL_RAISE(ERR_LIB_X509V3, X509V3_R_INVALID_SYNTAX);
            return nullptr;
        }
        tval.value = val->value;
        kvrl::Owned<GENERAL_SUBTREE, GENERAL_SUBTREE_free> sub(GENERAL_SUBTREE_new());
        if (sub == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_ASN1_LIB);
            return nullptr;
        }
        GENERAL_NAME *gen = v2i_GENERAL_NAME_ex(sub->base, method, ctx, &tval, 1);
        if (gen == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_X509V3_LIB);
            return nullptr;
        }
        sub->base = gen;
        // A list is created with its first entry, so a kind that is not mentioned stays null and
        // is absent from the encoding.
        if (*ptree == nullptr && (*ptree = KOVREL_sk_create()) == nullptr) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        // The list takes over the subtree only when the append succeeds. Until the release that
        // follows, sub still owns it and frees it on the error return.
        if (KOVREL_sk_append(*ptree, sub.get()) == 0) {
            KVRL_RAISE(ERR_LIB_X509V3, ERR_R_CRYPTO_LIB);
            return nullptr;
        }
        (void)sub.release();
    }
    return ncons.release();
}
