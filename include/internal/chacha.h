// ChaCha20 keystream (RFC 8439 section 2.3) with a 32-bit block counter.
#pragma once

#include <kovrel/crypto.h>

#include "internal/cpu.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// XORs len bytes of keystream into in, giving out (in == out allowed).
// key: the 32 key bytes read as eight little-endian words; counter: word 0
// the block counter, words 1-3 the nonce.  Word 0 wraps modulo 2^32 with no
// carry into word 1; the caller advances its own counter by the number of
// whole blocks used and splits calls where it would wrap.  Neither array is
// modified.  Runs the form that kvrl::chacha::form_for picks from the
// capability word, read on every call.
// CT: only len leaks.
void kvrl_chacha20_ctr32(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]);

}  // extern "C"

namespace kvrl {

// The processor forms behind kvrl_chacha20_ctr32, same contract.
void chacha20_ctr32_int(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]);
#if defined(KOVREL_HAVE_ALTIVEC)
// Only in the PowerPC build; it may run only when the capability word has
// KOVREL_PPC_ALTIVEC.  Below 256 bytes it is the integer form.
void chacha20_ctr32_vmx(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]);
#endif
#if defined(__x86_64__)
// Only in an x86-64 build (the host); it may run only when the capability
// word has KVRL_CAP_HOST_SSSE3.  Up to 64 bytes it is the integer form.
void chacha20_ctr32_ssse3(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8],
                          const uint32_t counter[4]);
#endif

}  // namespace kvrl

namespace kvrl::chacha {

using ctr32_f = void (*)(uint8_t *out, const uint8_t *in, size_t len, const uint32_t key[8], const uint32_t counter[4]);

struct Form {
    const char *name;
    uint32_t needs;  // capability bits the form needs; 0 runs everywhere
    ctr32_f ctr32;
};

// Every form this build has, fastest first; tests and benchmarks loop over
// this table.
inline constexpr Form kForms[] = {
#if defined(KOVREL_HAVE_ALTIVEC)
    {"vmx", KOVREL_PPC_ALTIVEC, chacha20_ctr32_vmx},
#endif
#if defined(__x86_64__)
    {"ssse3", KVRL_CAP_HOST_SSSE3, chacha20_ctr32_ssse3},
#endif
    {"int", 0, chacha20_ctr32_int},
};

using kvrl::cpu::runs;

// The first form that runs on the processor whose capability word is caps.
constexpr const Form &form_for(uint32_t caps) noexcept { return kvrl::cpu::first_that_runs(kForms, caps); }
static_assert(runs(form_for(0), 0), "a ChaCha20 form must run on every processor");

}  // namespace kvrl::chacha
