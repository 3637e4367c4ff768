// Object identifiers as DER (X.690 8.19), encoded when the library is
// compiled from their dotted form, so that the tables read as the RFCs
// write them:
//
//     constexpr std::span<const uint8_t> id = kOid<"1.2.840.10045.4.3.2">;
//
// kOid is the whole encoding (06, length, contents); kAlgIdNull<...> the
// AlgorithmIdentifier SEQUENCE { oid, NULL }; kMgf1<...> the MGF1
// AlgorithmIdentifier whose parameter is the hash's kAlgIdNull.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kvrl::der_oid {

// A dotted object identifier as a template argument.
template <size_t N>
struct Dotted {
    char text[N];
    constexpr Dotted(const char (&s)[N]) {  // NOLINT: implicit, for kOid<"...">
        for (size_t i = 0; i < N; ++i) {
            text[i] = s[i];
        }
    }
};

struct Arcs {
    uint64_t v[24] = {};
    size_t n = 0;
};

// Not constexpr: reaching it stops the compilation.
inline void malformed_object_identifier() {}

template <size_t N>
constexpr Arcs parse(const Dotted<N> &d) {
    Arcs a;
    bool digit = false;
    for (size_t i = 0; i + 1 < N; ++i) {
        const char c = d.text[i];
        if (c == '.' && digit && a.n + 1 < 24) {
            ++a.n;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            a.v[a.n] = a.v[a.n] * 10 + static_cast<uint64_t>(c - '0');
            digit = true;
        } else {
            malformed_object_identifier();
        }
    }
    ++a.n;
    if (!digit || a.n < 2 || a.v[0] > 2 || (a.v[0] < 2 && a.v[1] > 39)) {
        malformed_object_identifier();
    }
    return a;
}

// Base 128, most significant group first, bit 7 set on all but the last.
constexpr size_t base128_length(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The subidentifiers: the first two arcs make one (40 * first + second).
constexpr size_t content_length(const Arcs &a) {
    size_t len = base128_length(a.v[0] * 40 + a.v[1]);
    for (size_t i = 2; i < a.n; ++i) {
        len += base128_length(a.v[i]);
    }
    return len;
}

template <Dotted D>
constexpr auto encode() {
    constexpr Arcs a = parse(D);
    constexpr size_t len = content_length(a);
    static_assert(len < 0x80, "a short-form length");
    std::array<uint8_t, len + 2> out{};
    out[0] = 0x06;
    out[1] = static_cast<uint8_t>(len);
    size_t at = 2;
    const auto put = [&out, &at](uint64_t v) {
        const size_t n = base128_length(v);
        for (size_t k = n; k-- > 0;) {
            out[at++] = static_cast<uint8_t>(((v >> (7 * k)) & 0x7F) | (k != 0 ? 0x80 : 0));
        }
    };
    put(a.v[0] * 40 + a.v[1]);
    for (size_t i = 2; i < a.n; ++i) {
        put(a.v[i]);
    }
    return out;
}

// SEQUENCE { contents... } of short-form length.
template <size_t... N>
constexpr auto sequence(const std::array<uint8_t, N> &...parts) {
    constexpr size_t len = (0 + ... + N);
    static_assert(len < 0x80, "a short-form length");
    std::array<uint8_t, len + 2> out{};
    out[0] = 0x30;
    out[1] = static_cast<uint8_t>(len);
    size_t at = 2;
    ((std::copy(parts.begin(), parts.end(), out.begin() + static_cast<std::ptrdiff_t>(at)), at += N), ...);
    return out;
}

inline constexpr std::array<uint8_t, 2> kNull = {0x05, 0x00};

template <Dotted D>
inline constexpr auto kOid = encode<D>();
template <Dotted D>
inline constexpr auto kAlgIdNull = sequence(kOid<D>, kNull);
template <Dotted Hash>
inline constexpr auto kMgf1 = sequence(kOid<"1.2.840.113549.1.1.8">, kAlgIdNull<Hash>);

}  // namespace kvrl::der_oid
