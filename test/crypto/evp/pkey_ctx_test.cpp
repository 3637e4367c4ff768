// Key contexts: the four constructors, duplication, the routing of
// parameters to the operation in progress, the legacy controls with the
// distinguishing-identifier cache, and the typed setters.
#include "test/crypto/evp/pkey_support.h"
#include "test/crypto/evp/toy_op.h"

#include <cstring>
#include <string>

namespace kvrl_pkey_test {
namespace {

using PkeyCtx = PkeyTest;

// A name without legacy id is kept as the caller's own pointer; a name
// with one is replaced by the id's static object name.
TEST_F(PkeyCtx, ForANameTheContextBorrowsTheName) {
    const std::string name = "TOY";
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), name.c_str(), kToyQuery));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(name.c_str(), c->keytype);
    EXPECT_EQ(-1, c->legacy_keytype);
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(c.get()));
    EXPECT_STREQ(toy::kProvider, KVRL_PROVIDER_get0_name(EVP_KEYMGMT_get0_prov(c->keymgmt)));
    EXPECT_STREQ(kToyQuery, EVP_PKEY_CTX_propq(c.get()));
    EXPECT_EQ(ctx(), EVP_PKEY_CTX_libctx(c.get()));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_get0_key(c.get()));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_get0_prov(c.get()));
    EXPECT_EQ(1, evp_pkey_ctx_has_key_type(c.get(), "toy-alias"));
    EXPECT_EQ(0, evp_pkey_ctx_has_key_type(c.get(), "RSA"));
}

// A name with a legacy id is looked up by the id's object name; nothing
// serves RSA here.
TEST_F(PkeyCtx, ALegacyNameIsFetchedByItsObjectName) {
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_new_for_name(ctx(), "rsa", nullptr));
    const auto e = oldest_error();
    EXPECT_EQ(kvrl_test::common(ERR_R_UNSUPPORTED), e.reason);
    EXPECT_NE(std::string::npos, e.data.find("rsaEncryption")) << e.data;
    ERR_clear_all();
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_new_for_name(ctx(), nullptr, nullptr));
    EXPECT_EQ(EVP_R_UNSUPPORTED_ALGORITHM, take_reason());
    // The default library context has RSA's key management.
    Ctx rsa(EVP_PKEY_CTX_new_for_type_id(EVP_PKEY_RSA, nullptr));
    ASSERT_NE(nullptr, rsa);
    EXPECT_EQ(OBJ_nid2sn(EVP_PKEY_RSA), rsa->keytype);
    const std::string rsa_name = "RSA";
    Ctx by_name(EVP_PKEY_CTX_new_for_name(nullptr, rsa_name.c_str(), nullptr));
    ASSERT_NE(nullptr, by_name);
    EXPECT_EQ(OBJ_nid2sn(EVP_PKEY_RSA), by_name->keytype);
    EXPECT_EQ(EVP_PKEY_RSA, by_name->legacy_keytype);
    ERR_clear_all();
}

TEST_F(PkeyCtx, ForAKeyTheKeysOwnMethodServes) {
    Key pk = generate(kSecondQuery);
    ASSERT_NE(nullptr, pk);
    const int refs = pk->refcnt.load();
    {
        Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery));
        ASSERT_NE(nullptr, c);
        EXPECT_EQ(pk->keymgmt, c->keymgmt);
        EXPECT_EQ(pk.get(), EVP_PKEY_CTX_get0_key(c.get()));
        EXPECT_EQ(refs + 1, pk->refcnt.load());
        EXPECT_STREQ("TOY", c->keytype);
    }
    EXPECT_EQ(refs, pk->refcnt.load());
    // The plain form: no engine, or nothing at all (and nothing raised).
    Ctx plain(EVP_PKEY_CTX_new_plain(pk.get(), nullptr));
    ASSERT_NE(nullptr, plain);
    EXPECT_EQ(nullptr, plain->libctx);
    auto *engine = reinterpret_cast<ENGINE *>(pk.get());
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_new_plain(pk.get(), engine));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_new_for_type_id(EVP_PKEY_RSA, engine));
    EXPECT_EQ(0, take_reason());
}

// A key management whose legacy id is not the one asked for cannot serve.
TEST_F(PkeyCtx, AMethodOfAnotherLegacyTypeIsRefused) {
    use_nostore();
    EVP_KEYMGMT *k = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kNoStoreQuery);
    ASSERT_NE(nullptr, k);
    k->h.legacy_type = EVP_PKEY_RSA;
    Key pk(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(pk.get(), k));
    EXPECT_EQ(nullptr, int_ctx_new(ctx(), pk.get(), nullptr, nullptr, EVP_PKEY_EC));
    EXPECT_EQ(kvrl_test::common(ERR_R_INTERNAL_ERROR), take_reason());
    Ctx c(int_ctx_new(ctx(), pk.get(), nullptr, nullptr, -1));
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(EVP_PKEY_RSA, c->legacy_keytype);
    EVP_KEYMGMT_release(k);
}

TEST_F(PkeyCtx, DuplicateAtEveryStage) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx plain(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    Ctx d(EVP_PKEY_CTX_duplicate(plain.get()));
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(plain->keymgmt, d->keymgmt);
    EXPECT_EQ(plain->keytype, d->keytype);
    EXPECT_STREQ(kToyQuery, d->propquery);

    // Mid-operation: the provider's context is duplicated.
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery));
    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, nullptr));
    char label[] = "first";
    KVRL_PARAM set[] = {KVRL_PARAM_make_utf8_string("toy-label", label, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_CTX_apply_params(c.get(), set));
    const int ops = toy::counters().op_contexts.load();
    Ctx mid(EVP_PKEY_CTX_duplicate(c.get()));
    ASSERT_NE(nullptr, mid);
    EXPECT_EQ(ops + 1, toy::counters().op_contexts.load());
    EXPECT_NE(c->algctx, mid->algctx);
    EXPECT_EQ(EVP_PKEY_OP_SIGN, EVP_PKEY_CTX_get_op_code(mid.get()));
    char got[32] = {};
    KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("toy-label", got, sizeof got), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_CTX_get_params(mid.get(), get));
    EXPECT_STREQ("first", got);
    // The two go on apart.
    char second[] = "second";
    KVRL_PARAM set2[] = {KVRL_PARAM_make_utf8_string("toy-label", second, 0), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_CTX_apply_params(mid.get(), set2));
    ASSERT_EQ(1, EVP_PKEY_CTX_get_params(c.get(), get));
    EXPECT_STREQ("first", got);

    // Generation contexts and operations without provider context cannot be
    // duplicated.
    Ctx gen(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(gen.get()));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_duplicate(gen.get()));
    Ctx import(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_fromdata(import.get()));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_duplicate(import.get()));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_duplicate(nullptr));
    EVP_PKEY_CTX_release(nullptr);
}

TEST_F(PkeyCtx, ParametersGoToTheOperationInProgress) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    char group[] = "toy-b";
    KVRL_PARAM set[] = {KVRL_PARAM_make_utf8_string("group", group, 0), KVRL_PARAM_make_end()};
    // No operation: nothing to set, nothing to read.
    EXPECT_EQ(0, EVP_PKEY_CTX_apply_params(c.get(), set));
    EXPECT_EQ(0, take_reason());
    char got[16] = {};
    KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("group", got, sizeof got), KVRL_PARAM_make_end()};
    EXPECT_EQ(0, EVP_PKEY_CTX_get_params(c.get(), get));
    const auto e = oldest_error();
    EXPECT_EQ(EVP_R_PROVIDER_GET_CTX_PARAMS_NOT_SUPPORTED, e.reason);
    EXPECT_EQ("EVP_PKEY_OP=0x0", e.data);
    ERR_clear_all();
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_list_settable_params(c.get()));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_list_gettable_params(c.get()));

    // A generation: the key management's generation context.
    ASSERT_EQ(1, EVP_PKEY_init_keygen(c.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_apply_params(c.get(), set));
    EXPECT_EQ(1, EVP_PKEY_CTX_get_params(c.get(), get));
    EXPECT_STREQ("toy-b", got);
    EXPECT_NE(nullptr, EVP_PKEY_CTX_list_settable_params(c.get()));
    EXPECT_NE(nullptr, EVP_PKEY_CTX_list_gettable_params(c.get()));
    EXPECT_STREQ(toy::kProvider, KVRL_PROVIDER_get0_name(EVP_PKEY_CTX_get0_prov(c.get())));
    // The strict form passes on only what the provider lists.
    int other = 1;
    KVRL_PARAM unknown[] = {KVRL_PARAM_make_int("no-such", &other), KVRL_PARAM_make_end()};
    EXPECT_EQ(-2, evp_pkey_ctx_apply_settable_params(c.get(), unknown));
    EXPECT_EQ(1, evp_pkey_ctx_apply_settable_params(c.get(), set));
    EXPECT_EQ(-2, evp_pkey_ctx_read_gettable_params(c.get(), unknown));
    EXPECT_EQ(0, evp_pkey_ctx_apply_settable_params(nullptr, set));

    // Import from data has no provider context: nothing to set.
    ASSERT_EQ(1, EVP_PKEY_init_fromdata(c.get()));
    EXPECT_EQ(kvrl_pkey_op_state::legacy, evp_pkey_ctx_op_state(c.get()));
    EXPECT_EQ(0, EVP_PKEY_CTX_apply_params(c.get(), set));
    EXPECT_EQ(0, EVP_PKEY_CTX_apply_params(nullptr, set));
}

// A distinguishing identifier is kept before any operation; other controls
// need an operation, and a provider to translate them.
TEST_F(PkeyCtx, ControlsAndTheIdentifierCache) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl(c.get(), -1, -1, EVP_PKEY_CTRL_SET1_ID, 3, const_cast<char *>("abc")));
    EXPECT_NE(0u, c->cache_flags & KVRL_PKEY_CTX_ID_CACHED);
    ASSERT_EQ(3u, c->cached_id_len);
    EXPECT_EQ(0, std::memcmp("abc", c->cached_id, 3));
    EXPECT_EQ(nullptr, c->cached_name);
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_by_name(c.get(), "distid", "abc"));
    EXPECT_STREQ("distid", c->cached_name);
    EXPECT_EQ(4u, c->cached_id_len);
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_with_hex(c.get(), EVP_PKEY_CTRL_SET1_ID, "01ff"));
    ASSERT_EQ(2u, c->cached_id_len);
    EXPECT_EQ(0xff, c->cached_id[1]);
    EXPECT_EQ(0, EVP_PKEY_CTX_ctrl_with_hex(c.get(), EVP_PKEY_CTRL_SET1_ID, "zz"));
    ERR_clear_all();
    EXPECT_EQ(1, EVP_PKEY_CTX_ctrl_with_text(c.get(), EVP_PKEY_CTRL_SET1_ID, "hello"));
    EXPECT_EQ(5u, c->cached_id_len);
    EXPECT_EQ(1, EVP_PKEY_CTX_put_distinguishing_id(c.get(), "id", 2));
    EXPECT_EQ(0, take_reason());

    // Any other command on a context without operation: "no operation set",
    // and nothing of the cache's refusal on the queue.
    EXPECT_EQ(-1, EVP_PKEY_CTX_ctrl(c.get(), -1, -1, 0x1234, 0, nullptr));
    EXPECT_EQ(EVP_R_NO_OPERATION_SET, oldest_error().reason);
    EXPECT_NE(0u, ERR_take_oldest_code());
    EXPECT_EQ(0u, ERR_take_oldest_code());
    ERR_clear_all();
    EXPECT_EQ(-1, EVP_PKEY_CTX_ctrl_with_uint64(c.get(), -1, -1, 0x1234, 7));
    ERR_clear_all();
    EXPECT_EQ(-1, EVP_PKEY_CTX_md(c.get(), -1, EVP_PKEY_CTRL_MD, "SHA256"));
    EXPECT_EQ(EVP_R_NO_OPERATION_SET, take_reason());
    EXPECT_EQ(0, EVP_PKEY_CTX_md(c.get(), -1, EVP_PKEY_CTRL_MD, "NO-SUCH-DIGEST"));
    EXPECT_EQ(EVP_R_INVALID_DIGEST, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(nullptr, -1, -1, EVP_PKEY_CTRL_SET1_ID, 0, nullptr));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_by_name(nullptr, "distid", "x"));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl_by_name(c.get(), "no-such", "x"));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, take_reason());

    // A generation: the mask must name it, and the translation of the
    // command answers.
    ASSERT_EQ(1, EVP_PKEY_init_keygen(c.get()));
    EXPECT_EQ(-1, EVP_PKEY_CTX_ctrl(c.get(), -1, EVP_PKEY_OP_TYPE_SIG, 0x1001, 0, nullptr));
    EXPECT_EQ(EVP_R_INVALID_OPERATION, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(c.get(), -1, EVP_PKEY_OP_TYPE_GEN, 0x1001, 0, nullptr));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, take_reason());
    // Cached with a key type that the method does not answer to.
    EXPECT_EQ(-1, EVP_PKEY_CTX_ctrl(c.get(), EVP_PKEY_RSA, -1, EVP_PKEY_CTRL_SET1_ID, 1, const_cast<char *>("x")));
    EXPECT_EQ(EVP_R_INVALID_OPERATION, take_reason());
    // Import from data runs no provider operation: not supported.
    ASSERT_EQ(1, EVP_PKEY_init_fromdata(c.get()));
    EXPECT_EQ(-2, EVP_PKEY_CTX_ctrl(c.get(), -1, -1, 0x1001, 0, nullptr));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, take_reason());
}

// The cached identifier reaches every signature operation set up later.
TEST_F(PkeyCtx, TheCachedIdentifierIsReplayed) {
    Key pk = generate();
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery));
    EXPECT_EQ(1, evp_pkey_signature_init_helper(c.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_ctrl(c.get(), -1, -1, EVP_PKEY_CTRL_SET1_ID, 2, const_cast<char *>("id")));
    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_SIGN, nullptr));
    // The toy provider cannot take the identifier: its translation answers
    // -2, the parameter not being listed, and raises nothing.
    EXPECT_EQ(-2, evp_pkey_signature_init_helper(c.get()));
    EXPECT_EQ(0, take_reason());
    EXPECT_NE(0u, c->cache_flags & KVRL_PKEY_CTX_ID_CACHED);
}

TEST_F(PkeyCtx, TypedSettersCheckTheGroupFirst) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    const EVP_MD *md = nullptr;
    const unsigned char bytes[4] = {1, 2, 3, 4};
    const int wrong_group[] = {
        EVP_PKEY_CTX_choose_signature_md(c.get(), nullptr),
        EVP_PKEY_CTX_get_signature_md(c.get(), &md),
        EVP_PKEY_CTX_put_mac_key(c.get(), bytes, 4),
        EVP_PKEY_CTX_choose_tls1_prf_md(c.get(), nullptr),
        EVP_PKEY_CTX_put_tls1_prf_secret(c.get(), bytes, 4),
        EVP_PKEY_CTX_put_tls1_prf_seed(c.get(), bytes, 4),
        EVP_PKEY_CTX_choose_hkdf_md(c.get(), nullptr),
        EVP_PKEY_CTX_put_hkdf_salt(c.get(), bytes, 4),
        EVP_PKEY_CTX_put_hkdf_key(c.get(), bytes, 4),
        EVP_PKEY_CTX_set_hkdf_mode(c.get(), 1),
        EVP_PKEY_CTX_put_pbe_pass(c.get(), "pw", 2),
        EVP_PKEY_CTX_put_scrypt_salt(c.get(), bytes, 4),
        EVP_PKEY_CTX_choose_scrypt_n(c.get(), 16),
        EVP_PKEY_CTX_choose_scrypt_r(c.get(), 8),
        EVP_PKEY_CTX_choose_scrypt_p(c.get(), 1),
        EVP_PKEY_CTX_choose_scrypt_maxmem_bytes(c.get(), 1024),
        EVP_PKEY_CTX_set_kem_op(c.get(), "RSASVE"),
        EVP_PKEY_CTX_set_group_name(c.get(), "toy-a"),
        evp_pkey_ctx_add1_octet_string(c.get(), bytes, 4),
        EVP_PKEY_CTX_set_group_name(nullptr, "toy-a"),
    };
    for (size_t i = 0; i < sizeof wrong_group / sizeof wrong_group[0]; ++i) {
        EXPECT_EQ(-2, wrong_group[i]) << i;
    }
    ERR_clear_all();
    EXPECT_EQ(0, EVP_PKEY_CTX_set_kem_op(nullptr, "RSASVE"));
    EXPECT_EQ(EVP_R_INVALID_VALUE, take_reason());

    // On a generation: the group, and a MAC key the provider ignores.
    ASSERT_EQ(1, EVP_PKEY_init_keygen(c.get()));
    EXPECT_EQ(-1, EVP_PKEY_CTX_set_group_name(c.get(), nullptr));
    EXPECT_EQ(1, EVP_PKEY_CTX_set_group_name(c.get(), "toy-b"));
    char name[16] = {};
    EXPECT_EQ(1, EVP_PKEY_CTX_get_group_name(c.get(), name, sizeof name));
    EXPECT_STREQ("toy-b", name);
    EXPECT_EQ(-1, EVP_PKEY_CTX_get_group_name(c.get(), nullptr, 0));
    EXPECT_EQ(-1, EVP_PKEY_CTX_get_group_name(c.get(), name, 3));
    ERR_clear_all();
    EXPECT_EQ(0, EVP_PKEY_CTX_set_group_name(c.get(), "no-such-group"));
    EXPECT_EQ(1, EVP_PKEY_CTX_put_mac_key(c.get(), bytes, 4));
    EXPECT_EQ(0, EVP_PKEY_CTX_put_mac_key(c.get(), bytes, -1));
    EXPECT_EQ(EVP_R_INVALID_LENGTH, take_reason());
}

// A derivation with and without provider context: the legacy control
// before, one parameter after.
TEST_F(PkeyCtx, DeriveSettersRouteByTheOperationsState) {
    Key pk = generate();
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), kToyQuery));
    const unsigned char salt[3] = {1, 2, 3};
    c->operation = EVP_PKEY_OP_DERIVE;  // set up, but no provider context
    EXPECT_EQ(-2, EVP_PKEY_CTX_put_hkdf_salt(c.get(), salt, 3));
    EXPECT_EQ(EVP_R_COMMAND_NOT_SUPPORTED, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_CTX_choose_scrypt_n(c.get(), 1024));
    ERR_clear_all();

    ASSERT_EQ(1, kvrl_toy_op::init(c.get(), EVP_PKEY_OP_DERIVE, nullptr, kvrl_toy_op::kDeriveKind));
    EXPECT_EQ(kvrl_pkey_op_state::provider, evp_pkey_ctx_op_state(c.get()));
    EXPECT_EQ(1, EVP_PKEY_CTX_put_hkdf_salt(c.get(), salt, 3));
    EXPECT_EQ(0, EVP_PKEY_CTX_put_hkdf_salt(c.get(), salt, -1));
    EXPECT_EQ(EVP_R_INVALID_LENGTH, take_reason());
    EXPECT_EQ(0, EVP_PKEY_CTX_set_hkdf_mode(c.get(), -1));
    EXPECT_EQ(EVP_R_INVALID_VALUE, take_reason());
    EXPECT_EQ(1, EVP_PKEY_CTX_set_hkdf_mode(c.get(), 1));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_scrypt_p(c.get(), 2));
    EXPECT_EQ(1, EVP_PKEY_CTX_choose_hkdf_md(c.get(), nullptr));
    // The provider cannot say what "info" holds: each value replaces it.
    EXPECT_EQ(1, evp_pkey_ctx_add1_octet_string(c.get(), salt, 0));
    EXPECT_EQ(1, evp_pkey_ctx_add1_octet_string(c.get(), salt, 3));
    EXPECT_EQ(0, evp_pkey_ctx_add1_octet_string(c.get(), salt, -2));
    EXPECT_EQ(EVP_R_INVALID_LENGTH, take_reason());
    EXPECT_STREQ(toy::kProvider, KVRL_PROVIDER_get0_name(EVP_PKEY_CTX_get0_prov(c.get())));
}

TEST_F(PkeyCtx, AccessorsHoldWhatTheyAreGiven) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    int x = 0;
    int y = 0;
    EVP_PKEY_CTX_put_app_data(c.get(), &x);
    EVP_PKEY_CTX_put_data(c.get(), &y);
    EXPECT_EQ(&x, EVP_PKEY_CTX_read_app_data(c.get()));
    EXPECT_EQ(&y, EVP_PKEY_CTX_read_data(c.get()));
    int info[2] = {5, 6};
    EVP_PKEY_CTX_put_keygen_info(c.get(), info, 2);
    EXPECT_EQ(2, EVP_PKEY_CTX_get_progress_info(c.get(), -1));
    EXPECT_EQ(6, EVP_PKEY_CTX_get_progress_info(c.get(), 1));
    EVP_PKEY_CTX_put_keygen_info(c.get(), nullptr, 0);
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_read_app_data(nullptr));
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(nullptr));
    EXPECT_EQ(nullptr, EVP_PKEY_CTX_get0_peer(c.get()));
}

}  // namespace
}  // namespace kvrl_pkey_test
