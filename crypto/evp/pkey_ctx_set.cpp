// The typed setters of key contexts: one parameter on the operation's
// provider context or, while the operation has none, its legacy control;
// the group name of a generation; and the one-call key generation.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp.h"
#include "internal/evp_pkey.h"
#include "internal/mem.h"
#include "internal/strings.h"

#include <cstdarg>
#include <cstring>

namespace {

// The context's operation is of the group; else "command not supported".
bool in_group(const EVP_PKEY_CTX *ctx, int group) {
    // group is a bit mask, either a whole group of operations or a single one. Callers turn the
    // false answer into -2.
    if (ctx == nullptr || (ctx->operation & group) == 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_COMMAND_NOT_SUPPORTED);
        return false;
    }
    return true;
}

// Whether the operation has no provider context yet: then the legacy
// control serves (for a generation: no generation context).
bool use_control(const EVP_PKEY_CTX *ctx) {
    // Setters evaluate this as an argument, before their group check has seen the context.
    // Answering false lets a null context reach in_group, which raises the error.
    if (ctx == nullptr) {
        return false;
    }
    return evp_pkey_ctx_is_gen(ctx) ? ctx->genctx == nullptr : ctx->algctx == nullptr;
}

// Shared body of the byte-string setters: the group check first, then either the numeric control
// or one named parameter. Both carry the same bytes, so a setter supplies a parameter name and a
// command for the same value.
int evp_pkey_ctx_set1_octet_string(EVP_PKEY_CTX *ctx, int use_ctrl, const char *key, int optype, int cmd,
                                   const unsigned char *data, int len) {
    if (!in_group(ctx, optype)) {
        return -2;
    }
    if (use_ctrl) {
        return EVP_PKEY_CTX_ctrl(ctx, -1, optype, cmd, len, const_cast<unsigned char *>(data));
    }
    // Without this check the cast below would turn -1 into the largest size_t. The control route
    // passes the int on as it is.
    if (len < 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_LENGTH);
        return 0;
    }
    KVRL_PARAM params[] = {
        KVRL_PARAM_make_octet_string(key, const_cast<unsigned char *>(data), static_cast<size_t>(len)),
        KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

// The two routes carry the digest differently: the control takes the EVP_MD pointer, the parameter
// takes its name.
int evp_pkey_ctx_set_md(EVP_PKEY_CTX *ctx, const EVP_MD *md, int use_ctrl, const char *key, int optype, int cmd) {
    if (!in_group(ctx, optype)) {
        return -2;
    }
    if (use_ctrl) {
        return EVP_PKEY_CTX_ctrl(ctx, -1, optype, cmd, 0, const_cast<EVP_MD *>(md));
    }
    const char *name = md != nullptr ? EVP_MD_get0_name(md) : "";
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string(key, const_cast<char *>(name), 0), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

int evp_pkey_ctx_set_uint64(EVP_PKEY_CTX *ctx, const char *key, int optype, int cmd, uint64_t value) {
    if (!in_group(ctx, optype)) {
        return -2;
    }
    // Both routes point at this function's own copy of the value, which lives until the call
    // returns.
    if (use_control(ctx)) {
        return EVP_PKEY_CTX_ctrl_with_uint64(ctx, -1, optype, cmd, value);
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_uint64(key, &value), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

}  // namespace

// Appends to the "info" value instead of replacing it: the current value is read from the
// provider, joined with the new bytes and written back whole. With 4 bytes held and 3 added, the
// provider is given 7.
int evp_pkey_ctx_add1_octet_string(EVP_PKEY_CTX *ctx, const unsigned char *info, int len) {
    if (!in_group(ctx, EVP_PKEY_OP_TYPE_DERIVE)) {
        return -2;
    }
    // On the control route only the new piece is sent; no joining happens here.
    if (use_control(ctx)) {
        return EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_HKDF_INFO, len,
                                 const_cast<unsigned char *>(info));
    }
    if (len < 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_LENGTH);
        return 0;
    }
    // Nothing to append is a success, and the provider's value is left untouched. The check
    // follows the negative one, so len is positive from here on.
    if (len == 0) {
        return 1;
    }
    // Appending needs the current value, so the provider has to list "info" as readable.
    const KVRL_PARAM *gettable = EVP_PKEY_CTX_list_gettable_params(ctx);
    if (gettable == nullptr || KVRL_PARAM_find_const(gettable, "info") == nullptr) {
        // The provider cannot say what it holds: the value replaces it.
        KVRL_PARAM params[] = {
            KVRL_PARAM_make_octet_string("info", const_cast<unsigned char *>(info), static_cast<size_t>(len)),
            KVRL_PARAM_make_end()};
        return EVP_PKEY_CTX_apply_params(ctx, params);
    }
    // A null buffer asks only for the size, which comes back in return_size and sets the
    // allocation below.
    KVRL_PARAM query[] = {KVRL_PARAM_make_octet_string("info", nullptr, 0), KVRL_PARAM_make_end()};
    if (!EVP_PKEY_CTX_get_params(ctx, query) || !KVRL_PARAM_was_set(&query[0])) {
        return 0;
    }
    const size_t old_len = query[0].return_size;
    const size_t total = old_len + static_cast<size_t>(len);
    auto *buf = static_cast<unsigned char *>(KVRL_MALLOC(total));
    if (buf == nullptr) {
        return 0;
    }
    int r = 1;
    // With nothing held yet the second read is skipped and r stays 1, so the new bytes are written
    // alone.
    if (old_len != 0) {
        KVRL_PARAM read[] = {KVRL_PARAM_make_octet_string("info", buf, old_len), KVRL_PARAM_make_end()};
        r = EVP_PKEY_CTX_get_params(ctx, read) > 0 ? 1 : 0;
    }
    // A failed read must not reach the write, or the provider would be given a buffer whose first
    // old_len bytes were never filled.
    if (r) {
        std::memcpy(buf + old_len, info, static_cast<size_t>(len));
        KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("info", buf, total), KVRL_PARAM_make_end()};
        r = EVP_PKEY_CTX_apply_params(ctx, params);
    }
    // Passing the full size lets the joined value be wiped before the memory goes back, whether or
    // not the write succeeded.
    KVRL_CLEAR_FREE(buf, total);
    return r;
}

// Creates a context for the named type, starts key generation, applies at most one parameter and
// generates. bits counts only for RSA and group only for EC; other types generate with an empty
// parameter list.
EVP_PKEY *kvrl_pkey_q_keygen(KVRL_LIB_CTX *libctx, const char *propq, const char *type, size_t bits,
                             const char *group) {
    if (type == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return nullptr;
    }
    // Both entries start as end markers, so filling the first leaves the list terminated, and
    // leaving it alone gives an empty list.
    KVRL_PARAM params[2] = {KVRL_PARAM_make_end(), KVRL_PARAM_make_end()};
    // Letter case does not matter, so "rsa" takes this branch as well.
    if (KOVREL_str_compare_nocase(type, "RSA") == 0) {
        params[0] = KVRL_PARAM_make_size_t(KVRL_PKEY_PARAM_BITS, &bits);
    } else if (KOVREL_str_compare_nocase(type, "EC") == 0) {
        // A missing curve name is refused here, before a context is created.
        if (group == nullptr) {
            KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
            return nullptr;
        }
        params[0] = KVRL_PARAM_make_utf8_string(KVRL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(group), 0);
    }
    EVP_PKEY *pkey = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_for_name(libctx, type, propq);
    // The order matters: parameters need an operation, and without the initialization
    // EVP_PKEY_CTX_apply_params would answer 0. Any step that stops the chain leaves pkey null.
    if (ctx != nullptr && EVP_PKEY_init_keygen(ctx) > 0 && EVP_PKEY_CTX_apply_params(ctx, params) != 0 &&
        EVP_PKEY_generate(ctx, &pkey) <= 0) {
        pkey = nullptr;
    }
    // Reached with a null context too when creation failed, which the release accepts.
    EVP_PKEY_CTX_release(ctx);
    return pkey;
}

extern "C" {

int EVP_PKEY_CTX_choose_signature_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    return evp_pkey_ctx_set_md(ctx, md, use_control(ctx), "digest", EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_MD);
}

// On the provider route, reads the digest name from the operation and resolves it to an EVP_MD; on
// the control route, passes md through for the control to fill.
int EVP_PKEY_CTX_get_signature_md(EVP_PKEY_CTX *ctx, const EVP_MD **md) {
    if (!in_group(ctx, EVP_PKEY_OP_TYPE_SIG)) {
        return -2;
    }
    if (use_control(ctx)) {
        return EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_SIG, EVP_PKEY_CTRL_GET_MD, 0, static_cast<void *>(md));
    }
    if (md == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, ERR_R_PASSED_NULL_PARAMETER);
        return 0;
    }
    char name[EVP_PKEY_MAX_DIGEST_NAME] = {};
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("digest", name, sizeof name), KVRL_PARAM_make_end()};
    const int r = EVP_PKEY_CTX_get_params(ctx, params);
    // The provider's own zero or negative answer is passed back, so the caller can tell it from a
    // wrong operation, which gives -2.
    if (r <= 0) {
        return r;
    }
    // The lookup uses the context's library context, so the name is resolved where the operation
    // itself lives. *md is written only once a digest has been found.
    const EVP_MD *found = evp_get_digestbyname_ex(ctx->libctx, name);
    if (found == nullptr) {
        return 0;
    }
    *md = found;
    return 1;
}

int EVP_PKEY_CTX_put_mac_key(EVP_PKEY_CTX *ctx, const unsigned char *key, int keylen) {
    // The mask is the single key generation operation, not the whole generation group, so a
    // context set up for something else gets -2.
    return evp_pkey_ctx_set1_octet_string(ctx, use_control(ctx), KVRL_PKEY_PARAM_PRIV_KEY, EVP_PKEY_OP_KEYGEN,
                                          EVP_PKEY_CTRL_SET_MAC_KEY, key, keylen);
}

int EVP_PKEY_CTX_choose_tls1_prf_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    return evp_pkey_ctx_set_md(ctx, md, use_control(ctx), "digest", EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_TLS_MD);
}

int EVP_PKEY_CTX_put_tls1_prf_secret(EVP_PKEY_CTX *ctx, const unsigned char *sec, int seclen) {
    // The length is explicit, so the secret may contain zero bytes.
    return evp_pkey_ctx_set1_octet_string(ctx, use_control(ctx), "secret", EVP_PKEY_OP_TYPE_DERIVE,
                                          EVP_PKEY_CTRL_TLS_SECRET, sec, seclen);
}

int EVP_PKEY_CTX_put_tls1_prf_seed(EVP_PKEY_CTX *ctx, const unsigned char *seed, int seedlen) {
    return evp_pkey_ctx_set1_octet_string(ctx, use_control(ctx), "seed", EVP_PKEY_OP_TYPE_DERIVE,
                                          EVP_PKEY_CTRL_TLS_SEED, seed, seedlen);
}

int EVP_PKEY_CTX_choose_hkdf_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    return evp_pkey_ctx_set_md(ctx, md, use_control(ctx), "digest", EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_HKDF_MD);
}

int EVP_PKEY_CTX_put_hkdf_salt(EVP_PKEY_CTX *ctx, const unsigned char *salt, int saltlen) {
    // HKDF and scrypt share the parameter name "salt" but have different control commands, so the
    // two setters are not interchangeable on the control route.
    return evp_pkey_ctx_set1_octet_string(ctx, use_control(ctx), "salt", EVP_PKEY_OP_TYPE_DERIVE,
                                          EVP_PKEY_CTRL_HKDF_SALT, salt, saltlen);
}

int EVP_PKEY_CTX_put_hkdf_key(EVP_PKEY_CTX *ctx, const unsigned char *key, int keylen) {
    return evp_pkey_ctx_set1_octet_string(ctx, use_control(ctx), "key", EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_HKDF_KEY,
                                          key, keylen);
}

int EVP_PKEY_CTX_set_hkdf_mode(EVP_PKEY_CTX *ctx, int mode) {
    if (!in_group(ctx, EVP_PKEY_OP_TYPE_DERIVE)) {
        return -2;
    }
    if (use_control(ctx)) {
        // The control carries the mode in p1 and needs no pointer; the parameter route below
        // carries the address of the int.
        return EVP_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_HKDF_MODE, mode, nullptr);
    }
    if (mode < 0) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_VALUE);
        return 0;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_int("mode", &mode), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

int EVP_PKEY_CTX_put_pbe_pass(EVP_PKEY_CTX *ctx, const char *pass, int passlen) {
    // The password is treated as bytes of the given length. On the parameter route a negative
    // length is refused rather than taken as a request to measure the text.
    return evp_pkey_ctx_set1_octet_string(ctx, use_control(ctx), "pass", EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_PASS,
                                          reinterpret_cast<const unsigned char *>(pass), passlen);
}

int EVP_PKEY_CTX_put_scrypt_salt(EVP_PKEY_CTX *ctx, const unsigned char *salt, int saltlen) {
    return evp_pkey_ctx_set1_octet_string(ctx, use_control(ctx), "salt", EVP_PKEY_OP_TYPE_DERIVE,
                                          EVP_PKEY_CTRL_SCRYPT_SALT, salt, saltlen);
}

int EVP_PKEY_CTX_choose_scrypt_n(EVP_PKEY_CTX *ctx, uint64_t n) {
    // The cost values of scrypt are sent one at a time and not checked against each other here.
    return evp_pkey_ctx_set_uint64(ctx, "n", EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_SCRYPT_N, n);
}

int EVP_PKEY_CTX_choose_scrypt_r(EVP_PKEY_CTX *ctx, uint64_t r) {
    return evp_pkey_ctx_set_uint64(ctx, "r", EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_SCRYPT_R, r);
}

int EVP_PKEY_CTX_choose_scrypt_p(EVP_PKEY_CTX *ctx, uint64_t p) {
    return evp_pkey_ctx_set_uint64(ctx, "p", EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_SCRYPT_P, p);
}

int EVP_PKEY_CTX_choose_scrypt_maxmem_bytes(EVP_PKEY_CTX *ctx, uint64_t maxmem_bytes) {
    return evp_pkey_ctx_set_uint64(ctx, "maxmem_bytes", EVP_PKEY_OP_TYPE_DERIVE, EVP_PKEY_CTRL_SCRYPT_MAXMEM_BYTES,
                                   maxmem_bytes);
}

int EVP_PKEY_CTX_set_kem_op(EVP_PKEY_CTX *ctx, const char *op) {
    // A null operation name is checked before the group, so it gives 0 even when the context is
    // not set up for a KEM.
    if (ctx == nullptr || op == nullptr) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_VALUE);
        return 0;
    }
    if (!in_group(ctx, EVP_PKEY_OP_TYPE_KEM)) {
        return -2;
    }
    // No direct control is tried for this setting; EVP_PKEY_CTX_apply_params chooses the route
    // from the state.
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string("operation", const_cast<char *>(op), 0), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

int EVP_PKEY_CTX_put_distinguishing_id(EVP_PKEY_CTX *ctx, const void *id, int len) {
    // With -1 for key type and operation, the identifier can be given before initialization: the
    // cache keeps it for the later signature setup. A negative length is refused with 0.
    return EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_SET1_ID, len, const_cast<void *>(id));
}

int EVP_PKEY_CTX_read_distinguishing_id(EVP_PKEY_CTX *ctx, void *id) {
    // Reading is not a cached command, so unlike the setter it needs an operation in progress and
    // gives -1 without one.
    return EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_GET1_ID, 0, id);
}

int EVP_PKEY_CTX_read_distinguishing_id_len(EVP_PKEY_CTX *ctx, size_t *id_len) {
    return EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_CTRL_GET1_ID_LEN, 0, id_len);
}

int EVP_PKEY_CTX_set_group_name(EVP_PKEY_CTX *ctx, const char *name) {
    if (!in_group(ctx, EVP_PKEY_OP_TYPE_GEN)) {
        return -2;
    }
    // A wrong operation gives -2 and a missing name -1, so the two cases can be told apart.
    if (name == nullptr) {
        return -1;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string(KVRL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(name), 0),
                           KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

int EVP_PKEY_CTX_get_group_name(EVP_PKEY_CTX *ctx, char *name, size_t namelen) {
    if (!in_group(ctx, EVP_PKEY_OP_TYPE_GEN)) {
        return -2;
    }
    if (name == nullptr) {
        return -1;
    }
    // namelen is the size of the caller's buffer and bounds what may be written to it.
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string(KVRL_PKEY_PARAM_GROUP_NAME, name, namelen),
                           KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_get_params(ctx, params) ? 1 : -1;
}

// Reads at most one extra argument, chosen by the type: a size_t for RSA, a text for EC, none for
// others. A null type reads nothing and is refused in kvrl_pkey_q_keygen.
EVP_PKEY *EVP_PKEY_Q_vkeygen(KVRL_LIB_CTX *libctx, const char *propq, const char *type, va_list args) {
    size_t bits = 0;
    const char *group = nullptr;
    if (type != nullptr && KOVREL_str_compare_nocase(type, "RSA") == 0) {
        // The argument must really be a size_t: a plain 2048 is an int and would have to be cast
        // by the caller, since variable arguments are not converted to the type read here.
        bits = va_arg(args, size_t);
    } else if (type != nullptr && KOVREL_str_compare_nocase(type, "EC") == 0) {
        group = va_arg(args, const char *);
    }
    return kvrl_pkey_q_keygen(libctx, propq, type, bits, group);
}

EVP_PKEY *EVP_PKEY_Q_vkeygen_varargs(KVRL_LIB_CTX *libctx, const char *propq, const char *type, ...) {
    va_list ap;
    // The list is started and ended here, while the callee only reads from it, so every va_start
    // has its va_end.
    va_start(ap, type);
    EVP_PKEY *pkey = EVP_PKEY_Q_vkeygen(libctx, propq, type, ap);
    va_end(ap);
    return pkey;
}

}  // extern "C"
