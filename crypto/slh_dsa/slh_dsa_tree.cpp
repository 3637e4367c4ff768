// WOTS+ (FIPS 205 section 5), XMSS (6), the hypertree (7) and FORS (8).
// Tree nodes are computed by plain recursion: a node of height z costs 2^z
// leaves, and an authentication path of height h' one tree's leaves less
// one.  Addresses are the caller's unless a step needs a second one, which
// it copies.
#include "slh_dsa_local.h"

#include "internal/ct.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::slh_dsa {
namespace {

using Node = Wiped<uint8_t[KVRL_SLH_DSA_MAX_N]>;

// chain (algorithm 5): s steps of F from step i, in place in out (which may
// be x).
[[nodiscard]] bool chain(const Tree &t, const uint8_t *x, uint32_t i, uint32_t s, const uint8_t *pk_seed, uint8_t *adrs,
                         uint8_t *out) noexcept {
    if (out != x) {
        std::memcpy(out, x, t.n);
    }
    bool ok = true;
    for (uint32_t j = i; j < i + s; ++j) {
        t.adrs.setHashAddress(adrs, j);
        ok = ok && t.hash.F(t.h, pk_seed, adrs, out, t.n, out, t.n) == 1;
    }
    return ok;
}

// The WOTS+ public key from its len chain ends: T_len under a WOTS_PK
// address of the same key pair.
[[nodiscard]] bool compress_ends(const Tree &t, const uint8_t *ends, const uint8_t *pk_seed, const uint8_t *adrs,
                                 uint8_t *out) noexcept {
    uint8_t pk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    t.adrs.copyAll(pk_adrs, adrs);
    t.adrs.setTypeAndClear(pk_adrs, KVRL_SLH_DSA_WOTS_PK);
    t.adrs.takeKeyPairAddress(pk_adrs, adrs);
    return t.hash.T_l(t.h, pk_seed, pk_adrs, ends, t.len * t.n, out, t.n) == 1;
}

// wots_pkGen (algorithm 6).
[[nodiscard]] bool wots_pkGen(const Tree &t, const uint8_t *sk_seed, const uint8_t *pk_seed, uint8_t *adrs,
                              uint8_t *out) noexcept {
    Wiped<uint8_t[KVRL_SLH_DSA_MAX_LEN * KVRL_SLH_DSA_MAX_N]> ends;
    return t.hash.wots_chain_ends(t.h, sk_seed, pk_seed, adrs, ends.v, t.len * t.n) == 1 &&
           compress_ends(t, ends.v, pk_seed, adrs, out);
}

// wots_sign (algorithm 7): chain i of the signature is digit i steps from
// its secret start.
[[nodiscard]] bool wots_sign(const Tree &t, const uint8_t *msg, const uint8_t *sk_seed, const uint8_t *pk_seed,
                             uint8_t *adrs, SigWriter &w) noexcept {
    Wiped<uint8_t[KVRL_SLH_DSA_MAX_LEN]> digits;
    wots_digits(msg, t.n, digits.v);
    uint8_t sk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    t.adrs.copyAll(sk_adrs, adrs);
    t.adrs.setTypeAndClear(sk_adrs, KVRL_SLH_DSA_WOTS_PRF);
    t.adrs.takeKeyPairAddress(sk_adrs, adrs);
    Node sk;
    for (size_t i = 0; i < t.len; ++i) {
        t.adrs.setChainAddress(sk_adrs, static_cast<uint32_t>(i));
        if (t.hash.PRF(t.h, pk_seed, sk_seed, sk_adrs, sk.v, t.n) != 1) {
            return false;
        }
        t.adrs.setChainAddress(adrs, static_cast<uint32_t>(i));
        if (!chain(t, sk.v, 0, digits.v[i], pk_seed, adrs, w.p)) {
            return false;
        }
        w.p += t.n;
    }
    return true;
}

// wots_pkFromSig (algorithm 8): the remaining 15 - digit steps of each chain.
[[nodiscard]] bool wots_pkFromSig(const Tree &t, PacketReader &sig, const uint8_t *msg, const uint8_t *pk_seed,
                                  uint8_t *adrs, uint8_t *out) noexcept {
    uint8_t digits[KVRL_SLH_DSA_MAX_LEN];
    wots_digits(msg, t.n, digits);
    uint8_t ends[KVRL_SLH_DSA_MAX_LEN * KVRL_SLH_DSA_MAX_N];
    for (size_t i = 0; i < t.len; ++i) {
        std::span<const uint8_t> piece;
        t.adrs.setChainAddress(adrs, static_cast<uint32_t>(i));
        if (!sig.get_bytes(t.n, piece) ||
            !chain(t, piece.data(), digits[i], 15u - digits[i], pk_seed, adrs, ends + i * t.n)) {
            return false;
        }
    }
    return compress_ends(t, ends, pk_seed, adrs, out);
}

// xmss_sign (algorithm 10): the WOTS+ signature, then the authentication
// path.
[[nodiscard]] bool xmss_sign(const Tree &t, const uint8_t *msg, const uint8_t *sk_seed, uint32_t idx,
                             const uint8_t *pk_seed, uint8_t *adrs, SigWriter &w) noexcept {
    uint8_t saved[KVRL_SLH_DSA_ADDRESS_BYTES];
    t.adrs.copyAll(saved, adrs);
    t.adrs.setTypeAndClear(adrs, KVRL_SLH_DSA_WOTS_HASH);
    t.adrs.setKeyPairAddress(adrs, idx);
    if (!wots_sign(t, msg, sk_seed, pk_seed, adrs, w)) {
        return false;
    }
    t.adrs.copyAll(adrs, saved);
    for (uint32_t j = 0; j < t.hp; ++j) {
        if (!xmss_node(t, sk_seed, (idx >> j) ^ 1u, j, pk_seed, adrs, w.p)) {
            return false;
        }
        w.p += t.n;
    }
    return true;
}

// Climbs from a leaf (or FORS leaf) node to its root along an
// authentication path of `height` nodes read from sig; the address's type
// and key pair are the caller's, index is the leaf's in its row.
[[nodiscard]] bool climb(const Tree &t, PacketReader &sig, uint32_t height, uint32_t index, const uint8_t *pk_seed,
                         uint8_t *adrs, uint8_t *node) noexcept {
    for (uint32_t j = 1; j <= height; ++j) {
        std::span<const uint8_t> auth;
        if (!sig.get_bytes(t.n, auth)) {
            return false;
        }
        t.adrs.setTreeHeight(adrs, j);
        const bool odd = (index & 1u) != 0;
        index >>= 1;
        t.adrs.setTreeIndex(adrs, index);
        const uint8_t *left = odd ? auth.data() : node, *right = odd ? node : auth.data();
        if (t.hash.H(t.h, pk_seed, adrs, left, right, node, t.n) != 1) {
            return false;
        }
    }
    return true;
}

// xmss_pkFromSig (algorithm 11).
[[nodiscard]] bool xmss_pkFromSig(const Tree &t, uint32_t idx, PacketReader &sig, const uint8_t *msg,
                                  const uint8_t *pk_seed, uint8_t *adrs, uint8_t *out) noexcept {
    t.adrs.setTypeAndClear(adrs, KVRL_SLH_DSA_WOTS_HASH);
    t.adrs.setKeyPairAddress(adrs, idx);
    if (!wots_pkFromSig(t, sig, msg, pk_seed, adrs, out)) {
        return false;
    }
    t.adrs.setTypeAndClear(adrs, KVRL_SLH_DSA_TREE);
    return climb(t, sig, t.hp, idx, pk_seed, adrs, out);
}

// fors_skGen (algorithm 14).
[[nodiscard]] bool fors_skGen(const Tree &t, const uint8_t *sk_seed, const uint8_t *pk_seed, const uint8_t *adrs,
                              uint32_t idx, uint8_t *out) noexcept {
    uint8_t sk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    t.adrs.copyAll(sk_adrs, adrs);
    t.adrs.setTypeAndClear(sk_adrs, KVRL_SLH_DSA_FORS_PRF);
    t.adrs.takeKeyPairAddress(sk_adrs, adrs);
    t.adrs.setTreeIndex(sk_adrs, idx);
    return t.hash.PRF(t.h, pk_seed, sk_seed, sk_adrs, out, t.n) == 1;
}

// An inner node of height z > 0 (xmss_node, fors_node): both children by
// recursion down to the leaves leaf(i, out) gives, then H; an XMSS tree
// retags the address TREE first, a FORS tree keeps its caller's type.
template <class Leaf>
[[nodiscard]] bool tree_node(const Tree &t, uint32_t i, uint32_t z, const uint8_t *pk_seed, uint8_t *adrs, uint8_t *out,
                             bool retag, const Leaf &leaf) noexcept {
    if (z == 0) {
        return leaf(i, out);
    }
    Node left, right;
    if (!tree_node(t, 2 * i, z - 1, pk_seed, adrs, left.v, retag, leaf) ||
        !tree_node(t, 2 * i + 1, z - 1, pk_seed, adrs, right.v, retag, leaf)) {
        return false;
    }
    if (retag) {
        t.adrs.setTypeAndClear(adrs, KVRL_SLH_DSA_TREE);
    }
    t.adrs.setTreeHeight(adrs, z);
    t.adrs.setTreeIndex(adrs, i);
    return t.hash.H(t.h, pk_seed, adrs, left.v, right.v, out, t.n) == 1;
}

// fors_node (algorithm 15): a leaf is F of its secret value.
[[nodiscard]] bool fors_node(const Tree &t, const uint8_t *sk_seed, uint32_t i, uint32_t z, const uint8_t *pk_seed,
                             uint8_t *adrs, uint8_t *out) noexcept {
    return tree_node(t, i, z, pk_seed, adrs, out, false, [&](uint32_t leaf, uint8_t *node) {
        Node sk;
        if (!fors_skGen(t, sk_seed, pk_seed, adrs, leaf, sk.v)) {
            return false;
        }
        t.adrs.setTreeHeight(adrs, 0);
        t.adrs.setTreeIndex(adrs, leaf);
        return t.hash.F(t.h, pk_seed, adrs, sk.v, t.n, node, t.n) == 1;
    });
}

}  // namespace

void wots_digits(const uint8_t *msg, size_t n, uint8_t *digits) noexcept {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        digits[2 * i] = static_cast<uint8_t>(msg[i] >> 4);
        digits[2 * i + 1] = static_cast<uint8_t>(msg[i] & 15);
        sum += digits[2 * i] + digits[2 * i + 1];
    }
    const uint32_t csum = 30 * static_cast<uint32_t>(n) - sum;
    digits[2 * n] = static_cast<uint8_t>((csum >> 8) & 15);
    digits[2 * n + 1] = static_cast<uint8_t>((csum >> 4) & 15);
    digits[2 * n + 2] = static_cast<uint8_t>(csum & 15);
}

void base_2b(const uint8_t *in, uint32_t b, uint32_t count, uint32_t *out) noexcept {
    uint32_t acc = 0, bits = 0;
    for (uint32_t i = 0; i < count; ++i) {
        while (bits < b) {
            acc = acc << 8 | *in++;
            bits += 8;
        }
        bits -= b;
        out[i] = (acc >> bits) & ((1u << b) - 1);
    }
}

// xmss_node (algorithm 9): a leaf is a WOTS+ public key.
bool xmss_node(const Tree &t, const uint8_t *sk_seed, uint32_t i, uint32_t z, const uint8_t *pk_seed, uint8_t *adrs,
               uint8_t *out) noexcept {
    return tree_node(t, i, z, pk_seed, adrs, out, true, [&](uint32_t leaf, uint8_t *node) {
        t.adrs.setTypeAndClear(adrs, KVRL_SLH_DSA_WOTS_HASH);
        t.adrs.setKeyPairAddress(adrs, leaf);
        return wots_pkGen(t, sk_seed, pk_seed, adrs, node);
    });
}

// ht_sign (algorithm 12): each layer signs the root of the one below; the
// top layer's root is never computed.
bool ht_sign(const Tree &t, const uint8_t *msg, const uint8_t *sk_seed, const uint8_t *pk_seed, uint64_t tree_id,
             uint32_t leaf_id, SigWriter &w) noexcept {
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    t.adrs.zeroAll(adrs);
    Node root;
    std::memcpy(root.v, msg, t.n);
    for (uint32_t j = 0; j < t.d; ++j) {
        t.adrs.setLayerAddress(adrs, j);
        t.adrs.setTreeAddress(adrs, tree_id);
        const uint8_t *start = w.p;
        if (!xmss_sign(t, root.v, sk_seed, leaf_id, pk_seed, adrs, w)) {
            return false;
        }
        if (j + 1 < t.d) {
            PacketReader mine(start, static_cast<size_t>(w.p - start));
            if (!xmss_pkFromSig(t, leaf_id, mine, root.v, pk_seed, adrs, root.v)) {
                return false;
            }
            // A verifier computes this root from the signature: the next
            // layer's chain lengths (its digits) tell nothing more.
            ct::declassify_range(root.v, t.n);
            leaf_id = static_cast<uint32_t>(tree_id & ((uint64_t{1} << t.hp) - 1));
            tree_id >>= t.hp;
        }
    }
    return true;
}

// ht_verify (algorithm 13).
bool ht_verify(const Tree &t, const uint8_t *msg, PacketReader &sig, const uint8_t *pk_seed, uint64_t tree_id,
               uint32_t leaf_id, const uint8_t *pk_root) noexcept {
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    t.adrs.zeroAll(adrs);
    uint8_t node[KVRL_SLH_DSA_MAX_N];
    std::memcpy(node, msg, t.n);
    for (uint32_t j = 0; j < t.d; ++j) {
        t.adrs.setLayerAddress(adrs, j);
        t.adrs.setTreeAddress(adrs, tree_id);
        if (!xmss_pkFromSig(t, leaf_id, sig, node, pk_seed, adrs, node)) {
            return false;
        }
        leaf_id = static_cast<uint32_t>(tree_id & ((uint64_t{1} << t.hp) - 1));
        tree_id >>= t.hp;
    }
    return std::memcmp(node, pk_root, t.n) == 0;
}

// fors_sign (algorithm 16): per tree the secret value, then a nodes of its
// authentication path.
bool fors_sign(const Tree &t, const uint8_t *md, const uint8_t *sk_seed, const uint8_t *pk_seed, uint8_t *adrs,
               SigWriter &w) noexcept {
    uint32_t indices[KVRL_SLH_DSA_MAX_K];
    base_2b(md, t.a, t.k, indices);
    for (uint32_t i = 0; i < t.k; ++i) {
        const uint32_t base = i << t.a;
        if (!fors_skGen(t, sk_seed, pk_seed, adrs, base + indices[i], w.p)) {
            return false;
        }
        w.p += t.n;
        for (uint32_t j = 0; j < t.a; ++j) {
            const uint32_t s = (indices[i] >> j) ^ 1u;
            if (!fors_node(t, sk_seed, (base >> j) + s, j, pk_seed, adrs, w.p)) {
                return false;
            }
            w.p += t.n;
        }
    }
    return true;
}

// fors_pkFromSig (algorithm 17): each tree's root from its secret value and
// path, then T_k over the k roots.
bool fors_pkFromSig(const Tree &t, PacketReader &sig, const uint8_t *md, const uint8_t *pk_seed, uint8_t *adrs,
                    uint8_t *out) noexcept {
    uint32_t indices[KVRL_SLH_DSA_MAX_K];
    base_2b(md, t.a, t.k, indices);
    uint8_t roots[KVRL_SLH_DSA_MAX_K * KVRL_SLH_DSA_MAX_N];
    for (uint32_t i = 0; i < t.k; ++i) {
        const uint32_t leaf = (i << t.a) + indices[i];
        std::span<const uint8_t> sk;
        uint8_t *node = roots + i * t.n;
        t.adrs.setTreeHeight(adrs, 0);
        t.adrs.setTreeIndex(adrs, leaf);
        if (!sig.get_bytes(t.n, sk) || t.hash.F(t.h, pk_seed, adrs, sk.data(), t.n, node, t.n) != 1 ||
            !climb(t, sig, t.a, leaf, pk_seed, adrs, node)) {
            return false;
        }
    }
    uint8_t pk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    t.adrs.copyAll(pk_adrs, adrs);
    t.adrs.setTypeAndClear(pk_adrs, KVRL_SLH_DSA_FORS_ROOTS);
    t.adrs.takeKeyPairAddress(pk_adrs, adrs);
    return t.hash.T_l(t.h, pk_seed, pk_adrs, roots, t.k * t.n, out, t.n) == 1;
}

}  // namespace kvrl::slh_dsa
