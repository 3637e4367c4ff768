// Test support: the names of the providers activated in a library context,
// as KVRL_PROVIDER_do_all walks them.
#pragma once

#include <gtest/gtest.h>

#include <kovrel/provider.h>

#include <set>
#include <string>

namespace kvrl_test {

inline std::set<std::string> active_providers(KVRL_LIB_CTX *ctx) {
    std::set<std::string> names;
    EXPECT_EQ(1, KVRL_PROVIDER_do_all(
                     ctx,
                     [](KVRL_PROVIDER *p, void *arg) {
                         static_cast<std::set<std::string> *>(arg)->insert(KVRL_PROVIDER_get0_name(p));
                         return 1;
                     },
                     &names));
    return names;
}

}  // namespace kvrl_test
