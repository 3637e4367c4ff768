// The name map: aliases under one number, lookups without regard to case,
// conflicts, the start-up names, the ceiling of the names table, and
// lookups beside additions on several tasks.
#include "test/crypto/property/context_test.h"

#include "internal/namemap.h"
#include "internal/providers.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvrl_property_test::common;
using kvrl_property_test::ContextTest;
using kvrl_property_test::oldest_error;
using kvrl_property_test::Raised;

// The names a map holds, aliases counted one by one.
size_t name_count(const KVRL_NAMEMAP *map) {
    size_t n = 0;
    for (int number = 1; kvrl_namemap_num2name(map, number, 0) != nullptr; ++number) {
        for (size_t i = 0; kvrl_namemap_num2name(map, number, i) != nullptr; ++i) {
            ++n;
        }
    }
    return n;
}

class NameMap : public ContextTest {
  protected:
    void SetUp() override {
        ContextTest::SetUp();
        map_ = kvrl_namemap_new(ctx());
        ASSERT_NE(nullptr, map_);
    }
    void TearDown() override {
        kvrl_namemap_release(map_);
        ContextTest::TearDown();
    }
    int add(const char *names, int number = 0) { return kvrl_namemap_add_names(map_, number, names, ':'); }
    std::vector<std::string> names_of(int number) {
        std::vector<std::string> out;
        kvrl_namemap_doall_names(
            map_, number,
            [](const char *name, void *v) { static_cast<std::vector<std::string> *>(v)->push_back(name); }, &out);
        return out;
    }
    KVRL_NAMEMAP *map_ = nullptr;
};

TEST_F(NameMap, AliasesShareOneNumber) {
    EXPECT_TRUE(kvrl_namemap_is_empty(map_));
    const int n = add("SHA2-256:SHA-256:SHA256");
    ASSERT_EQ(1, n);
    EXPECT_FALSE(kvrl_namemap_is_empty(map_));
    for (const char *alias : {"SHA2-256", "sha-256", "SHA-256", "Sha2-256", "sha256"}) {
        EXPECT_EQ(n, kvrl_namemap_name2num(map_, alias)) << alias;
    }
    EXPECT_STREQ("SHA2-256", kvrl_namemap_num2name(map_, n, 0));
    EXPECT_STREQ("SHA256", kvrl_namemap_num2name(map_, n, 2));
    EXPECT_EQ(nullptr, kvrl_namemap_num2name(map_, n, 3));
    EXPECT_EQ((std::vector<std::string>{"SHA2-256", "SHA-256", "SHA256"}), names_of(n));
    EXPECT_EQ(3u, name_count(map_));
    // The first length bytes of a name, and nothing for what is not there.
    EXPECT_EQ(n, kvrl_namemap_name2num_n(map_, "SHA256-XYZ", 6));
    EXPECT_EQ(0, kvrl_namemap_name2num_n(map_, "SHA256", 5));
    EXPECT_EQ(0, kvrl_namemap_name2num(map_, "SHA512"));
    EXPECT_EQ(0, kvrl_namemap_name2num(map_, nullptr));
    EXPECT_EQ(nullptr, kvrl_namemap_num2name(map_, 0, 0));
    EXPECT_EQ(nullptr, kvrl_namemap_num2name(map_, 2, 0));
    EXPECT_EQ(0, kvrl_namemap_doall_names(
                     map_, 2, [](const char *, void *) {}, nullptr));
    // A second list gets the next number; adding a known list again changes
    // nothing.
    EXPECT_EQ(2, add("SHA2-512:SHA512"));
    EXPECT_EQ(n, add("sha256:SHA-256"));
    EXPECT_EQ(5u, name_count(map_));
}

TEST_F(NameMap, ANewNameJoinsTheNumberOfAKnownOne) {
    for (int i = 1; i <= 6; ++i) {
        ASSERT_EQ(i, add(("N" + std::to_string(i)).c_str()));
    }
    ASSERT_EQ(7, add("B"));
    EXPECT_EQ(7, add("A:B"));
    EXPECT_EQ(7, kvrl_namemap_name2num(map_, "A"));
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), names_of(7));
    // Under a given number.
    EXPECT_EQ(3, add("C", 3));
    EXPECT_EQ(3, kvrl_namemap_add_one_name(map_, 3, "D"));
    EXPECT_EQ((std::vector<std::string>{"N3", "C", "D"}), names_of(3));
    EXPECT_EQ(0, kvrl_namemap_add_one_name(map_, 3, ""));
    EXPECT_EQ(0, kvrl_namemap_add_one_name(map_, 99, "E"));  // no such number
    EXPECT_EQ(0, kvrl_namemap_name2num(map_, "E"));
}

TEST_F(NameMap, ListsThatCannotBeAdded) {
    ASSERT_EQ(1, add("X"));
    ASSERT_EQ(2, add("Y"));
    struct Case {
        const char *names;
        int number;
        int reason;
        const char *data;
    };
    const Case cases[] = {
        {"X:Y", 0, CRYPTO_R_CONFLICTING_NAMES, "\"Y\" has an existing different identity 2 (from \"X:Y\")"},
        {"Z:X:Y", 0, CRYPTO_R_CONFLICTING_NAMES, "\"Y\" has an existing different identity 2 (from \"Z:X:Y\")"},
        {"Z:Y", 1, CRYPTO_R_CONFLICTING_NAMES, "\"Y\" has an existing different identity 2 (from \"Z:Y\")"},
        {"A::B", 0, CRYPTO_R_BAD_ALGORITHM_NAME, ""},
        {":A", 0, CRYPTO_R_BAD_ALGORITHM_NAME, ""},
        {"", 0, CRYPTO_R_BAD_ALGORITHM_NAME, ""},
        // A number the map does not have.
        {"Z", 9, common(ERR_R_INTERNAL_ERROR), "Got number 0 when expecting 9"},
    };
    for (const Case &c : cases) {
        ERR_clear_all();
        EXPECT_EQ(0, add(c.names, c.number)) << c.names;
        const Raised e = oldest_error();
        EXPECT_EQ(ERR_LIB_CRYPTO, e.lib);
        EXPECT_EQ(c.reason, e.reason) << c.names;
        EXPECT_EQ(c.data, e.data) << c.names;
        // The first pass refuses before anything is added.
        EXPECT_EQ(0, kvrl_namemap_name2num(map_, "Z"));
        EXPECT_EQ(0, kvrl_namemap_name2num(map_, "A"));
    }
    EXPECT_EQ(2u, name_count(map_));
    ERR_clear_all();
    EXPECT_EQ(0, kvrl_namemap_add_names(nullptr, 0, "A", ':'));
    EXPECT_EQ(common(ERR_R_PASSED_NULL_PARAMETER), oldest_error().reason);
    // A trailing separator ends the list.
    EXPECT_EQ(3, add("A:"));
    EXPECT_EQ((std::vector<std::string>{"A"}), names_of(3));
}

TEST_F(NameMap, OnlyTheFirstSixtyFourBytesCount) {
    const std::string base(64, 'q');
    const int n = add((base + "-one").c_str());
    ASSERT_NE(0, n);
    EXPECT_EQ(n, add((base + "-two").c_str()));
    EXPECT_EQ(n, kvrl_namemap_name2num(map_, (base + "-three").c_str()));
    EXPECT_EQ(1u, name_count(map_));
    EXPECT_EQ(base + "-one", kvrl_namemap_num2name(map_, n, 0));  // the whole name is kept
    EXPECT_NE(n, add(base.substr(1).c_str()));
}

// The names table never grows, so a map holds 2048 names; the next new
// one fails, and stays in its number's list where only the lookup by that
// name does not find it.
TEST_F(NameMap, TheCeilingOfTwoThousandFortyEightNames) {
    for (size_t i = 0; i < kvrl::namemap::kCeiling; ++i) {
        const std::string name = "alg-" + std::to_string(i);
        ASSERT_EQ(static_cast<int>(i + 1), add(name.c_str())) << name;
    }
    EXPECT_EQ(kvrl::namemap::kCeiling, name_count(map_));
    // Known names are still found, as a new name under an old number or a
    // new number fails.
    EXPECT_EQ(7, add("alg-6"));
    ERR_clear_all();
    EXPECT_EQ(0, add("one-more"));
    Raised e = oldest_error();
    EXPECT_EQ(ERR_LIB_CRYPTO, e.lib);
    EXPECT_EQ(CRYPTO_R_TOO_MANY_NAMES, e.reason);
    ERR_clear_all();
    EXPECT_EQ(0, add("alias-of-5", 5));
    EXPECT_EQ(CRYPTO_R_TOO_MANY_NAMES, oldest_error().reason);
    EXPECT_STREQ("one-more", kvrl_namemap_num2name(map_, static_cast<int>(kvrl::namemap::kCeiling) + 1, 0));
    EXPECT_STREQ("alias-of-5", kvrl_namemap_num2name(map_, 5, 1));
    EXPECT_EQ(kvrl::namemap::kCeiling + 2, name_count(map_));
    EXPECT_EQ(0, kvrl_namemap_name2num(map_, "one-more"));
    EXPECT_EQ(0, kvrl_namemap_name2num(map_, "alias-of-5"));
}

TEST_F(NameMap, AContextsMapStartsWithTheRsaPssAliases) {
    KVRL_NAMEMAP *stored = kvrl_namemap_stored(ctx());
    ASSERT_NE(nullptr, stored);
    const int n = kvrl_namemap_name2num(stored, "RSA-PSS");
    ASSERT_NE(0, n);
    for (const char *alias : {"RSASSA-PSS", "rsassaPss", "1.2.840.113549.1.1.10"}) {
        EXPECT_EQ(n, kvrl_namemap_name2num(stored, alias)) << alias;
    }
    EXPECT_STREQ("RSA-PSS", kvrl_namemap_num2name(stored, n, 0));
    // Filled once: asking again adds nothing; releasing a stored map does
    // nothing (the context frees it).
    const size_t count = name_count(stored);
    EXPECT_EQ(stored, kvrl_namemap_stored(ctx()));
    EXPECT_EQ(count, name_count(stored));
    kvrl_namemap_release(stored);
    EXPECT_EQ(n, kvrl_namemap_name2num(stored, "rsa-pss"));
}

// The legacy ciphers and digests give the map, for each registry entry, the
// short name, the long name and the dotted identifier of the descriptor's
// identifier (for a cipher, the one of its ASN.1 parameters) under one
// number; the registry's own aliases are not names of the map.
TEST_F(NameMap, AContextsMapStartsWithTheLegacyNames) {
    KVRL_NAMEMAP *stored = kvrl_namemap_stored(ctx());
    ASSERT_NE(nullptr, stored);
    const std::vector<std::vector<const char *>> groups = {
        {"AES-128-CBC", "aes-128-cbc", "2.16.840.1.101.3.4.1.2"},
        {"SHA256", "sha256", "2.16.840.1.101.3.4.2.1"},
        {"RC2-CBC", "rc2-cbc", "1.2.840.113549.3.2"},
    };
    std::set<int> numbers;
    for (const auto &group : groups) {
        const int n = kvrl_namemap_name2num(stored, group[0]);
        EXPECT_NE(0, n) << group[0];
        numbers.insert(n);
        for (const char *name : group) {
            EXPECT_EQ(n, kvrl_namemap_name2num(stored, name)) << name;
        }
    }
    EXPECT_EQ(groups.size(), numbers.size());
    for (const char *alias : {"AES128", "DES", "blowfish", "rc2-40"}) {
        EXPECT_EQ(0, kvrl_namemap_name2num(stored, alias)) << alias;
    }
}

// Every name a library context registers before and during start-up counts
// against the ceiling of its map.  A table added later whose names would
// pass it makes this test fail, here rather than as a fetch that fails in
// the field.  The map starts with the legacy ciphers' and digests' names
// and the RSA-PSS aliases; the algorithm tables of the built-in providers
// are all counted (kvrl::providers::algorithm_tables(), each later row with
// them).
struct NameTable {
    const char *what;
    std::vector<const char *> names;  // colon-separated alias lists
};
std::vector<NameTable> algorithm_tables() {
    std::vector<NameTable> tables;
    for (const kvrl::providers::AlgorithmTable &t : kvrl::providers::algorithm_tables()) {
        NameTable n{t.what, {}};
        for (const KVRL_ALGORITHM &row : t.rows) {
            n.names.push_back(row.algorithm_names);
        }
        tables.push_back(n);
    }
    return tables;
}
const std::vector<NameTable> kAlgorithmTables = algorithm_tables();

TEST_F(NameMap, EveryNameRegisteredAtStartUpFitsUnderTheCeiling) {
    KVRL_NAMEMAP *map = kvrl_namemap_stored(ctx());
    ASSERT_NE(nullptr, map);
    ASSERT_FALSE(kAlgorithmTables.empty());
    for (const NameTable &t : kAlgorithmTables) {
        for (const char *names : t.names) {
            EXPECT_NE(0, kvrl_namemap_add_names(map, 0, names, ':')) << t.what << ": " << names;
        }
    }
    const size_t count = name_count(map);
    EXPECT_GT(count, 0u);
    EXPECT_LE(count, kvrl::namemap::kCeiling)
        << "the names registered at start-up (" << count << ") pass the name map's ceiling of "
        << kvrl::namemap::kCeiling << ": enlarge the names table or register fewer aliases";
    EXPECT_EQ(0u, ERR_peek_oldest_code());
}

// Lookups run without a lock beside tasks that add names: a lookup finds
// either nothing or the number its list was given, never another.
TEST_F(NameMap, LookupsBesideAdditionsOnSeveralTasks) {
    constexpr int kWriters = 2, kReaders = 3, kLists = 150;
    std::vector<std::atomic<int>> numbers(kWriters * kLists);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, found{0};
    auto list_of = [](int w, int i) {
        const std::string base = "w" + std::to_string(w) + "-" + std::to_string(i);
        return base + ":" + base + "-alias:" + base + "-third";
    };
    std::vector<std::thread> tasks;
    for (int w = 0; w < kWriters; ++w) {
        tasks.emplace_back([&, w] {
            kvrl_test::Opener::Install in(opener_);
            for (int i = 0; i < kLists; ++i) {
                numbers[w * kLists + i] = kvrl_namemap_add_names(map_, 0, list_of(w, i).c_str(), ':');
            }
        });
    }
    for (int r = 0; r < kReaders; ++r) {
        tasks.emplace_back([&, r] {
            kvrl_test::Opener::Install in(opener_);
            for (int round = 0; !done || round < 50; ++round) {
                for (int k = r; k < kWriters * kLists; k += kReaders) {
                    const std::string alias =
                        "W" + std::to_string(k / kLists) + "-" + std::to_string(k % kLists) + "-ALIAS";
                    const int n = kvrl_namemap_name2num(map_, alias.c_str());
                    const int known = numbers[k].load();
                    if (n != 0) {
                        ++found;
                        const char *main = kvrl_namemap_num2name(map_, n, 0);
                        if (main == nullptr || (known != 0 && known != n)) {
                            ++bad;
                        }
                    }
                }
            }
        });
    }
    for (int w = 0; w < kWriters; ++w) {
        tasks[w].join();
    }
    done = true;
    for (size_t t = kWriters; t < tasks.size(); ++t) {
        tasks[t].join();
    }
    EXPECT_EQ(0, bad.load());
    EXPECT_GT(found.load(), 0);
    std::set<int> distinct;
    for (const std::atomic<int> &n : numbers) {
        EXPECT_NE(0, n.load());
        distinct.insert(n.load());
    }
    EXPECT_EQ(static_cast<size_t>(kWriters * kLists), distinct.size());
    EXPECT_EQ(static_cast<size_t>(3 * kWriters * kLists), name_count(map_));
}

}  // namespace
