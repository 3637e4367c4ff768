// Poly1305 (RFC 8439 section 2.5) over processor routines chosen once per
// key from the capability word.
#pragma once

#include <kovrel/crypto.h>
#include <kovrel/poly1305.h>

#include "internal/cpu.h"

#include <cstddef>
#include <cstdint>

extern "C" {

size_t kvrl_poly1305_ctx_size(void);
// key: 32 bytes, r (clamped here) then s.  Calling order: init once per
// message key, update any number of times, final once; final wipes the
// whole context, so a new message needs a new init.
// CT: only the message length leaks; no form branches on or indexes by
// the key, the message or the accumulator.
void kvrl_poly1305_init(POLY1305_CTX *ctx, const unsigned char key[32]);
void kvrl_poly1305_update(POLY1305_CTX *ctx, const unsigned char *in, size_t len);
void kvrl_poly1305_final(POLY1305_CTX *ctx, unsigned char mac[16]);

}  // extern "C"

namespace kvrl {

struct Poly1305Routines {
    poly1305_blocks_f blocks;
    poly1305_emit_f emit;
};

// Sets up state from key bytes 0-15 and installs the routines of the form
// that kvrl::poly1305::form_for picks from the capability word: the
// floating-point form with KOVREL_PPC_FPU, else the integer one.  Returns 1.
int poly1305_init(void *state, const unsigned char key[16], Poly1305Routines *routines);

// The forms.  Their states are not interchangeable.
void poly1305_init_int(void *state, const unsigned char key[16]);
void poly1305_blocks(void *state, const unsigned char *in, size_t len, uint32_t padbit);
void poly1305_emit(void *state, unsigned char mac[16], const uint32_t nonce[4]);
void poly1305_init_fpu(void *state, const unsigned char key[16]);
void poly1305_blocks_fpu(void *state, const unsigned char *in, size_t len, uint32_t padbit);
void poly1305_emit_fpu(void *state, unsigned char mac[16], const uint32_t nonce[4]);

}  // namespace kvrl

namespace kvrl::poly1305 {

struct Form {
    const char *name;
    uint32_t needs;        // KOVREL_PPC_* bits the form needs to run; 0 runs everywhere
    uint32_t chosen_with;  // the bits with which it is the fast choice
    void (*init)(void *state, const unsigned char key[16]);
    poly1305_blocks_f blocks;
    poly1305_emit_f emit;
};

// Every form, in the order of choice; tests and benchmarks loop over this
// table.  A processor whose capability word has the floating-point bit
// takes the floating-point form, any other the integer one.  The
// floating-point form is exact in IEEE double precision on any processor,
// so it runs everywhere (tests run it on the host too).
inline constexpr Form kForms[] = {
    {"fpu", 0, KOVREL_PPC_FPU, poly1305_init_fpu, poly1305_blocks_fpu, poly1305_emit_fpu},
    {"int", 0, 0, poly1305_init_int, poly1305_blocks, poly1305_emit},
};

using kvrl::cpu::runs;

// The form for the processor whose capability word is caps: the first that
// runs and whose chosen_with bits caps has.
constexpr const Form &form_for(uint32_t caps) noexcept {
    for (const Form &f : kForms) {
        if (runs(f, caps) && (f.chosen_with & ~caps) == 0) {
            return f;
        }
    }
    return kForms[0];  // not reached: a form is chosen without any bit (checked below)
}
static_assert(form_for(0).chosen_with == 0 && runs(form_for(0), 0), "a Poly1305 form must serve every processor");

// Initialises ctx like kvrl_poly1305_init but with the given form, so that
// tests and benchmarks run every form on the same inputs.
void init_form(POLY1305_CTX *ctx, const unsigned char key[32], const Form &form);

}  // namespace kvrl::poly1305
