// Helpers of the big-number tests: owned numbers, hexadecimal in and out,
// the arithmetic case table, exact error reasons and a deterministic
// stand-in for the random source and the digest.
#pragma once

#include <gtest/gtest.h>

#include "test/support/opener.h"

#include <kovrel/bn.h>
#include <kovrel/err.h>

#include "internal/bn.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bn_test {

struct BnFree {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX *c) const { BN_CTX_free(c); }
};
struct MontFree {
    void operator()(BN_MONT_CTX *m) const { BN_MONT_CTX_free(m); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;

// A number from signed hexadecimal ("-1F"); an empty text is zero.
Bn hex(const std::string &s);
// Signed hexadecimal of a number ("0" for zero).
std::string hex_of(const BIGNUM *a);
Bn word(BN_ULONG w);
Bn new_bn();

// Asserts that the newest error is lib/reason (flags ignored) and clears
// the queue.
void expect_error(int lib, int reason);
// Asserts that the error queue is empty.
void expect_no_error();

// The arithmetic cases of test/vectors/bn/arith.txt.
struct Case {
    std::string op;
    std::vector<std::string> in, out;
    int line = 0;
};
const std::vector<Case> &arith_cases();

// A deterministic random source and a recording digest stand-in for
// kvrl_bn_set_sources, installed for the lifetime of the object.  The
// random bytes are a keyed xorshift stream (reproducible from the seed);
// the "digest" is a non-cryptographic 64-byte mix of its input, enough
// for the structural tests of the nonce derivation.
class Sources {
  public:
    explicit Sources(uint64_t seed = 1, bool with_digest = true);
    ~Sources();
    Sources(const Sources &) = delete;
    Sources &operator=(const Sources &) = delete;

    // Bytes drawn so far, from the public and from the private source.
    static size_t public_bytes();
    static size_t private_bytes();
    // The inputs of the digest calls so far.
    static const std::vector<std::vector<uint8_t>> &digest_inputs();
    // Makes the next draws fail.
    static void fail_draws(bool fail);
    // Makes every drawn byte this value (-1: the stream again).
    static void constant_bytes(int value);
};

// Fixture: an opener, a number context and the deterministic sources.
class BnTest : public kvrl_test::OpenerTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    BN_CTX *ctx() const { return ctx_.get(); }

    Ctx ctx_;
    std::unique_ptr<Sources> sources_;
};

// Fixture: the same, drawing from the library's own generators: for the
// tests of behaviour that holds whatever the drawn values.
class BnLiveTest : public BnTest {
  protected:
    void SetUp() override {
        BnTest::SetUp();
        sources_.reset();
    }
};

}  // namespace bn_test
