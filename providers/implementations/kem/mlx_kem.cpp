// The hybrid KEMs of the TLS hybrid groups: an ML-KEM encapsulation and an
// ephemeral elliptic-curve Diffie-Hellman exchange, run on the hybrid key's
// two parts through the envelope layer, their outputs concatenated in the
// group's order (ciphertext and ephemeral public key; ML-KEM secret and
// Diffie-Hellman secret).
#include "mlx_kem.h"
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/owned.h"

#include <cstring>

namespace {

using kvrl::mlx::mlx_kem_key;

// Combines two key exchanges into one KEM: init borrows a hybrid key after checking its state,
// then encapsulate or decapsulate runs the ML-KEM part followed by the Diffie-Hellman part, each
// writing straight into its own range of the caller's buffers. The group's ml_kem_slot decides
// which part lies first, and both directions derive the same offsets from it, so a change to the
// layout must be made in both. Init has to precede either operation, and the key must outlive its
// use because no reference is taken. If either part fails, the whole secret is wiped.
struct mlx_kem_ctx {
    KVRL_LIB_CTX *libctx;
    const mlx_kem_key *key = nullptr;  // borrowed from the key object
    int op = 0;
};

mlx_kem_ctx *ctx_of(void *vctx) { return static_cast<mlx_kem_ctx *>(vctx); }

void *mlx_kem_newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    // Only libctx is given; key and op keep their defaults, so an operation called before init
    // finds a null key and fails.
    return kvrl::create<mlx_kem_ctx>(mlx_kem_ctx{kvrl::pkey::libctx_of(provctx)});
}

void mlx_kem_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

int mlx_kem_init(void *vctx, void *keydata, int op) {
    mlx_kem_ctx *c = ctx_of(vctx);
    const auto *key = static_cast<const mlx_kem_key *>(keydata);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    // The test relies on the states being ordered, with private above public, so that a key
    // holding its private part also qualifies for encapsulation.
    const int need = op == EVP_PKEY_OP_ENCAPSULATE ? kvrl::mlx::kHavePublic : kvrl::mlx::kHavePrivate;
    if (key == nullptr || key->state < need) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    c->key = key;
    c->op = op;
    return 1;
}

int mlx_kem_encapsulate_init(void *vctx, void *keydata, const KVRL_PARAM *) {
    return mlx_kem_init(vctx, keydata, EVP_PKEY_OP_ENCAPSULATE);
}
int mlx_kem_decapsulate_init(void *vctx, void *keydata, const KVRL_PARAM *) {
    return mlx_kem_init(vctx, keydata, EVP_PKEY_OP_DECAPSULATE);
}

// There are no parameters to set, so any list is accepted and ignored, as it is in the two init
// entries.
int mlx_kem_set_ctx_params(void *, const KVRL_PARAM *) { return 1; }
// Just the terminating entry, which tells callers that nothing can be set.
constexpr KVRL_PARAM kNothing[] = {{nullptr, 0, nullptr, 0, 0}};
const KVRL_PARAM *mlx_kem_settable_ctx_params(void *, void *) { return kNothing; }

// The format in what must take a string and then an unsigned long, in that order; the cast makes
// the length match %lu on platforms where size_t is another type.
void raise_size(const char *what, const char *name, size_t len) {
    KVRL_RAISE_DATA(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR, what, name, static_cast<unsigned long>(len));
}

// The Diffie-Hellman secret of own and peer, into out (it must be the
// group's length).
// CT: the secret is only copied.
[[nodiscard]] bool derive_part(const mlx_kem_key &key, EVP_PKEY *own, EVP_PKEY *peer, uint8_t *out) {
    kvrl::own::PkeyCtx d(EVP_PKEY_CTX_new_for_key(key.libctx, own, key.propq));
    // Passed in as the room at out and overwritten with the length actually produced, which is why
    // it is compared again after the derivation.
    size_t len = key.xinfo->shsec_bytes;
    if (!d || EVP_PKEY_derive_init_noparams(d.get()) != 1 || EVP_PKEY_derive_set_peer_validated(d.get(), peer) != 1 ||
        EVP_PKEY_derive(d.get(), out, &len) != 1) {
        return false;
    }
    // The offsets in the combined secret are fixed from shsec_bytes, so a shorter result would
    // leave unfilled bytes inside it.
    if (len != key.xinfo->shsec_bytes) {
        raise_size("unexpected %s shared secret output size: %lu", key.xinfo->keytype, len);
        return false;
    }
    return true;
}

// The peer of the decapsulation: a new key object with the parameters of
// the hybrid key's own elliptic-curve part and the encoded public key.
kvrl::own::Pkey peer_key(const mlx_kem_key &key, const uint8_t *pub) {
    kvrl::own::Pkey peer(EVP_PKEY_new());
    // The parameters are copied first because the encoded public key does not say which group it
    // belongs to. Returning null on failure releases the partly built key through its owner.
    if (!peer || EVP_PKEY_copy_parameters(peer.get(), key.xkey) != 1 ||
        EVP_PKEY_set1_encoded_pubkey(peer.get(), pub, key.xinfo->pubkey_bytes) != 1) {
        return nullptr;
    }
    return peer;
}

// Fills both halves of ct and secret at fixed offsets, so the caller must already have checked
// both capacities. On failure one half of the secret may be written; wiping it is left to
// mlx_kem_encapsulate.
[[nodiscard]] bool encap_parts(const mlx_kem_key &key, uint8_t *ct, uint8_t *secret) {
    const kvrl::mlx::Share &x = *key.xinfo;
    // Slot is 0 when the ML-KEM part comes first and 1 when it comes second, so multiplying by
    // slot or by 1 - slot gives each part's offset. With a 65-byte share and a 1088-byte
    // ciphertext, slot 0 puts the ciphertext at 0 and the share at 1088; slot 1 puts the share at
    // 0 and the ciphertext at 65. The secrets follow the same order.
    const size_t slot = static_cast<size_t>(x.ml_kem_slot);
    const size_t nct = static_cast<size_t>(key.minfo->ctext_bytes);
    kvrl::own::PkeyCtx m(EVP_PKEY_CTX_new_for_key(key.libctx, key.mkey, key.propq));
    size_t ctlen = nct, sslen = KVRL_ML_KEM_SHARED_SECRET_BYTES;
    if (!m || EVP_PKEY_init_encapsulate(m.get(), nullptr) != 1 ||
        EVP_PKEY_encapsulate(m.get(), ct + slot * x.pubkey_bytes, &ctlen, secret + slot * x.shsec_bytes, &sslen) != 1) {
        return false;
    }
    // Anything but the exact size would break the concatenation, because the receiver splits the
    // message at fixed offsets.
    if (ctlen != nct) {
        raise_size("unexpected %s ciphertext output size: %lu", key.minfo->name, ctlen);
        return false;
    }
    if (sslen != KVRL_ML_KEM_SHARED_SECRET_BYTES) {
        raise_size("unexpected %s shared secret output size: %lu", key.minfo->name, sslen);
        return false;
    }
    // The ephemeral key of the group, its public key the share.
    kvrl::own::PkeyCtx g(EVP_PKEY_CTX_new_for_key(key.libctx, key.xkey, key.propq));
    EVP_PKEY *raw = nullptr;
    if (!g || EVP_PKEY_init_keygen(g.get()) != 1 || EVP_PKEY_keygen(g.get(), &raw) != 1) {
        return false;
    }
    // Ownership is taken at once, so every return below frees the ephemeral key, and its private
    // half does not outlive this call.
    kvrl::own::Pkey eph(raw);
    size_t publen = 0;
    if (EVP_PKEY_get_octets_param(eph.get(), KVRL_PKEY_PARAM_ENCODED_PUBLIC_KEY, ct + (1 - slot) * nct, x.pubkey_bytes,
                                  &publen) != 1) {
        return false;
    }
    if (publen != x.pubkey_bytes) {
        raise_size("unexpected %s public key output size: %lu", x.keytype, publen);
        return false;
    }
    // Pairs the ephemeral private key with the recipient's public one; the recipient gets the same
    // value from its own private key and the share in ct.
    return derive_part(key, eph.get(), key.xkey, secret + (1 - slot) * KVRL_ML_KEM_SHARED_SECRET_BYTES);
}

int mlx_kem_encapsulate(void *vctx, unsigned char *ct, size_t *ctlen, unsigned char *secret, size_t *secretlen) {
    const mlx_kem_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    const mlx_kem_key *key = c->key;
    if (key == nullptr || key->state == kvrl::mlx::kNoKey) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    const size_t want_ct = key->ctext_len(), want_ss = key->secret_len();
    // A null ct is a size query: each length pointer that is present is filled, and at least one
    // must be.
    if (ct == nullptr) {
        if (ctlen == nullptr && secretlen == nullptr) {
            return 0;
        }
        if (ctlen != nullptr) {
            *ctlen = want_ct;
        }
        if (secretlen != nullptr) {
            *secretlen = want_ss;
        }
        return 1;
    }
    if (secret == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NULL_OUTPUT_BUFFER, "null shared-secret output buffer");
        return 0;
    }
    if (ctlen == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NULL_LENGTH_POINTER, "null ciphertext input/output length pointer");
        return 0;
    }
    // A larger buffer is fine; the length is then lowered to the exact size, and the same holds
    // for the secret below.
    if (*ctlen < want_ct) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "ciphertext buffer too small");
        return 0;
    }
    *ctlen = want_ct;
    if (secretlen == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NULL_LENGTH_POINTER, "null shared secret input/output length pointer");
        return 0;
    }
    if (*secretlen < want_ss) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "shared-secret buffer too small");
        return 0;
    }
    *secretlen = want_ss;
    // The ML-KEM secret may already be in place when the Diffie-Hellman part fails, so the whole
    // output is wiped and not just the second half.
    if (!encap_parts(*key, ct, secret)) {
        KOVREL_mem_wipe(secret, want_ss);
        return 0;
    }
    return 1;
}

// CT: the ML-KEM half keeps its implicit rejection (a tampered ciphertext
// gives an unrelated secret); the secrets are only copied.
int mlx_kem_decapsulate(void *vctx, unsigned char *secret, size_t *secretlen, const unsigned char *ct, size_t ctlen) {
    const mlx_kem_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    const mlx_kem_key *key = c->key;
    if (key == nullptr || key->state < kvrl::mlx::kHavePrivate) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    const size_t want_ss = key->secret_len();
    if (secretlen == nullptr) {
        return 0;
    }
    // The size query is answered before the ciphertext is looked at, so ct may be null here.
    if (secret == nullptr) {
        *secretlen = want_ss;
        return 1;
    }
    if (*secretlen < want_ss) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "shared-secret buffer too small");
        return 0;
    }
    *secretlen = want_ss;
    // The length must match exactly, since both parts are located by fixed offsets and nothing in
    // the message marks where one ends.
    if (ct == nullptr || ctlen != key->ctext_len()) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_WRONG_CIPHERTEXT_SIZE, "wrong decapsulation input ciphertext size: %lu",
                        static_cast<unsigned long>(ctlen));
        return 0;
    }
    const kvrl::mlx::Share &x = *key->xinfo;
    const size_t slot = static_cast<size_t>(x.ml_kem_slot);
    const size_t nct = static_cast<size_t>(key->minfo->ctext_bytes);
    kvrl::own::PkeyCtx m(EVP_PKEY_CTX_new_for_key(key->libctx, key->mkey, key->propq));
    size_t sslen = KVRL_ML_KEM_SHARED_SECRET_BYTES;
    // Reads and writes at the offsets that encap_parts used: with slot 1 the ciphertext starts
    // after the share and its secret after the Diffie-Hellman secret.
    bool ok =
        m && EVP_PKEY_init_decapsulate(m.get(), nullptr) == 1 &&
        EVP_PKEY_decapsulate(m.get(), secret + slot * x.shsec_bytes, &sslen, ct + slot * x.pubkey_bytes, nct) == 1;
    if (ok && sslen != KVRL_ML_KEM_SHARED_SECRET_BYTES) {
        raise_size("unexpected %s shared secret output size: %lu", key->minfo->name, sslen);
        ok = false;
    }
    if (ok) {
        // The share occupies the place the ciphertext leaves free: offset nct for slot 0, offset 0
        // for slot 1.
        kvrl::own::Pkey peer = peer_key(*key, ct + (1 - slot) * nct);
        ok = peer && derive_part(*key, key->xkey, peer.get(), secret + (1 - slot) * KVRL_ML_KEM_SHARED_SECRET_BYTES);
    }
    // Covers a failure in either part, including a share that cannot be decoded after the ML-KEM
    // secret was already written.
    if (!ok) {
        KOVREL_mem_wipe(secret, want_ss);
        return 0;
    }
    return 1;
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_mlx_kem_functions, (KVRL_FUNC_KEM_NEWCTX, &mlx_kem_newctx),
                    (KVRL_FUNC_KEM_ENCAPSULATE_INIT, &mlx_kem_encapsulate_init),
                    (KVRL_FUNC_KEM_ENCAPSULATE, &mlx_kem_encapsulate),
                    (KVRL_FUNC_KEM_DECAPSULATE_INIT, &mlx_kem_decapsulate_init),
                    (KVRL_FUNC_KEM_DECAPSULATE, &mlx_kem_decapsulate), (KVRL_FUNC_KEM_FREECTX, &mlx_kem_freectx),
                    (KVRL_FUNC_KEM_SET_CTX_PARAMS, &mlx_kem_set_ctx_params),
                    (KVRL_FUNC_KEM_SETTABLE_CTX_PARAMS, &mlx_kem_settable_ctx_params));
