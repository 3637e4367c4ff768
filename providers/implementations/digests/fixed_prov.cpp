// The other fixed-output digests: MD5-SHA1, MD5, SM3 and RIPEMD-160 of the
// default provider, MD4, MDC2 and WHIRLPOOL of the legacy provider (which
// offers RIPEMD-160 through the same table), and the NULL digest.
#include <kovrel/err.h>
#include <kovrel/evp.h>

#include "internal/err.h"
#include "internal/handout.h"
#include "internal/md4.h"
#include "internal/md5.h"
#include "internal/mdc2.h"
#include "internal/mem.h"
#include "internal/param_decode.h"
#include "internal/prov_digests.h"
#include "internal/providers.h"
#include "internal/ripemd.h"
#include "internal/sha.h"
#include "internal/sm3.h"
#include "internal/whrlpool.h"

#include "digestcommon.h"

namespace {

using kvrl::digests::Fixed;

using Md5Sha1 = Fixed<MD5_SHA1_CTX, kvrl_md5_sha1_init, kvrl_md5_sha1_update, kvrl_md5_sha1_final, 64, 36, 0>;
using Md5 = Fixed<MD5_CTX, kvrl_md5_init, kvrl_md5_update, kvrl_md5_final, 64, 16, 0>;
using Sm3 = Fixed<SM3_CTX, kvrl_sm3_init, kvrl_sm3_update, kvrl_sm3_final, 64, 32, 0>;
using Ripemd160 = Fixed<RIPEMD160_CTX, kvrl_ripemd160_init, kvrl_ripemd160_update, kvrl_ripemd160_final, 64, 20, 0>;
using Md4 = Fixed<MD4_CTX, kvrl_md4_init, kvrl_md4_update, kvrl_md4_final, 64, 16, 0>;
using Mdc2 = Fixed<MDC2_CTX, kvrl_mdc2_init, kvrl_mdc2_update, kvrl_mdc2_final, 8, 16, 0>;
using Whirlpool = Fixed<WHIRLPOOL_CTX, kvrl_whirlpool_init, kvrl_whirlpool_update, kvrl_whirlpool_final, 64, 64, 0>;

// Advertises the one parameter MD5-SHA1 accepts. It can arrive through init or through a separate
// set call, and both end in the setter below.
constexpr KVRL_PARAM kMd5Sha1Settable[] = {
    {"ssl3-ms", KVRL_PARAM_OCTETS, nullptr, 0, KVRL_PARAM_UNSET},
    {nullptr, 0, nullptr, 0, 0},
};

// The SSLv3 master secret reaches MD5-SHA1 only as an octet string; an
// entry of another type is not one and is passed over.
int md5_sha1_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    // Having nothing to set counts as success, so init can pass its parameters on without looking
    // at them.
    if (params == nullptr || params->key == nullptr) {
        return 1;
    }
    const KVRL_PARAM *p = KVRL_PARAM_find_const(params, "ssl3-ms");
    if (p == nullptr || p->data_type != KVRL_PARAM_OCTETS) {
        return 1;
    }
    // The control call's result is reduced to 1 or 0; zero and negative results both count as
    // failure.
    return kvrl_md5_sha1_ctrl(static_cast<MD5_SHA1_CTX *>(vctx), KVRL_DIGEST_CTRL_SSL3_MS,
                              static_cast<int>(p->data_size), p->data) > 0
               ? 1
               : 0;
}

// The hash state is set up first and the secret applied to it second; in the other order the setup
// would overwrite what the secret had done. A failed setup skips the setter.
int md5_sha1_init(void *vctx, const KVRL_PARAM params[]) {
    return Md5Sha1::init(vctx, params) && md5_sha1_set_ctx_params(vctx, params) ? 1 : 0;
}

// Decoding only records where the entry sits; the value is read afterwards, so a refused parameter
// array changes nothing in the context.
struct PadType {
    const KVRL_PARAM *pad_type = nullptr;
};
constexpr kvrl::params::Field<PadType> kMdc2Fields[] = {
    kvrl::params::locate<&PadType::pad_type>("pad-type", KVRL_PARAM_UNSIGNED_INTEGER, 4),
};
// Derived from the decoding table, so the advertised list and the accepted keys cannot drift
// apart.
constexpr auto kMdc2Settable = kvrl::params::describe(kMdc2Fields);

int mdc2_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    PadType f;
    if (!kvrl::params::decode(params, kMdc2Fields, f, "mdc2_set_ctx_params_decoder")) {
        return 0;
    }
    // Without a "pad-type" entry the context keeps the padding it has, and the call still
    // succeeds.
    if (f.pad_type != nullptr) {
        unsigned int v = 0;
        if (KVRL_PARAM_get_uint(f.pad_type, &v) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
            return 0;
        }
        static_cast<MDC2_CTX *>(vctx)->pad_type = static_cast<int32_t>(v);
    }
    return 1;
}

// The padding type goes in after the core's init, so that whatever init writes to the context
// cannot replace the caller's choice.
int mdc2_init(void *vctx, const KVRL_PARAM params[]) {
    return Mdc2::init(vctx, params) && mdc2_set_ctx_params(vctx, params) ? 1 : 0;
}

const KVRL_PARAM *md5_sha1_settable(void *, void *) { return kMd5Sha1Settable; }
const KVRL_PARAM *mdc2_settable(void *, void *) { return kMdc2Settable.data(); }

// The NULL digest: a one-byte context and an empty output.
struct Null : kvrl::digests::Record<unsigned char> {
    static int init(void *, const KVRL_PARAM[]) { return kvrl_prov_is_running() ? 1 : 0; }
    // Accepts and ignores input of whatever length, without reading the pointer.
    static int update(void *, const unsigned char *, size_t) { return 1; }
    // Output and capacity are ignored because there is nothing to write, so a null buffer or a
    // capacity of 0 also succeeds; only outl must be valid.
    static int final(void *, unsigned char *, size_t *outl, size_t) {
        if (!kvrl_prov_is_running()) {
            return 0;
        }
        *outl = 0;
        return 1;
    }
    // Block size and output size are both 0, in line with the length final reports.
    static int get_params(KVRL_PARAM params[]) { return kvrl_digest_default_get_params(params, 0, 0, 0); }
};

}  // namespace

// Uses the wrapped init in place of Md5Sha1::init, so the secret is accepted at init as well as
// later. The 36-byte output is 16 bytes of MD5 and 20 of SHA-1.
KVRL_DISPATCH_TABLE(kvrl_md5_sha1_functions, KVRL_DIGEST_FIXED_ROWS_INIT(Md5Sha1, md5_sha1_init),
                    (KVRL_FUNC_DIGEST_SET_CTX_PARAMS, &md5_sha1_set_ctx_params),
                    (KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, &md5_sha1_settable));
KVRL_DIGEST_FIXED_TABLE(kvrl_md5_functions, Md5);
KVRL_DIGEST_FIXED_TABLE(kvrl_sm3_functions, Sm3);
KVRL_DIGEST_FIXED_TABLE(kvrl_ripemd160_functions, Ripemd160);
KVRL_DIGEST_FIXED_TABLE(kvrl_nullmd_functions, Null);
KVRL_DIGEST_FIXED_TABLE(kvrl_md4_functions, Md4);
// As with MD5-SHA1, the wrapped init stands in for the plain one; the table would otherwise start
// MDC2 without passing "pad-type" to its setter.
KVRL_DISPATCH_TABLE(kvrl_mdc2_functions, KVRL_DIGEST_FIXED_ROWS_INIT(Mdc2, mdc2_init),
                    (KVRL_FUNC_DIGEST_SET_CTX_PARAMS, &mdc2_set_ctx_params),
                    (KVRL_FUNC_DIGEST_SETTABLE_CTX_PARAMS, &mdc2_settable));
KVRL_DIGEST_FIXED_TABLE(kvrl_whirlpool_functions, Whirlpool);
