// The boundary of every exported slot.
//
// A slot's entry installs the opener's data base from the interface it was
// called through, calls the implementation, and restores the previous data
// base on return: EntryGuard does the first and the last.
#pragma once

#include <kovrel/platform.h>

#include "internal/opener_data.h"

#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

namespace kvrl {

// Installs a data base for a scope and restores the previous one.
class DataBaseScope {
  public:
    explicit DataBaseScope(char *base) noexcept : saved_(data_base()) { set_data_base(base); }
    ~DataBaseScope() { set_data_base(saved_); }
    DataBaseScope(const DataBaseScope &) = delete;
    DataBaseScope &operator=(const DataBaseScope &) = delete;

  private:
    char *saved_;
};

class EntryGuard : DataBaseScope {
  public:
    explicit EntryGuard(const void *iface) noexcept
        : DataBaseScope(static_cast<char *>(static_cast<const kvrl_interface_data *>(iface)->environment)) {}
};

// Variable tag arguments (tag, data, tag, data, ..., KVRL_TAG_END) gathered
// into a tag list.
class TagListFromArgs {
  public:
    explicit TagListFromArgs(va_list ap) noexcept;
    ~TagListFromArgs();
    TagListFromArgs(const TagListFromArgs &) = delete;
    TagListFromArgs &operator=(const TagListFromArgs &) = delete;
    const kvrl_tag_item *get() const noexcept { return items_; }

  private:
    kvrl_tag_item inline_[16];
    kvrl_tag_item *items_;
};

// Argument blocks: trailing arguments of calls that the interface cannot
// carry, copied into a block of words made with the library's allocator.
kvrl_block_word *block_make(std::initializer_list<kvrl_block_word> words) noexcept;
void block_free(kvrl_block_word *block) noexcept;

template <class T>
kvrl_block_word block_word(T v) noexcept {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<kvrl_block_word>(v);
    } else {
        return static_cast<kvrl_block_word>(v);
    }
}

template <class T>
T block_arg(kvrl_block_word w) noexcept {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(w);
    } else if constexpr (std::is_signed_v<T> && sizeof(T) > 4) {
        return static_cast<T>(static_cast<std::make_signed_t<kvrl_block_word>>(w));
    } else {
        return static_cast<T>(w);
    }
}

}  // namespace kvrl
