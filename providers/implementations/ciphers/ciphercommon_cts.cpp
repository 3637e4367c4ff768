// CBC with ciphertext stealing for 16-byte block ciphers: the variants CS1,
// CS2 and CS3 of the SP 800-38A addendum over the cipher's CBC routine,
// one update per initialisation, the output as long as the input.
#include "ciphercommon.h"

#include <kovrel/params.h>

#include "internal/err.h"
#include "internal/mem.h"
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

// The cipher's CBC routine over len bytes (a multiple of 16), chaining
// through the context's IV in its direction.
bool cbc(PROV_CIPHER_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    return ctx->hw->cipher(ctx, out, in, len) != 0;
}

// The block cipher's decryption of one block: CBC from a zero IV.
bool raw_decrypt(PROV_CIPHER_CTX *ctx, unsigned char out[16], const unsigned char in[16]) {
    std::memset(ctx->iv, 0, 16);
    return cbc(ctx, out, in, 16);
}

// CS1: the last, partial block stays in place; the final full block is the
// encryption of the partial one, zero-filled, chained from the block before.
size_t cts128_cs1_encrypt(PROV_CIPHER_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    const size_t r = len % 16;
    kvrl::Wiped<unsigned char[16]> last{};
    std::memcpy(last.v, in + len - r, r);
    if (!cbc(ctx, out, in, len - r)) {
        return 0;
    }
    if (r == 0) {
        return len;
    }
    return cbc(ctx, out + len - 16, last.v, 16) ? len : 0;
}

// CS3: as CS1, then the last two blocks swapped, the shorter one last; a
// whole number of blocks is swapped too.
size_t cts128_cs3_encrypt(PROV_CIPHER_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    if (len == 16) {
        return cbc(ctx, out, in, 16) ? 16 : 0;
    }
    const size_t s = len % 16 != 0 ? len % 16 : 16;
    const size_t p = len - s;
    kvrl::Wiped<unsigned char[16]> last{};
    std::memcpy(last.v, in + p, s);
    if (!cbc(ctx, out, in, p)) {
        return 0;
    }
    std::memcpy(out + p, out + p - 16, s);
    return cbc(ctx, out + p - 16, last.v, 16) ? len : 0;
}

// CS2: plain CBC for whole blocks, CS3 otherwise.
size_t cts128_cs2_encrypt(PROV_CIPHER_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    if (len % 16 == 0) {
        return cbc(ctx, out, in, len) ? len : 0;
    }
    return cts128_cs3_encrypt(ctx, in, out, len);
}

// The final pair of a decryption: the full block full and the s stolen
// bytes stolen (read before anything is written, so out may be in).  The
// penultimate ciphertext block is rebuilt from the stolen bytes and the
// tail of the full block's decryption; the IV ends as the full block.
bool cts128_decrypt_pair(PROV_CIPHER_CTX *ctx, const unsigned char *full, const unsigned char *stolen, size_t s,
                         unsigned char *out) {
    unsigned char l[16];
    std::memcpy(l, full, 16);
    kvrl::Wiped<unsigned char[16]> d, y;
    std::memcpy(y.v, stolen, s);
    unsigned char saved[16];
    std::memcpy(saved, ctx->iv, 16);
    if (!raw_decrypt(ctx, d.v, l)) {
        return false;
    }
    std::memcpy(y.v + s, d.v + s, 16 - s);
    for (size_t i = 0; i < s; ++i) {
        out[16 + i] = static_cast<unsigned char>(d.v[i] ^ y.v[i]);
    }
    std::memcpy(ctx->iv, saved, 16);
    if (!cbc(ctx, out, y.v, 16)) {
        return false;
    }
    std::memcpy(ctx->iv, l, 16);
    return true;
}

size_t cts128_cs1_decrypt(PROV_CIPHER_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    const size_t r = len % 16;
    if (r == 0) {
        return cbc(ctx, out, in, len) ? len : 0;
    }
    const size_t q = len - r - 16;
    if (q > 0 && !cbc(ctx, out, in, q)) {
        return 0;
    }
    return cts128_decrypt_pair(ctx, in + q + r, in + q, r, out + q) ? len : 0;
}

size_t cts128_cs3_decrypt(PROV_CIPHER_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    if (len == 16) {
        return cbc(ctx, out, in, 16) ? 16 : 0;
    }
    const size_t s = len % 16 != 0 ? len % 16 : 16;
    const size_t q = len - s - 16;
    if (q > 0 && !cbc(ctx, out, in, q)) {
        return 0;
    }
    return cts128_decrypt_pair(ctx, in + q, in + q + 16, s, out + q) ? len : 0;
}

size_t cts128_cs2_decrypt(PROV_CIPHER_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len) {
    if (len % 16 == 0) {
        return cbc(ctx, out, in, len) ? len : 0;
    }
    return cts128_cs3_decrypt(ctx, in, out, len);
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
    // Without a key the CBC routine has no schedule or block function to
    // run: refused like a second update, rather than called.
    if (ctx->updated || !ctx->key_set) {
        return 0;
    }
    size_t n = 0;
    switch (ctx->cts_mode) {
    case 0:
        n = ctx->encrypting ? cts128_cs1_encrypt(ctx, in, out, inl) : cts128_cs1_decrypt(ctx, in, out, inl);
        break;
    case 1:
        n = ctx->encrypting ? cts128_cs2_encrypt(ctx, in, out, inl) : cts128_cs2_decrypt(ctx, in, out, inl);
        break;
    case 2:
        n = ctx->encrypting ? cts128_cs3_encrypt(ctx, in, out, inl) : cts128_cs3_decrypt(ctx, in, out, inl);
        break;
    default:
        break;
    }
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
    if (!kvrl::params::decode(params, kGetFields, e, "cipher_cts_get_ctx_params_decoder")) {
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
    if (!kvrl::params::decode(params, kSetFields, e, "cipher_cts_set_ctx_params_decoder")) {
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
