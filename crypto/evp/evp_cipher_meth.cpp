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
#include "internal/evp_method.h"
#include "internal/evp_fetch.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <cstring>

namespace kvrl::evp {
namespace {

// Turns one provider algorithm entry into an EVP_CIPHER record, hands such records to callers and
// answers questions about them. evp_cipher_from_algorithm allocates the record, copies the
// dispatch functions, attaches the provider and then asks it for sizes and flags, so the simple
// getters later read plain fields. Fetch and do-all both reach it through kvrl_evp_cipher_kind.
// The flags word carries kNoStore beside the EVP_CIPH_ bits; that bit and the origin together
// decide whether the public up_ref and free touch the count. A record with no provider is a
// descriptor, which is how the parameter calls tell the two apart.
constexpr uint32_t kNoStore = 0x20000000;

// Sets the NID from the legacy registry: every name of the method must
// lead to the same descriptor NID, else -1.
void set_legacy_nid(const char *name, void *vlegacy_nid) {
    auto *legacy_nid = static_cast<int *>(vlegacy_nid);
    // -1 is sticky: once two names have disagreed, later names cannot repair the result. Names
    // leading to NIDs 5, 5 and 7 take the value from 0 to 5, 5 and then -1.
    if (*legacy_nid == -1) {
        return;
    }
    // The name registry returns const char pointers whatever was stored, hence the cast back to a
    // descriptor. A name without an entry leaves the NID as it is and is no conflict.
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

using kvrl::dispatch::field;

// The completeness counts of a cipher's functions.
enum : int { kContext = 1, kCipher, kEncryptInit, kDecryptInit, kPipeline };

// Each entry ties a dispatch function number to the member it fills and, where a second argument
// is given, to the group whose count it raises. The _skey inits share a group with the plain ones,
// so either form makes a direction count as present. ccipher and get_params have no group;
// copy_dispatch tests those two through their pointers.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_CIPHER::newctx>(KVRL_FUNC_CIPHER_NEWCTX, kContext),
    field<&EVP_CIPHER::einit>(KVRL_FUNC_CIPHER_ENCRYPT_INIT, kEncryptInit),
    field<&EVP_CIPHER::dinit>(KVRL_FUNC_CIPHER_DECRYPT_INIT, kDecryptInit),
    field<&EVP_CIPHER::cupdate>(KVRL_FUNC_CIPHER_UPDATE, kCipher),
    field<&EVP_CIPHER::cfinal>(KVRL_FUNC_CIPHER_FINAL, kCipher), field<&EVP_CIPHER::ccipher>(KVRL_FUNC_CIPHER_CIPHER),
    field<&EVP_CIPHER::freectx>(KVRL_FUNC_CIPHER_FREECTX, kContext),
    field<&EVP_CIPHER::dupctx>(KVRL_FUNC_CIPHER_DUPCTX), field<&EVP_CIPHER::get_params>(KVRL_FUNC_CIPHER_GET_PARAMS),
    field<&EVP_CIPHER::get_ctx_params>(KVRL_FUNC_CIPHER_GET_CTX_PARAMS),
    field<&EVP_CIPHER::set_ctx_params>(KVRL_FUNC_CIPHER_SET_CTX_PARAMS),
    field<&EVP_CIPHER::gettable_params>(KVRL_FUNC_CIPHER_GETTABLE_PARAMS),
    field<&EVP_CIPHER::gettable_ctx_params>(KVRL_FUNC_CIPHER_GETTABLE_CTX_PARAMS),
    field<&EVP_CIPHER::settable_ctx_params>(KVRL_FUNC_CIPHER_SETTABLE_CTX_PARAMS),
    field<&EVP_CIPHER::p_einit>(KVRL_FUNC_CIPHER_PIPELINE_ENCRYPT_INIT, kPipeline),
    field<&EVP_CIPHER::p_dinit>(KVRL_FUNC_CIPHER_PIPELINE_DECRYPT_INIT, kPipeline),
    field<&EVP_CIPHER::p_cupdate>(KVRL_FUNC_CIPHER_PIPELINE_UPDATE, kPipeline),
    field<&EVP_CIPHER::p_cfinal>(KVRL_FUNC_CIPHER_PIPELINE_FINAL, kPipeline),
    field<&EVP_CIPHER::einit_skey>(KVRL_FUNC_CIPHER_ENCRYPT_SKEY_INIT, kEncryptInit),
    field<&EVP_CIPHER::dinit_skey>(KVRL_FUNC_CIPHER_DECRYPT_SKEY_INIT, kDecryptInit));

// Copies the table into the record; false when the set of operations is
// unusable (the caller raises).
[[nodiscard]] bool copy_dispatch(EVP_CIPHER *c, const KVRL_DISPATCH *fns) {
    const kvrl::dispatch::Counts n = kvrl::dispatch::take(fns, *c, kFields);
    // A direction adds at most 1, however many forms of its init are supplied. Update and final
    // with encryption alone give 2 + 1 = 3; with both directions, 4.
    const int total = n[kCipher] + (n[kEncryptInit] > 0 ? 1 : 0) + (n[kDecryptInit] > 0 ? 1 : 0);
    // A total of 0 is accepted when ccipher or the pipeline functions do the work instead; 1 or 2
    // is a half-supplied set and is refused.
    const bool ciphers_ok = total == 3 || total == 4 || (total == 0 && (c->ccipher != nullptr || n[kPipeline] > 0));
    // Pipelining is optional, but once one of its functions is present, update, final and at least
    // one init are needed, hence the minimum of 3.
    const bool pipes_ok = n[kPipeline] == 0 || (n[kPipeline] >= 3 && c->p_cupdate != nullptr && c->p_cfinal != nullptr);
    // The context count of 2 stands for newctx and freectx together. get_params is required
    // because evp_cipher_cache_constants reads the sizes through it.
    return ciphers_ok && pipes_ok && n[kContext] == 2 && c->get_params != nullptr;
}

// Reads the algorithm's constants and derives the flag bits.
[[nodiscard]] bool evp_cipher_cache_constants(EVP_CIPHER *c) {
    // Zero is the answer for a parameter the provider leaves unset: size 0, or feature off.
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
    // The word is rebuilt from scratch except for kNoStore, which must survive or the public calls
    // would stop counting the record. The mode goes in as a number rather than a single bit, and
    // EVP_CIPHER_get_mode masks it out again.
    uint32_t flags = (c->flags & kNoStore) | mode;
    flags |= aead != 0 ? EVP_CIPH_FLAG_AEAD_CIPHER : 0;
    flags |= custom_iv != 0 ? EVP_CIPH_CUSTOM_IV : 0;
    flags |= cts != 0 ? EVP_CIPH_FLAG_CTS : 0;
    flags |= multiblock != 0 ? EVP_CIPH_FLAG_TLS1_1_MULTIBLOCK : 0;
    flags |= c->ccipher != nullptr ? EVP_CIPH_FLAG_CUSTOM_CIPHER : 0;
    flags |= randkey != 0 ? EVP_CIPH_RAND_KEY : 0;
    flags |= etm != 0 ? EVP_CIPH_FLAG_ENC_THEN_MAC : 0;
    // Only the presence of this name in the provider's list of gettable context parameters matters
    // here; no value is read.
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

// Counted by the public calls: a fetched method built for one fetch.
bool counted(const EVP_CIPHER *c) { return c->origin == KVRL_EVP_ORIGIN_FETCHED && (c->flags & kNoStore) != 0; }

}  // namespace
}  // namespace kvrl::evp

using namespace kvrl::evp;

// Builds a record holding one reference, or returns null. The order of the steps matters: the
// dispatch functions must be copied and the provider attached before the constants are read,
// because that read calls get_params, answers -1 for a record without a provider, and derives one
// flag from ccipher.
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
    // nid stays 0 when none of the names is in the legacy registry, and that is accepted; -1 means
    // the names lead to different descriptors.
    if (!evp_names_do_all(prov, name_id, set_legacy_nid, &nid) || nid == -1) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        release(c);
        return nullptr;
    }
    c->nid = nid;
    c->name_id = name_id;
    if ((c->type_name = kvrl_algorithm_get1_first_name(algodef)) == nullptr) {
        release(c);
        return nullptr;
    }
    // The description is borrowed from the provider's algorithm entry, not copied, so that text
    // must outlive the record.
    c->description = algodef->algorithm_description;
    if (!copy_dispatch(c, algodef->implementation)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_PROVIDER_FUNCTIONS);
        release(c);
        return nullptr;
    }
    // The result overwrites c, so after a null there is no pointer left here to release.
    if ((c = attach_provider(c, prov)) == nullptr) {
        return nullptr;
    }
    if (!evp_cipher_cache_constants(c)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CACHE_CONSTANTS_FAILED);
        release(c);
        return nullptr;
    }
    return c;
}

EVP_CIPHER *evp_cipher_for_caller(EVP_CIPHER *c) { return c != nullptr ? for_caller(c, counted(c)) : nullptr; }

// Goes by origin alone, so it counts stored and no-store records alike, unlike EVP_CIPHER_up_ref.
// A record that was not fetched reports 1 and is left untouched.
int evp_cipher_store_up_ref(void *vcipher) {
    auto *c = static_cast<EVP_CIPHER *>(vcipher);
    return c->origin == KVRL_EVP_ORIGIN_FETCHED ? kvrl::evp::add_ref(c) : 1;
}

void evp_cipher_store_free(void *vcipher) {
    auto *c = static_cast<EVP_CIPHER *>(vcipher);
    if (c != nullptr && c->origin == KVRL_EVP_ORIGIN_FETCHED) {
        release(c);
    }
}

const kvrl_method_kind kvrl_evp_cipher_kind = {KVRL_OP_CIPHER, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX,
                                               evp_cipher_from_algorithm, evp_cipher_store_up_ref,
                                               evp_cipher_store_free};

namespace kvrl::evp {
namespace {
// The one rule of the six parameter calls.
template <class M, class Fn, class... A>
int call_params(const M *m, Fn fn, void (*raise)(), A... args) {
    if (m == nullptr) {
        return 0;
    }
    // Tested before fn, because a descriptor that also lacks the function would otherwise raise an
    // error instead of giving the silent -1.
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

// The null test is needed here as well, because the member is read while the arguments are
// evaluated, before call_params makes its own test. The five wrappers below do the same.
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
    return evp_cipher_for_caller(static_cast<EVP_CIPHER *>(
        evp_generic_fetch(ctx, kvrl_evp_cipher_kind.operation, algorithm, properties, kvrl_evp_cipher_kind.new_method,
                          kvrl_evp_cipher_kind.up_ref, kvrl_evp_cipher_kind.free_method)));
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

// The argument block lives in this stack frame, so it is valid only until this call returns.
// do_all_provided_one takes no reference on the method it passes to fn.
void EVP_CIPHER_do_all_provided(KVRL_LIB_CTX *libctx, EVP_CIPHER_provided_fn fn, void *arg) {
    DoAllArg a{fn, arg};
    evp_generic_do_all(libctx, kvrl_evp_cipher_kind.operation, do_all_provided_one, &a, kvrl_evp_cipher_kind.new_method,
                       kvrl_evp_cipher_kind.up_ref, kvrl_evp_cipher_kind.free_method);
}

// The public calls (and the contexts through them) count only a method
// built for one fetch (no-store); a stored method is counted by the store
// alone and lives as long as the store keeps it.  Descriptors are never
// counted.
int EVP_CIPHER_up_ref(EVP_CIPHER *cipher) {
    return cipher != nullptr && counted(cipher) ? kvrl::evp::add_ref(cipher) : 1;
}

// Uses the same test as EVP_CIPHER_up_ref, so the two stay balanced: on a stored method or a
// descriptor, neither changes the count.
void EVP_CIPHER_free(EVP_CIPHER *cipher) {
    if (cipher == nullptr || !counted(cipher)) {
        return;
    }
    release(cipher);
}

int EVP_CIPHER_get_nid(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->nid : 0; }
int EVP_CIPHER_get_block_size(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->block_size : 0; }
int EVP_CIPHER_get_key_length(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->key_len : 0; }
int EVP_CIPHER_get_iv_length(const EVP_CIPHER *cipher) { return cipher != nullptr ? cipher->iv_len : 0; }
// Returns the whole word, so for a no-store method the kNoStore bit comes out along with the mode
// and the EVP_CIPH_ flags.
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
    // A provided method is compared by its name number, so every name mapped to that number
    // matches; a descriptor is looked up by its name instead.
    if (cipher->prov != nullptr) {
        return evp_is_a(cipher->prov, cipher->name_id, nullptr, name);
    }
    return evp_is_a(nullptr, 0, EVP_CIPHER_get0_name(cipher), name);
}

int EVP_CIPHER_names_do_all(const EVP_CIPHER *cipher, EVP_names_do_all_fn fn, void *data) {
    // Returns 1 without calling fn for a null cipher or a descriptor, so success does not mean
    // that fn ran.
    if (cipher == nullptr || cipher->prov == nullptr) {
        return 1;
    }
    return evp_names_do_all(cipher->prov, cipher->name_id, fn, data);
}

int EVP_CIPHER_can_pipeline(const EVP_CIPHER *cipher, int enc) {
    if (cipher == nullptr) {
        return 0;
    }
    // Checked per direction because copy_dispatch accepts a pipeline with a single init: with
    // p_einit but no p_dinit, the answer is 1 for enc = 1 and 0 for enc = 0.
    const bool init = enc != 0 ? cipher->p_einit != nullptr : cipher->p_dinit != nullptr;
    return init && cipher->p_cupdate != nullptr && cipher->p_cfinal != nullptr ? 1 : 0;
}

int EVP_CIPHER_get_params(EVP_CIPHER *cipher, KVRL_PARAM params[]) {
    // A missing function gives 0 with nothing raised, unlike evp_do_ciph_getparams.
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
    // The null stands where an operation context would go, as the question concerns the method
    // itself. evp_cipher_cache_constants asks it while the record is still being built.
    return kvrl::call_app(cipher->gettable_ctx_params, static_cast<void *>(nullptr), provctx_of(cipher));
}

const KVRL_PARAM *EVP_CIPHER_settable_ctx_params(const EVP_CIPHER *cipher) {
    if (cipher == nullptr || cipher->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return kvrl::call_app(cipher->settable_ctx_params, static_cast<void *>(nullptr), provctx_of(cipher));
}

}  // extern "C"
