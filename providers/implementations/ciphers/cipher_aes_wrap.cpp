// AES key wrap (RFC 3394) and key wrap with padding (RFC 5649), and their
// inverse-cipher forms: one wrap or unwrap per initialisation, over the
// constant-time AES form the block modes take (kvrl::aes::for_modes): the
// KEK and the unwrapped key are secrets.
#include "cipher_aes.h"
#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/err.h"

#include <cstring>

namespace {

namespace c = kvrl::ciphers;

using WrapFn = size_t (*)(const void *key, const unsigned char *iv, unsigned char *out, const unsigned char *in,
                          size_t inlen, block128_f block);

// Context of one wrap or unwrap. base must stay the first member: the generic initialiser is
// handed a pointer to the whole record, and newctx then reads the fields of base it filled in. The
// record comes from a zeroing allocation and is duplicated byte by byte, so it must stay free of
// members that need constructors, and all-zero must keep meaning no key and not used.
struct PROV_AES_WRAP_CTX {
    PROV_CIPHER_CTX base;
    alignas(8) AES_KEY ks;
    // Picked by aes_wrap_init from the direction and the padding; null until the first
    // initialisation.
    WrapFn wrapfn;
    int32_t used;  // the operation of this initialisation has run
};

// The limit is exclusive: 2^31 bytes and more are refused. It also keeps the rounding in
// output_length from overflowing: a padded wrap of 2^31 - 1 bytes needs 2^31 + 8, which even a
// 32-bit size_t holds.
constexpr size_t kMaxInput = size_t{1} << 31;

// keylen stays null when the caller does not pass that entry, which the setter takes as nothing to
// check.
struct SetEntries {
    const KVRL_PARAM *keylen = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER)};
constexpr auto kSettable = kvrl::params::describe(kSetFields);

PROV_AES_WRAP_CTX *as_wrap(void *p) { return static_cast<PROV_AES_WRAP_CTX *>(p); }

// Takes keylen as a confirmation and changes nothing in the context: the value, in bytes, has to
// equal the key length of the variant. For Wrap256 a keylen of 32 succeeds and 16 fails.
int aes_wrap_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_AES_WRAP_CTX *ctx = as_wrap(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "aes_wrap_set_ctx_params_decoder")) {
        return 0;
    }
    if (e.keylen != nullptr) {
        size_t kl = 0;
        if (KVRL_PARAM_get_size_t(e.keylen, &kl) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (kl != ctx->base.key_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
    }
    return 1;
}

const KVRL_PARAM *aes_wrap_settable_ctx_params(void *, void *) { return kSettable.data(); }

// Shared by both directions. A null key keeps the schedule and block function of an earlier call
// and a null iv skips the IV step, so key and IV may arrive in separate calls.
int aes_wrap_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                  const KVRL_PARAM params[], bool enc) {
    PROV_AES_WRAP_CTX *ctx = as_wrap(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // Re-arms the context: the cipher call sets this flag, and a second operation is refused until
    // an initialisation clears it again.
    ctx->used = 0;
    ctx->base.encrypting = enc ? 1 : 0;
    // pad was fixed by newctx from the IV length of the variant; here it selects between the two
    // pairs of wrap routines.
    if (ctx->base.pad) {
        ctx->wrapfn = enc ? CRYPTO_128_wrap_pad : CRYPTO_128_unwrap_pad;
    } else {
        ctx->wrapfn = enc ? CRYPTO_128_wrap : CRYPTO_128_unwrap;
    }
    if (iv != nullptr && kvrl_cipher_generic_initiv(&ctx->base, iv, ivlen) == 0) {
        return 0;
    }
    if (key != nullptr) {
        if (keylen != ctx->base.key_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        // Wrapping normally runs AES forward and unwrapping runs it backward; the inverse variants
        // swap the two. A plain wrap gives true != false, so forward; an inverse wrap gives true
        // != true, so backward; an inverse unwrap gives false != true, so forward.
        const bool forward = enc != (ctx->base.inverse_cipher != 0);
        const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
        // keylen is the variant's 16, 24 or 32: the set-up cannot fail.
        const int bits = static_cast<int>(keylen * 8);
        if (forward) {
            f.set_encrypt_key(key, bits, &ctx->ks);
        } else {
            f.set_decrypt_key(key, bits, &ctx->ks);
        }
        // The block function has to match the schedule just built, so both come from the same form
        // and the same flag.
        ctx->base.block_fn = forward ? f.encrypt : f.decrypt;
        ctx->base.key_schedule = &ctx->ks;
        ctx->base.key_set = 1;
    }
    // The parameters are read last, so a wrong keylen fails the whole call even when the key
    // itself was accepted.
    return aes_wrap_set_ctx_params(vctx, params);
}

int aes_wrap_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]) {
    return aes_wrap_init(vctx, key, keylen, iv, ivlen, params, true);
}

int aes_wrap_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]) {
    return aes_wrap_init(vctx, key, keylen, iv, ivlen, params, false);
}

// The bytes an operation on inl bytes writes (for an unwrap with padding,
// the most it can write).
size_t output_length(const PROV_AES_WRAP_CTX *ctx, size_t inl) {
    // An unwrap drops the 8-byte integrity block: 24 bytes in give 16 out. The caller has already
    // required at least 16 bytes, without which this subtraction could wrap round.
    if (!ctx->base.encrypting) {
        return inl - 8;
    }
    // With padding the input is rounded up to a multiple of 8 before the 8 extra bytes are added:
    // 20 becomes 24 and then 32, and 17 also gives 32. Without padding 24 simply gives 32.
    return ctx->base.pad ? ((inl + 7) & ~size_t{7}) + 8 : inl + 8;
}

// The operation itself, once the room for the input is known.
int aes_wrap_cipher_internal(PROV_AES_WRAP_CTX *ctx, unsigned char *out, size_t *outl, size_t outsize,
                             const unsigned char *in, size_t inl) {
    // The input pointer is required even when the caller only asks for the output size.
    if (in == nullptr) {
        return 0;
    }
    const bool enc = ctx->base.encrypting;
    // An unwrap needs whole 8-byte blocks and at least two of them; an unpadded wrap needs whole
    // blocks; a padded wrap takes any length under the limit. So 20 bytes can be wrapped with
    // padding but not without, and can never be unwrapped.
    if (inl >= kMaxInput || (!enc && (inl < 16 || inl % 8 != 0)) || (enc && !ctx->base.pad && inl % 8 != 0)) {
        return KVRL_PROV_FAIL(PROV_R_INVALID_INPUT_LENGTH);
    }
    const size_t need = output_length(ctx, inl);
    // A null out asks for the size. It is answered before the used and key checks, so it needs no
    // key and does not spend the one operation.
    if (out == nullptr) {
        *outl = need;
        return 1;
    }
    // The whole output is written at once: the capacity must hold it, not
    // only the input's length (a padded wrap writes up to 15 bytes more).
    if (outsize < need) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    if (ctx->used) {
        return KVRL_PROV_FAIL(PROV_R_UPDATE_CALL_OUT_OF_ORDER);
    }
    // key_set is raised in aes_wrap_init after wrapfn and block_fn are chosen, so this check also
    // keeps the call below from going through null pointers.
    if (!ctx->base.key_set) {
        return KVRL_PROV_FAIL(PROV_R_NO_KEY_SET);
    }
    // Set before the routine runs, so a failed operation, such as an unwrap whose integrity check
    // does not hold, also uses up this initialisation.
    ctx->used = 1;
    // Without an IV a null pointer is passed, which leaves the initial value to the wrap routine.
    // The result is the number of bytes written, and 0 stands for failure.
    const size_t r = ctx->wrapfn(&ctx->ks, ctx->base.iv_set ? ctx->base.iv : nullptr, out, in, inl, ctx->base.block_fn);
    if (r == 0) {
        return KVRL_PROV_FAIL(PROV_R_CIPHER_OPERATION_FAILED);
    }
    *outl = r;
    return 1;
}

int aes_wrap_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    PROV_AES_WRAP_CTX *ctx = as_wrap(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // Empty input succeeds with no output and leaves used as it was, so the real operation can
    // still follow.
    if (inl == 0) {
        *outl = 0;
        return 1;
    }
    // This lower bound holds in both directions; the exact need, which for a wrap is larger, is
    // checked in the internal function.
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    return aes_wrap_cipher_internal(ctx, out, outl, outsize, in, inl);
}

// Nothing is held back between calls, since the update call writes the complete result, so there
// is nothing left to flush.
int aes_wrap_final(void *, unsigned char *, size_t *outl, size_t) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    *outl = 0;
    return 1;
}

void aes_wrap_freectx(void *vctx) {
    if (vctx != nullptr) {
        // The generic reset works on base and must come before the record is released. The size
        // given to the clearing free covers the whole record, and with it the expanded key.
        kvrl_cipher_generic_reset_ctx(&as_wrap(vctx)->base);
        KVRL_CLEAR_FREE(vctx, sizeof(PROV_AES_WRAP_CTX));
    }
}

void *aes_wrap_dupctx(void *vctx) {
    if (kvrl_prov_is_running() == 0 || vctx == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_AES_WRAP_CTX *>(KVRL_MALLOC(sizeof(PROV_AES_WRAP_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    // The copy takes over used as well: a duplicate of a context that has run its operation needs
    // a new initialisation too.
    std::memcpy(dst, vctx, sizeof *dst);
    // After the byte copy this pointer still aims into the source. It is moved to the copy's own
    // schedule, or it would dangle once the source is freed; null stays null for a context without
    // a key.
    if (dst->base.key_schedule != nullptr) {
        dst->base.key_schedule = &dst->ks;
    }
    if (kvrl_cipher_generic_dup_tlsmac(&dst->base, &as_wrap(vctx)->base) == 0) {
        // The copy already holds the expanded key, hence the clearing free on this path too.
        KVRL_CLEAR_FREE(dst, sizeof *dst);
        return nullptr;
    }
    return dst;
}

// One variant: Kbits is the KEK size, Ivbits is 64 for plain wrap and 32 for wrap with padding,
// and Inverse swaps the AES direction. The same constants go to newctx and get_params, so what is
// reported matches the contexts made.
template <size_t Kbits, size_t Ivbits, bool Inverse>
struct Wrap {
    static constexpr uint64_t kFlags = c::kCustomIv | (Inverse ? uint64_t{c::kInverseCipher} : uint64_t{0});
    static void *aes_wrap_newctx(void *) {
        if (kvrl_prov_is_running() == 0) {
            return nullptr;
        }
        auto *ctx = static_cast<PROV_AES_WRAP_CTX *>(KVRL_ZALLOC(sizeof(PROV_AES_WRAP_CTX)));
        if (ctx != nullptr) {
            kvrl_cipher_generic_initkey(ctx, Kbits, 64, Ivbits, c::kWrap, kFlags, nullptr, nullptr);
            // The IV length tells the two schemes apart: 32 bits are 4 bytes and turn padding on,
            // 64 bits are 8 bytes and leave it off.
            ctx->base.pad = ctx->base.iv_len == 4 ? 1 : 0;
        }
        return ctx;
    }
    static constexpr auto newctx = aes_wrap_newctx;
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, c::kWrap, kFlags, Kbits, 64, Ivbits);
    }
};

using Wrap256 = Wrap<256, 64, false>;
using Wrap192 = Wrap<192, 64, false>;
using Wrap128 = Wrap<128, 64, false>;
using Wrap256Pad = Wrap<256, 32, false>;
using Wrap192Pad = Wrap<192, 32, false>;
using Wrap128Pad = Wrap<128, 32, false>;
using Wrap256Inv = Wrap<256, 64, true>;
using Wrap192Inv = Wrap<192, 64, true>;
using Wrap128Inv = Wrap<128, 64, true>;
using Wrap256PadInv = Wrap<256, 32, true>;
using Wrap192PadInv = Wrap<192, 32, true>;
using Wrap128PadInv = Wrap<128, 32, true>;

// The table of a wrap W: one operation per initialisation through update,
// no one-shot entry.
constexpr c::Entries kWrapEntries = {.einit = aes_wrap_einit,
                                     .dinit = aes_wrap_dinit,
                                     .update = aes_wrap_cipher,
                                     .final = aes_wrap_final,
                                     .freectx = aes_wrap_freectx,
                                     .dupctx = aes_wrap_dupctx,
                                     .get_ctx_params = kvrl_cipher_generic_get_ctx_params,
                                     .set_ctx_params = aes_wrap_set_ctx_params,
                                     .gettable_ctx_params = kvrl_cipher_generic_gettable_ctx_params,
                                     .settable_ctx_params = aes_wrap_settable_ctx_params};
// kWrapEntries leaves out newctx and get_params, the two functions that depend on the variant; W
// carries them.
template <class W>
constexpr c::Entries kWrap = c::algorithm<W>(kWrapEntries);

}  // namespace

// clang-format off
extern "C" {
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256wrap_functions, kWrap<Wrap256>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192wrap_functions, kWrap<Wrap192>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128wrap_functions, kWrap<Wrap128>);
// These differ from the three above in the 32-bit IV alone, which makes newctx turn padding on.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256wrappad_functions, kWrap<Wrap256Pad>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192wrappad_functions, kWrap<Wrap192Pad>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128wrappad_functions, kWrap<Wrap128Pad>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256wrapinv_functions, kWrap<Wrap256Inv>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192wrapinv_functions, kWrap<Wrap192Inv>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128wrapinv_functions, kWrap<Wrap128Inv>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256wrappadinv_functions, kWrap<Wrap256PadInv>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192wrappadinv_functions, kWrap<Wrap192PadInv>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128wrappadinv_functions, kWrap<Wrap128PadInv>);
}
// clang-format on
