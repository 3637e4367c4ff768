// The layers of SLH-DSA below its three operations (FIPS 205 sections 5 to
// 8): WOTS+, XMSS, the hypertree and FORS.  Signatures are written in
// place through a cursor into the caller's buffer (which the caller has
// sized), and read through a kvrl::PacketReader, every take checked.  Each
// step answers false when a hash failed or a signature ran short; secret
// intermediate values are wiped before it returns.
#pragma once

#include "internal/packet.h"
#include "internal/slh_dsa.h"

#include <cstddef>
#include <cstdint>

namespace kvrl::slh_dsa {

// What every layer reads of the record and its key.
struct Tree {
    SLH_DSA_HASH_CONTEXT *h;
    const SLH_DSA_HASH_OPS &hash;
    const SLH_DSA_ADDRESS_OPS &adrs;
    size_t n, len;
    uint32_t hp, d, a, k;

    explicit Tree(SLH_DSA_HASH_CONTEXT *hctx) noexcept
        : h(hctx),
          hash(*hctx->key->hash_ops),
          adrs(*hctx->key->address_ops),
          n(static_cast<size_t>(hctx->key->parameter_set->n)),
          len(2 * n + 3),
          hp(static_cast<uint32_t>(hctx->key->parameter_set->hp)),
          d(static_cast<uint32_t>(hctx->key->parameter_set->d)),
          a(static_cast<uint32_t>(hctx->key->parameter_set->a)),
          k(static_cast<uint32_t>(hctx->key->parameter_set->k)) {}
};

// The writer of a signature: n-byte pieces appended at the cursor.
struct SigWriter {
    uint8_t *p;
};

[[nodiscard]] bool xmss_node(const Tree &t, const uint8_t *sk_seed, uint32_t i, uint32_t z, const uint8_t *pk_seed,
                             uint8_t *adrs, uint8_t *out) noexcept;
[[nodiscard]] bool ht_sign(const Tree &t, const uint8_t *msg, const uint8_t *sk_seed, const uint8_t *pk_seed,
                           uint64_t tree_id, uint32_t leaf_id, SigWriter &w) noexcept;
[[nodiscard]] bool ht_verify(const Tree &t, const uint8_t *msg, PacketReader &sig, const uint8_t *pk_seed,
                             uint64_t tree_id, uint32_t leaf_id, const uint8_t *pk_root) noexcept;
[[nodiscard]] bool fors_sign(const Tree &t, const uint8_t *md, const uint8_t *sk_seed, const uint8_t *pk_seed,
                             uint8_t *adrs, SigWriter &w) noexcept;
[[nodiscard]] bool fors_pkFromSig(const Tree &t, PacketReader &sig, const uint8_t *md, const uint8_t *pk_seed,
                                  uint8_t *adrs, uint8_t *out) noexcept;

// The base-16 digits of an n-byte message and its three checksum digits.
void wots_digits(const uint8_t *msg, size_t n, uint8_t *digits) noexcept;
// base_2b (FIPS 205 algorithm 4): count values of b bits, most significant
// bit first.
void base_2b(const uint8_t *in, uint32_t b, uint32_t count, uint32_t *out) noexcept;

}  // namespace kvrl::slh_dsa
