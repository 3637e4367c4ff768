// EC and SM2 key management through EVP_PKEY, by name: the key-management
// contract on the NIST curves and SM2, ACVP ECDSA KeyGen and KeyVer
// (FIPS 186-5), DHKEM key derivation (RFC 9180 appendix A), the parameter
// lists and their decoders, and the edge cases of import, export, match,
// validation and generation.
#include "test/providers/implementations/ec_support.h"

#include <kovrel/provider.h>

#include "providers/implementations/include/pkey_tables.h"

#include <cstring>
#include <string>

namespace {

using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::to_hex;
using kvrl_test::vector_path;
using namespace kvrl_test::ec;

class EcKeymgmt : public PkeyTest {};

constexpr const char *kEcNames[] = {"EC", "id-ecPublicKey", "1.2.840.10045.2.1"};

TEST_F(EcKeymgmt, ContractHoldsOnEveryCurveKind) {
    struct Case {
        const char *type, *group;
        std::vector<const char *> names;
        int bits, security_bits, max_size;
    };
    const std::vector<const char *> ec(std::begin(kEcNames), std::end(kEcNames));
    // clang-format off
    const Case cases[] = {
        {"EC", "P-256", ec, 256, 128, 72},
        {"EC", "P-384", ec, 384, 192, 104},
        {"EC", "P-521", ec, 521, 256, 139},
        {"EC", "secp256k1", ec, 256, 128, 72},
        {"EC", "brainpoolP320r1", ec, 320, 128, 88},
        {"EC", "K-163", ec, 163, 80, 48},
        {"SM2", "SM2", {"SM2", "1.2.156.10197.1.301"}, 256, 128, 72},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.group);
        Params gen = curve(c.group);
        KeyType t{c.type, c.names, c.bits, c.security_bits, c.max_size, {}, gen.get()};
        check_keymgmt(t);
    }
}

TEST_F(EcKeymgmt, Sm2RowsAndTheirOperations) {
    // SM2 keys come on the SM2 curve without a group named; curveSM2 is the
    // same key management, reached for ECDH.
    Key sm2 = generate("SM2");
    ASSERT_NE(sm2, nullptr);
    char name[32];
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_key_group_name(sm2.get(), name, sizeof name, &len), 1);
    EXPECT_STREQ(name, "SM2");
    char digest[16];
    ASSERT_EQ(EVP_PKEY_get_text_param(sm2.get(), "default-digest", digest, sizeof digest, &len), 1);
    EXPECT_STREQ(digest, "SM3");
    Key curve_sm2 = generate("curveSM2");
    ASSERT_NE(curve_sm2, nullptr);
    EXPECT_EQ(derive(curve_sm2.get(), curve_sm2.get()).size(), 32u);

    // The two key types divide the curves: EC refuses the SM2 curve, SM2
    // every other one.
    Params pair = export_params(sm2.get(), kPairSelection);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(from_params("EC", kPairSelection, pair.get()), nullptr);
    Key p256 = generate("EC", curve("P-256").get());
    ASSERT_NE(p256, nullptr);
    Params other = export_params(p256.get(), kPairSelection);
    EXPECT_EQ(from_params("SM2", kPairSelection, other.get()), nullptr);
    EXPECT_EQ(generate("EC", curve("SM2").get()) != nullptr, true);  // generation does not divide them
    ERR_clear_all();

    // SM2 answers none of the EC-only names: the entry stays as it was.
    int flag = 7;
    KVRL_PARAM q[] = {KVRL_PARAM_make_int("use-cofactor-flag", &flag), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_PKEY_get_params(sm2.get(), q), 1);
    EXPECT_EQ(flag, 7);
    EXPECT_EQ(EVP_PKEY_get_params(p256.get(), q), 1);
    EXPECT_EQ(flag, 0);
}

// ACVP ECDSA KeyGen: the public point of each private scalar; KeyVer:
// which public points are keys of their curve.
TEST_F(EcKeymgmt, AcvpKeyGenAndKeyVer) {
    int cases = 0;
    const Json gen = Json::parse_file(vector_path("acvp/ECDSA-KeyGen-FIPS186-5.json"));
    for (const Json &tg : gen["testGroups"].array()) {
        const char *group = curve_name(tg["curve"].str());
        for (const Json &t : tg["tests"].array()) {
            Key key = ec_key(group, {}, t["d"].str());
            ASSERT_NE(key, nullptr) << t["tcId"].integer();
            const size_t n = field_bytes(key.get());
            Bytes pub(2 * n + 1);
            size_t len = 0;
            ASSERT_EQ(EVP_PKEY_get_octets_param(key.get(), "encoded-pub-key", pub.data(), pub.size(), &len), 1);
            EXPECT_EQ(pub, uncompressed(t["qx"].str(), t["qy"].str(), n)) << t["tcId"].integer();
            ++cases;
        }
    }
    const Json ver = Json::parse_file(vector_path("acvp/ECDSA-KeyVer-FIPS186-5.json"));
    for (const Json &tg : ver["testGroups"].array()) {
        const char *group = curve_name(tg["curve"].str());
        Key any = generate("EC", curve(group).get());
        ASSERT_NE(any, nullptr);
        const size_t n = field_bytes(any.get());
        for (const Json &t : tg["tests"].array()) {
            Key key = ec_key(group, uncompressed(t["qx"].str(), t["qy"].str(), n));
            bool valid = key != nullptr;
            if (valid) {
                Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, key.get(), nullptr));
                valid = EVP_PKEY_check_public_part(check.get()) == 1;
            }
            EXPECT_EQ(valid, t["testPassed"].boolean()) << "tcId " << t["tcId"].integer() << " " << t["reason"].str();
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_GT(cases, 30);
}

// RFC 9180 appendix A, DHKEM(P-256, HKDF-SHA256) and DHKEM(P-521,
// HKDF-SHA512): DeriveKeyPair of ikmE and ikmR through generation with
// "dhkem-ikm".
TEST_F(EcKeymgmt, DhkemKeyDerivation) {
    const Json doc = Json::parse_file(vector_path("hpke/rfc9180-appendix-a.json"));
    int cases = 0;
    for (const Json &t : doc.array()) {
        const long long kem = t["kem_id"].integer();
        if (kem != 0x10 && kem != 0x12) {
            continue;
        }
        for (const char *who : {"E", "R"}) {
            SCOPED_TRACE(std::to_string(kem) + who);
            Params gen = Builder()
                             .text("group", kem == 0x10 ? "P-256" : "P-521")
                             .octets("dhkem-ikm", t.hex(std::string("ikm") + who))
                             .build();
            Key key = generate("EC", gen.get());
            ASSERT_NE(key, nullptr);
            BIGNUM *d = nullptr;
            ASSERT_EQ(EVP_PKEY_get_bignum_param(key.get(), "priv", &d), 1);
            Bytes sk = t.hex(std::string("sk") + who + "m");
            Bytes got(sk.size());
            EXPECT_EQ(BN_bn2binpad(d, got.data(), static_cast<int>(got.size())), static_cast<int>(sk.size()));
            BN_clear_free(d);
            EXPECT_EQ(got, sk);
            Bytes pub(200);
            size_t len = 0;
            ASSERT_EQ(EVP_PKEY_get_octets_param(key.get(), "encoded-pub-key", pub.data(), pub.size(), &len), 1);
            pub.resize(len);
            EXPECT_EQ(pub, t.hex(std::string("pk") + who + "m"));
            ++cases;
        }
    }
    EXPECT_GE(cases, 4);

    // The same input keying material gives the same key; too short an input
    // and a curve without DHKEM are refused.
    Bytes ikm(32, 0x42);
    Params gen = Builder().text("group", "P-256").octets("dhkem-ikm", ikm).build();
    Key a = generate("EC", gen.get()), b = generate("EC", gen.get());
    ASSERT_TRUE(a != nullptr && b != nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(a.get(), b.get()), 1);
    ikm.pop_back();
    Params shorter = Builder().text("group", "P-256").octets("dhkem-ikm", ikm).build();
    EXPECT_EQ(generate("EC", shorter.get()), nullptr);
    EXPECT_EQ(take_reason(), PROV_R_INVALID_INPUT_LENGTH);
    // A curve without DHKEM, with a NIST name (P-224) or without one
    // (secp256k1), is no DHKEM curve: no "invalid curve" is recorded.
    for (const char *group : {"P-224", "secp256k1"}) {
        SCOPED_TRACE(group);
        ERR_clear_all();
        Params other = Builder().text("group", group).octets("dhkem-ikm", Bytes(32, 1)).build();
        EXPECT_EQ(generate("EC", other.get()), nullptr);
        const kvrl_test::Raised r = kvrl_test::oldest_error();
        EXPECT_EQ(r.lib, ERR_LIB_EVP);
        EXPECT_EQ(r.reason, EVP_R_PROVIDER_KEYMGMT_FAILURE);
    }
    ERR_clear_all();
}

// The fifteen import and export lists, by the selection that picks them.
TEST_F(EcKeymgmt, ImportListsBySelection) {
    Ctx c(EVP_PKEY_CTX_new_for_name(nullptr, "EC", nullptr));
    ASSERT_EQ(EVP_PKEY_init_fromdata(c.get()), 1);
    auto names = [&](int selection) {
        std::vector<std::string> out;
        const KVRL_PARAM *list = EVP_PKEY_fromdata_settable_list(c.get(), selection);
        for (const KVRL_PARAM *p = list; p != nullptr && p->key != nullptr; ++p) {
            out.emplace_back(p->key);
        }
        return out;
    };
    const std::vector<std::string> all = names(KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_EQ(all.size(), 17u);
    EXPECT_EQ(all[0], "priv");
    EXPECT_EQ(all[1], "pub");
    EXPECT_EQ(all[2], "group");
    EXPECT_EQ(all[16], "group-check");
    const std::vector<std::string> params = names(KVRL_KEYMGMT_SELECT_ALL_PARAMETERS);
    EXPECT_EQ(params, std::vector<std::string>(all.begin() + 2, all.end()));
    EXPECT_EQ(names(KVRL_KEYMGMT_SELECT_PUBLIC_KEY), std::vector<std::string>{"pub"});
    EXPECT_EQ(names(KVRL_KEYMGMT_SELECT_PRIVATE_KEY), std::vector<std::string>{"priv"});
}

TEST_F(EcKeymgmt, ImportNeedsTheDomainParameters) {
    Key key = generate("EC", curve("P-256").get());
    ASSERT_NE(key, nullptr);
    Params pub = export_params(key.get(), kPublicSelection);
    ASSERT_NE(pub, nullptr);
    // Without the domain parameters in the selection nothing is imported;
    // a refused selection leaves no error record.
    Params all = export_params(key.get(), KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(all, nullptr);
    for (const int selection :
         {KVRL_KEYMGMT_SELECT_PUBLIC_KEY, KVRL_KEYMGMT_SELECT_KEYPAIR, KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS}) {
        SCOPED_TRACE(selection);
        ERR_clear_all();
        EXPECT_EQ(from_params("EC", selection, all.get()), nullptr);
        EXPECT_EQ(ERR_peek_oldest_code(), 0u);
    }
    ERR_clear_all();
    Key back = from_params("EC", KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, pub.get());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(key.get(), back.get()), 1);

    // A point off the curve and an unknown curve are refused.
    Bytes bad(65, 0);
    bad[0] = 4;
    bad[64] = 1;
    EXPECT_EQ(ec_key("P-256", bad), nullptr);
    EXPECT_EQ(ec_key("no-such-curve", {}, "01"), nullptr);
    ERR_clear_all();
}

// A private scalar leaves padded to the order's length, and only with its
// public point.
TEST_F(EcKeymgmt, ExportOfThePrivateScalar) {
    Key one = ec_key("P-256", {}, "01");
    ASSERT_NE(one, nullptr);
    Params all = export_params(one.get(), kPairSelection);
    ASSERT_NE(all, nullptr);
    const KVRL_PARAM *priv = KVRL_PARAM_find_const(all.get(), "priv");
    ASSERT_NE(priv, nullptr);
    EXPECT_EQ(priv->data_size, 32u);
    for (int selection :
         {KVRL_KEYMGMT_SELECT_PRIVATE_KEY, KVRL_KEYMGMT_SELECT_PRIVATE_KEY | KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS,
          KVRL_KEYMGMT_SELECT_KEYPAIR}) {
        int called = 0;
        auto cb = [](const KVRL_PARAM *, void *arg) {
            ++*static_cast<int *>(arg);
            return 1;
        };
        EXPECT_EQ(EVP_PKEY_export(one.get(), selection, reinterpret_cast<KVRL_CALLBACK>(+cb), &called), 0) << selection;
        EXPECT_EQ(called, 0) << selection;
    }
    // The public point of scalar 1 is the generator.
    Bytes g(65);
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octets_param(one.get(), "pub", g.data(), g.size(), &len), 1);
    EXPECT_EQ(to_hex(g).substr(0, 10), "046b17d1f2");
    ERR_clear_all();
}

TEST_F(EcKeymgmt, MatchAndHas) {
    Key a = generate("EC", curve("P-256").get());
    ASSERT_NE(a, nullptr);
    Params pub = export_params(a.get(), kPublicSelection);
    // The public point of a with a private scalar that is not its own: the
    // public points decide a key-pair comparison.
    Builder b;
    b.text("group", "P-256");
    const KVRL_PARAM *pp = KVRL_PARAM_find_const(pub.get(), "pub");
    ASSERT_NE(pp, nullptr);
    b.octets("pub",
             Bytes(static_cast<const uint8_t *>(pp->data), static_cast<const uint8_t *>(pp->data) + pp->data_size));
    b.number("priv", "02");
    Params mixed = b.build();
    Key m = from_params("EC", kPairSelection, mixed.get());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(EVP_PKEY_compare_keys(a.get(), m.get()), 1);
    // ... and such a key fails its pairwise check.
    Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, m.get(), nullptr));
    EXPECT_NE(EVP_PKEY_pairwise_check(check.get()), 1);
    ERR_clear_all();

    Key other_curve = generate("EC", curve("P-384").get());
    EXPECT_EQ(EVP_PKEY_compare_parameters(a.get(), other_curve.get()), 0);
    Key same_curve = generate("EC", curve("prime256v1").get());
    EXPECT_EQ(EVP_PKEY_compare_parameters(a.get(), same_curve.get()), 1);
    EXPECT_EQ(EVP_PKEY_compare_keys(a.get(), same_curve.get()), 0);
    ERR_clear_all();
}

TEST_F(EcKeymgmt, GenerationSettings) {
    // The cofactor flag stays off on a curve of cofactor 1; 2 fails.
    Key k = generate("EC", Builder().text("group", "P-256").integer("use-cofactor-flag", 1).build().get());
    ASSERT_NE(k, nullptr);
    int flag = -1;
    ASSERT_EQ(EVP_PKEY_get_integer_param(k.get(), "use-cofactor-flag", &flag), 1);
    EXPECT_EQ(flag, 0);
    Key b163 = generate("EC", Builder().text("group", "B-163").integer("use-cofactor-flag", 1).build().get());
    ASSERT_NE(b163, nullptr);
    ASSERT_EQ(EVP_PKEY_get_integer_param(b163.get(), "use-cofactor-flag", &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(generate("EC", Builder().text("group", "P-256").integer("use-cofactor-flag", 2).build().get()), nullptr);
    ERR_clear_all();

    // A key pair has uncompressed points whatever the point format; a
    // repeated point format counts once, the first.
    Key c = generate("EC", Builder()
                               .text("group", "P-256")
                               .text("point-format", "compressed")
                               .text("point-format", "hybrid")
                               .build()
                               .get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(EVP_PKEY_get_ec_point_form(c.get()), 4);

    // Any other name given twice refuses the settings; a name in another
    // case is no name of the list.
    EXPECT_EQ(generate("EC", Builder().text("group", "P-256").text("group", "P-384").build().get()), nullptr);
    EXPECT_EQ(take_reason(), PROV_R_REPEATED_PARAMETER);
    EXPECT_EQ(generate("EC", Builder().text("Group", "P-256").build().get()), nullptr);
    EXPECT_EQ(take_reason(), PROV_R_NO_PARAMETERS_SET);

    // A group check that the curve does not pass fails the validation of
    // its domain parameters.
    Key k1 = generate("EC", Builder().text("group", "secp256k1").text("group-check", "named-nist").build().get());
    ASSERT_NE(k1, nullptr);
    Ctx check(EVP_PKEY_CTX_new_for_key(nullptr, k1.get(), nullptr));
    EXPECT_NE(EVP_PKEY_check_parameters(check.get()), 1);
    Key p = generate("EC", Builder().text("group", "P-256").text("group-check", "named-nist").build().get());
    ASSERT_NE(p, nullptr);
    Ctx check_p(EVP_PKEY_CTX_new_for_key(nullptr, p.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_check_parameters(check_p.get()), 1);
    ERR_clear_all();
}

// Domain parameters alone, explicit parameters, and a key generated on a
// template's group.
TEST_F(EcKeymgmt, ParametersAndExplicitGroups) {
    Key named = generate("EC", curve("P-256").get());
    ASSERT_NE(named, nullptr);
    Builder b;
    b.text("field-type", "prime-field")
        .number("p", "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF")
        .number("a", "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC")
        .number("b", "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B")
        .number("order", "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551")
        .number("cofactor", "01")
        .octets("generator", from_hex("046B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                                      "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5"));
    Params explicit_params = b.build();
    Key params = from_params("EC", KVRL_KEYMGMT_SELECT_ALL_PARAMETERS, explicit_params.get());
    ASSERT_NE(params, nullptr);
    int from_explicit = -1;
    ASSERT_EQ(EVP_PKEY_get_integer_param(params.get(), "decoded-from-explicit", &from_explicit), 1);
    EXPECT_EQ(from_explicit, 1);
    EXPECT_EQ(EVP_PKEY_compare_parameters(named.get(), params.get()), 1);

    // Generation from the template's group.
    Ctx c(EVP_PKEY_CTX_new_for_key(nullptr, params.get(), nullptr));
    EVP_PKEY *out = nullptr;
    ASSERT_EQ(EVP_PKEY_init_keygen(c.get()), 1);
    ASSERT_EQ(EVP_PKEY_generate(c.get(), &out), 1);
    Key generated(out);
    EXPECT_EQ(EVP_PKEY_compare_parameters(named.get(), generated.get()), 1);

    // Explicit values for a named curve's key, asked for by name.
    BIGNUM *order = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bignum_param(named.get(), "order", &order), 1);
    EXPECT_EQ(BN_num_bits(order), 256);
    BN_free(order);
    char field[32];
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_text_param(named.get(), "field-type", field, sizeof field, &len), 1);
    EXPECT_STREQ(field, "prime-field");
    ERR_clear_all();
}

// An operation of a key-management table, by its identifier.
void (*op(const KVRL_DISPATCH *t, int id))(void) {
    for (; t->function_id != 0; ++t) {
        if (t->function_id == id) {
            return t->function;
        }
    }
    return nullptr;
}

// A legacy key handed over as "legacy-object" is shared when it is on a
// built-in curve in the provider's library context; without one an empty
// key is made.
TEST_F(EcKeymgmt, NewWithALegacyKey) {
    auto *make = reinterpret_cast<void *(*)(void *)>(op(kvrl_ec_keymgmt_functions, KVRL_FUNC_KEYMGMT_NEW));
    auto *adopt = reinterpret_cast<void *(*)(void *, const KVRL_PARAM *)>(
        op(kvrl_ec_keymgmt_functions, KVRL_FUNC_KEYMGMT_NEW_EX));
    auto *import = reinterpret_cast<int (*)(void *, int, const KVRL_PARAM *)>(
        op(kvrl_ec_keymgmt_functions, KVRL_FUNC_KEYMGMT_IMPORT));
    auto *has = reinterpret_cast<int (*)(const void *, int)>(op(kvrl_ec_keymgmt_functions, KVRL_FUNC_KEYMGMT_HAS));
    auto *release = reinterpret_cast<void (*)(void *)>(op(kvrl_ec_keymgmt_functions, KVRL_FUNC_KEYMGMT_FREE));
    ASSERT_TRUE(make != nullptr && adopt != nullptr && import != nullptr && has != nullptr && release != nullptr);
    auto legacy_of = [](void **key) { return KVRL_PARAM_make_octet_ptr("legacy-object", key, sizeof *key); };

    Params p256 = curve("P-256");
    void *named = make(nullptr);
    ASSERT_EQ(import(named, KVRL_KEYMGMT_SELECT_ALL_PARAMETERS, p256.get()), 1);
    const KVRL_PARAM shared_params[] = {legacy_of(&named), KVRL_PARAM_make_end()};
    void *shared = adopt(nullptr, shared_params);
    EXPECT_EQ(shared, named);
    release(shared);  // the reference new_with_params took

    for (const KVRL_PARAM *none :
         {static_cast<const KVRL_PARAM *>(nullptr), static_cast<const KVRL_PARAM *>(p256.get())}) {
        void *empty = adopt(nullptr, none);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(has(empty, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS), 0);
        release(empty);
    }
    release(named);
    ERR_clear_all();
}

// A validation of the other parameters alone checks nothing, also for a
// key that has no group yet; the domain parameters of such a key fail.
TEST_F(EcKeymgmt, ValidateOfTheOtherParametersAlone) {
    for (const KVRL_DISPATCH *table : {kvrl_ec_keymgmt_functions, kvrl_sm2_keymgmt_functions}) {
        auto *make = reinterpret_cast<void *(*)(void *)>(op(table, KVRL_FUNC_KEYMGMT_NEW));
        auto *validate = reinterpret_cast<int (*)(const void *, int, int)>(op(table, KVRL_FUNC_KEYMGMT_VALIDATE));
        auto *release = reinterpret_cast<void (*)(void *)>(op(table, KVRL_FUNC_KEYMGMT_FREE));
        ASSERT_TRUE(make != nullptr && validate != nullptr && release != nullptr);
        void *key = make(nullptr);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(validate(key, KVRL_KEYMGMT_SELECT_OTHER_PARAMETERS, 0), 1);
        EXPECT_EQ(validate(key, 0, 0), 1);
        EXPECT_EQ(validate(key, KVRL_KEYMGMT_SELECT_PUBLIC_KEY, 0), 0);
        release(key);
    }
    void *empty = reinterpret_cast<void *(*)(void *)>(op(kvrl_ec_keymgmt_functions, KVRL_FUNC_KEYMGMT_NEW))(nullptr);
    EXPECT_EQ(
        reinterpret_cast<int (*)(const void *, int, int)>(op(kvrl_ec_keymgmt_functions, KVRL_FUNC_KEYMGMT_VALIDATE))(
            empty, KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS, 0),
        0);
    reinterpret_cast<void (*)(void *)>(op(kvrl_ec_keymgmt_functions, KVRL_FUNC_KEYMGMT_FREE))(empty);
    ERR_clear_all();
}

TEST_F(EcKeymgmt, GetAndSetParameters) {
    Key key = generate("EC", curve("P-256").get());
    ASSERT_NE(key, nullptr);
    // "encoded-pub-key" without a buffer tells its length.
    size_t len = 0;
    ASSERT_EQ(EVP_PKEY_get_octets_param(key.get(), "encoded-pub-key", nullptr, 0, &len), 1);
    EXPECT_EQ(len, 65u);
    Bytes encoded(len);
    ASSERT_EQ(EVP_PKEY_get_octets_param(key.get(), "encoded-pub-key", encoded.data(), encoded.size(), &len), 1);
    BIGNUM *x = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bignum_param(key.get(), "qx", &x), 1);
    Bytes xb(32);
    BN_bn2binpad(x, xb.data(), 32);
    BN_free(x);
    EXPECT_EQ(Bytes(encoded.begin() + 1, encoded.begin() + 33), xb);
    int category = -1;
    ASSERT_EQ(EVP_PKEY_get_integer_param(key.get(), "security-category", &category), 1);
    EXPECT_EQ(category, 0);

    // A public key set as compressed octets; the key then is that point.
    Key other = generate("EC", curve("P-256").get());
    Bytes pub(65);
    ASSERT_EQ(EVP_PKEY_get_octets_param(other.get(), "encoded-pub-key", pub.data(), pub.size(), &len), 1);
    Bytes compressed(pub.begin(), pub.begin() + 33);
    compressed[0] = static_cast<uint8_t>(2 + (pub[64] & 1));
    Key target = ec_key("P-256", encoded);
    ASSERT_NE(target, nullptr);
    ASSERT_EQ(EVP_PKEY_set_octets_param(target.get(), "encoded-pub-key", compressed.data(), compressed.size()), 1);
    EXPECT_EQ(EVP_PKEY_compare_keys(target.get(), other.get()), 1);

    // "include-public" 0 reads back as 0; a key without a group has no
    // parameters to answer.
    ASSERT_EQ(EVP_PKEY_set_integer_param(key.get(), "include-public", 0), 1);
    int include = -1;
    ASSERT_EQ(EVP_PKEY_get_integer_param(key.get(), "include-public", &include), 1);
    EXPECT_EQ(include, 0);
    ERR_clear_all();
}

}  // namespace
