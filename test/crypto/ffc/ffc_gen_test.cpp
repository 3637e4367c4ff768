// Generation and validation of finite-field parameters: NIST's PQG
// verification and generation vectors (FIPS 186-4 probable primes, canonical
// and unverifiable generators), the (L, N) rules with their texts, FIPS
// 186-2 generation and verification at small sizes, and the private- and
// public-value rules.
#include "test/crypto/ffc/ffc_support.h"

#include <kovrel/objects.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ffc_test;

// A parameter record released with the test.
struct Params {
    FFC_PARAMS v;
    Params() { kvrl_ffc_params_setup(&v); }
    ~Params() { kvrl_ffc_params_clear(&v); }
    Params(const Params &) = delete;
    Params &operator=(const Params &) = delete;
    void numbers(const std::string &p, const std::string &q, const std::string &g) {
        kvrl_ffc_params_set0_numbers(&v, p.empty() ? nullptr : hex_bn(p).release(),
                                     q.empty() ? nullptr : hex_bn(q).release(),
                                     g.empty() ? nullptr : hex_bn(g).release());
    }
    void seed(const Bytes &s, int counter) {
        ASSERT_EQ(1, kvrl_ffc_params_store_validation(&v, s.data(), s.size(), counter));
    }
};

// The progress events of one routine.
struct Progress {
    BN_GENCB cb;
    std::vector<std::pair<int, int>> events;
    Progress() {
        BN_GENCB_set(
            &cb,
            [](int a, int b, BN_GENCB *g) {
                auto *self = static_cast<Progress *>(BN_GENCB_get_arg(g));
                if (a != 1) {  // the primality test's own rounds
                    self->events.emplace_back(a, b);
                }
                return 1;
            },
            this);
    }
    int count(int event) const {
        int n = 0;
        for (const auto &e : events) {
            n += e.first == event ? 1 : 0;
        }
        return n;
    }
};

class FfcGen : public FfcTest {};

size_t bits(const BIGNUM *b) { return static_cast<size_t>(BN_num_bits(b)); }

// ACVP DSA PQGVer: p and q from a seed (FIPS 186-4 A.1.1.2), and g
// unverifiable (A.2.2) or canonical (A.2.4), one test per method and size.
// A case whose verification searches for p up to its counter (a passing
// case, or one with p modified) runs only when that counter is small: the
// search is the same at every size and a large counter costs minutes in
// the emulator.  The cases with q or the seed modified end at q.
struct PqgSlice {
    const char *mode;  // "probable" (p and q), "unverifiable" or "canonical" (g)
    int L;
};

constexpr long long kLargestSearch = 40;

class FfcPqgVer : public FfcTest, public ::testing::WithParamInterface<PqgSlice> {};

TEST_P(FfcPqgVer, AcvpVerification) {
    const PqgSlice slice = GetParam();
    const auto doc = read_json("acvp/dsa_pqgver.json");
    int cases = 0;
    for (const auto &tg : doc["testGroups"].array()) {
        const std::string pq = tg["pqMode"].str(), gmode = tg["gMode"].str();
        if ((pq != slice.mode && gmode != slice.mode) || tg["l"].integer() != slice.L) {
            continue;
        }
        for (const auto &t : tg["tests"].array()) {
            Params prm;
            prm.numbers(t["p"].str(), t["q"].str(), gmode == "none" ? "" : t["g"].str());
            ASSERT_EQ(1, kvrl_ffc_params_store_digest(&prm.v, tg["hashAlg"].str().c_str(), nullptr));
            int want = t["testPassed"].boolean() ? FFC_STATUS_OK : FFC_STATUS_FAILED;
            const bool searches = t["testPassed"].boolean() || t["reason"].str() == "modify p";
            if (pq == "probable" && searches && t["counter"].integer() > kLargestSearch) {
                continue;
            }
            if (pq == "probable") {
                prm.seed(t.hex("domainSeed"), static_cast<int>(t["counter"].integer()));
                prm.v.flags = FFC_FLAG_VALIDATE_PQ;
            } else {
                prm.v.flags = FFC_FLAG_VALIDATE_G;
                if (gmode == "canonical") {
                    prm.seed(t.hex("domainSeed"), static_cast<int>(t["counter"].integer()));
                    prm.v.gindex = t.hex("index").at(0);
                } else if (want == FFC_STATUS_OK) {
                    want = FFC_STATUS_G_UNVERIFIED;
                }
            }
            int res = 0;
            const int status = kvrl_ffc_fips186_4_check(nullptr, &prm.v, FFC_KIND_DSA, &res, nullptr);
            EXPECT_EQ(status, want) << "tcId " << t["tcId"].integer() << " " << t["reason"].str() << " res " << res;
            ERR_clear_all();
            ++cases;
        }
    }
    EXPECT_GT(cases, 0);
}

INSTANTIATE_TEST_SUITE_P(Slices, FfcPqgVer,
                         ::testing::Values(PqgSlice{"probable", 1024}, PqgSlice{"probable", 2048},
                                           PqgSlice{"probable", 3072}, PqgSlice{"unverifiable", 1024},
                                           PqgSlice{"unverifiable", 2048}, PqgSlice{"unverifiable", 3072},
                                           PqgSlice{"canonical", 1024}, PqgSlice{"canonical", 2048},
                                           PqgSlice{"canonical", 3072}),
                         [](const auto &info) { return std::string(info.param.mode) + std::to_string(info.param.L); });

// ACVP DSA PQGGen: a canonical g made from p, q, the seed and the index.
TEST_F(FfcGen, AcvpCanonicalGeneratorGeneration) {
    const auto doc = read_json("acvp/dsa_pqggen.json");
    for (const auto &tg : doc["testGroups"].array()) {
        for (const auto &t : tg["tests"].array()) {
            Params prm;
            prm.numbers(t["p"].str(), t["q"].str(), "");
            prm.seed(t.hex("domainSeed"), static_cast<int>(t["counter"].integer()));
            prm.v.gindex = t.hex("index").at(0);
            ASSERT_EQ(1, kvrl_ffc_params_store_digest(&prm.v, tg["hashAlg"].str().c_str(), nullptr));
            int res = 0;
            ASSERT_EQ(FFC_STATUS_OK, kvrl_ffc_fips186_4_make(nullptr, &prm.v, FFC_KIND_DSA, bits(prm.v.p),
                                                             bits(prm.v.q), &res, nullptr))
                << "tcId " << t["tcId"].integer() << " res " << res;
            EXPECT_EQ(bn_hex(prm.v.g), t["g"].str()) << "tcId " << t["tcId"].integer();
            // The counter survives a generation of g alone.
            EXPECT_EQ(prm.v.pcounter, t["counter"].integer());
            // Another index gives another generator.
            Params other;
            ASSERT_EQ(1, kvrl_ffc_params_duplicate_into(&other.v, &prm.v));
            BN_free(other.v.g);
            other.v.g = nullptr;
            other.v.gindex = (prm.v.gindex + 1) & 0xFF;
            ASSERT_EQ(FFC_STATUS_OK, kvrl_ffc_fips186_4_make(nullptr, &other.v, FFC_KIND_DSA, bits(prm.v.p),
                                                             bits(prm.v.q), &res, nullptr));
            EXPECT_NE(BN_cmp(other.v.g, prm.v.g), 0);
        }
    }
}

// The (L, N) pairs, with the digest choice in front of them.  Verification
// without a seed reaches the seed check only when the pair passed.
TEST_F(FfcGen, LengthPairsAndTheirTexts) {
    const struct {
        int type;
        size_t L, N;
        const char *digest;
        int fault;
        int lib;
        const char *text;
    } rows[] = {
        {FFC_KIND_DH, 2048, 256, nullptr, FFC_FAULT_NO_SEED_OR_COUNTER, 0, nullptr},
        {FFC_KIND_DH, 2048, 224, nullptr, FFC_FAULT_NO_SEED_OR_COUNTER, 0, nullptr},
        {FFC_KIND_DH, 1024, 160, nullptr, FFC_FAULT_NO_SEED_OR_COUNTER, 0, nullptr},
        {FFC_KIND_DH, 2048, 160, nullptr, FFC_FAULT_L_N_REFUSED, ERR_LIB_DH,
         "(L, N)=(2048, 160) should be (1024, 160), (2048, 224), or (2048, 256)"},
        {FFC_KIND_DSA, 3072, 224, nullptr, FFC_FAULT_NO_SEED_OR_COUNTER, 0, nullptr},
        {FFC_KIND_DSA, 4096, 544, "SHA512", FFC_FAULT_L_N_REFUSED, ERR_LIB_DSA,
         "N is 544, but the maximum supported N is 512"},
        {FFC_KIND_DSA, 4096, 544, nullptr, FFC_FAULT_BAD_Q_SIZE, 0, nullptr},
        {FFC_KIND_DSA, 1024, 128, "SHA256", FFC_FAULT_L_N_REFUSED, ERR_LIB_DSA,
         "(L, N)=(1024, 128) should be at least (1024, 160)"},
        {FFC_KIND_DSA, 1024, 1024, "SHA256", FFC_FAULT_L_N_REFUSED, 0, nullptr},
        {FFC_KIND_DSA + 7, 2048, 256, nullptr, FFC_FAULT_L_N_REFUSED, 0, nullptr},
    };
    for (const auto &r : rows) {
        Params prm;
        if (r.digest != nullptr) {
            ASSERT_EQ(1, kvrl_ffc_params_store_digest(&prm.v, r.digest, nullptr));
        }
        int res = 0;
        EXPECT_EQ(FFC_STATUS_FAILED,
                  kvrl_ffc_fips186_4_run(nullptr, &prm.v, FFC_RUN_VERIFY, r.type, r.L, r.N, &res, nullptr));
        EXPECT_EQ(res, r.fault) << r.L << "/" << r.N;
        const kvrl_test::Raised e = kvrl_test::oldest_error();
        EXPECT_EQ(e.lib, r.lib) << r.L << "/" << r.N;
        if (r.text != nullptr) {
            EXPECT_EQ(e.reason, r.lib == ERR_LIB_DH ? DH_R_BAD_FFC_PARAMETERS : DSA_R_BAD_FFC_PARAMETERS);
            EXPECT_EQ(e.data, r.text);
        }
        ERR_clear_all();
    }
    // With no digest named, N = 0 picks SHA-256 from L = 2048 on; a seed
    // as long as its output then suffices.
    Params prm;
    prm.seed(Bytes(32, 1), 0);
    prm.v.flags = FFC_FLAG_VALIDATE_PQ;
    int res = 0;
    EXPECT_EQ(FFC_STATUS_FAILED,
              kvrl_ffc_fips186_4_run(nullptr, &prm.v, FFC_RUN_VERIFY, FFC_KIND_DH, 2048, 0, &res, nullptr));
    EXPECT_NE(res & (FFC_FAULT_Q_NOT_PRIME | FFC_FAULT_Q_DIFFERS), 0) << res;
    EXPECT_EQ(res & FFC_FAULT_SEED_TOO_SHORT, 0);
}

// What a verification refuses before regenerating anything.
TEST_F(FfcGen, VerificationRefusals) {
    const auto doc = read_json("acvp/dsa_pqgver.json");
    const auto &tg = doc["testGroups"][0];  // 1024/160, SHA-1, probable
    const auto &t = tg["tests"][0];
    auto base = [&](Params &prm) {
        prm.numbers(t["p"].str(), t["q"].str(), "");
        prm.seed(t.hex("domainSeed"), static_cast<int>(t["counter"].integer()));
        prm.v.flags = FFC_FLAG_VALIDATE_PQ;
        ASSERT_EQ(1, kvrl_ffc_params_store_digest(&prm.v, tg["hashAlg"].str().c_str(), nullptr));
    };
    int res = 0;
    {
        Params prm;
        base(prm);
        prm.v.pcounter = 4 * 1024;  // one above the largest
        EXPECT_EQ(0, kvrl_ffc_fips186_4_check(nullptr, &prm.v, FFC_KIND_DSA, &res, nullptr));
        EXPECT_EQ(res, FFC_FAULT_COUNTER_TOO_LARGE);
    }
    {
        Params prm;
        base(prm);
        prm.v.pcounter = -1;
        EXPECT_EQ(0, kvrl_ffc_fips186_4_check(nullptr, &prm.v, FFC_KIND_DSA, &res, nullptr));
        EXPECT_EQ(res, FFC_FAULT_NO_SEED_OR_COUNTER);
    }
    {
        Params prm;
        base(prm);
        prm.v.flags |= FFC_FLAG_VALIDATE_G;  // asked for g, none given
        EXPECT_EQ(0, kvrl_ffc_fips186_4_check(nullptr, &prm.v, FFC_KIND_DSA, &res, nullptr));
        EXPECT_EQ(res, FFC_FAULT_BAD_G);
    }
    {
        Params prm;
        base(prm);
        ASSERT_EQ(1, kvrl_ffc_params_store_seed(&prm.v, Bytes(16, 3).data(), 16));
        EXPECT_EQ(0, kvrl_ffc_fips186_4_check(nullptr, &prm.v, FFC_KIND_DSA, &res, nullptr));
        EXPECT_EQ(res, FFC_FAULT_SEED_TOO_SHORT);
    }
    {
        // A seed whose q is not prime ends the verification at once.
        Params prm;
        base(prm);
        ASSERT_EQ(1, kvrl_ffc_params_store_seed(&prm.v, Bytes(20, 1).data(), 20));
        Progress progress;
        EXPECT_EQ(0, kvrl_ffc_fips186_4_check(nullptr, &prm.v, FFC_KIND_DSA, &res, &progress.cb));
        EXPECT_EQ(res, FFC_FAULT_Q_NOT_PRIME);
        EXPECT_EQ(progress.count(0), 1);
    }
    {
        // A canonical g to compare with a record that has none: it differs.
        Params prm;
        base(prm);
        prm.v.flags = 0;
        prm.v.gindex = 1;
        EXPECT_EQ(0, kvrl_ffc_fips186_4_check(nullptr, &prm.v, FFC_KIND_DSA, &res, nullptr));
        EXPECT_EQ(res, FFC_FAULT_G_DIFFERS);
    }
    {
        Params prm;
        EXPECT_EQ(0, kvrl_ffc_fips186_4_check(nullptr, &prm.v, FFC_KIND_DSA, &res, nullptr));
    }
    ERR_clear_all();
}

// Checking g against a p taken as it is needs that p's q: without one
// both forms refuse the pair (they divided by the missing q before).
TEST_F(FfcGen, VerifyingAGivenPWithoutQ) {
    const FFC_NAMED_GROUP *g = kvrl_ffc_named_group_by_name("dh_1024_160");
    using Run = int (*)(KVRL_LIB_CTX *, FFC_PARAMS *, int, int, size_t, size_t, int *, BN_GENCB *) noexcept;
    const Run runs[] = {kvrl_ffc_fips186_4_run, kvrl_ffc_fips186_2_run};
    for (const Run run : runs) {
        Params prm;
        kvrl_ffc_params_set0_numbers(&prm.v, dup_bn(g->p).release(), nullptr, dup_bn(g->g).release());
        prm.v.flags = FFC_FLAG_VALIDATE_G;
        int res = 0;
        EXPECT_EQ(FFC_STATUS_FAILED, run(nullptr, &prm.v, FFC_RUN_VERIFY, FFC_KIND_DSA, 1024, 160, &res, nullptr));
        EXPECT_EQ(res, FFC_FAULT_P_Q_UNPAIRED);
    }
}

// Regenerating p and q by the old method without a recorded seed, or with
// a negative counter (no p can be found within it), is refused before any
// attempt: that method would go on with random seeds, without end for the
// negative counter (the callback here stops it after a few attempts).
TEST_F(FfcGen, Fips186_2VerificationNeedsSeedAndCounter) {
    const struct {
        bool seed;
        int pcounter;
    } rows[] = {{false, 5}, {true, -1}};
    for (const auto &r : rows) {
        Params prm;
        if (r.seed) {
            prm.seed(Bytes(20, 1), r.pcounter);
        } else {
            prm.v.pcounter = r.pcounter;
        }
        prm.v.flags = 0;
        struct Stop {
            BN_GENCB cb;
            int attempts = 0;
        } stop;
        BN_GENCB_set(
            &stop.cb,
            [](int a, int, BN_GENCB *g) {
                auto *self = static_cast<Stop *>(BN_GENCB_get_arg(g));
                return a == 0 && ++self->attempts > 3 ? 0 : 1;
            },
            &stop);
        int res = 0;
        EXPECT_EQ(FFC_STATUS_FAILED,
                  kvrl_ffc_fips186_2_run(nullptr, &prm.v, FFC_RUN_VERIFY, FFC_KIND_DSA, 512, 160, &res, &stop.cb));
        EXPECT_EQ(res, FFC_FAULT_NO_SEED_OR_COUNTER) << r.seed;
        EXPECT_EQ(stop.attempts, 0) << r.seed;
    }
}

// FIPS 186-2 at the smallest size: generation, verification of what was
// made, and a verification whose seed gives no prime q, which draws random
// seeds of its own and fails on the counter or p found.
TEST_F(FfcGen, Fips186_2GenerateAndVerify) {
    Params prm;
    Progress progress;
    int res = 0;
    ASSERT_EQ(1, kvrl_ffc_fips186_2_make(nullptr, &prm.v, FFC_KIND_DSA, 512, 160, &res, &progress.cb)) << res;
    EXPECT_EQ(bits(prm.v.p), 512u);
    EXPECT_EQ(bits(prm.v.q), 160u);
    EXPECT_NE(prm.v.flags & FFC_FLAG_VALIDATE_LEGACY, 0u);
    EXPECT_EQ(prm.v.seedlen, 20u);
    EXPECT_GE(prm.v.pcounter, 0);
    EXPECT_GE(prm.v.h, 2);
    ASSERT_FALSE(progress.events.empty());
    EXPECT_EQ(progress.events.front(), std::make_pair(0, 0));
    EXPECT_EQ(progress.events.back(), std::make_pair(3, 1));
    EXPECT_EQ(progress.count(2), 2);  // q found, p found
    // What was made verifies, g included (unverifiable: status 2).
    EXPECT_EQ(FFC_STATUS_G_UNVERIFIED, kvrl_ffc_fips186_2_check(nullptr, &prm.v, FFC_KIND_DSA, &res, nullptr)) << res;
    EXPECT_EQ(FFC_STATUS_G_UNVERIFIED, kvrl_ffc_params_full_validate(nullptr, &prm.v, FFC_KIND_DSA, &res));
    // Another counter, another p.
    Params other;
    ASSERT_EQ(1, kvrl_ffc_params_duplicate_into(&other.v, &prm.v));
    other.v.pcounter = prm.v.pcounter + 1;
    EXPECT_EQ(0, kvrl_ffc_fips186_2_check(nullptr, &other.v, FFC_KIND_DSA, &res, nullptr));
    EXPECT_NE(res & (FFC_FAULT_COUNTER_DIFFERS | FFC_FAULT_P_NOT_PRIME | FFC_FAULT_P_DIFFERS), 0) << res;
    // A seed with a composite q: further attempts on random seeds, then a
    // mismatch (the largest counter, so that some p is found), never
    // Q_NOT_PRIME; the record as it was.
    ASSERT_EQ(1, kvrl_ffc_params_store_seed(&other.v, Bytes(20, 1).data(), 20));
    other.v.pcounter = 4 * 512 - 1;
    Progress retried;
    EXPECT_EQ(0, kvrl_ffc_fips186_2_check(nullptr, &other.v, FFC_KIND_DSA, &res, &retried.cb));
    EXPECT_TRUE(res == FFC_FAULT_COUNTER_DIFFERS || res == FFC_FAULT_P_DIFFERS) << res;
    EXPECT_GE(retried.count(0), 2);
    EXPECT_EQ(BN_cmp(other.v.p, prm.v.p), 0);
    EXPECT_EQ(other.v.pcounter, 4 * 512 - 1);
    // g alone for a given p and q: no seed was used, none is recorded.
    Params gonly;
    kvrl_ffc_params_set0_numbers(&gonly.v, BN_dup(prm.v.p), BN_dup(prm.v.q), nullptr);
    ASSERT_EQ(1, kvrl_ffc_fips186_2_make(nullptr, &gonly.v, FFC_KIND_DSA, 512, 160, &res, nullptr)) << res;
    EXPECT_EQ(gonly.v.seed, nullptr);
    EXPECT_EQ(gonly.v.seedlen, 0u);
    EXPECT_EQ(BN_cmp(gonly.v.g, prm.v.g), 0);  // from the same first h
    // The refusals of the old method.
    Params small;
    EXPECT_EQ(0, kvrl_ffc_fips186_2_make(nullptr, &small.v, FFC_KIND_DSA, 256, 160, &res, nullptr));
    EXPECT_EQ(res, FFC_FAULT_L_N_REFUSED);
    EXPECT_EQ(0, kvrl_ffc_fips186_2_make(nullptr, &small.v, FFC_KIND_DSA, 512, 128, &res, nullptr));
    EXPECT_EQ(res, FFC_FAULT_BAD_Q_SIZE);
    EXPECT_EQ(0, kvrl_ffc_fips186_2_check(nullptr, &small.v, FFC_KIND_DSA, &res, nullptr));
    EXPECT_EQ(res, FFC_FAULT_P_Q_UNPAIRED);
    ERR_clear_all();
}

// FIPS 186-4 generation at (1024, 160): the record verifies completely, and
// a canonical g is made when an index is asked for.
TEST_F(FfcGen, Fips186_4GenerateAndVerify) {
    Params prm;
    prm.v.gindex = 1;
    int res = 0;
    ASSERT_EQ(FFC_STATUS_OK, kvrl_ffc_fips186_4_make(nullptr, &prm.v, FFC_KIND_DSA, 1024, 160, &res, nullptr)) << res;
    EXPECT_EQ(bits(prm.v.p), 1024u);
    EXPECT_EQ(bits(prm.v.q), 160u);
    EXPECT_EQ(prm.v.seedlen, 20u);
    EXPECT_EQ(FFC_STATUS_OK, kvrl_ffc_params_full_validate(nullptr, &prm.v, FFC_KIND_DSA, &res)) << res;
    // Only one of p and q: refused.
    Params half;
    half.numbers("17", "", "");
    EXPECT_EQ(0, kvrl_ffc_fips186_4_make(nullptr, &half.v, FFC_KIND_DSA, 1024, 160, &res, nullptr));
    EXPECT_EQ(res, FFC_FAULT_P_Q_UNPAIRED);
    ERR_clear_all();
}

TEST_F(FfcGen, SimpleAndFullValidation) {
    const FFC_NAMED_GROUP *g = kvrl_ffc_named_group_by_name("dh_1024_160");
    Params prm;
    ASSERT_EQ(1, kvrl_ffc_named_group_apply(&prm.v, g));
    int res = 0;
    EXPECT_EQ(1, kvrl_ffc_params_simple_validate(nullptr, &prm.v, FFC_KIND_DH, &res));
    EXPECT_EQ(1, kvrl_ffc_params_full_validate(nullptr, &prm.v, FFC_KIND_DH, &res));
    expect_no_error();
    // g = 1: not a generator.
    Params bad;
    ASSERT_EQ(1, kvrl_ffc_params_duplicate_into(&bad.v, &prm.v));
    kvrl_ffc_params_set0_numbers(&bad.v, nullptr, nullptr, word_bn(1).release());
    EXPECT_EQ(0, kvrl_ffc_params_simple_validate(nullptr, &bad.v, FFC_KIND_DH, &res));
    EXPECT_NE(res & FFC_FAULT_BAD_GENERATOR, 0);
    expect_reason(ERR_LIB_DH, DH_R_NOT_SUITABLE_GENERATOR);
    EXPECT_EQ(0, kvrl_ffc_params_simple_validate(nullptr, &bad.v, FFC_KIND_DH, nullptr));
    ERR_clear_all();
    // q replaced by 3q: g still has g^(3q) = 1 and (1024, 162) is a DSA
    // pair, so the simple validation passes and the full one (no seed)
    // finds q composite.
    Params comp;
    ASSERT_EQ(1, kvrl_ffc_params_duplicate_into(&comp.v, &prm.v));
    Bn q3 = dup_bn(g->q);
    ASSERT_TRUE(BN_mul_word(q3.get(), 3));
    kvrl_ffc_params_set0_numbers(&comp.v, nullptr, q3.release(), nullptr);
    ASSERT_EQ(1, kvrl_ffc_params_store_digest(&comp.v, "SHA512", nullptr));
    EXPECT_EQ(1, kvrl_ffc_params_simple_validate(nullptr, &comp.v, FFC_KIND_DSA, &res));
    EXPECT_EQ(0, kvrl_ffc_params_full_validate(nullptr, &comp.v, FFC_KIND_DSA, &res));
    expect_reason(ERR_LIB_DSA, DSA_R_Q_NOT_PRIME);
}

TEST_F(FfcGen, PrivateValues) {
    const FFC_NAMED_GROUP *g = kvrl_ffc_named_group_by_name("ffdhe2048");
    Params prm;
    ASSERT_EQ(1, kvrl_ffc_named_group_apply(&prm.v, g));
    Bn priv(BN_new());
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(1, kvrl_ffc_draw_private_value(ctx_.get(), &prm.v, 225, 112, priv.get()));
        EXPECT_LE(BN_num_bits(priv.get()), 225);
        EXPECT_FALSE(BN_is_zero(priv.get()));
        EXPECT_NE(BN_get_flags(priv.get(), BN_FLG_CONSTTIME), 0);
    }
    // N = 0: the key length, else twice the strength.
    prm.v.keylength = 0;
    ASSERT_EQ(1, kvrl_ffc_draw_private_value(ctx_.get(), &prm.v, 0, 112, priv.get()));
    EXPECT_LE(BN_num_bits(priv.get()), 224);
    EXPECT_EQ(0, kvrl_ffc_draw_private_value(ctx_.get(), &prm.v, 0, 0, priv.get()));
    EXPECT_EQ(0, kvrl_ffc_draw_private_value(ctx_.get(), &prm.v, 200, 112, priv.get()));   // below 2s
    EXPECT_EQ(0, kvrl_ffc_draw_private_value(ctx_.get(), &prm.v, 2048, 112, priv.get()));  // above bits(q)
    // The bound is q when 2^N is larger: values stay below q.
    Params small;
    small.numbers("", "0B", "");  // q = 11
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(1, kvrl_ffc_draw_private_value(ctx_.get(), &small.v, 4, 2, priv.get()));
        EXPECT_LT(BN_get_word(priv.get()), 11u);
        EXPECT_GE(BN_get_word(priv.get()), 1u);
    }
    int res = 0;
    const Bn eleven = word_bn(11);
    const struct {
        BN_ULONG v;
        int ok, res;
    } rows[] = {{0, 0, FFC_KEY_FAULT_PRIV_TOO_SMALL}, {1, 1, 0}, {10, 1, 0}, {11, 0, FFC_KEY_FAULT_PRIV_TOO_LARGE}};
    for (const auto &r : rows) {
        const Bn v = word_bn(r.v);
        EXPECT_EQ(r.ok, kvrl_ffc_private_value_check(eleven.get(), v.get(), &res)) << r.v;
        EXPECT_EQ(r.res, res) << r.v;
    }
    EXPECT_EQ(0, kvrl_ffc_private_value_check(nullptr, eleven.get(), &res));
    EXPECT_EQ(res, FFC_KEY_FAULT_MISSING_INPUT);
}

// A scripted random stream: the bytes of a counter run through a small
// mixing step, so that two draws from the same start see the same bytes.
uint64_t g_stream = 0;
extern "C" int scripted_random(KVRL_LIB_CTX *, int, unsigned char *buf, size_t len, unsigned int) {
    for (size_t i = 0; i < len; ++i) {
        uint64_t x = ++g_stream * 0x9E3779B97F4A7C15ull;
        x ^= x >> 29;
        buf[i] = static_cast<unsigned char>(x >> 32);
    }
    return 1;
}

// A private value is 1 + U for U drawn below 2^N exactly as
// BN_priv_rand_range_ex draws it, from the same random bytes (its N + 2
// bit draws, the rejected ones included), until it is below min(2^N, q).
TEST_F(FfcGen, PrivateValueIsTheRangeDrawPlusOne) {
    const FFC_NAMED_GROUP *g = kvrl_ffc_named_group_by_name("ffdhe2048");
    Params group, small;
    ASSERT_EQ(1, kvrl_ffc_named_group_apply(&group.v, g));
    small.numbers("", "0B", "");  // q = 11: 2^4 is above q, M = q
    const struct {
        const FFC_PARAMS *params;
        int N, s;
    } rows[] = {{&group.v, 224, 112}, {&group.v, 225, 112}, {&group.v, 230, 112},
                {&group.v, 256, 128}, {&group.v, 318, 112}, {&small.v, 4, 2}};
    kvrl_bn_set_sources(scripted_random, nullptr);
    for (const auto &r : rows) {
        for (uint64_t start = 1; start <= 16; ++start) {
            g_stream = start * 1000003;
            Bn priv(BN_new());
            ASSERT_EQ(1, kvrl_ffc_draw_private_value(ctx_.get(), r.params, r.N, r.s, priv.get())) << r.N;
            const uint64_t used = g_stream;
            g_stream = start * 1000003;
            Bn range(BN_new()), want(BN_new());
            ASSERT_TRUE(BN_set_bit(range.get(), r.N));
            const BIGNUM *m = BN_cmp(range.get(), r.params->q) < 0 ? range.get() : r.params->q;
            do {
                ASSERT_EQ(1, BN_priv_rand_range_ex(want.get(), range.get(), static_cast<unsigned>(r.s), ctx_.get()));
                ASSERT_TRUE(BN_add_word(want.get(), 1));
            } while (BN_cmp(want.get(), m) >= 0);
            EXPECT_EQ(BN_cmp(priv.get(), want.get()), 0) << r.N << " from " << start;
            EXPECT_EQ(g_stream, used) << r.N << " from " << start;
        }
    }
    kvrl_bn_set_sources(nullptr, nullptr);
}

TEST_F(FfcGen, PublicValues) {
    const FFC_NAMED_GROUP *g = kvrl_ffc_named_group_by_name("ffdhe2048");
    Params prm;
    ASSERT_EQ(1, kvrl_ffc_named_group_apply(&prm.v, g));
    Bn pm1 = dup_bn(g->p), p = dup_bn(g->p);
    ASSERT_TRUE(BN_sub_word(pm1.get(), 1));
    Bn pm2 = dup_bn(pm1.get());
    ASSERT_TRUE(BN_sub_word(pm2.get(), 1));
    // 3 is not a quadratic residue modulo a safe prime p = 23 mod 24... it
    // need not be; 4 = 2^2 always is in the subgroup of order q.
    const struct {
        const BIGNUM *v;
        int range, full;
    } rows[] = {{word_bn(0).release(), FFC_KEY_FAULT_PUB_TOO_SMALL, FFC_KEY_FAULT_PUB_TOO_SMALL},
                {word_bn(1).release(), FFC_KEY_FAULT_PUB_TOO_SMALL, FFC_KEY_FAULT_PUB_TOO_SMALL},
                {word_bn(4).release(), 0, 0},
                {pm2.get(), 0, FFC_KEY_FAULT_PUB_NOT_IN_GROUP},
                {pm1.get(), FFC_KEY_FAULT_PUB_TOO_LARGE, FFC_KEY_FAULT_PUB_TOO_LARGE},
                {p.get(), FFC_KEY_FAULT_PUB_TOO_LARGE, FFC_KEY_FAULT_PUB_TOO_LARGE}};
    int res = 0;
    for (const auto &r : rows) {
        EXPECT_EQ(1, kvrl_ffc_public_value_range_check(&prm.v, r.v, &res));
        EXPECT_EQ(res, r.range) << bn_hex(r.v).substr(0, 8);
        EXPECT_EQ(1, kvrl_ffc_public_value_check(&prm.v, r.v, &res));
        EXPECT_EQ(res, r.full) << bn_hex(r.v).substr(0, 8);
    }
    for (int i = 0; i < 3; ++i) {
        BN_free(const_cast<BIGNUM *>(rows[i].v));
    }
    EXPECT_EQ(1, kvrl_ffc_public_value_range_check(&prm.v, nullptr, &res));
    EXPECT_EQ(res, FFC_KEY_FAULT_MISSING_INPUT);
}

}  // namespace
