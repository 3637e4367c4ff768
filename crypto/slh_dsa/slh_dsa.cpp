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

constexpr size_t kStackMessage = 1024;

size_t n_of(const SLH_DSA_KEY &key) { return static_cast<size_t>(key.parameter_set->n); }
const uint8_t *sk_seed(const SLH_DSA_KEY &key) { return key.key_bytes; }
const uint8_t *sk_prf(const SLH_DSA_KEY &key) { return key.key_bytes + n_of(key); }
const uint8_t *pk_seed(const SLH_DSA_KEY &key) { return key.key_bytes + 2 * n_of(key); }
const uint8_t *pk_root(const SLH_DSA_KEY &key) { return key.key_bytes + 3 * n_of(key); }

// The bytes of md: the k a-bit FORS indices.
size_t md_bytes(const SLH_DSA_PARAM_SET &p) { return static_cast<size_t>(p.k * p.a + 7) / 8; }

// M' of a call, released with the call.
class Message {
  public:
    Message(const uint8_t *msg, size_t msg_len, const uint8_t *ctx, size_t ctx_len, int encode) noexcept
        : msg_(msg), p_(kvrl_slh_dsa_encode_message(msg, msg_len, ctx, ctx_len, encode, buf_, sizeof buf_, &len_)) {}
    ~Message() { kvrl_slh_dsa_release_message(p_, len_, msg_, buf_, sizeof buf_); }
    Message(const Message &) = delete;
    Message &operator=(const Message &) = delete;
    const uint8_t *data() const noexcept { return p_; }
    size_t size() const noexcept { return len_; }

  private:
    const uint8_t *msg_;
    uint8_t buf_[kStackMessage];
    size_t len_ = 0;
    uint8_t *p_;
};

// The digest's md and the tree and leaf indices.
struct Digest {
    kvrl::Wiped<uint8_t[KVRL_SLH_DSA_MAX_M]> bytes;
    uint64_t tree_id = 0;
    uint32_t leaf_id = 0;

    [[nodiscard]] bool split(const SLH_DSA_PARAM_SET &p) noexcept {
        const size_t md = md_bytes(p);
        kvrl::PacketReader rest(bytes.v + md, static_cast<size_t>(p.m) - md);
        return kvrl_slh_dsa_digest_indices(&rest, &p, &tree_id, &leaf_id) == 1;
    }
};

// The FORS address of the digest's key pair.
void fors_address(const SLH_DSA_KEY &key, const Digest &dg, uint8_t *adrs) {
    const SLH_DSA_ADDRESS_OPS &a = *key.address_ops;
    a.zeroAll(adrs);
    a.setTreeAddress(adrs, dg.tree_id);
    a.setTypeAndClear(adrs, KVRL_SLH_DSA_FORS_TREE);
    a.setKeyPairAddress(adrs, dg.leaf_id);
}

// slh_sign_internal into sig (signature_bytes long).
[[nodiscard]] bool sign_internal(SLH_DSA_HASH_CONTEXT *hctx, const Message &m, const uint8_t *opt_rand,
                                 uint8_t *sig) noexcept {
    const SLH_DSA_KEY &key = *hctx->key;
    const SLH_DSA_PARAM_SET &p = *key.parameter_set;
    const sd::Tree t(hctx);
    const SLH_DSA_HASH_OPS &hash = *key.hash_ops;
    uint8_t *r = sig;
    KVRL_PKT_WRITER pkt;
    if (kvrl_pkt_writer_init_fixed(&pkt, r, t.n, 0) != 1) {
        return false;
    }
    const bool have_r = hash.PRF_msg(hctx, sk_prf(key), opt_rand, m.data(), m.size(), &pkt) == 1;
    if (kvrl_pkt_writer_finish(&pkt) != 1 || !have_r) {
        return false;
    }
    // R opens the signature: from here the digest, the indices it gives and
    // the path through the trees are public.
    kvrl::ct::declassify_range(r, t.n);
    Digest dg;
    if (hash.H_msg(hctx, r, pk_seed(key), pk_root(key), m.data(), m.size(), dg.bytes.v, sizeof dg.bytes.v) != 1 ||
        !dg.split(p)) {
        return false;
    }
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    fors_address(key, dg, adrs);
    sd::SigWriter w{sig + t.n};
    uint8_t *fors = w.p;
    if (!sd::fors_sign(t, dg.bytes.v, sk_seed(key), pk_seed(key), adrs, w)) {
        return false;
    }
    kvrl::PacketReader written(fors, static_cast<size_t>(w.p - fors));
    kvrl::Wiped<uint8_t[KVRL_SLH_DSA_MAX_N]> pk_fors;
    if (!sd::fors_pkFromSig(t, written, dg.bytes.v, pk_seed(key), adrs, pk_fors.v)) {
        return false;
    }
    // As the verifier computes it from SIG_FORS: public.
    kvrl::ct::declassify_range(pk_fors.v, t.n);
    return sd::ht_sign(t, pk_fors.v, sk_seed(key), pk_seed(key), dg.tree_id, dg.leaf_id, w) &&
           w.p == sig + p.signature_bytes;
}

}  // namespace

extern "C" {

int kvrl_slh_dsa_compute_root(SLH_DSA_HASH_CONTEXT *hctx, SLH_DSA_KEY *key, int compare) {
    const sd::Tree t(hctx);
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    key->address_ops->zeroAll(adrs);
    key->address_ops->setLayerAddress(adrs, t.d - 1);
    uint8_t root[KVRL_SLH_DSA_MAX_N];
    if (!sd::xmss_node(t, sk_seed(*key), 0, t.hp, pk_seed(*key), adrs, root)) {
        return 0;
    }
    if (compare != 0) {
        return std::memcmp(root, pk_root(*key), t.n) == 0 ? 1 : 0;
    }
    kvrl::ct::declassify_range(root, t.n);  // PK.root, public from here on
    std::memcpy(key->key_bytes + 3 * t.n, root, t.n);
    return 1;
}

int kvrl_slh_dsa_generate_key_pair(SLH_DSA_HASH_CONTEXT *hctx, SLH_DSA_KEY *key, KVRL_LIB_CTX *libctx,
                                   const uint8_t *entropy, size_t entropy_len) {
    const size_t n = n_of(*key);
    bool ok;
    if (entropy != nullptr && entropy_len != 0) {
        ok = entropy_len == 3 * n;
        if (ok) {
            std::memcpy(key->key_bytes, entropy, 3 * n);
        }
    } else {
        ok = RAND_priv_bytes_ex(libctx, key->key_bytes, 2 * n, 0) > 0 &&
             RAND_bytes_ex(libctx, key->key_bytes + 2 * n, n, 0) > 0;
    }
    ok = ok && key->hash_ops->seed_state_init(hctx, pk_seed(*key), n) == 1 &&
         kvrl_slh_dsa_compute_root(hctx, key, 0) == 1;
    if (!ok) {
        key->holds_private = 0;
        key->public_part = nullptr;
        KOVREL_mem_wipe(key->key_bytes, 2 * n);
        return 0;
    }
    key->public_part = key->key_bytes + 2 * n;
    key->holds_private = 1;
    return 1;
}

int kvrl_slh_dsa_key_pairwise_check(const SLH_DSA_KEY *key) {
    if (key->public_part == nullptr || key->holds_private == 0) {
        return 0;
    }
    SLH_DSA_HASH_CONTEXT *hctx = kvrl_slh_dsa_hash_ctx_create(key);
    if (hctx == nullptr) {
        return 0;
    }
    const int ok = kvrl_slh_dsa_compute_root(hctx, const_cast<SLH_DSA_KEY *>(key), 1);
    kvrl_slh_dsa_hash_ctx_release(hctx);
    return ok;
}

uint8_t *kvrl_slh_dsa_encode_message(const uint8_t *msg, size_t msg_len, const uint8_t *ctx, size_t ctx_len, int encode,
                                     uint8_t *buf, size_t buf_size, size_t *out_len) {
    if (encode == 0) {
        *out_len = msg_len;
        return const_cast<uint8_t *>(msg);
    }
    if (ctx_len > KVRL_SLH_DSA_MAX_CONTEXT) {
        return nullptr;
    }
    const size_t total = msg_len + ctx_len + 2;
    if (total < msg_len) {
        return nullptr;
    }
    *out_len = total;
    uint8_t *out = buf;
    if (buf_size < total && (out = static_cast<uint8_t *>(KVRL_ZALLOC(total))) == nullptr) {
        return nullptr;
    }
    out[0] = 0;
    out[1] = static_cast<uint8_t>(ctx_len);
    if (ctx_len != 0) {
        std::memcpy(out + 2, ctx, ctx_len);
    }
    if (msg_len != 0) {
        std::memcpy(out + 2 + ctx_len, msg, msg_len);
    }
    return out;
}

void kvrl_slh_dsa_release_message(uint8_t *mp, size_t len, const uint8_t *msg, uint8_t *buf, size_t buf_size) {
    if (mp == nullptr || mp == msg) {
        return;
    }
    if (mp == buf) {
        KOVREL_mem_wipe(buf, buf_size);
    } else {
        KVRL_CLEAR_FREE(mp, len);
    }
}

int kvrl_slh_dsa_digest_indices(kvrl::PacketReader *rd, const SLH_DSA_PARAM_SET *p, uint64_t *tree_id,
                                uint32_t *leaf_id) {
    const auto tree_bits = static_cast<uint32_t>(p->h - p->hp), leaf_bits = static_cast<uint32_t>(p->hp);
    uint64_t tree = 0, leaf = 0;
    if (!rd->get_be(tree, (tree_bits + 7) / 8) || !rd->get_be(leaf, (leaf_bits + 7) / 8)) {
        return 0;
    }
    *tree_id = tree_bits >= 64 ? tree : tree & ((uint64_t{1} << tree_bits) - 1);
    *leaf_id = static_cast<uint32_t>(leaf & ((uint64_t{1} << leaf_bits) - 1));
    return 1;
}

int kvrl_slh_dsa_sign_message(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, size_t msg_len, const uint8_t *ctx,
                              size_t ctx_len, const uint8_t *add_rand, int encode, uint8_t *sig, size_t *sig_len,
                              size_t sig_size) {
    const SLH_DSA_KEY &key = *hctx->key;
    const auto need = static_cast<size_t>(key.parameter_set->signature_bytes);
    if (sig == nullptr) {
        *sig_len = need;
        return 1;
    }
    const Message m(msg, msg_len, ctx, ctx_len, encode);
    if (m.data() == nullptr) {
        return 0;
    }
    if (sig_size < need) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_SIGNATURE_SIZE, "is %zu, should be at least %zu", sig_size, need);
        return 0;
    }
    if (key.holds_private == 0 || hctx->seeded_state == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    if (!sign_internal(hctx, m, add_rand != nullptr ? add_rand : pk_seed(key), sig)) {
        KOVREL_mem_wipe(sig, need);
        return 0;
    }
    *sig_len = need;
    return 1;
}

int kvrl_slh_dsa_verify_message(SLH_DSA_HASH_CONTEXT *hctx, const uint8_t *msg, size_t msg_len, const uint8_t *ctx,
                                size_t ctx_len, int encode, const uint8_t *sig, size_t sig_len) {
    const SLH_DSA_KEY &key = *hctx->key;
    const Message m(msg, msg_len, ctx, ctx_len, encode);
    if (m.data() == nullptr) {
        return 0;
    }
    if (key.public_part == nullptr || hctx->seeded_state == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    if (sig == nullptr || sig_len != static_cast<size_t>(key.parameter_set->signature_bytes)) {
        return 0;
    }
    const sd::Tree t(hctx);
    kvrl::PacketReader rd(sig, sig_len);
    std::span<const uint8_t> r;
    Digest dg;
    if (!rd.get_bytes(t.n, r) ||
        key.hash_ops->H_msg(hctx, r.data(), pk_seed(key), pk_root(key), m.data(), m.size(), dg.bytes.v,
                            sizeof dg.bytes.v) != 1 ||
        !dg.split(*key.parameter_set)) {
        return 0;
    }
    uint8_t adrs[KVRL_SLH_DSA_ADDRESS_BYTES];
    fors_address(key, dg, adrs);
    uint8_t pk_fors[KVRL_SLH_DSA_MAX_N];
    return sd::fors_pkFromSig(t, rd, dg.bytes.v, pk_seed(key), adrs, pk_fors) &&
                   sd::ht_verify(t, pk_fors, rd, pk_seed(key), dg.tree_id, dg.leaf_id, pk_root(key)) && rd.empty()
               ? 1
               : 0;
}

}  // extern "C"
