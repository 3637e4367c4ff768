// The key side of the SubjectPublicKeyInfo record: key objects read from
// and written to it (d2i_PUBKEY, i2d_PUBKEY, X509_PUBKEY_set), copies,
// comparison, the typed readers and writers, and refusals that leave the
// caller's key and cursor as they were.
#include "test/support/json.h"
#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/asn1.h>
#include <kovrel/err.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>
#include <kovrel/x509.h>

#include "internal/dh.h"
#include "internal/dsa.h"
#include "internal/ec_key.h"
#include "internal/ecx.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/rsa.h"
#include "internal/x509.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kvrl_test::from_hex;
using kvrl_test::to_hex;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using Pub = kvrl::Owned<X509_PUBKEY, X509_PUBKEY_free>;

Bytes fixture(const std::string &name) {
    std::ifstream in(kvrl_test::vector_path("spki_pkcs8/" + name + "_spki.der"), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Key read_key(const Bytes &der) {
    const unsigned char *p = der.data();
    Key k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (k != nullptr) {
        EXPECT_EQ(p, der.data() + der.size());
    }
    return k;
}

Pub read_record(const Bytes &der) {
    const unsigned char *p = der.data();
    return Pub(d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// The DER an i2d call writes into a new block ("" on failure).
template <class T>
std::string written(const T *v, int (*i2d)(const T *, unsigned char **)) {
    unsigned char *out = nullptr;
    const int n = i2d(v, &out);
    if (n <= 0) {
        return "";
    }
    std::string hex = to_hex(out, static_cast<size_t>(n));
    KOVREL_free(out);
    return hex;
}

class PubkeyRecord : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

constexpr const char *kToolKeys[] = {
    "certtool_rsa",         "certtool_rsapss",      "certtool_dsa",   "certtool_p256", "certtool_p384",
    "certtool_p521",        "certtool_ed25519",     "certtool_ed448", "botan_rsa",     "botan_dsa",
    "botan_p256",           "botan_p384",           "botan_p521",     "botan_ed25519", "botan_secp256k1",
    "botan_brainpool256r1", "botan_brainpool384r1",
};

// Every tool's key reads into a key object and writes back the same bytes
// by each output form of i2d_PUBKEY and through X509_PUBKEY_set; the
// legacy reader gives the same key.
TEST_F(PubkeyRecord, ToolKeysRoundTrip) {
    for (const char *name : kToolKeys) {
        SCOPED_TRACE(name);
        const Bytes der = fixture(name);
        ASSERT_FALSE(der.empty());
        Key key = read_key(der);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(0u, ERR_peek_oldest_code());
        EXPECT_EQ(to_hex(der), written(key.get(), i2d_PUBKEY));
        // Length only, then into a caller's buffer that advances.
        EXPECT_EQ(static_cast<int>(der.size()), i2d_PUBKEY(key.get(), nullptr));
        Bytes buf(der.size() + 4, 0xAA);
        unsigned char *q = buf.data();
        EXPECT_EQ(static_cast<int>(der.size()), i2d_PUBKEY(key.get(), &q));
        EXPECT_EQ(q, buf.data() + der.size());
        EXPECT_EQ(to_hex(der), to_hex(buf.data(), der.size()));

        X509_PUBKEY *set = nullptr;
        ASSERT_EQ(1, X509_PUBKEY_set(&set, key.get()));
        Pub owned(set);
        EXPECT_EQ(key.get(), X509_PUBKEY_get0(set));
        EXPECT_EQ(to_hex(der), written(set, i2d_X509_PUBKEY));
        Pub decoded = read_record(der);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(1, X509_PUBKEY_equal(set, decoded.get()));

        const unsigned char *p = der.data();
        Key legacy(kvrl_d2i_PUBKEY_legacy(nullptr, &p, static_cast<long>(der.size())));
        ASSERT_NE(legacy, nullptr);
        EXPECT_EQ(nullptr, legacy->keymgmt);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(key.get(), legacy.get()));
        EXPECT_EQ(to_hex(der), written(legacy.get(), i2d_PUBKEY));
    }
}

// The record's cell: a second set replaces the record; a refusal leaves it.
TEST_F(PubkeyRecord, SetReplacesOrLeavesTheCell) {
    Key rsa = read_key(fixture("certtool_rsa"));
    Key ec = read_key(fixture("certtool_p256"));
    ASSERT_TRUE(rsa && ec);
    X509_PUBKEY *cell = nullptr;
    ASSERT_EQ(1, X509_PUBKEY_set(&cell, rsa.get()));
    ASSERT_EQ(1, X509_PUBKEY_set(&cell, ec.get()));
    Pub owned(cell);
    EXPECT_EQ(ec.get(), X509_PUBKEY_get0(cell));

    Key blank(EVP_PKEY_new());
    EXPECT_EQ(0, X509_PUBKEY_set(&cell, blank.get()));
    EXPECT_EQ(X509_R_UNSUPPORTED_ALGORITHM, kvrl_test::oldest_error().reason);
    EXPECT_EQ(cell, owned.get());
    EXPECT_EQ(ec.get(), X509_PUBKEY_get0(cell));
    ERR_clear_all();
    EXPECT_EQ(0, X509_PUBKEY_set(nullptr, ec.get()));
    EXPECT_EQ(0, X509_PUBKEY_set(&cell, nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), kvrl_test::oldest_error().reason);
    ERR_clear_all();
    EXPECT_EQ(0, i2d_PUBKEY(nullptr, nullptr));
    EXPECT_EQ(-1, i2d_PUBKEY(blank.get(), nullptr));
}

// Provider keys without a legacy counterpart are written through the
// encoders, and the record then holds the key given.
TEST_F(PubkeyRecord, ProviderOnlyKeysAreWrittenThroughTheEncoders) {
    for (const char *type : {"ML-DSA-44", "ML-KEM-768", "SLH-DSA-SHA2-128f"}) {
        SCOPED_TRACE(type);
        kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release> kc(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
        ASSERT_NE(nullptr, kc);
        ASSERT_EQ(1, EVP_PKEY_init_keygen(kc.get()));
        EVP_PKEY *made = nullptr;
        ASSERT_EQ(1, EVP_PKEY_keygen(kc.get(), &made));
        Key key(made);
        const std::string der = written<EVP_PKEY>(key.get(), i2d_PUBKEY);
        ASSERT_NE("", der);
        Key back = read_key(from_hex(der));
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(key.get(), back.get()));
        X509_PUBKEY *cell = nullptr;
        ASSERT_EQ(1, X509_PUBKEY_set(&cell, key.get()));
        Pub owned(cell);
        EXPECT_EQ(key.get(), X509_PUBKEY_get0(cell));
        EXPECT_EQ(der, written<X509_PUBKEY>(cell, i2d_X509_PUBKEY));
    }
}

// A SubjectPublicKeyInfo of an algorithm no one knows, whose key bits end
// in unused bits: the record reads (no key, no error left), a copy holds
// the key bytes with no unused bits, and comparing such records cannot
// decide.
Bytes unknown_spki(uint8_t unused) {
    // SEQUENCE { SEQUENCE { OID 1.2.3.4.5 }, BIT STRING (unused, 3 bytes) }
    return {0x30, 0x0e, 0x30, 0x06, 0x06,   0x04, 0x2a, 0x03,
            0x04, 0x05, 0x03, 0x04, unused, 0xde, 0xad, static_cast<uint8_t>(0xb0 & (0xff << unused))};
}

TEST_F(PubkeyRecord, UnknownAlgorithmCopiesAndCompares) {
    const Bytes der = unknown_spki(4);
    Pub pub = read_record(der);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(nullptr, X509_PUBKEY_get0(pub.get()));
    EXPECT_EQ(ERR_LIB_EVP, kvrl_test::oldest_error().lib);
    EXPECT_EQ(EVP_R_DECODE_ERROR, kvrl_test::oldest_error().reason);
    ERR_clear_all();

    Pub dup(X509_PUBKEY_dup(pub.get()));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(nullptr, dup->pkey);
    EXPECT_EQ(to_hex(unknown_spki(0)), written(dup.get(), i2d_X509_PUBKEY));
    EXPECT_EQ(-2, X509_PUBKEY_equal(pub.get(), dup.get()));
    EXPECT_EQ(EVP_R_DECODE_ERROR, kvrl_test::oldest_error().reason);
    ERR_clear_all();

    // d2i_PUBKEY of it gives no key and leaves cursor and cell alone.
    Key held = read_key(fixture("certtool_p256"));
    EVP_PKEY *cell = held.get();
    const unsigned char *p = der.data();
    EXPECT_EQ(nullptr, d2i_PUBKEY(&cell, &p, static_cast<long>(der.size())));
    EXPECT_EQ(p, der.data());
    EXPECT_EQ(cell, held.get());
    EXPECT_NE(0u, ERR_peek_oldest_code());
}

// Copies of decoded records: same bytes, an equal independent key.
TEST_F(PubkeyRecord, DupCopiesTheKey) {
    for (const char *name : {"certtool_rsa", "certtool_dsa", "botan_p384", "certtool_ed448"}) {
        SCOPED_TRACE(name);
        const Bytes der = fixture(name);
        Pub pub = read_record(der);
        ASSERT_NE(pub, nullptr);
        Pub dup(X509_PUBKEY_dup(pub.get()));
        ASSERT_NE(dup, nullptr);
        ASSERT_NE(nullptr, dup->pkey);
        EXPECT_NE(pub->pkey, dup->pkey);
        EXPECT_EQ(1, EVP_PKEY_compare_keys(pub->pkey, dup->pkey));
        EXPECT_EQ(1, X509_PUBKEY_equal(pub.get(), dup.get()));
        EXPECT_EQ(to_hex(der), written(dup.get(), i2d_X509_PUBKEY));
        EXPECT_EQ(0u, ERR_peek_oldest_code());
    }
    EXPECT_EQ(nullptr, X509_PUBKEY_dup(nullptr));
}

TEST_F(PubkeyRecord, EqualTable) {
    Pub rsa = read_record(fixture("certtool_rsa"));
    Pub rsa2 = read_record(fixture("certtool_rsa"));
    Pub botan_rsa = read_record(fixture("botan_rsa"));
    Pub p256 = read_record(fixture("certtool_p256"));
    Pub botan_p256 = read_record(fixture("botan_p256"));
    Pub p384 = read_record(fixture("certtool_p384"));
    ASSERT_TRUE(rsa && rsa2 && botan_rsa && p256 && botan_p256 && p384);
    // An RSA record holding a key object of another type: the records
    // answer what comparing their key objects answers (-1, other types).
    Pub mixed = read_record(fixture("certtool_rsa"));
    ASSERT_NE(mixed, nullptr);
    EVP_PKEY_release(mixed->pkey);
    mixed->pkey = EVP_PKEY_dup(p256->pkey);
    ASSERT_NE(nullptr, mixed->pkey);
    const struct {
        const X509_PUBKEY *a;
        const X509_PUBKEY *b;
        int expected;
    } cases[] = {
        {nullptr, nullptr, 1},
        {rsa.get(), rsa.get(), 1},
        {rsa.get(), rsa2.get(), 1},
        {rsa.get(), nullptr, 0},
        {nullptr, p256.get(), 0},
        {rsa.get(), botan_rsa.get(), 0},    // same algorithm, other key
        {rsa.get(), p256.get(), 0},         // other algorithm
        {p256.get(), botan_p256.get(), 0},  // same curve, other point
        {p256.get(), p384.get(), 0},        // other curve parameter
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, X509_PUBKEY_equal(c.a, c.b));
    }
    EXPECT_EQ(0u, ERR_peek_oldest_code());
    EXPECT_EQ(-1, X509_PUBKEY_equal(rsa.get(), mixed.get()));
    ERR_clear_all();
}

// RSAES-OAEP as the algorithm is read as an RSA key.
TEST_F(PubkeyRecord, OaepIdentifierReadsAsRsa) {
    Bytes der = fixture("certtool_rsa");
    const Bytes rsa_oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
    auto at = std::search(der.begin(), der.end(), rsa_oid.begin(), rsa_oid.end());
    ASSERT_NE(at, der.end());
    at[rsa_oid.size() - 1] = 0x07;
    Key key = read_key(der);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_base_type_id(key.get()));
    const unsigned char *p = der.data();
    Key legacy(kvrl_d2i_PUBKEY_legacy(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(legacy, nullptr);
    EXPECT_EQ(EVP_PKEY_RSA, EVP_PKEY_get_type_id(legacy.get()));
}

// A SubjectPublicKeyInfo implicitly tagged [1] (as a field of another
// structure) still yields its key: the decoders see it as a SEQUENCE, and
// the caller's bytes are left as they were.
TEST_F(PubkeyRecord, ImplicitlyTaggedRecordDecodesItsKey) {
    const Bytes der = fixture("certtool_p256");
    Bytes tagged = der;
    tagged[0] = 0xa1;
    const Bytes before = tagged;
    ASN1_VALUE *val = nullptr;
    const unsigned char *p = tagged.data();
    ASSERT_EQ(1, ASN1_item_ex_d2i(&val, &p, static_cast<long>(tagged.size()), X509_PUBKEY_it(), 1,
                                  V_ASN1_CONTEXT_SPECIFIC, 0, nullptr));
    Pub pub(reinterpret_cast<X509_PUBKEY *>(val));
    EXPECT_EQ(p, tagged.data() + tagged.size());
    EXPECT_EQ(before, tagged);
    ASSERT_NE(nullptr, X509_PUBKEY_get0(pub.get()));
    Key plain = read_key(der);
    EXPECT_EQ(1, EVP_PKEY_compare_keys(plain.get(), X509_PUBKEY_get0(pub.get())));
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Every strict prefix and a flipped tag are refused: an error, the cursor
// and the caller's key as they were.
TEST_F(PubkeyRecord, TruncatedInputLeavesTheCell) {
    for (const char *name : {"certtool_rsa", "certtool_p256", "certtool_ed25519"}) {
        SCOPED_TRACE(name);
        const Bytes der = fixture(name);
        Key held = read_key(der);
        ASSERT_NE(held, nullptr);
        for (size_t len = 0; len < der.size(); ++len) {
            EVP_PKEY *cell = held.get();
            const unsigned char *p = der.data();
            ASSERT_EQ(nullptr, d2i_PUBKEY(&cell, &p, static_cast<long>(len))) << len;
            EXPECT_EQ(p, der.data());
            EXPECT_EQ(cell, held.get());
            EXPECT_NE(0u, ERR_peek_oldest_code()) << len;
            ERR_clear_all();
            // The forms that decode into a record of their own.
            p = der.data();
            EXPECT_EQ(nullptr, d2i_PUBKEY_ex(&cell, &p, static_cast<long>(len), nullptr, "provider=default"));
            EXPECT_EQ(p, der.data());
            EXPECT_EQ(nullptr, kvrl_d2i_PUBKEY_legacy(&cell, &p, static_cast<long>(len)));
            EXPECT_EQ(p, der.data());
            EXPECT_EQ(cell, held.get());
            ERR_clear_all();
        }
        // The property query governs the decoders the record asks.
        const unsigned char *q = der.data();
        Key with_query(d2i_PUBKEY_ex(nullptr, &q, static_cast<long>(der.size()), nullptr, "provider=default"));
        EXPECT_NE(with_query, nullptr);
        q = der.data();
        EXPECT_EQ(nullptr, d2i_PUBKEY_ex(nullptr, &q, static_cast<long>(der.size()), nullptr, "provider=nowhere"));
        EXPECT_EQ(EVP_R_DECODE_ERROR, kvrl_test::oldest_error().reason);
        ERR_clear_all();
        Bytes bad = der;
        bad[0] = 0x31;
        const unsigned char *p = bad.data();
        EXPECT_EQ(nullptr, d2i_PUBKEY(nullptr, &p, static_cast<long>(bad.size())));
        ERR_clear_all();
    }
}

// The SM2 curve's generator as a public key: id-ecPublicKey on the SM2
// curve (GB/T 32918.5).
Bytes sm2_spki() {
    return from_hex(
        "3059301306072a8648ce3d020106082a811ccf5501822d034200"
        "0432c4ae2c1f1981195f9904466a39c9948fe30bbff2660be1715a4589334c74c7"
        "bc3736a2f4f6779c59bdcee36b692153d0a9877cc62a474002df32e52139f0a0");
}

// Each typed reader takes its own type and refuses the others with the
// cursor unmoved; what it read its writer writes back.
TEST_F(PubkeyRecord, TypedReadersAndWriters) {
    struct Typed {
        const char *name;
        std::function<bool(const Bytes &, std::string *)> read_write;
    };
    auto round = []<class K>(K *(*d2i)(K **, const unsigned char **, long), int (*i2d)(const K *, unsigned char **),
                             void (*release)(K *)) {
        return [=](const Bytes &der, std::string *out) {
            const unsigned char *p = der.data();
            K *key = d2i(nullptr, &p, static_cast<long>(der.size()));
            if (key == nullptr) {
                EXPECT_EQ(p, der.data());
                return false;
            }
            EXPECT_EQ(p, der.data() + der.size());
            *out = written(key, i2d);
            release(key);
            return true;
        };
    };
    const Typed readers[] = {
        {"rsa", round(d2i_RSA_PUBKEY, i2d_RSA_PUBKEY, RSA_release)},
        {"dsa", round(d2i_DSA_PUBKEY, i2d_DSA_PUBKEY, DSA_release)},
        {"dsa+pqg", round(kvrl_d2i_DSA_PUBKEY_with_params, i2d_DSA_PUBKEY, DSA_release)},
        {"ec", round(d2i_EC_PUBKEY, i2d_EC_PUBKEY, EC_KEY_release)},
        {"ed25519", round(kvrl_d2i_ED25519_PUBKEY, kvrl_i2d_ED25519_PUBKEY, kvrl_ecx_key_release)},
        {"ed448", round(kvrl_d2i_ED448_PUBKEY, kvrl_i2d_ED448_PUBKEY, kvrl_ecx_key_release)},
        {"x25519", round(kvrl_d2i_X25519_PUBKEY, kvrl_i2d_X25519_PUBKEY, kvrl_ecx_key_release)},
        {"x448", round(kvrl_d2i_X448_PUBKEY, kvrl_i2d_X448_PUBKEY, kvrl_ecx_key_release)},
        {"dh", round(kvrl_d2i_DH_PUBKEY, kvrl_i2d_DH_PUBKEY, DH_release)},
        {"dhx", round(kvrl_d2i_DHx_PUBKEY, kvrl_i2d_DHx_PUBKEY, DH_release)},
    };
    // Each input with the reader names that take it.
    const struct {
        const char *what;
        Bytes der;
        std::vector<std::string> takers;
    } inputs[] = {
        {"rsa", fixture("certtool_rsa"), {"rsa"}},
        {"botan rsa", fixture("botan_rsa"), {"rsa"}},
        {"dsa", fixture("certtool_dsa"), {"dsa", "dsa+pqg"}},
        {"p256", fixture("certtool_p256"), {"ec"}},
        {"brainpool", fixture("botan_brainpool384r1"), {"ec"}},
        {"sm2", sm2_spki(), {"ec"}},
        {"ed25519", fixture("certtool_ed25519"), {"ed25519"}},
        {"ed448", fixture("certtool_ed448"), {"ed448"}},
    };
    for (const auto &in : inputs) {
        for (const Typed &r : readers) {
            SCOPED_TRACE(std::string(in.what) + " by " + r.name);
            std::string out;
            const bool takes = std::find(in.takers.begin(), in.takers.end(), r.name) != in.takers.end();
            EXPECT_EQ(takes, r.read_write(in.der, &out));
            if (takes) {
                EXPECT_EQ(to_hex(in.der), out);
            }
            ERR_clear_all();
        }
    }
    // The SM2 key is an SM2 key object, and the output cell is replaced.
    const Bytes sm2 = sm2_spki();
    Key sm2_key = read_key(sm2);
    ASSERT_NE(sm2_key, nullptr);
    EXPECT_EQ(1, EVP_PKEY_has_type_name(sm2_key.get(), "SM2"));
    const unsigned char *s = sm2.data();
    Key sm2_legacy(kvrl_d2i_PUBKEY_legacy(nullptr, &s, static_cast<long>(sm2.size())));
    ASSERT_NE(sm2_legacy, nullptr);
    EXPECT_EQ(EVP_PKEY_SM2, EVP_PKEY_get_type_id(sm2_legacy.get()));
    const Bytes p256 = fixture("certtool_p256");
    const unsigned char *p = p256.data();
    EC_KEY *cell = d2i_EC_PUBKEY(nullptr, &p, static_cast<long>(p256.size()));
    ASSERT_NE(cell, nullptr);
    EC_KEY *first = cell;
    ASSERT_EQ(1, EC_KEY_add_ref(first));
    p = sm2.data();
    EXPECT_NE(nullptr, d2i_EC_PUBKEY(&cell, &p, static_cast<long>(sm2.size())));
    EXPECT_NE(cell, first);
    EC_KEY_release(first);
    EC_KEY_release(cell);
    EXPECT_EQ(0, i2d_RSA_PUBKEY(nullptr, nullptr));
}

}  // namespace
