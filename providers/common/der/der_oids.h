// Object identifiers as DER (X.690 8.19), encoded when the library is
// compiled from their dotted form, so that the tables read as the RFCs
// write them:
//
//     constexpr Der kEcdsaSha256 = oid("1.2.840.10045.4.3.2");
//
// oid() is the whole encoding (06, length, contents); alg_id_null() the
// AlgorithmIdentifier SEQUENCE { oid, NULL }; mgf1() the MGF1
// AlgorithmIdentifier over a hash's AlgorithmIdentifier.  A malformed
// identifier, or an encoding that does not fit, stops the compilation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvrl::der_oid {

// An encoding of up to 32 bytes, held by value: a table's rows hold their
// bytes, so no small object of its own is made (the PowerPC ABI puts
// small objects into its writable small-data section).
struct Der {
    uint8_t bytes[32] = {};
    size_t size = 0;
    constexpr std::span<const uint8_t> span() const { return {bytes, size}; }
};

// Not constexpr: reaching it during the compilation stops it.
inline void malformed_object_identifier() {}
inline void encoding_too_long() {}

constexpr void append(Der &d, uint8_t b) {
    if (d.size == sizeof d.bytes) {
        encoding_too_long();
    }
    d.bytes[d.size++] = b;
}

// Base 128, most significant group first, bit 7 set on all but the last.
constexpr void append_base128(Der &d, uint64_t v) {
    int groups = 1;
    for (uint64_t t = v; t >= 0x80; t >>= 7) {
        ++groups;
    }
    for (int k = groups - 1; k >= 0; --k) {
        append(d, static_cast<uint8_t>(((v >> (7 * k)) & 0x7F) | (k != 0 ? 0x80 : 0)));
    }
}

// A short-form length and then the contents, behind the identifier.
consteval Der wrap(uint8_t identifier, const Der &contents) {
    if (contents.size >= 0x80) {
        encoding_too_long();
    }
    Der d;
    append(d, identifier);
    append(d, static_cast<uint8_t>(contents.size));
    for (size_t i = 0; i < contents.size; ++i) {
        append(d, contents.bytes[i]);
    }
    return d;
}

consteval Der concat(const Der &a, const Der &b) {
    Der d = a;
    for (size_t i = 0; i < b.size; ++i) {
        append(d, b.bytes[i]);
    }
    return d;
}

// The subidentifiers: the first two arcs make one (40 * first + second).
consteval Der oid(const char *dotted) {
    uint64_t arcs[24] = {};
    size_t n = 0;
    bool digit = false;
    for (const char *p = dotted; *p != '\0'; ++p) {
        if (*p == '.' && digit && n + 1 < 24) {
            ++n;
            digit = false;
        } else if (*p >= '0' && *p <= '9') {
            arcs[n] = arcs[n] * 10 + static_cast<uint64_t>(*p - '0');
            digit = true;
        } else {
            malformed_object_identifier();
        }
    }
    ++n;
    if (!digit || n < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39)) {
        malformed_object_identifier();
    }
    Der contents;
    append_base128(contents, arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < n; ++i) {
        append_base128(contents, arcs[i]);
    }
    return wrap(0x06, contents);
}

consteval Der alg_id_null(const char *dotted) {
    Der null_value;
    append(null_value, 0x05);
    append(null_value, 0x00);
    return wrap(0x30, concat(oid(dotted), null_value));
}

consteval Der mgf1(const char *hash_dotted) {
    return wrap(0x30, concat(oid("1.2.840.113549.1.1.8"), alg_id_null(hash_dotted)));
}

}  // namespace kvrl::der_oid
