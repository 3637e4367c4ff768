// Random-generator methods and contexts.  Every operation on an instance
// runs between the instance's own lock and unlock, when it has them; a
// request larger than the instance's "max_request" is split into chunks
// under one hold of the lock.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/evp_method.h"
#include "internal/err.h"

namespace {

using kvrl::call_app;
using kvrl::dispatch::field;

// The completeness counts of a random generator's functions.
enum : int { kContext = 1, kRand, kLock };

// The second argument of a field is the group it counts towards; the predicate in
// evp_rand_from_algorithm checks the totals. Fields without a group are optional, so code that
// calls them tests for null first or goes through a helper. newctx, freectx and get_ctx_params
// make up kContext, which is why get_ctx_params is called below without a null test.
constexpr auto kFields = kvrl::dispatch::fields(
    field<&EVP_RAND::newctx>(KVRL_FUNC_RAND_NEWCTX, kContext),
    field<&EVP_RAND::freectx>(KVRL_FUNC_RAND_FREECTX, kContext),
    field<&EVP_RAND::instantiate>(KVRL_FUNC_RAND_INSTANTIATE, kRand),
    field<&EVP_RAND::uninstantiate>(KVRL_FUNC_RAND_UNINSTANTIATE, kRand),
    field<&EVP_RAND::generate>(KVRL_FUNC_RAND_GENERATE, kRand), field<&EVP_RAND::reseed>(KVRL_FUNC_RAND_RESEED),
    field<&EVP_RAND::nonce>(KVRL_FUNC_RAND_NONCE), field<&EVP_RAND::enable_locking>(KVRL_FUNC_RAND_ENABLE_LOCKING),
    field<&EVP_RAND::lock>(KVRL_FUNC_RAND_LOCK, kLock), field<&EVP_RAND::unlock>(KVRL_FUNC_RAND_UNLOCK, kLock),
    field<&EVP_RAND::gettable_params>(KVRL_FUNC_RAND_GETTABLE_PARAMS),
    field<&EVP_RAND::gettable_ctx_params>(KVRL_FUNC_RAND_GETTABLE_CTX_PARAMS),
    field<&EVP_RAND::settable_ctx_params>(KVRL_FUNC_RAND_SETTABLE_CTX_PARAMS),
    field<&EVP_RAND::get_params>(KVRL_FUNC_RAND_GET_PARAMS),
    field<&EVP_RAND::get_ctx_params>(KVRL_FUNC_RAND_GET_CTX_PARAMS, kContext),
    field<&EVP_RAND::set_ctx_params>(KVRL_FUNC_RAND_SET_CTX_PARAMS),
    field<&EVP_RAND::verify_zeroization>(KVRL_FUNC_RAND_VERIFY_ZEROIZATION),
    field<&EVP_RAND::get_seed>(KVRL_FUNC_RAND_GET_SEED), field<&EVP_RAND::clear_seed>(KVRL_FUNC_RAND_CLEAR_SEED));

// Both the fetch and the walk over all methods take their callbacks from here, so records are
// built, referenced and released the same way on either path.
constexpr kvrl_method_kind kKind = {KVRL_OP_RAND, KVRL_LIB_CTX_EVP_METHOD_STORE_INDEX, evp_rand_from_algorithm,
                                    evp_rand_store_up_ref, evp_rand_store_free};

}  // namespace

// Builds a method record from a provider's algorithm entry, for the generic fetch code, which
// handles records as void pointers. Returns null when the function table is refused or the
// provider cannot be attached.
void *evp_rand_from_algorithm(int name_id, const KVRL_ALGORITHM *algo, KVRL_PROVIDER *prov, int no_store) {
    EVP_RAND *r = kvrl::evp::from_algorithm(
        name_id, algo, no_store, kFields, [](const kvrl::dispatch::Counts &n, const EVP_RAND &) {
            // The lock pair must be whole or absent: a table with a lock but no unlock counts 1
            // and is refused, while 0 and 2 both pass. Locked relies on this when it treats a null
            // lock as nothing to take. enable_locking is not counted, so a method may have the
            // pair without it.
            return n[kContext] == 3 && n[kRand] == 3 && (n[kLock] == 0 || n[kLock] == 2);
        });
    if (r == nullptr) {
        return nullptr;
    }
    // The raw table is kept because EVP_RAND_CTX_new hands it to a child's newctx, along with the
    // parent's provider state.
    r->dispatch = algo->implementation;
    r = kvrl::evp::attach_provider(r, prov);
    if (r == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_INTERNAL_ERROR);
    }
    return r;
}

int evp_rand_store_up_ref(void *r) { return kvrl::evp::add_ref(static_cast<EVP_RAND *>(r)); }

void evp_rand_store_free(void *r) { kvrl::evp::release(static_cast<EVP_RAND *>(r)); }

namespace {

// Holds the instance's lock for a scope, when the method has one.
class Locked {
  public:
    explicit Locked(EVP_RAND_CTX *ctx) noexcept : ctx_(ctx) {
        // A method without a lock counts as held, so callers need only one test. A lock call that
        // returns 0 leaves held_ false, and the destructor then skips the unlock.
        held_ = ctx->meth->lock == nullptr || call_app(ctx->meth->lock, ctx->algctx) != 0;
    }
    ~Locked() {
        if (held_ && ctx_->meth->unlock != nullptr) {
            call_app(ctx_->meth->unlock, ctx_->algctx);
        }
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    explicit operator bool() const noexcept { return held_; }

  private:
    EVP_RAND_CTX *ctx_;
    bool held_;
};

// Runs op under the lock; fail when the lock cannot be had.
template <class R, class Op>
R locked(EVP_RAND_CTX *ctx, R fail, Op op) noexcept {
    Locked hold(ctx);
    return hold ? op() : fail;
}

// The caller must already hold the instance's lock. A failed query gives 0, and so does a provider
// that succeeds without filling in the value.
unsigned int strength_locked(EVP_RAND_CTX *ctx) noexcept {
    unsigned int strength = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint("strength", &strength), KVRL_PARAM_make_end()};
    return call_app(ctx->meth->get_ctx_params, ctx->algctx, params) ? strength : 0;
}

// The caller must hold the lock; EVP_RAND_generate and the fallback in EVP_RAND_nonce both do. On
// failure, chunks produced earlier stay in out, so the buffer's contents must not be used unless 1
// is returned.
int evp_rand_generate_locked(EVP_RAND_CTX *ctx, unsigned char *out, size_t outlen, unsigned int strength,
                             int prediction_resistance, const unsigned char *addin, size_t addin_len) noexcept {
    size_t max_request = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("max_request", &max_request), KVRL_PARAM_make_end()};
    // A limit of 0 is refused because each chunk would then be empty and the loop below would
    // never end. The query comes first even for a zero outlen, which otherwise succeeds without
    // calling generate.
    if (!call_app(ctx->meth->get_ctx_params, ctx->algctx, params) || max_request == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_UNABLE_TO_GET_MAXIMUM_REQUEST_SIZE);
        return 0;
    }
    while (outlen > 0) {
        // With outlen 150 and max_request 64 the chunks are 64, 64 and 22. Each one gets the same
        // strength and additional input.
        const size_t chunk = outlen > max_request ? max_request : outlen;
        if (!call_app(ctx->meth->generate, ctx->algctx, out, chunk, strength, prediction_resistance, addin,
                      addin_len)) {
            KVRL_RAISE(ERR_LIB_EVP, EVP_R_GENERATE_ERROR);
            return 0;
        }
        out += chunk;
        outlen -= chunk;
        // Prediction resistance is asked for on the first chunk only; the later chunks of the same
        // request go without it.
        prediction_resistance = 0;
    }
    return 1;
}

}  // namespace

int evp_rand_get_number(const EVP_RAND *rand) { return rand->h.name_id; }

int evp_rand_can_seed(EVP_RAND_CTX *ctx) { return ctx->meth->get_seed != nullptr ? 1 : 0; }

// A method without get_seed and a lock that cannot be had both give 0; evp_rand_can_seed tells the
// first case apart beforehand.
size_t evp_rand_get_seed(EVP_RAND_CTX *ctx, unsigned char **buffer, int entropy, size_t min_len, size_t max_len,
                         int prediction_resistance, const unsigned char *adin, size_t adin_len) {
    if (ctx->meth->get_seed == nullptr) {
        return 0;
    }
    return locked(ctx, size_t{0}, [&] {
        return call_app(ctx->meth->get_seed, ctx->algctx, buffer, entropy, min_len, max_len, prediction_resistance,
                        adin, adin_len);
    });
}

void evp_rand_clear_seed(EVP_RAND_CTX *ctx, unsigned char *buffer, size_t b_len) {
    if (ctx->meth->clear_seed == nullptr) {
        return;
    }
    Locked hold(ctx);
    if (hold) {
        call_app(ctx->meth->clear_seed, ctx->algctx, buffer, b_len);
    }
}

extern "C" {

EVP_RAND *EVP_RAND_fetch(KVRL_LIB_CTX *libctx, const char *algorithm, const char *properties) {
    // A stored record is borrowed from the method store.
    return kvrl::evp::for_caller(static_cast<EVP_RAND *>(evp_generic_fetch(
        libctx, kKind.operation, algorithm, properties, kKind.new_method, kKind.up_ref, kKind.free_method)));
}

void EVP_RAND_do_all_provided(KVRL_LIB_CTX *libctx, EVP_RAND_do_all_fn fn, void *arg) {
    // d carries the caller's typed callback and its argument through the generic walk's untyped
    // pointer, and lives on the stack for the length of this call.
    kvrl::evp::DoAll<EVP_RAND, EVP_RAND_do_all_fn> d{fn, arg};
    evp_generic_do_all(libctx, kKind.operation, decltype(d)::call, &d, kKind.new_method, kKind.up_ref,
                       kKind.free_method);
}

int EVP_RAND_up_ref(EVP_RAND *rand) { return kvrl::evp::counted_add_ref(rand); }
void EVP_RAND_free(EVP_RAND *rand) { kvrl::evp::counted_release(rand); }

const KVRL_PROVIDER *EVP_RAND_get0_provider(const EVP_RAND *rand) { return rand != nullptr ? rand->h.prov : nullptr; }
const char *EVP_RAND_get0_name(const EVP_RAND *rand) { return rand != nullptr ? rand->h.type_name : nullptr; }
const char *EVP_RAND_get0_description(const EVP_RAND *rand) { return rand != nullptr ? rand->h.description : nullptr; }
int EVP_RAND_is_a(const EVP_RAND *rand, const char *name) { return kvrl::evp::is_a(rand, name); }
int EVP_RAND_names_do_all(const EVP_RAND *rand, EVP_names_do_all_fn fn, void *data) {
    return kvrl::evp::names_do_all(rand, fn, data);
}

const KVRL_PARAM *EVP_RAND_gettable_params(const EVP_RAND *rand) { return kvrl::evp::gettable_params(rand); }

// Asks the method alone, with no instance, so a null context is passed;
// EVP_RAND_CTX_gettable_params passes the instance's own state instead.
const KVRL_PARAM *EVP_RAND_gettable_ctx_params(const EVP_RAND *rand) {
    return kvrl::evp::ctx_table(rand, &EVP_RAND::gettable_ctx_params, nullptr);
}

const KVRL_PARAM *EVP_RAND_settable_ctx_params(const EVP_RAND *rand) {
    return kvrl::evp::ctx_table(rand, &EVP_RAND::settable_ctx_params, nullptr);
}

const KVRL_PARAM *EVP_RAND_CTX_gettable_params(EVP_RAND_CTX *ctx) {
    return ctx != nullptr ? kvrl::evp::ctx_table(ctx->meth, &EVP_RAND::gettable_ctx_params, ctx->algctx) : nullptr;
}

const KVRL_PARAM *EVP_RAND_CTX_settable_params(EVP_RAND_CTX *ctx) {
    return ctx != nullptr ? kvrl::evp::ctx_table(ctx->meth, &EVP_RAND::settable_ctx_params, ctx->algctx) : nullptr;
}

int EVP_RAND_get_params(EVP_RAND *rand, KVRL_PARAM params[]) { return kvrl::evp::get_params(rand, params); }

// The new context starts with one reference, owned by the caller, and holds its own references to
// the method and to the parent, if there is one.
EVP_RAND_CTX *EVP_RAND_CTX_new(EVP_RAND *rand, EVP_RAND_CTX *parent) {
    if (rand == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_NULL_ALGORITHM);
        return nullptr;
    }
    auto *ctx = static_cast<EVP_RAND_CTX *>(KVRL_ZALLOC(sizeof(EVP_RAND_CTX)));
    if (ctx == nullptr) {
        return nullptr;
    }
    new (&ctx->refcnt) std::atomic<int32_t>(1);
    void *parent_state = nullptr;
    const KVRL_DISPATCH *parent_dispatch = nullptr;
    if (parent != nullptr) {
        // Taken before newctx runs, because the child's provider state is given the parent's state
        // and may keep using it; the parent must live as long as the child.
        EVP_RAND_CTX_up_ref(parent);
        parent_state = parent->algctx;
        parent_dispatch = parent->meth->dispatch;
    }
    ctx->algctx = call_app(rand->newctx, kvrl::evp::provctx_of(rand), parent_state, parent_dispatch);
    if (ctx->algctx == nullptr) {
        // The context is taken apart by hand here: meth is not set yet, and EVP_RAND_CTX_free
        // would go through it. The method's reference is only taken after this point, so just the
        // parent's has to be given back.
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_EVP_LIB);
        call_app(rand->freectx, ctx->algctx);
        KVRL_FREE(ctx);
        EVP_RAND_CTX_free(parent);
        return nullptr;
    }
    EVP_RAND_up_ref(rand);
    ctx->meth = rand;
    ctx->parent = parent;
    return ctx;
}

int EVP_RAND_CTX_up_ref(EVP_RAND_CTX *ctx) {
    // Relaxed order is enough, since the caller already holds a reference that keeps the object
    // alive. ctx must not be null.
    ctx->refcnt.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

void EVP_RAND_CTX_free(EVP_RAND_CTX *ctx) {
    // A chain goes from the child up, without recursion.
    while (ctx != nullptr && ctx->refcnt.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
        // Read before ctx is freed. The order below matters too: the provider state goes while the
        // method is still referenced, and the parent's reference is dropped only once the child is
        // gone.
        EVP_RAND_CTX *parent = ctx->parent;
        call_app(ctx->meth->freectx, ctx->algctx);
        ctx->algctx = nullptr;
        EVP_RAND_free(ctx->meth);
        KVRL_FREE(ctx);
        ctx = parent;
    }
}

EVP_RAND *EVP_RAND_CTX_get0_rand(EVP_RAND_CTX *ctx) { return ctx != nullptr ? ctx->meth : nullptr; }

int EVP_RAND_CTX_get_params(EVP_RAND_CTX *ctx, KVRL_PARAM params[]) {
    return locked(ctx, 0, [&] { return call_app(ctx->meth->get_ctx_params, ctx->algctx, params); });
}

int EVP_RAND_CTX_set_params(EVP_RAND_CTX *ctx, const KVRL_PARAM params[]) {
    return locked(ctx, 0, [&] { return kvrl::evp::set_ctx_params(ctx->meth, ctx->algctx, params); });
}

// Unlike its neighbours, this call is made without taking the instance's lock, and a method that
// lacks the function is an error.
int EVP_RAND_enable_locking(EVP_RAND_CTX *ctx) {
    if (ctx->meth->enable_locking == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_LOCKING_NOT_SUPPORTED);
        return 0;
    }
    return call_app(ctx->meth->enable_locking, ctx->algctx);
}

int EVP_RAND_instantiate(EVP_RAND_CTX *ctx, unsigned int strength, int prediction_resistance, const unsigned char *pstr,
                         size_t pstr_len, const KVRL_PARAM params[]) {
    return locked(ctx, 0, [&] {
        return call_app(ctx->meth->instantiate, ctx->algctx, strength, prediction_resistance, pstr, pstr_len, params);
    });
}

int EVP_RAND_uninstantiate(EVP_RAND_CTX *ctx) {
    return locked(ctx, 0, [&] { return call_app(ctx->meth->uninstantiate, ctx->algctx); });
}

int EVP_RAND_generate(EVP_RAND_CTX *ctx, unsigned char *out, size_t outlen, unsigned int strength,
                      int prediction_resistance, const unsigned char *addin, size_t addin_len) {
    Locked hold(ctx);
    if (!hold) {
        return 0;
    }
    return evp_rand_generate_locked(ctx, out, outlen, strength, prediction_resistance, addin, addin_len);
}

int EVP_RAND_reseed(EVP_RAND_CTX *ctx, int prediction_resistance, const unsigned char *ent, size_t ent_len,
                    const unsigned char *addin, size_t addin_len) {
    return locked(ctx, 0, [&] {
        // Reseeding is optional: a method without it reports success, though a lock that cannot be
        // had still gives 0.
        return ctx->meth->reseed != nullptr
                   ? call_app(ctx->meth->reseed, ctx->algctx, prediction_resistance, ent, ent_len, addin, addin_len)
                   : 1;
    });
}

int EVP_RAND_nonce(EVP_RAND_CTX *ctx, unsigned char *out, size_t outlen) {
    if (ctx == nullptr || out == nullptr || outlen == 0) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    return locked(ctx, 0, [&] {
        const unsigned int strength = strength_locked(ctx);
        if (ctx->meth->nonce != nullptr) {
            // outlen is passed twice, as both length bounds, and any nonzero answer becomes 1, so
            // a provider that returns a length of 16 still yields 1.
            return call_app(ctx->meth->nonce, ctx->algctx, out, strength, outlen, outlen) != 0 ? 1 : 0;
        }
        // Calls the locked helper directly because the lock is already held; EVP_RAND_generate
        // would try to take it a second time.
        return evp_rand_generate_locked(ctx, out, outlen, strength, 0, nullptr, 0);
    });
}

unsigned int EVP_RAND_get_strength(EVP_RAND_CTX *ctx) {
    return locked(ctx, 0u, [&] { return strength_locked(ctx); });
}

int EVP_RAND_get_state(EVP_RAND_CTX *ctx) {
    // A provider that answers without the state reports no usable one.
    int state = EVP_RAND_STATE_ERROR;
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("state", &state), KVRL_PARAM_make_end()};
    // A failed lock and a failed query both report the error state, so callers cannot tell them
    // from an instance that is itself in error.
    return locked(ctx, int{EVP_RAND_STATE_ERROR}, [&] {
        return call_app(ctx->meth->get_ctx_params, ctx->algctx, params) ? state : int{EVP_RAND_STATE_ERROR};
    });
}

int EVP_RAND_verify_zeroization(EVP_RAND_CTX *ctx) {
    return locked(ctx, 0, [&] {
        // A method that cannot check its zeroization gives 0, the opposite default to a missing
        // reseed, so lack of support is not taken for a passed check.
        return ctx->meth->verify_zeroization != nullptr ? call_app(ctx->meth->verify_zeroization, ctx->algctx) : 0;
    });
}

}  // extern "C"
