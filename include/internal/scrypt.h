// The memory-hard core of scrypt (RFC 7914, sections 3 to 5): the
// Salsa20/8 core, BlockMix over it and ROMix.  The provider KDF "SCRYPT"
// checks the costs and the memory limit, makes the one allocation and runs
// PBKDF2 around these.
//
// CT: ROMix reads V at an index taken from its state, so which blocks it
// reads depends on the password; that is scrypt's design.  The rest runs
// the same for every input of one (r, N).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvrl::scrypt {

// The Salsa20/8 core in place on 16 words (section 3).
void salsa20_8(uint32_t b[16]) noexcept;

// BlockMix (section 4) of the 2r 64-byte blocks of in (32 r words) into
// out: the even results to the first half, the odd ones to the second.
void block_mix(const uint32_t *in, uint32_t *out, uint64_t r) noexcept;

// ROMix (section 5) of the 128 r bytes at b in place, with x and t of 32 r
// words each and v of 32 r N words as working memory (N a power of two).
void ro_mix(unsigned char *b, uint64_t r, uint64_t n, uint32_t *x, uint32_t *t, uint32_t *v) noexcept;

}  // namespace kvrl::scrypt
