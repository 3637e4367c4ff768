// DHKEM(X25519, HKDF-SHA256) and DHKEM(X448, HKDF-SHA512) of RFC 9180
// section 4.1 through the KEM contract, in base and authenticated modes,
// over ECX_KEY keys held by reference: the X25519/X448 family of the
// shared DHKEM (dhkem.h).
#include "dhkem.h"
#include "pkey_tables.h"

#include "internal/ecx.h"
#include "internal/handout.h"

namespace {

struct EcxFamily {
    using Key = ECX_KEY;
    static constexpr const char *kSetDecoder = "ecxkem_set_ctx_params_decoder";
    using Owned = kvrl::Owned<ECX_KEY, kvrl_ecx_key_release>;

    static bool add_ref(ECX_KEY *key) { return kvrl_ecx_key_add_ref(key) != 0; }
    static void release(ECX_KEY *key) { kvrl_ecx_key_release(key); }

    static bool recipient_fits(const ECX_KEY *key, bool need_private) {
        return !need_private || key->privkey != nullptr;
    }

    // An Ed25519 or Ed448 key handed in directly has no DHKEM (the X448
    // entry would misread its key).
    static const KVRL_HPKE_KEM_INFO *kem_info(const ECX_KEY *key) {
        if (key->type != ECX_KIND_X25519 && key->type != ECX_KIND_X448) {
            return nullptr;
        }
        return kvrl_HPKE_KEM_INFO_find_curve(key->type == ECX_KIND_X25519 ? "X25519" : "X448");
    }

    static bool sender_fits(const ECX_KEY *recipient, const ECX_KEY *sender, bool need_private) {
        return sender->type == recipient->type && sender->keylen == recipient->keylen &&
               (!need_private || sender->privkey != nullptr);
    }

    static bool encode_public(const ECX_KEY *key, const KVRL_HPKE_KEM_INFO &info, uint8_t *out) {
        if (!key->haspubkey || key->keylen != info.Npk) {
            return false;
        }
        std::memcpy(out, key->pubkey, key->keylen);
        return true;
    }

    static void raise_bad_public(const char *) { KVRL_RAISE(ERR_LIB_PROV, PROV_R_NOT_A_PUBLIC_KEY); }

    // CT: through the constant-time X25519/X448 function.
    static bool dh(const ECX_KEY *own, const ECX_KEY *peer, const KVRL_HPKE_KEM_INFO &info, uint8_t *out) {
        size_t len = 0;
        return own->keylen == info.Nsk && kvrl_ecx_compute_key(peer, own, own->keylen, out, &len, own->keylen) == 1 &&
               len == info.Nsk;
    }

    // No clamping here: the public-key and shared-secret functions clamp.
    static Owned from_ikm(const ECX_KEY &like, const uint8_t *ikm, size_t len) {
        Owned e(kvrl_ecx_key_create(like.libctx, like.type, 0, like.propq));
        uint8_t *priv = e ? kvrl_ecx_key_alloc_private(e.get()) : nullptr;
        if (priv == nullptr || kvrl_ecx_dhkem_derive_private(e.get(), priv, ikm, len) != 1 ||
            kvrl_ecx_public_from_private(e.get()) != 1) {
            return Owned();
        }
        e->haspubkey = 1;
        return e;
    }

    // A public-only key of like's type with enc as its "pub".
    static Owned from_enc(const ECX_KEY &like, const uint8_t *enc, size_t len) {
        Owned peer(kvrl_ecx_key_create(like.libctx, like.type, 1, like.propq));
        const KVRL_PARAM pub = KVRL_PARAM_make_octet_string(KVRL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t *>(enc), len);
        if (!peer || kvrl_ecx_key_from_params(peer.get(), &pub, nullptr, 0) != 1) {
            return Owned();
        }
        return peer;
    }
};

// The context of the X25519 and X448 DHKEM.
using ecx_kem_ctx = kvrl::dhkem::Ctx<EcxFamily>;

KVRL_DHKEM_ENTRIES(EcxFamily, ecxkem)

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_ecx_kem_functions, KVRL_DHKEM_ROWS(EcxFamily, ecxkem));
