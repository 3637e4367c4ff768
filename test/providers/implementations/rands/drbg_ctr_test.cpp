// CTR-DRBG's output and state, computed here with the table AES on the
// generator's key: where the counter's low 32 bits wrap inside a request
// (the AES core counts in those bits only, so the generator cuts the run
// at the wrap and carries into the upper 96 bits), and over request
// lengths around the block and the short-request bound, where output and
// closing update are one run of counter blocks.  The generator's key, its
// counter and its derivation value are wiped at uninstantiate and before
// their memory goes back (an opener whose allocator records every
// release).
#include "test/providers/implementations/rands/drbg_support.h"

#include "test/support/json.h"
#include "test/support/released_blocks.h"

#include "providers/implementations/include/drbg_ctr.h"
#include "providers/implementations/include/drbg_local.h"

#include <kovrel/err.h>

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
        auto *state = static_cast<PROV_DRBG_CTR *>(static_cast<PROV_DRBG *>(d->algctx)->data);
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

PROV_DRBG_CTR *ctr_state(EVP_RAND_CTX *d) {
    return static_cast<PROV_DRBG_CTR *>(static_cast<PROV_DRBG *>(d->algctx)->data);
}

// Each request of n bytes gives the key stream of the counter blocks V + 1
// on, and its closing update takes K and V from the blocks that follow
// (seedlen bytes, rounded up to whole blocks).
TEST_F(DrbgCtr, ARequestAndItsClosingUpdateAreOneRunOfCounterBlocks) {
    struct Cipher {
        const char *name;
        size_t keylen;
    };
    const Cipher ciphers[] = {{"AES-128-CTR", 16}, {"AES-192-CTR", 24}, {"AES-256-CTR", 32}};
    const size_t lengths[] = {1, 15, 16, 17, 100, 127, 128, 129, 143, 144, 145, 160, 1000};
    for (const Cipher &ci : ciphers) {
        SCOPED_TRACE(ci.name);
        Bytes ent(64, 0x5c), nonce(32, 0x17);
        RandCtx parent = test_parent(ent, nonce);
        RandCtx d = make("CTR-DRBG", parent.get());
        ASSERT_TRUE(instantiate(d.get(), {"CTR-DRBG", "cipher", ci.name, 1}));
        PROV_DRBG_CTR *state = ctr_state(d.get());
        for (size_t n : lengths) {
            SCOPED_TRACE(n);
            AES_KEY k;
            ASSERT_EQ(kvrl_aes_set_encrypt_key(state->K, int(8 * ci.keylen), &k), 0);
            unsigned char v[16];
            std::memcpy(v, state->V, 16);
            const size_t out_blocks = (n + 15) / 16;
            const size_t update_blocks = (ci.keylen + 16 + 15) / 16;
            Bytes stream(16 * (out_blocks + update_blocks));
            for (size_t off = 0; off < stream.size(); off += 16) {
                add128(v);
                kvrl_aes_encrypt(v, stream.data() + off, &k);
            }
            Bytes got(n);
            ASSERT_EQ(EVP_RAND_generate(d.get(), got.data(), got.size(), 0, 0, nullptr, 0), 1);
            EXPECT_EQ(kvrl_test::to_hex(got), kvrl_test::to_hex(stream.data(), n));
            const unsigned char *next = stream.data() + 16 * out_blocks;
            EXPECT_EQ(kvrl_test::to_hex(state->K, ci.keylen), kvrl_test::to_hex(next, ci.keylen));
            EXPECT_EQ(kvrl_test::to_hex(state->V, 16), kvrl_test::to_hex(next + ci.keylen, 16));
        }
    }
}

// What "cipher" takes: a counter-mode name of AES in any letter case (its
// strength follows the key), and not any other name: one that does not end
// in "CTR", another block cipher's counter mode (whose rounds here are
// table lookups at the generator's secret key), a name too short to end in
// "CTR", or a value that is no string.
TEST_F(DrbgCtr, TheCipherIsACounterModeOfAes) {
    int number = 3;
    const struct {
        const char *what;
        KVRL_PARAM param;
        int reason;             // 0: taken, -1: refused without a reason
        unsigned int strength;  // when taken
        const char *reported;   // when taken
    } cases[] = {
        {"AES-128-CTR", KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("AES-128-CTR"), 0), 0, 128,
         "AES-128-CTR"},
        {"aes-192-ctr", KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("aes-192-ctr"), 0), 0, 192,
         "AES-192-CTR"},
        {"AES-256-CTR", KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("AES-256-CTR"), 0), 0, 256,
         "AES-256-CTR"},
        {"AES-256-CBC", KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("AES-256-CBC"), 0),
         PROV_R_REQUIRE_CTR_MODE_CIPHER, 0, nullptr},
        {"ARIA-256-CTR", KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("ARIA-256-CTR"), 0),
         PROV_R_UNABLE_TO_FIND_CIPHERS, 0, nullptr},
        {"SM4-CTR", KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("SM4-CTR"), 0),
         PROV_R_UNABLE_TO_FIND_CIPHERS, 0, nullptr},
        {"CT", KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("CT"), 0), -1, 0, nullptr},
        {"a number", KVRL_PARAM_make_int("cipher", &number), -1, 0, nullptr},
    };
    for (const auto &c : cases) {
        ERR_clear_all();
        RandCtx d = make("CTR-DRBG");
        ASSERT_NE(d, nullptr);
        const KVRL_PARAM params[] = {c.param, KVRL_PARAM_make_end()};
        const int r = EVP_RAND_CTX_set_params(d.get(), params);
        const uint32_t err = ERR_peek_newest_code();
        if (c.reason != 0) {
            EXPECT_EQ(r, 0) << c.what;
            if (c.reason > 0) {
                EXPECT_EQ(ERR_CODE_LIB(err), ERR_LIB_PROV) << c.what;
                EXPECT_EQ(ERR_CODE_REASON(err) & 0xFFF, c.reason) << c.what;
            } else {
                // The parameter getter may say why it read nothing; the
                // generator adds no reason of its own.
                EXPECT_NE(ERR_CODE_LIB(err), ERR_LIB_PROV) << c.what;
            }
            continue;
        }
        ASSERT_EQ(r, 1) << c.what;
        EXPECT_EQ(get_param<unsigned int>(d.get(), "strength"), c.strength) << c.what;
        char name[32] = {};
        KVRL_PARAM get[] = {KVRL_PARAM_make_utf8_string("cipher", name, sizeof name), KVRL_PARAM_make_end()};
        ASSERT_EQ(EVP_RAND_CTX_get_params(d.get(), get), 1) << c.what;
        EXPECT_STREQ(name, c.reported) << c.what;
    }
    ERR_clear_all();
}

// The two ciphers are fetched with the "properties" of the same call,
// wherever it stands in the array; a query no provider answers finds
// neither.
TEST_F(DrbgCtr, TheCiphersAreFetchedWithTheGivenProperties) {
    const struct {
        const char *properties;
        bool properties_first;
        int reason;  // 0: taken
    } cases[] = {
        {"provider=default", true, 0},
        {"provider=default", false, 0},
        {"provider=nowhere", true, PROV_R_UNABLE_TO_FIND_CIPHERS},
        {"provider=nowhere", false, PROV_R_UNABLE_TO_FIND_CIPHERS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.properties) + (c.properties_first ? " first" : " last"));
        ERR_clear_all();
        RandCtx d = make("CTR-DRBG");
        ASSERT_NE(d, nullptr);
        const KVRL_PARAM props = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(c.properties), 0);
        const KVRL_PARAM cipher = KVRL_PARAM_make_utf8_string("cipher", const_cast<char *>("AES-128-CTR"), 0);
        const KVRL_PARAM params[] = {c.properties_first ? props : cipher, c.properties_first ? cipher : props,
                                     KVRL_PARAM_make_end()};
        const int r = EVP_RAND_CTX_set_params(d.get(), params);
        if (c.reason == 0) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(get_param<unsigned int>(d.get(), "strength"), 128u);
            continue;
        }
        EXPECT_EQ(r, 0);
        const uint32_t err = ERR_peek_newest_code();
        EXPECT_EQ(ERR_CODE_LIB(err), ERR_LIB_PROV);
        EXPECT_EQ(ERR_CODE_REASON(err) & 0xFFF, c.reason);
    }
    ERR_clear_all();
}

// A request for no bytes (made on the generator itself) steps the counter
// once more before its closing update: K and V come from the counter
// blocks V + 2 on.
TEST_F(DrbgCtr, AnEmptyRequestStepsTheCounterTwice) {
    Bytes ent(48, 0x21), nonce(16, 0x42);
    RandCtx parent = test_parent(ent, nonce);
    RandCtx d = make("CTR-DRBG", parent.get());
    ASSERT_TRUE(instantiate(d.get(), {"CTR-DRBG", "cipher", "AES-128-CTR", 1}));
    PROV_DRBG_CTR *state = ctr_state(d.get());
    AES_KEY k;
    ASSERT_EQ(kvrl_aes_set_encrypt_key(state->K, 128, &k), 0);
    unsigned char v[16];
    std::memcpy(v, state->V, 16);
    add128(v);
    Bytes next(32);
    for (size_t off = 0; off < next.size(); off += 16) {
        add128(v);
        kvrl_aes_encrypt(v, next.data() + off, &k);
    }
    unsigned char none[1];
    // The envelope splits requests and never passes an empty one down.
    ASSERT_EQ(d->meth->generate(d->algctx, none, 0, 0, 0, nullptr, 0), 1);
    EXPECT_EQ(kvrl_test::to_hex(state->K, 16), kvrl_test::to_hex(next.data(), 16));
    EXPECT_EQ(kvrl_test::to_hex(state->V, 16), kvrl_test::to_hex(next.data() + 16, 16));
}

// After uninstantiate the cipher contexts hold the schedule of the wiped
// (all-zero) key, not of the generator's last key.
TEST_F(DrbgCtr, UninstantiateLeavesNoScheduleOfTheKey) {
    Bytes ent(48, 0x21), nonce(16, 0x42);
    RandCtx parent = test_parent(ent, nonce);
    RandCtx d = make("CTR-DRBG", parent.get());
    ASSERT_TRUE(instantiate(d.get(), {"CTR-DRBG", "cipher", "AES-128-CTR", 1}));
    ASSERT_EQ(EVP_RAND_uninstantiate(d.get()), 1);
    PROV_DRBG_CTR *state = ctr_state(d.get());
    // A zero block: ECB and counter mode from a zero counter give the same.
    const unsigned char zero_key[16] = {}, block[16] = {};
    AES_KEY k;
    ASSERT_EQ(kvrl_aes_set_encrypt_key(zero_key, 128, &k), 0);
    unsigned char want[16];
    kvrl_aes_encrypt(block, want, &k);
    for (EVP_CIPHER_CTX *ctx : {state->ctx_ecb, state->ctx_ctr}) {
        ASSERT_EQ(EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, zero_key, -1), 1);
        unsigned char got[16];
        int outl = 0;
        ASSERT_EQ(EVP_CipherUpdate(ctx, got, &outl, block, 16), 1);
        ASSERT_EQ(outl, 16);
        EXPECT_EQ(kvrl_test::to_hex(got, 16), kvrl_test::to_hex(want, 16));
    }
}

std::string bytes_of(const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); }

// The key, the counter and the derivation value: gone at uninstantiate,
// not left behind by a reseed,
// and wiped before the generator's memory is released.
TEST(DrbgCtrWipe, KeyScheduleAndCounterAreWiped) {
    kvrl_test::Opener o(false);
    o.run([&] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
                                          kvrl_test::recording_release));
        using kvrl_test::g_released;
        using kvrl_test::released_holds;
        const auto secrets = [](const PROV_DRBG_CTR *c) {
            return std::vector<std::string>{bytes_of(c->K, c->keylen), bytes_of(c->V, 16), bytes_of(c->KX, 48)};
        };
        const auto none_released = [](const std::vector<std::string> &s) {
            for (const std::string &m : s) {
                if (released_holds(m)) {
                    return false;
                }
            }
            return true;
        };
        g_released.clear();
        Bytes ent(64, 0x6b), nonce(32, 0x2d);
        RandCtx parent = test_parent(ent, nonce);
        {
            RandCtx d = make("CTR-DRBG", parent.get());
            ASSERT_TRUE(instantiate(d.get(), {"CTR-DRBG", "cipher", "AES-256-CTR", 1}));
            Bytes out(100);
            ASSERT_EQ(EVP_RAND_generate(d.get(), out.data(), out.size(), 0, 0, nullptr, 0), 1);
            PROV_DRBG_CTR *state = ctr_state(d.get());
            const auto first = secrets(state);
            ASSERT_EQ(EVP_RAND_uninstantiate(d.get()), 1);
            EXPECT_EQ(EVP_RAND_verify_zeroization(d.get()), 1);
            ASSERT_TRUE(instantiate(d.get(), {"CTR-DRBG", "cipher", "AES-256-CTR", 1}));
            ASSERT_EQ(EVP_RAND_generate(d.get(), out.data(), out.size(), 0, 0, nullptr, 0), 1);
            const auto second = secrets(state);
            const Bytes fresh(48, 0x71);
            ASSERT_EQ(EVP_RAND_reseed(d.get(), 0, fresh.data(), fresh.size(), nullptr, 0), 1);
            ASSERT_EQ(EVP_RAND_generate(d.get(), out.data(), out.size(), 0, 0, nullptr, 0), 1);
            EXPECT_TRUE(none_released(first)) << "uninstantiated";
            EXPECT_TRUE(none_released(second)) << "reseeded";
            const auto last = secrets(state);
            d.reset();
            EXPECT_TRUE(none_released(last)) << "freed";
        }
        ERR_clear_all();
    });
}

}  // namespace
}  // namespace kvrl_rand_test
