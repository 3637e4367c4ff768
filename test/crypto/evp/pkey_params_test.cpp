// A key object's parameters: the two array calls, the typed accessors,
// the raw keys, the encoded public key and the small accessors.
#include "test/crypto/evp/pkey_support.h"

#include "internal/evp_pkey_legacy.h"

#include <cstring>
#include <string>

namespace kvrl_pkey_test {
namespace {

using PkeyParams = PkeyTest;

int newest_reason() { return ERR_CODE_REASON(ERR_peek_newest_code()) & 0xFFF; }

TEST_F(PkeyParams, TheArrayCallsNeedAKeyAndMoveTheDirtyCount) {
    Key blank(EVP_PKEY_new());
    int bits = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_int(KVRL_PKEY_PARAM_BITS, &bits), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, EVP_PKEY_get_params(blank.get(), params));
    EXPECT_EQ(EVP_R_INVALID_KEY, take_reason());
    EXPECT_EQ(0, EVP_PKEY_set_params(blank.get(), params));
    EXPECT_EQ(EVP_R_INVALID_KEY, take_reason());
    EXPECT_EQ(nullptr, EVP_PKEY_gettable_list(blank.get()));

    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EXPECT_EQ(1, EVP_PKEY_get_params(pk.get(), params));
    EXPECT_EQ(31, bits);
    EXPECT_NE(nullptr, EVP_PKEY_gettable_list(pk.get()));
    EXPECT_NE(nullptr, EVP_PKEY_settable_list(pk.get()));

    // Every hand-over moves the count, whether the provider takes the
    // parameters or not.
    const uint32_t before = pk->dirty_cnt;
    int check = 1;
    KVRL_PARAM good[] = {KVRL_PARAM_make_int("toy-check", &check), KVRL_PARAM_make_end()};
    EXPECT_EQ(1, EVP_PKEY_set_params(pk.get(), good));
    char bad_num[] = "not a number";
    KVRL_PARAM bad[] = {KVRL_PARAM_make_utf8_string("toy-num", bad_num, 0), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, EVP_PKEY_set_params(pk.get(), bad));
    EXPECT_EQ(before + 2, pk->dirty_cnt);
    ERR_clear_all();

    // A key management that takes no parameters: 1, nothing moves.
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kToyQuery));
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1, EVP_PKEY_init_keygen(c.get()));
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(c.get(), &raw));
    Key nocheck(raw);
    EXPECT_EQ(1, EVP_PKEY_set_params(nocheck.get(), good));
    EXPECT_EQ(0u, nocheck->dirty_cnt);
    EXPECT_EQ(nullptr, EVP_PKEY_settable_list(nocheck.get()));
}

TEST_F(PkeyParams, TypedGetters) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    int i = 0;
    EXPECT_EQ(1, EVP_PKEY_get_integer_param(pk.get(), KVRL_PKEY_PARAM_SECURITY_BITS, &i));
    EXPECT_EQ(15, i);
    size_t sz = 0;
    EXPECT_EQ(1, EVP_PKEY_get_size_param(pk.get(), KVRL_PKEY_PARAM_MAX_SIZE, &sz));
    EXPECT_EQ(toy::kMaxSize, sz);
    // A name the provider does not fill leaves the output alone.
    i = 77;
    EXPECT_EQ(0, EVP_PKEY_get_integer_param(pk.get(), "no-such-name", &i));
    EXPECT_EQ(77, i);
    EXPECT_EQ(0, EVP_PKEY_get_integer_param(pk.get(), nullptr, &i));

    // Text: the terminating zero needs its byte; the length read is
    // written back either way.
    char name[8];
    size_t len = 0;
    EXPECT_EQ(1, EVP_PKEY_get_key_group_name(pk.get(), name, 6, &len));
    EXPECT_STREQ("toy-a", name);
    EXPECT_EQ(5u, len);
    len = 0;
    EXPECT_EQ(0, EVP_PKEY_get_text_param(pk.get(), KVRL_PKEY_PARAM_GROUP_NAME, name, 5, &len));
    EXPECT_EQ(5u, len);
    EXPECT_EQ(0, EVP_PKEY_get_text_param(pk.get(), KVRL_PKEY_PARAM_GROUP_NAME, name, 4, &len));
    ERR_clear_all();

    // Octets: the encoded public key, most significant byte first.
    unsigned char enc[8];
    EXPECT_EQ(1, EVP_PKEY_get_octets_param(pk.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, enc, sizeof enc, &len));
    ASSERT_EQ(4u, len);
    const uint32_t y = toy_of(pk.get()).pub;
    EXPECT_EQ(y, uint32_t(enc[0]) << 24 | uint32_t(enc[1]) << 16 | uint32_t(enc[2]) << 8 | enc[3]);
}

TEST_F(PkeyParams, BigNumbersInNativeOrderAnyLength) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    // The 3000-byte number does not fit the first buffer and is read
    // through a second one of the size the provider reported.
    BIGNUM *big = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bignum_param(pk.get(), "toy-big", &big));
    EXPECT_EQ(3000, BN_num_bytes(big));
    EXPECT_TRUE(BN_is_bit_set(big, 3000 * 8 - 1));
    EXPECT_TRUE(BN_is_odd(big));
    BN_free(big);

    // A number set comes back as itself: laid out in the byte order the
    // parameter reads.
    Bn n(0x01020304u);
    ASSERT_EQ(1, EVP_PKEY_set_bignum_param(pk.get(), "toy-num", n.get()));
    EXPECT_EQ(0x01020304u, toy_of(pk.get()).num);
    BIGNUM *back = nullptr;
    ASSERT_EQ(1, EVP_PKEY_get_bignum_param(pk.get(), "toy-num", &back));
    EXPECT_EQ(0, BN_cmp(back, n.get()));
    BN_free(back);

    // 16385 bits do not fit the 2048 bytes a setter lays out.
    BIGNUM *huge = BN_new();
    ASSERT_TRUE(BN_set_bit(huge, 16384));
    EXPECT_EQ(0, EVP_PKEY_set_bignum_param(pk.get(), "toy-num", huge));
    ASSERT_TRUE(BN_clear_bit(huge, 16384) && BN_set_bit(huge, 16383));
    EXPECT_EQ(1, EVP_PKEY_set_bignum_param(pk.get(), "toy-big", huge));
    BN_free(huge);

    // A key object without key data takes no number.
    Key blank(EVP_PKEY_new());
    EXPECT_EQ(0, EVP_PKEY_set_bignum_param(blank.get(), "toy-num", n.get()));
}

TEST_F(PkeyParams, PointFormsCompareExactly) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EXPECT_EQ(4, EVP_PKEY_get_ec_point_form(pk.get()));
    const struct {
        const char *text;
        int form;
    } cases[] = {{"compressed", 2}, {"hybrid", 6}, {"COMPRESSED", 0}, {"other", 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(1, EVP_PKEY_set_text_param(pk.get(), KVRL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, c.text));
        EXPECT_EQ(c.form, EVP_PKEY_get_ec_point_form(pk.get())) << c.text;
    }
    // The toy reports no field type.
    EXPECT_EQ(0, EVP_PKEY_get_ec_field_kind(pk.get()));
    ERR_clear_all();
}

TEST_F(PkeyParams, EncodedPublicKeyRoundTrip) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    unsigned char *enc = nullptr;
    ASSERT_EQ(4u, EVP_PKEY_get1_encoded_pubkey(pk.get(), &enc));
    const uint32_t y = toy_of(pk.get()).pub;
    EXPECT_EQ(y, uint32_t(enc[0]) << 24 | uint32_t(enc[1]) << 16 | uint32_t(enc[2]) << 8 | enc[3]);
    KOVREL_free(enc);

    const unsigned char other[4] = {0x00, 0x01, 0x02, 0x03};
    EXPECT_EQ(1, EVP_PKEY_set1_encoded_pubkey(pk.get(), other, sizeof other));
    EXPECT_EQ(0x00010203u, toy_of(pk.get()).pub);
    // The toy takes exactly four bytes.
    EXPECT_EQ(0, EVP_PKEY_set1_encoded_pubkey(pk.get(), other, 3));
    EXPECT_EQ(0u, EVP_PKEY_get1_encoded_pubkey(nullptr, &enc));
    ERR_clear_all();
}

// A legacy key object without operations, by hand (a method of the
// test's own).
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kBareLegacy{.pkey_id = EVP_PKEY_DSA, .pkey_base_id = EVP_PKEY_DSA};

int failing_get_raw(const EVP_PKEY *, unsigned char *, size_t *) { return 0; }
constexpr EVP_PKEY_LEGACY_ASN1_METHOD kFailingRaw{
    .pkey_id = EVP_PKEY_DSA, .pkey_base_id = EVP_PKEY_DSA, .get_priv_key = failing_get_raw};

TEST_F(PkeyParams, RawKeys) {
    const unsigned char priv[4] = {0x00, 0x00, 0x01, 0x05};
    Key pk(EVP_PKEY_from_raw_private_bytes(ctx(), "TOY", kToyQuery, priv, sizeof priv));
    ASSERT_NE(nullptr, pk);
    EXPECT_TRUE(toy_of(pk.get()).has_priv);
    EXPECT_EQ(0x105u, toy_of(pk.get()).priv);

    // A null buffer reports the length the provider exported.
    size_t len = 0;
    ASSERT_EQ(1, EVP_PKEY_get_raw_private_key(pk.get(), nullptr, &len));
    EXPECT_EQ(2u, len);
    unsigned char out[8] = {};
    len = sizeof out;
    ASSERT_EQ(1, EVP_PKEY_get_raw_private_key(pk.get(), out, &len));
    ASSERT_EQ(2u, len);
    Bn want(0x105);
    BIGNUM *got = BN_native2bn(out, static_cast<int>(len), nullptr);
    EXPECT_EQ(0, BN_cmp(want.get(), got));
    BN_free(got);
    // Too small a buffer fails rather than cut the key.
    len = 1;
    EXPECT_EQ(0, EVP_PKEY_get_raw_private_key(pk.get(), out, &len));
    // No public key was given.
    len = sizeof out;
    EXPECT_EQ(0, EVP_PKEY_get_raw_public_key(pk.get(), out, &len));

    const unsigned char pub[4] = {0x00, 0x00, 0x00, 0x09};
    Key pubkey(EVP_PKEY_from_raw_public_bytes(ctx(), "TOY", kToyQuery, pub, sizeof pub));
    ASSERT_NE(nullptr, pubkey);
    EXPECT_EQ(9u, toy_of(pubkey.get()).pub);
    // The provider refuses a raw key that is not four bytes.
    EXPECT_EQ(nullptr, EVP_PKEY_from_raw_public_bytes(ctx(), "TOY", kToyQuery, pub, 3));
    EXPECT_EQ(EVP_R_KEY_SETUP_FAILED, newest_reason());
    ERR_clear_all();

    // Neither a key management nor a legacy method for the type.
    EXPECT_EQ(nullptr, EVP_PKEY_from_raw_private_id(EVP_PKEY_ED25519, nullptr, priv, sizeof priv));
    ERR_clear_all();

    // The legacy road asks the legacy method.
    Key legacy(EVP_PKEY_new());
    legacy->type = EVP_PKEY_DSA;
    legacy->legacy_meth = &kBareLegacy;
    len = sizeof out;
    EXPECT_EQ(0, EVP_PKEY_get_raw_private_key(legacy.get(), out, &len));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    legacy->legacy_meth = &kFailingRaw;
    EXPECT_EQ(0, EVP_PKEY_get_raw_private_key(legacy.get(), out, &len));
    EXPECT_EQ(EVP_R_GET_RAW_KEY_FAILED, take_reason());
    // Without a control operation the encoded public key cannot be set.
    EXPECT_EQ(0, EVP_PKEY_set1_encoded_pubkey(legacy.get(), pub, sizeof pub));
}

TEST_F(PkeyParams, SmallAccessors) {
    Key blank(EVP_PKEY_new());
    EXPECT_EQ(nullptr, EVP_PKEY_get0_descr(blank.get()));
    // Only DSA and EC keys keep their parameters.
    EXPECT_EQ(0, EVP_PKEY_keep_parameters(blank.get(), 0));
    blank->type = EVP_PKEY_RSA;
    EXPECT_EQ(0, EVP_PKEY_keep_parameters(blank.get(), 0));
    EXPECT_EQ(1, blank->save_parameters);
    blank->type = EVP_PKEY_EC;
    EXPECT_EQ(1, EVP_PKEY_keep_parameters(blank.get(), 0));
    EXPECT_EQ(0, EVP_PKEY_keep_parameters(blank.get(), -1));
    EXPECT_EQ(0, blank->save_parameters);
    blank->type = EVP_PKEY_NONE;

    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    EXPECT_STREQ("toy keys", EVP_PKEY_get0_descr(pk.get()));
    const int idx = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_EVP_PKEY, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(idx, 0);
    int slot_value = 0;
    ASSERT_EQ(1, EVP_PKEY_set_app_data(pk.get(), idx, &slot_value));
    EXPECT_EQ(&slot_value, EVP_PKEY_get_app_data(pk.get(), idx));
    EXPECT_EQ(nullptr, EVP_PKEY_get_app_data(blank.get(), idx));
    CRYPTO_ex_data_drop_index(CRYPTO_EX_INDEX_EVP_PKEY, idx);
}

}  // namespace
}  // namespace kvrl_pkey_test
