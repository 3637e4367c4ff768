// Extensions built from configuration text: a table of values that go to
// an extension, its DER and back to text (and where the text is input
// again, back to the same DER); a table of refusals with their reasons
// and the offending data; whole sections added to certificates, requests
// and CRLs, read and verified by GnuTLS's certtool; the key identifier
// rules; the type:value generation language and the string-table module.
#include "test/crypto/x509/x509_der_util.h"
#include "test/support/bio_sink.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509_name.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Cert = kvrl::Owned<X509, X509_free>;
using Req = kvrl::Owned<X509_REQ, X509_REQ_free>;
using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Conf = kvrl::Owned<CONF, NCONF_free>;
using Ext = kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Any = kvrl::Owned<ASN1_TYPE, ASN1_TYPE_free>;
using kvrl_test::to_hex;

// The list release functions take a callback with a void pointer, so the typed free is wrapped
// here. It frees the pair together with its strings, so text taken from a pair must be copied
// before the list goes.
void free_conf_value(void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); }
// The same kind of callback for lists of extensions. Lists handed back by the section builders and
// by X509_REQ_get_extensions belong to the test and are released through it.
void free_ext(void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); }

// The memory BIO reads straight out of text, and both it and text outlive the load. A parse
// failure is reported with the line number from eline but does not stop the test, because a
// function that returns a value can only use EXPECT; the caller still gets the object.
Conf load_conf(const std::string &text) {
    Conf conf(NCONF_new(nullptr));
    kvrl::Owned<BIO, BIO_free> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    long eline = 0;
    EXPECT_EQ(1, NCONF_load_bio(conf.get(), in.get(), &eline)) << "line " << eline;
    return conf;
}

// Hex of the octet string's content without its own tag and length. For a basicConstraints of
// CA:TRUE this gives 30030101ff; the OID and the critical flag are outside it, so tests check
// those separately.
std::string value_hex(const X509_EXTENSION *ext) {
    const ASN1_OCTET_STRING *v = &ext->value;
    return to_hex(v->data, static_cast<size_t>(v->length));
}

// With a null output pointer the encoder allocates the buffer, which must be released here after
// the hex copy is made. A failed encoding gives the empty string, which matches no expected DER.
std::string der_hex(const ASN1_TYPE *t) {
    unsigned char *der = nullptr;
    const int n = i2d_ASN1_TYPE(t, &der);
    std::string out = n > 0 ? to_hex(der, static_cast<size_t>(n)) : "";
    CRYPTO_mem_release(der, __FILE__, __LINE__);
    return out;
}

// The extension's value as its method writes it: the string form, the
// pairs joined as "name:value" by ", ", or the raw form at indent 0.
std::string ext_text(const X509_EXTENSION *ext) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get(ext);
    if (m == nullptr) {
        return "(no method)";
    }
    // Decodes the content into the method's own structure. The result belongs to this function and
    // is freed at the end, after whichever text form was used.
    void *value = X509V3_EXT_d2i(ext);
    if (value == nullptr) {
        return "(no value)";
    }
    std::string out;
    // The forms are tried in a fixed order, string, then list, then raw, and the first one the
    // method offers is used. Expected texts in the tables depend on this order.
    if (m->i2s != nullptr) {
        char *s = m->i2s(m, value);
        out = s != nullptr ? s : "(null)";
        CRYPTO_mem_release(s, __FILE__, __LINE__);
    } else if (m->i2v != nullptr) {
        // The null third argument asks for a new list; a list passed there would be extended
        // instead. The new list and its pairs are released below.
        KOVREL_SK *pairs = m->i2v(m, value, nullptr);
        for (int i = 0; i < KOVREL_sk_count(pairs); ++i) {
            const auto *v = static_cast<const CONF_VALUE *>(KOVREL_sk_get(pairs, i));
            // The separator goes before every pair but the first. With CA:TRUE and pathlen:0 the
            // result is "CA:TRUE, pathlen:0", which the configuration reader accepts again as
            // input.
            out += i == 0 ? "" : ", ";
            if (v->name != nullptr) {
                out += v->name;
            }
            // A pair may lack its name or its value. The colon is written when both are there, so
            // a flag such as "Digital Signature" appears without a stray colon.
            if (v->name != nullptr && v->value != nullptr) {
                out += ":";
            }
            if (v->value != nullptr) {
                out += v->value;
            }
        }
        KOVREL_sk_release_all(pairs, free_conf_value);
    } else if (m->i2r != nullptr) {
        kvrl_test::BioSink sink;
        // The raw form writes to a BIO rather than returning a string, so a memory sink collects
        // it. Line breaks are kept: proxyCertInfo gives "Path Length Constraint: 03\nPolicy
        // Language: Any language".
        EXPECT_EQ(1, m->i2r(m, value, sink.bio(), 0));
        out = sink.text();
    } else {
        out = "(no text)";
    }
    // The method supplies the item template that describes its structure, so this one call frees a
    // value of whatever type was decoded. All three text forms reach it.
    ASN1_item_free(static_cast<ASN1_VALUE *>(value), m->it());
    return out;
}

// Every error on the queue, oldest first, as "lib/reason data".
std::string queue_text() {
    // Reading removes the entries, so a second call gives the empty string unless something has
    // failed in between. Tests use that to assert that a successful build left no errors behind.
    std::string out;
    const char *data = nullptr;
    int flags = 0;
    uint32_t code;
    while ((code = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
        // Keeps the low 12 bits of the reason, so higher bits in that field do not show up in the
        // expected strings. Two entries read like "8/103 | 34/119 value=nosuch": library 8 reason
        // 103 first, then library 34 reason 119.
        out += (out.empty() ? "" : " | ") + std::to_string(ERR_CODE_LIB(code)) + "/" +
               std::to_string(ERR_CODE_REASON(code) & 0xFFF);
        // The data pointer may be read as a string only when the text flag is set. Empty text is
        // skipped too, so an entry without data ends right after its reason, as in "13/194", with
        // no trailing space.
        if (data != nullptr && (flags & ERR_DATA_TEXT) != 0 && *data != '\0') {
            out += std::string(" ") + data;
        }
    }
    return out;
}

// Gives each test a freshly loaded configuration and leaves the error queue empty afterwards, so a
// refusal provoked in one test cannot be seen by the next.
class ExtConf : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override {
        // The sections are targets for references in the tables: "@alt" and "dirName:dir" read
        // [alt] and [dir], "@pci" reads [pci]. [badpci] holds an unknown language, [empty_pc] has
        // no lines, and [loop] names itself, so that expanding it must end in an error rather than
        // recurse for ever.
        conf_ = load_conf(
            "[alt]\nDNS.1 = s.example\nIP.1 = 192.0.2.7\n"
            "[dir]\nC = NL\nO = Kovrel\nCN = Dir\n"
            "[pci]\nlanguage = id-ppl-anyLanguage\npathlen = 3\n"
            "[badpci]\nlanguage = nosuch\n[empty_pc]\n[seq]\na = INTEGER:1\nb = BOOL:TRUE\n[loop]\nx = "
            "SEQUENCE:loop\n");
    }
    void TearDown() override { ERR_clear_all(); }
    Conf conf_;
};

// ---- Values to extensions and back ---------------------------------------

struct RoundTrip {
    // May be a short name, a long name such as "Invalidity Date", or a dotted OID. A dotted OID
    // without a method works with the generic DER: and ASN1: values, while a plain value for it is
    // refused.
    const char *name;
    const char *value;
    // The expected critical flag. It comes from a leading "critical," in the value and is stored
    // in the extension, not in the content that der describes.
    bool critical;
    // Hex that may contain spaces for legibility; they are stripped before the comparison.
    const char *der;   // the extension's content
    const char *text;  // its method's text
    // False where the printed form is not valid input. The subjectAltName text says "IP Address:"
    // while the reader knows "IP:", and the raw forms are several lines of prose.
    bool reparse;      // the text, fed back as the value, gives the same DER
};

// Bit strings show the encoding rules best. "decipherOnly,keyCertSign" gives 0303070480: three
// content bytes, 7 unused bits, then 04 for bit 5 (keyCertSign) and 80 for bit 8 (decipherOnly).
// The text comes out in bit order, "Certificate Sign, Decipher Only", whatever the order of the
// input. Default values are left out of the DER, so CA:FALSE is the empty sequence 3000.
const RoundTrip kRoundTrips[] = {
    {"basicConstraints", "critical,CA:TRUE,pathlen:0", true, "30060101ff020100", "CA:TRUE, pathlen:0", true},
    {"basicConstraints", "critical, \tCA:TRUE", true, "30030101ff", "CA:TRUE", true},
    {"basicConstraints", "CA:FALSE", false, "3000", "CA:FALSE", true},
    {"basicConstraints", "pathlen:-1", false, "30030201ff", "CA:FALSE, pathlen:-1", true},
    {"keyUsage", "digitalSignature,Key Encipherment", false, "030205a0", "Digital Signature, Key Encipherment", true},
    {"keyUsage", "critical,contentCommitment", true, "03020640", "Non Repudiation", true},
    {"keyUsage", "decipherOnly,keyCertSign", false, "0303070480", "Certificate Sign, Decipher Only", true},
    {"nsCertType", "client,sslCA", false, "03020284", "SSL Client, SSL CA", true},
    {"extendedKeyUsage", "serverAuth,clientAuth,1.2.3.4", false,
     "301906082b0601050507030106082b0601050507030206032a0304",
     "TLS Web Server Authentication, TLS Web Client Authentication, 1.2.3.4", true},
    {"nsComment", "made by kovrel", false, "160e6d616465206279206b6f7672656c", "made by kovrel", true},
    // Bytes outside the IA5 range are stored as given.
    {"nsComment", "caf\xc3\xa9", false, "1605636166c3a9", "caf\xc3\xa9", true},
    {"nsBaseUrl", "http://k.example/", false, "1611687474703a2f2f6b2e6578616d706c652f", "http://k.example/", true},
    {"subjectKeyIdentifier", "01:AB:ff", false, "040301abff", "01:AB:FF", true},
    {"subjectKeyIdentifier", "01abff", false, "040301abff", "01:AB:FF", true},
    {"authorityInfoAccess", "OCSP;URI:http://o.example,caIssuers;URI:http://c.example/ca.crt", false,
     "3043301c06082b060105050730018610687474703a2f2f6f2e6578616d706c65302306082b060105050730028617687474703a2f2f"
     "632e6578616d706c652f63612e637274",
     "OCSP - URI:http://o.example, CA Issuers - URI:http://c.example/ca.crt", false},
    {"subjectAltName",
     "DNS:a.example,IP:10.0.0.1,email:x@y.example,URI:http://u.example,RID:1.2.3,otherName:msUPN;UTF8:user@dom", false,
     "304e8209612e6578616d706c6587040a000001810b7840792e6578616d706c658610687474703a2f2f752e6578616d706c6588022a03"
     "a018060a2b060104018237140203a00a0c087573657240646f6d",
     "DNS:a.example, IP Address:10.0.0.1, email:x@y.example, URI:http://u.example, Registered ID:1.2.3, "
     "othername: UPN:user@dom",
     false},
    {"subjectAltName", "DNS.1:a.example,IP.2:2001:db8::1", false,
     "301d8209612e6578616d706c65871020010db8000000000000000000000001", "DNS:a.example, IP Address:2001:DB8:0:0:0:0:0:1",
     false},
    {"subjectAltName", "@alt", false, "30118209732e6578616d706c658704c0000207", "DNS:s.example, IP Address:192.0.2.7",
     false},
    {"subjectAltName", "dirName:dir", false,
     "3030a42e302c310b3009060355040613024e4c310f300d060355040a0c064b6f7672656c310c300a06035504030c03446972",
     "DirName:/C=NL/O=Kovrel/CN=Dir", false},
    {"issuerAltName", "URI:http://i.example", false, "30128610687474703a2f2f692e6578616d706c65", "URI:http://i.example",
     false},
    {"policyConstraints", "requireExplicitPolicy:0,inhibitPolicyMapping:1", false, "3006800100810101",
     "Require Explicit Policy:0, Inhibit Policy Mapping:1", false},
    {"policyMappings", "1.2.3:1.5.6", false, "300a300806022a0306022d06", "1.2.3:1.5.6", true},
    {"proxyCertInfo", "language:id-ppl-anyLanguage,pathlen:1,policy:text:AB", false,
     "3013020101300e06082b06010505071500040241 42",
     "Path Length Constraint: 01\nPolicy Language: Any language\nPolicy Text: AB", false},
    {"proxyCertInfo", "language:id-ppl-inheritAll", false, "300c300a06082b06010505071501",
     "Path Length Constraint: infinite\nPolicy Language: Inherit all", false},
    {"proxyCertInfo", "policy:text:ab,policy:hex:63:64,language:1.2.3,policy:text:", false,
     "300c300a06022a03040461626364", "Path Length Constraint: infinite\nPolicy Language: 1.2.3\nPolicy Text: abcd",
     false},
    {"proxyCertInfo", "@pci", false, "300f020103300a06082b06010505071500",
     "Path Length Constraint: 03\nPolicy Language: Any language", false},
    {"issuerSignTool", "signTool:A,cAToolCert:D", false, "300a0c01410c000c000c0144", "signTool    : A\ncAToolCert  : D",
     false},
    {"crlNumber", "ASN1:INTEGER:42", false, "02012a", "42", false},
    {"1.2.3.4", "DER:01:02", false, "0102", "(no method)", false},
    {"Invalidity Date", "ASN1:GENTIME:20260101000000Z", false, "180f32303236303130313030303030305a",
     "Jan  1 00:00:00 2026 GMT", false},
    {"crlNumber", "critical,DER:02:01:07", true, "020107", "7", false},
    {"privateKeyUsagePeriod", "DER:3011810f32303330303130313030303030305a", false,
     "3011810f32303330303130313030303030305a", "Not After: Jan  1 00:00:00 2030 GMT", false},
};

// Lets expected DER be grouped with spaces in the tables. It is applied to the expected side; the
// hex produced by the helpers is compared as it is.
std::string strip_spaces(const char *s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        if (*s != ' ') {
            out += *s;
        }
    }
    return out;
}

TEST_F(ExtConf, ValuesRoundTrip) {
    for (const RoundTrip &c : kRoundTrips) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        // Builds with no context, only the configuration. Values that need a subject or an issuer,
        // such as "hash" or "email:copy", therefore cannot appear in this table; they are found
        // among the refusals.
        Ext ext(X509V3_EXT_nconf(conf_.get(), nullptr, c.name, c.value));
        ASSERT_NE(ext, nullptr) << queue_text();
        EXPECT_EQ(c.critical, X509_EXTENSION_get_critical(ext.get()) != 0);
        // Comparing through NIDs lets one check serve short names, long names and dotted OIDs
        // alike.
        EXPECT_EQ(OBJ_txt2nid(c.name), OBJ_obj2nid(ext->object));
        EXPECT_EQ(strip_spaces(c.der), value_hex(ext.get()));
        // Through DER: the extension read back gives the same text.
        unsigned char *der = nullptr;
        const int n = i2d_X509_EXTENSION(ext.get(), &der);
        ASSERT_GT(n, 0);
        // The decoder moves the pointer it is given past what it read, so it gets a copy and der
        // keeps the start of the buffer for the release.
        const unsigned char *p = der;
        Ext back(d2i_X509_EXTENSION(nullptr, &p, n));
        // The buffer goes before the decoded extension is used, so this also requires that the
        // extension keeps its own copy of the content.
        CRYPTO_mem_release(der, __FILE__, __LINE__);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(c.text, ext_text(back.get()));
        // Compares the content but not the critical flag, since the printed text has no
        // "critical". For example "critical, \tCA:TRUE" prints as "CA:TRUE", and building from
        // that gives 30030101ff again.
        if (c.reparse) {
            Ext again(X509V3_EXT_nconf(conf_.get(), nullptr, c.name, c.text));
            ASSERT_NE(again, nullptr) << queue_text();
            EXPECT_EQ(strip_spaces(c.der), value_hex(again.get()));
        }
        // A success must not leave errors behind, neither from the first build nor from decoding,
        // printing or building again.
        EXPECT_EQ("", queue_text());
    }
}

// The NID form and the bare-table form build the same extension.
TEST_F(ExtConf, NidAndTableForms) {
    Ext by_nid(X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basicConstraints, "critical,CA:TRUE"));
    ASSERT_NE(by_nid, nullptr);
    EXPECT_EQ("30030101ff", value_hex(by_nid.get()));
    // The DER: prefix bypasses the basicConstraints reader and stores the given bytes as the
    // content. 30:00 is an empty sequence, the same content that CA:FALSE produces.
    Ext generic(X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basicConstraints, "DER:30:00"));
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ("3000", value_hex(generic.get()));
    KOVREL_LHASH_TABLE *table = CONF_load_from_bio(
        nullptr, kvrl::Owned<BIO, BIO_free>(BIO_new_mem_buf("[alt]\nDNS = t.example\n", -1)).get(), nullptr);
    // This form is the bare hash table rather than a CONF object. It has no owning wrapper here
    // and must outlive the context that refers to it, so it is released by hand at the end.
    ASSERT_NE(table, nullptr);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    // Must follow X509V3_set_ctx, because filling in the context drops a configuration set
    // earlier. Without this line "@alt" would have no section to look in.
    X509V3_set_conf_lhash(&ctx, table);
    Ext from_table(X509V3_EXT_conf(table, &ctx, "subjectAltName", "@alt"));
    ASSERT_NE(from_table, nullptr) << queue_text();
    // A sequence of 11 bytes: tag 82 (the DNS name choice), length 09 and the nine letters of
    // t.example.
    EXPECT_EQ("300b8209742e6578616d706c65", value_hex(from_table.get()));
    Ext from_table_nid(X509V3_EXT_conf_nid(table, &ctx, NID_subjectAltName, "DNS:u.example"));
    ASSERT_NE(from_table_nid, nullptr);
    CONF_release(table);
}

// ---- Refusals ----------------------------------------------------------------

struct Refusal {
    const char *name;
    const char *value;
    // The cause comes first and the outer entry last. For "ca:TRUE" the reader first raises 106
    // for the unknown name, then the builder adds 128 with the extension's name and the whole
    // value. Some failures are found before that outer layer, and their lists end differently, as
    // with "DER:zz".
    const char *errors;  // the queue, oldest first
};

// Several rows fix the exact spelling of the input. "CRITICAL,CA:TRUE" shows that the critical
// prefix is matched in lower case: the word is otherwise taken as a setting without a value and
// refused as an unknown name. "ca", "dns" and "DigitalSignature" fail for the same reason.
// Repeated fields are refused rather than the last one winning.
const Refusal kRefusals[] = {
    {"basicConstraints", "ca:TRUE", "34/106 name=ca, value=TRUE | 34/128 name=basicConstraints, value=ca:TRUE"},
    {"basicConstraints", "CRITICAL,CA:TRUE",
     "34/106 name=CRITICAL, value= | 34/128 name=basicConstraints, value=CRITICAL,CA:TRUE"},
    {"basicConstraints", "CA:TRUE,CA:TRUE", "34/174 field=CA | 34/128 name=basicConstraints, value=CA:TRUE,CA:TRUE"},
    {"basicConstraints", "pathlen:1,pathlen:1",
     "34/174 field=pathlen | 34/128 name=basicConstraints, value=pathlen:1,pathlen:1"},
    {"basicConstraints", "CA:maybe", "34/104 name=CA, value=maybe | 34/128 name=basicConstraints, value=CA:maybe"},
    {"basicConstraints", "DER:zz", "15/100 | 34/116 value=zz"},
    {"basicConstraints", "ASN1:FOO:1", "13/194 tag=FOO:1 | 13/194 | 34/116 value=FOO:1"},
    {"keyUsage", "DigitalSignature", "34/111 DigitalSignature | 34/128 name=keyUsage, value=DigitalSignature"},
    {"extendedKeyUsage", "serverAuth,notAnOid",
     "8/103 | 34/110 notAnOid | 34/128 name=extendedKeyUsage, value=serverAuth,notAnOid"},
    {"authorityInfoAccess", "OCSP", "34/143 | 34/128 name=authorityInfoAccess, value=OCSP"},
    {"authorityInfoAccess", "nosuch;URI:http://x",
     "8/103 | 34/119 value=nosuch | 34/128 name=authorityInfoAccess, value=nosuch;URI:http://x"},
    {"subjectAltName", "dns:x", "34/117 name=dns | 34/128 name=subjectAltName, value=dns:x"},
    {"subjectAltName", "DNSx:x", "34/117 name=DNSx | 34/128 name=subjectAltName, value=DNSx:x"},
    {"subjectAltName", "DNS", "34/124 | 34/128 name=subjectAltName, value=DNS"},
    {"subjectAltName", "IP:10.0.0.0/8", "34/118 value=10.0.0.0/8 | 34/128 name=subjectAltName, value=IP:10.0.0.0/8"},
    {"subjectAltName", "RID:nosuch", "8/103 | 34/119 value=nosuch | 34/128 name=subjectAltName, value=RID:nosuch"},
    {"subjectAltName", "otherName:1.2.3", "34/147 | 34/128 name=subjectAltName, value=otherName:1.2.3"},
    {"subjectAltName", "otherName:1.2.3;BOGUS:1",
     "13/194 tag=BOGUS:1 | 13/194 | 34/147 | 34/128 name=subjectAltName, value=otherName:1.2.3;BOGUS:1"},
    {"subjectAltName", "dirName:nosuch",
     "34/150 section=nosuch | 34/149 | 34/128 name=subjectAltName, value=dirName:nosuch"},
    {"subjectAltName", "@nosuch",
     "34/105 name=subjectAltName,section=@nosuch | 34/128 name=subjectAltName, value=@nosuch"},
    {"subjectAltName", "email:copy", "34/125 | 34/128 name=subjectAltName, value=email:copy"},
    {"issuerAltName", "issuer:copy", "34/127 | 34/128 name=issuerAltName, value=issuer:copy"},
    {"subjectKeyIdentifier", "hash", "34/125 | 34/128 name=subjectKeyIdentifier, value=hash"},
    {"authorityKeyIdentifier", "keyid", "34/121 | 34/128 name=authorityKeyIdentifier, value=keyid"},
    {"policyConstraints", "requireExplicitPolicy:0,requireExplicitPolicy:1",
     "34/174 field=requireExplicitPolicy | 34/128 name=policyConstraints, "
     "value=requireExplicitPolicy:0,requireExplicitPolicy:1"},
    {"policyConstraints", "foo:1", "34/106 foo | 34/128 name=policyConstraints, value=foo:1"},
    {"policyConstraints", "@empty_pc",
     "34/105 name=policyConstraints,section=@empty_pc | 34/128 name=policyConstraints, value=@empty_pc"},
    {"policyMappings", "1.2.3", "34/110 1.2.3 | 34/128 name=policyMappings, value=1.2.3"},
    {"policyMappings", "1.2.3:nosuch", "8/103 | 34/110 1.2.3 | 34/128 name=policyMappings, value=1.2.3:nosuch"},
    {"proxyCertInfo", "language:id-ppl-inheritAll,policy:text:x",
     "34/159 | 34/128 name=proxyCertInfo, value=language:id-ppl-inheritAll,policy:text:x"},
    {"proxyCertInfo", "pathlen:1", "34/154 | 34/128 name=proxyCertInfo, value=pathlen:1"},
    {"proxyCertInfo", "language:id-ppl-anyLanguage,policy:base64:AA",
     "34/152 section:,name:policy,value:base64:AAsection:,name:policy,value:base64:AA | 34/128 "
     "name=proxyCertInfo, value=language:id-ppl-anyLanguage,policy:base64:AA"},
    {"proxyCertInfo", "language:id-ppl-anyLanguage,language:1.2.3",
     "34/155 section:,name:language,value:1.2.3section:,name:language,value:1.2.3 | 34/128 "
     "name=proxyCertInfo, value=language:id-ppl-anyLanguage,language:1.2.3"},
    {"proxyCertInfo", "language:nosuch",
     "8/103 | 34/110 section:,name:language,value:nosuchsection:,name:language,value:nosuch | 34/128 "
     "name=proxyCertInfo, value=language:nosuch"},
    {"proxyCertInfo", "@badpci",
     "8/103 | 34/110 section:badpci,name:language,value:nosuch | 34/128 name=proxyCertInfo, value=@badpci"},
    {"proxyCertInfo", "@nosuch", "34/135 section:,name:@nosuch,value: | 34/128 name=proxyCertInfo, value=@nosuch"},
    {"issuerSignTool", "SignTool:x", "34/262 | 34/128 name=issuerSignTool, value=SignTool:x"},
    {"noSuchExtension", "x", "34/130 | 34/128 name=noSuchExtension, value=x"},
    {"1.2.3.4", "x", "34/130 | 34/128 name=1.2.3.4, value=x"},
    {"noSuchName", "DER:01", "8/103 | 34/115 name=noSuchName"},
    {"crlNumber", "5", "34/103 name=crlNumber | 34/128 name=crlNumber, value=5"},
};

TEST_F(ExtConf, Refusals) {
    // The texts of the reasons of extension building.
    ASSERT_EQ(1, KOVREL_init_crypto(KOVREL_INITOPT_ERROR_STRINGS, nullptr));
    struct Text {
        int reason;
        const char *text;
    };
    // The reasons are compared as text here because the table below uses bare numbers. If a number
    // were given to another reason, this loop would show it.
    for (const Text &t : {Text{103, "extension setting not supported"}, Text{105, "invalid extension string"},
                          Text{128, "error in extension"}, Text{130, "unknown extension name"},
                          Text{136, "no config database"}, Text{148, "operation not defined"}}) {
        const char *got = ERR_reason_text(ERR_PACK(ERR_LIB_X509V3, t.reason));
        EXPECT_STREQ(t.text, got != nullptr ? got : "(none)");
    }
    for (const Refusal &c : kRefusals) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        // Clears first, so the comparison below sees the errors of this row alone even if an
        // earlier row left some.
        ERR_clear_all();
        Ext ext(X509V3_EXT_nconf(conf_.get(), nullptr, c.name, c.value));
        EXPECT_EQ(ext, nullptr);
        // An exact comparison of the whole queue: an additional entry, a missing one, a different
        // order or changed data all fail the row.
        EXPECT_EQ(c.errors, queue_text());
    }
}

// The builders of an extension's value raise their refusals under their
// own names.
TEST_F(ExtConf, RefusalsNameTheBuilderThatRaisedThem) {
    const struct {
        const char *name;
        const char *value;
        const char *raised;  // "function reason" of the oldest error
    } rows[] = {
        {"certificatePolicies", "1.2.3:x", "r2i_certpol 134"},
        {"certificatePolicies", "@nosuch", "r2i_certpol 135"},
        {"nameConstraints", "allowed;DNS:b.org", "v2i_NAME_CONSTRAINTS 143"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.name) + " = " + row.value);
        ERR_clear_all();
        Ext ext(X509V3_EXT_nconf(conf_.get(), nullptr, row.name, row.value));
        EXPECT_EQ(ext, nullptr);
        const char *func = nullptr;
        // Peeks at the oldest entry, since the builder's own error is raised before the outer
        // "error in extension" one. Peeking leaves the entry on the queue, which is why the queue
        // is cleared at the top of each round.
        const uint32_t code = ERR_peek_oldest_full(nullptr, nullptr, &func, nullptr, nullptr);
        // One side is a std::string, so this compares text and not pointers. A missing function
        // name becomes "(none)" because a string cannot be built from null.
        EXPECT_EQ(row.raised,
                  std::string(func != nullptr ? func : "(none)") + " " + std::to_string(ERR_CODE_REASON(code) & 0xFFF));
    }
    ERR_clear_all();
}

// A value list the caller built itself may hold a value without a name:
// the policy constraints reader refuses it instead of reading through null.
TEST_F(ExtConf, PolicyConstraintsValueWithoutANameIsRefused) {
    // Starts as null; the first X509V3_add_value creates the list and the second appends to it.
    // The valid pair comes first, so the reader already holds a partly filled result when it meets
    // the nameless one.
    KOVREL_SK *values = nullptr;
    ASSERT_EQ(1, X509V3_add_value("requireExplicitPolicy", "0", &values));
    ASSERT_EQ(1, X509V3_add_value(nullptr, "1", &values));
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(OBJ_sn2nid("policyConstraints"));
    ASSERT_NE(nullptr, m);
    // The reader is called through the method table because a hand-built list has to reach it
    // directly, without configuration text in between.
    ASSERT_NE(nullptr, m->v2i);
    ERR_clear_all();
    EXPECT_EQ(nullptr, m->v2i(m, nullptr, values));
    EXPECT_EQ(ERR_PACK(ERR_LIB_X509V3, X509V3_R_INVALID_NAME), ERR_peek_oldest_code());
    // The reader leaves the list to its caller, also when it refuses it, so the test releases it.
    KOVREL_sk_release_all(values, free_conf_value);
    ERR_clear_all();
}

// The same for the issuing distribution point and the authority key
// identifier: the nameless pair is refused with the reason an unknown name
// gets.
TEST_F(ExtConf, PairWithoutANameIsRefused) {
    struct Case {
        const char *ext;
        const char *value;
        const char *errors;
    };
    // The null name appears in the error data as nothing after "name=". The entry 34/128 is absent
    // because calling v2i directly skips the layer that would add it.
    const Case cases[] = {
        {"issuingDistributionPoint", "1", "34/106 name=, value=1"},
        {"authorityKeyIdentifier", "always", "34/172 name="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ext);
        KOVREL_SK *values = nullptr;
        ASSERT_EQ(1, X509V3_add_value(nullptr, c.value, &values));
        const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(OBJ_sn2nid(c.ext));
        ASSERT_NE(nullptr, m);
        ASSERT_NE(nullptr, m->v2i);
        ERR_clear_all();
        EXPECT_EQ(nullptr, m->v2i(m, nullptr, values));
        EXPECT_EQ(c.errors, queue_text());
        KOVREL_sk_release_all(values, free_conf_value);
    }
}

// A section line names its section in the error; the first failing line
// stops the section with the earlier extensions kept.
TEST_F(ExtConf, SectionLineErrors) {
    // The first line is valid, the second fails and the third is valid again. One extension in the
    // result thus shows both that the earlier one is kept and that nothing after the failing line
    // is built.
    Conf conf = load_conf("[e]\nbasicConstraints = CA:TRUE\nkeyUsage = nonsense\nnsComment = after\n");
    KOVREL_SK *exts = nullptr;
    // The call returns 0 and still hands over a list, so a caller has to release it after a
    // failure too.
    EXPECT_EQ(0, X509V3_EXT_add_nconf_sk(conf.get(), nullptr, "e", &exts));
    // Built from a section, the outer error starts with "section=e" and then gives the name and
    // value of the line; a single extension built directly has no section part.
    EXPECT_EQ("34/111 nonsense | 34/128 section=e, name=keyUsage, value=nonsense", queue_text());
    ASSERT_EQ(1, KOVREL_sk_count(exts));
    KOVREL_sk_release_all(exts, free_ext);
    // A missing section is a failure, not an empty success, even when no list pointer is supplied.
    EXPECT_EQ(0, X509V3_EXT_add_nconf_sk(conf.get(), nullptr, "missing", nullptr));
    ERR_clear_all();
}

// ---- Certificates, requests and CRLs from sections --------------------------

Key generate_ec() {
    // Returns an empty Key when any step fails, so that callers can assert on it instead of
    // receiving a half-made key.
    kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> c(EVP_PKEY_CTX_new_for_name(nullptr, "EC", nullptr));
    EVP_PKEY *k = nullptr;
    // The order matters: the context must be set up for key generation before it takes a group
    // name, and the group must be known before generating. The || chain stops at the first step
    // that fails.
    if (c == nullptr || EVP_PKEY_init_keygen(c.get()) != 1 || EVP_PKEY_CTX_set_group_name(c.get(), "P-256") != 1 ||
        EVP_PKEY_generate(c.get(), &k) != 1) {
        return Key();
    }
    // The wrapper takes over the reference that generation returned, so the raw pointer needs no
    // release of its own.
    return Key(k);
}

// Entries are appended in the order C, CN, emailAddress. Tests rely on this: the text form is
// "/C=NL/CN=...", and the e-mail address, when there is one, sits at index 2.
kvrl::Owned<X509_NAME, X509_NAME_free> make_name(const char *cn, const char *email = nullptr) {
    kvrl::Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    EXPECT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("NL"), -1, -1, 0));
    EXPECT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn),
                                            -1, -1, 0));
    if (email != nullptr) {
        EXPECT_EQ(1, X509_NAME_add_entry_by_txt(name.get(), "emailAddress", MBSTRING_ASC,
                                                reinterpret_cast<const unsigned char *>(email), -1, -1, 0));
    }
    return name;
}

// An unsigned certificate of key with the subject, issued by issuer (null:
// itself).
Cert make_cert(EVP_PKEY *key, const char *cn, const X509 *issuer, long serial, const char *email = nullptr) {
    Cert x(X509_new());
    // Version numbers are stored one lower than they are spoken of, so 2 means X.509 v3, the
    // version that allows extensions.
    EXPECT_EQ(1, X509_set_version(x.get(), 2));
    kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> sn(ASN1_INTEGER_new());
    EXPECT_EQ(1, ASN1_INTEGER_set(sn.get(), serial));
    EXPECT_EQ(1, X509_set_serialNumber(x.get(), sn.get()));
    auto name = make_name(cn, email);
    EXPECT_EQ(1, X509_set_subject_name(x.get(), name.get()));
    // Without an issuer the subject name is used for both fields, which makes the certificate
    // self-issued. With one, the issuer's subject is taken, and this match of names is what
    // X509_check_issued later relies on.
    EXPECT_EQ(1, X509_set_issuer_name(x.get(), issuer != nullptr ? X509_get0_subject(issuer) : name.get()));
    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_new());
    // One ASN1_TIME serves for both dates: the set1 calls store a copy, so it can be overwritten.
    // The first string has a two-digit year, the second a four-digit one.
    EXPECT_EQ(1, ASN1_TIME_set_string(t.get(), "250101000000Z"));
    EXPECT_EQ(1, X509_set1_notBefore(x.get(), t.get()));
    EXPECT_EQ(1, ASN1_TIME_set_string(t.get(), "20491231235959Z"));
    EXPECT_EQ(1, X509_set1_notAfter(x.get(), t.get()));
    EXPECT_EQ(1, X509_set_pubkey(x.get(), key));
    return x;
}

std::string pem_of(const unsigned char *der, int len, const char *label) {
    // Base64 needs 4 characters for every started group of 3 bytes, and the encoder adds a NUL.
    // The 8 spare bytes cover the rounding and that NUL: for 100 bytes the size is 133 + 8 = 141,
    // and 136 + 1 are used.
    std::vector<unsigned char> b64(static_cast<size_t>(len) * 4 / 3 + 8);
    const int n = EVP_EncodeBlock(b64.data(), der, len);
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    // The block encoder writes no line breaks, so they are added every 64 characters. With 136
    // characters the lines hold 64, 64 and 8; std::min keeps the last one inside the output.
    for (int i = 0; i < n; i += 64) {
        out.append(reinterpret_cast<const char *>(b64.data()) + i, static_cast<size_t>(std::min(64, n - i)));
        out += "\n";
    }
    return out + "-----END " + label + "-----\n";
}

template <class T, int (*I2D)(const T *, unsigned char **)>
std::string pem(const T *x, const char *label) {
    // The encoder is a template argument, so one body serves certificates, requests and CRLs, as
    // in pem<X509, i2d_X509>. It allocates the DER, which is released once the text is made.
    unsigned char *der = nullptr;
    const int n = I2D(x, &der);
    EXPECT_GT(n, 0);
    std::string out = pem_of(der, n, label);
    CRYPTO_mem_release(der, __FILE__, __LINE__);
    return out;
}

// Runs the tool through the shell with its output discarded. A missing program makes the shell
// return a non-zero status, so no separate search of the path is needed.
bool have_certtool() { return std::system("certtool --version >/dev/null 2>&1") == 0; }

// certtool's exit status and output for a command over a file of text.
int certtool_on(const std::string &args, const std::string &text, std::string *output) {
    // mkstemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal. The finished name is then used for the command and the removal.
    char path[] = "/tmp/kovrel-v3conf-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        return -1;
    }
    // A short write counts as a failure; the tool would otherwise be judged on a truncated input.
    // In that case the command is not run and the result stays -1.
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    int rc = -1;
    if (written) {
        // Error output is merged into the captured text, so a failing expectation can print what
        // the tool complained about. The output is appended to the caller's string, so a string
        // used for two commands has to be cleared in between.
        const std::string cmd = "certtool " + args + " --infile " + path + " 2>&1";
        FILE *f = popen(cmd.c_str(), "r");
        if (f != nullptr) {
            char buf[512];
            while (std::fgets(buf, sizeof buf, f) != nullptr) {
                *output += buf;
            }
            // Reached after reading to the end of the output. The value is a wait status rather
            // than a plain exit code, but 0 still means a normal exit with code 0, which is what
            // callers compare with.
            rc = pclose(f);
        }
    }
    std::remove(path);
    return rc;
}

// The -1 starts the search before the first extension. An absent extension gives "(absent)" rather
// than an empty string, so it cannot be mistaken for one whose text is empty.
std::string ext_text_of(const X509 *x, int nid) {
    const int at = X509_get_ext_by_NID(x, nid, -1);
    return at >= 0 ? ext_text(X509_get_ext(x, at)) : "(absent)";
}

// In [ca_ext] the authority key identifier stands before the subject one, although for a
// self-signed certificate it has to copy it. The order in the file thus tests that the builder
// makes the subject identifier first. [ca_san] is a section of its own so that a second call can
// add to a certificate that already has extensions.
const char kChainConf[] =
    "[ca_ext]\n"
    "authorityKeyIdentifier = keyid:always,issuer\n"
    "basicConstraints = critical,CA:TRUE,pathlen:1\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "nsComment = Kovrel test CA\n"
    "policyConstraints = requireExplicitPolicy:5\n"
    "subjectInfoAccess = caRepository;URI:http://repo.example/\n"
    "[leaf_ext]\n"
    "basicConstraints = CA:FALSE\n"
    "keyUsage = critical,digitalSignature,keyEncipherment\n"
    "extendedKeyUsage = serverAuth,clientAuth\n"
    "subjectAltName = @alt\n"
    "issuerAltName = issuer:copy\n"
    "authorityKeyIdentifier = keyid,issuer\n"
    "subjectKeyIdentifier = hash\n"
    "authorityInfoAccess = OCSP;URI:http://ocsp.example/,caIssuers;URI:http://ca.example/ca.crt\n"
    "issuerSignTool = signTool:Kovrel,cATool:Kovrel CA\n"
    "1.3.6.1.4.1.99999.1 = ASN1:UTF8:private\n"
    "[alt]\n"
    "DNS.1 = leaf.kovrel.example\n"
    "DNS.2 = *.kovrel.example\n"
    "IP.1 = 192.0.2.1\n"
    "IP.2 = 2001:db8::1\n"
    "email.1 = copy\n"
    "URI.1 = https://kovrel.example/\n"
    "dirName.1 = dir_sect\n"
    "otherName.1 = msUPN;UTF8:user@kovrel.example\n"
    "RID.1 = 1.2.3.4\n"
    "[dir_sect]\n"
    "C = NL\n"
    "O = Kovrel\n"
    "CN = Dir Name\n"
    "[ca_san]\n"
    "subjectAltName = DNS:ca.kovrel.example\n"
    "[req_ext]\n"
    "subjectAltName = DNS:req.kovrel.example,email:move\n"
    "keyUsage = digitalSignature\n"
    "subjectKeyIdentifier = hash\n"
    "[req_more]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "[crl_ext]\n"
    "authorityKeyIdentifier = keyid:always\n"
    "crlNumber = ASN1:INTEGER:7\n"
    "issuerAltName = issuer:copy\n";

// The objects depend on each other in order: the CA must have its extensions before the leaf
// copies from it, and the subject of the request must exist before an address is moved out of it.
// The library's own checks run before certtool is consulted.
TEST_F(ExtConf, ChainFromSectionsVerifiesInCerttool) {
    Conf conf = load_conf(kChainConf);
    Key ca_key = generate_ec(), leaf_key = generate_ec();
    ASSERT_NE(ca_key, nullptr);
    ASSERT_NE(leaf_key, nullptr);

    Cert ca = make_cert(ca_key.get(), "Kovrel Conf CA", nullptr, 1);
    X509V3_CTX ctx;
    // Issuer and subject are the same certificate, which marks it as self-signed to the builders
    // and lets the authority key identifier find the subject's.
    ASSERT_EQ(1, X509V3_set_ctx(&ctx, ca.get(), ca.get(), nullptr, nullptr, 0));
    X509V3_set_nconf(&ctx, conf.get());
    ASSERT_EQ(1, X509V3_EXT_add_nconf(conf.get(), &ctx, "ca_ext", ca.get())) << queue_text();
    ASSERT_EQ(1, X509V3_EXT_add_nconf(conf.get(), &ctx, "ca_san", ca.get())) << queue_text();
    // Signing comes after the last extension, since the signature covers them. The call returns
    // the signature's length, hence the comparison with 0 rather than with 1.
    ASSERT_GT(X509_sign(ca.get(), ca_key.get(), EVP_sha256()), 0) << queue_text();
    // The subject key identifier was built first: the authority one copies
    // it (and then needs no issuer name and serial).
    const std::string skid = ext_text_of(ca.get(), NID_subjectKeyIdentifier);
    // 20 bytes of SHA-1 as hex pairs with colons between them: 40 digits and 19 colons make 59
    // characters.
    EXPECT_EQ(59u, skid.size());
    EXPECT_EQ(skid, ext_text_of(ca.get(), NID_authorityKeyIdentifier));
    EXPECT_EQ("CA:TRUE, pathlen:1", ext_text_of(ca.get(), NID_basicConstraints));
    EXPECT_EQ(1, X509_check_ca(ca.get()));

    Cert leaf = make_cert(leaf_key.get(), "leaf.kovrel.example", ca.get(), 0x1234, "leaf@kovrel.example");
    ASSERT_EQ(1, X509V3_set_ctx(&ctx, ca.get(), leaf.get(), nullptr, nullptr, 0));
    // Filling the context for the leaf dropped the configuration, so it is set again. The sections
    // "@alt" and "dir_sect" are looked up through the context.
    X509V3_set_nconf(&ctx, conf.get());
    // "issuer:copy" reads the alternative names of the CA, which is why [ca_san] had to be added
    // to the CA before this point. "email.1 = copy" takes the address from the leaf's own subject.
    ASSERT_EQ(1, X509V3_EXT_add_nconf(conf.get(), &ctx, "leaf_ext", leaf.get())) << queue_text();
    ASSERT_GT(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()), 0) << queue_text();
    // The names keep the order of the [alt] section. The numbered suffixes, as in DNS.1 and DNS.2,
    // keep the keys of the section distinct and do not appear in the result.
    EXPECT_EQ(
        "DNS:leaf.kovrel.example, DNS:*.kovrel.example, IP Address:192.0.2.1, IP Address:2001:DB8:0:0:0:0:0:1, "
        "email:leaf@kovrel.example, URI:https://kovrel.example/, DirName:/C=NL/O=Kovrel/CN=Dir Name, "
        "othername: UPN:user@kovrel.example, Registered ID:1.2.3.4",
        ext_text_of(leaf.get(), NID_subjectAltName));
    EXPECT_EQ("DNS:ca.kovrel.example", ext_text_of(leaf.get(), NID_issuerAltName));
    // The issuer has a key identifier: only that.
    EXPECT_EQ(skid, ext_text_of(leaf.get(), NID_authorityKeyIdentifier));
    EXPECT_EQ(1, X509_verify(leaf.get(), ca_key.get()));
    EXPECT_EQ(X509_V_OK, X509_check_issued(ca.get(), leaf.get()));

    // A request with its e-mail address moved into the alternative names,
    // then more extensions in the same attribute.
    Req req(X509_REQ_new());
    // Has an e-mail address for "email:move" to take; after the first section is added the subject
    // must be left without it.
    auto rname = make_name("req.kovrel.example", "req@kovrel.example");
    ASSERT_EQ(1, X509_REQ_set_subject_name(req.get(), rname.get()));
    ASSERT_EQ(1, X509_REQ_set_pubkey(req.get(), leaf_key.get()));
    // The request takes the place of a subject certificate in the context. "email:move" and "hash"
    // then work on the name and key of the request, so both were set beforehand.
    ASSERT_EQ(1, X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0));
    X509V3_set_nconf(&ctx, conf.get());
    ASSERT_EQ(1, X509V3_EXT_REQ_add_nconf(conf.get(), &ctx, "req_ext", req.get())) << queue_text();
    ASSERT_EQ(1, X509V3_EXT_REQ_add_nconf(conf.get(), &ctx, "req_more", req.get())) << queue_text();
    EXPECT_EQ(-1, X509_NAME_get_index_by_NID(X509_REQ_get0_subject(req.get()), NID_emailAddress, -1));
    // Two sections were added and there is still one attribute: the second call merges its
    // extensions into the existing extension request instead of adding another.
    EXPECT_EQ(1, X509_REQ_get_attr_count(req.get()));
    KOVREL_SK *req_exts = X509_REQ_get_extensions(req.get());
    // Three from [req_ext] and one from [req_more]. The merged list keeps the order of adding, so
    // the alternative names are at index 0 and the basic constraints at index 3.
    ASSERT_EQ(4, KOVREL_sk_count(req_exts));
    EXPECT_EQ("DNS:req.kovrel.example, email:req@kovrel.example",
              ext_text(static_cast<X509_EXTENSION *>(KOVREL_sk_get(req_exts, 0))));
    EXPECT_EQ(NID_basicConstraints, OBJ_obj2nid(static_cast<X509_EXTENSION *>(KOVREL_sk_get(req_exts, 3))->object));
    KOVREL_sk_release_all(req_exts, free_ext);
    // The request is signed last because its signature covers both the subject, changed by the
    // move, and the attributes.
    ASSERT_GT(X509_REQ_sign(req.get(), leaf_key.get(), EVP_sha256()), 0);

    // A CRL whose number comes from the generation language.
    Crl crl(X509_CRL_new());
    // As with certificates the stored number is one lower: 1 means a version 2 CRL, the version
    // that can carry extensions.
    ASSERT_EQ(1, X509_CRL_set_version(crl.get(), 1));
    ASSERT_EQ(1, X509_CRL_set_issuer_name(crl.get(), X509_get0_subject(ca.get())));
    kvrl::Owned<ASN1_TIME, ASN1_TIME_free> t(ASN1_TIME_new());
    ASSERT_EQ(1, ASN1_TIME_set_string(t.get(), "260101000000Z"));
    ASSERT_EQ(1, X509_CRL_set1_lastUpdate(crl.get(), t.get()));
    ASSERT_EQ(1, ASN1_TIME_set_string(t.get(), "20490101000000Z"));
    ASSERT_EQ(1, X509_CRL_set1_nextUpdate(crl.get(), t.get()));
    // The CA is passed as issuer with no subject. Its key identifier and its alternative names are
    // what the CRL's extensions copy.
    ASSERT_EQ(1, X509V3_set_ctx(&ctx, ca.get(), nullptr, nullptr, crl.get(), 0));
    X509V3_set_nconf(&ctx, conf.get());
    ASSERT_EQ(1, X509V3_EXT_CRL_add_nconf(conf.get(), &ctx, "crl_ext", crl.get())) << queue_text();
    ASSERT_EQ(3, X509_CRL_get_ext_count(crl.get()));
    ASSERT_GT(X509_CRL_sign(crl.get(), ca_key.get(), EVP_sha256()), 0);
    EXPECT_EQ(1, X509_CRL_verify(crl.get(), ca_key.get()));

    // Placed after the library's own checks, so those still report on a machine without the tool.
    // Its absence fails the test instead of skipping it.
    if (!have_certtool()) {
        FAIL() << "certtool is not installed";
    }
    const std::string ca_pem = pem<X509, i2d_X509>(ca.get(), "CERTIFICATE");
    const std::string leaf_pem = pem<X509, i2d_X509>(leaf.get(), "CERTIFICATE");
    std::string info;
    EXPECT_EQ(0, certtool_on("--certificate-info", ca_pem, &info)) << info;
    // The last entry is the OID of the subject information access extension, which certtool lists
    // by number here; finding it shows that the extension was encoded and is present.
    for (const char *want :
         {"Basic Constraints (critical):", "Certificate Authority (CA): TRUE", "Path Length Constraint: 1",
          "Key Usage (critical):", "Certificate signing.", "CRL signing.", "Subject Key Identifier (not critical):",
          "Authority Key Identifier (not critical):", "Subject Alternative Name (not critical):",
          "DNSname: ca.kovrel.example", "Unknown extension 1.3.6.1.5.5.7.1.11"}) {
        EXPECT_NE(std::string::npos, info.find(want)) << want << "\n" << info;
    }
    // certtool_on appends, so without this the CA's output would still be there and could satisfy
    // a search meant for the leaf.
    info.clear();
    EXPECT_EQ(0, certtool_on("--certificate-info", leaf_pem, &info)) << info;
    // certtool prints a directory name from the last entry to the first, so the C, O, CN order of
    // [dir_sect] is expected as "CN=Dir Name,O=Kovrel,C=NL".
    for (const char *want :
         {"Certificate Authority (CA): FALSE", "Digital signature.", "Key encipherment.", "TLS WWW Server.",
          "TLS WWW Client.", "DNSname: leaf.kovrel.example", "DNSname: *.kovrel.example", "IPAddress: 192.0.2.1",
          "IPAddress: 2001:db8::1", "RFC822Name: leaf@kovrel.example", "URI: https://kovrel.example/",
          "directoryName: CN=Dir Name,O=Kovrel,C=NL", "Issuer Alternative Name (not critical):",
          "Authority Information Access (not critical):", "Access Method: 1.3.6.1.5.5.7.48.1 (id-ad-ocsp)",
          "Access Location URI: http://ocsp.example/", "1.3.6.1.4.1.99999.1"}) {
        EXPECT_NE(std::string::npos, info.find(want)) << want << "\n" << info;
    }
    std::string chain;
    // The chain is passed as one text with the leaf first and its issuer after it.
    EXPECT_EQ(0, certtool_on("--verify-chain", leaf_pem + ca_pem, &chain)) << chain;
    EXPECT_NE(std::string::npos, chain.find("Chain verification output: Verified")) << chain;

    std::string crq;
    EXPECT_EQ(0, certtool_on("--crq-info", pem<X509_REQ, i2d_X509_REQ>(req.get(), "CERTIFICATE REQUEST"), &crq)) << crq;
    for (const char *want : {"DNSname: req.kovrel.example", "RFC822Name: req@kovrel.example",
                             "Basic Constraints (critical):", "Self signature: verified"}) {
        EXPECT_NE(std::string::npos, crq.find(want)) << want << "\n" << crq;
    }
    std::string crl_info;
    const std::string crl_pem = pem<X509_CRL, i2d_X509_CRL>(crl.get(), "X509 CRL");
    EXPECT_EQ(0, certtool_on("--crl-info", crl_pem, &crl_info)) << crl_info;
    // The number was written as ASN1:INTEGER:7 in the configuration and is printed by certtool as
    // the hex byte 07.
    for (const char *want : {"CRL Number (not critical): 07", "Authority Key Identifier (not critical):"}) {
        EXPECT_NE(std::string::npos, crl_info.find(want)) << want << "\n" << crl_info;
    }
    // certtool_on writes one input file, and that is taken by the CRL. The CA certificate
    // therefore needs a second temporary file, which is removed after the command.
    char ca_path[] = "/tmp/kovrel-v3conf-ca-XXXXXX";
    const int fd = mkstemp(ca_path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(ca_pem.size()), write(fd, ca_pem.data(), ca_pem.size()));
    close(fd);
    std::string crl_verify;
    EXPECT_EQ(0, certtool_on(std::string("--verify-crl --load-ca-certificate ") + ca_path, crl_pem, &crl_verify))
        << crl_verify;
    EXPECT_NE(std::string::npos, crl_verify.find("Verified.")) << crl_verify;
    std::remove(ca_path);
}

// What certtool writes we read: the extensions of its leaf as our text.
TEST_F(ExtConf, CerttoolExtensionsAsText) {
    std::ifstream in(kvrl_test::vector_path("x509name/certtool_leaf_p256.der"), std::ios::binary);
    // Reads the file to its end as bytes. The extra parentheses around the first iterator keep the
    // line from being parsed as a function declaration.
    const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char *p = der.data();
    Cert x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ("E-mail Protection, TLS Web Client Authentication, TLS Web Server Authentication",
              ext_text_of(x.get(), NID_extendedKeyUsage));
    EXPECT_EQ("CA:FALSE", ext_text_of(x.get(), NID_basicConstraints));
    EXPECT_EQ(
        "DNS:www.example.org, DNS:*.shop.example.org, DNS:xn--bcher-kva.example.org, "
        "URI:https://www.example.org/, IP Address:192.0.2.7, IP Address:2001:DB8:0:0:1:0:0:1, "
        "othername: SmtpUTF8Mailbox:user@example.org",
        ext_text_of(x.get(), NID_subjectAltName));
    EXPECT_EQ("Digital Signature", ext_text_of(x.get(), NID_keyUsage));
    EXPECT_EQ("EB:40:0D:0D:B8:FD:CE:7C:A1:7B:0A:9A:8B:75:F3:C5:3F:FF:5E:83",
              ext_text_of(x.get(), NID_subjectKeyIdentifier));
    EXPECT_EQ("F6:5F:F6:C4:D8:C4:EF:93:1D:79:2E:25:E6:8B:13:6B:F0:93:E3:51",
              ext_text_of(x.get(), NID_authorityKeyIdentifier));
    // The list forms read back as input give the same values.
    for (const int nid : {NID_extendedKeyUsage, NID_basicConstraints, NID_keyUsage}) {
        // Three extensions whose printed list is also valid input. The alternative names are left
        // out, since their text uses labels such as "IP Address" that the reader does not take.
        SCOPED_TRACE(nid);
        const X509_EXTENSION *ext = X509_get_ext(x.get(), X509_get_ext_by_NID(x.get(), nid, -1));
        const std::string text = ext_text(ext);
        // Neither a configuration nor a context is needed, because these lists refer to no
        // section, subject or issuer.
        Ext again(X509V3_EXT_nconf_nid(nullptr, nullptr, nid, text.c_str()));
        ASSERT_NE(again, nullptr) << queue_text();
        EXPECT_EQ(value_hex(ext), value_hex(again.get()));
    }
}

// Only flags equal to the replace flag make a section's extension replace
// the one of the same object; with the test bit beside it, or without it,
// both stay.
TEST_F(ExtConf, ReplaceFlag) {
    Conf conf = load_conf("[bc]\nbasicConstraints = critical,CA:TRUE\n");
    for (const int flags : {0, X509V3_CTX_REPLACE, X509V3_CTX_REPLACE | X509V3_CTX_TEST}) {
        SCOPED_TRACE(flags);
        Key key = generate_ec();
        Cert x = make_cert(key.get(), "r", nullptr, 2);
        // The existing extension differs from the new one in content, 3000 against 30030101ff, so
        // the checks below can tell which of them is left and in what position.
        Ext old(X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basicConstraints, "CA:FALSE"));
        ASSERT_EQ(1, X509_add_ext(x.get(), old.get(), -1));
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, flags);
        ASSERT_EQ(1, X509V3_EXT_add_nconf(conf.get(), &ctx, "bc", x.get()));
        // One extension remains after a replacement and two otherwise. The new one is the last in
        // both cases, so want - 1 is its index: 0 when it replaced the old one, 1 when it was
        // appended.
        const int want = flags == X509V3_CTX_REPLACE ? 1 : 2;
        EXPECT_EQ(want, X509_get_ext_count(x.get()));
        EXPECT_EQ("30030101ff", value_hex(X509_get_ext(x.get(), want - 1)));
        if (want == 2) {
            EXPECT_EQ("3000", value_hex(X509_get_ext(x.get(), 0)));
        }
    }
}

// A section with only "subjectKeyIdentifier = none" leaves no extension
// and no list behind.
TEST_F(ExtConf, EmptyKeyIdentifiersAreNotKept) {
    Conf conf = load_conf("[n]\nsubjectKeyIdentifier = none\n[a]\nauthorityKeyIdentifier = none\n");
    KOVREL_SK *exts = nullptr;
    // "none" counts as success with nothing to add. The list pointer stays null, so a caller must
    // be ready for a return of 1 without a list.
    EXPECT_EQ(1, X509V3_EXT_add_nconf_sk(conf.get(), nullptr, "n", &exts));
    EXPECT_EQ(nullptr, exts);
    EXPECT_EQ(1, X509V3_EXT_add_nconf_sk(conf.get(), nullptr, "a", &exts));
    EXPECT_EQ(nullptr, exts);
    EXPECT_EQ("", queue_text());
}

// ---- Key identifiers ------------------------------------------------------------

TEST_F(ExtConf, AuthorityKeyIdentifierWords) {
    Key ca_key = generate_ec(), other_key = generate_ec();
    // The two issuers share a key and differ in having a stored key identifier. 01:02:03 is not
    // the hash of the key, so the results show whether the identifier was copied or computed.
    Cert with_skid = make_cert(ca_key.get(), "with", nullptr, 9);
    Ext skid(X509V3_EXT_nconf_nid(nullptr, nullptr, NID_subjectKeyIdentifier, "01:02:03"));
    ASSERT_EQ(1, X509_add_ext(with_skid.get(), skid.get(), -1));
    Cert without_skid = make_cert(ca_key.get(), "without", nullptr, 10);
    struct Case {
        const char *value;
        const X509 *issuer;
        bool self;           // the subject is the issuer
        bool other_key;      // with the other key as the issuer key
        // A row compares either the text of the extension or the whole error queue. Words in
        // parentheses stand for results that have no fixed text: an empty sequence, or a hash that
        // depends on a key made at run time.
        const char *result;  // the text, or the errors
    };
    // Plain "keyid" copies the issuer's identifier, and with "keyid,issuer" the name and serial
    // step in when there is none. ":always" turns a missing part into an error or adds the name
    // and serial beside the identifier; ":nonss" leaves the part out for a self-signed
    // certificate. A lone identifier prints as "01:02:03" and gets the "keyid:" label when other
    // parts follow.
    const Case cases[] = {
        {"keyid", with_skid.get(), false, false, "01:02:03"},
        {"keyid,issuer", without_skid.get(), false, false, "DirName:/C=NL/CN=without, serial:10"},
        {"keyid:always", without_skid.get(), false, false,
         "34/123 | 34/128 name=authorityKeyIdentifier, value=keyid:always"},
        {"keyid,issuer:always", with_skid.get(), false, false, "keyid:01:02:03, DirName:/C=NL/CN=with, serial:9"},
        {"keyid:nonss,issuer:nonss", with_skid.get(), true, false, "(empty)"},
        {"keyid:nonss,issuer:nonss", without_skid.get(), false, false, "DirName:/C=NL/CN=without, serial:10"},
        {"keyid", with_skid.get(), true, true, "(hash of the other key)"},
        {"issuer:always", with_skid.get(), true, true,
         "34/122 | 34/128 name=authorityKeyIdentifier, value=issuer:always"},
        {"none,keyid", with_skid.get(), false, false,
         "34/171 name=none | 34/128 name=authorityKeyIdentifier, value=none,keyid"},
        {"keyid,keyid", with_skid.get(), false, false,
         "34/171 name=keyid | 34/128 name=authorityKeyIdentifier, value=keyid,keyid"},
        {"keyid:sometimes", with_skid.get(), false, false,
         "34/120 name=keyid option=sometimes | 34/128 name=authorityKeyIdentifier, value=keyid:sometimes"},
        {"serial", with_skid.get(), false, false,
         "34/172 name=serial | 34/128 name=authorityKeyIdentifier, value=serial"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ERR_clear_all();
        Cert subject = make_cert(ca_key.get(), "subject", c.issuer, 11);
        X509 *issuer = c.self ? const_cast<X509 *>(c.issuer) : const_cast<X509 *>(c.issuer);
        X509V3_CTX ctx;
        // For the self rows the same pointer is passed as issuer and subject. The separate subject
        // made above is then unused.
        X509V3_set_ctx(&ctx, issuer, c.self ? issuer : subject.get(), nullptr, nullptr, 0);
        if (c.other_key) {
            // Has to come after X509V3_set_ctx and needs certificates in the context; ContextSetUp
            // shows it being refused without them. With a key that is not the certificate's, the
            // stored 01:02:03 must no longer be used.
            ASSERT_EQ(1, X509V3_set_issuer_pkey(&ctx, other_key.get()));
        }
        Ext ext(X509V3_EXT_nconf(nullptr, &ctx, "authorityKeyIdentifier", c.value));
        std::string got;
        if (ext == nullptr) {
            got = queue_text();
        } else if (value_hex(ext.get()) == "3000") {
            got = "(empty)";
        } else {
            got = ext_text(ext.get());
        }
        if (std::strcmp(c.result, "(hash of the other key)") == 0) {
            // The expected value is made by the library itself: a certificate with the other key
            // and a "hash" subject key identifier gives the identifier that the authority side
            // should have computed.
            Cert probe = make_cert(other_key.get(), "probe", nullptr, 1);
            X509V3_CTX pctx;
            X509V3_set_ctx(&pctx, nullptr, probe.get(), nullptr, nullptr, 0);
            Ext h(X509V3_EXT_nconf(nullptr, &pctx, "subjectKeyIdentifier", "hash"));
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(ext_text(h.get()), got);
        } else {
            EXPECT_EQ(c.result, got);
        }
    }
}

// "hash" is the SHA-1 of the key bits: the same for a certificate and a
// request of one key, 20 bytes, and empty in a test context.
TEST_F(ExtConf, SubjectKeyIdentifierHash) {
    Key key = generate_ec();
    Cert x = make_cert(key.get(), "h", nullptr, 3);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, x.get(), nullptr, nullptr, 0);
    Ext from_cert(X509V3_EXT_nconf(nullptr, &ctx, "subjectKeyIdentifier", "hash"));
    ASSERT_NE(from_cert, nullptr);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(1, X509_pubkey_digest(x.get(), EVP_sha1(), md, &n));
    // 04 is the octet string tag and 14 the length, 20 in hex, followed by the digest. The digest
    // comes from a separate call, so the builder is not compared with itself.
    EXPECT_EQ("0414" + to_hex(md, n), value_hex(from_cert.get()));
    Req req(X509_REQ_new());
    ASSERT_EQ(1, X509_REQ_set_pubkey(req.get(), key.get()));
    // The context now has a request and no certificate, so the key must be taken from the request.
    X509V3_set_ctx(&ctx, nullptr, nullptr, req.get(), nullptr, 0);
    Ext from_req(X509V3_EXT_nconf(nullptr, &ctx, "subjectKeyIdentifier", "hash"));
    ASSERT_NE(from_req, nullptr);
    EXPECT_EQ(value_hex(from_cert.get()), value_hex(from_req.get()));
    // A test context has no subject at all. Instead of the error that "hash" gives without a
    // context, the result is 0400, an octet string of length 0.
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, X509V3_CTX_TEST);
    Ext test(X509V3_EXT_nconf(nullptr, &ctx, "subjectKeyIdentifier", "hash"));
    ASSERT_NE(test, nullptr);
    EXPECT_EQ("0400", value_hex(test.get()));
}

// ---- E-mail addresses copied and moved ---------------------------------------

TEST_F(ExtConf, EmailCopyAndMove) {
    Key key = generate_ec();
    for (const char *word : {"copy", "move"}) {
        SCOPED_TRACE(word);
        Cert x = make_cert(key.get(), "m", nullptr, 4, "a@kovrel.example");
        // Adds a second address to the subject in place, as a UTF8 string, while make_name
        // supplied the first as ASCII text. The subject then has four entries: C, CN and two
        // addresses.
        ASSERT_EQ(1,
                  X509_NAME_add_entry_by_txt(X509_get0_subject(x.get()), "emailAddress", V_ASN1_UTF8STRING,
                                             reinterpret_cast<const unsigned char *>("b@kovrel.example"), -1, -1, 0));
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, nullptr, x.get(), nullptr, nullptr, 0);
        Ext ext(X509V3_EXT_nconf(nullptr, &ctx, "subjectAltName", (std::string("email:") + word).c_str()));
        ASSERT_NE(ext, nullptr) << queue_text();
        // Both addresses in subject order, each with its string type.
        kvrl::Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(ext.get())));
        // Both addresses must come from the one "email:" word, so the list holds two names
        // although the value named one item.
        ASSERT_EQ(2, KOVREL_sk_count(names.get()));
        EXPECT_EQ("email:a@kovrel.example, email:b@kovrel.example", ext_text(ext.get()));
        const bool moved = std::strcmp(word, "move") == 0;
        // After a copy the first address is still at index 2, behind C and CN. After a move the
        // search finds nothing and returns -1.
        EXPECT_EQ(moved ? -1 : 2, X509_NAME_get_index_by_NID(X509_get0_subject(x.get()), NID_emailAddress, -1));
        EXPECT_EQ(moved ? 2 : 4, X509_NAME_entry_count(X509_get0_subject(x.get())));
    }
    // A build that fails after a move leaves the subject name as it was.
    Cert x = make_cert(key.get(), "m", nullptr, 4, "a@kovrel.example");
    // A deep copy taken before the build, so the name can be compared afterwards even if the build
    // changed the original.
    kvrl::Owned<X509_NAME, X509_NAME_free> before(X509_NAME_dup(X509_get0_subject(x.get())));
    X509V3_CTX failing;
    X509V3_set_ctx(&failing, nullptr, x.get(), nullptr, nullptr, 0);
    // "email:move" is valid and read first, and "bogus:x" then fails the whole list. Addresses
    // taken out at the moment the word is read would be lost here, so the removal has to wait
    // until the list is complete.
    EXPECT_EQ(nullptr, Ext(X509V3_EXT_nconf(nullptr, &failing, "subjectAltName", "email:move,bogus:x")));
    EXPECT_EQ("34/117 name=bogus | 34/128 name=subjectAltName, value=email:move,bogus:x", queue_text());
    // Comparing encodings covers the order, the string types and the values of the entries, more
    // than a comparison of printed names would.
    auto der = [](X509_NAME *nm) {
        unsigned char *p = nullptr;
        const int n = i2d_X509_NAME(nm, &p);
        std::string out = n > 0 ? to_hex(p, static_cast<size_t>(n)) : "";
        CRYPTO_mem_release(p, __FILE__, __LINE__);
        return out;
    };
    EXPECT_EQ(der(before.get()), der(X509_get0_subject(x.get())));
    EXPECT_LE(0, X509_NAME_get_index_by_NID(X509_get0_subject(x.get()), NID_emailAddress, -1));
    // A test context adds nothing; a subject without addresses neither.
    X509V3_CTX ctx;
    // The context has no subject to read from. In test mode that is accepted, and the addresses
    // add nothing; the DNS name after them is still built.
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, X509V3_CTX_TEST);
    Ext none(X509V3_EXT_nconf(nullptr, &ctx, "subjectAltName", "email:move,DNS:d.example"));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ("DNS:d.example", ext_text(none.get()));
}

// ---- Context set-up ---------------------------------------------------------

TEST_F(ExtConf, ContextSetUp) {
    // A null context is answered by the return value alone, with the error queue left empty. The
    // two setters that follow return nothing, so for them the queue is the way to report it.
    EXPECT_EQ(0, X509V3_set_ctx(nullptr, nullptr, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    X509V3_set_nconf(nullptr, nullptr);
    X509V3_set_conf_lhash(nullptr, nullptr);
    const kvrl_test::Raised null_ctx = kvrl_test::oldest_error();
    EXPECT_EQ(ERR_LIB_X509V3, null_ctx.lib);
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), null_ctx.reason);
    ERR_clear_all();
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    Key key = generate_ec();
    // A key is refused while the context has no certificates, and the null key below is accepted,
    // which lets a caller drop the key in any state.
    EXPECT_EQ(0, X509V3_set_issuer_pkey(&ctx, key.get()));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT), kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(1, X509V3_set_issuer_pkey(&ctx, nullptr));
    // Without a configuration both lookups fail, and each raises its own entry. That is why reason
    // 148 is expected twice.
    EXPECT_EQ(nullptr, X509V3_get_string(&ctx, "s", "n"));
    EXPECT_EQ(nullptr, X509V3_get_section(&ctx, "s"));
    EXPECT_EQ("34/148 | 34/148", queue_text());
    X509V3_set_nconf(&ctx, conf_.get());
    EXPECT_STREQ("Kovrel", X509V3_get_string(&ctx, "dir", "O"));
    // The section belongs to the configuration and is not a copy. It must not be released like an
    // ordinary list, but passed to X509V3_section_free.
    KOVREL_SK *sect = X509V3_get_section(&ctx, "dir");
    EXPECT_EQ(3, KOVREL_sk_count(sect));
    X509V3_section_free(&ctx, sect);  // the configuration's: nothing to do
    X509V3_string_free(&ctx, nullptr);
    // A raw-form extension needs a configuration.
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    // The context was filled again above and so lost its configuration. proxyCertInfo then fails
    // even though this value refers to no section.
    EXPECT_EQ(nullptr, Ext(X509V3_EXT_nconf(nullptr, &ctx, "proxyCertInfo", "language:id-ppl-anyLanguage")));
    EXPECT_EQ("34/136 | 34/128 name=proxyCertInfo, value=language:id-ppl-anyLanguage", queue_text());
}

// ---- Small text slots -------------------------------------------------------------

TEST_F(ExtConf, StringSlots) {
    char *s = i2s_ASN1_IA5STRING(nullptr, nullptr);
    EXPECT_EQ(nullptr, s);
    kvrl::Owned<ASN1_IA5STRING, ASN1_IA5STRING_free> empty(ASN1_IA5STRING_new());
    // An empty IA5 string gives null, like a missing one, while an empty octet string further down
    // gives "". Code that prints either has to handle both results.
    EXPECT_EQ(nullptr, i2s_ASN1_IA5STRING(nullptr, empty.get()));
    // A null text is an error with reason 107, whereas the two null results before it raised
    // nothing, as the single entry in the queue shows.
    EXPECT_EQ(nullptr, s2i_ASN1_IA5STRING(nullptr, nullptr, nullptr));
    EXPECT_EQ("34/107", queue_text());
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> oct(s2i_ASN1_OCTET_STRING(nullptr, nullptr, "01:AB:FF"));
    ASSERT_NE(oct, nullptr);
    char *text = i2s_ASN1_OCTET_STRING(nullptr, oct.get());
    EXPECT_STREQ("01:AB:FF", text);
    CRYPTO_mem_release(text, __FILE__, __LINE__);
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> none(ASN1_OCTET_STRING_new());
    text = i2s_ASN1_OCTET_STRING(nullptr, none.get());
    EXPECT_STREQ("", text);
    CRYPTO_mem_release(text, __FILE__, __LINE__);
    // Hex is read in whole pairs: a lone "0" lacks its second digit, and "0g" has one that is not
    // hex.
    EXPECT_EQ(nullptr, s2i_ASN1_OCTET_STRING(nullptr, nullptr, "0"));
    EXPECT_EQ(nullptr, s2i_ASN1_OCTET_STRING(nullptr, nullptr, "0g"));
    ERR_clear_all();
    // i2a_ACCESS_DESCRIPTION: the method's name, the location not
    // written; 2 whatever was written.
    kvrl::Owned<ACCESS_DESCRIPTION, ACCESS_DESCRIPTION_free> ad(ACCESS_DESCRIPTION_new());
    // A new description has a placeholder for its method, which is written as "NULL".
    kvrl_test::BioSink empty_sink;
    EXPECT_EQ(2, i2a_ACCESS_DESCRIPTION(empty_sink.bio(), ad.get()));
    EXPECT_EQ("NULL", empty_sink.text());
    // The placeholder is released before the field is overwritten. The object from OBJ_nid2obj is
    // one of the library's table entries, so the later free of the whole description does no harm
    // to it.
    ASN1_OBJECT_free(ad->method);
    ad->method = OBJ_nid2obj(NID_OCSP);
    kvrl_test::BioSink sink;
    EXPECT_EQ(2, i2a_ACCESS_DESCRIPTION(sink.bio(), ad.get()));
    EXPECT_EQ("OCSP", sink.text());
    kvrl_test::BioSink refusing(0);
    EXPECT_EQ(2, i2a_ACCESS_DESCRIPTION(refusing.bio(), ad.get()));
    ERR_clear_all();
}

TEST_F(ExtConf, GeneralNameForms) {
    struct Case {
        int type;
        const char *value;
        int is_nc;
        const char *printed;  // empty: refused
    };
    // Other names show how far printing goes: a known type with a string value is written as
    // "SRVName:_sip.example", while an unknown type holding an INTEGER can be built but is printed
    // as "<unsupported>".
    const Case cases[] = {
        {GEN_DNS, "a.example", 0, "DNS:a.example"},
        {GEN_IPADD, "10.0.0.0/255.0.0.0", 1, "IP Address:10.0.0.0/255.0.0.0"},
        {GEN_IPADD, "10.0.0.0/255.0.0.0", 0, ""},
        {GEN_RID, "1.2.3.4", 0, "Registered ID:1.2.3.4"},
        {GEN_OTHERNAME, "id-on-dnsSRV;IA5:_sip.example", 0, "othername:SRVName:_sip.example"},
        {GEN_OTHERNAME, "1.2.3.4;INTEGER:5", 0, "othername:<unsupported>"},
        {GEN_X400, "x", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> gen(
            a2i_GENERAL_NAME(nullptr, nullptr, nullptr, c.type, c.value, c.is_nc));
        if (*c.printed == '\0') {
            EXPECT_EQ(gen, nullptr);
            ERR_clear_all();
            continue;
        }
        ASSERT_NE(gen, nullptr) << queue_text();
        kvrl_test::BioSink sink;
        EXPECT_EQ(c.type == GEN_IPADD ? 1 : 1, GENERAL_NAME_print(sink.bio(), gen.get()));
        if (c.type != GEN_IPADD) {
            EXPECT_EQ(c.printed, sink.text());
        }
    }
    // Rendering: a NUL inside a DNS name fails the list form, prints as a dot.
    kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> nul(GENERAL_NAME_new());
    // The type selects the member of the union, so it has to agree with the one filled in below.
    // Printing and the final free both go by it.
    nul->type = GEN_DNS;
    nul->d.ia5 = ASN1_IA5STRING_new();
    // The length is given explicitly because the value contains a NUL; measured as a C string it
    // would end after "a".
    ASSERT_EQ(1, ASN1_STRING_set1_data(nul->d.ia5, "a\0b", 3));
    EXPECT_EQ(nullptr, i2v_GENERAL_NAME(nullptr, nul.get(), nullptr));
    kvrl_test::BioSink sink;
    EXPECT_EQ(1, GENERAL_NAME_print(sink.bio(), nul.get()));
    EXPECT_EQ("DNS:a.b", sink.text());
    // Five address bytes: "<invalid length=5>".
    kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> ip(GENERAL_NAME_new());
    ip->type = GEN_IPADD;
    ip->d.iPAddress = ASN1_OCTET_STRING_new();
    // An address has 4 bytes or 16, and twice that with a mask. Five fits none of these, so the
    // list form must report the length instead of reading beyond the data.
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(ip->d.iPAddress, reinterpret_cast<const unsigned char *>("\1\2\3\4\5"), 5));
    KOVREL_SK *pairs = i2v_GENERAL_NAME(nullptr, ip.get(), nullptr);
    ASSERT_EQ(1, KOVREL_sk_count(pairs));
    EXPECT_STREQ("<invalid length=5>", static_cast<CONF_VALUE *>(KOVREL_sk_get(pairs, 0))->value);
    KOVREL_sk_release_all(pairs, free_conf_value);
    // An empty list of names renders as a new empty list.
    kvrl::Owned<GENERAL_NAMES, GENERAL_NAMES_free> empty(GENERAL_NAMES_new());
    KOVREL_SK *none = i2v_GENERAL_NAMES(nullptr, empty.get(), nullptr);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(0, KOVREL_sk_count(none));
    // The list has no elements, so releasing the list itself is enough and no element callback is
    // needed.
    KOVREL_sk_release(none);
    ERR_clear_all();
}

// ---- The type:value generation language ------------------------------------------

TEST_F(ExtConf, GenerationLanguage) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0);
    // Set after the context is filled, which would otherwise drop it. SEQUENCE: and SET: values
    // look up their sections here.
    X509V3_set_nconf(&ctx, conf_.get());
    struct Case {
        const char *text;
        const char *der;     // empty: refused
        // An empty string on a refused row means that some error must be there without fixing
        // which; "(none)" means the queue must be empty although the build failed.
        const char *errors;  // the queue when refused
    };
    // "IMP:0" replaces the tag, so INTEGER 1 becomes 800101, while "EXP:0" wraps it: a003020101.
    // In "2A" the A selects the application class, giving 62. Tag 8388608 takes four base-128
    // digits, 4 0 0 0, hence 9f84808000 before the length. SET sorts its members, so the BOOLEAN
    // precedes the INTEGER there but not in SEQUENCE. Without FORMAT:UTF8 the two bytes of an
    // accented letter are taken as two characters and encoded separately.
    const Case cases[] = {
        {"INTEGER:42", "02012a", ""},
        {"INT:0x2A", "02012a", ""},
        {"ENUM:-1", "0a01ff", ""},
        {"IMP:0,INTEGER:1", "800101", ""},
        {"EXP:0,INTEGER:1", "a003020101", ""},
        {"EXP:2A,NULL", "6202 0500", ""},
        {"IMP:1A,SEQUENCE:seq", "61060201010101ff", ""},
        {"SEQUENCE:seq", "30060201010101ff", ""},
        {"SET:seq", "31060101ff020101", ""},
        {"BITWRAP,INTEGER:1", "030400020101", ""},
        {"IMP:5,OCTWRAP,BOOL:TRUE", "85030101ff", ""},
        {"IMP:8388608,NULL", "9f8480800000", ""},
        {"SEQWRAP,SETWRAP,NULL", "3004 3102 0500", ""},
        {"FORMAT:HEX,OCT:01:02:FF", "040301 02ff", ""},
        {"FORMAT:BITLIST,BITSTR:1,5", "03020244", ""},
        {"FORMAT:HEX,BITSTR:ff", "030200ff", ""},
        {"BITSTR:A", "03020041", ""},
        {"UTF8:caf\xc3\xa9", "0c07636166c383c2a9", ""},
        {"FORMAT:UTF8,UTF8:caf\xc3\xa9", "0c05636166c3a9", ""},
        {"PRINTABLE:Kovrel", "13064b6f7672656c", ""},
        {"IA5:x,y", "1603782c79", ""},
        {"OID:serverAuth", "06082b06010505070301", ""},
        {"UTCTIME:260101000000Z", "170d3236303130313030303030305a", ""},
        {"GENTIME:20260101000000Z", "180f32303236303130313030303030305a", ""},
        {"NULL", "0500", ""},
        {"BOOL:no", "010100", ""},
        {"FORMAT:UTF8,OCT:x", "", "13/175 string=x"},
        {"FORMAT:HEX,INTEGER:1", "", "13/185 string=1"},
        {"FORMAT:ASCII,BITSTR:1,5", "03040031 2c35", ""},
        {"NULL:x", "", "13/182 string=x"},
        {"FOO:1", "", "13/194 tag=FOO:1 | 13/194"},
        {"BOOL:maybe", "", "34/104 name=, value=maybe | 13/176 string=maybe"},
        {"INTEGER:x", "", ""},
        {"OID:nosuch", "", "8/103 | 13/183 string=nosuch"},
        {"UTCTIME:nope", "", "13/184 string=nope"},
        {"FORMAT:HEX,OCT:0g", "", ""},
        {"FORMAT:BITLIST,BITSTR:1,-2", "", "13/187 | 13/188 string=1,-2"},
        {"FORMAT:BINARY,NULL", "", "13/160 | 13/194"},
        {"IMP:0,IMP:1,NULL", "", "13/181 | 13/194"},
        {"IMP:0Z,NULL", "", "13/186 Char=Z | 13/194"},
        {"IMP:x,NULL", "", "13/186 Char=x | 13/194"},
        {"IMP:-1,NULL", "", "13/187 | 13/194"},
        {"IMP:4294967295,NULL", "", "13/187 | 13/194"},
        {"EXP:0,EXP:1,IMP:2,EXP:3,NULL", "", "13/179 | 13/194"},
        {"EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,"
         "EXP:0,EXP:0,EXP:0,EXP:0,EXP:0,NULL",
         "", "13/174 | 13/194"},
        {"INTEGER", "", ""},
        {"IMP:0", "", "13/194"},
        {"INTEGER,", "", "13/189 | 13/194"},
        {"", "", "13/194"},
        {"SEQUENCE:nosuch", "", "(none)"},  // a missing section fails without a reason of its own
        {"SEQUENCE:loop", "", "13/181"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ERR_clear_all();
        Any t(ASN1_generate_v3(c.text, &ctx));
        // The expected DER decides which way the row goes: empty means the text must be refused,
        // and the rest of the loop body is then skipped.
        if (*c.der == '\0') {
            EXPECT_EQ(t, nullptr);
            const std::string errors = queue_text();
            if (std::strcmp(c.errors, "(none)") == 0) {
                EXPECT_EQ("", errors);
            } else if (*c.errors != '\0') {
                EXPECT_EQ(c.errors, errors);
            } else {
                EXPECT_NE("", errors);
            }
            continue;
        }
        ASSERT_NE(t, nullptr) << queue_text();
        // Compares tag, length and content in full, so a wrong wrapper or tag class is caught even
        // when the inner value is right.
        EXPECT_EQ(strip_spaces(c.der), der_hex(t.get()));
        EXPECT_EQ("", queue_text());
    }
    // Without a configuration a SEQUENCE cannot be made.
    EXPECT_EQ(nullptr, Any(ASN1_generate_v3("SEQUENCE:seq", nullptr)));
    EXPECT_EQ("13/192", queue_text());
    // This form takes the configuration directly and needs no context from the caller. Passing
    // null is accepted below for INTEGER, which refers to no section.
    Any via_conf(ASN1_generate_nconf("SET:seq", conf_.get()));
    ASSERT_NE(via_conf, nullptr);
    EXPECT_EQ("31060101ff020101", der_hex(via_conf.get()));
    Any no_conf(ASN1_generate_nconf("INTEGER:7", nullptr));
    ASSERT_NE(no_conf, nullptr);
    EXPECT_EQ("020107", der_hex(no_conf.get()));
}

TEST_F(ExtConf, StringMask) {
    // Starts with bits that must be gone afterwards: the result replaces the old mask and is not
    // added to it. 0x12 is 0x02 for PrintableString with 0x10 for IA5String.
    unsigned long mask = 7;
    EXPECT_EQ(1, ASN1_str2mask("PRINTABLE|IA5", &mask));
    EXPECT_EQ(0x12u, mask);
    EXPECT_EQ(1, ASN1_str2mask("DIR", &mask));
    // A group name stands for several types: 0x2906 combines the bits of UTF8String, BMPString,
    // UniversalString, T61String and PrintableString. The 0x10 of the call before is not in it.
    EXPECT_EQ(0x2906u, mask);
    EXPECT_EQ(1, ASN1_str2mask("SEQ", &mask));
    EXPECT_EQ(0x10000u, mask);
    // "IMP" is a modifier and not a type, and "BOOL" has no place in a string mask either. Both
    // are refused with 0.
    EXPECT_EQ(0, ASN1_str2mask("IMP", &mask));
    EXPECT_EQ(0, ASN1_str2mask("BOOL", &mask));
}

// ---- The string-table and algorithm modules -----------------------------------------

TEST_F(ExtConf, StringTableModule) {
    struct Case {
        const char *line;
        bool ok;
        const char *errors;
    };
    // The refused rows each break one rule: trailing characters after a number, a limit that is
    // negative or too large, a word that is no mask or flag, an unknown field, and an unknown
    // object. For "min" without a number the error data repeats the word as the value, "field=min,
    // value=min".
    const Case cases[] = {
        {"commonName = min:1, max:64, flags:nomask", true, ""},
        {"commonName = min:10x", false, "13/218 field=min, value=10x | 13/219"},
        // A sign or a number past the long range would wrap into a negative limit.
        {"commonName = max:-2", false, "13/218 field=max, value=-2 | 13/219"},
        {"commonName = max:0x1ffffffffffffffff", false, "13/218 field=max, value=0x1ffffffffffffffff | 13/219"},
        {"commonName = mask:IMP", false, "13/218 field=mask, value=IMP | 13/219"},
        {"commonName = flags:sometimes", false, "13/218 field=flags, value=sometimes | 13/219"},
        {"commonName = min", false, "13/218 field=min, value=min | 13/219"},
        {"commonName = size:1", false, "13/218 field=size, value=1 | 13/219"},
        {"noSuchObject = min:1", false, "13/218 name=noSuchObject, value=min:1 | 13/219"},
    };
    // Registers the handler for the stbl_section key. It has to come before the loads, which look
    // modules up by that name.
    ASN1_add_stable_module();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ERR_clear_all();
        // The settings are reached in three steps: kovrel_conf names [mods], stbl_section there
        // names [stbl], and [stbl] holds the line under test.
        Conf conf = load_conf(std::string("kovrel_conf = mods\n[mods]\nstbl_section = stbl\n[stbl]\n") + c.line + "\n");
        const int r = CONF_modules_load(conf.get(), nullptr, 0);
        EXPECT_EQ(c.ok, r > 0);
        if (c.ok) {
            // The row read back is the effective one for commonName, so this shows that the
            // configured limits are in force and not merely parsed.
            const ASN1_STRING_TABLE *row = ASN1_STRING_TABLE_get(NID_CN);
            ASSERT_NE(row, nullptr);
            EXPECT_EQ(1, row->minsize);
            EXPECT_EQ(64, row->maxsize);
            EXPECT_EQ(STABLE_NO_MASK, row->flags & STABLE_NO_MASK);
        } else {
            const std::string errors = queue_text();
            // Position 0 makes this a prefix check: the module's own errors must come first, and
            // further entries from the code that loads modules may follow.
            EXPECT_EQ(0u, errors.find(c.errors)) << errors;
        }
        // Unloads the modules before the next case, so that a row accepted in one round does not
        // carry over into the next.
        CONF_modules_end_all();
        ERR_clear_all();
    }
}

TEST_F(ExtConf, AlgorithmModuleBooleans) {
    ASSERT_EQ(1, EVP_add_alg_module());
    Conf conf = load_conf("kovrel_conf = mods\n[mods]\nalg_section = algs\n[algs]\nfips_mode = maybe\n");
    // The load must not succeed: 0 and negative results are both accepted as failure. The error
    // queue then has to start with the refused boolean.
    EXPECT_GE(0, CONF_modules_load(conf.get(), nullptr, 0));
    const std::string errors = queue_text();
    EXPECT_EQ(0u, errors.find("34/104 name=fips_mode, value=maybe")) << errors;
    // Apart from that boolean error, no entry of library 6 may be present, so the failure is not
    // reported a second time from there.
    EXPECT_EQ(std::string::npos, errors.find("6/")) << errors;
    CONF_modules_end_all();
    // The same setting with a valid word loads, which shows that the refusal above was due to
    // "maybe" and not to the section or the key.
    Conf good = load_conf("kovrel_conf = mods\n[mods]\nalg_section = algs\n[algs]\nfips_mode = no\n");
    EXPECT_LT(0, CONF_modules_load(good.get(), nullptr, 0)) << queue_text();
    CONF_modules_end_all();
}

// The builders raise their reasons under their own names.
TEST_F(ExtConf, BuildersRaiseUnderTheirNames) {
    // "bogus" is not a field of the issuing distribution point, so "@idpbad" reaches that reader
    // with a name it must refuse.
    Conf conf = load_conf("[idpbad]\nbogus = 1\n");
    struct Case {
        const char *name;
        const char *value;
        int reason;
        const char *func;
    };
    // The rows cover both kinds of reader, from a list of pairs (v2i) and from a string (s2i).
    // "hash" fails here because no context, and so no subject, is passed.
    const Case cases[] = {
        {"issuingDistributionPoint", "@idpbad", X509V3_R_INVALID_NAME, "v2i_idp"},
        {"tlsfeature", "5x", X509V3_R_INVALID_SYNTAX, "v2i_TLS_FEATURE"},
        {"subjectKeyIdentifier", "hash", X509V3_R_NO_SUBJECT_DETAILS, "s2i_skey_id"},
        {"authorityKeyIdentifier", "keyid:x", X509V3_R_UNKNOWN_OPTION, "v2i_AUTHORITY_KEYID"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        ERR_clear_all();
        Ext ext(X509V3_EXT_nconf(conf.get(), nullptr, c.name, c.value));
        EXPECT_EQ(ext, nullptr);
        const char *func = nullptr;
        // The oldest entry is the one from the reader itself; the general "error in extension"
        // entry is added after it.
        const uint32_t code = ERR_peek_oldest_full(nullptr, nullptr, &func, nullptr, nullptr);
        // Compares the packed code, library and reason together, so the same reason number from
        // another library would not pass.
        EXPECT_EQ(ERR_PACK(ERR_LIB_X509V3, c.reason), code);
        EXPECT_STREQ(c.func, func != nullptr ? func : "(none)");
    }
}

}  // namespace
