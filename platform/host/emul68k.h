// Host stand-in for the system's 68k emulator.
//
// 68k code lives in a 32-bit address space.  On a 32-bit host native
// addresses are used as they are; on a 64-bit host the stand-in maps native
// pointers that do not fit into 32 bits to handles of its own, so that they
// can travel in 68k registers and on the 68k stack and come back unchanged.
//
// 68k routines are simulated by native functions that read their arguments
// from the emulated stack, the way 68k compilers pass them; tests register
// such routines and get a 68k address for them.
#pragma once

#include <kovrel/platform.h>

#include <cstddef>
#include <cstdint>

namespace hostos {

struct M68kCpu {
    uint32_t d[8];
    uint32_t a[8];
    // i-th 32-bit argument of a routine entered by a subroutine call:
    // above the return address, argument 1 at the lowest address.
    uint32_t stack_arg(unsigned i) const;
    uint32_t read32(uint32_t address) const;
    void write32(uint32_t address, uint32_t value);
};

using M68kRoutine = uint32_t (*)(M68kCpu &cpu);

constexpr uint32_t kRoutineBase = 0xE0000000u;  // 68k addresses of simulated routines
constexpr uint32_t kHandleBase = 0xF0000000u;   // 68k addresses standing for wide native pointers

// Registers a simulated 68k routine; the result is its 68k address.
void *m68k_register_routine(M68kRoutine routine);

// Whether v (in the routines' range) is a routine registered so far.
bool is_registered_routine(uintptr_t v);

// Every callback the library calls asks this first (per BIO line read, per
// hash-table compare, ...): an address outside the routines' range is
// answered inline, without the emulator's state.
inline bool is_native_code(const void *fn) {
    const auto v = reinterpret_cast<uintptr_t>(fn);
    return v < kRoutineBase || v >= kHandleBase || !is_registered_routine(v);
}

// Address translation between native pointers and 68k addresses.
uint32_t native_to_m68k(uintptr_t value);
uintptr_t m68k_to_native(uint32_t address);

// A big-endian 32-bit word of 68k memory: the calling task's emulated stack,
// or native memory.
uint32_t m68k_read32(uint32_t address);

// The emulator entry: runs the 68k code at `code` (big-endian 16-bit words)
// with registers from a tag list (tag 0x80000001 + i sets register i:
// D0-D7, then A0-A6).  Returns D0.  A subroutine call that reaches a trap
// record (opcode 0x4EF80000, a type, a native entry), directly or through
// MOVEQ #n,D1 and BRA.W (the library's 68k entries), runs the native entry
// with the register array D0-D7, A0-A7 (A7 at the return address) and takes
// D0 and D1 back from it, as the system's emulator does.
constexpr uint32_t kEmuReturnValue = 0x80000017;
constexpr uint32_t kEmuRegister0 = 0x80000001;
uint32_t m68k_emulate(const uint8_t *code, const kvrl_tag_item *tags);

// Counts of emulated calls, for tests.
uint64_t m68k_calls();

}  // namespace hostos
