// Constant-time vocabulary.  Functions that handle secrets say in their
// comment what may leak ("CT: only the length leaks"); everything here is
// free of branches and memory accesses that depend on the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(KOVREL_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace kvrl::ct {

// Hides a value from the optimiser so that masks stay masks.
template <class T>
inline T value_barrier(T v) noexcept {
    static_assert(std::is_integral_v<T>);
    __asm__("" : "+r"(v));
    return v;
}

// Makes a value computed from secrets public from here on: a verdict the
// caller learns anyway (the tag matched, the padding was sound).  In the
// constant-time check's build (test/ct/) valgrind then stops tracking it as
// secret; everywhere else this is the value itself.
template <class T>
inline T declassify(T v) noexcept {
#if defined(KOVREL_CT_CHECK)
    VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
#endif
    return v;
}

// Makes a range of memory public from here on, as declassify does for a
// value: for values that blinding protects (a projective coordinate times a
// secret random factor) before variable-time code reads them, and for bytes
// that have become public as a whole (a public key computed from a secret
// seed, a signature once it is accepted).
inline void declassify_range(const void *p, size_t n) noexcept {
#if defined(KOVREL_CT_CHECK)
    VALGRIND_MAKE_MEM_DEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Makes a range of memory secret again for the constant-time check: values
// computed in variable time from blinded inputs made public (the affine
// coordinates of a shared point), so that the code after them is checked.
// Everywhere but the check's build it does nothing.
inline void classify_range(const void *p, size_t n) noexcept {
#if defined(KOVREL_CT_CHECK)
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// All ones when the condition holds, else zero.
template <class T>
class Mask {
    static_assert(std::is_unsigned_v<T>);

  public:
    static Mask from_bool(bool b) noexcept { return Mask(value_barrier(static_cast<T>(0) - static_cast<T>(b))); }
    // From a value that is 0 or 1 (a carry, a bit of a secret).
    static Mask from_bit(T bit) noexcept { return Mask(value_barrier(static_cast<T>(static_cast<T>(0) - (bit & 1)))); }
    // The same condition as a mask of another width.
    template <class U>
    static Mask from_mask(Mask<U> m) noexcept {
        return from_bit(static_cast<T>(m.value() & 1));
    }
    static Mask is_zero(T x) noexcept { return Mask(expand_top(static_cast<T>(~x & (x - 1)))); }
    static Mask is_nonzero(T x) noexcept { return ~is_zero(x); }
    static Mask equal(T a, T b) noexcept { return is_zero(static_cast<T>(a ^ b)); }
    // a < b, unsigned.
    static Mask less(T a, T b) noexcept { return Mask(expand_top(static_cast<T>(a ^ ((a ^ b) | ((a - b) ^ a))))); }
    T value() const noexcept { return m_; }
    T select(T yes, T no) const noexcept { return static_cast<T>((m_ & yes) | (~m_ & no)); }
    T if_set(T v) const noexcept { return static_cast<T>(m_ & v); }
    Mask operator~() const noexcept { return Mask(static_cast<T>(~m_)); }
    Mask operator&(Mask o) const noexcept { return Mask(static_cast<T>(m_ & o.m_)); }
    Mask operator|(Mask o) const noexcept { return Mask(static_cast<T>(m_ | o.m_)); }
    bool as_bool() const noexcept { return declassify(m_) != 0; }  // declassifies the mask

  private:
    explicit Mask(T m) : m_(m) {}
    static T expand_top(T x) noexcept {
        return value_barrier(static_cast<T>(static_cast<T>(0) - static_cast<T>(x >> (sizeof(T) * 8 - 1))));
    }
    T m_;
};

// Copies src to dst where the mask is set.
inline void cond_copy(Mask<uint8_t> m, uint8_t *dst, const uint8_t *src, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        dst[i] = m.select(src[i], dst[i]);
    }
}

// Exchanges a[0, n) and b[0, n) where the mask is set: the same loads,
// exclusive-ors and stores run either way.
template <class T>
inline void cond_swap(Mask<T> m, T *a, T *b, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        const T d = m.if_set(static_cast<T>(a[i] ^ b[i]));
        a[i] = static_cast<T>(a[i] ^ d);
        b[i] = static_cast<T>(b[i] ^ d);
    }
}

// Copies row `index` of a table of `rows` rows of `width` elements into
// out (which must not overlap the table), reading every element of every
// row, so the addresses touched do not depend on the index.  An index past
// the table gives zeros.
template <class T>
inline void lookup(T *out, const T *table, size_t rows, size_t width, size_t index) noexcept {
    for (size_t j = 0; j < width; ++j) {
        out[j] = 0;
    }
    for (size_t i = 0; i < rows; ++i) {
        const auto hit = Mask<T>::from_mask(Mask<size_t>::equal(i, index));
        for (size_t j = 0; j < width; ++j) {
            out[j] = static_cast<T>(out[j] | hit.if_set(table[i * width + j]));
        }
    }
}

// Equality of two ranges; only the length leaks.
inline Mask<uint8_t> equal(const uint8_t *a, const uint8_t *b, size_t n) noexcept {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = static_cast<uint8_t>(acc | (a[i] ^ b[i]));
    }
    return Mask<uint8_t>::is_zero(acc);
}

// dst := src left-padded with zeros to n bytes (1 <= len <= n), every
// position written in the same order whatever len is.  CT: only n and len
// leak.
inline void left_pad(uint8_t *dst, size_t n, const uint8_t *src, size_t len) noexcept {
    const size_t start = n - len;
    for (size_t i = 0; i < n; ++i) {
        const Mask<size_t> inside = ~Mask<size_t>::less(i, start);
        dst[i] = static_cast<uint8_t>(inside.if_set(src[inside.if_set(i - start)]));
    }
}

// The first position at or after from where p holds b (0 when there is
// none), found by scanning every byte.  CT: only the range leaks.
inline size_t first_index_of(const uint8_t *p, size_t from, size_t n, uint8_t b) noexcept {
    size_t index = 0;
    Mask<size_t> found = Mask<size_t>::from_bool(false);
    for (size_t i = from; i < n; ++i) {
        const Mask<size_t> hit = Mask<size_t>::equal(p[i], b);
        index = (~found & hit).select(i, index);
        found = found | hit;
    }
    return index;
}

// Moves buf[shift..n) down to buf[0..n - shift) for a secret shift below
// n, in log steps over the whole range (the bytes left behind are
// unspecified).  CT: only n leaks; O(n log n).
inline void shift_down(uint8_t *buf, size_t n, size_t shift) noexcept {
    for (size_t step = 1; step < n; step <<= 1) {
        const auto take =
            Mask<uint8_t>::from_bit(static_cast<uint8_t>(Mask<size_t>::is_nonzero(shift & step).value() & 1));
        for (size_t i = 0; i + step < n; ++i) {
            buf[i] = take.select(buf[i + step], buf[i]);
        }
    }
}

}  // namespace kvrl::ct
