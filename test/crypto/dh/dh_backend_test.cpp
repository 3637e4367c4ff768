// DH and X9.42 DH keys to and from parameter arrays (named groups, the
// numbers of an X9.42 group, the key values, the private-value length),
// refusal of badly typed entries, and copies for a selection.
#include "test/crypto/ffc/ffc_support.h"

#include <kovrel/params.h>
#include <kovrel/pkey.h>

namespace {

using namespace ffc_test;

class DhBackendTest : public FfcTest {};

// Lets unique_ptr give the array back through the library's own release.
struct ParamsFree {
    void operator()(KVRL_PARAM *p) const { KVRL_PARAM_release(p); }
};
using Params = std::unique_ptr<KVRL_PARAM, ParamsFree>;

// Writes the parameters and then the key values, private one included (the last argument, 1), into
// one builder. The result is null if any step fails.
Params exported(const DH *dh) {
    KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
    Params p;
    if (bld != nullptr && kvrl_dh_params_to_builder(dh, bld, nullptr, nullptr) &&
        kvrl_dh_key_to_builder(dh, bld, nullptr, nullptr, 1)) {
        p.reset(KVRL_PARAM_BLD_to_param(bld));
    }
    // Reached on success and failure alike. The array is used after this, so it must not depend on
    // the builder.
    KVRL_PARAM_BLD_release(bld);
    return p;
}

// Makes a fresh key pair in the named group, or returns null when the name is unknown or a step
// fails.
Dh key_of_group(const char *name, bool dhx) {
    const FFC_NAMED_GROUP *g = kvrl_ffc_named_group_by_name(name);
    Dh dh(DH_create());
    if (g == nullptr || dh == nullptr || !kvrl_ffc_named_group_apply(&dh->params, g)) {
        return nullptr;
    }
    if (dhx) {
        // The old type bits are cleared first, since adding the DHX bit alone would leave the
        // previous type set beside it.
        DH_remove_flags(dh.get(), KVRL_DH_FLAG_TYPE_MASK);
        DH_add_flags(dh.get(), KVRL_DH_FLAG_TYPE_DHX);
    }
    kvrl_dh_note_named_group(dh.get());
    if (!generate_key(dh.get())) {
        return nullptr;
    }
    return dh;
}

TEST_F(DhBackendTest, KeysRoundTripThroughParameters) {
    for (const auto &[group, dhx] : {std::pair{"ffdhe2048", false}, std::pair{"dh_2048_224", true}}) {
        SCOPED_TRACE(group);
        Dh dh = key_of_group(group, dhx);
        ASSERT_NE(nullptr, dh);
        // The length is set after the key was generated, so it doesn't shape the private value.
        // For ffdhe2048 it also differs from the group's own 225, so reading back 224 shows that
        // the value came from the "priv_len" entry and not from the group.
        ASSERT_TRUE(DH_set_private_length(dh.get(), 224));
        Params params = exported(dh.get());
        ASSERT_NE(nullptr, params);
        EXPECT_NE(nullptr, KVRL_PARAM_find_const(params.get(), "priv_len"));
        Dh back(DH_create());
        ASSERT_EQ(1, kvrl_dh_params_from_param_array(back.get(), params.get()));
        ASSERT_EQ(1, kvrl_dh_key_from_param_array(back.get(), params.get(), 1));
        EXPECT_EQ(0, BN_cmp(dh->params.p, back->params.p));
        EXPECT_EQ(0, BN_cmp(dh->params.g, back->params.g));
        EXPECT_EQ(0, BN_cmp(dh->pub_key, back->pub_key));
        EXPECT_EQ(0, BN_cmp(dh->priv_key, back->priv_key));
        // The constant-time flag is not part of the number's value, so the import has to set it
        // itself.
        EXPECT_NE(0, BN_get_flags(back->priv_key, BN_FLG_CONSTTIME));
        EXPECT_EQ(224, DH_get_private_length(back.get()));
        EXPECT_EQ(DH_get_named_group_nid(dh.get()), DH_get_named_group_nid(back.get()));
        // BN_cmp is reached only when the source has a q; the copy must then have the same one.
        if (dh->params.q != nullptr) {
            EXPECT_EQ(0, BN_cmp(dh->params.q, back->params.q));
        }
        // Without include_private the private value stays out.
        Dh pub(DH_create());
        // This key has no domain parameters: the key values can be read on their own, even from an
        // array that also holds a group.
        ASSERT_EQ(1, kvrl_dh_key_from_param_array(pub.get(), params.get(), 0));
        EXPECT_EQ(nullptr, pub->priv_key);
        EXPECT_NE(nullptr, pub->pub_key);
    }
}

TEST_F(DhBackendTest, BadEntriesAreRefused) {
    Dh dh(DH_create());
    char text[] = "not a number";
    // The entry has a known name but holds text where a number belongs. The refused read must also
    // leave the key without a public value.
    KVRL_PARAM bad_pub[] = {KVRL_PARAM_make_utf8_string("pub", text, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, kvrl_dh_key_from_param_array(dh.get(), bad_pub, 1));
    EXPECT_EQ(nullptr, dh->pub_key);
    KVRL_PARAM bad_len[] = {KVRL_PARAM_make_utf8_string("priv_len", text, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, kvrl_dh_params_from_param_array(dh.get(), bad_len));
    // Here the type is right, a string, but no group has this name.
    char unknown[] = "ffdhe1";
    KVRL_PARAM bad_group[] = {KVRL_PARAM_make_utf8_string("group", unknown, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, kvrl_dh_params_from_param_array(dh.get(), bad_group));
    EXPECT_EQ(0, kvrl_dh_key_from_param_array(nullptr, bad_pub, 1));
    ERR_clear_all();
}

TEST_F(DhBackendTest, CopiesTakeTheSelectedParts) {
    Dh dh = key_of_group("ffdhe2048", false);
    ASSERT_NE(nullptr, dh);
    // Key values need their parameters.
    EXPECT_EQ(nullptr, kvrl_dh_duplicate(dh.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY));
    // Adding the domain parameters to the same selection makes the copy succeed. The source holds
    // a private value, yet the copy must not, as it was not selected.
    Dh pub(kvrl_dh_duplicate(dh.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS));
    ASSERT_NE(nullptr, pub);
    EXPECT_EQ(0, BN_cmp(dh->pub_key, pub->pub_key));
    EXPECT_EQ(nullptr, pub->priv_key);
    EXPECT_EQ(0, BN_cmp(dh->params.p, pub->params.p));
    Dh all(kvrl_dh_duplicate(dh.get(), KVRL_KEYMGMT_SELECT_ALL));
    ASSERT_NE(nullptr, all);
    EXPECT_EQ(0, BN_cmp(dh->priv_key, all->priv_key));
    // A copied private value must keep the constant-time flag, not just the same number.
    EXPECT_NE(0, BN_get_flags(all->priv_key, BN_FLG_CONSTTIME));
    // The key came from DH_create with no method set on it afterwards, so it counts as using the
    // built-in one.
    EXPECT_EQ(0, kvrl_dh_has_custom_method(dh.get()));
}

}  // namespace
