// The SLH-DSA hash families (FIPS 205 section 11) and both address
// layouts.  Each F, PRF (and, with SHA-256, H and T_l) starts from a copy
// of a state that has absorbed PK.seed once per hashing record (for SHA-256
// that is one whole block, so a call costs the compressions of its own
// input only); the SHA-512 H and T_l of categories 3 and 5 hash their
// first block afresh.  The raw digest steps cannot fail, so F, H, T_l and
// PRF answer 1; H_msg, PRF_msg and the state set-up report failures.
#include "internal/endian.h"
#include "internal/mem.h"
#include "internal/rsa.h"
#include "internal/slh_dsa.h"

#include <kovrel/params.h>

#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace kvrl::slh_dsa {
namespace {

constexpr size_t kFullAddress = 32;
constexpr size_t kCompressedAddress = 22;

// ---------------------------------------------------------------------------
// Addresses.  Full layout: layer 0-3, tree 4-15 (bytes 4-7 always zero),
// type 16-19, key pair 20-23, chain/height 24-27, hash/index 28-31.
// Compressed: layer 0, tree 1-8, type 9, key pair 10-13, chain/height
// 14-17, hash/index 18-21.

template <size_t Layer, size_t Tree, size_t Type, size_t KeyPair, size_t Chain, size_t Hash, size_t Size>
struct Layout {
    static void set_layer(uint8_t *a, uint32_t v) {
        if constexpr (Size == kFullAddress) {
            store_be32(a + Layer, v);
        } else {
            a[Layer] = static_cast<uint8_t>(v);
        }
    }
    static void set_tree(uint8_t *a, uint64_t v) {
        store_be32(a + Tree, static_cast<uint32_t>(v >> 32));
        store_be32(a + Tree + 4, static_cast<uint32_t>(v));
    }
    static void set_type_and_clear(uint8_t *a, uint32_t v) {
        if constexpr (Size == kFullAddress) {
            store_be32(a + Type, v);
            std::memset(a + Type + 4, 0, Size - Type - 4);
        } else {
            a[Type] = static_cast<uint8_t>(v);
            std::memset(a + Type + 1, 0, Size - Type - 1);
        }
    }
    static void set_keypair(uint8_t *a, uint32_t v) { store_be32(a + KeyPair, v); }
    static void copy_keypair(uint8_t *dst, const uint8_t *src) { std::memcpy(dst + KeyPair, src + KeyPair, 4); }
    static void set_chain(uint8_t *a, uint32_t v) { store_be32(a + Chain, v); }
    static void set_hash(uint8_t *a, uint32_t v) { store_be32(a + Hash, v); }
    static void zero(uint8_t *a) { std::memset(a, 0, Size); }
    static void copy(uint8_t *dst, const uint8_t *src) { std::memcpy(dst, src, Size); }

    static constexpr SLH_DSA_ADDRESS_OPS kOps = {set_layer, set_tree,  set_type_and_clear, set_keypair, copy_keypair,
                                                 set_chain, set_chain, set_hash,           set_hash,    zero,
                                                 copy};
};

// The full layout's tree field is 12 bytes; its top four stay zero.
using FullLayout = Layout<0, 8, 16, 20, 24, 28, kFullAddress>;
using CompressedLayout = Layout<0, 1, 9, 10, 14, 18, kCompressedAddress>;

// ---------------------------------------------------------------------------
// The record's states, owned blocks of state_bytes and scratch_bytes.

void release_states(SLH_DSA_HASH_CONTEXT *h) noexcept {
    CRYPTO_mem_wipe_release(h->message_state, h->state_bytes, __FILE__, __LINE__);
    CRYPTO_mem_wipe_release(h->seeded_state, h->state_bytes, __FILE__, __LINE__);
    CRYPTO_mem_wipe_release(h->scratch_state, h->scratch_bytes, __FILE__, __LINE__);
    h->message_state = nullptr;
    h->seeded_state = h->scratch_state = nullptr;
}

void *copy_state(const void *src, size_t bytes) noexcept {
    void *dst = KVRL_MALLOC(bytes);
    if (dst != nullptr) {
        std::memcpy(dst, src, bytes);
    }
    return dst;
}

// The raw steps of the two SHA-2 digests H_msg runs on.
struct Sha256Steps {
    using Ctx = SHA256_CTX;
    static constexpr auto init = kvrl_sha256_init;
    static constexpr auto update = kvrl_sha256_update;
    static constexpr auto final = kvrl_sha256_final;
};
struct Sha512Steps {
    using Ctx = SHA512_CTX;
    static constexpr auto init = kvrl_sha512_init;
    static constexpr auto update = kvrl_sha512_update;
    static constexpr auto final = kvrl_sha512_final;
};

// The duplicate's copy of the seeded state and state_bytes, and without a
// seeded state no scratch state (size 0); else a scratch state of its own
// (its content is not copied).  1, or 0 when an allocation fails.
int dup_seeded(SLH_DSA_HASH_CONTEXT *dst, const SLH_DSA_HASH_CONTEXT *src, size_t state, size_t scratch) noexcept {
    if (src->seeded_state != nullptr && (dst->seeded_state = copy_state(src->seeded_state, state)) == nullptr) {
        return 0;
    }
    dst->state_bytes = src->state_bytes;
    if (dst->seeded_state == nullptr) {
        return 1;
    }
    if ((dst->scratch_state = KVRL_MALLOC(scratch)) == nullptr) {
        return 0;
    }
    dst->scratch_bytes = scratch;
    return 1;
}

// ---------------------------------------------------------------------------
// SHAKE: SHAKE256 for everything, with the full address.

struct Shake {
    static constexpr size_t kAddress = kFullAddress;
    static constexpr size_t kState = sizeof(KECCAK1600_CTX);

    static int seed(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, size_t n) {
        KECCAK1600_CTX *fresh = kvrl_shake256_new();
        auto *seeded = fresh != nullptr ? static_cast<KECCAK1600_CTX *>(copy_state(fresh, kState)) : nullptr;
        void *scratch = seeded != nullptr ? KVRL_MALLOC(kState) : nullptr;
        if (scratch == nullptr) {
            CRYPTO_mem_wipe_release(fresh, kState, __FILE__, __LINE__);
            CRYPTO_mem_wipe_release(seeded, kState, __FILE__, __LINE__);
            return 0;
        }
        kvrl_sha3_update(seeded, pk_seed, n);
        h->message_state = fresh;
        h->seeded_state = seeded;
        h->scratch_state = scratch;
        h->state_bytes = h->scratch_bytes = kState;
        return 1;
    }
    static int dup(SLH_DSA_HASH_CONTEXT *dst, const SLH_DSA_HASH_CONTEXT *src) {
        if (src->message_state != nullptr &&
            (dst->message_state = static_cast<KECCAK1600_CTX *>(copy_state(src->message_state, kState))) == nullptr) {
            return 0;
        }
        if (dup_seeded(dst, src, kState, kState) == 1) {
            return 1;
        }
        if (dst->seeded_state == nullptr) {
            CRYPTO_mem_wipe_release(dst->message_state, kState, __FILE__, __LINE__);
            dst->message_state = nullptr;
        }
        return 0;
    }
    // SHAKE256(PK.seed || ADRS || a || b, 8n) from the seeded state.
    static int tweak(SLH_DSA_HASH_CONTEXT *h, const uint8_t *adrs, const uint8_t *a, size_t alen, const uint8_t *b,
                     size_t blen, uint8_t *out) {
        auto *w = static_cast<KECCAK1600_CTX *>(h->scratch_state);
        std::memcpy(w, h->seeded_state, kState);
        kvrl_sha3_update(w, adrs, kAddress);
        kvrl_sha3_update(w, a, alen);
        kvrl_sha3_update(w, b, blen);
        kvrl_sha3_final(w, out, static_cast<size_t>(h->key->parameter_set->n));
        return 1;
    }
    // SHAKE256 over the n-byte parts and the message on the message state,
    // reset first.
    static void message_hash(SLH_DSA_HASH_CONTEXT *h, std::initializer_list<const uint8_t *> parts, const uint8_t *msg,
                             size_t msg_len, uint8_t *out, size_t out_len) {
        const auto n = static_cast<size_t>(h->key->parameter_set->n);
        KECCAK1600_CTX *w = h->message_state;
        kvrl_sha3_reset(w);
        for (const uint8_t *part : parts) {
            kvrl_sha3_update(w, part, n);
        }
        kvrl_sha3_update(w, msg, msg_len);
        kvrl_sha3_final(w, out, out_len);
    }
    static int h_msg(SLH_DSA_HASH_CONTEXT *h, const uint8_t *r, const uint8_t *pk_seed, const uint8_t *pk_root,
                     const uint8_t *msg, size_t msg_len, uint8_t *out, size_t) {
        message_hash(h, {r, pk_seed, pk_root}, msg, msg_len, out, static_cast<size_t>(h->key->parameter_set->m));
        return 1;
    }
    static int prf_msg(SLH_DSA_HASH_CONTEXT *h, const uint8_t *sk_prf, const uint8_t *opt_rand, const uint8_t *msg,
                       size_t msg_len, KVRL_PKT_WRITER *pkt) {
        const auto n = static_cast<size_t>(h->key->parameter_set->n);
        Wiped<uint8_t[KVRL_SLH_DSA_MAX_N]> r;
        message_hash(h, {sk_prf, opt_rand}, msg, msg_len, r.v, n);
        return kvrl_pkt_writer_put_data(pkt, r.v, n);
    }
};

// ---------------------------------------------------------------------------
// SHA2: SHA-256 with the compressed address for F and PRF (and for H and
// T_l at category 1), SHA-512 for H and T_l at categories 3 and 5; H_msg by
// MGF1 over the digest, PRF_msg by HMAC.

template <bool Wide>
struct Sha2 {
    static constexpr size_t kAddress = kCompressedAddress;
    static constexpr size_t kState = sizeof(SHA256_CTX);
    static constexpr size_t kScratch = sizeof(SHA512_CTX);  // holds either
    static_assert(sizeof(SHA512_CTX) >= sizeof(SHA256_CTX));

    static int seed(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, size_t n) {
        static constexpr uint8_t kZeros[KVRL_SHA_CBLOCK] = {};
        auto *seeded = static_cast<SHA256_CTX *>(KVRL_ZALLOC(kState));
        void *scratch = seeded != nullptr ? KVRL_MALLOC(kScratch) : nullptr;
        if (scratch == nullptr) {
            KVRL_FREE(seeded);
            return 0;
        }
        kvrl_sha256_init(seeded);
        kvrl_sha256_update(seeded, pk_seed, n);
        kvrl_sha256_update(seeded, kZeros, KVRL_SHA_CBLOCK - n);
        h->seeded_state = seeded;
        h->scratch_state = scratch;
        h->state_bytes = kState;
        h->scratch_bytes = kScratch;
        return 1;
    }
    static int dup(SLH_DSA_HASH_CONTEXT *dst, const SLH_DSA_HASH_CONTEXT *src) {
        return dup_seeded(dst, src, kState, kScratch);
    }
    // Trunc_n(SHA-256(PK.seed || zeros || ADRSc || a || b)) from the seeded
    // state.
    static int tweak(SLH_DSA_HASH_CONTEXT *h, const uint8_t *adrs, const uint8_t *a, size_t alen, const uint8_t *b,
                     size_t blen, uint8_t *out) {
        auto *w = static_cast<SHA256_CTX *>(h->scratch_state);
        std::memcpy(w, h->seeded_state, kState);
        w->out_len = static_cast<uint32_t>(h->key->parameter_set->n);
        kvrl_sha256_update(w, adrs, kAddress);
        kvrl_sha256_update(w, a, alen);
        kvrl_sha256_update(w, b, blen);
        kvrl_sha256_final(out, w);
        return 1;
    }
    // Trunc_n(SHA-512(PK.seed || zeros || ADRSc || a || b)) on a fresh state.
    static int tweak512(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, const uint8_t *adrs, const uint8_t *a,
                        size_t alen, const uint8_t *b, size_t blen, uint8_t *out) {
        static constexpr uint8_t kZeros[KVRL_SHA512_CBLOCK] = {};
        const auto n = static_cast<size_t>(h->key->parameter_set->n);
        auto *w = static_cast<SHA512_CTX *>(h->scratch_state);
        kvrl_sha512_init(w);
        kvrl_sha512_update(w, pk_seed, n);
        kvrl_sha512_update(w, kZeros, KVRL_SHA512_CBLOCK - n);
        kvrl_sha512_update(w, adrs, kAddress);
        kvrl_sha512_update(w, a, alen);
        kvrl_sha512_update(w, b, blen);
        w->out_len = static_cast<uint32_t>(n);
        kvrl_sha512_final(out, w);
        return 1;
    }
    // H and T_l: SHA-256 from the seeded state at category 1, SHA-512 above.
    static int tweak_wide(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, const uint8_t *adrs, const uint8_t *a,
                          size_t alen, const uint8_t *b, size_t blen, uint8_t *out) {
        return Wide ? tweak512(h, pk_seed, adrs, a, alen, b, blen, out) : tweak(h, adrs, a, alen, b, blen, out);
    }

    static constexpr size_t kDigest = Wide ? 64 : 32;
    // MGF1-SHA-X(R || PK.seed || SHA-X(R || PK.seed || PK.root || M), m).
    static int h_msg(SLH_DSA_HASH_CONTEXT *h, const uint8_t *r, const uint8_t *pk_seed, const uint8_t *pk_root,
                     const uint8_t *msg, size_t msg_len, uint8_t *out, size_t) {
        const SLH_DSA_KEY &key = *h->key;
        const auto n = static_cast<size_t>(key.parameter_set->n), m = static_cast<size_t>(key.parameter_set->m);
        uint8_t seed[2 * KVRL_SLH_DSA_MAX_N + kDigest];
        std::memcpy(seed, r, n);
        std::memcpy(seed + n, pk_seed, n);
        using D = std::conditional_t<Wide, Sha512Steps, Sha256Steps>;
        auto *w = static_cast<typename D::Ctx *>(h->scratch_state);
        D::init(w);
        for (const uint8_t *part : {r, pk_seed, pk_root}) {
            D::update(w, part, n);
        }
        D::update(w, msg, msg_len);
        const int finished = D::final(seed + 2 * n, w);
        const EVP_MD *md = Wide ? key.wide_digest : key.digest;
        const int ok = finished == 1 && kvrl_rsa_mgf1_expand(out, static_cast<long>(m), seed,
                                                             static_cast<long>(2 * n + kDigest), md) == 0;
        KOVREL_mem_wipe(seed, sizeof seed);
        return ok ? 1 : 0;
    }
    // Trunc_n(HMAC-SHA-X(SK.prf, opt_rand || M)).
    static int prf_msg(SLH_DSA_HASH_CONTEXT *h, const uint8_t *sk_prf, const uint8_t *opt_rand, const uint8_t *msg,
                       size_t msg_len, KVRL_PKT_WRITER *pkt) {
        const SLH_DSA_KEY &key = *h->key;
        const auto n = static_cast<size_t>(key.parameter_set->n);
        Wiped<uint8_t[64]> mac;
        if (h->hmac_ctx == nullptr) {
            return 0;
        }
        KVRL_PARAM params[3];
        const KVRL_PARAM *given = nullptr;
        if (h->hmac_ready == 0) {
            size_t np = 0;
            const EVP_MD *md = key.wide_digest != nullptr ? key.wide_digest : key.digest;
            params[np++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
            if (key.property_query != nullptr) {
                params[np++] = KVRL_PARAM_make_utf8_string("properties", key.property_query, 0);
            }
            params[np] = KVRL_PARAM_make_end();
            given = params;
            h->hmac_ready = 1;
        }
        size_t got = 0;
        const bool ok =
            EVP_MAC_init(h->hmac_ctx, sk_prf, n, given) == 1 && EVP_MAC_update(h->hmac_ctx, opt_rand, n) == 1 &&
            EVP_MAC_update(h->hmac_ctx, msg, msg_len) == 1 &&
            EVP_MAC_final(h->hmac_ctx, mac.v, &got, sizeof mac.v) == 1 && kvrl_pkt_writer_put_data(pkt, mac.v, n) == 1;
        return ok ? 1 : 0;
    }
};

// ---------------------------------------------------------------------------
// The tables: one template over the family's tweakable hash.

template <class Fam, bool WideTrees>
struct Ops {
    // A record seeded before (its key given a new PK.seed) lets its old
    // states go first rather than lose them.
    static int seed_state_init(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, size_t n) {
        release_states(h);
        return Fam::seed(h, pk_seed, n);
    }
    static int state_dup(SLH_DSA_HASH_CONTEXT *dst, const SLH_DSA_HASH_CONTEXT *src) { return Fam::dup(dst, src); }
    static int prf(SLH_DSA_HASH_CONTEXT *h, const uint8_t *, const uint8_t *sk_seed, const uint8_t *adrs, uint8_t *out,
                   size_t) {
        return Fam::tweak(h, adrs, sk_seed, static_cast<size_t>(h->key->parameter_set->n), nullptr, 0, out);
    }
    static int f(SLH_DSA_HASH_CONTEXT *h, const uint8_t *, const uint8_t *adrs, const uint8_t *in, size_t in_len,
                 uint8_t *out, size_t) {
        return Fam::tweak(h, adrs, in, in_len, nullptr, 0, out);
    }
    static int hh(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, const uint8_t *adrs, const uint8_t *left,
                  const uint8_t *right, uint8_t *out, size_t) {
        const auto n = static_cast<size_t>(h->key->parameter_set->n);
        if constexpr (WideTrees) {
            return Fam::tweak_wide(h, pk_seed, adrs, left, n, right, n, out);
        } else {
            return Fam::tweak(h, adrs, left, n, right, n, out);
        }
    }
    static int t_l(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, const uint8_t *adrs, const uint8_t *in,
                   size_t in_len, uint8_t *out, size_t) {
        if constexpr (WideTrees) {
            return Fam::tweak_wide(h, pk_seed, adrs, in, in_len, nullptr, 0, out);
        } else {
            return Fam::tweak(h, adrs, in, in_len, nullptr, 0, out);
        }
    }
    // The len chain ends of one WOTS+ key pair (wots_pkGen without its
    // compression): every chain start from PRF, then 15 steps of F.
    static int chain_ends(SLH_DSA_HASH_CONTEXT *h, const uint8_t *sk_seed, const uint8_t *, uint8_t *adrs, uint8_t *out,
                          size_t) {
        const SLH_DSA_ADDRESS_OPS &a = *h->key->address_ops;
        const auto n = static_cast<size_t>(h->key->parameter_set->n);
        const size_t len = 2 * n + 3;
        uint8_t sk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
        a.copyAll(sk_adrs, adrs);
        a.setTypeAndClear(sk_adrs, KVRL_SLH_DSA_WOTS_PRF);
        a.takeKeyPairAddress(sk_adrs, adrs);
        Wiped<uint8_t[KVRL_SLH_DSA_MAX_N]> tmp;
        for (size_t i = 0; i < len; ++i) {
            a.setChainAddress(sk_adrs, static_cast<uint32_t>(i));
            Fam::tweak(h, sk_adrs, sk_seed, n, nullptr, 0, tmp.v);
            a.setChainAddress(adrs, static_cast<uint32_t>(i));
            for (uint32_t j = 0; j < 15; ++j) {
                a.setHashAddress(adrs, j);
                Fam::tweak(h, adrs, tmp.v, n, nullptr, 0, tmp.v);
            }
            std::memcpy(out + i * n, tmp.v, n);
        }
        return 1;
    }

    // The SHAKE T_l is F itself: one operation over an input of any length.
    static constexpr SLH_DSA_HASH_OPS kTable = {
        seed_state_init, state_dup, Fam::h_msg, prf, Fam::prf_msg, f, hh, std::is_same_v<Fam, Shake> ? f : t_l,
        chain_ends};
};

}  // namespace
}  // namespace kvrl::slh_dsa

namespace sd = kvrl::slh_dsa;

extern "C" {

const SLH_DSA_HASH_OPS *kvrl_slh_dsa_hash_ops(int family, int category) {
    if (family == 1) {
        return &sd::Ops<sd::Shake, false>::kTable;
    }
    return category == 1 ? &sd::Ops<sd::Sha2<false>, false>::kTable : &sd::Ops<sd::Sha2<true>, true>::kTable;
}

const SLH_DSA_ADDRESS_OPS *kvrl_slh_dsa_address_ops(int family) {
    return family == 1 ? &sd::FullLayout::kOps : &sd::CompressedLayout::kOps;
}

SLH_DSA_HASH_CONTEXT *kvrl_slh_dsa_hash_ctx_create(const SLH_DSA_KEY *key) {
    auto *h = static_cast<SLH_DSA_HASH_CONTEXT *>(KVRL_ZALLOC(sizeof(SLH_DSA_HASH_CONTEXT)));
    if (h == nullptr) {
        return nullptr;
    }
    h->key = key;
    if ((key->public_part != nullptr &&
         key->hash_ops->seed_state_init(h, key->public_part, static_cast<size_t>(key->parameter_set->n)) != 1) ||
        (key->hmac_method != nullptr && (h->hmac_ctx = EVP_MAC_CTX_new(key->hmac_method)) == nullptr)) {
        kvrl_slh_dsa_hash_ctx_release(h);
        return nullptr;
    }
    return h;
}

SLH_DSA_HASH_CONTEXT *kvrl_slh_dsa_hash_ctx_duplicate(const SLH_DSA_HASH_CONTEXT *src) {
    auto *h = static_cast<SLH_DSA_HASH_CONTEXT *>(KVRL_ZALLOC(sizeof(SLH_DSA_HASH_CONTEXT)));
    if (h == nullptr) {
        return nullptr;
    }
    h->key = src->key;
    h->hmac_ready = src->hmac_ready;
    if (src->key->hash_ops->state_dup(h, src) != 1 ||
        (src->hmac_ctx != nullptr && (h->hmac_ctx = EVP_MAC_CTX_dup(src->hmac_ctx)) == nullptr)) {
        kvrl_slh_dsa_hash_ctx_release(h);
        return nullptr;
    }
    return h;
}

void kvrl_slh_dsa_hash_ctx_release(SLH_DSA_HASH_CONTEXT *h) {
    if (h == nullptr) {
        return;
    }
    sd::release_states(h);  // the working states have absorbed SK.seed
    EVP_MAC_CTX_free(h->hmac_ctx);
    KVRL_FREE(h);
}

}  // extern "C"
