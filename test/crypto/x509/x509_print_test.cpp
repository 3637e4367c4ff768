// Text printing of certificates, requests, CRLs and extensions: the
// fixtures of test/vectors/x509_print (certtool's certificates, request and
// CRL, and a hand-made CRL with entry extensions) printed under the flag
// combinations and unknown-extension modes that matter, exactly as written
// there; then the printers' edge cases (serial forms, signature dumps, pair
// lists, key-identifier-only lists, policy notices, distribution points),
// the value types' builders and lookups, failed writes, and the report the
// printing verification callback leaves on the error queue.
#include "test/crypto/x509/peer_support.h"
#include "test/support/bio_sink.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509_vfy.h>
#include <kovrel/x509v3.h>

#include "platform/host/timer.h"

#include "internal/mem.h"
#include "internal/x509_print.h"
#include "internal/x509_vfy.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using kvrl_test::Bytes;
using kvrl_test::read_vector;
using Cert = kvrl::Owned<X509, X509_free>;
using Req = kvrl::Owned<X509_REQ, X509_REQ_free>;
using Crl = kvrl::Owned<X509_CRL, X509_CRL_free>;
using Bio = kvrl::Owned<BIO, BIO_free>;

std::string trim(const std::string &s) {
    const size_t b = s.find_first_not_of(' ');
    const size_t e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    // The quoted last field of an ext row may hold the separator.
    while (true) {
        if (start < line.size() && trim(line.substr(start)).rfind('"', 0) == 0) {
            out.push_back(trim(line.substr(start)));
            break;
        }
        const size_t bar = line.find('|', start);
        out.push_back(trim(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
        if (bar == std::string::npos) {
            break;
        }
        start = bar + 1;
    }
    return out;
}

std::string unquote(const std::string &q) {
    std::string out;
    for (size_t i = 1; i + 1 < q.size(); ++i) {
        if (q[i] == '\\' && i + 2 < q.size()) {
            ++i;
            out += q[i] == 'n' ? '\n' : q[i];
        } else {
            out += q[i];
        }
    }
    return out;
}

std::string vector_text(const std::string &file) {
    const Bytes b = read_vector("x509_print/" + file);
    return std::string(b.begin(), b.end());
}

// Whether the newest error on the queue has this library and reason.
bool raised(int lib, int reason) {
    const uint32_t code = ERR_peek_newest_code();
    return code != 0 && ERR_CODE_LIB(code) == lib && (ERR_CODE_REASON(code) & 0xFFF) == kvrl_test::common(reason);
}

unsigned long number(const std::string &s) { return std::strtoul(s.c_str(), nullptr, 0); }

template <class T>
T *decode(T *(*d2i)(T **, const unsigned char **, long), const Bytes &der) {
    const unsigned char *p = der.data();
    return d2i(nullptr, &p, static_cast<long>(der.size()));
}

class Printing : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override { mem_.reset(BIO_new(BIO_s_mem())); }
    void TearDown() override { ERR_clear_all(); }
    std::string text() const { return kvrl_test::mem_text(mem_.get()); }
    void reset() { (void)BIO_ctrl(mem_.get(), BIO_C_RESET, 0, nullptr); }
    Bio mem_;
};

X509_EXTENSION *find_ext(const KOVREL_SK *exts, const std::string &oid) {
    for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
        auto *ex = static_cast<X509_EXTENSION *>(KOVREL_sk_get(exts, i));
        char buf[80];
        OBJ_obj2txt(buf, sizeof(buf), X509_EXTENSION_get0_object(ex), 1);
        if (oid == buf) {
            return ex;
        }
    }
    return nullptr;
}

// Every row of cases.txt, printed into a memory BIO and compared exactly.
TEST_F(Printing, FixturesPrintAsWritten) {
    std::istringstream cases(vector_text("cases.txt"));
    std::string line;
    int rows = 0;
    while (std::getline(cases, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        ++rows;
        SCOPED_TRACE(line);
        const std::vector<std::string> f = fields(line);
        ASSERT_GE(f.size(), 5u);
        const Bytes der = read_vector("x509_print/" + f[1]);
        ASSERT_FALSE(der.empty());
        reset();
        if (f[0] == "cert") {
            Cert x(decode(d2i_X509, der));
            ASSERT_NE(x, nullptr);
            EXPECT_EQ(X509_print_ex(mem_.get(), x.get(), number(f[2]), number(f[3])), 1);
            EXPECT_EQ(text(), vector_text(f[4]));
        } else if (f[0] == "req") {
            Req r(decode(d2i_X509_REQ, der));
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(X509_REQ_print_ex(mem_.get(), r.get(), number(f[2]), number(f[3])), 1);
            EXPECT_EQ(text(), vector_text(f[4]));
        } else if (f[0] == "crl") {
            Crl c(decode(d2i_X509_CRL, der));
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(X509_CRL_print_ex(mem_.get(), c.get(), number(f[2])), 1);
            EXPECT_EQ(text(), vector_text(f[4]));
        } else {
            ASSERT_EQ(f[0], "ext");
            ASSERT_EQ(f.size(), 7u);
            Cert x(decode(d2i_X509, der));
            ASSERT_NE(x, nullptr);
            X509_EXTENSION *ex = find_ext(X509_get0_extensions(x.get()), f[2]);
            ASSERT_NE(ex, nullptr);
            EXPECT_EQ(X509V3_EXT_print(mem_.get(), ex, number(f[3]), static_cast<int>(number(f[4]))),
                      static_cast<int>(number(f[5])));
            EXPECT_EQ(text(), unquote(f[6]));
        }
    }
    EXPECT_GT(rows, 0);
}

// The convenience forms are the _ex forms with flags 0.
TEST_F(Printing, ShortFormsUseDefaultFlags) {
    Cert x(decode(d2i_X509, read_vector("x509_print/full.der")));
    Req r(decode(d2i_X509_REQ, read_vector("x509_print/req.der")));
    Crl c(decode(d2i_X509_CRL, read_vector("x509_print/crl.der")));
    ASSERT_NE(x, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(X509_print(mem_.get(), x.get()), 1);
    const std::string cert_text = text();
    reset();
    EXPECT_EQ(X509_print_ex(mem_.get(), x.get(), 0, 0), 1);
    EXPECT_EQ(text(), cert_text);
    reset();
    EXPECT_EQ(X509_REQ_print(mem_.get(), r.get()), 1);
    const std::string req_text = text();
    reset();
    EXPECT_EQ(X509_REQ_print_ex(mem_.get(), r.get(), 0, 0), 1);
    EXPECT_EQ(text(), req_text);
    reset();
    EXPECT_EQ(X509_CRL_print(mem_.get(), c.get()), 1);
    EXPECT_EQ(text(), vector_text("crl.print.txt"));
}

// The key section: the algorithm and the key printer's text of the public
// part at indent 16.
TEST_F(Printing, PublicKeySection) {
    Cert x(decode(d2i_X509, read_vector("x509_print/full.der")));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_print_ex(mem_.get(), x.get(), 0, 0xffff & ~X509_FLAG_NO_PUBKEY), 1);
    EXPECT_EQ(text(), vector_text("full.pubkey.txt"));
}

// A write refused anywhere in a CRL's text ends the print with 0 (the
// whole text is never reported as printed when part of it was lost).
TEST_F(Printing, CrlPrintStopsAtFirstFailedWrite) {
    Crl c(decode(d2i_X509_CRL, read_vector("x509_print/crl.der")));
    ASSERT_NE(c, nullptr);
    kvrl_test::BioSink all(INT_MAX, true);
    ASSERT_EQ(X509_CRL_print_ex(all.bio(), c.get(), 0), 1);
    const int writes = all.writes();
    ASSERT_GT(writes, 10);
    for (int n = 0; n < writes; ++n) {
        SCOPED_TRACE(n);
        kvrl_test::BioSink cut(n, true);
        EXPECT_EQ(X509_CRL_print_ex(cut.bio(), c.get(), 0), 0);
        EXPECT_EQ(cut.text(), all.text().substr(0, cut.text().size()));
    }
}

// The certificate and request printers fail on a refused write too; the
// request printer says so on the error queue.
TEST_F(Printing, CertAndRequestPrintFailOnRefusedWrite) {
    Cert x(decode(d2i_X509, read_vector("x509_print/full.der")));
    Req r(decode(d2i_X509_REQ, read_vector("x509_print/req.der")));
    ASSERT_NE(x, nullptr);
    ASSERT_NE(r, nullptr);
    kvrl_test::BioSink cert_all(INT_MAX, true), req_all(INT_MAX, true);
    ASSERT_EQ(X509_print_ex(cert_all.bio(), x.get(), 0, X509_FLAG_NO_PUBKEY), 1);
    ASSERT_EQ(X509_REQ_print_ex(req_all.bio(), r.get(), 0, X509_FLAG_NO_PUBKEY), 1);
    for (int n : {0, 3, cert_all.writes() - 1}) {
        kvrl_test::BioSink cut(n, true);
        EXPECT_EQ(X509_print_ex(cut.bio(), x.get(), 0, X509_FLAG_NO_PUBKEY), 0) << n;
    }
    for (int n : {0, 4, req_all.writes() - 1}) {
        ERR_clear_all();
        kvrl_test::BioSink cut(n, true);
        EXPECT_EQ(X509_REQ_print_ex(cut.bio(), r.get(), 0, X509_FLAG_NO_PUBKEY), 0) << n;
        EXPECT_TRUE(raised(ERR_LIB_X509, ERR_R_BUF_LIB)) << n;
    }
}

// The small printers of CRL entries, OCSP values and the issued-on-behalf-of
// name print at indent 0 as at any other indent (an indent of 0 writes
// nothing and is no failure).
TEST_F(Printing, SmallPrintersWorkAtIndentZero) {
    kvrl::Owned<ASN1_GENERALIZEDTIME, ASN1_GENERALIZEDTIME_free> t(ASN1_GENERALIZEDTIME_new());
    ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(t.get(), "20260228000000Z"), 1);
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> oid(OBJ_nid2obj(NID_holdInstructionReject));
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> bytes(ASN1_OCTET_STRING_new());
    const unsigned char raw[] = {0x01, 0xab};
    ASSERT_EQ(ASN1_OCTET_STRING_set(bytes.get(), raw, sizeof raw), 1);
    kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free> name(GENERAL_NAME_new());
    ASSERT_NE(name, nullptr);
    kvrl::Owned<ASN1_IA5STRING, ASN1_IA5STRING_free> dns(ASN1_IA5STRING_new());
    ASSERT_EQ(ASN1_STRING_set1_text(dns.get(), "example.com"), 1);
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, dns.release());
    const struct {
        int nid;
        void *value;
        std::string text;
    } cases[] = {
        {NID_invalidityDate, t.get(), "Feb 28 00:00:00 2026 GMT"},
        {NID_archiveCutoff, t.get(), "Feb 28 00:00:00 2026 GMT"},
        {NID_holdInstructionCode, oid.get(), "Hold Instruction Reject"},
        {NID_Nonce, bytes.get(), "01AB"},
        {NID_issuedOnBehalfOf, name.get(), "DNS:example.com\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(OBJ_nid2sn(c.nid));
        const X509V3_EXT_METHOD *method = X509V3_EXT_get_nid(c.nid);
        ASSERT_NE(method, nullptr);
        for (int indent : {0, 4}) {
            reset();
            EXPECT_EQ(method->i2r(method, c.value, mem_.get(), indent), 1) << indent;
            EXPECT_EQ(text(), std::string(static_cast<size_t>(indent), ' ') + c.text);
        }
    }
}

TEST_F(Printing, SerialNumberForms) {
    struct Case {
        Bytes content;
        bool negative;
        std::string text;
    } cases[] = {
        {{0x10, 0x00}, false, " 4096 (0x1000)"},
        {{0x05}, true, " -5 (-0x5)"},
        {{}, false, " (Empty)"},
        {{0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false, " 9223372036854775807 (0x7fffffffffffffff)"},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, true, " -9223372036854775808 (-0x8000000000000000)"},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, false, "\n            80:00:00:00:00:00:00:00"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
          0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14},
         false,
         "\n            01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f:10:11:12:13:14"},
        {{0x01, 0, 0, 0, 0, 0, 0, 0, 0}, true, "\n             (Negative)01:00:00:00:00:00:00:00:00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        kvrl::Owned<ASN1_INTEGER, ASN1_INTEGER_free> n(ASN1_INTEGER_new());
        ASSERT_EQ(ASN1_STRING_set1_data(n.get(), c.content.data(), static_cast<int>(c.content.size())), 1);
        if (c.negative) {
            n->type = V_ASN1_NEG_INTEGER;
        }
        reset();
        EXPECT_EQ(kvrl_serial_number_print(mem_.get(), n.get(), 12), 0);
        EXPECT_EQ(text(), c.text);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
}

// 24 bytes to a line, the last without a colon; an empty value is a line
// break alone.
TEST_F(Printing, SignatureHexDump) {
    Bytes sig(256);
    for (size_t i = 0; i < sig.size(); ++i) {
        sig[i] = static_cast<uint8_t>(i);
    }
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> s(ASN1_OCTET_STRING_new());
    ASSERT_EQ(ASN1_OCTET_STRING_set(s.get(), sig.data(), static_cast<int>(sig.size())), 1);
    EXPECT_EQ(X509_signature_hex_print(mem_.get(), s.get(), 8), 1);
    std::istringstream lines(text());
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(n);
        ASSERT_EQ(line.compare(0, 8, "        "), 0);
        const size_t bytes = n < 10 ? 24 : 16;
        EXPECT_EQ(line.size(), 8 + bytes * 3 - (n < 10 ? 0 : 1));
        EXPECT_EQ(line.back(), n < 10 ? ':' : 'f');
        ++n;
    }
    EXPECT_EQ(n, 11);
    reset();
    ASSERT_EQ(ASN1_OCTET_STRING_set(s.get(), nullptr, 0), 1);
    EXPECT_EQ(X509_signature_hex_print(mem_.get(), s.get(), 8), 1);
    EXPECT_EQ(text(), "\n");
}

TEST_F(Printing, ValueLists) {
    KOVREL_SK *list = KOVREL_sk_create();
    X509V3_EXT_values_print(mem_.get(), list, 4, 0);
    EXPECT_EQ(text(), "    <EMPTY>\n");
    reset();
    X509V3_EXT_values_print(mem_.get(), list, 4, 1);
    EXPECT_EQ(text(), "    <EMPTY>\n");
    ASSERT_EQ(X509V3_add_value("a", "1", &list), 1);
    ASSERT_EQ(X509V3_add_value(nullptr, "b", &list), 1);
    ASSERT_EQ(X509V3_add_value("c", nullptr, &list), 1);
    reset();
    X509V3_EXT_values_print(mem_.get(), list, 2, 0);
    EXPECT_EQ(text(), "  a:1, b, c");
    reset();
    X509V3_EXT_values_print(mem_.get(), list, 2, 1);
    EXPECT_EQ(text(), "  a:1\n  b\n  c");
    reset();
    X509V3_EXT_values_print(mem_.get(), nullptr, 2, 1);
    EXPECT_EQ(text(), "");
    KOVREL_sk_release_all(list, [](void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); });
}

X509_EXTENSION *make_ext(int nid, int crit, const Bytes &value) {
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> os(ASN1_OCTET_STRING_new());
    EXPECT_EQ(ASN1_OCTET_STRING_set(os.get(), value.data(), static_cast<int>(value.size())), 1);
    return X509_EXTENSION_create_by_NID(nullptr, nid, crit, os.get());
}

void free_ext(void *v) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(v)); }

// With the key-identifier bit only the subject and authority key
// identifiers are listed; a title indents the list by four.
TEST_F(Printing, ExtensionListHeadersAndKeyIdOnly) {
    KOVREL_SK *exts = KOVREL_sk_create();
    ASSERT_NE(KOVREL_sk_append(exts, make_ext(NID_keyUsage, 1, {0x03, 0x02, 0x07, 0x80})), 0);
    ASSERT_NE(KOVREL_sk_append(exts, make_ext(NID_subjectKeyIdentifier, 0, {0x04, 0x02, 'h', 'i'})), 0);
    ASSERT_NE(KOVREL_sk_append(exts, make_ext(NID_authorityKeyIdentifier, 0, {0x30, 0x04, 0x80, 0x02, 'o', 'k'})), 0);
    EXPECT_EQ(X509V3_extensions_print(mem_.get(), nullptr, exts, X509_FLAG_EXTENSIONS_ONLY_KID, 0), 1);
    EXPECT_EQ(text(),
              "X509v3 Subject Key Identifier: \n    68:69\n"
              "X509v3 Authority Key Identifier: \n    6F:6B\n");
    reset();
    EXPECT_EQ(X509V3_extensions_print(mem_.get(), "Title", exts, X509_FLAG_EXTENSIONS_ONLY_KID, 8), 1);
    EXPECT_EQ(text(),
              "        Title:\n"
              "            X509v3 Subject Key Identifier: \n                68:69\n"
              "            X509v3 Authority Key Identifier: \n                6F:6B\n");
    reset();
    KOVREL_SK *empty = KOVREL_sk_create();
    EXPECT_EQ(X509V3_extensions_print(mem_.get(), "Title", empty, 0, 8), 1);
    EXPECT_EQ(X509V3_extensions_print(mem_.get(), "Title", nullptr, 0, 8), 1);
    EXPECT_EQ(text(), "");
    KOVREL_sk_release(empty);
    KOVREL_sk_release_all(exts, free_ext);
}

// A value whose length field is negative is broken, not empty: under every
// unknown-extension mode nothing is printed and nothing reported printed,
// so no marker or empty dump stands for it.
TEST_F(Printing, NegativeValueLengthPrintsNothing) {
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ex(make_ext(NID_basicConstraints, 0, {0x30, 0x00}));
    ASSERT_NE(ex, nullptr);
    X509_EXTENSION_get0_value(ex.get())->length = -1;
    for (unsigned long flags :
         {X509V3_EXT_DEFAULT, X509V3_EXT_ERROR_UNKNOWN, X509V3_EXT_PARSE_UNKNOWN, X509V3_EXT_DUMP_UNKNOWN, 4UL << 16}) {
        SCOPED_TRACE(flags);
        reset();
        EXPECT_EQ(X509V3_EXT_print(mem_.get(), ex.get(), flags, 4), 0);
        EXPECT_EQ(text(), "");
    }
    X509_EXTENSION_get0_value(ex.get())->length = 2;
}

// Text operations of an application's extension method, for the table below.
int g_value_frees = 0;
void *decode_any(void *, const unsigned char **pp, long len) {
    *pp += len;
    return KVRL_MALLOC(1);
}
void *decode_none(void *, const unsigned char **, long) { return nullptr; }
void free_decoded(void *p) {
    ++g_value_frees;
    KVRL_FREE(p);
}
char *no_text(const X509V3_EXT_METHOD *, void *) { return nullptr; }
char *some_text(const X509V3_EXT_METHOD *, void *) {
    char *p = static_cast<char *>(KVRL_MALLOC(4));
    std::memcpy(p, "abc", 4);
    return p;
}
KOVREL_SK *no_list(const X509V3_EXT_METHOD *, void *, KOVREL_SK *) { return nullptr; }
KOVREL_SK *two_pairs(const X509V3_EXT_METHOD *, void *, KOVREL_SK *list) {
    EXPECT_EQ(X509V3_add_value("a", "1", &list), 1);
    EXPECT_EQ(X509V3_add_value(nullptr, "b", &list), 1);
    return list;
}
int prints_refuses(const X509V3_EXT_METHOD *, void *, BIO *out, int indent) {
    BIO_printf(out, "%*sR", indent, "");
    return 0;
}
int prints_five(const X509V3_EXT_METHOD *, void *, BIO *out, int indent) {
    BIO_printf(out, "%*sR", indent, "");
    return 5;
}

// The first text form a method has decides alone: a string, else a pair
// list, else its own printing; a string or list that does not come, or a
// printing that answers 0, reports nothing printed (and the list printer
// adds the raw octets), and a value that does not decode is a parse error.
// The decoded value is freed once on every path.
TEST_F(Printing, MethodTextFormsDecideInTurn) {
    struct Row {
        const char *oid;
        int method_flags;
        X509V3_EXT_D2I d2i;
        X509V3_EXT_I2S i2s;
        X509V3_EXT_I2V i2v;
        X509V3_EXT_I2R i2r;
        unsigned long flags;
        int result;
        const char *text;  // X509V3_EXT_print at indent 2
        const char *list;  // the value's lines under X509V3_extensions_print
        int frees;
    };
    const Row rows[] = {
        {"1.2.3.9.1", 0, decode_any, no_text, two_pairs, prints_five, 0, 0, "", "    ..\n", 1},
        {"1.2.3.9.2", 0, decode_any, some_text, two_pairs, prints_five, 0, 1, "  abc", "    abc\n", 1},
        {"1.2.3.9.3", 0, decode_any, nullptr, no_list, prints_five, 0, 0, "", "    ..\n", 1},
        {"1.2.3.9.4", 0, decode_any, nullptr, two_pairs, prints_five, 0, 1, "  a:1, b", "    a:1, b\n", 1},
        {"1.2.3.9.5", X509V3_EXT_MULTILINE, decode_any, nullptr, two_pairs, nullptr, 0, 1, "  a:1\n  b",
         "    a:1\n    b\n", 1},
        {"1.2.3.9.6", 0, decode_any, nullptr, nullptr, prints_refuses, 0, 0, "  R", "    R    ..\n", 1},
        {"1.2.3.9.7", 0, decode_any, nullptr, nullptr, prints_five, 0, 1, "  R", "    R\n", 1},
        {"1.2.3.9.8", 0, decode_any, nullptr, nullptr, nullptr, 0, 0, "", "    ..\n", 1},
        {"1.2.3.9.9", 0, decode_none, some_text, nullptr, nullptr, X509V3_EXT_ERROR_UNKNOWN, 1, "  <Parse Error>",
         "    <Parse Error>\n", 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.oid);
        int nid = OBJ_txt2nid(r.oid);
        if (nid == NID_UNDEF) {
            nid = OBJ_create(r.oid, nullptr, nullptr);
        }
        ASSERT_NE(nid, NID_UNDEF);
        auto *m = static_cast<X509V3_EXT_METHOD *>(KVRL_MALLOC(sizeof(X509V3_EXT_METHOD)));
        ASSERT_NE(m, nullptr);
        std::memset(m, 0, sizeof(*m));
        m->ext_nid = nid;
        m->method_flags = r.method_flags | X509V3_EXT_DYNAMIC;
        m->ext_free = free_decoded;
        m->d2i = r.d2i;
        m->i2s = r.i2s;
        m->i2v = r.i2v;
        m->i2r = r.i2r;
        ASSERT_EQ(X509V3_EXT_add(m), 1);
        KOVREL_SK *exts = KOVREL_sk_create();
        ASSERT_NE(KOVREL_sk_append(exts, make_ext(nid, 0, {0x05, 0x00})), 0);
        auto *ex = static_cast<X509_EXTENSION *>(KOVREL_sk_get(exts, 0));
        g_value_frees = 0;
        reset();
        EXPECT_EQ(X509V3_EXT_print(mem_.get(), ex, r.flags, 2), r.result);
        EXPECT_EQ(text(), r.text);
        EXPECT_EQ(g_value_frees, r.frees);
        reset();
        EXPECT_EQ(X509V3_extensions_print(mem_.get(), nullptr, exts, r.flags, 0), 1);
        EXPECT_EQ(text(), std::string(r.oid) + ": \n" + r.list);
        KOVREL_sk_release_all(exts, free_ext);
    }
    X509V3_EXT_cleanup();
}

// Print one extension value given as DER through its registered method.
std::string print_value(int nid, const Bytes &value, int indent, int *result = nullptr) {
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ex(make_ext(nid, 0, value));
    Bio mem(BIO_new(BIO_s_mem()));
    const int r = X509V3_EXT_print(mem.get(), ex.get(), 0, indent);
    if (result != nullptr) {
        *result = r;
    }
    return kvrl_test::mem_text(mem.get());
}

// A notice reference with one number says "Number", with two "Numbers";
// an explicit text follows on its own line; an unknown qualifier prints two
// columns further in than a CPS line.
TEST_F(Printing, PolicyNotices) {
    auto policy = [](const Bytes &quals) {
        // 1.2.3 with the given qualifier list
        const size_t pi_len = 6 + quals.size();
        Bytes out = {
            0x30, static_cast<uint8_t>(pi_len + 2),  0x30, static_cast<uint8_t>(pi_len), 0x06, 0x02, 0x2a, 0x03,
            0x30, static_cast<uint8_t>(quals.size())};
        out.resize(4 + pi_len);
        std::copy(quals.begin(), quals.end(), out.begin() + 10);
        return out;
    };
    // UserNotice { noticeRef { "Org", { 7 } } }
    const Bytes one = {0x30, 0x15, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02,
                       0x30, 0x09, 0x30, 0x07, 0x16, 0x03, 'O',  'r',  'g',  0x30, 0x00};
    Bytes one_number = one;
    one_number[1] = 0x18;
    one_number[13] = 0x0c;
    one_number[15] = 0x0a;
    one_number.back() = 0x03;
    one_number.insert(one_number.end(), {0x02, 0x01, 0x07});
    EXPECT_EQ(print_value(NID_certificatePolicies, policy(one_number), 0),
              "Policy: 1.2.3\n  User Notice:\n    Organization: Org\n    Number: 7");
    // two numbers and an explicit text
    const Bytes two = {0x30, 0x20, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x02,
                       0x30, 0x14, 0x30, 0x0d, 0x16, 0x03, 'O',  'r',  'g',  0x30, 0x06, 0x02,
                       0x01, 0x01, 0x02, 0x01, 0x02, 0x0c, 0x03, 'T',  'x',  't'};
    EXPECT_EQ(print_value(NID_certificatePolicies, policy(two), 0),
              "Policy: 1.2.3\n  User Notice:\n    Organization: Org\n    Numbers: 1, 2\n    Explicit Text: Txt");
    // CPS and an unknown qualifier 1.2.4 holding NULL
    const Bytes mixed = {0x30, 0x0d, 0x06, 0x08, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01,
                         0x16, 0x01, 'u',  0x30, 0x06, 0x06, 0x02, 0x2a, 0x04, 0x05, 0x00};
    EXPECT_EQ(print_value(NID_certificatePolicies, policy(mixed), 4),
              "    Policy: 1.2.3\n      CPS: u\n        Unknown Qualifier: 1.2.4");
}

TEST_F(Printing, DistributionPointsAndIssuingPoint) {
    // A relative name CN=a, reasons bits 1 and 8, a CRL issuer URI.
    const Bytes dp = {0x30, 0x1a, 0x30, 0x18, 0xa0, 0x0d, 0xa1, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55, 0x04,
                      0x03, 0x0c, 0x02, 'a',  'b',  0x81, 0x03, 0x07, 0x40, 0x80, 0xa2, 0x02, 0x86, 0x00};
    EXPECT_EQ(print_value(NID_crlDistributionPoints, dp, 2),
              "  Relative Name:\n    CN = ab\n  Reasons:\n    Key Compromise, AA Compromise\n  CRL Issuer:\n    URI:");
    int r = 0;
    EXPECT_EQ(print_value(NID_issuingDistributionPoint, {0x30, 0x00}, 4, &r), "    <EMPTY>\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(print_value(NID_issuingDistributionPoint, {0x30, 0x06, 0x82, 0x01, 0xff, 0x84, 0x01, 0xff}, 0),
              "Only CA Certificates\nIndirect CRL\n");
    // onlysomereasons with no bit of the table
    EXPECT_EQ(print_value(NID_issuingDistributionPoint, {0x30, 0x03, 0x83, 0x01, 0x00}, 0),
              "Only Some Reasons:\n  <EMPTY>\n");
}

// The three "contains" fields default to true and print; a false one and
// an unset indirect-CRL flag print nothing.
TEST_F(Printing, AttributeAuthorityDistributionPoint) {
    EXPECT_EQ(print_value(NID_aAissuingDistributionPoint, {0x30, 0x00}, 2),
              "  Contains User Attribute Certificates: TRUE\n"
              "  Contains Attribute Authority (AA) Certificates: TRUE\n"
              "  Contains Source Of Authority (SOA) Public Key Certificates: TRUE\n");
    EXPECT_EQ(print_value(NID_aAissuingDistributionPoint, {0x30, 0x06, 0x82, 0x01, 0xff, 0x83, 0x01, 0x00}, 0),
              "Indirect CRL: TRUE\n"
              "Contains Attribute Authority (AA) Certificates: TRUE\n"
              "Contains Source Of Authority (SOA) Public Key Certificates: TRUE\n");
    // A full name and all three "contains" fields false: only the name
    // prints, and a refused write of it fails the printout.
    const Bytes named_only = {0x30, 0x14, 0xa0, 0x09, 0xa0, 0x07, 0x86, 0x05, 'h',  't',  't',
                              'p',  ':',  0x83, 0x01, 0x00, 0x84, 0x01, 0x00, 0x85, 0x01, 0x00};
    int r = 0;
    EXPECT_EQ(print_value(NID_aAissuingDistributionPoint, named_only, 0, &r), "Full Name:\n  URI:http:\n");
    EXPECT_EQ(r, 1);
    const unsigned char *p = named_only.data();
    kvrl::Owned<KVRL_AA_DIST_POINT, KVRL_AA_DIST_POINT_free> named(
        d2i_KVRL_AA_DIST_POINT(nullptr, &p, static_cast<long>(named_only.size())));
    ASSERT_NE(named, nullptr);
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(NID_aAissuingDistributionPoint);
    ASSERT_NE(m, nullptr);
    kvrl_test::BioSink counting(INT_MAX, true);
    ASSERT_EQ(1, m->i2r(m, named.get(), counting.bio(), 0));
    // The heading refused, and the name's closing line break.
    for (int accept : {0, counting.writes() - 1}) {
        SCOPED_TRACE(accept);
        kvrl_test::BioSink refusing(accept, true);
        EXPECT_EQ(0, m->i2r(m, named.get(), refusing.bio(), 0));
    }
    kvrl::Owned<KVRL_AA_DIST_POINT, KVRL_AA_DIST_POINT_free> fresh(KVRL_AA_DIST_POINT_new());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->indirectCRL, 0);
    EXPECT_NE(fresh->containsUserAttributeCerts, 0);
    EXPECT_NE(fresh->containsAACerts, 0);
    EXPECT_NE(fresh->containsSOAPublicKeyCerts, 0);
}

TEST_F(Printing, CrlReasonCodes) {
    EXPECT_EQ(print_value(NID_CRLReason, {0x0a, 0x01, 0x00}, 0), "Unspecified");
    EXPECT_EQ(print_value(NID_CRLReason, {0x0a, 0x01, 0x07}, 0), "7");
    EXPECT_EQ(print_value(NID_CRLReason, {0x0a, 0x01, 0x08}, 0), "Remove From CRL");
    EXPECT_EQ(print_value(NID_CRLReason, {0x0a, 0x01, 0x0a}, 0), "AA Compromise");
    EXPECT_EQ(print_value(NID_CRLReason, {0x0a, 0x01, 0x0b}, 0), "11");
}

TEST_F(Printing, StrongExtranetIds) {
    SXNET *sx = nullptr;
    const std::string user64(64, 'u');
    EXPECT_EQ(SXNET_add_id_asc(&sx, "1", (user64 + "u").c_str(), -1), 0);
    EXPECT_TRUE(raised(ERR_LIB_X509V3, X509V3_R_USER_TOO_LONG));
    EXPECT_EQ(sx, nullptr);
    ASSERT_EQ(SXNET_add_id_asc(&sx, "1", user64.c_str(), -1), 1);
    ASSERT_EQ(SXNET_add_id_ulong(&sx, 0x1234, "bob", 3), 1);
    EXPECT_EQ(SXNET_add_id_asc(&sx, "0x1234", "eve", -1), 0);
    EXPECT_TRUE(raised(ERR_LIB_X509V3, X509V3_R_DUPLICATE_ZONE_ID));
    EXPECT_EQ(KOVREL_sk_count(sx->ids), 2);
    EXPECT_EQ(SXNET_add_id_asc(&sx, "zone", "eve", -1), 0);
    EXPECT_TRUE(raised(ERR_LIB_X509V3, X509V3_R_ERROR_CONVERTING_ZONE));
    const ASN1_OCTET_STRING *bob = SXNET_get_id_asc(sx, "4660");
    ASSERT_NE(bob, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bob->data), 3), "bob");
    EXPECT_EQ(SXNET_get_id_ulong(sx, 2), nullptr);
    EXPECT_EQ(SXNET_add_id_INTEGER(&sx, nullptr, "x", 1), 0);
    EXPECT_TRUE(raised(ERR_LIB_X509V3, X509V3_R_INVALID_NULL_ARGUMENT));

    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(NID_SXNetID);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(ASN1_INTEGER_set(sx->version, 2147483647), 1);
    EXPECT_EQ(m->i2r(m, sx, mem_.get(), 1), 1);
    EXPECT_EQ(text(), " Version: <unsupported>\n Zone: 1, User: " + user64 + "\n Zone: 4660, User: bob");
    SXNET_free(sx);
}

KOVREL_SK *pairs(std::initializer_list<std::pair<const char *, const char *>> list) {
    KOVREL_SK *sk = nullptr;
    for (const auto &p : list) {
        EXPECT_EQ(X509V3_add_value(p.first, p.second, &sk), 1);
    }
    return sk;
}

void free_pairs(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *v) { X509V3_conf_free(static_cast<CONF_VALUE *>(v)); });
}

TEST_F(Printing, TlsFeatureText) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(NID_tlsfeature);
    ASSERT_NE(m, nullptr);
    KOVREL_SK *in = pairs({{"feature", "STATUS_request"}, {"status_request_v2", nullptr}, {"x", " +18"}});
    auto *tlsf = static_cast<TLS_FEATURE *>(m->v2i(m, nullptr, in));
    free_pairs(in);
    ASSERT_NE(tlsf, nullptr);
    ASSERT_EQ(KOVREL_sk_count(tlsf), 3);
    EXPECT_EQ(ASN1_INTEGER_get(static_cast<ASN1_INTEGER *>(KOVREL_sk_get(tlsf, 0))), 5);
    EXPECT_EQ(ASN1_INTEGER_get(static_cast<ASN1_INTEGER *>(KOVREL_sk_get(tlsf, 1))), 17);
    KOVREL_SK *out = m->i2v(m, tlsf, nullptr);
    X509V3_EXT_values_print(mem_.get(), out, 0, 0);
    EXPECT_EQ(text(), "status_request, status_request_v2, 18");
    free_pairs(out);
    TLS_FEATURE_free(tlsf);
    for (const char *bad : {"65536", "5x", "-1", "", "status"}) {
        SCOPED_TRACE(bad);
        ERR_clear_all();
        KOVREL_SK *b = pairs({{"f", bad}});
        EXPECT_EQ(m->v2i(m, nullptr, b), nullptr);
        EXPECT_TRUE(raised(ERR_LIB_X509V3, X509V3_R_INVALID_SYNTAX));
        free_pairs(b);
    }
}

// A naming authority without any field makes the admission printer fail.
TEST_F(Printing, AdmissionWithEmptyNamingAuthorityFails) {
    // AdmissionSyntax { contentsOfAdmissions { Admissions { [1] { } , professionInfos { } } } }
    const Bytes v = {0x30, 0x0a, 0x30, 0x08, 0x30, 0x06, 0xa1, 0x02, 0x30, 0x00, 0x30, 0x00};
    int r = 1;
    print_value(NID_x509ExtAdmission, v, 0, &r);
    EXPECT_EQ(r, 0);
}

// The nonce is the extension's octets as they stand: any bytes decode,
// print as hex and encode back; a slot's string is reused.
TEST_F(Printing, OcspNonceRoundTrip) {
    const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(NID_Nonce);
    ASSERT_NE(m, nullptr);
    const Bytes raw = {0xde, 0xad, 0xbe, 0xef, 0x00};
    const unsigned char *p = raw.data();
    ASN1_OCTET_STRING *slot = ASN1_OCTET_STRING_new();
    void *got = m->d2i(&slot, &p, static_cast<long>(raw.size()));
    EXPECT_EQ(got, slot);
    EXPECT_EQ(p, raw.data() + raw.size());
    EXPECT_EQ(m->i2d(slot, nullptr), 5);
    Bytes back(5);
    unsigned char *q = back.data();
    EXPECT_EQ(m->i2d(slot, &q), 5);
    EXPECT_EQ(back, raw);
    EXPECT_EQ(m->i2r(m, slot, mem_.get(), 0), 1);
    EXPECT_EQ(text(), "DEADBEEF00");
    ASN1_OCTET_STRING_free(slot);
}

// The NULL-valued markers show "NULL" through the extension printer and
// nothing through their raw printers; any text builds them.
TEST_F(Printing, NullMarkers) {
    for (int nid : {NID_groupAC, NID_indirectIssuer, NID_ct_precert_poison, NID_noAssertion, NID_noRevAvail,
                    NID_sOAIdentifier, NID_singleUse}) {
        SCOPED_TRACE(nid);
        EXPECT_EQ(print_value(nid, {0x05, 0x00}, 0), "NULL");
        const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(nid);
        kvrl::Owned<ASN1_NULL, ASN1_NULL_free> v(static_cast<ASN1_NULL *>(m->s2i(m, nullptr, "anything")));
        EXPECT_NE(v, nullptr);
        if (m->i2r != nullptr) {
            reset();
            EXPECT_EQ(m->i2r(m, v.get(), mem_.get(), 4), 1);
            EXPECT_EQ(text(), "");
        }
    }
    int r = 0;
    EXPECT_EQ(print_value(NID_noCheck, {0x05, 0x00}, 4, &r), "");
    EXPECT_EQ(r, 1);
}

// A request attribute without values is refused as invalid; an empty
// attribute set prints "(none)" with the (empty) extension header.
TEST_F(Printing, RequestAttributes) {
    Req r(X509_REQ_new());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(X509_REQ_print_ex(mem_.get(), r.get(), 0, ~(X509_FLAG_NO_ATTRIBUTES | X509_FLAG_NO_EXTENSIONS)), 1);
    EXPECT_EQ(text(), "        Attributes:\n            (none)\n            Requested Extensions:\n");
    X509_ATTRIBUTE *a = X509_ATTRIBUTE_create_by_NID(nullptr, NID_challengePassword, V_ASN1_UTF8STRING,
                                                     reinterpret_cast<const unsigned char *>("pw"), 2);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(X509_REQ_add1_attr(r.get(), a), 1);
    X509_ATTRIBUTE_free(a);
    reset();
    EXPECT_EQ(X509_REQ_print_ex(mem_.get(), r.get(), 0, ~X509_FLAG_NO_ATTRIBUTES), 1);
    EXPECT_EQ(text(), "        Attributes:\n            challengePassword        :pw\n");
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> obj(OBJ_nid2obj(NID_unstructuredName));
    X509_ATTRIBUTE *empty = X509_ATTRIBUTE_create_by_OBJ(nullptr, obj.get(), 0, nullptr, -1);
    ASSERT_NE(empty, nullptr);
    ASSERT_EQ(X509_REQ_add1_attr(r.get(), empty), 1);
    X509_ATTRIBUTE_free(empty);
    reset();
    ERR_clear_all();
    EXPECT_EQ(X509_REQ_print_ex(mem_.get(), r.get(), 0, ~X509_FLAG_NO_ATTRIBUTES), 0);
    EXPECT_TRUE(raised(ERR_LIB_X509, X509_R_INVALID_ATTRIBUTES));
    EXPECT_FALSE(raised(ERR_LIB_X509, ERR_R_BUF_LIB));
}

// Every certificate of the chain is released once (the leak checker sees a
// missed one), and a null chain is nothing.
TEST_F(Printing, ChainFree) {
    KOVREL_SK *chain = KOVREL_sk_create();
    X509 *x = decode(d2i_X509, read_vector("x509_print/full.der"));
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(X509_up_ref(x), 1);
    ASSERT_NE(KOVREL_sk_append(chain, x), 0);
    ASSERT_NE(KOVREL_sk_append(chain, x), 0);
    X509_chain_free(chain);
    X509_chain_free(nullptr);
}

constexpr char kBuildConf[] = R"(
[pol]
policyIdentifier = 1.2.3
CPS.1 = http://cps
userNotice.1 = @notice
[notice]
explicitText = "UTF8:Hello"
organization = Org
noticeNumbers = 1, 0x10, 3
[short_notice]
policyIdentifier = 1.2.5
userNotice = @notice2
[notice2]
explicitText = utf8:x
organization = Two
[cps_only]
CPS = http://x
[bad_case]
policyIdentifier = 1.2.3
cps = http://x
[no_numbers]
policyIdentifier = 1.2.3
userNotice = @empty_numbers
[empty_numbers]
noticeNumbers =
[dp]
fullname = URI:http://a/crl
reasons = keyCompromise, CACompromise
CRLissuer = @issuer
ignored = anything
[issuer]
URI.1 = http://issuer
[dp_rel]
relativename = rdn
[rdn]
CN = Sub
[dp_two_rdn]
relativename = rdn2
[rdn2]
CN = a
O = b
[dp_plus]
relativename = rdnplus
[rdnplus]
CN = a
+O = b
[both]
fullname = URI:http://x
relativename = rdn
[bad_reason]
reasons = keycompromise
[aa]
fullname = URI:http://aa
containsAACerts = FALSE
)";

// Extensions built from configuration text, printed back through their
// methods; the builders' refusals with their reasons.
TEST_F(Printing, BuildersFromConfiguration) {
    kvrl::Owned<CONF, NCONF_free> conf(NCONF_new(nullptr));
    kvrl::Owned<BIO, BIO_free> in(BIO_new_mem_buf(kBuildConf, static_cast<int>(sizeof(kBuildConf) - 1)));
    long eline = 0;
    ASSERT_EQ(NCONF_load_bio(conf.get(), in.get(), &eline), 1) << eline;
    X509V3_CTX ctx;
    ASSERT_EQ(X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0), 1);
    X509V3_set_nconf(&ctx, conf.get());
    struct Case {
        const char *name, *value, *text;
        int reason;  // 0: builds and prints text
    } cases[] = {
        {"certificatePolicies", "1.2.3.4, @pol",
         "Policy: 1.2.3.4\nPolicy: 1.2.3\n  CPS: http://cps\n  User Notice:\n    Organization: Org\n"
         "    Numbers: 1, 16, 3\n    Explicit Text: Hello",
         0},
        {"certificatePolicies", "ia5org, @short_notice",
         "Policy: 1.2.5\n  User Notice:\n    Organization: Two\n    Number: \n    Explicit Text: utf8:x", 0},
        {"certificatePolicies", "ia5org", "", 0},
        {"certificatePolicies", "@cps_only", nullptr, X509V3_R_NO_POLICY_IDENTIFIER},
        {"certificatePolicies", "@bad_case", nullptr, X509V3_R_INVALID_OPTION},
        {"certificatePolicies", "@no_numbers", nullptr, X509V3_R_INVALID_NUMBERS},
        {"certificatePolicies", "@missing", nullptr, X509V3_R_INVALID_SECTION},
        {"certificatePolicies", "1.2.3:x", nullptr, X509V3_R_INVALID_POLICY_IDENTIFIER},
        {"certificatePolicies", "no.such.object", nullptr, X509V3_R_INVALID_OBJECT_IDENTIFIER},
        {"crlDistributionPoints", "URI:http://a, URI:http://b",
         "Full Name:\n  URI:http://a\n\nFull Name:\n  URI:http://b\n", 0},
        {"crlDistributionPoints", "dp",
         "Full Name:\n  URI:http://a/crl\nReasons:\n  Key Compromise, CA Compromise\nCRL Issuer:\n  URI:http://issuer",
         0},
        {"freshestCRL", "dp_rel", "Relative Name:\n  CN = Sub\n", 0},
        {"crlDistributionPoints", "dp_plus", "Relative Name:\n  CN = a + O = b\n", 0},
        {"crlDistributionPoints", "dp_two_rdn", nullptr, X509V3_R_INVALID_MULTIPLE_RDNS},
        {"crlDistributionPoints", "both", nullptr, X509V3_R_DISTPOINT_ALREADY_SET},
        {"issuingDistributionPoint", "fullname:URI:http://c, onlyuser:TRUE, onlysomereasons:keyCompromise",
         "Full Name:\n  URI:http://c\nOnly User Certificates\nOnly Some Reasons:\n  Key Compromise\n", 0},
        {"issuingDistributionPoint", "onlyCA:yes, indirectCRL:n", "Only CA Certificates\n", 0},
        {"issuingDistributionPoint", "bogus:1", nullptr, X509V3_R_INVALID_NAME},
        {"issuingDistributionPoint", "fullname", nullptr, X509V3_R_MISSING_VALUE},
        {"aAissuingDistributionPoint", "aa",
         "Full Name:\n  URI:http://aa\nContains User Attribute Certificates: TRUE\n"
         "Contains Source Of Authority (SOA) Public Key Certificates: TRUE\n",
         0},
        {"tlsfeature", "status_request, 18", "status_request, 18", 0},
        {"SXNetID", "1:alice, 0x10:bob", "Version: 1 (0x0)\nZone: 1, User: alice\nZone: 16, User: bob", 0},
        {"groupAC", "anything", "NULL", 0},
        {"inhibitAnyPolicy", "0x10", "16", 0},
        {"inhibitAnyPolicy", "ten", nullptr, X509V3_R_BN_DEC2BN_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        ERR_clear_all();
        kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_nconf(conf.get(), &ctx, c.name, c.value));
        if (c.reason != 0) {
            EXPECT_EQ(ext, nullptr);
            bool found = false;
            const char *data = nullptr;
            int flags = 0;
            for (uint32_t e; (e = ERR_take_oldest_full(nullptr, nullptr, nullptr, &data, &flags)) != 0;) {
                found = found || (ERR_CODE_LIB(e) == ERR_LIB_X509V3 && (ERR_CODE_REASON(e) & 0xFFF) == c.reason);
            }
            EXPECT_TRUE(found);
            continue;
        }
        if (ext == nullptr) {
            ADD_FAILURE() << "not built: " << ERR_reason_text(ERR_peek_oldest_code()) << " / "
                          << ERR_reason_text(ERR_peek_newest_code());
            continue;
        }
        reset();
        EXPECT_EQ(X509V3_EXT_print(mem_.get(), ext.get(), 0, 0), 1);
        EXPECT_EQ(text(), c.text);
    }
}

// The reasons of a distribution point are exact words: another letter case
// fails the point.
TEST_F(Printing, ReasonWordsAreExact) {
    kvrl::Owned<CONF, NCONF_free> conf(NCONF_new(nullptr));
    kvrl::Owned<BIO, BIO_free> in(BIO_new_mem_buf(kBuildConf, static_cast<int>(sizeof(kBuildConf) - 1)));
    long eline = 0;
    ASSERT_EQ(NCONF_load_bio(conf.get(), in.get(), &eline), 1);
    X509V3_CTX ctx;
    ASSERT_EQ(X509V3_set_ctx(&ctx, nullptr, nullptr, nullptr, nullptr, 0), 1);
    X509V3_set_nconf(&ctx, conf.get());
    kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free> ext(
        X509V3_EXT_nconf(conf.get(), &ctx, "crlDistributionPoints", "bad_reason"));
    EXPECT_EQ(ext, nullptr);
}

// Records made empty (no key, names, times or signature) print what they
// hold or fail; they never crash the printers.
TEST_F(Printing, EmptyRecords) {
    Cert x(X509_new());
    Req r(X509_REQ_new());
    Crl c(X509_CRL_new());
    ASSERT_NE(x, nullptr);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(c, nullptr);
    (void)X509_print_ex(mem_.get(), x.get(), 0, 0);
    (void)X509_print_ex(mem_.get(), x.get(), XN_FLAG_ONELINE, X509_FLAG_NO_VALIDITY);
    (void)X509_REQ_print_ex(mem_.get(), r.get(), 0, 0);
    (void)X509_CRL_print_ex(mem_.get(), c.get(), 0);
    EXPECT_FALSE(text().empty());
}

// The OCSP hashes: SHA-1 of the subject name's DER (sha1sum of the bytes)
// and of the key bits (sha1sum of the 32 key bytes of RFC 8032 test 1).
TEST_F(Printing, OcspHashes) {
    Cert x(decode(d2i_X509, read_vector("x509_print/full.der")));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_ocspid_print(mem_.get(), x.get()), 1);
    EXPECT_EQ(text(),
              "        Subject OCSP hash: DB2EFE5C29BDC34413D92CE049FD104FAF7EF688\n"
              "        Public key OCSP hash: 5B27AA5589179770E47575B162A1DED97B8BFC6D\n");
    EXPECT_EQ(X509_ocspid_print(nullptr, x.get()), 0);
}

// The trust data: trusted and rejected uses, alias and key id; a
// certificate without trust data prints nothing.
TEST_F(Printing, TrustData) {
    Cert x(decode(d2i_X509, read_vector("x509_print/full.der")));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(X509_aux_print(mem_.get(), x.get(), 2), 1);
    EXPECT_EQ(text(), "");
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> server(OBJ_nid2obj(NID_serverAuth));
    kvrl::Owned<ASN1_OBJECT, ASN1_OBJECT_free> client(OBJ_nid2obj(NID_clientAuth));
    ASSERT_EQ(X509_add1_trust_object(x.get(), server.get()), 1);
    ASSERT_EQ(X509_add1_trust_object(x.get(), client.get()), 1);
    ASSERT_EQ(X509_set1_alias(x.get(), reinterpret_cast<const unsigned char *>("me"), 2), 1);
    const unsigned char id[] = {0x0a, 0xbc};
    ASSERT_EQ(X509_set1_keyid(x.get(), id, 2), 1);
    EXPECT_EQ(X509_aux_print(mem_.get(), x.get(), 2), 1);
    EXPECT_EQ(text(),
              "  Trusted Uses:\n    TLS Web Server Authentication, TLS Web Client Authentication\n"
              "  No Rejected Uses.\n  Alias: me\n  Key Id: 0A:BC\n");
}

// certtool reads the hand-made CRL and the fixtures it wrote itself, so the
// inputs are sound DER.
TEST_F(Printing, PeerReadsFixtureInputs) {
    if (!kvrl_test::have_certtool()) {
        FAIL() << "certtool not installed";
    }
    const std::string dir = kvrl_test::vector_path("x509_print/");
    EXPECT_EQ(std::system(("certtool --crl-info --inder --infile " + dir + "crl.der >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system(("certtool -i --inder --infile " + dir + "full.der >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system(("certtool --crq-info --inder --infile " + dir + "req.der >/dev/null 2>&1").c_str()), 0);
}

// ---- The printing verification callback ------------------------------------

constexpr int64_t kJan2027 = 1798761600;  // 2027-01-01T00:00:00Z
constexpr int64_t kJan2031 = 1924992000;  // after the leaves of x509_verify

// The host clock in UTC (the offset is read when the opener is set up, so
// this base comes before the test's opener): the brief form judges
// validity by the current time, which the tests fix.
struct UtcClock {
    UtcClock() { hostos::testing::set_timezone_offset(0); }
    ~UtcClock() {
        hostos::testing::clear_system_time();
        hostos::testing::clear_offsets();
    }
    // Seconds since 1970; the system counts from 1978.
    static void set(int64_t unix_seconds) {
        hostos::testing::set_system_time(static_cast<uint64_t>(unix_seconds - 252460800), 0);
    }
};

class VerifyReport : public UtcClock, public Printing {
  protected:
    X509 *cert(const std::string &name) {
        Cert &slot = certs_[name];
        if (slot == nullptr) {
            slot.reset(decode(d2i_X509, read_vector("x509_verify/" + name + ".der")));
        }
        EXPECT_NE(slot, nullptr) << name;
        return slot.get();
    }
    // The data of every "certificate verification failed" record on the
    // queue (a report too long for one record goes on in the next ones),
    // joined as they were split; how many such records there were.
    static std::string take_report(int *records) {
        std::string out;
        *records = 0;
        const char *file = nullptr, *func = nullptr, *data = nullptr;
        int line = 0, flags = 0;
        uint32_t code;
        while ((code = ERR_take_oldest_full(&file, &line, &func, &data, &flags)) != 0) {
            if (ERR_CODE_LIB(code) != ERR_LIB_X509 || ERR_CODE_REASON(code) != X509_R_CERTIFICATE_VERIFICATION_FAILED) {
                continue;
            }
            ++*records;
            out += (out.empty() ? "" : "\n") + std::string(data != nullptr && (flags & ERR_DATA_TEXT) ? data : "");
        }
        return out;
    }

  private:
    std::map<std::string, Cert> certs_;
};

// Real verifications that fail, reported by the callback: the report is the
// error's data, exactly the text of the fixture (whose last line break the
// queue drops as a trailing separator).
TEST_F(VerifyReport, FailedVerificationsReportThroughTheQueue) {
    const struct {
        const char *name;
        const char *leaf;
        std::vector<std::string> untrusted, trusted;
        std::vector<const char *> hosts;
        int64_t now;
        int code, depth;
        const char *report;
    } cases[] = {
        // The root is not in the (empty) store: the untrusted list and the
        // empty store are listed.
        {"untrusted chain", "leaf", {"inter"}, {}, {}, kJan2027, 20, 1, "verify_untrusted_inter.txt"},
        // The chain ends at an issuer the store does not hold; the store's
        // self-signed root is listed with its key identifier.
        {"other root", "leaf_b", {"inter_b"}, {"root"}, {}, kJan2027, 20, 1, "verify_other_root.txt"},
        // Verified at 2027 but printed in 2031: the leaf's brief form says it
        // has expired by now; the expected names are listed.
        {"hostname",
         "leaf",
         {"inter"},
         {"root"},
         {"other.example", "alt.example"},
         kJan2031,
         62,
         0,
         "verify_hostname.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_all();
        UtcClock::set(c.now);
        kvrl::Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
        for (const std::string &t : c.trusted) {
            ASSERT_EQ(X509_STORE_add_cert(store.get(), cert(t)), 1);
        }
        kvrl::Owned<KOVREL_SK, KOVREL_sk_release> untrusted(KOVREL_sk_create());
        for (const std::string &u : c.untrusted) {
            ASSERT_GT(KOVREL_sk_append(untrusted.get(), cert(u)), 0);
        }
        kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
        ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), cert(c.leaf), untrusted.get()), 1);
        X509_STORE_CTX_set_time(ctx.get(), 0, kJan2027);
        for (size_t i = 0; i < c.hosts.size(); ++i) {
            X509_VERIFY_PARAM *vpm = X509_STORE_CTX_get0_param(ctx.get());
            ASSERT_EQ(i == 0 ? X509_VERIFY_PARAM_set1_host(vpm, c.hosts[i], 0)
                             : X509_VERIFY_PARAM_add1_host(vpm, c.hosts[i], 0),
                      1);
        }
        X509_STORE_CTX_set_verify_cb(ctx.get(), X509_STORE_CTX_print_verify_cb);
        EXPECT_EQ(X509_verify_cert(ctx.get()), 0);
        EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), c.code);
        EXPECT_EQ(X509_STORE_CTX_get_error_depth(ctx.get()), c.depth);
        int records = 0;
        EXPECT_EQ(take_report(&records) + "\n", vector_text(c.report));
        EXPECT_EQ(records, 1);
    }
}

// The callback called by hand: a passing answer goes through untouched; a
// CRL path names itself; the expected e-mail and IP address; trust failures
// without a store or a current certificate.
TEST_F(VerifyReport, ReportParts) {
    kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(X509_STORE_CTX_print_verify_cb(1, ctx.get()), 1);
    EXPECT_EQ(X509_STORE_CTX_print_verify_cb(0, nullptr), 0);
    EXPECT_EQ(X509_STORE_CTX_print_verify_cb(2, nullptr), 2);
    EXPECT_EQ(ERR_peek_oldest_code(), 0u);

    kvrl::Owned<X509_STORE_CTX, X509_STORE_CTX_free> parent(X509_STORE_CTX_new());
    const struct {
        const char *name;
        int code;
        bool crl_path;
        const char *email, *ip;
        const char *report;
    } cases[] = {
        {"CRL path", X509_V_ERR_UNABLE_TO_GET_CRL, true, nullptr, nullptr,
         "CRL path validation at depth = 2 error = 3 (unable to get certificate CRL)\n"
         "Failure for:\n"
         "    (no certificate)"},
        {"e-mail", X509_V_ERR_EMAIL_MISMATCH, false, "who@leaf.example", nullptr,
         "Certificate verification at depth = 2 error = 63 (email address mismatch)\n"
         "Expected email address = who@leaf.example\n"
         "Failure for:\n"
         "    (no certificate)"},
        {"e-mail not set", X509_V_ERR_EMAIL_MISMATCH, false, nullptr, nullptr,
         "Certificate verification at depth = 2 error = 63 (email address mismatch)\n"
         "Failure for:\n"
         "    (no certificate)"},
        {"IP address", X509_V_ERR_IP_ADDRESS_MISMATCH, false, nullptr, "192.0.2.7",
         "Certificate verification at depth = 2 error = 64 (IP address mismatch)\n"
         "Expected IP address = 192.0.2.7\n"
         "Failure for:\n"
         "    (no certificate)"},
        {"no store", X509_V_ERR_CERT_NOT_TRUSTED, false, nullptr, nullptr,
         "Certificate verification at depth = 2 error = 27 (certificate not trusted)\n"
         "Failure for:\n"
         "    (no certificate)\n"
         "Non-trusted certs:\n"
         "    (no certificates)\n"
         "Certs in trust store:\n"
         "    (no trusted store)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_all();
        X509_VERIFY_PARAM *vpm = X509_STORE_CTX_get0_param(ctx.get());
        ASSERT_EQ(X509_VERIFY_PARAM_set1_email(vpm, c.email, 0), 1);
        if (c.ip != nullptr) {
            ASSERT_EQ(X509_VERIFY_PARAM_set1_ip_asc(vpm, c.ip), 1);
        }
        // Only a CRL path's own context has a parent, which nothing public
        // sets.
        ctx->parent = c.crl_path ? parent.get() : nullptr;
        X509_STORE_CTX_set_error(ctx.get(), c.code);
        X509_STORE_CTX_set_error_depth(ctx.get(), 2);
        X509_STORE_CTX_set_current_cert(ctx.get(), nullptr);
        EXPECT_EQ(X509_STORE_CTX_print_verify_cb(0, ctx.get()), 0);
        int records = 0;
        EXPECT_EQ(take_report(&records), c.report);
        EXPECT_EQ(records, 1);
    }
    ctx->parent = nullptr;
}

// The brief form alone: with sections shown, and a refused write anywhere
// ends it with 0.
TEST_F(VerifyReport, BriefForm) {
    UtcClock::set(kJan2027);
    X509 *root = cert("root");
    EXPECT_EQ(kvrl_x509_print_with_status(mem_.get(), root, X509_FLAG_NO_SIGNAME | X509_FLAG_NO_VERSION), 1);
    EXPECT_EQ(text(),
              "    certificate\n"
              "        Subject: O=Kovrel, CN=Kovrel Verify Root\n"
              "        self-issued\n"
              "        Serial Number: 1 (0x1)\n"
              "        Validity\n"
              "            Not Before: Jan  1 00:00:00 2026 GMT\n"
              "            Not After : Jan  1 00:00:00 2036 GMT\n"
              "        Version: 3 (0x2)\n"
              "        Signature Algorithm: ecdsa-with-SHA256\n");
    reset();
    EXPECT_EQ(kvrl_x509_print_with_status(mem_.get(), nullptr, 0), 1);
    EXPECT_EQ(text(), "    (no certificate)\n");
    kvrl_test::BioSink all(INT_MAX, true);
    ASSERT_EQ(kvrl_x509_print_with_status(all.bio(), cert("inter_expired"), 0), 1);
    EXPECT_NE(all.text().find("        certificate has expired\n"), std::string::npos) << all.text();
    for (int n = 0; n < all.writes(); ++n) {
        SCOPED_TRACE(n);
        kvrl_test::BioSink cut(n, true);
        EXPECT_EQ(kvrl_x509_print_with_status(cut.bio(), cert("inter_expired"), 0), 0);
    }
}

}  // namespace
