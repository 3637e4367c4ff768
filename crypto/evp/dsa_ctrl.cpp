// The typed setters of DSA parameter generation: digest, type, generator
// index, seed and sizes.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_ctrl.h"

namespace {

// A generation context of a DSA key; -2 "command not supported", -1
// (nothing raised) or 1.
int dsa_paramgen_check(EVP_PKEY_CTX *ctx) {
    // The null test comes first, so ctx is never dereferenced when null; a null context and a
    // context of another operation give the same answer.
    if (ctx == nullptr || !evp_pkey_ctx_is_gen(ctx)) {
        return kvrl::pkey_ctrl::not_supported();
    }
    // A generation context of another key type ends here with -1, which lets a caller tell a wrong
    // key from a wrong operation (-2).
    return ctx->legacy_keytype == EVP_PKEY_DSA ? 1 : -1;
}

int set_one(EVP_PKEY_CTX *ctx, const KVRL_PARAM &param) {
    if (const int r = dsa_paramgen_check(ctx); r != 1) {
        return r;
    }
    // param is copied, but it still points at the caller's value, which must stay alive until this
    // call returns.
    const KVRL_PARAM params[] = {param, KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

}  // namespace

extern "C" {

int EVP_PKEY_CTX_choose_dsa_paramgen_digest(EVP_PKEY_CTX *ctx, const char *md_name, const char *md_properties) {
    if (const int r = dsa_paramgen_check(ctx); r != 1) {
        return r;
    }
    // Both spare slots start as end markers: without properties the list stops after the digest,
    // and with them slot 1 is overwritten and slot 2 still ends it.
    KVRL_PARAM params[3] = {KVRL_PARAM_make_utf8_string("digest", const_cast<char *>(md_name), 0),
                            KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
    if (md_properties != nullptr) {
        params[1] = KVRL_PARAM_make_utf8_string("properties", const_cast<char *>(md_properties), 0);
    }
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

int EVP_PKEY_CTX_choose_dsa_paramgen_type(EVP_PKEY_CTX *ctx, const char *name) {
    return set_one(ctx, KVRL_PARAM_make_utf8_string("type", const_cast<char *>(name), 0));
}

int EVP_PKEY_CTX_choose_dsa_paramgen_gindex(EVP_PKEY_CTX *ctx, int gindex) {
    return set_one(ctx, KVRL_PARAM_make_int("gindex", &gindex));
}

int EVP_PKEY_CTX_put_dsa_paramgen_seed(EVP_PKEY_CTX *ctx, const unsigned char *seed, size_t seedlen) {
    return set_one(ctx, KVRL_PARAM_make_octet_string("seed", const_cast<unsigned char *>(seed), seedlen));
}

int EVP_PKEY_CTX_choose_dsa_paramgen_pbits(EVP_PKEY_CTX *ctx, int nbits) {
    // The parameter is built over a size_t, so the int is converted into a local that outlives
    // set_one.
    size_t bits = static_cast<size_t>(nbits);
    return set_one(ctx, KVRL_PARAM_make_size_t("pbits", &bits));
}

int EVP_PKEY_CTX_choose_dsa_paramgen_qbits(EVP_PKEY_CTX *ctx, int qbits) {
    size_t bits = static_cast<size_t>(qbits);
    return set_one(ctx, KVRL_PARAM_make_size_t("qbits", &bits));
}

int EVP_PKEY_CTX_choose_dsa_paramgen_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    // This one takes a digest object instead of a name and goes through the numbered control, so
    // dsa_paramgen_check does not run; key type and operation are passed as arguments instead.
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DSA, EVP_PKEY_OP_PARAMGEN, EVP_PKEY_ALG_CTRL + 3, 0,
                             const_cast<EVP_MD *>(md));
}

}  // extern "C"
