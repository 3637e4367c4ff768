// EC keys and groups as parameter arrays: the key material and settings an
// import reads, repeated keys, and a group written by name or explicitly.
#include "test/crypto/ec/ec_helpers.h"

#include <kovrel/params.h>

#include "internal/ec_key.h"
#include "internal/mem.h"
#include "test/support/raised.h"

#include <functional>
#include <set>
#include <string>

namespace ec_test {
namespace {

using Key = kvrl::Owned<EC_KEY, EC_KEY_release>;
using Params = kvrl::Owned<KVRL_PARAM, KVRL_PARAM_release>;

Params build(const std::function<void(KVRL_PARAM_BLD *)> &fill) {
    kvrl::Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release> bld(KVRL_PARAM_BLD_create());
    fill(bld.get());
    return Params(KVRL_PARAM_BLD_to_param(bld.get()));
}

std::set<std::string> keys_of(const KVRL_PARAM *p) {
    std::set<std::string> out;
    for (; p != nullptr && p->key != nullptr; ++p) {
        out.insert(p->key);
    }
    return out;
}

// The function the oldest queued error names; the queue is emptied.
std::string raised_by() {
    const char *file = nullptr, *func = nullptr, *data = nullptr;
    int line = 0, flags = 0;
    const uint32_t code = ERR_peek_oldest_full(&file, &line, &func, &data, &flags);
    std::string by = code != 0 && func != nullptr ? func : "";
    ERR_clear_all();
    return by;
}

class EcKeyParams : public EcTest {};

TEST_F(EcKeyParams, MaterialImport) {
    const char *d = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
    Bn scalar = hex(d);
    Params priv_only = build([&](KVRL_PARAM_BLD *b) { KVRL_PARAM_BLD_push_BN(b, "priv", scalar.get()); });
    // The scalar alone: its public point is computed.
    Key k(EC_KEY_for_curve_nid(kP256));
    ASSERT_EQ(kvrl_ec_key_import_material(k.get(), priv_only.get(), 1), 1);
    EXPECT_EQ(EC_KEY_check_key(k.get()), 1);
    // Without include_private the scalar is not looked at; nothing at all
    // changes nothing.
    Key ignored(EC_KEY_for_curve_nid(kP256));
    EXPECT_EQ(kvrl_ec_key_import_material(ignored.get(), priv_only.get(), 0), 1);
    EXPECT_EQ(EC_KEY_get0_private_bn(ignored.get()), nullptr);
    EXPECT_EQ(EC_KEY_get0_public_point(ignored.get()), nullptr);
    EXPECT_EQ(kvrl_ec_key_import_material(ignored.get(), nullptr, 1), 1);
    // The public point from its octets.
    unsigned char *oct = nullptr;
    const size_t len = EC_KEY_public_to_buffer(k.get(), EC_POINT_FORM_COMPRESSED, &oct, nullptr);
    ASSERT_GT(len, 0u);
    Params pub = build([&](KVRL_PARAM_BLD *b) { KVRL_PARAM_BLD_push_octet_string(b, "pub", oct, len); });
    Key pk(EC_KEY_for_curve_nid(kP256));
    ASSERT_EQ(kvrl_ec_key_import_material(pk.get(), pub.get(), 1), 1);
    EXPECT_EQ(EC_POINT_cmp(EC_KEY_get0_curve_group(k.get()), EC_KEY_get0_public_point(pk.get()),
                           EC_KEY_get0_public_point(k.get()), ctx()),
              0);
    // Twice "pub": a repeat.
    Params twice = build([&](KVRL_PARAM_BLD *b) {
        KVRL_PARAM_BLD_push_octet_string(b, "pub", oct, len);
        KVRL_PARAM_BLD_push_octet_string(b, "pub", oct, len);
    });
    KVRL_FREE(oct);
    EXPECT_EQ(kvrl_ec_key_import_material(pk.get(), twice.get(), 1), 0);
    expect_error(ERR_LIB_PROV, PROV_R_REPEATED_PARAMETER);
    // A scalar of the order is taken as it stands; the private check
    // refuses it.
    Params at_order = build([&](KVRL_PARAM_BLD *b) {
        KVRL_PARAM_BLD_push_BN(b, "priv", EC_GROUP_get0_order_bn(EC_KEY_get0_curve_group(k.get())));
    });
    Key bad(EC_KEY_for_curve_nid(kP256));
    EXPECT_EQ(kvrl_ec_key_import_material(bad.get(), at_order.get(), 1), 1);
    EXPECT_EQ(kvrl_ec_key_private_check(bad.get()), 0);
    expect_error(ERR_LIB_EC, EC_R_INVALID_PRIVATE_KEY);
    // No group: nothing to put the material on.
    Key bare(EC_KEY_create());
    EXPECT_EQ(kvrl_ec_key_import_material(bare.get(), priv_only.get(), 1), 0);
}

TEST_F(EcKeyParams, Settings) {
    Key k(EC_KEY_for_curve_nid(kSect163k1));
    Params p = build([](KVRL_PARAM_BLD *b) {
        KVRL_PARAM_BLD_push_utf8_string(b, "point-format", "COMPRESSED", 0);
        KVRL_PARAM_BLD_push_utf8_string(b, "point-format", "hybrid", 0);
        KVRL_PARAM_BLD_push_utf8_string(b, "group-check", "Named-NIST", 0);
        KVRL_PARAM_BLD_push_int(b, "use-cofactor-flag", 1);
        KVRL_PARAM_BLD_push_int(b, "include-public", 0);
    });
    EC_KEY_add_flags(k.get(), EC_KEY_FLAG_CHECK_NAMED);
    ASSERT_EQ(kvrl_ec_key_import_settings(k.get(), p.get()), 1);
    // The first point format wins.
    EXPECT_EQ(EC_KEY_get_point_form(k.get()), EC_POINT_FORM_COMPRESSED);
    EXPECT_EQ(EC_KEY_get_flag_bits(k.get()) & EC_KEY_FLAG_GROUP_CHECK_MASK, EC_KEY_FLAG_CHECK_NAMED_NIST);
    EXPECT_NE(EC_KEY_get_flag_bits(k.get()) & EC_KEY_FLAG_COFACTOR_ECDH, 0u);
    EXPECT_EQ(EC_KEY_get_encoding_flags(k.get()), EC_KEY_ENC_NO_PUBLIC_KEY);
    // Cofactor modes: only 0 and 1; a cofactor of 1 changes nothing.
    EXPECT_EQ(kvrl_ec_key_set_cofactor_mode(k.get(), -1), 0);
    EXPECT_EQ(kvrl_ec_key_set_cofactor_mode(k.get(), 0), 1);
    EXPECT_EQ(EC_KEY_get_flag_bits(k.get()) & EC_KEY_FLAG_COFACTOR_ECDH, 0u);
    Key p256(EC_KEY_for_curve_nid(kP256));
    const unsigned before = EC_KEY_get_flag_bits(p256.get());
    EXPECT_EQ(kvrl_ec_key_set_cofactor_mode(p256.get(), 1), 1);
    EXPECT_EQ(EC_KEY_get_flag_bits(p256.get()), before);
    // An unknown point format and group check.
    Params bad_form = build([](KVRL_PARAM_BLD *b) { KVRL_PARAM_BLD_push_utf8_string(b, "point-format", "raw", 0); });
    EXPECT_EQ(kvrl_ec_key_import_settings(k.get(), bad_form.get()), 0);
    expect_error(ERR_LIB_EC, EC_R_INVALID_FORM);
    EXPECT_EQ(kvrl_ec_key_set_group_check_from_name(k.get(), "strict"), 0);
    EXPECT_EQ(kvrl_ec_key_set_group_check_from_name(k.get(), nullptr), 1);
    EXPECT_EQ(EC_KEY_get_flag_bits(k.get()) & EC_KEY_FLAG_GROUP_CHECK_MASK, 0u);
    EXPECT_EQ(kvrl_ec_key_has_custom_method(k.get()), 0);
}

// A named curve goes out by its name alone; one without a name as its
// explicit description, which comes back as the built-in curve.
TEST_F(EcKeyParams, GroupExport) {
    Group named_p256 = named(kP256);
    Params out(EC_GROUP_to_param_array(named_p256.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(keys_of(out.get()),
              (std::set<std::string>{"point-format", "encoding", "decoded-from-explicit", "group"}));
    const char *name = nullptr;
    ASSERT_TRUE(KVRL_PARAM_get_utf8_string_ptr(KVRL_PARAM_find_const(out.get(), "group"), &name));
    EXPECT_STREQ(name, "prime256v1");

    Group unnamed(EC_GROUP_duplicate(named_p256.get()));
    EC_GROUP_assign_curve_nid(unnamed.get(), 0);
    Params ex(EC_GROUP_to_param_array(unnamed.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(ex, nullptr);
    EXPECT_EQ(keys_of(ex.get()),
              (std::set<std::string>{"point-format", "encoding", "decoded-from-explicit", "field-type", "p", "a", "b",
                                     "order", "generator", "cofactor", "seed"}));
    Group back(EC_GROUP_new_from_param_array(ex.get(), nullptr, nullptr));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_nid(back.get()), kP256);
    EXPECT_EQ(EC_GROUP_compare(back.get(), named_p256.get(), ctx()), 0);

    // Into a caller's array: every requested explicit value, and the name.
    char group_name[40] = {0}, field_type[40] = {0};
    unsigned char order[40], prime[40];
    KVRL_PARAM req[] = {
        {"p", KVRL_PARAM_UNSIGNED_INTEGER, prime, sizeof prime, KVRL_PARAM_UNSET},
        {"group", KVRL_PARAM_UTF8_TEXT, group_name, sizeof group_name, KVRL_PARAM_UNSET},
        {"field-type", KVRL_PARAM_UTF8_TEXT, field_type, sizeof field_type, KVRL_PARAM_UNSET},
        {"order", KVRL_PARAM_UNSIGNED_INTEGER, order, sizeof order, KVRL_PARAM_UNSET},
        {nullptr, 0, nullptr, 0, 0},
    };
    unsigned char *genbuf = nullptr;
    ASSERT_EQ(ec_group_todata_decoder(named_p256.get(), nullptr, req, nullptr, nullptr, ctx(), &genbuf), 1);
    KVRL_FREE(genbuf);
    EXPECT_STREQ(group_name, "prime256v1");
    EXPECT_STREQ(field_type, "prime-field");
    Bn n(BN_new());
    BIGNUM *np = n.get();
    ASSERT_TRUE(KVRL_PARAM_get_BN(&req[3], &np));
    EXPECT_EQ(BN_cmp(n.get(), EC_GROUP_get0_order_bn(named_p256.get())), 0);
    ASSERT_TRUE(KVRL_PARAM_get_BN(&req[0], &np));
    EXPECT_EQ(BN_cmp(n.get(), EC_GROUP_get0_field_bn(named_p256.get())), 0);
}

// The group of a key from a parameter array; a failed build leaves none.
TEST_F(EcKeyParams, GroupImport) {
    Params p = build([](KVRL_PARAM_BLD *b) { KVRL_PARAM_BLD_push_utf8_string(b, "group", "secp384r1", 0); });
    Key k(EC_KEY_create());
    ASSERT_EQ(kvrl_ec_key_import_group(k.get(), p.get()), 1);
    EXPECT_EQ(EC_GROUP_get_curve_nid(EC_KEY_get0_curve_group(k.get())), kP384);
    Params bad = build([](KVRL_PARAM_BLD *b) { KVRL_PARAM_BLD_push_utf8_string(b, "group", "no-such-curve", 0); });
    EXPECT_EQ(kvrl_ec_key_import_group(k.get(), bad.get()), 0);
    EXPECT_EQ(EC_KEY_get0_curve_group(k.get()), nullptr);
    ERR_clear_all();
}

// A key given twice is refused under the name of the decoder that sorted
// the array.
TEST_F(EcKeyParams, ARepeatNamesItsDecoder) {
    unsigned char oct[] = {4, 1, 2};
    int one = 1;
    const struct {
        const char *key;
        KVRL_PARAM entry;
        std::function<int(const KVRL_PARAM *)> run;
        const char *decoder;
    } cases[] = {
        {"pub", KVRL_PARAM_make_octet_string("pub", oct, sizeof oct),
         [&](const KVRL_PARAM *p) {
             Key k(EC_KEY_for_curve_nid(kP256));
             return kvrl_ec_key_import_material(k.get(), p, 1);
         },
         "ec_key_fromdata_decoder"},
        {"include-public", KVRL_PARAM_make_int("include-public", &one),
         [&](const KVRL_PARAM *p) {
             Key k(EC_KEY_for_curve_nid(kP256));
             return kvrl_ec_key_import_settings(k.get(), p);
         },
         "ec_key_otherparams_fromdata_decoder"},
        {"order", KVRL_PARAM_make_octet_string("order", oct, sizeof oct),
         [&](const KVRL_PARAM *p) {
             Group g = named(kP256);
             unsigned char *genbuf = nullptr;
             const int r = ec_group_todata_decoder(g.get(), nullptr, p, nullptr, nullptr, ctx(), &genbuf);
             KVRL_FREE(genbuf);
             return r;
         },
         "ec_group_todata_decoder"},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        const KVRL_PARAM twice[] = {c.entry, c.entry, KVRL_PARAM_make_end()};
        EXPECT_EQ(c.run(twice), 0) << c.key;
        EXPECT_EQ(kvrl_test::repeat_refused_by(), c.decoder) << c.key;
    }
}

// The reasons raised inside an export or a settings import name the step
// that raised them.
TEST_F(EcKeyParams, RaisesNameTheirStep) {
    // A group with a curve but no generator or order: the explicit form
    // stops at the order.
    Group p256 = named(kP256);
    Bn p(BN_new()), a(BN_new()), b(BN_new());
    ASSERT_EQ(EC_GROUP_get_curve(p256.get(), p.get(), a.get(), b.get(), ctx()), 1);
    Group bare(EC_GROUP_new_prime_curve(p.get(), a.get(), b.get(), ctx()));
    ASSERT_NE(bare, nullptr);
    ERR_clear_all();
    EXPECT_EQ(EC_GROUP_to_param_array(bare.get(), nullptr, nullptr, nullptr), nullptr);
    expect_newest_error(ERR_LIB_EC, EC_R_INVALID_GROUP_ORDER);
    EXPECT_EQ(EC_GROUP_to_param_array(bare.get(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(raised_by(), "ec_group_explicit_todata");

    Key k(EC_KEY_for_curve_nid(kP256));
    const KVRL_PARAM bad_form[] = {KVRL_PARAM_make_utf8_string("point-format", const_cast<char *>("raw"), 0),
                                   KVRL_PARAM_make_end()};
    EXPECT_EQ(kvrl_ec_key_import_settings(k.get(), bad_form), 0);
    EXPECT_EQ(raised_by(), "ec_key_point_format_fromdata");
}

// A cofactor that is not known (held as zero) admits no cofactor mode.
TEST_F(EcKeyParams, CofactorModeNeedsAKnownCofactor) {
    Group g(EC_GROUP_duplicate(named(kP256).get()));
    Bn three = hex("03");
    ASSERT_EQ(EC_GROUP_set_generator(g.get(), EC_GROUP_get0_generator_point(g.get()), three.get(), nullptr), 1);
    ASSERT_TRUE(BN_is_zero(EC_GROUP_get0_cofactor_bn(g.get())));
    Key k(EC_KEY_create());
    ASSERT_EQ(EC_KEY_assign_group(k.get(), g.get()), 1);
    const unsigned before = EC_KEY_get_flag_bits(k.get());
    for (int mode : {0, 1}) {
        EXPECT_EQ(kvrl_ec_key_set_cofactor_mode(k.get(), mode), 0) << mode;
        EXPECT_EQ(EC_KEY_get_flag_bits(k.get()), before) << mode;
    }
}

// The public octets are copied out of an octet-string entry; an entry of
// another type (an octet pointer) is refused.
TEST_F(EcKeyParams, PublicOctetsComeFromAnOctetString) {
    Key src(EC_KEY_for_curve_nid(kP256));
    ASSERT_EQ(EC_KEY_generate_key(src.get()), 1);
    unsigned char *oct = nullptr;
    const size_t len = EC_KEY_public_to_buffer(src.get(), EC_POINT_FORM_UNCOMPRESSED, &oct, nullptr);
    ASSERT_GT(len, 0u);
    kvrl::Owned<unsigned char, kvrl::free_block> hold(oct);
    const struct {
        KVRL_PARAM entry;
        int result;
    } cases[] = {
        {KVRL_PARAM_make_octet_string("pub", oct, len), 1},
        {KVRL_PARAM_make_octet_ptr("pub", reinterpret_cast<void **>(&oct), len), 0},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        Key k(EC_KEY_for_curve_nid(kP256));
        const KVRL_PARAM params[] = {c.entry, KVRL_PARAM_make_end()};
        EXPECT_EQ(kvrl_ec_key_import_material(k.get(), params, 0), c.result) << c.entry.data_type;
        EXPECT_EQ(EC_KEY_get0_public_point(k.get()) != nullptr, c.result == 1) << c.entry.data_type;
    }
    ERR_clear_all();
}

}  // namespace
}  // namespace ec_test
