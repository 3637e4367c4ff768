// X25519, X448, Ed25519 and Ed448 key management through EVP_PKEY, by
// name: the key-management contract over the four types, public keys
// derived from RFC 7748 and RFC 8032 private keys, DHKEM key derivation
// (RFC 9180 appendix A), and the refusals and edge cases of the four rows.
#include "test/providers/pkey_harness.h"
#include "test/support/json.h"

#include <kovrel/provider.h>

#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;

class EcxKeymgmt : public PkeyTest {};

Bytes raw_pub(const EVP_PKEY *key) { return raw_bytes(key, false); }

// clang-format off
const KeyType kTypes[] = {
    {"X25519",  {"X25519", "1.3.101.110"},  253, 128, 32},
    {"X448",    {"X448", "1.3.101.111"},    448, 224, 56},
    {"ED25519", {"ED25519", "1.3.101.112"}, 256, 128, 64},
    {"ED448",   {"ED448", "1.3.101.113"},   456, 224, 114},
};
// clang-format on

TEST_F(EcxKeymgmt, ContractHoldsForEveryType) {
    for (const KeyType &t : kTypes) {
        check_keymgmt(t);
    }
}

// The public keys of RFC 7748 section 6 (Alice's and Bob's) and of the
// first RFC 8032 example of each curve, from the private keys alone.
TEST_F(EcxKeymgmt, PublicKeysOfPublishedPrivateKeys) {
    struct Case {
        const char *type, *priv, *pub;
    };
    // clang-format off
    const Case cases[] = {
        {"X25519", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                   "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"X25519", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                   "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"X448", "9a8f4925d1519f5775cf46b04b5800d4ee9ee8bae8bc5565d498c28dd9c9baf574a9419744897391006382a6f127ab1d9ac2d8c0a598726b",
                 "9b08f7cc31b7e3e67d22d5aea121074a273bd2b83de09c63faa73d2c22c5d9bbc836647241d953d40c5b12da88120d53177f80e532c41fa0"},
        {"ED25519", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
        {"ED448", "6c82a562cb808d10d632be89c8513ebf6c929f34ddfa8c9f63c9960ef6e348a3528c8a3fcc2f044e39a3fc5b94492f8f032e7549a20098f95b",
                  "5fd7449b59b461fd2ce787ec616ad46a1da1342485a70e1f8a0ea75d80e96778edf124769b46c7061bd6783df1e50f6cd1fa1abeafe8256180"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.priv);
        Key key = raw_key(c.type, from_hex(c.priv), true);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(to_hex(raw_pub(key.get())), c.pub);
        // A private key of the wrong length is refused.
        Bytes longer = from_hex(c.priv);
        longer.push_back(0);
        EXPECT_EQ(raw_key(c.type, longer, true), nullptr);
        ERR_clear_all();
    }
}

// RFC 9180 appendix A, DHKEM(X25519, HKDF-SHA256): DeriveKeyPair of ikmE
// and ikmR through generation with "dhkem-ikm".
TEST_F(EcxKeymgmt, DhkemKeyDerivation) {
    const Json doc = Json::parse_file(vector_path("hpke/rfc9180-appendix-a.json"));
    int cases = 0;
    for (const Json &t : doc.array()) {
        if (t["kem_id"].integer() != 0x20) {
            continue;
        }
        for (const char *who : {"E", "R"}) {
            Bytes ikm = t.hex(std::string("ikm") + who);
            const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("dhkem-ikm", ikm.data(), ikm.size()),
                                         KVRL_PARAM_make_end()};
            Key key = generate("X25519", params);
            ASSERT_NE(key, nullptr);
            EXPECT_EQ(raw_pub(key.get()), t.hex(std::string("pk") + who + "m"));
            ++cases;
        }
    }
    EXPECT_GT(cases, 0);

    // The same input keying material gives the same X448 key every time;
    // the Edwards kinds refuse it; too short an input is refused.
    Bytes ikm(64, 0x5a);
    const KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("dhkem-ikm", ikm.data(), ikm.size()),
                                 KVRL_PARAM_make_end()};
    Key a = generate("X448", params), b = generate("X448", params);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(raw_pub(a.get()), raw_pub(b.get()));
    // The Edwards kinds take no input keying material: the generation
    // fails without an error record of the key management's own (the
    // envelope records the failed generation).
    ERR_clear_all();
    EXPECT_EQ(generate("ED448", params), nullptr);
    EXPECT_EQ(ERR_CODE_LIB(ERR_peek_oldest_code()), ERR_LIB_EVP);
    ERR_clear_all();
    const KVRL_PARAM shorter[] = {KVRL_PARAM_make_octet_string("dhkem-ikm", ikm.data(), 31), KVRL_PARAM_make_end()};
    EXPECT_EQ(generate("X25519", shorter), nullptr);
    const kvrl_test::Raised r = kvrl_test::oldest_error();
    EXPECT_EQ(r.reason, PROV_R_INVALID_INPUT_LENGTH);
    EXPECT_EQ(r.data, "ikm length is :31, should be at least 32");
    ERR_clear_all();
}

// "group" names the Montgomery kind's own curve, in any letter case; the
// Edwards kinds take none.
TEST_F(EcxKeymgmt, GenerationGroupName) {
    char x25519[] = "X25519", x448[] = "x448";
    const KVRL_PARAM upper[] = {KVRL_PARAM_make_utf8_string("group", x25519, 0), KVRL_PARAM_make_end()};
    const KVRL_PARAM other[] = {KVRL_PARAM_make_utf8_string("group", x448, 0), KVRL_PARAM_make_end()};
    EXPECT_NE(generate("X25519", upper), nullptr);
    EXPECT_EQ(generate("X25519", other), nullptr);
    EXPECT_EQ(take_reason(), kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
    EXPECT_EQ(generate("ED25519", upper), nullptr);
    EXPECT_EQ(take_reason(), kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));
}

// A generation of domain parameters alone makes a key without key
// material.
TEST_F(EcxKeymgmt, ParameterGenerationMakesAnEmptyKey) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "X25519", nullptr));
    EVP_PKEY *k = nullptr;
    ASSERT_EQ(EVP_PKEY_init_paramgen(c.get()), 1);
    ASSERT_EQ(EVP_PKEY_generate(c.get(), &k), 1);
    Key key(k);
    EXPECT_TRUE(raw_pub(key.get()).empty());
    ERR_clear_all();
}

// "encoded-pub-key" replaces the public key of an X25519 key and leaves it
// public-only; a value of another length changes nothing.
TEST_F(EcxKeymgmt, EncodedPublicKey) {
    Key key = generate("X25519");
    Key other = generate("X25519");
    ASSERT_TRUE(key != nullptr && other != nullptr);
    const Bytes before = raw_pub(key.get());
    Bytes peer = raw_pub(other.get());
    for (size_t n : {size_t{31}, size_t{33}}) {
        Bytes wrong(n, 7);
        EXPECT_EQ(EVP_PKEY_set1_encoded_pubkey(key.get(), wrong.data(), wrong.size()), 0) << n;
        EXPECT_EQ(raw_pub(key.get()), before);
    }
    ERR_clear_all();
    ASSERT_EQ(EVP_PKEY_set1_encoded_pubkey(key.get(), peer.data(), peer.size()), 1);
    EXPECT_EQ(raw_pub(key.get()), peer);
    size_t len = 0;
    EXPECT_EQ(EVP_PKEY_get_raw_private_key(key.get(), nullptr, &len), 0);
    unsigned char *enc = nullptr;
    const size_t enclen = EVP_PKEY_get1_encoded_pubkey(key.get(), &enc);
    EXPECT_EQ(Bytes(enc, enc + enclen), peer);
    KOVREL_free(enc);
    ERR_clear_all();
}

// "properties" takes a UTF-8 string, a null one included (the key then
// has no property query); an entry of another type is refused.
TEST_F(EcxKeymgmt, PropertyQueryOfAKey) {
    Key key = generate("X25519");
    ASSERT_NE(key, nullptr);
    char props[] = "provider=default";
    int number = 1;
    const struct {
        KVRL_PARAM entry;
        int result;
    } cases[] = {
        {KVRL_PARAM_make_utf8_string("properties", props, 0), 1},
        {KVRL_PARAM_make_utf8_string("properties", nullptr, 0), 1},
        {KVRL_PARAM_make_int("properties", &number), 0},
    };
    for (const auto &c : cases) {
        const KVRL_PARAM params[] = {c.entry, KVRL_PARAM_make_end()};
        EXPECT_EQ(EVP_PKEY_set_params(key.get(), const_cast<KVRL_PARAM *>(params)), c.result) << c.entry.data_type;
    }
    ERR_clear_all();
}

// Key parameters the rows report beside the sizes.
TEST_F(EcxKeymgmt, ReportedParameters) {
    Key ed = generate("ED25519");
    ASSERT_NE(ed, nullptr);
    char digest[16] = "x";
    size_t len = 99;
    EXPECT_EQ(EVP_PKEY_get_text_param(ed.get(), KVRL_PKEY_PARAM_MANDATORY_DIGEST, digest, sizeof digest, &len), 1);
    EXPECT_EQ(std::string(digest), "");
    int category = -1;
    EXPECT_EQ(EVP_PKEY_get_integer_param(ed.get(), KVRL_PKEY_PARAM_SECURITY_CATEGORY, &category), 1);
    EXPECT_EQ(category, 0);
    Key x = generate("X448");
    Bytes enc(56);
    EXPECT_EQ(EVP_PKEY_get_octets_param(x.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, enc.data(), enc.size(), &len), 1);
    EXPECT_EQ(enc, raw_pub(x.get()));
}

// Keys of two kinds never match; a pair whose public key is not its
// private key's is refused at import.
TEST_F(EcxKeymgmt, MismatchedKeys) {
    Key x25519 = generate("X25519"), x448 = generate("X448");
    EXPECT_EQ(EVP_PKEY_compare_keys(x25519.get(), x448.get()), -1);
    Key ed = generate("ED25519"), other = generate("ED25519");
    Params pair = export_params(ed.get(), KVRL_KEYMGMT_SELECT_KEYPAIR);
    Bytes wrong = raw_pub(other.get());
    for (KVRL_PARAM *p = pair.get(); p->key != nullptr; ++p) {
        if (std::string(p->key) == KVRL_PKEY_PARAM_PUB_KEY) {
            p->data = wrong.data();
        }
    }
    EXPECT_EQ(from_params("ED25519", KVRL_KEYMGMT_SELECT_KEYPAIR, pair.get()), nullptr);
    ERR_clear_all();
    // A public key alone may be anything of the right length.
    const KVRL_PARAM pub[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PUB_KEY, wrong.data(), wrong.size()),
                              KVRL_PARAM_make_end()};
    EXPECT_NE(from_params("ED25519", KVRL_KEYMGMT_SELECT_PUBLIC_KEY, const_cast<KVRL_PARAM *>(pub)), nullptr);
}

}  // namespace
