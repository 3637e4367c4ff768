// AES in ECB, CBC, OFB, CFB, CFB1, CFB8 and CTR over the generic engine.
#include "cipher_aes.h"

#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/aes.h"
#include "internal/cpu.h"
#include "internal/err.h"

namespace {

using kvrl::ciphers::Constants;
using kvrl::ciphers::Generic;
namespace c = kvrl::ciphers;

// The key schedule into the record's AES schedule, then the context's
// routines: the block function, and the bulk routine of the context's
// mode (CBC's in CBC mode, CTR's in CTR mode, ECB's in ECB mode; none in
// the other modes).  No AES form has an ECB routine: its callers pass none.
int kvrl_cipher_set_aes_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen,
                                int (*set_key)(const unsigned char *, int, AES_KEY *), block128_f block,
                                void (*ecb)(const unsigned char *, unsigned char *, size_t, const void *, int),
                                cbc128_f cbc, ctr128_f ctr) {
    auto *actx = reinterpret_cast<PROV_AES_CTX *>(ctx);
    const int bits = static_cast<int>(keylen * 8);
    // The vector and bitsliced setters check nothing: the lengths the table
    // family's setter refuses are refused here for them too.
    if ((bits != 128 && bits != 192 && bits != 256) || set_key(key, bits, &actx->ks) < 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    ctx->key_schedule = &actx->ks;
    ctx->block_fn = block;
    ctx->stream_fn = {};
    if (ctx->mode == c::kCbc) {
        ctx->stream_fn.cbc = cbc;
    } else if (ctx->mode == c::kCtr) {
        ctx->stream_fn.ctr = ctr;
    } else if (ctx->mode == c::kEcb) {
        ctx->stream_fn.ecb = ecb;
    }
    return 1;
}

// Only ECB and CBC decryption run the cipher backward: the other modes
// encrypt the feedback or the counter in both directions.  The choice is
// made again at every key set-up, for the context's mode and direction.
// The form is the constant-time one of the block modes (for_modes); only
// CBC gets the form's bulk routine, and CTR only the bitsliced form's
// counter routine, without which that form is too slow to use.
int cipher_hw_aes_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen) {
    const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
    const bool backward = (ctx->mode == c::kEcb || ctx->mode == c::kCbc) && !ctx->encrypting;
    return kvrl_cipher_set_aes_initkey(ctx, key, keylen, backward ? f.set_decrypt_key : f.set_encrypt_key,
                                       backward ? f.decrypt : f.encrypt, nullptr, f.cbc, f.ctr);
}

constexpr auto cipher_hw_aes_copyctx = kvrl::ciphers::copy_record<PROV_AES_CTX>;

constexpr PROV_CIPHER_HW kEcb = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_ecb, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCbc = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_cbc, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kOfb = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_ofb128, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCfb = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_cfb128, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCfb1 = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_cfb1, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCfb8 = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_cfb8, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCtr = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_ctr, cipher_hw_aes_copyctx};

// The routine tables, one per mode.
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_aes_ecb() { return &kEcb; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_aes_cbc() { return &kCbc; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_aes_ofb128() { return &kOfb; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_aes_cfb128() { return &kCfb; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_aes_cfb1() { return &kCfb1; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_aes_cfb8() { return &kCfb8; }
constexpr const PROV_CIPHER_HW *kvrl_prov_cipher_hw_aes_ctr() { return &kCtr; }

// Shared by all 24 ciphers: the engine's free (reset, then wipe) and
// duplicate (the table's copy, then the owned TLS MAC), which depend on the
// record alone.
using AesRecord = Generic<PROV_AES_CTX, kvrl_prov_cipher_hw_aes_ecb(), Constants{c::kEcb, 0, 128, 128, 0}>;
void aes_freectx(void *vctx) { AesRecord::freectx(vctx); }
void *aes_dupctx(void *vctx) { return AesRecord::dupctx(vctx); }

// The entries of one cipher for the generic engine's tables: its own
// new-context and get-parameters functions and the shared free and
// duplicate.
template <void *(*New)(void *), int (*GetParams)(KVRL_PARAM[])>
struct AesCipher {
    static constexpr auto newctx = New;
    static constexpr auto get_params = GetParams;
    static constexpr auto freectx = aes_freectx;
    static constexpr auto dupctx = aes_dupctx;
};

// Each cipher's new-context and get-parameters functions, named after the
// cipher (aes_128_cbc_newctx, aes_128_cbc_get_params), over the engine's
// shared bodies with the cipher's constants; Entries names the cipher's
// AesCipher.
#define KVRL_AES_CIPHER(Entries, kbits, lcmode, mode, blkbits, ivbits, hw)                                          \
    using aes_##kbits##_##lcmode##_body = Generic<PROV_AES_CTX, hw(), Constants{mode, 0, kbits, blkbits, ivbits}>;  \
    void *aes_##kbits##_##lcmode##_newctx(void *provctx) { return aes_##kbits##_##lcmode##_body::newctx(provctx); } \
    int aes_##kbits##_##lcmode##_get_params(KVRL_PARAM params[]) {                                                  \
        return aes_##kbits##_##lcmode##_body::get_params(params);                                                   \
    }                                                                                                               \
    using Entries = AesCipher<aes_##kbits##_##lcmode##_newctx, aes_##kbits##_##lcmode##_get_params>

KVRL_AES_CIPHER(Aes256Ecb, 256, ecb, c::kEcb, 128, 0, kvrl_prov_cipher_hw_aes_ecb);
KVRL_AES_CIPHER(Aes192Ecb, 192, ecb, c::kEcb, 128, 0, kvrl_prov_cipher_hw_aes_ecb);
KVRL_AES_CIPHER(Aes128Ecb, 128, ecb, c::kEcb, 128, 0, kvrl_prov_cipher_hw_aes_ecb);
KVRL_AES_CIPHER(Aes256Cbc, 256, cbc, c::kCbc, 128, 128, kvrl_prov_cipher_hw_aes_cbc);
KVRL_AES_CIPHER(Aes192Cbc, 192, cbc, c::kCbc, 128, 128, kvrl_prov_cipher_hw_aes_cbc);
KVRL_AES_CIPHER(Aes128Cbc, 128, cbc, c::kCbc, 128, 128, kvrl_prov_cipher_hw_aes_cbc);
KVRL_AES_CIPHER(Aes256Ofb, 256, ofb, c::kOfb, 8, 128, kvrl_prov_cipher_hw_aes_ofb128);
KVRL_AES_CIPHER(Aes192Ofb, 192, ofb, c::kOfb, 8, 128, kvrl_prov_cipher_hw_aes_ofb128);
KVRL_AES_CIPHER(Aes128Ofb, 128, ofb, c::kOfb, 8, 128, kvrl_prov_cipher_hw_aes_ofb128);
KVRL_AES_CIPHER(Aes256Cfb, 256, cfb, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb128);
KVRL_AES_CIPHER(Aes192Cfb, 192, cfb, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb128);
KVRL_AES_CIPHER(Aes128Cfb, 128, cfb, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb128);
KVRL_AES_CIPHER(Aes256Cfb1, 256, cfb1, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb1);
KVRL_AES_CIPHER(Aes192Cfb1, 192, cfb1, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb1);
KVRL_AES_CIPHER(Aes128Cfb1, 128, cfb1, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb1);
KVRL_AES_CIPHER(Aes256Cfb8, 256, cfb8, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb8);
KVRL_AES_CIPHER(Aes192Cfb8, 192, cfb8, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb8);
KVRL_AES_CIPHER(Aes128Cfb8, 128, cfb8, c::kCfb, 8, 128, kvrl_prov_cipher_hw_aes_cfb8);
KVRL_AES_CIPHER(Aes256Ctr, 256, ctr, c::kCtr, 8, 128, kvrl_prov_cipher_hw_aes_ctr);
KVRL_AES_CIPHER(Aes192Ctr, 192, ctr, c::kCtr, 8, 128, kvrl_prov_cipher_hw_aes_ctr);
KVRL_AES_CIPHER(Aes128Ctr, 128, ctr, c::kCtr, 8, 128, kvrl_prov_cipher_hw_aes_ctr);

#undef KVRL_AES_CIPHER

// The CBC-CTS ciphers: the CBC new-context function, their own
// get-parameters functions (CBC's constants with the CTS flag).
int aes_128_cbc_cts_get_params(KVRL_PARAM params[]) { return c::cts_get_params<128>(params); }
int aes_192_cbc_cts_get_params(KVRL_PARAM params[]) { return c::cts_get_params<192>(params); }
int aes_256_cbc_cts_get_params(KVRL_PARAM params[]) { return c::cts_get_params<256>(params); }

constexpr c::Entries kAes128CbcCts = c::cts<Aes128Cbc>(aes_128_cbc_cts_get_params);
constexpr c::Entries kAes192CbcCts = c::cts<Aes192Cbc>(aes_192_cbc_cts_get_params);
constexpr c::Entries kAes256CbcCts = c::cts<Aes256Cbc>(aes_256_cbc_cts_get_params);

}  // namespace

// clang-format off
extern "C" {
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256ecb_functions, c::kBlockEntries<Aes256Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192ecb_functions, c::kBlockEntries<Aes192Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128ecb_functions, c::kBlockEntries<Aes128Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256cbc_functions, c::kBlockEntries<Aes256Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192cbc_functions, c::kBlockEntries<Aes192Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128cbc_functions, c::kBlockEntries<Aes128Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128cbc_cts_functions, kAes128CbcCts);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192cbc_cts_functions, kAes192CbcCts);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256cbc_cts_functions, kAes256CbcCts);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256ofb_functions, c::kStreamEntries<Aes256Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192ofb_functions, c::kStreamEntries<Aes192Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128ofb_functions, c::kStreamEntries<Aes128Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256cfb_functions, c::kStreamEntries<Aes256Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192cfb_functions, c::kStreamEntries<Aes192Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128cfb_functions, c::kStreamEntries<Aes128Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256cfb1_functions, c::kStreamEntries<Aes256Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192cfb1_functions, c::kStreamEntries<Aes192Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128cfb1_functions, c::kStreamEntries<Aes128Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256cfb8_functions, c::kStreamEntries<Aes256Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192cfb8_functions, c::kStreamEntries<Aes192Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128cfb8_functions, c::kStreamEntries<Aes128Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256ctr_functions, c::kStreamEntries<Aes256Ctr>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192ctr_functions, c::kStreamEntries<Aes192Ctr>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128ctr_functions, c::kStreamEntries<Aes128Ctr>);
}
// clang-format on
