// DH key exchange through EVP by name: the exchange contract over DH and
// DHX keys, NIST ACVP KAS-FFC-SSC shared secrets, the padded and unpadded
// secret of a secret with a leading zero byte, the X9.42 KDF on the padded
// secret, and the context's parameters and refusals.
#include "test/providers/implementations/ffc_keys.h"

#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;
using namespace kvrl_test::ffc;

class DhExchange : public PkeyTest {};

// A derive context of the key with the peer set and the settings applied;
// null when any step fails.
Ctx derive_ctx(EVP_PKEY *key, EVP_PKEY *peer, std::vector<KVRL_PARAM> settings = {}) {
    settings.push_back(KVRL_PARAM_make_end());
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, key, nullptr));
    if (c == nullptr || EVP_PKEY_derive_init_ex(c.get(), settings.data()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(c.get(), peer, 0) != 1) {
        return nullptr;
    }
    return c;
}

Bytes derive_with(EVP_PKEY *key, EVP_PKEY *peer, std::vector<KVRL_PARAM> settings, size_t room = 0) {
    Ctx c = derive_ctx(key, peer, std::move(settings));
    size_t len = 0;
    if (c == nullptr || EVP_PKEY_derive(c.get(), nullptr, &len) != 1) {
        return {};
    }
    Bytes out(room != 0 ? room : len);
    len = out.size();
    if (EVP_PKEY_derive(c.get(), out.data(), &len) != 1) {
        return {};
    }
    out.resize(len);
    return out;
}

TEST_F(DhExchange, ContractHoldsForDhAndDhx) {
    check_exchange("DH", 256, {.make = ffdhe2048_pair, .variable_secret_len = true});
    // A DHX key exchanges through the DH exchange.
    check_exchange("DHX", 256, {.make = dhx_2048_256_pair, .variable_secret_len = true});
}

// KAS-FFC-SSC dhEphem: Z is the padded secret of the IUT's key and the
// server's public value.
TEST_F(DhExchange, AcvpSharedSecrets) {
    const Json doc = Json::parse_file(vector_path("acvp/kas_ffc_ssc.json"));
    int cases = 0;
    int pad = 1;
    for (const Json &tg : doc["testGroups"].array()) {
        if (tg["scheme"].str() != "dhEphem") {
            continue;
        }
        for (const Json &t : tg["tests"].array()) {
            SCOPED_TRACE(t["tcId"].integer());
            Key own = import_pqg("DH", tg["p"].str(), tg["q"].str(), tg["g"].str(), t["ephemeralPublicIut"].str(),
                                 t["ephemeralPrivateIut"].str());
            Key peer = import_pqg("DH", tg["p"].str(), tg["q"].str(), tg["g"].str(), t["ephemeralPublicServer"].str());
            ASSERT_TRUE(own != nullptr && peer != nullptr);
            const Bytes z = derive_with(own.get(), peer.get(), {KVRL_PARAM_make_int("pad", &pad)});
            EXPECT_EQ(z == t.hex("z"), t["testPassed"].boolean());
            ++cases;
        }
    }
    EXPECT_EQ(cases, 10);
}

// In ffdhe2048 (g = 2), x = 2039 against the peer value 2 gives the secret
// 2^2039: 255 bytes, whose padded form starts with a zero byte.
struct LeadingZero {
    Key own, peer;
    LeadingZero() {
        const std::string pow2 = "8" + std::string(509, '0');  // 2^2039
        own = import("DH", {{{"pub", pow2}, {"priv", "07F7"}}, {{"group", "ffdhe2048"}}});
        peer = import("DH", {{{"pub", "02"}}, {{"group", "ffdhe2048"}}});
    }
};

TEST_F(DhExchange, PaddedAndUnpaddedSecrets) {
    LeadingZero k;
    ASSERT_TRUE(k.own != nullptr && k.peer != nullptr);
    int on = 1, off = 0;
    const Bytes unpadded = derive_with(k.own.get(), k.peer.get(), {KVRL_PARAM_make_int("pad", &off)});
    const Bytes padded = derive_with(k.own.get(), k.peer.get(), {KVRL_PARAM_make_int("pad", &on)});
    ASSERT_EQ(unpadded.size(), 255u);
    ASSERT_EQ(padded.size(), 256u);
    EXPECT_EQ(padded[0], 0);
    EXPECT_EQ(padded[1], 0x80);
    EXPECT_EQ(Bytes(padded.begin() + 1, padded.end()), unpadded);
    // The buffer must hold bytes(p), even when the secret would fit.
    EXPECT_TRUE(derive_with(k.own.get(), k.peer.get(), {KVRL_PARAM_make_int("pad", &off)}, 255).empty());
    EXPECT_EQ(take_reason(), PROV_R_OUTPUT_BUFFER_TOO_SMALL);

    // A setting call that fails on "cekalg" (read after "pad") keeps the
    // padding it had already turned on.
    Ctx c = derive_ctx(k.own.get(), k.peer.get(), {KVRL_PARAM_make_int("pad", &off)});
    ASSERT_NE(c, nullptr);
    const KVRL_PARAM pad_then_bad[] = {KVRL_PARAM_make_int("pad", &on), KVRL_PARAM_make_int("cekalg", &on),
                                       KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), pad_then_bad), 1);
    Bytes out(256);
    size_t len = out.size();
    ASSERT_EQ(EVP_PKEY_derive(c.get(), out.data(), &len), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(len)), padded);
}

// The X9.42 KDF (RFC 2631 section 2.1.2) takes the padded secret whatever
// "pad" says: the output equals the KDF run by hand on it.
TEST_F(DhExchange, X942KdfOnThePaddedSecret) {
    LeadingZero k;
    ASSERT_TRUE(k.own != nullptr && k.peer != nullptr);
    int on = 1, off = 0;
    const Bytes z = derive_with(k.own.get(), k.peer.get(), {KVRL_PARAM_make_int("pad", &on)});
    ASSERT_EQ(z.size(), 256u);
    Bytes ukm = {1, 2, 3, 4};
    size_t outlen = 24;
    std::string kdf_name = "X942KDF-ASN1", md = "SHA2-256", cek = "id-aes192-wrap";
    const Bytes got = derive_with(
        k.own.get(), k.peer.get(),
        {KVRL_PARAM_make_int("pad", &off), KVRL_PARAM_make_utf8_string("kdf-type", kdf_name.data(), 0),
         KVRL_PARAM_make_utf8_string("kdf-digest", md.data(), 0), KVRL_PARAM_make_size_t("kdf-outlen", &outlen),
         KVRL_PARAM_make_octet_string("kdf-ukm", ukm.data(), ukm.size()),
         KVRL_PARAM_make_utf8_string("cekalg", cek.data(), 0)});
    ASSERT_EQ(got.size(), 24u);

    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "X942KDF-ASN1", nullptr);
    ASSERT_NE(kdf, nullptr);
    EVP_KDF_CTX *kctx = EVP_KDF_CTX_new(kdf);
    Bytes zz = z;
    const KVRL_PARAM kp[] = {KVRL_PARAM_make_utf8_string("digest", md.data(), 0),
                             KVRL_PARAM_make_octet_string("key", zz.data(), zz.size()),
                             KVRL_PARAM_make_octet_string("ukm", ukm.data(), ukm.size()),
                             KVRL_PARAM_make_utf8_string("cekalg", cek.data(), 0), KVRL_PARAM_make_end()};
    Bytes want(24);
    ASSERT_EQ(EVP_KDF_derive(kctx, want.data(), want.size(), kp), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    EXPECT_EQ(got, want);
}

// The context's settings as it reports them; an empty "kdf-ukm" clears the
// material; an unknown KDF type and an extendable-output digest are
// refused.
TEST_F(DhExchange, ContextParameters) {
    Key a = ffdhe2048_pair(), b = ffdhe2048_pair();
    ASSERT_TRUE(a != nullptr && b != nullptr);
    Bytes ukm = {9, 8, 7};
    std::string kdf_name = "X942KDF-ASN1", md = "SHA1";
    size_t outlen = 16;
    Ctx c = derive_ctx(
        a.get(), b.get(),
        {KVRL_PARAM_make_utf8_string("kdf-type", kdf_name.data(), 0),
         KVRL_PARAM_make_utf8_string("kdf-digest", md.data(), 0), KVRL_PARAM_make_size_t("kdf-outlen", &outlen),
         KVRL_PARAM_make_octet_string("kdf-ukm", ukm.data(), ukm.size())});
    ASSERT_NE(c, nullptr);
    char type[32] = "", digest[32] = "";
    size_t got_outlen = 0;
    void *ptr = nullptr;
    KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("kdf-type", type, sizeof type),
                        KVRL_PARAM_make_utf8_string("kdf-digest", digest, sizeof digest),
                        KVRL_PARAM_make_size_t("kdf-outlen", &got_outlen),
                        KVRL_PARAM_make_octet_ptr("kdf-ukm", &ptr, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), get), 1);
    EXPECT_STREQ(type, "X942KDF-ASN1");
    EXPECT_STREQ(digest, "SHA1");
    EXPECT_EQ(got_outlen, 16u);
    EXPECT_NE(ptr, nullptr);
    EXPECT_EQ(get[3].return_size, 3u);

    const KVRL_PARAM clear[] = {KVRL_PARAM_make_octet_string("kdf-ukm", nullptr, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(EVP_PKEY_CTX_apply_params(c.get(), clear), 1);
    ASSERT_EQ(EVP_PKEY_CTX_get_params(c.get(), get), 1);
    EXPECT_EQ(ptr, nullptr);
    EXPECT_EQ(get[3].return_size, 0u);

    std::string unknown = "X963KDF", shake = "SHAKE-128";
    const KVRL_PARAM bad_type[] = {KVRL_PARAM_make_utf8_string("kdf-type", unknown.data(), 0), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), bad_type), 1);
    const KVRL_PARAM xof[] = {KVRL_PARAM_make_utf8_string("kdf-digest", shake.data(), 0), KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(c.get(), xof), 1);
    EXPECT_EQ(take_reason(), PROV_R_XOF_DIGESTS_NOT_ALLOWED);
}

// A peer of another group is refused; a peer without q matches an own key
// with the same p and g.
TEST_F(DhExchange, PeerDomainParameters) {
    Key a = ffdhe2048_pair(), other = group_key("DH", "modp_2048");
    ASSERT_TRUE(a != nullptr && other != nullptr);
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, a.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_derive_init_noparams(c.get()), 1);
    EXPECT_NE(EVP_PKEY_derive_set_peer_ex(c.get(), other.get(), 0), 1);
    EXPECT_EQ(take_reason(), PROV_R_MISMATCHING_DOMAIN_PARAMETERS);

    // The second ACVP group's parameters are no named group, so no q is
    // filled in.
    const Json doc = Json::parse_file(vector_path("acvp/kas_ffc_ssc.json"));
    const Json &tg = doc["testGroups"][1];
    const Json &t = tg["tests"][0];
    Key own = import_pqg("DH", tg["p"].str(), tg["q"].str(), tg["g"].str(), t["ephemeralPublicIut"].str(),
                         t["ephemeralPrivateIut"].str());
    Key peer =
        import("DH", {{{"p", tg["p"].str()}, {"g", tg["g"].str()}, {"pub", t["ephemeralPublicServer"].str()}}, {}});
    ASSERT_TRUE(own != nullptr && peer != nullptr);
    EXPECT_EQ(hex_param(peer.get(), "q"), "");
    int pad = 1;
    EXPECT_EQ(derive_with(own.get(), peer.get(), {KVRL_PARAM_make_int("pad", &pad)}), t.hex("z"));
}

}  // namespace
