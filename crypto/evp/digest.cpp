// Digest methods (built from a provider's dispatch table, fetched by name)
// and digest contexts, with the one-shot digests over them.
#include <kovrel/err.h>
#include <kovrel/evp.h>
#include <kovrel/objects.h>
#include <kovrel/pkey.h>

#include "internal/evp_method.h"
#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_fetch.h"
#include "internal/evp_pkey.h"
#include "internal/evp_signature.h"
#include "internal/mem.h"
#include "internal/provider.h"

#include <cstring>

namespace {

using kvrl::call_app;

// Set by the two final calls and cleared by initialisation. Update, the final calls, serialise and
// deserialise refuse to run while it is set.
constexpr uint32_t kFinalised = EVP_MD_CTX_FLAG_FINALISED;

// The method store counts every fetched method it holds; the public up-ref
// and free (and the contexts through them) count only a method built for
// one fetch (no-store).  A stored method handed out is borrowed and lives
// as long as the store keeps it.  Descriptors are never counted.
bool fetched(const EVP_MD *md) noexcept { return md->origin == KVRL_EVP_ORIGIN_FETCHED; }
bool counted(const EVP_MD *md) noexcept { return fetched(md) && (md->flags & KVRL_EVP_MD_FLAG_NO_STORE) != 0; }

using kvrl::evp::release;

void *provctx(const EVP_MD *md) noexcept { return kvrl_provider_ctx(md->prov); }

// Gives every name of the method the legacy NID the registry knows for
// it; two names of different NIDs make it -1.
void set_legacy_nid(const char *name, void *vnid) {
    // The accumulator has three states: 0 while no name was recognised, a NID once one was, and -1
    // after a conflict. With NIDs 10, 10, 20 in turn it goes 10, 10, -1.
    int *nid = static_cast<int *>(vnid);
    // A conflict is final. Without this stop a later name could overwrite -1 and hide it.
    if (*nid == -1) {
        return;
    }
    const auto *legacy = reinterpret_cast<const EVP_MD *>(OBJ_NAME_get(name, OBJ_NAME_TYPE_MD_METH));
    // A name the registry does not know says nothing about the NID, so it neither sets nor spoils
    // the result.
    if (legacy == nullptr) {
        return;
    }
    const int type = legacy->type;
    *nid = *nid != 0 && *nid != type ? -1 : type;
}

// Reads the algorithm's constants through get_params; false when they
// cannot be read or a size is negative (the caller raises).
[[nodiscard]] bool cache_constants(EVP_MD *md) noexcept {
    // Everything starts at 0, so a constant the provider leaves unanswered is cached as 0 or as an
    // unset flag.
    size_t blocksize = 0, size = 0;
    int xof = 0, algid_absent = 0;
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_size_t("blocksize", &blocksize),
        KVRL_PARAM_make_size_t("size", &size),
        KVRL_PARAM_make_int("xof", &xof),
        KVRL_PARAM_make_int("algid-absent", &algid_absent),
        KVRL_PARAM_make_end(),
    };
    // The sizes are cached as signed 32-bit values. A block size of 0x80000000 would turn negative
    // in the cast, so it is refused.
    if (evp_do_md_getparams(md, params) <= 0 || static_cast<int32_t>(blocksize) < 0 || static_cast<int32_t>(size) < 0) {
        return false;
    }
    md->block_size = static_cast<int32_t>(blocksize);
    md->md_size = static_cast<int32_t>(size);
    // The flags are added with OR so that the no-store flag set earlier on the method survives.
    if (xof != 0) {
        md->flags |= KVRL_EVP_MD_FLAG_XOF;
    }
    if (algid_absent != 0) {
        md->flags |= KVRL_EVP_MD_FLAG_DIGALGID_ABSENT;
    }
    return true;
}

using kvrl::dispatch::field;

// The functions that count towards a complete digest (newctx, init,
// update, final, freectx, squeeze).
constexpr int kCounted = 1;

// Maps each dispatch number to the member that receives its function. Entries without kCounted are
// optional, so code that calls one of them has to test the pointer first.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_MD::newctx>(KVRL_FUNC_DIGEST_NEWCTX, kCounted), field<&EVP_MD::dinit>(KVRL_FUNC_DIGEST_INIT, kCounted),
    field<&EVP_MD::dupdate>(KVRL_FUNC_DIGEST_UPDATE, kCounted),
    field<&EVP_MD::dfinal>(KVRL_FUNC_DIGEST_FINAL, kCounted),
    field<&EVP_MD::dsqueeze>(KVRL_FUNC_DIGEST_SQUEEZE, kCounted), field<&EVP_MD::digest>(KVRL_FUNC_DIGEST_DIGEST),
    field<&EVP_MD::freectx>(KVRL_FUNC_DIGEST_FREECTX, kCounted), field<&EVP_MD::copyctx>(KVRL_FUNC_DIGEST_COPYCTX),
    field<&EVP_MD::dupctx>(KVRL_FUNC_DIGEST_DUPCTX), field<&EVP_MD::get_params>(KVRL_FUNC_DIGEST_GET_PARAMS),
    field<&EVP_MD::set_ctx_params>(KVRL_FUNC_DIGEST_SET_CTX_PARAMS),
    field<&EVP_MD::get_ctx_params>(KVRL_FUNC_DIGEST_GET_CTX_PARAMS),
    field<&EVP_MD::gettable_params>(KVRL_FUNC_DIGEST_GETTABLE_PARAMS),
    field<&EVP_MD::settable_ctx_params>(KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS),
    field<&EVP_MD::gettable_ctx_params>(KVRL_FUNC_DIGEST_GETTABLE_CTX_PARAMS),
    field<&EVP_MD::serialize>(KVRL_FUNC_DIGEST_SERIALIZE), field<&EVP_MD::deserialize>(KVRL_FUNC_DIGEST_DESERIALIZE));

// The fetch and the enumeration both take their callbacks from this one record, so methods are
// built and counted in the same way on either route.
constexpr kvrl_method_kind kKind = {KVRL_OP_DIGEST, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, evp_md_from_algorithm,
                                    evp_md_store_up_ref, evp_md_store_free};

// A fetch as its caller holds it: a no-store method with the fetch's
// reference, a stored one borrowed from the store.
EVP_MD *fetch_md(KVRL_LIB_CTX *ctx, const char *name, const char *properties) noexcept {
    auto *md = static_cast<EVP_MD *>(
        evp_generic_fetch(ctx, kKind.operation, name, properties, kKind.new_method, kKind.up_ref, kKind.free_method));
    // counted() tells for_caller whether the caller is to hold a reference of its own or to borrow
    // the store's.
    return md != nullptr ? kvrl::evp::for_caller(md, counted(md)) : nullptr;
}

// The attached key context when it runs a signature operation with its
// provider state (a signing context), else null.  Digest-and-sign and
// digest-and-verify hand the data to the signature's provider.
EVP_PKEY_CTX *signing_ctx(const EVP_MD_CTX *ctx) noexcept {
    EVP_PKEY_CTX *p = ctx->pctx;
    // An attached key context whose algctx is still null does not count, so the digest functions
    // keep using the digest's own provider until the signature operation has state.
    return p != nullptr && (p->operation & EVP_PKEY_OP_TYPE_SIG) != 0 && p->algctx != nullptr ? p : nullptr;
}

// The signature method of a signing context running digest-and-sign or
// digest-and-verify, else null.
EVP_SIGNATURE *sigver_method(const EVP_MD_CTX *ctx) noexcept {
    const EVP_PKEY_CTX *p = signing_ctx(ctx);
    // Other signature operations give null, and parameter calls then fall back to the digest.
    if (p == nullptr || (p->operation != EVP_PKEY_OP_SIGNCTX && p->operation != EVP_PKEY_OP_VERIFYCTX)) {
        return nullptr;
    }
    return evp_pkey_ctx_signature(p);
}

// Releases without looking at the ownership flag. Callers test EVP_MD_CTX_FLAG_KEEP_PKEY_CTX
// first, or they would release a key context that belongs to someone else.
void free_pkey_ctx(EVP_MD_CTX *ctx) noexcept {
    EVP_PKEY_CTX_release(ctx->pctx);
    ctx->pctx = nullptr;
}

// Frees the running state, then optionally forgets the active digest (force) and the held method
// (unless keep_fetched). The state has to go first: its freectx is read from the digest, which may
// be the very method released further down.
void clear_digest(EVP_MD_CTX *ctx, bool force, bool keep_fetched) noexcept {
    if (ctx->algctx != nullptr) {
        if (ctx->digest != nullptr && ctx->digest->freectx != nullptr) {
            call_app(ctx->digest->freectx, ctx->algctx);
        }
        ctx->algctx = nullptr;
        // Records that the state is gone. The next initialisation clears the flag again.
        ctx->flags |= EVP_MD_CTX_FLAG_CLEANED;
    }
    if (force) {
        ctx->digest = nullptr;
    }
    if (!keep_fetched) {
        EVP_MD_free(ctx->fetched_digest);
        ctx->fetched_digest = nullptr;
        // The requested digest may be the same method as the one just released, so it must not
        // stay behind.
        ctx->reqdigest = nullptr;
    }
}

// Brings a context back to the state of a new one while keeping its memory.
void reset(EVP_MD_CTX *ctx) noexcept {
    if ((ctx->flags & EVP_MD_CTX_FLAG_KEEP_PKEY_CTX) == 0) {
        free_pkey_ctx(ctx);
    }
    // A borrowed key context is dropped here without being released.
    ctx->pctx = nullptr;
    clear_digest(ctx, false, false);
    // Wiping comes last because the steps above still read the flags and pointers. It also clears
    // the digest pointer that clear_digest was told to keep.
    KOVREL_mem_wipe(ctx, sizeof *ctx);
}

}  // namespace

int evp_md_ctx_free_algctx(EVP_MD_CTX *ctx) {
    // No state to free counts as success, so initialisation can call this on a fresh context.
    if (ctx->algctx == nullptr) {
        return 1;
    }
    // State without a digest cannot be freed, because the function that frees it belongs to the
    // digest.
    if (ctx->digest == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    if (ctx->digest->freectx != nullptr) {
        call_app(ctx->digest->freectx, ctx->algctx);
    }
    ctx->algctx = nullptr;
    return 1;
}

// Selects the digest, makes sure a fetched implementation stands behind it, creates state if there
// is none, and starts it. A null type restarts the digest already in use.
int evp_md_init_internal(EVP_MD_CTX *ctx, const EVP_MD *type, const KVRL_PARAM params[]) {
    if (ctx == nullptr) {
        // Nothing to initialise: refused rather than written through.
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A context once used for digest-and-sign (or verify) initialises into
    // the same operation again.
    if (const EVP_PKEY_CTX *p = signing_ctx(ctx); p != nullptr) {
        if (p->operation == EVP_PKEY_OP_SIGNCTX) {
            return EVP_DigestSignInit_by_md(ctx, nullptr, type, nullptr, nullptr);
        }
        if (p->operation == EVP_PKEY_OP_VERIFYCTX) {
            return EVP_DigestVerifyInit_by_md(ctx, nullptr, type, nullptr, nullptr);
        }
        // Any other signature operation with live state cannot be restarted through a digest call.
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UPDATE_ERROR);
        return 0;
    }
    // Cleared before the digest is settled, so the finalised mark is gone even when a later step
    // fails.
    ctx->flags &= ~(kFinalised | EVP_MD_CTX_FLAG_CLEANED);
    // reqdigest keeps what the caller named, which may be a legacy descriptor, while digest
    // becomes the fetched method that runs. With a null type reqdigest stays as it was.
    if (type != nullptr) {
        ctx->reqdigest = type;
    } else {
        if (ctx->digest == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_NO_DIGEST_SET);
            return 0;
        }
        type = ctx->digest;
    }
    // The same method keeps its provider state, and only init runs on it again. A legacy
    // descriptor passed twice does not get here once digest holds the fetched method: the pointers
    // differ, so the state is freed and the name fetched anew.
    if (type == ctx->digest) {
        if (type->prov == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
            return 0;
        }
    } else {
        // Must run while ctx->digest still names the old method, whose freectx is needed for the
        // old state.
        if (evp_md_ctx_free_algctx(ctx) == 0) {
            return 0;
        }
        // The old digest has no state left to run on, whatever happens
        // next.
        ctx->digest = nullptr;
    }
    if (type->prov == nullptr) {
        // A legacy descriptor: the implementation is fetched by its name.
        const char *name = type->type != 0 ? OBJ_nid2sn(type->type) : "NULL";
        // A descriptor without a NID is looked up under the name "NULL". The fetch uses a null
        // library context and empty properties.
        EVP_MD *provmd = fetch_md(nullptr, name, "");
        if (provmd == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
            return 0;
        }
        // The fetch's reference moves straight into fetched_digest. The pointers then match in the
        // next test, so no second reference is taken.
        type = provmd;
        EVP_MD_free(ctx->fetched_digest);
        ctx->fetched_digest = provmd;
    }
    // Reached with a different pointer when the caller passed a fetched method. The context takes
    // its own reference, so the caller may free its one straight after initialisation.
    if (type != ctx->fetched_digest) {
        EVP_MD_up_ref(const_cast<EVP_MD *>(type));
        EVP_MD_free(ctx->fetched_digest);
        ctx->fetched_digest = const_cast<EVP_MD *>(type);
    }
    ctx->digest = type;
    // State left from a previous run of the same method is reused, which saves a newctx call.
    if (ctx->algctx == nullptr) {
        ctx->algctx = type->newctx != nullptr ? call_app(type->newctx, provctx(type)) : nullptr;
        if (ctx->algctx == nullptr) {
            // The digest is cleared on failure so that the context does not look usable with no
            // state behind it. The held method stays and goes with the next reset or
            // initialisation.
            ctx->digest = nullptr;
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
            return 0;
        }
    }
    if (type->dinit == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INITIALIZATION_ERROR);
        return 0;
    }
    // The provider's own result is returned, and params are applied as part of its init.
    return call_app(type->dinit, ctx->algctx, params);
}

namespace {

// The context's operations need a fetched digest.
bool has_provider_digest(const EVP_MD_CTX *ctx) noexcept {
    return ctx->digest != nullptr && ctx->digest->prov != nullptr;
}

// The checks that serialise, deserialise and squeeze share: 0 when the
// operation can run, else the reason the caller raises.
template <class F>
[[nodiscard]] int provider_op_refusal(const EVP_MD_CTX *ctx, F EVP_MD::*op) noexcept {
    // The tests run in the order in which each makes the next one possible: a digest, then its
    // provider, then the requested function. A fetched digest without squeeze, for example, gets
    // EVP_R_METHOD_NOT_SUPPORTED.
    if (ctx == nullptr || ctx->digest == nullptr) {
        return EVP_R_INVALID_NULL_ALGORITHM;
    }
    if (ctx->digest->prov == nullptr) {
        return EVP_R_INVALID_OPERATION;
    }
    if (ctx->digest->*op == nullptr) {
        return EVP_R_METHOD_NOT_SUPPORTED;
    }
    return 0;
}

// The legacy controls' parameter calls: the result when 1 or more, else 0.
int positive(int r) noexcept { return r >= 1 ? r : 0; }

// The digests paired with their HMAC pseudo-random functions, searched in
// this order.
struct HmacPair {
    int md, hmac;
};
// Both lookups scan this table, one from left to right and one from right to left, and stop at the
// first match. A repeated NID would thus be answered by its earlier row.
constexpr HmacPair kHmacPairs[] = {
    {NID_SHA1, NID_hmacWithSHA1},
    {NID_MD5, NID_hmacWithMD5},
    {NID_SHA224, NID_hmacWithSHA224},
    {NID_SHA256, NID_hmacWithSHA256},
    {NID_SHA384, NID_hmacWithSHA384},
    {NID_SHA512, NID_hmacWithSHA512},
    {NID_md_gost94, NID_id_HMACGostR3411_94},
    {NID_md_gost12_256, NID_id_tc26_hmac_gost_3411_2012_256},
    {NID_md_gost12_512, NID_id_tc26_hmac_gost_3411_2012_512},
    {NID_SHA3_224, NID_id_hmacWithSHA3_224},
    {NID_SHA3_256, NID_id_hmacWithSHA3_256},
    {NID_SHA3_384, NID_id_hmacWithSHA3_384},
    {NID_SHA3_512, NID_id_hmacWithSHA3_512},
    {NID_SHA512_224, NID_hmacWithSHA512_224},
    {NID_SHA512_256, NID_hmacWithSHA512_256},
};

}  // namespace

void evp_md_ctx_clear_digest(EVP_MD_CTX *ctx, int force, int keep_fetched) {
    clear_digest(ctx, force != 0, keep_fetched != 0);
}

void *evp_md_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    // Zeroed memory matters: functions missing from the dispatch table stay null, and callers rely
    // on that to detect them.
    auto *md = static_cast<EVP_MD *>(KVRL_ZALLOC(sizeof(EVP_MD)));
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        return nullptr;
    }
    // The atomic is constructed in place because the allocation only gave raw zeroed bytes. The
    // count of 1 is the reference handed back to the fetch code.
    new (&md->refcnt) std::atomic<int32_t>(1);
    md->origin = KVRL_EVP_ORIGIN_FETCHED;
    if (no_store != 0) {
        md->flags |= KVRL_EVP_MD_FLAG_NO_STORE;
    }
    int nid = 0;
    // Zero is an accepted outcome here: a digest whose names the registry does not know simply has
    // no legacy NID.
    if (!evp_names_do_all(prov, name_id, set_legacy_nid, &nid) || nid == -1) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
        release(md);
        return nullptr;
    }
    md->type = nid;
    md->name_id = name_id;
    if ((md->type_name = kvrl_algorithm_get1_first_name(algo)) == nullptr) {
        release(md);
        return nullptr;
    }
    // Stored as a plain pointer into the algorithm's entry, not duplicated.
    md->description = algo->algorithm_description;
    const int count = kvrl::dispatch::take(algo->implementation, *md, kFields)[kCounted];
    // Either a one-shot function with no streaming functions, or five or six of the counted ones:
    // newctx, init, update, final and freectx make five, and squeeze makes six. The count does not
    // tell which are present, so callers still test the pointer they need.
    if (!((count == 0 && md->digest != nullptr) || count == 5 || count == 6)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_PROVIDER_FUNCTIONS);
        release(md);
        return nullptr;
    }
    // The result replaces md, so after a failed attach there is no pointer left here to release.
    if ((md = kvrl::evp::attach_provider(md, prov)) == nullptr) {
        return nullptr;
    }
    // Has to follow the dispatch step, since the constants are read through the get_params
    // function filled in there.
    if (!cache_constants(md)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CACHE_CONSTANTS_FAILED);
        release(md);
        return nullptr;
    }
    return md;
}

int evp_md_store_up_ref(void *vmd) {
    auto *md = static_cast<EVP_MD *>(vmd);
    // Counts any fetched method, stored or not, unlike EVP_MD_up_ref. Descriptors report success
    // and are not counted.
    return fetched(md) ? kvrl::evp::add_ref(md) : 1;
}

void evp_md_store_free(void *vmd) {
    auto *md = static_cast<EVP_MD *>(vmd);
    if (md != nullptr && fetched(md)) {
        release(md);
    }
}

int kvrl_md2hmacnid(int mdnid) {
    // Returns the paired NID, or 0 when the digest is not listed: NID_SHA256 gives
    // NID_hmacWithSHA256.
    for (const HmacPair &p : kHmacPairs) {
        if (p.md == mdnid) {
            return p.hmac;
        }
    }
    return 0;
}

int kvrl_hmac2mdnid(int hmac_nid) {
    for (const HmacPair &p : kHmacPairs) {
        if (p.hmac == hmac_nid) {
            return p.md;
        }
    }
    return 0;
}

extern "C" {

EVP_MD *EVP_MD_fetch(KVRL_LIB_CTX *ctx, const char *algorithm, const char *properties) {
    return fetch_md(ctx, algorithm, properties);
}

void EVP_MD_do_all_provided(KVRL_LIB_CTX *ctx, EVP_MD_provided_fn fn, void *arg) {
    // The adapter carries the typed callback and its argument through the untyped enumeration. It
    // lives on this stack frame, so it is valid for the duration of the call only.
    kvrl::evp::DoAll<EVP_MD, EVP_MD_provided_fn> d{fn, arg};
    evp_generic_do_all(ctx, kKind.operation, decltype(d)::call, &d, kKind.new_method, kKind.up_ref, kKind.free_method);
}

// Reports 1 for null, descriptors and stored methods without counting anything. EVP_MD_free skips
// the same cases, so paired calls stay balanced whatever the method's origin.
int EVP_MD_up_ref(EVP_MD *md) { return md != nullptr && counted(md) ? kvrl::evp::add_ref(md) : 1; }

void EVP_MD_free(EVP_MD *md) {
    if (md != nullptr && counted(md)) {
        release(md);
    }
}

int EVP_MD_get_type(const EVP_MD *md) { return md != nullptr ? md->type : 0; }
int EVP_MD_get_pkey_type(const EVP_MD *md) { return md != nullptr ? md->pkey_type : 0; }

int EVP_MD_get_size(const EVP_MD *md) {
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_MESSAGE_DIGEST_IS_NULL);
        // The -1 lets a caller tell a missing digest from a digest of size 0.
        return -1;
    }
    return md->md_size;
}

int EVP_MD_get_block_size(const EVP_MD *md) {
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_MESSAGE_DIGEST_IS_NULL);
        return -1;
    }
    return md->block_size;
}

unsigned long EVP_MD_get_flags(const EVP_MD *md) { return md != nullptr ? md->flags : 0; }
const KVRL_PROVIDER *EVP_MD_get0_provider(const EVP_MD *md) { return md != nullptr ? md->prov : nullptr; }

const char *EVP_MD_get0_name(const EVP_MD *md) {
    if (md == nullptr) {
        return nullptr;
    }
    // A fetched method has its own name. A descriptor has none and is named through its NID.
    return md->type_name != nullptr ? md->type_name : OBJ_nid2sn(md->type);
}

const char *EVP_MD_get0_description(const EVP_MD *md) {
    if (md == nullptr) {
        return nullptr;
    }
    return md->description != nullptr ? md->description : OBJ_nid2ln(md->type);
}

int EVP_MD_xof(const EVP_MD *md) { return md != nullptr && (md->flags & KVRL_EVP_MD_FLAG_XOF) != 0 ? 1 : 0; }

int EVP_MD_is_a(const EVP_MD *md, const char *name) {
    if (md == nullptr) {
        return 0;
    }
    // A provider method is compared through its name id, so any name registered under that id
    // matches. A descriptor has a single name to compare.
    if (md->prov != nullptr) {
        return evp_is_a(md->prov, md->name_id, nullptr, name);
    }
    return evp_is_a(nullptr, 0, EVP_MD_get0_name(md), name);
}

int EVP_MD_names_do_all(const EVP_MD *md, EVP_names_do_all_fn fn, void *data) {
    // A descriptor has no provider names to visit. That is reported as success, and fn is not
    // called.
    if (md == nullptr || md->prov == nullptr) {
        return 1;
    }
    return evp_names_do_all(md->prov, md->name_id, fn, data);
}

int EVP_MD_get_params(const EVP_MD *md, KVRL_PARAM params[]) {
    return md != nullptr && md->get_params != nullptr ? call_app(md->get_params, params) : 0;
}

const KVRL_PARAM *EVP_MD_gettable_params(const EVP_MD *md) {
    return md != nullptr && md->gettable_params != nullptr ? call_app(md->gettable_params, provctx(md)) : nullptr;
}

const KVRL_PARAM *EVP_MD_settable_ctx_params(const EVP_MD *md) {
    // The null context asks what contexts of this digest accept in general.
    // EVP_MD_CTX_settable_params passes live state instead.
    return md != nullptr && md->settable_ctx_params != nullptr
               ? call_app(md->settable_ctx_params, static_cast<void *>(nullptr), provctx(md))
               : nullptr;
}

const KVRL_PARAM *EVP_MD_gettable_ctx_params(const EVP_MD *md) {
    return md != nullptr && md->gettable_ctx_params != nullptr
               ? call_app(md->gettable_ctx_params, static_cast<void *>(nullptr), provctx(md))
               : nullptr;
}

// All zero bits is the valid empty context: no digest, no state, no key context and no flags. The
// caller may get null when memory runs out.
EVP_MD_CTX *EVP_MD_CTX_new(void) { return static_cast<EVP_MD_CTX *>(KVRL_ZALLOC(sizeof(EVP_MD_CTX))); }

// Returns 1 even for null, so the result carries no information about failure.
int EVP_MD_CTX_reset(EVP_MD_CTX *ctx) {
    if (ctx != nullptr) {
        reset(ctx);
    }
    return 1;
}

void EVP_MD_CTX_free(EVP_MD_CTX *ctx) {
    if (ctx != nullptr) {
        reset(ctx);
        KVRL_FREE(ctx);
    }
}

// Copies in one of three ways: an empty source is copied whole, a matching destination has its
// state overwritten in place, and anything else gets duplicated state. The key context is then
// duplicated separately for all three.
int EVP_MD_CTX_copy_ex(EVP_MD_CTX *out, const EVP_MD_CTX *in) {
    if (in == nullptr || out == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    if (in->digest == nullptr) {
        // The plain struct copy also brings over the source's key context pointer and ownership
        // flag. Both are replaced near the end of the function, so the two contexts do not share
        // it.
        reset(out);
        *out = *in;
    } else if (in->digest->prov == nullptr || in->digest->dupctx == nullptr) {
        // Refused before out is touched, so the destination still works as before. dupctx is
        // required even when copyctx could do the job.
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NOT_ABLE_TO_COPY_CTX);
        return 0;
    } else if (out->digest == in->digest && in->digest->copyctx != nullptr && in->algctx != nullptr &&
               out->algctx != nullptr) {
        // The shortcut when both contexts already run the same method: the destination's state is
        // reused and nothing is allocated. The method reference out already holds stays valid.
        call_app(in->digest->copyctx, out->algctx, in->algctx);
        // A key context out only borrows stays its owner's.
        if ((out->flags & EVP_MD_CTX_FLAG_KEEP_PKEY_CTX) == 0) {
            free_pkey_ctx(out);
        }
        out->pctx = nullptr;
        out->flags = in->flags;
    } else {
        if ((out->flags & EVP_MD_CTX_FLAG_KEEP_PKEY_CTX) == 0) {
            free_pkey_ctx(out);
        }
        // The old state goes, but the held method is kept so that the reference exchange below can
        // compare it with the source's.
        clear_digest(out, false, true);
        // When both hold the same method, out's existing reference carries over. Otherwise the new
        // one is taken before the old one is dropped.
        if (in->fetched_digest != out->fetched_digest) {
            EVP_MD_up_ref(in->fetched_digest);
            EVP_MD_free(out->fetched_digest);
        }
        out->reqdigest = in->reqdigest;
        out->digest = in->digest;
        out->flags = in->flags;
        out->fetched_digest = in->fetched_digest;
        out->pctx = nullptr;
        out->algctx = nullptr;
        if (in->algctx != nullptr && (out->algctx = call_app(in->digest->dupctx, in->algctx)) == nullptr) {
            // The references stored above stay with out, and its next reset releases them.
            out->digest = nullptr;  // no state to run on
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_NOT_ABLE_TO_COPY_CTX);
            return 0;
        }
    }
    // The flags came from the source, whose key context may be borrowed. The copy owns the
    // duplicate it is about to get, so the mark must go or the duplicate would not be released.
    out->flags &= ~EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
    out->pctx = nullptr;
    // The copy signs on its own: it gets its own key context.
    if (in->pctx != nullptr && (out->pctx = EVP_PKEY_CTX_duplicate(in->pctx)) == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_NOT_ABLE_TO_COPY_CTX);
        // Without its key context the copy would digest where the source signs, so the whole copy
        // is undone.
        reset(out);
        return 0;
    }
    return 1;
}

// Resetting first means out has no digest left to match, so a non-empty source takes the
// duplicating route and not the in-place one.
int EVP_MD_CTX_copy(EVP_MD_CTX *out, const EVP_MD_CTX *in) {
    if (out != nullptr) {
        reset(out);
    }
    return EVP_MD_CTX_copy_ex(out, in);
}

EVP_MD_CTX *EVP_MD_CTX_dup(const EVP_MD_CTX *in) {
    EVP_MD_CTX *out = EVP_MD_CTX_new();
    // A null source is refused inside the copy, and the new context is then freed and null
    // returned.
    if (out != nullptr && !EVP_MD_CTX_copy_ex(out, in)) {
        EVP_MD_CTX_free(out);
        out = nullptr;
    }
    return out;
}

int EVP_DigestInit_ex2(EVP_MD_CTX *ctx, const EVP_MD *type, const KVRL_PARAM params[]) {
    return evp_md_init_internal(ctx, type, params);
}

int EVP_DigestInit_ex(EVP_MD_CTX *ctx, const EVP_MD *type, void *engine) {
    // Engines are not accepted: a non-null one gives 0 with nothing raised.
    return engine != nullptr ? 0 : evp_md_init_internal(ctx, type, nullptr);
}

int EVP_DigestInit(EVP_MD_CTX *ctx, const EVP_MD *type) {
    // The full reset drops an attached key context as well, so this form starts a plain digest.
    // The _ex forms keep the key context and may restart a signature.
    if (ctx != nullptr) {
        reset(ctx);
    }
    return evp_md_init_internal(ctx, type, nullptr);
}

int EVP_DigestUpdate(EVP_MD_CTX *ctx, const void *data, size_t count) {
    // Tested before anything else, so an empty update succeeds even on a null or finished context.
    if (count == 0) {
        return 1;
    }
    if (ctx == nullptr || (ctx->flags & kFinalised) != 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UPDATE_ERROR);
        return 0;
    }
    // While a signature operation is live, the data belongs to the signature's provider, which is
    // why this comes before any test of the digest.
    if (const EVP_PKEY_CTX *p = signing_ctx(ctx); p != nullptr) {
        if (p->operation == EVP_PKEY_OP_SIGNCTX) {
            return EVP_DigestSignUpdate(ctx, data, count);
        }
        if (p->operation == EVP_PKEY_OP_VERIFYCTX) {
            return EVP_DigestVerifyUpdate(ctx, data, count);
        }
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UPDATE_ERROR);
        return 0;
    }
    if (!has_provider_digest(ctx) || ctx->digest->dupdate == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UPDATE_ERROR);
        return 0;
    }
    return call_app(ctx->digest->dupdate, ctx->algctx, static_cast<const unsigned char *>(data), count);
}

int EVP_DigestFinal_ex(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *size) {
    if (ctx == nullptr || ctx->digest == nullptr) {
        return 0;
    }
    // The size is settled first because it becomes the capacity given to the provider. The
    // caller's buffer must hold at least that many bytes.
    const int mdsize = EVP_MD_CTX_get_size_ex(ctx);
    if (mdsize < 0) {
        return 0;
    }
    if (ctx->digest->prov == nullptr || ctx->digest->dfinal == nullptr || (ctx->flags & kFinalised) != 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_FINAL_ERROR);
        return 0;
    }
    size_t written = 0;
    const int ret = call_app(ctx->digest->dfinal, ctx->algctx, md, &written, static_cast<size_t>(mdsize));
    // Set whatever dfinal returned: after a failure, too, the context must be initialised again
    // before more data.
    ctx->flags |= kFinalised;
    // Written on failure as well, so callers should look at the return value before using *size.
    if (size != nullptr) {
        *size = static_cast<unsigned int>(written);
    }
    return ret;
}

int EVP_DigestFinal(EVP_MD_CTX *ctx, unsigned char *md, unsigned int *size) {
    const int ret = EVP_DigestFinal_ex(ctx, md, size);
    // The reset also runs after a failure, so the context is left empty either way.
    EVP_MD_CTX_reset(ctx);
    return ret;
}

int EVP_DigestFinalXOF(EVP_MD_CTX *ctx, unsigned char *md, size_t size) {
    if (ctx == nullptr || ctx->digest == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_NULL_ALGORITHM);
        return 0;
    }
    if (ctx->digest->prov == nullptr || ctx->digest->dfinal == nullptr || (ctx->flags & kFinalised) != 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_FINAL_ERROR);
        return 0;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("xoflen", &size), KVRL_PARAM_make_end()};
    // A digest that does not take the length would write its own: the
    // length must have been accepted before anything is finished.
    if (EVP_MD_CTX_set_params(ctx, params) <= 0) {
        // The context counts as finished even though no output was produced. A retry with another
        // length needs a new initialisation.
        ctx->flags |= kFinalised;
        return 0;
    }
    // The requested size serves both as the output length and as the capacity, so it is not bound
    // by the digest's nominal size.
    size_t written = size;
    const int ret = call_app(ctx->digest->dfinal, ctx->algctx, md, &written, size);
    ctx->flags |= kFinalised;
    return ret;
}

int EVP_DigestSqueeze(EVP_MD_CTX *ctx, unsigned char *out, size_t outlen) {
    if (const int why = provider_op_refusal(ctx, &EVP_MD::dsqueeze); why != 0) {
        KVRL_RAISE(ERR_LIB_EVP, why);
        return 0;
    }
    // Unlike the final calls, this neither tests nor sets the finalised flag, so it can be called
    // repeatedly for more output.
    size_t written = outlen;
    return call_app(ctx->digest->dsqueeze, ctx->algctx, out, &written, outlen);
}

int EVP_Digest(const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type,
               void *engine) {
    if (engine != nullptr) {
        return 0;
    }
    // The owner frees the context on each return path, which also wipes it.
    kvrl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    if (ctx == nullptr) {
        return 0;
    }
    // Set before initialisation, which clears only the finalised and cleaned flags and so leaves
    // this one in place.
    ctx->flags |= EVP_MD_CTX_FLAG_ONESHOT;
    // The chain stops at the first failure, and whatever the provider returns is reduced to 1 or
    // 0.
    return evp_md_init_internal(ctx.get(), type, nullptr) && EVP_DigestUpdate(ctx.get(), data, count) &&
                   EVP_DigestFinal_ex(ctx.get(), md, size)
               ? 1
               : 0;
}

int EVP_Q_digest(KVRL_LIB_CTX *libctx, const char *name, const char *propq, const void *data, size_t datalen,
                 unsigned char *md, size_t *mdlen) {
    // EVP_Digest reports an unsigned int, so the length goes through this local. It starts at 0,
    // and that is what *mdlen gets when the fetch fails.
    unsigned int len = 0;
    EVP_MD *digest = fetch_md(libctx, name, propq);
    int ret = 0;
    if (digest != nullptr) {
        ret = EVP_Digest(data, datalen, md, &len, digest, nullptr);
        // Can be freed at once, as the context inside EVP_Digest held its own reference and is
        // gone by now.
        EVP_MD_free(digest);
    }
    if (mdlen != nullptr) {
        *mdlen = len;
    }
    return ret;
}

int EVP_MD_CTX_serialize(EVP_MD_CTX *ctx, unsigned char *out, size_t *outlen) {
    if (const int why = provider_op_refusal(ctx, &EVP_MD::serialize); why != 0) {
        KVRL_RAISE(ERR_LIB_EVP, why);
        return 0;
    }
    // Finished state has nothing left to resume, so there is no point in saving it.
    if ((ctx->flags & kFinalised) != 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CONTEXT_FINALIZED);
        return 0;
    }
    return call_app(ctx->digest->serialize, ctx->algctx, out, outlen);
}

// The context must already be initialised with the matching digest: this loads saved state into
// the existing algctx and creates neither.
int EVP_MD_CTX_deserialize(EVP_MD_CTX *ctx, const unsigned char *in, size_t inlen) {
    if (const int why = provider_op_refusal(ctx, &EVP_MD::deserialize); why != 0) {
        KVRL_RAISE(ERR_LIB_EVP, why);
        return 0;
    }
    if ((ctx->flags & kFinalised) != 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CONTEXT_FINALIZED);
        return 0;
    }
    return call_app(ctx->digest->deserialize, ctx->algctx, in, inlen);
}

int EVP_MD_CTX_set_params(EVP_MD_CTX *ctx, const KVRL_PARAM params[]) {
    // During digest-and-sign or digest-and-verify the digest runs inside the signature's provider,
    // so its parameters go there. If the signature has no such function, the call falls back to
    // the context's own digest.
    if (const EVP_SIGNATURE *s = ctx != nullptr ? sigver_method(ctx) : nullptr;
        s != nullptr && s->set_ctx_md_params != nullptr) {
        return call_app(s->set_ctx_md_params, ctx->pctx->algctx, params);
    }
    if (ctx != nullptr && ctx->digest != nullptr && ctx->digest->set_ctx_params != nullptr) {
        return call_app(ctx->digest->set_ctx_params, ctx->algctx, params);
    }
    return 0;
}

int EVP_MD_CTX_get_params(EVP_MD_CTX *ctx, KVRL_PARAM params[]) {
    if (const EVP_SIGNATURE *s = ctx != nullptr ? sigver_method(ctx) : nullptr;
        s != nullptr && s->get_ctx_md_params != nullptr) {
        return call_app(s->get_ctx_md_params, ctx->pctx->algctx, params);
    }
    if (ctx != nullptr && ctx->digest != nullptr && ctx->digest->get_ctx_params != nullptr) {
        return call_app(ctx->digest->get_ctx_params, ctx->algctx, params);
    }
    // Reached when neither the signature nor the digest can answer. Nothing is raised, so callers
    // see 0 alone.
    return 0;
}

const KVRL_PARAM *EVP_MD_CTX_settable_params(EVP_MD_CTX *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    // The signature's list is preferred when there is one, in the same order that the parameter
    // calls try the two providers.
    if (const EVP_PKEY_CTX *p = signing_ctx(ctx); p != nullptr) {
        if (const EVP_SIGNATURE *s = evp_pkey_ctx_signature(p); s != nullptr && s->settable_ctx_md_params != nullptr) {
            return call_app(s->settable_ctx_md_params, p->algctx);
        }
    }
    if (ctx->digest == nullptr || ctx->digest->settable_ctx_params == nullptr) {
        return nullptr;
    }
    return call_app(ctx->digest->settable_ctx_params, ctx->algctx, provctx(ctx->digest));
}

const KVRL_PARAM *EVP_MD_CTX_gettable_params(EVP_MD_CTX *ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    if (const EVP_PKEY_CTX *p = signing_ctx(ctx); p != nullptr) {
        if (const EVP_SIGNATURE *s = evp_pkey_ctx_signature(p); s != nullptr && s->gettable_ctx_md_params != nullptr) {
            return call_app(s->gettable_ctx_md_params, p->algctx);
        }
    }
    if (ctx->digest == nullptr || ctx->digest->gettable_ctx_params == nullptr) {
        return nullptr;
    }
    // Passing the live state allows the provider to base the list on this context and not just on
    // the digest.
    return call_app(ctx->digest->gettable_ctx_params, ctx->algctx, provctx(ctx->digest));
}

// Prefers the size the context reports over the method's fixed one, since parameters can change a
// context's output length. The cast is needed because the parameter calls take a writable context.
int EVP_MD_CTX_get_size_ex(const EVP_MD_CTX *ctx) {
    auto *c = const_cast<EVP_MD_CTX *>(ctx);
    const KVRL_PARAM *gettable = EVP_MD_CTX_gettable_params(c);
    if (gettable != nullptr && KVRL_PARAM_find_const(gettable, "size") != nullptr) {
        size_t sz = 0;
        KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("size", &sz), KVRL_PARAM_make_end()};
        // A listed size must be readable and positive: 32 is returned as 32, while 0 gives -1.
        // There is no fallback to the fixed size in this case.
        if (EVP_MD_CTX_get_params(c, params) == 1 && static_cast<int32_t>(sz) > 0) {
            return static_cast<int>(sz);
        }
        return -1;
    }
    // Falls back to the digest the caller named. Without one, EVP_MD_get_size raises the error and
    // returns -1.
    return EVP_MD_get_size(ctx != nullptr ? ctx->reqdigest : nullptr);
}

int EVP_MD_CTX_ctrl(EVP_MD_CTX *ctx, int cmd, int p1, void *p2) {
    if (ctx == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    // A context with no digest passes this test, because its parameters may still be served by a
    // signature. If not, the parameter call answers 0.
    if (ctx->digest != nullptr && ctx->digest->prov == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_CTRL_NOT_IMPLEMENTED);
        return 0;
    }
    switch (cmd) {
    // Reads text into the caller's buffer p2, with p1 as its size. The other two commands set
    // values.
    case EVP_MD_CTRL_MICALG: {
        KVRL_PARAM params[] = {
            KVRL_PARAM_make_utf8_string("micalg", static_cast<char *>(p2), p1 != 0 ? static_cast<size_t>(p1) : 9999),
            KVRL_PARAM_make_end()};
        return positive(EVP_MD_CTX_get_params(ctx, params));
    }
    case EVP_MD_CTRL_XOF_LEN: {
        // The parameter keeps the address of len, so len has to live until the set call returns.
        size_t len = static_cast<size_t>(p1);
        KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("xoflen", &len), KVRL_PARAM_make_end()};
        return positive(EVP_MD_CTX_set_params(ctx, params));
    }
    case EVP_CTRL_SSL3_MASTER_SECRET: {
        // The secret is in p2 and its length in p1.
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("ssl3-ms", p2, static_cast<size_t>(p1)),
                               KVRL_PARAM_make_end()};
        return positive(EVP_MD_CTX_set_params(ctx, params));
    }
    default:
        // An unknown command gives 0 without a record, unlike the refusals above.
        return 0;
    }
}

// Returns the digest as it was asked for. After initialising with a legacy descriptor this is the
// descriptor, not the fetched method doing the work. No reference is taken.
const EVP_MD *EVP_MD_CTX_get0_md(const EVP_MD_CTX *ctx) { return ctx != nullptr ? ctx->reqdigest : nullptr; }

EVP_PKEY_CTX *EVP_MD_CTX_get_pkey_ctx(const EVP_MD_CTX *ctx) { return ctx != nullptr ? ctx->pctx : nullptr; }

void EVP_MD_CTX_set_pkey_ctx(EVP_MD_CTX *ctx, EVP_PKEY_CTX *pctx) {
    if (ctx == nullptr) {
        return;
    }
    // A key context the digest context made is its own; one given here
    // stays the caller's.
    if ((ctx->flags & EVP_MD_CTX_FLAG_KEEP_PKEY_CTX) == 0) {
        free_pkey_ctx(ctx);
    }
    ctx->pctx = pctx;
    // With the flag set, reset and copy leave the given key context alone, and the caller has to
    // release it. Passing null detaches the old one and clears the flag, so that a key context
    // made later is owned again.
    if (pctx != nullptr) {
        ctx->flags |= EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
    } else {
        ctx->flags &= ~EVP_MD_CTX_FLAG_KEEP_PKEY_CTX;
    }
}

EVP_MD *EVP_MD_CTX_get1_md(EVP_MD_CTX *ctx) {
    if (ctx == nullptr || ctx->reqdigest == nullptr) {
        return nullptr;
    }
    auto *md = const_cast<EVP_MD *>(ctx->reqdigest);
    // The caller pairs this with EVP_MD_free. For a stored method or a descriptor both calls do
    // nothing.
    EVP_MD_up_ref(md);
    return md;
}

void EVP_MD_CTX_set_flags(EVP_MD_CTX *ctx, int flags) {
    if (ctx != nullptr) {
        ctx->flags |= static_cast<uint32_t>(flags);
    }
}

void EVP_MD_CTX_clear_flags(EVP_MD_CTX *ctx, int flags) {
    if (ctx != nullptr) {
        // The cast comes before the complement, so the mask is built in the unsigned 32-bit type
        // of the field.
        ctx->flags &= ~static_cast<uint32_t>(flags);
    }
}

int EVP_MD_CTX_test_flags(const EVP_MD_CTX *ctx, int flags) {
    // Returns the matching bits and not 1: with flags 3 and a mask of 6 the result is 2. Compare
    // with 0 when asking for any of several flags.
    return ctx != nullptr ? static_cast<int>(ctx->flags & static_cast<uint32_t>(flags)) : 0;
}

}  // extern "C"

// Builds a digest context with a key context for pkey attached, and sets the distinguishing id
// when one is given.
EVP_MD_CTX *evp_md_ctx_new_ex(EVP_PKEY *pkey, const ASN1_OCTET_STRING *id, KVRL_LIB_CTX *libctx, const char *propq) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // A failed context allocation also leaves pctx null, so one branch handles both failures.
    // EVP_MD_CTX_free accepts null.
    EVP_PKEY_CTX *pctx = ctx != nullptr ? EVP_PKEY_CTX_new_for_key(libctx, pkey, propq) : nullptr;
    if (pctx == nullptr) {
        KVRL_RAISE(ERR_LIB_ASN1, ERR_R_EVP_LIB);
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    if (id != nullptr && EVP_PKEY_CTX_put_distinguishing_id(pctx, id->data, id->length) <= 0) {
        // The key context is not attached yet, so freeing the digest context would not release it.
        EVP_PKEY_CTX_release(pctx);
        EVP_MD_CTX_free(ctx);
        return nullptr;
    }
    // Attaching marks the key context as borrowed, so freeing the returned context does not
    // release it. The caller must fetch it with EVP_MD_CTX_get_pkey_ctx and release it separately.
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    return ctx;
}
