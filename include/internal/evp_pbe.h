// The password-to-key calls of the envelope layer that other modules use
// directly: each fetches its KDF by name and derives through it.
#pragma once

#include <kovrel/evp.h>

#include "internal/mem.h"

#include <cstddef>

// PBKDF2 with HMAC over md: keylen bytes into out.  A null pass is the
// empty password, passlen -1 the text's length; a null salt of length 0 is
// the empty salt.  1, or 0 (with the KDF layer's errors).
int kvrl_pkcs5_pbkdf2_hmac_ex(const char *pass, int passlen, const unsigned char *salt, int saltlen, int iter,
                              const EVP_MD *md, int keylen, unsigned char *out, KVRL_LIB_CTX *libctx,
                              const char *propq);

namespace kvrl::pbe {

// Derived key material of a key generator: N zeroed bytes from the
// library's allocator, wiped before they go back.  (On the heap rather than
// the stack so that the wiping can be seen through the allocator's hooks.)
template <size_t N>
class SecretBlock {
  public:
    SecretBlock() noexcept : p_(static_cast<unsigned char *>(KVRL_ZALLOC(N))) {}
    ~SecretBlock() { KVRL_CLEAR_FREE(p_, N); }
    SecretBlock(const SecretBlock &) = delete;
    SecretBlock &operator=(const SecretBlock &) = delete;
    explicit operator bool() const noexcept { return p_ != nullptr; }
    unsigned char *get() const noexcept { return p_; }

  private:
    unsigned char *p_;
};

}  // namespace kvrl::pbe
