// TLS library initialisation.
#include "test/support/opener.h"

#include <kovrel/crypto.h>
#include <kovrel/ssl.h>

namespace {

using SslInit = kvrl_test::OpenerTest;

TEST_F(SslInit, RepeatedCallsSucceed) {
    EXPECT_EQ(KOVREL_init_ssl(0, nullptr), 1);
    // Options that differ from the first call's must still return 1, even though that call has
    // already initialised the library.
    EXPECT_EQ(KOVREL_init_ssl(KOVREL_INITOPT_SKIP_CONFIG, nullptr), 1);
    EXPECT_EQ(KOVREL_init_ssl(0, nullptr), 1);
}

}  // namespace
