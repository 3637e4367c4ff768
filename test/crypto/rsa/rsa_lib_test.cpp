// The key record: creation, references, the key method, the setters and
// getters, the security strength of modulus sizes and the flags.
#include "test/crypto/rsa/rsa_test_util.h"

namespace rsa_test {
namespace {

class RsaLib : public RsaTest {};

// Strength in bits: the canonical sizes from the table, the others from the
// formula of FIPS 140-2 IG 7.5 (values of SP 800-56B rev. 2 appendix D for
// the sizes it lists), capped at 192 up to 7680 bits and 256 up to 15360.
TEST_F(RsaLib, SecurityBitsOfModulusSizes) {
    const struct {
        int bits;
        int strength;
    } rows[] = {{2048, 112},   {3072, 128},    {4096, 152},    {6144, 176},     {7680, 192}, {8192, 200},  {15360, 256},
                {512, 56},     {1024, 80},     {7000, 192},    {7679, 192},     {7681, 200}, {15359, 256}, {15361, 264},
                {100000, 560}, {687736, 1192}, {687737, 1200}, {1000000, 1200}, {7, 0},      {0, 0}};
    for (auto r : rows) {
        EXPECT_EQ(kvrl_modulus_security_bits(r.bits), r.strength) << r.bits;
    }
}

TEST_F(RsaLib, MaxPrimeCountBySize) {
    const struct {
        int bits, primes;
    } rows[] = {{512, 2}, {1023, 2}, {1024, 3}, {4095, 3}, {4096, 4}, {8191, 4}, {8192, 5}, {16384, 5}};
    for (auto r : rows) {
        EXPECT_EQ(kvrl_rsa_max_prime_count(r.bits), r.primes) << r.bits;
    }
}

TEST_F(RsaLib, NewKeyIsEmptyWithTheDefaultMethodAndItsFlags) {
    Key rsa(RSA_create());
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(RSA_get_key_method(rsa.get()), RSA_builtin_key_method());
    EXPECT_STREQ(RSA_get_key_method(rsa.get())->name, "Kovrel PKCS#1 RSA");
    // The method's own flag is left out; its init sets the two caches.
    EXPECT_EQ(RSA_check_flag_bits(rsa.get(), 0xFFFFFFFF), KVRL_RSA_FLAG_CACHE_PUBLIC | KVRL_RSA_FLAG_CACHE_PRIVATE);
    EXPECT_EQ(RSA_get_method_flags(rsa.get()), KVRL_RSA_FLAG_METHOD_ONLY);
    EXPECT_EQ(RSA_get_method_flags(nullptr), 0u);
    EXPECT_EQ(RSA_get_key_version(rsa.get()), 0);
    EXPECT_EQ(RSA_get0_modulus(rsa.get()), nullptr);
    EXPECT_EQ(RSA_get_extra_prime_count(rsa.get()), 0);
    EXPECT_EQ(RSA_create_for_engine(reinterpret_cast<void *>(1)), nullptr);
    Key plain(RSA_create_for_engine(nullptr));
    EXPECT_NE(plain, nullptr);
    Key in_ctx(kvrl_rsa_new_for_libctx(nullptr));
    ASSERT_NE(in_ctx, nullptr);
    EXPECT_EQ(kvrl_rsa_libctx(in_ctx.get()), nullptr);
}

TEST_F(RsaLib, ReferencesCountUpAndDown) {
    RSA *rsa = RSA_create();
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(RSA_add_ref(rsa), 1);
    RSA_release(rsa);  // 2 -> 1
    EXPECT_EQ(rsa->references.load(), 1);
    RSA_release(rsa);  // freed
    RSA_release(nullptr);
}

// Setters replace what they are given and keep the rest; a required value
// neither given nor held refuses the call without a change.
TEST_F(RsaLib, SettersReplaceAndRequire) {
    Key rsa(RSA_create());
    Bn refused_e = bn("03");  // a refused call takes nothing
    EXPECT_EQ(RSA_set0_key_parts(rsa.get(), nullptr, refused_e.get(), nullptr), 0);
    EXPECT_EQ(RSA_get0_public_exponent(rsa.get()), nullptr);
    BIGNUM *n = bn("C5").release(), *e = bn("03").release();
    ASSERT_EQ(RSA_set0_key_parts(rsa.get(), n, e, nullptr), 1);
    EXPECT_EQ(RSA_get0_private_exponent(rsa.get()), nullptr);
    BIGNUM *d = bn("5B").release();
    ASSERT_EQ(RSA_set0_key_parts(rsa.get(), nullptr, nullptr, d), 1);
    const BIGNUM *gn, *ge, *gd;
    RSA_get0_key_parts(rsa.get(), &gn, &ge, &gd);
    EXPECT_EQ(gn, n);
    EXPECT_EQ(ge, e);
    EXPECT_EQ(gd, d);
    EXPECT_NE(BN_get_flags(d, BN_FLG_CONSTTIME), 0);  // private numbers are flagged
    EXPECT_EQ(BN_get_flags(n, BN_FLG_CONSTTIME), 0);
    // The same pointer again is not freed under the key.
    EXPECT_EQ(RSA_set0_key_parts(rsa.get(), n, nullptr, nullptr), 1);
    EXPECT_EQ(RSA_get0_modulus(rsa.get()), n);

    Bn refused_p = bn("0B");
    EXPECT_EQ(RSA_set0_prime_factors(rsa.get(), refused_p.get(), nullptr), 0);
    ERR_clear_all();
    BIGNUM *p = bn("0B").release(), *q = bn("07").release();
    ASSERT_EQ(RSA_set0_prime_factors(rsa.get(), p, q), 1);
    EXPECT_EQ(RSA_get0_prime_p(rsa.get()), p);
    EXPECT_EQ(RSA_get0_prime_q(rsa.get()), q);
    Bn refused_dq = bn("01"), refused_qi = bn("02");
    EXPECT_EQ(RSA_set0_crt_values(rsa.get(), nullptr, refused_dq.get(), refused_qi.get()), 0);
    BIGNUM *dp = bn("01").release(), *dq = bn("03").release(), *qi = bn("08").release();
    ASSERT_EQ(RSA_set0_crt_values(rsa.get(), dp, dq, qi), 1);
    const BIGNUM *a, *b, *c;
    RSA_get0_crt_values(rsa.get(), &a, &b, &c);
    EXPECT_EQ(a, dp);
    EXPECT_EQ(b, dq);
    EXPECT_EQ(c, qi);
    EXPECT_EQ(RSA_get0_exponent_dp(rsa.get()), dp);
    EXPECT_EQ(RSA_get0_exponent_dq(rsa.get()), dq);
    EXPECT_EQ(RSA_get0_coefficient_qinv(rsa.get()), qi);
    for (const BIGNUM *x : {p, q, dp, dq, qi}) {
        EXPECT_NE(BN_get_flags(x, BN_FLG_CONSTTIME), 0);
    }
}

// The number the refused setters of the test above were handed stays the
// caller's: freed here, it shows no double free under the sanitizer.
TEST_F(RsaLib, RefusedSettersLeaveTheCallerOwning) {
    Key rsa(RSA_create());
    Bn e = bn("03");
    EXPECT_EQ(RSA_set0_key_parts(rsa.get(), nullptr, e.get(), nullptr), 0);
    Bn p = bn("0B");
    EXPECT_EQ(RSA_set0_prime_factors(rsa.get(), p.get(), nullptr), 0);
}

// Extra primes: every array element is needed, the caller keeps its
// numbers when the call fails, and a good set makes the key multi-prime
// with the products of the primes before each one.
TEST_F(RsaLib, ExtraPrimes) {
    // n = 3 * 5 * 7 * 11 * 13 with p = 3, q = 5.
    Key rsa = key_of(Parts{"3BAB", "0B", "", "03", "05", "", "", ""});
    Bn r1 = bn("07"), r2 = bn("0B"), r3 = bn("0D");
    Bn d1 = bn("01"), d2 = bn("03"), d3 = bn("05");
    Bn t1 = bn("01"), t3 = bn("02");
    BIGNUM *primes[] = {r1.get(), r2.get(), r3.get()};
    BIGNUM *exps[] = {d1.get(), d2.get(), d3.get()};
    BIGNUM *bad_coeffs[] = {t1.get(), nullptr, t3.get()};
    EXPECT_EQ(RSA_set0_extra_primes(rsa.get(), primes, exps, bad_coeffs, 3), 0);
    EXPECT_EQ(RSA_set0_extra_primes(rsa.get(), primes, exps, bad_coeffs, 0), 0);
    EXPECT_EQ(RSA_set0_extra_primes(rsa.get(), nullptr, exps, bad_coeffs, 3), 0);
    EXPECT_EQ(RSA_get_extra_prime_count(rsa.get()), 0);
    EXPECT_EQ(RSA_get_key_version(rsa.get()), 0);

    Bn t2 = bn("04");
    BIGNUM *coeffs[] = {t1.get(), t2.get(), t3.get()};
    ASSERT_EQ(RSA_set0_extra_primes(rsa.get(), primes, exps, coeffs, 3), 1);
    for (Bn *b : {&r1, &r2, &r3, &d1, &d2, &d3, &t1, &t2, &t3}) {
        (void)b->release();  // the key owns them now
    }
    EXPECT_EQ(RSA_get_key_version(rsa.get()), 1);
    EXPECT_EQ(RSA_get_extra_prime_count(rsa.get()), 3);
    const BIGNUM *got[3], *gd[3], *gt[3];
    ASSERT_EQ(RSA_get0_extra_primes(rsa.get(), got), 1);
    ASSERT_EQ(RSA_get0_extra_prime_crt_values(rsa.get(), gd, gt), 1);
    EXPECT_EQ(got[1], primes[1]);
    EXPECT_EQ(gd[2], exps[2]);
    EXPECT_EQ(gt[0], coeffs[0]);
    // pp: 3*5, 3*5*7, 3*5*7*11
    const char *products[] = {"0f", "69", "0483"};
    for (int i = 0; i < 3; ++i) {
        auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, i));
        EXPECT_EQ(hex_of(bytes_of(info->pp)), products[i]) << i;
        EXPECT_NE(BN_get_flags(info->r, BN_FLG_CONSTTIME), 0);
    }
    // Three primes of a 14-bit modulus are more than its size allows.
    EXPECT_EQ(RSA_get_security_strength(rsa.get()), 0);
}

TEST_F(RsaLib, SecurityStrengthOfMultiPrimeKeys) {
    // Only the sizes count: a version-1 key of 1000 bits with one extra
    // prime has none, at 1024 bits it has 80.
    for (auto [bits, want] : {std::pair{1000, 0}, std::pair{1024, 80}}) {
        Key rsa(RSA_create());
        Bn n(BN_new());
        ASSERT_EQ(BN_set_bit(n.get(), bits - 1), 1);
        ASSERT_EQ(RSA_set0_key_parts(rsa.get(), n.release(), bn("03").release(), nullptr), 1);
        ASSERT_EQ(RSA_set0_prime_factors(rsa.get(), bn("03").release(), bn("05").release()), 1);
        BIGNUM *r[] = {bn("07").release()}, *d[] = {bn("01").release()}, *t[] = {bn("01").release()};
        ASSERT_EQ(RSA_set0_extra_primes(rsa.get(), r, d, t, 1), 1);
        EXPECT_EQ(RSA_get_security_strength(rsa.get()), want) << bits;
    }
    Key two(RSA_create());
    Bn n(BN_new());
    ASSERT_EQ(BN_set_bit(n.get(), 2047), 1);
    ASSERT_EQ(RSA_set0_key_parts(two.get(), n.release(), bn("03").release(), nullptr), 1);
    EXPECT_EQ(RSA_get_security_strength(two.get()), 112);
    EXPECT_EQ(RSA_get_modulus_bits(two.get()), 2048);
    EXPECT_EQ(RSA_get_modulus_bytes(two.get()), 256);
}

KOVREL_SK *list_of(std::initializer_list<const char *> hexes) {
    KOVREL_SK *sk = KOVREL_sk_create();
    for (const char *h : hexes) {
        KOVREL_sk_append(sk, h == nullptr ? nullptr : bn(h).release());
    }
    return sk;
}

void free_list(KOVREL_SK *sk) {
    KOVREL_sk_release_all(sk, [](void *b) { BN_clear_free(static_cast<BIGNUM *>(b)); });
}

// The factor lists in and out: p, q, r3... / dmp1, dmq1, d3... / iqmp, t3....
TEST_F(RsaLib, AllFactorsInAndOut) {
    Key rsa = key_of(Parts{"3BAB", "0B", "", "", "", "", "", ""});
    KOVREL_SK *primes = list_of({"03", "05", "07", "0B"});
    KOVREL_SK *exps = list_of({"01", "03", "05", "07"});
    KOVREL_SK *coeffs = list_of({"02", "01", "02"});
    ASSERT_EQ(kvrl_rsa_set0_all_factors(rsa.get(), primes, exps, coeffs), 1);
    EXPECT_EQ(KOVREL_sk_count(primes), 0);  // every number moved into the key
    EXPECT_EQ(KOVREL_sk_count(exps), 0);
    EXPECT_EQ(KOVREL_sk_count(coeffs), 0);
    free_list(primes);
    free_list(exps);
    free_list(coeffs);
    EXPECT_EQ(RSA_get_key_version(rsa.get()), 1);
    EXPECT_EQ(RSA_get_extra_prime_count(rsa.get()), 2);

    KOVREL_SK *p = KOVREL_sk_create(), *e = KOVREL_sk_create(), *c = KOVREL_sk_create();
    ASSERT_EQ(kvrl_rsa_collect_all_factors(rsa.get(), p, e, c), 1);
    auto hexes = [](KOVREL_SK *sk) {
        std::vector<std::string> out;
        for (int i = 0; i < KOVREL_sk_count(sk); ++i) {
            out.push_back(hex_of(bytes_of(static_cast<BIGNUM *>(KOVREL_sk_get(sk, i)))));
        }
        return out;
    };
    EXPECT_EQ(hexes(p), (std::vector<std::string>{"03", "05", "07", "0b"}));
    EXPECT_EQ(hexes(e), (std::vector<std::string>{"01", "03", "05", "07"}));
    EXPECT_EQ(hexes(c), (std::vector<std::string>{"02", "01", "02"}));
    for (KOVREL_SK *sk : {p, e, c}) {
        KOVREL_sk_release(sk);  // borrowed numbers
    }
    EXPECT_EQ(kvrl_rsa_check_factor_set(rsa.get()), 1);

    // A public key collects nothing.
    Key pub = key_of(Parts{"3BAB", "0B", "", "", "", "", "", ""});
    KOVREL_SK *none = KOVREL_sk_create();
    EXPECT_EQ(kvrl_rsa_collect_all_factors(pub.get(), none, none, none), 1);
    EXPECT_EQ(KOVREL_sk_count(none), 0);
    KOVREL_sk_release(none);
    EXPECT_EQ(kvrl_rsa_collect_all_factors(nullptr, none, none, none), 0);

    // Fewer than two primes, or a missing list, refuses.
    KOVREL_SK *one = list_of({"03"});
    EXPECT_EQ(kvrl_rsa_set0_all_factors(pub.get(), one, one, one), 0);
    EXPECT_EQ(kvrl_rsa_set0_all_factors(pub.get(), nullptr, one, one), 0);
    free_list(one);
}

// A prime bigger than n fails the size check of every factor.
TEST_F(RsaLib, FactorSetLargerThanModulus) {
    Key rsa = key_of(Parts{"0F", "03", "05", "0103", "05", "01", "01", "01"});
    EXPECT_EQ(kvrl_rsa_check_factor_set(rsa.get()), 0);
    Key big_d = key_of(Parts{"0F", "03", "0105", "03", "05", "01", "01", "01"});
    EXPECT_EQ(kvrl_rsa_check_factor_set(big_d.get()), 0);
}

// A removed list entry: a missing extra coefficient fails the call and
// leaves the extra numbers with the caller.
TEST_F(RsaLib, AllFactorsWithAMissingExtraNumber) {
    Key rsa = key_of(Parts{"3BAB", "0B", "", "", "", "", "", ""});
    KOVREL_SK *primes = list_of({"03", "05", "07"});
    KOVREL_SK *exps = list_of({"01", "03", "05"});
    KOVREL_SK *coeffs = list_of({"02", nullptr});
    EXPECT_EQ(kvrl_rsa_set0_all_factors(rsa.get(), primes, exps, coeffs), 0);
    // p, q and the CRT values went in; the third prime stayed.
    EXPECT_NE(RSA_get0_prime_p(rsa.get()), nullptr);
    EXPECT_EQ(KOVREL_sk_count(primes), 1);
    EXPECT_EQ(RSA_get_extra_prime_count(rsa.get()), 0);
    free_list(primes);
    free_list(exps);
    free_list(coeffs);
}

TEST_F(RsaLib, FlagsAndBlinding) {
    Key rsa(RSA_create());
    RSA_add_flags(rsa.get(), KVRL_RSA_FLAG_TYPE_PSS);
    EXPECT_EQ(RSA_check_flag_bits(rsa.get(), KVRL_RSA_FLAG_TYPE_MASK), KVRL_RSA_FLAG_TYPE_PSS);
    RSA_remove_flags(rsa.get(), KVRL_RSA_FLAG_TYPE_MASK);
    EXPECT_EQ(RSA_check_flag_bits(rsa.get(), KVRL_RSA_FLAG_TYPE_MASK), KVRL_RSA_FLAG_TYPE_RSA);
    RSA_disable_blinding(rsa.get());
    EXPECT_EQ(RSA_check_flag_bits(rsa.get(), KVRL_RSA_FLAG_BLINDING | KVRL_RSA_FLAG_NO_BLINDING),
              KVRL_RSA_FLAG_NO_BLINDING);
    EXPECT_EQ(RSA_enable_blinding(rsa.get()), 1);
    EXPECT_EQ(RSA_check_flag_bits(rsa.get(), KVRL_RSA_FLAG_BLINDING | KVRL_RSA_FLAG_NO_BLINDING),
              KVRL_RSA_FLAG_BLINDING);
}

TEST_F(RsaLib, PssDataOfTheKey) {
    Key rsa(RSA_create());
    RSA_PSS_RESTRICTIONS *r = kvrl_rsa_get0_pss_restrictions(rsa.get());
    EXPECT_EQ(kvrl_rsa_pss_restrictions_is_default(r), 1);  // all zero: none
    EXPECT_EQ(kvrl_rsa_get0_legacy_pss_params(rsa.get()), nullptr);
    RSA_PSS_PARAMS *params = RSA_PSS_PARAMS_create();
    EXPECT_EQ(kvrl_rsa_set0_legacy_pss_params(rsa.get(), params), 1);
    EXPECT_EQ(kvrl_rsa_get0_legacy_pss_params(rsa.get()), params);
    EXPECT_EQ(kvrl_rsa_set0_legacy_pss_params(rsa.get(), RSA_PSS_PARAMS_create()), 1);  // the old ones freed
}

// Extra data slots of the RSA class.
TEST_F(RsaLib, ExtraData) {
    const int idx = CRYPTO_ex_data_new_index(CRYPTO_EX_INDEX_RSA, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GT(idx, 0);
    Key rsa(RSA_create());
    int value = 0;
    EXPECT_EQ(RSA_set_extra_data(rsa.get(), idx, &value), 1);
    EXPECT_EQ(RSA_get_extra_data(rsa.get(), idx), &value);
}

// A method whose init fails: a new key fails with "init fail"; switching
// an existing key to it still succeeds (the method is installed, finished
// again when the key goes).
struct CountingMethod {
    static inline int inits = 0, finishes = 0, init_result = 1;
    static int init(RSA *) {
        ++inits;
        return init_result;
    }
    static int finish(RSA *) {
        ++finishes;
        return 1;
    }
};

TEST_F(RsaLib, MethodHooksAndDefault) {
    RSA_KEY_METHOD meth = *RSA_builtin_key_method();
    meth.name = "counting";
    meth.init = CountingMethod::init;
    meth.finish = CountingMethod::finish;
    CountingMethod::inits = CountingMethod::finishes = 0;
    Key rsa(RSA_create());
    CountingMethod::init_result = 1;
    EXPECT_EQ(RSA_set_key_method(rsa.get(), &meth), 1);
    EXPECT_EQ(CountingMethod::inits, 1);
    CountingMethod::init_result = 0;
    EXPECT_EQ(RSA_set_key_method(rsa.get(), &meth), 1);  // the old method finished; the failed init is not reported
    EXPECT_EQ(CountingMethod::finishes, 1);
    EXPECT_EQ(RSA_get_key_method(rsa.get()), &meth);
    rsa.reset();
    EXPECT_EQ(CountingMethod::finishes, 2);

    RSA_set_default_key_method(&meth);
    EXPECT_EQ(RSA_get_default_key_method(), &meth);
    EXPECT_EQ(RSA_create(), nullptr);
    expect_error(ERR_LIB_RSA, ERR_R_INIT_FAIL);
    EXPECT_EQ(CountingMethod::finishes, 3);  // the half-made key was released
    RSA_set_default_key_method(nullptr);
    EXPECT_EQ(RSA_get_default_key_method(), RSA_builtin_key_method());
    EXPECT_EQ(RSA_null_key_method(), nullptr);
    // A key may be left without any method: there is no hook to run then.
    CountingMethod::init_result = 1;
    Key bare(RSA_create());
    EXPECT_EQ(RSA_set_key_method(bare.get(), &meth), 1);
    EXPECT_EQ(RSA_set_key_method(bare.get(), RSA_null_key_method()), 1);
    EXPECT_EQ(CountingMethod::finishes, 4);
    EXPECT_EQ(RSA_get_key_method(bare.get()), nullptr);
    EXPECT_EQ(RSA_get_method_flags(bare.get()), 0u);
    EXPECT_EQ(RSA_set_key_method(bare.get(), RSA_builtin_key_method()), 1);
    EXPECT_EQ(RSA_get_key_method(bare.get()), RSA_builtin_key_method());
}

}  // namespace
}  // namespace rsa_test
