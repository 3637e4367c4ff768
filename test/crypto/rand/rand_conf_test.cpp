// The configuration module "random": the generator and seed types for the
// generators made afterwards, strict seeding, the random provider, and
// the refusals.
#include "test/support/opener.h"

#include <kovrel/bio.h>
#include <kovrel/conf.h>
#include <kovrel/err.h>
#include <kovrel/rand.h>

#include "internal/mem.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Ctx = kvrl::Owned<KVRL_LIB_CTX, KVRL_LIB_CTX_free>;

class RandModule : public kvrl_test::OpenerTest {
  protected:
    // Runs the random section of the text in a new context; the modules'
    // answer.
    int load(const std::string &section) {
        ctx_.reset(KVRL_LIB_CTX_new());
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
    EXPECT_TRUE(raised(ERR_LIB_CRYPTO, CRYPTO_R_RANDOM_SECTION_ERROR));
    // An unknown key is reported, and the keys after it still apply.
    EXPECT_LE(load("colour = blue\nrandom = HASH-DRBG\ndigest = SHA256\n"), 0);
    EXPECT_TRUE(raised(ERR_LIB_CRYPTO, CRYPTO_R_UNKNOWN_NAME_IN_RANDOM_SECTION));
    EXPECT_STREQ(primary_type(), "HASH-DRBG");
    ERR_clear_all();
}

}  // namespace
