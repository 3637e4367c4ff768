// The extension text utilities and identity matching: name/value lists and
// their readers, the comma list syntax, integer and IP address text (the
// forms of RFC 4291 section 2.2 and RFC 5952), and tables of host, e-mail,
// IP and SmtpUTF8 matches with wildcards, A-labels and subject fallback.
#include "test/support/bio_sink.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509v3.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using kvrl::x509v3::Match;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

// Adapts the typed free function to the void * deleter that KOVREL_sk_release_all takes. The
// destructors of Pairs and San pass these two adapters, so each list is released together with its
// elements.
void free_conf(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }
void free_gen(void *g) { GENERAL_NAME_free(static_cast<GENERAL_NAME *>(g)); }

// Owns a list of CONF_VALUE entries and their strings. Copying is deleted because two destructors
// would otherwise release the same list. The pointer is open to the tests so that &list.sk can go
// to the X509V3_add_value calls, which create the list while it is still null.
struct Pairs {
    KOVREL_SK *sk = nullptr;
    Pairs() = default;
    explicit Pairs(KOVREL_SK *s) : sk(s) {}
    Pairs(const Pairs &) = delete;
    Pairs &operator=(const Pairs &) = delete;
    ~Pairs() { KOVREL_sk_release_all(sk, free_conf); }
    // Flattens the list to "name=value" strings in list order, so a whole list can be compared in
    // one expectation. A null name or value shows as "(none)", which keeps it apart from an empty
    // string: the entry "b" of a comma list gives "b=(none)".
    std::vector<std::string> text() const {
        std::vector<std::string> out;
        for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
            const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(sk, i));
            out.push_back(std::string(v->name != nullptr ? v->name : "(none)") + "=" +
                          (v->value != nullptr ? v->value : "(none)"));
        }
        return out;
    }
};

// Reads the reason of the last error raised without taking it off the queue. The mask keeps the
// low 12 bits, so any bits above them do not disturb the comparison with an X509V3_R_ constant.
int newest_reason() { return ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF; }

// Clears the error queue after each test, since many cases here fail on purpose and a left-over
// error could be read by a later test as its own.
class Utl : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// Runs each text through the list parser and compares either the resulting pairs or the reason of
// the refusal. Nothing partial may come back: "a," is refused as a whole although its first entry
// is well formed.
TEST_F(Utl, ParseList) {
    struct Case {
        const char *text;
        std::vector<std::string> pairs;  // empty: refused
        int reason;
    };
    // Only the first colon splits name from value, so "c:x:y" gives the value "x:y". Blanks around
    // names and values are dropped, and a newline ends the text, which is why "ignored:after"
    // never shows up. A colon with nothing but blanks after it is a null value, while an entry
    // without a name, the one after a trailing comma included, is an empty name.
    const Case cases[] = {
        {"a:1, b ,c:x:y", {"a=1", "b=(none)", "c=x:y"}, 0},
        {"  CA:TRUE,pathlen:0\nignored:after", {"CA=TRUE", "pathlen=0"}, 0},
        {"one", {"one=(none)"}, 0},
        {"a:", {}, X509V3_R_INVALID_NULL_VALUE},
        {"a: ,b", {}, X509V3_R_INVALID_NULL_VALUE},
        {", a", {}, X509V3_R_INVALID_EMPTY_NAME},
        {"a,", {}, X509V3_R_INVALID_EMPTY_NAME},
        {"", {}, X509V3_R_INVALID_EMPTY_NAME},
        {" \t ", {}, X509V3_R_INVALID_EMPTY_NAME},
        {" :v", {}, X509V3_R_INVALID_EMPTY_NAME},
    };
    ERR_clear_all();
    EXPECT_EQ(nullptr, X509V3_parse_list(nullptr));
    EXPECT_EQ(X509V3_R_INVALID_NULL_ARGUMENT, newest_reason());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ERR_clear_all();
        // The guard takes the list at once, so it is released at the end of each round whether or
        // not the expectations hold; for a refused text it holds null.
        Pairs got(X509V3_parse_list(c.text));
        if (c.pairs.empty()) {
            EXPECT_EQ(nullptr, got.sk);
            EXPECT_EQ(c.reason, newest_reason());
        } else {
            EXPECT_EQ(c.pairs, got.text());
        }
    }
}

// Builds one list through the different add calls, reads single values back as booleans and
// integers, and checks how section names with a suffix compare. Successive adds go to the same
// list, so the order of the calls is the order expected in text().
TEST_F(Utl, ValueListsAndReaders) {
    Pairs list;
    EXPECT_EQ(1, X509V3_add_value("n", "v", &list.sk));
    EXPECT_EQ(1, X509V3_add_value(nullptr, "only value", &list.sk));
    EXPECT_EQ(1, X509V3_add_value_uchar("u", reinterpret_cast<const unsigned char *>("x"), &list.sk));
    // Any non-zero number counts as true, so 7 is stored as "TRUE".
    EXPECT_EQ(1, X509V3_add_value_bool("b1", 7, &list.sk));
    EXPECT_EQ(1, X509V3_add_value_bool("b0", 0, &list.sk));
    EXPECT_EQ(1, X509V3_add_value_bool_nf("nf1", 1, &list.sk));
    // The _nf form leaves a false value out altogether but still reports success, so "nf0" is
    // missing from the expected list while "b0" is there as "FALSE".
    EXPECT_EQ(1, X509V3_add_value_bool_nf("nf0", 0, &list.sk));
    // A null integer is likewise a success that adds nothing. Nine add calls therefore leave seven
    // entries: "nf0" and "none" are the two without one.
    EXPECT_EQ(1, X509V3_add_value_int("none", nullptr, &list.sk));
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> n(ASN1_INTEGER_new());
    ASSERT_EQ(1, ASN1_INTEGER_set(n.get(), -42));
    EXPECT_EQ(1, X509V3_add_value_int("int", n.get(), &list.sk));
    EXPECT_EQ(
        (std::vector<std::string>{"n=v", "(none)=only value", "u=x", "b1=TRUE", "b0=FALSE", "nf1=TRUE", "int=-42"}),
        list.text());
    // A value with a NUL inside its length is refused; a list made by the
    // failing call is gone again.
    Pairs none;
    EXPECT_EQ(0, x509v3_add_len_value("a", "x\0y", 3, &none.sk));
    EXPECT_EQ(nullptr, none.sk);
    // The length decides how much is taken, not the terminator: one byte of "xy" gives "x". The
    // list pointer is null again after the refused call above, so this call starts a new list.
    EXPECT_EQ(1, kvrl_x509v3_add_len_value_uchar("a", reinterpret_cast<const unsigned char *>("xy"), 1, &none.sk));
    EXPECT_EQ((std::vector<std::string>{"a=x"}), none.text());
    X509V3_conf_free(nullptr);

    struct Bool {
        const char *value;
        int ok, result;
    };
    // The accepted spellings are exact, so "True" is refused although "TRUE" and "yes" pass. True
    // reads back as 255, the 0xFF content byte that DER uses for it, and not as 1.
    const Bool bools[] = {{"TRUE", 1, 255}, {"y", 1, 255}, {"yes", 1, 255}, {"YES", 1, 255}, {"FALSE", 1, 0},
                          {"n", 1, 0},      {"no", 1, 0},  {"True", 0, 0},  {"1", 0, 0},     {nullptr, 0, 0}};
    for (const Bool &b : bools) {
        SCOPED_TRACE(b.value != nullptr ? b.value : "(none)");
        // The entry lives on the stack and points at string literals, hence the casts. It must
        // never reach X509V3_conf_free, which would try to free them.
        CONF_VALUE v{nullptr, const_cast<char *>("CA"), const_cast<char *>(b.value)};
        int out = -1;
        ERR_clear_all();
        EXPECT_EQ(b.ok, X509V3_get_value_bool(&v, &out));
        if (b.ok) {
            EXPECT_EQ(b.result, out);
        } else {
            // Looks at the oldest error because that one carries the name and value of the
            // offending entry as its data. A null value appears there as an empty text after
            // "value=".
            const kvrl_test::Raised r = kvrl_test::oldest_error();
            EXPECT_EQ(X509V3_R_INVALID_BOOLEAN_STRING, r.reason);
            EXPECT_EQ(std::string("name=CA, value=") + (b.value != nullptr ? b.value : ""), r.data);
        }
    }
    CONF_VALUE iv{nullptr, const_cast<char *>("pathlen"), const_cast<char *>("0x10")};
    ASN1_INTEGER *got = nullptr;
    ASSERT_EQ(1, X509V3_get_value_int(&iv, &got));
    EXPECT_EQ(16, ASN1_INTEGER_get(got));
    iv.value = const_cast<char *>("12z");
    ERR_clear_all();
    // A failed read leaves the caller's integer alone: got still holds the 16 from "0x10" after
    // "12z" has been refused.
    EXPECT_EQ(0, X509V3_get_value_int(&iv, &got));
    EXPECT_EQ(16, ASN1_INTEGER_get(got));
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(X509V3_R_BN_DEC2BN_ERROR, r.reason);
    EXPECT_EQ("name=pathlen, value=12z", r.data);
    // A second value replaces the first (which is freed, not leaked).
    iv.value = const_cast<char *>("3");
    ASSERT_EQ(1, X509V3_get_value_int(&iv, &got));
    EXPECT_EQ(3, ASN1_INTEGER_get(got));
    ASN1_INTEGER_free(got);

    EXPECT_EQ(0, kvrl_v3_name_cmp("otherName", "otherName"));
    // Section names may carry a suffix after a dot to keep them distinct, so "otherName.2" equals
    // "otherName". The character after the common part has to be a dot or the end, which is why
    // "otherNames" differs.
    EXPECT_EQ(0, kvrl_v3_name_cmp("otherName.2", "otherName"));
    EXPECT_NE(0, kvrl_v3_name_cmp("otherNames", "otherName"));
    EXPECT_NE(0, kvrl_v3_name_cmp("dirName", "otherName"));
}

// Takes integers from text to ASN1_INTEGER and back, then does the same for ENUMERATED (output
// only) and UTF8String. Input may be decimal or hexadecimal, but the output form depends on the
// size of the number alone.
TEST_F(Utl, IntegerText) {
    struct Case {
        const char *in;
        const char *out;  // null: refused
    };
    // Numbers below 128 bits print in decimal and larger ones in hexadecimal. 2^127 - 1 has 127
    // bits and stays decimal; 2^127 has 128 bits and becomes 0x8 followed by 31 zeros, whichever
    // way it was written. The sign comes before the "0x" on input and on output.
    const Case cases[] = {
        {"0", "0"},
        {"-0", "0"},
        {"123", "123"},
        {"-123", "-123"},
        {"0x1F", "31"},
        {"-0X10", "-16"},
        {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727"},  // 2^127 - 1
        {"170141183460469231731687303715884105728", "0x80000000000000000000000000000000"},       // 2^127
        {"-0x80000000000000000000000000000000", "-0x80000000000000000000000000000000"},
        {"0x1g", nullptr},
        {"12 ", nullptr},
        {"", nullptr},
        {"-", nullptr},
        {"0x", nullptr},
        // One sign only, before the digits.
        {"--1", nullptr},
        {"0x-1", nullptr},
        {"-0x-1", nullptr},
        {"0x+1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        ERR_clear_all();
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> v(s2i_ASN1_INTEGER(nullptr, c.in));
        if (c.out == nullptr) {
            EXPECT_EQ(nullptr, v);
            EXPECT_EQ(X509V3_R_BN_DEC2BN_ERROR, newest_reason());
            continue;
        }
        ASSERT_NE(v, nullptr);
        kvrl::OwnedBlock<char> text(i2s_ASN1_INTEGER(nullptr, v.get()));
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(c.out, text.get());
        // Zero has no negative form: "-0" must give the plain INTEGER type and not the negative
        // one, or the value would carry a sign that its number does not have.
        if (std::strcmp(c.in, "-0") == 0) {
            EXPECT_EQ(V_ASN1_INTEGER, v->type);
        }
    }
    // A null text has a reason of its own, apart from the conversion error that malformed digits
    // raise in the loop above.
    EXPECT_EQ(nullptr, s2i_ASN1_INTEGER(nullptr, nullptr));
    EXPECT_EQ(X509V3_R_INVALID_NULL_VALUE, newest_reason());
    EXPECT_EQ(nullptr, i2s_ASN1_INTEGER(nullptr, nullptr));
    kvrl::Owned<ASN1_ENUMERATED, ASN1_STRING_free> e(ASN1_STRING_type_new(V_ASN1_ENUMERATED));
    ASSERT_EQ(1, ASN1_ENUMERATED_set(e.get(), 5));
    kvrl::OwnedBlock<char> et(i2s_ASN1_ENUMERATED(nullptr, e.get()));
    EXPECT_STREQ("5", et.get());

    // UTF8String text forms.
    kvrl::Owned<ASN1_UTF8STRING, ASN1_UTF8STRING_free> u(s2i_ASN1_UTF8STRING(nullptr, nullptr, "tool 1.0"));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(V_ASN1_UTF8STRING, u->type);
    kvrl::OwnedBlock<char> ut(i2s_ASN1_UTF8STRING(nullptr, u.get()));
    EXPECT_STREQ("tool 1.0", ut.get());
    EXPECT_EQ(nullptr, s2i_ASN1_UTF8STRING(nullptr, nullptr, nullptr));
    EXPECT_EQ(X509V3_R_INVALID_NULL_ARGUMENT, newest_reason());
    // A string fresh from ASN1_UTF8STRING_new has no contents set, and turning it to text is
    // refused as a null parameter instead of giving an empty text.
    kvrl::Owned<ASN1_UTF8STRING, ASN1_UTF8STRING_free> empty(ASN1_UTF8STRING_new());
    EXPECT_EQ(nullptr, i2s_ASN1_UTF8STRING(nullptr, empty.get()));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), newest_reason());
}

// IP address text in both directions.
TEST_F(Utl, IpAddressText) {
    struct Case {
        const char *text;
        const char *hex;  // null: refused
    };
    const Case cases[] = {
        {"1.2.3.4", "01020304"},
        {"0.0.0.0", "00000000"},
        {"255.255.255.255", "ffffffff"},
        {"1.2.3", nullptr},
        {"1.2.3.4.5", nullptr},
        {"01.2.3.4", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3.4 ", nullptr},
        {"1..3.4", nullptr},
        {"", nullptr},
        // RFC 4291 section 2.2: full, compressed and mixed forms.
        {"::", "00000000000000000000000000000000"},
        {"::1", "00000000000000000000000000000001"},
        {"1::", "00010000000000000000000000000000"},
        {"1::2", "00010000000000000000000000000002"},
        {"2001:DB8:0:0:8:800:200C:417A", "20010db8000000000008080020 0c417a"},
        {"2001:db8::8:800:200c:417a", "20010db8000000000008080020 0c417a"},
        {"FF01::101", "ff010000000000000000000000000101"},
        {"::13.1.68.3", "0000000000000000000000000d014403"},
        {"::FFFF:129.144.52.38", "00000000000000000000ffff81903426"},
        {"::1.2.3.4", "00000000000000000000000001020304"},
        // RFC 5952 section 4 canonical forms parse to the same bytes.
        {"2001:db8::1:0:0:1", "20010db8000000000001000000000001"},
        {"2001:0db8:0000:0000:0001:0000:0000:0001", "20010db8000000000001000000000001"},
        {":1", nullptr},
        {"1:", nullptr},
        {"1:::2", nullptr},
        {"1::2::3", nullptr},
        {":::", nullptr},
        {"1:2:3:4:5:6:7:8:9", nullptr},
        {"1:2:3:4:5:6:7", nullptr},
        {"1:2:3:4:5:6:7:8::", nullptr},
        {"1:2:3:4:5:6:7::8", nullptr},
        {"12345::", nullptr},
        {"g::", nullptr},
        {"1.2.3.4::", nullptr},
        {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
        {"::1.2.3", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Sixteen bytes hold the longer of the two forms. The return value is the number of bytes
        // written, 4 or 16, or 0 when the text is refused, so it also tells the address family.
        unsigned char out[16];
        const int n = a2i_ipadd(out, c.text);
        if (c.hex == nullptr) {
            EXPECT_EQ(0, n);
            EXPECT_EQ(nullptr, a2i_IPADDRESS(c.text));
            continue;
        }
        std::string want(c.hex);
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        // Asserted, not just expected, because n is the number of bytes to_hex reads from out on
        // the next line; a wrong count could reach bytes that were never written.
        ASSERT_EQ(static_cast<int>(want.size() / 2), n);
        EXPECT_EQ(want, to_hex(out, static_cast<size_t>(n)));
        kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> os(a2i_IPADDRESS(c.text));
        ASSERT_NE(os, nullptr);
        EXPECT_EQ(want, to_hex(os->data, static_cast<size_t>(os->length)));
    }
    // Null text is refused before the output is touched, so a null buffer does no harm here.
    EXPECT_EQ(0, a2i_ipadd(nullptr, nullptr));

    struct Back {
        const char *hex;
        const char *text;
    };
    // Printing is not the exact inverse of parsing. IPv6 groups come out in upper case without
    // leading zeros and are never shortened to "::", so ::1 prints as "0:0:0:0:0:0:0:1". A length
    // other than 4 or 16 gives a message text in place of an address.
    const Back backs[] = {
        {"c0000207", "192.0.2.7"},
        {"00000000000000000000000000000001", "0:0:0:0:0:0:0:1"},
        {"20010db8000000000001000000000001", "2001:DB8:0:0:1:0:0:1"},
        {"0102030405", "<invalid length=5>"},
    };
    for (const Back &b : backs) {
        const std::vector<uint8_t> bytes = from_hex(b.hex);
        kvrl::OwnedBlock<char> text(kvrl_ipaddr_to_asc(bytes.data(), static_cast<int>(bytes.size())));
        EXPECT_STREQ(b.text, text.get());
    }

    // Address and mask for name constraints.
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> nc(a2i_IPADDRESS_NC("192.0.2.0/255.255.255.0"));
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ("c0000200ffffff00", to_hex(nc->data, static_cast<size_t>(nc->length)));
    nc.reset(a2i_IPADDRESS_NC("2001:db8::/ffff:ffff::"));
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(32, nc->length);
    // Three ways to be refused: no slash and mask, a prefix length where a mask in address form is
    // needed, and a mask of the other family, here 16 bytes against 4.
    EXPECT_EQ(nullptr, a2i_IPADDRESS_NC("192.0.2.0"));
    EXPECT_EQ(nullptr, a2i_IPADDRESS_NC("192.0.2.0/24"));
    EXPECT_EQ(nullptr, a2i_IPADDRESS_NC("192.0.2.0/ffff::"));

    kvrl_test::BioSink sink;
    const unsigned char hexin[] = {0x01, 0xAB, 0x00};
    EXPECT_EQ(1, kvrl_x509v3_print_hex(sink.bio(), hexin, 3));
    EXPECT_EQ("01:AB:00", sink.text());
    // No bytes is a success and not an error, so callers need not test for an empty value first.
    EXPECT_EQ(1, kvrl_x509v3_print_hex(sink.bio(), hexin, 0));
    // This sink takes no output, which lets the test see that a failed write is handed back as 0
    // and not swallowed.
    kvrl_test::BioSink refusing(0);
    EXPECT_EQ(0, kvrl_x509v3_print_hex(refusing.bio(), hexin, 3));
}

// Builds a distinguished name from section entries. A prefix up to the dot is dropped so that a
// section can hold the same field more than once, and a '+' directly before the field name puts
// the entry into the same relative name as the one before it.
TEST_F(Utl, NameFromSection) {
    Pairs sec;
    ASSERT_EQ(1, X509V3_add_value("C", "XY", &sec.sk));
    ASSERT_EQ(1, X509V3_add_value("1.OU", "One", &sec.sk));
    // The '+' here stands before the prefix and is dropped along with it, so OU=Two starts a
    // relative name of its own. In "+CN" it stands before the field name itself, and CN=host joins
    // OU=Two.
    ASSERT_EQ(1, X509V3_add_value("+2.OU", "Two", &sec.sk));
    ASSERT_EQ(1, X509V3_add_value("+CN", "host", &sec.sk));
    ASSERT_EQ(1, X509V3_add_value("x.", "trailing", &sec.sk));
    kvrl::Owned<X509_NAME, X509_NAME_free> nm(X509_NAME_new());
    // "x." keeps its dot (nothing follows it) and is no field name.
    EXPECT_EQ(0, X509V3_NAME_from_section(nm.get(), sec.sk, MBSTRING_ASC));
    // The call fails at the fifth entry but does not undo its work: the four entries added before
    // it are still in the name. A caller that sees 0 has to treat the name as partly filled.
    char buf[128];
    EXPECT_STREQ("/C=XY/OU=One/OU=Two+CN=host", X509_NAME_oneline(nm.get(), buf, sizeof buf));
    EXPECT_EQ(0, X509V3_NAME_from_section(nullptr, sec.sk, MBSTRING_ASC));
}

// ---- Identity matching ----------------------------------------------------------

void add_ia5(GENERAL_NAMES *names, int type, const char *text) {
    // Ownership moves step by step: the bytes are copied into s, s passes to g, and g passes to
    // the list, whose owner frees it all in the end. Nothing is freed here, and type has to be a
    // form that holds an IA5String, such as GEN_DNS, GEN_EMAIL or GEN_URI.
    GENERAL_NAME *g = GENERAL_NAME_new();
    ASN1_IA5STRING *s = ASN1_IA5STRING_new();
    ASN1_STRING_set1_data(s, text, static_cast<int>(std::strlen(text)));
    GENERAL_NAME_set0_value(g, type, s);
    KOVREL_sk_append(names, g);
}

// Owns a list of general names with its elements, as Pairs does for values, but starts with an
// empty list and not with null, so add_ia5 can append at once.
struct San {
    GENERAL_NAMES *names = GENERAL_NAMES_new();
    San() = default;
    San(const San &) = delete;
    San &operator=(const San &) = delete;
    ~San() { KOVREL_sk_release_all(names, free_gen); }
};

// What is looked for.
enum class Identity { kEmail, kDns, kIp, kSmtpUtf8 };

// A certificate holding san (none when empty) and subject (when given),
// matched through the library's matcher; host names and addresses through
// their C calls, which add the input rules.
kvrl::Owned<X509, X509_free> cert_with(const GENERAL_NAMES *san, const X509_NAME *subject) {
    kvrl::Owned<X509, X509_free> x(X509_new());
    EXPECT_NE(x, nullptr);
    if (subject != nullptr) {
        EXPECT_EQ(1, X509_set_subject_name(x.get(), subject));
    }
    // A null or empty list must add no extension at all, so that the matcher sees a certificate
    // without alternative names. The names are encoded into the extension, so the list stays with
    // the caller and can be freed apart from the certificate.
    if (KOVREL_sk_count(san) > 0) {
        EXPECT_EQ(1, X509_add1_ext_i2d(x.get(), NID_subjectAltName, const_cast<GENERAL_NAMES *>(san), 0, 0));
    }
    return x;
}

// Selects the matcher by kind and returns its code as a Match. A len of 0 lets the matcher measure
// a text by its terminator, which does not work for the raw bytes of an address. Nothing is stored
// in peername for kIp, since the address call has no such parameter.
Match check_identity(const GENERAL_NAMES *san, const X509_NAME *subject, const char *chk, size_t len, unsigned flags,
                     Identity kind, char **peername) {
    const kvrl::Owned<X509, X509_free> x = cert_with(san, subject);
    switch (kind) {
    case Identity::kIp:
        return static_cast<Match>(X509_check_ip(x.get(), reinterpret_cast<const unsigned char *>(chk), len, flags));
    case Identity::kEmail:
        return static_cast<Match>(
            kvrl::x509v3::do_x509_check(x.get(), chk, len, flags, GEN_EMAIL, NID_UNDEF, peername));
    case Identity::kSmtpUtf8:
        return static_cast<Match>(
            kvrl::x509v3::do_x509_check(x.get(), chk, len, flags, GEN_OTHERNAME, NID_id_on_SmtpUTF8Mailbox, peername));
    case Identity::kDns:
    default:
        // Goes straight to the matcher, past the input rules for embedded and trailing NULs. Tests
        // of those rules use check_host, which calls X509_check_host.
        return static_cast<Match>(kvrl::x509v3::do_x509_check(x.get(), chk, len, flags, GEN_DNS, NID_UNDEF, peername));
    }
}

Match check_host(const GENERAL_NAMES *san, const X509_NAME *subject, const char *chk, size_t len, unsigned flags,
                 char **peername) {
    const kvrl::Owned<X509, X509_free> x = cert_with(san, subject);
    return static_cast<Match>(X509_check_host(x.get(), chk, len, flags, peername));
}

// Matches a host against a certificate whose single alternative name is cert_name and which has no
// subject, so the result depends on this one pair and the flags. It returns a plain number to
// compare with the want column: 1 for a match, 0 for none.
int host_match(const char *cert_name, const char *host, unsigned flags) {
    San san;
    add_ia5(san.names, GEN_DNS, cert_name);
    return static_cast<int>(check_host(san.names, nullptr, host, 0, flags, nullptr));
}

TEST_F(Utl, HostMatching) {
    constexpr unsigned kNoPartial = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
    constexpr unsigned kMulti = X509_CHECK_FLAG_MULTI_LABEL_WILDCARDS;
    constexpr unsigned kSingle = X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS;
    constexpr unsigned kNoWild = X509_CHECK_FLAG_NO_WILDCARDS;
    struct Case {
        const char *cert, *host;
        unsigned flags;
        int want;
    };
    // A pattern that breaks a wildcard rule is not an error but is compared as plain text: "*.b"
    // has too few labels and fails for "a.b", yet matches the literal "*.b". A partial star may
    // stand for nothing, so "w*.a.b" accepts "w.a.b", but it must be at one end of its label, so
    // "w*w.a.b" stays literal. The star covers a hyphen and not an underscore. A host with a
    // leading dot asks for names below it, and with kSingle just one label below: "w.a.b" passes
    // and "c.w.a.b" does not.
    const Case cases[] = {
        {"www.example.org", "www.example.org", 0, 1},
        {"WWW.Example.ORG", "www.example.org", 0, 1},
        {"www.example.org", "www.example.org.", 0, 0},
        {"www.example.org", "ww.example.org", 0, 0},
        // The wildcard stands for exactly one whole first label.
        {"*.a.b", "w.a.b", 0, 1},
        {"*.a.b", "W.A.B", 0, 1},
        {"*.a.b", "a.b", 0, 0},
        {"*.a.b", ".a.b", 0, 1},  // a name below a.b
        {"*.a.b", "c.w.a.b", 0, 0},
        {"*.a.b", "c.w.a.b", kMulti, 1},
        {"*.a.b", "w.a.b", kNoWild, 0},
        {"*.a.b", "*.a.b", kNoWild, 1},
        // Partial labels.
        {"w*.a.b", "ww.a.b", 0, 1},
        {"w*.a.b", "w.a.b", 0, 1},
        {"w*.a.b", "ww.a.b", kNoPartial, 0},
        {"*w.a.b", "aw.a.b", 0, 1},
        {"w*w.a.b", "www.a.b", 0, 0},
        {"*.a.b", "w-x.a.b", 0, 1},
        {"*.a.b", "w_x.a.b", 0, 0},
        // Too few labels, a star outside the first label, two stars.
        {"*.b", "a.b", 0, 0},
        {"*.b", "*.b", 0, 1},
        {"a.*.b", "a.c.b", 0, 0},
        {"*.*.b", "a.c.b", 0, 0},
        // A-labels: no '*' in one; a partial wildcard does not match one.
        {"xn--*.a.b", "xn--abc.a.b", 0, 0},
        {"xn--*.a.b", "xn--*.a.b", 0, 1},
        {"XN--*.a.b", "xn--abc.a.b", 0, 0},
        {"x*.a.b", "xn--bcher-kva.a.b", 0, 0},
        {"*.example.org", "xn--bcher-kva.example.org", 0, 1},
        {"xn--bcher-kva.example.org", "XN--BCHER-KVA.example.org", 0, 1},
        // Bad labels make the pattern literal.
        {"*.-a.b", "w.-a.b", 0, 0},
        {"*.a-.b", "w.a-.b", 0, 0},
        {"*.a..b", "w.a..b", 0, 0},
        {"*.a.b.", "w.a.b.", 0, 0},
        // An expected ".name" matches names below it.
        {"w.a.b", ".a.b", 0, 1},
        {"c.w.a.b", ".a.b", 0, 1},
        {"c.w.a.b", ".a.b", kSingle, 0},
        {"w.a.b", ".a.b", kSingle, 1},
        {"a.b", ".a.b", 0, 0},
        {"*.a.b", ".a.b", 0, 1},  // a name below a.b
        {"x", "x", 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cert << " vs " << c.host << " flags " << c.flags);
        EXPECT_EQ(c.want, host_match(c.cert, c.host, c.flags));
    }

    // Malformed input and the NUL rules; the matched name comes back.
    San san;
    // The URI has the very text that is looked for, yet it must not count: the lookup is for DNS
    // names. The matched name returned below is the wildcard, which shows that both earlier
    // entries were passed over.
    add_ia5(san.names, GEN_URI, "www.example.org");
    add_ia5(san.names, GEN_DNS, "other.example.org");
    add_ia5(san.names, GEN_DNS, "*.example.org");
    char *peer = nullptr;
    EXPECT_EQ(Match::kMatch, check_host(san.names, nullptr, "www.example.org", 0, 0, &peer));
    EXPECT_STREQ("*.example.org", peer);
    // The matched name is a copy made for the caller, who has to free it.
    KOVREL_free(peer);
    // One NUL at the very end of the given length is tolerated: 15 characters and the terminator
    // make 16. A NUL further in, or a text that is nothing but a NUL, is malformed, which is
    // reported apart from a plain mismatch.
    EXPECT_EQ(Match::kMatch, check_host(san.names, nullptr, "www.example.org\0", 16, 0, nullptr));
    EXPECT_EQ(Match::kMalformed, check_host(san.names, nullptr, "www\0.example.org", 16, 0, nullptr));
    EXPECT_EQ(Match::kMalformed, check_host(san.names, nullptr, "\0", 1, 0, nullptr));
    EXPECT_EQ(Match::kMalformed, check_host(san.names, nullptr, nullptr, 0, 0, nullptr));
    // A length other than 0 bounds the text, so 17 stops right after "org" and the two characters
    // behind it play no part.
    EXPECT_EQ(Match::kMatch, check_host(san.names, nullptr, "other.example.orgXX", 17, 0, nullptr));
}

// The subject's common name counts only when asked for, and never with
// NEVER_CHECK_SUBJECT; alternative names go first.
TEST_F(Utl, SubjectFallback) {
    kvrl::Owned<X509_NAME, X509_NAME_free> subject(X509_NAME_new());
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(subject.get(), NID_CN, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("host.example.org"), -1, -1, 0));
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(subject.get(), NID_emailAddress, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("Ann@Example.org"), -1, -1, 0));
    // The empty list yields a certificate without the extension, while the other has an e-mail
    // name that fits none of the subject's values. Together they cover fallback with and without
    // alternative names present.
    San none, other;
    add_ia5(other.names, GEN_EMAIL, "bob@example.org");
    constexpr unsigned kAlways = X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT;
    constexpr unsigned kNever = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
    EXPECT_EQ(Match::kNoMatch,
              check_identity(none.names, subject.get(), "host.example.org", 0, 0, Identity::kDns, nullptr));
    char *peer = nullptr;
    EXPECT_EQ(Match::kMatch,
              check_identity(none.names, subject.get(), "HOST.example.org", 0, kAlways, Identity::kDns, &peer));
    // The name handed back is spelled as in the certificate, not as the caller asked for it, which
    // was with "HOST" in capitals.
    EXPECT_STREQ("host.example.org", peer);
    KOVREL_free(peer);
    EXPECT_EQ(Match::kNoMatch, check_identity(none.names, subject.get(), "host.example.org", 0, kAlways | kNever,
                                              Identity::kDns, nullptr));
    EXPECT_EQ(Match::kNoMatch,
              check_identity(nullptr, subject.get(), "\xC0\x00\x02\x07", 4, kAlways, Identity::kIp, nullptr));
    // E-mail: the domain without regard to case, the local part exactly.
    EXPECT_EQ(Match::kMatch,
              check_identity(other.names, subject.get(), "Ann@example.ORG", 0, kAlways, Identity::kEmail, nullptr));
    EXPECT_EQ(Match::kNoMatch,
              check_identity(other.names, subject.get(), "ann@example.org", 0, kAlways, Identity::kEmail, nullptr));
    // Here there is no subject, so the match can come only from the alternative name, and it
    // follows the same rule on upper and lower case.
    EXPECT_EQ(Match::kMatch, check_identity(other.names, nullptr, "bob@EXAMPLE.org", 0, 0, Identity::kEmail, nullptr));
    EXPECT_EQ(Match::kNoMatch,
              check_identity(other.names, nullptr, "Bob@example.org", 0, 0, Identity::kEmail, nullptr));
}

TEST_F(Utl, EmailIpAndSmtpUtf8Matching) {
    struct Email {
        const char *cert, *want;
        int result;
    };
    const Email emails[] = {
        {"user@example.org", "user@example.org", 1},
        {"user@example.org", "user@EXAMPLE.ORG", 1},
        {"user@example.org", "User@example.org", 0},
        {"user@example.org", "user@example.or", 0},
        {"a@b@example.org", "a@b@EXAMPLE.org", 1},
        {"a@b@example.org", "a@B@example.org", 0},
        {"noatsign", "NOATSIGN", 0},
        {"noatsign", "noatsign", 1},
        {"@example.org", "@EXAMPLE.org", 0},
        {"user@example.org", "user@example.org\0", 0},
    };
    for (const Email &e : emails) {
        SCOPED_TRACE(testing::Message() << e.cert << " vs " << e.want);
        San san;
        add_ia5(san.names, GEN_EMAIL, e.cert);
        // Passes the strlen of the text except in the last row, the only one where the texts are
        // equal and yet no match is wanted. There the length becomes 17 instead of 16, so the
        // terminator counts as part of the address and spoils the match.
        const size_t len = std::strlen(e.want) + (e.result == 0 && std::strcmp(e.cert, e.want) == 0 ? 1 : 0);
        EXPECT_EQ(e.result,
                  static_cast<int>(check_identity(san.names, nullptr, e.want, len, 0, Identity::kEmail, nullptr)));
    }

    San san;
    GENERAL_NAME *g4 = GENERAL_NAME_new();
    // The octet string passes to the general name and that name to the list, so san frees both
    // addresses at the end.
    GENERAL_NAME_set0_value(g4, GEN_IPADD, a2i_IPADDRESS("192.0.2.7"));
    KOVREL_sk_append(san.names, g4);
    GENERAL_NAME *g6 = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g6, GEN_IPADD, a2i_IPADDRESS("2001:db8::1:0:0:1"));
    KOVREL_sk_append(san.names, g6);
    add_ia5(san.names, GEN_DNS, "192.0.2.8");
    struct Ip {
        const char *text;
        int result;
    };
    // Every textual form of an address matches the same bytes.
    const Ip ips[] = {{"192.0.2.7", 1},
                      {"192.0.2.8", 0},
                      {"2001:db8::1:0:0:1", 1},
                      {"2001:DB8:0:0:1::1", 1},
                      {"2001:0db8:0000:0000:0001:0000:0000:0001", 1},
                      {"2001:db8::1", 0},
                      {"::ffff:192.0.2.7", 0}};
    for (const Ip &ip : ips) {
        SCOPED_TRACE(ip.text);
        unsigned char bytes[16];
        const int n = a2i_ipadd(bytes, ip.text);
        ASSERT_GT(n, 0);
        EXPECT_EQ(ip.result, static_cast<int>(check_identity(san.names, nullptr, reinterpret_cast<const char *>(bytes),
                                                             static_cast<size_t>(n), 0, Identity::kIp, nullptr)));
    }
    // For an address a length of 0 is malformed and does not mean "measure it", since raw bytes
    // have no terminator to go by.
    EXPECT_EQ(Match::kMalformed, check_identity(san.names, nullptr, "", 0, 0, Identity::kIp, nullptr));

    // SmtpUTF8 mailboxes: other-names of that type holding a UTF8String.
    San mail;
    // The string passes to val, val to the other-name and that to the list, so mail frees the
    // whole chain. The length is 17 because the second letter takes two bytes, C3 B6, in UTF-8.
    ASN1_UTF8STRING *u8 = ASN1_UTF8STRING_new();
    ASN1_STRING_set1_data(u8, "J\xC3\xB6rg@example.org", 17);
    ASN1_TYPE *val = ASN1_TYPE_new();
    ASN1_TYPE_set(val, V_ASN1_UTF8STRING, u8);
    GENERAL_NAME *on = GENERAL_NAME_new();
    ASSERT_EQ(1, GENERAL_NAME_set0_othername(on, OBJ_nid2obj(NID_id_on_SmtpUTF8Mailbox), val));
    KOVREL_sk_append(mail.names, on);
    EXPECT_EQ(Match::kMatch,
              check_identity(mail.names, nullptr, "J\xC3\xB6rg@example.org", 0, 0, Identity::kSmtpUtf8, nullptr));
    // The local part is compared exactly for this kind too, so "j" for "J" is no match.
    EXPECT_EQ(Match::kNoMatch,
              check_identity(mail.names, nullptr, "j\xC3\xB6rg@example.org", 0, 0, Identity::kSmtpUtf8, nullptr));
    // The same text asked for as an ordinary e-mail address finds nothing: an other-name does not
    // answer for an rfc822Name.
    EXPECT_EQ(Match::kNoMatch,
              check_identity(mail.names, nullptr, "J\xC3\xB6rg@example.org", 0, 0, Identity::kEmail, nullptr));
}

// The certificate forms over certtool's leaf: its alternative names, the
// wildcard, the A-label, both addresses and the SmtpUTF8 other-name.
TEST_F(Utl, CertificateIdentities) {
    std::ifstream in(kvrl_test::vector_path("x509name/certtool_leaf_p256.der"), std::ios::binary);
    const std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a copy and not
    // the vector's own. If the file could not be read, the vector is empty, parsing fails, and the
    // assertion below ends the test.
    const unsigned char *p = der.data();
    kvrl::Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(cert, nullptr);
    struct Host {
        const char *name;
        unsigned flags;
        int want;
    };
    // The wildcard "*.shop.example.org" takes "cart" as its one label; it covers neither
    // "shop.example.org" itself nor the two labels in "a.b". An address given as a host name finds
    // nothing, although the certificate does hold that address.
    const Host hosts[] = {
        {"www.example.org", 0, 1},
        {"WWW.EXAMPLE.ORG", 0, 1},
        {"cart.shop.example.org", 0, 1},
        {"cart.shop.example.org", X509_CHECK_FLAG_NO_WILDCARDS, 0},
        {"shop.example.org", 0, 0},
        {"a.b.shop.example.org", 0, 0},
        {"xn--bcher-kva.example.org", 0, 1},
        {"mail.example.org", 0, 0},
        {".example.org", 0, 1},
        {"192.0.2.7", 0, 0},
    };
    // The same answers before and after the extension cache is filled.
    for (const bool cached : {false, true}) {
        // The uncached round has to come first, as the filled cache stays with the certificate. A
        // purpose of -1 asks for no particular use, so the call serves just to fill the cache.
        if (cached) {
            ASSERT_EQ(1, X509_check_purpose(cert.get(), -1, 0));
        }
        for (const Host &h : hosts) {
            SCOPED_TRACE(std::string(h.name) + (cached ? " (cache filled)" : ""));
            EXPECT_EQ(h.want, X509_check_host(cert.get(), h.name, 0, h.flags, nullptr));
        }
    }
    char *peer = nullptr;
    ASSERT_EQ(1, X509_check_host(cert.get(), "cart.shop.example.org", 0, 0, &peer));
    EXPECT_STREQ("*.shop.example.org", peer);
    KOVREL_free(peer);
    // The C calls report malformed input as -2, apart from 0 for no match, so a caller that treats
    // any non-zero result as a match would accept it.
    EXPECT_EQ(-2, X509_check_host(cert.get(), nullptr, 0, 0, nullptr));
    EXPECT_EQ(-2, X509_check_host(cert.get(), "www\0example.org", 15, 0, nullptr));

    // One buffer serves both families, so the length passed to X509_check_ip has to be that of the
    // latest a2i_ipadd call: after the IPv4 text the remaining twelve bytes still hold the earlier
    // address.
    unsigned char ip[16];
    ASSERT_EQ(4, a2i_ipadd(ip, "192.0.2.7"));
    EXPECT_EQ(1, X509_check_ip(cert.get(), ip, 4, 0));
    ASSERT_EQ(16, a2i_ipadd(ip, "2001:db8:0:0:1::1"));
    EXPECT_EQ(1, X509_check_ip(cert.get(), ip, 16, 0));
    ASSERT_EQ(4, a2i_ipadd(ip, "192.0.2.8"));
    EXPECT_EQ(0, X509_check_ip(cert.get(), ip, 4, 0));
    EXPECT_EQ(-2, X509_check_ip(cert.get(), nullptr, 4, 0));
    EXPECT_EQ(-2, X509_check_ip(cert.get(), ip, 0, 0));

    // The other-name is an SmtpUTF8 mailbox; there is no rfc822Name.
    EXPECT_EQ(1, X509_check_smtputf8_email(cert.get(), "user@example.org", 0, 0));
    EXPECT_EQ(0, X509_check_smtputf8_email(cert.get(), "User@example.org", 0, 0));
    EXPECT_EQ(0, X509_check_email(cert.get(), "user@example.org", 0, 0));
    // A null e-mail address gives 0 here, whereas a null host name or address above gives -2.
    EXPECT_EQ(0, X509_check_email(cert.get(), nullptr, 0, 0));
    // No addresses at all gives null and not an empty list, so the result has to be tested before
    // use.
    EXPECT_EQ(nullptr, X509_get1_email(cert.get()));
    // The subject's common name only when asked (and never when forbidden).
    EXPECT_EQ(1, X509_check_host(cert.get(), "www.example.org", 0, X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT, nullptr));
}

// A certificate changed after its extension cache was filled is matched
// on its alternative names as they are now, not as the cache saw them.
TEST_F(Utl, HostMatchSeesChangedAlternativeNames) {
    std::ifstream in(kvrl_test::vector_path("x509name/certtool_leaf_p256.der"), std::ios::binary);
    const std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char *p = der.data();
    kvrl::Owned<X509, X509_free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(cert, nullptr);
    // Filling the cache and matching once come before any change; otherwise the later checks could
    // not tell a fresh answer from a remembered one.
    ASSERT_EQ(1, X509_check_purpose(cert.get(), -1, 0));
    ASSERT_EQ(1, X509_check_host(cert.get(), "www.example.org", 0, 0, nullptr));
    // The search starts after the given position, so -1 begins with the first extension. A
    // negative result means there is none, and such a value must not go on to X509_delete_ext.
    const int at = X509_get_ext_by_NID(cert.get(), NID_subjectAltName, -1);
    ASSERT_GE(at, 0);
    // Deleting takes the extension out of the certificate and hands it to the caller, who frees
    // it. With no alternative names left, the host that matched before must fail.
    X509_EXTENSION_free(X509_delete_ext(cert.get(), at));
    EXPECT_EQ(0, X509_check_host(cert.get(), "www.example.org", 0, 0, nullptr));
    kvrl::Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(GENERAL_NAMES_new());
    GENERAL_NAME *gen = GENERAL_NAME_new();
    ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
    ASSERT_EQ(1, ASN1_STRING_set1_data(dns, "other.example.net", 17));
    GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
    ASSERT_GT(KOVREL_sk_append(names.get(), gen), 0);
    // The list is encoded into a new extension and stays with names. From here on the new name has
    // to match and the old one must not come back.
    ASSERT_EQ(1, X509_add1_ext_i2d(cert.get(), NID_subjectAltName, names.get(), 0, 0));
    EXPECT_EQ(1, X509_check_host(cert.get(), "other.example.net", 0, 0, nullptr));
    EXPECT_EQ(0, X509_check_host(cert.get(), "www.example.org", 0, 0, nullptr));
}

// E-mail addresses of a certificate: the subject's, then the alternative
// names', each once.
TEST_F(Utl, CertificateEmails) {
    kvrl::Owned<X509, X509_free> cert(X509_new());
    ASSERT_NE(cert, nullptr);
    // The subject belongs to the certificate. Entries are added to it in place, and it must not be
    // freed here.
    X509_NAME *subject = X509_get0_subject(cert.get());
    for (const char *e : {"b@example.org", "a@example.org", "b@example.org"}) {
        ASSERT_EQ(1, X509_NAME_add_entry_by_NID(subject, NID_emailAddress, V_ASN1_IA5STRING,
                                                reinterpret_cast<const unsigned char *>(e), -1, -1, 0));
    }
    // A UTF8String is not taken up in the list: this address is missing from the expected result,
    // while the IA5String entries are there.
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(subject, NID_emailAddress, V_ASN1_UTF8STRING,
                                            reinterpret_cast<const unsigned char *>("utf8@example.org"), -1, -1, 0));
    San san;
    add_ia5(san.names, GEN_EMAIL, "c@example.org");
    add_ia5(san.names, GEN_EMAIL, "a@example.org");
    add_ia5(san.names, GEN_DNS, "d.example.org");
    ASSERT_EQ(1, X509_add1_ext_i2d(cert.get(), NID_subjectAltName, san.names, 0, X509V3_ADD_DEFAULT));
    KOVREL_SK *emails = X509_get1_email(cert.get());
    ASSERT_NE(emails, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < KOVREL_sk_count(emails); ++i) {
        got.push_back(static_cast<const char *>(KOVREL_sk_get(emails, i)));
    }
    // Seven entries come down to three: the second "b" and the "a" that is in both places count
    // once, and the UTF8String and the DNS name are left out.
    EXPECT_EQ((std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org"}), got);
    // Frees the strings together with the list. Null is accepted, so the result of a lookup that
    // found nothing can be passed as it is.
    X509_email_free(emails);
    X509_email_free(nullptr);
    EXPECT_EQ(1, X509_check_email(cert.get(), "c@EXAMPLE.org", 0, 0));
    // This address is in the subject alone. It is listed by X509_get1_email without any flag, but
    // matching considers it only when the flag asks for the subject.
    EXPECT_EQ(0, X509_check_email(cert.get(), "b@example.org", 0, 0));
    EXPECT_EQ(1, X509_check_email(cert.get(), "b@example.org", 0, X509_CHECK_FLAG_ALWAYS_CHECK_SUBJECT));
}

// Each address is looked for in the list sorted byte-wise, so the list
// comes out in byte order but for the address added last.
TEST_F(Utl, EmailListOrder) {
    kvrl::Owned<X509, X509_free> cert(X509_new());
    ASSERT_NE(cert, nullptr);
    X509_NAME *subject = X509_get0_subject(cert.get());
    for (const char *e : {"d@x", "b@x", "c@x", "b@x"}) {
        ASSERT_EQ(1, X509_NAME_add_entry_by_NID(subject, NID_emailAddress, V_ASN1_IA5STRING,
                                                reinterpret_cast<const unsigned char *>(e), -1, -1, 0));
    }
    San san;
    add_ia5(san.names, GEN_EMAIL, "a@x");
    add_ia5(san.names, GEN_EMAIL, "0@x");
    ASSERT_EQ(1, X509_add1_ext_i2d(cert.get(), NID_subjectAltName, san.names, 0, X509V3_ADD_DEFAULT));
    KOVREL_SK *emails = X509_get1_email(cert.get());
    std::vector<std::string> got;
    for (int i = 0; i < KOVREL_sk_count(emails); ++i) {
        got.push_back(static_cast<const char *>(KOVREL_sk_get(emails, i)));
    }
    X509_email_free(emails);
    // After "d", "b" and "c" the second "b" is looked up in the sorted list b, c, d and dropped.
    // "a" is appended, the lookup for "0" sorts the list to a, b, c, d, and "0" is appended last.
    // A final sort would have put "0" first, since its byte value is below that of the letters.
    EXPECT_EQ((std::vector<std::string>{"a@x", "b@x", "c@x", "d@x", "0@x"}), got);
}

// An e-mail address whose only '@' is its first byte compares exactly as a
// whole, a NUL in it included.
TEST_F(Utl, EmailWithLeadingAtComparesWhole) {
    San san;
    GENERAL_NAME *g = GENERAL_NAME_new();
    ASN1_IA5STRING *s = ASN1_IA5STRING_new();
    // The explicit length of 4 takes in the NUL and the byte after it; add_ia5 measures with
    // strlen and would stop at "@a".
    ASSERT_EQ(1, ASN1_STRING_set1_data(s, "@a\0b", 4));
    GENERAL_NAME_set0_value(g, GEN_EMAIL, s);
    ASSERT_GT(KOVREL_sk_append(san.names, g), 0);
    EXPECT_EQ(Match::kMatch, check_identity(san.names, nullptr, "@a\0b", 4, 0, Identity::kEmail, nullptr));
    // Were "a" treated as a domain, a change of case would be forgiven. With the '@' in first
    // place it is not.
    EXPECT_EQ(Match::kNoMatch, check_identity(san.names, nullptr, "@A\0b", 4, 0, Identity::kEmail, nullptr));
}

// OCSP responders of a certificate: the URI locations of the OCSP entries
// of its authority information access, each once; a caIssuers URI and an
// OCSP location that is no URI are not among them.  The general names of
// a list print one to a line, after indent + 2 spaces.
TEST_F(Utl, OcspLocationsAndNameLists) {
    kvrl::Owned<X509, X509_free> cert(X509_new());
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(nullptr, X509_get1_ocsp(cert.get()));
    AUTHORITY_INFO_ACCESS *aia = AUTHORITY_INFO_ACCESS_new();
    const struct {
        int method, type;
        const char *text;
    } entries[] = {
        {NID_OCSP, GEN_URI, "http://ocsp.example.org/"}, {NID_caIssuers, GEN_URI, "http://ca.example.org/ca.der"},
        {NID_OCSP, GEN_DNS, "ocsp.example.org"},         {NID_OCSP, GEN_URI, "http://ocsp2.example.org/"},
        {NID_OCSP, GEN_URI, "http://ocsp.example.org/"},
    };
    for (const auto &e : entries) {
        ACCESS_DESCRIPTION *ad = ACCESS_DESCRIPTION_new();
        ASSERT_NE(ad, nullptr);
        // A new access description comes with its method and location already allocated. Both are
        // freed before being replaced, or they would leak.
        ASN1_OBJECT_free(ad->method);
        ad->method = OBJ_nid2obj(e.method);
        // Borrows add_ia5 to build one general name. Taking it out of the list hands it to the
        // access description, and the guard then frees a list that is empty.
        San one;
        add_ia5(one.names, e.type, e.text);
        GENERAL_NAME_free(ad->location);
        ad->location = static_cast<GENERAL_NAME *>(KOVREL_sk_remove_at(one.names, 0));
        KOVREL_sk_append(aia, ad);
    }
    ASSERT_EQ(1, X509_add1_ext_i2d(cert.get(), NID_authorityInfoAccess, aia, 0, X509V3_ADD_DEFAULT));
    // The extension holds an encoding of the list, so the original can go before the certificate
    // is queried.
    AUTHORITY_INFO_ACCESS_free(aia);
    KOVREL_SK *ocsp = X509_get1_ocsp(cert.get());
    ASSERT_NE(ocsp, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < KOVREL_sk_count(ocsp); ++i) {
        got.push_back(static_cast<const char *>(KOVREL_sk_get(ocsp, i)));
    }
    // Sorted before comparing, so this test checks which locations are found and that the repeated
    // one comes once, but not the order in which they are returned.
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<std::string>{"http://ocsp.example.org/", "http://ocsp2.example.org/"}), got);
    // The list has the same shape as the one from X509_get1_email, strings in a stack, and the
    // same call frees it.
    X509_email_free(ocsp);

    San names;
    add_ia5(names.names, GEN_DNS, "a.example.org");
    add_ia5(names.names, GEN_EMAIL, "b@example.org");
    BIO *mem = BIO_new(BIO_s_mem());
    // An indent of 3 puts five spaces before each name. A newline separates the names and none
    // follows the last one, so a caller that goes on printing adds its own.
    ASSERT_EQ(1, GENERAL_NAMES_print(mem, names.names, 3));
    char *text = nullptr;
    // Yields the length and a pointer into the BIO's own buffer, not a copy. The string has to be
    // built from it before BIO_free.
    const long n = BIO_ctrl(mem, BIO_C_INFO, 0, &text);
    EXPECT_EQ("     DNS:a.example.org\n     email:b@example.org", std::string(text, static_cast<size_t>(n)));
    BIO_free(mem);
}

// One attribute value as text, by type.
TEST_F(Utl, AttributeValueText) {
    struct Case {
        int nid;
        const char *der;  // the value's DER
        int indent;
        const char *text;
        int result;
    };
    // Integers print in decimal up to 2^63 - 1; the next one prints as hex bytes, without the
    // leading zero that DER needs for the sign. An octet string prints as hex pairs and a bit
    // string without its count of unused bits, so 0780 gives "80". The indent is written even for
    // an empty value. A SEQUENCE is read as a name for seeAlso; when that fails, a message is
    // printed and the result is 0.
    const Case cases[] = {
        {NID_CN, "0101ff", 2, "  TRUE", 1},
        {NID_CN, "010100", 0, "FALSE", 1},
        {NID_CN, "0201fb", 1, " -5", 1},
        {NID_CN, "02087fffffffffffffff", 0, "9223372036854775807", 1},
        {NID_CN, "0209008000000000000000", 0, "80:00:00:00:00:00:00:00", 1},
        {NID_CN, "0a0103", 0, "3", 1},
        {NID_CN, "040201ff", 0, "01:FF", 1},
        {NID_CN, "0400", 3, "   ", 1},
        {NID_CN, "03020780", 0, "80", 1},
        {NID_CN, "0500", 1, " NULL", 1},
        {NID_CN, "0603550403", 0, "2.5.4.3 (commonName)", 1},
        {NID_CN, "06032a0304", 0, "1.2.3.4", 1},
        {NID_CN, "0c0568c3a96c6c", 2, "  h\xc3\xa9ll", 1},
        {NID_CN, "1e020068", 1, " <Unsupported tag 30>", 1},
        {NID_seeAlso, "3019310b3009060355040613025859310a300806035504030c0168", 0, "C=XY, CN=h", 1},
        {NID_seeAlso, "3003020101", 0, "(COULD NOT DECODE DISTINGUISHED NAME)\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        const std::vector<uint8_t> der = from_hex(c.der);
        const unsigned char *p = der.data();
        kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> v(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(v, nullptr);
        kvrl_test::BioSink sink;
        EXPECT_EQ(c.result, kvrl_print_attribute_value(sink.bio(), c.nid, v.get(), c.indent));
        EXPECT_EQ(c.text, sink.text());
        kvrl_test::BioSink refusing(0);
        // The same value once more into a sink that takes nothing: a failed write has to show in
        // the result for each type.
        EXPECT_EQ(0, kvrl_print_attribute_value(refusing.bio(), c.nid, v.get(), c.indent));
    }
    // Another attribute type's SEQUENCE, and a SET, are dumped.
    const std::vector<uint8_t> der = from_hex("3003020101");
    const unsigned char *p = der.data();
    kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free> seq(d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(der.size())));
    kvrl_test::BioSink sink;
    // The bytes that fail as a name for seeAlso are no error under commonName, because there a
    // SEQUENCE is dumped without being read as a name. Only the word "SEQUENCE" is looked for,
    // which leaves the layout of the dump open.
    EXPECT_EQ(1, kvrl_print_attribute_value(sink.bio(), NID_CN, seq.get(), 0));
    EXPECT_NE(std::string::npos, sink.text().find("SEQUENCE"));
}

}  // namespace
