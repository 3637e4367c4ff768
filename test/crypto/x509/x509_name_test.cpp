// Distinguished names and extension records: names and extensions of
// certtool-made certificates read and written back byte for byte, the
// canonical form and the name hash against a canonical encoding built
// here, RDN numbering of additions and deletions, the text readers, the
// one-line text and the printers, and building and reading extensions.
#include "test/support/bio_sink.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/sha.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>

#include "internal/mem.h"
#include "internal/x509_name.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Name = kvrl::Owned<X509_NAME, X509_NAME_free>;
using Entry = kvrl::Owned<X509_NAME_ENTRY, X509_NAME_ENTRY_free>;
using Ext = kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free>;
using kvrl_test::from_hex;
using kvrl_test::mem_text;
using kvrl_test::to_hex;

Bytes read_fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("x509name/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// DER of one element: tag, definite length, content.
Bytes tlv(uint8_t tag, const Bytes &content) {
    Bytes out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else if (n < 0x10000) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(),
                   {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// AttributeTypeAndValue with one of the name attribute types 2.5.4.n.
Bytes atv(uint8_t attr, uint8_t type, const std::string &value) {
    return tlv(0x30, cat({tlv(0x06, {0x55, 0x04, attr}), tlv(type, text(value))}));
}
constexpr uint8_t kCN = 3, kC = 6, kO = 10, kOU = 11;

// The elements of a SEQUENCE's content (or of any constructed value).
std::vector<Bytes> elements(const Bytes &der) {
    std::vector<Bytes> out;
    size_t hdr = 2, len = der[1];
    if (len & 0x80) {
        const size_t k = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < k; ++i) {
            len = len << 8 | der[2 + i];
        }
        hdr = 2 + k;
    }
    size_t p = hdr;
    while (p < hdr + len) {
        size_t h = 2, l = der[p + 1];
        if (l & 0x80) {
            const size_t k = l & 0x7F;
            l = 0;
            for (size_t i = 0; i < k; ++i) {
                l = l << 8 | der[p + 2 + i];
            }
            h = 2 + k;
        }
        out.emplace_back(der.begin() + static_cast<long>(p), der.begin() + static_cast<long>(p + h + l));
        p += h + l;
    }
    return out;
}

struct CertParts {
    Bytes issuer, subject, extensions;
};
// The issuer, subject and extension list of a v3 certificate's body.
CertParts parts_of(const Bytes &cert) {
    const std::vector<Bytes> tbs = elements(elements(cert)[0]);
    CertParts p;
    p.issuer = tbs[3];
    p.subject = tbs[5];
    for (const Bytes &f : tbs) {
        if (f[0] == 0xA3) {
            p.extensions = elements(f)[0];
        }
    }
    return p;
}

Name decode_name(const Bytes &der) {
    const unsigned char *p = der.data();
    Name n(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
    if (n != nullptr) {
        EXPECT_EQ(p, der.data() + der.size());
    }
    return n;
}

Bytes encode_name(const X509_NAME *n) {
    unsigned char *out = nullptr;
    const int len = i2d_X509_NAME(n, &out);
    if (len <= 0) {
        return {};
    }
    Bytes b(out, out + len);
    KOVREL_free(out);
    return b;
}

Bytes canon_of(const X509_NAME *n) {
    EXPECT_GE(i2d_X509_NAME(n, nullptr), 0);
    return Bytes(n->canon_bytes, n->canon_bytes + n->canon_length);
}

// Entries of a name as "set:sn=value" texts.
std::vector<std::string> layout(const X509_NAME *n) {
    std::vector<std::string> out;
    for (int i = 0; i < X509_NAME_entry_count(n); ++i) {
        const X509_NAME_ENTRY *e = X509_NAME_get_entry(n, i);
        const ASN1_STRING *v = X509_NAME_ENTRY_get0_value(e);
        out.push_back(std::to_string(X509_NAME_ENTRY_get_set_number(e)) + ":" +
                      OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get0_object(e))) + "=" +
                      std::string(reinterpret_cast<const char *>(v->data), static_cast<size_t>(v->length)));
    }
    return out;
}

const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

Name name_of(std::initializer_list<std::pair<const char *, const char *>> entries) {
    Name n(X509_NAME_new());
    for (const auto &[field, value] : entries) {
        EXPECT_EQ(1, X509_NAME_add_entry_by_txt(n.get(), field, MBSTRING_ASC, u(value), -1, -1, 0));
    }
    return n;
}

uint32_t sha1_le32(const Bytes &b) {
    unsigned char md[20];
    SHA1(b.data(), b.size(), md);
    return static_cast<uint32_t>(md[0]) | static_cast<uint32_t>(md[1]) << 8 | static_cast<uint32_t>(md[2]) << 16 |
           static_cast<uint32_t>(md[3]) << 24;
}

// The last error raised (the one a call adds over its callees' errors).
kvrl_test::Raised newest_error() {
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_newest_full(nullptr, nullptr, nullptr, &data, &flags);
    return {ERR_CODE_LIB(code), ERR_CODE_REASON(code) & 0xFFF, data != nullptr && (flags & ERR_DATA_TEXT) ? data : ""};
}

class Names : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// The issuer and subject names of certtool's certificates decode, keep
// their entries in order with consecutive RDN numbers, and encode back to
// the received bytes, before and after a change that is then undone.
TEST_F(Names, CerttoolNamesRoundTrip) {
    for (const char *file : {"certtool_ca_rsa.der", "certtool_leaf_p256.der"}) {
        SCOPED_TRACE(file);
        const Bytes cert = read_fixture(file);
        ASSERT_FALSE(cert.empty());
        const CertParts parts = parts_of(cert);
        for (const Bytes *der : {&parts.issuer, &parts.subject}) {
            Name n = decode_name(*der);
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(to_hex(*der), to_hex(encode_name(n.get())));
            const unsigned char *view = nullptr;
            size_t view_len = 0;
            ASSERT_EQ(1, X509_NAME_get0_der(n.get(), &view, &view_len));
            EXPECT_EQ(to_hex(*der), to_hex(view, view_len));
            for (int i = 0; i < X509_NAME_entry_count(n.get()); ++i) {
                EXPECT_EQ(i, X509_NAME_ENTRY_get_set_number(X509_NAME_get_entry(n.get(), i)));
            }
            Entry first(X509_NAME_delete_entry(n.get(), 0));
            ASSERT_NE(first, nullptr);
            ASSERT_EQ(1, X509_NAME_add_entry(n.get(), first.get(), 0, 0));
            EXPECT_EQ(to_hex(*der), to_hex(encode_name(n.get())));
            Name copy(X509_NAME_dup(n.get()));
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(0, X509_NAME_compare(copy.get(), n.get()));
        }
    }
    // The subject as certtool shows it, in the one-line and RFC 2253 forms.
    Name subject = decode_name(parts_of(read_fixture("certtool_leaf_p256.der")).subject);
    ASSERT_NE(subject, nullptr);
    char buf[256];
    EXPECT_STREQ("/C=XY/ST=Nowhere/L=Somewhere/O=Kovrel Test Org/CN=www.example.org",
                 X509_NAME_oneline(subject.get(), buf, sizeof buf));
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    EXPECT_GT(X509_NAME_print_ex(mem.get(), subject.get(), 0, XN_FLAG_RFC2253), 0);
    EXPECT_EQ("CN=www.example.org,O=Kovrel Test Org,L=Somewhere,ST=Nowhere,C=XY", mem_text(mem.get()));
}

// The canonical form is the RDN SETs of case- and space-folded UTF8String
// values; the hash is the first four bytes of its SHA-1, little-endian.
TEST_F(Names, CanonicalFormAndHash) {
    // PrintableString "  Foo   Bar " and UTF8String "foo bar" fold alike.
    const Bytes a = tlv(0x30, tlv(0x31, atv(kCN, 0x13, "  Foo   Bar ")));
    const Bytes b = tlv(0x30, tlv(0x31, atv(kCN, 0x0C, "foo bar")));
    Name na = decode_name(a), nb = decode_name(b);
    ASSERT_NE(na, nullptr);
    ASSERT_NE(nb, nullptr);
    const Bytes want = tlv(0x31, atv(kCN, 0x0C, "foo bar"));
    EXPECT_EQ(to_hex(want), to_hex(canon_of(na.get())));
    EXPECT_EQ(0, X509_NAME_compare(na.get(), nb.get()));
    int ok = 0;
    EXPECT_EQ(sha1_le32(want), X509_NAME_hash_ex(na.get(), nullptr, nullptr, &ok));
    EXPECT_EQ(1, ok);

    // Capital and small A with diaeresis stay apart; a NumericString is
    // not folded (type and bytes kept); tabs and line feeds are white space.
    Name upper = decode_name(tlv(0x30, tlv(0x31, atv(kCN, 0x0C, "\xC3\x84"))));
    Name lower = decode_name(tlv(0x30, tlv(0x31, atv(kCN, 0x0C, "\xC3\xA4"))));
    ASSERT_NE(upper, nullptr);
    EXPECT_NE(0, X509_NAME_compare(upper.get(), lower.get()));
    const Bytes numeric = tlv(0x31, atv(kCN, 0x12, " 12  3"));
    Name num = decode_name(tlv(0x30, numeric));
    EXPECT_EQ(to_hex(numeric), to_hex(canon_of(num.get())));
    Name ws = decode_name(tlv(0x30, tlv(0x31, atv(kCN, 0x16,
                                                  "\tA\n\x0B"
                                                  "B\r"))));
    EXPECT_EQ(to_hex(tlv(0x31, atv(kCN, 0x0C, "a b"))), to_hex(canon_of(ws.get())));

    // Names of single-valued RDNs with ASCII text are written straight from
    // their entries, the others through folded copies: a BMPString value
    // takes the second way, its PrintableString twin the first, and both
    // give the same bytes.
    const Bytes two_rdns = cat({tlv(0x31, atv(kCN, 0x0C, "foo")), tlv(0x31, atv(kO, 0x0C, "bar b"))});
    Name printable =
        decode_name(tlv(0x30, cat({tlv(0x31, atv(kCN, 0x13, " Foo")), tlv(0x31, atv(kO, 0x13, "BAR  B"))})));
    Name bmp = decode_name(tlv(0x30, cat({tlv(0x31, atv(kCN, 0x13, " Foo")),
                                          tlv(0x31, atv(kO, 0x1E, std::string("\0B\0A\0R\0 \0 \0B", 12)))})));
    ASSERT_NE(printable, nullptr);
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(to_hex(two_rdns), to_hex(canon_of(printable.get())));
    EXPECT_EQ(to_hex(two_rdns), to_hex(canon_of(bmp.get())));
    EXPECT_EQ(0, X509_NAME_compare(printable.get(), bmp.get()));

    // A multi-valued RDN and several RDNs: one SET per RDN, entries sorted
    // in DER order inside a SET, no outer SEQUENCE.
    Name multi = name_of({{"C", "XY"}, {"O", "Org"}});
    ASSERT_EQ(1, X509_NAME_add_entry_by_txt(multi.get(), "OU", MBSTRING_ASC, u("Unit"), -1, -1, -1));
    const Bytes canon =
        cat({tlv(0x31, atv(kC, 0x0C, "xy")), tlv(0x31, cat({atv(kO, 0x0C, "org"), atv(kOU, 0x0C, "unit")}))});
    EXPECT_EQ(to_hex(canon), to_hex(canon_of(multi.get())));
    EXPECT_EQ(sha1_le32(canon), X509_NAME_hash_ex(multi.get(), nullptr, nullptr, nullptr));
    EXPECT_NE(0u, X509_NAME_hash_old(multi.get()));

    // The empty name: DER 30 00, no canonical bytes, the hash of nothing;
    // it equals another empty name and orders before any other.
    Name empty(X509_NAME_new());
    EXPECT_EQ("3000", to_hex(encode_name(empty.get())));
    EXPECT_EQ(0, empty->canon_length);
    ok = 0;
    EXPECT_EQ(0xeea339daUL, X509_NAME_hash_ex(empty.get(), nullptr, nullptr, &ok));
    EXPECT_EQ(1, ok);
    Name empty2(X509_NAME_new());
    EXPECT_EQ(0, X509_NAME_compare(empty.get(), empty2.get()));
    EXPECT_EQ(-1, X509_NAME_compare(empty.get(), na.get()));
    EXPECT_EQ(1, X509_NAME_compare(na.get(), empty.get()));
    EXPECT_EQ(1, X509_NAME_compare(na.get(), nullptr));
    EXPECT_EQ(0, X509_NAME_compare(nullptr, nullptr));
    EXPECT_EQ(-1, X509_NAME_compare(nullptr, na.get()));

    // The digest covers the DER as received, not the folded form.
    for (const auto &[name, der] : {std::pair{na.get(), a}, std::pair{empty.get(), encode_name(empty.get())}}) {
        unsigned char md[EVP_MAX_MD_SIZE], expect[EVP_MAX_MD_SIZE];
        unsigned int n = 0, m = 0;
        ASSERT_EQ(1, X509_NAME_digest(name, EVP_sha256(), md, &n));
        ASSERT_EQ(1, EVP_Digest(der.data(), der.size(), expect, &m, EVP_sha256(), nullptr));
        EXPECT_EQ(to_hex(expect, m), to_hex(md, n));
    }
}

// Received DER comes back as it was, SETs out of DER order included;
// after a change the SETs are sorted.
TEST_F(Names, ReceivedOrderKeptUntilChanged) {
    // The SET holds O before C: DER wants C (shorter) first.
    const Bytes unsorted = tlv(0x30, tlv(0x31, cat({atv(kO, 0x13, "Org"), atv(kC, 0x13, "XY")})));
    Name n = decode_name(unsorted);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(to_hex(unsorted), to_hex(encode_name(n.get())));
    EXPECT_EQ((std::vector<std::string>{"0:O=Org", "0:C=XY"}), layout(n.get()));
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(n.get(), NID_CN, MBSTRING_ASC, u("h"), -1, -1, 0));
    const Bytes sorted =
        tlv(0x30, cat({tlv(0x31, cat({atv(kC, 0x13, "XY"), atv(kO, 0x13, "Org")})), tlv(0x31, atv(kCN, 0x0C, "h"))}));
    EXPECT_EQ(to_hex(sorted), to_hex(encode_name(n.get())));
}

// Decoding refuses what is no name, cut names and names above 1 MiB; no
// strict prefix of a name decodes.
TEST_F(Names, DecodingRefusesBadInput) {
    const Bytes good = tlv(0x30, cat({tlv(0x31, atv(kC, 0x13, "XY")), tlv(0x31, atv(kCN, 0x0C, "host"))}));
    for (size_t n = 0; n < good.size(); ++n) {
        const unsigned char *p = good.data();
        EXPECT_EQ(nullptr, d2i_X509_NAME(nullptr, &p, static_cast<long>(n))) << n;
    }
    ERR_clear_all();
    // An entry whose value is an INTEGER is no name.
    const Bytes bad = tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 3}), tlv(0x02, {1})}))));
    const unsigned char *p = bad.data();
    EXPECT_EQ(nullptr, d2i_X509_NAME(nullptr, &p, static_cast<long>(bad.size())));
    ERR_clear_all();
    const Bytes big = tlv(0x30, tlv(0x31, atv(kCN, 0x0C, std::string(0x100000, 'a'))));
    p = big.data();
    EXPECT_EQ(nullptr, d2i_X509_NAME(nullptr, &p, static_cast<long>(big.size())));
    EXPECT_NE(0u, ERR_peek_oldest_code());
    ERR_clear_all();
    // Decoding into an existing name replaces it.
    Name n = decode_name(good);
    X509_NAME *slot = n.get();
    p = good.data();
    ASSERT_EQ(slot, d2i_X509_NAME(&slot, &p, static_cast<long>(good.size())) != nullptr ? slot : nullptr);
    (void)n.release();
    n.reset(slot);
    EXPECT_EQ(2, X509_NAME_entry_count(n.get()));
}

// Where additions and deletions put entries and how RDNs are renumbered.
TEST_F(Names, RdnNumbering) {
    struct Add {
        int loc, set;
        std::vector<std::string> after;
    };
    const Add adds[] = {
        {-1, 0, {"0:C=XY", "1:O=Org", "2:CN=h", "3:OU=new"}},  {0, 0, {"0:OU=new", "1:C=XY", "2:O=Org", "3:CN=h"}},
        {1, -1, {"0:C=XY", "0:OU=new", "1:O=Org", "2:CN=h"}},  {0, -1, {"0:OU=new", "1:C=XY", "2:O=Org", "3:CN=h"}},
        {1, 1, {"0:C=XY", "1:OU=new", "1:O=Org", "2:CN=h"}},   {3, 1, {"0:C=XY", "1:O=Org", "2:CN=h", "3:OU=new"}},
        {99, -1, {"0:C=XY", "1:O=Org", "2:CN=h", "2:OU=new"}}, {2, 0, {"0:C=XY", "1:O=Org", "2:OU=new", "3:CN=h"}},
    };
    for (const Add &a : adds) {
        SCOPED_TRACE(testing::Message() << "loc " << a.loc << " set " << a.set);
        Name n = name_of({{"C", "XY"}, {"O", "Org"}, {"CN", "h"}});
        ASSERT_EQ(1, X509_NAME_add_entry_by_txt(n.get(), "OU", MBSTRING_ASC, u("new"), -1, a.loc, a.set));
        EXPECT_EQ(a.after, layout(n.get()));
        // The encoder groups what the numbers say.
        Name back = decode_name(encode_name(n.get()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(X509_NAME_entry_count(n.get()), X509_NAME_entry_count(back.get()));
        EXPECT_EQ(0, X509_NAME_compare(n.get(), back.get()));
    }
    Name empty(X509_NAME_new());
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(empty.get(), NID_CN, MBSTRING_ASC, u("x"), -1, 5, 3));
    EXPECT_EQ((std::vector<std::string>{"0:CN=x"}), layout(empty.get()));

    struct Del {
        int loc;
        std::vector<std::string> after;
    };
    // C | O + OU | CN
    const Del dels[] = {
        {0, {"0:O=Org", "0:OU=U", "1:CN=h"}},
        {1, {"0:C=XY", "1:OU=U", "2:CN=h"}},
        {2, {"0:C=XY", "1:O=Org", "2:CN=h"}},
        {3, {"0:C=XY", "1:O=Org", "1:OU=U"}},
    };
    for (const Del &d : dels) {
        SCOPED_TRACE(d.loc);
        Name n = name_of({{"C", "XY"}, {"O", "Org"}});
        ASSERT_EQ(1, X509_NAME_add_entry_by_txt(n.get(), "OU", MBSTRING_ASC, u("U"), -1, -1, -1));
        ASSERT_EQ(1, X509_NAME_add_entry_by_txt(n.get(), "CN", MBSTRING_ASC, u("h"), -1, -1, 0));
        Entry gone(X509_NAME_delete_entry(n.get(), d.loc));
        ASSERT_NE(gone, nullptr);
        EXPECT_EQ(d.after, layout(n.get()));
    }
    // Deleting the lone entry of RDN 1 of three single-entry RDNs.
    Name three = name_of({{"C", "XY"}, {"O", "Org"}, {"CN", "h"}});
    Entry mid(X509_NAME_delete_entry(three.get(), 1));
    EXPECT_EQ((std::vector<std::string>{"0:C=XY", "1:CN=h"}), layout(three.get()));
    EXPECT_EQ(nullptr, X509_NAME_delete_entry(three.get(), 2));
    EXPECT_EQ(nullptr, X509_NAME_delete_entry(three.get(), -1));
    EXPECT_EQ(nullptr, X509_NAME_delete_entry(nullptr, 0));
    EXPECT_EQ(0, X509_NAME_add_entry(nullptr, mid.get(), 0, 0));
}

// Searches and text readers.
TEST_F(Names, SearchAndText) {
    Name n = name_of({{"CN", "first"}, {"O", "Org"}, {"CN", "second"}});
    EXPECT_EQ(0, X509_NAME_get_index_by_NID(n.get(), NID_CN, -1));
    EXPECT_EQ(2, X509_NAME_get_index_by_NID(n.get(), NID_CN, 0));
    EXPECT_EQ(-1, X509_NAME_get_index_by_NID(n.get(), NID_CN, 2));
    EXPECT_EQ(-1, X509_NAME_get_index_by_NID(n.get(), NID_C, -5));
    EXPECT_EQ(-2, X509_NAME_get_index_by_NID(n.get(), 999999, -1));
    EXPECT_EQ(-1, X509_NAME_get_index_by_OBJ(nullptr, OBJ_nid2obj(NID_CN), -1));
    EXPECT_EQ(1, X509_NAME_get_index_by_OBJ(n.get(), OBJ_nid2obj(NID_O), -1));

    char buf[16];
    EXPECT_EQ(5, X509_NAME_get_text_by_NID(n.get(), NID_CN, nullptr, 0));
    EXPECT_EQ(5, X509_NAME_get_text_by_NID(n.get(), NID_CN, buf, sizeof buf));
    EXPECT_STREQ("first", buf);
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(0, X509_NAME_get_text_by_NID(n.get(), NID_CN, buf, 1));
    EXPECT_EQ('\0', buf[0]);
    EXPECT_EQ(3, X509_NAME_get_text_by_NID(n.get(), NID_CN, buf, 4));
    EXPECT_STREQ("fir", buf);
    EXPECT_EQ(0, X509_NAME_get_text_by_NID(n.get(), NID_CN, buf, 0));
    EXPECT_EQ(-1, X509_NAME_get_text_by_NID(n.get(), NID_C, buf, sizeof buf));
    EXPECT_EQ(-1, X509_NAME_get_text_by_NID(n.get(), 999999, buf, sizeof buf));
    EXPECT_EQ(3, X509_NAME_get_text_by_OBJ(n.get(), OBJ_nid2obj(NID_O), buf, sizeof buf));

    EXPECT_EQ(3, X509_NAME_entry_count(n.get()));
    EXPECT_EQ(0, X509_NAME_entry_count(nullptr));
    EXPECT_EQ(nullptr, X509_NAME_get_entry(n.get(), 3));
    EXPECT_EQ(nullptr, X509_NAME_get_entry(n.get(), -1));
    EXPECT_EQ(nullptr, X509_NAME_get_entry(nullptr, 0));
    EXPECT_EQ(nullptr, X509_NAME_ENTRY_get0_object(nullptr));
    EXPECT_EQ(nullptr, X509_NAME_ENTRY_get0_value(nullptr));
    EXPECT_EQ(0, X509_NAME_get0_der(nullptr, nullptr, nullptr));

    // set_dup: the same name stays, another is copied in.
    X509_NAME *cell = nullptr;
    EXPECT_EQ(0, X509_NAME_set_dup(&cell, nullptr));
    ASSERT_EQ(1, X509_NAME_set_dup(&cell, n.get()));
    Name held(cell);
    EXPECT_NE(n.get(), cell);
    EXPECT_EQ(0, X509_NAME_compare(cell, n.get()));
    EXPECT_EQ(1, X509_NAME_set_dup(&cell, cell));
    EXPECT_EQ(cell, held.get());
}

// Building entries: the value types, the string table rules, bad names.
TEST_F(Names, EntryBuilding) {
    Entry e(X509_NAME_ENTRY_create_by_NID(nullptr, NID_CN, V_ASN1_IA5STRING, u("abc"), 3));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(V_ASN1_IA5STRING, X509_NAME_ENTRY_get0_value(e.get())->type);
    // -2 picks the type from the bytes, -1 keeps it, length -1 reads to NUL.
    ASSERT_EQ(1, X509_NAME_ENTRY_set_data(e.get(), -2, u("a@b"), -1));
    EXPECT_EQ(V_ASN1_IA5STRING, X509_NAME_ENTRY_get0_value(e.get())->type);
    ASSERT_EQ(1, X509_NAME_ENTRY_set_data(e.get(), -2, u("ab"), 2));
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, X509_NAME_ENTRY_get0_value(e.get())->type);
    ASSERT_EQ(1, X509_NAME_ENTRY_set_data(e.get(), -1, u("\xE9"), 1));
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, X509_NAME_ENTRY_get0_value(e.get())->type);
    EXPECT_EQ(0, X509_NAME_ENTRY_set_data(e.get(), V_ASN1_UTF8STRING, nullptr, 3));
    EXPECT_EQ(0, X509_NAME_ENTRY_set_data(e.get(), V_ASN1_UTF8STRING, u("x"), -2));
    EXPECT_EQ(0, X509_NAME_ENTRY_set_data(nullptr, V_ASN1_UTF8STRING, u("x"), 1));
    // A country name is two PrintableString characters by the string table.
    EXPECT_EQ(nullptr, X509_NAME_ENTRY_create_by_NID(nullptr, NID_C, MBSTRING_ASC, u("XYZ"), -1));
    ERR_clear_all();
    Entry c(X509_NAME_ENTRY_create_by_txt(nullptr, "countryName", MBSTRING_UTF8, u("XY"), -1));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(V_ASN1_PRINTABLESTRING, X509_NAME_ENTRY_get0_value(c.get())->type);
    // Into a caller's entry.
    X509_NAME_ENTRY *mine = c.get();
    EXPECT_EQ(mine, X509_NAME_ENTRY_create_by_txt(&mine, "2.5.4.10", V_ASN1_UTF8STRING, u("Org"), 3));
    EXPECT_EQ(NID_O, OBJ_obj2nid(X509_NAME_ENTRY_get0_object(c.get())));

    ERR_clear_all();
    EXPECT_EQ(nullptr, X509_NAME_ENTRY_create_by_txt(nullptr, "noSuchField", MBSTRING_ASC, u("x"), -1));
    kvrl_test::Raised r = newest_error();
    EXPECT_EQ(ERR_LIB_X509, r.lib);
    EXPECT_EQ(X509_R_INVALID_FIELD_NAME, r.reason);
    EXPECT_EQ("name=noSuchField", r.data);
    ERR_clear_all();
    EXPECT_EQ(nullptr, X509_NAME_ENTRY_create_by_NID(nullptr, 999999, MBSTRING_ASC, u("x"), -1));
    EXPECT_EQ(X509_R_UNKNOWN_NID, newest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, X509_NAME_ENTRY_set_object(e.get(), nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), kvrl_test::oldest_error().reason);
    ERR_clear_all();
    Name n(X509_NAME_new());
    EXPECT_EQ(0, X509_NAME_add_entry_by_txt(n.get(), "noSuchField", MBSTRING_ASC, u("x"), -1, -1, 0));
    EXPECT_EQ(0, X509_NAME_entry_count(n.get()));

    // A lone entry round-trips through DER with set number 0.
    unsigned char *der = nullptr;
    const int len = i2d_X509_NAME_ENTRY(e.get(), &der);
    ASSERT_GT(len, 0);
    const unsigned char *p = der;
    Entry back(d2i_X509_NAME_ENTRY(nullptr, &p, len));
    KOVREL_free(der);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(0, X509_NAME_ENTRY_get_set_number(back.get()));
    Entry dup(X509_NAME_ENTRY_dup(back.get()));
    EXPECT_EQ(0, ASN1_STRING_cmp(X509_NAME_ENTRY_get0_value(dup.get()), X509_NAME_ENTRY_get0_value(e.get())));
}

// The old one-line text: escapes, multi-valued RDNs, short buffers.
TEST_F(Names, OnelineText) {
    const Bytes der = tlv(0x30, cat({tlv(0x31, cat({atv(kO, 0x13, "Ex"), atv(kOU, 0x13, "Dept")})),
                                     tlv(0x31, atv(kCN, 0x14, "a/b+\xE9\x01"))}));
    Name n = decode_name(der);
    ASSERT_NE(n, nullptr);
    char *line = X509_NAME_oneline(n.get(), nullptr, 0);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ("/O=Ex+OU=Dept/CN=a\\/b\\+\\xE9\\x01", line);
    KOVREL_free(line);

    Name host = name_of({{"CN", "abcdefgh"}});
    char buf[16];
    EXPECT_STREQ("", X509_NAME_oneline(host.get(), buf, 10));
    EXPECT_STREQ("/CN=abcdefgh", X509_NAME_oneline(host.get(), buf, 13));
    EXPECT_STREQ("NO X", X509_NAME_oneline(nullptr, buf, 5));
    EXPECT_EQ(nullptr, X509_NAME_oneline(host.get(), buf, 0));
    char *none = X509_NAME_oneline(nullptr, nullptr, 0);
    EXPECT_STREQ("NO X509_NAME", none);
    KOVREL_free(none);
    // Two entries where only the first fits.
    Name two = name_of({{"C", "XY"}, {"CN", "abcdefgh"}});
    EXPECT_STREQ("/C=XY", X509_NAME_oneline(two.get(), buf, sizeof buf));

    // A GeneralString of 4-byte characters holding ASCII shows their low
    // bytes; an unknown attribute shows its dotted number.
    Name gs = decode_name(tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x2A, 0x03, 0x04}), tlv(0x0C, text("v"))})))));
    ASSERT_NE(gs, nullptr);
    const unsigned char wide[] = {0, 0, 0, 'h', 0, 0, 0, 'i'};
    // (A GeneralString is no name value in DER: set on the entry in place.)
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(gs.get(), NID_CN, V_ASN1_UTF8STRING, wide, 8, 0, 0));
    ASSERT_EQ(1, X509_NAME_ENTRY_set_data(X509_NAME_get_entry(gs.get(), 0), V_ASN1_GENERALSTRING, wide, 8));
    EXPECT_STREQ("/CN=hi", X509_NAME_oneline(gs.get(), buf, sizeof buf));  // one byte short
    char big[64];
    EXPECT_STREQ("/CN=hi/1.2.3.4=v", X509_NAME_oneline(gs.get(), big, sizeof big));
}

// The printers: the old form, every separator and the reversed order.
TEST_F(Names, Printers) {
    Name n = name_of({{"C", "XY"}, {"O", "Org"}, {"CN", "host"}});
    kvrl::Owned<BIO, BIO_free> mem(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, X509_NAME_print(mem.get(), n.get(), 4));
    EXPECT_EQ("C=XY, O=Org, CN=host", mem_text(mem.get()));
    // A slash inside a value stays.
    Name slash = name_of({{"CN", "a/b"}, {"O", "x/y"}});
    mem.reset(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, X509_NAME_print(mem.get(), slash.get(), 0));
    EXPECT_EQ("CN=a\\/b, O=x\\/y", mem_text(mem.get()));
    Name empty(X509_NAME_new());
    mem.reset(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, X509_NAME_print(mem.get(), empty.get(), 0));
    EXPECT_EQ("", mem_text(mem.get()));

    Name de = name_of({{"C", "DE"}, {"O", "Example"}});
    ASSERT_EQ(1, X509_NAME_add_entry_by_txt(de.get(), "OU", MBSTRING_ASC, u("a,b"), -1, -1, -1));
    struct Case {
        unsigned long flags;
        int indent;
        const char *want;
    };
    const Case cases[] = {
        {XN_FLAG_SEP_CPLUS_SPC, 0, "C=DE, O=Example + OU=a,b"},
        {XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_DN_REV, 0, "OU=a,b + O=Example, C=DE"},
        {XN_FLAG_SEP_COMMA_PLUS | ASN1_STRFLGS_ESC_2253, 0, "C=DE,O=Example+OU=a\\,b"},
        {XN_FLAG_SEP_SPLUS_SPC | XN_FLAG_SPC_EQ | XN_FLAG_FN_LN, 0,
         "countryName = DE; organizationName = Example + organizationalUnitName = a,b"},
        {XN_FLAG_SEP_MULTILINE | XN_FLAG_FN_SN | XN_FLAG_FN_ALIGN, 2,
         "  C         =DE\n  O         =Example + OU        =a,b"},
        {XN_FLAG_ONELINE, 0, "C = DE, O = Example + OU = \"a,b\""},
        {XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_OID, 0, "2.5.4.6=DE, 2.5.4.10=Example + 2.5.4.11=a,b"},
        {XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_NONE, 0, "DE, Example + a,b"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want);
        mem.reset(BIO_new(BIO_s_mem()));
        const int n_written = X509_NAME_print_ex(mem.get(), de.get(), c.indent, c.flags);
        EXPECT_EQ(c.want, mem_text(mem.get()));
        EXPECT_EQ(static_cast<int>(std::strlen(c.want)), n_written);
    }
    mem.reset(BIO_new(BIO_s_mem()));
    EXPECT_EQ(1, X509_NAME_print_ex(mem.get(), n.get(), 0, 0));
    EXPECT_EQ("C=XY, O=Org, CN=host", mem_text(mem.get()));
    EXPECT_EQ(-1, X509_NAME_print_ex(mem.get(), n.get(), 0, 0x50000));
}

class Extensions : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

Bytes encode_ext(const X509_EXTENSION *ex) {
    unsigned char *out = nullptr;
    const int len = i2d_X509_EXTENSION(ex, &out);
    if (len <= 0) {
        return {};
    }
    Bytes b(out, out + len);
    KOVREL_free(out);
    return b;
}

// Extension lists of certtool's certificates: each extension, and the
// whole list, read and written back byte for byte; the critical flags as
// certtool printed them.
TEST_F(Extensions, CerttoolExtensionsRoundTrip) {
    struct Want {
        const char *file;
        std::vector<std::pair<int, int>> nid_crit;
    };
    const Want wants[] = {
        {"certtool_ca_rsa.der",
         {{NID_basicConstraints, 1},
          {NID_certificatePolicies, 0},
          {NID_nameConstraints, 1},
          {NID_keyUsage, 1},
          {NID_subjectKeyIdentifier, 0},
          {NID_crlDistributionPoints, 0}}},
        {"certtool_leaf_p256.der",
         {{NID_extendedKeyUsage, 0},
          {NID_basicConstraints, 1},
          {NID_subjectAltName, 0},
          {NID_certificatePolicies, 0},
          {NID_keyUsage, 1},
          {NID_subjectKeyIdentifier, 0},
          {NID_authorityKeyIdentifier, 0},
          {NID_crlDistributionPoints, 0}}},
    };
    for (const Want &w : wants) {
        SCOPED_TRACE(w.file);
        const Bytes list = parts_of(read_fixture(w.file)).extensions;
        ASSERT_FALSE(list.empty());
        const unsigned char *p = list.data();
        KOVREL_SK *exts = d2i_X509_EXTENSIONS(nullptr, &p, static_cast<long>(list.size()));
        ASSERT_NE(exts, nullptr);
        ASSERT_EQ(static_cast<int>(w.nid_crit.size()), KOVREL_sk_count(exts));
        const std::vector<Bytes> each = elements(list);
        for (int i = 0; i < KOVREL_sk_count(exts); ++i) {
            const auto *ex = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(exts, i));
            EXPECT_EQ(w.nid_crit[static_cast<size_t>(i)].first, OBJ_obj2nid(X509_EXTENSION_get0_object(ex)));
            EXPECT_EQ(w.nid_crit[static_cast<size_t>(i)].second, X509_EXTENSION_get_critical(ex));
            EXPECT_EQ(to_hex(each[static_cast<size_t>(i)]), to_hex(encode_ext(ex)));
            Ext copy(X509_EXTENSION_dup(ex));
            EXPECT_EQ(to_hex(each[static_cast<size_t>(i)]), to_hex(encode_ext(copy.get())));
        }
        unsigned char *out = nullptr;
        const int len = i2d_X509_EXTENSIONS(exts, &out);
        ASSERT_GT(len, 0);
        EXPECT_EQ(to_hex(list), to_hex(out, static_cast<size_t>(len)));
        KOVREL_free(out);
        KOVREL_sk_release_all(exts, [](void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); });
    }
}

// Building and reading one extension; a false critical flag is left out.
TEST_F(Extensions, BuildAndRead) {
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> value(ASN1_OCTET_STRING_new());
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(value.get(), from_hex("3000").data(), 2));
    Ext ex(X509_EXTENSION_create_by_NID(nullptr, NID_basicConstraints, 0, value.get()));
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ("30090603551d1304023000", to_hex(encode_ext(ex.get())));
    EXPECT_EQ(0, X509_EXTENSION_get_critical(ex.get()));
    ASSERT_EQ(1, X509_EXTENSION_set_critical(ex.get(), 7));
    EXPECT_EQ(0xFF, ex->critical);
    EXPECT_EQ(1, X509_EXTENSION_get_critical(ex.get()));
    EXPECT_EQ("300c0603551d130101ff04023000", to_hex(encode_ext(ex.get())));
    ASSERT_EQ(1, X509_EXTENSION_set_critical(ex.get(), 0));
    EXPECT_EQ(0, ex->critical);
    EXPECT_EQ(0, X509_EXTENSION_get_critical(nullptr));
    EXPECT_EQ(0, X509_EXTENSION_set_critical(nullptr, 1));

    ASSERT_EQ(1, X509_EXTENSION_set_object(ex.get(), OBJ_nid2obj(NID_keyUsage)));
    EXPECT_EQ(NID_keyUsage, OBJ_obj2nid(X509_EXTENSION_get0_object(ex.get())));
    EXPECT_EQ(0, X509_EXTENSION_set_object(ex.get(), nullptr));
    ASSERT_EQ(1, ASN1_OCTET_STRING_set(value.get(), from_hex("03020780").data(), 4));
    ASSERT_EQ(1, X509_EXTENSION_set1_value(ex.get(), value.get()));
    EXPECT_EQ("03020780", to_hex(X509_EXTENSION_get0_value(ex.get())->data, 4));
    EXPECT_EQ(0, X509_EXTENSION_set1_value(ex.get(), nullptr));
    EXPECT_EQ(nullptr, X509_EXTENSION_get0_value(nullptr));
    EXPECT_EQ(nullptr, X509_EXTENSION_get0_object(nullptr));

    // Into a caller's extension; an unknown NID; no object.
    X509_EXTENSION *mine = ex.get();
    EXPECT_EQ(mine, X509_EXTENSION_create_by_OBJ(&mine, OBJ_nid2obj(NID_extendedKeyUsage), 1, value.get()));
    EXPECT_EQ(1, X509_EXTENSION_get_critical(ex.get()));
    EXPECT_EQ(nullptr, X509_EXTENSION_create_by_NID(nullptr, 999999, 0, value.get()));
    EXPECT_EQ(X509_R_UNKNOWN_NID, newest_error().reason);
    ERR_clear_all();
    X509_EXTENSION *slot = nullptr;
    EXPECT_EQ(nullptr, X509_EXTENSION_create_by_OBJ(&slot, nullptr, 0, value.get()));
    EXPECT_EQ(nullptr, slot);
    ASSERT_NE(nullptr, X509_EXTENSION_create_by_NID(&slot, NID_keyUsage, 1, value.get()));
    Ext held(slot);
    EXPECT_EQ("300e0603551d0f0101ff040403020780", to_hex(encode_ext(slot)));
}

}  // namespace
