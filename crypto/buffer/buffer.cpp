// Growable byte buffers.
#include "internal/buffer.h"

#include <kovrel/buffer.h>
#include <kovrel/crypto.h>
#include <kovrel/err.h>

#include "internal/err.h"
#include "internal/mem.h"

#include <cstring>

namespace {

// Keeps byte buffers in which length counts the bytes in use and capacity the size of the block
// behind them. Growth first uses spare capacity and otherwise moves to a larger block, zeroing the
// bytes it newly exposes. The secure flag selects the allocator and also the matching release, so
// it has to be set before the first growth and must not change while data is held.
bool is_secure(const BUF_MEM *b) { return (b->flags & BUF_MEM_FLAG_SECURE) != 0; }

// A new block of n bytes holding the old contents; null leaves b as it was.
char *regrow(BUF_MEM *b, size_t n, bool clean) {
    if (is_secure(b)) {
        auto *p = static_cast<char *>(CRYPTO_secure_mem_alloc(n, __FILE__, __LINE__));
        if (p != nullptr && b->data != nullptr) {
            std::memcpy(p, b->data, b->length);
            CRYPTO_secure_mem_wipe_release(b->data, b->length, __FILE__, __LINE__);
        }
        return p;
    }
    if (clean) {
        return static_cast<char *>(CRYPTO_mem_resize_wipe(b->data, b->capacity, n, __FILE__, __LINE__));
    }
    return static_cast<char *>(KVRL_REALLOC(b->data, n));
}

size_t grow(BUF_MEM *b, size_t n, bool clean, const char *func) {
    if (n <= b->length) {
        // The plain form leaves the cut-off bytes in the block; a later growth zeroes them before
        // they count as content again.
        if (clean && n < b->length) {
            std::memset(b->data + n, 0, b->length - n);
        }
        b->length = n;
        return n;
    }
    if (n <= b->capacity) {
        std::memset(b->data + b->length, 0, n - b->length);
        b->length = n;
        return n;
    }
    if (n > BUF_MEM_MAX_LENGTH) {
        ERR_begin_record();
        ERR_record_location(__FILE__, __LINE__, func);
        ERR_record_reason(ERR_LIB_BUF, ERR_R_PASSED_INVALID_ARGUMENT, nullptr);
        return 0;
    }
    // A third more than asked for, so that a run of small growths costs
    // few copies; (n + 3) / 3 * 4 cannot overflow below the limit above.
    const size_t cap = (n + 3) / 3 * 4;
    // For n = 100, cap is 34 * 4 = 136, so further growth up to 136 bytes needs no new block.
    char *p = regrow(b, cap, clean);
    if (p == nullptr) {
        return 0;
    }
    b->data = p;
    std::memset(b->data + b->length, 0, n - b->length);
    b->capacity = cap;
    b->length = n;
    return n;
}

}  // namespace

bool kvrl_buf_mem_reserve_clean(BUF_MEM *b, size_t cap) noexcept {
    if (cap <= b->capacity) {
        return true;
    }
    if (cap > BUF_MEM_MAX_LENGTH) {
        KVRL_RAISE(ERR_LIB_BUF, ERR_R_PASSED_INVALID_ARGUMENT);
        return false;
    }
    char *p = regrow(b, cap, true);
    if (p == nullptr) {
        return false;
    }
    // The bytes from length up to cap are not zeroed here; grow clears them when it takes them
    // into use.
    b->data = p;
    b->capacity = cap;
    return true;
}

void kvrl_buf_mem_release_data(BUF_MEM *b) noexcept {
    if (b->data != nullptr) {
        if (is_secure(b)) {
            CRYPTO_secure_mem_wipe_release(b->data, b->capacity, __FILE__, __LINE__);
        } else {
            KVRL_CLEAR_FREE(b->data, b->capacity);
        }
    }
    // With these fields at zero and the flags kept, b can be grown again, and a second release
    // finds nothing to do.
    b->data = nullptr;
    b->length = 0;
    b->capacity = 0;
}

extern "C" {

BUF_MEM *BUF_MEM_create(void) { return static_cast<BUF_MEM *>(KVRL_ZALLOC(sizeof(BUF_MEM))); }

BUF_MEM *BUF_MEM_create_flagged(unsigned long flags) {
    BUF_MEM *b = BUF_MEM_create();
    if (b != nullptr) {
        b->flags = flags;
    }
    return b;
}

void BUF_MEM_release(BUF_MEM *a) {
    if (a == nullptr) {
        return;
    }
    kvrl_buf_mem_release_data(a);
    KVRL_FREE(a);
}

size_t BUF_MEM_grow(BUF_MEM *str, size_t len) { return grow(str, len, false, "BUF_MEM_grow"); }

size_t BUF_MEM_grow_clean(BUF_MEM *str, size_t len) { return grow(str, len, true, "BUF_MEM_grow_clean"); }

void BUF_copy_reversed(unsigned char *out, const unsigned char *in, size_t size) {
    // The copying form needs separate buffers, since with overlap a write could hit a byte not yet
    // read.
    if (in != nullptr) {
        for (size_t i = 0; i < size; ++i) {
            out[size - 1 - i] = in[i];
        }
        return;
    }
    // A null in reverses out in place. For size 5 the swaps are 0 with 4 and 1 with 3, and the
    // middle byte stays; sizes 0 and 1 do no swap.
    for (size_t i = 0, j = size; i + 1 < j; ++i) {
        --j;
        const unsigned char t = out[i];
        out[i] = out[j];
        out[j] = t;
    }
}

}  // extern "C"
