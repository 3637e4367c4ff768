// What every exported entry needs: the data-base register, tag lists from
// variable arguments, argument blocks, and the 68k address translation.
#include "platform/frame.h"

#include "platform/host/emul68k.h"

#include <kovrel/crypto.h>

#include "internal/entry.h"

#include <cstring>

namespace kvrl {

// The processor's data-base register of the calling task.
constinit thread_local char *detail::t_data_base = nullptr;

// Gathers tag/value pairs into the inline array and moves to a heap array of twice the capacity
// whenever the current one is full. items_ points at whichever array holds the list.
TagListFromArgs::TagListFromArgs(va_list ap) noexcept : items_(inline_) {
    size_t cap = sizeof inline_ / sizeof inline_[0];
    size_t n = 0;
    for (;;) {
        // Room is checked before the next tag is read, so the terminator gets a place as well as
        // ordinary pairs.
        if (n == cap) {
            size_t ncap = cap * 2;
            auto *bigger = static_cast<kvrl_tag_item *>(CRYPTO_mem_alloc(ncap * sizeof(kvrl_tag_item), nullptr, 0));
            // The terminator replaces the last stored pair, so readers still find an end, but that
            // pair and all later arguments are lost.
            if (bigger == nullptr) {
                // Out of memory: the list ends here.
                items_[n - 1] = {KVRL_TAG_END, 0};
                return;
            }
            std::memcpy(bigger, items_, n * sizeof(kvrl_tag_item));
            // Only an earlier heap array is released; the inline one belongs to the object itself.
            if (items_ != inline_) {
                CRYPTO_mem_release(items_, nullptr, 0);
            }
            items_ = bigger;
            cap = ncap;
        }
        kvrl_tag tag = va_arg(ap, unsigned int);
        // The end tag is stored with value 0 and no second va_arg, so callers need pass no value
        // after it.
        if (tag == KVRL_TAG_END) {
            items_[n++] = {KVRL_TAG_END, 0};
            return;
        }
        items_[n++] = {tag, va_arg(ap, kvrl_tag_data)};
    }
}

TagListFromArgs::~TagListFromArgs() {
    if (items_ != inline_) {
        CRYPTO_mem_release(items_, nullptr, 0);
    }
}

// Returns null when the allocation fails. Otherwise the caller owns the block and gives it back
// through block_free.
kvrl_block_word *block_make(std::initializer_list<kvrl_block_word> words) noexcept {
    auto *b = static_cast<kvrl_block_word *>(
        CRYPTO_mem_alloc_array(words.size(), sizeof(kvrl_block_word), __FILE__, __LINE__));
    if (b != nullptr) {
        size_t i = 0;
        for (kvrl_block_word w : words) {
            b[i++] = w;
        }
    }
    return b;
}

void block_free(kvrl_block_word *block) noexcept { CRYPTO_mem_release(block, __FILE__, __LINE__); }

namespace m68k {

uintptr_t to_native(kvrl_m68k_reg address) noexcept { return hostos::m68k_to_native(address); }
kvrl_m68k_reg to_m68k(uintptr_t value) noexcept { return hostos::native_to_m68k(value); }

// A6 holds the library base as a 68k address, which must be translated before it can be used as a
// native pointer.
void *main_interface(const kvrl_m68k_reg *regs) noexcept {
    auto *lib = reinterpret_cast<kvrl_library *>(to_native(regs[kA6]));
    return lib->main_interface;
}

}  // namespace m68k
}  // namespace kvrl
