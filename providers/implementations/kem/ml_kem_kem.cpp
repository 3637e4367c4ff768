// ML-KEM encapsulation and decapsulation (FIPS 203 sections 7.2 and 7.3)
// through the KEM contract, for the three parameter sets' rows: the
// context borrows the key, and an "ikme" of 32 bytes makes the next
// encapsulation deterministic (once).
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/ml_kem.h"
#include "internal/param_decode.h"

#include <cstring>

namespace {

// Serves ML-KEM through the provider KEM table: an init call checks and borrows a key, then
// encapsulate or decapsulate checks the caller's buffers and hands the arithmetic to the
// kvrl_ml_kem_* functions. Init must come first, since both operations read the key it stored in
// the context. The context also carries the optional seed, which arrives through init's parameters
// or the set call, feeds the next encapsulation and is then wiped. A null output buffer turns
// either operation into a size query.
constexpr size_t kSecretLen = KVRL_ML_KEM_SHARED_SECRET_BYTES;

// The entropy pointer refers to the object's own entropy_buf, so a copied context would point into
// its source; copying is therefore deleted. No reference is taken on the key, so it must outlive
// its use through the context.
struct ml_kem_kem_ctx {
    const ML_KEM_KEY *key = nullptr;  // borrowed from the key object
    uint8_t entropy_buf[KVRL_ML_KEM_RANDOM_BYTES] = {};
    uint8_t *entropy = nullptr;  // entropy_buf while "ikme" is set
    int op = 0;

    ml_kem_kem_ctx() noexcept = default;
    ~ml_kem_kem_ctx() { drop_entropy(); }
    ml_kem_kem_ctx(const ml_kem_kem_ctx &) = delete;
    ml_kem_kem_ctx &operator=(const ml_kem_kem_ctx &) = delete;
    // Wipes the bytes as well as clearing the pointer, because whoever knows the seed can
    // recompute the encapsulated secret. Calling it with no seed set is harmless.
    void drop_entropy() noexcept {
        KOVREL_mem_wipe(entropy_buf, sizeof entropy_buf);
        entropy = nullptr;
    }
};

ml_kem_kem_ctx *ctx_of(void *vctx) { return static_cast<ml_kem_kem_ctx *>(vctx); }

void *ml_kem_newctx(void *) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<ml_kem_kem_ctx>();
}

void ml_kem_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

// Filled by the decoder; ikme stays null when the caller's list has no such entry.
struct SetEntries {
    const KVRL_PARAM *ikme = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::ikme>("ikme", KVRL_PARAM_OCTETS),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

int ml_kem_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    ml_kem_kem_ctx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "ml_kem_set_ctx_params_decoder")) {
        return 0;
    }
    // Decapsulation has no use for entropy: it is ignored there.
    if (e.ikme == nullptr || c->op != EVP_PKEY_OP_ENCAPSULATE) {
        return 1;
    }
    const void *v = nullptr;
    size_t len = 0;
    // Only a seed of exactly the buffer's size is accepted. A rejected one also discards a seed
    // set earlier, so the next encapsulation draws fresh randomness instead of using the older
    // value.
    if (!KVRL_PARAM_get_octet_string_ptr(e.ikme, &v, &len) || len != sizeof c->entropy_buf) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_SEED_LENGTH);
        c->drop_entropy();
        return 0;
    }
    // The bytes are copied because v points into the caller's parameter data, which need not live
    // until the encapsulation.
    std::memcpy(c->entropy_buf, v, len);
    c->entropy = c->entropy_buf;
    return 1;
}

const KVRL_PARAM *ml_kem_settable_ctx_params(void *, void *) { return kSettable.data(); }

int ml_kem_init(void *vctx, void *keydata, const KVRL_PARAM params[], int op) {
    ml_kem_kem_ctx *c = ctx_of(vctx);
    const auto *key = static_cast<const ML_KEM_KEY *>(keydata);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    // Which part of the key must be present depends on the operation: encapsulation tests t,
    // decapsulation tests s, and each operation repeats its test before use.
    if (key == nullptr || (op == EVP_PKEY_OP_ENCAPSULATE ? key->t == nullptr : key->s == nullptr)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    c->key = key;
    // op has to be stored before the parameters are read, since the set call ignores "ikme" unless
    // op says encapsulate. Dropping the entropy in between keeps a seed from an earlier init out
    // of this one, yet lets params supply a new one.
    c->op = op;
    c->drop_entropy();
    return ml_kem_set_ctx_params(c, params);
}

int ml_kem_encapsulate_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return ml_kem_init(vctx, keydata, params, EVP_PKEY_OP_ENCAPSULATE);
}

int ml_kem_decapsulate_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return ml_kem_init(vctx, keydata, params, EVP_PKEY_OP_DECAPSULATE);
}

// The output checks, in order; each names what is missing or short.
[[nodiscard]] bool encap_outputs_ok(unsigned char *secret, size_t *ctlen, size_t *secretlen, size_t want) {
    if (secret == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NULL_OUTPUT_BUFFER, "NULL shared-secret buffer");
        return false;
    }
    if (ctlen == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NULL_LENGTH_POINTER, "null ciphertext input/output length pointer");
        return false;
    }
    // The length is the capacity on entry and the exact size afterwards: with want at 1088, a
    // 1200-byte buffer passes and 1088 is reported.
    if (*ctlen < want) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "ciphertext buffer too small");
        return false;
    }
    *ctlen = want;
    if (secretlen == nullptr) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_NULL_LENGTH_POINTER, "null shared secret input/output length pointer");
        return false;
    }
    if (*secretlen < kSecretLen) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "shared-secret buffer too small");
        return false;
    }
    *secretlen = kSecretLen;
    return true;
}

// CT: m, K and r stay secret (kvrl_ml_kem_encaps_*).
int ml_kem_encapsulate(void *vctx, unsigned char *ct, size_t *ctlen, unsigned char *secret, size_t *secretlen) {
    ml_kem_kem_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    const ML_KEM_KEY *key = c->key;
    if (key == nullptr || key->t == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    const size_t want = static_cast<size_t>(key->vinfo->ctext_bytes);
    int ret = 0;
    // Each length pointer that is present gets its size; with both null there is nothing to report
    // and the query fails.
    if (ct == nullptr) {
        if (ctlen != nullptr || secretlen != nullptr) {
            if (ctlen != nullptr) {
                *ctlen = want;
            }
            if (secretlen != nullptr) {
                *secretlen = kSecretLen;
            }
            ret = 1;
        }
        // A size query computes nothing: a fixed "ikme" stays for the
        // encapsulation that follows.
        return ret;
    }
    // The seed is dropped below even when these checks fail, so a caller that retries with larger
    // buffers must set "ikme" again to get a deterministic result.
    if (encap_outputs_ok(secret, ctlen, secretlen, want)) {
        ret = c->entropy != nullptr
                  ? kvrl_ml_kem_encaps_seeded(ct, want, secret, kSecretLen, c->entropy, sizeof c->entropy_buf, key)
                  : kvrl_ml_kem_encaps_random(ct, want, secret, kSecretLen, key);
    }
    // A fixed "ikme" serves one encapsulation only.
    c->drop_entropy();
    return ret;
}

// CT: implicit rejection chooses the secret without a branch
// (kvrl_ml_kem_decaps).
int ml_kem_decapsulate(void *vctx, unsigned char *secret, size_t *secretlen, const unsigned char *ct, size_t ctlen) {
    const ml_kem_kem_ctx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    const ML_KEM_KEY *key = c->key;
    if (key == nullptr || key->s == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    // The length pointer is required even for a size query, being the only output of one.
    if (secretlen == nullptr) {
        return 0;
    }
    if (secret == nullptr) {
        *secretlen = kSecretLen;
        return 1;
    }
    if (*secretlen < kSecretLen) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL, "shared-secret buffer too small");
        return 0;
    }
    *secretlen = kSecretLen;
    // Success does not prove that both sides hold the same secret: under implicit rejection a
    // tampered ciphertext of the right length still yields a secret, just a different one.
    return kvrl_ml_kem_decaps(secret, kSecretLen, ct, ctlen, key);
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_ml_kem_kem_functions, (KVRL_FUNC_KEM_NEWCTX, &ml_kem_newctx),
                    (KVRL_FUNC_KEM_ENCAPSULATE_INIT, &ml_kem_encapsulate_init),
                    (KVRL_FUNC_KEM_ENCAPSULATE, &ml_kem_encapsulate),
                    (KVRL_FUNC_KEM_DECAPSULATE_INIT, &ml_kem_decapsulate_init),
                    (KVRL_FUNC_KEM_DECAPSULATE, &ml_kem_decapsulate), (KVRL_FUNC_KEM_FREECTX, &ml_kem_freectx),
                    (KVRL_FUNC_KEM_SET_CTX_PARAMS, &ml_kem_set_ctx_params),
                    (KVRL_FUNC_KEM_SETTABLE_CTX_PARAMS, &ml_kem_settable_ctx_params));
