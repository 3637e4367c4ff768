// AES-GCM-SIV (RFC 8452): per-nonce keys derived from the user key, the
// tag from POLYVAL over the AAD and the plaintext, and the tag as the
// initial counter.  The AAD is buffered; the message comes in one update,
// since its tag is needed before the first ciphertext byte.  AES runs on an
// envelope ECB context of the provider's library context; POLYVAL on
// GHASH's 4-bit table routines, as RFC 8452 appendix A relates the two.
//
// CT: the tag check is CRYPTO_mem_differ over all 16 bytes.
#include "cipher_generic.h"
#include "cipher_tables.h"

#include <kovrel/crypto.h>
#include <kovrel/evp.h>
#include <kovrel/params.h>

#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/modes.h"
#include "internal/prov_common.h"
#include "internal/providers.h"

#include <cstring>

namespace {

namespace c = kvrl::ciphers;

// The AES block size in bytes, which is also the POLYVAL block size.
constexpr size_t kBlock = 16;
// The only nonce length accepted, 96 bits; initialisation and the ivlen parameter both check
// against it.
constexpr size_t kNonce = 12;

struct PROV_AES_GCM_SIV_CTX;

// The routines the provider functions call through ctx->hw. Those that return int give 1 for
// success and 0 for failure.
struct PROV_CIPHER_HW_AES_GCM_SIV {
    int (*initkey)(PROV_AES_GCM_SIV_CTX *ctx);
    // One entry for three jobs, told apart by null pointers: a null in finishes the message, a
    // null out adds AAD, and otherwise the message itself is processed.
    int (*cipher)(PROV_AES_GCM_SIV_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len);
    int (*dup_ctx)(PROV_AES_GCM_SIV_CTX *dst, const PROV_AES_GCM_SIV_CTX *src);
    void (*clean_ctx)(PROV_AES_GCM_SIV_CTX *ctx);
};

struct PROV_AES_GCM_SIV_CTX {
    // Holds key_gen_key only while initkey derives the message keys, and msg_enc_key from then on.
    // Null means no usable key.
    EVP_CIPHER_CTX *ecb_ctx;
    const PROV_CIPHER_HW_AES_GCM_SIV *hw;
    unsigned char *aad;  // aad_len rounded up to 16 bytes, the tail zero
    KVRL_LIB_CTX *libctx;
    void *provctx;
    size_t aad_len;
    // In bytes, fixed by newctx; a key of another length is refused.
    size_t key_len;
    // The user's key, kept so that a later initialisation with just a new nonce can derive fresh
    // message keys.
    unsigned char key_gen_key[32];
    unsigned char msg_enc_key[32];
    // The POLYVAL key for the current nonce, always 16 bytes whatever the AES key size.
    unsigned char msg_auth_key[16];
    // The tag computed from the plaintext, in both directions. When encrypting it also starts the
    // counter.
    unsigned char tag[16];
    // The tag the caller expects when decrypting. It starts the counter, so it is needed before
    // the ciphertext and not just for the final check.
    unsigned char user_tag[16];
    unsigned char nonce[kNonce];
    // Filled from msg_auth_key when a Polyval is created and wiped when it is destroyed.
    uint64_t Htable[16][2];
    unsigned int enc : 1;
    unsigned int have_user_tag : 1;
    // Set once tag has been computed for a message since the last key derivation; cleared while a
    // new computation is under way.
    unsigned int generated_tag : 1;
    // Set by a message update even when it fails, as is used_dec; either one blocks further AAD
    // and message updates unless speed is set.
    unsigned int used_enc : 1;
    unsigned int used_dec : 1;
    unsigned int speed : 1;
    unsigned int have_key : 1;  // a key was given: nothing runs under the zero key
};

PROV_AES_GCM_SIV_CTX *as_gs(void *p) { return static_cast<PROV_AES_GCM_SIV_CTX *>(p); }

// Rounds up to whole blocks: 0 stays 0, 1 and 16 give 16, and 17 gives 32. The mask works because
// kBlock is a power of two.
size_t round16(size_t n) { return (n + kBlock - 1) & ~(kBlock - 1); }

// The buffer was allocated at the rounded size, so that is the size wiped and freed. Pointer and
// length are reset together.
void drop_aad(PROV_AES_GCM_SIV_CTX *ctx) {
    if (ctx->aad != nullptr) {
        KVRL_CLEAR_FREE(ctx->aad, round16(ctx->aad_len));
    }
    ctx->aad = nullptr;
    ctx->aad_len = 0;
}

// Encrypts one block under whichever key ecb_ctx currently holds; callers rely on initkey having
// left msg_enc_key there.
[[nodiscard]] bool aes_block(PROV_AES_GCM_SIV_CTX *ctx, const unsigned char in[16], unsigned char out[16]) {
    int outl = 0;
    return EVP_EncryptUpdate(ctx->ecb_ctx, out, &outl, in, 16) == 1 && outl == 16;
}

// A null cipher changes the key and keeps the cipher already chosen, which initkey uses for its
// second call. Padding is off because whole blocks are all that is ever passed.
[[nodiscard]] bool key_ecb(PROV_AES_GCM_SIV_CTX *ctx, const EVP_CIPHER *cipher, const unsigned char *key) {
    return EVP_EncryptInit_ex2(ctx->ecb_ctx, cipher, key, nullptr, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx->ecb_ctx, 0) == 1;
}

// Loads the user's key into the ECB context, encrypts a few counter blocks to derive the two
// message keys, then switches the same context to the derived encryption key. It has to run again
// for each new nonce, as both derived keys depend on it.
int aes_gcm_siv_initkey(PROV_AES_GCM_SIV_CTX *ctx) {
    const char *name = ctx->key_len == 16   ? "AES-128-ECB"
                       : ctx->key_len == 24 ? "AES-192-ECB"
                       : ctx->key_len == 32 ? "AES-256-ECB"
                                            : nullptr;
    if (name == nullptr) {
        return 0;
    }
    EVP_CIPHER *ecb = EVP_CIPHER_fetch(ctx->libctx, name, nullptr);
    if (ctx->ecb_ctx == nullptr) {
        ctx->ecb_ctx = EVP_CIPHER_CTX_new();
    }
    bool ok = ecb != nullptr && ctx->ecb_ctx != nullptr && key_ecb(ctx, ecb, ctx->key_gen_key);
    ctx->generated_tag = 0;
    std::memset(ctx->tag, 0, sizeof ctx->tag);
    // RFC 8452 section 4: block i is LE32(i) || nonce; the first half of
    // each output counts, blocks 0-1 for the POLYVAL key, the rest for the
    // encryption key.
    kvrl::Wiped<unsigned char[16]> in, out;
    std::memcpy(in.v + 4, ctx->nonce, kNonce);
    // Each block yields 8 bytes of key: two blocks for the 16-byte POLYVAL key, then key_len / 8
    // more. That makes 4 blocks for AES-128, 5 for AES-192 and 6 for AES-256.
    const uint32_t blocks = 2 + static_cast<uint32_t>(ctx->key_len / 8);
    for (uint32_t i = 0; ok && i < blocks; ++i) {
        kvrl::store_le32(in.v, i);
        ok = aes_block(ctx, in.v, out.v);
        // Blocks 0 and 1 fill msg_auth_key. For i = 3 the target is msg_enc_key + 8, the second
        // half of an AES-128 key.
        unsigned char *dst = i < 2 ? ctx->msg_auth_key + 8 * i : ctx->msg_enc_key + 8 * (i - 2);
        std::memcpy(dst, out.v, 8);
    }
    ok = ok && key_ecb(ctx, nullptr, ctx->msg_enc_key);
    EVP_CIPHER_free(ecb);
    // Dropping the context on failure makes aes_gcm_siv_cipher refuse to run, rather than work
    // under a half-derived key or the key-generating key.
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx->ecb_ctx);
        ctx->ecb_ctx = nullptr;
        return 0;
    }
    // A fresh derivation starts a new message, so AAD and one message update are accepted again.
    ctx->used_enc = 0;
    ctx->used_dec = 0;
    return 1;
}

// out and in must not overlap: reversing in place would read bytes that the first half of the loop
// has already overwritten.
void reverse16(unsigned char out[16], const unsigned char in[16]) {
    for (size_t i = 0; i < 16; ++i) {
        out[i] = in[15 - i];
    }
}

// POLYVAL as GHASH over byte-reversed blocks, keyed with mulX_GHASH of the
// byte-reversed key (RFC 8452 appendix A): Htable from msg_auth_key.
void aes_gcm_siv_polyval_init(PROV_AES_GCM_SIV_CTX *ctx) {
    kvrl::Wiped<unsigned char[16]> key;
    unsigned char *h = key.v;
    reverse16(h, ctx->msg_auth_key);
    // The bit shifted out at the end of the block, saved before the loop overwrites h[15].
    const unsigned carry = h[15] & 1;
    // Shifts the whole block right by one bit. It runs from the last byte down so that h[i - 1] is
    // still unshifted when its low bit moves into h[i]: 01 00 at the front becomes 00 80.
    for (size_t i = 15; i > 0; --i) {
        h[i] = static_cast<unsigned char>((h[i] >> 1) | (h[i - 1] << 7));
    }
    h[0] = static_cast<unsigned char>(h[0] >> 1);
    if (carry != 0) {
        // Reduction by the GHASH polynomial. A block of zeros ending in 01 shifts to all zeros
        // with the carry set, and becomes E1 followed by zeros.
        h[0] ^= 0xE1;
    }
    kvrl_gcm_init_4bit(ctx->Htable, h);
}

// Absorbs whole blocks, then a last partial block padded with zeros, into
// the accumulator xi (kept in GHASH form: byte-reversed).
void aes_gcm_siv_polyval(PROV_AES_GCM_SIV_CTX *ctx, unsigned char xi[16], const unsigned char *in, size_t len) {
    kvrl::Wiped<unsigned char[16]> b, blk;
    for (size_t off = 0; off < len; off += 16) {
        // For 20 bytes the first round takes 16 and the second takes 4, leaving 12 zero bytes in
        // blk. Since each call pads its own end, the AAD and the plaintext never share a block.
        const size_t n = std::min<size_t>(16, len - off);
        std::memset(blk.v, 0, sizeof blk.v);
        std::memcpy(blk.v, in + off, n);
        reverse16(b.v, blk.v);
        kvrl_gcm_ghash_4bit(xi, ctx->Htable, b.v, 16);
    }
}

// One POLYVAL computation: the key's tables and the accumulator, wiped
// when it ends.
class Polyval {
  public:
    // Building the tables writes to ctx->Htable, so only one Polyval may be live on a context at a
    // time.
    explicit Polyval(PROV_AES_GCM_SIV_CTX *ctx) : ctx_(ctx) { aes_gcm_siv_polyval_init(ctx); }
    ~Polyval() { KOVREL_mem_wipe(ctx_->Htable, sizeof ctx_->Htable); }
    // Not copyable: the first of two copies to be destroyed would wipe the tables the other still
    // uses.
    Polyval(const Polyval &) = delete;
    Polyval &operator=(const Polyval &) = delete;
    void absorb(const unsigned char *in, size_t len) { aes_gcm_siv_polyval(ctx_, xi_.v, in, len); }
    // The accumulator is held byte-reversed, so it is turned back into POLYVAL order on the way
    // out.
    void result(unsigned char out[16]) const { reverse16(out, xi_.v); }

  private:
    PROV_AES_GCM_SIV_CTX *ctx_;
    kvrl::Wiped<unsigned char[16]> xi_;
};

// The tag of a message: POLYVAL over the AAD, the plaintext and the
// lengths, XORed with the nonce, top bit cleared, encrypted.
[[nodiscard]] bool make_tag(PROV_AES_GCM_SIV_CTX *ctx, const unsigned char *plain, size_t len) {
    Polyval pv(ctx);
    // aad_len is the true length and not the rounded one; absorb adds the zero padding itself.
    if (ctx->aad_len != 0) {
        pv.absorb(ctx->aad, ctx->aad_len);
    }
    if (len != 0) {
        pv.absorb(plain, len);
    }
    unsigned char lens[16];
    // The lengths are in bits and little-endian. With 5 bytes of AAD and 20 of plaintext they are
    // 40 and 160, and POLYVAL takes 1 + 2 + 1 = 4 blocks in all.
    kvrl::store_le64(lens, static_cast<uint64_t>(ctx->aad_len) * 8);
    kvrl::store_le64(lens + 8, static_cast<uint64_t>(len) * 8);
    pv.absorb(lens, 16);
    kvrl::Wiped<unsigned char[16]> s;
    pv.result(s.v);
    for (size_t i = 0; i < kNonce; ++i) {
        s.v[i] ^= ctx->nonce[i];
    }
    // The counter blocks have this bit set, so the block encrypted for the tag can never equal one
    // of them under the same key.
    s.v[15] &= 0x7F;
    return aes_block(ctx, s.v, ctx->tag);
}

// Counter mode from tag with the top bit set; the first 4 bytes count
// (little-endian, modulo 2^32).  Every block runs even after a failure.
[[nodiscard]] bool aes_gcm_siv_ctr32(PROV_AES_GCM_SIV_CTX *ctx, const unsigned char tag[16], unsigned char *out,
                                     const unsigned char *in, size_t len) {
    kvrl::Wiped<unsigned char[16]> ctr, ks;
    std::memcpy(ctr.v, tag, 16);
    ctr.v[15] |= 0x80;
    // Only these four bytes change from block to block. If they start as FF FF FF FF, the second
    // block has 00 00 00 00 and nothing carries into byte 4.
    uint32_t n = kvrl::load_le32(ctr.v);
    bool ok = true;
    for (size_t off = 0; off < len; off += 16) {
        // aes_block stands on the left of && so that it is called even when ok is already false.
        ok = aes_block(ctx, ctr.v, ks.v) && ok;
        kvrl::store_le32(ctr.v, ++n);
        const size_t m = std::min<size_t>(16, len - off);
        for (size_t i = 0; i < m; ++i) {
            // Each input byte is read before the output byte at the same offset is written, so in
            // and out may be the same buffer.
            out[off + i] = static_cast<unsigned char>(in[off + i] ^ ks.v[i]);
        }
    }
    return ok;
}

// Two passes over the message: the tag is computed from the plaintext first, then used as the
// starting counter. This order also allows out to equal in, since make_tag has read the plaintext
// before it is overwritten.
int aes_gcm_siv_encrypt(PROV_AES_GCM_SIV_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    ctx->generated_tag = 0;
    const bool ok = make_tag(ctx, in, len) && aes_gcm_siv_ctr32(ctx, ctx->tag, out, in, len);
    ctx->generated_tag = ok ? 1 : 0;
    ctx->used_enc = 1;
    return ok ? 1 : 0;
}

// The reverse order of encryption: the caller's tag starts the counter, and the tag is then
// recomputed from the recovered plaintext. A return of 1 does not mean the tags match; that
// comparison is left to aes_gcm_siv_finish, by which time the plaintext is already in out.
int aes_gcm_siv_decrypt(PROV_AES_GCM_SIV_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    ctx->generated_tag = 0;
    const bool ok = aes_gcm_siv_ctr32(ctx, ctx->user_tag, out, in, len) && make_tag(ctx, out, len);
    ctx->generated_tag = ok ? 1 : 0;
    ctx->used_dec = 1;
    return ok ? 1 : 0;
}

// Completes the message. When encrypting it only makes sure a tag exists; when decrypting it gives
// the verdict on the tag.
int aes_gcm_siv_finish(PROV_AES_GCM_SIV_CTX *ctx) {
    if (ctx->enc) {
        if (ctx->generated_tag) {
            return 1;
        }
        // No message update came, so the message is empty and the tag covers just the AAD. The
        // dummy byte provides valid pointers; with length 0 it is neither read nor written.
        unsigned char none = 0;
        return aes_gcm_siv_encrypt(ctx, &none, &none, 0);
    }
    if (!ctx->generated_tag) {
        unsigned char none = 0;
        if (!aes_gcm_siv_decrypt(ctx, &none, &none, 0)) {
            return 0;
        }
    }
    // Success needs both a match and a tag that the caller really supplied. A missing tag fails
    // without raising the bad-decrypt error.
    if (CRYPTO_mem_differ(ctx->tag, ctx->user_tag, 16) == 0 && ctx->have_user_tag) {
        return 1;
    }
    if (ctx->have_user_tag) {
        KVRL_RAISE(ERR_LIB_PROV, PROV_R_BAD_DECRYPT);
    }
    return 0;
}

int aes_gcm_siv_cipher(PROV_AES_GCM_SIV_CTX *ctx, unsigned char *out, const unsigned char *in, size_t len) {
    if (!ctx->have_key || ctx->ecb_ctx == nullptr) {
        return KVRL_PROV_FAIL(PROV_R_NO_KEY_SET);
    }
    // Tested before the used flags, because finishing is allowed after the message update while
    // further input is not.
    if (in == nullptr) {
        return aes_gcm_siv_finish(ctx);
    }
    if (!ctx->speed && (ctx->used_enc || ctx->used_dec)) {
        return KVRL_PROV_FAIL(PROV_R_UPDATE_CALL_OUT_OF_ORDER);
    }
    // A null out marks AAD. Any number of such calls may come before the message, each appending
    // to the buffer.
    if (out == nullptr) {
        if (len == 0) {
            return 1;
        }
        const size_t old = round16(ctx->aad_len), now = round16(ctx->aad_len + len);
        if (now < ctx->aad_len) {
            return 0;
        }
        // A new zeroed buffer keeps the tail after the AAD zero. Growing from 5 bytes by 20 gives
        // 25, so a 16-byte buffer is replaced by one of 32. If the allocation fails, the old
        // buffer and length stay as they were.
        auto *p = static_cast<unsigned char *>(KVRL_ZALLOC(now));
        if (p == nullptr) {
            return 0;
        }
        if (ctx->aad != nullptr) {
            std::memcpy(p, ctx->aad, ctx->aad_len);
            KVRL_CLEAR_FREE(ctx->aad, old);
        }
        std::memcpy(p + ctx->aad_len, in, len);
        ctx->aad = p;
        ctx->aad_len += len;
        return 1;
    }
    // An empty message with non-null pointers also comes here and counts as the one message
    // update.
    return ctx->enc ? aes_gcm_siv_encrypt(ctx, out, in, len) : aes_gcm_siv_decrypt(ctx, out, in, len);
}

void aes_gcm_siv_clean_ctx(PROV_AES_GCM_SIV_CTX *ctx) {
    EVP_CIPHER_CTX_free(ctx->ecb_ctx);
    ctx->ecb_ctx = nullptr;
}

int aes_gcm_siv_dup_ctx(PROV_AES_GCM_SIV_CTX *dst, const PROV_AES_GCM_SIV_CTX *src) {
    // The record was copied byte for byte, so this pointer may still be the source's; clearing it
    // first keeps the two records from sharing one context.
    dst->ecb_ctx = nullptr;
    if (src->ecb_ctx == nullptr) {
        return 1;
    }
    dst->ecb_ctx = EVP_CIPHER_CTX_new();
    // If the copy fails, the new context stays in dst and is released when the caller frees dst.
    return dst->ecb_ctx != nullptr && EVP_CIPHER_CTX_copy(dst->ecb_ctx, src->ecb_ctx) == 1;
}

constexpr PROV_CIPHER_HW_AES_GCM_SIV kHw = {aes_gcm_siv_initkey, aes_gcm_siv_cipher, aes_gcm_siv_dup_ctx,
                                            aes_gcm_siv_clean_ctx};

const PROV_CIPHER_HW_AES_GCM_SIV *kvrl_prov_cipher_hw_aes_gcm_siv() { return &kHw; }

// Filled by decode; a member that stays null means the caller did not ask for that parameter.
struct GetEntries {
    KVRL_PARAM *keylen = nullptr, *taglen = nullptr, *tag = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    kvrl::params::locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::taglen>("taglen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&GetEntries::tag>("tag", KVRL_PARAM_OCTETS),
};
// Built from the same field table that decode uses, so the advertised list and the accepted names
// cannot drift apart.
constexpr auto kGettableCtx = kvrl::params::describe(kGetFields);
struct SetEntries {
    const KVRL_PARAM *keylen = nullptr, *speed = nullptr, *tag = nullptr, *ivlen = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    kvrl::params::locate<&SetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::speed>("speed", KVRL_PARAM_UNSIGNED_INTEGER),
    kvrl::params::locate<&SetEntries::tag>("tag", KVRL_PARAM_OCTETS),
    kvrl::params::locate<&SetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
};
constexpr auto kSettableCtx = kvrl::params::describe(kSetFields);

// Depends on ctx->enc for the tag, so initialisation sets the direction before it calls this.
int kvrl_aes_gcm_siv_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_AES_GCM_SIV_CTX *ctx = as_gs(vctx);
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e)) {
        return 0;
    }
    if (const KVRL_PARAM *p = e.tag; p != nullptr) {
        // The size is checked in both directions. When encrypting, a 16-byte tag parameter with
        // null data is accepted and has no effect; one with data is an error.
        if (p->data_type != KVRL_PARAM_OCTETS || p->data_size != 16) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (!ctx->enc) {
            if (p->data == nullptr) {
                return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
            }
            std::memcpy(ctx->user_tag, p->data, 16);
            ctx->have_user_tag = 1;
        } else if (p->data != nullptr) {
            return KVRL_PROV_FAIL(PROV_R_TAG_NOT_NEEDED);
        }
    }
    if (e.speed != nullptr) {
        unsigned int speed = 0;
        if (KVRL_PARAM_get_uint(e.speed, &speed) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // With speed on, aes_gcm_siv_cipher skips its one-message test, so updates can be repeated
        // without a new initialisation.
        ctx->speed = speed != 0 ? 1 : 0;
    }
    // Neither length can be changed. The caller may only state the value already in force: for
    // AES-128, keylen must be 16, and ivlen must be 12 for every key size.
    const struct {
        const KVRL_PARAM *p;
        size_t want;
        int reason;
    } lengths[] = {{e.keylen, ctx->key_len, PROV_R_INVALID_KEY_LENGTH}, {e.ivlen, kNonce, PROV_R_INVALID_IV_LENGTH}};
    for (const auto &l : lengths) {
        if (l.p == nullptr) {
            continue;
        }
        size_t v = 0;
        if (KVRL_PARAM_get_size_t(l.p, &v) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (v != l.want) {
            return KVRL_PROV_FAIL(l.reason);
        }
    }
    return 1;
}

int kvrl_aes_gcm_siv_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_AES_GCM_SIV_CTX *ctx = as_gs(vctx);
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e)) {
        return 0;
    }
    if (KVRL_PARAM *p = e.tag; p != nullptr && p->data_type == KVRL_PARAM_OCTETS) {
        // The tag can be read only when encrypting and only after it has been computed. For an
        // empty message that happens in the final call.
        if (!ctx->enc || !ctx->generated_tag) {
            return KVRL_PROV_FAIL(PROV_R_TAG_NOT_SET);
        }
        if (p->data_size != 16 || KVRL_PARAM_set_octet_string(p, ctx->tag, 16) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    if ((e.taglen != nullptr && KVRL_PARAM_set_size_t(e.taglen, 16) == 0) ||
        (e.keylen != nullptr && KVRL_PARAM_set_size_t(e.keylen, ctx->key_len) == 0)) {
        return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
    }
    return 1;
}

int kvrl_aes_gcm_siv_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                          const KVRL_PARAM params[], bool enc) {
    PROV_AES_GCM_SIV_CTX *ctx = as_gs(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    ctx->enc = enc ? 1 : 0;
    // AAD belongs to one message, so a new key, a new nonce or a finished message discards it. An
    // initialisation with none of these keeps the AAD added so far.
    if (key != nullptr || iv != nullptr || ctx->used_enc || ctx->used_dec) {
        drop_aad(ctx);
    }
    if (key != nullptr) {
        // Checked before the copy; key_len is at most 32, so the copy always fits key_gen_key.
        if (keylen != ctx->key_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        std::memcpy(ctx->key_gen_key, key, keylen);
        ctx->have_key = 1;
    }
    if (iv != nullptr) {
        if (ivlen != kNonce) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        std::memcpy(ctx->nonce, iv, kNonce);
    }
    // Every initialisation derives the keys of the current key and nonce.
    if (ctx->have_key && ctx->hw->initkey(ctx) == 0) {
        return 0;
    }
    // Comes last so that a tag among the parameters is judged by the new direction.
    return kvrl_aes_gcm_siv_set_ctx_params(ctx, params);
}

int aes_gcm_siv_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                      const KVRL_PARAM params[]) {
    return kvrl_aes_gcm_siv_init(vctx, key, keylen, iv, ivlen, params, true);
}

int aes_gcm_siv_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                      const KVRL_PARAM params[]) {
    return kvrl_aes_gcm_siv_init(vctx, key, keylen, iv, ivlen, params, false);
}

int kvrl_aes_gcm_siv_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                            size_t inl) {
    PROV_AES_GCM_SIV_CTX *ctx = as_gs(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    // Called for AAD, for the message and, with a null in, to finish; the table at the end uses
    // this function for both update and one-shot cipher.
    if (ctx->hw->cipher(ctx, out, in, inl) == 0) {
        return 0;
    }
    if (outl != nullptr) {
        *outl = inl;
    }
    return 1;
}

// The null input makes the cipher routine finish the message. No bytes are produced here, so the
// length reported is 0, and a tag mismatch shows up as a return of 0.
int kvrl_aes_gcm_siv_final(void *vctx, unsigned char *out, size_t *outl, size_t) {
    PROV_AES_GCM_SIV_CTX *ctx = as_gs(vctx);
    if (kvrl_prov_is_running() == 0 || ctx->hw->cipher(ctx, out, nullptr, 0) == 0) {
        return 0;
    }
    if (outl != nullptr) {
        *outl = 0;
    }
    return 1;
}

void aes_gcm_siv_freectx(void *vctx) {
    PROV_AES_GCM_SIV_CTX *ctx = as_gs(vctx);
    if (ctx != nullptr) {
        // The AAD buffer and the ECB context are separate allocations, so they have to go before
        // the record that points to them.
        drop_aad(ctx);
        ctx->hw->clean_ctx(ctx);
        KVRL_CLEAR_FREE(ctx, sizeof *ctx);
    }
}

void *aes_gcm_siv_dupctx(void *vctx) {
    PROV_AES_GCM_SIV_CTX *src = as_gs(vctx);
    if (kvrl_prov_is_running() == 0 || src == nullptr || src->hw == nullptr) {
        return nullptr;
    }
    auto *dst = static_cast<PROV_AES_GCM_SIV_CTX *>(KVRL_MALLOC(sizeof(PROV_AES_GCM_SIV_CTX)));
    if (dst == nullptr) {
        return nullptr;
    }
    std::memcpy(dst, src, sizeof *dst);
    // Both pointers still belong to the source after the byte copy. They are cleared before
    // anything can fail, or freeing dst on the error path would free the source's buffers.
    dst->aad = nullptr;
    dst->ecb_ctx = nullptr;
    bool ok = true;
    if (src->aad != nullptr) {
        dst->aad = static_cast<unsigned char *>(KVRL_MALLOC(round16(src->aad_len)));
        ok = dst->aad != nullptr;
        if (ok) {
            // Copies the rounded size, so the zero tail comes along with the AAD.
            std::memcpy(dst->aad, src->aad, round16(src->aad_len));
        }
    }
    if (!ok || src->hw->dup_ctx(dst, src) == 0) {
        if (dst->aad == nullptr) {
            dst->aad_len = 0;
        }
        aes_gcm_siv_freectx(dst);
        return nullptr;
    }
    return dst;
}

const KVRL_PARAM *aes_gcm_siv_gettable_ctx_params(void *, void *) { return kGettableCtx.data(); }
const KVRL_PARAM *aes_gcm_siv_settable_ctx_params(void *, void *) { return kSettableCtx.data(); }

template <size_t Kbits>
void *aes_gcm_siv_newctx(void *provctx) {
    if (kvrl_prov_is_running() == 0) {
        return nullptr;
    }
    // Zeroed memory gives the starting state: no key, no AAD, no tag and no ECB context.
    auto *ctx = static_cast<PROV_AES_GCM_SIV_CTX *>(KVRL_ZALLOC(sizeof(PROV_AES_GCM_SIV_CTX)));
    if (ctx != nullptr) {
        // The key size in bytes: Kbits of 192 gives 24, which initkey maps to AES-192-ECB.
        ctx->key_len = Kbits / 8;
        ctx->hw = kvrl_prov_cipher_hw_aes_gcm_siv();
        ctx->provctx = provctx;
        ctx->libctx = kvrl_prov_ctx_get0_libctx(static_cast<const PROV_CTX *>(provctx));
    }
    return ctx;
}

// The functions that make up one key size; only newctx and get_params depend on Kbits.
template <size_t Kbits>
struct GcmSiv {
    static constexpr uint64_t kFlags = c::kAead | c::kCustomIv;
    static constexpr auto freectx = aes_gcm_siv_freectx;
    static constexpr auto dupctx = aes_gcm_siv_dupctx;
    static constexpr auto newctx = aes_gcm_siv_newctx<Kbits>;
    static int get_params(KVRL_PARAM params[]) {
        return kvrl_cipher_generic_get_params(params, c::kGcmSiv, kFlags, Kbits, 8, 96);
    }
};

// The entries listed here are the same for the three key sizes. They read the key length from the
// context, where newctx stored it.
template <size_t Kbits>
constexpr c::Entries kGcmSiv = c::algorithm<GcmSiv<Kbits>>(c::Entries{
    .einit = aes_gcm_siv_einit,
    .dinit = aes_gcm_siv_dinit,
    .update = kvrl_aes_gcm_siv_cipher,
    .final = kvrl_aes_gcm_siv_final,
    .cipher = kvrl_aes_gcm_siv_cipher,
    .get_ctx_params = kvrl_aes_gcm_siv_get_ctx_params,
    .set_ctx_params = kvrl_aes_gcm_siv_set_ctx_params,
    .gettable_ctx_params = aes_gcm_siv_gettable_ctx_params,
    .settable_ctx_params = aes_gcm_siv_settable_ctx_params});

}  // namespace

extern "C" {
// One exported table per key size, with C linkage.
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes128gcm_siv_functions, kGcmSiv<128>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes192gcm_siv_functions, kGcmSiv<192>);
KVRL_CIPHER_DISPATCH_TABLE(kvrl_aes256gcm_siv_functions, kGcmSiv<256>);
}
