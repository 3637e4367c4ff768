// ChaCha20 keystream (RFC 8439 section 2.3) with a 32-bit block counter.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// XORs len bytes of keystream into in, giving out (in == out allowed).
// key: the 32 key bytes read as eight little-endian words; counter: word 0
// the block counter, words 1-3 the nonce.  Word 0 wraps modulo 2^32 with no
// carry into word 1; the caller advances its own counter by the number of
// whole blocks used and splits calls where it would wrap.  Neither array is
// modified.  The AltiVec form runs when the capability word offers it.
// CT: only len leaks.
void kvrl_chacha20_ctr32(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]);

}  // extern "C"

namespace kvrl {

// The processor forms behind kvrl_chacha20_ctr32, same contract.  Tests
// call each form present and compare them.
void chacha20_ctr32_int(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]);
#if defined(KOVREL_HAVE_ALTIVEC)
void chacha20_ctr32_vmx(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]);
#endif

}  // namespace kvrl
