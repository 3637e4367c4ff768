// The legacy key methods: the registry and its lookups, and for each key
// type its SubjectPublicKeyInfo and PKCS#8 forms (against RFC 8410's
// examples, Wycheproof's encodings, and GnuTLS's certtool and the Botan
// command line both ways), its printers, raw keys, controls, comparisons,
// copies and the move to and from a key management's parameter arrays.
#include "test/crypto/evp/ameth_support.h"

#include <kovrel/bio.h>
#include <kovrel/bn.h>
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "test/support/bio_sink.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ecx.h"
#include "internal/owned.h"
#include "internal/rsa.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace kvrl_ameth_test {
namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;

class Ameth : public kvrl_test::OpenerTest {
  protected:
    // Many tests read the oldest queued error right after an expected failure. An error left over
    // from an earlier test would be found first, so the queue is emptied between tests.
    void TearDown() override { ERR_clear_all(); }
};

// Spaces and line breaks are dropped first, so that the length handed to the decoder counts base64
// characters alone. The output buffer has one byte per character, more than the three bytes per
// four characters that decoding yields.
Bytes unbase64(const std::string &pem_body) {
    std::string b64;
    for (char c : pem_body) {
        if (c != '\n' && c != ' ') {
            b64 += c;
        }
    }
    Bytes out(b64.size());
    const int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(b64.data()), static_cast<int>(b64.size()));
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    // EVP_DecodeBlock keeps the padding's zero bytes.
    while (!b64.empty() && b64.back() == '=') {
        // One byte goes for each '=' at the end. A text of 60 characters with one '=' decodes to
        // 45 bytes, the last of them padding, so 44 remain. Left in place, that zero byte would
        // count as data after the DER structure.
        out.pop_back();
        b64.pop_back();
    }
    return out;
}

// Runs one of a method's print functions into a memory BIO and hands back the text. The print's
// own return value is not checked here; a caller that cares passes result, as the tests of the
// invalid-key lines do.
std::string printed(int (*print)(BIO *, const EVP_PKEY *, int, ASN1_PCTX *), const EVP_PKEY *pk, int indent,
                    int *result = nullptr) {
    BIO *mem = BIO_new(BIO_s_mem());
    const int r = print(mem, pk, indent, nullptr);
    if (result != nullptr) {
        *result = r;
    }
    std::string text = kvrl_test::mem_text(mem);
    BIO_free(mem);
    return text;
}

Json wycheproof(const std::string &file) { return Json::parse_file(kvrl_test::vector_path("wycheproof/" + file)); }

// ---- The registry --------------------------------------------------------

TEST_F(Ameth, RegistryFindsMethodsByIdThroughAliases) {
    // The ids cover direct hits, aliases and misses. 19 is found as 6 and 67 as 116, because the
    // lookup follows an alias to its base method; 70 and 113 find nothing, and neither do zero, a
    // negative id or a large unknown one.
    const struct {
        int id;
        int found;  // the id of the method found, 0 none
    } cases[] = {
        {6, 6},       {19, 6},      {28, 28},     {67, 116},    {70, 0}, {113, 0}, {116, 116}, {912, 912}, {920, 920},
        {1034, 1034}, {1035, 1035}, {1087, 1087}, {1088, 1088}, {5, 0},  {0, 0},   {-1, 0},    {99999, 0},
    };
    for (const auto &c : cases) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_by_type(c.id);
        // A miss is mapped to 0 so that it can stand in the same column as real ids. No registered
        // method can have the id 0, since the walk below starts from previous = 0 and demands a
        // strictly larger id.
        EXPECT_EQ(c.found, m != nullptr ? m->pkey_id : 0) << c.id;
    }
    // The table is in ascending order, aliases carry nothing but their base.
    const int count = kvrl_pkey_legacy_method_count();
    int previous = 0;
    for (int i = 0; i < count; ++i) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_at(i);
        ASSERT_NE(m, nullptr);
        // The comparison is strict, so it rejects a duplicate id as well as one out of order.
        EXPECT_LT(previous, m->pkey_id);
        previous = m->pkey_id;
        if (m->pkey_flags & KVRL_PKEY_LEGACY_ALIAS) {
            EXPECT_EQ(m->pem_str, nullptr);
            EXPECT_EQ(m->pub_decode, nullptr);
        } else {
            EXPECT_EQ(m->pkey_id, m->pkey_base_id);
        }
    }
    // Both ends are tested just outside the valid range of 0 to count - 1: an index out of range
    // gives null and not a neighbouring entry.
    EXPECT_EQ(kvrl_pkey_legacy_method_at(-1), nullptr);
    EXPECT_EQ(kvrl_pkey_legacy_method_at(count), nullptr);
}

// Every member reads PKCS#8 through one of the two private decodes: RSA,
// RSA-PSS, DH, DHX and DSA the plain one, EC and the four Edwards and
// Montgomery types the one in a library context; all of them read and
// write both records.
TEST_F(Ameth, EachMemberHasOnePrivateDecode) {
    const struct {
        int id;
        bool in_libctx;
    } cases[] = {{6, false},  {912, false}, {28, false},  {920, false}, {116, false},
                 {408, true}, {1034, true}, {1035, true}, {1087, true}, {1088, true}};
    for (const auto &c : cases) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_by_type(c.id);
        ASSERT_NE(m, nullptr) << c.id;
        // This line and the next are read together: with in_libctx true the _ex pointer must be
        // set and the plain one null, with false the reverse. A method that filled both, or
        // neither, would fail one of the two.
        EXPECT_EQ(c.in_libctx, m->priv_decode_ex != nullptr) << c.id;
        EXPECT_EQ(!c.in_libctx, m->priv_decode != nullptr) << c.id;
        EXPECT_NE(m->pub_decode, nullptr) << c.id;
        EXPECT_NE(m->pub_encode, nullptr) << c.id;
        EXPECT_NE(m->priv_encode, nullptr) << c.id;
    }
}

TEST_F(Ameth, RegistryFindsMethodsByName) {
    // The match ignores case and covers the whole given length. "RSA-PSS" with length 3 is
    // compared as "RSA" and finds 6, and "DSAX" with length 3 finds 116. A mere beginning such as
    // "ED" or "RSA-" finds nothing, although longer names start that way.
    const struct {
        const char *name;
        int len;
        int found;
    } cases[] = {
        // A length of -1 alone stands for the text's length.
        {"RSA", -1, 6},   {"rsa-pss", -1, 912}, {"RSA-PSS", 3, 6},  {"DH", -1, 28},        {"x9.42 dh", -1, 920},
        {"DSA", -1, 116}, {"X25519", -1, 1034}, {"x448", -1, 1035}, {"ED25519", -1, 1087}, {"Ed448", -1, 1088},
        {"RSA-", -1, 0},  {"", -1, 0},          {"DSAX", 3, 116},   {"ED", -1, 0},         {"RSA", -2, 0},
    };
    for (const auto &c : cases) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_by_name(c.name, c.len);
        EXPECT_EQ(c.found, m != nullptr ? m->pkey_id : 0) << c.name << " " << c.len;
    }
    // With a length of -1 the name would have to be measured, so a null name must be turned away
    // before that happens.
    EXPECT_EQ(kvrl_pkey_legacy_method_by_name(nullptr, -1), nullptr);
}

TEST_F(Ameth, MethodInformation) {
    // The table holds base methods and no aliases, which is why the loop can expect the base id to
    // equal the id itself.
    const struct {
        int id;
        int flags;
        const char *pem;
        const char *info;
    } cases[] = {
        {6, 4, "RSA", "Kovrel RSA method"},
        {28, 0, "DH", "Kovrel PKCS#3 DH method"},
        {116, 0, "DSA", "Kovrel DSA method"},
        {912, 4, "RSA-PSS", "Kovrel RSA-PSS method"},
        {920, 0, "X9.42 DH", "Kovrel X9.42 DH method"},
        {1034, 0, "X25519", "Kovrel X25519 algorithm"},
        {1035, 0, "X448", "Kovrel X448 algorithm"},
        {1087, 0, "ED25519", "Kovrel ED25519 algorithm"},
        {1088, 0, "ED448", "Kovrel ED448 algorithm"},
    };
    for (const auto &c : cases) {
        // flags starts at -1 because 0 is an expected answer for most rows; a call that never
        // wrote it would otherwise pass.
        int id = 0, base = 0, flags = -1;
        const char *info = nullptr;
        const char *pem = nullptr;
        ASSERT_EQ(1,
                  kvrl_pkey_legacy_method_info(&id, &base, &flags, &info, &pem, kvrl_pkey_legacy_method_by_type(c.id)));
        EXPECT_EQ(c.id, id);
        EXPECT_EQ(c.id, base);
        EXPECT_EQ(c.flags, flags) << c.id;
        EXPECT_STREQ(c.pem, pem);
        EXPECT_STREQ(c.info, info);
    }
    int base = 0;
    // Outputs passed as null are skipped, so a caller can ask for a single value. Index 1 is the
    // entry after 6 in ascending order, the alias 19, and its base comes back as 6.
    ASSERT_EQ(1,
              kvrl_pkey_legacy_method_info(nullptr, &base, nullptr, nullptr, nullptr, kvrl_pkey_legacy_method_at(1)));
    EXPECT_EQ(6, base);  // 19 stands for RSA
    // Without a method there is nothing to report, and the call answers 0.
    EXPECT_EQ(0, kvrl_pkey_legacy_method_info(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// ---- X25519, X448, Ed25519, Ed448 ----------------------------------------

struct EcxCase {
    int id;
    // Length in bytes of the raw public key and of the raw private key, which are equal for these
    // four types.
    size_t keylen;
    // For the two signing types size is the signature's length, twice the key length (2 * 32 = 64,
    // 2 * 57 = 114); for X25519 and X448 it is the key length itself. bits and security_bits are
    // what the method reports, not values worked out from keylen.
    int size, bits, security_bits;
    const char *long_name;
};
constexpr EcxCase kEcx[] = {
    {1034, 32, 32, 253, 128, "X25519"},
    {1035, 56, 56, 448, 224, "X448"},
    {1087, 32, 64, 253, 128, "ED25519"},
    {1088, 57, 114, 456, 224, "ED448"},
};

// Makes a fresh key pair of the given type. After the attach the key is not released here, since
// the returned object holds it from then on. The checks are EXPECT and not ASSERT because a gtest
// ASSERT cannot be used in a function that returns a value.
Key ecx_generated(int id) {
    Key pk(EVP_PKEY_new());
    ECX_KEY *key = kvrl_ecx_key_op(nullptr, nullptr, 0, id, KVRL_ECX_KEY_OP_KEYGEN, nullptr, nullptr);
    EXPECT_NE(key, nullptr);
    EXPECT_EQ(1, EVP_PKEY_attach_legacy_key(pk.get(), id, key));
    return pk;
}

// The cast is unchecked, so the caller must pass a key object of one of the four types above. The
// pointer is borrowed from pk, must not outlive it, and is null for a typed object that has no key
// yet.
const ECX_KEY *ecx(const EVP_PKEY *pk) { return static_cast<const ECX_KEY *>(pk->legacy_key); }

// Every type's SubjectPublicKeyInfo carries no parameter (RFC 8410 section
// 3) and its PKCS#8 key an OCTET STRING; both read back into the same key.
TEST_F(Ameth, EcxKeysRoundTripThroughBothStructures) {
    // The expected DER is put together by hand from the key's raw bytes, so an encoder and a
    // decoder that shared the same mistake would not hide it from each other.
    for (const EcxCase &c : kEcx) {
        Key pk = ecx_generated(c.id);
        const Bytes spki = encode_spki(pk.get());
        const Bytes p8 = encode_pkcs8(pk.get());
        ASSERT_FALSE(spki.empty()) << c.id;
        ASSERT_FALSE(p8.empty()) << c.id;
        // 30 len 30 05 06 03 2b 65 xx 03 len 00 key
        const Bytes oid = from_hex(c.id == 1034   ? "2b656e"
                                   : c.id == 1035 ? "2b656f"
                                   : c.id == 1087 ? "2b6570"
                                                  : "2b6571");
        // The SEQUENCE has length 5, just the OBJECT IDENTIFIER (tag, length and three bytes). A
        // NULL parameter would make it 7.
        const Bytes algor = cat({Bytes{0x30, 0x05, 0x06, 0x03}, oid});
        // The zero byte in front of the key is the BIT STRING's count of unused bits. For X25519
        // the parts are 7 bytes of algorithm and 2 + 1 + 32 = 35 bytes of BIT STRING, so 42 inside
        // the outer SEQUENCE and 44 in all.
        EXPECT_EQ(to_hex(spki),
                  to_hex(tlv(0x30, cat({algor, tlv(0x03, cat({Bytes{0}, Bytes(ecx(pk.get())->pubkey,
                                                                              ecx(pk.get())->pubkey + c.keylen)}))}))));
        // The version INTEGER 0 comes first. The two OCTET STRINGs are nested: the outer one is
        // PKCS#8's private key field, the inner one is RFC 8410's own wrapping of the key. For
        // X25519 that makes 3 + 7 + 36 = 46 bytes inside the outer SEQUENCE.
        EXPECT_EQ(to_hex(p8), to_hex(tlv(0x30, cat({Bytes{2, 1, 0}, algor,
                                                    tlv(0x04, tlv(0x04, Bytes(ecx(pk.get())->privkey,
                                                                              ecx(pk.get())->privkey + c.keylen)))}))));
        Key pub = decode_spki(spki);
        Key priv = decode_pkcs8(p8);
        ASSERT_TRUE(pub && priv) << c.id;
        EXPECT_EQ(c.id, EVP_PKEY_get_type_id(pub.get()));
        EXPECT_EQ(1, pk->legacy_meth->pub_cmp(pk.get(), pub.get()));
        // The PKCS#8 bytes checked above hold no public key, so this comparison succeeds only if
        // decoding worked the public half out from the private one. The SPKI comparison below
        // depends on the same step.
        EXPECT_EQ(1, pk->legacy_meth->pub_cmp(pk.get(), priv.get()));
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(priv.get())));
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki(priv.get())));
        // A public key alone has no PKCS#8 form.
        EXPECT_TRUE(encode_pkcs8(pub.get()).empty());
        EXPECT_EQ(kvrl_test::oldest_error().reason, EC_R_INVALID_PRIVATE_KEY);
        // The queue is read again further down for the empty key. Without this clear the oldest
        // error there would still be the one from the failed PKCS#8 encoding.
        ERR_clear_all();
        EXPECT_EQ(c.size, pk->legacy_meth->pkey_size(pk.get()));
        EXPECT_EQ(c.bits, pk->legacy_meth->pkey_bits(pk.get()));
        EXPECT_EQ(c.security_bits, pk->legacy_meth->pkey_security_bits(pk.get()));
        EXPECT_EQ(1, pk->legacy_meth->param_cmp(pk.get(), pub.get()));
        EXPECT_EQ(1u, pk->legacy_meth->dirty_cnt(pk.get()));
        // A different key compares unequal; a missing one cannot compare.
        Key other = ecx_generated(c.id);
        // pub_cmp has three answers in this test: 1 for equal keys, 0 for different ones and -2
        // when one side has no key. A caller that tests for non-zero would take the last for a
        // match.
        EXPECT_EQ(0, pk->legacy_meth->pub_cmp(pk.get(), other.get()));
        Key empty(EVP_PKEY_new());
        // Setting the type gives the object its method table but no key, which is the state the
        // next checks need.
        ASSERT_EQ(1, EVP_PKEY_set_type_id(empty.get(), c.id));
        EXPECT_EQ(-2, pk->legacy_meth->pub_cmp(pk.get(), empty.get()));
        EXPECT_TRUE(encode_spki(empty.get()).empty());
        EXPECT_EQ(kvrl_test::oldest_error().reason, EC_R_INVALID_KEY);
        ERR_clear_all();
    }
}

// A parameter of any kind, a wrong length or a wrong algorithm is refused.
TEST_F(Ameth, EcxDecodingRefusesMalformedStructures) {
    const Bytes pub(32, 9);
    // The well-formed record is decoded first. The altered records keep its layout and change one
    // thing, so a refusal can be put down to that change.
    const Bytes good = tlv(0x30, cat({from_hex("300506032b656e"), tlv(0x03, cat({Bytes{0}, pub}))}));
    EXPECT_NE(decode_spki(good), nullptr);
    // The algorithm now ends in 05 00, a NULL, and its length byte grows from 5 to 7. The DER is
    // well formed; it is the presence of a parameter that must be refused.
    const Bytes with_null = tlv(0x30, cat({from_hex("300706032b656e0500"), tlv(0x03, cat({Bytes{0}, pub}))}));
    EXPECT_EQ(decode_spki(with_null), nullptr);
    // 31 key bytes where X25519 has 32. tlv computes the lengths anew, so the structure is
    // consistent and only the key size is wrong.
    const Bytes short_key = tlv(0x30, cat({from_hex("300506032b656e"), tlv(0x03, cat({Bytes{0}, Bytes(31, 9)}))}));
    EXPECT_EQ(decode_spki(short_key), nullptr);
    // The private key without its inner OCTET STRING.
    const Bytes bare = tlv(0x30, cat({Bytes{2, 1, 0}, from_hex("300506032b6570"), tlv(0x04, Bytes(32, 1))}));
    // Here the private key field holds 32 bytes of 01 directly. Read as DER they begin with tag
    // 01, where the decoder needs the OCTET STRING tag 04.
    EXPECT_EQ(decode_pkcs8(bare), nullptr);
    ERR_clear_all();
    // A private key whose algorithm names another type than the key object's
    // (an Ed25519 key read by the X448 method would be read 56 bytes long).
    for (const EcxCase &c : kEcx) {
        // With four types and equal pairs skipped, twelve mismatched pairs are tried, so both
        // directions are covered: a longer key than the object's type expects, and a shorter one.
        for (const EcxCase &other : kEcx) {
            if (other.id == c.id) {
                continue;
            }
            Key pk = ecx_generated(other.id);
            const Algor alg(X509_ALGOR_new());
            ASSERT_EQ(1, X509_ALGOR_set0(alg.get(), OBJ_nid2obj(other.id), V_ASN1_UNDEF, nullptr));
            // Algorithm and key bytes agree with one another, and only the type of the receiving
            // object differs. The decode function is called directly because decode_pkcs8 takes
            // nothing but the DER, with no key object to mismatch.
            const Bytes inner = tlv(0x04, Bytes(ecx(pk.get())->privkey, ecx(pk.get())->privkey + other.keylen));
            Key wrong(EVP_PKEY_new());
            ASSERT_EQ(1, EVP_PKEY_set_type_id(wrong.get(), c.id));
            EXPECT_EQ(0, priv_decode_of(wrong.get(), alg.get(), inner.data(), static_cast<int>(inner.size())))
                << c.id << " " << other.id;
            // A refused decode must leave the object as it was, without a partly built key
            // attached.
            EXPECT_EQ(wrong->legacy_key, nullptr);
            EXPECT_EQ(kvrl_test::oldest_error().reason, EC_R_INVALID_ENCODING);
            ERR_clear_all();
        }
    }
}

// RFC 8410 section 10: the Ed25519 public key (10.1), the private key
// (10.3) and its OneAsymmetricKey form with attribute and public key; the
// X25519 key of the certificate in 10.2 (RFC 7748's Alice).
TEST_F(Ameth, Rfc8410Examples) {
    const Bytes pub_der = unbase64("MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=");
    const Bytes priv_der = unbase64("MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC");
    const Bytes one_asym = unbase64(
        "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC"
        "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB"
        "Z9w7lshQhqowtrbLDFw4rXAxZuE=");
    const std::string pub_hex = "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";
    Key pub = decode_spki(pub_der);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(1087, EVP_PKEY_get_type_id(pub.get()));
    EXPECT_EQ(pub_hex, to_hex(ecx(pub.get())->pubkey, 32));
    EXPECT_EQ(to_hex(pub_der), to_hex(encode_spki(pub.get())));
    // Both forms must give the same key. Writing it back gives the short form either way: the
    // attribute and the public key of the longer record are not kept, which is why one expected
    // encoding serves both.
    for (const Bytes *der : {&priv_der, &one_asym}) {
        Key priv = decode_pkcs8(*der);
        ASSERT_NE(priv, nullptr);
        EXPECT_EQ("d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842",
                  to_hex(ecx(priv.get())->privkey, 32));
        EXPECT_EQ(pub_hex, to_hex(ecx(priv.get())->pubkey, 32));
        EXPECT_EQ(to_hex(priv_der), to_hex(encode_pkcs8(priv.get())));
    }
    const std::string alice = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
    // The certificate itself is not parsed; the record is assembled from the key's hex and the
    // X25519 algorithm, and has to survive decoding and encoding unchanged.
    const Bytes x_spki = tlv(0x30, cat({from_hex("300506032b656e"), tlv(0x03, cat({Bytes{0}, from_hex(alice)}))}));
    Key x = decode_spki(x_spki);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(1034, EVP_PKEY_get_type_id(x.get()));
    EXPECT_EQ(to_hex(x_spki), to_hex(encode_spki(x.get())));
}

// Wycheproof's X25519 and X448 keys in their DER structures: every valid
// pair decodes and agrees on the secret; the malformed ones are refused;
// an all-zero secret fails.
TEST_F(Ameth, WycheproofXdhAsn) {
    for (const char *file : {"x25519_asn_test.json", "x448_asn_test.json"}) {
        const Json doc = wycheproof(file);
        int checked = 0;
        for (const Json &group : doc["testGroups"].array()) {
            for (const Json &t : group["tests"].array()) {
                const std::string label = std::string(file) + " " + std::to_string(t["tcId"].integer());
                // The results are not asserted, since many of these records are malformed on
                // purpose. A failed decode leaves shared empty, and the verdict is taken below
                // from the vector's own result field.
                Key priv = decode_pkcs8(t.hex("private"));
                Key pub = decode_spki(t.hex("public"));
                bool zero = false;
                for (const Json &f : t["flags"].array()) {
                    zero = zero || f.str() == "ZeroSharedSecret";
                }
                std::string shared;
                // The vectors may pair keys of different types. Such a pair is not passed to the
                // computation and counts as refused, with shared left empty.
                if (priv && pub && EVP_PKEY_get_type_id(priv.get()) == EVP_PKEY_get_type_id(pub.get())) {
                    // 56 bytes is the longer of the two secrets, X448's; X25519 fills 32. The
                    // computation is told the buffer's size and reports the length it wrote, which
                    // is what goes into the hex text.
                    unsigned char secret[56];
                    size_t len = 0;
                    const size_t keylen = ecx(priv.get())->keylen;
                    // The peer's public key comes first and our private key second. A return of 0,
                    // as for an all-zero secret, leaves shared empty.
                    if (kvrl_ecx_compute_key(ecx(pub.get()), ecx(priv.get()), keylen, secret, &len, sizeof secret)) {
                        shared = to_hex(secret, len);
                    }
                }
                ERR_clear_all();
                const std::string result = t["result"].str();
                // Three cases remain: a valid vector must give its secret; an invalid one, or one
                // flagged as a zero secret, must give none; any other may be refused, but if a
                // secret does come out it has to be the right one.
                if (result == "valid") {
                    EXPECT_EQ(t["shared"].str(), shared) << label;
                } else if (result == "invalid" || zero) {
                    EXPECT_EQ("", shared) << label;
                } else if (!shared.empty()) {
                    EXPECT_EQ(t["shared"].str(), shared) << label;
                }
                ++checked;
            }
        }
        // The count guards the loop itself: a file whose groups were not walked fully would
        // otherwise pass without having tested anything.
        EXPECT_EQ(doc["numberOfTests"].integer(), checked) << file;
    }
}

TEST_F(Ameth, EcxPrintersWriteTheirText) {
    const Bytes priv_der = unbase64("MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC");
    Key pk = decode_pkcs8(priv_der);
    ASSERT_NE(pk, nullptr);
    const auto *m = pk->legacy_meth;
    // With an indent of 2 the title and labels start at column 2 and the key bytes four columns
    // further in. Sixteen bytes go on a line, and a colon ends a line when more bytes follow, so
    // 32 bytes take two lines.
    EXPECT_EQ(
        "  ED25519 Private-Key:\n"
        "  priv:\n"
        "      d4:ee:72:db:f9:13:58:4a:d5:b6:d8:f1:f7:69:f8:ad:\n"
        "      3a:fe:7c:28:cb:f1:d4:fb:e0:97:a8:8f:44:75:58:42\n"
        "  pub:\n"
        "      19:bf:44:09:69:84:cd:fe:85:41:ba:c1:67:dc:3b:96:\n"
        "      c8:50:86:aa:30:b6:b6:cb:0c:5c:38:ad:70:31:66:e1\n",
        printed(m->priv_print, pk.get(), 2));
    // The same key pair goes to the public printer, which must show the public half and nothing of
    // the private one.
    EXPECT_EQ(
        "ED25519 Public-Key:\n"
        "pub:\n"
        "    19:bf:44:09:69:84:cd:fe:85:41:ba:c1:67:dc:3b:96:\n"
        "    c8:50:86:aa:30:b6:b6:cb:0c:5c:38:ad:70:31:66:e1\n",
        printed(m->pub_print, pk.get(), 0));
    // A public key printed as private: the invalid line, and success.
    Key pub = decode_spki(encode_spki(pk.get()));
    int r = 0;
    // With an indent of 1 the text starts with a single space, so the invalid line is indented
    // like a title would be. r is set to 0 before the call so that the 1 checked next must come
    // from the print.
    EXPECT_EQ(" <INVALID PRIVATE KEY>\n", printed(m->priv_print, pub.get(), 1, &r));
    EXPECT_EQ(1, r);
    Key empty(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(empty.get(), 1088));
    EXPECT_EQ("<INVALID PUBLIC KEY>\n", printed(empty->legacy_meth->pub_print, empty.get(), 0, &r));
    EXPECT_EQ(1, r);
    // A failed write fails the print.
    for (int accept = 0; accept < 4; ++accept) {
        kvrl_test::BioSink sink(accept);
        EXPECT_EQ(0, m->priv_print(sink.bio(), pk.get(), 0, nullptr)) << accept;
    }
}

TEST_F(Ameth, EcxRawKeysAndControls) {
    for (const EcxCase &c : kEcx) {
        Key pk = ecx_generated(c.id);
        const auto *m = pk->legacy_meth;
        size_t len = 0;
        // A null buffer asks for the length alone.
        ASSERT_EQ(1, m->get_pub_key(pk.get(), nullptr, &len));
        EXPECT_EQ(c.keylen, len);
        // Three spare bytes make the capacity differ from the key length. The call must then
        // overwrite len with the bytes really written, 32 and not 35 for X25519.
        Bytes pub(c.keylen + 3);
        len = pub.size();
        ASSERT_EQ(1, m->get_pub_key(pk.get(), pub.data(), &len));
        EXPECT_EQ(c.keylen, len);
        len = c.keylen - 1;
        EXPECT_EQ(0, m->get_pub_key(pk.get(), pub.data(), &len));  // too small
        Bytes priv(c.keylen);
        len = priv.size();
        ASSERT_EQ(1, m->get_priv_key(pk.get(), priv.data(), &len));
        // A key made from the raw private key has the same public key.
        Key raw(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(raw.get(), c.id));
        // Setting the private key also has to produce the public one, or the comparison that
        // follows would find nothing to compare.
        ASSERT_EQ(1, m->set_priv_key(raw.get(), priv.data(), priv.size()));
        EXPECT_EQ(1, m->pub_cmp(pk.get(), raw.get()));
        Key pubonly(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(pubonly.get(), c.id));
        ASSERT_EQ(1, m->set_pub_key(pubonly.get(), pub.data(), c.keylen));
        EXPECT_EQ(1, m->pub_cmp(pk.get(), pubonly.get()));
        len = 0;
        // A length query succeeds even on a key that has no private half, because the length
        // depends on the type alone. Only the attempt to read the bytes, just below, fails.
        EXPECT_EQ(1, m->get_priv_key(pubonly.get(), nullptr, &len));
        EXPECT_EQ(c.keylen, len);
        len = priv.size();
        EXPECT_EQ(0, m->get_priv_key(pubonly.get(), priv.data(), &len));
        // One byte too many is refused, not cut off. The three spare bytes in pub mean that the
        // stated length still lies inside the buffer.
        EXPECT_EQ(0, m->set_pub_key(pubonly.get(), pub.data(), c.keylen + 1));
        ERR_clear_all();

        // The value starts at -1 so that the 0 expected for the signing types is known to have
        // been written.
        int md = -1;
        const bool signing = c.id == 1087 || c.id == 1088;
        // A return of 2 means the digest reported is mandatory, and here that digest is 0, none:
        // Ed25519 and Ed448 take the message itself. X25519 and X448 do not sign, so the control
        // is unsupported and answers -2.
        EXPECT_EQ(signing ? 2 : -2, m->pkey_ctrl(pk.get(), EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, &md)) << c.id;
        if (signing) {
            EXPECT_EQ(0, md);
            EXPECT_NE(m->item_sign, nullptr);
            EXPECT_NE(m->item_verify, nullptr);
            // What follows is about TLS key shares, which belong to the two key exchange types.
            continue;
        }
        EXPECT_EQ(m->item_sign, nullptr);
        unsigned char *share = nullptr;
        // The control returns the share's length and allocates the bytes, so the caller has to
        // free them with KOVREL_free. That may be done as soon as the peer object has been set
        // from them.
        ASSERT_EQ(static_cast<int>(c.keylen), m->pkey_ctrl(pk.get(), EVP_PKEY_CTRL_GET1_TLS_ENCPT, 0, &share));
        Key peer(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(peer.get(), c.id));
        ASSERT_EQ(1, m->pkey_ctrl(peer.get(), EVP_PKEY_CTRL_SET1_TLS_ENCPT, static_cast<long>(c.keylen), share));
        KOVREL_free(share);
        EXPECT_EQ(1, m->pub_cmp(pk.get(), peer.get()));
        // Three bytes are no share for either type, so the length must be checked before the bytes
        // are taken as a key.
        EXPECT_EQ(0, m->pkey_ctrl(peer.get(), EVP_PKEY_CTRL_SET1_TLS_ENCPT, 3, pub.data()));
        ERR_clear_all();
    }
}

// Ed448 signature identifiers carry no parameter, not even NULL.
TEST_F(Ameth, EcdItemVerifyRefusesParameters) {
    Key pk = ecx_generated(1088);
    Algor with_null(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(with_null.get(), OBJ_nid2obj(1088), V_ASN1_NULL, nullptr));
    // The context, item, data and signature are all null, so the algorithm has to be examined and
    // refused before any of them is used. Moving that check later would make this call reach for a
    // null pointer.
    EXPECT_EQ(0, pk->legacy_meth->item_verify(nullptr, nullptr, nullptr, with_null.get(), nullptr, pk.get()));
    EXPECT_EQ(kvrl_test::oldest_error().reason, EC_R_INVALID_ENCODING);
    ERR_clear_all();
    Algor other(X509_ALGOR_new());
    // The second refusal has no parameter to blame: here the identifier names another algorithm
    // than the key's.
    ASSERT_EQ(1, X509_ALGOR_set0(other.get(), OBJ_nid2obj(6), V_ASN1_UNDEF, nullptr));
    EXPECT_EQ(0, pk->legacy_meth->item_verify(nullptr, nullptr, nullptr, other.get(), nullptr, pk.get()));
}

// An importer that keeps the array it is given.
struct Captured {
    // The start value -1 is not a selection that the exports tested here give, so a callback that
    // never ran is noticed.
    int selection = -1;
    // Integer values, as DSA and DH export them, are kept as hex text; octet strings, as the ECX
    // types export them, go to raw_pub and raw_priv. What was not in the array stays empty, and
    // the public-only test relies on that.
    std::string pub, priv;
    Bytes raw_pub, raw_priv;
};
// Takes a value as an octet string if it is one, and otherwise as an integer. One importer can
// thus serve both families of keys. It returns 1 whatever it finds, so the success of the export
// itself is what a test sees.
int capture(void *arg, int selection, const KVRL_PARAM params[]) {
    auto *c = static_cast<Captured *>(arg);
    c->selection = selection;
    for (const char *name : {"pub", "priv"}) {
        const KVRL_PARAM *p = KVRL_PARAM_find_const(params, name);
        if (p == nullptr) {
            continue;
        }
        const void *data = nullptr;
        size_t len = 0;
        if (KVRL_PARAM_get_octet_string_ptr(p, &data, &len)) {
            Bytes &out = std::strcmp(name, "pub") == 0 ? c->raw_pub : c->raw_priv;
            // The pointer refers to the exporter's data, so the bytes are copied while the
            // callback is still running.
            out.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
        } else {
            // Starting from null makes the call allocate the number, which is why it is freed here
            // along with the hex text.
            BIGNUM *bn = nullptr;
            EXPECT_EQ(1, KVRL_PARAM_get_BN(p, &bn));
            char *hex = BN_bn2hex(bn);
            (std::strcmp(name, "pub") == 0 ? c->pub : c->priv) = hex;
            KOVREL_free(hex);
            BN_free(bn);
        }
    }
    return 1;
}

// An importer that hands the array to a method's import into a target key
// object, as a key management's export does for a downgrade.
struct Importing {
    const EVP_PKEY_LEGACY_ASN1_METHOD *method;
    // Only the pkey field is filled in before use; it points at the key object that the import is
    // to fill and does not own it.
    EVP_PKEY_CTX ctx{};
};
// The selection is ignored: the method's import has just the array to go by, and must tell from
// its contents whether a private key is there.
int import_into(void *arg, int, const KVRL_PARAM params[]) {
    auto *in = static_cast<Importing *>(arg);
    return in->method->import_from(params, &in->ctx);
}

// The key a method's export gives, imported by the same method.
Key exported_and_imported(const EVP_PKEY *pk) {
    // The target starts without a type. The import has to set both the type and the key, which the
    // callers check by asking for the type id or by encoding the result again.
    Key target(EVP_PKEY_new());
    Importing in{pk->legacy_meth};
    in.ctx.pkey = target.get();
    EXPECT_EQ(1, pk->legacy_meth->export_to(pk, &in, import_into, nullptr, nullptr));
    return target;
}

TEST_F(Ameth, EcxExportCopy) {
    for (const EcxCase &c : kEcx) {
        Key pk = ecx_generated(c.id);
        Captured got;
        ASSERT_EQ(1, pk->legacy_meth->export_to(pk.get(), &got, capture, nullptr, nullptr));
        // The selection is a set of bits: 1 for the private key and 2 for the public one. A pair
        // gives 3, and the key read from a SubjectPublicKeyInfo further down gives 2.
        EXPECT_EQ(3, got.selection);
        EXPECT_EQ(to_hex(ecx(pk.get())->pubkey, c.keylen), to_hex(got.raw_pub));
        EXPECT_EQ(to_hex(ecx(pk.get())->privkey, c.keylen), to_hex(got.raw_priv));
        Key imported = exported_and_imported(pk.get());
        EXPECT_EQ(c.id, EVP_PKEY_get_type_id(imported.get()));
        EXPECT_EQ(to_hex(encode_pkcs8(pk.get())), to_hex(encode_pkcs8(imported.get())));
        Key dup(EVP_PKEY_new());
        ASSERT_EQ(1, pk->legacy_meth->copy(dup.get(), pk.get()));
        EXPECT_EQ(c.id, EVP_PKEY_get_type_id(dup.get()));
        // The copy must have a key object of its own. A shared one would encode to the same bytes
        // and pass the next check, yet a change to one key would show in the other.
        EXPECT_NE(dup->legacy_key, pk->legacy_key);
        EXPECT_EQ(to_hex(encode_pkcs8(pk.get())), to_hex(encode_pkcs8(dup.get())));
        Key pub = decode_spki(encode_spki(pk.get()));
        Captured pub_got;
        ASSERT_EQ(1, pub->legacy_meth->export_to(pub.get(), &pub_got, capture, nullptr, nullptr));
        EXPECT_EQ(2, pub_got.selection);
        EXPECT_TRUE(pub_got.raw_priv.empty());
    }
}

// A typed key object without a key: every member's operations answer
// without one (no key, no encoding) rather than reach for it.
TEST_F(Ameth, EmptyKeyObjectsAnswerWithoutAKey) {
    for (int i = 0; i < kvrl_pkey_legacy_method_count(); ++i) {
        const EVP_PKEY_LEGACY_ASN1_METHOD *m = kvrl_pkey_legacy_method_at(i);
        // Aliases are passed over because they carry no functions of their own, and the calls
        // below would go through null pointers.
        if (m->pkey_flags & KVRL_PKEY_LEGACY_ALIAS) {
            continue;
        }
        Key pk(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(pk.get(), m->pkey_id));
        EXPECT_TRUE(encode_spki(pk.get()).empty()) << m->pkey_id;
        EXPECT_TRUE(encode_pkcs8(pk.get()).empty()) << m->pkey_id;
        // The printers differ in what they write for a missing key, so neither text nor result is
        // checked. The requirement is that they return without following the null key pointer; a
        // print function that a method lacks is skipped.
        for (auto print : {m->pub_print, m->priv_print, m->param_print}) {
            if (print != nullptr) {
                (void)printed(print, pk.get(), 0);
            }
        }
        if (m->param_missing != nullptr) {
            EXPECT_EQ(1, m->param_missing(pk.get())) << m->pkey_id;
        }
        if (m->param_encode != nullptr) {
            unsigned char *der = nullptr;
            // The expected value comes first, so this reads as "at most 0": an encoder may report
            // nothing written or an error, but no length.
            EXPECT_GE(0, m->param_encode(pk.get(), &der)) << m->pkey_id;
        }
        (void)m->pkey_size(pk.get());
        (void)m->pkey_bits(pk.get());
        (void)m->pkey_security_bits(pk.get());
        (void)m->dirty_cnt(pk.get());
        Key to(EVP_PKEY_new());
        // Copying an object without a key succeeds and gives another without a key, whereas
        // exporting one fails, as there are no values to hand over.
        EXPECT_EQ(1, m->copy(to.get(), pk.get())) << m->pkey_id;
        EXPECT_EQ(nullptr, to->legacy_key);
        if (m->export_to != nullptr) {
            Captured got;
            EXPECT_EQ(0, m->export_to(pk.get(), &got, capture, nullptr, nullptr)) << m->pkey_id;
        }
        ERR_clear_all();
    }
}

// ---- The peers: GnuTLS certtool and the Botan command line --------------

// The key's traditional DER form when its method has one, else empty.
Bytes traditional_of(const EVP_PKEY *pk) {
    if (pk->legacy_meth->old_priv_encode == nullptr) {
        return {};
    }
    unsigned char *der = nullptr;
    const int n = pk->legacy_meth->old_priv_encode(pk, &der);
    EXPECT_GT(n, 0);
    // If the encoding failed, n may be zero or negative; the guard then gives an empty range
    // instead of one that ends before it starts.
    Bytes out(der, der + (n > 0 ? n : 0));
    KOVREL_free(der);
    return out;
}

// A peer's commands: its key generation (the type appended), the reading
// of a PKCS#8 key back out, and the public key of a PKCS#8 key; whether it
// writes RSA and DSA keys back in their traditional form.
struct Peer {
    const char *name;
    const char *version;
    // The key type is added straight onto generate, so that text must end where the type belongs:
    // certtool's ends in a space, Botan's in "--algo=". Further options can travel with the type,
    // as in "rsa --bits 2048".
    std::string generate, reread, pubkey;
    // Decides what the reread command is expected to give back. It has an effect only for keys
    // whose method has a traditional encoder; for others the PKCS#8 bytes are expected in either
    // case.
    bool rewrites_traditional;
};

const Peer kCerttool{"certtool",
                     "certtool --version",
                     "certtool --outder --outfile OUT --pkcs8 --password= --generate-privkey --key-type ",
                     "certtool --outder --outfile OUT -k --inder --infile IN --pkcs8 --password=",
                     "certtool --outder --outfile OUT --pubkey-info --inder --load-privkey IN",
                     true};
const Peer kBotan{"botan",
                  "botan --version",
                  "botan keygen --der-out --algo=",
                  "botan pkcs8 --der-out IN",
                  "botan pkcs8 --pub-out --der-out IN",
                  false};

// Keys the peer generates decode here and write back byte for byte, with
// the public key the peer gives for them; what we write the peer reads
// back to the same bytes.
TEST_F(Ameth, PeersBothWays) {
    // The id is the one the peer writes into its record. Botan's DH key uses a named group and
    // still comes as 920, X9.42, so the type is taken from the algorithm and not worked out from
    // the group.
    const struct {
        const Peer *peer;
        const char *type;
        int id;
    } cases[] = {
        {&kCerttool, "ed25519", 1087},
        {&kCerttool, "ed448", 1088},
        {&kCerttool, "x25519", 1034},
        {&kCerttool, "x448", 1035},
        {&kCerttool, "rsa --bits 2048", 6},
        {&kCerttool, "rsa-pss --bits 2048", 912},
        {&kCerttool, "dsa --bits 2048", 116},
        {&kBotan, "Ed25519", 1087},
        {&kBotan, "Curve25519", 1034},
        {&kBotan, "RSA --params=2048", 6},
        {&kBotan, "DSA --params=dsa/botan/2048", 116},
        {&kBotan, "DH --params=modp/ietf/2048", 920},
    };
    for (const auto &c : cases) {
        const std::string label = std::string(c.peer->name) + " " + c.type;
        // A peer that is not installed is reported and passed over, not counted as a failure, so
        // this test can pass on a machine that has neither tool.
        if (std::system((std::string(c.peer->version) + " >/dev/null 2>&1").c_str()) != 0) {
            std::printf("%s is not installed\n", c.peer->name);
            continue;
        }
        const Bytes p8 = run_peer(c.peer->generate + c.type);
        if (p8.empty()) {
            // An older peer may not make every type.
            std::printf("%s does not generate these keys\n", label.c_str());
            continue;
        }
        Key priv = decode_pkcs8(p8);
        ASSERT_NE(priv, nullptr) << label;
        EXPECT_EQ(c.id, EVP_PKEY_get_type_id(priv.get())) << label;
        const Bytes ours = encode_pkcs8(priv.get());
        // Comparing with the peer's own bytes is stricter than decoding again: a different order,
        // an added field or a longer length form would show up here.
        EXPECT_EQ(to_hex(p8), to_hex(ours)) << label;
        const Bytes traditional = c.peer->rewrites_traditional ? traditional_of(priv.get()) : Bytes();
        // For an RSA or DSA key certtool is expected to answer with the traditional form, and for
        // Ed25519, which has none, with the PKCS#8 bytes it was given. Botan is expected to return
        // PKCS#8 for all of its types.
        EXPECT_EQ(to_hex(traditional.empty() ? ours : traditional), to_hex(run_peer(c.peer->reread, &ours))) << label;
        const Bytes spki = run_peer(c.peer->pubkey, &ours);
        // The peer works the public key out from our private record, so this checks the public
        // value itself and not just its encoding.
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki(priv.get()))) << label;
        Key pub = decode_spki(spki);
        ASSERT_NE(pub, nullptr) << label;
        EXPECT_EQ(1, priv->legacy_meth->pub_cmp(priv.get(), pub.get())) << label;
    }
}

// ---- RSA and RSA-PSS ------------------------------------------------------

// Wycheproof's public keys re-encode byte for byte: rsaEncryption with its
// NULL parameter, RSASSA-PSS with and without parameters, DSA with its
// parameters.
TEST_F(Ameth, WycheproofPublicKeysRoundTrip) {
    const struct {
        const char *file;
        int id;
    } cases[] = {
        {"rsa_pss_2048_sha256_mgf1_32_test.json", 6}, {"rsa_pss_2048_sha256_mgf1_32_params_test.json", 912},
        {"rsa_pss_misc_params_test.json", 912},       {"rsa_pss_4096_sha512_mgf1_64_params_test.json", 912},
        {"rsa_signature_2048_sha256_test.json", 6},   {"dsa_2048_256_sha256_test.json", 116},
        {"dsa_3072_256_sha256_test.json", 116},
    };
    for (const auto &c : cases) {
        const Json doc = wycheproof(c.file);
        // A file holds one key per test group, and each is tried. Only the keys matter here; the
        // signatures in the groups are not looked at.
        for (const Json &group : doc["testGroups"].array()) {
            const Bytes der = group.hex("publicKeyDer");
            Key pk = decode_spki(der);
            ASSERT_NE(pk, nullptr) << c.file;
            EXPECT_EQ(c.id, EVP_PKEY_get_type_id(pk.get()));
            EXPECT_EQ(to_hex(der), to_hex(encode_spki(pk.get()))) << c.file;
        }
    }
}

TEST_F(Ameth, RsaPrivateKeysRoundTrip) {
    for (const char *file : {"rsa_pkcs1_2048_test.json", "rsa_pkcs1_3072_test.json"}) {
        const Json doc = wycheproof(file);
        // The key of the first group is enough, since the test is about the structures and not
        // about signatures.
        const Bytes p8 = doc["testGroups"][0].hex("privateKeyPkcs8");
        Key pk = decode_pkcs8(p8);
        ASSERT_NE(pk, nullptr);
        EXPECT_EQ(6, EVP_PKEY_get_type_id(pk.get()));
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(pk.get())));
        const auto *m = pk->legacy_meth;
        EXPECT_EQ(1, m->pkey_check(pk.get()));
        int md = 0;
        // A return of 1 means the digest is a suggestion the caller may replace. The restricted
        // RSA-PSS key in a later test answers 2 for the same control.
        EXPECT_EQ(1, m->pkey_ctrl(pk.get(), EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, &md));
        EXPECT_EQ(NID_SHA256, md);
        EXPECT_EQ(-2, m->pkey_ctrl(pk.get(), EVP_PKEY_CTRL_GET1_TLS_ENCPT, 0, nullptr));
        // The public half compares equal; the traditional form reads back.
        Key pub = decode_spki(encode_spki(pk.get()));
        EXPECT_EQ(1, m->pub_cmp(pk.get(), pub.get()));
        unsigned char *der = nullptr;
        const int n = m->old_priv_encode(pk.get(), &der);
        ASSERT_GT(n, 0);
        Key trad(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(trad.get(), 6));
        // The decoder moves the pointer it is given past what it has read. A second pointer takes
        // that movement, so that der still points at the start of the allocation when it is freed.
        const unsigned char *p = der;
        ASSERT_EQ(1, m->old_priv_decode(trad.get(), &p, n));
        KOVREL_free(der);
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(trad.get())));
        Key dup(EVP_PKEY_new());
        ASSERT_EQ(1, m->copy(dup.get(), pk.get()));
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(dup.get())));
        EXPECT_EQ(m->pkey_bits(pk.get()), RSA_get_modulus_bits(static_cast<const RSA *>(pk->legacy_key)));
        // The size is in whole bytes. The equality holds because both moduli have a bit length
        // divisible by 8: 256 * 8 = 2048 and 384 * 8 = 3072.
        EXPECT_EQ(m->pkey_size(pk.get()) * 8, m->pkey_bits(pk.get()));
    }
}

// An RSA-PSS key: without restrictions its algorithm carries no parameter;
// with them its default digest is theirs and mandatory.
TEST_F(Ameth, RsaPssKeys) {
    const Json doc = wycheproof("rsa_pkcs1_2048_test.json");
    Key rsa = decode_pkcs8(doc["testGroups"][0].hex("privateKeyPkcs8"));
    ASSERT_NE(rsa, nullptr);
    Key pss(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(pss.get(), EVP_PKEY_RSA_PSS));
    // The same key as an RSASSA-PSS key without parameters.
    const auto p8 = parse_pkcs8(encode_pkcs8(rsa.get()));
    ASSERT_TRUE(p8);
    Algor pss_alg(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(pss_alg.get(), OBJ_nid2obj(EVP_PKEY_RSA_PSS), V_ASN1_UNDEF, nullptr));
    // The key bytes inside the PKCS#8 record have the same form for both algorithms. Taking them
    // from the RSA key and decoding them under the RSASSA-PSS identifier gives an RSA-PSS key with
    // the same numbers.
    ASSERT_EQ(1, priv_decode_of(pss.get(), pss_alg.get(), p8->key.data(), static_cast<int>(p8->key.size())));
    const auto spki = parse_spki(encode_spki(pss.get()));
    ASSERT_TRUE(spki);
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, nullptr, spki->alg.get());
    // V_ASN1_UNDEF means the parameter is absent. A NULL, as rsaEncryption carries, would be
    // reported as V_ASN1_NULL and fail here.
    EXPECT_EQ(V_ASN1_UNDEF, ptype);
    EXPECT_EQ(912, spki->nid);
    int md = 0;
    EXPECT_EQ(1, pss->legacy_meth->pkey_ctrl(pss.get(), EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, &md));
    EXPECT_EQ(NID_SHA256, md);
    // An RSA-PSS key has no traditional form: that form names no algorithm, so the key would come
    // back as a plain RSA key.
    EXPECT_EQ(nullptr, pss->legacy_meth->old_priv_encode);
    EXPECT_NE(std::string::npos,
              printed(pss->legacy_meth->pub_print, pss.get(), 0).find("RSA-PSS Public-Key: (2048 bit)\n"));
    EXPECT_NE(std::string::npos,
              printed(pss->legacy_meth->pub_print, pss.get(), 0).find("No PSS parameter restrictions\n"));
    // The key with restrictions: SHA-256, MGF1 with SHA-256, salt 32.
    const Json params = wycheproof("rsa_pss_2048_sha256_mgf1_32_params_test.json");
    Key restricted = decode_spki(params["testGroups"][0].hex("publicKeyDer"));
    ASSERT_NE(restricted, nullptr);
    // The same control gave 1 for the unrestricted key above. With restrictions it gives 2, so a
    // caller can tell a digest it must use from one it may use.
    EXPECT_EQ(2, restricted->legacy_meth->pkey_ctrl(restricted.get(), EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, &md));
    EXPECT_EQ(NID_SHA256, md);
    const std::string text = printed(restricted->legacy_meth->pub_print, restricted.get(), 0);
    EXPECT_NE(std::string::npos, text.find("PSS parameter restrictions:\n"
                                           "  Hash Algorithm: sha256\n"
                                           "  Mask Algorithm: mgf1 with sha256\n"
                                           "  Minimum Salt Length: 0x20\n"
                                           "  Trailer Field: 0x01 (default)\n"))
        << text;
    // A PSS signature algorithm without parameters.
    Algor bare(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(bare.get(), OBJ_nid2obj(EVP_PKEY_RSA_PSS), V_ASN1_UNDEF, nullptr));
    BIO *mem = BIO_new(BIO_s_mem());
    // Printing an algorithm without parameters writes a line that says so and still succeeds. No
    // signature is needed for it: the pointer is null.
    EXPECT_EQ(1, restricted->legacy_meth->sig_print(mem, bare.get(), nullptr, 0, nullptr));
    EXPECT_EQ("(INVALID PSS PARAMETERS)\n", kvrl_test::mem_text(mem));
    BIO_free(mem);
}

TEST_F(Ameth, RsaPrinterHeaders) {
    const Json doc = wycheproof("rsa_pkcs1_2048_test.json");
    Key pk = decode_pkcs8(doc["testGroups"][0].hex("privateKeyPkcs8"));
    ASSERT_NE(pk, nullptr);
    const std::string priv = printed(pk->legacy_meth->priv_print, pk.get(), 0);
    // Expecting position 0 ties the title to the start of the text, while the labels below may
    // stand anywhere. The private print writes "modulus:" in lower case, the public one
    // "Modulus:", and the two are not interchangeable.
    EXPECT_EQ(0u, priv.find("RSA Private-Key: (2048 bit, 2 primes)\nmodulus:\n"));
    for (const char *label : {"\npublicExponent: 65537 (0x10001)\n", "\nprivateExponent:\n", "\nprime1:\n",
                              "\nprime2:\n", "\nexponent1:\n", "\nexponent2:\n", "\ncoefficient:\n"}) {
        EXPECT_NE(std::string::npos, priv.find(label)) << label;
    }
    const std::string pub = printed(pk->legacy_meth->pub_print, pk.get(), 0);
    EXPECT_EQ(0u, pub.find("RSA Public-Key: (2048 bit)\nModulus:\n"));
    EXPECT_NE(std::string::npos, pub.find("\nExponent: 65537 (0x10001)\n"));
    // The key object holds the private parts too, so this shows that the public printer leaves
    // them out even when they are there.
    EXPECT_EQ(std::string::npos, pub.find("prime1"));
}

// ---- DSA -----------------------------------------------------------------

Key dsa_from_certtool_file(const char *file) {
    // Reads a whole DER file and decodes it as a traditional DSA key. The object needs its type
    // first, since the decode function is reached through the method table that the type brings.
    std::ifstream in(kvrl_test::vector_path(file), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    const Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Key pk(EVP_PKEY_new());
    EXPECT_EQ(1, EVP_PKEY_set_type_id(pk.get(), EVP_PKEY_DSA));
    const unsigned char *p = der.data();
    EXPECT_EQ(1, pk->legacy_meth->old_priv_decode(pk.get(), &p, static_cast<int>(der.size())));
    return pk;
}

TEST_F(Ameth, DsaKeys) {
    Key pk = dsa_from_certtool_file("dsa/certtool_dsa_2048.der");
    const auto *m = pk->legacy_meth;
    const Bytes p8 = encode_pkcs8(pk.get());
    Key priv = decode_pkcs8(p8);
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(priv.get())));
    // The public value is recomputed from the private one.
    EXPECT_EQ(1, m->pub_cmp(pk.get(), priv.get()));
    // With the save flag the public key carries the parameters; without,
    // none, and it reads back as a key without parameters.
    const Bytes with = encode_spki(pk.get());
    pk->save_parameters = 0;
    const Bytes without = encode_spki(pk.get());
    // The flag belongs to the key object and steers every later encoding of it, so it is put back
    // at once. The later comparisons of encodings in this test need the parameters to be present.
    pk->save_parameters = 1;
    // The prime p alone takes 256 bytes for a 2048-bit key, so the two records must differ by more
    // than that once q, g and the DER headers are counted.
    EXPECT_GT(with.size(), without.size() + 256);
    Key bare = decode_spki(without);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(1, m->param_missing(bare.get()));
    EXPECT_EQ(0, m->param_missing(pk.get()));
    // Public values are compared without the parameters, so a key that lacks them can still match.
    // Whether the parameters agree is a separate question, which param_cmp answers below.
    EXPECT_EQ(1, m->pub_cmp(pk.get(), bare.get()));
    // A NULL parameter is a key without parameters too.
    const auto parsed = parse_spki(without);
    Algor null_alg(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(null_alg.get(), OBJ_nid2obj(116), V_ASN1_NULL, nullptr));
    Key nulled(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(nulled.get(), 116));
    EXPECT_EQ(1, pub_decode_of(nulled.get(), null_alg.get(), parsed->key.data(), static_cast<int>(parsed->key.size())));
    // Copying the parameters in completes the bare key: nothing is missing any more, and it
    // encodes to the same bytes as the full key.
    EXPECT_EQ(1, m->param_copy(bare.get(), pk.get()));
    EXPECT_EQ(0, m->param_missing(bare.get()));
    EXPECT_EQ(1, m->param_cmp(bare.get(), pk.get()));
    EXPECT_EQ(to_hex(with), to_hex(encode_spki(bare.get())));
    // Parameters: DER out and back.
    unsigned char *der = nullptr;
    const int n = m->param_encode(pk.get(), &der);
    ASSERT_GT(n, 0);
    Key params(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(params.get(), 116));
    const unsigned char *p = der;
    ASSERT_EQ(1, m->param_decode(params.get(), &p, n));
    KOVREL_free(der);
    EXPECT_EQ(1, m->param_cmp(params.get(), pk.get()));
    // Only p and g are compared: parameters without q still match.
    auto *noq = static_cast<DSA *>(params->legacy_key);
    // q is freed and its pointer cleared together, since the key releases its parameters again at
    // the end and would otherwise free q twice.
    BN_free(noq->params.q);
    noq->params.q = nullptr;
    // The comparison is made both ways round, so that a missing q is tolerated on either side.
    EXPECT_EQ(1, m->param_cmp(params.get(), pk.get()));
    EXPECT_EQ(1, m->param_cmp(pk.get(), params.get()));
    int md = 0;
    EXPECT_EQ(1, m->pkey_ctrl(pk.get(), EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, &md));
    EXPECT_EQ(672, md);
    EXPECT_EQ(2048, m->pkey_bits(pk.get()));
    EXPECT_EQ(112, m->pkey_security_bits(pk.get()));
    EXPECT_EQ(DSA_sig_max_der_size(static_cast<const DSA *>(pk->legacy_key)), m->pkey_size(pk.get()));
    // The printers' headers.
    EXPECT_EQ(0u, printed(m->priv_print, pk.get(), 2).find("  Private-Key: (2048 bit)\n  priv:\n"));
    EXPECT_EQ(0u, printed(m->pub_print, pk.get(), 2).find("Public-Key: (2048 bit)\n  pub: \n"));
    EXPECT_EQ(0u, printed(m->param_print, pk.get(), 2).find("DSA-Parameters: (2048 bit)\n  prime P:\n"));
    // The export names every part; a copy is the whole key.
    Captured got;
    ASSERT_EQ(1, m->export_to(pk.get(), &got, capture, nullptr, nullptr));
    // 7 is the key pair's 3 plus 4 for the domain parameters, which the ECX types do not have.
    EXPECT_EQ(7, got.selection);
    EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(exported_and_imported(pk.get()).get())));
    Key dup(EVP_PKEY_new());
    ASSERT_EQ(1, m->copy(dup.get(), pk.get()));
    EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(dup.get())));
}

TEST_F(Ameth, DsaDecodingErrors) {
    Key pk = dsa_from_certtool_file("dsa/certtool_dsa_1024.der");
    const auto spki = parse_spki(encode_spki(pk.get()));
    ASSERT_TRUE(spki);
    // An OBJECT parameter is no DSA parameter.
    Algor odd(X509_ALGOR_new());
    // The parameter is present and valid ASN.1, but of a kind that is neither the SEQUENCE of p, q
    // and g nor one of the two forms that mean "no parameters".
    ASSERT_EQ(1, X509_ALGOR_set0(odd.get(), OBJ_nid2obj(116), V_ASN1_OBJECT, OBJ_nid2obj(6)));
    Key k(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(k.get(), 116));
    EXPECT_EQ(0, pub_decode_of(k.get(), odd.get(), spki->key.data(), static_cast<int>(spki->key.size())));
    EXPECT_EQ(kvrl_test::oldest_error().reason, DSA_R_PARAMETER_ENCODING_ERROR);
    ERR_clear_all();
    // Key bytes that are no INTEGER.
    const Bytes junk{0x04, 0x01, 0x00};
    EXPECT_EQ(0, pub_decode_of(k.get(), spki->alg.get(), junk.data(), 3));
    // The newest error is read here, not the oldest, because the ASN.1 reader underneath may queue
    // an error of its own before the DSA method adds its reason.
    EXPECT_EQ(ERR_CODE_LIB(ERR_peek_newest_code()), ERR_LIB_DSA);
    EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), DSA_R_DECODE_ERROR);
    ERR_clear_all();
    // A negative private value is refused; zero and values of at least q
    // are taken as they are, with their public value.
    const struct {
        // As INTEGERs, 02 01 ff is -1 and 02 01 00 is 0. The last value has 0x21 = 33 content
        // bytes, a leading 00 and 32 bytes of ff; without the 00 the top bit would make it
        // negative, and here it is 2^256 - 1.
        Bytes value;
        int result;
    } values[] = {
        {from_hex("0201ff"), 0}, {from_hex("020100"), 1}, {cat({Bytes{0x02, 0x21, 0x00}, Bytes(32, 0xff)}), 1}};
    for (const auto &c : values) {
        Key bad(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(bad.get(), 116));
        EXPECT_EQ(c.result,
                  priv_decode_of(bad.get(), spki->alg.get(), c.value.data(), static_cast<int>(c.value.size())))
            << to_hex(c.value);
        if (c.result == 0) {
            EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), DSA_R_DECODE_ERROR);
        } else {
            // A decode that succeeds must also have computed the public value, even for the
            // private value 0, where g to the power 0 gives 1.
            EXPECT_NE(nullptr, static_cast<const DSA *>(bad->legacy_key)->pub_key);
        }
        ERR_clear_all();
    }
    // A PKCS#8 key always carries its parameters: none, or no SEQUENCE, is
    // a "decode error"; parameters that give no public value (an even p)
    // a "bn decode error".
    const Bytes one{0x02, 0x01, 0x01};
    const DSA *dsa = static_cast<const DSA *>(pk->legacy_key);
    // The parameters are duplicated because p is about to be replaced; the key that dsa points
    // into must stay intact.
    kvrl::Owned<DSA, DSA_release> even(DSA_duplicate_params(dsa));
    ASSERT_NE(even, nullptr);
    BIGNUM *p = BN_dup(DSA_get0_prime(dsa));
    // p is an odd prime, so adding 1 makes it even. The parameters remain well-formed DER, and the
    // failure has to come from the computation of the public value.
    ASSERT_EQ(1, BN_add_word(p, 1));
    // The set0 call takes p over, so it is not freed here. The nulls leave q and g as they were,
    // and the encoding that follows still has all three numbers.
    ASSERT_EQ(1, DSA_set0_domain_params(even.get(), p, nullptr, nullptr));
    unsigned char *der = nullptr;
    const int derlen = i2d_DSA_params(even.get(), &der);
    ASSERT_GT(derlen, 0);
    ASN1_STRING *seq = ASN1_STRING_new();
    // Ownership moves along a chain: the string takes the DER buffer, and the algorithm takes the
    // string two steps later. Only the algorithm is then left to free, which its owning type does.
    ASN1_STRING_set0(seq, der, derlen);
    Algor even_alg(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(even_alg.get(), OBJ_nid2obj(116), V_ASN1_SEQUENCE, seq));
    Algor none(X509_ALGOR_new());
    ASSERT_EQ(1, X509_ALGOR_set0(none.get(), OBJ_nid2obj(116), V_ASN1_UNDEF, nullptr));
    const struct {
        const X509_ALGOR *alg;
        int reason;
    } cases[] = {
        {none.get(), DSA_R_DECODE_ERROR}, {odd.get(), DSA_R_DECODE_ERROR}, {even_alg.get(), DSA_R_BN_DECODE_ERROR}};
    for (const auto &c : cases) {
        Key bad(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(bad.get(), 116));
        // The private value 1 is acceptable in itself, so the outcome depends on the algorithm's
        // parameter. The absent parameter, refused here, is one that a public key may have.
        EXPECT_EQ(0, priv_decode_of(bad.get(), c.alg, one.data(), 3));
        EXPECT_EQ(ERR_CODE_LIB(ERR_peek_newest_code()), ERR_LIB_DSA);
        EXPECT_EQ(ERR_CODE_REASON(ERR_peek_newest_code()), c.reason);
        ERR_clear_all();
    }
}

// ---- DH and DHX ----------------------------------------------------------

Key dh_key(int type) {
    // The same group serves for both DH types; the type passed to the attach decides whether the
    // key is written as PKCS #3 or as X9.42. As in ecx_generated, the returned object holds the
    // key after the attach.
    DH *dh = kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048);
    EXPECT_NE(dh, nullptr);
    EXPECT_EQ(1, DH_make_key_pair(dh));
    Key pk(EVP_PKEY_new());
    EXPECT_EQ(1, EVP_PKEY_attach_legacy_key(pk.get(), type, dh));
    return pk;
}

// A key printed as private without its private value keeps the private
// title, but not at the indent.
TEST_F(Ameth, DsaPublicKeyPrintedAsPrivate) {
    Key pk = dsa_from_certtool_file("dsa/certtool_dsa_2048.der");
    Key pub = decode_spki(encode_spki(pk.get()));
    ASSERT_NE(pub, nullptr);
    const std::string text = printed(pub->legacy_meth->priv_print, pub.get(), 2);
    EXPECT_EQ(0u, text.find("Private-Key: (2048 bit)\n  pub: \n")) << text;
}

// The names of an exported array, in their order.
int capture_names(void *arg, int, const KVRL_PARAM params[]) {
    auto *names = static_cast<std::string *>(arg);
    // The array ends at an entry whose key is null, so no count is needed. The names are joined
    // with commas, giving one string in which a missing, additional or moved name shows up.
    for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        *names += std::string(names->empty() ? "" : ",") + p->key;
    }
    return 1;
}

// DSA names its domain parameters p, q, g; DH names p, g and then q.
TEST_F(Ameth, FiniteFieldExportsNameTheirPartsInOrder) {
    const struct {
        Key key;
        const char *names;
    } cases[] = {
        {dsa_from_certtool_file("dsa/certtool_dsa_2048.der"), "p,q,g,pub,priv"},
        {dh_key(EVP_PKEY_DHX), "p,g,q,pub,priv"},
    };
    for (const auto &c : cases) {
        ASSERT_NE(c.key, nullptr);
        std::string names;
        ASSERT_EQ(1, c.key->legacy_meth->export_to(c.key.get(), &names, capture_names, nullptr, nullptr));
        EXPECT_EQ(c.names, names);
    }
}

TEST_F(Ameth, DhAndDhxKeys) {
    for (int type : {EVP_PKEY_DH, EVP_PKEY_DHX}) {
        Key pk = dh_key(type);
        const auto *m = pk->legacy_meth;
        const Bytes spki = encode_spki(pk.get());
        const Bytes p8 = encode_pkcs8(pk.get());
        const auto parsed = parse_spki(spki);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(type, parsed->nid);
        Key pub = decode_spki(spki);
        Key priv = decode_pkcs8(p8);
        ASSERT_TRUE(pub && priv) << type;
        EXPECT_EQ(type, EVP_PKEY_get_type_id(priv.get()));
        EXPECT_EQ(1, m->pub_cmp(pk.get(), pub.get()));
        // The DH private record holds the parameters and the private value, so the public value
        // must be recomputed on reading for this comparison to succeed.
        EXPECT_EQ(1, m->pub_cmp(pk.get(), priv.get()));
        EXPECT_EQ(to_hex(spki), to_hex(encode_spki(priv.get())));
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(priv.get())));
        // A public key has no private value to convert.
        ERR_clear_all();
        EXPECT_TRUE(encode_pkcs8(pub.get()).empty());
        // The failure is checked through the oldest error, which is why the queue is cleared just
        // before the encoding is tried.
        EXPECT_EQ(kvrl_test::oldest_error().reason, DH_R_BN_ERROR);
        ERR_clear_all();
        EXPECT_EQ(256, m->pkey_size(pk.get()));
        EXPECT_EQ(2048, m->pkey_bits(pk.get()));
        EXPECT_EQ(112, m->pkey_security_bits(pk.get()));
        EXPECT_EQ(1, m->pkey_public_check(pk.get()));
        EXPECT_EQ(0, m->param_missing(pk.get()));
        EXPECT_EQ(0u, printed(m->pub_print, pk.get(), 0).find("DH Public-Key: (2048 bit)\n    public-key:\n"));
        EXPECT_EQ(0u, printed(m->param_print, pk.get(), 0).find("DH Parameters: (2048 bit)\n    prime P:\n"));
        // The PKCS #3 form leaves q out; X9.42's carries it.
        unsigned char *der = nullptr;
        // The length can be worked out. p takes 256 bytes, a leading 00 and a 4-byte header, so
        // 261; g takes 3 and the outer header 4, which makes 268. X9.42 adds q, one bit shorter
        // than p and so without a leading 00: 260 more, 528 in all.
        const int n = m->param_encode(pk.get(), &der);
        ASSERT_GT(n, 0);
        Key params(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(params.get(), type));
        const unsigned char *p = der;
        ASSERT_EQ(1, m->param_decode(params.get(), &p, n));
        KOVREL_free(der);
        // p and g (and the 256 bytes of q for X9.42).
        EXPECT_EQ(type == EVP_PKEY_DHX ? 528 : 268, n) << type;
        EXPECT_EQ(1, m->param_cmp(params.get(), pk.get()));
        Captured got;
        ASSERT_EQ(1, m->export_to(pk.get(), &got, capture, nullptr, nullptr));
        // To the 7 for key pair and parameters the export adds the bit 0x80 when the key has a
        // private length set. The expected value is therefore formed from the key at hand and not
        // fixed.
        EXPECT_EQ(7 | (DH_get_private_length(static_cast<const DH *>(pk->legacy_key)) > 0 ? 0x80 : 0), got.selection);
        Key imported = exported_and_imported(pk.get());
        EXPECT_EQ(type, EVP_PKEY_get_type_id(imported.get()));
        // The export names no group; the import knows it by its numbers.
        EXPECT_EQ(NID_ffdhe2048, DH_get_named_group_nid(static_cast<const DH *>(imported->legacy_key))) << type;
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(imported.get())));
        Key dup(EVP_PKEY_new());
        ASSERT_EQ(1, m->copy(dup.get(), pk.get()));
        EXPECT_EQ(to_hex(p8), to_hex(encode_pkcs8(dup.get())));
        int md = 0;
        // DH keys do not sign, so there is no default digest and the control answers -2,
        // unsupported.
        EXPECT_EQ(-2, m->pkey_ctrl(pk.get(), EVP_PKEY_CTRL_DEFAULT_MD_NID, 0, &md));
    }
}

// A public-key record a member writes compares equal to its own DER read
// back: the SEQUENCE parameter it writes is the one the decoder makes.
TEST_F(Ameth, WrittenRecordsEqualTheirDerReadBack) {
    const struct {
        const char *what;
        Key key;
    } cases[] = {{"dh", dh_key(EVP_PKEY_DH)},
                 {"dhx", dh_key(EVP_PKEY_DHX)},
                 {"dsa", dsa_from_certtool_file("dsa/certtool_dsa_1024.der")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.key, nullptr);
        X509_PUBKEY *written = nullptr;
        // The record is built from the key in memory and has not been through DER yet. The
        // comparison further down would fail if it stored its parameter in another form than the
        // decoder does, even with identical bytes on the wire.
        ASSERT_EQ(1, X509_PUBKEY_set(&written, c.key.get()));
        unsigned char *der = nullptr;
        const int n = i2d_X509_PUBKEY(written, &der);
        ASSERT_GT(n, 0);
        const unsigned char *p = der;
        X509_PUBKEY *read = d2i_X509_PUBKEY(nullptr, &p, n);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(1, X509_PUBKEY_equal(written, read));
        X509_PUBKEY_free(read);
        X509_PUBKEY_free(written);
        KOVREL_free(der);
    }
}

TEST_F(Ameth, DhRefusesAParameterThatIsNoSequence) {
    Key pk = dh_key(EVP_PKEY_DH);
    const auto spki = parse_spki(encode_spki(pk.get()));
    ASSERT_TRUE(spki);
    // DSA takes an absent or a NULL parameter as a key without parameters. DH has no such form, so
    // both must be refused, for the public and for the private record.
    for (int ptype : {V_ASN1_UNDEF, V_ASN1_NULL}) {
        Algor alg(X509_ALGOR_new());
        ASSERT_EQ(1, X509_ALGOR_set0(alg.get(), OBJ_nid2obj(28), ptype, nullptr));
        Key k(EVP_PKEY_new());
        ASSERT_EQ(1, EVP_PKEY_set_type_id(k.get(), 28));
        EXPECT_EQ(0, pub_decode_of(k.get(), alg.get(), spki->key.data(), static_cast<int>(spki->key.size())));
        EXPECT_EQ(kvrl_test::oldest_error().reason, DH_R_PARAMETER_ENCODING_ERROR);
        ERR_clear_all();
        // A PKCS#8 key without its parameters is malformed.
        const Bytes one{0x02, 0x01, 0x01};
        EXPECT_EQ(0, priv_decode_of(k.get(), alg.get(), one.data(), 3));
        EXPECT_EQ(kvrl_test::oldest_error().reason, DH_R_DECODE_ERROR);
        ERR_clear_all();
    }
    // A public key that is missing: "passed a null parameter"; the public
    // check "missing pubkey".
    Key params(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(params.get(), 28));
    // Copying just the parameters gives a key object with a group but no public value, the state
    // that the next three checks need.
    ASSERT_EQ(1, pk->legacy_meth->param_copy(params.get(), pk.get()));
    // Nothing at all is written: the missing public value is noticed before the title is printed.
    EXPECT_EQ("", printed(pk->legacy_meth->pub_print, params.get(), 0));
    EXPECT_EQ(kvrl_test::oldest_error().reason, kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER));
    ERR_clear_all();
    EXPECT_EQ(0, pk->legacy_meth->pkey_public_check(params.get()));
    EXPECT_EQ(kvrl_test::oldest_error().reason, DH_R_MISSING_PUBKEY);
    // The TLS key share of PKCS #3 keys.
    unsigned char *share = nullptr;
    ASSERT_EQ(256, pk->legacy_meth->pkey_ctrl(pk.get(), EVP_PKEY_CTRL_GET1_TLS_ENCPT, 0, &share));
    // A share is the public value alone, 256 bytes for this group. It can be set here because
    // params already has p and g; the comparison afterwards shows that the peer's value arrived.
    ASSERT_EQ(1, pk->legacy_meth->pkey_ctrl(params.get(), EVP_PKEY_CTRL_SET1_TLS_ENCPT, 256, share));
    KOVREL_free(share);
    EXPECT_EQ(1, pk->legacy_meth->pub_cmp(pk.get(), params.get()));
}

// ---- The typed legacy accessors ------------------------------------------

TEST_F(Ameth, LegacyAccessors) {
    Key dsa_pk = dsa_from_certtool_file("dsa/certtool_dsa_2048.der");
    DSA *dsa = static_cast<DSA *>(dsa_pk->legacy_key);
    Key pk(EVP_PKEY_new());
    // The set1 call shares the key and does not copy it, so the getters below return the very
    // pointer passed in, and dsa_pk keeps its own hold on it.
    ASSERT_EQ(1, EVP_PKEY_set1_DSA_inner(pk.get(), dsa));
    EXPECT_EQ(116, EVP_PKEY_get_type_id(pk.get()));
    EXPECT_EQ(dsa, EVP_PKEY_get0_DSA_inner(pk.get()));
    // get0 above lends the pointer, while get1 adds a reference that has to be given back. Both
    // return the same address, so the release that follows is the only visible difference.
    DSA *again = EVP_PKEY_get1_DSA_inner(pk.get());
    EXPECT_EQ(dsa, again);
    DSA_release(again);
    EXPECT_EQ(nullptr, EVP_PKEY_get0_RSA_inner(pk.get()));
    EXPECT_EQ(kvrl_test::oldest_error().reason, EVP_R_EXPECTING_AN_RSA_KEY);
    ERR_clear_all();
    EXPECT_EQ(nullptr, EVP_PKEY_get0_DH_inner(pk.get()));
    EXPECT_EQ(kvrl_test::oldest_error().reason, EVP_R_EXPECTING_A_DH_KEY);
    ERR_clear_all();
    // A null key is refused, and the call reports 0.
    EXPECT_EQ(0, EVP_PKEY_set1_DSA_inner(pk.get(), nullptr));
    // A key typed by DSA's old alias is no DSA key to the getter.
    Key old(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_id(old.get(), 67));
    // The id lookup follows 67 to 116, but this getter does not treat an object typed through the
    // alias as a DSA key.
    EXPECT_EQ(nullptr, EVP_PKEY_get0_DSA_inner(old.get()));
    EXPECT_EQ(kvrl_test::oldest_error().reason, EVP_R_EXPECTING_A_DSA_KEY);
    ERR_clear_all();

    // DH: a safe-prime named group is PKCS #3, parameters with q from
    // elsewhere X9.42.
    DH *named = kvrl_dh_new_by_nid_ex(nullptr, NID_ffdhe2048);
    // The same object is used again: setting a DH key replaces the DSA key and changes the type.
    // The test keeps its own reference to named and releases it once the pointer has been
    // compared.
    ASSERT_EQ(1, EVP_PKEY_set1_DH_inner(pk.get(), named));
    EXPECT_EQ(28, EVP_PKEY_get_type_id(pk.get()));
    EXPECT_EQ(named, EVP_PKEY_get0_DH_inner(pk.get()));
    DH_release(named);
    // The converted parameters carry a q and belong to no safe-prime named group, which is what
    // leads to type 920 instead of 28.
    DH *x942 = DSA_convert_to_DH(dsa);
    ASSERT_NE(x942, nullptr);
    ASSERT_EQ(1, EVP_PKEY_set1_DH_inner(pk.get(), x942));
    EXPECT_EQ(920, EVP_PKEY_get_type_id(pk.get()));
    EXPECT_EQ(x942, EVP_PKEY_get0_DH_inner(pk.get()));
    DH_release(x942);

    const Json doc = wycheproof("rsa_pkcs1_2048_test.json");
    Key rsa_pk = decode_pkcs8(doc["testGroups"][0].hex("privateKeyPkcs8"));
    RSA *rsa = static_cast<RSA *>(rsa_pk->legacy_key);
    ASSERT_EQ(1, EVP_PKEY_set1_RSA_inner(pk.get(), rsa));
    EXPECT_EQ(6, EVP_PKEY_get_type_id(pk.get()));
    RSA *r1 = EVP_PKEY_get1_RSA_inner(pk.get());
    EXPECT_EQ(rsa, r1);
    RSA_release(r1);
    // After the RSA key has taken its place, the DSA getter must refuse the object although it
    // held a DSA key earlier in this test.
    EXPECT_EQ(nullptr, EVP_PKEY_get0_DSA_inner(pk.get()));
    ERR_clear_all();

    // The ECX takers hand out a reference on the key of the wanted type.
    Key ed = ecx_generated(1087);
    ECX_KEY *taken = kvrl_pkey_take_ed25519(ed.get());
    EXPECT_EQ(ecx(ed.get()), taken);
    // The taker's reference is separate from the one ed holds, so releasing it leaves ed's key in
    // place for the refused call that follows.
    kvrl_ecx_key_release(taken);
    EXPECT_EQ(nullptr, kvrl_pkey_take_x25519(ed.get()));
    EXPECT_EQ(kvrl_test::oldest_error().reason, EVP_R_EXPECTING_AN_ECX_KEY);
}

}  // namespace
}  // namespace kvrl_ameth_test
