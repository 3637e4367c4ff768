// Allocation inside the library: every block goes through the library's
// allocator with the caller's file and line.
#pragma once

#include <kovrel/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

// The public macros of <kovrel/crypto.h>, under the library's own prefix,
// and the array forms, which have no public macro.
#define KVRL_MALLOC(n) KOVREL_malloc(n)
#define KVRL_ZALLOC(n) KOVREL_zalloc(n)
#define KVRL_REALLOC(p, n) KOVREL_realloc(p, n)
#define KVRL_FREE(p) KOVREL_free(p)
#define KVRL_CLEAR_FREE(p, n) KOVREL_clear_free(p, n)
#define KVRL_MALLOC_ARRAY(count, size) CRYPTO_mem_alloc_array((count), (size), __FILE__, __LINE__)
#define KVRL_ZALLOC_ARRAY(count, size) CRYPTO_mem_alloc_array_zero((count), (size), __FILE__, __LINE__)

// The number of allocations and resizes refused so far in this opener (it
// only grows): an attempt whose errors are dropped compares it before and
// after to tell a want of memory from a plain failure.
extern "C" uint32_t kvrl_mem_refusals(void);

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

// A value wiped when its scope ends, however the scope ends: key schedules,
// message blocks and other secrets that live on the stack.  Use `v`.
template <class T>
struct Wiped {
    T v{};
    Wiped() = default;
    ~Wiped() { KOVREL_mem_wipe(&v, sizeof v); }
    Wiped(const Wiped &) = delete;
    Wiped &operator=(const Wiped &) = delete;
};

// Zeroes the N bytes at p (N a multiple of 4) in straight-line word stores,
// with no call and no loop: for the block buffers and working arrays of
// the digests and MACs, wiped once per message, a loop or a call costs
// more than the stores themselves on the target.  The empty asm, which may
// read the memory, keeps the compiler from dropping the stores as dead.
template <size_t N>
[[gnu::always_inline]] inline void wipe_inline(void *p) noexcept {
    static_assert(N % 4 == 0, "whole words only");
    auto *b = static_cast<unsigned char *>(p);
    [b]<size_t... i>(std::index_sequence<i...>) {
        constexpr uint32_t zero = 0;
        (std::memcpy(b + 4 * i, &zero, 4), ...);
    }
    (std::make_index_sequence<N / 4>{});
    __asm__ __volatile__("" : : "r"(b) : "memory");
}

// A working array of a hot path (a digest's message schedule, a
// permutation's second state), wiped when its scope ends, however it ends.
// Unlike Wiped it is left unset when made, since every element is written
// before it is read (zeroing it costs a store per word on every call, which
// shows at short messages), and it is wiped in straight-line stores.  Use `v`.
template <class T>
struct Scratch {
    static_assert(sizeof(T) % 4 == 0, "whole words only");
    T v;
    Scratch() noexcept {}  // left unset on purpose
    ~Scratch() { wipe_inline<sizeof v>(&v); }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

// Calls Free on a pointer: the deleter of Owned.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T *p) const noexcept {
        Free(p);
    }
};

// An object of the library (a BIGNUM, a BIO, a block) owned by the scope
// and released with Free on every exit unless release()d first.
//     kvrl::Owned<BIGNUM, BN_free> t(BN_new());
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

// A block from the library's allocator, released (not wiped) by the scope.
inline void free_block(void *p) noexcept { KVRL_FREE(p); }
template <class T = unsigned char>
using OwnedBlock = Owned<T, free_block>;

}  // namespace kvrl
