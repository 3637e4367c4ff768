// CBC with ciphertext stealing for 16-byte block ciphers: the variants CS1,
// CS2 and CS3 of the SP 800-38A addendum over the modes' stealing cores,
// one update per initialisation, the output as long as the input.
#include "ciphercommon.h"

#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/providers.h"

#include <strings.h>

#include <cstring>

namespace {

using kvrl::params::locate;

struct CtsName {
    uint32_t id;
    const char *name;
};
constexpr CtsName kCtsNames[] = {{0, "CS1"}, {1, "CS2"}, {2, "CS3"}};

// The context parameters: the generic engine's for the lengths and IVs,
// the stealing variant of its own.
struct GetEntries {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *iv = nullptr, *updated_iv = nullptr, *cts_mode = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::iv>("iv", KVRL_PARAM_OCTETS),
    locate<&GetEntries::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
    locate<&GetEntries::cts_mode>("cts_mode", KVRL_PARAM_UTF8_TEXT),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

struct SetEntries {
    const KVRL_PARAM *cts_mode = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    locate<&SetEntries::cts_mode>("cts_mode", KVRL_PARAM_UTF8_TEXT)};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

PROV_CIPHER_CTX *as_ctx(void *p) { return static_cast<PROV_CIPHER_CTX *>(p); }

// One block of plain CBC: every variant's form for exactly 16 bytes.
size_t one_block(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in) {
    return ctx->hw->cipher(ctx, out, in, 16) != 0 ? 16 : 0;
}

size_t cts_run(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    if (len == 16) {
        return one_block(ctx, out, in);
    }
    const bool enc = ctx->encrypting;
    switch (ctx->cts_mode) {
    case 0:
        return enc ? CRYPTO_nistcts128_encrypt_block(in, out, len, ctx->key_schedule, ctx->iv, ctx->block_fn)
                   : CRYPTO_nistcts128_decrypt_block(in, out, len, ctx->key_schedule, ctx->iv, ctx->block_fn);
    case 1:
        if (len % 16 == 0) {
            return ctx->hw->cipher(ctx, out, in, len) != 0 ? len : 0;
        }
        [[fallthrough]];
    case 2:
        return enc ? CRYPTO_cts128_encrypt_block(in, out, len, ctx->key_schedule, ctx->iv, ctx->block_fn)
                   : CRYPTO_cts128_decrypt_block(in, out, len, ctx->key_schedule, ctx->iv, ctx->block_fn);
    default:
        return 0;
    }
}

}  // namespace

extern "C" {

int kvrl_cipher_cbc_cts_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                               size_t inl) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    if (inl < 16 || outsize < inl) {
        return 0;
    }
    if (out == nullptr) {
        *outl = inl;
        return 1;
    }
    if (ctx->updated || !ctx->key_set) {
        return 0;
    }
    const size_t n = cts_run(ctx, out, in, inl);
    if (n == 0) {
        return 0;
    }
    ctx->updated = 1;
    *outl = n;
    return 1;
}

int kvrl_cipher_cbc_cts_final(void *, unsigned char *, size_t *outl, size_t) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    *outl = 0;
    return 1;
}

int kvrl_cipher_cbc_cts_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e)) {
        return 0;
    }
    // The generic engine answers the lengths and IVs: only those entries
    // reach it, so that it answers none of its own that this mode lacks.
    KVRL_PARAM *const generic[] = {e.keylen, e.ivlen, e.iv, e.updated_iv};
    KVRL_PARAM common[std::size(generic) + 1];
    size_t n = 0;
    for (KVRL_PARAM *p : generic) {
        if (p != nullptr) {
            common[n++] = *p;
        }
    }
    common[n] = {nullptr, 0, nullptr, 0, 0};
    if (n > 0) {
        const int r = kvrl_cipher_generic_get_ctx_params(ctx, common);
        // The answers go back to the caller's entries.
        for (size_t j = 0; KVRL_PARAM * p : generic) {
            if (p != nullptr) {
                p->return_size = common[j++].return_size;
            }
        }
        if (r == 0) {
            return 0;
        }
    }
    if (e.cts_mode != nullptr) {
        const char *name = nullptr;
        for (const CtsName &c : kCtsNames) {
            if (c.id == ctx->cts_mode) {
                name = c.name;
            }
        }
        if (name == nullptr || KVRL_PARAM_set_utf8_string(e.cts_mode, name) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
            return 0;
        }
    }
    return 1;
}

int kvrl_cipher_cbc_cts_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e)) {
        return 0;
    }
    if (const KVRL_PARAM *p = e.cts_mode; p != nullptr) {
        if (p->data_type == KVRL_PARAM_UTF8_TEXT && p->data != nullptr) {
            const char *text = static_cast<const char *>(p->data);
            const size_t len = strnlen(text, p->data_size);
            for (const CtsName &c : kCtsNames) {
                if (len == std::strlen(c.name) && strncasecmp(text, c.name, len) == 0) {
                    ctx->cts_mode = c.id;
                    return 1;
                }
            }
        }
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return 0;
    }
    return 1;
}

const KVRL_PARAM *kvrl_cipher_cbc_cts_gettable_ctx_params(void *, void *) { return kGettable.data(); }
const KVRL_PARAM *kvrl_cipher_cbc_cts_settable_ctx_params(void *, void *) { return kSettable.data(); }

}  // extern "C"
