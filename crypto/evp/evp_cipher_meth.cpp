// Cipher methods: built from a provider's cipher dispatch table, fetched
// by name and query, counted by the store or (no-store methods) by the
// public calls; and the parameter calls every cipher and digest path goes
// through, where a static descriptor gets its "not supported" answer.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>

#include "internal/bridge.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_fetch.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <cstring>

namespace kvrl::evp {
namespace {

constexpr uint32_t kNoStore = 0x20000000;

// Frees a method record whose count reached zero.
void cipher_destroy(EVP_CIPHER *c) {
    KVRL_FREE(c->type_name);
    kvrl_provider_free(c->prov);
    c->~evp_cipher_st();
    KVRL_FREE(c);
}

void cipher_release(EVP_CIPHER *c) {
    if (c->refcnt.fetch_sub(1, std::memory_order_acq_rel) - 1 <= 0) {
        cipher_destroy(c);
    }
}

// Sets the NID from the legacy registry: every name of the method must
// lead to the same descriptor NID, else -1.
void set_legacy_nid(const char *name, void *vlegacy_nid) {
    auto *legacy_nid = static_cast<int *>(vlegacy_nid);
    if (*legacy_nid == -1) {
        return;
    }
    const auto *legacy = reinterpret_cast<const EVP_CIPHER *>(OBJ_NAME_get(name, OBJ_NAME_TYPE_CIPHER_METH));
    if (legacy == nullptr) {
        return;
    }
    const int nid = EVP_CIPHER_get_nid(legacy);
    if (*legacy_nid != 0 && *legacy_nid != nid) {
        *legacy_nid = -1;
        return;
    }
    *legacy_nid = nid;
}

// Stores fn in an empty field; false when the field was taken already
// (the first entry of an identifier wins).
template <class F>
bool take(F &field, void (*fn)(void)) {
    if (field != nullptr) {
        return false;
    }
    field = reinterpret_cast<F>(fn);
    return true;
}

// Which completeness count an identifier enters.
enum class Counted { none, context, cipher, encrypt_init, decrypt_init, pipeline };

// Stores the function of one dispatch entry; the count it enters when it
// was stored.
Counted store(EVP_CIPHER *c, int id, void (*f)(void)) {
    switch (id) {
    case KVRL_FUNC_CIPHER_NEWCTX:
        return take(c->newctx, f) ? Counted::context : Counted::none;
    case KVRL_FUNC_CIPHER_ENCRYPT_INIT:
        return take(c->einit, f) ? Counted::encrypt_init : Counted::none;
    case KVRL_FUNC_CIPHER_DECRYPT_INIT:
        return take(c->dinit, f) ? Counted::decrypt_init : Counted::none;
    case KVRL_FUNC_CIPHER_UPDATE:
        return take(c->cupdate, f) ? Counted::cipher : Counted::none;
    case KVRL_FUNC_CIPHER_FINAL:
        return take(c->cfinal, f) ? Counted::cipher : Counted::none;
    case KVRL_FUNC_CIPHER_CIPHER:
        take(c->ccipher, f);
        return Counted::none;
    case KVRL_FUNC_CIPHER_FREECTX:
        return take(c->freectx, f) ? Counted::context : Counted::none;
    case KVRL_FUNC_CIPHER_DUPCTX:
        take(c->dupctx, f);
        return Counted::none;
    case KVRL_FUNC_CIPHER_GET_PARAMS:
        take(c->get_params, f);
        return Counted::none;
    case KVRL_FUNC_CIPHER_GET_CTX_PARAMS:
        take(c->get_ctx_params, f);
        return Counted::none;
    case KVRL_FUNC_CIPHER_SET_CTX_PARAMS:
        take(c->set_ctx_params, f);
        return Counted::none;
    case KVRL_FUNC_CIPHER_GETTABLE_PARAMS:
        take(c->gettable_params, f);
        return Counted::none;
    case KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS:
        take(c->gettable_ctx_params, f);
        return Counted::none;
    case KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS:
        take(c->settable_ctx_params, f);
        return Counted::none;
    case KVRL_FUNC_CIPHER_PIPELINE_ENCRYPT_INIT:
        return take(c->p_einit, f) ? Counted::pipeline : Counted::none;
    case KVRL_FUNC_CIPHER_PIPELINE_DECRYPT_INIT:
        return take(c->p_dinit, f) ? Counted::pipeline : Counted::none;
    case KVRL_FUNC_CIPHER_PIPELINE_UPDATE:
        return take(c->p_cupdate, f) ? Counted::pipeline : Counted::none;
    case KVRL_FUNC_CIPHER_PIPELINE_FINAL:
        return take(c->p_cfinal, f) ? Counted::pipeline : Counted::none;
    case KVRL_FUNC_CIPHER_ENCRYPT_SKEY_INIT:
        return take(c->einit_skey, f) ? Counted::encrypt_init : Counted::none;
    case KVRL_FUNC_CIPHER_DECRYPT_SKEY_INIT:
        return take(c->dinit_skey, f) ? Counted::decrypt_init : Counted::none;
    default:
        return Counted::none;  // identifiers above 20 are not this layer's
    }
}

// Copies the table into the record; false with "invalid provider
// functions" when the set of operations is unusable.
[[nodiscard]] bool copy_dispatch(EVP_CIPHER *c, const KVRL_DISPATCH *fns) {
    int ctx_count = 0, cipher_count = 0, pipeline_count = 0;
    bool enc_init = false, dec_init = false;
    for (; fns->function_id != 0; ++fns) {
        switch (store(c, fns->function_id, fns->function)) {
        case Counted::context:
            ++ctx_count;
            break;
        case Counted::cipher:
            ++cipher_count;
            break;
        case Counted::encrypt_init:
            enc_init = true;
            break;
        case Counted::decrypt_init:
            dec_init = true;
            break;
        case Counted::pipeline:
            ++pipeline_count;
            break;
        case Counted::none:
            break;
        }
    }
    const int total = cipher_count + (enc_init ? 1 : 0) + (dec_init ? 1 : 0);
    const bool ciphers_ok = total == 3 || total == 4 || (total == 0 && (c->ccipher != nullptr || pipeline_count > 0));
    const bool pipes_ok =
        pipeline_count == 0 || (pipeline_count >= 3 && c->p_cupdate != nullptr && c->p_cfinal != nullptr);
    if (!ciphers_ok || !pipes_ok || ctx_count != 2 || c->get_params == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_PROVIDER_FUNCTIONS);
        return false;
    }
    return true;
}

// Reads the algorithm's constants and derives the flag bits.
[[nodiscard]] bool evp_cipher_cache_constants(EVP_CIPHER *c) {
    size_t blksz = 0, ivlen = 0, keylen = 0;
    unsigned int mode = 0;
    int aead = 0, custom_iv = 0, cts = 0, multiblock = 0, randkey = 0, etm = 0;
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_size_t("blocksize", &blksz),
        KVRL_PARAM_make_size_t("ivlen", &ivlen),
        KVRL_PARAM_make_size_t("keylen", &keylen),
        KVRL_PARAM_make_uint("mode", &mode),
        KVRL_PARAM_make_int("aead", &aead),
        KVRL_PARAM_make_int("custom-iv", &custom_iv),
        KVRL_PARAM_make_int("cts", &cts),
        KVRL_PARAM_make_int("tls-multi", &multiblock),
        KVRL_PARAM_make_int("has-randkey", &randkey),
        KVRL_PARAM_make_int("encrypt-then-mac", &etm),
        KVRL_PARAM_make_end(),
    };
    if (evp_do_ciph_getparams(c, params) <= 0) {
        return false;
    }
    c->block_size = static_cast<int32_t>(blksz);
    c->iv_len = static_cast<int32_t>(ivlen);
    c->key_len = static_cast<int32_t>(keylen);
    uint32_t flags = (c->flags & kNoStore) | mode;
    flags |= aead != 0 ? EVP_CIPH_FLAG_AEAD_CIPHER : 0;
    flags |= custom_iv != 0 ? EVP_CIPH_CUSTOM_IV : 0;
    flags |= cts != 0 ? EVP_CIPH_FLAG_CTS : 0;
    flags |= multiblock != 0 ? EVP_CIPH_FLAG_TLS1_1_MULTIBLOCK : 0;
    flags |= c->ccipher != nullptr ? EVP_CIPH_FLAG_CUSTOM_CIPHER : 0;
    flags |= randkey != 0 ? EVP_CIPH_RAND_KEY : 0;
    flags |= etm != 0 ? EVP_CIPH_FLAG_ENC_THEN_MAC : 0;
    if (KVRL_PARAM_find_const(EVP_CIPHER_gettable_ctx_params(c), "algorithm-id-params") != nullptr) {
        flags |= EVP_CIPH_FLAG_CUSTOM_ASN1;
    }
    c->flags = flags;
    return true;
}

// Raises "cannot get/set parameters" under the names the error tables
// give these two failures.
void geterr() { KVRL_RAISE(ERR_LIB_EVP, EVP_R_CANNOT_GET_PARAMETERS); }
void seterr() { KVRL_RAISE(ERR_LIB_EVP, EVP_R_CANNOT_SET_PARAMETERS); }

void *provctx_of(const EVP_CIPHER *c) { return kvrl_provider_ctx(c->prov); }

}  // namespace
}  // namespace kvrl::evp

using namespace kvrl::evp;

void *evp_cipher_from_algorithm(int name_id, const KVRL_ALGORITHM *algodef, KVRL_PROVIDER *prov, int no_store) {
    void *mem = KVRL_ZALLOC(sizeof(EVP_CIPHER));
    if (mem == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return nullptr;
    }
    auto *c = new (mem) EVP_CIPHER{};
    c->refcnt.store(1, std::memory_order_relaxed);
    c->origin = KVRL_EVP_ORIGIN_FETCHED;
    if (no_store != 0) {
        c->flags |= kNoStore;
    }
    int nid = 0;
    if (!evp_names_do_all(prov, name_id, set_legacy_nid, &nid) || nid == -1) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        cipher_release(c);
        return nullptr;
    }
    c->nid = nid;
    c->name_id = name_id;
    if ((c->type_name = kvrl_algorithm_get1_first_name(algodef)) == nullptr) {
        cipher_release(c);
        return nullptr;
    }
    c->description = algodef->algorithm_description;
    if (!copy_dispatch(c, algodef->implementation)) {
        cipher_release(c);
        return nullptr;
    }
    if (prov != nullptr && kvrl_provider_up_ref(prov) == 0) {
        cipher_release(c);
        return nullptr;
    }
    c->prov = prov;
    if (!evp_cipher_cache_constants(c)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CACHE_CONSTANTS_FAILED);
        cipher_release(c);
        return nullptr;
    }
    return c;
}

int evp_cipher_store_up_ref(void *vcipher) {
    auto *c = static_cast<EVP_CIPHER *>(vcipher);
    if (c->origin == KVRL_EVP_ORIGIN_FETCHED) {
        c->refcnt.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

void evp_cipher_store_free(void *vcipher) {
    auto *c = static_cast<EVP_CIPHER *>(vcipher);
    if (c != nullptr && c->origin == KVRL_EVP_ORIGIN_FETCHED) {
        cipher_release(c);
    }
}

namespace kvrl::evp {
namespace {
// The one rule of the six parameter calls.
template <class M, class Fn, class... A>
int call_params(const M *m, Fn fn, void (*raise)(), A... args) {
    if (m == nullptr) {
        return 0;
    }
    if (m->prov == nullptr) {
        return -1;  // a descriptor: not supported, nothing raised
    }
    if (fn == nullptr) {
        raise();
        return 0;
    }
    return kvrl::call_app(fn, args...);
}
}  // namespace
}  // namespace kvrl::evp

int evp_do_ciph_getparams(const EVP_CIPHER *ciph, KVRL_PARAM params[]) {
    return call_params(ciph, ciph != nullptr ? ciph->get_params : nullptr, geterr, params);
}
int evp_do_ciph_ctx_getparams(const EVP_CIPHER *ciph, void *provctx, KVRL_PARAM params[]) {
    return call_params(ciph, ciph != nullptr ? ciph->get_ctx_params : nullptr, geterr, provctx, params);
}
int evp_do_ciph_ctx_setparams(const EVP_CIPHER *ciph, void *provctx, const KVRL_PARAM params[]) {
    return call_params(ciph, ciph != nullptr ? ciph->set_ctx_params : nullptr, seterr, provctx, params);
}
int evp_do_md_getparams(const EVP_MD *md, KVRL_PARAM params[]) {
    return call_params(md, md != nullptr ? md->get_params : nullptr, geterr, params);
}
int evp_do_md_ctx_getparams(const EVP_MD *md, void *provctx, KVRL_PARAM params[]) {
    return call_params(md, md != nullptr ? md->get_ctx_params : nullptr, geterr, provctx, params);
}
int evp_do_md_ctx_setparams(const EVP_MD *md, void *provctx, const KVRL_PARAM params[]) {
    return call_params(md, md != nullptr ? md->set_ctx_params : nullptr, seterr, provctx, params);
}

extern "C" {

EVP_CIPHER *EVP_CIPHER_fetch(KVRL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    return static_cast<EVP_CIPHER *>(evp_generic_fetch(ctx, KVRL_OP_CIPHER, algorithm, properties,
                                                       evp_cipher_from_algorithm, evp_cipher_store_up_ref,
                                                       evp_cipher_store_free));
}

namespace {
struct DoAllArg {
    EVP_CIPHER_provided_fn fn;
    void *arg;
};
void do_all_provided_one(void *method, void *varg) {
    auto *a = static_cast<DoAllArg *>(varg);
    kvrl::call_app(a->fn, static_cast<EVP_CIPHER *>(method), a->arg);
}
}  // namespace

void EVP_CIPHER_do_all_provided(KVRL_LIB_CTX *libctx, EVP_CIPHER_provided_fn fn, void *arg) {
    DoAllArg a{fn, arg};
    evp_generic_do_all(libctx, KVRL_OP_CIPHER, do_all_provided_one, &a, evp_cipher_from_algorithm,
                       evp_cipher_store_up_ref, evp_cipher_store_free);
}

// Every fetch hands its caller a reference of its own, from the store as
// from a no-store table, so the public calls count every fetched method
// (ignoring store-held ones would leak each fetch's reference); the
// descriptors are never counted.
int EVP_CIPHER_up_ref(EVP_CIPHER *cipher) {
    if (cipher != nullptr && cipher->origin == KVRL_EVP_ORIGIN_FETCHED) {
        cipher->refcnt.fetch_add(1, std::memory_order_relaxed);
    }
    return 1;
}

void EVP_CIPHER_free(EVP_CIPHER *cipher) {
    if (cipher == nullptr || cipher->origin != KVRL_EVP_ORIGIN_FETCHED) {
        return;
    }
    cipher_release(cipher);
}

int EVP_CIPHER_get_nid(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->nid : 0; }
int EVP_CIPHER_get_block_size(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->block_size : 0; }
int EVP_CIPHER_get_key_length(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->key_len : 0; }
int EVP_CIPHER_get_iv_length(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->iv_len : 0; }
unsigned long EVP_CIPHER_get_flags(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->flags : 0; }
int EVP_CIPHER_get_mode(const EVP_CIPHER *cipher) {
    return cipher != nullptr ? static_cast<int>(cipher->flags & EVP_CIPH_MODE) : 0;
}
const KVRL_PROVIDER *EVP_CIPHER_get0_provider(const EVP_CIPHER *cipher) {
    return cipher != nullptr ? cipher->prov : nullptr;
}

const char *EVP_CIPHER_get0_name(const EVP_CIPHER *cipher) {
    if (cipher == nullptr) {
        return nullptr;
    }
    return cipher->type_name != nullptr ? cipher->type_name : OBJ_nid2sn(cipher->nid);
}

const char *EVP_CIPHER_get0_description(const EVP_CIPHER *cipher) {
    if (cipher == nullptr) {
        return nullptr;
    }
    return cipher->description != nullptr ? cipher->description : OBJ_nid2ln(cipher->nid);
}

int EVP_CIPHER_is_a(const EVP_CIPHER *cipher, const char *name) {
    if (cipher == nullptr) {
        return 0;
    }
    if (cipher->prov != nullptr) {
        return evp_is_a(cipher->prov, cipher->name_id, nullptr, name);
    }
    return evp_is_a(nullptr, 0, EVP_CIPHER_get0_name(cipher), name);
}

int EVP_CIPHER_names_do_all(const EVP_CIPHER *cipher, EVP_names_do_all_fn fn, void *data) {
    if (cipher == nullptr || cipher->prov == nullptr) {
        return 1;
    }
    return evp_names_do_all(cipher->prov, cipher->name_id, fn, data);
}

int EVP_CIPHER_can_pipeline(const EVP_CIPHER *cipher, int enc) {
    if (cipher == nullptr) {
        return 0;
    }
    const bool init = enc != 0 ? cipher->p_einit != nullptr : cipher->p_dinit != nullptr;
    return init && cipher->p_cupdate != nullptr && cipher->p_cfinal != nullptr ? 1 : 0;
}

int EVP_CIPHER_get_params(EVP_CIPHER *cipher, KVRL_PARAM params[]) {
    if (cipher == nullptr || cipher->get_params == nullptr) {
        return 0;
    }
    return kvrl::call_app(cipher->get_params, params);
}

const KVRL_PARAM *EVP_CIPHER_gettable_params(const EVP_CIPHER *cipher) {
    if (cipher == nullptr || cipher->gettable_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(cipher->gettable_params, provctx_of(cipher));
}

const KVRL_PARAM *EVP_CIPHER_gettable_ctx_params(const EVP_CIPHER *cipher) {
    if (cipher == nullptr || cipher->gettable_ctx_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(cipher->gettable_ctx_params, static_cast<void *>(nullptr), provctx_of(cipher));
}

const KVRL_PARAM *EVP_CIPHER_settable_ctx_params(const EVP_CIPHER *cipher) {
    if (cipher == nullptr || cipher->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(cipher->settable_ctx_params, static_cast<void *>(nullptr), provctx_of(cipher));
}

}  // extern "C"
