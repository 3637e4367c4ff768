// DSA key values from parameter arrays, refusal of badly typed entries,
// and copies for a selection.
#include "test/crypto/ffc/ffc_support.h"

#include <kovrel/params.h>
#include <kovrel/pkey.h>

namespace {

using namespace ffc_test;

class DsaBackendTest : public FfcTest {};

// Lets unique_ptr release a parameter array on every way out of a test, including an early return
// from a failed ASSERT.
struct ParamsFree {
    void operator()(KVRL_PARAM *p) const { KVRL_PARAM_release(p); }
};
using Params = std::unique_ptr<KVRL_PARAM, ParamsFree>;

TEST_F(DsaBackendTest, KeyValuesComeFromParametersAndCopiesTakeTheSelection) {
    Dsa dsa(DSA_create());
    ASSERT_NE(nullptr, dsa);
    Bn priv = word_bn(0x1234);
    Bn pub = word_bn(0x5678);
    KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
    ASSERT_TRUE(KVRL_PARAM_BLD_push_BN(bld, "priv", priv.get()));
    ASSERT_TRUE(KVRL_PARAM_BLD_push_BN(bld, "pub", pub.get()));
    Params params(KVRL_PARAM_BLD_to_param(bld));
    // The array is read below, after its builder is gone, so it must not depend on the builder.
    KVRL_PARAM_BLD_release(bld);
    // With a last argument of 0 the "priv" entry is passed over without failing the call, so only
    // 0x5678 arrives.
    ASSERT_EQ(1, kvrl_dsa_key_from_param_array(dsa.get(), params.get(), 0));
    EXPECT_EQ(nullptr, dsa->priv_key);
    EXPECT_EQ(0, BN_cmp(pub.get(), dsa->pub_key));
    ASSERT_EQ(1, kvrl_dsa_key_from_param_array(dsa.get(), params.get(), 1));
    EXPECT_EQ(0, BN_cmp(priv.get(), dsa->priv_key));
    EXPECT_NE(0, BN_get_flags(dsa->priv_key, BN_FLG_CONSTTIME));
    // An array holding nothing but the end marker is accepted: no entry is mandatory.
    KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    EXPECT_EQ(1, kvrl_dsa_key_from_param_array(dsa.get(), none, 1));
    char text[] = "x";
    // "pub" must be a number; given as a string it fails the call, and the key keeps 0x5678.
    KVRL_PARAM bad[] = {KVRL_PARAM_make_utf8_string("pub", text, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, kvrl_dsa_key_from_param_array(dsa.get(), bad, 1));
    EXPECT_EQ(0, BN_cmp(pub.get(), dsa->pub_key));  // unchanged
    ERR_clear_all();

    // Copies: values only with their parameters.
    dsa->params.p = BN_dup(pub.get());
    // Copying does not need a real group, so small stand-alone duplicates do; the key gets its
    // own, as priv and pub still own theirs.
    dsa->params.q = BN_dup(priv.get());
    dsa->params.g = BN_dup(priv.get());
    // The private key alone is refused even though the key holds both it and the parameters.
    EXPECT_EQ(nullptr, kvrl_dsa_duplicate(dsa.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY));
    Dsa copy(kvrl_dsa_duplicate(dsa.get(), KVRL_KEYMGMT_SELECT_ALL));
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0, BN_cmp(dsa->priv_key, copy->priv_key));
    EXPECT_EQ(0, BN_cmp(dsa->params.p, copy->params.p));
    Dsa params_only(kvrl_dsa_duplicate(dsa.get(), KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS));
    ASSERT_NE(nullptr, params_only);
    EXPECT_EQ(nullptr, params_only->pub_key);
    EXPECT_EQ(0, kvrl_dsa_has_custom_method(dsa.get()));
}

}  // namespace
