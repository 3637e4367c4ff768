// The typed setters of DH and X9.42 DH contexts: parameter generation
// (generator, generator index, seed, sizes, type, named groups) and
// derivation (padding and the X9.42 KDF applied to the shared secret).
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_ctrl.h"
#include "internal/mem.h"

#include <climits>

namespace {

using kvrl::pkey_ctrl::strict_set;

// The context is in the operation group and, when it has no key
// management of its own (a legacy context), of DH or X9.42 DH; -2
// "command not supported" (the record names the check routine), -1
// (nothing raised), or 1.  A provider context is left to its provider,
// which refuses what its operation does not list.
int dh_check(EVP_PKEY_CTX *ctx, int group, const char *func) {
    // The operation bits are tested before the key type, so a null context and one set up for
    // another operation both take the -2 route.
    if (ctx == nullptr || (ctx->operation & group) == 0) {
        return kvrl::pkey_ctrl::not_supported(func, __FILE__, __LINE__);
    }
    // A provider context skips the key type test. A legacy one must carry one of the two DH types,
    // and otherwise gets -1 with no record.
    if (ctx->keymgmt == nullptr && ctx->legacy_keytype != EVP_PKEY_DH && ctx->legacy_keytype != EVP_PKEY_DHX) {
        return -1;
    }
    return 1;
}

// Both wrappers pass their own __func__, so the record dh_check raises names the wrapper and not
// the public setter.
int dh_paramgen_check(EVP_PKEY_CTX *ctx) { return dh_check(ctx, EVP_PKEY_OP_TYPE_GEN, __func__); }
int dh_param_derive_check(EVP_PKEY_CTX *ctx) { return dh_check(ctx, EVP_PKEY_OP_DERIVE, __func__); }

// Runs the check, then builds the one-entry parameter list and sets it. make is called after the
// check has passed. The default argument is evaluated at the call site, so func is the name of the
// public setter that called.
template <class Make>
int gen_set(EVP_PKEY_CTX *ctx, Make make, const char *func = __builtin_FUNCTION()) {
    if (const int r = dh_paramgen_check(ctx); r != 1) {
        return r;
    }
    // The parameter holds the address of a local in the calling setter. That is sound because
    // strict_set runs before the setter returns.
    KVRL_PARAM params[] = {make(), KVRL_PARAM_make_end()};
    return strict_set(ctx, params, func);
}

}  // namespace

extern "C" {

int EVP_PKEY_CTX_choose_dh_paramgen_generator(EVP_PKEY_CTX *ctx, int g) {
    return gen_set(ctx, [&] { return KVRL_PARAM_make_int("safeprime-generator", &g); });
}

int EVP_PKEY_CTX_choose_dh_paramgen_gindex(EVP_PKEY_CTX *ctx, int gindex) {
    return gen_set(ctx, [&] { return KVRL_PARAM_make_int("gindex", &gindex); });
}

// The cast drops const because the parameter builder takes a writable pointer.
int EVP_PKEY_CTX_put_dh_paramgen_seed(EVP_PKEY_CTX *ctx, const unsigned char *seed, size_t seedlen) {
    return gen_set(ctx,
                   [&] { return KVRL_PARAM_make_octet_string("seed", const_cast<unsigned char *>(seed), seedlen); });
}

int EVP_PKEY_CTX_choose_dh_paramgen_pbits(EVP_PKEY_CTX *ctx, int pbits) {
    // The parameter carries the address of a size_t, so the int is first widened into a local that
    // lives until gen_set is done.
    size_t bits = static_cast<size_t>(pbits);
    return gen_set(ctx, [&] { return KVRL_PARAM_make_size_t("pbits", &bits); });
}

int EVP_PKEY_CTX_choose_dh_paramgen_qbits(EVP_PKEY_CTX *ctx, int qbits) {
    size_t bits = static_cast<size_t>(qbits);
    return gen_set(ctx, [&] { return KVRL_PARAM_make_size_t("qbits", &bits); });
}

// Goes through the control call and not through gen_set. The operation and key type are handed
// over for that call to check, and its result is returned unchanged.
int EVP_PKEY_CTX_choose_dh_paramgen_type(EVP_PKEY_CTX *ctx, int type) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, EVP_PKEY_OP_PARAMGEN, EVP_PKEY_ALG_CTRL + 5, type, nullptr);
}

int EVP_PKEY_CTX_choose_dh_rfc5114(EVP_PKEY_CTX *ctx, int gen) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DHX, EVP_PKEY_OP_PARAMGEN, EVP_PKEY_ALG_CTRL + 3, gen, nullptr);
}

int EVP_PKEY_CTX_choose_dhx_rfc5114(EVP_PKEY_CTX *ctx, int gen) { return EVP_PKEY_CTX_choose_dh_rfc5114(ctx, gen); }

// Passes the whole generation group, where the type and RFC 5114 setters pass parameter generation
// alone.
int EVP_PKEY_CTX_choose_dh_nid(EVP_PKEY_CTX *ctx, int nid) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, EVP_PKEY_OP_TYPE_GEN, EVP_PKEY_ALG_CTRL + 15, nid, nullptr);
}

int EVP_PKEY_CTX_set_dh_pad(EVP_PKEY_CTX *ctx, int pad) {
    // The key type is not examined here, so a legacy derivation context of another type goes on to
    // strict_set and gets its answer there.
    if (ctx == nullptr || (ctx->operation & EVP_PKEY_OP_DERIVE) == 0) {
        return kvrl::pkey_ctrl::not_supported();
    }
    unsigned int value = static_cast<unsigned int>(pad);
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint("pad", &value), KVRL_PARAM_make_end()};
    return strict_set(ctx, params);
}

int EVP_PKEY_CTX_choose_dh_kdf_type(EVP_PKEY_CTX *ctx, int kdf) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DHX, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 6, kdf, nullptr);
}

// Shares its command number with the setter. The value -2 in place of a KDF type is what marks the
// call as a read, so -2 handed to the setter would read too. The type comes back as the return
// value.
int EVP_PKEY_CTX_read_dh_kdf_type(EVP_PKEY_CTX *ctx) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DHX, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 6, -2, nullptr);
}

int EVP_PKEY_CTX_set0_dh_kdf_oid_value(EVP_PKEY_CTX *ctx, ASN1_OBJECT *oid) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DHX, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 13, 0, oid);
}

// Set and read use two separate command numbers here, unlike the KDF type, since the argument is a
// pointer and leaves no spare value to mark a read.
int EVP_PKEY_CTX_read_dh_kdf_oid(EVP_PKEY_CTX *ctx, ASN1_OBJECT **oid) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DHX, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 14, 0, oid);
}

int EVP_PKEY_CTX_choose_dh_kdf_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DHX, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 7, 0, const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_read_dh_kdf_md(EVP_PKEY_CTX *ctx, const EVP_MD **md) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DHX, EVP_PKEY_OP_DERIVE, EVP_PKEY_ALG_CTRL + 8, 0, md);
}

int EVP_PKEY_CTX_set_dh_kdf_outlen(EVP_PKEY_CTX *ctx, int len) {
    if (const int r = dh_param_derive_check(ctx); r != 1) {
        return r;
    }
    // A length of 0 or less is refused with -2, the same value an unsupported command gives, but
    // nothing is raised. A length of 1 is the smallest accepted.
    if (len < 1) {
        return -2;
    }
    size_t outlen = static_cast<size_t>(len);
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("kdf-outlen", &outlen), KVRL_PARAM_make_end()};
    return strict_set(ctx, params);
}

int EVP_PKEY_CTX_get_dh_kdf_outlen(EVP_PKEY_CTX *ctx, int *len) {
    if (const int r = dh_param_derive_check(ctx); r != 1) {
        return r;
    }
    size_t outlen = 0;
    KVRL_PARAM params[] = {KVRL_PARAM_make_size_t("kdf-outlen", &outlen), KVRL_PARAM_make_end()};
    const int r = kvrl::pkey_ctrl::strict_read(ctx, params);
    // The provider reports a size_t and the caller takes an int, so a larger value is refused and
    // not cut down. On any of these failures *len is left untouched.
    if (r != 1 || outlen > INT_MAX || len == nullptr) {
        return -1;
    }
    *len = static_cast<int>(outlen);
    return 1;
}

int EVP_PKEY_CTX_set0_dh_kdf_ukm(EVP_PKEY_CTX *ctx, unsigned char *ukm, int len) {
    // Tested before the cast to size_t, which would turn -1 into the largest possible length.
    if (len < 0) {
        return -1;
    }
    if (const int r = dh_param_derive_check(ctx); r != 1) {
        return r;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("kdf-ukm", ukm, static_cast<size_t>(len)),
                           KVRL_PARAM_make_end()};
    const int r = strict_set(ctx, params);
    // Ownership passes on success alone: after a 1 the caller must not touch ukm again, and after
    // any other result it still has to free it. The buffer must therefore come from the allocator
    // that KVRL_FREE belongs to.
    if (r == 1) {
        KVRL_FREE(ukm);  // the context holds its own copy now
    }
    return r;
}

int EVP_PKEY_CTX_get0_dh_kdf_ukm(EVP_PKEY_CTX *ctx, unsigned char **ukm) {
    if (const int r = dh_param_derive_check(ctx); r != 1) {
        return r;
    }
    void *ptr = nullptr;
    // No buffer is supplied. The parameter carries the address of ptr, so the read yields a
    // pointer and puts the length in return_size.
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_ptr("kdf-ukm", &ptr, 0), KVRL_PARAM_make_end()};
    const int r = kvrl::pkey_ctrl::strict_read(ctx, params);
    if (r != 1 || params[0].return_size > INT_MAX || ukm == nullptr) {
        return -1;
    }
    *ukm = static_cast<unsigned char *>(ptr);
    // Success is the length and not 1: 16 bytes of keying material return 16, and an empty value
    // returns 0. Callers should test for a negative result or for -1 and -2.
    return static_cast<int>(params[0].return_size);
}

}  // extern "C"
