// BLAKE2BMAC and BLAKE2SMAC: keyed BLAKE2 of RFC 7693 through the envelope,
// the limits of their parameters and the length fixed at init (their wipe
// when freed is in mac_wipe_test.cpp).
#include "test/providers/implementations/macs/mac_support.h"

#include "test/providers/implementations/digests/blake2_selftest.h"
#include "test/support/json.h"
#include "test/support/opener.h"

#include "mac_tables.h"

#include <gtest/gtest.h>

namespace kvrl_test {
namespace {

class Blake2Mac : public OpenerTest {};

struct Family {
    const char *mac;
    const char *digest;
    const KVRL_DISPATCH *table;
    size_t max;  // key and output length
    size_t block;
    size_t salt;  // salt and personalisation length
    const Blake2SelfTest &selftest;
};

const Family kFamilies[] = {
    {"BLAKE2BMAC", "BLAKE2B-512", kvrl_blake2bmac_functions, 64, 128, 16, kBlake2bSelfTest},
    {"BLAKE2SMAC", "BLAKE2S-256", kvrl_blake2smac_functions, 32, 64, 8, kBlake2sSelfTest},
};

Bytes sized_digest(const char *name, size_t size, const Bytes &in) {
    kvrl::Owned<EVP_MD, EVP_MD_free> md(EVP_MD_fetch(nullptr, name, nullptr));
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> c(EVP_MD_CTX_new());
    const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &size), KVRL_PARAM_make_end()};
    EXPECT_EQ(EVP_DigestInit_ex2(c.get(), md.get(), p), 1);
    EXPECT_EQ(EVP_DigestUpdate(c.get(), in.data(), in.size()), 1);
    Bytes out(64);
    unsigned int len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(c.get(), out.data(), &len), 1);
    out.resize(len);
    return out;
}

// The self-test of RFC 7693 appendix E with the keyed hashes through the
// MAC (in pieces of 7 bytes) and the unkeyed ones through the digest.
TEST_F(Blake2Mac, Rfc7693SelfTest) {
    for (const Family &f : kFamilies) {
        Bytes all;
        for (size_t outlen : f.selftest.md_lengths) {
            for (size_t inlen : f.selftest.in_lengths) {
                const Bytes in = selftest_seq(inlen, static_cast<uint32_t>(inlen));
                const Bytes plain = sized_digest(f.digest, outlen, in);
                all.insert(all.end(), plain.begin(), plain.end());
                const Bytes key = selftest_seq(outlen, static_cast<uint32_t>(outlen));
                const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &outlen), KVRL_PARAM_make_end()};
                const Bytes mac = envelope_mac(f.mac, p, key, in, 7);
                ASSERT_EQ(mac.size(), outlen) << f.mac;
                all.insert(all.end(), mac.begin(), mac.end());
            }
        }
        EXPECT_EQ(f.selftest.grand, to_hex(sized_digest(f.digest, 32, all))) << f.mac;
    }
}

// The limits of every parameter, and what a fresh context needs.
TEST_F(Blake2Mac, ParameterLimits) {
    for (const Family &f : kFamilies) {
        ProvMac m(f.table);
        EXPECT_EQ(m.get_size("size"), f.max);
        EXPECT_EQ(m.get_size("block-size"), f.block);
        EXPECT_EQ(m.init(nullptr), 0);
        expect_prov_reason(PROV_R_NO_KEY_SET, f.mac);

        for (size_t bad : {size_t{0}, f.max + 1}) {
            const Bytes key(bad, 0x11);
            EXPECT_EQ(m.set_octets("key", key), 0) << bad;
            expect_prov_reason(PROV_R_INVALID_KEY_LENGTH, f.mac);
            EXPECT_EQ(m.set_size("size", bad), 0) << bad;
            expect_prov_reason(PROV_R_NOT_XOF_OR_INVALID_LENGTH, f.mac);
        }
        EXPECT_EQ(m.set_octets("custom", Bytes(f.salt, 'c')), 1);
        EXPECT_EQ(m.set_octets("custom", Bytes(f.salt + 1, 'c')), 0);
        expect_prov_reason(PROV_R_INVALID_CUSTOM_LENGTH, f.mac);
        EXPECT_EQ(m.set_octets("salt", Bytes(f.salt, 's')), 1);
        EXPECT_EQ(m.set_octets("salt", Bytes(f.salt + 1, 's')), 0);
        expect_prov_reason(PROV_R_INVALID_SALT_LENGTH, f.mac);
        EXPECT_EQ(m.set_text("key", "text is not a key"), 0);
        // A length without bytes is refused, not read.
        const KVRL_PARAM null_key[] = {KVRL_PARAM_make_octet_string("key", nullptr, 16), KVRL_PARAM_make_end()};
        EXPECT_EQ(m.set(null_key), 0);
        expect_prov_reason(PROV_R_INVALID_KEY_LENGTH, f.mac);

        // A key given as a parameter serves an init without one.
        ASSERT_EQ(m.set_octets("key", Bytes(f.max, 0x42)), 1);
        ASSERT_EQ(m.init(nullptr), 1);
        ASSERT_EQ(m.update(text("abc")), 1);
        const Bytes with_salt = m.final();
        ASSERT_EQ(with_salt.size(), f.max);
        // Salt and personalisation take part; each alone changes the MAC.
        ProvMac plain(f.table);
        const Bytes key(f.max, 0x42);
        ASSERT_EQ(plain.init(&key), 1);
        ASSERT_EQ(plain.update(text("abc")), 1);
        const Bytes none = plain.final();
        EXPECT_NE(to_hex(none), to_hex(with_salt));
        ASSERT_EQ(plain.set_octets("salt", Bytes(f.salt, 's')), 1);
        ASSERT_EQ(plain.init(&key), 1);
        ASSERT_EQ(plain.update(text("abc")), 1);
        const Bytes salt_only = plain.final();
        EXPECT_NE(to_hex(none), to_hex(salt_only));
        EXPECT_NE(to_hex(with_salt), to_hex(salt_only));
    }
}

// The core writes the length fixed at init: a "size" set on a running MAC
// is the next MAC's, the final reports and writes the running one's, and
// needs room for it.
TEST_F(Blake2Mac, LengthIsFixedAtInit) {
    for (const Family &f : kFamilies) {
        ProvMac m(f.table);
        const Bytes key(16, 0x33);
        ASSERT_EQ(m.init(&key), 1);
        ASSERT_EQ(m.update(text("abc")), 1);
        EXPECT_EQ(m.set_size("size", 16), 1);
        EXPECT_EQ(m.get_size("size"), 16u);
        Bytes out(f.max, 0xee);
        size_t outl = 7;
        EXPECT_EQ(m.final(out.data(), &outl, f.max - 1), 0);
        ERR_clear_all();
        EXPECT_EQ(Bytes(f.max, 0xee), out);
        EXPECT_EQ(outl, 7u);
        ASSERT_EQ(m.final(out.data(), &outl, f.max), 1);
        EXPECT_EQ(outl, f.max);
        const KVRL_PARAM none[] = {KVRL_PARAM_make_end()};
        EXPECT_EQ(to_hex(envelope_mac(f.mac, none, key, text("abc"))), to_hex(out));

        // The size set on the way is the next MAC's; init's own array may
        // set it too.
        ASSERT_EQ(m.init(&key), 1);
        EXPECT_EQ(m.final().size(), 16u);
        size_t twenty = 20;
        const KVRL_PARAM p[] = {KVRL_PARAM_make_size_t("size", &twenty), KVRL_PARAM_make_end()};
        ASSERT_EQ(m.init(&key, p), 1);
        EXPECT_EQ(m.final().size(), 20u);
        // After a final, nothing but an init.
        EXPECT_EQ(m.update(text("abc")), 0);
        EXPECT_EQ(m.final(out.data(), &outl, f.max), 0);
    }
}

}  // namespace
}  // namespace kvrl_test
