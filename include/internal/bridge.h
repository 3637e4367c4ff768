// Calling application-supplied functions.
//
// Every function pointer that reaches the library from outside (memory
// hooks, container callbacks, BIO callbacks, run-once initialisers, ...)
// may point at 68k code, so every call of one goes through call_app: native
// code is called directly, 68k code under the emulator with the arguments
// in the 68k stack convention.  The library's own function pointers are
// called directly.
#pragma once

#include "internal/m68k.h"
#include "internal/platform.h"

#include <cstdint>
#include <type_traits>

namespace kvrl {

namespace bridge_detail {

// 64-bit values travel as two 32-bit words, high word first, as 68k
// compilers pass them.  On a 64-bit host size_t and uint64_t are one type;
// there only the long long types count as 64-bit, as they do on the target.
template <class T>
constexpr unsigned words_of() {
    if constexpr (std::is_integral_v<T> && (std::is_same_v<T, long long> || std::is_same_v<T, unsigned long long> ||
                                            (sizeof(T) == 8 && sizeof(void *) == 4))) {
        return 2;
    } else {
        return 1;
    }
}

template <class T>
void put_words(uintptr_t *&out, T v) noexcept {
    if constexpr (std::is_pointer_v<T>) {
        *out++ = reinterpret_cast<uintptr_t>(v);
    } else if constexpr (std::is_enum_v<T>) {
        *out++ = static_cast<uintptr_t>(static_cast<uint32_t>(v));
    } else if constexpr (words_of<T>() == 2) {
        *out++ = static_cast<uintptr_t>(static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
        *out++ = static_cast<uintptr_t>(static_cast<uint32_t>(v));
    } else {
        *out++ = static_cast<uintptr_t>(static_cast<uint32_t>(v));
    }
}

template <class R>
R from_d0(uint32_t d0) noexcept {
    if constexpr (std::is_void_v<R>) {
        return;
    } else if constexpr (std::is_pointer_v<R>) {
        return reinterpret_cast<R>(m68k::to_native(d0));
    } else if constexpr (std::is_signed_v<R>) {
        return static_cast<R>(static_cast<int32_t>(d0));
    } else {
        return static_cast<R>(d0);
    }
}
}  // namespace bridge_detail

template <class R, class... P, class... A>
R call_app(R (*fn)(P...), A &&...args) noexcept {
    static_assert(sizeof...(P) == sizeof...(A), "argument count");
    if (is_native_code(reinterpret_cast<const void *>(fn))) {
        return fn(static_cast<P>(args)...);
    }
    constexpr unsigned n = (0u + ... + bridge_detail::words_of<P>());
    static_assert(n <= 13, "the bridge carries at most 13 argument words");
    uintptr_t words[n + 1] = {};
    [[maybe_unused]] uintptr_t *out = words;
    (bridge_detail::put_words<P>(out, static_cast<P>(args)), ...);
    uint32_t d0 = call_68k_function(static_cast<int>(n), reinterpret_cast<const void *>(fn), words);
    return bridge_detail::from_d0<R>(d0);
}

}  // namespace kvrl
