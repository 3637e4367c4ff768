// What the public-key implementations of the built-in providers share:
// the provider context's library context, handing a parameter builder's
// array to an export callback, taking a key over by reference (the
// decoders' hand-over) and the guard of the provider's running state.
//
// Key-management functions follow one contract (selection bits 1 private,
// 2 public, 4 domain parameters, 0x80 other parameters; 0 full and 1 quick
// check); each key type's file says only where it differs.
#pragma once

#include <kovrel/core.h>
#include <kovrel/params.h>
#include <kovrel/pkey.h>

#include "internal/bridge.h"
#include "internal/mem.h"
#include "internal/prov_common.h"
#include "internal/providers.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

struct ECX_KEY;
struct ec_key_st;
struct bignum_st;

// The private key of an X25519 or X448 key from DHKEM input keying
// material (RFC 9180 section 7.1.3, DeriveKeyPair), the kind's key length
// into privout; at least that many bytes of input are needed ("invalid
// input length").  1 or 0.
int kvrl_ecx_dhkem_derive_private(ECX_KEY *ecx, uint8_t *privout, const uint8_t *ikm, size_t ikmlen);

// The private scalar of an EC key on P-256, P-384 or P-521 from DHKEM input
// keying material (RFC 9180 section 7.1.3, DeriveKeyPair) into priv; at
// least Nsk bytes of input are needed ("invalid input length").  1, 0, or
// -2 for a curve that has no DHKEM (no error then).
int kvrl_ec_dhkem_derive_private(ec_key_st *ec, bignum_st *priv, const unsigned char *ikm, size_t ikmlen);

namespace kvrl::pkey {

constexpr int kSelectPrivate = KVRL_KEYMGMT_SELECT_PRIVATE_KEY;
constexpr int kSelectPublic = KVRL_KEYMGMT_SELECT_PUBLIC_KEY;
constexpr int kSelectKeypair = KVRL_KEYMGMT_SELECT_KEYPAIR;
constexpr int kSelectDomain = KVRL_KEYMGMT_SELECT_DOMAIN_PARAMETERS;

// The provider context's library context (null provider context: the
// default one).
inline KVRL_LIB_CTX *libctx_of(const void *provctx) noexcept {
    return provctx != nullptr ? kvrl_prov_ctx_get0_libctx(static_cast<const PROV_CTX *>(provctx)) : nullptr;
}

using ParamBld = Owned<KVRL_PARAM_BLD, KVRL_PARAM_BLD_release>;

// The builder's array handed to an export callback (through the callback
// bridge: the callback may be an application's 68k code), then wiped and
// freed; the callback's answer, or 0 when the array cannot be built (the
// callback is then not called).
inline int export_built(KVRL_PARAM_BLD *bld, KVRL_CALLBACK cb, void *arg) noexcept {
    KVRL_PARAM *params = KVRL_PARAM_BLD_to_param(bld);
    if (params == nullptr) {
        return 0;
    }
    const int ret = call_app(cb, static_cast<const KVRL_PARAM *>(params), arg);
    KVRL_PARAM_wipe_release(params);
    return ret;
}

// The object a decoder hands over by reference: the reference is the
// address of the decoder's variable holding it, which is cleared, so that
// the object now belongs to the caller.  Null for a reference of another
// size than a pointer's.
template <class T>
T *take_reference(const void *reference, size_t reference_size) noexcept {
    if (reference == nullptr || reference_size != sizeof(T *)) {
        return nullptr;
    }
    T *obj = nullptr;
    std::memcpy(&obj, reference, sizeof obj);
    std::memset(const_cast<void *>(reference), 0, sizeof obj);
    return obj;
}

}  // namespace kvrl::pkey
