// RC4 stream cipher.
#pragma once

#include <kovrel/rc4.h>

#include <cstddef>

extern "C" {

// Initialises the state from len key bytes, used cyclically.  A length of
// 0 leaves the state as it was (callers pass at least one key byte).
void kvrl_rc4_set_key(RC4_KEY *key, int len, const unsigned char *data);
// XORs len bytes of keystream into in, giving out (in == out allowed); the
// state carries the stream over to the next call.
void kvrl_rc4(RC4_KEY *key, size_t len, const unsigned char *in, unsigned char *out);
const char *kvrl_rc4_options(void);

}  // extern "C"
