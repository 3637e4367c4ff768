// Function pointers that the library hands to its callers.
//
// A library function runs on the data of the opener whose data base is
// installed, and only a slot's entry installs one.  A function pointer
// given to an application (a memory hook's default, a reduction selected
// for a modulus, later the members of method records) is called by the
// application directly, outside every entry, so it must point at an entry
// of its own: one that installs the data base of the opener that gave it
// out and then calls the function.  A task may use two openers (the
// demonstration program does), so the entry cannot find the opener from
// the calling task; the opener is in the entry itself.
//
// Every opener takes one of kOpeners indexes when it opens and gives it
// back when it closes; the master keeps the table of the indexes' data
// bases.  Every handed-out function has one native entry and one 68k trap
// record per index, made here from templates.  The description lists the
// handed-out functions ("handout" lines of platform/interface.idl); the
// generated slots convert at the boundary: a function leaving through a
// slot becomes the entry of the calling opener's index (the trap record,
// for 68k callers), and an entry or trap record coming back through a slot
// becomes the function again, so that the library never calls its own
// entries through the callback bridge.
//
// An opener that finds every index taken has no entries: its slots hand
// out null where they would hand out a library function.  An entry whose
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

// The master's table of indexes, made at its initialisation and freed at
// its expunge.
[[nodiscard]] bool create_table() noexcept;
void destroy_table() noexcept;
// An opener's index: taken at its set-up (false when none is free), given
// back at its clean-up, under the master's task-table mutex.
bool take_index() noexcept;
void give_back_index() noexcept;

template <auto Fn>
struct Entries;

template <class R, class... A, R (*Fn)(A...)>
struct Entries<Fn> {
    using F = R (*)(A...);

    // The call behind every entry of index i.
    static R run(A... a, unsigned i) noexcept {
        char *base = opener_base(i);
        if (base == nullptr) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return R{};
            }
        }
        DataBaseScope scope(base);
        return Fn(a...);
    }

    template <unsigned I>
    static R entry(A... a) noexcept {
        return run(a..., I);
    }

    // The 68k form: arguments on the 68k stack as 68k compilers pass them
    // (one word each, two for a 64-bit integer, high word first), result
    // in D0 (D0:D1 for 64 bits).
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
    static kvrl_m68k_reg run68k(kvrl_m68k_reg *regs, unsigned i, std::index_sequence<K...>) noexcept {
        constexpr auto at = offsets();
        uint32_t w[at[sizeof...(A)] + 1] = {};
        for (unsigned k = 0; k < at[sizeof...(A)]; ++k) {
            w[k] = m68k_stack_word(regs, k);
        }
        if constexpr (std::is_void_v<R>) {
            run(arg<A>(w, at[K])..., i);
            return 0;
        } else if constexpr (words<R>() == 2) {
            return m68k::to_reg_wide(regs, run(arg<A>(w, at[K])..., i));
        } else {
            return m68k::to_reg(regs, run(arg<A>(w, at[K])..., i));
        }
    }
    template <unsigned I>
    static kvrl_m68k_reg entry68k(kvrl_m68k_reg *regs) noexcept {
        return run68k(regs, I, std::index_sequence_for<A...>{});
    }

    template <size_t... I>
    static constexpr std::array<F, kOpeners> make_native(std::index_sequence<I...>) {
        return {&entry<I>...};
    }
    template <size_t... I>
    static constexpr std::array<kvrl_m68k_trap, kOpeners> make_traps(std::index_sequence<I...>) {
        return {kvrl_m68k_trap{KVRL_M68K_TRAP_OPCODE, KVRL_M68K_TRAP_RETURNS_VALUE, &entry68k<I>}...};
    }
    static constexpr std::array<F, kOpeners> native = make_native(std::make_index_sequence<kOpeners>{});
    static constexpr std::array<kvrl_m68k_trap, kOpeners> traps = make_traps(std::make_index_sequence<kOpeners>{});

    // The index of a native entry or trap record of Fn, or kOpeners.
    static unsigned index_of_native(F p) noexcept {
        for (unsigned i = 0; i < kOpeners; ++i) {
            if (native[i] == p) {
                return i;
            }
        }
        return kOpeners;
    }
    static unsigned index_of_trap(F p) noexcept {
        const auto at = reinterpret_cast<uintptr_t>(p);
        const auto first = reinterpret_cast<uintptr_t>(traps.data());
        if (at < first || at >= first + sizeof traps || (at - first) % sizeof(kvrl_m68k_trap) != 0) {
            return kOpeners;
        }
        return static_cast<unsigned>((at - first) / sizeof(kvrl_m68k_trap));
    }
    static F trap_as(unsigned i) noexcept {
        return reinterpret_cast<F>(reinterpret_cast<uintptr_t>(traps.data()) + i * sizeof(kvrl_m68k_trap));
    }
};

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
                const unsigned i = calling_index();
                r = i < kOpeners ? Entries<Fn>::native[i] : nullptr;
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
                r = Entries<Fn>::trap_as(i);
                return true;
            }
        }
        return false;
    }
    template <auto Fn, class T>
    static bool in_one(T p, T &r) noexcept {
        if constexpr (std::is_same_v<decltype(Fn), T>) {
            if (p != nullptr &&
                (Entries<Fn>::index_of_native(p) < kOpeners || Entries<Fn>::index_of_trap(p) < kOpeners)) {
                r = Fn;
                return true;
            }
        }
        return false;
    }
};

// The 68k trap records of a hand-written 68k form (dispatch::Slot's
// M68kFn): the record of index i installs that index's data base and hands
// the form the register array.
template <dispatch::M68kForm F>
struct Forms68k {
    template <unsigned I>
    static kvrl_m68k_reg entry68k(kvrl_m68k_reg *regs) noexcept {
        char *base = opener_base(I);
        if (base == nullptr) {
            return 0;
        }
        DataBaseScope scope(base);
        return F(regs);
    }
    template <size_t... I>
    static constexpr std::array<kvrl_m68k_trap, kOpeners> make_traps(std::index_sequence<I...>) {
        return {kvrl_m68k_trap{KVRL_M68K_TRAP_OPCODE, KVRL_M68K_TRAP_RETURNS_VALUE, &entry68k<I>}...};
    }
    static constexpr std::array<kvrl_m68k_trap, kOpeners> traps = make_traps(std::make_index_sequence<kOpeners>{});
};

// A dispatch entry as a 68k caller gets it: the identifier and the trap
// record, laid out as KVRL_DISPATCH.  A trap record is an object, and an
// object's address cast to a function pointer is no constant: rows of this
// type are, and are handed out as KVRL_DISPATCH rows.
struct TrapEntry {
    int function_id;
    const kvrl_m68k_trap *trap;
};
static_assert(sizeof(TrapEntry) == sizeof(KVRL_DISPATCH) &&
                  offsetof(TrapEntry, trap) == offsetof(KVRL_DISPATCH, function),
              "a row of trap records reads as a dispatch table");

// The entries of a dispatch table handed out as a whole
// (internal/dispatch_table.h): per opener index a row of native entries
// and a row of 68k trap records, each ended by identifier 0.  The rows are
// constants of the read-only data.
template <class T>
struct TableEntries;

template <class... S>
struct TableEntries<dispatch::Table<S...>> {
    using Table = dispatch::Table<S...>;
    static constexpr size_t N = sizeof...(S);

    template <class Slot>
    static constexpr const kvrl_m68k_trap *trap_of(unsigned i) {
        if constexpr (Slot::has_m68k) {
            return &Forms68k<Slot::m68k_fn>::traps[i];
        } else {
            return &Entries<Slot::app_fn>::traps[i];
        }
    }

    // A function-pointer cast stands in the initialiser itself, which GCC
    // and clang fold into a constant.
    template <unsigned I>
    static const KVRL_DISPATCH native_row[N + 1];
    template <unsigned I>
    static constexpr std::array<TrapEntry, N + 1> m68k_row = {{{S::id, trap_of<S>(I)}..., {0, nullptr}}};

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

// Both kinds at once, as the generated slots use them: the functions'
// conversions are templates over any type, the tables' take only table
// pointers and so are chosen for those.
template <class Fns, class Tabs>
struct Both : Fns, Tabs {
    using Fns::for_m68k;
    using Fns::for_m68k_at;
    using Fns::in;
    using Fns::in_at;
    using Fns::out;
    using Fns::out_at;
    using Tabs::for_m68k;
    using Tabs::for_m68k_at;
    using Tabs::in;
    using Tabs::in_at;
    using Tabs::out;
    using Tabs::out_at;
};

}  // namespace kvrl::handout
