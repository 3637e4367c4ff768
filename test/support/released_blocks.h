// Test support: allocator hooks that record what every released block
// still held, to show that secrets are wiped before their memory goes
// back.  Install them first thing in an opener of the test's own
// (CRYPTO_mem_set_hooks(kvrl_test::recording_alloc, kvrl_test::recording_resize,
// kvrl_test::recording_release)); g_released then holds the contents of
// each block released or moved by a resize, in order.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kvrl_test {

inline std::map<void *, size_t> g_block_sizes;
inline std::vector<std::string> g_released;

inline void *recording_alloc(size_t n, const char *, int) {
    void *p = std::malloc(n);
    g_block_sizes[p] = n;
    return p;
}
inline void *recording_resize(void *p, size_t n, const char *, int) {
    if (p != nullptr) {
        g_released.emplace_back(static_cast<char *>(p), g_block_sizes[p]);
        g_block_sizes.erase(p);
    }
    void *q = std::realloc(p, n);
    g_block_sizes[q] = n;
    return q;
}
inline void recording_release(void *p, const char *, int) {
    if (p != nullptr) {
        g_released.emplace_back(static_cast<char *>(p), g_block_sizes[p]);
        g_block_sizes.erase(p);
    }
    std::free(p);
}

// Whether any released block held the marker.
inline bool released_holds(const std::string &marker) {
    for (const std::string &b : g_released) {
        if (b.find(marker) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace kvrl_test
