// The generic cipher engine: context set-up, initialisation, parameters,
// and the block and stream data paths with PKCS#7 padding and the TLS
// record mode.
#include "ciphercommon.h"

#include <kovrel/params.h>

#include "internal/bn.h"
#include "internal/ct.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/providers.h"
#include "internal/cbc_record_pad.h"

#include <cstring>

namespace {

using kvrl::params::locate;

// Drives ciphers through a shared context whose hw table supplies the key set-up and the raw data
// function. An init call resets the running state, stores the IV, sets the key and applies
// parameters. Update and final calls then feed hw->cipher: the block path keeps incomplete blocks
// in partial_block, while the stream path passes data straight through. A non-zero tls_version
// makes each block update handle one whole record, after which the MAC can be fetched as a
// parameter. Parameters are decoded through field lists into structs of pointers, where null means
// that the caller did not name that one.
PROV_CIPHER_CTX *as_ctx(void *vctx) { return static_cast<PROV_CIPHER_CTX *>(vctx); }

// A null p counts as success, as it does in the other set_ helpers, so calls can be chained with
// && without asking which values were requested. The flag is reported as 1 or 0, not as the value
// of its bit.
bool set_flag(KVRL_PARAM *p, uint64_t flags, uint64_t bit) {
    if (p != nullptr && KVRL_PARAM_set_int(p, (flags & bit) != 0 ? 1 : 0) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return false;
    }
    return true;
}

bool set_size(KVRL_PARAM *p, size_t v) {
    if (p != nullptr && KVRL_PARAM_set_size_t(p, v) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return false;
    }
    return true;
}

bool set_uint(KVRL_PARAM *p, unsigned int v) {
    if (p != nullptr && KVRL_PARAM_set_uint(p, v) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return false;
    }
    return true;
}

// An IV parameter: copied into an octet string or pointed at.
bool set_iv(KVRL_PARAM *p, const unsigned char *iv, size_t len) {
    if (p != nullptr && KVRL_PARAM_set_octet_string_or_ptr(p, iv, len) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return false;
    }
    return true;
}

// The algorithm parameters, and the context parameters every cipher over
// the engine answers.
struct GetEntries {
    KVRL_PARAM *mode = nullptr, *keylen = nullptr, *ivlen = nullptr, *blocksize = nullptr, *aead = nullptr,
               *custom_iv = nullptr, *cts = nullptr, *tls_multi = nullptr, *has_randkey = nullptr, *etm = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    locate<&GetEntries::mode>("mode", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::blocksize>("blocksize", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::aead>("aead", KVRL_PARAM_SIGNED_INTEGER),
    locate<&GetEntries::custom_iv>("custom-iv", KVRL_PARAM_SIGNED_INTEGER),
    locate<&GetEntries::cts>("cts", KVRL_PARAM_SIGNED_INTEGER),
    locate<&GetEntries::tls_multi>("tls-multi", KVRL_PARAM_SIGNED_INTEGER),
    locate<&GetEntries::has_randkey>("has-randkey", KVRL_PARAM_SIGNED_INTEGER),
    locate<&GetEntries::etm>("encrypt-then-mac", KVRL_PARAM_SIGNED_INTEGER),
};
constexpr auto kGettable = kvrl::params::describe(kGetFields);

struct GetCtxEntries {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *padding = nullptr, *num = nullptr, *iv = nullptr,
               *updated_iv = nullptr, *tls_mac = nullptr;
};
constexpr kvrl::params::Field<GetCtxEntries> kGetCtxFields[] = {
    locate<&GetCtxEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::padding>("padding", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::num>("num", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetCtxEntries::iv>("iv", KVRL_PARAM_OCTETS),
    locate<&GetCtxEntries::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
    locate<&GetCtxEntries::tls_mac>("tls-mac", KVRL_PARAM_OCTETS_PTR),
};
constexpr auto kGettableCtx = kvrl::params::describe(kGetCtxFields);

// The settable context parameters, applied in a fixed order; "keylen",
// the last row, only for the variable-key-length ciphers, whose list alone
// names it.
struct SetEntries {
    const KVRL_PARAM *padding = nullptr, *num = nullptr, *use_bits = nullptr, *tls_version = nullptr,
                     *tls_mac_size = nullptr, *keylen = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    locate<&SetEntries::padding>("padding", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::num>("num", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::use_bits>("use-bits", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::tls_version>("tls-version", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::tls_mac_size>("tls-mac-size", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
};
// The count of 5 leaves out keylen and relies on it being the sixth and last row. A row added
// before it needs the count raised, or the fixed-key list would lose one of its entries.
constexpr auto kSettableCtx = kvrl::params::describe_first<5>(kSetFields);
constexpr auto kSettableVarKeylen = kvrl::params::describe(kSetFields);

// Values are applied as they are read, so a failure part-way returns false with the earlier
// settings already in force. The full field list is decoded in both cases; var_keylen picks the
// decoder's name and decides whether keylen has any effect.
bool common_set_ctx_params(PROV_CIPHER_CTX *ctx, const KVRL_PARAM *params, bool var_keylen) {
    SetEntries e;
    if (!kvrl::params::decode(
            params, kSetFields, e,
            var_keylen ? "cipher_var_keylen_set_ctx_params_decoder" : "cipher_generic_set_ctx_params_decoder")) {
        return false;
    }
    auto fail = [] {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_GET_PARAMETER);
        return false;
    };
    unsigned int u = 0;
    if (e.padding != nullptr) {
        if (KVRL_PARAM_get_uint(e.padding, &u) == 0) {
            return fail();
        }
        // Any non-zero number is stored as 1, so the flag reads back as 0 or 1.
        ctx->pad = u != 0 ? 1 : 0;
    }
    if (e.use_bits != nullptr) {
        if (KVRL_PARAM_get_uint(e.use_bits, &u) == 0) {
            return fail();
        }
        ctx->use_bits = u != 0 ? 1 : 0;
    }
    if (e.tls_version != nullptr) {
        if (KVRL_PARAM_get_uint(e.tls_version, &u) == 0) {
            return fail();
        }
        ctx->tls_version = u;
    }
    if (e.tls_mac_size != nullptr) {
        size_t sz = 0;
        if (KVRL_PARAM_get_size_t(e.tls_mac_size, &sz) == 0) {
            return fail();
        }
        ctx->tls_mac_size = sz;
    }
    if (e.num != nullptr) {
        if (KVRL_PARAM_get_uint(e.num, &u) == 0 || (ctx->block_size != 0 && u >= ctx->block_size)) {
            return fail();
        }
        ctx->num = u;
    }
    if (var_keylen && e.keylen != nullptr) {
        size_t kl = 0;
        if (KVRL_PARAM_get_size_t(e.keylen, &kl) == 0) {
            return fail();
        }
        // A key set up for the old length no longer fits, so key_set is dropped and the data calls
        // refuse to run until a new key comes. Setting the length the context already has keeps
        // the key.
        if (kl != ctx->key_len) {
            ctx->key_len = kl;
            ctx->key_set = 0;
        }
    }
    return true;
}

// The set-context-parameters entries: an empty array is nothing to do.
int set_ctx_params(void *vctx, const KVRL_PARAM *params, bool var_keylen) {
    // Tested before vctx, so an empty array succeeds even with a null context.
    if (params == nullptr || params[0].key == nullptr) {
        return 1;
    }
    if (vctx == nullptr) {
        return 0;
    }
    return common_set_ctx_params(as_ctx(vctx), params, var_keylen) ? 1 : 0;
}

int cipher_generic_init_internal(PROV_CIPHER_CTX *ctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
                                 size_t ivlen, const KVRL_PARAM *params, bool enc) {
    // The buffered input and the keystream position go, and the direction
    // is recorded, whether or not the initialisation goes on.
    ctx->partial_len = 0;
    ctx->num = 0;
    ctx->encrypting = enc ? 1 : 0;
    ctx->updated = 0;
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // ECB has no chaining value, so an IV passed for it is ignored without even a check of its
    // length.
    if (iv != nullptr && ctx->mode != kvrl::ciphers::kEcb) {
        if (kvrl_cipher_generic_initiv(ctx, iv, ivlen) == 0) {
            return 0;
        }
    }
    // The running value in ctx->iv moves on as data is processed, while initial_iv keeps what the
    // caller last supplied. Without this copy a second message would chain on from the end of the
    // first.
    if (iv == nullptr && ctx->iv_set &&
        (ctx->mode == kvrl::ciphers::kCbc || ctx->mode == kvrl::ciphers::kCfb || ctx->mode == kvrl::ciphers::kOfb)) {
        // A re-initialisation without an IV restarts the chain.
        std::memcpy(ctx->iv, ctx->initial_iv, ctx->iv_len);
    }
    if (key != nullptr) {
        // A cipher with variable key length adopts the length it is given. Any other insists on
        // key_len: 16 bytes for a cipher set up with 256 key bits, so 32 bytes, are refused before
        // hw->init sees them.
        if (ctx->variable_key_len) {
            ctx->key_len = keylen;
        } else if (keylen != ctx->key_len) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_KEY_LENGTH);
            return 0;
        }
        if (ctx->hw->init(ctx, key, ctx->key_len) == 0) {
            return 0;
        }
        ctx->key_set = 1;
    }
    if (params == nullptr || params[0].key == nullptr) {
        return 1;
    }
    // var_keylen is false here, so a keylen in the array is ignored and the length settled with
    // the key stands.
    return common_set_ctx_params(ctx, params, false) ? 1 : 0;
}

// Unpacks the key object and joins the ordinary path. A null skeydata acts as a null key, so a key
// set earlier stays in use.
int skey_init(void *vctx, void *skeydata, const unsigned char *iv, size_t ivlen, const KVRL_PARAM *params, bool enc) {
    const auto *key = static_cast<const PROV_SKEY *>(skeydata);
    return cipher_generic_init_internal(as_ctx(vctx), key != nullptr ? key->data : nullptr,
                                        key != nullptr ? key->length : 0, iv, ivlen, params, enc);
}

// One TLS CBC record, in place: padded and encrypted, or decrypted and
// stripped of padding and MAC in constant time.
int tls_block_record(PROV_CIPHER_CTX *ctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                     size_t inl) {
    const size_t b = ctx->block_size;
    auto fail = [] {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED);
        return 0;
    };
    // The record is worked on in place, so in and out must be the same buffer. TLS CBC records
    // carry padding in every case, so a context with padding switched off is refused.
    if (in == nullptr || in != out || outsize < inl || !ctx->pad) {
        return fail();
    }
    size_t len = inl;
    if (ctx->encrypting) {
        // In TLS each padding byte holds the number of padding bytes less one. With b = 16 and 37
        // bytes of input, padnum is 16 - 5 = 11, and 11 bytes of value 10 bring the record to 48.
        // An input of 48 bytes gets 16 more of value 15. The capacity is checked again because the
        // padding makes the output longer than the input.
        const size_t padnum = b - (len % b);
        if (outsize < len + padnum || padnum > 256) {
            return fail();
        }
        const auto padval = static_cast<unsigned char>(padnum - 1);
        std::memset(out + len, padval, padnum);
        len += padnum;
    }
    // Encryption arrives here with whole blocks, so this catches a record to be decrypted whose
    // length is not a multiple of b.
    if (len % b != 0) {
        return fail();
    }
    if (ctx->hw->cipher(ctx, out, in, len) == 0) {
        return fail();
    }
    // The previous record's MAC is freed before the unpadding below stores a new pointer, which
    // would otherwise overwrite the last reference to it. A pointer fetched earlier through
    // "tls-mac" therefore does not outlive the next record.
    if (ctx->tls_mac_owned) {
        KVRL_FREE(ctx->tls_mac);
        ctx->tls_mac = nullptr;
        ctx->tls_mac_owned = 0;
    }
    *outl = len;
    if (ctx->encrypting) {
        return 1;
    }
    // outl goes in as the decrypted length and comes back as the payload length. For the versions
    // with an explicit IV the payload starts at out + b, since the callee advances just its own
    // copy of the pointer.
    if (kvrl_cipher_tlsunpadblock(ctx->libctx, ctx->tls_version, out, outl, b, &ctx->tls_mac, &ctx->tls_mac_owned,
                                  ctx->tls_mac_size, 0) == 0) {
        return fail();
    }
    return 1;
}

}  // namespace

namespace kvrl::ciphers {

bool random_bytes(KVRL_LIB_CTX *libctx, unsigned char *buf, size_t len) {
    return kvrl_bn_rand_bytes(libctx, 0, buf, len, 0) != 0;
}

}  // namespace kvrl::ciphers

extern "C" {

// Appends the rest of the input to the partial block and moves in and inlen past it. With 10 bytes
// held and a block of 16, up to 6 more fit; 7 are an error, and nothing is copied.
int kvrl_cipher_trailingdata(unsigned char *buf, size_t *buflen, size_t blocksize, const unsigned char **in,
                             size_t *inlen) {
    if (*inlen == 0) {
        return 1;
    }
    if (*buflen + *inlen > blocksize) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    std::memcpy(buf + *buflen, *in, *inlen);
    *buflen += *inlen;
    *in += *inlen;
    *inlen = 0;
    return 1;
}

// Each added byte holds the number of bytes added. With 5 bytes in a 16-byte block, 11 bytes of
// value 11 follow; with none, the block becomes sixteen bytes of value 16, so there is padding to
// remove in every case. buflen is left unchanged, and the caller goes on to treat buf as a full
// block.
void kvrl_cipher_padblock(unsigned char *buf, size_t *buflen, size_t blocksize) {
    const auto pad = static_cast<unsigned char>(blocksize - *buflen);
    for (size_t i = *buflen; i < blocksize; ++i) {
        buf[i] = pad;
    }
}

// Takes exactly one decrypted block and returns the plaintext length through buflen. In a 16-byte
// block a last byte of 4 requires the last four bytes to be 4 and leaves 12; a valid block of
// sixteens leaves 0.
int kvrl_cipher_unpadblock(unsigned char *buf, size_t *buflen, size_t blocksize) {
    using M = kvrl::ct::Mask<uint32_t>;
    if (*buflen != blocksize) {
        KVRL_RAISE(ERR_LIB_PROV, ERR_R_INTERNAL_ERROR);
        return 0;
    }
    // CT: every byte of the block is read and compared; the pad value only
    // enters masks.  The verdict leaks, as it must.
    const uint32_t n = buf[blocksize - 1];
    // Rules out a count of 0 and one above the block size: with 16-byte blocks, 17 fails because
    // 16 is less than 17, while 16 itself passes.
    M good = M::is_nonzero(n) & ~M::less(static_cast<uint32_t>(blocksize), n);
    for (size_t i = 0; i < blocksize; ++i) {
        // The byte at blocksize - 1 - i is padding when i < n.
        const M in_pad = M::less(static_cast<uint32_t>(i), n);
        const M same = M::equal(buf[blocksize - 1 - i], n);
        // A byte outside the padding passes whatever it holds, and one inside must equal n. The
        // result is gathered over the whole block instead of returning at the first mismatch,
        // which would show where the padding went wrong.
        good = good & (~in_pad | same);
    }
    if (!good.as_bool()) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_BAD_DECRYPT);
        return 0;
    }
    *buflen = blocksize - kvrl::ct::declassify(n);
    return 1;
}

// With an explicit IV, a 64-byte record in 16-byte blocks leaves 48 bytes from buf + 16 for the
// stripping routine; under kTls1 it gets all 64. A version not listed returns 0 without raising an
// error here.
int kvrl_cipher_tlsunpadblock(KVRL_LIB_CTX *libctx, unsigned int tlsversion, unsigned char *buf, size_t *buflen,
                              size_t blocksize, unsigned char **mac, int *alloced, size_t macsize, int aead) {
    using namespace kvrl::ciphers;
    switch (tlsversion) {
    case kTls1_1:
    case kTls1_2:
    case kDtls1:
    case kDtls1_2:
    case kDtls1Bad:
        // The explicit IV block is not part of the payload.  A record
        // shorter than that block (an empty one) is refused here: taking
        // the block off would wrap its length round.
        if (*buflen < blocksize) {
            return 0;
        }
        buf += blocksize;
        *buflen -= blocksize;
        break;
    case kTls1:
        break;
    default:
        return 0;
    }
    // The record layer's routine: one copy of the constant-time code.
    return tls_rl_strip_cbc_padding_and_mac(buflen, *buflen, buf, mac, alloced, blocksize, macsize, aead, libctx) == 1
               ? 1
               : 0;
}

// Sets the fixed properties, given in bits and kept in bytes, and switches padding on. The key and
// IV flags, the buffers and the MAC fields are not touched, so the context should come from zeroed
// memory. With a null provctx, libctx keeps the value it had.
void kvrl_cipher_generic_initkey(void *vctx, size_t kbits, size_t blkbits, size_t ivbits, unsigned int mode,
                                 uint64_t flags, const PROV_CIPHER_HW *hw, void *provctx) {
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    ctx->inverse_cipher = (flags & kvrl::ciphers::kInverseCipher) != 0 ? 1 : 0;
    ctx->variable_key_len = (flags & kvrl::ciphers::kVariableKeyLength) != 0 ? 1 : 0;
    ctx->pad = 1;
    ctx->key_len = kbits / 8;
    ctx->iv_len = ivbits / 8;
    ctx->mode = mode;
    ctx->block_size = blkbits / 8;
    ctx->hw = hw;
    if (provctx != nullptr) {
        ctx->libctx = kvrl_prov_ctx_get0_libctx(static_cast<const PROV_CTX *>(provctx));
    }
}

// Frees the MAC just when the context owns it: on the stream path tls_mac points into the caller's
// output buffer. Clearing both fields lets a second call do nothing.
void kvrl_cipher_generic_reset_ctx(PROV_CIPHER_CTX *ctx) {
    if (ctx != nullptr && ctx->tls_mac_owned) {
        KVRL_FREE(ctx->tls_mac);
        ctx->tls_mac = nullptr;
        ctx->tls_mac_owned = 0;
    }
}

// Expects dst to hold a copy of src's fields already, since on success it does not set
// tls_mac_owned itself. An owned MAC gets memory of its own, or both contexts would free the same
// block; a borrowed pointer is left as it is.
int kvrl_cipher_generic_dup_tlsmac(PROV_CIPHER_CTX *dst, const PROV_CIPHER_CTX *src) {
    if (src->tls_mac_owned && src->tls_mac != nullptr) {
        // At least one byte is requested, so that a null result means failure and not a MAC of
        // size zero.
        auto *mac = static_cast<unsigned char *>(KVRL_MALLOC(src->tls_mac_size > 0 ? src->tls_mac_size : 1));
        if (mac == nullptr) {
            // Dropping the pointer and the flag keeps a later reset of dst from freeing memory
            // that still belongs to src.
            dst->tls_mac = nullptr;
            dst->tls_mac_owned = 0;
            return 0;
        }
        std::memcpy(mac, src->tls_mac, src->tls_mac_size);
        dst->tls_mac = mac;
    }
    return 1;
}

int kvrl_cipher_generic_initiv(PROV_CIPHER_CTX *ctx, const unsigned char *iv, size_t ivlen) {
    // The length must match exactly, and the second test bounds the two copies below even if
    // iv_len itself were set too large.
    if (ivlen != ctx->iv_len || ivlen > kvrl::ciphers::kMaxIv) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_INVALID_IV_LENGTH);
        return 0;
    }
    ctx->iv_set = 1;
    std::memcpy(ctx->iv, iv, ivlen);
    std::memcpy(ctx->initial_iv, iv, ivlen);
    return 1;
}

int kvrl_cipher_generic_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
                              size_t ivlen, const KVRL_PARAM params[]) {
    return cipher_generic_init_internal(as_ctx(vctx), key, keylen, iv, ivlen, params, true);
}

int kvrl_cipher_generic_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv,
                              size_t ivlen, const KVRL_PARAM params[]) {
    return cipher_generic_init_internal(as_ctx(vctx), key, keylen, iv, ivlen, params, false);
}

int kvrl_cipher_generic_skey_einit(void *vctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                                   const KVRL_PARAM params[]) {
    return skey_init(vctx, skeydata, iv, ivlen, params, true);
}

int kvrl_cipher_generic_skey_dinit(void *vctx, void *skeydata, const unsigned char *iv, size_t ivlen,
                                   const KVRL_PARAM params[]) {
    return skey_init(vctx, skeydata, iv, ivlen, params, false);
}

int kvrl_cipher_generic_get_params(KVRL_PARAM params[], unsigned int md, uint64_t flags, size_t kbits, size_t blkbits,
                                   size_t ivbits) {
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e, "kvrl_cipher_generic_get_params_decoder")) {
        return 0;
    }
    using namespace kvrl::ciphers;
    // Stops at the first value that cannot be stored, with those before it already written. Sizes
    // arrive in bits and are reported in bytes: 256, 128 and 128 give a keylen of 32, a blocksize
    // of 16 and an ivlen of 16.
    return set_uint(e.mode, md) && set_flag(e.aead, flags, kAead) && set_flag(e.custom_iv, flags, kCustomIv) &&
                   set_flag(e.cts, flags, kCts) && set_flag(e.tls_multi, flags, kTlsMulti) &&
                   set_flag(e.has_randkey, flags, kRandKey) && set_flag(e.etm, flags, kEncryptThenMac) &&
                   set_size(e.keylen, kbits / 8) && set_size(e.blocksize, blkbits / 8) && set_size(e.ivlen, ivbits / 8)
               ? 1
               : 0;
}

const KVRL_PARAM *kvrl_cipher_generic_gettable_params(void *) { return kGettable.data(); }

int kvrl_cipher_generic_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    GetCtxEntries e;
    if (!kvrl::params::decode(params, kGetCtxFields, e, "cipher_generic_get_ctx_params_decoder")) {
        return 0;
    }
    // "iv" answers with the IV as the caller last set it, "updated-iv" with the running value, and
    // the two can differ once a chaining mode has processed data.
    if (!set_size(e.ivlen, ctx->iv_len) || !set_uint(e.padding, ctx->pad) ||
        !set_iv(e.iv, ctx->initial_iv, ctx->iv_len) || !set_iv(e.updated_iv, ctx->iv, ctx->iv_len) ||
        !set_uint(e.num, ctx->num) || !set_size(e.keylen, ctx->key_len)) {
        return 0;
    }
    if (e.tls_mac != nullptr && KVRL_PARAM_set_octet_ptr(e.tls_mac, ctx->tls_mac, ctx->tls_mac_size) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_FAILED_TO_SET_PARAMETER);
        return 0;
    }
    return 1;
}

const KVRL_PARAM *kvrl_cipher_generic_gettable_ctx_params(void *, void *) { return kGettableCtx.data(); }

int kvrl_cipher_generic_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    return set_ctx_params(vctx, params, false);
}

const KVRL_PARAM *kvrl_cipher_generic_settable_ctx_params(void *, void *) { return kSettableCtx.data(); }

int kvrl_cipher_var_keylen_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    return set_ctx_params(vctx, params, true);
}

const KVRL_PARAM *kvrl_cipher_var_keylen_settable_ctx_params(void *, void *) { return kSettableVarKeylen.data(); }

// Completes a held partial block, runs whole blocks straight from in to out, and keeps the rest.
// With b = 16, encrypting 10 bytes and then 30 puts out nothing and then 32 bytes, and leaves 8
// held.
int kvrl_cipher_generic_block_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize,
                                     const unsigned char *in, size_t inl) {
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    const size_t b = ctx->block_size;
    if (!ctx->key_set) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    if (ctx->tls_version != 0) {
        return tls_block_record(ctx, out, outl, outsize, in, inl);
    }
    size_t outlint = 0;
    size_t nextblocks;
    if (ctx->partial_len != 0) {
        nextblocks = kvrl_cipher_fillblock(ctx->partial_block, &ctx->partial_len, b, &in, &inl);
    } else {
        // Rounds down to whole blocks, which works for a block size that is a power of two: with b
        // = 16, 40 becomes 32.
        nextblocks = inl & ~(b - 1);
    }
    // A full buffer with nothing after it stays back when decrypting with
    // padding: it may be the last block.
    if (ctx->partial_len == b && (ctx->encrypting || inl > 0 || !ctx->pad)) {
        if (outsize < b) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
            return 0;
        }
        if (ctx->hw->cipher(ctx, out, ctx->partial_block, b) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED);
            return 0;
        }
        ctx->partial_len = 0;
        outlint = b;
        out += b;
    }
    if (nextblocks > 0) {
        // Input that ends on a block boundary may be the end of the message, and its padding can
        // be stripped only in the final call. So 32 bytes pass 16 on and hold 16, while 40 pass
        // 32, as the 8 left over show that more must follow. An input of one block brings
        // nextblocks to zero, hence the second test below.
        if (!ctx->encrypting && ctx->pad && nextblocks == inl) {
            nextblocks -= b;
        }
        // outlint already counts a block written from partial_block, and outsize is measured from
        // the start of the caller's buffer, so the total is what must fit.
        outlint += nextblocks;
        if (outsize < outlint) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
            return 0;
        }
    }
    if (nextblocks > 0) {
        if (ctx->hw->cipher(ctx, out, in, nextblocks) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED);
            return 0;
        }
        in += nextblocks;
        inl -= nextblocks;
    }
    // What remains is less than a block, or exactly one when it was held back above, so it fits
    // into the emptied partial_block.
    if (inl != 0 && !kvrl_cipher_trailingdata(ctx->partial_block, &ctx->partial_len, b, &in, &inl)) {
        return 0;
    }
    *outl = outlint;
    return inl == 0 ? 1 : 0;
}

int kvrl_cipher_generic_block_final(void *vctx, unsigned char *out, size_t *outl, size_t outsize) {
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    const size_t b = ctx->block_size;
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (!ctx->key_set) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    // A TLS record is completed within its update call, so there is nothing for a final call to
    // finish.
    if (ctx->tls_version != 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED);
        return 0;
    }
    if (ctx->encrypting) {
        // With padding this path puts out one block even when nothing is held. Without it, an
        // empty buffer ends the message normally and an incomplete block is an error.
        if (ctx->pad) {
            kvrl_cipher_padblock(ctx->partial_block, &ctx->partial_len, b);
        } else if (ctx->partial_len == 0) {
            *outl = 0;
            return 1;
        } else if (ctx->partial_len != b) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH);
            return 0;
        }
        if (outsize < b) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
            return 0;
        }
        if (ctx->hw->cipher(ctx, out, ctx->partial_block, b) == 0) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED);
            return 0;
        }
        ctx->partial_len = 0;
        *outl = b;
        return 1;
    }
    // Padded ciphertext has at least one block, and update holds the last one back, so anything
    // but a full buffer means that the input was cut short or was not whole blocks. An empty
    // buffer is a normal end just when padding is off.
    if (ctx->partial_len != b) {
        if (ctx->partial_len == 0 && !ctx->pad) {
            *outl = 0;
            return 1;
        }
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_WRONG_FINAL_BLOCK_LENGTH);
        return 0;
    }
    // Decrypted inside the buffer, so out receives nothing until the padding has been checked, and
    // then just the plaintext: 12 bytes of a 16-byte block when the padding is 4.
    if (ctx->hw->cipher(ctx, ctx->partial_block, ctx->partial_block, b) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED);
        return 0;
    }
    if (ctx->pad && !kvrl_cipher_unpadblock(ctx->partial_block, &ctx->partial_len, b)) {
        return 0;
    }
    if (outsize < ctx->partial_len) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    std::memcpy(out, ctx->partial_block, ctx->partial_len);
    *outl = ctx->partial_len;
    ctx->partial_len = 0;
    return 1;
}

int kvrl_cipher_generic_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize,
                                      const unsigned char *in, size_t inl) {
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    if (!ctx->key_set) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    if (inl == 0) {
        *outl = 0;
        return 1;
    }
    if (outsize < inl) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    if (ctx->hw->cipher(ctx, out, in, inl) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED);
        return 0;
    }
    *outl = inl;
    // On decryption in TLS mode the fixed part and then the MAC are taken off the end by
    // shortening outl; the bytes stay in out. With 100 bytes, a fixed strip of 24 and a MAC of 20,
    // outl falls to 76, tls_mac points at out + 56 and outl ends as 56. That pointer is borrowed,
    // so it lasts no longer than the caller's buffer.
    if (!ctx->encrypting && ctx->tls_version != 0) {
        if (*outl < ctx->tls_fixed_strip) {
            return 0;
        }
        *outl -= ctx->tls_fixed_strip;
        if (ctx->tls_mac_size > 0) {
            if (*outl < ctx->tls_mac_size) {
                return 0;
            }
            ctx->tls_mac = out + *outl - ctx->tls_mac_size;
            *outl -= ctx->tls_mac_size;
        }
    }
    return 1;
}

// The stream path holds no data back, so the output length is 0 and the call just checks that the
// provider runs and a key is set.
int kvrl_cipher_generic_stream_final(void *vctx, unsigned char *, size_t *outl, size_t) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (!as_ctx(vctx)->key_set) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    *outl = 0;
    return 1;
}

// Passes the data to hw->cipher in one go, without partial_block, padding or the TLS steps. inl is
// not checked against the block size here, so a caller of a block mode has to bring whole blocks
// or rely on hw->cipher to refuse.
int kvrl_cipher_generic_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                               size_t inl) {
    PROV_CIPHER_CTX *ctx = as_ctx(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (!ctx->key_set) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_NO_KEY_SET);
        return 0;
    }
    if (outsize < inl) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_OUTPUT_BUFFER_TOO_SMALL);
        return 0;
    }
    if (ctx->hw->cipher(ctx, out, in, inl) == 0) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_CIPHER_OPERATION_FAILED);
        return 0;
    }
    *outl = inl;
    return 1;
}

}  // extern "C"
