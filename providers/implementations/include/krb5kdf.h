// The n-fold of RFC 3961 section 5.1, by which the Kerberos key
// derivation stretches or folds its constant to the cipher's block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvrl::kdf {

// out (b bytes) = the n-fold of in (c bytes, c and b nonzero).
void krb5_nfold(const uint8_t *in, size_t c, uint8_t *out, size_t b) noexcept;

}  // namespace kvrl::kdf
