// ChaCha20 (RFC 8439 2.4) over the generic stream path, and the
// ChaCha20-Poly1305 AEAD (RFC 8439 2.8) with the TLS record use of RFC 7905.
#include "cipher_chacha20.h"

#include "cipher_generic.h"
#include "cipher_tables.h"

#include "internal/chacha.h"
#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/poly1305.h"
#include "internal/providers.h"

#include <cstring>

using kvrl::ciphers::kUnset;
using kvrl::params::locate;

namespace {

namespace c = kvrl::ciphers;

// All five are byte counts. The plain cipher's 16-byte IV is a 4-byte block counter followed by a
// 12-byte nonce, while the AEAD takes just the 12-byte nonce and sets the counter itself. The
// 13-byte TLS header is an 8-byte sequence number, a type byte, two version bytes and a two-byte
// length at offset 11.
constexpr size_t kKeyLen = 32, kIvLen = 16, kAeadIvLen = 12, kTagLen = 16, kTlsAadLen = 13;

// decode() fills in one pointer per parameter found in the caller's array. A member that is still
// null afterwards was not passed, and the handlers skip it. ChachaSet, AeadGet and AeadSet follow
// the same rule.
struct ChachaGet {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *updated_iv = nullptr;
};
constexpr kvrl::params::Field<ChachaGet> kChachaGetFields[] = {
    locate<&ChachaGet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&ChachaGet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&ChachaGet::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
};
// Derived from the same field table that decode() uses, so the advertised list and the accepted
// names stay in step. It has static storage, which lets the gettable call hand out its data()
// pointer.
constexpr auto kChachaGettable = kvrl::params::describe(kChachaGetFields);
struct ChachaSet {
    const KVRL_PARAM *keylen = nullptr, *ivlen = nullptr;
};
constexpr kvrl::params::Field<ChachaSet> kChachaSetFields[] = {
    locate<&ChachaSet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&ChachaSet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kChachaSettable = kvrl::params::describe(kChachaSetFields);
struct AeadGet {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *taglen = nullptr, *tag = nullptr, *tlsaadpad = nullptr;
};
constexpr kvrl::params::Field<AeadGet> kAeadGetFields[] = {
    locate<&AeadGet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadGet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadGet::taglen>("taglen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadGet::tag>("tag", KVRL_PARAM_OCTETS),
    locate<&AeadGet::tlsaadpad>("tlsaadpad", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kAeadGettable = kvrl::params::describe(kAeadGetFields);
struct AeadSet {
    const KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *tag = nullptr, *tlsaad = nullptr, *tlsivfixed = nullptr;
};
constexpr kvrl::params::Field<AeadSet> kAeadSetFields[] = {
    locate<&AeadSet::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadSet::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&AeadSet::tag>("tag", KVRL_PARAM_OCTETS),
    locate<&AeadSet::tlsaad>("tlsaad", KVRL_PARAM_OCTETS),
    locate<&AeadSet::tlsivfixed>("tlsivfixed", KVRL_PARAM_OCTETS),
};
constexpr auto kAeadSettable = kvrl::params::describe(kAeadSetFields);

// Keystream input and Poly1305 padding.
constexpr unsigned char kZero[128] = {};

// A plain cast of the start address, so a PROV_CIPHER_CTX passed through here must be the one at
// the head of a PROV_CHACHA20_CTX.
PROV_CHACHA20_CTX *as_chacha(void *p) { return static_cast<PROV_CHACHA20_CTX *>(p); }

// The block counter carries into the first nonce word rather than wrapping.
void advance(PROV_CHACHA20_CTX *ctx, uint32_t blocks) {
    const uint32_t ctr = ctx->counter[0] + blocks;
    ctx->counter[0] = ctr;
    // An unsigned sum smaller than one of its addends has wrapped: 0xFFFFFFFE + 2 gives 0, and 0 <
    // 2 triggers the carry. The carry stops at word 1.
    if (ctr < blocks) {
        ++ctx->counter[1];
    }
}

// A null key keeps the key words already loaded. The counter words are left alone here; they
// belong to chacha20_initiv.
int chacha20_initkey(PROV_CIPHER_CTX *bctx, const unsigned char *key, size_t) {
    PROV_CHACHA20_CTX *ctx = as_chacha(bctx);
    if (key != nullptr) {
        for (int i = 0; i < 8; ++i) {
            ctx->key[i] = kvrl::load_le32(key + 4 * i);
        }
    }
    // Bytes left in buf were produced under the previous key or position and must not be mixed
    // into new output.
    ctx->buf_used = 0;
    return 1;
}

// Reloads the position from the saved IV: word 0 becomes the block counter and words 1 to 3 the
// nonce. Without a saved IV the counter words stay as they are.
int chacha20_initiv(PROV_CIPHER_CTX *bctx) {
    PROV_CHACHA20_CTX *ctx = as_chacha(bctx);
    if (ctx->base.iv_set) {
        for (int i = 0; i < 4; ++i) {
            ctx->counter[i] = kvrl::load_le32(ctx->base.initial_iv + 4 * i);
        }
    }
    ctx->buf_used = 0;
    return 1;
}

// Works in three steps so that a message may be split at any byte: use up keystream left from the
// last call, run the whole blocks directly from in to out, then make one buffered block for the
// tail. Encryption and decryption are the same XOR.
int chacha20_cipher(PROV_CIPHER_CTX *bctx, unsigned char *out, const unsigned char *in, size_t len) {
    PROV_CHACHA20_CTX *ctx = as_chacha(bctx);
    uint32_t n = ctx->buf_used;
    if (n != 0) {
        while (len > 0 && n < 64) {
            *out++ = static_cast<unsigned char>(*in++ ^ ctx->buf[n++]);
            --len;
        }
        // Zero stands for an empty buffer, so a fully used block is recorded as 0 and not as 64.
        ctx->buf_used = n == 64 ? 0 : n;
        if (len == 0) {
            return 1;
        }
    }
    const size_t rem = len % 64;
    size_t whole = len - rem;
    while (whole >= 64) {
        size_t blocks = whole / 64;
        // Stop at a wrap of the 32-bit counter, so that the carry into the
        // nonce word lands between two calls.
        if (blocks > 0xFFFFFFFFu) {
            blocks = 0xFFFFFFFFu;
        }
        // With the counter at 0xFFFFFFFE and 5 blocks to do, room is 2: the first pass handles 2
        // blocks, advance() wraps the counter to 0 and carries, and the second pass handles the
        // other 3.
        const uint32_t room = 0u - ctx->counter[0];  // blocks before the wrap; 0 means 2^32
        if (room != 0 && blocks > room) {
            blocks = room;
        }
        kvrl_chacha20_ctr32(out, in, blocks * 64, ctx->key, ctx->counter);
        // The block function is given the counter but its progress is recorded here, so each call
        // to it needs a matching advance() before the next one.
        advance(ctx, static_cast<uint32_t>(blocks));
        in += blocks * 64;
        out += blocks * 64;
        whole -= blocks * 64;
    }
    if (rem != 0) {
        // Encrypting zeros in place leaves the bare keystream block in buf, where the next call
        // can find the part not used now.
        std::memset(ctx->buf, 0, sizeof ctx->buf);
        kvrl_chacha20_ctr32(ctx->buf, ctx->buf, 64, ctx->key, ctx->counter);
        advance(ctx, 1);
        for (size_t i = 0; i < rem; ++i) {
            out[i] = static_cast<unsigned char>(in[i] ^ ctx->buf[i]);
        }
        // For a 100-byte call on an empty buffer, one block is done directly and rem is 36, so the
        // next call continues at buf[36] with 28 bytes in hand.
        ctx->buf_used = static_cast<uint32_t>(rem);
    }
    return 1;
}

// The generic routine table, no copy routine (the context is copied whole),
// then the IV set-up.
struct PROV_CIPHER_HW_CHACHA20 {
    // Must stay the first member: the context stores a pointer to this base table, and
    // chacha20_init casts it back to the full type to reach initiv.
    PROV_CIPHER_HW base;
    int (*initiv)(PROV_CIPHER_CTX *ctx);
};

constexpr PROV_CIPHER_HW_CHACHA20 kChachaHw = {{chacha20_initkey, chacha20_cipher, nullptr}, chacha20_initiv};

const PROV_CIPHER_HW *kvrl_prov_cipher_hw_chacha20() { return &kChachaHw.base; }

// Lengths are fixed, so a caller can confirm the expected value but not change it. An unreadable
// parameter and a wrong value raise different errors, and both give false.
bool read_size(const KVRL_PARAM *p, size_t want, int wrong) {
    size_t v = 0;
    if (KVRL_PARAM_get_size_t(p, &v) == 0) {
        return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER) != 0;
    }
    return v == want || KVRL_PROV_FAIL(wrong) != 0;
}

// A null p means the caller did not ask for this value and counts as success, which lets callers
// chain these calls without checks of their own.
bool write_size(KVRL_PARAM *p, size_t v) {
    return p == nullptr || KVRL_PARAM_set_size_t(p, v) != 0 || KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER) != 0;
}

int chacha20_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    if (vctx == nullptr) {
        return 0;
    }
    ChachaSet e;
    if (!kvrl::params::decode(params, kChachaSetFields, e)) {
        return 0;
    }
    if (e.keylen != nullptr && !read_size(e.keylen, kKeyLen, PROV_R_INVALID_KEY_LENGTH)) {
        return 0;
    }
    if (e.ivlen != nullptr && !read_size(e.ivlen, kIvLen, PROV_R_INVALID_IV_LENGTH)) {
        return 0;
    }
    return 1;
}

// Reports the fixed lengths and, on request, the current counter and nonce words in the IV's own
// byte layout.
int chacha20_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_CHACHA20_CTX *ctx = as_chacha(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    ChachaGet e;
    if (!kvrl::params::decode(params, kChachaGetFields, e)) {
        return 0;
    }
    if (!write_size(e.ivlen, kIvLen) || !write_size(e.keylen, kKeyLen)) {
        return 0;
    }
    // The counter names the next block to generate, not the next byte. After 100 bytes from
    // counter 0 it reads 2, although 28 bytes of block 1 still wait in buf, so the value alone
    // does not capture a position inside a block.
    if (e.updated_iv != nullptr) {
        unsigned char iv[kIvLen];
        for (int i = 0; i < 4; ++i) {
            kvrl::store_le32(iv + 4 * i, ctx->counter[i]);
        }
        if (KVRL_PARAM_set_octet_string(e.updated_iv, iv, sizeof iv) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    return 1;
}

const KVRL_PARAM *chacha20_gettable_ctx_params(void *, void *) { return kChachaGettable.data(); }
const KVRL_PARAM *chacha20_settable_ctx_params(void *, void *) { return kChachaSettable.data(); }

int chacha20_get_params(KVRL_PARAM params[]) {
    // Sizes here are in bits: a 256-bit key, an 8-bit block, since a stream cipher works byte by
    // byte, and a 128-bit IV that includes the counter.
    return kvrl_cipher_generic_get_params(params, c::kStream, c::kCustomIv, 256, 8, 128);
}

void *chacha20_newctx(void *) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    // Zeroed memory gives buf_used, the counter and the flags a defined start before the generic
    // set-up runs.
    auto *ctx = static_cast<PROV_CHACHA20_CTX *>(KVRL_ZALLOC(sizeof(PROV_CHACHA20_CTX)));
    if (ctx != nullptr) {
        kvrl_chacha20_initctx(ctx);
    }
    return ctx;
}

void chacha20_freectx(void *vctx) {
    if (vctx != nullptr) {
        // The generic reset needs the base intact, so it comes before the memory is released.
        kvrl_cipher_generic_reset_ctx(&as_chacha(vctx)->base);
        KVRL_CLEAR_FREE(vctx, sizeof(PROV_CHACHA20_CTX));
    }
}

void *chacha20_dupctx(void *vctx) {
    if (vctx == nullptr || kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_CHACHA20_CTX *>(KVRL_MALLOC(sizeof(PROV_CHACHA20_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    // A byte copy takes over key, counter and buffered keystream, so the duplicate continues at
    // the same byte. It also repeats the pointers in the base, which is why dup_tlsmac must
    // succeed before the copy is handed out.
    std::memcpy(dst, vctx, sizeof *dst);
    if (kvrl_cipher_generic_dup_tlsmac(&dst->base, &as_chacha(vctx)->base) == 0) {
        // Freed directly and not through chacha20_freectx, whose reset would act on base fields
        // that still mirror the source context.
        KVRL_CLEAR_FREE(dst, sizeof *dst);
        return nullptr;
    }
    return dst;
}

// Shared by both directions. The generic init gets null instead of params because they are applied
// at the end, after key and IV are in place; a rejected parameter therefore fails the call with
// the new key and IV already loaded.
int chacha20_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                  const KVRL_PARAM params[], bool enc) {
    PROV_CHACHA20_CTX *ctx = as_chacha(vctx);
    const int r = enc ? kvrl_cipher_generic_einit(vctx, key, keylen, iv, ivlen, nullptr)
                      : kvrl_cipher_generic_dinit(vctx, key, keylen, iv, ivlen, nullptr);
    if (r == 0) {
        return 0;
    }
    // The generic init has to run first, since initiv reads the IV from base.initial_iv. A call
    // without an IV does not reload the counter here.
    if (iv != nullptr) {
        reinterpret_cast<const PROV_CIPHER_HW_CHACHA20 *>(ctx->base.hw)->initiv(&ctx->base);
    }
    return chacha20_set_ctx_params(vctx, params) != 0 ? r : 0;
}

// ---------------------------------------------------------------------------
// ChaCha20-Poly1305

struct PROV_CHACHA20_POLY1305_CTX {
    // Must stay first, because as_aead turns a pointer to this base back into the whole context.
    PROV_CIPHER_CTX base;
    // A complete inner cipher context with its own base. It holds the key, the running counter and
    // partly used keystream for the text.
    PROV_CHACHA20_CTX chacha;
    POLY1305_CTX poly1305;
    // The IV as three little-endian words. TLS records derive their nonce from this copy, so
    // XORing in one record's sequence number does not disturb the next.
    uint32_t nonce[3];
    // When encrypting, the tag just computed; when decrypting, the tag the caller expects.
    unsigned char tag[kTagLen];
    // The 13 header bytes followed by three zeros, which is exactly one padded Poly1305 block.
    unsigned char tls_aad[16];
    struct {
        uint64_t aad, text;
    } len;                        // bytes of AAD and text fed to Poly1305 for the current message
    unsigned int aad : 1;         // AAD fed, its padding still owed
    unsigned int mac_inited : 1;  // Poly1305 keyed for the current message
    unsigned int spent : 1;       // the nonce's message is closed
    // Stays 0 until a "tag" parameter is accepted; the decrypting final call refuses to run while
    // it is 0.
    size_t tag_len;
    // The payload size of a record announced by "tlsaad", without its tag, or kUnset when no
    // record is pending. Zero is a real value here: a record with an empty payload.
    size_t tls_payload_length;
    size_t tls_aad_pad_sz;
};

PROV_CHACHA20_POLY1305_CTX *as_aead(void *p) { return static_cast<PROV_CHACHA20_POLY1305_CTX *>(p); }

// The generic routine table (key set-up only), then the AEAD's own steps.
struct PROV_CIPHER_HW_CHACHA20_POLY1305 {
    PROV_CIPHER_HW base;
    int (*aead_cipher)(PROV_CIPHER_CTX *ctx, unsigned char *out, size_t *outl, const unsigned char *in, size_t inl);
    int (*initiv)(PROV_CIPHER_CTX *ctx);
    int (*tls_init)(PROV_CIPHER_CTX *ctx, unsigned char *aad, size_t alen);
    int (*tls_iv_set_fixed)(PROV_CIPHER_CTX *ctx, unsigned char *fixed, size_t flen);
};

// Valid because base.hw of an AEAD context points at the first member of kAeadHw.
const PROV_CIPHER_HW_CHACHA20_POLY1305 *hw_of(const PROV_CHACHA20_POLY1305_CTX *ctx) {
    return reinterpret_cast<const PROV_CIPHER_HW_CHACHA20_POLY1305 *>(ctx->base.hw);
}

// Drops the message in progress, including a pending TLS record. It leaves spent alone, so loading
// a key without an IV does not reopen a nonce that is used up.
void reset_message(PROV_CHACHA20_POLY1305_CTX *ctx) {
    ctx->len.aad = 0;
    ctx->len.text = 0;
    ctx->aad = 0;
    ctx->mac_inited = 0;
    ctx->tls_payload_length = kUnset;
}

int chacha20_poly1305_initkey(PROV_CIPHER_CTX *bctx, const unsigned char *key, size_t keylen) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(bctx);
    reset_message(ctx);
    // Hands just the key to the inner cipher. The null IV leaves its nonce words to
    // chacha20_poly1305_initiv.
    return bctx->encrypting ? kvrl_chacha20_einit(&ctx->chacha, key, keylen, nullptr, 0, nullptr)
                            : kvrl_chacha20_dinit(&ctx->chacha, key, keylen, nullptr, 0, nullptr);
}

int chacha20_poly1305_initiv(PROV_CIPHER_CTX *bctx) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(bctx);
    reset_message(ctx);
    // Four zero bytes and the 12-byte nonce form the 16-byte IV of the inner cipher, so its block
    // counter starts at 0.
    unsigned char block[kIvLen] = {};
    std::memcpy(block + 4, ctx->base.initial_iv, kAeadIvLen);
    const int r = ctx->base.encrypting ? kvrl_chacha20_einit(&ctx->chacha, nullptr, 0, block, sizeof block, nullptr)
                                       : kvrl_chacha20_dinit(&ctx->chacha, nullptr, 0, block, sizeof block, nullptr);
    // The inner init has already decoded the nonce into counter words 1 to 3, so they are copied
    // from there.
    for (int i = 0; i < 3; ++i) {
        ctx->nonce[i] = ctx->chacha.counter[i + 1];
    }
    ctx->base.iv_set = 1;
    // A new IV opens a new message. The other place that clears this flag is the TLS header
    // set-up.
    ctx->spent = 0;
    return r;
}

// Fills up to the next 16-byte boundary: a count of 13 adds 3 zeros, and a count of 16 or 0 adds
// nothing.
void pad16(PROV_CHACHA20_POLY1305_CTX *ctx, uint64_t count) {
    const size_t r = static_cast<size_t>(count % 16);
    if (r != 0) {
        kvrl_poly1305_update(&ctx->poly1305, kZero, 16 - r);
    }
}

// Poly1305's one-time key from keystream block 0; text starts at block 1.
void key_mac(PROV_CHACHA20_POLY1305_CTX *ctx) {
    kvrl::Wiped<unsigned char[64]> block;
    // Runs at the first data of a message or at its close if there was none. The counter is forced
    // to 0 whatever the IV set-up left there, and moved to 1 afterwards so that the text does not
    // reuse the block that keyed the MAC.
    ctx->chacha.counter[0] = 0;
    kvrl_chacha20_ctr32(block.v, kZero, 64, ctx->chacha.key, ctx->chacha.counter);
    kvrl_poly1305_init(&ctx->poly1305, block.v);
    ctx->chacha.counter[0] = 1;
    ctx->chacha.buf_used = 0;
    ctx->len.aad = 0;
    ctx->len.text = 0;
    ctx->mac_inited = 1;
}

// Closes the message: padding, the length block, the tag into out.
void close_mac(PROV_CHACHA20_POLY1305_CTX *ctx, unsigned char out[kTagLen]) {
    // The AAD padding is still owed here if no text followed the AAD; otherwise the first text
    // call has already added it.
    if (ctx->aad) {
        pad16(ctx, ctx->len.aad);
        ctx->aad = 0;
    }
    pad16(ctx, ctx->len.text);
    unsigned char lens[16];
    // The lengths count real bytes without padding, AAD first. With 13 bytes of AAD and 5 of text
    // the MAC sees 13 + 3 + 5 + 11 + 16 = 48 bytes.
    kvrl::store_le64(lens, ctx->len.aad);
    kvrl::store_le64(lens + 8, ctx->len.text);
    kvrl_poly1305_update(&ctx->poly1305, lens, sizeof lens);
    kvrl_poly1305_final(&ctx->poly1305, out);
    // From here the entries refuse further data until a new IV or a new TLS header arrives.
    ctx->mac_inited = 0;
    ctx->spent = 1;
}

// A whole TLS record in one pass: plen payload bytes, then the 16-byte tag
// (room for it when encrypting).  The keystream goes into a scratch area
// on the stack; records of up to 64 bytes take blocks 0 and 1 in one call
// and hash the AAD, the text, its padding and the lengths in one update.
// A wrong tag zeroes the output and leaves outl as it was (no error
// record).  The record uses up its nonce: the next one needs its "tlsaad".
int tls_record(PROV_CHACHA20_POLY1305_CTX *ctx, unsigned char *out, size_t *outl, const unsigned char *in,
               size_t plen) {
    const size_t inl = plen + kTagLen;
    PROV_CHACHA20_CTX &cc = ctx->chacha;
    alignas(16) kvrl::Wiped<unsigned char[144]> scratch;
    unsigned char *buf = scratch.v;
    // Layout of the scratch area: keystream block 0 at 0 to 63, block 1 at 64 to 127, and 16 spare
    // bytes for the lengths when the text fills block 1. tohash starts 16 bytes before the text,
    // so AAD and text lie next to each other.
    unsigned char *ctr = buf + 64, *tohash = buf + 48;
    // The unsigned wrap gives the distance to the next multiple of 16: plen 20 gives 12, plen 32
    // gives 0.
    const size_t pad = (0 - plen) % 16;
    cc.counter[0] = 0;
    if (plen <= 64) {
        // This call reads 128 bytes of zeros, the full size of kZero, so the two sizes must change
        // together.
        kvrl_chacha20_ctr32(buf, kZero, 128, cc.key, cc.counter);
        kvrl_poly1305_init(&ctx->poly1305, buf);
        cc.buf_used = 0;
        // Overwrites the end of block 0. That is allowed after poly1305_init, which takes its key
        // from the first 32 bytes.
        std::memcpy(tohash, ctx->tls_aad, 16);
        ctx->len.aad = kTlsAadLen;
        ctx->len.text = plen;
        for (size_t i = 0; i < plen; ++i) {
            if (ctx->base.encrypting) {
                // In both directions ctr ends up holding the ciphertext, since that is what the
                // MAC covers.
                ctr[i] = static_cast<unsigned char>(ctr[i] ^ in[i]);
                out[i] = ctr[i];
            } else {
                const unsigned char c = in[i];  // in may be out
                out[i] = static_cast<unsigned char>(ctr[i] ^ c);
                ctr[i] = c;
            }
        }
        // Clears the keystream left behind the text, because the MAC expects zeros there.
        std::memset(ctr + plen, 0, pad);
        kvrl::store_le64(ctr + plen + pad, ctx->len.aad);
        kvrl::store_le64(ctr + plen + pad + 8, ctx->len.text);
        // For a 20-byte payload this hashes 16 + 20 + 12 + 16 = 64 bytes.
        kvrl_poly1305_update(&ctx->poly1305, tohash, 16 + plen + pad + 16);
    } else {
        kvrl_chacha20_ctr32(buf, kZero, 64, cc.key, cc.counter);
        kvrl_poly1305_init(&ctx->poly1305, buf);
        // Block 0 has keyed the MAC, so the text starts at block 1. The counter is not advanced
        // afterwards, as the whole text goes through one call and the nonce is then finished.
        cc.counter[0] = 1;
        cc.buf_used = 0;
        kvrl_poly1305_update(&ctx->poly1305, ctx->tls_aad, 16);
        ctx->len.aad = kTlsAadLen;
        ctx->len.text = plen;
        if (ctx->base.encrypting) {
            kvrl_chacha20_ctr32(out, in, plen, cc.key, cc.counter);
            kvrl_poly1305_update(&ctx->poly1305, out, plen);
        } else {
            // Hashing comes before decryption because in and out may be the same buffer, and
            // decrypting would destroy the ciphertext. When encrypting the order is reversed, as
            // the ciphertext exists just after the cipher has run.
            kvrl_poly1305_update(&ctx->poly1305, in, plen);
            kvrl_chacha20_ctr32(out, in, plen, cc.key, cc.counter);
        }
        kvrl_poly1305_update(&ctx->poly1305, kZero, pad);
        kvrl::store_le64(ctr, ctx->len.aad);
        kvrl::store_le64(ctr + 8, ctx->len.text);
        kvrl_poly1305_update(&ctx->poly1305, ctr, 16);
    }
    // A decrypting record puts its computed tag into scratch, which is wiped on return, and leaves
    // ctx->tag unchanged.
    kvrl_poly1305_final(&ctx->poly1305, ctx->base.encrypting ? ctx->tag : tohash);
    ctx->tls_payload_length = kUnset;
    ctx->spent = 1;
    if (ctx->base.encrypting) {
        std::memcpy(out + plen, ctx->tag, kTagLen);
        *outl = inl;
        return 1;
    }
    // The verdict is public (the caller learns it); the tags are not.
    if (kvrl::ct::declassify(CRYPTO_mem_differ(tohash, in + plen, kTagLen)) != 0) {
        if (inl > kTagLen) {
            KOVREL_mem_wipe(out, plen);
        }
        return 0;
    }
    *outl = inl - kTagLen;
    return 1;
}

// The AEAD step of RFC 8439 2.8 over one call: AAD (no output), text, and
// the close (no input, or a record that carries its tag after plen bytes).
// CT: the tag comparison; a wrong tag wipes what was decrypted.
int chacha20_poly1305_aead_cipher(PROV_CIPHER_CTX *bctx, unsigned char *out, size_t *outl, const unsigned char *in,
                                  size_t inl) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(bctx);
    // Read before anything is changed: this local copy is still needed after the field has been
    // reset below.
    size_t plen = ctx->tls_payload_length;
    if (!ctx->mac_inited) {
        // A pending record with an output buffer takes the one-pass route, provided the input is
        // payload plus tag, so 36 bytes for a payload of 20. With any other size the call fails
        // before the MAC is keyed.
        if (plen != kUnset && out != nullptr) {
            return inl == plen + kTagLen ? tls_record(ctx, out, outl, in, plen) : 0;
        }
        key_mac(ctx);
        if (plen != kUnset) {
            // A record whose first call brings more AAD does not use the one-pass route. The
            // header is hashed without padding here, so the extra AAD follows it directly and the
            // whole is padded once.
            kvrl_poly1305_update(&ctx->poly1305, ctx->tls_aad, kTlsAadLen);
            ctx->len.aad = kTlsAadLen;
            ctx->aad = 1;
        }
    }
    if (in != nullptr && out == nullptr) {
        // The AAD section was padded and closed when the text began, so late AAD can no longer be
        // placed in the MAC input.
        if (ctx->len.text != 0) {
            *outl = 0;
            return KVRL_PROV_FAIL(PROV_R_UPDATE_CALL_OUT_OF_ORDER);
        }
        kvrl_poly1305_update(&ctx->poly1305, in, inl);
        ctx->len.aad += inl;
        // AAD may come in several pieces. Padding waits until the text or the close, because
        // padding each piece would change the tag.
        ctx->aad = 1;
        *outl = inl;
        return 1;
    }
    if (in != nullptr) {
        if (ctx->aad) {
            pad16(ctx, ctx->len.aad);
            ctx->aad = 0;
        }
        ctx->tls_payload_length = kUnset;
        // Without a record, all input is text and plen equals inl, which leads to the early return
        // below. With a record, inl is 16 more than plen, and control goes on to the tag.
        if (plen == kUnset) {
            plen = inl;
        } else if (inl != plen + kTagLen) {
            *outl = 0;
            return 0;
        }
        if (ctx->base.encrypting) {
            // Uses the buffering cipher and not the raw block function, since text may arrive in
            // pieces that end inside a block.
            chacha20_cipher(&ctx->chacha.base, out, in, plen);
            kvrl_poly1305_update(&ctx->poly1305, out, plen);
        } else {
            // The ciphertext must be hashed before an in-place decryption overwrites it.
            kvrl_poly1305_update(&ctx->poly1305, in, plen);
            chacha20_cipher(&ctx->chacha.base, out, in, plen);
        }
        ctx->len.text += plen;
        if (inl == plen) {
            *outl = inl;
            return 1;
        }
    }
    kvrl::Wiped<unsigned char[kTagLen]> computed;
    // When decrypting, the result goes to a separate buffer, since ctx->tag holds the expected
    // value for the comparison below.
    close_mac(ctx, ctx->base.encrypting ? ctx->tag : computed.v);
    if (in != nullptr) {
        if (ctx->base.encrypting) {
            std::memcpy(out + plen, ctx->tag, kTagLen);
            *outl = inl;
            return 1;
        }
        // The verdict is public (the caller learns it); the tags are not.
        if (kvrl::ct::declassify(CRYPTO_mem_differ(computed.v, in + plen, kTagLen)) != 0) {
            KOVREL_mem_wipe(out, plen);
            *outl = 0;
            return 0;
        }
        *outl = inl - kTagLen;
        return 1;
    }
    // The close of a message that was fed in pieces. Earlier calls have already handed out the
    // decrypted text, so a caller must discard it when this step fails.
    if (!ctx->base.encrypting && kvrl::ct::declassify(CRYPTO_mem_differ(computed.v, ctx->tag, ctx->tag_len)) != 0) {
        *outl = 0;
        return KVRL_PROV_FAIL(PROV_R_BAD_DECRYPT);
    }
    *outl = 0;
    return 1;
}

// The record header: 16 (the tag length) or 0.  A refused header is not
// stored: a record pending under an earlier header must not be hashed with
// the refused one's bytes.
int chacha20_poly1305_tls_init(PROV_CIPHER_CTX *bctx, unsigned char *aad, size_t alen) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(bctx);
    if (alen != kTlsAadLen) {
        return 0;
    }
    // The last two header bytes hold the record length, big-endian. On decryption it includes the
    // tag: 36 becomes a payload of 20, and 16 is the smallest accepted value, an empty payload.
    size_t len = kvrl::load_be16(aad + 11);
    if (!ctx->base.encrypting) {
        if (len < kTagLen) {
            return 0;
        }
        len -= kTagLen;
    }
    std::memcpy(ctx->tls_aad, aad, alen);
    std::memset(ctx->tls_aad + alen, 0, sizeof ctx->tls_aad - alen);
    // The MAC covers the header with the payload length, so the reduced value is written back
    // before the header is hashed.
    kvrl::store_be16(ctx->tls_aad + 11, static_cast<uint16_t>(len));
    ctx->tls_payload_length = len;
    // The record's nonce: the sequence number XORed into the fixed IV.
    ctx->chacha.counter[1] = ctx->nonce[0];
    ctx->chacha.counter[2] = ctx->nonce[1] ^ kvrl::load_le32(aad);
    ctx->chacha.counter[3] = ctx->nonce[2] ^ kvrl::load_le32(aad + 4);
    // Abandons any unfinished message and opens the new nonce for one record.
    ctx->mac_inited = 0;
    ctx->spent = 0;
    return static_cast<int>(kTagLen);
}

// Must be called before the header of the first record that uses this IV, since
// chacha20_poly1305_tls_init reads these words. It does not clear spent; the next header does
// that.
int chacha20_poly1305_tls_iv_set_fixed(PROV_CIPHER_CTX *bctx, unsigned char *fixed, size_t flen) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(bctx);
    if (flen != kAeadIvLen) {
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        ctx->nonce[i] = kvrl::load_le32(fixed + 4 * i);
        ctx->chacha.counter[i + 1] = ctx->nonce[i];
    }
    return 1;
}

// The generic cipher slot is null, so text has to go through aead_cipher; the AEAD's update, final
// and cipher entries do this.
constexpr PROV_CIPHER_HW_CHACHA20_POLY1305 kAeadHw = {{chacha20_poly1305_initkey, nullptr, nullptr},
                                                      chacha20_poly1305_aead_cipher,
                                                      chacha20_poly1305_initiv,
                                                      chacha20_poly1305_tls_init,
                                                      chacha20_poly1305_tls_iv_set_fixed};

const PROV_CIPHER_HW *kvrl_prov_cipher_hw_chacha20_poly1305() { return &kAeadHw.base; }

// Parameters are applied one after another. If a later one is refused, those already accepted stay
// in effect.
int chacha20_poly1305_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    AeadSet e;
    if (!kvrl::params::decode(params, kAeadSetFields, e)) {
        return 0;
    }
    if (e.keylen != nullptr && !read_size(e.keylen, kKeyLen, PROV_R_INVALID_KEY_LENGTH)) {
        return 0;
    }
    // A valid "ivlen" confirms the length only; it does not make a spent
    // nonce usable again.
    if (e.ivlen != nullptr && !read_size(e.ivlen, kAeadIvLen, PROV_R_INVALID_IV_LENGTH)) {
        return 0;
    }
    if (const KVRL_PARAM *p = e.tag; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (p->data_size != kTagLen) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH);
        }
        // Without data, "tag" confirms the length alone and is accepted in both directions. With
        // data it supplies the expected tag, which makes sense for decryption alone.
        if (p->data != nullptr) {
            if (ctx->base.encrypting) {
                return KVRL_PROV_FAIL(PROV_R_TAG_NOT_NEEDED);
            }
            std::memcpy(ctx->tag, p->data, kTagLen);
        }
        ctx->tag_len = kTagLen;
    }
    if (const KVRL_PARAM *p = e.tlsaad; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // The header handler answers with the number of bytes a record grows by, later reported as
        // "tlsaadpad"; 0 means it refused the header.
        const int pad = hw_of(ctx)->tls_init(&ctx->base, static_cast<unsigned char *>(p->data), p->data_size);
        if (pad == 0) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_DATA);
        }
        ctx->tls_aad_pad_sz = static_cast<size_t>(pad);
    }
    if (const KVRL_PARAM *p = e.tlsivfixed; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (hw_of(ctx)->tls_iv_set_fixed(&ctx->base, static_cast<unsigned char *>(p->data), p->data_size) == 0) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
    }
    return 1;
}

int chacha20_poly1305_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    AeadGet e;
    if (!kvrl::params::decode(params, kAeadGetFields, e)) {
        return 0;
    }
    if (!write_size(e.ivlen, kAeadIvLen) || !write_size(e.keylen, kKeyLen) || !write_size(e.taglen, ctx->tag_len) ||
        !write_size(e.tlsaadpad, ctx->tls_aad_pad_sz)) {
        return 0;
    }
    if (KVRL_PARAM *p = e.tag; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
        // The tag can be read when encrypting, and just at its full 16 bytes. It is written when
        // the message closes, so it has to be fetched after the final call or the finished record.
        if (!ctx->base.encrypting) {
            return KVRL_PROV_FAIL(PROV_R_TAG_NOT_SET);
        }
        if (p->data_size != kTagLen) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH);
        }
        if (KVRL_PARAM_set_octet_string(p, ctx->tag, kTagLen) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    return 1;
}

const KVRL_PARAM *chacha20_poly1305_gettable_ctx_params(void *, void *) { return kAeadGettable.data(); }
const KVRL_PARAM *chacha20_poly1305_settable_ctx_params(void *, void *) { return kAeadSettable.data(); }

int chacha20_poly1305_get_params(KVRL_PARAM params[]) {
    return kvrl_cipher_generic_get_params(params, c::kStream, c::kAead | c::kCustomIv, 256, 8, 96);
}

void *chacha20_poly1305_newctx(void *) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *ctx = static_cast<PROV_CHACHA20_POLY1305_CTX *>(KVRL_ZALLOC(sizeof(PROV_CHACHA20_POLY1305_CTX)));
    if (ctx != nullptr) {
        kvrl_cipher_generic_initkey(&ctx->base, 256, 8, 96, c::kStream, c::kAead | c::kCustomIv,
                                    kvrl_prov_cipher_hw_chacha20_poly1305(), nullptr);
        // Zeroed memory would read as a pending record with an empty payload, so the field needs
        // its explicit unset value.
        ctx->tls_payload_length = kUnset;
        kvrl_chacha20_initctx(&ctx->chacha);
    }
    return ctx;
}

void chacha20_poly1305_freectx(void *vctx) {
    if (vctx != nullptr) {
        kvrl_cipher_generic_reset_ctx(&as_aead(vctx)->base);
        KVRL_CLEAR_FREE(vctx, sizeof(PROV_CHACHA20_POLY1305_CTX));
    }
}

void *chacha20_poly1305_dupctx(void *vctx) {
    if (vctx == nullptr || kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_CHACHA20_POLY1305_CTX *>(KVRL_MALLOC(sizeof(PROV_CHACHA20_POLY1305_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    std::memcpy(dst, vctx, sizeof *dst);
    // Gives the outer base its own TLS MAC state; a failure frees the raw copy without the reset,
    // as in chacha20_dupctx.
    if (kvrl_cipher_generic_dup_tlsmac(&dst->base, &as_aead(vctx)->base) == 0) {
        KVRL_CLEAR_FREE(dst, sizeof *dst);
        return nullptr;
    }
    return dst;
}

int chacha20_poly1305_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                           const KVRL_PARAM params[], bool enc) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    const int r = enc ? kvrl_cipher_generic_einit(vctx, key, keylen, iv, ivlen, nullptr)
                      : kvrl_cipher_generic_dinit(vctx, key, keylen, iv, ivlen, nullptr);
    if (r == 0) {
        return 0;
    }
    // Must come before the parameters: initiv clears the pending record length and would undo a
    // "tlsaad" passed in the same call.
    if (iv != nullptr) {
        (void)hw_of(ctx)->initiv(&ctx->base);  // its result does not matter
    }
    return chacha20_poly1305_set_ctx_params(vctx, params) != 0 ? r : 0;
}

int chacha20_poly1305_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                            const KVRL_PARAM params[]) {
    return chacha20_poly1305_init(vctx, key, keylen, iv, ivlen, params, true);
}

int chacha20_poly1305_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                            const KVRL_PARAM params[]) {
    return chacha20_poly1305_init(vctx, key, keylen, iv, ivlen, params, false);
}

// Every entry refuses a nonce whose message was closed (also after a valid
// "ivlen" setting and in the one-shot entry): running it again would
// re-key Poly1305 and the keystream from the same nonce.  And every entry
// refuses a context that was never keyed: its zero key would encrypt and
// authenticate under a key anyone knows.
int chacha20_poly1305_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                             size_t inl) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    if (kvrl_prov_is_running() == 0 || ctx->spent) {
        return 0;
    }
    if (!ctx->base.key_set) {
        return KVRL_PROV_FAIL(PROV_R_NO_KEY_SET);
    }
    // The check also applies to AAD calls with a null out, so outsize must cover inl there too.
    // For an encrypted record inl includes the 16 bytes of tag space.
    if (in != nullptr && outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    return hw_of(ctx)->aead_cipher(&ctx->base, out, outl, in, inl);
}

int chacha20_poly1305_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                             size_t inl) {
    // An empty update must not reach aead_cipher, where a null input means closing the message.
    if (inl == 0) {
        *outl = 0;
        return as_aead(vctx)->spent ? 0 : 1;
    }
    return chacha20_poly1305_cipher(vctx, out, outl, outsize, in, inl);
}

int chacha20_poly1305_final(void *vctx, unsigned char *out, size_t *outl, size_t) {
    PROV_CHACHA20_POLY1305_CTX *ctx = as_aead(vctx);
    if (kvrl_prov_is_running() == 0 || ctx->spent) {
        return 0;
    }
    if (!ctx->base.key_set) {
        return KVRL_PROV_FAIL(PROV_R_NO_KEY_SET);
    }
    // With a tag length of 0 the comparison would cover no bytes and accept any message.
    if (!ctx->base.encrypting && ctx->tag_len == 0) {
        return KVRL_PROV_FAIL(PROV_R_TAG_NOT_SET);
    }
    // Null input asks for the close. If no data came before, this call also keys the MAC, so an
    // empty message still gets a proper tag.
    if (hw_of(ctx)->aead_cipher(&ctx->base, out, outl, nullptr, 0) <= 0) {
        return 0;
    }
    *outl = 0;
    return 1;
}

// ChaCha20 over the generic stream path with its own key and IV set-up;
// ChaCha20-Poly1305 with the AEAD's own entries throughout.
constexpr c::Entries kChacha20 = {.newctx = chacha20_newctx,
                                  .einit = kvrl_chacha20_einit,
                                  .dinit = kvrl_chacha20_dinit,
                                  .update = kvrl_cipher_generic_stream_update,
                                  .final = kvrl_cipher_generic_stream_final,
                                  .cipher = kvrl_cipher_generic_cipher,
                                  .freectx = chacha20_freectx,
                                  .dupctx = chacha20_dupctx,
                                  .get_params = chacha20_get_params,
                                  .get_ctx_params = chacha20_get_ctx_params,
                                  .set_ctx_params = chacha20_set_ctx_params,
                                  .gettable_params = kvrl_cipher_generic_gettable_params,
                                  .gettable_ctx_params = chacha20_gettable_ctx_params,
                                  .settable_ctx_params = chacha20_settable_ctx_params};

// The init, update, final and one-shot entries all work on the same message state, so they have to
// be replaced as a set and not mixed with the generic stream entries.
constexpr c::Entries kChacha20Poly1305 = {.newctx = chacha20_poly1305_newctx,
                                          .einit = chacha20_poly1305_einit,
                                          .dinit = chacha20_poly1305_dinit,
                                          .update = chacha20_poly1305_update,
                                          .final = chacha20_poly1305_final,
                                          .cipher = chacha20_poly1305_cipher,
                                          .freectx = chacha20_poly1305_freectx,
                                          .dupctx = chacha20_poly1305_dupctx,
                                          .get_params = chacha20_poly1305_get_params,
                                          .get_ctx_params = chacha20_poly1305_get_ctx_params,
                                          .set_ctx_params = chacha20_poly1305_set_ctx_params,
                                          .gettable_params = kvrl_cipher_generic_gettable_params,
                                          .gettable_ctx_params = chacha20_poly1305_gettable_ctx_params,
                                          .settable_ctx_params = chacha20_poly1305_settable_ctx_params};

}  // namespace

extern "C" {

// Used both for a standalone ChaCha20 context and for the one inside the AEAD, which is why the
// inner cipher expects a 16-byte IV as well.
void kvrl_chacha20_initctx(PROV_CHACHA20_CTX *ctx) {
    kvrl_cipher_generic_initkey(ctx, 256, 8, 128, c::kStream, c::kCustomIv, kvrl_prov_cipher_hw_chacha20(), nullptr);
}

int kvrl_chacha20_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                        const KVRL_PARAM params[]) {
    return chacha20_init(vctx, key, keylen, iv, ivlen, params, true);
}

int kvrl_chacha20_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                        const KVRL_PARAM params[]) {
    return chacha20_init(vctx, key, keylen, iv, ivlen, params, false);
}

KVRL_CIPHER_DISPATCH_TABLE(kvrl_chacha20_functions, kChacha20);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_chacha20_poly1305_functions, kChacha20Poly1305);

}  // extern "C"
