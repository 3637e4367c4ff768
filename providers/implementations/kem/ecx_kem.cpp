// DHKEM(X25519, HKDF-SHA256) and DHKEM(X448, HKDF-SHA512) of RFC 9180
// section 4.1 through the KEM contract, in base and authenticated modes:
// Encap/Decap and AuthEncap/AuthDecap over ECX_KEY keys held by
// reference.  The ephemeral key is random, or derived from the "ikme"
// input keying material (DeriveKeyPair, section 7.1.3) for tests that
// need fixed output.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/ecx.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/hpke.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <cstring>

namespace {

constexpr int kModeDhkem = 1;
// What kem_context can hold: enc, the recipient's and the sender's
// public keys.
constexpr size_t kMaxKemContext = 3 * KVRL_ECX_MAX_KEYLEN;
constexpr size_t kMaxSecret = 64;

struct KemCtx {
    KVRL_LIB_CTX *libctx;
    ECX_KEY *recipient = nullptr;
    ECX_KEY *sender = nullptr;  // the authentication key, or null
    int mode = kModeDhkem;
    int op = 0;
    uint8_t *ikm = nullptr;  // the ephemeral key's input keying material, wiped when it goes
    size_t ikmlen = 0;
    const KVRL_HPKE_KEM_INFO *info = nullptr;

    explicit KemCtx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~KemCtx() {
        drop_ikm();
        kvrl_ecx_key_release(recipient);
        kvrl_ecx_key_release(sender);
    }
    KemCtx(const KemCtx &) = delete;
    KemCtx &operator=(const KemCtx &) = delete;
    void drop_ikm() noexcept {
        KVRL_CLEAR_FREE(ikm, ikmlen);
        ikm = nullptr;
        ikmlen = 0;
    }
};

KemCtx *ctx_of(void *vctx) { return static_cast<KemCtx *>(vctx); }

void *ecxkem_newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<KemCtx>(kvrl::pkey::libctx_of(provctx));
}

void ecxkem_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

struct SetEntries {
    const KVRL_PARAM *op = nullptr, *ikme = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::op>("operation", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::ikme>("ikme", KVRL_PARAM_OCTETS),
};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

int ecxkem_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    KemCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e)) {
        return 0;
    }
    if (e.ikme != nullptr) {
        uint8_t *copy = nullptr;
        const size_t n = e.ikme->data != nullptr ? e.ikme->data_size : 0;
        if (n != 0) {
            copy = static_cast<uint8_t *>(KVRL_MALLOC(n));
            if (copy == nullptr) {
                return 0;
            }
            std::memcpy(copy, e.ikme->data, n);
        }
        c->drop_ikm();
        c->ikm = copy;
        c->ikmlen = n;
    }
    if (e.op != nullptr) {
        const char *name = nullptr;
        if (e.op->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(e.op, &name) ||
            name == nullptr || KOVREL_str_compare_nocase(name, "DHKEM") != 0) {
            return 0;
        }
        c->mode = kModeDhkem;
    }
    return 1;
}

const KVRL_PARAM *ecxkem_settable_ctx_params(void *, void *) { return kSettable.data(); }

[[nodiscard]] bool hold(ECX_KEY *&slot, ECX_KEY *key) {
    if (!kvrl_ecx_key_add_ref(key)) {
        return false;
    }
    kvrl_ecx_key_release(slot);
    slot = key;
    return true;
}

int ecxkem_init(void *vctx, int op, void *keydata, void *authdata, const KVRL_PARAM params[]) {
    KemCtx *c = ctx_of(vctx);
    auto *key = static_cast<ECX_KEY *>(keydata);
    auto *auth = static_cast<ECX_KEY *>(authdata);
    if (!kvrl_prov_is_running() || c == nullptr || key == nullptr ||
        (op == EVP_PKEY_OP_DECAPSULATE && key->privkey == nullptr)) {
        return 0;
    }
    const KVRL_HPKE_KEM_INFO *info = kvrl_HPKE_KEM_INFO_find_curve(key->type == ECX_KIND_X25519 ? "X25519" : "X448");
    if (info == nullptr || (key->type != ECX_KIND_X25519 && key->type != ECX_KIND_X448)) {
        return -2;
    }
    if (auth != nullptr && (auth->type != key->type || auth->keylen != key->keylen ||
                            (op == EVP_PKEY_OP_ENCAPSULATE && auth->privkey == nullptr))) {
        return 0;
    }
    if (!hold(c->recipient, key)) {
        return 0;
    }
    c->info = info;
    if (auth != nullptr) {
        if (!hold(c->sender, auth)) {
            return 0;
        }
    } else {
        kvrl_ecx_key_release(c->sender);
        c->sender = nullptr;
    }
    c->op = op;
    return ecxkem_set_ctx_params(c, params);
}

int ecxkem_encapsulate_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return ecxkem_init(vctx, EVP_PKEY_OP_ENCAPSULATE, keydata, nullptr, params);
}
int ecxkem_decapsulate_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    return ecxkem_init(vctx, EVP_PKEY_OP_DECAPSULATE, keydata, nullptr, params);
}
int ecxkem_auth_encapsulate_init(void *vctx, void *keydata, void *authpriv, const KVRL_PARAM params[]) {
    return ecxkem_init(vctx, EVP_PKEY_OP_ENCAPSULATE, keydata, authpriv, params);
}
int ecxkem_auth_decapsulate_init(void *vctx, void *keydata, void *authpub, const KVRL_PARAM params[]) {
    return ecxkem_init(vctx, EVP_PKEY_OP_DECAPSULATE, keydata, authpub, params);
}

// ExtractAndExpand of RFC 9180 section 4.1: eae_prk = LabeledExtract("",
// "eae_prk", dh), shared_secret = LabeledExpand(eae_prk, "shared_secret",
// kem_context, Nsecret), where dh is DH(own1, peer1), followed in
// authenticated mode by DH(own2, peer2), and kem_context is enc || pkR
// (|| pkS).
// CT: the Diffie-Hellman values and eae_prk stay secret.
[[nodiscard]] bool derive_secret(const KemCtx &c, uint8_t *secret, const ECX_KEY *own1, const ECX_KEY *peer1,
                                 const ECX_KEY *own2, const ECX_KEY *peer2, const uint8_t *enc) {
    const KVRL_HPKE_KEM_INFO &info = *c.info;
    const size_t n = c.recipient->keylen;
    const bool auth = c.sender != nullptr;
    if (info.Nsecret > kMaxSecret) {
        return false;
    }
    if (auth && !c.sender->haspubkey) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return false;
    }
    kvrl::Wiped<uint8_t[2 * KVRL_ECX_MAX_KEYLEN]> dh;
    size_t len = 0;
    if (kvrl_ecx_compute_key(peer1, own1, n, dh.v, &len, n) != 1 ||
        (auth && kvrl_ecx_compute_key(peer2, own2, n, dh.v + n, &len, n) != 1)) {
        return false;
    }
    const size_t dhlen = auth ? 2 * n : n;
    uint8_t kem_context[kMaxKemContext];
    std::memcpy(kem_context, enc, n);
    std::memcpy(kem_context + n, c.recipient->pubkey, n);
    if (auth) {
        std::memcpy(kem_context + 2 * n, c.sender->pubkey, n);
    }
    const size_t kclen = auth ? 3 * n : 2 * n;
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kvrl_kdf_ctx_create("HKDF", info.mdname, c.libctx, nullptr));
    if (!kctx) {
        return false;
    }
    const uint8_t suiteid[2] = {static_cast<uint8_t>(info.kem_id >> 8), static_cast<uint8_t>(info.kem_id & 0xff)};
    kvrl::Wiped<uint8_t[kMaxSecret]> prk;
    return kvrl_hpke_labeled_extract(kctx.get(), prk.v, info.Nsecret, nullptr, 0, "KEM", suiteid, sizeof suiteid,
                                     "eae_prk", dh.v, dhlen) == 1 &&
           kvrl_hpke_labeled_expand(kctx.get(), secret, info.Nsecret, prk.v, info.Nsecret, "KEM", suiteid,
                                    sizeof suiteid, "shared_secret", kem_context, kclen) == 1;
}

using EcxKey = kvrl::Owned<ECX_KEY, kvrl_ecx_key_release>;

// The ephemeral key pair: from the input keying material when it is set,
// else from Nsk random bytes.
// CT: the private key and its input stay secret.
EcxKey ephemeral_key(const KemCtx &c) {
    const ECX_KEY &r = *c.recipient;
    EcxKey e(kvrl_ecx_key_create(r.libctx, r.type, 0, r.propq));
    uint8_t *priv = e ? kvrl_ecx_key_alloc_private(e.get()) : nullptr;
    if (priv == nullptr) {
        return nullptr;
    }
    bool ok;
    if (c.ikm != nullptr) {
        ok = kvrl_ecx_dhkem_derive_private(e.get(), priv, c.ikm, c.ikmlen) == 1;
    } else {
        kvrl::Wiped<uint8_t[KVRL_HPKE_MAX_PARMLEN]> ikm;
        const size_t n = c.info->Nsk;
        ok = n <= sizeof ikm.v && RAND_priv_bytes_ex(c.libctx, ikm.v, n, 0) > 0 &&
             kvrl_ecx_dhkem_derive_private(e.get(), priv, ikm.v, n) == 1;
    }
    if (!ok || kvrl_ecx_public_from_private(e.get()) != 1) {
        return nullptr;
    }
    return e;
}

int ecxkem_encapsulate(void *vctx, unsigned char *enc, size_t *enclen, unsigned char *secret, size_t *secretlen) {
    KemCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->recipient == nullptr || c->op != EVP_PKEY_OP_ENCAPSULATE) {
        return 0;
    }
    if (c->mode != kModeDhkem) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_MODE);
        return -2;
    }
    const KVRL_HPKE_KEM_INFO &info = *c->info;
    if (enc == nullptr) {
        if (enclen == nullptr && secretlen == nullptr) {
            return 0;
        }
        if (enclen != nullptr) {
            *enclen = info.Nenc;
        }
        if (secretlen != nullptr) {
            *secretlen = info.Nsecret;
        }
        return 1;
    }
    if (secret == nullptr || secretlen == nullptr || *secretlen < info.Nsecret) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_BAD_LENGTH, "*secretlen too small");
        return 0;
    }
    if (enclen == nullptr || *enclen < info.Nenc) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_BAD_LENGTH, "*enclen too small");
        return 0;
    }
    if (!c->recipient->haspubkey) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return 0;
    }
    EcxKey eph = ephemeral_key(*c);
    if (!eph) {
        return 0;
    }
    if (!derive_secret(*c, secret, eph.get(), c->recipient, c->sender, c->recipient, eph->pubkey)) {
        return 0;
    }
    std::memcpy(enc, eph->pubkey, info.Nenc);
    *enclen = info.Nenc;
    *secretlen = info.Nsecret;
    return 1;
}

int ecxkem_decapsulate(void *vctx, unsigned char *secret, size_t *secretlen, const unsigned char *enc, size_t enclen) {
    KemCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->recipient == nullptr || c->op != EVP_PKEY_OP_DECAPSULATE) {
        return 0;
    }
    if (c->mode != kModeDhkem) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_MODE);
        return -2;
    }
    const KVRL_HPKE_KEM_INFO &info = *c->info;
    if (secretlen == nullptr) {
        return 0;
    }
    if (secret == nullptr) {
        *secretlen = info.Nsecret;
        return 1;
    }
    if (*secretlen < info.Nsecret) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_BAD_LENGTH, "*secretlen too small");
        return 0;
    }
    if (enc == nullptr || enclen != info.Nenc) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "Invalid enc public key");
        return 0;
    }
    if (!c->recipient->haspubkey) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY);
        return 0;
    }
    const ECX_KEY &r = *c->recipient;
    EcxKey peer(kvrl_ecx_key_create(r.libctx, r.type, 1, r.propq));
    if (!peer) {
        return 0;
    }
    std::memcpy(peer->pubkey, enc, enclen);
    if (!derive_secret(*c, secret, c->recipient, peer.get(), c->recipient, c->sender, enc)) {
        return 0;
    }
    *secretlen = info.Nsecret;
    return 1;
}

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_ecx_kem_functions, (KVRL_FUNC_KEM_NEWCTX, &ecxkem_newctx),
                    (KVRL_FUNC_KEM_ENCAPSULATE_INIT, &ecxkem_encapsulate_init),
                    (KVRL_FUNC_KEM_AUTH_ENCAPSULATE_INIT, &ecxkem_auth_encapsulate_init),
                    (KVRL_FUNC_KEM_ENCAPSULATE, &ecxkem_encapsulate),
                    (KVRL_FUNC_KEM_DECAPSULATE_INIT, &ecxkem_decapsulate_init),
                    (KVRL_FUNC_KEM_AUTH_DECAPSULATE_INIT, &ecxkem_auth_decapsulate_init),
                    (KVRL_FUNC_KEM_DECAPSULATE, &ecxkem_decapsulate), (KVRL_FUNC_KEM_FREECTX, &ecxkem_freectx),
                    (KVRL_FUNC_KEM_SET_CTX_PARAMS, &ecxkem_set_ctx_params),
                    (KVRL_FUNC_KEM_SETTABLE_CTX_PARAMS, &ecxkem_settable_ctx_params));
