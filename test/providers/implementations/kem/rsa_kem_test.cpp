// RSA-SVE (SP 800-56B RSASVE) through EVP, by name, with the default
// provider: the KEM contract; ACVP KAS-IFC-SSC (KAS1 and KAS2 without a
// KDF: each side's secret recovered from the other's ciphertext, and the
// shared secret they make compared with the answer) and the RSADP cases
// of RSA-DecryptionPrimitive; the secret against
// raw RSA; the sizes, the range check and the "operation" setting; keys
// the KEM refuses.
#include "test/providers/implementations/rsa_keys.h"

#include <kovrel/rsa.h>

#include <string>

namespace {

using kvrl_test::pkey::Bytes;
using kvrl_test::pkey::Ctx;
using kvrl_test::pkey::Key;
using kvrl_test::pkey::take_reason;
using kvrl_test::rsa_keys::evp_of;
using kvrl_test::rsa_keys::key2048;
namespace pk = kvrl_test::pkey;
using rsa_test::Bn;
using rsa_test::Json;

class RsaKem : public pk::PkeyTest {};

const KVRL_PARAM *rsasve(const char *name = "RSASVE") {
    static KVRL_PARAM p[2];
    p[0] = KVRL_PARAM_make_utf8_string("operation", const_cast<char *>(name), 0);
    p[1] = KVRL_PARAM_make_end();
    return p;
}

TEST_F(RsaKem, ContractHolds) {
    unsigned int bits = 1024;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    // The private part of an RSA key may be held outside the record, so a
    // public key is refused by the decapsulation, not at its init.
    pk::check_kem("RSA", 128, 128, {.gen_params = p, .public_decap_init_fails = false});
}

TEST_F(RsaKem, EveryNameOfTheRowFetchesIt) {
    for (const char *name : {"RSA", "rsaEncryption", "1.2.840.113549.1.1.1"}) {
        EVP_KEM *k = EVP_KEM_fetch_named(nullptr, name, nullptr);
        EXPECT_NE(k, nullptr) << name;
        EVP_KEM_release(k);
    }
}

// The secret is z of the modulus length, 1 < z < n - 1, and the
// encapsulation is z^e mod n: raw RSA of the secret gives it.
TEST_F(RsaKem, SecretIsTheRawPreimage) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    for (int i = 0; i < 4; ++i) {
        const pk::Encapsulated e = pk::encapsulate(key.get(), rsasve());
        ASSERT_EQ(e.enc.size(), 256u);
        ASSERT_EQ(e.secret.size(), 256u);
        KVRL_PARAM none[] = {KVRL_PARAM_make_utf8_string("pad-mode", const_cast<char *>("none"), 0),
                             KVRL_PARAM_make_end()};
        EXPECT_EQ(pk::encrypt(key.get(), e.secret, none), e.enc);
        EXPECT_EQ(pk::decapsulate(key.get(), e.enc), e.secret);
    }
}

TEST_F(RsaKem, SizesAndBuffers) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_encapsulate(c.get(), nullptr), 1);
    size_t enclen = 0, secretlen = 0;
    ASSERT_EQ(EVP_PKEY_encapsulate(c.get(), nullptr, &enclen, nullptr, &secretlen), 1);
    EXPECT_EQ(enclen, 256u);
    EXPECT_EQ(secretlen, 256u);
    Bytes enc(256), secret(256);
    for (const auto &[el, sl] : {std::pair<size_t, size_t>{255, 256}, {256, 255}}) {
        enclen = el;
        secretlen = sl;
        EXPECT_NE(EVP_PKEY_encapsulate(c.get(), enc.data(), &enclen, secret.data(), &secretlen), 1);
        EXPECT_EQ(take_reason(), PROV_R_INVALID_OUTPUT_LENGTH);
    }
    enclen = secretlen = 256;
    ASSERT_EQ(EVP_PKEY_encapsulate(c.get(), enc.data(), &enclen, secret.data(), &secretlen), 1);

    Ctx d(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_decapsulate(d.get(), nullptr), 1);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_decapsulate(d.get(), nullptr, &len, enc.data(), enc.size()), 1);
    EXPECT_EQ(len, 256u);
    Bytes out(256);
    len = 255;
    EXPECT_NE(EVP_PKEY_decapsulate(d.get(), out.data(), &len, enc.data(), enc.size()), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_OUTPUT_LENGTH);
    // The encapsulation must have the modulus length exactly.
    len = 256;
    EXPECT_NE(EVP_PKEY_decapsulate(d.get(), out.data(), &len, enc.data(), enc.size() - 1), 1);
    EXPECT_EQ(take_reason(), PROV_R_BAD_LENGTH);
    Bytes longer = enc;
    longer.insert(longer.begin(), 0);
    EXPECT_NE(EVP_PKEY_decapsulate(d.get(), out.data(), &len, longer.data(), longer.size()), 1);
    EXPECT_EQ(take_reason(), PROV_R_BAD_LENGTH);
    ASSERT_EQ(EVP_PKEY_decapsulate(d.get(), out.data(), &len, enc.data(), enc.size()), 1);
    EXPECT_EQ(out, secret);
}

// 1 < c < n - 1 is checked before any private-key operation.
TEST_F(RsaKem, CiphertextOutsideTheRangeIsRefused) {
    rsa_test::Key rsa = rsa_test::wycheproof_key("rsa_pkcs1_2048_test.json");
    ASSERT_NE(rsa, nullptr);
    Key key = evp_of(rsa.get());
    ASSERT_NE(key, nullptr);
    const Bn nm1(BN_dup(RSA_get0_modulus(rsa.get())));
    ASSERT_TRUE(BN_sub_word(nm1.get(), 1));
    auto padded = [](const BIGNUM *v) {
        Bytes b(256);
        EXPECT_EQ(BN_bn2binpad(v, b.data(), 256), 256);
        return b;
    };
    const Bn zero(BN_new()), one(BN_new()), two(BN_new()), nm2(BN_dup(nm1.get()));
    ASSERT_TRUE(BN_set_word(one.get(), 1) && BN_set_word(two.get(), 2) && BN_sub_word(nm2.get(), 1));
    const struct {
        const BIGNUM *c;
        int lib, reason;  // 0: decapsulates
    } rows[] = {
        {zero.get(), ERR_LIB_RSA, RSA_R_DATA_TOO_SMALL},
        {one.get(), ERR_LIB_RSA, RSA_R_DATA_TOO_SMALL},
        {nm1.get(), ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS},
        {RSA_get0_modulus(rsa.get()), ERR_LIB_RSA, RSA_R_DATA_TOO_LARGE_FOR_MODULUS},
        {two.get(), 0, 0},
        {nm2.get(), 0, 0},
    };
    for (const auto &r : rows) {
        const Bytes enc = padded(r.c);
        Ctx d(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_init_decapsulate(d.get(), nullptr), 1);
        Bytes out(256);
        size_t len = out.size();
        const int ret = EVP_PKEY_decapsulate(d.get(), out.data(), &len, enc.data(), enc.size());
        if (r.reason == 0) {
            EXPECT_EQ(ret, 1);
            EXPECT_EQ(len, 256u);
        } else {
            EXPECT_NE(ret, 1);
            const kvrl_test::Raised e = kvrl_test::oldest_error();
            EXPECT_EQ(e.lib, r.lib);
            EXPECT_EQ(e.reason, r.reason);
        }
        ERR_clear_all();
    }
}

TEST_F(RsaKem, OperationSetting) {
    Key key = key2048();
    ASSERT_NE(key, nullptr);
    for (const char *name : {"RSASVE", "rsasve", "RsaSve"}) {
        EXPECT_EQ(pk::encapsulate(key.get(), rsasve(name)).enc.size(), 256u) << name;
    }
    for (const char *name : {"DHKEM", "RSASVE2", ""}) {
        Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
        EXPECT_NE(EVP_PKEY_init_encapsulate(c.get(), rsasve(name)), 1) << name;
        ERR_clear_all();
    }
    // Also through the set call after init; a refused name leaves RSASVE.
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_decapsulate(c.get(), nullptr), 1);
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(c.get(), rsasve("rsasve")), 1);
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), rsasve("DHKEM")), 1);
    ERR_clear_all();
    const pk::Encapsulated e = pk::encapsulate(key.get());
    Bytes out(256);
    size_t len = out.size();
    EXPECT_EQ(EVP_PKEY_decapsulate(c.get(), out.data(), &len, e.enc.data(), e.enc.size()), 1);
    EXPECT_EQ(out, e.secret);
}

TEST_F(RsaKem, KeysTheKemRefuses) {
    unsigned int bits = 1024;
    KVRL_PARAM p[] = {KVRL_PARAM_make_uint("bits", &bits), KVRL_PARAM_make_end()};
    Key pss = pk::generate("RSA-PSS", p);
    ASSERT_NE(pss, nullptr);
    for (bool encap : {true, false}) {
        Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, pss.get(), nullptr));
        EXPECT_NE(encap ? EVP_PKEY_init_encapsulate(c.get(), nullptr) : EVP_PKEY_init_decapsulate(c.get(), nullptr), 1);
        EXPECT_EQ(take_reason(), PROV_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE);
    }

    // A public exponent of 1 encrypts nothing.
    rsa_test::Key rsa = rsa_test::wycheproof_key("rsa_pkcs1_2048_test.json");
    ASSERT_NE(rsa, nullptr);
    rsa_test::Parts parts;
    parts.n = rsa_test::hex_of(rsa_test::bytes_of(RSA_get0_modulus(rsa.get())));
    parts.e = "01";
    rsa_test::Key e1 = rsa_test::key_of(parts);
    Key pub = evp_of(e1.get());
    ASSERT_NE(pub, nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, pub.get(), nullptr));
    EXPECT_NE(EVP_PKEY_init_encapsulate(c.get(), nullptr), 1);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_KEY);
}

// ---------------------------------------------------------------------------
// ACVP KAS-IFC-SSC-Sp800-56Br2 (no KDF, no key confirmation).  KAS1: the
// responder's key recovers the initiator's secret; KAS2: each key recovers
// the other side's, and Z is the initiator's secret then the responder's.
// The Z made so must equal the answer exactly when the case passes.

// A private key of hex numbers: n, e, p, q and d, or the CRT values (d
// is then computed); the CRT values are computed when absent.
struct HexKey {
    std::string n, e, p, q, d;
};

Key private_key(const HexKey &k) {
    if (k.n.empty() || k.p.empty() || k.q.empty()) {
        return nullptr;
    }
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    const Bn e = rsa_test::bn(k.e), p = rsa_test::bn(k.p), q = rsa_test::bn(k.q);
    const Bn p1(BN_dup(p.get())), q1(BN_dup(q.get())), phi(BN_new()), d(BN_new()), dp(BN_new()), dq(BN_new()),
        qinv(BN_new());
    if (!BN_sub_word(p1.get(), 1) || !BN_sub_word(q1.get(), 1) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get())) {
        return nullptr;
    }
    if (!k.d.empty()) {
        BN_copy(d.get(), rsa_test::bn(k.d).get());
    } else if (BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) == nullptr) {
        return nullptr;
    }
    if (!BN_nnmod(dp.get(), d.get(), p1.get(), ctx.get()) || !BN_nnmod(dq.get(), d.get(), q1.get(), ctx.get()) ||
        BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr) {
        return nullptr;
    }
    auto h = [](const BIGNUM *b) { return rsa_test::hex_of(rsa_test::bytes_of(b)); };
    rsa_test::Key rsa =
        rsa_test::key_of(rsa_test::Parts{k.n, k.e, h(d.get()), k.p, k.q, h(dp.get()), h(dq.get()), h(qinv.get())});
    return rsa != nullptr ? evp_of(rsa.get()) : nullptr;
}

// The key of the fields with the given prefix ("iut", "server").
Key acvp_key(const Json &t, const std::string &who) {
    auto f = [&](const char *name) { return t.has(who + name) ? t[who + name].str() : std::string(); };
    return private_key({f("N"), f("E"), f("P"), f("Q"), f("D")});
}

// The secret a key recovers from a ciphertext, in hex; empty on failure.
std::string recovered(EVP_PKEY *key, const std::string &c_hex) {
    return rsa_test::hex_of(pk::decapsulate(key, rsa_test::hex(c_hex), rsasve()));
}

TEST_F(RsaKem, AcvpKasIfcSsc) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/KAS-IFC-SSC-Sp800-56Br2/internalProjection.json"));
    size_t checked = 0, passed = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const bool kas2 = g["scheme"].str() == "KAS2";
        const bool iut_initiates = g["kasRole"].str() == "initiator";
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            // The initiator's secret is recovered by the responder's key
            // from the initiator's ciphertext; KAS2 adds the other way.
            const std::string init = iut_initiates ? "iut" : "server", resp = iut_initiates ? "server" : "iut";
            Key resp_key = acvp_key(t, resp);
            ASSERT_NE(resp_key, nullptr);
            std::string z = recovered(resp_key.get(), t[init + "C"].str());
            ASSERT_FALSE(z.empty());
            if (kas2) {
                Key init_key = acvp_key(t, init);
                ASSERT_NE(init_key, nullptr);
                const std::string z2 = recovered(init_key.get(), t[resp + "C"].str());
                ASSERT_FALSE(z2.empty());
                z += z2;
            }
            const bool pass = t["testPassed"].boolean();
            EXPECT_EQ(z == rsa_test::hex_of(rsa_test::hex(t["z"].str())), pass);
            passed += pass ? 1 : 0;
            ++checked;
        }
    }
    EXPECT_EQ(checked, 20u);
    EXPECT_GT(passed, 0u);
}

// ACVP RSA-DecryptionPrimitive-Sp800-56Br2 through the decapsulation:
// RSASVE's recovery is RSADP with the range check 1 < c < n - 1 that
// SP 800-56B section 7.1.2 asks of its input, so a case passes exactly
// when the decapsulation gives its plaintext.  Each case brings a key of
// its own, whose import checks it: the first passing case and the first two
// failing ones of each group run here (the crypto layer's tests run every
// case on the primitive).
TEST_F(RsaKem, AcvpDecryptionPrimitive) {
    const Json doc =
        Json::parse_file(kvrl_test::vector_path("acvp/RSA-DecryptionPrimitive-Sp800-56Br2/internalProjection.json"));
    size_t passed = 0, refused = 0;
    for (const Json &g : doc["testGroups"].array()) {
        size_t group_passed = 0, group_refused = 0;
        for (const Json &t : g["tests"].array()) {
            if (t["testPassed"].boolean() ? group_passed++ >= 1 : group_refused++ >= 2) {
                continue;
            }
            SCOPED_TRACE("tgId " + std::to_string(g["tgId"].integer()) + " tcId " +
                         std::to_string(t["tcId"].integer()));
            Key key = private_key({t["n"].str(), t["e"].str(), t["p"].str(), t["q"].str(), t["d"].str()});
            ASSERT_NE(key, nullptr);
            const size_t num = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
            Bytes ct = t.hex("ct");
            if (ct.size() < num) {
                ct.insert(ct.begin(), num - ct.size(), 0x00);
            }
            const Bytes pt = pk::decapsulate(key.get(), ct, rsasve());
            if (t["testPassed"].boolean()) {
                Bytes want = t.hex("pt");
                want.insert(want.begin(), num - want.size(), 0x00);
                EXPECT_EQ(rsa_test::hex_of(pt), rsa_test::hex_of(want));
                ++passed;
            } else {
                EXPECT_TRUE(pt.empty());
                ++refused;
            }
            ERR_clear_all();
        }
    }
    EXPECT_GT(passed, 0u);
    EXPECT_GT(refused, 0u);
}

}  // namespace
