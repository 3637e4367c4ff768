// Key objects to and from their type-specific DER (RSAPublicKey, the DSA
// public value, the EC point, key parameters, traditional private keys)
// against the tools' SubjectPublicKeyInfo and PrivateKeyInfo files, whose
// inner fields hold the same encodings; the EC legacy accessors; and a key
// object's PKCS#8 attributes.
#include "test/crypto/evp/ameth_support.h"

#include <kovrel/bio.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/provider.h>
#include <kovrel/x509.h>

#include "test/support/opener.h"
#include "test/support/raised.h"

#include "internal/ec_key.h"
#include "internal/mem.h"
#include "internal/x509.h"

#include <fstream>
#include <iterator>
#include <string>

namespace kvrl_ameth_test {
namespace {

using kvrl_test::to_hex;
using Pub = kvrl::Owned<X509_PUBKEY, X509_PUBKEY_free>;
using Info = kvrl::Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Bio = kvrl::Owned<BIO, BIO_free_all>;

Bytes file(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("spki_pkcs8/" + name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hex of what an i2d-style writer gives in a new block ("" on failure).
std::string written(const EVP_PKEY *k, int (*i2d)(const EVP_PKEY *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(k, &out);
    std::string hex = n > 0 ? to_hex(out, static_cast<size_t>(n)) : "";
    KOVREL_clear_free(out, n > 0 ? static_cast<size_t>(n) : 0);
    return hex;
}

class KeyDer : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

// A SubjectPublicKeyInfo's key bits and the DER of its algorithm parameter.
struct SpkiParts {
    Key key;
    Bytes bits;
    Bytes params;
};

SpkiParts spki_parts(const std::string &name) {
    const Bytes der = file(name + "_spki.der");
    const unsigned char *p = der.data();
    Pub pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    SpkiParts out;
    if (pub == nullptr) {
        return out;
    }
    const unsigned char *bits = nullptr;
    int len = 0;
    X509_ALGOR *alg = nullptr;
    X509_PUBKEY_get0_components(nullptr, &bits, &len, &alg, pub.get());
    out.bits.assign(bits, bits + len);
    if (alg->parameter != nullptr) {
        unsigned char *pd = nullptr;
        const int n = i2d_ASN1_TYPE(alg->parameter, &pd);
        out.params.assign(pd, pd + (n > 0 ? n : 0));
        KOVREL_free(pd);
    }
    out.key.reset(X509_PUBKEY_get(pub.get()));
    return out;
}

// The key bits of an RSA or EC SubjectPublicKeyInfo are the type-specific
// public key (for DSA that form is the SEQUENCE of the value and the
// parameters): written from the key object, and read back into one.
TEST_F(KeyDer, PublicKeysAreTheKeyBits) {
    const struct {
        const char *name;
        int type;
    } cases[] = {{"certtool_rsa", EVP_PKEY_RSA},       {"botan_rsa", EVP_PKEY_RSA},    {"certtool_dsa", EVP_PKEY_DSA},
                 {"botan_dsa", EVP_PKEY_DSA},          {"certtool_p256", EVP_PKEY_EC}, {"botan_p521", EVP_PKEY_EC},
                 {"botan_brainpool384r1", EVP_PKEY_EC}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SpkiParts s = spki_parts(c.name);
        ASSERT_NE(s.key, nullptr);
        if (c.type == EVP_PKEY_DSA) {
            s.bits = kvrl_test::from_hex(written(s.key.get(), i2d_PublicKey));
            ASSERT_FALSE(s.bits.empty());
        }
        EXPECT_EQ(to_hex(s.bits), written(s.key.get(), i2d_PublicKey));
        EXPECT_EQ(static_cast<int>(s.bits.size()), i2d_PublicKey(s.key.get(), nullptr));

        // An EC point is read for the curve of the key given.
        EVP_PKEY *target = nullptr;
        Key curve_holder;
        if (c.type == EVP_PKEY_EC) {
            curve_holder.reset(EVP_PKEY_dup(s.key.get()));
            target = curve_holder.get();
        }
        const unsigned char *p = s.bits.data();
        EVP_PKEY *got =
            d2i_PublicKey(c.type, target != nullptr ? &target : nullptr, &p, static_cast<long>(s.bits.size()));
        ASSERT_NE(got, nullptr);
        Key read(curve_holder != nullptr ? curve_holder.release() : got);
        EXPECT_EQ(p, s.bits.data() + s.bits.size());
        EXPECT_EQ(c.type, EVP_PKEY_get_base_type_id(read.get()));
        EXPECT_EQ(to_hex(s.bits), written(read.get(), i2d_PublicKey));
        EXPECT_EQ(1, EVP_PKEY_compare_keys(read.get(), s.key.get()));
        // A strict prefix is refused, with nothing advanced.
        p = s.bits.data();
        Key none(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(s.bits.size()) - 1));
        EXPECT_EQ(nullptr, none);
        EXPECT_EQ(p, s.bits.data());
        ERR_clear_all();
    }
}

TEST_F(KeyDer, PublicKeyRefusals) {
    const Bytes bits = spki_parts("certtool_rsa").bits;
    const unsigned char *p = bits.data();
    // A type the key object takes but that has no type-specific form here.
    EXPECT_EQ(nullptr, d2i_PublicKey(NID_ED25519, nullptr, &p, static_cast<long>(bits.size())));
    EXPECT_EQ(ASN1_R_UNKNOWN_PUBLIC_KEY_TYPE, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(nullptr, d2i_PublicKey(12345, nullptr, &p, static_cast<long>(bits.size())));
    EXPECT_EQ(ERR_LIB_ASN1, ERR_CODE_LIB(ERR_peek_newest_code()));
    EXPECT_EQ(kvrl_test::common(ERR_R_EVP_LIB), ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF);
    ERR_clear_all();
    // An EC point with no curve to read it for.
    const Bytes point = spki_parts("certtool_p256").bits;
    p = point.data();
    EXPECT_EQ(nullptr, d2i_PublicKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(point.size())));
    EXPECT_EQ(p, point.data());
    ERR_clear_all();
    // A failed read leaves the target's key as it was.
    SpkiParts ec = spki_parts("certtool_p384");
    EVP_PKEY *target = ec.key.get();
    p = point.data();
    EXPECT_EQ(nullptr, d2i_PublicKey(EVP_PKEY_EC, &target, &p, static_cast<long>(point.size())));
    EXPECT_EQ(target, ec.key.get());
    EXPECT_EQ(to_hex(ec.bits), written(ec.key.get(), i2d_PublicKey));
    ERR_clear_all();
    // An Ed25519 key (provider-backed) has neither a type-specific nor a
    // blob form for the encoders to write.
    Key ed = spki_parts("certtool_ed25519").key;
    EXPECT_EQ(-1, i2d_PublicKey(ed.get(), nullptr));
    EXPECT_EQ(ASN1_R_UNSUPPORTED_TYPE, kvrl_test::oldest_error().reason);
}

// Key parameters are the SubjectPublicKeyInfo's algorithm parameter, in
// memory and through a BIO.
TEST_F(KeyDer, ParametersAreTheAlgorithmParameter) {
    const struct {
        const char *name;
        int type;
    } cases[] = {{"certtool_dsa", EVP_PKEY_DSA},
                 {"botan_dsa", EVP_PKEY_DSA},
                 {"certtool_p256", EVP_PKEY_EC},
                 {"botan_secp256k1", EVP_PKEY_EC}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SpkiParts s = spki_parts(c.name);
        ASSERT_NE(s.key, nullptr);
        EXPECT_EQ(to_hex(s.params), written(s.key.get(), i2d_KeyParams));
        const unsigned char *p = s.params.data();
        Key params(d2i_KeyParams(c.type, nullptr, &p, static_cast<long>(s.params.size())));
        ASSERT_NE(params, nullptr);
        EXPECT_EQ(p, s.params.data() + s.params.size());
        EXPECT_EQ(1, EVP_PKEY_compare_parameters(params.get(), s.key.get()));

        Bio mem(BIO_new(BIO_s_mem()));
        ASSERT_EQ(1, i2d_KeyParams_bio(mem.get(), s.key.get()));
        Key from_bio(d2i_KeyParams_bio(c.type, nullptr, mem.get()));
        ASSERT_NE(from_bio, nullptr);
        EXPECT_EQ(to_hex(s.params), written(from_bio.get(), i2d_KeyParams));
    }
    Key ed = spki_parts("certtool_ed25519").key;
    EXPECT_EQ(-1, i2d_KeyParams(ed.get(), nullptr));
    EXPECT_EQ(ASN1_R_UNSUPPORTED_TYPE, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    const unsigned char junk[] = {0x30, 0x00};
    const unsigned char *p = junk;
    EXPECT_EQ(nullptr, d2i_KeyParams(NID_ED25519, nullptr, &p, sizeof junk));
    EXPECT_EQ(ASN1_R_UNSUPPORTED_TYPE, kvrl_test::oldest_error().reason);
}

// Private keys: PKCS#8 gives the tool's file back (an EC key without the
// curve repeated inside its ECPrivateKey, which certtool writes: RFC 5915
// makes it optional); the traditional form is the RSA key inside it, or
// PKCS#8 for a type without one; each output form of the i2d convention;
// the automatic reader takes both back.
TEST_F(KeyDer, PrivateKeysTraditionalAndPkcs8) {
    for (const char *name : {"certtool_rsa", "botan_rsa", "certtool_dsa", "certtool_p256", "botan_p384",
                             "certtool_ed25519", "certtool_ed448"}) {
        SCOPED_TRACE(name);
        const Bytes der = file(std::string(name) + "_pkcs8.der");
        const unsigned char *p = der.data();
        Key key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(key, nullptr);
        const std::string pkcs8 = written(key.get(), i2d_PKCS8PrivateKey);
        if (EVP_PKEY_get_base_type_id(key.get()) != EVP_PKEY_EC) {
            EXPECT_EQ(to_hex(der), pkcs8);
        }
        const Bytes pkcs8_der = kvrl_test::from_hex(pkcs8);
        p = pkcs8_der.data();
        Key reread(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8_der.size())));
        ASSERT_NE(reread, nullptr);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(reread.get(), key.get()));

        const std::string traditional = written(key.get(), i2d_PrivateKey);
        ASSERT_FALSE(traditional.empty());
        const int base = EVP_PKEY_get_base_type_id(key.get());
        if (base == EVP_PKEY_RSA) {
            const unsigned char *inner = nullptr;
            int inner_len = 0;
            const unsigned char *q = der.data();
            Info p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(der.size())));
            ASSERT_TRUE(PKCS8_pkey_get0(nullptr, &inner, &inner_len, nullptr, p8.get()));
            EXPECT_EQ(to_hex(inner, static_cast<size_t>(inner_len)), traditional);
        } else if (base == NID_ED25519 || base == NID_ED448) {
            EXPECT_EQ(to_hex(der), traditional);
        } else {
            EXPECT_NE(to_hex(der), traditional);
        }
        // Length only; into a caller's buffer, which advances.
        const int n = i2d_PrivateKey(key.get(), nullptr);
        EXPECT_EQ(static_cast<int>(traditional.size() / 2), n);
        Bytes buf(static_cast<size_t>(n));
        unsigned char *w = buf.data();
        EXPECT_EQ(n, i2d_PrivateKey(key.get(), &w));
        EXPECT_EQ(w, buf.data() + n);
        EXPECT_EQ(traditional, to_hex(buf));
        p = buf.data();
        Key back(d2i_AutoPrivateKey(nullptr, &p, n));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(back.get(), key.get()));
        ERR_clear_all();
    }
    Key blank(EVP_PKEY_new());
    EXPECT_EQ(-1, i2d_PrivateKey(blank.get(), nullptr));
    EXPECT_EQ(ASN1_R_UNSUPPORTED_PUBLIC_KEY_TYPE, kvrl_test::oldest_error().reason);
}

// Where the decoders cannot read a key, the legacy methods do: a
// PrivateKeyInfo in a library context with only the empty provider comes
// back through its algorithm's method; a reader given no type and input
// nothing decodes ends on the legacy route's refusal of type 0.
TEST_F(KeyDer, LegacyRouteBehindTheDecoders) {
    KVRL_LIB_CTX *bare = KVRL_LIB_CTX_new();
    ASSERT_NE(nullptr, bare);
    KVRL_PROVIDER *empty = KVRL_PROVIDER_activate_by_name(bare, "null");
    ASSERT_NE(nullptr, empty);
    for (const char *name : {"certtool_rsa", "certtool_dsa", "certtool_p256"}) {
        SCOPED_TRACE(name);
        const Bytes der = file(std::string(name) + "_pkcs8.der");
        const unsigned char *p = der.data();
        Key key(d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(der.size()), bare, nullptr));
        ASSERT_NE(nullptr, key);
        EXPECT_EQ(der.data() + der.size(), p);
        p = der.data();
        Key by_default(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
        EXPECT_EQ(1, EVP_PKEY_compare_keys(key.get(), by_default.get()));
        ERR_clear_all();
    }
    EXPECT_EQ(1, KVRL_PROVIDER_release(empty));
    KVRL_LIB_CTX_free(bare);

    const unsigned char junk[] = {0x04, 0x01, 0x00};
    const unsigned char *p = junk;
    EXPECT_EQ(nullptr, d2i_PrivateKey(EVP_PKEY_NONE, nullptr, &p, sizeof junk));
    EXPECT_EQ(junk, p);
    EXPECT_EQ(ERR_PACK(ERR_LIB_ASN1, ASN1_R_UNKNOWN_PUBLIC_KEY_TYPE), ERR_peek_newest_code());
}

// Provider key types without a legacy method are written by the encoders
// too, and read back.
TEST_F(KeyDer, ProviderOnlyKeysWriteThroughTheEncoders) {
    for (const char *type : {"ML-DSA-65", "ML-KEM-512"}) {
        SCOPED_TRACE(type);
        kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> kc(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
        ASSERT_NE(nullptr, kc);
        ASSERT_EQ(1, EVP_PKEY_init_keygen(kc.get()));
        EVP_PKEY *made = nullptr;
        ASSERT_EQ(1, EVP_PKEY_keygen(kc.get(), &made));
        Key key(made);
        for (auto *writer : {i2d_PrivateKey, i2d_PKCS8PrivateKey}) {
            const Bytes der = kvrl_test::from_hex(written(key.get(), writer));
            ASSERT_FALSE(der.empty());
            const unsigned char *p = der.data();
            Key back(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(1, EVP_PKEY_compare_keys(back.get(), key.get()));
        }
    }
}

// The EC accessors: an SM2 key is an EC key; a provider-backed key gives
// the same cached structure every time, each time with a reference; other
// types are refused.  A legacy EC key answers for itself whether it signs.
TEST_F(KeyDer, EcAccessors) {
    Key ec = spki_parts("certtool_p256").key;
    ASSERT_NE(ec, nullptr);
    ASSERT_NE(nullptr, ec->keymgmt);
    const EC_KEY *view = EVP_PKEY_get0_EC_KEY_inner(ec.get());
    ASSERT_NE(view, nullptr);
    EC_KEY *one = EVP_PKEY_get1_EC_KEY_inner(ec.get());
    EC_KEY *two = EVP_PKEY_get1_EC_KEY_inner(ec.get());
    EXPECT_EQ(view, one);
    EXPECT_EQ(one, two);
    EC_KEY_release(one);
    EC_KEY_release(two);

    // Set into a new key object: EC on P-256, SM2 on the SM2 curve.
    Key holder(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set1_EC_KEY_inner(holder.get(), const_cast<EC_KEY *>(view)));
    EXPECT_EQ(EVP_PKEY_EC, EVP_PKEY_get_type_id(holder.get()));
    EXPECT_EQ(view, EVP_PKEY_get0_EC_KEY_inner(holder.get()));
    EC_KEY *sm2 = EC_KEY_new_for_curve(nullptr, nullptr, NID_SM2);
    ASSERT_NE(sm2, nullptr);
    Key sm2_key(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set1_EC_KEY_inner(sm2_key.get(), sm2));
    EC_KEY_release(sm2);
    EXPECT_EQ(EVP_PKEY_SM2, EVP_PKEY_get_type_id(sm2_key.get()));
    EXPECT_EQ(sm2, EVP_PKEY_get0_EC_KEY_inner(sm2_key.get()));
    EXPECT_EQ(0, EVP_PKEY_set1_EC_KEY_inner(sm2_key.get(), nullptr));
    // A legacy EC key, SM2 among them, can sign when its curve's method can.
    EXPECT_EQ(1, EVP_PKEY_signing_supported(holder.get()));
    EXPECT_EQ(1, EVP_PKEY_signing_supported(sm2_key.get()));

    Key rsa = spki_parts("certtool_rsa").key;
    EXPECT_EQ(nullptr, EVP_PKEY_get0_EC_KEY_inner(rsa.get()));
    EXPECT_EQ(EVP_R_EXPECTING_AN_EC_KEY, kvrl_test::oldest_error().reason);
    EXPECT_EQ(nullptr, EVP_PKEY_get1_EC_KEY_inner(rsa.get()));
}

// Attributes: the list is made on the first addition, a type is added once,
// the lookups and removal work on it, and a copy of the key carries a copy
// of the list.
TEST_F(KeyDer, Attributes) {
    Key key = spki_parts("certtool_p256").key;
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(-1, EVP_PKEY_attr_count(key.get()));
    EXPECT_EQ(-1, EVP_PKEY_find_attr_by_nid(key.get(), NID_friendlyName, -1));
    EXPECT_EQ(nullptr, EVP_PKEY_attr_at(key.get(), 0));
    ERR_clear_all();

    const unsigned char name[] = "my key";
    ASSERT_EQ(1, EVP_PKEY_add1_attr_by_nid(key.get(), NID_friendlyName, MBSTRING_ASC, name, 6));
    EXPECT_EQ(0, EVP_PKEY_add1_attr_by_nid(key.get(), NID_friendlyName, MBSTRING_ASC, name, 6));
    EXPECT_EQ(X509_R_DUPLICATE_ATTRIBUTE, kvrl_test::oldest_error().reason);
    ERR_clear_all();
    const unsigned char id[] = {1, 2, 3, 4};
    ASSERT_EQ(1, EVP_PKEY_add1_attr_by_text(key.get(), "localKeyID", V_ASN1_OCTET_STRING, id, sizeof id));
    ASSERT_EQ(1, EVP_PKEY_add1_attr_by_object(key.get(), OBJ_nid2obj(NID_challengePassword), MBSTRING_ASC, name, 2));
    EXPECT_EQ(0, EVP_PKEY_add1_attr_by_text(key.get(), "no-such-attribute", MBSTRING_ASC, name, 2));
    ERR_clear_all();
    EXPECT_EQ(3, EVP_PKEY_attr_count(key.get()));
    EXPECT_EQ(1, EVP_PKEY_find_attr_by_nid(key.get(), NID_localKeyID, -1));
    EXPECT_EQ(-1, EVP_PKEY_find_attr_by_nid(key.get(), NID_localKeyID, 1));
    EXPECT_EQ(2, EVP_PKEY_find_attr_by_object(key.get(), OBJ_nid2obj(NID_challengePassword), -1));
    EXPECT_EQ(nullptr, EVP_PKEY_attr_at(key.get(), 3));
    ERR_clear_all();

    // A copy of the key has its own copies of the attributes.
    Key copy(EVP_PKEY_dup(key.get()));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(3, EVP_PKEY_attr_count(copy.get()));
    EXPECT_NE(EVP_PKEY_attr_at(copy.get(), 0), EVP_PKEY_attr_at(key.get(), 0));

    // Removing hands the attribute to the caller; adding an attribute
    // object appends a copy of it.
    X509_ATTRIBUTE *taken = EVP_PKEY_remove_attr_at(key.get(), 0);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(2, EVP_PKEY_attr_count(key.get()));
    EXPECT_EQ(-1, EVP_PKEY_find_attr_by_nid(key.get(), NID_friendlyName, -1));
    ASSERT_EQ(1, EVP_PKEY_add1_attribute(key.get(), taken));
    EXPECT_EQ(0, EVP_PKEY_add1_attribute(key.get(), taken));
    EXPECT_NE(taken, EVP_PKEY_attr_at(key.get(), 2));
    X509_ATTRIBUTE_free(taken);
    EXPECT_EQ(2, EVP_PKEY_find_attr_by_nid(key.get(), NID_friendlyName, -1));
    EXPECT_EQ(3, EVP_PKEY_attr_count(copy.get()));
}

}  // namespace
}  // namespace kvrl_ameth_test
