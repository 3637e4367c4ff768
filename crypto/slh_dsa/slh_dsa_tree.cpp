// WOTS+ (FIPS 205 section 5), XMSS (6), the hypertree (7) and FORS (8).
// Tree nodes are computed by plain recursion without caching: a node of
// height z costs 2^z leaves, and an authentication path of height h' one
// tree's leaves less one.  Addresses are the caller's unless a step needs a
// second one, which it copies.
#include "slh_dsa_local.h"

#include "internal/ct.h"
#include "internal/mem.h"

#include <cstring>

namespace kvrl::slh_dsa {
namespace {

// The local writers' buffers: len·n chain ends at most (n = 32, len = 67)
// and k·n FORS roots at most (n = 32, k = 35).
constexpr size_t kChainEndsBytes = KVRL_SLH_DSA_MAX_LEN * KVRL_SLH_DSA_MAX_N;
// Each size multiplies two separately taken maxima, so it covers every parameter set: 67 * 32 =
// 2144 bytes of chain ends and 35 * 32 = 1120 bytes of FORS roots. A set with a larger len, k or n
// needs the maxima raised first, since the stack buffers below depend on them.
constexpr size_t kForsRootsBytes = KVRL_SLH_DSA_MAX_K * KVRL_SLH_DSA_MAX_N;

// The three accessors return references into tables the key points to, with no null check. The
// context must therefore carry a key whose hash_ops, address_ops and parameter_set are all set
// before any function here runs.
const SLH_DSA_HASH_OPS &hash_of(const SLH_DSA_HASH_CONTEXT *hctx) noexcept { return *hctx->key->hash_ops; }
const SLH_DSA_ADDRESS_OPS &adrs_of(const SLH_DSA_HASH_CONTEXT *hctx) noexcept { return *hctx->key->address_ops; }
const SLH_DSA_PARAM_SET &params_of(const SLH_DSA_HASH_CONTEXT *hctx) noexcept { return *hctx->key->parameter_set; }

}  // namespace

// chain (algorithm 5): s steps of F from step i, the result appended.
int chain(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *x, uint32_t i, uint32_t s, const uint8_t *pk_seed, uint8_t *adrs,
          KVRL_PKT_WRITER *wpkt) noexcept {
    const SLH_DSA_HASH_OPS &hash = hash_of(hctx);
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const auto n = static_cast<size_t>(params_of(hctx).n);
    // Zero steps still has to append n bytes, because the signature and the list of chain ends
    // have a fixed place for each chain. F is not called and adrs is left as it was.
    if (s == 0) {
        return kvrl_pkt_writer_put_data(wpkt, x, n);
    }
    // F writes straight into the bytes claimed from the writer, so no intermediate value needs a
    // buffer of its own. Nothing is given back on failure: after a 0 the writer may hold a claimed
    // but unfinished piece, and the caller must discard the output.
    uint8_t *out = nullptr;
    if (!kvrl_pkt_writer_claim(wpkt, n, &out)) {
        return 0;
    }
    a.setHashAddress(adrs, i);
    if (hash.F(hctx, pk_seed, adrs, x, n, out, n) != 1) {
        return 0;
    }
    // The first step read x, and the later ones hash out onto itself, so F has to accept the same
    // buffer as input and output. The hash address is the absolute position in the chain, not the
    // step count: i = 9 with s = 6 uses addresses 9 to 14. That lets a verifier continue exactly
    // where the signer stopped.
    for (uint32_t j = i + 1; j < i + s; ++j) {
        a.setHashAddress(adrs, j);
        if (hash.F(hctx, pk_seed, adrs, out, n, out, n) != 1) {
            return 0;
        }
    }
    return 1;
}

// wots_pkGen (algorithm 6): all chain ends at once, then T_len under a
// WOTS_PK address of the same key pair.
int wots_pkGen(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, const uint8_t *pk_seed, uint8_t *adrs, uint8_t *out,
               size_t out_len) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const auto n = static_cast<size_t>(params_of(hctx).n);
    // len is 2n + 3: two base-16 digits for each message byte and three for the checksum. For n =
    // 16 that is 35 chains and 560 bytes, for n = 32 it is 67 chains and 2144 bytes, which fills
    // the buffer exactly.
    const size_t ends_len = (2 * n + 3) * n;
    uint8_t ends[kChainEndsBytes];
    if (hash_of(hctx).wots_chain_ends(hctx, sk_seed, pk_seed, adrs, ends, ends_len) != 1) {
        KOVREL_mem_wipe(ends, ends_len);
        return 0;
    }
    uint8_t pk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    // The order of these three calls matters. Setting the type clears the fields after it, the key
    // pair among them, so the key pair is taken again from the untouched adrs. Without it, the
    // keys of all leaves in a tree would be compressed under one address.
    a.copyAll(pk_adrs, adrs);
    a.setTypeAndClear(pk_adrs, KVRL_SLH_DSA_WOTS_PK);
    a.takeKeyPairAddress(pk_adrs, adrs);
    const int ok = hash_of(hctx).T_l(hctx, pk_seed, pk_adrs, ends, ends_len, out, out_len);
    KOVREL_mem_wipe(ends, ends_len);
    return ok;
}

// wots_sign (algorithm 7): chain i of the signature is digit i steps from
// its secret start (for digit 0 the start itself).
int wots_sign(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, const uint8_t *sk_seed, const uint8_t *pk_seed,
              uint8_t *adrs, KVRL_PKT_WRITER *wpkt) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const auto n = static_cast<size_t>(params_of(hctx).n);
    const size_t len = 2 * n + 3;
    // The base-16 digits of the message, then the three of its checksum
    // (w - 1)·len1 - sum = 30n - sum.
    uint8_t digits[KVRL_SLH_DSA_MAX_LEN];
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        digits[2 * i] = static_cast<uint8_t>(msg[i] >> 4);
        digits[2 * i + 1] = static_cast<uint8_t>(msg[i] & 15);
        sum += digits[2 * i] + digits[2 * i + 1];
    }
    // Chains can only be walked forward, so a signature could be extended to a message with larger
    // digits. The checksum prevents this: raising message digits lowers csum, and then at least
    // one of its own digits falls. With n = 16 and an all-zero message, csum is 480 = 0x1E0,
    // giving digits 1, 14, 0. The maximum, 960 for n = 32, fits the three digits.
    const uint32_t csum = 30 * static_cast<uint32_t>(n) - sum;
    digits[2 * n] = static_cast<uint8_t>((csum >> 8) & 15);
    digits[2 * n + 1] = static_cast<uint8_t>((csum >> 4) & 15);
    digits[2 * n + 2] = static_cast<uint8_t>(csum & 15);

    // Secret starts are derived under their own address type, so a PRF call never shares an
    // address with a chain step. The second copy is needed because adrs must keep its WOTS_HASH
    // type for the chain calls in the same loop.
    uint8_t sk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    a.copyAll(sk_adrs, adrs);
    a.setTypeAndClear(sk_adrs, KVRL_SLH_DSA_WOTS_PRF);
    a.takeKeyPairAddress(sk_adrs, adrs);
    uint8_t sk[KVRL_SLH_DSA_MAX_N];
    int ok = 1;
    for (size_t i = 0; i < len && ok == 1; ++i) {
        // The chain number goes into both addresses, into sk_adrs for the secret start and into
        // adrs for the steps. A mismatch would produce a signature that does not lead to the
        // public key computed by wots_pkGen.
        a.setChainAddress(sk_adrs, static_cast<uint32_t>(i));
        ok = hash_of(hctx).PRF(hctx, pk_seed, sk_seed, sk_adrs, sk, sizeof sk) == 1 ? 1 : 0;
        if (ok == 1) {
            a.setChainAddress(adrs, static_cast<uint32_t>(i));
            ok = chain(hctx, sk, 0, digits[i], pk_seed, adrs, wpkt) == 1 ? 1 : 0;
        }
    }
    KOVREL_mem_wipe(sk, sizeof sk);
    KOVREL_mem_wipe(digits, sizeof digits);
    return ok;
}

// wots_pkFromSig (algorithm 8): the remaining 15 - digit steps of each
// chain, into a local writer, then T_len over what it holds.
int wots_pkFromSig(SLH_DSA_HASH_CONTEXT *hctx, PacketReader *sig, const uint8_t *msg, const uint8_t *pk_seed,
                   uint8_t *adrs, uint8_t *out, size_t out_len) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const auto n = static_cast<size_t>(params_of(hctx).n);
    const size_t len = 2 * n + 3;
    uint8_t ends[kChainEndsBytes];
    KVRL_PKT_WRITER wpkt;
    if (!kvrl_pkt_writer_init_fixed(&wpkt, ends, sizeof ends, 0)) {
        return 0;
    }
    // The digits as in wots_sign.
    uint8_t digits[KVRL_SLH_DSA_MAX_LEN];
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

    int ok = 1;
    for (size_t i = 0; i < len && ok == 1; ++i) {
        // The signature holds the value after digit steps, and chain finishes the walk to position
        // 15. For digit 9 the signer used hash addresses 0 to 8 and the verifier uses 9 to 14, six
        // steps. For digit 15 no step is left and the piece is copied as it stands. All digits
        // were taken from msg before this loop, and out is written only by T_l after it, so msg
        // and out may be the same buffer.
        a.setChainAddress(adrs, static_cast<uint32_t>(i));
        std::span<const uint8_t> piece;
        ok =
            sig->get_bytes(n, piece) && chain(hctx, piece.data(), digits[i], 15u - digits[i], pk_seed, adrs, &wpkt) == 1
                ? 1
                : 0;
    }
    if (ok == 1) {
        uint8_t pk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
        a.copyAll(pk_adrs, adrs);
        a.setTypeAndClear(pk_adrs, KVRL_SLH_DSA_WOTS_PK);
        a.takeKeyPairAddress(pk_adrs, adrs);
        // After a complete loop the writer holds len * n bytes, which is the length T_l must hash
        // to match wots_pkGen. A short signature ends the loop with ok 0, so a partial list is
        // never compressed.
        size_t written = 0;
        ok = kvrl_pkt_writer_total(&wpkt, &written) &&
                     hash_of(hctx).T_l(hctx, pk_seed, pk_adrs, ends, written, out, out_len) == 1
                 ? 1
                 : 0;
    }
    // The writer is finished on the failure path too, and success needs both results. The wipes
    // come after it because the writer works on ends until then.
    const int finished = kvrl_pkt_writer_finish(&wpkt);
    KOVREL_mem_wipe(ends, sizeof ends);
    KOVREL_mem_wipe(digits, sizeof digits);
    return ok == 1 && finished == 1 ? 1 : 0;
}

// xmss_node (algorithm 9): a leaf is a WOTS+ public key, an inner node H of
// its two children.
int xmss_node(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, uint32_t i, uint32_t z, const uint8_t *pk_seed,
              uint8_t *adrs, uint8_t *out, size_t out_len) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    if (z == 0) {
        // The type is set at every leaf because the previous sibling subtree may have left adrs as
        // a TREE address. The layer and tree address set by the caller stay in place throughout
        // the recursion.
        a.setTypeAndClear(adrs, KVRL_SLH_DSA_WOTS_HASH);
        a.setKeyPairAddress(adrs, i);
        return wots_pkGen(hctx, sk_seed, pk_seed, adrs, out, out_len) == 1 ? 1 : 0;
    }
    uint8_t left[KVRL_SLH_DSA_MAX_N], right[KVRL_SLH_DSA_MAX_N];
    int ok = xmss_node(hctx, sk_seed, 2 * i, z - 1, pk_seed, adrs, left, sizeof left) == 1 &&
                     xmss_node(hctx, sk_seed, 2 * i + 1, z - 1, pk_seed, adrs, right, sizeof right) == 1
                 ? 1
                 : 0;
    if (ok == 1) {
        // This has to follow both recursive calls, which overwrite the type, height and index in
        // the shared adrs. The index i counts nodes within height z, so the children are 2i and 2i
        // + 1 at height z - 1: node 1 at height 2 covers leaves 4 to 7.
        a.setTypeAndClear(adrs, KVRL_SLH_DSA_TREE);
        a.setTreeHeight(adrs, z);
        a.setTreeIndex(adrs, i);
        ok = hash_of(hctx).H(hctx, pk_seed, adrs, left, right, out, out_len);
    }
    KOVREL_mem_wipe(left, sizeof left);
    KOVREL_mem_wipe(right, sizeof right);
    return ok;
}

// xmss_sign (algorithm 10): the WOTS+ signature, then the authentication
// path, each node hashed into the bytes claimed for it.
int xmss_sign(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, const uint8_t *sk_seed, uint32_t leaf_id,
              const uint8_t *pk_seed, uint8_t *adrs, KVRL_PKT_WRITER *wpkt) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const SLH_DSA_PARAM_SET &p = params_of(hctx);
    const auto n = static_cast<size_t>(p.n);
    uint8_t saved[KVRL_SLH_DSA_ADDRESS_BYTES];
    a.copyAll(saved, adrs);
    a.setTypeAndClear(adrs, KVRL_SLH_DSA_WOTS_HASH);
    a.setKeyPairAddress(adrs, leaf_id);
    if (wots_sign(hctx, msg, sk_seed, pk_seed, adrs, wpkt) != 1) {
        return 0;
    }
    a.copyAll(adrs, saved);
    // The sibling at height j is the ancestor's index with its lowest bit flipped. For leaf_id 5
    // and hp = 3 the path is node 4 at height 0, node 3 at height 1 and node 0 at height 2.
    // xmss_pkFromSig reads the nodes in this same order, bottom first.
    for (uint32_t j = 0; j < static_cast<uint32_t>(p.hp); ++j) {
        uint8_t *node = nullptr;
        if (!kvrl_pkt_writer_claim(wpkt, n, &node) ||
            xmss_node(hctx, sk_seed, (leaf_id >> j) ^ 1u, j, pk_seed, adrs, node, n) != 1) {
            return 0;
        }
    }
    return 1;
}

// xmss_pkFromSig (algorithm 11): from the leaf up, hashing in place.
int xmss_pkFromSig(SLH_DSA_HASH_CONTEXT *hctx, uint32_t leaf_id, PacketReader *sig, const uint8_t *msg,
                   const uint8_t *pk_seed, uint8_t *adrs, uint8_t *out, size_t out_len) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const SLH_DSA_PARAM_SET &p = params_of(hctx);
    const auto n = static_cast<size_t>(p.n);
    a.setTypeAndClear(adrs, KVRL_SLH_DSA_WOTS_HASH);
    a.setKeyPairAddress(adrs, leaf_id);
    if (wots_pkFromSig(hctx, sig, msg, pk_seed, adrs, out, out_len) != 1) {
        return 0;
    }
    a.setTypeAndClear(adrs, KVRL_SLH_DSA_TREE);
    uint32_t t = leaf_id;
    // The low bit of t tells which side the current node is on, and so the argument order of H.
    // From leaf 5, t is odd and the path node goes left, giving t = 2; then it goes right, giving
    // 1; then left, giving 0, the root. The index is set after halving because the address names
    // the parent being computed. H must accept out as both input and output.
    for (uint32_t k = 1; k <= static_cast<uint32_t>(p.hp); ++k) {
        std::span<const uint8_t> auth;
        if (!sig->get_bytes(n, auth)) {
            return 0;
        }
        a.setTreeHeight(adrs, k);
        int ok;
        if ((t & 1u) != 0) {
            t = (t - 1) / 2;
            a.setTreeIndex(adrs, t);
            ok = hash_of(hctx).H(hctx, pk_seed, adrs, auth.data(), out, out, out_len);
        } else {
            t = t / 2;
            a.setTreeIndex(adrs, t);
            ok = hash_of(hctx).H(hctx, pk_seed, adrs, out, auth.data(), out, out_len);
        }
        if (ok != 1) {
            return 0;
        }
    }
    return 1;
}

// ht_sign (algorithm 12): each layer signs the root of the one below; the
// top layer's root is never computed.
int ht_sign(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, const uint8_t *sk_seed, const uint8_t *pk_seed,
            uint64_t tree_id, uint32_t leaf_id, KVRL_PKT_WRITER *wpkt) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const SLH_DSA_PARAM_SET &p = params_of(hctx);
    const auto n = static_cast<size_t>(p.n);
    const auto d = static_cast<uint32_t>(p.d), hp = static_cast<uint32_t>(p.hp);
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    a.zeroAll(adrs);
    uint8_t root[KVRL_SLH_DSA_MAX_N];
    std::memcpy(root, msg, n);
    int ok = 1;
    for (uint32_t j = 0; j < d && ok == 1; ++j) {
        a.setLayerAddress(adrs, j);
        a.setTreeAddress(adrs, tree_id);
        // The cursor is taken before signing so that the bytes this layer appends can be read back
        // as a signature.
        const uint8_t *start = kvrl_pkt_writer_cursor(wpkt);
        ok = xmss_sign(hctx, root, sk_seed, leaf_id, pk_seed, adrs, wpkt) == 1 ? 1 : 0;
        if (ok == 1 && j + 1 < d) {
            const ptrdiff_t written = kvrl_pkt_writer_cursor(wpkt) - start;
            if (written < 0) {
                ok = 0;
                break;
            }
            PacketReader mine(start, static_cast<size_t>(written));
            // The root comes from the signature just written, which costs one WOTS+ completion and
            // hp hashes instead of building the whole tree again with xmss_node. root is both
            // message and output here, which works because wots_pkFromSig extracts its digits
            // before anything is written to out.
            ok = xmss_pkFromSig(hctx, leaf_id, &mine, root, pk_seed, adrs, root, sizeof root) == 1 ? 1 : 0;
            // A verifier computes this root from the signature: the next
            // layer's chain lengths (its digits) tell nothing more.
            ct::declassify_range(root, n);
            // The low hp bits of tree_id select the leaf of the next layer that signs this root,
            // and the rest name that layer's tree. With hp = 3 and tree_id 46 (binary 101110), the
            // next leaf is 6 and the next tree is 5. ht_verify must split the number the same way.
            leaf_id = static_cast<uint32_t>(tree_id & ((uint64_t{1} << hp) - 1));
            tree_id >>= hp;
        }
    }
    KOVREL_mem_wipe(root, sizeof root);
    return ok;
}

// ht_verify (algorithm 13).
int ht_verify(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, PacketReader *sig, const uint8_t *pk_seed,
              uint64_t tree_id, uint32_t leaf_id, const uint8_t *pk_root) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const SLH_DSA_PARAM_SET &p = params_of(hctx);
    const auto n = static_cast<size_t>(p.n);
    const auto hp = static_cast<uint32_t>(p.hp);
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    a.zeroAll(adrs);
    uint8_t node[KVRL_SLH_DSA_MAX_N];
    std::memcpy(node, msg, n);
    for (uint32_t j = 0; j < static_cast<uint32_t>(p.d); ++j) {
        a.setLayerAddress(adrs, j);
        a.setTreeAddress(adrs, tree_id);
        // All layers read from the one reader in turn, so each call must consume exactly its own
        // len + hp pieces of n bytes. node is the message going in and the computed root coming
        // out, which then becomes the message of the layer above.
        if (xmss_pkFromSig(hctx, leaf_id, sig, node, pk_seed, adrs, node, sizeof node) != 1) {
            KOVREL_mem_wipe(node, sizeof node);
            return 0;
        }
        leaf_id = static_cast<uint32_t>(tree_id & ((uint64_t{1} << hp) - 1));
        tree_id >>= hp;
    }
    // Both are public: a plain comparison.
    const int equal = std::memcmp(node, pk_root, n) == 0 ? 1 : 0;
    KOVREL_mem_wipe(node, sizeof node);
    return equal;
}

// fors_skGen (algorithm 14).
int fors_skGen(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, const uint8_t *pk_seed, const uint8_t *adrs,
               uint32_t idx, uint8_t *out, size_t out_len) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    uint8_t sk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    a.copyAll(sk_adrs, adrs);
    a.setTypeAndClear(sk_adrs, KVRL_SLH_DSA_FORS_PRF);
    // The key pair was cleared by the type change and is restored before the index is set. adrs
    // itself is const here, so fors_node and fors_sign can go on using it as a tree address.
    a.takeKeyPairAddress(sk_adrs, adrs);
    a.setTreeIndex(sk_adrs, idx);
    return hash_of(hctx).PRF(hctx, pk_seed, sk_seed, sk_adrs, out, out_len);
}

// fors_node (algorithm 15): a leaf is F of its secret value; the address
// keeps the type and key pair its caller set.
int fors_node(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *sk_seed, uint32_t i, uint32_t z, const uint8_t *pk_seed,
              uint8_t *adrs, uint8_t *out, size_t out_len) noexcept {
    const SLH_DSA_ADDRESS_OPS &a = adrs_of(hctx);
    const auto n = static_cast<size_t>(params_of(hctx).n);
    if (z == 0) {
        uint8_t sk[KVRL_SLH_DSA_MAX_N];
        if (fors_skGen(hctx, sk_seed, pk_seed, adrs, i, sk, sizeof sk) != 1) {
            KOVREL_mem_wipe(sk, n);
            return 0;
        }
        // Both fields are set for each leaf, since an earlier subtree may have left the height and
        // index of an inner node in adrs.
        a.setTreeHeight(adrs, 0);
        a.setTreeIndex(adrs, i);
        const int ok = hash_of(hctx).F(hctx, pk_seed, adrs, sk, n, out, out_len);
        KOVREL_mem_wipe(sk, n);
        return ok;
    }
    uint8_t left[KVRL_SLH_DSA_MAX_N], right[KVRL_SLH_DSA_MAX_N];
    int ok = fors_node(hctx, sk_seed, 2 * i, z - 1, pk_seed, adrs, left, sizeof left) == 1 &&
                     fors_node(hctx, sk_seed, 2 * i + 1, z - 1, pk_seed, adrs, right, sizeof right) == 1
                 ? 1
                 : 0;
    if (ok == 1) {
        a.setTreeHeight(adrs, z);
        a.setTreeIndex(adrs, i);
        ok = hash_of(hctx).H(hctx, pk_seed, adrs, left, right, out, out_len);
    }
    KOVREL_mem_wipe(left, sizeof left);
    KOVREL_mem_wipe(right, sizeof right);
    return ok;
}

// fors_sign (algorithm 16): per tree the secret value, then the a nodes of
// its authentication path.
int fors_sign(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *md, const uint8_t *sk_seed, const uint8_t *pk_seed,
              uint8_t *adrs, KVRL_PKT_WRITER *wpkt) noexcept {
    const SLH_DSA_PARAM_SET &p = params_of(hctx);
    const auto n = static_cast<size_t>(p.n);
    const auto a = static_cast<uint32_t>(p.a), k = static_cast<uint32_t>(p.k);
    // base_2b (algorithm 4): k values of a bits, most significant bit first;
    // bits left over after the last are ignored.
    uint32_t indices[KVRL_SLH_DSA_MAX_K];
    uint32_t acc = 0, bits = 0;
    const uint8_t *in = md;
    // acc is never cleared: used bits stay above the low bits counted by bits, and the mask
    // removes them or they shift out at the top. With a = 12, the bytes AB CD EF give ABC after
    // two bytes with 4 bits left over, then DEF after the third. md must hold at least k * a bits,
    // rounded up to whole bytes.
    for (uint32_t i = 0; i < k; ++i) {
        while (bits < a) {
            acc = acc << 8 | *in++;
            bits += 8;
        }
        bits -= a;
        indices[i] = (acc >> bits) & ((1u << a) - 1);
    }

    uint8_t tmp[KVRL_SLH_DSA_MAX_N];
    int ok = 1;
    for (uint32_t i = 0; i < k && ok == 1; ++i) {
        // Leaves are numbered through all k trees, so tree i starts at i * 2^a. With a = 3, i = 2
        // and index 5, base is 16 and the secret value is that of leaf 21. Its path is node 20 at
        // height 0, 11 at height 1 and 4 at height 2, each being base >> j plus the flipped local
        // index.
        const uint32_t base = i << a;
        ok = fors_skGen(hctx, sk_seed, pk_seed, adrs, base + indices[i], tmp, sizeof tmp) == 1 &&
                     kvrl_pkt_writer_put_data(wpkt, tmp, n)
                 ? 1
                 : 0;
        for (uint32_t j = 0; j < a && ok == 1; ++j) {
            const uint32_t s = (indices[i] >> j) ^ 1u;
            ok = fors_node(hctx, sk_seed, (base >> j) + s, j, pk_seed, adrs, tmp, sizeof tmp) == 1 &&
                         kvrl_pkt_writer_put_data(wpkt, tmp, n)
                     ? 1
                     : 0;
        }
    }
    KOVREL_mem_wipe(tmp, sizeof tmp);
    return ok;
}

// fors_pkFromSig (algorithm 17): each tree's root from its secret value and
// path, into a local writer, then T_k over the k roots.
int fors_pkFromSig(SLH_DSA_HASH_CONTEXT *hctx, PacketReader *sig, const uint8_t *md, const uint8_t *pk_seed,
                   uint8_t *adrs, uint8_t *out, size_t out_len) noexcept {
    const SLH_DSA_ADDRESS_OPS &ad = adrs_of(hctx);
    const SLH_DSA_HASH_OPS &hash = hash_of(hctx);
    const SLH_DSA_PARAM_SET &p = params_of(hctx);
    const auto n = static_cast<size_t>(p.n);
    const auto a = static_cast<uint32_t>(p.a), k = static_cast<uint32_t>(p.k);
    // base_2b as in fors_sign.
    uint32_t indices[KVRL_SLH_DSA_MAX_K];
    uint32_t acc = 0, bits = 0;
    const uint8_t *in = md;
    for (uint32_t i = 0; i < k; ++i) {
        while (bits < a) {
            acc = acc << 8 | *in++;
            bits += 8;
        }
        bits -= a;
        indices[i] = (acc >> bits) & ((1u << a) - 1);
    }
    uint8_t roots[kForsRootsBytes];
    KVRL_PKT_WRITER wpkt;
    if (!kvrl_pkt_writer_init_fixed(&wpkt, roots, sizeof roots, 0)) {
        return 0;
    }

    int ok = 1;
    for (uint32_t i = 0; i < k && ok == 1; ++i) {
        uint32_t t = (i << a) + indices[i];
        ad.setTreeHeight(adrs, 0);
        ad.setTreeIndex(adrs, t);
        std::span<const uint8_t> sk;
        uint8_t *node = nullptr;
        // One piece is claimed per tree and every later H overwrites it, so the writer ends with
        // just the k roots, in tree order. The secret value is hashed once first, because a leaf
        // is F of it.
        ok = sig->get_bytes(n, sk) && kvrl_pkt_writer_claim(&wpkt, n, &node) &&
                     hash.F(hctx, pk_seed, adrs, sk.data(), n, node, n) == 1
                 ? 1
                 : 0;
        for (uint32_t j = 1; j <= a && ok == 1; ++j) {
            std::span<const uint8_t> auth;
            if (!sig->get_bytes(n, auth)) {
                ok = 0;
                break;
            }
            ad.setTreeHeight(adrs, j);
            // Testing the local index is the same as testing t, because i << a adds nothing to the
            // low a bits. For leaf 21 with a = 3, t goes 21, 10, 5, 2 and ends at the tree number
            // i, so the roots have distinct addresses.
            if (((indices[i] >> (j - 1)) & 1u) != 0) {
                t = (t - 1) / 2;
                ad.setTreeIndex(adrs, t);
                ok = hash.H(hctx, pk_seed, adrs, auth.data(), node, node, n) == 1 ? 1 : 0;
            } else {
                t = t / 2;
                ad.setTreeIndex(adrs, t);
                ok = hash.H(hctx, pk_seed, adrs, node, auth.data(), node, n) == 1 ? 1 : 0;
            }
        }
    }
    if (ok == 1) {
        uint8_t pk_adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
        ad.copyAll(pk_adrs, adrs);
        ad.setTypeAndClear(pk_adrs, KVRL_SLH_DSA_FORS_ROOTS);
        ad.takeKeyPairAddress(pk_adrs, adrs);
        size_t written = 0;
        ok = kvrl_pkt_writer_total(&wpkt, &written) &&
                     hash.T_l(hctx, pk_seed, pk_adrs, roots, written, out, out_len) == 1
                 ? 1
                 : 0;
    }
    const int finished = kvrl_pkt_writer_finish(&wpkt);
    KOVREL_mem_wipe(roots, static_cast<size_t>(k) * n);
    return ok == 1 && finished == 1 ? 1 : 0;
}

}  // namespace kvrl::slh_dsa
