// The RSA settings of a key context: padding, PSS salt length, OAEP and
// MGF1 digests, the OAEP label, and the size, prime count, public exponent
// and PSS restrictions of key generation.  Each checks the context's
// operation and key type, then sends a legacy control (which the
// translation turns into a parameter for a provider context) or applies
// parameters itself.
#include <kovrel/err.h>
#include <kovrel/pkey.h>

#include "internal/err.h"
#include "internal/evp_pkey.h"
#include "internal/evp_pkey_ctrl.h"
#include "internal/mem.h"

#include <climits>

namespace {

using kvrl::pkey_ctrl::not_supported;

constexpr int kOpGen = EVP_PKEY_OP_TYPE_GEN;
constexpr int kOpKeygen = EVP_PKEY_OP_KEYGEN;
constexpr int kOpCrypt = EVP_PKEY_OP_TYPE_CRYPT;
constexpr int kOpSig = EVP_PKEY_OP_TYPE_SIG;
constexpr int kOpSigOrCrypt = EVP_PKEY_OP_TYPE_SIG | EVP_PKEY_OP_TYPE_CRYPT;

bool legacy_rsa(const EVP_PKEY_CTX *ctx) {
    return ctx != nullptr && (ctx->legacy_keytype == EVP_PKEY_RSA || ctx->legacy_keytype == EVP_PKEY_RSA_PSS);
}

int rsa_ctrl(EVP_PKEY_CTX *ctx, int optype, int cmd, int p1, void *p2) {
    if (!legacy_rsa(ctx)) {
        return -1;
    }
    return EVP_PKEY_CTX_ctrl(ctx, -1, optype, cmd, p1, p2);
}

// The common checks of the parameter members: the operation is in the
// mask (else -2, "command not supported", recorded under the member that
// asked), the key type is keytype (6 or 912; -1: either) (else -1, nothing
// raised).
int check(EVP_PKEY_CTX *ctx, int optype, int keytype, const char *func = __builtin_FUNCTION(),
          const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (ctx == nullptr || (ctx->operation & optype) == 0) {
        return not_supported(func, file, line);
    }
    const bool ok = keytype == -1 ? evp_pkey_ctx_has_key_type(ctx, "RSA") || evp_pkey_ctx_has_key_type(ctx, "RSA-PSS")
                                  : evp_pkey_ctx_has_key_type(ctx, evp_pkey_type_id_to_name(keytype));
    return ok ? 1 : -1;
}

int int_set_rsa_md_name(EVP_PKEY_CTX *ctx, int keytype, int optype, const char *mdkey, const char *mdname,
                        const char *propkey, const char *mdprops) {
    if (mdname == nullptr) {
        return not_supported();
    }
    if (const int r = check(ctx, optype, keytype); r != 1) {
        return r;
    }
    KVRL_PARAM params[3] = {KVRL_PARAM_make_utf8_string(mdkey, const_cast<char *>(mdname), 0), KVRL_PARAM_make_end(),
                            KVRL_PARAM_make_end()};
    // Properties mean something only to a provider.
    if (ctx->keymgmt != nullptr && mdprops != nullptr) {
        params[1] = KVRL_PARAM_make_utf8_string(propkey, const_cast<char *>(mdprops), 0);
    }
    return evp_pkey_ctx_apply_settable_params(ctx, params);
}

int int_get_rsa_md_name(EVP_PKEY_CTX *ctx, int keytype, int optype, const char *mdkey, char *name, size_t namesize) {
    if (name == nullptr) {
        return not_supported();
    }
    if (const int r = check(ctx, optype, keytype); r != 1) {
        return r;
    }
    KVRL_PARAM params[] = {KVRL_PARAM_make_utf8_string(mdkey, name, namesize), KVRL_PARAM_make_end()};
    return evp_pkey_ctx_read_gettable_params(ctx, params);
}

template <class Make>
int set_one(EVP_PKEY_CTX *ctx, int optype, int keytype, Make make, const char *func = __builtin_FUNCTION(),
            const char *file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (const int r = check(ctx, optype, keytype, func, file, line); r != 1) {
        return r;
    }
    const KVRL_PARAM params[] = {make(), KVRL_PARAM_make_end()};
    return EVP_PKEY_CTX_apply_params(ctx, params);
}

// The empty label: read, never written.
constexpr unsigned char kEmptyLabel[1] = {0};

}  // namespace

extern "C" {

// The context keeps the number: after a successful control a provider
// context drops the exponent it kept and keeps this one.
int EVP_PKEY_CTX_give_rsa_keygen_pubexp(EVP_PKEY_CTX *ctx, BIGNUM *pubexp) {
    const int r = rsa_ctrl(ctx, kOpKeygen, EVP_PKEY_ALG_CTRL + 4, 0, pubexp);
    if (r > 0 && ctx->keymgmt != nullptr) {
        BN_free(ctx->rsa_pubexp);
        ctx->rsa_pubexp = pubexp;
    }
    return r;
}

int EVP_PKEY_CTX_rsa_control(EVP_PKEY_CTX *ctx, int optype, int cmd, int p1, void *p2) {
    return rsa_ctrl(ctx, optype, cmd, p1, p2);
}

int EVP_PKEY_CTX_choose_rsa_padding(EVP_PKEY_CTX *ctx, int pad_mode) {
    return rsa_ctrl(ctx, -1, EVP_PKEY_ALG_CTRL + 1, pad_mode, nullptr);
}

int EVP_PKEY_CTX_read_rsa_padding(EVP_PKEY_CTX *ctx, int *pad_mode) {
    return rsa_ctrl(ctx, -1, EVP_PKEY_ALG_CTRL + 6, 0, pad_mode);
}

int EVP_PKEY_CTX_choose_rsa_pss_saltlen(EVP_PKEY_CTX *ctx, int saltlen) {
    return rsa_ctrl(ctx, kOpSig, EVP_PKEY_ALG_CTRL + 2, saltlen, nullptr);
}

int EVP_PKEY_CTX_read_rsa_pss_saltlen(EVP_PKEY_CTX *ctx, int *saltlen) {
    return rsa_ctrl(ctx, kOpSig, EVP_PKEY_ALG_CTRL + 7, 0, saltlen);
}

int EVP_PKEY_CTX_choose_rsa_mgf1_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    return rsa_ctrl(ctx, kOpSigOrCrypt, EVP_PKEY_ALG_CTRL + 5, 0, const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_read_rsa_mgf1_md(EVP_PKEY_CTX *ctx, const EVP_MD **md) {
    return rsa_ctrl(ctx, kOpSigOrCrypt, EVP_PKEY_ALG_CTRL + 8, 0, md);
}

int EVP_PKEY_CTX_choose_rsa_oaep_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    if (ctx == nullptr || !evp_pkey_ctx_has_key_type(ctx, "RSA")) {
        return -1;
    }
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, kOpCrypt, EVP_PKEY_ALG_CTRL + 9, 0, const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_read_rsa_oaep_md(EVP_PKEY_CTX *ctx, const EVP_MD **md) {
    if (ctx == nullptr || !evp_pkey_ctx_has_key_type(ctx, "RSA")) {
        return -1;
    }
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, kOpCrypt, EVP_PKEY_ALG_CTRL + 11, 0, md);
}

int EVP_PKEY_CTX_choose_rsa_pss_keygen_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA_PSS, kOpKeygen, EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_choose_rsa_pss_keygen_mgf1_md(EVP_PKEY_CTX *ctx, const EVP_MD *md) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA_PSS, kOpKeygen, EVP_PKEY_ALG_CTRL + 5, 0, const_cast<EVP_MD *>(md));
}

int EVP_PKEY_CTX_copy_rsa_keygen_pubexp(EVP_PKEY_CTX *ctx, BIGNUM *pubexp) {
    // A null context is no provider's: its copy goes to the control, which
    // refuses it.
    if (ctx != nullptr && ctx->keymgmt != nullptr) {
        // The translation copies the number into the parameter.
        return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, kOpKeygen, EVP_PKEY_ALG_CTRL + 4, 0, pubexp);
    }
    BIGNUM *copy = BN_dup(pubexp);
    if (copy == nullptr) {
        return 0;
    }
    const int r = EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, kOpKeygen, EVP_PKEY_ALG_CTRL + 4, 0, copy);
    if (r <= 0) {
        BN_free(copy);
    }
    return r;
}

int EVP_PKEY_CTX_name_rsa_oaep_md(EVP_PKEY_CTX *ctx, const char *mdname, const char *mdprops) {
    return int_set_rsa_md_name(ctx, EVP_PKEY_RSA, kOpCrypt, "digest", mdname, "digest-props", mdprops);
}

int EVP_PKEY_CTX_read_rsa_oaep_md_name(EVP_PKEY_CTX *ctx, char *name, size_t namesize) {
    return int_get_rsa_md_name(ctx, EVP_PKEY_RSA, kOpCrypt, "digest", name, namesize);
}

int EVP_PKEY_CTX_name_rsa_mgf1_md(EVP_PKEY_CTX *ctx, const char *mdname, const char *mdprops) {
    return int_set_rsa_md_name(ctx, -1, kOpSigOrCrypt, "mgf1-digest", mdname, "mgf1-properties", mdprops);
}

int EVP_PKEY_CTX_read_rsa_mgf1_md_name(EVP_PKEY_CTX *ctx, char *name, size_t namesize) {
    return int_get_rsa_md_name(ctx, -1, kOpSigOrCrypt, "mgf1-digest", name, namesize);
}

int EVP_PKEY_CTX_name_rsa_pss_keygen_md(EVP_PKEY_CTX *ctx, const char *mdname, const char *mdprops) {
    return int_set_rsa_md_name(ctx, EVP_PKEY_RSA_PSS, kOpKeygen, "digest", mdname, "properties", mdprops);
}

int EVP_PKEY_CTX_name_rsa_pss_keygen_mgf1_md(EVP_PKEY_CTX *ctx, const char *mdname) {
    return int_set_rsa_md_name(ctx, EVP_PKEY_RSA_PSS, kOpKeygen, "mgf1-digest", mdname, nullptr, nullptr);
}

int EVP_PKEY_CTX_set0_rsa_oaep_label(EVP_PKEY_CTX *ctx, void *label, int llen) {
    if (const int r = check(ctx, kOpCrypt, EVP_PKEY_RSA); r != 1) {
        return r;
    }
    // A negative length, or a length without a buffer, would have the
    // operation copy from nowhere: refused before anything is sent.
    if (llen < 0 || (label == nullptr && llen != 0)) {
        KVRL_RAISE(ERR_LIB_EVP, EVP_R_INVALID_LENGTH);
        return 0;
    }
    // No label at all is the empty one.
    void *data = label != nullptr ? label : const_cast<unsigned char *>(kEmptyLabel);
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_string("oaep-label", data, static_cast<size_t>(llen)),
                           KVRL_PARAM_make_end()};
    const int r = evp_pkey_ctx_apply_settable_params(ctx, params);
    if (r <= 0) {
        return r;
    }
    // The operation holds its own copy: the context owns the label now.
    KVRL_FREE(label);
    return 1;
}

int EVP_PKEY_CTX_get0_rsa_oaep_label(EVP_PKEY_CTX *ctx, unsigned char **label) {
    if (const int r = check(ctx, kOpCrypt, EVP_PKEY_RSA); r != 1) {
        return r;
    }
    void *ptr = nullptr;
    KVRL_PARAM params[] = {KVRL_PARAM_make_octet_ptr("oaep-label", &ptr, 0), KVRL_PARAM_make_end()};
    if (evp_pkey_ctx_read_gettable_params(ctx, params) <= 0 || params[0].return_size > INT_MAX || label == nullptr) {
        return -1;
    }
    *label = static_cast<unsigned char *>(ptr);
    return static_cast<int>(params[0].return_size);
}

int EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(EVP_PKEY_CTX *ctx, int saltlen) {
    return set_one(ctx, kOpGen, EVP_PKEY_RSA_PSS, [&] { return KVRL_PARAM_make_int("saltlen", &saltlen); });
}

int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX *ctx, int bits) {
    size_t value = static_cast<size_t>(bits);
    return set_one(ctx, kOpGen, -1, [&] { return KVRL_PARAM_make_size_t("bits", &value); });
}

int EVP_PKEY_CTX_set_rsa_keygen_primes(EVP_PKEY_CTX *ctx, int primes) {
    size_t value = static_cast<size_t>(primes);
    return set_one(ctx, kOpGen, -1, [&] { return KVRL_PARAM_make_size_t("primes", &value); });
}

}  // extern "C"
