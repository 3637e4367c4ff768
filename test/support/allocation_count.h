// Test support: allocator hooks that count the allocations (a resize
// counts as one), to show that a path allocates nothing.  Install them
// first thing in an opener of the test's own
// (CRYPTO_mem_set_hooks(kvrl_test::counting_alloc, kvrl_test::counting_resize,
// kvrl_test::counting_release)); g_allocations then counts.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace kvrl_test {

inline size_t g_allocations = 0;

inline void *counting_alloc(size_t n, const char *, int) {
    ++g_allocations;
    return std::malloc(n);
}
inline void *counting_resize(void *p, size_t n, const char *, int) {
    ++g_allocations;
    return std::realloc(p, n);
}
inline void counting_release(void *p, const char *, int) { std::free(p); }

}  // namespace kvrl_test
