// Bit-field moves within words for the table family and the bitsliced
// form.  Rotate-and-insert: the bits of a contiguous mask taken from a
// rotated word, the others kept.  One instruction on PowerPC (rlwimi), which the
// compiler does not pick for these shapes by itself; elsewhere the plain
// expression.  Used where bytes and bit fields are moved within words:
// the table family's SubBytes repacking and the bitsliced ShiftRows.
#pragma once

#include "internal/endian.h"

#include <bit>
#include <cstdint>

namespace kvrl::aes_detail {

template <unsigned N, uint32_t Mask>
inline uint32_t rotl_insert(uint32_t keep, uint32_t from) noexcept {
    static_assert(Mask != 0 && N < 32, "a rotation and a non-empty mask");
#if defined(__powerpc__)
    constexpr unsigned mb = std::countl_zero(Mask);        // first bit, counted from the most significant
    constexpr unsigned me = 31u - std::countr_zero(Mask);  // last bit
    static_assert(std::popcount(Mask) == int(me - mb + 1), "the mask must be one run of bits");
    __asm__("rlwimi %0,%1,%2,%3,%4" : "+r"(keep) : "r"(from), "n"(N), "n"(mb), "n"(me));
    return keep;
#else
    return (keep & ~Mask) | (kvrl::rotl32(from, N) & Mask);
#endif
}

// Byte B of w (0 the least significant) as a table index.  One rlwinm
// on PowerPC, written out because the compiler otherwise splits some of
// these into a shift and a separate zero extension across loop edges.
template <unsigned B>
inline uint32_t byte_of(uint32_t w) noexcept {
    static_assert(B < 4, "a byte of a word");
#if defined(__powerpc__)
    uint32_t r;
    __asm__("rlwinm %0,%1,%2,24,31" : "=r"(r) : "r"(w), "n"((32 - 8 * B) & 31));
    return r;
#else
    return (w >> (8 * B)) & 0xff;
#endif
}

}  // namespace kvrl::aes_detail
