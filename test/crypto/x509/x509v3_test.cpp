// The extension layer: general names, the value records of the standard
// extensions read from certtool's certificates and written back byte for
// byte through the registry, the registry's lookups and additions,
// X509V3_get_d2i's answers and X509V3_add1_i2d's action table.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/stack.h>
#include <kovrel/x509.h>
#include <kovrel/x509v3.h>

#include "internal/mem.h"
#include "internal/x509_name.h"
#include "internal/x509v3.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;
using Gen = kvrl::Owned<GENERAL_NAME, GENERAL_NAME_free>;
using Ext = kvrl::Owned<X509_EXTENSION, X509_EXTENSION_free>;

// KOVREL_sk_release_all hands its callback a void pointer, so each typed free function needs a
// wrapper of that exact signature. Calling the typed function through a cast function pointer
// would be undefined behaviour.
void free_ext(void *e) { X509_EXTENSION_free(static_cast<X509_EXTENSION *>(e)); }
void free_gen(void *g) { GENERAL_NAME_free(static_cast<GENERAL_NAME *>(g)); }
void free_obj(void *o) { ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(o)); }
void free_dp(void *d) { DIST_POINT_free(static_cast<DIST_POINT *>(d)); }

// Owns a stack and the extensions in it, and releases both at scope end, also when a failed ASSERT
// returns early from a test. Copying is deleted because two owners would release the same stack
// twice. The pointer stays public because the tests fill it directly and pass its address to
// X509V3_add1_i2d, which may create the list.
struct ExtList {
    KOVREL_SK *sk = nullptr;
    ExtList() = default;
    explicit ExtList(KOVREL_SK *s) : sk(s) {}
    ExtList(const ExtList &) = delete;
    ExtList &operator=(const ExtList &) = delete;
    ~ExtList() { KOVREL_sk_release_all(sk, free_ext); }
};

// Opened in binary mode, since newline translation would change DER bytes. A file that cannot be
// opened gives an empty vector here, without a test failure of its own.
Bytes read_fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("x509name/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The elements of a constructed value's content.
std::vector<Bytes> elements(const Bytes &der) {
    // Reads the length octets that follow a one-byte tag at p, stores the content length and
    // returns the header size. Short form: 30 03 gives length 3, header 2. Long form: 30 82 03 1f
    // has k = 2 length bytes, so the length is 0x031f = 799 and the header is 4. Tags of more than
    // one byte and the indefinite form are not handled, so the input has to be well-formed DER
    // with low tag numbers.
    auto header = [&](size_t p, size_t *len) {
        size_t l = der[p + 1], h = 2;
        if (l & 0x80) {
            const size_t k = l & 0x7F;
            l = 0;
            for (size_t i = 0; i < k; ++i) {
                l = l << 8 | der[p + 2 + i];
            }
            h = 2 + k;
        }
        *len = l;
        return h;
    };
    size_t len = 0;
    const size_t hdr = header(0, &len);
    std::vector<Bytes> out;
    // Each element is copied with its own header, so a result can be passed to elements() again.
    // For 3003820178 the content runs from 2 to 5: at p = 2 the header is 2 and the length 1,
    // which yields 820178 and moves p to 5, the end.
    for (size_t p = hdr; p < hdr + len;) {
        size_t l = 0;
        const size_t h = header(p, &l);
        out.emplace_back(der.begin() + static_cast<long>(p), der.begin() + static_cast<long>(p + h + l));
        p += h + l;
    }
    return out;
}

// The extension list of a certificate file, decoded.
KOVREL_SK *extensions_of(const std::string &file) {
    const Bytes cert = read_fixture(file);
    // The first element of a certificate is its to-be-signed part. Splitting that gives the
    // serial, names, key and so on as separate elements.
    const std::vector<Bytes> tbs = elements(elements(cert).at(0));
    for (const Bytes &f : tbs) {
        // 0xA3 is the constructed context tag [3], which holds the extensions. The tag is
        // explicit, so its single element is the SEQUENCE OF that d2i_X509_EXTENSIONS expects. The
        // caller owns the returned stack, and a certificate without this field gives null.
        if (f[0] == 0xA3) {
            const Bytes list = elements(f)[0];
            // The decoder moves the pointer it is given, so it gets a separate variable and the
            // vector keeps its own.
            const unsigned char *p = list.data();
            return d2i_X509_EXTENSIONS(nullptr, &p, static_cast<long>(list.size()));
        }
    }
    return nullptr;
}

Bytes item_der(const void *value, const ASN1_ITEM *it) {
    // Starting from null makes the encoder allocate the buffer, which is copied into the vector
    // and then freed. A failed or zero-length encoding returns an empty vector, so callers see a
    // mismatch with the expected hex and not a crash.
    unsigned char *out = nullptr;
    const int n = ASN1_item_i2d(static_cast<const ASN1_VALUE *>(value), &out, it);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    KOVREL_free(out);
    return b;
}

// Goes by the stored length, not by a terminator, so a zero byte inside the string would be kept
// and show up in a comparison.
std::string str(const ASN1_STRING *s) {
    return std::string(reinterpret_cast<const char *>(s->data), static_cast<size_t>(s->length));
}

// The hex is the DER of the extension's inner value and goes into the octet string unchecked. That
// lets tests store values that do not fit the NID, such as 0401ff under keyUsage. EXPECT is used
// because ASSERT returns without a value and does not compile in a function that returns one.
Ext make_ext(int nid, const std::string &hex, int crit = 0) {
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> v(ASN1_OCTET_STRING_new());
    const Bytes b = from_hex(hex);
    EXPECT_EQ(1, ASN1_OCTET_STRING_set(v.get(), b.data(), static_cast<int>(b.size())));
    return Ext(X509_EXTENSION_create_by_NID(nullptr, nid, crit, v.get()));
}

// The last error raised (the one a call adds over its callees' errors).
int newest_reason() { return ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF; }

class V3 : public kvrl_test::OpenerTest {
  protected:
    // Runs after each test, also one that stopped at an ASSERT, so methods a test registered and
    // errors it left queued do not reach the next one.
    void TearDown() override {
        X509V3_EXT_cleanup();
        ERR_clear_all();
    }
};

// Every extension of both certificates decodes through its method and
// encodes back to the bytes certtool wrote.
TEST_F(V3, CerttoolExtensionValuesRoundTrip) {
    for (const char *file : {"certtool_ca_rsa.der", "certtool_leaf_p256.der"}) {
        SCOPED_TRACE(file);
        ExtList exts(extensions_of(file));
        ASSERT_NE(exts.sk, nullptr);
        // Each extension goes two ways: through the method's item alone, which must give back the
        // stored value bytes, and through X509V3_EXT_i2d, which must rebuild a whole extension
        // with the same value and critical flag.
        for (int i = 0; i < KOVREL_sk_count(exts.sk); ++i) {
            const auto *ex = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(exts.sk, i));
            const int nid = OBJ_obj2nid(X509_EXTENSION_get0_object(ex));
            SCOPED_TRACE(OBJ_nid2sn(nid));
            const X509V3_EXT_METHOD *m = X509V3_EXT_get(ex);
            // A missing method is recorded and skipped, so the remaining extensions are still
            // checked in the same run.
            if (m == nullptr) {
                ADD_FAILURE() << "no method";
                continue;
            }
            void *value = X509V3_EXT_d2i(ex);
            ASSERT_NE(value, nullptr);
            const ASN1_OCTET_STRING *raw = X509_EXTENSION_get0_value(ex);
            // The item function is called without a null test, so this loop suits only extensions
            // whose method has an item. Rows such as Nonce (366), which carry their own d2i, i2d
            // and ext_free, would need another path.
            EXPECT_EQ(to_hex(raw->data, static_cast<size_t>(raw->length)), to_hex(item_der(value, m->it())));
            Ext again(X509V3_EXT_i2d(nid, X509_EXTENSION_get_critical(ex), value));
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(raw, X509_EXTENSION_get0_value(again.get())));
            EXPECT_EQ(X509_EXTENSION_get_critical(ex), X509_EXTENSION_get_critical(again.get()));
            // The value's C type is not known in this loop, so it is freed through the same item
            // that describes it.
            ASN1_item_free(static_cast<ASN1_VALUE *>(value), m->it());
        }
    }
}

// The values read as certtool --certificate-info shows them.
TEST_F(V3, CerttoolExtensionValuesRead) {
    ExtList ca(extensions_of("certtool_ca_rsa.der"));
    ExtList leaf(extensions_of("certtool_leaf_p256.der"));
    ASSERT_NE(ca.sk, nullptr);
    ASSERT_NE(leaf.sk, nullptr);
    int crit = 0;
    // A null index asks for the only extension with this NID. The value returned is a fresh
    // decoded record that the caller frees, apart from the list it came from.
    auto *bc = static_cast<BASIC_CONSTRAINTS *>(X509V3_get_d2i(ca.sk, NID_basicConstraints, &crit, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(1, crit);
    // A true BOOLEAN is some nonzero number, not necessarily 1, so it is tested against zero.
    EXPECT_NE(0, bc->ca);
    EXPECT_EQ(2, ASN1_INTEGER_get(bc->pathlen));
    BASIC_CONSTRAINTS_free(bc);
    bc = static_cast<BASIC_CONSTRAINTS *>(X509V3_get_d2i(leaf.sk, NID_basicConstraints, &crit, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(0, bc->ca);
    // An absent path length stays a null pointer, which is different from a path length of 0.
    EXPECT_EQ(nullptr, bc->pathlen);
    BASIC_CONSTRAINTS_free(bc);

    auto *ku = static_cast<ASN1_BIT_STRING *>(X509V3_get_d2i(ca.sk, NID_keyUsage, &crit, nullptr));
    ASSERT_NE(ku, nullptr);
    // Bits are counted from the most significant bit of the first byte: bit 5 is 0x80 >> 5 = 0x04
    // and bit 6 is 0x02, so a first byte of 0x06 has these two set and bit 0 clear.
    EXPECT_EQ(1, ASN1_BIT_STRING_get_bit(ku, 5));  // keyCertSign
    EXPECT_EQ(1, ASN1_BIT_STRING_get_bit(ku, 6));  // cRLSign
    EXPECT_EQ(0, ASN1_BIT_STRING_get_bit(ku, 0));
    ASN1_BIT_STRING_free(ku);

    auto *eku = static_cast<EXTENDED_KEY_USAGE *>(X509V3_get_d2i(leaf.sk, NID_extendedKeyUsage, &crit, nullptr));
    ASSERT_NE(eku, nullptr);
    EXPECT_EQ(0, crit);
    std::vector<int> purposes;
    for (int i = 0; i < KOVREL_sk_count(eku); ++i) {
        purposes.push_back(OBJ_obj2nid(static_cast<const ASN1_OBJECT *>(KOVREL_sk_get(eku, i))));
    }
    // The purposes are compared in certificate order, since the value is a sequence and decoding
    // must not reorder it.
    EXPECT_EQ((std::vector<int>{NID_emailProtection, NID_clientAuth, NID_serverAuth}), purposes);
    KOVREL_sk_release_all(eku, free_obj);

    // The leaf's authority key identifier is the CA's subject key identifier.
    auto *ski = static_cast<ASN1_OCTET_STRING *>(X509V3_get_d2i(ca.sk, NID_subjectKeyIdentifier, &crit, nullptr));
    auto *akid = static_cast<AUTHORITY_KEYID *>(X509V3_get_d2i(leaf.sk, NID_authorityKeyIdentifier, &crit, nullptr));
    ASSERT_NE(ski, nullptr);
    ASSERT_NE(akid, nullptr);
    EXPECT_EQ("f65ff6c4d8c4ef931d792e25e68b136bf093e351", to_hex(ski->data, static_cast<size_t>(ski->length)));
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(ski, akid->keyid));
    // The issuer and serial number are optional and absent here, so the key identifier is the only
    // link from leaf to CA.
    EXPECT_EQ(nullptr, akid->issuer);
    EXPECT_EQ(nullptr, akid->serial);
    ASN1_OCTET_STRING_free(ski);
    AUTHORITY_KEYID_free(akid);

    auto *dps = static_cast<CRL_DIST_POINTS *>(X509V3_get_d2i(ca.sk, NID_crlDistributionPoints, &crit, nullptr));
    ASSERT_NE(dps, nullptr);
    ASSERT_EQ(1, KOVREL_sk_count(dps));
    const auto *dp = static_cast<const DIST_POINT *>(KOVREL_sk_get(dps, 0));
    ASSERT_NE(dp->distpoint, nullptr);
    // The type says which union member of the name is valid: 0 is the full name, a stack of
    // general names, and 1 the relative name. Reading fullname below relies on it being 0.
    EXPECT_EQ(0, dp->distpoint->type);
    EXPECT_EQ(nullptr, dp->reasons);
    EXPECT_EQ(nullptr, dp->CRLissuer);
    const auto *uri = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(dp->distpoint->name.fullname, 0));
    EXPECT_EQ(GEN_URI, uri->type);
    EXPECT_EQ("http://crl.example.org/ca.crl", str(uri->d.uniformResourceIdentifier));
    KOVREL_sk_release_all(dps, free_dp);

    auto *san = static_cast<GENERAL_NAMES *>(X509V3_get_d2i(leaf.sk, NID_subjectAltName, &crit, nullptr));
    ASSERT_NE(san, nullptr);
    std::vector<std::string> seen;
    for (int i = 0; i < KOVREL_sk_count(san); ++i) {
        const auto *g = static_cast<const GENERAL_NAME *>(KOVREL_sk_get(san, i));
        int type = -1;
        // The get0 functions lend pointers into the general name, so nothing obtained in this loop
        // is freed. The final release of the stack frees it all.
        const void *v = GENERAL_NAME_get0_value(g, &type);
        ASSERT_NE(v, nullptr);
        switch (type) {
        case GEN_DNS:
            seen.push_back("DNS:" + str(g->d.dNSName));
            break;
        case GEN_URI:
            seen.push_back("URI:" + str(g->d.uniformResourceIdentifier));
            break;
        case GEN_IPADD:
            seen.push_back("IP:" + to_hex(g->d.iPAddress->data, static_cast<size_t>(g->d.iPAddress->length)));
            break;
        case GEN_OTHERNAME: {
            ASN1_OBJECT *oid = nullptr;
            ASN1_TYPE *val = nullptr;
            ASSERT_EQ(1, GENERAL_NAME_get0_otherName(g, &oid, &val));
            char buf[40];
            // The last argument 1 asks for the dotted number even if the identifier has a
            // registered name, so the expected text does not depend on the object table.
            OBJ_obj2txt(buf, sizeof buf, oid, 1);
            ASSERT_EQ(V_ASN1_UTF8STRING, val->type);
            seen.push_back(std::string("other:") + buf + ":" + str(val->value.utf8string));
            break;
        }
        default:
            // An unexpected kind still takes its place in the list, so a mismatch shows which
            // position was wrong.
            seen.push_back("?");
        }
    }
    EXPECT_EQ(
        (std::vector<std::string>{"DNS:www.example.org", "DNS:*.shop.example.org", "DNS:xn--bcher-kva.example.org",
                                  "URI:https://www.example.org/", "IP:c0000207", "IP:20010db8000000000001000000000001",
                                  "other:1.3.6.1.5.5.7.8.9:user@example.org"}),
        seen);
    KOVREL_sk_release_all(san, free_gen);
}

// Builds a name of one of the IA5String kinds. set0 hands the string over to the name, so it is
// freed with the name and must not be freed here.
Gen ia5_name(int type, const char *text) {
    Gen g(GENERAL_NAME_new());
    ASN1_IA5STRING *s = ASN1_IA5STRING_new();
    EXPECT_EQ(1, ASN1_STRING_set1_data(s, text, static_cast<int>(std::strlen(text))));
    GENERAL_NAME_set0_value(g.get(), type, s);
    return g;
}

// Takes the address as raw bytes, four for IPv4 or sixteen for IPv6; nothing here checks the
// length. As in ia5_name, the string passes to the name.
Gen ip_name(const std::string &hex) {
    Gen g(GENERAL_NAME_new());
    ASN1_OCTET_STRING *s = ASN1_OCTET_STRING_new();
    const Bytes b = from_hex(hex);
    EXPECT_EQ(1, ASN1_OCTET_STRING_set(s, b.data(), static_cast<int>(b.size())));
    GENERAL_NAME_set0_value(g.get(), GEN_IPADD, s);
    return g;
}

Gen edi_name(const char *assigner, const char *party) {
    Gen g(GENERAL_NAME_new());
    EDIPARTYNAME *e = EDIPARTYNAME_new();
    // The assigner is optional, so a null argument leaves the field null and out of the encoding.
    // The party name is mandatory and comes already allocated from EDIPARTYNAME_new, so only its
    // content and type are filled in.
    if (assigner != nullptr) {
        e->nameAssigner = ASN1_STRING_type_new(V_ASN1_UTF8STRING);
        EXPECT_EQ(1, ASN1_STRING_set1_data(e->nameAssigner, assigner, static_cast<int>(std::strlen(assigner))));
    }
    EXPECT_EQ(1, ASN1_STRING_set1_data(e->partyName, party, static_cast<int>(std::strlen(party))));
    // The field is a choice between string types, and the string's own type decides which tag is
    // written. It is set to UTF8String to match the assigner.
    e->partyName->type = V_ASN1_UTF8STRING;
    GENERAL_NAME_set0_value(g.get(), GEN_EDIPARTY, e);
    return g;
}

// Comparison, the value setters and readers, and every form through DER.
TEST_F(V3, GeneralNames) {
    Gen dns = ia5_name(GEN_DNS, "www.example.org"), dns2 = ia5_name(GEN_DNS, "www.example.org");
    Gen upper = ia5_name(GEN_DNS, "WWW.example.org"), uri = ia5_name(GEN_URI, "www.example.org");
    EXPECT_EQ(0, GENERAL_NAME_compare(dns.get(), dns2.get()));
    // Names are compared byte for byte: "WWW" and "www" differ, although DNS itself ignores case.
    EXPECT_NE(0, GENERAL_NAME_compare(dns.get(), upper.get()));
    // Names of different kinds give -1 even though both hold the same text, and so does a null
    // argument.
    EXPECT_EQ(-1, GENERAL_NAME_compare(dns.get(), uri.get()));
    EXPECT_EQ(-1, GENERAL_NAME_compare(dns.get(), nullptr));
    Gen v4 = ip_name("c0000207"), v6 = ip_name("20010db8000000000000000000000001");
    EXPECT_NE(0, GENERAL_NAME_compare(v4.get(), v6.get()));
    Gen v4b = ip_name("c0000207");
    EXPECT_EQ(0, GENERAL_NAME_compare(v4.get(), v4b.get()));

    Gen with = edi_name("Assigner", "Party"), without = edi_name(nullptr, "Party");
    // A party name with an assigner sorts after one without, and swapping the arguments flips the
    // sign.
    EXPECT_EQ(1, GENERAL_NAME_compare(with.get(), without.get()));
    EXPECT_EQ(-1, GENERAL_NAME_compare(without.get(), with.get()));
    Gen with2 = edi_name("Assigner", "Party");
    EXPECT_EQ(0, GENERAL_NAME_compare(with.get(), with2.get()));

    // Type 9 keeps the old pointer, reads as null and compares unequal.
    Gen odd = ia5_name(GEN_DNS, "x");
    // The pointer is saved because the set0 call below changes the type without storing a value or
    // freeing the old string.
    ASN1_IA5STRING *kept = odd->d.dNSName;
    GENERAL_NAME_set0_value(odd.get(), 9, nullptr);
    EXPECT_EQ(kept, odd->d.dNSName);
    int type = 0;
    EXPECT_EQ(nullptr, GENERAL_NAME_get0_value(odd.get(), &type));
    EXPECT_EQ(9, type);
    // Even a name compared with itself gives -1 here, so equality is decided by the type and not
    // by pointer identity.
    EXPECT_EQ(-1, GENERAL_NAME_compare(odd.get(), odd.get()));
    // Puts back a type that matches the stored string, so that freeing the name at scope end frees
    // the string too.
    GENERAL_NAME_set0_value(odd.get(), GEN_DNS, kept);

    // Other-names: set0 takes both parts; get0 on a DNS name leaves the outputs.
    Gen other(GENERAL_NAME_new());
    ASN1_TYPE *val = ASN1_TYPE_new();
    ASN1_UTF8STRING *u8 = ASN1_UTF8STRING_new();
    ASSERT_EQ(1, ASN1_STRING_set1_data(u8, "user@example.org", 16));
    ASN1_TYPE_set(val, V_ASN1_UTF8STRING, u8);
    // Ownership moves step by step: the string goes into the ASN1_TYPE, then that and the new
    // object identifier go into the name. None of them is freed separately afterwards.
    ASSERT_EQ(1, GENERAL_NAME_set0_othername(other.get(), OBJ_txt2obj("1.3.6.1.5.5.7.8.9", 1), val));
    EXPECT_EQ(GEN_OTHERNAME, other->type);
    // Marker addresses that are never dereferenced. If the refused call wrote to its output, even
    // a null, the marker in oid would be gone.
    ASN1_OBJECT *oid = reinterpret_cast<ASN1_OBJECT *>(0x1);
    ASN1_TYPE *pv = reinterpret_cast<ASN1_TYPE *>(0x1);
    EXPECT_EQ(0, GENERAL_NAME_get0_otherName(dns.get(), &oid, &pv));
    EXPECT_EQ(reinterpret_cast<ASN1_OBJECT *>(0x1), oid);
    Gen other2(GENERAL_NAME_dup(other.get()));
    ASSERT_NE(other2, nullptr);
    EXPECT_EQ(0, GENERAL_NAME_compare(other.get(), other2.get()));
    EXPECT_EQ(0, OTHERNAME_cmp(other->d.otherName, other2->d.otherName));
    EXPECT_EQ(-1, OTHERNAME_cmp(other->d.otherName, nullptr));

    // A directory name: a null source gives an empty name (DER 30 00).
    GENERAL_NAME *dir = nullptr;
    EXPECT_EQ(0, GENERAL_NAME_set1_X509_NAME(nullptr, nullptr));
    EXPECT_EQ(X509V3_R_INVALID_NULL_ARGUMENT, newest_reason());
    ERR_clear_all();
    ASSERT_EQ(1, GENERAL_NAME_set1_X509_NAME(&dir, nullptr));
    Gen dirg(dir);
    EXPECT_EQ(GEN_DIRNAME, dir->type);
    // A directory name is itself a choice, so its tag [4] is explicit: a4 02 wraps the complete
    // empty sequence 30 00.
    EXPECT_EQ("a4023000", to_hex(item_der(dir, GENERAL_NAME_it())));
    kvrl::Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(name.get(), NID_CN, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("CA"), -1, -1, 0));
    // dir already holds a name here, so this covers replacing an existing one, where the call
    // above covered making one from null.
    ASSERT_EQ(1, GENERAL_NAME_set1_X509_NAME(&dir, name.get()));
    (void)dirg.release();
    // The second call may have put a different record into dir. The owner therefore gives up its
    // old pointer without freeing it and takes the current one, so exactly one live record is
    // freed at the end.
    dirg.reset(dir);
    EXPECT_EQ(0, X509_NAME_compare(dir->d.directoryName, name.get()));

    // Every form encodes and decodes to an equal name.
    Gen rid(GENERAL_NAME_new());
    // Expected as 88032a0304: tag [8], three bytes, the first two arcs packed as 1 * 40 + 2 = 42 =
    // 0x2a, then 3 and 4.
    GENERAL_NAME_set0_value(rid.get(), GEN_RID, OBJ_txt2obj("1.2.3.4", 1));
    // An X.400 address is kept undecoded.
    const Bytes x400der = from_hex("a303020105");
    const unsigned char *xp = x400der.data();
    Gen x400(d2i_GENERAL_NAME(nullptr, &xp, static_cast<long>(x400der.size())));
    ASSERT_NE(x400, nullptr);
    EXPECT_EQ(GEN_X400, x400->type);
    // Borrows a name owned by one of the locals above, with its expected encoding where one is
    // given.
    struct Form {
        const GENERAL_NAME *g;
        const char *der;  // null: not checked
    };
    const Form forms[] = {
        {dns.get(), "820f7777772e6578616d706c652e6f7267"},
        {uri.get(), "860f7777772e6578616d706c652e6f7267"},
        {v4.get(), "8704c0000207"},
        {rid.get(), "88032a0304"},
        {x400.get(), "a303020105"},
        {other.get(),
         "a01e06082b06010505070809a0120c10757365724065"
         "78616d706c652e6f7267"},
        {with.get(), nullptr},
        {dir, "a40f300d310b300906035504030c024341"},
    };
    for (const Form &f : forms) {
        SCOPED_TRACE(f.der);
        const Bytes der = item_der(f.g, GENERAL_NAME_it());
        ASSERT_FALSE(der.empty());
        if (f.der != nullptr) {
            EXPECT_EQ(f.der, to_hex(der));
        }
        // Decoding what was just written must give a name that compares equal and encodes to the
        // same bytes. The second check catches differences the comparison might not look at.
        const unsigned char *p = der.data();
        Gen back(d2i_GENERAL_NAME(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(0, GENERAL_NAME_compare(f.g, back.get()));
        EXPECT_EQ(to_hex(der), to_hex(item_der(back.get(), GENERAL_NAME_it())));
    }
}

// Lookups of built-in and added methods, aliases and cleanup.
TEST_F(V3, Registry) {
    // Negative numbers and 0, the undefined NID, find nothing.
    EXPECT_EQ(nullptr, X509V3_EXT_get_nid(-1));
    EXPECT_EQ(nullptr, X509V3_EXT_get_nid(0));
    const X509V3_EXT_METHOD *bc = X509V3_EXT_get_nid(NID_basicConstraints);
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(NID_basicConstraints, bc->ext_nid);
    EXPECT_EQ(BASIC_CONSTRAINTS_it(), bc->it());
    EXPECT_EQ(1, X509V3_add_standard_extensions());

    // An added method for a built-in NID never wins; added NIDs are found
    // in any order.
    X509V3_EXT_METHOD mine87 = *bc;
    // Makes the copy differ from the built-in record, though the check below goes by address: the
    // add succeeds, yet lookup still returns the built-in one.
    mine87.usr_data = &mine87;
    EXPECT_EQ(1, X509V3_EXT_add(&mine87));
    EXPECT_EQ(bc, X509V3_EXT_get_nid(NID_basicConstraints));
    X509V3_EXT_METHOD m1500 = *bc, m1400 = *bc, end{};
    m1500.ext_nid = 1500;
    m1400.ext_nid = 1400;
    end.ext_nid = -1;
    // The array holds copies of m1500 and m1400, and the lookups below return addresses inside the
    // array. The registry keeps pointers to the caller's records, so they have to outlive their
    // registration. The entry with NID -1 ends the list, and 1500 comes before 1400 so that the
    // order of adding differs from the numeric order.
    X509V3_EXT_METHOD list[] = {m1500, m1400, end};
    EXPECT_EQ(1, X509V3_EXT_add_list(list));
    EXPECT_EQ(&list[0], X509V3_EXT_get_nid(1500));
    EXPECT_EQ(&list[1], X509V3_EXT_get_nid(1400));
    // A record added after a lookup sorted the list is found with the others.
    X509V3_EXT_METHOD m1450 = *bc;
    m1450.ext_nid = 1450;
    EXPECT_EQ(1, X509V3_EXT_add(&m1450));
    EXPECT_EQ(&m1450, X509V3_EXT_get_nid(1450));
    EXPECT_EQ(&list[0], X509V3_EXT_get_nid(1500));
    EXPECT_EQ(&list[1], X509V3_EXT_get_nid(1400));
    // A number between two registered ones must miss, which checks that the search wants an exact
    // match and not the nearest record.
    EXPECT_EQ(nullptr, X509V3_EXT_get_nid(1425));

    // An alias is a dynamic copy with the new NID.
    EXPECT_EQ(0, X509V3_EXT_add_alias(1600, 999999));
    EXPECT_EQ(X509V3_R_EXTENSION_NOT_FOUND, newest_reason());
    ERR_clear_all();
    ASSERT_EQ(1, X509V3_EXT_add_alias(1601, NID_keyUsage));
    const X509V3_EXT_METHOD *alias = X509V3_EXT_get_nid(1601);
    const X509V3_EXT_METHOD *ku = X509V3_EXT_get_nid(NID_keyUsage);
    ASSERT_NE(alias, nullptr);
    // The whole record is compared: function pointers, item and user data have to equal those of
    // keyUsage, with only the NID changed and the dynamic flag added.
    X509V3_EXT_METHOD expect = *ku;
    expect.ext_nid = 1601;
    expect.method_flags |= X509V3_EXT_DYNAMIC;
    EXPECT_EQ(0, std::memcmp(&expect, alias, sizeof expect));
    // Cleanup frees the alias (the leak check would tell) and forgets the
    // application's records, which stay usable.
    X509V3_EXT_cleanup();
    // The alias pointer must not be used from here on. ku points to a built-in record, which
    // cleanup leaves alone, and is used again further down.
    EXPECT_EQ(nullptr, X509V3_EXT_get_nid(1601));
    EXPECT_EQ(nullptr, X509V3_EXT_get_nid(1500));
    EXPECT_EQ(1500, list[0].ext_nid);

    // The integer and UTF8String methods have their string forms.
    const X509V3_EXT_METHOD *inhibit = X509V3_EXT_get_nid(NID_inhibitAnyPolicy);
    ASSERT_NE(inhibit, nullptr);
    ASSERT_NE(inhibit->s2i, nullptr);
    // Text to value and back: s2i returns a new integer and i2s a new string, and each is released
    // by its own owner.
    auto *three = static_cast<ASN1_INTEGER *>(inhibit->s2i(inhibit, nullptr, "3"));
    ASSERT_NE(three, nullptr);
    kvrl::OwnedBlock<char> three_text(inhibit->i2s(inhibit, three));
    EXPECT_STREQ("3", three_text.get());
    ASN1_INTEGER_free(three);
    // A CRL number can be printed but not built from text, so only one direction is present. The
    // row for NID 88 in BuiltInRows says the same.
    EXPECT_EQ(nullptr, X509V3_EXT_get_nid(NID_crlNumber)->s2i);
    EXPECT_NE(nullptr, X509V3_EXT_get_nid(NID_crlNumber)->i2s);
    const X509V3_EXT_METHOD *tool = X509V3_EXT_get_nid(1007);
    ASSERT_NE(tool, nullptr);
    auto *u8 = static_cast<ASN1_UTF8STRING *>(tool->s2i(tool, nullptr, "signer 2"));
    ASSERT_NE(u8, nullptr);
    kvrl::OwnedBlock<char> tool_text(tool->i2s(tool, u8));
    EXPECT_STREQ("signer 2", tool_text.get());
    ASN1_UTF8STRING_free(u8);
    EXPECT_EQ(nullptr, X509V3_EXT_get_nid(NID_basicConstraints)->i2s);

    // The method of an extension by its identifier.
    Ext ex = make_ext(NID_keyUsage, "03020780");
    EXPECT_EQ(ku, X509V3_EXT_get(ex.get()));
    EXPECT_EQ(nullptr, X509V3_EXT_get(nullptr));
    // An identifier that the object table knows but that has no extension method. Lookup and
    // decoding both return null, and neither queues an error, as the last check of this test
    // shows.
    Ext unknown = make_ext(NID_Netscape, "0500");
    EXPECT_EQ(nullptr, X509V3_EXT_get(unknown.get()));
    EXPECT_EQ(nullptr, X509V3_EXT_d2i(unknown.get()));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Every built-in row: its NID's short name, whether the codec or the row's
// own functions carry the value, the text kinds it builds from and prints
// as ('s' string, 'l' name/value list, 'r' raw, '-' none) and whether the
// list output is printed one pair per line.  A row that lost or gained a
// text function changes what configuration and printing accept.
TEST_F(V3, BuiltInRows) {
    // The NID is written as a number and checked against its short name, so a shifted object table
    // fails here too and not only a changed method.
    struct Row {
        int nid;
        const char *sn;
        bool item;
        const char *built;
        const char *printed;
        bool multiline;
    };
    const Row rows[] = {
        {71, "nsCertType", true, "l", "l", false},
        {72, "nsBaseUrl", true, "s", "s", false},
        {73, "nsRevocationUrl", true, "s", "s", false},
        {74, "nsCaRevocationUrl", true, "s", "s", false},
        {75, "nsRenewalUrl", true, "s", "s", false},
        {76, "nsCaPolicyUrl", true, "s", "s", false},
        {77, "nsSslServerName", true, "s", "s", false},
        {78, "nsComment", true, "s", "s", false},
        {82, "subjectKeyIdentifier", true, "s", "s", false},
        {83, "keyUsage", true, "l", "l", false},
        {84, "privateKeyUsagePeriod", true, "-", "r", false},
        {85, "subjectAltName", true, "l", "l", false},
        {86, "issuerAltName", true, "l", "l", false},
        {87, "basicConstraints", true, "l", "l", false},
        {88, "crlNumber", true, "-", "s", false},
        {89, "certificatePolicies", true, "r", "r", false},
        {90, "authorityKeyIdentifier", true, "l", "l", true},
        {103, "crlDistributionPoints", true, "l", "r", false},
        {126, "extendedKeyUsage", true, "l", "l", false},
        {140, "deltaCRL", true, "-", "s", false},
        {141, "CRLReason", true, "-", "s", false},
        {142, "invalidityDate", true, "-", "r", false},
        {143, "SXNetID", true, "l", "r", true},
        {177, "authorityInfoAccess", true, "l", "l", true},
        {287, "ac-auditIdentity", true, "s", "s", false},
        {290, "sbgp-ipAddrBlock", true, "l", "r", false},
        {291, "sbgp-autonomousSysNum", true, "l", "r", false},
        {366, "Nonce", false, "-", "r", false},
        {367, "CrlID", true, "-", "r", false},
        {368, "acceptableResponses", true, "l", "l", false},
        {369, "noCheck", true, "s", "r", false},
        {370, "archiveCutoff", true, "-", "r", false},
        {371, "serviceLocator", true, "-", "r", false},
        {398, "subjectInfoAccess", true, "l", "l", true},
        {401, "policyConstraints", true, "l", "l", false},
        {402, "targetInformation", true, "-", "r", false},
        {403, "noRevAvail", true, "sr", "sr", false},
        {430, "holdInstructionCode", true, "-", "r", false},
        {663, "proxyCertInfo", true, "r", "r", false},
        {666, "nameConstraints", true, "l", "r", false},
        {747, "policyMappings", true, "l", "l", false},
        {748, "inhibitAnyPolicy", true, "s", "s", false},
        {769, "subjectDirectoryAttributes", true, "-", "r", true},
        {770, "issuingDistributionPoint", true, "l", "r", true},
        {771, "certificateIssuer", true, "-", "l", false},
        {857, "freshestCRL", true, "l", "r", false},
        {951, "ct_precert_scts", false, "-", "r", false},
        {952, "ct_precert_poison", true, "s", "s", false},
        {954, "ct_cert_scts", false, "-", "r", false},
        {1007, "subjectSignTool", true, "s", "s", false},
        {1008, "issuerSignTool", true, "l", "r", true},
        {1020, "tlsfeature", true, "l", "l", false},
        {1093, "x509ExtAdmission", true, "-", "r", false},
        {1295, "authorityAttributeIdentifier", true, "-", "r", true},
        {1296, "roleSpecCertIdentifier", true, "-", "r", true},
        {1297, "basicAttConstraints", true, "l", "l", false},
        {1298, "delegatedNameConstraints", true, "l", "r", false},
        {1299, "timeSpecification", true, "-", "r", true},
        {1300, "attributeDescriptor", true, "-", "r", true},
        {1301, "userNotice", true, "-", "r", false},
        {1302, "sOAIdentifier", true, "sr", "sr", false},
        {1303, "acceptableCertPolicies", true, "l", "l", false},
        {1304, "acceptablePrivPolicies", true, "l", "l", false},
        {1305, "indirectIssuer", true, "sr", "sr", false},
        {1306, "noAssertion", true, "sr", "sr", false},
        {1307, "aAissuingDistributionPoint", true, "l", "r", false},
        {1308, "issuedOnBehalfOf", true, "-", "r", false},
        {1309, "singleUse", true, "sr", "sr", false},
        {1310, "groupAC", true, "sr", "sr", false},
        {1311, "allowedAttributeAssignments", true, "-", "r", false},
        {1312, "attributeMappings", true, "-", "r", true},
        {1313, "holderNameConstraints", true, "l", "r", false},
        {1319, "associatedInformation", true, "-", "r", true},
    };
    // Joins the letters in the fixed order s, l, r, so a method with string and raw functions
    // gives "sr" and can be compared as text. No function at all gives "-".
    const auto kinds = [](bool s, bool l, bool r) {
        std::string k = std::string(s ? "s" : "") + (l ? "l" : "") + (r ? "r" : "");
        return k.empty() ? std::string("-") : k;
    };
    // The loop visits the listed rows only, so a new built-in method is checked once it has a row
    // here.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sn);
        EXPECT_STREQ(row.sn, OBJ_nid2sn(row.nid));
        const X509V3_EXT_METHOD *m = X509V3_EXT_get_nid(row.nid);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(row.nid, m->ext_nid);
        // The flags must match exactly, so any other flag on a built-in row, such as the dynamic
        // one, fails as well.
        EXPECT_EQ(row.multiline ? X509V3_EXT_MULTILINE : 0, m->method_flags);
        EXPECT_EQ(row.item, m->it != nullptr);
        // Without an item, the generic code has no way to decode, encode or free the value, so the
        // method must bring all three functions itself.
        if (!row.item) {
            EXPECT_NE(m->d2i, nullptr);
            EXPECT_NE(m->i2d, nullptr);
            EXPECT_NE(m->ext_free, nullptr);
        }
        EXPECT_EQ(row.built, kinds(m->s2i != nullptr, m->v2i != nullptr, m->r2i != nullptr));
        EXPECT_EQ(row.printed, kinds(m->i2s != nullptr, m->i2v != nullptr, m->i2r != nullptr));
    }
}

// X509V3_get_d2i tells absent, repeated and undecodable apart.
TEST_F(V3, GetD2i) {
    ExtList list;
    list.sk = KOVREL_sk_create();
    // 30060101ff020101 is a sequence with TRUE and the integer 1: a CA with path length 1, marked
    // critical. The second basicConstraints is the empty sequence and not critical, so the flag
    // and the content both tell which one was returned.
    Ext first = make_ext(NID_basicConstraints, "30060101ff020101", 1);
    Ext other = make_ext(NID_keyUsage, "03020780");
    Ext second = make_ext(NID_basicConstraints, "3000");
    // release() gives the extension to the stack, whose owner frees it. Append returns the new
    // count, so a value above 0 means success.
    ASSERT_GT(KOVREL_sk_append(list.sk, first.release()), 0);
    ASSERT_GT(KOVREL_sk_append(list.sk, other.release()), 0);
    ASSERT_GT(KOVREL_sk_append(list.sk, second.release()), 0);

    int crit = 99, idx = 99;
    // Without an index a repeated extension is an error of its own: null with crit -2, while an
    // absent one gives -1.
    EXPECT_EQ(nullptr, X509V3_get_d2i(list.sk, NID_basicConstraints, &crit, nullptr));
    EXPECT_EQ(-2, crit);
    // The search starts just after the index given, so -1 starts at the first entry. Calling again
    // with the updated index steps through the repeats: 0, then 2, passing the keyUsage at 1, and
    // then -1 when none is left. With an index, repeats are not an error.
    idx = -1;
    auto *bc = static_cast<BASIC_CONSTRAINTS *>(X509V3_get_d2i(list.sk, NID_basicConstraints, &crit, &idx));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(0, idx);
    EXPECT_EQ(1, crit);
    EXPECT_EQ(1, ASN1_INTEGER_get(bc->pathlen));
    BASIC_CONSTRAINTS_free(bc);
    bc = static_cast<BASIC_CONSTRAINTS *>(X509V3_get_d2i(list.sk, NID_basicConstraints, &crit, &idx));
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(2, idx);
    EXPECT_EQ(0, crit);
    EXPECT_EQ(0, bc->ca);
    BASIC_CONSTRAINTS_free(bc);
    EXPECT_EQ(nullptr, X509V3_get_d2i(list.sk, NID_basicConstraints, &crit, &idx));
    EXPECT_EQ(-1, idx);
    EXPECT_EQ(-1, crit);
    // Both outputs are preset to a value the function does not use, which proves that a null list
    // also writes them.
    crit = idx = 99;
    EXPECT_EQ(nullptr, X509V3_get_d2i(nullptr, NID_basicConstraints, &crit, &idx));
    EXPECT_EQ(-1, crit);
    EXPECT_EQ(-1, idx);
    EXPECT_EQ(nullptr, X509V3_get_d2i(list.sk, NID_subjectAltName, &crit, nullptr));
    EXPECT_EQ(-1, crit);

    // Present but undecodable: null with its critical flag.
    ExtList broken;
    broken.sk = KOVREL_sk_create();
    // 04 is the OCTET STRING tag where keyUsage needs a BIT STRING (03), so decoding fails. The
    // flag 1 tells the caller that the extension is there and critical, which the -1 for an absent
    // one would hide.
    ASSERT_GT(KOVREL_sk_append(broken.sk, make_ext(NID_keyUsage, "0401ff", 1).release()), 0);
    EXPECT_EQ(nullptr, X509V3_get_d2i(broken.sk, NID_keyUsage, &crit, nullptr));
    EXPECT_EQ(1, crit);
    ERR_clear_all();
    // Both output pointers may be null when the caller wants only the value.
    auto *ku = static_cast<ASN1_BIT_STRING *>(X509V3_get_d2i(list.sk, NID_keyUsage, nullptr, nullptr));
    ASSERT_NE(ku, nullptr);
    EXPECT_EQ(1, ASN1_BIT_STRING_get_bit(ku, 0));
    ASN1_BIT_STRING_free(ku);
}

// Turns the list into one "name:hex" text per extension, in order, so content and position are
// compared in one step. The critical flag is not part of the text.
std::vector<std::string> list_layout(const KOVREL_SK *sk) {
    std::vector<std::string> out;
    for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
        const auto *ex = static_cast<const X509_EXTENSION *>(KOVREL_sk_get(sk, i));
        const ASN1_OCTET_STRING *v = X509_EXTENSION_get0_value(ex);
        out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get0_object(ex)))) + ":" +
                      to_hex(v->data, static_cast<size_t>(v->length)));
    }
    return out;
}

// The action table of X509V3_add1_i2d over a list with and without the NID.
TEST_F(V3, Add1I2dActions) {
    // TRUE is written as ff in DER, so this record encodes as 30030101ff and cannot be confused
    // with the 3000 already in the list.
    kvrl::Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> ca(BASIC_CONSTRAINTS_new());
    ca->ca = 0xFF;
    const std::string kOld = "keyUsage:03020780", kNew = "basicConstraints:30030101ff",
                      kOldBc = "basicConstraints:3000";
    // One call on a fresh list: the flags, whether the NID is already there, the return value, the
    // error expected and the resulting order.
    struct Case {
        unsigned long flags;
        bool has;  // the list holds a basicConstraints (30 00) between two keyUsage
        int result;
        int reason;  // raised, 0 for none
        std::vector<std::string> after;
    };
    // The keyUsage on each side makes the position visible: replacing keeps the old place in the
    // middle, while a new extension goes to the end. KEEP_EXISTING returns 1 although it changes
    // nothing, and DELETE of an absent extension returns 0. ADD_SILENT removes only the error, not
    // the failing result. The number 9 gives the same result here as REPLACE on a list that holds
    // the extension.
    const Case cases[] = {
        {X509V3_ADD_DEFAULT, true, 0, X509V3_R_EXTENSION_EXISTS, {kOld, kOldBc, kOld}},
        {X509V3_ADD_DEFAULT | X509V3_ADD_SILENT, true, 0, 0, {kOld, kOldBc, kOld}},
        {X509V3_ADD_DEFAULT, false, 1, 0, {kOld, kOld, kNew}},
        {X509V3_ADD_APPEND, true, 1, 0, {kOld, kOldBc, kOld, kNew}},
        {X509V3_ADD_REPLACE, true, 1, 0, {kOld, kNew, kOld}},
        {X509V3_ADD_REPLACE, false, 1, 0, {kOld, kOld, kNew}},
        {X509V3_ADD_REPLACE_EXISTING, true, 1, 0, {kOld, kNew, kOld}},
        {X509V3_ADD_REPLACE_EXISTING, false, 0, X509V3_R_EXTENSION_NOT_FOUND, {kOld, kOld}},
        {X509V3_ADD_REPLACE_EXISTING | X509V3_ADD_SILENT, false, 0, 0, {kOld, kOld}},
        {X509V3_ADD_KEEP_EXISTING, true, 1, 0, {kOld, kOldBc, kOld}},
        {X509V3_ADD_KEEP_EXISTING, false, 1, 0, {kOld, kOld, kNew}},
        {X509V3_ADD_DELETE, true, 1, 0, {kOld, kOld}},
        {X509V3_ADD_DELETE, false, 0, X509V3_R_EXTENSION_NOT_FOUND, {kOld, kOld}},
        {9, true, 1, 0, {kOld, kNew, kOld}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.has ? " with" : " without"));
        ExtList list;
        list.sk = KOVREL_sk_create();
        ASSERT_GT(KOVREL_sk_append(list.sk, make_ext(NID_keyUsage, "03020780").release()), 0);
        if (c.has) {
            ASSERT_GT(KOVREL_sk_append(list.sk, make_ext(NID_basicConstraints, "3000").release()), 0);
        }
        ASSERT_GT(KOVREL_sk_append(list.sk, make_ext(NID_keyUsage, "03020780").release()), 0);
        // Clears whatever building the list may have queued, so the check after the call sees only
        // its own errors.
        ERR_clear_all();
        EXPECT_EQ(c.result, X509V3_add1_i2d(&list.sk, NID_basicConstraints, ca.get(), 0, c.flags));
        // With no error expected the whole queue must be empty, so even an error left by a callee
        // fails the case. Otherwise the newest reason is compared.
        EXPECT_EQ(c.reason, c.reason == 0 ? static_cast<int>(ERR_peek_oldest_code()) : newest_reason());
        EXPECT_EQ(c.after, list_layout(list.sk));
    }
    // A null list is made.
    ExtList made;
    // The function needs the address of the list pointer because it stores the stack it creates
    // there. The owner then frees that stack like any other.
    EXPECT_EQ(1, X509V3_add1_i2d(&made.sk, NID_basicConstraints, ca.get(), 1, X509V3_ADD_DEFAULT));
    ASSERT_EQ(1, KOVREL_sk_count(made.sk));
    EXPECT_EQ(1, X509_EXTENSION_get_critical(static_cast<X509_EXTENSION *>(KOVREL_sk_get(made.sk, 0))));
    // An unknown NID cannot be encoded.
    EXPECT_EQ(0, X509V3_add1_i2d(&made.sk, NID_Netscape, ca.get(), 0, X509V3_ADD_APPEND));
    EXPECT_EQ(X509V3_R_ERROR_CREATING_EXTENSION, newest_reason());
    EXPECT_EQ(nullptr, X509V3_EXT_i2d(NID_Netscape, 0, ca.get()));
    ERR_clear_all();

    // Replacing a subject key identifier by an empty one removes it.
    ExtList keys;
    keys.sk = KOVREL_sk_create();
    ASSERT_GT(KOVREL_sk_append(keys.sk, make_ext(NID_subjectKeyIdentifier, "0401aa").release()), 0);
    ASSERT_GT(KOVREL_sk_append(keys.sk, make_ext(NID_keyUsage, "03020780").release()), 0);
    // An empty octet string encodes as 0400, which the next test counts as an empty key
    // identifier. The replace therefore succeeds with only keyUsage left and raises nothing.
    kvrl::Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> empty(ASN1_OCTET_STRING_new());
    EXPECT_EQ(1, X509V3_add1_i2d(&keys.sk, NID_subjectKeyIdentifier, empty.get(), 0, X509V3_ADD_REPLACE));
    EXPECT_EQ((std::vector<std::string>{kOld}), list_layout(keys.sk));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Which extensions count as empty key identifiers.
TEST_F(V3, IgnoredExtensions) {
    struct Case {
        int nid;
        const char *value;
        int want;
    };
    // Only an exact empty encoding of a key identifier counts: 3000 for the authority's and 0400
    // for the subject's. The same 3000 under keyUsage does not, nor does 300080, which has a byte
    // after the empty sequence.
    const Case cases[] = {
        {NID_authorityKeyIdentifier, "3000", 1},
        {NID_subjectKeyIdentifier, "0400", 1},
        {NID_subjectKeyIdentifier, "0414f65ff6c4d8c4ef931d792e25e68b136bf093e351", 0},
        {NID_keyUsage, "3000", 0},
        {NID_authorityKeyIdentifier, "300080", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Ext ex = make_ext(c.nid, c.value);
        ERR_clear_all();
        // The silent flag changes only whether an error is queued, not the answer, so both calls
        // must agree. The silent one goes first, as the queue has to be still empty after it.
        EXPECT_EQ(c.want, kvrl_ignored_x509_extension(ex.get(), X509V3_ADD_SILENT));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        EXPECT_EQ(c.want, kvrl_ignored_x509_extension(ex.get(), 0));
        if (c.want == 1) {
            // The error text names the extension by its short name, so it differs between the two
            // key identifiers.
            const kvrl_test::Raised r = kvrl_test::oldest_error();
            EXPECT_EQ(ERR_LIB_X509, r.lib);
            EXPECT_EQ(X509_R_INVALID_EXTENSION, r.reason);
            EXPECT_EQ(std::string("Invalid empty X.509 ") + OBJ_nid2sn(c.nid) + " extension", r.data);
        }
    }
}

// Distribution points: an IDP of every field round-trips; a relative name
// resolves against the issuer.
TEST_F(V3, DistributionPoints) {
    kvrl::Owned<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free> idp(ISSUING_DIST_POINT_new());
    // False flags and absent optional fields are left out of the encoding, so a new record is an
    // empty sequence.
    EXPECT_EQ("3000", to_hex(item_der(idp.get(), ISSUING_DIST_POINT_it())));
    idp->onlyCA = 0xFF;
    idp->indirectCRL = 0xFF;
    idp->onlysomereasons = ASN1_BIT_STRING_new();
    // Bit 1 is 0x40 in the first byte and leaves six unused bits, hence 83020640 in the encoding
    // below.
    ASSERT_EQ(1, ASN1_BIT_STRING_set_bit(idp->onlysomereasons, 1, 1));
    idp->distpoint = DIST_POINT_NAME_new();
    // Type 1 selects the relative name, so the union member filled in must be relativename: a
    // stack of name entries, which takes over cn.
    idp->distpoint->type = 1;
    idp->distpoint->name.relativename = KOVREL_sk_create();
    X509_NAME_ENTRY *cn = X509_NAME_ENTRY_create_by_NID(nullptr, NID_CN, MBSTRING_ASC,
                                                        reinterpret_cast<const unsigned char *>("dp1"), -1);
    ASSERT_GT(KOVREL_sk_append(idp->distpoint->name.relativename, cn), 0);
    const Bytes der = item_der(idp.get(), ISSUING_DIST_POINT_it());
    // Read as: a00e wraps the point name, a10c is the relative name whose tag takes the place of
    // the SET tag, 8201ff is onlyCA, 83020640 the reasons and 8401ff indirectCRL. The lengths add
    // up to 16 + 3 + 4 + 3 = 26 = 0x1a. onlyuser has no bytes because it is false.
    EXPECT_EQ("301aa00ea10c300a06035504030c036470318201ff830206408401ff", to_hex(der));
    const unsigned char *p = der.data();
    kvrl::Owned<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free> back(
        d2i_ISSUING_DIST_POINT(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(0, back->onlyuser);
    EXPECT_NE(0, back->onlyCA);
    EXPECT_NE(0, back->indirectCRL);
    // The resolved name is not part of the DER, so it is null after decoding until
    // DIST_POINT_set_dpname fills it in.
    EXPECT_EQ(nullptr, back->distpoint->dpname);

    kvrl::Owned<X509_NAME, X509_NAME_free> issuer(X509_NAME_new());
    ASSERT_EQ(1, X509_NAME_add_entry_by_NID(issuer.get(), NID_O, MBSTRING_ASC,
                                            reinterpret_cast<const unsigned char *>("Org"), -1, -1, 0));
    // Builds the full name as the issuer's name followed by the relative entries, here /O=Org and
    // then /CN=dp1. The issuer stays with its own owner.
    ASSERT_EQ(1, DIST_POINT_set_dpname(back->distpoint, issuer.get()));
    ASSERT_NE(back->distpoint->dpname, nullptr);
    char buf[64];
    EXPECT_STREQ("/O=Org/CN=dp1", X509_NAME_oneline(back->distpoint->dpname, buf, sizeof buf));
    EXPECT_EQ(0, back->distpoint->dpname->modified);
    // Again: the old one is replaced; a full name or none is left alone.
    ASSERT_EQ(1, DIST_POINT_set_dpname(back->distpoint, issuer.get()));
    // No distribution point at all counts as success, so callers need not test for one first.
    EXPECT_EQ(1, DIST_POINT_set_dpname(nullptr, issuer.get()));
    kvrl::Owned<DIST_POINT_NAME, DIST_POINT_NAME_free> full(DIST_POINT_NAME_new());
    full->type = 0;
    full->name.fullname = GENERAL_NAMES_new();
    EXPECT_EQ(1, DIST_POINT_set_dpname(full.get(), issuer.get()));
    EXPECT_EQ(nullptr, full->dpname);

    // A copy is made through the DER: the same encoding in a record of its
    // own, without the name resolved against an issuer.
    kvrl::Owned<DIST_POINT_NAME, DIST_POINT_NAME_free> copy(DIST_POINT_NAME_dup(back->distpoint));
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy.get(), back->distpoint);
    EXPECT_EQ(to_hex(item_der(back->distpoint, DIST_POINT_NAME_it())),
              to_hex(item_der(copy.get(), DIST_POINT_NAME_it())));
    EXPECT_EQ("a10c300a06035504030c03647031", to_hex(item_der(copy.get(), DIST_POINT_NAME_it())));
    EXPECT_EQ(nullptr, copy->dpname);
    // The copy must have its own stack. Both records are freed at the end of the test, and a
    // shared stack would be freed twice.
    ASSERT_NE(copy->name.relativename, back->distpoint->name.relativename);
    EXPECT_EQ(DIST_POINT_NAME_dup(nullptr), nullptr);
}

// Policies: the qualifiers hold the types their identifiers name, and the
// records write back what they read; name constraints as certtool wrote
// them.
TEST_F(V3, PoliciesAndNameConstraints) {
    ExtList ca(extensions_of("certtool_ca_rsa.der"));
    ASSERT_NE(ca.sk, nullptr);
    auto *pols = static_cast<CERTIFICATEPOLICIES *>(X509V3_get_d2i(ca.sk, NID_certificatePolicies, nullptr, nullptr));
    ASSERT_NE(pols, nullptr);
    ASSERT_EQ(1, KOVREL_sk_count(pols));
    const auto *pi = static_cast<const POLICYINFO *>(KOVREL_sk_get(pols, 0));
    char buf[64];
    OBJ_obj2txt(buf, sizeof buf, pi->policyid, 1);
    EXPECT_STREQ("1.3.6.1.4.1.5484.1.10.99.1.0", buf);
    ASSERT_EQ(2, KOVREL_sk_count(pi->qualifiers));
    std::vector<std::string> quals;
    for (int i = 0; i < 2; ++i) {
        const auto *q = static_cast<const POLICYQUALINFO *>(KOVREL_sk_get(pi->qualifiers, i));
        // The qualifier's identifier decides which member of the union is set, so it must be
        // looked at before d is read.
        switch (OBJ_obj2nid(q->pqualid)) {
        case NID_id_qt_cps:
            quals.push_back("cps:" + str(q->d.cpsuri));
            break;
        case NID_id_qt_unotice:
            // The explicit text of a user notice is optional, so it is checked before it is read.
            ASSERT_NE(q->d.usernotice->exptext, nullptr);
            quals.push_back("notice:" + str(q->d.usernotice->exptext));
            break;
        default:
            quals.push_back("?");
        }
    }
    // Sorted so that the test does not depend on the order in which the certificate lists its
    // qualifiers.
    std::sort(quals.begin(), quals.end());
    EXPECT_EQ((std::vector<std::string>{"cps:http://www.example.org/policy.html", "notice:A test policy"}), quals);
    // Encoding and printing lend the typed values out and take them back.
    const Bytes der = item_der(pols, CERTIFICATEPOLICIES_it());
    EXPECT_EQ(der, item_der(pols, CERTIFICATEPOLICIES_it()));
    CERTIFICATEPOLICIES_free(pols);

    // A qualifier whose value is not of its identifier's type is refused;
    // one of another identifier is kept as it is.
    const Bytes bad = from_hex("300d06082b06010505070201020101");
    const unsigned char *p = bad.data();
    EXPECT_EQ(nullptr, d2i_POLICYQUALINFO(nullptr, &p, static_cast<long>(bad.size())));
    ERR_clear_all();
    const Bytes other = from_hex("300806032a0304020105");
    p = other.data();
    kvrl::Owned<POLICYQUALINFO, POLICYQUALINFO_free> q(
        d2i_POLICYQUALINFO(nullptr, &p, static_cast<long>(other.size())));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(V_ASN1_INTEGER, q->d.other->type);
    EXPECT_EQ(to_hex(other), to_hex(item_der(q.get(), POLICYQUALINFO_it())));
    kvrl::Owned<POLICYQUALINFO, POLICYQUALINFO_free> made(POLICYQUALINFO_new());
    ASSERT_NE(made, nullptr);
    // The identifier and the union member have to be set as a pair, because the encoder picks the
    // member by the identifier.
    made->pqualid = OBJ_nid2obj(NID_id_qt_cps);
    made->d.cpsuri = ASN1_IA5STRING_new();
    ASSERT_EQ(1, ASN1_STRING_set1_data(made->d.cpsuri, "http://x/", 9));
    EXPECT_EQ(
        "301506082b06010505070201"
        "1609687474703a2f2f782f",
        to_hex(item_der(made.get(), POLICYQUALINFO_it())));

    auto *nc = static_cast<NAME_CONSTRAINTS *>(X509V3_get_d2i(ca.sk, NID_nameConstraints, nullptr, nullptr));
    ASSERT_NE(nc, nullptr);
    std::vector<std::string> permitted;
    for (int i = 0; i < KOVREL_sk_count(nc->permittedSubtrees); ++i) {
        const auto *st = static_cast<const GENERAL_SUBTREE *>(KOVREL_sk_get(nc->permittedSubtrees, i));
        // Both bounds are absent from the encoding, and decoding leaves them null without filling
        // in a default.
        EXPECT_EQ(nullptr, st->minimum);
        EXPECT_EQ(nullptr, st->maximum);
        const GENERAL_NAME *g = st->base;
        permitted.push_back(std::to_string(g->type) + ":" +
                            (g->type == GEN_IPADD
                                 ? to_hex(g->d.iPAddress->data, static_cast<size_t>(g->d.iPAddress->length))
                                 : str(g->d.ia5)));
    }
    EXPECT_EQ((std::vector<std::string>{"7:c0000200ffffff00",
                                        "7:20010db8000000000000000000000000ffffffff000000000000000000000000",
                                        "2:example.org", "1:example.org"}),
              permitted);
    ASSERT_EQ(1, KOVREL_sk_count(nc->excludedSubtrees));
    NAME_CONSTRAINTS_free(nc);
}

// The remaining records read and write back DER of each of their forms.
TEST_F(V3, RecordsRoundTrip) {
    // Items are reached through functions, so a case stores the function and calls it when needed.
    struct Case {
        const ASN1_ITEM *(*it)(void);
        const char *der;
    };
    // The forms of a record are covered by varying what is present: the first proxy value has path
    // length 1 and no policy bytes, the second has no path length but the policy "abc" (616263).
    // In the AS number case the leading 00 of 00fbf0 keeps 64496 positive, since INTEGER is
    // signed.
    const Case cases[] = {
        {PROXY_CERT_INFO_EXTENSION_it, "300f020101300a06082b06010505071501"},
        {PROXY_CERT_INFO_EXTENSION_it, "3011300f06082b060105050715010403616263"},
        {POLICY_CONSTRAINTS_it, "3006800100810102"},
        {POLICY_CONSTRAINTS_it, "3000"},
        {PKEY_USAGE_PERIOD_it, "3022800f32303236303130313030303030305a810f32303237303130313030303030305a"},
        {POLICY_MAPPINGS_it, "300e300c06042a03040506042a030406"},
        {NAME_CONSTRAINTS_it, "3011a00f300d820b6578616d706c652e6f7267"},
        {NAME_CONSTRAINTS_it, "3014a1123010820b6578616d706c652e6f7267800100"},
        // IPv4 10.0.0.0/8 and a range, IPv6 inherit.
        {IPAddrBlocks_it, "301e301404020001300e0302000b30080302000d0302000f3006040200020500"},
        // AS numbers 64496 and 64500-64510, RDIs inherit.
        {ASIdentifiers_it, "3019a0133011020300fbf0300a020300fbf4020300fbfea1020500"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        const Bytes der = from_hex(c.der);
        const unsigned char *p = der.data();
        ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), c.it());
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(c.der, to_hex(item_der(v, c.it())));
        // A copy must encode like its source, and both are then freed separately.
        ASN1_VALUE *copy = static_cast<ASN1_VALUE *>(ASN1_item_dup(c.it(), v));
        EXPECT_EQ(c.der, to_hex(item_der(copy, c.it())));
        ASN1_item_free(copy, c.it());
        ASN1_item_free(v, c.it());
        // Shortened input must be refused at each length tried, from 0 up to two bytes less than
        // the full value; for the two-byte 3000 that is only the empty input. Adding to n, and not
        // subtracting from the unsigned size, keeps the condition right for an empty vector too.
        for (size_t n = 0; n + 1 < der.size(); ++n) {
            // Set again on each round, since a decoder may have moved the pointer.
            p = der.data();
            ASN1_VALUE *cut = ASN1_item_d2i(nullptr, &p, static_cast<long>(n), c.it());
            EXPECT_EQ(nullptr, cut) << n;
            // Frees a value only if a decode succeeded against expectation, so a failing test does
            // not leak as well.
            ASN1_item_free(cut, c.it());
        }
        // The refused inputs leave their errors in the queue, and these are dropped before the
        // next case.
        ERR_clear_all();
    }
}

// One DER value of each record (hand-made, minimal).
constexpr const char *DER_GENERAL_NAME = "820178";
// The name 820178, a DNS name "x", comes back inside many of the values below. Where a record
// wraps another, its value is the inner one with an outer tag and length: here 30 03 around three
// bytes.
constexpr const char *DER_GENERAL_NAMES = "3003820178";
constexpr const char *DER_OTHERNAME = "300906032a0304a0020500";
// Only the mandatory party name "x" under tag [1]; the optional assigner is left out.
constexpr const char *DER_EDIPARTYNAME = "3005a1030c0178";
constexpr const char *DER_BASIC_CONSTRAINTS = "30030101ff";
constexpr const char *DER_EXTENDED_KEY_USAGE = "300a06082b06010505070301";
constexpr const char *DER_AUTHORITY_KEYID = "30038001aa";
// a0 stands for the full name and takes the place of the SEQUENCE tag of GENERAL_NAMES, so the
// name follows directly. DER_DIST_POINT then adds an explicit a0 around it, because a choice
// cannot have its tag replaced.
constexpr const char *DER_DIST_POINT_NAME = "a003820178";
constexpr const char *DER_DIST_POINT = "3007a005a003820178";
constexpr const char *DER_CRL_DIST_POINTS = "30093007a005a003820178";
constexpr const char *DER_ISSUING_DIST_POINT = "30038101ff";
// The organization "x", followed by a sequence of notice numbers that holds only 1.
constexpr const char *DER_NOTICEREF = "30080c01783003020101";
constexpr const char *DER_USERNOTICE = "30030c0178";
constexpr const char *DER_POLICYQUALINFO = "300f06082b0601050507020230030c0178";
constexpr const char *DER_POLICYINFO = "300506032a0304";
constexpr const char *DER_CERTIFICATEPOLICIES = "3007300506032a0304";
constexpr const char *DER_GENERAL_SUBTREE = "3003820178";
constexpr const char *DER_NAME_CONSTRAINTS = "3007a0053003820178";
constexpr const char *DER_PROXY_POLICY = "300a06082b06010505071501";
constexpr const char *DER_PROXY_CERT_INFO_EXTENSION = "300c300a06082b06010505071501";
constexpr const char *DER_POLICY_CONSTRAINTS = "3003800100";
// Only the end of the period, tag [1], with the time 20270101000000Z; the start is optional.
constexpr const char *DER_PKEY_USAGE_PERIOD = "3011810f32303237303130313030303030305a";
constexpr const char *DER_POLICY_MAPPING = "300a06032a030406032a0305";
constexpr const char *DER_POLICY_MAPPINGS = "300c300a06032a030406032a0305";
constexpr const char *DER_IPAddressRange = "30080302000b0302000f";
// The tag alone tells the two forms apart: 03, a BIT STRING, is a single prefix, and 30 is a range
// as in the line above.
constexpr const char *DER_IPAddressOrRange = "0302000b";
constexpr const char *DER_IPAddressChoice = "0500";
// The two bytes 0001 are the address family number of IPv4, and the NULL after them means that the
// addresses are inherited from the issuer.
constexpr const char *DER_IPAddressFamily = "3006040200010500";
constexpr const char *DER_ASRange = "3006020101020105";
constexpr const char *DER_ASIdOrRange = "020105";
constexpr const char *DER_ASIdentifierChoice = "0500";
constexpr const char *DER_ASIdentifiers = "3004a0020500";
// Ties a record's name and item to one function that runs its other entry points. The function
// hides the record's C type, so all records fit in one table.
struct Family {
    const char *name;
    const ASN1_ITEM *(*it)(void);
    // A value made by _new and freed by _free; a value read by d2i_,
    // written back by i2d_ and freed.
    std::function<std::string(const Bytes &)> exercise;
};

template <class T>
Family family(const char *name, const ASN1_ITEM *(*it)(void), T *(*make)(void), void (*release)(T *),
              T *(*d2i)(T **, const unsigned char **, long), int (*i2d)(const T *, unsigned char **)) {
    // The lambda captures the function pointers by value, so it stays valid after this call
    // returns. It gives back the hex of the re-encoded value, or a short text that names the step
    // that failed. Such a text never equals the expected hex, so one comparison covers each step.
    return Family{name, it, [=](const Bytes &der) -> std::string {
                      T *fresh = make();
                      if (fresh == nullptr) {
                          return "no value";
                      }
                      // The fresh record is only made and freed, to show that the pair works on a
                      // value that was never filled in.
                      release(fresh);
                      const unsigned char *p = der.data();
                      T *v = d2i(nullptr, &p, static_cast<long>(der.size()));
                      if (v == nullptr) {
                          return "no decode";
                      }
                      unsigned char *out = nullptr;
                      const int len = i2d(v, &out);
                      std::string hex = len > 0 ? to_hex(out, static_cast<size_t>(len)) : "no encode";
                      KOVREL_free(out);
                      release(v);
                      return hex;
                  }};
}

// A record read and written through its item alone (and made and freed by
// _new and _free when it has them).
template <class T>
Family item_family(const char *name, const ASN1_ITEM *(*it)(void), T *(*make)(void) = nullptr,
                   void (*release)(T *) = nullptr) {
    return Family{name, it, [=](const Bytes &der) -> std::string {
                      // release is used only inside this branch, so a caller that gives make must
                      // give release too. POLICY_MAPPINGS is listed with neither and is tested
                      // through its item alone.
                      if (make != nullptr) {
                          T *fresh = make();
                          if (fresh == nullptr) {
                              return "no value";
                          }
                          release(fresh);
                      }
                      const unsigned char *p = der.data();
                      // Without typed functions the value is handled as a generic ASN1_VALUE, and
                      // the item has to be the same for decoding, encoding and freeing.
                      ASN1_VALUE *v = ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), it());
                      if (v == nullptr) {
                          return "no decode";
                      }
                      unsigned char *out = nullptr;
                      const int len = ASN1_item_i2d(v, &out, it());
                      std::string hex = len > 0 ? to_hex(out, static_cast<size_t>(len)) : "no encode";
                      KOVREL_free(out);
                      ASN1_item_free(v, it());
                      return hex;
                  }};
}

// Every record's five entry points: _new and _free, and a value read by
// d2i_ written back by i2d_; the items name themselves.
TEST_F(V3, EveryRecordsEntryPoints) {
    // Each entry pairs a record's functions with its DER constant. Passing the type explicitly
    // makes the compiler reject a row that mixes functions of different record types.
    const std::vector<std::pair<Family, const char *>> all = {
        {family<GENERAL_NAME>("GENERAL_NAME", GENERAL_NAME_it, GENERAL_NAME_new, GENERAL_NAME_free, d2i_GENERAL_NAME,
                              i2d_GENERAL_NAME),
         DER_GENERAL_NAME},
        {family<GENERAL_NAMES>("GENERAL_NAMES", GENERAL_NAMES_it, GENERAL_NAMES_new, GENERAL_NAMES_free,
                               d2i_GENERAL_NAMES, i2d_GENERAL_NAMES),
         DER_GENERAL_NAMES},
        {family<OTHERNAME>("OTHERNAME", OTHERNAME_it, OTHERNAME_new, OTHERNAME_free, d2i_OTHERNAME, i2d_OTHERNAME),
         DER_OTHERNAME},
        {family<EDIPARTYNAME>("EDIPARTYNAME", EDIPARTYNAME_it, EDIPARTYNAME_new, EDIPARTYNAME_free, d2i_EDIPARTYNAME,
                              i2d_EDIPARTYNAME),
         DER_EDIPARTYNAME},
        {family<BASIC_CONSTRAINTS>("BASIC_CONSTRAINTS", BASIC_CONSTRAINTS_it, BASIC_CONSTRAINTS_new,
                                   BASIC_CONSTRAINTS_free, d2i_BASIC_CONSTRAINTS, i2d_BASIC_CONSTRAINTS),
         DER_BASIC_CONSTRAINTS},
        {family<EXTENDED_KEY_USAGE>("EXTENDED_KEY_USAGE", EXTENDED_KEY_USAGE_it, EXTENDED_KEY_USAGE_new,
                                    EXTENDED_KEY_USAGE_free, d2i_EXTENDED_KEY_USAGE, i2d_EXTENDED_KEY_USAGE),
         DER_EXTENDED_KEY_USAGE},
        {family<AUTHORITY_KEYID>("AUTHORITY_KEYID", AUTHORITY_KEYID_it, AUTHORITY_KEYID_new, AUTHORITY_KEYID_free,
                                 d2i_AUTHORITY_KEYID, i2d_AUTHORITY_KEYID),
         DER_AUTHORITY_KEYID},
        {family<DIST_POINT_NAME>("DIST_POINT_NAME", DIST_POINT_NAME_it, DIST_POINT_NAME_new, DIST_POINT_NAME_free,
                                 d2i_DIST_POINT_NAME, i2d_DIST_POINT_NAME),
         DER_DIST_POINT_NAME},
        {family<DIST_POINT>("DIST_POINT", DIST_POINT_it, DIST_POINT_new, DIST_POINT_free, d2i_DIST_POINT,
                            i2d_DIST_POINT),
         DER_DIST_POINT},
        {family<CRL_DIST_POINTS>("CRL_DIST_POINTS", CRL_DIST_POINTS_it, CRL_DIST_POINTS_new, CRL_DIST_POINTS_free,
                                 d2i_CRL_DIST_POINTS, i2d_CRL_DIST_POINTS),
         DER_CRL_DIST_POINTS},
        {family<ISSUING_DIST_POINT>("ISSUING_DIST_POINT", ISSUING_DIST_POINT_it, ISSUING_DIST_POINT_new,
                                    ISSUING_DIST_POINT_free, d2i_ISSUING_DIST_POINT, i2d_ISSUING_DIST_POINT),
         DER_ISSUING_DIST_POINT},
        {family<NOTICEREF>("NOTICEREF", NOTICEREF_it, NOTICEREF_new, NOTICEREF_free, d2i_NOTICEREF, i2d_NOTICEREF),
         DER_NOTICEREF},
        {family<USERNOTICE>("USERNOTICE", USERNOTICE_it, USERNOTICE_new, USERNOTICE_free, d2i_USERNOTICE,
                            i2d_USERNOTICE),
         DER_USERNOTICE},
        {family<POLICYQUALINFO>("POLICYQUALINFO", POLICYQUALINFO_it, POLICYQUALINFO_new, POLICYQUALINFO_free,
                                d2i_POLICYQUALINFO, i2d_POLICYQUALINFO),
         DER_POLICYQUALINFO},
        {family<POLICYINFO>("POLICYINFO", POLICYINFO_it, POLICYINFO_new, POLICYINFO_free, d2i_POLICYINFO,
                            i2d_POLICYINFO),
         DER_POLICYINFO},
        {family<CERTIFICATEPOLICIES>("CERTIFICATEPOLICIES", CERTIFICATEPOLICIES_it, CERTIFICATEPOLICIES_new,
                                     CERTIFICATEPOLICIES_free, d2i_CERTIFICATEPOLICIES, i2d_CERTIFICATEPOLICIES),
         DER_CERTIFICATEPOLICIES},
        {family<GENERAL_SUBTREE>("GENERAL_SUBTREE", GENERAL_SUBTREE_it, GENERAL_SUBTREE_new, GENERAL_SUBTREE_free,
                                 d2i_GENERAL_SUBTREE, i2d_GENERAL_SUBTREE),
         DER_GENERAL_SUBTREE},
        {family<NAME_CONSTRAINTS>("NAME_CONSTRAINTS", NAME_CONSTRAINTS_it, NAME_CONSTRAINTS_new, NAME_CONSTRAINTS_free,
                                  d2i_NAME_CONSTRAINTS, i2d_NAME_CONSTRAINTS),
         DER_NAME_CONSTRAINTS},
        {family<PROXY_POLICY>("PROXY_POLICY", PROXY_POLICY_it, PROXY_POLICY_new, PROXY_POLICY_free, d2i_PROXY_POLICY,
                              i2d_PROXY_POLICY),
         DER_PROXY_POLICY},
        {family<PROXY_CERT_INFO_EXTENSION>("PROXY_CERT_INFO_EXTENSION", PROXY_CERT_INFO_EXTENSION_it,
                                           PROXY_CERT_INFO_EXTENSION_new, PROXY_CERT_INFO_EXTENSION_free,
                                           d2i_PROXY_CERT_INFO_EXTENSION, i2d_PROXY_CERT_INFO_EXTENSION),
         DER_PROXY_CERT_INFO_EXTENSION},
        {item_family<POLICY_CONSTRAINTS>("POLICY_CONSTRAINTS", POLICY_CONSTRAINTS_it, POLICY_CONSTRAINTS_new,
                                         POLICY_CONSTRAINTS_free),
         DER_POLICY_CONSTRAINTS},
        {family<PKEY_USAGE_PERIOD>("PKEY_USAGE_PERIOD", PKEY_USAGE_PERIOD_it, PKEY_USAGE_PERIOD_new,
                                   PKEY_USAGE_PERIOD_free, d2i_PKEY_USAGE_PERIOD, i2d_PKEY_USAGE_PERIOD),
         DER_PKEY_USAGE_PERIOD},
        {item_family<POLICY_MAPPING>("POLICY_MAPPING", POLICY_MAPPING_it, POLICY_MAPPING_new, POLICY_MAPPING_free),
         DER_POLICY_MAPPING},
        {item_family<POLICY_MAPPINGS>("POLICY_MAPPINGS", POLICY_MAPPINGS_it), DER_POLICY_MAPPINGS},
        {family<IPAddressRange>("IPAddressRange", IPAddressRange_it, IPAddressRange_new, IPAddressRange_free,
                                d2i_IPAddressRange, i2d_IPAddressRange),
         DER_IPAddressRange},
        {family<IPAddressOrRange>("IPAddressOrRange", IPAddressOrRange_it, IPAddressOrRange_new, IPAddressOrRange_free,
                                  d2i_IPAddressOrRange, i2d_IPAddressOrRange),
         DER_IPAddressOrRange},
        {family<IPAddressChoice>("IPAddressChoice", IPAddressChoice_it, IPAddressChoice_new, IPAddressChoice_free,
                                 d2i_IPAddressChoice, i2d_IPAddressChoice),
         DER_IPAddressChoice},
        {family<IPAddressFamily>("IPAddressFamily", IPAddressFamily_it, IPAddressFamily_new, IPAddressFamily_free,
                                 d2i_IPAddressFamily, i2d_IPAddressFamily),
         DER_IPAddressFamily},
        {family<ASRange>("ASRange", ASRange_it, ASRange_new, ASRange_free, d2i_ASRange, i2d_ASRange), DER_ASRange},
        {family<ASIdOrRange>("ASIdOrRange", ASIdOrRange_it, ASIdOrRange_new, ASIdOrRange_free, d2i_ASIdOrRange,
                             i2d_ASIdOrRange),
         DER_ASIdOrRange},
        {family<ASIdentifierChoice>("ASIdentifierChoice", ASIdentifierChoice_it, ASIdentifierChoice_new,
                                    ASIdentifierChoice_free, d2i_ASIdentifierChoice, i2d_ASIdentifierChoice),
         DER_ASIdentifierChoice},
        {family<ASIdentifiers>("ASIdentifiers", ASIdentifiers_it, ASIdentifiers_new, ASIdentifiers_free,
                               d2i_ASIdentifiers, i2d_ASIdentifiers),
         DER_ASIdentifiers},
    };
    for (const auto &[f, der] : all) {
        SCOPED_TRACE(f.name);
        // The item's own name must be the type name, which catches an item function that returns
        // the item of another record, even one with the same layout.
        EXPECT_STREQ(f.name, f.it()->sname);
        // exercise returns a std::string, so this compares text and not pointers.
        EXPECT_EQ(der, f.exercise(from_hex(der)));
    }
}

}  // namespace
