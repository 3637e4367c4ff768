// DHKEM of RFC 9180 section 4.1 through the KEM contract, written once over
// a key family: Encap/Decap and AuthEncap/AuthDecap with the ephemeral key
// random or derived from the "ikme" input keying material (DeriveKeyPair,
// section 7.1.3) for tests that need fixed output.  kem/ec_kem.cpp gives
// the NIST curves' family (EC_KEY), kem/ecx_kem.cpp that of X25519 and X448
// (ECX_KEY); each is a traits record and a dispatch table.
//
// A family F provides:
//   using Key; using Owned (a kvrl::Owned of Key);
//   add_ref(Key *) -> bool, release(Key *);
//   recipient_fits(const Key *, bool need_private) -> bool (raises its own
//       errors);
//   kem_info(const Key *) -> the HPKE KEM table entry of the key's curve,
//       or null for one without a DHKEM;
//   sender_fits(const Key *recipient, const Key *sender, bool need_private)
//       -> bool (raises its own errors);
//   encode_public(const Key *, const KVRL_HPKE_KEM_INFO &, uint8_t *out)
//       -> bool: Npk bytes of the public key, false without raising;
//   raise_bad_public(const char *text): the family's error for a public key
//       that is missing or does not encode;
//   dh(const Key *own, const Key *peer, const KVRL_HPKE_KEM_INFO &, uint8_t *out)
//       -> bool: the Diffie-Hellman value of Nsk bytes (constant time in
//       own's private key);
//   from_ikm(const Key &like, const uint8_t *ikm, size_t len) -> Owned: a key
//       pair of like's group or type by DeriveKeyPair;
//   from_enc(const Key &like, const uint8_t *enc, size_t len) -> Owned: a
//       public key of like's group or type from its encoding.
#pragma once

#include "pkey_common.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/rand.h>

#include "internal/err.h"
#include "internal/hpke.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <cstring>

namespace kvrl::dhkem {

constexpr int kModeDhkem = 1;
constexpr size_t kMaxSecret = 64;   // Nsecret of every KEM of the table
constexpr size_t kMaxPublic = 133;  // Npk of P-521, the longest
constexpr size_t kMaxDh = 66;       // Nsk of P-521, the longest

template <class F>
struct Ctx {
    using Key = typename F::Key;
    Key *recipient = nullptr;
    Key *sender = nullptr;  // the authentication key, or null
    KVRL_LIB_CTX *libctx;
    const char *propq = nullptr;  // never set
    int mode = kModeDhkem;
    int op = 0;
    uint8_t *ikm = nullptr;  // the ephemeral key's input keying material, wiped when it goes
    size_t ikmlen = 0;
    const char *kdfname = nullptr;  // "HKDF", set with the recipient
    const KVRL_HPKE_KEM_INFO *info = nullptr;

    explicit Ctx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~Ctx() {
        drop_ikm();
        F::release(recipient);
        F::release(sender);
    }
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;
    void drop_ikm() noexcept {
        KVRL_CLEAR_FREE(ikm, ikmlen);
        ikm = nullptr;
        ikmlen = 0;
    }
};

template <class F>
Ctx<F> *ctx_of(void *vctx) {
    return static_cast<Ctx<F> *>(vctx);
}

template <class F>
void *newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<Ctx<F>>(kvrl::pkey::libctx_of(provctx));
}

template <class F>
void freectx(void *vctx) {
    kvrl::destroy(ctx_of<F>(vctx));
}

struct SetEntries {
    const KVRL_PARAM *op = nullptr, *ikme = nullptr;
};
inline constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::op>("operation", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::ikme>("ikme", KVRL_PARAM_OCTETS),
};
inline constexpr auto kSettable = kvrl::params::describe(kSetFields);

// "ikme" replaces the input keying material (empty: none); "operation"
// must name DHKEM, in any case.
template <class F>
int set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    Ctx<F> *c = ctx_of<F>(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, F::kSetDecoder)) {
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

template <class F>
const KVRL_PARAM *settable_ctx_params(void *, void *) {
    return kSettable.data();
}

template <class F>
[[nodiscard]] bool hold(typename F::Key *&slot, typename F::Key *key) {
    if (key == nullptr || !F::add_ref(key)) {
        return false;
    }
    F::release(slot);
    slot = key;
    return true;
}

// The init of a family (eckem_init and ecxkem_init call it): the
// recipient is checked, the previous one released and, on a curve with a
// DHKEM (else -2 and no error), the new one held; then the sender, if any.
template <class F>
int init(void *vctx, int op, void *keydata, void *authdata, const KVRL_PARAM params[]) {
    using Key = typename F::Key;
    Ctx<F> *c = ctx_of<F>(vctx);
    auto *key = static_cast<Key *>(keydata);
    auto *auth = static_cast<Key *>(authdata);
    if (!kvrl_prov_is_running() || c == nullptr || key == nullptr) {
        return 0;
    }
    if (!F::recipient_fits(key, op == EVP_PKEY_OP_DECAPSULATE)) {
        return 0;
    }
    F::release(c->recipient);
    c->recipient = nullptr;
    const KVRL_HPKE_KEM_INFO *info = F::kem_info(key);
    if (info == nullptr) {
        return -2;
    }
    if (!hold<F>(c->recipient, key)) {
        return 0;
    }
    c->kdfname = "HKDF";
    c->info = info;
    if (auth != nullptr) {
        if (!F::sender_fits(key, auth, op == EVP_PKEY_OP_ENCAPSULATE) || !hold<F>(c->sender, auth)) {
            return 0;
        }
    } else {
        // The sender key is what makes the exchange authenticated: a plain
        // init drops one an earlier init left.
        F::release(c->sender);
        c->sender = nullptr;
    }
    c->op = op;
    return set_ctx_params<F>(c, params);
}

// ExtractAndExpand of RFC 9180 section 4.1: eae_prk = LabeledExtract("",
// "eae_prk", dh), shared_secret = LabeledExpand(eae_prk, "shared_secret",
// kem_context, Nsecret), where dh is DH(own1, peer1), followed in
// authenticated mode by DH(own2, peer2), and kem_context is enc || pkR
// (|| pkS).
// CT: the Diffie-Hellman values and eae_prk stay secret.
template <class F>
[[nodiscard]] bool derive_secret(const Ctx<F> &c, uint8_t *secret, const typename F::Key *own1,
                                 const typename F::Key *peer1, const typename F::Key *own2,
                                 const typename F::Key *peer2, const uint8_t *enc, const uint8_t *pkR) {
    const KVRL_HPKE_KEM_INFO &info = *c.info;
    const bool auth = c.sender != nullptr;
    const size_t npk = info.Npk, ndh = info.Nsk;
    if (npk > kMaxPublic || ndh > kMaxDh) {
        return false;
    }
    kvrl::Wiped<uint8_t[2 * kMaxDh]> dh;
    if (!F::dh(own1, peer1, info, dh.v) || (auth && !F::dh(own2, peer2, info, dh.v + ndh))) {
        return false;
    }
    const size_t dhlen = auth ? 2 * ndh : ndh;
    uint8_t kem_context[3 * kMaxPublic];
    std::memcpy(kem_context, enc, npk);
    std::memcpy(kem_context + npk, pkR, npk);
    if (auth && !F::encode_public(c.sender, info, kem_context + 2 * npk)) {
        F::raise_bad_public("Invalid sender auth public key");
        return false;
    }
    const size_t kclen = auth ? 3 * npk : 2 * npk;
    kvrl::Owned<EVP_KDF_CTX, EVP_KDF_CTX_free> kctx(kvrl_kdf_ctx_create(c.kdfname, info.mdname, c.libctx, c.propq));
    if (!kctx || info.Nsecret > kMaxSecret) {
        return false;
    }
    const uint8_t suiteid[2] = {static_cast<uint8_t>(info.kem_id >> 8), static_cast<uint8_t>(info.kem_id & 0xff)};
    kvrl::Wiped<uint8_t[kMaxSecret]> prk;
    return kvrl_hpke_labeled_extract(kctx.get(), prk.v, info.Nsecret, nullptr, 0, "KEM", suiteid, sizeof suiteid,
                                     "eae_prk", dh.v, dhlen) == 1 &&
           kvrl_hpke_labeled_expand(kctx.get(), secret, info.Nsecret, prk.v, info.Nsecret, "KEM", suiteid,
                                    sizeof suiteid, "shared_secret", kem_context, kclen) == 1;
}

// The ephemeral key pair: from the input keying material when it is set,
// else from Nsk random bytes.
// CT: the private key and its input stay secret.
template <class F>
typename F::Owned ephemeral_key(const Ctx<F> &c) {
    if (c.ikm != nullptr) {
        return F::from_ikm(*c.recipient, c.ikm, c.ikmlen);
    }
    kvrl::Wiped<uint8_t[KVRL_HPKE_MAX_PARMLEN]> ikm;
    const size_t n = c.info->Nsk;
    if (n > sizeof ikm.v || RAND_priv_bytes_ex(c.libctx, ikm.v, n, 0) <= 0) {
        return typename F::Owned();
    }
    return F::from_ikm(*c.recipient, ikm.v, n);
}

template <class F>
int dhkem_encap(void *vctx, unsigned char *enc, size_t *enclen, unsigned char *secret, size_t *secretlen) {
    Ctx<F> *c = ctx_of<F>(vctx);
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
    uint8_t pkR[kMaxPublic], pkE[kMaxPublic];
    if (info.Npk > kMaxPublic || info.Nenc != info.Npk) {
        return 0;
    }
    typename F::Owned eph = ephemeral_key(*c);
    if (!eph) {
        return 0;
    }
    if (!F::encode_public(eph.get(), info, pkE) || !F::encode_public(c->recipient, info, pkR)) {
        F::raise_bad_public("Invalid public key");
        return 0;
    }
    if (!derive_secret(*c, secret, eph.get(), c->recipient, c->sender, c->recipient, pkE, pkR)) {
        return 0;
    }
    std::memcpy(enc, pkE, info.Nenc);
    *enclen = info.Nenc;
    *secretlen = info.Nsecret;
    return 1;
}

template <class F>
int dhkem_decap(void *vctx, unsigned char *secret, size_t *secretlen, const unsigned char *enc, size_t enclen) {
    Ctx<F> *c = ctx_of<F>(vctx);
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
    if (enc == nullptr || enclen != info.Nenc || enclen > kMaxPublic) {
        KVRL_RAISE_DATA(ERR_LIB_PROV, PROV_R_INVALID_KEY, "Invalid enc public key");
        return 0;
    }
    typename F::Owned peer = F::from_enc(*c->recipient, enc, enclen);
    if (!peer) {
        return 0;
    }
    uint8_t pkR[kMaxPublic];
    if (!F::encode_public(c->recipient, info, pkR)) {
        F::raise_bad_public("Invalid recipient public key");
        return 0;
    }
    if (!derive_secret(*c, secret, c->recipient, peer.get(), c->recipient, c->sender, enc, pkR)) {
        return 0;
    }
    *secretlen = info.Nsecret;
    return 1;
}

}  // namespace kvrl::dhkem

// The rows of a family's dispatch table: its named init, encapsulate and
// decapsulate entries beside the shared ones.
#define KVRL_DHKEM_ROWS(F, prefix)                                                                                 \
    (KVRL_FUNC_KEM_NEWCTX, &kvrl::dhkem::newctx<F>), (KVRL_FUNC_KEM_ENCAPSULATE_INIT, &prefix##_encapsulate_init), \
        (KVRL_FUNC_KEM_AUTH_ENCAPSULATE_INIT, &prefix##_auth_encapsulate_init),                                    \
        (KVRL_FUNC_KEM_ENCAPSULATE, &prefix##_encapsulate),                                                        \
        (KVRL_FUNC_KEM_DECAPSULATE_INIT, &prefix##_decapsulate_init),                                              \
        (KVRL_FUNC_KEM_AUTH_DECAPSULATE_INIT, &prefix##_auth_decapsulate_init),                                    \
        (KVRL_FUNC_KEM_DECAPSULATE, &prefix##_decapsulate), (KVRL_FUNC_KEM_FREECTX, &kvrl::dhkem::freectx<F>),     \
        (KVRL_FUNC_KEM_SET_CTX_PARAMS, &kvrl::dhkem::set_ctx_params<F>),                                           \
        (KVRL_FUNC_KEM_SETTABLE_CTX_PARAMS, &kvrl::dhkem::settable_ctx_params<F>)

// A family's named entries over the shared DHKEM: prefix_init(context,
// operation, recipient, sender or null, parameters), the four inits on it,
// and prefix_encapsulate / prefix_decapsulate.
#define KVRL_DHKEM_ENTRIES(F, prefix)                                                                        \
    int prefix##_init(void *vctx, int operation, void *vkey, void *vauth, const KVRL_PARAM params[]) {       \
        return kvrl::dhkem::init<F>(vctx, operation, vkey, vauth, params);                                   \
    }                                                                                                        \
    int prefix##_encapsulate_init(void *vctx, void *vkey, const KVRL_PARAM params[]) {                       \
        return prefix##_init(vctx, EVP_PKEY_OP_ENCAPSULATE, vkey, nullptr, params);                          \
    }                                                                                                        \
    int prefix##_auth_encapsulate_init(void *vctx, void *vkey, void *vauth, const KVRL_PARAM params[]) {     \
        return prefix##_init(vctx, EVP_PKEY_OP_ENCAPSULATE, vkey, vauth, params);                            \
    }                                                                                                        \
    int prefix##_decapsulate_init(void *vctx, void *vkey, const KVRL_PARAM params[]) {                       \
        return prefix##_init(vctx, EVP_PKEY_OP_DECAPSULATE, vkey, nullptr, params);                          \
    }                                                                                                        \
    int prefix##_auth_decapsulate_init(void *vctx, void *vkey, void *vauth, const KVRL_PARAM params[]) {     \
        return prefix##_init(vctx, EVP_PKEY_OP_DECAPSULATE, vkey, vauth, params);                            \
    }                                                                                                        \
    int prefix##_encapsulate(void *vctx, unsigned char *enc, size_t *enclen, unsigned char *secret,          \
                             size_t *secretlen) {                                                            \
        return kvrl::dhkem::dhkem_encap<F>(vctx, enc, enclen, secret, secretlen);                            \
    }                                                                                                        \
    int prefix##_decapsulate(void *vctx, unsigned char *secret, size_t *secretlen, const unsigned char *enc, \
                             size_t enclen) {                                                                \
        return kvrl::dhkem::dhkem_decap<F>(vctx, secret, secretlen, enc, enclen);                            \
    }
