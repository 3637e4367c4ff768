// DH, DHX and DSA key management through EVP_PKEY, by name: the
// key-management contract over the three types, the built-in groups
// against Botan's tables and RFC 5114, NIST safe-prime key verification,
// the generation settings and their refusals, parameter generation, the
// encoded public value and the parameters each type reports.
#include "test/providers/implementations/ffc_keys.h"

#include "internal/evp_pkey.h"

#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

using kvrl_test::Json;
using kvrl_test::vector_path;
using namespace kvrl_test::pkey;
using namespace kvrl_test::ffc;

class FfcKeymgmt : public PkeyTest {};

// The result of a generation of the type with these settings (null when
// the context refuses them or generation fails).
Key generate_with(const char *type, std::vector<KVRL_PARAM> settings, bool params_only = false) {
    settings.push_back(KVRL_PARAM_make_end());
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, type, nullptr));
    EVP_PKEY *k = nullptr;
    const int init = params_only ? EVP_PKEY_init_paramgen(c.get()) : EVP_PKEY_init_keygen(c.get());
    if (c == nullptr || init != 1 || EVP_PKEY_CTX_apply_params(c.get(), settings.data()) != 1) {
        return nullptr;
    }
    const int ok = params_only ? EVP_PKEY_paramgen(c.get(), &k) : EVP_PKEY_generate(c.get(), &k);
    return ok == 1 ? Key(k) : nullptr;
}

KVRL_PARAM text(const char *key, const char *value) {
    return KVRL_PARAM_make_utf8_string(key, const_cast<char *>(value), 0);
}

std::string group_of(const EVP_PKEY *key) {
    char name[32] = "";
    size_t len = 0;
    return EVP_PKEY_get_text_param(key, "group", name, sizeof name, &len) == 1 ? name : "";
}

int int_param(const EVP_PKEY *key, const char *name) {
    int v = -1;
    return EVP_PKEY_get_integer_param(key, name, &v) == 1 ? v : -1;
}

// An int the key's domain parameters export (the validation flags are
// exported, not reported).
int exported_int(const EVP_PKEY *key, const char *name) {
    Params p = export_params(key, KVRL_KEYMGMT_SELECT_ALL_PARAMETERS);
    const KVRL_PARAM *e = p != nullptr ? KVRL_PARAM_find_const(p.get(), name) : nullptr;
    int v = -1;
    return e != nullptr && KVRL_PARAM_get_int(e, &v) == 1 ? v : -1;
}

TEST_F(FfcKeymgmt, ContractHoldsForEveryType) {
    // clang-format off
    const KeyType types[] = {
        {"DH",  {"DH", "dhKeyAgreement", "1.2.840.113549.1.3.1"},                 2048, 112, 256, {}, nullptr, ffdhe2048_pair},
        {"DHX", {"DHX", "X9.42 DH", "dhpublicnumber", "1.2.840.10046.2.1"},       2048, 112, 256, {}, nullptr, dhx_2048_256_pair},
        {"DSA", {"DSA", "dsaEncryption", "1.2.840.10040.4.1"},                    2048, 112, 72,  {}, nullptr, dsa_2048_256_pair},
    };
    // clang-format on
    for (const KeyType &t : types) {
        check_keymgmt(t);
    }
}

// p and g of the RFC 7919 and RFC 3526 groups as Botan's dl_group_info
// prints them, and the start of p of the RFC 5114 groups (sections 2.1
// to 2.3); every key of a group reports its name.
TEST_F(FfcKeymgmt, BuiltInGroupsAgreeWithPublishedPrimes) {
    std::ifstream in(vector_path("dh/botan_named_groups.txt"));
    std::map<std::string, std::string> botan;  // our name -> P
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.rfind("name = ", 0) == 0) {
            const std::string n = line.substr(7);                 // "ffdhe/ietf/2048", "modp/ietf/1536"
            const std::string kind = n.substr(0, n.find('/'));    // "ffdhe" or "modp"
            const std::string bits = n.substr(n.rfind('/') + 1);  // "2048"
            name = kind == "ffdhe" ? "ffdhe" + bits : "modp_" + bits;
        } else if (line.rfind("P = ", 0) == 0) {
            botan[name] = line.substr(4);
        } else if (line.rfind("G = ", 0) == 0) {
            EXPECT_EQ(line, "G = 2") << name;
        }
    }
    ASSERT_EQ(botan.size(), 11u);
    // The groups' domain parameters alone: nothing is generated.
    auto group_params = [](const char *type, const std::string &group) {
        return import(type, {{}, {{"group", group}}}, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS);
    };
    for (const auto &[group, p] : botan) {
        SCOPED_TRACE(group);
        Key k = group_params("DH", group);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(hex_param(k.get(), "p"), p);
        EXPECT_EQ(hex_param(k.get(), "g"), "02");
        EXPECT_EQ(group_of(k.get()), group);
        EXPECT_EQ(EVP_PKEY_get_bits(k.get()), static_cast<int>(p.size() * 4));
    }
    const struct {
        const char *name, *p_start;
        int bits;
    } rfc5114[] = {{"dh_1024_160", "B10B8F96A080E01DDE92DE5EAE5D54EC", 1024},
                   {"dh_2048_224", "AD107E1E9123A9D0D660FAA79559C51F", 2048},
                   {"dh_2048_256", "87A8E61DB4B6663CFFBBD19C65195999", 2048}};
    for (const auto &g : rfc5114) {
        SCOPED_TRACE(g.name);
        for (const char *type : {"DH", "DHX"}) {
            Key k = group_params(type, g.name);
            ASSERT_NE(k, nullptr) << type;
            EXPECT_EQ(hex_param(k.get(), "p").substr(0, 32), g.p_start);
            EXPECT_FALSE(hex_param(k.get(), "q").empty());
            EXPECT_EQ(group_of(k.get()), g.name);
            EXPECT_EQ(EVP_PKEY_get_bits(k.get()), g.bits);
            Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, k.get(), nullptr));
            EXPECT_EQ(EVP_PKEY_check_parameters(check.get()), 1);
        }
    }
}

// NIST ACVP safe-prime key verification (SP 800-56A 5.6.2.1.4) through the
// key check of keys imported in the named group.
TEST_F(FfcKeymgmt, AcvpSafePrimeKeyVerification) {
    const Json doc = Json::parse_file(vector_path("acvp/safePrimes-keyVer-1.0/internalProjection.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        const std::string group = tg["safePrimeGroup"].str() == "MODP-2048" ? "modp_2048" : "ffdhe2048";
        for (const Json &t : tg["tests"].array()) {
            Key k = import("DH", {{{"pub", t["y"].str()}, {"priv", t["x"].str()}}, {{"group", group}}});
            ASSERT_NE(k, nullptr) << t["tcId"].integer();
            Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, k.get(), nullptr));
            EXPECT_EQ(EVP_PKEY_check_key(check.get()) == 1, t["testPassed"].boolean()) << t["tcId"].integer();
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_EQ(cases, 20);
}

// What the generation settings do, and what they refuse.
TEST_F(FfcKeymgmt, GenerationSettings) {
    // A name of the other DH row is refused, naming it.
    int q = 224, g = 2;
    EXPECT_EQ(generate_with("DH", {KVRL_PARAM_make_int("qbits", &q)}), nullptr);
    EXPECT_EQ(take_reason(), kvrl_test::common(ERR_R_UNSUPPORTED));
    EXPECT_EQ(generate_with("DHX", {KVRL_PARAM_make_int("safeprime-generator", &g)}), nullptr);
    EXPECT_EQ(take_reason(), kvrl_test::common(ERR_R_UNSUPPORTED));
    // Types of the other row, and names in another case, are refused.
    for (const auto &[type, name] : {std::pair{"DH", "fips186_4"}, std::pair{"DHX", "generator"},
                                     std::pair{"DH", "Group"}, std::pair{"DSA", "group"}}) {
        EXPECT_EQ(generate_with(type, {text("type", name)}), nullptr) << type << " " << name;
        EXPECT_EQ(take_reason(), kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT)) << type << " " << name;
    }
    EXPECT_EQ(generate_with("DH", {text("group", "ffdhe1024")}), nullptr);
    EXPECT_EQ(take_reason(), kvrl_test::common(ERR_R_PASSED_INVALID_ARGUMENT));

    // The group type picks the ffdhe group of pbits, and a group wins over
    // the type.
    size_t pbits = 3072;
    Key k = generate_with("DH", {text("type", "group"), KVRL_PARAM_make_size_t("pbits", &pbits)});
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(group_of(k.get()), "ffdhe3072");
    pbits = 2000;
    EXPECT_EQ(generate_with("DH", {text("type", "group"), KVRL_PARAM_make_size_t("pbits", &pbits)}), nullptr);
    k = generate_with("DH", {text("type", "generator"), text("group", "modp_2048")});
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(group_of(k.get()), "modp_2048");
    // "priv_len" bounds the private value.
    int priv_len = 224;
    k = generate_with("DH", {text("group", "modp_2048"), KVRL_PARAM_make_int("priv_len", &priv_len)});
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(int_param(k.get(), "priv_len"), 224);
    EXPECT_LE(hex_param(k.get(), "priv").size(), 56u);
    // A key pair needs parameters.
    EXPECT_EQ(generate_with("DH", {}), nullptr);
    ERR_clear_all();
    // DSA types ignore letter case.
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "DSA", nullptr));
    ASSERT_EQ(EVP_PKEY_init_paramgen(c.get()), 1);
    const KVRL_PARAM upper[] = {text("type", "FIPS186_4"), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_PKEY_CTX_apply_params(c.get(), upper), 1);

    // A DSA setting call stops at a wrongly typed "seed", which comes
    // before "pbits": the prime size stays 2048, so the default type means
    // FIPS 186-4 and a key pair on a template is not marked legacy.
    Key dsa = dsa_2048_256_pair();
    ASSERT_NE(dsa, nullptr);
    Ctx on(EVP_PKEY_CTX_new_for_key(nullptr, dsa.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_init_keygen(on.get()), 1);
    size_t small = 1024;
    const KVRL_PARAM seed_then_pbits[] = {KVRL_PARAM_make_size_t("pbits", &small), KVRL_PARAM_make_int("seed", &g),
                                          KVRL_PARAM_make_end()};
    EXPECT_NE(EVP_PKEY_CTX_apply_params(on.get(), seed_then_pbits), 1);
    EVP_PKEY *made = nullptr;
    ASSERT_EQ(EVP_PKEY_generate(on.get(), &made), 1);
    Key pair(made);
    EXPECT_EQ(exported_int(pair.get(), "validate-legacy"), 0);
}

// Both DH rows take the DH generation names at init: "qbits" is refused
// there even for DHX, and "safeprime-generator" taken.
TEST_F(FfcKeymgmt, GenerationInitTakesTheDhNames) {
    for (const char *type : {"DH", "DHX"}) {
        SCOPED_TRACE(type);
        EVP_KEYMGMT *km = EVP_KEYMGMT_fetch_named(nullptr, type, nullptr);
        ASSERT_NE(km, nullptr);
        int v = 224;
        const KVRL_PARAM qbits[] = {KVRL_PARAM_make_int("qbits", &v), KVRL_PARAM_make_end()};
        EXPECT_EQ(evp_keymgmt_gen_begin(km, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, qbits), nullptr);
        const kvrl_test::Raised r = kvrl_test::oldest_error();
        EXPECT_EQ(r.reason, kvrl_test::common(ERR_R_UNSUPPORTED));
        EXPECT_EQ(r.data, "param qbits is unsupported");
        ERR_clear_all();
        v = 5;
        const KVRL_PARAM generator[] = {KVRL_PARAM_make_int("safeprime-generator", &v), KVRL_PARAM_make_end()};
        void *genctx = evp_keymgmt_gen_begin(km, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, generator);
        EXPECT_NE(genctx, nullptr);
        evp_keymgmt_gen_finish(km, genctx);
        EVP_KEYMGMT_release(km);
    }
}

// Parameter generation from the seeds of ACVP PQGVer's passing probable
// cases with small counters (FIPS 186-4 A.1.1.2): DSA (the first case)
// and DHX (the second) find the case's p and q at its counter, and the
// result passes the check.  Below
// 2048 bits DSA takes FIPS 186-2 by default and marks the parameters
// legacy; a DHX key pair made on a template with the default type is
// marked legacy too.  (Safe-prime generation is the DH tests' to time.)
TEST_F(FfcKeymgmt, ParameterGeneration) {
    const Json doc = Json::parse_file(vector_path("acvp/dsa_pqgver.json"));
    int cases = 0;
    for (const Json &tg : doc["testGroups"].array()) {
        for (const Json &t : tg["tests"].array()) {
            if (tg["pqMode"].str() != "probable" || !t["testPassed"].boolean() || t["counter"].integer() > 20 ||
                tg["l"].integer() < 2048) {
                continue;
            }
            Bytes seed = t.hex("domainSeed");
            size_t pbits = static_cast<size_t>(tg["l"].integer()), qbits = static_cast<size_t>(tg["n"].integer());
            std::string md = tg["hashAlg"].str();
            // Each generation costs the primality tests of FIPS 186-4: DSA
            // takes the first case, DHX the second.
            for (const char *type : {cases == 0 ? "DSA" : "DHX"}) {
                SCOPED_TRACE(std::string(type) + " tcId " + std::to_string(t["tcId"].integer()));
                Key k = generate_with(
                    type,
                    {text("type", "fips186_4"), KVRL_PARAM_make_size_t("pbits", &pbits),
                     KVRL_PARAM_make_size_t("qbits", &qbits), KVRL_PARAM_make_utf8_string("digest", md.data(), 0),
                     KVRL_PARAM_make_octet_string("seed", seed.data(), seed.size())},
                    true);
                ASSERT_NE(k, nullptr);
                EXPECT_EQ(hex_param(k.get(), "p"), bn_hex(t["p"].str()));
                EXPECT_EQ(hex_param(k.get(), "q"), bn_hex(t["q"].str()));
                EXPECT_EQ(int_param(k.get(), "pcounter"), t["counter"].integer());
                EXPECT_EQ(exported_int(k.get(), "validate-legacy"), 0);
                Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, k.get(), nullptr));
                EXPECT_EQ(EVP_PKEY_check_parameters(check.get()), 1);
                Key on = generate_on(k.get());
                ASSERT_NE(on, nullptr);
                EXPECT_EQ(EVP_PKEY_compare_parameters(k.get(), on.get()), 1);
            }
            ++cases;
        }
    }
    EXPECT_EQ(cases, 2);

    Key dhx = dhx_2048_256_pair();
    ASSERT_NE(dhx, nullptr);
    EXPECT_EQ(exported_int(dhx.get(), "validate-legacy"), 0);
    Key dhx_on = generate_on(dhx.get());
    ASSERT_NE(dhx_on, nullptr);
    EXPECT_EQ(exported_int(dhx_on.get(), "validate-legacy"), 1);
}

// "encoded-pub-key": the public value as bytes(p) octets; set on a key of
// the same group it becomes that key's public value.
TEST_F(FfcKeymgmt, EncodedPublicValue) {
    Key k = ffdhe2048_pair();
    ASSERT_NE(k, nullptr);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octets_param(k.get(), "encoded-pub-key", nullptr, 0, &len), 1);
    EXPECT_EQ(len, 256u);
    Bytes enc(256), small(255);
    EXPECT_NE(EVP_PKEY_get_octets_param(k.get(), "encoded-pub-key", small.data(), small.size(), &len), 1);
    ERR_clear_all();
    ASSERT_EQ(EVP_PKEY_get_octets_param(k.get(), "encoded-pub-key", enc.data(), enc.size(), &len), 1);

    Key other = ffdhe2048_pair();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(EVP_PKEY_set_octets_param(other.get(), "encoded-pub-key", enc.data(), enc.size()), 1);
    EXPECT_EQ(hex_param(other.get(), "pub"), hex_param(k.get(), "pub"));
    // A value outside [2, p - 2] is refused.
    Bytes one(256, 0);
    one[255] = 1;
    EXPECT_NE(EVP_PKEY_set_octets_param(other.get(), "encoded-pub-key", one.data(), one.size()), 1);
    ERR_clear_all();
}

// What DSA keys report beyond the contract, and the domain comparison,
// which ignores q.
TEST_F(FfcKeymgmt, ReportedParameters) {
    Key dsa = dsa_2048_256_pair();
    ASSERT_NE(dsa, nullptr);
    char md[32] = "";
    EXPECT_EQ(EVP_PKEY_get_default_md_name(dsa.get(), md, sizeof md), 1);
    EXPECT_STREQ(md, "SHA256");
    EXPECT_EQ(int_param(dsa.get(), "security-category"), 0);

    Key dh = dhx_2048_256_pair();
    ASSERT_NE(dh, nullptr);
    const std::string p = hex_param(dh.get(), "p"), g = hex_param(dh.get(), "g");
    Key no_q = import("DH", {{{"p", p}, {"g", g}}, {}}, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS);
    Key other_q = import("DH", {{{"p", p}, {"q", "0B"}, {"g", g}}, {}}, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS);
    ASSERT_TRUE(no_q != nullptr && other_q != nullptr);
    EXPECT_EQ(EVP_PKEY_compare_parameters(no_q.get(), other_q.get()), 1);
}

}  // namespace
