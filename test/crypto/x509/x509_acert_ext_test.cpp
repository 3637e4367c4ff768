// The attribute-certificate extensions: each value written by hand from
// its ASN.1, decoded through the extension registry, encoded back to the
// same bytes and printed through its method's text slot; the IETF
// attribute syntax's single-kind rule; the basic attribute constraints
// from configuration pairs; the NULL-valued markers.
#include "test/crypto/x509/x509_der_util.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_acert.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Bio = kvrl::Owned<BIO, BIO_free>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;
using x509_test::make_ext;
using x509_test::tlv;

// Expected values are compared as hex strings, so text has to become hex before tlv can wrap it.
std::string hex_of(const std::string &text) {
    return to_hex(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

std::string cn_der(const std::string &cn) {
    return tlv("30", tlv("31", tlv("30", "0603550403" + tlv("0c", hex_of(cn)))));
}

// Releases the pairs as well as the stack, so no CONF_VALUE taken from it may be used afterwards.
void free_pairs(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); });
}

// The pointer refers to the BIO's own buffer, so the text is copied out while the BIO still lives.
std::string bio_text(BIO *b) {
    char *p = nullptr;
    const long n = BIO_ctrl(b, BIO_C_INFO, 0, &p);
    return std::string(p, static_cast<size_t>(n > 0 ? n : 0));
}

const ASN1_ITEM *item_of(const X509V3_EXT_METHOD *m) { return m->it(); }

// A decoded extension value with its method.
struct Decoded {
    // Set method before value: the destructor and encode both take the ASN.1 item from it.
    const X509V3_EXT_METHOD *method = nullptr;
    void *value = nullptr;
    Decoded() = default;
    // The object owns value, and a copy would free it a second time.
    Decoded(const Decoded &) = delete;
    Decoded &operator=(const Decoded &) = delete;
    ~Decoded() {
        if (value != nullptr) {
            ASN1_item_free(static_cast<ASN1_VALUE *>(value), item_of(method));
        }
    }
};

// Fills d in place because the ASSERT macros need a function returning void. A failed ASSERT
// leaves only this helper, not the test that called it, so a caller that goes on must look at
// d.value first.
void decode(Decoded &d, int nid, const std::string &oid, const std::string &value_hex) {
    x509_test::Ext ext = make_ext(oid, false, value_hex);
    ASSERT_NE(ext, nullptr);
    // Ties the hand-written identifier to the NID, so a mistyped OID fails here and not as a
    // puzzling mismatch in the text.
    ASSERT_EQ(nid, OBJ_obj2nid(X509_EXTENSION_get0_object(ext.get())));
    d.method = X509V3_EXT_get(ext.get());
    ASSERT_NE(d.method, nullptr);
    d.value = X509V3_EXT_d2i(ext.get());
    ASSERT_NE(d.value, nullptr);
}

// A null out makes the encoder allocate the buffer, which is released here once it is turned into
// hex. A failure gives "", which equals no expected encoding.
std::string encode(const Decoded &d) {
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(d.value), &out, item_of(d.method));
    if (n <= 0) {
        return "";
    }
    std::string hex = to_hex(out, static_cast<size_t>(n));
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return hex;
}

// The raw text form at the indent; rv receives the slot's answer.
std::string raw_text(const Decoded &d, int indent, int *rv) {
    Bio b(BIO_new(BIO_s_mem()));
    *rv = d.method->i2r(d.method, d.value, b.get(), indent);
    return bio_text(b.get());
}

// A case with rv 0 has a null text, and then the output is not compared. Its value must still
// decode and encode back to the same bytes, since the refusal expected is the printer's.
struct Case {
    const char *name;
    int nid;
    const char *oid;  // content hex of the extension's identifier
    std::string value;
    int rv;            // the printer's answer
    const char *text;  // its output (when rv is 1)
};

const std::string kUtf8Boss = tlv("0c", hex_of("boss"));

std::vector<Case> cases() {
    // An AlgorithmIdentifier with the OID alone and no parameters; the printers show it by its
    // short name, sha256.
    const std::string sha256 = tlv("30", "0609608648016503040201");
    const std::string ca_serial = tlv("30", tlv("30", tlv("a4", cn_der("CA"))) + "020105");
    std::vector<Case> v;
    // One target of each kind: [0] name, [1] group, [2] certificate. In the digest part, 0a0105 is
    // an ENUMERATED that the text does not show, and 030200ab is a BIT STRING with no unused bits
    // and the byte ab.
    v.push_back(
        {"targeting", NID_targetInformation, "551d37",
         tlv("30", tlv("30", tlv("a0", tlv("82", hex_of("a.example"))) + tlv("a1", tlv("86", hex_of("http://g"))) +
                                 tlv("a2", ca_serial + tlv("30", "0a0105" + sha256 + "030200ab")))),
         1,
         "Targets:\n"
         "  Target:\n"
         "    Target Name: DNS:a.example\n"
         "  Target:\n"
         "    Target Group: URI:http://g\n"
         "  Target:\n"
         "    Target Cert:\n"
         "      Target Certificate:\n"
         "        Issuer Names:\n"
         "          DirName:CN = CA\n"
         "        Issuer Serial: 05\n"
         "        Issuer UID: <none>\n"
         "      Certificate Digest Info:\n"
         "        Signature Algorithm: sha256\n"
         "\n"
         "        Signature Value: \n"
         "            ab\n"
         "\n"});
    // DER sorts the elements of a SET OF by their encoding, so the shorter entry, with its smaller
    // length byte, has to come first for the bytes to survive the round trip. Its empty a000
    // prints no line at all. In the second entry, 80 is a bare attribute type and a1 a type with
    // its values.
    v.push_back({"allowed attributes", NID_allowedAttributeAssignments, "551d43",
                 tlv("31", tlv("30", "a000" + tlv("a1", tlv("82", hex_of("y.example")))) +
                               tlv("30", tlv("a0", "8003550403" + tlv("a1", "0603550448" + tlv("31", kUtf8Boss))) +
                                             tlv("a1", tlv("82", hex_of("x.example"))))),
                 1,
                 "Allowed Attributes:\n"
                 "    Holder Domain: DNS:y.example\n"
                 "Allowed Attributes:\n"
                 "    Allowed Attribute Type or Values:\n"
                 "        Attribute Type: commonName\n"
                 "    Allowed Attribute Type or Values:\n"
                 "        Attribute Values: role\n"
                 "            boss\n"
                 "    Holder Domain: DNS:x.example\n"});
    v.push_back({"attribute descriptor, content", NID_attributeDescriptor, "551d30",
                 tlv("30", "0603550403" + tlv("04", hex_of("syn")) + tlv("80", hex_of("nm")) + tlv("81", hex_of("ds")) +
                               tlv("30", "06032a0304" + tlv("0c", hex_of("rul")))),
                 1,
                 "Identifier: 2.5.4.3\n"
                 "Syntax:\n"
                 "    syn\n"
                 "\n"
                 "Name: nm\n"
                 "Description: ds\n"
                 "Domination Rule:\n"
                 "    Privilege Policy Identifier: 1.2.3.4\n"
                 "    Privilege Policy Syntax:\n"
                 "        Content: rul\n"});
    // Name and description are left out and so are their lines, but the empty syntax string still
    // gets a line of bare indent. The text ends without a newline after the hash.
    v.push_back({"attribute descriptor, pointer with hash", NID_attributeDescriptor, "551d30",
                 tlv("30", "0603550403" + tlv("04", "") +
                               tlv("30", "06032a0304" + tlv("30", tlv("30", tlv("86", hex_of("http://p"))) +
                                                                      tlv("30", sha256 + "0302000f")))),
                 1,
                 "Identifier: 2.5.4.3\n"
                 "Syntax:\n"
                 "    \n"
                 "\n"
                 "Domination Rule:\n"
                 "    Privilege Policy Identifier: 1.2.3.4\n"
                 "    Privilege Policy Syntax:\n"
                 "        Pointer:\n"
                 "            Names:\n"
                 "              URI:http://p\n"
                 "            Hash:\n"
                 "                Algorithm: sha256\n"
                 "                Hash Value: 0F"});
    // [0] maps one type to another, [1] a type and value to a type and value; only the second kind
    // prints the part after the colon.
    v.push_back({"attribute mappings", NID_attributeMappings, "551d44",
                 tlv("31", tlv("a0",
                               "8003550403"
                               "8103550404") +
                               tlv("a1", tlv("a0", "0603550403" + tlv("0c", "61")) +
                                             tlv("a1", "0603550404" + tlv("0c", "62")))),
                 1,
                 "commonName == surname\n"
                 "commonName:a == surname:b\n"});
    v.push_back({"authority attribute identifier", NID_authorityAttributeIdentifier, "551d26", tlv("30", ca_serial), 1,
                 "Issuer-Serials:\n"
                 "    Issuer Names:\n"
                 "      DirName:CN = CA\n"
                 "    Issuer Serial: 05\n"
                 "    Issuer UID: <none>\n"
                 "\n"});
    // 820105 is the serial as an implicitly tagged [2] INTEGER. The second entry has no serial but
    // a locator in [3], so each optional line is seen both present and absent, and the entries are
    // numbered from 1.
    v.push_back(
        {"roleSpecCertIdentifier, two entries", NID_roleSpecCertIdentifier, "551d27",
         tlv("30", tlv("30", tlv("a0", tlv("86", hex_of("urn:r1"))) + tlv("a1", tlv("a4", cn_der("CA"))) + "820105") +
                       tlv("30", tlv("a0", tlv("86", hex_of("urn:r2"))) + tlv("a1", tlv("86", hex_of("urn:i"))) +
                                     tlv("a3", tlv("86", hex_of("urn:l"))))),
         1,
         "Role Specification Certificate Identifier #1:\n"
         "    Role Name: URI:urn:r1\n"
         "    Role Certificate Issuer: DirName:CN = CA\n"
         "    Role Certificate Serial Number: 5 (0x5)\n"
         "\n"
         "Role Specification Certificate Identifier #2:\n"
         "    Role Name: URI:urn:r2\n"
         "    Role Certificate Issuer: URI:urn:i\n"
         "    Role Certificate Locator:\n"
         "      URI:urn:l\n"});
    v.push_back({"subject directory attributes", NID_subjectDirectoryAttributes, "551d09",
                 tlv("30", tlv("30", "06042a030405" + tlv("31", tlv("0c", "76"))) +
                               tlv("30", "0603550404" + tlv("31", tlv("0c", hex_of("sn"))))),
                 1,
                 "1.2.3.4.5:\n"
                 "    v\n"
                 "surname:\n"
                 "    sn\n"});
    // An empty SEQUENCE decodes to a valid list with no entries, which prints a placeholder and
    // still counts as success.
    v.push_back(
        {"associated information, empty", NID_associatedInformation, "551d4b", "3000", 1, "<Empty Attributes>\n"});
    v.push_back(
        {"user notice with one number", NID_userNotice, "551d31",
         tlv("30", tlv("30", tlv("30", tlv("0c", hex_of("Org")) + tlv("30", "020101")) + tlv("0c", hex_of("hi")))), 1,
         "User Notices:\n"
         "    Organization: Org\n"
         "    Number: 1\n"
         "    Explicit Text: hi\n"
         "\n"});

    // TimeSpecification values.
    const std::string band_0830 = tlv("a0", tlv("31", tlv("30", tlv("a0", tlv("30",
                                                                              "a003020108"
                                                                              "a10302011e")))));
    // rest holds the optional fields after the time: the BOOLEAN for "not this time" or the
    // INTEGER time zone.
    auto spec = [](const std::string &time, const std::string &rest = "") { return tlv("30", time + rest); };
    // A SET here selects the periodic form, where the absolute form is a SEQUENCE.
    auto periodic = [](const std::string &period) { return tlv("31", tlv("30", period)); };
    const char *ts_oid = "551d2b";
    // The zone is a signed INTEGER: fb is 251 - 256 = -5, so UTC-05:00. With only the start bound
    // [0] present, the wording is "Any time after".
    v.push_back({"time zone -5, start only", NID_timeSpecification, ts_oid,
                 spec(tlv("30", tlv("a0", tlv("18", hex_of("20250101000000Z")))), "0201fb"), 1,
                 "Timezone: UTC-05:00\n"
                 "Time:\n"
                 "    Absolute: Any time after Jan  1 00:00:00 2025 GMT\n"});
    v.push_back({"time zone +3, both bounds", NID_timeSpecification, ts_oid,
                 spec(tlv("30", tlv("a0", tlv("18", hex_of("20250101000000Z"))) +
                                    tlv("a1", tlv("18", hex_of("20260101000000Z")))),
                      "020103"),
                 1,
                 "Timezone: UTC+03:00\n"
                 "Time:\n"
                 "    Absolute: Any time between Jan  1 00:00:00 2025 GMT and Jan  1 00:00:00 2026 GMT\n"});
    // An absolute time with neither bound is valid DER, so it is printed as INVALID (EMPTY) with
    // an answer of 1, not refused. The TRUE (0101ff) replaces the "Time:" heading.
    v.push_back({"empty absolute, not this time", NID_timeSpecification, ts_oid, spec("3000", "0101ff"), 1,
                 "NOT this time:\n"
                 "    Absolute: INVALID (EMPTY)\n"});
    // Day bits count from the most significant, with SUN as bit 0: 03020244 has two unused bits
    // and 44 is 01000100, so bits 1 and 5 give MON and FRI. The band gives only a start, hour 8
    // and minute 1e = 30, and its end is shown as 23:59:59. A NULL (0500) stands for all months.
    v.push_back({"periodic bands, day bits, all months", NID_timeSpecification, ts_oid,
                 spec(periodic(band_0830 + tlv("a1", "03020244") + tlv("a3", "0500"))), 1,
                 "Time:\n"
                 "    Periodic:\n"
                 "        Period:\n"
                 "            Daytime bands:\n"
                 "                08:30:00 - 23:59:59\n"
                 "            Days: MON, FRI\n"
                 "            Months: ALL\n"
                 "\n"});
    // Day numbers start at 1 for SUN, unlike the bits, which start at 0. They become weekday names
    // here because weeks are present.
    v.push_back({"day numbers with weeks", NID_timeSpecification, ts_oid,
                 spec(periodic(tlv("a1", tlv("31", "020101020107")) + tlv("a2", "0500"))), 1,
                 "Time:\n"
                 "    Periodic:\n"
                 "        Period:\n"
                 "            Days of the week: SUN, SAT\n"
                 "            Weeks: ALL\n"
                 "\n"});
    // The same numbers without weeks stay plain numbers, with no heading and no indent.
    v.push_back({"day numbers alone", NID_timeSpecification, ts_oid,
                 spec(periodic(tlv("a1", tlv("31", "020101020107")))), 1,
                 "Time:\n"
                 "    Periodic:\n"
                 "        Period:\n"
                 "1, 7\n"
                 "\n"});
    // c0 sets bits 0 and 1, the first and second weeks, and 07e9 is 7 * 256 + 233 = 2025. In the
    // second period the inner tag a2 means SECOND and bit 0 means SUN; in 0303078080 bits 0 and 8
    // are JAN and SEPT. The first period is 14 bytes long and the second 15, which keeps the SET
    // OF in DER order.
    v.push_back({"two periods: week bits, month bits, years, day-of", NID_timeSpecification, ts_oid,
                 spec(tlv("31", tlv("30", tlv("a2", "030203c0") + tlv("a4", tlv("31", "020207e9"))) +
                                    tlv("30", tlv("a1", tlv("a2", "03020780")) + tlv("a3", "0303078080")))),
                 1,
                 "Time:\n"
                 "    Periodic:\n"
                 "        Period:\n"
                 "            Weeks: first, second\n"
                 "            Years: 2025\n"
                 "        Period:\n"
                 "            Days: SECOND SUN\n"
                 "            Months: JAN, SEPT\n"
                 "\n"});
    v.push_back({"certificate target without issuer names", NID_targetInformation, "551d37",
                 tlv("30", tlv("30", tlv("a2", tlv("30", "3000020105")))), 1,
                 "Targets:\n"
                 "  Target:\n"
                 "    Target Cert:\n"
                 "      Target Certificate:\n"
                 "        Issuer Names: <none>\n"
                 "        Issuer Serial: 05\n"
                 "        Issuer UID: <none>\n"
                 "\n"});
    v.push_back({"authority attribute identifier without issuer names", NID_authorityAttributeIdentifier, "551d26",
                 tlv("30", tlv("30", "3000020105")), 1,
                 "Issuer-Serials:\n"
                 "    Issuer Names: <none>\n"
                 "    Issuer Serial: 05\n"
                 "    Issuer UID: <none>\n"
                 "\n"});
    // The band's start holds only the minute field [1]. It decodes, but the printer answers 0.
    v.push_back({"band start with minute but no hour", NID_timeSpecification, ts_oid,
                 spec(periodic(tlv("a0", tlv("31", tlv("30", tlv("a0", tlv("30", "a10302011e"))))))), 0, nullptr});
    // 0d is 13, past the last month, 12.
    v.push_back(
        {"month 13", NID_timeSpecification, ts_oid, spec(periodic(tlv("a3", tlv("31", "02010d")))), 0, nullptr});
    // With weeks present the numbers must name weekdays, which run from 1 to 7, so 0 has no name.
    v.push_back({"day 0 with weeks", NID_timeSpecification, ts_oid,
                 spec(periodic(tlv("a1", tlv("31", "020100")) + tlv("a2", "0500"))), 0, nullptr});
    return v;
}

class AttributeCertificateExtensions : public kvrl_test::OpenerTest {};

TEST_F(AttributeCertificateExtensions, RoundTripAndText) {
    // Each value goes from hex to a structure, back to hex, and then to text at indent 0.
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Decoded d;
        decode(d, c.nid, c.oid, c.value);
        // A failed ASSERT inside decode returns here, so the case is skipped before encode or the
        // printer could use a null value.
        if (d.value == nullptr) {
            continue;
        }
        EXPECT_EQ(c.value, encode(d));
        ASSERT_NE(d.method->i2r, nullptr);
        // Starts at -1, which is neither of the expected answers, so a stale value cannot pass for
        // a result.
        int rv = -1;
        const std::string text = raw_text(d, 0, &rv);
        EXPECT_EQ(c.rv, rv);
        if (c.text != nullptr) {
            EXPECT_EQ(c.text, text);
        }
        // Refused cases may leave errors queued, and these must not carry over to the next case.
        ERR_clear_all();
    }
}

TEST_F(AttributeCertificateExtensions, IndentIsKept) {
    // The authority attribute identifier at indent 4 (the same list as above).
    Decoded d;
    // This list also carries an issuer UID, the BIT STRING 03020780 with seven unused bits,
    // printed as its byte 80. The indent of 4 is added to every nonblank line.
    decode(d, NID_authorityAttributeIdentifier, "551d26",
           tlv("30", tlv("30", tlv("30", tlv("a4", cn_der("CA"))) + "020105" + "03020780")));
    int rv = 0;
    EXPECT_EQ(
        "    Issuer-Serials:\n"
        "        Issuer Names:\n"
        "          DirName:CN = CA\n"
        "        Issuer Serial: 05\n"
        "        Issuer UID: 80\n"
        "\n",
        raw_text(d, 4, &rv));
    // raw_text has stored the answer by now, as the statement above is complete.
    EXPECT_EQ(1, rv);
}

TEST_F(AttributeCertificateExtensions, NullMarkersAndAuditIdentity) {
    const struct {
        int nid;
        const char *oid;
    } markers[] = {
        {NID_noAssertion, "551d3e"},
        {NID_noRevAvail, "551d38"},
        {NID_sOAIdentifier, "551d32"},
        {NID_singleUse, "551d41"},
    };
    // These extensions carry nothing but an ASN.1 NULL, so being present is their whole meaning.
    // The string slot gives "NULL", while the raw slot writes nothing, even at an indent, and
    // still answers 1.
    for (const auto &m : markers) {
        SCOPED_TRACE(m.nid);
        Decoded d;
        decode(d, m.nid, m.oid, "0500");
        ASSERT_NE(d.method->i2s, nullptr);
        char *s = d.method->i2s(d.method, d.value);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ("NULL", s);
        // The string belongs to the caller and has to be released here.
        CRYPTO_mem_release(s, __FILE__, __LINE__);
        int rv = 0;
        EXPECT_EQ("", raw_text(d, 4, &rv));
        EXPECT_EQ(1, rv);
        // Any text makes the value, in the string and the raw form.
        for (auto make : {d.method->s2i, d.method->r2i}) {
            // Both slots have the same signature, so one loop covers them.
            ASSERT_NE(make, nullptr);
            Decoded made;
            made.method = d.method;
            // Even empty text produces the NULL, so the content of the text plays no part.
            made.value = make(d.method, nullptr, "");
            ASSERT_NE(made.value, nullptr);
            EXPECT_EQ("0500", encode(made));
        }
    }

    Decoded audit;
    // The OCTET STRING 01 02 0a becomes colon-separated upper-case hex, and that text is then read
    // back to the same bytes.
    decode(audit, NID_ac_auditIdentity, "2b06010505070104", "040301020a");
    char *s = audit.method->i2s(audit.method, audit.value);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ("01:02:0A", s);
    Decoded back;
    back.method = audit.method;
    back.value = audit.method->s2i(audit.method, nullptr, s);
    // s is the input of the s2i call above, so it can be released only after that call.
    CRYPTO_mem_release(s, __FILE__, __LINE__);
    ASSERT_NE(back.value, nullptr);
    EXPECT_EQ("040301020a", encode(back));
}

// A list of configuration pairs.
struct Pairs {
    // Starts null: the first X509V3_add_value call creates the stack and later calls append to it.
    // The destructor frees it with its pairs, so in.sk is only lent to v2i.
    KOVREL_SK *sk = nullptr;
    Pairs(std::initializer_list<std::pair<const char *, const char *>> list) {
        for (const auto &p : list) {
            EXPECT_EQ(1, X509V3_add_value(p.first, p.second, &sk));
        }
    }
    ~Pairs() { free_pairs(sk); }
};

TEST_F(AttributeCertificateExtensions, BasicAttributeConstraintsFromPairs) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(NID_basicAttConstraints);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->v2i, nullptr);
    ASSERT_NE(m->i2v, nullptr);
    {
        // Encodes as BOOLEAN TRUE (0101ff) and INTEGER 3 (020103) inside a six-byte SEQUENCE.
        Pairs in{{"authority", "TRUE"}, {"pathlen", "3"}};
        Decoded d;
        d.method = m;
        d.value = m->v2i(m, nullptr, in.sk);
        ASSERT_NE(d.value, nullptr);
        EXPECT_EQ("30060101ff020103", encode(d));
        // Given a null list, i2v makes a new one that the test owns. a and b point into it, so it
        // is freed after the last comparison.
        KOVREL_SK *out = m->i2v(m, d.value, nullptr);
        ASSERT_EQ(2, KOVREL_sk_count(out));
        const auto *a = static_cast<const CONF_VALUE *>(KOVREL_sk_get(out, 0));
        const auto *b = static_cast<const CONF_VALUE *>(KOVREL_sk_get(out, 1));
        EXPECT_STREQ("authority", a->name);
        EXPECT_STREQ("TRUE", a->value);
        EXPECT_STREQ("pathlen", b->name);
        EXPECT_STREQ("3", b->value);
        free_pairs(out);
    }
    {
        // FALSE is the default of this field, and DER leaves defaults out, so the SEQUENCE is
        // empty.
        Pairs in{{"authority", "FALSE"}};
        Decoded d;
        d.method = m;
        d.value = m->v2i(m, nullptr, in.sk);
        ASSERT_NE(d.value, nullptr);
        EXPECT_EQ("3000", encode(d));
    }
    // A repeated name is refused even when the two values differ, and an unknown name is reported
    // together with its value. The data text is how each refusal is told apart.
    const struct {
        Pairs pairs;
        int reason;
        const char *data;
    } refused[] = {
        {{{"authority", "TRUE"}, {"authority", "FALSE"}}, X509V3_R_DUPLICATE_FIELD, "field=authority"},
        {{{"pathlen", "1"}, {"pathlen", "2"}}, X509V3_R_DUPLICATE_FIELD, "field=pathlen"},
        {{{"ca", "TRUE"}}, X509V3_R_INVALID_NAME, "name=ca, value=TRUE"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.data);
        // oldest_error reads the front of the queue, so an earlier error left there would be taken
        // for this one.
        ERR_clear_all();
        EXPECT_EQ(nullptr, m->v2i(m, nullptr, r.pairs.sk));
        const kvrl_test::Raised e = kvrl_test::oldest_error();
        EXPECT_EQ(ERR_LIB_X509V3, e.lib);
        EXPECT_EQ(r.reason, e.reason);
        EXPECT_EQ(r.data, e.data);
    }
    ERR_clear_all();
}

using Ietf = kvrl::Owned<KVRL_IETF_ATTR_SYNTAX, KVRL_IETF_ATTR_SYNTAX_free>;

// The result owns the decoded object. By the d2i convention a successful decode would also store
// that pointer in *out, so out is passed only where a refusal is expected. p is a separate
// variable because d2i moves it forward.
Ietf decode_ietf(const std::string &hex, KVRL_IETF_ATTR_SYNTAX **out = nullptr) {
    const Bytes b = from_hex(hex);
    const unsigned char *p = b.data();
    return Ietf(d2i_KVRL_IETF_ATTR_SYNTAX(out, &p, static_cast<long>(b.size())));
}

TEST_F(AttributeCertificateExtensions, IetfAttributeSyntax) {
    // policyAuthority [0] { URI }, values { UTF8String "ab", UTF8String "cd" }
    const std::string two_strings = tlv(
        "30", tlv("a0", tlv("86", hex_of("urn:pa"))) + tlv("30", tlv("0c", hex_of("ab")) + tlv("0c", hex_of("cd"))));
    Ietf a = decode_ietf(two_strings);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(2, KVRL_IETF_ATTR_SYNTAX_get_value_num(a.get()));
    int type = -1;
    const auto *first = static_cast<const ASN1_STRING *>(KVRL_IETF_ATTR_SYNTAX_get0_value(a.get(), 0, &type));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KVRL_IETFAS_STRING, type);
    // Two values have the indexes 0 and 1, so 2 is just past the end and gives null.
    EXPECT_EQ(nullptr, KVRL_IETF_ATTR_SYNTAX_get0_value(a.get(), 2, &type));
    EXPECT_EQ(1, KOVREL_sk_count(KVRL_IETF_ATTR_SYNTAX_get0_policyAuthority(a.get())));
    Bio b(BIO_new(BIO_s_mem()));
    // The policy authority gets its own line and the values share the next one, with two spaces
    // before each.
    EXPECT_EQ(1, KVRL_IETF_ATTR_SYNTAX_print(b.get(), a.get(), 2));
    EXPECT_EQ("  URI:urn:pa\n  ab  cd\n", bio_text(b.get()));
    unsigned char *der = nullptr;
    const int n = i2d_KVRL_IETF_ATTR_SYNTAX(a.get(), &der);
    ASSERT_GT(n, 0);
    EXPECT_EQ(two_strings, to_hex(der, static_cast<size_t>(n)));
    CRYPTO_mem_release(der, __FILE__, __LINE__);

    // Mixed kinds: refused, and *out cleared.
    KVRL_IETF_ATTR_SYNTAX *slot = KVRL_IETF_ATTR_SYNTAX_new();
    ERR_clear_all();
    // An OCTET STRING followed by a UTF8String. Each is a permitted kind by itself; only the
    // mixture is refused.
    Ietf mixed = decode_ietf(tlv("30", tlv("30", tlv("04", "01") + tlv("0c", "61"))), &slot);
    EXPECT_EQ(nullptr, mixed);
    // The refused decode has already disposed of the object that slot held, so nothing is released
    // here.
    EXPECT_EQ(nullptr, slot);
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(ERR_LIB_X509V3, e.lib);
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT), e.reason);
    ERR_clear_all();

    // Adding: the first value fixes the kind.
    Ietf built(KVRL_IETF_ATTR_SYNTAX_new());
    // A null value is refused and not stored, as the count of 1 further down confirms.
    EXPECT_EQ(0, KVRL_IETF_ATTR_SYNTAX_add1_value(built.get(), KVRL_IETFAS_OCTETS, nullptr));
    ASN1_OCTET_STRING *oct = ASN1_OCTET_STRING_new();
    ASSERT_EQ(1, ASN1_STRING_set1_data(oct, "x", 1));
    // On success the structure takes over oct itself, so the test does not free it.
    ASSERT_EQ(1, KVRL_IETF_ATTR_SYNTAX_add1_value(built.get(), KVRL_IETFAS_OCTETS, oct));
    ASN1_OBJECT *oid = OBJ_txt2obj("1.2.3", 1);
    // The octet value above fixed the kind, so an OID is refused. After a refusal the caller still
    // owns the object and frees it.
    EXPECT_EQ(0, KVRL_IETF_ATTR_SYNTAX_add1_value(built.get(), KVRL_IETFAS_OID, oid));
    ASN1_OBJECT_free(oid);
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT), kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(1, KVRL_IETF_ATTR_SYNTAX_get_value_num(built.get()));
    Ietf fresh(KVRL_IETF_ATTR_SYNTAX_new());
    ASN1_OBJECT *oid2 = OBJ_txt2obj("1.2.3", 1);
    ASSERT_EQ(1, KVRL_IETF_ATTR_SYNTAX_add1_value(fresh.get(), KVRL_IETFAS_OID, oid2));
    // The same pointer comes back, which shows that the value was stored and not copied. oid2 is
    // therefore freed with fresh and not by the test.
    EXPECT_EQ(oid2, KVRL_IETF_ATTR_SYNTAX_get0_value(fresh.get(), 0, &type));
    EXPECT_EQ(KVRL_IETFAS_OID, type);
}

}  // namespace
