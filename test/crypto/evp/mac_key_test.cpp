// The MAC key getters: the raw bytes of an HMAC, Poly1305 or SipHash key
// object, kept by the key object, refused for every other key with the
// getter's own reason; several tasks asking one key at once all get the
// one copy.
#include "test/crypto/evp/ameth_support.h"

#include <kovrel/err.h>
#include <kovrel/params.h>

#include "test/support/opener.h"
#include "test/support/raised.h"
#include "test/support/task.h"

#include <atomic>
#include <cstring>

namespace kvrl_ameth_test {
namespace {

using Getter = const unsigned char *(*)(const EVP_PKEY *, size_t *);

struct MacType {
    const char *name;
    Getter get;
    int reason;
    size_t key_len;
};

const MacType kTypes[] = {
    {"HMAC", EVP_PKEY_get0_hmac, EVP_R_EXPECTING_AN_HMAC_KEY, 20},
    {"POLY1305", EVP_PKEY_get0_poly1305, EVP_R_EXPECTING_A_POLY1305_KEY, 32},
    {"SIPHASH", EVP_PKEY_get0_siphash, EVP_R_EXPECTING_A_SIPHASH_KEY, 16},
};

Bytes key_bytes(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + 7 * i);
    }
    return b;
}

Key mac_key(const char *name, const Bytes &k) {
    return Key(EVP_PKEY_from_raw_private_bytes(nullptr, name, nullptr, k.data(), k.size()));
}

// The getter refuses the key with its reason and leaves the length alone.
void expect_refused(const MacType &t, const EVP_PKEY *pk, const char *what) {
    ERR_clear_all();
    size_t len = 12345;
    EXPECT_EQ(nullptr, t.get(pk, &len)) << t.name << " on " << what;
    EXPECT_EQ(12345u, len) << t.name << " on " << what;
    EXPECT_EQ(t.reason, kvrl_test::oldest_error().reason) << t.name << " on " << what;
    ERR_clear_all();
}

class MacKeys : public kvrl_test::OpenerTest {
  protected:
    void TearDown() override { ERR_clear_all(); }
};

TEST_F(MacKeys, EachGetterHandsOutItsOwnKeyOnly) {
    for (const MacType &t : kTypes) {
        const Bytes k = key_bytes(t.key_len, 0x31);
        Key pk = mac_key(t.name, k);
        ASSERT_NE(nullptr, pk) << t.name;
        size_t len = 0;
        const unsigned char *got = t.get(pk.get(), &len);
        ASSERT_NE(nullptr, got) << t.name;
        ASSERT_EQ(k.size(), len) << t.name;
        EXPECT_EQ(0, std::memcmp(got, k.data(), len)) << t.name;
        // The same bytes at the same place on every call, with or without
        // a length to write.
        EXPECT_EQ(got, t.get(pk.get(), nullptr)) << t.name;
        size_t again = 0;
        EXPECT_EQ(got, t.get(pk.get(), &again)) << t.name;
        EXPECT_EQ(len, again) << t.name;
        for (const MacType &other : kTypes) {
            if (&other != &t) {
                expect_refused(other, pk.get(), t.name);
            }
        }
    }
}

TEST_F(MacKeys, OtherKeysAreRefused) {
    const Bytes x = key_bytes(32, 0x40);
    Key x25519(EVP_PKEY_from_raw_private_bytes(nullptr, "X25519", nullptr, x.data(), x.size()));
    ASSERT_NE(nullptr, x25519);
    Key blank(EVP_PKEY_new());
    for (const MacType &t : kTypes) {
        expect_refused(t, x25519.get(), "an X25519 key");
        expect_refused(t, blank.get(), "a blank key");
        expect_refused(t, nullptr, "null");
    }
}

// A new key set through the parameters is handed out; the bytes handed out
// before stay readable (and unchanged) until the key object goes.
TEST_F(MacKeys, ANewKeyLeavesEarlierBytesInPlace) {
    const Bytes k1 = key_bytes(20, 0x01), k2 = key_bytes(24, 0x80);
    Key pk = mac_key("HMAC", k1);
    ASSERT_NE(nullptr, pk);
    size_t len1 = 0;
    const unsigned char *first = EVP_PKEY_get0_hmac(pk.get(), &len1);
    ASSERT_NE(nullptr, first);
    Bytes param = k2;
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PRIV_KEY, param.data(), param.size()),
                           KVRL_PARAM_make_end()};
    ASSERT_EQ(1, EVP_PKEY_set_params(pk.get(), params));
    size_t len2 = 0;
    const unsigned char *second = EVP_PKEY_get0_hmac(pk.get(), &len2);
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(k2.size(), len2);
    EXPECT_EQ(0, std::memcmp(second, k2.data(), len2));
    ASSERT_EQ(k1.size(), len1);
    EXPECT_EQ(0, std::memcmp(first, k1.data(), len1));
    EXPECT_EQ(second, EVP_PKEY_get0_hmac(pk.get(), nullptr));
    // Setting the same key again makes no new copy.
    ASSERT_EQ(1, EVP_PKEY_set_params(pk.get(), params));
    EXPECT_EQ(second, EVP_PKEY_get0_hmac(pk.get(), nullptr));
}

TEST(MacKeysConcurrency, TasksReadOneKeyAtOnce) {
    kvrl_test::Opener o(false);
    const Bytes k = key_bytes(32, 0x55);
    Key pk(o.run([&] { return EVP_PKEY_from_raw_private_bytes(nullptr, "SIPHASH", nullptr, k.data(), 16); }));
    ASSERT_NE(nullptr, pk);
    constexpr int kTasks = 4;
    std::atomic<const unsigned char *> seen[kTasks] = {};
    std::atomic<int> wrong{0};
    kvrl_test::at_once(kTasks, [&](int i) {
        kvrl_test::Task task(o);
        ASSERT_TRUE(task.ok());
        for (int r = 0; r < 50; ++r) {
            size_t len = 0;
            const unsigned char *p = EVP_PKEY_get0_siphash(pk.get(), &len);
            if (p == nullptr || len != 16 || std::memcmp(p, k.data(), 16) != 0) {
                ++wrong;
            }
            seen[i] = p;
        }
    });
    EXPECT_EQ(0, wrong.load());
    for (int i = 1; i < kTasks; ++i) {
        EXPECT_EQ(seen[0].load(), seen[i].load());
    }
    o.run([&] {
        pk.reset();
        return 0;
    });
}

}  // namespace
}  // namespace kvrl_ameth_test
