// Keys made on a key context: generation of parameters and keys with the
// progress bridge and templates, import from data, export to the caller,
// the one-call generation, and the key checks.
#include "test/crypto/evp/pkey_support.h"

#include <vector>

namespace kvrl_pkey_test {
namespace {

using PkeyGen = PkeyTest;

// Gives write access to the toy provider's own key behind the object, so a test can change its
// state without a provider call. The cast is unchecked, so this fits only objects whose keydata is
// a toy::Key. The change is made in place and shows through each context that holds the same key.
toy::Key &toy_mut(EVP_PKEY *pk) { return *static_cast<toy::Key *>(pk->keydata); }

TEST_F(PkeyGen, AKeyPairWithItsInformation) {
    Key pk = generate(kToyQuery, 7);
    ASSERT_NE(nullptr, pk);
    const toy::Key &k = toy_of(pk.get());
    ASSERT_TRUE(k.has_priv && k.has_pub);
    // The public half is recomputed here from the private one with base 7 and the first group's p,
    // so the pair is tested against the arithmetic and not just for being present.
    EXPECT_EQ(toy::power(7, k.priv, toy::kGroups[0].p), k.pub);
    EXPECT_EQ(EVP_PKEY_KEYMGMT, EVP_PKEY_get_type_id(pk.get()));
    EXPECT_STREQ("TOY", EVP_PKEY_get0_key_type_name(pk.get()));
    EXPECT_EQ(31, pk->cache_bits);
    EXPECT_EQ(15, pk->cache_security_bits);
    EXPECT_EQ(static_cast<int>(toy::kMaxSize), pk->cache_max_size);
    // The provider reports no security category.
    EXPECT_EQ(-1, pk->cache_security_category);
}

// The return value tells the kinds of refusal apart: -1 for a missing output pointer or a context
// set up for another operation, -2 for a null context given to generate or to an init call. The
// steps share one context, and each init call replaces the operation the one before it had set.
TEST_F(PkeyGen, ResultsOfTheGenerationCalls) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    EVP_PKEY *pk = nullptr;
    EXPECT_EQ(-1, EVP_PKEY_generate(c.get(), nullptr));
    // A null output pointer is refused without an error on the queue, so the reason read back is
    // 0.
    EXPECT_EQ(0, take_reason());
    EXPECT_EQ(-1, EVP_PKEY_generate(c.get(), &pk));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    // A null context is refused like one without method.
    EXPECT_EQ(-2, EVP_PKEY_generate(nullptr, &pk));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_init_keygen(nullptr));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_init_paramgen(nullptr));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    ERR_clear_all();
    ASSERT_EQ(1, EVP_PKEY_init_fromdata(c.get()));
    // Import is an operation too, but not a generating one, so generate refuses it just as it
    // refuses a context that was never set up.
    EXPECT_EQ(-1, EVP_PKEY_generate(c.get(), &pk));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    // Set up for parameters: keygen refuses, generate makes parameters.
    ASSERT_EQ(1, EVP_PKEY_init_paramgen(c.get()));
    EXPECT_EQ(-1, EVP_PKEY_keygen(c.get(), &pk));
    EXPECT_EQ(EVP_R_OPERATION_NOT_INITIALIZED, take_reason());
    // The refused keygen above did not undo the parameter setup, so generate works here without a
    // second init. pk is still null at this point, which makes the call create a new object.
    ASSERT_EQ(1, EVP_PKEY_generate(c.get(), &pk));
    Key params(pk);
    EXPECT_EQ(1, evp_keymgmt_util_has_selection(params.get(), KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS));
    EXPECT_EQ(0, evp_keymgmt_util_has_selection(params.get(), KVRL_KEYMGMT_SELECT_PRIVATE_KEY));
    // The same context generates again, into the given object.
    EVP_PKEY *same = params.get();
    // With a non-null object passed in, the result goes into that object and the pointer does not
    // change. No second owner is needed: params still holds the only reference this test has to
    // release.
    ASSERT_EQ(1, EVP_PKEY_paramgen(c.get(), &same));
    EXPECT_EQ(params.get(), same);
    EXPECT_EQ(-1, EVP_PKEY_paramgen(nullptr, &same));
    ERR_clear_all();
}

// Follows one set of parameters on "toy-b" through three contexts: one built from the parameters,
// one for the same key type from a second provider, and one for a type that cannot take them. The
// group name on the resulting key shows whether the template was used.
TEST_F(PkeyGen, DomainParametersAsTemplate) {
    Ctx pc(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_paramgen(pc.get()));
    ASSERT_EQ(1, EVP_PKEY_CTX_set_group_name(pc.get(), "toy-b"));
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(pc.get(), &raw));
    Key params(raw);
    // A context for the parameters generates keys on their group.
    Ctx kc(EVP_PKEY_CTX_new_for_key(ctx(), params.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(kc.get()));
    // raw still points at the object that params owns. Left as it was, it would be taken as the
    // object to fill, and the new key would overwrite the template.
    raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_keygen(kc.get(), &raw));
    Key pk(raw);
    EXPECT_STREQ("toy-b", toy_of(pk.get()).group->name);
    // A key generated with no template has 31 bits in AKeyPairWithItsInformation; the 30 here is a
    // second sign that the group came from the parameters.
    EXPECT_EQ(30, pk->cache_bits);
    // A template of another provider moves to the context's key management.
    Ctx other(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kSecondQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(other.get()));
    // The context gets a reference of its own, because it and params each release the key when
    // they go out of scope. The field is written directly since a context made by name starts
    // without a key.
    ASSERT_EQ(1, EVP_PKEY_add_ref(params.get()));
    other->pkey = params.get();
    raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(other.get(), &raw));
    Key moved(raw);
    EXPECT_STREQ("toy-b", toy_of(moved.get()).group->name);
    EXPECT_STREQ(toy::kSecondProvider, KVRL_PROVIDER_get0_name(EVP_PKEY_get0_key_provider(moved.get())));
    // A template the method cannot take: not supported.
    Ctx nocheck(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(nocheck.get()));
    ASSERT_EQ(1, EVP_PKEY_add_ref(params.get()));
    nocheck->pkey = params.get();
    raw = nullptr;
    EXPECT_EQ(-2, EVP_PKEY_generate(nocheck.get(), &raw));
    EXPECT_EQ(nullptr, raw);
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
}

// What the callback saw, one entry per call in each vector: the number of progress values, then
// the first and the second value. stop_at counts calls from 1; its default 0 never matches,
// because the size is compared after the entry is added.
struct Progress {
    std::vector<int> counts;
    std::vector<int> first;
    std::vector<int> second;
    int stop_at = 0;  // the call that answers 0
};

// Index -1 asks for the number of values and 0 and 1 for the values themselves; index 2 lies past
// the end and must read as 0. The Progress comes from the context's app data, so that has to be
// set before generation starts.
int on_progress(EVP_PKEY_CTX *ctx) {
    auto *p = static_cast<Progress *>(EVP_PKEY_CTX_read_app_data(ctx));
    p->counts.push_back(EVP_PKEY_CTX_get_progress_info(ctx, -1));
    p->first.push_back(EVP_PKEY_CTX_get_progress_info(ctx, 0));
    p->second.push_back(EVP_PKEY_CTX_get_progress_info(ctx, 1));
    EXPECT_EQ(0, EVP_PKEY_CTX_get_progress_info(ctx, 2));
    return static_cast<int>(p->counts.size()) == p->stop_at ? 0 : 1;
}

TEST_F(PkeyGen, ProgressReachesTheCallback) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    Progress p;
    EVP_PKEY_CTX_put_app_data(c.get(), &p);
    EVP_PKEY_CTX_set_progress_callback(c.get(), on_progress);
    EXPECT_EQ(&on_progress, EVP_PKEY_CTX_get_progress_callback(c.get()));
    EXPECT_EQ(0, EVP_PKEY_CTX_get_progress_info(c.get(), -1));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(c.get()));
    EVP_PKEY *pk = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(c.get(), &pk));
    EVP_PKEY_release(pk);
    // Two calls with two values each: the first reports (0, 1) and the second (1, 2), which the
    // vectors hold by column as {0, 1} and {1, 2}.
    EXPECT_EQ((std::vector<int>{2, 2}), p.counts);
    EXPECT_EQ((std::vector<int>{0, 1}), p.first);
    EXPECT_EQ((std::vector<int>{1, 2}), p.second);
    // The values are there only while a generation runs: the count is 0 again afterwards, as it
    // was before the init.
    EXPECT_EQ(0, EVP_PKEY_CTX_get_progress_info(c.get(), -1));
    // A callback that answers 0 stops the generation; the key made for it
    // goes.
    p = Progress{};
    // The first call leaves one entry, 1 != 2, and answers 1; the second leaves two and answers 0.
    // p was assigned in place, so the address stored as app data still holds.
    p.stop_at = 2;
    pk = nullptr;
    EXPECT_EQ(0, EVP_PKEY_generate(c.get(), &pk));
    EXPECT_EQ(nullptr, pk);
    // Exactly two entries show that the callback is not asked again once it has answered 0.
    EXPECT_EQ(2u, p.counts.size());
    ERR_clear_all();
}

// A failed generation leaves the caller's key object as it was, type and
// all; the provider's silence becomes an error of its own.
// A failed generation leaves the caller's key object without key data,
// but typed by the context, as a successful one is.
TEST_F(PkeyGen, AFailedGenerationTypesTheCallersKeyOnly) {
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(c.get()));
    int fail = 1;
    // The parameter refers to the local variable fail, which therefore has to live until the
    // parameters are applied.
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("toy-fail", &fail), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_CTX_apply_params(c.get(), params));
    Key blank(EVP_PKEY_new());
    EVP_PKEY *pk = blank.get();
    EXPECT_EQ(0, EVP_PKEY_generate(c.get(), &pk));
    EXPECT_EQ(blank.get(), pk);
    EXPECT_EQ(c->legacy_keytype, EVP_PKEY_get_type_id(blank.get()));
    EXPECT_NE(EVP_PKEY_NONE, c->legacy_keytype);
    EXPECT_EQ(nullptr, blank->keymgmt);
    const auto e = oldest_error();
    EXPECT_EQ(EVP_R_PROVIDER_KEYMGMT_FAILURE, e.reason);
    EXPECT_EQ("TOY key generation:toy keys", e.data);
    ERR_clear_all();
    EVP_PKEY *made = nullptr;
    // The setting stays on the context, so this generation fails as well. With no object from the
    // caller, the pointer stays null and there is nothing to release.
    EXPECT_EQ(0, EVP_PKEY_generate(c.get(), &made));
    EXPECT_EQ(nullptr, made);
    ERR_clear_all();
}

TEST_F(PkeyGen, ImportFromData) {
    const Bn priv(5);
    const Bn pub(toy::power(7, 5, toy::kGroups[0].p));
    Key pair = from_data("toy-a", priv.get(), pub.get(), KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(nullptr, pair);
    EXPECT_EQ(5u, toy_of(pair.get()).priv);
    EXPECT_EQ(toy::power(7, 5, toy::kGroups[0].p), toy_of(pair.get()).pub);
    // The selection decides what is taken.
    Key pub_only = from_data("toy-a", priv.get(), pub.get(),
                             KVRL_KEYMGMT_SELECT_PUBLIC_KEY | KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS);
    ASSERT_NE(nullptr, pub_only);
    // The private value was in the data for this import too; leaving its bit out of the selection
    // is what keeps it off the key.
    EXPECT_FALSE(toy_of(pub_only.get()).has_priv);
    EXPECT_TRUE(toy_of(pub_only.get()).has_pub);
    // A refused import leaves no key behind.
    EXPECT_EQ(nullptr, from_data("no-such-group", nullptr, nullptr, KVRL_KEYMGMT_SELECT_ALL));

    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    EVP_PKEY *pk = nullptr;
    // An array with nothing but the end marker is enough, since the calls that use it are expected
    // to be refused whatever the data says.
    KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    // Not set up for import, or no context: not supported.
    EXPECT_EQ(-2, EVP_PKEY_fromdata(c.get(), &pk, KVRL_KEYMGMT_SELECT_ALL, none));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_fromdata(nullptr, &pk, KVRL_KEYMGMT_SELECT_ALL, none));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    ASSERT_EQ(1, EVP_PKEY_init_fromdata(c.get()));
    EXPECT_EQ(EVP_PKEY_OP_FROMDATA, EVP_PKEY_CTX_get_op_code(c.get()));
    EXPECT_EQ(-1, EVP_PKEY_fromdata(c.get(), nullptr, KVRL_KEYMGMT_SELECT_ALL, none));
    // The settable list leaves the context without operation.
    EXPECT_NE(nullptr, EVP_PKEY_fromdata_settable_list(c.get(), KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(EVP_PKEY_OP_UNDEFINED, EVP_PKEY_CTX_get_op_code(c.get()));
    // Asking for the settable list has dropped the import setup, so a caller has to run the init
    // again before importing.
    EXPECT_EQ(-2, EVP_PKEY_fromdata(c.get(), &pk, KVRL_KEYMGMT_SELECT_ALL, none));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    EXPECT_EQ(-2, EVP_PKEY_init_fromdata(nullptr));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    EXPECT_EQ(nullptr, EVP_PKEY_fromdata_settable_list(nullptr, KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    ERR_clear_all();
}

// Each successful export hands over a new array that the caller releases, which is why params is
// released before it is filled again. A missing output pointer, a null key and a key object
// without key data all give 0.
TEST_F(PkeyGen, ExportHandsTheSelectedParts) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    KVRL_PARAM *params = nullptr;
    ASSERT_EQ(1, EVP_PKEY_export_to_params(pk.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY, &params));
    EXPECT_EQ(nullptr, KVRL_PARAM_find_const(params, "priv"));
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "pub");
    ASSERT_NE(nullptr, p);
    uint32_t pub = 0;
    ASSERT_EQ(1, KVRL_PARAM_get_uint32(p, &pub));
    EXPECT_EQ(toy_of(pk.get()).pub, pub);
    KVRL_PARAM_release(params);
    ASSERT_EQ(1, EVP_PKEY_export_to_params(pk.get(), KVRL_KEYMGMT_SELECT_ALL, &params));
    EXPECT_NE(nullptr, KVRL_PARAM_find_const(params, "priv"));
    EXPECT_NE(nullptr, KVRL_PARAM_find_const(params, "group"));
    KVRL_PARAM_release(params);
    EXPECT_EQ(0, EVP_PKEY_export_to_params(pk.get(), KVRL_KEYMGMT_SELECT_ALL, nullptr));
    EXPECT_EQ(0, EVP_PKEY_export(nullptr, KVRL_KEYMGMT_SELECT_ALL, nullptr, nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    Key blank(EVP_PKEY_new());
    EXPECT_EQ(0, EVP_PKEY_export_to_params(blank.get(), KVRL_KEYMGMT_SELECT_ALL, &params));
}

TEST_F(PkeyGen, OneCallGeneration) {
    Key pk(EVP_PKEY_Q_keygen(ctx(), kToyQuery, "TOY"));
    ASSERT_NE(nullptr, pk);
    EXPECT_TRUE(toy_of(pk.get()).has_priv);
    // The casts fix the types of the trailing arguments, which a variable argument list would not
    // convert: the group name has to arrive as a character pointer and the RSA size as a size_t.
    EXPECT_EQ(nullptr, EVP_PKEY_Q_keygen(ctx(), nullptr, "EC", static_cast<const char *>(nullptr)));
    EXPECT_EQ(kvrl_test::common(ERR_R_PASSED_NULL_PARAMETER), take_reason());
    EXPECT_EQ(nullptr, EVP_PKEY_Q_keygen(ctx(), nullptr, "rsa", static_cast<size_t>(2048)));
    ERR_clear_all();
    // The key's address serves only as a non-null engine pointer; with one given, no MAC key is
    // made.
    EXPECT_EQ(nullptr, EVP_PKEY_make_mac_key(EVP_PKEY_HMAC, reinterpret_cast<ENGINE *>(pk.get()),
                                             reinterpret_cast<const unsigned char *>("k"), 1));
}

// ---- Checks ------------------------------------------------------------

using PkeyCheck = PkeyTest;

// The seven checks share one signature, so a test can loop over them and demand the same answer
// from each.
int (*const kChecks[])(EVP_PKEY_CTX *) = {EVP_PKEY_pairwise_check,        EVP_PKEY_check_key,
                                          EVP_PKEY_check_public_part,     EVP_PKEY_check_public_part_quick,
                                          EVP_PKEY_check_parameters_full, EVP_PKEY_check_parameters,
                                          EVP_PKEY_private_check};

// Covers how a provider's answer reaches the caller: 1 and 0 pass through, while -1 becomes -2
// with an error on the queue. One context serves all rounds, because forced_check is changed in
// the key data it already refers to.
TEST_F(PkeyCheck, EveryCheckAsksTheProvider) {
    Key pk = generate();
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    for (auto check : kChecks) {
        EXPECT_EQ(1, check(c.get()));
    }
    // The provider's own answers: invalid, and "cannot check this".
    toy_mut(pk.get()).forced_check = 0;
    for (auto check : kChecks) {
        EXPECT_EQ(0, check(c.get()));
    }
    toy_mut(pk.get()).forced_check = -1;
    for (auto check : kChecks) {
        EXPECT_EQ(-2, check(c.get()));
        EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    }
    // A null context gives -1 here, unlike the -2 that the generation and import calls give for
    // one.
    EXPECT_EQ(-1, EVP_PKEY_check_key(nullptr));
    ERR_clear_all();
}

TEST_F(PkeyCheck, APublicKeyThatIsNotThePrivateKeys) {
    const Bn priv(5);
    // The public value belonging to 5 is power(7, 5, p), as ImportFromData uses it, so 6 does not
    // match. Each half is still acceptable alone, and only the check that compares the two fails.
    const Bn pub(6);
    Key pk = from_data("toy-a", priv.get(), pub.get(), KVRL_KEYMGMT_SELECT_ALL);
    ASSERT_NE(nullptr, pk);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    EXPECT_EQ(0, EVP_PKEY_pairwise_check(c.get()));
    EXPECT_EQ(1, EVP_PKEY_check_public_part(c.get()));
    EXPECT_EQ(1, EVP_PKEY_private_check(c.get()));
}

// A key management without a validate function checks nothing, which is
// not "valid".
TEST_F(PkeyCheck, NoValidateFunctionIsNotSupported) {
    Ctx gen(EVP_PKEY_CTX_new_for_name(ctx(), "TOY-NOCHECK", kToyQuery));
    ASSERT_EQ(1, EVP_PKEY_init_keygen(gen.get()));
    EVP_PKEY *raw = nullptr;
    ASSERT_EQ(1, EVP_PKEY_generate(gen.get(), &raw));
    Key pk(raw);
    Ctx c(EVP_PKEY_CTX_new_for_key(ctx(), pk.get(), nullptr));
    // The counter is shared by the toy provider's users and need not start at 0, so the test
    // compares it before and after. An equal value shows that the -2 came without a validation
    // having run.
    const int validations = toy::counters().validations.load();
    for (auto check : kChecks) {
        EXPECT_EQ(-2, check(c.get()));
        EXPECT_EQ(EVP_R_OPERATION_NOT_SUPPORTED_FOR_THIS_KEYTYPE, take_reason());
    }
    EXPECT_EQ(validations, toy::counters().validations.load());
}

TEST_F(PkeyCheck, AKeyIsNeededAndMovesToTheContextsMethod) {
    Ctx keyless(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    // A context without a key gives 0 with a reason on the queue, where a null context gives -1.
    EXPECT_EQ(0, EVP_PKEY_check_key(keyless.get()));
    EXPECT_EQ(EVP_R_NO_KEY_SET, take_reason());
    // A key of another provider is checked by the context's provider,
    // through the key's export cache.
    Key pk = generate(kSecondQuery);
    Ctx c(EVP_PKEY_CTX_new_for_name(ctx(), "TOY", kToyQuery));
    // As with the template above, the context needs its own reference, because both it and pk
    // release the key.
    ASSERT_EQ(1, EVP_PKEY_add_ref(pk.get()));
    c->pkey = pk.get();
    EXPECT_EQ(1, EVP_PKEY_check_key(c.get()));
    EXPECT_EQ(1, EVP_PKEY_check_public_part(c.get()));
    // Two checks ran but there is one cache entry: the second check used the export that the first
    // one had made.
    EXPECT_EQ(1, kvrl_pkey_test::cache_entries(pk.get()));
}

}  // namespace
}  // namespace kvrl_pkey_test
