// The layers of SLH-DSA below its three operations (FIPS 205 sections 5 to
// 8): WOTS+, XMSS, the hypertree and FORS, under the standard's names.
// Every one takes the hashing record first (all hashing goes through its
// key's hash table, every address change through the address table) and
// answers 1, or 0 when a hash failed, a signature ran short or a writer
// had no room.  Signatures are appended through the caller's packet writer
// (sized to the signature) and read back through a byte cursor, every take
// checked; public values go to caller buffers of the given capacity (n
// bytes are written).  Secret intermediate values are wiped before every
// return.
#pragma once

#include "internal/packet.h"
#include "internal/slh_dsa.h"

#include <cstddef>
#include <cstdint>

namespace kvrl::slh_dsa {

int chain(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *x, uint32_t i, uint32_t s, const uint8_t *pk_seed, uint8_t *adrs,
          KVRL_PKT_WRITER *wpkt) noexcept;
int wots_pkGen(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, const uint8_t *pk_seed, uint8_t *adrs, uint8_t *out,
               size_t out_len) noexcept;
int wots_sign(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, const uint8_t *sk_seed, const uint8_t *pk_seed,
              uint8_t *adrs, KVRL_PKT_WRITER *wpkt) noexcept;
int wots_pkFromSig(SLH_DSA_HASH_CONTEXT *hctx, PacketReader *sig, const uint8_t *msg, const uint8_t *pk_seed,
                   uint8_t *adrs, uint8_t *out, size_t out_len) noexcept;
int xmss_node(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, uint32_t i, uint32_t z, const uint8_t *pk_seed,
              uint8_t *adrs, uint8_t *out, size_t out_len) noexcept;
int xmss_sign(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, const uint8_t *sk_seed, uint32_t leaf_id,
              const uint8_t *pk_seed, uint8_t *adrs, KVRL_PKT_WRITER *wpkt) noexcept;
int xmss_pkFromSig(SLH_DSA_HASH_CONTEXT *hctx, uint32_t leaf_id, PacketReader *sig, const uint8_t *msg,
                   const uint8_t *pk_seed, uint8_t *adrs, uint8_t *out, size_t out_len) noexcept;
int ht_sign(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, const uint8_t *sk_seed, const uint8_t *pk_seed,
            uint64_t tree_id, uint32_t leaf_id, KVRL_PKT_WRITER *wpkt) noexcept;
int ht_verify(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, PacketReader *sig, const uint8_t *pk_seed,
              uint64_t tree_id, uint32_t leaf_id, const uint8_t *pk_root) noexcept;
int fors_skGen(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, const uint8_t *pk_seed, const uint8_t *adrs,
               uint32_t idx, uint8_t *out, size_t out_len) noexcept;
int fors_node(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, uint32_t i, uint32_t z, const uint8_t *pk_seed,
              uint8_t *adrs, uint8_t *out, size_t out_len) noexcept;
int fors_sign(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *md, const uint8_t *sk_seed, const uint8_t *pk_seed,
              uint8_t *adrs, KVRL_PKT_WRITER *wpkt) noexcept;
int fors_pkFromSig(SLH_DSA_HASH_CONTEXT *hctx, PacketReader *sig, const uint8_t *md, const uint8_t *pk_seed,
                   uint8_t *adrs, uint8_t *out, size_t out_len) noexcept;

}  // namespace kvrl::slh_dsa
