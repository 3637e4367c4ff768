// The key objects of MAC keys (HMAC, SIPHASH, POLY1305 and, with a cipher,
// CMAC) and of the KDFs reached through key exchange (TLS1-PRF, HKDF,
// SCRYPT): symmetric material in an EVP_PKEY, of which only the private
// bit of a selection means anything.  A KDF key has no content at all.
#include "mac_key.h"
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/param_decode.h"
#include "internal/params.h"
#include "internal/strings.h"

#include <cstring>

namespace {

using kvrl::pkey::kSelectKeypair;
using kvrl::pkey::kSelectPrivate;

// Replaces the held bytes with a secure copy of len bytes (a block of at
// least one byte, so that an empty key is a key).
[[nodiscard]] bool set_bytes(unsigned char *&bytes, size_t &len, const void *data, size_t n) {
    // The new block is obtained before the old one is touched, so a failed allocation returns
    // false with the caller's key intact. For n = 0 one byte is allocated while len becomes 0: the
    // non-null pointer, not the length, is what marks a key as present.
    auto *copy = static_cast<unsigned char *>(CRYPTO_secure_mem_alloc(n == 0 ? 1 : n, __FILE__, __LINE__));
    if (copy == nullptr) {
        return false;
    }
    // With n = 0 the data pointer may be null, and memcpy must not be given a null pointer even
    // for zero bytes.
    if (n != 0) {
        std::memcpy(copy, data, n);
    }
    // len still holds the old length at this point and tells the release how much to wipe, so it
    // must not be overwritten before this call.
    CRYPTO_secure_mem_wipe_release(bytes, len, __FILE__, __LINE__);
    bytes = copy;
    len = n;
    return true;
}

// Wipes and gives up the bytes, then puts the pair back to null and 0, the state the rest of the
// code reads as "no key". Both variables are references, so the owner's own fields are reset and
// cannot be left dangling.
void drop_bytes(unsigned char *&bytes, size_t &len) {
    CRYPTO_secure_mem_wipe_release(bytes, len, __FILE__, __LINE__);
    bytes = nullptr;
    len = 0;
}

// Raises the invalid-argument error and yields 0, so a caller can report and fail in one return
// statement. The 0 also converts to false in functions that return bool.
[[nodiscard]] int refuse() {
    KVRL_RAISE(ERR_LIB_PROV, ERR_R_PASSED_INVALID_ARGUMENT);
    return 0;
}

MAC_KEY *key_of(void *keydata) { return static_cast<MAC_KEY *>(keydata); }
const MAC_KEY *key_of(const void *keydata) { return static_cast<const MAC_KEY *>(keydata); }

}  // namespace

// Makes a key holding one reference, owned by the caller. Zeroed memory gives it null bytes, null
// properties and an empty cipher. The cmac flag decides later whether mac_key_fromdata loads a
// cipher.
MAC_KEY *kvrl_mac_key_new(KVRL_LIB_CTX *libctx, int cmac) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *key = static_cast<MAC_KEY *>(KVRL_ZALLOC(sizeof(MAC_KEY)));
    if (key == nullptr) {
        return nullptr;
    }
    // The memory comes from a C allocator, so the atomic has to be constructed in place, and the
    // zeroed count must become 1 for the first release to free the key.
    new (&key->refcnt) std::atomic<int32_t>(1);
    key->libctx = libctx;
    key->cmac = cmac;
    return key;
}

void kvrl_mac_key_release(MAC_KEY *key) {
    // fetch_sub returns the count before the subtraction: with two holders the first release sees
    // 2 and returns, the second sees 1 and goes on to free. The acquire-release order makes the
    // other holders' writes visible before the contents are torn down.
    if (key == nullptr || key->refcnt.fetch_sub(1, std::memory_order_acq_rel) > 1) {
        return;
    }
    drop_bytes(key->priv_key, key->priv_key_len);
    KVRL_FREE(key->properties);
    kvrl_prov_cipher_reset(&key->cipher);
    KVRL_FREE(key);
}

int kvrl_mac_key_add_ref(MAC_KEY *key) {
    // Relaxed order is enough because the caller must already hold a reference, so the count
    // cannot reach zero meanwhile.
    key->refcnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

KDF_DATA *kvrl_kdf_data_new(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *k = static_cast<KDF_DATA *>(KVRL_MALLOC(sizeof(KDF_DATA)));
    if (k == nullptr) {
        return nullptr;
    }
    // KVRL_MALLOC does not zero the block, so both the context and the count have to be set here
    // before the object is handed out.
    k->libctx = kvrl::pkey::libctx_of(provctx);
    new (&k->refcnt) std::atomic<int32_t>(1);
    return k;
}

void kvrl_kdf_data_release(KDF_DATA *kdfdata) {
    if (kdfdata != nullptr && kdfdata->refcnt.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        KVRL_FREE(kdfdata);
    }
}

int kvrl_kdf_data_add_ref(KDF_DATA *kdfdata) {
    kdfdata->refcnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

namespace {

// ---- KDF keys -------------------------------------------------------------

void *kdf_new(void *provctx) { return kvrl_kdf_data_new(provctx); }
void kdf_free(void *keydata) { kvrl_kdf_data_release(static_cast<KDF_DATA *>(keydata)); }
// Reports success for every selection, and for a null key too, because there is nothing that could
// be absent.
int kdf_has(const void *, int) { return 1; }

// ---- MAC keys -----------------------------------------------------------

template <int kCmac>
void *mac_new(void *provctx) {
    return kvrl_mac_key_new(kvrl::pkey::libctx_of(provctx), kCmac);
}

// Drops one reference only; the key lives on while another holder remains.
void mac_free(void *keydata) { kvrl_mac_key_release(key_of(keydata)); }

int mac_has(const void *keydata, int selection) {
    const MAC_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    // The conditional operator binds last, so this reads as (private not asked for, or bytes
    // present) ? 1 : 0. An empty key passes, since its pointer is not null.
    return (selection & kSelectPrivate) == 0 || key->priv_key != nullptr ? 1 : 0;
}

// Compares bytes and cipher. The property query takes no part, so two keys that differ only in it
// still match.
int mac_match(const void *keydata1, const void *keydata2, int selection) {
    const MAC_KEY *a = key_of(keydata1), *b = key_of(keydata2);
    if (!kvrl_prov_is_running() || a == nullptr || b == nullptr) {
        return 0;
    }
    if ((selection & kSelectPrivate) == 0) {
        return 1;
    }
    // Presence is compared apart from length: an empty key and a key never set both have length 0,
    // yet they do not match. The lengths must be known equal before CRYPTO_mem_differ runs, as it
    // reads the same count from both blocks.
    if ((a->priv_key == nullptr) != (b->priv_key == nullptr) || a->priv_key_len != b->priv_key_len ||
        (a->priv_key != nullptr && CRYPTO_mem_differ(a->priv_key, b->priv_key, a->priv_key_len) != 0)) {
        return 0;
    }
    // The held ciphers are compared whatever the cmac flag says, because a key from mac_gen
    // carries a cipher with that flag at 0.
    const EVP_CIPHER *ca = kvrl_prov_cipher_cipher(&a->cipher), *cb = kvrl_prov_cipher_cipher(&b->cipher);
    if ((ca == nullptr) != (cb == nullptr)) {
        return 0;
    }
    return ca == nullptr || EVP_CIPHER_is_a(ca, EVP_CIPHER_get0_name(cb)) ? 1 : 0;
}

// Receives the located parameters of one decode call. An entry left null means the caller did not
// supply that parameter.
struct Entries {
    const KVRL_PARAM *priv = nullptr, *cipher = nullptr, *propq = nullptr;
};
constexpr auto kPriv = kvrl::params::locate<&Entries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS);
constexpr auto kCipher = kvrl::params::locate<&Entries::cipher>("cipher", KVRL_PARAM_UTF8_TEXT);
constexpr auto kPropq = kvrl::params::locate<&Entries::propq>("properties", KVRL_PARAM_UTF8_TEXT);
// The plain MAC list leaves out the cipher, so importing into such a key never locates one. The
// same arrays drive both the decoding and the type lists reported to callers, which keeps the two
// in step.
constexpr kvrl::params::Field<Entries> kMacImport[] = {kPriv, kPropq};
constexpr kvrl::params::Field<Entries> kCmacImport[] = {kPriv, kCipher, kPropq};
// Shared by the settable list, the gettable list of plain MACs and their generation parameters.
constexpr kvrl::params::Field<Entries> kPrivOnly[] = {kPriv};
constexpr auto kMacTypes = kvrl::params::describe(kMacImport);
constexpr auto kCmacTypes = kvrl::params::describe(kCmacImport);
constexpr auto kPrivList = kvrl::params::describe(kPrivOnly);
constexpr kvrl::params::Field<Entries> kCmacGettable[] = {kPriv, kCipher};
constexpr auto kCmacGetList = kvrl::params::describe(kCmacGettable);

// The key's bytes, property query and (a CMAC key's) cipher from located
// entries, applied in that order; 1 only when the key then has bytes.  A
// cipher that cannot be fetched fails the call after the new bytes were
// taken, and leaves the key without a cipher.
int mac_key_fromdata(MAC_KEY *key, const KVRL_PARAM *p_priv, const KVRL_PARAM *p_cipher, const KVRL_PARAM *p_propq) {
    if (p_priv != nullptr) {
        const void *data = nullptr;
        size_t len = 0;
        if (p_priv->data_type != KVRL_PARAM_OCTETS || !KVRL_PARAM_get_octet_string_ptr(p_priv, &data, &len)) {
            return refuse();
        }
        // From here on the old bytes are gone, so a failure in a later step does not bring them
        // back.
        if (!set_bytes(key->priv_key, key->priv_key_len, data, len)) {
            return 0;
        }
    }
    if (p_propq != nullptr) {
        const char *text = nullptr;
        if (p_propq->data_type != KVRL_PARAM_UTF8_TEXT || !KVRL_PARAM_get_utf8_string_ptr(p_propq, &text)) {
            return refuse();
        }
        // Duplicated before the old string is freed, so running out of memory keeps the previous
        // properties.
        char *copy = KVRL_STRDUP(text);
        if (copy == nullptr) {
            return 0;
        }
        KVRL_FREE(key->properties);
        key->properties = copy;
    }
    // Depends on the key's own flag and not on which table the call came through, so a plain or
    // generated key skips this step.
    if (key->cmac && !kvrl_prov_cipher_load_from_params(&key->cipher, p_cipher, p_propq, key->libctx)) {
        return refuse();
    }
    // Importing only properties into a key without bytes stores them and still returns 0; the same
    // call on a key that already has bytes returns 1.
    return key->priv_key != nullptr ? 1 : 0;
}

template <int kCmac>
int mac_import(void *keydata, int selection, const KVRL_PARAM params[]) {
    MAC_KEY *key = key_of(keydata);
    // An import without the private bit is refused outright, as there is no public part to take
    // instead.
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectPrivate) == 0) {
        return 0;
    }
    Entries e;
    const bool ok = kCmac ? kvrl::params::decode(params, kCmacImport, e, "cmac_import_decoder")
                          : kvrl::params::decode(params, kMacImport, e, "mac_import_decoder");
    return ok && mac_key_fromdata(key, e.priv, e.cipher, e.propq) ? 1 : 0;
}

template <int kCmac>
const KVRL_PARAM *mac_imexport_types(int selection) {
    if ((selection & kSelectPrivate) == 0) {
        return nullptr;
    }
    return kCmac ? kCmacTypes.data() : kMacTypes.data();
}

// A CMAC key keeps its cipher: only the bytes are set here.
int mac_set_params(void *keydata, const KVRL_PARAM params[]) {
    MAC_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    Entries e;
    if (!kvrl::params::decode(params, kPrivOnly, e, "mac_set_params_decoder")) {
        return 0;
    }
    // Nothing to set counts as success. Going on to mac_key_fromdata would instead return 0 for a
    // key that has no bytes yet.
    if (e.priv == nullptr) {
        return 1;
    }
    return mac_key_fromdata(key, e.priv, nullptr, nullptr);
}

const KVRL_PARAM *mac_settable_params(void *) { return kPrivList.data(); }

// The counterpart of Entries for reading out: its pointers are not const because the answers are
// written through them.
struct GetEntries {
    KVRL_PARAM *priv = nullptr, *cipher = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGet[] = {
    kvrl::params::locate<&GetEntries::priv>(KVRL_PKEY_PARAM_PRIV_KEY, KVRL_PARAM_OCTETS),
    kvrl::params::locate<&GetEntries::cipher>("cipher", KVRL_PARAM_UTF8_TEXT),
};

template <int kCmac>
int mac_get_params(void *keydata, KVRL_PARAM params[]) {
    const MAC_KEY *key = key_of(keydata);
    if (key == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGet, e, kCmac ? "cmac_get_params_decoder" : "mac_get_params_decoder")) {
        return 0;
    }
    // A requested value that the key lacks is left unwritten and the call still returns 1, so the
    // caller cannot take success as proof that bytes were delivered.
    if (e.priv != nullptr && key->priv_key != nullptr &&
        !kvrl_param_build_set_octet_string(nullptr, e.priv, KVRL_PKEY_PARAM_PRIV_KEY, key->priv_key,
                                           key->priv_key_len)) {
        return 0;
    }
    const EVP_CIPHER *c = kvrl_prov_cipher_cipher(&key->cipher);
    // Tests the table's kCmac and not key->cmac, so a generated CMAC key, whose flag is 0, still
    // reports its cipher.
    if (kCmac && e.cipher != nullptr && c != nullptr &&
        !KVRL_PARAM_set_utf8_string(e.cipher, EVP_CIPHER_get0_name(c))) {
        return 0;
    }
    return 1;
}

template <int kCmac>
const KVRL_PARAM *mac_gettable_params(void *) {
    return kCmac ? kCmacGetList.data() : kPrivList.data();
}

int mac_export(void *keydata, int selection, KVRL_CALLBACK cb, void *arg) {
    const MAC_KEY *key = key_of(keydata);
    if (!kvrl_prov_is_running() || key == nullptr || (selection & kSelectPrivate) == 0) {
        return 0;
    }
    kvrl::pkey::ParamBld bld(KVRL_PARAM_BLD_create());
    if (!bld) {
        return 0;
    }
    // An empty key is exported as a zero-length string, whereas a key without bytes leaves the
    // entry out.
    if (key->priv_key != nullptr &&
        !KVRL_PARAM_BLD_push_octet_string(bld.get(), KVRL_PKEY_PARAM_PRIV_KEY, key->priv_key, key->priv_key_len)) {
        return 0;
    }
    const EVP_CIPHER *c = kvrl_prov_cipher_cipher(&key->cipher);
    if (c != nullptr && !KVRL_PARAM_BLD_push_utf8_string(bld.get(), "cipher", EVP_CIPHER_get0_name(c), 0)) {
        return 0;
    }
    return kvrl::pkey::export_built(bld.get(), cb, arg);
}

// ---- Generation -----------------------------------------------------------

struct mac_gen_ctx {
    KVRL_LIB_CTX *libctx;
    int selection;
    // Owned by the context until mac_gen moves it into a key.
    unsigned char *priv_key = nullptr;
    size_t priv_key_len = 0;
    PROV_CIPHER cipher{};

    mac_gen_ctx(KVRL_LIB_CTX *l, int s) noexcept : libctx(l), selection(s) {}
    // Runs on cleanup and on a failed init. After a successful mac_gen the pointer is null and the
    // cipher already reset, so the bytes now owned by the key are not touched.
    ~mac_gen_ctx() {
        drop_bytes(priv_key, priv_key_len);
        kvrl_prov_cipher_reset(&cipher);
    }
    // A copy would hold the same block of bytes, and both destructors would release it.
    mac_gen_ctx(const mac_gen_ctx &) = delete;
    mac_gen_ctx &operator=(const mac_gen_ctx &) = delete;
};

constexpr kvrl::params::Field<Entries> kCmacGenSet[] = {kPriv, kCipher, kPropq};
constexpr auto kCmacGenList = kvrl::params::describe(kCmacGenSet);

// The "priv" of a generation: a secure copy of exactly its bytes.  An
// empty value allocates nothing, so it cannot make a key.
[[nodiscard]] bool gen_set_priv(mac_gen_ctx &g, const KVRL_PARAM *p) {
    if (p == nullptr) {
        return true;
    }
    const void *data = nullptr;
    size_t len = 0;
    if (p->data_type != KVRL_PARAM_OCTETS || !KVRL_PARAM_get_octet_string_ptr(p, &data, &len)) {
        return refuse();
    }
    // A zero length fails the whole call without raising an error and leaves earlier bytes in
    // place. This is stricter than import, where an empty key is accepted.
    return len != 0 && set_bytes(g.priv_key, g.priv_key_len, data, len);
}

// The gen_set_params of HMAC, SIPHASH and POLY1305.
int mac_gen_set_params_common(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<mac_gen_ctx *>(genctx);
    if (g == nullptr) {
        return 0;
    }
    Entries e;
    if (!kvrl::params::decode(params, kPrivOnly, e, "mac_gen_set_params_decoder")) {
        return 0;
    }
    return gen_set_priv(*g, e.priv) ? 1 : 0;
}

int cmac_gen_set_params(void *genctx, const KVRL_PARAM params[]) {
    auto *g = static_cast<mac_gen_ctx *>(genctx);
    if (g == nullptr) {
        return 0;
    }
    Entries e;
    // The bytes are taken before the cipher is loaded, so when the load fails the context already
    // holds the new bytes.
    if (!kvrl::params::decode(params, kCmacGenSet, e, "cmac_gen_set_params_decoder") || !gen_set_priv(*g, e.priv)) {
        return 0;
    }
    if (!kvrl_prov_cipher_load_from_params(&g->cipher, e.cipher, e.propq, g->libctx)) {
        return refuse();
    }
    return 1;
}

template <int kCmac>
const KVRL_PARAM *mac_gen_settable_params(void *, void *) {
    return kCmac ? kCmacGenList.data() : kPrivList.data();
}

template <int kCmac>
void *mac_gen_init(void *provctx, int selection, const KVRL_PARAM params[]) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *g = kvrl::create<mac_gen_ctx>(kvrl::pkey::libctx_of(provctx), selection);
    // The initial parameters go through the same setter as later ones. If they are refused the
    // context is destroyed, wiping any bytes already copied.
    if (g != nullptr && !(kCmac ? cmac_gen_set_params(g, params) : mac_gen_set_params_common(g, params))) {
        kvrl::destroy(g);
        return nullptr;
    }
    return g;
}

// The key takes the context's bytes and cipher.  It is made without the
// CMAC flag on every row, so a later import into it sets the bytes and
// leaves the generated cipher as it is.
void *mac_gen(void *genctx, KVRL_CALLBACK, void *) {
    auto *g = static_cast<mac_gen_ctx *>(genctx);
    if (!kvrl_prov_is_running() || g == nullptr) {
        return nullptr;
    }
    MAC_KEY *key = kvrl_mac_key_new(g->libctx, 0);
    // Without a keypair bit in the selection the result is a key with no content, not an error.
    // The same return passes on the null of a failed allocation.
    if (key == nullptr || (g->selection & kSelectKeypair) == 0) {
        return key;
    }
    if (g->priv_key == nullptr) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
        kvrl_mac_key_release(key);
        return nullptr;
    }
    // The step that can fail comes before the bytes change hands: on failure the new key is
    // released empty and the context still owns its bytes.
    if (!kvrl_prov_cipher_copy(&key->cipher, &g->cipher)) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        kvrl_mac_key_release(key);
        return nullptr;
    }
    kvrl_prov_cipher_reset(&g->cipher);
    // The block is moved, not copied, and the context's pointer is cleared so that it has one
    // owner. A second keypair generation from this context therefore fails with PROV_R_INVALID_KEY
    // until new bytes are set.
    key->priv_key = g->priv_key;
    key->priv_key_len = g->priv_key_len;
    g->priv_key = nullptr;
    g->priv_key_len = 0;
    return key;
}

void mac_gen_cleanup(void *genctx) { kvrl::destroy(static_cast<mac_gen_ctx *>(genctx)); }

}  // namespace

KVRL_DISPATCH_TABLE(kvrl_kdf_keymgmt_functions, (KVRL_FUNC_KEYMGMT_NEW, &kdf_new), (KVRL_FUNC_KEYMGMT_FREE, &kdf_free),
                    (KVRL_FUNC_KEYMGMT_HAS, &kdf_has));

// C is 0 or 1 and picks the template instances and the generation setter. Entries without it, such
// as match, export and gen, are shared by both tables and go by what the key or context holds.
#define KVRL_MAC_KEYMGMT_TABLE(name, C)                                                                                \
    KVRL_DISPATCH_TABLE(                                                                                               \
        name, (KVRL_FUNC_KEYMGMT_NEW, &mac_new<C>), (KVRL_FUNC_KEYMGMT_FREE, &mac_free),                               \
        (KVRL_FUNC_KEYMGMT_GET_PARAMS, &mac_get_params<C>),                                                            \
        (KVRL_FUNC_KEYMGMT_GETTABLE_PARAMS, &mac_gettable_params<C>), (KVRL_FUNC_KEYMGMT_SET_PARAMS, &mac_set_params), \
        (KVRL_FUNC_KEYMGMT_SETTABLE_PARAMS, &mac_settable_params), (KVRL_FUNC_KEYMGMT_HAS, &mac_has),                  \
        (KVRL_FUNC_KEYMGMT_MATCH, &mac_match), (KVRL_FUNC_KEYMGMT_IMPORT, &mac_import<C>),                             \
        (KVRL_FUNC_KEYMGMT_IMPORT_TYPES, &mac_imexport_types<C>), (KVRL_FUNC_KEYMGMT_EXPORT, &mac_export),             \
        (KVRL_FUNC_KEYMGMT_EXPORT_TYPES, &mac_imexport_types<C>), (KVRL_FUNC_KEYMGMT_GEN_INIT, &mac_gen_init<C>),      \
        (KVRL_FUNC_KEYMGMT_GEN_SET_PARAMS, C ? &cmac_gen_set_params : &mac_gen_set_params_common),                     \
        (KVRL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, &mac_gen_settable_params<C>), (KVRL_FUNC_KEYMGMT_GEN, &mac_gen),       \
        (KVRL_FUNC_KEYMGMT_GEN_CLEANUP, &mac_gen_cleanup))

KVRL_MAC_KEYMGMT_TABLE(kvrl_mac_legacy_keymgmt_functions, 0);
KVRL_MAC_KEYMGMT_TABLE(kvrl_cmac_legacy_keymgmt_functions, 1);
