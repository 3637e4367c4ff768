// The BLAKE2 digests of the default provider: BLAKE2s-256 and BLAKE2b-512
// over the cores, with a "size" that selects a shorter unkeyed BLAKE2 (its
// own function, not a truncation) from the next init on.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/blake2.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"

#include "digestcommon.h"

namespace {

using Fn = void (*)(void);

template <class Ctx, class Param>
struct Blake2Digest {
    Ctx ctx;
    Param params;
};

using kvrl::blake2::B;
using kvrl::blake2::S;

constexpr KVRL_PARAM kSizeParams[] = {
    {"size", KVRL_PARAM_UNSIGNED_INTEGER, nullptr, 4, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

const KVRL_PARAM *size_params(void *, void *) { return kSizeParams; }

template <class F>
struct Digest : kvrl::digests::Record<Blake2Digest<typename F::Ctx, typename F::Param>> {
    using Ctx = Blake2Digest<typename F::Ctx, typename F::Param>;
    using kvrl::digests::Record<Ctx>::cast;

    static constexpr kvrl::params::Field<Ctx> kSet[] = {
        {"size",
         [](const KVRL_PARAM &p, Ctx &c) {
             unsigned int v = 0;
             if (KVRL_PARAM_get_uint(&p, &v) == 0) {
                 KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
                 return false;
             }
             if (v < 1 || v > F::kOut) {
                 KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_SIZE);
                 return false;
             }
             c.params.digest_length = static_cast<uint8_t>(v);
             return true;
         }},
    };
    static constexpr kvrl::params::Field<Ctx> kGet[] = {
        {"size",
         [](const KVRL_PARAM &p, Ctx &c) {
             if (KVRL_PARAM_set_uint(const_cast<KVRL_PARAM *>(&p), c.params.digest_length) == 0) {
                 KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
                 return false;
             }
             return true;
         }},
    };

    static int set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
        return vctx != nullptr && kvrl::params::decode(params, kSet, *cast(vctx)) ? 1 : 0;
    }
    static int get_ctx_params(void *vctx, KVRL_PARAM params[]) {
        return vctx != nullptr && kvrl::params::decode(params, kGet, *cast(vctx)) ? 1 : 0;
    }
    static int init(void *vctx, const KVRL_PARAM params[]) {
        if (!kvrl_prov_is_running() || !set_ctx_params(vctx, params)) {
            return 0;
        }
        Ctx &c = *cast(vctx);
        const uint8_t size = c.params.digest_length;
        F::param_init(&c.params);
        if (size != 0) {
            c.params.digest_length = size;
        }
        return F::init(&c.ctx, &c.params);
    }
    static int update(void *vctx, const unsigned char *in, size_t inl) { return F::update(&cast(vctx)->ctx, in, inl); }
    // Only a null output asks for the size; a capacity of 0 is too small
    // like any other below the output length.
    static int final(void *vctx, unsigned char *out, size_t *outl, size_t outsz) {
        if (!kvrl_prov_is_running()) {
            return 0;
        }
        Ctx &c = *cast(vctx);
        *outl = c.ctx.outlen;
        if (out == nullptr) {
            return 1;
        }
        if (outsz < c.ctx.outlen) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_DIGEST_SIZE);
            return 0;
        }
        return F::final(out, &c.ctx);
    }
    static int get_params(KVRL_PARAM params[]) { return kvrl_digest_default_get_params(params, F::kBlock, F::kOut, 0); }
};

}  // namespace

#define KVRL_BLAKE2_TABLE(name, M)                                                   \
    const KVRL_DISPATCH name[] = {                                                   \
        KVRL_DIGEST_FIXED_ENTRIES(M),                                                \
        {KVRL_FUNC_DIGEST_SET_CTX_PARAMS, reinterpret_cast<Fn>(&M::set_ctx_params)}, \
        {KVRL_FUNC_DIGEST_GET_CTX_PARAMS, reinterpret_cast<Fn>(&M::get_ctx_params)}, \
        {KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(&size_params)},  \
        {KVRL_FUNC_DIGEST_GETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(&size_params)},  \
        {0, nullptr},                                                                \
    }

KVRL_BLAKE2_TABLE(kvrl_blake2s256_functions, Digest<S>);
KVRL_BLAKE2_TABLE(kvrl_blake2b512_functions, Digest<B>);
