// The keyed MAC contexts are wiped when freed: an opener whose allocator
// hooks record what each released block still held.
#include "test/providers/implementations/macs/mac_support.h"

#include "providers/implementations/include/mac_tables.h"
#include "test/support/opener.h"

#include "internal/hmac.h"
#include "internal/sha.h"

#include <kovrel/crypto.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

using kvrl_test::Bytes;
using kvrl_test::ProvMac;

std::map<void *, size_t> g_sizes;
std::map<void *, std::string> g_released;  // the last contents of each released block

void *sized_alloc(size_t n, const char *, int) {
    void *p = malloc(n);
    g_sizes[p] = n;
    return p;
}
void *sized_resize(void *p, size_t n, const char *, int) {
    g_sizes.erase(p);
    void *q = realloc(p, n);
    g_sizes[q] = n;
    return q;
}
void sized_release(void *p, const char *, int) {
    if (p != nullptr) {
        g_released[p] = std::string(static_cast<char *>(p), g_sizes[p]);
        g_sizes.erase(p);
    }
    free(p);
}

struct Keyed {
    const char *what;
    const KVRL_DISPATCH *table;
    Bytes key;
};

TEST(MacWipe, KeyedContextsAreWipedWhenFreed) {
    kvrl_test::Opener o(false);
    o.run([] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(sized_alloc, sized_resize, sized_release));
        const Keyed cases[] = {
            {"POLY1305", kvrl_poly1305_functions, Bytes(32, 0xa5)},
            {"SIPHASH", kvrl_siphash_functions, Bytes(16, 0xa5)},
            {"BLAKE2BMAC", kvrl_blake2bmac_functions, Bytes(64, 0xa5)},
            {"BLAKE2SMAC", kvrl_blake2smac_functions, Bytes(32, 0xa5)},
        };
        for (const Keyed &c : cases) {
            void *block = nullptr;
            {
                ProvMac m(c.table);
                ASSERT_NE(m.get(), nullptr) << c.what;
                block = m.get();
                ASSERT_EQ(m.init(&c.key), 1) << c.what;
                ASSERT_EQ(m.update(Bytes(7, 0x5a)), 1) << c.what;
            }
            ASSERT_EQ(g_released.count(block), 1u) << c.what;
            const std::string &left = g_released[block];
            EXPECT_FALSE(left.empty()) << c.what;
            EXPECT_EQ(left.find_first_not_of('\0'), std::string::npos) << c.what << ": freed without a wipe";
            g_released.clear();
        }
    });
}

// Whether any released block still holds the bytes.
bool released_holds(const std::string &bytes) {
    for (const auto &[block, left] : g_released) {
        if (left.find(bytes) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The SHA-256 chaining words after one pad block of HMAC under key, as a
// SHA256_CTX holds them in memory.
std::string keyed_state(const Bytes &key, uint8_t pad) {
    uint8_t block[64];
    for (size_t i = 0; i < 64; ++i) {
        block[i] = static_cast<uint8_t>((i < key.size() ? key[i] : 0) ^ pad);
    }
    SHA256_CTX c;
    kvrl_sha256_init(&c);
    kvrl_sha256_block(&c, block, 1);
    return std::string(reinterpret_cast<const char *>(c.h), sizeof c.h);
}

// HMAC keeps its key copy and its keyed states (inner and outer, on the
// SHA-256 core) for the messages under one key; none of it may stay in a
// block given back: after a new key, nor when the context is freed.
TEST(MacWipe, HmacKeyAndKeyedStatesAreWiped) {
    kvrl_test::Opener o(false);
    o.run([] {
        ASSERT_EQ(1, CRYPTO_mem_set_hooks(sized_alloc, sized_resize, sized_release));
        // A key longer than a block: its copy has a block of its own, and
        // HMAC runs under its digest.
        Bytes key(200), next(20), hashed(32);
        for (size_t i = 0; i < key.size(); ++i) {
            key[i] = static_cast<uint8_t>(0x80 + 3 * i);
        }
        for (size_t i = 0; i < next.size(); ++i) {
            next[i] = static_cast<uint8_t>(0x11 + 5 * i);
        }
        SHA256_CTX c;
        kvrl_sha256_init(&c);
        kvrl_sha256_update(&c, key.data(), key.size());
        kvrl_sha256_final(hashed.data(), &c);
        const std::string secrets[] = {std::string(key.begin(), key.begin() + 40), keyed_state(hashed, 0x36),
                                       keyed_state(hashed, 0x5c)};
        {
            ProvMac m(kvrl_hmac_functions);
            ASSERT_EQ(m.set_text("digest", "SHA256"), 1);
            ASSERT_EQ(m.init(&key), 1);
            ASSERT_EQ(m.update(Bytes(7, 0x5a)), 1);
            ASSERT_EQ(m.final().size(), 32u);
            ASSERT_EQ(m.init(nullptr), 1);
            ProvMac copy = m.dup();
            ASSERT_NE(copy.get(), nullptr);
            ASSERT_EQ(m.init(&next), 1);
            for (const std::string &s : secrets) {
                EXPECT_FALSE(released_holds(s)) << "after a new key";
            }
        }
        for (const std::string &s : secrets) {
            EXPECT_FALSE(released_holds(s)) << "freed";
        }
        g_released.clear();
        // The HMAC context alone.
        EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        HMAC_CTX *h = kvrl_hmac_ctx_new();
        ASSERT_NE(md, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(kvrl_hmac_init(h, key.data(), static_cast<int>(key.size()), md, nullptr), 1);
        ASSERT_EQ(kvrl_hmac_update(h, key.data(), 5), 1);
        kvrl_hmac_ctx_free(h);
        EVP_MD_free(md);
        for (const std::string &s : secrets) {
            EXPECT_FALSE(released_holds(s)) << "HMAC context freed";
        }
        g_released.clear();
    });
}

}  // namespace
