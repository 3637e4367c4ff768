// Helpers of the elliptic-curve tests: owned groups, points and numbers,
// numbers from hexadecimal, the exact error a call raised, and the curve
// tables of the standards the built-in rows are checked against.
#pragma once

#include <gtest/gtest.h>

#include "test/support/opener.h"
#include "test/support/raised.h"

#include <kovrel/bn.h>
#include <kovrel/ec.h>
#include <kovrel/err.h>

#include "internal/ec.h"

#include <memory>
#include <string>
#include <vector>

namespace ec_test {

struct GroupFree {
    void operator()(EC_GROUP *g) const { EC_GROUP_release(g); }
};
struct PointFree {
    void operator()(EC_POINT *p) const { EC_POINT_release(p); }
};
struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

inline Bn hex(const std::string &s) {
    BIGNUM *b = nullptr;
    if (s.empty()) {
        b = BN_new();
    } else {
        EXPECT_GT(BN_hex2bn(&b, s.c_str()), 0) << s;
    }
    return Bn(b);
}
inline Bn bytes(const std::vector<uint8_t> &v) { return Bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr)); }
inline Bn word(BN_ULONG w) {
    Bn b(BN_new());
    EXPECT_TRUE(BN_set_word(b.get(), w));
    return b;
}
inline std::string hex_of(const BIGNUM *a) {
    char *s = BN_bn2hex(a);
    std::string r = s != nullptr ? s : "";
    KOVREL_free(s);
    return r;
}

inline Group named(int nid) {
    Group g(EC_GROUP_new_by_curve_nid(nid));
    EXPECT_NE(g, nullptr) << "curve " << nid;
    return g;
}

// The affine coordinates of a point, as upper-case hexadecimal.
inline std::pair<std::string, std::string> affine(const EC_GROUP *g, const EC_POINT *p) {
    Bn x(BN_new()), y(BN_new());
    EXPECT_TRUE(EC_POINT_get_affine_coordinates(g, p, x.get(), y.get(), nullptr));
    return {hex_of(x.get()), hex_of(y.get())};
}

// Expects the oldest error on the queue to be lib/reason (flags ignored),
// then clears the queue.
inline void expect_error(int lib, int reason) {
    const kvrl_test::Raised e = kvrl_test::oldest_error();
    EXPECT_EQ(e.lib, lib);
    EXPECT_EQ(e.reason, reason & 0xFFF);
    ERR_clear_all();
}
inline void expect_newest_error(int lib, int reason) {
    const uint32_t code = ERR_peek_newest_code();
    EXPECT_EQ(ERR_CODE_LIB(code), lib);
    EXPECT_EQ(ERR_CODE_REASON(code) & 0xFFF, reason & 0xFFF);
    ERR_clear_all();
}

class EcTest : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
    BN_CTX *ctx() {
        if (!ctx_) {
            ctx_.reset(BN_CTX_new());
        }
        return ctx_.get();
    }

  private:
    Ctx ctx_;
};

// Curve NIDs used by the tests.
constexpr int kSecp112r1 = 704;
constexpr int kSecp160r1 = 709;
constexpr int kP192 = 409;
constexpr int kP224 = 713;
constexpr int kP256 = 415;
constexpr int kP384 = 715;
constexpr int kP521 = 716;
constexpr int kSecp256k1 = 714;
constexpr int kBrainpoolP256r1 = 927;
constexpr int kBrainpoolP320r1 = 929;
constexpr int kBrainpoolP512r1 = 933;
constexpr int kSect163k1 = 721;
constexpr int kSect163r2 = 723;
constexpr int kSect233k1 = 726;
constexpr int kSect283r1 = 730;
constexpr int kWtls3 = 736;
constexpr int kSm2 = 1172;

}  // namespace ec_test
