// Key-management methods: which dispatch tables make a method, the answers
// of the wrappers for functions a provider left out, fetching, and the
// counting of stored and counted records.
#include "test/crypto/evp/pkey_support.h"
#include "test/support/test_provider.h"

#include "internal/lib_ctx.h"
#include "internal/method_store.h"
#include "internal/namemap.h"
#include "internal/provider.h"

#include <set>
#include <string>
#include <vector>

namespace kvrl_pkey_test {
namespace {

using kvrl_test::fn;

// Stand-ins that the construction only stores.
void *f_new(void *) { return nullptr; }
void f_free(void *) {}
int f_has(const void *, int) { return 1; }
void *f_load(const void *, size_t) { return nullptr; }
int f_get(void *, KVRL_PARAM *) { return 1; }
const KVRL_PARAM *f_list(void *) { return nullptr; }
int f_set(void *, const KVRL_PARAM *) { return 1; }
void *f_gen_init(void *, int, const KVRL_PARAM *) { return nullptr; }
void *f_gen(void *, KVRL_CALLBACK, void *) { return nullptr; }
void f_gen_cleanup(void *) {}
int f_gen_set(void *, const KVRL_PARAM *) { return 1; }
const KVRL_PARAM *f_gen_list(void *, void *) { return nullptr; }
int f_import(void *, int, const KVRL_PARAM *) { return 1; }
const KVRL_PARAM *f_types(int) { return nullptr; }
const KVRL_PARAM *f_types_ex(void *, int) { return nullptr; }
int f_export(void *, int, KVRL_CALLBACK, void *) { return 1; }
// Behaves like f_new and differs only by its address, which is how the first-entry test tells
// which of the two was kept.
void *f_new2(void *) { return nullptr; }

// One row of the rule table: the label printed on a failure, the functions offered, and whether
// construction should give a method.
struct TableCase {
    const char *what;
    // Held without the closing {0, nullptr} entry, which construct appends; adding one here would
    // end the table early.
    std::vector<KVRL_DISPATCH> entries;
    bool accepted;
};

// Puts free and has in front of the given entries. Neither makes key data, so with_basics({})
// alone is still refused; a row has to add new, load or a full generation set.
std::vector<KVRL_DISPATCH> with_basics(std::vector<KVRL_DISPATCH> more) {
    std::vector<KVRL_DISPATCH> t = {fn(KVRL_FUNC_KEYMGMT_FREE, &f_free), fn(KVRL_FUNC_KEYMGMT_HAS, &f_has)};
    t.insert(t.end(), more.begin(), more.end());
    return t;
}

// Runs the real construction over a table made from entries, and gives null when it is refused.
// The table and the algorithm record are locals that end with this call, while the tests go on
// using the method, so construction must have copied the function pointers out. A method that was
// made is given back with keymgmt_store_release.
EVP_KEYMGMT *construct(std::vector<KVRL_DISPATCH> entries, KVRL_PROVIDER *prov = nullptr, int name_id = 1,
                       const char *names = "T") {
    // The entries came by value, so the end marker goes on this copy and a caller can use its own
    // list again.
    entries.push_back({0, nullptr});
    const KVRL_ALGORITHM algo{names, "x=1", entries.data(), "test"};
    return static_cast<EVP_KEYMGMT *>(keymgmt_from_algorithm(name_id, &algo, prov, 0));
}

// Needs no toy provider: these tests leave construct's provider at null.
class KeymgmtTable : public kvrl_test::OpenerTest {};

TEST_F(KeymgmtTable, TheRulesDecideWhichTablesMakeAMethod) {
    const auto newk = fn(KVRL_FUNC_KEYMGMT_NEW, &f_new);
    // Rows mostly differ from an accepted table by one function. A getter or setter needs its
    // parameter list, import and export need at least one of the two type list forms, and generate
    // needs both init and cleanup. The last row has no new at all: generation counts as a way to
    // make key data.
    const TableCase cases[] = {
        {"new, free and has", with_basics({newk}), true},
        {"no free", {newk, fn(KVRL_FUNC_KEYMGMT_HAS, &f_has)}, false},
        {"no has", {newk, fn(KVRL_FUNC_KEYMGMT_FREE, &f_free)}, false},
        {"no way to make key data", with_basics({}), false},
        {"load is the only way", with_basics({fn(KVRL_FUNC_KEYMGMT_LOAD, &f_load)}), true},
        {"get without gettable", with_basics({newk, fn(KVRL_FUNC_KEYMGMT_GET_PARAMS, &f_get)}), false},
        {"get with gettable",
         with_basics({newk, fn(KVRL_FUNC_KEYMGMT_GET_PARAMS, &f_get), fn(KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &f_list)}),
         true},
        {"set without settable", with_basics({newk, fn(KVRL_FUNC_KEYMGMT_SET_PARAMS, &f_set)}), false},
        {"generation set without settable", with_basics({newk, fn(KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, &f_gen_set)}),
         false},
        {"generation gettable without get", with_basics({newk, fn(KVRL_FUNC_KEYMGMT_GEN_GETTABLE_PARAMS, &f_gen_list)}),
         false},
        {"import with both type lists",
         with_basics({newk, fn(KVRL_FUNC_KEYMGMT_IMPORT, &f_import), fn(KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &f_types),
                      fn(KVRL_FUNC_KEYMGMT_IMPORT_TYPES_EX, &f_types_ex)}),
         true},
        {"import types without import", with_basics({newk, fn(KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &f_types)}), false},
        {"import without types", with_basics({newk, fn(KVRL_FUNC_KEYMGMT_IMPORT, &f_import)}), false},
        {"export with the context's type list",
         with_basics(
             {newk, fn(KVRL_FUNC_KEYMGMT_EXPORT, &f_export), fn(KVRL_FUNC_KEYMGMT_EXPORT_TYPES_EX, &f_types_ex)}),
         true},
        {"export without types", with_basics({newk, fn(KVRL_FUNC_KEYMGMT_EXPORT, &f_export)}), false},
        {"generate without cleanup",
         with_basics({fn(KVRL_FUNC_KEYMGMT_GEN_INIT, &f_gen_init), fn(KVRL_FUNC_KEYMGMT_GEN, &f_gen)}), false},
        {"generate without init",
         with_basics({fn(KVRL_FUNC_KEYMGMT_GEN, &f_gen), fn(KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &f_gen_cleanup)}), false},
        {"generate with init and cleanup",
         with_basics({fn(KVRL_FUNC_KEYMGMT_GEN_INIT, &f_gen_init), fn(KVRL_FUNC_KEYMGMT_GEN, &f_gen),
                      fn(KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &f_gen_cleanup)}),
         true},
    };
    for (const TableCase &c : cases) {
        // Errors left by one refused row would otherwise be read as the next row's answer.
        ERR_clear_all();
        EVP_KEYMGMT *k = construct(c.entries);
        // An expectation, not an assertion, so one wrong row does not hide the rows after it;
        // hence the null test before the method is used.
        EXPECT_EQ(c.accepted, k != nullptr) << c.what;
        if (k != nullptr) {
            // An accepted table must also leave the error queue empty, not just return a method.
            EXPECT_EQ(0, take_reason()) << c.what;
            keymgmt_store_release(k);
        } else {
            EXPECT_EQ(EVP_R_INVALID_PROVIDER_FUNCTIONS, oldest_error().reason) << c.what;
        }
    }
}

TEST_F(KeymgmtTable, TheFirstEntryOfAnIdWins) {
    // Both entries carry the id of new, with f_new ahead of f_new2. A construction that let later
    // entries overwrite earlier ones would end up with f_new2.
    EVP_KEYMGMT *k = construct(with_basics({fn(KVRL_FUNC_KEYMGMT_NEW, &f_new), fn(KVRL_FUNC_KEYMGMT_NEW, &f_new2)}));
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(&f_new, k->new_keydata);
    keymgmt_store_release(k);
}

// The answers for what a provider left out: every wrapper over a method of
// only new, free and has.
TEST_F(KeymgmtTable, MissingFunctionsGiveFixedAnswers) {
    EVP_KEYMGMT *k = construct(with_basics({fn(KVRL_FUNC_KEYMGMT_NEW, &f_new)}));
    ASSERT_NE(nullptr, k);
    // The parameter below points here, so a value other than 42 afterwards would show that a read
    // had written something.
    int untouched = 42;
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("bits", &untouched), KVRL_PARAM_make_end()};
    // Only its address matters: it serves as key data and as generation context, and none of the
    // three functions in this method looks through it.
    int dummy = 0;
    // A missing getter answers success with nothing filled in, so 1 from this wrapper does not
    // prove that a parameter was written.
    EXPECT_EQ(1, evp_keymgmt_read_params(k, &dummy, params));
    EXPECT_EQ(42, untouched);
    EXPECT_EQ(1, evp_keymgmt_write_params(k, &dummy, params));
    // Key data that nothing compared is not reported as matching, even when both sides are the
    // same pointer, as here.
    EXPECT_EQ(0, evp_keymgmt_compare_keydata(k, &dummy, &dummy, KVRL_KEYMGMT_SELECT_ALL));
    // Nothing checked is not "valid".
    EXPECT_EQ(-2, evp_keymgmt_check_keydata(k, &dummy, KVRL_KEYMGMT_SELECT_ALL, 0));
    EXPECT_EQ(0, evp_keymgmt_import_keydata(k, &dummy, KVRL_KEYMGMT_SELECT_ALL, params));
    EXPECT_EQ(0,
              evp_keymgmt_export_selection(k, &dummy, KVRL_KEYMGMT_SELECT_ALL, evp_keymgmt_util_try_import, nullptr));
    EXPECT_EQ(nullptr, evp_keymgmt_copy_keydata(k, &dummy, KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(nullptr, evp_keymgmt_import_type_list(k, KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(nullptr, evp_keymgmt_export_type_list(k, KVRL_KEYMGMT_SELECT_ALL));
    EXPECT_EQ(nullptr, evp_keymgmt_gen_begin(k, KVRL_KEYMGMT_SELECT_KEYPAIR, nullptr));
    // A template nobody can take counts as success, but the generation parameter calls that follow
    // answer 0, unlike the key data parameter calls above, which answer 1.
    EXPECT_EQ(1, evp_keymgmt_gen_use_template(k, &dummy, &dummy));
    EXPECT_EQ(0, evp_keymgmt_gen_fetch_params(k, &dummy, params));
    EXPECT_EQ(0, evp_keymgmt_gen_put_params(k, &dummy, params));
    // Returns nothing to check; the call just has to get through with no cleanup function in the
    // method.
    evp_keymgmt_gen_finish(k, &dummy);
    EXPECT_EQ(nullptr, evp_keymgmt_load_reference(k, "r", 1));
    EXPECT_EQ(nullptr, evp_keymgmt_load_reference(nullptr, "r", 1));
    EXPECT_FALSE(evp_keymgmt_has_load(k));
    EXPECT_EQ(nullptr, EVP_KEYMGMT_gettable_list(k));
    EXPECT_EQ(nullptr, EVP_KEYMGMT_gen_settable_list(k));
    // With no provider to ask for an operation name, the key type's own name is the answer; with
    // no method there is no name either.
    EXPECT_STREQ("T", evp_keymgmt_util_operation_name(k, KVRL_OP_SIGNATURE));
    EXPECT_EQ(nullptr, evp_keymgmt_util_operation_name(nullptr, KVRL_OP_SIGNATURE));
    // Calls above may have raised errors, and the check below reads the oldest one, so the queue
    // has to start empty.
    ERR_clear_all();
    EXPECT_EQ(nullptr, evp_keymgmt_gen(k, &dummy, nullptr, nullptr));
    const auto e = oldest_error();
    EXPECT_EQ(EVP_R_PROVIDER_KEYMGMT_NOT_SUPPORTED, e.reason);
    // Built from the method's name and description: construct's default "T" and the "test" in its
    // algorithm record.
    EXPECT_EQ("T key generation:test", e.data);
    ERR_clear_all();
    keymgmt_store_release(k);
}

using Keymgmt = PkeyTest;

// The first of the names that a legacy type answers to gives the method's
// legacy id.
TEST_F(Keymgmt, TheLegacyTypeComesFromTheNames) {
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(ctx(), kvrl_test::toy::kProvider);
    ASSERT_NE(nullptr, prov);
    KVRL_NAMEMAP *map = kvrl_namemap_stored(ctx());
    // The names between the colons share one number, and 0 leaves the number to the map. X-UNKNOWN
    // is no legacy type, so a search that gave up at the first name would answer 0 instead of RSA.
    const int rsa = kvrl_namemap_add_names(map, 0, "X-UNKNOWN:rsaEncryption:RSA", ':');
    EVP_KEYMGMT *k = construct(with_basics({fn(KVRL_FUNC_KEYMGMT_NEW, &f_new)}), prov, rsa);
    ASSERT_NE(nullptr, k);
    EXPECT_EQ(EVP_PKEY_RSA, evp_keymgmt_get_legacy_type(k));
    keymgmt_store_release(k);
    EVP_KEYMGMT *toy = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kToyQuery);
    ASSERT_NE(nullptr, toy);
    // None of the toy type's names is a legacy one, so the answer is 0.
    EXPECT_EQ(0, evp_keymgmt_get_legacy_type(toy));
    KVRL_PROVIDER_release(prov);
}

// A key typed by a method takes the legacy type its names answer to at that
// moment: a name the method gains later types the next key, and two names
// of two legacy types are refused.
TEST_F(Keymgmt, KeysAreTypedByTheNamesTheMethodHasNow) {
    KVRL_PROVIDER *prov = KVRL_PROVIDER_activate_by_name(ctx(), kvrl_test::toy::kProvider);
    ASSERT_NE(nullptr, prov);
    KVRL_NAMEMAP *map = kvrl_namemap_stored(ctx());
    const int number = kvrl_namemap_add_names(map, 0, "X-LATE-NAMED", ':');
    ASSERT_GT(number, 0);
    EVP_KEYMGMT *k = construct(with_basics({fn(KVRL_FUNC_KEYMGMT_NEW, &f_new)}), prov, number, "X-LATE-NAMED");
    ASSERT_NE(nullptr, k);
    Key first(EVP_PKEY_new());
    // No name of this method is a legacy type yet, so the key gets the general EVP_PKEY_KEYMGMT
    // id.
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(first.get(), k));
    EXPECT_EQ(EVP_PKEY_KEYMGMT, EVP_PKEY_get_type_id(first.get()));
    // Adding under an existing number extends that number's names and returns it again. The method
    // record k is not rebuilt, so the change in the next key's type can only come from looking the
    // names up again.
    ASSERT_EQ(number, kvrl_namemap_add_names(map, number, "ED448", ':'));
    Key second(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(second.get(), k));
    EXPECT_EQ(EVP_PKEY_ED448, EVP_PKEY_get_type_id(second.get()));
    EXPECT_EQ(0, take_reason());
    // The number now answers to both ED448 and X448, which leaves no single legacy type to choose.
    ASSERT_EQ(number, kvrl_namemap_add_names(map, number, "X448", ':'));
    Key third(EVP_PKEY_new());
    EXPECT_EQ(0, EVP_PKEY_set_type_by_keymgmt(third.get(), k));
    EXPECT_EQ(kvrl_test::common(ERR_R_INTERNAL_ERROR), take_reason());
    // Keys hold the method, and the method was constructed for prov, so they are let go in that
    // order.
    first.reset();
    second.reset();
    third.reset();
    keymgmt_store_release(k);
    KVRL_PROVIDER_release(prov);
}

TEST_F(Keymgmt, FetchAndAccessors) {
    // Asked for by an alias in lower case; the type name that comes back is still the first one,
    // TOY.
    EVP_KEYMGMT *k = EVP_KEYMGMT_fetch_named(ctx(), "toy-alias", kToyQuery);
    ASSERT_NE(nullptr, k);
    EXPECT_STREQ("TOY", EVP_KEYMGMT_get0_type_name(k));
    EXPECT_STREQ("toy keys", EVP_KEYMGMT_get0_descr(k));
    EXPECT_STREQ(kvrl_test::toy::kProvider, KVRL_PROVIDER_get0_name(EVP_KEYMGMT_get0_prov(k)));
    EXPECT_EQ(1, EVP_KEYMGMT_has_name(k, "TOY-ALIAS"));
    EXPECT_EQ(1, EVP_KEYMGMT_has_name(k, "1.3.6.1.4.1.99999.2.1"));
    EXPECT_EQ(0, EVP_KEYMGMT_has_name(k, "TOY-NOCHECK"));
    EXPECT_EQ(0, EVP_KEYMGMT_has_name(nullptr, "TOY"));
    EXPECT_NE(nullptr, EVP_KEYMGMT_gettable_list(k));
    EXPECT_NE(nullptr, EVP_KEYMGMT_settable_list(k));
    EXPECT_NE(nullptr, EVP_KEYMGMT_gen_settable_list(k));
    EXPECT_NE(nullptr, EVP_KEYMGMT_gen_gettable_list(k));
    // A set, because the order in which the names are walked is not part of what is checked.
    std::set<std::string> names;
    EXPECT_EQ(1, EVP_KEYMGMT_for_each_name(
                     k, [](const char *n, void *d) { static_cast<std::set<std::string> *>(d)->insert(n); }, &names));
    EXPECT_EQ((std::set<std::string>{"TOY", "TOY-ALIAS", "1.3.6.1.4.1.99999.2.1"}), names);
    EXPECT_EQ(nullptr, EVP_KEYMGMT_fetch_named(ctx(), "NO-SUCH-KEY", nullptr));
    EXPECT_EQ(kvrl_test::common(ERR_R_UNSUPPORTED), take_reason());
}

TEST_F(Keymgmt, EveryProvidedMethodIsWalked) {
    // Brings in the toy-keys-nostore provider, whose method must be walked although it is not kept
    // in the store.
    use_nostore();
    std::vector<std::string> seen;
    EVP_KEYMGMT_for_each_provided(
        ctx(),
        [](EVP_KEYMGMT *k, void *arg) {
            // The lambda captures nothing, so the list comes in through arg. The provider's name
            // is added because several providers offer a type of the same name.
            static_cast<std::vector<std::string> *>(arg)->push_back(std::string(EVP_KEYMGMT_get0_type_name(k)) + "@" +
                                                                    KVRL_PROVIDER_get0_name(EVP_KEYMGMT_get0_prov(k)));
        },
        &seen);
    // A multiset keeps repeats, so a method walked twice counts 2 and fails. Methods beyond the
    // wanted ones are allowed.
    const std::multiset<std::string> got(seen.begin(), seen.end());
    for (const char *want :
         {"TOY@toy-keys", "TOY-NOCHECK@toy-keys", "TOY@toy-keys-2", "TOY-NOCHECK@toy-keys-2", "TOY@toy-keys-nostore"}) {
        EXPECT_EQ(1u, got.count(want)) << want;
    }
}

// A stored method is the store's: the public calls leave its count alone,
// and every fetch answers the same record.  A counted one (its provider
// asked not to be stored) is the caller's.
TEST_F(Keymgmt, StoredMethodsAreBorrowedCountedOnesCounted) {
    use_nostore();
    EVP_KEYMGMT *stored = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kToyQuery);
    ASSERT_NE(nullptr, stored);
    EXPECT_FALSE(stored->h.no_store);
    // Taken as a baseline, since the store's own count is not this test's concern; what matters is
    // that it does not move.
    const int refs = stored->h.refcnt.load();
    EXPECT_EQ(1, EVP_KEYMGMT_add_ref(stored));
    EXPECT_EQ(refs, stored->h.refcnt.load());
    // Two releases against one add_ref: if these calls counted, the record would now stand one
    // below the baseline.
    EVP_KEYMGMT_release(stored);
    EVP_KEYMGMT_release(stored);
    EXPECT_EQ(refs, stored->h.refcnt.load());
    EXPECT_EQ(stored, EVP_KEYMGMT_fetch_named(ctx(), "TOY", kToyQuery));
    EXPECT_EQ(refs, stored->h.refcnt.load());

    EVP_KEYMGMT *counted = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kNoStoreQuery);
    ASSERT_NE(nullptr, counted);
    EXPECT_TRUE(counted->h.no_store);
    EXPECT_EQ(1, counted->h.refcnt.load());
    // A method that is not stored is constructed anew by each fetch, so this is a second record
    // with its own count to release.
    EVP_KEYMGMT *again = EVP_KEYMGMT_fetch_named(ctx(), "TOY", kNoStoreQuery);
    EXPECT_NE(counted, again);
    EVP_KEYMGMT_release(again);
    EXPECT_EQ(1, EVP_KEYMGMT_add_ref(counted));
    EXPECT_EQ(2, counted->h.refcnt.load());
    EVP_KEYMGMT_release(counted);
    EXPECT_EQ(1, counted->h.refcnt.load());
    // A key holds its method by a count of its own, which outlives the
    // caller's release.
    Key pk(EVP_PKEY_new());
    ASSERT_EQ(1, EVP_PKEY_set_type_by_keymgmt(pk.get(), counted));
    EXPECT_EQ(2, counted->h.refcnt.load());
    // The count goes from 2 to 1 and the one left is the key's. From here the method is reached
    // only through pk.
    EVP_KEYMGMT_release(counted);
    EXPECT_STREQ("TOY", EVP_PKEY_get0_key_type_name(pk.get()));
    EXPECT_STREQ(kvrl_test::toy::kNoStoreProvider, KVRL_PROVIDER_get0_name(EVP_PKEY_get0_key_provider(pk.get())));
}

// A provider's methods leave the method store when it is deactivated (the
// next fetch constructs afresh); a key made before still holds its stored
// method, which must stay alive for as long as the key does.
TEST_F(Keymgmt, AKeyKeepsItsStoredMethodWhenTheStoreLetsItGo) {
    Key pk = generate(kSecondQuery);
    ASSERT_NE(nullptr, pk);
    // The test means something only for a stored method; a counted one would be kept alive by the
    // key's own count anyway.
    ASSERT_FALSE(pk->keymgmt->h.no_store);
    const KVRL_PROVIDER *prov = EVP_PKEY_get0_key_provider(pk.get());
    ASSERT_NE(nullptr, prov);
    auto *store = static_cast<KVRL_METHOD_STORE *>(kvrl_lib_ctx_get_data(ctx(), KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX));
    ASSERT_NE(nullptr, store);
    // Takes the provider's methods out of the store directly, so the key's hold on its method is
    // tested by itself while the provider stays in use.
    ASSERT_EQ(1, kvrl_method_store_remove_all_provided(store, prov));
    EXPECT_STREQ("TOY", EVP_PKEY_get0_key_type_name(pk.get()));
    // Copying has to call through the method's functions, so it shows that the whole record is
    // still alive, not just its name.
    Key dup(EVP_PKEY_dup(pk.get()));
    ASSERT_NE(nullptr, dup);
    EXPECT_EQ(EVP_PKEY_get_bits(pk.get()), EVP_PKEY_get_bits(dup.get()));
}

}  // namespace
}  // namespace kvrl_pkey_test
