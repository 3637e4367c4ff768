// Function pointers, and records holding them, that the library hands to
// its callers.
//
// A library function runs on the data of the opener whose data base is
// installed, and only a slot's entry installs one.  A function pointer
// given to an application (a memory hook's default, a reduction selected
// for a modulus, the members of a provider's tables, the functions of an
// ASN.1 item) is called by the application directly, outside every entry,
// so it must point at an entry of its own: one that installs the data base
// of the opener that gave it out and then calls the function.  A task may
// use two openers (the demonstration program does), so the entry cannot
// find the opener from the calling task; the opener is in the entry itself.
//
// Every opener takes one of kOpeners indexes when it opens and gives it
// back when it closes (platform/handout.h keeps the table of the indexes'
// data bases).  Every handed-out function has one native entry and one 68k
// entry per index, made here from templates.  The description lists what
// is handed out ("handout", "handouttable" and "handoutrecord" lines of
// platform/interface.idl); the generated slots convert at the boundary: a
// function, table or record leaving through a slot becomes the calling
// opener's form of it (the 68k form, for 68k callers), and one coming back
// through a slot becomes the library's own again, so that the library
// never calls its own entries through the callback bridge.
//
// An opener that finds every index taken has no entries: its slots hand
// out null where they would hand out a library function or a record that
// holds one.  An entry whose
// opener has closed returns 0 without calling anything, until a later
// opener takes the index.
#pragma once

#include "internal/bridge.h"
#include "internal/dispatch_table.h"
#include "internal/entry.h"
#include "internal/m68k.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kvrl::handout {

// Live openers that get entries of their own.
inline constexpr unsigned kOpeners = 32;

// The data base of the opener holding index i, or null.
char *opener_base(unsigned i) noexcept;
// The index of the opener whose data base is installed; kOpeners when it has none.
unsigned calling_index() noexcept;
// The i-th 32-bit argument of a 68k routine entered by a subroutine call
// (A7 at the return address), read from 68k memory.
uint32_t m68k_stack_word(const kvrl_m68k_reg *regs, unsigned i) noexcept;

// A call from 68k code: arguments on the 68k stack as 68k compilers pass
// them (one word each, two for a 64-bit integer, high word first), result
// in D0 (D0:D1 for 64 bits).  The data base is the caller's business.  The
// reading is made once per signature (M68kArgs), the call per function.
template <class R, class... A>
struct M68kArgs {
    template <class T>
    static constexpr unsigned words() {
        static_assert(!std::is_floating_point_v<T>, "no floating-point arguments for 68k callers");
        return bridge_detail::words_of<T>();
    }
    static constexpr std::array<unsigned, sizeof...(A) + 1> offsets() {
        std::array<unsigned, sizeof...(A) + 1> at{};
        unsigned k = 0, n = 0;
        ((at[k++] = n, n += words<A>()), ...);
        at[k] = n;
        return at;
    }
    template <class T>
    static T arg(const uint32_t *w, unsigned at) noexcept {
        if constexpr (words<T>() == 2) {
            return m68k::from_pair<T>(w[at], w[at + 1]);
        } else {
            return m68k::from_reg<T>(w[at]);
        }
    }
    template <size_t... K>
    static kvrl_m68k_reg call_with(kvrl_m68k_reg *regs, R (*fn)(A...), std::index_sequence<K...>) noexcept {
        constexpr auto at = offsets();
        uint32_t w[at[sizeof...(A)] + 1] = {};
        for (unsigned k = 0; k < at[sizeof...(A)]; ++k) {
            w[k] = m68k_stack_word(regs, k);
        }
        if constexpr (std::is_void_v<R>) {
            fn(arg<A>(w, at[K])...);
            return 0;
        } else if constexpr (words<R>() == 2) {
            return m68k::to_reg_wide(regs, fn(arg<A>(w, at[K])...));
        } else {
            return m68k::to_reg(regs, fn(arg<A>(w, at[K])...));
        }
    }
    [[gnu::noinline]] static kvrl_m68k_reg call(kvrl_m68k_reg *regs, R (*fn)(A...)) noexcept {
        return call_with(regs, fn, std::index_sequence_for<A...>{});
    }
};

template <auto Fn>
struct M68kCall;

template <class R, class... A, R (*Fn)(A...)>
struct M68kCall<Fn> {
    static kvrl_m68k_reg call(kvrl_m68k_reg *regs) noexcept { return M68kArgs<R, A...>::call(regs, Fn); }
};

// The call behind a native entry: the data base of index i installed
// around fn (nothing is called for an index without an opener).  One per
// signature.
template <class R, class... A>
struct NativeRun {
    [[gnu::noinline]] static R run(A... a, unsigned i, R (*fn)(A...)) noexcept {
        char *base = opener_base(i);
        if (base == nullptr) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R{};
            }
        }
        DataBaseScope scope(base);
        return fn(a...);
    }
};

// The call behind a trap record of Stubs68k: the data base of the index in
// D1 installed around a 68k form.
kvrl_m68k_reg run_m68k_form(kvrl_m68k_reg *regs, kvrl_m68k_reg (*form)(kvrl_m68k_reg *)) noexcept;

// The 68k entries of one function, for every opener index at once: a
// block of 68k code that holds, per index, two instructions (MOVEQ
// #index,D1 and a branch to the block's end) and at its end one trap
// record, whose native entry installs the data base of the index in D1 (a
// scratch register of 68k calls) and runs F.  A 68k caller gets the
// address of its index's instructions and calls it like any 68k function.
// One native entry and one trap record per function, where one each per
// index would be 32 of each: a library hands out a thousand functions.
// The size of one index's 68k entry in a block.
inline constexpr unsigned kM68kEntrySize = 6;

template <dispatch::M68kForm F>
struct Stubs68k {
    static constexpr unsigned kStubSize = kM68kEntrySize;
    static constexpr unsigned kTrapAt = kOpeners * kStubSize;
    struct alignas(2) Block {
        uint8_t code[kOpeners][kStubSize];  // big-endian 68k words
        kvrl_m68k_trap trap;
    };
    static_assert(offsetof(Block, trap) == kTrapAt, "the trap record follows the instructions");

    static kvrl_m68k_reg run(kvrl_m68k_reg *regs) noexcept { return run_m68k_form(regs, F); }
    // MOVEQ #i,D1 (0x72, i); BRA.W to the trap record (0x6000, the distance
    // from the branch's extension word).
    static constexpr Block make() {
        Block b{};
        for (unsigned i = 0; i < kOpeners; ++i) {
            const unsigned disp = kTrapAt - (i * kStubSize + 4);
            b.code[i][0] = 0x72;
            b.code[i][1] = static_cast<uint8_t>(i);
            b.code[i][2] = 0x60;
            b.code[i][3] = 0x00;
            b.code[i][4] = static_cast<uint8_t>(disp >> 8);
            b.code[i][5] = static_cast<uint8_t>(disp);
        }
        b.trap = {KVRL_M68K_TRAP_OPCODE, KVRL_M68K_TRAP_RETURNS_VALUE, &run};
        return b;
    }
    static constexpr Block block = make();

    // The 68k entry of index i, and the index of an address (kOpeners when
    // it is none of the block's entries).
    static constexpr const void *entry(unsigned i) { return block.code[i]; }
    static unsigned index_of(const void *p) noexcept {
        const auto at = reinterpret_cast<uintptr_t>(p);
        const auto first = reinterpret_cast<uintptr_t>(block.code);
        if (at < first || at >= first + kTrapAt || (at - first) % kStubSize != 0) {
            return kOpeners;
        }
        return static_cast<unsigned>((at - first) / kStubSize);
    }
};

// The entries of one function: per opener index a native entry, and the
// 68k entries (Stubs68k).  The call behind the native entries is kept out
// of line (NativeRun), so that an entry is a jump with its index and the
// function.
template <auto Fn>
struct Entries;

template <class R, class... A, R (*Fn)(A...)>
struct Entries<Fn> {
    using F = R (*)(A...);
    using M68k = Stubs68k<&M68kCall<Fn>::call>;

    template <unsigned I>
    static R entry(A... a) noexcept {
        return NativeRun<R, A...>::run(a..., I, Fn);
    }

    template <size_t... I>
    static constexpr std::array<F, kOpeners> make_native(std::index_sequence<I...>) {
        return {&entry<I>...};
    }
    static constexpr std::array<F, kOpeners> native = make_native(std::make_index_sequence<kOpeners>{});

    // The index of a native entry or 68k entry of Fn, or kOpeners.
    static unsigned index_of_native(F p) noexcept {
        for (unsigned i = 0; i < kOpeners; ++i) {
            if (native[i] == p) {
                return i;
            }
        }
        return kOpeners;
    }
    static unsigned index_of_m68k(F p) noexcept { return M68k::index_of(reinterpret_cast<const void *>(p)); }
    // The 68k entry of index i, as a value of Fn's type.
    static F m68k_as(unsigned i) noexcept { return reinterpret_cast<F>(const_cast<void *>(M68k::entry(i))); }
};

// The native entries of a function as one block of code, where the calling
// convention leaves a register for the index after the function's
// arguments (x86-64 and 32-bit PowerPC System V; integer and pointer
// arguments, floating-point ones in their own registers): per index two
// instructions, which load the index into that register and branch to
// run(a..., index).  One function per handed-out function, where Entries
// instantiates 32; the rows of providers' tables, built at run time, take
// their entries from here (KVRL_DISPATCH_TABLE), and a function without a
// block (no register left, another processor) from Entries.
namespace sled_detail {

template <class T>
constexpr bool is_word() {
    return std::is_integral_v<T> || std::is_enum_v<T> || std::is_pointer_v<T> || std::is_null_pointer_v<T>;
}

// The number of the argument register (0: the first) that follows the
// arguments A, or -1.
template <class R, class... A>
constexpr int next_register() {
    if constexpr (!(std::is_void_v<R> || is_word<R>() || std::is_floating_point_v<R>)) {
        return -1;  // a record returned through a hidden first argument
    } else {
        int n = 0;
        bool ok = true;
        (
            [&] {
                if constexpr (std::is_floating_point_v<A>) {
                    ok = ok && !std::is_same_v<A, long double>;
                } else if constexpr (!is_word<A>()) {
                    ok = false;
                } else if constexpr (sizeof(A) > 8) {
                    ok = false;
                } else if constexpr (sizeof(A) > sizeof(void *)) {
                    n += n & 1;  // a register pair starts at an even number
                    n += 2;
                } else {
                    ++n;
                }
            }(),
            ...);
#if defined(__x86_64__)
        return ok && n < 6 ? n : -1;
#elif defined(__powerpc__) && !defined(__powerpc64__)
        return ok && n < 8 ? n : -1;
#else
        return -1;
#endif
    }
}

}  // namespace sled_detail

// The block of a register (a string literal): p receives its first entry.
// clang-format off
#if defined(__x86_64__)
// mov $index,<register>; jmp run: 16 bytes apart.
#define KVRL_HANDOUT_SLED(reg)                                                                          \
    asm("lea 1f(%%rip), %0\n\tjmp 2f\n\t.p2align 4\n1:\n\t"                                        \
        ".irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n\t" \
        ".p2align 4\n\tmovl $\\i, %%" reg "\n\tjmp %c1\n\t.endr\n2:"                                \
        : "=r"(p)                                                                                       \
        : "i"(&run))
#define KVRL_HANDOUT_SLED_STRIDE 16
#define KVRL_HANDOUT_SLEDS                                                                              \
    KVRL_HANDOUT_SLED_AT(0, "edi") KVRL_HANDOUT_SLED_AT(1, "esi") KVRL_HANDOUT_SLED_AT(2, "edx")       \
    KVRL_HANDOUT_SLED_AT(3, "ecx") KVRL_HANDOUT_SLED_AT(4, "r8d") KVRL_HANDOUT_SLED_AT(5, "r9d")
#elif defined(__powerpc__) && !defined(__powerpc64__)
// li <register>,index; b run: 8 bytes apart.
#define KVRL_HANDOUT_SLED(reg)                                                                          \
    asm("bcl 20,31,1f\n1:\tmflr %0\n\taddi %0,%0,3f-1b\n\tb 4f\n3:\n\t"                              \
        ".irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n\t" \
        "li " reg ",\\i\n\tb %z1\n\t.endr\n4:"                                                        \
        : "=r"(p)                                                                                       \
        : "i"(&run)                                                                                     \
        : "lr")
#define KVRL_HANDOUT_SLED_STRIDE 8
#define KVRL_HANDOUT_SLEDS                                                                              \
    KVRL_HANDOUT_SLED_AT(0, "3") KVRL_HANDOUT_SLED_AT(1, "4") KVRL_HANDOUT_SLED_AT(2, "5")             \
    KVRL_HANDOUT_SLED_AT(3, "6") KVRL_HANDOUT_SLED_AT(4, "7") KVRL_HANDOUT_SLED_AT(5, "8")             \
    KVRL_HANDOUT_SLED_AT(6, "9") KVRL_HANDOUT_SLED_AT(7, "10")
#else
#define KVRL_HANDOUT_SLED_STRIDE 0
#endif
#define KVRL_HANDOUT_SLED_AT(n, reg) if constexpr (kRegister == (n)) { KVRL_HANDOUT_SLED(reg); }
// clang-format on

template <auto Fn>
struct Sled;

template <class R, class... A, R (*Fn)(A...)>
struct Sled<Fn> {
#ifdef KVRL_HANDOUT_SLEDS
    static constexpr int kRegister = sled_detail::next_register<R, A...>();
#else
    static constexpr int kRegister = -1;
#endif
    static constexpr bool kUsable = kRegister >= 0;

    [[gnu::visibility("hidden")]] static R run(A... a, unsigned i) noexcept {
        return NativeRun<R, A...>::run(a..., i, Fn);
    }

    // The first entry of the block; entry i lies KVRL_HANDOUT_SLED_STRIDE * i
    // bytes further.
    [[gnu::noinline]] static uintptr_t block() noexcept {
        const void *p = nullptr;
#ifdef KVRL_HANDOUT_SLEDS
        KVRL_HANDOUT_SLEDS
#endif
        return reinterpret_cast<uintptr_t>(p);
    }
};

// The entry of a function for opener index i (null for no index).
template <auto Fn>
auto entry_for(unsigned i) noexcept -> decltype(Fn) {
    return i < kOpeners ? Entries<Fn>::native[i] : nullptr;
}

// The handed-out functions of one interface, and the conversions its slots
// make.  Each conversion acts on the functions of the value's type and
// leaves every other value (an application's own function) as it is.
template <auto... Fns>
struct List {
    // A library function leaving: the calling opener's entry for it.
    template <class T>
    static T out(T p) noexcept {
        T r = p;
        (void)(out_one<Fns>(p, r) || ...);
        return r;
    }
    template <class T>
    static void out_at(T *p) noexcept {
        if (p != nullptr) {
            *p = out(*p);
        }
    }
    // Leaving towards a 68k caller: the native entry becomes its trap record.
    template <class T>
    static T for_m68k(T p) noexcept {
        T r = p;
        (void)(m68k_one<Fns>(p, r) || ...);
        return r;
    }
    template <class T>
    static void for_m68k_at(T *p) noexcept {
        if (p != nullptr) {
            *p = for_m68k(*p);
        }
    }
    // Coming back: any opener's entry or trap record becomes the function.
    template <class T>
    static T in(T p) noexcept {
        T r = p;
        (void)(in_one<Fns>(p, r) || ...);
        return r;
    }
    template <class T>
    static void in_at(T *p) noexcept {
        if (p != nullptr) {
            *p = in(*p);
        }
    }

  private:
    template <auto Fn, class T>
    static bool out_one(T p, T &r) noexcept {
        if constexpr (std::is_same_v<decltype(Fn), T>) {
            if (p == Fn) {
                r = entry_for<Fn>(calling_index());
                return true;
            }
        }
        return false;
    }
    template <auto Fn, class T>
    static bool m68k_one(T p, T &r) noexcept {
        if constexpr (std::is_same_v<decltype(Fn), T>) {
            const unsigned i = Entries<Fn>::index_of_native(p);
            if (i < kOpeners) {
                r = Entries<Fn>::m68k_as(i);
                return true;
            }
        }
        return false;
    }
    template <auto Fn, class T>
    static bool in_one(T p, T &r) noexcept {
        if constexpr (std::is_same_v<decltype(Fn), T>) {
            if (p != nullptr &&
                (Entries<Fn>::index_of_native(p) < kOpeners || Entries<Fn>::index_of_m68k(p) < kOpeners)) {
                r = Fn;
                return true;
            }
        }
        return false;
    }
};

// The 68k entries of a hand-written 68k form (dispatch::Slot's M68kFn),
// which takes the register array itself: Stubs68k<M68kFn>.

// A dispatch entry as a 68k caller gets it: the identifier and the 68k
// entry, laid out as KVRL_DISPATCH.  The 68k entry is data, and an
// object's address cast to a function pointer is no constant: rows of this
// type are, and are handed out as KVRL_DISPATCH rows.
struct TrapEntry {
    int function_id;
    const void *code;
};
static_assert(sizeof(TrapEntry) == sizeof(KVRL_DISPATCH) &&
                  offsetof(TrapEntry, code) == offsetof(KVRL_DISPATCH, function),
              "a row of 68k entries reads as a dispatch table");

// The entries of a dispatch table handed out as a whole
// (internal/dispatch_table.h): per opener index a row of native entries
// and a row of 68k entries, each ended by identifier 0.  The rows are
// constants of the read-only data.
template <class T>
struct TableEntries;

template <class... S>
struct TableEntries<dispatch::Table<S...>> {
    using Table = dispatch::Table<S...>;
    static constexpr size_t N = sizeof...(S);

    template <class Slot>
    static constexpr const void *m68k_of(unsigned i) {
        if constexpr (Slot::has_m68k) {
            return Stubs68k<Slot::m68k_fn>::entry(i);
        } else {
            return Entries<Slot::app_fn>::M68k::entry(i);
        }
    }

    // A function-pointer cast stands in the initialiser itself, which GCC
    // and clang fold into a constant.
    template <unsigned I>
    static const KVRL_DISPATCH native_row[N + 1];
    template <unsigned I>
    static constexpr std::array<TrapEntry, N + 1> m68k_row = {{{S::id, m68k_of<S>(I)}..., {0, nullptr}}};

    template <size_t... I>
    static constexpr std::array<const KVRL_DISPATCH *, kOpeners> natives(std::index_sequence<I...>) {
        return {native_row<I>...};
    }
    template <size_t... I>
    static constexpr std::array<const TrapEntry *, kOpeners> traps(std::index_sequence<I...>) {
        return {m68k_row<I>.data()...};
    }
    static constexpr std::array<const KVRL_DISPATCH *, kOpeners> native = natives(std::make_index_sequence<kOpeners>{});
    static constexpr std::array<const TrapEntry *, kOpeners> m68k = traps(std::make_index_sequence<kOpeners>{});

    static const KVRL_DISPATCH *m68k_table(unsigned i) noexcept {
        return reinterpret_cast<const KVRL_DISPATCH *>(m68k[i]);
    }
    static const KVRL_DISPATCH *for_caller(bool for_m68k) noexcept {
        const unsigned i = calling_index();
        if (i >= kOpeners) {
            return nullptr;
        }
        return for_m68k ? m68k_table(i) : native[i];
    }
    static unsigned index_of_native(const KVRL_DISPATCH *p) noexcept {
        for (unsigned i = 0; i < kOpeners; ++i) {
            if (native[i] == p) {
                return i;
            }
        }
        return kOpeners;
    }
    static unsigned index_of_m68k(const KVRL_DISPATCH *p) noexcept {
        for (unsigned i = 0; i < kOpeners; ++i) {
            if (m68k_table(i) == p) {
                return i;
            }
        }
        return kOpeners;
    }
};

template <class... S>
template <unsigned I>
const KVRL_DISPATCH TableEntries<dispatch::Table<S...>>::native_row[N + 1] = {
    {S::id, reinterpret_cast<void (*)(void)>(&Entries<S::app_fn>::template entry<I>)}..., {0, nullptr}};

// The handed-out tables of one interface and the conversions its slots
// make, alike to List's for functions: leaving, a table's own form becomes
// the calling opener's row of entries (for a 68k caller its row of trap
// records); coming back, any opener's row becomes the own form again.
template <class... Tabs>
struct TableList {
    static const KVRL_DISPATCH *out(const KVRL_DISPATCH *p) noexcept {
        const KVRL_DISPATCH *r = p;
        (void)(out_one<Tabs>(p, r) || ...);
        return r;
    }
    static void out_at(const KVRL_DISPATCH **p) noexcept {
        if (p != nullptr) {
            *p = out(*p);
        }
    }
    static const KVRL_DISPATCH *for_m68k(const KVRL_DISPATCH *p) noexcept {
        const KVRL_DISPATCH *r = p;
        (void)(m68k_one<Tabs>(p, r) || ...);
        return r;
    }
    static void for_m68k_at(const KVRL_DISPATCH **p) noexcept {
        if (p != nullptr) {
            *p = for_m68k(*p);
        }
    }
    static const KVRL_DISPATCH *in(const KVRL_DISPATCH *p) noexcept {
        const KVRL_DISPATCH *r = p;
        (void)(in_one<Tabs>(p, r) || ...);
        return r;
    }
    static void in_at(const KVRL_DISPATCH **p) noexcept {
        if (p != nullptr) {
            *p = in(*p);
        }
    }

  private:
    template <class T>
    static bool out_one(const KVRL_DISPATCH *p, const KVRL_DISPATCH *&r) noexcept {
        if (p != nullptr && p == T::own) {
            r = TableEntries<T>::for_caller(false);
            return true;
        }
        return false;
    }
    template <class T>
    static bool m68k_one(const KVRL_DISPATCH *p, const KVRL_DISPATCH *&r) noexcept {
        const unsigned i = TableEntries<T>::index_of_native(p);
        if (p != nullptr && i < kOpeners) {
            r = TableEntries<T>::m68k_table(i);
            return true;
        }
        return false;
    }
    template <class T>
    static bool in_one(const KVRL_DISPATCH *p, const KVRL_DISPATCH *&r) noexcept {
        if (p != nullptr &&
            (TableEntries<T>::index_of_native(p) < kOpeners || TableEntries<T>::index_of_m68k(p) < kOpeners)) {
            r = T::own;
            return true;
        }
        return false;
    }
};

// The conversions of a record type (a "handoutrecord" of the
// description), from the three that Conv defines: out (the own record
// leaving: the calling opener's form of it, null when the opener has no
// index), for_m68k (the native form towards a 68k caller) and in (any
// opener's form coming back: the own record).  Other records pass as they
// are.
template <class Conv, class T>
struct RecordList {
    static T out(T p) noexcept { return Conv::out(p); }
    static T for_m68k(T p) noexcept { return Conv::for_m68k(p); }
    static T in(T p) noexcept { return Conv::in(p); }
    static void out_at(T *p) noexcept {
        if (p != nullptr) {
            *p = Conv::out(*p);
        }
    }
    static void for_m68k_at(T *p) noexcept {
        if (p != nullptr) {
            *p = Conv::for_m68k(*p);
        }
    }
    static void in_at(T *p) noexcept {
        if (p != nullptr) {
            *p = Conv::in(*p);
        }
    }
};

// Every kind at once, as the generated slots use them: the functions'
// conversions are templates over any type, the tables' and records' take
// only their own pointer types and so are chosen for those.
template <class... Parts>
struct Conversions : Parts... {
    using Parts::for_m68k...;
    using Parts::for_m68k_at...;
    using Parts::in...;
    using Parts::in_at...;
    using Parts::out...;
    using Parts::out_at...;
};

// The entries of one function of a provider's implementation table, kept
// for the table's rows an application reads (KVRL_DISPATCH_TABLE below):
// its native and 68k entries of an opener index.
struct RowEntries {
    void (*(*native)(unsigned index))(void);
    const uint8_t *m68k;  // the 68k entry of index 0; the others follow (Stubs68k)
};

template <auto Fn>
void (*native_entry(unsigned index))(void) {
    if constexpr (Sled<Fn>::kUsable) {
        return reinterpret_cast<void (*)(void)>(Sled<Fn>::block() + KVRL_HANDOUT_SLED_STRIDE * index);
    } else {
        return reinterpret_cast<void (*)(void)>(Entries<Fn>::native[index]);
    }
}

template <auto Fn>
constexpr RowEntries row_entries() {
    return {&native_entry<Fn>, Entries<Fn>::M68k::block.code[0]};
}

// A table of KVRL_DISPATCH_TABLE: the table itself and the entries of its
// rows, in its order.  The section "kvrl_handout_rows" holds a pointer to
// the record of every table (pointers: a compiler may align larger objects
// beyond their size, which would leave gaps between them).
struct ImplRows {
    const KVRL_DISPATCH *own;
    const RowEntries *rows;
    size_t count;
};

// The record of a table defined with KVRL_DISPATCH_TABLE, or null.
const ImplRows *rows_of(const KVRL_DISPATCH *own) noexcept;

// Providers' algorithm tables, as records handed out
// (crypto/handout_algorithms.cpp): leaving, a table whose rows name tables
// of KVRL_DISPATCH_TABLE becomes the calling opener's copy, whose rows name
// that opener's rows of entries instead (null when the opener has no
// index); other tables leave as they are.  A copy and its rows are made at
// the table's first hand-out in the opener, from the constant entries, and
// live until the opener's clean-up (32 constant rows of every table would
// weigh more than the library itself); coming back, the opener's copies
// become the table again.
struct Algorithms {
    static const KVRL_ALGORITHM *out(const KVRL_ALGORITHM *own) noexcept;
    static const KVRL_ALGORITHM *for_m68k(const KVRL_ALGORITHM *p) noexcept;
    static const KVRL_ALGORITHM *in(const KVRL_ALGORITHM *p) noexcept;
};
// Frees the opener's copies (a clean-up step of the library).
void algorithms_cleanup() noexcept;

// A provider's query function as a caller outside the library calls it:
// its answer is handed out as the calling opener's copy (M68k: for a 68k
// caller, whose trap record reads the arguments from its stack).
template <const KVRL_ALGORITHM *(*Query)(void *, int, int *)>
const KVRL_ALGORITHM *handed_query(void *provctx, int operation, int *no_cache) {
    return Algorithms::out(Query(provctx, operation, no_cache));
}
template <const KVRL_ALGORITHM *(*Query)(void *, int, int *)>
const KVRL_ALGORITHM *handed_query_m68k(void *provctx, int operation, int *no_cache) {
    return Algorithms::for_m68k(Algorithms::out(Query(provctx, operation, no_cache)));
}
template <const KVRL_ALGORITHM *(*Query)(void *, int, int *)>
inline constexpr dispatch::M68kForm kHandedQuery68k = &M68kCall<&handed_query_m68k<Query>>::call;

}  // namespace kvrl::handout

// A dispatch table of a provider's implementation, written once as its
// rows, each an identifier and a function in parentheses (a family of
// tables has a macro that gives its rows):
//
//     KVRL_DISPATCH_TABLE(kvrl_sha1_functions, (KVRL_FUNC_DIGEST_NEWCTX, &sha1_newctx),
//                         KVRL_DIGEST_COMMON_ROWS(Sha1));
//
// It defines the table itself, as the library uses it, and the record of
// its handed-out rows (kvrl::handout::rows_of), through which the rows an
// application reads in an algorithm table are the calling opener's entries.
#define KVRL_DISPATCH_TABLE(name, ...)                                                                 \
    const KVRL_DISPATCH name[] = {KVRL_DISPATCH_EACH(KVRL_DISPATCH_OWN_ROW, __VA_ARGS__){0, nullptr}}; \
    KVRL_DISPATCH_HANDOUT(name, std::array{KVRL_DISPATCH_EACH(KVRL_DISPATCH_ENTRY_ROW, __VA_ARGS__)})

// The record of the handed-out rows of a table defined otherwise (by a
// builder of its own): the table's name and a constant std::array of the
// RowEntries of its rows, in its order.
#define KVRL_DISPATCH_HANDOUT(name, ...)                                                                        \
    constexpr auto name##_entries = __VA_ARGS__;                                                                \
    constexpr ::kvrl::handout::ImplRows name##_handout = {name, name##_entries.data(), name##_entries.size()};  \
    [[gnu::used, gnu::section("kvrl_handout_rows")]] constexpr const ::kvrl::handout::ImplRows *name##_handed = \
        &name##_handout

// One row as the table holds it, and its entries (the function may be a
// template-id with commas).
#define KVRL_DISPATCH_OWN_ROW(id, ...) {id, reinterpret_cast<void (*)(void)>(__VA_ARGS__)},
#define KVRL_DISPATCH_ENTRY_ROW(id, ...) ::kvrl::handout::row_entries<__VA_ARGS__>(),

// KVRL_DISPATCH_EACH(m, (a, b), (c, d), ...) is m(a, b) m(c, d) ...: the
// arguments are rescanned enough times for tables of up to 80 rows (a
// longer table leaves KVRL_DISPATCH_EACH_AGAIN unexpanded).
#define KVRL_DISPATCH_PARENS ()
#define KVRL_DISPATCH_EXPAND(...) KVRL_DISPATCH_EXPAND4(KVRL_DISPATCH_EXPAND4(KVRL_DISPATCH_EXPAND4(__VA_ARGS__)))
#define KVRL_DISPATCH_EXPAND4(...) KVRL_DISPATCH_EXPAND3(KVRL_DISPATCH_EXPAND3(KVRL_DISPATCH_EXPAND3(__VA_ARGS__)))
#define KVRL_DISPATCH_EXPAND3(...) KVRL_DISPATCH_EXPAND2(KVRL_DISPATCH_EXPAND2(KVRL_DISPATCH_EXPAND2(__VA_ARGS__)))
#define KVRL_DISPATCH_EXPAND2(...) KVRL_DISPATCH_EXPAND1(KVRL_DISPATCH_EXPAND1(KVRL_DISPATCH_EXPAND1(__VA_ARGS__)))
#define KVRL_DISPATCH_EXPAND1(...) __VA_ARGS__
#define KVRL_DISPATCH_EACH(m, ...) __VA_OPT__(KVRL_DISPATCH_EXPAND(KVRL_DISPATCH_EACH_ONE(m, __VA_ARGS__)))
#define KVRL_DISPATCH_EACH_ONE(m, row, ...) \
    m row __VA_OPT__(KVRL_DISPATCH_EACH_AGAIN KVRL_DISPATCH_PARENS(m, __VA_ARGS__))
#define KVRL_DISPATCH_EACH_AGAIN() KVRL_DISPATCH_EACH_ONE
