// Byte order only through these helpers: byte by byte, no type punning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvrl {

// The bytes promote to int before the shift, so nothing is lost and the cast only narrows the
// result: 0x12, 0x34 gives 0x1234. The caller must have two readable bytes at p; no alignment is
// needed.
constexpr uint16_t load_be16(const uint8_t *p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// 24 bits: the length fields of handshake messages and DTLS fragments.
constexpr uint32_t load_be24(const uint8_t *p) noexcept {
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
}
constexpr uint32_t load_be32(const uint8_t *p) noexcept {
    // Each byte is widened to unsigned first: promoted to signed int, a byte of 0x80 or more
    // shifted by 24 would not fit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
// The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
constexpr uint64_t load_be64(const uint8_t *p) noexcept { return uint64_t(load_be32(p)) << 32 | load_be32(p + 4); }
constexpr uint16_t load_le16(const uint8_t *p) noexcept { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
constexpr uint32_t load_le32(const uint8_t *p) noexcept {
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}
// The word at p + 4 is the high half here, the reverse of load_be64.
constexpr uint64_t load_le64(const uint8_t *p) noexcept { return uint64_t(load_le32(p + 4)) << 32 | load_le32(p); }

constexpr void store_be16(uint8_t *p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// The low 24 bits of v.
constexpr void store_be24(uint8_t *p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
constexpr void store_be32(uint8_t *p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
constexpr void store_be64(uint8_t *p, uint64_t v) noexcept {
    // High half first; the second cast drops the upper 32 bits.
    store_be32(p, static_cast<uint32_t>(v >> 32));
    store_be32(p + 4, static_cast<uint32_t>(v));
}
constexpr void store_le16(uint8_t *p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void store_le32(uint8_t *p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
constexpr void store_le64(uint8_t *p, uint64_t v) noexcept {
    // Low half first: 0x0102030405060708 is stored as 08 07 06 05 04 03 02 01.
    store_le32(p, static_cast<uint32_t>(v));
    store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// The masks take n modulo 32 and keep both shifts below the word width. For n = 0 both terms are
// x, so the result is x; n = 40 shifts by 8 and 24, a rotation by 8.
constexpr uint32_t rotl32(uint32_t x, unsigned n) noexcept { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
constexpr uint32_t rotr32(uint32_t x, unsigned n) noexcept { return (x >> (n & 31)) | (x << ((32 - n) & 31)); }
constexpr uint64_t rotl64(uint64_t x, unsigned n) noexcept { return (x << (n & 63)) | (x >> ((64 - n) & 63)); }
// As in the 32-bit forms, with counts modulo 64: x = 1, n = 1 moves the low bit to bit 63.
constexpr uint64_t rotr64(uint64_t x, unsigned n) noexcept { return (x >> (n & 63)) | (x << ((64 - n) & 63)); }

}  // namespace kvrl
