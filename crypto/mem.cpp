// Memory allocation with the caller's file and line.
#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/opener_data.h"
#include "internal/platform.h"

#include <cstring>

namespace {

struct mem_state {
    CRYPTO_mem_alloc_fn alloc;
    CRYPTO_mem_resize_fn resize;
    CRYPTO_mem_release_fn release;
    int may_change;
};

KVRL_OPENER_DATA kvrl::OpenerVar<mem_state> g_mem{mem_state{CRYPTO_mem_alloc, CRYPTO_mem_resize, CRYPTO_mem_release, 1}};

constexpr size_t kLimit32 = 0xFFFFFFFFu;

// Errors of the allocator name no function: only the caller's place.
void raise_at(const char *file, int line, int reason) {
    if (file == nullptr && line == 0) {
        return;
    }
    ERR_begin_record();
    ERR_record_location(file, line, nullptr);
    ERR_record_reason(ERR_LIB_CRYPTO, reason, nullptr);
}

bool mul_overflows(size_t count, size_t size) { return size != 0 && count > kLimit32 / size; }

// The block sizes that a secure release must wipe are kept in front of
// each secure block.
struct alignas(std::max_align_t) secure_header {
    size_t size;
};

}  // namespace

extern "C" {

int CRYPTO_mem_set_hooks(CRYPTO_mem_alloc_fn alloc_fn, CRYPTO_mem_resize_fn resize_fn, CRYPTO_mem_release_fn release_fn) {
    mem_state &m = *g_mem;
    if (!m.may_change) {
        return 0;
    }
    if (alloc_fn != nullptr) {
        m.alloc = alloc_fn;
    }
    if (resize_fn != nullptr) {
        m.resize = resize_fn;
    }
    if (release_fn != nullptr) {
        m.release = release_fn;
    }
    return 1;
}

void CRYPTO_mem_get_hooks(CRYPTO_mem_alloc_fn *alloc_fn, CRYPTO_mem_resize_fn *resize_fn, CRYPTO_mem_release_fn *release_fn) {
    const mem_state &m = *g_mem;
    if (alloc_fn != nullptr) {
        *alloc_fn = m.alloc;
    }
    if (resize_fn != nullptr) {
        *resize_fn = m.resize;
    }
    if (release_fn != nullptr) {
        *release_fn = m.release;
    }
}

void *CRYPTO_mem_alloc(size_t num, const char *file, int line) {
    mem_state &m = *g_mem;
    void *p = nullptr;
    if (m.alloc == CRYPTO_mem_alloc) {
        if (num == 0) {
            return nullptr;
        }
        m.may_change = 0;
        p = kvrl::sys::runtime_malloc(num);
    } else {
        p = kvrl::call_app(m.alloc, num, file, line);
    }
    if (p != nullptr) {
        return p;
    }
    if (num != 0) {
        raise_at(file, line, ERR_R_MALLOC_FAILURE);
    }
    return nullptr;
}

void *CRYPTO_mem_alloc_zero(size_t num, const char *file, int line) {
    void *p = CRYPTO_mem_alloc(num, file, line);
    if (p != nullptr) {
        std::memset(p, 0, num);
    }
    return p;
}

void *CRYPTO_mem_resize(void *addr, size_t num, const char *file, int line) {
    mem_state &m = *g_mem;
    void *p;
    if (m.resize == CRYPTO_mem_resize) {
        if (addr == nullptr) {
            return CRYPTO_mem_alloc(num, file, line);
        }
        if (num == 0) {
            CRYPTO_mem_release(addr, file, line);
            return nullptr;
        }
        p = kvrl::sys::runtime_realloc(addr, num);
    } else {
        p = kvrl::call_app(m.resize, addr, num, file, line);
        if (num == 0) {
            return p;
        }
    }
    if (p == nullptr) {
        raise_at(file, line, ERR_R_MALLOC_FAILURE);
    }
    return p;
}

void CRYPTO_mem_release(void *addr, const char *file, int line) {
    const mem_state &m = *g_mem;
    if (m.release == CRYPTO_mem_release) {
        kvrl::sys::runtime_free(addr);
    } else {
        kvrl::call_app(m.release, addr, file, line);
    }
}

void *CRYPTO_mem_resize_wipe(void *addr, size_t old_num, size_t num, const char *file, int line) {
    if (addr == nullptr) {
        return CRYPTO_mem_alloc(num, file, line);
    }
    if (num == 0) {
        CRYPTO_mem_wipe_release(addr, old_num, file, line);
        return nullptr;
    }
    if (num < old_num) {
        KOVREL_mem_wipe(static_cast<unsigned char *>(addr) + num, old_num - num);
        return addr;
    }
    void *p = CRYPTO_mem_alloc(num, file, line);
    if (p == nullptr) {
        return nullptr;
    }
    if (old_num > 0) {
        std::memcpy(p, addr, old_num);
    }
    CRYPTO_mem_wipe_release(addr, old_num, file, line);
    return p;
}

void CRYPTO_mem_wipe_release(void *addr, size_t num, const char *file, int line) {
    if (addr == nullptr) {
        return;
    }
    if (num != 0) {
        KOVREL_mem_wipe(addr, num);
    }
    CRYPTO_mem_release(addr, file, line);
}

void *CRYPTO_mem_alloc_aligned(size_t num, size_t alignment, void **freeptr, const char *file, int line) {
    *freeptr = nullptr;
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > 0x10000) {
        raise_at(file, line, ERR_R_PASSED_INVALID_ARGUMENT);
        return nullptr;
    }
    if (num > kLimit32 - alignment) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    void *p = CRYPTO_mem_alloc(num + alignment, file, line);
    *freeptr = p;
    if (p == nullptr) {
        return nullptr;
    }
    auto a = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<void *>((a + alignment - 1) & ~(uintptr_t(alignment) - 1));
}

void *CRYPTO_mem_alloc_array(size_t count, size_t size, const char *file, int line) {
    if (mul_overflows(count, size)) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    return CRYPTO_mem_alloc(count * size, file, line);
}

void *CRYPTO_mem_alloc_array_zero(size_t count, size_t size, const char *file, int line) {
    if (mul_overflows(count, size)) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    return CRYPTO_mem_alloc_zero(count * size, file, line);
}

void *CRYPTO_mem_alloc_aligned_array(size_t count, size_t size, size_t alignment, void **freeptr, const char *file,
                                     int line) {
    if (mul_overflows(count, size)) {
        *freeptr = nullptr;
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    return CRYPTO_mem_alloc_aligned(count * size, alignment, freeptr, file, line);
}

void *CRYPTO_mem_resize_array(void *addr, size_t count, size_t size, const char *file, int line) {
    if (mul_overflows(count, size)) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    return CRYPTO_mem_resize(addr, count * size, file, line);
}

void *CRYPTO_mem_resize_wipe_array(void *addr, size_t old_count, size_t count, size_t size, const char *file, int line) {
    if (mul_overflows(old_count, size) || mul_overflows(count, size)) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    return CRYPTO_mem_resize_wipe(addr, old_count * size, count * size, file, line);
}

// There is no secure heap on this platform.  The secure calls allocate
// ordinary blocks, but each remembers its size in a header so that every
// secure release wipes the whole block, even when the caller does not say
// how large it was.
void *CRYPTO_secure_mem_alloc(size_t num, const char *file, int line) {
    if (num == 0) {
        return nullptr;
    }
    if (num > kLimit32 - sizeof(secure_header)) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    auto *h = static_cast<secure_header *>(CRYPTO_mem_alloc(sizeof(secure_header) + num, file, line));
    if (h == nullptr) {
        return nullptr;
    }
    h->size = num;
    return h + 1;
}

void *CRYPTO_secure_mem_alloc_zero(size_t num, const char *file, int line) {
    void *p = CRYPTO_secure_mem_alloc(num, file, line);
    if (p != nullptr) {
        std::memset(p, 0, num);
    }
    return p;
}

void *CRYPTO_secure_mem_alloc_array(size_t count, size_t size, const char *file, int line) {
    if (mul_overflows(count, size)) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    return CRYPTO_secure_mem_alloc(count * size, file, line);
}

void *CRYPTO_secure_mem_alloc_array_zero(size_t count, size_t size, const char *file, int line) {
    if (mul_overflows(count, size)) {
        raise_at(file, line, CRYPTO_R_INTEGER_OVERFLOW);
        return nullptr;
    }
    return CRYPTO_secure_mem_alloc_zero(count * size, file, line);
}

void CRYPTO_secure_mem_release(void *addr, const char *file, int line) {
    if (addr == nullptr) {
        return;
    }
    auto *h = static_cast<secure_header *>(addr) - 1;
    CRYPTO_mem_wipe_release(h, sizeof(secure_header) + h->size, file, line);
}

void CRYPTO_secure_mem_wipe_release(void *addr, size_t num, const char *file, int line) {
    if (addr == nullptr) {
        return;
    }
    // The header knows the block's size; a caller's shorter size wipes no less.
    (void)num;
    CRYPTO_secure_mem_release(addr, file, line);
}

int CRYPTO_secure_heap_init(size_t, size_t) { return 0; }
int CRYPTO_secure_heap_done(void) { return 0; }
int CRYPTO_secure_heap_ready(void) { return 0; }
size_t CRYPTO_secure_heap_used(void) { return 0; }
int CRYPTO_secure_mem_owned(const void *) { return 0; }
size_t CRYPTO_secure_mem_block_size(void *) { return 0; }

void KOVREL_mem_wipe(void *addr, size_t len) {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(addr);
    if (len < 7) {
        for (size_t i = 0; i < len; ++i) {
            p[i] = 0;
        }
        return;
    }
    size_t i = 0;
    while ((reinterpret_cast<uintptr_t>(p + i) & 3) != 0) {
        p[i++] = 0;
    }
    for (; i + 4 <= len; i += 4) {
        *reinterpret_cast<volatile uint32_t *>(p + i) = 0;
    }
    for (; i < len; ++i) {
        p[i] = 0;
    }
}

int CRYPTO_mem_differ(const void *a, const void *b, size_t len) {
    const auto *x = static_cast<const volatile unsigned char *>(a);
    const auto *y = static_cast<const volatile unsigned char *>(b);
    unsigned char acc = 0;
    for (size_t i = 0; i < len; ++i) {
        acc = static_cast<unsigned char>(acc | (x[i] ^ y[i]));
    }
    return acc != 0;
}

}  // extern "C"
