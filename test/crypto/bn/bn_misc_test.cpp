// Kronecker symbol, built-in primes, signed-window recoding, random
// numbers and nonces, blinding, square roots, NIST reduction and binary
// fields.
#include <kovrel/provider.h>

#include "test/crypto/bn/bn_helpers.h"

#include "test/support/json.h"

#include <random>

namespace bn_test {
namespace {

// Tests built on this fixture can count, fail or fix random draws and read digest inputs through
// Sources. Those on BnMiscLive below make no use of it, so they check only properties that hold
// for whatever numbers come out.
class BnMisc : public BnTest {};
class BnMiscLive : public BnLiveTest {};

TEST_F(BnMisc, KroneckerSymbol) {
    // The rows cover the branches of the symbol. With b = 0 the result is 1 for a = 1 or -1 and 0
    // for a = 2; two even numbers give 0. A negative b changes the sign only when a is negative
    // too: (5 | -3) = (5 | 3) = -1, while (-5 | -3) = -(-5 | 3) = -1. For an even b the residue of
    // a mod 8 decides: (3 | 8) = (-1)^3 = -1, but (7 | 8) = 1.
    const struct {
        int a, b, want;
    } rows[] = {{1, 0, 1},  {-1, 0, 1},  {2, 0, 0},   {2, 4, 0},    {2, 3, -1}, {2, 7, 1},
                {3, 7, -1}, {-1, 3, -1}, {5, -3, -1}, {-5, -3, -1}, {0, 1, 1},  {0, 3, 0},
                {6, 9, 0},  {7, 8, 1},   {-7, 8, 1},  {3, 8, -1},   {5, 2, -1}, {1001, 9907, -1}};
    for (auto r : rows) {
        Bn a = new_bn(), b = new_bn();
        // BN_set_word takes an unsigned magnitude, so the sign is put on in a second step.
        ASSERT_TRUE(BN_set_word(a.get(), static_cast<BN_ULONG>(r.a < 0 ? -r.a : r.a)));
        ASSERT_TRUE(BN_set_word(b.get(), static_cast<BN_ULONG>(r.b < 0 ? -r.b : r.b)));
        BN_set_negative(a.get(), r.a < 0);
        BN_set_negative(b.get(), r.b < 0);
        EXPECT_EQ(BN_kronecker(a.get(), b.get(), ctx()), r.want) << "(" << r.a << " | " << r.b << ")";
    }
}

TEST_F(BnMisc, ModpPrimes) {
    using Getter = BIGNUM *(*)(BIGNUM *);
    const struct {
        Getter get;
        int bits;
    } primes[] = {{BN_get_rfc2409_prime_768, 768},   {BN_get_rfc2409_prime_1024, 1024},
                  {BN_get_rfc3526_prime_1536, 1536}, {BN_get_rfc3526_prime_2048, 2048},
                  {BN_get_rfc3526_prime_3072, 3072}, {BN_get_rfc3526_prime_4096, 4096},
                  {BN_get_rfc3526_prime_6144, 6144}, {BN_get_rfc3526_prime_8192, 8192}};
    Bn ones = new_bn();
    // 2^64 - 1, the pattern that both ends of each prime are compared with.
    ASSERT_TRUE(BN_set_bit(ones.get(), 64) && BN_sub_word(ones.get(), 1));
    for (auto p : primes) {
        // Called with null, the getter makes a new number, which n then owns and frees.
        Bn n(p.get(nullptr));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(BN_num_bits(n.get()), p.bits);
        // The result must be an ordinary number and not a view of static data, because the caller
        // may change and free it.
        EXPECT_EQ(BN_get_flags(n.get(), BN_FLG_STATIC_DATA), 0);
        // 2^n - 2^(n-64) - 1 + 2^64 * (...): the top and bottom 64 bits are ones.
        Bn top = new_bn(), low(BN_dup(n.get()));
        // Shifting right by all but 64 bits leaves just the top 64, e.g. by 704 for the 768-bit
        // prime.
        ASSERT_TRUE(BN_rshift(top.get(), n.get(), p.bits - 64));
        EXPECT_EQ(BN_cmp(top.get(), ones.get()), 0) << p.bits;
        ASSERT_TRUE(BN_mask_bits(low.get(), 64));
        EXPECT_EQ(BN_cmp(low.get(), ones.get()), 0) << p.bits;
        // A number passed in is reused.
        Bn reuse = word(5);
        // The getter returns the very pointer it was given. Wrapping that result in a second Bn
        // would free the number twice.
        EXPECT_EQ(p.get(reuse.get()), reuse.get());
        EXPECT_EQ(BN_cmp(reuse.get(), n.get()), 0);
        // The primes of 768, 1024 and 1536 bits are also tested for primality. The larger ones are
        // checked by length and end bits alone, apart from the 2048-bit one, which is compared in
        // full below.
        if (p.bits <= 1536) {
            EXPECT_EQ(bn_is_prime_int(n.get(), 3, ctx(), 1, nullptr), 1) << p.bits;
        }
    }
    Bn p2048(BN_get_rfc3526_prime_2048(nullptr));
    // 2048 bits in 64 words means 32 bits a word. Other tests here rest on that word size too,
    // such as the 0xFFFFFFFF words in the NIST test and the 1x1 products in the binary-field test.
    EXPECT_EQ(p2048->top, 64);
    // The 2048-bit group against the NIST ACVP safe-prime test data.
    auto doc =
        kvrl_test::Json::parse_file(kvrl_test::vector_path("acvp/safePrimes-keyVer-1.0/internalProjection.json"));
    // Without this flag the test would pass unnoticed if the data held no MODP-2048 group, since
    // the loop would then compare nothing.
    bool seen = false;
    for (const auto &g : doc["testGroups"].array()) {
        if (g["safePrimeGroup"].str() == "MODP-2048") {
            EXPECT_EQ(hex_of(p2048.get()), g["domainParameters"]["p"].str());
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST_F(BnMisc, SignedWindowRecoding) {
    // Digits are listed from the least significant up, so digit j weighs 2^j. "-7" with w = 2
    // gives -3 + 0*2 - 1*4 = -7, and FF with w = 4 gives -1 + 2^8 = 255. Zero still yields one
    // digit, a 0.
    const struct {
        const char *scalar;
        int w;
        std::vector<int> want;
    } rows[] = {{"1", 4, {1}}, {"0", 4, {0}}, {"-7", 2, {-3, 0, -1}}, {"FF", 4, {-1, 0, 0, 0, 0, 0, 0, 0, 1}}};
    for (auto &r : rows) {
        size_t len = 0;
        // The digit array is allocated by the call and belongs to the caller, who frees it with
        // CRYPTO_mem_release. len receives the number of digits.
        signed char *d = bn_compute_wNAF(hex(r.scalar).get(), r.w, &len);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(std::vector<int>(d, d + len), r.want) << r.scalar;
        CRYPTO_mem_release(d, __FILE__, __LINE__);
    }
    size_t len = 0;
    // The widths just outside the accepted 1 to 7. Digits stay below 2^w in magnitude and are
    // stored as signed char: w = 7 reaches 127, which still fits, while w = 8 would need up to
    // 255.
    for (int w : {0, 8}) {
        EXPECT_EQ(bn_compute_wNAF(word(5).get(), w, &len), nullptr);
        expect_error(ERR_LIB_BN, ERR_R_INTERNAL_ERROR);
    }
    // Random scalars: the digits are odd, below 2^w, sparse, and sum back.
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        int w = 1 + static_cast<int>(rng() % 7);
        Bn s = new_bn();
        // The scalar is a 32-bit word shifted up by 0 to 79 places plus an odd word, with a random
        // sign. That gives lengths up to about 111 bits, often with a run of zeros in the middle,
        // and never the value zero.
        ASSERT_TRUE(BN_set_word(s.get(), static_cast<BN_ULONG>(rng())));
        ASSERT_TRUE(BN_lshift(s.get(), s.get(), static_cast<int>(rng() % 80)));
        ASSERT_TRUE(BN_add_word(s.get(), static_cast<BN_ULONG>(rng()) | 1));
        BN_set_negative(s.get(), static_cast<int>(rng() & 1));
        signed char *d = bn_compute_wNAF(s.get(), w, &len);
        ASSERT_NE(d, nullptr);
        // Recoding may carry into one digit more than the scalar has bits: FF has 8 bits and takes
        // 9 digits.
        EXPECT_LE(len, static_cast<size_t>(BN_num_bits(s.get()) + 1));
        Bn sum = new_bn(), term = new_bn();
        // A negative value stands for no non-zero digit so far, so the first one found has no gap
        // to check.
        int last_nonzero = -100;
        for (size_t j = 0; j < len; ++j) {
            int v = d[j];
            if (v == 0) {
                continue;
            }
            EXPECT_NE(v % 2, 0);
            EXPECT_LT(v < 0 ? -v : v, 1 << w);
            // At most one non-zero digit in any w+1 (the top one may come
            // after w-1 zeros).
            if (last_nonzero >= 0 && j + 1 != len) {
                // With w = 4, non-zero digits at places 0 and 5 pass, as 5 - 0 > 4, while places 0
                // and 4 would fail.
                EXPECT_GT(static_cast<int>(j) - last_nonzero, w);
            }
            last_nonzero = static_cast<int>(j);
            // Rebuilds v * 2^j from the magnitude and adds it to sum. The sign goes on last, since
            // BN_set_word takes only unsigned values.
            ASSERT_TRUE(BN_set_word(term.get(), static_cast<BN_ULONG>(v < 0 ? -v : v)));
            ASSERT_TRUE(BN_lshift(term.get(), term.get(), static_cast<int>(j)));
            BN_set_negative(term.get(), v < 0);
            ASSERT_TRUE(BN_add(sum.get(), sum.get(), term.get()));
        }
        EXPECT_EQ(BN_cmp(sum.get(), s.get()), 0);
        CRYPTO_mem_release(d, __FILE__, __LINE__);
    }
}

TEST_F(BnMisc, RandomNumbersOfGivenLengths) {
    Bn r = word(99);
    // Zero bits are a valid request as long as no bit is forced: the result is 0 and replaces the
    // old 99. Forcing a top bit in 0 bits, or two top bits in 1 bit, cannot be met and fails, as
    // does a negative length.
    ASSERT_TRUE(BN_rand(r.get(), 0, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
    EXPECT_TRUE(BN_is_zero(r.get()));
    EXPECT_EQ(BN_rand(r.get(), 0, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY), 0);
    expect_error(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
    EXPECT_EQ(BN_rand(r.get(), 1, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ANY), 0);
    expect_error(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
    EXPECT_EQ(BN_rand(r.get(), -1, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 0);
    expect_error(ERR_LIB_BN, BN_R_BITS_TOO_SMALL);
    // A single bit that is both the forced top bit and the forced odd bit leaves 1 as the one
    // possible value.
    ASSERT_TRUE(BN_rand(r.get(), 1, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD));
    EXPECT_TRUE(BN_is_one(r.get()));
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(BN_rand(r.get(), 8, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD));
        // 0xC1 is bits 7 and 6, the two forced top bits of an 8-bit number, plus bit 0, which
        // makes it odd.
        EXPECT_EQ(BN_get_word(r.get()) & 0xC1, 0xC1u);
        EXPECT_LE(BN_get_word(r.get()), 0xFFu);
        ASSERT_TRUE(BN_priv_rand(r.get(), 9, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ANY));  // the straddling top bits
        EXPECT_EQ(BN_num_bits(r.get()), 9);
        // In a 9-bit number the top two bits are 8 and 7. They fall into different bytes, so
        // forcing them takes a change to two bytes of the buffer.
        EXPECT_TRUE(BN_is_bit_set(r.get(), 7));
        ASSERT_TRUE(BN_bntest_rand(r.get(), 100, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
        EXPECT_EQ(BN_num_bits(r.get()), 100);
        ASSERT_TRUE(BN_rand(r.get(), 70, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
        // With BN_RAND_TOP_ANY the leading bits may come out as zero, so the length asked for is
        // an upper bound and not the exact length.
        EXPECT_LE(BN_num_bits(r.get()), 70);
    }
    // Private numbers draw from the private source, the others from the public one.
    size_t pub = Sources::public_bytes(), priv = Sources::private_bytes();
    ASSERT_TRUE(BN_priv_rand_ex(r.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, 128, ctx()));
    EXPECT_EQ(Sources::private_bytes() - priv, 32u);
    EXPECT_EQ(Sources::public_bytes(), pub);
    ASSERT_TRUE(BN_rand_ex(r.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, 0, ctx()));
    EXPECT_EQ(Sources::public_bytes() - pub, 32u);
    Sources::fail_draws(true);
    // A failed draw must leave the output number as it was, so the 5 put here has to survive the
    // call.
    Bn keep = word(5);
    EXPECT_EQ(BN_rand(keep.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), 0);
    Sources::fail_draws(false);
    EXPECT_EQ(BN_get_word(keep.get()), 5u);
    // The reason for the failed draw is not checked. The queue is emptied so that its entry does
    // not stay behind.
    ERR_clear_all();
}

TEST_F(BnMiscLive, RandomNumbersOnTheLibrarysGenerators) {
    struct Case {
        int bits, top, bottom;
        bool is_private;
    };
    const Case cases[] = {
        {8, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD, false},
        {9, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ANY, true},
        {70, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY, false},
        {256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD, true},
    };
    Bn r = new_bn(), first = new_bn();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        for (int i = 0; i < 16; ++i) {
            ASSERT_TRUE(c.is_private ? BN_priv_rand(r.get(), c.bits, c.top, c.bottom)
                                     : BN_rand(r.get(), c.bits, c.top, c.bottom));
            // The upper bound holds for all cases. The exact length can be demanded only where the
            // top bit is forced, which is why the 70-bit case is left out of the next check.
            EXPECT_LE(BN_num_bits(r.get()), c.bits);
            if (c.top != BN_RAND_TOP_ANY) {
                EXPECT_EQ(BN_num_bits(r.get()), c.bits);
            }
            if (c.top == BN_RAND_TOP_TWO) {
                EXPECT_TRUE(BN_is_bit_set(r.get(), c.bits - 2));
            }
            if (c.bottom == BN_RAND_BOTTOM_ODD) {
                EXPECT_TRUE(BN_is_odd(r.get()));
            }
        }
    }
    // Two long draws differ; a range draw stays below its range.
    ASSERT_TRUE(BN_rand(first.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
    ASSERT_TRUE(BN_rand(r.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
    // Two independent 256-bit draws are equal with chance 2^-256, so a match here means that the
    // generator repeats itself.
    EXPECT_NE(BN_cmp(first.get(), r.get()), 0);
    for (BN_ULONG range : {2u, 7u, 1000u}) {
        for (int i = 0; i < 32; ++i) {
            ASSERT_TRUE(BN_priv_rand_range(r.get(), word(range).get()));
            EXPECT_LT(BN_get_word(r.get()), range);
            ASSERT_TRUE(BN_rand_range(r.get(), word(range).get()));
            EXPECT_LT(BN_get_word(r.get()), range);
        }
    }
}

TEST_F(BnMisc, RandomNumbersBelowABound) {
    Bn r = new_bn();
    // Zero is the one value below 1, so the answer is known without randomness and the public
    // counter must not move.
    for (const char *range : {"1"}) {
        size_t before = Sources::public_bytes();
        ASSERT_TRUE(BN_rand_range(r.get(), hex(range).get()));
        EXPECT_TRUE(BN_is_zero(r.get()));
        EXPECT_EQ(Sources::public_bytes(), before);  // no draw
    }
    // No number is both non-negative and below such a range, so the call must fail with an error
    // and not loop or return 0 as a value.
    for (const char *range : {"0", "-5"}) {
        EXPECT_EQ(BN_rand_range(r.get(), hex(range).get()), 0);
        expect_error(ERR_LIB_BN, BN_R_INVALID_RANGE);
    }
    EXPECT_EQ(BN_rand_range(nullptr, word(5).get()), 0);
    expect_error(ERR_LIB_BN, ERR_R_PASSED_NULL_PARAMETER);
    // Every value below a small range comes up; none at or above it.
    for (BN_ULONG range : {2u, 4u, 5u, 6u, 7u, 9u}) {
        std::vector<int> seen(range, 0);
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(BN_priv_rand_range(r.get(), word(range).get()));
            BN_ULONG v = BN_get_word(r.get());
            // This must be an ASSERT: v is the index into seen on the next line, and going on with
            // v >= range would write past the vector.
            ASSERT_LT(v, range);
            seen[v]++;
        }
        for (BN_ULONG v = 0; v < range; ++v) {
            EXPECT_GT(seen[v], 0) << v << " of " << range;
        }
    }
    // The fixed-top form keeps the range's word count.
    Bn range = new_bn();
    // 2^64 + 1 needs three 32-bit words, while nearly all values below it fit in two. A top of 3
    // in every round therefore shows that leading zero words are kept, so that the word count does
    // not reveal the size of the secret value.
    ASSERT_TRUE(BN_set_bit(range.get(), 64) && BN_add_word(range.get(), 1));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(kvrl_bn_priv_rand_range_fixed_top(r.get(), range.get(), 0, ctx()));
        EXPECT_EQ(r->top, 3);
        EXPECT_NE(BN_get_flags(r.get(), BN_FLG_CONSTTIME), 0);
        EXPECT_LT(BN_ucmp(r.get(), range.get()), 0);
    }
    // A source that never gives a value below the range runs out of tries.
    Sources::constant_bytes(0xFF);
    EXPECT_EQ(BN_rand_range(r.get(), word(5).get()), 0);
    expect_error(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
    EXPECT_EQ(kvrl_bn_priv_rand_range_fixed_top(r.get(), word(5).get(), 0, ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
    Sources::constant_bytes(-1);
}

TEST_F(BnMisc, DerivedNonces) {
    Bn out = new_bn(), range = new_bn(), priv = hex("123456789ABCDEF0123456789ABCDEF");
    const unsigned char msg[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(BN_set_bit(range.get(), 255) && BN_add_word(range.get(), 12345));  // a 256-bit range
    // Index in the digest log of the first input that the next call will add.
    size_t calls = Sources::digest_inputs().size();
    ASSERT_TRUE(kvrl_bn_gen_dsa_nonce_fixed_top(out.get(), range.get(), priv.get(), msg, sizeof(msg), ctx()));
    EXPECT_LT(BN_ucmp(out.get(), range.get()), 0);
    EXPECT_NE(BN_get_flags(out.get(), BN_FLG_CONSTTIME), 0);
    // This refers to the live log and not to a copy, which is why the later size checks see new
    // entries. The element reference taken from it below is used only before the next digest,
    // since growth of the log may move its entries.
    const auto &inputs = Sources::digest_inputs();
    ASSERT_GT(inputs.size(), calls);
    // One digest block per attempt for 33 bytes: counter 0, the key as 96
    // bytes, the message and 64 random bytes.
    const auto &in = inputs[calls];
    // 1 + 96 + 5 + 64 = 166 bytes: the counter at 0, the key at 1 to 96, the message at 97 to 101
    // and the random bytes from 102.
    ASSERT_EQ(in.size(), 1u + 96 + sizeof(msg) + 64);
    EXPECT_EQ(in[0], 0);
    std::vector<uint8_t> key(96);
    // The key is padded to a fixed 96 bytes, so its real length does not change the layout: this
    // 16-byte key is preceded by 80 zero bytes.
    ASSERT_EQ(BN_bn2binpad(priv.get(), key.data(), 96), 96);
    EXPECT_TRUE(std::equal(key.begin(), key.end(), in.begin() + 1));
    EXPECT_TRUE(std::equal(msg, msg + sizeof(msg), in.begin() + 97));
    // A 521-bit range takes two blocks: counters 0 and 1.
    Bn r521 = new_bn();
    // 2^520 + 1 has 521 bits and takes 66 bytes, more than the 64 that one SHA-512 digest gives.
    ASSERT_TRUE(BN_set_bit(r521.get(), 520) && BN_add_word(r521.get(), 1));
    calls = inputs.size();
    ASSERT_TRUE(BN_generate_dsa_nonce(out.get(), r521.get(), priv.get(), msg, sizeof(msg), ctx()));
    // At least two and not exactly two: a candidate that is not below the range is thrown away,
    // and the next attempt adds digests of its own.
    ASSERT_GE(inputs.size() - calls, 2u);
    EXPECT_EQ(inputs[calls][0], 0);
    EXPECT_EQ(inputs[calls + 1][0], 1);
    EXPECT_LT(BN_cmp(out.get(), r521.get()), 0);
    // A key of 97 bytes, and no digest.
    Bn big = new_bn();
    // Bit 768 is the first one past 96 bytes, so this is the smallest key that no longer fits the
    // fixed key field.
    ASSERT_TRUE(BN_set_bit(big.get(), 96 * 8));
    EXPECT_EQ(BN_generate_dsa_nonce(out.get(), range.get(), big.get(), msg, sizeof(msg), ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_PRIVATE_KEY_TOO_LARGE);
    // Without a digest source the derivation fetches SHA-512 from the
    // number context's library context: one that has only the "null"
    // provider offers none.
    Sources no_digest(3, false);
    KVRL_LIB_CTX *bare = KVRL_LIB_CTX_new();
    ASSERT_NE(bare, nullptr);
    KVRL_PROVIDER *null_prov = KVRL_PROVIDER_activate_by_name(bare, "null");
    ASSERT_NE(null_prov, nullptr);
    BN_CTX *bare_ctx = BN_CTX_new_ex(bare);
    ASSERT_NE(bare_ctx, nullptr);
    // The digest is fetched before any random byte is drawn: none is
    // spent, and a failing generator does not hide the missing digest.
    const size_t drawn = Sources::private_bytes();
    EXPECT_EQ(BN_generate_dsa_nonce(out.get(), range.get(), priv.get(), msg, sizeof(msg), bare_ctx), 0);
    expect_error(ERR_LIB_BN, BN_R_NO_SUITABLE_DIGEST);
    EXPECT_EQ(Sources::private_bytes(), drawn);
    Sources::fail_draws(true);
    EXPECT_EQ(BN_generate_dsa_nonce(out.get(), range.get(), priv.get(), msg, sizeof(msg), bare_ctx), 0);
    // Draws are switched back on before the check, so that a failing check cannot leave the
    // generator failing.
    Sources::fail_draws(false);
    expect_error(ERR_LIB_BN, BN_R_NO_SUITABLE_DIGEST);
    // The digest step itself: the parts are one message (FIPS 180-4's
    // "abc", in two parts), and the reason when there is no digest.
    const unsigned char *parts[] = {reinterpret_cast<const unsigned char *>("a"),
                                    reinterpret_cast<const unsigned char *>("bc")};
    const size_t lens[] = {1, 2};
    unsigned char digest[64];
    // The null context stands for the default library context, which offers SHA-512. The same call
    // with the bare context must fail below.
    ASSERT_EQ(kvrl_bn_sha512(nullptr, parts, lens, 2, digest), 1);
    EXPECT_EQ(kvrl_test::to_hex(digest, sizeof digest),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    EXPECT_EQ(kvrl_bn_sha512(bare, parts, lens, 2, digest), 0);
    expect_error(ERR_LIB_BN, BN_R_NO_SUITABLE_DIGEST);
    // The number context was made over the library context and the provider was activated in it,
    // so both are let go before the library context itself.
    BN_CTX_free(bare_ctx);
    KVRL_PROVIDER_release(null_prov);
    KVRL_LIB_CTX_free(bare);
}

TEST_F(BnMiscLive, BlindingHidesAndRestoresPrivateOperations) {
    // A small RSA modulus: blinding n by A = r^e before x -> x^d and
    // removing r afterwards gives the plain x^d.
    Bn p = hex("F7E75FDC469067FFDC4E847C51F452DF"), q = hex("E85CED54AF57E53E092113E62F436F4F");
    Bn n = new_bn(), e = word(65537), d = new_bn(), phi = new_bn(), t = new_bn();
    ASSERT_TRUE(BN_mul(n.get(), p.get(), q.get(), ctx()));
    // t holds p - 1 and phi first holds q - 1. Their product is the exponent modulus in which d is
    // the inverse of e, so that (x^e)^d = x mod n.
    ASSERT_TRUE(BN_sub(t.get(), p.get(), BN_value_one()));
    ASSERT_TRUE(BN_sub(phi.get(), q.get(), BN_value_one()));
    ASSERT_TRUE(BN_mul(phi.get(), phi.get(), t.get(), ctx()));
    ASSERT_NE(BN_mod_inverse(d.get(), e.get(), phi.get(), ctx()), nullptr);
    Mont mont(BN_MONT_CTX_new());
    ASSERT_TRUE(BN_MONT_CTX_set(mont.get(), n.get(), ctx()));
    // Also over a constant-time view of n, as a key's private operation
    // uses: the factors are then drawn and kept in constant time.
    Bn n_ct(BN_dup(n.get()));
    BN_set_flags(n_ct.get(), BN_FLG_CONSTTIME);
    // Form 0 creates the pair with plain exponentiation, form 1 with BN_mod_exp_mont and its
    // Montgomery context, and form 2 does the same with the modulus flagged as constant-time.
    for (int form = 0; form < 3; ++form) {
        const bool with_mont = form > 0;
        // With null as the first argument a new record is made, which the loop has to free. It
        // counts the creating thread as its owner, as the next check shows.
        BN_BLINDING *b =
            BN_BLINDING_create_param(nullptr, e.get(), form == 2 ? n_ct.get() : n.get(), ctx(),
                                     with_mont ? BN_mod_exp_mont : nullptr, with_mont ? mont.get() : nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(BN_BLINDING_is_current_thread(b), 1);
        for (int i = 0; i < 40; ++i) {  // past the 32 updates of a pair
            Bn x = hex("123456789ABCDEF0FEDCBA9876543210"), want = new_bn(), unb = new_bn();
            // The expected value is computed first because convert_ex overwrites x with the
            // blinded number.
            ASSERT_TRUE(BN_mod_exp(want.get(), x.get(), d.get(), n.get(), ctx()));
            // The lock is needed around the conversion alone, since that step moves the shared
            // pair on. unb receives the unblinding factor of this round, so the private operation
            // and the inversion can run after the unlock without looking at the pair's current
            // state.
            ASSERT_TRUE(BN_BLINDING_lock(b));
            ASSERT_TRUE(BN_BLINDING_convert_ex(x.get(), unb.get(), b, ctx()));
            ASSERT_TRUE(BN_BLINDING_unlock(b));
            // The blinded input is x * r^e, so this gives x^d * r mod n, and the inversion then
            // takes r away.
            ASSERT_TRUE(BN_mod_exp(x.get(), x.get(), d.get(), n.get(), ctx()));
            ASSERT_TRUE(BN_BLINDING_invert_ex(x.get(), unb.get(), b, ctx()));
            EXPECT_EQ(BN_cmp(x.get(), want.get()), 0) << i << " form " << form;
        }
        BN_BLINDING_free(b);
    }
}

TEST_F(BnMisc, BlindingPairLifecycle) {
    Bn m = word(1000003), A = word(5), Ai = new_bn();
    ASSERT_NE(BN_mod_inverse(Ai.get(), A.get(), m.get(), ctx()), nullptr);
    // Without e: the fresh pair first, then squares (also at the 32nd update).
    BN_BLINDING *b = BN_BLINDING_new(A.get(), Ai.get(), m.get());
    ASSERT_NE(b, nullptr);
    // Converting 1 gives 1 * A mod m, so x shows the record's current blinding factor directly.
    Bn x = word(1), r = new_bn();
    ASSERT_TRUE(BN_BLINDING_convert_ex(x.get(), r.get(), b, ctx()));
    EXPECT_EQ(BN_get_word(x.get()), 5u);
    Bn expect = word(5);
    // Each further conversion squares the factor first: 5, then 25, 625, 390625 and so on mod m.
    // 33 rounds pass the 32nd update, where a record with e would get a fresh pair; this one has
    // no e and must go on squaring.
    for (int i = 1; i <= 33; ++i) {
        x = word(1);
        ASSERT_TRUE(BN_BLINDING_convert(x.get(), b, ctx()));
        ASSERT_TRUE(BN_mod_sqr(expect.get(), expect.get(), m.get(), ctx()));
        EXPECT_EQ(BN_cmp(x.get(), expect.get()), 0) << i;
    }
    // This form takes the inverse factor from the record itself and not from a saved value. It
    // therefore fits only the latest conversion, and another convert in between would give a wrong
    // result.
    ASSERT_TRUE(BN_BLINDING_invert(x.get(), b, ctx()));
    EXPECT_TRUE(BN_is_one(x.get()));
    // No update: the pair stays until made anew, with both flags for ever.
    BN_BLINDING_set_flags(b, BN_BLINDING_NO_UPDATE | BN_BLINDING_NO_RECREATE);
    EXPECT_EQ(BN_BLINDING_get_flags(b), static_cast<unsigned long>(BN_BLINDING_NO_UPDATE | BN_BLINDING_NO_RECREATE));
    Bn first = new_bn();
    // 40 rounds are again more than 32, so this also shows that the pair is not replaced when the
    // update count would run out.
    for (int i = 0; i < 40; ++i) {
        x = word(1);
        ASSERT_TRUE(BN_BLINDING_convert(x.get(), b, ctx()));
        if (i == 0) {
            ASSERT_NE(BN_copy(first.get(), x.get()), nullptr);
        }
        EXPECT_EQ(BN_cmp(x.get(), first.get()), 0);
    }
    BN_BLINDING_free(b);
    // A record without its pair, and a modulus without invertible values.
    BN_BLINDING *empty = BN_BLINDING_new(nullptr, nullptr, m.get());
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(BN_BLINDING_convert_ex(x.get(), nullptr, empty, ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_NOT_INITIALIZED);
    EXPECT_EQ(BN_BLINDING_update(empty, ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_NOT_INITIALIZED);
    EXPECT_EQ(BN_BLINDING_invert_ex(x.get(), nullptr, empty, ctx()), 0);
    expect_error(ERR_LIB_BN, BN_R_NOT_INITIALIZED);
    BN_BLINDING_free(empty);
    // Modulo 1 no drawn factor is usable, so create_param keeps drawing until its limit. On this
    // failure it returns null but does not free the record passed in, which would otherwise be
    // freed twice below.
    Bn one = word(1);
    BN_BLINDING *kept = BN_BLINDING_new(nullptr, nullptr, one.get());
    EXPECT_EQ(BN_BLINDING_create_param(kept, word(3).get(), one.get(), ctx(), nullptr, nullptr), nullptr);
    expect_error(ERR_LIB_BN, BN_R_TOO_MANY_ITERATIONS);
    BN_BLINDING_free(kept);  // still the caller's
    BN_BLINDING_free(nullptr);
}

TEST_F(BnMisc, SquareRootEdgeCases) {
    Bn r = new_bn();
    // The numbers are hexadecimal: "11" is 17 and "29" is 41. The odd primes cover the residue
    // classes that need different methods: 7 is 3 mod 4, 13 is 5 mod 8, and 17 and 41 are 1 mod 8.
    // F is 15, not a prime, yet the roots of 0 and 1 are given without a complaint; a modulus of 1
    // or 4 is refused.
    const struct {
        const char *a, *p, *want;  // want null: fails with reason
        int reason;
    } rows[] = {
        {"5", "2", "1", 0},
        {"-5", "2", "1", 0},
        {"4", "-2", "0", 0},
        {"3", "1", nullptr, BN_R_P_IS_NOT_PRIME},
        {"3", "4", nullptr, BN_R_P_IS_NOT_PRIME},
        {"0", "F", "0", 0},
        {"1", "F", "1", 0},
        {"2", "7", "4", 0},
        {"3", "7", nullptr, BN_R_NOT_A_SQUARE},
        {"A", "D", "7", 0},
        {"5", "D", nullptr, BN_R_NOT_A_SQUARE},
        {"10", "11", "4", 0},
        {"11", "11", "0", 0},
        {"3", "11", nullptr, BN_R_NOT_A_SQUARE},
        {"A", "29", "10", 0},
        {"-3", "7", "2", 0},
        {"9", "7", "3", 0},
    };
    for (auto row : rows) {
        // got serves only to tell success from failure; the root itself is read from r.
        BIGNUM *got = BN_mod_sqrt(r.get(), hex(row.a).get(), hex(row.p).get(), ctx());
        if (row.want == nullptr) {
            EXPECT_EQ(got, nullptr) << row.a << " mod " << row.p;
            expect_error(ERR_LIB_BN, row.reason);
            continue;
        }
        ASSERT_NE(got, nullptr) << row.a << " mod " << row.p;
        // Either root: check the square.
        Bn p = hex(row.p), w = hex(row.want), sq = new_bn(), wsq = new_bn();
        ASSERT_TRUE(BN_mod_sqr(sq.get(), r.get(), p.get(), ctx()));
        ASSERT_TRUE(BN_mod_sqr(wsq.get(), w.get(), p.get(), ctx()));
        EXPECT_EQ(BN_cmp(sq.get(), wsq.get()), 0) << row.a << " mod " << row.p;
    }
    // With a null output the call makes a new number, owned by made. When there is no root it
    // returns null and there is nothing to free.
    Bn made(BN_mod_sqrt(nullptr, word(2).get(), word(7).get(), ctx()));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(BN_mod_sqrt(nullptr, word(3).get(), word(7).get(), ctx()), nullptr);
    ERR_clear_all();
}

TEST_F(BnMisc, NistReductionAgreesWithTheGeneralRemainder) {
    using Fn = int (*)(BIGNUM *, const BIGNUM *, const BIGNUM *, BN_CTX *);
    const struct {
        const BIGNUM *(*prime)(void);
        Fn fn;
    } primes[] = {{BN_get0_nist_prime_192, BN_nist_mod_192},
                  {BN_get0_nist_prime_224, BN_nist_mod_224},
                  {BN_get0_nist_prime_256, BN_nist_mod_256},
                  {BN_get0_nist_prime_384, BN_nist_mod_384},
                  {BN_get0_nist_prime_521, BN_nist_mod_521}};
    std::mt19937 rng(99);
    for (auto pr : primes) {
        const BIGNUM *p = pr.prime();
        // The selector must find the routine that belongs to the prime.
        EXPECT_EQ(BN_nist_mod_func(p), pr.fn);
        Bn psq = new_bn();
        // A product of two reduced numbers is below p^2, so the values gather around 0, p and p^2.
        // The list also holds p^2 itself and -p^2 + 12345, which lie outside that span but must
        // still be reduced correctly.
        ASSERT_TRUE(BN_sqr(psq.get(), p, ctx()));
        std::vector<Bn> values;
        values.push_back(new_bn());
        values.push_back(Bn(BN_dup(p)));
        for (int d : {-1, 1}) {
            Bn v(BN_dup(p));
            ASSERT_TRUE(d < 0 ? BN_sub_word(v.get(), 1) : BN_add_word(v.get(), 1));
            values.push_back(std::move(v));
        }
        Bn top(BN_dup(psq.get()));
        ASSERT_TRUE(BN_sub_word(top.get(), 1));
        values.push_back(std::move(top));
        values.push_back(Bn(BN_dup(psq.get())));
        Bn neg(BN_dup(psq.get()));
        BN_set_negative(neg.get(), 1);
        ASSERT_TRUE(BN_add_word(neg.get(), 12345));
        values.push_back(std::move(neg));
        for (int i = 0; i < 300; ++i) {
            Bn v = new_bn();
            int shape = i % 3;
            // Shape 0 asks for the full length of p^2; the other two ask for up to 299 bits less.
            // Even for the 192-bit prime, whose square has 384 bits, at least 85 bits remain.
            ASSERT_TRUE(BN_rand(v.get(), BN_num_bits(psq.get()) - (shape == 0 ? 0 : static_cast<int>(rng() % 300)),
                                BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
            if (shape == 2) {
                // Words of all ones or zero: the largest corrections.
                for (int w = 0; w < v->top; ++w) {
                    v->d[w] = (rng() & 1) != 0 ? 0xFFFFFFFF : 0;
                }
                // Writing the words directly may leave zeros at the top. The word count has to be
                // brought back in line before the number is compared or reduced.
                bn_correct_top(v.get());
            }
            // A random value of full length can reach p^2 or more. Such a value is replaced by p^2
            // - 1, the largest one inside the span.
            if (BN_cmp(v.get(), psq.get()) >= 0) {
                ASSERT_TRUE(BN_sub(v.get(), psq.get(), BN_value_one()));
            }
            values.push_back(std::move(v));
        }
        for (const Bn &v : values) {
            Bn want = new_bn(), got = new_bn();
            // BN_nnmod gives a result from 0 to p - 1 for negative input too, and the fast routine
            // has to match that.
            ASSERT_TRUE(BN_nnmod(want.get(), v.get(), p, ctx()));
            ASSERT_TRUE(pr.fn(got.get(), v.get(), p, ctx()));
            ASSERT_EQ(BN_cmp(got.get(), want.get()), 0) << hex_of(v.get()) << " mod " << hex_of(p);
            // Input and output are the same number here, so the routine must not overwrite words
            // that it still has to read.
            Bn in_place(BN_dup(v.get()));
            ASSERT_TRUE(pr.fn(in_place.get(), in_place.get(), p, ctx()));
            ASSERT_EQ(BN_cmp(in_place.get(), want.get()), 0) << "in place";
        }
        Bn off(BN_dup(p));
        // p + 2 is close to the prime but has no routine of its own, so the selector must compare
        // the whole value. The sign does not count: -p below still selects the routine for p.
        ASSERT_TRUE(BN_add_word(off.get(), 2));
        EXPECT_EQ(BN_nist_mod_func(off.get()), nullptr);
        Bn negp(BN_dup(p));
        BN_set_negative(negp.get(), 1);
        EXPECT_EQ(BN_nist_mod_func(negp.get()), pr.fn);
    }
}

// Reference carry-less arithmetic for the binary-field tests: bit by bit.
Bn clmul_mod(const BIGNUM *a, const BIGNUM *b, const BIGNUM *p) {
    Bn r = new_bn(), t = new_bn();
    for (int i = BN_num_bits(a) - 1; i >= 0; --i) {
        EXPECT_TRUE(BN_lshift1(r.get(), r.get()));
        if (BN_is_bit_set(a, i)) {
            EXPECT_TRUE(BN_GF2m_add(r.get(), r.get(), b));
        }
    }
    int m = BN_num_bits(p) - 1;
    // The shifted p has its top bit at place i and clears it. The walk must go downwards, because
    // each XOR may set lower bits that still have to be cleared.
    for (int i = BN_num_bits(r.get()) - 1; i >= m; --i) {
        if (BN_is_bit_set(r.get(), i)) {
            EXPECT_TRUE(BN_lshift(t.get(), p, i - m));
            EXPECT_TRUE(BN_GF2m_add(r.get(), r.get(), t.get()));
        }
    }
    return r;
}

TEST_F(BnMisc, BinaryFieldPolynomials) {
    // z^163 + z^7 + z^6 + z^3 + 1 (FIPS 186-4 D.1.3, the field of B-163).
    const int arr163[] = {163, 7, 6, 3, 0, -1};
    Bn p = new_bn();
    ASSERT_TRUE(BN_GF2m_arr2poly(arr163, p.get()));
    int out[6];
    // The returned count includes the closing -1, so five terms give 6.
    EXPECT_EQ(BN_GF2m_poly2arr(p.get(), out, 6), 6);
    EXPECT_TRUE(std::equal(out, out + 6, arr163));
    int small[3];
    // When the array is too short, it is filled as far as it goes and the return value is still
    // the full count. The caller has to compare that count with the size of the array.
    EXPECT_EQ(BN_GF2m_poly2arr(p.get(), small, 3), 6);
    EXPECT_TRUE(std::equal(small, small + 3, arr163));
    // 6 is z^2 + z, which has no constant term and so is divisible by z. It is refused with a
    // count of 0, as is the degree of 662 below.
    EXPECT_EQ(BN_GF2m_poly2arr(hex("6").get(), out, 6), 0);
    Bn deg662 = new_bn();
    ASSERT_TRUE(BN_set_bit(deg662.get(), 662) && BN_set_bit(deg662.get(), 0));
    EXPECT_EQ(BN_GF2m_poly2arr(deg662.get(), out, 6), 0);

    std::mt19937 rng(5);
    auto random_element = [&](int bits) {
        Bn v = new_bn();
        for (int i = 0; i < bits; ++i) {
            if ((rng() & 1) != 0) {
                EXPECT_TRUE(BN_set_bit(v.get(), i));
            }
        }
        return v;
    };
    // 1x1 products against the bit-by-bit product.
    for (int i = 0; i < 200; ++i) {
        BN_ULONG a = static_cast<BN_ULONG>(rng()), b = static_cast<BN_ULONG>(rng());
        // The first four rounds use every pairing of two edge patterns for a and b. The set top
        // bits give the products that spill furthest into the high word.
        if (i < 4) {
            a = i & 1 ? 0xFFFFFFFF : 0xC0000001;
            b = i & 2 ? 0xFFFFFFFF : 0x80000003;
        }
        BN_ULLONG want = 0;
        for (int k = 0; k < 32; ++k) {
            if ((a >> k) & 1) {
                want ^= static_cast<BN_ULLONG>(b) << k;
            }
        }
        BN_ULONG hi, lo;
        bn_GF2m_mul_1x1(&hi, &lo, a, b);
        ASSERT_EQ((static_cast<BN_ULLONG>(hi) << 32) | lo, want) << std::hex << a << " " << b;
    }
    Bn r = new_bn(), one = word(1);
    for (int i = 0; i < 30; ++i) {
        // The first five rounds take a from up to 300 bits, so the operations also get an input
        // that is not reduced. That is why later checks compare with red and not with a.
        Bn a = random_element(i < 5 ? 300 : 163), b = random_element(163);
        Bn want = clmul_mod(a.get(), b.get(), p.get());
        ASSERT_TRUE(BN_GF2m_mod_mul(r.get(), a.get(), b.get(), p.get(), ctx()));
        EXPECT_EQ(BN_cmp(r.get(), want.get()), 0);
        ASSERT_TRUE(BN_GF2m_mod_mul_arr(r.get(), a.get(), b.get(), arr163, ctx()));
        EXPECT_EQ(BN_cmp(r.get(), want.get()), 0);
        Bn sq = clmul_mod(a.get(), a.get(), p.get());
        ASSERT_TRUE(BN_GF2m_mod_sqr(r.get(), a.get(), p.get(), ctx()));
        EXPECT_EQ(BN_cmp(r.get(), sq.get()), 0);
        ASSERT_TRUE(BN_GF2m_mod_mul(r.get(), a.get(), a.get(), p.get(), ctx()));
        EXPECT_EQ(BN_cmp(r.get(), sq.get()), 0);
        Bn red = new_bn();
        ASSERT_TRUE(BN_GF2m_mod(red.get(), a.get(), p.get()));
        ASSERT_TRUE(BN_GF2m_mod_mul(r.get(), a.get(), BN_value_one(), p.get(), ctx()));
        EXPECT_EQ(BN_cmp(r.get(), red.get()), 0);
        // Zero has no inverse and cannot be a divisor, so the rest of the round does not apply to
        // it.
        if (BN_is_zero(red.get())) {
            continue;
        }
        // Inverse, division, square root and exponentiation.
        Bn inv = new_bn();
        ASSERT_TRUE(BN_GF2m_mod_inv(inv.get(), a.get(), p.get(), ctx()));
        ASSERT_TRUE(BN_GF2m_mod_mul(r.get(), inv.get(), a.get(), p.get(), ctx()));
        EXPECT_TRUE(BN_is_one(r.get()));
        ASSERT_TRUE(BN_GF2m_mod_inv_arr(r.get(), a.get(), arr163, ctx()));
        EXPECT_EQ(BN_cmp(r.get(), inv.get()), 0);
        Bn q = new_bn();
        ASSERT_TRUE(BN_GF2m_mod_div(q.get(), b.get(), a.get(), p.get(), ctx()));
        ASSERT_TRUE(BN_GF2m_mod_mul(r.get(), q.get(), a.get(), p.get(), ctx()));
        // q has served as the quotient and is now reused for b mod p, the value that quotient
        // times a must give back.
        ASSERT_TRUE(BN_GF2m_mod(q.get(), b.get(), p.get()));
        EXPECT_EQ(BN_cmp(r.get(), q.get()), 0);
        ASSERT_TRUE(BN_GF2m_mod_div_arr(q.get(), b.get(), a.get(), arr163, ctx()));
        ASSERT_TRUE(BN_GF2m_mod_mul(r.get(), q.get(), a.get(), p.get(), ctx()));
        ASSERT_TRUE(BN_GF2m_mod(q.get(), b.get(), p.get()));
        EXPECT_EQ(BN_cmp(r.get(), q.get()), 0);
        Bn s = new_bn();
        // Squaring is one-to-one in a binary field, so every element has exactly one square root
        // and no case for a missing root is needed.
        ASSERT_TRUE(BN_GF2m_mod_sqrt(s.get(), a.get(), p.get(), ctx()));
        ASSERT_TRUE(BN_GF2m_mod_sqr(r.get(), s.get(), p.get(), ctx()));
        EXPECT_EQ(BN_cmp(r.get(), red.get()), 0);
        Bn e = new_bn();  // a^(2^163 - 1) = 1 in the multiplicative group
        ASSERT_TRUE(BN_set_bit(e.get(), 163) && BN_sub_word(e.get(), 1));
        ASSERT_TRUE(BN_GF2m_mod_exp(r.get(), a.get(), e.get(), p.get(), ctx()));
        EXPECT_TRUE(BN_is_one(r.get()));
        ASSERT_TRUE(BN_GF2m_mod_exp(r.get(), a.get(), word(3).get(), p.get(), ctx()));
        // a^3 is checked as a^2 * a, with the square from the reference arithmetic.
        ASSERT_TRUE(BN_GF2m_mod_mul(q.get(), sq.get(), a.get(), p.get(), ctx()));
        EXPECT_EQ(BN_cmp(r.get(), q.get()), 0);
        // z^2 + z = a: a root, or "no solution" exactly when the trace is 1.
        Bn tr(BN_dup(red.get())), acc(BN_dup(red.get()));
        for (int k = 1; k < 163; ++k) {
            ASSERT_TRUE(BN_GF2m_mod_sqr(acc.get(), acc.get(), p.get(), ctx()));
            ASSERT_TRUE(BN_GF2m_add(tr.get(), tr.get(), acc.get()));
        }
        int solved = BN_GF2m_mod_solve_quad(s.get(), a.get(), p.get(), ctx());
        EXPECT_EQ(solved, BN_is_zero(tr.get()) ? 1 : 0);
        if (solved) {
            ASSERT_TRUE(BN_GF2m_mod_sqr(r.get(), s.get(), p.get(), ctx()));
            ASSERT_TRUE(BN_GF2m_add(r.get(), r.get(), s.get()));
            EXPECT_EQ(BN_cmp(r.get(), red.get()), 0);
        } else {
            expect_error(ERR_LIB_BN, BN_R_NO_SOLUTION);
        }
    }
    // Exponents 0 and 1, an unreduced input, zero and one.
    Bn big = random_element(300);
    ASSERT_TRUE(BN_GF2m_mod_exp(r.get(), big.get(), word(1).get(), p.get(), ctx()));
    // Exponent 1 hands back the base as it is, without reducing it, so the result is compared with
    // the whole of big and not with its remainder.
    EXPECT_EQ(BN_cmp(r.get(), big.get()), 0);
    ASSERT_TRUE(BN_GF2m_mod_exp(r.get(), big.get(), new_bn().get(), p.get(), ctx()));
    EXPECT_TRUE(BN_is_one(r.get()));
    EXPECT_EQ(BN_GF2m_mod_inv(r.get(), new_bn().get(), p.get(), ctx()), 0);
    ASSERT_TRUE(BN_GF2m_mod_inv(r.get(), one.get(), p.get(), ctx()));
    EXPECT_TRUE(BN_is_one(r.get()));
    // For a = 0 the equation z^2 + z = 0 has the roots 0 and 1, and the test expects 0.
    ASSERT_TRUE(BN_GF2m_mod_solve_quad(r.get(), new_bn().get(), p.get(), ctx()));
    EXPECT_TRUE(BN_is_zero(r.get()));
    // Seven terms: too many for the fixed array of the plain reduction.
    const int arr7[] = {10, 5, 4, 3, 2, 1, 0, -1};
    Bn p7 = new_bn();
    ASSERT_TRUE(BN_GF2m_arr2poly(arr7, p7.get()));
    EXPECT_EQ(BN_GF2m_mod(r.get(), big.get(), p7.get()), 0);
    expect_error(ERR_LIB_BN, BN_R_INVALID_LENGTH);
    // The array form takes the caller's own list of terms and so has no such limit. The product
    // below works as well, and its remainder modulo a polynomial of degree 10 has at most 10 bits.
    ASSERT_TRUE(BN_GF2m_mod_arr(r.get(), big.get(), arr7));
    ASSERT_TRUE(BN_GF2m_mod_mul(r.get(), big.get(), one.get(), p7.get(), ctx()));
    EXPECT_LT(BN_num_bits(r.get()), 11);
    // The other operations take such a field, inversion and division too:
    // z^10 + z^6 + z^5 + z^3 + z^2 + z + 1 is irreducible.
    const int irr7[] = {10, 6, 5, 3, 2, 1, 0, -1};
    Bn f7 = new_bn(), inv = new_bn(), q = new_bn();
    ASSERT_TRUE(BN_GF2m_arr2poly(irr7, f7.get()));
    // The elements are 1, z, the one with all ten bits set and a mixed one. Inverse, array form
    // and 1 / w must agree for each of them.
    for (BN_ULONG w : {1u, 2u, 0x3FFu, 0x2A5u}) {
        ASSERT_TRUE(BN_GF2m_mod_inv(inv.get(), word(w).get(), f7.get(), ctx())) << w;
        ASSERT_TRUE(BN_GF2m_mod_mul(r.get(), inv.get(), word(w).get(), f7.get(), ctx()));
        EXPECT_TRUE(BN_is_one(r.get())) << w;
        ASSERT_TRUE(BN_GF2m_mod_inv_arr(r.get(), word(w).get(), irr7, ctx())) << w;
        EXPECT_EQ(BN_cmp(r.get(), inv.get()), 0) << w;
        ASSERT_TRUE(BN_GF2m_mod_div(q.get(), one.get(), word(w).get(), f7.get(), ctx())) << w;
        EXPECT_EQ(BN_cmp(q.get(), inv.get()), 0) << w;
    }
    // The calls since the last expected error all succeed, so nothing may be left in the queue.
    expect_no_error();
}

TEST_F(BnMisc, ReductionWithTermsOnWordBoundaries) {
    // Field polynomials whose degree or middle terms are multiples of the
    // word size: the shifts of the word-wise reduction are then 0 or 32.
    const std::vector<int> polys[] = {
        {64, 32, 3, 1, 0, -1},
        {96, 64, 32, 0, -1},
        {64, 4, 3, 1, 0, -1},
        {70, 64, 33, 0, -1},
    };
    std::mt19937 rng(11);
    for (const auto &arr : polys) {
        Bn p = new_bn(), r = new_bn();
        ASSERT_TRUE(BN_GF2m_arr2poly(arr.data(), p.get()));
        for (int i = 0; i < 20; ++i) {
            Bn a = new_bn();
            // A product of two reduced elements has at most 2m - 1 bits. The lengths 2m, 2m - 1
            // and 2m - 2 lie around that bound, and round 0 sets all 2m bits.
            int bits = 2 * arr[0] - (i % 3);
            for (int k = 0; k < bits; ++k) {
                if (i == 0 || (rng() & 1) != 0) {
                    ASSERT_TRUE(BN_set_bit(a.get(), k));
                }
            }
            // Multiplying by one leaves just the reduction, done bit by bit as the reference.
            Bn want = clmul_mod(a.get(), BN_value_one(), p.get());
            ASSERT_TRUE(BN_GF2m_mod_arr(r.get(), a.get(), arr.data()));
            EXPECT_EQ(BN_cmp(r.get(), want.get()), 0) << arr[0] << "/" << arr[1] << " " << hex_of(a.get());
            // The reduction in place comes last because it overwrites a, which the reference and
            // the message above still need.
            ASSERT_TRUE(BN_GF2m_mod_arr(a.get(), a.get(), arr.data()));
            EXPECT_EQ(BN_cmp(a.get(), want.get()), 0) << arr[0] << "/" << arr[1];
        }
    }
}

TEST_F(BnMisc, QuadraticEquationsInAnEvenDegreeField) {
    // z^8 + z^4 + z^3 + z + 1, the AES field: m even takes the random method.
    const int arr8[] = {8, 4, 3, 1, 0, -1};
    Bn p = new_bn(), r = new_bn(), s = new_bn();
    ASSERT_TRUE(BN_GF2m_arr2poly(arr8, p.get()));
    int solved = 0;
    for (BN_ULONG v = 1; v < 256; ++v) {
        Bn a = word(v);
        if (BN_GF2m_mod_solve_quad_arr(s.get(), a.get(), arr8, ctx())) {
            ASSERT_TRUE(BN_GF2m_mod_sqr_arr(r.get(), s.get(), arr8, ctx()));
            ASSERT_TRUE(BN_GF2m_add(r.get(), r.get(), s.get()));
            EXPECT_EQ(BN_get_word(r.get()), v);
            ++solved;
        } else {
            // About half of the elements have no solution, so a failure is no fault here; its
            // error is dropped before the next element. The total below shows whether there were
            // too many.
            ERR_clear_all();
        }
    }
    // z and z + 1 give the same z^2 + z, so the 256 elements map two to one onto 128 values. One
    // of these is 0, which the loop leaves out, so 127 remain.
    EXPECT_EQ(solved, 127);  // the non-zero elements of trace 0
}

}  // namespace
}  // namespace bn_test
