// The SubjectPublicKeyInfo, attribute and PKCS#8 PrivateKeyInfo records:
// the DER of GnuTLS's certtool and Botan read and written back byte for
// byte, records built by hand read by certtool, RFC 8410's OneAsymmetricKey
// with attributes and public key, hostile encodings refused, the record's
// context binding, and the private key wiped when a record goes.
#include "test/support/certtool.h"
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/released_blocks.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/x509.h>

#include "internal/x509.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;

// Free is a template argument, so the deleter has no state and each alias below is no larger than
// a raw pointer. unique_ptr skips the deleter for null, so a refused decode can be held in these
// types as well.
template <class T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using Pubkey = std::unique_ptr<X509_PUBKEY, Deleter<X509_PUBKEY, X509_PUBKEY_free>>;
using P8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using Attr = std::unique_ptr<X509_ATTRIBUTE, Deleter<X509_ATTRIBUTE, X509_ATTRIBUTE_free>>;

// A file that cannot be opened gives an empty vector and no error. The round-trip tests therefore
// check for emptiness first, so that a missing fixture shows up as such and not as a failed
// decode.
Bytes read_fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("spki_pkcs8/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last argument asks for the dotted numbers instead of a registered name, so the result can be
// compared with the OIDs in the tables. A failure gives an empty string, which equals none of
// them.
std::string oid_text(const ASN1_OBJECT *obj) {
    char buf[80];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 ? std::string(buf) : std::string();
}

// Given a null output pointer, the encoder allocates the buffer itself. It is copied into a vector
// and released through the library's allocator, where it came from. A failed encoding comes back
// empty, so comparing it with a fixture's bytes fails without a separate check.
template <class T>
Bytes der_of(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    if (n <= 0) {
        return {};
    }
    Bytes b(out, out + n);
    CRYPTO_mem_release(out, __FILE__, __LINE__);
    return b;
}

// With the default length the whole vector is decoded and the cursor must end exactly at its end,
// which catches a decoder that stops early. An explicit length is for truncated input: the caller
// expects null there, so the cursor is not checked.
Pubkey spki(const Bytes &der, long len = -1) {
    const unsigned char *p = der.data();
    Pubkey pub(d2i_X509_PUBKEY(nullptr, &p, len < 0 ? static_cast<long>(der.size()) : len));
    if (pub != nullptr && len < 0) {
        EXPECT_EQ(p, der.data() + der.size()) << "not all of it read";
    }
    return pub;
}

// Decodes the whole vector and, on success, checks that the cursor reached its end. A refused
// encoding returns null and leaves its errors queued for the caller.
P8 pkcs8(const Bytes &der) {
    const unsigned char *p = der.data();
    P8 p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (p8 != nullptr) {
        EXPECT_EQ(p, der.data() + der.size()) << "not all of it read";
    }
    return p8;
}

class X509Records : public kvrl_test::OpenerTest {
  protected:
    // Errors raised on purpose must not stay queued, because later tests look at the oldest entry
    // and would find this test's error instead of their own.
    void TearDown() override { ERR_clear_all(); }
};

// The key types as the two tools write them: the algorithm's object and
// the length of the key bits (0: not checked).
struct Fixture {
    // Prefix of two fixture files: "botan_rsa" stands for botan_rsa_spki.der and
    // botan_rsa_pkcs8.der.
    const char *name;
    const char *oid;
    int bits_len;
};
// The lengths follow from the key formats. An RSA key of 270 bytes is a SEQUENCE header of 4, a
// 2048-bit modulus of 4 + 257 and the exponent 65537 in 5. An uncompressed EC point is 1 + 2 * 32
// = 65 bytes for P-256 and 1 + 2 * 48 = 97 for P-384. A DSA key is a single INTEGER whose length
// depends on its value, so it is not checked.
constexpr Fixture kFixtures[] = {
    {"certtool_rsa", "1.2.840.113549.1.1.1", 270}, {"certtool_rsapss", "1.2.840.113549.1.1.10", 270},
    {"certtool_dsa", "1.2.840.10040.4.1", 0},      {"certtool_p256", "1.2.840.10045.2.1", 65},
    {"certtool_p384", "1.2.840.10045.2.1", 97},    {"certtool_ed25519", "1.3.101.112", 32},
    {"certtool_ed448", "1.3.101.113", 57},         {"botan_rsa", "1.2.840.113549.1.1.1", 270},
    {"botan_dsa", "1.2.840.10040.4.1", 0},         {"botan_p256", "1.2.840.10045.2.1", 65},
    {"botan_ed25519", "1.3.101.112", 32},
};

// Every public key reads into its two fields and writes back the same
// bytes, through the record and through its plain form; no strict prefix
// reads.
TEST_F(X509Records, PublicKeysOfBothToolsRoundTrip) {
    for (const Fixture &f : kFixtures) {
        SCOPED_TRACE(f.name);
        const Bytes der = read_fixture(std::string(f.name) + "_spki.der");
        ASSERT_FALSE(der.empty());
        Pubkey pub = spki(der);
        ASSERT_NE(pub, nullptr);
        ASN1_OBJECT *obj = nullptr;
        const unsigned char *bits = nullptr;
        int len = -1;
        X509_ALGOR *alg = nullptr;
        // The four results are borrowed from the record and stay valid only while pub holds it, so
        // none of them is freed here.
        EXPECT_EQ(1, X509_PUBKEY_get0_components(&obj, &bits, &len, &alg, pub.get()));
        EXPECT_EQ(f.oid, oid_text(obj));
        // The same pointer, not just an equal identifier: the object handed out is the one inside
        // the algorithm field.
        EXPECT_EQ(alg->algorithm, obj);
        if (f.bits_len != 0) {
            EXPECT_EQ(f.bits_len, len);
        }
        EXPECT_EQ(to_hex(der), to_hex(der_of(pub.get(), i2d_X509_PUBKEY)));

        // Decoding moves the cursor, so the second reader starts with a fresh one on the same
        // bytes.
        const unsigned char *p = der.data();
        X509_PUBKEY *plain = kvrl_d2i_x509_pubkey_plain(&p, static_cast<long>(der.size()), nullptr, nullptr);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(p, der.data() + der.size());
        const unsigned char *pbits = nullptr;
        int plen = -1;
        // Null stands for the outputs that are not wanted, here the object and the algorithm.
        X509_PUBKEY_get0_components(nullptr, &pbits, &plen, nullptr, plain);
        // The two records hold separate copies of the key bits, so contents are compared and not
        // pointers. This has to come before the plain record is freed, since pbits points into it.
        EXPECT_EQ(to_hex(bits, static_cast<size_t>(len)), to_hex(pbits, static_cast<size_t>(plen)));
        // The plain form has its own free function, which is why it is kept as a raw pointer and
        // not in a Pubkey.
        kvrl_x509_pubkey_internal_free(plain);

        // The cuts leave the tag alone, the tag with its first length byte, half of the record,
        // and all but the last byte. For the 44-byte Ed25519 record these are 1, 2, 22 and 43
        // bytes.
        for (long cut : {1L, 2L, static_cast<long>(der.size()) / 2, static_cast<long>(der.size()) - 1}) {
            EXPECT_EQ(spki(der, cut), nullptr) << cut;
        }
        ERR_clear_all();
    }
}

TEST_F(X509Records, PrivateKeysOfBothToolsRoundTrip) {
    for (const Fixture &f : kFixtures) {
        SCOPED_TRACE(f.name);
        const Bytes der = read_fixture(std::string(f.name) + "_pkcs8.der");
        ASSERT_FALSE(der.empty());
        P8 p8 = pkcs8(der);
        ASSERT_NE(p8, nullptr);
        const ASN1_OBJECT *obj = nullptr;
        const unsigned char *key = nullptr;
        int len = -1;
        const X509_ALGOR *alg = nullptr;
        EXPECT_EQ(1, PKCS8_pkey_get0(&obj, &key, &len, &alg, p8.get()));
        EXPECT_EQ(f.oid, oid_text(obj));
        EXPECT_GT(len, 0);
        // None of these files has the optional [0] field, and an absent field reads as null, not
        // as an empty stack.
        EXPECT_EQ(PKCS8_pkey_get0_attrs(p8.get()), nullptr);
        EXPECT_EQ(to_hex(der), to_hex(der_of(p8.get(), i2d_PKCS8_PRIV_KEY_INFO)));
    }
}

// Records built from their parts give the tools' bytes, and certtool reads
// them back unchanged.
TEST_F(X509Records, BuiltRecordsAreTheToolsBytes) {
    const Bytes spki_der = read_fixture("certtool_ed25519_spki.der");
    const Bytes p8_der = read_fixture("certtool_ed25519_pkcs8.der");
    // The offsets used below hold only for these exact sizes, so the sizes are checked before
    // anything is copied.
    ASSERT_EQ(44u, spki_der.size());
    ASSERT_EQ(48u, p8_der.size());

    Pubkey pub(X509_PUBKEY_new());
    ASSERT_NE(pub, nullptr);
    // The set0 calls take the buffer over and the record later releases it, so it must come from
    // the library's allocator and is not freed here.
    auto *bits = static_cast<unsigned char *>(CRYPTO_mem_alloc(32, __FILE__, __LINE__));
    // The key starts after 12 bytes: the outer header (2), the algorithm (7), the BIT STRING
    // header (2) and the count of unused bits (1). 12 + 32 gives the 44 bytes checked above.
    std::memcpy(bits, spki_der.data() + 12, 32);
    // V_ASN1_UNDEF leaves the algorithm's parameters out altogether, as RFC 8410 demands for
    // Ed25519. A NULL in their place would add two bytes and break the comparison.
    ASSERT_EQ(1, X509_PUBKEY_set0_components(pub.get(), OBJ_nid2obj(NID_ED25519), V_ASN1_UNDEF, nullptr, bits, 32));
    const Bytes built_spki = der_of(pub.get(), i2d_X509_PUBKEY);
    EXPECT_EQ(to_hex(spki_der), to_hex(built_spki));

    P8 p8(PKCS8_PRIV_KEY_INFO_new());
    ASSERT_NE(p8, nullptr);
    auto *key = static_cast<unsigned char *>(CRYPTO_mem_alloc(34, __FILE__, __LINE__));
    // The private key field starts after 14 bytes: the outer header (2), the version (3), the
    // algorithm (7) and the OCTET STRING header (2). Its 34 bytes are themselves an OCTET STRING,
    // 04 20 and the 32-byte seed, so the inner header has to be copied too.
    std::memcpy(key, p8_der.data() + 14, 34);
    ASSERT_EQ(1, PKCS8_pkey_set0(p8.get(), OBJ_nid2obj(NID_ED25519), 0, V_ASN1_UNDEF, nullptr, key, 34));
    const Bytes built_p8 = der_of(p8.get(), i2d_PKCS8_PRIV_KEY_INFO);
    EXPECT_EQ(to_hex(p8_der), to_hex(built_p8));

    // An empty result means that the tool is missing. That fails the test, so a machine without
    // certtool cannot pass it unnoticed.
    const std::optional<Bytes> back = kvrl_test::certtool_rewrites(built_p8, "-k");
    if (!back) {
        FAIL() << "certtool is not installed";
    }
    EXPECT_EQ(to_hex(built_p8), to_hex(*back));
    const std::optional<Bytes> pub_back = kvrl_test::certtool_rewrites(built_spki, "--pubkey-info");
    ASSERT_TRUE(pub_back);
    EXPECT_EQ(to_hex(built_spki), to_hex(*pub_back));
}

// RFC 8410 section 10.3: a version 2 key with an attribute and the public
// key.
TEST_F(X509Records, OneAsymmetricKeyWithAttributesAndPublicKey) {
    // The outer length 0x72 = 114 is the sum of the version (3), algorithm (7), private key (36),
    // attributes (33) and public key (35). The attributes are tagged a0 and the public key 81,
    // both implicitly: 81 21 00 is a BIT STRING of 33 content bytes with no unused bits.
    const Bytes der = from_hex(
        "3072020101300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842a01f301d06"
        "0a2a864886f70d01090914310f0c0d437572646c6520436861697273812100"
        "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1");
    P8 p8 = pkcs8(der);
    ASSERT_NE(p8, nullptr);
    const KOVREL_SK *attrs = PKCS8_pkey_get0_attrs(p8.get());
    ASSERT_NE(attrs, nullptr);
    ASSERT_EQ(1, KOVREL_sk_count(attrs));
    // The attribute still belongs to the record, so it gets no owner of its own here.
    auto *attr = static_cast<X509_ATTRIBUTE *>(KOVREL_sk_get(attrs, 0));
    EXPECT_EQ("1.2.840.113549.1.9.9.20", oid_text(X509_ATTRIBUTE_get0_object(attr)));
    ASSERT_EQ(1, X509_ATTRIBUTE_count(attr));
    const ASN1_TYPE *v = X509_ATTRIBUTE_get0_type(attr, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(V_ASN1_UTF8STRING, v->type);
    EXPECT_EQ("Curdle Chairs", std::string(reinterpret_cast<const char *>(v->value.utf8string->data),
                                           static_cast<size_t>(v->value.utf8string->length)));
    // Index 1 is one past the single value: out of range gives null.
    EXPECT_EQ(X509_ATTRIBUTE_get0_type(attr, 1), nullptr);
    EXPECT_EQ(to_hex(der), to_hex(der_of(p8.get(), i2d_PKCS8_PRIV_KEY_INFO)));

    // A second attribute of the same type is refused; another type is added
    // as a copy.
    EXPECT_EQ(0, PKCS8_pkey_add1_attr(p8.get(), attr));
    EXPECT_EQ(X509_R_DUPLICATE_ATTRIBUTE, kvrl_test::oldest_error().reason);
    // The refused call must leave the attribute intact, so its type is read once more.
    EXPECT_EQ("name=1.2.840.113549.1.9.9.20", "name=" + oid_text(attr->object));
    ERR_clear_all();
    // The attribute takes the new OCTET STRING over, so the string is not freed separately.
    Attr other(X509_ATTRIBUTE_create(NID_localKeyID, V_ASN1_OCTET_STRING, ASN1_OCTET_STRING_new()));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(1, PKCS8_pkey_add1_attr(p8.get(), other.get()));
    ASSERT_EQ(2, KOVREL_sk_count(PKCS8_pkey_get0_attrs(p8.get())));
    // The pointers must differ, because `other` and the record each free their own attribute.
    EXPECT_NE(KOVREL_sk_get(PKCS8_pkey_get0_attrs(p8.get()), 1), other.get());
}

// Encodings that must not read: wrong versions, a public key beside
// version 0, missing or extra fields, wrong tags.
TEST_F(X509Records, HostileEncodingsAreRefused) {
    // Each entry alters a well-formed Ed25519 record, and the enclosing lengths are adjusted to
    // match, so the refusal is due to the named defect. Adding the public key 81 03 00 01 02, for
    // example, raises the outer length from 0x2e = 46 to 0x33 = 51. The exception is "SPKI length
    // past the end", which announces 0x2b = 43 bytes where 42 follow. The pkcs8 flag picks the
    // decoder.
    const struct {
        const char *what;
        const char *hex;
        bool pkcs8;
    } cases[] = {
        {"PKCS#8 version 2",
         "302e020102300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842", true},
        {"PKCS#8 version -1",
         "302e0201ff300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842", true},
        {"PKCS#8 version 0 with a public key",
         "3033020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842810300"
         "0102",
         true},
        {"PKCS#8 without key", "300a020100300506032b6570", true},
        {"PKCS#8 key as BIT STRING",
         "302e020100300506032b657003220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842", true},
        {"PKCS#8 attributes explicitly tagged",
         "3034020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842a0043102"
         "0500",
         true},
        {"PKCS#8 as SET",
         "312e020100300506032b657004220420d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842", true},
        {"SPKI without key bits", "3007300506032b6570", false},
        {"SPKI key bits as OCTET STRING",
         "302a300506032b657004210019bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1", false},
        {"SPKI with a third field",
         "302d300506032b6570032100"
         "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1020100",
         false},
        {"SPKI algorithm not an identifier",
         "302c3007040500000000000321"
         "0019bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1",
         false},
        {"SPKI length past the end",
         "302b300506032b657003210019bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1", false},
        {"SPKI bit string with 8 unused bits",
         "302a300506032b657003210819bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1", false},
    };
    for (const auto &c : cases) {
        const Bytes der = from_hex(c.hex);
        const unsigned char *p = der.data();
        if (c.pkcs8) {
            P8 v(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
            EXPECT_EQ(v, nullptr) << c.what;
        } else {
            Pubkey v(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
            EXPECT_EQ(v, nullptr) << c.what;
        }
        // A refusal must also leave a reason in the queue. Clearing it after each case keeps one
        // case's error from satisfying the check of the next.
        EXPECT_NE(0u, ERR_peek_oldest_code()) << c.what;
        ERR_clear_all();
    }
}

// A record decoded into keeps its own context and query; one made by the
// codec takes the decode's; the key bits set by hand have no unused bits.
TEST_F(X509Records, ContextBindingAndKeyBits) {
    KVRL_LIB_CTX *ctx = KVRL_LIB_CTX_new();
    ASSERT_NE(ctx, nullptr);
    const Bytes der = read_fixture("botan_p256_spki.der");
    {
        Pubkey pub(X509_PUBKEY_new_ex(ctx, "provider=default"));
        ASSERT_NE(pub, nullptr);
        X509_PUBKEY *slot = pub.get();
        const unsigned char *p = der.data();
        // The decode fills the record that slot points to and returns that same pointer, so pub
        // remains its owner.
        ASSERT_EQ(slot, d2i_X509_PUBKEY(&slot, &p, static_cast<long>(der.size())));
        KVRL_LIB_CTX *got = nullptr;
        const char *q = nullptr;
        EXPECT_EQ(1, X509_PUBKEY_get0_libctx(&got, &q, pub.get()));
        EXPECT_EQ(ctx, got);
        EXPECT_STREQ("provider=default", q);
        EXPECT_EQ(to_hex(der), to_hex(der_of(pub.get(), i2d_X509_PUBKEY)));
        // A failed decode into the slot frees the record and clears it.
        const unsigned char *bad = der.data();
        EXPECT_EQ(nullptr, d2i_X509_PUBKEY(&slot, &bad, 10));
        // pub still holds the address of the freed record, so it has to let go of it without
        // freeing; otherwise its destructor would free the record a second time.
        EXPECT_EQ(nullptr, slot);
        (void)pub.release();
        ERR_clear_all();
    }
    {
        const unsigned char *p = der.data();
        // No record is passed in, so the codec makes one, and the context and query given here are
        // the ones it must carry.
        ASN1_VALUE *v = ASN1_item_d2i_ex(nullptr, &p, static_cast<long>(der.size()), X509_PUBKEY_it(), ctx, "fips=no");
        ASSERT_NE(v, nullptr);
        // The generic value is the record itself under another type, so pub can own it and free it
        // in the usual way.
        Pubkey pub(reinterpret_cast<X509_PUBKEY *>(v));
        KVRL_LIB_CTX *got = nullptr;
        const char *q = nullptr;
        X509_PUBKEY_get0_libctx(&got, &q, pub.get());
        EXPECT_EQ(ctx, got);
        EXPECT_STREQ("fips=no", q);
    }
    {
        // Set bits that the codec would otherwise write with unused bits
        // (the last byte ends in zeros).
        Pubkey pub(X509_PUBKEY_new());
        ASSERT_NE(pub, nullptr);
        auto *bits = static_cast<unsigned char *>(CRYPTO_mem_alloc(2, __FILE__, __LINE__));
        bits[0] = 0x12;
        bits[1] = 0x80;
        ASSERT_EQ(1, X509_PUBKEY_set0_components(pub.get(), OBJ_nid2obj(NID_X25519), V_ASN1_UNDEF, nullptr, bits, 2));
        // 0x80 ends in seven zero bits, which a minimal bit string would write as 03 03 07 12 80.
        // Key bits are whole bytes, so the count must be 00 as set: 03 03 00 12 80.
        EXPECT_EQ(
            "300c300506032b656e030300"
            "1280",
            to_hex(der_of(pub.get(), i2d_X509_PUBKEY)));
        // Without bytes only the algorithm changes.
        ASSERT_EQ(1, X509_PUBKEY_set0_components(pub.get(), OBJ_nid2obj(NID_X448), V_ASN1_NULL, nullptr, nullptr, 0));
        // The NULL parameter adds 05 00, so the algorithm grows from 5 to 7 bytes and the record
        // from 0x0c to 0x0e. The key bits 12 80 are kept.
        EXPECT_EQ(
            "300e300706032b656f0500030300"
            "1280",
            to_hex(der_of(pub.get(), i2d_X509_PUBKEY)));
    }
    // The context goes last: the records bound to it lived in the blocks above and are already
    // freed.
    KVRL_LIB_CTX_free(ctx);
}

// An attribute made from a NID carries one value and the DER of RFC 2985;
// a NID without identifier takes nothing over; the readers take null.
TEST_F(X509Records, AttributesAreMadeAndRead) {
    ASN1_STRING *name = ASN1_STRING_type_new(V_ASN1_BMPSTRING);
    // BMPString uses two bytes per character, high byte first. The text starts with a zero byte,
    // so its length of 4 must be given explicitly.
    ASSERT_EQ(1, ASN1_STRING_set1_data(name, "\0k\0v", 4));
    Attr attr(X509_ATTRIBUTE_create(NID_friendlyName, V_ASN1_BMPSTRING, name));
    ASSERT_NE(attr, nullptr);
    const Bytes der = der_of(attr.get(), i2d_X509_ATTRIBUTE);
    // 0x13 = 19 bytes of content: 11 for the identifier and 8 for the SET, which holds 1e 04 and
    // the four text bytes.
    EXPECT_EQ("301306092a864886f70d01091431061e04006b0076", to_hex(der));
    const unsigned char *p = der.data();
    Attr back(d2i_X509_ATTRIBUTE(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(1, X509_ATTRIBUTE_count(back.get()));
    Attr copy(X509_ATTRIBUTE_dup(back.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(to_hex(der), to_hex(der_of(copy.get(), i2d_X509_ATTRIBUTE)));

    ASN1_STRING *kept = ASN1_OCTET_STRING_new();
    // Both calls must leave `kept` with the caller. It is passed twice and freed once after the
    // loop, so a call that took it over would lead to a double free.
    for (int nid : {NID_UNDEF, 999999}) {
        Attr none(X509_ATTRIBUTE_create(nid, V_ASN1_OCTET_STRING, kept));
        EXPECT_EQ(nullptr, none) << nid;
    }
    ASN1_OCTET_STRING_free(kept);
    ERR_clear_all();

    EXPECT_EQ(0, X509_ATTRIBUTE_count(nullptr));
    EXPECT_EQ(nullptr, X509_ATTRIBUTE_get0_object(nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(nullptr, X509_ATTRIBUTE_get0_type(nullptr, 0));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), kvrl_test::oldest_error().reason);
}

// A freed PrivateKeyInfo leaves no key byte in its released blocks, and
// neither does the key that PKCS8_pkey_set0 replaces.
TEST(X509RecordsWipe, PrivateKeyIsWiped) {
    kvrl_test::Opener o(false);
    o.run([&] {
        // From here on the library's blocks go through the recording functions, which make the
        // contents of released blocks available to the search at the end.
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        const std::string marker = "PKCS8-PRIVATE-KEY-MARKER-0123456789";
        // Only blocks released from here on count, so earlier library work cannot influence the
        // result.
        kvrl_test::g_released.clear();
        {
            // The key OCTET STRING holds an OCTET STRING of the marker.
            Bytes der = from_hex("3031020100300506032b657004250423");
            ASSERT_EQ(0x23u, marker.size());
            der.insert(der.end(), marker.begin(), marker.end());
            P8 p8 = pkcs8(der);
            ASSERT_NE(p8, nullptr);
            auto *fresh = static_cast<unsigned char *>(CRYPTO_mem_alloc(marker.size(), __FILE__, __LINE__));
            std::memcpy(fresh, marker.data(), marker.size());
            // Makes the new key differ from the old one in its first byte only, so both still
            // share the text searched for at the end.
            fresh[0] = 'Q';
            // The record takes `fresh` over and drops the key it was decoded with. The new key is
            // released when p8 leaves this block.
            ASSERT_EQ(1, PKCS8_pkey_set0(p8.get(), OBJ_nid2obj(NID_ED25519), -1, V_ASN1_UNDEF, nullptr, fresh,
                                         static_cast<int>(marker.size())));
        }
        // The 24 characters from index 1 on, "KCS8-PRIVATE-KEY-MARKER-", occur in both the decoded
        // key and its replacement, so one search covers both releases.
        EXPECT_FALSE(kvrl_test::released_holds(marker.substr(1, 24)));
        // Without this check the search above would also pass if the hooks had recorded nothing.
        EXPECT_FALSE(kvrl_test::g_released.empty());
    });
}

}  // namespace
