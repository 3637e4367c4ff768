// The arithmetic under ML-KEM: reductions over their whole input range,
// the NTT against the schoolbook product in Z_q[X]/(X^256 + 1),
// compression against the rounding it stands for, and the bit packings.
#include "crypto/ml_kem/ml_kem_local.h"

#include "test/support/pattern.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using kvrl::ml_kem::kQ;
using kvrl::ml_kem::Poly;

Poly random_poly(uint32_t seed) {
    const std::vector<uint8_t> b = kvrl_test::pattern(512, seed);
    Poly p;
    for (size_t i = 0; i < 256; ++i) {
        p.c[i] = static_cast<uint16_t>((b[2 * i] | b[2 * i + 1] << 8) % kQ);
    }
    return p;
}

// a * b mod (X^256 + 1, q), the long way.
Poly schoolbook(const Poly &a, const Poly &b) {
    int64_t acc[256] = {};
    for (size_t i = 0; i < 256; ++i) {
        for (size_t j = 0; j < 256; ++j) {
            const int64_t prod = int64_t{a.c[i]} * b.c[j];
            if (i + j < 256) {
                acc[i + j] += prod;
            } else {
                acc[i + j - 256] -= prod;
            }
        }
    }
    Poly r;
    for (size_t i = 0; i < 256; ++i) {
        r.c[i] = static_cast<uint16_t>(((acc[i] % kQ) + kQ) % kQ);
    }
    return r;
}

bool same(const Poly &a, const Poly &b) { return std::equal(std::begin(a.c), std::end(a.c), std::begin(b.c)); }

TEST(MlKemArithmetic, BarrettReducesEveryValueItIsGiven) {
    // The largest input is a reduced value plus two products of reduced values.
    constexpr uint32_t kMax = 3328 + 2 * 3328 * 3328;
    for (uint32_t x = 0; x <= kMax; ++x) {
        if (kvrl::ml_kem::barrett(x) != x % kQ) {
            FAIL() << x;
        }
    }
    for (uint32_t r = 0; r < 2 * kQ; ++r) {
        ASSERT_EQ(kvrl::ml_kem::reduce_once(r), r % kQ) << r;
    }
}

TEST(MlKemArithmetic, NttThenInverseIsTheIdentity) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        const Poly a = random_poly(seed);
        Poly b = a;
        kvrl::ml_kem::ntt(b);
        for (uint16_t c : b.c) {
            ASSERT_LT(c, kQ);
        }
        kvrl::ml_kem::inverse_ntt(b);
        EXPECT_TRUE(same(a, b)) << seed;
    }
}

// The forward transform leaves its sums unreduced until its last pass:
// coefficients at the top of the range, alone or beside zeros, push the
// intermediate values to their bounds, and the product through the
// transform must still be the ring product.
TEST(MlKemArithmetic, NttOfExtremeCoefficientsGivesTheRingProduct) {
    auto make = [](auto f) {
        Poly p;
        for (size_t i = 0; i < 256; ++i) {
            p.c[i] = static_cast<uint16_t>(f(i));
        }
        return p;
    };
    const Poly cases[] = {
        make([](size_t) { return kQ - 1; }),
        make([](size_t i) { return i % 2 == 0 ? kQ - 1 : 0; }),
        make([](size_t i) { return i < 128 ? 0 : kQ - 1; }),
        make([](size_t i) { return i < 128 ? kQ - 1 : 0; }),
        make([](size_t i) { return (i * 97) % 3 == 0 ? kQ - 1 : kQ - 2; }),
    };
    for (size_t x = 0; x < std::size(cases); ++x) {
        for (size_t y = x; y < std::size(cases); ++y) {
            Poly ah = cases[x], bh = cases[y];
            kvrl::ml_kem::ntt(ah);
            kvrl::ml_kem::ntt(bh);
            for (size_t i = 0; i < 256; ++i) {
                ASSERT_LT(ah.c[i], kQ) << x << " " << i;
            }
            Poly prod;
            kvrl::ml_kem::basemul(prod, ah, bh);
            kvrl::ml_kem::inverse_ntt(prod);
            EXPECT_TRUE(same(prod, schoolbook(cases[x], cases[y]))) << x << " " << y;
        }
    }
}

// NTT, base multiplication and the inverse give the ring product; the
// accumulating form adds it.
TEST(MlKemArithmetic, NttDomainProductIsTheRingProduct) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const Poly a = random_poly(seed), b = random_poly(seed + 100), c = random_poly(seed + 200);
        Poly ah = a, bh = b, ch = c;
        kvrl::ml_kem::ntt(ah);
        kvrl::ml_kem::ntt(bh);
        kvrl::ml_kem::ntt(ch);
        Poly prod;
        kvrl::ml_kem::basemul(prod, ah, bh);
        Poly acc = ch;
        kvrl::ml_kem::basemul_acc(acc, ah, bh);
        kvrl::ml_kem::inverse_ntt(prod);
        kvrl::ml_kem::inverse_ntt(acc);
        const Poly want = schoolbook(a, b);
        EXPECT_TRUE(same(prod, want)) << seed;
        Poly sum = want;
        kvrl::ml_kem::add(sum, c);
        EXPECT_TRUE(same(acc, sum)) << seed;
    }
}

// Compress_d is round(2^d x / q) mod 2^d and Decompress_d round(q y / 2^d)
// (halves up), for every input.
TEST(MlKemArithmetic, CompressionIsTheRoundingItStandsFor) {
    for (unsigned d : {1u, 4u, 5u, 10u, 11u}) {
        for (uint32_t x = 0; x < kQ; ++x) {
            const uint32_t want = ((x << (d + 1)) + kQ) / (2 * kQ) % (1u << d);
            ASSERT_EQ(kvrl::ml_kem::compress(static_cast<uint16_t>(x), d), want) << d << " " << x;
        }
        for (uint32_t y = 0; y < (1u << d); ++y) {
            const uint32_t want = (2 * kQ * y + (1u << d)) >> (d + 1);
            ASSERT_EQ(kvrl::ml_kem::decompress(static_cast<uint16_t>(y), d), want) << d << " " << y;
        }
    }
    struct Case {
        uint16_t x;
        unsigned d;
        uint16_t want;
    };
    for (const Case c : {Case{832, 1, 0}, Case{833, 1, 1}, Case{2496, 1, 1}, Case{2497, 1, 0}, Case{3328, 1, 0},
                         Case{3328, 4, 0}, Case{3328, 5, 0}, Case{3328, 10, 0}, Case{3328, 11, 2047}}) {
        EXPECT_EQ(kvrl::ml_kem::compress(c.x, c.d), c.want) << c.x << " " << c.d;
    }
    EXPECT_EQ(kvrl::ml_kem::decompress(1, 10), 3);
    EXPECT_EQ(kvrl::ml_kem::decompress(8, 4), 1665);
}

TEST(MlKemArithmetic, PackingsRoundTripAtEveryWidth) {
    for (unsigned d : {1u, 4u, 5u, 10u, 11u, 12u}) {
        Poly p = random_poly(d);
        for (uint16_t &c : p.c) {
            c = static_cast<uint16_t>(c & ((1u << d) - 1));
        }
        std::vector<uint8_t> bytes(32 * d);
        kvrl::ml_kem::encode(bytes.data(), p, d);
        Poly back;
        kvrl::ml_kem::decode(back, bytes.data(), d);
        EXPECT_TRUE(same(p, back)) << d;
        std::vector<uint8_t> again(32 * d);
        kvrl::ml_kem::encode(again.data(), back, d);
        EXPECT_EQ(bytes, again) << d;
    }
    // Two 12-bit values a, b are the bytes a mod 256, a / 256 + 16 (b mod 16), b / 16.
    Poly p{};
    p.c[0] = 0xabc;
    p.c[1] = 0x123;
    uint8_t out[384];
    kvrl::ml_kem::encode12(out, p);
    EXPECT_EQ(out[0], 0xbc);
    EXPECT_EQ(out[1], 0x3a);
    EXPECT_EQ(out[2], 0x12);
}

// The modulus check: 3328 decodes, 3329 and the largest 12-bit value do not.
TEST(MlKemArithmetic, Decode12RefusesCoefficientsFromQUp) {
    uint8_t in[384] = {};
    Poly p;
    in[0] = 0x00;
    in[1] = 0x0d;  // 3328
    EXPECT_TRUE(kvrl::ml_kem::decode12(p, in).as_bool());
    EXPECT_EQ(p.c[0], 3328);
    in[0] = 0x01;  // 3329
    EXPECT_FALSE(kvrl::ml_kem::decode12(p, in).as_bool());
    in[0] = 0;
    in[1] = 0;
    in[383] = 0xff;  // the last coefficient 4095 >> 4 ...: 0xff0
    EXPECT_FALSE(kvrl::ml_kem::decode12(p, in).as_bool());
}

// Message bits map to 0 and 1665 and back, bit j of byte i to coefficient 8i + j.
TEST(MlKemArithmetic, MessageBitsRoundTrip) {
    const std::vector<uint8_t> m = kvrl_test::pattern(32, 9);
    Poly p;
    kvrl::ml_kem::message_to_poly(p, m.data());
    for (size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(p.c[i], (m[i / 8] >> (i % 8) & 1) != 0 ? 1665 : 0) << i;
    }
    uint8_t back[32];
    kvrl::ml_kem::poly_to_message(back, p);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 32), m);
}

}  // namespace
