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

// Raises the refusal of an entry of key beyond its limit max: "repeated
// parameter" for a key that may stand once, else "too many records".  The
// error's function is the decoder's name where the caller gives one, its
// source the file of the decoder's table where the caller gives that.
void raise_count(const char *key, unsigned max, const char *decoder = nullptr, const char *file = nullptr) noexcept;

// The field of a table for key, or N: the first row of that key.  Keys are
// compared first by their first byte, which rejects most without a call.
template <class T, size_t N>
size_t find(const Field<T> (&table)[N], const char *key) noexcept {
    for (size_t k = 0; k < N; ++k) {
        if (table[k].key[0] == key[0] && __builtin_strcmp(table[k].key, key) == 0) {
            return k;
        }
    }
    return N;
}

// The first field counted with field k: the keys of one group share a
// count (a field without a group is counted under its own key).
template <class T, size_t N>
size_t group_of(const Field<T> (&table)[N], size_t k) noexcept {
    if (k >= N) {
        return k;  // never: callers pass a found field (and it keeps GCC's bounds analysis exact)
    }
    const char *g = table[k].group != nullptr ? table[k].group : table[k].key;
    for (size_t j = 0; j < k; ++j) {
        if (table[j].group == nullptr && table[k].group == nullptr) {
            continue;  // two different keys
        }
        const char *h = table[j].group != nullptr ? table[j].group : table[j].key;
        if (__builtin_strcmp(g, h) == 0) {
            return j;
        }
    }
    return k;
}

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

// A second entry of a key already in the table, for the derived list only
// (a key taken as a string or as an integer is listed twice): the decoder
// finds the key's first row, so this one is never applied.
template <class T>
constexpr Field<T> also(const char *key, uint32_t type, uint32_t size = 0) noexcept {
    return {key, [](const KVRL_PARAM &, T &) { return true; }, 1, nullptr, type, size};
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
// One pass finds each entry's field and counts it (an entry over its
// limit refuses the call before anything is applied); the second applies
// the entries, the fields of the first entries remembered from the first.
// A decoder with a name of its own (decoder) reports a refused repeat
// under that name as the error's function, and one whose table stands in
// a file of its own (file) under that file as the error's source.
template <class T, size_t N>
[[nodiscard]] bool decode(const KVRL_PARAM *params, const Field<T> (&table)[N], T &target,
                          const char *decoder = nullptr, const char *file = nullptr) noexcept {
    static_assert(N < 255, "a field index fits a byte");
    if (params == nullptr) {
        return true;
    }
    constexpr size_t kRemembered = 16;
    uint8_t field_of[kRemembered];
    unsigned counts[N] = {};
    bool groups = false;
    for (const Field<T> &f : table) {
        groups = groups || f.group != nullptr;
    }
    size_t i = 0;
    for (const KVRL_PARAM *p = params; p->key != nullptr; ++p, ++i) {
        const size_t k = detail::find(table, p->key);
        if (i < kRemembered) {
            field_of[i] = static_cast<uint8_t>(k);
        }
        if (k != N && ++counts[groups ? detail::group_of(table, k) : k] > table[k].max) {
            detail::raise_count(p->key, table[k].max, decoder, file);
            return false;
        }
    }
    i = 0;
    for (const KVRL_PARAM *p = params; p->key != nullptr; ++p, ++i) {
        const size_t k = i < kRemembered ? field_of[i] : detail::find(table, p->key);
        if (k != N && !table[k].apply(*p, target)) {
            return false;
        }
    }
    return true;
}

}  // namespace kvrl::params
