// ARIA, Camellia and SM4 in the generic modes (and Camellia's CBC-CTS) over
// the generic engine: one module template over the cipher descriptions of
// cipher_block128.h.
#include "cipher_block128.h"

#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/err.h"

namespace {

namespace c = kvrl::ciphers;
using c::AriaDesc;
using c::CamelliaDesc;
using c::Constants;
using c::Generic;
using c::Sm4Desc;

// Context of one cipher: the generic state followed by that cipher's own key schedule. base must
// stay first, because the set-ups below receive a pointer to base and cast it back to the record.
template <class D>
struct Record {
    PROV_CIPHER_CTX base;
    alignas(8) typename D::Key ks;
};

using PROV_ARIA_CTX = Record<AriaDesc>;
using PROV_CAMELLIA_CTX = Record<CamelliaDesc>;
using PROV_SM4_CTX = Record<Sm4Desc>;

// The key set-ups.  ECB and CBC decryption run the cipher backward (ARIA
// by its one transform over the decryption schedule); the other modes run
// it forward in both directions.
bool backward(const PROV_CIPHER_CTX *ctx) { return !ctx->encrypting && (ctx->mode == c::kEcb || ctx->mode == c::kCbc); }

// ARIA puts the direction into the schedule: decryption in ECB or CBC expands a decryption
// schedule, and the block function is the same either way. A repeated set-up simply overwrites the
// earlier schedule.
int cipher_hw_aria_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen) {
    auto *rec = reinterpret_cast<PROV_ARIA_CTX *>(ctx);
    const int bits = static_cast<int>(keylen * 8);
    // CTR decryption, for instance, takes the encryption schedule, because it produces the same
    // keystream as encryption and combines it with the data.
    const int r =
        backward(ctx) ? kvrl_aria_set_decrypt_key(key, bits, &rec->ks) : kvrl_aria_set_encrypt_key(key, bits, &rec->ks);
    // Only negative results count as failure. The context is pointed at the schedule after this
    // check, so a first set-up that fails leaves no schedule pointer behind.
    if (r < 0) {
        return KVRL_PROV_FAIL(PROV_R_KEY_SETUP_FAILED);
    }
    ctx->key_schedule = &rec->ks;
    ctx->block_fn = AriaDesc::kEncrypt;
    // Clears any bulk routine, so that the mode routines have just the block function to work
    // with.
    ctx->stream_fn = {};
    return 1;
}

// Camellia's own CBC routine runs the whole runs of CBC (and CBC-CTS).
int cipher_hw_camellia_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen) {
    // Valid because base is the first member of the record.
    auto *rec = reinterpret_cast<PROV_CAMELLIA_CTX *>(ctx);
    ctx->key_schedule = &rec->ks;
    // One schedule serves both directions here, unlike ARIA; the direction is settled by the block
    // function chosen below.
    if (kvrl_camellia_set_key(key, static_cast<int>(keylen * 8), &rec->ks) < 0) {
        return KVRL_PROV_FAIL(PROV_R_KEY_SETUP_FAILED);
    }
    // Depends on encrypting and mode being set before the key. CBC decryption gets the backward
    // function, while OFB, CFB and CTR decryption get the forward one.
    ctx->block_fn = backward(ctx) ? CamelliaDesc::kDecrypt : CamelliaDesc::kEncrypt;
    // Cleared first and then filled for CBC alone, so the other modes see no bulk routine and go
    // through block_fn.
    ctx->stream_fn = {};
    if (ctx->mode == c::kCbc) {
        ctx->stream_fn.cbc = CamelliaDesc::kCbc;
    }
    return 1;
}

// SM4's key is always 16 bytes (the generic initialiser saw to it).
int sm4_initkey(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t) {
    auto *rec = reinterpret_cast<PROV_SM4_CTX *>(ctx);
    ctx->key_schedule = &rec->ks;
    // As with Camellia, the schedule is the same for both directions and the function carries the
    // direction.
    ctx->block_fn = backward(ctx) ? Sm4Desc::kDecrypt : Sm4Desc::kEncrypt;
    // SM4 registers no bulk routine for any mode, CBC included.
    ctx->stream_fn = {};
    (void)kvrl_sm4_set_key(key, &rec->ks);
    return 1;
}

// Maps a cipher description to its key set-up. The general case is null, so a new cipher without a
// specialisation would still compile but have no set-up function; add one together with the
// description.
template <class D>
constexpr auto kInitKey = nullptr;
template <>
constexpr auto kInitKey<AriaDesc> = cipher_hw_aria_initkey;
template <>
constexpr auto kInitKey<CamelliaDesc> = cipher_hw_camellia_initkey;
template <>
constexpr auto kInitKey<Sm4Desc> = sm4_initkey;

// The hardware table for one cipher and one mode routine: key set-up, mode routine, copy function.
// The copy function is built for Record<D> because the key schedule lies outside base and has to
// be copied with it.
template <class D, auto Mode>
constexpr PROV_CIPHER_HW kHw = {kInitKey<D>, Mode, c::copy_record<Record<D>>};

// The module for one cipher, mode and key size. The routine and the mode number are separate
// arguments because they do not map one to one: the three CFB forms share kCfb and differ only in
// ModeFn. All sizes are in bits.
template <class D, auto ModeFn, uint32_t Mode, size_t Kbits, size_t Blkbits, size_t Ivbits>
using M = Generic<Record<D>, &kHw<D, ModeFn>, Constants{Mode, 0, Kbits, Blkbits, Ivbits}>;

// The routines by mode; ARIA takes the chunked forms where they exist.
template <class D>
struct Routines {
    // The default set, used by Camellia and SM4.
    static constexpr auto ecb = kvrl_cipher_hw_generic_ecb;
    static constexpr auto cbc = kvrl_cipher_hw_generic_cbc;
    static constexpr auto ofb = kvrl_cipher_hw_generic_ofb128;
    static constexpr auto cfb = kvrl_cipher_hw_generic_cfb128;
    // CFB with 1-bit feedback has a routine of its own, as has the 8-bit form below; neither can
    // stand in for the full-block one, since the feedback width changes the ciphertext.
    static constexpr auto cfb1 = kvrl_cipher_hw_generic_cfb1;
    static constexpr auto cfb8 = kvrl_cipher_hw_generic_cfb8;
    static constexpr auto ctr = kvrl_cipher_hw_generic_ctr;
};
// A full specialisation takes nothing from the general template, so it has to repeat the entries
// it does not change. A routine added there must be added here too, or Family<AriaDesc, K> will
// not compile.
template <>
struct Routines<AriaDesc> {
    static constexpr auto ecb = kvrl_cipher_hw_generic_ecb;
    // CBC, OFB, CFB and CFB8 take the chunked forms; ECB, CFB1 and CTR stay with the generic ones.
    static constexpr auto cbc = kvrl_cipher_hw_chunked_cbc;
    static constexpr auto ofb = kvrl_cipher_hw_chunked_ofb128;
    static constexpr auto cfb = kvrl_cipher_hw_chunked_cfb128;
    static constexpr auto cfb1 = kvrl_cipher_hw_generic_cfb1;
    static constexpr auto cfb8 = kvrl_cipher_hw_chunked_cfb8;
    static constexpr auto ctr = kvrl_cipher_hw_generic_ctr;
};

// All modes of one cipher at key size K in bits. ECB and CBC work on whole blocks and declare 128
// bits; the others behave as stream ciphers and declare 8, so any number of bytes is accepted. ECB
// takes no IV; the rest take one of 128 bits.
template <class D, size_t K>
struct Family {
    using R = Routines<D>;
    using Ecb = M<D, R::ecb, c::kEcb, K, 128, 0>;
    using Cbc = M<D, R::cbc, c::kCbc, K, 128, 128>;
    using Ofb = M<D, R::ofb, c::kOfb, K, 8, 128>;
    using Cfb = M<D, R::cfb, c::kCfb, K, 8, 128>;
    using Cfb1 = M<D, R::cfb1, c::kCfb, K, 8, 128>;
    using Cfb8 = M<D, R::cfb8, c::kCfb, K, 8, 128>;
    using Ctr = M<D, R::ctr, c::kCtr, K, 8, 128>;
};

using Aria128 = Family<AriaDesc, 128>;
using Aria192 = Family<AriaDesc, 192>;
using Aria256 = Family<AriaDesc, 256>;
using Camellia128 = Family<CamelliaDesc, 128>;
using Camellia192 = Family<CamelliaDesc, 192>;
using Camellia256 = Family<CamelliaDesc, 256>;
using Sm4 = Family<Sm4Desc, 128>;

}  // namespace

// clang-format off
extern "C" {
// From here on each table joins a module with the entry set for its kind: block entries for ECB
// and CBC, whose input is handled in whole blocks.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256ecb_functions, c::kBlockEntries<Aria256::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192ecb_functions, c::kBlockEntries<Aria192::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128ecb_functions, c::kBlockEntries<Aria128::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256cbc_functions, c::kBlockEntries<Aria256::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192cbc_functions, c::kBlockEntries<Aria192::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128cbc_functions, c::kBlockEntries<Aria128::Cbc>);
// Stream entries go with the modules that declare an 8-bit block. Pairing a module with the wrong
// set would still be a plain template argument, so check the mode when adding a line.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256ofb_functions, c::kStreamEntries<Aria256::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192ofb_functions, c::kStreamEntries<Aria192::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128ofb_functions, c::kStreamEntries<Aria128::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256cfb_functions, c::kStreamEntries<Aria256::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192cfb_functions, c::kStreamEntries<Aria192::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128cfb_functions, c::kStreamEntries<Aria128::Cfb>);
// Shares mode number, sizes and entry set with the CFB tables above; only the routine inside the
// module differs.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256cfb1_functions, c::kStreamEntries<Aria256::Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192cfb1_functions, c::kStreamEntries<Aria192::Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128cfb1_functions, c::kStreamEntries<Aria128::Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256cfb8_functions, c::kStreamEntries<Aria256::Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192cfb8_functions, c::kStreamEntries<Aria192::Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128cfb8_functions, c::kStreamEntries<Aria128::Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria256ctr_functions, c::kStreamEntries<Aria256::Ctr>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria192ctr_functions, c::kStreamEntries<Aria192::Ctr>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aria128ctr_functions, c::kStreamEntries<Aria128::Ctr>);

// Camellia offers the same modes as ARIA in the same three key sizes, plus the CTS tables.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia256ecb_functions, c::kBlockEntries<Camellia256::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia192ecb_functions, c::kBlockEntries<Camellia192::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia128ecb_functions, c::kBlockEntries<Camellia128::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia256cbc_functions, c::kBlockEntries<Camellia256::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia192cbc_functions, c::kBlockEntries<Camellia192::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia128cbc_functions, c::kBlockEntries<Camellia128::Cbc>);
// The CTS tables reuse the plain CBC modules and change only the entry set. Their contexts
// therefore carry the mode kCbc, so the key set-up also gives them Camellia's own CBC routine and
// the backward function for decryption.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia128cbc_cts_functions, c::kCtsEntries<Camellia128::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia192cbc_cts_functions, c::kCtsEntries<Camellia192::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia256cbc_cts_functions, c::kCtsEntries<Camellia256::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia256ofb_functions, c::kStreamEntries<Camellia256::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia192ofb_functions, c::kStreamEntries<Camellia192::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia128ofb_functions, c::kStreamEntries<Camellia128::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia256cfb_functions, c::kStreamEntries<Camellia256::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia192cfb_functions, c::kStreamEntries<Camellia192::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia128cfb_functions, c::kStreamEntries<Camellia128::Cfb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia256cfb1_functions, c::kStreamEntries<Camellia256::Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia192cfb1_functions, c::kStreamEntries<Camellia192::Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia128cfb1_functions, c::kStreamEntries<Camellia128::Cfb1>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia256cfb8_functions, c::kStreamEntries<Camellia256::Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia192cfb8_functions, c::kStreamEntries<Camellia192::Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia128cfb8_functions, c::kStreamEntries<Camellia128::Cfb8>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia256ctr_functions, c::kStreamEntries<Camellia256::Ctr>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia192ctr_functions, c::kStreamEntries<Camellia192::Ctr>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_camellia128ctr_functions, c::kStreamEntries<Camellia128::Ctr>);

// SM4 has a single key size, 128 bits, and tables for five modes; the family also names Cfb1 and
// Cfb8, which get no table here.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_sm4128ecb_functions, c::kBlockEntries<Sm4::Ecb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_sm4128cbc_functions, c::kBlockEntries<Sm4::Cbc>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_sm4128ctr_functions, c::kStreamEntries<Sm4::Ctr>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_sm4128ofb128_functions, c::kStreamEntries<Sm4::Ofb>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_sm4128cfb128_functions, c::kStreamEntries<Sm4::Cfb>);
}
// clang-format on
