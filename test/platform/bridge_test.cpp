// The callback bridge: native functions are called directly, 68k functions
// under the emulator with their arguments in the 68k stack convention.
#include "platform/host/emul68k.h"

#include "internal/bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <utility>

namespace {

// What the simulated 68k routine saw on its stack and in its registers.
struct routine_view {
    unsigned n;
    uint32_t stack[13];
    uint32_t a0;
} g_view;

uint32_t sum_routine(hostos::M68kCpu &cpu) {
    uint32_t r = 0;
    for (unsigned i = 0; i < g_view.n; ++i) {
        g_view.stack[i] = cpu.stack_arg(i);
        r += (i + 1) * g_view.stack[i];
    }
    g_view.a0 = cpu.a[0];
    return r;
}

template <size_t... I>
uint32_t call_with(void *fn, std::index_sequence<I...>) {
    using F = uint32_t (*)(decltype(static_cast<uint32_t>(I))...);
    return kvrl::call_app(reinterpret_cast<F>(fn), static_cast<uint32_t>(100 + I)...);
}

template <size_t N>
void check_count(void *routine) {
    g_view = {};
    g_view.n = N;
    uint32_t expect = 0;
    for (unsigned i = 0; i < N; ++i) {
        expect += (i + 1) * (100 + i);
    }
    EXPECT_EQ(expect, call_with(routine, std::make_index_sequence<N>())) << N << " arguments";
    for (unsigned i = 0; i < N; ++i) {
        EXPECT_EQ(100 + i, g_view.stack[i]) << "argument " << i << " of " << N;
    }
    if (N >= 9) {
        EXPECT_EQ(108u, g_view.a0) << "argument 9 travels in A0";
    }
}

template <size_t... N>
void check_counts(void *routine, std::index_sequence<N...>) {
    (check_count<N>(routine), ...);
}

TEST(Bridge, M68kFunctionsGetZeroToThirteenArgumentsInOrder) {
    void *routine = hostos::m68k_register_routine(sum_routine);
    EXPECT_FALSE(is_native_code(routine));
    check_counts(routine, std::make_index_sequence<14>());
}

uint32_t pointer_routine(hostos::M68kCpu &cpu) {
    // Returns its first argument: a pointer comes back unchanged.
    return cpu.stack_arg(0);
}

TEST(Bridge, PointersSurviveTheTripThroughTheEmulator) {
    void *routine = hostos::m68k_register_routine(pointer_routine);
    int local = 0;
    using F = int *(*)(int *);
    EXPECT_EQ(&local, kvrl::call_app(reinterpret_cast<F>(routine), &local));
}

uint32_t wide_routine(hostos::M68kCpu &cpu) {
    // A 64-bit argument: two stack words, high word first.
    return cpu.stack_arg(0) ^ cpu.stack_arg(1) ^ (cpu.stack_arg(2) << 1);
}

TEST(Bridge, WideArgumentsTakeTwoWordsHighFirst) {
    void *routine = hostos::m68k_register_routine(wide_routine);
    using F = uint32_t (*)(unsigned long long, uint32_t);
    EXPECT_EQ(0x11112222u ^ 0x33334444u ^ (5u << 1),
              kvrl::call_app(reinterpret_cast<F>(routine), 0x1111222233334444ull, 5u));
}

uint32_t g_native_calls;
int native_compare(const void *a, const void *b) {
    ++g_native_calls;
    return *static_cast<const int *>(a) - *static_cast<const int *>(b);
}

TEST(Bridge, NativeFunctionsAreCalledDirectly) {
    int x = 5, y = 3;
    uint64_t emulated = hostos::m68k_calls();
    g_native_calls = 0;
    EXPECT_EQ(2, kvrl::call_app(native_compare, &x, &y));
    EXPECT_EQ(1u, g_native_calls);
    EXPECT_EQ(emulated, hostos::m68k_calls());
}

uint32_t negative_routine(hostos::M68kCpu &) { return static_cast<uint32_t>(-7); }

TEST(Bridge, ResultsReachTheCallerUnchanged) {
    void *routine = hostos::m68k_register_routine(negative_routine);
    using F = int (*)();
    EXPECT_EQ(-7, kvrl::call_app(reinterpret_cast<F>(routine)));
    using G = uint32_t (*)();
    EXPECT_EQ(0xFFFFFFF9u, kvrl::call_app(reinterpret_cast<G>(routine)));
}

}  // namespace
