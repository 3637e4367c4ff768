// Shared by the Poly1305 forms of this directory.
#pragma once

#include <cstdint>

namespace kvrl::poly1305_detail {

// The final reduction of both forms: h (five 32-bit words, h < 2^131) is
// reduced modulo 2^130 - 5, s added modulo 2^128 and the tag written as
// 16 little-endian bytes.  CT: nothing about h leaks.
void finish(const uint32_t h[5], unsigned char mac[16], const uint32_t nonce[4]) noexcept;

}  // namespace kvrl::poly1305_detail
