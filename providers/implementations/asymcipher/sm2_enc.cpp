// SM2 public-key encryption (GB/T 32918.4) over SM2 keys, as an
// asymmetric cipher: the ciphertext is the DER "SM2_Ciphertext" (C1's
// coordinates, C3, C2), made and opened by the SM2 routines with the
// context's digest (SM3 unless "digest" names another).  A null output
// buffer asks for the size: the largest ciphertext of the input, or the
// length of C2 in the ciphertext.
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/ec_key.h"
#include "internal/err.h"
#include "internal/param_decode.h"
#include "internal/sm2.h"

namespace {

// Each context pairs one counted EC key reference with a digest holder, and the functions below
// are the callbacks that the dispatch table at the end publishes for it. Init stores a key and
// applies the settings; encrypt and decrypt refuse to run until a key is held, then hand key,
// digest and buffers to the SM2 routines. A digest nobody chose is fetched by the first operation,
// size queries included, and kept in the holder, where later calls find it. The direction is not
// recorded, so one init serves both.
struct EncCtx {
    KVRL_LIB_CTX *libctx;
    EC_KEY *key = nullptr;  // one reference held
    PROV_DIGEST md{};

    explicit EncCtx(KVRL_LIB_CTX *l) noexcept : libctx(l) {}
    // Also runs on half-built copies, when sm2_dupctx gives up, so key must at every moment be
    // either null or a reference this context owns.
    ~EncCtx() {
        EC_KEY_release(key);
        kvrl_prov_digest_reset(&md);
    }
    // A member-wise copy would release the same key reference twice; sm2_dupctx is the way to copy
    // a context.
    EncCtx(const EncCtx &) = delete;
    EncCtx &operator=(const EncCtx &) = delete;
};

EncCtx *ctx_of(void *vctx) { return static_cast<EncCtx *>(vctx); }

void *sm2_newctx(void *provctx) {
    return kvrl_prov_is_running() ? kvrl::create<EncCtx>(kvrl::pkey::libctx_of(provctx)) : nullptr;
}

void sm2_freectx(void *vctx) { kvrl::destroy(ctx_of(vctx)); }

void *sm2_dupctx(void *vctx) {
    const EncCtx *src = ctx_of(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    EncCtx *dst = kvrl::create<EncCtx>(src->libctx);
    if (dst == nullptr) {
        return nullptr;
    }
    // The reference is taken before the pointer is recorded: if that fails, dst->key is still null
    // and the destructor does not give back a reference that was never taken.
    if (src->key != nullptr && EC_KEY_add_ref(src->key) == 0) {
        kvrl::destroy(dst);
        return nullptr;
    }
    dst->key = src->key;
    // From here on dst owns its key reference, so destroying it on failure returns that reference
    // too.
    if (kvrl_prov_digest_copy(&dst->md, &src->md) == 0) {
        kvrl::destroy(dst);
        return nullptr;
    }
    return dst;
}

// ---- Parameters -----------------------------------------------------------

struct SetEntries {
    const KVRL_PARAM *digest = nullptr, *props = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSet[] = {
    kvrl::params::locate<&SetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
    kvrl::params::locate<&SetEntries::props>("properties", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kSettable = kvrl::params::describe(kSet);

int sm2_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    EncCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSet, e, "sm2_set_ctx_params_decoder")) {
        return 0;
    }
    // Entries the caller left out are passed on as null, and the result of the load is also the
    // result of sm2_init.
    return kvrl_prov_digest_load_from_params(&c->md, e.digest, e.props, c->libctx);
}

const KVRL_PARAM *sm2_settable_ctx_params(void *, void *) { return kSettable.data(); }

struct GetEntries {
    KVRL_PARAM *digest = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGet[] = {
    kvrl::params::locate<&GetEntries::digest>("digest", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kGettable = kvrl::params::describe(kGet);

int sm2_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    EncCtx *c = ctx_of(vctx);
    if (c == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGet, e, "sm2_get_ctx_params_decoder")) {
        return 0;
    }
    // Only looks into the holder and fetches nothing, so SM3 is not reported as the default until
    // an operation has fetched it.
    const EVP_MD *md = kvrl_prov_digest_md(&c->md);
    return e.digest == nullptr || KVRL_PARAM_set_utf8_string(e.digest, md != nullptr ? EVP_MD_get0_name(md) : "") ? 1
                                                                                                                  : 0;
}

const KVRL_PARAM *sm2_gettable_ctx_params(void *, void *) { return kGettable.data(); }

// ---- Operations -----------------------------------------------------------

// encrypt_init and decrypt_init: the key replaces the held one, then the
// settings apply.
int sm2_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    EncCtx *c = ctx_of(vctx);
    auto *key = static_cast<EC_KEY *>(keydata);
    // The reference is taken last in the chain, so a refusal by an earlier test leaves nothing to
    // undo.
    if (!kvrl_prov_is_running() || c == nullptr || key == nullptr || EC_KEY_add_ref(key) == 0) {
        return 0;
    }
    // The new reference is already held here, so a repeated init with the same key cannot free it
    // in between. If the settings then fail, init returns 0 but the new key stays.
    EC_KEY_release(c->key);
    c->key = key;
    return sm2_set_ctx_params(c, params);
}

// The digest chosen, or SM3 fetched into the holder when none was.
const EVP_MD *digest_of(EncCtx &c) {
    const EVP_MD *md = kvrl_prov_digest_md(&c.md);
    return md != nullptr ? md : kvrl_prov_digest_fetch(&c.md, c.libctx, "SM3", nullptr);
}

int sm2_asym_encrypt(void *vctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in,
                     size_t inlen) {
    EncCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr || outlen == nullptr) {
        return 0;
    }
    // Needed even for a size query, because C3 is a hash and its length depends on the digest.
    const EVP_MD *md = digest_of(*c);
    if (md == nullptr) {
        return 0;
    }
    if (out == nullptr) {
        if (kvrl_sm2_ciphertext_size(c->key, md, inlen, outlen) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY);
            return 0;
        }
        return 1;
    }
    // Goes in as the room in out and comes back as the length written; *outlen is set only on
    // success.
    size_t len = outsize;
    if (kvrl_sm2_encrypt(c->key, md, in, inlen, out, &len) == 0) {
        return 0;
    }
    *outlen = len;
    return 1;
}

// CT: the SM2 decryption routine leaks only the sizes and the verdict.
int sm2_decrypt(void *vctx, unsigned char *out, size_t *outlen, size_t outsize, const unsigned char *in, size_t inlen) {
    EncCtx *c = ctx_of(vctx);
    if (!kvrl_prov_is_running() || c == nullptr || c->key == nullptr || outlen == nullptr) {
        return 0;
    }
    const EVP_MD *md = digest_of(*c);
    if (md == nullptr) {
        return 0;
    }
    if (out == nullptr) {
        // The size comes from the ciphertext alone, without the key, so an answer here does not
        // mean that decryption will succeed.
        return kvrl_sm2_plaintext_size(in, inlen, outlen);
    }
    // No size comparison is made here: the routine learns the room in out through len, and a
    // failure leaves *outlen as it was.
    size_t len = outsize;
    if (kvrl_sm2_decrypt(c->key, md, in, inlen, out, &len) == 0) {
        return 0;
    }
    *outlen = len;
    return 1;
}

}  // namespace

// The functions have internal linkage, so callers elsewhere reach them through this table; both
// init slots share sm2_init.
KVRL_DISPATCH_TABLE(kvrl_sm2_asym_cipher_functions, (KVRL_FUNC_ASYM_CIPHER_NEWCTX, &sm2_newctx),
                    (KVRL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, &sm2_init), (KVRL_FUNC_ASYM_CIPHER_ENCRYPT, &sm2_asym_encrypt),
                    (KVRL_FUNC_ASYM_CIPHER_DECRYPT_INIT, &sm2_init), (KVRL_FUNC_ASYM_CIPHER_DECRYPT, &sm2_decrypt),
                    (KVRL_FUNC_ASYM_CIPHER_FREECTX, &sm2_freectx), (KVRL_FUNC_ASYM_CIPHER_DUPCTX, &sm2_dupctx),
                    (KVRL_FUNC_ASYM_CIPHER_GET_CTX_PARAMS, &sm2_get_ctx_params),
                    (KVRL_FUNC_ASYM_CIPHER_GETTABLE_CTX_PARAMS, &sm2_gettable_ctx_params),
                    (KVRL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, &sm2_set_ctx_params),
                    (KVRL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, &sm2_settable_ctx_params));
