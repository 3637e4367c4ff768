// The configuration module "random": the generator and seed types for the
// generators made afterwards, strict seeding, the random provider, and
// the refusals.
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/provider.h>
#include <kovrel/rand.h>

#include "internal/mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using Ctx = kvrl::Owned<KVRL_LIB_CTX, KVRL_LIB_CTX_free>;

class RandModule : public kvrl_test::OpenerTest {
  protected:
    // Runs the random section of the text in a new context; the modules'
    // answer.
    int load(const std::string &section) {
        ctx_.reset(KVRL_LIB_CTX_new());
        return run(section);
    }
    // Runs it in the current context.
    int run(const std::string &section) {
        const std::string text = "kovrel_conf = main\n[main]\nrandom = rnd\n[rnd]\n" + section;
        CONF *conf = NCONF_new_ex(ctx_.get(), nullptr);
        BIO *bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        long line = 0;
        const int r = NCONF_load_bio(conf, bio, &line) > 0 ? CONF_modules_load(conf, nullptr, 0) : -99;
        BIO_free(bio);
        NCONF_free(conf);
        return r;
    }
    const char *primary_type() {
        EVP_RAND_CTX *p = RAND_get0_primary(ctx_.get());
        return p != nullptr ? EVP_RAND_get0_name(EVP_RAND_CTX_get0_rand(p)) : "<none>";
    }
    static bool raised(int lib, int reason) {
        bool found = false;
        for (uint32_t e; (e = ERR_take_oldest_code()) != 0;) {
            found = found || (ERR_CODE_LIB(e) == lib && (ERR_CODE_REASON(e) & 0xFFF) == reason);
        }
        return found;
    }
    Ctx ctx_{nullptr};
};

TEST_F(RandModule, ChoosesTheTypesOfTheGeneratorsMadeAfterwards) {
    struct Case {
        const char *section;
        const char *primary;
    };
    const Case cases[] = {
        {"random = HASH-DRBG\ndigest = SHA512\n", "HASH-DRBG"},
        {"random = HMAC-DRBG\ndigest = SHA256\n", "HMAC-DRBG"},
        {"cipher = AES-128-CTR\n", "CTR-DRBG"},
        {"seed = SEED-SRC\nseed_properties = provider=default\nseed_strict = yes\n", "CTR-DRBG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.section);
        ASSERT_GT(load(c.section), 0);
        EXPECT_STREQ(primary_type(), c.primary);
        unsigned char b[16];
        EXPECT_EQ(RAND_bytes_ex(ctx_.get(), b, sizeof b, 0), 1);
    }
    ASSERT_GT(load("cipher = AES-128-CTR\n"), 0);
    EXPECT_EQ(EVP_RAND_get_strength(RAND_get0_primary(ctx_.get())), 128u);
}

TEST_F(RandModule, AStrictSeedTypeThatNoProviderOffersStopsEveryRequest) {
    ASSERT_GT(load("seed = JITTER\n"), 0);
    unsigned char b[16];
    EXPECT_EQ(RAND_bytes_ex(ctx_.get(), b, sizeof b, 0), 0);
    EXPECT_TRUE(raised(ERR_LIB_RAND, RAND_R_UNABLE_TO_FETCH_DRBG));
}

TEST_F(RandModule, RefusesWhatItDoesNotKnow) {
    EXPECT_LE(load("seed_strict = maybe\n"), 0);
    // Recorded by the reader of yes/no values, with the pair it refused.
    const char *func = nullptr, *data = nullptr;
    int flags = 0;
    const uint32_t e = ERR_take_oldest_full(nullptr, nullptr, &func, &data, &flags);
    EXPECT_EQ(ERR_CODE_LIB(e), static_cast<uint32_t>(ERR_LIB_CRYPTO));
    EXPECT_EQ(ERR_CODE_REASON(e) & 0xFFF, static_cast<uint32_t>(CRYPTO_R_RANDOM_SECTION_ERROR));
    EXPECT_STREQ(func, "random_set_bool");
    EXPECT_STREQ((flags & ERR_DATA_TEXT) != 0 ? data : "", "name=seed_strict, value=maybe");
    ERR_clear_all();
    // An unknown key is reported, and the keys after it still apply.
    EXPECT_LE(load("colour = blue\nrandom = HASH-DRBG\ndigest = SHA256\n"), 0);
    EXPECT_TRUE(raised(ERR_LIB_CRYPTO, CRYPTO_R_UNKNOWN_NAME_IN_RANDOM_SECTION));
    EXPECT_STREQ(primary_type(), "HASH-DRBG");
    ERR_clear_all();
}

// A random provider of a fixed byte, 0x50 for public requests.
int fixed_bytes(void *, int which, void *buf, size_t n, unsigned int) {
    std::memset(buf, 0x50 + which, n);
    return 1;
}

int fixed_init(const KVRL_CORE_HANDLE *, const KVRL_DISPATCH *, const KVRL_DISPATCH **out, void **provctx) {
    static const KVRL_DISPATCH table[] = {
        {KVRL_FUNC_PROVIDER_RANDOM_BYTES, reinterpret_cast<void (*)(void)>(&fixed_bytes)}, {0, nullptr}};
    *out = table;
    *provctx = nullptr;
    return 1;
}

// "random_provider" names a provider that serves at once when it is
// active, and otherwise once a provider of exactly that name starts.
TEST_F(RandModule, TheRandomProviderKeyNamesTheProviderThatServes) {
    struct Case {
        const char *section;
        bool load_first;
    };
    const Case cases[] = {
        {"random_provider = myrand\n", true},
        {"random_provider = myrand\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.load_first ? "active before" : "started after");
        ctx_.reset(KVRL_LIB_CTX_new());
        KVRL_PROVIDER *prov = nullptr;
        auto start = [&] {
            ASSERT_EQ(KVRL_PROVIDER_add_builtin(ctx_.get(), "myrand", fixed_init), 1);
            prov = KVRL_PROVIDER_attempt_load(ctx_.get(), "myrand", 1);
            ASSERT_NE(prov, nullptr);
        };
        if (c.load_first) {
            start();
        }
        EXPECT_GT(run(c.section), 0);
        if (!c.load_first) {
            start();
        }
        unsigned char b[4] = {};
        ASSERT_EQ(RAND_bytes_ex(ctx_.get(), b, sizeof b, 0), 1);
        EXPECT_EQ(b[0], 0x50);
        EXPECT_EQ(b[3], 0x50);
        KVRL_PROVIDER_release(prov);
    }
}

}  // namespace
