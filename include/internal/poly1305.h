// Poly1305 (RFC 8439 section 2.5) over processor routines chosen once per
// key from the capability word.
#pragma once

#include <kovrel/poly1305.h>

#include <cstddef>
#include <cstdint>

extern "C" {

size_t kvrl_poly1305_ctx_size(void);
// key: 32 bytes, r (clamped here) then s.  Calling order: init once per
// message key, update any number of times, final once; final wipes the
// whole context, so a new message needs a new init.
void kvrl_poly1305_init(POLY1305_CTX *ctx, const unsigned char key[32]);
void kvrl_poly1305_update(POLY1305_CTX *ctx, const unsigned char *in, size_t len);
void kvrl_poly1305_final(POLY1305_CTX *ctx, unsigned char mac[16]);

}  // extern "C"

namespace kvrl {

struct Poly1305Routines {
    poly1305_blocks_f blocks;
    poly1305_emit_f emit;
};

// Sets up state from key bytes 0-15 and installs the routines: the
// floating-point form when the capability word has the floating-point bit,
// else the integer form.  Returns 1.
int poly1305_init(void *state, const unsigned char key[16], Poly1305Routines *routines);

// The two forms.  Their states are not interchangeable.
void poly1305_init_int(void *state, const unsigned char key[16]);
void poly1305_blocks(void *state, const unsigned char *in, size_t len, uint32_t padbit);
void poly1305_emit(void *state, unsigned char mac[16], const uint32_t nonce[4]);
void poly1305_init_fpu(void *state, const unsigned char key[16]);
void poly1305_blocks_fpu(void *state, const unsigned char *in, size_t len, uint32_t padbit);
void poly1305_emit_fpu(void *state, unsigned char mac[16], const uint32_t nonce[4]);

// Initialises ctx like kvrl_poly1305_init but with the named form, so that
// tests run every form on the same inputs.
enum class Poly1305Form { integer, fpu };
void poly1305_init_form(POLY1305_CTX *ctx, const unsigned char key[32], Poly1305Form form);

}  // namespace kvrl
