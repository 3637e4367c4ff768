// The legacy cipher and digest descriptors: constant records made from
// crypto/evp/legacy_names.txt by tools/gen_legacy_names.py, with the rows
// that put them into the legacy name registry (from which the name map
// learns its start-up names).
#pragma once

#include "internal/evp.h"

#include <span>

struct KVRL_NAMEMAP;

namespace kvrl::evp::legacy {

// Every member a descriptor does not name is zero (no name, no provider,
// no operations).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// A cipher descriptor: NID, sizes and flags, origin static.
constexpr EVP_CIPHER cipher(int32_t nid, int32_t block, int32_t key, int32_t iv, uint32_t flags) {
    return EVP_CIPHER{.nid = nid,
                      .block_size = block,
                      .key_len = key,
                      .iv_len = iv,
                      .flags = flags,
                      .origin = KVRL_EVP_ORIGIN_STATIC};
}

// A digest descriptor: NID, signature NID, sizes and flags, origin static.
constexpr EVP_MD digest(int32_t nid, int32_t pkey_type, int32_t size, int32_t block, uint32_t flags) {
    return EVP_MD{.type = nid,
                  .pkey_type = pkey_type,
                  .md_size = size,
                  .flags = flags,
                  .origin = KVRL_EVP_ORIGIN_STATIC,
                  .block_size = block};
}

#pragma GCC diagnostic pop

// A further name of the registry: for the row's own short name (target
// null) or for another registered name.
struct Alias {
    const char *name;
    const char *target;
};

// A row of the registration order: a descriptor and its aliases, or (null
// descriptor) aliases of names registered by earlier rows.
template <class T>
struct Registration {
    const T *descriptor;
    std::span<const Alias> aliases;
};

// The registration rows in their order.
std::span<const Registration<EVP_CIPHER>> ciphers();
std::span<const Registration<EVP_MD>> digests();

}  // namespace kvrl::evp::legacy
