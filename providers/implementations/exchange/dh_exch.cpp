// Finite-field Diffie-Hellman key exchange (SP 800-56A 5.7.1.1) over DH
// keys: the plain shared secret, without its leading zero bytes or padded
// to the size of p, or the padded secret through the X9.42 KDF with ASN.1
// other-info (RFC 2631 section 2.1.2).
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/dh.h"
#include "internal/err.h"
#include "internal/ffc.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/strings.h"

#include <cstring>

namespace {

enum class Kdf { kNone, kX942 };
// Compared exactly, with case, when the KDF is set, and returned unchanged when it is queried.
constexpr const char *kX942Name = "X942KDF-ASN1";
// Room for a digest, KDF or cipher name or a property query, terminator included.
constexpr size_t kNameBuf = 80;

// The state of one exchange. It owns everything it points to except libctx, and its destructor
// lets go of all of it, so a half-filled context can simply be destroyed.
struct ExchCtx {
    KVRL_LIB_CTX *libctx;
    DH *key = nullptr;   // one reference held
    DH *peer = nullptr;  // one reference held, or none
    bool pad = false;
    Kdf kdf = Kdf::kNone;
    EVP_MD *md = nullptr;
    unsigned char *ukm = nullptr;
    size_t ukmlen = 0;
    size_t outlen = 0;
    char *cekalg = nullptr;

    explicit ExchCtx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    ~ExchCtx() {
        DH_release(key);
        DH_release(peer);
        EVP_MD_free(md);
        drop_ukm();
        KVRL_FREE(cekalg);
    }
    ExchCtx(const ExchCtx &) = delete;
    ExchCtx &operator=(const ExchCtx &) = delete;
    // Wipes with the old length before clearing it. Both fields are reset together, so the
    // destructor and dh_get_ctx_params never see a length without its data.
    void drop_ukm() noexcept {
        KVRL_CLEAR_FREE(ukm, ukmlen);
        ukm = nullptr;
        ukmlen = 0;
    }
};

ExchCtx *ctx_of(void *vctx) { return static_cast<ExchCtx *>(vctx); }

// The context starts without keys, padding or a KDF; dh_init has to supply the own key before a
// peer can be set or a plain secret derived.
void *dh_newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    return kvrl::create<ExchCtx>(kvrl::pkey::libctx_of(provctx));
}

// ---- Parameters -----------------------------------------------------------------

struct SetEntries {
    // Pointers to the entries found in the caller's array, null for those not given. A null slot
    // means that the setting is left alone.
    const KVRL_PARAM *pad = nullptr, *kdf_type = nullptr, *digest = nullptr, *props = nullptr;
    const KVRL_PARAM *outlen = nullptr, *ukm = nullptr, *cekalg = nullptr;
};
using kvrl::params::locate;
// Ties each parameter name to its slot and its type. The list offered to callers is made from this
// same table, so a new setting needs a line here, a slot above and a step in dh_set_ctx_params.
constexpr kvrl::params::Field<SetEntries> kSet[] = {
    locate<&SetEntries::pad>("pad", KVRL_PARAM_SIGNED_INTEGER, sizeof(int)),
    locate<&SetEntries::kdf_type>("kdf-type", KVRL_PARAM_UTF8_TEXT),
    locate<&SetEntries::digest>("kdf-digest", KVRL_PARAM_UTF8_TEXT),
    locate<&SetEntries::props>("kdf-digest-props", KVRL_PARAM_UTF8_TEXT),
    locate<&SetEntries::outlen>("kdf-outlen", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    locate<&SetEntries::ukm>("kdf-ukm", KVRL_PARAM_OCTETS),
    locate<&SetEntries::cekalg>("cekalg", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kSettable = kvrl::params::describe(kSet);

[[nodiscard]] bool read_name(const KVRL_PARAM *p, char (&buf)[kNameBuf]) {
    char *out = buf;
    return KVRL_PARAM_get_utf8_string(p, &out, sizeof buf) != 0;
}

// An empty name selects the plain secret. An unknown name fails and leaves the current choice as
// it was.
[[nodiscard]] bool apply_kdf_type(ExchCtx &c, const KVRL_PARAM *p) {
    char name[kNameBuf];
    if (!read_name(p, name)) {
        return false;
    }
    if (name[0] == '\0') {
        c.kdf = Kdf::kNone;
    } else if (std::strcmp(name, kX942Name) == 0) {
        c.kdf = Kdf::kX942;
    } else {
        return false;
    }
    return true;
}

// Both names are read before the held digest is given up, so an unreadable name changes nothing.
// After that point a failure leaves the context with no digest. Without props the query is empty.
[[nodiscard]] bool apply_digest(ExchCtx &c, const KVRL_PARAM *p, const KVRL_PARAM *props) {
    char name[kNameBuf], query[kNameBuf] = "";
    if (!read_name(p, name) || (props != nullptr && !read_name(props, query))) {
        return false;
    }
    EVP_MD_free(c.md);
    c.md = EVP_MD_fetch(c.libctx, name, query);
    if (c.md == nullptr) {
        return false;
    }
    // An extendable-output digest is refused. The pointer is cleared after the free because the
    // destructor frees md again.
    if (EVP_MD_xof(c.md)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_XOF_DIGESTS_NOT_ALLOWED);
        EVP_MD_free(c.md);
        c.md = nullptr;
        return false;
    }
    return true;
}

// Held material is dropped first: an empty entry clears it.
[[nodiscard]] bool apply_ukm(ExchCtx &c, const KVRL_PARAM *p) {
    c.drop_ukm();
    if (p->data == nullptr || p->data_size == 0) {
        return true;
    }
    // A null copy with a maximum of 0 has the getter allocate the buffer, which the context then
    // owns and later wipes.
    void *copy = nullptr;
    size_t len = 0;
    if (!KVRL_PARAM_get_octet_string(p, &copy, 0, &len)) {
        return false;
    }
    c.ukm = static_cast<unsigned char *>(copy);
    c.ukmlen = len;
    return true;
}

// Works like apply_ukm: the old name goes first, and an entry without data just clears it. A
// failed read or copy also leaves no name set.
[[nodiscard]] bool apply_cekalg(ExchCtx &c, const KVRL_PARAM *p) {
    KVRL_FREE(c.cekalg);
    c.cekalg = nullptr;
    if (p->data == nullptr || p->data_size == 0) {
        return true;
    }
    char name[kNameBuf];
    return read_name(p, name) && (c.cekalg = KVRL_STRDUP(name)) != nullptr;
}

// Read as unsigned: any non-zero value turns padding on.
[[nodiscard]] bool apply_pad(ExchCtx &c, const KVRL_PARAM *p) {
    unsigned pad = 0;
    if (KVRL_PARAM_get_uint(p, &pad) == 0) {
        return false;
    }
    c.pad = pad != 0;
    return true;
}

// The settings are applied in the fixed order below, whatever their order in the caller's array.
// Properties count only along with a digest name; on their own they are ignored.
int dh_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    ExchCtx *c = ctx_of(vctx);
    SetEntries e;
    if (c == nullptr || !kvrl::params::decode(params, kSet, e, "dh_set_ctx_params_decoder")) {
        return 0;
    }
    // Each setting takes effect as it is read: one that fails keeps those
    // before it.
    const bool ok = (e.kdf_type == nullptr || apply_kdf_type(*c, e.kdf_type)) &&
                    (e.digest == nullptr || apply_digest(*c, e.digest, e.props)) &&
                    (e.outlen == nullptr || KVRL_PARAM_get_size_t(e.outlen, &c->outlen) != 0) &&
                    (e.ukm == nullptr || apply_ukm(*c, e.ukm)) && (e.pad == nullptr || apply_pad(*c, e.pad)) &&
                    (e.cekalg == nullptr || apply_cekalg(*c, e.cekalg));
    return ok ? 1 : 0;
}

const KVRL_PARAM *dh_settable_ctx_params(void *, void *) { return kSettable.data(); }

struct GetEntries {
    KVRL_PARAM *kdf_type = nullptr, *digest = nullptr, *outlen = nullptr, *ukm = nullptr, *cekalg = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGet[] = {
    locate<&GetEntries::kdf_type>("kdf-type", KVRL_PARAM_UTF8_TEXT),
    locate<&GetEntries::digest>("kdf-digest", KVRL_PARAM_UTF8_TEXT),
    locate<&GetEntries::outlen>("kdf-outlen", KVRL_PARAM_UNSIGNED_INTEGER, sizeof(size_t)),
    locate<&GetEntries::ukm>("kdf-ukm", KVRL_PARAM_OCTETS_PTR),
    locate<&GetEntries::cekalg>("cekalg", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kGettable = kvrl::params::describe(kGet);

// Unset strings are reported as empty. The user keying material is handed out as a pointer to the
// context's own bytes, so it is good until that material is replaced or the context freed. Padding
// can be set but is not among the values returned.
int dh_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    const ExchCtx *c = ctx_of(vctx);
    GetEntries e;
    if (c == nullptr || !kvrl::params::decode(params, kGet, e, "dh_get_ctx_params_decoder")) {
        return 0;
    }
    const bool ok =
        (e.kdf_type == nullptr || KVRL_PARAM_set_utf8_string(e.kdf_type, c->kdf == Kdf::kX942 ? kX942Name : "") != 0) &&
        (e.digest == nullptr ||
         KVRL_PARAM_set_utf8_string(e.digest, c->md != nullptr ? EVP_MD_get0_name(c->md) : "") != 0) &&
        (e.outlen == nullptr || KVRL_PARAM_set_size_t(e.outlen, c->outlen) != 0) &&
        (e.ukm == nullptr || KVRL_PARAM_set_octet_ptr(e.ukm, c->ukm, c->ukmlen) != 0) &&
        (e.cekalg == nullptr || KVRL_PARAM_set_utf8_string(e.cekalg, c->cekalg != nullptr ? c->cekalg : "") != 0);
    return ok ? 1 : 0;
}

const KVRL_PARAM *dh_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Keys -------------------------------------------------------------------------

[[nodiscard]] bool hold(DH *&slot, void *keydata) {
    auto *dh = static_cast<DH *>(keydata);
    if (dh == nullptr || !DH_add_ref(dh)) {
        return false;
    }
    DH_release(slot);
    slot = dh;
    return true;
}

// A new own key turns the KDF off; padding, digest, material, output
// length and algorithm name stay.
int dh_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    ExchCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || keydata == nullptr || !hold(c->key, keydata)) {
        return 0;
    }
    // Comes before the parameters are applied, so that a "kdf-type" passed to this same call takes
    // effect.
    c->kdf = Kdf::kNone;
    return dh_set_ctx_params(c, params);
}

// The peer's p and g must be the own key's, and q too unless the peer has
// none.
[[nodiscard]] bool dh_match_params(DH *priv, DH *peer) {
    const FFC_PARAMS *own = kvrl_dh_get0_ffc_params(priv), *theirs = kvrl_dh_get0_ffc_params(peer);
    // The last argument is 1 when the peer has no q, which leaves q out of the comparison.
    return own != nullptr && theirs != nullptr && kvrl_ffc_params_equal(own, theirs, theirs->q == nullptr ? 1 : 0);
}

// Needs the own key first, as the peer's domain parameters are compared with it. A peer that is
// refused leaves the one already held in place.
int dh_set_peer(void *vctx, void *keydata) {
    ExchCtx *c = ctx_of(vctx);
    auto *peer = static_cast<DH *>(keydata);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr || peer == nullptr) {
        return 0;
    }
    if (!dh_match_params(c->key, peer)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISMATCHING_DOMAIN_PARAMETERS);
        return 0;
    }
    return hold(c->peer, peer) ? 1 : 0;
}

// ---- Derivation ------------------------------------------------------------------

// CT: the sizes and the verdict on the peer's value leak; the secret's
// leading zero bytes are counted and removed without a branch on them.
int dh_plain_derive(const ExchCtx &c, unsigned char *secret, size_t *secretlen, size_t outlen, bool pad) {
    // Checked ahead of the size query, so asking for the length also needs both keys.
    if (c.key == nullptr || c.peer == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_MISSING_KEY);
        return 0;
    }
    const int size = DH_get_prime_bytes(c.key);
    if (size <= 0) {
        return 0;
    }
    // Reports the size of p, an upper bound: without padding the real secret can be shorter, and
    // the second call stores its true length.
    if (secret == nullptr) {
        *secretlen = static_cast<size_t>(size);
        return 1;
    }
    // Room for the full size is demanded even without padding, since the number of leading zero
    // bytes is not known beforehand. For a 2048-bit p the buffer must have 256 bytes; a secret
    // with one leading zero byte then gives 255, or 256 when padded.
    if (outlen < static_cast<size_t>(size)) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    const BIGNUM *pub = DH_get0_public_bn(c.peer);
    const int n =
        pad ? DH_derive_shared_secret_padded(secret, pub, c.key) : DH_derive_shared_secret(secret, pub, c.key);
    // Covers errors and an empty result alike; *secretlen is left untouched.
    if (n < 1) {
        return 0;
    }
    *secretlen = static_cast<size_t>(n);
    return 1;
}

// The KDF takes the padded secret whatever "pad" says (RFC 2631 ZZ is of
// the size of p); the secret is made in secure memory and wiped.
int dh_X9_42_kdf_derive(const ExchCtx &c, unsigned char *secret, size_t *secretlen, size_t outlen) {
    // The length comes straight from "kdf-outlen", so this query works without looking at the
    // keys.
    if (secret == nullptr) {
        *secretlen = c.outlen;
        return 1;
    }
    if (outlen < c.outlen) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    size_t zlen = 0;
    // A size query: with a null buffer the outlen argument of 0 is not looked at.
    if (!dh_plain_derive(c, nullptr, &zlen, 0, true)) {
        return 0;
    }
    auto *z = static_cast<unsigned char *>(CRYPTO_secure_mem_alloc_zero(zlen, __FILE__, __LINE__));
    if (z == nullptr) {
        return 0;
    }
    // zlen goes in as the capacity and comes back as the length. The secret is padded, so it stays
    // the allocated size and the wipe below covers the whole buffer.
    int ok = dh_plain_derive(c, z, &zlen, zlen, true);
    // The KDF runs only when the secret was made, but both outcomes fall through to the wipe, so
    // an early return must not be put between here and there.
    ok = ok && kvrl_dh_x942_kdf_derive(secret, c.outlen, z, zlen, c.cekalg, c.ukm, c.ukmlen, c.md, c.libctx, nullptr);
    CRYPTO_secure_mem_wipe_release(z, zlen, __FILE__, __LINE__);
    if (!ok) {
        return 0;
    }
    *secretlen = c.outlen;
    return 1;
}

int dh_derive(void *vctx, unsigned char *secret, size_t *secretlen, size_t outlen) {
    const ExchCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    // The KDF choice alone decides the path. The "pad" setting is passed on for the plain secret
    // only.
    switch (c->kdf) {
    case Kdf::kNone:
        return dh_plain_derive(*c, secret, secretlen, outlen, c->pad);
    case Kdf::kX942:
        return dh_X9_42_kdf_derive(*c, secret, secretlen, outlen);
    default:
        return 0;
    }
}

void dh_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

// The copy shares the keys and the digest by taking references, and gets its own copies of the
// keying material and the algorithm name, so either context can change or free its own without
// touching the other.
void *dh_dupctx(void *vctx) {
    const ExchCtx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    ExchCtx *dst = kvrl::create<ExchCtx>(src->libctx);
    if (dst == nullptr) {
        return nullptr;
    }
    dst->pad = src->pad;
    dst->kdf = src->kdf;
    dst->outlen = src->outlen;
    bool ok = (src->key == nullptr || hold(dst->key, src->key)) && (src->peer == nullptr || hold(dst->peer, src->peer));
    if (ok && src->md != nullptr) {
        ok = EVP_MD_up_ref(src->md) != 0;
        // The pointer is stored only when its reference was taken. Otherwise destroying dst would
        // drop a reference that belongs to src.
        dst->md = ok ? src->md : nullptr;
    }
    if (ok && src->ukm != nullptr) {
        dst->ukm = static_cast<unsigned char *>(KVRL_MEMDUP(src->ukm, src->ukmlen));
        ok = dst->ukm != nullptr;
        // The length is set only with the data, which keeps the wipe in drop_ukm in step with what
        // was allocated.
        dst->ukmlen = ok ? src->ukmlen : 0;
    }
    if (ok && src->cekalg != nullptr) {
        ok = (dst->cekalg = KVRL_STRDUP(src->cekalg)) != nullptr;
    }
    if (!ok) {
        // Fields not reached yet are still null or zero, so the destructor releases just what the
        // copy had gained.
        kvrl::destroy(dst);
        return nullptr;
    }
    return dst;
}

}  // namespace

// The entry points by function number. A caller makes a context, calls init with the own key, then
// set-peer, then derive, once with a null buffer for the length if needed; parameters can be
// changed in between.
KVRL_DISPATCH_TABLE(kvrl_dh_keyexch_functions, (KVRL_FUNC_KEYEXCH_NEWCTX, &dh_newctx),
                    (KVRL_FUNC_KEYEXCH_INIT, &dh_init), (KVRL_FUNC_KEYEXCH_DERIVE, &dh_derive),
                    (KVRL_FUNC_KEYEXCH_SET_PEER, &dh_set_peer), (KVRL_FUNC_KEYEXCH_FREECTX, &dh_freectx),
                    (KVRL_FUNC_KEYEXCH_DUPCTX, &dh_dupctx), (KVRL_FUNC_KEYEXCH_SET_CTX_PARAMS, &dh_set_ctx_params),
                    (KVRL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS, &dh_settable_ctx_params),
                    (KVRL_FUNC_KEYEXCH_GET_CTX_PARAMS, &dh_get_ctx_params),
                    (KVRL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, &dh_gettable_ctx_params));
