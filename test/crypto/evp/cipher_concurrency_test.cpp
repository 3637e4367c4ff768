// Tasks of one opener share the cipher methods and the legacy registry:
// lookups, fetches and contexts at once, every task getting the answers
// one task alone gets, and the method's count back where it started.
#include "test/crypto/evp/cipher_support.h"
#include "test/support/task.h"

#include "internal/evp.h"

#include <atomic>

namespace {

using kvrl_evp_test::Bytes;
using kvrl_evp_test::CipherTest;
using kvrl_evp_test::Ctx;
using kvrl_evp_test::run;

using CipherConcurrency = CipherTest;

constexpr unsigned char kKey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
constexpr unsigned char kIv[8] = {2, 7, 1, 8, 2, 8, 1, 8};

Bytes encrypt(const EVP_CIPHER *c, const Bytes &plain) {
    Ctx ctx;
    bool ok = false;
    if (EVP_EncryptInit_ex2(ctx, c, kKey, kIv, nullptr) != 1) {
        return {};
    }
    return run(ctx, plain, {5, 11}, &ok);
}

TEST_F(CipherConcurrency, LookupsFetchesAndContextsOnSeveralTasks) {
    const Bytes plain(77, 0x3c);
    EVP_CIPHER *cbc = fetch("FAKE-CBC");
    const Bytes expected = encrypt(cbc, plain);
    ASSERT_FALSE(expected.empty());
    const int refs = cbc->refcnt.load();
    std::atomic<int> bad{0};
    kvrl_test::at_once(4, [&](int) {
        kvrl_test::Task task(opener_);
        if (!task.ok()) {
            ++bad;
            return;
        }
        for (int i = 0; i < 40; ++i) {
            if (EVP_get_cipherbyname("des3") != EVP_des_ede3_cbc() ||
                EVP_get_digestbyname("RSA-SHA1-2") != EVP_sha1()) {
                ++bad;
            }
            EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, "fakecbc", nullptr);
            if (c != cbc || encrypt(c, plain) != expected) {
                ++bad;
            }
            EVP_CIPHER_free(c);
        }
    });
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(refs, cbc->refcnt.load());
}

}  // namespace
