// Key exchange that drives a KDF: "TLS1-PRF", "HKDF" and "SCRYPT" through
// a derive context.  The key is an empty KDF key object; every setting
// passes straight to the KDF's context, and derive runs the KDF.
#include "mac_key.h"
#include "pkey_common.h"
#include "pkey_tables.h"

#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/owned.h"

#include <cstdint>

namespace {

// The real state sits in a KDF context, which takes the settings and does the work; the key object
// beside it is only held by reference and not read here. kdf_newctx fetches the KDF named by its
// template argument and makes that context, and kdf_init stores the key. Parameters from init or
// the setter go on to the KDF context and have to be in place before kdf_exch_derive runs it. Copy
// operations are deleted so that each key reference is released once; kdf_dupctx makes copies.
struct kdf_exch_ctx {
    void *provctx;
    kvrl::own::KdfCtx kdfctx;
    KDF_DATA *kdfdata = nullptr;  // one reference held

    explicit kdf_exch_ctx(void *p) noexcept : provctx(p) {}
    ~kdf_exch_ctx() { kvrl_kdf_data_release(kdfdata); }
    kdf_exch_ctx(const kdf_exch_ctx &) = delete;
    kdf_exch_ctx &operator=(const kdf_exch_ctx &) = delete;
};

// Named arrays because a string literal cannot be a template argument, while the address of an
// object with static storage can.
constexpr char kTls1Prf[] = "TLS1-PRF";
constexpr char kHkdf[] = "HKDF";
constexpr char kScrypt[] = "SCRYPT";

template <const char *Name>
void *kdf_newctx(void *provctx) {
    if (!kvrl_prov_is_running()) {
        return nullptr;
    }
    auto *c = kvrl::create<kdf_exch_ctx>(provctx);
    kvrl::own::Kdf kdf(EVP_KDF_fetch(kvrl::pkey::libctx_of(provctx), Name, nullptr));
    // The failures share one exit: c may be null here, or exist with an empty kdfctx. The fetched
    // handle is dropped on return, and only the KDF context stays.
    if (c == nullptr || !kdf || !(c->kdfctx = kvrl::own::KdfCtx(EVP_KDF_CTX_new(kdf.get())))) {
        kvrl::destroy(c);
        return nullptr;
    }
    return c;
}

int kdf_init(void *vctx, void *keydata, const KVRL_PARAM params[]) {
    auto *c = static_cast<kdf_exch_ctx *>(vctx);
    auto *k = static_cast<KDF_DATA *>(keydata);
    if (!kvrl_prov_is_running() || c == nullptr || k == nullptr || !kvrl_kdf_data_add_ref(k)) {
        return 0;
    }
    // Released only after the new reference was taken above, so passing the key already held does
    // not free it.
    kvrl_kdf_data_release(c->kdfdata);
    c->kdfdata = k;
    // The new key stays in place even if the KDF refuses a parameter and this returns failure.
    return EVP_KDF_CTX_set_params(c->kdfctx.get(), params);
}

// A KDF of fixed size derives exactly that many bytes; one that derives
// any length fills the whole buffer (and reports the largest size).
int kdf_exch_derive(void *vctx, unsigned char *secret, size_t *secretlen, size_t outlen) {
    auto *c = static_cast<kdf_exch_ctx *>(vctx);
    if (!kvrl_prov_is_running() || c == nullptr) {
        return 0;
    }
    const size_t kdfsize = EVP_KDF_CTX_get_kdf_size(c->kdfctx.get());
    // For a KDF of any length this reports SIZE_MAX, which is no size to allocate; the caller then
    // has to choose a length of its own.
    if (secret == nullptr) {
        *secretlen = kdfsize;
        return 1;
    }
    // With a KDF size of 32, a 64-byte buffer gets 32 bytes and 32 is reported, while a 16-byte
    // buffer is refused. With SIZE_MAX and a 42-byte buffer, 42 bytes are asked for and reported.
    if (kdfsize != SIZE_MAX) {
        if (outlen < kdfsize) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
            return 0;
        }
        outlen = kdfsize;
    }
    if (EVP_KDF_derive(c->kdfctx.get(), secret, outlen, nullptr) <= 0) {
        return 0;
    }
    *secretlen = outlen;
    return 1;
}

void kdf_freectx(void *vctx) { kvrl::destroy(static_cast<kdf_exch_ctx *>(vctx)); }

void *kdf_dupctx(void *vctx) {
    const auto *src = static_cast<const kdf_exch_ctx *>(vctx);
    if (!kvrl_prov_is_running() || src == nullptr) {
        return nullptr;
    }
    auto *dst = kvrl::create<kdf_exch_ctx>(src->provctx);
    // Duplicating the KDF context carries over the settings made so far, so the copy can derive
    // without setting them again.
    if (dst == nullptr || !(dst->kdfctx = kvrl::own::KdfCtx(EVP_KDF_CTX_dup(src->kdfctx.get())))) {
        kvrl::destroy(dst);
        return nullptr;
    }
    if (src->kdfdata != nullptr && kvrl_kdf_data_add_ref(src->kdfdata)) {
        dst->kdfdata = src->kdfdata;
    }
    return dst;
}

// Works before kdf_init as well, since the settings live in the KDF context that kdf_newctx made.
int kdf_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    auto *c = static_cast<kdf_exch_ctx *>(vctx);
    return c != nullptr ? EVP_KDF_CTX_set_params(c->kdfctx.get(), params) : 0;
}

int kdf_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    auto *c = static_cast<kdf_exch_ctx *>(vctx);
    return c != nullptr ? EVP_KDF_CTX_get_params(c->kdfctx.get(), params) : 0;
}

// The KDF's own lists (the method store keeps them alive).
template <const char *Name, bool kSettable>
const KVRL_PARAM *kdf_ctx_params(void *, void *provctx) {
    // The lists belong to the algorithm and not to one context, so the provider context and the
    // template's name are enough. If the fetch fails, the caller gets null and no list.
    kvrl::own::Kdf kdf(EVP_KDF_fetch(kvrl::pkey::libctx_of(provctx), Name, nullptr));
    if (!kdf) {
        return nullptr;
    }
    return kSettable ? EVP_KDF_settable_ctx_params(kdf.get()) : EVP_KDF_gettable_ctx_params(kdf.get());
}

}  // namespace

// The name goes only into the functions that fetch the KDF; the others work on whatever context
// they get and are shared by the three tables. No set-peer entry is listed, as nothing here uses a
// second key.
#define KVRL_KDF_KEYEXCH_TABLE(name, kdfname)                                                                        \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_KEYEXCH_NEWCTX, &kdf_newctx<kdfname>), (KVRL_FUNC_KEYEXCH_INIT, &kdf_init), \
                        (KVRL_FUNC_KEYEXCH_DERIVE, &kdf_exch_derive), (KVRL_FUNC_KEYEXCH_FREECTX, &kdf_freectx),     \
                        (KVRL_FUNC_KEYEXCH_DUPCTX, &kdf_dupctx),                                                     \
                        (KVRL_FUNC_KEYEXCH_SET_CTX_PARAMS, &kdf_set_ctx_params),                                     \
                        (KVRL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS, &kdf_ctx_params<kdfname, true>),                     \
                        (KVRL_FUNC_KEYEXCH_GET_CTX_PARAMS, &kdf_get_ctx_params),                                     \
                        (KVRL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, &kdf_ctx_params<kdfname, false>))

KVRL_KDF_KEYEXCH_TABLE(kvrl_kdf_tls1_prf_keyexch_functions, kTls1Prf);
KVRL_KDF_KEYEXCH_TABLE(kvrl_kdf_hkdf_keyexch_functions, kHkdf);
KVRL_KDF_KEYEXCH_TABLE(kvrl_kdf_scrypt_keyexch_functions, kScrypt);
