// Dispatch tables of library functions that are handed out as a whole: the
// core's table offered to providers and the built-in providers' own tables.
//
// A table is described once, as a type that lists its slots:
//
//     using CoreTable = kvrl::dispatch::Table<kvrl::dispatch::Slot<1, &gettable_params>, ...>;
//
// Its own form (Table::own) holds the functions themselves: the library's
// own code, which runs with a data base installed, uses it.  A caller
// outside the library (an application's provider, an application asking
// for a built-in provider's table) must get entries that install the data
// base of the opener that gave the table out, as every handed-out function
// does (platform/handout.h): each opener index has a table of native
// entries and a table of 68k trap records, built from the same slots.  The
// interface description names the handed-out tables ("handouttable"
// lines); the generated vectors define Table::handed_out for each, and the
// slots that pass a table convert at the boundary, as they do for
// handed-out functions: leaving, the own form becomes the calling opener's
// entries (its trap records for a 68k caller); coming back, any opener's
// entries become the own form again.
//
// A slot may name, besides its function, the form that the entries call
// (AppFn: a function whose result must itself be converted for a caller
// outside) and a hand-written 68k form (M68kFn, which takes the 68k
// register array and reads its arguments from the 68k stack: for
// functions that take a 68k argument list).
#pragma once

#include <kovrel/core.h>

#include "internal/m68k.h"

#include <cstddef>
#include <type_traits>

namespace kvrl::dispatch {

// A function as a dispatch entry stores it.
template <class F>
inline void (*as_entry(F f))(void) {
    return reinterpret_cast<void (*)(void)>(f);
}

using M68kForm = kvrl_m68k_reg (*)(kvrl_m68k_reg *regs);

template <int Id, auto Fn, auto AppFn = Fn, auto M68kFn = nullptr>
struct Slot {
    static constexpr int id = Id;
    static constexpr auto fn = Fn;
    static constexpr auto app_fn = AppFn;
    static constexpr auto m68k_fn = M68kFn;
    // Whether the slot names a 68k form (told by its type: a function's
    // address is no constant to compare).
    static constexpr bool has_m68k = !std::is_same_v<decltype(M68kFn), std::nullptr_t>;
};

template <class... Slots>
struct Table {
    static constexpr size_t size = sizeof...(Slots);
    // The functions themselves, ended by identifier 0.
    static const KVRL_DISPATCH own[size + 1];
    // The calling opener's table of entries (for a 68k caller its trap
    // records), or null when the opener has no entries.
    static const KVRL_DISPATCH *handed_out(bool for_m68k) noexcept;
};

// The casts stand in the initialiser itself, so that the table is
// initialised statically (a constant of the read-only data), with no code
// that runs at start-up.
template <class... Slots>
const KVRL_DISPATCH Table<Slots...>::own[size + 1] = {{Slots::id, reinterpret_cast<void (*)(void)>(Slots::fn)}...,
                                                      {0, nullptr}};

// The function of an identifier in a table (up to its end entry), or null.
inline void (*find(const KVRL_DISPATCH *table, int id))(void) {
    for (const KVRL_DISPATCH *d = table; d != nullptr && d->function_id != 0; ++d) {
        if (d->function_id == id) {
            return d->function;
        }
    }
    return nullptr;
}

// The function of an identifier as its type F, or null.
template <class F>
F find_as(const KVRL_DISPATCH *table, int id) {
    return reinterpret_cast<F>(find(table, id));
}

// Calls f(entry) for every entry of a table up to its end entry.
template <class F>
void for_each_entry(const KVRL_DISPATCH *table, F f) {
    for (const KVRL_DISPATCH *d = table; d != nullptr && d->function_id != 0; ++d) {
        f(*d);
    }
}

// A field that receives the function of an identifier.
template <class F>
struct Binding {
    int id;
    F *slot;
};

template <class F>
Binding<F> bind(int id, F &slot) {
    return {id, &slot};
}

// Walks a table up to its end entry and hands the function of every bound
// identifier, as its field's type, to keep(field, function); identifiers
// not bound are skipped.  keep says which entry wins where a table lists
// an identifier twice.
template <class Keep, class... F>
void take(const KVRL_DISPATCH *table, Keep keep, Binding<F>... bindings) {
    for_each_entry(table, [&](const KVRL_DISPATCH &d) {
        ((d.function_id == bindings.id ? keep(*bindings.slot, reinterpret_cast<F>(d.function)) : void()), ...);
    });
}

// The last entry of an identifier wins.
inline constexpr auto kLastWins = [](auto &slot, auto fn) { slot = fn; };
// The first wins: a field already set stays.
inline constexpr auto kFirstWins = [](auto &slot, auto fn) {
    if (slot == nullptr) {
        slot = fn;
    }
};

// The binding table of a kind of record (a method record of the envelope,
// say): one row per identifier, naming the field that receives its
// function and the completeness count it enters (0: none), as data, with
// an index by identifier made at compile time.
//
//     constexpr auto kFields = kvrl::dispatch::fields(
//         kvrl::dispatch::field<&EVP_KDF::newctx>(KVRL_FUNC_KDF_NEWCTX, kContext), ...);
//     const kvrl::dispatch::Counts n = kvrl::dispatch::take(table, *kdf, kFields);
template <class R>
struct Field {
    int id;
    int count;
    // Stores fn in the record's field unless the field is set already;
    // true when it was stored.
    bool (*put)(R &record, void (*fn)(void));
};

namespace detail {
template <class M>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
    using Record = R;
    using Type = F;
};
}  // namespace detail

template <auto Member>
constexpr Field<typename detail::MemberOf<decltype(Member)>::Record> field(int id, int count = 0) {
    using R = typename detail::MemberOf<decltype(Member)>::Record;
    using F = typename detail::MemberOf<decltype(Member)>::Type;
    return {id, count, [](R &record, void (*fn)(void)) {
                F &slot = record.*Member;
                if (slot != nullptr) {
                    return false;
                }
                slot = reinterpret_cast<F>(fn);
                return true;
            }};
}

template <class R, size_t N>
struct Fields {
    // Operation function identifiers are small; a larger one is looked up
    // in the rows.
    static constexpr int kIndexed = 64;
    Field<R> rows[N];
    signed char row_of[kIndexed];  // -1: no row

    constexpr const Field<R> *find(int id) const noexcept {
        if (id > 0 && id < kIndexed) {
            return row_of[id] >= 0 ? &rows[row_of[id]] : nullptr;
        }
        for (const Field<R> &f : rows) {
            if (f.id == id) {
                return &f;
            }
        }
        return nullptr;
    }
};

template <class R, class... More>
constexpr Fields<R, 1 + sizeof...(More)> fields(Field<R> first, More... more) {
    Fields<R, 1 + sizeof...(More)> t{{first, more...}, {}};
    for (signed char &r : t.row_of) {
        r = -1;
    }
    for (size_t i = 0; i < 1 + sizeof...(More); ++i) {
        const int id = t.rows[i].id;
        if (id > 0 && id < t.kIndexed && t.row_of[id] < 0) {
            t.row_of[id] = static_cast<signed char>(i);
        }
    }
    return t;
}

// How many functions of each completeness count a table brought.
struct Counts {
    static constexpr int kCounts = 8;
    int n[kCounts] = {};
    int operator[](int count) const noexcept { return n[count]; }
};

// Walks a table up to its end entry into the record's fields by the
// binding table: the first entry of an identifier wins, and only a stored
// function counts; identifiers without a row are skipped.
template <class R, size_t N>
Counts take(const KVRL_DISPATCH *table, R &record, const Fields<R, N> &fields) {
    Counts counts;
    for_each_entry(table, [&](const KVRL_DISPATCH &d) {
        if (const Field<R> *f = fields.find(d.function_id); f != nullptr && f->put(record, d.function)) {
            ++counts.n[f->count];
        }
    });
    return counts;
}

}  // namespace kvrl::dispatch
