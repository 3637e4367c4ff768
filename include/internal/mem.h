// Allocation inside the library: every block goes through the library's
// allocator with the caller's file and line.
#pragma once

#include <kovrel/crypto.h>

#include <cstddef>
#include <new>
#include <utility>

#define KVRL_MALLOC(n) CRYPTO_mem_alloc((n), __FILE__, __LINE__)
#define KVRL_ZALLOC(n) CRYPTO_mem_alloc_zero((n), __FILE__, __LINE__)
#define KVRL_REALLOC(p, n) CRYPTO_mem_resize((p), (n), __FILE__, __LINE__)
#define KVRL_FREE(p) CRYPTO_mem_release((p), __FILE__, __LINE__)
#define KVRL_CLEAR_FREE(p, n) CRYPTO_mem_wipe_release((p), (n), __FILE__, __LINE__)
#define KVRL_MALLOC_ARRAY(count, size) CRYPTO_mem_alloc_array((count), (size), __FILE__, __LINE__)
#define KVRL_ZALLOC_ARRAY(count, size) CRYPTO_mem_alloc_array_zero((count), (size), __FILE__, __LINE__)

namespace kvrl {

// A C++ object in a block from the library's allocator; null on failure.
template <class T, class... A>
T *create(A &&...args) noexcept {
    void *p = KVRL_MALLOC(sizeof(T));
    return p != nullptr ? new (p) T(std::forward<A>(args)...) : nullptr;
}

template <class T>
void destroy(T *p) noexcept {
    if (p != nullptr) {
        p->~T();
        KVRL_FREE(p);
    }
}

// A heap block owned by the enclosing scope (wiped on release when asked).
class OwnedBlock {
  public:
    OwnedBlock() = default;
    OwnedBlock(void *p, size_t wipe_len = 0) noexcept : p_(p), wipe_(wipe_len) {}
    ~OwnedBlock() { reset(); }
    OwnedBlock(const OwnedBlock &) = delete;
    OwnedBlock &operator=(const OwnedBlock &) = delete;
    void *get() const noexcept { return p_; }
    void *release() noexcept { return std::exchange(p_, nullptr); }
    void reset(void *p = nullptr, size_t wipe_len = 0) noexcept {
        if (p_ != nullptr) {
            if (wipe_ != 0) {
                KVRL_CLEAR_FREE(p_, wipe_);
            } else {
                KVRL_FREE(p_);
            }
        }
        p_ = p;
        wipe_ = wipe_len;
    }

  private:
    void *p_ = nullptr;
    size_t wipe_ = 0;
};

}  // namespace kvrl
