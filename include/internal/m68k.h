// The 68k side of the interface: the emulator hands a native entry its
// register array (D0-D7, then A0-A7, 32 bits each) and takes D0 back.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

using kvrl_m68k_reg = uint32_t;
using kvrl_m68k_entry = kvrl_m68k_reg (*)(kvrl_m68k_reg *regs);

// A trap record: the 68k code jumps into the emulator, which calls the
// native entry.  10 bytes on the 32-bit target.
struct [[gnu::packed]] kvrl_m68k_trap {
    uint32_t opcode;  // KVRL_M68K_TRAP_OPCODE
    uint16_t type;    // KVRL_M68K_TRAP_RETURNS_VALUE
    kvrl_m68k_entry entry;
};
constexpr uint32_t KVRL_M68K_TRAP_OPCODE = 0x4EF80000u;
constexpr uint16_t KVRL_M68K_TRAP_RETURNS_VALUE = 4;
static_assert(sizeof(kvrl_m68k_trap) == 6 + sizeof(void *));

namespace kvrl::m68k {

constexpr int kD0 = 0, kD1 = 1, kA0 = 8, kA6 = 14, kA7 = 15;

// Native pointers and 68k addresses (identical on the target).
uintptr_t to_native(kvrl_m68k_reg address) noexcept;
kvrl_m68k_reg to_m68k(uintptr_t value) noexcept;

// The main interface of the library base in A6.
void *main_interface(const kvrl_m68k_reg *regs) noexcept;

template <class T>
T from_reg(kvrl_m68k_reg r) noexcept {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(to_native(r));
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(static_cast<int32_t>(r));
    } else if constexpr (std::is_same_v<T, bool>) {
        return (r & 0xFF) != 0;
    } else if constexpr (sizeof(T) == 1) {
        return static_cast<T>(r & 0xFF);
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(r & 0xFFFF);
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(static_cast<int32_t>(r));
    } else {
        return static_cast<T>(r);
    }
}

// A 64-bit argument from two registers, high word first.
template <class T>
T from_pair(kvrl_m68k_reg hi, kvrl_m68k_reg lo) noexcept {
    uint64_t v = uint64_t(hi) << 32 | lo;
    if constexpr (std::is_floating_point_v<T>) {
        T d;
        static_assert(sizeof d == sizeof v);
        std::memcpy(&d, &v, sizeof d);
        return d;
    } else {
        return static_cast<T>(v);
    }
}

// The result for D0.
template <class T>
kvrl_m68k_reg to_reg(kvrl_m68k_reg *, T v) noexcept {
    if constexpr (std::is_pointer_v<T>) {
        return to_m68k(reinterpret_cast<uintptr_t>(v));
    } else {
        return static_cast<kvrl_m68k_reg>(v);
    }
}

// A 64-bit result: high word in D0, low word in D1.
template <class T>
kvrl_m68k_reg to_reg_wide(kvrl_m68k_reg *regs, T v) noexcept {
    uint64_t u;
    if constexpr (std::is_floating_point_v<T>) {
        double d = v;
        std::memcpy(&u, &d, sizeof u);
    } else {
        u = static_cast<uint64_t>(v);
    }
    regs[kD1] = static_cast<kvrl_m68k_reg>(u);
    return static_cast<kvrl_m68k_reg>(u >> 32);
}

}  // namespace kvrl::m68k
