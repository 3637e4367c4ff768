// The MAC table of the default provider: every row in its place, under its
// names, with exactly the operations it offers.
#include "internal/providers.h"

#include <kovrel/evp.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Row {
    const char *names;
    std::set<int> ids;
};

// Sizes per context (8/11), or per algorithm for the fixed 16-byte MACs (7/10).
const std::set<int> kPerContext = {1, 2, 3, 4, 5, 6, 8, 9, 11, 12};
const std::set<int> kPerAlgorithm = {1, 2, 3, 4, 5, 6, 7, 9, 10, 12};

// clang-format off
const Row kMacs[] = {
    {"BLAKE2BMAC:1.3.6.1.4.1.1722.12.2.1", kPerContext},
    {"BLAKE2SMAC:1.3.6.1.4.1.1722.12.2.2", kPerContext},
    {"CMAC", kPerContext},
    {"GMAC:1.0.9797.3.4", kPerAlgorithm},
    {"HMAC", kPerContext},
    {"KMAC-128:KMAC128:2.16.840.1.101.3.4.2.19", kPerContext},
    {"KMAC-256:KMAC256:2.16.840.1.101.3.4.2.20", kPerContext},
    {"SIPHASH", kPerContext},
    {"POLY1305", kPerAlgorithm},
};
// clang-format on

TEST(MacTables, EveryRowInItsPlaceWithItsOperations) {
    std::span<const KVRL_ALGORITHM> rows;
    for (const kvrl::providers::AlgorithmTable &t : kvrl::providers::algorithm_tables()) {
        if (std::string(t.what) == "default MACs") {
            rows = t.rows;
        }
    }
    ASSERT_EQ(rows.size(), std::size(kMacs));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_STREQ(rows[i].algorithm_names, kMacs[i].names) << "row " << i;
        EXPECT_STREQ(rows[i].property_definition, "provider=default") << kMacs[i].names;
        EXPECT_EQ(rows[i].algorithm_description, nullptr) << kMacs[i].names;
        std::set<int> ids;
        for (const KVRL_DISPATCH *d = rows[i].implementation; d->function_id != 0; ++d) {
            EXPECT_TRUE(ids.insert(d->function_id).second)
                << kMacs[i].names << " offers " << d->function_id << " twice";
        }
        EXPECT_EQ(ids, kMacs[i].ids) << kMacs[i].names;
    }
}

}  // namespace
