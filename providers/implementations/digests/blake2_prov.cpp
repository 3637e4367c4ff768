// The BLAKE2 digests of the default provider: BLAKE2s-256 and BLAKE2b-512
// over the cores, with a "size" that selects a shorter unkeyed BLAKE2 (its
// own function, not a truncation) from the next init on.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/blake2.h"
#include "internal/err.h"
#include "internal/handout.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"

#include "digestcommon.h"

namespace {

// Adapts two BLAKE2 cores to the provider's digest interface through one template, instantiated
// once per family. Each context pairs the running hash state with a parameter block that outlasts
// a computation. A "size" is checked and stored in that block, init carries it over into a fresh
// block and starts the core from it, update feeds the core, and final reads the output length from
// the core's state and not from the block. Two dispatch tables at the end expose the result, so
// callers reach these functions through table entries.
template <class Ctx, class Param>
struct Blake2Digest {
    Ctx ctx;
    // Keeps the chosen digest_length between computations; 0 stands for no size chosen yet.
    Param params;
};

using kvrl::blake2::B;
using kvrl::blake2::S;

// Serves as both the settable and the gettable list, since "size" is the one context parameter in
// either direction.
constexpr KVRL_PARAM kSizeParams[] = {
    {"size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

const KVRL_PARAM *size_params(void *, void *) { return kSizeParams; }

// The names each family's entries carry in the errors they raise.
template <class F>
struct Names;
// The strings match the names of the forwarding functions below that sit in the dispatch table;
// rename both together, or errors will report a function that does not exist.
template <>
struct Names<B> {
    static constexpr const char *kSet = "kvrl_blake2b_set_ctx_params";
    static constexpr const char *kGet = "kvrl_blake2b_get_ctx_params";
    static constexpr const char *kFinal = "blake2b512_internal_final";
};
template <>
struct Names<S> {
    static constexpr const char *kSet = "kvrl_blake2s_set_ctx_params";
    static constexpr const char *kGet = "kvrl_blake2s_get_ctx_params";
    static constexpr const char *kFinal = "blake2s256_internal_final";
};

// A macro and not a function, so that __FILE__ and __LINE__ are those of the place that raises.
// The function name is passed in because __func__ inside the parameter lambdas would only give
// "operator()".
#define KVRL_BLAKE2_RAISE(reason, func) kvrl_err_raise(ERR_LIB_PROV, (reason), __FILE__, __LINE__, (func), nullptr)

// F supplies the core's types, its functions and the constants kOut and kBlock. The base class
// depends on F, so its cast must be named by a using-declaration before the methods can call it
// unqualified.
template <class F>
struct Digest : kvrl::digests::Record<Blake2Digest<typename F::Ctx, typename F::Param>> {
    using Ctx = Blake2Digest<typename F::Ctx, typename F::Param>;
    using kvrl::digests::Record<Ctx>::cast;

    static constexpr kvrl::params::Field<Ctx> kSet[] = {
        {"size",
         [](const KVRL_PARAM &p, Ctx &c) {
             unsigned int v = 0;
             if (KVRL_PARAM_get_uint(&p, &v) == 0) {
                 KVRL_BLAKE2_RAISE(PROV_R_FAILED_TO_GET_PARAMETER, Names<F>::kSet);
                 return false;
             }
             // 0 is refused because init reads a stored 0 as "use the default". The upper bound
             // also keeps the narrowing to uint8_t below exact. A refused value leaves the earlier
             // size in place.
             if (v < 1 || v > F::kOut) {
                 KVRL_BLAKE2_RAISE(PROV_R_INVALID_DIGEST_SIZE, Names<F>::kSet);
                 return false;
             }
             c.params.digest_length = static_cast<uint8_t>(v);
             return true;
         }},
    };
    static constexpr kvrl::params::Field<Ctx> kGet[] = {
        {"size",
         [](const KVRL_PARAM &p, Ctx &c) {
             // Both directions share one callback type with a const entry; the cast is sound
             // because get_ctx_params receives a writable array. The answer is the stored size,
             // which may differ from the running one: after a "size" of 20 set in mid-computation
             // this reports 20, while final still goes by c.ctx.outlen.
             if (KVRL_PARAM_set_uint(const_cast<KVRL_PARAM *>(&p), c.params.digest_length) == 0) {
                 KVRL_BLAKE2_RAISE(PROV_R_FAILED_TO_SET_PARAMETER, Names<F>::kGet);
                 return false;
             }
             return true;
         }},
    };

    static int set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
        return vctx != nullptr && kvrl::params::decode(params, kSet, *cast(vctx), "blake_set_ctx_params_decoder") ? 1
                                                                                                                  : 0;
    }
    static int get_ctx_params(void *vctx, KVRL_PARAM params[]) {
        return vctx != nullptr && kvrl::params::decode(params, kGet, *cast(vctx), "blake_get_ctx_params_decoder") ? 1
                                                                                                                  : 0;
    }
    static int init(void *vctx, const KVRL_PARAM params[]) {
        // The parameters go in before the block is rebuilt, so a "size" passed to init counts for
        // this very computation. A null context is also turned away here, before the cast below.
        if (!kvrl_prov_is_running() || !set_ctx_params(vctx, params)) {
            return 0;
        }
        Ctx &c = *cast(vctx);
        // The size is saved across param_init, which refills the block. With 20 stored, 20 is put
        // back and handed to F::init; with 0 stored, the default from param_init stands. A size
        // therefore holds for later inits too, until another is set.
        const uint8_t size = c.params.digest_length;
        F::param_init(&c.params);
        if (size != 0) {
            c.params.digest_length = size;
        }
        return F::init(&c.ctx, &c.params);
    }
    static int update(void *vctx, const unsigned char *in, size_t inl) { return F::update(&cast(vctx)->ctx, in, inl); }
    // A capacity of 0 asks for the length alone: nothing is computed or
    // written, and the computation goes on.  So does a null output, which
    // could take no digest.
    static int final(void *vctx, unsigned char *out, size_t *outl, size_t outsz) {
        if (!kvrl_prov_is_running()) {
            return 0;
        }
        // The length is written before the capacity is checked, so a caller whose buffer is too
        // small still learns what it needs. That refusal comes before F::final, leaving the state
        // unfinished for another try.
        Ctx &c = *cast(vctx);
        *outl = c.ctx.outlen;
        if (outsz == 0 || out == nullptr) {
            return 1;
        }
        if (outsz < c.ctx.outlen) {
            KVRL_BLAKE2_RAISE(PROV_R_INVALID_DIGEST_SIZE, Names<F>::kFinal);
            return 0;
        }
        return F::final(out, &c.ctx);
    }
    // Works without a context, so it reports the family's full output size whatever "size" a
    // context has chosen.
    static int get_params(KVRL_PARAM params[]) { return kvrl_digest_default_get_params(params, F::kBlock, F::kOut, 0); }
};

// These plain functions forward to the template and give the table entries the names used in the
// errors.
int kvrl_blake2s_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    return Digest<S>::set_ctx_params(vctx, params);
}
int kvrl_blake2b_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    return Digest<B>::set_ctx_params(vctx, params);
}
int kvrl_blake2s_get_ctx_params(void *vctx, KVRL_PARAM params[]) { return Digest<S>::get_ctx_params(vctx, params); }
int kvrl_blake2b_get_ctx_params(void *vctx, KVRL_PARAM params[]) { return Digest<B>::get_ctx_params(vctx, params); }
int blake2s256_internal_final(void *vctx, unsigned char *out, size_t *outl, size_t outsz) {
    return Digest<S>::final(vctx, out, outl, outsz);
}
int blake2b512_internal_final(void *vctx, unsigned char *out, size_t *outl, size_t outsz) {
    return Digest<B>::final(vctx, out, outl, outsz);
}

}  // namespace

// M supplies the lifetime, init, update and get_params entries; set, get and final are passed
// separately as the family's named forwarders.
#define KVRL_BLAKE2_TABLE(name, M, set, get, final)                                                             \
    KVRL_DISPATCH_TABLE(name, (KVRL_FUNC_DIGEST_NEWCTX, &M::newctx), (KVRL_FUNC_DIGEST_INIT, &M::init),         \
                        (KVRL_FUNC_DIGEST_UPDATE, &M::update), (KVRL_FUNC_DIGEST_FINAL, &final),                \
                        (KVRL_FUNC_DIGEST_FREECTX, &M::freectx), (KVRL_FUNC_DIGEST_DUPCTX, &M::dupctx),         \
                        (KVRL_FUNC_DIGEST_COPYCTX, &M::copyctx), (KVRL_FUNC_DIGEST_GET_PARAMS, &M::get_params), \
                        (KVRL_FUNC_DIGEST_GETTABLE_PARAMS, &kvrl_digest_default_gettable_params),               \
                        (KVRL_FUNC_DIGEST_SET_CTX_PARAMS, &set), (KVRL_FUNC_DIGEST_GET_CTX_PARAMS, &get),       \
                        (KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, &size_params),                                   \
                        (KVRL_FUNC_DIGEST_GETTABLE_CTX_PARAMS, &size_params))

KVRL_BLAKE2_TABLE(kvrl_blake2s256_functions, Digest<S>, kvrl_blake2s_set_ctx_params, kvrl_blake2s_get_ctx_params,
                  blake2s256_internal_final);
KVRL_BLAKE2_TABLE(kvrl_blake2b512_functions, Digest<B>, kvrl_blake2b_set_ctx_params, kvrl_blake2b_get_ctx_params,
                  blake2b512_internal_final);
