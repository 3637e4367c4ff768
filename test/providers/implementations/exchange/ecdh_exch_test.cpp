// ECDH through EVP_PKEY_derive, by name: the key-exchange contract on
// prime and binary curves, Wycheproof's raw-point vectors, ACVP KAS-ECC
// CDH (cofactor Diffie-Hellman), the X9.63 KDF settings, cofactor mode,
// derivation into an opaque key and the refusals of the exchange.
#include "test/providers/implementations/ec_support.h"
#include "test/crypto/evp/ameth_support.h"

#include <kovrel/evp.h>

#include <map>
#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::ec;

class Ecdh : public PkeyTest {};

TEST_F(Ecdh, ContractHoldsOnPrimeAndBinaryCurves) {
    Options o;
    o.short_buffer_truncates = true;
    for (const auto &[group, len] :
         {std::pair{"P-256", 32u}, {"P-521", 66u}, {"B-163", 21u}, {"brainpoolP256r1", 32u}}) {
        Params gen = curve(group);
        o.gen_params = gen.get();
        check_exchange("EC", len, o);
    }
}

// Wycheproof ECDH with the peer's public key as a bare point (any form):
// the valid and acceptable cases agree on the secret, the invalid ones
// fail at the import, the peer or the derivation.
class EcdhWycheproof : public Ecdh, public ::testing::WithParamInterface<const char *> {};

TEST_P(EcdhWycheproof, RawPoints) {
    const std::string file = GetParam();
    const Json doc = Json::parse_file(vector_path("wycheproof/" + file + ".json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        const char *group = curve_name(tg["curve"].str());
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str());
            Key own = ec_key(group, {}, t["private"].str());
            ASSERT_NE(own, nullptr);
            Key peer = ec_key(group, t.hex("public"));
            const Bytes secret = peer != nullptr ? derive(own.get(), peer.get()) : Bytes{};
            const std::string result = t["result"].str();
            if (result == "valid") {
                EXPECT_EQ(to_hex(secret), t["shared"].str());
            } else if (result == "invalid") {
                EXPECT_TRUE(secret.empty());
            } else if (!secret.empty()) {
                EXPECT_EQ(to_hex(secret), t["shared"].str());
            }
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_EQ(cases, doc["numberOfTests"].integer());
}

INSTANTIATE_TEST_SUITE_P(Files, EcdhWycheproof,
                         ::testing::Values("ecdh_secp224r1_ecpoint_test", "ecdh_secp256r1_ecpoint_test",
                                           "ecdh_secp384r1_ecpoint_test", "ecdh_secp521r1_ecpoint_test"),
                         [](const auto &info) { return std::string(info.param); });

// Wycheproof ECDH with the peer's public key as a SubjectPublicKeyInfo
// (named or explicit parameters, any point form, malformed DER): read
// through the X.509 public-key record into a legacy EC key, then derived
// through the provider against the own key.  The valid and acceptable
// cases agree on the secret; the invalid ones fail at the decoding, the
// peer (another curve) or the derivation.  One kind of invalid case is
// read: explicit parameters that spell a built-in curve but give no
// cofactor or a wrong one are taken as that curve, with its own cofactor
// (the files mark the same input once invalid and once acceptable), so
// the secret is that curve's.
class EcdhWycheproofSpki : public Ecdh, public ::testing::WithParamInterface<const char *> {};

// An unnamed curve whose only fault is its cofactor (absent, or the order).
bool cofactor_only(const Json &t) {
    bool unnamed = false;
    bool cofactor = false;
    for (const Json &f : t["flags"].array()) {
        unnamed = unnamed || f.str() == "UnnamedCurve";
        cofactor = cofactor || f.str() == "NoCofactor" || f.str() == "LargeCofactor";
    }
    return unnamed && cofactor;
}

TEST_P(EcdhWycheproofSpki, SubjectPublicKeyInfo) {
    const std::string file = GetParam();
    const Json doc = Json::parse_file(vector_path("wycheproof/" + file + ".json"));
    int cases = 0;
    int derived = 0;
    // The cases share a few own keys; each is made once.
    std::map<std::string, Key> own_keys;
    for (const Json &tg : doc["testGroups"].array()) {
        const char *group = curve_name(tg["curve"].str());
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str());
            Key &own = own_keys[t["private"].str()];
            if (own == nullptr) {
                own = ec_key(group, {}, t["private"].str());
            }
            ASSERT_NE(own, nullptr);
            kvrl_ameth_test::Key peer = kvrl_ameth_test::decode_spki(t.hex("public"));
            const Bytes secret = peer != nullptr ? derive(own.get(), peer.get()) : Bytes{};
            const std::string result = t["result"].str();
            if (result == "valid") {
                EXPECT_EQ(to_hex(secret), t["shared"].str());
            } else if (result == "invalid" && !cofactor_only(t)) {
                EXPECT_TRUE(secret.empty());
            } else if (!secret.empty()) {
                EXPECT_EQ(to_hex(secret), t["shared"].str());
            }
            derived += secret.empty() ? 0 : 1;
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_EQ(cases, doc["numberOfTests"].integer());
    EXPECT_GT(derived, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, EcdhWycheproofSpki,
                         ::testing::Values("ecdh_secp224r1_test", "ecdh_secp256r1_test", "ecdh_secp384r1_test",
                                           "ecdh_secp521r1_test", "ecdh_secp256k1_test", "ecdh_brainpoolP224r1_test",
                                           "ecdh_brainpoolP256r1_test", "ecdh_brainpoolP320r1_test",
                                           "ecdh_brainpoolP384r1_test", "ecdh_brainpoolP512r1_test",
                                           "ecdh_sect283k1_test", "ecdh_sect283r1_test", "ecdh_sect409k1_test",
                                           "ecdh_sect409r1_test", "ecdh_sect571k1_test", "ecdh_sect571r1_test"),
                         [](const auto &info) { return std::string(info.param); });

// ACVP KAS-ECC CDH component: the cofactor Diffie-Hellman primitive of SP
// 800-56A section 5.7.1.2, on P-192 and the Koblitz and binary K-163 and
// B-163 (cofactor 2).
TEST_F(Ecdh, AcvpCofactorDiffieHellman) {
    const Json doc = Json::parse_file(vector_path("acvp/kas_ecc_cdh_component.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        const char *group = curve_name(tg["curve"].str());
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            Key own = ec_key(group, {}, t["privateIut"].str());
            ASSERT_NE(own, nullptr);
            const size_t n = field_bytes(own.get());
            Key peer = ec_key(group, uncompressed(t["publicServerX"].str(), t["publicServerY"].str(), n));
            Bytes secret;
            if (peer != nullptr) {
                Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, own.get(), nullptr));
                int mode = 1;
                const KVRL_PARAM p[] = {KVRL_PARAM_make_int("ecdh-cofactor-mode", &mode), KVRL_PARAM_make_end()};
                size_t len = 0;
                if (EVP_PKEY_derive_init_ex(c.get(), p) == 1 &&
                    EVP_PKEY_derive_set_peer_ex(c.get(), peer.get(), 0) == 1 &&
                    EVP_PKEY_derive(c.get(), nullptr, &len) == 1) {
                    secret.resize(len);
                    if (EVP_PKEY_derive(c.get(), secret.data(), &len) != 1) {
                        secret.clear();
                    }
                }
            }
            if (t["testPassed"].boolean()) {
                EXPECT_EQ(secret, from_hex(t["z"].str()));
            } else {
                EXPECT_NE(secret, from_hex(t["z"].str()));
            }
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_EQ(cases, 75);
}

// Derivation with settings: a context on the own key, with the peer.
Ctx exchange(EVP_PKEY *own, EVP_PKEY *peer, const KVRL_PARAM *params) {
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, own, nullptr));
    EXPECT_EQ(EVP_PKEY_derive_init_ex(c.get(), params), 1);
    if (peer != nullptr) {
        EXPECT_EQ(EVP_PKEY_derive_set_peer_ex(c.get(), peer, 0), 1);
    }
    return c;
}

// SEC 1 section 3.6.1, the X9.63 KDF over the shared secret: with the
// material as shared info, exactly "kdf-outlen" bytes.
TEST_F(Ecdh, X963Kdf) {
    Key a = generate("EC", curve("P-256").get()), b = generate("EC", curve("P-256").get());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const Bytes z = derive(a.get(), b.get());
    ASSERT_EQ(z.size(), 32u);
    Bytes ukm = {1, 2, 3, 4};
    Params p = Builder().text("kdf-type", "X963KDF").text("kdf-digest", "SHA256").octets("kdf-ukm", ukm).build();
    size_t outlen = 48;
    KVRL_PARAM len_param[] = {KVRL_PARAM_make_size_t("kdf-outlen", &outlen), KVRL_PARAM_make_end()};
    Ctx c = exchange(a.get(), b.get(), p.get());
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), len_param), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_derive(c.get(), nullptr, &len), 1);
    EXPECT_EQ(len, 48u);
    Bytes out(48);
    len = 47;
    EXPECT_NE(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
    EXPECT_EQ(take_reason(), PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    len = out.size();
    ASSERT_EQ(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
    EXPECT_EQ(len, 48u);

    // The same as the X9.63 KDF itself: SHA-256(Z || counter || ukm) blocks.
    Bytes expect;
    for (uint8_t counter = 1; expect.size() < 48; ++counter) {
        Bytes block = z;
        block.insert(block.end(), {0, 0, 0, counter});
        block.insert(block.end(), ukm.begin(), ukm.end());
        Bytes h(32);
        unsigned int hl = 0;
        ASSERT_EQ(EVP_Digest(block.data(), block.size(), h.data(), &hl, EVP_sha256(), nullptr), 1);
        expect.insert(expect.end(), h.begin(), h.end());
    }
    expect.resize(48);
    EXPECT_EQ(out, expect);

    // The settings read back; the material as a pointer to the held copy.
    char type[16] = "", digest[32] = "";
    size_t got_outlen = 0;
    KVRL_PARAM q[] = {KVRL_PARAM_make_utf8_string("kdf-type", type, sizeof type),
                      KVRL_PARAM_make_utf8_string("kdf-digest", digest, sizeof digest),
                      KVRL_PARAM_make_size_t("kdf-outlen", &got_outlen), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), q), 1);
    EXPECT_STREQ(type, "X963KDF");
    EXPECT_STREQ(digest, "SHA2-256");
    EXPECT_EQ(got_outlen, 48u);

    // An extendable-output digest and an unknown KDF type are refused.
    Params xof = Builder().text("kdf-digest", "SHAKE256").build();
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), xof.get()), 1);
    EXPECT_EQ(take_reason(), PROV_R_XOF_DIGESTS_NOT_ALLOWED);
    Params unknown = Builder().text("kdf-type", "X942KDF").build();
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), unknown.get()), 1);
    ERR_clear_all();

    // With the KDF the size query needs no keys.
    Ctx no_peer = exchange(a.get(), nullptr, p.get());
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(no_peer.get(), len_param), 1);
    len = 0;
    EXPECT_EQ(EVP_PKEY_derive(no_peer.get(), nullptr, &len), 1);
    EXPECT_EQ(len, 48u);
    ERR_clear_all();
}

TEST_F(Ecdh, CofactorModeAndRefusals) {
    Key a = generate("EC", curve("P-256").get()), b = generate("EC", curve("P-256").get());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const Bytes z = derive(a.get(), b.get());

    // The mode reads as the key's own setting after init; cofactor 1 on a
    // curve of cofactor one changes nothing.
    Ctx c = exchange(a.get(), b.get(), nullptr);
    EXPECT_EQ(EVP_PKEY_CTX_get_ecdh_cofactor_mode(c.get()), 0);
    ASSERT_EQ(EVP_PKEY_CTX_set_ecdh_cofactor_mode(c.get(), 1), 1);
    Bytes out(32);
    size_t len = out.size();
    ASSERT_EQ(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
    EXPECT_EQ(out, z);
    for (int mode : {2, -2}) {
        int m = mode;
        const KVRL_PARAM p[] = {KVRL_PARAM_make_int("ecdh-cofactor-mode", &m), KVRL_PARAM_make_end()};
        EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), p), 1) << mode;
    }
    ERR_clear_all();

    // A derive without a peer, and a peer of another curve (which keeps the
    // previous peer).
    Ctx lonely = exchange(a.get(), nullptr, nullptr);
    len = 0;
    EXPECT_NE(EVP_PKEY_derive(lonely.get(), nullptr, &len), 1);
    EXPECT_EQ(take_reason(), PROV_R_MISSING_KEY);
    Key far = generate("EC", curve("P-384").get());
    EXPECT_NE(EVP_PKEY_derive_set_peer_ex(c.get(), far.get(), 0), 1);
    ERR_clear_all();
    len = out.size();
    ASSERT_EQ(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
    EXPECT_EQ(out, z);

    // On a binary curve of cofactor 2, cofactor ECDH gives another secret.
    Key x = generate("EC", curve("B-163").get()), y = generate("EC", curve("B-163").get());
    ASSERT_TRUE(x != nullptr && y != nullptr);
    const Bytes plain = derive(x.get(), y.get());
    Ctx cof = exchange(x.get(), y.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_CTX_set_ecdh_cofactor_mode(cof.get(), 1), 1);
    Bytes with(plain.size());
    len = with.size();
    ASSERT_EQ(EVP_PKEY_derive(cof.get(), with.data(), &len), 1);
    EXPECT_NE(with, plain);
    ERR_clear_all();
}

// Into an opaque key: exactly the requested length, the KDF's when it runs.
TEST_F(Ecdh, DeriveIntoAnOpaqueKey) {
    Key a = generate("EC", curve("P-256").get()), b = generate("EC", curve("P-256").get());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    const Bytes z = derive(a.get(), b.get());
    Ctx c = exchange(a.get(), b.get(), nullptr);
    EVP_SKEY *key = EVP_PKEY_derive_SKEY(c.get(), nullptr, "GENERIC-SECRET", nullptr, 16, nullptr);
    ASSERT_NE(key, nullptr);
    const unsigned char *raw = nullptr;
    size_t len = 0;
    ASSERT_EQ(EVP_SKEY_get0_raw_key(key, &raw, &len), 1);
    EXPECT_EQ(Bytes(raw, raw + len), Bytes(z.begin(), z.begin() + 16));
    EVP_SKEY_release(key);

    Params p = Builder().text("kdf-type", "X963KDF").text("kdf-digest", "SHA256").build();
    size_t outlen = 24;
    KVRL_PARAM len_param[] = {KVRL_PARAM_make_size_t("kdf-outlen", &outlen), KVRL_PARAM_make_end()};
    Ctx k = exchange(a.get(), b.get(), p.get());
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(k.get(), len_param), 1);
    EXPECT_EQ(EVP_PKEY_derive_SKEY(k.get(), nullptr, "GENERIC-SECRET", nullptr, 16, nullptr), nullptr);
    ERR_clear_all();
    key = EVP_PKEY_derive_SKEY(k.get(), nullptr, "GENERIC-SECRET", nullptr, 24, nullptr);
    ASSERT_NE(key, nullptr);
    EVP_SKEY_release(key);
}

}  // namespace
