// Reading parameter arrays: one table-driven decoder for every envelope and
// provider entry that takes settings.
//
// A table lists the keys an operation knows, each with what to do with its
// entry.  The decoder walks the caller's array once: keys the table does
// not know are ignored; a key the table knows that stands twice in the
// array fails the whole call with "repeated parameter" and the data text
// "param <key> is repeated", before any entry is applied; then each known
// entry is applied in array order, and the first that refuses (a wrongly
// typed entry, a value out of range) fails the call without an error of
// its own unless its apply function raised one.
//
//     struct Settings { size_t keylen; int padding; const char *name; };
//     constexpr kvrl::params::Field<Settings> kFields[] = {
//         kvrl::params::field<&Settings::keylen>("keylen"),
//         kvrl::params::field<&Settings::padding>("padding"),
//         {"digest", set_digest},          // any bool(const KVRL_PARAM &, Settings &)
//     };
//     if (!kvrl::params::decode(params, kFields, settings)) return 0;
//
// Keys are compared exactly (case matters).  A null array decodes to
// nothing and succeeds.  The repeat is a provider error (library "Provider
// routines") wherever the decoder runs.
//
// A field may allow its key several times (max, each entry applied in
// array order; one more fails with "too many records" and the data text
// "param <key> present ><max> times") and may share its count with other
// keys (group: aliases of one setting, so "key" after "secret" is a
// repeat).
//
// The list an operation hands out of the keys it takes (a gettable or
// settable list) is derived from the same table, so that the two cannot
// drift: each field then carries the data type (and size hint) its key is
// described with, and describe(table) gives the list as a constant.
//
//     constexpr kvrl::params::Field<Settings> kFields[] = {
//         kvrl::params::field<&Settings::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER), ...};
//     constexpr auto kSettable = kvrl::params::describe(kFields);
#pragma once

#include <kovrel/params.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kvrl::params {

template <class T>
struct Field {
    const char *key;
    // Applies the entry to the target; false refuses it.
    bool (*apply)(const KVRL_PARAM &p, T &target);
    // How often the key (with its group) may stand in one array.
    unsigned max = 1;
    // The keys of one group count together; null: the key alone.
    const char *group = nullptr;
    // How the key stands in the list derived from the table (describe):
    // its data type (0: the table is not described) and size hint.
    uint32_t type = 0;
    uint32_t size = 0;
};

namespace detail {

// The known-key check of one array against a table of keys: keys[i]
// counts in groups[i] (never null) and may stand maxes[i] times; true when
// no entry is over its limit, otherwise the first entry over it is raised
// and false returned.
[[nodiscard]] bool check_counts(const KVRL_PARAM *params, const char *const *keys, const char *const *groups,
                                const unsigned *maxes, size_t nkeys) noexcept;

template <class V>
bool read(const KVRL_PARAM &p, V &out) noexcept {
    if constexpr (std::is_same_v<V, int>) {
        return KVRL_PARAM_get_int(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, unsigned int>) {
        return KVRL_PARAM_get_uint(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, long>) {
        return KVRL_PARAM_get_long(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, unsigned long>) {
        return KVRL_PARAM_get_ulong(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, int32_t>) {
        return KVRL_PARAM_get_int32(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, uint32_t>) {
        return KVRL_PARAM_get_uint32(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, int64_t>) {
        return KVRL_PARAM_get_int64(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, uint64_t>) {
        return KVRL_PARAM_get_uint64(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, size_t>) {
        return KVRL_PARAM_get_size_t(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, double>) {
        return KVRL_PARAM_get_double(&p, &out) != 0;
    } else if constexpr (std::is_same_v<V, const char *>) {
        return KVRL_PARAM_get_utf8_string_ptr(&p, &out) != 0;
    } else {
        static_assert(!sizeof(V), "no reader for this member type: give the field an apply function");
    }
}

template <class>
struct member_of;
template <class T, class V>
struct member_of<V T::*> {
    using owner = T;
    using value = V;
};

}  // namespace detail

// A field that reads its entry into a member of the target, with the
// member's type deciding the reader (integers of every width, size_t,
// double, a text pointer); described as type (and size), when given.
template <auto Member>
constexpr Field<typename detail::member_of<decltype(Member)>::owner> field(const char *key, uint32_t type = 0,
                                                                           uint32_t size = 0) noexcept {
    using T = typename detail::member_of<decltype(Member)>::owner;
    return {key, [](const KVRL_PARAM &p, T &t) { return detail::read(p, t.*Member); }, 1, nullptr, type, size};
}

// A field that only records where its entry stands, so that the caller
// applies the entries in its own order (a digest before its key, a cipher
// before its IV) whatever their order in the array, after the repeat check
// has passed the whole array.  The member is a const KVRL_PARAM *, or a
// KVRL_PARAM * for a get-parameters call, whose array is the caller's own
// to write the answers into.
template <auto Member>
constexpr Field<typename detail::member_of<decltype(Member)>::owner> locate(const char *key,
                                                                            const char *group = nullptr) noexcept {
    using T = typename detail::member_of<decltype(Member)>::owner;
    using V = typename detail::member_of<decltype(Member)>::value;
    static_assert(std::is_same_v<V, const KVRL_PARAM *> || std::is_same_v<V, KVRL_PARAM *>);
    return {key,
            [](const KVRL_PARAM &p, T &t) {
                t.*Member = const_cast<V>(&p);
                return true;
            },
            1, group};
}

// The same, described as type (and size) in the derived list.
template <auto Member>
constexpr Field<typename detail::member_of<decltype(Member)>::owner> locate(const char *key, uint32_t type,
                                                                            uint32_t size = 0) noexcept {
    auto f = locate<Member>(key);
    f.type = type;
    f.size = size;
    return f;
}

namespace detail {
// Never defined: a row without a type, reached while a list is derived at
// compile time, stops the compilation here.
void row_without_a_type() noexcept;
}  // namespace detail

// The list of the first Rows rows of a table (for the operations that
// offer only part of a shared table): their keys in table order, each with
// its field's type and size, and the end entry.
template <size_t Rows, class T, size_t N>
consteval std::array<KVRL_PARAM, Rows + 1> describe_first(const Field<T> (&table)[N]) noexcept {
    static_assert(Rows <= N);
    std::array<KVRL_PARAM, Rows + 1> list{};
    for (size_t i = 0; i < Rows; ++i) {
        if (table[i].type == 0) {
            detail::row_without_a_type();
        }
        list[i] = {table[i].key, table[i].type, nullptr, table[i].size, KVRL_PARAM_UNSET};
    }
    list[Rows] = {nullptr, 0, nullptr, 0, 0};
    return list;
}

// The list of a whole table.
template <class T, size_t N>
consteval std::array<KVRL_PARAM, N + 1> describe(const Field<T> (&table)[N]) noexcept {
    return describe_first<N>(table);
}

// Decodes params against table into target (see the top of this file).
template <class T, size_t N>
[[nodiscard]] bool decode(const KVRL_PARAM *params, const Field<T> (&table)[N], T &target) noexcept {
    if (params == nullptr) {
        return true;
    }
    const char *keys[N];
    const char *groups[N];
    unsigned maxes[N];
    for (size_t i = 0; i < N; ++i) {
        keys[i] = table[i].key;
        groups[i] = table[i].group != nullptr ? table[i].group : table[i].key;
        maxes[i] = table[i].max;
    }
    if (!detail::check_counts(params, keys, groups, maxes, N)) {
        return false;
    }
    for (const KVRL_PARAM *p = params; p->key != nullptr; ++p) {
        for (const Field<T> &f : table) {
            if (__builtin_strcmp(f.key, p->key) == 0) {
                if (!f.apply(*p, target)) {
                    return false;
                }
                break;
            }
        }
    }
    return true;
}

}  // namespace kvrl::params
