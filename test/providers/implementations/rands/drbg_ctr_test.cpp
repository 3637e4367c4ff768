// CTR-DRBG's output where the counter's low 32 bits wrap inside a request:
// the AES core counts in those bits only, so the generator cuts the run at
// the wrap and carries into the upper 96 bits.  The answer is the block
// cipher over four consecutive 128-bit counters, computed here with the
// table AES on the generator's key.
#include "test/providers/implementations/rands/drbg_support.h"

#include "test/support/json.h"

#include "providers/implementations/rands/drbg_ctr.h"
#include "providers/implementations/rands/drbg_local.h"

#include "internal/aes.h"
#include "internal/evp.h"

#include <cstring>

namespace kvrl_rand_test {
namespace {

using DrbgCtr = kvrl_test::OpenerTest;

void add128(unsigned char v[16]) {
    for (int i = 15; i >= 0 && ++v[i] == 0; --i) {
    }
}

TEST_F(DrbgCtr, TheCounterCarriesPastItsLow32Bits) {
    struct Case {
        uint32_t low;      // the low word of V before the request
        unsigned char hi;  // the last byte of the upper 96 bits
    };
    const Case cases[] = {{0xfffffffdu, 0x41}, {0xffffffffu, 0x41}, {0xfffffffeu, 0xff}, {0x7fffffffu, 0x00}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.low);
        Bytes ent(48, 0x21), nonce(16, 0x42);
        RandCtx parent = test_parent(ent, nonce);
        RandCtx d = make("CTR-DRBG", parent.get());
        ASSERT_TRUE(instantiate(d.get(), {"CTR-DRBG", "cipher", "AES-128-CTR", 1}));
        auto *state = static_cast<kvrl::drbg::CtrState *>(static_cast<PROV_DRBG *>(d->algctx)->data);
        std::memset(state->V, 0x33, 12);
        state->V[11] = c.hi;
        for (int i = 0; i < 4; ++i) {
            state->V[12 + i] = static_cast<unsigned char>(c.low >> (24 - 8 * i));
        }
        unsigned char v[16];
        std::memcpy(v, state->V, 16);
        AES_KEY k;
        ASSERT_EQ(kvrl_aes_set_encrypt_key(state->K, 128, &k), 0);
        Bytes want(64);
        for (size_t off = 0; off < want.size(); off += 16) {
            add128(v);
            kvrl_aes_encrypt(v, want.data() + off, &k);
        }
        Bytes got(64);
        ASSERT_EQ(EVP_RAND_generate(d.get(), got.data(), got.size(), 0, 0, nullptr, 0), 1);
        EXPECT_EQ(kvrl_test::to_hex(got), kvrl_test::to_hex(want));
    }
}

}  // namespace
}  // namespace kvrl_rand_test
