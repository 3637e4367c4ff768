// MAC keys through digest-sign: the "signature" of a message is its MAC
// under the key (HMAC, SipHash, Poly1305, CMAC), computed by the MAC of the
// row's name.  Only digest-sign is offered.
#include "mac_key.h"
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/owned.h"
#include "internal/strings.h"

namespace {

// Wraps a generic MAC context so that it can be driven through the signature dispatch tables. The
// new-context routine fetches the MAC and builds macctx before any key is known; init then stores
// a counted key and starts the MAC under it, and update and final pass their arguments straight
// through. One set of routines serves all four tables, because after creation the algorithm is
// carried by macctx alone. Init has to succeed before data is fed in, and a later init without a
// key reuses the held one.
struct mac_sig_ctx {
    KVRL_LIB_CTX *libctx;
    char *propq = nullptr;
    MAC_KEY *key = nullptr;  // one reference held
    kvrl::own::MacCtx macctx;

    explicit mac_sig_ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~mac_sig_ctx() {
        KVRL_FREE(propq);
        kvrl_mac_key_release(key);
    }
    // A member-wise copy would free propq and release the key reference twice; mac_dupctx is the
    // way to duplicate a context.
    mac_sig_ctx(const mac_sig_ctx &) = delete;
    mac_sig_ctx &operator=(const mac_sig_ctx &) = delete;
};

// Named arrays rather than literals, since a string literal cannot be a template argument for
// mac_newctx and mac_settable_ctx_params.
constexpr char kHmac[] = "HMAC";
constexpr char kSiphash[] = "SIPHASH";
constexpr char kPoly1305[] = "POLY1305";
constexpr char kCmac[] = "CMAC";

template <const char *Name>
void *mac_newctx(void *provctx, const char *propq) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *c = kvrl::create<mac_sig_ctx>(kvrl::pkey::libctx_of(provctx));
    // The null test on c comes first, so the copy is attempted only on a live record. A null propq
    // is valid and stays null.
    if (c == nullptr || (propq != nullptr && (c->propq = KVRL_STRDUP(propq)) == nullptr)) {
        kvrl::destroy(c);
        return nullptr;
    }
    // This handle is dropped on return, so macctx must keep the algorithm alive by itself. The
    // caller's propq selects the implementation here, whereas init passes on the properties stored
    // in the key.
    kvrl::own::Mac mac(EVP_MAC_fetch(c->libctx, Name, propq));
    if (!mac || !(c->macctx = kvrl::own::MacCtx(EVP_MAC_CTX_new(mac.get())))) {
        kvrl::destroy(c);
        return nullptr;
    }
    return c;
}

// The key's cipher and property query go to the MAC beside the digest,
// the caller's settings over them; then the MAC starts under the key.
int mac_digest_sign_init(void *vctx, const char *mdname, void *keydata, const KVRL_PARAM params[]) {
    auto *c = static_cast<mac_sig_ctx *>(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    auto *key = static_cast<MAC_KEY *>(keydata);
    if (key == nullptr && c->key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    if (key != nullptr) {
        // The new reference is taken before the old one is released: when the same key is passed
        // again, releasing first could free it. On failure the context keeps its former key.
        if (!kvrl_mac_key_add_ref(key)) {
            return 0;
        }
        kvrl_mac_key_release(c->key);
        c->key = key;
    }
    // A key without a cipher yields null here, and a null name is passed on.
    const EVP_CIPHER *cipher = kvrl_prov_cipher_cipher(&c->key->cipher);
    // Names and settings must be in place before the MAC starts, as CMAC cannot set up its key
    // until it knows the cipher.
    if (!kvrl_prov_macctx_set_names(c->macctx.get(), cipher != nullptr ? EVP_CIPHER_get0_name(cipher) : nullptr, mdname,
                                    c->key->properties, params)) {
        return 0;
    }
    // The parameters are null because the caller's settings were already handed over above.
    return EVP_MAC_init(c->macctx.get(), c->key->priv_key, c->key->priv_key_len, nullptr);
}

int mac_digest_sign_update(void *vctx, const unsigned char *data, size_t len) {
    auto *c = static_cast<mac_sig_ctx *>(vctx);
    return c != nullptr && c->macctx ? EVP_MAC_update(c->macctx.get(), data, len) : 0;
}

int mac_digest_sign_final(void *vctx, unsigned char *mac, size_t *maclen, size_t macsize) {
    auto *c = static_cast<mac_sig_ctx *>(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || !c->macctx) {
        return 0;
    }
    return EVP_MAC_final(c->macctx.get(), mac, maclen, macsize);
}

void mac_freectx(void *vctx) { kvrl::destroy(static_cast<mac_sig_ctx *>(vctx)); }

void *mac_dupctx(void *vctx) {
    const auto *src = static_cast<const mac_sig_ctx *>(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    auto *dst = kvrl::create<mac_sig_ctx>(src->libctx);
    // Duplicating macctx carries over the message absorbed so far, so both contexts can continue
    // separately from the same point.
    if (dst == nullptr || (src->propq != nullptr && (dst->propq = KVRL_STRDUP(src->propq)) == nullptr) ||
        (src->macctx && !(dst->macctx = kvrl::own::MacCtx(EVP_MAC_CTX_dup(src->macctx.get()))))) {
        kvrl::destroy(dst);
        return nullptr;
    }
    // The key comes last, so on the earlier failure path dst->key is still null and the destructor
    // gives back no reference that was never taken.
    if (src->key != nullptr) {
        // A copy that could not take its reference would lose the key.
        if (!kvrl_mac_key_add_ref(src->key)) {
            kvrl::destroy(dst);
            return nullptr;
        }
        dst->key = src->key;
    }
    return dst;
}

int mac_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<mac_sig_ctx *>(vctx);
    return c != nullptr ? EVP_MAC_CTX_set_params(c->macctx.get(), params) : 0;
}

// Succeeds for any non-null context and fills in nothing, in line with the empty list below.
int mac_get_ctx_params(void *vctx, KVRL_PARAM *) { return vctx != nullptr ? 1 : 0; }

// The single entry is the terminator with its null key.
constexpr KVRL_PARAM kNothing[] = {{nullptr, 0, nullptr, 0, 0}};
const KVRL_PARAM *mac_gettable_ctx_params(void *, void *) { return kNothing; }

// The MAC's own settable list (the method store keeps it alive).
template <const char *Name>
const KVRL_PARAM *mac_settable_ctx_params(void *, void *provctx) {
    kvrl::own::Mac mac(EVP_MAC_fetch(kvrl::pkey::libctx_of(provctx), Name, nullptr));
    return mac ? EVP_MAC_settable_ctx_params(mac.get()) : nullptr;
}

}  // namespace

// Only the new-context and settable-list entries depend on macname.
#define KVRL_MAC_SIGNATURE_TABLE(name, macname)                                                                 \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_SIGNATURE_NEWCTX, &mac_newctx<macname>),                               \
                        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, &mac_digest_sign_init),                          \
                        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, &mac_digest_sign_update),                      \
                        (KVRL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, &mac_digest_sign_final),                        \
                        (KVRL_FUNC_SIGNATURE_FREECTX, &mac_freectx), (KVRL_FUNC_SIGNATURE_DUPCTX, &mac_dupctx), \
                        (KVRL_FUNC_SIGNATURE_GET_CTX_PARAMS, &mac_get_ctx_params),                              \
                        (KVRL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, &mac_gettable_ctx_params),                    \
                        (KVRL_FUNC_SIGNATURE_SET_CTX_PARAMS, &mac_set_ctx_params),                              \
                        (KVRL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, &mac_settable_ctx_params<macname>))

KVRL_MAC_SIGNATURE_TABLE(kvrl_mac_legacy_hmac_signature_functions, kHmac);
KVRL_MAC_SIGNATURE_TABLE(kvrl_mac_legacy_siphash_signature_functions, kSiphash);
KVRL_MAC_SIGNATURE_TABLE(kvrl_mac_legacy_poly1305_signature_functions, kPoly1305);
KVRL_MAC_SIGNATURE_TABLE(kvrl_mac_legacy_cmac_signature_functions, kCmac);
