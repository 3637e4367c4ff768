// PBKDF2: Wycheproof's files for HMAC over SHA-1 and SHA-2 (with the
// RFC 6070 and RFC 7914 examples), the SP 800-132 lower bounds behind
// "pkcs5", the 64-bit iteration count, partial last blocks and the
// parameter rules.
#include "test/providers/implementations/kdfs/password_kdf_support.h"

#include "internal/evp_pbe.h"

namespace {

using kvrl_pwtest::Bytes;
using kvrl_pwtest::expect_error;
using kvrl_pwtest::Kdf;
using kvrl_pwtest::Params;
using kvrl_test::from_hex;
using kvrl_test::Json;
using kvrl_test::vector_path;

// Checks PBKDF2 against published vectors and against its own parameter rules. A test fills a
// Params array, hands it to a Kdf through set or together with derive, and compares the bytes or
// the error left on the queue. Settings stay in the context between calls, so a test may set once
// and derive later, and reset drops them. Refusals are read with expect_error, which also empties
// the queue, so each one has to be checked before the next call that may fail.
class Pbkdf2 : public kvrl_pwtest::KdfTest {
  protected:
    // Params can be returned although it cannot be copied: moving a deque hands over its elements
    // where they lie, so the addresses held by the entries stay good.
    static Params inputs(const Bytes &pass, const Bytes &salt, uint64_t iter, const char *digest = "SHA1") {
        Params p;
        p.text("digest", digest).octets("pass", pass).octets("salt", salt).u64("iter", iter);
        return p;
    }
};

// The digest given to the KDF comes from this pairing and not from the JSON, so a file listed with
// the wrong name fails on its vectors.
struct WycheproofFile {
    const char *file;
    const char *digest;
};

constexpr WycheproofFile kFiles[] = {
    {"wycheproof/pbkdf2_hmacsha1_test.json", "SHA1"},     {"wycheproof/pbkdf2_hmacsha224_test.json", "SHA224"},
    {"wycheproof/pbkdf2_hmacsha256_test.json", "SHA256"}, {"wycheproof/pbkdf2_hmacsha384_test.json", "SHA384"},
    {"wycheproof/pbkdf2_hmacsha512_test.json", "SHA512"},
};

// Counts above this (Wycheproof's 2^24 iterations) run in their own test,
// in the optimised builds only: the unoptimised sanitizer build would take
// about ten minutes over them.
constexpr long long kLongRun = 100000;

void run_file(const WycheproofFile &f, bool long_runs) {
    const Json doc = Json::parse_file(vector_path(f.file));
    for (const Json &g : doc["testGroups"].array()) {
        for (const Json &t : g["tests"].array()) {
            const long long iter = t["iterationCount"].integer();
            // The two callers split each file without gap or overlap: with long_runs false a count
            // of 100000 runs and 100001 is skipped, with long_runs true it is the other way round.
            if ((iter > kLongRun) != long_runs) {
                continue;
            }
            SCOPED_TRACE(std::string(f.file) + " tcId " + std::to_string(t["tcId"].integer()));
            // A failed ASSERT returns from run_file only. The rest of that file is dropped, while
            // the calling test goes on to its next file.
            ASSERT_EQ(t["result"].str(), "valid");
            Kdf kdf("PBKDF2");
            // The length asked for is the length of the expected key, so a vector with a partial
            // last block is covered without reading a separate length field.
            const Bytes want = t.hex("dk");
            Params p;
            p.text("digest", f.digest).octets("pass", t.hex("password")).octets("salt", t.hex("salt"));
            p.u64("iter", static_cast<uint64_t>(iter));
            EXPECT_EQ(kdf.derive(want.size(), std::move(p)), want);
        }
    }
}

TEST_F(Pbkdf2, WycheproofVectors) {
    for (const WycheproofFile &f : kFiles) {
        run_file(f, false);
    }
}

TEST_F(Pbkdf2, WycheproofVectorsWithLongIterationCounts) {
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test body, so the loop below is compiled but not reached under
    // this macro.
    GTEST_SKIP() << "counts above " << kLongRun << " run in the optimised builds";
#endif
    for (const WycheproofFile &f : kFiles) {
        run_file(f, true);
    }
}

TEST_F(Pbkdf2, OneIterationIsOneHmacPerBlock) {
    // T_i = HMAC(P, S || INT(i)) with one iteration: RFC 6070's first
    // example, and a 25-byte output whose second block is cut short.
    Kdf kdf("PBKDF2");
    const Bytes p = kvrl_pwtest::text_bytes("password"), s = kvrl_pwtest::text_bytes("salt");
    EXPECT_EQ(kdf.derive(20, inputs(p, s, 1)), from_hex("0c60c80f961f0e71f3a9b524af6012062fe037a6"));
    // SHA-1 gives 20 bytes a block, so 25 bytes are all of T_1 and the first 5 bytes of T_2.
    const Bytes longer = kdf.derive(25, inputs(p, s, 1));
    ASSERT_EQ(longer.size(), 25u);
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 20), from_hex("0c60c80f961f0e71f3a9b524af6012062fe037a6"));
    // Forty bytes are two whole blocks. Their first 25 must equal the shorter output, which shows
    // that the cut keeps the front of T_2 and that the requested length does not enter the hash.
    const Bytes whole = kdf.derive(40, inputs(p, s, 1));
    EXPECT_EQ(Bytes(whole.begin(), whole.begin() + 25), longer);
}

TEST_F(Pbkdf2, DefaultsAreSha1And2048Iterations) {
    Kdf a("PBKDF2"), b("PBKDF2");
    Params pa, pb;
    pa.octets("pass", std::string("pw")).octets("salt", std::string("salt"));
    pb.octets("pass", std::string("pw")).octets("salt", std::string("salt")).text("digest", "SHA1").u64("iter", 2048);
    // Two contexts are used because settings persist: in a single one, the explicit digest and
    // count of one call could stand in for the defaults of the other.
    EXPECT_EQ(a.derive(20, std::move(pa)), b.derive(20, std::move(pb)));
    EXPECT_EQ(a.size(), SIZE_MAX);
}

// The first row sits on every bound at once (14 output bytes are 112 bits, 16 salt bytes are 128),
// and the next four each go one step below a single bound, so the reason can only come from that
// value. The last two show that switching the checks off lifts the bounds but still refuses a
// count of zero.
TEST_F(Pbkdf2, LowerBoundsApplyOnlyWithPkcs5Zero) {
    struct Case {
        const char *what;
        int pkcs5;
        size_t pass, salt;
        uint64_t iter;
        size_t out;
        int reason;  // 0: derives
    };
    // clang-format off
    constexpr Case kCases[] = {
        {"all at their bounds",   0, 1, 16, 1000, 14, 0},
        {"a 13-byte key",         0, 1, 16, 1000, 13, PROV_R_KEY_SIZE_TOO_SMALL},
        {"a 15-byte salt",        0, 1, 15, 1000, 14, PROV_R_INVALID_SALT_LENGTH},
        {"999 iterations",        0, 1, 16, 999, 14, PROV_R_INVALID_ITERATION_COUNT},
        {"an empty password",     0, 0, 16, 1000, 14, PROV_R_PASSWORD_STRENGTH_TOO_WEAK},
        {"checks off: all small", 1, 0, 1, 1, 1, 0},
        {"checks off: 0 rounds",  1, 8, 8, 0, 20, PROV_R_INVALID_ITERATION_COUNT},
    };
    // clang-format on
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Kdf kdf("PBKDF2");
        Params p;
        p.i32("pkcs5", c.pkcs5)
            .octets("pass", Bytes(c.pass, 'p'))
            .octets("salt", Bytes(c.salt, 's'))
            .u64("iter", c.iter);
        int r = -1;
        // Everything goes through derive in one call, so a value refused while the parameters are
        // applied and an output length refused afterwards both appear as a result of 0.
        const Bytes out = kdf.derive(c.out, std::move(p), &r);
        EXPECT_EQ(r, c.reason == 0 ? 1 : 0);
        if (c.reason != 0) {
            expect_error(c.reason, c.what);
        }
    }
}

TEST_F(Pbkdf2, AnEarlierEntryDecidesTheChecksOfTheSameArray) {
    // "pkcs5" is applied before "salt", whatever the array's order.
    Kdf on("PBKDF2");
    Params p;
    // Applied in array order, the 15-byte salt would meet the checks at their default, which is
    // off, and this set would succeed.
    p.octets("salt", Bytes(15, 1)).i32("pkcs5", 0);
    EXPECT_EQ(on.set(p), 0);
    expect_error(PROV_R_INVALID_SALT_LENGTH, "checks on");
    Kdf off("PBKDF2");
    Params q;
    q.octets("salt", Bytes(15, 1)).i32("pkcs5", 1);
    EXPECT_EQ(off.set(q), 1);
}

TEST_F(Pbkdf2, RefusalsAtParameterTime) {
    struct Case {
        const char *what;
        Params params;
        int reason;
    };
    std::vector<Case> cases;
    // The chained setters return an lvalue reference, so std::move is needed to build the
    // move-only Params member from the temporary.
    cases.push_back({"empty password with checks", std::move(Params().i32("pkcs5", 0).octets("pass", Bytes{})),
                     PROV_R_PASSWORD_STRENGTH_TOO_WEAK});
    cases.push_back({"zero iterations", std::move(Params().u64("iter", 0)), PROV_R_INVALID_ITERATION_COUNT});
    // The two salts differ, so neither the first nor the last may quietly win: a repeated key
    // fails the call.
    cases.push_back({"repeated salt", std::move(Params().octets("salt", Bytes(8, 1)).octets("salt", Bytes(8, 2))),
                     PROV_R_REPEATED_PARAMETER});
    for (Case &c : cases) {
        Kdf kdf("PBKDF2");
        EXPECT_EQ(kdf.set(c.params), 0) << c.what;
        expect_error(c.reason, c.what);
    }
}

TEST_F(Pbkdf2, DeriveNeedsPasswordAndSalt) {
    Kdf a("PBKDF2");
    EXPECT_TRUE(a.derive(20, std::move(Params().octets("salt", Bytes(8, 1)))).empty());
    expect_error(PROV_R_MISSING_PASS, "pass");
    Kdf b("PBKDF2");
    EXPECT_TRUE(b.derive(20, std::move(Params().octets("pass", Bytes(8, 1)))).empty());
    expect_error(PROV_R_MISSING_SALT, "salt");
    // An empty password is a password (HMAC with an empty key).
    Kdf c("PBKDF2");
    EXPECT_EQ(c.derive(20, inputs(Bytes{}, Bytes(8, 1), 1)).size(), 20u);
}

TEST_F(Pbkdf2, IterationCountsAreSixtyFourBits) {
    // 2^32 is 0 in 32 bits, which would be refused.
    Kdf kdf("PBKDF2");
    Params p;
    p.u64("iter", uint64_t{1} << 32);
    // The count is only set, since deriving would really run 2^32 iterations.
    EXPECT_EQ(kdf.set(p), 1);
}

TEST_F(Pbkdf2, ADuplicateDerivesTheSame) {
    Kdf kdf("PBKDF2");
    Params p = inputs(kvrl_pwtest::text_bytes("pw"), Bytes(16, 7), 3, "SHA256");
    ASSERT_EQ(kdf.set(p), 1);
    Kdf copy = kdf.dup();
    ASSERT_TRUE(copy.ok());
    const Bytes want = kdf.derive(48);
    // The original is reset before the copy derives, so a duplicate that shared its password or
    // salt with the original would fail here. The 48 bytes also span one and a half SHA-256
    // blocks.
    kdf.reset();
    EXPECT_EQ(copy.derive(48), want);
    EXPECT_TRUE(kdf.derive(48).empty());
    expect_error(PROV_R_MISSING_PASS, "after reset");
}

TEST_F(Pbkdf2, TheEnvelopeCallDerivesThroughTheKdf) {
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256 ("passwd", "salt", 1).
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    ASSERT_NE(sha256, nullptr);
    Bytes out(64);
    const Bytes salt = kvrl_pwtest::text_bytes("salt");
    // The password length of -1 has the call measure the C string; the 4 is the salt's length and
    // the 1 the iteration count. The 64 bytes asked for are two SHA-256 blocks.
    EXPECT_EQ(kvrl_pkcs5_pbkdf2_hmac_ex("passwd", -1, salt.data(), 4, 1, sha256, 64, out.data(), nullptr, nullptr), 1);
    EXPECT_EQ(out, from_hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
    EVP_MD_free(sha256);
}

}  // namespace
