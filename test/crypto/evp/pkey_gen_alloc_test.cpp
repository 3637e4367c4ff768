// Key generation under refused allocations: one key of each family the
// default provider generates (RSA at its smallest size, RSA-PSS, EC, SM2,
// X25519, X448, Ed25519, Ed448, DH on a named group, DSA from parameters
// made once, ML-KEM, ML-DSA, SLH-DSA and the TLS hybrids), with every
// allocation refused in turn.  Each run either gives a key of the family
// or fails with an error on the queue, and leaves nothing allocated.
#include "test/support/failing_alloc.h"
#include "test/support/opener.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/owned.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using kvrl_test::sweep_refusals;
using kvrl_test::without_refusal;
using Key = kvrl::Owned<EVP_PKEY, EVP_PKEY_release>;
using PkeyCtx = kvrl::Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_release>;

struct GenCase {
    const char *type;
    const char *group;  // a group name to set, or null
    int rsa_bits;       // RSA sizes to set, or 0
    bool from_params;   // generated from parameters made once
};

// Generates a key of the case; null when a step fails.
Key generate(const GenCase &c, EVP_PKEY *params) {
    PkeyCtx ctx(params != nullptr ? EVP_PKEY_CTX_new_for_key(nullptr, params, nullptr)
                                  : EVP_PKEY_CTX_new_for_name(nullptr, c.type, nullptr));
    EVP_PKEY *pk = nullptr;
    if (ctx == nullptr || EVP_PKEY_init_keygen(ctx.get()) != 1 ||
        (c.group != nullptr && EVP_PKEY_CTX_set_group_name(ctx.get(), c.group) != 1) ||
        (c.rsa_bits != 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), c.rsa_bits) != 1) ||
        EVP_PKEY_generate(ctx.get(), &pk) != 1) {
        return Key();
    }
    return Key(pk);
}

// DSA parameters of the smallest size the library makes.
Key dsa_params() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_for_name(nullptr, "DSA", nullptr));
    EVP_PKEY *pk = nullptr;
    if (ctx == nullptr || EVP_PKEY_init_paramgen(ctx.get()) != 1 ||
        EVP_PKEY_CTX_choose_dsa_paramgen_pbits(ctx.get(), 1024) != 1 ||
        EVP_PKEY_CTX_choose_dsa_paramgen_qbits(ctx.get(), 160) != 1 || EVP_PKEY_paramgen(ctx.get(), &pk) != 1) {
        return Key();
    }
    return Key(pk);
}

class PkeyGenAllocations : public ::testing::TestWithParam<GenCase> {};

TEST_P(PkeyGenAllocations, EveryRefusalFailsCleanly) {
    const GenCase &c = GetParam();
    kvrl_test::Opener o(false);
    kvrl_test::run_with_failing_hooks(o, [&] {
        Key params;
        if (c.from_params) {
            params = dsa_params();
            ASSERT_NE(params, nullptr);
        }
        Key first = generate(c, params.get());
        ASSERT_NE(first, nullptr) << c.type;
        const int bits = EVP_PKEY_get_bits(first.get());
        first.reset();
        ERR_clear_all();
        const auto start = std::chrono::steady_clock::now();
        const long runs = sweep_refusals(c.type, [&] {
            Key k = generate(c, params.get());
            if (k == nullptr) {
                return false;
            }
            without_refusal([&] {
                EXPECT_EQ(EVP_PKEY_has_type_name(k.get(), c.type), 1) << c.type;
                EXPECT_EQ(EVP_PKEY_get_bits(k.get()), bits) << c.type;
            });
            return true;
        });
        EXPECT_GT(runs, 3);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s: %ld runs, %lld ms\n", c.type, runs, static_cast<long long>(ms));
    });
}

constexpr GenCase kGenCases[] = {
    {"RSA", nullptr, 512, false},
    {"RSA-PSS", nullptr, 512, false},
    {"EC", "P-256", 0, false},
    {"SM2", nullptr, 0, false},
    {"X25519", nullptr, 0, false},
    {"X448", nullptr, 0, false},
    {"ED25519", nullptr, 0, false},
    {"ED448", nullptr, 0, false},
    {"DH", "ffdhe2048", 0, false},
    {"DSA", nullptr, 0, true},
    {"ML-KEM-768", nullptr, 0, false},
    {"ML-DSA-44", nullptr, 0, false},
    {"SLH-DSA-SHA2-128f", nullptr, 0, false},
    {"X25519MLKEM768", nullptr, 0, false},
    {"X448MLKEM1024", nullptr, 0, false},
    {"SecP256r1MLKEM768", nullptr, 0, false},
    {"SecP384r1MLKEM1024", nullptr, 0, false},
    {"curveSM2MLKEM768", nullptr, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Families, PkeyGenAllocations, ::testing::ValuesIn(kGenCases), [](const auto &info) {
    std::string n = info.param.type;
    for (char &ch : n) {
        if (ch == '-') {
            ch = '_';
        }
    }
    return n;
});

}  // namespace
