// The object-name registry: case-blind names per type, aliases, free
// callbacks, types of the application's own, walks and clean-up.
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/crypto.h>

#include <kovrel/objects.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using ObjNames = kvrl_test::OpenerTest;

int g_cipher = 1, g_digest = 2;
const char *data_of(const int &x) { return reinterpret_cast<const char *>(&x); }

TEST_F(ObjNames, NamesMatchWithoutCaseWithinTheirType) {
    ASSERT_EQ(1, OBJ_NAME_init());
    ASSERT_EQ(1, OBJ_NAME_add("AES-128-CBC", OBJ_NAME_TYPE_CIPHER_METH, data_of(g_cipher)));
    EXPECT_EQ(data_of(g_cipher), OBJ_NAME_get("aes-128-cbc", OBJ_NAME_TYPE_CIPHER_METH));
    EXPECT_EQ(nullptr, OBJ_NAME_get("AES-128-CBC", OBJ_NAME_TYPE_MD_METH));
    EXPECT_EQ(nullptr, OBJ_NAME_get(nullptr, OBJ_NAME_TYPE_MD_METH));
    ASSERT_EQ(1, OBJ_NAME_add("aes-128-cbc", OBJ_NAME_TYPE_MD_METH, data_of(g_digest)));
    EXPECT_EQ(data_of(g_digest), OBJ_NAME_get("AES-128-CBC", OBJ_NAME_TYPE_MD_METH));
    EXPECT_EQ(data_of(g_cipher), OBJ_NAME_get("AES-128-CBC", OBJ_NAME_TYPE_CIPHER_METH));
    EXPECT_EQ(1, OBJ_NAME_remove("Aes-128-Cbc", OBJ_NAME_TYPE_CIPHER_METH));
    EXPECT_EQ(0, OBJ_NAME_remove("Aes-128-Cbc", OBJ_NAME_TYPE_CIPHER_METH));
    EXPECT_EQ(nullptr, OBJ_NAME_get("AES-128-CBC", OBJ_NAME_TYPE_CIPHER_METH));
    EXPECT_EQ(data_of(g_digest), OBJ_NAME_get("AES-128-CBC", OBJ_NAME_TYPE_MD_METH));
}

TEST_F(ObjNames, AliasChains) {
    // name0 -> name1 -> ... -> name<n> -> the data.
    std::vector<std::string> names;
    for (int i = 0; i <= 12; ++i) {
        names.push_back("name" + std::to_string(i));
    }
    auto chain = [&](int type, int aliases) {
        for (int i = 0; i < aliases; ++i) {
            ASSERT_EQ(1, OBJ_NAME_add(names[i].c_str(), type | OBJ_NAME_ALIAS, names[i + 1].c_str()));
        }
        ASSERT_EQ(1, OBJ_NAME_add(names[aliases].c_str(), type, data_of(g_cipher)));
    };
    chain(10, 10);
    EXPECT_EQ(data_of(g_cipher), OBJ_NAME_get("name0", 10));
    chain(11, 11);
    EXPECT_EQ(nullptr, OBJ_NAME_get("name0", 11));
    EXPECT_EQ(data_of(g_cipher), OBJ_NAME_get("name1", 11));
    // The alias itself: its target's name.
    EXPECT_STREQ("name1", OBJ_NAME_get("name0", 11 | OBJ_NAME_ALIAS));
    // A loop ends after ten steps.
    ASSERT_EQ(1, OBJ_NAME_add("loopA", 12 | OBJ_NAME_ALIAS, "loopB"));
    ASSERT_EQ(1, OBJ_NAME_add("loopB", 12 | OBJ_NAME_ALIAS, "loopA"));
    EXPECT_EQ(nullptr, OBJ_NAME_get("loopA", 12));
    // The names are the test's: they leave the registry before they go.
    OBJ_NAME_cleanup(10);
    OBJ_NAME_cleanup(11);
}

std::vector<std::string> g_freed;
void record_free(const char *name, int type, const char *data) {
    g_freed.push_back(std::string(name) + "/" + std::to_string(type) + "/" + (data != nullptr ? data : "-"));
}

TEST_F(ObjNames, ReplacedEntriesGoToTheFreeCallback) {
    g_freed.clear();
    const int type = OBJ_NAME_new_index(nullptr, nullptr, record_free);
    EXPECT_EQ(OBJ_NAME_TYPE_NUM, type);
    EXPECT_EQ(OBJ_NAME_TYPE_NUM + 1, OBJ_NAME_new_index(nullptr, nullptr, nullptr));
    ASSERT_EQ(1, OBJ_NAME_add("dup", type, "first"));
    ASSERT_EQ(1, OBJ_NAME_add("DUP", type, "second"));
    ASSERT_EQ(std::vector<std::string>{"dup/7/first"}, g_freed);
    EXPECT_STREQ("second", OBJ_NAME_get("dup", type));
    ASSERT_EQ(1, OBJ_NAME_remove("dup", type));
    EXPECT_EQ((std::vector<std::string>{"dup/7/first", "DUP/7/second"}), g_freed);
}

// A type with its own comparison decides which names are equal.
int exact_cmp(const char *a, const char *b) { return std::strcmp(a, b); }
unsigned long length_hash(const char *name) { return std::strlen(name); }

TEST_F(ObjNames, OwnCallbacksDecideEquality) {
    const int type = OBJ_NAME_new_index(length_hash, exact_cmp, nullptr);
    ASSERT_EQ(1, OBJ_NAME_add("Name", type, data_of(g_cipher)));
    EXPECT_EQ(data_of(g_cipher), OBJ_NAME_get("Name", type));
    EXPECT_EQ(nullptr, OBJ_NAME_get("name", type));
    ASSERT_EQ(1, OBJ_NAME_add("name", type, data_of(g_digest)));
    EXPECT_EQ(data_of(g_cipher), OBJ_NAME_get("Name", type));
    EXPECT_EQ(data_of(g_digest), OBJ_NAME_get("name", type));
}

struct Seen {
    std::vector<std::string> names;
};
void collect(const OBJ_NAME *e, void *arg) { static_cast<Seen *>(arg)->names.push_back(e->name); }

TEST_F(ObjNames, SortedWalkIsInByteOrder) {
    for (const char *n : {"b", "a", "C", "B2"}) {
        ASSERT_EQ(1, OBJ_NAME_add(n, OBJ_NAME_TYPE_CIPHER_METH, n));
    }
    ASSERT_EQ(1, OBJ_NAME_add("other", OBJ_NAME_TYPE_MD_METH, "x"));
    Seen seen;
    OBJ_NAME_do_all_sorted(OBJ_NAME_TYPE_CIPHER_METH, collect, &seen);
    EXPECT_EQ((std::vector<std::string>{"B2", "C", "a", "b"}), seen.names);
    Seen all;
    OBJ_NAME_do_all(OBJ_NAME_TYPE_CIPHER_METH, collect, &all);
    EXPECT_EQ(4u, all.names.size());
    // A walk lists the entries of exactly its type: a negative type is none.
    for (auto *walk : {OBJ_NAME_do_all, OBJ_NAME_do_all_sorted}) {
        Seen negative;
        walk(-1, collect, &negative);
        EXPECT_TRUE(negative.names.empty());
    }
}

// A walk's function may change the registry: it sees the entries as they
// were when the walk began, and the registry is not walked while it
// changes.
struct Changer {
    int calls = 0;
    int add_type = 0;
    std::deque<std::string> added;  // the names it registers, kept alive
};
void remove_everything(const OBJ_NAME *e, void *arg) {
    auto *c = static_cast<Changer *>(arg);
    ++c->calls;
    EXPECT_TRUE(e->name != nullptr && e->data != nullptr);
    for (int i = 0; i < 40; ++i) {
        OBJ_NAME_remove(("walked" + std::to_string(i)).c_str(), 1);
    }
    c->added.push_back(std::string("added-") + e->name);
    OBJ_NAME_add(c->added.back().c_str(), c->add_type, "new");
}

TEST_F(ObjNames, WalkFunctionsMayChangeTheRegistry) {
    std::vector<std::string> keep;
    for (int i = 0; i < 40; ++i) {
        keep.push_back("walked" + std::to_string(i));
    }
    for (const std::string &n : keep) {
        ASSERT_EQ(1, OBJ_NAME_add(n.c_str(), 1, "data"));
    }
    Changer c;
    c.add_type = 2;
    OBJ_NAME_do_all(1, remove_everything, &c);
    EXPECT_EQ(40, c.calls);
    EXPECT_EQ(nullptr, OBJ_NAME_get("walked7", 1));
    EXPECT_STREQ("new", OBJ_NAME_get("added-walked7", 2));
    for (const std::string &n : keep) {
        ASSERT_EQ(1, OBJ_NAME_add(n.c_str(), 1, "data"));
    }
    Changer s;
    s.add_type = 3;
    OBJ_NAME_do_all_sorted(1, remove_everything, &s);
    EXPECT_EQ(40, s.calls);
    EXPECT_EQ("added-walked0", s.added.front());
    // The names are the test's: they leave the registry before they go.
    for (int type : {1, 2, 3}) {
        OBJ_NAME_cleanup(type);
    }
}

TEST_F(ObjNames, CleanUpByTypeAndWhole) {
    g_freed.clear();
    const int type = OBJ_NAME_new_index(nullptr, nullptr, record_free);
    ASSERT_EQ(1, OBJ_NAME_add("one", type, "1"));
    ASSERT_EQ(1, OBJ_NAME_add("two", type, "2"));
    ASSERT_EQ(1, OBJ_NAME_add("keep", OBJ_NAME_TYPE_CIPHER_METH, "k"));
    OBJ_NAME_cleanup(type);
    EXPECT_EQ(2u, g_freed.size());
    EXPECT_EQ(nullptr, OBJ_NAME_get("one", type));
    EXPECT_STREQ("k", OBJ_NAME_get("keep", OBJ_NAME_TYPE_CIPHER_METH));
    ASSERT_EQ(1, OBJ_NAME_add("three", type, "3"));  // still usable
    OBJ_NAME_cleanup(-1);
    EXPECT_EQ(3u, g_freed.size());
    EXPECT_EQ(nullptr, OBJ_NAME_get("keep", OBJ_NAME_TYPE_CIPHER_METH));
    EXPECT_EQ(0, OBJ_NAME_add("after", 1, "x"));  // the registry is gone
    Seen none;
    OBJ_NAME_do_all(1, collect, &none);
    EXPECT_TRUE(none.names.empty());
}

// The whole clean-up removes the entries one at a time: each free callback
// still finds the entries not removed yet (two, then one, then none).
int g_clean_type = 0;
int g_still_there = 0;
void count_the_rest(const char *, int, const char *) {
    for (const char *name : {"a", "b", "c"}) {
        g_still_there += OBJ_NAME_get(name, g_clean_type) != nullptr;
    }
}

TEST_F(ObjNames, TheWholeCleanUpRemovesEntriesOneByOne) {
    g_clean_type = OBJ_NAME_new_index(nullptr, nullptr, count_the_rest);
    g_still_there = 0;
    for (const char *name : {"a", "b", "c"}) {
        ASSERT_EQ(1, OBJ_NAME_add(name, g_clean_type, name));
    }
    OBJ_NAME_cleanup(-1);
    EXPECT_EQ(3, g_still_there);
}

}  // namespace
namespace {

// An application whose first call registers a name: the library's
// clean-up at the close still frees the registry, its table and its lock.
TEST(ObjNamesAlone, ARegistryMadeByTheFirstCallIsFreedAtTheClose) {
    kvrl_test::g_failing = {};
    {
        kvrl_test::Opener opener(false);
        opener.run([] {
            ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::failing_alloc, kvrl_test::failing_resize,
                                              kvrl_test::failing_release));
            ASSERT_EQ(1, OBJ_NAME_add("first", OBJ_NAME_TYPE_MD_METH, "x"));
            EXPECT_FALSE(kvrl_test::g_failing.live.empty());
        });
    }
    std::string left;
    for (const auto &[block, site] : kvrl_test::g_failing.sites) {
        left += std::string(site.first != nullptr ? site.first : "?") + ":" + std::to_string(site.second) + " ";
    }
    EXPECT_EQ("", left);
    kvrl_test::g_failing = {};
}

}  // namespace
