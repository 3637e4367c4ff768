// The SLH-DSA hash families (FIPS 205 section 11) and both address
// layouts.  Each F, H, T_l and PRF starts from a copy of a state that has
// absorbed PK.seed once per hashing record (for SHA-2 that is one whole
// block, so a call costs the compressions of its own input only), and
// every digest step's result is passed on: a failed hash never turns into
// a signature.
#include "internal/endian.h"
#include "internal/mem.h"
#include "internal/slh_dsa.h"

#include <kovrel/params.h>

#include <cstring>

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
// SHAKE: SHAKE256 for everything, with the full address.

void shake_init(KECCAK1600_CTX &c) {
    kvrl_keccak_init(&c, 0x1f, 256, 0);
    c.meth = *kvrl_keccak_xof_method();
}

struct Shake {
    static constexpr size_t kAddress = kFullAddress;

    static int seed(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, size_t n) {
        shake_init(h->shake_seeded);
        h->seeded = kvrl_sha3_update(&h->shake_seeded, pk_seed, n);
        return h->seeded;
    }
    // SHAKE256(PK.seed || ADRS || a || b, 8n) from the seeded state.
    static int tweak(SLH_DSA_HASH_CONTEXT *h, const uint8_t *adrs, const uint8_t *a, size_t alen, const uint8_t *b,
                     size_t blen, uint8_t *out) {
        KECCAK1600_CTX &w = h->shake_work;
        w = h->shake_seeded;
        return kvrl_sha3_update(&w, adrs, kAddress) && kvrl_sha3_update(&w, a, alen) && kvrl_sha3_update(&w, b, blen) &&
               kvrl_sha3_final(&w, out, static_cast<size_t>(h->key->params->n));
    }
    static int h_msg(SLH_DSA_HASH_CONTEXT *h, const uint8_t *r, const uint8_t *pk_seed, const uint8_t *pk_root,
                     const uint8_t *msg, size_t msg_len, uint8_t *out, size_t) {
        const auto n = static_cast<size_t>(h->key->params->n);
        KECCAK1600_CTX &w = h->shake_work;
        shake_init(w);
        return kvrl_sha3_update(&w, r, n) && kvrl_sha3_update(&w, pk_seed, n) && kvrl_sha3_update(&w, pk_root, n) &&
               kvrl_sha3_update(&w, msg, msg_len) && kvrl_sha3_final(&w, out, static_cast<size_t>(h->key->params->m));
    }
    static int prf_msg(SLH_DSA_HASH_CONTEXT *h, const uint8_t *sk_prf, const uint8_t *opt_rand, const uint8_t *msg,
                       size_t msg_len, uint8_t *out, size_t) {
        const auto n = static_cast<size_t>(h->key->params->n);
        KECCAK1600_CTX &w = h->shake_work;
        shake_init(w);
        const int ok = kvrl_sha3_update(&w, sk_prf, n) && kvrl_sha3_update(&w, opt_rand, n) &&
                       kvrl_sha3_update(&w, msg, msg_len) && kvrl_sha3_final(&w, out, n);
        KOVREL_mem_wipe(&w, sizeof w);
        return ok;
    }
};

// ---------------------------------------------------------------------------
// SHA2: SHA-256 with the compressed address for F and PRF (and for H and
// T_l at category 1), SHA-512 for H and T_l at categories 3 and 5; H_msg by
// MGF1 over the digest, PRF_msg by HMAC.

template <bool Wide>
struct Sha2 {
    static constexpr size_t kAddress = kCompressedAddress;

    static int seed(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, size_t n) {
        static constexpr uint8_t kZeros[KVRL_SHA512_CBLOCK] = {};
        int ok = kvrl_sha256_init(&h->sha256_seeded) && kvrl_sha256_update(&h->sha256_seeded, pk_seed, n) &&
                 kvrl_sha256_update(&h->sha256_seeded, kZeros, KVRL_SHA_CBLOCK - n);
        if (Wide) {
            ok = ok && kvrl_sha512_init(&h->sha512_seeded) && kvrl_sha512_update(&h->sha512_seeded, pk_seed, n) &&
                 kvrl_sha512_update(&h->sha512_seeded, kZeros, KVRL_SHA512_CBLOCK - n);
        }
        h->seeded = ok;
        return ok;
    }
    // Trunc_n(SHA-256(PK.seed || zeros || ADRSc || a || b)).
    static int tweak256(SLH_DSA_HASH_CONTEXT *h, const uint8_t *adrs, const uint8_t *a, size_t alen, const uint8_t *b,
                        size_t blen, uint8_t *out) {
        SHA256_CTX &w = h->sha256_work;
        w = h->sha256_seeded;
        w.out_len = static_cast<uint32_t>(h->key->params->n);
        return kvrl_sha256_update(&w, adrs, kAddress) && kvrl_sha256_update(&w, a, alen) &&
               kvrl_sha256_update(&w, b, blen) && kvrl_sha256_final(out, &w);
    }
    static int tweak512(SLH_DSA_HASH_CONTEXT *h, const uint8_t *adrs, const uint8_t *a, size_t alen, const uint8_t *b,
                        size_t blen, uint8_t *out) {
        SHA512_CTX &w = h->sha512_work;
        w = h->sha512_seeded;
        w.out_len = static_cast<uint32_t>(h->key->params->n);
        return kvrl_sha512_update(&w, adrs, kAddress) && kvrl_sha512_update(&w, a, alen) &&
               kvrl_sha512_update(&w, b, blen) && kvrl_sha512_final(out, &w);
    }
    // F and PRF use SHA-256 in every category; H and T_l the wide digest.
    static int tweak(SLH_DSA_HASH_CONTEXT *h, const uint8_t *adrs, const uint8_t *a, size_t alen, const uint8_t *b,
                     size_t blen, uint8_t *out) {
        return tweak256(h, adrs, a, alen, b, blen, out);
    }
    static int tweak_wide(SLH_DSA_HASH_CONTEXT *h, const uint8_t *adrs, const uint8_t *a, size_t alen, const uint8_t *b,
                          size_t blen, uint8_t *out) {
        return Wide ? tweak512(h, adrs, a, alen, b, blen, out) : tweak256(h, adrs, a, alen, b, blen, out);
    }

    static constexpr size_t kDigest = Wide ? 64 : 32;
    static int digest_parts(const uint8_t *const *parts, const size_t *lens, size_t count, uint8_t *out) {
        int ok;
        if (Wide) {
            Wiped<SHA512_CTX> c;
            ok = kvrl_sha512_init(&c.v);
            for (size_t i = 0; i < count; ++i) {
                ok &= kvrl_sha512_update(&c.v, parts[i], lens[i]);
            }
            ok &= kvrl_sha512_final(out, &c.v);
        } else {
            Wiped<SHA256_CTX> c;
            ok = kvrl_sha256_init(&c.v);
            for (size_t i = 0; i < count; ++i) {
                ok &= kvrl_sha256_update(&c.v, parts[i], lens[i]);
            }
            ok &= kvrl_sha256_final(out, &c.v);
        }
        return ok;
    }
    // MGF1-SHA-X(R || PK.seed || SHA-X(R || PK.seed || PK.root || M), m).
    static int h_msg(SLH_DSA_HASH_CONTEXT *h, const uint8_t *r, const uint8_t *pk_seed, const uint8_t *pk_root,
                     const uint8_t *msg, size_t msg_len, uint8_t *out, size_t) {
        const auto n = static_cast<size_t>(h->key->params->n), m = static_cast<size_t>(h->key->params->m);
        uint8_t seed[2 * KVRL_SLH_DSA_MAX_N + 64 + 4];
        std::memcpy(seed, r, n);
        std::memcpy(seed + n, pk_seed, n);
        const uint8_t *parts[] = {r, pk_seed, pk_root, msg};
        const size_t lens[] = {n, n, n, msg_len};
        int ok = digest_parts(parts, lens, 4, seed + 2 * n);
        const size_t seed_len = 2 * n + kDigest;
        uint8_t block[kDigest];
        for (uint32_t counter = 0, done = 0; done < m; ++counter) {
            store_be32(seed + seed_len, counter);
            const uint8_t *p[] = {seed};
            const size_t l[] = {seed_len + 4};
            ok &= digest_parts(p, l, 1, block);
            const size_t take = m - done < kDigest ? m - done : kDigest;
            std::memcpy(out + done, block, take);
            done += static_cast<uint32_t>(take);
        }
        return ok;
    }
    // Trunc_n(HMAC-SHA-X(SK.prf, opt_rand || M)).
    static int prf_msg(SLH_DSA_HASH_CONTEXT *h, const uint8_t *sk_prf, const uint8_t *opt_rand, const uint8_t *msg,
                       size_t msg_len, uint8_t *out, size_t) {
        const SLH_DSA_KEY &key = *h->key;
        const auto n = static_cast<size_t>(key.params->n);
        if (h->hmac_ctx == nullptr) {
            return 0;
        }
        KVRL_PARAM params[3];
        size_t np = 0;
        if (h->hmac_ready == 0) {
            const EVP_MD *md = key.wide_digest != nullptr ? key.wide_digest : key.digest;
            params[np++] = KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(EVP_MD_get0_name(md)), 0);
            if (key.propq != nullptr) {
                params[np++] = KVRL_PARAM_make_utf8_string("properties", key.propq, 0);
            }
        }
        params[np] = KVRL_PARAM_make_end();
        Wiped<uint8_t[64]> mac;
        size_t got = 0;
        const int ok = EVP_MAC_init(h->hmac_ctx, sk_prf, n, np != 0 ? params : nullptr) == 1 &&
                       EVP_MAC_update(h->hmac_ctx, opt_rand, n) == 1 &&
                       EVP_MAC_update(h->hmac_ctx, msg, msg_len) == 1 &&
                       EVP_MAC_final(h->hmac_ctx, mac.v, &got, sizeof mac.v) == 1 && got >= n;
        if (np != 0 && ok) {
            h->hmac_ready = 1;
        }
        if (ok) {
            std::memcpy(out, mac.v, n);
        }
        return ok ? 1 : 0;
    }
};

// ---------------------------------------------------------------------------
// The tables: one template over the family's tweakable hash.

template <class Fam, bool WideTrees>
struct Ops {
    static int seed_state_init(SLH_DSA_HASH_CONTEXT *h, const uint8_t *pk_seed, size_t n) {
        return Fam::seed(h, pk_seed, n);
    }
    static int state_dup(SLH_DSA_HASH_CONTEXT *dst, const SLH_DSA_HASH_CONTEXT *src) {
        dst->seeded = src->seeded;
        dst->shake_seeded = src->shake_seeded;
        dst->sha256_seeded = src->sha256_seeded;
        dst->sha512_seeded = src->sha512_seeded;
        return 1;
    }
    static int prf(SLH_DSA_HASH_CONTEXT *h, const uint8_t *, const uint8_t *sk_seed, const uint8_t *adrs, uint8_t *out,
                   size_t) {
        return Fam::tweak(h, adrs, sk_seed, static_cast<size_t>(h->key->params->n), nullptr, 0, out);
    }
    static int f(SLH_DSA_HASH_CONTEXT *h, const uint8_t *, const uint8_t *adrs, const uint8_t *in, size_t in_len,
                 uint8_t *out, size_t) {
        return Fam::tweak(h, adrs, in, in_len, nullptr, 0, out);
    }
    static int hh(SLH_DSA_HASH_CONTEXT *h, const uint8_t *, const uint8_t *adrs, const uint8_t *left,
                  const uint8_t *right, uint8_t *out, size_t) {
        const auto n = static_cast<size_t>(h->key->params->n);
        if constexpr (WideTrees) {
            return Fam::tweak_wide(h, adrs, left, n, right, n, out);
        } else {
            return Fam::tweak(h, adrs, left, n, right, n, out);
        }
    }
    static int t_l(SLH_DSA_HASH_CONTEXT *h, const uint8_t *, const uint8_t *adrs, const uint8_t *in, size_t in_len,
                   uint8_t *out, size_t) {
        if constexpr (WideTrees) {
            return Fam::tweak_wide(h, adrs, in, in_len, nullptr, 0, out);
        } else {
            return Fam::tweak(h, adrs, in, in_len, nullptr, 0, out);
        }
    }
    // The len chain ends of one WOTS+ key pair (wots_pkGen without its
    // compression): every chain start from PRF, then 15 steps of F.
    static int chain_ends(SLH_DSA_HASH_CONTEXT *h, const uint8_t *sk_seed, const uint8_t *, uint8_t *adrs, uint8_t *out,
                          size_t) {
        const SLH_DSA_ADDRESS_OPS &a = *h->key->adrs_ops;
        const auto n = static_cast<size_t>(h->key->params->n);
        const size_t len = 2 * n + 3;
        uint8_t sk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
        a.copy(sk_adrs, adrs);
        a.set_type_and_clear(sk_adrs, KVRL_SLH_DSA_WOTS_PRF);
        a.copy_keypair(sk_adrs, adrs);
        Wiped<uint8_t[KVRL_SLH_DSA_MAX_N]> tmp;
        int ok = 1;
        for (size_t i = 0; i < len; ++i) {
            a.set_chain_address(sk_adrs, static_cast<uint32_t>(i));
            ok &= Fam::tweak(h, sk_adrs, sk_seed, n, nullptr, 0, tmp.v);
            a.set_chain_address(adrs, static_cast<uint32_t>(i));
            for (uint32_t j = 0; j < 15; ++j) {
                a.set_hash_address(adrs, j);
                ok &= Fam::tweak(h, adrs, tmp.v, n, nullptr, 0, tmp.v);
            }
            std::memcpy(out + i * n, tmp.v, n);
        }
        return ok;
    }

    static constexpr SLH_DSA_HASH_OPS kTable = {seed_state_init, state_dup, Fam::h_msg, prf, Fam::prf_msg, f, hh, t_l,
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
         key->hash_ops->seed_state_init(h, key->public_part, static_cast<size_t>(key->params->n)) != 1) ||
        (key->hmac != nullptr && (h->hmac_ctx = EVP_MAC_CTX_new(key->hmac)) == nullptr)) {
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
    EVP_MAC_CTX_free(h->hmac_ctx);
    KVRL_CLEAR_FREE(h, sizeof *h);  // the working states have absorbed SK.seed
}

}  // extern "C"
