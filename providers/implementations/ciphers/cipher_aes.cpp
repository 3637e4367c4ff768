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

// Only ECB and CBC decryption run the cipher backward: the other modes
// encrypt the feedback or the counter in both directions.  The choice is
// made again at every key set-up, for the context's mode and direction.
int cipher_hw_aes_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen) {
    auto *actx = reinterpret_cast<PROV_AES_CTX *>(ctx);
    const kvrl::aes::Form &f = kvrl::aes::for_modes(kvrl_cpu_caps());
    const bool backward = (ctx->mode == c::kEcb || ctx->mode == c::kCbc) && !ctx->encrypting;
    const int bits = static_cast<int>(keylen * 8);
    if (bits != 128 && bits != 192 && bits != 256) {
        // The vector and bitsliced setters check nothing.
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    const int r = backward ? f.set_decrypt_key(key, bits, &actx->ks) : f.set_encrypt_key(key, bits, &actx->ks);
    if (r < 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_KEY_SETUP_FAILED);
        return 0;
    }
    ctx->key_schedule = &actx->ks;
    ctx->block_fn = backward ? f.decrypt : f.encrypt;
    ctx->stream_fn = {};
    if (ctx->mode == c::kCbc) {
        ctx->stream_fn.cbc = f.cbc;
    } else if (ctx->mode == c::kCtr) {
        ctx->stream_fn.ctr = f.ctr;
    }
    return 1;
}

constexpr auto cipher_hw_aes_copyctx = kvrl::ciphers::copy_record<PROV_AES_CTX>;

constexpr PROV_CIPHER_HW kEcb = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_ecb, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCbc = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_cbc, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kOfb = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_ofb128, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCfb = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_cfb128, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCfb1 = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_cfb1, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCfb8 = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_cfb8, cipher_hw_aes_copyctx};
constexpr PROV_CIPHER_HW kCtr = {cipher_hw_aes_initkey, kvrl_cipher_hw_generic_ctr, cipher_hw_aes_copyctx};

template <const PROV_CIPHER_HW *Hw, uint32_t Mode, size_t Kbits, size_t Blkbits, size_t Ivbits>
using Aes = Generic<PROV_AES_CTX, Hw, Constants{Mode, 0, Kbits, Blkbits, Ivbits}>;

using Aes256Ecb = Aes<&kEcb, c::kEcb, 256, 128, 0>;
using Aes192Ecb = Aes<&kEcb, c::kEcb, 192, 128, 0>;
using Aes128Ecb = Aes<&kEcb, c::kEcb, 128, 128, 0>;
using Aes256Cbc = Aes<&kCbc, c::kCbc, 256, 128, 128>;
using Aes192Cbc = Aes<&kCbc, c::kCbc, 192, 128, 128>;
using Aes128Cbc = Aes<&kCbc, c::kCbc, 128, 128, 128>;
using Aes256Ofb = Aes<&kOfb, c::kOfb, 256, 8, 128>;
using Aes192Ofb = Aes<&kOfb, c::kOfb, 192, 8, 128>;
using Aes128Ofb = Aes<&kOfb, c::kOfb, 128, 8, 128>;
using Aes256Cfb = Aes<&kCfb, c::kCfb, 256, 8, 128>;
using Aes192Cfb = Aes<&kCfb, c::kCfb, 192, 8, 128>;
using Aes128Cfb = Aes<&kCfb, c::kCfb, 128, 8, 128>;
using Aes256Cfb1 = Aes<&kCfb1, c::kCfb, 256, 8, 128>;
using Aes192Cfb1 = Aes<&kCfb1, c::kCfb, 192, 8, 128>;
using Aes128Cfb1 = Aes<&kCfb1, c::kCfb, 128, 8, 128>;
using Aes256Cfb8 = Aes<&kCfb8, c::kCfb, 256, 8, 128>;
using Aes192Cfb8 = Aes<&kCfb8, c::kCfb, 192, 8, 128>;
using Aes128Cfb8 = Aes<&kCfb8, c::kCfb, 128, 8, 128>;
using Aes256Ctr = Aes<&kCtr, c::kCtr, 256, 8, 128>;
using Aes192Ctr = Aes<&kCtr, c::kCtr, 192, 8, 128>;
using Aes128Ctr = Aes<&kCtr, c::kCtr, 128, 8, 128>;

}  // namespace

// clang-format off
extern "C" {
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256ecb_functions, c::kBlockEntries<Aes256Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192ecb_functions, c::kBlockEntries<Aes192Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128ecb_functions, c::kBlockEntries<Aes128Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256cbc_functions, c::kBlockEntries<Aes256Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192cbc_functions, c::kBlockEntries<Aes192Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128cbc_functions, c::kBlockEntries<Aes128Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128cbc_cts_functions, c::kCtsEntries<Aes128Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192cbc_cts_functions, c::kCtsEntries<Aes192Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256cbc_cts_functions, c::kCtsEntries<Aes256Cbc>);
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
