// Argon2: the examples of RFC 9106, section 5, further answers of Botan
// and of the reference implementation (libargon2, for version 16), the
// geometry and parameter rules, the output length, early clean and the
// memory bound, the fetches and the get-parameters result.
#include "test/providers/implementations/kdfs/password_kdf_support.h"

namespace {

using kvrl_pwtest::Bytes;
using kvrl_pwtest::expect_error;
using kvrl_pwtest::expect_no_error;
using kvrl_pwtest::Kdf;
using kvrl_pwtest::Params;
using kvrl_test::from_hex;

// A derive hashes with the providers' BLAKE2b-512, which joins them with
// its own module.
#define NEEDS_BLAKE2B()                             \
    if (!kvrl_pwtest::have_digest("BLAKE2B-512")) { \
        GTEST_SKIP() << "no BLAKE2b-512 digest";    \
    }

class Argon2 : public kvrl_pwtest::KdfTest {
  protected:
    void SetUp() override { ERR_clear_all(); }
    // RFC 9106's inputs: 32 bytes of 1, 16 of 2, 8 of 3, 12 of 4.
    static Params rfc_inputs() {
        Params p;
        p.octets("pass", Bytes(32, 1)).octets("salt", Bytes(16, 2)).octets("secret", Bytes(8, 3));
        p.octets("ad", Bytes(12, 4)).u32("iter", 3).u32("memcost", 32).u32("lanes", 4);
        return p;
    }
    static Params plain(uint32_t iter, uint32_t memcost, uint32_t lanes, const char *pass = "password") {
        Params p;
        p.octets("pass", std::string(pass)).octets("salt", std::string("somesalt"));
        p.u32("iter", iter).u32("memcost", memcost).u32("lanes", lanes);
        return p;
    }
};

TEST_F(Argon2, KnownAnswers) {
    NEEDS_BLAKE2B();
    struct Case {
        const char *what;
        const char *kdf;
        Params params;
        const char *want;
    };
    std::vector<Case> cases;
    // RFC 9106, 5.1 to 5.3 (version 19), also Botan's answers.
    cases.push_back({"RFC 9106 Argon2d", "ARGON2D", rfc_inputs(),
                     "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"});
    cases.push_back({"RFC 9106 Argon2i", "ARGON2I", rfc_inputs(),
                     "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"});
    cases.push_back({"RFC 9106 Argon2id", "ARGON2ID", rfc_inputs(),
                     "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"});
    // Botan 2.19: a memory cost that rounds down (65 with 2 lanes is 64
    // blocks) and a tag longer than one BLAKE2b output.
    cases.push_back({"Botan id m65 p2 t2 T100", "ARGON2ID", plain(2, 65, 2),
                     "66d8d5673b66954b5e9ba66ab02c59802bafe61e45c7cb145a5c6d4a423c4da34bc736c11fadf0bae2374b30a8b3b837"
                     "47117795a4c6de79a892a5ad3d1b49bb498c1af3198361cca89fd82f9dc0732e3adedf5ccf25e0d3c7a53ca1db67c5"
                     "0faab78998"});
    cases.push_back({"Botan i m256 p1 t4 T16", "ARGON2I", plain(4, 256, 1), "bbdc0b6c647106f3cf44a424a603c4ce"});
    cases.push_back({"Botan d m48 p3 t1 T64, empty password", "ARGON2D", plain(1, 48, 3, ""),
                     "c3e63ae1f67812318881d95583c4df70179f0b63c7d8d264f3181641362075c00901b820bdc28a49d31fb72a049cc5"
                     "8dd8980e615065bdac10ff7962a077a8f4"});
    // libargon2 20190702: version 16 overwrites where 19 XORs.
    for (const auto &[kdf, want] :
         {std::pair{"ARGON2D", "c03e6ea388e8b206ee787353eebf6225f4a487546952f0fca2a76efb0ab3d8ae"},
          std::pair{"ARGON2I", "a5742f9e3bf59936648fffc596029c224361c5efe42ccc704d4b2f7bf4ac0403"},
          std::pair{"ARGON2ID", "4ed472a832960d0fd677459f7926f9b4bf72df7ec7e55436d578dd5f24e85fd1"}}) {
        Params p = plain(3, 32, 4);
        p.u32("version", 16);
        cases.push_back({"libargon2 version 16", kdf, std::move(p), want});
    }
    cases.push_back({"libargon2 id m65 p2 t2 v19", "ARGON2ID", plain(2, 65, 2),
                     "46c3140bc5ef72d6a890a4d093ea83db939084d883bfc130913f7f46ed8a4150"});
    for (Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.kdf);
        Kdf kdf(c.kdf);
        const Bytes want = from_hex(c.want);
        EXPECT_EQ(kdf.derive(want.size(), &c.params), want);
    }
}

TEST_F(Argon2, MoreThanOneThreadIsRefusedAtDerive) {
    NEEDS_BLAKE2B();
    Kdf kdf("ARGON2ID");
    Params p = rfc_inputs();
    p.u32("threads", 2);
    ASSERT_EQ(kdf.set(p), 1);
    EXPECT_TRUE(kdf.derive(32).empty());
    expect_error(PROV_R_INVALID_THREAD_POOL_SIZE, "threads");
}

TEST_F(Argon2, MemoryCostCoversEightBlocksPerLane) {
    NEEDS_BLAKE2B();
    Kdf kdf("ARGON2D");
    EXPECT_TRUE(kdf.derive(32, plain(1, 15, 2)).empty());
    expect_error(PROV_R_INVALID_MEMORY_SIZE, "15 < 16");
    // 17 with 2 lanes uses 16 blocks, as 16 does.  The requested cost
    // enters H0, so the two differ even so.
    Kdf a("ARGON2D"), b("ARGON2D");
    EXPECT_EQ(a.derive(32, plain(1, 17, 2)).size(), 32u);
    EXPECT_NE(a.derive(32, plain(1, 17, 2)), b.derive(32, plain(1, 16, 2)));
}

TEST_F(Argon2, TheOutputLengthFollowsTheDerive) {
    NEEDS_BLAKE2B();
    Kdf kdf("ARGON2I");
    // "size" 32 in the derive's own array and a 64-byte buffer: refused.
    Params p = plain(1, 8, 1);
    p.u32("size", 32);
    int r = -1;
    EXPECT_TRUE(kdf.derive(64, &p, &r).empty());
    EXPECT_EQ(r, 0);
    expect_error(PROV_R_OUTPUT_BUFFER_TOO_SMALL, "size in the array");
    // Without "size" in the array the buffer's length is taken.
    const Bytes out64 = kdf.derive(64);
    EXPECT_EQ(out64.size(), 64u);
    EXPECT_TRUE(kdf.derive(3).empty());
    expect_error(PROV_R_INVALID_OUTPUT_LENGTH, "3 bytes");
}

TEST_F(Argon2, ParametersAreCheckedWhenSet) {
    struct Case {
        const char *what;
        Params params;
        int reason;
    };
    std::vector<Case> cases;
    cases.push_back({"salt of 7", std::move(Params().octets("salt", Bytes(7, 1))), PROV_R_INVALID_SALT_LENGTH});
    cases.push_back({"size 3", std::move(Params().u32("size", 3)), PROV_R_INVALID_OUTPUT_LENGTH});
    cases.push_back({"iter 0", std::move(Params().u32("iter", 0)), PROV_R_INVALID_ITERATION_COUNT});
    cases.push_back({"threads 0", std::move(Params().u32("threads", 0)), PROV_R_INVALID_THREAD_POOL_SIZE});
    cases.push_back({"threads 2^24", std::move(Params().u32("threads", 1u << 24)), PROV_R_INVALID_THREAD_POOL_SIZE});
    cases.push_back({"lanes 0", std::move(Params().u32("lanes", 0)), PROV_R_FAILED_TO_SET_PARAMETER});
    cases.push_back({"lanes 2^24", std::move(Params().u32("lanes", 1u << 24)), PROV_R_FAILED_TO_SET_PARAMETER});
    cases.push_back({"memcost 7", std::move(Params().u32("memcost", 7)), PROV_R_INVALID_MEMORY_SIZE});
    cases.push_back({"version 17", std::move(Params().u32("version", 17)), PROV_R_INVALID_MODE});
    cases.push_back({"repeated", std::move(Params().u32("iter", 1).u32("iter", 2)), PROV_R_REPEATED_PARAMETER});
    for (Case &c : cases) {
        Kdf kdf("ARGON2ID");
        EXPECT_EQ(kdf.set(c.params), 0) << c.what;
        expect_error(c.reason, c.what);
    }
}

TEST_F(Argon2, ARefusedSaltLeavesNoSalt) {
    NEEDS_BLAKE2B();
    Kdf kdf("ARGON2ID");
    Params p = plain(1, 8, 1);
    ASSERT_EQ(kdf.set(p), 1);
    Params short_salt;
    short_salt.octets("salt", Bytes(7, 1));
    EXPECT_EQ(kdf.set(short_salt), 0);
    ERR_clear_all();
    EXPECT_TRUE(kdf.derive(32).empty());
    expect_error(PROV_R_MISSING_SALT, "after the refused salt");
}

TEST_F(Argon2, AfterAnEarlyCleanTheWipedPasswordHashesAsEmpty) {
    NEEDS_BLAKE2B();
    Kdf kdf("ARGON2ID");
    Params p = plain(1, 8, 1);
    p.u32("early_clean", 1);
    const Bytes first = kdf.derive(32, &p);
    ASSERT_EQ(first.size(), 32u);
    // The password was wiped and its length set to 0 when it was hashed: a
    // second derive hashes an empty password.
    Kdf empty("ARGON2ID");
    EXPECT_EQ(kdf.derive(32), empty.derive(32, plain(1, 8, 1, "")));
    EXPECT_NE(kdf.derive(32), first);
    Params again;
    again.octets("pass", std::string("password"));
    EXPECT_EQ(kdf.derive(32, std::move(again)), first);
}

TEST_F(Argon2, MemoryOf4GiBOrMoreFailsWithoutAnError) {
    NEEDS_BLAKE2B();
    // 4,194,304 blocks of 1 KiB are 4 GiB: no allocation is tried.
    Kdf kdf("ARGON2D");
    int r = -1;
    EXPECT_TRUE(kdf.derive(32, plain(1, 4194304, 1), &r).empty());
    EXPECT_EQ(r, 0);
    expect_no_error("4 GiB");
}

// The BLAKE2b MAC is fetched first, then the digest; both with the
// property query.
TEST_F(Argon2, TheMacIsFetchedBeforeTheDigest) {
    Kdf kdf("ARGON2I");
    Params p = plain(1, 8, 1);
    p.text("properties", "provider=no-such-provider");
    int r = -1;
    EXPECT_TRUE(kdf.derive(32, &p, &r).empty());
    EXPECT_EQ(r, 0);
    const char *data = nullptr;
    int flags = 0;
    const uint32_t code = ERR_peek_newest_with_data(&data, &flags);
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, PROV_R_MISSING_MAC);
    EXPECT_STREQ(data, "cannot fetch blake2bmac");
    ERR_clear_all();
}

TEST_F(Argon2, GetParametersAnswersSizeAndReportsMinusTwo) {
    Kdf kdf("ARGON2I");
    size_t size = 0;
    KVRL_PARAM q[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_KDF_CTX_get_params(kdf.get(), q), -2);
    EXPECT_EQ(size, SIZE_MAX);
    KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_KDF_CTX_get_params(kdf.get(), none), -2);
    KVRL_PARAM twice[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_size_t("size", &size),
                          KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_KDF_CTX_get_params(kdf.get(), twice), 0);
    ERR_clear_all();
    EXPECT_EQ(EVP_KDF_CTX_get_kdf_size(kdf.get()), SIZE_MAX);
}

// Each refusal is raised by the function that makes the check: the set
// call, the output-length setter or the derive.
TEST_F(Argon2, RefusalsNameTheirFunction) {
    NEEDS_BLAKE2B();
    struct Case {
        const char *what;
        Params (*p)();
        size_t len;
        const char *func;
    };
    const Case cases[] = {
        {"iter 0", [] { return std::move(Params().u32("iter", 0)); }, 32, "kdf_argon2_set_ctx_params"},
        {"size 3", [] { return std::move(Params().u32("size", 3)); }, 32, "kdf_argon2_ctx_set_out_length"},
        {"no salt", [] { return std::move(Params().octets("pass", std::string("pw"))); }, 32, "kdf_argon2_derive"},
        {"threads 2", [] { return std::move(plain(1, 8, 1).u32("threads", 2)); }, 64, "kdf_argon2_derive"},
    };
    for (const Case &c : cases) {
        ERR_clear_all();
        Kdf kdf("ARGON2D");
        int r = -1;
        Params p = c.p();
        EXPECT_TRUE(kdf.derive(c.len, &p, &r).empty()) << c.what;
        EXPECT_EQ(r, 0) << c.what;
        const char *func = nullptr;
        ASSERT_NE(0u, ERR_peek_newest_func(&func)) << c.what;
        EXPECT_STREQ(func, c.func) << c.what;
        ERR_clear_all();
    }
}

TEST_F(Argon2, ResetRestoresTheDefaults) {
    NEEDS_BLAKE2B();
    Kdf kdf("ARGON2ID");
    Params p = plain(2, 64, 2);
    ASSERT_EQ(kdf.set(p), 1);
    kdf.reset();
    // The defaults (3 passes, 8 KiB, 1 lane) with the password again.
    Kdf fresh("ARGON2ID");
    Params q;
    q.octets("pass", std::string("password")).octets("salt", std::string("somesalt"));
    EXPECT_EQ(kdf.derive(32, std::move(q)), fresh.derive(32, plain(3, 8, 1)));
}

}  // namespace
