// Name constraints: the rules of each name type over a table of subtrees
// and names (a wildcard DNS name against excluded subtrees among them), the
// subject's distinguished name and e-mail attributes, the minimum/maximum
// and comparison-count limits, the common-name check, and certtool's chain
// whose intermediate permits example.com and 192.168.0.0/16 and excludes
// x.example.com.
#include "test/crypto/x509/chain_build.h"
#include "test/support/opener.h"
#include "test/support/bio_sink.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509_cert.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using x509_test::Cert;
using x509_test::Ext;
using x509_test::make_ext;
using x509_test::tlv;

// Gives two lowercase digits for each byte, so 0xe5 becomes "e5". The loop variable is unsigned
// because a UTF-8 byte above 0x7f held in a signed char would index the digit table with a
// negative number. The length comes from the string and not from a terminator, so a NUL inside the
// text is kept as "00"; the common-name tests rely on that.
std::string hex_of(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// These helpers return hex text and not bytes, so encodings are joined by string concatenation and
// turned into bytes once, by from_hex in make_nc or make_subject. The tag is the context tag of
// the name type, and the same string serves as a name in a certificate or as the base of a
// subtree.
std::string dns(const std::string &s) { return tlv("82", hex_of(s)); }
std::string email(const std::string &s) { return tlv("81", hex_of(s)); }
std::string uri(const std::string &s) { return tlv("86", hex_of(s)); }
std::string ip(const std::string &hex) { return tlv("87", hex); }
// otherName id-on-SmtpUTF8Mailbox (1.3.6.1.5.5.7.8.9) with a UTF8String.
std::string smtp_utf8(const std::string &s) {
    // The outer a0 replaces the SEQUENCE tag of the otherName, while the inner a0 is an explicit
    // wrapper around the value, so the UTF8String keeps its own tag 0c inside it.
    return tlv("a0", tlv("06", "2b06010505070809") + tlv("a0", tlv("0c", hex_of(s))));
}
// A Name of one RDN per (OID hex, string tag, text).
std::string name_der(const std::vector<std::tuple<const char *, const char *, std::string>> &rdns) {
    // The RDNs keep the order of the argument. SubjectName depends on this, since a directory
    // constraint matches the leading RDNs of a name.
    std::string seq;
    for (const auto &[oid, tag, text] : rdns) {
        seq += tlv("31", tlv("30", tlv("06", oid) + tlv(tag, hex_of(text))));
    }
    return tlv("30", seq);
}
// A Name is a CHOICE, so its tag is explicit: the complete SEQUENCE from name_der goes inside a4
// instead of having its own tag replaced.
std::string dirname(const std::string &name) { return tlv("a4", name); }

// Content octets of the attribute types in hex, without tag and length; name_der adds those with
// tag 06.
constexpr const char *kCn = "550403", *kOrg = "55040a", *kEmailAttr = "2a864886f70d010901";

// Wraps each base in the SEQUENCE of one subtree, and the list in the given tag. A base is pasted
// in as it stands, so a row can append further fields after the name: dns("example.com") +
// "800101" puts a minimum of 1 in the same SEQUENCE.
std::string subtrees(const char *tag, const std::vector<std::string> &bases) {
    std::string s;
    for (const std::string &b : bases) {
        s += tlv("30", b);
    }
    return tlv(tag, s);
}

using Nc = kvrl::Owned<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>;

// Builds the constraints by decoding DER rather than by filling the structure, so rows can hold
// values that the text form never produces, such as a minimum. An empty vector leaves its field
// out altogether, which gives a null list and not an empty one; TextForms tells the two apart.
Nc make_nc(const std::vector<std::string> &permitted, const std::vector<std::string> &excluded) {
    std::string body;
    if (!permitted.empty()) {
        body += subtrees("a0", permitted);
    }
    if (!excluded.empty()) {
        body += subtrees("a1", excluded);
    }
    const std::vector<uint8_t> der = kvrl_test::from_hex(tlv("30", body));
    // The decoder gets the address of this pointer and may move it, so it is a separate cursor and
    // not the vector's own pointer.
    const unsigned char *p = der.data();
    Nc nc(d2i_NAME_CONSTRAINTS(nullptr, &p, static_cast<long>(der.size())));
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // A decoding failure is recorded here and the null still goes back to the caller.
    EXPECT_NE(nc, nullptr);
    return nc;
}

// A certificate with the subject (Name DER; empty: no entries) and the
// alternative names given (none: no extension).
Cert make_subject(const std::string &subject_der, const std::vector<std::string> &sans) {
    std::vector<Ext> exts;
    // With no names the extension is absent, not present with an empty SEQUENCE.
    if (!sans.empty()) {
        std::string seq;
        for (const std::string &s : sans) {
            seq += s;
        }
        // The second argument is the critical flag; the alternative names are marked non-critical.
        exts.push_back(make_ext("551d11", false, tlv("30", seq)));
    }
    // "3000" is an empty SEQUENCE, a Name without RDNs. Rows that pass no subject therefore test
    // their alternative names alone.
    const std::vector<uint8_t> der = kvrl_test::from_hex(subject_der.empty() ? "3000" : subject_der);
    const unsigned char *p = der.data();
    // The subject is decoded from the caller's DER so that a test controls the exact string tag
    // and content octets of each attribute, including a wrong string type or an embedded NUL.
    kvrl::Owned<X509_NAME, X509_NAME_free> subject(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
    auto issuer = x509_test::make_name({{"CN", "Issuer"}});
    return x509_test::build_cert(subject.get(), issuer.get(), exts);
}

// One case of the alternative-name table. The three lists hold hex encodings from the helpers
// above, and the expected value is the verification code that NAME_CONSTRAINTS_check must return.
struct NcRow {
    const char *name;
    std::vector<std::string> permitted, excluded, sans;
    int expected;
};

class X509NameConstraints : public kvrl_test::OpenerTest {
  protected:
    // Many cases make the check or the parser fail on purpose; the errors they queue must not be
    // taken for those of a later test.
    void TearDown() override { ERR_clear_all(); }
};

// The codes are held as plain int, the type of the expected fields. kSyntax has a second use:
// MissingSchemeError also expects it as the reason of the queued error.
constexpr int kOk = X509_V_OK, kPermitted = X509_V_ERR_PERMITTED_SUBTREE_VIOLATION,
              kExcluded = X509_V_ERR_EXCLUDED_SUBTREE_VIOLATION, kSyntax = X509_V_ERR_UNSUPPORTED_NAME_SYNTAX,
              kMinMax = X509_V_ERR_SUBTREE_MIN_MAX_UNSUPPORTED, kType = X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE;

// Runs each row through one certificate with an empty subject. A permitted list restricts only
// names of its own type, and such a name must match one base of that type; a match with any
// excluded base refuses it.
TEST_F(X509NameConstraints, AlternativeNameRules) {
    const std::vector<NcRow> rows = {
        {"NoNamesPassEverything", {dns("example.com")}, {email("a@b")}, {}, kOk},
        {"DnsEqual", {dns("example.com")}, {}, {dns("EXAMPLE.com")}, kOk},
        {"DnsBelow", {dns("example.com")}, {}, {dns("www.example.com")}, kOk},
        {"DnsSuffixOfLabel", {dns("example.com")}, {}, {dns("badexample.com")}, kPermitted},
        {"DnsDotBaseNotItself", {dns(".example.com")}, {}, {dns("example.com")}, kPermitted},
        {"DnsDotBaseBelow", {dns(".example.com")}, {}, {dns("a.example.com")}, kOk},
        {"DnsEmptyBaseMatchesAll", {dns("")}, {}, {dns("anything.org")}, kOk},
        {"DnsShorterThanBase", {dns("www.example.com")}, {}, {dns("example.com")}, kPermitted},
        {"DnsOneOfSeveral", {dns("a.org"), dns("example.com")}, {}, {dns("x.example.com")}, kOk},
        {"DnsExcluded", {}, {dns("x.example.com")}, {dns("x.example.com")}, kExcluded},
        {"DnsExcludedBelow", {}, {dns("example.com")}, {dns("deep.x.example.com")}, kExcluded},
        // A wildcard stands for every name with one label in place of '*'.
        {"WildcardExcludedByOneLabelLonger", {}, {dns("x.example.com")}, {dns("*.example.com")}, kExcluded},
        {"WildcardExcludedByDotBase", {}, {dns(".example.com")}, {dns("*.example.com")}, kExcluded},
        {"WildcardExcludedByParent", {}, {dns("example.com")}, {dns("*.a.example.com")}, kExcluded},
        {"WildcardNotExcludedTwoLabelsLonger", {}, {dns("y.x.example.com")}, {dns("*.example.com")}, kOk},
        {"WildcardNotExcludedSibling", {}, {dns("x.other.com")}, {dns("*.example.com")}, kOk},
        {"WildcardCaseFolded", {}, {dns("X.Example.COM")}, {dns("*.example.com")}, kExcluded},
        {"WildcardPermittedLiterally", {dns("example.com")}, {}, {dns("*.example.com")}, kOk},
        {"OtherTypeDoesNotRestrict", {dns("example.com")}, {}, {email("someone@elsewhere.org")}, kOk},
        {"EmailHost", {email("example.com")}, {}, {email("Someone@EXAMPLE.com")}, kOk},
        {"EmailHostOnlyExact", {email("example.com")}, {}, {email("someone@www.example.com")}, kPermitted},
        {"EmailDotBase", {email(".example.com")}, {}, {email("someone@www.example.com")}, kOk},
        {"EmailDotBaseNotHost", {email(".example.com")}, {}, {email("someone@example.com")}, kPermitted},
        {"EmailMailbox", {email("joe@example.com")}, {}, {email("joe@Example.com")}, kOk},
        {"EmailLocalPartCaseSensitive", {email("joe@example.com")}, {}, {email("Joe@example.com")}, kPermitted},
        {"EmailAtHost", {email("@example.com")}, {}, {email("any@example.com")}, kOk},
        {"EmailWithoutAt", {email("example.com")}, {}, {email("example.com")}, kSyntax},
        {"EmailExcluded", {}, {email("example.com")}, {email("a@example.com")}, kExcluded},
        {"SmtpUtf8Host", {email("example.com")}, {}, {smtp_utf8("\xe5\xa4\xa7@example.com")}, kOk},
        {"SmtpUtf8PunycodeBase",
         {email("xn--bcher-kva.example")},
         {},
         {smtp_utf8("a@b\xc3\xbc"
                    "cher.example")},
         kOk},
        {"SmtpUtf8Outside", {email("example.com")}, {}, {smtp_utf8("a@example.org")}, kPermitted},
        {"UriHost", {uri("example.com")}, {}, {uri("https://user@Example.com:443/path")}, kOk},
        {"UriDotBase", {uri(".example.com")}, {}, {uri("http://www.example.com/")}, kOk},
        {"UriOtherHost", {uri("example.com")}, {}, {uri("http://www.example.com/")}, kPermitted},
        {"UriWithoutScheme", {uri("example.com")}, {}, {uri("example.com/path")}, kSyntax},
        // The user information ends at the last '@': the host is host.example.
        {"UriUserWithAt", {}, {uri("host.example")}, {uri("http://u@x@host.example/")}, kExcluded},
        {"UriMailtoHasNoHost", {uri("example.com")}, {}, {uri("mailto:a@example.com")}, kSyntax},
        // The host is compared as the splitter gives it, brackets included.
        {"UriBracketedHost", {uri("[::1]")}, {}, {uri("http://[::1]:8080/")}, kOk},
        {"UriBracketedHostNotBare", {uri("::1")}, {}, {uri("http://[::1]:8080/")}, kPermitted},
        {"UriEmptyHostEmptyBase", {uri("")}, {}, {uri("http:///path")}, kOk},
        {"UriEmptyHost", {uri("example.com")}, {}, {uri("http:///path")}, kPermitted},
        {"IpInside", {ip("c0a80000ffff0000")}, {}, {ip("c0a80101")}, kOk},
        {"IpOutside", {ip("c0a80000ffff0000")}, {}, {ip("0a000001")}, kPermitted},
        {"IpV4AgainstV6Base", {ip(std::string(64, '0'))}, {}, {ip("c0a80101")}, kPermitted},
        {"IpBaseOfSixteenOctets", {ip(std::string(32, '0'))}, {}, {ip("c0a80101")}, kSyntax},
        {"IpExcluded", {}, {ip("c0a80100ffffff00")}, {ip("c0a801fe")}, kExcluded},
        {"IpV6Inside",
         {ip("20010db8" + std::string(24, '0') + "ffffffff" + std::string(24, '0'))},
         {},
         {ip("20010db8" + std::string(23, '0') + "1")},
         kOk},
        {"RegisteredIdUnsupported", {tlv("88", "2a0304")}, {}, {tlv("88", "2a0304")}, kType},
        {"MinimumOneUnsupported", {dns("a.org"), dns("example.com") + "800101"}, {}, {dns("a.org")}, kMinMax},
        {"MinimumZeroSupported", {dns("example.com") + "800100"}, {}, {dns("example.com")}, kOk},
        {"MaximumUnsupported", {}, {dns("example.com") + "810105"}, {dns("a.org")}, kMinMax},
    };
    for (const NcRow &row : rows) {
        SCOPED_TRACE(row.name);
        Nc nc = make_nc(row.permitted, row.excluded);
        Cert x = make_subject("", row.sans);
        // A null here ends the whole table, since the check needs both objects; a wrong result
        // below fails only its own row and the loop goes on.
        ASSERT_NE(nc, nullptr);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(row.expected, NAME_CONSTRAINTS_check(x.get(), nc.get()));
    }
}

// A URI without a scheme (none before "://") leaves the one error the
// matchers raise; one the splitter refuses leaves nothing.
TEST_F(X509NameConstraints, MissingSchemeError) {
    // The constraint must be of the URI type, as names of a type without any subtree are not
    // compared and no URI would be parsed.
    Nc nc = make_nc({uri("example.com")}, {});
    const struct {
        const char *uri;
        const char *data;  // null: nothing on the queue
    } rows[] = {
        {"no-scheme", "x509: missing scheme in URI: no-scheme\n"},
        {"mailto:a@example.com", "x509: missing scheme in URI: mailto:a@example.com\n"},
        {"http://example.com:99999/", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.uri);
        Cert x = make_subject("", {uri(row.uri)});
        // Cleared after the certificate is built, so the oldest error read below can only come
        // from the check itself.
        ERR_clear_all();
        EXPECT_EQ(kSyntax, NAME_CONSTRAINTS_check(x.get(), nc.get()));
        const kvrl_test::Raised r = kvrl_test::oldest_error();
        if (row.data == nullptr) {
            // Library 0 stands for an empty queue.
            EXPECT_EQ(0, r.lib);
            continue;
        }
        EXPECT_EQ(ERR_LIB_X509V3, r.lib);
        EXPECT_EQ(kSyntax, r.reason);
        EXPECT_EQ(row.data, r.data);
    }
}

// The subject is checked as one directory name, and its e-mail attributes are also checked against
// the e-mail subtrees.
TEST_F(X509NameConstraints, SubjectName) {
    // The single RDN of org is the start of org_cn, while other differs in that first RDN. The two
    // mail subjects have the same text and differ only in the string tag, 16 for IA5String and 0c
    // for UTF8String. The UTF8String one is refused in a row with no subtrees at all, so the
    // string type matters even when there is nothing to compare.
    const std::string org = name_der({{kOrg, "13", "Kovrel"}});
    const std::string org_cn = name_der({{kOrg, "13", "Kovrel"}, {kCn, "0c", "host"}});
    const std::string other = name_der({{kOrg, "13", "Other"}, {kCn, "0c", "host"}});
    const std::string with_mail = name_der({{kOrg, "13", "Kovrel"}, {kEmailAttr, "16", "a@example.com"}});
    const std::string utf8_mail = name_der({{kOrg, "13", "Kovrel"}, {kEmailAttr, "0c", "a@example.com"}});
    const struct {
        const char *name;
        std::vector<std::string> permitted, excluded;
        std::string subject;
        int expected;
    } rows[] = {
        {"DirectoryPrefix", {dirname(org)}, {}, org_cn, kOk},
        {"DirectoryOther", {dirname(org)}, {}, other, kPermitted},
        {"DirectoryExcluded", {}, {dirname(org)}, org_cn, kExcluded},
        {"EmailAttributeChecked", {email("example.org")}, {}, with_mail, kPermitted},
        {"EmailAttributeNotIa5", {}, {}, utf8_mail, kSyntax},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Nc nc = make_nc(row.permitted, row.excluded);
        Cert x = make_subject(row.subject, {});
        EXPECT_EQ(row.expected, NAME_CONSTRAINTS_check(x.get(), nc.get()));
    }
    // A directory name matched in the name that was given, also a
    // directory alternative name.
    Nc nc = make_nc({dirname(org)}, {});
    // The subject lies inside the permitted tree, so the violation can only come from the
    // alternative name.
    Cert x = make_subject(org_cn, {dirname(other)});
    EXPECT_EQ(kPermitted, NAME_CONSTRAINTS_check(x.get(), nc.get()));
}

// At most 2^20 name-by-constraint comparisons: above that the check fails
// without comparing.
TEST_F(X509NameConstraints, ComparisonLimit) {
    // 1024 names by 1024 subtrees are 1,048,576 comparisons, exactly 2^20, and pass; one more
    // subtree makes 1,049,600 and fails. The failure has its own code, not a subtree violation,
    // although each name does lie below example.com.
    for (const auto &[names, constraints, expected] :
         {std::tuple{1024, 1024, kOk}, std::tuple{1024, 1025, X509_V_ERR_UNSPECIFIED}}) {
        SCOPED_TRACE(constraints);
        std::vector<std::string> sans, bases;
        for (int i = 0; i < names; ++i) {
            sans.push_back(dns("h" + std::to_string(i) + ".example.com"));
        }
        // Stops one short of the count to leave room for the base that matches. That base is added
        // last, behind all those that do not match.
        for (int i = 0; i + 1 < constraints; ++i) {
            bases.push_back(dns("n" + std::to_string(i) + ".org"));
        }
        bases.push_back(dns("example.com"));
        Nc nc = make_nc(bases, {});
        // The empty subject must add nothing to the number of names: counted as one more, it would
        // push the first case over the limit.
        Cert x = make_subject("", sans);
        EXPECT_EQ(expected, NAME_CONSTRAINTS_check(x.get(), nc.get()));
    }
}

// The common-name check treats a value as a DNS name only if it looks like a host name, and passes
// other values without comparing them. Two of the skipped values, localhost and a-.other.org, lie
// outside example.com and would be violations if they were compared.
TEST_F(X509NameConstraints, CommonNames) {
    Nc nc = make_nc({dns("example.com")}, {});
    const struct {
        const char *cn;
        int expected;
    } rows[] = {
        {"www.example.com", kOk},
        {"www.other.org", kPermitted},
        {"localhost", kOk},     // one label: not a host name
        {"a-.other.org", kOk},  // hyphen before a dot: skipped
        {"Some Person", kOk},   // a space: skipped
        {"a_b.other.org", kPermitted},
        {"*.example.com", kOk},
        {"*.other.org", kPermitted},  // a wildcard label is checked, not skipped
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.cn);
        Cert x = make_subject(name_der({{kCn, "0c", row.cn}}), {});
        EXPECT_EQ(row.expected, NAME_CONSTRAINTS_check_CN(x.get(), nc.get()));
    }
    // A wildcard common name is excluded when a name it stands for is.
    Nc excluded = make_nc({}, {dns("x.example.com")});
    Cert wildcard = make_subject(name_der({{kCn, "0c", "*.example.com"}}), {});
    EXPECT_EQ(kExcluded, NAME_CONSTRAINTS_check_CN(wildcard.get(), excluded.get()));
    // A trailing NUL is dropped; one inside is refused.
    Cert trailing = make_subject(name_der({{kCn, "0c", std::string("www.other.org") + '\0'}}), {});
    EXPECT_EQ(kPermitted, NAME_CONSTRAINTS_check_CN(trailing.get(), nc.get()));
    // Read as a C string this value would end at "www", a single label that is skipped and passes,
    // so the refusal has to come from the full length.
    Cert inner = make_subject(name_der({{kCn, "0c", std::string("www") + '\0' + ".example.com"}}), {});
    EXPECT_EQ(kSyntax, NAME_CONSTRAINTS_check_CN(inner.get(), nc.get()));
}

// Declared ahead of their definitions because the certtool tests use them first. The default
// arguments stand here and cannot be repeated at the definitions.
std::string printed(NAME_CONSTRAINTS *nc, int indent = 0);
Nc from_config(std::initializer_list<std::pair<const char *, const char *>> values, int nid = 666);
std::string der_hex(const NAME_CONSTRAINTS *nc);

// certtool's intermediate: DNS example.com and 192.168.0.0/16 permitted,
// x.example.com excluded.
TEST_F(X509NameConstraints, CerttoolChain) {
    Cert inter = x509_test::load_check_fixture("inter");
    ASSERT_NE(inter, nullptr);
    // Purpose -1 asks about no particular purpose. The call is made so that the extensions are
    // decoded into the certificate's fields, and it must come before name_constraints is read.
    ASSERT_EQ(1, X509_check_purpose(inter.get(), -1, 0));
    // Borrowed from the certificate, hence a raw pointer and not an Nc: it must not be freed here,
    // and inter has to outlive its uses.
    auto *nc = static_cast<NAME_CONSTRAINTS *>(inter->name_constraints);
    ASSERT_NE(nc, nullptr);
    const struct {
        const char *leaf;
        int expected;
    } rows[] = {
        {"leaf_policy1", kOk},
        {"leaf_policy2", kOk},
        {"leaf_wildcard", kExcluded},
        {"leaf_outside", kPermitted},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.leaf);
        Cert leaf = x509_test::load_check_fixture(row.leaf);
        ASSERT_NE(leaf, nullptr);
        EXPECT_EQ(row.expected, NAME_CONSTRAINTS_check(leaf.get(), nc));
    }
    // The entries appear in the order of the certificate's list, address first, and the last line
    // has no newline.
    EXPECT_EQ("Permitted:\n  IP:192.168.0.0/255.255.0.0\n  DNS:example.com\nExcluded:\n  DNS:x.example.com",
              printed(nc));
}

// What the text builds, certtool reads: a certificate carrying it (its
// signature no longer fits; certtool's information output does not check
// it).
TEST_F(X509NameConstraints, CerttoolReadsBuiltConstraints) {
    // A missing tool counts as a failure, not as a skipped test.
    if (std::system("certtool --version >/dev/null 2>&1") != 0) {
        FAIL() << "certtool is not installed";
    }
    Nc nc = from_config({{"permitted;DNS", "example.com"},
                         {"permitted;IP", "10.0.0.0/255.0.0.0"},
                         {"excluded;DNS", "x.example.com"},
                         {"excluded;email", "bad.org"}});
    ASSERT_NE(nc, nullptr);
    std::vector<Ext> exts;
    // The encoding made from the parsed text becomes the value of a critical extension, so
    // certtool judges the result of the text parser and the encoder together.
    exts.push_back(make_ext("551d1e", true, der_hex(nc.get())));
    Cert x = x509_test::build_cert("Constrained CA", "Constrained CA", exts);
    ASSERT_NE(x, nullptr);
    const std::vector<uint8_t> der = x509_test::cert_der(x.get());
    // A writable array, because mkstemp replaces the X characters in place; the resulting name is
    // then used in the command and for the removal.
    char in[] = "/tmp/kovrel-nc-XXXXXX";
    const int fd = mkstemp(in);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(der.size()), write(fd, der.data(), der.size()));
    // Closed before certtool starts; the command opens the file again by name.
    close(fd);
    const std::string cmd = std::string("certtool --certificate-info --inder --infile ") + in + " 2>/dev/null";
    std::string out;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
            out.append(buf, n);
        }
        pclose(p);
    }
    // Removed before the output is examined, so a failed assertion below does not leave the file
    // behind.
    std::remove(in);
    const size_t permitted = out.find("Permitted:"), excluded = out.find("Excluded:");
    ASSERT_NE(std::string::npos, permitted) << out;
    ASSERT_NE(std::string::npos, excluded) << out;
    // Cutting the output at the headings makes a name listed under the wrong one fail. The label
    // in the search text matters too: "DNSname: example.com" does not occur within "DNSname:
    // x.example.com".
    const std::string p_block = out.substr(permitted, excluded - permitted);
    // The excluded block has no end marker to search for, so a window of 200 characters is taken;
    // substr shortens it if the output ends earlier.
    const std::string e_block = out.substr(excluded, 200);
    EXPECT_NE(std::string::npos, p_block.find("DNSname: example.com")) << out;
    EXPECT_NE(std::string::npos, p_block.find("IPAddress: 10.0.0.0/8")) << out;
    EXPECT_NE(std::string::npos, e_block.find("DNSname: x.example.com")) << out;
    EXPECT_NE(std::string::npos, e_block.find("RFC822Name: bad.org")) << out;
}

// ------------------------------------------------------------------------
// Text forms.

void free_values(KOVREL_SK *sk) {
    // Frees the elements as well as the list. It has the form of a deleter so that from_config can
    // hand the list to Owned.
    KOVREL_sk_release_all(sk, [](void *p) { X509V3_conf_free(static_cast<CONF_VALUE *>(p)); });
}

// Builds constraints the way a configuration section does. Each name has the list before the
// semicolon and the name type after it, as in "permitted;DNS". A refused entry yields an Nc
// holding null, which the tests compare with nullptr.
Nc from_config(std::initializer_list<std::pair<const char *, const char *>> values, int nid) {
    // Starts null; the first X509V3_add_value creates the list through this pointer, and later
    // calls append to it.
    KOVREL_SK *list = nullptr;
    for (const auto &[name, value] : values) {
        EXPECT_EQ(1, X509V3_add_value(name, value, &list));
    }
    // Ownership is taken before the conversion, so the values are freed whether v2i succeeds or
    // returns null.
    kvrl::Owned<KOVREL_SK, free_values> owned(list);
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
    return Nc(static_cast<NAME_CONSTRAINTS *>(m->v2i(m, nullptr, owned.get())));
}

// Prints through the method of one fixed identifier, even for constraints that were parsed under
// another.
std::string printed(NAME_CONSTRAINTS *nc, int indent) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(666);
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, m->i2r(m, nc, mem.get(), indent));
    return kvrl_test::mem_text(mem.get());
}

std::string der_hex(const NAME_CONSTRAINTS *nc) {
    // A null start makes the encoder allocate the buffer, which is copied into the result and has
    // to be released here.
    unsigned char *out = nullptr;
    const int n = i2d_NAME_CONSTRAINTS(nc, &out);
    std::string hex = n > 0 ? kvrl_test::to_hex(std::vector<uint8_t>(out, out + n)) : "";
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return hex;
}

TEST_F(X509NameConstraints, TextForms) {
    // The same text must give the same structure, encoding and print under all three identifiers.
    for (int nid : {666, 1298, 1313}) {
        SCOPED_TRACE(nid);
        Nc nc = from_config({{"permitted;DNS", "example.com"},
                             {"permitted;IP", "192.168.0.0/255.255.0.0"},
                             {"excluded;email", ".bad.org"},
                             {"excluded;IP", "2001:db8::/ffff:ffff::"}},
                            nid);
        ASSERT_NE(nc, nullptr);
        // The expected DER is composed by hand. The text 2001:db8::/ffff:ffff:: becomes 32 octets:
        // 20010db8 and twelve zero octets for the address, then ffffffff and twelve zero octets
        // for the mask.
        EXPECT_EQ(tlv("30", subtrees("a0", {dns("example.com"), ip("c0a80000ffff0000")}) +
                                subtrees("a1", {email(".bad.org"), ip("20010db8" + std::string(24, '0') + "ffffffff" +
                                                                      std::string(24, '0'))})),
                  der_hex(nc.get()));
        // A minimum or maximum is never set from text.
        const auto *first = static_cast<const GENERAL_SUBTREE *>(KOVREL_sk_get(nc->permittedSubtrees, 0));
        EXPECT_EQ(nullptr, first->minimum);
        EXPECT_EQ(nullptr, first->maximum);
        // An indent of 2 puts the headings at column 2 and the entries at 4. IPv6 groups are
        // printed in upper case and without "::" shortening.
        EXPECT_EQ(
            "  Permitted:\n"
            "    DNS:example.com\n"
            "    IP:192.168.0.0/255.255.0.0\n"
            "  Excluded:\n"
            "    email:.bad.org\n"
            "    IP:2001:DB8:0:0:0:0:0:0/FFFF:FFFF:0:0:0:0:0:0",
            printed(nc.get(), 2));
    }
    // Only the excluded list: its block alone; a present but empty
    // permitted list puts one newline before it.
    Nc excluded = make_nc({}, {dns("x.org")});
    EXPECT_EQ("Excluded:\n  DNS:x.org", printed(excluded.get()));
    // Confirms that decoding left the absent list null, so the assignment below replaces nothing
    // that would need freeing.
    ASSERT_EQ(nullptr, excluded->permittedSubtrees);
    excluded->permittedSubtrees = KOVREL_sk_create();
    EXPECT_EQ("\nExcluded:\n  DNS:x.org", printed(excluded.get()));
    Nc empty = make_nc({}, {});
    EXPECT_EQ("", printed(empty.get()));

    // The parser's error is read with oldest_error, so anything queued before would hide it; the
    // same holds for the two clears below.
    ERR_clear_all();
    // One bad entry voids the whole result: the valid a.org before it does not yield a partial
    // structure.
    EXPECT_EQ(nullptr, from_config({{"permitted;DNS", "a.org"}, {"allowed;DNS", "b.org"}}));
    EXPECT_EQ(X509V3_R_INVALID_SYNTAX, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    // The list name alone is not enough; without a semicolon and a type the entry is refused.
    EXPECT_EQ(nullptr, from_config({{"permitted", "a.org"}}));
    EXPECT_EQ(X509V3_R_INVALID_SYNTAX, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(nullptr, from_config({{"excluded;bogus", "a.org"}}));
    // An unknown name type is reported by more than one layer, so the wanted error need not be the
    // oldest. The loop drains the queue and looks for it at any position.
    bool lib = false;
    for (uint32_t code; (code = ERR_take_oldest_code()) != 0;) {
        lib = lib || (ERR_CODE_LIB(code) == ERR_LIB_X509V3 &&
                      (ERR_CODE_REASON(code) & 0xFFF) == kvrl_test::common(ERR_R_X509V3_LIB));
    }
    EXPECT_TRUE(lib);
}

}  // namespace
