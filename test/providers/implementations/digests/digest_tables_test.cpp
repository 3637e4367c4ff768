// The digest tables of the default and legacy providers: every row in its
// place, under its names, with exactly the operations it offers.
#include "test/providers/implementations/digests/digest_support.h"

#include "internal/providers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kvrl_test {
namespace {

// Compares the digest tables of two providers, row by row and in order, with lists written out
// here. A table is found by its label, and the function identifiers of each row's dispatch array
// are gathered into a set for comparison with the expected one. Position matters: adding, removing
// or moving a digest means changing the list at the same place.
struct Row {
    const char *names;
    std::set<int> ids;
};

// Both ends are included, and more is taken by value so that it can serve as the result. range(6,
// 13, {1, 2, 3, 4, 15}) gives 1 to 4, 6 to 13 and 15.
std::set<int> range(int from, int to, std::set<int> more = {}) {
    for (int i = from; i <= to; ++i) {
        more.insert(i);
    }
    return more;
}

// kSsl3 is this set with 9 and 12 added, kSerialised is this set with 16 and 17. The sets must
// stay above the row lists, which copy them while the file's globals are initialised in order of
// definition.
const std::set<int> kFixed = {1, 2, 3, 4, 6, 7, 8, 11, 15};
const std::set<int> kSsl3 = {1, 2, 3, 4, 6, 7, 8, 9, 11, 12, 15};
const std::set<int> kSerialised = {1, 2, 3, 4, 6, 7, 8, 11, 15, 16, 17};
const std::set<int> kXof = range(6, 17, {1, 2, 3, 4});

// clang-format off
const Row kDefault[] = {
    {"SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26", kSsl3},
    {"SHA2-224:SHA-224:SHA224:2.16.840.1.101.3.4.2.4", kSerialised},
    {"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1", kSerialised},
    {"SHA2-256/192:SHA-256/192:SHA256-192", kSerialised},
    {"SHA2-384:SHA-384:SHA384:2.16.840.1.101.3.4.2.2", kSerialised},
    {"SHA2-512:SHA-512:SHA512:2.16.840.1.101.3.4.2.3", kSerialised},
    {"SHA2-512/224:SHA-512/224:SHA512-224:2.16.840.1.101.3.4.2.5", kSerialised},
    {"SHA2-512/256:SHA-512/256:SHA512-256:2.16.840.1.101.3.4.2.6", kSerialised},
    {"SHA3-224:2.16.840.1.101.3.4.2.7", kSerialised},
    {"SHA3-256:2.16.840.1.101.3.4.2.8", kSerialised},
    {"SHA3-384:2.16.840.1.101.3.4.2.9", kSerialised},
    {"SHA3-512:2.16.840.1.101.3.4.2.10", kSerialised},
    {"KECCAK-224", kSerialised},
    {"KECCAK-256", kSerialised},
    {"KECCAK-384", kSerialised},
    {"KECCAK-512", kSerialised},
    {"CSHAKE-KECCAK-128:KECCAK-KMAC-128:KECCAK-KMAC128", kXof},
    {"CSHAKE-KECCAK-256:KECCAK-KMAC-256:KECCAK-KMAC256", kXof},
    {"SHAKE-128:SHAKE128:2.16.840.1.101.3.4.2.11", kXof},
    {"SHAKE-256:SHAKE256:2.16.840.1.101.3.4.2.12", kXof},
    {"CSHAKE-128:CSHAKE128", range(6, 14, {1, 2, 3, 4})},
    {"CSHAKE-256:CSHAKE256", range(6, 14, {1, 2, 3, 4})},
    {"BLAKE2S-256:BLAKE2s256:1.3.6.1.4.1.1722.12.2.2.8", range(6, 13, {1, 2, 3, 4, 15})},
    {"BLAKE2B-512:BLAKE2b512:1.3.6.1.4.1.1722.12.2.1.16", range(6, 13, {1, 2, 3, 4, 15})},
    {"SM3:1.2.156.10197.1.401", kFixed},
    {"MD5:SSL3-MD5:1.2.840.113549.2.5", kFixed},
    {"MD5-SHA1", kSsl3},
    {"RIPEMD-160:RIPEMD160:RIPEMD:RMD160:1.3.36.3.2.1", kFixed},
    {"NULL", kFixed},
    {"ML-DSA-MU", range(6, 13, {1, 2, 3, 4})},
};
// RIPEMD-160 has index 3 here and 27 in kDefault. The test at the end uses both numbers, so a row
// inserted above either one shifts them.
const Row kLegacy[] = {
    {"MD4:1.2.840.113549.2.4", kFixed},
    {"MDC2:2.5.8.3.101", kSsl3},
    {"WHIRLPOOL:1.0.10118.3.0.55", kFixed},
    {"RIPEMD-160:RIPEMD160:RIPEMD:RMD160:1.3.36.3.2.1", kFixed},
};
// clang-format on

std::span<const KVRL_ALGORITHM> table(const char *what) {
    for (const kvrl::providers::AlgorithmTable &t : kvrl::providers::algorithm_tables()) {
        // The std::string makes this a comparison of characters; two const char pointers would
        // compare by address.
        if (std::string(t.what) == what) {
            return t.rows;
        }
    }
    // ADD_FAILURE records the error and lets the function go on, so the caller receives an empty
    // span, which then fails the row count in check.
    ADD_FAILURE() << "no table " << what;
    return {};
}

void check(const char *what, std::span<const Row> want, const char *propdef) {
    const auto rows = table(what);
    // Has to be an ASSERT: the loop runs over the provider's rows and uses the same index into
    // want.
    ASSERT_EQ(rows.size(), want.size()) << what;
    for (size_t i = 0; i < rows.size(); ++i) {
        // The whole colon-separated string is compared, so the order of the aliases counts as well
        // as their spelling.
        EXPECT_STREQ(rows[i].algorithm_names, want[i].names) << what << " row " << i;
        EXPECT_STREQ(rows[i].property_definition, propdef) << want[i].names;
        EXPECT_EQ(rows[i].algorithm_description, nullptr) << want[i].names;
        std::set<int> ids;
        // A dispatch array carries no length; an entry with function_id 0 ends it.
        for (const KVRL_DISPATCH *d = rows[i].implementation; d->function_id != 0; ++d) {
            // insert reports false in second for an identifier already present. Without this check
            // the set would swallow the repeat.
            EXPECT_TRUE(ids.insert(d->function_id).second) << want[i].names << " offers " << d->function_id << " twice";
        }
        // Equal sets mean that a missing operation fails just as an extra one does, while the
        // order inside the dispatch array is left free.
        EXPECT_EQ(ids, want[i].ids) << want[i].names;
    }
}

TEST(DigestTables, EveryRowInItsPlaceWithItsOperations) {
    check("default digests", kDefault, "provider=default");
    check("legacy digests", kLegacy, "provider=legacy");
    // The legacy RIPEMD-160 is the very table of the default one.
    EXPECT_EQ(table("default digests")[27].implementation, table("legacy digests")[3].implementation);
}

}  // namespace
}  // namespace kvrl_test
