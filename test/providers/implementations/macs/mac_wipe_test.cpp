// The keyed MAC contexts are wiped when freed: an opener whose allocator
// hooks record what each released block still held.
#include "test/providers/implementations/macs/mac_support.h"

#include "providers/implementations/include/mac_tables.h"
#include "test/support/opener.h"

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

}  // namespace
