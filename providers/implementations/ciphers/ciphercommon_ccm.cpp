// The CCM engine: initialisation, the one-update message path, the TLS
// record mode and the context parameters.
#include "ciphercommon_ccm.h"

#include <kovrel/params.h>

#include "internal/ct.h"
#include "internal/endian.h"
#include "internal/err.h"
#include "internal/mem.h"
#include "internal/providers.h"

#include <cstring>

using kvrl::ciphers::kUnset;

namespace {

using kvrl::params::locate;

// The TLS header is 8 bytes of sequence number, 1 of type, 2 of version and 2 of length. The nonce
// is 4 fixed bytes plus 8 explicit ones, 12 in all, so a TLS caller needs ivlen set to 12 (l = 3)
// for the whole of it to be used.
constexpr size_t kTlsAadLen = 13;
constexpr size_t kTlsExplicitIv = 8;
constexpr size_t kTlsFixedIv = 4;

// Filled by decode: a pointer left null means the caller did not ask for that parameter, and each
// use tests for it.
struct GetEntries {
    KVRL_PARAM *keylen = nullptr, *ivlen = nullptr, *taglen = nullptr, *iv = nullptr, *updated_iv = nullptr,
               *tag = nullptr, *tlsaadpad = nullptr;
};
constexpr kvrl::params::Field<GetEntries> kGetFields[] = {
    locate<&GetEntries::keylen>("keylen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::taglen>("taglen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&GetEntries::iv>("iv", KVRL_PARAM_OCTETS),
    locate<&GetEntries::updated_iv>("updated-iv", KVRL_PARAM_OCTETS),
    locate<&GetEntries::tag>("tag", KVRL_PARAM_OCTETS),
    locate<&GetEntries::tlsaadpad>("tlsaadpad", KVRL_PARAM_UNSIGNED_INTEGER),
};
// Built from the same table that decode uses, so the advertised list and the accepted names cannot
// drift apart.
constexpr auto kGettableCtx = kvrl::params::describe(kGetFields);

// The entries are const because a set call only reads the caller's parameters.
struct SetEntries {
    const KVRL_PARAM *ivlen = nullptr, *tag = nullptr, *tlsaad = nullptr, *tlsivfixed = nullptr;
};
constexpr kvrl::params::Field<SetEntries> kSetFields[] = {
    locate<&SetEntries::ivlen>("ivlen", KVRL_PARAM_UNSIGNED_INTEGER),
    locate<&SetEntries::tag>("tag", KVRL_PARAM_OCTETS),
    locate<&SetEntries::tlsaad>("tlsaad", KVRL_PARAM_OCTETS),
    locate<&SetEntries::tlsivfixed>("tlsivfixed", KVRL_PARAM_OCTETS),
};
constexpr auto kSettableCtx = kvrl::params::describe(kSetFields);

PROV_CCM_CTX *as_ccm(void *vctx) { return static_cast<PROV_CCM_CTX *>(vctx); }

// CCM splits 15 bytes of its first block between the nonce and a length field of l bytes: l = 8
// leaves a 7-byte nonce, l = 3 leaves 12 and l = 2 leaves 13.
size_t nonce_len(const PROV_CCM_CTX *ctx) { return 15 - ctx->l; }

// The nonce and message length given to the CCM state; a new nonce
// starts a new message, so whatever the last one left is dropped.
bool set_iv(PROV_CCM_CTX *ctx, size_t mlen) {
    if (ctx->hw->setiv(ctx, ctx->iv, nonce_len(ctx), mlen) == 0) {
        return false;
    }
    // Keeps cipher_internal from starting the message a second time, and tells ccm_init that the
    // nonce has been used.
    ctx->len_set = 1;
    return true;
}

// One TLS record in place.  The header is spent with the record, so the
// next record cannot run under the same explicit nonce without a new one.
bool tls_cipher(PROV_CCM_CTX *ctx, unsigned char *out, size_t *padlen, const unsigned char *in, size_t len) {
    bool ok = false;
    size_t olen = 0;
    // The record must hold the explicit nonce and the tag, so with m = 16 anything under 24 bytes
    // is refused. This also keeps the payload subtraction below from wrapping.
    if (kvrl_prov_is_running() != 0 && in != nullptr && out == in && len >= kTlsExplicitIv + ctx->m) {
        if (ctx->encrypting) {
            // When encrypting, the sequence number at the head of the stored header becomes the
            // explicit nonce and is written into the record. When decrypting, those 8 bytes come
            // from the record itself.
            std::memcpy(out, ctx->buf, kTlsExplicitIv);
        }
        std::memcpy(ctx->iv + kTlsFixedIv, out, kTlsExplicitIv);
        // A 64-byte record with m = 16 has 64 - 8 - 16 = 40 bytes of payload, starting at offset 8
        // with the tag right behind it.
        const size_t payload = len - kTlsExplicitIv - ctx->m;
        unsigned char *data = out + kTlsExplicitIv;
        // The order is fixed: the nonce and payload length form the first MAC block, the header
        // follows as associated data, and the payload comes last.
        if (set_iv(ctx, payload) && ctx->hw->setaad(ctx, ctx->buf, ctx->tls_aad_len) != 0) {
            if (ctx->encrypting) {
                ok = ctx->hw->auth_encrypt(ctx, data, data, payload, data + payload, ctx->m) != 0;
                olen = len;
            } else {
                ok = ctx->hw->auth_decrypt(ctx, data, data, payload, data + payload, ctx->m) != 0;
                // Only the plaintext is counted, though it still begins 8 bytes into the buffer.
                olen = payload;
            }
        }
    }
    // Reached on failure too. The fixed part of ctx->iv survives, so the next record needs only a
    // new header.
    ctx->tls_aad_len = kUnset;
    ctx->len_set = 0;
    ctx->tag_set = 0;
    ctx->iv_set = 0;
    *padlen = ok ? olen : 0;
    return ok;
}

// The pointers choose the step: both null announces the message length, a null out alone passes
// associated data, and both set runs the payload. A null in with a real out succeeds and does
// nothing.
bool cipher_internal(PROV_CCM_CTX *ctx, unsigned char *out, size_t *padlen, const unsigned char *in, size_t len) {
    *padlen = 0;
    if (!ctx->key_set) {
        return false;
    }
    // Tested before iv_set because a record assembles its own nonce and does not depend on that
    // flag.
    if (ctx->tls_aad_len != kUnset) {
        return tls_cipher(ctx, out, padlen, in, len);
    }
    if (in == nullptr && out != nullptr) {
        return true;
    }
    if (!ctx->iv_set) {
        return false;
    }
    if (out == nullptr) {
        if (in == nullptr) {
            if (!set_iv(ctx, len)) {
                return false;
            }
        } else {
            // Associated data is authenticated after the block that encodes the message length, so
            // the length has to be announced first; empty data is let through without it.
            if (len > 0 && !ctx->len_set) {
                return false;
            }
            if (ctx->hw->setaad(ctx, in, len) == 0) {
                return false;
            }
        }
        *padlen = len;
        return true;
    }
    // With no length announced, this update is taken to be the whole message.
    if (!ctx->len_set && !set_iv(ctx, len)) {
        return false;
    }
    if (ctx->encrypting) {
        if (ctx->hw->auth_encrypt(ctx, in, out, len, nullptr, 0) == 0) {
            return false;
        }
        // The tag stays in the CCM state until kvrl_ccm_get_ctx_params reads it. Until then this
        // flag also stops the final call from running an empty message.
        ctx->tag_set = 1;
    } else {
        // The expected tag must arrive before the ciphertext, since decryption and the check
        // happen in the same call.
        if (!ctx->tag_set) {
            KVRL_RAISE(ERR_LIB_PROV, PROV_R_TAG_NOT_SET);
            return false;
        }
        if (ctx->hw->auth_decrypt(ctx, in, out, len, ctx->buf, ctx->m) == 0) {
            return false;
        }
        // A verified message uses up its nonce and tag. With iv_set clear, the final call that
        // follows has nothing left to run.
        ctx->iv_set = 0;
        ctx->tag_set = 0;
        ctx->len_set = 0;
    }
    *padlen = len;
    return true;
}

int ccm_init(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
             const KVRL_PARAM params[], bool enc) {
    PROV_CCM_CTX *ctx = as_ccm(vctx);
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // A message that ran (its length given to the CCM state, or its tag
    // computed) has spent its nonce: the next message needs a new one, and
    // its length and nonce must reach the CCM state again.  An expected tag
    // given for a decryption before this initialisation stays.
    const bool computed_tag = ctx->encrypting && ctx->tag_set;
    const bool spent = ctx->len_set || computed_tag;
    ctx->len_set = 0;
    if (computed_tag) {
        ctx->tag_set = 0;
    }
    ctx->encrypting = enc ? 1 : 0;
    if (iv != nullptr) {
        // The length is checked against the current l, because params are applied last. A new
        // ivlen must therefore be set in an earlier call: on a fresh context a 12-byte nonce is
        // refused even if ivlen = 12 comes in the same params.
        if (ivlen != nonce_len(ctx)) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        std::memcpy(ctx->iv, iv, ivlen);
        ctx->iv_set = 1;
    } else if (spent) {
        // An unused nonce is kept when none is given, so key and nonce can come in separate calls.
        ctx->iv_set = 0;
    }
    if (key != nullptr) {
        if (keylen != ctx->key_len) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_KEY_LENGTH);
        }
        if (ctx->hw->setkey(ctx, key, keylen) == 0) {
            return 0;
        }
    }
    // Applied after the direction is set, so a tag value in params is judged by the new direction.
    return kvrl_ccm_set_ctx_params(ctx, params);
}

// The 13-byte TLS header, stored before its length field is checked (as
// the GCM engine does): one refused for its length stays stored, and the
// next update is taken as a record under it.
bool tls_init(PROV_CCM_CTX *ctx, const unsigned char *aad, size_t alen) {
    if (kvrl_prov_is_running() == 0 || alen != kTlsAadLen) {
        return false;
    }
    std::memcpy(ctx->buf, aad, alen);
    ctx->tls_aad_len = alen;
    // The caller's length covers the explicit nonce, and the tag as well when decrypting, but the
    // MAC needs the plaintext length. With m = 16, a decryption length of 64 becomes 64 - 8 - 16 =
    // 40, and an encryption length of 48 becomes 40. The tag length must therefore be set before
    // the header.
    size_t len = kvrl::load_be16(ctx->buf + alen - 2);
    if (len < kTlsExplicitIv) {
        return false;
    }
    len -= kTlsExplicitIv;
    if (!ctx->encrypting) {
        if (len < ctx->m) {
            return false;
        }
        len -= ctx->m;
    }
    kvrl::store_be16(ctx->buf + alen - 2, static_cast<uint16_t>(len));
    ctx->tls_aad_pad_sz = ctx->m;
    return true;
}

}  // namespace

extern "C" {

void kvrl_ccm_initctx(PROV_CCM_CTX *ctx, size_t keybits, const PROV_CCM_HW *hw) {
    ctx->key_len = keybits / 8;
    ctx->key_set = 0;
    ctx->iv_set = 0;
    ctx->tag_set = 0;
    ctx->len_set = 0;
    // The defaults are a 7-byte nonce (15 - 8) and a 12-byte tag, until ivlen and tag parameters
    // change them.
    ctx->l = 8;
    ctx->m = 12;
    ctx->tls_aad_len = kUnset;
    ctx->hw = hw;
}

int kvrl_ccm_einit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]) {
    return ccm_init(vctx, key, keylen, iv, ivlen, params, true);
}

int kvrl_ccm_dinit(void *vctx, const unsigned char *key, size_t keylen, const unsigned char *iv, size_t ivlen,
                   const KVRL_PARAM params[]) {
    return ccm_init(vctx, key, keylen, iv, ivlen, params, false);
}

int kvrl_ccm_stream_update(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in,
                           size_t inl) {
    // Applies to every call, including those with a null out, so outsize must be at least inl even
    // when passing associated data or a length.
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    if (!cipher_internal(as_ccm(vctx), out, outl, in, inl)) {
        return KVRL_PROV_FAIL(PROV_R_CIPHER_OPERATION_FAILED);
    }
    return 1;
}

int kvrl_ccm_stream_final(void *vctx, unsigned char *, size_t *outl, size_t) {
    PROV_CCM_CTX *ctx = as_ccm(vctx);
    if (kvrl_prov_is_running() == 0 || !ctx->key_set) {
        return 0;
    }
    // A finished decryption has cleared iv_set and a finished encryption has set tag_set, so
    // neither runs again here.
    if (ctx->iv_set && !(ctx->encrypting && ctx->tag_set)) {
        // An empty message: its tag is computed, or the given one checked.
        const unsigned char in = 0;
        // Real one-byte buffers are passed because null pointers would select another step in
        // cipher_internal; with length 0 they carry no message data.
        unsigned char out = 0;
        size_t n = 0;
        if (!cipher_internal(ctx, &out, &n, &in, 0)) {
            return 0;
        }
    }
    *outl = 0;
    return 1;
}

int kvrl_ccm_cipher(void *vctx, unsigned char *out, size_t *outl, size_t outsize, const unsigned char *in, size_t inl) {
    if (kvrl_prov_is_running() == 0) {
        return 0;
    }
    // A null in always means final here, so a message length can be announced only through
    // kvrl_ccm_stream_update.
    if (in == nullptr) {
        return kvrl_ccm_stream_final(vctx, out, outl, outsize);
    }
    if (outsize < inl) {
        return KVRL_PROV_FAIL(PROV_R_OUTPUT_BUFFER_TOO_SMALL);
    }
    size_t n = 0;
    if (!cipher_internal(as_ccm(vctx), out, &n, in, inl)) {
        return 0;
    }
    *outl = inl;
    return 1;
}

int kvrl_ccm_get_ctx_params(void *vctx, KVRL_PARAM params[]) {
    PROV_CCM_CTX *ctx = as_ccm(vctx);
    GetEntries e;
    if (!kvrl::params::decode(params, kGetFields, e, "kvrl_cipher_ccm_get_ctx_params_decoder")) {
        return 0;
    }
    // A parameter not asked for counts as success. A failed store raises the error and yields
    // false, as KVRL_PROV_FAIL evaluates to 0.
    auto set_size = [](KVRL_PARAM *p, size_t v) {
        return p == nullptr || KVRL_PARAM_set_size_t(p, v) != 0 || KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER) != 0;
    };
    if (!set_size(e.ivlen, nonce_len(ctx)) || !set_size(e.taglen, ctx->m)) {
        return 0;
    }
    // Both names return the same bytes, since ctx->iv is not advanced as a message runs.
    for (KVRL_PARAM *p : {e.iv, e.updated_iv}) {
        if (p == nullptr) {
            continue;
        }
        // Gives a short buffer its own error; a null data pointer skips the check.
        if (p->data != nullptr && p->data_type == KVRL_PARAM_OCTETS && p->data_size < nonce_len(ctx)) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        if (KVRL_PARAM_set_octet_string_or_ptr(p, ctx->iv, nonce_len(ctx)) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
    }
    if (!set_size(e.keylen, ctx->key_len) || !set_size(e.tlsaadpad, ctx->tls_aad_pad_sz)) {
        return 0;
    }
    if (KVRL_PARAM *p = e.tag; p != nullptr) {
        // A tag can be read only after an encryption has computed it; an expected tag given for
        // decryption is not handed back.
        if (!ctx->encrypting || !ctx->tag_set) {
            return KVRL_PROV_FAIL(PROV_R_TAG_NOT_SET);
        }
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_SET_PARAMETER);
        }
        if (ctx->hw->gettag(ctx, static_cast<unsigned char *>(p->data), p->data_size) == 0) {
            return 0;
        }
        // Reading the tag ends the message: a second read fails with PROV_R_TAG_NOT_SET, and the
        // next message needs a new nonce.
        ctx->tag_set = 0;
        ctx->iv_set = 0;
        ctx->len_set = 0;
    }
    return 1;
}

// Parameters take effect one after another, so those applied before a failure stay applied. The
// tag is handled ahead of tlsaad because tls_init works with ctx->m.
int kvrl_ccm_set_ctx_params(void *vctx, const KVRL_PARAM params[]) {
    PROV_CCM_CTX *ctx = as_ccm(vctx);
    if (ctx == nullptr) {
        return 0;
    }
    SetEntries e;
    if (!kvrl::params::decode(params, kSetFields, e, "kvrl_cipher_ccm_set_ctx_params_decoder")) {
        return 0;
    }
    if (const KVRL_PARAM *p = e.tag; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        // CCM allows even tag lengths from 4 to 16, so 5 and 18 are both refused.
        if ((p->data_size & 1) != 0 || p->data_size < 4 || p->data_size > 16) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_TAG_LENGTH);
        }
        // Null data sets the length alone, which is how an encryption chooses its tag size; a
        // value is accepted only for decryption.
        if (p->data != nullptr) {
            if (ctx->encrypting) {
                return KVRL_PROV_FAIL(PROV_R_TAG_NOT_NEEDED);
            }
            std::memcpy(ctx->buf, p->data, p->data_size);
            ctx->tag_set = 1;
        }
        ctx->m = p->data_size;
    }
    if (const KVRL_PARAM *p = e.ivlen; p != nullptr) {
        size_t sz = 0;
        if (KVRL_PARAM_get_size_t(p, &sz) == 0) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (sz < 7 || sz > 13) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        // A 12-byte nonce gives l = 3. A changed length makes the stored nonce unusable, so a new
        // one is required, while repeating the current length keeps it.
        if (ctx->l != 15 - sz) {
            ctx->l = 15 - sz;
            ctx->iv_set = 0;
        }
    }
    if (const KVRL_PARAM *p = e.tlsaad; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (!tls_init(ctx, static_cast<const unsigned char *>(p->data), p->data_size)) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_DATA);
        }
    }
    if (const KVRL_PARAM *p = e.tlsivfixed; p != nullptr) {
        if (p->data_type != KVRL_PARAM_OCTETS) {
            return KVRL_PROV_FAIL(PROV_R_FAILED_TO_GET_PARAMETER);
        }
        if (p->data_size != kTlsFixedIv) {
            return KVRL_PROV_FAIL(PROV_R_INVALID_IV_LENGTH);
        }
        // Fills the first 4 bytes of the nonce, and tls_cipher puts the explicit 8 behind them.
        // iv_set is left alone because the record path does not test it.
        std::memcpy(ctx->iv, p->data, kTlsFixedIv);
    }
    return 1;
}

const KVRL_PARAM *kvrl_ccm_gettable_ctx_params(void *, void *) { return kGettableCtx.data(); }
const KVRL_PARAM *kvrl_ccm_settable_ctx_params(void *, void *) { return kSettableCtx.data(); }

int kvrl_ccm_generic_setiv(PROV_CCM_CTX *ctx, const unsigned char *nonce, size_t nlen, size_t mlen) {
    // CRYPTO_ccm128_setiv returns 0 on success, the reverse of the convention in this engine, so
    // the result is turned round.
    return CRYPTO_ccm128_setiv(&ctx->ccm, nonce, nlen, mlen) == 0 ? 1 : 0;
}

int kvrl_ccm_generic_setaad(PROV_CCM_CTX *ctx, const unsigned char *aad, size_t alen) {
    CRYPTO_ccm128_aad(&ctx->ccm, aad, alen);
    return 1;
}

int kvrl_ccm_generic_gettag(PROV_CCM_CTX *ctx, unsigned char *tag, size_t taglen) {
    // CRYPTO_ccm128_tag returns the number of bytes written, with 0 for failure.
    return CRYPTO_ccm128_tag(&ctx->ccm, tag, taglen) > 0 ? 1 : 0;
}

int kvrl_ccm_generic_auth_encrypt(PROV_CCM_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len,
                                  unsigned char *tag, size_t taglen) {
    // The stream function, when there is one, handles runs of blocks in bulk; the output is the
    // same either way.
    const int r = ctx->ccm_stream_fn != nullptr
                      ? CRYPTO_ccm128_encrypt_ccm64(&ctx->ccm, in, out, len, ctx->ccm_stream_fn)
                      : CRYPTO_ccm128_encrypt(&ctx->ccm, in, out, len);
    if (r != 0) {
        return 0;
    }
    // The record path asks for the tag at once, behind the payload. The ordinary path passes null
    // and leaves it in the CCM state for gettag.
    if (tag != nullptr) {
        return CRYPTO_ccm128_tag(&ctx->ccm, tag, taglen) > 0 ? 1 : 0;
    }
    return 1;
}

// CT: the tags are compared without branching on their bytes; a mismatch
// wipes the plaintext, so nothing unauthenticated leaves.
int kvrl_ccm_generic_auth_decrypt(PROV_CCM_CTX *ctx, const unsigned char *in, unsigned char *out, size_t len,
                                  unsigned char *expected_tag, size_t taglen) {
    const int r = ctx->ccm_stream_fn != nullptr
                      ? CRYPTO_ccm128_decrypt_ccm64(&ctx->ccm, in, out, len, ctx->ccm_stream_fn)
                      : CRYPTO_ccm128_decrypt(&ctx->ccm, in, out, len);
    bool ok = r == 0;
    if (ok) {
        kvrl::Wiped<unsigned char[16]> tag;
        // The verdict is public (the caller learns it); the tags are not.
        ok = CRYPTO_ccm128_tag(&ctx->ccm, tag.v, taglen) > 0 &&
             kvrl::ct::declassify(CRYPTO_mem_differ(tag.v, expected_tag, taglen)) == 0;
    }
    if (!ok) {
        // Runs for a failed decryption as well as a wrong tag. In a TLS record in and out are the
        // same buffer, so the ciphertext is lost too and the record cannot be tried again.
        KOVREL_mem_wipe(out, len);
    }
    return ok ? 1 : 0;
}

}  // extern "C"
