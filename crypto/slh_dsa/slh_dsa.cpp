// SLH-DSA key generation, the pairwise check, the message encoding,
// signing and verification (FIPS 205 sections 9 and 10, pure SLH-DSA).
#include "slh_dsa_local.h"

#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"

#include <kovrel/rand.h>

#include <cstring>

namespace sd = kvrl::slh_dsa;

namespace {

// Messages whose encoding fits are encoded on the stack.
constexpr size_t kStackMessage = 1024;

// key_bytes holds four fields of n bytes each: SK.seed, SK.prf, PK.seed and PK.root. The accessors
// below are offsets into it; with n = 16 they start at 0, 16, 32 and 48.
size_t n_of(const SLH_DSA_KEY &key) { return static_cast<size_t>(key.parameter_set->n); }
const uint8_t *sk_seed(const SLH_DSA_KEY &key) { return key.key_bytes; }
const uint8_t *sk_prf(const SLH_DSA_KEY &key) { return key.key_bytes + n_of(key); }
const uint8_t *pk_seed(const SLH_DSA_KEY &key) { return key.key_bytes + 2 * n_of(key); }
const uint8_t *pk_root(const SLH_DSA_KEY &key) { return key.key_bytes + 3 * n_of(key); }

// Releases M' of a call: nothing when it is the caller's message, a wipe of
// the stack buffer, else a wipe and free of the allocation.
void release_message(const uint8_t *mp, size_t len, const uint8_t *msg, uint8_t *buf) {
    // mp equals msg when the message was used without encoding. That memory belongs to the caller
    // and must be neither wiped nor freed.
    if (mp == nullptr || mp == msg) {
        return;
    }
    if (mp == buf) {
        KOVREL_mem_wipe(buf, kStackMessage);
    } else {
        KVRL_CLEAR_FREE(const_cast<uint8_t *>(mp), len);
    }
}

// The FORS address of the digest's key pair, on an address zeroed before.
void fors_address(const SLH_DSA_KEY &key, uint64_t tree_id, uint32_t leaf_id, uint8_t *adrs) {
    // The type has to be set before the key pair, because setTypeAndClear zeroes all that follows
    // the type. The layer stays 0 from the earlier zeroing.
    const SLH_DSA_ADDRESS_OPS &a = *key.address_ops;
    a.setTreeAddress(adrs, tree_id);
    a.setTypeAndClear(adrs, KVRL_SLH_DSA_FORS_TREE);
    a.setKeyPairAddress(adrs, leaf_id);
}

// slh_sign_internal: R, SIG_FORS and SIG_HT through the writer over the
// signature buffer; 1 only when every step and the finish succeeded.
int sign_internal(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *mp, size_t mlen, const uint8_t *opt_rand,
                  KVRL_PKT_WRITER *wpkt) noexcept {
    // The bytes of the signature are produced in order, and later steps read back what earlier
    // ones wrote: H_msg reads R, and the FORS public key is recomputed from SIG_FORS.
    const SLH_DSA_KEY &key = *hctx->key;
    const SLH_DSA_PARAM_SET &p = *key.parameter_set;
    const SLH_DSA_HASH_OPS &hash = *key.hash_ops;
    const size_t n = n_of(key);
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    key.address_ops->zeroAll(adrs);
    // R is appended by PRF_msg at the writer's cursor.
    uint8_t *r = kvrl_pkt_writer_cursor(wpkt);
    // r was taken before PRF_msg advanced the cursor, so it now points at the R just written in
    // the signature.
    if (r == nullptr || hash.PRF_msg(hctx, sk_prf(key), opt_rand, mp, mlen, wpkt) != 1) {
        return 0;
    }
    // R opens the signature: from here the digest, the indices it gives and
    // the path through the trees are public.
    kvrl::ct::declassify_range(r, n);
    uint8_t digest[KVRL_SLH_DSA_MAX_M];
    uint8_t pk_fors[KVRL_SLH_DSA_MAX_N];
    // The first k * a bits of the digest select the FORS leaves, rounded up to bytes. With k = 14
    // and a = 12 that is 168 bits, or 21 bytes.
    const auto md_len = static_cast<size_t>(p.k * p.a + 7) / 8;
    uint64_t tree_id = 0;
    uint32_t leaf_id = 0;
    // The check of md_len against m keeps the subtraction below from wrapping.
    int ok = hash.H_msg(hctx, r, pk_seed(key), pk_root(key), mp, mlen, digest, sizeof digest) == 1 &&
                     md_len <= static_cast<size_t>(p.m)
                 ? 1
                 : 0;
    if (ok == 1) {
        kvrl::PacketReader rest(digest + md_len, static_cast<size_t>(p.m) - md_len);
        ok = kvrl_slh_dsa_digest_indices(&rest, &p, &tree_id, &leaf_id);
    }
    if (ok == 1) {
        fors_address(key, tree_id, leaf_id, adrs);
        // Remembers where SIG_FORS starts, so that exactly the bytes fors_sign appends can be read
        // again.
        const uint8_t *fors = kvrl_pkt_writer_cursor(wpkt);
        ok = sd::fors_sign(hctx, digest, sk_seed(key), pk_seed(key), adrs, wpkt);
        const ptrdiff_t written = kvrl_pkt_writer_cursor(wpkt) - fors;
        if (ok == 1 && written >= 0) {
            // The FORS public key is derived from the signature just as a verifier does it, and
            // this value is what the hypertree then signs.
            kvrl::PacketReader mine(fors, static_cast<size_t>(written));
            ok = sd::fors_pkFromSig(hctx, &mine, digest, pk_seed(key), adrs, pk_fors, sizeof pk_fors);
        } else {
            ok = 0;
        }
    }
    if (ok == 1) {
        // As the verifier computes it from SIG_FORS: public.
        kvrl::ct::declassify_range(pk_fors, n);
        ok = sd::ht_sign(hctx, pk_fors, sk_seed(key), pk_seed(key), tree_id, leaf_id, wpkt);
    }
    // The finish comes first in the condition, so it runs even after a failed step; ok can only
    // stay 1, never return to it.
    ok = kvrl_pkt_writer_finish(wpkt) == 1 && ok == 1 ? 1 : 0;
    KOVREL_mem_wipe(digest, sizeof digest);
    KOVREL_mem_wipe(pk_fors, sizeof pk_fors);
    return ok;
}

}  // namespace

extern "C" {

// Recomputes PK.root from the seeds of hctx->key. With compare = 0 the result is stored in key,
// otherwise it is compared with the root key already has.
int kvrl_slh_dsa_compute_root(SLH_DSA_HASH_CONTEXT *hctx, SLH_DSA_KEY *key, int compare) {
    const SLH_DSA_KEY &own = *hctx->key;
    const SLH_DSA_PARAM_SET &p = *own.parameter_set;
    const size_t n = n_of(own);
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    own.address_ops->zeroAll(adrs);
    // The top layer, d - 1, consists of a single tree, so the tree address stays 0. Its root is
    // the node at index 0 and height hp.
    own.address_ops->setLayerAddress(adrs, static_cast<uint32_t>(p.d - 1));
    if (compare == 0) {
        uint8_t *root = key->key_bytes + 3 * n;
        if (sd::xmss_node(hctx, sk_seed(own), 0, static_cast<uint32_t>(p.hp), pk_seed(own), adrs, root, n) != 1) {
            return 0;
        }
        kvrl::ct::declassify_range(root, n);  // PK.root, public from here on
        return 1;
    }
    // A local buffer, so that a comparison leaves the key as it was.
    uint8_t root[KVRL_SLH_DSA_MAX_N];
    if (sd::xmss_node(hctx, sk_seed(own), 0, static_cast<uint32_t>(p.hp), pk_seed(own), adrs, root, sizeof root) != 1) {
        return 0;
    }
    return std::memcmp(root, pk_root(*key), n) == 0 ? 1 : 0;
}

// Fills the three seeds, lets hctx absorb PK.seed and computes the root. hctx must belong to this
// same key, since compute_root reads the seeds through hctx->key.
int kvrl_slh_dsa_generate_key_pair(SLH_DSA_HASH_CONTEXT *hctx, SLH_DSA_KEY *key, KVRL_LIB_CTX *libctx,
                                   const uint8_t *entropy, size_t entropy_len) {
    const size_t n = n_of(*key);
    bool ok;
    if (entropy != nullptr && entropy_len != 0) {
        // Given entropy is used as SK.seed, SK.prf and PK.seed in that order and must have exactly
        // that length: 48 bytes for n = 16. A null pointer or a length of 0 selects random seeds.
        ok = entropy_len == 3 * n;
        if (ok) {
            std::memcpy(key->key_bytes, entropy, 3 * n);
        }
    } else {
        // The two secret seeds come from the private generator, PK.seed from the public one.
        ok = RAND_priv_bytes_ex(libctx, key->key_bytes, 2 * n, 0) > 0 &&
             RAND_bytes_ex(libctx, key->key_bytes + 2 * n, n, 0) > 0;
    }
    // The order counts: the hashes behind the root start from states that have absorbed PK.seed,
    // so these must be set up first.
    ok = ok && key->hash_ops->seed_state_init(hctx, pk_seed(*key), n) == 1 &&
         kvrl_slh_dsa_compute_root(hctx, key, 0) == 1;
    // The first 2n bytes are the secret half. The public bytes may remain, but with public_part
    // null the key counts as having none.
    if (!ok) {
        key->holds_private = 0;
        key->public_part = nullptr;
        KOVREL_mem_wipe(key->key_bytes, 2 * n);
        return 0;
    }
    // Set only after every step has succeeded, because other functions take these two fields as
    // the sign that key material is present.
    key->public_part = key->key_bytes + 2 * n;
    key->holds_private = 1;
    return 1;
}

// Checks that the stored PK.root follows from the stored seeds. A key without its private part or
// its public part fails.
int kvrl_slh_dsa_key_pairwise_check(const SLH_DSA_KEY *key) {
    if (key->public_part == nullptr || key->holds_private == 0) {
        return 0;
    }
    SLH_DSA_HASH_CONTEXT *hctx = kvrl_slh_dsa_hash_ctx_create(key);
    if (hctx == nullptr) {
        return 0;
    }
    // The cast is harmless to the const key: with compare = 1 compute_root only reads it.
    const int ok = kvrl_slh_dsa_compute_root(hctx, const_cast<SLH_DSA_KEY *>(key), 1);
    kvrl_slh_dsa_hash_ctx_release(hctx);
    return ok;
}

// The result is msg itself, buf or a new allocation, and null on failure. The caller hands it to
// release_message with the same msg and buf, which tells the three cases apart by pointer.
uint8_t *kvrl_slh_dsa_encode_message(const uint8_t *msg, size_t msg_len, const uint8_t *ctx, size_t ctx_len, int encode,
                                     uint8_t *buf, size_t buf_size, size_t *out_len) {
    if (encode == 0) {
        *out_len = msg_len;
        return const_cast<uint8_t *>(msg);
    }
    // The context length has to fit the single byte it gets in the encoding.
    if (ctx_len > KVRL_SLH_DSA_MAX_CONTEXT) {
        return nullptr;
    }
    // The two extra bytes are the leading 0 and the context length: a 5-byte message with a 3-byte
    // context gives 10. As ctx_len is already bounded, a wrapped sum shows as a total below
    // msg_len.
    const size_t total = msg_len + ctx_len + 2;
    if (total < msg_len) {
        return nullptr;
    }
    *out_len = total;
    uint8_t *alloc = nullptr, *out = buf;
    // A total equal to buf_size still fits: callers with a 1024-byte buffer cause an allocation
    // from 1025 bytes on.
    if (buf_size < total) {
        if ((alloc = static_cast<uint8_t *>(KVRL_ZALLOC(total))) == nullptr) {
            return nullptr;
        }
        out = alloc;
    }
    KVRL_PKT_WRITER wpkt;
    // The leading 0 byte marks pure SLH-DSA as opposed to the pre-hash form.
    if (!kvrl_pkt_writer_init_fixed(&wpkt, out, total, 0) || !kvrl_pkt_writer_put_uint(&wpkt, 0, 1) ||
        !kvrl_pkt_writer_put_uint(&wpkt, ctx_len, 1) || !kvrl_pkt_writer_put_data(&wpkt, ctx, ctx_len) ||
        !kvrl_pkt_writer_put_data(&wpkt, msg, msg_len) || !kvrl_pkt_writer_finish(&wpkt)) {
        kvrl_pkt_writer_discard(&wpkt);
        // Frees alloc and not out, since out may be the caller's buffer.
        KVRL_FREE(alloc);
        return nullptr;
    }
    return out;
}

// Takes the two indices from the digest bytes after the FORS part, each as a big-endian number in
// whole bytes, then masks off the surplus high bits.
int kvrl_slh_dsa_digest_indices(kvrl::PacketReader *rd, const SLH_DSA_PARAM_SET *p, uint64_t *tree_id,
                                uint32_t *leaf_id) {
    // With h = 63 and hp = 9 the tree index has 54 bits, read as 7 bytes, and the leaf index 9
    // bits, read as 2. With h = 68 and hp = 4 the tree index fills all 64 bits; it then skips the
    // mask, as a shift by 64 would be undefined.
    const auto tree_bits = static_cast<uint32_t>(p->h - p->hp), leaf_bits = static_cast<uint32_t>(p->hp);
    uint64_t tree = 0, leaf = 0;
    if (!rd->get_be(tree, (tree_bits + 7) / 8) || !rd->get_be(leaf, (leaf_bits + 7) / 8)) {
        return 0;
    }
    *tree_id = tree_bits >= 64 ? tree : tree & ((uint64_t{1} << tree_bits) - 1);
    *leaf_id = static_cast<uint32_t>(leaf & ((uint64_t{1} << leaf_bits) - 1));
    return 1;
}

// A null sig asks only for the signature length. Otherwise the message is encoded, the buffer size
// and key are checked, and the signature is written; sig_len is set only on success.
int kvrl_slh_dsa_sign_message(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, size_t msg_len, const uint8_t *ctx,
                              size_t ctx_len, const uint8_t *add_rand, int encode, uint8_t *sig, size_t *sig_len,
                              size_t sig_size) {
    const SLH_DSA_KEY &key = *hctx->key;
    const auto need = static_cast<size_t>(key.parameter_set->signature_bytes);
    if (sig == nullptr) {
        *sig_len = need;
        return 1;
    }
    uint8_t buf[kStackMessage];
    size_t mlen = 0;
    const uint8_t *mp = kvrl_slh_dsa_encode_message(msg, msg_len, ctx, ctx_len, encode, buf, sizeof buf, &mlen);
    if (mp == nullptr) {
        return 0;
    }
    int ok = 0;
    KVRL_PKT_WRITER wpkt;
    // sig may be larger than needed, but the writer is limited to need bytes, so the rest of the
    // buffer is not touched.
    if (sig_size < need) {
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_INVALID_SIGNATURE_SIZE, __FILE__, __LINE__, "slh_sign_internal",
                       "is %zu, should be at least %zu", sig_size, need);
    } else if (key.holds_private == 0 || hctx->seeded_state == nullptr) {
        // A record whose states never absorbed PK.seed (made before the key
        // had material) cannot hash: as good as no key.
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_MISSING_KEY, __FILE__, __LINE__, "slh_sign_internal", nullptr);
    } else if (kvrl_pkt_writer_init_fixed(&wpkt, sig, need, 0)) {
        // Without added randomness PK.seed: the deterministic variant.
        ok = sign_internal(hctx, mp, mlen, add_rand != nullptr ? add_rand : pk_seed(key), &wpkt);
        if (ok == 1) {
            *sig_len = need;
        } else {
            kvrl_pkt_writer_discard(&wpkt);
            KOVREL_mem_wipe(sig, need);  // no partial signature left
        }
    }
    // Every outcome after the encoding arrives here, so the encoded copy is released on errors
    // too.
    release_message(mp, mlen, msg, buf);
    return ok;
}

// Rebuilds the FORS public key from the signature and checks it through the hypertree against
// PK.root. It needs only the public part of the key.
int kvrl_slh_dsa_verify_message(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, size_t msg_len, const uint8_t *ctx,
                                size_t ctx_len, int encode, const uint8_t *sig, size_t sig_len) {
    const SLH_DSA_KEY &key = *hctx->key;
    const SLH_DSA_PARAM_SET &p = *key.parameter_set;
    const size_t n = n_of(key);
    uint8_t buf[kStackMessage];
    size_t mlen = 0;
    const uint8_t *mp = kvrl_slh_dsa_encode_message(msg, msg_len, ctx, ctx_len, encode, buf, sizeof buf, &mlen);
    if (mp == nullptr) {
        return 0;
    }
    if (key.public_part == nullptr || hctx->seeded_state == nullptr) {
        kvrl_err_raise(ERR_LIB_PROV, PROV_R_MISSING_KEY, __FILE__, __LINE__, "slh_verify_internal", nullptr);
        release_message(mp, mlen, msg, buf);
        return 0;
    }
    // A null signature is refused with the wrong lengths rather than read.
    if (sig == nullptr || sig_len != static_cast<size_t>(p.signature_bytes)) {
        release_message(mp, mlen, msg, buf);
        return 0;
    }
    // One reader walks the signature from R over SIG_FORS to SIG_HT; each step continues where the
    // previous one stopped.
    kvrl::PacketReader rd(sig, sig_len);
    std::span<const uint8_t> r;
    uint8_t digest[KVRL_SLH_DSA_MAX_M];
    uint8_t pk_fors[KVRL_SLH_DSA_MAX_N];
    const auto md_len = static_cast<size_t>(p.k * p.a + 7) / 8;
    uint64_t tree_id = 0;
    uint32_t leaf_id = 0;
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    key.address_ops->zeroAll(adrs);
    int ok =
        rd.get_bytes(n, r) &&
                key.hash_ops->H_msg(hctx, r.data(), pk_seed(key), pk_root(key), mp, mlen, digest, sizeof digest) == 1 &&
                md_len <= sizeof digest
            ? 1
            : 0;
    if (ok == 1) {
        // Starts at the same offset as in sign_internal, so signer and verifier derive the same
        // tree and leaf from a digest.
        kvrl::PacketReader rest(digest + md_len, sizeof digest - md_len);
        ok = kvrl_slh_dsa_digest_indices(&rest, &p, &tree_id, &leaf_id);
    }
    if (ok == 1) {
        fors_address(key, tree_id, leaf_id, adrs);
        // The order is fixed, as both calls consume from rd. The final empty check refuses a
        // signature with bytes left over.
        ok = sd::fors_pkFromSig(hctx, &rd, digest, pk_seed(key), adrs, pk_fors, sizeof pk_fors) == 1 &&
                     sd::ht_verify(hctx, pk_fors, &rd, pk_seed(key), tree_id, leaf_id, pk_root(key)) == 1 && rd.empty()
                 ? 1
                 : 0;
    }
    // Reached after a failed step as well, so the buffers and the encoded message are cleaned up
    // on either result.
    KOVREL_mem_wipe(digest, sizeof digest);
    KOVREL_mem_wipe(pk_fors, sizeof pk_fors);
    release_message(mp, mlen, msg, buf);
    return ok;
}

}  // extern "C"
