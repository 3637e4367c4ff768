// RSA keys to and from parameter arrays: round trips of two- and
// three-prime keys, the derivation of the CRT values from the primes,
// refusal of incomplete and inconsistent sets, the PSS restrictions as
// parameters, and copies for a selection.
#include "test/crypto/rsa/rsa_test_util.h"

#include <kovrel/objects.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include <cstring>

namespace rsa_test {
namespace {

using kvrl_test::oldest_error;

// Deleter for Params. An array made by a builder goes back through KVRL_PARAM_release, and since
// unique_ptr skips its deleter for null, an empty Params can mark a failed export.
struct ParamsFree {
    void operator()(KVRL_PARAM *p) const { KVRL_PARAM_release(p); }
};
using Params = std::unique_ptr<KVRL_PARAM, ParamsFree>;

// The helpers form one path: generate makes a key, exported turns it into an array, subset cuts
// that array down, and expect_same_private compares what an import built with the key at the
// start. Failures in the first two come back as null, so a test asserts on the result before using
// it.
class RsaBackendTest : public kvrl_test::OpenerTest {
  protected:
    // The size is that of the whole modulus, shared among the primes: 512 bits with two primes
    // gives primes of 256 bits. Any failed step gives null.
    static Key generate(int bits, int primes) {
        Key rsa(RSA_create());
        Bn e(BN_new());
        if (rsa == nullptr || e == nullptr || !BN_set_word(e.get(), 65537) ||
            !RSA_make_multiprime_key_default(rsa.get(), bits, primes, e.get(), nullptr)) {
            return nullptr;
        }
        return rsa;
    }

    // The key's parameters through a builder.
    static Params exported(const RSA *rsa, int include_private) {
        KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
        Params p;
        // A failed export leaves p empty, and the builder is still released below.
        if (bld != nullptr && rsa_key_todata_decoder(rsa, bld, nullptr, include_private)) {
            p.reset(KVRL_PARAM_BLD_to_param(bld));
        }
        KVRL_PARAM_BLD_release(bld);
        return p;
    }

    // The null checks are ASSERTs because BN_cmp must not be reached without both numbers. They
    // return from this helper only, so the calling test goes on to its next comparison. Two null
    // numbers count as a failure, not as equal.
    static void expect_same(const BIGNUM *a, const BIGNUM *b, const char *what) {
        ASSERT_NE(nullptr, a) << what;
        ASSERT_NE(nullptr, b) << what;
        EXPECT_EQ(0, BN_cmp(a, b)) << what;
    }

    // Compares the eight numbers of a two-prime key, then the r, d and t of each further prime.
    // The product pp is not compared.
    static void expect_same_private(const RSA *a, const RSA *b) {
        expect_same(a->n, b->n, "n");
        expect_same(a->e, b->e, "e");
        expect_same(a->d, b->d, "d");
        expect_same(a->p, b->p, "p");
        expect_same(a->q, b->q, "q");
        expect_same(a->dmp1, b->dmp1, "dmp1");
        expect_same(a->dmq1, b->dmq1, "dmq1");
        expect_same(a->iqmp, b->iqmp, "iqmp");
        // Stops here when the counts differ, so the loop never asks the second key for an entry it
        // lacks. With two primes the count is 0 and the loop does not run.
        ASSERT_EQ(RSA_get_extra_prime_count(a), RSA_get_extra_prime_count(b));
        for (int i = 0; i < RSA_get_extra_prime_count(a); ++i) {
            const auto *x = static_cast<const RSA_PRIME_INFO *>(KOVREL_sk_get(a->prime_infos, i));
            const auto *y = static_cast<const RSA_PRIME_INFO *>(KOVREL_sk_get(b->prime_infos, i));
            expect_same(x->r, y->r, "r");
            expect_same(x->d, y->d, "r's exponent");
            expect_same(x->t, y->t, "r's coefficient");
        }
    }

    // An array of the entries of a key's export whose names are listed.
    static Params subset(const KVRL_PARAM *all, std::initializer_list<const char *> keys) {
        // The builder reads the numbers when it makes the array.
        KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
        // Owns the numbers until the function returns. It must outlive the call that makes the
        // array, because the builder still refers to them until then.
        std::vector<Bn> numbers;
        for (const char *k : keys) {
            const KVRL_PARAM *p = KVRL_PARAM_find_const(all, k);
            BIGNUM *bn = nullptr;
            // A name that the export does not hold is skipped without an error, so the result can
            // be shorter than the list. As bn starts out null, the call allocates a new number,
            // which the vector then owns.
            if (p != nullptr && KVRL_PARAM_get_BN(p, &bn)) {
                numbers.emplace_back(bn);
                KVRL_PARAM_BLD_push_BN(bld, k, bn);
            }
        }
        Params out(KVRL_PARAM_BLD_to_param(bld));
        KVRL_PARAM_BLD_release(bld);
        return out;
    }
};

TEST_F(RsaBackendTest, KeysRoundTripThroughParameters) {
    for (const auto &[bits, primes] : {std::pair{512, 2}, std::pair{1024, 3}}) {
        SCOPED_TRACE(primes);
        Key rsa = generate(bits, primes);
        ASSERT_NE(nullptr, rsa);
        Params params = exported(rsa.get(), 1);
        ASSERT_NE(nullptr, params);
        const bool three = primes == 3;
        EXPECT_EQ(three, KVRL_PARAM_find_const(params.get(), "rsa-factor3") != nullptr);
        EXPECT_EQ(three, KVRL_PARAM_find_const(params.get(), "rsa-exponent3") != nullptr);
        // There is one coefficient fewer than there are factors, since p and q share the first.
        // The third prime therefore brings factor 3 and exponent 3 but coefficient 2.
        EXPECT_EQ(three, KVRL_PARAM_find_const(params.get(), "rsa-coefficient2") != nullptr);
        EXPECT_EQ(nullptr, KVRL_PARAM_find_const(params.get(), "rsa-factor4"));
        Key back(RSA_create());
        ASSERT_EQ(1, rsa_key_fromdata_decoder(back.get(), params.get(), 1));
        expect_same_private(rsa.get(), back.get());
        // Private numbers come in with the constant-time flag.
        for (const BIGNUM *b : {back->d, back->p, back->q, back->dmp1, back->dmq1, back->iqmp}) {
            EXPECT_NE(0, BN_get_flags(b, BN_FLG_CONSTTIME));
        }
        // Equality shows that nothing was lost on the way; this tests the imported numbers against
        // each other.
        EXPECT_EQ(1, RSA_check_key_plain(back.get()));

        // The public part alone, and an import that ignores the private one.
        Params pub = exported(rsa.get(), 0);
        ASSERT_NE(nullptr, pub);
        EXPECT_EQ(nullptr, KVRL_PARAM_find_const(pub.get(), "d"));
        Key pubkey(RSA_create());
        ASSERT_EQ(1, rsa_key_fromdata_decoder(pubkey.get(), params.get(), 0));
        expect_same(rsa->n, pubkey->n, "n");
        EXPECT_EQ(nullptr, pubkey->d);
        EXPECT_EQ(nullptr, pubkey->p);
    }
}

TEST_F(RsaBackendTest, ExportFillsTheCallersEntries) {
    Key rsa = generate(512, 2);
    ASSERT_NE(nullptr, rsa);
    // A 512-bit modulus fills 64 bytes and each of its two primes 32.
    unsigned char n[64], f2[32], e3[32];
    KVRL_PARAM params[] = {KVRL_PARAM_make_BN("n", n, sizeof n), KVRL_PARAM_make_BN("rsa-factor2", f2, sizeof f2),
                           KVRL_PARAM_make_BN("rsa-exponent3", e3, sizeof e3), KVRL_PARAM_make_end()};
    // Without a builder the values go into the caller's own entries.
    ASSERT_EQ(1, rsa_key_todata_decoder(rsa.get(), nullptr, params, 1));
    BIGNUM *got = nullptr;
    ASSERT_EQ(1, KVRL_PARAM_get_BN(&params[1], &got));
    EXPECT_EQ(0, BN_cmp(got, rsa->q));
    BN_free(got);
    EXPECT_TRUE(KVRL_PARAM_was_set(&params[0]));
    // An entry the key has no value for is left unset, and the call still succeeds.
    EXPECT_FALSE(KVRL_PARAM_was_set(&params[2]));  // a two-prime key has no third exponent
    // With neither a builder nor an array there is nowhere to write, so the export fails.
    EXPECT_EQ(0, rsa_key_todata_decoder(rsa.get(), nullptr, nullptr, 1));
}

TEST_F(RsaBackendTest, CrtValuesAreDerivedFromThePrimes) {
    Key rsa = generate(512, 2);
    ASSERT_NE(nullptr, rsa);
    Params all = exported(rsa.get(), 1);
    ASSERT_NE(nullptr, all);
    Params some = subset(all.get(), {"n", "e", "d", "rsa-factor1", "rsa-factor2"});
    int one = 1;
    // The derivation flag joins the numbers.
    std::vector<KVRL_PARAM> with;
    // The entry with a null key ends the array. The loop stops before it so that the flag can be
    // added ahead of a new end. Entries are copied as they are, so the array they came from has to
    // stay alive until the import is done.
    for (const KVRL_PARAM *p = some.get(); p->key != nullptr; ++p) {
        with.push_back(*p);
    }
    with.push_back(KVRL_PARAM_make_int("rsa-derive-from-pq", &one));
    with.push_back(KVRL_PARAM_make_end());
    Key back(RSA_create());
    ASSERT_EQ(1, rsa_key_fromdata_decoder(back.get(), with.data(), 1));
    // The exponents and the coefficient were not in the array, so a match means they were worked
    // out from d, p and q.
    expect_same_private(rsa.get(), back.get());
}

TEST_F(RsaBackendTest, IncompleteOrInconsistentSetsAreRefused) {
    Key rsa = generate(1024, 3);
    ASSERT_NE(nullptr, rsa);
    Params all = exported(rsa.get(), 1);
    ASSERT_NE(nullptr, all);
    int one = 1;
    // The flag's entry points at the variable captured by reference, which therefore has to
    // outlive each array built here.
    auto with_derive = [&](const Params &p) {
        std::vector<KVRL_PARAM> v;
        for (const KVRL_PARAM *q = p.get(); q->key != nullptr; ++q) {
            v.push_back(*q);
        }
        v.push_back(KVRL_PARAM_make_int("rsa-derive-from-pq", &one));
        v.push_back(KVRL_PARAM_make_end());
        return v;
    };
    struct Case {
        const char *what;
        Params params;
        bool derive;
        int reason;
        const char *data;
    };
    // The last case gives two factors, two exponents and no coefficient. Its message counts what
    // is left over: the factors are already taken, hence 0, while 2 exponents remain and 0
    // coefficients came.
    Case cases[] = {
        {"no e", subset(all.get(), {"n", "d"}), false, ERR_R_PASSED_NULL_PARAMETER, ""},
        {"derive with one prime", subset(all.get(), {"n", "e", "d", "rsa-factor1"}), true, ERR_R_PASSED_NULL_PARAMETER,
         ""},
        {"derive without d", subset(all.get(), {"n", "e", "rsa-factor1", "rsa-factor2", "rsa-factor3"}), true,
         ERR_R_PASSED_NULL_PARAMETER, ""},
        {"exponents without coefficients",
         subset(all.get(), {"n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2"}), false,
         ERR_R_INTERNAL_ERROR, "There are 0, 2, 0 elements left on our factors, exps, coeffs stacks\n"},
    };
    // Each refused import leaves a key that holds one as it was.
    Key small = generate(512, 2);
    ASSERT_NE(nullptr, small);
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(nullptr, c.params);
        // Declared outside the choice below because arr may point into it during the import.
        std::vector<KVRL_PARAM> v = c.derive ? with_derive(c.params) : std::vector<KVRL_PARAM>{};
        const KVRL_PARAM *arr = c.derive ? v.data() : c.params.get();
        // The target starts with a full set of other numbers, so a partial write before the
        // refusal would show. Each case gets its own copy.
        Key back(RSA_private_key_copy(small.get()));
        ASSERT_NE(nullptr, back);
        const int dirty = back->dirty_cnt.load();
        EXPECT_EQ(0, rsa_key_fromdata_decoder(back.get(), arr, 1));
        EXPECT_EQ(ERR_LIB_RSA, oldest_error().lib);
        // The constant is cut to its low twelve bits, so higher bits it may carry do not count in
        // the comparison.
        EXPECT_EQ(c.reason & 0xFFF, oldest_error().reason);
        EXPECT_EQ(std::string(c.data), oldest_error().data);
        // Without this the next case would still find this error as the oldest one.
        ERR_clear_all();
        expect_same_private(small.get(), back.get());
        // A refused import must not move the change count either.
        EXPECT_EQ(dirty, back->dirty_cnt.load());
    }
    // An accepted one replaces every number: a public import into a
    // private key leaves no private part of the other modulus behind.
    Key replaced(RSA_private_key_copy(small.get()));
    // Without padding the input must be as long as the modulus and smaller in value, which the
    // leading zero byte ensures. Running a private operation now lets the key build up whatever it
    // caches for the old numbers before they are replaced.
    unsigned char small_in[64] = {0, 9}, small_out[64];
    ASSERT_EQ(64, RSA_encrypt_with_private(64, small_in, small_out, replaced.get(), KVRL_RSA_PAD_NONE));
    Params pub = subset(all.get(), {"n", "e"});
    // Private parts are asked for, but the array has none, so the old ones have to go rather than
    // stay beside the new modulus.
    ASSERT_EQ(1, rsa_key_fromdata_decoder(replaced.get(), pub.get(), 1));
    EXPECT_EQ(0, BN_cmp(rsa->n, replaced->n));
    EXPECT_EQ(nullptr, replaced->d);
    EXPECT_EQ(nullptr, replaced->p);
    EXPECT_EQ(0, RSA_get_extra_prime_count(replaced.get()));
    ASSERT_EQ(1, rsa_key_fromdata_decoder(replaced.get(), all.get(), 1));
    expect_same_private(rsa.get(), replaced.get());
    // The key signs with its new numbers (no cache of the old ones is
    // left).
    unsigned char block[128] = {0, 1, 2, 3}, sig[128], back_block[128];
    ASSERT_EQ(128, RSA_encrypt_with_private(128, block, sig, replaced.get(), KVRL_RSA_PAD_NONE));
    // The source key was never imported into, so its public numbers give the block back only if
    // the signature was made with the new private ones.
    ASSERT_EQ(128, RSA_recover_with_public(128, sig, back_block, rsa.get(), KVRL_RSA_PAD_NONE));
    EXPECT_EQ(0, std::memcmp(block, back_block, sizeof block));

    // d longer than n.
    Params n_small = subset(exported(small.get(), 0).get(), {"n", "e"});
    Params d_big = subset(all.get(), {"d"});
    // Joins the 512-bit modulus with the exponent of the 1024-bit key.
    std::vector<KVRL_PARAM> mixed = {n_small.get()[0], n_small.get()[1], d_big.get()[0], KVRL_PARAM_make_end()};
    Key bad(RSA_create());
    EXPECT_EQ(0, rsa_key_fromdata_decoder(bad.get(), mixed.data(), 1));
    EXPECT_EQ(RSA_R_INVALID_KEYPAIR, oldest_error().reason);
    EXPECT_EQ("RSA factors/exponents are too big for n-modulus\n", oldest_error().data);
    ERR_clear_all();

    // A key given twice.
    std::vector<KVRL_PARAM> twice = {n_small.get()[0], n_small.get()[1], n_small.get()[0], KVRL_PARAM_make_end()};
    Key rep(RSA_create());
    EXPECT_EQ(0, rsa_key_fromdata_decoder(rep.get(), twice.data(), 1));
    // A repeat is reported under ERR_LIB_PROV, unlike the refusals in the cases above.
    EXPECT_EQ(ERR_LIB_PROV, oldest_error().lib);
    EXPECT_EQ(PROV_R_REPEATED_PARAMETER, oldest_error().reason);
    EXPECT_EQ("param n is repeated", oldest_error().data);
    ERR_clear_all();
}

TEST_F(RsaBackendTest, PssRestrictionsTravelAsParameters) {
    // Gives the names in array order. The word "failed" keeps a failed export apart from one that
    // succeeds and writes nothing.
    auto exported_keys = [](const RSA_PSS_RESTRICTIONS &r) {
        KVRL_PARAM_BLD *bld = KVRL_PARAM_BLD_create();
        std::vector<std::string> keys;
        if (kvrl_rsa_pss_restrictions_to_builder(&r, bld, nullptr)) {
            Params p(KVRL_PARAM_BLD_to_param(bld));
            for (const KVRL_PARAM *q = p.get(); q != nullptr && q->key != nullptr; ++q) {
                keys.push_back(q->key);
            }
        } else {
            keys.push_back("failed");
        }
        KVRL_PARAM_BLD_release(bld);
        return keys;
    };
    RSA_PSS_RESTRICTIONS none{};
    EXPECT_TRUE(exported_keys(none).empty());
    RSA_PSS_RESTRICTIONS defaults{};
    ASSERT_TRUE(kvrl_rsa_pss_restrictions_set_defaults(&defaults));
    // The salt length is written even at its default, so restrictions that are set can be told
    // from none at all.
    EXPECT_EQ(std::vector<std::string>{"saltlen"}, exported_keys(defaults));
    RSA_PSS_RESTRICTIONS sha256 = defaults;
    ASSERT_TRUE(kvrl_rsa_pss_restrictions_set_digest_nid(&sha256, NID_SHA256));
    EXPECT_EQ((std::vector<std::string>{"digest", "saltlen"}), exported_keys(sha256));

    // Import: the defaults first, then what is given.
    RSA_PSS_RESTRICTIONS in{};
    // Passed by address: 0 says the defaults are not in yet, and the import turns it to 1 once it
    // has put them in.
    int defaults_set = 0;
    char digest[] = "SHA2-256";
    char mgf[] = "mgf1";
    int saltlen = 32;
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", digest, 0), KVRL_PARAM_make_utf8_string("mgf", mgf, 0),
                           KVRL_PARAM_make_int("saltlen", &saltlen), KVRL_PARAM_make_end()};
    ASSERT_EQ(1, rsa_pss_fromdata_decoder(&in, &defaults_set, params, nullptr));
    EXPECT_EQ(1, defaults_set);
    EXPECT_EQ(NID_SHA256, kvrl_rsa_pss_restrictions_digest_nid(&in));
    // The array names no digest for MGF1, so the default stays; it does not follow the SHA-256
    // given for the message.
    EXPECT_EQ(NID_SHA1, kvrl_rsa_pss_restrictions_mgf1_digest_nid(&in));
    EXPECT_EQ(32, kvrl_rsa_pss_restrictions_salt_length(&in));
    char other[] = "MGF2";
    KVRL_PARAM bad[] = {KVRL_PARAM_make_utf8_string("mgf", other, 0), KVRL_PARAM_make_end()};
    // The flag is already 1 here and the array holds a single entry, so the refusal is down to the
    // name of the mask function.
    EXPECT_EQ(0, rsa_pss_fromdata_decoder(&in, &defaults_set, bad, nullptr));
    ERR_clear_all();
}

TEST_F(RsaBackendTest, CopiesTakeTheSelectedParts) {
    Key rsa = generate(1024, 3);
    ASSERT_NE(nullptr, rsa);
    // With three primes and restrictions set, the key has something for each selection to take or
    // to leave out.
    ASSERT_TRUE(kvrl_rsa_pss_restrictions_set_defaults(&rsa->pss_params));
    Key all(kvrl_rsa_duplicate(rsa.get(), KVRL_KEYMGMT_SELECT_ALL));
    ASSERT_NE(nullptr, all);
    expect_same_private(rsa.get(), all.get());
    EXPECT_EQ(1, RSA_check_key_plain(all.get()));
    Key pub(kvrl_rsa_duplicate(rsa.get(), KVRL_KEYMGMT_SELECT_PUBLIC_KEY));
    ASSERT_NE(nullptr, pub);
    expect_same(rsa->n, pub->n, "n");
    EXPECT_EQ(nullptr, pub->d);
    EXPECT_EQ(0, RSA_get_extra_prime_count(pub.get()));
    // This selection takes no numbers at all, only the version and the PSS restrictions. The salt
    // length of 20 is the default set above.
    Key params(kvrl_rsa_duplicate(rsa.get(), KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS));
    ASSERT_NE(nullptr, params);
    EXPECT_EQ(nullptr, params->n);
    EXPECT_EQ(rsa->version, params->version);
    EXPECT_EQ(20, kvrl_rsa_pss_restrictions_salt_length(&params->pss_params));
    // The key came from RSA_create and no method was set on it.
    EXPECT_EQ(0, kvrl_rsa_has_custom_method(rsa.get()));
}

}  // namespace
}  // namespace rsa_test
