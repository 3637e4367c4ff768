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
#pragma once

#include <kovrel/params.h>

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
};

namespace detail {

// The known-key check of one array against a table of keys: true when no
// key of the table stands twice; otherwise the repeated key is raised and
// false returned.
[[nodiscard]] bool check_repeats(const KVRL_PARAM *params, const char *const *keys, size_t nkeys) noexcept;

// Raises the refusal of an entry of key beyond its limit max: "repeated
// parameter" for a key that may stand once, else "too many records".
void raise_count(const char *key, unsigned max) noexcept;

// The field of a table for key, or N.  Keys are compared first by their
// first byte, which rejects most without a call.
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
// double, a text pointer).
template <auto Member>
constexpr Field<typename detail::member_of<decltype(Member)>::owner> field(const char *key) noexcept {
    using T = typename detail::member_of<decltype(Member)>::owner;
    return {key, [](const KVRL_PARAM &p, T &t) { return detail::read(p, t.*Member); }};
}

// A field that only records where its entry stands (a member of type
// const KVRL_PARAM *), so that the caller applies the entries in its own
// order (a digest before its key, a cipher before its IV) whatever their
// order in the array, after the repeat check has passed the whole array.
template <auto Member>
constexpr Field<typename detail::member_of<decltype(Member)>::owner> locate(const char *key,
                                                                            const char *group = nullptr) noexcept {
    using T = typename detail::member_of<decltype(Member)>::owner;
    static_assert(std::is_same_v<typename detail::member_of<decltype(Member)>::value, const KVRL_PARAM *>);
    return {key,
            [](const KVRL_PARAM &p, T &t) {
                t.*Member = &p;
                return true;
            },
            1, group};
}

// The entries of the static parameter lists that operations answer with
// (settable and gettable lists): an octet string, a UTF-8 string, an
// unsigned integer of width bytes, an int.
constexpr KVRL_PARAM octets(const char *key) noexcept { return {key, KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET}; }
constexpr KVRL_PARAM text(const char *key) noexcept {
    return {key, KVRL_PARAM_UTF8_TEXT, nullptr, 0, KVRL_PARAM_UNSET};
}
constexpr KVRL_PARAM uint_of(const char *key, uint32_t width) noexcept {
    return {key, KVRL_PARAM_UNSIGNED_INTEGER, nullptr, width, KVRL_PARAM_UNSET};
}
constexpr KVRL_PARAM int_of(const char *key) noexcept {
    return {key, KVRL_PARAM_SIGNED_INTEGER, nullptr, sizeof(int), KVRL_PARAM_UNSET};
}
inline constexpr KVRL_PARAM kListEnd = {nullptr, 0, nullptr, 0, 0};

// A key of a decoding table with the entries the operation's parameter
// list shows for it: usually one, two for a key that takes a string or an
// integer, none for a key the list leaves out.  Each key is written once,
// in its list entry; the field takes its key from there.
template <class T>
struct Listed {
    Field<T> field;
    KVRL_PARAM shown[2] = {};
};

// A decoding table and the parameter list it answers for, made by table()
// from the listed keys in the list's order.
template <class T, size_t N>
struct Table {
    Field<T> fields[N];
    KVRL_PARAM list[2 * N + 1];  // ended by kListEnd (the entries past the last)
};

template <class T, size_t N>
constexpr Table<T, N> table(const Listed<T> (&keys)[N]) noexcept {
    Table<T, N> t{};
    size_t n = 0;
    for (size_t i = 0; i < N; ++i) {
        t.fields[i] = keys[i].field;
        for (const KVRL_PARAM &p : keys[i].shown) {
            if (p.key != nullptr) {
                t.list[n++] = p;
            }
        }
    }
    return t;
}

// A listed field that applies its entry with apply.
template <class T>
constexpr Listed<T> listed(const KVRL_PARAM &shown, bool (*apply)(const KVRL_PARAM &, T &)) noexcept {
    return {{shown.key, apply}, {shown}};
}
// locate<Member> of a listed key.
template <auto Member>
constexpr Listed<typename detail::member_of<decltype(Member)>::owner> locate(const KVRL_PARAM &shown,
                                                                             const char *group = nullptr) noexcept {
    return {locate<Member>(shown.key, group), {shown}};
}
// A key shown twice: as its string form and as an int.
template <class T>
constexpr Listed<T> or_int(Listed<T> l) noexcept {
    l.shown[1] = int_of(l.field.key);
    return l;
}
// A key the table decodes and the list does not show.
template <class T>
constexpr Listed<T> unlisted(Listed<T> l) noexcept {
    l.shown[0] = l.shown[1] = {};
    return l;
}

// Decodes params against table into target (see the top of this file).
// One pass finds each entry's field and counts it (an entry over its
// limit refuses the call before anything is applied); the second applies
// the entries, the fields of the first entries remembered from the first.
template <class T, size_t N>
[[nodiscard]] bool decode(const KVRL_PARAM *params, const Field<T> (&table)[N], T &target) noexcept {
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
            detail::raise_count(p->key, table[k].max);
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

// The same against a table made with table().
template <class T, size_t N>
[[nodiscard]] bool decode(const KVRL_PARAM *params, const Table<T, N> &table, T &target) noexcept {
    return decode(params, table.fields, target);
}

}  // namespace kvrl::params
