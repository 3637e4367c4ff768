// The password-to-key calls of the envelope layer that other modules use
// directly: each fetches its KDF by name and derives through it.
#pragma once

#include <kovrel/evp.h>

#include <cstddef>

// PBKDF2 with HMAC over md: keylen bytes into out.  A null pass is the
// empty password, passlen -1 the text's length; a null salt of length 0 is
// the empty salt.  1, or 0 (with the KDF layer's errors).
int kvrl_pkcs5_pbkdf2_hmac_ex(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
                              const EVP_MD *md, int keylen, unsigned char *out, KVRL_LIB_CTX *libctx,
                              const char *propq);
