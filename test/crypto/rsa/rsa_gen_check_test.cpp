// Key generation (the multi-prime generator and SP 800-56B with FIPS 186-5
// primes), the derivation of the private values from p and q against the
// NIST ACVP RSA-KeyGen-FIPS186-5 vectors, and the key checks.  Keys are
// generated small and few: prime searches are where the test time goes
// under an emulator.
#include "test/crypto/rsa/rsa_test_util.h"

#include <kovrel/objects.h>

#include <set>
#include <string>
#include <vector>

namespace rsa_test {
namespace {

class RsaGen : public RsaTest {
  protected:
    // The events a generation reports: (event, argument).
    struct Events {
        std::vector<std::pair<int, int>> seen;
        static int record(int a, int b, BN_GENCB *cb) {
            static_cast<Events *>(BN_GENCB_get_arg(cb))->seen.emplace_back(a, b);
            return 1;
        }
        bool accepted(int index) const {
            for (auto [a, b] : seen) {
                if (a == 3 && b == index) {
                    return true;
                }
            }
            return false;
        }
    };
};

// The function each of the oldest error records names; the queue is
// emptied.
std::vector<std::string> raising_functions() {
    std::vector<std::string> out;
    const char *func = nullptr;
    while (ERR_take_oldest_full(nullptr, nullptr, &func, nullptr, nullptr) != 0) {
        out.emplace_back(func != nullptr ? func : "");
    }
    return out;
}

// The generator's refusals, in its order of checks, each recorded under
// the generator.
TEST_F(RsaGen, RefusedArguments) {
    Key rsa(RSA_create());
    Bn e = bn("010001"), even = bn("010000"), one = bn("01");
    const struct {
        int bits, primes;
        const BIGNUM *e;
        int reason;
    } rows[] = {
        {511, 2, e.get(), RSA_R_KEY_SIZE_TOO_SMALL},
        {511, 9, nullptr, RSA_R_KEY_SIZE_TOO_SMALL},
        {1023, 3, e.get(), RSA_R_KEY_PRIME_NUM_INVALID},
        {1024, 1, e.get(), RSA_R_KEY_PRIME_NUM_INVALID},
        {1024, 2, even.get(), RSA_R_PUB_EXPONENT_OUT_OF_RANGE},
        {1024, 9, even.get(), RSA_R_PUB_EXPONENT_OUT_OF_RANGE},
        {1024, 2, nullptr, RSA_R_BAD_E_VALUE},
        {1024, 2, one.get(), RSA_R_PUB_EXPONENT_OUT_OF_RANGE},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(RSA_make_multiprime_key_default(rsa.get(), r.bits, r.primes, const_cast<BIGNUM *>(r.e), nullptr), 0);
        const kvrl_test::Raised err = kvrl_test::oldest_error();
        EXPECT_EQ(std::make_pair(err.lib, err.reason), std::make_pair(ERR_LIB_RSA, r.reason)) << r.bits;
        EXPECT_EQ(raising_functions(), std::vector<std::string>{"rsa_multiprime_keygen"}) << r.bits;
    }
    // SP 800-56B needs 2048 bits.
    Key small(RSA_create());
    EXPECT_EQ(kvrl_rsa_fips186_5_gen_prob_primes(small.get(), 1024, e.get(), nullptr, nullptr, 0, 0), 0);
    expect_error(ERR_LIB_RSA, RSA_R_KEY_SIZE_TOO_SMALL);
}

// The multi-prime generator: every prime kept is reported, p is the larger
// of the first two, n has exactly the bits asked for, and the key passes
// the full check.
TEST_F(RsaGen, MultiPrimeGenerator) {
    for (auto [bits, primes] : {std::pair{1024, 2}, std::pair{1024, 3}}) {
        Key rsa(RSA_create());
        Events ev;
        kvrl::Owned<BN_GENCB, BN_GENCB_free> cb(BN_GENCB_new());
        BN_GENCB_set(cb.get(), Events::record, &ev);
        ASSERT_EQ(RSA_make_multiprime_key(rsa.get(), bits, primes, bn("010001").get(), cb.get(), 0, 0), 1);
        EXPECT_EQ(RSA_get_modulus_bits(rsa.get()), bits);
        EXPECT_GT(BN_cmp(rsa->p, rsa->q), 0);
        EXPECT_EQ(RSA_get_extra_prime_count(rsa.get()), primes - 2);
        EXPECT_EQ(RSA_get_key_version(rsa.get()), primes > 2 ? 1 : 0);
        for (int i = 0; i < primes; ++i) {
            EXPECT_TRUE(ev.accepted(i)) << i;
        }
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 1);
        for (const BIGNUM *b : {rsa->d, rsa->p, rsa->q, rsa->dmp1, rsa->dmq1, rsa->iqmp}) {
            EXPECT_NE(BN_get_flags(b, BN_FLG_CONSTTIME), 0);
        }
        if (primes == 3) {
            auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, 0));
            Bn pq(BN_new());
            kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
            ASSERT_EQ(BN_mul(pq.get(), rsa->p, rsa->q, ctx.get()), 1);
            EXPECT_EQ(BN_cmp(info->pp, pq.get()), 0);
            EXPECT_EQ(RSA_get_security_strength(rsa.get()), 80);
        }
        // It works: a signature verifies.
        unsigned char sig[128];
        unsigned int len = 0;
        const Bytes h(32, 0x21);
        ASSERT_EQ(RSA_sign(NID_SHA256, h.data(), 32, sig, &len, rsa.get()), 1);
        EXPECT_EQ(RSA_verify_digest(NID_SHA256, h.data(), 32, sig, len, rsa.get()), 1);
        expect_no_error();
    }
}

// Two primes, 2048 bits and e = 65537 go to SP 800-56B (FIPS 186-5 primes
// and a pairwise test; the multi-prime generator's events do not appear);
// the key passes the SP 800-56B key-pair check of its strength.
TEST_F(RsaGen, Sp800_56bPath) {
    Key rsa(RSA_create());
    Events ev;
    kvrl::Owned<BN_GENCB, BN_GENCB_free> cb(BN_GENCB_new());
    BN_GENCB_set(cb.get(), Events::record, &ev);
    ASSERT_EQ(RSA_make_multiprime_key(rsa.get(), 2048, 2, nullptr, cb.get(), 0, 0), 1);
    EXPECT_FALSE(ev.accepted(1));  // the multi-prime generator reports its second prime
    EXPECT_EQ(hex_of(bytes_of(RSA_get0_public_exponent(rsa.get()))), "010001");
    EXPECT_EQ(RSA_get_modulus_bits(rsa.get()), 2048);
    EXPECT_GT(BN_cmp(rsa->p, rsa->q), 0);
    EXPECT_GT(BN_num_bits(rsa->d), 1024);
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_keypair(rsa.get(), nullptr, 112, 2048), 1);
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(rsa.get()), 1);
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_private(rsa.get()), 1);
    EXPECT_EQ(kvrl_rsa_check_pair(rsa.get()), 1);
    expect_no_error();
    // The wrong strength, a fixed e that is not the key's.
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_keypair(rsa.get(), nullptr, 128, 2048), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_STRENGTH);
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_keypair(rsa.get(), bn("03").get(), -1, 2048), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_REQUEST);
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_keypair(rsa.get(), nullptr, -1, 2046), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_KEYPAIR);
    // The exponent screen is odd and above 1: an even e is out of range, a
    // long odd one passes it and the pair then fails on d.
    struct {
        const char *e;
        int reason;
    } const exponents[] = {
        {"010000", RSA_R_PUB_EXPONENT_OUT_OF_RANGE},
        {"01", RSA_R_PUB_EXPONENT_OUT_OF_RANGE},
        {"010000000000000000000000000000000000000000000000000000000000000001", RSA_R_INVALID_KEYPAIR},
    };
    for (const auto &row : exponents) {
        SCOPED_TRACE(row.e);
        Key odd(RSA_private_key_copy(rsa.get()));
        BN_free(odd->e);
        odd->e = bn(row.e).release();
        EXPECT_EQ(kvrl_rsa_sp800_56b_check_keypair(odd.get(), nullptr, -1, 2048), 0);
        expect_error(ERR_LIB_RSA, row.reason);
    }
}

// A key method's own generators are called instead.
struct AppKeygen {
    static inline int two = 0, multi = 0;
    static int keygen(RSA *, int, BIGNUM *, BN_GENCB *) { return ++two, 7; }
    static int multi_keygen(RSA *, int, int, BIGNUM *, BN_GENCB *) { return ++multi, 8; }
};

TEST_F(RsaGen, MethodGenerators) {
    RSA_KEY_METHOD meth = *RSA_builtin_key_method();
    meth.rsa_keygen = AppKeygen::keygen;
    Key rsa(RSA_create());
    ASSERT_EQ(RSA_set_key_method(rsa.get(), &meth), 1);
    EXPECT_EQ(RSA_make_two_prime_key(rsa.get(), 2048, nullptr, nullptr), 7);
    EXPECT_EQ(RSA_make_multiprime_key(rsa.get(), 2048, 2, nullptr, nullptr, 0, 0), 7);
    EXPECT_EQ(RSA_make_multiprime_key(rsa.get(), 2048, 3, nullptr, nullptr, 0, 0), 0);
    meth.rsa_multi_prime_keygen = AppKeygen::multi_keygen;
    EXPECT_EQ(RSA_make_multiprime_key(rsa.get(), 2048, 3, nullptr, nullptr, 0, 0), 8);
    EXPECT_EQ(AppKeygen::two, 2);
    EXPECT_EQ(AppKeygen::multi, 1);
}

// ACVP RSA-KeyGen-FIPS186-5: from the set's p, q and e, the derivation
// gives its dmp1, dmq1 and iqmp; the first key of each 2048-bit group also
// passes the SP 800-56B checks (their prime tests are what costs).
TEST_F(RsaGen, AcvpKeyGenDerivation) {
    const Json doc = Json::parse_file(kvrl_test::vector_path("acvp/RSA-KeyGen-FIPS186-5/internalProjection.json"));
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    size_t checked = 0;
    for (const Json &g : doc["testGroups"].array()) {
        const int nbits = static_cast<int>(g["modulo"].integer());
        bool first = true;
        for (const Json &t : g["tests"].array()) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
            Key rsa(RSA_create());
            ASSERT_EQ(RSA_set0_prime_factors(rsa.get(), bn(t["p"].str()).release(), bn(t["q"].str()).release()), 1);
            Bn e = bn(t["e"].str());
            ASSERT_EQ(kvrl_rsa_sp800_56b_derive_from_pq(rsa.get(), nbits, e.get(), ctx.get()), 1);
            EXPECT_EQ(hex_of(bytes_of(rsa->n)), hex_of(hex(t["n"].str())));
            EXPECT_EQ(hex_of(bytes_of(rsa->dmp1)), hex_of(hex(t["dmp1"].str())));
            EXPECT_EQ(hex_of(bytes_of(rsa->dmq1)), hex_of(hex(t["dmq1"].str())));
            EXPECT_EQ(hex_of(bytes_of(rsa->iqmp)), hex_of(hex(t["iqmp"].str())));
            EXPECT_EQ(kvrl_rsa_sp800_56b_pairwise_test(rsa.get(), ctx.get()), 1);
            if (nbits == 2048 && first) {
                EXPECT_EQ(kvrl_rsa_sp800_56b_check_keypair(rsa.get(), e.get(), -1, nbits), 1);
                EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(rsa.get()), 1);
            }
            first = false;
            // Import from the primes alone (no e): n and d stay, the CRT
            // values are filled.
            Key imported(RSA_create());
            ASSERT_EQ(RSA_set0_key_parts(imported.get(), BN_dup(rsa->n), BN_dup(rsa->e), BN_dup(rsa->d)), 1);
            ASSERT_EQ(RSA_set0_prime_factors(imported.get(), BN_dup(rsa->p), BN_dup(rsa->q)), 1);
            ASSERT_EQ(kvrl_rsa_sp800_56b_derive_from_pq(imported.get(), nbits, nullptr, ctx.get()), 1);
            EXPECT_EQ(BN_cmp(imported->dmq1, rsa->dmq1), 0);
            EXPECT_EQ(BN_cmp(imported->iqmp, rsa->iqmp), 0);
            expect_no_error();
            ++checked;
        }
    }
    EXPECT_GT(checked, 10u);
}

TEST_F(RsaGen, StrengthAndPairwise) {
    EXPECT_EQ(kvrl_rsa_sp800_56b_validate_strength(2048, 112), 1);
    EXPECT_EQ(kvrl_rsa_sp800_56b_validate_strength(2048, -1), 1);
    EXPECT_EQ(kvrl_rsa_sp800_56b_validate_strength(2048, 128), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_STRENGTH);
    Key rsa = wycheproof_key("rsa_pkcs1_2048_test.json");
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    EXPECT_EQ(kvrl_rsa_sp800_56b_pairwise_test(rsa.get(), ctx.get()), 1);
    ASSERT_EQ(BN_add_word(rsa->d, 2), 1);
    EXPECT_EQ(kvrl_rsa_sp800_56b_pairwise_test(rsa.get(), ctx.get()), 0);
    expect_error(ERR_LIB_RSA, RSA_R_PAIRWISE_TEST_FAILURE);
}

class RsaCheck : public RsaTest {
  protected:
    // Small keys of our generator: the check's prime tests dominate.
    static Key generated(int bits, int primes) {
        Key rsa(RSA_create());
        EXPECT_EQ(RSA_make_multiprime_key_default(rsa.get(), bits, primes, bn("010001").get(), nullptr), 1);
        return rsa;
    }
    static Key copy(const RSA *k) { return Key(RSA_private_key_copy(k)); }
};

TEST_F(RsaCheck, GoodKeysPass) {
    // A three-prime key written by an independent implementation.
    Key three = wycheproof_key("rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json");
    EXPECT_EQ(RSA_check_key_plain(three.get()), 1);
    EXPECT_EQ(kvrl_rsa_check_pair(three.get()), 1);
    // Without CRT values the check still passes.
    Key rsa = generated(512, 2);
    Key bare(RSA_create());
    ASSERT_EQ(RSA_set0_key_parts(bare.get(), BN_dup(rsa->n), BN_dup(rsa->e), BN_dup(rsa->d)), 1);
    ASSERT_EQ(RSA_set0_prime_factors(bare.get(), BN_dup(rsa->p), BN_dup(rsa->q)), 1);
    EXPECT_EQ(RSA_check_key_plain(bare.get()), 1);
    expect_no_error();
}

// Every failed test raises its own error in one call.
TEST_F(RsaCheck, EachFaultItsError) {
    using Errs = std::vector<std::pair<int, int>>;
    const Key two = generated(512, 2), three = generated(1024, 3);
    {
        Key rsa = copy(two.get());
        BN_set_word(rsa->e, 1);
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(errors(), (Errs{{ERR_LIB_RSA, RSA_R_BAD_E_VALUE}, {ERR_LIB_RSA, RSA_R_D_E_NOT_CONGRUENT_TO_1}}));
        // Every failure is the check's own.
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(raising_functions(),
                  (std::vector<std::string>{"rsa_validate_keypair_multiprime", "rsa_validate_keypair_multiprime"}));
    }
    {
        Key rsa = copy(two.get());
        BN_add_word(rsa->n, 1);
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(errors(), (Errs{{ERR_LIB_RSA, RSA_R_N_DOES_NOT_EQUAL_P_Q}}));
    }
    {
        Key rsa = copy(three.get());
        BN_add_word(rsa->n, 2);
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(errors(), (Errs{{ERR_LIB_RSA, RSA_R_N_NOT_PRODUCT_OF_PRIMES}}));
    }
    {
        Key rsa = copy(two.get());
        BN_add_word(rsa->dmp1, 2);
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(errors(), (Errs{{ERR_LIB_RSA, RSA_R_DMP1_NOT_CONGRUENT_TO_D}}));
    }
    {
        Key rsa = copy(two.get());
        BN_add_word(rsa->dmq1, 2);
        BN_add_word(rsa->iqmp, 1);
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(errors(),
                  (Errs{{ERR_LIB_RSA, RSA_R_DMQ1_NOT_CONGRUENT_TO_D}, {ERR_LIB_RSA, RSA_R_IQMP_NOT_INVERSE_OF_Q}}));
    }
    {
        Key rsa = copy(two.get());
        BN_add_word(rsa->p, 1);  // an even p: not prime, no longer n's factor
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        const Errs e = errors();
        ASSERT_GE(e.size(), 2u);
        EXPECT_EQ(e[0], std::make_pair(ERR_LIB_RSA, RSA_R_P_NOT_PRIME));
        EXPECT_EQ(e[1], std::make_pair(ERR_LIB_RSA, RSA_R_N_DOES_NOT_EQUAL_P_Q));
    }
    {
        Key rsa = copy(three.get());
        auto *info = static_cast<RSA_PRIME_INFO *>(KOVREL_sk_get(rsa->prime_infos, 0));
        BN_add_word(info->d, 2);
        BN_add_word(info->t, 1);
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(errors(), (Errs{{ERR_LIB_RSA, RSA_R_MP_EXPONENT_NOT_CONGRUENT_TO_D},
                                  {ERR_LIB_RSA, RSA_R_MP_COEFFICIENT_NOT_INVERSE_OF_R}}));
    }
    {
        Key rsa(RSA_create());
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(errors(), (Errs{{ERR_LIB_RSA, RSA_R_VALUE_MISSING}}));
        EXPECT_EQ(RSA_check_key_plain(rsa.get()), 0);
        EXPECT_EQ(raising_functions(), std::vector<std::string>{"rsa_validate_keypair_multiprime"});
        EXPECT_EQ(kvrl_rsa_check_pair(rsa.get()), 0);
        ERR_clear_all();
    }
}

TEST_F(RsaCheck, Sp800_56bPublicKey) {
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    auto pub = [](BIGNUM *n) {
        Key rsa(RSA_create());
        EXPECT_EQ(RSA_set0_key_parts(rsa.get(), n, bn("010001").release(), nullptr), 1);
        return rsa;
    };
    Bn p1(BN_new()), p2(BN_new());
    ASSERT_EQ(BN_generate_prime_ex2(p1.get(), 300, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
    ASSERT_EQ(BN_generate_prime_ex2(p2.get(), 256, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
    // A prime power: a factor found, above 511 bits refused.
    Bn square(BN_new());
    ASSERT_EQ(BN_sqr(square.get(), p1.get(), ctx.get()), 1);
    Key power = pub(square.release());
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(power.get()), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_MODULUS);
    // A prime itself.
    Key prime = pub(BN_dup(p1.get()));
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(prime.get()), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_MODULUS);
    // A small factor.
    Bn three_p(BN_dup(p1.get()));
    ASSERT_EQ(BN_mul_word(three_p.get(), 3), 1);
    Key small_factor = pub(three_p.release());
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(small_factor.get()), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_MODULUS);
    // A 512-bit product of two 256-bit primes passes.
    Bn p3(BN_new()), n512(BN_new());
    ASSERT_EQ(BN_generate_prime_ex2(p3.get(), 256, 0, nullptr, nullptr, nullptr, ctx.get()), 1);
    ASSERT_EQ(BN_mul(n512.get(), p2.get(), p3.get(), ctx.get()), 1);
    Key ok = pub(n512.release());
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(ok.get()), 1);
    // An even modulus, an even exponent, a modulus too large.
    Key even = pub(bn("0100").release());
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(even.get()), 0);
    expect_error(ERR_LIB_RSA, RSA_R_INVALID_MODULUS);
    Key even_e(RSA_create());
    ASSERT_EQ(RSA_set0_key_parts(even_e.get(), BN_dup(RSA_get0_modulus(ok.get())), bn("010000").release(), nullptr), 1);
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(even_e.get()), 0);
    expect_error(ERR_LIB_RSA, RSA_R_PUB_EXPONENT_OUT_OF_RANGE);
    Bn big(BN_new());
    ASSERT_EQ(BN_set_bit(big.get(), 16384), 1);
    ASSERT_EQ(BN_add_word(big.get(), 1), 1);
    Key huge = pub(big.release());
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(huge.get()), 0);
    expect_error(ERR_LIB_RSA, RSA_R_MODULUS_TOO_LARGE);
    Key empty(RSA_create());
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_public(empty.get()), 0);
    expect_no_error();
}

TEST_F(RsaCheck, Predicates) {
    Bn d(BN_new()), a = bn("0100000000"), b = bn("0100000000");
    EXPECT_EQ(kvrl_rsa_primes_far_apart(d.get(), a.get(), b.get(), 2048), 0);
    EXPECT_EQ(kvrl_rsa_public_exponent_ok(bn("03").get()), 1);
    EXPECT_EQ(kvrl_rsa_public_exponent_ok(bn("01").get()), 0);
    EXPECT_EQ(kvrl_rsa_public_exponent_ok(bn("04").get()), 0);
    Key rsa = wycheproof_key("rsa_pkcs1_2048_test.json");
    kvrl::Owned<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    EXPECT_EQ(kvrl_rsa_crt_components_ok(rsa.get(), ctx.get()), 1);
    EXPECT_EQ(kvrl_rsa_prime_factor_in_range(rsa->p, 2048, ctx.get()), 1);
    EXPECT_EQ(kvrl_rsa_prime_factor_in_range(rsa->p, 2050, ctx.get()), 0);
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_private(rsa.get()), 1);
    Key bad_d = copy(rsa.get());
    ASSERT_EQ(BN_copy(bad_d->d, bad_d->n) != nullptr, true);
    EXPECT_EQ(kvrl_rsa_sp800_56b_check_private(bad_d.get()), 0);
    Key missing_q = copy(rsa.get());
    BN_clear_free(missing_q->iqmp);
    missing_q->iqmp = nullptr;
    EXPECT_EQ(kvrl_rsa_crt_components_ok(missing_q.get(), ctx.get()), 0);
}

}  // namespace
}  // namespace rsa_test
